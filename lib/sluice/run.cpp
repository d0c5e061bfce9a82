#include "lib/sluice/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <random>
#include <stop_token>
#include <system_error>
#include <thread>
#include <variant>

#include "lib/fabric/boundary.h"
#include "lib/fabric/fabric.h"
#include "lib/fabric/payload.h"
#include "lib/fabric/provenance.h"
#include "lib/fabric/zmq_agent.h"
#include "lib/language/validation.h"
#include "lib/runtime/entry.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "lib/runtime/routing.h"
#include "lib/runtime/spec.h"
#include "lib/runtime/thread_name.h"
#include "lib/runtime/unique_fd.h"
#include "lib/sluice/prefix_path.h"
#include "lib/sluice/queue_chan.h"
#include "lib/sluice/resource_path.h"
#include "lib/sluice/run_nested.h"
#include "lib/supervisor/supervisor.h"
#include "lib/transport/transport_zmq.h"

namespace sluice::run {

namespace json = language::json;
namespace syntax = language::syntax;
namespace tz = transport::transport_zmq;
using queue_chan::Notifier;
using queue_chan::Queue_chan;
using runtime::error::Category;
using runtime::error::current_exception_text;
using runtime::error::Process_error;
using runtime::unique_fd::Unique_fd;

// Everything the caller's handle and the worker thread share. The queues are
// thread-safe themselves; the other fields say which mutex guards them.
struct Shared {
  std::string run_id;
  // The caller's options, with the approval handler in effect.
  Options options;
  Queue_chan<std::string> output{output_capacity};
  Queue_chan<Telemetry_item> telemetry{telemetry_capacity};
  Queue_chan<tool_dispatch::Approval_request> approval_requests{approval_capacity};
  Queue_chan<tool_dispatch::Approval_decision> approval_responses{approval_capacity};

  // The queue-based approval handler asks one question at a time: the turn
  // passes on when the question is answered, or, when its tool call was
  // cancelled meanwhile, when the caller's late answer arrives (and is
  // dropped), so that an answer never reaches the wrong question.
  std::mutex approval_mu;
  std::condition_variable_any approval_cv;
  // A question is out. guarded by approval_mu
  bool approval_busy = false;
  // Its asker has gone; the next answer is dropped. guarded by approval_mu
  bool approval_abandoned = false;
  // Telemetry readers still running; the last one to end closes the
  // telemetry queue.
  std::atomic<int> telemetry_readers{0};

  std::mutex input_mu;
  // The input pipe's write end, non-blocking. guarded by input_mu
  Unique_fd input_write;
  // guarded by input_mu
  bool input_open = true;
  // Sends in progress; the last one closes the pipe once input is closed, so
  // no write ever races with the close. guarded by input_mu
  int input_writers = 0;
  // Readable once the run is cancelled: a send waiting for room in the pipe
  // (a pipeline that stopped reading) gives up.
  Notifier input_abort;
  // Readable once the run takes no more input: its feeder has ended.
  Notifier input_ended;

  std::mutex failure_mu;
  // A failure of the run itself rather than of one of its processes (an
  // input line over the limit). guarded by failure_mu
  std::optional<std::string> failure;

  // The first failure of a nested pipeline, which decides the run's result.
  // guarded by failure_mu
  std::optional<Nested_failure> nested_failure;

  void fail(std::string message) {
    std::scoped_lock lock(failure_mu);
    if (!failure) {
      failure = std::move(message);
    }
  }

  // Keeps the first nested failure with a code other than 0, and then
  // cancels the whole run.
  void fail_nested(int code, std::string message) {
    if (code == 0) {
      return;
    }
    {
      std::scoped_lock lock(failure_mu);
      if (nested_failure) {
        return;
      }
      runtime::log::error("nested_run", {{"event", json::Value::string("failed")},
                                         {"code", json::Value::integer(code)},
                                         {"detail", json::Value::string(message)}});
      nested_failure = Nested_failure{.code = code, .message = std::move(message)};
    }
    cancel_fabric();
  }

  std::optional<Nested_failure> nested() {
    std::scoped_lock lock(failure_mu);
    return nested_failure;
  }

  std::mutex start_mu;
  std::condition_variable start_cv;
  // guarded by start_mu
  bool started = false;
  // guarded by start_mu
  std::optional<std::string> start_error;
  // A start that failed on a configuration error (a prompt file that is not
  // there) is reported as that error. guarded by start_mu
  std::optional<runtime::error::Error> start_config_error;

  std::mutex result_mu;
  // guarded by result_mu
  std::optional<Run_result> result;
  // Readable once result is set.
  Notifier finished;

  std::mutex cancel_mu;
  // Cancels the running fabric; empty until it runs and again once it is torn
  // down. Called with cancel_mu held; it only requests a shutdown and never
  // blocks. guarded by cancel_mu
  std::function<void()> cancel;

  void cancel_fabric() noexcept {
    std::scoped_lock lock(cancel_mu);
    if (cancel) {
      cancel();
    }
  }
};

namespace {

json::Value str(std::string s) { return json::Value::string(std::move(s)); }

// Counts the helpers that keep the run open (the output collector and the
// telemetry readers) and wakes the worker when the last one has ended.
class Helper_count {
 public:
  Helper_count(std::string run_id, int count) : run_id_(std::move(run_id)), remaining_(count) {}

