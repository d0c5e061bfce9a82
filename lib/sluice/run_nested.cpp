#include "lib/sluice/run_nested.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include "lib/fabric/payload.h"
#include "lib/fabric/zmq_agent.h"
#include "lib/language/desugar.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "lib/runtime/routing.h"
#include "lib/runtime/thread_name.h"
#include "lib/runtime/unique_fd.h"

namespace sluice::run::nested {

namespace json = language::json;
namespace syntax = language::syntax;
namespace tz = transport::transport_zmq;
using runtime::error::Category;
using runtime::error::current_exception_text;

namespace {

json::Value str(std::string_view s) { return json::Value::string(std::string(s)); }

[[noreturn]] void config_error(std::string_view binding, std::string_view message) {
  runtime::error::raise_(Category::config, "config_error",
                         std::string(binding) + ": " + std::string(message));
}

// How long the waiter of a child fabric gives the child's processes to exit
// once the fabric has ended (a cancelled agent is asked to stop and given
// the launcher's grace before it is killed).
constexpr std::chrono::milliseconds child_exit_wait =
    fabric::zmq_agent::shutdown_grace + std::chrono::seconds(2);

// Waits until every process of sup has a known status, or the deadline:
// each running one is watched through a pidfd, so an exit is seen at once.
void wait_children_exited(supervisor::Supervisor& sup, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    sup.poll_all();
    std::vector<runtime::unique_fd::Unique_fd> fds;
    for (const supervisor::Process_ptr& p : sup.processes()) {
      if (!supervisor::is_known(supervisor::poll_process(*p))) {
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, p->pid(), 0));
        if (fd >= 0) {
          fds.emplace_back(fd);
        }
      }
    }
    if (fds.empty()) {
      return;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return;
    }
    std::vector<pollfd> pfds;
    for (const auto& fd : fds) {
      pfds.push_back({.fd = fd.get(), .events = POLLIN, .revents = 0});
    }
    ::poll(pfds.data(), pfds.size(), static_cast<int>(std::min<long long>(left.count(), 1000)));
  }
}

// One nested pipeline: its child fabric, its bridges and the threads that
// run them. Owned by the cancel operation handed to the parent fabric, so it
// lives until the parent fabric is destroyed; its destructor requests the
// shutdown and joins everything.
class Nested {
 public:
  Nested(std::string proc, std::function<void(int, std::string)> record_failure)
      : proc_(std::move(proc)), record_failure_(std::move(record_failure)) {}
  Nested(const Nested&) = delete;
  Nested& operator=(const Nested&) = delete;

  ~Nested() {
    request_shutdown();
    if (finisher_.joinable()) {
      finisher_.join();
    } else {
      // Start-up failed before the finisher ran: finish here.
      tasks_.clear();
      clean_up();
    }
  }

  const fabric::Completion_ptr& done() const { return done_; }

  void set_child(fabric::Fabric child, std::shared_ptr<supervisor::Supervisor> sup) {
    child_.emplace(std::move(child));
    child_sup_ = std::move(sup);
  }
  fabric::Fabric& child() { return *child_; }
  void set_bridge_context(fabric::Context_ptr ctx) { bridge_ctx_ = std::move(ctx); }
  const fabric::Context_ptr& bridge_context() const { return bridge_ctx_; }

  // A bridge socket, kept until clean-up (after its thread has been joined).
  tz::Socket& keep(tz::Socket sock) {
    sockets_.push_back(std::move(sock));
    return sockets_.back();
  }

  void set_bridge_count(int count, int outputs) {
    std::scoped_lock lock(mu_);
    bridges_ = count;
    open_outputs_ = outputs;
  }

  // Once every output the child writes has ended, the child has nothing more
  // to say: the nested pipeline ends, whatever its inputs still do. (Ending
  // it at the first output's end would cut off what the other outputs still
  // carry.)
  void output_ended() noexcept {
    bool last;
    {
      std::scoped_lock lock(mu_);
      last = --open_outputs_ == 0;
    }
    if (last) {
      request_shutdown();
    }
  }

  // Starts a background task: body runs on its own thread with the nested
  // pipeline's stop token; an exception from it is logged, and its end is
  // counted towards the completion.
  void start_task(std::string label, std::function<void(std::stop_token)> body) {
    {
      std::scoped_lock lock(mu_);
      ++live_tasks_;
    }
    try {
      tasks_.emplace_back([this, label = std::move(label), body = std::move(body)] {
        runtime::thread_name::set(label);
        try {
          body(stop_.get_token());
        } catch (...) {
          try {
            runtime::log::warn("nested_run", {{"event", str("background_exn")},
                                              {"proc", str(proc_)},
                                              {"label", str(label)},
                                              {"detail", str(current_exception_text())}});
          } catch (...) {
            // Logging failed; the task still ends below.
          }
        }
        task_ended();
      });
    } catch (...) {
      task_ended();
      throw;
    }
  }

