/*
 * Builds, compares and type-checks wire types and morphism terms, and checks images against their
 * declared boundaries. Wire types have a structural total order, which sum_wire uses to keep
 * carriers flat, sorted and deduplicated; merging and acceptance work on the variants of a wire.
 * Map and filter specs decide the output wire of their boxes, or reject an input they do not apply
 * to. make_term computes each term's signature once from its parts' cached signatures and stores
 * it, so checking a composed or tensored term does not walk the whole tree again. Building blocks
 * such as copy trees, merge chains and routers are assembled only through these constructors.
 */
#include "lib/language/session_core/terms.h"

#include <algorithm>
#include <span>
#include <type_traits>

namespace session_core {

// ---------------------------------------------------------------- wire types

Wire_type payload_wire(Primitive_type p) {
  // Leaves parts empty; wire_type_compare compares parts sizes, so a payload wire with stray parts
  // would not equal one built here.
  return Wire_type{.kind = Wire_kind::payload, .payload = std::move(p)};
}
Wire_type unit_wire() { return payload_wire(unit_type()); }
Wire_type string_wire() { return payload_wire(string_type()); }
Wire_type envelope_wire(Primitive_type p) {
  return Wire_type{.kind = Wire_kind::envelope, .payload = std::move(p)};
}
Wire_type labelled_envelope_wire(Primitive_type p) {
  return Wire_type{.kind = Wire_kind::labelled, .payload = std::move(p)};
}
Wire_type pair_wire(Wire_type a, Wire_type b) {
  return Wire_type{.kind = Wire_kind::pair, .parts = {std::move(a), std::move(b)}};
}

// The order is: kind by enum value, then payload, then number of parts, then the parts one by one.
// For example, env(int) sorts before lenv(int) on kind alone, and (int, unit) is compared with
// (int, string) on the second part. Sum and pair wires still compare their default payloads, so
// two wires built by different paths are equal only if those defaults match too.
int wire_type_compare(const Wire_type& a, const Wire_type& b) {
  if (a.kind != b.kind) {
    return static_cast<int>(a.kind) < static_cast<int>(b.kind) ? -1 : 1;
  }
  if (int c = primitive_type_compare(a.payload, b.payload); c != 0) {
    return c;
  }
  if (a.parts.size() != b.parts.size()) {
    return a.parts.size() < b.parts.size() ? -1 : 1;
  }
  for (std::size_t i = 0; i < a.parts.size(); ++i) {
    if (int c = wire_type_compare(a.parts[i], b.parts[i]); c != 0) {
      return c;
    }
  }
  return 0;
}

// Equality is defined through the order, so std::unique and std::find below agree with the sort in
// sum_wire.
bool wire_type_eqb(const Wire_type& a, const Wire_type& b) { return wire_type_compare(a, b) == 0; }
bool operator==(const Wire_type& a, const Wire_type& b) { return wire_type_eqb(a, b); }

namespace {

// The variants of a wire without copying them.
std::span<const Wire_type> variants_of(const Wire_type& w) {
  if (w.kind == Wire_kind::sum) {
    return w.parts;
  }
  // A one-element view of w itself; it is valid only while w lives, so callers use it within the
  // same expression or scope.
  return std::span<const Wire_type>(&w, 1);
}

}  // namespace

// Unlike variants_of, this returns copies that the caller may move from.
std::vector<Wire_type> wire_variants(const Wire_type& w) {
  if (w.kind == Wire_kind::sum) {
    return w.parts;
  }
  return {w};
}

// Sums are flattened one level, relying on the rule that a sum's parts are never sums. Example:
// {int, env(int) | int} flattens to [int, env(int), int]. Sorting gives [int, int, env(int)],
// because payload precedes envelope, and unique leaves the two-variant sum int | env(int).
std::optional<Wire_type> sum_wire(const std::vector<Wire_type>& variants) {
  std::vector<Wire_type> flat;
  for (const auto& v : variants) {
    for (auto& x : wire_variants(v)) {
      flat.push_back(std::move(x));
    }
  }
  std::sort(flat.begin(), flat.end(),
            [](const Wire_type& a, const Wire_type& b) { return wire_type_compare(a, b) < 0; });
  // std::unique only removes adjacent duplicates, so it depends on the sort just before it.
  flat.erase(std::unique(flat.begin(), flat.end()), flat.end());
  if (flat.empty()) {
    return std::nullopt;
  }
  if (flat.size() == 1) {
    return flat[0];
  }
  return Wire_type{.kind = Wire_kind::sum, .parts = std::move(flat)};
}

// Checks each inner variant by linear search among the outer variants. A non-sum outer therefore
// accepts only a wire equal to itself.
bool wire_accepts(const Wire_type& outer, const Wire_type& inner) {
  auto outer_variants = variants_of(outer);
  for (const auto& v : variants_of(inner)) {
    if (std::find(outer_variants.begin(), outer_variants.end(), v) == outer_variants.end()) {
      return false;
    }
  }
  return true;
}

// Equal wires return unchanged rather than as a one-variant result. Otherwise the variants of both
// are pooled, so merging int | env(int) with int gives int | env(int) again, because the duplicate
// is removed.
Wire_type merge_result_wire(const Wire_type& a, const Wire_type& b) {
  if (a == b) {
    return a;
  }
  return *sum_wire({a, b});
}

std::string wire_type_text(const Wire_type& w) {
  switch (w.kind) {
    case Wire_kind::payload:
      return primitive_type_text(w.payload);
    case Wire_kind::envelope:
      return "env(" + primitive_type_text(w.payload) + ")";
    case Wire_kind::labelled:
      return "lenv(" + primitive_type_text(w.payload) + ")";
    case Wire_kind::pair:
      // at() throws std::out_of_range for a pair built with fewer than two parts.
      return "(" + wire_type_text(w.parts.at(0)) + ", " + wire_type_text(w.parts.at(1)) + ")";
    case Wire_kind::sum: {
      std::string out;
      for (std::size_t i = 0; i < w.parts.size(); ++i) {
        // Variants print in their sorted order, joined by " | ", with no surrounding parentheses.
        out += (i > 0 ? " | " : "") + wire_type_text(w.parts[i]);
      }
      return out;
    }
  }
  // Reached only for a kind value outside the enumerators.
  return "?";
}

// ---------------------------------------------------------------- specifications

namespace {

bool is_enveloped(const Wire_type& w) {
  return w.kind == Wire_kind::envelope || w.kind == Wire_kind::labelled;
}

// Every variant is an envelope (of either form).
bool all_enveloped(const Wire_type& w) {
  auto vs = variants_of(w);
  return std::all_of(vs.begin(), vs.end(), is_enveloped);
}

bool all_labelled(const Wire_type& w) {
  auto vs = variants_of(w);
  return std::all_of(vs.begin(), vs.end(),
                     [](const Wire_type& v) { return v.kind == Wire_kind::labelled; });
}

}  // namespace

// The output depends on the spec and on the input wire. Payload_projection needs every variant to
// be an envelope, and yields the payload wire when some variant carries that payload. Example:
// env(int) | lenv(string) with payload int gives int. Send_aggregate_widening needs a sum output
// that accepts the input. Unit_token takes any input. Envelope_wrap and Case_to_route need a bare
// payload. Case_to_label needs every variant labelled and yields string.
std::optional<Wire_type> map_output_wire(const Map_spec& spec, const Wire_type& input) {
  return std::visit(
      [&](const auto& s) -> std::optional<Wire_type> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Payload_projection>) {
          if (!all_enveloped(input)) {
            return std::nullopt;
          }
          for (const auto& v : variants_of(input)) {
            if (v.payload == s.payload) {
              return payload_wire(s.payload);
            }
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<S, Send_aggregate_widening>) {
          if (s.output.kind != Wire_kind::sum || !wire_accepts(s.output, input)) {
            return std::nullopt;
          }
          return s.output;
        } else if constexpr (std::is_same_v<S, Unit_token>) {
          return unit_wire();
        } else if constexpr (std::is_same_v<S, Envelope_wrap>) {
          if (input.kind != Wire_kind::payload) {
            return std::nullopt;
          }
          // The step number lives only in the spec; the wire type does not record it.
          return envelope_wire(input.payload);
        } else if constexpr (std::is_same_v<S, Case_to_route>) {
          if (input.kind != Wire_kind::payload) {
            return std::nullopt;
          }
          // A routed case with a step keeps the input's payload. A sendless case has no step and
          // carries a unit payload, whatever the input payload was. The label is not part of the
          // type.
          return labelled_envelope_wire(s.step ? input.payload : unit_type());
        } else {
          static_assert(std::is_same_v<S, Case_to_label>);
          if (!all_labelled(input)) {
            return std::nullopt;
          }
          return string_wire();
        }
      },
      spec);
}

