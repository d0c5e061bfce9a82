/*
 * Drives whole runs through the public run API: each test loads a spec from text, starts it, feeds
 * lines with send and send_eof, reads results with recv, recv_telemetry or recv_oitl, and ends
 * with shutdown, whose Run_result it checks. The usual order is send the input, close it, drain
 * the output until it ends, then shut down; tests that leave the output open rely on shutdown,
 * cancel or the destructor to end the run. Cleanup is checked through the run directory
 * /tmp/sluice-<id> and, for nested pipelines, /tmp/sluice-<id>-<process>. The last tests cover
 * run_result, make_run_id and call_pipeline directly.
 */
#include "lib/sluice/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/language/json.h"
#include "lib/runtime/entry.h"
#include "lib/runtime/error.h"
#include "lib/runtime/spec.h"

namespace sluice::run {
namespace {

namespace json = language::json;
using runtime::error::Process_error;
using ::testing::HasSubstr;

// Inside a test body, Run names testing::Test::Run.
using Handle = std::unique_ptr<Run>;

// Two record types shared by the score tests; it is a plain char pointer, so cases wrap it in
// std::string before appending the pipeline text.
constexpr const char* scores_types =
    "type Rec = { uid: int, score: int }\n"
    "type Out = { uid: int, band: string }\n";

// Options is taken by value, so setting spec_path here leaves the caller's copy alone; the spec
// name "<test>" is used both to load the text and as the run's spec path.
Handle start_source(const std::string& source, Options options = {}) {
  runtime::spec::Loaded loaded = runtime::spec::load_main_from_string("<test>", source);
  options.spec_path = "<test>";
  return start(options, loaded.program, loaded.main);
}

// An exec child that never reads its input: the run stalls once the buffers
// between the caller and the child are full.
const std::string stalled_source =
    "let stuck : !int -> !int = exec { cmd: \"sleep\", args: [\"1000\"] }\n"
    "let main : !int -> !int = sluice(input, output) { input ; stuck ; output }\n";

// Every output value until the output ends.
std::vector<std::string> drain(Run& run) {
  // Blocks until the run's output stream ends, by end of input, a fatal error or a cancel; a run
  // whose output never ends would hang here.
  std::vector<std::string> out;
  // recv gives an empty optional once the output has ended, which ends the loop.
  while (auto v = run.recv()) {
    out.push_back(*v);
  }
  return out;
}

// Checks only the run's own directory, not those of nested pipelines; any_run_dir_left below
// covers those.
bool run_dir_exists(const Run& run) { return std::filesystem::exists("/tmp/sluice-" + run.id()); }

// Each case feeds its input lines, closes the input and expects exactly its output lines in order,
// a success result and no run directory left.
TEST(Run, PipelinesOfStructuralOperatorsTransformTheirInput) {
  struct Case {
    const char* name;
    std::string source;
    std::vector<std::string> input;
    std::vector<std::string> output;
  };
  const std::vector<Case> cases = {
      {"id forwards every value, in compact form",
       "let pass : !json -> !json = id\n"
       "let main : !json -> !json = sluice(input, output) { input ; pass ; output }\n",
       {"1", "{\"a\": [1, 2]}", "\"x\""},
       {"1", "{\"a\":[1,2]}", "\"x\""}},
      {"filter then map",
       std::string(scores_types) +
           "let main : !Rec -> !Out = sluice(input, output) {\n"
           "  input ; filter(score > 50) ; map({uid: uid, band: \"high\"}) ; output\n"
           "}\n",
       {R"({"uid":1,"score":10})", R"({"uid":2,"score":90})", R"({"uid":3,"score":51})"},
       {R"({"uid":2,"band":"high"})", R"({"uid":3,"band":"high"})"}},
      {"no input gives no output",
       "let pass : !json -> !json = id\n"
       "let main : !json -> !json = sluice(input, output) { input ; pass ; output }\n",
       {},
       {}},
      {"an empty line ends the input stream",
       "let pass : !json -> !json = id\n"
       "let main : !json -> !json = sluice(input, output) { input ; pass ; output }\n",
       {"1", "", "2"},
       {"1"}},
  };
  // SCOPED_TRACE labels any failure in this iteration with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle run = start_source(c.source);
    for (const std::string& line : c.input) {
      run->send(line);
    }
    run->send_eof();
    // Harmless: input is closed already.
    run->send("99");
    run->send_eof();
    // Draining to the end is what makes output_closed true on the next check.
    EXPECT_EQ(drain(*run), c.output);
    EXPECT_TRUE(run->output_closed());
    // A default Run_result is the success result: ResultRules maps no nested failure, worst child
    // 0 and inline code 0 to it.
    EXPECT_EQ(run->shutdown(), Run_result{});
    EXPECT_FALSE(run_dir_exists(*run));
  }
}

// Both lines read from input, so every value goes down both branches and each input value yields
// two outputs; their order across branches is not fixed, hence the unordered match.
TEST(Run, FanOutAndMergeDeliverEveryValueOnEveryBranch) {
  Handle run = start_source(std::string(scores_types) +
                            "let high : !Rec -> !Out = map({uid: uid, band: \"high\"})\n"
                            "let low : !Rec -> !Out = map({uid: uid, band: \"low\"})\n"
                            "let main : !Rec -> !Out = sluice(input, output) {\n"
                            "  input ; high ; output\n"
                            "  input ; low ; output\n"
                            "}\n");
  run->send(R"({"uid":1,"score":10})");
  run->send(R"({"uid":2,"score":90})");
  run->send_eof();
  EXPECT_THAT(drain(*run), ::testing::UnorderedElementsAre(
                               R"({"uid":1,"band":"high"})", R"({"uid":1,"band":"low"})",
                               R"({"uid":2,"band":"high"})", R"({"uid":2,"band":"low"})"));
  EXPECT_EQ(run->shutdown(), Run_result{});
}

// main has a third port, stats, besides input and output; values sent to it do not come out of
// recv but out of recv_telemetry.
TEST(Run, ExtraOutputPortsArriveAsTelemetryNamedByTheirSender) {
  Handle run = start_source(
      "type Rec = { uid: int, score: int }\n"
      "type Seen = { seen: int }\n"
      "let main : !Rec -> (!Rec, !Seen) = sluice(input, output, stats) {\n"
      "  input ; filter(score > 50) ; output\n"
      "  input ; map({seen: uid}) ; stats\n"
      "}\n");
  // Only uid 2 passes the filter to output, while the stats branch has no filter and sees both
  // values.
  run->send(R"({"uid":1,"score":10})");
  run->send(R"({"uid":2,"score":90})");
  run->send_eof();
  EXPECT_EQ(drain(*run), std::vector<std::string>{R"({"uid":2,"score":90})"});
  std::vector<std::string> seen;
  // Exactly two telemetry items are expected, one per input value, and they are compared in
  // arrival order.
  for (int i = 0; i < 2; ++i) {
    std::optional<Telemetry_item> item = run->recv_telemetry();
    ASSERT_TRUE(item.has_value());
    // The value carries no provenance, so the source is the sender's topic:
    // the map process's name.
    EXPECT_THAT(item->source, HasSubstr("__wm"));
    seen.push_back(json::to_string(item->value));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"seen":1})", R"({"seen":2})"}));
  EXPECT_EQ(run->shutdown(), Run_result{});
}

