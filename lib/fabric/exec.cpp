#include "lib/fabric/exec.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "lib/fabric/inline.h"
#include "lib/fabric/inline_internal.h"
#include "lib/fabric/payload.h"
#include "lib/runtime/config_interp.h"
#include "lib/runtime/unique_fd.h"

extern char** environ;

namespace fabric::exec {
namespace {

namespace json = language::json;
namespace syntax = language::syntax;
namespace validation = language::validation;
namespace zmq = transport::transport_zmq;
using inline_::morphism_fatal;
using inline_::Stream_end;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

using runtime::unique_fd::Unique_fd;

struct Pipe {
  Unique_fd read;
  Unique_fd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(errno_text("pipe2"));
  }
  return Pipe{Unique_fd(fds[0]), Unique_fd(fds[1])};
}

Unique_fd make_eventfd() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    throw std::runtime_error(errno_text("eventfd"));
  }
  return Unique_fd(fd);
}

void signal_eventfd(int fd) noexcept {
  std::uint64_t one = 1;
  // Only fails when the counter would overflow, which still leaves it set.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A thread that reads one descriptor until end of file, handing each chunk to
// on_data. finish makes it read what is already there without waiting and
// stop. The destructor finishes and joins it.
class Pipe_reader {
 public:
  Pipe_reader(Unique_fd fd, std::function<void(std::string_view)> on_data)
      : fd_(std::move(fd)),
        wake_(make_eventfd()),
        on_data_(std::move(on_data)),
        thread_([this] { loop(); }) {}
  Pipe_reader(const Pipe_reader&) = delete;
  Pipe_reader& operator=(const Pipe_reader&) = delete;
  ~Pipe_reader() {
    finish();
    join();
  }

  // Any thread.
  void finish() noexcept { signal_eventfd(wake_.get()); }

  // Waits for the thread; true when it read up to end of file.
  bool join() {
    if (thread_.joinable()) {
      thread_.join();
    }
    return at_eof_;
  }

 private:
  void loop() noexcept {
    try {
      read_all();
    } catch (...) {
      // on_data failed (out of memory, a log output that threw): stop reading.
    }
    fd_.reset();
  }

  void read_all() {
    char buf[65536];
    bool finishing = false;
    // Once finishing, a child that keeps writing must not keep the reader
    // busy: at most this many more reads.
    int reads_left = 64;
    for (;;) {
      if (finishing && reads_left-- == 0) {
        return;
      }
      if (!finishing) {
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) {
            continue;
          }
          return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
          finishing = true;
          if (!set_nonblocking(fd_.get())) {
            return;
          }
        } else if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
      }
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n > 0) {
        on_data_(std::string_view(buf, static_cast<std::size_t>(n)));
      } else if (n == 0) {
        at_eof_ = true;
        return;
      } else if (errno != EINTR) {
        // EAGAIN once finishing: everything available has been read.
        return;
      }
    }
  }

  Unique_fd fd_;
  Unique_fd wake_;
  std::function<void(std::string_view)> on_data_;
  // Written by the thread, read after join.
  bool at_eof_ = false;
  // Last: started once every other member exists.
  std::thread thread_;
};

enum class Wait_result { exited, stopped };

// A started child process. The destructor (the clean-up of every way out)
// sends SIGTERM to a child still running, checks every 100 ms for up to
// kill_after whether it has exited, then sends SIGKILL; it always reaps.
class Child {
 public:
  Child(pid_t pid, std::chrono::milliseconds kill_after) : pid_(pid), kill_after_(kill_after) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      pidfd_ = Unique_fd(fd);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { terminate(); }

  pid_t pid() const { return pid_; }
  // The wait status; valid once wait returned exited.
  int status() const { return status_; }

