/*
 * Lowers the wiring of a main sluice, built from small Worlds or parsed from source, and compares
 * the printed body with exact expected text. Because the comparisons are textual, a test also pins
 * generated names (__wc, __wf, __wm, __wsp), their numbering and the order of declarations and
 * spawns. Further tests check error messages word for word and lower session aliases directly
 * through internal::lower_wiring. The last tests cover telemetry: inject adds a json output to
 * agents, and observe gathers unread telemetry into a boundary port.
 */
#include "lib/language/desugar.h"

#include <gtest/gtest.h>

#include "lib/language/desugar_internal.h"
#include "lib/language/parser.h"
#include "lib/language/printer.h"

namespace language::desugar {
namespace {

using namespace syntax;

// ---------------------------------------------------------------- builders

Type_expr_ptr str() { return make_prim(Prim::string); }
// The builders below keep the expectations readable; s wraps a type as a stream, and pair builds a
// two-factor product.
Type_expr_ptr int_t() { return make_prim(Prim::int_); }
Type_expr_ptr bool_t() { return make_prim(Prim::bool_); }
Type_expr_ptr json_t() { return make_prim(Prim::json); }
Type_expr_ptr s(Type_expr_ptr t) { return make_stream(std::move(t)); }
Type_expr_ptr pair(Type_expr_ptr a, Type_expr_ptr b) {
  return make_product({std::move(a), std::move(b)});
}

// The default impl is an exec with an empty configuration, standing for any ordinary process.
Binding proc(std::string name, Type_expr_ptr in, Type_expr_ptr out, Impl impl = impl::Exec{{}}) {
  return Binding{.name = std::move(name),
                 .annotations = {},
                 .input = std::move(in),
                 .output = std::move(out),
                 .impl = std::move(impl)};
}
Binding agent(std::string name, Type_expr_ptr in, Type_expr_ptr out) {
  return proc(std::move(name), std::move(in), std::move(out), impl::Agent{{}});
}

// A process node with no port; at names a port, as in at("ag", "ctrl_out").
Wire_node_ptr n(std::string name) {
  return make_wire_node({wire::Process{std::move(name), std::nullopt}});
}
Wire_node_ptr at(std::string name, std::string port) {
  return make_wire_node({wire::Process{std::move(name), Port{std::move(port)}}});
}
// Each element is a full chain, which lowers to one tensor branch.
Wire_node_ptr par(std::vector<Wiring_stmt> chains) {
  return make_wire_node({wire::Parallel{std::move(chains)}});
}
Wire_node_ptr wmap(Expr_ptr e) { return make_wire_node({wire::Map{std::move(e)}}); }
Wire_node_ptr wfilter(Expr_ptr e) { return make_wire_node({wire::Filter{std::move(e)}}); }
// An empty path prints as ".", as in map(. + 1); a one-part path prints as a field projection such
// as ok.
Expr_ptr path(std::vector<std::string> parts) { return make_expr({expr::Path{std::move(parts)}}); }
Expr_ptr e_int(std::int64_t i) { return make_expr({expr::Int{i}}); }
Expr_ptr add(Expr_ptr l, Expr_ptr r) {
  return make_expr({expr::Binary{Binop::add, std::move(l), std::move(r)}});
}

// A program and the main binding `main : in -> out = sluice(input, output)`.
struct World {
  // Left empty by most tests, so all types are built inline.
  validation::Type_env env;
  std::vector<Binding> bindings;
  // Both boundary types default to !string, which matches the processes built by strings().
  Type_expr_ptr in = s(str());
  Type_expr_ptr out = s(str());
  std::vector<std::string> ports = {"input", "output"};
  Sluice_body body;

  // main is not part of the program's bindings; it reaches desugar as its own argument.
  Program program() const { return Program{.types = {}, .protocols = {}, .bindings = bindings}; }
  // The body is copied into a shared const at call time, so later edits to body are not seen by a
  // Binding already built.
  Binding main() const {
    return proc("main", in, out,
                impl::Sluice{.ports = ports, .body = std::make_shared<const Sluice_body>(body)});
  }
  // Lowers body, which is passed beside main, and prints it with the main ports so it can be
  // compared as text.
  std::string lowered() const {
    return printer::pp_sluice_body(ports, desugar(env, program(), main(), body));
  }
};

// A world with the string processes a, b, c, d, e.
World strings() {
  World w;
  // Each process maps !string to !string, so any chain of them type-checks.
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    w.bindings.push_back(proc(name, s(str()), s(str())));
  }
  return w;
}

struct Lowering_case {
  std::string name;
  World world;
  std::string want;
};

// SCOPED_TRACE tags failures with the case name. An exception becomes a failure for that case
// alone, so the remaining cases still run.
void check_lowerings(const std::vector<Lowering_case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      EXPECT_EQ(c.world.lowered(), c.want);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "threw: " << e.what();
    }
  }
}

// Takes the World by value, so the shared strings() world can be reused without edits leaking into
// other cases.
World with_wiring(World w, std::vector<Wiring_stmt> wiring) {
  w.body.wiring = std::move(wiring);
  return w;
}

// ---------------------------------------------------------------- graphs

