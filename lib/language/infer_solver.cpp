// Inference types, their printing, and the union-find unifier behind Solver.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "lib/language/infer.h"
#include "lib/language/overloaded.h"
#include "lib/language/printer.h"

namespace language::infer {

namespace {

// The budget of one unify call is this many steps per distinct node of the
// two types (counted through bound variables, up to size_cap nodes) plus a
// constant. Unifying trees visits each node pair once and occurs checks skip
// nodes already cleared, so ordinary unifications stay far below it; types
// that share subterms exponentially (t1 = (t0, t0), t2 = (t1, t1), ...) run
// out instead of running for ever.
constexpr std::size_t steps_per_node = 8;
// For unify(t0, [int]) with t0 unbound, size_of counts 1 node for t0 and 2 for [int], so the call
// may take 64 + 8 * 3 = 88 steps.
constexpr std::size_t base_steps = 64;
// size_of stops counting at 2^16 = 65536 nodes, so each side adds at most 8 * 65536 steps to the
// budget however large the type is.
constexpr std::size_t size_cap = std::size_t{1} << 16;

// Puts the separator only between items: {"a", "b"} with ", " gives "a, b", one item gives that
// item alone, and no items give an empty string.
std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += sep;
    }
    out += parts[i];
  }
  return out;
}

// Prints one record field as name, a "?" when optional, a colon and the type, for example "x?:
// t1".
std::string pp_field(const Ty_field& f) {
  return f.name + (f.optional ? "?" : "") + ": " + pp_ty(f.type);
}

// Sorts ascending and then drops adjacent repeats, so {3, 1, 3} becomes {1, 3}; generalise uses
// this so each variable is listed once, in id order.
void sort_unique(std::vector<int>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Reports whether a type still mentions a type, row or shape variable. It reads the tree as
// written and consults no solver bindings, so a variable counts even if it is bound. A record or
// tuple with a tail counts even when it has no fields.
bool has_variable(const Ty_ptr& t) {
  return std::visit(
      overloaded{
          [](const ty::Unit&) { return false; },
          [](const ty::Var&) { return true; },
          [](const ty::Prim&) { return false; },
          [](const ty::Record& r) {
            // An open tail counts on its own; the fields are searched only when the record is
            // closed.
            return r.row.has_value() ||
                   std::any_of(r.fields.begin(), r.fields.end(),
                               [](const Ty_field& f) { return has_variable(f.type); });
          },
          [](const ty::List& l) { return has_variable(l.element); },
          [](const ty::Stream& s) { return has_variable(s.inner); },
          [](const ty::Named&) { return false; },
          [](const ty::Sum& s) {
            return std::any_of(s.variants.begin(), s.variants.end(), has_variable);
          },
          [](const ty::Tuple& t) {
            return t.shape.has_value() ||
                   std::any_of(t.factors.begin(), t.factors.end(), has_variable);
          },
      },
      t->v);
}

}  // namespace

// Nodes are shared and immutable, so pointer identity matters: unify_inner treats the same pointer
// as already equal, and size_of and occurs count or skip nodes by address.
Ty_ptr make_ty(Ty t) { return std::make_shared<const Ty>(std::move(t)); }

