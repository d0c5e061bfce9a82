/*
 * Tests the turn loop against a scripted provider: each test queues responses with then, calls
 * run, and checks the requests the provider received, the returned output and history, and the
 * telemetry events. The Turn fixture wires a Turn_config to that provider, a sleep that does not
 * wait, a telemetry writer that parses events back into JSON, and a settings function and stop
 * flag the test can change while a turn is running. failure_of turns a thrown Process_error into
 * its record, so error names, categories and extra fields can be compared. The last tests call
 * extract_output and summarise_tool_result directly.
 */
#include "bin/agent/loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bin/agent/agent_test_support.h"
#include "bin/agent/dispatch.h"
#include "lib/agent/pinning.h"
#include "lib/client/provider_error.h"
#include "lib/language/printer.h"
#include "lib/runtime/error.h"

namespace agent_cmd::loop {
namespace {

namespace json = language::json;
namespace syntax = language::syntax;
using client::types::Stop_reason;
using json::Value;
using runtime::error::Process_error;
using testing::Log_capture;
using testing::response;
using testing::Scripted_provider;
using testing::text_block;
using testing::tool_use_block;

// Parses a JSON literal, so expectations compare values rather than text spacing.
Value J(std::string_view text) { return json::parse(text); }

// Usage with only input and output counts and no cache counts; the error tests expect tokens_used
// to be their sum, e.g. usage(7, 3) gives 10 and usage(100, 8192) gives 8292.
client::types::Usage usage(std::int64_t in, std::int64_t out) {
  return {.input_tokens = in,
          .output_tokens = out,
          .cache_creation_input_tokens = std::nullopt,
          .cache_read_input_tokens = std::nullopt};
}

// One turn's configuration around a scripted provider, with its telemetry
// collected and its settings and stop flag in reach of the test.
struct Turn {
  // The output type defaults to string, so a plain quoted answer validates. settings and
  // stop_requested read the members on each call, which lets a test change temperature or stop
  // while a turn is running.
  explicit Turn(syntax::Type_expr_ptr output = syntax::make_prim(syntax::Prim::string)) {
    cfg.provider = &provider;
    cfg.system = {{.text = "system", .cache = true}};
    cfg.sleep = [](double) {};
    // Events are kept as parsed values so they compare structurally with J literals.
    cfg.telemetry = [this](std::string_view event) { events.push_back(json::parse(event)); };
    cfg.env = &env;
    cfg.output_type = output;
    cfg.output_type_text = language::printer::pp_type_expr(output);
    cfg.settings = [this] { return Settings{.model = "m", .temperature = temperature}; };
    cfg.stop_requested = [this] { return stop; };
  }
  // Copying is disabled because cfg points at this object's provider and env and its lambdas
  // capture this; a copy would keep reporting into the original.
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Every event is assumed to carry a string "kind"; the lookup is dereferenced without a check.
  std::vector<Value> events_of(std::string_view kind) const {
    std::vector<Value> out;
    for (const Value& e : events) {
      if (e.find("kind")->as_string() == kind) {
        out.push_back(e);
      }
    }
    return out;
  }