TEST(Desugar, LowersChainsFanOutAndFanIn) {
  // copy and merge_all take exactly two branches. Three readers of input therefore become
  // copy(input, __wc0, __wc3) followed by copy(__wc3, __wc1, __wc2), and the three writers of
  // output are merged the same way through __wc7.
  check_lowerings({
      {"boundary ports serve as channels",
       with_wiring(strings(), {{n("input"), n("a"), n("output")}}),
       "sluice(input, output) {\n"
       "  spawn a(input, output)\n"
       "}"},
      {"one source into a tensor is copied, the ends are merged",
       with_wiring(strings(), {{n("input"), par({{n("a")}, {n("b")}}), n("output")}}),
       "sluice(input, output) {\n"
       "  let __wc0 : !string = channel\n"
       "  let __wc1 : !string = channel\n"
       "  let __wc2 : !string = channel\n"
       "  let __wc3 : !string = channel\n"
       "\n"
       "  spawn copy(input, __wc0, __wc1)\n"
       "  spawn merge_all(__wc2, __wc3, output)\n"
       "  spawn a(__wc0, __wc2)\n"
       "  spawn b(__wc1, __wc3)\n"
       "}"},
      {"three readers and three writers give chains of two",
       with_wiring(strings(), {{n("input"), n("a"), n("output")},
                               {n("input"), n("b"), n("output")},
                               {n("input"), n("c"), n("output")}}),
       "sluice(input, output) {\n"
       "  let __wc0 : !string = channel\n"
       "  let __wc1 : !string = channel\n"
       "  let __wc2 : !string = channel\n"
       "  let __wc3 : !string = channel\n"
       "  let __wc4 : !string = channel\n"
       "  let __wc5 : !string = channel\n"
       "  let __wc6 : !string = channel\n"
       "  let __wc7 : !string = channel\n"
       "\n"
       "  spawn copy(input, __wc0, __wc3)\n"
       "  spawn copy(__wc3, __wc1, __wc2)\n"
       "  spawn merge_all(__wc4, __wc5, __wc7)\n"
       "  spawn merge_all(__wc7, __wc6, output)\n"
       "  spawn a(__wc0, __wc4)\n"
       "  spawn b(__wc1, __wc5)\n"
       "  spawn c(__wc2, __wc6)\n"
       "}"},
      {"a merge on a feedback loop is merge, not merge_all",
       with_wiring(strings(), {{n("input"), n("a"), n("b"), n("output")}, {n("b"), n("a")}}),
       "sluice(input, output) {\n"
       "  let __wc0 : !string = channel\n"
       "  let __wc1 : !string = channel\n"
       "  let __wc2 : !string = channel\n"
       "  let __wc3 : !string = channel\n"
       "\n"
       "  spawn copy(__wc1, output, __wc2)\n"
       "  spawn merge(input, __wc2, __wc3)\n"
       "  spawn a(__wc3, __wc0)\n"
       "  spawn b(__wc0, __wc1)\n"
       "}"},
      {"a process with no reader drains into discard; a sink does not",
       [] {
         // sink is a structural discard, so its unread output is not drained, while a, which has
         // no reader, gets discard(__wc2, __wc3).
         World w = with_wiring(strings(), {{n("input"), par({{n("a")}, {n("sink")}})}});
         w.bindings.push_back(proc("sink", s(str()), s(make_unit()), Structural::discard));
         return w;
       }(),
       "sluice(input, output) {\n"
       "  let __wc0 : !string = channel\n"
       "  let __wc1 : !string = channel\n"
       "  let __wc2 : !string = channel\n"
       "  let __wc3 : !unit = channel\n"
       "  let __wc4 : !unit = channel\n"
       "\n"
       "  spawn copy(input, __wc0, __wc1)\n"
       "  spawn discard(__wc2, __wc3)\n"
       "  spawn a(__wc0, __wc2)\n"
       "  spawn sink(__wc1, __wc4)\n"
       "}"},
      {"a process that only starts a chain reads a channel ended by empty",
       [] {
         // src has no predecessor, so its !unit input channel __wc0 is fed only by empty.
         World w;
         w.bindings.push_back(proc("src", s(make_unit()), s(str())));
         w.body.wiring = {{n("src"), n("output")}};
         return w;
       }(),
       "sluice(input, output) {\n"
       "  let __wc0 : !unit = channel\n"
       "\n"
       "  spawn empty(__wc0)\n"
       "  spawn src(__wc0, output)\n"
       "}"},
  });
}

// The barrier is spawned with keyword ports in0, in1 and output. Its output type (int, bool) lists
// the branch element types in tensor order.
TEST(Desugar, BarrierJoinsTensorBranchesIntoAPair) {
  World w;
  w.bindings = {proc("a", s(str()), s(int_t())), proc("b", s(str()), s(bool_t())),
                proc("c", s(pair(int_t(), bool_t())), s(str()))};
  w.body.wiring = {{n("input"), par({{n("a")}, {n("b")}}), n("barrier"), n("c"), n("output")}};
  // Numbering starts at __wc1 here: generated numbers are not guaranteed to be dense.
  EXPECT_EQ(w.lowered(),
            "sluice(input, output) {\n"
            "  let __wc1 : !string = channel\n"
            "  let __wc2 : !string = channel\n"
            "  let __wc3 : !int = channel\n"
            "  let __wc4 : !bool = channel\n"
            "  let __wc5 : !(int, bool) = channel\n"
            "\n"
            "  spawn copy(input, __wc1, __wc2)\n"
            "  spawn a(__wc1, __wc3)\n"
            "  spawn b(__wc2, __wc4)\n"
            "  spawn barrier(in0=__wc3, in1=__wc4, output=__wc5)\n"
            "  spawn c(__wc5, output)\n"
            "}");
}