  // Starts the thread that finishes the nested pipeline once every task has
  // ended; the last step of start-up.
  void start_finisher() {
    finisher_ = std::jthread([this] {
      runtime::thread_name::set("nested-finish");
      {
        std::unique_lock lock(mu_);
        tasks_done_.wait(lock, [&] { return live_tasks_ == 0; });
      }
      tasks_.clear();
      clean_up();
      log("background_done_resolved");
      done_->resolve();
    });
  }

  // Once: cancels the child fabric and ends every blocked bridge.
  void request_shutdown() noexcept {
    {
      std::scoped_lock lock(mu_);
      if (shutdown_requested_) {
        return;
      }
      shutdown_requested_ = true;
    }
    try {
      log("request_shutdown");
    } catch (...) {
      // Logging failed; the shutdown still happens.
    }
    if (child_) {
      child_->cancel();
    }
    if (bridge_ctx_) {
      tz::request_shutdown(*bridge_ctx_);
    }
    stop_.request_stop();
  }

  void bridge_exit() noexcept {
    int remaining;
    {
      std::scoped_lock lock(mu_);
      remaining = --bridges_;
    }
    try {
      runtime::log::info("nested_run", {{"event", str("bridge_exit")},
                                        {"proc", str(proc_)},
                                        {"remaining", json::Value::integer(remaining)}});
    } catch (...) {
      // Logging failed; the count still decides below.
    }
    if (remaining == 0) {
      request_shutdown();
    }
  }

  // Waits, whatever happens, for the child fabric to end and its processes
  // to exit, and reports a failed child.
  void await_child() {
    child_->completion()->wait();
    log("child_background_done");
    wait_children_exited(*child_sup_, child_exit_wait);
    const int inline_code = child_->inline_failure_code();
    int code = child_sup_->worst_exit_code();
    if (code == 0) {
      code = inline_code;
    }
    if (code != 0) {
      record_failure_(code, nested_sluice_detail(proc_, code, inline_code));
      request_shutdown();
    }
  }

  const std::string& proc() const { return proc_; }

  void log(std::string_view event) {
    runtime::log::info("nested_run", {{"event", str(event)}, {"proc", str(proc_)}});
  }

 private:
  void task_ended() noexcept {
    bool last;
    {
      std::scoped_lock lock(mu_);
      last = --live_tasks_ == 0;
    }
    if (last) {
      tasks_done_.notify_all();
    }
  }

  // Once: closes the bridge sockets, cleans up the child fabric and releases
  // the bridge context. Every task has been joined.
  void clean_up() noexcept {
    if (cleaned_up_) {
      return;
    }
    cleaned_up_ = true;
    try {
      log("cleanup_start");
    } catch (...) {
    }
    for (tz::Socket& sock : sockets_) {
      tz::close(sock);
    }
    sockets_.clear();
    if (child_) {
      try {
        child_->cleanup();
      } catch (...) {
        try {
          runtime::log::warn("nested_run", {{"event", str("cleanup_exn")},
                                            {"proc", str(proc_)},
                                            {"detail", str(current_exception_text())}});
        } catch (...) {
        }
      }
    }
    if (bridge_ctx_) {
      fabric::release_context(bridge_ctx_);
    }
    try {
      log("cleanup_done");
    } catch (...) {
    }
  }

  const std::string proc_;
  const std::function<void(int, std::string)> record_failure_;
  fabric::Completion_ptr done_ = std::make_shared<fabric::Completion>();
  std::optional<fabric::Fabric> child_;
  std::shared_ptr<supervisor::Supervisor> child_sup_;
  fabric::Context_ptr bridge_ctx_;
  // The bridge sockets; each is used by one task thread only.
  std::deque<tz::Socket> sockets_;
  std::stop_source stop_;

  std::mutex mu_;
  std::condition_variable tasks_done_;
  // guarded by mu_
  int bridges_ = 0;
  // guarded by mu_
  int open_outputs_ = 0;
  // guarded by mu_
  int live_tasks_ = 0;
  // guarded by mu_
  bool shutdown_requested_ = false;
  // Finisher thread (or destructor) only.
  bool cleaned_up_ = false;

  // Declared last: joined before anything they use goes away.
  std::vector<std::jthread> tasks_;
  std::jthread finisher_;
};

// Counts a bridge out however its task ends.
struct Bridge_exit {
  Nested& nested;
  ~Bridge_exit() { nested.bridge_exit(); }
};

