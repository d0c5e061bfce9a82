// The exec operator's child process: spawning it with an explicit
// environment in a process group of its own, and Child, which waits for it,
// ends its whole group and reaps it; with the poll helpers both sources use.
#include "lib/fabric/exec_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace fabric::exec {
namespace {

using runtime::unique_fd::Unique_fd;

// How long the clean-up waits for the process group to vanish after SIGKILL.
constexpr std::chrono::milliseconds after_sigkill = std::chrono::seconds(1);

// Whether a process of group pgid is still running (a zombie is not). Reads
// /proc; when it cannot, it assumes one is.
bool group_has_running_member(pid_t pgid) noexcept {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return true;
  }
  bool found = false;
  while (dirent* entry = found ? nullptr : ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) {
      continue;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Gone meanwhile.
      continue;
    }
    char stat[512];
    ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) {
      continue;
    }
    stat[n] = '\0';
    // "pid (comm) state ppid pgrp ...", where comm may hold anything: the
    // fields are read after its last ')'.
    const char* after_comm = std::strrchr(stat, ')');
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    if (after_comm != nullptr &&
        std::sscanf(after_comm + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 && pgrp == pgid &&
        state != 'Z' && state != 'X') {
      found = true;
    }
  }
  ::closedir(proc);
  return found;
}

// The runner's environment without the variables the command sets, then the
// command's own.
std::vector<std::string> child_environment(const Command& c) {
  std::set<std::string_view> replaced;
  for (const auto& [name, value] : c.env) {
    replaced.insert(name);
  }
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (replaced.count(name) == 0) {
      out.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : c.env) {
    out.push_back(name + "=" + value);
  }
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

int poll_fds(pollfd* fds, nfds_t n, int timeout_ms) {
  for (;;) {
    int r = ::poll(fds, n, timeout_ms);
    if (r >= 0) {
      return r;
    }
    if (errno != EINTR) {
      throw std::runtime_error(errno_text("poll"));
    }
  }
}

int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, std::int64_t{1} << 30));
}

Child::Child(pid_t pid, std::chrono::milliseconds kill_after) : pid_(pid), kill_after_(kill_after) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    pidfd_ = Unique_fd(fd);
  }
}

Child::~Child() { terminate(); }

bool Child::exited() const noexcept { return peek().has_value(); }

std::optional<Exit_status> Child::wait(int stop_fd) const {
  const bool have_pidfd = pidfd_.get() >= 0;
  for (;;) {
    if (std::optional<Exit_status> status = peek()) {
      return status;
    }
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
    poll_fds(fds, have_pidfd ? 2 : 1, have_pidfd ? -1 : static_cast<int>(check_interval.count()));
    if ((fds[0].revents & POLLIN) != 0) {
      return std::nullopt;
    }
  }
}

std::optional<Exit_status> Child::peek() const noexcept {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) {
      // Reaped behind our back: it has exited, how is unknown.
      return Exit_status{};
    }
  }
  if (info.si_pid != pid_) {
    return std::nullopt;
  }
  switch (info.si_code) {
    case CLD_EXITED:
      return Exit_status{.how = Exit_status::How::code, .value = info.si_status};
    case CLD_KILLED:
    case CLD_DUMPED:
      return Exit_status{.how = Exit_status::How::signal, .value = info.si_status};
    default:
      return Exit_status{};
  }
}

void Child::terminate() noexcept {
  if (reaped_) {
    return;
  }
  // The leader too, in case it has moved to a group of its own.
  ::kill(pid_, SIGTERM);
  ::kill(-pid_, SIGTERM);
  const Clock::time_point deadline = Clock::now() + kill_after_;
  if (wait_exit_until(deadline)) {
    reap();
    if (group_gone_until(deadline)) {
      return;
    }
  } else {
    ::kill(pid_, SIGKILL);
  }
  // Either the leader is not reaped yet or the surviving members keep the
  // group's id in use: it cannot name anyone else's processes.
  ::kill(-pid_, SIGKILL);
  reap();
  group_gone_until(Clock::now() + after_sigkill);
}

bool Child::wait_exit_until(Clock::time_point deadline) noexcept {
  for (;;) {
    if (exited()) {
      return true;
    }
    int left = ms_until(deadline);
    if (left == 0) {
      return false;
    }
    if (pidfd_.get() >= 0) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      if (::poll(&p, 1, left) >= 0 || errno == EINTR) {
        continue;
      }
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(check_interval, deadline - Clock::now()));
  }
}

void Child::reap() noexcept {
  while (!reaped_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      reaped_ = true;
    }
  }
}

bool Child::group_gone_until(Clock::time_point deadline) noexcept {
  for (;;) {
    // Members whose parent died may have been handed to this process (as
    // a subreaper, or as pid 1): reaped here.
    while (::waitpid(-pid_, nullptr, WNOHANG) > 0) {
    }
    // ESRCH: nobody left. EPERM: whoever is left is out of reach anyway.
    // Zombies whose parent is someone else count as ended: reaping them
    // is up to that parent, which may do so only after the run.
    if (::kill(-pid_, 0) != 0 || !group_has_running_member(pid_)) {
      return true;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(check_interval, deadline - Clock::now()));
  }
}

Spawned spawn(const Command& c, int in, int out, int err) {
  std::vector<std::string> argv_s = {c.cmd};
  argv_s.insert(argv_s.end(), c.args.begin(), c.args.end());
  std::vector<std::string> env_s = child_environment(c);
  std::vector<char*> argv = pointers(argv_s);
  std::vector<char*> envp = pointers(env_s);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    return Spawned{.error = rc};
  }
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return Spawned{.error = rc};
  }
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  int rc = ::posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_adddup2(&actions, out, 1);
  }
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_adddup2(&actions, err, 2);
  }
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
  if (rc == 0) {
    rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  }
  if (rc == 0) {
    rc = ::posix_spawnattr_setsigmask(&attr, &none);
  }
  if (rc == 0) {
    // 0: a new group whose id is the child's pid.
    rc = ::posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  if (rc == 0) {
    bool search = c.cmd.find('/') == std::string::npos;
    rc = search ? ::posix_spawnp(&pid, c.cmd.c_str(), &actions, &attr, argv.data(), envp.data())
                : ::posix_spawn(&pid, c.cmd.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return Spawned{.error = rc};
  }
  return Spawned{.pid = pid};
}

}  // namespace fabric::exec
