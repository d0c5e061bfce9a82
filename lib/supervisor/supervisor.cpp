/*
 * Starts, tracks and stops child processes. spawn builds the child's environment and spawn
 * attributes, then registers a shared Supervised_process. poll_process, record_status and
 * kill_process each take the process's own mutex to move its status from Unknown to a final value
 * once. kill_process sends SIGTERM, waits on a pidfd or in short sleeps, then escalates to SIGKILL
 * and a blocking wait. Supervisor methods copy the process list under the list mutex and then act
 * on each process without holding it, so a slow kill never blocks registration.
 */
#include "lib/supervisor/supervisor.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "lib/language/json.h"
#include "lib/language/overloaded.h"
#include "lib/runtime/log.h"

extern char** environ;

namespace supervisor {

namespace json = language::json;

namespace {

// Upper bound on one sleep in kill_process. With a pidfd the sleep ends early when the child
// exits; without one this is the polling period.
constexpr std::chrono::milliseconds check_interval{50};

// Any extra fields are appended after event, name and pid, so those three always lead the record.
void log_event(std::string_view event, const Supervised_process& process,
               runtime::log::Fields more = {}) {
  runtime::log::Fields fields{{"event", json::Value::string(std::string(event))},
                              {"name", json::Value::string(process.name())},
                              {"pid", json::Value::integer(process.pid())}};
  fields.insert(fields.end(), more.begin(), more.end());
  runtime::log::info("supervisor", fields);
}

// A stopped or continued wstatus maps to nullopt, so the caller leaves the status Unknown. For
// example, exit(3) gives Exited{3}, and death by SIGTERM gives Signaled{15}.
std::optional<Status> status_of_wait(int wstatus) {
  if (WIFEXITED(wstatus)) {
    return status::Exited{WEXITSTATUS(wstatus)};
  }
  if (WIFSIGNALED(wstatus)) {
    return status::Signaled{WTERMSIG(wstatus)};
  }
  return std::nullopt;
}

// A descriptor that becomes readable when the child ends; -1 when the kernel
// has no pidfd_open (the caller then checks on a timer only). pidfd_open
// always sets close-on-exec.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // The syscall returns -1 on failure, for example when the running kernel lacks it, and the
  // caller then falls back to timed polling.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Waits up to timeout for the pidfd to become readable (or just for timeout
// without one), retrying when a signal interrupts.
void wait_a_little(int pidfd, std::chrono::milliseconds timeout) {
  // With pidfd -1, nfds is 0 below, so poll only sleeps for the timeout.
  pollfd fd{.fd = pidfd, .events = POLLIN, .revents = 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamps to 0 because a negative poll timeout would block indefinitely; for example, a
    // deadline already 3 ms past gives ms 0 and an immediate return.
    const int ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    const int r = ::poll(&fd, pidfd >= 0 ? 1 : 0, ms);
    // After EINTR the remaining time is recomputed from the fixed deadline, so retries never
    // stretch the total wait.
    if (r >= 0 || errno != EINTR) {
      return;
    }
  }
}

// The environment of a child: ours minus the redefined names, then the
// spec's pairs, then the supervision marker.
std::vector<std::string> child_environment(const Process_spec& spec) {
  // The transparent comparator lets contains look up a string_view without building a string.
  std::set<std::string, std::less<>> redefined;
  for (const auto& [name, value] : spec.env) {
    redefined.insert(name);
  }
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // An entry with no '=' gets npos from find, so the whole entry is treated as its name.
    const std::string_view name = entry.substr(0, entry.find('='));
    // For example, a spec pair PATH=/x drops the inherited PATH entry, and PATH=/x is added below
    // instead.
    if (!redefined.contains(name)) {
      env.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : spec.env) {
    env.push_back(name + "=" + value);
  }
  // The marker is appended after the spec's pairs.
  env.emplace_back("SLUICE_SUPERVISED=1");
  return env;
}

// The pointers point into strings, which must outlive the result and must not be resized
// meanwhile. The trailing nullptr is the terminator that posix_spawn expects.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

// posix_spawn attributes that give the child default signal dispositions
// and an empty signal mask, whatever this process has installed.
class Spawn_attr {
 public:
  Spawn_attr() {
    check(posix_spawnattr_init(&attr_), "posix_spawnattr_init");
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Every signal is reset to its default action in the child, including ones this process
    // ignores. The flags below are required, or these attributes are not applied.
    check(posix_spawnattr_setsigdefault(&attr_, &all), "posix_spawnattr_setsigdefault");
    check(posix_spawnattr_setsigmask(&attr_, &none), "posix_spawnattr_setsigmask");
    check(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
          "posix_spawnattr_setflags");
  }
  ~Spawn_attr() { posix_spawnattr_destroy(&attr_); }
  Spawn_attr(const Spawn_attr&) = delete;
  Spawn_attr& operator=(const Spawn_attr&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  static void check(int err, const char* what) {
    if (err != 0) {
      throw Supervisor_error(std::string(what) + ": " + std::strerror(err));
    }
  }

  posix_spawnattr_t attr_;
};

}  // namespace

bool is_known(const Status& s) { return !std::holds_alternative<status::Unknown>(s); }

std::optional<int> exit_value(const Status& s) {
  return std::visit(language::overloaded{
                        [](const status::Unknown&) -> std::optional<int> { return std::nullopt; },
                        [](const status::Exited& e) -> std::optional<int> { return e.code; },
                        [](const status::Signaled& e) -> std::optional<int> {
                          // This follows the shell convention, e.g. SIGKILL (9) gives 137.
                          return 128 + e.signal;
                        },
                        [](const status::Killed&) -> std::optional<int> { return 128; },
                    },
                    s);
}

std::string to_string(const Status& s) {
  return std::visit(
      language::overloaded{
          [](const status::Unknown&) -> std::string { return "unknown"; },
          [](const status::Exited& e) { return "exited " + std::to_string(e.code); },
          [](const status::Signaled& e) { return "signaled " + std::to_string(e.signal); },
          [](const status::Killed&) -> std::string { return "killed"; },
      },
      s);
}

Status Supervised_process::status() const {
  std::scoped_lock lock(mu_);
  return status_;
}

Status poll_process(Supervised_process& process) {
  // The lock is held across waitpid, so only one thread can reap the child and record its status.
  std::scoped_lock lock(process.mu_);
  if (is_known(process.status_)) {
    return process.status_;
  }
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(process.pid_, &wstatus, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // A return of 0 means the child is still running, which leaves the status Unknown.
  if (r == process.pid_) {
    if (auto s = status_of_wait(wstatus)) {
      process.status_ = *s;
    }
  } else if (r < 0 && errno == ECHILD) {
    // ECHILD means the pid is not an unreaped child of this process, for example one already
    // reaped elsewhere.
    process.status_ = status::Exited{127};
  }
  return process.status_;
}

// The first known status wins; a later call, or one passing Unknown, changes nothing.
void record_status(Supervised_process& process, Status status) {
  std::scoped_lock lock(process.mu_);
  if (!is_known(process.status_)) {
    process.status_ = std::move(status);
  }
}

void kill_process(Supervised_process& process, std::chrono::duration<double> timeout) {
  int pidfd = -1;
  {
    // Signals go out under the lock while the status is unknown: the child
    // is not reaped yet, so its pid cannot have been reused.
    std::scoped_lock lock(process.mu_);
    if (is_known(process.status_)) {
      return;
    }
    ::kill(process.pid_, SIGTERM);
    // The pidfd is opened while the child is still unreaped, so it refers to this child and not to
    // a reused pid.
    pidfd = open_pidfd(process.pid_);
  }
  // For example, the default 5.0 s timeout gives a deadline 5 s after SIGTERM.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  bool exited = false;
  for (;;) {
    // poll_process takes mu_ itself, so this loop must not hold the lock.
    if (is_known(poll_process(process))) {
      exited = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      break;
    }
    // Each sleep is the smaller of 50 ms and the time left, rounded up; for example, 20.3 ms left
    // gives a 21 ms wait.
    wait_a_little(pidfd, std::min<std::chrono::milliseconds>(
                             check_interval, std::chrono::ceil<std::chrono::milliseconds>(
                                                 deadline - now)));
  }
  if (pidfd >= 0) {
    ::close(pidfd);
  }
  if (exited) {
    log_event("exited_after_sigterm", process);
    return;
  }
  {
    std::scoped_lock lock(process.mu_);
    // Another thread may have recorded the status after the loop gave up.
    if (is_known(process.status_)) {
      return;
    }
    ::kill(process.pid_, SIGKILL);
  }
  // Wait without reaping, outside the lock, then reap under it: a concurrent
  // poll never sees the child vanish before its status is recorded.
  siginfo_t info{};
  int r;
  do {
    // WNOWAIT blocks until the child ends but leaves it waitable, so the waitpid below still
    // collects its status.
    r = ::waitid(P_PID, static_cast<id_t>(process.pid_), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  {
    std::scoped_lock lock(process.mu_);
    if (!is_known(process.status_)) {
      int wstatus = 0;
      pid_t w;
      do {
        w = ::waitpid(process.pid_, &wstatus, WNOHANG);
      } while (w < 0 && errno == EINTR);
      std::optional<Status> s;
      if (w == process.pid_) {
        s = status_of_wait(wstatus);
      }
      // If waitpid did not return this child, for example because another thread reaped it, the
      // status is recorded as Killed.
      process.status_ = s ? *s : Status(status::Killed{});
    }
  }
  // This is logged after SIGKILL even if another thread recorded the status in the meantime.
  log_event("kill", process, {{"tier", json::Value::string("sigkill")}});
}

// Each still-running child can block shutdown for up to the default timeout plus one wait, one
// child after another.
Supervisor::~Supervisor() { shutdown(); }

Process_ptr Supervisor::add(Process_ptr process) {
  std::scoped_lock lock(mu_);
  processes_.push_back(process);
  return process;
}

Process_ptr Supervisor::spawn(const Process_spec& spec) {
  if (spec.argv.empty()) {
    throw Supervisor_error("spawn " + spec.name + ": empty argument vector");
  }
  // The arguments are copied because c_strings needs mutable strings.
  std::vector<std::string> args = spec.argv;
  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);
  Spawn_attr attr;
  pid_t pid = 0;
  // Null file actions leave the standard streams inherited, and posix_spawnp searches PATH when
  // argv[0] has no '/'.
  const int err = ::posix_spawnp(&pid, argv[0], nullptr, attr.get(), argv.data(), envp.data());
  if (err != 0) {
    throw Supervisor_error("spawn " + spec.name + ": " + spec.argv[0] + ": " +
                           std::strerror(err));
  }
  // The child is registered only after a successful spawn, so a failed start leaves no entry.
  Process_ptr process = add(std::make_shared<Supervised_process>(spec, pid));
  log_event("spawn", *process);
  return process;
}

Process_ptr Supervisor::register_pid(pid_t pid, std::string name, std::string kind) {
  // The spec has an empty argv, since nothing is started here.
  return add(std::make_shared<Supervised_process>(
      Process_spec{.name = std::move(name), .kind = std::move(kind)}, pid));
}

std::vector<Process_ptr> Supervisor::processes() const {
  std::scoped_lock lock(mu_);
  return processes_;
}

bool Supervisor::kill(std::string_view name, std::chrono::duration<double> timeout) {
  // The loop walks a snapshot of the list, so the blocking kill runs without holding the list
  // mutex.
  for (const Process_ptr& p : processes()) {
    if (p->name() == name) {
      kill_process(*p, timeout);
      return true;
    }
  }
  return false;
}

std::vector<std::pair<std::string, Status>> Supervisor::shutdown(
    std::chrono::duration<double> timeout) noexcept {
  std::vector<std::pair<std::string, Status>> out;
  try {
    const std::vector<Process_ptr> all = processes();
    // Reverse registration order stops later-started children before earlier ones.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      kill_process(**it, timeout);
    }
    for (const Process_ptr& p : all) {
      out.emplace_back(p->name(), p->status());
    }
  } catch (...) {
    // Only allocation can fail here; the children were signalled already.
  }
  return out;
}

std::vector<std::pair<std::string, Status>> Supervisor::poll_all() {
  std::vector<std::pair<std::string, Status>> out;
  for (const Process_ptr& p : processes()) {
    // A status recorded before this check is skipped and not reported again.
    if (is_known(p->status())) {
      continue;
    }
    Status s = poll_process(*p);
    if (is_known(s)) {
      out.emplace_back(p->name(), s);
    }
  }
  return out;
}

bool Supervisor::all_exited() const {
  const auto all = processes();
  // std::all_of returns true for an empty list.
  return std::all_of(all.begin(), all.end(), [](const Process_ptr& p) {
    return is_known(p->status());
  });
}

std::vector<std::string> Supervisor::running_names() const {
  std::vector<std::string> out;
  for (const Process_ptr& p : processes()) {
    if (!is_known(p->status())) {
      out.push_back(p->name());
    }
  }
  return out;
}

int Supervisor::worst_exit_code() const {
  int worst = 0;
  for (const Process_ptr& p : processes()) {
    // Unknown contributes nothing; for example, Exited 1 and Signaled 15 give 143.
    if (auto v = exit_value(p->status())) {
      worst = std::max(worst, *v);
    }
  }
  return worst;
}

}  // namespace supervisor
