/*
 * Tests for the inline operators. Each test builds one process with `make_process`, runs it
 * through a `Harness` that owns the operator's thread and sockets, and feeds its input ports
 * values, drain markers and EOF. It then reads the output ports or the operator's final exception,
 * and checks the data, the provenance stamps and the exact log lines captured by `Log_capture`.
 * The last test checks `truncate_json` directly: it limits strings and arrays in logged values.
 */
#include "lib/fabric/inline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/fabric/inline_test_support.h"
#include "lib/language/expr_test_support.h"

namespace fabric::inline_ {
namespace {

using inline_test::Harness;
using inline_test::Log_capture;
using inline_test::make_process;
using inline_test::prim;
using inline_test::stream_of;
namespace json = language::json;
namespace syntax = language::syntax;
using runtime::routing::Kind;
using syntax::Prim;
namespace et = language::expr_test;

// One table row for an operator with one input port. `inputs` is JSON text sent in order, and
// `outputs` is the exact text expected back. Outputs may be fewer than inputs, as with filter and
// narrow, and may be re-serialised, as when id turns "2.0" into "2".
struct One_input_case {
  const char* label;
  runtime::routing::Process_kind kind;
  syntax::Type_expr_ptr input;
  syntax::Type_expr_ptr output;
  syntax::Impl impl;
  // The stamp kind word expected on outputs.
  const char* stamp;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

// Worked rows: filter with `x > 1` turns 1,2,0,5 into 2,5. Project 1 picks element 1, so [1, 2]
// gives 2. Tagger with indices {4, 2} cycles 4,2,4 over three inputs, and with no indices it
// counts 0,1,...
TEST(Inline, OneInputOperatorsTransformStampAndEndTheirOutput) {
  auto any = stream_of(prim(Prim::json));
  auto ints = stream_of(prim(Prim::int_));
  auto strings = stream_of(prim(Prim::string));
  auto int_or_string = stream_of(syntax::make_sum({prim(Prim::int_), prim(Prim::string)}));
  One_input_case cases[] = {
      {"id",
       {Kind::id},
       ints,
       ints,
       syntax::Structural::id,
       "id",
       {"1", "2.0", "3"},
       {"1", "2", "3"}},
      {"format_json",
       {Kind::format_json},
       any,
       strings,
       syntax::Structural::format_json,
       "format_json",
       {"{\"a\": [1, 2]}", "\"x\""},
       {"\"{\\\"a\\\":[1,2]}\"", "\"\\\"x\\\"\""}},
      {"parse_json",
       {Kind::parse_json},
       strings,
       any,
       syntax::Structural::parse_json,
       "parse_json",
       {"\"{\\\"a\\\": 1}\"", "\"[true]\""},
       {"{\"a\":1}", "[true]"}},
      {"map",
       {Kind::map},
       ints,
       ints,
       syntax::impl::Map{et::bin(syntax::Binop::mul, et::path({}), et::lit(10))},
       "map",
       {"1", "2"},
       {"10", "20"}},
      {"filter",
       {Kind::filter},
       ints,
       ints,
       syntax::impl::Filter{et::bin(syntax::Binop::gt, et::path({}), et::lit(1))},
       "filter",
       {"1", "2", "0", "5"},
       {"2", "5"}},
      {"narrow",
       {Kind::narrow},
       int_or_string,
       strings,
       syntax::impl::Narrow{prim(Prim::string)},
       "narrow",
       {"1", "\"a\"", "2", "\"b\""},
       {"\"a\"", "\"b\""}},
      {"project",
       {Kind::project, 1},
       any,
       any,
       syntax::impl::Project{1},
       "project",
       {"[1, 2]", "[\"a\", \"b\", \"c\"]"},
       {"2", "\"b\""}},
      {"tagger counts from 0",
       {Kind::tagger},
       ints,
       any,
       syntax::impl::Tagger{.indices = {}, .label = std::nullopt},
       "tagger",
       {"7", "8"},
       {"{\"__step\":0,\"payload\":7}", "{\"__step\":1,\"payload\":8}"}},
      {"tagger cycles its steps and labels",
       {Kind::tagger},
       ints,
       any,
       syntax::impl::Tagger{.indices = {4, 2}, .label = "L"},
       "tagger",
       {"1", "2", "3"},
       {"{\"__label\":\"L\",\"__step\":4,\"payload\":1}",
        "{\"__label\":\"L\",\"__step\":2,\"payload\":2}",
        "{\"__label\":\"L\",\"__step\":4,\"payload\":3}"}},
  };
  for (const One_input_case& c : cases) {
    SCOPED_TRACE(c.label);
    // The process is always named "p", so every output's topic and stamp is checked against "p".
    Harness h(make_process("p", c.kind, c.input, c.output, c.impl), {"in"}, {"out"});
    h.start();
    std::vector<provenance::Trace> sent;
    // Each input gets its own endpoint trace, "src"/"id0", "id1", ..., so each output's stamp can
    // be traced back to one input.
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      sent.push_back(provenance::endpoint("src", "id" + std::to_string(i)));
      h.send("in", c.inputs[i], sent.back());
    }
    // The marker is sent after the data and before EOF, so it must come out after all outputs and
    // before EOF.
    h.send_marker("in", "probe");
    h.send_eof("in");
    std::vector<std::string> got;
    // The loop ends only on an empty message (EOF). Markers are recorded and skipped, so the stamp
    // check below applies only to data.
    for (;;) {
      payload::Traced_message m = h.recv("out");
      // Markers and EOF carry the process name as topic too, not only data.
      EXPECT_EQ(m.topic, "p");
      if (m.data.empty() || payload::is_drain_marker(m.data)) {
        got.push_back(m.data.empty() ? "EOF"
                                     : "marker:" + std::string(payload::drain_marker_id(m.data)));
        if (m.data.empty()) {
          break;
        }
        continue;
      }
      got.push_back(m.data);
      // Each output is stamped over the trace of one of the inputs.
      bool stamped = false;
      // The output is matched against every sent trace, not the one at the same index, because
      // filter and narrow drop inputs and shift positions.
      for (const provenance::Trace& t : sent) {
        stamped = stamped || provenance::trace_eq(m.trace, provenance::stamp("p", c.stamp, t));
      }
      EXPECT_TRUE(stamped) << json::to_string(provenance::to_json(m.trace));
    }
    // The expected sequence is the row's outputs, then the marker id, then EOF.
    std::vector<std::string> want = c.outputs;
    want.push_back("marker:probe");
    want.push_back("EOF");
    EXPECT_EQ(got, want);
    // `nullptr` means the operator ended without an exception after EOF.
    EXPECT_EQ(h.join(), nullptr);
  }
}

// A row where one bad payload must end the operator. `line` is the single exact log line expected.
struct Fatal_case {
  const char* label;
  runtime::routing::Process_kind kind;
  syntax::Type_expr_ptr input;
  syntax::Type_expr_ptr output;
  syntax::Impl impl;
  std::string payload;
  std::string line;
};

TEST(Inline, FatalErrorsLogOneErrorLineAndEndTheOperator) {
  auto any = stream_of(prim(Prim::json));
  auto ints = stream_of(prim(Prim::int_));
  auto strings = stream_of(prim(Prim::string));
  // 201 characters is one past the 200-character cut, so the logged value becomes 200 x's followed
  // by "...".
  std::string long_string(201, 'x');
  Fatal_case cases[] = {
      {"id rejects a string on an int stream",
       {Kind::id},
       ints,
       ints,
       syntax::Structural::id,
       "\"abc\"",
       R"({"log":"error","event":"id[p]","error":"  - (root): expected integer","value":"abc"})"},
      {"the value in the line is truncated",
       {Kind::id},
       ints,
       ints,
       syntax::Structural::id,
       "\"" + long_string + "\"",
       R"({"log":"error","event":"id[p]","error":"  - (root): expected integer","value":")" +
           std::string(200, 'x') + R"(..."})"},
      {"parse_json needs a string",
       {Kind::parse_json},
       any,
       any,
       syntax::Structural::parse_json,
       "5",
       R"({"log":"error","event":"parse_json[p]","error":"expected JSON string","value":5})"},
      {"project past the end",
       {Kind::project, 2},
       any,
       any,
       syntax::impl::Project{2},
       "[1, 2]",
       R"x({"log":"error","event":"project[p]","error":"index 2 out of bounds (length 2)"})x"},
      {"project needs an array",
       {Kind::project, 0},
       any,
       any,
       syntax::impl::Project{0},
       "{\"a\": 1}",
       R"({"log":"error","event":"project[p]","error":"expected JSON array"})"},
      {"map output of the wrong type",
       {Kind::map},
       ints,
       strings,
       syntax::impl::Map{et::path({})},
       "3",
       R"({"log":"error","event":"map[p]","error":"  - (root): expected string","value":3})"},
      {"discard still checks",
       {Kind::discard},
       ints,
       stream_of(syntax::make_unit()),
       syntax::Structural::discard,
       "true",
       R"({"log":"error","event":"discard[p]","error":"  - (root): expected integer","value":true})"},
  };
  for (const Fatal_case& c : cases) {
    SCOPED_TRACE(c.label);
    Log_capture logs;
    // Discard has no output, so its harness gets no output port. Every other kind gets "out".
    bool has_out = c.kind.kind != Kind::discard;
    Harness h(make_process("p", c.kind, c.input, c.output, c.impl), {"in"},
              has_out ? std::vector<std::string>{"out"} : std::vector<std::string>{});
    h.start();
    h.send("in", c.payload);
    // `fatal_message` joins the thread, and it is non-empty for any exception, not only
    // `Morphism_fatal`.
    EXPECT_NE(h.fatal_message(), "");
    // Exactly one line must carry the process's log name as its event. The expected lines show the
    // form "kind[name]", for example "id[p]".
    EXPECT_EQ(logs.lines_of(log_name(make_process("p", c.kind, c.input, c.output, c.impl))),
              std::vector<std::string>{c.line});
  }
}