// Turns a written type into an inference type by plain recursion. Records and products come out
// closed (no row or shape tail), names stay names without expansion, and no variables are created,
// so the result is always free of variables.
Ty_ptr ty_of_type_expr(const syntax::Type_expr_ptr& t) {
  namespace type = syntax::type;
  return std::visit(
      overloaded{
          [](const type::Unit&) { return make_ty({ty::Unit{}}); },
          [](const type::Prim& p) { return make_ty({ty::Prim{p.prim}}); },
          [](const type::Record& r) {
            std::vector<Ty_field> fields;
            fields.reserve(r.fields.size());
            for (const auto& f : r.fields) {
              fields.push_back({f.name, ty_of_type_expr(f.type), f.optional});
            }
            return make_ty({ty::Record{std::move(fields), std::nullopt}});
          },
          [](const type::List& l) { return make_ty({ty::List{ty_of_type_expr(l.element)}}); },
          [](const type::Stream& s) { return make_ty({ty::Stream{ty_of_type_expr(s.inner)}}); },
          [](const type::Named& n) { return make_ty({ty::Named{n.name}}); },
          [](const type::Sum& s) {
            std::vector<Ty_ptr> variants;
            variants.reserve(s.variants.size());
            for (const auto& v : s.variants) {
              variants.push_back(ty_of_type_expr(v));
            }
            return make_ty({ty::Sum{std::move(variants)}});
          },
          [](const type::Product& p) {
            std::vector<Ty_ptr> factors;
            factors.reserve(p.factors.size());
            for (const auto& f : p.factors) {
              factors.push_back(ty_of_type_expr(f));
            }
            return make_ty({ty::Tuple{std::move(factors), std::nullopt}});
          },
      },
      t->v);
}

// Converts back to a written type, throwing Surface_error on any type variable or on a record or
// tuple that still has a tail. It does not consult a solver, so callers pass a type that apply has
// already resolved.
syntax::Type_expr_ptr type_expr_of_ty(const Ty_ptr& t) {
  return std::visit(
      overloaded{
          [](const ty::Unit&) { return syntax::make_unit(); },
          [](const ty::Var& v) -> syntax::Type_expr_ptr {
            // The id is printed with the same "t" prefix that pp_ty uses, so messages and printed
            // types agree.
            throw Surface_error("unresolved HM type variable t" + std::to_string(v.id));
          },
          [](const ty::Prim& p) { return syntax::make_prim(p.prim); },
          [&](const ty::Record& r) {
            // The whole node t, captured by reference, is printed so the message shows the open
            // tail, e.g. "{ a: int, ..r2 }".
            if (r.row) {
              throw Surface_error("non-closed HM type " + pp_ty(t));
            }
            std::vector<syntax::Field> fields;
            fields.reserve(r.fields.size());
            for (const auto& f : r.fields) {
              fields.push_back({f.name, type_expr_of_ty(f.type), f.optional});
            }
            return syntax::make_record(std::move(fields));
          },
          [](const ty::List& l) { return syntax::make_list(type_expr_of_ty(l.element)); },
          [](const ty::Stream& s) { return syntax::make_stream(type_expr_of_ty(s.inner)); },
          [](const ty::Named& n) { return syntax::make_named(n.name); },
          [](const ty::Sum& s) {
            std::vector<syntax::Type_expr_ptr> variants;
            variants.reserve(s.variants.size());
            for (const auto& v : s.variants) {
              variants.push_back(type_expr_of_ty(v));
            }
            return syntax::make_sum(std::move(variants));
          },
          [&](const ty::Tuple& p) {
            // Same rule as for records: a tuple with a shape tail, such as "(int, ..p0)", has no
            // written form.
            if (p.shape) {
              throw Surface_error("non-closed HM type " + pp_ty(t));
            }
            std::vector<syntax::Type_expr_ptr> factors;
            factors.reserve(p.factors.size());
            for (const auto& f : p.factors) {
              factors.push_back(type_expr_of_ty(f));
            }
            return syntax::make_product(std::move(factors));
          },
      },
      t->v);
}

