/*
 * Unit tests for the check command's core. They pin the exact compact JSON that type_json,
 * impl_json and config_json produce for each variant, the order of library directories, and how
 * arguments are parsed into Options or an Early_exit. They also check the --routes output and
 * errors of run. Table-driven tests loop over a const array of cases, with SCOPED_TRACE labelling
 * each failure. The run tests write the program source into a pipe and pass its read end to run as
 * the input descriptor, then compare status, standard output and standard error as whole strings.
 */
#include "bin/check/check_core.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <sstream>

namespace check_cmd {
namespace {

namespace syntax = language::syntax;
using language::json::to_string;

// Shorthands that keep the case tables short: a named type expression, and a config value holding
// one Number.
syntax::Type_expr_ptr named(std::string n) { return syntax::make_named(std::move(n)); }
syntax::Config_value_ptr num(double x) { return syntax::make_config({syntax::config::Number{x}}); }

// Each case pairs a type expression with its exact serialized text. A record field serializes as
// name, type and optional flag in that order, and the int node i is shared by several cases.
TEST(CheckCore, TypeJsonCoversEveryVariant) {
  auto i = syntax::make_prim(syntax::Prim::int_);
  struct Case {
    syntax::Type_expr_ptr type;
    std::string want;
  };
  const Case cases[] = {
      {syntax::make_unit(), R"({"kind":"unit"})"},
      {syntax::make_prim(syntax::Prim::json), R"({"kind":"json"})"},
      {syntax::make_prim(syntax::Prim::bool_), R"({"kind":"bool"})"},
      {syntax::make_record({}), R"({"kind":"record","fields":[]})"},
      {syntax::make_record({{"a", i, true}}),
       R"({"kind":"record","fields":[{"name":"a","type":{"kind":"int"},"optional":true}]})"},
      {syntax::make_list(i), R"({"kind":"list","element":{"kind":"int"}})"},
      {syntax::make_stream(named("m.T")),
       R"({"kind":"stream","inner":{"kind":"named","name":"m.T"}})"},
      {syntax::make_sum({named("A"), syntax::make_unit()}),
       R"({"kind":"sum","variants":[{"kind":"named","name":"A"},{"kind":"unit"}]})"},
      {syntax::make_product({i, i}),
       R"({"kind":"product","factors":[{"kind":"int"},{"kind":"int"}]})"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the expected text, so the failing case can be found in the table.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(to_string(type_json(c.type)), c.want);
  }
}

// Sluice serializes only its ports, and Tagger and Choice_tagger only their tag, with no bodies.
// Map and Filter print their path as dotted text, and Narrow prints its target as source text ("A
// | B") rather than nested JSON. Quotes inside a Log label come out escaped.
TEST(CheckCore, ImplJsonCoversEveryVariant) {
  using namespace syntax::impl;
  auto path = syntax::make_expr({syntax::expr::Path{{"a", "b"}}});
  syntax::Config_pairs pairs = {{"n", num(1)}};
  struct Case {
    syntax::Impl impl;
    std::string want;
  };
  const Case cases[] = {
      {syntax::Structural::id, R"({"tag":"id"})"},
      {syntax::Structural::format_json, R"({"tag":"format_json"})"},
      {syntax::Structural::parse_json, R"({"tag":"parse_json"})"},
      {syntax::Structural::merge_all, R"({"tag":"merge_all"})"},
      {Agent{pairs}, R"({"tag":"agent","config":{"n":1}})"},
      {Exec{}, R"({"tag":"exec","config":{}})"},
      {Tool{pairs}, R"({"tag":"tool","config":{"n":1}})"},
      {Sluice{{"in", "out"}, std::make_shared<const syntax::Sluice_body>()},
       R"({"tag":"sluice","ports":["in","out"]})"},
      {Map{path}, R"({"tag":"map","expr":"a.b"})"},
      {Filter{path}, R"({"tag":"filter","expr":"a.b"})"},
      {Project{3}, R"({"tag":"project","index":3})"},
      {Narrow{syntax::make_sum({named("A"), named("B")})}, R"({"tag":"narrow","target":"A | B"})"},
      {Lower{"search"}, R"({"tag":"lower","process":"search"})"},
      {Builtin{syntax::Builtin_op::delete_}, R"({"tag":"builtin","op":"delete"})"},
      {Tagger{{0}, "x"}, R"({"tag":"tagger"})"},
      {Choice_tagger{{{"a", {1}}}}, R"({"tag":"choice_tagger"})"},
      {Log{"step \"1\""}, R"({"tag":"log","label":"step \"1\""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(to_string(impl_json(c.impl)), c.want);
  }
}

// Integral numbers print without a decimal point (3.0 gives 3, -2 gives -2) and others keep their
// fraction (3.5). 1e300 is integral yet prints in exponent form, so large magnitudes are not
// spelled out digit by digit. Ident serializes as a plain string, and Dict keeps insertion order,
// z before a, instead of sorting.
TEST(CheckCore, ConfigJsonKeepsIntegralNumbersIntegers) {
  using namespace syntax::config;
  struct Case {
    syntax::Config_value_ptr value;
    std::string want;
  };
  const Case cases[] = {
      {num(3.0), "3"},
      {num(-2), "-2"},
      {num(3.5), "3.5"},
      {num(1e300), "1e+300"},
      {syntax::make_config({String{"s"}}), R"("s")"},
      {syntax::make_config({Ident{"a.b"}}), R"("a.b")"},
      {syntax::make_config({Bool{true}}), "true"},
      {syntax::make_config({List{{num(1), syntax::make_config({List{}})}}}), "[1,[]]"},
      {syntax::make_config({Dict{{{"z", num(0.25)}, {"a", num(1)}}}}), R"({"z":0.25,"a":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(to_string(config_json(c.value)), c.want);
  }
}

// Search paths are appended verbatim, duplicates included, after the standard directories. Only
// the last three entries are compared, so the number of standard directories is not assumed.
TEST(CheckCore, LibraryDirsKeepSearchPathOrderAfterStandardOnes) {
  Options options;
  options.search_paths = {"b", "a", "b"};
  auto dirs = library_dirs(options);
  // Guards the end() - 3 below, which would be out of range with fewer than three entries.
  ASSERT_GE(dirs.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(dirs.end() - 3, dirs.end()),
            (std::vector<std::string>{"b", "a", "b"}));
}

// Options may come before or after the file, and repeated --search-path values accumulate in
// order. display_name maps "-" to "<stdin>" and leaves other names unchanged.
TEST(CheckCore, ParseArgsGathersOptions) {
  auto parsed = parse_args(
      {"sluice-check", "--search-path", "x", "f.sluice", "--json", "--search-path", "y"});
  const auto* options = std::get_if<Options>(&parsed);
  ASSERT_NE(options, nullptr);
  EXPECT_TRUE(options->json);
  EXPECT_EQ(options->file, "f.sluice");
  EXPECT_EQ(options->search_paths, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(display_name(options->file), "f.sluice");
  EXPECT_EQ(display_name("-"), "<stdin>");
}

// --routes alone yields Options. Combined with --json, here with the file given first, parsing
// stops with an Early_exit of status 2 and a one-line message.
TEST(CheckCore, ParseArgsRoutes) {
  auto parsed = parse_args({"sluice-check", "--routes", "f.sluice"});
  const auto* options = std::get_if<Options>(&parsed);
  ASSERT_NE(options, nullptr);
  EXPECT_TRUE(options->routes);
  EXPECT_EQ(options->file, "f.sluice");
  auto both = parse_args({"sluice-check", "f.sluice", "--routes", "--json"});
  const auto* early = std::get_if<Early_exit>(&both);
  ASSERT_NE(early, nullptr);
  EXPECT_EQ(early->status, 2);
  EXPECT_EQ(early->err, "--routes cannot be combined with --json\n");
}

// Runs the command on source given as standard input.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};
// The whole source is written and the write end closed before run starts, so run reads the source
// followed by end of file. The program name is prepended because args mirror argv.
Outcome run_on_stdin(std::vector<std::string> args, const std::string& source) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Small sources fit the pipe buffer, so one write never blocks.
  EXPECT_EQ(::write(fds[1], source.data(), source.size()), static_cast<ssize_t>(source.size()));
  ::close(fds[1]);
  std::ostringstream out;
  std::ostringstream err;
  args.insert(args.begin(), "sluice-check");
  // run reads the source from the pipe's read end, given where the real command passes standard
  // input.
  int status = run(args, fds[0], out, err);
  ::close(fds[0]);
  return {status, out.str(), err.str()};
}

// The expected text shows that lowering adds a __telemetry channel parameter and spawns summarise
// with named ports. The routing table names the process summarise0 and wires each port push/pull
// on a topic named after its channel.
TEST(CheckCore, RoutesPrintsLoweredMainAndRoutingTable) {
  Outcome r = run_on_stdin({"--routes", "-"},
                           "let summarise : !string -> !string = agent { model: \"m\" }\n"
                           "let main : !string -> !string = sluice(i, o) { i ; summarise ; o }\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "sluice(i, o, __telemetry) {\n"
            "  let __telemetry : !json = channel\n"
            "\n"
            "  spawn summarise(input=i, output=o, telemetry=__telemetry)\n"
            "}\n"
            "\n"
            "Processes:\n"
            "  summarise0 (subprocess, agent)\n"
            "Routes:\n"
            "  i:out -> summarise0:data_in [push/pull] topic=i\n"
            "  summarise0:data_out -> o:in [push/pull] topic=o\n"
            "  summarise0:telemetry -> __telemetry:in [push/pull] topic=__telemetry\n");
}

// Each spec error gives status 1, nothing on standard output, and one line prefixed with the
// display name <stdin>. The cases are a missing main, an agent whose types are not streams, and an
// unknown structural morphism.
TEST(CheckCore, RoutesReportsSpecErrors) {
  struct Case {
    const char* source;
    std::string err;
  };
  const Case cases[] = {
      {"let planner : !string -> !string = agent { model: \"m\" }\n", "<stdin>: no main binding\n"},
      {"let planner : string -> string = agent { model: \"m\" }\n",
       "<stdin>: planner: agent requires stream types !A -> !B\n"},
      {"let main : !string -> !string = sluice(i, o) { spawn merge_any(i, i, o) }\n",
       "<stdin>: unknown structural morphism: merge_any\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    Outcome r = run_on_stdin({"--routes", "-"}, c.source);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace check_cmd