// Step, label and entry filters only drop values, so their output type is the input itself. The
// whole-input case filter narrows to the entry's payload wire, and that wire must be one of the
// input's variants. Example: input int | env(int) with entry int gives int.
std::optional<Wire_type> filter_output_wire(const Filter_spec& spec, const Wire_type& input) {
  return std::visit(
      [&](const auto& s) -> std::optional<Wire_type> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Step_filter>) {
          if (!all_enveloped(input)) {
            return std::nullopt;
          }
          return input;
        } else if constexpr (std::is_same_v<S, Label_filter> || std::is_same_v<S, Entry_filter>) {
          if (!all_labelled(input)) {
            return std::nullopt;
          }
          return input;
        } else {
          static_assert(std::is_same_v<S, Whole_input_case_filter>);
          Wire_type entry = payload_wire(s.entry);
          auto vs = variants_of(input);
          if (std::find(vs.begin(), vs.end(), entry) == vs.end()) {
            return std::nullopt;
          }
          return entry;
        }
      },
      spec);
}

// ---------------------------------------------------------------- terms

namespace {
// Declared ahead because make_term needs it. Its Compose and Tensor cases reach term_signature
// through signature_ref.
std::optional<Term_signature> compute_signature(const Term& t);
}  // namespace

Term_ptr make_term(Term t) {
  // An ill-typed term is still marked checked, with an empty signature, so the failure is cached
  // and not recomputed.
  t.signature = compute_signature(t);
  t.checked = true;
  return std::make_shared<const Term>(std::move(t));
}