// A binding whose impl is Structural::barrier is spawned under its own name, "join", rather than
// as the barrier keyword.
TEST(Desugar, NamedBarrierBindingIsItsOwnInstance) {
  World w;
  w.bindings = {
      proc("a", s(str()), s(int_t())), proc("b", s(str()), s(int_t())),
      proc("join", s(pair(int_t(), int_t())), s(pair(int_t(), int_t())), Structural::barrier)};
  w.out = s(pair(int_t(), int_t()));
  w.body.wiring = {{n("input"), par({{n("a")}, {n("b")}}), n("join"), n("output")}};
  EXPECT_EQ(w.lowered(),
            "sluice(input, output) {\n"
            "  let __wc0 : !string = channel\n"
            "  let __wc1 : !string = channel\n"
            "  let __wc2 : !int = channel\n"
            "  let __wc3 : !int = channel\n"
            "\n"
            "  spawn copy(input, __wc0, __wc1)\n"
            "  spawn a(__wc0, __wc2)\n"
            "  spawn b(__wc1, __wc3)\n"
            "  spawn join(in0=__wc2, in1=__wc3, output=output)\n"
            "}");
}

// The fan-in brings int from a, bool from b and int from c. The two int edges are merged first
// into __wc8 : !int. That result is then merged with bool into __wc7, whose type is the sum int |
// bool that sum reads.
TEST(Desugar, HeterogeneousFanInMergesEqualTypesFirst) {
  World w;
  w.bindings = {proc("a", s(str()), s(int_t())), proc("b", s(str()), s(bool_t())),
                proc("c", s(str()), s(int_t())),
                proc("sum", s(make_sum({int_t(), bool_t()})), s(str()))};
  w.body.wiring = {{n("input"), par({{n("a")}, {n("b")}, {n("c")}}), n("sum"), n("output")}};
  EXPECT_EQ(w.lowered(),
            "sluice(input, output) {\n"
            "  let __wc0 : !string = channel\n"
            "  let __wc1 : !string = channel\n"
            "  let __wc2 : !string = channel\n"
            "  let __wc3 : !string = channel\n"
            "  let __wc4 : !int = channel\n"
            "  let __wc5 : !bool = channel\n"
            "  let __wc6 : !int = channel\n"
            "  let __wc7 : !(int | bool) = channel\n"
            "  let __wc8 : !int = channel\n"
            "\n"
            "  spawn copy(input, __wc0, __wc3)\n"
            "  spawn copy(__wc3, __wc1, __wc2)\n"
            "  spawn merge_all(__wc4, __wc6, __wc8)\n"
            "  spawn merge_all(__wc8, __wc5, __wc7)\n"
            "  spawn a(__wc0, __wc4)\n"
            "  spawn b(__wc1, __wc5)\n"
            "  spawn c(__wc2, __wc6)\n"
            "  spawn sum(__wc7, output)\n"
            "}");
}

// A declared channel written by a process is fed through an id spawn from a fresh channel: a
// writes __wc0, and id moves it into mid.
TEST(Desugar, IdentityPipelineAndDeclaredChannelsAreJoinedThroughId) {
  World through_channel = strings();
  through_channel.body.channels = {Channel_decl{.name = "mid", .type = str()}};
  through_channel.body.wiring = {{n("input"), n("a"), n("mid")}, {n("mid"), n("b"), n("output")}};
  World channel_to_boundary = strings();
  channel_to_boundary.body.channels = {Channel_decl{.name = "mid", .type = str()}};
  channel_to_boundary.body.wiring = {{n("input"), n("mid")}, {n("mid"), n("output")}};
  check_lowerings({
      // Without the id, nothing would write `output` and every message would
      // be dropped.
      {"input ; output", with_wiring(strings(), {{n("input"), n("output")}}),
       "sluice(input, output) {\n"
       "  spawn id(input, output)\n"
       "}"},
      {"a process writing a declared channel", through_channel,
       "sluice(input, output) {\n"
       "  let mid : !string = channel\n"
       "  let __wc0 : !string = channel\n"
       "\n"
       "  spawn id(__wc0, mid)\n"
       "  spawn a(input, __wc0)\n"
       "  spawn b(mid, output)\n"
       "}"},
      {"boundary into channel into boundary", channel_to_boundary,
       "sluice(input, output) {\n"
       "  let mid : !string = channel\n"
       "\n"
       "  spawn id(input, mid)\n"
       "  spawn id(mid, output)\n"
       "}"},
  });
}

// ---------------------------------------------------------------- source text

// Parses text (every binding annotated) and lowers the body of `main`.
std::string lower_source(std::string_view text) {
  // The type env comes from the parsed type declarations only. The first binding named main is
  // lowered, and std::get throws if it is not a sluice.
  Program program = parser::parse_surface(text);
  auto env = validation::build_type_env(program.types);
  for (const auto& b : program.bindings) {
    if (b.name == "main") {
      const auto& sluice = std::get<impl::Sluice>(b.impl);
      return printer::pp_sluice_body(sluice.ports, desugar(env, program, b, *sluice.body));
    }
  }
  // A std::runtime_error rather than a Desugar_error, so a source with no main surfaces as an
  // unexpected exception in the test.
  throw std::runtime_error("no main");
}

