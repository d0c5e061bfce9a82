/*
 * Turns a protocol's ordered actions into numbered steps and derives every view of a linear round
 * from them: exported ports and their public keys, the implemented-fragment check, interface
 * plans, serial barrier plans and shells, per-step target cells, the round graph, and the term
 * images built with the internal builders. Nearly every function starts again from linearise, so
 * step indices agree across all the views it returns. Most entry points that return std::optional
 * first run implemented_fragmentb and give nothing outside the fragment. The image functions chain
 * together: target_cells_of_protocol feeds cell_chain_term, shape_outputs reorders the chain's
 * outputs into the declared boundary order, and gate_term admits triggers against a feedback wire.
 */
#include "lib/language/session_core/linear.h"

#include <algorithm>

#include "lib/language/session_core/internal.h"

namespace session_core {

using internal::par;

// ---------------------------------------------------------------- steps and exports

std::vector<Step> linearise_from(std::size_t start, const Protocol& p) {
  // Exactly one step per action, so reserving the action count avoids regrowth; with start 3 and
  // two actions the indices are 3 and 4.
  std::vector<Step> steps;
  steps.reserve(p.actions.size());
  for (std::size_t i = 0; i < p.actions.size(); ++i) {
    steps.push_back(Step{
        .direction = p.actions[i].direction, .payload = p.actions[i].payload, .index = start + i});
  }
  return steps;
}

// Numbering from 0 makes each step index equal its action's position in p.actions.
std::vector<Step> linearise(const Protocol& p) { return linearise_from(0, p); }

// Equals the number of steps linearise returns, without building them.
std::size_t step_count(const Protocol& p) { return p.actions.size(); }

std::vector<Export> endpoint_exports(const Protocol& p) {
  // trigger and done always come first, so an empty protocol exports exactly [trigger, done].
  std::vector<Export> out{Export{.kind = Export_kind::trigger}, Export{.kind = Export_kind::done}};
  for (const auto& s : linearise(p)) {
    if (s.direction == Direction::send) {
      out.push_back(Export{.kind = Export_kind::send, .payload = s.payload, .index = s.index});
    } else {
      out.push_back(Export{.kind = Export_kind::recv, .payload = s.payload, .index = s.index});
      out.push_back(Export{.kind = Export_kind::done_step, .payload = s.payload, .index = s.index});
    }
  }
  return out;
}

// Step kinds dereference e.payload, so they need it set, as endpoint_exports always does for step
// exports.
std::optional<Public_key> public_key_of_export(const Export& e) {
  switch (e.kind) {
    case Export_kind::trigger:
    case Export_kind::done:
      return std::nullopt;
    case Export_kind::send:
      return Public_key{.kind = Port_kind::send, .payload = *e.payload};
    case Export_kind::recv:
      return Public_key{.kind = Port_kind::recv, .payload = *e.payload};
    case Export_kind::done_step:
      return Public_key{.kind = Port_kind::done_step, .payload = *e.payload};
  }
  // Reached only when e.kind holds a value outside the listed enumerators.
  return std::nullopt;
}

// Keys keep export order; trigger and done have no key and are dropped.
std::vector<Public_key> public_keys_of_protocol(const Protocol& p) {
  std::vector<Public_key> keys;
  for (const auto& e : endpoint_exports(p)) {
    if (auto k = public_key_of_export(e)) {
      keys.push_back(std::move(*k));
    }
  }
  return keys;
}

// Pairwise comparison with Public_key's defaulted ==, so kind and payload must both match; an
// empty or single-key list gives true.
bool no_duplicate_public_port_keys(const std::vector<Public_key>& keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i] == keys[j]) {
        return false;
      }
    }
  }
  return true;
}

// [send A, send A] fails (two send(A) keys) and so do two receives of B, while [send A, recv A]
// passes because the kinds differ.
bool implemented_fragmentb(const Protocol& p) {
  return no_duplicate_public_port_keys(public_keys_of_protocol(p));
}

// recv_indices come out in step order, the order of s.steps.
Endpoint_surface endpoint_surface_of(const Protocol& p) {
  Endpoint_surface s{.steps = linearise(p), .exports = endpoint_exports(p)};
  for (const auto& step : s.steps) {
    if (step.direction == Direction::recv) {
      s.recv_indices.push_back(step.index);
    }
  }
  return s;
}

