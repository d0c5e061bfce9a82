/*
 * Tests the interpreter that turns session-core terms and images into an emitted network of typed
 * bindings, spawns, internal channels and seeded channel names. Hand-written cases pin the exact
 * printed text for each box, the arity error messages, how composition and tensor name and split
 * channels, the ordered merge and copy trees, feedback closures and choice boxes. Generated rounds
 * and choices then go through check_emitted_network, which checks the shape of the network rather
 * than its text. Tests that reuse one name generator across several emits see the numeric suffixes
 * keep counting, so the expected names depend on the order of the calls.
 */
#include "lib/language/morphism_interp.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/language/printer.h"
#include "lib/language/session_contract.h"
#include "lib/language/session_core/test_generators.h"
#include "lib/language/validation.h"

namespace language::morphism_interp {
namespace {

namespace core = session_core;
using syntax::Type_expr_ptr;

// Each call returns a new generator whose counter starts at zero. One counter is shared by every
// prefix, so in a single run names come out as __mid0, __id1, __id2 and so on.
lowering::Fresh fresh_names() { return lowering::make_fresh({}); }

// Prints the bindings in emission order, so tests can compare the exact source text, including the
// order.
std::vector<std::string> bindings_text(const Emitted_term& e) {
  std::vector<std::string> out;
  for (const auto& b : e.bindings) {
    out.push_back(printer::pp_binding(b));
  }
  return out;
}

std::vector<std::string> spawns_text(const Emitted_term& e) {
  std::vector<std::string> out;
  for (const auto& s : e.spawns) {
    out.push_back(printer::pp_spawn_stmt(s));
  }
  return out;
}

// Returns the message of an Interpretation_error, or the marker "<no error>" when f succeeds, so a
// missing error shows up as a failed comparison. Other exception types propagate and fail the
// test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Interpretation_error& e) {
    return e.what();
  }
  return "<no error>";
}

// Short helpers for the two wires most cases use: the unit wire and the int payload wire.
core::Wire_type u() { return core::unit_wire(); }
core::Wire_type i() { return core::payload_wire(core::int_type()); }

// A valid copy becomes one binding of type !int -> !(int, int), spawned with its input first and
// then its two outputs. It declares no internal channel.
TEST(MorphismInterp, CopyChecksItsArity) {
  auto fresh = fresh_names();
  EXPECT_EQ(error_of([&] {
              emit_morphism_term_exn(core::copy_term(i()), {"a"}, {"x", "y", "z"}, fresh);
            }),
            "interpret morphism image: copy expects exactly two outputs");
  EXPECT_EQ(error_of([&] {
              emit_morphism_term_exn(core::copy_term(i()), {"a", "b"}, {"x", "y"}, fresh);
            }),
            "interpret morphism image: copy expects exactly one input");
  auto e = emit_morphism_term_exn(core::copy_term(i()), {"a"}, {"x", "y"}, fresh);
  EXPECT_EQ(bindings_text(e), std::vector<std::string>{"let __cp0 : !int -> !(int, int) = copy"});
  EXPECT_EQ(spawns_text(e), std::vector<std::string>{"spawn __cp0(a, x, y)"});
  EXPECT_TRUE(e.channels.empty());
}

