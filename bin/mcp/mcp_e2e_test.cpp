// End-to-end tests of the built sluice-mcp: the line transport driven line by
// line over pipes, the HTTP transport driven with a real HTTP client and with
// raw sockets (to see what is answered before a body is sent), signals, and
// the reference MCP client library over both transports. Every test checks
// that the server leaves no run directory or child process behind.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bin/mcp/test_support.h"
#include "lib/client/client_test_support.h"
#include "lib/language/json.h"
#include "lib/runtime/test_support.h"
#include "sluice_test_paths.h"
#include "tests/e2e_support.h"

namespace {

namespace fs = std::filesystem;
namespace json = language::json;
using e2e::eventually;
using e2e::Temp_dir;
using mcp_cmd::testing::exec_spec;
using mcp_cmd::testing::map_spec;
using mcp_cmd::testing::tool_answer;

// ---------------------------------------------------------------- programs

// A pipeline that never ends by itself: its one child sleeps.
const std::string slow_spec = exec_spec("exec sleep 600");

// Builds one JSON-RPC 2.0 message as compact text, with members in the order jsonrpc, id, method,
// params. A null id leaves out the "id" member, which makes the message a notification; params is
// added only when it is given.
std::string request(const json::Value& id, const std::string& method,
                    std::optional<json::Value> params = std::nullopt) {
  std::vector<json::Member> members = {{"jsonrpc", json::Value::string("2.0")}};
  if (!id.is_null()) {
    members.push_back({"id", id});
  }
  members.push_back({"method", json::Value::string(method)});
  if (params) {
    members.push_back({"params", *params});
  }
  return json::to_string(json::Value::object(std::move(members)));
}

// input is JSON text and is parsed, so "5" is sent as the number 5 and R"({"x":4})" as an object.
// When input is absent, the arguments hold only source.
std::string tool_call(int id, const std::string& name, const std::string& source,
                      std::optional<std::string> input = std::nullopt) {
  std::vector<json::Member> args = {{"source", json::Value::string(source)}};
  if (input) {
    args.push_back({"input", json::parse(*input)});
  }
  return request(json::Value::integer(id), "tools/call",
                 json::Value::object({{"name", json::Value::string(name)},
                                      {"arguments", json::Value::object(std::move(args))}}));
}

// The text of a tools/call response.
std::string tool_text(const std::string& response) {
  const json::Value v = json::parse(response);
  const json::Value* result = v.find("result");
  // A response without a result is returned as marked text, so a failed comparison shows the whole
  // response rather than stopping at a missing member.
  if (result == nullptr) {
    return "<no result: " + response + ">";
  }
  return result->find("content")->items().at(0).find("text")->as_string();
}

// The exact reply to initialize with id 1. SLUICE_VERSION is a string literal, joined into this
// one by adjacent-literal concatenation.
const std::string initialize_answer =
    R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":)"
    R"({"tools":{}},"serverInfo":{"name":"sluice-mcp","version":")" SLUICE_VERSION R"("}}})";

// ---------------------------------------------------------------- processes

// sluice-mcp with its standard input, output and error on pipes.
class Mcp_process : public e2e::Live_command {
 public:
  explicit Mcp_process(std::vector<std::string> args)
      : Live_command(SLUICE_MCP_BIN, std::move(args)) {}
};

// sluice-mcp --http on a free port, up once it has said where it listens.
// A port taken meanwhile by someone else is retried with another.
class Http_mcp {
 public:
  // Tries up to five ports, because the port from free_port can be taken by another process before
  // sluice-mcp binds it. A start that fails for any other reason throws at once, with the server's
  // standard error in the message.
  explicit Http_mcp(const std::vector<std::string>& extra = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = runtime::testing::free_port();
      std::vector<std::string> args = {"--http", std::to_string(port_)};
      args.insert(args.end(), extra.begin(), extra.end());
      process_ = std::make_unique<Mcp_process>(args);
      // This must match exactly the line serve writes to standard error after it binds, which is
      // why it is built from url().
      const std::string line = "sluice-mcp: listening on " + url() + "\n";
      if (process_->wait_err(line)) {
        return;
      }
      const e2e::Result ended = process_->finish();
      // Only a failure to bind moves on to another port; it is recognised by the strerror text
      // that serve puts in its error.
      if (ended.err.find("Address already in use") == std::string::npos) {
        throw std::runtime_error("sluice-mcp --http did not start: " + ended.err);
      }
    }
    // Reached when all five ports were taken.
    throw std::runtime_error("no port could be bound");
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  pid_t pid() const { return process_->pid(); }

  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // The read timeout is long enough for a call that waits on its pipeline. The parallel test
    // relies on calls running together well within this time.
    c->set_read_timeout(std::chrono::seconds(90));
    c->set_connection_timeout(std::chrono::seconds(10));
    return c;
  }

  // Stops the server with SIGTERM and waits for it.
  e2e::Result stop() {
    process_->signal(SIGTERM);
    return process_->finish();
  }

 private:
  int port_ = 0;
  std::unique_ptr<Mcp_process> process_;
};

