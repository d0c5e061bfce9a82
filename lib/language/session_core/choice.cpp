/*
 * Derives views of a flat choice, such as its graph, public contract, entry shapes, whole-input
 * value and slots, and carrier wire, and builds morphism images from them. The sluiceway image
 * fans the ingress carrier out to one term per branch and regroups their outputs into sends,
 * receives and done. The live ingress images route a whole-input sum value into per-case route
 * envelopes and label strings. Each public function first checks valid_choice or
 * whole_input_exists and returns nullopt on failure. The value shape feeds the case slots and the
 * ingress parts, so its sorted variant order is shared by all of them.
 */
#include "lib/language/session_core/choice.h"

#include <algorithm>
#include <tuple>

#include "lib/language/session_core/internal.h"

namespace session_core {

using internal::par;

namespace {

// Branches exist, labels are distinct and every branch is compilable.
bool valid_choice(const Flat_choice& c) {
  // A choice with no branches is rejected. Labels are compared pairwise, so any repeated label
  // fails.
  if (c.branches.empty()) {
    return false;
  }
  for (std::size_t i = 0; i < c.branches.size(); ++i) {
    if (!implemented_fragmentb(c.branches[i].round.protocol)) {
      return false;
    }
    for (std::size_t j = i + 1; j < c.branches.size(); ++j) {
      if (c.branches[i].label == c.branches[j].label) {
        return false;
      }
    }
  }
  return true;
}

Done_route done_route_of(const Linear_round& r) {
  // Terminating rounds send their done token to the parent; all other modes discard it.
  return r.mode == Round_mode::terminating ? Done_route::parent : Done_route::discard;
}

std::vector<Step> steps_of(const Choice_branch& b) { return linearise(b.round.protocol); }

// Every case enters with at most one send and the entry types differ.
bool whole_input_exists(const Flat_choice& c) {
  if (!valid_choice(c)) {
    return false;
  }
  std::vector<Payload_pair> entries;
  // A sendless branch has the unit entry, so two sendless branches share an entry type and fail
  // the duplicate check.
  for (const auto& b : c.branches) {
    auto shape = entry_shape_of_linear_round(b.round);
    if (shape.send_count > 1) {
      return false;
    }
    entries.push_back(Payload_pair{.payload = shape.entry});
  }
  return no_duplicate_pair_payload_typesb(entries);
}

bool may_be_null(const Primitive_type& t) {
  // Only unit and json payloads are treated as possibly null.
  return t.kind == Primitive_kind::unit || t.kind == Primitive_kind::json;
}

}  // namespace

// ---------------------------------------------------------------- views

std::optional<Choice_graph> choice_graph_of_flat_choice(const Flat_choice& c) {
  if (!valid_choice(c)) {
    return std::nullopt;
  }
  Choice_graph g{.kind = c.kind};
  for (const auto& b : c.branches) {
    auto steps = steps_of(b);
    g.branches.push_back(
        Choice_branch_graph{.label = b.label, .graph = *round_graph_of_linear_round(b.round)});
    g.step_keys.push_back(Labelled_steps{.label = b.label, .steps = steps});
    g.send_families.push_back(
        Labelled_pairs{.label = b.label, .pairs = send_pairs_of_steps(steps)});
    g.recv_families.push_back(
        Labelled_pairs{.label = b.label, .pairs = recv_pairs_of_steps(steps)});
    g.self_trigger_labels.push_back(b.label);
    // Each send pair of the branch becomes a contributor to the parent's control input, tagged
    // with the branch label.
    for (const auto& p : send_pairs_of_steps(steps)) {
      g.parent_ctrl_in_contributors.push_back(Contributor{.label = b.label, .pair = p});
    }
    if (done_route_of(b.round) == Done_route::parent) {
      g.done_to_parent_labels.push_back(b.label);
    } else {
      g.done_to_discard_labels.push_back(b.label);
    }
  }
  return g;
}

std::optional<Choice_public_contract> choice_public_contract_of_flat_choice(const Flat_choice& c) {
  if (!valid_choice(c)) {
    return std::nullopt;
  }
  Choice_public_contract out{.kind = c.kind};
  for (const auto& b : c.branches) {
    auto steps = steps_of(b);
    out.branches.push_back(Choice_public_branch{.label = b.label,
                                                .send_family = send_pairs_of_steps(steps),
                                                .recv_family = recv_pairs_of_steps(steps),
                                                .done = done_route_of(b.round)});
  }
  return out;
}

Entry_shape entry_shape_of_linear_round(const Linear_round& round) {
  auto sends = send_pairs_of_steps(linearise(round.protocol));
  // A sendless round gets the unit entry, a count of 0 and no first_send. Otherwise the entry is
  // the payload of the first send pair, and send_count counts every send.
  Entry_shape shape{.entry = unit_type(), .send_count = sends.size()};
  if (!sends.empty()) {
    shape.entry = sends[0].payload;
    shape.first_send = sends[0];
  }
  return shape;
}

std::optional<Choice_wrapper_view> choice_wrapper_view_of_flat_choice(const Flat_choice& c) {
  if (!valid_choice(c)) {
    return std::nullopt;
  }
  Choice_wrapper_view out;
  for (const auto& b : c.branches) {
    out.branches.push_back(Choice_wrapper_branch{.label = b.label,
                                                 .entry = entry_shape_of_linear_round(b.round),
                                                 .recv_family = recv_pairs_of_steps(steps_of(b)),
                                                 .done = done_route_of(b.round)});
  }
  return out;
}

std::optional<Choice_single_entry_contract> choice_single_entry_contract_of_flat_choice(
    const Flat_choice& c) {
  if (!valid_choice(c)) {
    return std::nullopt;
  }
  // A select owns its entry; any other kind leaves the entry to the peer.
  Choice_single_entry_contract out{.owner = c.kind == Choice_kind::select ? Entry_owner::self
                                                                          : Entry_owner::peer};
  for (const auto& b : c.branches) {
    auto shape = entry_shape_of_linear_round(b.round);
    Choice_case cs{.label = b.label,
                   .entry = shape.entry,
                   .send_count = shape.send_count,
                   .label_routed = !recv_pairs_of_steps(steps_of(b)).empty()};
    if (shape.first_send) {
      cs.send_step = shape.first_send->index;
    }
    out.cases.push_back(std::move(cs));
  }
  return out;
}

std::optional<std::vector<Whole_input_case_shape>> choice_whole_input_case_shapes_of_flat_choice(
    const Flat_choice& c) {
  if (!whole_input_exists(c)) {
    return std::nullopt;
  }
  std::vector<Whole_input_case_shape> out;
  for (const auto& b : c.branches) {
    out.push_back(Whole_input_case_shape{.label = b.label,
                                         .entry = entry_shape_of_linear_round(b.round).entry});
  }
  return out;
}

std::optional<Whole_input_value_shape> choice_whole_input_value_shape_of_flat_choice(
    const Flat_choice& c) {
  auto shapes = choice_whole_input_case_shapes_of_flat_choice(c);
  if (!shapes) {
    return std::nullopt;
  }
  Whole_input_value_shape out;
  for (const auto& s : *shapes) {
    out.variants.push_back(s.entry);
  }
  // Sorting makes the variant order independent of branch order, and other code indexes into this
  // order.
  std::sort(out.variants.begin(), out.variants.end(),
            [](const Primitive_type& a, const Primitive_type& b) {
              return primitive_type_compare(a, b) < 0;
            });
  return out;
}

std::optional<std::vector<Whole_input_case_slot>> choice_whole_input_case_slots_of_flat_choice(
    const Flat_choice& c) {
  auto value = choice_whole_input_value_shape_of_flat_choice(c);
  if (!value) {
    return std::nullopt;
  }
  std::vector<Whole_input_case_slot> out;
  for (const auto& b : c.branches) {
    auto shape = entry_shape_of_linear_round(b.round);
    // The entry is always found, because the variants were built from these same branches and
    // their entries are distinct. If int sorts before string, a string-entry branch gets slot 1
    // and an int-entry branch gets slot 0.
    auto it = std::find(value->variants.begin(), value->variants.end(), shape.entry);
    Whole_input_case_slot slot{.label = b.label,
                               .slot = static_cast<std::size_t>(it - value->variants.begin())};
    if (shape.first_send) {
      slot.send_step = shape.first_send->index;
    }
    out.push_back(std::move(slot));
  }
  return out;
}

namespace {

Wire_type route_wire_of(const Entry_shape& shape) {
  // The envelope carries the entry payload only when the round has a first send; sendless rounds
  // use a unit envelope.
  return labelled_envelope_wire(shape.first_send ? shape.entry : unit_type());
}

Wire_type whole_input_wire(const Whole_input_value_shape& value) {
  std::vector<Wire_type> ws;
  // Variants are summed in their sorted order.
  for (const auto& v : value.variants) {
    ws.push_back(payload_wire(v));
  }
  return *sum_wire(ws);
}

}  // namespace

std::optional<std::vector<Entry_route>> choice_entry_route_summary_of_flat_choice(
    const Flat_choice& c) {
  if (!whole_input_exists(c)) {
    return std::nullopt;
  }
  std::vector<Entry_route> out;
  for (const auto& b : c.branches) {
    out.push_back(Entry_route{.label = b.label,
                              .route = route_wire_of(entry_shape_of_linear_round(b.round))});
  }
  return out;
}

std::optional<Wire_type> choice_ingress_carrier_wire(const Flat_choice& c) {
  if (!valid_choice(c)) {
    return std::nullopt;
  }
  std::vector<Wire_type> ws;
  for (const auto& b : c.branches) {
    // Adds one labelled envelope per action of every branch, plus one unit envelope for each
    // sendless branch. The result is sum_wire's optional, passed through unchanged.
    for (const auto& a : b.round.protocol.actions) {
      ws.push_back(labelled_envelope_wire(a.payload));
    }
    if (entry_shape_of_linear_round(b.round).send_count == 0) {
      ws.push_back(labelled_envelope_wire(unit_type()));
    }
  }
  return sum_wire(ws);
}

// ---------------------------------------------------------------- the choice network

namespace {

// The wires of one branch term, with the branch's position for ordering.
struct Branch_output {
  Boundary_wire wire;
  std::size_t branch = 0;
};

// [I] -> [done, q(n-1), ..., q0] of one branch, triggered by its entries.
Term_ptr branch_term(const Choice_branch& b, const Wire_type& carrier) {
  // own keeps the branch's label. entries picks the entry step, or the sendless entry, and turns
  // it into a unit token that starts the branch. With no cells, own ; entries outputs only that
  // token, which matches the single inner_done wire of branch_outputs.
  auto shape = entry_shape_of_linear_round(b.round);
  bool sendless = shape.send_count == 0;
  std::size_t entry_step = sendless ? 0 : shape.first_send->index;
  Term_ptr own = filter_term(carrier, Label_filter{.label = b.label});
  Term_ptr entries =
      compose_term(filter_term(carrier, Entry_filter{.step = entry_step, .sendless = sendless}),
                   map_term(carrier, Unit_token{}));
  auto cells = target_cells_of_protocol(b.round.protocol);
  if (cells.empty()) {
    return compose_term(own, entries);
  }
  std::vector<Filter_spec> filters;
  for (const auto& cell : cells) {
    // For a sendless branch, a null payload is kept out of step 0.
    filters.push_back(Step_filter{.step = cell.route_key.step,
                                  .exclude_null_payload = sendless && cell.route_key.step == 0});
  }
  // Yields [carrier, unit], which is the [carrier, wait] input that cell_chain_term expects.
  Term_ptr triggered = internal::fan_out(carrier, {id_term({carrier}), entries});
  return compose_all({own, triggered, internal::cell_chain_term(cells, carrier, filters)});
}

std::vector<Boundary_wire> branch_outputs(const Choice_branch& b) {
  // Mirrors branch_term's output order, and every wire is tagged with the branch label for later
  // grouping.
  auto cells = target_cells_of_protocol(b.round.protocol);
  std::vector<Boundary_wire> out;
  if (cells.empty()) {
    out.push_back(Boundary_wire{.role = Wire_role::inner_done, .type = unit_wire()});
  } else {
    out = internal::cell_chain_outputs(cells);
  }
  for (auto& w : out) {
    w.label = b.label;
  }
  return out;
}

// 0 wires: an `empty` of the given type; 1: the identity; more: a merge tree.
Term_ptr merge_or_empty(const std::vector<Wire_type>& ws, const Wire_type& empty_type) {
  if (ws.empty()) {
    return empty_term(empty_type);
  }
  return merge_repeat_term(ws);
}

}  // namespace

std::optional<Morphism_image> choice_sluiceway_morphism_image_of_flat_choice(const Flat_choice& c) {
  if (!whole_input_exists(c)) {
    return std::nullopt;
  }
  for (const auto& b : c.branches) {
    // Rejects a sendless branch whose first action payload may be null.
    const auto& actions = b.round.protocol.actions;
    if (entry_shape_of_linear_round(b.round).send_count == 0 && !actions.empty() &&
        may_be_null(actions[0].payload)) {
      return std::nullopt;
    }
  }
  Wire_type carrier = *choice_ingress_carrier_wire(c);
  Wire_type unit = unit_wire();
  std::vector<Term_ptr> branches;
  std::vector<Branch_output> wires;
  for (std::size_t i = 0; i < c.branches.size(); ++i) {
    branches.push_back(branch_term(c.branches[i], carrier));
    for (auto& w : branch_outputs(c.branches[i])) {
      wires.push_back(Branch_output{.wire = std::move(w), .branch = i});
    }
  }
  // The parent's trigger is dropped: each branch starts from its own entries.
  Term_ptr term = par(internal::fan_out(carrier, branches), discard_term(unit));

  // Sends, then receives, then the done tokens of terminating branches, then
  // those of looping branches, each group in branch order and step order.
  auto group = [&](const Branch_output& o) {
    if (o.wire.role == Wire_role::send_aggregate) {
      return 0;
    }
    if (o.wire.role == Wire_role::recv_payload) {
      return 1;
    }
    return c.branches[o.branch].round.mode == Round_mode::terminating ? 2 : 3;
  };
  // The order holds the wire indices after sorting. For example, take branch 0 terminating with
  // outputs [done, recv step 1, send step 0] and branch 1 looping with [done]. The order becomes
  // [2, 1, 0, 3]. Sorting by step restores step order, because the chain emits its cells last
  // first.
  std::vector<std::size_t> order(wires.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::make_tuple(group(wires[a]), wires[a].branch, wires[a].wire.step.value_or(0)) <
           std::make_tuple(group(wires[b]), wires[b].branch, wires[b].wire.step.value_or(0));
  });
  std::vector<Wire_type> raw;
  for (const auto& w : wires) {
    raw.push_back(w.wire.type);
  }
  term = internal::then_permute(term, raw, order);