// The binding pass is typed !int, so the string value is a fatal operator error that ends the
// whole run.
TEST(Run, FatalOperatorErrorEndsTheRunWithExitOne) {
  Handle run = start_source(
      "let pass : !int -> !int = id\n"
      "let main : !int -> !int = sluice(input, output) { input ; pass ; output }\n");
  run->send("1");
  run->send("\"not an int\"");
  run->send("3");
  // The fatal error cancels the fabric; whatever came before it may or may
  // not have reached the output, but the output ends.
  std::vector<std::string> out = drain(*run);
  // At most "1" can get out: the bad value fails the run before "3" can pass.
  EXPECT_LE(out.size(), 1u);
  EXPECT_EQ(run->shutdown(),
            (Run_result{.code = 1, .message = "inline morphism fatal error (exit 1)"}));
  EXPECT_FALSE(run_dir_exists(*run));
}

// shutdown with a zero timeout gives up at once on a run that is still busy, which yields code 128
// and "shutdown timeout".
TEST(Run, ShutdownTimeoutCancelsARunThatDoesNotEnd) {
  // pass feeds itself through a copy: every value circulates for ever and
  // the loop never drains.
  Handle run = start_source(
      "let pass : !json -> !json = id\n"
      "let main : !json -> !json = sluice(input, output) { input ; pass ; pass ; output }\n");
  run->send("1");
  // Receiving the first value proves the run is live before the timeout is tried.
  ASSERT_EQ(run->recv(), "1");
  EXPECT_EQ(run->shutdown(std::chrono::seconds(0)),
            (Run_result{.code = 128, .message = "shutdown timeout"}));
  EXPECT_FALSE(run_dir_exists(*run));
}