// Receives from `from` and forwards every payload to `to` until end of stream
// (forwarded too) or a transport error, which ends the bridge quietly. The end
// of an output stream ends the whole nested pipeline.
void forward(Nested& nested, std::string_view port, tz::Socket& from, tz::Socket& to,
             std::recursive_mutex* to_mu, const std::stop_token& stop, bool is_output) {
  tz::Frame msg;
  try {
    for (;;) {
      tz::recv_frame(from, msg, stop);
      const bool eof = fabric::payload::is_eof(msg.payload());
      auto log_eof = [&](const char* event) {
        runtime::log::debug("nested_bridge", {{"event", str(event)},
                                              {"proc", str(nested.proc())},
                                              {"port", str(port)}});
      };
      if (eof && is_output) {
        log_eof("eof_send_start");
      }
      send_bridge_payload(to, msg.topic(), msg.payload(), to_mu, stop);
      if (eof) {
        if (is_output) {
          log_eof("eof_send_done");
          nested.output_ended();
        }
        return;
      }
    }
  } catch (const tz::Transport_error& e) {
    runtime::log::debug("nested_bridge", {{"event", str("transport_closed")},
                                          {"proc", str(nested.proc())},
                                          {"port", str(port)},
                                          {"detail", str(e.what())}});
    // The child was cancelled (one of its operators failed, say): what it
    // had output before still reaches the parent, as a run's own output
    // does, as far as the parent's socket takes it at once.
    if (is_output && e.kind() == tz::Transport_error::Kind::cancelled) {
      try {
        while (tz::drain_recv_frame(from, msg) && !fabric::payload::is_eof(msg.payload()) &&
               tz::try_send(to, msg.topic(), msg.payload())) {
        }
      } catch (const tz::Transport_error&) {
        // The parent is shutting down as well.
      }
    }
  }
}