  Scripted_provider provider;
  language::validation::Type_env env;
  std::vector<Value> events;
  std::optional<double> temperature;
  bool stop = false;
  // cfg comes last and is filled in the constructor body, once provider, env and the other members
  // it refers to exist.
  Turn_config cfg;
};

// The error a turn raises.
runtime::error::Error failure_of(Turn& t, const std::vector<Value>& history, const Value& input) {
  // Only Process_error is caught; Stopped and any other exception leave the test.
  try {
    run(t.cfg, history, input);
  } catch (const Process_error& e) {
    return e.record();
  }
  // Reached only when run returned; the default Error lets the caller's checks go on and fail on
  // empty fields.
  ADD_FAILURE() << "the turn did not fail";
  return {};
}

// Linear search of the error's extra members by key, null when absent; callers dereference the
// result without a check.
const Value* extra(const runtime::error::Error& e, std::string_view key) {
  for (const json::Member& m : e.extra) {
    if (m.key == key) {
      return &m.value;
    }
  }
  return nullptr;
}

TEST(Loop, PlainAnswerKeepsUserAndAssistantMessages) {
  Turn t;
  t.provider.then(response({text_block(R"("hello there")")}));
  std::vector<Value> history{J(R"({"role":"user","content":"\"a\""})"),
                             J(R"({"role":"assistant","content":[]})")};
  // The request holds the two old messages plus the new user message (3); the returned history
  // adds the user message and the final assistant message (4). The input object is sent as compact
  // JSON text.
  Turn_result r = run(t.cfg, history, J(R"({"x": 1})"));
  EXPECT_EQ(r.output, Value::string("hello there"));
  ASSERT_EQ(r.history.size(), 4u);
  EXPECT_EQ(r.history[2], J(R"({"role":"user","content":"{\"x\":1}"})"));
  EXPECT_EQ(r.history[3],
            J(R"({"role":"assistant","content":[{"type":"text","text":"\"hello there\""}]})"));
  ASSERT_EQ(t.provider.requests.size(), 1u);
  const client::types::Chat_request& req = t.provider.requests[0];
  EXPECT_EQ(req.model, "m");
  EXPECT_EQ(req.messages.size(), 3u);
  // With cfg.tools empty the request carries no tools at all.
  EXPECT_FALSE(req.tools.has_value());
  EXPECT_EQ(t.events_of("usage").size(), 1u);
  EXPECT_EQ(t.events_of("output"),
            (std::vector<Value>{J(R"({"kind":"output","content":"hello there"})")}));
}

TEST(Loop, ToolStepAnswersMissingResultsWithAnErrorResult) {
  Turn t;
  t.cfg.tools = {J(R"({"name":"read","description":"d","input_schema":{"type":"object"}})")};
  std::vector<std::vector<Tool_call>> dispatched;
  // The dispatcher answers only t1, so the loop itself must supply a result for t2.
  t.cfg.dispatch = [&dispatched](const std::vector<Tool_call>& calls) {
    dispatched.push_back(calls);
    return std::vector<Tool_result>{
        {.id = "t1", .content = R"({"content":"abcdef"})", .is_error = false}};
  };
  t.provider.then(
      response({text_block("let me look"), tool_use_block("t1", "read", J(R"({"path":"a"})")),
                tool_use_block("t2", "grep", J(R"({"pattern":"x"})"))},
               Stop_reason::tool_use));
  t.provider.then(response({text_block(R"("done")")}));
  Turn_result r = run(t.cfg, {}, Value::string("go"));
  EXPECT_EQ(r.output, Value::string("done"));
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0], (std::vector<Tool_call>{
                               {.id = "t1", .name = "read", .input = J(R"({"path":"a"})")},
                               {.id = "t2", .name = "grep", .input = J(R"({"pattern":"x"})")}}));
  ASSERT_EQ(t.provider.requests.size(), 2u);
  ASSERT_TRUE(t.provider.requests[1].tools.has_value());
  const std::vector<Value>& sent = t.provider.requests[1].messages;
  ASSERT_EQ(sent.size(), 3u);
  // t2 gets "no response for tool call" with is_error true; results follow the order of the
  // tool_use blocks.
  EXPECT_EQ(sent[2], J(R"({"role":"user","content":[
      {"type":"tool_result","tool_use_id":"t1","content":"{\"content\":\"abcdef\"}","is_error":false},
      {"type":"tool_result","tool_use_id":"t2","content":"{\"error\":\"no response for tool call\"}","is_error":true}]})"));
  // "20 bytes" is the length of the whole result text {"content":"abcdef"}, 20 characters, not of
  // the 6-character field.
  EXPECT_EQ(
      t.events_of("tool_call"),
      (std::vector<Value>{
          J(R"({"kind":"tool_call","id":"t1","name":"read","arguments":"{\"path\":\"a\"}","summary":"20 bytes","is_error":false})"),
          J(R"({"kind":"tool_call","id":"t2","name":"grep","arguments":"{\"pattern\":\"x\"}","summary":"error: no response for tool call","is_error":true})")}));
  // Only the question and the final answer are kept.
  ASSERT_EQ(r.history.size(), 2u);
  EXPECT_EQ(r.history[1],
            J(R"({"role":"assistant","content":[{"type":"text","text":"\"done\""}]})"));
}

