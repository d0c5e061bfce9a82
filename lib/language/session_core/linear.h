// Linear rounds: the numbered steps of a protocol, the ports an endpoint
// exports, the implemented fragment, which step waits for which, the per-step
// target cells, the round graph, the wrapper views, and the morphism images of
// a round (its body, its shells and its done observers).
// Pure functions over immutable values; total, partiality as std::optional.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "lib/language/session_core/terms.h"
#include "lib/language/session_core/types.h"

namespace session_core {

// ---------------------------------------------------------------- steps and exports

// A numbered step: direction, payload, index (from 0 in protocol order).
struct Step {
  Direction direction = Direction::send;
  Primitive_type payload{};
  std::size_t index = 0;

  friend bool operator==(const Step&, const Step&) = default;
};

// The steps of p numbered from `start`.
std::vector<Step> linearise_from(std::size_t start, const Protocol& p);
// The steps of p numbered from 0.
std::vector<Step> linearise(const Protocol& p);
std::size_t step_count(const Protocol& p);

enum class Export_kind { trigger, done, send, recv, done_step };

// A port an endpoint exports. Step exports carry the payload and step index;
// trigger and done carry neither.
struct Export {
  Export_kind kind = Export_kind::trigger;
  std::optional<Primitive_type> payload{};
  std::optional<std::size_t> index{};

  friend bool operator==(const Export&, const Export&) = default;
};

// trigger, done, then per step in order: send(P, i) for a send step;
// recv(P, i) followed by done_step(P, i) for a receive step.
std::vector<Export> endpoint_exports(const Protocol& p);

enum class Port_kind { send, recv, done_step };

// The public key of a step export: (kind, payload type).
struct Public_key {
  Port_kind kind = Port_kind::send;
  Primitive_type payload{};

  friend bool operator==(const Public_key&, const Public_key&) = default;
};

// Nothing for trigger and done.
std::optional<Public_key> public_key_of_export(const Export& e);

// The public keys of the exports of p, in export order.
std::vector<Public_key> public_keys_of_protocol(const Protocol& p);

// Whether no key occurs twice.
bool no_duplicate_public_port_keys(const std::vector<Public_key>& keys);

// Whether p is inside the implemented fragment: its public keys are pairwise
// distinct (no two send steps, and no two receive steps, carry equal types).
bool implemented_fragmentb(const Protocol& p);

// The steps, the exports and the indices of the receive steps.
struct Endpoint_surface {
  std::vector<Step> steps{};
  std::vector<Export> exports{};
  std::vector<std::size_t> recv_indices{};

  friend bool operator==(const Endpoint_surface&, const Endpoint_surface&) = default;
};

Endpoint_surface endpoint_surface_of(const Protocol& p);

// The surface when p is inside the implemented fragment, nothing otherwise.
std::optional<Endpoint_surface> compile_endpoint_surface(const Protocol& p);

// ---------------------------------------------------------------- interface plan

// A payload type with the index of its step.
struct Payload_pair {
  Primitive_type payload{};
  std::size_t index = 0;

  friend bool operator==(const Payload_pair&, const Payload_pair&) = default;
};

// The done-step exports of the receive steps, in step order.
std::vector<Payload_pair> attach_done_observers(const std::vector<Step>& steps);

// The (payload, index) pairs of the send (receive) steps, in order.
std::vector<Payload_pair> send_pairs_of_steps(const std::vector<Step>& steps);
std::vector<Payload_pair> recv_pairs_of_steps(const std::vector<Step>& steps);

// Whether the payload types of the pairs are pairwise distinct.
bool no_duplicate_pair_payload_typesb(const std::vector<Payload_pair>& pairs);

// Whether both the send pairs and the receive pairs are free of duplicate
// payload types (the condition for distinct public wrapper ports).
bool admissible_boundary_viewsb(const std::vector<Payload_pair>& send_pairs,
                                const std::vector<Payload_pair>& recv_pairs);

// What an endpoint shows: its steps (the step keys), send and receive pairs,
// receive indices, done observers, and the boundary of its compiled round
// (the boundary of linear_sluiceway_morphism_image_of_linear_round without the
// feedback wires: inputs [carrier (when there are steps), trigger], outputs
// [send_aggregate (when some step sends), recv_payload per receive step,
// done (terminating rounds and the empty protocol)]).
struct Endpoint_interface_plan {
  std::vector<Step> step_keys{};
  std::vector<Payload_pair> send_pairs{};
  std::vector<Payload_pair> recv_pairs{};
  std::vector<std::size_t> recv_indices{};
  std::vector<Payload_pair> done_observers{};
  Boundary declared_boundary{};

