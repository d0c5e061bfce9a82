/*
 * Gives every binding of a program a checked input and output type. infer_program_exn builds the
 * type environment and walks the bindings in order: a written boundary is checked by
 * check_explicit_annotation_contract, a missing one is inferred from principal_scheme and kept
 * only when that scheme is closed, and sluice bodies are walked the same way for their local
 * bindings. Explicit checks first sort a boundary into a level, both sides bare or both streams,
 * then test structural forms against fixed shapes and map or filter expressions by typing them
 * with Expr_typer and unifying in a Solver. Failures become Surface_error, or Failure in the
 * Result variants.
 */
#include "lib/language/infer.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/language/infer_internal.h"
#include "lib/language/overloaded.h"
#include "lib/language/printer.h"

namespace language::infer {

namespace {

using internal::Expr_typer;
using internal::Typing_failure;
using syntax::Prim;
using syntax::Structural;
using validation::Type_env;

// Given when a form needs a level and the sides disagree, or when a side cannot be read at the
// level.
constexpr const char* level_reason = "input and output must both be bare or both be streams";
// The one reason for every failed map or filter check, since check_expr_contract answers only yes
// or no.
constexpr const char* expr_reason =
    "expected boundary compatible with the proof-owned expression checker";

// invalid is one side containing a stream and the other not.
enum class Level { bare, stream, invalid };

// A stream at the top or in any factor of a product, at any depth; other shapes count as bare, and
// names are not resolved here.
bool has_stream(const syntax::Type_expr_ptr& t) {
  if (std::holds_alternative<syntax::type::Stream>(t->v)) {
    return true;
  }
  if (const auto* p = std::get_if<syntax::type::Product>(&t->v)) {
    for (const auto& f : p->factors) {
      if (has_stream(f)) {
        return true;
      }
    }
  }
  return false;
}

// Example: (!int, !string) -> !int is stream level because both sides contain a stream; !int ->
// int is invalid.
Level level_of(const Boundary& b) {
  bool in = has_stream(b.input);
  bool out = has_stream(b.output);
  if (in && out) {
    return Level::stream;
  }
  if (!in && !out) {
    return Level::bare;
  }
  return Level::invalid;
}

// t read at the level: itself when bare, the inner type of a stream.
std::optional<syntax::Type_expr_ptr> unwrap(Level level, const syntax::Type_expr_ptr& t) {
  // At the stream level only a Stream node unwraps; a product of streams or a bare type gives
  // nullopt.
  if (level == Level::bare) {
    return t;
  }
  if (const auto* s = std::get_if<syntax::type::Stream>(&t->v)) {
    return s->inner;
  }
  return std::nullopt;
}

syntax::Type_expr_ptr at_level(Level level, syntax::Type_expr_ptr t) {
  // Lets expected shapes be built unwrapped and then compared and printed at the boundary's own
  // level.
  return level == Level::stream ? syntax::make_stream(std::move(t)) : t;
}

std::string pp_boundary(const syntax::Type_expr_ptr& in, const syntax::Type_expr_ptr& out) {
  return printer::pp_type_expr(in) + " -> " + printer::pp_type_expr(out);
}

// Unit, a name spelled "Unit", or a declared name for a unit-like type.
bool unit_like(const Type_env& env, const syntax::Type_expr_ptr& t, std::size_t depth = 0) {
  // Unit itself first; then the literal name Unit counts without any declaration, and other names
  // follow their declarations.
  if (std::holds_alternative<syntax::type::Unit>(t->v)) {
    return true;
  }
  const auto* n = std::get_if<syntax::type::Named>(&t->v);
  if (n == nullptr) {
    return false;
  }
  if (n->name == "Unit") {
    return true;
  }
  // Each step raises depth, so with A = B and B = A in a two-name environment the call returns
  // false once depth reaches 2 instead of recursing forever.
  const syntax::Type_expr_ptr* def = validation::find_type(env, n->name);
  // Past env.size() steps the names form a cycle.
  return def != nullptr && depth < env.size() && unit_like(env, *def, depth + 1);
}

// O equals U, or is unit-like (at the stream level, a stream of a unit-like
// type).
bool unit_at_level(const Type_env& env, Level level, const syntax::Type_expr_ptr& t,
                   const syntax::Type_expr_ptr& unit) {
  // Exact equality with unit or !unit first; otherwise the side is unwrapped, and at the stream
  // level a side that is not a Stream fails here.
  if (validation::type_eq(env, t, unit)) {
    return true;
  }
  std::optional<syntax::Type_expr_ptr> inner = unwrap(level, t);
  return inner && unit_like(env, *inner);
}

// The forms whose check needs a valid level.
bool needs_level(const syntax::Impl& impl) {
  // Map, filter and the structural forms judged on each side alone need a level; copy, merge,
  // barrier, the merge variants and every non-structural form return false.
  if (std::holds_alternative<syntax::impl::Map>(impl) ||
      std::holds_alternative<syntax::impl::Filter>(impl)) {
    return true;
  }
  const auto* s = std::get_if<Structural>(&impl);
  if (s == nullptr) {
    return false;
  }
  switch (*s) {
    case Structural::id:
    case Structural::discard:
    case Structural::empty:
    case Structural::format_json:
    case Structural::parse_json:
      return true;
    case Structural::copy:
    case Structural::merge:
    case Structural::barrier:
    case Structural::merge_any:
    case Structural::merge_all:
      return false;
  }
  return false;
}

// Returns nullopt when the boundary fits s at the level, otherwise a reason. a and o are the
// unwrapped sides; the forms that read them give level_reason when either is missing.
std::optional<std::string> check_structural(const Type_env& env, Structural s, Level level,
                                            const Boundary& b) {
  auto eq = [&](const syntax::Type_expr_ptr& x, const syntax::Type_expr_ptr& y) {
    return validation::type_eq(env, x, y);
  };
  // unit when bare, !unit at the stream level.
  syntax::Type_expr_ptr unit = at_level(level, syntax::make_unit());
  std::optional<syntax::Type_expr_ptr> a = unwrap(level, b.input);
  std::optional<syntax::Type_expr_ptr> o = unwrap(level, b.output);
  // Exact primitives at the level are required, e.g. !json -> !string for format_json on streams.
  auto json_boundary = [&](Prim in, Prim out) -> std::optional<std::string> {
    syntax::Type_expr_ptr want_in = at_level(level, syntax::make_prim(in));
    syntax::Type_expr_ptr want_out = at_level(level, syntax::make_prim(out));
    if (eq(b.input, want_in) && eq(b.output, want_out)) {
      return std::nullopt;
    }
    return "expected " + pp_boundary(want_in, want_out);
  };
  switch (s) {
    case Structural::id:
      // Compared whole, wrappers included, so int -> int and !int -> !int both pass.
      if (eq(b.input, b.output)) {
        return std::nullopt;
      }
      return "expected matching input and output types at one categorical level";
    case Structural::copy:
      if (!a || !o) {
        return level_reason;
      }
      // Copy: o equals a, or o is the pair (a, a).
      if (eq(*o, *a) || eq(*o, syntax::make_product({*a, *a}))) {
        return std::nullopt;
      }
      return "expected A -> A or A -> (A, A) at one categorical level";
    case Structural::merge: {
      if (!a || !o) {
        return level_reason;
      }
      if (eq(*o, *a)) {
        return std::nullopt;
      }
      // The input is resolved so a declared name for a pair still counts: with P = (int, int), P
      // -> int passes as (A, A) -> A, and (int, string) -> int | string passes as (A, B) -> A | B.
      syntax::Type_expr_ptr ra = validation::resolve(env, *a);
      const auto* p = std::get_if<syntax::type::Product>(&ra->v);
      if (p != nullptr && p->factors.size() == 2) {
        const auto& x = p->factors[0];
        const auto& y = p->factors[1];
        if ((eq(x, y) && eq(*o, x)) || eq(*o, syntax::make_sum({x, y}))) {
          return std::nullopt;
        }
      }
      return "expected A -> A, (A, A) -> A, or (A, B) -> A | B at one categorical level";
    }
    case Structural::barrier: {
      if (!a || !o) {
        return level_reason;
      }
      // The input must resolve to a two-factor product and the output must equal the input
      // unchanged.
      syntax::Type_expr_ptr ra = validation::resolve(env, *a);
      const auto* p = std::get_if<syntax::type::Product>(&ra->v);
      if (p != nullptr && p->factors.size() == 2 && eq(*o, *a)) {
        return std::nullopt;
      }
      return "expected (A, B) -> (A, B) at one categorical level";
    }
    case Structural::discard:
      // Only the output is checked; discard accepts any input.
      if (unit_at_level(env, level, b.output, unit)) {
        return std::nullopt;
      }
      return "expected " + pp_boundary(b.input, unit);
    case Structural::empty:
      // Mirror of discard: only the input must be unit-like.
      if (unit_at_level(env, level, b.input, unit)) {
        return std::nullopt;
      }
      return "expected " + pp_boundary(unit, b.output);
    case Structural::format_json:
      return json_boundary(Prim::json, Prim::string);
    case Structural::parse_json:
      return json_boundary(Prim::string, Prim::json);
    // Any boundary at a valid level is accepted for these.
    case Structural::merge_any:
    case Structural::merge_all:
      return std::nullopt;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- principal schemes

Ty_ptr stream(Ty_ptr t) { return make_ty({ty::Stream{std::move(t)}}); }
Ty_ptr tuple(std::vector<Ty_ptr> factors) {
  return make_ty({ty::Tuple{std::move(factors), std::nullopt}});
}
Ty_ptr ty_prim(Prim p) { return make_ty({ty::Prim{p}}); }

// Schemes for omitted annotations of structural forms are always at the stream level, each built
// in its own Solver; the variables from fresh_type are generalised by the final generalise call.
Scheme structural_scheme(Structural s) {
  Solver solver;
  auto scheme = [&](Ty_ptr in, Ty_ptr out) { return solver.generalise(in, out); };
  switch (s) {
    case Structural::id: {
      Ty_ptr a = solver.fresh_type();
      return scheme(stream(a), stream(a));
    }
    case Structural::copy: {
      Ty_ptr a = solver.fresh_type();
      return scheme(stream(a), stream(tuple({a, a})));
    }
    case Structural::merge:
    case Structural::merge_all:
    case Structural::merge_any: {
      Ty_ptr a = solver.fresh_type();
      return scheme(tuple({stream(a), stream(a)}), stream(a));
    }
    case Structural::discard: {
      Ty_ptr a = solver.fresh_type();
      return scheme(stream(a), stream(make_ty({ty::Unit{}})));
    }
    case Structural::empty: {
      Ty_ptr a = solver.fresh_type();
      return scheme(stream(make_ty({ty::Unit{}})), stream(a));
    }
    case Structural::barrier: {
      Ty_ptr a = solver.fresh_type();
      Ty_ptr b = solver.fresh_type();
      return scheme(tuple({stream(a), stream(b)}), stream(tuple({a, b})));
    }
    case Structural::format_json:
      return scheme(stream(ty_prim(Prim::json)), stream(ty_prim(Prim::string)));
    case Structural::parse_json:
      return scheme(stream(ty_prim(Prim::string)), stream(ty_prim(Prim::json)));
  }
  return scheme(stream(ty_prim(Prim::json)), stream(ty_prim(Prim::json)));
}

// Types e against a fresh input variable. A map gets !input -> !result with no hint; a filter is
// typed with hint bool, its result must unify with bool, and its output is its input. A
// Typing_failure or a failed unify yields nullopt.
std::optional<Scheme> expr_scheme(const Type_env& env, bool is_filter, const syntax::Expr_ptr& e) {
  Solver solver;
  Expr_typer typer(solver, env);
  Ty_ptr input = solver.fresh_type();
  try {
    if (!is_filter) {
      Ty_ptr result = typer.type_of(std::nullopt, input, e);
      return solver.generalise(stream(input), stream(result));
    }
    Ty_ptr bool_ty = ty_prim(Prim::bool_);
    Ty_ptr result = typer.type_of(bool_ty, input, e);
    // A truthy unify result marks failure, as in check_expr_contract.
    if (solver.unify(typer.resolve(result), bool_ty)) {
      return std::nullopt;
    }
    return solver.generalise(stream(input), stream(input));
  } catch (const Typing_failure&) {
    return std::nullopt;
  }
}

// Shared wording for forms whose omitted annotation cannot be inferred.
std::string unsupported(const std::string& name, const syntax::Impl& impl,
                        const std::string& reason) {
  return name + ": omitted process type annotations are not supported for " + impl_name(impl) +
         " (" + reason + "); add an explicit annotation";
}

// ---------------------------------------------------------------- the program walk

syntax::Binding core_binding(const Type_env& env, const syntax::Binding& b);

// Only sluices change: the body is copied into a new shared object, leaving the caller's program
// as it was, and each local binding gets its boundary through core_binding.
syntax::Impl core_impl(const Type_env& env, const syntax::Impl& impl) {
  const auto* s = std::get_if<syntax::impl::Sluice>(&impl);
  if (s == nullptr) {
    return impl;
  }
  auto body = std::make_shared<syntax::Sluice_body>(*s->body);
  for (auto& local : body->bindings) {
    local = core_binding(env, local);
  }
  return syntax::impl::Sluice{s->ports, std::move(body)};
}

// Both sides written: check and keep them; neither written: infer them; exactly one written raises
// a partial-annotation error.
Boundary boundary_of(const Type_env& env, const syntax::Binding& b) {
  if (b.input && b.output) {
    Boundary written{*b.input, *b.output};
    if (auto reason = check_explicit_annotation_contract(env, b.impl, written)) {
      throw Surface_error(b.name + ": declared boundary " + pp_boundary(*b.input, *b.output) +
                          " is not valid for " + impl_name(b.impl) + " (" + *reason + ")");
    }
    return written;
  }
  if (b.input || b.output) {
    throw Surface_error(b.name + ": internal parser error: partial process type annotation");
  }
  // Inference failure messages already name the binding and are thrown unchanged.
  Result<Boundary> inferred = infer_omitted_binding_boundary(env, b);
  if (const auto* f = std::get_if<Failure>(&inferred)) {
    throw Surface_error(f->message);
  }
  return std::get<Boundary>(inferred);
}

syntax::Binding core_binding(const Type_env& env, const syntax::Binding& b) {
  // The boundary is settled before core_impl runs, so a binding's own boundary error is raised
  // before any from its sluice body.
  Boundary boundary = boundary_of(env, b);
  return syntax::Binding{
      .name = b.name,
      .annotations = b.annotations,
      .input = boundary.input,
      .output = boundary.output,
      .impl = core_impl(env, b.impl),
  };
}

}  // namespace

// Name of the form, used in the messages of this file.
std::string impl_name(const syntax::Impl& impl) {
  return std::visit(overloaded{
                        [](Structural s) -> std::string {
                          switch (s) {
                            case Structural::id:
                              return "id";
                            case Structural::copy:
                              return "copy";
                            case Structural::merge:
                              return "merge";
                            case Structural::discard:
                              return "discard";
                            case Structural::empty:
                              return "empty";
                            case Structural::barrier:
                              return "barrier";
                            case Structural::format_json:
                              return "format_json";
                            case Structural::parse_json:
                              return "parse_json";
                            case Structural::merge_any:
                              return "merge_any";
                            case Structural::merge_all:
                              return "merge_all";
                          }
                          return "structural";
                        },
                        [](const syntax::impl::Agent&) -> std::string { return "agent"; },
                        [](const syntax::impl::Exec&) -> std::string { return "exec"; },
                        [](const syntax::impl::Sluice&) -> std::string { return "sluice"; },
                        [](const syntax::impl::Map&) -> std::string { return "map"; },
                        [](const syntax::impl::Filter&) -> std::string { return "filter"; },
                        [](const syntax::impl::Project&) -> std::string { return "project"; },
                        [](const syntax::impl::Narrow&) -> std::string { return "narrow"; },
                        [](const syntax::impl::Tool&) -> std::string { return "tool"; },
                        [](const syntax::impl::Lower&) -> std::string { return "lower"; },
                        [](const syntax::impl::Builtin&) -> std::string { return "builtin"; },
                        [](const syntax::impl::Tagger&) -> std::string { return "tagger"; },
                        [](const syntax::impl::Choice_tagger&) -> std::string {
                          return "choice_tagger";
                        },
                        [](const syntax::impl::Log&) -> std::string { return "log"; },
                    },
                    impl);
}

// True means the boundary fits. Expressions outside the fragment are not checked and pass.
// Otherwise the unwrapped sides become solver types: a map's result is typed with the output as
// hint and must unify with it; a filter's result must unify with bool and its input with its
// output. Last, the generalised boundary must be closed.
bool check_expr_contract(const Type_env& env, bool is_filter, const syntax::Expr_ptr& e,
                         const Boundary& boundary) {
  if (!internal::in_fragment(e)) {
    return true;
  }
  // A bare boundary A -> B reads as !A -> !B.
  Level level = level_of(boundary);
  // An invalid level fails without typing the expression.
  if (level == Level::invalid) {
    return false;
  }
  std::optional<syntax::Type_expr_ptr> in = unwrap(level, boundary.input);
  std::optional<syntax::Type_expr_ptr> out = unwrap(level, boundary.output);
  // At the stream level a side that is a product of streams has no inner type and fails here.
  if (!in || !out) {
    return false;
  }
  Solver solver;
  Expr_typer typer(solver, env);
  Ty_ptr input = ty_of_type_expr(*in);
  Ty_ptr output = ty_of_type_expr(*out);
  try {
    if (!is_filter) {
      Ty_ptr result = typer.type_of(output, input, e);
      // The result is unified with the output on top of the hint; a truthy unify marks failure.
      if (solver.unify(typer.resolve(result), typer.resolve(output))) {
        return false;
      }
    } else {
      Ty_ptr bool_ty = ty_prim(Prim::bool_);
      Ty_ptr result = typer.type_of(bool_ty, input, e);
      if (solver.unify(typer.resolve(result), bool_ty) ||
          solver.unify(typer.resolve(input), typer.resolve(output))) {
        return false;
      }
    }
  } catch (const Typing_failure&) {
    return false;
  }
  // Passes only when generalising the unified boundary leaves it closed.
  return is_closed(solver.generalise(input, output));
}

std::optional<std::string> check_explicit_annotation_contract(const Type_env& env,
                                                              const syntax::Impl& impl,
                                                              const Boundary& boundary) {
  // An invalid level rejects only forms for which needs_level is true; every other form is
  // accepted without further checks.
  Level level = level_of(boundary);
  if (level == Level::invalid) {
    if (needs_level(impl)) {
      return level_reason;
    }
    return std::nullopt;
  }
  // Apart from structural forms, map and filter, every form is accepted at a valid level without
  // checking.
  return std::visit(
      overloaded{
          [&](Structural s) { return check_structural(env, s, level, boundary); },
          [&](const syntax::impl::Map& m) -> std::optional<std::string> {
            if (check_expr_contract(env, false, m.expr, boundary)) {
              return std::nullopt;
            }
            return expr_reason;
          },
          [&](const syntax::impl::Filter& f) -> std::optional<std::string> {
            if (check_expr_contract(env, true, f.expr, boundary)) {
              return std::nullopt;
            }
            return expr_reason;
          },
          [](const syntax::impl::Agent&) -> std::optional<std::string> { return std::nullopt; },
          [](const syntax::impl::Exec&) -> std::optional<std::string> { return std::nullopt; },
          [](const syntax::impl::Sluice&) -> std::optional<std::string> { return std::nullopt; },
          [](const syntax::impl::Project&) -> std::optional<std::string> { return std::nullopt; },
          [](const syntax::impl::Narrow&) -> std::optional<std::string> { return std::nullopt; },
          [](const syntax::impl::Tool&) -> std::optional<std::string> { return std::nullopt; },
          [](const syntax::impl::Lower&) -> std::optional<std::string> { return std::nullopt; },
          [](const syntax::impl::Builtin&) -> std::optional<std::string> { return std::nullopt; },
          [](const syntax::impl::Tagger&) -> std::optional<std::string> { return std::nullopt; },
          [](const syntax::impl::Choice_tagger&) -> std::optional<std::string> {
            return std::nullopt;
          },
          [](const syntax::impl::Log&) -> std::optional<std::string> { return std::nullopt; },
      },
      impl);
}

// Structural forms always get a scheme; map and filter get one when their expression is in the
// fragment and types; sluices and all other forms fail with a reason.
Result<Scheme> principal_scheme(const Type_env& env, const std::string& name,
                                const syntax::Impl& impl) {
  if (const auto* s = std::get_if<Structural>(&impl)) {
    return structural_scheme(*s);
  }
  const syntax::Expr_ptr* e = nullptr;
  bool is_filter = false;
  if (const auto* m = std::get_if<syntax::impl::Map>(&impl)) {
    e = &m->expr;
  } else if (const auto* f = std::get_if<syntax::impl::Filter>(&impl)) {
    e = &f->expr;
    is_filter = true;
  } else if (std::holds_alternative<syntax::impl::Sluice>(impl)) {
    return Failure{
        unsupported(name, impl, "general sluice bodies are outside the current HM fragment")};
  } else {
    return Failure{unsupported(
        name, impl, "this process form has no proof-owned omitted-annotation inferencer")};
  }
  // Inference is refused for expressions outside the fragment before any typing.
  if (!internal::in_fragment(*e)) {
    return Failure{
        unsupported(name, impl, "only the current proof-owned expression fragment is inferable")};
  }
  std::optional<Scheme> scheme = expr_scheme(env, is_filter, *e);
  if (!scheme) {
    return Failure{name + ": could not infer a principal boundary for " + impl_name(impl) +
                   "; add an explicit annotation"};
  }
  return *scheme;
}

Result<Boundary> infer_omitted_binding_boundary(const Type_env& env,
                                                const syntax::Binding& binding) {
  // A Failure from principal_scheme is passed on unchanged.
  Result<Scheme> principal = principal_scheme(env, binding.name, binding.impl);
  if (auto* f = std::get_if<Failure>(&principal)) {
    return std::move(*f);
  }
  const Scheme& scheme = std::get<Scheme>(principal);
  auto failure = [&](const std::string& reason) {
    return Failure{binding.name + ": " + reason + "; add an explicit annotation"};
  };
  // A scheme that is not closed cannot become a concrete boundary and is reported in printed form.
  if (!is_closed(scheme)) {
    return failure("inferred polymorphic boundary " + pp_scheme(scheme));
  }
  try {
    // type_expr_of_ty can throw Surface_error; its message is returned with the binding name in
    // front.
    return Boundary{type_expr_of_ty(scheme.input), type_expr_of_ty(scheme.output)};
  } catch (const Surface_error& e) {
    return failure(e.what());
  }
}

// Bindings get their boundaries in order and the first failure stops the walk; any Schema_error
// raised during it is rethrown as a Surface_error with the same message.
syntax::Program infer_program_exn(const syntax::Program& program) {
  // Problems with the declared types themselves (a duplicate name, names
  // that only alias each other) stop the walk like any other failure.
  try {
    Type_env env = validation::build_type_env(program.types);
    syntax::Program out{.types = program.types, .protocols = program.protocols, .bindings = {}};
    out.bindings.reserve(program.bindings.size());
    for (const auto& b : program.bindings) {
      out.bindings.push_back(core_binding(env, b));
    }
    return out;
  } catch (const validation::Schema_error& e) {
    throw Surface_error(e.what());
  }
}

// Only the program part changes; module name and uses are copied.
syntax::Raw_program infer_raw_program_exn(const syntax::Raw_program& program) {
  return syntax::Raw_program{
      .module_name = program.module_name,
      .uses = program.uses,
      .program = infer_program_exn(program.program),
  };
}

// Same walk, with the first failure's message returned as Failure instead of thrown.
Result<syntax::Program> infer_program(const syntax::Program& program) {
  try {
    return infer_program_exn(program);
  } catch (const Surface_error& e) {
    return Failure{e.what()};
  }
}

// Same as infer_program, for a program with its module name and uses.
Result<syntax::Raw_program> infer_raw_program(const syntax::Raw_program& program) {
  try {
    return infer_raw_program_exn(program);
  } catch (const Surface_error& e) {
    return Failure{e.what()};
  }
}

}  // namespace language::infer