TEST(Loop, WithoutDispatcherEveryCallIsAnswered) {
  Turn t;
  // No dispatcher is set and no tools are offered, yet the call is still answered, so the provider
  // gets a result for every tool_use.
  t.provider.then(response({tool_use_block("t1", "read", J("{}"))}, Stop_reason::tool_use));
  t.provider.then(response({text_block(R"("ok")")}));
  run(t.cfg, {}, Value::string("go"));
  EXPECT_EQ(t.provider.requests[1].messages.back(), J(R"({"role":"user","content":[
      {"type":"tool_result","tool_use_id":"t1","content":"{\"error\":\"no tools available\"}","is_error":true}]})"));
}

// The agent's dispatcher in a turn: pins look only at the kept history, so a
// call made earlier in the same turn is pinned empty and still goes to the
// runner, while a call kept from an earlier conversation is answered from
// its pin. The pins outlive the turn.
TEST(Loop, PinsInATurnSeeOnlyTheKeptHistory) {
  Turn t;
  t.cfg.tools = {J(R"j({"name":"read","description":"d","input_schema":{"type":"object"}})j")};
  std::vector<Value> history = {
      J(R"j({"role":"assistant","content":[{"type":"tool_use","id":"k1","name":"grep","input":{"pattern":"x","max_results":5.0}}]})j"),
      J(R"j({"role":"user","content":[{"type":"tool_result","tool_use_id":"k1","content":"KEPT"}]})j"),
  };
  // Pins are built from the kept history only; k1 records grep with max_results 5.0, which
  // pin_grep later matches with the integer 5.
  dispatch::Pins pins(history, t.cfg.telemetry);
  std::vector<Tool_call> to_runner;
  t.cfg.dispatch = [&](const std::vector<Tool_call>& calls) {
    return dispatch::dispatch_tool(
        pins,
        [&to_runner](const std::vector<Tool_call>& remote) {
          std::vector<Tool_result> out;
          for (const Tool_call& c : remote) {
            to_runner.push_back(c);
            out.push_back({.id = c.id, .content = "RAN " + c.id});
          }
          return out;
        },
        calls);
  };
  const Value read_a = J(R"({"path":"a"})");
  const Value pin_read_a = J(R"({"tool":"read","arguments":{"path":"a"}})");
  const Value pin_grep = J(R"({"tool":"grep","arguments":{"max_results":5,"pattern":"x"}})");
  // First step: r1 reads a and goes to the runner; it belongs to this turn, not to the kept
  // history.
  t.provider.then(response({tool_use_block("r1", "read", read_a)}, Stop_reason::tool_use));
  // Second step: p1 pins read a, which the kept history lacks, so its pin is empty and r2 still
  // runs; p2 pins the kept grep, so g1 is answered from the pin with "pinned": true.
  t.provider.then(
      response({tool_use_block("p1", "pin", pin_read_a), tool_use_block("p2", "pin", pin_grep),
                tool_use_block("r2", "read", read_a),
                tool_use_block("g1", "grep", J(R"({"max_results":5,"pattern":"x"})"))},
               Stop_reason::tool_use));
  t.provider.then(response({text_block(R"("done")")}));
  Turn_result r = run(t.cfg, history, Value::string("go"));
  history = r.history;

  std::vector<std::string> ran;
  for (const Tool_call& c : to_runner) {
    ran.push_back(c.id);
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"r1", "r2"}));
  ASSERT_EQ(t.provider.requests.size(), 3u);
  const Value& results = t.provider.requests[2].messages.back();
  // One result per call of the second step, four in all, whether run or pinned.
  ASSERT_EQ(results.find("content")->items().size(), 4u);
  auto content_of = [&results](std::string_view id) {
    for (const Value& b : results.find("content")->items()) {
      if (b.find("tool_use_id")->as_string() == id) {
        return b.find("content")->as_string();
      }
    }
    return std::string("<missing>");
  };
  // pin_count grows with each pin call in the step: 1, then 2.
  EXPECT_EQ(content_of("p1"), R"({"ok":true,"pin_count":1})");
  EXPECT_EQ(content_of("p2"), R"({"ok":true,"pin_count":2})");
  EXPECT_EQ(content_of("r2"), "RAN r2");
  EXPECT_EQ(J(content_of("g1")).find("pinned")->as_bool(), true);

  // Both pins remain after the turn; serialise_pins lists only the grep pin, the one with content,
  // and writes its 5.0 as 5.
  ASSERT_EQ(pins.table().size(), 2u);
  EXPECT_EQ(pins.table().at(::agent::pinning::canonical_key("read", read_a)).content, "");
  EXPECT_EQ(json::to_string(Value::array(::agent::pinning::serialise_pins(pins.table()))),
            R"j([{"name":"grep","arguments":{"max_results":5,"pattern":"x"},"content":"KEPT"}])j");
  // One pin_state event per pin call.
  EXPECT_EQ(t.events_of("pin_state").size(), 2u);
}

