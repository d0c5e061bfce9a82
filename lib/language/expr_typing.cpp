/*
 * Infers the static type of an expression from the type of its input message and a type
 * environment, throwing Schema_error on any mismatch. infer recurses over the expression tree and
 * carries an optional hint, the expected type, which flows down into list, cons, `in` and
 * object-literal operands; it is what gives an empty list literal its type. The element types of
 * lists are unified by common_collection_elem_type, which accepts equal types or an int/number
 * mix. The prim json type is accepted by arithmetic, ordering, boolean operators and field access,
 * and arithmetic on it yields json.
 */
#include "lib/language/expr_typing.h"

#include <string>
#include <utility>

#include "lib/language/overloaded.h"
#include "lib/language/printer.h"

namespace language::expr_typing {

namespace {

using syntax::Prim;
using syntax::Type_expr_ptr;
using validation::Schema_error;
using validation::Type_env;
using Hint = std::optional<Type_expr_ptr>;
namespace expr = syntax::expr;
namespace type = syntax::type;

// Never returns, so a switch case that ends with fail cannot fall through into the next case.
[[noreturn]] void fail(std::string message) { throw Schema_error(std::move(message)); }

std::string show(const Type_expr_ptr& t) { return printer::pp_type_expr(t); }

// Does not resolve t itself; every caller first passes it through validation::resolve.
bool is_prim(const Type_expr_ptr& resolved, Prim p) {
  const auto* prim = std::get_if<type::Prim>(&resolved->v);
  return prim != nullptr && prim->prim == p;
}

bool is_json(const Type_expr_ptr& resolved) { return is_prim(resolved, Prim::json); }

bool is_numeric(const Type_expr_ptr& resolved) {
  return is_prim(resolved, Prim::int_) || is_prim(resolved, Prim::number);
}

// The element type of t when t resolves to a list.
Hint list_element(const Type_env& env, const Type_expr_ptr& t) {
  Type_expr_ptr resolved = validation::resolve(env, t);
  if (const auto* list = std::get_if<type::List>(&resolved->v)) {
    return list->element;
  }
  return std::nullopt;
}

// Gives no hint when there is no hint or when the hint does not resolve to a list.
Hint element_hint(const Type_env& env, const Hint& hint) {
  return hint ? list_element(env, *hint) : std::nullopt;
}

// The hint for member `name` of an object literal: the type of the hint
// record's first field of that name.
Hint member_hint(const Type_env& env, const Hint& hint, const std::string& name) {
  // Ignores the field's optional flag; a hint that is not a record, or has no field of that name,
  // gives no hint.
  if (!hint) {
    return std::nullopt;
  }
  Type_expr_ptr resolved = validation::resolve(env, *hint);
  if (const auto* record = std::get_if<type::Record>(&resolved->v)) {
    for (const auto& field : record->fields) {
      if (field.name == name) {
        return field.type;
      }
    }
  }
  return std::nullopt;
}

Type_expr_ptr infer(const Type_env& env, const Type_expr_ptr& input, const syntax::Expr& e,
                    const Hint& hint);

// An empty list takes its type from the resolved hint alone. Otherwise the element types fold
// through common_collection_elem_type, starting from the first element and ending with the hint's
// element. For example, [1, 2.5] folds int with number into number and yields a list of number,
// and [1] under a hint of list of number yields a list of number too.
Type_expr_ptr infer_list(const Type_env& env, const Type_expr_ptr& input, const expr::List& l,
                         const Hint& hint) {
  if (l.items.empty()) {
    if (!hint) {
      fail("empty list literal requires explicit type context");
    }
    Type_expr_ptr resolved = validation::resolve(env, *hint);
    if (!std::holds_alternative<type::List>(resolved->v)) {
      fail("empty list literal requires list context, got " + show(resolved));
    }
    return resolved;
  }
  Hint elem_hint = element_hint(env, hint);
  Type_expr_ptr t = infer(env, input, *l.items.front(), elem_hint);
  for (std::size_t i = 1; i < l.items.size(); ++i) {
    t = common_collection_elem_type(env, t, infer(env, input, *l.items[i], elem_hint));
  }
  if (elem_hint) {
    t = common_collection_elem_type(env, t, *elem_hint);
  }
  return syntax::make_list(std::move(t));
}

Type_expr_ptr infer_binary(const Type_env& env, const Type_expr_ptr& input, const expr::Binary& b) {
  using syntax::Binop;
  // The right operand gets the hint "list of the left operand's type", so `x in []` types. The
  // common element type is computed only to check compatibility, and its value is discarded.
  if (b.op == Binop::in) {
    Type_expr_ptr tl = infer(env, input, *b.left, std::nullopt);
    Type_expr_ptr r = validation::resolve(env, infer(env, input, *b.right, syntax::make_list(tl)));
    const auto* list = std::get_if<type::List>(&r->v);
    if (list == nullptr) {
      fail("'in' requires a list on the right, got " + show(r));
    }
    common_collection_elem_type(env, tl, list->element);
    return syntax::make_prim(Prim::bool_);
  }

  // For every other operator both operands are inferred without a hint, so an empty list literal
  // among them fails for lack of type context.
  Type_expr_ptr l = validation::resolve(env, infer(env, input, *b.left, std::nullopt));
  Type_expr_ptr r = validation::resolve(env, infer(env, input, *b.right, std::nullopt));
  auto operands = [&] { return show(l) + " and " + show(r); };
  switch (b.op) {
    case Binop::add:
    case Binop::sub:
    case Binop::mul:
      // json on either side wins over everything else; then int with int stays int, and any other
      // int/number pairing becomes number.
      if (is_json(l) || is_json(r)) {
        return syntax::make_prim(Prim::json);
      }
      if (is_prim(l, Prim::int_) && is_prim(r, Prim::int_)) {
        return syntax::make_prim(Prim::int_);
      }
      if (is_numeric(l) && is_numeric(r)) {
        return syntax::make_prim(Prim::number);
      }
      fail("arithmetic requires numeric operands, got " + operands());
    // Accepts any pair of operand types, unrelated ones included.
    case Binop::eq:
    case Binop::neq:
      return syntax::make_prim(Prim::bool_);
    case Binop::lt:
    case Binop::gt:
    case Binop::le:
    case Binop::ge:
      if ((is_numeric(l) && is_numeric(r)) ||
          (is_prim(l, Prim::string) && is_prim(r, Prim::string)) || is_json(l) || is_json(r)) {
        return syntax::make_prim(Prim::bool_);
      }
      fail("ordering comparison requires numeric or string operands, got " + operands());
    case Binop::and_:
    case Binop::or_:
      if ((is_prim(l, Prim::bool_) && is_prim(r, Prim::bool_)) || is_json(l) || is_json(r)) {
        return syntax::make_prim(Prim::bool_);
      }
      fail("boolean operator requires bool operands, got " + operands());
    // Both operands must resolve to lists with compatible element types; the common type itself is
    // not used.
    case Binop::subset: {
      const auto* left_list = std::get_if<type::List>(&l->v);
      const auto* right_list = std::get_if<type::List>(&r->v);
      if (left_list == nullptr || right_list == nullptr) {
        fail("'subset' requires list operands, got " + operands());
      }
      common_collection_elem_type(env, left_list->element, right_list->element);
      return syntax::make_prim(Prim::bool_);
    }
    // `in` is handled before the switch, so reaching this case leads to the fail below.
    case Binop::in:
      break;
  }
  fail("unknown binary operator");
}

Type_expr_ptr infer(const Type_env& env, const Type_expr_ptr& input, const syntax::Expr& e,
                    const Hint& hint) {
  return std::visit(
      overloaded{
          [&](const expr::Null&) { return syntax::make_unit(); },
          [&](const expr::Int&) { return syntax::make_prim(Prim::int_); },
          [&](const expr::Number&) { return syntax::make_prim(Prim::number); },
          [&](const expr::String&) { return syntax::make_prim(Prim::string); },
          [&](const expr::Bool&) { return syntax::make_prim(Prim::bool_); },
          [&](const expr::Path& p) {
            // Walks the input type one field at a time; an empty path gives the input type itself.
            Type_expr_ptr t = input;
            for (const auto& part : p.parts) {
              t = lookup_field(env, t, part);
            }
            return t;
          },
          [&](const expr::Select& s) {
            // The base is inferred without a hint, so the outer hint does not reach it.
            Type_expr_ptr base = infer(env, input, *s.base, std::nullopt);
            return std::visit(
                overloaded{
                    [&](const expr::Field_selector& f) { return lookup_field(env, base, f.name); },
                    [&](const expr::Index_selector& i) { return lookup_index(env, base, i.index); },
                },
                s.selector);
          },
          [&](const expr::List& l) { return infer_list(env, input, l, hint); },
          [&](const expr::Distinct& d) {
            // Only checks that the operand is a list; the element type is not inspected.
            Type_expr_ptr t = validation::resolve(env, infer(env, input, *d.operand, std::nullopt));
            if (!std::holds_alternative<type::List>(t->v)) {
              fail("distinct(...) requires a list, got " + show(t));
            }
            return syntax::make_prim(Prim::bool_);
          },
          [&](const expr::Cons& c) {
            // The head is inferred first and takes the hint's element type. The tail is then
            // hinted "list of the head's type", so cons(x, []) types. The result is a list of the
            // common type of head and tail element.
            Type_expr_ptr head = infer(env, input, *c.head, element_hint(env, hint));
            Type_expr_ptr tail =
                validation::resolve(env, infer(env, input, *c.tail, syntax::make_list(head)));
            const auto* list = std::get_if<type::List>(&tail->v);
            if (list == nullptr) {
              fail("cons(..., xs) requires a list for xs, got " + show(tail));
            }
            return syntax::make_list(common_collection_elem_type(env, head, list->element));
          },
          [&](const expr::Unary& u) {
            // Negation returns the operand's resolved type itself, so int stays int and json stays
            // json.
            Type_expr_ptr t = validation::resolve(env, infer(env, input, *u.operand, std::nullopt));
            switch (u.op) {
              case syntax::Unop::neg:
                if (is_numeric(t) || is_json(t)) {
                  return t;
                }
                fail("negation requires int or number, got " + show(t));
              case syntax::Unop::not_:
                if (is_prim(t, Prim::bool_) || is_json(t)) {
                  return syntax::make_prim(Prim::bool_);
                }
                fail("not requires bool, got " + show(t));
            }
            fail("unknown unary operator");
          },
          [&](const expr::Binary& b) { return infer_binary(env, input, b); },
          [&](const expr::Object& o) {
            // Builds a record with one required field per member, in the written order, each
            // hinted by the hint record's field of the same name.
            std::vector<syntax::Field> fields;
            fields.reserve(o.members.size());
            for (const auto& [name, value] : o.members) {
              fields.push_back({.name = name,
                                .type = infer(env, input, *value, member_hint(env, hint, name)),
                                .optional = false});
            }
            return syntax::make_record(std::move(fields));
          },
      },
      e.v);
}

}  // namespace

// The two entry points differ only in the starting hint: none here, `expected` in
// infer_type_expected.
Type_expr_ptr infer_type(const Type_env& env, const Type_expr_ptr& input, const syntax::Expr& e) {
  return infer(env, input, e, std::nullopt);
}

Type_expr_ptr infer_type_expected(const Hint& expected, const Type_env& env,
                                  const Type_expr_ptr& input, const syntax::Expr& e) {
  return infer(env, input, e, expected);
}

// Returns the type of the first record field with that name, whatever its optional flag. A field
// of json is json, and any other type fails.
Type_expr_ptr lookup_field(const Type_env& env, const Type_expr_ptr& t, std::string_view field) {
  Type_expr_ptr resolved = validation::resolve(env, t);
  if (const auto* record = std::get_if<type::Record>(&resolved->v)) {
    for (const auto& f : record->fields) {
      if (f.name == field) {
        return f.type;
      }
    }
    fail("field '" + std::string(field) + "' not found in record type " + show(resolved));
  }
  if (is_json(resolved)) {
    return resolved;
  }
  fail("field projection '." + std::string(field) + "' requires a record or json type, got " +
       show(resolved));
}

// Only product types can be indexed, not json. The negative check runs first, so the cast to
// unsigned only ever sees non-negative values.
Type_expr_ptr lookup_index(const Type_env& env, const Type_expr_ptr& t, std::int64_t index) {
  Type_expr_ptr resolved = validation::resolve(env, t);
  if (const auto* product = std::get_if<type::Product>(&resolved->v)) {
    if (index < 0 || static_cast<std::uint64_t>(index) >= product->factors.size()) {
      fail("index [" + std::to_string(index) + "] out of bounds for product type " +
           show(resolved));
    }
    return product->factors[static_cast<std::size_t>(index)];
  }
  fail("index selector '[" + std::to_string(index) + "]' requires a product type, got " +
       show(resolved));
}

// Equal types under type_eq give the resolved first type; int with number in either order gives
// number; anything else fails. For example, int and number give number, and int and string fail.
Type_expr_ptr common_collection_elem_type(const Type_env& env, const Type_expr_ptr& a,
                                          const Type_expr_ptr& b) {
  Type_expr_ptr ra = validation::resolve(env, a);
  Type_expr_ptr rb = validation::resolve(env, b);
  if (validation::type_eq(env, ra, rb)) {
    return ra;
  }
  if ((is_prim(ra, Prim::int_) && is_prim(rb, Prim::number)) ||
      (is_prim(ra, Prim::number) && is_prim(rb, Prim::int_))) {
    return syntax::make_prim(Prim::number);
  }
  fail("collection element types must match, got " + show(ra) + " and " + show(rb));
}

}  // namespace language::expr_typing