// Stops the server; checks that SIGTERM ended it and that it left nothing
// behind.
void expect_clean_stop(Http_mcp& server) {
  // A process ended by SIGTERM is expected with status 128 + 15 = 143. gtest evaluates the
  // streamed message only when the expectation fails, so leftovers.front() is read only when
  // leftovers is not empty.
  const e2e::Result r = server.stop();
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
}

// A new connection to 127.0.0.1:port; the caller closes it.
int connect_to(int port) {
  // A negative descriptor is turned into an exception, so the test stops with a message rather
  // than sending on -1.
  const int fd = runtime::testing::connect_loopback(port);
  if (fd < 0) {
    throw std::runtime_error("connect failed");
  }
  return fd;
}

// Sends text on a new connection and reads until the response head is in,
// plus a body of its Content-Length, or the server closes, or 60 s pass.
// Only the bytes given are sent: a declared body may be missing.
std::string raw_exchange(int port, const std::string& text) {
  const int fd = connect_to(port);
  // MSG_NOSIGNAL makes a send to a closed connection return an error instead of raising SIGPIPE in
  // the test process. A short send counts as a failure.
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    throw std::runtime_error("send failed");
  }
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const std::size_t head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      // Only a Content-Length inside the head counts, matched in the capitalisation httplib
      // writes; 16 is the length of "Content-Length: ", and stoul stops at the "\r". For example,
      // with the blank line at offset 80 and "Content-Length: 12", reading stops once 80 + 4 + 12
      // = 96 bytes are in.
      const std::size_t cl = got.find("Content-Length: ");
      if (cl != std::string::npos && cl < head_end) {
        length = std::stoul(got.substr(cl + 16));
      }
      // Without a Content-Length the body length is taken as 0, so the head alone ends the
      // exchange. An interim "100 Continue" has no length, so reading stops right after it.
      if (got.size() >= head_end + 4 + length) {
        break;
      }
    }
    // The time left is worked out again on each round, so 60 s bounds the whole exchange rather
    // than each read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // A timeout or a poll error ends the exchange with whatever has arrived so far.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 means the server closed the connection; both 0 and an error keep what was read.
    if (n <= 0) {
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// The status line of a raw response.
std::string status_line(const std::string& response) {
  // When there is no CRLF, the whole text is returned.
  return response.substr(0, response.find("\r\n"));
}

// The lines of a standard error text other than the messaging contexts'
// lifetimes, which are written whatever the log level.
std::string unexpected_err_lines(const std::string& err) {
  std::string out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    // rfind(prefix, 0) == 0 exactly when the line starts with prefix, so only lines starting with
    // neither prefix are kept.
    if (line.rfind(R"({"log":"info","event":"zmq_ctx",)", 0) != 0 &&
        line.rfind(R"({"log":"info","event":"fabric_ctx",)", 0) != 0) {
      out += line + "\n";
    }
  }
  return out;
}

// ---------------------------------------------------------------- line transport