  // Blocks until the child exits, or until stop_fd becomes readable.
  Wait_result wait(int stop_fd) {
    for (;;) {
      if (try_reap()) {
        return Wait_result::exited;
      }
      pollfd fds[2] = {{stop_fd, POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
      // Without a pidfd (old kernels) the exit is checked every 100 ms.
      int timeout = pidfd_.get() >= 0 ? -1 : 100;
      int r = ::poll(fds, pidfd_.get() >= 0 ? 2 : 1, timeout);
      if (r < 0 && errno != EINTR) {
        throw std::runtime_error(errno_text("poll"));
      }
      if (r > 0 && (fds[0].revents & POLLIN) != 0) {
        return Wait_result::stopped;
      }
    }
  }

  void terminate() noexcept {
    if (reaped_ || try_reap()) {
      return;
    }
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + kill_after_;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (try_reap()) {
        return;
      }
    }
    ::kill(pid_, SIGKILL);
    while (!reaped_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, 0);
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        reaped_ = true;
        status_ = st;
      }
    }
  }

 private:
  bool try_reap() noexcept {
    if (reaped_) {
      return true;
    }
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped_ = true;
      status_ = st;
    }
    return reaped_;
  }

  pid_t pid_;
  std::chrono::milliseconds kill_after_;
  Unique_fd pidfd_;
  bool reaped_ = false;
  int status_ = 0;
};

// SIGPIPE blocked on this thread for the scope, so that writing to a child
// that has exited fails with EPIPE instead of ending the process whatever the
// process-wide disposition; a SIGPIPE raised meanwhile is discarded.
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
    discard_pending();
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

  void discard_pending() noexcept {
    if (!blocked_) {
      return;
    }
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
    }
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool blocked_ = false;
};

enum class Write_result { written, closed, stopped };

// Writes all of data to the non-blocking fd, waiting for room or stop_fd.
Write_result write_all(int fd, std::string_view data, int stop_fd) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN) {
      // EPIPE: the child has closed its standard input (or exited).
      return Write_result::closed;
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      return Write_result::closed;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      return Write_result::stopped;
    }
  }
  return Write_result::written;
}

struct Command {
  std::string cmd;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

const syntax::Config_value* find_config(const syntax::Config_pairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) {
      return v.get();
    }
  }
  return nullptr;
}

[[noreturn]] void fatal(const std::string& log_name, std::string message) {
  morphism_fatal(log_name, {{"error", json::Value::string(std::move(message))}});
}

