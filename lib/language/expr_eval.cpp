/*
 * Evaluates parsed expressions against a JSON input value and throws Eval_error on any type or
 * lookup failure. eval_ref is the core walker: it returns references into the input for paths and
 * selections, and it writes computed results into a caller-owned scratch Value. eval_owned turns
 * such a reference into an independent Value. eval_binary and the Operand helpers handle
 * operators, and json_eq, json_compare and the resolve functions supply the equality, ordering and
 * lookup rules that the evaluator and its callers share.
 */
#include "lib/language/expr_eval.h"

#include <cmath>
#include <string>
#include <utility>

#include "lib/language/overloaded.h"

namespace language::expr_eval {

namespace {

using json::Value;
namespace expr = syntax::expr;

// Marked noreturn so that branches ending in fail need no return value after it.
[[noreturn]] void fail(std::string message) { throw Eval_error(std::move(message)); }

// Renders v as JSON text for error messages, so a string shows with its quotes.
std::string show(const Value& v) { return json::to_string(v); }

// Integer arithmetic wraps on overflow: computed on the unsigned
// representation, where overflow is defined, and converted back.
std::int64_t wrapping(syntax::Binop op, std::int64_t a, std::int64_t b) {
  auto ua = static_cast<std::uint64_t>(a);
  auto ub = static_cast<std::uint64_t>(b);
  switch (op) {
    case syntax::Binop::add:
      return static_cast<std::int64_t>(ua + ub);
    case syntax::Binop::sub:
      return static_cast<std::int64_t>(ua - ub);
    default:
      return static_cast<std::int64_t>(ua * ub);
  }
}

// Callers pass only add, sub or mul, so the default case is multiplication.
double floating(syntax::Binop op, double a, double b) {
  switch (op) {
    case syntax::Binop::add:
      return a + b;
    case syntax::Binop::sub:
      return a - b;
    default:
      return a * b;
  }
}

// Reduces any comparison result to -1, 0 or 1; for example, a compare() result of 7 becomes 1.
int sign(int c) { return (c > 0) - (c < 0); }

// Two integers compare exactly. Any other mix compares as doubles, so 2 and 2.0 compare equal.
int compare_numbers(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) {
    return (a.as_int() > b.as_int()) - (a.as_int() < b.as_int());
  }
  double x = a.as_number();
  double y = b.as_number();
  bool x_nan = std::isnan(x);
  bool y_nan = std::isnan(y);
  // NaN sorts below every number and equals another NaN. For example, x=NaN and y=1 gives 0-1 =
  // -1.
  if (x_nan || y_nan) {
    return static_cast<int>(y_nan) - static_cast<int>(x_nan);
  }
  return (x > y) - (x < y);
}

// One operand of a comparison. A string literal stays as its text, so that
// a predicate such as `.kind = "done"` allocates nothing per message.
struct Operand {
  // Exactly one of the two pointers is set: value for an evaluated expression, text for a string
  // literal.
  const Value* value = nullptr;
  const std::string* text = nullptr;
};

// Matches show(Value) for a literal by writing the text as a quoted JSON string.
std::string show(const Operand& o) {
  if (o.value != nullptr) {
    return show(*o.value);
  }
  std::string out;
  json::write_string(out, *o.text);
  return out;
}

bool operand_eq(const Operand& a, const Operand& b) {
  if (a.value != nullptr && b.value != nullptr) {
    return json_eq(*a.value, *b.value);
  }
  if (a.value == nullptr && b.value == nullptr) {
    return *a.text == *b.text;
  }
  // In the mixed case a literal equals only a string value with the same text, so the literal "1"
  // is not equal to the integer 1.
  const Value& v = a.value != nullptr ? *a.value : *b.value;
  const std::string& text = a.value != nullptr ? *b.text : *a.text;
  return v.is_string() && v.as_string() == text;
}

int operand_compare(const Operand& a, const Operand& b) {
  if (a.value != nullptr && b.value != nullptr) {
    return json_compare(*a.value, *b.value);
  }
  // This is reached only when at least one side is a literal string, so the other side must also
  // be a string or the comparison fails.
  const Value* non_string = nullptr;
  if (a.value != nullptr && !a.value->is_string()) {
    non_string = a.value;
  } else if (b.value != nullptr && !b.value->is_string()) {
    non_string = b.value;
  }
  if (non_string != nullptr) {
    fail("cannot compare " + show(a) + " and " + show(b));
  }
  const std::string& x = a.value != nullptr ? a.value->as_string() : *a.text;
  const std::string& y = b.value != nullptr ? b.value->as_string() : *b.text;
  return sign(x.compare(y));
}

const Value& eval_ref(const Value& input, const syntax::Expr& e, Value& scratch);

// If the result lives inside scratch but is not scratch itself, for example the element selected
// from a computed list, it is copied before scratch is destroyed.
Value eval_owned(const Value& input, const syntax::Expr& e) {
  Value scratch;
  const Value& result = eval_ref(input, e, scratch);
  if (&result == &scratch) {
    return scratch;
  }
  return result;
}

// The returned Operand may point into scratch or into input, so both must outlive it.
Operand eval_operand(const Value& input, const syntax::Expr& e, Value& scratch) {
  if (const auto* s = std::get_if<expr::String>(&e.v)) {
    return {.text = &s->text};
  }
  return {.value = &eval_ref(input, e, scratch)};
}

bool eval_in(const Value& input, const expr::Binary& b) {
  Value left_scratch;
  // left_scratch stays alive for the whole loop because needle may point into it.
  Operand needle = eval_operand(input, *b.left, left_scratch);
  // A literal list on the right is walked element by element instead of
  // being built. Every element is still evaluated, so an error in any of
  // them is raised as it would be for the built list.
  if (const auto* list = std::get_if<expr::List>(&b.right->v)) {
    bool found = false;
    for (const auto& item : list->items) {
      Value item_scratch;
      // The call comes before `|| found` so that it is not skipped by short-circuiting after the
      // first match.
      found = operand_eq(needle, eval_operand(input, *item, item_scratch)) || found;
    }
    return found;
  }
  Value right_scratch;
  const Value& haystack = eval_ref(input, *b.right, right_scratch);
  if (!haystack.is_array()) {
    fail("'in' requires a list on the right");
  }
  // Matching stops at the first equal element, so a non-literal list is searched lazily.
  for (const auto& item : haystack.items()) {
    if (operand_eq(needle, {.value = &item})) {
      return true;
    }
  }
  return false;
}

// Linear search using json_eq, so 1 matches 1.0.
bool contains(const std::vector<Value>& items, const Value& v) {
  for (const auto& item : items) {
    if (json_eq(item, v)) {
      return true;
    }
  }
  return false;
}

Value eval_binary(const Value& input, const expr::Binary& b) {
  using syntax::Binop;
  // Comparison operators go through Operand so that literal strings are never turned into Values.
  switch (b.op) {
    case Binop::eq:
    case Binop::neq:
    case Binop::lt:
    case Binop::gt:
    case Binop::le:
    case Binop::ge: {
      Value ls;
      Value rs;
      Operand l = eval_operand(input, *b.left, ls);
      Operand r = eval_operand(input, *b.right, rs);
      switch (b.op) {
        case Binop::eq:
          return Value::boolean(operand_eq(l, r));
        case Binop::neq:
          return Value::boolean(!operand_eq(l, r));
        case Binop::lt:
          return Value::boolean(operand_compare(l, r) < 0);
        case Binop::gt:
          return Value::boolean(operand_compare(l, r) > 0);
        case Binop::le:
          return Value::boolean(operand_compare(l, r) <= 0);
        default:
          return Value::boolean(operand_compare(l, r) >= 0);
      }
    }
    case Binop::in:
      return Value::boolean(eval_in(input, b));
    case Binop::add:
    case Binop::sub:
    case Binop::mul:
    case Binop::and_:
    case Binop::or_:
    case Binop::subset:
      break;
  }

  // Both sides are evaluated before the operator is checked, so && and || do not short-circuit.
  // `false && .missing` still fails on the missing field.
  Value ls;
  Value rs;
  const Value& l = eval_ref(input, *b.left, ls);
  const Value& r = eval_ref(input, *b.right, rs);
  switch (b.op) {
    case Binop::add:
    case Binop::sub:
    case Binop::mul:
      // Two integers keep integer wrapping arithmetic, and any float operand promotes the result;
      // for example, 1 + 2.5 gives the floating value 3.5.
      if (l.is_int() && r.is_int()) {
        return Value::integer(wrapping(b.op, l.as_int(), r.as_int()));
      }
      if (l.is_number() && r.is_number()) {
        return Value::floating(floating(b.op, l.as_number(), r.as_number()));
      }
      fail("arithmetic on non-numeric: " + show(l) + " and " + show(r));
    case Binop::and_:
      if (!l.is_bool() || !r.is_bool()) {
        fail("&&: both operands must be boolean");
      }
      return Value::boolean(l.as_bool() && r.as_bool());
    case Binop::or_:
      if (!l.is_bool() || !r.is_bool()) {
        fail("||: both operands must be boolean");
      }
      return Value::boolean(l.as_bool() || r.as_bool());
    default:
      // subset
      if (!l.is_array() || !r.is_array()) {
        fail("'subset' requires list operands");
      }
      for (const auto& item : l.items()) {
        if (!contains(r.items(), item)) {
          return Value::boolean(false);
        }
      }
      return Value::boolean(true);
  }
}

// Evaluates e. Values already present (the input and its parts) are
// returned by reference without copying; a computed value is stored in
// `scratch`, which the caller keeps alive while it uses the result.
const Value& eval_ref(const Value& input, const syntax::Expr& e, Value& scratch) {
  return std::visit(
      overloaded{
          [&](const expr::Null&) -> const Value& { return scratch = Value::null(); },
          [&](const expr::Int& i) -> const Value& { return scratch = Value::integer(i.value); },
          [&](const expr::Number& n) -> const Value& { return scratch = Value::floating(n.value); },
          [&](const expr::String& s) -> const Value& { return scratch = Value::string(s.text); },
          [&](const expr::Bool& b) -> const Value& { return scratch = Value::boolean(b.value); },
          [&](const expr::Path& p) -> const Value& { return resolve_path(input, p.parts); },
          [&](const expr::Select& s) -> const Value& {
            // The base shares the caller's scratch. This works because the selected field or
            // element refers into the base and scratch is not reassigned afterwards.
            const Value& base = eval_ref(input, *s.base, scratch);
            return std::visit(overloaded{
                                  [&](const expr::Field_selector& f) -> const Value& {
                                    return resolve_field(base, f.name);
                                  },
                                  [&](const expr::Index_selector& i) -> const Value& {
                                    return resolve_index(base, i.index);
                                  },
                              },
                              s.selector);
          },
          [&](const expr::List& l) -> const Value& {
            // Items are evaluated in source order, so the first failing item determines the error.
            std::vector<Value> items;
            items.reserve(l.items.size());
            for (const auto& item : l.items) {
              items.push_back(eval_owned(input, *item));
            }
            return scratch = Value::array(std::move(items));
          },
          [&](const expr::Distinct& d) -> const Value& {
            Value operand_scratch;
            // Only the boolean answer goes into scratch; the operand's own scratch is dropped on
            // return.
            const Value& v = eval_ref(input, *d.operand, operand_scratch);
            if (!v.is_array()) {
              fail("distinct(...) requires a list, got " + show(v));
            }
            return scratch = Value::boolean(list_distinct(v.items()));
          },
          [&](const expr::Cons& c) -> const Value& {
            Value tail_scratch;
            // The tail is evaluated before the head, so an error in the tail is raised first. The
            // tail's items are copied after the new head.
            const Value& tail = eval_ref(input, *c.tail, tail_scratch);
            if (!tail.is_array()) {
              fail("cons(..., xs) requires a list for xs, got " + show(tail));
            }
            std::vector<Value> items;
            items.reserve(tail.items().size() + 1);
            items.push_back(eval_owned(input, *c.head));
            items.insert(items.end(), tail.items().begin(), tail.items().end());
            return scratch = Value::array(std::move(items));
          },
          [&](const expr::Unary& u) -> const Value& {
            Value operand_scratch;
            const Value& v = eval_ref(input, *u.operand, operand_scratch);
            switch (u.op) {
              case syntax::Unop::neg:
                if (v.is_int()) {
                  // Negation reuses wrapping subtraction from zero, so negating the minimum int64
                  // yields the minimum int64 again instead of overflowing.
                  return scratch = Value::integer(wrapping(syntax::Binop::sub, 0, v.as_int()));
                }
                if (v.is_float()) {
                  return scratch = Value::floating(-v.as_float());
                }
                fail("cannot negate " + show(v));
              case syntax::Unop::not_:
                if (v.is_bool()) {
                  return scratch = Value::boolean(!v.as_bool());
                }
                fail("not requires boolean, got " + show(v));
            }
            // Reached only for a Unop value that the switch does not list.
            fail("unknown unary operator");
          },
          [&](const expr::Binary& b) -> const Value& { return scratch = eval_binary(input, b); },
          [&](const expr::Object& o) -> const Value& {
            std::vector<json::Member> members;
            members.reserve(o.members.size());
            // Members are built in source order, and each value is evaluated into an owned copy.
            for (const auto& [name, value] : o.members) {
              members.push_back({.key = name, .value = eval_owned(input, *value)});
            }
            return scratch = Value::object(std::move(members));
          },
      },
      e.v);
}

}  // namespace

