// HTTP(S) requests to model services, on libcurl, with per-phase time-outs:
// sending a request until its response head arrives ("request"), reading a
// whole (error) body ("response_body") and reading each single line of a
// streamed body ("stream_read") each get the whole provider time-out, so a
// long stream is fine as long as every line arrives in time. A phase that
// overruns raises the unavailable "api_timeout" error.
//
// Everything runs on the caller's thread: the transfer is driven by polling
// its sockets up to the phase deadline. https URLs always have the server's
// certificate and host name checked against the system's certificate
// authorities; plain http URLs (a local model server, a test double) have no
// certificate step. Only http and https are spoken and redirects are not
// followed. Request headers (they hold API keys) are never logged and never
// put into an error.
//
// A Client may be used by one thread at a time; a Response belongs to the
// thread that reads it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/language/json.h"

namespace client::http_client {

// One header: (name, value) as received or to be sent.
using Header = std::pair<std::string, std::string>;

using Clock = std::chrono::steady_clock;

// The time-out of one phase when SLUICE_PROVIDER_TIMEOUT_S is unset or bad.
constexpr double default_timeout_s = 120.0;

// The largest line (and error body) read from a response: 10 MiB.
constexpr std::size_t max_buffer_bytes = 10485760;

// SLUICE_PROVIDER_TIMEOUT_S when it is a number greater than 0, else 120.0.
// A value that is set but not such a number logs the warning
// "provider_timeout_invalid" {"raw", "default_timeout_s"} at every call.
double provider_timeout_s();

// "Anthropic", "OpenAI" or "Google" for "anthropic", "openai" and "google";
// any other name unchanged.
std::string provider_label(std::string_view name);

// Throws Process_error unavailable "api_timeout" "<Label> API timed out during
// <phase>" with extra "provider", "timeout_s", "timeout_phase".
[[noreturn]] void raise_timeout(std::string_view provider, std::string_view phase,
                                double timeout_s);

// Runs f with a deadline provider_timeout_s() from now (the variable is read
// afresh at each call). f returns false when the deadline passed before it
// was done; then the time-out error for phase is raised. Exceptions of f pass.
void with_timeout(std::string_view provider, std::string_view phase,
                  const std::function<bool(Clock::time_point deadline)>& f);

// Compact JSON text of a request body.
std::string json_body_string(const language::json::Value& json);

struct Transfer;

// The body of a response, arriving while it is read. Owns the transfer: the
// connection closes when the body is destroyed. Move-only.
class Body {
 public:
  enum class Read { data, end, timeout };

  explicit Body(std::unique_ptr<Transfer> transfer);
  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;
  ~Body();

  // Appends to out the bytes that arrived, waiting until at least one byte
  // arrived, the body ended or deadline passed. A transfer that fails after
  // the response head (a connection cut mid-body) ends the body; the failure
  // is logged as the warning "http_stream_error" {"provider", "error"}.
  Read read_some(std::string& out, Clock::time_point deadline);

 private:
  std::unique_ptr<Transfer> transfer_;
};

// A response whose head has arrived.
struct Response {
  int status = 0;
  // The headers of the final response head, in order, names as received.
  std::vector<Header> headers;
  Body body;
};

struct Share;

// Holds what requests share (TLS sessions, name lookups). Build it with
// connect. Movable; Responses it returned may outlive it.
class Client {
 public:
  explicit Client(std::shared_ptr<Share> share);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  const std::shared_ptr<Share>& share() const { return share_; }

 private:
  std::shared_ptr<Share> share_;
};

// A client for requests to base_url. For an https URL it checks that the
// system's certificate authorities can be read and that TLS is available:
// throws std::runtime_error "CA certs error: <reason>" or "TLS config error:
// <reason>". A URL that is neither http nor https throws std::runtime_error
// "unsupported URL scheme: <url>".
Client connect(std::string_view base_url);

// POSTs the compact form of body to base_url followed by path with headers,
// and waits under phase "request" until the response head arrived. Any
// status is returned. Throws the time-out error, or Process_error
// unavailable "api_error" "<Label> API request failed: <reason>" with extra
// "provider" when no response head could be had (no connection, TLS
// failure), and Process_error config "config_error" for a header holding a
// line break (its value is not shown).
Response post_json(const Client& client, std::string_view provider, std::string_view base_url,
                   std::string_view path, const std::vector<Header>& headers,
                   const language::json::Value& body);

// Sends a DELETE without a body to base_url followed by path, with the
// waits and failures of post_json.
Response delete_request(const Client& client, std::string_view provider,
                        std::string_view base_url, std::string_view path,
                        const std::vector<Header>& headers);

// A line reader over a body, keeping at most max_buffer_bytes unread.
class Line_reader {
 public:
  explicit Line_reader(Body body) : body_(std::move(body)) {}

  // The next line without its "\n" or "\r\n", waiting until deadline;
  // nothing at the end of the body (a last line without terminator is
  // returned first). Returns false when the deadline passed first. Throws
  // Process_error unavailable "api_error" "<Label> API sent a line longer
  // than 10485760 bytes" (extra "provider") for an overlong line.
  bool next_line(std::string_view provider, Clock::time_point deadline,
                 std::optional<std::string>& line);

 private:
  Body body_;
  std::string buffer_;
  // Bytes of buffer_ already handed out.
  std::size_t start_ = 0;
  bool ended_ = false;
};

Line_reader reader_of_body(Body body);

// The next line of the body under phase "stream_read"; nothing at its end.
std::optional<std::string> read_line(std::string_view provider, Line_reader& reader);

// The whole body under phase "response_body". Throws Process_error
// unavailable "api_error" "<Label> API sent a body longer than 10485760
// bytes" (extra "provider") beyond that size.
std::string response_body_to_string(std::string_view provider, Body& body);

}  // namespace client::http_client
