// Messages, prefixes, the handshake and tool-call answers, over a scripted
// transport.
#include "lib/mcp_client/mcp_client.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "lib/client/client_test_support.h"
#include "lib/language/json.h"
#include "lib/mcp_client/mcp_client_internal.h"

namespace mcp_client {
namespace {

namespace json = language::json;
using client::testing::Log_capture;

// Shorthand for json::parse, used by the scripts and the expected values below.
json::Value parse(std::string_view text) { return json::parse(text); }

// Answers each request with the next scripted step and records every
// message sent, as compact JSON.
class Scripted_transport : public Transport {
 public:
  using Step = std::function<json::Value(const json::Value& request)>;

  // The caller owns the sent list, which must outlive the transport.
  explicit Scripted_transport(std::vector<std::string>* sent) : sent_(sent) {}

  // Steps are used first in, first out, one per request; notifications use none.
  void then(Step step) { steps_.push_back(std::move(step)); }
  // Builds a success response that copies the request's id, so the answer always matches whatever
  // id the client chose; the result text is spliced in unparsed and must be valid JSON, such as
  // "null".
  void then_answer(std::string_view result) {
    std::string text(result);
    then([text](const json::Value& request) {
      return parse(R"({"jsonrpc":"2.0","id":)" + json::to_string(*request.find("id")) +
                   R"(,"result":)" + text + "}");
    });
  }

  json::Value send_request(const json::Value& request) override {
    // Each request is recorded before its step runs, so a request with no step left still appears
    // in sent before Transport_error is thrown.
    sent_->push_back(json::to_string(request));
    if (steps_.empty()) {
      throw Transport_error("script ended");
    }
    Step step = std::move(steps_.front());
    steps_.pop_front();
    return step(request);
  }
  void send_notification(const json::Value& notification) override {
    sent_->push_back(json::to_string(notification));
  }
  // Counts calls through a pointer, so a test can keep reading the count after the transport is
  // destroyed.
  void shutdown() noexcept override { ++*shutdowns; }

  // Points at the transport's own counter unless a test points it at an outside int, as
  // Scripted_connection does.
  int* shutdowns = &own_shutdowns_;

