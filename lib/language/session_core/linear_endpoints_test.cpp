/*
 * Checks the linear endpoint core from both ends: hand-built protocols pin exact step numbering,
 * exports, public keys, barrier plans, round graphs and interface boundaries, and an exhaustive
 * sweep over generated rounds checks properties that must hold for each of them. The last tests
 * run compiled closure images through Term_sim and watch what gets released. Membership in the
 * implemented fragment decides the rest: a protocol with two steps of the same direction and
 * payload type gets no surface, plan or image. Every builder that needs the fragment is expected
 * to return empty outside it.
 */
#include "lib/language/session_core/linear_endpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/language/session_core/term_sim.h"
#include "lib/language/session_core/test_generators.h"

namespace session_core {
namespace {

using testing::all_rounds;
using testing::sim_envelope;
using testing::sim_payload;
using testing::sim_unit;
using testing::Sim_value;
using testing::Term_sim;

// Builds the SCOPED_TRACE label for a generated round: the mode prefix followed by one " send T"
// or " recv T" per action, in action order, so a failing assertion names the round it failed on.
std::string show(const Linear_round& r) {
  std::string out = r.mode == Round_mode::terminating ? "terminating:" : "looping:";
  for (const auto& a : r.protocol.actions) {
    out += (a.direction == Direction::send ? " send " : " recv ") + primitive_type_text(a.payload);
  }
  return out;
}

// Step indices start at 0, or at the offset given to linearise_from, so offset 3 gives the second
// step index 4. The export list is trigger and done with no payload, then one send export per send
// step and a recv plus a done_step export per receive step.
TEST(LinearEndpoints, LinearisesAndExportsSendThenRecv) {
  Protocol p = send(string_type(), recv(int_type(), empty_protocol()));
  EXPECT_EQ(linearise(p), (std::vector<Step>{{Direction::send, string_type(), 0},
                                             {Direction::recv, int_type(), 1}}));
  EXPECT_EQ(linearise_from(3, p)[1].index, 4u);
  EXPECT_EQ(step_count(p), 2u);
  EXPECT_EQ(endpoint_exports(p),
            (std::vector<Export>{{Export_kind::trigger, std::nullopt, std::nullopt},
                                 {Export_kind::done, std::nullopt, std::nullopt},
                                 {Export_kind::send, string_type(), 0},
                                 {Export_kind::recv, int_type(), 1},
                                 {Export_kind::done_step, int_type(), 1}}));
  // Only step-bound exports have public keys; trigger and done have none, so five exports give
  // three keys.
  EXPECT_EQ(public_keys_of_protocol(p),
            (std::vector<Public_key>{{Port_kind::send, string_type()},
                                     {Port_kind::recv, int_type()},
                                     {Port_kind::done_step, int_type()}}));
  EXPECT_FALSE(public_key_of_export(Export{.kind = Export_kind::trigger}));
  EXPECT_TRUE(implemented_fragmentb(p));
  auto surface = compile_endpoint_surface(p);
  ASSERT_TRUE(surface);
  // The surface records the index of each receive step; here only step 1 receives.
  EXPECT_EQ(surface->recv_indices, std::vector<std::size_t>{1});
}

// Two receives of int share the key (recv, int), so every builder that requires the fragment
// returns empty.
TEST(LinearEndpoints, RepeatedRecvKeyIsOutsideTheFragment) {
  Protocol p = recv(int_type(), recv(int_type(), empty_protocol()));
  EXPECT_FALSE(implemented_fragmentb(p));
  EXPECT_FALSE(compile_endpoint_surface(p));
  EXPECT_FALSE(endpoint_interface_plan_of_protocol(p));
  EXPECT_FALSE(round_graph_of_linear_round(terminating_linear_round(p)));
  // The wrapper surface exists regardless.
  EXPECT_EQ(terminating_wrapper_of_protocol(p).recv_ports.size(), 2u);
  // send and recv of one type use different keys.
  EXPECT_TRUE(implemented_fragmentb(send(int_type(), recv(int_type(), empty_protocol()))));
}

// Serial plan: starting from an empty frontier, each step waits on the index of the one before it,
// so the plan is (none, 0), (0, 1), (1, 2). The completion frontier is the last index, and an
// empty step list gives no plan entries and no frontier.
TEST(LinearEndpoints, SerialBarrierPlanAndCompletionFrontier) {
  Protocol p = send(int_type(), recv(string_type(), send(unit_type(), empty_protocol())));
  auto steps = linearise(p);
  Barrier_plan expected{{std::nullopt, steps[0]}, {0, steps[1]}, {1, steps[2]}};
  EXPECT_EQ(barrier_plan_from(std::nullopt, steps), expected);
  EXPECT_EQ(terminal_completion_frontier(steps), std::optional<std::size_t>(2));
  EXPECT_TRUE(barrier_plan_from(std::nullopt, {}).empty());
  EXPECT_EQ(terminal_completion_frontier({}), std::nullopt);
  auto shell = serial_terminating_round_shell_of_steps(steps);
  EXPECT_EQ(shell.plan, expected);
  EXPECT_EQ(shell.completion, std::optional<std::size_t>(2));
  EXPECT_EQ(looping_round_shell_of_steps(steps).entry, Shell_entry::arm);
}

// Uses a looping round; each step becomes one cell keyed by (index, direction, payload type).
TEST(LinearEndpoints, RoundGraphCellsAndViews) {
  Protocol p = send(string_type(), recv(int_type(), empty_protocol()));
  auto g = round_graph_of_linear_round(looping_linear_round(p));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->mode, Round_mode::looping);
  ASSERT_EQ(g->cells.size(), 2u);
  EXPECT_EQ(g->cells[1].route_key, (Route_key{1, Direction::recv, int_type()}));
  EXPECT_EQ(g->cells[1].projection.payload, int_type());
  // The receive cell at index 1 waits at frontier 0, the step before it.
  EXPECT_EQ(target_cell_barrier_stage(g->cells[1]).frontier, std::optional<std::size_t>(0));
  EXPECT_EQ(g->wrapper_view, wrapper_view_of_protocol(p));
  EXPECT_EQ(g->wrapper_view.send_indices, std::vector<std::size_t>{0});
  // Merge inputs and wrapper candidates pair each payload type with its step index, split by
  // direction.
  EXPECT_EQ(g->send_merge_inputs, (std::vector<Payload_pair>{{string_type(), 0}}));
  EXPECT_EQ(g->recv_wrapper_candidates, (std::vector<Payload_pair>{{int_type(), 1}}));
  // Each receive step appears twice in the split, first routed to its payload and then to done.
  EXPECT_EQ(recv_done_split_steps(linearise(p)),
            (std::vector<Split_step>{{linearise(p)[1], Split_route::payload},
                                     {linearise(p)[1], Split_route::done}}));
  // Two pairs with the same payload type fail even though their step indices differ.
  EXPECT_FALSE(no_duplicate_pair_payload_typesb({{int_type(), 0}, {int_type(), 3}}));
  EXPECT_TRUE(admissible_boundary_viewsb({{int_type(), 0}}, {{int_type(), 1}}));
}

// For send string, recv int, send int, the carrier sums one envelope wire per payload type, so
// three steps give only two arms. The send aggregate sums the two send payload wires, and the
// single receive payload output is tagged with step 1.
TEST(LinearEndpoints, InterfacePlanBoundary) {
  auto plan = endpoint_interface_plan_of_protocol(
      send(string_type(), recv(int_type(), send(int_type(), empty_protocol()))));
  ASSERT_TRUE(plan);
  auto carrier = *sum_wire({envelope_wire(string_type()), envelope_wire(int_type())});
  Boundary expected{
      .inputs = {{Wire_role::carrier, carrier, std::nullopt, std::nullopt},
                 {Wire_role::trigger, unit_wire(), std::nullopt, std::nullopt}},
      .outputs = {{Wire_role::send_aggregate, *sum_wire({string_wire(), payload_wire(int_type())}),
                   std::nullopt, std::nullopt},
                  {Wire_role::recv_payload, payload_wire(int_type()), 1, std::nullopt},
                  {Wire_role::done, unit_wire(), std::nullopt, std::nullopt}}};
  EXPECT_EQ(plan->declared_boundary, expected);
  EXPECT_EQ(plan->done_observers, (std::vector<Payload_pair>{{int_type(), 1}}));
}

// Property checks over every round of up to four steps, both modes.
TEST(LinearEndpoints, PropertiesOfEveryRoundUpToFourSteps) {
  // Counts fragment rounds so the final check can show that the generator reached the fragment
  // often.
  std::size_t in_fragment = 0;
  for (const auto& round : all_rounds(4)) {
    SCOPED_TRACE(show(round));
    const Protocol& p = round.protocol;
    auto steps = linearise(p);
    std::size_t sends = 0;
    std::size_t recvs = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // Steps follow the protocol's actions one for one, with each index equal to its position.
      ASSERT_EQ(steps[i].index, i);
      ASSERT_EQ(steps[i].direction, p.actions[i].direction);
      ASSERT_EQ(steps[i].payload, p.actions[i].payload);
      (steps[i].direction == Direction::send ? sends : recvs) += 1;
    }
    // Two exports (trigger, done), one per send and two per receive: send then recv gives 2 + 1 +
    // 2 = 5, as in the first test.
    ASSERT_EQ(endpoint_exports(p).size(), 2 + sends + 2 * recvs);

    // The fragment test restated directly: no two steps share both direction and payload type.
    bool distinct = true;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      for (std::size_t j = i + 1; j < steps.size(); ++j) {
        distinct = distinct && !(steps[i].direction == steps[j].direction &&
                                 steps[i].payload == steps[j].payload);
      }
    }
    ASSERT_EQ(implemented_fragmentb(p), distinct);
    ASSERT_EQ(compile_endpoint_surface(p).has_value(), distinct);