TEST(Loop, HistoryGrowsByExactlyTwoAfterThreeToolSteps) {
  Turn t;
  int calls = 0;
  // No tools are offered, yet the dispatcher still receives the calls; it answers only the first
  // call of each step.
  t.cfg.dispatch = [&calls](const std::vector<Tool_call>& c) {
    ++calls;
    return std::vector<Tool_result>{{.id = c[0].id, .content = R"({"ok":true})"}};
  };
  for (int i = 0; i < 3; ++i) {
    t.provider.then(response({tool_use_block("t" + std::to_string(i), "write", J("{}"))},
                             Stop_reason::tool_use));
  }
  t.provider.then(response({text_block(R"("written")")}));
  std::vector<Value> history{J(R"({"role":"user","content":"\"before\""})"),
                             J(R"({"role":"assistant","content":"\"after\""})")};
  Turn_result r = run(t.cfg, history, Value::string("now"));
  EXPECT_EQ(calls, 3);
  // The last request holds 2 old messages, the new user message, and one assistant plus one
  // tool_result message per step: 2 + 1 + 3 × 2 = 9.
  EXPECT_EQ(t.provider.requests.back().messages.size(), 2u + 1u + 6u);
  ASSERT_EQ(r.history.size(), history.size() + 2);
  EXPECT_EQ(r.history[0], history[0]);
  EXPECT_EQ(r.history[1], history[1]);
  EXPECT_EQ(r.history[2], J(R"({"role":"user","content":"\"now\""})"));
  EXPECT_EQ(r.history[3],
            J(R"({"role":"assistant","content":[{"type":"text","text":"\"written\""}]})"));
  // One usage event per provider call: three tool steps plus the answer.
  EXPECT_EQ(t.events_of("usage").size(), 4u);
}