  void exit() {
    int remaining;
    {
      std::scoped_lock lock(mu_);
      remaining = --remaining_;
    }
    runtime::log::info("run_helpers", {{"event", str("exit")},
                                       {"pipeline", str(run_id_)},
                                       {"remaining", json::Value::integer(remaining)}});
    if (remaining == 0) {
      runtime::log::info("run_helpers", {{"event", str("resolved")}, {"pipeline", str(run_id_)}});
      done_.notify_all();
    }
  }

  // False when stop was requested first.
  bool wait(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    return done_.wait(lock, stop, [&] { return remaining_ <= 0; });
  }

 private:
  const std::string run_id_;
  std::mutex mu_;
  std::condition_variable_any done_;
  // guarded by mu_
  int remaining_;
};

// The approval handler of a run whose caller gives none: see Shared. Holds
// the run's state weakly, as the state holds the handler.
tool_dispatch::Approval_handler queue_approval_handler(const std::weak_ptr<Shared>& weak) {
  return [weak](const tool_dispatch::Approval_request& request,
                const std::stop_token& stop) -> tool_dispatch::Approval_decision {
    const std::shared_ptr<Shared> shared = weak.lock();
    if (shared == nullptr) {
      throw tool_dispatch::Approval_shutdown();
    }
    {
      std::unique_lock lock(shared->approval_mu);
      if (!shared->approval_cv.wait(lock, stop, [&] { return !shared->approval_busy; })) {
        throw tool_dispatch::Approval_shutdown();
      }
      shared->approval_busy = true;
    }
    const auto pass_turn = [&] {
      {
        std::scoped_lock lock(shared->approval_mu);
        shared->approval_busy = false;
      }
      shared->approval_cv.notify_all();
    };
    if (!shared->approval_requests.push(request, stop)) {
      pass_turn();
      throw tool_dispatch::Approval_shutdown();
    }
    if (std::optional<tool_dispatch::Approval_decision> d = shared->approval_responses.pop(stop)) {
      pass_turn();
      return *d;
    }
    {
      std::scoped_lock lock(shared->approval_mu);
      // An answer may have come with the stop.
      if (std::optional<tool_dispatch::Approval_decision> d =
              shared->approval_responses.try_pop()) {
        shared->approval_busy = false;
        shared->approval_cv.notify_all();
        return *d;
      }
      if (!shared->approval_responses.is_closed()) {
        shared->approval_abandoned = true;
        throw tool_dispatch::Approval_shutdown();
      }
      shared->approval_busy = false;
    }
    shared->approval_cv.notify_all();
    throw tool_dispatch::Approval_shutdown();
  };
}

void collect_output(const std::stop_token& stop, Shared& shared, tz::Socket& sock,
                    Helper_count& helpers) noexcept {
  try {
    // Once the caller has closed the queue the values are dropped, but the
    // stream is still read to its end so that the pipeline can drain.
    fabric::boundary::read_until_end("run_reader", sock, stop,
                                     [&](std::string_view, std::string_view payload) {
                                       shared.output.push(
                                           std::string(fabric::payload::data_of(payload)), stop);
                                       return !stop.stop_requested();
                                     });
  } catch (...) {
    runtime::log::error("run_output",
                        {{"event", str("failed")}, {"detail", str(current_exception_text())}});
  }
  shared.output.close();
  helpers.exit();
}

void read_telemetry(const std::stop_token& stop, Shared& shared, tz::Socket& sock,
                    Helper_count& helpers) noexcept {
  try {
    fabric::boundary::read_until_end("run_reader", sock, stop, [&](std::string_view topic,
                                                                    std::string_view payload) {
      const fabric::payload::Decoded d = fabric::payload::decode_traced_payload(payload);
      json::Value value;
      try {
        value = json::parse(d.data);
      } catch (const json::Parse_error&) {
        return true;
      }
      std::vector<std::string> origins = fabric::provenance::origin_names(d.trace);
      std::string source = origins.empty() ? std::string(topic) : std::move(origins.front());
      shared.telemetry.push(Telemetry_item{std::move(source), std::move(value)}, stop);
      return !stop.stop_requested();
    });
  } catch (...) {
    runtime::log::error("run_telemetry",
                        {{"event", str("failed")}, {"detail", str(current_exception_text())}});
  }
  if (shared.telemetry_readers.fetch_sub(1) == 1) {
    shared.telemetry.close();
  }
  helpers.exit();
}

// Feeds the pipeline's input: every line of the input pipe, unchanged and
// without provenance (a blank line as the end of the stream), then the end of
// stream. Reading waits on the pipe and on a stop descriptor, so a stop ends
// it even while no input arrives. A line longer than the limit fails the run.
void feed_input(const std::stop_token& stop, Shared& shared, Unique_fd input, tz::Socket& sock,
                std::recursive_mutex& sock_mu) noexcept {
  const std::string& run_id = shared.run_id;
  struct Ended {
    Shared& shared;
    ~Ended() { shared.input_ended.notify(); }
  } ended{shared};
  try {
    Notifier stopped;
    std::stop_callback on_stop(stop, [&] { stopped.notify(); });
    std::string buf;
    // buf[0, start) has been sent; buf[start, scanned) holds no newline, so
    // each byte is searched once however long the line.
    std::size_t start = 0;
    std::size_t scanned = 0;
    char chunk[65536];
    bool eof = false;
    while (!eof) {
      pollfd fds[2] = {{.fd = input.get(), .events = POLLIN, .revents = 0},
                       {.fd = stopped.fd(), .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        throw std::system_error(errno, std::generic_category(), "poll on input pipe");
      }
      if (stop.stop_requested()) {
        return;
      }
      ssize_t n = ::read(input.get(), chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
          continue;
        }
        throw std::system_error(errno, std::generic_category(), "read from input pipe");
      }
      if (n == 0) {
        eof = true;
      } else {
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      bool too_long = false;
      // Taken once for every line this chunk completes, not once per line.
      std::unique_lock lock(sock_mu);
      for (;;) {
        std::size_t nl = buf.find('\n', scanned);
        if (nl == std::string::npos) {
          scanned = buf.size();
          too_long = buf.size() - start > shared.options.max_line_bytes;
          break;
        }
        if (nl - start > shared.options.max_line_bytes) {
          too_long = true;
          break;
        }
        fabric::boundary::send_line(sock, "input",
                                    std::string_view(buf).substr(start, nl - start), stop);
        start = scanned = nl + 1;
      }
      lock.unlock();
      if (too_long) {
        const std::string message = "input line longer than " +
                                    std::to_string(shared.options.max_line_bytes) + " bytes";
        runtime::log::error("run_input", {{"event", str("line_too_long")},
                                          {"pipeline", str(run_id)},
                                          {"detail", str(message)}});
        shared.fail(message);
        shared.cancel_fabric();
        return;
      }
      // Only the unfinished line is moved, and it started in this chunk
      // unless no newline came at all (then nothing moves).
      buf.erase(0, start);
      scanned -= start;
      start = 0;
    }
    // A last line without its newline still counts.
    std::scoped_lock lock(sock_mu);
    if (!buf.empty()) {
      fabric::boundary::send_line(sock, "input", buf, stop);
    }
    input.reset();
    runtime::log::info("run_input", {{"event", str("eof_send_start")}, {"pipeline", str(run_id)}});
    fabric::boundary::send_end(sock, "input", stop);
    runtime::log::info("run_input", {{"event", str("eof_send_done")}, {"pipeline", str(run_id)}});
  } catch (...) {
    runtime::log::debug("run_input", {{"event", str("ended")},
                                      {"pipeline", str(run_id)},
                                      {"detail", str(current_exception_text())}});
  }
}

// What the worker needs from start.
struct Plan {
  runtime::routing::Routing_table table;
  std::shared_ptr<const language::validation::Type_env> env;
  std::vector<std::string> extra_ports;
  // What the agent launcher needs: the program, and the directory relative
  // prompt paths start from.
  syntax::Program program;
  std::filesystem::path spec_dir;
};

void store_result(Shared& shared, Run_result result) {
  {
    std::scoped_lock lock(shared.result_mu);
    shared.result = std::move(result);
  }
  shared.finished.notify();
}

// How many run identifiers are tried when their directories exist already;
// after the first few, the random part is drawn from a wider range.
constexpr int run_id_attempts = 64;
constexpr int narrow_run_id_attempts = 16;

// The worker's part of a run, one function per phase: start (the fabric and
// the helpers), wait (for the helpers, then the fabric) and teardown, which
// undoes whatever start got to in reverse order.
class Worker {
 public:
  Worker(Shared& shared, Plan plan) : shared_(shared), plan_(std::move(plan)) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { teardown(); }

  // Throws whatever stops the run from starting.
  void start(Unique_fd input_read, const std::stop_token& stop) {
    start_fabric(stop);
    const std::string& id = shared_.run_id;
    helpers_.emplace(id, 1 + static_cast<int>(plan_.extra_ports.size()));
    tz::Socket& out = fab_->boundary_output("output");
    std::vector<tz::Socket*> telemetry;
    for (const std::string& port : plan_.extra_ports) {
      telemetry.push_back(&fab_->boundary_output(port));
    }
    tz::Socket& in = fab_->boundary_input("input");
    std::recursive_mutex& in_mu = *fab_->runner_sockets_mutex();
    shared_.telemetry_readers = static_cast<int>(telemetry.size());
    if (telemetry.empty()) {
      shared_.telemetry.close();
    }
    // The helpers' count already covers every reader: one that cannot be
    // started is counted out here, so the wait for the rest still ends.
    std::size_t started = 0;
    try {
      threads_.emplace_back([&shared = shared_, &out, &h = *helpers_](std::stop_token st) {
        runtime::thread_name::set("run-output");
        collect_output(st, shared, out, h);
      });
      ++started;
      for (tz::Socket* sock : telemetry) {
        threads_.emplace_back([&shared = shared_, sock, &h = *helpers_](std::stop_token st) {
          runtime::thread_name::set("run-telemetry");
          read_telemetry(st, shared, *sock, h);
        });
        ++started;
      }
      threads_.emplace_back(
          [&shared = shared_, fd = std::move(input_read), &in, &in_mu](std::stop_token st) mutable {
            runtime::thread_name::set("run-input");
            feed_input(st, shared, std::move(fd), in, in_mu);
          });
    } catch (...) {
      for (std::size_t i = started; i < 1 + telemetry.size(); ++i) {
        helpers_->exit();
      }
      throw;
    }
  }

  // Waits until the helpers and then the fabric are done, or stop.
  void wait(const std::stop_token& stop) {
    auto log_wait = [&](const char* event) {
      runtime::log::info("run_wait", {{"event", str(event)}, {"pipeline", str(shared_.run_id)}});
    };
    log_wait("await_helpers_done");
    if (helpers_->wait(stop)) {
      log_wait("helpers_done");
      log_wait("await_fabric_done");
      if (fab_->completion()->wait(stop)) {
        log_wait("fabric_done");
      }
    }
  }

  // Nothing can be cancelled once the fabric is gone, the helpers end once
  // the fabric is cancelled (and are stopped besides), and the sockets they
  // use are closed by the fabric's cleanup only after they have been joined.
  // Idempotent.
  Run_result teardown() noexcept {
    if (fab_) {
      shared_.cancel_fabric();
    }
    threads_.clear();
    // Also when the feeder never started.
    shared_.input_ended.notify();
    if (fab_) {
      {
        std::scoped_lock lock(shared_.cancel_mu);
        shared_.cancel = nullptr;
      }
      inline_code_ = fab_->inline_failure_code();
      fab_->cleanup();
      fab_.reset();
    }
    int worst = 0;
    if (children_) {
      children_->shutdown();
      worst = children_->worst_exit_code();
    }
    Run_result result = run_result(shared_.nested(), worst, inline_code_);
    std::scoped_lock lock(shared_.failure_mu);
    if (result.code == 0 && shared_.failure) {
      result = Run_result{.code = 1, .message = *shared_.failure};
    }
    return result;
  }

 private:
  // The subprocess handler of a fabric whose child processes go to sup:
  // agents go to the agent launcher, which registers every child with sup;
  // nested pipelines run as child fabrics served by the same handler, with
  // supervisors of their own.
  static fabric::Subprocess_handler handler_for(
      const std::shared_ptr<const fabric::zmq_agent::Handler_options>& agent_options,
      const std::shared_ptr<const nested::Nested_context>& nested_context,
      std::shared_ptr<supervisor::Supervisor> sup) {
    fabric::zmq_agent::Handler_options options = *agent_options;
    options.supervisor = std::move(sup);
    return [agents = fabric::zmq_agent::make_handler(std::move(options)),
            nested_context](const fabric::Subprocess_request& request) {
      if (std::holds_alternative<syntax::impl::Sluice>(request.process.binding.impl)) {
        return nested::start_nested(*nested_context, request);
      }
      if (!std::holds_alternative<syntax::impl::Agent>(request.process.binding.impl)) {
        throw std::runtime_error("mixed handler: expected Agent or Sluice subprocess");
      }
      return agents(request);
    };
  }

  // The handler of the run's own fabric. The run's state outlives every
  // fabric of the run (they end with the worker), so nested pipelines may
  // refer to it; the nested context refers to itself weakly, so that the
  // handlers holding it do not keep each other alive.
  fabric::Subprocess_handler subprocess_handler() {
    auto agent_options = std::make_shared<fabric::zmq_agent::Handler_options>(
        fabric::zmq_agent::Handler_options{
            .program = plan_.program,
            .env = plan_.env,
            .install_dir = prefix_path::executable_dir(),
            .resource_lookup = [](std::string_view name) { return resource_path::find(name); },
            .spec_dir = plan_.spec_dir,
            .tool_dispatch = tool_dispatch_starter(),
            .supervisor = nullptr,
        });
    if (shared_.options.agent_executable) {
      agent_options->resolve_executable = [path = *shared_.options.agent_executable](
                                              std::string_view) { return path; };
    }
    auto context = std::make_shared<nested::Nested_context>();
    context->env = plan_.env;
    context->program = std::make_shared<const syntax::Program>(plan_.program);
    Shared* shared = &shared_;
    context->record_failure = [shared](int code, std::string message) {
      shared->fail_nested(code, std::move(message));
    };
    std::weak_ptr<const nested::Nested_context> weak = context;
    context->handler_for = [agent_options, weak](std::shared_ptr<supervisor::Supervisor> sup) {
      std::shared_ptr<const nested::Nested_context> self = weak.lock();
      if (self == nullptr) {
        throw std::runtime_error("nested pipeline started after its run ended");
      }
      return handler_for(agent_options, self, std::move(sup));
    };
    return handler_for(agent_options, context, children_);
  }

  // Builds the tool dispatch of each agent with tools: the agent's tool
  // bindings and MCP servers over the run's program, document root,
  // approval handler and pipeline caller.
  fabric::zmq_agent::Tool_dispatch_starter tool_dispatch_starter() {
    const Options& o = shared_.options;
    tool_dispatch::Loop_options base{
        .program = plan_.program,
        .env = plan_.env,
        .docroot = o.docroot,
        .search_path = o.search_path,
        .approval = o.approval,
        .call_pipeline =
            [o](std::string_view source, const json::Value& input, const std::stop_token& stop) {
              return call_pipeline(o, source, input, stop);
            },
        .resolve_executable = [runner = o.runner_executable, dir = prefix_path::executable_dir()](
                                  std::string_view name) -> std::string {
          if (runner && name == "sluice") {
            return *runner;
          }
          return dir ? spawn::spawn_lib::resolve_binary(*dir, name)
                     : spawn::spawn_lib::resolve_binary(name);
        },
        .spec_dir = plan_.spec_dir,
        .resource_lookup = [](std::string_view name) { return resource_path::find(name); },
    };
    return [base = std::move(base)](const fabric::zmq_agent::Tool_dispatch_request& request) {
      auto options = std::make_shared<tool_dispatch::Loop_options>(base);
      options->agent = request.agent;
      options->tools = request.tools;
      options->mcp = request.mcp;
      return fabric::zmq_agent::Tool_dispatcher(
          [options](Unique_fd requests, Unique_fd responses, const std::stop_token& shutdown) {
            tool_dispatch::tool_dispatch_loop(std::move(requests), std::move(responses), *options,
                                              shutdown);
          });
    };
  }

  // Executes the fabric under a fresh run identifier: a run directory that
  // exists (left over, or made by someone else) is never reused. A stop
  // request cancels it, also while its agents start.
  void start_fabric(const std::stop_token& stop) {
    // The run's child processes; the fabric hands it to whoever starts them.
    children_ = std::make_shared<supervisor::Supervisor>();
    const fabric::Subprocess_handler handler = subprocess_handler();
    for (int attempt = 1;; ++attempt) {
      try {
        fab_.emplace(fabric::execute(plan_.table, plan_.env,
                                     fabric::Execute_options{.run_id = shared_.run_id,
                                                             .supervisor = children_,
                                                             .subprocess_handler = handler,
                                                             .stop = stop}));
        break;
      } catch (const fabric::Run_dir_taken& e) {
        if (attempt >= run_id_attempts) {
          throw;
        }
        runtime::log::warn("run_worker", {{"event", str("run_dir_taken")},
                                          {"pipeline", str(shared_.run_id)},
                                          {"detail", str(e.what())}});
        // Read by the caller only after start-up has been reported.
        shared_.run_id = make_run_id(attempt >= narrow_run_id_attempts);
      }
    }
    {
      std::scoped_lock lock(shared_.cancel_mu);
      shared_.cancel = [f = &*fab_] { f->cancel(); };
    }
    // A nested pipeline that failed while the fabric started could not
    // cancel it yet.
    if (shared_.nested()) {
      shared_.cancel_fabric();
    }
  }

  Shared& shared_;
  Plan plan_;
  std::shared_ptr<supervisor::Supervisor> children_;
  std::optional<fabric::Fabric> fab_;
  std::optional<Helper_count> helpers_;
  // Declared after what they use, so that they are joined first.
  std::vector<std::jthread> threads_;
  int inline_code_ = 0;
};

void report_started(Shared& shared, std::optional<std::string> error,
                    std::optional<runtime::error::Error> config_error = std::nullopt) noexcept {
  {
    std::scoped_lock lock(shared.start_mu);
    if (shared.started) {
      return;
    }
    shared.start_error = std::move(error);
    shared.start_config_error = std::move(config_error);
    shared.started = true;
  }
  shared.start_cv.notify_all();
}

// The record of the exception being handled when it is a configuration
// error. Call only inside a catch block.
std::optional<runtime::error::Error> current_config_error() noexcept {
  try {
    throw;
  } catch (const Process_error& e) {
    if (e.record().category == Category::config) {
      return e.record();
    }
  } catch (...) {
  }
  return std::nullopt;
}

// The worker thread: starts the run, reports start-up, waits for it to end,
// tears it down and stores the result. Never throws: a failure before
// start-up is reported to start, one after it ends the run.
void work(const std::stop_token& stop, std::shared_ptr<Shared> shared, Plan plan,
          Unique_fd input_read) noexcept {
  runtime::thread_name::set("run-worker");
  Run_result result{.code = 1, .message = "run worker failed"};
  try {
    Worker worker(*shared, std::move(plan));
    try {
      worker.start(std::move(input_read), stop);
      report_started(*shared, std::nullopt);
      worker.wait(stop);
    } catch (...) {
      const std::string detail = current_exception_text();
      runtime::log::error("run_worker", {{"event", str("failed")},
                                         {"pipeline", str(shared->run_id)},
                                         {"detail", str(detail)}});
      report_started(*shared, detail, current_config_error());
      shared->fail(detail);
    }
    result = worker.teardown();
  } catch (...) {
    const std::string detail = current_exception_text();
    report_started(*shared, detail);
    result.message = "run worker failed: " + detail;
  }
  store_result(*shared, std::move(result));
}

}  // namespace

Run_result run_result(const std::optional<Nested_failure>& nested, int worst_child_code,
                      int inline_failure_code) {
  if (nested) {
    return Run_result{.code = nested->code, .message = nested->message};
  }
  int code = worst_child_code != 0 ? worst_child_code : inline_failure_code;
  if (code == 0) {
    return Run_result{};
  }
  char buf[96];
  if (code >= 128) {
    std::snprintf(buf, sizeof buf, "agent subprocess killed by signal %d", code - 128);
  } else if (worst_child_code == 0) {
    std::snprintf(buf, sizeof buf, "inline morphism fatal error (exit %d)", code);
  } else {
    std::snprintf(buf, sizeof buf, "agent subprocess exited with code %d", code);
  }
  return Run_result{.code = code, .message = std::string(buf)};
}

std::string make_run_id(bool wide) {
  static std::mt19937 rng{std::random_device{}()};
  static std::mutex mu;
  unsigned low;
  {
    std::scoped_lock lock(mu);
    low = rng() & (wide ? 0x7fffffffu : 0xffffu);
  }
  return std::to_string(::getpid()) + "-" + std::to_string(low);
}

Run::Run(Key, std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Run::~Run() {
  if (worker_.joinable()) {
    cancel();
    shared_->output.close();
    shared_->telemetry.close();
    shared_->approval_requests.close();
    shared_->approval_responses.close();
    worker_.request_stop();
    worker_.join();
  }
}

const std::string& Run::id() const { return shared_->run_id; }

std::size_t Run::max_line_bytes() const { return shared_->options.max_line_bytes; }

Pipeline_caller Run::pipeline_caller() const {
  return [options = shared_->options](std::string_view source, const json::Value& input,
                                      const std::stop_token& stop) {
    return call_pipeline(options, source, input, stop);
  };
}

namespace {

// Writes the pieces to the non-blocking fd, waiting for room or for abort_fd
// to become readable. False when the write fails (the reader is gone) or is
// aborted.
bool write_pieces(int fd, std::string_view first, std::string_view second, int abort_fd) {
  iovec iov[2] = {{const_cast<char*>(first.data()), first.size()},
                  {const_cast<char*>(second.data()), second.size()}};
  iovec* next = iov;
  int count = 2;
  while (count > 0) {
    if (next->iov_len == 0) {
      ++next;
      --count;
      continue;
    }
    ssize_t n = ::writev(fd, next, count);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN) {
        return false;
      }
      pollfd fds[2] = {{.fd = fd, .events = POLLOUT, .revents = 0},
                       {.fd = abort_fd, .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        return false;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        return false;
      }
      continue;
    }
    for (auto left = static_cast<std::size_t>(n); left > 0 && count > 0;) {
      const std::size_t take = std::min(left, next->iov_len);
      next->iov_base = static_cast<char*>(next->iov_base) + take;
      next->iov_len -= take;
      left -= take;
      if (next->iov_len == 0) {
        ++next;
        --count;
      }
    }
  }
  return true;
}

}  // namespace

bool Run::send(std::string_view line) {
  int fd;
  {
    std::scoped_lock lock(shared_->input_mu);
    if (!shared_->input_open) {
      return false;
    }
    ++shared_->input_writers;
    fd = shared_->input_write.get();
  }
  const bool written = write_pieces(fd, line, "\n", shared_->input_abort.fd());
  std::scoped_lock lock(shared_->input_mu);
  --shared_->input_writers;
  if (!written) {
    shared_->input_open = false;
  }
  if (!shared_->input_open && shared_->input_writers == 0) {
    shared_->input_write.reset();
  }
  return written;
}

void Run::send_eof() {
  std::scoped_lock lock(shared_->input_mu);
  shared_->input_open = false;
  if (shared_->input_writers == 0) {
    shared_->input_write.reset();
  }
}

void Run::cancel() noexcept {
  send_eof();
  shared_->input_abort.notify();
  shared_->cancel_fabric();
}

std::optional<std::string> Run::recv() { return shared_->output.pop(); }
std::optional<std::string> Run::try_recv() { return shared_->output.try_pop(); }

std::deque<std::string> Run::try_recv_all() { return shared_->output.try_pop_all(); }
std::optional<Telemetry_item> Run::recv_telemetry() { return shared_->telemetry.pop(); }
std::optional<Telemetry_item> Run::try_recv_telemetry() { return shared_->telemetry.try_pop(); }
std::optional<tool_dispatch::Approval_request> Run::recv_oitl() {
  return shared_->approval_requests.pop();
}
std::optional<tool_dispatch::Approval_request> Run::try_recv_oitl() {
  return shared_->approval_requests.try_pop();
}
int Run::oitl_fd() const { return shared_->approval_requests.notify_fd(); }

void Run::respond_oitl(const tool_dispatch::Approval_decision& decision) {
  std::scoped_lock lock(shared_->approval_mu);
  if (shared_->approval_abandoned) {
    shared_->approval_abandoned = false;
    shared_->approval_busy = false;
    shared_->approval_cv.notify_all();
    return;
  }
  // One question is out at a time, so the queue has room; answers nobody
  // asked for are dropped rather than waited on (a stopped token makes push
  // give up at once when the queue is full).
  std::stop_source no_wait;
  no_wait.request_stop();
  shared_->approval_responses.push(decision, no_wait.get_token());
}
int Run::output_fd() const { return shared_->output.notify_fd(); }
int Run::input_closed_fd() const { return shared_->input_ended.fd(); }
int Run::telemetry_fd() const { return shared_->telemetry.notify_fd(); }
bool Run::output_closed() const { return shared_->output.is_closed(); }
bool Run::output_finished() const { return shared_->output.is_finished(); }
bool Run::telemetry_finished() const { return shared_->telemetry.is_finished(); }

void Run::discard_output() {
  shared_->output.close();
  shared_->telemetry.close();
  shared_->output.clear();
  shared_->telemetry.clear();
}

namespace {

// Closing the approval queues ends every wait of the queue-based handler:
// its tool call is cancelled.
void close_approvals(Shared& shared) {
  shared.approval_requests.close();
  shared.approval_responses.close();
  shared.approval_requests.clear();
  shared.approval_responses.clear();
}

}  // namespace

namespace {

// Waits until fd becomes readable or the deadline passes; with interrupt_fd
// (if not -1), also until that becomes readable. Returns which happened.
enum class Wait_end { ready, deadline, interrupt };

Wait_end wait_readable(int fd, std::chrono::steady_clock::time_point deadline,
                       int interrupt_fd = -1) {
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Wait_end::deadline;
    }
    pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                     {.fd = interrupt_fd, .events = POLLIN, .revents = 0}};
    int n = ::poll(fds, interrupt_fd >= 0 ? 2 : 1,
                   static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (interrupt_fd >= 0 && (fds[1].revents & POLLIN) != 0) {
      return Wait_end::interrupt;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      return Wait_end::ready;
    }
  }
}

}  // namespace

