/*
 * Tests the routing compiler end to end on small hand-built programs, comparing either the
 * pp_routing_table dump or the exact Routing_error text against literal strings. Pipeline collects
 * main's ports, its boundary types, its channels and spawns, the other bindings and the seeded
 * names. compile_pipeline wraps these into a `main` binding whose Sluice impl holds the same body
 * it then passes to compile. The table-driven tests wrap each case in SCOPED_TRACE so a failure
 * names its case. Separate tests call resolve_channels, classify_channel_kinds,
 * process_kind_of_impl and kind_word directly.
 */
#include "lib/runtime/routing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runtime::routing {
namespace {

namespace syntax = language::syntax;
using syntax::Binding;
using syntax::Type_expr_ptr;

// Small builders for hand-written programs.
Type_expr_ptr str() { return syntax::make_prim(syntax::Prim::string); }
// Prints as "int" in dumps and error messages, as in "input type is int, expected string".
Type_expr_ptr num() { return syntax::make_prim(syntax::Prim::int_); }
Type_expr_ptr json() { return syntax::make_prim(syntax::Prim::json); }
// Boundary ports carry stream types, while chan takes the bare element type. The compiler compares
// element types: main's input s(str()) against a channel of num() yields "input type string !=
// output type int".
Type_expr_ptr s(Type_expr_ptr t) { return syntax::make_stream(std::move(t)); }
Type_expr_ptr prod(std::vector<Type_expr_ptr> f) { return syntax::make_product(std::move(f)); }

// Annotations stay empty; impl alone decides the process kind and mode reported in the dump.
Binding binding_of(std::string name, Type_expr_ptr in, Type_expr_ptr out, syntax::Impl impl) {
  return Binding{.name = std::move(name),
                 .annotations = {},
                 .input = std::move(in),
                 .output = std::move(out),
                 .impl = std::move(impl)};
}

// An Agent impl compiles to a subprocess with ports data_in and data_out. The control and
// telemetry ports appear only when input or output is a product, as in the five-port test.
Binding agent(std::string name, Type_expr_ptr in, Type_expr_ptr out) {
  return binding_of(std::move(name), std::move(in), std::move(out), syntax::impl::Agent{});
}

// A Map over an empty path expression. It compiles to an inline "map" process with ports in and
// out.
Binding mapping(std::string name, Type_expr_ptr in, Type_expr_ptr out) {
  return binding_of(std::move(name), std::move(in), std::move(out),
                    syntax::impl::Map{syntax::make_expr({syntax::expr::Path{}})});
}

// Positional arguments bind channels to the callee's ports in order. For example {"i", "c"} puts i
// on the input and c on the output; for a two-stream agent, {"i","ctl","o","back","t"} fills
// data_in, ctrl_in, data_out, ctrl_out, telemetry.
syntax::Spawn_stmt spawn(std::string process, std::vector<std::string> channels) {
  syntax::Spawn_stmt st{.process = std::move(process), .args = {}};
  for (auto& c : channels) {
    st.args.push_back(syntax::Positional{std::move(c)});
  }
  return st;
}

// Keyword arguments name their port, so their order is free. The barrier case passes output, in1,
// in0 and still gets routes to in0 and in1 from a and b.
syntax::Spawn_stmt labelled(std::string process,
                            std::vector<std::pair<std::string, std::string>> args) {
  syntax::Spawn_stmt st{.process = std::move(process), .args = {}};
  for (auto& [p, c] : args) {
    st.args.push_back(syntax::Keyword{.port = p, .channel = c});
  }
  return st;
}

// Defaults to string, matching the element type of the default boundary s(str()). Seeding is not
// set here; names go through Pipeline::seeded straight to compile.
syntax::Channel_decl chan(std::string name, Type_expr_ptr t = str()) {
  return syntax::Channel_decl{.name = std::move(name), .type = std::move(t), .seeded = false};
}

// A pipeline: main's ports and types, its channels and spawns, and the
// program's other bindings.
struct Pipeline {
  // Names are split into inputs then outputs by main's types. One stream in and one out needs two
  // names; an output product of two streams needs three, such as i, o1, o2.
  std::vector<std::string> ports = {"i", "o"};
  Type_expr_ptr input = s(str());
  Type_expr_ptr output = s(str());
  std::vector<syntax::Channel_decl> channels;
  std::vector<syntax::Spawn_stmt> spawns;
  std::vector<Binding> bindings;
  // Passed unchanged to compile; the dump prints them on a trailing "Seeded: " line only when
  // non-empty.
  std::vector<std::string> seeded;

