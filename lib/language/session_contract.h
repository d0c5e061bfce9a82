// Protocol contracts: which session types the protocol compiler accepts and
// how they are classified (a linear round or a flat choice), the conversion of
// message types to and from the core's payload types, the envelope record
// types, and one entry point per derived view of a protocol: each converts the
// session type for the core (lib/language/session_core), calls it, and
// converts the answer back (payload types to type_expr, indices to int).
// Every entry point answers nothing exactly when the protocol falls outside
// the classification its view needs. Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/language/session_core/linear_endpoints.h"
#include "lib/language/syntax.h"
#include "lib/language/validation.h"

namespace language::session_contract {

// ---------------------------------------------------------------- envelopes

// { __step: int, payload: T }, both fields required.
syntax::Type_expr_ptr linear_envelope_type(const syntax::Type_expr_ptr& payload);

// { __label: string, __step: int, payload: T }, all fields required.
syntax::Type_expr_ptr labelled_choice_envelope_type(const syntax::Type_expr_ptr& payload);

// A total structural order on types (no names resolved): negative, zero or
// positive. Zero exactly for structurally equal types; sums and all other
// lists compare member by member in order.
int compare_type_expr(const syntax::Type_expr_ptr& a, const syntax::Type_expr_ptr& b);

// The type of a carrier of the given types: sorted by compare_type_expr and
// deduplicated; none gives nothing, one gives itself, several a Sum of them in
// sorted order.
std::optional<syntax::Type_expr_ptr> sum_type_of_types(std::vector<syntax::Type_expr_ptr> types);

// ---------------------------------------------------------------- message types

// The core payload type of a message type: Unit, Prim, Record (every field
// convertible), List, Named (its definition, converted; unknown or recursive
// names are rejected) and Product of two or more factors. Nothing for
// anything else (Stream, Sum, a Product of fewer than two factors).
std::optional<session_core::Primitive_type> primitive_of_type_expr(const validation::Type_env& env,
                                                                   const syntax::Type_expr_ptr& t);

// The type_expr of a core payload type (names are not restored).
syntax::Type_expr_ptr type_expr_of_primitive(const session_core::Primitive_type& p);

// The type_expr of a core wire type: a payload's type, the envelope records,
// a Sum of the variants (in the core's order), a Product for a pair.
syntax::Type_expr_ptr type_expr_of_wire(const session_core::Wire_type& w);

// ---------------------------------------------------------------- classification

struct Protocol_and_mode {
  session_core::Protocol protocol{};
  session_core::Round_mode mode = session_core::Round_mode::terminating;
};

// The chain of Send/Recv steps ending in End (terminating) or Loop (looping).
// Nothing when a Select or Offer occurs, or a message type is unconvertible.
std::optional<Protocol_and_mode> protocol_and_mode_of_session_type(
    const validation::Type_env& env, const syntax::Session_type_ptr& s);

std::optional<session_core::Linear_round> linear_round_of_session_type(
    const validation::Type_env& env, const syntax::Session_type_ptr& s);

// A Select or Offer at the top whose every branch converts to a linear round.
std::optional<session_core::Flat_choice> flat_choice_of_session_type(
    const validation::Type_env& env, const syntax::Session_type_ptr& s);

// A linear round when that conversion succeeds, else a flat choice, else
// nothing.
std::optional<session_core::Source_object> current_compiler_source_object_of_session_type(
    const validation::Type_env& env, const syntax::Session_type_ptr& s);

// ---------------------------------------------------------------- converted views

struct Step {
  session_core::Direction direction = session_core::Direction::send;
  syntax::Type_expr_ptr payload{};
  int index = 0;
};

struct Payload_pair {
  syntax::Type_expr_ptr payload{};
  int index = 0;
};

struct Boundary_wire {
  session_core::Wire_role role = session_core::Wire_role::trigger;
  syntax::Type_expr_ptr type{};
  std::optional<int> step{};
  std::optional<std::string> label{};
};

struct Boundary {
  std::vector<Boundary_wire> inputs{};
  std::vector<Boundary_wire> outputs{};
};

struct Endpoint_interface_plan {
  std::vector<Step> step_keys{};
  std::vector<Payload_pair> send_pairs{};
  std::vector<Payload_pair> recv_pairs{};
  std::vector<int> recv_indices{};
  std::vector<Payload_pair> done_observers{};
  Boundary declared_boundary{};
};

struct Barrier_stage {
  std::optional<int> frontier{};
  Step step{};
};

struct Route_key {
  int step = 0;
  session_core::Direction direction = session_core::Direction::send;
  syntax::Type_expr_ptr payload{};
};

struct Target_cell {
  Route_key route_key{};
  // The payload type that map(payload) extracts.
  syntax::Type_expr_ptr projection{};
  Barrier_stage stage{};
};

struct Wrapper_view {
  std::vector<int> send_indices{};
  std::vector<int> recv_indices{};
  std::vector<Payload_pair> done_observers{};
};

struct Wrapper_surface {
  session_core::Round_mode mode = session_core::Round_mode::terminating;
  std::vector<Payload_pair> send_ports{};
  std::vector<Payload_pair> recv_ports{};
  std::vector<int> recv_indices{};
  std::vector<Payload_pair> done_observers{};
};

struct Round_graph {
  session_core::Round_mode mode = session_core::Round_mode::terminating;
  std::vector<Target_cell> cells{};
  Wrapper_view wrapper_view{};
  std::vector<Route_key> route_keys{};
  std::vector<Barrier_stage> inner_barrier_plan{};
  std::vector<Payload_pair> send_merge_inputs{};
  std::vector<Payload_pair> recv_wrapper_candidates{};
  std::vector<Step> steps{};
  std::vector<int> recv_indices{};
};

struct Labelled_pairs {
  std::string label{};
  std::vector<Payload_pair> pairs{};
};

struct Labelled_steps {
  std::string label{};
  std::vector<Step> steps{};
};

struct Contributor {
  std::string label{};
  Payload_pair pair{};
};

struct Choice_branch_graph {
  std::string label{};
  Round_graph graph{};
};

struct Choice_graph {
  session_core::Choice_kind kind = session_core::Choice_kind::select;
  std::vector<Choice_branch_graph> branches{};
  std::vector<Labelled_steps> step_keys{};
  std::vector<Labelled_pairs> send_families{};
  std::vector<Labelled_pairs> recv_families{};
  bool parent_trigger_discarded = true;
  std::vector<std::string> self_trigger_labels{};
  std::vector<Contributor> parent_ctrl_in_contributors{};
  std::vector<std::string> done_to_parent_labels{};
  std::vector<std::string> done_to_discard_labels{};
};

struct Choice_public_branch {
  std::string label{};
  std::vector<Payload_pair> send_family{};
  std::vector<Payload_pair> recv_family{};
  session_core::Done_route done = session_core::Done_route::parent;
};

struct Choice_public_contract {
  session_core::Choice_kind kind = session_core::Choice_kind::select;
  std::vector<Choice_public_branch> branches{};
};

struct Entry_shape {
  syntax::Type_expr_ptr entry{};
  std::optional<Payload_pair> first_send{};
  int send_count = 0;
};

struct Choice_wrapper_branch {
  std::string label{};
  Entry_shape entry{};
  std::vector<Payload_pair> recv_family{};
  session_core::Done_route done = session_core::Done_route::parent;
};

struct Choice_wrapper_view {
  std::vector<Choice_wrapper_branch> branches{};
};

struct Choice_case {
  std::string label{};
  syntax::Type_expr_ptr entry{};
  std::optional<int> send_step{};
  int send_count = 0;
  bool label_routed = false;
};

struct Choice_single_entry_contract {
  session_core::Entry_owner owner = session_core::Entry_owner::self;
  std::vector<Choice_case> cases{};
};

struct Whole_input_case_shape {
  std::string label{};
  syntax::Type_expr_ptr entry{};
};

struct Whole_input_case_slot {
  std::string label{};
  int slot = 0;
  std::optional<int> send_step{};
};

// The whole input type W is `type`: its one variant, or the Sum of its
// variants in order.
struct Whole_input_value_shape {
  std::vector<syntax::Type_expr_ptr> variants{};
  syntax::Type_expr_ptr type{};
};

struct Choice_compiler_image_summary {
  std::vector<Boundary_wire> internal_inputs{};
  std::vector<Boundary_wire> outputs{};
  bool parent_trigger_discarded = true;
  std::vector<std::string> self_trigger_labels{};
  std::vector<Labelled_pairs> recv_blocks{};
  std::vector<Contributor> contributors{};
  std::vector<std::string> done_to_parent_labels{};
  std::vector<std::string> done_to_discard_labels{};
  bool has_send_aggregate = false;
  bool has_done = true;
};

// Converters from the core's answers (exposed for the compiler's own checks).
Step convert_step(const session_core::Step& s);
std::vector<Step> convert_steps(const std::vector<session_core::Step>& s);
Payload_pair convert_pair(const session_core::Payload_pair& p);
std::vector<Payload_pair> convert_pairs(const std::vector<session_core::Payload_pair>& p);
Boundary_wire convert_boundary_wire(const session_core::Boundary_wire& w);
Boundary convert_boundary(const session_core::Boundary& b);
Endpoint_interface_plan convert_plan(const session_core::Endpoint_interface_plan& p);
Round_graph convert_round_graph(const session_core::Round_graph& g);
std::vector<Target_cell> convert_target_cells(const std::vector<session_core::Target_cell>& c);

// ---------------------------------------------------------------- entry points

// The numbered steps of a linear protocol.
std::optional<std::vector<Step>> linearise_session_type(const validation::Type_env& env,
                                                        const syntax::Session_type_ptr& s);

// The interface plan of a linear round inside the implemented fragment.
std::optional<Endpoint_interface_plan> endpoint_interface_plan_of_session_type(
    const validation::Type_env& env, const syntax::Session_type_ptr& s);

// The round graph of a linear round inside the implemented fragment.
std::optional<Round_graph> round_graph_of_session_type(const validation::Type_env& env,
                                                       const syntax::Session_type_ptr& s);

// The target cells of a linear round inside the implemented fragment.
std::optional<std::vector<Target_cell>> target_cells_of_session_type(
    const validation::Type_env& env, const syntax::Session_type_ptr& s);

// The public wrapper surface of any linear round (also outside the fragment).
std::optional<Wrapper_surface> current_wrapper_surface_of_session_type(
    const validation::Type_env& env, const syntax::Session_type_ptr& s);

std::optional<Choice_graph> choice_graph_of_session_type(const validation::Type_env& env,
                                                         const syntax::Session_type_ptr& s);
std::optional<Choice_public_contract> choice_public_contract_of_session_type(
    const validation::Type_env& env, const syntax::Session_type_ptr& s);
std::optional<Choice_wrapper_view> choice_wrapper_view_of_session_type(
    const validation::Type_env& env, const syntax::Session_type_ptr& s);
std::optional<Choice_single_entry_contract> choice_single_entry_contract_of_session_type(
    const validation::Type_env& env, const syntax::Session_type_ptr& s);
std::optional<Choice_compiler_image_summary> choice_compiler_image_summary_of_session_type(
    const validation::Type_env& env, const syntax::Session_type_ptr& s);

std::optional<std::vector<Whole_input_case_shape>> choice_whole_input_case_shapes_of_session_type(
    const validation::Type_env& env, const syntax::Session_type_ptr& s);
std::optional<std::vector<Whole_input_case_slot>> choice_whole_input_case_slots_of_session_type(
    const validation::Type_env& env, const syntax::Session_type_ptr& s);
std::optional<Whole_input_value_shape> choice_whole_input_value_shape_of_session_type(
    const validation::Type_env& env, const syntax::Session_type_ptr& s);

// The live ingress pieces of a flat choice (images as the core builds them;
// see session_core/choice.h for their boundaries).
std::optional<session_core::Morphism_image>
choice_live_top_level_ingress_morphism_image_of_session_type(const validation::Type_env& env,
                                                             const syntax::Session_type_ptr& s);
std::optional<session_core::Morphism_image>
choice_live_top_level_ingress_label_morphism_image_of_session_type(
    const validation::Type_env& env, const syntax::Session_type_ptr& s);
std::optional<session_core::Morphism_image>
choice_live_top_level_internal_input_route_morphism_image_of_session_type(
    const validation::Type_env& env, const syntax::Session_type_ptr& s);
// The carrier the choice network accepts (live route type).
std::optional<syntax::Type_expr_ptr> choice_live_top_level_ingress_route_type_of_session_type(
    const validation::Type_env& env, const syntax::Session_type_ptr& s);
// The carrier the ingress images produce (image route type).
std::optional<syntax::Type_expr_ptr> choice_live_top_level_ingress_image_route_type_of_session_type(
    const validation::Type_env& env, const syntax::Session_type_ptr& s);

// Whether every variant of `image` (flattened, names resolved in env) is a
// variant of `live` (type_eq).
bool choice_live_top_level_ingress_live_route_accepts_image_route_type(
    const validation::Type_env& env, const syntax::Type_expr_ptr& live,
    const syntax::Type_expr_ptr& image);

// A failure to classify the ingress bridge of a top-level choice.
class Choice_live_top_level_internal_input_bridge_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The five pieces gathered for the bridge classification.
struct Bridge_pieces {
  std::optional<session_core::Bridge_mode> mode{};
  std::optional<session_core::Morphism_image> direct_route_image{};
  std::optional<session_core::Morphism_image> label_image{};
  std::optional<syntax::Type_expr_ptr> image_route_type{};
  std::optional<syntax::Type_expr_ptr> live_route_type{};
  // true when the send and receive payload families overlap
  std::optional<bool> overlap{};
};

// The classification itself over gathered pieces (exposed so every failure
// can be tested). Returns the route image (route-image mode), the label image
// (label-image-only mode) or nothing (no mode). Throws
// Choice_live_top_level_internal_input_bridge_error with the messages
// "choice internal-input bridge %s missing for classified %s mode",
// "choice internal-input bridge classified as route-image, but the downstream
// live route carrier does not accept the image carrier",
// "top-level choice live ingress does not yet support overlapping send/recv
// route payload families" and "choice internal-input bridge classified as
// label-image-only, but the downstream live route carrier already accepts the
// image carrier".
std::optional<session_core::Morphism_image> classify_choice_live_top_level_internal_input_bridge(
    const validation::Type_env& env, const Bridge_pieces& pieces);

// The pieces of the session type's flat choice, then the classification
// above. Nothing for a session type that is not a flat choice.
std::optional<session_core::Morphism_image>
choice_live_top_level_internal_input_bridge_of_session_type(const validation::Type_env& env,
                                                            const syntax::Session_type_ptr& s);

// The morphism images (see session_core/linear.h and choice.h for their
// boundaries). sluiceway: the linear round's open sluiceway image or the
// choice's network image. current compiler image: the closed image the
// compiler realises. Looping closed closure: looping rounds with steps only.
// Terminating shell / looping feedback-ready: the gates of rounds with steps
// (the closure's open image). Done observers: `observed` lists receive step
// indices; the terminating variant answers for terminating rounds only.
std::optional<session_core::Morphism_image> sluiceway_morphism_image_of_session_type(
    const validation::Type_env& env, const syntax::Session_type_ptr& s);
std::optional<session_core::Compiler_image> current_compiler_image_of_session_type(
    const validation::Type_env& env, const syntax::Session_type_ptr& s);
std::optional<session_core::Unit_feedback_closure_image>
looping_closed_closure_image_of_session_type(const validation::Type_env& env,
                                             const syntax::Session_type_ptr& s);
std::optional<session_core::Unit_feedback_closure_image>
terminating_shell_morphism_image_of_session_type(const validation::Type_env& env,
                                                 const syntax::Session_type_ptr& s);
std::optional<session_core::Unit_feedback_closure_image>
looping_feedback_ready_morphism_image_of_session_type(const validation::Type_env& env,
                                                      const syntax::Session_type_ptr& s);
std::optional<session_core::Morphism_image>
terminating_done_observer_morphism_image_of_session_type_for(const validation::Type_env& env,
                                                             const syntax::Session_type_ptr& s,
                                                             const std::vector<int>& observed);
std::optional<session_core::Morphism_image> done_observer_morphism_image_of_session_type_for(
    const validation::Type_env& env, const syntax::Session_type_ptr& s,
    const std::vector<int>& observed);

// ---------------------------------------------------------------- bundle and readout cache

// Every core view of one classified source object, each computed once.
struct Current_compiler_source_bundle {
  session_core::Source_object object{};
  // linear rounds
  std::optional<session_core::Endpoint_interface_plan> plan{};
  std::optional<session_core::Round_graph> round_graph{};
  std::optional<std::vector<session_core::Target_cell>> target_cells{};
  std::optional<session_core::Wrapper_surface> wrapper_surface{};
  std::optional<session_core::Morphism_image> sluiceway_image{};
  std::optional<session_core::Unit_feedback_closure_image> terminating_shell_image{};
  std::optional<session_core::Unit_feedback_closure_image> looping_feedback_ready_image{};
  std::optional<session_core::Unit_feedback_closure_image> looping_closed_image{};
  // flat choices
  std::optional<session_core::Choice_graph> choice_graph{};
  std::optional<session_core::Choice_public_contract> choice_public_contract{};
  std::optional<session_core::Choice_wrapper_view> choice_wrapper_view{};
  std::optional<session_core::Choice_single_entry_contract> choice_single_entry_contract{};
  std::optional<session_core::Choice_compiler_image_summary> choice_compiler_image_summary{};
  std::optional<std::vector<session_core::Whole_input_case_shape>> whole_input_case_shapes{};
  std::optional<std::vector<session_core::Whole_input_case_slot>> whole_input_case_slots{};
  std::optional<session_core::Whole_input_value_shape> whole_input_value_shape{};
  // both
  std::optional<session_core::Compiler_image> current_compiler_image{};
};

// The bundle of the session type's source object; nothing when unsupported.
std::optional<Current_compiler_source_bundle> current_compiler_source_bundle_of_session_type(
    const validation::Type_env& env, const syntax::Session_type_ptr& s);

// The bundle's views converted to this layer's forms.
struct Current_compiler_source_readout_cache {
  Current_compiler_source_bundle bundle{};
  std::optional<std::vector<Step>> steps{};
  std::optional<Endpoint_interface_plan> plan{};
  std::optional<Round_graph> round_graph{};
  std::optional<std::vector<Target_cell>> target_cells{};
  std::optional<Wrapper_surface> wrapper_surface{};
  std::optional<Choice_graph> choice_graph{};
  std::optional<Choice_public_contract> choice_public_contract{};
  std::optional<Choice_wrapper_view> choice_wrapper_view{};
  std::optional<Choice_single_entry_contract> choice_single_entry_contract{};
  std::optional<Choice_compiler_image_summary> choice_compiler_image_summary{};
  std::optional<std::vector<Whole_input_case_shape>> whole_input_case_shapes{};
  std::optional<std::vector<Whole_input_case_slot>> whole_input_case_slots{};
  std::optional<Whole_input_value_shape> whole_input_value_shape{};
};

std::optional<Current_compiler_source_readout_cache>
current_compiler_source_readout_cache_of_session_type(const validation::Type_env& env,
                                                      const syntax::Session_type_ptr& s);

}  // namespace language::session_contract