// The surface itself is the same as endpoint_surface_of; only the fragment check decides whether
// it is returned.
std::optional<Endpoint_surface> compile_endpoint_surface(const Protocol& p) {
  if (!implemented_fragmentb(p)) {
    return std::nullopt;
  }
  return endpoint_surface_of(p);
}

// ---------------------------------------------------------------- interface plan

namespace {

// Filters by direction and keeps step order.
std::vector<Payload_pair> pairs_of(const std::vector<Step>& steps, Direction d) {
  std::vector<Payload_pair> out;
  for (const auto& s : steps) {
    if (s.direction == d) {
      out.push_back(Payload_pair{.payload = s.payload, .index = s.index});
    }
  }
  return out;
}

std::vector<std::size_t> indices_of(const std::vector<Step>& steps, Direction d) {
  std::vector<std::size_t> out;
  for (const auto& s : steps) {
    if (s.direction == d) {
      out.push_back(s.index);
    }
  }
  return out;
}

}  // namespace

// Yields exactly the receive pairs, so done_observers always equals recv_pairs_of_steps for the
// same steps.
std::vector<Payload_pair> attach_done_observers(const std::vector<Step>& steps) {
  return pairs_of(steps, Direction::recv);
}

std::vector<Payload_pair> send_pairs_of_steps(const std::vector<Step>& steps) {
  return pairs_of(steps, Direction::send);
}

std::vector<Payload_pair> recv_pairs_of_steps(const std::vector<Step>& steps) {
  return pairs_of(steps, Direction::recv);
}

// Compares payloads only and ignores indices; empty or single lists give true.
bool no_duplicate_pair_payload_typesb(const std::vector<Payload_pair>& pairs) {
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    for (std::size_t j = i + 1; j < pairs.size(); ++j) {
      if (pairs[i].payload == pairs[j].payload) {
        return false;
      }
    }
  }
  return true;
}

// Sends and receives are checked separately, so a send and a receive of the same type stay
// admissible.
bool admissible_boundary_viewsb(const std::vector<Payload_pair>& send_pairs,
                                const std::vector<Payload_pair>& recv_pairs) {
  return no_duplicate_pair_payload_typesb(send_pairs) &&
         no_duplicate_pair_payload_typesb(recv_pairs);
}

namespace {

// The boundary of a compiled round without its feedback wires.
Boundary declared_round_boundary(const Linear_round& round) {
  auto steps = linearise(round.protocol);
  Boundary b;
  // The carrier input exists only when the protocol has steps.
  if (auto carrier = linear_carrier_wire(round.protocol)) {
    b.inputs.push_back(Boundary_wire{.role = Wire_role::carrier, .type = *carrier});
  }
  // The trigger input is always present, after the carrier when there is one.
  b.inputs.push_back(Boundary_wire{.role = Wire_role::trigger, .type = unit_wire()});
  if (auto s = send_aggregate_wire(round.protocol)) {
    b.outputs.push_back(Boundary_wire{.role = Wire_role::send_aggregate, .type = *s});
  }
  // One recv_payload output per receive step, tagged with its step index, in step order.
  for (const auto& p : recv_pairs_of_steps(steps)) {
    b.outputs.push_back(Boundary_wire{
        .role = Wire_role::recv_payload, .type = payload_wire(p.payload), .step = p.index});
  }
  // The done output also appears for an empty looping round, whose sluiceway image is the identity
  // trigger -> done; feedback wires are never listed here.
  if (round.mode == Round_mode::terminating || steps.empty()) {
    b.outputs.push_back(Boundary_wire{.role = Wire_role::done, .type = unit_wire()});
  }
  return b;
}

}  // namespace

