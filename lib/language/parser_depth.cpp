// Depth_guard: bounds the depth of the trees the grammar builds.

#include <algorithm>

#include "lib/language/overloaded.h"
#include "lib/language/parser_internal.h"

namespace language::parser::detail {

// The depth counts nodes on the longest downward path, with a leaf at 1, and anything over
// max_tree_depth (1000) throws. Storing the shared_ptr keeps the node alive, so a new node cannot
// reuse its address and pick up a stale entry; emplace leaves an existing entry unchanged.
int Depth_guard::remember(std::shared_ptr<const void> node, int depth) {
  if (depth > max_tree_depth) {
    throw Check_error("nesting too deep");
  }
  const void* key = node.get();
  known_.emplace(key, std::make_pair(std::move(node), depth));
  return depth;
}

// Grammar actions call this as each node is built; its children were usually measured when they
// were built, so depth finds them in known_ and does work only proportional to the node's direct
// children.
syntax::Expr_ptr Depth_guard::check(syntax::Expr_ptr e) {
  depth(e);
  return e;
}
syntax::Type_expr_ptr Depth_guard::check(syntax::Type_expr_ptr t) {
  depth(t);
  return t;
}
syntax::Session_type_ptr Depth_guard::check(syntax::Session_type_ptr s) {
  depth(s);
  return s;
}

// Memoised by address: a node already measured costs one lookup, which keeps long chains such as
// `x + 1 + 1 ...` linear rather than quadratic.
int Depth_guard::depth(const syntax::Expr_ptr& e) {
  if (auto it = known_.find(e.get()); it != known_.end()) {
    return it->second.second;
  }
  namespace x = syntax::expr;
  // Leaves give 0, so a bare path has depth 1, `-x` has 2, and each further operator in a
  // left-nested chain adds one.
  int inner = std::visit(
      overloaded{
          [](const x::Null&) { return 0; },
          [](const x::Int&) { return 0; },
          [](const x::Number&) { return 0; },
          [](const x::String&) { return 0; },
          [](const x::Bool&) { return 0; },
          [](const x::Path&) { return 0; },
          [&](const x::Select& s) { return depth(s.base); },
          [&](const x::List& l) {
            int d = 0;
            for (const auto& item : l.items) {
              d = std::max(d, depth(item));
            }
            return d;
          },
          [&](const x::Distinct& d) { return depth(d.operand); },
          [&](const x::Cons& c) { return std::max(depth(c.head), depth(c.tail)); },
          [&](const x::Unary& u) { return depth(u.operand); },
          [&](const x::Binary& b) { return std::max(depth(b.left), depth(b.right)); },
          [&](const x::Object& o) {
            int d = 0;
            for (const auto& [name, member] : o.members) {
              d = std::max(d, depth(member));
            }
            return d;
          },
      },
      e->v);
  return remember(e, inner + 1);
}

// A named type counts as a leaf: its declaration is not followed, so recursive type declarations
// cannot loop here.
int Depth_guard::depth(const syntax::Type_expr_ptr& t) {
  if (auto it = known_.find(t.get()); it != known_.end()) {
    return it->second.second;
  }
  namespace x = syntax::type;
  auto widest = [&](const std::vector<syntax::Type_expr_ptr>& ts) {
    int d = 0;
    for (const auto& u : ts) {
      d = std::max(d, depth(u));
    }
    return d;
  };
  // Sums and products take their widest variant or factor, and records their deepest field.
  int inner = std::visit(overloaded{
                             [](const x::Unit&) { return 0; },
                             [](const x::Prim&) { return 0; },
                             [&](const x::Record& r) {
                               int d = 0;
                               for (const auto& f : r.fields) {
                                 d = std::max(d, depth(f.type));
                               }
                               return d;
                             },
                             [&](const x::List& l) { return depth(l.element); },
                             [&](const x::Stream& s) { return depth(s.inner); },
                             [](const x::Named&) { return 0; },
                             [&](const x::Sum& s) { return widest(s.variants); },
                             [&](const x::Product& p) { return widest(p.factors); },
                         },
                         t->v);
  return remember(t, inner + 1);
}

// End and Loop are leaves; each send or recv adds one over the deeper of its message and
// continuation, so 3000 chained `send int .` steps pass the limit.
int Depth_guard::depth(const syntax::Session_type_ptr& s) {
  if (auto it = known_.find(s.get()); it != known_.end()) {
    return it->second.second;
  }
  namespace x = syntax::session;
  auto widest = [&](const std::vector<std::pair<std::string, syntax::Session_type_ptr>>& bs) {
    int d = 0;
    for (const auto& [label, b] : bs) {
      d = std::max(d, depth(b));
    }
    return d;
  };
  int inner = std::visit(
      overloaded{
          [](const x::End&) { return 0; },
          [](const x::Loop&) { return 0; },
          [&](const x::Send& m) { return std::max(depth(m.message), depth(m.next)); },
          [&](const x::Recv& m) { return std::max(depth(m.message), depth(m.next)); },
          [&](const x::Select& c) { return widest(c.branches); },
          [&](const x::Offer& c) { return widest(c.branches); },
      },
      s->v);
  return remember(s, inner + 1);
}

}  // namespace language::parser::detail