Term_ptr id_term(std::vector<Wire_type> wires) { return make_term({term::Id{std::move(wires)}}); }
Term_ptr swap_term(Wire_type a, Wire_type b) {
  return make_term({term::Swap{std::move(a), std::move(b)}});
}
Term_ptr permutation_term(std::vector<Wire_type> wires, std::vector<std::size_t> order) {
  return make_term({term::Permutation{std::move(wires), std::move(order)}});
}
Term_ptr copy_term(Wire_type w) { return make_term({term::Copy{std::move(w)}}); }
Term_ptr discard_term(Wire_type w) { return make_term({term::Discard{std::move(w)}}); }
Term_ptr empty_term(Wire_type w) { return make_term({term::Empty{std::move(w)}}); }
Term_ptr seed_unit_term() { return make_term({term::Seed_unit{}}); }
Term_ptr merge_term(Wire_type a, Wire_type b) {
  return make_term({term::Merge{std::move(a), std::move(b)}});
}
Term_ptr feedback_merge_term(Wire_type a, Wire_type b) {
  return make_term({term::Feedback_merge{std::move(a), std::move(b)}});
}
Term_ptr barrier_term(Wire_type a, Wire_type b) {
  return make_term({term::Barrier{std::move(a), std::move(b)}});
}
Term_ptr left_projection_term(Wire_type a, Wire_type b) {
  return make_term({term::Left_projection{std::move(a), std::move(b)}});
}
Term_ptr right_projection_term(Wire_type a, Wire_type b) {
  return make_term({term::Right_projection{std::move(a), std::move(b)}});
}
Term_ptr filter_term(Wire_type w, Filter_spec spec) {
  return make_term({term::Filter{std::move(w), std::move(spec)}});
}
Term_ptr map_term(Wire_type input, Map_spec spec) {
  return make_term({term::Map{std::move(input), std::move(spec)}});
}
Term_ptr compose_term(Term_ptr first, Term_ptr second) {
  return make_term({term::Compose{std::move(first), std::move(second)}});
}
Term_ptr boundary_compose_term(Term_ptr first, Term_ptr second) {
  return make_term({term::Boundary_compose{std::move(first), std::move(second)}});
}
Term_ptr tensor_term(Term_ptr left, Term_ptr right) {
  return make_term({term::Tensor{std::move(left), std::move(right)}});
}