// Each case runs the parser as well as the lowering, so the printed text must also match the
// parser's view of filter, map and tensor syntax.
TEST(Desugar, LowersSourceText) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // In the second case summarise's !json output has no reader, so it gets empty(__wc8). In the
  // third, step is reached both from input and through back, which makes its fan-in a loop; it
  // therefore gets merge rather than merge_all.
  std::vector<Case> cases = {
      {"identity pipeline",
       "let main : !string -> !string = sluice(input, output) { input ; output }",
       "sluice(input, output) {\n"
       "  spawn id(input, output)\n"
       "}"},
      {"filter, projection and a tensor of an exec and an agent",
       "type Doc = { ok: bool, text: string }\n"
       "let clean : !string -> !string = exec { command: \"tr\" }\n"
       "let summarise : !string -> (!string, !json) = agent { model: \"m\" }\n"
       "let main : !Doc -> !string = sluice(input, output) {\n"
       "  input ; filter(ok) ; map(text) ; (clean * summarise) ; output\n"
       "}\n",
       "sluice(input, output) {\n"
       "  let __wf0 : !Doc -> !Doc = filter(ok)\n"
       "  let __wm1 : !Doc -> !string = map(text)\n"
       "\n"
       "  let __wc2 : !Doc = channel\n"
       "  let __wc3 : !string = channel\n"
       "  let __wc4 : !string = channel\n"
       "  let __wc5 : !string = channel\n"
       "  let __wc6 : !string = channel\n"
       "  let __wc7 : !string = channel\n"
       "  let __wc8 : !json = channel\n"
       "\n"
       "  spawn copy(__wc3, __wc4, __wc5)\n"
       "  spawn merge_all(__wc6, __wc7, output)\n"
       "  spawn __wf0(input, __wc2)\n"
       "  spawn __wm1(__wc2, __wc3)\n"
       "  spawn clean(__wc4, __wc6)\n"
       "  spawn empty(__wc8)\n"
       "  spawn summarise(input=__wc5, output=__wc7, telemetry=__wc8)\n"
       "}"},
      {"declared channel closing a loop",
       "let step : !int -> !int = exec { command: \"s\" }\n"
       "let main : !int -> !int = sluice(input, output) {\n"
       "  let back : !int = channel\n"
       "  input ; step ; output\n"
       "  step ; filter(. > 0) ; back\n"
       "  back ; step\n"
       "}\n",
       "sluice(input, output) {\n"
       "  let __wf0 : !int -> !int = filter(. > 0)\n"
       "\n"
       "  let back : !int = channel\n"
       "  let __wc1 : !int = channel\n"
       "  let __wc2 : !int = channel\n"
       "  let __wc3 : !int = channel\n"
       "  let __wc4 : !int = channel\n"
       "\n"
       "  spawn copy(__wc1, output, __wc2)\n"
       "  spawn merge(input, back, __wc4)\n"
       "  spawn id(__wc3, back)\n"
       "  spawn step(__wc4, __wc1)\n"
       "  spawn __wf0(__wc2, __wc3)\n"
       "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lower_source(c.text), c.want);
  }
}

// ---------------------------------------------------------------- inline steps

TEST(Desugar, InlineFilterMapAndProjectionBecomeBindings) {
  // The filter keeps the record type, map(value) projects it to int, and map(. + 1) stays int.
  auto record = make_record({Field{.name = "ok", .type = bool_t(), .optional = false},
                             Field{.name = "value", .type = int_t(), .optional = false}});
  World w;
  w.in = s(record);
  w.out = s(int_t());
  w.body.wiring = {{n("input"), wfilter(path({"ok"})), wmap(path({"value"})),
                    wmap(add(path({}), e_int(1))), n("output")}};
  // One counter numbers every generated name: __wf0, __wm1 and __wm2 come before the first
  // channel, __wc3.
  EXPECT_EQ(w.lowered(),
            "sluice(input, output) {\n"
            "  let __wf0 : !{ ok: bool, value: int } -> !{ ok: bool, value: int } = "
            "filter(ok)\n"
            "  let __wm1 : !{ ok: bool, value: int } -> !int = map(value)\n"
            "  let __wm2 : !int -> !int = map(. + 1)\n"
            "\n"
            "  let __wc3 : !{ ok: bool, value: int } = channel\n"
            "  let __wc4 : !int = channel\n"
            "\n"
            "  spawn __wf0(input, __wc3)\n"
            "  spawn __wm1(__wc3, __wc4)\n"
            "  spawn __wm2(__wc4, output)\n"
            "}");
}

TEST(Desugar, QualifiedNamesCollapseIntoOneProcess) {
  // The only binding is lib.tools.clean. The node "lib" is a qualified prefix, so map(tools) and
  // map(clean) collapse into one process rather than becoming map steps.
  World w;
  w.bindings = {proc("lib.tools.clean", s(str()), s(str()))};
  w.body.wiring = {
      {n("input"), n("lib"), wmap(path({"tools"})), wmap(path({"clean"})), n("output")}};
  EXPECT_EQ(w.lowered(),
            "sluice(input, output) {\n"
            "  spawn lib.tools.clean(input, output)\n"
            "}");
}

// ---------------------------------------------------------------- agents