// Returns a Value owned by the caller, independent of input.
Value eval(const Value& input, const syntax::Expr& e) { return eval_owned(input, e); }

// There is no truthiness: only a JSON boolean is accepted, and 0, null or an empty string fail.
bool to_bool(const Value& v) {
  if (!v.is_bool()) {
    fail("expected boolean, got " + show(v));
  }
  return v.as_bool();
}

bool json_eq(const Value& a, const Value& b) {
  // Numbers compare across kinds, so 1 equals 1.0. Two integers compare exactly without going
  // through double.
  if (a.is_number() && b.is_number()) {
    if (a.is_int() && b.is_int()) {
      return a.as_int() == b.as_int();
    }
    return a.as_number() == b.as_number();
  }
  if (a.kind() != b.kind()) {
    return false;
  }
  switch (a.kind()) {
    case json::Kind::null:
      return true;
    case json::Kind::boolean:
      return a.as_bool() == b.as_bool();
    case json::Kind::string:
      return a.as_string() == b.as_string();
    // Arrays are equal only with the same length and pairwise-equal elements in order.
    case json::Kind::array: {
      const auto& x = a.items();
      const auto& y = b.items();
      if (x.size() != y.size()) {
        return false;
      }
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!json_eq(x[i], y[i])) {
          return false;
        }
      }
      return true;
    }
    case json::Kind::object: {
      // Equal sizes plus every key of a being found in b with an equal value makes member order
      // irrelevant.
      if (a.members().size() != b.members().size()) {
        return false;
      }
      for (const auto& m : a.members()) {
        const Value* other = b.find(m.key);
        if (other == nullptr || !json_eq(m.value, *other)) {
          return false;
        }
      }
      return true;
    }
    // These kinds are handled by the numeric branch above and are listed only to cover the switch.
    case json::Kind::integer:
    case json::Kind::floating:
      break;
  }
  return false;
}