  // Each with_ replaces the whole field and returns *this, so a case builds in one chained
  // expression from a temporary Pipeline.
  Pipeline& with_ports(std::vector<std::string> v) {
    ports = std::move(v);
    return *this;
  }
  Pipeline& with_input(Type_expr_ptr v) {
    input = std::move(v);
    return *this;
  }
  Pipeline& with_output(Type_expr_ptr v) {
    output = std::move(v);
    return *this;
  }
  Pipeline& with_channels(std::vector<syntax::Channel_decl> v) {
    channels = std::move(v);
    return *this;
  }
  Pipeline& with_spawns(std::vector<syntax::Spawn_stmt> v) {
    spawns = std::move(v);
    return *this;
  }
  Pipeline& with_bindings(std::vector<Binding> v) {
    bindings = std::move(v);
    return *this;
  }
  Pipeline& with_seeded(std::vector<std::string> v) {
    seeded = std::move(v);
    return *this;
  }
};

// The body sits in a shared_ptr because the Sluice impl holds it; compile also receives *body
// directly. main is appended after the other bindings, and the Type_env passed is empty.
Routing_table compile_pipeline(const Pipeline& p) {
  auto body = std::make_shared<syntax::Sluice_body>();
  body->channels = p.channels;
  body->spawns = p.spawns;
  Binding main = binding_of("main", p.input, p.output, syntax::impl::Sluice{p.ports, body});
  std::vector<Binding> bindings = p.bindings;
  bindings.push_back(main);
  return compile({}, bindings, main, *body, p.seeded);
}

// Dumps only succeed when compile does not throw; a Routing_error here fails the test through
// gtest's exception handling.
std::string dump(const Pipeline& p) { return pp_routing_table(compile_pipeline(p)); }

// Returns what() of a Routing_error, or the marker "(no error)" so a missing failure shows as a
// text mismatch. Exceptions of other types are not caught.
std::string compile_error(const Pipeline& p) {
  try {
    compile_pipeline(p);
  } catch (const Routing_error& e) {
    return e.what();
  }
  return "(no error)";
}

// Process names are the callee name plus a per-callee count, so two spawns of summarise give
// summarise0 and summarise1. Structural callees such as id, copy, merge, barrier and discard need
// no binding.
TEST(Routing, TablesOfSmallPipelines) {
  struct Case {
    const char* name;
    Pipeline pipeline;
    std::string expected;
  };
  // summarise is an agent (subprocess, data_in/data_out); up and down are maps (inline, in/out).
  // All are string streams to string streams.
  Binding summarise = agent("summarise", s(str()), s(str()));
  Binding up = mapping("up", s(str()), s(str()));
  // When a channel has no reader, the writer's kind decides the outcome. A subprocess writer gets
  // a "_discard_N" sink; an inline writer's route is dropped. An unwritten boundary output gets
  // "_empty_boundary_N". One counter numbers all synthesised processes, so in the "never" case the
  // names are _discard_0, then _empty_1.
  Binding down = mapping("down", s(str()), s(str()));
  // Two writers into one reader synthesise a merge. With no cycle it is merge_all. When the
  // channel sits on a loop it is merge: a feeds copy, copy's out0 feeds b, down reads b and writes
  // a again. The merge takes inputs in0 and in1 in writer order. Fan-out from one source port, as
  // with c read by down and id, turns both routes to pub/sub.
  Case cases[] = {
      {"one agent between the boundary ports",
       Pipeline()
           .with_spawns({labelled("summarise", {{"input", "i"}, {"output", "o"}})})
           .with_bindings({summarise}),
       "Processes:\n"
       "  summarise0 (subprocess, agent)\n"
       "Routes:\n"
       "  i:out -> summarise0:data_in [push/pull] topic=i\n"
       "  summarise0:data_out -> o:in [push/pull] topic=o\n"},
      {"a declared channel named like an output port stays the boundary port",
       Pipeline()
           .with_channels({chan("o")})
           .with_spawns({spawn("summarise", {"i", "o"})})
           .with_bindings({summarise}),
       "Processes:\n"
       "  summarise0 (subprocess, agent)\n"
       "Routes:\n"
       "  i:out -> summarise0:data_in [push/pull] topic=i\n"
       "  summarise0:data_out -> o:in [push/pull] topic=o\n"},
      {"the same agent twice, joined by a channel",
       Pipeline()
           .with_channels({chan("c")})
           .with_spawns({spawn("summarise", {"i", "c"}), spawn("summarise", {"c", "o"})})
           .with_bindings({summarise}),
       "Processes:\n"
       "  summarise0 (subprocess, agent)\n"
       "  summarise1 (subprocess, agent)\n"
       "Routes:\n"
       "  i:out -> summarise0:data_in [push/pull] topic=i\n"
       "  summarise1:data_out -> o:in [push/pull] topic=o\n"
       "  summarise0:data_out -> summarise1:data_in [push/pull] topic=c via=c\n"},
      {"one writer and two readers fan out as pub/sub",
       Pipeline()
           .with_ports({"i", "o1", "o2"})
           .with_output(prod({s(str()), s(str())}))
           .with_channels({chan("c")})
           .with_spawns(
               {spawn("up", {"i", "c"}), spawn("down", {"c", "o1"}), spawn("id", {"c", "o2"})})
           .with_bindings({up, down}),
       "Processes:\n"
       "  up0 (inline, map)\n"
       "  down0 (inline, map)\n"
       "  id0 (inline, id)\n"
       "Routes:\n"
       "  i:out -> up0:in [push/pull] topic=i\n"
       "  down0:out -> o1:in [push/pull] topic=o1\n"
       "  id0:out -> o2:in [push/pull] topic=o2\n"
       "  up0:out -> down0:in [pub/sub] topic=c via=c\n"
       "  up0:out -> id0:in [pub/sub] topic=c via=c\n"},
      {"two writers into one reader merge without a cycle",
       Pipeline()
           .with_channels({chan("a"), chan("b"), chan("c")})
           .with_spawns({spawn("copy", {"i", "a", "b"}), spawn("up", {"a", "c"}),
                         spawn("down", {"b", "c"}), spawn("id", {"c", "o"})})
           .with_bindings({up, down}),
       "Processes:\n"
       "  copy0 (inline, copy)\n"
       "  up0 (inline, map)\n"
       "  down0 (inline, map)\n"
       "  id0 (inline, id)\n"
       "  _merge_0 (inline, merge_all)\n"
       "Routes:\n"
       "  i:out -> copy0:in [push/pull] topic=i\n"
       "  id0:out -> o:in [push/pull] topic=o\n"
       "  copy0:out0 -> up0:in [push/pull] topic=a via=a\n"
       "  copy0:out1 -> down0:in [push/pull] topic=b via=b\n"
       "  up0:out -> _merge_0:in0 [push/pull] topic=c via=c\n"
       "  down0:out -> _merge_0:in1 [push/pull] topic=c via=c\n"
       "  _merge_0:out -> id0:in [push/pull] topic=c via=c\n"},
      {"two writers into a channel on a feedback loop merge as merge",
       Pipeline()
           .with_channels({chan("a"), chan("b")})
           .with_spawns(
               {spawn("up", {"i", "a"}), spawn("down", {"b", "a"}), spawn("copy", {"a", "b", "o"})})
           .with_bindings({up, down}),
       "Processes:\n"
       "  up0 (inline, map)\n"
       "  down0 (inline, map)\n"
       "  copy0 (inline, copy)\n"
       "  _merge_0 (inline, merge)\n"
       "Routes:\n"
       "  i:out -> up0:in [push/pull] topic=i\n"
       "  copy0:out1 -> o:in [push/pull] topic=o\n"
       "  up0:out -> _merge_0:in0 [push/pull] topic=a via=a\n"
       "  down0:out -> _merge_0:in1 [push/pull] topic=a via=a\n"
       "  _merge_0:out -> copy0:in [push/pull] topic=a via=a\n"
       "  copy0:out0 -> down0:in [push/pull] topic=b via=b\n"},
      {"an unread channel written by an agent is discarded",
       Pipeline()
           .with_channels({chan("lost")})
           .with_spawns({spawn("summarise", {"i", "lost"})})
           .with_bindings({summarise}),
       "Processes:\n"
       "  summarise0 (subprocess, agent)\n"
       "  _discard_0 (inline, discard)\n"
       "  _empty_boundary_0 (inline, empty)\n"
       "Routes:\n"
       "  i:out -> summarise0:data_in [push/pull] topic=i\n"
       "  summarise0:data_out -> _discard_0:in [push/pull] topic=lost via=lost\n"
       "  _empty_boundary_0:out -> o:in [push/pull] topic=o\n"},
      {"an unread channel written only inline needs no discard",
       Pipeline()
           .with_channels({chan("lost")})
           .with_spawns({spawn("up", {"i", "lost"})})
           .with_bindings({up}),
       "Processes:\n"
       "  up0 (inline, map)\n"
       "  _empty_boundary_0 (inline, empty)\n"
       "Routes:\n"
       "  i:out -> up0:in [push/pull] topic=i\n"
       "  _empty_boundary_0:out -> o:in [push/pull] topic=o\n"},
      {"an unwritten channel gets an empty source; one counter for all",
       Pipeline()
           .with_channels({chan("lost"), chan("never")})
           .with_spawns({spawn("summarise", {"i", "lost"}), spawn("down", {"never", "o"})})
           .with_bindings({summarise, down}),
       "Processes:\n"
       "  summarise0 (subprocess, agent)\n"
       "  down0 (inline, map)\n"
       "  _discard_0 (inline, discard)\n"
       "  _empty_1 (inline, empty)\n"
       "Routes:\n"
       "  i:out -> summarise0:data_in [push/pull] topic=i\n"
       "  down0:out -> o:in [push/pull] topic=o\n"
       "  summarise0:data_out -> _discard_0:in [push/pull] topic=lost via=lost\n"
       "  _empty_1:out -> down0:in [push/pull] topic=never via=never\n"},
      {"discard and log route only their first channel; seeded names listed",
       Pipeline()
           .with_channels({chan("u", syntax::make_unit()), chan("v", syntax::make_unit())})
           .with_spawns(
               {spawn("discard", {"i", "u"}), spawn("tap", {"i", "v"}), spawn("id", {"i", "o"})})
           .with_bindings(
               {binding_of("tap", s(str()), s(syntax::make_unit()), syntax::impl::Log{"x"})})
           .with_seeded({"u", "v"}),
       "Processes:\n"
       "  discard0 (inline, discard)\n"
       "  tap0 (inline, log)\n"
       "  id0 (inline, id)\n"
       "Routes:\n"
       "  i:out -> discard0:in [pub/sub] topic=i\n"
       "  i:out -> tap0:in [pub/sub] topic=i\n"
       "  i:out -> id0:in [pub/sub] topic=i\n"
       "  id0:out -> o:in [push/pull] topic=o\n"
       "Seeded: u, v\n"},
      {"a tool spawned positionally has a process and no routes",
       Pipeline()
           .with_spawns({spawn("t", {"i"}), spawn("id", {"i", "o"})})
           .with_bindings(
               {binding_of("t", str(), str(), syntax::impl::Builtin{syntax::Builtin_op::read}),
                binding_of("p", s(str()), s(num()), syntax::impl::Project{1})}),
       "Processes:\n"
       "  t0 (inline, builtin)\n"
       "  id0 (inline, id)\n"
       "Routes:\n"
       "  i:out -> id0:in [push/pull] topic=i\n"
       "  id0:out -> o:in [push/pull] topic=o\n"},
      {"barrier inputs are numbered; labelled arguments reorder",
       Pipeline()
           .with_output(s(prod({str(), str()})))
           .with_channels({chan("a"), chan("b")})
           .with_spawns({spawn("copy", {"i", "a", "b"}),
                         labelled("barrier", {{"output", "o"}, {"in1", "b"}, {"in0", "a"}})}),
       "Processes:\n"
       "  copy0 (inline, copy)\n"
       "  barrier0 (inline, barrier)\n"
       "Routes:\n"
       "  i:out -> copy0:in [push/pull] topic=i\n"
       "  barrier0:out -> o:in [push/pull] topic=o\n"
       "  copy0:out0 -> barrier0:in0 [push/pull] topic=a via=a\n"
       "  copy0:out1 -> barrier0:in1 [push/pull] topic=b via=b\n"},
  };
  // SCOPED_TRACE labels any failing EXPECT_EQ with the case name; the loop continues through all
  // cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump(c.pipeline), c.expected);
  }
}