// Prints a type without resolving bindings: lists as "[int]", streams as "!int", sums as "int |
// string", open records as "{ a: int, ..r0 }" and open tuples as "(int, ..p0)". An empty closed
// record prints as "{  }" with two spaces, because join of no parts is empty. Sums get no
// parentheses, so a stream of a sum prints as "!int | N".
std::string pp_ty(const Ty_ptr& t) {
  return std::visit(
      overloaded{
          [](const ty::Unit&) { return std::string("unit"); },
          [](const ty::Var& v) { return "t" + std::to_string(v.id); },
          [](const ty::Prim& p) { return printer::pp_prim(p.prim); },
          [](const ty::Record& r) {
            std::vector<std::string> parts;
            for (const auto& f : r.fields) {
              parts.push_back(pp_field(f));
            }
            if (r.row) {
              parts.push_back("..r" + std::to_string(*r.row));
            }
            return "{ " + join(parts, ", ") + " }";
          },
          [](const ty::List& l) { return "[" + pp_ty(l.element) + "]"; },
          [](const ty::Stream& s) { return "!" + pp_ty(s.inner); },
          [](const ty::Named& n) { return n.name; },
          [](const ty::Sum& s) {
            std::vector<std::string> parts;
            for (const auto& v : s.variants) {
              parts.push_back(pp_ty(v));
            }
            return join(parts, " | ");
          },
          [](const ty::Tuple& p) {
            std::vector<std::string> parts;
            for (const auto& f : p.factors) {
              parts.push_back(pp_ty(f));
            }
            if (p.shape) {
              parts.push_back("..p" + std::to_string(*p.shape));
            }
            return "(" + join(parts, ", ") + ")";
          },
      },
      t->v);
}

// Prints type variables, then row variables, then shape variables, each in the order the scheme
// stores them, e.g. "forall t1 r0 p0. !t1 -> !t1". With no variables only "input -> output" is
// returned.
std::string pp_scheme(const Scheme& s) {
  std::string boundary = pp_ty(s.input) + " -> " + pp_ty(s.output);
  std::vector<std::string> vars;
  for (int v : s.type_vars) {
    vars.push_back("t" + std::to_string(v));
  }
  for (int v : s.row_vars) {
    vars.push_back("r" + std::to_string(v));
  }
  for (int v : s.shape_vars) {
    vars.push_back("p" + std::to_string(v));
  }
  if (vars.empty()) {
    return boundary;
  }
  return "forall " + join(vars, " ") + ". " + boundary;
}

// Needs both the quantifier lists to be empty and neither side to mention a variable, so a
// variable left out of the lists still makes the scheme open.
bool is_closed(const Scheme& s) {
  return s.type_vars.empty() && s.row_vars.empty() && s.shape_vars.empty() &&
         !has_variable(s.input) && !has_variable(s.output);
}

// ---------------------------------------------------------------- Solver

Ty_ptr Solver::fresh_type() {
  // Each new slot starts unbound and its id is its index, so type ids are dense from 0, as are row
  // and shape ids in their own separate counters.
  types_.emplace_back();
  return make_ty({ty::Var{static_cast<int>(types_.size() - 1)}});
}

// Only the id is returned; the caller places it as the row tail of a record.
int Solver::fresh_row() {
  rows_.emplace_back();
  return static_cast<int>(rows_.size() - 1);
}

int Solver::fresh_shape() {
  shapes_.emplace_back();
  return static_cast<int>(shapes_.size() - 1);
}

// The old value goes on the trail before it is overwritten, so undo can restore it. Every binding
// change, including head's path compression, goes through this setter or its row and shape twins.
void Solver::set_type(int id, std::optional<Ty_ptr> t) {
  trail_.emplace_back(Undo_type{id, std::move(types_[id])});
  types_[id] = std::move(t);
}

void Solver::set_row(int id, std::optional<Row_tail> tail) {
  trail_.emplace_back(Undo_row{id, std::move(rows_[id])});
  rows_[id] = std::move(tail);
}

void Solver::set_shape(int id, std::optional<Shape_tail> tail) {
  trail_.emplace_back(Undo_shape{id, std::move(shapes_[id])});
  shapes_[id] = std::move(tail);
}

// Pops trail entries newer than mark in reverse order, restoring each slot to its earlier value.
// Slots created after the mark stay allocated; only their recorded bindings are reverted.
void Solver::undo(std::size_t mark) {
  while (trail_.size() > mark) {
    std::visit(overloaded{
                   [&](Undo_type& u) { types_[u.id] = std::move(u.old); },
                   [&](Undo_row& u) { rows_[u.id] = std::move(u.old); },
                   [&](Undo_shape& u) { shapes_[u.id] = std::move(u.old); },
               },
               trail_.back());
    trail_.pop_back();
  }
}

