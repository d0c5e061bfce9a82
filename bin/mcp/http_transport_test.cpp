/*
 * Tests the HTTP transport's decisions that need no request to be served. origin_allowed is
 * checked against a table of accepted and refused Origin values, and screen against heads that
 * each break one rule. serve is checked against a port that is already held by a listening socket.
 * Several screen heads would fail more than one check, so the expected status also fixes the order
 * in which screen checks them.
 */
#include "bin/mcp/http_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "lib/runtime/error.h"

namespace mcp_cmd::http_transport {
namespace {

// The refused origins cover the ways a value could carry another host past a loopback name:
// userinfo before "@", a path after the host, a longer domain starting with "localhost", and a
// bracketed host left unclosed or followed by text. The accepted ones show that case, the scheme
// and the port do not matter.
TEST(HttpTransport, OnlyLoopbackOriginsAreAllowed) {
  struct Case {
    std::string origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"http://localhost", true},
      {"http://localhost:3000", true},
      {"https://LOCALHOST:443", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:8080", true},
      {"http://[::1]", true},
      {"vscode-webview://localhost", true},
      {"null", false},
      {"", false},
      {"localhost", false},
      {"http://", false},
      {"http://example.com", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.2", false},
      {"http://localhost@example.com", false},
      {"http://localhost:80@example.com", false},
      {"http://example.com/localhost", false},
      {"http://[::1", false},
      {"http://[::1]x", false},
      {"http://localhost:abc", false},
      {"http://[::2]:80", false},
  };
  // SCOPED_TRACE puts the origin in the failure message, so a failed case can be told apart in the
  // table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(origin_allowed(c.origin), c.allowed);
  }
}

TEST(HttpTransport, ScreenRefusesFromTheHeadInOrder) {
  // With a limit of 100, a declared length of "100" passes and "101" gets 413.
  const std::size_t max = 100;
  struct Case {
    const char* name;
    Request_head head;
    std::optional<int> status;
  };
  const std::string json = "application/json";
  // "declared length beyond any number" is all digits, so it passes the digit check; from_chars
  // then reports it out of range, which screen answers with 413 rather than 400. "-1" fails the
  // digit check and gets 400. "Application/JSON" passes because screen lowercases the prefix
  // before comparing it.
  const std::vector<Case> cases = {
      {"fine", {.method = "POST", .path = "/mcp", .content_type = json}, std::nullopt},
      {"fine with charset, length and a local origin",
       {.method = "POST",
        .path = "/mcp",
        .origins = {"http://localhost:5173"},
        .content_type = "application/json; charset=utf-8",
        .content_length = "100"},
       std::nullopt},
      {"wrong path before anything else",
       {.method = "GET", .path = "/", .origins = {"http://evil.example"}},
       404},
      {"path with a suffix", {.method = "POST", .path = "/mcp/x", .content_type = json}, 404},
      {"remote origin before the method",
       {.method = "GET", .path = "/mcp", .origins = {"http://evil.example"}},
       403},
      {"null origin",
       {.method = "POST", .path = "/mcp", .origins = {"null"}, .content_type = json},
       403},
      {"any bad origin among several",
       {.method = "POST",
        .path = "/mcp",
        .origins = {"http://localhost", "http://evil.example"},
        .content_type = json},
       403},
      {"GET", {.method = "GET", .path = "/mcp"}, 405},
      {"DELETE", {.method = "DELETE", .path = "/mcp", .content_type = json}, 405},
      {"no content type", {.method = "POST", .path = "/mcp"}, 415},
      {"text content type", {.method = "POST", .path = "/mcp", .content_type = "text/plain"}, 415},
      {"content type in capitals",
       {.method = "POST", .path = "/mcp", .content_type = "Application/JSON"},
       std::nullopt},
      {"declared length over the limit",
       {.method = "POST", .path = "/mcp", .content_type = json, .content_length = "101"},
       413},
      {"declared length beyond any number",
       {.method = "POST",
        .path = "/mcp",
        .content_type = json,
        .content_length = "99999999999999999999999999"},
       413},
      {"malformed length",
       {.method = "POST", .path = "/mcp", .content_type = json, .content_length = "-1"},
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(screen(c.head, max), c.status);
  }
}

// Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads back which
// one it chose. Because the socket is listening on that port, serve's bind fails even with
// SO_REUSEADDR set.
TEST(HttpTransport, ServeFailsWhenThePortIsTaken) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  // The context is never used for dispatch, because serve throws before it accepts anything.
  const dispatch::Context context{.search_path = {}, .docroot = std::nullopt, .base_dir = "/"};
  try {
    // A default-constructed stop_token can never have stop requested, so this call returns only by
    // throwing.
    serve(context, Options{.port = port}, {});
    ADD_FAILURE() << "served on a taken port";
  } catch (const runtime::error::Process_error& e) {
    EXPECT_EQ(e.record().error, "http_error");
    // The detail text ends with the strerror text for EADDRINUSE, which serve appends to its
    // message.
    EXPECT_EQ(e.record().detail,
              "cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  }
  ::close(fd);
}

}  // namespace
}  // namespace mcp_cmd::http_transport