    auto plan = barrier_plan_from(std::nullopt, steps);
    ASSERT_EQ(plan.size(), steps.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
      ASSERT_EQ(plan[i].step, steps[i]);
      // The first step has no frontier and step i waits on i - 1.
      ASSERT_EQ(plan[i].frontier, i == 0 ? std::nullopt : std::optional<std::size_t>(i - 1));
    }
    ASSERT_EQ(terminal_completion_frontier(steps),
              steps.empty() ? std::nullopt : std::optional<std::size_t>(steps.size() - 1));
    // Outside the fragment neither image exists, and the remaining checks need one.
    if (!distinct) {
      ASSERT_FALSE(linear_sluiceway_morphism_image_of_linear_round(round));
      ASSERT_FALSE(current_compiler_image_of_linear_round(round));
      continue;
    }
    ++in_fragment;

    auto iplan = endpoint_interface_plan_of_linear_round(round);
    ASSERT_TRUE(iplan);
    auto current = current_compiler_image_of_linear_round(round);
    ASSERT_TRUE(current);
    ASSERT_TRUE(compiler_image_well_typedb(*current));
    ASSERT_EQ(compiler_image_boundary(*current), iplan->declared_boundary);
    // A non-empty round compiles to a unit-feedback closure image and an empty one to another
    // alternative.
    ASSERT_EQ(std::holds_alternative<Unit_feedback_closure_image>(*current), !steps.empty());
    if (round.mode == Round_mode::looping) {
      // The closed closure image is checked only below four steps; it exists exactly when the
      // round has steps.
      if (steps.size() < 4) {
        ASSERT_EQ(looping_closed_closure_image_of_linear_round(round).has_value(), !steps.empty());
      }
      // The rest depends on the protocol only.
      continue;
    }