// Returns t itself if it is not a variable or is unbound. Otherwise it follows bindings to the
// first node that is not a bound variable and repoints every variable on the way there. With t0
// bound to t1, t1 to t2 and t2 to [int], the result is [int], and t0 and t1 are set to [int] while
// t2 is left alone.
Ty_ptr Solver::head(const Ty_ptr& t) {
  const auto* v = std::get_if<ty::Var>(&t->v);
  if (v == nullptr || !types_[v->id]) {
    return t;
  }
  // Find the end of the chain, then point every variable on it there.
  Ty_ptr end = *types_[v->id];
  while (const auto* next = std::get_if<ty::Var>(&end->v)) {
    if (!types_[next->id]) {
      break;
    }
    end = *types_[next->id];
  }
  Ty_ptr cur = t;
  while (const auto* cv = std::get_if<ty::Var>(&cur->v)) {
    // Stopping at a variable that already points at end avoids trail entries for rewrites that
    // change nothing.
    if (!types_[cv->id] || *types_[cv->id] == end) {
      break;
    }
    Ty_ptr next = *types_[cv->id];
    // set_type is used here so that the compression is also undone when a failed unification rolls
    // back.
    set_type(cv->id, end);
    cur = next;
  }
  return end;
}

Solver::Row_tail Solver::fields_of(const ty::Record& r) {
  Row_tail out{r.fields, r.row};
  while (out.rest && rows_[*out.rest]) {
    const Row_tail& more = *rows_[*out.rest];
    out.fields.insert(out.fields.end(), more.fields.begin(), more.fields.end());
    out.rest = more.rest;
  }
  return out;
}

// Does for tuple factors and shape variables what fields_of does for fields and rows, keeping the
// tuple's own factors first.
Solver::Shape_tail Solver::factors_of(const ty::Tuple& t) {
  Shape_tail out{t.factors, t.shape};
  while (out.rest && shapes_[*out.rest]) {
    const Shape_tail& more = *shapes_[*out.rest];
    out.factors.insert(out.factors.end(), more.factors.begin(), more.factors.end());
    out.rest = more.rest;
  }
  return out;
}

// Builds a copy of the type with every bound type, row and shape variable replaced. Records and
// tuples come back with their field lists flattened, so only an unbound tail or none remains.
// Leaves come back as the resolved node itself; composite types are always rebuilt as new nodes.
Ty_ptr Solver::apply(const Ty_ptr& t0) {
  Ty_ptr t = head(t0);
  return std::visit(
      overloaded{
          [&](const ty::Unit&) { return t; },
          [&](const ty::Var&) { return t; },
          [&](const ty::Prim&) { return t; },
          [&](const ty::Record& r) {
            Row_tail all = fields_of(r);
            for (auto& f : all.fields) {
              f.type = apply(f.type);
            }
            return make_ty({ty::Record{std::move(all.fields), all.rest}});
          },
          [&](const ty::List& l) { return make_ty({ty::List{apply(l.element)}}); },
          [&](const ty::Stream& s) { return make_ty({ty::Stream{apply(s.inner)}}); },
          [&](const ty::Named&) { return t; },
          [&](const ty::Sum& s) {
            std::vector<Ty_ptr> variants;
            variants.reserve(s.variants.size());
            for (const auto& v : s.variants) {
              variants.push_back(apply(v));
            }
            return make_ty({ty::Sum{std::move(variants)}});
          },
          [&](const ty::Tuple& p) {
            Shape_tail all = factors_of(p);
            for (auto& f : all.factors) {
              f = apply(f);
            }
            return make_ty({ty::Tuple{std::move(all.factors), all.rest}});
          },
      },
      t->v);
}

