// Test helpers of the client library: a capture of log lines, a scoped
// environment variable, and a small HTTP server on 127.0.0.1 that records the
// requests it answers and whose handlers can block until the test releases them.
// For the tests only.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/language/json.h"
#include "lib/runtime/log.h"
#include "lib/runtime/test_support.h"

namespace client::testing {

using runtime::testing::Log_capture;
using runtime::testing::Scoped_env;

// One request as the server got it.
struct Recorded_request {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
};

// An HTTP server on 127.0.0.1 at an ephemeral port, serving the routes that
// the setup function registers. Every answered request is recorded (with its
// body) before its response is written.
// Handlers may block in wait_released, which ends when the test calls
// release or the server is destroyed.
class Test_server {
 public:
  using Setup = std::function<void(httplib::Server& server, Test_server& self)>;

  explicit Test_server(const Setup& setup)
      : Test_server(std::make_unique<httplib::Server>(), setup) {}

  Test_server(std::unique_ptr<httplib::Server> server, const Setup& setup)
      : server_(std::move(server)) {
    // Runs once the body has been read, before the response is written.
    server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::scoped_lock lock(mu_);
      requests_.push_back(Recorded_request{req.method, req.path, req.headers, req.body});
    });
    setup(*server_, *this);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      throw std::runtime_error("test server: cannot bind 127.0.0.1");
    }
    thread_ = std::jthread([this] { server_->listen_after_bind(); });
    // stop() does nothing to a server whose accept loop has not started yet,
    // and this version offers no readiness signal: wait for the flag.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server_->is_running()) {
      if (std::chrono::steady_clock::now() > limit) {
        throw std::runtime_error("test server: accept loop did not start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  Test_server(const Test_server&) = delete;
  Test_server& operator=(const Test_server&) = delete;
  ~Test_server() { stop(); }

  // Releases blocked handlers and stops the server; idempotent.
  void stop() {
    release();
    server_->stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string base_url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

  std::vector<Recorded_request> requests() const {
    std::scoped_lock lock(mu_);
    return requests_;
  }

  void release() {
    {
      std::scoped_lock lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  // Blocks until release, at most limit; true when released.
  bool wait_released(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return released_; });
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;                   // guarded by mu_
  std::vector<Recorded_request> requests_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace client::testing