TEST(Loop, ToolLimitRunsTheWholeStepThenFails) {
  Turn t;
  // Limit 2 against one response with three calls: all three are dispatched and reported, then the
  // turn fails without another provider call.
  t.cfg.max_tool_calls = 2;
  std::size_t dispatched = 0;
  t.cfg.dispatch = [&dispatched](const std::vector<Tool_call>& calls) {
    dispatched += calls.size();
    std::vector<Tool_result> out;
    for (const Tool_call& c : calls) {
      out.push_back({.id = c.id, .content = R"({"ok":true})"});
    }
    return out;
  };
  t.provider.then(response({tool_use_block("a", "x", J("{}")), tool_use_block("b", "x", J("{}")),
                            tool_use_block("c", "x", J("{}"))},
                           Stop_reason::tool_use, usage(7, 3)));
  runtime::error::Error e = failure_of(t, {}, Value::string("go"));
  EXPECT_EQ(dispatched, 3u);
  EXPECT_EQ(e.error, "tool_limit_exceeded");
  EXPECT_EQ(e.category, runtime::error::Category::unavailable);
  // tool_calls_used counts the whole step (3), and tokens_used is 7 + 3 = 10 from the single call.
  EXPECT_EQ(e.detail, "agent used 3 tool calls (limit: 2)");
  EXPECT_EQ(runtime::error::to_json(e),
            J(R"j({"error":"tool_limit_exceeded","category":"unavailable",
                  "detail":"agent used 3 tool calls (limit: 2)",
                  "tool_call_limit":2,"tool_calls_used":3,"tokens_used":10})j"));
  EXPECT_EQ(t.events_of("tool_call").size(), 3u);
  EXPECT_EQ(
      t.events_of("tool_limit_reached"),
      (std::vector<Value>{J(R"({"kind":"tool_limit_reached","limit":2,"tool_calls_used":3})")}));
  EXPECT_EQ(t.provider.requests.size(), 1u);
}

TEST(Loop, MaxTokensFailsAtOnceEvenWithToolCalls) {
  Turn t;
  bool dispatched = false;
  t.cfg.dispatch = [&dispatched](const std::vector<Tool_call>&) {
    dispatched = true;
    return std::vector<Tool_result>{};
  };
  t.provider.then(
      response({tool_use_block("a", "x", J("{}"))}, Stop_reason::max_tokens, usage(100, 8192)));
  runtime::error::Error e = failure_of(t, {}, Value::string("go"));
  EXPECT_FALSE(dispatched);
  EXPECT_EQ(runtime::error::to_json(e), J(R"({"error":"max_tokens","category":"unavailable",
                  "detail":"response exceeded max tokens","attempts":0,"tokens_used":8292})"));
}

TEST(Loop, CorrectivePromptsAreBoundedByMaxRetries) {
  struct Case {
    std::int64_t max_retries;
    std::size_t calls;
  };
  // Each case pairs max_retries with the expected provider calls; 1 and 0 both make exactly one
  // call, so 0 still allows the first answer. Four responses are queued so the largest case never
  // runs out.
  for (const Case c : {Case{3, 3}, Case{1, 1}, Case{0, 1}}) {
    SCOPED_TRACE("max_retries " + std::to_string(c.max_retries));
    Turn t(syntax::make_prim(syntax::Prim::int_));
    t.cfg.max_retries = c.max_retries;
    for (int i = 0; i < 4; ++i) {
      t.provider.then(response({text_block(R"("not a number")")}));
    }
    runtime::error::Error e = failure_of(t, {}, Value::string("how many?"));
    EXPECT_EQ(e.error, "output_validation_failed");
    EXPECT_EQ(e.category, runtime::error::Category::invalid);
    EXPECT_EQ(*extra(e, "attempts"), Value::integer(static_cast<std::int64_t>(c.calls)));
    ASSERT_EQ(t.provider.requests.size(), c.calls);
    // With 3 calls the last request holds the question and two answer-correction pairs: 1 + 2 × 2
    // = 5 messages.
    const std::vector<Value>& last = t.provider.requests.back().messages;
    // question, then (answer, correction) per corrective prompt
    EXPECT_EQ(last.size(), 1 + 2 * (c.calls - 1));
    if (c.calls > 1) {
      const std::string& correction = last.back().find("content")->as_string();
      // The corrective prompt is a fixed preface, a blank line, then exactly the detail the failed
      // turn reports.
      EXPECT_EQ(correction.rfind("Your output did not match the required schema. Please fix the "
                                 "following issues and respond with valid JSON:\n\n",
                                 0),
                0u)
          << correction;
      EXPECT_EQ(correction.substr(correction.find("\n\n") + 2), e.detail);
    }
    // A failed turn writes no output event.
    EXPECT_TRUE(t.events_of("output").empty());
  }
}

