// Interoperability with a real MCP server: the protocol project's reference
// "everything" server, installed under tests/peers by scripts/install-deps.sh,
// over stdio and over streamable HTTP on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/language/json.h"
#include "lib/mcp_client/mcp_client.h"
#include "lib/mcp_client/mcp_client_test_support.h"
#include "lib/runtime/test_support.h"
#include "sluice_test_paths.h"

// The parent's environment, copied for the server so that PORT can be replaced.
extern char** environ;

namespace mcp_client {
namespace {

namespace json = language::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using runtime::testing::connect_loopback;
using runtime::testing::find_program;
using runtime::testing::free_port;

// SLUICE_SOURCE_DIR comes from sluice_test_paths.h. The peers live beneath it only after the
// install script has run.
const fs::path peers_dir = fs::path(SLUICE_SOURCE_DIR) / "tests" / "peers";
const fs::path everything_dir =
    peers_dir / "node_modules" / "@modelcontextprotocol" / "server-everything";

// The server's entry script, from the "bin" of its package.json.
std::string everything_entry() {
  // A missing package.json means the peers were never installed. It throws instead of skipping,
  // unlike a missing node.
  std::ifstream in(everything_dir / "package.json");
  if (!in) {
    throw std::runtime_error("the test peers are not installed (" + everything_dir.string() +
                             "): run scripts/install-deps.sh");
  }
  std::stringstream text;
  text << in.rdbuf();
  json::Value package = json::parse(text.str());
  const json::Value* bin = package.find("bin");
  // "bin" may be an object that maps program names to scripts, in which case the entry
  // "mcp-server-everything" is taken. A string "bin" is used as it stands, and any other form
  // throws below.
  if (bin != nullptr && bin->is_object()) {
    bin = bin->find("mcp-server-everything");
  }
  if (bin == nullptr || !bin->is_string()) {
    throw std::runtime_error("server-everything's package.json names no program");
  }
  // The script path in package.json is relative to the package directory.
  return (everything_dir / bin->as_string()).string();
}

// The node executable and the server's entry, or a skip when node is not
// installed at all.
#define REQUIRE_NODE(node, entry)                                      \
  std::optional<std::string> node = find_program("node");              \
  if (!node) {                                                         \
    GTEST_SKIP() << "node is not installed: no MCP server to talk to"; \
  }                                                                    \
  std::string entry = everything_entry()

bool accepts_connections(int port) {
  // Opens a probe connection and closes it at once. Success only shows that something is listening
  // on the port.
  const int fd = connect_loopback(port);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}

// The streamable-HTTP server as a child process in its own group, on a
// free port of 127.0.0.1; stopped (group and all) when destroyed.
class Http_peer {
 public:
  // Tries up to three ports. Each failed attempt stops its child before the next one, and after
  // three failures the constructor throws.
  Http_peer(const std::string& node, const std::string& entry) {
    // A port taken by someone else between the check and the server's start
    // makes the server exit: try another.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = free_port();
      start(node, entry);
      if (wait_ready()) {
        return;
      }
      stop();
    }
    throw std::runtime_error("the streamable-HTTP peer did not start");
  }
  Http_peer(const Http_peer&) = delete;
  Http_peer& operator=(const Http_peer&) = delete;
  ~Http_peer() { stop(); }

  // The server serves streamable HTTP at /mcp on the chosen port.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  void start(const std::string& node, const std::string& entry) {
    std::string import = (peers_dir / "loopback.mjs").string();
    // node loads loopback.mjs through --import before the server's entry script. The last argument
    // selects the streamable-HTTP mode.
    std::vector<std::string> argv_text = {node, "--import", import, entry, "streamableHttp"};
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      // Any inherited PORT is dropped, so that the one appended below is the only PORT the server
      // sees.
      if (std::string_view(*e).rfind("PORT=", 0) != 0) {
        env_text.emplace_back(*e);
      }
    }
    env_text.push_back("PORT=" + std::to_string(port_));
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (std::string& s : argv_text) {
      argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    for (std::string& s : env_text) {
      envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // All three standard streams go to /dev/null, so the server's output neither mixes into the
    // test log nor fills a pipe nobody reads.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A process group of 0 makes the child the leader of a new group whose id is its own pid. That
    // is why stop can signal the group as -pid_.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = ::posix_spawn(&pid_, node.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number instead of setting errno, and pid_ is reset so that
    // stop does nothing.
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start node: " + std::string(std::strerror(rc)));
    }
  }