Command configure(const std::string& log_name, const runtime::routing::Process& process) {
  const auto* impl = std::get_if<syntax::impl::Exec>(&process.binding.impl);
  if (impl == nullptr) {
    fatal(log_name, "exec: missing or invalid 'cmd' config");
  }
  const std::string& binding = process.binding.name;
  Command c;
  try {
    const syntax::Config_value* cmd = find_config(impl->config, "cmd");
    const auto* cmd_text = cmd ? std::get_if<syntax::config::String>(&cmd->v) : nullptr;
    if (cmd_text == nullptr) {
      fatal(log_name, "exec: missing or invalid 'cmd' config");
    }
    c.cmd = runtime::config_interp::interpolate_string(binding + ".cmd", cmd_text->text);
    if (const syntax::Config_value* args = find_config(impl->config, "args")) {
      const auto* list = std::get_if<syntax::config::List>(&args->v);
      if (list == nullptr) {
        fatal(log_name, "exec: 'args' must be an array of strings");
      }
      for (const syntax::Config_value_ptr& item : list->items) {
        const auto* s = std::get_if<syntax::config::String>(&item->v);
        if (s == nullptr) {
          fatal(log_name, "exec: 'args' must be an array of strings");
        }
        c.args.push_back(runtime::config_interp::interpolate_string(binding + ".args", s->text));
      }
    }
    if (const syntax::Config_value* env = find_config(impl->config, "env")) {
      const auto* dict = std::get_if<syntax::config::Dict>(&env->v);
      if (dict == nullptr) {
        fatal(log_name, "exec: 'env' must be an object");
      }
      for (const auto& [key, value] : dict->pairs) {
        const auto* s = std::get_if<syntax::config::String>(&value->v);
        if (s == nullptr) {
          fatal(log_name, "exec: 'env' values must be strings");
        }
        c.env.emplace_back(key, runtime::config_interp::interpolate_string(binding + ".env." + key,
                                                                           s->text, /*bare=*/true));
      }
    }
  } catch (const inline_::Morphism_fatal&) {
    throw;
  } catch (const std::exception& e) {
    fatal(log_name, e.what());
  }
  return c;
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

// Starts the command with the three pipe ends as its standard streams and
// the default handling of every signal.
struct Spawned {
  pid_t pid = -1;
  // The error number when the child could not be started, else 0.
  int error = 0;
};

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
    rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (rc == 0) {
    rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  }
  if (rc == 0) {
    rc = ::posix_spawnattr_setsigmask(&attr, &none);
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

std::string_view trim(std::string_view s) {
  const char* space = " \t\r\n\f\v";
  std::size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) {
    return {};
  }
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// Logs the child's standard error one line at a time.
class Stderr_lines {
 public:
  explicit Stderr_lines(std::string log_name) : log_name_(std::move(log_name)) {}

  void add(std::string_view chunk) {
    pending_.append(chunk);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      log_line(std::string_view(pending_).substr(start, nl - start));
    }
    pending_.erase(0, start);
  }

  // Logs a last line that had no line feed; call once the reader has ended.
  void flush() {
    if (!pending_.empty()) {
      log_line(pending_);
      pending_.clear();
    }
  }

 private:
  void log_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    runtime::log::info("exec_stderr", {{"line", json::Value::string(std::string(line))},
                                       {"morphism", json::Value::string(log_name_)}});
  }

  std::string log_name_;
  std::string pending_;
};

syntax::Type_expr_ptr element_type(const validation::Type_env& env,
                                   const std::optional<syntax::Type_expr_ptr>& t) {
  if (!t) {
    return nullptr;
  }
  std::vector<syntax::Type_expr_ptr> types = validation::port_element_types(env, *t);
  return types.size() == 1 ? types[0] : nullptr;
}

}  // namespace

