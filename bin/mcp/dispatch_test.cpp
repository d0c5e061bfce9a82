/*
 * Tests of the sluice-mcp dispatcher, mostly driven through handle_text and compared as whole
 * compact JSON lines. A Context over a temporary directory with no library directories makes `use`
 * resolve only next to the source, so module errors are predictable. The cases cover the protocol
 * methods and error codes, check results, call outputs and failures, cancellation by stop token
 * and by timeout, the failure text of each exception kind, and make_context. The call tests also
 * confirm through own_run_dirs that no run directory is left behind.
 */
#include "bin/mcp/dispatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bin/mcp/test_support.h"
#include "lib/language/json.h"
#include "lib/language/loader.h"
#include "lib/language/parser.h"
#include "lib/runtime/entry.h"
#include "lib/runtime/error.h"
#include "tests/e2e_support.h"

namespace mcp_cmd::dispatch {
namespace {

namespace json = language::json;
using e2e::Temp_dir;
using testing::exec_spec;
using testing::map_spec;
using testing::tool_answer;

// A context without library directories, resolving `use` in dir.
Context context_in(const Temp_dir& dir) {
  return Context{.search_path = {}, .docroot = std::nullopt, .base_dir = dir.path().string()};
}

// The response to a line as compact JSON; "<none>" when there is none.
std::string answer(const Context& context, std::string_view line,
                   const std::stop_token& stop = {}) {
  std::optional<json::Value> response = handle_text(context, line, stop);
  return response ? json::to_string(*response) : "<none>";
}

// A tools/call request line.
std::string tool_call(const std::string& name, const json::Value& arguments, int id = 7) {
  // The default id 7 matches the tool_answer(7, ...) expectations in the tables.
  return json::to_string(json::Value::object(
      {{"jsonrpc", json::Value::string("2.0")},
       {"id", json::Value::integer(id)},
       {"method", json::Value::string("tools/call")},
       {"params",
        json::Value::object({{"name", json::Value::string(name)}, {"arguments", arguments}})}}));
}

json::Value source_args(const std::string& source) {
  return json::Value::object({{"source", json::Value::string(source)}});
}

// input is parsed so the request embeds it as a JSON value, not as a string.
json::Value call_args(const std::string& source, const std::string& input) {
  return json::Value::object(
      {{"source", json::Value::string(source)}, {"input", json::parse(input)}});
}

// The run directories of this process: /tmp/sluice-<pid>-*.
std::vector<std::string> own_run_dirs() { return e2e::run_dirs_of(::getpid()); }

// A main that passes each JSON value through unchanged, for cases about dispatch rather than
// pipeline behaviour.
const std::string id_spec =
    "let pass : !json -> !json = id\n"
    "let main : !json -> !json = sluice(input, output) { input ; pass ; output }\n";

// Every answer is compared byte for byte, so member order and escaping are under test. The server
// version is taken from runtime::entry::version, so the expectation follows the build.
TEST(Dispatch, AnswersTheProtocolMethodsByteForByte) {
  Temp_dir dir;
  const Context context = context_in(dir);
  const std::string version(runtime::entry::version());
  const std::string tools =
      R"({"tools":[{"name":"check","description":"Type-check a sluiceway program. Returns ok or )"
      R"(a list of errors. No execution, no cost.","inputSchema":{"type":"object","properties":)"
      R"({"source":{"type":"string","description":"Sluiceway program source text"}},"required":)"
      R"(["source"]}},{"name":"call","description":"Execute a sluiceway pipeline. Feeds input )"
      R"(to the main binding and returns the output. One-shot: the pipeline is torn down after )"
      R"(all output is collected.","inputSchema":{"type":"object","properties":{"source":)"
      R"({"type":"string","description":"Sluiceway program source text"},"input":)"
      R"({"description":"JSON value to feed as pipeline input"}},"required":["source","input"]}}]})";
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  };
  // Notable rows: initialize without an id gets no answer, and notifications/initialized gets none
  // even with an id. Missing params is reported as a missing name, and an empty line is a parse
  // error with null id.
  const std::vector<Case> cases = {
      {"initialize",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"x"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":)"
       R"({"tools":{}},"serverInfo":{"name":"sluice-mcp","version":")" +
           version + R"("}}})"},
      {"initialize without id is a notification", R"({"jsonrpc":"2.0","method":"initialize"})",
       "<none>"},
      {"null id is a notification", R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})",
       "<none>"},
      {"a value that is not an object has no id", "[1,2]", "<none>"},
      {"tools/list", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":2,"result":)" + tools + "}"},
      {"id kept as given", R"({"jsonrpc":"2.0","id":"a-1","method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":"a-1","result":)" + tools + "}"},
      {"notifications/initialized with an id gets no answer",
       R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})", "<none>"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "<none>"},
      {"unknown method", R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not found: )"
       R"(resources/list"}})"},
      {"method that is not a string", R"({"jsonrpc":"2.0","id":5,"method":42})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not found: "}})"},
      {"not JSON", "{oops",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"
       R"("message":"parse error"}})"},
      {"empty line", "",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"
       R"("message":"parse error"}})"},
      {"unknown tool", tool_call("run", source_args(id_spec)),
       tool_answer(7, "unknown tool: run", true)},
      {"tool name missing",
       R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"arguments":{}}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":)"
       R"("invalid params: name must be a string"}})"},
      {"tool name not a string",
       R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":["check"]}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":)"
       R"("invalid params: name must be a string"}})"},
      {"params missing", R"({"jsonrpc":"2.0","id":8,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":)"
       R"("invalid params: name must be a string"}})"},
      {"source missing",
       R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"check"}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":)"
       R"("invalid params: arguments.source must be a string"}})"},
      {"source not a string",
       R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"call",)"
       R"("arguments":{"source":1,"input":2}}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":)"
       R"("invalid params: arguments.source must be a string"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(context, c.line), c.want);
  }
}