    // Terminating rounds only. A protocol without a carrier wire, such as the empty one, falls
    // back to the unit wire.
    auto cells = target_cells_of_protocol(p);
    auto carrier = linear_carrier_wire(p).value_or(unit_wire());
    auto body = grouped_body_morphism_image_of_target_cells(cells, carrier);
    ASSERT_TRUE(image_well_typedb(body));
    ASSERT_EQ(wrapper_view_of_target_cells(cells), wrapper_view_of_protocol(p));

    auto term_shell = terminating_shell_morphism_image_option_of_protocol(p);
    auto loop_shell = looping_feedback_ready_morphism_image_option_of_protocol(p);
    // Both shells exist exactly when there is at least one step.
    ASSERT_EQ(term_shell.has_value(), !steps.empty());
    ASSERT_EQ(loop_shell.has_value(), !steps.empty());
    if (term_shell) {
      ASSERT_TRUE(closure_image_well_typedb(*term_shell));
      ASSERT_TRUE(closure_image_well_typedb(*loop_shell));
    }

    // Done observers for every subset of the receive steps, in step order and
    // reversed (for four-step protocols: all of them and none).
    auto recv_indices = iplan->recv_indices;
    // One mask per subset of receive steps; bit i selects recv_indices[i], so three receives give
    // 8 masks.
    std::size_t subsets = std::size_t{1} << recv_indices.size();
    for (std::size_t mask = 0; mask < subsets; ++mask) {
      // Four-step protocols try only the empty subset and the full one.
      if (steps.size() == 4 && mask != 0 && mask + 1 != subsets) {
        continue;
      }
      std::vector<std::size_t> observed;
      for (std::size_t i = 0; i < recv_indices.size(); ++i) {
        if ((mask >> i) & 1) {
          observed.push_back(recv_indices[i]);
        }
      }
      // With two or more observed steps a second pass runs on the reversed order. Output k must
      // carry observed[k] either way, while inputs stay one per receive step whatever is observed.
      for (int pass = 0; pass < (observed.size() > 1 ? 2 : 1); ++pass) {
        auto obs = done_observer_morphism_image_of_protocol_for(p, observed);
        ASSERT_TRUE(obs);
        ASSERT_TRUE(image_well_typedb(*obs));
        ASSERT_EQ(obs->boundary.inputs.size(), recv_indices.size());
        ASSERT_EQ(obs->boundary.outputs.size(), observed.size());
        for (std::size_t k = 0; k < observed.size(); ++k) {
          ASSERT_EQ(obs->boundary.outputs[k].step, observed[k]);
        }
        std::reverse(observed.begin(), observed.end());
      }
    }
  }
  EXPECT_GT(in_fragment, 1000u);
}