// Only number pairs and string pairs are ordered. Strings use std::string::compare, which orders
// by character value; mixed kinds, booleans, null, lists and objects all fail.
int json_compare(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    return compare_numbers(a, b);
  }
  if (a.is_string() && b.is_string()) {
    return sign(a.as_string().compare(b.as_string()));
  }
  fail("cannot compare " + show(a) + " and " + show(b));
}

// An empty names vector returns v itself. Each step fails on a non-object or a missing field.
const Value& resolve_path(const Value& v, const std::vector<std::string>& names) {
  const Value* current = &v;
  for (const auto& name : names) {
    current = &resolve_field(*current, name);
  }
  return *current;
}

const Value& resolve_field(const Value& v, std::string_view name) {
  if (!v.is_object()) {
    fail("field access on non-object: ." + std::string(name));
  }
  const Value* found = v.find(name);
  if (found == nullptr) {
    fail("missing field: " + std::string(name));
  }
  return *found;
}

// Negative indexes fail instead of counting from the end. The sign is checked before the unsigned
// cast so that -1 cannot become a huge value.
const Value& resolve_index(const Value& v, std::int64_t index) {
  if (!v.is_array()) {
    fail("index [" + std::to_string(index) + "] on non-array");
  }
  const auto& items = v.items();
  if (index < 0 || static_cast<std::uint64_t>(index) >= items.size()) {
    fail("index [" + std::to_string(index) + "] out of bounds");
  }
  return items[static_cast<std::size_t>(index)];
}

// Pairwise json_eq over all pairs is quadratic. Because 1 and 1.0 count as duplicates, [1, 1.0] is
// not distinct, and an empty list is distinct.
bool list_distinct(const std::vector<Value>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (std::size_t j = i + 1; j < items.size(); ++j) {
      if (json_eq(items[i], items[j])) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace language::expr_eval
