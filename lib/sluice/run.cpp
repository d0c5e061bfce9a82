#include "lib/sluice/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

#include "lib/fabric/fabric.h"
#include "lib/fabric/payload.h"
#include "lib/fabric/provenance.h"
#include "lib/language/validation.h"
#include "lib/runtime/entry.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "lib/runtime/routing.h"
#include "lib/runtime/spec.h"
#include "lib/runtime/thread_name.h"
#include "lib/runtime/unique_fd.h"
#include "lib/sluice/queue_chan.h"
#include "lib/supervisor/supervisor.h"
#include "lib/transport/transport_zmq.h"

namespace sluice::run {

namespace json = language::json;
namespace syntax = language::syntax;
namespace tz = transport::transport_zmq;
using queue_chan::Notifier;
using queue_chan::Queue_chan;
using runtime::error::Category;
using runtime::error::Process_error;
using runtime::unique_fd::Unique_fd;

// Everything the caller's handle and the worker thread share. The queues are
// thread-safe themselves; the other fields say which mutex guards them.
struct Shared {
  std::string run_id;
  Options options;
  Queue_chan<std::string> output{output_capacity};
  Queue_chan<Telemetry_item> telemetry{telemetry_capacity};
  // Telemetry readers still running; the last one to end closes the
  // telemetry queue.
  std::atomic<int> telemetry_readers{0};

  std::mutex input_mu;
  // The input pipe's write end. guarded by input_mu
  Unique_fd input_write;
  // guarded by input_mu
  bool input_open = true;
  // Sends in progress; the last one closes the pipe once input is closed, so
  // no write ever races with the close. guarded by input_mu
  int input_writers = 0;