// Step 0 is a send, {1, 1} repeats a step and 7 is past the end, so each is rejected. The
// terminating variant also refuses a looping round.
TEST(LinearEndpoints, DoneObserverRejectsNonRecvAndRepeatedSteps) {
  Protocol p = send(string_type(), recv(int_type(), recv(string_type(), empty_protocol())));
  EXPECT_FALSE(done_observer_morphism_image_of_protocol_for(p, {0}));
  EXPECT_FALSE(done_observer_morphism_image_of_protocol_for(p, {1, 1}));
  EXPECT_FALSE(done_observer_morphism_image_of_protocol_for(p, {7}));
  EXPECT_FALSE(
      terminating_done_observer_morphism_image_of_linear_round_for(looping_linear_round(p), {1}));
  // Input 0 belongs to receive step 1 and input 1 to receive step 2, one input per receive in step
  // order.
  auto obs = done_observer_morphism_image_of_protocol_for(p, {2});
  ASSERT_TRUE(obs);
  Term_sim sim(*obs);
  sim.feed(0, sim_payload(int_type(), "x"));
  sim.feed(1, sim_payload(string_type(), "y"));
  sim.feed(1, sim_payload(string_type(), "z"));
  sim.run();
  // One token per delivered payload of step 2; step 1's payload is dropped.
  EXPECT_EQ(sim.output_values(0).size(), 2u);
  // Zero pending means every fed value was consumed, input channels included.
  EXPECT_EQ(sim.pending(), 0u);
}

// The step indices of the payloads that came out (payloads are named
// "<round>:<step>"), and the number of done tokens.
struct Outcome {
  // Sorted names of payloads released on send-aggregate or receive-payload outputs.
  std::vector<std::string> released;
  // Count of values seen on done outputs.
  std::size_t dones = 0;
};

// Classifies each logged event by the role of the output wire it left on. Events on other roles
// are ignored. Sorting makes the result independent of firing order.
Outcome outcome(const Term_sim& sim, const Boundary& b) {
  Outcome out;
  for (const auto& e : sim.events()) {
    const auto& w = b.outputs[e.output];
    if (w.role == Wire_role::done) {
      ++out.dones;
    } else if (w.role == Wire_role::send_aggregate || w.role == Wire_role::recv_payload) {
      out.released.push_back(e.value.name);
    }
  }
  std::sort(out.released.begin(), out.released.end());
  return out;
}

