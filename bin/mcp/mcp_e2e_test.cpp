// End-to-end tests of the built sluice-mcp: the line transport driven line by
// line over pipes, the HTTP transport driven with a real HTTP client and with
// raw sockets (to see what is answered before a body is sent), signals, and
// the reference MCP client library over both transports. Every test checks
// that the server leaves no run directory or child process behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/client/client_test_support.h"
#include "lib/language/json.h"
#include "sluice_test_paths.h"
#include "tests/e2e_support.h"

namespace {

namespace fs = std::filesystem;
namespace json = language::json;
using e2e::Pipe_reader;
using e2e::Temp_dir;

// ---------------------------------------------------------------- programs

const std::string map_spec =
    "type In = { x: int }\n"
    "type Out = { y: int }\n"
    "let main : !In -> !Out = sluice(input, output) { input ; map({y: x * 2}) ; output }\n";

std::string exec_spec(const std::string& script) {
  return "let up : !json -> !json = exec { cmd: \"/bin/sh\", args: [\"-c\", \"" + script +
         "\"] }\n"
         "let main : !json -> !json = sluice(input, output) { input ; up ; output }\n";
}

// A pipeline that never ends by itself: its one child sleeps.
const std::string slow_spec = exec_spec("exec sleep 600");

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

// The expected response to a tools/call: a tool result with text.
std::string tool_answer(int id, const std::string& text, bool is_error) {
  std::string quoted;
  json::write_string(quoted, text);
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"result":{"content":[{"type":"text","text":)" + quoted + "}]" +
         (is_error ? R"(,"isError":true)" : "") + "}}";
}

// The text of a tools/call response.
std::string tool_text(const std::string& response) {
  const json::Value v = json::parse(response);
  const json::Value* result = v.find("result");
  if (result == nullptr) {
    return "<no result: " + response + ">";
  }
  return result->find("content")->items().at(0).find("text")->as_string();
}

const std::string initialize_answer =
    R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":)"
    R"({"tools":{}},"serverInfo":{"name":"sluice-mcp","version":")" SLUICE_VERSION R"("}}})";

// ---------------------------------------------------------------- processes

// Waits until done() holds or the deadline passes; true when it holds.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = e2e::program_deadline) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// sluice-mcp with its standard input, output and error on pipes. Killed and
// reaped at the end of the test if it is still running.
class Mcp_process {
 public:
  explicit Mcp_process(std::vector<std::string> args) {
    e2e::adopt_orphans();
    int in[2];
    int out[2];
    int err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    args.insert(args.begin(), SLUICE_MCP_BIN);
    std::vector<char*> argv = e2e::c_args(args);
    const int rc = ::posix_spawn(&pid_, SLUICE_MCP_BIN, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = std::make_unique<Pipe_reader>(out[0]);
    err_ = std::make_unique<Pipe_reader>(err[0]);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    }
  }
  ~Mcp_process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      e2e::wait_status(pid_);
      e2e::take_orphans();
    }
    close_input();
  }
  Mcp_process(const Mcp_process&) = delete;
  Mcp_process& operator=(const Mcp_process&) = delete;

  pid_t pid() const { return pid_; }

  bool write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(in_, text.data(), text.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_input() {
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
  }

  // Waits until the output holds count lines; the output so far.
  std::string wait_lines(std::size_t count) {
    out_->wait_until([count](const std::string& text) {
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count;
    });
    return snapshot(*out_);
  }
  // Waits until standard error contains text; whether it does.
  bool wait_err(const std::string& text) {
    return err_->wait_until(
        [&text](const std::string& err) { return err.find(text) != std::string::npos; });
  }

  // Waits for the exit; the status (code, or 128 + signal). What the program
  // left behind goes to leftovers.
  int wait() {
    const int status = e2e::wait_status(pid_);
    leftovers = e2e::run_dirs_of(pid_);
    for (std::string& orphan : e2e::take_orphans()) {
      leftovers.push_back("process " + orphan);
    }
    pid_ = -1;
    close_input();
    return status;
  }
  std::string out() { return out_->finish(); }
  std::string err() { return err_->finish(); }

  std::vector<std::string> leftovers;

 private:
  static std::string snapshot(Pipe_reader& reader) {
    std::string copy;
    reader.wait_until([&copy](const std::string& text) {
      copy = text;
      return true;
    });
    return copy;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  std::unique_ptr<Pipe_reader> out_;
  std::unique_ptr<Pipe_reader> err_;
};

// A port on 127.0.0.1 that was free a moment ago.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// sluice-mcp --http on a free port, up once it has said where it listens.
// A port taken meanwhile by someone else is retried with another.
class Http_mcp {
 public:
  explicit Http_mcp(const std::vector<std::string>& extra = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      std::vector<std::string> args = {"--http", std::to_string(port_)};
      args.insert(args.end(), extra.begin(), extra.end());
      process_ = std::make_unique<Mcp_process>(args);
      const std::string line = "sluice-mcp: listening on " + url() + "\n";
      if (process_->wait_err(line)) {
        return;
      }
      process_->wait();
      const std::string err = process_->err();
      if (err.find("Address already in use") == std::string::npos) {
        throw std::runtime_error("sluice-mcp --http did not start: " + err);
      }
    }
    throw std::runtime_error("no port could be bound");
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  Mcp_process& process() { return *process_; }

  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(std::chrono::seconds(90));
    c->set_connection_timeout(std::chrono::seconds(10));
    return c;
  }

  // Stops the server with SIGTERM; its exit status.
  int stop() {
    ::kill(process_->pid(), SIGTERM);
    return process_->wait();
  }

 private:
  int port_ = 0;
  std::unique_ptr<Mcp_process> process_;
};