// Nests to the right: [a, b, c] becomes a * (b * c). Inputs and outputs still come out in list
// order because tensored concatenates left then right.
Term_ptr tensor_all(const std::vector<Term_ptr>& terms) {
  if (terms.empty()) {
    return id_term({});
  }
  Term_ptr acc = terms.back();
  // The loop starts with i at size - 1 and its body sees size - 2 down to 0. A single term skips
  // the loop.
  for (std::size_t i = terms.size() - 1; i-- > 0;) {
    acc = tensor_term(terms[i], acc);
  }
  return acc;
}

// Nests to the left: [a, b, c] becomes (a ; b) ; c. An empty list throws from at().
Term_ptr compose_all(const std::vector<Term_ptr>& terms) {
  Term_ptr acc = terms.at(0);
  for (std::size_t i = 1; i < terms.size(); ++i) {
    acc = compose_term(acc, terms[i]);
  }
  return acc;
}

namespace {

// Holds when order has n entries, each below n, with none repeated. Example: {1, 0} with n = 2
// passes; {0, 0} fails on the repeat and {0, 2} fails on the range.
bool is_permutation_of(const std::vector<std::size_t>& order, std::size_t n) {
  if (order.size() != n) {
    return false;
  }
  std::vector<bool> seen(n, false);
  for (std::size_t i : order) {
    if (i >= n || seen[i]) {
      return false;
    }
    seen[i] = true;
  }
  return true;
}

// The cached signature of a part, computed when the part was not made by
// make_term; `scratch` holds it then.
const std::optional<Term_signature>& signature_ref(const Term_ptr& t,
                                                   std::optional<Term_signature>& scratch) {
  // The returned reference points either into the term or into the caller's scratch, so the
  // scratch must outlive its use.
  if (t->checked) {
    return t->signature;
  }
  scratch = term_signature(t);
  return scratch;
}

std::optional<Term_signature> composed(const Term_ptr& first, const Term_ptr& second) {
  std::optional<Term_signature> fs;
  std::optional<Term_signature> gs;
  const auto& f = signature_ref(first, fs);
  const auto& g = signature_ref(second, gs);
  // The output list must equal the input list exactly, in count and order and wire by wire. No
  // widening or reordering is applied here.
  if (!f || !g || f->outputs != g->inputs) {
    return std::nullopt;
  }
  return Term_signature{.inputs = f->inputs, .outputs = g->outputs};
}

std::optional<Term_signature> tensored(const Term_ptr& left, const Term_ptr& right) {
  std::optional<Term_signature> ls;
  std::optional<Term_signature> rs;
  const auto& l = signature_ref(left, ls);
  const auto& r = signature_ref(right, rs);
  if (!l || !r) {
    return std::nullopt;
  }
  // Concatenates left's wires before right's. Example: int -> (int, int) beside unit -> () gives
  // (int, unit) -> (int, int).
  Term_signature out;
  out.inputs.reserve(l->inputs.size() + r->inputs.size());
  out.inputs = l->inputs;
  out.inputs.insert(out.inputs.end(), r->inputs.begin(), r->inputs.end());
  out.outputs.reserve(l->outputs.size() + r->outputs.size());
  out.outputs = l->outputs;
  out.outputs.insert(out.outputs.end(), r->outputs.begin(), r->outputs.end());
  return out;
}

}  // namespace

// A term made by make_term answers from its cache, including a cached failure. Other terms are
// checked now and the result is not stored.
std::optional<Term_signature> term_signature(const Term_ptr& t) {
  if (t->checked) {
    return t->signature;
  }
  return compute_signature(*t);
}