// Every field is derived from the same linearised steps, so step_keys, pairs and indices agree.
std::optional<Endpoint_interface_plan> endpoint_interface_plan_of_linear_round(
    const Linear_round& round) {
  if (!implemented_fragmentb(round.protocol)) {
    return std::nullopt;
  }
  auto steps = linearise(round.protocol);
  return Endpoint_interface_plan{.step_keys = steps,
                                 .send_pairs = send_pairs_of_steps(steps),
                                 .recv_pairs = recv_pairs_of_steps(steps),
                                 .recv_indices = indices_of(steps, Direction::recv),
                                 .done_observers = attach_done_observers(steps),
                                 .declared_boundary = declared_round_boundary(round)};
}

// The fragment check happens inside the round version.
std::optional<Endpoint_interface_plan> endpoint_interface_plan_of_protocol(const Protocol& p) {
  return endpoint_interface_plan_of_linear_round(terminating_linear_round(p));
}

// ---------------------------------------------------------------- barrier plans and shells

Barrier_plan barrier_plan_from(std::optional<std::size_t> frontier,
                               const std::vector<Step>& steps) {
  // Each stage waits for the step before it: steps 0, 1, 2 from nothing give frontiers nothing, 0,
  // 1.
  Barrier_plan plan;
  for (const auto& s : steps) {
    plan.push_back(Barrier_stage{.frontier = frontier, .step = s});
    frontier = s.index;
  }
  return plan;
}

// The index of the last step, not a count: two steps numbered from 5 give 6.
std::optional<std::size_t> terminal_completion_frontier(const std::vector<Step>& steps) {
  if (steps.empty()) {
    return std::nullopt;
  }
  return steps.back().index;
}

// The two shells share plan and completion and differ only in mode and entry.
Round_shell serial_terminating_round_shell_of_steps(const std::vector<Step>& steps) {
  return Round_shell{.mode = Round_mode::terminating,
                     .entry = Shell_entry::trigger,
                     .plan = barrier_plan_from(std::nullopt, steps),
                     .completion = terminal_completion_frontier(steps)};
}

Round_shell looping_round_shell_of_steps(const std::vector<Step>& steps) {
  return Round_shell{.mode = Round_mode::looping,
                     .entry = Shell_entry::arm,
                     .plan = barrier_plan_from(std::nullopt, steps),
                     .completion = terminal_completion_frontier(steps)};
}

Round_shell round_shell_of_linear_round(const Linear_round& round) {
  auto steps = linearise(round.protocol);
  return round.mode == Round_mode::terminating ? serial_terminating_round_shell_of_steps(steps)
                                               : looping_round_shell_of_steps(steps);
}

// Two entries per receive step, payload route then done route; send steps contribute none.
std::vector<Split_step> recv_done_split_steps(const std::vector<Step>& steps) {
  std::vector<Split_step> out;
  for (const auto& s : steps) {
    if (s.direction == Direction::recv) {
      out.push_back(Split_step{.step = s, .route = Split_route::payload});
      out.push_back(Split_step{.step = s, .route = Split_route::done});
    }
  }
  return out;
}

// ---------------------------------------------------------------- target cells and round graph

Barrier_stage target_cell_barrier_stage(const Target_cell& cell) { return cell.stage; }

// Copies the step's index, direction and payload, so cells of different steps always get distinct
// keys.
Route_key target_stage_route_key(const Barrier_stage& stage) {
  return Route_key{
      .step = stage.step.index, .direction = stage.step.direction, .payload = stage.step.payload};
}

Payload_projection target_payload_projection_of_step(const Step& step) {
  return Payload_projection{.payload = step.payload};
}

// Cells follow the serial plan, so cell k's stage waits on the index of cell k-1's step.
std::vector<Target_cell> target_cells_of_protocol(const Protocol& p) {
  std::vector<Target_cell> cells;
  for (const auto& stage : barrier_plan_from(std::nullopt, linearise(p))) {
    cells.push_back(Target_cell{.route_key = target_stage_route_key(stage),
                                .projection = target_payload_projection_of_step(stage.step),
                                .stage = stage});
  }
  return cells;
}

namespace {

Wrapper_view wrapper_view_of_steps(const std::vector<Step>& steps) {
  return Wrapper_view{.send_indices = indices_of(steps, Direction::send),
                      .recv_indices = indices_of(steps, Direction::recv),
                      .done_observers = attach_done_observers(steps)};
}

}  // namespace