// Counts the distinct nodes reachable from t0 after resolving each one through head, stopping once
// the count reaches cap, so the result never exceeds cap. Fields and factors held in bound tails
// are counted through fields_of and factors_of.
std::size_t Solver::size_of(const Ty_ptr& t0, std::size_t cap) {
  std::size_t count = 0;
  // Shared nodes count once; an explicit stack keeps deep types off the call
  // stack.
  std::unordered_set<const Ty*> seen;
  std::vector<Ty_ptr> todo{t0};
  // When the cap is reached, the remaining nodes are left uncounted.
  while (!todo.empty() && count < cap) {
    Ty_ptr t = head(todo.back());
    todo.pop_back();
    if (!seen.insert(t.get()).second) {
      continue;
    }
    ++count;
    std::visit(overloaded{
                   [](const ty::Unit&) {},
                   [](const ty::Var&) {},
                   [](const ty::Prim&) {},
                   [&](const ty::Record& r) {
                     for (const auto& f : fields_of(r).fields) {
                       todo.push_back(f.type);
                     }
                   },
                   [&](const ty::List& l) { todo.push_back(l.element); },
                   [&](const ty::Stream& s) { todo.push_back(s.inner); },
                   [](const ty::Named&) {},
                   [&](const ty::Sum& s) {
                     todo.insert(todo.end(), s.variants.begin(), s.variants.end());
                   },
                   [&](const ty::Tuple& p) {
                     for (const auto& f : factors_of(p).factors) {
                       todo.push_back(f);
                     }
                   },
               },
               t->v);
  }
  return count;
}

// Uses one unit of the current call's budget. When none is left it writes the reason and returns
// false; unify_inner then fails, and occurs reports a hit so that no binding is made.
bool Solver::step(std::string& why) {
  if (steps_left_ == 0) {
    why = "unification step budget exhausted";
    return false;
  }
  --steps_left_;
  return true;
}

// Returns nullopt on success and keeps the new bindings. On failure it rolls the trail back to the
// start of the call and returns the reason. The budget is reset on every call, so an exhausted
// call does not starve later ones.
std::optional<std::string> Solver::unify(const Ty_ptr& a, const Ty_ptr& b) {
  // The mark is taken before size_of, because head inside size_of can compress paths, and those
  // changes must also be undone on failure.
  std::size_t start = mark();
  std::size_t size = size_of(a, size_cap) + size_of(b, size_cap);
  steps_left_ = base_steps + steps_per_node * size;
  std::string why;
  if (unify_inner(a, b, why)) {
    return std::nullopt;
  }
  undo(start);
  return why;
}

// Resolves both sides, succeeds at once on the same node, and binds a variable if either side is
// one, trying the left side first. Otherwise both sides must have the same constructor, and then
// they are compared part by part. The mismatch message prints the resolved heads, not fully
// applied types, for example "cannot unify [int] with !int".
bool Solver::unify_inner(const Ty_ptr& a0, const Ty_ptr& b0, std::string& why) {
  if (!step(why)) {
    return false;
  }
  Ty_ptr a = head(a0);
  Ty_ptr b = head(b0);
  // Comparing pointers is enough to accept shared subterms without visiting them. Two distinct Var
  // nodes with the same id are accepted later by bind_type.
  if (a == b) {
    return true;
  }
  // When both sides are variables, the left one is bound to the right.
  if (const auto* va = std::get_if<ty::Var>(&a->v)) {
    return bind_type(va->id, b, why);
  }
  if (const auto* vb = std::get_if<ty::Var>(&b->v)) {
    return bind_type(vb->id, a, why);
  }
  auto mismatch = [&] {
    why = "cannot unify " + pp_ty(a) + " with " + pp_ty(b);
    return false;
  };
  // Compares the variant alternatives, so a list never matches a stream and a record never matches
  // a tuple, even when both are empty.
  if (a->v.index() != b->v.index()) {
    return mismatch();
  }
  return std::visit(
      overloaded{
          [&](const ty::Unit&) { return true; },
          [&](const ty::Var&) { return mismatch(); },
          [&](const ty::Prim& p) { return p.prim == std::get<ty::Prim>(b->v).prim || mismatch(); },
          [&](const ty::Record& r) { return unify_records(r, std::get<ty::Record>(b->v), why); },
          [&](const ty::List& l) {
            return unify_inner(l.element, std::get<ty::List>(b->v).element, why);
          },
          [&](const ty::Stream& s) {
            return unify_inner(s.inner, std::get<ty::Stream>(b->v).inner, why);
          },
          [&](const ty::Named& n) { return n.name == std::get<ty::Named>(b->v).name || mismatch(); },
          [&](const ty::Sum& s) {
            const auto& other = std::get<ty::Sum>(b->v).variants;
            if (s.variants.size() != other.size()) {
              return mismatch();
            }
            for (std::size_t i = 0; i < other.size(); ++i) {
              if (!unify_inner(s.variants[i], other[i], why)) {
                return false;
              }
            }
            return true;
          },
          [&](const ty::Tuple& p) { return unify_tuples(p, std::get<ty::Tuple>(b->v), why); },
      },
      a->v);
}