TEST(McpE2e, LineTransportAnswersLineByLine) {
  // With no arguments, sluice-mcp uses the line transport on its standard input and output.
  Mcp_process mcp({});
  // Each request is answered before the next is sent; a notification gets no
  // line, which the next answer shows.
  struct Step {
    std::string line;
    // Empty: no answer expected.
    std::string answer;
  };
  // A notification, even one named "initialize", gets no line. Tool failures come back as tool
  // answers flagged as errors, while protocol failures come back as JSON-RPC errors: -32601 for an
  // unknown method, -32700 with a null id for text that does not parse, and -32602 for bad params.
  const std::vector<Step> steps = {
      {request(json::Value::integer(1), "initialize",
               json::parse(R"({"protocolVersion":"2025-03-26","capabilities":{},)"
                           R"("clientInfo":{"name":"t","version":"1"}})")),
       initialize_answer},
      {request(json::Value::null(), "notifications/initialized"), ""},
      {request(json::Value::null(), "initialize"), ""},
      {tool_call(2, "check", map_spec), tool_answer(2, R"({"ok":true})", false)},
      {tool_call(3, "call", map_spec, R"({"x":4})"), tool_answer(3, R"({"y":8})", false)},
      {tool_call(4, "call", exec_spec("cat; echo 7"), "5"), tool_answer(4, "7", false)},
      {tool_call(5, "run", map_spec), tool_answer(5, "unknown tool: run", true)},
      {tool_call(6, "check", "let pass : !int -> !int = id\nlet main = \n"),
       tool_answer(6,
                   R"({"error":"load_error","category":"config","detail":"<mcp:check>: )"
                   R"(syntax error at line 3, column 1"})",
                   true)},
      {request(json::Value::integer(7), "resources/list"),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found: )"
       R"(resources/list"}})"},
      {"{oops", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"call"}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":)"
       R"("invalid params: arguments.source must be a string"}})"},
  };
  std::string expected;
  std::size_t lines = 0;
  // Each write waits for the total count of output lines before the next is sent, so answers
  // cannot interleave. A stray line for a notification would show up in the final comparison with
  // r.out.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    ASSERT_TRUE(mcp.write(step.line + "\n"));
    if (step.answer.empty()) {
      continue;
    }
    expected += step.answer + "\n";
    EXPECT_TRUE(mcp.wait_out_lines(++lines));
  }
  // Closing standard input ends the line transport, which is why exit status 0 is expected rather
  // than a signal status.
  mcp.close_input();
  const e2e::Result r = mcp.finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);
  // Context lifetime lines are written whatever the log level, so they are filtered out before
  // checking that nothing else was logged.
  EXPECT_EQ(unexpected_err_lines(r.err), "");
  EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
}

