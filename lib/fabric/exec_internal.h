// Pieces of the exec operator shared by its sources: starting the child in a
// process group of its own, the Child owner that waits for it, ends its group
// and reaps it, and the poll helpers that both the operator and Child wait
// with. A Child may be asked whether it has exited from any thread; the rest
// keeps no state.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/runtime/unique_fd.h"

namespace fabric::exec {

// The clock of every deadline and time-out of the operator.
using Clock = std::chrono::steady_clock;

// How often the exit of a child is checked on kernels without pidfds, and
// how often the clean-up checks whether the child's process group is gone
// (no descriptor reports that).
constexpr std::chrono::milliseconds check_interval{100};

// what, ": " and the text of the current errno, for an exception's message.
std::string errno_text(const char* what);

// poll, retried on EINTR; throws std::runtime_error when it fails otherwise.
int poll_fds(pollfd* fds, nfds_t n, int timeout_ms);

// Milliseconds left until deadline, rounded up, as a poll time-out.
int ms_until(Clock::time_point deadline);

// How the child ended.
struct Exit_status {
  enum class How { code, signal, other };
  How how = How::other;
  // The exit code or the signal number.
  int value = 0;
};

// A started child, the leader of its own process group. The destructor (the
// clean-up of every way out) ends the whole group: SIGTERM, up to kill_after
// for it to vanish, then SIGKILL; the child is always reaped.
//
// The child is reaped only there. Until then its pid, which is also the
// group's id, cannot be reused, so signals to the group reach only the
// child's own processes; and the other threads may ask whether it has exited
// (exit_fd, exited) without racing with the reaping.
class Child {
 public:
  // Takes charge of the started child pid (and opens a pidfd for it when the
  // kernel has them).
  Child(pid_t pid, std::chrono::milliseconds kill_after);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Ends the child's process group and reaps the child.
  ~Child();

  // The child's pid, which is also its process group's id.
  pid_t pid() const { return pid_; }

  // Readable once the child has exited; -1 on kernels without pidfds, where
  // exited has to be asked every check_interval instead. Any thread.
  int exit_fd() const { return pidfd_.get(); }

  // Whether the child has exited (it is not reaped). Any thread.
  bool exited() const noexcept;

  // Waits until the child exits (it is not reaped), or until stop_fd becomes
  // readable: its status, or nothing when stopped.
  std::optional<Exit_status> wait(int stop_fd) const;

 private:
  // The status of the exited child, left for a later wait; nothing while it
  // runs.
  std::optional<Exit_status> peek() const noexcept;

  // The clean-up: SIGTERM to the group, then SIGKILL after kill_after_ if any
  // of it is left; reaps the child.
  void terminate() noexcept;

  // Whether the child has exited before deadline (it is not reaped).
  bool wait_exit_until(Clock::time_point deadline) noexcept;

  // Reaps the child, waiting for it to exit.
  void reap() noexcept;

  // Whether every process of the group has ended before deadline. No event
  // reports that, so it is checked every check_interval.
  bool group_gone_until(Clock::time_point deadline) noexcept;

  pid_t pid_;
  std::chrono::milliseconds kill_after_;
  runtime::unique_fd::Unique_fd pidfd_;
  bool reaped_ = false;
};

// What the exec binding runs: the program, its arguments, and the variables
// it sets in the child's environment (in the binding's order).
struct Command {
  std::string cmd;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

// The result of spawn.
struct Spawned {
  pid_t pid = -1;
  // The error number when the child could not be started, else 0.
  int error = 0;
};

// Starts the command with the three pipe ends as its standard streams, the
// default handling of every signal, and a process group of its own, so that
// the clean-up can reach its descendants too. A command without '/' is
// looked up in the runner's PATH. The child's environment is the runner's
// without the variables the command sets, then the command's own.
Spawned spawn(const Command& c, int in, int out, int err);

}  // namespace fabric::exec