namespace {

std::optional<Term_signature> compute_signature(const Term& t) {
  using R = std::optional<Term_signature>;
  return std::visit(
      [](const auto& x) -> R {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, term::Id>) {
          return Term_signature{x.wires, x.wires};
        } else if constexpr (std::is_same_v<X, term::Swap>) {
          return Term_signature{{x.a, x.b}, {x.b, x.a}};
        } else if constexpr (std::is_same_v<X, term::Permutation>) {
          if (!is_permutation_of(x.order, x.wires.size())) {
            return std::nullopt;
          }
          std::vector<Wire_type> outs;
          // Output j takes wire order[j]. Example: wires (int, unit) with order {1, 0} give
          // outputs (unit, int).
          for (std::size_t i : x.order) {
            outs.push_back(x.wires[i]);
          }
          return Term_signature{x.wires, outs};
        } else if constexpr (std::is_same_v<X, term::Copy>) {
          return Term_signature{{x.wire}, {x.wire, x.wire}};
        } else if constexpr (std::is_same_v<X, term::Discard>) {
          return Term_signature{{x.wire}, {}};
        } else if constexpr (std::is_same_v<X, term::Empty>) {
          return Term_signature{{}, {x.wire}};
        } else if constexpr (std::is_same_v<X, term::Seed_unit>) {
          return Term_signature{{}, {unit_wire()}};
        } else if constexpr (std::is_same_v<X, term::Merge> ||
                             std::is_same_v<X, term::Feedback_merge>) {
          // Both merge kinds share one signature; the feedback role matters only to the
          // interpreter.
          return Term_signature{{x.a, x.b}, {merge_result_wire(x.a, x.b)}};
        } else if constexpr (std::is_same_v<X, term::Barrier>) {
          return Term_signature{{x.a, x.b}, {pair_wire(x.a, x.b)}};
        } else if constexpr (std::is_same_v<X, term::Left_projection>) {
          return Term_signature{{pair_wire(x.a, x.b)}, {x.a}};
        } else if constexpr (std::is_same_v<X, term::Right_projection>) {
          return Term_signature{{pair_wire(x.a, x.b)}, {x.b}};
        } else if constexpr (std::is_same_v<X, term::Filter>) {
          auto out = filter_output_wire(x.spec, x.wire);
          if (!out) {
            return std::nullopt;
          }
          return Term_signature{{x.wire}, {*out}};
        } else if constexpr (std::is_same_v<X, term::Map>) {
          auto out = map_output_wire(x.spec, x.input);
          if (!out) {
            return std::nullopt;
          }
          return Term_signature{{x.input}, {*out}};
        } else if constexpr (std::is_same_v<X, term::Compose> ||
                             std::is_same_v<X, term::Boundary_compose>) {
          // Boundary_compose type-checks exactly like Compose.
          return composed(x.first, x.second);
        } else {
          static_assert(std::is_same_v<X, term::Tensor>);
          return tensored(x.left, x.right);
        }
      },
      t.v);
}

}  // namespace

// Returns null both for an unchecked term and for a checked ill-typed one, so null does not tell
// the two apart.
const Term_signature* cached_term_signature(const Term_ptr& t) {
  if (!t->checked || !t->signature) {
    return nullptr;
  }
  return &*t->signature;
}

bool term_well_typedb(const Term_ptr& t) { return term_signature(t).has_value(); }

// Composition and tensor nodes add nothing themselves. Example: copy_tree_term(w, 3), which is
// copy ; (id * copy), counts 3 boxes.
std::size_t term_box_count(const Term_ptr& t) {
  return std::visit(
      [](const auto& x) -> std::size_t {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, term::Compose> ||
                      std::is_same_v<X, term::Boundary_compose>) {
          return term_box_count(x.first) + term_box_count(x.second);
        } else if constexpr (std::is_same_v<X, term::Tensor>) {
          return term_box_count(x.left) + term_box_count(x.right);
        } else {
          return 1;
        }
      },
      t->v);
}

// ---------------------------------------------------------------- building blocks

Term_ptr copy_tree_term(const Wire_type& w, std::size_t k) {
  if (k == 0) {
    return discard_term(w);
  }
  if (k == 1) {
    return id_term({w});
  }
  if (k == 2) {
    return copy_term(w);
  }
  // For k = 3, the first copy gives (w, w), then id on the first wire and copy on the second give
  // (w, w, w). Each further level adds one output.
  return compose_term(copy_term(w), tensor_term(id_term({w}), copy_tree_term(w, k - 1)));
}

Wire_type merge_repeat_wire(const std::vector<Wire_type>& wires) {
  // Folds merge_result_wire left to right, matching the order of merge_repeat_term. Example: (int,
  // env(int), int) gives int | env(int). An empty list throws from at().
  Wire_type acc = wires.at(0);
  for (std::size_t i = 1; i < wires.size(); ++i) {
    acc = merge_result_wire(acc, wires[i]);
  }
  return acc;
}

