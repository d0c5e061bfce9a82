// MCP servers started as child processes, spoken to over their standard
// input and output, one JSON-RPC message per line.
//
// Every wait of a request (room in the server's input, a line of its
// output) polls three descriptors: the pipe, a pidfd of the child (so the
// wait ends as soon as the server exits) and a wake-up eventfd (so that
// shutdown ends a wait of another thread), all under one deadline.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>

#include "lib/mcp_client/mcp_client.h"
#include "lib/mcp_client/mcp_client_internal.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "lib/runtime/thread_name.h"
#include "lib/runtime/unique_fd.h"

extern char** environ;

namespace mcp_client {

namespace json = language::json;
using runtime::unique_fd::Unique_fd;
using Clock = std::chrono::steady_clock;

namespace {

using namespace std::chrono_literals;

// After its input closes, how long a server has to exit by itself.
constexpr auto exit_wait = 1s;
// After SIGTERM, how long a server has before SIGKILL.
constexpr auto term_grace = 2s;
// The longest piece of standard error logged as one line.
constexpr std::size_t max_stderr_line = 65536;

json::Value str(std::string_view s) { return json::Value::string(std::string(s)); }

std::string errno_text(int err) { return std::strerror(err); }

std::string_view trim(std::string_view s) {
  const std::string_view space = " \t\r\n\f\v";
  std::size_t start = s.find_first_not_of(space);
  if (start == std::string_view::npos) {
    return {};
  }
  std::size_t end = s.find_last_not_of(space);
  return s.substr(start, end - start + 1);
}

// Milliseconds left until deadline for poll, at least 0; -1 for no deadline.
int poll_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    return -1;
  }
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 3600 * 1000));
}

int poll_nointr(pollfd* fds, nfds_t n, int timeout_ms) {
  while (true) {
    int rc = ::poll(fds, n, timeout_ms);
    if (rc >= 0 || errno != EINTR) {
      return rc;
    }
  }
}

// A close-on-exec pipe whose two ends are above the standard descriptors, so
// that placing one of them as 0, 1 or 2 in the child can never be a no-op
// that keeps its close-on-exec flag.
struct Pipe {
  Unique_fd read;
  Unique_fd write;
};

Unique_fd above_standard(Unique_fd fd) {
  if (fd.get() > 2) {
    return fd;
  }
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) {
    throw std::system_error(errno, std::generic_category(), "fcntl");
  }
  return Unique_fd(moved);
}

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  Unique_fd r(fds[0]);
  Unique_fd w(fds[1]);
  return Pipe{above_standard(std::move(r)), above_standard(std::move(w))};
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "fcntl");
  }
}

// SIGPIPE blocked on this thread for the scope, so that writing to a server
// that has closed its input fails with EPIPE whatever the process-wide
// disposition; a SIGPIPE raised meanwhile is discarded.
class Sigpipe_block {
 public:
  Sigpipe_block() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    blocked_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  Sigpipe_block(const Sigpipe_block&) = delete;
  Sigpipe_block& operator=(const Sigpipe_block&) = delete;
  ~Sigpipe_block() {
    if (!blocked_) {
      return;
    }
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool blocked_ = false;
};

// -------------------------------------------------------------------- child

// The server process, leader of its own process group. Stays unreaped (so
// its pid and group id cannot be reused) until stop has signalled the group.
class Child {
 public:
  Child(pid_t pid, Unique_fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }

  // Waits until the child has exited (without reaping it) or until the
  // deadline; whether it has exited.
  bool wait_exit(std::optional<Clock::time_point> deadline) const {
    while (true) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      int rc = poll_nointr(&p, 1, poll_ms(deadline));
      if (rc > 0) {
        return true;
      }
      if (rc < 0) {
        // No pidfd to wait on: the status tells it, without waiting.
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid != 0;
      }
      if (deadline && Clock::now() >= *deadline) {
        return false;
      }
    }
  }

  // How the child ended, for messages: "exited with status 3", "killed by
  // signal 9"; empty while it runs.
  std::string exit_description() const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == 0) {
      return {};
    }
    if (info.si_code == CLD_EXITED) {
      return "exited with status " + std::to_string(info.si_status);
    }
    return "killed by signal " + std::to_string(info.si_status);
  }

  // Lets the child exit by itself for a moment (its input is closed by
  // now), then SIGTERM to its group, then SIGKILL; sweeps whatever else is
  // left in the group with SIGKILL and reaps the child. Idempotent.
  void stop() noexcept {
    if (reaped_) {
      return;
    }
    reaped_ = true;
    if (!wait_exit(Clock::now() + exit_wait)) {
      ::kill(-pid_, SIGTERM);
      if (!wait_exit(Clock::now() + term_grace)) {
        ::kill(-pid_, SIGKILL);
        wait_exit(std::nullopt);
      }
    }
    // The leader is a zombie here, so its group id is still ours.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pidfd_.reset();
  }

 private:
  pid_t pid_;
  Unique_fd pidfd_;
  bool reaped_ = false;
};