std::optional<Run_result> Run::wait_result(std::chrono::steady_clock::time_point deadline,
                                           int interrupt_fd, bool& interrupted) {
  for (;;) {
    {
      std::scoped_lock lock(shared_->result_mu);
      if (shared_->result) {
        return shared_->result;
      }
    }
    switch (wait_readable(shared_->finished.fd(), deadline, interrupt_fd)) {
      case Wait_end::ready:
        shared_->finished.drain();
        break;
      case Wait_end::deadline:
        return std::nullopt;
      case Wait_end::interrupt:
        interrupted = true;
        return std::nullopt;
    }
  }
}

Run_result Run::shutdown(std::chrono::duration<double> timeout, int interrupt_fd) {
  if (final_) {
    return *final_;
  }
  send_eof();
  discard_output();
  close_approvals(*shared_);

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  bool interrupted = false;
  std::optional<Run_result> result = wait_result(deadline, interrupt_fd, interrupted);
  if (!result) {
    // Timed out or interrupted: cancel, then give the run a bounded time to
    // end (its children get their own grace to exit).
    cancel();
    worker_.request_stop();
    bool ignored = false;
    result = wait_result(std::chrono::steady_clock::now() + cancel_grace, -1, ignored);
    if (!result) {
      runtime::log::error("run_shutdown",
                          {{"event", str("worker_stuck")}, {"pipeline", str(shared_->run_id)}});
    }
    if (!interrupted) {
      result = Run_result{.code = 128, .message = "shutdown timeout"};
    } else if (!result) {
      result = Run_result{.code = 1, .message = "run did not end after an interrupt"};
    }
  }
  worker_.join();
  final_ = result;
  if (interrupted) {
    throw runtime::entry::Interrupted();
  }
  return *result;
}