 private:
  std::vector<std::string>* sent_;
  std::deque<Step> steps_;
  int own_shutdowns_ = 0;
};

// The announced name "Doc Store 2" yields the prefix Doc_Store_2 when no prefix is given.
constexpr std::string_view init_result =
    R"({"protocolVersion":"2025-03-26","capabilities":{},"serverInfo":{"name":"Doc Store 2","version":"1"}})";
// Four entries: two valid, one with no name and one with a non-string name, so parse_tools keeps
// two and logs two warnings.
constexpr std::string_view tools_result =
    R"({"tools":[{"name":"read","description":"Reads","inputSchema":{"type":"object"}},{"name":"write"},{"description":"nameless"},{"name":7}]})";

TEST(McpClient, SanitisePrefix) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The cases show that spaces, '-', '.' and '/' become underscores, while '!', '@', '#',
  // non-ASCII bytes and underscores already in the input are dropped; a leading space yields
  // nothing, and an empty result becomes "mcp".
  const Case cases[] = {
      {"Doc Store 2", "Doc_Store_2"},
      {"my-server.v1/x", "my_server_v1_x"},
      {"!!!", "mcp"},
      {"", "mcp"},
      {"_x", "x"},
      {"__a_b", "ab"},
      {" lead", "lead"},
      {"a@b#c", "abc"},
      {"caf\xc3\xa9", "caf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(sanitise_prefix(c.in), c.out);
  }
}

TEST(McpClient, CommandBasename) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Only the directory and the last extension are removed, so "my.server.js" gives "my.server"; a
  // name that starts with a dot, such as ".hidden", is kept whole.
  const Case cases[] = {
      {"/usr/bin/node", "node"},
      {"server.py", "server"},
      {"./tools/my.server.js", "my.server"},
      {"npx", "npx"},
      {"/opt/.hidden", ".hidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(command_basename(c.in), c.out);
  }
}

TEST(McpClient, MessagesAreCompactWithMembersInOrder) {
  // Members are written in the order jsonrpc, id, method, params; params is left out when none is
  // given, and a notification has no id.
  EXPECT_EQ(json::to_string(make_request(4, "tools/list")),
            R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})");
  EXPECT_EQ(json::to_string(make_request(5, "tools/call", parse(R"({"name":"x"})"))),
            R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"x"}})");
  EXPECT_EQ(json::to_string(make_notification("notifications/initialized")),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

TEST(McpClient, CheckRpcError) {
  // The result member is returned, and an "error" member that is null counts as no error.
  EXPECT_EQ(check_rpc_error(parse(R"({"id":1,"result":{"a":1}})")), parse(R"({"a":1})"));
  EXPECT_EQ(check_rpc_error(parse(R"({"id":1,"error":null,"result":2})")), parse("2"));
  // A response with neither member yields null rather than throwing.
  EXPECT_TRUE(check_rpc_error(parse(R"({"id":1})")).is_null());
  struct Case {
    std::string_view response;
    std::string_view message;
  };
  // A string message is used as it is; any other error value, including an object whose message is
  // not a string, is written out whole as JSON.
  const Case cases[] = {
      {R"({"error":{"code":-1,"message":"nope"}})", "MCP server error: nope"},
      {R"({"error":{"code":-1,"message":3}})", R"(MCP server error: {"code":-1,"message":3})"},
      {R"({"error":"flat"})", R"(MCP server error: "flat")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.response));
    try {
      check_rpc_error(parse(c.response));
      ADD_FAILURE() << "no failure";
    } catch (const Mcp_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(McpClient, ParseToolsQualifiesAndSkipsNameless) {
  Log_capture logs;
  // Each qualified name is the prefix, a colon and the tool's name.
  std::vector<Mcp_tool> tools = parse_tools(*parse(tools_result).find("tools"), "srv");
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0], (Mcp_tool{.name = "read",
                                .qualified_name = "srv:read",
                                .description = "Reads",
                                .input_schema = parse(R"({"type":"object"})")}));
  // A tool with no description takes its name as the description, and one with no schema gets a
  // null schema.
  EXPECT_EQ(tools[1], (Mcp_tool{.name = "write",
                                .qualified_name = "srv:write",
                                .description = "write",
                                .input_schema = json::Value()}));
  std::vector<json::Value> warnings = logs.events("mcp_tool_parse_error");
  ASSERT_EQ(warnings.size(), 2u);
  // A warning logs the whole rejected entry under "tool".
  EXPECT_EQ(json::to_string(warnings[0]),
            R"({"log":"warn","event":"mcp_tool_parse_error","tool":{"description":"nameless"}})");
  // A value that is not a list gives no tools.
  EXPECT_TRUE(parse_tools(parse(R"({"not":"a list"})"), "srv").empty());
}

TEST(McpClient, ToolSchemaUsesTheQualifiedName) {
  Mcp_tool tool{.name = "read",
                .qualified_name = "srv:read",
                .description = "Reads",
                .input_schema = parse(R"({"type":"object"})")};
  // The schema carries the qualified name, and its key is written as input_schema.
  EXPECT_EQ(json::to_string(tool_schema(tool)),
            R"({"name":"srv:read","description":"Reads","input_schema":{"type":"object"}})");
}

TEST(McpClient, UrlHost) {
  // User info, port, path and query are removed, IPv6 brackets are stripped, and text that is not
  // a URL gives an empty host.
  EXPECT_EQ(url_host("http://127.0.0.1:8080/mcp"), "127.0.0.1");
  EXPECT_EQ(url_host("https://user:pw@example.org/x?y"), "example.org");
  EXPECT_EQ(url_host("http://[::1]:9/mcp"), "::1");
  EXPECT_EQ(url_host("not a url"), "");
}

TEST(McpClient, HandshakeSendsTheProtocolAndQualifiesTools) {
  std::vector<std::string> sent;
  Scripted_transport transport(&sent);
  transport.then_answer(init_result);
  transport.then_answer(tools_result);
  std::int64_t last_id = 0;
  // Request ids start at last_id + 1, and last_id is updated in place.
  Handshake_result result = handshake(transport, last_id, std::nullopt, std::nullopt, "fallback");
  // Two ids are used: initialize is 1 and tools/list is 2, because the notification takes none.
  EXPECT_EQ(last_id, 2);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(
      sent[0],
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"sluiceway","version":"0.1"}}})");
  EXPECT_EQ(sent[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(sent[2], R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(result.prefix, "Doc_Store_2");
  ASSERT_EQ(result.tools.size(), 2u);
  EXPECT_EQ(result.tools[0].qualified_name, "Doc_Store_2:read");
}

TEST(McpClient, HandshakePrefixChoice) {
  struct Case {
    std::string_view init;
    std::optional<std::string> given;
    std::string_view fallback;
    std::string_view prefix;
  };
  // Order of choice: a given prefix, else a string serverInfo.name, else the fallback, each
  // sanitised; a name that sanitises to nothing gives "mcp", not the fallback.
  const Case cases[] = {
      {init_result, std::string("my.tools"), "fb", "my_tools"},
      {init_result, std::nullopt, "fb", "Doc_Store_2"},
      {R"({"serverInfo":{"name":5}})", std::nullopt, "127.0.0.1", "127_0_0_1"},
      {R"({})", std::nullopt, "http_mcp", "httpmcp"},
      {R"({"serverInfo":{"name":"***"}})", std::nullopt, "fb", "mcp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.init));
    std::vector<std::string> sent;
    Scripted_transport transport(&sent);
    transport.then_answer(c.init);
    transport.then_answer(R"({"tools":[]})");
    std::int64_t last_id = 0;
    EXPECT_EQ(handshake(transport, last_id, c.given, std::nullopt, c.fallback).prefix, c.prefix);
  }
}

TEST(McpClient, HandshakeFollowsToolPages) {
  std::vector<std::string> sent;
  Scripted_transport transport(&sent);
  transport.then_answer(init_result);
  transport.then_answer(R"({"tools":[{"name":"a"}],"nextCursor":"c2"})");
  transport.then_answer(R"({"tools":[{"name":"b"}]})");
  std::int64_t last_id = 0;
  Handshake_result result = handshake(transport, last_id, std::nullopt, std::nullopt, "fb");
  ASSERT_EQ(result.tools.size(), 2u);
  EXPECT_EQ(result.tools[1].name, "b");
  // A nextCursor makes the handshake send another tools/list with that cursor, here with id 3; a
  // page without a cursor ends the listing.
  EXPECT_EQ(sent.back(),
            R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"c2"}})");
}

TEST(McpClient, RequiredToolsFilterOrFail) {
  {
    std::vector<std::string> sent;
    Scripted_transport transport(&sent);
    transport.then_answer(init_result);
    transport.then_answer(tools_result);
    std::int64_t last_id = 0;
    // Only the required tools are kept.
    Handshake_result result =
        handshake(transport, last_id, std::nullopt, std::vector<std::string>{"write"}, "fb");
    ASSERT_EQ(result.tools.size(), 1u);
    EXPECT_EQ(result.tools[0].name, "write");
  }
  std::vector<std::string> sent;
  Scripted_transport transport(&sent);
  transport.then_answer(init_result);
  transport.then_answer(tools_result);
  std::int64_t last_id = 0;
  try {
    // "read" is present but "delete" is not, so the handshake fails, naming the missing tool and
    // every available one.
    handshake(transport, last_id, std::nullopt, std::vector<std::string>{"read", "delete"}, "fb");
    ADD_FAILURE() << "no failure";
  } catch (const Mcp_error& e) {
    EXPECT_STREQ(e.what(),
                 "MCP server Doc_Store_2: required tool 'delete' not found (available: read, "
                 "write)");
  }
}

TEST(McpClient, HandshakeFailsOnAnErrorAnswer) {
  std::vector<std::string> sent;
  Scripted_transport transport(&sent);
  transport.then([](const json::Value&) {
    return parse(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad version"}})");
  });
  std::int64_t last_id = 0;
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the message, then rethrows so that EXPECT_THROW sees the
          // exception type.
          handshake(transport, last_id, std::nullopt, std::nullopt, "fb");
        } catch (const Mcp_error& e) {
          EXPECT_STREQ(e.what(), "MCP server error: bad version");
          throw;
        }
      },
      Mcp_error);
}

