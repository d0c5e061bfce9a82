// Builders for expression trees in tests, so that tables of cases stay short:
// `bin(add, lit(1), path({"a"}))` is `1 + a`.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "lib/language/syntax.h"

namespace language::expr_test {

using syntax::Binop;
using syntax::Expr_ptr;

// Each builder wraps one node alternative in syntax::make_expr. lit makes an Int node and num a
// Number node, so lit(3) evaluates to the integer 3 and num(3.0) to a float.
inline Expr_ptr null_() { return syntax::make_expr({syntax::expr::Null{}}); }
inline Expr_ptr lit(std::int64_t i) { return syntax::make_expr({syntax::expr::Int{i}}); }
inline Expr_ptr num(double d) { return syntax::make_expr({syntax::expr::Number{d}}); }
inline Expr_ptr str(std::string s) {
  return syntax::make_expr({syntax::expr::String{std::move(s)}});
}
inline Expr_ptr boolean(bool b) { return syntax::make_expr({syntax::expr::Bool{b}}); }
// `a.b.c` is path({"a", "b", "c"}); `.` is path({}).
inline Expr_ptr path(std::vector<std::string> parts) {
  return syntax::make_expr({syntax::expr::Path{std::move(parts)}});
}
// field and at wrap `base` in a Select node with one selector; at passes the index unchanged,
// negative values included.
inline Expr_ptr field(Expr_ptr base, std::string name) {
  return syntax::make_expr(
      {syntax::expr::Select{std::move(base), syntax::expr::Field_selector{std::move(name)}}});
}
inline Expr_ptr at(Expr_ptr base, std::int64_t i) {
  return syntax::make_expr(
      {syntax::expr::Select{std::move(base), syntax::expr::Index_selector{i}}});
}
inline Expr_ptr list(std::vector<Expr_ptr> items) {
  return syntax::make_expr({syntax::expr::List{std::move(items)}});
}
inline Expr_ptr distinct(Expr_ptr e) {
  return syntax::make_expr({syntax::expr::Distinct{std::move(e)}});
}
// Takes the head first, although evaluation works on the tail before the head.
inline Expr_ptr cons(Expr_ptr head, Expr_ptr tail) {
  return syntax::make_expr({syntax::expr::Cons{std::move(head), std::move(tail)}});
}
inline Expr_ptr neg(Expr_ptr e) {
  return syntax::make_expr({syntax::expr::Unary{syntax::Unop::neg, std::move(e)}});
}
inline Expr_ptr not_(Expr_ptr e) {
  return syntax::make_expr({syntax::expr::Unary{syntax::Unop::not_, std::move(e)}});
}
// The operands are given left then right, the order in which they are evaluated.
inline Expr_ptr bin(Binop op, Expr_ptr l, Expr_ptr r) {
  return syntax::make_expr({syntax::expr::Binary{op, std::move(l), std::move(r)}});
}
// The members keep the order of the vector, which is the order of the members in the built object
// literal.
inline Expr_ptr object(std::vector<std::pair<std::string, Expr_ptr>> members) {
  return syntax::make_expr({syntax::expr::Object{std::move(members)}});
}

}  // namespace language::expr_test