namespace {

// Where relative prompt paths start: the spec file's directory, or for a
// pipeline without a file the document root, else the working directory.
std::filesystem::path spec_dir_of(const Options& options) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (options.spec_path.empty() || options.spec_path.starts_with("<")) {
    return options.docroot ? fs::absolute(*options.docroot, ec) : fs::current_path(ec);
  }
  return fs::absolute(fs::path(options.spec_path), ec).parent_path();
}

}  // namespace

std::unique_ptr<Run> start(const Options& options, const syntax::Program& program,
                           const syntax::Binding& main) {
  const auto* sluice = std::get_if<syntax::impl::Sluice>(&main.impl);
  if (sluice == nullptr) {
    runtime::error::raise_(Category::config, "config_error",
                           "main binding must have sluice implementation");
  }
  Plan plan;
  try {
    plan.env = std::make_shared<const language::validation::Type_env>(
        language::validation::build_type_env(program.types));
  } catch (const language::validation::Schema_error& e) {
    runtime::error::raise_(Category::config, "config_error", e.what());
  }
  try {
    plan.table = runtime::routing::compile(*plan.env, program.bindings, main, *sluice->body,
                                           sluice->body->seeded);
  } catch (const runtime::routing::Routing_error& e) {
    runtime::error::raise_(Category::config, "config_error", e.what());
  }
  plan.program = program;
  plan.spec_dir = spec_dir_of(options);
  ::signal(SIGPIPE, SIG_IGN);
  for (const std::string& port : sluice->ports) {
    if (port != "input" && port != "output") {
      plan.extra_ports.push_back(port);
    }
  }

  auto shared = std::make_shared<Shared>();
  shared->run_id = make_run_id();
  shared->options = options;
  if (!shared->options.approval) {
    shared->options.approval = queue_approval_handler(shared);
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    runtime::error::raise_(Category::internal, "internal_error",
                           std::string("pipe2: ") + std::strerror(errno));
  }
  Unique_fd input_read(pipe_fds[0]);
  shared->input_write = Unique_fd(pipe_fds[1]);
  // Writes wait in poll, where a cancel can reach them.
  if (::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK) != 0) {
    runtime::error::raise_(Category::internal, "internal_error",
                           std::string("fcntl: ") + std::strerror(errno));
  }

  auto run = std::make_unique<Run>(Run::Key(), shared);
  run->worker_ = std::jthread(work, shared, std::move(plan), std::move(input_read));
  std::optional<std::string> start_error;
  std::optional<runtime::error::Error> config_error;
  {
    std::unique_lock lock(shared->start_mu);
    if (!shared->start_cv.wait_for(lock, start_timeout, [&] { return shared->started; })) {
      start_error = "fabric did not start within " + std::to_string(start_timeout.count()) + " s";
    } else {
      start_error = shared->start_error;
      config_error = shared->start_config_error;
    }
  }
  if (start_error) {
    // The destructor cancels whatever did start and joins the worker.
    run.reset();
    if (config_error) {
      throw Process_error(*config_error);
    }
    runtime::error::raise_(Category::unavailable, "fabric_start_error", *start_error);
  }
  return run;
}