// A connection over a scripted transport, past its handshake (ids 1 and 2).
struct Scripted_connection {
  // Declared before connection and destroyed after it, so the transport's pointers to sent and
  // shutdowns stay valid while the connection destroys the transport.
  std::vector<std::string> sent;
  Scripted_transport* transport = nullptr;
  int shutdowns = 0;
  std::unique_ptr<Connection> connection;

  Scripted_connection() {
    auto t = std::make_unique<Scripted_transport>(&sent);
    transport = t.get();
    transport->shutdowns = &shutdowns;
    // Starting from last id 2, the first tool call uses id 3.
    connection = std::make_unique<Connection>(
        std::move(t), Handshake_result{.prefix = "srv", .tools = {}}, 2, std::nullopt);
  }
};

TEST(McpClient, CallToolSendsTheServersNameAndConvertsTheResult) {
  Log_capture logs;
  Scripted_connection c;
  // Only text blocks whose text is a string are kept, joined by newlines: the image block logs a
  // non-text event, the numeric text logs a malformed event, and the untyped block raises neither.
  c.transport->then_answer(
      R"({"content":[{"type":"text","text":"one"},{"type":"image","data":"AAAA"},{"text":"untyped"},{"type":"text","text":7},{"type":"text","text":"two"}]})");
  Call_result result = c.connection->call_tool("read", parse(R"({"path":"a"})"));
  EXPECT_EQ(result, (Call_result{"one\ntwo", false}));
  EXPECT_EQ(
      c.sent.back(),
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"read","arguments":{"path":"a"}}})");
  ASSERT_EQ(logs.events("mcp_non_text_content").size(), 1u);
  EXPECT_EQ(json::to_string(logs.events("mcp_non_text_content")[0]),
            R"({"log":"debug","event":"mcp_non_text_content","type":"image","tool":"read"})");
  ASSERT_EQ(logs.events("mcp_text_block_malformed").size(), 1u);
  EXPECT_EQ(logs.events("mcp_text_block_malformed")[0].find("tool")->as_string(), "read");
}

