// Test helpers for the inline operators: runs one operator on its own thread
// with real ZeroMQ sockets over ipc:// in a temporary directory, lets the
// test feed its inputs and read its outputs, and captures log lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/fabric/inline.h"
#include "lib/fabric/payload.h"
#include "lib/fabric/provenance.h"
#include "lib/language/json.h"
#include "lib/language/syntax.h"
#include "lib/runtime/log.h"
#include "lib/runtime/routing.h"
#include "lib/transport/test_support.h"
#include "lib/transport/transport_zmq.h"

namespace fabric::inline_test {

namespace json = language::json;
namespace syntax = language::syntax;
namespace zmq = transport::transport_zmq;
using inline_::Inline_process;
using inline_::Morphism_fatal;

// Upper bound of every wait in a test; reaching it fails the test instead of
// hanging it.
constexpr std::chrono::seconds test_deadline{60};

// Collects every log line (at debug level and above) for its lifetime.
class Log_capture {
 public:
  Log_capture() : saved_level_(runtime::log::get_level()) {
    runtime::log::set_level(runtime::log::Level::debug);
    runtime::log::set_output([this](std::string_view line) {
      {
        std::scoped_lock lock(mu_);
        lines_.emplace_back(line);
      }
      cv_.notify_all();
    });
  }
  ~Log_capture() {
    runtime::log::reset_output();
    runtime::log::set_level(saved_level_);
  }
  Log_capture(const Log_capture&) = delete;
  Log_capture& operator=(const Log_capture&) = delete;

  std::vector<std::string> lines() {
    std::scoped_lock lock(mu_);
    return lines_;
  }
  // The lines whose "event" (the first one) is name.
  std::vector<std::string> lines_of(const std::string& name) {
    std::string prefix = "\"event\":" + json::to_string(json::Value::string(name));
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
      if (l.find(prefix) != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }
  // Waits (up to the test deadline) for a line containing text; the line.
  std::string wait_for(const std::string& text);

  bool contains(const std::string& line) {
    for (const std::string& l : lines()) {
      if (l == line) {
        return true;
      }
    }
    return false;
  }

 private:
  runtime::log::Level saved_level_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

inline syntax::Type_expr_ptr prim(syntax::Prim p) { return syntax::make_prim(p); }
inline syntax::Type_expr_ptr stream_of(syntax::Type_expr_ptr t) {
  return syntax::make_stream(std::move(t));
}

// A process of the given kind named name, with a binding typed input ->
// output running impl.
inline runtime::routing::Process make_process(std::string name, runtime::routing::Process_kind kind,
                                              syntax::Type_expr_ptr input,
                                              syntax::Type_expr_ptr output, syntax::Impl impl) {
  syntax::Binding b{.name = name,
                    .annotations = {},
                    .input = std::move(input),
                    .output = std::move(output),
                    .impl = std::move(impl)};
  return runtime::routing::Process{.name = std::move(name),
                                   .mode = runtime::routing::Mode::inline_,
                                   .kind = kind,
                                   .binding = std::move(b)};
}

inline std::string Log_capture::wait_for(const std::string& text) {
  std::unique_lock lock(mu_);
  std::string found;
  cv_.wait_for(lock, test_deadline, [&] {
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) {
        found = l;
        return true;
      }
    }
    return false;
  });
  return found;
}

// One operator running on its own thread. The test's ends of the sockets
// (a PUSH per input port, a PULL per output port) are used by the test
// thread only. Like the fabric, the harness closes the operator's sockets
// only after its thread has ended.
class Harness {
 public:
  using Runner = std::function<void(std::stop_token, Inline_process&)>;

