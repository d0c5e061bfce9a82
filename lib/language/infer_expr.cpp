// Expression typing over inference types.
#include <string>
#include <utility>
#include <vector>

#include "lib/language/infer_internal.h"
#include "lib/language/overloaded.h"

namespace language::infer::internal {

namespace {

using syntax::Binop;
using syntax::Prim;
namespace expr = syntax::expr;

// Builds a new primitive type node on each call, so callers never share or compare nodes by
// identity.
Ty_ptr prim(Prim p) { return make_ty({ty::Prim{p}}); }

bool is_prim(const Ty_ptr& t, Prim p) {
  const auto* x = std::get_if<ty::Prim>(&t->v);
  return x != nullptr && x->prim == p;
}

// Only int and number count as numeric; json is not numeric here and is allowed separately by each
// rule that accepts it.
bool is_numeric(const Ty_ptr& t) { return is_prim(t, Prim::int_) || is_prim(t, Prim::number); }

// Every broken typing rule ends here, so one failure anywhere in an expression aborts the whole
// walk with a single Typing_failure.
[[noreturn]] void fail(std::string message) { throw Typing_failure(std::move(message)); }

}  // namespace

// Recurses through every subexpression; literals and paths are always accepted, and the only thing
// that excludes an expression is a negative index selector somewhere inside it.
bool in_fragment(const syntax::Expr_ptr& e) {
  auto all = [](const std::vector<syntax::Expr_ptr>& items) {
    for (const auto& i : items) {
      if (!in_fragment(i)) {
        return false;
      }
    }
    return true;
  };
  return std::visit(
      overloaded{
          [](const expr::Null&) { return true; },
          [](const expr::Int&) { return true; },
          [](const expr::Number&) { return true; },
          [](const expr::String&) { return true; },
          [](const expr::Bool&) { return true; },
          [](const expr::Path&) { return true; },
          [](const expr::Select& s) {
            // A field selector yields a null pointer here, so only an index selector with a
            // negative index is rejected; the base is checked either way.
            const auto* index = std::get_if<expr::Index_selector>(&s.selector);
            return (index == nullptr || index->index >= 0) && in_fragment(s.base);
          },
          [&](const expr::List& l) { return all(l.items); },
          [](const expr::Distinct& d) { return in_fragment(d.operand); },
          [](const expr::Cons& c) { return in_fragment(c.head) && in_fragment(c.tail); },
          [](const expr::Unary& u) { return in_fragment(u.operand); },
          [](const expr::Binary& b) { return in_fragment(b.left) && in_fragment(b.right); },
          [](const expr::Object& o) {
            for (const auto& [name, value] : o.members) {
              if (!in_fragment(value)) {
                return false;
              }
            }
            return true;
          },
      },
      e->v);
}

// The solver's head follows the outer bound variables first, then declared names are followed one
// after another. With type A = B and type B = A in an env of two declarations, the loop stops
// after three steps and returns a Named type instead of looping forever.
Ty_ptr Expr_typer::resolve(const Ty_ptr& t0) {
  Ty_ptr t = solver_.head(t0);
  // Each step follows one declared name; more steps than declarations means
  // the names form a cycle, and the name is left as it is.
  for (std::size_t steps = 0; steps <= env_.size(); ++steps) {
    const auto* named = std::get_if<ty::Named>(&t->v);
    if (named == nullptr) {
      return t;
    }
    // Each declared name is converted at most once per typer, so repeated lookups reuse the same
    // inference type.
    auto cached = declared_.find(named->name);
    if (cached == declared_.end()) {
      const syntax::Type_expr_ptr* def = validation::find_type(env_, named->name);
      if (def == nullptr) {
        return t;
      }
      cached = declared_.emplace(named->name, ty_of_type_expr(*def)).first;
    }
    t = cached->second;
  }
  return t;
}

// A json value absorbs any field access and stays json. A closed record is searched directly, and
// a missing field is an error. Anything else, such as a type variable or an open record, is
// unified with an open record holding just this field. For example, t0 and field a become { a: t1,
// ..r2 }, and t1 is returned.
Ty_ptr Expr_typer::lookup_field(const Ty_ptr& t, const std::string& name) {
  Ty_ptr r = resolve(t);
  if (is_prim(r, Prim::json)) {
    return r;
  }
  if (std::holds_alternative<ty::Record>(r->v)) {
    // Flattening through apply brings in the fields held by a bound row variable, so a record that
    // looked open may turn out to be closed.
    Ty_ptr flat = solver_.apply(r);
    const auto& record = std::get<ty::Record>(flat->v);
    if (!record.row) {
      for (const auto& f : record.fields) {
        if (f.name == name) {
          return f.type;
        }
      }
      fail("field '" + name + "' not found in record type " + pp_ty(flat));
    }
  }
  Ty_ptr field = solver_.fresh_type();
  Ty_ptr open = make_ty({ty::Record{{Ty_field{name, field, false}}, solver_.fresh_row()}});
  if (auto why = solver_.unify(r, open)) {
    fail("field projection '." + name + "': " + *why);
  }
  return field;
}

// For index 2, this builds the open tuple (t1, t2, t3, ..p4), unifies the base with it, and
// returns t3. A json base skips the tuple constraint altogether.
Ty_ptr Expr_typer::lookup_index(const Ty_ptr& t, std::int64_t index) {
  if (index < 0) {
    fail("index [" + std::to_string(index) + "] is outside the inference fragment");
  }
  Ty_ptr r = resolve(t);
  if (is_prim(r, Prim::json)) {
    return r;
  }
  std::vector<Ty_ptr> factors;
  for (std::int64_t i = 0; i <= index; ++i) {
    factors.push_back(solver_.fresh_type());
  }
  Ty_ptr at = factors.back();
  Ty_ptr open = make_ty({ty::Tuple{std::move(factors), solver_.fresh_shape()}});
  if (auto why = solver_.unify(r, open)) {
    fail("index selector '[" + std::to_string(index) + "]': " + *why);
  }
  return at;
}

// unify returns nothing on success. The unified type is captured with apply, and then the bindings
// are undone, so the variables of a and b stay unbound. On failure, unify has already left the
// substitution untouched.
Ty_ptr Expr_typer::common_element(const Ty_ptr& a, const Ty_ptr& b) {
  Ty_ptr ra = resolve(a);
  Ty_ptr rb = resolve(b);
  std::size_t start = solver_.mark();
  if (!solver_.unify(ra, rb)) {
    Ty_ptr result = solver_.apply(ra);
    solver_.undo(start);
    return result;
  }
  // The only widening allowed: int with number, in either order, gives number, as in the list [1,
  // 2.5].
  if (is_numeric(ra) && is_numeric(rb)) {
    return prim(Prim::number);
  }
  fail("collection element types must match, got " + pp_ty(ra) + " and " + pp_ty(rb));
}

// The hint exists only when the expected type resolves to a list; any other expected type gives no
// hint to the elements.
std::optional<Ty_ptr> Expr_typer::element_hint(const std::optional<Ty_ptr>& expected) {
  if (!expected) {
    return std::nullopt;
  }
  Ty_ptr r = resolve(*expected);
  if (const auto* l = std::get_if<ty::List>(&r->v)) {
    return l->element;
  }
  return std::nullopt;
}

// expected only guides empty lists, list and cons elements, and object members. For every other
// form it is ignored, and the type is built from the expression alone.
Ty_ptr Expr_typer::type_of(const std::optional<Ty_ptr>& expected, const Ty_ptr& input,
                           const syntax::Expr_ptr& e) {
  return std::visit(
      overloaded{
          [](const expr::Null&) { return make_ty({ty::Unit{}}); },
          [](const expr::Int&) { return prim(Prim::int_); },
          [](const expr::Number&) { return prim(Prim::number); },
          [](const expr::String&) { return prim(Prim::string); },
          [](const expr::Bool&) { return prim(Prim::bool_); },
          [&](const expr::Path& p) {
            // Parts are applied from left to right starting at the message type, so an empty path
            // has the type of input itself.
            Ty_ptr t = input;
            for (const auto& part : p.parts) {
              t = lookup_field(t, part);
            }
            return t;
          },
          [&](const expr::Select& s) {
            Ty_ptr base = type_of(std::nullopt, input, s.base);
            return std::visit(
                overloaded{
                    [&](const expr::Field_selector& f) { return lookup_field(base, f.name); },
                    [&](const expr::Index_selector& i) { return lookup_index(base, i.index); },
                },
                s.selector);
          },
          [&](const expr::List& l) {
            // An empty list has no elements to infer from, so its type is taken wholly from a
            // context that must resolve to a list type.
            if (l.items.empty()) {
              if (!expected) {
                fail("empty list literal requires explicit type context");
              }
              Ty_ptr r = resolve(*expected);
              if (!std::holds_alternative<ty::List>(r->v)) {
                fail("empty list literal requires list context, got " + pp_ty(r));
              }
              return r;
            }
            // Element types are folded from left to right with common_element, and then combined
            // with the hint. In a list-of-number context, [1, 2] therefore has type list of
            // number.
            std::optional<Ty_ptr> hint = element_hint(expected);
            Ty_ptr t = type_of(hint, input, l.items.front());
            for (std::size_t i = 1; i < l.items.size(); ++i) {
              t = common_element(t, type_of(hint, input, l.items[i]));
            }
            if (hint) {
              t = common_element(t, *hint);
            }
            return make_ty({ty::List{t}});
          },
          [&](const expr::Distinct& d) {
            // The operand must be a list, but the result is bool, not a list.
            Ty_ptr t = resolve(type_of(std::nullopt, input, d.operand));
            if (!std::holds_alternative<ty::List>(t->v)) {
              fail("distinct(...) requires a list, got " + pp_ty(t));
            }
            return prim(Prim::bool_);
          },
          [&](const expr::Cons& c) {
            // The tail is typed expecting a list of the head's type, and the result's element is
            // the common type of the head and the tail's element.
            std::optional<Ty_ptr> hint = element_hint(expected);
            Ty_ptr head = type_of(hint, input, c.head);
            Ty_ptr tail = resolve(type_of(make_ty({ty::List{head}}), input, c.tail));
            const auto* list = std::get_if<ty::List>(&tail->v);
            if (list == nullptr) {
              fail("cons(..., xs) requires a list for xs, got " + pp_ty(tail));
            }
            return make_ty({ty::List{common_element(head, list->element)}});
          },
          [&](const expr::Unary& u) {
            // Negation keeps the operand's own type, so int stays int and json stays json; not
            // always gives bool.
            Ty_ptr t = resolve(type_of(std::nullopt, input, u.operand));
            switch (u.op) {
              case syntax::Unop::neg:
                if (is_numeric(t) || is_prim(t, Prim::json)) {
                  return t;
                }
                fail("negation requires int or number, got " + pp_ty(t));
              case syntax::Unop::not_:
                if (is_prim(t, Prim::bool_) || is_prim(t, Prim::json)) {
                  return prim(Prim::bool_);
                }
                fail("not requires bool, got " + pp_ty(t));
            }
            // Reached only when op is outside the two handled operators.
            fail("unknown unary operator");
          },
          [&](const expr::Binary& b) { return type_binary(b, input); },
          [&](const expr::Object& o) {
            // The expected record is flattened so that fields held by a bound row variable can
            // still serve as member hints. A member missing from it simply gets no hint.
            std::optional<Ty_ptr> record;
            if (expected) {
              Ty_ptr r = resolve(*expected);
              if (std::holds_alternative<ty::Record>(r->v)) {
                record = solver_.apply(r);
              }
            }
            std::vector<Ty_field> fields;
            for (const auto& [name, value] : o.members) {
              std::optional<Ty_ptr> hint;
              if (record) {
                for (const auto& f : std::get<ty::Record>((*record)->v).fields) {
                  if (f.name == name) {
                    hint = f.type;
                    break;
                  }
                }
              }
              fields.push_back({name, type_of(hint, input, value), false});
            }
            // The result is always a closed record with the members in written order, none of them
            // optional.
            return make_ty({ty::Record{std::move(fields), std::nullopt}});
          },
      },
      e->v);
}

// The left operand is typed first and without a hint. For in, the right side is then typed
// expecting a list of the left's type.
Ty_ptr Expr_typer::type_binary(const syntax::expr::Binary& b, const Ty_ptr& input) {
  Ty_ptr left = type_of(std::nullopt, input, b.left);
  if (b.op == Binop::in) {
    Ty_ptr right = resolve(type_of(make_ty({ty::List{left}}), input, b.right));
    const auto* list = std::get_if<ty::List>(&right->v);
    if (list == nullptr) {
      fail("'in' requires a list on the right, got " + pp_ty(right));
    }
    common_element(left, list->element);
    return prim(Prim::bool_);
  }
  Ty_ptr l = resolve(left);
  Ty_ptr r = resolve(type_of(std::nullopt, input, b.right));
  // A json operand on either side relaxes arithmetic, ordering and boolean checks. Because int
  // with int is tested first, int + int stays int, json + int gives json, and int + number gives
  // number.
  bool json = is_prim(l, Prim::json) || is_prim(r, Prim::json);
  auto operands = [&] { return pp_ty(l) + " and " + pp_ty(r); };
  switch (b.op) {
    case Binop::add:
    case Binop::sub:
    case Binop::mul:
      if (is_prim(l, Prim::int_) && is_prim(r, Prim::int_)) {
        return prim(Prim::int_);
      }
      if (json) {
        return prim(Prim::json);
      }
      if (is_numeric(l) && is_numeric(r)) {
        return prim(Prim::number);
      }
      fail("arithmetic requires numeric operands, got " + operands());
    case Binop::eq:
    case Binop::neq:
      // Equality puts no constraint on its operands, so any two types compare.
      return prim(Prim::bool_);
    case Binop::lt:
    case Binop::gt:
    case Binop::le:
    case Binop::ge:
      if ((is_numeric(l) && is_numeric(r)) ||
          (is_prim(l, Prim::string) && is_prim(r, Prim::string)) || json) {
        return prim(Prim::bool_);
      }
      fail("ordering comparison requires numeric or string operands, got " + operands());
    case Binop::and_:
    case Binop::or_:
      if ((is_prim(l, Prim::bool_) && is_prim(r, Prim::bool_)) || json) {
        return prim(Prim::bool_);
      }
      fail("boolean operator requires bool operands, got " + operands());
    // subset accepts no json relaxation: both operands must resolve to lists whose elements have a
    // common type.
    case Binop::subset: {
      const auto* la = std::get_if<ty::List>(&l->v);
      const auto* ra = std::get_if<ty::List>(&r->v);
      if (la == nullptr || ra == nullptr) {
        fail("'subset' requires list operands, got " + operands());
      }
      common_element(la->element, ra->element);
      return prim(Prim::bool_);
    }
    // in has already returned before the switch, so this case only keeps the switch covering every
    // operator.
    case Binop::in:
      break;
  }
  fail("unknown binary operator");
}

}  // namespace language::infer::internal