// planner's input product gives data_in and ctrl_in, and its output product gives data_out plus
// telemetry. Here back is int-typed and passes, matching ctrl_in's element type, while the json
// element goes to telemetry. Channel t has no reader and a subprocess writer, so it gets
// _discard_0.
TEST(Routing, AgentWithControlStreamUsesAllFivePorts) {
  Binding planner = agent("planner", prod({s(str()), s(num())}), prod({s(str()), s(json())}));
  Pipeline p = Pipeline()
                   .with_ports({"i", "ctl", "o", "back"})
                   .with_input(prod({s(str()), s(num())}))
                   .with_output(prod({s(str()), s(num())}))
                   .with_channels({chan("t", json())})
                   .with_spawns({spawn("planner", {"i", "ctl", "o", "back", "t"})})
                   .with_bindings({planner});
  EXPECT_EQ(dump(p),
            "Processes:\n"
            "  planner0 (subprocess, agent)\n"
            "  _discard_0 (inline, discard)\n"
            "Routes:\n"
            "  i:out -> planner0:data_in [push/pull] topic=i\n"
            "  ctl:out -> planner0:ctrl_in [push/pull] topic=ctl\n"
            "  planner0:data_out -> o:in [push/pull] topic=o\n"
            "  planner0:ctrl_out -> back:in [push/pull] topic=back\n"
            "  planner0:telemetry -> _discard_0:in [push/pull] topic=t via=t\n");
  // The labelled form names the same ports in any order.
  p.spawns = {labelled("planner", {{"telemetry", "t"},
                                   {"ctrl_out", "back"},
                                   {"output", "o"},
                                   {"ctrl_in", "ctl"},
                                   {"input", "i"}})};
  // Only routes are compared, through Route's defaulted ==, so kind, topic and via must match too.
  // The processes are not compared.
  EXPECT_EQ(compile_pipeline(p).routes,
            compile_pipeline(Pipeline()
                                 .with_ports(p.ports)
                                 .with_input(p.input)
                                 .with_output(p.output)
                                 .with_channels(p.channels)
                                 .with_spawns({spawn("planner", {"i", "ctl", "o", "back", "t"})})
                                 .with_bindings({planner}))
                .routes);
}