  // Walking the wires in sorted order keeps sends, receives and done counts in the same order as
  // the permuted outputs.
  std::vector<Wire_type> sends;
  std::vector<Boundary_wire> recvs;
  std::size_t term_dones = 0;
  std::size_t loop_dones = 0;
  for (std::size_t i : order) {
    switch (group(wires[i])) {
      case 0:
        sends.push_back(wires[i].wire.type);
        break;
      case 1:
        recvs.push_back(wires[i].wire);
        break;
      case 2:
        ++term_dones;
        break;
      default:
        ++loop_dones;
        break;
    }
  }
  // The final stage is skipped only when there is at most one send, exactly one terminating done
  // and no looping done, since the outputs then already match the boundary. Otherwise sends are
  // merged and receives pass through. Terminating dones are merged, or an empty unit is produced
  // when there are none, and looping dones are discarded.
  bool final_stage_needed = sends.size() > 1 || term_dones != 1 || loop_dones > 0;
  if (final_stage_needed) {
    // An empty identity is dropped by par, so no send stage is added.
    Term_ptr stage = sends.empty() ? id_term({}) : merge_repeat_term(sends);
    stage = par(stage, id_term(internal::types_of(recvs)));
    stage = par(stage, merge_or_empty(std::vector<Wire_type>(term_dones, unit), unit));
    for (std::size_t i = 0; i < loop_dones; ++i) {
      stage = par(stage, discard_term(unit));
    }
    term = compose_term(term, stage);
  }
  Morphism_image image{.term = term};
  image.boundary.inputs = {Boundary_wire{.role = Wire_role::carrier, .type = carrier},
                           Boundary_wire{.role = Wire_role::trigger, .type = unit}};
  // A send_aggregate output exists only when some branch sends.
  if (!sends.empty()) {
    image.boundary.outputs.push_back(
        Boundary_wire{.role = Wire_role::send_aggregate, .type = merge_repeat_wire(sends)});
  }
  for (auto w : recvs) {
    image.boundary.outputs.push_back(std::move(w));
  }
  image.boundary.outputs.push_back(Boundary_wire{.role = Wire_role::done, .type = unit});
  return image;
}

