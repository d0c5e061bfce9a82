// MCP servers over streamable HTTP: each message is POSTed to the server's
// URL, and a request's answer comes back as a JSON body or in an event
// stream. One worker thread owns the HTTP client and the session id and
// sends the queued messages one at a time; a caller waits on its own
// message's slot until the worker has answered it.
//
// Every wait ends: the worker answers every message it takes (its HTTP
// phases have the HTTP client's time-outs, and event streams are read up to
// a size limit), answers every queued one with "shutdown" when stopped, and
// on any failure of its own answers everything queued before it ends.
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <variant>

#include "lib/client/http_client.h"
#include "lib/mcp_client/mcp_client.h"
#include "lib/mcp_client/mcp_client_internal.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "lib/runtime/thread_name.h"

namespace mcp_client {

namespace json = language::json;
namespace http = client::http_client;

namespace {

using namespace std::chrono_literals;

// The name the HTTP client gives this service in its messages.
constexpr std::string_view service = "MCP";
// How long shutdown waits for the worker before it says so.
constexpr auto shutdown_wait = 5s;

json::Value str(std::string_view s) { return json::Value::string(std::string(s)); }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
  const std::string_view space = " \t\r\n";
  std::size_t start = s.find_first_not_of(space);
  if (start == std::string_view::npos) {
    return {};
  }
  std::size_t end = s.find_last_not_of(space);
  return s.substr(start, end - start + 1);
}

const std::string* header_value(const std::vector<http::Header>& headers, std::string_view name) {
  for (const http::Header& h : headers) {
    if (iequals(h.first, name)) {
      return &h.second;
    }
  }
  return nullptr;
}

// A reply: the server's answer (JSON null for an accepted notification) or
// the text of a failure.
using Reply = std::variant<json::Value, std::string>;

// A message waiting for the worker, with the slot its reply goes into.
struct Pending {
  json::Value message;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Reply> reply;  // guarded by mu

  void answer(Reply r) {
    {
      std::scoped_lock lock(mu);
      if (reply) {
        return;
      }
      reply = std::move(r);
    }
    cv.notify_all();
  }

  Reply wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return reply.has_value(); });
    return *reply;
  }
};

class Http_transport final : public Transport {
 public:
  Http_transport(std::string url, std::optional<std::string> token)
      : url_(std::move(url)), token_(std::move(token)) {
    worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
    std::unique_lock lock(state_mu_);
    state_cv_.wait(lock, [this] { return ready_ || done_; });
    if (!ready_) {
      std::string reason = worker_error_.value_or("worker ended");
      lock.unlock();
      worker_.join();
      throw Mcp_error("MCP HTTP transport init failed: " + reason);
    }
  }
  ~Http_transport() override { shutdown(); }

  json::Value send_request(const json::Value& request) override {
    Reply reply = post_and_wait(request);
    if (const std::string* error = std::get_if<std::string>(&reply)) {
      throw Mcp_error("MCP HTTP error: " + *error);
    }
    return std::get<json::Value>(reply);
  }

  void send_notification(const json::Value& notification) override { post_and_wait(notification); }

  void shutdown() noexcept override {
    std::call_once(shutdown_once_, [this] {
      worker_.request_stop();
      queue_cv_.notify_all();
      std::unique_lock lock(state_mu_);
      bool done = state_cv_.wait_for(lock, shutdown_wait, [this] { return done_; });
      if (worker_error_) {
        runtime::log::debug("mcp_http_thread_error",
                            {{"url", str(url_)}, {"error", str(*worker_error_)}});
      }
      lock.unlock();
      if (!done) {
        runtime::log::warn("mcp_http_shutdown_timeout",
                           {{"url", str(url_)}, {"timeout_s", json::Value::floating(5.0)}});
      }
      // The worker ends once its request in flight is answered or times out.
      if (worker_.joinable()) {
        worker_.join();
      }
    });
  }

 private:
  Reply post_and_wait(const json::Value& message) {
    auto pending = std::make_shared<Pending>();
    pending->message = message;
    {
      std::scoped_lock lock(queue_mu_);
      if (closed_) {
        return std::string("shutdown");
      }
      queue_.push_back(pending);
    }
    queue_cv_.notify_all();
    return pending->wait();
  }

  void run(std::stop_token stop) noexcept {
    try {
      runtime::thread_name::set("mcp_http");
      http::Client client = http::connect(url_);
      set_state([this] { ready_ = true; });
      serve(stop, client);
      close_queue("shutdown");
      if (session_id_) {
        end_session(client);
      }
    } catch (...) {
      std::string error = runtime::error::current_exception_text();
      close_queue(error);
      set_state([this, &error] { worker_error_ = error; });
    }
    set_state([this] { done_ = true; });
  }

  template <class F>
  void set_state(F f) {
    {
      std::scoped_lock lock(state_mu_);
      f();
    }
    state_cv_.notify_all();
  }

  void serve(std::stop_token stop, http::Client& client) {
    while (true) {
      std::shared_ptr<Pending> pending;
      {
        std::unique_lock lock(queue_mu_);
        queue_cv_.wait(lock, stop, [this] { return !queue_.empty(); });
        if (stop.stop_requested()) {
          return;
        }
        pending = std::move(queue_.front());
        queue_.pop_front();
      }
      pending->answer(exchange(client, pending->message));
    }
  }