Wrapper_view wrapper_view_of_protocol(const Protocol& p) {
  return wrapper_view_of_steps(linearise(p));
}

// Rebuilds the steps from the cells' stages; for cells from target_cells_of_protocol(p) this
// equals wrapper_view_of_protocol(p).
Wrapper_view wrapper_view_of_target_cells(const std::vector<Target_cell>& cells) {
  std::vector<Step> steps;
  for (const auto& c : cells) {
    steps.push_back(c.stage.step);
  }
  return wrapper_view_of_steps(steps);
}

// No fragment check: the surface exists for every round.
Wrapper_surface wrapper_surface_of_linear_round(const Linear_round& round) {
  auto steps = linearise(round.protocol);
  return Wrapper_surface{.mode = round.mode,
                         .send_ports = send_pairs_of_steps(steps),
                         .recv_ports = recv_pairs_of_steps(steps),
                         .recv_indices = indices_of(steps, Direction::recv),
                         .done_observers = attach_done_observers(steps)};
}

Wrapper_surface terminating_wrapper_of_protocol(const Protocol& p) {
  return wrapper_surface_of_linear_round(terminating_linear_round(p));
}

namespace {

// cells and steps both come from linearise(p), so route_keys, inner_barrier_plan and the cells
// agree step by step.
Round_graph round_graph(const Protocol& p, Round_mode mode) {
  auto cells = target_cells_of_protocol(p);
  auto steps = linearise(p);
  Round_graph g{.mode = mode,
                .cells = cells,
                .wrapper_view = wrapper_view_of_target_cells(cells),
                .inner_barrier_plan = barrier_plan_from(std::nullopt, steps),
                .send_merge_inputs = send_pairs_of_steps(steps),
                .recv_wrapper_candidates = recv_pairs_of_steps(steps),
                .surface = endpoint_surface_of(p)};
  for (const auto& c : cells) {
    g.route_keys.push_back(c.route_key);
  }
  return g;
}

}  // namespace

Round_graph terminating_round_graph(const Protocol& p) {
  return round_graph(p, Round_mode::terminating);
}

Round_graph looping_round_graph(const Protocol& p) { return round_graph(p, Round_mode::looping); }

// The mode only picks which builder runs; both share round_graph.
std::optional<Round_graph> round_graph_of_linear_round(const Linear_round& round) {
  if (!implemented_fragmentb(round.protocol)) {
    return std::nullopt;
  }
  return round.mode == Round_mode::terminating ? terminating_round_graph(round.protocol)
                                               : looping_round_graph(round.protocol);
}

// ---------------------------------------------------------------- wire types of a round

std::optional<Wire_type> linear_carrier_wire(const Protocol& p) {
  // One envelope per action, sends and receives alike, in action order.
  std::vector<Wire_type> envelopes;
  for (const auto& a : p.actions) {
    envelopes.push_back(envelope_wire(a.payload));
  }
  return sum_wire(envelopes);
}

// Receive steps add nothing, so a protocol without sends has no aggregate.
std::optional<Wire_type> send_aggregate_wire(const Protocol& p) {
  std::vector<Wire_type> payloads;
  for (const auto& a : p.actions) {
    if (a.direction == Direction::send) {
      payloads.push_back(payload_wire(a.payload));
    }
  }
  return sum_wire(payloads);
}

// ---------------------------------------------------------------- images of a round