TEST(McpClient, CallToolAnswers) {
  struct Case {
    std::string_view result;
    Call_result expected;
  };
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"bad"}],"isError":true})", {"bad", true}},
      {R"({"content":[{"type":"text","text":"x"}],"isError":"yes"})", {"x", false}},
      {R"({"content":"not a list"})", {"", false}},
      {R"(null)", {"", false}},
      {R"({"content":[{"type":"text","text":"a\u00e9"}]})", {"a\xc3\xa9", false}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.result));
    Scripted_connection c;
    c.transport->then_answer(k.result);
    EXPECT_EQ(c.connection->call_tool("t", json::Value::object({})), k.expected);
  }
}

TEST(McpClient, CallToolErrorAnswers) {
  Scripted_connection c;
  c.transport->then([](const json::Value&) {
    return parse(R"({"jsonrpc":"2.0","id":3,"error":{"code":-1,"message":"boom"}})");
  });
  c.transport->then(
      [](const json::Value&) -> json::Value { throw Mcp_error("MCP server: read timeout"); });
  c.transport->then(
      [](const json::Value&) { return parse(R"({"jsonrpc":"2.0","id":5,"error":{"code":-2}})"); });
  c.transport->then([](const json::Value&) -> json::Value {
    throw Transport_error("MCP server closed its output");
  });
  // Results are consumed in order: an RPC error, a thrown Mcp_error time-out and a bare error
  // object each become mcp_call_error and leave the connection up.
  EXPECT_EQ(c.connection->call_tool("t", json::Value()),
            (Call_result{R"({"error":"mcp_call_error","category":"unavailable","detail":"boom"})",
                         true}));
  EXPECT_EQ(
      c.connection->call_tool("t", json::Value()),
      (Call_result{
          R"({"error":"mcp_call_error","category":"unavailable","detail":"MCP server: read timeout"})",
          true}));
  EXPECT_EQ(c.connection->call_tool("t", json::Value()),
            (Call_result{
                R"({"error":"mcp_call_error","category":"unavailable","detail":"{\"code\":-2}"})",
                true}));
  EXPECT_TRUE(c.connection->connected());
  // A Transport_error becomes mcp_transport_error and disconnects.
  EXPECT_EQ(
      c.connection->call_tool("t", json::Value()),
      (Call_result{
          R"({"error":"mcp_transport_error","category":"unavailable","detail":"MCP server closed its output"})",
          true}));
  EXPECT_FALSE(c.connection->connected());
  std::size_t sent_before = c.sent.size();
  EXPECT_EQ(
      c.connection->call_tool("t", json::Value()),
      (Call_result{
          R"({"error":"mcp_disconnected","category":"unavailable","detail":"MCP server srv is disconnected"})",
          true}));
  // Once disconnected, the call fails without sending anything to the transport.
  EXPECT_EQ(c.sent.size(), sent_before);
}

TEST(McpClient, AnyOtherFailureDisconnects) {
  Scripted_connection c;
  // An exception that is not an MCP or transport error is also handled as a transport failure.
  c.transport->then([](const json::Value&) -> json::Value { throw std::logic_error("odd"); });
  Call_result result = c.connection->call_tool("t", json::Value());
  EXPECT_TRUE(result.is_error);
  EXPECT_NE(result.text.find("mcp_transport_error"), std::string::npos);
  EXPECT_FALSE(c.connection->connected());
}

TEST(McpClient, ShutdownIsIdempotentAndDisconnects) {
  Scripted_connection c;
  c.connection->shutdown();
  // The second shutdown does not call the transport again.
  c.connection->shutdown();
  EXPECT_FALSE(c.connection->connected());
  EXPECT_EQ(c.shutdowns, 1);
  EXPECT_NE(c.connection->call_tool("t", json::Value()).text.find("mcp_disconnected"),
            std::string::npos);
  c.connection.reset();
  // Destroying an already shut-down connection does not shut the transport down a second time.
  EXPECT_EQ(c.shutdowns, 1);
}

}  // namespace
}  // namespace mcp_client