// The callee's own port names x, y, z become the process ports in place of in/out. One stream
// input and a two-stream output make x the input, y and z outputs. The empty inner body is not
// compiled here. z writes an unread channel from a subprocess, hence the discard.
TEST(Routing, NestedSluiceUsesItsDeclaredPortNames) {
  auto inner = std::make_shared<syntax::Sluice_body>();
  Binding sub = binding_of("sub", s(str()), prod({s(str()), s(str())}),
                           syntax::impl::Sluice{{"x", "y", "z"}, inner});
  Pipeline p = Pipeline()
                   .with_channels({chan("c")})
                   .with_spawns({spawn("sub", {"i", "o", "c"})})
                   .with_bindings({sub});
  EXPECT_EQ(dump(p),
            "Processes:\n"
            "  sub0 (subprocess, sluice)\n"
            "  _discard_0 (inline, discard)\n"
            "Routes:\n"
            "  i:out -> sub0:x [push/pull] topic=i\n"
            "  sub0:y -> o:in [push/pull] topic=o\n"
            "  sub0:z -> _discard_0:in [push/pull] topic=c via=c\n");
}

// Each case expects the exact what() text of the first check that fails. Most messages are
// prefixed with "spawn <callee>:", while resolve_channels and copy errors carry their own
// prefixes.
TEST(Routing, CompileFailures) {
  Binding summarise = agent("summarise", s(str()), s(str()));
  Binding planner = agent("planner", prod({s(str()), s(num())}), prod({s(str()), s(json())}));
  Binding wide = agent("wide", prod({s(str()), s(num()), s(num())}), s(str()));
  Binding tool = binding_of("t", str(), str(), syntax::impl::Tool{});
  // Project{0} on a string stream fails because its element is not a product; proj2's index 2
  // fails on a two-element product.
  Binding proj = binding_of("p", s(str()), s(str()), syntax::impl::Project{0});
  Binding proj2 = binding_of("p2", s(prod({str(), str()})), s(str()), syntax::impl::Project{2});
  Binding up = mapping("up", s(str()), s(str()));
  // A copy whose output is a three-element product; copy accepts exactly two outputs.
  Binding three =
      binding_of("c3", s(str()), s(prod({str(), str(), str()})), syntax::Structural::copy);
  // One port name for a stream in and a stream out; the boundary needs two.
  Binding sub = binding_of("sub", s(str()), s(str()),
                           syntax::impl::Sluice{{"x"}, std::make_shared<syntax::Sluice_body>()});
  struct Case {
    const char* name;
    Pipeline pipeline;
    std::string expected;
  };
  // merge_any is a Kind but not a spawnable name, so it reports as unknown. For merge of string
  // and int the output must be "string | int", and o is string. The three-writer case counts the
  // spawn of empty as a writer of c.
  Case cases[] = {
      {"merge_any is never synthesised",
       Pipeline().with_channels({chan("a")}).with_spawns({spawn("merge_any", {"i", "a", "o"})}),
       "unknown structural morphism: merge_any"},
      {"unknown callee", Pipeline().with_spawns({spawn("nobody", {"i", "o"})}),
       "unknown structural morphism: nobody"},
      {"labelled argument to a tool",
       Pipeline().with_spawns({labelled("t", {{"input", "i"}})}).with_bindings({tool}),
       "spawn t: unknown port 'input'"},
      {"unknown labelled port",
       Pipeline()
           .with_spawns({labelled("summarise", {{"input", "i"}, {"out", "o"}})})
           .with_bindings({summarise}),
       "spawn summarise: unknown port 'out'"},
      {"missing labelled port",
       Pipeline().with_spawns({labelled("summarise", {{"input", "i"}})}).with_bindings({summarise}),
       "spawn summarise: missing required port 'output'"},
      {"wrong number of channels", Pipeline().with_spawns({spawn("up", {"i"})}).with_bindings({up}),
       "spawn up: wrong number of channels (got 1)"},
      {"id between different types",
       Pipeline().with_channels({chan("n", num())}).with_spawns({spawn("id", {"i", "n"})}),
       "spawn id: input type string != output type int"},
      {"general port type mismatch",
       Pipeline()
           .with_channels({chan("n", num())})
           .with_spawns({spawn("up", {"n", "o"})})
           .with_bindings({up}),
       "spawn up: input type is int, expected string"},
      {"copy with three outputs",
       Pipeline()
           .with_channels({chan("a"), chan("b")})
           .with_spawns({spawn("c3", {"i", "a", "b"})})
           .with_bindings({three}),
       "copy: output product must have exactly 2 elements, got 3"},
      {"merge output type",
       Pipeline()
           .with_channels({chan("a"), chan("b", num()), chan("n", num())})
           .with_spawns({spawn("merge", {"a", "b", "o"})}),
       "spawn merge: output type string, expected string | int"},
      {"project of a non-product",
       Pipeline().with_spawns({spawn("p", {"i", "o"})}).with_bindings({proj}),
       "spawn project(0): input type string is not a product"},
      {"project out of bounds",
       Pipeline()
           .with_input(s(prod({str(), str()})))
           .with_spawns({spawn("p2", {"i", "o"})})
           .with_bindings({proj2}),
       "spawn project(2): index out of bounds (product has 2 elements)"},
      {"agent input product too wide",
       Pipeline().with_spawns({spawn("wide", {"i", "o"})}).with_bindings({wide}),
       "spawn wide: agent input product has 3 elements, maximum is 2"},
      {"ctrl_in on a plain agent",
       Pipeline()
           .with_channels({chan("a"), chan("b")})
           .with_spawns({spawn("summarise", {"i", "a", "o", "b"})})
           .with_bindings({summarise}),
       "spawn summarise: agent input is not a product, cannot have ctrl_in port"},
      {"telemetry on a plain agent",
       Pipeline()
           .with_channels({chan("t", json())})
           .with_spawns({spawn("summarise", {"i", "o", "t"})})
           .with_bindings({summarise}),
       "spawn summarise: agent output is not a product, cannot have telemetry port"},
      {"ctrl_in channel type",
       Pipeline()
           .with_channels({chan("a"), chan("b", num()), chan("t")})
           .with_spawns({spawn("planner", {"i", "a", "o", "b", "t"})})
           .with_bindings({planner}),
       "spawn planner: ctrl_in channel type string, expected int"},
      {"telemetry channel type",
       Pipeline()
           .with_channels({chan("a", num()), chan("b", num()), chan("t")})
           .with_spawns({spawn("planner", {"i", "a", "o", "b", "t"})})
           .with_bindings({planner}),
       "spawn planner: telemetry channel type string, expected json"},
      {"_format_json wants json in", Pipeline().with_spawns({spawn("_format_json", {"i", "o"})}),
       "spawn _format_json: input type is string, expected json"},
      {"nested port count", Pipeline().with_spawns({spawn("sub", {"i", "o"})}).with_bindings({sub}),
       "expected 2 boundary ports (1 input, 1 output), got 1"},
      {"undeclared channel", Pipeline().with_spawns({spawn("id", {"i", "nowhere"})}),
       "spawn id: unknown channel 'nowhere'"},
      {"three writers into one reader",
       Pipeline()
           .with_channels({chan("a"), chan("b"), chan("c")})
           .with_spawns({spawn("copy", {"i", "a", "b"}), spawn("up", {"a", "c"}),
                         spawn("up", {"b", "c"}), spawn("empty", {"c"}), spawn("id", {"c", "o"})})
           .with_bindings({up}),
       "resolve_channels: channel c has 3 writers and 1 reader \xE2\x80\x94 only 2-way merge is "
       "currently supported"},
      {"two writers into two readers",
       Pipeline()
           .with_ports({"i", "o1", "o2"})
           .with_output(prod({s(str()), s(str())}))
           .with_channels({chan("a"), chan("b"), chan("c")})
           .with_spawns({spawn("copy", {"i", "a", "b"}), spawn("up", {"a", "c"}),
                         spawn("up", {"b", "c"}), spawn("id", {"c", "o1"}),
                         spawn("id", {"c", "o2"})})
           .with_bindings({up}),
       "resolve_channels: channel c has 2 writers and 2 readers \xE2\x80\x94 no categorical "
       "meaning"},
  };
  // Same trace-and-continue loop as the table test, over error messages.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compile_error(c.pipeline), c.expected);
  }
}