  std::mutex start_mu;
  std::condition_variable start_cv;
  // guarded by start_mu
  bool started = false;
  // guarded by start_mu
  std::optional<std::string> start_error;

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

// Receives from a boundary output socket until the end of its stream, handing
// every data payload (drain markers skipped) with its topic to on_payload,
// which returns false to stop. Transport and system errors end the stream
// quietly. When the run is cancelled (an operator's fatal error cancels it
// at once), what had already arrived is still taken: output produced before
// a failure is not lost.
template <typename On_payload>
void receive_until_end(tz::Socket& sock, const std::stop_token& stop, On_payload on_payload) {
  tz::Frame msg;
  // False once the stream has ended or on_payload asked to stop.
  auto take = [&] {
    if (fabric::payload::is_eof(msg.payload())) {
      return false;
    }
    if (fabric::payload::is_drain_marker(msg.payload())) {
      return true;
    }
    return on_payload(msg.topic(), msg.payload());
  };
  try {
    for (;;) {
      tz::recv_frame(sock, msg, stop);
      if (!take()) {
        return;
      }
    }
  } catch (const tz::Transport_error& e) {
    runtime::log::debug("run_reader",
                        {{"event", str("transport_closed")}, {"detail", str(e.what())}});
    if (e.kind() == tz::Transport_error::Kind::cancelled) {
      while (tz::drain_recv_frame(sock, msg) && take()) {
      }
    }
  } catch (const std::system_error& e) {
    runtime::log::debug("run_reader", {{"event", str("system_error")}, {"detail", str(e.what())}});
  }
}

void collect_output(const std::stop_token& stop, Shared& shared, tz::Socket& sock,
                    Helper_count& helpers) {
  try {
    // Once the caller has closed the queue the values are dropped, but the
    // stream is still read to its end so that the pipeline can drain.
    receive_until_end(sock, stop, [&](std::string_view, std::string_view payload) {
      shared.output.push(std::string(fabric::payload::data_of(payload)), stop);
      return !stop.stop_requested();
    });
  } catch (const std::exception& e) {
    runtime::log::error("run_output", {{"event", str("failed")}, {"detail", str(e.what())}});
  }
  shared.output.close();
  helpers.exit();
}

void read_telemetry(const std::stop_token& stop, Shared& shared, tz::Socket& sock,
                    Helper_count& helpers) {
  try {
    receive_until_end(sock, stop, [&](std::string_view topic, std::string_view payload) {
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
  } catch (const std::exception& e) {
    runtime::log::error("run_telemetry", {{"event", str("failed")}, {"detail", str(e.what())}});
  }
  if (shared.telemetry_readers.fetch_sub(1) == 1) {
    shared.telemetry.close();
  }
  helpers.exit();
}

// Feeds the pipeline's input: every line of the input pipe, unchanged and
// without provenance, then the end of stream. Reading waits on the pipe and
// on a stop descriptor, so a stop ends it even while no input arrives.
void feed_input(const std::stop_token& stop, const std::string& run_id, Unique_fd input,
                tz::Socket& sock) {
  Notifier stopped;
  std::stop_callback on_stop(stop, [&] { stopped.notify(); });
  try {
    std::string buf;
    std::size_t start = 0;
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
      for (;;) {
        std::size_t nl = buf.find('\n', start);
        if (nl == std::string::npos) {
          break;
        }
        tz::send(sock, "input", std::string_view(buf).substr(start, nl - start), stop);
        start = nl + 1;
      }
      buf.erase(0, start);
      start = 0;
    }
    // A last line without its newline still counts.
    if (!buf.empty()) {
      tz::send(sock, "input", buf, stop);
    }
    input.reset();
    runtime::log::info("run_input", {{"event", str("eof_send_start")}, {"pipeline", str(run_id)}});
    fabric::payload::send_eof(sock, "input", stop);
    runtime::log::info("run_input", {{"event", str("eof_send_done")}, {"pipeline", str(run_id)}});
  } catch (const std::exception& e) {
    runtime::log::debug(
        "run_input",
        {{"event", str("ended")}, {"pipeline", str(run_id)}, {"detail", str(e.what())}});
  }
}

// What the worker needs from start.
struct Plan {
  runtime::routing::Routing_table table;
  std::shared_ptr<const language::validation::Type_env> env;
  std::vector<std::string> extra_ports;
};

void store_result(Shared& shared, Run_result result) {
  {
    std::scoped_lock lock(shared.result_mu);
    shared.result = std::move(result);
  }
  shared.finished.notify();
}

// The worker thread: starts the fabric and the helpers, reports start-up,
// waits for the helpers and the fabric, then tears everything down in reverse
// order and stores the result. Never throws.
void work(const std::stop_token& stop, std::shared_ptr<Shared> shared, Plan plan,
          Unique_fd input_read) {
  runtime::thread_name::set("run-worker");
  const std::string& id = shared->run_id;
  // The run's child processes; the fabric hands it to whoever starts them.
  auto children = std::make_shared<supervisor::Supervisor>();
  std::optional<fabric::Fabric> fab;
  std::optional<Helper_count> helpers;
  // Declared after what they use, so leaving the scope stops and joins them
  // first; the teardown below does it explicitly before touching the fabric.
  std::vector<std::jthread> threads;
  int inline_code = 0;
  try {
    fab.emplace(fabric::execute(plan.table, plan.env,
                                fabric::Execute_options{.run_id = id, .supervisor = children}));
    {
      std::scoped_lock lock(shared->cancel_mu);
      shared->cancel = [f = &*fab] { f->cancel(); };
    }
    helpers.emplace(id, 1 + static_cast<int>(plan.extra_ports.size()));
    tz::Socket& out = fab->boundary_output("output");
    std::vector<tz::Socket*> telemetry;
    for (const std::string& port : plan.extra_ports) {
      telemetry.push_back(&fab->boundary_output(port));
    }
    tz::Socket& in = fab->boundary_input("input");
    shared->telemetry_readers = static_cast<int>(telemetry.size());
    if (telemetry.empty()) {
      shared->telemetry.close();
    }
    threads.emplace_back([&shared = *shared, &out, &h = *helpers](std::stop_token st) {
      runtime::thread_name::set("run-output");
      collect_output(st, shared, out, h);
    });
    for (tz::Socket* sock : telemetry) {
      threads.emplace_back([&shared = *shared, sock, &h = *helpers](std::stop_token st) {
        runtime::thread_name::set("run-telemetry");
        read_telemetry(st, shared, *sock, h);
      });
    }
    threads.emplace_back([&id, fd = std::move(input_read), &in](std::stop_token st) mutable {
      runtime::thread_name::set("run-input");
      feed_input(st, id, std::move(fd), in);
    });
    {
      std::scoped_lock lock(shared->start_mu);
      shared->started = true;
    }
    shared->start_cv.notify_all();

    auto log_wait = [&](const char* event) {
      runtime::log::info("run_wait", {{"event", str(event)}, {"pipeline", str(id)}});
    };
    log_wait("await_helpers_done");
    if (helpers->wait(stop)) {
      log_wait("helpers_done");
      log_wait("await_fabric_done");
      if (fab->completion()->wait(stop)) {
        log_wait("fabric_done");
      }
    }
  } catch (const std::exception& e) {
    runtime::log::error(
        "run_worker", {{"event", str("failed")}, {"pipeline", str(id)}, {"detail", str(e.what())}});
    std::scoped_lock lock(shared->start_mu);
    if (!shared->started) {
      shared->start_error = e.what();
      shared->started = true;
      shared->start_cv.notify_all();
    }
  }
  // Teardown: nothing can be cancelled once the fabric is gone, the helpers
  // end once the fabric is cancelled (and are stopped besides), and the
  // sockets they use are closed by the fabric's cleanup only after they have
  // been joined.
  if (fab) {
    shared->cancel_fabric();
  }
  threads.clear();
  if (fab) {
    {
      std::scoped_lock lock(shared->cancel_mu);
      shared->cancel = nullptr;
    }
    inline_code = fab->inline_failure_code();
    fab->cleanup();
    fab.reset();
  }
  children->shutdown();
  store_result(*shared, run_result(std::nullopt, children->worst_exit_code(), inline_code));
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

std::string make_run_id() {
  static std::mt19937 rng{std::random_device{}()};
  static std::mutex mu;
  unsigned low;
  {
    std::scoped_lock lock(mu);
    low = rng() & 0xffffu;
  }
  return std::to_string(::getpid()) + "-" + std::to_string(low);
}

Run::Run(Key, std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Run::~Run() {
  if (worker_.joinable()) {
    send_eof();
    shared_->output.close();
    shared_->telemetry.close();
    shared_->cancel_fabric();
    worker_.request_stop();
    worker_.join();
  }
}

const std::string& Run::id() const { return shared_->run_id; }

Pipeline_caller Run::pipeline_caller() const {
  return [options = shared_->options](std::string_view source, const json::Value& input) {
    return call_pipeline(options, source, input);
  };
}

void Run::send(std::string_view line) {
  int fd;
  {
    std::scoped_lock lock(shared_->input_mu);
    if (!shared_->input_open) {
      return;
    }
    ++shared_->input_writers;
    fd = shared_->input_write.get();
  }
  std::string data;
  data.reserve(line.size() + 1);
  data.append(line);
  data.push_back('\n');
  bool failed = false;
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      failed = true;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  std::scoped_lock lock(shared_->input_mu);
  --shared_->input_writers;
  if (failed) {
    shared_->input_open = false;
  }
  if (!shared_->input_open && shared_->input_writers == 0) {
    shared_->input_write.reset();
  }
}

void Run::send_eof() {
  std::scoped_lock lock(shared_->input_mu);
  shared_->input_open = false;
  if (shared_->input_writers == 0) {
    shared_->input_write.reset();
  }
}

std::optional<std::string> Run::recv() { return shared_->output.pop(); }
std::optional<std::string> Run::try_recv() { return shared_->output.try_pop(); }

std::deque<std::string> Run::try_recv_all() { return shared_->output.try_pop_all(); }
std::optional<Telemetry_item> Run::recv_telemetry() { return shared_->telemetry.pop(); }
std::optional<Telemetry_item> Run::try_recv_telemetry() { return shared_->telemetry.try_pop(); }
int Run::output_fd() const { return shared_->output.notify_fd(); }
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

Run_result Run::shutdown(std::chrono::duration<double> timeout, int interrupt_fd) {
  if (final_) {
    return *final_;
  }
  send_eof();
  discard_output();

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  std::optional<Run_result> result;
  for (;;) {
    {
      std::scoped_lock lock(shared_->result_mu);
      result = shared_->result;
    }
    if (result) {
      break;
    }
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd fds[2] = {{.fd = shared_->finished.fd(), .events = POLLIN, .revents = 0},
                     {.fd = interrupt_fd, .events = POLLIN, .revents = 0}};
    int n = ::poll(fds, interrupt_fd >= 0 ? 2 : 1,
                   static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n < 0 && errno != EINTR) {
      break;
    }
    if (interrupt_fd >= 0 && (fds[1].revents & POLLIN) != 0) {
      shared_->cancel_fabric();
      worker_.request_stop();
      worker_.join();
      throw runtime::entry::Interrupted();
    }
    shared_->finished.drain();
  }
  if (!result) {
    shared_->cancel_fabric();
    worker_.request_stop();
    result = Run_result{.code = 128, .message = "shutdown timeout"};
  }
  worker_.join();
  final_ = result;
  return *result;
}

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
  // Agents and nested pipelines run as child processes, which this runner
  // cannot start yet; refuse them here rather than wait for them forever.
  for (const auto& p : plan.table.processes) {
    if (p.mode == runtime::routing::Mode::subprocess) {
      std::string what =
          p.kind.kind == runtime::routing::Kind::sluice ? "a nested pipeline" : "an agent";
      runtime::error::raise_(Category::config, "config_error",
                             p.name + ": cannot run " + what + " process in this runner yet");
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  for (const std::string& port : sluice->ports) {
    if (port != "input" && port != "output") {
      plan.extra_ports.push_back(port);
    }
  }

  auto shared = std::make_shared<Shared>();
  shared->run_id = make_run_id();
  shared->options = options;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    runtime::error::raise_(Category::internal, "internal_error",
                           std::string("pipe2: ") + std::strerror(errno));
  }
  Unique_fd input_read(pipe_fds[0]);
  shared->input_write = Unique_fd(pipe_fds[1]);

  auto run = std::make_unique<Run>(Run::Key(), shared);
  run->worker_ = std::jthread(work, shared, std::move(plan), std::move(input_read));
  std::optional<std::string> start_error;
  {
    std::unique_lock lock(shared->start_mu);
    shared->start_cv.wait_for(lock, start_timeout, [&] { return shared->started; });
    start_error = shared->start_error;
  }
  if (start_error) {
    run->send_eof();
    shared->output.close();
    shared->telemetry.close();
    run->worker_.join();
    runtime::error::raise_(Category::unavailable, "fabric_start_error", *start_error);
  }
  return run;
}

std::pair<std::string, bool> call_pipeline(const Options& options, std::string_view source,
                                           const json::Value& input) {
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
    std::unique_ptr<Run> run = start(call, loaded.program, loaded.main);
    run->send(json::to_string(input));
    run->send_eof();
    // Telemetry is not wanted here, but it must not fill up and stall the
    // pipeline, so it is dropped as it arrives.
    std::optional<std::string> last;
    for (;;) {
      // Drained before popping, so a value pushed after the pops below
      // leaves its descriptor readable for the next poll.
      queue_chan::drain_notify_fd(run->output_fd());
      queue_chan::drain_notify_fd(run->telemetry_fd());
      while (run->try_recv_telemetry()) {
      }
      while (auto v = run->try_recv()) {
        last = std::move(v);
      }
      if (run->output_finished()) {
        break;
      }
      pollfd fds[2] = {{.fd = run->output_fd(), .events = POLLIN, .revents = 0},
                       {.fd = run->telemetry_fd(), .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        break;
      }
    }
    Run_result result = run->shutdown();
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