Term_ptr merge_repeat_term(const std::vector<Wire_type>& wires) {
  if (wires.size() == 1) {
    return id_term({wires[0]});
  }
  // Left-deep: merge the first two, then merge the result with the next.
  std::vector<Wire_type> rest(wires.begin() + 2, wires.end());
  Term_ptr first = merge_term(wires[0], wires[1]);
  if (rest.empty()) {
    return first;
  }
  // Example: [a, b, c] first becomes (merge(a, b) * id(c)), giving (a|b, c), then the recursion
  // merges those two. The output type therefore matches merge_repeat_wire.
  std::vector<Wire_type> next{merge_result_wire(wires[0], wires[1])};
  next.insert(next.end(), rest.begin(), rest.end());
  return compose_term(tensor_term(first, id_term(rest)), merge_repeat_term(next));
}

std::optional<Term_ptr> aggregate_members_term(const std::vector<Wire_type>& members,
                                               const Wire_type& aggregate) {
  if (members.empty()) {
    return std::nullopt;
  }
  Wire_type merged = merge_repeat_wire(members);
  // When the merge result already equals the aggregate, no widening box is added.
  if (merged == aggregate) {
    return merge_repeat_term(members);
  }
  // These are exactly the conditions map_output_wire requires for Send_aggregate_widening, so the
  // map built below is well-typed. Example: members (int, int) merge to int; aggregate int |
  // env(int) accepts int, so a widening follows the merge.
  if (aggregate.kind != Wire_kind::sum || !wire_accepts(aggregate, merged)) {
    return std::nullopt;
  }
  return compose_term(merge_repeat_term(members),
                      map_term(merged, Send_aggregate_widening{aggregate}));
}

std::optional<Term_ptr> partition_router_nonempty_term(const Wire_type& w,
                                                       const std::vector<Filter_spec>& specs) {
  if (specs.empty()) {
    return std::nullopt;
  }
  std::vector<Term_ptr> filters;
  for (const auto& s : specs) {
    // Every spec is checked before any term is built, so one inapplicable spec rejects the whole
    // router.
    if (!filter_output_wire(s, w)) {
      return std::nullopt;
    }
    filters.push_back(filter_term(w, s));
  }
  // The copy tree yields specs.size() copies of w, and the filter in position i takes copy i. Each
  // output is that filter's output wire.
  return compose_term(copy_tree_term(w, specs.size()), tensor_all(filters));
}

// ---------------------------------------------------------------- images

namespace {

// Keeps only the types, in order; roles, steps and labels play no part in type-checking.
std::vector<Wire_type> wire_types_of(const std::vector<Boundary_wire>& ws) {
  std::vector<Wire_type> out;
  out.reserve(ws.size());
  for (const auto& w : ws) {
    out.push_back(w.type);
  }
  return out;
}

}  // namespace

// Removes the last input and last output without checking that they are feedback wires. An empty
// list stays empty.
Boundary closure_outer_boundary(const Unit_feedback_closure_image& image) {
  Boundary b = image.open.boundary;
  if (!b.inputs.empty()) {
    b.inputs.pop_back();
  }
  if (!b.outputs.empty()) {
    b.outputs.pop_back();
  }
  return b;
}

Boundary compiler_image_boundary(const Compiler_image& image) {
  if (const auto* m = std::get_if<Morphism_image>(&image)) {
    return m->boundary;
  }
  return closure_outer_boundary(std::get<Unit_feedback_closure_image>(image));
}

bool image_well_typedb(const Morphism_image& image) {
  auto sig = term_signature(image.term);
  // Only wire types are compared, so a boundary with the same types in another role order still
  // passes.
  return sig && sig->inputs == wire_types_of(image.boundary.inputs) &&
         sig->outputs == wire_types_of(image.boundary.outputs);
}

bool closure_image_well_typedb(const Unit_feedback_closure_image& image) {
  const auto& b = image.open.boundary;
  auto is_feedback = [](const Boundary_wire& w) {
    return w.role == Wire_role::feedback && w.type == unit_wire();
  };
  // Non-emptiness is tested before back() is called, and the && order guarantees that. Both
  // feedback wires must have the feedback role and the unit type.
  return image_well_typedb(image.open) && !b.inputs.empty() && !b.outputs.empty() &&
         is_feedback(b.inputs.back()) && is_feedback(b.outputs.back());
}

bool compiler_image_well_typedb(const Compiler_image& image) {
  if (const auto* m = std::get_if<Morphism_image>(&image)) {
    return image_well_typedb(*m);
  }
  return closure_image_well_typedb(std::get<Unit_feedback_closure_image>(image));
}

}  // namespace session_core