namespace {

// A term together with the description of its outputs, in output order.
struct Shaped {
  Term_ptr term{};
  std::vector<Boundary_wire> outputs{};
};

// Reorders the outputs of t (described by `wires`) into: the send payloads
// merged into one aggregate (when there are any), the receive payloads in step
// order, then every other wire in its current order.
Shaped shape_outputs(const Term_ptr& t, const std::vector<Boundary_wire>& wires) {
  // Partition of output positions into send aggregates, receive payloads and everything else.
  std::vector<std::size_t> sends;
  std::vector<std::size_t> recvs;
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < wires.size(); ++i) {
    if (wires[i].role == Wire_role::send_aggregate) {
      sends.push_back(i);
    } else if (wires[i].role == Wire_role::recv_payload) {
      recvs.push_back(i);
    } else {
      others.push_back(i);
    }
  }
  // Dereferences step, so every send_aggregate and recv_payload wire needs a step index; others
  // stay unsorted, in their current order.
  auto by_step = [&](std::size_t a, std::size_t b) { return *wires[a].step < *wires[b].step; };
  std::sort(sends.begin(), sends.end(), by_step);
  std::sort(recvs.begin(), recvs.end(), by_step);
  // order[j] is the old position of the wire that moves to position j.
  std::vector<std::size_t> order = sends;
  order.insert(order.end(), recvs.begin(), recvs.end());
  order.insert(order.end(), others.begin(), others.end());
  // With wires [done, recv@1, send@0, send@2], order is [2, 3, 1, 0]; merging the first two
  // outputs then gives [send_aggregate, recv@1, done].
  Term_ptr shaped = internal::then_permute(t, internal::types_of(wires), order);
  // then_merge_front leaves the term unchanged for fewer than two sends.
  shaped = internal::then_merge_front(shaped, sends.size());
  Shaped out{.term = shaped};
  if (!sends.empty()) {
    std::vector<Wire_type> members;
    for (std::size_t i : sends) {
      members.push_back(wires[i].type);
    }
    // The aggregate type is built from the member types in step order, also for a single send
    // where no merge stage was added.
    out.outputs.push_back(
        Boundary_wire{.role = Wire_role::send_aggregate, .type = merge_repeat_wire(members)});
  }
  for (std::size_t i : recvs) {
    out.outputs.push_back(wires[i]);
  }
  for (std::size_t i : others) {
    out.outputs.push_back(wires[i]);
  }
  return out;
}

// One Step_filter per cell, keyed by its step index and in cell order, matching cell_chain_term's
// rule that filters[k] serves cell k.
std::vector<Filter_spec> step_filters(const std::vector<Target_cell>& cells) {
  std::vector<Filter_spec> out;
  for (const auto& c : cells) {
    out.push_back(Step_filter{.step = c.route_key.step});
  }
  return out;
}

Boundary_wire feedback_wire() {
  return Boundary_wire{.role = Wire_role::feedback, .type = unit_wire()};
}

// The gate: [trigger, feedback] -> [inner_trigger], one trigger admitted per
// feedback token.
Term_ptr gate_term() {
  // A barrier joins the trigger with the feedback token and the left projection keeps the trigger
  // side as the inner trigger.
  return compose_term(barrier_term(unit_wire(), unit_wire()),
                      left_projection_term(unit_wire(), unit_wire()));
}

std::optional<Unit_feedback_closure_image> shell_image(const Protocol& p, Round_mode mode) {
  // No steps means nothing to gate.
  if (p.actions.empty()) {
    return std::nullopt;
  }
  Wire_type unit = unit_wire();
  // [entry, inner_done, feedback] -> [entry, feedback, inner_done]
  Term_ptr reorder = permutation_term({unit, unit, unit}, {0, 2, 1});
  // Terminating: copying inner_done yields done and feedback; looping: inner_done passes straight
  // on as the feedback.
  Term_ptr completion = mode == Round_mode::terminating ? copy_term(unit) : id_term({unit});
  // After the reorder the gate gets [entry, feedback] and completion gets inner_done, so the
  // outputs are the gate's inner_trigger then completion's [done, feedback] or [feedback], as
  // listed below.
  Morphism_image open{.term = boundary_compose_term(reorder, par(gate_term(), completion))};
  open.boundary.inputs = {Boundary_wire{.role = Wire_role::trigger, .type = unit},
                          Boundary_wire{.role = Wire_role::inner_done, .type = unit},
                          feedback_wire()};
  open.boundary.outputs = {Boundary_wire{.role = Wire_role::inner_trigger, .type = unit}};
  if (mode == Round_mode::terminating) {
    open.boundary.outputs.push_back(Boundary_wire{.role = Wire_role::done, .type = unit});
  }
  open.boundary.outputs.push_back(feedback_wire());
  // Seeded because the gate needs a feedback token before it admits the first trigger.
  return Unit_feedback_closure_image{.open = std::move(open), .seeded = true};
}

}  // namespace