// Compares the flattened fields by position: at each index the names and optional flags must be
// equal, and then the types are unified. Fields left over on the longer side go to the other
// side's row variable, or fail if that side is closed. {a: int, ..r0} against {a: int, b: bool,
// ..r1} binds r0 to ([b: bool], r1).
bool Solver::unify_records(const ty::Record& ra, const ty::Record& rb, std::string& why) {
  Row_tail a = fields_of(ra);
  Row_tail b = fields_of(rb);
  std::size_t n = std::min(a.fields.size(), b.fields.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Ty_field& fa = a.fields[i];
    const Ty_field& fb = b.fields[i];
    if (fa.name != fb.name || fa.optional != fb.optional) {
      why = "record fields differ at position " + std::to_string(i) + ": " + fa.name +
            (fa.optional ? "?" : "") + " and " + fb.name + (fb.optional ? "?" : "");
      return false;
    }
    if (!unify_inner(fa.type, fb.type, why)) {
      return false;
    }
  }
  // Because n is the shorter length, at most one of the two remainders has fields.
  Row_tail rest_a{{a.fields.begin() + n, a.fields.end()}, a.rest};
  Row_tail rest_b{{b.fields.begin() + n, b.fields.end()}, b.rest};
  if (!rest_a.fields.empty()) {
    if (!b.rest) {
      why = "closed record has no field " + rest_a.fields.front().name;
      return false;
    }
    return bind_row(*b.rest, std::move(rest_a), why);
  }
  if (!rest_b.fields.empty()) {
    if (!a.rest) {
      why = "closed record has no field " + rest_b.fields.front().name;
      return false;
    }
    return bind_row(*a.rest, std::move(rest_b), why);
  }
  // With equal lengths, an open side takes the other side's tail. For {a: int, ..r0} against the
  // closed {a: int}, r0 is bound to an empty closed tail, so the record prints as "{ a: int }".
  if (a.rest) {
    return bind_row(*a.rest, std::move(rest_b), why);
  }
  if (b.rest) {
    return bind_row(*b.rest, std::move(rest_a), why);
  }
  return true;
}

// Uses the same scheme as unify_records, for factors and shape variables. The failure message
// names position n, the first index that exists on only one side: (int, int) against (int) reports
// position 1.
bool Solver::unify_tuples(const ty::Tuple& ta, const ty::Tuple& tb, std::string& why) {
  Shape_tail a = factors_of(ta);
  Shape_tail b = factors_of(tb);
  std::size_t n = std::min(a.factors.size(), b.factors.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!unify_inner(a.factors[i], b.factors[i], why)) {
      return false;
    }
  }
  Shape_tail rest_a{{a.factors.begin() + n, a.factors.end()}, a.rest};
  Shape_tail rest_b{{b.factors.begin() + n, b.factors.end()}, b.rest};
  auto too_long = [&] {
    why = "closed tuple has no factor at position " + std::to_string(n);
    return false;
  };
  if (!rest_a.factors.empty()) {
    if (!b.rest) {
      return too_long();
    }
    return bind_shape(*b.rest, std::move(rest_a), why);
  }
  if (!rest_b.factors.empty()) {
    if (!a.rest) {
      return too_long();
    }
    return bind_shape(*a.rest, std::move(rest_b), why);
  }
  if (a.rest) {
    return bind_shape(*a.rest, std::move(rest_b), why);
  }
  if (b.rest) {
    return bind_shape(*b.rest, std::move(rest_a), why);
  }
  return true;
}

