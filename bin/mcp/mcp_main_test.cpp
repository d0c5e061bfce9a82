/*
 * Tests the command line of sluice-mcp and its line transport. parse_args is checked for the
 * settings it returns, the SLUICE_DOCROOT fallback and every early exit, and parse_port and
 * parse_byte_count for edge inputs. Each transport test writes requests into a Pipes pair, runs
 * serve_lines on the input's read end and the output's write end, then collects everything written
 * once the output's write end is closed. The stop test runs serve_lines on its own thread and
 * requests the stop only after the run has started.
 */
#include "bin/mcp/mcp_main.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime/entry.h"
#include "lib/runtime/test_support.h"
#include "tests/e2e_support.h"

namespace mcp_cmd {
namespace {

using runtime::testing::Scoped_env;

// parse_args treats args[0] as the program path, so the path is put in front and each test lists
// only the options.
std::vector<std::string> argv_of(std::vector<std::string> args) {
  args.insert(args.begin(), "sluice-mcp");
  return args;
}

TEST(McpMain, ParseArgsReadsTheOptions) {
  // SLUICE_DOCROOT is held absent here, so an empty command line must leave docroot empty.
  Scoped_env docroot("SLUICE_DOCROOT", std::nullopt);
  const auto plain = std::get<Settings>(parse_args(argv_of({})));
  EXPECT_FALSE(plain.http_port);
  EXPECT_FALSE(plain.docroot);
  EXPECT_EQ(plain.max_body_bytes, 1048576u);
  EXPECT_FALSE(plain.verbose);

  // A second --docroot is given and the expectation is still "/d", so the first value of a
  // repeated flag is the one kept.
  const auto all = std::get<Settings>(parse_args(
      argv_of({"--http", "8080", "--docroot", "/d", "--max-body-bytes", "16777216", "--provider",
               "eliza", "--model", "m", "--verbose", "--docroot", "/later"})));
  EXPECT_EQ(all.http_port, 8080);
  EXPECT_EQ(all.docroot, std::optional<std::string>("/d"));
  EXPECT_EQ(all.max_body_bytes, 16777216u);
  EXPECT_EQ(all.provider, std::optional<std::string>("eliza"));
  EXPECT_EQ(all.model, std::optional<std::string>("m"));
  EXPECT_TRUE(all.verbose);
}

TEST(McpMain, DocumentRootFallsBackToTheEnvironment) {
  // With both sources present, the environment fills docroot only when no --docroot is given.
  Scoped_env docroot("SLUICE_DOCROOT", std::string("/from/env"));
  EXPECT_EQ(std::get<Settings>(parse_args(argv_of({}))).docroot,
            std::optional<std::string>("/from/env"));
  EXPECT_EQ(std::get<Settings>(parse_args(argv_of({"--docroot", "/flag"}))).docroot,
            std::optional<std::string>("/flag"));
}

TEST(McpMain, ParseArgsEndsEarlyOnVersionHelpAndBadArguments) {
  const std::string usage_line = std::string(usage) + "\n";
  const std::string version = std::string(runtime::entry::version()) + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // The first cases show that "--version" wins even after an invalid port. An invalid value prints
  // only its message, while a missing value, an unknown option or an extra argument also prints
  // the usage line.
  const std::vector<Case> cases = {
      {{"--version"}, 0, version, ""},
      {{"--http", "0", "--version"}, 0, version, ""},
      {{"--help"}, 0, usage_line, ""},
      {{"--http", "abc"}, 2, "", "invalid port: abc\n"},
      {{"--http", "0"}, 2, "", "invalid port: 0\n"},
      {{"--http", "65536"}, 2, "", "invalid port: 65536\n"},
      {{"--http", "-80"}, 2, "", "invalid port: -80\n"},
      {{"--http", "80x"}, 2, "", "invalid port: 80x\n"},
      {{"--http", ""}, 2, "", "invalid port: \n"},
      {{"--max-body-bytes", "0"}, 2, "", "invalid max body bytes: 0\n"},
      {{"--max-body-bytes", "1k"}, 2, "", "invalid max body bytes: 1k\n"},
      {{"--max-body-bytes", "99999999999999999999999"},
       2,
       "",
       "invalid max body bytes: 99999999999999999999999\n"},
      {{"--http"}, 2, "", "--http requires an argument\n" + usage_line},
      {{"--docroot"}, 2, "", "--docroot requires an argument\n" + usage_line},
      {{"--stdio"}, 2, "", "unknown option: --stdio\n" + usage_line},
      {{"spec.sluice"}, 2, "", "unexpected argument: spec.sluice\n" + usage_line},
  };
  for (const Case& c : cases) {
    // Names each case by its first and last argument.
    SCOPED_TRACE(c.args.empty() ? "" : c.args.front() + " " + c.args.back());
    const std::variant<Settings, Early_exit> parsed = parse_args(argv_of(c.args));
    const auto* early = std::get_if<Early_exit>(&parsed);
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(early->status, c.status);
    EXPECT_EQ(early->out, c.out);
    EXPECT_EQ(early->err, c.err);
  }
}

TEST(McpMain, PortsAndByteCounts) {
  EXPECT_EQ(parse_port("1"), 1);
  EXPECT_EQ(parse_port("65535"), 65535);
  // Digits only: a sign or leading space is refused even where strtol-style parsing would accept
  // it.
  EXPECT_EQ(parse_port("+80"), std::nullopt);
  EXPECT_EQ(parse_port(" 80"), std::nullopt);
  EXPECT_EQ(parse_byte_count("1"), std::optional<std::size_t>(1));
  // "-1" is refused rather than wrapping around to a huge size_t.
  EXPECT_EQ(parse_byte_count("-1"), std::nullopt);
}

// Pipes standing in for standard input and output.
struct Pipes {
  // O_CLOEXEC keeps children started by a run, such as /bin/sh in the stop test, from inheriting
  // the pipe ends. A child holding out[1] would keep output() from ever seeing the end.
  Pipes() {
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
  }
  ~Pipes() {
    // -1 marks an end already closed by close_input or output, so it is not closed twice.
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  void write_input(std::string_view text) const {
    ASSERT_EQ(::write(in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    ::close(in[1]);
    in[1] = -1;
  }
  // Everything written to the output, once its writer has closed it.
  std::string output() {
    ::close(out[1]);
    out[1] = -1;
    std::string text;
    char buf[4096];
    // Reads until read returns 0, which needs every write end of the pipe closed, or until it
    // fails.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
};

TEST(McpMain, LineTransportAnswersEachLineInOrder) {
  const dispatch::Context context{.search_path = {}, .docroot = std::nullopt, .base_dir = "/"};
  Pipes pipes;
  // Six lines: a notification without an id, broken JSON, an unknown method, an empty line, a
  // check with a syntax error, and a call whose last line has no newline. "let main = " is 11
  // characters, so the error is at column 12. The call maps 41 to 42.
  pipes.write_input(
      "{\"jsonrpc\":\"2.0\",\"method\":\"initialize\"}\n"
      "{oops\n"
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
      "\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"check\","
      "\"arguments\":{\"source\":\"let main = \"}}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"call\","
      "\"arguments\":{\"source\":\"let main : !int -> !int = sluice(input, output) { input ; "
      "map(. + 1) ; output }\",\"input\":41}}}");
  // With the input closed, serve_lines returns by itself after the last line.
  pipes.close_input();
  serve_lines(context, pipes.in[0], pipes.out[1], {});
  // Five responses for six lines: the notification gets none, and both "{oops" and the empty line
  // get a parse error with a null id.
  EXPECT_EQ(
      pipes.output(),
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"parse error\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32601,\"message\":\"method not found: "
      "ping\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"parse error\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[{\"type\":\"text\",\"text\":"
      "\"{\\\"error\\\":\\\"load_error\\\",\\\"category\\\":\\\"config\\\",\\\"detail\\\":"
      "\\\"<mcp:check>: syntax error at line 1, column 12\\\"}\"}],\"isError\":true}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"content\":[{\"type\":\"text\",\"text\":"
      "\"42\"}]}}\n");
}

TEST(McpMain, LineTransportStopsOnRequestAndCancelsTheCallInProgress) {
  const dispatch::Context context{.search_path = {}, .docroot = std::nullopt, .base_dir = "/"};
  Pipes pipes;
  // The input stays open: only the stop ends the transport.
  pipes.write_input(
      "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"tools/call\",\"params\":{\"name\":\"call\","
      "\"arguments\":{\"source\":\"let up : !json -> !json = exec { cmd: \\\"/bin/sh\\\", args: "
      "[\\\"-c\\\", \\\"exec sleep 600\\\"] }\\nlet main : !json -> !json = sluice(input, "
      "output) { input ; up ; output }\",\"input\":1}}}\n");
  std::stop_source stop;
  // The jthread's own token is ignored. serve_lines watches the separate stop source, which the
  // test requests itself.
  std::jthread server(
      [&](std::stop_token) { serve_lines(context, pipes.in[0], pipes.out[1], stop.get_token()); });
  // Waits for the run to be up (its run directory exists) before stopping it.
  auto running = [] { return !e2e::run_dirs_of(::getpid()).empty(); };
  // The stop is sent only once the call is running, so it is the cancellation that is tested
  // rather than a stop before the call begins.
  ASSERT_TRUE(e2e::eventually(running, std::chrono::seconds(60)));
  stop.request_stop();
  server.join();
  const std::string out = pipes.output();
  // The cancelled call still answers, with detail "pipeline cancelled". The next check requires
  // this id-9 response to start the output.
  EXPECT_NE(out.find(R"(\"detail\":\"pipeline cancelled\")"), std::string::npos) << out;
  EXPECT_EQ(out.rfind("{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":", 0), 0u) << out;
  // No run directory is left after the cancellation and shutdown.
  EXPECT_FALSE(running());
}

}  // namespace
}  // namespace mcp_cmd
