// Starting, waiting for and reading from child processes.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "lib/language/json.h"
#include "lib/runtime/log.h"
#include "lib/spawn/spawn_lib.h"

namespace spawn::spawn_lib {

namespace json = language::json;
using runtime::unique_fd::Unique_fd;

namespace {

json::Value str(std::string s) { return json::Value::string(std::move(s)); }

// What a child that failed before executing its program tells its parent
// through the close-on-exec report pipe.
enum class Stage : int { chdir = 1, execve = 2 };
struct Report {
  Stage stage;
  int err;
};

// Everything the child needs, prepared before fork: between fork and execve
// the child calls only async-signal-safe functions.
struct Child_plan {
  const char* binary;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  int fds[3];
  int report_fd;
  pid_t parent;
};

[[noreturn]] void child_fail(const Child_plan& plan, Stage stage, int err) noexcept {
  const Report report{stage, err};
  ssize_t ignored = ::write(plan.report_fd, &report, sizeof report);
  (void)ignored;
  ::_exit(2);
}

[[noreturn]] void run_child(const Child_plan& plan) noexcept {
  // Default handling for every signal: this process may ignore SIGPIPE or
  // catch others, and execve keeps ignored signals ignored.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  // The child must not outlive the thread that started it, even when this
  // process is killed; if that thread is gone already, so is the point.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != plan.parent) {
    ::_exit(2);
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) {
    child_fail(plan, Stage::chdir, errno);
  }
  // The three descriptors are first copied above 2, so that placing one of
  // them cannot overwrite another that is still to be placed.
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = ::fcntl(plan.fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) {
      child_fail(plan, Stage::execve, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(moved[i], i) < 0) {
      child_fail(plan, Stage::execve, errno);
    }
  }
  // Whatever else is open (a descriptor a library made without
  // close-on-exec) stays behind at execve. Kernels without close_range rely
  // on every descriptor having been opened close-on-exec.
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.binary, plan.argv, plan.envp);
  child_fail(plan, Stage::execve, errno);
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

// A descriptor that becomes readable when the child ends; -1 when the
// kernel cannot make one (callers then check on a short timer).
Unique_fd open_pidfd(pid_t pid) {
  return Unique_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

void send_signal(pid_t pid, int pidfd, int sig) {
  if (pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0) {
    return;
  }
  ::kill(pid, sig);
}

// Whether the child has ended, without reaping it.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  // An error (no such child) ends the wait as well: the reaping wait says so.
  return r < 0 || info.si_pid == pid;
}

// Waits until the child has ended (true) or deadline (false).
bool wait_exit_until(pid_t pid, int pidfd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (has_exited(pid)) {
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return false;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (pidfd < 0) {
      left = std::min(left, std::chrono::milliseconds(100));
    }
    pollfd fd{.fd = pidfd, .events = POLLIN, .revents = 0};
    ::poll(&fd, pidfd >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
  }
}

std::chrono::steady_clock::time_point after(std::chrono::duration<double> d) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace

pid_t spawn_subprocess(const std::string& binary, const std::vector<std::string>& args,
                       Unique_fd stdin_fd, Unique_fd stdout_fd, Unique_fd stderr_fd,
                       const Env_pairs& extras, const std::optional<std::string>& cwd) {
  std::vector<std::string> env = build_env(extras);
  std::vector<std::string> argv_strings{binary};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(env);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  Unique_fd report_read(report[0]);
  Unique_fd report_write(report[1]);
  const Child_plan plan{
      .binary = binary.c_str(),
      .argv = argv.data(),
      .envp = envp.data(),
      .cwd = cwd ? cwd->c_str() : nullptr,
      .fds = {stdin_fd.get(), stdout_fd.get(), stderr_fd.get()},
      .report_fd = report_write.get(),
      .parent = ::getpid(),
  };
  // Signals stay blocked from fork until the child has reset their handling,
  // so that no handler of this process runs in the child.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    run_child(plan);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    throw std::system_error(fork_errno, std::generic_category(), "fork");
  }
  report_write.reset();
  stdin_fd.reset();
  stdout_fd.reset();
  stderr_fd.reset();

  // The pipe ends at execve (close-on-exec) or carries why the child failed.
  Report failure{};
  std::size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n =
        ::read(report_read.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof failure) {
    if (failure.stage == Stage::chdir) {
      runtime::log::error("spawn_subprocess", {{"event", str("chdir_failed")},
                                               {"path", str(cwd.value_or(""))},
                                               {"detail", str(std::strerror(failure.err))}});
    } else {
      runtime::log::error("spawn_subprocess", {{"event", str("execve_failed")},
                                               {"binary", str(binary)},
                                               {"detail", str(std::strerror(failure.err))}});
    }
  }
  return pid;
}

pid_t waitpid_nointr(pid_t pid, int* wait_status, int options) {
  pid_t r;
  do {
    r = ::waitpid(pid, wait_status, options);
  } while (r < 0 && errno == EINTR);
  return r;
}

int select_nointr(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                  struct timeval* timeout) {
  int r;
  do {
    r = ::select(nfds, readfds, writefds, exceptfds, timeout);
  } while (r < 0 && errno == EINTR);
  return r;
}

Wait_result waitpid_timed(pid_t pid, std::chrono::duration<double> timeout,
                          std::chrono::duration<double> grace) {
  Wait_result result;
  if (timeout.count() > 0) {
    Unique_fd pidfd = open_pidfd(pid);
    if (!wait_exit_until(pid, pidfd.get(), after(timeout))) {
      result.timed_out = true;
      send_signal(pid, pidfd.get(), SIGTERM);
      if (!wait_exit_until(pid, pidfd.get(), after(grace))) {
        send_signal(pid, pidfd.get(), SIGKILL);
      }
    }
  }
  int status = 0;
  if (waitpid_nointr(pid, &status, 0) == pid) {
    result.wait_status = status;
  }
  return result;
}

std::pair<std::string, bool> read_capped(int fd, std::size_t cap) {
  std::string out;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      runtime::log::debug("read_capped",
                          {{"event", str("read_error")}, {"detail", str(std::strerror(errno))}});
      return {std::move(out), false};
    }
    if (n == 0) {
      return {std::move(out), false};
    }
    const std::size_t room = cap - out.size();
    if (static_cast<std::size_t>(n) > room) {
      out.append(chunk, room);
      return {std::move(out), true};
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace spawn::spawn_lib