Morphism_image grouped_body_morphism_image_of_target_cells(const std::vector<Target_cell>& cells,
                                                           const Wire_type& carrier) {
  // The body sits behind the gate, so it is entered by the inner trigger, not the round trigger.
  Boundary_wire trigger{.role = Wire_role::inner_trigger, .type = unit_wire()};
  // No cells: no carrier input and the identity from inner_trigger to inner_done.
  if (cells.empty()) {
    return Morphism_image{.term = id_term({unit_wire()}),
                          .boundary = {.inputs = {trigger},
                                       .outputs = {Boundary_wire{.role = Wire_role::inner_done,
                                                                 .type = unit_wire()}}}};
  }
  Term_ptr chain = internal::cell_chain_term(cells, carrier, step_filters(cells));
  // cell_chain_outputs describes the chain's wires so shape_outputs can group sends and receives.
  Shaped shaped = shape_outputs(chain, internal::cell_chain_outputs(cells));
  return Morphism_image{
      .term = shaped.term,
      .boundary = {.inputs = {Boundary_wire{.role = Wire_role::carrier, .type = carrier}, trigger},
                   .outputs = shaped.outputs}};
}

std::optional<Unit_feedback_closure_image> terminating_shell_morphism_image_option_of_protocol(
    const Protocol& p) {
  return shell_image(p, Round_mode::terminating);
}

std::optional<Unit_feedback_closure_image> looping_feedback_ready_morphism_image_option_of_protocol(
    const Protocol& p) {
  return shell_image(p, Round_mode::looping);
}

std::optional<Morphism_image> linear_sluiceway_morphism_image_of_linear_round(
    const Linear_round& round) {
  // Outside the fragment nothing is built.
  if (!implemented_fragmentb(round.protocol)) {
    return std::nullopt;
  }
  Wire_type unit = unit_wire();
  // The empty protocol is the identity trigger -> done for both modes, with no carrier and no
  // feedback.
  if (round.protocol.actions.empty()) {
    return Morphism_image{
        .term = id_term({unit}),
        .boundary = {.inputs = {Boundary_wire{.role = Wire_role::trigger, .type = unit}},
                     .outputs = {Boundary_wire{.role = Wire_role::done, .type = unit}}}};
  }
  // The actions are non-empty here, so the carrier exists.
  Wire_type carrier = *linear_carrier_wire(round.protocol);
  auto cells = target_cells_of_protocol(round.protocol);
  // [carrier, trigger, feedback] -> [carrier, inner_trigger]
  Term_ptr admit = par(id_term({carrier}), gate_term());
  // cell_chain_term needs non-empty cells, which holds because the protocol has actions.
  Term_ptr chain = internal::cell_chain_term(cells, carrier, step_filters(cells));
  // The chain ends [inner_done, payloads...]; the inner done token completes
  // the round: copied to done and the feedback (terminating), or only fed
  // back (looping).
  auto wires = internal::cell_chain_outputs(cells);
  // Everything after the first chain output, which is inner_done.
  std::vector<Wire_type> payloads;
  for (std::size_t i = 1; i < wires.size(); ++i) {
    payloads.push_back(wires[i].type);
  }
  std::vector<Boundary_wire> completed;
  Term_ptr body = compose_term(admit, chain);
  // Terminating: copy inner_done into done and feedback while the payloads pass unchanged;
  // completed lists them in that order.
  if (round.mode == Round_mode::terminating) {
    body = compose_term(body, par(copy_term(unit), id_term(payloads)));
    completed.push_back(Boundary_wire{.role = Wire_role::done, .type = unit});
  }
  completed.push_back(feedback_wire());
  // Skips inner_done, which has become done and feedback above.
  completed.insert(completed.end(), wires.begin() + 1, wires.end());
  // For a terminating [send A, recv B], completed is [done, feedback, send@0, recv@1] and shaping
  // gives [send_aggregate, recv@1, done, feedback].
  Shaped shaped = shape_outputs(body, completed);
  return Morphism_image{
      .term = shaped.term,
      .boundary = {
          .inputs = {Boundary_wire{.role = Wire_role::carrier, .type = carrier},
                     Boundary_wire{.role = Wire_role::trigger, .type = unit}, feedback_wire()},
          .outputs = shaped.outputs}};
}

