/*
 * Turns surface session types into the session_core model, runs core analyses on the result, and
 * converts what comes back into syntax-level types with int indices. A session type is first
 * walked as a linear chain of Send/Recv actions ending in End or Loop (a Linear_round), or read as
 * a Select/Offer whose branches are each such a chain (a Flat_choice). Message types pass through
 * primitive_of_type_expr on the way in, and through type_expr_of_primitive / type_expr_of_wire on
 * the way out. Each *_of_session_type entry point classifies its input again and returns nullopt
 * if classification fails. The bundle computes every core result that applies to the classified
 * object once, and the readout cache converts that bundle into the contract structs.
 */
#include "lib/language/session_contract.h"

#include <algorithm>
#include <utility>

#include "lib/language/overloaded.h"

namespace language::session_contract {

namespace core = session_core;
using syntax::Session_type_ptr;
using syntax::Type_expr_ptr;
using validation::Type_env;

// ---------------------------------------------------------------- envelopes

namespace {

// Each call builds a new prim node for an envelope field, so envelopes do not share field type
// nodes.
Type_expr_ptr int_expr() { return syntax::make_prim(syntax::Prim::int_); }
Type_expr_ptr string_expr() { return syntax::make_prim(syntax::Prim::string); }

// Always yields exactly -1, 0 or 1, so callers can compare results for equality as well as sign.
int compare_int(long a, long b) {
  if (a < b) {
    return -1;
  }
  return a > b ? 1 : 0;
}

// Length decides first, whatever the contents: [string] sorts before [int, int] because 1 < 2.
// Lists of equal length are then compared element by element with compare_type_expr.
int compare_lists(const std::vector<Type_expr_ptr>& a, const std::vector<Type_expr_ptr>& b) {
  if (int c = compare_int(static_cast<long>(a.size()), static_cast<long>(b.size())); c != 0) {
    return c;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (int c = compare_type_expr(a[i], b[i]); c != 0) {
      return c;
    }
  }
  return 0;
}

// std::string::compare may return any negative or positive value, so it is clamped to -1/0/1 to
// match compare_int.
int compare_strings(const std::string& a, const std::string& b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// Linear envelopes are records with the int __step field first and the caller's payload second.
// compare_type_expr is sensitive to field order, so this order is part of the type's identity.
Type_expr_ptr linear_envelope_type(const Type_expr_ptr& payload) {
  return syntax::make_record(
      {syntax::Field{.name = "__step", .type = int_expr(), .optional = false},
       syntax::Field{.name = "payload", .type = payload, .optional = false}});
}

// Same as the linear envelope, with a string __label field placed in front of __step.
Type_expr_ptr labelled_choice_envelope_type(const Type_expr_ptr& payload) {
  return syntax::make_record(
      {syntax::Field{.name = "__label", .type = string_expr(), .optional = false},
       syntax::Field{.name = "__step", .type = int_expr(), .optional = false},
       syntax::Field{.name = "payload", .type = payload, .optional = false}});
}

// Total structural order on type expressions, used to sort and deduplicate sum variants. Both
// pointers must be non-null. Named types are compared by name only and are not expanded. Record
// fields are compared in their stored order, so {a, b} and {b, a} compare unequal.
int compare_type_expr(const Type_expr_ptr& a, const Type_expr_ptr& b) {
  // Different alternatives are ordered by their position in the variant. Because of this check,
  // every std::get on b below is guaranteed to find the same alternative as a.
  if (a->v.index() != b->v.index()) {
    return a->v.index() < b->v.index() ? -1 : 1;
  }
  return std::visit(
      overloaded{
          [](const syntax::type::Unit&) { return 0; },
          [&](const syntax::type::Prim& x) {
            return compare_int(static_cast<long>(x.prim),
                               static_cast<long>(std::get<syntax::type::Prim>(b->v).prim));
          },
          [&](const syntax::type::Record& x) {
            const auto& y = std::get<syntax::type::Record>(b->v);
            // Records with fewer fields sort first, which keeps the per-index loop below inside
            // both field vectors.
            if (int c = compare_int(static_cast<long>(x.fields.size()),
                                    static_cast<long>(y.fields.size()));
                c != 0) {
              return c;
            }
            for (std::size_t i = 0; i < x.fields.size(); ++i) {
              if (int c = compare_strings(x.fields[i].name, y.fields[i].name); c != 0) {
                return c;
              }
              // When names match, a required field sorts before an optional one.
              if (x.fields[i].optional != y.fields[i].optional) {
                return x.fields[i].optional ? 1 : -1;
              }
              if (int c = compare_type_expr(x.fields[i].type, y.fields[i].type); c != 0) {
                return c;
              }
            }
            return 0;
          },
          [&](const syntax::type::List& x) {
            return compare_type_expr(x.element, std::get<syntax::type::List>(b->v).element);
          },
          [&](const syntax::type::Stream& x) {
            return compare_type_expr(x.inner, std::get<syntax::type::Stream>(b->v).inner);
          },
          [&](const syntax::type::Named& x) {
            return compare_strings(x.name, std::get<syntax::type::Named>(b->v).name);
          },
          [&](const syntax::type::Sum& x) {
            return compare_lists(x.variants, std::get<syntax::type::Sum>(b->v).variants);
          },
          [&](const syntax::type::Product& x) {
            return compare_lists(x.factors, std::get<syntax::type::Product>(b->v).factors);
          },
      },
      a->v);
}

// Sorts, removes structural duplicates, then collapses the result. Empty input gives nullopt and a
// single distinct type is returned bare. For example, [string, int, string] becomes a sum of the
// two distinct types, and [int, int] becomes int. Because of the sort, the result does not depend
// on input order. The vector is taken by value, so the caller's copy is untouched.
std::optional<Type_expr_ptr> sum_type_of_types(std::vector<Type_expr_ptr> types) {
  std::sort(types.begin(), types.end(), [](const Type_expr_ptr& a, const Type_expr_ptr& b) {
    return compare_type_expr(a, b) < 0;
  });
  // std::unique only removes adjacent duplicates, so it depends on the sort above having placed
  // equal types next to each other.
  types.erase(std::unique(types.begin(), types.end(),
                          [](const Type_expr_ptr& a, const Type_expr_ptr& b) {
                            return compare_type_expr(a, b) == 0;
                          }),
              types.end());
  if (types.empty()) {
    return std::nullopt;
  }
  if (types.size() == 1) {
    return types[0];
  }
  return syntax::make_sum(std::move(types));
}

// ---------------------------------------------------------------- message types

namespace {

// Maps a type expression to a core Primitive_type, or nullopt if any part cannot be represented.
// expanding is used as a stack of the Named types currently being expanded along this path.
std::optional<core::Primitive_type> convert(const Type_env& env, const Type_expr_ptr& t,
                                            std::vector<std::string>& expanding) {
  using R = std::optional<core::Primitive_type>;
  return std::visit(overloaded{
                        [](const syntax::type::Unit&) -> R { return core::unit_type(); },
                        [](const syntax::type::Prim& p) -> R {
                          // A prim value outside the listed cases falls through to nullopt.
                          switch (p.prim) {
                            case syntax::Prim::string:
                              return core::string_type();
                            case syntax::Prim::int_:
                              return core::int_type();
                            case syntax::Prim::number:
                              return core::number_type();
                            case syntax::Prim::bool_:
                              return core::bool_type();
                            case syntax::Prim::json:
                              return core::json_type();
                          }
                          return std::nullopt;
                        },
                        [&](const syntax::type::Record& r) -> R {
                          // If any field fails to convert, the whole record fails; no partial
                          // record is returned.
                          std::vector<core::Primitive_field> fields;
                          for (const auto& f : r.fields) {
                            auto ft = convert(env, f.type, expanding);
                            if (!ft) {
                              return std::nullopt;
                            }
                            fields.push_back(core::Primitive_field{
                                .name = f.name, .type = std::move(*ft), .optional = f.optional});
                          }
                          return core::record_type(std::move(fields));
                        },
                        [&](const syntax::type::List& l) -> R {
                          auto e = convert(env, l.element, expanding);
                          if (!e) {
                            return std::nullopt;
                          }
                          return core::list_type(std::move(*e));
                        },
                        [](const syntax::type::Stream&) -> R { return std::nullopt; },
                        [&](const syntax::type::Named& n) -> R {
                          // Unknown names and self-references both fail. For example, with T =
                          // {next: T}, expanding T pushes "T", the inner T is then found on the
                          // stack, and the whole conversion gives nullopt.
                          const auto* def = validation::find_type(env, n.name);
                          if (def == nullptr || std::find(expanding.begin(), expanding.end(),
                                                          n.name) != expanding.end()) {
                            return std::nullopt;
                          }
                          expanding.push_back(n.name);
                          auto out = convert(env, *def, expanding);
                          // Popping after the expansion lets sibling uses of the same name expand
                          // independently, so {a: T, b: T} converts both fields.
                          expanding.pop_back();
                          return out;
                        },
                        [](const syntax::type::Sum&) -> R { return std::nullopt; },
                        [&](const syntax::type::Product& p) -> R {
                          // Products need at least two factors, so products with zero or one
                          // factor are not representable.
                          if (p.factors.size() < 2) {
                            return std::nullopt;
                          }
                          std::vector<core::Primitive_type> factors;
                          for (const auto& f : p.factors) {
                            auto ft = convert(env, f, expanding);
                            if (!ft) {
                              return std::nullopt;
                            }
                            factors.push_back(std::move(*ft));
                          }
                          return core::product_type(std::move(factors));
                        },
                    },
                    t->v);
}

}  // namespace

std::optional<core::Primitive_type> primitive_of_type_expr(const Type_env& env,
                                                           const Type_expr_ptr& t) {
  // Each top-level conversion starts with an empty expansion stack.
  std::vector<std::string> expanding;
  return convert(env, t, expanding);
}

// Goes from primitive back to syntax. Named types do not come back: a Named T converted by
// primitive_of_type_expr returns here as its expanded structure.
Type_expr_ptr type_expr_of_primitive(const core::Primitive_type& p) {
  switch (p.kind) {
    case core::Primitive_kind::unit:
      return syntax::make_unit();
    case core::Primitive_kind::string:
      return syntax::make_prim(syntax::Prim::string);
    case core::Primitive_kind::int_:
      return syntax::make_prim(syntax::Prim::int_);
    case core::Primitive_kind::number:
      return syntax::make_prim(syntax::Prim::number);
    case core::Primitive_kind::bool_:
      return syntax::make_prim(syntax::Prim::bool_);
    case core::Primitive_kind::json:
      return syntax::make_prim(syntax::Prim::json);
    case core::Primitive_kind::record: {
      std::vector<syntax::Field> fields;
      for (const auto& f : p.fields) {
        fields.push_back(syntax::Field{
            .name = f.name, .type = type_expr_of_primitive(f.type), .optional = f.optional});
      }
      return syntax::make_record(std::move(fields));
    }
    case core::Primitive_kind::list:
      // A list's element type is the first entry of elements. at() throws std::out_of_range if
      // elements is empty.
      return syntax::make_list(type_expr_of_primitive(p.elements.at(0)));
    case core::Primitive_kind::product: {
      std::vector<Type_expr_ptr> factors;
      for (const auto& e : p.elements) {
        factors.push_back(type_expr_of_primitive(e));
      }
      return syntax::make_product(std::move(factors));
    }
  }
  // Returns unit for a kind value outside the switch.
  return syntax::make_unit();
}

// Rebuilds the syntax-level type of a wire. Envelope kinds wrap the converted payload in the
// record shapes defined above, and sums and pairs recurse into parts.
Type_expr_ptr type_expr_of_wire(const core::Wire_type& w) {
  switch (w.kind) {
    case core::Wire_kind::payload:
      return type_expr_of_primitive(w.payload);
    case core::Wire_kind::envelope:
      return linear_envelope_type(type_expr_of_primitive(w.payload));
    case core::Wire_kind::labelled:
      return labelled_choice_envelope_type(type_expr_of_primitive(w.payload));
    case core::Wire_kind::sum: {
      std::vector<Type_expr_ptr> variants;
      for (const auto& part : w.parts) {
        variants.push_back(type_expr_of_wire(part));
      }
      // Variants keep the order given in parts, with no sorting or deduplication as in
      // sum_type_of_types.
      return syntax::make_sum(std::move(variants));
    }
    case core::Wire_kind::pair:
      // A pair uses exactly parts[0] and parts[1]; at() throws if there are fewer, and any further
      // parts are ignored.
      return syntax::make_product(
          {type_expr_of_wire(w.parts.at(0)), type_expr_of_wire(w.parts.at(1))});
  }
  return syntax::make_unit();
}

// ---------------------------------------------------------------- classification

std::optional<Protocol_and_mode> protocol_and_mode_of_session_type(const Type_env& env,
                                                                   const Session_type_ptr& s) {
  // Walks the Send/Recv chain, appending one action per node in order, until End (terminating) or
  // Loop (looping); the walk does not go past a Loop. Any other node, such as Select or Offer, and
  // any message type that cannot be represented give nullopt. For example, Send int; Recv string;
  // End gives [send int, recv string] with terminating mode, and a bare End gives no actions.
  Protocol_and_mode out;
  Session_type_ptr at = s;
  for (;;) {
    if (std::holds_alternative<syntax::session::End>(at->v)) {
      out.mode = core::Round_mode::terminating;
      return out;
    }
    if (std::holds_alternative<syntax::session::Loop>(at->v)) {
      out.mode = core::Round_mode::looping;
      return out;
    }
    core::Direction d;
    Type_expr_ptr message;
    Session_type_ptr next;
    if (const auto* snd = std::get_if<syntax::session::Send>(&at->v)) {
      d = core::Direction::send;
      message = snd->message;
      next = snd->next;
    } else if (const auto* rcv = std::get_if<syntax::session::Recv>(&at->v)) {
      d = core::Direction::recv;
      message = rcv->message;
      next = rcv->next;
    } else {
      return std::nullopt;
    }
    auto payload = primitive_of_type_expr(env, message);
    if (!payload) {
      return std::nullopt;
    }
    out.protocol.actions.push_back(core::Action{.direction = d, .payload = std::move(*payload)});
    at = next;
  }
}

// Repackages the protocol and mode unchanged as a Linear_round.
std::optional<core::Linear_round> linear_round_of_session_type(const Type_env& env,
                                                               const Session_type_ptr& s) {
  auto pm = protocol_and_mode_of_session_type(env, s);
  if (!pm) {
    return std::nullopt;
  }
  return core::Linear_round{.protocol = std::move(pm->protocol), .mode = pm->mode};
}

std::optional<core::Flat_choice> flat_choice_of_session_type(const Type_env& env,
                                                             const Session_type_ptr& s) {
  // branches points into s's Select or Offer node and is only read while s is held by the caller.
  const std::vector<std::pair<std::string, Session_type_ptr>>* branches = nullptr;
  core::Choice_kind kind = core::Choice_kind::select;
  // Only a Select or Offer at the top is accepted. Since each branch must itself be a linear
  // round, a choice nested inside a branch makes the whole choice fail.
  if (const auto* sel = std::get_if<syntax::session::Select>(&s->v)) {
    branches = &sel->branches;
  } else if (const auto* off = std::get_if<syntax::session::Offer>(&s->v)) {
    branches = &off->branches;
    kind = core::Choice_kind::offer;
  } else {
    return std::nullopt;
  }
  // Branch labels are copied in source order and are not checked for duplicates here. A choice
  // with no branches gives an empty Flat_choice, not nullopt.
  core::Flat_choice out{.kind = kind};
  for (const auto& [label, branch] : *branches) {
    auto round = linear_round_of_session_type(env, branch);
    if (!round) {
      return std::nullopt;
    }
    out.branches.push_back(core::Choice_branch{.label = label, .round = std::move(*round)});
  }
  return out;
}

std::optional<core::Source_object> current_compiler_source_object_of_session_type(
    const Type_env& env, const Session_type_ptr& s) {
  // The two classifiers accept disjoint top nodes (Send/Recv/End/Loop versus Select/Offer), so
  // trying linear first does not change which one succeeds.
  if (auto round = linear_round_of_session_type(env, s)) {
    return core::Source_object{std::move(*round)};
  }
  if (auto choice = flat_choice_of_session_type(env, s)) {
    return core::Source_object{std::move(*choice)};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- converters

namespace {

// Narrows core's size_t counts and indices to the int used by the contract structs, using
// static_cast.
int to_int(std::size_t n) { return static_cast<int>(n); }

// An empty optional stays empty; a present value is narrowed like the plain overload.
std::optional<int> to_int(std::optional<std::size_t> n) {
  if (!n) {
    return std::nullopt;
  }
  return static_cast<int>(*n);
}

std::vector<int> to_ints(const std::vector<std::size_t>& ns) {
  std::vector<int> out;
  out.reserve(ns.size());
  for (std::size_t n : ns) {
    out.push_back(to_int(n));
  }
  return out;
}

// Converts elementwise, keeping order and length. Out is given explicitly because f may return a
// type that only converts to Out.
template <typename Out, typename In, typename F>
std::vector<Out> map_all(const std::vector<In>& xs, F f) {
  std::vector<Out> out;
  out.reserve(xs.size());
  for (const auto& x : xs) {
    out.push_back(f(x));
  }
  return out;
}

// Propagates an empty optional and otherwise wraps f's result. Out is named at each call site so
// that the lambda or function result is converted into std::optional<Out>.
template <typename Out, typename In, typename F>
std::optional<Out> map_opt(const std::optional<In>& x, F f) {
  if (!x) {
    return std::nullopt;
  }
  return f(*x);
}

Barrier_stage convert_stage(const core::Barrier_stage& s) {
  // A barrier stage carries its frontier as an int and its step converted to syntax level.
  return Barrier_stage{.frontier = to_int(s.frontier), .step = convert_step(s.step)};
}

Route_key convert_route_key(const core::Route_key& k) {
  // Route keys keep the core direction as it is and convert the payload to a type expression.
  return Route_key{.step = to_int(k.step),
                   .direction = k.direction,
                   .payload = type_expr_of_primitive(k.payload)};
}

Wrapper_view convert_wrapper_view(const core::Wrapper_view& v) {
  return Wrapper_view{.send_indices = to_ints(v.send_indices),
                      .recv_indices = to_ints(v.recv_indices),
                      .done_observers = convert_pairs(v.done_observers)};
}

Wrapper_surface convert_wrapper_surface(const core::Wrapper_surface& s) {
  return Wrapper_surface{.mode = s.mode,
                         .send_ports = convert_pairs(s.send_ports),
                         .recv_ports = convert_pairs(s.recv_ports),
                         .recv_indices = to_ints(s.recv_indices),
                         .done_observers = convert_pairs(s.done_observers)};
}

Labelled_pairs convert_labelled_pairs(const core::Labelled_pairs& p) {
  return Labelled_pairs{.label = p.label, .pairs = convert_pairs(p.pairs)};
}

Contributor convert_contributor(const core::Contributor& c) {
  return Contributor{.label = c.label, .pair = convert_pair(c.pair)};
}

Choice_graph convert_choice_graph(const core::Choice_graph& g) {
  // Kind, discard flag and label lists are copied directly; the nested graphs, step keys and
  // payload families are converted below.
  Choice_graph out{.kind = g.kind,
                   .parent_trigger_discarded = g.parent_trigger_discarded,
                   .self_trigger_labels = g.self_trigger_labels,
                   .done_to_parent_labels = g.done_to_parent_labels,
                   .done_to_discard_labels = g.done_to_discard_labels};
  for (const auto& b : g.branches) {
    // Each branch's round graph goes through the same conversion as a linear round's graph.
    out.branches.push_back(
        Choice_branch_graph{.label = b.label, .graph = convert_round_graph(b.graph)});
  }
  for (const auto& k : g.step_keys) {
    out.step_keys.push_back(Labelled_steps{.label = k.label, .steps = convert_steps(k.steps)});
  }
  out.send_families = map_all<Labelled_pairs>(g.send_families, convert_labelled_pairs);
  out.recv_families = map_all<Labelled_pairs>(g.recv_families, convert_labelled_pairs);
  out.parent_ctrl_in_contributors =
      map_all<Contributor>(g.parent_ctrl_in_contributors, convert_contributor);
  return out;
}

Choice_public_contract convert_public_contract(const core::Choice_public_contract& c) {
  // Each branch keeps its label and done value, and converts its send and receive payload
  // families.
  Choice_public_contract out{.kind = c.kind};
  for (const auto& b : c.branches) {
    out.branches.push_back(Choice_public_branch{.label = b.label,
                                                .send_family = convert_pairs(b.send_family),
                                                .recv_family = convert_pairs(b.recv_family),
                                                .done = b.done});
  }
  return out;
}

Entry_shape convert_entry_shape(const core::Entry_shape& e) {
  // first_send is optional and stays empty when core reports no first send.
  return Entry_shape{.entry = type_expr_of_primitive(e.entry),
                     .first_send = map_opt<Payload_pair>(e.first_send, convert_pair),
                     .send_count = to_int(e.send_count)};
}

Choice_wrapper_view convert_choice_wrapper_view(const core::Choice_wrapper_view& v) {
  Choice_wrapper_view out;
  for (const auto& b : v.branches) {
    out.branches.push_back(Choice_wrapper_branch{.label = b.label,
                                                 .entry = convert_entry_shape(b.entry),
                                                 .recv_family = convert_pairs(b.recv_family),
                                                 .done = b.done});
  }
  return out;
}

Choice_single_entry_contract convert_single_entry(const core::Choice_single_entry_contract& c) {
  // Owner and each case's label_routed flag are copied; entries become type expressions and steps
  // and counts become ints.
  Choice_single_entry_contract out{.owner = c.owner};
  for (const auto& k : c.cases) {
    out.cases.push_back(Choice_case{.label = k.label,
                                    .entry = type_expr_of_primitive(k.entry),
                                    .send_step = to_int(k.send_step),
                                    .send_count = to_int(k.send_count),
                                    .label_routed = k.label_routed});
  }
  return out;
}

std::vector<Whole_input_case_shape> convert_case_shapes(
    const std::vector<core::Whole_input_case_shape>& shapes) {
  return map_all<Whole_input_case_shape>(shapes, [](const core::Whole_input_case_shape& s) {
    return Whole_input_case_shape{.label = s.label, .entry = type_expr_of_primitive(s.entry)};
  });
}

std::vector<Whole_input_case_slot> convert_case_slots(
    const std::vector<core::Whole_input_case_slot>& slots) {
  return map_all<Whole_input_case_slot>(slots, [](const core::Whole_input_case_slot& s) {
    return Whole_input_case_slot{
        .label = s.label, .slot = to_int(s.slot), .send_step = to_int(s.send_step)};
  });
}

// type is the lone variant when there is exactly one. Otherwise it is a sum over all variants in
// core's order, without the sorting and deduplication done by sum_type_of_types.
Whole_input_value_shape convert_value_shape(const core::Whole_input_value_shape& v) {
  Whole_input_value_shape out;
  out.variants = map_all<Type_expr_ptr>(v.variants, type_expr_of_primitive);
  out.type = out.variants.size() == 1 ? out.variants[0] : syntax::make_sum(out.variants);
  return out;
}

Choice_compiler_image_summary convert_summary(const core::Choice_compiler_image_summary& s) {
  // Boundary wires, receive blocks and contributors are converted; flags and label lists are
  // copied unchanged.
  return Choice_compiler_image_summary{
      .internal_inputs = map_all<Boundary_wire>(s.internal_inputs, convert_boundary_wire),
      .outputs = map_all<Boundary_wire>(s.outputs, convert_boundary_wire),
      .parent_trigger_discarded = s.parent_trigger_discarded,
      .self_trigger_labels = s.self_trigger_labels,
      .recv_blocks = map_all<Labelled_pairs>(s.recv_blocks, convert_labelled_pairs),
      .contributors = map_all<Contributor>(s.contributors, convert_contributor),
      .done_to_parent_labels = s.done_to_parent_labels,
      .done_to_discard_labels = s.done_to_discard_labels,
      .has_send_aggregate = s.has_send_aggregate,
      .has_done = s.has_done};
}

}  // namespace

// Each step keeps its direction, converts its payload to a type expression and narrows its index
// to int.
Step convert_step(const core::Step& s) {
  return Step{.direction = s.direction,
              .payload = type_expr_of_primitive(s.payload),
              .index = to_int(s.index)};
}

std::vector<Step> convert_steps(const std::vector<core::Step>& s) {
  return map_all<Step>(s, convert_step);
}

Payload_pair convert_pair(const core::Payload_pair& p) {
  return Payload_pair{.payload = type_expr_of_primitive(p.payload), .index = to_int(p.index)};
}

std::vector<Payload_pair> convert_pairs(const std::vector<core::Payload_pair>& p) {
  return map_all<Payload_pair>(p, convert_pair);
}

Boundary_wire convert_boundary_wire(const core::Boundary_wire& w) {
  // The wire's type goes through type_expr_of_wire, so envelope and labelled wires come out as
  // their record shapes.
  return Boundary_wire{
      .role = w.role, .type = type_expr_of_wire(w.type), .step = to_int(w.step), .label = w.label};
}

Boundary convert_boundary(const core::Boundary& b) {
  return Boundary{.inputs = map_all<Boundary_wire>(b.inputs, convert_boundary_wire),
                  .outputs = map_all<Boundary_wire>(b.outputs, convert_boundary_wire)};
}

Endpoint_interface_plan convert_plan(const core::Endpoint_interface_plan& p) {
  // The declared boundary is converted separately from the step and pair lists, through
  // convert_boundary.
  return Endpoint_interface_plan{.step_keys = convert_steps(p.step_keys),
                                 .send_pairs = convert_pairs(p.send_pairs),
                                 .recv_pairs = convert_pairs(p.recv_pairs),
                                 .recv_indices = to_ints(p.recv_indices),
                                 .done_observers = convert_pairs(p.done_observers),
                                 .declared_boundary = convert_boundary(p.declared_boundary)};
}

std::vector<Target_cell> convert_target_cells(const std::vector<core::Target_cell>& c) {
  return map_all<Target_cell>(c, [](const core::Target_cell& cell) {
    // Only the payload of a cell's projection is kept, as a type expression; the rest of the
    // projection is not carried over.
    return Target_cell{.route_key = convert_route_key(cell.route_key),
                       .projection = type_expr_of_primitive(cell.projection.payload),
                       .stage = convert_stage(cell.stage)};
  });
}

Round_graph convert_round_graph(const core::Round_graph& g) {
  // steps and recv_indices come from the graph's surface, not from its top-level fields.
  return Round_graph{
      .mode = g.mode,
      .cells = convert_target_cells(g.cells),
      .wrapper_view = convert_wrapper_view(g.wrapper_view),
      .route_keys = map_all<Route_key>(g.route_keys, convert_route_key),
      .inner_barrier_plan = map_all<Barrier_stage>(g.inner_barrier_plan, convert_stage),
      .send_merge_inputs = convert_pairs(g.send_merge_inputs),
      .recv_wrapper_candidates = convert_pairs(g.recv_wrapper_candidates),
      .steps = convert_steps(g.surface.steps),
      .recv_indices = to_ints(g.surface.recv_indices)};
}

// ---------------------------------------------------------------- entry points

namespace {

// Classifies s as a linear round and calls f on it, or returns nullopt. The return type is f's
// return type, so f must return something constructible from nullopt. This is why lambdas below
// that build a plain value declare an explicit std::optional return type.
template <typename F>
auto with_round(const Type_env& env, const Session_type_ptr& s, F f)
    -> decltype(f(std::declval<const core::Linear_round&>())) {
  auto round = linear_round_of_session_type(env, s);
  if (!round) {
    return std::nullopt;
  }
  return f(*round);
}

// The same as with_round, but for a Select/Offer flat choice.
template <typename F>
auto with_choice(const Type_env& env, const Session_type_ptr& s, F f)
    -> decltype(f(std::declval<const core::Flat_choice&>())) {
  auto choice = flat_choice_of_session_type(env, s);
  if (!choice) {
    return std::nullopt;
  }
  return f(*choice);
}

// Converts observed positions to core indices. Any negative value becomes the all-ones size_t
// produced by static_cast<std::size_t>(-1). For example, [-3, 2] becomes [SIZE_MAX, 2], so all
// negatives map to the same value.
std::vector<std::size_t> to_indices(const std::vector<int>& observed) {
  std::vector<std::size_t> out;
  for (int o : observed) {
    out.push_back(o < 0 ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(o));
  }
  return out;
}

}  // namespace

std::optional<std::vector<Step>> linearise_session_type(const Type_env& env,
                                                        const Session_type_ptr& s) {
  // Any classified linear round can be linearised; nullopt comes only from classification.
  return with_round(env, s, [](const core::Linear_round& r) -> std::optional<std::vector<Step>> {
    return convert_steps(core::linearise(r.protocol));
  });
}

std::optional<Endpoint_interface_plan> endpoint_interface_plan_of_session_type(
    const Type_env& env, const Session_type_ptr& s) {
  // nullopt comes either from classification or from core declining to build a plan for the round.
  return with_round(env, s, [](const core::Linear_round& r) {
    return map_opt<Endpoint_interface_plan>(core::endpoint_interface_plan_of_linear_round(r),
                                            convert_plan);
  });
}

std::optional<Round_graph> round_graph_of_session_type(const Type_env& env,
                                                       const Session_type_ptr& s) {
  return with_round(env, s, [](const core::Linear_round& r) {
    return map_opt<Round_graph>(core::round_graph_of_linear_round(r), convert_round_graph);
  });
}

std::optional<std::vector<Target_cell>> target_cells_of_session_type(const Type_env& env,
                                                                     const Session_type_ptr& s) {
  return with_round(env, s,
                    [](const core::Linear_round& r) -> std::optional<std::vector<Target_cell>> {
                      // The round must also satisfy core::implemented_fragmentb; otherwise the
                      // result is nullopt even though classification succeeded.
                      if (!core::implemented_fragmentb(r.protocol)) {
                        return std::nullopt;
                      }
                      return convert_target_cells(core::target_cells_of_protocol(r.protocol));
                    });
}

std::optional<Wrapper_surface> current_wrapper_surface_of_session_type(const Type_env& env,
                                                                       const Session_type_ptr& s) {
  // Every classified linear round has a wrapper surface, so this only fails when classification
  // fails.
  return with_round(env, s, [](const core::Linear_round& r) -> std::optional<Wrapper_surface> {
    return convert_wrapper_surface(core::wrapper_surface_of_linear_round(r));
  });
}

std::optional<Choice_graph> choice_graph_of_session_type(const Type_env& env,
                                                         const Session_type_ptr& s) {
  return with_choice(env, s, [](const core::Flat_choice& c) {
    // Choice-side entry points share one pattern: classify as a flat choice, ask core, and convert
    // the result if present.
    return map_opt<Choice_graph>(core::choice_graph_of_flat_choice(c), convert_choice_graph);
  });
}

std::optional<Choice_public_contract> choice_public_contract_of_session_type(
    const Type_env& env, const Session_type_ptr& s) {
  return with_choice(env, s, [](const core::Flat_choice& c) {
    return map_opt<Choice_public_contract>(core::choice_public_contract_of_flat_choice(c),
                                           convert_public_contract);
  });
}

std::optional<Choice_wrapper_view> choice_wrapper_view_of_session_type(const Type_env& env,
                                                                       const Session_type_ptr& s) {
  return with_choice(env, s, [](const core::Flat_choice& c) {
    return map_opt<Choice_wrapper_view>(core::choice_wrapper_view_of_flat_choice(c),
                                        convert_choice_wrapper_view);
  });
}

std::optional<Choice_single_entry_contract> choice_single_entry_contract_of_session_type(
    const Type_env& env, const Session_type_ptr& s) {
  return with_choice(env, s, [](const core::Flat_choice& c) {
    return map_opt<Choice_single_entry_contract>(
        core::choice_single_entry_contract_of_flat_choice(c), convert_single_entry);
  });
}

std::optional<Choice_compiler_image_summary> choice_compiler_image_summary_of_session_type(
    const Type_env& env, const Session_type_ptr& s) {
  return with_choice(env, s, [](const core::Flat_choice& c) {
    return map_opt<Choice_compiler_image_summary>(
        core::choice_compiler_image_summary_of_flat_choice(c), convert_summary);
  });
}

std::optional<std::vector<Whole_input_case_shape>> choice_whole_input_case_shapes_of_session_type(
    const Type_env& env, const Session_type_ptr& s) {
  return with_choice(env, s, [](const core::Flat_choice& c) {
    return map_opt<std::vector<Whole_input_case_shape>>(
        core::choice_whole_input_case_shapes_of_flat_choice(c), convert_case_shapes);
  });
}

std::optional<std::vector<Whole_input_case_slot>> choice_whole_input_case_slots_of_session_type(
    const Type_env& env, const Session_type_ptr& s) {
  return with_choice(env, s, [](const core::Flat_choice& c) {
    return map_opt<std::vector<Whole_input_case_slot>>(
        core::choice_whole_input_case_slots_of_flat_choice(c), convert_case_slots);
  });
}

std::optional<Whole_input_value_shape> choice_whole_input_value_shape_of_session_type(
    const Type_env& env, const Session_type_ptr& s) {
  return with_choice(env, s, [](const core::Flat_choice& c) {
    return map_opt<Whole_input_value_shape>(core::choice_whole_input_value_shape_of_flat_choice(c),
                                            convert_value_shape);
  });
}

std::optional<core::Morphism_image> choice_live_top_level_ingress_morphism_image_of_session_type(
    const Type_env& env, const Session_type_ptr& s) {
  // The three morphism-image readouts return core types as they are, with no conversion.
  return with_choice(env, s, [](const core::Flat_choice& c) {
    return core::choice_live_top_level_ingress_morphism_image_of_flat_choice(c);
  });
}

std::optional<core::Morphism_image>
choice_live_top_level_ingress_label_morphism_image_of_session_type(const Type_env& env,
                                                                   const Session_type_ptr& s) {
  return with_choice(env, s, [](const core::Flat_choice& c) {
    return core::choice_live_top_level_ingress_label_morphism_image_of_flat_choice(c);
  });
}

std::optional<core::Morphism_image>
choice_live_top_level_internal_input_route_morphism_image_of_session_type(
    const Type_env& env, const Session_type_ptr& s) {
  return with_choice(env, s, [](const core::Flat_choice& c) {
    return core::choice_live_top_level_internal_input_route_morphism_image_of_flat_choice(c);
  });
}

std::optional<Type_expr_ptr> choice_live_top_level_ingress_route_type_of_session_type(
    const Type_env& env, const Session_type_ptr& s) {
  return with_choice(env, s, [](const core::Flat_choice& c) {
    // Route types come back as wire types and are rebuilt through type_expr_of_wire.
    return map_opt<Type_expr_ptr>(core::choice_live_top_level_ingress_route_type_of_flat_choice(c),
                                  type_expr_of_wire);
  });
}

std::optional<Type_expr_ptr> choice_live_top_level_ingress_image_route_type_of_session_type(
    const Type_env& env, const Session_type_ptr& s) {
  return with_choice(env, s, [](const core::Flat_choice& c) {
    return map_opt<Type_expr_ptr>(
        core::choice_live_top_level_ingress_image_route_type_of_flat_choice(c), type_expr_of_wire);
  });
}

// Subset test: every flattened variant of image must be type_eq to some flattened variant of live.
// For example, live A|B|C accepts image A|B but not A|D. An image that flattens to no variants is
// always accepted.
bool choice_live_top_level_ingress_live_route_accepts_image_route_type(const Type_env& env,
                                                                       const Type_expr_ptr& live,
                                                                       const Type_expr_ptr& image) {
  auto live_variants = validation::flatten_sum(env, live);
  for (const auto& v : validation::flatten_sum(env, image)) {
    bool found =
        std::any_of(live_variants.begin(), live_variants.end(),
                    [&](const Type_expr_ptr& l) { return validation::type_eq(env, l, v); });
    if (!found) {
      return false;
    }
  }
  return true;
}

namespace {

// Turns a missing piece into a bridge error whose message names the piece and the mode.
[[noreturn]] void missing(const std::string& piece, const std::string& mode) {
  throw Choice_live_top_level_internal_input_bridge_error(
      "choice internal-input bridge " + piece + " missing for classified " + mode + " mode");
}

}  // namespace

// Checks that the bridge pieces agree with the classified mode. Inconsistencies throw instead of
// returning nullopt; only a missing mode, or a mode outside the switch, gives nullopt. The checks
// run in this order, so when several pieces are missing, the first one listed decides the message.
std::optional<core::Morphism_image> classify_choice_live_top_level_internal_input_bridge(
    const Type_env& env, const Bridge_pieces& pieces) {
  if (!pieces.mode) {
    return std::nullopt;
  }
  switch (*pieces.mode) {
    // Route-image needs a direct image and both route types, requires live to accept image, and
    // requires the overlap flag to be known and false.
    case core::Bridge_mode::route_image: {
      const std::string mode = "route-image";
      if (!pieces.direct_route_image) {
        missing("direct route image", mode);
      }
      if (!pieces.image_route_type) {
        missing("image route type", mode);
      }
      if (!pieces.live_route_type) {
        missing("live route type", mode);
      }
      if (!choice_live_top_level_ingress_live_route_accepts_image_route_type(
              env, *pieces.live_route_type, *pieces.image_route_type)) {
        throw Choice_live_top_level_internal_input_bridge_error(
            "choice internal-input bridge classified as route-image, but the downstream live "
            "route carrier does not accept the image carrier");
      }
      // overlap is an optional bool, so an unknown classification and a true value are reported as
      // different errors.
      if (!pieces.overlap) {
        missing("overlap classification", mode);
      }
      if (*pieces.overlap) {
        throw Choice_live_top_level_internal_input_bridge_error(
            "top-level choice live ingress does not yet support overlapping send/recv route "
            "payload families");
      }
      return pieces.direct_route_image;
    }
    // Label-image-only is the opposite case: live must not accept image, and the label image is
    // returned instead of the direct image.
    case core::Bridge_mode::label_image_only: {
      const std::string mode = "label-image-only";
      if (!pieces.image_route_type) {
        missing("image route type", mode);
      }
      if (!pieces.live_route_type) {
        missing("live route type", mode);
      }
      if (choice_live_top_level_ingress_live_route_accepts_image_route_type(
              env, *pieces.live_route_type, *pieces.image_route_type)) {
        throw Choice_live_top_level_internal_input_bridge_error(
            "choice internal-input bridge classified as label-image-only, but the downstream "
            "live route carrier already accepts the image carrier");
      }
      if (!pieces.label_image) {
        missing("label image", mode);
      }
      return pieces.label_image;
    }
  }
  // Reached only for a mode value outside the switch.
  return std::nullopt;
}

std::optional<core::Morphism_image> choice_live_top_level_internal_input_bridge_of_session_type(
    const Type_env& env, const Session_type_ptr& s) {
  // Classification happens once here, and every piece is then computed from the same choice,
  // including pieces the chosen mode does not use.
  auto choice = flat_choice_of_session_type(env, s);
  if (!choice) {
    return std::nullopt;
  }
  Bridge_pieces pieces{
      .mode = core::choice_live_top_level_internal_input_bridge_mode_of_flat_choice(*choice),
      .direct_route_image =
          core::choice_live_top_level_ingress_morphism_image_of_flat_choice(*choice),
      .label_image =
          core::choice_live_top_level_ingress_label_morphism_image_of_flat_choice(*choice),
      .image_route_type = map_opt<Type_expr_ptr>(
          core::choice_live_top_level_ingress_image_route_type_of_flat_choice(*choice),
          type_expr_of_wire),
      .live_route_type = map_opt<Type_expr_ptr>(
          core::choice_live_top_level_ingress_route_type_of_flat_choice(*choice),
          type_expr_of_wire),
      .overlap = core::choice_live_top_level_send_recv_overlap_of_flat_choice(*choice)};
  return classify_choice_live_top_level_internal_input_bridge(env, pieces);
}

std::optional<core::Morphism_image> sluiceway_morphism_image_of_session_type(
    const Type_env& env, const Session_type_ptr& s) {
  // The source object holds either a linear round or a flat choice, so when the get_if fails, the
  // std::get below finds a Flat_choice.
  auto object = current_compiler_source_object_of_session_type(env, s);
  if (!object) {
    return std::nullopt;
  }
  if (const auto* round = std::get_if<core::Linear_round>(&*object)) {
    return core::linear_sluiceway_morphism_image_of_linear_round(*round);
  }
  return core::choice_sluiceway_morphism_image_of_flat_choice(std::get<core::Flat_choice>(*object));
}

std::optional<core::Compiler_image> current_compiler_image_of_session_type(
    const Type_env& env, const Session_type_ptr& s) {
  auto object = current_compiler_source_object_of_session_type(env, s);
  if (!object) {
    return std::nullopt;
  }
  // Works for both kinds of source object; core receives the variant directly.
  return core::current_compiler_image_of_current_source_object(*object);
}

std::optional<core::Unit_feedback_closure_image> looping_closed_closure_image_of_session_type(
    const Type_env& env, const Session_type_ptr& s) {
  // No mode check is made here; core decides whether a looping closure image exists for the round.
  return with_round(env, s, [](const core::Linear_round& r) {
    return core::looping_closed_closure_image_of_linear_round(r);
  });
}

std::optional<core::Unit_feedback_closure_image> terminating_shell_morphism_image_of_session_type(
    const Type_env& env, const Session_type_ptr& s) {
  return with_round(
      env, s, [](const core::Linear_round& r) -> std::optional<core::Unit_feedback_closure_image> {
        // Only terminating rounds that satisfy implemented_fragmentb get a shell image; everything
        // else gives nullopt.
        if (r.mode != core::Round_mode::terminating || !core::implemented_fragmentb(r.protocol)) {
          return std::nullopt;
        }
        return core::terminating_shell_morphism_image_option_of_protocol(r.protocol);
      });
}

std::optional<core::Unit_feedback_closure_image>
looping_feedback_ready_morphism_image_of_session_type(const Type_env& env,
                                                      const Session_type_ptr& s) {
  return with_round(
      env, s, [](const core::Linear_round& r) -> std::optional<core::Unit_feedback_closure_image> {
        // The mirror of the terminating case: only looping rounds that satisfy
        // implemented_fragmentb are accepted.
        if (r.mode != core::Round_mode::looping || !core::implemented_fragmentb(r.protocol)) {
          return std::nullopt;
        }
        return core::looping_feedback_ready_morphism_image_option_of_protocol(r.protocol);
      });
}

std::optional<core::Morphism_image> terminating_done_observer_morphism_image_of_session_type_for(
    const Type_env& env, const Session_type_ptr& s, const std::vector<int>& observed) {
  // observed is captured by reference and converted with to_indices before it is passed to core.
  return with_round(env, s, [&](const core::Linear_round& r) {
    return core::terminating_done_observer_morphism_image_of_linear_round_for(r,
                                                                              to_indices(observed));
  });
}

std::optional<core::Morphism_image> done_observer_morphism_image_of_session_type_for(
    const Type_env& env, const Session_type_ptr& s, const std::vector<int>& observed) {
  return with_round(env, s, [&](const core::Linear_round& r) {
    return core::done_observer_morphism_image_of_protocol_for(r.protocol, to_indices(observed));
  });
}

// ---------------------------------------------------------------- bundle and readout cache

std::optional<Current_compiler_source_bundle> current_compiler_source_bundle_of_session_type(
    const Type_env& env, const Session_type_ptr& s) {
  // Classifies once and fills every core result that applies, so readers avoid repeated
  // classification. Fields for the other kind of source object stay empty.
  auto object = current_compiler_source_object_of_session_type(env, s);
  if (!object) {
    return std::nullopt;
  }
  Current_compiler_source_bundle b{.object = *object};
  if (const auto* r = std::get_if<core::Linear_round>(&*object)) {
    b.plan = core::endpoint_interface_plan_of_linear_round(*r);
    b.round_graph = core::round_graph_of_linear_round(*r);
    // Target cells and the shell or feedback-ready image are only computed under
    // implemented_fragmentb. The round's mode decides which of the two images is filled; the other
    // stays empty.
    if (core::implemented_fragmentb(r->protocol)) {
      b.target_cells = core::target_cells_of_protocol(r->protocol);
      if (r->mode == core::Round_mode::terminating) {
        b.terminating_shell_image =
            core::terminating_shell_morphism_image_option_of_protocol(r->protocol);
      } else {
        b.looping_feedback_ready_image =
            core::looping_feedback_ready_morphism_image_option_of_protocol(r->protocol);
      }
    }
    b.wrapper_surface = core::wrapper_surface_of_linear_round(*r);
    b.sluiceway_image = core::linear_sluiceway_morphism_image_of_linear_round(*r);
    // The looping closed image is requested for any linear round, whatever its mode; core decides
    // whether one exists.
    b.looping_closed_image = core::looping_closed_closure_image_of_linear_round(*r);
  } else {
    const auto& c = std::get<core::Flat_choice>(*object);
    // Choice readouts are stored in core form; the readout cache converts them later.
    b.choice_graph = core::choice_graph_of_flat_choice(c);
    b.choice_public_contract = core::choice_public_contract_of_flat_choice(c);
    b.choice_wrapper_view = core::choice_wrapper_view_of_flat_choice(c);
    b.choice_single_entry_contract = core::choice_single_entry_contract_of_flat_choice(c);
    b.choice_compiler_image_summary = core::choice_compiler_image_summary_of_flat_choice(c);
    b.whole_input_case_shapes = core::choice_whole_input_case_shapes_of_flat_choice(c);
    b.whole_input_case_slots = core::choice_whole_input_case_slots_of_flat_choice(c);
    b.whole_input_value_shape = core::choice_whole_input_value_shape_of_flat_choice(c);
    b.sluiceway_image = core::choice_sluiceway_morphism_image_of_flat_choice(c);
  }
  // The compiler image is computed for both kinds of source object.
  b.current_compiler_image = core::current_compiler_image_of_current_source_object(*object);
  return b;
}

std::optional<Current_compiler_source_readout_cache>
current_compiler_source_readout_cache_of_session_type(const Type_env& env,
                                                      const Session_type_ptr& s) {
  // Builds on the bundle, so the cache holds the same classification and core results. Each
  // optional field is converted, and anything absent in the bundle stays nullopt.
  auto bundle = current_compiler_source_bundle_of_session_type(env, s);
  if (!bundle) {
    return std::nullopt;
  }
  Current_compiler_source_readout_cache c{.bundle = *bundle};
  if (const auto* r = std::get_if<core::Linear_round>(&bundle->object)) {
    // The bundle does not store linearised steps, so they are recomputed here, and only for linear
    // rounds.
    c.steps = convert_steps(core::linearise(r->protocol));
  }
  c.plan = map_opt<Endpoint_interface_plan>(bundle->plan, convert_plan);
  c.round_graph = map_opt<Round_graph>(bundle->round_graph, convert_round_graph);
  c.target_cells = map_opt<std::vector<Target_cell>>(bundle->target_cells, convert_target_cells);
  c.wrapper_surface = map_opt<Wrapper_surface>(bundle->wrapper_surface, convert_wrapper_surface);
  c.choice_graph = map_opt<Choice_graph>(bundle->choice_graph, convert_choice_graph);
  c.choice_public_contract =
      map_opt<Choice_public_contract>(bundle->choice_public_contract, convert_public_contract);
  c.choice_wrapper_view =
      map_opt<Choice_wrapper_view>(bundle->choice_wrapper_view, convert_choice_wrapper_view);
  c.choice_single_entry_contract = map_opt<Choice_single_entry_contract>(
      bundle->choice_single_entry_contract, convert_single_entry);
  c.choice_compiler_image_summary = map_opt<Choice_compiler_image_summary>(
      bundle->choice_compiler_image_summary, convert_summary);
  c.whole_input_case_shapes = map_opt<std::vector<Whole_input_case_shape>>(
      bundle->whole_input_case_shapes, convert_case_shapes);
  c.whole_input_case_slots = map_opt<std::vector<Whole_input_case_slot>>(
      bundle->whole_input_case_slots, convert_case_slots);
  c.whole_input_value_shape =
      map_opt<Whole_input_value_shape>(bundle->whole_input_value_shape, convert_value_shape);
  return c;
}

}  // namespace language::session_contract