TEST(Loop, ExtractionAndValidationFailuresShareOneCounter) {
  Turn t(syntax::make_prim(syntax::Prim::int_));
  // The answers fail extraction (prose), then validation (a string where int is required), then
  // succeed; all three fit in the default max_retries of 3.
  t.provider.then(response({text_block("I think it is about four.")}));
  t.provider.then(response({text_block(R"("four")")}));
  t.provider.then(response({text_block("4")}));
  Turn_result r = run(t.cfg, {}, Value::string("how many?"));
  EXPECT_EQ(r.output, Value::integer(4));
  // After a failed extraction the correction is the type prompt, not the schema-issue prompt sent
  // after validation failures.
  const std::vector<Value>& sent = t.provider.requests[1].messages;
  EXPECT_EQ(
      sent.back(),
      J(R"({"role":"user","content":"Your response must contain valid JSON matching this type: int\nRespond with ONLY the JSON value."})"));
  // The corrections are not kept.
  EXPECT_EQ(r.history.size(), 2u);

  Turn prose(syntax::make_prim(syntax::Prim::int_));
  for (int i = 0; i < 3; ++i) {
    prose.provider.then(response({text_block("no idea")}));
  }
  runtime::error::Error e = failure_of(prose, {}, Value::string("how many?"));
  // Three prose answers use up the default of 3; tokens_used 45 is three calls of 15 tokens each.
  EXPECT_EQ(runtime::error::to_json(e),
            J(R"({"error":"output_extraction_failed","category":"internal",
                  "detail":"no JSON output found in response","attempts":3,"tokens_used":45})"));
}

TEST(Loop, ExtractOutputFromTextBlocks) {
  struct Case {
    std::vector<std::string> texts;
    std::optional<std::string> value;
  };
  // In order: a tagged fence amid prose; an indented fence with trailing spaces; an unclosed
  // fence; text after the closing fence; prose; a padded bare number; fenced non-JSON, which does
  // not fall back to the whole text; a later prose text, so the earlier one is used; two JSON
  // texts, the later wins; no text blocks.
  const Case cases[] = {
      {{"Here it is:\n```json\n{\"a\": [1, 2]}\n```\nHope that helps."}, R"({"a":[1,2]})"},
      {{"  ```\n  \"fenced\"\n  ```  "}, R"("fenced")"},
      {{"```json\n{\"a\": 1}"}, std::nullopt},
      {{"```\n{\"a\": 1}\n``` trailing"}, std::nullopt},
      {{"The answer is 42"}, std::nullopt},
      {{" 42 "}, "42"},
      {{"```\nnot json\n```"}, std::nullopt},
      {{"{\"first\":true}", "prose"}, R"({"first":true})"},
      {{"{\"first\":true}", "{\"last\":true}"}, R"({"last":true})"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.texts.empty() ? std::string("(none)") : c.texts[0]);
    // Each content starts with a thinking block whose text is valid JSON, showing thinking blocks
    // are never candidates.
    std::vector<Value> content{J(R"({"type":"thinking","thinking":"{}","signature":"s"})")};
    for (const std::string& text : c.texts) {
      content.push_back(text_block(text));
    }
    std::optional<Value> v = extract_output(content);
    ASSERT_EQ(v.has_value(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(json::to_string(*v), *c.value);
    }
  }
}

TEST(Loop, ToolInputsThatAreNotObjectsAreCoerced) {
  Log_capture log;
  Turn t;
  t.cfg.dispatch = [](const std::vector<Tool_call>& calls) {
    EXPECT_EQ(calls[0].input, J("{}"));
    return std::vector<Tool_result>{{.id = "a", .content = "plain text"}};
  };
  // A tool_use block with no input field at all.
  Value without_input = J(R"({"type":"tool_use","id":"b","name":"y"})");
  t.provider.then(response({tool_use_block("a", "x", Value::string("x")), without_input},
                           Stop_reason::tool_use));
  t.provider.then(response({text_block(R"("ok")")}));
  run(t.cfg, {}, Value::string("go"));
  const Value& assistant = t.provider.requests[1].messages[1];
  // The assistant message sent back carries the coerced {} inputs.
  EXPECT_EQ(assistant, J(R"({"role":"assistant","content":[
      {"type":"tool_use","id":"a","name":"x","input":{}},
      {"type":"tool_use","id":"b","name":"y","input":{}}]})"));
  // One warning per coerced block, in block order.
  std::vector<Value> warnings = log.events("tool_use_input_coerced");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(*warnings[0].find("tool"), Value::string("x"));
  EXPECT_EQ(*warnings[1].find("tool"), Value::string("y"));
  // "plain text" is not JSON and not an error, so it is summarised as "ok".
  EXPECT_EQ(t.events_of("tool_call")[0].find("summary")->as_string(), "ok");
}

