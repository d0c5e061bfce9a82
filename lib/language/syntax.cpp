/*
 * Builds the immutable syntax nodes behind shared pointers to const, computes the dual of a
 * session type, and takes the last part of a dotted name. Each factory wraps one variant
 * alternative in a freshly allocated const node. dual walks a session type recursively and builds
 * new nodes along the way, but it hands End and Loop back unchanged.
 */
#include "lib/language/syntax.h"

#include "lib/language/overloaded.h"

namespace language::syntax {

// Each type factory moves its argument into a new node, so the vectors and strings passed by value
// are not copied a second time.
Type_expr_ptr make_unit() { return std::make_shared<const Type_expr>(Type_expr{type::Unit{}}); }
Type_expr_ptr make_prim(Prim p) {
  return std::make_shared<const Type_expr>(Type_expr{type::Prim{p}});
}
Type_expr_ptr make_record(std::vector<Field> fields) {
  return std::make_shared<const Type_expr>(Type_expr{type::Record{std::move(fields)}});
}
Type_expr_ptr make_list(Type_expr_ptr element) {
  return std::make_shared<const Type_expr>(Type_expr{type::List{std::move(element)}});
}
Type_expr_ptr make_stream(Type_expr_ptr inner) {
  return std::make_shared<const Type_expr>(Type_expr{type::Stream{std::move(inner)}});
}
Type_expr_ptr make_named(std::string name) {
  return std::make_shared<const Type_expr>(Type_expr{type::Named{std::move(name)}});
}
Type_expr_ptr make_sum(std::vector<Type_expr_ptr> variants) {
  return std::make_shared<const Type_expr>(Type_expr{type::Sum{std::move(variants)}});
}
Type_expr_ptr make_product(std::vector<Type_expr_ptr> factors) {
  return std::make_shared<const Type_expr>(Type_expr{type::Product{std::move(factors)}});
}

Session_type_ptr make_session(Session_type s) {
  return std::make_shared<const Session_type>(std::move(s));
}
Config_value_ptr make_config(Config_value c) {
  return std::make_shared<const Config_value>(std::move(c));
}
Expr_ptr make_expr(Expr e) { return std::make_shared<const Expr>(std::move(e)); }
Wire_node_ptr make_wire_node(Wire_node n) {
  return std::make_shared<const Wire_node>(std::move(n));
}

namespace {
// Keeps every label and the branch order and replaces only each body by its dual. Calling reserve
// up front avoids regrowth.
std::vector<std::pair<std::string, Session_type_ptr>> dual_branches(
    const std::vector<std::pair<std::string, Session_type_ptr>>& branches) {
  std::vector<std::pair<std::string, Session_type_ptr>> out;
  out.reserve(branches.size());
  for (const auto& [label, body] : branches) {
    out.emplace_back(label, dual(body));
  }
  return out;
}
}  // namespace

// End and Loop return s itself, so leaves are shared rather than copied. Message types are reused
// as they are. The recursion goes as deep as the chain of next and branch bodies.
Session_type_ptr dual(const Session_type_ptr& s) {
  return std::visit(
      overloaded{
          [&](const session::End&) { return s; },
          [&](const session::Loop&) { return s; },
          [](const session::Send& x) {
            return make_session({session::Recv{x.message, dual(x.next)}});
          },
          [](const session::Recv& x) {
            return make_session({session::Send{x.message, dual(x.next)}});
          },
          [](const session::Select& x) {
            return make_session({session::Offer{dual_branches(x.branches)}});
          },
          [](const session::Offer& x) {
            return make_session({session::Select{dual_branches(x.branches)}});
          },
      },
      s->v);
}

// rfind finds the last dot: for "a.b.c" the dot is at index 3 and substr(4) gives "c". With no dot
// the whole name is returned, and with a trailing dot the result is empty.
std::string short_name(std::string_view name) {
  auto dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

}  // namespace language::syntax