TEST(McpE2e, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Usage errors exit with 2 and a message on standard error. --version wins even when it follows
  // a malformed port. 70000 is above the largest TCP port, 65535.
  const std::vector<Case> cases = {
      {{"--version"}, 0, SLUICE_VERSION "\n", ""},
      {{"--http", "70000"}, 2, "", "invalid port: 70000\n"},
      {{"--http", "x", "--version"}, 0, SLUICE_VERSION "\n", ""},
      {{"--max-body-bytes", "lots"}, 2, "", "invalid max body bytes: lots\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Mcp_process mcp(c.args);
    const e2e::Result r = mcp.finish();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(McpE2e, LineTransportEndsOnSigtermAndCancelsTheCall) {
  Mcp_process mcp({});
  // The pipeline sleeps 600 s, so the call cannot end by itself while the test runs.
  ASSERT_TRUE(mcp.write(tool_call(1, "call", slow_spec, "1") + "\n"));
  // A run directory of the process shows the call has started its pipeline, so SIGTERM reaches a
  // call that is in progress rather than an idle server.
  ASSERT_TRUE(eventually([&] { return !e2e::run_dirs_of(mcp.pid()).empty(); }));
  mcp.signal(SIGTERM);
  // The pid is kept so the run directories can still be checked after the process has been reaped.
  const pid_t pid = mcp.pid();
  const e2e::Result r = mcp.finish();
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
  EXPECT_TRUE(e2e::run_dirs_of(pid).empty());
  // A cancelled call still answers; its tool text is a JSON error whose detail is "pipeline
  // cancelled".
  EXPECT_EQ(json::parse(tool_text(r.out)).find("detail")->as_string(), "pipeline cancelled")
      << r.out;
}

// ---------------------------------------------------------------- HTTP transport

TEST(McpE2e, HttpAnswersEachStatusOfItsOrder) {
  // One client is used for every case, one request after another.
  Http_mcp server;
  auto client = server.client();
  const std::string init = request(json::Value::integer(1), "initialize");
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string content_type;
    std::string body;
    int status;
    std::string answer;
  };
  const std::string json_type = "application/json";
  // Each refusal status is reached through a real HTTP request. "wrong path before a remote
  // origin" shows the path is checked before the origin. A body that does not parse still gets
  // 200, with the JSON-RPC error as its body. A notification gets 202 with an empty body, because
  // dispatch returns no response for it.
  const std::vector<Case> cases = {
      {"initialize", "POST", "/mcp", {}, json_type, init, 200, initialize_answer},
      {"wrong path", "POST", "/other", {}, json_type, init, 404, ""},
      {"wrong path before a remote origin",
       "GET",
       "/",
       {{"Origin", "http://evil.example"}},
       "",
       "",
       404,
       ""},
      {"remote origin",
       "POST",
       "/mcp",
       {{"Origin", "http://evil.example"}},
       json_type,
       init,
       403,
       ""},
      {"null origin", "POST", "/mcp", {{"Origin", "null"}}, json_type, init, 403, ""},
      {"local origin",
       "POST",
       "/mcp",
       {{"Origin", "http://localhost:6274"}},
       json_type,
       init,
       200,
       initialize_answer},
      {"loopback address origin",
       "POST",
       "/mcp",
       {{"Origin", "http://127.0.0.1"}},
       json_type,
       init,
       200,
       initialize_answer},
      {"GET", "GET", "/mcp", {}, "", "", 405, ""},
      {"DELETE", "DELETE", "/mcp", {}, json_type, "", 405, ""},
      {"text body", "POST", "/mcp", {}, "text/plain", init, 415, ""},
      {"JSON with a charset",
       "POST",
       "/mcp",
       {},
       "application/json; charset=utf-8",
       init,
       200,
       initialize_answer},
      {"not JSON",
       "POST",
       "/mcp",
       {},
       json_type,
       "{oops",
       200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {"notification",
       "POST",
       "/mcp",
       {},
       json_type,
       request(json::Value::null(), "notifications/initialized"),
       202,
       ""},
      {"unknown method",
       "POST",
       "/mcp",
       {},
       json_type,
       request(json::Value::integer(3), "prompts/list"),
       200,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: )"
       R"(prompts/list"}})"},
      {"check",
       "POST",
       "/mcp",
       {},
       json_type,
       tool_call(4, "check", map_spec),
       200,
       tool_answer(4, R"({"ok":true})", false)},
      {"call",
       "POST",
       "/mcp",
       {},
       json_type,
       tool_call(5, "call", map_spec, R"({"x":-1})"),
       200,
       tool_answer(5, R"({"y":-2})", false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Result r = [&] {
      // Any method other than POST or GET is sent as DELETE.
      if (c.method == "POST") {
        return client->Post(c.path.c_str(), c.headers, c.body, c.content_type.c_str());
      }
      if (c.method == "GET") {
        return client->Get(c.path.c_str(), c.headers);
      }
      return client->Delete(c.path.c_str(), c.headers, c.body, c.content_type.c_str());
    }();
    // A false result means no HTTP response came back at all; its error is printed.
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.answer);
    // Only a 200 carries a body, and its Content-Type is exactly application/json.
    if (c.status == 200) {
      EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    }
  }
  expect_clean_stop(server);
}

TEST(McpE2e, HttpRefusesFromTheHeadBeforeTheBodyIsSent) {
  // A limit of 100 bytes makes the boundary cases below small.
  Http_mcp server({"--max-body-bytes", "100"});
  // The head has no closing blank line, so each case adds its own headers and then "\r\n\r\n".
  const std::string head =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  // The declared body is never sent: each answer comes from the head alone.
  EXPECT_EQ(status_line(raw_exchange(server.port(), head + "Content-Length: 2000000\r\n\r\n")),
            "HTTP/1.1 413 Payload Too Large");
  // A declared length of 50 is within the limit, so it is the origin that refuses here. If the
  // server waited for the body, no status would arrive until the 60 s deadline.
  EXPECT_EQ(status_line(raw_exchange(server.port(), head + "Origin: http://evil.example\r\n"
                                                           "Content-Length: 50\r\n\r\n")),
            "HTTP/1.1 403 Forbidden");
  // A client that waits for "100 Continue" before it sends the body is told
  // the refusal instead.
  EXPECT_EQ(status_line(raw_exchange(server.port(), head + "Expect: 100-continue\r\n"
                                                           "Content-Length: 101\r\n\r\n")),
            "HTTP/1.1 413 Payload Too Large");
  // Without a content type the Expect handler answers 415 in place of 100 Continue.
  EXPECT_EQ(status_line(raw_exchange(server.port(),
                                     "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Expect: 100-continue\r\n"
                                     "Content-Length: 10\r\n\r\n")),
            "HTTP/1.1 415 Unsupported Media Type");
  // A head that passes screen makes the Expect handler return 100. raw_exchange stops after the
  // interim head and never sends the body.
  EXPECT_EQ(status_line(raw_exchange(server.port(), head + "Expect: 100-continue\r\n"
                                                           "Content-Length: 10\r\n\r\n")),
            "HTTP/1.1 100 Continue");
  // A body of exactly the limit is taken; one byte more is not.
  const std::string padded =
      request(json::Value::integer(1), "initialize") +
      std::string(100 - request(json::Value::integer(1), "initialize").size(), ' ');
  // padded is the initialize request followed by spaces up to exactly 100 bytes; the 200 answer
  // shows the trailing whitespace is accepted.
  const std::string taken =
      raw_exchange(server.port(), head + "Content-Length: 100\r\n\r\n" + padded);
  EXPECT_EQ(status_line(taken), "HTTP/1.1 200 OK");
  EXPECT_EQ(taken.substr(taken.find("\r\n\r\n") + 4), initialize_answer);
  // A declared length of 101 is over the limit, so screen refuses it before any of the body is
  // read.
  EXPECT_EQ(
      status_line(raw_exchange(server.port(), head + "Content-Length: 101\r\n\r\n" + padded + " ")),
      "HTTP/1.1 413 Payload Too Large");
  // A body without a declared length is cut off at the limit.
  const std::string chunk(64, ' ');
  // Two chunks of 0x40 = 64 bytes each. The second is refused because 64 > 100 - 64 = 36, so the
  // handler answers 413 before the terminating chunk matters.
  EXPECT_EQ(
      status_line(raw_exchange(server.port(), head +
                                                  "Transfer-Encoding: chunked\r\n\r\n"
                                                  "40\r\n" +
                                                  chunk + "\r\n40\r\n" + chunk + "\r\n0\r\n\r\n")),
      "HTTP/1.1 413 Payload Too Large");
  expect_clean_stop(server);
}

TEST(McpE2e, HttpServesParallelCallsEachWithItsOwnRun) {
  Http_mcp server;
  Temp_dir dir;
  // Four calls, well under max_connections, so none waits for a connection thread.
  constexpr int calls = 4;
  // Each pipeline waits until all of them have started, so the calls end only
  // when they run at the same time.
  const std::string gate = (dir.path() / "gate").string();
  fs::create_directory(gate);
  // Each pipeline adds one file to gate, then waits until gate holds four files before cat echoes
  // its input. Calls served one at a time would leave the first waiting until the client's 90 s
  // read timeout.
  const std::string spec =
      exec_spec("mktemp -p " + gate + " > /dev/null; while [ `ls " + gate + " | wc -l` -lt " +
                std::to_string(calls) + " ]; do sleep 0.05; done; cat");
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < calls; ++i) {
    // Each thread makes its own client and so its own connection, and each request is dispatched
    // on a thread of its own on the server.
    answers.push_back(std::async(std::launch::async, [&server, &spec, i] {
      auto client = server.client();
      auto r = client->Post("/mcp", tool_call(10 + i, "call", spec, std::to_string(i)),
                            "application/json");
      // A transport error becomes text that cannot match the expected answer.
      return r ? r->body : "error: " + httplib::to_string(r.error());
    }));
  }
  for (int i = 0; i < calls; ++i) {
    // Answer i must echo input i under id 10 + i, so answers swapped between connections fail the
    // comparison.
    EXPECT_EQ(answers[static_cast<std::size_t>(i)].get(),
              tool_answer(10 + i, std::to_string(i), false));
  }
  expect_clean_stop(server);
}