  // Until the port accepts connections (true) or the server has exited or
  // 30 s have passed (false).
  bool wait_ready() {
    auto limit = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < limit) {
      if (accepts_connections(port_)) {
        return true;
      }
      int status = 0;
      // A child that has already exited (for instance because the port was taken) is reaped here.
      // pid_ is cleared so that stop does not signal a pid that may be reused.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void stop() noexcept {
    // No child is running: it was never started, it has been reaped, or it has already been
    // stopped.
    if (pid_ <= 0) {
      return;
    }
    ::kill(-pid_, SIGTERM);
    auto limit = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      // After 5 s the group gets SIGKILL, followed by a blocking wait, so that the child is always
      // reaped.
      if (Clock::now() > limit) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

  // The port is chosen again for each attempt, and pid_ is -1 whenever no unreaped child exists.
  int port_ = 0;
  pid_t pid_ = -1;
};

bool has_tool(const Connection& c, std::string_view qualified) {
  for (const Mcp_tool& tool : c.tools()) {
    if (tool.qualified_name == qualified) {
      return true;
    }
  }
  return false;
}

// What both transports must do with the server.
void exercise(Connection& c) {
  // The prefix is derived from the name the server reports, because neither test using this helper
  // passes a prefix option.
  EXPECT_EQ(c.prefix(), "mcp_servers_everything");
  EXPECT_TRUE(has_tool(c, "mcp_servers_everything:echo"));
  EXPECT_TRUE(has_tool(c, "mcp_servers_everything:get-sum"));
  for (const Mcp_tool& tool : c.tools()) {
    if (tool.name == "echo") {
      // tool_schema gives the tool's qualified name and its input schema, which the server
      // declares as an object.
      json::Value schema = tool_schema(tool);
      EXPECT_EQ(schema.find("name")->as_string(), "mcp_servers_everything:echo");
      EXPECT_EQ(schema.find("input_schema")->find("type")->as_string(), "object");
    }
  }
  // A call answers with the text of the result's content blocks.
  EXPECT_EQ(c.call_tool("echo", json::parse(R"({"message":"hello peer"})")),
            (Call_result{"Echo: hello peer", false}));
  EXPECT_EQ(c.call_tool("get-sum", json::parse(R"({"a":2,"b":3})")),
            (Call_result{"The sum of 2 and 3 is 5.", false}));
  // Two text blocks around an image.
  EXPECT_EQ(
      c.call_tool("get-tiny-image", json::Value::object({})),
      (Call_result{"Here's the image you requested:\nThe image above is the MCP logo.", false}));
  // Arguments the tool refuses: an error answer, and the server stays usable.
  Call_result bad = c.call_tool("get-sum", json::parse(R"({"a":"x"})"));
  // A call the tool rejects comes back as an error result, not as an exception.
  EXPECT_TRUE(bad.is_error);
  EXPECT_TRUE(c.connected());
  EXPECT_EQ(c.call_tool("echo", json::parse(R"({"message":"again"})")).text, "Echo: again");
}

TEST(McpClientPeers, EverythingServerOverStdio) {
  REQUIRE_NODE(node, entry);
  auto c = connect_stdio(*node, {.args = {entry, "stdio"}});
  exercise(*c);
  // The pid is taken before shutdown. Afterwards kill(pid, 0) fails because shutdown has stopped
  // and reaped the child.
  pid_t pid = *c->pid();
  c->shutdown();
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(McpClientPeers, EverythingServerOverStreamableHttp) {
  REQUIRE_NODE(node, entry);
  Http_peer peer(*node, entry);
  auto c = connect_http(peer.url(), {.token = "peer-token"});
  exercise(*c);
  c->shutdown();
}

TEST(McpClientPeers, PrefixAndRequiredTools) {
  REQUIRE_NODE(node, entry);
  // required_tools narrows the tool list to the named tools, so two remain. The prefix "every
  // thing" has its space replaced to give every_thing.
  auto c = connect_stdio(*node, {.args = {entry},
                                 .required_tools = std::vector<std::string>{"get-sum", "echo"},
                                 .prefix = "every thing"});
  ASSERT_EQ(c->tools().size(), 2u);
  EXPECT_TRUE(has_tool(*c, "every_thing:echo"));
  EXPECT_TRUE(has_tool(*c, "every_thing:get-sum"));
  c->shutdown();

  Http_peer peer(*node, entry);
  try {
    // One of the required tools does not exist, so the connection fails after the handshake.
    connect_http(peer.url(), {.required_tools = std::vector<std::string>{"echo", "no-such-tool"}});
    ADD_FAILURE() << "connected";
  } catch (const Mcp_error& e) {
    std::string message = e.what();
    // Only the start of the message is fixed; the list of available tools after it depends on the
    // server.
    EXPECT_EQ(message.rfind("MCP server mcp_servers_everything: required tool 'no-such-tool' not "
                            "found (available: ",
                            0),
              0u)
        << message;
    // "echo, " shows that echo is listed and is followed by at least one more tool name.
    EXPECT_NE(message.find("echo, "), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace mcp_client