// Takes and drops everything sent to an input port the child does not read,
// so that its sender is never blocked.
void discard_until_eof(tz::Socket& from, const std::stop_token& stop) {
  tz::Frame msg;
  try {
    do {
      tz::recv_frame(from, msg, stop);
    } while (!fabric::payload::is_eof(msg.payload()));
  } catch (const tz::Transport_error&) {
    // Shut down: nothing more to take.
  }
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> split_sluice_ports(
    const language::validation::Type_env& env, const syntax::Binding& binding) {
  const auto* sluice = std::get_if<syntax::impl::Sluice>(&binding.impl);
  if (sluice == nullptr) {
    config_error(binding.name, "not a sluice body");
  }
  if (!binding.input || !binding.output) {
    config_error(binding.name, "sluice binding needs its input and output types");
  }
  try {
    return language::validation::split_port_names(env, *binding.input, *binding.output,
                                                   sluice->ports);
  } catch (const language::validation::Schema_error& e) {
    config_error(binding.name, e.what());
  }
}

std::string nested_sluice_detail(std::string_view name, int code, int inline_code) {
  const std::string n(name);
  if (code >= 128) {
    return "nested sluice " + n + " killed by signal " + std::to_string(code - 128);
  }
  if (inline_code == 0) {
    return "nested sluice " + n + " exited with code " + std::to_string(code);
  }
  return "nested sluice " + n + " inline morphism fatal error (exit " + std::to_string(code) + ")";
}

bool wait_for_bridge_sendable(tz::Socket& sock, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  try {
    for (;;) {
      if (tz::can_send(sock)) {
        return true;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return false;
      }
      // Bounded by the transport's poll time-out, so that a shutdown (seen
      // by can_send) ends the wait soon.
      tz::Poll_item item{.socket = &sock, .want_write = true};
      tz::poll_items(std::span(&item, 1), std::min(left, tz::poll_timeout));
    }
  } catch (const tz::Transport_error&) {
    return false;
  }
}

void send_bridge_payload(tz::Socket& sock, std::string_view topic, std::string_view payload,
                         std::recursive_mutex* sock_mu, const std::stop_token& stop) {
  if (sock_mu == nullptr) {
    // Blocks until the socket takes it: the same as waiting for room first.
    tz::send(sock, topic, payload, stop);
    return;
  }
  for (;;) {
    if (stop.stop_requested()) {
      throw tz::Transport_error(tz::Transport_error::Kind::cancelled, "shutdown requested");
    }
    {
      std::scoped_lock lock(*sock_mu);
      if (tz::try_send(sock, topic, payload)) {
        return;
      }
    }
    // No room: wait for it without holding the lock.
    wait_for_bridge_sendable(sock, bridge_send_wait);
  }
}

fabric::Subprocess_handle start_nested(const Nested_context& context,
                                       const fabric::Subprocess_request& request) {
  const syntax::Binding& binding = request.process.binding;
  const std::string& proc = request.process.name;
  auto [inputs, outputs] = split_sluice_ports(*context.env, binding);

  const auto& sluice = std::get<syntax::impl::Sluice>(binding.impl);
  runtime::routing::Routing_table table;
  try {
    const syntax::Sluice_body body =
        language::desugar::desugar(*context.env, *context.program, binding, *sluice.body);
    table = runtime::routing::compile(*context.env, context.program->bindings, binding, body,
                                      body.seeded);
  } catch (const runtime::error::Process_error&) {
    throw;
  } catch (const runtime::routing::Routing_error& e) {
    runtime::error::raise_(Category::config, "config_error", e.what());
  } catch (const std::exception& e) {
    config_error(binding.name, e.what());
  }

  // A port is used when the child reads (inputs) or writes (outputs) it.
  std::set<std::string> read_ports;
  std::set<std::string> written_ports;
  for (const runtime::routing::Route& r : table.routes) {
    read_ports.insert(r.source);
    written_ports.insert(r.destination);
  }
  std::map<std::string, std::string> parent_endpoints(request.ports.begin(), request.ports.end());
  auto endpoint_of = [&](const std::string& port) {
    auto it = parent_endpoints.find(port);
    if (it == parent_endpoints.end()) {
      config_error(binding.name, "missing runtime endpoint for port " + port);
    }
    return it->second;
  };
  struct Port {
    std::string name;
    std::string endpoint;
    bool used;
  };
  std::vector<Port> in_ports;
  std::vector<Port> out_ports;
  for (const std::string& p : inputs) {
    in_ports.push_back({p, endpoint_of(p), read_ports.contains(p)});
  }
  for (const std::string& p : outputs) {
    if (written_ports.contains(p)) {
      out_ports.push_back({p, endpoint_of(p), true});
    } else if (parent_endpoints.contains(p)) {
      // The parent reads a port the child never writes: its stream is empty.
      out_ports.push_back({p, endpoint_of(p), false});
    }
  }

  auto nested = std::make_shared<Nested>(proc, context.record_failure);
  auto child_sup = std::make_shared<supervisor::Supervisor>();
  nested->set_child(fabric::execute(table, context.env,
                                    fabric::Execute_options{
                                        .run_id = request.run_id + "-" + proc,
                                        .supervisor = child_sup,
                                        .subprocess_handler = context.handler_for(child_sup),
                                        .stop = request.stop,
                                    }),
                    child_sup);
  nested->set_bridge_context(fabric::acquire_context());
  const tz::Context& ctx = *nested->bridge_context();
  fabric::Fabric& child = nested->child();

  int bridges = 0;
  for (const Port& p : in_ports) {
    bridges += p.used ? 1 : 0;
  }
  int used_outputs = 0;
  for (const Port& p : out_ports) {
    used_outputs += p.used ? 1 : 0;
  }
  nested->set_bridge_count(bridges + used_outputs, used_outputs);

  Nested& n = *nested;
  for (const Port& p : in_ports) {
    tz::Socket& from = n.keep(tz::pull_socket(ctx));
    tz::set_reconnect_interval(from, std::chrono::milliseconds(5));
    tz::connect(from, p.endpoint);
    if (p.used) {
      tz::Socket& to = child.boundary_input(p.name);
      std::recursive_mutex* to_mu = child.runner_sockets_mutex().get();
      n.start_task("in:" + p.name, [&n, &from, &to, to_mu, port = p.name](std::stop_token stop) {
        Bridge_exit exit{n};
        forward(n, port, from, to, to_mu, stop, false);
      });
    } else {
      n.start_task("dormant-in:" + p.name,
                   [&from](std::stop_token stop) { discard_until_eof(from, stop); });
    }
  }
  for (const Port& p : out_ports) {
    tz::Socket& to = n.keep(tz::push_socket(ctx));
    // What the bridge sent last must still reach the reader when the socket
    // is closed at clean-up.
    tz::set_linger(to, 2000);
    tz::bind(to, p.endpoint);
    if (!p.used) {
      // Ended at once, so that the parent's reader does not wait for it.
      n.start_task("dormant-out:" + p.name, [&to, port = p.name](std::stop_token stop) {
        try {
          fabric::payload::send_eof(to, port, stop);
        } catch (const tz::Transport_error&) {
          // Shut down before the reader came.
        }
      });
      continue;
    }
    tz::Socket& from = child.boundary_output(p.name);
    n.start_task("out:" + p.name, [&n, &from, &to, port = p.name](std::stop_token stop) {
      Bridge_exit exit{n};
      forward(n, port, from, to, nullptr, stop, true);
    });
  }
  n.start_task("child_background_done", [&n](std::stop_token) { n.await_child(); });
  if (bridges == 0) {
    n.request_shutdown();
  }
  n.start_finisher();

  return fabric::Subprocess_handle{
      .cancel = [nested] { nested->request_shutdown(); },
      .done = nested->done(),
      .wait_ready = {},
  };
}

}  // namespace sluice::run::nested