Collect_end collect_last_output(Run& run, std::optional<std::string>& last,
                                const std::stop_token& stop, std::chrono::milliseconds timeout,
                                bool refuse_tools) {
  Notifier stopped;
  std::stop_callback on_stop(stop, [&stopped] { stopped.notify(); });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Drained before popping, so a value pushed after the pops below leaves
    // its descriptor readable for the next poll.
    queue_chan::drain_notify_fd(run.output_fd());
    queue_chan::drain_notify_fd(run.telemetry_fd());
    queue_chan::drain_notify_fd(run.oitl_fd());
    while (run.try_recv_telemetry()) {
    }
    while (refuse_tools && run.try_recv_oitl()) {
      run.respond_oitl(
          tool_dispatch::Approval_decision{.approved = false, .remember = std::nullopt});
    }
    while (auto v = run.try_recv()) {
      last = std::move(v);
    }
    if (run.output_finished()) {
      return Collect_end::output_ended;
    }
    if (stop.stop_requested()) {
      return Collect_end::stopped;
    }
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Collect_end::timed_out;
    }
    pollfd fds[4] = {{.fd = run.output_fd(), .events = POLLIN, .revents = 0},
                     {.fd = run.telemetry_fd(), .events = POLLIN, .revents = 0},
                     {.fd = stopped.fd(), .events = POLLIN, .revents = 0},
                     {.fd = refuse_tools ? run.oitl_fd() : -1, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 4, static_cast<int>(std::min<long long>(left.count(), 1 << 30))) < 0 &&
        errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "poll");
    }
  }
}