TEST(Loop, TemperatureSetBetweenCallsDropsTheThinkingBudget) {
  Turn t;
  t.cfg.thinking_budget = 2048;
  t.cfg.dispatch = [](const std::vector<Tool_call>&) { return std::vector<Tool_result>{}; };
  // The first call's handler sets the temperature, as a control message arriving mid-call would;
  // settings is read again before the second call.
  t.provider.then([&t](const client::types::Chat_request&) {
    // A set_temp control message arrives while the first call runs.
    t.temperature = 0.0;
    return response({tool_use_block("a", "x", J("{}"))}, Stop_reason::tool_use);
  });
  t.provider.then(response({text_block(R"("ok")")}));
  run(t.cfg, {}, Value::string("go"));
  ASSERT_EQ(t.provider.requests.size(), 2u);
  // The first call carries the budget and no temperature; once a temperature is set the budget is
  // left off.
  EXPECT_EQ(t.provider.requests[0].thinking_budget, std::optional<std::int64_t>(2048));
  EXPECT_FALSE(t.provider.requests[0].temperature.has_value());
  EXPECT_FALSE(t.provider.requests[1].thinking_budget.has_value());
  EXPECT_EQ(t.provider.requests[1].temperature, std::optional<double>(0.0));
}

TEST(Loop, StopEndsTheTurnWithStopped) {
  Turn before;
  // With the stop set before the turn, Stopped is thrown before any provider call.
  before.stop = true;
  EXPECT_THROW(run(before.cfg, {}, Value::string("go")), Stopped);
  EXPECT_TRUE(before.provider.requests.empty());

  // A stop while waiting out a rate limit.
  Turn during;
  // The 429 leads to a backoff wait; this sleep sets the stop, so the turn throws Stopped with one
  // request made and one api_retry event for attempt 1.
  during.cfg.sleep = [&during](double) { during.stop = true; };
  during.provider.then([](const client::types::Chat_request&) -> client::types::Chat_response {
    client::provider_error::raise_api_error("anthropic", 429, {}, "slow down");
  });
  EXPECT_THROW(run(during.cfg, {}, Value::string("go")), Stopped);
  EXPECT_EQ(during.provider.requests.size(), 1u);
  std::vector<Value> retries = during.events_of("api_retry");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(*retries[0].find("provider"), Value::string("anthropic"));
  EXPECT_EQ(*retries[0].find("status"), Value::integer(429));
  EXPECT_EQ(*retries[0].find("attempt"), Value::integer(1));
  EXPECT_EQ(*retries[0].find("source"), Value::string("backoff"));
}

TEST(Loop, ProviderErrorsPassUnchanged) {
  Turn t;
  t.provider.then([](const client::types::Chat_request&) -> client::types::Chat_response {
    // A 500 leaves run as a Process_error named api_error with its status among the extra fields.
    client::provider_error::raise_api_error("anthropic", 500, {}, "boom");
  });
  runtime::error::Error e = failure_of(t, {}, Value::string("go"));
  EXPECT_EQ(e.error, "api_error");
  EXPECT_EQ(*extra(e, "status"), Value::integer(500));
}