// lib.sluice in the temporary directory lets `use lib` resolve next to the source. The
// missing-module detail names that directory and 0 library directories, because the context has
// none.
TEST(Dispatch, CheckReportsOkOrTheFirstError) {
  Temp_dir dir;
  dir.write("lib.sluice", "module lib\ntype T = int\n");
  const Context context = context_in(dir);
  struct Case {
    const char* name;
    std::string source;
    std::string text;
    bool is_error;
  };
  const std::vector<Case> cases = {
      {"valid program", map_spec, R"({"ok":true})", false},
      {"valid program without main", "let pass : !int -> !int = id\n", R"({"ok":true})", false},
      {"module found next to the source",
       "use lib\nlet pass : !lib.T -> !lib.T = id\n"
       "let main : !lib.T -> !lib.T = sluice(input, output) { input ; pass ; output }\n",
       R"({"ok":true})", false},
      {"syntax error with its line and column", "let pass : !int -> !int = id\nlet main = \n",
       R"({"error":"load_error","category":"config","detail":"<mcp:check>: syntax error at )"
       R"(line 3, column 1"})",
       true},
      {"missing module", "use nosuch\nlet pass : !int -> !int = id\n",
       R"({"error":"load_error","category":"config","detail":"cannot find module nosuch )"
       "(searched " +
           dir.path().string() + R"j( and 0 library directories)"})j",
       true},
      {"binding check fails", "let copy : !int -> !int = id\n",
       R"({"error":"config_error","category":"config","detail":"copy is a structural morphism )"
       R"(and cannot be used as a binding name"})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(context, tool_call("check", source_args(c.source))),
              tool_answer(7, c.text, c.is_error));
  }
}

// exec_spec builds a pipeline around a shell command. "cat; echo 7" with input 5 outputs 5 and
// then 7, and only 7 is returned. A shell exit 3 surfaces as exit_code 1 with a fatal error
// message, so the reported code is the run's.
TEST(Dispatch, CallRunsThePipelineAndKeepsItsLastValue) {
  Temp_dir dir;
  const Context context = context_in(dir);
  struct Case {
    const char* name;
    std::string source;
    // Compact JSON, or empty for no "input" member.
    std::string input;
    std::string text;
    bool is_error;
  };
  const std::vector<Case> cases = {
      {"map", map_spec, R"({"x":21})", R"({"y":42})", false},
      {"two output values: only the second", exec_spec("cat; echo 7"), "5", "7", false},
      {"input missing counts as null", id_spec, "", "null", false},
      {"output text unchanged", id_spec, R"({"b":[1,2.5,"\u00e9"],"a":null})",
       R"({"b":[1,2.5,"é"],"a":null})", false},
      {"no output", exec_spec("cat > /dev/null"), "1",
       R"({"error":"pipeline_failed","detail":"pipeline produced no output","exit_code":0})", true},
      {"failing pipeline", exec_spec("cat; exit 3"), "1",
       R"j({"error":"pipeline_failed","detail":"inline morphism fatal error (exit 1)",)j"
       R"j("exit_code":1,"stderr":"inline morphism fatal error (exit 1)"})j",
       true},
      {"syntax error", "let main = \n", "1",
       R"({"error":"config_error","category":"config","detail":"<mcp:call>: syntax error at )"
       R"(line 2, column 1"})",
       true},
      {"no main", "let pass : !int -> !int = id\n", "1",
       R"({"error":"config_error","category":"config","detail":"no main binding"})", true},
      {"input of the wrong type", map_spec, R"("text")",
       R"j({"error":"pipeline_failed","detail":"inline morphism fatal error (exit 1)",)j"
       R"j("exit_code":1,"stderr":"inline morphism fatal error (exit 1)"})j",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value args = c.input.empty() ? source_args(c.source) : call_args(c.source, c.input);
    EXPECT_EQ(answer(context, tool_call("call", args)), tool_answer(7, c.text, c.is_error));
  }
  // Each call removed its run directory.
  EXPECT_EQ(own_run_dirs(), std::vector<std::string>{});
}