// Feeds resolve_channels a route whose two ends are both declared channels; it must throw rather
// than drop or join them, and the message names both channels.
TEST(Routing, ChannelToChannelRouteIsRejected) {
  Network net{.processes = {},
              .routes = {Route{.source = "a",
                               .source_port = "out",
                               .destination = "b",
                               .destination_port = "in",
                               .topic = "a",
                               .via = std::nullopt}}};
  try {
    resolve_channels({chan("a"), chan("b")}, net);
    FAIL() << "no error";
  } catch (const Routing_error& e) {
    EXPECT_STREQ(e.what(), "resolve_channels: channel-to-channel route a \xE2\x86\x92 b");
  }
}

// Fan-out is counted per source and port pair. a:out feeds two routes: the pair route stays pair,
// and the push/pull one becomes pub/sub because the pair route counts too. a:out0 feeds one route,
// so its pub/sub mark becomes push/pull; b:out stays push/pull.
TEST(Routing, ClassifyKeepsPairsAndCountsFanOut) {
  auto route = [](std::string src, std::string port, std::string dst, Route_kind k) {
    return Route{.source = std::move(src),
                 .source_port = std::move(port),
                 .destination = std::move(dst),
                 .destination_port = "in",
                 .kind = k,
                 .topic = "t",
                 .via = std::nullopt};
  };
  std::vector<Route> in = {
      route("a", "out", "x", Route_kind::pair), route("a", "out", "y", Route_kind::push_pull),
      route("a", "out0", "z", Route_kind::pub_sub), route("b", "out", "z", Route_kind::push_pull)};
  std::vector<Route> out = classify_channel_kinds(in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].kind, Route_kind::pair);
  EXPECT_EQ(out[1].kind, Route_kind::pub_sub);
  EXPECT_EQ(out[2].kind, Route_kind::push_pull);
  EXPECT_EQ(out[3].kind, Route_kind::push_pull);
}

// Among these impls only Agent and Sluice run as subprocesses. Project prints its index in
// parentheses, and the Structural format_json maps to the word format_json.
TEST(Routing, ModesAndKindWords) {
  struct Case {
    syntax::Impl impl;
    Mode mode;
    std::string word;
  };
  Case cases[] = {
      {syntax::impl::Agent{}, Mode::subprocess, "agent"},
      {syntax::impl::Sluice{{}, std::make_shared<syntax::Sluice_body>()}, Mode::subprocess,
       "sluice"},
      {syntax::impl::Exec{}, Mode::inline_, "exec"},
      {syntax::impl::Project{3}, Mode::inline_, "project(3)"},
      {syntax::Structural::format_json, Mode::inline_, "format_json"},
      {syntax::impl::Lower{"p"}, Mode::inline_, "lower"},
      {syntax::impl::Log{"l"}, Mode::inline_, "log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // kind_word is checked on the Process_kind returned, so Project's index must survive
    // process_kind_of_impl.
    auto [mode, kind] = process_kind_of_impl(c.impl);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(kind_word(kind), c.word);
  }
}

}  // namespace
}  // namespace runtime::routing
