// Flat choices: a choice at the top of a protocol whose branches are linear
// rounds. Their graph, public contract, wrapper view, single-entry contract,
// whole-input shapes, compiler image summary and morphism images (the choice
// network and its live ingress), and the selection of the compiler image for
// a classified source object.
// Pure functions over immutable values; total, partiality as std::optional.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "lib/language/session_core/linear.h"
#include "lib/language/session_core/terms.h"
#include "lib/language/session_core/types.h"

namespace session_core {

// Where a branch's done token goes: to the parent's done (terminating
// branches) or nowhere (looping branches re-arm themselves).
enum class Done_route { parent, discard };

struct Labelled_pairs {
  std::string label{};
  std::vector<Payload_pair> pairs{};

  friend bool operator==(const Labelled_pairs&, const Labelled_pairs&) = default;
};

struct Labelled_steps {
  std::string label{};
  std::vector<Step> steps{};

  friend bool operator==(const Labelled_steps&, const Labelled_steps&) = default;
};

// A send step of some branch that feeds the parent's control input.
struct Contributor {
  std::string label{};
  Payload_pair pair{};

  friend bool operator==(const Contributor&, const Contributor&) = default;
};

struct Choice_branch_graph {
  std::string label{};
  Round_graph graph{};

  friend bool operator==(const Choice_branch_graph&, const Choice_branch_graph&) = default;
};

// Branches appear in source order everywhere.
struct Choice_graph {
  Choice_kind kind = Choice_kind::select;
  std::vector<Choice_branch_graph> branches{};
  std::vector<Labelled_steps> step_keys{};
  std::vector<Labelled_pairs> send_families{};
  std::vector<Labelled_pairs> recv_families{};
  // The parent's trigger is dropped: each branch is triggered by its own entry.
  bool parent_trigger_discarded = true;
  std::vector<std::string> self_trigger_labels{};
  std::vector<Contributor> parent_ctrl_in_contributors{};
  std::vector<std::string> done_to_parent_labels{};
  std::vector<std::string> done_to_discard_labels{};

  friend bool operator==(const Choice_graph&, const Choice_graph&) = default;
};

// Nothing when some branch is outside the implemented fragment, there are no
// branches, or two branches share a label.
std::optional<Choice_graph> choice_graph_of_flat_choice(const Flat_choice& c);

struct Choice_public_branch {
  std::string label{};
  std::vector<Payload_pair> send_family{};
  std::vector<Payload_pair> recv_family{};
  Done_route done = Done_route::parent;

  friend bool operator==(const Choice_public_branch&, const Choice_public_branch&) = default;
};

struct Choice_public_contract {
  Choice_kind kind = Choice_kind::select;
  std::vector<Choice_public_branch> branches{};

  friend bool operator==(const Choice_public_contract&, const Choice_public_contract&) = default;
};

std::optional<Choice_public_contract> choice_public_contract_of_flat_choice(const Flat_choice& c);

// How a branch is entered through the choice's single public input: by the
// payload of its first send step (first_send) when it has one, otherwise by a
// unit value (a sendless entry). send_count counts the branch's send steps;
// the whole input supports branches with at most one.
struct Entry_shape {
  Primitive_type entry{};
  std::optional<Payload_pair> first_send{};
  std::size_t send_count = 0;

  friend bool operator==(const Entry_shape&, const Entry_shape&) = default;
};

Entry_shape entry_shape_of_linear_round(const Linear_round& round);

struct Choice_wrapper_branch {
  std::string label{};
  Entry_shape entry{};
  std::vector<Payload_pair> recv_family{};
  Done_route done = Done_route::parent;

  friend bool operator==(const Choice_wrapper_branch&, const Choice_wrapper_branch&) = default;
};

struct Choice_wrapper_view {
  std::vector<Choice_wrapper_branch> branches{};

  friend bool operator==(const Choice_wrapper_view&, const Choice_wrapper_view&) = default;
};

std::optional<Choice_wrapper_view> choice_wrapper_view_of_flat_choice(const Flat_choice& c);

// Who owns the entry: this side (select) or the peer (offer).
enum class Entry_owner { self, peer };

// One ingress case per branch: its entry type, the index of its first send
// step (absent for a sendless case), its send count, and whether its label is
// routed to the receive tagger (the branch has receive steps).
struct Choice_case {
  std::string label{};
  Primitive_type entry{};
  std::optional<std::size_t> send_step{};
  std::size_t send_count = 0;
  bool label_routed = false;

  friend bool operator==(const Choice_case&, const Choice_case&) = default;
};

struct Choice_single_entry_contract {
  Entry_owner owner = Entry_owner::self;
  std::vector<Choice_case> cases{};

  friend bool operator==(const Choice_single_entry_contract&,
                         const Choice_single_entry_contract&) = default;
};

std::optional<Choice_single_entry_contract> choice_single_entry_contract_of_flat_choice(
    const Flat_choice& c);

// The whole input: one public input whose value selects a branch by its type.
// Exists only when the cases' entry types are pairwise distinct.
struct Whole_input_case_shape {
  std::string label{};
  Primitive_type entry{};

