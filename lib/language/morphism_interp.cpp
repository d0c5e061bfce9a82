/*
 * Turns a session-core morphism term into explicit channels, process bindings and spawns, wired to
 * caller-supplied input and output channel names. emit_morphism_term_exn dispatches on the term
 * variant. Primitive terms become one or more fresh processes through the box emitters,
 * compositions insert fresh intermediate channels, and tensors split the channel lists by each
 * side's signature before recursing. Every emitter draws names from the one Fresh generator it is
 * handed and returns an Emitted_term whose channels, bindings, spawns and seeded names are
 * concatenated in emission order. Mismatched arities and unsupported specifications throw
 * Interpretation_error, most messages via fail with a common prefix.
 */
#include "lib/language/morphism_interp.h"

#include <type_traits>

#include "lib/language/overloaded.h"
#include "lib/language/printer.h"
#include "lib/language/session_contract.h"
#include "lib/language/validation.h"

namespace language::morphism_interp {

namespace core = session_core;
using syntax::Binding;
using syntax::Channel_decl;
using syntax::Expr_ptr;
using syntax::Positional;
using syntax::Spawn_stmt;
using syntax::Type_expr_ptr;

// Copies b's four lists after a's, keeping order; a is taken by value and returned.
Emitted_term append_emitted_term(Emitted_term a, const Emitted_term& b) {
  a.channels.insert(a.channels.end(), b.channels.begin(), b.channels.end());
  a.bindings.insert(a.bindings.end(), b.bindings.begin(), b.bindings.end());
  a.spawns.insert(a.spawns.end(), b.spawns.begin(), b.spawns.end());
  a.seeded.insert(a.seeded.end(), b.seeded.begin(), b.seeded.end());
  return a;
}

Type_expr_ptr type_expr_of_compiler_image_wire(const core::Wire_type& w) {
  return session_contract::type_expr_of_wire(w);
}

namespace {

// a followed by b, moving b's elements.
Emitted_term joined(Emitted_term a, Emitted_term&& b) {
  // Moves b's elements instead of copying them, leaving b with moved-from entries.
  auto move_all = [](auto& to, auto& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  move_all(a.channels, b.channels);
  move_all(a.bindings, b.bindings);
  move_all(a.spawns, b.spawns);
  move_all(a.seeded, b.seeded);
  return a;
}

const std::string prefix_message = "interpret morphism image: ";

// Marked noreturn so a lambda that only calls it, like the whole-input filter case, needs no
// return statement.
[[noreturn]] void fail(const std::string& what) {
  throw Interpretation_error(prefix_message + what);
}

Expr_ptr expr(syntax::Expr e) { return syntax::make_expr(std::move(e)); }
Expr_ptr path(std::vector<std::string> parts) {
  return expr({syntax::expr::Path{std::move(parts)}});
}
// Sizes are cast to the signed 64-bit literal type.
Expr_ptr int_lit(std::size_t n) { return expr({syntax::expr::Int{static_cast<std::int64_t>(n)}}); }
Expr_ptr null_lit() { return expr({syntax::expr::Null{}}); }
Expr_ptr binary(syntax::Binop op, Expr_ptr l, Expr_ptr r) {
  return expr({syntax::expr::Binary{op, std::move(l), std::move(r)}});
}

// Draws one name from prefix, declares a binding from a stream of in to a stream of out, and
// spawns it with args as positional channels in order, inputs first, then outputs. Example: prefix
// "mp" on a new generator gives the binding __mp0.
Emitted_term process(lowering::Fresh& fresh, std::string_view prefix, Type_expr_ptr in,
                     Type_expr_ptr out, syntax::Impl impl, std::vector<std::string> args) {
  Emitted_term e;
  std::string name = fresh(prefix);
  e.bindings.push_back(Binding{.name = name,
                               .annotations = {},
                               .input = syntax::make_stream(std::move(in)),
                               .output = syntax::make_stream(std::move(out)),
                               .impl = std::move(impl)});
  Spawn_stmt spawn{.process = name, .args = {}};
  for (auto& a : args) {
    spawn.args.push_back(Positional{std::move(a)});
  }
  e.spawns.push_back(std::move(spawn));
  return e;
}

std::vector<Type_expr_ptr> types_of(const std::vector<core::Wire_type>& ws) {
  std::vector<Type_expr_ptr> out;
  out.reserve(ws.size());
  for (const auto& w : ws) {
    out.push_back(type_expr_of_compiler_image_wire(w));
  }
  return out;
}

// Both counts must match exactly, else fail with the given message.
void expect_arity(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                  std::size_t n_in, std::size_t n_out, const std::string& message) {
  if (inputs.size() != n_in || outputs.size() != n_out) {
    fail(message);
  }
}

// The term's signature; `scratch` holds it when the term carries none.
const core::Term_signature& signature_exn(const core::Term_ptr& t,
                                          std::optional<core::Term_signature>& scratch) {
  // A cached signature is returned by reference into the term. Otherwise it is computed into
  // scratch, which the caller owns, so the reference stays valid only while scratch does.
  if (const auto* cached = core::cached_term_signature(t)) {
    return *cached;
  }
  scratch = core::term_signature(t);
  // A term with no signature cannot be emitted.
  if (!scratch) {
    fail("term does not type-check");
  }
  return *scratch;
}

// Splits channels for a tensor: the first `n_left` go left, the rest right.
std::pair<std::vector<std::string>, std::vector<std::string>> split(
    const std::vector<std::string>& channels, std::size_t n_left, std::size_t n_right,
    const std::string& part) {
  // left takes exactly n_left channels, and the rest must then be exactly n_right. With channels
  // c0, c1, c2, n_left 1 and n_right 2, the split is {c0} and {c1, c2}. These messages do not
  // carry fail's prefix.
  if (channels.size() < n_left) {
    throw Interpretation_error("interpret morphism image tensor " + part + ": expected " +
                               std::to_string(n_left) + " channels, found fewer");
  }
  std::vector<std::string> left(channels.begin(),
                                channels.begin() + static_cast<std::ptrdiff_t>(n_left));
  std::vector<std::string> right(channels.begin() + static_cast<std::ptrdiff_t>(n_left),
                                 channels.end());
  if (right.size() < n_right) {
    throw Interpretation_error("interpret morphism image tensor " + part + " tail: expected " +
                               std::to_string(n_right) + " channels, found fewer");
  }
  if (right.size() > n_right) {
    throw Interpretation_error("interpret morphism image tensor " + part +
                               ": found extra channels");
  }
  return {std::move(left), std::move(right)};
}

Emitted_term emit_composition(const core::Term_ptr& first, const core::Term_ptr& second,
                              std::string_view mid_prefix, const std::vector<std::string>& inputs,
                              const std::vector<std::string>& outputs, lowering::Fresh& fresh) {
  std::optional<core::Term_signature> fs;
  std::optional<core::Term_signature> gs;
  const auto& f = signature_exn(first, fs);
  const auto& g = signature_exn(second, gs);
  // The middle boundary must match wire for wire, since one channel is created per output wire of
  // first and read as input by second.
  if (f.outputs != g.inputs) {
    fail("composed boundaries disagree");
  }
  Emitted_term e;
  std::vector<std::string> mids;
  // One fresh channel per middle wire, typed by that wire; with mid_prefix "mid" these are named
  // __midN.
  for (const auto& w : f.outputs) {
    std::string mid = fresh(mid_prefix);
    e.channels.push_back(Channel_decl{.name = mid, .type = type_expr_of_compiler_image_wire(w)});
    mids.push_back(std::move(mid));
  }
  // first writes the middle channels and second reads them; first is emitted before second, so its
  // names are drawn first.
  e = joined(std::move(e), emit_morphism_term_exn(first, inputs, mids, fresh));
  return joined(std::move(e), emit_morphism_term_exn(second, mids, outputs, fresh));
}

Emitted_term emit_filter(const core::term::Filter& f, const std::vector<std::string>& inputs,
                         const std::vector<std::string>& outputs, lowering::Fresh& fresh) {
  expect_arity(inputs, outputs, 1, 1, "filter expects one input and one output");
  // Whole-input and label filters go to specialised emitters; every other spec becomes a filter
  // process that keeps the wire type.
  if (const auto* whole = std::get_if<core::Whole_input_case_filter>(&f.spec)) {
    return emit_choice_whole_input_entry_case_filter_exn(fresh, f.wire, *whole, inputs[0],
                                                         outputs[0]);
  }
  if (const auto* label = std::get_if<core::Label_filter>(&f.spec)) {
    return emit_choice_case_filter_exn(fresh, f.wire, *label, inputs[0], outputs[0]);
  }
  Type_expr_ptr t = type_expr_of_compiler_image_wire(f.wire);
  return emit_unary_process(fresh, "fl", t, t,
                            syntax::impl::Filter{filter_expr_of_spec_exn(f.spec)}, inputs[0],
                            outputs[0]);
}

Emitted_term emit_map(const core::term::Map& m, const std::vector<std::string>& inputs,
                      const std::vector<std::string>& outputs, lowering::Fresh& fresh) {
  expect_arity(inputs, outputs, 1, 1, "map expects one input and one output");
  // Widening, case-to-route and case-to-label maps have checked emitters; other specs get their
  // output wire from map_output_wire.
  if (const auto* widen = std::get_if<core::Send_aggregate_widening>(&m.spec)) {
    return emit_send_aggregate_widening(fresh, m.input, widen->output, inputs[0], outputs[0]);
  }
  if (const auto* route = std::get_if<core::Case_to_route>(&m.spec)) {
    return emit_choice_case_to_route_exn(fresh, m.input, *route, inputs[0], outputs[0]);
  }
  if (std::holds_alternative<core::Case_to_label>(m.spec)) {
    return emit_choice_case_to_label_exn(fresh, m.input, inputs[0], outputs[0]);
  }
  auto out = core::map_output_wire(m.spec, m.input);
  // nullopt means the spec does not apply to this input wire.
  if (!out) {
    fail("map specification does not apply to its input");
  }
  return emit_map_process(fresh, "mp", type_expr_of_compiler_image_wire(m.input),
                          type_expr_of_compiler_image_wire(*out), map_expr_of_spec(m.spec),
                          inputs[0], outputs[0]);
}

}  // namespace

// ---------------------------------------------------------------- box emitters

Emitted_term emit_unary_process(lowering::Fresh& fresh, std::string_view prefix,
                                const Type_expr_ptr& in, const Type_expr_ptr& out,
                                syntax::Impl impl, const std::string& input,
                                const std::string& output) {
  // Spawn arguments are input, then output.
  return process(fresh, prefix, in, out, std::move(impl), {input, output});
}

Emitted_term emit_binary_process(lowering::Fresh& fresh, std::string_view prefix,
                                 const Type_expr_ptr& a, const Type_expr_ptr& b,
                                 const Type_expr_ptr& out, syntax::Impl impl,
                                 const std::string& in0, const std::string& in1,
                                 const std::string& output) {
  // The two inputs are typed together as the product (a, b); spawn arguments are in0, in1, output.
  return process(fresh, prefix, syntax::make_product({a, b}), out, std::move(impl),
                 {in0, in1, output});
}

Emitted_term emit_copy_process(lowering::Fresh& fresh, std::string_view prefix,
                               const Type_expr_ptr& type, const std::string& input,
                               const std::string& out0, const std::string& out1) {
  // The output is typed as the product (type, type), while the two output channels are passed
  // separately.
  return process(fresh, prefix, type, syntax::make_product({type, type}), syntax::Structural::copy,
                 {input, out0, out1});
}

Emitted_term emit_discard_process(lowering::Fresh& fresh, const Type_expr_ptr& type,
                                  const std::string& input) {
  Emitted_term e;
  // Two draws with prefix "dk": the unit sink channel first, then the binding, giving __dk0 and
  // __dk1 on a new generator.
  std::string sink = fresh("dk");
  e.channels.push_back(Channel_decl{.name = sink, .type = syntax::make_unit()});
  // The sink is the discard process's only output, and nothing emitted here reads it.
  return joined(std::move(e), process(fresh, "dk", type, syntax::make_unit(),
                                      syntax::Structural::discard, {input, sink}));
}

Emitted_term emit_empty_process(lowering::Fresh& fresh, const Type_expr_ptr& type,
                                const std::string& output) {
  // The process is typed with unit input, but its spawn names only the output channel.
  return process(fresh, "empty", syntax::make_unit(), type, syntax::Structural::empty, {output});
}

Emitted_term emit_map_process(lowering::Fresh& fresh, std::string_view prefix,
                              const Type_expr_ptr& in, const Type_expr_ptr& out, const Expr_ptr& e,
                              const std::string& input, const std::string& output) {
  return process(fresh, prefix, in, out, syntax::impl::Map{e}, {input, output});
}

Emitted_term emit_ids_from_wires(lowering::Fresh& fresh, std::string_view prefix,
                                 const std::vector<Type_expr_ptr>& types,
                                 const std::vector<std::string>& inputs,
                                 const std::vector<std::string>& outputs) {
  // One identity process per wire, the i-th input to the i-th output; the three lengths must
  // agree.
  if (inputs.size() != types.size() || outputs.size() != types.size()) {
    fail("id/permutation boundary arity drifted from channels");
  }
  Emitted_term e;
  for (std::size_t i = 0; i < types.size(); ++i) {
    e = joined(std::move(e), process(fresh, prefix, types[i], types[i], syntax::Structural::id,
                                     {inputs[i], outputs[i]}));
  }
  return e;
}

Emitted_term emit_boundary_permutation_exn(lowering::Fresh& fresh,
                                           const std::vector<Type_expr_ptr>& types,
                                           const std::vector<std::size_t>& order,
                                           const std::vector<std::string>& inputs,
                                           const std::vector<std::string>& outputs) {
  if (inputs.size() != types.size() || outputs.size() != types.size() ||
      order.size() != types.size()) {
    fail("id/permutation boundary arity drifted from channels");
  }
  Emitted_term e;
  for (std::size_t j = 0; j < order.size(); ++j) {
    // Output j is fed from input order[j]: order {1, 0} sends input 1 to output 0 and input 0 to
    // output 1.
    std::size_t from = order[j];
    // An index past the boundary fails with the arity message.
    if (from >= types.size()) {
      fail("id/permutation boundary arity drifted from channels");
    }
    // The prefix is "id" when the wire stays in place and "sw" when it moves; both are identity
    // processes.
    e = joined(std::move(e), process(fresh, from == j ? "id" : "sw", types[from], types[from],
                                     syntax::Structural::id, {inputs[from], outputs[j]}));
  }
  return e;
}

Type_expr_ptr merge_result_type(const Type_expr_ptr& a, const Type_expr_ptr& b) {
  const validation::Type_env none;
  // Equal types, compared under an empty type environment, give a unchanged.
  if (validation::type_eq(none, a, b)) {
    return a;
  }
  std::vector<Type_expr_ptr> variants;
  // Otherwise both sides are flattened into their summands and deduplicated in first-seen order,
  // a's first. Example: int and (int | string) give int, string, so the result is the sum (int |
  // string).
  for (const auto& side : {a, b}) {
    for (const auto& v : validation::flatten_sum(none, side)) {
      bool seen = false;
      for (const auto& x : variants) {
        seen = seen || validation::type_eq(none, x, v);
      }
      if (!seen) {
        variants.push_back(v);
      }
    }
  }
  // A single distinct summand is returned bare rather than as a one-element sum.
  if (variants.size() == 1) {
    return variants[0];
  }
  return syntax::make_sum(std::move(variants));
}

Emitted_term emit_ordered_merge_all_tree(
    lowering::Fresh& fresh, const std::vector<std::pair<std::string, Type_expr_ptr>>& leaves,
    const std::string& output) {
  // Leaves are merged left to right in the given order.
  if (leaves.empty()) {
    fail("merge tree needs at least one leaf");
  }
  // One leaf: an identity process passes it straight to output.
  if (leaves.size() == 1) {
    return emit_unary_process(fresh, "ag", leaves[0].second, leaves[0].second,
                              syntax::Structural::id, leaves[0].first, output);
  }
  Emitted_term e;
  std::string acc = leaves[0].first;
  Type_expr_ptr acc_type = leaves[0].second;
  // acc_type grows by merge_result_type at each step, so each intermediate channel is typed by
  // what has been merged so far. Leaves a:int, b:string, c:int give mg(a, b, __agmN) with __agmN
  // of type int | string, then mg(__agmN, c, output).
  for (std::size_t i = 1; i < leaves.size(); ++i) {
    Type_expr_ptr result = merge_result_type(acc_type, leaves[i].second);
    std::string out = output;
    // Only the last merge writes output; earlier ones write a fresh channel.
    if (i + 1 < leaves.size()) {
      out = fresh("agm");
      e.channels.push_back(Channel_decl{.name = out, .type = result});
    }
    e = joined(std::move(e),
               emit_binary_process(fresh, "mg", acc_type, leaves[i].second, result,
                                   syntax::Structural::merge_all, acc, leaves[i].first, out));
    acc = out;
    acc_type = result;
  }
  return e;
}

Emitted_term emit_ordered_copy_tree(lowering::Fresh& fresh, const Type_expr_ptr& type,
                                    const std::string& input,
                                    const std::vector<std::string>& outputs) {
  // No outputs fails; one output gets an identity process instead of a copy.
  if (outputs.empty()) {
    fail("copy tree needs at least one output");
  }
  if (outputs.size() == 1) {
    return emit_unary_process(fresh, "cp", type, type, syntax::Structural::id, input, outputs[0]);
  }
  Emitted_term e;
  std::string acc = input;
  // Each copy sends the stream to outputs[i] and to a channel that carries the rest onward, and
  // the last copy writes the final two outputs. Outputs o0, o1, o2 give cp(in, o0, __cpmN) and
  // cp(__cpmN, o1, o2): k-1 copies and k-2 fresh channels.
  for (std::size_t i = 0; i + 1 < outputs.size(); ++i) {
    std::string rest = outputs.back();
    if (i + 2 < outputs.size()) {
      rest = fresh("cpm");
      e.channels.push_back(Channel_decl{.name = rest, .type = type});
    }
    e = joined(std::move(e), emit_copy_process(fresh, "cp", type, acc, outputs[i], rest));
    acc = rest;
  }
  return e;
}

// Builds the boolean expression a filter process evaluates on each element, chosen by spec kind.
Expr_ptr filter_expr_of_spec_exn(const core::Filter_spec& spec) {
  return std::visit(
      overloaded{
          [](const core::Step_filter& s) {
            // Matches elements whose __step field equals the step; exclude_null_payload also
            // requires a non-null payload.
            Expr_ptr step = binary(syntax::Binop::eq, path({"__step"}), int_lit(s.step));
            if (!s.exclude_null_payload) {
              return step;
            }
            return binary(syntax::Binop::and_, step,
                          binary(syntax::Binop::neq, path({"payload"}), null_lit()));
          },
          [](const core::Label_filter& s) {
            return binary(syntax::Binop::eq, path({"__label"}),
                          expr({syntax::expr::String{s.label}}));
          },
          [](const core::Entry_filter& s) {
            // Entry filters also match on __step; sendless entries additionally require a null
            // payload.
            Expr_ptr step = binary(syntax::Binop::eq, path({"__step"}), int_lit(s.step));
            if (!s.sendless) {
              return step;
            }
            return binary(syntax::Binop::and_, step,
                          binary(syntax::Binop::eq, path({"payload"}), null_lit()));
          },
          [](const core::Whole_input_case_filter&) -> Expr_ptr {
            // Whole-input filters change the type and are emitted as a Narrow process, not as a
            // filter expression.
            fail("whole-choice filter needs specialised handling");
          },
      },
      spec);
}

// The map expression for each spec kind; the widening, route and label emitters also take their
// expressions from here.
Expr_ptr map_expr_of_spec(const core::Map_spec& spec) {
  return std::visit(
      overloaded{
          [](const core::Payload_projection&) { return path({"payload"}); },
          [](const core::Send_aggregate_widening&) { return path({}); },
          [](const core::Unit_token&) { return null_lit(); },
          [](const core::Envelope_wrap& s) {
            // Wraps the element as payload beside a constant __step; the empty path stands for the
            // whole element, as Payload_projection's path selects its payload field.
            return expr(
                {syntax::expr::Object{{{"__step", int_lit(s.step)}, {"payload", path({})}}}});
          },
          [](const core::Case_to_route& s) {
            // Without a step, __step is 0 and payload is null; with one, the element becomes the
            // payload.
            return expr({syntax::expr::Object{{{"__label", expr({syntax::expr::String{s.label}})},
                                               {"__step", int_lit(s.step.value_or(0))},
                                               {"payload", s.step ? path({}) : null_lit()}}}});
          },
          [](const core::Case_to_label&) { return path({"__label"}); },
      },
      spec);
}

Emitted_term emit_choice_case_filter_exn(lowering::Fresh& fresh, const core::Wire_type& w,
                                         const core::Label_filter& spec, const std::string& input,
                                         const std::string& output) {
  // Only checks that the label filter applies to w; the emitted filter keeps the wire type.
  if (!core::filter_output_wire(spec, w)) {
    fail("choice case filter needs a labelled carrier");
  }
  Type_expr_ptr t = type_expr_of_compiler_image_wire(w);
  return emit_unary_process(fresh, "fl", t, t, syntax::impl::Filter{filter_expr_of_spec_exn(spec)},
                            input, output);
}

Emitted_term emit_choice_whole_input_entry_case_filter_exn(
    lowering::Fresh& fresh, const core::Wire_type& whole, const core::Whole_input_case_filter& spec,
    const std::string& input, const std::string& output) {
  // filter_output_wire gives the narrowed entry wire; nullopt fails with both types printed.
  auto entry = core::filter_output_wire(spec, whole);
  if (!entry) {
    fail("whole-input entry pack drifted between the concrete and abstract entry carriers (" +
         printer::pp_type_expr(type_expr_of_compiler_image_wire(whole)) + " -> " +
         printer::pp_type_expr(session_contract::type_expr_of_primitive(spec.entry)) + ")");
  }
  Type_expr_ptr target = type_expr_of_compiler_image_wire(*entry);
  // A Narrow process from the whole wire to the entry type, unlike the other filters, which keep
  // their type.
  return emit_unary_process(fresh, "fl", type_expr_of_compiler_image_wire(whole), target,
                            syntax::impl::Narrow{target}, input, output);
}

Emitted_term emit_choice_case_to_route_exn(lowering::Fresh& fresh,
                                           const core::Wire_type& input_wire,
                                           const core::Case_to_route& spec,
                                           const std::string& input, const std::string& output) {
  // The route map must apply to the input wire, and its output wire types the process.
  auto out = core::map_output_wire(spec, input_wire);
  if (!out) {
    fail("concrete whole-input packing drifted from supported route-image fragment");
  }
  return emit_map_process(fresh, "mp", type_expr_of_compiler_image_wire(input_wire),
                          type_expr_of_compiler_image_wire(*out), map_expr_of_spec(spec), input,
                          output);
}

Emitted_term emit_choice_case_to_label_exn(lowering::Fresh& fresh,
                                           const core::Wire_type& input_wire,
                                           const std::string& input, const std::string& output) {
  // Applicability check only; the output is typed string, the label.
  if (!core::map_output_wire(core::Case_to_label{}, input_wire)) {
    fail("concrete whole-input packing drifted from supported route-image fragment");
  }
  return emit_map_process(fresh, "mp", type_expr_of_compiler_image_wire(input_wire),
                          syntax::make_prim(syntax::Prim::string),
                          map_expr_of_spec(core::Case_to_label{}), input, output);
}

Emitted_term emit_send_aggregate_widening(lowering::Fresh& fresh, const core::Wire_type& input_wire,
                                          const core::Wire_type& output_wire,
                                          const std::string& input, const std::string& output) {
  // The output must be a sum that accepts the input wire; the element is then mapped by the empty
  // path into the wider type.
  if (output_wire.kind != core::Wire_kind::sum) {
    fail("send aggregate widening requires a sum output");
  }
  if (!core::wire_accepts(output_wire, input_wire)) {
    fail("send aggregate output type does not contain input type");
  }
  return emit_map_process(fresh, "mp", type_expr_of_compiler_image_wire(input_wire),
                          type_expr_of_compiler_image_wire(output_wire),
                          map_expr_of_spec(core::Send_aggregate_widening{output_wire}), input,
                          output);
}

// ---------------------------------------------------------------- terms and images

Emitted_term emit_morphism_term_exn(const core::Term_ptr& term,
                                    const std::vector<std::string>& inputs,
                                    const std::vector<std::string>& outputs,
                                    lowering::Fresh& fresh) {
  using core::Wire_type;
  // Shorthand converting a core wire to a type expression.
  auto t = [](const Wire_type& w) { return type_expr_of_compiler_image_wire(w); };
  return std::visit(
      overloaded{
          [&](const core::term::Id& x) {
            return emit_ids_from_wires(fresh, "id", types_of(x.wires), inputs, outputs);
          },
          [&](const core::term::Swap& x) {
            // A swap crosses channels: input 0 to output 1 and input 1 to output 0, each through
            // an identity process typed by its own wire.
            expect_arity(inputs, outputs, 2, 2, "swap expects two inputs and two outputs");
            auto e = emit_unary_process(fresh, "sw", t(x.a), t(x.a), syntax::Structural::id,
                                        inputs[0], outputs[1]);
            return joined(std::move(e),
                          emit_unary_process(fresh, "sw", t(x.b), t(x.b), syntax::Structural::id,
                                             inputs[1], outputs[0]));
          },
          [&](const core::term::Permutation& x) {
            return emit_boundary_permutation_exn(fresh, types_of(x.wires), x.order, inputs,
                                                 outputs);
          },
          [&](const core::term::Copy& x) {
            // Copy checks its two arities separately so each gets its own message.
            if (inputs.size() != 1) {
              fail("copy expects exactly one input");
            }
            if (outputs.size() != 2) {
              fail("copy expects exactly two outputs");
            }
            return emit_copy_process(fresh, "cp", t(x.wire), inputs[0], outputs[0], outputs[1]);
          },
          [&](const core::term::Discard& x) {
            expect_arity(inputs, outputs, 1, 0, "discard expects one input and no outputs");
            return emit_discard_process(fresh, t(x.wire), inputs[0]);
          },
          [&](const core::term::Empty& x) {
            expect_arity(inputs, outputs, 0, 1, "empty expects no inputs and one output");
            return emit_empty_process(fresh, t(x.wire), outputs[0]);
          },
          [&](const core::term::Seed_unit&) {
            // No process is emitted; the output name is only added to seeded.
            expect_arity(inputs, outputs, 0, 1, "seed_unit expects no inputs and one output");
            Emitted_term e;
            e.seeded.push_back(outputs[0]);
            return e;
          },
          [&](const core::term::Merge& x) {
            expect_arity(inputs, outputs, 2, 1, "merge expects two inputs and one output");
            // A merge off any cycle: `merge_all` ends when both inputs have
            // ended (the feedback `merge` would wait for a probe that never
            // comes back).
            return emit_binary_process(
                fresh, "mg", t(x.a), t(x.b), t(core::merge_result_wire(x.a, x.b)),
                syntax::Structural::merge_all, inputs[0], inputs[1], outputs[0]);
          },
          [&](const core::term::Feedback_merge& x) {
            // The feedback variant uses the plain merge and the "fb" prefix.
            expect_arity(inputs, outputs, 2, 1, "feedback_merge expects two inputs and one output");
            return emit_binary_process(fresh, "fb", t(x.a), t(x.b),
                                       t(core::merge_result_wire(x.a, x.b)),
                                       syntax::Structural::merge, inputs[0], inputs[1], outputs[0]);
          },
          [&](const core::term::Barrier& x) {
            // The output is the product of both input types.
            expect_arity(inputs, outputs, 2, 1, "barrier expects two inputs and one output");
            return emit_binary_process(
                fresh, "br", t(x.a), t(x.b), syntax::make_product({t(x.a), t(x.b)}),
                syntax::Structural::barrier, inputs[0], inputs[1], outputs[0]);
          },
          [&](const core::term::Left_projection& x) {
            // Projections read a product (a, b) and keep field 0 or 1.
            expect_arity(inputs, outputs, 1, 1, "left projection expects one input and one output");
            return emit_unary_process(fresh, "p0", syntax::make_product({t(x.a), t(x.b)}), t(x.a),
                                      syntax::impl::Project{0}, inputs[0], outputs[0]);
          },
          [&](const core::term::Right_projection& x) {
            expect_arity(inputs, outputs, 1, 1,
                         "right projection expects one input and one output");
            return emit_unary_process(fresh, "p1", syntax::make_product({t(x.a), t(x.b)}), t(x.b),
                                      syntax::impl::Project{1}, inputs[0], outputs[0]);
          },
          [&](const core::term::Filter& x) { return emit_filter(x, inputs, outputs, fresh); },
          [&](const core::term::Map& x) { return emit_map(x, inputs, outputs, fresh); },
          [&](const core::term::Compose& x) {
            return emit_composition(x.first, x.second, "mid", inputs, outputs, fresh);
          },
          [&](const core::term::Boundary_compose& x) {
            return emit_composition(x.first, x.second, "pmid", inputs, outputs, fresh);
          },
          [&](const core::term::Tensor& x) {
            // Both signatures are needed to know how many channels each side takes; the scratch
            // optionals keep computed signatures alive while l and r are used.
            std::optional<core::Term_signature> ls;
            std::optional<core::Term_signature> rs;
            const auto& l = signature_exn(x.left, ls);
            const auto& r = signature_exn(x.right, rs);
            // Inputs and outputs are split the same way, left side first.
            auto [in_l, in_r] = split(inputs, l.inputs.size(), r.inputs.size(), "input");
            auto [out_l, out_r] = split(outputs, l.outputs.size(), r.outputs.size(), "output");
            // Left is emitted before right, so its fresh names come first.
            auto e = emit_morphism_term_exn(x.left, in_l, out_l, fresh);
            return joined(std::move(e), emit_morphism_term_exn(x.right, in_r, out_r, fresh));
          },
      },
      term->v);
}

namespace {

// Messages here start with what and carry both counts, without fail's prefix.
void expect_counts(const std::string& what, std::size_t inputs_expected, std::size_t inputs_found,
                   std::size_t outputs_expected, std::size_t outputs_found) {
  if (inputs_expected != inputs_found) {
    throw Interpretation_error(what + ": expected " + std::to_string(inputs_expected) +
                               " input channels, found " + std::to_string(inputs_found));
  }
  if (outputs_expected != outputs_found) {
    throw Interpretation_error(what + ": expected " + std::to_string(outputs_expected) +
                               " output channels, found " + std::to_string(outputs_found));
  }
}

}  // namespace

Emitted_term emit_morphism_image_exn(const core::Morphism_image& image,
                                     const std::vector<std::string>& inputs,
                                     const std::vector<std::string>& outputs,
                                     lowering::Fresh& fresh) {
  // The channel lists must match the image boundary exactly before the term is walked.
  expect_counts("interpret morphism image", image.boundary.inputs.size(), inputs.size(),
                image.boundary.outputs.size(), outputs.size());
  return emit_morphism_term_exn(image.term, inputs, outputs, fresh);
}

Emitted_term emit_unit_feedback_closure_image_exn(const core::Unit_feedback_closure_image& image,
                                                  const std::vector<std::string>& inputs,
                                                  const std::vector<std::string>& outputs,
                                                  lowering::Fresh& fresh) {
  // The outer boundary is checked against the caller's channels; the open term has one more input
  // and one more output, the feedback.
  auto outer = core::closure_outer_boundary(image);
  expect_counts("interpret unit-feedback closure image", outer.inputs.size(), inputs.size(),
                outer.outputs.size(), outputs.size());
  Emitted_term e;
  // One unit channel closes the loop, and its seeded flag comes from the image.
  std::string feedback = fresh("fbk");
  e.channels.push_back(
      Channel_decl{.name = feedback, .type = syntax::make_unit(), .seeded = image.seeded});
  // A seeded feedback channel is also listed in seeded.
  if (image.seeded) {
    e.seeded.push_back(feedback);
  }
  std::vector<std::string> ins = inputs;
  std::vector<std::string> outs = outputs;
  // The feedback channel is appended last on both sides, so the open term's last output feeds its
  // own last input.
  ins.push_back(feedback);
  outs.push_back(feedback);
  return joined(std::move(e), emit_morphism_term_exn(image.open.term, ins, outs, fresh));
}

Emitted_term emit_current_compiler_image_exn(const core::Compiler_image& image,
                                             const std::vector<std::string>& inputs,
                                             const std::vector<std::string>& outputs,
                                             lowering::Fresh& fresh) {
  // A plain morphism image is emitted directly; any other image is taken as a unit-feedback
  // closure.
  if (const auto* plain = std::get_if<core::Morphism_image>(&image)) {
    return emit_morphism_image_exn(*plain, inputs, outputs, fresh);
  }
  return emit_unit_feedback_closure_image_exn(std::get<core::Unit_feedback_closure_image>(image),
                                              inputs, outputs, fresh);
}

}  // namespace language::morphism_interp