TEST(Desugar, AgentSpawnsNameTheirPorts) {
  // An output (!string, !json) gives the agent a telemetry port, and nothing reads it.
  World plain;
  plain.bindings = {agent("ag", s(str()), pair(s(str()), s(json_t())))};
  plain.body.wiring = {{n("input"), n("ag"), n("output")}};

  World control;
  // An input pair (!string, !int) gives the agent ctrl_in and ctrl_out of type int. k closes the
  // loop from ctrl_out back to ctrl_in.
  control.bindings = {agent("ag", pair(s(str()), s(int_t())), s(str())),
                      proc("k", s(int_t()), s(int_t()))};
  control.body.wiring = {{n("input"), n("ag"), n("output")},
                         {at("ag", "ctrl_out"), n("k"), at("ag", "ctrl_in")}};

  World telemetry_read;
  // The telemetry source port is read by a Log process, so it gets a __wsp channel instead of
  // empty.
  telemetry_read.bindings = {agent("ag", s(str()), pair(s(str()), s(json_t()))),
                             proc("log", s(json_t()), s(make_unit()), impl::Log{"t"})};
  telemetry_read.body.wiring = {{n("input"), n("ag"), n("output")},
                                {at("ag", "telemetry"), n("log")}};

  World unwired_control;
  // The control ports exist but are not wired, so each still gets its own fresh channel.
  unwired_control.bindings = {agent("ag", pair(s(str()), s(int_t())), s(str()))};
  unwired_control.body.wiring = {{n("input"), n("ag"), n("output")}};

  // Agents are spawned with keyword arguments: inputs first, then outputs.
  check_lowerings({
      {"unread telemetry is drained by empty", plain,
       "sluice(input, output) {\n"
       "  let __wc0 : !json = channel\n"
       "\n"
       "  spawn empty(__wc0)\n"
       "  spawn ag(input=input, output=output, telemetry=__wc0)\n"
       "}"},
      {"control loop through source and destination ports", control,
       "sluice(input, output) {\n"
       "  let __wsp0 : !int = channel\n"
       "  let __wc1 : !int = channel\n"
       "\n"
       "  spawn ag(input=input, ctrl_in=__wc1, output=output, ctrl_out=__wsp0)\n"
       "  spawn k(__wsp0, __wc1)\n"
       "}"},
      {"telemetry read by the wiring", telemetry_read,
       "sluice(input, output) {\n"
       "  let __wsp0 : !json = channel\n"
       "  let __wc1 : !unit = channel\n"
       "\n"
       "  spawn ag(input=input, output=output, telemetry=__wsp0)\n"
       "  spawn log(__wsp0, __wc1)\n"
       "}"},
      {"unwired control ports get their own channels", unwired_control,
       "sluice(input, output) {\n"
       "  let __wc0 : !int = channel\n"
       "  let __wc1 : !int = channel\n"
       "\n"
       "  spawn ag(input=input, ctrl_in=__wc0, output=output, ctrl_out=__wc1)\n"
       "}"},
  });
}

TEST(Desugar, SubPipelineIsSpawnedByItsPortNames) {
  Sluice_body inner;
  World w;
  // The two-factor input and output split the four ports into inputs x, y and outputs p, q. The
  // plain node "sub" uses x and p. The second chain reads q and writes y through k.
  w.bindings = {proc("sub", pair(s(str()), s(int_t())), pair(s(str()), s(int_t())),
                     impl::Sluice{.ports = {"x", "y", "p", "q"},
                                  .body = std::make_shared<const Sluice_body>(inner)}),
                proc("k", s(int_t()), s(int_t()))};
  w.body.wiring = {{n("input"), n("sub"), n("output")}, {at("sub", "q"), n("k"), at("sub", "y")}};
  EXPECT_EQ(w.lowered(),
            "sluice(input, output) {\n"
            "  let __wsp0 : !int = channel\n"
            "  let __wc1 : !int = channel\n"
            "\n"
            "  spawn sub(x=input, y=__wc1, p=output, q=__wsp0)\n"
            "  spawn k(__wsp0, __wc1)\n"
            "}");
}

// ---------------------------------------------------------------- names

TEST(Desugar, GeneratedNamesSkipNamesInUse) {
  // The binding __wc2 and the declared channel __wc0 already use those names, so the generator
  // skips 0 and 2. The unused declared __wc0 is then fed by empty.
  World w = strings();
  w.bindings.push_back(proc("__wc2", s(str()), s(str())));
  w.body.channels = {Channel_decl{.name = "__wc0", .type = str()}};
  w.body.wiring = {{n("input"), par({{n("a")}, {n("b")}}), n("output")}};
  EXPECT_EQ(w.lowered(),
            "sluice(input, output) {\n"
            "  let __wc0 : !string = channel\n"
            "  let __wc1 : !string = channel\n"
            "  let __wc3 : !string = channel\n"
            "  let __wc4 : !string = channel\n"
            "  let __wc5 : !string = channel\n"
            "\n"
            "  spawn copy(input, __wc1, __wc3)\n"
            "  spawn merge_all(__wc4, __wc5, output)\n"
            "  spawn a(__wc1, __wc4)\n"
            "  spawn b(__wc3, __wc5)\n"
            "  spawn empty(__wc0)\n"
            "}");
}

// ---------------------------------------------------------------- errors

struct Error_case {
  // want is the exact Desugar_error message; any other exception type escapes the test and fails
  // it.
  std::string name;
  World world;
  std::string want;
};

// The agent has an input pair, so it offers ctrl_in and ctrl_out, and its json output offers
// telemetry.
World control_agent_world(std::vector<Wiring_stmt> wiring) {
  World w = strings();
  w.bindings.push_back(agent("ag", pair(s(str()), s(int_t())), pair(s(str()), s(json_t()))));
  w.body.wiring = std::move(wiring);
  return w;
}

