#include "lib/fabric/exec.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "lib/fabric/exec_internal.h"
#include "lib/fabric/inline.h"
#include "lib/fabric/inline_internal.h"
#include "lib/fabric/payload.h"
#include "lib/fabric/provenance.h"
#include "lib/runtime/config_interp.h"
#include "lib/runtime/unique_fd.h"

namespace fabric::exec {
namespace {

namespace json = language::json;
namespace syntax = language::syntax;
namespace validation = language::validation;
namespace zmq = transport::transport_zmq;
using inline_::morphism_fatal;
using inline_::Stream_end;
using runtime::unique_fd::Unique_fd;

// How long the child's output pipes are still read once the child itself has
// exited. A descendant may hold them open for ever, so end of file is waited
// for only this long; what the pipes hold then is still read.
constexpr std::chrono::milliseconds output_grace = std::chrono::seconds(1);
// The longest line of standard error logged as one line; a longer one is
// logged in pieces of this size.
constexpr std::size_t max_stderr_line = std::size_t{64} << 10;
// The longest line of standard output accepted (as much as the runner takes
// in one input line): the bound on what one line may hold in memory.
constexpr std::size_t max_output_line = std::size_t{256} << 20;
// Bytes asked for per read of a pipe.
constexpr std::size_t read_size = std::size_t{64} << 10;
// A line buffer that grew past this is given back once its line is done.
constexpr std::size_t kept_line_capacity = std::size_t{1} << 20;

[[noreturn]] void fatal(const std::string& log_name, std::string message) {
  morphism_fatal(log_name, {{"error", json::Value::string(std::move(message))}});
}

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

// Resets a non-blocking eventfd (nothing to do when it is not set).
void clear_eventfd(int fd) noexcept {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
}

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool readable(const pollfd& p) { return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

// The operator's own stop, shared by its threads: requested when the run is
// cancelled, when a reader fails and on every way out. Its descriptor becomes
// readable at the request and stays so, for the poll loops to watch.
class Abort {
 public:
  explicit Abort(const std::stop_token& outer)
      : fd_(make_eventfd()),
        on_request_(source_.get_token(), Signal{fd_.get()}),
        on_outer_(outer, Request{&source_}) {}
  Abort(const Abort&) = delete;
  Abort& operator=(const Abort&) = delete;

  // Any thread.
  void request() noexcept { source_.request_stop(); }
  bool requested() const noexcept { return source_.stop_requested(); }
  std::stop_token token() const noexcept { return source_.get_token(); }
  int fd() const noexcept { return fd_.get(); }

 private:
  struct Signal {
    int fd;
    void operator()() const noexcept { signal_eventfd(fd); }
  };
  struct Request {
    std::stop_source* source;
    void operator()() const noexcept { source->request_stop(); }
  };

  std::stop_source source_;
  Unique_fd fd_;
  // Declared last: they may run at once, and use the members above.
  std::stop_callback<Signal> on_request_;
  std::stop_callback<Request> on_outer_;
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

// Writes all of data to the non-blocking fd, waiting for room. Ends early
// when abort_fd becomes readable (stopped), or when the child can no longer
// take it (closed, with the reason in detail): its end of the pipe is
// closed, or the pipe is full and the child has exited, since a descendant
// that holds the pipe open may never read it.
Write_result write_all(int fd, std::string_view data, int abort_fd, const Child& child,
                       std::string& detail) {
  const bool have_exit_fd = child.exit_fd() >= 0;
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
      detail = std::strerror(errno);
      return Write_result::closed;
    }
    pollfd fds[3] = {{fd, POLLOUT, 0}, {abort_fd, POLLIN, 0}, {child.exit_fd(), POLLIN, 0}};
    poll_fds(fds, have_exit_fd ? 3 : 2,
             have_exit_fd ? -1 : static_cast<int>(check_interval.count()));
    if ((fds[1].revents & POLLIN) != 0) {
      return Write_result::stopped;
    }
    if ((fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) == 0 && child.exited()) {
      detail = "child exited";
      return Write_result::closed;
    }
  }
  return Write_result::written;
}

// Reads what fd holds at this moment (it is never waited for), handing it to
// on_data. Bounded by that amount: a descendant that keeps writing cannot
// keep the caller here.
template <typename On_data>
void read_what_is_there(int fd, std::vector<char>& buf, On_data&& on_data) {
  int there = 0;
  if (::ioctl(fd, FIONREAD, &there) != 0) {
    return;
  }
  std::size_t left = static_cast<std::size_t>(std::max(there, 0));
  while (left > 0) {
    ssize_t n = ::read(fd, buf.data(), std::min(left, buf.size()));
    if (n > 0) {
      left -= static_cast<std::size_t>(n);
      on_data(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

// How reading one of the child's pipes ended.
enum class Pipe_end { eof, grace_over, aborted };

// Reads the blocking fd, one of the child's output pipes, handing each chunk
// to on_data, until end of file; or until output_grace after the child
// itself exited, when what the pipe holds is still read; or until abort_fd
// becomes readable. When wake_fd is not -1, on_wake runs each time it becomes
// readable and before each chunk read is handed on: whatever on_wake takes
// care of comes before any data read after wake_fd was set.
template <typename On_data, typename On_wake>
Pipe_end read_child_pipe(int fd, const Child& child, int abort_fd, int wake_fd, On_data&& on_data,
                         On_wake&& on_wake) {
  std::vector<char> buf(read_size);
  std::optional<Clock::time_point> grace_end;
  for (;;) {
    if (grace_end && Clock::now() >= *grace_end) {
      read_what_is_there(fd, buf, on_data);
      return Pipe_end::grace_over;
    }
    pollfd fds[4] = {{fd, POLLIN, 0}, {abort_fd, POLLIN, 0}};
    nfds_t n = 2;
    const nfds_t wake_at = n;
    if (wake_fd >= 0) {
      fds[n++] = {wake_fd, POLLIN, 0};
    }
    const bool watch_exit = !grace_end && child.exit_fd() >= 0;
    const nfds_t exit_at = n;
    if (watch_exit) {
      fds[n++] = {child.exit_fd(), POLLIN, 0};
    }
    int timeout = grace_end    ? ms_until(*grace_end)
                  : watch_exit ? -1
                               : static_cast<int>(check_interval.count());
    poll_fds(fds, n, timeout);
    if ((fds[1].revents & POLLIN) != 0) {
      return Pipe_end::aborted;
    }
    if (wake_fd >= 0 && (fds[wake_at].revents & POLLIN) != 0) {
      on_wake();
    }
    if (!grace_end && (watch_exit ? (fds[exit_at].revents & POLLIN) != 0 : child.exited())) {
      grace_end = Clock::now() + output_grace;
    }
    if (readable(fds[0])) {
      ssize_t got = ::read(fd, buf.data(), buf.size());
      if (got > 0) {
        if (wake_fd >= 0) {
          on_wake();
        }
        on_data(std::string_view(buf.data(), static_cast<std::size_t>(got)));
      } else if (got == 0) {
        return Pipe_end::eof;
      } else if (errno != EINTR && errno != EAGAIN) {
        throw std::runtime_error(errno_text("read"));
      }
    }
  }
}

// Splits a stream of chunks into lines, without their line feeds. A line
// longer than cap goes to on_long in pieces of cap bytes, then its rest is
// handled as usual; the buffer never holds more than cap bytes.
class Line_buffer {
 public:
  explicit Line_buffer(std::size_t cap) : cap_(cap) {}

  template <typename On_line, typename On_long>
  void add(std::string_view chunk, On_line&& on_line, On_long&& on_long) {
    for (;;) {
      std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        take(chunk, /*ends_line=*/false, on_line, on_long);
        return;
      }
      take(chunk.substr(0, nl), /*ends_line=*/true, on_line, on_long);
      chunk.remove_prefix(nl + 1);
    }
  }

  // Hands on a last line that had no line feed.
  template <typename On_line>
  void flush(On_line&& on_line) {
    if (!pending_.empty()) {
      on_line(std::string_view(pending_));
      done_with_line();
    }
  }

 private:
  template <typename On_line, typename On_long>
  void take(std::string_view piece, bool ends_line, On_line& on_line, On_long& on_long) {
    while (pending_.size() + piece.size() > cap_) {
      std::size_t room = cap_ - pending_.size();
      pending_.append(piece.substr(0, room));
      piece.remove_prefix(room);
      on_long(std::string_view(pending_));
      done_with_line();
    }
    if (!ends_line) {
      pending_.append(piece);
    } else if (pending_.empty()) {
      on_line(piece);
    } else {
      pending_.append(piece);
      on_line(std::string_view(pending_));
      done_with_line();
    }
  }

  void done_with_line() {
    if (pending_.capacity() > kept_line_capacity) {
      std::string().swap(pending_);
    } else {
      pending_.clear();
    }
  }

  std::size_t cap_;
  std::string pending_;
};

std::string_view trim(std::string_view s) {
  const char* space = " \t\r\n\f\v";
  std::size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) {
    return {};
  }
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// What the output reader needs of its operator. Everything referenced must
// outlive the reader.
struct Output_context {
  const std::string& log_name;
  // The process name: the topic of everything sent.
  const std::string& name;
  const validation::Type_env& env;
  // Null when the output is not checked.
  syntax::Type_expr_ptr out_type;
  zmq::Socket& out;
  const Child& child;
  Abort& abort;
};

// The thread that turns the child's standard output into output values as it
// arrives, so that a slow consumer holds the child back through the pipe
// instead of filling memory. It owns the output socket from its start until
// it is joined: drain markers from the input are forwarded through it too.
// Once the child's output is done, it keeps forwarding markers until the
// input has ended. A failure (an invalid line, already logged) is kept for
// the owner and requests the abort, which wakes the operator's thread.
class Output_reader {
 public:
  Output_reader(Unique_fd fd, Output_context ctx)
      : fd_(std::move(fd)), wake_(make_eventfd()), ctx_(ctx), thread_(&Output_reader::run, this) {}
  Output_reader(const Output_reader&) = delete;
  Output_reader& operator=(const Output_reader&) = delete;
  ~Output_reader() {
    ctx_.abort.request();
    join();
  }

  // Queues a drain marker for the reader to send (operator's thread). It is
  // sent before any output read after this call, so before the output of
  // every value written to the child after it.
  void forward_marker(std::string_view id) {
    {
      std::scoped_lock lock(mu_);
      markers_.emplace_back(id);
    }
    signal_eventfd(wake_.get());
  }

  // The input has ended with EOF (operator's thread): the reader ends once
  // the child's output is done and the markers are sent.
  void end_input() {
    {
      std::scoped_lock lock(mu_);
      input_ended_ = true;
    }
    signal_eventfd(wake_.get());
  }

  // Waits for the thread (operator's thread); then the output socket is the
  // caller's again.
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // What ended the reader other than the end of the output or the abort;
  // read after join.
  std::exception_ptr failure() const { return failure_; }

 private:
  void run() noexcept {
    try {
      read_output();
    } catch (const zmq::Transport_error& e) {
      if (e.kind() != zmq::Transport_error::Kind::cancelled || !ctx_.abort.requested()) {
        failure_ = std::current_exception();
      }
    } catch (...) {
      failure_ = std::current_exception();
    }
    if (failure_) {
      ctx_.abort.request();
    }
    fd_.reset();
  }

  void read_output() {
    // Every output value gets the same trace (provenance::empty is per thread).
    trace_ = provenance::stamp(ctx_.name, "exec", provenance::empty());
    Line_buffer lines(max_output_line);
    auto on_line = [this](std::string_view line) { send_line(line); };
    auto on_long = [this](std::string_view) {
      fatal(ctx_.log_name,
            "exec: output line longer than " + std::to_string(max_output_line) + " bytes");
    };
    Pipe_end end = read_child_pipe(
        fd_.get(), ctx_.child, ctx_.abort.fd(), wake_.get(),
        [&](std::string_view chunk) { lines.add(chunk, on_line, on_long); },
        [this] { forward_markers(); });
    if (end == Pipe_end::aborted) {
      return;
    }
    lines.flush(on_line);
    // A descendant still writing now gets EPIPE instead of filling the pipe.
    fd_.reset();
    while (!forward_markers()) {
      pollfd fds[2] = {{ctx_.abort.fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      poll_fds(fds, 2, -1);
      if ((fds[0].revents & POLLIN) != 0) {
        return;
      }
    }
  }

  void send_line(std::string_view raw) {
    std::string_view line = trim(raw);
    if (line.empty()) {
      return;
    }
    json::Value value;
    try {
      value = json::parse(line);
    } catch (const json::Parse_error& e) {
      fatal(ctx_.log_name, std::string("exec: invalid JSON from child: ") + e.what());
    }
    if (ctx_.out_type) {
      json::Value normalised;
      if (auto err = inline_::type_error(ctx_.env, ctx_.out_type, value, &normalised)) {
        fatal(ctx_.log_name, "exec: output type mismatch: " + *err);
      }
      value = std::move(normalised);
    }
    inline_::send_json_traced(ctx_.out, ctx_.name, trace_, value, ctx_.abort.token());
  }

  // Sends the queued markers; whether the input has ended.
  bool forward_markers() {
    clear_eventfd(wake_.get());
    std::vector<std::string> ids;
    bool ended = false;
    {
      std::scoped_lock lock(mu_);
      ids.swap(markers_);
      ended = input_ended_;
    }
    for (const std::string& id : ids) {
      try {
        payload::send_drain_marker(ctx_.out, ctx_.name, id, ctx_.abort.token());
      } catch (const zmq::Transport_error&) {
        if (ctx_.abort.requested()) {
          throw;
        }
        // A probe that cannot travel on only delays the loop's end.
      }
    }
    return ended;
  }

  Unique_fd fd_;
  // Set when markers_ or input_ended_ change.
  Unique_fd wake_;
  Output_context ctx_;
  // Used by the thread only.
  provenance::Trace trace_;
  std::mutex mu_;
  std::vector<std::string> markers_;  // guarded by mu_
  bool input_ended_ = false;          // guarded by mu_
  // Written by the thread, read after join.
  std::exception_ptr failure_;
  // Last: started once every other member exists.
  std::thread thread_;
};

// The thread that logs the child's standard error one line at a time (lines
// longer than max_stderr_line in pieces). It ends at end of file, or
// output_grace after the child exited, or at the abort after reading what
// the pipe holds. A failure is kept for the owner and requests the abort.
// log_name, child and abort must outlive it.
class Stderr_reader {
 public:
  Stderr_reader(Unique_fd fd, const std::string& log_name, const Child& child, Abort& abort)
      : fd_(std::move(fd)),
        log_name_(log_name),
        child_(child),
        abort_(abort),
        thread_(&Stderr_reader::run, this) {}
  Stderr_reader(const Stderr_reader&) = delete;
  Stderr_reader& operator=(const Stderr_reader&) = delete;
  ~Stderr_reader() {
    abort_.request();
    join();
  }

  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Read after join.
  std::exception_ptr failure() const { return failure_; }

 private:
  void run() noexcept {
    try {
      Line_buffer lines(max_stderr_line);
      auto log = [this](std::string_view line) { log_line(line); };
      auto on_data = [&](std::string_view chunk) { lines.add(chunk, log, log); };
      Pipe_end end = read_child_pipe(fd_.get(), child_, abort_.fd(), -1, on_data, [] {});
      if (end == Pipe_end::aborted) {
        std::vector<char> buf(read_size);
        read_what_is_there(fd_.get(), buf, on_data);
      }
      lines.flush(log);
    } catch (...) {
      failure_ = std::current_exception();
      abort_.request();
    }
    fd_.reset();
  }

  void log_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    runtime::log::info("exec_stderr", {{"line", json::Value::string(std::string(line))},
                                       {"morphism", json::Value::string(log_name_)}});
  }

  Unique_fd fd_;
  const std::string& log_name_;
  const Child& child_;
  Abort& abort_;
  // Written by the thread, read after join.
  std::exception_ptr failure_;
  // Last: started once every other member exists.
  std::thread thread_;
};

const syntax::Config_value* find_config(const syntax::Config_pairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) {
      return v.get();
    }
  }
  return nullptr;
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

syntax::Type_expr_ptr element_type(const validation::Type_env& env,
                                   const std::optional<syntax::Type_expr_ptr>& t) {
  if (!t) {
    return nullptr;
  }
  std::vector<syntax::Type_expr_ptr> types = validation::port_element_types(env, *t);
  return types.size() == 1 ? types[0] : nullptr;
}

void log_exit(const std::string& log_name, const Exit_status& status) {
  runtime::log::Fields fields = {{"event", json::Value::string("child_exit")}};
  switch (status.how) {
    case Exit_status::How::code:
      fields.push_back({"code", json::Value::integer(status.value)});
      break;
    case Exit_status::How::signal:
      fields.push_back({"signal", json::Value::integer(status.value)});
      break;
    case Exit_status::How::other:
      fields.push_back({"stopped", json::Value::boolean(true)});
      break;
  }
  runtime::log::info(log_name, fields);
}

// The operator, once configured. Its threads and the order of its steps:
//
// - the operator's thread (here) receives the input and writes it to the
//   child's standard input; once the input has ended with EOF it closes that,
//   waits for the output reader, then for the child and the standard error
//   reader, and sends EOF;
// - the output reader owns the output socket meanwhile (see Output_reader);
// - the standard error reader logs.
//
// Every wait also watches the abort, which cancellation, a reader's failure
// and every way out request. On the way out, the readers are stopped and
// joined, then the child's standard input is closed and its process group
// ended (Child's destructor), in reverse order of declaration.
void run_exec(const std::stop_token& stop, const runtime::routing::Process& process,
              const validation::Type_env& env, zmq::Socket& in, zmq::Socket& out,
              std::chrono::milliseconds kill_after, const std::string& log_name) {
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
  Abort abort(stop);
  Pipe child_in = make_pipe();
  Pipe child_out = make_pipe();
  Pipe child_err = make_pipe();
  Spawned started =
      spawn(command, child_in.read.get(), child_out.write.get(), child_err.write.get());
  if (started.error != 0) {
    fatal(log_name, "exec: cannot start " + command.cmd + ": " + std::strerror(started.error));
  }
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
    throw std::runtime_error(errno_text("fcntl"));
  }
  Stderr_reader errors(std::move(child_err.read), log_name, child, abort);
  Output_reader output(std::move(child_out.read), Output_context{.log_name = log_name,
                                                                 .name = topic,
                                                                 .env = env,
                                                                 .out_type = out_type,
                                                                 .out = out,
                                                                 .child = child,
                                                                 .abort = abort});
  // Joins both readers; throws the first failure of either.
  auto join_readers = [&] {
    output.join();
    errors.join();
    for (const std::exception_ptr& failure : {output.failure(), errors.failure()}) {
      if (failure) {
        std::rethrow_exception(failure);
      }
    }
  };

  // Set when the abort interrupted a write.
  bool write_stopped = false;
  auto on_drain = [&](std::string_view id) { output.forward_marker(id); };
  auto on_message = [&](const provenance::Received&, json::Value v) {
    json::Value checked = v;
    if (in_type) {
      if (auto err = inline_::type_error(env, in_type, v, &checked)) {
        morphism_fatal(log_name, {{"error", json::Value::string(std::move(*err))},
                                  {"value", inline_::truncate_json(v)}});
      }
    }
    if (!child_stdin || write_stopped) {
      return;
    }
    std::string line = json::to_string(checked);
    line.push_back('\n');
    std::string detail;
    switch (write_all(child_stdin.get(), line, abort.fd(), child, detail)) {
      case Write_result::written:
        return;
      case Write_result::closed:
        // The child stopped reading (it exited or closed its input): later
        // values are still checked but dropped; its exit status tells the rest.
        sigpipe_block.discard_pending();
        runtime::log::debug(log_name, {{"event", json::Value::string("stdin_closed")},
                                       {"detail", json::Value::string(std::move(detail))}});
        child_stdin.reset();
        return;
      case Write_result::stopped:
        write_stopped = true;
        return;
    }
  };
  Stream_end end = inline_::recv_loop_traced(log_name, in, abort.token(), on_drain, on_message);
  if (end != Stream_end::eof || write_stopped || abort.requested()) {
    // Cancelled, the input closed, or a reader failed: no EOF.
    abort.request();
    join_readers();
    return;
  }

  child_stdin.reset();
  output.end_input();
  output.join();
  if (abort.requested()) {
    // Cancelled, or the output reader failed.
    join_readers();
    return;
  }
  std::optional<Exit_status> status = child.wait(abort.fd());
  if (!status) {
    join_readers();
    return;
  }
  // Every line of standard error is logged before the exit.
  join_readers();
  log_exit(log_name, *status);
  try {
    payload::send_eof(out, topic, abort.token());
  } catch (const zmq::Transport_error&) {
    // The reader is gone; the exit status below still counts.
  }
  if (status->how == Exit_status::How::code && status->value != 0) {
    fatal(log_name, "exec: child exited with code " + std::to_string(status->value));
  }
  if (status->how == Exit_status::How::signal) {
    fatal(log_name, "exec: child killed by signal " + std::to_string(status->value));
  }
}

}  // namespace

void forward_exec(const std::stop_token& stop, const runtime::routing::Process& process,
                  const validation::Type_env& env, zmq::Socket& in, zmq::Socket& out,
                  std::chrono::milliseconds kill_after) {
  const std::string log_name = "exec[" + process.name + "]";
  try {
    run_exec(stop, process, env, in, out, kill_after, log_name);
  } catch (const inline_::Morphism_fatal&) {
    throw;
  } catch (const zmq::Transport_error&) {
    throw;
  } catch (const std::exception& e) {
    // Descriptors, threads or memory exhausted, a failed system call: the
    // child has been cleaned up by now.
    fatal(log_name, std::string("exec: ") + e.what());
  } catch (...) {
    fatal(log_name, "exec: unknown failure");
  }
}

}  // namespace fabric::exec