// The Handle leaves scope while the run still has open input, so the destructor must cancel it and
// remove its directory.
TEST(Run, DestroyingALiveRunCancelsItAndCleansUp) {
  std::string dir;
  {
    Handle run = start_source(
        "let pass : !json -> !json = id\n"
        "let main : !json -> !json = sluice(input, output) { input ; pass ; output }\n");
    dir = "/tmp/sluice-" + run->id();
    EXPECT_TRUE(std::filesystem::exists(dir));
    run->send("1");
    ASSERT_EQ(run->recv(), "1");
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// Each case names a binding other than main to start; start must refuse it with a config_error
// whose detail is compared exactly.
TEST(Run, StartRefusesWhatItCannotRun) {
  struct Case {
    const char* name;
    std::string source;
    // Start main, or else the binding of this name.
    const char* binding;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"main that is not a sluice body",
       "let pass : !json -> !json = id\n"
       "let main : !json -> !json = sluice(input, output) { input ; pass ; output }\n",
       "pass", "main binding must have sluice implementation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::spec::Loaded loaded = runtime::spec::load_main_from_string("<test>", c.source);
    language::syntax::Binding main = loaded.main;
    // main starts as the spec's main binding and is replaced by the binding named c.binding if one
    // exists; with several of that name, the last one wins.
    if (c.binding != nullptr) {
      main = runtime::spec::find_main(loaded.program);
      for (const auto& b : loaded.program.bindings) {
        if (b.name == c.binding) {
          main = b;
        }
      }
    }
    // A start that succeeds is itself the failure here; its handle is discarded at once.
    try {
      start(Options{}, loaded.program, main);
      ADD_FAILURE() << "start succeeded";
    } catch (const Process_error& e) {
      EXPECT_EQ(e.record().error, "config_error");
      EXPECT_EQ(e.record().detail, c.detail);
    }
  }
}

// A pipeline around one agent run by the stand-in agent program, whose
// behaviour its configuration chooses.
std::string agent_source(const std::string& config) {
  // The configuration is spliced in after the model field, so a non-empty config must begin with
  // ", " to keep the record well formed.
  return "let helper : !string -> !string = agent { model: \"m\"" + config +
         " }\n"
         "let main : !string -> !string = sluice(input, output) { input ; helper ; output }\n";
}

// The agent still answers both values; only its exit code, the worst child code, decides the
// result: 3 gives code 3 and "agent subprocess exited with code 3".
TEST(Run, AgentsRunAsChildProcessesWhoseExitDecidesTheResult) {
  struct Case {
    const char* name;
    std::string config;
    Run_result result;
  };
  const std::vector<Case> cases = {
      {"agent ending well", "", {}},
      {"agent exiting with 3", ", fake_exit: 3", {3, "agent subprocess exited with code 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // agent_executable names the program launched for every agent binding; SLUICE_FAKE_AGENT is
    // supplied by the build.
    Handle run = start_source(agent_source(c.config), {.agent_executable = SLUICE_FAKE_AGENT});
    run->send("\"a\"");
    run->send("\"b\"");
    run->send_eof();
    EXPECT_EQ(drain(*run), (std::vector<std::string>{"\"a\"", "\"b\""}));
    EXPECT_EQ(run->shutdown(), c.result);
    EXPECT_FALSE(run_dir_exists(*run));
  }
}

// These failures come from start itself, not from shutdown: a dying agent gives
// fabric_start_error, and a missing prompt file a config_error.
TEST(Run, AgentThatCannotStartFailsTheStart) {
  struct Case {
    const char* name;
    std::string config;
    std::string error;
    std::string detail_start;
  };
  // The missing prompt path is reported resolved against the current directory, so the expected
  // detail is built from current_path.
  const std::vector<Case> cases = {
      {"agent dying", ", fake_mode: \"die\"", "fabric_start_error",
       "agent helper0 died during startup (pid "},
      {"missing prompt file", ", prompts: [\"no/such.md\"]", "config_error",
       "prompt file not found: " + (std::filesystem::current_path() / "no/such.md").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      start_source(agent_source(c.config), {.agent_executable = SLUICE_FAKE_AGENT});
      ADD_FAILURE() << "start succeeded";
    } catch (const Process_error& e) {
      EXPECT_EQ(e.record().error, c.error);
      EXPECT_THAT(e.record().detail, ::testing::StartsWith(c.detail_start));
    }
  }
}

// Whether a run directory of the run or of a nested pipeline inside it
// ("/tmp/sluice-<run>-<process>") is still there.
bool any_run_dir_left(const Run& run) {
  // A prefix match on "sluice-<id>" covers both the run's own directory and every nested one named
  // "sluice-<id>-<process>".
  for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
    if (entry.path().filename().string().starts_with("sluice-" + run.id())) {
      return true;
    }
  }
  return false;
}

// wrap defines roundtrip, a sluice body used as a single process; the cases nest it, nest it
// twice, leave an output unwritten and rename the ports.
TEST(Run, NestedPipelinesRunAsChildFabrics) {
  const std::string wrap =
      "type W = { w: string }\n"
      "let up : !string -> !W = map({ w: . })\n"
      "let down : !W -> !string = map(w)\n"
      "let roundtrip : !string -> !string = sluice(input, output) { input ; up ; down ; output }\n";
  struct Case {
    const char* name;
    std::string source;
    std::vector<std::string> output;
  };
  // In the fan-out case each value crosses both branches, so "a" and "b" each appear twice.
  const std::vector<Case> cases = {
      {"a sub-pipeline as one process", wrap +
           "let main : !string -> !string = sluice(input, output) { input ; roundtrip ; output }\n",
       {"\"a\"", "\"b\""}},
      {"fan-out into two nested bodies, one nested in another", wrap +
           "let deep : !string -> !string = sluice(i, o) { i ; roundtrip ; o }\n"
           "let main : !string -> !string = sluice(input, output) {\n"
           "  input ; roundtrip ; output\n"
           "  input ; deep ; output\n"
           "}\n",
       {"\"a\"", "\"a\"", "\"b\"", "\"b\""}},
      {"an output the child never writes ends at once and cuts nothing off",
       "let pass : !string -> !string = id\n"
       "let inner : !string -> (!string, !string) = sluice(input, output, errs) {\n"
       "  input ; pass ; output\n"
       "}\n"
       "let main : !string -> !string = sluice(input, output) {\n"
       "  input ; inner ; output\n"
       "  inner@errs ; output\n"
       "}\n",
       {"\"a\"", "\"b\""}},
      {"ports of other names, and an agent inside",
       "let helper : !string -> !string = agent { model: \"m\" }\n"
       "let inner : !string -> !string = sluice(ask, answer) { ask ; helper ; answer }\n"
       "let main : !string -> !string = sluice(input, output) { input ; inner ; output }\n",
       {"\"a\"", "\"b\""}},
  };
  // Every case feeds "a" and "b", expects the outputs in any order, a success result and no
  // directory of the run or of any nested pipeline left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle run = start_source(c.source, {.agent_executable = SLUICE_FAKE_AGENT});
    run->send("\"a\"");
    run->send("\"b\"");
    run->send_eof();
    EXPECT_THAT(drain(*run), ::testing::UnorderedElementsAreArray(c.output));
    EXPECT_EQ(run->shutdown(), Run_result{});
    EXPECT_FALSE(any_run_dir_left(*run));
  }
}

// A failure inside a child fabric becomes the whole run's result, with the message prefixed by the
// nested process name, inner0 here.
TEST(Run, NestedFailuresDecideTheRunResult) {
  struct Case {
    const char* name;
    std::string source;
    Run_result result;
  };
  // Builds three levels: main runs inner, whose body runs the agent helper configured by config.
  auto agent_inside = [](const std::string& config) {
    return "let helper : !string -> !string = agent { model: \"m\"" + config +
           " }\n"
           "let inner : !string -> !string = sluice(input, output) { input ; helper ; output }\n"
           "let main : !string -> !string = sluice(input, output) { input ; inner ; output }\n";
  };
  // Code 137 reads as a signal: 137 - 128 = 9, so the detail says "killed by signal 9". map(x) on
  // the string "a" fails inline, giving exit 1; two levels down the message still names inner0,
  // the innermost failing child, not outer0.
  const std::vector<Case> cases = {
      {"an agent inside exits with 3", agent_inside(", fake_exit: 3"),
       {3, "nested sluice inner0 exited with code 3"}},
      {"an agent inside is killed", agent_inside(", fake_mode: \"crash\""),
       {137, "nested sluice inner0 killed by signal 9"}},
      {"an operator inside fails",
       "let field : !json -> !json = map(x)\n"
       "let inner : !json -> !json = sluice(input, output) { input ; field ; output }\n"
       "let main : !json -> !json = sluice(input, output) { input ; inner ; output }\n",
       {1, "nested sluice inner0 inline morphism fatal error (exit 1)"}},
      {"two levels down",
       "let field : !json -> !json = map(x)\n"
       "let inner : !json -> !json = sluice(input, output) { input ; field ; output }\n"
       "let outer : !json -> !json = sluice(input, output) { input ; inner ; output }\n"
       "let main : !json -> !json = sluice(input, output) { input ; outer ; output }\n",
       {1, "nested sluice inner0 inline morphism fatal error (exit 1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle run = start_source(c.source, {.agent_executable = SLUICE_FAKE_AGENT});
    run->send("\"a\"");
    run->send_eof();
    // The output itself does not matter here; it is drained only so that shutdown follows a run
    // that has ended.
    drain(*run);
    EXPECT_EQ(run->shutdown(), c.result);
    EXPECT_FALSE(any_run_dir_left(*run));
  }
}

// {"x":1} maps to 1 before "no record" fails the child; the 1 must still reach the parent's output
// although the child is cancelled just after.
TEST(Run, OutputOfANestedPipelineBeforeItFailsIsKept) {
  Handle run = start_source(
      "let field : !json -> !json = map(x)\n"
      "let inner : !json -> !json = sluice(input, output) { input ; field ; output }\n"
      "let main : !json -> !json = sluice(input, output) { input ; inner ; output }\n");
  // The failing value follows at once, so the child is cancelled while its
  // first answer may still be on its way out.
  run->send(R"({"x":1})");
  run->send("\"no record\"");
  run->send_eof();
  // Exactly the one value produced before the failure is expected.
  EXPECT_EQ(drain(*run), std::vector<std::string>{"1"});
  EXPECT_EQ(run->shutdown().code, 1);
}

// An agent (the stand-in) that calls the tool "twice" (a copy) once per
// input message and answers with the tool's response.
std::string tool_agent_source() {
  // copy is exposed to the agent as the tool twice, and the agent is configured to call it with
  // its input, so "a" comes back as the array ["a","a"] inside the tool result.
  return "let c : string -> (string, string) = copy\n"
         "let twice : string -> (string, string) = tool c\n" +
         agent_source(", tools: [twice], fake_tool: \"twice\"");
}

// The first input stops at an approval request on the queue; answering with remember "always"
// approves this call and later ones, so the second input runs without a question.
TEST(Run, ToolCallsOfAgentsAreAskedOnTheApprovalQueue) {
  Handle run = start_source(tool_agent_source(), {.agent_executable = SLUICE_FAKE_AGENT});
  run->send("\"a\"");
  std::optional<tool_dispatch::Approval_request> q = run->recv_oitl();
  ASSERT_TRUE(q.has_value());
  // The request id combines the agent process name helper0 and a per-agent call count starting at
  // 1.
  EXPECT_EQ(q->id, "tc-helper0-1");
  EXPECT_EQ(q->tool, "twice");
  EXPECT_EQ(q->agent, "helper0");
  EXPECT_EQ(json::to_string(q->input), "\"a\"");
  run->respond_oitl({.approved = true, .remember = "always"});
  // The agent's answer is the tool result record, with the call id and the tool's output as a JSON
  // string.
  EXPECT_EQ(run->recv(), R"({"id":"call-1","content":"[\"a\",\"a\"]","is_error":false})");
  // Approved for good: no second question.
  run->send("\"b\"");
  run->send_eof();
  EXPECT_EQ(
      drain(*run),
      (std::vector<std::string>{R"({"id":"call-2","content":"[\"b\",\"b\"]","is_error":false})"}));
  // try_recv_oitl does not block, so an empty result shows no question was queued.
  EXPECT_FALSE(run->try_recv_oitl().has_value());
  EXPECT_EQ(run->shutdown(), Run_result{});
}

// Four ways an approval can end: refused on the queue, answered by the caller's approval callback,
// asked in call_pipeline with no callback, or left unanswered until shutdown.
TEST(Run, RefusedAndUnansweredApprovals) {
  {
    SCOPED_TRACE("refused on the queue");
    Handle run = start_source(tool_agent_source(), {.agent_executable = SLUICE_FAKE_AGENT});
    run->send("\"a\"");
    ASSERT_TRUE(run->recv_oitl().has_value());
    run->respond_oitl({.approved = false, .remember = std::nullopt});
    run->send_eof();
    EXPECT_EQ(
        drain(*run),
        (std::vector<std::string>{
            R"({"id":"call-1","content":"{\"error\":\"tool_denied\",\"category\":\"denied\",\"detail\":\"tool call denied by operator\"}","is_error":true})"}));
    EXPECT_EQ(run->shutdown(), Run_result{});
  }
  {
    SCOPED_TRACE("the caller's handler");
    // Declared before run, so it outlives the run whose approval callback captures it by
    // reference.
    std::atomic<int> asked{0};
    Handle run = start_source(
        tool_agent_source(),
        {.agent_executable = SLUICE_FAKE_AGENT,
         .approval = [&](const tool_dispatch::Approval_request&, const std::stop_token&) {
           ++asked;
           return tool_dispatch::Approval_decision{.approved = false, .remember = std::nullopt};
         }});
    run->send("\"a\"");
    run->send_eof();
    const std::vector<std::string> out = drain(*run);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_THAT(out[0], HasSubstr("tool_denied"));
    EXPECT_EQ(asked.load(), 1);
    EXPECT_FALSE(run->try_recv_oitl().has_value());
    EXPECT_EQ(run->shutdown(), Run_result{});
  }
  {
    SCOPED_TRACE("a called pipeline without a handler of the caller's");
    // The denial is the agent's output, so call_pipeline reports is_error false; only a failure of
    // the pipeline itself sets it.
    auto [text, is_error] = call_pipeline({.agent_executable = SLUICE_FAKE_AGENT},
                                          tool_agent_source(), json::Value::string("a"));
    EXPECT_FALSE(is_error);
    EXPECT_THAT(text, HasSubstr("tool_denied"));
  }
  {
    SCOPED_TRACE("never answered: shutdown cancels the call");
    Handle run = start_source(tool_agent_source(), {.agent_executable = SLUICE_FAKE_AGENT});
    run->send("\"a\"");
    ASSERT_TRUE(run->recv_oitl().has_value());
    // shutdown cancels the pending approval and still gives the success result.
    EXPECT_EQ(run->shutdown(), Run_result{});
    EXPECT_FALSE(run_dir_exists(*run));
  }
}

// Rules checked: a nested failure wins over everything; otherwise a non-zero worst child code
// beats the inline code; a code of 128 or more reads as a signal; only when both are 0 is the
// result success.
TEST(Run, ResultRules) {
  struct Case {
    std::optional<Nested_failure> nested;
    int worst_child;
    int inline_code;
    Run_result expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0, 0, {}},
      {std::nullopt, 0, 1, {1, "inline morphism fatal error (exit 1)"}},
      {std::nullopt, 3, 1, {3, "agent subprocess exited with code 3"}},
      {std::nullopt, 137, 0, {137, "agent subprocess killed by signal 9"}},
      {Nested_failure{4, "nested: boom"}, 137, 1, {4, "nested: boom"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.code);
    EXPECT_EQ(run_result(c.nested, c.worst_child, c.inline_code), c.expected);
  }
}

// The pipeline never reads its input, so send blocks once the buffers fill; cancel must wake that
// blocked send and make it return false.
TEST(Run, CancelEndsASendWaitingForAStalledPipeline) {
  Handle run = start_source(stalled_source);
  std::mutex mu;
  std::condition_variable cv;
  int sent = 0;        // guarded by mu
  bool done = false;   // guarded by mu
  // The jthread is declared after run, so it is joined before run is destroyed even if an
  // assertion returns early.
  std::jthread sender([&] {
    // Far more than the pipe and the sockets before the child hold.
    for (int i = 0; i < 10'000'000 && run->send(std::to_string(i)); ++i) {
      std::scoped_lock lock(mu);
      ++sent;
      cv.notify_all();
    }
    std::scoped_lock lock(mu);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    // 5000 sends show input flowed into the buffers; done still false shows the sender is blocked,
    // not finished. The 60 s bound turns a hang into a failure.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return sent >= 5000 || done; }));
    EXPECT_FALSE(done);
  }
  run->cancel();
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
  }
  // After cancel, send refuses new input at once.
  EXPECT_FALSE(run->send("1"));
  // Cancelled before it failed: the run's own result.
  EXPECT_EQ(run->shutdown().code, 0);
  EXPECT_FALSE(run_dir_exists(*run));
}

// A byte is written to the pipe before shutdown, so the descriptor passed to shutdown is readable
// at once: shutdown cancels the run and throws Interrupted; a second shutdown then returns the
// run's own result.
TEST(Run, InterruptDuringShutdownCancelsAndASecondShutdownReturnsTheResult) {
  Handle run = start_source(stalled_source);
  run->send("1");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_THROW(run->shutdown(std::chrono::seconds(60), fds[0]), runtime::entry::Interrupted);
  EXPECT_EQ(run->shutdown(), Run_result{});
  EXPECT_FALSE(run_dir_exists(*run));
  ::close(fds[0]);
  ::close(fds[1]);
}

// With max_line_bytes 16, "\"short\"" (7 bytes) passes, while the 102-byte line fails the run with
// code 1.
TEST(Run, LineOverTheLimitFailsTheRun) {
  Options options;
  options.max_line_bytes = 16;
  Handle run = start_source(
      "let pass : !json -> !json = id\n"
      "let main : !json -> !json = sluice(input, output) { input ; pass ; output }\n",
      options);
  EXPECT_TRUE(run->send("\"short\""));
  EXPECT_EQ(run->recv(), "\"short\"");
  run->send("\"" + std::string(100, 'x') + "\"");
  EXPECT_EQ(run->shutdown(), (Run_result{.code = 1, .message = "input line longer than 16 bytes"}));
}

// An empty line, a lone carriage return and a line of spaces and tabs each end the input like
// send_eof, so "2" is never read and no send_eof is needed.
TEST(Run, BlankLinesEndTheInput) {
  for (const char* blank : {"", "\r", "  \t "}) {
    SCOPED_TRACE(testing::PrintToString(std::string(blank)));
    Handle run = start_source(
        "let pass : !json -> !json = id\n"
        "let main : !json -> !json = sluice(input, output) { input ; pass ; output }\n");
    run->send("1");
    run->send(blank);
    run->send("2");
    EXPECT_EQ(drain(*run), std::vector<std::string>{"1"});
    EXPECT_EQ(run->shutdown(), Run_result{});
  }
}

// make_run_id draws a number from 0 to 65535; with every such directory already present, start
// must find a free name with a number above that range.
TEST(Run, TakenRunDirectoriesAreNeverUsed) {
  // Someone has made every directory a run of this process could be named.
  const std::string prefix = "/tmp/sluice-" + std::to_string(::getpid()) + "-";
  // Creates all 65536 names on construction and removes them on destruction; rmdir removes only
  // empty directories.
  struct Taken {
    std::string prefix;
    explicit Taken(std::string p) : prefix(std::move(p)) {
      for (int i = 0; i <= 0xffff; ++i) {
        ::mkdir((prefix + std::to_string(i)).c_str(), 0700);
      }
    }
    ~Taken() {
      for (int i = 0; i <= 0xffff; ++i) {
        ::rmdir((prefix + std::to_string(i)).c_str());
      }
    }
  } taken(prefix);
  Handle run = start_source(
      "let pass : !json -> !json = id\n"
      "let main : !json -> !json = sluice(input, output) { input ; pass ; output }\n");
  // run->id() is "<pid>-<n>", and prefix minus "/tmp/sluice-" has the length of "<pid>-"; for pid
  // 42 that is 15 - 12 = 3 characters, so the substring is n.
  const int low = std::stoi(run->id().substr(prefix.size() - std::string("/tmp/sluice-").size()));
  EXPECT_GT(low, 0xffff);
  run->send("1");
  run->send_eof();
  EXPECT_EQ(drain(*run), std::vector<std::string>{"1"});
  EXPECT_EQ(run->shutdown(), Run_result{});
  EXPECT_FALSE(run_dir_exists(*run));
}

// With call_timeout 1 s on a pipeline that never reads its input, call_pipeline gives up and
// returns an unavailable error record naming the timeout.
TEST(Run, CallPipelineGivesUpAfterItsTimeout) {
  Options options;
  options.call_timeout = std::chrono::seconds(1);
  auto [text, is_error] = call_pipeline(options, stalled_source, json::Value::integer(1));
  EXPECT_TRUE(is_error);
  EXPECT_EQ(text,
            R"({"error":"pipeline_error","category":"unavailable","detail":"pipeline did not finish within 1 s"})");
}

// The id is "<pid>-<n>": rfind at position 0 checks the prefix, and n must fall in 0..65535.
TEST(Run, RunIdIsPidAndSixteenBits) {
  std::string id = make_run_id();
  std::string prefix = std::to_string(::getpid()) + "-";
  ASSERT_EQ(id.rfind(prefix, 0), 0u) << id;
  int low = std::stoi(id.substr(prefix.size()));
  EXPECT_GE(low, 0);
  EXPECT_LE(low, 65535);
}

// call_pipeline returns the text of the last output with false, or an error record with true when
// there is no output or the run fails.
TEST(Run, CallPipelineReturnsTheLastOutputOrAnErrorRecord) {
  struct Case {
    const char* name;
    std::string source;
    std::string input;
    std::pair<std::string, bool> expected;
  };
  // Both branches forward the same value, so the last output is "5" whichever branch ends last.
  const std::string copy_twice =
      "let a : !json -> !json = id\n"
      "let b : !json -> !json = id\n"
      "let main : !json -> !json = sluice(input, output) {\n"
      "  input ; a ; output\n"
      "  input ; b ; output\n"
      "}\n";
  const std::vector<Case> cases = {
      {"one output",
       std::string(scores_types) + "let main : !Rec -> !Out = sluice(input, output) {\n"
                                   "  input ; map({uid: uid, band: \"x\"}) ; output\n"
                                   "}\n",
       R"({"uid":7,"score":1})",
       {R"({"uid":7,"band":"x"})", false}},
      {"two outputs keep the last", copy_twice, "5", {"5", false}},
      {"no output",
       "let main : !int -> !int = sluice(input, output) { input ; filter(false) ; output }\n",
       "5",
       {R"({"error":"pipeline_error","category":"unavailable","detail":"pipeline produced no output"})",
        true}},
      {"fatal operator",
       "let pass : !int -> !int = id\n"
       "let main : !int -> !int = sluice(input, output) { input ; pass ; output }\n",
       "\"text\"",
       {R"j({"error":"pipeline_error","category":"unavailable","detail":"inline morphism fatal error (exit 1)"})j",
        true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call_pipeline(Options{}, c.source, json::parse(c.input)), c.expected);
  }
  // A spec that does not load gives the loader's record.
  auto [text, is_error] = call_pipeline(Options{}, "let main = ", json::Value());
  EXPECT_TRUE(is_error);
  EXPECT_THAT(text, HasSubstr(R"("error":"config_error")"));
}

}  // namespace
}  // namespace sluice::run
