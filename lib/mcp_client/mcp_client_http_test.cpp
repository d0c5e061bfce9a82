// The streamable-HTTP transport against a local server with scripted
// answers: JSON bodies, event streams, session ids, bearer tokens and
// failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/client/client_test_support.h"
#include "lib/language/json.h"
#include "lib/mcp_client/mcp_client.h"
#include "lib/mcp_client/mcp_client_test_support.h"

namespace mcp_client {
namespace {

namespace json = language::json;
using client::testing::Log_capture;
using client::testing::Recorded_request;
using client::testing::Test_server;

// Builds a JSON-RPC success answer that echoes the request's id and splices `result` in as raw
// JSON text. For example, id 3 with {"tools":[]} gives
// {"jsonrpc":"2.0","id":3,"result":{"tools":[]}}.
std::string answer(const json::Value& id, std::string_view result) {
  return R"({"jsonrpc":"2.0","id":)" + json::to_string(id) + R"(,"result":)" + std::string(result) +
         "}";
}

// An MCP server: a JSON answer with a session id for initialize, 202 for
// notifications, JSON for tools/list, and for tools/call whatever the tool's
// name asks for.
void mcp_routes(httplib::Server& server, Test_server&) {
  // Each POST body is parsed as one JSON-RPC message, and the answer is chosen from its method
  // and, for tool calls, from the tool name.
  server.Post("/mcp", [](const httplib::Request& req, httplib::Response& res) {
    json::Value msg = json::parse(req.body);
    const json::Value* id = msg.find("id");
    std::string method = msg.find("method")->as_string();
    // A message without an id is a notification. It is acknowledged with 202 and no body, so the
    // client must accept an answer that carries no JSON.
    if (id == nullptr) {
      res.status = 202;
      return;
    }
    if (method == "initialize") {
      // The session id set here must come back on every later request and on the closing DELETE,
      // as HandshakeCallsAndSession checks.
      res.set_header("Mcp-Session-Id", "sess-42");
      res.set_content(answer(*id, R"({"serverInfo":{"name":"Web Tools"}})"), "application/json");
      return;
    }
    if (method == "tools/list") {
      res.set_content(answer(*id, R"({"tools":[{"name":"read"},{"name":"sse"}]})"),
                      "application/json");
      return;
    }
    // Any other method is treated as tools/call and dispatched on params.name. A name not listed
    // below leaves the response untouched.
    std::string name = msg.find("params")->find("name")->as_string();
    if (name == "read") {
      res.set_content(answer(*id, R"({"content":[{"type":"text","text":"json body"}]})"),
                      "application/json; charset=utf-8");
    } else if (name == "sse") {
      // Before the real answer, the stream carries a notification, a comment line, a data line
      // that is not JSON and an answer with another id (999). The client has to pass over all of
      // these and return only the event whose id matches the request.
      std::string stream =
          "event: message\n"
          "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
          ": a comment\n"
          "data: not json\n\n"
          "data: {\"jsonrpc\":\"2.0\",\"id\":999,\"result\":{}}\n\n"
          "data: " +
          answer(*id, R"({"content":[{"type":"text","text":"from stream"}]})") + "\n\n";
      res.set_content(stream, "text/event-stream");
    } else if (name == "sse_short") {
      // The stream ends after a notification, so the answer to the call never arrives.
      res.set_content("data: {\"jsonrpc\":\"2.0\",\"method\":\"x\"}\n\n", "text/event-stream");
    } else if (name == "status500") {
      res.status = 500;
      res.set_content("oops", "text/plain");
    } else if (name == "bad_json") {
      res.set_content("{not json", "application/json");
    } else if (name == "rpc_error") {
      res.set_content(R"({"jsonrpc":"2.0","id":)" + json::to_string(*id) +
                          R"(,"error":{"code":-32602,"message":"unknown tool"}})",
                      "application/json");
    }
  });
  // Answers the DELETE that ends a session, so that shutdown's request gets a 200 and is recorded.
  server.Delete("/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
}

std::string header(const Recorded_request& r, const std::string& name) {
  return r.headers.count(name) > 0 ? r.headers.find(name)->second : "<none>";
}

Call_result call(Connection& c, std::string_view name) {
  return c.call_tool(name, json::Value::object({}));
}

// Error results carry JSON text with an "error" code and a "detail". These two helpers pull those
// fields out, and they presume the text parses and has both keys.
std::string detail(const Call_result& r) { return json::parse(r.text).find("detail")->as_string(); }
std::string code(const Call_result& r) { return json::parse(r.text).find("error")->as_string(); }

TEST(McpClientHttp, HandshakeCallsAndSession) {
  Log_capture logs;
  Test_server server(mcp_routes);
  std::string url = server.base_url() + "/mcp";
  // The prefix is the server's reported name with its space replaced: "Web Tools" becomes
  // "Web_Tools", and tool names are qualified with it.
  auto c = connect_http(url, {.token = "s3cret-token"});
  EXPECT_EQ(c->prefix(), "Web_Tools");
  // An HTTP connection has no child process, so it reports no pid.
  EXPECT_FALSE(c->pid().has_value());
  ASSERT_EQ(c->tools().size(), 2u);
  EXPECT_EQ(c->tools()[0].qualified_name, "Web_Tools:read");

  EXPECT_EQ(call(*c, "read"), (Call_result{"json body", false}));
  EXPECT_EQ(call(*c, "sse"), (Call_result{"from stream", false}));
  c->shutdown();

  std::vector<Recorded_request> requests = server.requests();
  // Six requests in all: initialize, the initialized notification, tools/list, two tools/call and
  // the DELETE of shutdown. The loop checks the five POSTs.
  ASSERT_EQ(requests.size(), 6u);
  const char* methods[] = {"initialize", "notifications/initialized", "tools/list", "tools/call",
                           "tools/call"};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const Recorded_request& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/mcp");
    EXPECT_EQ(json::parse(r.body).find("method")->as_string(), methods[i]);
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    EXPECT_EQ(header(r, "Accept"), "application/json, text/event-stream");
    EXPECT_EQ(header(r, "Authorization"), "Bearer s3cret-token");
    // Only the first request precedes the session, so only it goes without the session header.
    EXPECT_EQ(header(r, "Mcp-Session-Id"), i == 0 ? "<none>" : "sess-42");
  }
  // Request ids count per connection: initialize is 1, tools/list is 2 and the first tools/call is
  // 3, while the notification takes none. The arguments are sent as an empty object.
  EXPECT_EQ(
      requests[3].body,
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"read","arguments":{}}})");
  EXPECT_EQ(requests[5].method, "DELETE");
  EXPECT_EQ(header(requests[5], "Mcp-Session-Id"), "sess-42");