TEST(Loop, ThinkingBlocksGoToTelemetryNotToTheConversation) {
  Turn t;
  t.provider.then(response(
      {J(R"({"type":"thinking","thinking":"hmm","signature":"sig"})"), text_block(R"("x")")},
      Stop_reason::end_turn,
      {.input_tokens = 3,
       .output_tokens = 2,
       .cache_creation_input_tokens = 5,
       .cache_read_input_tokens = 4}));
  Turn_result r = run(t.cfg, {}, Value::string("go"));
  EXPECT_EQ(t.events_of("thinking"),
            (std::vector<Value>{J(R"({"kind":"thinking","content":"hmm","signature":"sig"})")}));
  // Usage fields are renamed: input to prompt_tokens, output to completion_tokens, cache reads and
  // creations to cache_read_tokens and cache_creation_tokens.
  EXPECT_EQ(t.events_of("usage"),
            (std::vector<Value>{J(R"({"kind":"usage","prompt_tokens":3,"completion_tokens":2,
                                      "cache_read_tokens":4,"cache_creation_tokens":5})")}));
  // The thinking block goes only to telemetry; the kept assistant message holds just the text.
  EXPECT_EQ(r.history[1], J(R"({"role":"assistant","content":[{"type":"text","text":"\"x\""}]})"));
}

TEST(Loop, RuntimeContextGoesBeforeTheInput) {
  Turn t;
  t.cfg.runtime_context = [] { return std::string("[Runtime context]\nTime: now"); };
  t.provider.then(response({text_block(R"("x")")}));
  run(t.cfg, {}, J(R"({"q":1})"));
  // The context, a blank line, then the input as compact JSON form one user message.
  EXPECT_EQ(t.provider.requests[0].messages[0],
            J(R"({"role":"user","content":"[Runtime context]\nTime: now\n\n{\"q\":1}"})"));
}

TEST(Loop, NoTelemetryWriterBuildsNoEvents) {
  Turn t;
  // With no writer no event is built, yet count_usage still receives each call's usage; 10 is the
  // input count of the single scripted response.
  t.cfg.telemetry = nullptr;
  std::int64_t counted = 0;
  t.cfg.count_usage = [&counted](const client::types::Usage& u) { counted += u.input_tokens; };
  t.provider.then(response({text_block(R"("x")")}));
  run(t.cfg, {}, Value::string("go"));
  EXPECT_TRUE(t.events.empty());
  EXPECT_EQ(counted, 10);
}

TEST(Loop, SummariseToolResult) {
  struct Case {
    std::string content;
    bool is_error;
    std::string summary;
  };
  // Non-JSON gives "ok" or "error" by is_error alone; an error message is quoted only when it is a
  // string in an object; "<n> bytes" is the whole text's length, 17 for {"content":"abc"} and 25
  // when ok is also present; replacements must be an integer; matches and paths count items;
  // anything else gives "ok".
  const Case cases[] = {
      {"not json", false, "ok"},
      {"not json", true, "error"},
      {R"({"error":"denied"})", true, "error: denied"},
      {R"({"error":3})", true, "error"},
      {R"([1,2])", true, "error"},
      {R"({"content":"abc"})", false, "17 bytes"},
      {R"({"ok":true})", false, "ok"},
      {R"({"replacements":4})", false, "4 replacements"},
      {R"({"replacements":4.5})", false, "ok"},
      {R"({"matches":[1,2,3]})", false, "3 matches"},
      {R"({"paths":[],"truncated":false})", false, "0 paths"},
      {R"({"content":"x","ok":true})", false, "25 bytes"},
      {R"({"other":1})", false, "ok"},
      {R"("just a string")", false, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(summarise_tool_result(c.content, c.is_error), c.summary);
  }
}

}  // namespace
}  // namespace agent_cmd::loop