std::optional<Choice_compiler_image_summary> choice_compiler_image_summary_of_flat_choice(
    const Flat_choice& c) {
  // The image is built first; both it and the graph must exist. has_done is always true, and
  // has_send_aggregate follows from whether any send contributor exists.
  auto image = choice_sluiceway_morphism_image_of_flat_choice(c);
  auto graph = choice_graph_of_flat_choice(c);
  if (!image || !graph) {
    return std::nullopt;
  }
  Choice_compiler_image_summary s{.internal_inputs = image->boundary.inputs,
                                  .outputs = image->boundary.outputs,
                                  .parent_trigger_discarded = graph->parent_trigger_discarded,
                                  .self_trigger_labels = graph->self_trigger_labels,
                                  .recv_blocks = graph->recv_families,
                                  .contributors = graph->parent_ctrl_in_contributors,
                                  .done_to_parent_labels = graph->done_to_parent_labels,
                                  .done_to_discard_labels = graph->done_to_discard_labels,
                                  .has_send_aggregate = !graph->parent_ctrl_in_contributors.empty(),
                                  .has_done = true};
  return s;
}

// ---------------------------------------------------------------- live ingress

namespace {

struct Ingress_parts {
  Wire_type whole;
  std::vector<Choice_case> cases;
};

std::optional<Ingress_parts> ingress_parts(const Flat_choice& c) {
  // Combines the sorted whole-input wire with the contract's per-case data, in branch order.
  auto value = choice_whole_input_value_shape_of_flat_choice(c);
  auto contract = choice_single_entry_contract_of_flat_choice(c);
  if (!value || !contract) {
    return std::nullopt;
  }
  return Ingress_parts{.whole = whole_input_wire(*value), .cases = contract->cases};
}

Wire_type case_route_wire(const Choice_case& k) {
  // Matches route_wire_of, because send_step is set exactly when the round has a first send.
  return labelled_envelope_wire(k.send_step ? k.entry : unit_type());
}

// W -> the case's route envelope.
Term_ptr case_route_term(const Wire_type& whole, const Choice_case& k) {
  // Keeps only values of the case's entry variant and wraps each in a route envelope carrying the
  // label and step.
  return compose_term(
      filter_term(whole, Whole_input_case_filter{.entry = k.entry}),
      map_term(payload_wire(k.entry), Case_to_route{.label = k.label, .step = k.send_step}));
}

// [trigger, W] -> [trigger, W]: each public value admitted with one token.
Term_ptr admitted(const Wire_type& whole, const Term_ptr& rest) {
  Wire_type unit = unit_wire();
  // The barrier pairs the trigger with the whole value. One copy's left projection returns the
  // trigger, and the other copy's right projection feeds rest, so the output is [trigger, rest's
  // outputs].
  return compose_all({barrier_term(unit, whole), copy_term(pair_wire(unit, whole)),
                      par(left_projection_term(unit, whole),
                          compose_term(right_projection_term(unit, whole), rest))});
}

Boundary ingress_inputs(const Wire_type& whole) {
  return Boundary{.inputs = {Boundary_wire{.role = Wire_role::trigger, .type = unit_wire()},
                             Boundary_wire{.role = Wire_role::whole_input, .type = whole}}};
}

}  // namespace

