#include "bin/mcp/http_transport.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "lib/language/json.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "lib/runtime/thread_name.h"
#include "lib/sluice/queue_chan.h"

namespace mcp_cmd::http_transport {

namespace {

namespace json = language::json;
using sluice::queue_chan::Notifier;

constexpr std::string_view json_content_type = "application/json";
constexpr const char* loopback_address = "127.0.0.1";

json::Value str(std::string_view s) { return json::Value::string(std::string(s)); }

void log_http_error(std::string_view detail) {
  runtime::log::warn("http_error", {{"detail", str(detail)}});
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// httplib's server with the listening descriptor in reach, so that the
// backlog can be raised after bind (listening again on a listening socket
// only changes its backlog).
class Loopback_server : public httplib::Server {
 public:
  int listening_fd() const { return svr_sock_; }
};

// httplib's task queue: runs each connection on a thread of its own, starting
// threads as connections need them, up to max_threads; beyond that,
// connections wait for a thread to become free. Every queued connection is
// served before shutdown returns (each job owns its socket and closes it).
class Connection_pool : public httplib::TaskQueue {
 public:
  explicit Connection_pool(std::size_t max_threads) : max_threads_(max_threads) {}
  Connection_pool(const Connection_pool&) = delete;
  Connection_pool& operator=(const Connection_pool&) = delete;
  ~Connection_pool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::scoped_lock lock(mu_);
    jobs_.push_back(std::move(fn));
    // A thread is started only when the queued jobs outnumber the threads
    // waiting for work.
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this](std::stop_token) { work(); });
      } catch (...) {
        // The job waits for a thread that is already there.
        log_http_error(runtime::error::current_exception_text());
      }
    }
    cv_.notify_one();
  }

  void shutdown() override {
    std::vector<std::jthread> threads;
    {
      std::scoped_lock lock(mu_);
      closing_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (std::jthread& t : threads) {
      t.join();
    }
  }

 private:
  void work() noexcept {
    runtime::thread_name::set("mcp-http-conn");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        cv_.wait(lock, [this] { return !jobs_.empty() || closing_; });
        --idle_;
        if (jobs_.empty()) {
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (...) {
        log_http_error(runtime::error::current_exception_text());
      }
    }
  }

  const std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::size_t idle_ = 0;                    // guarded by mu_
  bool closing_ = false;                    // guarded by mu_
  std::vector<std::jthread> threads_;       // guarded by mu_
};

// The numeric address and port of a socket address, when it is IPv4 or IPv6.
bool numeric_address(const sockaddr_storage& addr, std::string& host, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    port = ntohs(in.sin_port);
    return ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) != nullptr && (host = text, true);
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    port = ntohs(in6.sin6_port);
    return ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) != nullptr &&
           (host = text, true);
  }
  return false;
}

// The descriptor of the connection a request came on: the socket of this
// process whose local and peer addresses are the request's (a TCP connection
// is the only one with its four values). httplib does not hand it to
// handlers; the connection's thread keeps it open while the handler runs,
// so the number found stays valid until the handler returns. -1 when none
// is found.
int connection_fd(const httplib::Request& req) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) {
      continue;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
      continue;
    }
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    std::string local_host;
    std::string peer_host;
    int local_port = -1;
    int peer_port = -1;
    if (numeric_address(local, local_host, local_port) &&
        numeric_address(peer, peer_host, peer_port) && local_port == req.local_port &&
        peer_port == req.remote_port && local_host == req.local_addr &&
        peer_host == req.remote_addr) {
      return fd;
    }
  }
  return -1;
}

// The response to one body, dispatched on a helper thread while this thread
// watches the connection: when the client hangs up, or the server stops, the
// dispatch is asked to stop (a call cancels its run). conn_fd may be -1.
std::optional<json::Value> dispatch_watched(const dispatch::Context& context, std::string body,
                                            int conn_fd, const std::stop_token& server_stop) {
  std::optional<json::Value> response;
  std::exception_ptr error;
  Notifier done;
  std::jthread worker([&](std::stop_token stop) {
    try {
      runtime::thread_name::set("mcp-dispatch");
      response = dispatch::handle_text(context, body, stop);
    } catch (...) {
      error = std::current_exception();
    }
    done.notify();
  });
  std::stop_callback on_server_stop(server_stop, [&worker] { worker.request_stop(); });
  bool hung_up = false;
  for (;;) {
    pollfd fds[2] = {{.fd = done.fd(), .events = POLLIN, .revents = 0},
                     {.fd = hung_up ? -1 : conn_fd, .events = POLLRDHUP, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Nothing left to watch with; the dispatch still ends on its own.
      break;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      break;
    }
    if ((fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      hung_up = true;
      worker.request_stop();
    }
  }
  worker.join();
  if (error) {
    std::rethrow_exception(error);
  }
  return response;
}

// The head of a request, as screen sees it.
Request_head head_of(const httplib::Request& req) {
  Request_head head{.method = req.method, .path = req.path};
  const auto [first, last] = req.headers.equal_range("origin");
  for (auto it = first; it != last; ++it) {
    head.origins.push_back(it->second);
  }
  if (req.has_header("content-type")) {
    head.content_type = req.get_header_value("content-type");
  }
  if (req.has_header("content-length")) {
    head.content_length = req.get_header_value("content-length");
  }
  return head;
}

}  // namespace

bool origin_allowed(std::string_view origin) {
  const std::size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return false;
  }
  std::string_view authority = origin.substr(scheme_end + 3);
  if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos) {
    return false;
  }
  std::string_view host;
  std::string_view port;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return false;
      }
      port = after.substr(1);
      if (!all_digits(port)) {
        return false;
      }
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (!all_digits(port)) {
        return false;
      }
    }
  }
  const std::string name = lower(host);
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