TEST(McpE2e, HttpCallOfAClientThatHangsUpIsCancelled) {
  Http_mcp server;
  const std::string body = tool_call(1, "call", slow_spec, "1");
  const int fd = connect_to(server.port());
  // A raw socket is used so the test can close the connection in the middle of a call. The body is
  // sent whole, with its exact length declared.
  const std::string text =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  const pid_t pid = server.pid();
  // The run directory shows the dispatch has started the pipeline before the client hangs up.
  ASSERT_TRUE(eventually([&] { return !e2e::run_dirs_of(pid).empty(); }));
  // The client gives up before the answer: the run is cancelled and removed.
  ::close(fd);
  // On the close, the server's poll sees the connection hang up and asks the dispatch to stop,
  // which cancels the run and removes its directory.
  EXPECT_TRUE(eventually([&] { return e2e::run_dirs_of(pid).empty(); }));
  // The server goes on serving.
  auto r = server.client()->Post("/mcp", request(json::Value::integer(1), "initialize"),
                                 "application/json");
  // A new request still succeeds, so cancelling one call leaves the listener and the connection
  // pool working.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, initialize_answer);
  expect_clean_stop(server);
}

TEST(McpE2e, HttpStopsOnSigtermAndCancelsTheCalls) {
  Http_mcp server;
  // The caller blocks in Post on the slow call and ignores its outcome. The jthread joins at the
  // end of the test, after the server has gone, so the Post has returned by then.
  std::jthread caller([&server] {
    auto client = server.client();
    client->Post("/mcp", tool_call(1, "call", slow_spec, "1"), "application/json");
  });
  const pid_t pid = server.pid();
  ASSERT_TRUE(eventually([&] { return !e2e::run_dirs_of(pid).empty(); }));
  // SIGTERM arrives while the call is running; serve cancels it before returning.
  expect_clean_stop(server);
  EXPECT_TRUE(e2e::run_dirs_of(pid).empty());
}

