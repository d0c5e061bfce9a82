// The type environment and relations between types: resolution, equality,
// sum flattening and disjointness.
//
// Declared types may refer to themselves (a tree type names itself in a
// field). Every walk that follows names therefore remembers the pairs of
// nodes it is comparing and treats a pair met again as settled, so recursive
// types give an answer instead of recursing without end.
#include <set>
#include <string_view>
#include <utility>

#include "lib/language/overloaded.h"
#include "lib/language/validation.h"

namespace language::validation {

using syntax::Type_expr;
using syntax::Type_expr_ptr;
namespace type = syntax::type;

namespace {

using Node_pair = std::pair<const Type_expr*, const Type_expr*>;

bool is_named(const Type_expr_ptr& t) { return std::holds_alternative<type::Named>(t->v); }

// Marks a key as under examination for the guard's lifetime (when active).
// revisited() is true when the key was already under examination further up.
template <class Key>
class In_progress {
 public:
  In_progress(std::set<Key>& set, Key key, bool active) : set_(set), key_(key) {
    if (active) {
      entered_ = set_.insert(key_).second;
      revisited_ = !entered_;
    }
  }
  ~In_progress() {
    if (entered_) {
      set_.erase(key_);
    }
  }
  In_progress(const In_progress&) = delete;
  In_progress& operator=(const In_progress&) = delete;

  bool revisited() const { return revisited_; }

 private:
  std::set<Key>& set_;
  Key key_;
  bool entered_ = false;
  bool revisited_ = false;
};

bool same_name(const Type_expr_ptr& a, const Type_expr_ptr& b) {
  const auto* m = std::get_if<type::Named>(&a->v);
  const auto* n = std::get_if<type::Named>(&b->v);
  return m != nullptr && n != nullptr && m->name == n->name;
}

class Equality {
 public:
  explicit Equality(const Type_env& env) : env_(env) {}

  bool eq(const Type_expr_ptr& a0, const Type_expr_ptr& b0) {
    // A node, or a name, is equal to itself; answering at once keeps checks
    // of boundaries such as !T -> !T from walking T's whole definition.
    if (a0 == b0 || same_name(a0, b0)) {
      return true;
    }
    // Equality is the largest relation consistent with the rules, so a pair
    // already under comparison is taken as equal. Every cycle passes a name.
    In_progress<Node_pair> guard(in_progress_, {a0.get(), b0.get()}, is_named(a0) || is_named(b0));
    if (guard.revisited()) {
      return true;
    }
    const Type_expr_ptr a = resolve(env_, a0);
    const Type_expr_ptr b = resolve(env_, b0);
    return std::visit(
        overloaded{
            [&](const type::Unit&) { return std::holds_alternative<type::Unit>(b->v); },
            [&](const type::Prim& p) {
              const auto* q = std::get_if<type::Prim>(&b->v);
              return q != nullptr && q->prim == p.prim;
            },
            [&](const type::Record& r) {
              const auto* s = std::get_if<type::Record>(&b->v);
              if (s == nullptr || s->fields.size() != r.fields.size()) {
                return false;
              }
              for (std::size_t i = 0; i < r.fields.size(); ++i) {
                const syntax::Field& f = r.fields[i];
                const syntax::Field& g = s->fields[i];
                if (f.name != g.name || f.optional != g.optional || !eq(f.type, g.type)) {
                  return false;
                }
              }
              return true;
            },
            [&](const type::List& l) {
              const auto* m = std::get_if<type::List>(&b->v);
              return m != nullptr && eq(l.element, m->element);
            },
            [&](const type::Stream& l) {
              const auto* m = std::get_if<type::Stream>(&b->v);
              return m != nullptr && eq(l.inner, m->inner);
            },
            [&](const type::Named& n) {
              const auto* m = std::get_if<type::Named>(&b->v);
              return m != nullptr && m->name == n.name;
            },
            [&](const type::Sum&) {
              if (!std::holds_alternative<type::Sum>(b->v)) {
                return false;
              }
              const std::vector<Type_expr_ptr> xs = flatten_sum(env_, a);
              const std::vector<Type_expr_ptr> ys = flatten_sum(env_, b);
              if (xs.size() != ys.size()) {
                return false;
              }
              for (const Type_expr_ptr& x : xs) {
                bool found = false;
                for (const Type_expr_ptr& y : ys) {
                  if (eq(x, y)) {
                    found = true;
                    break;
                  }
                }
                if (!found) {
                  return false;
                }
              }
              return true;
            },
            [&](const type::Product& p) {
              const auto* q = std::get_if<type::Product>(&b->v);
              if (q == nullptr || q->factors.size() != p.factors.size()) {
                return false;
              }
              for (std::size_t i = 0; i < p.factors.size(); ++i) {
                if (!eq(p.factors[i], q->factors[i])) {
                  return false;
                }
              }
              return true;
            },
        },
        a->v);
  }

 private:
  const Type_env& env_;
  std::set<Node_pair> in_progress_;
};

void flatten_into(const Type_env& env, const Type_expr_ptr& t, std::set<std::string_view>& seen,
                  std::vector<Type_expr_ptr>& out) {
  // A sum that contains itself adds nothing new the second time round.
  const auto* n = std::get_if<type::Named>(&t->v);
  In_progress<std::string_view> guard(seen, n != nullptr ? std::string_view(n->name) : "",
                                      n != nullptr);
  if (guard.revisited()) {
    return;
  }
  const Type_expr_ptr r = resolve(env, t);
  if (const auto* s = std::get_if<type::Sum>(&r->v)) {
    for (const Type_expr_ptr& v : s->variants) {
      flatten_into(env, v, seen, out);
    }
  } else {
    out.push_back(r);
  }
}

class Disjointness {
 public:
  explicit Disjointness(const Type_env& env) : env_(env) {}