std::optional<Morphism_image>
choice_live_top_level_internal_input_route_morphism_image_of_flat_choice(const Flat_choice& c) {
  auto parts = ingress_parts(c);
  if (!parts) {
    return std::nullopt;
  }
  std::vector<Term_ptr> routes;
  std::vector<Wire_type> route_wires;
  for (const auto& k : parts->cases) {
    routes.push_back(case_route_term(parts->whole, k));
    route_wires.push_back(case_route_wire(k));
  }
  // With one case, fan_out returns that route term alone and no merge is needed.
  Term_ptr term = internal::fan_out(parts->whole, routes);
  if (route_wires.size() > 1) {
    term = compose_term(term, merge_repeat_term(route_wires));
  }
  Morphism_image image{.term = term};
  image.boundary.inputs = {Boundary_wire{.role = Wire_role::whole_input, .type = parts->whole}};
  image.boundary.outputs = {
      Boundary_wire{.role = Wire_role::route, .type = merge_repeat_wire(route_wires)}};
  return image;
}

std::optional<Morphism_image> choice_live_top_level_ingress_label_morphism_image_of_flat_choice(
    const Flat_choice& c) {
  auto parts = ingress_parts(c);
  if (!parts) {
    return std::nullopt;
  }
  std::vector<Term_ptr> labels;
  for (const auto& k : parts->cases) {
    if (k.label_routed) {
      labels.push_back(compose_term(case_route_term(parts->whole, k),
                                    map_term(case_route_wire(k), Case_to_label{})));
    }
  }
  // Only label-routed cases produce labels. If there are none, the whole value is discarded and an
  // empty string wire keeps the label output in the boundary.
  Term_ptr to_labels =
      labels.empty()
          ? par(discard_term(parts->whole), empty_term(string_wire()))
          : compose_term(internal::fan_out(parts->whole, labels),
                         merge_repeat_term(std::vector<Wire_type>(labels.size(), string_wire())));
  Morphism_image image{.term = admitted(parts->whole, to_labels),
                       .boundary = ingress_inputs(parts->whole)};
  image.boundary.outputs = {Boundary_wire{.role = Wire_role::trigger, .type = unit_wire()},
                            Boundary_wire{.role = Wire_role::label, .type = string_wire()}};
  return image;
}