// Expected names "round:step" for steps from..to-1, sorted like outcome's list: names(0, 0, 2)
// gives "0:0", "0:1".
std::vector<std::string> names(std::size_t round, std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < to; ++i) {
    out.push_back(std::to_string(round) + ":" + std::to_string(i));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Simulates every compiled round of up to three steps. Nothing moves without
// a trigger; with the envelope of step k missing, exactly the steps before k
// are released whatever the order the others arrived in; once it arrives the
// round completes; a second round waits for the first.
TEST(LinearEndpoints, CompiledRoundsReleaseEachStepAfterTheOneItWaitsFor) {
  for (const auto& round : all_rounds(3)) {
    // Empty rounds have no closure image and non-fragment rounds no image at all.
    if (round.protocol.actions.empty() || !implemented_fragmentb(round.protocol)) {
      continue;
    }
    SCOPED_TRACE(show(round));
    auto image = current_compiler_image_of_linear_round(round);
    // Non-empty fragment rounds compile to the closure alternative, as the property sweep checks,
    // so std::get does not throw here.
    const auto& closed = std::get<Unit_feedback_closure_image>(*image);
    Boundary b = closure_outer_boundary(closed);
    auto steps = linearise(round.protocol);
    std::size_t n = steps.size();
    // Terminating rounds emit one done token per completed round; looping rounds emit none.
    std::size_t done_per_round = round.mode == Round_mode::terminating ? 1 : 0;
    // Unlabelled envelope for step i whose payload is named "r:i", so outcome can tell rounds and
    // steps apart.
    auto envelope = [&](std::size_t r, std::size_t i) {
      return sim_envelope(
          std::nullopt, i,
          sim_payload(steps[i].payload, std::to_string(r) + ":" + std::to_string(i)));
    };

    // With every envelope present but no trigger on input 1, the network must stay silent.
    Term_sim idle(closed);
    for (std::size_t i = 0; i < n; ++i) {
      idle.feed(0, envelope(0, i));
    }
    idle.run();
    ASSERT_TRUE(idle.events().empty());

    for (std::size_t k = 0; k < n; ++k) {
      SCOPED_TRACE("step " + std::to_string(k) + " held back");
      Term_sim sim(closed);
      sim.feed(1, sim_unit());
      // Feeds envelopes from the last step down to step 0, the reverse of protocol order, skipping
      // the held-back one.
      for (std::size_t i = n; i-- > 0;) {
        if (i != k) {
          sim.feed(0, envelope(0, i));
        }
      }
      sim.run();
      auto partial = outcome(sim, b);
      // Holding back k releases exactly steps 0..k-1: with n = 3 and k = 1 only "0:0" comes out.
      ASSERT_EQ(partial.released, names(0, 0, k));
      ASSERT_EQ(partial.dones, 0u);
      sim.feed(0, envelope(0, k));
      sim.run();
      auto full = outcome(sim, b);
      ASSERT_EQ(full.released, names(0, 0, n));
      ASSERT_EQ(full.dones, done_per_round);
      // Only the re-armed gate token is left.
      ASSERT_EQ(sim.pending(), 1u);
    }

    if (n >= 2) {
      // Round 1 cannot start before round 0 is done, even with its trigger and
      // first envelope waiting.
      Term_sim sim(closed);
      // Two triggers are fed, one for each round.
      sim.feed(1, sim_unit());
      sim.feed(1, sim_unit());
      for (std::size_t i = 0; i + 1 < n; ++i) {
        sim.feed(0, envelope(0, i));
      }
      sim.feed(0, envelope(1, 0));
      sim.run();
      // Round 1's first envelope stays held even though its trigger is present, because round 0
      // has not finished.
      ASSERT_EQ(outcome(sim, b).released, names(0, 0, n - 1));
      sim.feed(0, envelope(0, n - 1));
      sim.run();
      auto both = outcome(sim, b);
      auto expected = names(0, 0, n);
      expected.push_back("1:0");
      std::sort(expected.begin(), expected.end());
      // Finishing round 0 lets "1:0" through. Round 1 is still incomplete, so the done count
      // covers only round 0.
      ASSERT_EQ(both.released, expected);
      ASSERT_EQ(both.dones, done_per_round);
    }
  }
}

}  // namespace
}  // namespace session_core
