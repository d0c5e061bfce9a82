/*
 * Checks the term layer of the session core, from wires through single boxes to composed terms and
 * their images. Sum wires must come out flat, sorted and free of duplicates. Each primitive box
 * must have the input and output wires listed in a table. Ill-typed compositions must have no
 * signature. The derived building blocks must have the expected shapes. Morphism images and
 * unit-feedback closures must match their boundaries. A Term_sim run over a partition router
 * checks that envelopes reach the output chosen by their step.
 */
#include "lib/language/session_core/terms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/language/session_core/term_sim.h"

namespace session_core {
namespace {

// Envelope wires over int and string, the two members most sums below are built from.
Wire_type env_int() { return envelope_wire(int_type()); }
Wire_type env_str() { return envelope_wire(string_type()); }

TEST(Terms, SumWiresAreFlatSortedAndDeduplicated) {
  // An empty member list gives no wire at all, not an empty sum.
  EXPECT_FALSE(sum_wire({}));
  // Duplicate members collapse, and a sum left with one member is that member itself, not a
  // one-part sum.
  EXPECT_EQ(*sum_wire({env_int(), env_int()}), env_int());
  // The nested sum is flattened: the members str, int, int and unit leave three distinct parts.
  auto s = *sum_wire({env_str(), env_int(), *sum_wire({env_int(), unit_wire()})});
  EXPECT_EQ(s.kind, Wire_kind::sum);
  EXPECT_EQ(s.parts.size(), 3u);
  // Argument order does not matter, because parts are sorted, so a differently ordered list
  // compares equal.
  EXPECT_EQ(s, *sum_wire({unit_wire(), env_int(), env_str()}));
  // A sum accepts each of its members and any sub-sum of them; a single member does not accept the
  // wider sum.
  EXPECT_TRUE(wire_accepts(s, env_int()));
  EXPECT_TRUE(wire_accepts(s, *sum_wire({env_int(), env_str()})));
  EXPECT_FALSE(wire_accepts(env_int(), s));
  // Merging two equal result wires keeps the wire; merging different ones gives their sum.
  EXPECT_EQ(merge_result_wire(env_int(), env_int()), env_int());
  EXPECT_EQ(merge_result_wire(env_int(), env_str()), *sum_wire({env_int(), env_str()}));
  EXPECT_EQ(wire_type_text(pair_wire(unit_wire(), env_int())), "(unit, env(int))");
}

// Each case pairs a term with its expected signature, written as {inputs, outputs}.
TEST(Terms, BoxSignatures) {
  Wire_type u = unit_wire();
  Wire_type c = *sum_wire({env_int(), env_str()});
  struct Case {
    const char* name;
    Term_ptr term;
    Term_signature expected;
  };
  // For permutation {2, 0, 1} over [u, c, int], output i takes input perm[i]: output 0 is input 2
  // (int), output 1 is input 0 (u) and output 2 is input 1 (c).
  std::vector<Case> cases = {
      {"id", id_term({u, c}), {{u, c}, {u, c}}},
      {"swap", swap_term(u, c), {{u, c}, {c, u}}},
      {"permutation",
       permutation_term({u, c, env_int()}, {2, 0, 1}),
       {{u, c, env_int()}, {env_int(), u, c}}},
      {"copy", copy_term(c), {{c}, {c, c}}},
      {"discard", discard_term(c), {{c}, {}}},
      {"empty", empty_term(c), {{}, {c}}},
      {"seed", seed_unit_term(), {{}, {u}}},
      {"merge", merge_term(env_int(), env_str()), {{env_int(), env_str()}, {c}}},
      {"feedback merge", feedback_merge_term(u, u), {{u, u}, {u}}},
      {"barrier", barrier_term(u, c), {{u, c}, {pair_wire(u, c)}}},
      {"left", left_projection_term(u, c), {{pair_wire(u, c)}, {u}}},
      {"right", right_projection_term(u, c), {{pair_wire(u, c)}, {c}}},
      {"step filter", filter_term(c, Step_filter{.step = 1}), {{c}, {c}}},
      {"payload", map_term(c, Payload_projection{int_type()}), {{c}, {payload_wire(int_type())}}},
      {"wrap",
       map_term(payload_wire(int_type()), Envelope_wrap{.step = 2}),
       {{payload_wire(int_type())}, {env_int()}}},
      {"token", map_term(c, Unit_token{}), {{c}, {u}}},
      {"widen", map_term(env_int(), Send_aggregate_widening{c}), {{env_int()}, {c}}},
      {"route",
       map_term(payload_wire(int_type()), Case_to_route{"a", 0}),
       {{payload_wire(int_type())}, {labelled_envelope_wire(int_type())}}},
      {"sendless route",
       map_term(u, Case_to_route{"a", std::nullopt}),
       {{u}, {labelled_envelope_wire(unit_type())}}},
      {"label",
       map_term(labelled_envelope_wire(int_type()), Case_to_label{}),
       {{labelled_envelope_wire(int_type())}, {string_wire()}}},
      {"case filter",
       filter_term(*sum_wire({u, payload_wire(int_type())}), Whole_input_case_filter{int_type()}),
       {{*sum_wire({u, payload_wire(int_type())})}, {payload_wire(int_type())}}},
      {"compose", compose_term(copy_term(u), merge_term(u, u)), {{u}, {u}}},
      {"tensor", tensor_term(copy_term(u), discard_term(c)), {{u, c}, {u, u}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto sig = term_signature(k.term);
    // ASSERT stops the case before dereferencing an absent signature.
    ASSERT_TRUE(sig);
    EXPECT_EQ(*sig, k.expected);
  }
}

TEST(Terms, IllTypedTermsHaveNoSignature) {
  Wire_type u = unit_wire();
  // For example, in "compose mismatch" copy(u) yields [u, u] but merge(u, env int) expects [u, env
  // int]. In "nested bad" the error sits inside a compose inside a tensor and must still reach the
  // top.
  std::vector<std::pair<const char*, Term_ptr>> bad = {
      {"compose mismatch", compose_term(copy_term(u), merge_term(u, env_int()))},
      {"compose arity", compose_term(copy_term(u), id_term({u}))},
      {"bad permutation", permutation_term({u, u}, {0, 0})},
      {"label filter on plain envelopes", filter_term(env_int(), Label_filter{"a"})},
      {"step filter on a payload", filter_term(u, Step_filter{})},
      {"payload of absent type", map_term(env_int(), Payload_projection{string_type()})},
      {"widen into non-sum", map_term(env_int(), Send_aggregate_widening{env_str()})},
      {"widen into narrower sum",
       map_term(*sum_wire({u, env_int()}), Send_aggregate_widening{*sum_wire({u, env_str()})})},
      {"case filter of a foreign entry", filter_term(u, Whole_input_case_filter{int_type()})},
      {"label of a plain envelope", map_term(env_int(), Case_to_label{})},
      {"nested bad",
       tensor_term(id_term({u}), compose_term(seed_unit_term(), discard_term(env_int())))},
  };
  for (const auto& [name, t] : bad) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(term_signature(t));
  }
}

TEST(Terms, BuildingBlocks) {
  Wire_type u = unit_wire();
  // Copy trees work for every fan-out from zero to four, including the degenerate zero and one.
  for (std::size_t k = 0; k < 5; ++k) {
    auto sig = term_signature(copy_tree_term(u, k));
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->outputs.size(), k);
  }
  EXPECT_EQ(term_box_count(copy_tree_term(u, 3)), 3u);  // two copies and one id
  // Merging the members int, str and int yields a single output whose sum has two members, because
  // the repeat is removed.
  auto merged = merge_repeat_term({env_int(), env_str(), env_int()});
  auto sig = term_signature(merged);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->outputs, std::vector<Wire_type>{*sum_wire({env_int(), env_str()})});
  EXPECT_EQ(merge_repeat_wire({env_int(), env_str(), env_int()}),
            *sum_wire({env_int(), env_str()}));