  // Answers every queued message with error and takes no more.
  void close_queue(const std::string& error) {
    std::deque<std::shared_ptr<Pending>> left;
    {
      std::scoped_lock lock(queue_mu_);
      closed_ = true;
      left.swap(queue_);
    }
    for (const auto& pending : left) {
      pending->answer(error);
    }
  }

  std::vector<http::Header> headers() const {
    std::vector<http::Header> out = {{"content-type", "application/json"},
                                     {"accept", "application/json, text/event-stream"}};
    if (token_) {
      out.emplace_back("authorization", "Bearer " + *token_);
    }
    if (session_id_) {
      out.emplace_back("mcp-session-id", *session_id_);
    }
    return out;
  }

  // POSTs one message and turns the answer into a reply.
  Reply exchange(const http::Client& client, const json::Value& message) {
    try {
      http::Response response = http::post_json(client, service, url_, "", headers(), message);
      if (const std::string* session = header_value(response.headers, "mcp-session-id")) {
        session_id_ = *session;
      }
      const json::Value* id = message.find("id");
      if (response.status == 202) {
        return json::Value();
      }
      if (response.status != 200) {
        return "HTTP " + std::to_string(response.status);
      }
      if (id == nullptr) {
        // A notification: the server's acceptance is all there is to wait for.
        return json::Value();
      }
      const std::string* type = header_value(response.headers, "content-type");
      if (type != nullptr && istarts_with(*type, "text/event-stream")) {
        return read_event_stream(std::move(response.body), *id);
      }
      std::string body = http::response_body_to_string(service, response.body);
      try {
        return json::parse(body);
      } catch (const json::Parse_error& e) {
        return std::string("JSON parse error: ") + e.what();
      }
    } catch (const std::exception& e) {
      return std::string("HTTP request failed: ") + e.what();
    }
  }

  // The event whose data is the answer to the request with id.
  Reply read_event_stream(http::Body body, const json::Value& id) {
    http::Line_reader reader = http::reader_of_body(std::move(body));
    std::size_t total = 0;
    while (std::optional<std::string> line = http::read_line(service, reader)) {
      total += line->size() + 1;
      if (total > max_message_bytes) {
        return "event stream longer than " + std::to_string(max_message_bytes) + " bytes";
      }
      std::string_view text = *line;
      if (!text.starts_with("data:")) {
        continue;
      }
      json::Value value;
      try {
        value = json::parse(trim(text.substr(5)));
      } catch (const json::Parse_error&) {
        continue;
      }
      const json::Value* got = value.find("id");
      if (got != nullptr && *got == id) {
        return value;
      }
      runtime::log::debug("mcp_sse_skip", {{"msg", value}});
    }
    return std::string("SSE stream ended without response");
  }

  // Tells the server the session is over; its answer does not matter.
  void end_session(const http::Client& client) noexcept {
    try {
      http::delete_request(client, service, url_, "", {{"mcp-session-id", *session_id_}});
    } catch (...) {
      runtime::log::debug(
          "mcp_http_delete_error",
          {{"url", str(url_)}, {"error", str(runtime::error::current_exception_text())}});
    }
  }

  const std::string url_;
  const std::optional<std::string> token_;
  // Worker thread only.
  std::optional<std::string> session_id_;

  std::mutex queue_mu_;
  std::condition_variable_any queue_cv_;
  std::deque<std::shared_ptr<Pending>> queue_;  // guarded by queue_mu_
  bool closed_ = false;                         // guarded by queue_mu_

  std::mutex state_mu_;
  std::condition_variable state_cv_;
  bool ready_ = false;                       // guarded by state_mu_
  bool done_ = false;                        // guarded by state_mu_
  std::optional<std::string> worker_error_;  // guarded by state_mu_

  std::once_flag shutdown_once_;
  // Declared last: it runs with the members above.
  std::jthread worker_;
};

}  // namespace

std::string url_host(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    return {};
  }
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  if (rest.starts_with("[")) {
    std::size_t close = rest.find(']');
    return std::string(close == std::string_view::npos ? rest.substr(1)
                                                       : rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

std::unique_ptr<Transport> http_transport(const std::string& url,
                                          const std::optional<std::string>& token) {
  return std::make_unique<Http_transport>(url, token);
}

std::shared_ptr<Connection> connect_http(const std::string& url, const Http_options& options) {
  std::unique_ptr<Transport> transport;
  try {
    transport = http_transport(url, options.token);
  } catch (const Mcp_error&) {
    throw;
  } catch (...) {
    throw Mcp_error("MCP HTTP transport init failed: " + runtime::error::current_exception_text());
  }
  std::string host = url_host(url);
  std::int64_t last_request_id = 0;
  Handshake_result result = handshake_or_shutdown(*transport, last_request_id, options.prefix,
                                                  options.required_tools, host.empty() ? "http_mcp" : host);
  runtime::log::info(
      "mcp_connected",
      {{"url", str(url)},
       {"prefix", str(result.prefix)},
       {"tools", json::Value::integer(static_cast<std::int64_t>(result.tools.size()))},
       {"tool_names", tool_names_json(result.tools)}});
  return std::make_shared<Connection>(std::move(transport), std::move(result), last_request_id,
                                      std::nullopt);
}

}  // namespace mcp_client
