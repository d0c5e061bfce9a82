// Morphism terms: networks of primitive boxes (identity, swap, copy, discard,
// empty, seed, merges, barrier, projections, filters, maps) joined by
// sequential composition and tensor, over typed wires. A term describes the
// processes to emit; the language's morphism interpreter turns it into
// channels and spawns. Terms are immutable and shared through Term_ptr.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/language/session_core/types.h"

namespace session_core {

// ---------------------------------------------------------------- wire types

// What travels on a wire:
//   payload    a payload type (a token is the payload of unit);
//   envelope   {__step: int, payload: P};
//   labelled   {__label: string, __step: int, payload: P};
//   sum        a carrier of two or more distinct non-sum wire types, kept
//              sorted by wire_type_compare and without duplicates;
//   pair       a product (A, B), the output of a barrier.
enum class Wire_kind { payload, envelope, labelled, sum, pair };

struct Wire_type {
  Wire_kind kind = Wire_kind::payload;
  // payload, envelope, labelled: the payload type.
  Primitive_type payload{};
  // sum: the variants; pair: exactly two parts.
  std::vector<Wire_type> parts{};
};

Wire_type payload_wire(Primitive_type p);
// The wire of a unit token.
Wire_type unit_wire();
Wire_type string_wire();
Wire_type envelope_wire(Primitive_type p);
Wire_type labelled_envelope_wire(Primitive_type p);
Wire_type pair_wire(Wire_type a, Wire_type b);
// The carrier of the given wires: nested sums are flattened, the variants
// sorted and deduplicated; one variant gives itself. Empty input gives
// nothing.
std::optional<Wire_type> sum_wire(const std::vector<Wire_type>& variants);

bool wire_type_eqb(const Wire_type& a, const Wire_type& b);
int wire_type_compare(const Wire_type& a, const Wire_type& b);
bool operator==(const Wire_type& a, const Wire_type& b);

// The variants of a wire: the parts of a sum, else the wire itself.
std::vector<Wire_type> wire_variants(const Wire_type& w);

// Whether every variant of `inner` is a variant of `outer`.
bool wire_accepts(const Wire_type& outer, const Wire_type& inner);

// The output type of a merge of a and b: a when the two are equal, else the
// sum of the variants of both.
Wire_type merge_result_wire(const Wire_type& a, const Wire_type& b);

// A short readable text: "unit", "env(int)", "lenv(string)", "(unit, env(int))",
// "env(int) | env(string)".
std::string wire_type_text(const Wire_type& w);

// ---------------------------------------------------------------- box specifications

// Keeps the envelopes whose __step equals `step`. With exclude_null_payload,
// also drops the ones whose payload is null (an entry marker of a sendless
// choice branch shares step 0 with its first receive).
struct Step_filter {
  std::size_t step = 0;
  bool exclude_null_payload = false;

  friend bool operator==(const Step_filter&, const Step_filter&) = default;
};

// Keeps the labelled envelopes whose __label equals `label`.
struct Label_filter {
  std::string label{};

  friend bool operator==(const Label_filter&, const Label_filter&) = default;
};

// Keeps the entry envelopes of a choice branch: __step = step, and, for a
// sendless branch, payload = null.
struct Entry_filter {
  std::size_t step = 0;
  bool sendless = false;

  friend bool operator==(const Entry_filter&, const Entry_filter&) = default;
};

// Keeps the values of the whole choice input that belong to one case (its
// entry type); realised as a narrowing, not as an expression filter.
struct Whole_input_case_filter {
  Primitive_type entry{};

  friend bool operator==(const Whole_input_case_filter&, const Whole_input_case_filter&) = default;
};

using Filter_spec = std::variant<Step_filter, Label_filter, Entry_filter, Whole_input_case_filter>;

// map(payload): the payload of an envelope (or of any envelope of a carrier).
struct Payload_projection {
  Primitive_type payload{};

  friend bool operator==(const Payload_projection&, const Payload_projection&) = default;
};

// map(.): injects a wire into a wider sum carrier.
struct Send_aggregate_widening {
  Wire_type output{};

  friend bool operator==(const Send_aggregate_widening&, const Send_aggregate_widening&) = default;
};

// map(null): one unit token per value.
struct Unit_token {
  friend bool operator==(const Unit_token&, const Unit_token&) = default;
};

// map({__step: i, payload: .}): wraps a payload into the envelope of step i.
struct Envelope_wrap {
  std::size_t step = 0;

  friend bool operator==(const Envelope_wrap&, const Envelope_wrap&) = default;
};

// map({__label: L, __step: i, payload: .}), or, for a sendless case (no step),
// map({__label: L, __step: 0, payload: null}): a choice case's input as its
// labelled route envelope.
struct Case_to_route {
  std::string label{};
  std::optional<std::size_t> step{};