// A new connection to 127.0.0.1:port; the caller closes it.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

// Sends text on a new connection and reads until the response head is in,
// plus a body of its Content-Length, or the server closes, or 60 s pass.
// Only the bytes given are sent: a declared body may be missing.
std::string raw_exchange(int port, const std::string& text) {
  const int fd = connect_to(port);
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
      const std::size_t cl = got.find("Content-Length: ");
      if (cl != std::string::npos && cl < head_end) {
        length = std::stoul(got.substr(cl + 16));
      }
      if (got.size() >= head_end + 4 + length) {
        break;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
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
  return response.substr(0, response.find("\r\n"));
}

// The lines of a standard error text other than the messaging contexts'
// lifetimes, which are written whatever the log level.
std::string unexpected_err_lines(const std::string& err) {
  std::string out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(R"({"log":"info","event":"zmq_ctx",)", 0) != 0 &&
        line.rfind(R"({"log":"info","event":"fabric_ctx",)", 0) != 0) {
      out += line + "\n";
    }
  }
  return out;
}

// ---------------------------------------------------------------- line transport

TEST(McpE2e, LineTransportAnswersLineByLine) {
  Mcp_process mcp({});
  // Each request is answered before the next is sent; a notification gets no
  // line, which the next answer shows.
  struct Step {
    std::string line;
    // Empty: no answer expected.
    std::string answer;
  };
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
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    ASSERT_TRUE(mcp.write(step.line + "\n"));
    if (step.answer.empty()) {
      continue;
    }
    expected += step.answer + "\n";
    EXPECT_EQ(mcp.wait_lines(++lines), expected);
  }
  mcp.close_input();
  EXPECT_EQ(mcp.wait(), 0);
  EXPECT_EQ(mcp.out(), expected);
  EXPECT_EQ(unexpected_err_lines(mcp.err()), "");
  EXPECT_TRUE(mcp.leftovers.empty()) << mcp.leftovers.front();
}

TEST(McpE2e, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, SLUICE_VERSION "\n", ""},
      {{"--http", "70000"}, 2, "", "invalid port: 70000\n"},
      {{"--http", "x", "--version"}, 0, SLUICE_VERSION "\n", ""},
      {{"--max-body-bytes", "lots"}, 2, "", "invalid max body bytes: lots\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Mcp_process mcp(c.args);
    EXPECT_EQ(mcp.wait(), c.status);
    EXPECT_EQ(mcp.out(), c.out);
    EXPECT_EQ(mcp.err(), c.err);
  }
}

TEST(McpE2e, LineTransportEndsOnSigtermAndCancelsTheCall) {
  Mcp_process mcp({});
  ASSERT_TRUE(mcp.write(tool_call(1, "call", slow_spec, "1") + "\n"));
  ASSERT_TRUE(eventually([&] { return !e2e::run_dirs_of(mcp.pid()).empty(); }));
  ::kill(mcp.pid(), SIGTERM);
  const pid_t pid = mcp.pid();
  EXPECT_EQ(mcp.wait(), 128 + SIGTERM);
  EXPECT_TRUE(mcp.leftovers.empty()) << mcp.leftovers.front();
  EXPECT_TRUE(e2e::run_dirs_of(pid).empty());
  const std::string out = mcp.out();
  EXPECT_EQ(json::parse(tool_text(out)).find("detail")->as_string(), "pipeline cancelled") << out;
}

// ---------------------------------------------------------------- HTTP transport

TEST(McpE2e, HttpAnswersEachStatusOfItsOrder) {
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
      if (c.method == "POST") {
        return client->Post(c.path.c_str(), c.headers, c.body, c.content_type.c_str());
      }
      if (c.method == "GET") {
        return client->Get(c.path.c_str(), c.headers);
      }
      return client->Delete(c.path.c_str(), c.headers, c.body, c.content_type.c_str());
    }();
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.answer);
    if (c.status == 200) {
      EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    }
  }
  EXPECT_EQ(server.stop(), 128 + SIGTERM);
  EXPECT_TRUE(server.process().leftovers.empty()) << server.process().leftovers.front();
}