std::optional<Morphism_image> choice_live_top_level_ingress_morphism_image_of_flat_choice(
    const Flat_choice& c) {
  auto parts = ingress_parts(c);
  if (!parts) {
    return std::nullopt;
  }
  // Per case: [label, route] for a label-routed case, [route] otherwise.
  std::vector<Term_ptr> cases;
  std::vector<Wire_type> raw;
  std::vector<std::size_t> label_positions;
  std::vector<std::size_t> route_positions;
  std::vector<Wire_type> route_wires;
  for (const auto& k : parts->cases) {
    Wire_type route = case_route_wire(k);
    Term_ptr t = case_route_term(parts->whole, k);
    // The route is copied and one copy is mapped to its label. The raw vector records each
    // output's position so that the labels can be moved first.
    if (k.label_routed) {
      t = compose_all(
          {t, copy_term(route), par(map_term(route, Case_to_label{}), id_term({route}))});
      label_positions.push_back(raw.size());
      raw.push_back(string_wire());
    }
    route_positions.push_back(raw.size());
    raw.push_back(route);
    route_wires.push_back(route);
    cases.push_back(t);
  }
  // For cases A (label-routed), B and C (label-routed), raw is [lblA, routeA, routeB, lblC,
  // routeC]. The label positions are [0, 3] and the route positions are [1, 2, 4], so the order is
  // [0, 3, 1, 2, 4].
  std::vector<std::size_t> order = label_positions;
  order.insert(order.end(), route_positions.begin(), route_positions.end());
  Term_ptr split = internal::then_permute(internal::fan_out(parts->whole, cases), raw, order);
  // Merges all labels into one string wire, or produces an empty string wire when none exist, and
  // merges all routes into one route wire.
  Term_ptr joined = par(
      merge_or_empty(std::vector<Wire_type>(label_positions.size(), string_wire()), string_wire()),
      merge_repeat_term(route_wires));
  Morphism_image image{.term = admitted(parts->whole, compose_term(split, joined)),
                       .boundary = ingress_inputs(parts->whole)};
  image.boundary.outputs = {
      Boundary_wire{.role = Wire_role::trigger, .type = unit_wire()},
      Boundary_wire{.role = Wire_role::label, .type = string_wire()},
      Boundary_wire{.role = Wire_role::route, .type = merge_repeat_wire(route_wires)}};
  return image;
}

