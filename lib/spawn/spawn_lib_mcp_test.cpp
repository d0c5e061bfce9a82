// connect_mcp_server: configuration entries turned into MCP connections or
// error messages.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/language/syntax.h"
#include "lib/spawn/spawn_lib.h"

namespace spawn::spawn_lib {
namespace {

namespace syntax = language::syntax;

// Each helper wraps one configuration alternative in a shared value node, for building entries
// inline.
syntax::Config_value_ptr text(std::string s) {
  return syntax::make_config(syntax::Config_value{syntax::config::String{std::move(s)}});
}
syntax::Config_value_ptr number(double d) {
  return syntax::make_config(syntax::Config_value{syntax::config::Number{d}});
}
syntax::Config_value_ptr list(std::vector<syntax::Config_value_ptr> items) {
  return syntax::make_config(syntax::Config_value{syntax::config::List{std::move(items)}});
}
syntax::Config_value_ptr dict(syntax::Config_pairs pairs) {
  return syntax::make_config(syntax::Config_value{syntax::config::Dict{std::move(pairs)}});
}

// Set for the test's life; no other thread reads the environment meanwhile.
class Scoped_var {
 public:
  // Overwrites any existing value; the destructor unsets the variable rather than restoring an
  // earlier one. name_ keeps only the pointer, so the name must outlive the object, as string
  // literals do.
  Scoped_var(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  Scoped_var(const Scoped_var&) = delete;
  Scoped_var& operator=(const Scoped_var&) = delete;
  ~Scoped_var() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// A stdio MCP server in a few lines of shell: it answers the handshake
// (ids 1 and 2, the notification between them) and one call of tool "t"
// with the value of GREETING and its first argument.
constexpr const char* shell_server =
    R"(read -r l; echo '{"jsonrpc":"2.0","id":1,"result":{"serverInfo":{"name":"sh"}}}'; )"
    R"(read -r l; read -r l; )"
    R"(echo '{"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"t"},{"name":"u"}]}}'; )"
    R"(read -r l; )"
    R"(printf '{"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"%s %s"}]}}\n' )"
    R"("$GREETING" "$1"; read -r l)";

// number(1) in args is dropped by the string filtering, so sh -c gets "sh" as $0 and the
// interpolated "world" as $1, and GREETING arrives through env, giving "hello world". The prefix's
// space shows up as "_", and asking only for "t" leaves one of the two tools the server lists.
TEST(SpawnLibMcp, CommandEntryConnectsWithArgsEnvToolsAndPrefix) {
  Scoped_var greeting("MCP_TEST_GREETING", "hello");
  Scoped_var who("MCP_TEST_WHO", "world");
  syntax::Config_pairs entry = {
      {"command", text("/bin/sh")},
      {"args",
       list({text("-c"), text(shell_server), text("sh"), number(1), text("${MCP_TEST_WHO}")})},
      {"env", dict({{"GREETING", text("${MCP_TEST_GREETING}")}, {"IGNORED", number(2)}})},
      {"tools", list({text("t")})},
      {"prefix", text("shell srv")},
  };
  Mcp_server_result result = connect_mcp_server(entry);
  ASSERT_NE(result.connection, nullptr) << result.error;
  EXPECT_EQ(result.connection->prefix(), "shell_srv");
  ASSERT_EQ(result.connection->tools().size(), 1u);
  EXPECT_EQ(result.connection->tools()[0].qualified_name, "shell_srv:t");
  EXPECT_TRUE(result.connection->pid().has_value());
  mcp_client::Call_result call =
      result.connection->call_tool("t", language::json::Value::object({}));
  EXPECT_EQ(call.text, "hello world");
  EXPECT_FALSE(call.is_error);
  result.connection->shutdown();
}

// Each case checks only how the message starts, since trailing system detail may vary, and that
// "t0k" never appears in any message.
TEST(SpawnLibMcp, EntryErrors) {
  Scoped_var set("MCP_TEST_SET", "x");
  struct Case {
    const char* name;
    syntax::Config_pairs entry;
    std::string error_start;
  };
  // The cases cover the entry checks, interpolation of an undefined variable, a failing spawn and
  // a failing HTTP connection; MCP_TEST_SET shows that interpolation runs before the spawn, as "x"
  // appears in the path.
  const Case cases[] = {
      {"both",
       {{"url", text("http://127.0.0.1:1/mcp")}, {"command", text("/bin/true")}},
       "mcp entry has both 'url' and 'command'"},
      {"neither", {{"prefix", text("p")}}, "mcp config requires 'url' or 'command'"},
      {"url not a string", {{"url", number(3)}}, "url must be a string"},
      {"command not a string", {{"command", list({})}}, "command must be a string"},
      {"token_env unset",
       {{"url", text("http://127.0.0.1:1/mcp")}, {"token_env", text("MCP_TEST_NO_SUCH_TOKEN")}},
       "env var 'MCP_TEST_NO_SUCH_TOKEN' not set"},
      {"undefined reference",
       {{"command", text("${MCP_TEST_UNDEFINED_VAR}/server")}},
       "command references undefined environment variable MCP_TEST_UNDEFINED_VAR"},
      {"spawn failure",
       {{"command", text("/nonexistent/${MCP_TEST_SET}")}},
       "MCP server spawn failed: /nonexistent/x No such file or directory"},
      {"no http server",
       {{"url", text("http://127.0.0.1:1/mcp")}, {"token", text("t0k")}},
       "MCP HTTP error: HTTP request failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mcp_server_result result = connect_mcp_server(c.entry);
    EXPECT_EQ(result.connection, nullptr);
    // rfind starting at position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(result.error.rfind(c.error_start, 0), 0u) << result.error;
    EXPECT_EQ(result.error.find("t0k"), std::string::npos) << result.error;
  }
}

}  // namespace
}  // namespace spawn::spawn_lib