TEST(McpE2e, HttpRefusesFromTheHeadBeforeTheBodyIsSent) {
  Http_mcp server({"--max-body-bytes", "100"});
  const std::string head =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  // The declared body is never sent: each answer comes from the head alone.
  EXPECT_EQ(status_line(raw_exchange(server.port(), head + "Content-Length: 2000000\r\n\r\n")),
            "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(status_line(raw_exchange(server.port(), head + "Origin: http://evil.example\r\n"
                                                           "Content-Length: 50\r\n\r\n")),
            "HTTP/1.1 403 Forbidden");
  // A client that waits for "100 Continue" before it sends the body is told
  // the refusal instead.
  EXPECT_EQ(status_line(raw_exchange(server.port(), head + "Expect: 100-continue\r\n"
                                                           "Content-Length: 101\r\n\r\n")),
            "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(status_line(raw_exchange(server.port(),
                                     "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Expect: 100-continue\r\n"
                                     "Content-Length: 10\r\n\r\n")),
            "HTTP/1.1 415 Unsupported Media Type");
  EXPECT_EQ(status_line(raw_exchange(server.port(), head + "Expect: 100-continue\r\n"
                                                           "Content-Length: 10\r\n\r\n")),
            "HTTP/1.1 100 Continue");
  // A body of exactly the limit is taken; one byte more is not.
  const std::string padded =
      request(json::Value::integer(1), "initialize") +
      std::string(100 - request(json::Value::integer(1), "initialize").size(), ' ');
  const std::string taken =
      raw_exchange(server.port(), head + "Content-Length: 100\r\n\r\n" + padded);
  EXPECT_EQ(status_line(taken), "HTTP/1.1 200 OK");
  EXPECT_EQ(taken.substr(taken.find("\r\n\r\n") + 4), initialize_answer);
  EXPECT_EQ(
      status_line(raw_exchange(server.port(), head + "Content-Length: 101\r\n\r\n" + padded + " ")),
      "HTTP/1.1 413 Payload Too Large");
  // A body without a declared length is cut off at the limit.
  const std::string chunk(64, ' ');
  EXPECT_EQ(
      status_line(raw_exchange(server.port(), head +
                                                  "Transfer-Encoding: chunked\r\n\r\n"
                                                  "40\r\n" +
                                                  chunk + "\r\n40\r\n" + chunk + "\r\n0\r\n\r\n")),
      "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(server.stop(), 128 + SIGTERM);
  EXPECT_TRUE(server.process().leftovers.empty()) << server.process().leftovers.front();
}

TEST(McpE2e, HttpServesParallelCallsEachWithItsOwnRun) {
  Http_mcp server;
  Temp_dir dir;
  constexpr int calls = 4;
  // Each pipeline waits until all of them have started, so the calls end only
  // when they run at the same time.
  const std::string gate = (dir.path() / "gate").string();
  fs::create_directory(gate);
  const std::string spec =
      exec_spec("mktemp -p " + gate + " > /dev/null; while [ `ls " + gate + " | wc -l` -lt " +
                std::to_string(calls) + " ]; do sleep 0.05; done; cat");
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < calls; ++i) {
    answers.push_back(std::async(std::launch::async, [&server, &spec, i] {
      auto client = server.client();
      auto r = client->Post("/mcp", tool_call(10 + i, "call", spec, std::to_string(i)),
                            "application/json");
      return r ? r->body : "error: " + httplib::to_string(r.error());
    }));
  }
  for (int i = 0; i < calls; ++i) {
    EXPECT_EQ(answers[static_cast<std::size_t>(i)].get(),
              tool_answer(10 + i, std::to_string(i), false));
  }
  EXPECT_EQ(server.stop(), 128 + SIGTERM);
  EXPECT_TRUE(server.process().leftovers.empty()) << server.process().leftovers.front();
}

TEST(McpE2e, HttpCallOfAClientThatHangsUpIsCancelled) {
  Http_mcp server;
  const std::string body = tool_call(1, "call", slow_spec, "1");
  const int fd = connect_to(server.port());
  const std::string text =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  const pid_t pid = server.process().pid();
  ASSERT_TRUE(eventually([&] { return !e2e::run_dirs_of(pid).empty(); }));
  // The client gives up before the answer: the run is cancelled and removed.
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return e2e::run_dirs_of(pid).empty(); }));
  // The server goes on serving.
  auto r = server.client()->Post("/mcp", request(json::Value::integer(1), "initialize"),
                                 "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, initialize_answer);
  EXPECT_EQ(server.stop(), 128 + SIGTERM);
  EXPECT_TRUE(server.process().leftovers.empty()) << server.process().leftovers.front();
}