std::optional<Compiler_image> current_compiler_image_of_linear_round(const Linear_round& round) {
  auto image = linear_sluiceway_morphism_image_of_linear_round(round);
  if (!image) {
    return std::nullopt;
  }
  // The empty protocol has no feedback wire, so its image stays open and plain.
  if (round.protocol.actions.empty()) {
    return Compiler_image{*image};
  }
  // Rounds with steps are closed over their feedback wire with a seeded token.
  return Compiler_image{Unit_feedback_closure_image{.open = *image, .seeded = true}};
}

std::optional<Unit_feedback_closure_image> looping_closed_closure_image_of_linear_round(
    const Linear_round& round) {
  // Terminating rounds give nothing even when their image is closed.
  if (round.mode != Round_mode::looping) {
    return std::nullopt;
  }
  auto image = current_compiler_image_of_linear_round(round);
  if (!image) {
    return std::nullopt;
  }
  // An empty looping round compiles to the plain identity image, so it yields nothing here.
  if (const auto* closed = std::get_if<Unit_feedback_closure_image>(&*image)) {
    return *closed;
  }
  return std::nullopt;
}

std::optional<Morphism_image> done_observer_morphism_image_of_protocol_for(
    const Protocol& p, const std::vector<std::size_t>& observed) {
  if (!implemented_fragmentb(p)) {
    return std::nullopt;
  }
  auto recvs = recv_pairs_of_steps(linearise(p));
  // Each entry must be a receive index not seen earlier in the list; an empty list passes and
  // gives no outputs.
  for (std::size_t i = 0; i < observed.size(); ++i) {
    bool is_recv = std::any_of(recvs.begin(), recvs.end(),
                               [&](const Payload_pair& r) { return r.index == observed[i]; });
    // Searches only the entries before i, so the first occurrence of a value passes and the second
    // fails.
    bool repeated = std::find(observed.begin(), observed.begin() + static_cast<std::ptrdiff_t>(i),
                              observed[i]) != observed.begin() + static_cast<std::ptrdiff_t>(i);
    if (!is_recv || repeated) {
      return std::nullopt;
    }
  }
  Morphism_image image;
  std::vector<Term_ptr> parts;
  std::vector<std::size_t> in_step_order;
  // Every receive step gets an input, observed or not, in step order.
  for (const auto& r : recvs) {
    image.boundary.inputs.push_back(Boundary_wire{
        .role = Wire_role::recv_payload, .type = payload_wire(r.payload), .step = r.index});
    if (std::find(observed.begin(), observed.end(), r.index) != observed.end()) {
      // in_step_order records observed indices in the order their unit tokens leave the tensor.
      parts.push_back(map_term(payload_wire(r.payload), Unit_token{}));
      in_step_order.push_back(r.index);
    } else {
      parts.push_back(discard_term(payload_wire(r.payload)));
    }
  }
  // The observers come out in step order; reorder them into the order asked.
  std::vector<std::size_t> order;
  // order[j] is the position of observed[j] among the tokens: receives at 1, 3, 4 observed as [4,
  // 1] give in_step_order [1, 4] and order [1, 0].
  for (std::size_t o : observed) {
    order.push_back(static_cast<std::size_t>(
        std::find(in_step_order.begin(), in_step_order.end(), o) - in_step_order.begin()));
    image.boundary.outputs.push_back(
        Boundary_wire{.role = Wire_role::done_observer, .type = unit_wire(), .step = o});
  }
  // The permutation is typed by one unit wire per observed step, the outputs of the maps.
  image.term = internal::then_permute(tensor_all(parts),
                                      std::vector<Wire_type>(observed.size(), unit_wire()), order);
  return image;
}

std::optional<Morphism_image> terminating_done_observer_morphism_image_of_linear_round_for(
    const Linear_round& round, const std::vector<std::size_t>& observed) {
  // Looping rounds have no done observers here.
  if (round.mode != Round_mode::terminating) {
    return std::nullopt;
  }
  return done_observer_morphism_image_of_protocol_for(round.protocol, observed);
}

}  // namespace session_core