// Operators that take any JSON only rewrite the text instead of parsing it
// into a value: both ways must refuse what is not JSON alike.
TEST(Inline, PayloadThatIsNotJsonIsFatalWithTheParserMessage) {
  auto ints = stream_of(prim(Prim::int_));
  auto any = stream_of(prim(Prim::json));
  auto any_pair = stream_of(syntax::make_product({prim(Prim::json), prim(Prim::json)}));
  struct Case {
    const char* name;
    runtime::routing::Process process;
    std::vector<std::string> outs;
    std::string log_name;
    std::string payload;
  };
  // 600 opening brackets followed by 600 closing ones: well-formed text whose nesting depth is
  // what `json::parse` is expected to refuse.
  const std::string too_deep(600, '[');
  const Case cases[] = {
      {"id on integers",
       make_process("p", {Kind::id}, ints, ints, syntax::Structural::id),
       {"out"},
       "id[p]",
       "{not json"},
      {"id on any JSON",
       make_process("p", {Kind::id}, any, any, syntax::Structural::id),
       {"out"},
       "id[p]",
       "{not json"},
      {"id on any JSON, too deep",
       make_process("p", {Kind::id}, any, any, syntax::Structural::id),
       {"out"},
       "id[p]",
       too_deep + std::string(600, ']')},
      {"copy on any JSON",
       make_process("c", {Kind::copy}, any,
                    stream_of(syntax::make_product({prim(Prim::json), prim(Prim::json)})),
                    syntax::Structural::copy),
       {"out0", "out1"},
       "copy[c]",
       "[1,"},
      {"merge_all on any JSON",
       make_process("m", {Kind::merge_all}, any_pair, any, syntax::Structural::merge_all),
       {"out"},
       "merge[m]/0",
       "tru"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log_capture logs;
    // `merge_all` reads two input ports. Only the first gets the bad payload, which is why its log
    // name ends in "/0".
    const std::vector<std::string> ins = c.process.kind.kind == Kind::merge_all
                                             ? std::vector<std::string>{"in0", "in1"}
                                             : std::vector<std::string>{"in"};
    Harness h(c.process, ins, c.outs);
    h.start();
    // `send_raw` puts the text on the socket as is, without the trace that `send` adds through
    // `send_with_trace`.
    h.send_raw(ins[0], c.payload);
    std::string message = h.fatal_message();
    std::string expected;
    // The expected message is whatever `json::parse` throws for the same text. If the parse
    // succeeded, `expected` would stay "" and the test would demand that the operator not fail.
    try {
      json::parse(c.payload);
    } catch (const json::Parse_error& e) {
      expected = e.what();
    }
    EXPECT_EQ(message, expected);
    // The error line holds the parser message as a JSON string and has no "value" field, unlike
    // type errors.
    EXPECT_TRUE(logs.contains(R"({"log":"error","event":")" + c.log_name + R"(","error":)" +
                              json::to_string(json::Value::string(expected)) + "}"));
  }
}

TEST(Inline, FilterPredicateThatIsNotBooleanIsFatal) {
  Log_capture logs;
  auto ints = stream_of(prim(Prim::int_));
  // The predicate is the input itself, so 3 is an integer, not a boolean.
  Harness h(make_process("f", {Kind::filter}, ints, ints, syntax::impl::Filter{et::path({})}),
            {"in"}, {"out"});
  h.start();
  h.send("in", "3");
  std::string message = h.fatal_message();
  EXPECT_NE(message.find("expected boolean"), std::string::npos) << message;
  // This error is logged under "inline_filter[f]", and the whole fatal message is repeated as its
  // "error" with the value 3 appended.
  EXPECT_EQ(
      logs.lines_of("inline_filter[f]"),
      std::vector<std::string>{R"({"log":"error","event":"inline_filter[f]","error":)" +
                               json::to_string(json::Value::string(message)) + R"(,"value":3})"});
}

// The input type is int but a string is sent. Map only warns, and its output type is any JSON, so
// `["s","s"]` passes.
TEST(Inline, MapWarnsOnInputTypeMismatchAndStillEvaluates) {
  Log_capture logs;
  auto ints = stream_of(prim(Prim::int_));
  auto any = stream_of(prim(Prim::json));
  Harness h(make_process("m", {Kind::map}, ints, any,
                         syntax::impl::Map{et::list({et::path({}), et::path({})})}),
            {"in"}, {"out"});
  h.start();
  h.send("in", "\"s\"");
  h.send_eof("in");
  EXPECT_EQ(h.recv_until_eof("out"), (std::vector<std::string>{"[\"s\",\"s\"]", "EOF"}));
  EXPECT_EQ(h.join(), nullptr);
  // The warn line has two "event" keys: the operator's name first, then "input_type_mismatch".
  EXPECT_TRUE(logs.contains(R"({"log":"warn","event":"map[m]","event":"input_type_mismatch",)"
                            R"("error":"  - (root): expected integer","value":"s"})"));
}

TEST(Inline, CopySendsEveryValueToBothOutputs) {
  auto ints = stream_of(prim(Prim::int_));
  Harness h(make_process("c", {Kind::copy}, ints,
                         stream_of(syntax::make_product({prim(Prim::int_), prim(Prim::int_)})),
                         syntax::Structural::copy),
            {"in"}, {"out0", "out1"});
  h.start();
  h.send("in", "1");
  h.send_marker("in", "k");
  h.send("in", "2");
  h.send_eof("in");
  // Markers and EOF are copied too, in the same order, to both out0 and out1.
  std::vector<std::string> want = {"1", "marker:k", "2", "EOF"};
  EXPECT_EQ(h.recv_until_eof("out0"), want);
  EXPECT_EQ(h.recv_until_eof("out1"), want);
  EXPECT_EQ(h.join(), nullptr);
}

TEST(Inline, LogWritesEachValueUnderItsLabelAndForwardsNothing) {
  Log_capture logs;
  auto any = stream_of(prim(Prim::json));
  // No output ports: log only writes the values and forwards nothing.
  Harness h(make_process("l", {Kind::log}, any, any, syntax::impl::Log{"seen"}), {"in"}, {});
  h.start();
  h.send("in", "[1,2,3,4,5,6,7]");
  h.send("in", "{\"k\":\"v\"}");
  h.send_eof("in");
  EXPECT_EQ(h.join(), nullptr);
  // The seven-element array is cut to its first five elements plus a "...(2 more)" entry by the
  // same truncation as error lines.
  EXPECT_EQ(logs.lines_of("seen"),
            (std::vector<std::string>{
                R"x({"log":"info","event":"seen","value":[1,2,3,4,5,"...(2 more)"]})x",
                R"({"log":"info","event":"seen","value":{"k":"v"}})"}));
  EXPECT_TRUE(logs.contains(R"({"log":"debug","event":"log[l]","event":"eof"})"));
}

TEST(Inline, EmptySendsEndOfStreamAtOnce) {
  Log_capture logs;
  auto ints = stream_of(prim(Prim::int_));
  // Empty has unit input and no input ports, so it must send EOF without waiting for anything.
  Harness h(make_process("e", {Kind::empty}, stream_of(syntax::make_unit()), ints,
                         syntax::Structural::empty),
            {}, {"out"});
  h.start();
  EXPECT_EQ(h.recv_until_eof("out"), std::vector<std::string>{"EOF"});
  EXPECT_EQ(h.join(), nullptr);
  EXPECT_EQ(logs.lines_of("empty"),
            (std::vector<std::string>{
                R"({"log":"info","event":"empty","event":"eof_send_start","name":"e"})",
                R"({"log":"info","event":"empty","event":"eof_send_done","name":"e"})"}));
}

TEST(Inline, StopEndsAnOperatorWaitingForInput) {
  Log_capture logs;
  auto ints = stream_of(prim(Prim::int_));
  Harness h(make_process("p", {Kind::id}, ints, ints, syntax::Structural::id), {"in"}, {"out"});
  h.start();
  h.send("in", "1");
  // Receiving the first output shows the operator is running, so `stop` reaches it while it blocks
  // waiting for more input.
  EXPECT_EQ(h.recv("out").data, "1");
  // The thread's stop request is forwarded to the operator's own stop token by the `stop_callback`
  // in `Harness::start`.
  h.stop();
  // A requested stop ends the operator without an exception, and it logs "cancelled" at debug
  // level.
  EXPECT_EQ(h.join(), nullptr);
  EXPECT_TRUE(logs.contains(
      R"({"log":"debug","event":"id[p]","event":"cancelled","detail":"shutdown requested"})"));
}

// Each process has ports "in" and "out". Each case leaves one of them out of the harness, and
// `run` must throw `invalid_argument` naming the missing socket as "name:port".
TEST(Inline, MissingSocketAndNonInlineProcessAreRefused) {
  auto ints = stream_of(prim(Prim::int_));
  struct Case {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    const char* message;
  };
  const Case cases[] = {
      {{"in"}, {}, "fabric: no PUSH socket for p:out"},
      {{}, {"out"}, "fabric: no PULL socket for p:in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Harness h(make_process("p", {Kind::id}, ints, ints, syntax::Structural::id), c.inputs,
              c.outputs);
    h.start();
    std::exception_ptr e = h.join();
    // `ASSERT_NE` stops the case before `rethrow_exception` is handed a null pointer.
    ASSERT_NE(e, nullptr);
    try {
      std::rethrow_exception(e);
    } catch (const std::invalid_argument& ex) {
      EXPECT_STREQ(ex.what(), c.message);
    }
  }
  // An agent process is not inline, so `check_process` must refuse it even with an empty type
  // environment.
  language::validation::Type_env env;
  EXPECT_THROW(
      check_process(make_process("a", {Kind::agent}, ints, ints, syntax::impl::Agent{}), env),
      std::invalid_argument);
}

struct Truncate_case {
  const char* label;
  std::string input;
  std::string output;
};

// Strings are cut at 200 characters with "..." appended. Arrays keep five elements and add a
// "...(n more)" string. Numbers and object keys are untouched.
TEST(Inline, TruncateJsonCutsLongStringsAndArrays) {
  std::string s200(200, 'a');
  Truncate_case cases[] = {
      {"200 characters stay", "\"" + s200 + "\"", "\"" + s200 + "\""},
      {"201 characters are cut", "\"" + s200 + "b\"", "\"" + s200 + "...\""},
      {"characters, not bytes", "\"" + std::string(199, 'a') + "\u00e9\u00e9\"",
       "\"" + std::string(199, 'a') + "\u00e9...\""},
      {"five elements stay", "[1,2,3,4,5]", "[1,2,3,4,5]"},
      {"six elements are cut", "[1,2,3,4,5,6]", "[1,2,3,4,5,\"...(1 more)\"]"},
      {"inside objects and arrays", "{\"a\":[[1,2,3,4,5,6,7]],\"b\":1}",
       "{\"a\":[[1,2,3,4,5,\"...(2 more)\"]],\"b\":1}"},
      {"scalars unchanged", "12.5", "12.5"},
  };
  for (const Truncate_case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(json::to_string(truncate_json(json::parse(c.input))), c.output);
  }
}

}  // namespace
}  // namespace fabric::inline_