  friend bool operator==(const Whole_input_case_shape&, const Whole_input_case_shape&) = default;
};

// The position of a case's entry type among the whole input's variants.
struct Whole_input_case_slot {
  std::string label{};
  std::size_t slot = 0;
  std::optional<std::size_t> send_step{};

  friend bool operator==(const Whole_input_case_slot&, const Whole_input_case_slot&) = default;
};

// The variants of the whole input type, sorted by primitive_type_compare
// (one variant: the type itself; several: their sum).
struct Whole_input_value_shape {
  std::vector<Primitive_type> variants{};

  friend bool operator==(const Whole_input_value_shape&, const Whole_input_value_shape&) = default;
};

std::optional<std::vector<Whole_input_case_shape>> choice_whole_input_case_shapes_of_flat_choice(
    const Flat_choice& c);
std::optional<std::vector<Whole_input_case_slot>> choice_whole_input_case_slots_of_flat_choice(
    const Flat_choice& c);
std::optional<Whole_input_value_shape> choice_whole_input_value_shape_of_flat_choice(
    const Flat_choice& c);

// Per case, the route envelope its entry becomes: labelled_envelope(entry).
struct Entry_route {
  std::string label{};
  Wire_type route{};

  friend bool operator==(const Entry_route&, const Entry_route&) = default;
};

std::optional<std::vector<Entry_route>> choice_entry_route_summary_of_flat_choice(
    const Flat_choice& c);

// The ingress carrier of the choice network: the sum of the labelled envelopes
// of every step of every branch and of the sendless entries.
std::optional<Wire_type> choice_ingress_carrier_wire(const Flat_choice& c);

// What the compiled choice exposes: its inner boundary (the boundary of
// choice_sluiceway_morphism_image_of_flat_choice), the recv blocks (receive
// pairs by branch), contributors, done routing and occupancy.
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

  friend bool operator==(const Choice_compiler_image_summary&,
                         const Choice_compiler_image_summary&) = default;
};

std::optional<Choice_compiler_image_summary> choice_compiler_image_summary_of_flat_choice(
    const Flat_choice& c);

// The choice network. Inputs: [carrier (choice_ingress_carrier_wire), trigger].
// Outputs: [send_aggregate (when some branch sends), recv_payload per
// receive step of each branch (branch order, then step order; labelled), done].
// The parent trigger is discarded; the carrier is copied to every branch and
// label-filtered; each branch is triggered by its entry envelopes (its first
// send step's envelope, or the sendless entry {__label, __step: 0, payload:
// null}) and runs its cells as a linear round; the done tokens of terminating
// branches are merged into done (an `empty` done when no branch terminates).
// Nothing when the choice graph or whole-input view is absent, or when a
// sendless branch's first receive carries unit or json (its payload could not
// be told apart from the entry marker).
std::optional<Morphism_image> choice_sluiceway_morphism_image_of_flat_choice(const Flat_choice& c);

// ---------------------------------------------------------------- live ingress

// Inputs: [whole_input]; outputs: [route]: each value is narrowed to its case
// and mapped to the case's route envelope; the routes are merged.
std::optional<Morphism_image>
choice_live_top_level_internal_input_route_morphism_image_of_flat_choice(const Flat_choice& c);

// Inputs: [trigger, whole_input]; outputs: [trigger (the network's), label]:
// each public value is admitted with one trigger token; the labels of the
// label-routed cases are merged into label (an `empty` label stream when no
// case is label-routed).
std::optional<Morphism_image> choice_live_top_level_ingress_label_morphism_image_of_flat_choice(
    const Flat_choice& c);

// Inputs: [trigger, whole_input]; outputs: [trigger (the network's), label,
// route]: as the label image, with the routes of all cases merged into route.
std::optional<Morphism_image> choice_live_top_level_ingress_morphism_image_of_flat_choice(
    const Flat_choice& c);

// The type of the route output of the ingress images (the image carrier).
std::optional<Wire_type> choice_live_top_level_ingress_image_route_type_of_flat_choice(
    const Flat_choice& c);

// The type the choice network accepts on its carrier (the live carrier).
std::optional<Wire_type> choice_live_top_level_ingress_route_type_of_flat_choice(
    const Flat_choice& c);

// Whether the live route type accepts every variant of the image route type.
bool choice_live_top_level_ingress_live_route_accepts_image_route_type(const Wire_type& live,
                                                                       const Wire_type& image);

enum class Bridge_mode { route_image, label_image_only };

// The bridge mode: route_image when the whole input exists (every case is
// sendless or single-send, entry types distinct); nothing otherwise. (This core never classifies a
// choice as label_image_only.)
std::optional<Bridge_mode> choice_live_top_level_internal_input_bridge_mode_of_flat_choice(
    const Flat_choice& c);

// Whether some branch both sends and receives one payload type.
std::optional<bool> choice_live_top_level_send_recv_overlap_of_flat_choice(const Flat_choice& c);

// ---------------------------------------------------------------- source objects

// The compiler image of a classified protocol: a linear round's
// current_compiler_image_of_linear_round, or a choice's sluiceway image.
std::optional<Compiler_image> current_compiler_image_of_current_source_object(
    const Source_object& o);

}  // namespace session_core