// Each case gives a box a deliberately wrong channel count. The interpreter adds the common prefix
// to the message before it is compared.
TEST(MorphismInterp, BoxArityMessages) {
  struct Case {
    core::Term_ptr term;
    std::size_t inputs;
    std::size_t outputs;
    std::string message;
  };
  // Some messages name the arity the box needs, not the one supplied. For example, empty is given
  // 0 inputs and 2 outputs, and id and permutation share a single message.
  std::vector<Case> cases = {
      {core::seed_unit_term(), 1, 1, "seed_unit expects no inputs and one output"},
      {core::discard_term(i()), 1, 1, "discard expects one input and no outputs"},
      {core::empty_term(i()), 0, 2, "empty expects no inputs and one output"},
      {core::merge_term(i(), i()), 1, 1, "merge expects two inputs and one output"},
      {core::feedback_merge_term(u(), u()), 2, 2,
       "feedback_merge expects two inputs and one output"},
      {core::barrier_term(u(), i()), 3, 1, "barrier expects two inputs and one output"},
      {core::left_projection_term(u(), i()), 2, 1,
       "left projection expects one input and one output"},
      {core::right_projection_term(u(), i()), 1, 0,
       "right projection expects one input and one output"},
      {core::map_term(i(), core::Unit_token{}), 1, 2, "map expects one input and one output"},
      {core::filter_term(core::envelope_wire(core::int_type()), core::Step_filter{}), 0, 1,
       "filter expects one input and one output"},
      {core::swap_term(u(), i()), 2, 1, "swap expects two inputs and two outputs"},
      {core::id_term({u(), i()}), 2, 1, "id/permutation boundary arity drifted from channels"},
      {core::permutation_term({u(), i()}, {1, 0}), 1, 2,
       "id/permutation boundary arity drifted from channels"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the expected message, because the loop index alone would not say
    // which box failed.
    SCOPED_TRACE(c.message);
    std::vector<std::string> ins;
    std::vector<std::string> outs;
    for (std::size_t k = 0; k < c.inputs; ++k) {
      ins.push_back("in" + std::to_string(k));
    }
    for (std::size_t k = 0; k < c.outputs; ++k) {
      outs.push_back("out" + std::to_string(k));
    }
    // A new generator for each case keeps a case's outcome independent of the cases before it.
    auto fresh = fresh_names();
    EXPECT_EQ(error_of([&] { emit_morphism_term_exn(c.term, ins, outs, fresh); }),
              "interpret morphism image: " + c.message);
  }
}

// Pins the binding and spawn text for each box. Merge types its output as the sum of both inputs.
// The projections use the prefixes __p0 and __p1 followed by the counter, giving __p00 and __p10.
// Unit_token prints as map(null). Swap emits two crossing id processes, a to d and b to c. Discard
// draws its sink channel __dk0 before its binding __dk1, and passes that sink as its spawn's
// output. No box seeds a channel.
TEST(MorphismInterp, EveryBoxEmitsOneTypedBinding) {
  auto env = core::envelope_wire(core::int_type());
  auto carrier = *core::sum_wire({env, core::envelope_wire(core::string_type())});
  struct Case {
    core::Term_ptr term;
    std::vector<std::string> ins;
    std::vector<std::string> outs;
    std::vector<std::string> bindings;
    std::vector<std::string> spawns;
  };
  std::vector<Case> cases = {
      {core::merge_term(i(), core::string_wire()),
       {"a", "b"},
       {"c"},
       {"let __mg0 : !(int, string) -> !(string | int) = merge_all"},
       {"spawn __mg0(a, b, c)"}},
      {core::feedback_merge_term(u(), u()),
       {"a", "b"},
       {"c"},
       {"let __fb0 : !(unit, unit) -> !unit = merge"},
       {"spawn __fb0(a, b, c)"}},
      {core::barrier_term(u(), i()),
       {"a", "b"},
       {"c"},
       {"let __br0 : !(unit, int) -> !(unit, int) = barrier"},
       {"spawn __br0(a, b, c)"}},
      {core::left_projection_term(u(), i()),
       {"a"},
       {"c"},
       {"let __p00 : !(unit, int) -> !unit = project(0)"},
       {"spawn __p00(a, c)"}},
      {core::right_projection_term(u(), i()),
       {"a"},
       {"c"},
       {"let __p10 : !(unit, int) -> !int = project(1)"},
       {"spawn __p10(a, c)"}},
      {core::filter_term(env, core::Step_filter{.step = 2}),
       {"a"},
       {"c"},
       {"let __fl0 : !{ __step: int, payload: int } -> !{ __step: int, payload: int } = "
        "filter(__step = 2)"},
       {"spawn __fl0(a, c)"}},
      {core::map_term(carrier, core::Payload_projection{core::int_type()}),
       {"a"},
       {"c"},
       {"let __mp0 : !({ __step: int, payload: string } | { __step: int, payload: int }) -> !int "
        "= map(payload)"},
       {"spawn __mp0(a, c)"}},
      {core::map_term(i(), core::Unit_token{}),
       {"a"},
       {"c"},
       {"let __mp0 : !int -> !unit = map(null)"},
       {"spawn __mp0(a, c)"}},
      {core::empty_term(i()),
       {},
       {"c"},
       {"let __empty0 : !unit -> !int = empty"},
       {"spawn __empty0(c)"}},
      {core::discard_term(i()),
       {"a"},
       {},
       {"let __dk1 : !int -> !unit = discard"},
       {"spawn __dk1(a, __dk0)"}},
      {core::swap_term(u(), i()),
       {"a", "b"},
       {"c", "d"},
       {"let __sw0 : !unit -> !unit = id", "let __sw1 : !int -> !int = id"},
       {"spawn __sw0(a, d)", "spawn __sw1(b, c)"}},
  };
  for (const auto& c : cases) {
    // The case has no message field, so the first expected binding text labels it.
    SCOPED_TRACE(c.bindings.at(0));
    auto fresh = fresh_names();
    auto e = emit_morphism_term_exn(c.term, c.ins, c.outs, fresh);
    EXPECT_EQ(bindings_text(e), c.bindings);
    EXPECT_EQ(spawns_text(e), c.spawns);
    EXPECT_TRUE(e.seeded.empty());
  }
}

// The mid channel is drawn first and takes counter 0, so the two identity processes become __id1
// and __id2, joined through __mid0.
TEST(MorphismInterp, CompositionOfTwoIdentitiesJoinsThemByOneMidChannel) {
  auto fresh = fresh_names();
  auto e = emit_morphism_term_exn(core::compose_term(core::id_term({i()}), core::id_term({i()})),
                                  {"a"}, {"b"}, fresh);
  ASSERT_EQ(e.channels.size(), 1u);
  EXPECT_EQ(e.channels[0].name, "__mid0");
  EXPECT_EQ(spawns_text(e),
            (std::vector<std::string>{"spawn __id1(a, __mid0)", "spawn __id2(__mid0, b)"}));
  // The second composition form draws its own prefix.
  auto p = emit_morphism_term_exn(
      core::boundary_compose_term(core::id_term({i()}), core::id_term({i()})), {"a"}, {"b"}, fresh);
  // The generator is shared with the emit above, which used 0 to 2, so the boundary composition's
  // mid channel takes 3.
  EXPECT_EQ(p.channels.at(0).name, "__pmid3");
}

// The left factor takes as many channels as it needs from the front (one in, one out), and the
// swap takes the rest. The swap crosses its outputs, so b goes to z and c goes to y.
TEST(MorphismInterp, TensorSplitsChannels) {
  auto t = core::tensor_term(core::id_term({u()}), core::swap_term(i(), u()));
  auto fresh = fresh_names();
  auto e = emit_morphism_term_exn(t, {"a", "b", "c"}, {"x", "y", "z"}, fresh);
  EXPECT_EQ(spawns_text(e), (std::vector<std::string>{"spawn __id0(a, x)", "spawn __sw1(b, z)",
                                                      "spawn __sw2(c, y)"}));
  // One channel too many on either side is reported as extra channels, with the side named in the
  // message.
  EXPECT_EQ(error_of([&] {
              emit_morphism_term_exn(t, {"a", "b", "c", "d"}, {"x", "y", "z"}, fresh);
            }),
            "interpret morphism image tensor input: found extra channels");
  EXPECT_EQ(error_of([&] {
              emit_morphism_term_exn(t, {"a", "b", "c"}, {"x", "y", "z", "w"}, fresh);
            }),
            "interpret morphism image tensor output: found extra channels");
  // With inputs a and b, the left factor takes a and leaves only b for a swap that needs 2, so the
  // error names the tail.
  EXPECT_EQ(error_of([&] {
              emit_morphism_term_exn(t, {"a", "b"}, {"x", "y", "z"}, fresh);
            }),
            "interpret morphism image tensor input tail: expected 2 channels, found fewer");
  // Here the left factor itself needs 2 inputs but only a is given, so the shortfall is reported
  // before any tail is reached.
  auto wide = core::tensor_term(core::id_term({u(), u()}), core::id_term({u()}));
  EXPECT_EQ(error_of([&] {
              emit_morphism_term_exn(wide, {"a"}, {"x", "y", "z"}, fresh);
            }),
            "interpret morphism image tensor input: expected 2 channels, found fewer");
}

// seed_unit starts no process and declares no channel. It only records its output channel as
// seeded.
TEST(MorphismInterp, SeedUnitOnlySeedsItsOutput) {
  auto fresh = fresh_names();
  auto e = emit_morphism_term_exn(core::seed_unit_term(), {}, {"s"}, fresh);
  EXPECT_TRUE(e.bindings.empty());
  EXPECT_TRUE(e.spawns.empty());
  EXPECT_TRUE(e.channels.empty());
  EXPECT_EQ(e.seeded, std::vector<std::string>{"s"});
}

// Ordered trees merge many leaves into one output, or copy one input to many outputs, as a
// left-leaning chain of two-way boxes. All calls share one generator.
TEST(MorphismInterp, OrderedTrees) {
  auto int_t = syntax::make_prim(syntax::Prim::int_);
  auto str_t = syntax::make_prim(syntax::Prim::string);
  auto fresh = fresh_names();
  // Leaves are name and type pairs. With a single leaf the tree collapses to one id process.
  auto one = emit_ordered_merge_all_tree(fresh, {{"a", int_t}}, "out");
  EXPECT_EQ(bindings_text(one), std::vector<std::string>{"let __ag0 : !int -> !int = id"});
  EXPECT_EQ(spawns_text(one), std::vector<std::string>{"spawn __ag0(a, out)"});

  // Three leaves: a and b merge into __agm1, typed int | string, then __agm1 and c merge into out.
  // The counter runs __ag0, then __agm1, __mg2, __mg3.
  auto three =
      emit_ordered_merge_all_tree(fresh, {{"a", int_t}, {"b", str_t}, {"c", int_t}}, "out");
  ASSERT_EQ(three.channels.size(), 1u);
  EXPECT_EQ(three.channels[0].name, "__agm1");
  EXPECT_EQ(printer::pp_type_expr(three.channels[0].type), "int | string");
  EXPECT_EQ(spawns_text(three),
            (std::vector<std::string>{"spawn __mg2(a, b, __agm1)", "spawn __mg3(__agm1, c, out)"}));
  // Merging c's int into int | string leaves the sum unchanged, so the second merge's output type
  // repeats the mid type.
  EXPECT_EQ(bindings_text(three)[1],
            "let __mg3 : !(int | string, int) -> !(int | string) = merge_all");
  // The empty tree fails before drawing a name: the copy tree below starts at __cpm4, straight
  // after __mg3.
  EXPECT_EQ(error_of([&] { emit_ordered_merge_all_tree(fresh, {}, "out"); }),
            "interpret morphism image: merge tree needs at least one leaf");

  // The first copy writes x and the mid channel, and the second copies the mid channel into y and
  // z. The counter runs __cpm4, then __cp5 and __cp6.
  auto copies = emit_ordered_copy_tree(fresh, int_t, "in", {"x", "y", "z"});
  EXPECT_EQ(spawns_text(copies),
            (std::vector<std::string>{"spawn __cp5(in, x, __cpm4)", "spawn __cp6(__cpm4, y, z)"}));
  // A single output collapses to an id, numbered __cp7 as the next counter value.
  auto single = emit_ordered_copy_tree(fresh, int_t, "in", {"x"});
  EXPECT_EQ(bindings_text(single), std::vector<std::string>{"let __cp7 : !int -> !int = id"});
  EXPECT_EQ(error_of([&] { emit_ordered_copy_tree(fresh, int_t, "in", {}); }),
            "interpret morphism image: copy tree needs at least one output");
}

// Image-level emits compare the caller's channel counts against the image boundary and report a
// mismatch before interpreting the term.
TEST(MorphismInterp, ImageAndClosureCounts) {
  core::Morphism_image image{.term = core::copy_term(u()),
                             .boundary = {.inputs = {{core::Wire_role::trigger, u(), {}, {}}},
                                          .outputs = {{core::Wire_role::done, u(), {}, {}},
                                                      {core::Wire_role::feedback, u(), {}, {}}}}};
  auto fresh = fresh_names();
  EXPECT_EQ(error_of([&] {
              emit_morphism_image_exn(image, {}, {"x", "y"}, fresh);
            }),
            "interpret morphism image: expected 1 input channels, found 0");
  EXPECT_EQ(error_of([&] { emit_morphism_image_exn(image, {"t"}, {"x"}, fresh); }),
            "interpret morphism image: expected 2 output channels, found 1");

  // trigger and feedback merged into the feedback and a done copy.
  core::Unit_feedback_closure_image closure{
      .open = {.term =
                   core::compose_term(core::feedback_merge_term(u(), u()), core::copy_term(u())),
               .boundary = {.inputs = {{core::Wire_role::trigger, u(), {}, {}},
                                       {core::Wire_role::feedback, u(), {}, {}}},
                            .outputs = {{core::Wire_role::done, u(), {}, {}},
                                        {core::Wire_role::feedback, u(), {}, {}}}}},
      .seeded = true};
  // The closure boundary has two inputs and two outputs, but the caller supplies only trigger and
  // done. The feedback pair becomes an internal channel, so one input and one output are expected.
  EXPECT_EQ(error_of([&] {
              emit_unit_feedback_closure_image_exn(closure, {"t", "x"}, {"d"}, fresh);
            }),
            "interpret unit-feedback closure image: expected 1 input channels, found 2");
  EXPECT_EQ(error_of([&] { emit_unit_feedback_closure_image_exn(closure, {"t"}, {}, fresh); }),
            "interpret unit-feedback closure image: expected 1 output channels, found 0");
  // A new generator makes the names start at 0: __fbk0, __mid1, __fb2, __cp3.
  auto closed_fresh = fresh_names();
  auto e = emit_unit_feedback_closure_image_exn(closure, {"t"}, {"d"}, closed_fresh);
  ASSERT_FALSE(e.channels.empty());
  // The feedback channel is both declared as seeded and listed in e.seeded, because the closure
  // image sets seeded.
  EXPECT_EQ(e.channels[0].name, "__fbk0");
  EXPECT_TRUE(e.channels[0].seeded);
  EXPECT_EQ(e.seeded, std::vector<std::string>{"__fbk0"});
  // The feedback merge reads the trigger and __fbk0, and the copy writes done and feeds __fbk0
  // back, which closes the loop.
  EXPECT_EQ(spawns_text(e), (std::vector<std::string>{"spawn __fb2(t, __fbk0, __mid1)",
                                                      "spawn __cp3(__mid1, d, __fbk0)"}));
}

// Choice boxes. A whole-input case filter is emitted as narrow(int), which turns the sum into the
// chosen case type.
TEST(MorphismInterp, ChoiceBoxesAndWidening) {
  auto fresh = fresh_names();
  auto whole = *core::sum_wire({u(), i()});
  auto narrow = emit_morphism_term_exn(
      core::filter_term(whole, core::Whole_input_case_filter{core::int_type()}), {"w"}, {"n"},
      fresh);
  EXPECT_EQ(bindings_text(narrow),
            std::vector<std::string>{"let __fl0 : !(unit | int) -> !int = narrow(int)"});
  // Asked for on its own, the same filter spec is refused, because only the term-level emit
  // handles it.
  EXPECT_EQ(
      error_of([] { filter_expr_of_spec_exn(core::Whole_input_case_filter{core::int_type()}); }),
      "interpret morphism image: whole-choice filter needs specialised handling");

  // Case_to_route wraps the payload in a record with the given label and step 0.
  auto route =
      emit_morphism_term_exn(core::map_term(i(), core::Case_to_route{"a", 0}), {"n"}, {"r"}, fresh);
  EXPECT_EQ(printer::pp_impl(route.bindings.at(0).impl),
            "map({ __label: \"a\", __step: 0, payload: . })");
  // With no step the record still carries __step 0, and the payload becomes null.
  auto sendless = emit_morphism_term_exn(
      core::map_term(u(), core::Case_to_route{"b", std::nullopt}), {"n"}, {"r"}, fresh);
  EXPECT_EQ(printer::pp_impl(sendless.bindings.at(0).impl),
            "map({ __label: \"b\", __step: 0, payload: null })");
  auto lenv = core::labelled_envelope_wire(core::int_type());
  auto label =
      emit_morphism_term_exn(core::map_term(lenv, core::Case_to_label{}), {"r"}, {"l"}, fresh);
  EXPECT_EQ(printer::pp_impl(label.bindings.at(0).impl), "map(__label)");
  auto only =
      emit_morphism_term_exn(core::filter_term(lenv, core::Label_filter{"a"}), {"r"}, {"l"}, fresh);
  EXPECT_EQ(printer::pp_impl(only.bindings.at(0).impl), "filter(__label = \"a\")");

  // Widening needs a sum output that contains the input type. When it does, it is emitted as an
  // identity map.
  auto env = core::envelope_wire(core::int_type());
  EXPECT_EQ(error_of([&] { emit_send_aggregate_widening(fresh, env, env, "a", "b"); }),
            "interpret morphism image: send aggregate widening requires a sum output");
  auto other = *core::sum_wire({core::envelope_wire(core::string_type()), u()});
  EXPECT_EQ(error_of([&] { emit_send_aggregate_widening(fresh, env, other, "a", "b"); }),
            "interpret morphism image: send aggregate output type does not contain input type");
  auto wide = *core::sum_wire({env, u()});
  auto widened = emit_send_aggregate_widening(fresh, env, wide, "a", "b");
  EXPECT_EQ(printer::pp_impl(widened.bindings.at(0).impl), "map(.)");
}

// ---------------------------------------------------------------- generated images

// How many of a spawn's arguments are inputs, by the impl of its binding.
std::size_t input_count(const syntax::Binding& b) {
  // Counts input ports for each structural impl: empty has none, the merges and barrier take two,
  // and every other structural impl takes one. Any impl that is not Structural counts as one
  // input.
  if (const auto* s = std::get_if<syntax::Structural>(&b.impl)) {
    switch (*s) {
      case syntax::Structural::empty:
        return 0;
      case syntax::Structural::merge:
      case syntax::Structural::merge_all:
      case syntax::Structural::merge_any:
      case syntax::Structural::barrier:
        return 2;
      default:
        return 1;
    }
  }
  return 1;
}

// The element types a binding reads (in order) and writes (in order).
std::pair<std::vector<Type_expr_ptr>, std::vector<Type_expr_ptr>> port_types(
    const syntax::Binding& b) {
  // Removes the stream layer from both sides. A two-input binding's input is a product whose
  // factors are the per-port types, so !(int, string) gives [int, string]. A non-product input
  // there makes std::get throw.
  auto in = validation::unwrap_stream(*b.input);
  auto out = validation::unwrap_stream(*b.output);
  std::vector<Type_expr_ptr> ins;
  std::vector<Type_expr_ptr> outs;
  std::size_t n_in = input_count(b);
  if (n_in == 2) {
    ins = std::get<syntax::type::Product>(in->v).factors;
  } else if (n_in == 1) {
    ins = {in};
  }
  // Copy is the only impl whose output product is split into several ports. Every other binding,
  // discard included, writes one output port, which for discard is its sink channel.
  if (const auto* s = std::get_if<syntax::Structural>(&b.impl);
      s && *s == syntax::Structural::copy) {
    outs = std::get<syntax::type::Product>(out->v).factors;
  } else {
    outs = {out};
  }
  return {ins, outs};
}

// Interprets an image between fresh boundary channels and checks the emitted
// network: every name is generated, every binding spawned once, every spawn
// argument a declared or boundary channel of the binding's port type, every
// internal channel written once and read once, every boundary input read
// once and every boundary output written once.
void check_emitted_network(const core::Compiler_image& image) {
  // Names the boundary channels in0.. and out0.., typed from their wires. These names cannot clash
  // with the interpreter's own names, which the checks below require to start with "__".
  core::Boundary b = core::compiler_image_boundary(image);
  std::map<std::string, Type_expr_ptr> types;
  std::vector<std::string> ins;
  std::vector<std::string> outs;
  for (std::size_t k = 0; k < b.inputs.size(); ++k) {
    ins.push_back("in" + std::to_string(k));
    types[ins.back()] = session_contract::type_expr_of_wire(b.inputs[k].type);
  }
  for (std::size_t k = 0; k < b.outputs.size(); ++k) {
    outs.push_back("out" + std::to_string(k));
    types[outs.back()] = session_contract::type_expr_of_wire(b.outputs[k].type);
  }
  auto fresh = fresh_names();
  Emitted_term e = emit_current_compiler_image_exn(image, ins, outs, fresh);
  std::set<std::string> internal;
  for (const auto& c : e.channels) {
    // Generated names must carry the "__" prefix and be declared once, so they cannot shadow a
    // boundary channel or each other.
    ASSERT_TRUE(c.name.starts_with("__")) << c.name;
    ASSERT_TRUE(internal.insert(c.name).second) << "declared twice: " << c.name;
    types[c.name] = c.type;
  }
  std::map<std::string, const syntax::Binding*> bindings;
  for (const auto& binding : e.bindings) {
    ASSERT_TRUE(binding.name.starts_with("__")) << binding.name;
    ASSERT_TRUE(bindings.emplace(binding.name, &binding).second) << binding.name;
  }
  // Equal counts, together with the spawned-twice and known-binding checks below, mean every
  // binding is spawned exactly once.
  ASSERT_EQ(e.spawns.size(), e.bindings.size());
  std::map<std::string, int> writes;
  std::map<std::string, int> reads;
  std::set<std::string> spawned;
  std::set<std::string> sinks;
  const validation::Type_env none;
  for (const auto& s : e.spawns) {
    ASSERT_TRUE(spawned.insert(s.process).second) << "spawned twice: " << s.process;
    ASSERT_TRUE(bindings.contains(s.process)) << s.process;
    const auto& binding = *bindings.at(s.process);
    auto [in_types, out_types] = port_types(binding);
    ASSERT_EQ(s.args.size(), in_types.size() + out_types.size()) << s.process;
    for (std::size_t k = 0; k < s.args.size(); ++k) {
      // Every argument must be positional, otherwise std::get throws. The first in_types.size()
      // arguments are read as inputs and the rest as outputs, matching the spawn text seen above.
      const auto& channel = std::get<syntax::Positional>(s.args[k]).channel;
      ASSERT_TRUE(types.contains(channel)) << s.process << " uses undeclared " << channel;
      bool is_input = k < in_types.size();
      const auto& expected = is_input ? in_types[k] : out_types[k - in_types.size()];
      // Types are compared in an empty type environment, so any named type would have to match
      // without lookup.
      ASSERT_TRUE(validation::type_eq(none, types.at(channel), expected))
          << s.process << " argument " << channel << ": "
          << printer::pp_type_expr(types.at(channel)) << " vs " << printer::pp_type_expr(expected);
      (is_input ? reads : writes)[channel] += 1;
      const auto* structural = std::get_if<syntax::Structural>(&binding.impl);
      // A discard's output is a sink that nothing reads, like __dk0 above, so it is exempt from
      // the read-once rule.
      if (!is_input && structural != nullptr && *structural == syntax::Structural::discard) {
        sinks.insert(channel);
      }
    }
  }
  // Sinks are only checked for zero readers. Every other internal channel must have exactly one
  // writer and one reader.
  for (const auto& c : internal) {
    if (sinks.contains(c)) {
      ASSERT_EQ(reads[c], 0) << c;
      continue;
    }
    ASSERT_EQ(writes[c], 1) << "writers of " << c;
    ASSERT_EQ(reads[c], 1) << "readers of " << c;
  }
  for (const auto& c : ins) {
    ASSERT_EQ(reads[c], 1) << c;
    ASSERT_EQ(writes[c], 0) << c;
  }
  for (const auto& c : outs) {
    ASSERT_EQ(writes[c], 1) << c;
    ASSERT_EQ(reads[c], 0) << c;
  }
  // Only a unit-feedback closure seeds a channel, and exactly one. Every other image seeds none.
  bool closed = std::holds_alternative<core::Unit_feedback_closure_image>(image);
  ASSERT_EQ(e.seeded.size(), closed ? 1u : 0u);
}

// Walks every generated round, skipping those with no linear image. The threshold on checked
// guards against the generator silently producing too few images.
TEST(MorphismInterp, EveryGeneratedLinearImageEmitsAWellFormedNetwork) {
  std::size_t checked = 0;
  for (const auto& round : core::testing::all_rounds(3)) {
    auto image = core::current_compiler_image_of_linear_round(round);
    if (!image) {
      continue;
    }
    SCOPED_TRACE(checked);
    check_emitted_network(*image);
    if (round.mode == core::Round_mode::terminating) {
      // The looping feedback-ready image is dereferenced without a check, so the test relies on it
      // existing whenever a shell image does.
      if (auto shell = core::terminating_shell_morphism_image_option_of_protocol(round.protocol)) {
        check_emitted_network(core::Compiler_image{*shell});
        check_emitted_network(core::Compiler_image{
            *core::looping_feedback_ready_morphism_image_option_of_protocol(round.protocol)});
      }
      auto plan = core::endpoint_interface_plan_of_protocol(round.protocol);
      check_emitted_network(core::Compiler_image{
          *core::done_observer_morphism_image_of_protocol_for(round.protocol, plan->recv_indices)});
      // Reversing and then dropping the last element checks the done observer with a reordered
      // subset. For example, [0, 2, 5] becomes [5, 2].
      auto reversed = plan->recv_indices;
      std::reverse(reversed.begin(), reversed.end());
      if (!reversed.empty()) {
        reversed.pop_back();
      }
      check_emitted_network(core::Compiler_image{
          *core::done_observer_morphism_image_of_protocol_for(round.protocol, reversed)});
    }
    ++checked;
  }
  EXPECT_GT(checked, 500u);
}

// Only choices that have a sluiceway image are counted. For each one, the three live ingress
// images are dereferenced unchecked, and all four must form a well-formed network.
TEST(MorphismInterp, EveryGeneratedChoiceImageEmitsAWellFormedNetwork) {
  std::size_t checked = 0;
  for (const auto& c : core::testing::generated_choices(600)) {
    if (auto image = core::choice_sluiceway_morphism_image_of_flat_choice(c)) {
      SCOPED_TRACE(checked);
      check_emitted_network(core::Compiler_image{*image});
      check_emitted_network(core::Compiler_image{
          *core::choice_live_top_level_ingress_morphism_image_of_flat_choice(c)});
      check_emitted_network(core::Compiler_image{
          *core::choice_live_top_level_ingress_label_morphism_image_of_flat_choice(c)});
      check_emitted_network(core::Compiler_image{
          *core::choice_live_top_level_internal_input_route_morphism_image_of_flat_choice(c)});
      ++checked;
    }
  }
  EXPECT_GT(checked, 300u);
}

}  // namespace
}  // namespace language::morphism_interp