  friend bool operator==(const Case_to_route&, const Case_to_route&) = default;
};

// map(__label): the label of a labelled envelope.
struct Case_to_label {
  friend bool operator==(const Case_to_label&, const Case_to_label&) = default;
};

using Map_spec = std::variant<Payload_projection, Send_aggregate_widening, Unit_token,
                              Envelope_wrap, Case_to_route, Case_to_label>;

// The output wire of a map box with this spec on the given input wire, or
// nothing when the spec does not apply to it.
std::optional<Wire_type> map_output_wire(const Map_spec& spec, const Wire_type& input);

// The output wire of a filter box: the input itself (for a whole-input case
// filter: the case's entry payload wire, which must be a variant of the
// input), or nothing when the spec does not apply (a label filter on an
// unlabelled carrier, ...).
std::optional<Wire_type> filter_output_wire(const Filter_spec& spec, const Wire_type& input);

// ---------------------------------------------------------------- terms

// The input and output wires of a well-typed term.
struct Term_signature {
  std::vector<Wire_type> inputs{};
  std::vector<Wire_type> outputs{};

  friend bool operator==(const Term_signature&, const Term_signature&) = default;
};

struct Term;
using Term_ptr = std::shared_ptr<const Term>;

namespace term {
// k wires passed through unchanged.
struct Id {
  std::vector<Wire_type> wires{};
};
// (a, b) -> (b, a).
struct Swap {
  Wire_type a{};
  Wire_type b{};
};
// Output j carries input order[j]; order is a permutation of 0..n-1.
struct Permutation {
  std::vector<Wire_type> wires{};
  std::vector<std::size_t> order{};
};
// w -> (w, w).
struct Copy {
  Wire_type wire{};
};
// w -> nothing.
struct Discard {
  Wire_type wire{};
};
// nothing -> w, ending at once.
struct Empty {
  Wire_type wire{};
};
// nothing -> unit, one token at start.
struct Seed_unit {};
// (a, b) -> merge_result_wire(a, b), forwarding values as they arrive.
struct Merge {
  Wire_type a{};
  Wire_type b{};
};
// As Merge, on a feedback loop: a is the entry, b the value coming around.
struct Feedback_merge {
  Wire_type a{};
  Wire_type b{};
};
// (a, b) -> pair(a, b), one value of each joined.
struct Barrier {
  Wire_type a{};
  Wire_type b{};
};
// pair(a, b) -> a.
struct Left_projection {
  Wire_type a{};
  Wire_type b{};
};
// pair(a, b) -> b.
struct Right_projection {
  Wire_type a{};
  Wire_type b{};
};
// w -> w, keeping the values the spec selects.
struct Filter {
  Wire_type wire{};
  Filter_spec spec{};
};
// input -> map_output_wire(spec, input).
struct Map {
  Wire_type input{};
  Map_spec spec{};
};
// first ; second: first's outputs feed second's inputs.
struct Compose {
  Term_ptr first{};
  Term_ptr second{};
};
// As Compose, where one side is a boundary permutation; interpreted the same
// way with intermediate channels of their own prefix.
struct Boundary_compose {
  Term_ptr first{};
  Term_ptr second{};
};
// left * right: side by side, left's wires first.
struct Tensor {
  Term_ptr left{};
  Term_ptr right{};
};
}  // namespace term

struct Term {
  std::variant<term::Id, term::Swap, term::Permutation, term::Copy, term::Discard, term::Empty,
               term::Seed_unit, term::Merge, term::Feedback_merge, term::Barrier,
               term::Left_projection, term::Right_projection, term::Filter, term::Map,
               term::Compose, term::Boundary_compose, term::Tensor>
      v;
  // Filled by make_term: the term's signature, or nothing when ill-typed.
  // A Term built without make_term leaves `checked` false and is checked on
  // demand.
  std::optional<Term_signature> signature{};
  bool checked = false;
};

// The term with its signature computed once (from its parts' cached ones).
Term_ptr make_term(Term t);

Term_ptr id_term(std::vector<Wire_type> wires);
Term_ptr swap_term(Wire_type a, Wire_type b);
Term_ptr permutation_term(std::vector<Wire_type> wires, std::vector<std::size_t> order);
Term_ptr copy_term(Wire_type w);
Term_ptr discard_term(Wire_type w);
Term_ptr empty_term(Wire_type w);
Term_ptr seed_unit_term();
Term_ptr merge_term(Wire_type a, Wire_type b);
Term_ptr feedback_merge_term(Wire_type a, Wire_type b);
Term_ptr barrier_term(Wire_type a, Wire_type b);
Term_ptr left_projection_term(Wire_type a, Wire_type b);
Term_ptr right_projection_term(Wire_type a, Wire_type b);
Term_ptr filter_term(Wire_type w, Filter_spec spec);
Term_ptr map_term(Wire_type input, Map_spec spec);
Term_ptr compose_term(Term_ptr first, Term_ptr second);
Term_ptr boundary_compose_term(Term_ptr first, Term_ptr second);
Term_ptr tensor_term(Term_ptr left, Term_ptr right);
// The tensor of the terms in order; the empty list gives id_term({}).
Term_ptr tensor_all(const std::vector<Term_ptr>& terms);
// The composition of the terms in order (at least one).
Term_ptr compose_all(const std::vector<Term_ptr>& terms);

// The signature of the term, checking every box's arity and wire types and
// that composed boundaries agree wire by wire; nothing when any check fails.
std::optional<Term_signature> term_signature(const Term_ptr& t);

// The signature cached in a term made by make_term (nullptr when the term is
// ill-typed or was built without make_term); valid while the term lives.
const Term_signature* cached_term_signature(const Term_ptr& t);

// Whether the term type-checks.
bool term_well_typedb(const Term_ptr& t);

// How many primitive boxes the term holds (composition and tensor excluded).
std::size_t term_box_count(const Term_ptr& t);

// ---------------------------------------------------------------- building blocks

// w -> k copies of w by a left-deep chain of binary copies; k = 1 gives id,
// k = 0 gives discard.
Term_ptr copy_tree_term(const Wire_type& w, std::size_t k);

// The wires merged left to right by binary merges into one wire of their
// merge result type; one wire gives id. The caller gives at least one wire.
Term_ptr merge_repeat_term(const std::vector<Wire_type>& wires);

// The output wire of merge_repeat_term over the wires.
Wire_type merge_repeat_wire(const std::vector<Wire_type>& wires);

// The members merged into one aggregate wire and widened to `aggregate` when
// their merge result differs from it; nothing when aggregate does not accept
// every member.
std::optional<Term_ptr> aggregate_members_term(const std::vector<Wire_type>& members,
                                               const Wire_type& aggregate);

// w -> one output per filter spec (all of type w), each keeping what its spec
// selects: a copy tree followed by the filters. Nothing for no specs or a
// spec that does not apply to w.
std::optional<Term_ptr> partition_router_nonempty_term(const Wire_type& w,
                                                       const std::vector<Filter_spec>& specs);

// ---------------------------------------------------------------- images

// What a boundary wire of an image stands for.
enum class Wire_role {
  // incoming envelopes of a linear round or of a choice (the control output)
  carrier,
  // the round's (or the choice's) starting token
  trigger,
  // released send payloads (the control input)
  send_aggregate,
  // completion token of the round or conversation
  done,
  // the payload of a receive step, delivered in its step
  recv_payload,
  // one unit token per delivered payload of a receive step
  done_observer,
  // the round's inner trigger / inner done token (shell images)
  inner_trigger,
  inner_done,
  // a unit feedback wire (last input and last output of an open image)
  feedback,
  // the single public input of a choice
  whole_input,
  // labels of the selected branches
  label,
  // the routed entry envelopes of a choice
  route,
};

// One boundary wire: its role, type, and the step and branch label it belongs
// to when it belongs to one.
struct Boundary_wire {
  Wire_role role = Wire_role::trigger;
  Wire_type type{};
  std::optional<std::size_t> step{};
  std::optional<std::string> label{};