TEST(Desugar, ReportsWiringErrorsWithTheirStatement) {
  World bare = strings();
  // f maps string to string without streams, which the first error case rejects.
  bare.bindings.push_back(proc("f", str(), str()));
  bare.body.wiring = {{n("input"), n("f"), n("output")}};

  // i gives int and t gives bool. sink accepts only int, and union accepts int | string, so both
  // fan-ins fail, for different reasons.
  World hetero = strings();
  hetero.bindings.push_back(proc("i", s(str()), s(int_t())));
  hetero.bindings.push_back(proc("t", s(str()), s(bool_t())));
  hetero.bindings.push_back(proc("sink", s(int_t()), s(str())));
  hetero.bindings.push_back(proc("union", s(make_sum({int_t(), str()})), s(str())));
  World not_sum = hetero;
  not_sum.body.wiring = {{n("input"), par({{n("i")}, {n("t")}}), n("sink")}};
  World not_variant = hetero;
  not_variant.body.wiring = {{n("input"), par({{n("i")}, {n("t")}}), n("union")}};

  World three_streams = strings();
  three_streams.bindings.push_back(
      agent("ag3", make_product({s(str()), s(int_t()), s(int_t())}), s(str())));
  three_streams.body.wiring = {{n("input"), n("ag3"), n("output")}};

  World boundary_conflict = strings();
  boundary_conflict.body.channels = {Channel_decl{.name = "input", .type = str()}};
  boundary_conflict.body.wiring = {{n("input"), n("a"), n("output")}};
  World binding_conflict = strings();
  binding_conflict.body.channels = {Channel_decl{.name = "a", .type = str()}};
  binding_conflict.body.wiring = {{n("input"), n("b"), n("output")}};

  World sessions = strings();
  // The program declares no protocols, so the protocol "P" named by the session wire cannot be
  // found.
  sessions.body.session_wires = {Session_wire{"c1", "c2", "P", "s"}};
  sessions.body.wiring = {{n("input"), n("a"), n("output")}};

  auto wired = [](std::vector<Wiring_stmt> wiring) { return with_wiring(strings(), wiring); };
  // "wiring N" counts statements from 1, so an error in the second statement reads "wiring 2".
  std::vector<Error_case> cases = {
      {"bare types", bare,
       "wiring 1: 'f' has bare types (base category); only stream morphisms can be wired into "
       "pipelines"},
      {"unknown name", wired({{n("input"), n("nope"), n("output")}}),
       "wiring 1: unknown name 'nope' (not a boundary port, channel, or binding)"},
      {"port on a boundary", wired({{n("input"), n("a"), at("output", "x")}}),
       "wiring 1: cannot address ports on boundary 'output'"},
      {"port on barrier", wired({{n("input"), n("a"), at("barrier", "x")}}),
       "wiring 1: cannot address ports on structural keyword 'barrier'"},
      {"port on a plain process", wired({{n("input"), at("a", "x")}}),
       "wiring 1: 'a' does not support port addressing"},
      {"unknown agent port", control_agent_world({{n("input"), at("ag", "bogus")}}),
       "wiring 1: 'ag' has no port 'bogus' (valid ports: input, ctrl_in)"},
      {"barrier at a chain start", wired({{n("barrier"), n("a")}}),
       "wiring 1: structural keyword 'barrier' cannot start a chain"},
      {"source port on a plain process", wired({{at("a", "x"), n("output")}}),
       "wiring 1: 'a' does not support source port addressing"},
      {"unknown agent source port", control_agent_world({{at("ag", "nope"), n("output")}}),
       "wiring 1: 'ag' has no source port 'nope' (valid: ctrl_out, telemetry)"},
      {"barrier after one predecessor", wired({{n("input"), n("a"), n("barrier")}}),
       "wiring 1: barrier requires at least 2 inputs from tensor composition"},
      {"filter at a chain start", wired({{wfilter(path({"x"})), n("a")}}),
       "wiring 1: chain cannot start with filter()"},
      {"filter after a tensor", wired({{n("input"), par({{n("a")}, {n("b")}}), wfilter(path({}))}}),
       "wiring 1: filter() requires single predecessor"},
      {"filter type error", wired({{n("input"), wfilter(path({"x"}))}}),
       "wiring 1: filter type error: field projection '.x' requires a record or json type, got "
       "string"},
      {"filter not bool", wired({{n("input"), wfilter(add(e_int(1), e_int(1)))}}),
       "wiring 1: filter predicate must be bool, got int"},
      {"map at a chain start", wired({{wmap(path({"x"})), n("a")}}),
       "wiring 1: chain cannot start with map()"},
      {"map after a tensor", wired({{n("input"), par({{n("a")}, {n("b")}}), wmap(path({}))}}),
       "wiring 1: map() requires single predecessor"},
      {"map type error", wired({{n("input"), wmap(add(path({}), e_int(1)))}}),
       "wiring 1: map type error: arithmetic requires numeric operands, got string and int"},
      {"tensor at a chain start", wired({{par({{n("a")}, {n("b")}}), n("output")}}),
       "wiring 1: chain cannot start with tensor"},
      {"tensor width",
       wired({{n("input"), par({{n("a")}, {n("b")}}), par({{n("c")}, {n("d")}, {n("e")}})}}),
       "wiring 1: tensor width mismatch: 2 predecessors, 3 components"},
      {"label of a later statement", wired({{n("input"), n("a"), n("output")}, {n("b"), n("zz")}}),
       "wiring 2: unknown name 'zz' (not a boundary port, channel, or binding)"},
      {"fan-in of two types into a non-sum", not_sum,
       "heterogeneous merge at 'sink': target input type is int but receives edges of types int, "
       "bool. Declare the input as a sum type."},
      {"fan-in of a type outside the sum", not_variant,
       "heterogeneous merge at 'union': edge type bool is not a variant of input type int | "
       "string"},
      {"agent with three input streams", three_streams,
       "agent 'ag3' has 3 input streams; only 1 or 2 supported"},
      {"channel named like a boundary port", boundary_conflict,
       "channel 'input' conflicts with boundary port 'input'"},
      {"channel named like a binding", binding_conflict, "channel 'a' conflicts with binding 'a'"},
      {"session wire naming an undeclared protocol", sessions, "<->: unknown protocol 'P'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reaching ADD_FAILURE means lowering succeeded where an error was expected.
    try {
      c.world.lowered();
      ADD_FAILURE() << "no error";
    } catch (const Desugar_error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

TEST(Desugar, WiringInABindingThatIsNotASluiceIsRefused) {
  World w = with_wiring(strings(), {{n("input"), n("a"), n("output")}});
  // The main binding is an agent, and desugar refuses before it reads the wiring.
  Binding main = proc("main", w.in, w.out, impl::Agent{{}});
  try {
    desugar(w.env, w.program(), main, w.body);
    FAIL() << "no error";
  } catch (const Desugar_error& e) {
    EXPECT_STREQ(e.what(), "desugar: main binding is not a sluice");
  }
}

// ---------------------------------------------------------------- session aliases

TEST(Desugar, SessionAliasPortsConnectToAliasChannels) {
  World w;
  // The channels prefixed s__ make up alias s's ports: send__string, recv__string and trigger.
  // __sw_tap serves only as a substitution target.
  w.body.channels = {Channel_decl{.name = "s__send__string", .type = str()},
                     Channel_decl{.name = "s__recv__string", .type = str()},
                     Channel_decl{.name = "s__trigger", .type = make_unit()},
                     Channel_decl{.name = "__sw_tap", .type = str()}};
  // Copies the shared body on every call and calls lower_wiring directly, with the alias list and
  // substitution given by the test.
  auto lower = [&](std::vector<Wiring_stmt> wiring, lowering::Substitution substitution) {
    Sluice_body body = w.body;
    body.wiring = std::move(wiring);
    internal::Session_lowering lowered{
        .body = body, .aliases = {"s"}, .substitution = std::move(substitution)};
    return printer::pp_sluice_body(w.ports,
                                   internal::lower_wiring(w.env, w.program(), w.main(), lowered));
  };
  const std::string declarations =
      "  let s__send__string : !string = channel\n"
      "  let s__recv__string : !string = channel\n"
      "  let s__trigger : !unit = channel\n"
      "  let __sw_tap : !string = channel\n";
  // Declared channels that nothing reads get empty, including __sw_tap.
  EXPECT_EQ(
      lower({{n("input"), at("s", "send__string")}, {at("s", "recv__string"), n("output")}}, {}),
      "sluice(input, output) {\n" + declarations +
          "\n"
          "  spawn id(input, s__send__string)\n"
          "  spawn id(s__recv__string, output)\n"
          "  spawn empty(s__trigger)\n"
          "  spawn empty(__sw_tap)\n"
          "}");
  // A substituted alias channel is read through its replacement.
  EXPECT_EQ(lower({{at("s", "recv__string"), n("output")}}, {{"s__recv__string", "__sw_tap"}}),
            "sluice(input, output) {\n" + declarations +
                "\n"
                "  spawn id(__sw_tap, output)\n"
                "  spawn empty(s__send__string)\n"
                "  spawn empty(s__recv__string)\n"
                "  spawn empty(s__trigger)\n"
                "}");

  struct Case {
    std::vector<Wiring_stmt> wiring;
    std::string want;
  };
  // An alias must always carry a port. send__ ports are destinations only and recv__ ports are
  // sources only; trigger is valid either way.
  std::vector<Case> errors = {
      {{{n("s"), n("output")}},
       "wiring 1: session alias 's' must be port-addressed (e.g. s__trigger)"},
      {{{n("input"), n("s")}},
       "wiring 1: session alias 's' must be port-addressed (e.g. s__send__T)"},
      {{{at("s", "send__string"), n("output")}},
       "wiring 1: session 's' has no source port 'send__string' (valid: recv__string, trigger)"},
      {{{n("input"), at("s", "recv__string")}},
       "wiring 1: session 's' has no dest port 'recv__string' (valid: send__string, trigger)"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.want);
    try {
      lower(c.wiring, {});
      ADD_FAILURE() << "no error";
    } catch (const Desugar_error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

// ---------------------------------------------------------------- final passes

TEST(Desugar, BodyWithoutWiringOnlyGetsTheFinalPasses) {
  World w;
  // The first spawn leaves ctrl_out and telemetry unnamed, so they get fresh channels __wc0 (int)
  // and __wc1 (json), and the telemetry is fed by empty. The second spawn names c and t
  // explicitly, and they are left as written.
  w.bindings = {agent("ag", pair(s(str()), s(int_t())), pair(s(str()), s(json_t())))};
  w.body.channels = {Channel_decl{.name = "unused", .type = str()}};
  w.body.spawns = {
      Spawn_stmt{.process = "ag", .args = {Keyword{"input", "input"}, Keyword{"output", "output"}}},
      Spawn_stmt{.process = "ag",
                 .args = {Keyword{"input", "input"}, Keyword{"output", "output"},
                          Keyword{"ctrl_out", "c"}, Keyword{"telemetry", "t"}}}};
  EXPECT_EQ(w.lowered(),
            "sluice(input, output) {\n"
            "  let unused : !string = channel\n"
            "  let __wc0 : !int = channel\n"
            "  let __wc1 : !json = channel\n"
            "\n"
            "  spawn ag(input=input, output=output, ctrl_out=__wc0, telemetry=__wc1)\n"
            "  spawn ag(input=input, output=output, ctrl_out=c, telemetry=t)\n"
            "  spawn empty(__wc1)\n"
            "  spawn empty(unused)\n"
            "}");
  // A body that needs nothing comes back as it was.
  World done;
  // A body that already names every port and declares no unused channel passes through unchanged.
  done.body.spawns = {
      Spawn_stmt{.process = "id", .args = {Positional{"input"}, Positional{"output"}}}};
  EXPECT_EQ(done.lowered(),
            "sluice(input, output) {\n"
            "  spawn id(input, output)\n"
            "}");
}

// ---------------------------------------------------------------- telemetry

TEST(Telemetry, InjectGivesSingleStreamAgentsATelemetryOutput) {
  // Only an agent whose output is a single stream gains a json output. An agent with a product
  // output, even one without json, is untouched, as is any non-agent.
  Program p{.types = {},
            .protocols = {},
            .bindings = {agent("plain", s(str()), s(int_t())),
                         agent("paired", s(str()), pair(s(str()), s(int_t()))),
                         proc("tool", s(str()), s(str()))}};
  Program out = inject({}, p);
  ASSERT_EQ(out.bindings.size(), 3u);
  EXPECT_EQ(printer::pp_type_expr(*out.bindings[0].output), "(!int, !json)");
  EXPECT_EQ(printer::pp_type_expr(*out.bindings[1].output), "(!string, !int)");
  EXPECT_EQ(printer::pp_type_expr(*out.bindings[2].output), "!string");
  EXPECT_EQ(out.bindings[1].name, "paired");
}

// Injects telemetry, lowers main and observes it; returns the printed binding.
std::string observed(World w) {
  // Telemetry must be injected before lowering, so that spawns see the agents' json outputs. The
  // lowered body then replaces main's impl before observe runs with a default Observation.
  Program program = inject(w.env, w.program());
  w.bindings = program.bindings;
  Binding main = w.main();
  main.impl = impl::Sluice{
      .ports = w.ports,
      .body = std::make_shared<const Sluice_body>(desugar(w.env, program, main, w.body))};
  return printer::pp_binding(observe(w.env, program, Observation{}, main));
}

TEST(Telemetry, ObserveGathersUnreadTelemetryIntoOneBoundaryOutput) {
  World two;
  two.bindings = {agent("a1", s(str()), s(str())), agent("a2", s(str()), s(str()))};
  two.body.wiring = {{n("input"), n("a1"), n("a2"), n("output")}};
  World one;
  one.bindings = {agent("a1", s(str()), s(str()))};
  one.body.wiring = {{n("input"), n("a1"), n("output")}};
  World read = one;
  read.bindings.push_back(proc("log", s(json_t()), s(make_unit()), impl::Log{"t"}));
  read.body.wiring.push_back({at("a1", "telemetry"), n("log")});
  World none = strings();
  none.body.wiring = {{n("input"), n("a"), n("output")}};

  struct Case {
    std::string name;
    World world;
    std::string want;
  };
  // Unread telemetry channels are merged into a new boundary port, __telemetry, which also widens
  // main's output to (!string, !json). A single channel is renamed instead of merged. Telemetry
  // read by the wiring, or no agent at all, leaves main's type unchanged.
  std::vector<Case> cases = {
      {"two agents merge into __telemetry", two,
       "let main : !string -> (!string, !json) =\n"
       "sluice(input, output, __telemetry) {\n"
       "  let __wc0 : !string = channel\n"
       "  let __wc1 : !json = channel\n"
       "  let __wc2 : !json = channel\n"
       "  let __telemetry : !json = channel\n"
       "\n"
       "  spawn a1(input=input, output=__wc0, telemetry=__wc1)\n"
       "  spawn a2(input=__wc0, output=output, telemetry=__wc2)\n"
       "  spawn merge_all(__wc1, __wc2, __telemetry)\n"
       "}"},
      {"one agent's channel is renamed", one,
       "let main : !string -> (!string, !json) =\n"
       "sluice(input, output, __telemetry) {\n"
       "  let __telemetry : !json = channel\n"
       "\n"
       "  spawn a1(input=input, output=output, telemetry=__telemetry)\n"
       "}"},
      {"telemetry the wiring reads is not observed", read,
       "let main : !string -> !string =\n"
       "sluice(input, output) {\n"
       "  let __wsp0 : !json = channel\n"
       "  let __wc1 : !unit = channel\n"
       "\n"
       "  spawn a1(input=input, output=output, telemetry=__wsp0)\n"
       "  spawn log(__wsp0, __wc1)\n"
       "}"},
      {"no agent", none,
       "let main : !string -> !string =\n"
       "sluice(input, output) {\n"
       "  spawn a(input, output)\n"
       "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(observed(c.world), c.want);
  }
}

TEST(Telemetry, ObserveRejectsBadTelemetryChannels) {
  // The ag spawn writes its telemetry to t, and empty(t) sits beside it; the cases vary only t's
  // declaration.
  auto body_with = [](std::vector<Channel_decl> channels) {
    Sluice_body body;
    body.channels = std::move(channels);
    body.spawns = {
        Spawn_stmt{.process = "ag", .args = {Keyword{"input", "input"}, Keyword{"telemetry", "t"}}},
        Spawn_stmt{.process = "empty", .args = {Positional{"t"}}}};
    return body;
  };
  auto main_with = [](Sluice_body body) {
    return proc("main", s(str()), s(str()),
                impl::Sluice{.ports = {"input", "output"},
                             .body = std::make_shared<const Sluice_body>(std::move(body))});
  };
  struct Case {
    std::string name;
    Binding main;
    std::string want;
  };
  std::vector<Case> cases = {
      {"not a sluice", proc("main", s(str()), s(str()), impl::Agent{{}}),
       "observe: main binding must have Sluice implementation"},
      {"undeclared", main_with(body_with({})), "observe: channel 't' not found in declarations"},
      {"wrong type", main_with(body_with({Channel_decl{.name = "t", .type = str()}})),
       "observe: channel 't' has type string, expected json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Runs with an empty env and an empty Program, so the errors come from the main binding's
      // body alone.
      observe({}, Program{}, Observation{}, c.main);
      ADD_FAILURE() << "no error";
    } catch (const Desugar_error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

}  // namespace
}  // namespace language::desugar