  bool disjoint(const Type_expr_ptr& a0, const Type_expr_ptr& b0) {
    // Values are finite, so overlap needs a finite witness: a pair met again
    // on the way down cannot supply one and counts as disjoint.
    In_progress<Node_pair> guard(in_progress_, {a0.get(), b0.get()}, is_named(a0) || is_named(b0));
    if (guard.revisited()) {
      return true;
    }
    const Type_expr_ptr a = resolve(env_, a0);
    const Type_expr_ptr b = resolve(env_, b0);
    if (overlaps_everything(a) || overlaps_everything(b)) {
      return false;
    }
    if (const auto* s = std::get_if<type::Sum>(&a->v)) {
      for (const Type_expr_ptr& v : s->variants) {
        if (!disjoint(v, b)) {
          return false;
        }
      }
      return true;
    }
    if (const auto* s = std::get_if<type::Sum>(&b->v)) {
      for (const Type_expr_ptr& v : s->variants) {
        if (!disjoint(a, v)) {
          return false;
        }
      }
      return true;
    }
    return std::visit(
        overloaded{
            [&](const type::Unit&) { return !std::holds_alternative<type::Unit>(b->v); },
            [&](const type::Prim& p) {
              const auto* q = std::get_if<type::Prim>(&b->v);
              if (q == nullptr) {
                return true;
              }
              return !(p.prim == q->prim || (is_numeric(p.prim) && is_numeric(q->prim)));
            },
            [&](const type::Record& r) {
              const auto* s = std::get_if<type::Record>(&b->v);
              return s == nullptr || records_disjoint(r, *s);
            },
            [&](const type::List&) {
              return !std::holds_alternative<type::List>(b->v) &&
                     !std::holds_alternative<type::Product>(b->v);
            },
            // Streams never hold data; two of them are taken to overlap so
            // that a sum of streams is refused rather than passed.
            [&](const type::Stream&) { return !std::holds_alternative<type::Stream>(b->v); },
            // Unknown names were handled above.
            [&](const type::Named&) { return false; },
            // Sums were handled above.
            [&](const type::Sum&) { return false; },
            [&](const type::Product& p) {
              if (std::holds_alternative<type::List>(b->v)) {
                return false;
              }
              const auto* q = std::get_if<type::Product>(&b->v);
              if (q == nullptr || q->factors.size() != p.factors.size()) {
                return true;
              }
              for (std::size_t i = 0; i < p.factors.size(); ++i) {
                if (disjoint(p.factors[i], q->factors[i])) {
                  return true;
                }
              }
              return false;
            },
        },
        a->v);
  }

 private:
  static bool is_numeric(syntax::Prim p) {
    return p == syntax::Prim::int_ || p == syntax::Prim::number;
  }

  // json and names unknown to the environment may be anything.
  static bool overlaps_everything(const Type_expr_ptr& t) {
    if (const auto* p = std::get_if<type::Prim>(&t->v)) {
      return p->prim == syntax::Prim::json;
    }
    return std::holds_alternative<type::Named>(t->v);
  }

  static const syntax::Field* field(const type::Record& r, const std::string& name) {
    for (const syntax::Field& f : r.fields) {
      if (f.name == name) {
        return &f;
      }
    }
    return nullptr;
  }

  bool records_disjoint(const type::Record& r, const type::Record& s) {
    for (const auto& [x, y] : {std::pair{&r, &s}, std::pair{&s, &r}}) {
      for (const syntax::Field& f : x->fields) {
        if (!f.optional && field(*y, f.name) == nullptr) {
          return true;
        }
      }
    }
    for (const syntax::Field& f : r.fields) {
      const syntax::Field* g = field(s, f.name);
      if (!f.optional && g != nullptr && !g->optional && disjoint(f.type, g->type)) {
        return true;
      }
    }
    return false;
  }

  const Type_env& env_;
  std::set<Node_pair> in_progress_;
};

}  // namespace

Type_env build_type_env(const std::vector<syntax::Type_decl>& decls) {
  Type_env env;
  env.reserve(decls.size());
  for (const syntax::Type_decl& d : decls) {
    if (find_type(env, d.name) != nullptr) {
      throw Schema_error("duplicate type declaration: " + d.name);
    }
    env.emplace_back(d.name, d.type);
  }
  return env;
}

const Type_expr_ptr* find_type(const Type_env& env, std::string_view name) {
  for (const auto& [n, t] : env) {
    if (n == name) {
      return &t;
    }
  }
  return nullptr;
}

Type_expr_ptr resolve(const Type_env& env, const Type_expr_ptr& t) {
  Type_expr_ptr cur = t;
  // A chain longer than the environment must revisit a name: the
  // declarations only alias each other and never reach a type.
  for (std::size_t steps = 0;; ++steps) {
    const auto* n = std::get_if<type::Named>(&cur->v);
    if (n == nullptr) {
      return cur;
    }
    const Type_expr_ptr* def = find_type(env, n->name);
    if (def == nullptr) {
      return cur;
    }
    if (steps == env.size()) {
      throw Schema_error("cyclic type definition: " + n->name);
    }
    cur = *def;
  }
}

bool type_eq(const Type_env& env, const Type_expr_ptr& a, const Type_expr_ptr& b) {
  return Equality(env).eq(a, b);
}

std::vector<Type_expr_ptr> flatten_sum(const Type_env& env, const Type_expr_ptr& t) {
  std::vector<Type_expr_ptr> out;
  std::set<std::string_view> seen;
  flatten_into(env, t, seen, out);
  return out;
}

bool disjoint(const Type_env& env, const Type_expr_ptr& a, const Type_expr_ptr& b) {
  return Disjointness(env).disjoint(a, b);
}

}  // namespace language::validation