// ---------------------------------------------------------------- agents

// An agent whose model asks for a tool gets a refusal, and the call ends.
TEST(McpE2e, AgentToolCallsAreRefused) {
  // Counts the requests to the fake model: the first asks for a tool, and every later one gets a
  // text answer.
  std::atomic<int> answered{0};
  std::string denied_result;
  client::testing::Test_server model([&](httplib::Server& http, client::testing::Test_server&) {
    http.Post("/v1/messages", [&](const httplib::Request& req, httplib::Response& res) {
      // Builds one server-sent event, whose event name is the "type" member of its data.
      auto event = [](const std::string& data) {
        return "event: " + json::parse(data).find("type")->as_string() + "\ndata: " + data + "\n\n";
      };
      std::string out = event(R"({"type":"message_start","message":{"usage":)"
                              R"({"input_tokens":1,"output_tokens":1}}})");
      // The first reply asks for tool "read" with path a.txt and stops with reason tool_use.
      if (++answered == 1) {
        out += event(R"({"type":"content_block_start","index":0,"content_block":)"
                     R"({"type":"tool_use","id":"toolu_1","name":"read"}})") +
               event(R"({"type":"content_block_delta","index":0,"delta":)"
                     R"({"type":"input_json_delta","partial_json":"{\"path\":\"a.txt\"}"}})") +
               event(R"({"type":"content_block_stop","index":0})") +
               event(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},)"
                     R"("usage":{"output_tokens":2}})");
      } else {
        // The second request carries the conversation back. The first content block of its last
        // message is the tool result the agent produced, which is kept for the check below.
        const json::Value sent = json::parse(req.body);
        const json::Value& last = sent.find("messages")->items().back();
        denied_result = json::to_string(last.find("content")->items().at(0));
        // The text is "\"done\"", JSON text for the string done, which matches the agent's !string
        // output.
        out += event(R"({"type":"content_block_start","index":0,"content_block":)"
                     R"({"type":"text"}})") +
               event(R"({"type":"content_block_delta","index":0,"delta":)"
                     R"({"type":"text_delta","text":"\"done\""}})") +
               event(R"({"type":"content_block_stop","index":0})") +
               event(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},)"
                     R"("usage":{"output_tokens":2}})");
      }
      out += event(R"({"type":"message_stop"})");
      res.set_content(out, "text/event-stream");
    });
  });
  // A key is set only for this scope, so the provider finds one; the model here is the local fake
  // server.
  client::testing::Scoped_env key("ANTHROPIC_API_KEY", std::string("sk-test-key"));
  const std::string spec =
      "type Path = { path: string }\n"
      "let read : Path -> json = builtin(read)\n"
      "let a : !json -> !string = agent { provider: \"anthropic\", model: \"m-1\", endpoint: \"" +
      model.base_url() +
      "\", tools: [read] }\n"
      "let main : !json -> !string = sluice(input, output) { input ; a ; output }\n";
  Mcp_process mcp({});
  // The input is the JSON string "go".
  ASSERT_TRUE(mcp.write(tool_call(1, "call", spec, R"("go")") + "\n"));
  EXPECT_TRUE(mcp.wait_out_lines(1));
  mcp.close_input();
  const e2e::Result r = mcp.finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, tool_answer(1, R"("done")", false) + "\n");
  // The fake model is stopped before denied_result, which its handler wrote, is read.
  model.stop();
  // The refused tool call goes back to the model as an error tool_result with error tool_denied
  // and category denied, and the agent then finishes normally.
  EXPECT_EQ(denied_result, R"({"type":"tool_result","tool_use_id":"toolu_1","content":)"
                           R"("{\"error\":\"tool_denied\",\"category\":\"denied\",\"detail\":)"
                           R"(\"tool call denied by operator\"}","is_error":true})");
  EXPECT_TRUE(r.leftovers.empty()) << r.leftovers.front();
}