// If id already has a binding, that binding is unified with t instead of being overwritten.
// Binding a variable to itself succeeds without change. Otherwise an occurs check runs first; for
// (t0, t1) against (t1, !t0), t0 is bound to t1, and then binding t1 to !t0 finds t1 through t0
// and fails.
bool Solver::bind_type(int id, const Ty_ptr& t0, std::string& why) {
  Ty_ptr t = head(t0);
  if (types_[id]) {
    return unify_inner(*types_[id], t, why);
  }
  if (const auto* v = std::get_if<ty::Var>(&t->v); v != nullptr && v->id == id) {
    return true;
  }
  // cleared_ only remembers nodes for one search, so it is reset before each check.
  cleared_.clear();
  if (occurs(Kind::type, id, t, why)) {
    // A reason that is already set, such as the exhausted budget, is kept. The message prints t as
    // given, so it reads "occurs check: t1 occurs in !t0" instead of the resolved type.
    if (why.empty()) {
      why = "occurs check: t" + std::to_string(id) + " occurs in " + pp_ty(t);
    }
    return false;
  }
  set_type(id, t);
  return true;
}

// If the row is already bound, the function unifies a record made of only that row, {..id}, with
// the tail, so the binding is flattened and compared like any other record. Otherwise the tail is
// checked for the row and stored. For {a: int, ..r0} against {..r0}, the tail ([a: int], r0) ends
// in r0 itself, so the occurs check fails.
bool Solver::bind_row(int id, Row_tail tail, std::string& why) {
  if (rows_[id]) {
    ty::Record bound{{}, id};
    ty::Record other{std::move(tail.fields), tail.rest};
    return unify_records(bound, other, why);
  }
  // Flatten the tail so that binding a variable to itself (possibly through
  // a chain) is seen here.
  tail = fields_of(ty::Record{std::move(tail.fields), tail.rest});
  // An empty tail that ends in the same row would bind the row to itself, so it is treated as
  // already equal.
  if (tail.rest == id && tail.fields.empty()) {
    return true;
  }
  cleared_.clear();
  if (occurs_in_row(Kind::row, id, tail, why)) {
    if (why.empty()) {
      why = "occurs check: r" + std::to_string(id) + " occurs in " +
            pp_ty(make_ty({ty::Record{tail.fields, tail.rest}}));
    }
    return false;
  }
  set_row(id, std::move(tail));
  return true;
}

// Does for shape variables and tuple tails what bind_row does for rows. A tail such as (int, ..p0)
// offered to p0 fails the occurs check.
bool Solver::bind_shape(int id, Shape_tail tail, std::string& why) {
  if (shapes_[id]) {
    ty::Tuple bound{{}, id};
    ty::Tuple other{std::move(tail.factors), tail.rest};
    return unify_tuples(bound, other, why);
  }
  tail = factors_of(ty::Tuple{std::move(tail.factors), tail.rest});
  if (tail.rest == id && tail.factors.empty()) {
    return true;
  }
  cleared_.clear();
  if (occurs_in_shape(Kind::shape, id, tail, why)) {
    if (why.empty()) {
      why = "occurs check: p" + std::to_string(id) + " occurs in " +
            pp_ty(make_ty({ty::Tuple{tail.factors, tail.rest}}));
    }
    return false;
  }
  set_shape(id, std::move(tail));
  return true;
}

