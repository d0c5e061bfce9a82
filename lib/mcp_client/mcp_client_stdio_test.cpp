// Stdio servers: a scripted server (test_server/fake_mcp_server.cpp) that
// answers, exits, sends garbage, stays silent or ignores signals.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/client/client_test_support.h"
#include "lib/language/json.h"
#include "lib/mcp_client/mcp_client.h"
#include "lib/mcp_client/mcp_client_test_support.h"

namespace mcp_client {
namespace {

namespace json = language::json;
using client::testing::Log_capture;
using client::testing::Scoped_env;

// The fake server's path comes from the MCP_FAKE_SERVER macro, which the build must define; the
// connected-event test expects exactly this string as the logged command.
const std::string fake_server = MCP_FAKE_SERVER;

// The first argument picks the fake server's script mode, such as "normal", "paged" or "stubborn";
// a second one, as in "Fake Server 1", sets the server name the prefix is derived from.
std::shared_ptr<Connection> connect_fake(std::vector<std::string> args, double timeout_s = 30.0,
                                         std::vector<Env_pair> env = {}) {
  return connect_stdio(fake_server,
                       {.args = std::move(args), .env = std::move(env), .timeout_s = timeout_s});
}

json::Value args(std::string_view text) { return json::parse(text); }

// The error code of a failed call's printed error record.
std::string error_code(const Call_result& r) {
  // Parses the failed call's text as an error record and reads its "error" member; find's result
  // is dereferenced unchecked, so callers must pass a result whose text is such a record.
  return json::parse(r.text).find("error")->as_string();
}
std::string error_detail(const Call_result& r) {
  // Same as error_code, but reads the record's "detail" member.
  return json::parse(r.text).find("detail")->as_string();
}

// Whether this process has no child left, running or unreaped.
bool no_children() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Whether the process is gone (or a zombie that is no longer ours to reap).
bool process_gone(pid_t pid) {
  // Reads the kernel's stat line for the pid; if the file cannot be read, no such process exists.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) {
    return true;
  }
  // The state letter comes two characters after the last ')', because the command name in
  // parentheses may itself hold ')'; for "1234 (srv) Z", close is 9 and text[11] is 'Z'.
  std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(McpClientStdio, ConnectsListsAndCalls) {
  Log_capture logs;
  // The server name "Fake Server 1" becomes the prefix Fake_Server_1, with spaces turned into
  // underscores.
  auto c = connect_fake({"normal", "Fake Server 1"});
  EXPECT_EQ(c->prefix(), "Fake_Server_1");
  ASSERT_TRUE(c->pid().has_value());
  std::vector<std::string> names;
  for (const Mcp_tool& tool : c->tools()) {
    names.push_back(tool.qualified_name);
  }
  // Fifteen tools are usable; the one parse-error event checked below shows one more entry was
  // dropped.
  ASSERT_EQ(names.size(), 15u);
  EXPECT_EQ(names.front(), "Fake_Server_1:echo");
  EXPECT_EQ(names.back(), "Fake_Server_1:bare");
  // The "bare" tool has no description, so its name is used in its place.
  EXPECT_EQ(c->tools().back().description, "bare");

  EXPECT_EQ(c->call_tool("echo", args(R"({"text":"hello"})")), (Call_result{"hello", false}));
  EXPECT_EQ(c->call_tool("blocks", args("{}")), (Call_result{"one\ntwo", false}));
  EXPECT_EQ(c->call_tool("fail", args("{}")), (Call_result{"it failed", true}));
  EXPECT_EQ(c->call_tool("malformed", args("{}")), (Call_result{"fine", false}));

  // An RPC error answer is a call error, not a transport failure, so the connection stays up.
  Call_result error = c->call_tool("rpc_error", args("{}"));
  EXPECT_TRUE(error.is_error);
  EXPECT_EQ(error_code(error), "mcp_call_error");
  EXPECT_EQ(error_detail(error), "boom");
  EXPECT_TRUE(c->connected());

  std::vector<json::Value> connected = logs.events("mcp_connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].find("log")->as_string(), "info");
  EXPECT_EQ(connected[0].find("command")->as_string(), fake_server);
  EXPECT_EQ(connected[0].find("prefix")->as_string(), "Fake_Server_1");
  EXPECT_EQ(connected[0].find("tools")->as_int(), 15);
  EXPECT_EQ(connected[0].find("tool_names")->items().size(), 15u);
  EXPECT_EQ(logs.events("mcp_tool_parse_error").size(), 1u);

  // The pid is read before shutdown, which must both end the server and reap it, so that no zombie
  // is left.
  pid_t pid = *c->pid();
  c->shutdown();
  EXPECT_FALSE(c->connected());
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(no_children());
}

TEST(McpClientStdio, GivenPrefixAndPagedTools) {
  // A given prefix is still sanitised ("my tools" becomes my_tools), and the paged mode's two
  // tools come from more than one tools/list page.
  auto c = connect_stdio(fake_server, {.args = {"paged"}, .prefix = "my tools"});
  EXPECT_EQ(c->prefix(), "my_tools");
  ASSERT_EQ(c->tools().size(), 2u);
  EXPECT_EQ(c->tools()[1].qualified_name, "my_tools:count");
}

TEST(McpClientStdio, EnvironmentAdditionsWin) {
  // Scoped_env sets variables in this process, which the server inherits; a configured pair
  // replaces an inherited value of the same name, and other variables pass through unchanged.
  Scoped_env outer("MCP_TEST_SHADOWED", std::string("outer"));
  Scoped_env kept("MCP_TEST_KEPT", std::string("kept"));
  auto c =
      connect_fake({"normal"}, 30.0, {{"MCP_TEST_SHADOWED", "inner"}, {"MCP_TEST_NEW", "new"}});
  EXPECT_EQ(c->call_tool("env", args(R"({"name":"MCP_TEST_SHADOWED"})")).text, "inner");
  EXPECT_EQ(c->call_tool("env", args(R"({"name":"MCP_TEST_NEW"})")).text, "new");
  EXPECT_EQ(c->call_tool("env", args(R"({"name":"MCP_TEST_KEPT"})")).text, "kept");
}

TEST(McpClientStdio, StandardErrorBecomesDebugLines) {
  Log_capture logs;
  auto c = connect_fake({"normal", "Err Server"});
  // The prefix checked below is "mcpfakeserver" and not the announced "Err Server", so stderr
  // lines are tagged without the handshake's name.
  EXPECT_EQ(c->call_tool("stderr", args("{}")).text, "wrote stderr");
  // Shutdown joins the drain thread after it has read everything.
  c->shutdown();
  std::vector<std::string> lines;
  for (const json::Value& line : logs.events("mcp_server_stderr")) {
    EXPECT_EQ(line.find("log")->as_string(), "debug");
    EXPECT_EQ(line.find("prefix")->as_string(), "mcpfakeserver");
    lines.push_back(line.find("line")->as_string());
  }
  // Lines arrive in the order written, one event per line.
  EXPECT_EQ(lines, (std::vector<std::string>{"first stderr line", "second stderr line"}));
}

TEST(McpClientStdio, ServerMessagesThatAreNotTheAnswerAreSkipped) {
  // In log_first mode the server sends other messages before its answer; the client must skip them
  // and still pair the right answer with each call.
  auto c = connect_fake({"log_first"});
  EXPECT_EQ(c->call_tool("notify", args("{}")), (Call_result{"after notify", false}));
  EXPECT_EQ(c->call_tool("echo", args(R"({"text":"next"})")).text, "next");
}

TEST(McpClientStdio, ServerExitingMidCallDisconnects) {
  auto c = connect_fake({"normal"});
  pid_t pid = *c->pid();
  // The "exit" tool ends the server with status 3 mid-call; the child's exit status shows up in
  // the detail.
  Call_result first = c->call_tool("exit", args("{}"));
  EXPECT_TRUE(first.is_error);
  EXPECT_EQ(error_code(first), "mcp_transport_error");
  EXPECT_NE(error_detail(first).find("exited with status 3"), std::string::npos)
      << error_detail(first);
  EXPECT_FALSE(c->connected());
  // Once disconnected, calls fail at once with mcp_disconnected.
  Call_result second = c->call_tool("echo", args(R"({"text":"x"})"));
  EXPECT_EQ(error_code(second), "mcp_disconnected");
  EXPECT_EQ(error_detail(second), "MCP server Fake_Server_1 is disconnected");
  // Shutdown still reaps a server that has already exited.
  c->shutdown();
  EXPECT_TRUE(process_gone(pid));
}

TEST(McpClientStdio, GarbageAnswerDisconnects) {
  auto c = connect_fake({"normal"});
  // A line that is not JSON ends the connection, unlike an RPC error answer.
  Call_result r = c->call_tool("garbage", args("{}"));
  EXPECT_EQ(error_code(r), "mcp_transport_error");
  EXPECT_EQ(error_detail(r).rfind("MCP server sent a line that is not JSON: ", 0), 0u)
      << error_detail(r);
  EXPECT_EQ(error_code(c->call_tool("echo", args("{}"))), "mcp_disconnected");
}

TEST(McpClientStdio, TimeoutLeavesTheConnectionUsable) {
  // A 3 s timeout, so the 4000 ms "slow" answer arrives about a second after that call has given
  // up.
  auto c = connect_fake({"normal"}, 3.0);
  Call_result silent = c->call_tool("silent", args("{}"));
  // A time-out is a call error, not a transport failure, so the connection stays usable.
  EXPECT_EQ(error_code(silent), "mcp_call_error");
  EXPECT_EQ(error_detail(silent), "MCP server: read timeout");
  EXPECT_TRUE(c->connected());
  // This answer comes a second after the time-out, while the next call
  // waits, and must not be taken for the next call's answer.
  Call_result slow = c->call_tool("slow", args(R"({"ms":4000})"));
  EXPECT_EQ(error_detail(slow), "MCP server: read timeout");
  EXPECT_EQ(c->call_tool("echo", args(R"({"text":"fresh"})")), (Call_result{"fresh", false}));
  // The server reports four calls: silent, slow, echo and count itself, so timed-out calls were
  // neither lost nor resent.
  EXPECT_EQ(c->call_tool("count", args("{}")).text, "4");
}

TEST(McpClientStdio, ConnectFailuresLeaveNothingRunning) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> required;
    std::string message_start;
  };
  // Each mode makes the connect fail differently: a non-JSON first line, no answer within the 0.5
  // s timeout, an exit with status 4, or a required tool the server lacks, whose message lists the
  // available tools in the server's order.
  const Case cases[] = {
      {{"text_first"}, std::nullopt, "MCP server sent a line that is not JSON: "},
      {{"no_answer"}, std::nullopt, "MCP server: read timeout"},
      {{"exit_now"}, std::nullopt, "MCP server "},
      {{"normal"},
       std::vector<std::string>{"echo", "nope"},
       "MCP server Fake_Server_1: required tool 'nope' not found (available: echo, blocks, "
       "fail, rpc_error, rpc_error_obj, exit, garbage, silent, slow, env, notify, stderr, "
       "malformed, count, bare)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args[0]);
    try {
      // The connection is discarded, since only the throw is expected.
      connect_stdio(fake_server, {.args = k.args, .required_tools = k.required, .timeout_s = 0.5});
      ADD_FAILURE() << "connected";
    } catch (const Mcp_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(k.message_start, 0), 0u) << e.what();
      if (k.args[0] == "exit_now") {
        EXPECT_NE(std::string(e.what()).find("exited with status 4"), std::string::npos)
            << e.what();
      }
    }
    // After every failed connect, the spawned child must already be reaped.
    EXPECT_TRUE(no_children());
  }
}

TEST(McpClientStdio, RequiredToolsKeepOnlyThose) {
  auto c = connect_stdio(
      fake_server,
      {.args = {"normal"}, .required_tools = std::vector<std::string>{"count", "echo"}});
  ASSERT_EQ(c->tools().size(), 2u);
  EXPECT_EQ(c->tools()[0].name, "echo");
  EXPECT_EQ(c->tools()[1].name, "count");
}

TEST(McpClientStdio, SpawnFailure) {
  try {
    connect_stdio("/nonexistent/mcp-server");
    ADD_FAILURE() << "connected";
  } catch (const Mcp_error& e) {
    // The message is the command followed by the system's text for the spawn error.
    EXPECT_STREQ(e.what(),
                 "MCP server spawn failed: /nonexistent/mcp-server No such file or directory");
  }
  EXPECT_TRUE(no_children());
}

TEST(McpClientStdio, ShutdownKillsAServerThatIgnoresTerm) {
  // The stubborn server ignores SIGTERM, yet shutdown must still end it and reap it.
  auto c = connect_fake({"stubborn"});
  pid_t pid = *c->pid();
  EXPECT_EQ(c->call_tool("echo", args(R"({"text":"up"})")).text, "up");
  c->shutdown();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(no_children());
}

TEST(McpClientStdio, ShutdownEndsTheServersWholeGroup) {
  Log_capture logs;
  // In this mode the server starts a grandchild and writes "grandchild <pid>" to its stderr.
  auto c = connect_fake({"grandchild"});
  EXPECT_EQ(c->call_tool("echo", args(R"({"text":"up"})")).text, "up");
  c->shutdown();
  pid_t grandchild = 0;
  for (const json::Value& line : logs.events("mcp_server_stderr")) {
    std::string text = line.find("line")->as_string();
    if (text.rfind("grandchild ", 0) == 0) {
      // substr(11) skips the 11 characters of "grandchild " and leaves the pid.
      grandchild = std::stoi(text.substr(11));
    }
  }
  ASSERT_GT(grandchild, 0);
  // It was sent SIGKILL, which ends it a moment later.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!process_gone(grandchild) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(McpClientStdio, ConcurrentCallsAreSerialised) {
  auto c = connect_fake({"normal"});
  // Eight threads call echo at once, each with its own text "t0" to "t7".
  std::vector<Call_result> results(8);
  {
    // The jthreads join when this block ends, so every result is written before it is checked.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] {
        results[i] = c->call_tool(
            "echo", json::Value::object({{"text", json::Value::string("t" + std::to_string(i))}}));
      });
    }
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], (Call_result{"t" + std::to_string(i), false}));
  }
  // Nine calls: the eight echoes plus this count.
  EXPECT_EQ(c->call_tool("count", args("{}")).text, "9");
}

TEST(McpClientStdio, ShutdownEndsACallInProgress) {
  Log_capture logs;
  auto c = connect_fake({"normal"});
  Call_result result;
  // The call to "silent" blocks, since the server never answers it.
  std::jthread caller([&] { result = c->call_tool("silent", args("{}")); });
  // The server says on its standard error when it has the call.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool in_flight = false;
  // Polls the captured stderr events for up to 20 s, so shutdown runs only once the call is truly
  // in flight.
  while (!in_flight && std::chrono::steady_clock::now() < limit) {
    for (const json::Value& line : logs.events("mcp_server_stderr")) {
      in_flight = in_flight || line.find("line")->as_string() == "silent received";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(in_flight);
  c->shutdown();
  // The join only returns because shutdown ends the blocked call with a transport error.
  caller.join();
  EXPECT_EQ(error_code(result), "mcp_transport_error");
  EXPECT_EQ(error_detail(result), "MCP server connection is shut down");
}

}  // namespace
}  // namespace mcp_client