// The stopper thread waits until a run directory appears, meaning the run is up, then requests
// stop. Its own token ends the wait early if the jthread is being torn down. "sleep 600" ensures
// the run never ends by itself within the test.
TEST(Dispatch, CallThatIsStoppedOrTooSlowIsCancelled) {
  Temp_dir dir;
  Context context = context_in(dir);
  const std::string slow = tool_call("call", call_args(exec_spec("exec sleep 600"), "1"));

  std::stop_source stop;
  // Stopped once its run is up (its run directory exists).
  std::jthread stopper([&stop](std::stop_token own) {
    e2e::eventually([&own] { return own.stop_requested() || !own_run_dirs().empty(); },
                    std::chrono::seconds(60));
    stop.request_stop();
  });
  const json::Value stopped = json::parse(answer(context, slow, stop.get_token()));
  const std::string text =
      stopped.find("result")->find("content")->items()[0].find("text")->as_string();
  stopper.join();
  EXPECT_EQ(own_run_dirs(), std::vector<std::string>{});
  EXPECT_EQ(json::parse(text).find("detail")->as_string(), "pipeline cancelled") << text;
  EXPECT_TRUE(stopped.find("result")->find("isError")->as_bool());

  // The second call has no stop token, so only the one-second timeout ends it, and the detail
  // reports the timeout in whole seconds.
  context.call_timeout = std::chrono::seconds(1);
  const json::Value late = json::parse(answer(context, slow));
  const std::string late_text =
      late.find("result")->find("content")->items()[0].find("text")->as_string();
  EXPECT_EQ(json::parse(late_text).find("detail")->as_string(),
            "pipeline did not finish within 1 s")
      << late_text;
}

// Each raise runs inside try, so current_failure_text is called with an exception in flight, as it
// requires. The thrown int exercises the branch for anything that is not a known error type.
TEST(Dispatch, FailureTextsOfEachKindOfException) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"load error", [] { throw language::loader::Load_error("cannot find x.sluice"); },
       R"({"error":"load_error","category":"config","detail":"cannot find x.sluice"})"},
      {"parse error", [] { throw language::parser::Parse_error("unexpected character", 2, 5); },
       R"({"error":"parse_error","category":"invalid","detail":"unexpected character",)"
       R"("line":2,"column":5})"},
      {"process error",
       [] {
         runtime::error::raise_(runtime::error::Category::unavailable, "fabric_start_error",
                                "agent a0 died", {{"code", json::Value::integer(3)}});
       },
       R"({"error":"fabric_start_error","category":"unavailable","detail":"agent a0 died",)"
       R"("code":3})"},
      {"other exception", [] { throw std::runtime_error("boom \"x\""); },
       R"({"error":"internal","detail":"boom \"x\""})"},
      {"not an exception class", [] { throw 42; },
       R"({"error":"internal","detail":"unknown exception"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      ADD_FAILURE() << "nothing thrown";
    } catch (...) {
      EXPECT_EQ(current_failure_text(), c.want);
    }
  }
}

// stderr is appended only when a message is given; the member order is fixed.
TEST(Dispatch, PipelineFailedTextAddsStderrOnlyWithAMessage) {
  EXPECT_EQ(pipeline_failed_text("pipeline exited with code 2", 2, std::nullopt),
            R"({"error":"pipeline_failed","detail":"pipeline exited with code 2","exit_code":2})");
  EXPECT_EQ(pipeline_failed_text("agent subprocess killed by signal 9", 137,
                                 std::string("agent subprocess killed by signal 9")),
            R"({"error":"pipeline_failed","detail":"agent subprocess killed by signal 9",)"
            R"("exit_code":137,"stderr":"agent subprocess killed by signal 9"})");
}

// With a document root, base_dir and docroot are both that root. Without one, base_dir is the
// working directory and docroot stays empty.
TEST(Dispatch, ContextResolvesAgainstTheDocumentRootOrTheWorkingDirectory) {
  EXPECT_EQ(make_context("/srv/docs").base_dir, "/srv/docs");
  EXPECT_EQ(make_context("/srv/docs").docroot, std::optional<std::string>("/srv/docs"));
  const Context here = make_context(std::nullopt);
  EXPECT_EQ(here.base_dir, std::filesystem::current_path().string());
  EXPECT_FALSE(here.docroot);
}

}  // namespace
}  // namespace mcp_cmd::dispatch