  Harness(runtime::routing::Process process, const std::vector<std::string>& in_ports,
          const std::vector<std::string>& out_ports,
          std::shared_ptr<const language::validation::Type_env> env = nullptr)
      : ctx_(zmq::create_context()), watchdog_([this](std::stop_token st) { watch(st); }) {
    Inline_process ip{
        .process = std::move(process),
        .inputs = {},
        .outputs = {},
        .env = env ? std::move(env) : std::make_shared<const language::validation::Type_env>(),
        .run_id = "test"};
    for (const std::string& port : in_ports) {
      std::string ep = dir_.ipc("in_" + port);
      zmq::Socket feed = zmq::push_socket(ctx_);
      zmq::set_unlimited_hwm(feed);
      zmq::bind(feed, ep);
      zmq::Socket pull = zmq::pull_socket(ctx_);
      zmq::set_unlimited_hwm(pull);
      zmq::connect(pull, ep);
      feeds_.emplace(port, std::move(feed));
      ip.inputs.emplace(port, std::move(pull));
    }
    for (const std::string& port : out_ports) {
      std::string ep = dir_.ipc("out_" + port);
      zmq::Socket push = zmq::push_socket(ctx_);
      zmq::set_unlimited_hwm(push);
      zmq::bind(push, ep);
      zmq::Socket drain = zmq::pull_socket(ctx_);
      zmq::set_unlimited_hwm(drain);
      zmq::connect(drain, ep);
      drains_.emplace(port, std::move(drain));
      ip.outputs.emplace(port, std::move(push));
    }
    ip_ = std::move(ip);
  }

  ~Harness() {
    stop();
    join();
    ip_.reset();
    feeds_.clear();
    drains_.clear();
    watchdog_.request_stop();
  }

  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Starts the operator (run, unless another runner is given).
  void start(Runner runner = inline_::run) {
    thread_ = std::jthread([this, runner](std::stop_token st) {
      std::stop_callback forward(st, [this] { op_stop_.request_stop(); });
      try {
        runner(op_stop_.get_token(), *ip_);
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
  }

  void send(const std::string& port, const std::string& json_text,
            const provenance::Trace& trace = provenance::empty()) {
    payload::send_with_trace(feeds_.at(port), "t", trace, json_text, cancel_.get_token());
  }
  void send_raw(const std::string& port, const std::string& payload) {
    zmq::send(feeds_.at(port), "t", payload, cancel_.get_token());
  }
  void send_eof(const std::string& port) { send_raw(port, ""); }
  void send_marker(const std::string& port, const std::string& id) {
    send_raw(port, payload::make_drain_marker(id));
  }

  // The next message on an output port (throws Transport_error at the
  // deadline).
  payload::Traced_message recv(const std::string& port) {
    return payload::recv_with_trace(drains_.at(port), cancel_.get_token());
  }
  // Everything up to and including EOF: the data of each message, "EOF" for
  // the end and "marker:<id>" for drain markers.
  std::vector<std::string> recv_until_eof(const std::string& port) {
    std::vector<std::string> out;
    for (;;) {
      payload::Traced_message m = recv(port);
      if (m.data.empty()) {
        out.push_back("EOF");
        return out;
      }
      if (payload::is_drain_marker(m.data)) {
        out.push_back("marker:" + std::string(payload::drain_marker_id(m.data)));
      } else {
        out.push_back(m.data);
      }
    }
  }

  void stop() { thread_.request_stop(); }

  // Waits for the operator to end; its exception, if any.
  std::exception_ptr join() {
    if (thread_.joinable()) {
      thread_.join();
    }
    return failure_;
  }

  // The message of the Morphism_fatal the operator ended with, or "" when it
  // ended otherwise.
  std::string fatal_message() {
    std::exception_ptr e = join();
    if (!e) {
      return "";
    }
    try {
      std::rethrow_exception(e);
    } catch (const Morphism_fatal& f) {
      return f.what();
    } catch (const std::exception& other) {
      return std::string("unexpected exception: ") + other.what();
    }
  }

  const transport::test_support::Temp_dir& dir() const { return dir_; }

 private:
  void watch(std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, st, test_deadline, [] { return false; }) && !st.stop_requested()) {
      ADD_FAILURE() << "test deadline reached";
      cancel_.request_stop();
      op_stop_.request_stop();
    }
  }

  transport::test_support::Temp_dir dir_;
  zmq::Context ctx_;
  std::map<std::string, zmq::Socket> feeds_;
  std::map<std::string, zmq::Socket> drains_;
  std::optional<Inline_process> ip_;
  std::stop_source cancel_;
  std::stop_source op_stop_;
  std::exception_ptr failure_;
  std::jthread thread_;
  std::jthread watchdog_;
};

}  // namespace fabric::inline_test