// kind says which counter id belongs to. The tail is compared only for rows, because a type, a row
// and a shape can all have id 0. The field types are always searched.
bool Solver::occurs_in_row(Kind kind, int id, const Row_tail& tail, std::string& why) {
  if (kind == Kind::row && tail.rest == id) {
    return true;
  }
  for (const auto& f : tail.fields) {
    if (occurs(kind, id, f.type, why)) {
      return true;
    }
  }
  return false;
}

// Matches the tail only when looking for a shape variable, then searches every factor.
bool Solver::occurs_in_shape(Kind kind, int id, const Shape_tail& tail, std::string& why) {
  if (kind == Kind::shape && tail.rest == id) {
    return true;
  }
  for (const auto& f : tail.factors) {
    if (occurs(kind, id, f, why)) {
      return true;
    }
  }
  return false;
}

// Searches t0 for the variable id of the given kind. An exhausted budget counts as a hit, so the
// binding is refused, and step has already written the reason. Records and tuples are flattened,
// so variables inside bound tails are found too.
bool Solver::occurs(Kind kind, int id, const Ty_ptr& t0, std::string& why) {
  if (!step(why)) {
    return true;
  }
  Ty_ptr t = head(t0);
  // A shared node already searched did not hold the variable (the search
  // stops at the first hit).
  if (!cleared_.insert(t.get()).second) {
    return false;
  }
  return std::visit(
      overloaded{
          [&](const ty::Unit&) { return false; },
          [&](const ty::Var& v) { return kind == Kind::type && v.id == id; },
          [&](const ty::Prim&) { return false; },
          [&](const ty::Record& r) { return occurs_in_row(kind, id, fields_of(r), why); },
          [&](const ty::List& l) { return occurs(kind, id, l.element, why); },
          [&](const ty::Stream& s) { return occurs(kind, id, s.inner, why); },
          [&](const ty::Named&) { return false; },
          [&](const ty::Sum& s) {
            for (const auto& v : s.variants) {
              if (occurs(kind, id, v, why)) {
                return true;
              }
            }
            return false;
          },
          [&](const ty::Tuple& p) { return occurs_in_shape(kind, id, factors_of(p), why); },
      },
      t->v);
}

// Appends the id of each variable in preorder, keeping repeats, and puts record fields before
// their row tail. It does not resolve bindings, so it expects a type that apply has already
// processed.
void Solver::collect(const Ty_ptr& t, Scheme& s) {
  std::visit(overloaded{
                 [](const ty::Unit&) {},
                 [&](const ty::Var& v) { s.type_vars.push_back(v.id); },
                 [](const ty::Prim&) {},
                 [&](const ty::Record& r) {
                   for (const auto& f : r.fields) {
                     collect(f.type, s);
                   }
                   if (r.row) {
                     s.row_vars.push_back(*r.row);
                   }
                 },
                 [&](const ty::List& l) { collect(l.element, s); },
                 [&](const ty::Stream& st) { collect(st.inner, s); },
                 [](const ty::Named&) {},
                 [&](const ty::Sum& sum) {
                   for (const auto& v : sum.variants) {
                     collect(v, s);
                   }
                 },
                 [&](const ty::Tuple& p) {
                   for (const auto& f : p.factors) {
                     collect(f, s);
                   }
                   if (p.shape) {
                     s.shape_vars.push_back(*p.shape);
                   }
                 },
             },
             t->v);
}

// Applies all bindings, so bound variables vanish, and then quantifies every variable that is
// left, with no outer environment to exclude any. With t0 bound to {x?: t1, ..r0}, a stream of
// (t0, ..p0) to a stream of t1 gives type variables [t1, t1], which become [t1], together with r0
// and p0.
Scheme Solver::generalise(const Ty_ptr& input, const Ty_ptr& output) {
  Scheme s;
  s.input = apply(input);
  s.output = apply(output);
  collect(s.input, s);
  collect(s.output, s);
  sort_unique(s.type_vars);
  sort_unique(s.row_vars);
  sort_unique(s.shape_vars);
  return s;
}

}  // namespace language::infer