  friend bool operator==(const Endpoint_interface_plan&, const Endpoint_interface_plan&) = default;
};

// The plan of a terminating round of p, when p is in the implemented fragment.
std::optional<Endpoint_interface_plan> endpoint_interface_plan_of_protocol(const Protocol& p);

// The plan of the round, when its protocol is in the implemented fragment.
std::optional<Endpoint_interface_plan> endpoint_interface_plan_of_linear_round(
    const Linear_round& round);

// ---------------------------------------------------------------- barrier plans and shells

// A stage: the step and the frontier it waits for (nothing: the round's
// trigger; else the index of an earlier step).
struct Barrier_stage {
  std::optional<std::size_t> frontier{};
  Step step{};

  friend bool operator==(const Barrier_stage&, const Barrier_stage&) = default;
};

using Barrier_plan = std::vector<Barrier_stage>;

// The serial plan: the first step waits for `frontier`, each later one for
// the step before it.
Barrier_plan barrier_plan_from(std::optional<std::size_t> frontier, const std::vector<Step>& steps);

// The index of the last step; nothing for no steps.
std::optional<std::size_t> terminal_completion_frontier(const std::vector<Step>& steps);

// How a round is entered: by the external trigger (terminating) or by the
// re-arming token (looping).
enum class Shell_entry { trigger, arm };

struct Round_shell {
  Round_mode mode = Round_mode::terminating;
  Shell_entry entry = Shell_entry::trigger;
  Barrier_plan plan{};
  std::optional<std::size_t> completion{};

  friend bool operator==(const Round_shell&, const Round_shell&) = default;
};

Round_shell serial_terminating_round_shell_of_steps(const std::vector<Step>& steps);
Round_shell looping_round_shell_of_steps(const std::vector<Step>& steps);
Round_shell round_shell_of_linear_round(const Linear_round& round);

// The two routes of a receive step.
enum class Split_route { payload, done };

struct Split_step {
  Step step{};
  Split_route route = Split_route::payload;

  friend bool operator==(const Split_step&, const Split_step&) = default;
};

// For each receive step in order: its payload route, then its done route.
std::vector<Split_step> recv_done_split_steps(const std::vector<Step>& steps);

// ---------------------------------------------------------------- target cells and round graph

// How a step's envelope is picked out of the carrier: by its step index.
struct Route_key {
  std::size_t step = 0;
  Direction direction = Direction::send;
  Primitive_type payload{};

  friend bool operator==(const Route_key&, const Route_key&) = default;
};

struct Target_cell {
  Route_key route_key{};
  Payload_projection projection{};
  Barrier_stage stage{};

  friend bool operator==(const Target_cell&, const Target_cell&) = default;
};

Barrier_stage target_cell_barrier_stage(const Target_cell& cell);
Route_key target_stage_route_key(const Barrier_stage& stage);
Payload_projection target_payload_projection_of_step(const Step& step);

// One cell per step, from the serial plan.
std::vector<Target_cell> target_cells_of_protocol(const Protocol& p);

// What the public wrapper of a round exposes.
struct Wrapper_view {
  std::vector<std::size_t> send_indices{};
  std::vector<std::size_t> recv_indices{};
  std::vector<Payload_pair> done_observers{};

  friend bool operator==(const Wrapper_view&, const Wrapper_view&) = default;
};

Wrapper_view wrapper_view_of_protocol(const Protocol& p);
Wrapper_view wrapper_view_of_target_cells(const std::vector<Target_cell>& cells);

// The public wrapper surface of a round: its send and receive ports, receive
// indices and done observers. Exists for every linear round, inside the
// implemented fragment or not.
struct Wrapper_surface {
  Round_mode mode = Round_mode::terminating;
  std::vector<Payload_pair> send_ports{};
  std::vector<Payload_pair> recv_ports{};
  std::vector<std::size_t> recv_indices{};
  std::vector<Payload_pair> done_observers{};

  friend bool operator==(const Wrapper_surface&, const Wrapper_surface&) = default;
};

Wrapper_surface terminating_wrapper_of_protocol(const Protocol& p);
Wrapper_surface wrapper_surface_of_linear_round(const Linear_round& round);

struct Round_graph {
  Round_mode mode = Round_mode::terminating;
  std::vector<Target_cell> cells{};
  Wrapper_view wrapper_view{};
  std::vector<Route_key> route_keys{};
  Barrier_plan inner_barrier_plan{};
  // The payloads that reach the send aggregate, in step order.
  std::vector<Payload_pair> send_merge_inputs{};
  // The payloads delivered to receive wrappers, in step order.
  std::vector<Payload_pair> recv_wrapper_candidates{};
  Endpoint_surface surface{};