TEST(McpE2e, HttpStopsOnSigtermAndCancelsTheCalls) {
  Http_mcp server;
  std::jthread caller([&server] {
    auto client = server.client();
    client->Post("/mcp", tool_call(1, "call", slow_spec, "1"), "application/json");
  });
  const pid_t pid = server.process().pid();
  ASSERT_TRUE(eventually([&] { return !e2e::run_dirs_of(pid).empty(); }));
  EXPECT_EQ(server.stop(), 128 + SIGTERM);
  EXPECT_TRUE(server.process().leftovers.empty()) << server.process().leftovers.front();
  EXPECT_TRUE(e2e::run_dirs_of(pid).empty());
}

// ---------------------------------------------------------------- agents

// An agent whose model asks for a tool gets a refusal, and the call ends.
TEST(McpE2e, AgentToolCallsAreRefused) {
  std::atomic<int> answered{0};
  std::string denied_result;
  client::testing::Test_server model([&](httplib::Server& http, client::testing::Test_server&) {
    http.Post("/v1/messages", [&](const httplib::Request& req, httplib::Response& res) {
      auto event = [](const std::string& data) {
        return "event: " + json::parse(data).find("type")->as_string() + "\ndata: " + data + "\n\n";
      };
      std::string out = event(R"({"type":"message_start","message":{"usage":)"
                              R"({"input_tokens":1,"output_tokens":1}}})");
      if (++answered == 1) {
        out += event(R"({"type":"content_block_start","index":0,"content_block":)"
                     R"({"type":"tool_use","id":"toolu_1","name":"read"}})") +
               event(R"({"type":"content_block_delta","index":0,"delta":)"
                     R"({"type":"input_json_delta","partial_json":"{\"path\":\"a.txt\"}"}})") +
               event(R"({"type":"content_block_stop","index":0})") +
               event(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},)"
                     R"("usage":{"output_tokens":2}})");
      } else {
        const json::Value sent = json::parse(req.body);
        const json::Value& last = sent.find("messages")->items().back();
        denied_result = json::to_string(last.find("content")->items().at(0));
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
  client::testing::Scoped_env key("ANTHROPIC_API_KEY", std::string("sk-test-key"));
  const std::string spec =
      "type Path = { path: string }\n"
      "let read : Path -> json = builtin(read)\n"
      "let a : !json -> !string = agent { provider: \"anthropic\", model: \"m-1\", endpoint: \"" +
      model.base_url() +
      "\", tools: [read] }\n"
      "let main : !json -> !string = sluice(input, output) { input ; a ; output }\n";
  Mcp_process mcp({});
  ASSERT_TRUE(mcp.write(tool_call(1, "call", spec, R"("go")") + "\n"));
  EXPECT_EQ(mcp.wait_lines(1), tool_answer(1, R"("done")", false) + "\n");
  mcp.close_input();
  EXPECT_EQ(mcp.wait(), 0);
  model.stop();
  EXPECT_EQ(denied_result, R"({"type":"tool_result","tool_use_id":"toolu_1","content":)"
                           R"("{\"error\":\"tool_denied\",\"category\":\"denied\",\"detail\":)"
                           R"(\"tool call denied by operator\"}","is_error":true})");
  EXPECT_TRUE(mcp.leftovers.empty()) << mcp.leftovers.front();
}

// ---------------------------------------------------------------- reference client

// The node executable found in PATH.
std::optional<std::string> find_node() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) {
      continue;
    }
    const fs::path candidate = fs::path(dir) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return std::nullopt;
}

const fs::path peers_dir = fs::path(SLUICE_SOURCE_DIR) / "tests" / "peers";
const fs::path interop_client = peers_dir / "mcp_sdk_client.mjs";

// Runs the interop client with args; its standard output, and its status in
// status.
std::string run_interop(const std::string& node, const std::vector<std::string>& args, int& status,
                        std::string& err) {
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

#define REQUIRE_NODE(node)                                                              \
  std::optional<std::string> node = find_node();                                        \
  if (!node) {                                                                          \
    GTEST_SKIP() << "node is not installed: the reference MCP client cannot run";       \
  }                                                                                     \
  ASSERT_TRUE(fs::exists(peers_dir / "node_modules" / "@modelcontextprotocol" / "sdk")) \
      << "the test peers are not installed: run scripts/install-deps.sh"

TEST(McpE2e, ReferenceClientOverStdio) {
  REQUIRE_NODE(node);
  e2e::adopt_orphans();
  int status = -1;
  std::string err;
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
  const std::string out = run_interop(*node, {"http", server.url()}, status, err);
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(out, interop_expected) << err;
  EXPECT_EQ(server.stop(), 128 + SIGTERM);
  EXPECT_TRUE(server.process().leftovers.empty()) << server.process().leftovers.front();
}

}  // namespace
