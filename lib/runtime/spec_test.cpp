/*
 * Tests the spec gate by comparing the detail of the config error each call raises, with "(no
 * error)" standing for success. Source texts go through load_program, load_main and the file and
 * string loaders, while hand-built bindings go straight to the individual checks. It also covers
 * the bare-type and lowering predicates, has_stream's one-level depth, the line and column of
 * parse errors, and the telemetry wiring a loaded main gets. A final case compiles that main into
 * a routing table.
 */
#include "lib/runtime/spec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/language/expr_typing.h"
#include "lib/language/printer.h"
#include "lib/runtime/error.h"
#include "lib/runtime/routing.h"

namespace runtime::spec {
namespace {

namespace syntax = language::syntax;
using syntax::Binding;
using syntax::Type_expr_ptr;

// The detail of the config error raised by f, or "(no error)".
std::string config_detail(const std::function<void()>& f) {
  // Any exception other than Process_error escapes and fails the test. A Process_error must also
  // carry category config and code "config_error", so every case checks the gate's single error
  // form as well as the detail.
  try {
    f();
  } catch (const error::Process_error& e) {
    EXPECT_EQ(e.record().category, error::Category::config);
    EXPECT_EQ(e.record().error, "config_error");
    return e.record().detail;
  }
  // Returning a fixed string on success lets passing and failing cases share one string
  // comparison.
  return "(no error)";
}

// Short type builders: s(t) wraps t in a stream, so s(prim(string)) is the type !string.
Type_expr_ptr prim(syntax::Prim p) { return syntax::make_prim(p); }
Type_expr_ptr s(Type_expr_ptr t) { return syntax::make_stream(std::move(t)); }
Type_expr_ptr record_a_int() {
  return syntax::make_record({syntax::Field{.name = "a", .type = prim(syntax::Prim::int_)}});
}
Type_expr_ptr int_or_string() {
  return syntax::make_sum({prim(syntax::Prim::int_), prim(syntax::Prim::string)});
}
// A one-segment field path, so path("a") reads field a of a record; against { a: int } it types as
// int.
syntax::Expr_ptr path(std::string field) {
  return syntax::make_expr({syntax::expr::Path{{std::move(field)}}});
}

// Builds a binding with no annotations, for the checks that take bindings directly.
Binding binding_of(std::string name, Type_expr_ptr in, Type_expr_ptr out, syntax::Impl impl) {
  return Binding{.name = std::move(name),
                 .annotations = {},
                 .input = std::move(in),
                 .output = std::move(out),
                 .impl = std::move(impl)};
}

// Every source goes through load_program, which runs the binding checks and the trial desugaring
// but never asks for main.
TEST(Spec, CheckMessagesFromSource) {
  struct Case {
    const char* name;
    std::string source;
    std::string expected;
  };
  // A minimal main that spawns the structural id between its ports i and o.
  const std::string main_id = "let main : !string -> !string = sluice(i, o) { spawn id(i, o) }\n";
  // The first case depends on SLUICE_SPEC_TEST_UNSET being absent from the environment, and the
  // third on PATH being set. The merge_any case shows the message naming the merge family. The
  // tool cases match the predicate table below: an exec is not lowerable, and a tool over streams
  // fails before any process matching. The last error comes only from the trial desugaring, since
  // the binding checks themselves accept that text.
  Case cases[] = {
      {"environment reference to an unset variable",
       "let planner : !string -> !string = agent { api_key: \"${SLUICE_SPEC_TEST_UNSET}\" }\n",
       "planner.agent.api_key references undefined environment variable "
       "SLUICE_SPEC_TEST_UNSET"},
      {"malformed reference in an annotation",
       "@note \"${oops\"\nlet planner : !string -> !string = agent { model: \"m\" }\n",
       "invalid ${...} interpolation in planner.@note"},
      {"reference to a set variable passes",
       "let planner : !string -> !string = agent { home: \"${PATH}\" }\n" + main_id, "(no error)"},
      {"agent between bare types", "let planner : string -> string = agent { model: \"m\" }\n",
       "planner: agent requires stream types !A -> !B"},
      {"merge_any between bare types uses the merge word",
       "let m : (string, string) -> string = merge_any\n",
       "m: merge requires stream types !A -> !B"},
      {"bare map is accepted", "let m : { a: int } -> int = map(a)\n" + main_id, "(no error)"},
      {"tool over streams, even with a matching process",
       "let p : !string -> !string = agent { model: \"m\" }\n"
       "let t : !string -> !string = tool p\n",
       "t: tool must use bare types A -> B, not streams"},
      {"tool lowered from an exec",
       "let e : !string -> !string = exec { cmd: \"cat\" }\n"
       "let t : string -> string = tool { process: e }\n",
       "t: cannot lower e to a tool (e is not total)"},
      {"tool lowered with the wrong input",
       "let p : !string -> !string = agent { model: \"m\" }\n"
       "let t : int -> string = tool p\n",
       "t: tool input type int does not match process p input string"},
      {"tool lowered with the wrong output",
       "let p : !string -> !string = agent { model: \"m\" }\n"
       "let t : string -> json = tool p\n",
       "t: tool output type json does not match process p output string"},
      {"tool lowered from a matching agent",
       "let p : !string -> !string = agent { model: \"m\" }\n"
       "let t : string -> string = tool p\n" +
           main_id,
       "(no error)"},
      {"mcp tool without a name", "let t : string -> string = tool { mcp: \"srv\" }\n",
       "t: tool with 'mcp' config requires 'name' key"},
      {"mcp tool with a name is not checked against a process",
       "let t : string -> string = tool { mcp: \"srv\", name: \"x\" }\n" + main_id, "(no error)"},
      {"seeded channel of json",
       "let main : !string -> !string = sluice(i, o) {\n"
       "  let s : !json = seeded channel\n"
       "  spawn id(i, o)\n"
       "}\n",
       "main: seeded channel s must have type !unit, got !json"},
      {"desugaring failure in the trial",
       "let f : string -> string = map(.)\n"
       "let main : !string -> !string = sluice(i, o) { i ; f ; o }\n",
       "main: wiring 1: 'f' has bare types (base category); only stream morphisms can be wired "
       "into pipelines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda discards load_program's result; only whether and how it throws matters.
    EXPECT_EQ(config_detail([&] { load_program(c.source); }), c.expected);
  }
}

// Both bindings are agents over streams, so only the name can fail.
TEST(Spec, ReservedNamesAreRejectedWhateverTheirKind) {
  std::vector<Binding> bindings = {
      binding_of("planner", s(prim(syntax::Prim::string)), s(prim(syntax::Prim::string)),
                 syntax::impl::Agent{}),
      binding_of("copy", s(prim(syntax::Prim::string)), s(prim(syntax::Prim::string)),
                 syntax::impl::Agent{})};
  EXPECT_EQ(config_detail([&] { check_reserved_names(bindings); }),
            "copy is a structural morphism and cannot be used as a binding name");
  // With copy removed only planner is left, and the same call passes.
  bindings.pop_back();
  EXPECT_EQ(config_detail([&] { check_reserved_names(bindings); }), "(no error)");
}

TEST(Spec, ExpressionBindingChecks) {
  const Type_expr_ptr str = prim(syntax::Prim::string);
  const Type_expr_ptr num = prim(syntax::Prim::int_);
  // The expected map error is built from infer_type_expected's own message, so this test does not
  // repeat its wording.
  std::string infer_message;
  try {
    // Infers field b of the record { a: int } against the expected type string in an empty
    // environment. The record has no such field, so the call must throw.
    language::expr_typing::infer_type_expected(str, {}, record_a_int(), *path("b"));
  } catch (const language::validation::Schema_error& e) {
    infer_message = e.what();
  }
  // Guards against a silent pass: if inference accepted .b, every expected text below would be
  // wrong.
  ASSERT_FALSE(infer_message.empty());
  auto nested = std::make_shared<syntax::Sluice_body>();
  // The inner map yields int but declares string. The error names inner rather than outer, which
  // shows nested sluice bindings are checked under their own names.
  nested->bindings = {binding_of("inner", s(record_a_int()), s(str), syntax::impl::Map{path("a")})};
  struct Case {
    const char* name;
    Binding binding;
    std::string expected;
  };
  // Filter needs equal input and output and a bool predicate. Narrow needs a sum input and a
  // single-variant output that equals the target and is one of the sum's members. Each failing
  // case breaks just one of these rules.
  Case cases[] = {
      {"map expression error",
       binding_of("m", s(record_a_int()), s(str), syntax::impl::Map{path("b")}),
       "m: map type error: " + infer_message},
      {"map result differs",
       binding_of("m", s(record_a_int()), s(str), syntax::impl::Map{path("a")}),
       "m: map expression produces int but output declares string"},
      {"map result matches",
       binding_of("m", s(record_a_int()), s(num), syntax::impl::Map{path("a")}), "(no error)"},
      {"map nested in a sluice body",
       binding_of("outer", s(str), s(str), syntax::impl::Sluice{{"i", "o"}, nested}),
       "inner: map expression produces int but output declares string"},
      {"filter changes the type",
       binding_of("f", s(record_a_int()), s(num), syntax::impl::Filter{path("a")}),
       "f: filter must have equal input and output types, got { a: int } -> int"},
      {"filter predicate not bool",
       binding_of("f", s(record_a_int()), s(record_a_int()), syntax::impl::Filter{path("a")}),
       "f: filter predicate must be bool, got int"},
      {"narrow of a non-sum", binding_of("n", s(num), s(num), syntax::impl::Narrow{num}),
       "n: narrow requires a sum input, got int"},
      {"narrow to a sum",
       binding_of("n", s(int_or_string()), s(int_or_string()), syntax::impl::Narrow{num}),
       "n: narrow output must be a single variant, got int | string"},
      {"narrow target differs from the output",
       binding_of("n", s(int_or_string()), s(str), syntax::impl::Narrow{num}),
       "n: narrow target int does not match declared output string"},
      {"narrow target outside the sum",
       binding_of("n", s(int_or_string()), s(prim(syntax::Prim::bool_)),
                  syntax::impl::Narrow{prim(syntax::Prim::bool_)}),
       "n: narrow target bool is not a member of input sum int | string"},
      {"narrow to a member", binding_of("n", s(int_or_string()), s(str), syntax::impl::Narrow{str}),
       "(no error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty type environment suffices because no case refers to a named type.
    EXPECT_EQ(config_detail([&] { check_expr_types({}, {c.binding}); }), c.expected);
  }
}

TEST(Spec, DottedChannelNamesAreRejected) {
  auto body = std::make_shared<syntax::Sluice_body>();
  body->channels = {
      syntax::Channel_decl{.name = "a.b", .type = syntax::make_unit(), .seeded = true}};
  Binding b = binding_of("main", s(prim(syntax::Prim::string)), s(prim(syntax::Prim::string)),
                         syntax::impl::Sluice{{"i", "o"}, body});
  EXPECT_EQ(config_detail([&] { check_seeded_channels({}, {b}); }),
            "main: channel a.b must be a simple identifier, not a dotted name");
}

TEST(Spec, Predicates) {
  struct Case {
    syntax::Impl impl;
    bool bare;
    bool lowerable;
  };
  // Each row gives admits_bare_type and is_lowerable for one implementation. For example, Lower
  // and Builtin admit bare types but cannot be lowered, while an agent and a sluice are the
  // reverse.
  Case cases[] = {
      {syntax::Structural::id, true, true},
      {syntax::Structural::empty, true, false},
      {syntax::Structural::merge_all, false, false},
      {syntax::Structural::barrier, false, false},
      {syntax::impl::Agent{}, false, true},
      {syntax::impl::Exec{}, false, false},
      {syntax::impl::Map{path("a")}, true, true},
      {syntax::impl::Filter{path("a")}, false, false},
      {syntax::impl::Lower{"p"}, true, false},
      {syntax::impl::Builtin{syntax::Builtin_op::read}, true, false},
      {syntax::impl::Sluice{{}, std::make_shared<syntax::Sluice_body>()}, false, true},
  };
  for (const auto& c : cases) {
    // The variant index labels a failing row, since an Impl has no printable name here.
    SCOPED_TRACE(c.impl.index());
    EXPECT_EQ(admits_bare_type(c.impl), c.bare);
    EXPECT_EQ(is_lowerable(c.impl), c.lowerable);
  }
  const Type_expr_ptr str = prim(syntax::Prim::string);
  EXPECT_TRUE(has_stream(s(str)));
  // has_stream looks only one level deep. A product or list holding a stream counts, a list of a
  // list of a stream does not, and a named type is not looked through whatever its name.
  EXPECT_TRUE(has_stream(syntax::make_product({str, s(str)})));
  EXPECT_TRUE(has_stream(syntax::make_list(s(str))));
  EXPECT_FALSE(has_stream(syntax::make_list(syntax::make_list(s(str)))));
  EXPECT_FALSE(has_stream(syntax::make_named("Stream_alias")));
}

// The same source without main passes the checks but fails both loaders at find_main.
TEST(Spec, MainIsRequiredOnlyByTheLoaders) {
  const std::string source = "let planner : !string -> !string = agent { model: \"m\" }\n";
  EXPECT_EQ(config_detail([&] { load_program(source); }), "(no error)");
  EXPECT_EQ(config_detail([&] { load_main(source); }), "no main binding");
  EXPECT_EQ(config_detail([&] { load_main_from_string("<test>", source); }), "no main binding");
}

TEST(Spec, ParseErrorsCarryLineAndColumn) {
  try {
    // The missing comma in "id(i o)" on the second line makes the parse fail.
    load_main("let main : !string -> !string = sluice(i, o) {\n  spawn id(i o)\n}\n");
    FAIL() << "no error";
  } catch (const error::Process_error& e) {
    std::string text = error::to_string(e.record());
    // rfind with position 0 tests a prefix: the record's JSON begins with error, category and
    // detail in that order.
    EXPECT_EQ(text.rfind("{\"error\":\"config_error\",\"category\":\"config\",\"detail\":", 0), 0u)
        << text;
    EXPECT_NE(text.find("\",\"line\":2,\"column\":"), std::string::npos) << text;
  }
}

TEST(Spec, LoaderErrorsBecomeConfigErrors) {
  // The missing file must surface as a config error whose detail names the path.
  std::string detail = config_detail([] { load_main_from_file("/nonexistent/x.sluice"); });
  EXPECT_NE(detail.find("/nonexistent/x.sluice"), std::string::npos) << detail;
}

TEST(Spec, LoadedPipelineObservesTelemetryAndCompiles) {
  Loaded loaded = load_main(
      "let summarise : !string -> !string = agent { model: \"m\" }\n"
      "let main : !string -> !string = sluice(i, o) { i ; summarise ; o }\n");
  // Loading adds telemetry to main: its output becomes the pair of the declared !string and a
  // !json telemetry stream, and a third port __telemetry is appended.
  ASSERT_TRUE(loaded.main.output.has_value());
  EXPECT_EQ(language::printer::pp_type_expr(*loaded.main.output), "(!string, !json)");
  const auto& impl = std::get<syntax::impl::Sluice>(loaded.main.impl);
  EXPECT_EQ(impl.ports, (std::vector<std::string>{"i", "o", "__telemetry"}));
  // Compiling the loaded main shows the added port is wired. The single agent instance summarise0
  // routes its telemetry output to __telemetry next to its data routes.
  routing::Routing_table table =
      routing::compile({}, loaded.program.bindings, loaded.main, *impl.body, impl.body->seeded);
  EXPECT_EQ(routing::pp_routing_table(table),
            "Processes:\n"
            "  summarise0 (subprocess, agent)\n"
            "Routes:\n"
            "  i:out -> summarise0:data_in [push/pull] topic=i\n"
            "  summarise0:data_out -> o:in [push/pull] topic=o\n"
            "  summarise0:telemetry -> __telemetry:in [push/pull] topic=__telemetry\n");
}

}  // namespace
}  // namespace runtime::spec