  auto wide = *sum_wire({env_int(), env_str(), u});
  // Aggregation widens each member into the target sum. It fails when a member is not part of the
  // target (unit is not in env int) or when there are no members.
  auto agg = aggregate_members_term({env_int(), env_str()}, wide);
  ASSERT_TRUE(agg);
  EXPECT_EQ(term_signature(*agg)->outputs, std::vector<Wire_type>{wide});
  EXPECT_FALSE(aggregate_members_term({env_int(), u}, env_int()));
  EXPECT_FALSE(aggregate_members_term({}, env_int()));

  auto c = *sum_wire({env_int(), env_str()});
  // The router has one output per filter, each carrying the whole carrier. It needs at least one
  // filter, and label filters do not apply to plain envelopes.
  auto router = partition_router_nonempty_term(c, {Step_filter{0}, Step_filter{1}});
  ASSERT_TRUE(router);
  EXPECT_EQ(term_signature(*router)->outputs, (std::vector<Wire_type>{c, c}));
  EXPECT_FALSE(partition_router_nonempty_term(c, {}));
  EXPECT_FALSE(partition_router_nonempty_term(c, {Label_filter{"a"}}));

  // The boundary gives the router one carrier input and two carrier outputs, so the simulator can
  // feed and read it.
  testing::Term_sim sim(Morphism_image{
      .term = *router,
      .boundary = {.inputs = {{Wire_role::carrier, c, {}, {}}},
                   .outputs = {{Wire_role::carrier, c, {}, {}}, {Wire_role::carrier, c, {}, {}}}}});
  // Step 1 carries "x" and step 0 carries "y". Filter order decides the output, so "y" must appear
  // on output 0 and "x" on output 1.
  sim.feed(0, testing::sim_envelope(std::nullopt, 1, testing::sim_payload(int_type(), "x")));
  sim.feed(0, testing::sim_envelope(std::nullopt, 0, testing::sim_payload(int_type(), "y")));
  sim.run();
  ASSERT_EQ(sim.output_values(0).size(), 1u);
  EXPECT_EQ(sim.output_values(0)[0].parts[0].name, "y");
  ASSERT_EQ(sim.output_values(1).size(), 1u);
  EXPECT_EQ(sim.output_values(1)[0].parts[0].name, "x");
}

TEST(Terms, ImageChecks) {
  Wire_type u = unit_wire();
  Morphism_image ok{
      .term = copy_term(u),
      .boundary = {.inputs = {{Wire_role::trigger, u, {}, {}}},
                   .outputs = {{Wire_role::done, u, {}, {}}, {Wire_role::feedback, u, {}, {}}}}};
  // The image is well typed because the term's signature, one unit in and two units out, matches
  // the boundary's wire types.
  EXPECT_TRUE(image_well_typedb(ok));
  Morphism_image wrong = ok;
  // Dropping one output makes the boundary disagree with copy's two outputs.
  wrong.boundary.outputs.pop_back();
  EXPECT_FALSE(image_well_typedb(wrong));
  // A closure needs a unit feedback wire last on both sides.
  Unit_feedback_closure_image closure{
      .open = {.term = merge_term(u, u),
               .boundary = {.inputs = {{Wire_role::trigger, u, {}, {}},
                                       {Wire_role::feedback, u, {}, {}}},
                            .outputs = {{Wire_role::feedback, u, {}, {}}}}},
      .seeded = false};
  EXPECT_TRUE(closure_image_well_typedb(closure));
  // The outer boundary removes the feedback wire on each side, leaving the trigger input and no
  // outputs.
  EXPECT_EQ(closure_outer_boundary(closure).inputs.size(), 1u);
  EXPECT_TRUE(closure_outer_boundary(closure).outputs.empty());
  // The copy image's last input is a trigger, not a feedback wire, so it cannot be closed.
  EXPECT_FALSE(closure_image_well_typedb(Unit_feedback_closure_image{.open = ok, .seeded = true}));
}

}  // namespace
}  // namespace session_core