std::optional<Wire_type> choice_live_top_level_ingress_image_route_type_of_flat_choice(
    const Flat_choice& c) {
  auto parts = ingress_parts(c);
  if (!parts) {
    return std::nullopt;
  }
  std::vector<Wire_type> routes;
  // Built from the same case route wires as the internal input route image, so it matches that
  // image's output type.
  for (const auto& k : parts->cases) {
    routes.push_back(case_route_wire(k));
  }
  return merge_repeat_wire(routes);
}

std::optional<Wire_type> choice_live_top_level_ingress_route_type_of_flat_choice(
    const Flat_choice& c) {
  // The carrier is reported only for choices whose sluiceway image builds.
  if (!choice_sluiceway_morphism_image_of_flat_choice(c)) {
    return std::nullopt;
  }
  return choice_ingress_carrier_wire(c);
}

bool choice_live_top_level_ingress_live_route_accepts_image_route_type(const Wire_type& live,
                                                                       const Wire_type& image) {
  return wire_accepts(live, image);
}

std::optional<Bridge_mode> choice_live_top_level_internal_input_bridge_mode_of_flat_choice(
    const Flat_choice& c) {
  if (!whole_input_exists(c)) {
    return std::nullopt;
  }
  return Bridge_mode::route_image;
}

// Returns true when some branch has a send and a receive with equal payloads. Pairs are compared
// within one branch only.
std::optional<bool> choice_live_top_level_send_recv_overlap_of_flat_choice(const Flat_choice& c) {
  if (!valid_choice(c)) {
    return std::nullopt;
  }
  for (const auto& b : c.branches) {
    auto steps = steps_of(b);
    for (const auto& s : send_pairs_of_steps(steps)) {
      for (const auto& r : recv_pairs_of_steps(steps)) {
        if (s.payload == r.payload) {
          return true;
        }
      }
    }
  }
  return false;
}

// ---------------------------------------------------------------- source objects

std::optional<Compiler_image> current_compiler_image_of_current_source_object(
    const Source_object& o) {
  // A linear round is handed to the round compiler; any other source object is read as a flat
  // choice and given its sluiceway image.
  if (const auto* round = std::get_if<Linear_round>(&o)) {
    return current_compiler_image_of_linear_round(*round);
  }
  auto image = choice_sluiceway_morphism_image_of_flat_choice(std::get<Flat_choice>(o));
  if (!image) {
    return std::nullopt;
  }
  return Compiler_image{*image};
}

}  // namespace session_core
