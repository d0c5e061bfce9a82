/*
 * Exercises the flat-choice views and images declared in choice.h on a fixed send-or-receive
 * choice, on hand-made choices that each view must reject, and on generated choices. The views are
 * checked against each other, and the choice network is run in a term simulator. run_branch feeds
 * one branch's entry and receive envelopes into the network, optionally holding one back, and
 * records which step indices come out. check_branch_runs uses it to show that each branch releases
 * its steps strictly in order and emits done only when it terminates. The last test chains the
 * ingress image into the network.
 */
#include "lib/language/session_core/choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/language/session_core/term_sim.h"
#include "lib/language/session_core/test_generators.h"

namespace session_core {
namespace {

using testing::sim_envelope;
using testing::sim_payload;
using testing::sim_unit;
using testing::Term_sim;

// Renders a choice as one line of text, e.g. "select { a: send int end; b: recv int end; }", so
// SCOPED_TRACE can show which generated choice failed.
std::string show(const Flat_choice& c) {
  std::string out = c.kind == Choice_kind::select ? "select {" : "offer {";
  for (const auto& b : c.branches) {
    out += " " + b.label + ":";
    for (const auto& a : b.round.protocol.actions) {
      out +=
          (a.direction == Direction::send ? " send " : " recv ") + primitive_type_text(a.payload);
    }
    out += b.round.mode == Round_mode::terminating ? " end;" : " loop;";
  }
  return out + " }";
}

// { a: send int . end, b: recv int . end }
Flat_choice send_or_recv() {
  return Flat_choice{
      .kind = Choice_kind::select,
      .branches = {{"a", terminating_linear_round(send(int_type(), empty_protocol()))},
                   {"b", terminating_linear_round(recv(int_type(), empty_protocol()))}}};
}

TEST(Choice, ViewsOfASendOrRecvChoice) {
  Flat_choice c = send_or_recv();
  auto g = choice_graph_of_flat_choice(c);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->parent_trigger_discarded);
  EXPECT_EQ(g->self_trigger_labels, (std::vector<std::string>{"a", "b"}));
  // Only branch a sends, so it is the one contributor; its pair is the int payload at step 0.
  EXPECT_EQ(g->parent_ctrl_in_contributors, (std::vector<Contributor>{{"a", {int_type(), 0}}}));
  EXPECT_EQ(g->done_to_parent_labels, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(g->done_to_discard_labels.empty());

  auto contract = choice_single_entry_contract_of_flat_choice(c);
  ASSERT_TRUE(contract);
  EXPECT_EQ(contract->owner, Entry_owner::self);
  ASSERT_EQ(contract->cases.size(), 2u);
  EXPECT_EQ(contract->cases[0], (Choice_case{"a", int_type(), 0, 1, false}));
  // Branch b never sends, so it is entered by unit with no send step, and its label is routed
  // because it has a receive step.
  EXPECT_EQ(contract->cases[1], (Choice_case{"b", unit_type(), std::nullopt, 0, true}));

  auto value = choice_whole_input_value_shape_of_flat_choice(c);
  ASSERT_TRUE(value);
  // The variants are sorted by primitive_type_compare, which this test expects to put unit before
  // int. That is why a's int entry sits in slot 1 and b's unit entry in slot 0.
  EXPECT_EQ(value->variants, (std::vector<Primitive_type>{unit_type(), int_type()}));
  auto slots = choice_whole_input_case_slots_of_flat_choice(c);
  ASSERT_TRUE(slots);
  EXPECT_EQ((*slots)[0], (Whole_input_case_slot{"a", 1, 0}));
  EXPECT_EQ((*slots)[1], (Whole_input_case_slot{"b", 0, std::nullopt}));

  // The int envelope covers the int steps of both branches; the unit envelope is b's sendless
  // entry.
  EXPECT_EQ(*choice_ingress_carrier_wire(c),
            *sum_wire({labelled_envelope_wire(int_type()), labelled_envelope_wire(unit_type())}));
  EXPECT_EQ(choice_live_top_level_internal_input_bridge_mode_of_flat_choice(c),
            Bridge_mode::route_image);
  EXPECT_EQ(choice_live_top_level_send_recv_overlap_of_flat_choice(c), false);
  auto live = choice_live_top_level_ingress_route_type_of_flat_choice(c);
  auto image = choice_live_top_level_ingress_image_route_type_of_flat_choice(c);
  ASSERT_TRUE(live && image);
  EXPECT_TRUE(choice_live_top_level_ingress_live_route_accepts_image_route_type(*live, *image));
}

TEST(Choice, UnsupportedChoices) {
  Protocol twice = send(int_type(), send(int_type(), empty_protocol()));
  // Two sends in one branch put this choice outside the implemented fragment, so it has no graph.
  Flat_choice outside{.branches = {{"a", terminating_linear_round(twice)}}};
  EXPECT_FALSE(choice_graph_of_flat_choice(outside));
  // A default Flat_choice has no branches, so it has no graph either.
  EXPECT_FALSE(choice_graph_of_flat_choice(Flat_choice{}));
  Flat_choice same_label{.branches = {{"a", terminating_linear_round(empty_protocol())},
                                      {"a", looping_linear_round(empty_protocol())}}};
  EXPECT_FALSE(choice_public_contract_of_flat_choice(same_label));

  // Two sendless cases cannot be told apart by the whole input.
  Flat_choice ambiguous{
      .branches = {{"a", terminating_linear_round(empty_protocol())},
                   {"b", terminating_linear_round(recv(int_type(), empty_protocol()))}}};
  // The single-entry contract still exists; only the whole input fails, because both cases enter
  // by unit.
  EXPECT_TRUE(choice_single_entry_contract_of_flat_choice(ambiguous));
  EXPECT_FALSE(choice_whole_input_value_shape_of_flat_choice(ambiguous));
  EXPECT_FALSE(choice_sluiceway_morphism_image_of_flat_choice(ambiguous));
  EXPECT_FALSE(choice_live_top_level_internal_input_bridge_mode_of_flat_choice(ambiguous));

  // A branch with two sends has no single entry.
  Flat_choice multi{.branches = {{"a", terminating_linear_round(send(
                                           int_type(), send(string_type(), empty_protocol())))}}};
  ASSERT_TRUE(choice_single_entry_contract_of_flat_choice(multi));
  // The contract records send_count 2, but the whole input supports at most one send per case, so
  // no slots exist.
  EXPECT_EQ(choice_single_entry_contract_of_flat_choice(multi)->cases[0].send_count, 2u);
  EXPECT_FALSE(choice_whole_input_case_slots_of_flat_choice(multi));

  // A sendless branch whose first receive may be null is ambiguous with its entry.
  Flat_choice null_recv{
      .branches = {{"a", terminating_linear_round(recv(unit_type(), empty_protocol()))}}};
  // The whole input exists (one unit case), yet a unit receive payload could not be told apart
  // from the unit entry marker, so the network is refused.
  EXPECT_TRUE(choice_whole_input_value_shape_of_flat_choice(null_recv));
  EXPECT_FALSE(choice_sluiceway_morphism_image_of_flat_choice(null_recv));

  Flat_choice overlap{.branches = {{"a", terminating_linear_round(send(
                                             int_type(), recv(int_type(), empty_protocol())))}}};
  EXPECT_EQ(choice_live_top_level_send_recv_overlap_of_flat_choice(overlap), true);
}

// Runs one branch of the choice network: its entry and its receive envelopes
// go in, last first, with the envelope of step `held` (when given) held back
// until the network has settled. Returns the released step indices (sorted)
// before and after the held envelope arrives, and the done tokens at the end.
struct Branch_run {
  std::vector<std::size_t> before;
  std::vector<std::size_t> after;
  std::size_t dones = 0;
};

Branch_run run_branch(const Flat_choice& c, const Morphism_image& image, std::size_t b,
                      std::optional<std::size_t> held) {
  const auto& branch = c.branches[b];
  auto steps = linearise(branch.round.protocol);
  auto shape = entry_shape_of_linear_round(branch.round);
  std::vector<std::pair<std::size_t, testing::Sim_value>> envelopes;
  std::optional<std::size_t> entry_step;
  if (shape.first_send) {
    entry_step = shape.first_send->index;
  }
  // Envelopes are collected from the last step to the first, so the network has to reorder them
  // itself rather than rely on arrival order. Each payload is named by its step index so that
  // outputs can be traced back to steps.
  for (std::size_t i = steps.size(); i-- > 0;) {
    // Only receive steps and the entry send get envelopes. The later sends are released by the
    // network, not fed into it.
    if (steps[i].direction == Direction::recv || entry_step == i) {
      envelopes.emplace_back(
          i, sim_envelope(branch.label, i, sim_payload(steps[i].payload, std::to_string(i))));
    }
  }
  Term_sim sim(image);
  // Input 1 is the parent trigger; the network discards it, so this token alone starts nothing.
  sim.feed(1, sim_unit());
  if (!entry_step) {
    // A sendless branch is entered by the marker envelope at step 0 with a unit payload.
    sim.feed(0, sim_envelope(branch.label, 0, sim_unit()));
  }
  for (const auto& [i, env] : envelopes) {
    if (held != i) {
      sim.feed(0, env);
    }
  }
  Branch_run out;
  // Maps each output event to its step index. It checks that every recv_payload wire carries this
  // branch's label and the step named by its value, and it leaves done tokens out.
  auto released = [&] {
    std::vector<std::size_t> r;
    for (const auto& e : sim.events()) {
      const auto& w = image.boundary.outputs[e.output];
      if (w.role == Wire_role::recv_payload) {
        EXPECT_EQ(w.label, branch.label);
        EXPECT_EQ(w.step, std::stoul(e.value.name));
      }
      if (w.role != Wire_role::done) {
        r.push_back(std::stoul(e.value.name));
      }
    }
    std::sort(r.begin(), r.end());
    return r;
  };
  // Settles everything except the held envelope; `before` captures what was released without it.
  sim.run();
  out.before = released();
  for (const auto& [i, env] : envelopes) {
    if (held == i) {
      sim.feed(0, env);
    }
  }
  sim.run();
  out.after = released();
  // Counts done tokens over all events, across both runs.
  for (const auto& e : sim.events()) {
    out.dones += image.boundary.outputs[e.output].role == Wire_role::done ? 1 : 0;
  }
  return out;
}

// Each branch runs alone, releases its steps in order (a step held back holds
// back every later one; a held-back entry holds back everything) and reports
// done exactly when it terminates.
void check_branch_runs(const Flat_choice& c, const Morphism_image& image, std::size_t b) {
  const auto& branch = c.branches[b];
  SCOPED_TRACE("branch " + branch.label);
  auto steps = linearise(branch.round.protocol);
  auto shape = entry_shape_of_linear_round(branch.round);
  std::vector<std::size_t> all;
  for (const auto& s : steps) {
    all.push_back(s.index);
  }
  // A terminating branch must emit exactly one done; a looping branch re-arms and emits none.
  std::size_t dones = branch.round.mode == Round_mode::terminating ? 1 : 0;
  auto whole = run_branch(c, image, b, std::nullopt);
  ASSERT_EQ(whole.after, all);
  ASSERT_EQ(whole.dones, dones);
  // Only envelopes that were actually fed can be held back: receive steps and the entry send.
  for (const auto& s : steps) {
    bool is_entry = shape.first_send && shape.first_send->index == s.index;
    if (s.direction == Direction::send && !is_entry) {
      continue;
    }
    SCOPED_TRACE("held back: step " + std::to_string(s.index));
    auto run = run_branch(c, image, b, s.index);
    std::vector<std::size_t> expected_before;
    // Step indices equal positions, so holding step k releases steps 0..k-1. For [send 0, recv 1,
    // send 2], holding 1 gives before = {0}. Holding the entry releases nothing.
    if (!is_entry) {
      expected_before.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(s.index));
    }
    ASSERT_EQ(run.before, expected_before);
    ASSERT_EQ(run.after, all);
    ASSERT_EQ(run.dones, dones);
  }
}

TEST(Choice, PropertiesOfGeneratedChoices) {
  std::size_t with_image = 0;
  for (const auto& c : testing::generated_choices(1500)) {
    SCOPED_TRACE(show(c));
    auto graph = choice_graph_of_flat_choice(c);
    bool labels_ok = true;
    for (const auto& b : c.branches) {
      // The graph must exist exactly when every branch passes implemented_fragmentb.
      labels_ok = labels_ok && implemented_fragmentb(b.round.protocol);
    }
    ASSERT_EQ(graph.has_value(), labels_ok);
    if (!graph) {
      continue;
    }
    ASSERT_EQ(graph->branches.size(), c.branches.size());
    // Each branch's done goes to exactly one of parent or discard.
    ASSERT_EQ(graph->done_to_parent_labels.size() + graph->done_to_discard_labels.size(),
              c.branches.size());
    auto contract = choice_public_contract_of_flat_choice(c);
    auto wrapper = choice_wrapper_view_of_flat_choice(c);
    ASSERT_TRUE(contract && wrapper);
    for (std::size_t i = 0; i < c.branches.size(); ++i) {
      ASSERT_EQ(contract->branches[i].label, c.branches[i].label);
      // Contract, wrapper and graph families all follow source order, so they line up by index.
      ASSERT_EQ(contract->branches[i].send_family, graph->send_families[i].pairs);
      ASSERT_EQ(wrapper->branches[i].recv_family, graph->recv_families[i].pairs);
    }
    auto image = choice_sluiceway_morphism_image_of_flat_choice(c);
    auto summary = choice_compiler_image_summary_of_flat_choice(c);
    ASSERT_EQ(image.has_value(), summary.has_value());
    auto route_image = choice_live_top_level_ingress_morphism_image_of_flat_choice(c);
    auto label_image = choice_live_top_level_ingress_label_morphism_image_of_flat_choice(c);
    auto internal_route =
        choice_live_top_level_internal_input_route_morphism_image_of_flat_choice(c);
    // Whether the whole input exists alone decides whether all three ingress images exist.
    bool whole = choice_whole_input_value_shape_of_flat_choice(c).has_value();
    ASSERT_EQ(route_image.has_value(), whole);
    ASSERT_EQ(label_image.has_value(), whole);
    ASSERT_EQ(internal_route.has_value(), whole);
    if (whole) {
      ASSERT_TRUE(image_well_typedb(*route_image));
      ASSERT_TRUE(image_well_typedb(*label_image));
      ASSERT_TRUE(image_well_typedb(*internal_route));
    }
    // The network can be absent while the whole input exists, as for a sendless branch that first
    // receives unit.
    if (!image) {
      continue;
    }
    ++with_image;
    ASSERT_TRUE(image_well_typedb(*image));
    // The summary says what the network's outputs hold: a send aggregate
    // exactly when some branch sends.
    bool any_send = std::any_of(c.branches.begin(), c.branches.end(), [](const auto& b) {
      return std::any_of(b.round.protocol.actions.begin(), b.round.protocol.actions.end(),
                         [](const Action& a) { return a.direction == Direction::send; });
    });
    ASSERT_EQ(summary->has_send_aggregate, any_send);
    ASSERT_EQ(std::any_of(image->boundary.outputs.begin(), image->boundary.outputs.end(),
                          [](const Boundary_wire& w) { return w.role == Wire_role::send_aggregate; }),
              any_send);
    // Every recv step of every branch has one output.
    std::size_t recvs = 0;
    for (const auto& f : graph->recv_families) {
      recvs += f.pairs.size();
    }
    std::size_t recv_outputs = static_cast<std::size_t>(
        std::count_if(image->boundary.outputs.begin(), image->boundary.outputs.end(),
                      [](const Boundary_wire& w) { return w.role == Wire_role::recv_payload; }));
    ASSERT_EQ(recv_outputs, recvs);
    // The ingress routes land on the network's carrier.
    ASSERT_TRUE(
        wire_accepts(image->boundary.inputs[0].type, route_image->boundary.outputs[2].type));
    // Running the network is the costly part: every other choice with an image.
    if (with_image % 2 == 1) {
      // A choice wrapped as a source object must yield a well-typed compiler image.
      auto current = current_compiler_image_of_current_source_object(Source_object{c});
      ASSERT_TRUE(current);
      ASSERT_TRUE(compiler_image_well_typedb(*current));
      for (std::size_t b = 0; b < c.branches.size(); ++b) {
        check_branch_runs(c, *image, b);
      }
    }
  }
  // Guards against the generator producing too few choices that reach the network checks.
  EXPECT_GT(with_image, 500u);
}

// A public value goes through the ingress image into the network: the label
// comes out for a receiving branch, and the branch runs.
TEST(Choice, IngressFeedsTheNetwork) {
  Flat_choice c = send_or_recv();
  auto ingress = choice_live_top_level_ingress_morphism_image_of_flat_choice(c);
  auto network = choice_sluiceway_morphism_image_of_flat_choice(c);
  ASSERT_TRUE(ingress && network);

  Term_sim in(*ingress);
  // Input 0 is the ingress trigger. Two tokens admit the two public values that follow, 42 (for a)
  // and unit (for b).
  in.feed(0, sim_unit());
  in.feed(0, sim_unit());
  in.feed(1, sim_payload(int_type(), "42"));
  in.feed(1, sim_unit());
  in.run();
  // Each admitted value passes one trigger on; only b is label-routed, so one label comes out.
  EXPECT_EQ(in.output_values(0).size(), 2u);
  auto labels = in.output_values(1);
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].name, "b");
  auto routes = in.output_values(2);
  ASSERT_EQ(routes.size(), 2u);

  Term_sim net(*network);
  for (const auto& r : routes) {
    // The network's trigger input is never fed: the routes' entry envelopes alone start the
    // branches.
    net.feed(0, r);
  }
  // b's receive at step 0, carrying 7.
  net.feed(0, sim_envelope("b", 0, sim_payload(int_type(), "7")));
  net.run();
  // outputs: [send aggregate, recv b.0, done]
  ASSERT_EQ(net.output_values(0).size(), 1u);
  EXPECT_EQ(net.output_values(0)[0].name, "42");
  ASSERT_EQ(net.output_values(1).size(), 1u);
  EXPECT_EQ(net.output_values(1)[0].name, "7");
  // Both branches terminate, so two done tokens are merged.
  EXPECT_EQ(net.output_values(2).size(), 2u);
}

}  // namespace
}  // namespace session_core
