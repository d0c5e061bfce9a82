// Tool dispatch tests: the loop driven over real pipes, with real children
// (/bin/sh, scripts standing in for the runner program), a temporary
// document root and a stand-in MCP server written in sh.
#include "lib/sluice/tool_dispatch.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/language/json.h"
#include "lib/runtime/spec.h"
#include "lib/sluice/run.h"
#include "lib/sluice/test_support.h"
#include "lib/spawn/spawn_lib.h"

namespace sluice::tool_dispatch {
namespace {

namespace fs = std::filesystem;
namespace json = language::json;
namespace syntax = language::syntax;
using runtime::unique_fd::Unique_fd;
using test_support::Temp_dir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A closed pipe must surface as a write error, as in the programs.
const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);

// Reads the whole file as raw bytes; a file that cannot be opened, such as the cmdline of a
// process that has just exited, gives an empty string instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An executable script in dir.
std::string script(const Temp_dir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir / name;
  // The temporary stream is flushed and closed at the end of this statement, so the script is
  // complete on disk before chmod makes it executable and before anything runs it.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

// Options for the agent "agent" over source: its tools are the tool
// bindings named in tools (every tool binding when empty).
Loop_options options_for(const std::string& source, const std::vector<std::string>& tools = {}) {
  // The program and its type environment come from one load, so the bindings kept below and the
  // environment shared with the loop agree.
  auto [program, env] = runtime::spec::load_program(source);
  Loop_options o;
  o.agent = "agent";
  o.program = program;
  o.env = std::make_shared<const language::validation::Type_env>(env);
  for (const syntax::Binding& b : program.bindings) {
    // With an empty list every binding the validator calls a tool binding is taken; otherwise
    // exactly the named ones. For example, {"twice"} keeps only twice, so another tool binding in
    // the same program is not this agent's.
    const bool named = std::find(tools.begin(), tools.end(), b.name) != tools.end();
    if (tools.empty() ? language::validation::is_tool_binding(b) : named) {
      o.tools.push_back(b);
    }
  }
  return o;
}

// The loop on its own thread, fed and read through pipes.
class Harness {
 public:
  // Both pipes are close-on-exec, so children the loop spawns do not inherit these ends; an
  // inherited request write end would keep the loop from ever seeing end of input.
  explicit Harness(const Loop_options& options) : options_(options) {
    int req[2];
    int resp[2];
    if (::pipe2(req, O_CLOEXEC) != 0 || ::pipe2(resp, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2");
    }
    // The test keeps the request write end and the response read end; the other two ends are moved
    // into the loop's thread, which owns and closes them.
    requests_ = Unique_fd(req[1]);
    responses_ = Unique_fd(resp[0]);
    // The lambda is mutable so its captured descriptors can be moved into tool_dispatch_loop;
    // ended_ is set only after the loop has returned.
    loop_ = std::jthread([this, in = Unique_fd(req[0]), out = Unique_fd(resp[1])]() mutable {
      tool_dispatch_loop(std::move(in), std::move(out), options_, shutdown_.get_token());
      ended_.store(true);
    });
  }
  ~Harness() {
    // Both stop signals are given: the stop request and end of input. loop_ is declared last, so
    // it is destroyed first and joins the thread while the descriptors, buffer and stop source it
    // uses still exist.
    shutdown_.request_stop();
    requests_.reset();
  }

  void send(const std::string& id, const std::string& name, const std::string& input) {
    // The line is built by concatenation: id and name are put in unescaped, so they must not hold
    // quotes or backslashes, and input must already be JSON text.
    send_line(R"({"id":")" + id + R"(","name":")" + name + R"(","input":)" + input + "}");
  }
  void send_line(const std::string& line) {
    // One request per line; the ASSERT fails the test on a short or failed write and returns from
    // this function only.
    const std::string text = line + "\n";
    ASSERT_EQ(::write(requests_.get(), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }
  // Closing the write end is the end of input the loop sees; later send calls would write to a
  // closed descriptor.
  void end_requests() { requests_.reset(); }
  // Asks the loop to stop while its input stays open.
  void shutdown() { shutdown_.request_stop(); }

  // The next response line; nothing at the end of the responses or after a
  // generous deadline.
  std::optional<std::string> next() {
    for (;;) {
      // Lines already buffered come out first, so several responses that arrive in one read are
      // handed out one at a time before poll is called again.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{.fd = responses_.get(), .events = POLLIN, .revents = 0};
      // poll gives 0 on timeout and -1 on error; both end the wait as a failure after 60000 ms at
      // most.
      if (::poll(&p, 1, 60000) <= 0) {
        ADD_FAILURE() << "no response within 60 s";
        return std::nullopt;
      }
      char chunk[4096];
      const ssize_t n = ::read(responses_.get(), chunk, sizeof chunk);
      // A read of 0 means the loop closed its output; a partial line left in buf_ without a
      // newline is never returned.
      if (n <= 0) {
        return std::nullopt;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The response to a single request: sends it, reads one line.
  json::Value call(const std::string& name, const std::string& input) {
    // Ids run c1, c2, ... because the counter is incremented before use. The answer is taken as
    // the next line whatever its id, so call suits only one request in flight at a time.
    send("c" + std::to_string(++calls_), name, input);
    std::optional<std::string> line = next();
    // With no line, a default Value is returned, which content reads as "(no content)" and
    // is_error reads as false.
    return line ? json::parse(*line) : json::Value();
  }

  // Every response until the loop closes its output.
  std::vector<std::string> rest() {
    std::vector<std::string> out;
    // Stops at end of output, or on a timeout, which also records a failure through next.
    while (auto line = next()) {
      out.push_back(*line);
    }
    return out;
  }

  bool ended() const { return ended_.load(); }
  void join() { loop_.join(); }

 private:
  // A reference: the options given to the constructor must outlive the harness and its thread.
  const Loop_options& options_;
  std::stop_source shutdown_;
  Unique_fd requests_;
  Unique_fd responses_;
  std::string buf_;
  int calls_ = 0;
  // Atomic because the loop thread writes it while the test thread may read it.
  std::atomic<bool> ended_{false};
  std::jthread loop_;
};

std::string content(const json::Value& response) {
  const json::Value* c = response.find("content");
  // A missing or non-string content becomes a fixed marker text, so expectations fail with a
  // readable value instead of crashing.
  return c != nullptr && c->is_string() ? c->as_string() : "(no content)";
}

bool is_error(const json::Value& response) {
  const json::Value* e = response.find("is_error");
  // False unless is_error is present, a boolean and true.
  return e != nullptr && e->is_bool() && e->as_bool();
}

// The error record in an error response.
json::Value error_of(const json::Value& response) {
  EXPECT_TRUE(is_error(response)) << json::to_string(response);
  try {
    return json::parse(content(response));
  } catch (const json::Parse_error&) {
    return json::Value();
  }
}

std::string field(const json::Value& v, std::string_view key) {
  // Missing or non-string fields read as "(none)", so a comparison against an expected string
  // fails visibly.
  const json::Value* f = v.find(key);
  return f != nullptr && f->is_string() ? f->as_string() : "(none)";
}

// Processes whose command line contains marker.
int processes_with(const std::string& marker) {
  // Counts processes, not matches: each numeric entry under /proc is one process and adds at most
  // 1.
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Skips entries that are not process ids, such as self.
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::string cmdline = slurp(entry.path() / "cmdline");
    // Arguments in cmdline are separated by NUL bytes; turning them into spaces lets a marker
    // match across them, e.g. "sleep\0" followed by a duration reads as "sleep 31.4159 ".
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    n += cmdline.find(marker) != std::string::npos ? 1 : 0;
  }
  return n;
}

// ------------------------------------------------------------------- tests

TEST(ToolDispatch, ResponsesAndErrorRecordsHaveTheirFixedShape) {
  // The response line keeps the fixed key order id, content, is_error, with content escaped as a
  // JSON string; the error record puts the server name last as source.
  EXPECT_EQ(response_line(Tool_response{.id = "a", .content = "[1]", .is_error = false}),
            R"({"id":"a","content":"[1]","is_error":false})");
  EXPECT_EQ(tool_error_response("srv", "b", runtime::error::Category::denied, "tool_denied", "no")
                .content,
            R"({"error":"tool_denied","category":"denied","detail":"no","source":"srv"})");
}

TEST(ToolDispatch, NamesThatAreNeitherToolsNorMcpToolsAreUnknown) {
  // "other" is a tool of the program, but not one of this agent's.
  Loop_options o = options_for(
      "let c : int -> (int, int) = copy\n"
      "let twice : int -> json = tool { process: \"c\" }\n"
      "let other : int -> json = tool { process: \"c\" }\n",
      {"twice"});
  // The same loop answers both the refused names and the agent's own tool, so a refusal leaves the
  // loop running.
  Harness h(o);
  // Each literal is copied into name; "other" is a tool binding of the program but not in this
  // agent's list, so it is refused exactly like "nope".
  for (const std::string name : {"nope", "other"}) {
    const json::Value e = error_of(h.call(name, "1"));
    EXPECT_EQ(field(e, "error"), "unknown_tool");
    EXPECT_EQ(field(e, "category"), "not_found");
    EXPECT_EQ(field(e, "detail"), "unknown tool: " + name + " (not found in any MCP server)");
  }
  EXPECT_EQ(content(h.call("twice", "1")), "[1,1]");
}

TEST(ToolDispatch, ProcessBindingToolsRunInPlace) {
  Loop_options o = options_for(
      "type Q = { q: string }\n"
      "let c : int -> (int, int) = copy\n"
      "let twice : int -> json = tool { process: \"c\" }\n"
      "let same : !json -> !json = id\n"
      "let ident : json -> json = tool { process: \"same\" }\n"
      "let drop : !json -> !unit = discard\n"
      "let nothing : json -> unit = tool { process: \"drop\" }\n"
      "let fmt : json -> string = tool { process: \"fj\" }\n"
      "let fj : !json -> !string = _format_json\n"
      "let pj : !string -> !json = _parse_json\n"
      "let parse : string -> json = tool { process: \"pj\" }\n"
      "let u : !Q -> !string = map(q)\n"
      "let getq : Q -> string = tool u\n"
      "let badmap : Q -> int = tool { process: \"bad\" }\n"
      "let f : !int -> !int = filter(. > 1)\n"
      "let tf : int -> int = tool { process: \"f\" }\n"
      "let m : !int -> !int = merge\n"
      "let tm : int -> int = tool { process: \"m\" }\n"
      "let e : !int -> !int = exec { cmd: \"cat\" }\n"
      "let te : int -> int = tool { process: \"e\" }\n"
      "let tz : int -> int = tool { process: \"z\" }\n"
      "let tn : int -> json = tool { process: \"twice\" }\n"
      "let missing : int -> int = tool { process: \"absent\" }\n"
      "let plain : int -> int = tool { kind: \"x\" }\n"
      "let inc : int -> int = map(. + 1)\n");
  // Returns a copy, so the edits below do not touch bindings already in the program.
  const auto binding = [&](const std::string& name) {
    for (const syntax::Binding& b : o.program.bindings) {
      if (b.name == name) {
        return b;
      }
    }
    throw std::runtime_error("no binding " + name);
  };
  // An operator only the compiler makes, and a map whose declared output
  // its expression does not give (which the loader would refuse).
  syntax::Binding z = binding("f");
  z.name = "z";
  z.impl = syntax::Structural::empty;
  // A copy of map(q), which yields a string, but declared with the filter's int output, so
  // badmap's result cannot pass output validation.
  syntax::Binding bad = binding("u");
  bad.name = "bad";
  bad.output = binding("f").output;
  // Appended after options_for chose the tools, so z and bad are not tools themselves, only
  // processes that tz and badmap refer to by name; they also skip the loader's checks.
  o.program.bindings.push_back(z);
  o.program.bindings.push_back(bad);
  Harness h(o);
  struct Case {
    const char* tool;
    const char* input;
    bool error;
    const char* expected;  // the content, or the error code
    const char* detail;    // the error's detail (prefix)
  };
  // The rows run in order on one loop. For example, twice on 7 gives [7,7] because copy duplicates
  // its input into a pair, nothing gives null since discard yields unit, and fmt gives a JSON
  // string holding the formatted text. filter and merge are refused as not total, a tool whose
  // process is another tool is a nesting error, and an absent process or a tool with none of the
  // three kinds of impl is an mcp_error.
  const Case cases[] = {
      {"twice", "7", false, "[7,7]", ""},
      {"ident", R"({"a":[1]})", false, R"({"a":[1]})", ""},
      {"nothing", "3", false, "null", ""},
      {"fmt", R"({"a":1})", false, R"("{\"a\":1}")", ""},
      {"parse", R"("[1,2]")", false, "[1,2]", ""},
      {"parse", R"("[1,")", true, "parse_error", "parse_json: "},
      {"getq", R"({"q":"hello"})", false, R"("hello")", ""},
      {"inc", "41", false, "42", ""},
      {"badmap", R"({"q":"x"})", true, "validation_error", "output validation failed:\n"},
      {"tf", "1", true, "tool_not_lowerable", "cannot lower filter to a tool (not total)"},
      {"tm", "1", true, "tool_not_lowerable", "cannot lower merge to a tool (not total)"},
      {"te", "1", true, "tool_not_supported",
       "exec lowering via tool dispatch not yet implemented"},
      {"tz", "1", true, "internal_error", "compiler-internal morphism, not a tool"},
      {"tn", "1", true, "tool_nesting_error", "cannot nest tool inside tool"},
      {"missing", "1", true, "mcp_error", "tool missing: process 'absent' not found"},
      {"plain", "1", true, "mcp_error", "tool requires 'process', 'mcp', or structural impl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input);
    const json::Value r = h.call(c.tool, c.input);
    // Success rows compare the whole content; error rows compare the code and only the start of
    // detail, since details such as validation messages carry more text after their prefix.
    if (!c.error) {
      EXPECT_FALSE(is_error(r));
      EXPECT_EQ(content(r), c.expected);
      continue;
    }
    const json::Value e = error_of(r);
    EXPECT_EQ(field(e, "error"), c.expected);
    EXPECT_THAT(field(e, "detail"), StartsWith(c.detail));
  }
}

TEST(ToolDispatch, InputsAreCheckedAndUnwrappedForNonRecordTypes) {
  Loop_options o = options_for(
      "type Q = { q: string }\n"
      "let c : int -> (int, int) = copy\n"
      "let twice : int -> json = tool { process: \"c\" }\n"
      "let u : !Q -> !string = map(q)\n"
      "let getq : Q -> string = tool u\n");
  Harness h(o);
  // The model's form for a non-record input, and the bare value.
  EXPECT_EQ(content(h.call("twice", R"({"input":3})")), "[3,3]");
  EXPECT_EQ(content(h.call("twice", "3")), "[3,3]");
  // A record input is never unwrapped.
  EXPECT_EQ(content(h.call("getq", R"({"q":"x"})")), R"("x")");
  // Each input fails for a different reason: a wrapped value of the wrong type, a record field of
  // the wrong type, and a wrapped record, which is checked as it stands since records are never
  // unwrapped.
  for (const auto& [name, input] :
       std::vector<std::pair<std::string, std::string>>{{"twice", R"({"input":"three"})"},
                                                        {"getq", R"({"q":1})"},
                                                        {"getq", R"({"input":{"q":"x"}})"}}) {
    SCOPED_TRACE(input);
    const json::Value e = error_of(h.call(name, input));
    EXPECT_EQ(field(e, "error"), "mcp_error");
    EXPECT_EQ(field(e, "category"), "unavailable");
    EXPECT_THAT(field(e, "detail"), StartsWith("input validation failed: "));
  }
}

TEST(ToolDispatch, MalformedRequestsAreSkippedOrAnswered) {
  Loop_options o = options_for("let c : int -> (int, int) = copy\n");
  Harness h(o);
  // Exactly one of these four lines is answered, with a dispatch_error; had any other been
  // answered, the call below would read that stray line instead of [2,2].
  h.send_line("not json");
  h.send_line(R"({"name":"c","input":1})");
  h.send_line("");
  h.send_line(R"({"id":"x","input":1})");
  // value_or("null") turns a missing line into null, which then fails in error_of instead of
  // throwing from value().
  const json::Value e = error_of(json::parse(h.next().value_or("null")));
  EXPECT_EQ(field(e, "error"), "dispatch_error");
  EXPECT_EQ(content(h.call("c", "2")), "[2,2]");
}

TEST(ToolDispatch, ApprovalsAreAskedOnceEachAndAlwaysIsRemembered) {
  Loop_options o = options_for(
      "let c : int -> (int, int) = copy\n"
      "let inc : int -> int = map(. + 1)\n"
      "let dec : int -> int = map(. - 1)\n");
  std::mutex mu;
  std::vector<Approval_request> asked;
  // The callback records under a mutex because the loop may call it from its own threads. c is
  // approved with "always" remembered, inc is approved without remembering, and every other tool
  // is denied.
  o.approval = [&](const Approval_request& r, const std::stop_token&) {
    std::scoped_lock lock(mu);
    asked.push_back(r);
    if (r.tool == "c") {
      return Approval_decision{.approved = true, .remember = "always"};
    }
    return Approval_decision{.approved = r.tool == "inc", .remember = std::nullopt};
  };
  Harness h(o);
  // Five calls but only four approval requests: the second c call is not asked because "always"
  // was remembered for c.
  EXPECT_EQ(content(h.call("c", "1")), "[1,1]");
  EXPECT_EQ(content(h.call("c", "2")), "[2,2]");
  EXPECT_EQ(content(h.call("inc", "1")), "2");
  EXPECT_EQ(content(h.call("inc", "2")), "3");
  const json::Value e = error_of(h.call("dec", "1"));
  // An operator denial carries no source field, unlike the records tool_error_response builds with
  // a server name.
  EXPECT_EQ(
      json::to_string(e),
      R"({"error":"tool_denied","category":"denied","detail":"tool call denied by operator"})");
  std::scoped_lock lock(mu);
  ASSERT_EQ(asked.size(), 4u);
  // The tc-agent-N ids count approval requests, not calls: the remembered c call took no number,
  // so the first inc, the third call, is tc-agent-2 and dec, the fifth call, is tc-agent-4.
  EXPECT_EQ(asked[0].id, "tc-agent-1");
  EXPECT_EQ(asked[0].tool, "c");
  EXPECT_EQ(asked[0].agent, "agent");
  EXPECT_EQ(json::to_string(asked[0].input), "1");
  EXPECT_EQ(asked[1].id, "tc-agent-2");
  EXPECT_EQ(asked[1].tool, "inc");
  EXPECT_EQ(asked[2].tool, "inc");
  EXPECT_EQ(asked[3].id, "tc-agent-4");
  EXPECT_EQ(asked[3].tool, "dec");
}

TEST(ToolDispatch, ApprovalShutdownCancelsTheCall) {
  Loop_options o = options_for("let c : int -> (int, int) = copy\n");
  // Throwing Approval_shutdown from the callback is expected to turn into a tool_cancelled error
  // record as the call's content.
  o.approval = [](const Approval_request&, const std::stop_token&) -> Approval_decision {
    throw Approval_shutdown();
  };
  Harness h(o);
  EXPECT_EQ(
      content(h.call("c", "1")),
      R"({"error":"tool_cancelled","category":"unavailable","detail":"tool dispatch cancelled during shutdown"})");
}

TEST(ToolDispatch, EndOfRequestsWaitsForEveryCall) {
  Temp_dir root;
  Loop_options o = options_for("let sh : { command: string } -> json = builtin(shell)\n");
  // Appending an empty component gives the temporary directory with a trailing separator.
  o.docroot = root / "";
  Harness h(o);
  // Both calls are sent before either finishes, so they are in flight together when input ends.
  h.send("slow", "sh", R"({"command":"sleep 0.3; echo slow"})");
  h.send("fast", "sh", R"({"command":"echo fast"})");
  h.end_requests();
  // rest reads until the loop closes its output, so two lines here show the loop waited for the
  // slow call after end of input.
  std::vector<std::string> lines = h.rest();
  ASSERT_EQ(lines.size(), 2u);
  // Completion order is not fixed; sorting by text orders them by id, as the id is the first field
  // that differs.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(
      lines[0],
      R"({"id":"fast","content":"{\"stdout\":\"fast\\n\",\"stderr\":\"\",\"exit_code\":0}","is_error":false})");
  EXPECT_EQ(
      lines[1],
      R"({"id":"slow","content":"{\"stdout\":\"slow\\n\",\"stderr\":\"\",\"exit_code\":0}","is_error":false})");
  h.join();
}

TEST(ToolDispatch, ShutdownCancelsCallsInFlightAndDropsTheirResults) {
  Temp_dir root;
  Loop_options o = options_for("let sh : { command: string } -> json = builtin(shell)\n");
  o.docroot = root / "";
  Harness h(o);
  // The markers tell these shells from any other process.
  h.send("one", "sh", R"({"command":"echo go > one; exec sleep 31.4159"})");
  h.send("two", "sh", R"({"command":"echo go > two; exec sleep 31.4159"})");
  // Both calls run before the loop is told to stop.
  for (int i = 0; i < 6000 && !(fs::exists(root / "one") && fs::exists(root / "two")); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(root / "one") && fs::exists(root / "two"));
  // A stop, not end of input: both calls are still running when it arrives.
  h.shutdown();
  std::vector<std::string> lines = h.rest();
  ASSERT_EQ(lines.size(), 2u);
  std::sort(lines.begin(), lines.end());
  // The shared tail of both answers: cancelled calls are answered with an error record rather than
  // left unanswered.
  const std::string cancelled =
      R"(,"content":"{\"error\":\"tool_cancelled\",\"category\":\"unavailable\",\"detail\":\"tool dispatch cancelled during shutdown\"}","is_error":true})";
  EXPECT_EQ(lines[0], R"({"id":"one")" + cancelled);
  EXPECT_EQ(lines[1], R"({"id":"two")" + cancelled);
  h.join();
  // Checked after join: no sleep with the marker is left, so the cancelled children were ended
  // too.
  EXPECT_EQ(processes_with("31.4159"), 0);
}

TEST(ToolDispatch, ShellRunsInTheDocumentRootWithItsCapsAndTimeOut) {
  Temp_dir root;
  Loop_options o = options_for("let sh : { command: string } -> json = builtin(shell)\n");
  // Canonical, so the comparison with pwd -P, which resolves symbolic links, matches when the
  // temporary directory lies below one.
  o.docroot = fs::canonical(root / "").string();
  // With a cap of 10 bytes, 16 bytes of stdout keep their first 10 and set truncated, while
  // stderr's 2 bytes pass whole.
  o.output_cap = 10;
  // exec sleep 5 outlives 500 ms; its exit code 137 is 128 plus 9, a process ended by SIGKILL.
  o.shell_timeout = 500ms;
  // Set before the loop's threads exist.
  ::setenv("ANTHROPIC_API_KEY", "sk-must-not-leak", 1);
  Harness h(o);
  struct Case {
    std::string command;
    std::string expected;
  };
  const Case cases[] = {
      {"[ \"$(pwd -P)\" = \"" + *o.docroot + "\" ] && exit 7",
       R"({"stdout":"","stderr":"","exit_code":7})"},
      {"printf 0123456789abcdef; printf xy >&2",
       R"({"stdout":"0123456789","stderr":"xy","exit_code":0,"truncated":true})"},
      {"exec sleep 5", R"({"stdout":"","stderr":"","exit_code":137,"timed_out":true})"},
      // What it leaves running in the background goes with it.
      {"sleep 27.1828 & echo ok", R"({"stdout":"ok\n","stderr":"","exit_code":0})"},
      {"echo $ANTHROPIC_API_KEY", R"({"stdout":"\n","stderr":"","exit_code":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const json::Value r = h.call(
        "sh", json::to_string(json::Value::object({{"command", json::Value::string(c.command)}})));
    EXPECT_FALSE(is_error(r));
    EXPECT_EQ(content(r), c.expected);
  }
  // Joining first lets the check below see that the background sleep left by a finished call is
  // gone.
  h.end_requests();
  h.join();
  ::unsetenv("ANTHROPIC_API_KEY");
  EXPECT_EQ(processes_with("27.1828"), 0);
}

TEST(ToolDispatch, StoreBuiltinsWorkBelowTheDocumentRoot) {
  Temp_dir root;
  Loop_options o = options_for(
      "let read : json -> json = builtin(read)\n"
      "let write : json -> json = builtin(write)\n"
      "let edit : json -> json = builtin(edit)\n"
      "let grep : json -> json = builtin(grep)\n"
      "let list : json -> json = builtin(list)\n"
      "let delete : json -> json = builtin(delete)\n");
  // The root is a subdirectory, so a write that escaped it would be seen beside it in the
  // temporary directory.
  o.docroot = root / "docs";
  fs::create_directories(*o.docroot);
  Harness h(o);
  struct Case {
    const char* tool;
    const char* input;
    std::string expected;
  };
  // Cases run in order and depend on each other; reading with offset 6 and count 3 from
  // "alpha\nbeta\n" skips the six bytes "alpha\n" and gives "bet". An empty expected marks a grep
  // checked below.
  const Case cases[] = {
      {"write", R"({"path":"notes/a.txt","content":"alpha\nbeta\n"})", R"({"ok":true})"},
      // An absolute path is taken below the root.
      {"write", R"({"path":"/b.txt","content":"gamma"})", R"({"ok":true})"},
      {"read", R"({"path":"notes/a.txt"})", R"({"content":"alpha\nbeta\n"})"},
      {"read", R"({"path":"notes/a.txt","offset":6,"count":3})", R"({"content":"bet"})"},
      {"edit", R"({"path":"notes/a.txt","pattern":"beta","replacement":"BETA"})",
       R"({"replacements":1})"},
      {"grep", R"({"pattern":"BETA\\|gamma"})", ""},
      {"list", R"({"prefix":"notes/"})", R"({"paths":["notes/a.txt"],"truncated":false})"},
      {"delete", R"({"path":"b.txt"})", R"({"ok":true})"},
      {"read", R"({"path":"b.txt"})",
       R"({"error":"docstore_not_found","category":"not_found","detail":"not found: b.txt"})"},
      {"read", R"({"path":"../outside"})",
       R"({"error":"docstore_denied","category":"denied","detail":"path traversal: ../outside"})"},
      {"grep", R"({"pattern":"\\("})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input);
    const json::Value r = h.call(c.tool, c.input);
    if (std::string(c.tool) == "grep" && std::string(c.input).find("BETA") != std::string::npos) {
      const json::Value v = json::parse(content(r));
      std::vector<std::string> found;
      for (const json::Value& m : v.find("matches")->items()) {
        found.push_back(json::to_string(m));
      }
      std::sort(found.begin(), found.end());
      EXPECT_EQ(found, (std::vector<std::string>{
                           R"({"file":"b.txt","line_number":1,"line":"gamma"})",
                           R"({"file":"notes/a.txt","line_number":2,"line":"BETA"})"}));
      continue;
    }
    // The other grep, whose unbalanced parenthesis must be rejected as an invalid pattern.
    if (c.expected.empty()) {
      const json::Value e = error_of(r);
      EXPECT_EQ(field(e, "error"), "docstore_invalid");
      EXPECT_THAT(field(e, "detail"), StartsWith("invalid pattern: "));
      continue;
    }
    EXPECT_EQ(content(r), c.expected);
  }
  // "/b.txt" was written as docs/b.txt and then deleted; nothing was created at the temporary
  // directory's top level.
  EXPECT_FALSE(fs::exists(root / "docs/b.txt"));
  EXPECT_FALSE(fs::exists(root / "b.txt"));
  // The edit replaced the only occurrence of beta and left the rest of the file unchanged.
  EXPECT_EQ(slurp(root / "docs/notes/a.txt"), "alpha\nBETA\n");
  // Missing arguments fail the call as a whole.
  const json::Value e = error_of(h.call("read", R"({"file":"x"})"));
  EXPECT_EQ(field(e, "error"), "mcp_error");
  EXPECT_EQ(field(e, "detail"), "builtin read: \"path\" must be a string");
}

TEST(ToolDispatch, CheckAndCallBuiltinsLoadAndRunPrograms) {
  Loop_options o = options_for(
      "let check : { source: string } -> json = builtin(check)\n"
      "let call : { source: string, input: json } -> json = builtin(call)\n");
  // The call builtin runs source through this hook; here it is run::call_pipeline with default
  // options and the loop's stop token.
  o.call_pipeline = [](std::string_view source, const json::Value& input,
                       const std::stop_token& stop) {
    return run::call_pipeline(run::Options{}, source, input, stop);
  };
  Harness h(o);
  // The source is put inside a JSON string, so each newline is written as the JSON escape that
  // decodes to one.
  const std::string inc =
      "let inc : !int -> !int = map(. + 1)\\n"
      "let main : !int -> !int = sluice(input, output) { input ; inc ; output }\\n";
  EXPECT_EQ(content(h.call("check", R"({"source":")" + inc + R"("})")), R"({"ok":true})");
  // A failed check is reported inside the content as ok false with the error text, not by a
  // different error code.
  const json::Value bad = json::parse(content(h.call("check", R"({"source":"let x : = "})")));
  EXPECT_EQ(json::to_string(*bad.find("ok")), "false");
  EXPECT_THAT(field(bad, "error"), HasSubstr("syntax error"));

  const json::Value r = h.call("call", R"({"source":")" + inc + R"(","input":41})");
  EXPECT_FALSE(is_error(r));
  EXPECT_EQ(content(r), "42");
  // A source that cannot be loaded fails the call itself, with config_error as its code.
  const json::Value failed = h.call("call", R"({"source":"let main = ","input":1})");
  EXPECT_TRUE(is_error(failed));
  EXPECT_EQ(field(json::parse(content(failed)), "error"), "config_error");
}

// The stand-in of the runner program: records its argument and input, then
// behaves as its mode says.
struct Child_tool : ::testing::Test {
  Temp_dir dir;
  Loop_options options;

  void SetUp() override {
    // The script copies its spec argument and records its path, saves its one input line, then
    // acts on words in that line: stderr only, no output, a long sleep with a marker, a record of
    // the wrong type, or by default two records.
    script(dir, "fake-sluice",
           "cp \"$1\" \"" + (dir / "spec") +
               "\"\n"
               "printf '%s' \"$1\" > \"" +
               (dir / "spec_path") +
               "\"\n"
               "read -r line; printf '%s' \"$line\" > \"" +
               (dir / "input") +
               "\"\n"
               "case \"$line\" in\n"
               "  *silent*) echo 'cannot start: no model' >&2 ;;\n"
               "  *quiet*) ;;\n"
               "  *hang*) exec sleep 29.9792 ;;\n"
               "  *wrong*) echo '{\"n\":\"text\"}' ;;\n"
               "  *) echo '{\"n\":7}'; echo '{\"n\":8}' ;;\n"
               "esac\n");
    // The annotation sets a 1 s timeout for ask_briefly only; ask, bound to the same agent, has
    // none.
    options = options_for(
        "type R = { n: int }\n"
        "let helper : !json -> !R = agent { provider: \"eliza\", model: \"eliza\", prompts: "
        "[\"p.md\"] }\n"
        "let ask : json -> R = tool helper\n"
        "@timeout 1\n"
        "let ask_briefly : json -> R = tool helper\n");
    // Only the name "sluice" is expected; any other executable the loop resolved would fail the
    // test.
    options.resolve_executable = [this](std::string_view name) {
      EXPECT_EQ(name, "sluice");
      return dir / "fake-sluice";
    };
    // Resources resolve inside the temporary directory, so the prompt p.md appears in the spec as
    // a path there.
    options.resource_lookup = [this](std::string_view name) { return dir / std::string(name); };
    options.child_grace = 1000ms;
  }
};

TEST_F(Child_tool, AgentToolsRunTheRunnerOnTheirOwnSpec) {
  Harness h(options);
  // The default mode writes two records, but the content is the first, {"n":7}; the input line is
  // the call's input as JSON text.
  const json::Value r = h.call("ask", R"("hello")");
  EXPECT_FALSE(is_error(r));
  EXPECT_EQ(content(r), R"({"n":7})");
  EXPECT_EQ(slurp(dir / "input"), R"("hello")");
  const std::string spec = slurp(dir / "spec");
  EXPECT_THAT(spec, HasSubstr("type R = { n: int }"));
  EXPECT_THAT(spec, HasSubstr("let helper : !json -> !R = agent"));
  EXPECT_THAT(spec, HasSubstr(dir / "p.md"));
  // The spec gains a main that wires the agent between the input and output ports.
  EXPECT_THAT(
      spec,
      HasSubstr("let main : !json -> !R = sluice(input, output) { input ; helper ; output }"));
  // The spec it was given is gone.
  const std::string spec_path = slurp(dir / "spec_path");
  // The spec was a temporary file whose name holds this prefix, and it no longer exists after the
  // call.
  EXPECT_THAT(spec_path, HasSubstr("rillkit_"));
  EXPECT_FALSE(fs::exists(spec_path));
}

TEST_F(Child_tool, ChildFailuresAreProcessErrors) {
  Harness h(options);
  struct Case {
    const char* tool;
    const char* input;
    std::string detail;
  };
  // Each failure is prefixed with the tool and its process binding; the hang case ends at the 1 s
  // timeout from the annotation.
  const Case cases[] = {
      {"ask", R"("silent")", "tool ask (process helper): cannot start: no model"},
      {"ask", R"("quiet")", "tool ask (process helper): process produced no output"},
      {"ask", R"("wrong")", "tool ask (process helper): output validation failed:\n"},
      {"ask_briefly", R"("hang")", "tool ask_briefly (process helper): timed out after 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const json::Value e = error_of(h.call(c.tool, c.input));
    EXPECT_EQ(field(e, "error"), "process_error");
    EXPECT_EQ(field(e, "category"), "unavailable");
    EXPECT_THAT(field(e, "detail"), StartsWith(c.detail));
  }
  // The timed-out child's sleep with the marker is gone once its error is answered.
  EXPECT_EQ(processes_with("29.9792"), 0);
}

TEST(ToolDispatch, SynthesisedToolSpecsLoadOnTheirOwn) {
  const std::string source =
      "type Q = { q: string }\n"
      "let up : !Q -> !string = map(q)\n"
      "let p : !Q -> !string = sluice(i, o) { i ; up ; o }\n"
      "let inner : !string -> !string = agent { provider: \"eliza\", model: \"eliza\" }\n"
      "let ti : string -> string = tool inner\n"
      "let helper : !Q -> !string = agent { provider: \"eliza\", model: \"eliza\", tools: [ti] }\n"
      "let unrelated : !json -> !json = id\n"
      "let main : !json -> !json = sluice(input, output) { input ; unrelated ; output }\n";
  // load_main_from_string needs a main; the one here uses only unrelated, which lets the check
  // below see that it is not carried into a tool's spec.
  const runtime::spec::Loaded loaded = runtime::spec::load_main_from_string("<t>", source);
  const language::validation::Type_env env =
      language::validation::build_type_env(loaded.program.types);
  const auto find = [&](const std::string& name) {
    for (const syntax::Binding& b : loaded.program.bindings) {
      if (b.name == name) {
        return b;
      }
    }
    throw std::runtime_error("no " + name);
  };
  // A sluice binding and an agent binding, each made into a spec of its own that must load again
  // with a main.
  for (const std::string name : {"p", "helper"}) {
    SCOPED_TRACE(name);
    const std::string spec = synthesize_tool_spec(loaded.program, find(name), env, {}, "/");
    const runtime::spec::Loaded again = runtime::spec::load_main_from_string("<tool>", spec);
    EXPECT_EQ(again.main.name, "main");
    // Where the runner feeds and reads a main (the loader adds the agents'
    // telemetry port after them).
    const std::vector<std::string>& ports = std::get<syntax::impl::Sluice>(again.main.impl).ports;
    ASSERT_GE(ports.size(), 2u);
    EXPECT_EQ(ports[0], "input");
    EXPECT_EQ(ports[1], "output");
    std::vector<std::string> names;
    for (const syntax::Binding& b : again.program.bindings) {
      names.push_back(b.name);
    }
    EXPECT_THAT(names, ::testing::Not(::testing::Contains("unrelated")));
    // The agent's spec carries the agent its tool ti refers to, and ti itself; the sluice's spec
    // carries the map it uses.
    if (name == "helper") {
      EXPECT_THAT(names, ::testing::IsSupersetOf({"inner", "ti", "helper", "main"}));
    } else {
      EXPECT_THAT(names, ::testing::IsSupersetOf({"up", "main"}));
    }
  }
}

// A stand-in MCP server: answers the handshake and every call with the
// request's id, offering one tool "echo" that answers "hi".
std::string fake_mcp_server(const Temp_dir& dir) {
  // answer takes the numeric id from a request with sed and echoes it in a JSON-RPC result. The
  // first line gets the server info, the second gets no answer, the third gets the list with one
  // tool, and every later line gets the text "hi"; requests whose ids are not numbers cannot be
  // matched.
  return script(dir, "mcp.sh",
                "answer() { id=$(printf '%s' \"$1\" | sed -n 's/.*\"id\":\\([0-9]*\\).*/\\1/p'); "
                "printf '{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":%s}\\n' \"$id\" \"$2\"; }\n"
                "read -r l; answer \"$l\" '{\"serverInfo\":{\"name\":\"fake srv\"}}'\n"
                "read -r l\n"
                "read -r l; answer \"$l\" "
                "'{\"tools\":[{\"name\":\"echo\",\"description\":\"d\",\"inputSchema\":{\"type\":"
                "\"object\"}}]}'\n"
                "while read -r l; do answer \"$l\" "
                "'{\"content\":[{\"type\":\"text\",\"text\":\"hi\"}]}'; done\n");
}

TEST(ToolDispatch, McpToolsAreCalledOnTheirServers) {
  Temp_dir dir;
  const std::string server = fake_mcp_server(dir);
  Loop_options o =
      options_for("let remote : json -> json = tool { mcp: { command: \"/bin/sh\", args: [\"" +
                  server + "\"] }, name: \"echo\" }\n");
  // The connection is opened here and handed to the loop; its server name "fake srv" is called as
  // fake_srv:echo, and the remote binding reaches the same tool through its own server command.
  std::shared_ptr<mcp_client::Connection> connection =
      mcp_client::connect_stdio("/bin/sh", mcp_client::Stdio_options{.args = {server}});
  o.mcp = {connection};
  Harness h(o);
  const json::Value r = h.call("fake_srv:echo", "{}");
  EXPECT_FALSE(is_error(r));
  EXPECT_EQ(content(r), "hi");
  // Called twice, so a second call through the binding is answered like the first.
  EXPECT_EQ(content(h.call("remote", "{}")), "hi");
  EXPECT_EQ(content(h.call("remote", "{}")), "hi");
  // After end of input no further lines arrive, and the check below shows the loop closed the
  // connection it was given.
  h.end_requests();
  EXPECT_TRUE(h.rest().empty());
  h.join();
  // The loop shut its servers down.
  EXPECT_FALSE(connection->connected());
}

}  // namespace
}  // namespace sluice::tool_dispatch