// ------------------------------------------------------------ stderr drain

// Logs each non-empty line the server writes on its standard error at debug
// level "mcp_server_stderr" {"prefix", "line"}, on a thread of its own that
// ends at end of file, on a read error, or when stopped (after logging what
// is already in the pipe).
class Stderr_drain {
 public:
  Stderr_drain(Unique_fd fd, std::string prefix) : fd_(std::move(fd)), prefix_(std::move(prefix)) {
    wake_ = Unique_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) {
      throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    set_nonblocking(fd_.get());
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  Stderr_drain(const Stderr_drain&) = delete;
  Stderr_drain& operator=(const Stderr_drain&) = delete;
  ~Stderr_drain() { stop(); }

  void stop() noexcept {
    if (!thread_.joinable()) {
      return;
    }
    thread_.request_stop();
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    (void)ignored;
    try {
      thread_.join();
    } catch (...) {
      runtime::log::debug("thread_join_error",
                          {{"thread", str("stderr_drain")},
                           {"error", str(runtime::error::current_exception_text())}});
    }
  }

 private:
  void run(std::stop_token stop) noexcept {
    try {
      runtime::thread_name::set("mcp_stderr");
      std::string pending;
      char chunk[4096];
      bool open = true;
      while (open) {
        bool stopping = stop.stop_requested();
        if (!stopping) {
          pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
          if (poll_nointr(fds, 2, -1) < 0) {
            break;
          }
          stopping = (fds[1].revents & POLLIN) != 0;
        }
        // Reads what is there; when stopping, only that, then ends.
        while (true) {
          ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
          if (n > 0) {
            pending.append(chunk, static_cast<std::size_t>(n));
            emit_lines(pending);
            continue;
          }
          if (n < 0 && errno == EINTR) {
            continue;
          }
          open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !stopping;
          break;
        }
      }
      emit(pending);
    } catch (...) {
      runtime::log::debug(
          "mcp_stderr_drain_error",
          {{"prefix", str(prefix_)}, {"error", str(runtime::error::current_exception_text())}});
    }
  }

  void emit_lines(std::string& pending) {
    std::size_t start = 0;
    while (true) {
      std::size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) {
        break;
      }
      emit(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    if (pending.size() > max_stderr_line) {
      emit(pending);
      pending.clear();
    }
  }

  void emit(std::string_view line) {
    std::string_view trimmed = trim(line);
    if (!trimmed.empty()) {
      runtime::log::debug("mcp_server_stderr", {{"prefix", str(prefix_)}, {"line", str(line)}});
    }
  }

  Unique_fd fd_;
  Unique_fd wake_;
  std::string prefix_;
  // Declared last: it runs with the members above.
  std::jthread thread_;
};

// -------------------------------------------------------------- transport

class Stdio_transport final : public Transport {
 public:
  Stdio_transport(std::unique_ptr<Child> child, Unique_fd to_server, Unique_fd from_server,
                  std::unique_ptr<Stderr_drain> drain, double timeout_s)
      : child_(std::move(child)),
        drain_(std::move(drain)),
        to_(std::move(to_server)),
        from_(std::move(from_server)),
        timeout_s_(timeout_s) {
    wake_ = Unique_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) {
      throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    set_nonblocking(to_.get());
    set_nonblocking(from_.get());
  }
  ~Stdio_transport() override { shutdown(); }

  json::Value send_request(const json::Value& request) override {
    std::scoped_lock io(io_mu_);
    Clock::time_point deadline = deadline_from_now();
    write_line(json::to_string(request), deadline);
    const json::Value* id = request.find("id");
    json::Value want = id != nullptr ? *id : json::Value();
    while (true) {
      std::string line = read_line(deadline);
      if (trim(line).empty()) {
        continue;
      }
      json::Value message;
      try {
        message = json::parse(line);
      } catch (const json::Parse_error& e) {
        throw Transport_error(std::string("MCP server sent a line that is not JSON: ") + e.what());
      }
      // The answer to this request; or one to a request the server could
      // not read (its id is null), which can only be this one.
      const json::Value* got = message.find("id");
      const json::Value* error = message.find("error");
      if (got != nullptr &&
          (*got == want || (got->is_null() && error != nullptr && !error->is_null()))) {
        return message;
      }
      // A notification or request of the server, or the late answer to a
      // request that timed out.
      runtime::log::debug("mcp_stdio_skip", {{"msg", message}});
    }
  }

  void send_notification(const json::Value& notification) override {
    std::scoped_lock io(io_mu_);
    write_line(json::to_string(notification), deadline_from_now());
  }

  // Closes both pipes, then stops the child and the standard-error thread.
  void shutdown() noexcept override {
    std::call_once(shutdown_once_, [this] {
      stopping_.store(true);
      std::uint64_t one = 1;
      ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
      (void)ignored;
      {
        // A request of another thread sees the wake-up and lets go.
        std::scoped_lock io(io_mu_);
        to_.reset();
        from_.reset();
      }
      child_->stop();
      drain_->stop();
    });
  }

 private:
  Clock::time_point deadline_from_now() const {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(std::clamp(timeout_s_, 0.0, 1.0e7)));
  }

  [[noreturn]] void raise_exited() const {
    std::string how = child_->exit_description();
    throw Transport_error("MCP server exited" + (how.empty() ? std::string() : " (" + how + ")"));
  }

  void check_open() const {
    if (stopping_.load() || !to_ || !from_) {
      throw Transport_error("MCP server connection is shut down");
    }
  }

  // Writes text and a line feed, waiting for room up to deadline. Any
  // failure leaves an unknown part of the line written, so it breaks the
  // transport.
  void write_line(std::string text, Clock::time_point deadline) {
    check_open();
    text += '\n';
    Sigpipe_block no_sigpipe;
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(to_.get(), text.data() + done, text.size() - done);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        throw Transport_error("MCP server: write failed: " + errno_text(errno));
      }
      pollfd fds[3] = {
          {to_.get(), POLLOUT, 0}, {child_->pidfd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int rc = poll_nointr(fds, 3, poll_ms(deadline));
      if (rc < 0) {
        throw Transport_error("MCP server: poll failed: " + errno_text(errno));
      }
      check_open();
      if (rc == 0 && Clock::now() >= deadline) {
        throw Transport_error("MCP server: write timeout");
      }
      if ((fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) == 0 && (fds[1].revents & POLLIN) != 0) {
        raise_exited();
      }
    }
  }

  // The next line of the server's output without its line feed.
  std::string read_line(Clock::time_point deadline) {
    std::size_t scanned = 0;
    while (true) {
      check_open();
      std::size_t nl = buffer_.find('\n', scanned);
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      scanned = buffer_.size();
      if (buffer_.size() > max_message_bytes) {
        throw Transport_error("MCP server sent a line longer than " +
                              std::to_string(max_message_bytes) + " bytes");
      }
      if (read_some()) {
        continue;
      }
      pollfd fds[3] = {
          {from_.get(), POLLIN, 0}, {child_->pidfd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int rc = poll_nointr(fds, 3, poll_ms(deadline));
      if (rc < 0) {
        throw Transport_error("MCP server: poll failed: " + errno_text(errno));
      }
      check_open();
      if (fds[0].revents != 0) {
        continue;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        // The server exited; what it wrote before is read first.
        if (read_some()) {
          continue;
        }
        raise_exited();
      }
      if (Clock::now() >= deadline) {
        throw Mcp_error("MCP server: read timeout");
      }
    }
  }

  // Appends what the server has written; false when nothing is there yet.
  // Throws Transport_error at the end of its output or on a read error.
  bool read_some() {
    char chunk[65536];
    while (true) {
      ssize_t n = ::read(from_.get(), chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) {
        // The output closes as the server exits; its status follows at once.
        child_->wait_exit(Clock::now() + std::chrono::milliseconds(500));
        std::string how = child_->exit_description();
        throw Transport_error("MCP server closed its output" +
                              (how.empty() ? std::string() : " (" + how + ")"));
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return false;
      }
      throw Transport_error("MCP server: read failed: " + errno_text(errno));
    }
  }

  // Declared first so that they are released last.
  std::unique_ptr<Child> child_;
  std::unique_ptr<Stderr_drain> drain_;
  // Held for the whole of one request or notification, and by shutdown
  // while it closes the pipes.
  std::mutex io_mu_;
  Unique_fd to_;    // guarded by io_mu_
  Unique_fd from_;  // guarded by io_mu_
  // Received output after the last line handed out.
  std::string buffer_;  // guarded by io_mu_
  // Set by shutdown before it signals wake_.
  std::atomic<bool> stopping_{false};
  Unique_fd wake_;
  double timeout_s_;
  std::once_flag shutdown_once_;
};

// This process's environment with the additions; an addition replaces a
// variable of the same name (a duplicate would be shadowed by the first
// occurrence in the child).
std::vector<std::string> child_environment(const std::vector<Env_pair>& additions) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(additions.begin(), additions.end(),
                                [name](const Env_pair& a) { return a.first == name; });
    if (!replaced) {
      env.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : additions) {
    env.push_back(name + "=" + value);
  }
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (std::string& s : items) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct Spawn_setup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ok = false;
  bool actions_ok = false;
  Spawn_setup() {
    attr_ok = ::posix_spawnattr_init(&attr) == 0;
    actions_ok = ::posix_spawn_file_actions_init(&actions) == 0;
  }
  Spawn_setup(const Spawn_setup&) = delete;
  Spawn_setup& operator=(const Spawn_setup&) = delete;
  ~Spawn_setup() {
    if (attr_ok) {
      ::posix_spawnattr_destroy(&attr);
    }
    if (actions_ok) {
      ::posix_spawn_file_actions_destroy(&actions);
    }
  }
};

[[noreturn]] void spawn_failed(const std::string& command, int err) {
  throw Mcp_error("MCP server spawn failed: " + command + " " + errno_text(err));
}

}  // namespace

std::shared_ptr<Connection> connect_stdio(const std::string& command,
                                          const Stdio_options& options) {
  std::string log_prefix =
      sanitise_prefix(options.prefix ? *options.prefix : command_basename(command));
  Pipe in;
  Pipe out;
  Pipe err;
  try {
    in = make_pipe();
    out = make_pipe();
    err = make_pipe();
  } catch (const std::system_error& e) {
    spawn_failed(command, e.code().value());
  }

  std::vector<std::string> argv_text = {command};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = c_strings(argv_text);
  std::vector<std::string> env_text = child_environment(options.env);
  std::vector<char*> envp = c_strings(env_text);

  pid_t pid = -1;
  {
    Spawn_setup setup;
    if (!setup.attr_ok || !setup.actions_ok) {
      spawn_failed(command, ENOMEM);
    }
    // Its own process group, so that shutdown reaches whatever it starts;
    // default signal handling and an empty mask whatever this process set.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    int rc = ::posix_spawnattr_setflags(
        &setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    rc = rc != 0 ? rc : ::posix_spawnattr_setpgroup(&setup.attr, 0);
    rc = rc != 0 ? rc : ::posix_spawnattr_setsigdefault(&setup.attr, &all);
    rc = rc != 0 ? rc : ::posix_spawnattr_setsigmask(&setup.attr, &none);
    rc = rc != 0 ? rc : ::posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), 0);
    rc = rc != 0 ? rc : ::posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1);
    rc = rc != 0 ? rc : ::posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2);
    // Nothing else of this process reaches the server, close-on-exec or not.
    rc = rc != 0 ? rc : ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (rc != 0) {
      spawn_failed(command, rc);
    }
    rc = ::posix_spawnp(&pid, command.c_str(), &setup.actions, &setup.attr, argv.data(),
                        envp.data());
    if (rc != 0) {
      spawn_failed(command, rc);
    }
  }
  in.read.reset();
  out.write.reset();
  err.write.reset();

  Unique_fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    int e = errno;
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    spawn_failed(command, e);
  }

  std::unique_ptr<Transport> transport;
  {
    auto child = std::make_unique<Child>(pid, std::move(pidfd));
    std::unique_ptr<Stderr_drain> drain;
    try {
      drain = std::make_unique<Stderr_drain>(std::move(err.read), log_prefix);
      transport = std::make_unique<Stdio_transport>(std::move(child), std::move(in.write),
                                                    std::move(out.read), std::move(drain),
                                                    options.timeout_s);
    } catch (const std::system_error& e) {
      // The child (and the drain) stop as they go out of scope.
      spawn_failed(command, e.code().value());
    }
  }

  std::int64_t last_request_id = 0;
  Handshake_result result = handshake_or_shutdown(*transport, last_request_id, options.prefix,
                                                  options.required_tools, command_basename(command));

  runtime::log::info(
      "mcp_connected",
      {{"command", str(command)},
       {"prefix", str(result.prefix)},
       {"tools", json::Value::integer(static_cast<std::int64_t>(result.tools.size()))},
       {"tool_names", tool_names_json(result.tools)}});
  return std::make_shared<Connection>(std::move(transport), std::move(result), last_request_id,
                                      pid);
}

}  // namespace mcp_client