  // The skipped messages of the stream are logged; the token never is.
  EXPECT_EQ(logs.events("mcp_sse_skip").size(), 2u);
  // The connected event logs the URL as given.
  EXPECT_EQ(logs.events("mcp_connected")[0].find("url")->as_string(), url);
  // The bearer token must not appear anywhere in the captured log text.
  EXPECT_EQ(logs.text().find("s3cret-token"), std::string::npos);
}

TEST(McpClientHttp, FailuresAnswerCallErrorsAndKeepTheConnection) {
  Test_server server(mcp_routes);
  // The prefix option replaces the name the server reports.
  auto c = connect_http(server.base_url() + "/mcp", {.prefix = "web"});
  struct Case {
    std::string_view tool;
    std::string_view detail_start;
  };
  // Every failure becomes an error Call_result with code "mcp_call_error". Transport failures
  // carry the "MCP HTTP error: " prefix, while a JSON-RPC error passes the server's message
  // through as it stands.
  const Case cases[] = {
      {"status500", "MCP HTTP error: HTTP 500"},
      {"bad_json", "MCP HTTP error: JSON parse error: "},
      {"sse_short", "MCP HTTP error: SSE stream ended without response"},
      {"rpc_error", "unknown tool"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.tool));
    Call_result r = call(*c, k.tool);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(code(r), "mcp_call_error");
    // rfind(start, 0) == 0 is a starts-with test, and the full detail is printed on failure.
    EXPECT_EQ(detail(r).rfind(k.detail_start, 0), 0u) << detail(r);
  }
  // None of the failures above closes the connection, and a later call still works.
  EXPECT_TRUE(c->connected());
  EXPECT_EQ(call(*c, "read").text, "json body");
}

TEST(McpClientHttp, WithoutSessionNoDeleteAndHostPrefix) {
  // This server sends no session id and no serverInfo name, answers the notification with 200
  // instead of 202, and lists no tools.
  Test_server server([](httplib::Server& s, Test_server&) {
    s.Post("/rpc", [](const httplib::Request& req, httplib::Response& res) {
      json::Value msg = json::parse(req.body);
      const json::Value* id = msg.find("id");
      if (id == nullptr) {
        res.status = 200;
        return;
      }
      res.set_content(answer(*id, R"({"tools":[]})"), "application/json");
    });
  });
  auto c = connect_http(server.base_url() + "/rpc");
  EXPECT_EQ(c->prefix(), "127_0_0_1");
  c->shutdown();
  // Every request is a POST: without a session id, shutdown sends no DELETE. No token was given,
  // so no Authorization header is sent either.
  for (const Recorded_request& r : server.requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(header(r, "Authorization"), "<none>");
  }
}

TEST(McpClientHttp, ConnectFailures) {
  try {
    // A scheme other than http(s) is refused before any request is made.
    connect_http("ftp://127.0.0.1/mcp");
    ADD_FAILURE() << "connected";
  } catch (const Mcp_error& e) {
    EXPECT_STREQ(e.what(),
                 "MCP HTTP transport init failed: unsupported URL scheme: ftp://127.0.0.1/mcp");
  }

  std::string url;
  {
    // The server stops as the scope ends, so its URL then points at a port with no listener.
    Test_server gone(mcp_routes);
    url = gone.base_url() + "/mcp";
  }
  try {
    connect_http(url);
    ADD_FAILURE() << "connected";
  } catch (const Mcp_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("MCP HTTP error: HTTP request failed: ", 0), 0u)
        << e.what();
  }

  Test_server server(mcp_routes);
  try {
    // The message names the missing tool and lists the tools the server offers, separated by
    // commas.
    connect_http(server.base_url() + "/mcp", {.required_tools = std::vector<std::string>{"write"}});
    ADD_FAILURE() << "connected";
  } catch (const Mcp_error& e) {
    EXPECT_STREQ(e.what(),
                 "MCP server Web_Tools: required tool 'write' not found (available: read, sse)");
  }
  // The failed connection ended its session.
  std::vector<Recorded_request> requests = server.requests();
  // A handshake that fails after the session began still ends with a DELETE of that session.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "DELETE");
}

TEST(McpClientHttp, QueuedCallsAfterShutdownAnswerShutdown) {
  Test_server server(mcp_routes);
  // This is a bare transport with no handshake, so shutdown is the first thing done to it.
  std::unique_ptr<Transport> transport = http_transport(server.base_url() + "/mcp", std::nullopt);
  transport->shutdown();
  try {
    // A request made after shutdown fails at once with the shutdown error.
    transport->send_request(make_request(1, "tools/list"));
    ADD_FAILURE() << "answered";
  } catch (const Mcp_error& e) {
    EXPECT_STREQ(e.what(), "MCP HTTP error: shutdown");
  }
}

}  // namespace
}  // namespace mcp_client
