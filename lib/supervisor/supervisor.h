// The supervisor of a run's child processes: starts them (or records children
// started elsewhere), observes their statuses without blocking, stops them in
// two tiers (SIGTERM, then SIGKILL after a delay) and summarises their exit
// codes. Every child it knows is reaped: the destructor shuts down whatever
// is still running.
//
// Threads: every function may be called from any thread. The process list is
// guarded by the supervisor's mutex, each status by its process's mutex; the
// reaping waitpid runs under the process's mutex, so a status goes from
// unknown to its final value exactly once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace supervisor {

// What to start: the process's name and kind (free text, for logs and
// lookups), its argument vector (the first element is the program, looked up
// in PATH when it has no "/") and the environment pairs it adds or redefines.
struct Process_spec {
  std::string name{};
  std::string kind{};
  std::vector<std::string> argv{};
  std::vector<std::pair<std::string, std::string>> env{};

  friend bool operator==(const Process_spec& a, const Process_spec& b) = default;
};

namespace status {
// Still running, or not yet observed.
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
// Ended with an exit code.
struct Exited {
  int code = 0;
  friend bool operator==(const Exited&, const Exited&) = default;
};
// Ended by a signal (the system's signal number).
struct Signaled {
  int signal = 0;
  friend bool operator==(const Signaled&, const Signaled&) = default;
};
// Sent SIGKILL, and its status could not be collected.
struct Killed {
  friend bool operator==(const Killed&, const Killed&) = default;
};
}  // namespace status

using Status = std::variant<status::Unknown, status::Exited, status::Signaled, status::Killed>;

// False only for Unknown.
bool is_known(const Status& s);

// What a status adds to the worst exit code: nothing for Unknown, n for
// Exited n, 128 + s for Signaled s, 128 for Killed.
std::optional<int> exit_value(const Status& s);

// "unknown", "exited 3", "signaled 9", "killed": for messages and tests.
std::string to_string(const Status& s);

// Thrown by Supervisor::spawn when no child could be started.
class Supervisor_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The time kill_process waits after SIGTERM before sending SIGKILL.
constexpr std::chrono::duration<double> default_kill_timeout{5.0};

// One supervised child. Made only by a Supervisor and shared with its
// callers; the status is set once, from unknown to a final value.
class Supervised_process {
 public:
  Supervised_process(Process_spec spec, pid_t pid) : spec_(std::move(spec)), pid_(pid) {}
  Supervised_process(const Supervised_process&) = delete;
  Supervised_process& operator=(const Supervised_process&) = delete;

  const Process_spec& spec() const { return spec_; }
  const std::string& name() const { return spec_.name; }
  pid_t pid() const { return pid_; }
  // The last recorded status (no system call).
  Status status() const;

 private:
  friend Status poll_process(Supervised_process& process);
  friend void kill_process(Supervised_process& process, std::chrono::duration<double> timeout);
  friend void record_status(Supervised_process& process, Status status);

  const Process_spec spec_;
  const pid_t pid_;
  mutable std::mutex mu_;
  // guarded by mu_
  Status status_;
};

using Process_ptr = std::shared_ptr<Supervised_process>;

// The status without blocking. A known status is returned as is; otherwise
// the child is checked with waitpid(WNOHANG): an exit or a signal is
// recorded, a child the system does not know is recorded as exited with 127,
// anything else (still running, stopped, another error) gives Unknown.
Status poll_process(Supervised_process& process);

// Stops the process: nothing when its status is known; otherwise SIGTERM,
// then a check at least every 50 ms ("exited_after_sigterm" logged once it
// has ended); after timeout, SIGKILL and a blocking wait, recording killed
// when the status still cannot be collected ("kill", "tier": "sigkill").
// Signal and wait failures are ignored. Blocks up to timeout plus one wait.
void kill_process(Supervised_process& process,
                  std::chrono::duration<double> timeout = default_kill_timeout);

// Records a status observed by someone else (a helper that waited for the
// child itself); ignored when the status is already known or s is Unknown.
void record_status(Supervised_process& process, Status status);

// The supervised children of one run, in registration order.
class Supervisor {
 public:
  Supervisor() = default;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  // Shuts down (default timeout) every process still running.
  ~Supervisor();

  // Starts a child with posix_spawn: standard streams inherited, default
  // signal dispositions and an empty signal mask, and the environment of this
  // process minus the names spec redefines, then spec's pairs, then
  // SLUICE_SUPERVISED=1. Logs "supervisor" {"event": "spawn", "name", "pid"}
  // (info). Throws Supervisor_error for an empty argument vector or when the
  // program cannot be started.
  Process_ptr spawn(const Process_spec& spec);

  // Records a child of this process started elsewhere; status unknown.
  Process_ptr register_pid(pid_t pid, std::string name, std::string kind);

  // kill_process on the first process with that name; false when none has it.
  bool kill(std::string_view name, std::chrono::duration<double> timeout = default_kill_timeout);

  // kill_process on every process, the most recently registered first; the
  // (name, status) pairs in registration order. Never throws.
  std::vector<std::pair<std::string, Status>> shutdown(
      std::chrono::duration<double> timeout = default_kill_timeout) noexcept;

  // Polls every process whose status is unknown; (name, status) of those that
  // have now ended.
  std::vector<std::pair<std::string, Status>> poll_all();

  // Every status is known (true for no processes).
  bool all_exited() const;

  // Names of the processes whose status is unknown, in registration order.
  std::vector<std::string> running_names() const;

  // The largest exit_value over all processes, starting from 0.
  int worst_exit_code() const;

  // Every process, in registration order.
  std::vector<Process_ptr> processes() const;

 private:
  Process_ptr add(Process_ptr process);

  mutable std::mutex mu_;
  // guarded by mu_
  std::vector<Process_ptr> processes_;
};

}  // namespace supervisor
