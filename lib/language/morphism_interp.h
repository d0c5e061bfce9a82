// Morphism interpreter: turns a morphism term of the protocol core (boxes
// joined by composition and tensor over typed wires), bound to concrete input
// and output channels, into the explicit form of a sluice body: typed local
// bindings, channel declarations, positional spawns and seeded channel names.
// Every name is drawn from the caller's generator ("__<prefix><n>"). Pure apart
// from the generator's counter; not safe to share a generator between threads.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lib/language/lowering.h"
#include "lib/language/session_core/linear_endpoints.h"
#include "lib/language/syntax.h"

namespace language::morphism_interp {

// What an interpretation adds to a body, in order of creation. A box that only
// connects the channels it is given declares no channel.
struct Emitted_term {
  std::vector<syntax::Channel_decl> channels{};
  std::vector<syntax::Binding> bindings{};
  std::vector<syntax::Spawn_stmt> spawns{};
  std::vector<std::string> seeded{};
};

// a followed by b, list by list.
Emitted_term append_emitted_term(Emitted_term a, const Emitted_term& b);

// A term that cannot be realised between the given channels. One message.
class Interpretation_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The element type of a wire: a payload's type, `unit` for a token, the
// envelope records, a Sum of the variants, a Product for a pair.
syntax::Type_expr_ptr type_expr_of_compiler_image_wire(const session_core::Wire_type& w);

// Interprets the term from `inputs` to `outputs` (one channel per boundary
// wire, in order). Throws Interpretation_error on an arity mismatch or an
// ill-typed composition.
Emitted_term emit_morphism_term_exn(const session_core::Term_ptr& term,
                                    const std::vector<std::string>& inputs,
                                    const std::vector<std::string>& outputs,
                                    lowering::Fresh& fresh);

// Interprets an image: the counts must match its declared boundary
// ("interpret morphism image: expected %d input channels, found %d", and the
// same for outputs), then its term.
Emitted_term emit_morphism_image_exn(const session_core::Morphism_image& image,
                                     const std::vector<std::string>& inputs,
                                     const std::vector<std::string>& outputs,
                                     lowering::Fresh& fresh);

// Interprets a closure image between its outer channels: draws one "fbk"
// channel of type unit, declares it (seeded when the image says so), and
// interprets the open image with it appended to both the inputs and the
// outputs. Count errors read "interpret unit-feedback closure image: ...".
Emitted_term emit_unit_feedback_closure_image_exn(
    const session_core::Unit_feedback_closure_image& image, const std::vector<std::string>& inputs,
    const std::vector<std::string>& outputs, lowering::Fresh& fresh);

// Either of the two above, as the image's form requires.
Emitted_term emit_current_compiler_image_exn(const session_core::Compiler_image& image,
                                             const std::vector<std::string>& inputs,
                                             const std::vector<std::string>& outputs,
                                             lowering::Fresh& fresh);

// ---------------------------------------------------------------- box emitters

// A binding `name : !in -> !out = impl` (name drawn with prefix) spawned
// (input, output).
Emitted_term emit_unary_process(lowering::Fresh& fresh, std::string_view prefix,
                                const syntax::Type_expr_ptr& in, const syntax::Type_expr_ptr& out,
                                syntax::Impl impl, const std::string& input,
                                const std::string& output);

// A binding `name : !(a, b) -> !out = impl` spawned (in0, in1, output).
Emitted_term emit_binary_process(lowering::Fresh& fresh, std::string_view prefix,
                                 const syntax::Type_expr_ptr& a, const syntax::Type_expr_ptr& b,
                                 const syntax::Type_expr_ptr& out, syntax::Impl impl,
                                 const std::string& in0, const std::string& in1,
                                 const std::string& output);

// `cp : !T -> !(T, T) = copy` spawned (input, out0, out1).
Emitted_term emit_copy_process(lowering::Fresh& fresh, std::string_view prefix,
                               const syntax::Type_expr_ptr& type, const std::string& input,
                               const std::string& out0, const std::string& out1);

// `dk : !T -> !unit = discard` spawned (input, a fresh "dk" unit channel).
Emitted_term emit_discard_process(lowering::Fresh& fresh, const syntax::Type_expr_ptr& type,
                                  const std::string& input);

// `empty : !unit -> !T = empty` spawned (output).
Emitted_term emit_empty_process(lowering::Fresh& fresh, const syntax::Type_expr_ptr& type,
                                const std::string& output);

// `mp : !in -> !out = map(expr)` spawned (input, output).
Emitted_term emit_map_process(lowering::Fresh& fresh, std::string_view prefix,
                              const syntax::Type_expr_ptr& in, const syntax::Type_expr_ptr& out,
                              const syntax::Expr_ptr& expr, const std::string& input,
                              const std::string& output);

// One `id` process per wire, input i to output i, drawn with prefix.
Emitted_term emit_ids_from_wires(lowering::Fresh& fresh, std::string_view prefix,
                                 const std::vector<syntax::Type_expr_ptr>& types,
                                 const std::vector<std::string>& inputs,
                                 const std::vector<std::string>& outputs);

// A permutation (output j carries input order[j]) as identity processes:
// prefix "id" where a wire keeps its position, "sw" where it crosses. Throws
// "interpret morphism image: id/permutation boundary arity drifted from
// channels" when the channel counts differ from the wires.
Emitted_term emit_boundary_permutation_exn(lowering::Fresh& fresh,
                                           const std::vector<syntax::Type_expr_ptr>& types,
                                           const std::vector<std::size_t>& order,
                                           const std::vector<std::string>& inputs,
                                           const std::vector<std::string>& outputs);

// The leaves (channel, element type) merged in order into output by binary
// `merge_all` processes ("mg"), intermediate channels drawn with "agm" and
// typed by the merge result type; one leaf reaches output through one `id`
// ("ag"). Throws "interpret morphism image: merge tree needs at least one
// leaf" for none.
Emitted_term emit_ordered_merge_all_tree(
    lowering::Fresh& fresh,
    const std::vector<std::pair<std::string, syntax::Type_expr_ptr>>& leaves,
    const std::string& output);

// input copied to every output by a chain of binary copies ("cp"),
// intermediate channels drawn with "cpm"; one output gets one `id` ("cp").
// Throws "interpret morphism image: copy tree needs at least one output".
Emitted_term emit_ordered_copy_tree(lowering::Fresh& fresh, const syntax::Type_expr_ptr& type,
                                    const std::string& input,
                                    const std::vector<std::string>& outputs);

// The merge result type: a when type_eq(a, b) in the empty environment, else
// the Sum of the variants of both (flattened, duplicates dropped, in order).
syntax::Type_expr_ptr merge_result_type(const syntax::Type_expr_ptr& a,
                                        const syntax::Type_expr_ptr& b);

// The filter expression of a step or label filter spec; throws "interpret
// morphism image: whole-choice filter needs specialised handling" for a whole
// input case filter (emitted as a narrowing instead).
syntax::Expr_ptr filter_expr_of_spec_exn(const session_core::Filter_spec& spec);

// The map expression of a map spec.
syntax::Expr_ptr map_expr_of_spec(const session_core::Map_spec& spec);

// Choice boxes.
// filter(__label = L) on the carrier (prefix "fl").
Emitted_term emit_choice_case_filter_exn(lowering::Fresh& fresh, const session_core::Wire_type& w,
                                         const session_core::Label_filter& spec,
                                         const std::string& input, const std::string& output);
// narrow(entry) from the whole input to the case's entry type (prefix "fl").
Emitted_term emit_choice_whole_input_entry_case_filter_exn(
    lowering::Fresh& fresh, const session_core::Wire_type& whole,
    const session_core::Whole_input_case_filter& spec, const std::string& input,
    const std::string& output);
// map({__label: L, __step: i, payload: .}) or the sendless entry (prefix "mp").
Emitted_term emit_choice_case_to_route_exn(lowering::Fresh& fresh,
                                           const session_core::Wire_type& input_wire,
                                           const session_core::Case_to_route& spec,
                                           const std::string& input, const std::string& output);
// map(__label) (prefix "mp").
Emitted_term emit_choice_case_to_label_exn(lowering::Fresh& fresh,
                                           const session_core::Wire_type& input_wire,
                                           const std::string& input, const std::string& output);
// map(.) from a wire into a sum carrier containing it (prefix "mp"). Throws
// "interpret morphism image: send aggregate widening requires a sum output"
// and "interpret morphism image: send aggregate output type does not contain
// input type".
Emitted_term emit_send_aggregate_widening(lowering::Fresh& fresh,
                                          const session_core::Wire_type& input_wire,
                                          const session_core::Wire_type& output_wire,
                                          const std::string& input, const std::string& output);

}  // namespace language::morphism_interp
