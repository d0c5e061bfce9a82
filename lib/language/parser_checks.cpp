// Checks that the grammar's actions make on call forms, inline operations,
// operators and literals.

#include <cmath>
#include <cstdint>
#include <optional>

#include "lib/language/overloaded.h"
#include "lib/language/parser_internal.h"

namespace language::parser::detail {
namespace {

namespace expr = syntax::expr;

// The integer value of an integral number. Values outside the 64-bit range
// (and infinity) are not integral for our purposes: they have no exact
// integer to become.
std::optional<std::int64_t> integral(double value) {
  // Rejects NaN, the infinities and any value with a fractional part: 2.5 truncates to 2.0, which
  // differs from 2.5, so it has no integer, while 3.0 goes on to the range check.
  if (!std::isfinite(value) || std::trunc(value) != value) {
    return std::nullopt;
  }
  // 2^63 is the first double that does not fit.
  if (value < -9223372036854775808.0 || value >= 9223372036854775808.0) {
    return std::nullopt;
  }
  // The value is integral and in range here, so the cast loses nothing.
  return static_cast<std::int64_t>(value);
}

// Null when the expression is not an integer literal; number_literal has already turned integral
// numbers into Int, so `project(2.0)` passes this check and `project(2.5)` does not.
const expr::Int* as_int(const syntax::Expr_ptr& e) { return std::get_if<expr::Int>(&e->v); }

// The indices of a list literal of integer literals; nullopt when the
// argument is a list with some other item; `is_list` tells the two failures
// apart.
std::optional<std::vector<std::int64_t>> index_list(const syntax::Expr_ptr& e, bool& is_list) {
  // is_list is set before the items are checked, so the caller can tell `[1, x]` (nullopt, is_list
  // true) from `x` (nullopt, is_list false); an empty list gives an empty vector.
  const auto* list = std::get_if<expr::List>(&e->v);
  is_list = list != nullptr;
  if (list == nullptr) {
    return std::nullopt;
  }
  std::vector<std::int64_t> out;
  for (const auto& item : list->items) {
    const expr::Int* i = as_int(item);
    if (i == nullptr) {
      return std::nullopt;
    }
    out.push_back(i->value);
  }
  return out;
}

// A bare single identifier or a string literal.
std::optional<std::string> label_of(const syntax::Expr_ptr& e) {
  // A dotted path such as `a.b` has two parts and falls through to nullopt, which gives the
  // "requires a name or string" error.
  if (const auto* path = std::get_if<expr::Path>(&e->v); path && path->parts.size() == 1) {
    return path->parts.front();
  }
  if (const auto* s = std::get_if<expr::String>(&e->v)) {
    return s->text;
  }
  return std::nullopt;
}

// Never returns; the Impl return type only lets callers write `return unknown_call(...)`, and the
// message depends on whether the binding carried a type annotation.
syntax::Impl unknown_call(const std::string& name, Call_site site) {
  switch (site) {
    case Call_site::typed:
      throw Check_error("unknown impl: " + name + "(...)");
    case Call_site::inferred:
      throw Check_error(
          "omitted process type annotations are only supported for parser-distinct process "
          "forms; annotate `" +
          name + "` explicitly for now");
  }
  // Reached only if site holds a value outside the two enumerators; it keeps the function from
  // running off its end.
  throw Check_error("unknown impl: " + name + "(...)");
}

syntax::Impl tagger_form(const std::string& name, const std::vector<syntax::Expr_ptr>& args,
                         Call_site site) {
  // With one argument, a list selects the index form with no label, and anything else the label
  // form with no indices.
  if (args.size() == 1) {
    bool is_list = false;
    auto indices = index_list(args[0], is_list);
    if (is_list) {
      if (!indices) {
        throw Check_error("tagger([indices]) requires integer literals");
      }
      // For example, tagger([1, 2]) gives indices {1, 2} and no label, and tagger([]) gives an
      // empty index list.
      return syntax::impl::Tagger{std::move(*indices), std::nullopt};
    }
    auto label = label_of(args[0]);
    if (!label) {
      throw Check_error("tagger(label) requires a name or string");
    }
    // Label form: an empty index list, so tagger(x) and tagger("x") both dump as tagger([], x).
    return syntax::impl::Tagger{{}, std::move(label)};
  }
  if (args.size() == 2) {
    bool is_list = false;
    auto indices = index_list(args[0], is_list);
    // With two arguments the list must come first, so tagger(x, [1]) fails here before its label
    // is looked at.
    if (!is_list) {
      throw Check_error("tagger([indices], label) requires an index list first");
    }
    if (!indices) {
      throw Check_error("tagger([indices], label) requires integer literals");
    }
    auto label = label_of(args[1]);
    if (!label) {
      throw Check_error("tagger([indices], label) requires a name or string label");
    }
    return syntax::impl::Tagger{std::move(*indices), std::move(label)};
  }
  // Three or more arguments match no tagger form.
  return unknown_call(name, site);
}

}  // namespace

// Arity is checked before the kind of argument, so project(1, 2) reports "requires one argument"
// and not the literal error.
syntax::Impl call_form(const std::string& name, const std::vector<syntax::Expr_ptr>& args,
                       Call_site site) {
  if (name == "map") {
    if (args.size() != 1) {
      throw Check_error("map() requires one argument");
    }
    return syntax::impl::Map{args[0]};
  }
  if (name == "filter") {
    if (args.size() != 1) {
      throw Check_error("filter() requires one argument");
    }
    return syntax::impl::Filter{args[0]};
  }
  if (name == "project") {
    if (args.size() != 1) {
      throw Check_error("project() requires one argument");
    }
    // project(2.0) is accepted as 2 because the literal is already an Int; project(2.5) stays a
    // Number and fails here.
    const expr::Int* i = as_int(args[0]);
    if (i == nullptr) {
      throw Check_error("project() requires an integer literal");
    }
    return syntax::impl::Project{i->value};
  }
  if (name == "log") {
    if (args.size() != 1) {
      throw Check_error("log() requires one argument");
    }
    const auto* s = std::get_if<expr::String>(&args[0]->v);
    if (s == nullptr) {
      throw Check_error("log() requires a string literal");
    }
    return syntax::impl::Log{s->text};
  }
  if (name == "tagger") {
    return tagger_form(name, args, site);
  }
  return unknown_call(name, site);
}

// Linear search over nine names; the name "delete" maps to delete_ because delete is a C++
// keyword.
syntax::Impl builtin_form(const std::string& name) {
  static const std::pair<const char*, syntax::Builtin_op> ops[] = {
      {"read", syntax::Builtin_op::read},     {"write", syntax::Builtin_op::write},
      {"edit", syntax::Builtin_op::edit},     {"grep", syntax::Builtin_op::grep},
      {"list", syntax::Builtin_op::list},     {"delete", syntax::Builtin_op::delete_},
      {"shell", syntax::Builtin_op::shell},   {"check", syntax::Builtin_op::check},
      {"call", syntax::Builtin_op::call},
  };
  for (const auto& [text, op] : ops) {
    if (name == text) {
      return syntax::impl::Builtin{op};
    }
  }
  throw Check_error("unknown builtin: " + name);
}

// Only filter and map make inline wiring nodes; any other name throws, including names that
// call_form accepts in a binding.
syntax::Wire_node_ptr inline_operation(const std::string& name, syntax::Expr_ptr arg) {
  if (name == "filter") {
    return syntax::make_wire_node({syntax::wire::Filter{std::move(arg)}});
  }
  if (name == "map") {
    return syntax::make_wire_node({syntax::wire::Map{std::move(arg)}});
  }
  throw Check_error("only filter() and map() allowed inline in wiring; unknown inline operation " +
                    name + "()");
}

syntax::Binop word_operator(const std::string& word) {
  if (word == "in") {
    return syntax::Binop::in;
  }
  if (word == "subset") {
    return syntax::Binop::subset;
  }
  throw Check_error("unknown operator: " + word);
}

syntax::Expr_ptr intrinsic1(const std::string& name, syntax::Expr_ptr arg) {
  if (name != "distinct") {
    throw Check_error("unknown expression intrinsic: " + name + "(...)");
  }
  return syntax::make_expr({expr::Distinct{std::move(arg)}});
}

syntax::Expr_ptr intrinsic2(const std::string& name, syntax::Expr_ptr head,
                            syntax::Expr_ptr tail) {
  if (name != "cons") {
    throw Check_error("unknown expression intrinsic: " + name + "(..., ...)");
  }
  return syntax::make_expr({expr::Cons{std::move(head), std::move(tail)}});
}

// For example, 3.0 becomes Int 3 and 0.5 stays Number 0.5.
syntax::Expr_ptr number_literal(double value) {
  if (auto i = integral(value)) {
    return syntax::make_expr({expr::Int{*i}});
  }
  return syntax::make_expr({expr::Number{value}});
}

// a[2.0] becomes index 2, while a[1.5] throws.
syntax::Expr_ptr index_selector(syntax::Expr_ptr base, double index) {
  auto i = integral(index);
  if (!i) {
    throw Check_error("index selector requires an integer literal");
  }
  return syntax::make_expr({expr::Select{std::move(base), expr::Index_selector{*i}}});
}

// Each item is appended to the vector for its kind, so items keep their source order within a kind
// but not across kinds.
void add_body_item(Pre_sluice& body, Body_item item) {
  std::visit(overloaded{
                 [&](Pre_binding& x) { body.bindings.push_back(std::move(x)); },
                 [&](syntax::Channel_decl& x) { body.channels.push_back(std::move(x)); },
                 [&](syntax::Spawn_stmt& x) { body.spawns.push_back(std::move(x)); },
                 [&](syntax::Wiring_stmt& x) { body.wiring.push_back(std::move(x)); },
                 [&](syntax::Session_wire& x) { body.session_wires.push_back(std::move(x)); },
             },
             item);
}

}  // namespace language::parser::detail