std::pair<std::string, bool> call_pipeline(const Options& options, std::string_view source,
                                           const json::Value& input, const std::stop_token& stop) {
  auto failure = [](const runtime::error::Error& e) {
    return std::pair<std::string, bool>(runtime::error::to_string(e), true);
  };
  try {
    std::string base =
        options.docroot ? *options.docroot : std::filesystem::current_path().string();
    runtime::spec::Loaded loaded =
        runtime::spec::load_main_from_string("<call>", source, options.search_path, base);
    Options call = options;
    call.spec_path = "<call>";
    // Without a handler of the caller's, questions of the pipeline's agents
    // have nobody to answer them: they are refused below.
    const bool refuse_tools = !options.approval;
    std::unique_ptr<Run> run = start(call, loaded.program, loaded.main);
    std::optional<std::string> last;
    Collect_end end = Collect_end::stopped;
    try {
      run->send(json::to_string(input));
      run->send_eof();
      end = collect_last_output(*run, last, stop, options.call_timeout, refuse_tools);
    } catch (...) {
      run->cancel();
      run->shutdown();
      throw;
    }
    const bool cancelled = end == Collect_end::stopped;
    const bool timed_out = end == Collect_end::timed_out;
    if (end != Collect_end::output_ended) {
      run->cancel();
    }
    Run_result result = run->shutdown();
    if (cancelled) {
      return failure(
          runtime::error::make(Category::unavailable, "pipeline_error", "pipeline cancelled"));
    }
    if (timed_out) {
      return failure(runtime::error::make(
          Category::unavailable, "pipeline_error",
          "pipeline did not finish within " +
              std::to_string(
                  std::chrono::duration_cast<std::chrono::seconds>(options.call_timeout).count()) +
              " s"));
    }
    auto unavailable = [&](std::string fallback) {
      return failure(runtime::error::make(Category::unavailable, "pipeline_error",
                                          result.message ? *result.message : fallback));
    };
    if (!last) {
      return unavailable("pipeline produced no output");
    }
    if (result.code != 0) {
      return unavailable("pipeline exited with code " + std::to_string(result.code));
    }
    return {std::move(*last), false};
  } catch (const Process_error& e) {
    return failure(e.record());
  } catch (const std::exception& e) {
    return failure(runtime::error::make(Category::unavailable, "process_error", e.what()));
  }
}

}  // namespace sluice::run
