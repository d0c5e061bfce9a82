// Http_transport: JSON-RPC over HTTP POST to /mcp on 127.0.0.1. Requests are
// screened from their headers alone, before any of the body is read (path,
// origin, method, content type, declared length); a body is read up to the
// limit, and each message is dispatched on a helper thread of its own, so a
// long call blocks neither the server nor other requests.
//
// Threads: httplib's listener (the caller of serve), one thread per open
// connection (up to max_connections), one dispatch thread per request in
// progress, and a stopper that ends the listener once stop is requested.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "bin/mcp/dispatch.h"

namespace mcp_cmd::http_transport {

// The only path served.
inline constexpr std::string_view endpoint_path = "/mcp";
// The listen backlog.
inline constexpr int backlog = 128;
// At most this many connections are served at once; later ones wait.
inline constexpr std::size_t max_connections = 64;

struct Options {
  int port = 0;
  // The largest body taken; a larger one is refused with 413.
  std::size_t max_body_bytes = 1048576;
};

// What screen looks at: the request line and the headers that matter.
struct Request_head {
  std::string method{};
  std::string path{};
  // Every "origin" header value, in order.
  std::vector<std::string> origins{};
  // The "content-type" header, when there is one.
  std::optional<std::string> content_type{};
  // The "content-length" header, when there is one.
  std::optional<std::string> content_length{};
};

// Whether an Origin header value names a loopback host: localhost,
// 127.0.0.1 or ::1 (in brackets), in any case, with any scheme and an
// optional port. A value without a host ("null") is not.
bool origin_allowed(std::string_view origin);

// The status that refuses the request from its head alone, in this order:
// 404 for a path other than /mcp, 403 for an origin that is not loopback,
// 405 for a method other than POST, 415 for a content type that is missing
// or does not start with application/json, 413 for a declared length over
// max_body_bytes. Nothing when the body may be read.
std::optional<int> screen(const Request_head& head, std::size_t max_body_bytes);

// Serves until stop is requested: binds 127.0.0.1:port (address reuse
// allowed), writes "sluice-mcp: listening on http://127.0.0.1:PORT/mcp" and a
// newline to standard error, then answers requests. Once stop is requested it
// stops accepting, cancels the calls in progress (their responses are still
// sent when the client waits) and returns after every connection has ended.
// Throws runtime::error::Process_error (unavailable, "http_error") when the
// port cannot be bound.
void serve(const dispatch::Context& context, const Options& options, const std::stop_token& stop);

}  // namespace mcp_cmd::http_transport