void forward_exec(const std::stop_token& stop, const runtime::routing::Process& process,
                  const validation::Type_env& env, zmq::Socket& in, zmq::Socket& out,
                  std::chrono::milliseconds kill_after) {
  const std::string log_name = "exec[" + process.name + "]";
  const std::string& topic = process.name;
  Command command = configure(log_name, process);
  syntax::Type_expr_ptr in_type;
  syntax::Type_expr_ptr out_type;
  try {
    in_type = element_type(env, process.binding.input);
    out_type = element_type(env, process.binding.output);
  } catch (const std::exception& e) {
    fatal(log_name, e.what());
  }

  Sigpipe_block sigpipe_block;
  Unique_fd stop_fd = make_eventfd();
  Pipe child_in = make_pipe();
  Pipe child_out = make_pipe();
  Pipe child_err = make_pipe();
  Spawned started =
      spawn(command, child_in.read.get(), child_out.write.get(), child_err.write.get());
  if (started.error != 0) {
    fatal(log_name, "exec: cannot start " + command.cmd + ": " + std::strerror(started.error));
  }
  // From here on, every way out ends the child (Child's destructor), after
  // the readers below have been stopped and joined.
  Child child(started.pid, kill_after);
  child_in.read.reset();
  child_out.write.reset();
  child_err.write.reset();
  runtime::log::info(log_name, {{"event", json::Value::string("spawn")},
                                {"cmd", json::Value::string(command.cmd)},
                                {"pid", json::Value::integer(child.pid())}});
  // Declared after child: closed first on every way out, so that a child
  // reading to end of file can finish before it is sent SIGTERM.
  Unique_fd child_stdin = std::move(child_in.write);
  if (!set_nonblocking(child_stdin.get())) {
    fatal(log_name, errno_text("exec: fcntl"));
  }

  // The child's output is collected while its input is written: a child
  // that prints before it has read everything must not block on a full pipe.
  std::string output;
  Pipe_reader stdout_reader(std::move(child_out.read),
                            [&output](std::string_view chunk) { output.append(chunk); });
  Stderr_lines stderr_lines(log_name);
  Pipe_reader stderr_reader(std::move(child_err.read),
                            [&stderr_lines](std::string_view chunk) { stderr_lines.add(chunk); });
  std::stop_callback on_stop(stop, [&] {
    signal_eventfd(stop_fd.get());
    stdout_reader.finish();
  });

  // Set when the run is cancelled in the middle of a write.
  bool write_stopped = false;
  auto on_drain = [&](std::string_view id) {
    try {
      payload::send_drain_marker(out, topic, id, stop);
    } catch (const zmq::Transport_error&) {
      // A probe that cannot travel on only delays the loop's end.
    }
  };
  auto on_message = [&](const provenance::Received&, json::Value v) {
    json::Value checked = v;
    if (in_type) {
      if (auto err = inline_::type_error(env, in_type, v, &checked)) {
        morphism_fatal(log_name, {{"error", json::Value::string(std::move(*err))},
                                  {"value", inline_::truncate_json(v)}});
      }
    }
    if (child_stdin.get() < 0 || write_stopped) {
      return;
    }
    std::string line = json::to_string(checked);
    line.push_back('\n');
    switch (write_all(child_stdin.get(), line, stop_fd.get())) {
      case Write_result::written:
        return;
      case Write_result::closed: {
        // The child stopped reading (it exited or closed its input): later
        // values are still checked but dropped; its exit status tells the rest.
        std::string detail = std::strerror(errno);
        sigpipe_block.discard_pending();
        runtime::log::debug(log_name, {{"event", json::Value::string("stdin_closed")},
                                       {"detail", json::Value::string(std::move(detail))}});
        child_stdin.reset();
        return;
      }
      case Write_result::stopped:
        write_stopped = true;
        return;
    }
  };
  Stream_end end = inline_::recv_loop_traced(log_name, in, stop, on_drain, on_message);
  if (end != Stream_end::eof || write_stopped) {
    return;
  }

  child_stdin.reset();
  stdout_reader.join();
  if (stop.stop_requested()) {
    return;
  }
  std::string_view rest = output;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) {
      continue;
    }
    json::Value value;
    try {
      value = json::parse(line);
    } catch (const json::Parse_error& e) {
      fatal(log_name, std::string("exec: invalid JSON from child: ") + e.what());
    }
    if (out_type) {
      json::Value normalised;
      if (auto err = inline_::type_error(env, out_type, value, &normalised)) {
        fatal(log_name, "exec: output type mismatch: " + *err);
      }
      value = std::move(normalised);
    }
    inline_::send_json_traced(
        out, topic, provenance::stamp(process.name, "exec", provenance::empty()), value, stop);
  }

  if (child.wait(stop_fd.get()) == Wait_result::stopped) {
    return;
  }
  stderr_reader.finish();
  stderr_reader.join();
  stderr_lines.flush();
  int status = child.status();
  runtime::log::Fields exit_fields = {{"event", json::Value::string("child_exit")}};
  if (WIFEXITED(status)) {
    exit_fields.push_back({"code", json::Value::integer(WEXITSTATUS(status))});
  } else if (WIFSIGNALED(status)) {
    exit_fields.push_back({"signal", json::Value::integer(WTERMSIG(status))});
  } else {
    exit_fields.push_back({"stopped", json::Value::boolean(true)});
  }
  runtime::log::info(log_name, exit_fields);
  try {
    payload::send_eof(out, topic, stop);
  } catch (const zmq::Transport_error&) {
    // The reader is gone; the exit status below still counts.
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    fatal(log_name, "exec: child exited with code " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    fatal(log_name, "exec: child killed by signal " + std::to_string(WTERMSIG(status)));
  }
}

}  // namespace fabric::exec