  friend bool operator==(const Round_graph&, const Round_graph&) = default;
};

Round_graph terminating_round_graph(const Protocol& p);
Round_graph looping_round_graph(const Protocol& p);
// The graph of the round, when its protocol is in the implemented fragment.
std::optional<Round_graph> round_graph_of_linear_round(const Linear_round& round);

// ---------------------------------------------------------------- wire types of a round

// The carrier of a round: the sum of the envelope types of its steps (nothing
// for no steps).
std::optional<Wire_type> linear_carrier_wire(const Protocol& p);

// The send aggregate: the sum of the send payload types (nothing without a
// send step).
std::optional<Wire_type> send_aggregate_wire(const Protocol& p);

// ---------------------------------------------------------------- images of a round

// The step cells of a round between the carrier and its inner trigger.
// Inputs: [carrier (when there are cells), inner_trigger]. Outputs:
// [send_aggregate (when a cell sends), recv_payload per receive step in step
// order, inner_done]. Cell i keeps the carrier's envelopes of step i, joins
// each with the token it waits for (the inner trigger for the first cell,
// else the done token of the cell before), and releases its payload and its
// done token; the last done token is inner_done. Without cells the image is
// the identity from inner_trigger to inner_done. `carrier` is the carrier to
// type the cells by (linear_carrier_wire, or a wider one).
Morphism_image grouped_body_morphism_image_of_target_cells(const std::vector<Target_cell>& cells,
                                                           const Wire_type& carrier);

// The gate of a terminating round. Inputs: [trigger, inner_done, feedback];
// outputs: [inner_trigger, done, feedback]. A trigger is admitted (barrier
// with the feedback token, left projection) as the inner trigger; the inner
// done token is copied to done and to the feedback, so the next trigger waits
// for the current round. Closed with a seeded feedback channel. Nothing for
// the empty protocol (no steps to gate).
std::optional<Unit_feedback_closure_image> terminating_shell_morphism_image_option_of_protocol(
    const Protocol& p);

// The gate of a looping round. Inputs: [trigger (the arm token), inner_done,
// feedback]; outputs: [inner_trigger, feedback]: as the terminating gate, but
// the inner done token only re-arms the gate (no done output). Closed with a
// seeded feedback channel. Nothing for the empty protocol.
std::optional<Unit_feedback_closure_image> looping_feedback_ready_morphism_image_option_of_protocol(
    const Protocol& p);

// The whole round, open on its feedback wire. For a round with steps:
// inputs [carrier, trigger, feedback]; outputs [send_aggregate (when some step
// sends), recv_payload per receive step in step order, done (terminating
// rounds only), feedback]: the round's gate (a trigger admitted per feedback
// token) composed with its cells, the last done token copied to done and fed
// back (terminating) or only fed back (looping). For the empty
// protocol: inputs [trigger], outputs [done], the identity (also for a looping
// empty round). Nothing outside the implemented fragment.
std::optional<Morphism_image> linear_sluiceway_morphism_image_of_linear_round(
    const Linear_round& round);

// The compiled image of a round: the closure of its sluiceway image (seeded
// feedback) for a round with steps, the plain identity image for the empty
// protocol. Nothing outside the implemented fragment.
std::optional<Compiler_image> current_compiler_image_of_linear_round(const Linear_round& round);

// As current_compiler_image_of_linear_round, for looping rounds only.
std::optional<Unit_feedback_closure_image> looping_closed_closure_image_of_linear_round(
    const Linear_round& round);

// Done observers of the receive steps listed in `observed` (step indices).
// Inputs: one recv_payload wire per receive step of p, in step order; outputs:
// one done_observer unit wire per entry of `observed`, in that order. Each
// observed payload becomes one unit token (map null); unobserved ones are
// discarded. Nothing when p is outside the fragment, or when an entry is not
// the index of a receive step or occurs twice.
std::optional<Morphism_image> done_observer_morphism_image_of_protocol_for(
    const Protocol& p, const std::vector<std::size_t>& observed);

// As above for a terminating round only.
std::optional<Morphism_image> terminating_done_observer_morphism_image_of_linear_round_for(
    const Linear_round& round, const std::vector<std::size_t>& observed);

}  // namespace session_core