std::optional<int> screen(const Request_head& head, std::size_t max_body_bytes) {
  if (head.path != endpoint_path) {
    return 404;
  }
  for (const std::string& origin : head.origins) {
    if (!origin_allowed(origin)) {
      return 403;
    }
  }
  if (head.method != "POST") {
    return 405;
  }
  if (!head.content_type ||
      lower(head.content_type->substr(0, json_content_type.size())) != json_content_type) {
    return 415;
  }
  if (head.content_length) {
    const std::string& text = *head.content_length;
    if (!all_digits(text)) {
      return 400;
    }
    std::size_t length = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec != std::errc{} || end != text.data() + text.size() || length > max_body_bytes) {
      return 413;
    }
  }
  return std::nullopt;
}

void serve(const dispatch::Context& context, const Options& options, const std::stop_token& stop) {
  Loopback_server server;
  // Address reuse, so that a restarted server binds at once; never port
  // sharing, which would let another process take over the port.
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.new_task_queue = [] {
    // httplib takes ownership of the queue and deletes it.
    return std::make_unique<Connection_pool>(max_connections).release();
  };
  server.set_payload_max_length(options.max_body_bytes);

  // Everything that can be decided from the head is decided before httplib
  // reads any of the body, and before it invites a client that waits for
  // "100 Continue" to send one.
  auto refuse = [&options](const httplib::Request& req, httplib::Response& res) {
    std::optional<int> status = screen(head_of(req), options.max_body_bytes);
    if (status) {
      res.status = *status;
      if (*status == 405) {
        res.set_header("Allow", "POST");
      }
    }
    return status;
  };
  server.set_pre_routing_handler([refuse](const httplib::Request& req, httplib::Response& res) {
    return refuse(req, res) ? httplib::Server::HandlerResponse::Handled
                            : httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_expect_100_continue_handler(
      [refuse](const httplib::Request& req, httplib::Response& res) {
        return refuse(req, res).value_or(100);
      });

  server.Post(std::string(endpoint_path),
              [&context, &options, &stop](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
                std::string body;
                bool too_large = false;
                // A body sent without a length (chunked) is cut off here.
                const bool read = reader([&](const char* data, std::size_t n) {
                  if (n > options.max_body_bytes - body.size()) {
                    too_large = true;
                    return false;
                  }
                  body.append(data, n);
                  return true;
                });
                if (too_large) {
                  res.status = 413;
                  return;
                }
                if (!read) {
                  res.status = 400;
                  return;
                }
                std::optional<json::Value> response =
                    dispatch_watched(context, std::move(body), connection_fd(req), stop);
                if (!response) {
                  res.status = 202;
                  return;
                }
                res.status = 200;
                res.set_content(json::to_string(*response), std::string(json_content_type));
              });

  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        std::string detail = "unknown exception";
        try {
          std::rethrow_exception(error);
        } catch (...) {
          detail = runtime::error::current_exception_text();
        }
        log_http_error(detail);
        res.status = 500;
      });

  if (!server.bind_to_port(loopback_address, options.port)) {
    const int err = errno;
    runtime::error::raise_(runtime::error::Category::unavailable, "http_error",
                           "cannot listen on " + std::string(loopback_address) + ":" +
                               std::to_string(options.port) + ": " + std::strerror(err));
  }
  if (::listen(server.listening_fd(), backlog) != 0) {
    log_http_error(std::string("listen backlog: ") + std::strerror(errno));
  }
  const std::string line = "sluice-mcp: listening on http://" + std::string(loopback_address) +
                           ":" + std::to_string(options.port) + std::string(endpoint_path) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);

  // Ends the listener once stop is requested. httplib's stop does nothing
  // before its listen loop has started, so it is repeated until the loop is
  // seen to end.
  std::mutex mu;
  std::condition_variable_any cv;
  bool listen_ended = false;  // guarded by mu
  std::jthread stopper([&](std::stop_token own) {
    try {
      runtime::thread_name::set("mcp-http-stop");
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [&] { return listen_ended; });
      while (!listen_ended && !own.stop_requested()) {
        lock.unlock();
        server.stop();
        lock.lock();
        cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return listen_ended; });
      }
    } catch (...) {
      log_http_error(runtime::error::current_exception_text());
    }
  });
  const bool listened = server.listen_after_bind();
  {
    std::scoped_lock lock(mu);
    listen_ended = true;
  }
  cv.notify_all();
  stopper.request_stop();
  stopper.join();
  if (!listened && !stop.stop_requested()) {
    runtime::error::raise_(runtime::error::Category::unavailable, "http_error",
                           "the HTTP server stopped accepting connections");
  }
}

}  // namespace mcp_cmd::http_transport