  friend bool operator==(const Boundary_wire&, const Boundary_wire&) = default;
};

struct Boundary {
  std::vector<Boundary_wire> inputs{};
  std::vector<Boundary_wire> outputs{};

  friend bool operator==(const Boundary&, const Boundary&) = default;
};

// A term with its declared boundary; the term's signature equals the wire
// types of the boundary, in order.
struct Morphism_image {
  Term_ptr term{};
  Boundary boundary{};
};

// An image whose last input and last output are one unit feedback wire,
// closed by a single channel that the term both writes and reads; `seeded`
// when that channel starts with one token. Its outer boundary is the open
// image's boundary without the two feedback wires.
struct Unit_feedback_closure_image {
  Morphism_image open{};
  bool seeded = false;
};

// The image the compiler realises for a classified protocol.
using Compiler_image = std::variant<Morphism_image, Unit_feedback_closure_image>;

// The boundary a closure image shows to its surroundings.
Boundary closure_outer_boundary(const Unit_feedback_closure_image& image);

// The outer boundary of either form.
Boundary compiler_image_boundary(const Compiler_image& image);

// Whether the image's term type-checks and its signature matches the declared
// boundary wire by wire.
bool image_well_typedb(const Morphism_image& image);

// As image_well_typedb for the open image, plus: the open image ends with a
// feedback input and a feedback output, both unit.
bool closure_image_well_typedb(const Unit_feedback_closure_image& image);

bool compiler_image_well_typedb(const Compiler_image& image);

}  // namespace session_core