// ---------------------------------------------------------------- reference client

const fs::path peers_dir = fs::path(SLUICE_SOURCE_DIR) / "tests" / "peers";
const fs::path interop_client = peers_dir / "mcp_sdk_client.mjs";

// Runs the interop client with args; its standard output, and its status in
// status.
std::string run_interop(const std::string& node, const std::vector<std::string>& args, int& status,
                        std::string& err) {
  // Standard input is an empty file, and standard output and error go to files in a temporary
  // directory that are read once the client has exited.
  Temp_dir dir;
  std::vector<std::string> all = {interop_client.string()};
  all.insert(all.end(), args.begin(), args.end());
  const std::string in = dir.write("in", "");
  const pid_t pid = e2e::spawn_with_files(node, all, in, dir / "out", dir / "err");
  status = e2e::wait_status(pid);
  err = e2e::slurp(dir / "err");
  return e2e::slurp(dir / "out");
}

// What the interop client prints against sluice-mcp, whichever transport.
const std::string interop_expected =
    R"({"step":"server","value":{"name":"sluice-mcp","version":")" SLUICE_VERSION R"("}})"
    "\n"
    R"({"step":"capabilities","value":{"tools":{}}})"
    "\n"
    R"({"step":"tools","value":[{"name":"check","required":["source"]},)"
    R"({"name":"call","required":["source","input"]}]})"
    "\n"
    R"({"step":"check","value":{"content":[{"type":"text","text":"{\"ok\":true}"}]}})"
    "\n"
    R"({"step":"check_error","value":{"content":[{"type":"text","text":"{\"error\":)"
    R"(\"load_error\",\"category\":\"config\",\"detail\":\"<mcp:check>: syntax error at line )"
    R"(2, column 1\"}"}],"isError":true}})"
    "\n"
    R"({"step":"call","value":{"content":[{"type":"text","text":"{\"y\":42}"}]}})"
    "\n";

// Declares a variable with the given name holding the path of node. The test is skipped when node
// is not installed, but fails when the reference SDK is missing from the test peers.
#define REQUIRE_NODE(node)                                                              \
  std::optional<std::string> node = runtime::testing::find_program("node");             \
  if (!node) {                                                                          \
    GTEST_SKIP() << "node is not installed: the reference MCP client cannot run";       \
  }                                                                                     \
  ASSERT_TRUE(fs::exists(peers_dir / "node_modules" / "@modelcontextprotocol" / "sdk")) \
      << "the test peers are not installed: run scripts/install-deps.sh"

TEST(McpE2e, ReferenceClientOverStdio) {
  REQUIRE_NODE(node);
  // Here the node client starts sluice-mcp, so no Result reports leftovers; take_orphans below is
  // what checks that no process was left behind.
  e2e::adopt_orphans();
  int status = -1;
  std::string err;
  // "stdio" makes the client start the given binary and speak over its pipes.
  const std::string out = run_interop(*node, {"stdio", SLUICE_MCP_BIN}, status, err);
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(out, interop_expected) << err;
  EXPECT_TRUE(e2e::take_orphans().empty());
}

TEST(McpE2e, ReferenceClientOverHttp) {
  REQUIRE_NODE(node);
  Http_mcp server;
  int status = -1;
  std::string err;
  // "http" makes the client post to the server's URL; the server is then stopped and checked like
  // the others.
  const std::string out = run_interop(*node, {"http", server.url()}, status, err);
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(out, interop_expected) << err;
  expect_clean_stop(server);
}

}  // namespace
