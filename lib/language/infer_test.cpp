/*
 * Tests the inference layer from the unifier up. A table of unifications checks result types and
 * failure messages. Further tests check that bindings can be undone to a mark, that the per-call
 * step budget stops runaway work, generalisation and scheme printing, and conversion to written
 * types. After those come the principal schemes of each process form, the explicit-annotation
 * contract, and whole programs both as built trees and as parsed source. Short builders make
 * inference types (t-prefixed) and written types and expressions inline, and the table-driven
 * tests wrap each case in SCOPED_TRACE so a failure names its case.
 */
#include "lib/language/infer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/language/parser.h"
#include "lib/language/printer.h"
#include "lib/language/syntax.h"

namespace language::infer {
namespace {

using syntax::Prim;
using syntax::Structural;

// ---------------------------------------------------------------- inference type builders

Ty_ptr var(int id) { return make_ty({ty::Var{id}}); }
// Builds a closed primitive inference type; tint, tstr and tbool are shorthand for the primitives
// the tables use most.
Ty_ptr tprim(Prim p) { return make_ty({ty::Prim{p}}); }
Ty_ptr tint() { return tprim(Prim::int_); }
Ty_ptr tstr() { return tprim(Prim::string); }
Ty_ptr tbool() { return tprim(Prim::bool_); }
Ty_ptr tlist(Ty_ptr t) { return make_ty({ty::List{std::move(t)}}); }
Ty_ptr tstream(Ty_ptr t) { return make_ty({ty::Stream{std::move(t)}}); }
Ty_ptr tnamed(std::string n) { return make_ty({ty::Named{std::move(n)}}); }
Ty_ptr tsum(std::vector<Ty_ptr> v) { return make_ty({ty::Sum{std::move(v)}}); }
// With no row id the record is closed. A given id makes it open, and the case must create that row
// with fresh_row before unifying.
Ty_ptr trec(std::vector<Ty_field> f, std::optional<int> row = std::nullopt) {
  return make_ty({ty::Record{std::move(f), row}});
}
// With no shape id the tuple is closed; a given id must be created with fresh_shape first.
Ty_ptr ttup(std::vector<Ty_ptr> f, std::optional<int> shape = std::nullopt) {
  return make_ty({ty::Tuple{std::move(f), shape}});
}

// ---------------------------------------------------------------- written type builders

using syntax::Type_expr_ptr;
// These builders make written types, which are used where a Type_expr is needed: conversion round
// trips, declared environments and annotations.
Type_expr_ptr named(std::string n) { return syntax::make_named(std::move(n)); }
Type_expr_ptr st(Type_expr_ptr t) { return syntax::make_stream(std::move(t)); }
Type_expr_ptr prim(Prim p) { return syntax::make_prim(p); }
Type_expr_ptr unit() { return syntax::make_unit(); }
Type_expr_ptr product(std::vector<Type_expr_ptr> f) { return syntax::make_product(std::move(f)); }
Type_expr_ptr sum(std::vector<Type_expr_ptr> v) { return syntax::make_sum(std::move(v)); }
Type_expr_ptr record(std::vector<syntax::Field> f) { return syntax::make_record(std::move(f)); }

// A path of field names read from the input value; the empty path is the input itself, which is
// why map of it infers !t0 -> !t0.
syntax::Expr_ptr path(std::vector<std::string> parts) {
  return syntax::make_expr({syntax::expr::Path{std::move(parts)}});
}
syntax::Expr_ptr int_lit(std::int64_t v) { return syntax::make_expr({syntax::expr::Int{v}}); }
// Selects factor i of a tuple value, so index(path({}), 1) reads the second factor of the input.
syntax::Expr_ptr index(syntax::Expr_ptr base, std::int64_t i) {
  return syntax::make_expr({syntax::expr::Select{std::move(base), syntax::expr::Index_selector{i}}});
}
syntax::Expr_ptr binary(syntax::Binop op, syntax::Expr_ptr l, syntax::Expr_ptr r) {
  return syntax::make_expr({syntax::expr::Binary{op, std::move(l), std::move(r)}});
}
syntax::Expr_ptr list_lit(std::vector<syntax::Expr_ptr> items) {
  return syntax::make_expr({syntax::expr::List{std::move(items)}});
}
syntax::Expr_ptr object(std::vector<std::pair<std::string, syntax::Expr_ptr>> members) {
  return syntax::make_expr({syntax::expr::Object{std::move(members)}});
}

// Wraps an expression as a map or filter process form so it can be given to the inference and
// checking entry points.
syntax::Impl map_of(syntax::Expr_ptr e) { return syntax::impl::Map{std::move(e)}; }
syntax::Impl filter_of(syntax::Expr_ptr e) { return syntax::impl::Filter{std::move(e)}; }
syntax::Impl agent() { return syntax::impl::Agent{}; }

// ---------------------------------------------------------------- unification

struct Unify_case {
  const char* name;
  // Variables of each kind created before the types are built.
  int types = 0;
  int rows = 0;
  int shapes = 0;
  // Both types are built before the solver exists, so any variable they name must be within the
  // counts above.
  Ty_ptr a;
  Ty_ptr b;
  // Either side after a successful unification, or the failure message.
  std::string expected;
  // Defaults to success, so only failing cases spell out false.
  bool ok = true;
};

TEST(InferUnify, Table) {
  // Each case runs on a new solver. In "variables chain", t0 is bound to t1 and then t1 to int, so
  // both sides print "(int, int)". In "two open tuples", t0 becomes int and p0 takes ([string],
  // p1), giving "(int, string, ..p1)".
  const Unify_case cases[] = {
      {"same primitive", 0, 0, 0, tint(), tint(), "int"},
      {"different primitives", 0, 0, 0, tint(), tstr(), "cannot unify int with string", false},
      {"variable takes the other side", 1, 0, 0, var(0), tlist(tint()), "[int]"},
      {"variables chain", 2, 0, 0, ttup({var(0), var(1)}), ttup({var(1), tint()}), "(int, int)"},
      {"occurs check", 1, 0, 0, var(0), tlist(var(0)), "occurs check: t0 occurs in [t0]", false},
      {"occurs check through a binding", 2, 0, 0, ttup({var(0), var(1)}),
       ttup({var(1), tstream(var(0))}), "occurs check: t1 occurs in !t0", false},
      {"list against stream", 0, 0, 0, tlist(tint()), tstream(tint()),
       "cannot unify [int] with !int", false},
      {"stream element", 1, 0, 0, tstream(var(0)), tstream(tbool()), "!bool"},
      {"same name", 0, 0, 0, tnamed("Msg"), tnamed("Msg"), "Msg"},
      {"different names are never expanded", 0, 0, 0, tnamed("Msg"), tnamed("Other"),
       "cannot unify Msg with Other", false},
      {"name against its shape", 0, 0, 0, tnamed("Msg"), tint(), "cannot unify Msg with int",
       false},
      {"sums member by member", 1, 0, 0, tsum({tint(), var(0)}), tsum({tint(), tstr()}),
       "int | string"},
      {"sums in another order", 0, 0, 0, tsum({tint(), tstr()}), tsum({tstr(), tint()}),
       "cannot unify int with string", false},
      {"sums of other sizes", 0, 0, 0, tsum({tint(), tstr()}), tsum({tint(), tstr(), tbool()}),
       "cannot unify int | string with int | string | bool", false},
      {"closed records field by field", 2, 0, 0,
       trec({{"a", var(0), false}, {"b", tint(), false}}),
       trec({{"a", tstr(), false}, {"b", var(1), false}}), "{ a: string, b: int }"},
      {"record field names", 0, 0, 0, trec({{"a", tint(), false}}), trec({{"b", tint(), false}}),
       "record fields differ at position 0: a and b", false},
      {"record field order matters", 0, 0, 0,
       trec({{"a", tint(), false}, {"b", tint(), false}}),
       trec({{"b", tint(), false}, {"a", tint(), false}}),
       "record fields differ at position 0: a and b", false},
      {"optional flags", 0, 0, 0, trec({{"a", tint(), true}}), trec({{"a", tint(), false}}),
       "record fields differ at position 0: a? and a", false},
      {"row variable absorbs the remaining fields", 1, 1, 0, trec({{"a", tint(), false}}, 0),
       trec({{"a", var(0), false}, {"b", tstr(), false}}), "{ a: int, b: string }"},
      {"two open records", 0, 2, 0, trec({{"a", tint(), false}}, 0),
       trec({{"a", tint(), false}, {"b", tbool(), false}}, 1), "{ a: int, b: bool, ..r1 }"},
      {"open record closes on an equal closed one", 0, 1, 0, trec({{"a", tint(), false}}, 0),
       trec({{"a", tint(), false}}), "{ a: int }"},
      {"closed record cannot absorb fields", 0, 0, 0, trec({{"a", tint(), false}}),
       trec({{"a", tint(), false}, {"b", tstr(), false}}), "closed record has no field b", false},
      {"row occurs in its own tail", 0, 1, 0, trec({{"a", tint(), false}}, 0), trec({}, 0),
       "occurs check: r0 occurs in { a: int, ..r0 }", false},
      {"row occurs in a field type", 0, 1, 0, trec({}, 0), trec({{"a", trec({}, 0), false}}),
       "occurs check: r0 occurs in { a: { ..r0 } }", false},
      {"tuple-shape variable absorbs the remaining factors", 0, 0, 1, ttup({tint()}, 0),
       ttup({tint(), tstr(), tbool()}), "(int, string, bool)"},
      {"two open tuples", 1, 0, 2, ttup({var(0)}, 0), ttup({tint(), tstr()}, 1),
       "(int, string, ..p1)"},
      {"closed tuple cannot hold more factors", 3, 0, 1, ttup({tint(), tstr()}),
       ttup({var(0), var(1), var(2)}, 0), "closed tuple has no factor at position 2", false},
      {"closed tuples of other lengths", 0, 0, 0, ttup({tint(), tint()}), ttup({tint()}),
       "closed tuple has no factor at position 1", false},
      {"shape occurs in its own tail", 0, 0, 1, ttup({tint()}, 0), ttup({}, 0),
       "occurs check: p0 occurs in (int, ..p0)", false},
      {"record against tuple", 0, 0, 0, trec({}), ttup({}), "cannot unify {  } with ()", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new solver per case restarts every id counter at 0, so var(0), row 0 and shape 0 mean the
    // first variables the loops create.
    Solver solver;
    for (int i = 0; i < c.types; ++i) {
      solver.fresh_type();
    }
    for (int i = 0; i < c.rows; ++i) {
      solver.fresh_row();
    }
    for (int i = 0; i < c.shapes; ++i) {
      solver.fresh_shape();
    }
    // The left side is printed before unifying, so a failed case can show that the rollback
    // restored it exactly.
    std::string before = pp_ty(solver.apply(c.a));
    std::optional<std::string> why = solver.unify(c.a, c.b);
    if (c.ok) {
      ASSERT_FALSE(why.has_value()) << *why;
      // Both sides must print the same after success, because apply resolves each through the
      // bindings they now share.
      EXPECT_EQ(pp_ty(solver.apply(c.a)), c.expected);
      EXPECT_EQ(pp_ty(solver.apply(c.b)), c.expected);
    } else {
      // The failure message is compared in full, so wording changes in the solver show up here.
      ASSERT_TRUE(why.has_value());
      EXPECT_EQ(*why, c.expected);
      // A failed unification binds nothing.
      EXPECT_EQ(pp_ty(solver.apply(c.a)), before);
    }
  }
}

// Binds t0 to t1 before the mark and t1 to [int] after it, so undoing to the mark leaves t0
// pointing at an unbound t1.
TEST(InferUnify, BindingsPersistAcrossCallsAndUndo) {
  Solver solver;
  Ty_ptr t0 = solver.fresh_type();
  Ty_ptr t1 = solver.fresh_type();
  ASSERT_FALSE(solver.unify(t0, t1));
  std::size_t mark = solver.mark();
  ASSERT_FALSE(solver.unify(t1, tlist(tint())));
  // This apply also compresses t0's path to [int]; that change is recorded after the mark and is
  // undone with the rest.
  EXPECT_EQ(pp_ty(solver.apply(t0)), "[int]");
  // Once t0 is [int] it cannot become a stream.
  EXPECT_EQ(solver.unify(t0, tstream(tint())), "cannot unify [int] with !int");
  solver.undo(mark);
  // After the undo, t0 resolves only as far as the unbound t1.
  EXPECT_EQ(pp_ty(solver.apply(t0)), "t1");
  // With t1 free again, the stream that failed before is now accepted, and t1 takes it.
  EXPECT_FALSE(solver.unify(t0, tstream(tint())));
  EXPECT_EQ(pp_ty(solver.apply(t1)), "!int");
}

TEST(InferUnify, StepBudgetStopsExponentialSharing) {
  // t(k+1) = (tk, tk): the tree under t40 has 2^40 leaves although it is
  // built from 41 nodes. Unifying two such chains must give up, not hang.
  Solver solver;
  // Each chain starts from one unbound variable; each step adds a variable bound to a pair of the
  // previous one.
  std::vector<Ty_ptr> left{solver.fresh_type()};
  std::vector<Ty_ptr> right{solver.fresh_type()};
  for (int k = 0; k < 40; ++k) {
    Ty_ptr l = solver.fresh_type();
    Ty_ptr r = solver.fresh_type();
    ASSERT_FALSE(solver.unify(l, ttup({left.back(), left.back()})));
    ASSERT_FALSE(solver.unify(r, ttup({right.back(), right.back()})));
    left.push_back(l);
    right.push_back(r);
  }
  // Each side has 40 pair nodes plus its unbound root, so size_of gives 41 each and the budget is
  // 64 + 8 * 82 = 720 steps. Nodes are not shared across the two sides, so the pairwise walk
  // doubles per level and runs out.
  EXPECT_EQ(solver.unify(left.back(), right.back()), "unification step budget exhausted");
  // Small unifications still succeed afterwards: the budget is per call.
  EXPECT_FALSE(solver.unify(left[1], right[1]));
}

TEST(InferUnify, GeneraliseQuantifiesByKindInOrder) {
  Solver solver;
  Ty_ptr t0 = solver.fresh_type();
  Ty_ptr t1 = solver.fresh_type();
  int r0 = solver.fresh_row();
  int p0 = solver.fresh_shape();
  // t0 is bound here, so it no longer appears after generalisation, while t1 appears both in the
  // record and in the output.
  ASSERT_FALSE(solver.unify(t0, trec({{"x", t1, true}}, r0)));
  Scheme s = solver.generalise(tstream(ttup({t0}, p0)), tstream(t1));
  // Variables are grouped by kind in id order, and the repeated t1 is listed once.
  EXPECT_EQ(pp_scheme(s), "forall t1 r0 p0. !({ x?: t1, ..r0 }, ..p0) -> !t1");
  EXPECT_FALSE(is_closed(s));
  // With no variables at all the scheme prints without a forall and is closed.
  Scheme closed = solver.generalise(tstream(tsum({tint(), tnamed("N")})), tlist(trec({})));
  EXPECT_EQ(pp_scheme(closed), "!int | N -> [{  }]");
  EXPECT_TRUE(is_closed(closed));
}

TEST(InferTypes, ConversionRoundTripsAndRejectsOpenTypes) {
  // Covers a stream, a product, a record with an optional field, a list and a sum, so the round
  // trip goes through most constructors.
  Type_expr_ptr t = st(product({record({{"a", prim(Prim::int_), false}, {"b", unit(), true}}),
                                syntax::make_list(sum({named("N"), prim(Prim::json)}))}));
  // Printing both written types compares the round trip without needing equality on the trees.
  EXPECT_EQ(printer::pp_type_expr(type_expr_of_ty(ty_of_type_expr(t))),
            printer::pp_type_expr(t));
  struct Case {
    Ty_ptr t;
    std::string message;
  } cases[] = {
      {tlist(var(3)), "unresolved HM type variable t3"},
      {tstream(trec({{"a", tint(), false}}, 2)), "non-closed HM type { a: int, ..r2 }"},
      {ttup({tint()}, 0), "non-closed HM type (int, ..p0)"},
  };
  // Each open or unresolved type must throw; reaching ADD_FAILURE means a conversion slipped
  // through.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      type_expr_of_ty(c.t);
      ADD_FAILURE() << "converted an open type";
    } catch (const Surface_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// ---------------------------------------------------------------- principal schemes

struct Scheme_case {
  const char* name;
  syntax::Impl impl;
  std::string expected;
};

// Each form is inferred alone under the name "f" with an empty first argument. The numbers in the
// expected schemes are the solver's own ids, so a scheme may start at t1 or skip ids.
TEST(InferScheme, PrincipalSchemeOfEachHead) {
  const Scheme_case cases[] = {
      {"id", Structural::id, "forall t0. !t0 -> !t0"},
      {"copy", Structural::copy, "forall t0. !t0 -> !(t0, t0)"},
      {"merge", Structural::merge, "forall t0. (!t0, !t0) -> !t0"},
      {"merge_all", Structural::merge_all, "forall t0. (!t0, !t0) -> !t0"},
      {"merge_any", Structural::merge_any, "forall t0. (!t0, !t0) -> !t0"},
      {"discard", Structural::discard, "forall t0. !t0 -> !unit"},
      {"empty", Structural::empty, "forall t0. !unit -> !t0"},
      {"barrier", Structural::barrier, "forall t0 t1. (!t0, !t1) -> !(t0, t1)"},
      {"format_json", Structural::format_json, "!json -> !string"},
      {"parse_json", Structural::parse_json, "!string -> !json"},
      {"map of a constant", map_of(int_lit(1)), "forall t0. !t0 -> !int"},
      {"map of the input", map_of(path({})), "forall t0. !t0 -> !t0"},
      {"map of a field", map_of(path({"a"})), "forall t1 r0. !{ a: t1, ..r0 } -> !t1"},
      {"map of a nested field", map_of(path({"a", "b"})),
       "forall t2 r0 r1. !{ a: { b: t2, ..r1 }, ..r0 } -> !t2"},
      {"map of an index", map_of(index(path({}), 1)),
       "forall t1 t2 p0. !(t1, t2, ..p0) -> !t2"},
      // The element type is fixed by combining with int; the field stays t1.
      {"map of a list literal", map_of(list_lit({path({"a"}), int_lit(1)})),
       "forall t1 r0. !{ a: t1, ..r0 } -> ![int]"},
      {"map of an object", map_of(object({{"x", path({"a"})}, {"y", int_lit(2)}})),
       "forall t1 r0. !{ a: t1, ..r0 } -> !{ x: t1, y: int }"},
      {"filter on equality", filter_of(binary(syntax::Binop::eq, path({"a"}), int_lit(1))),
       "forall t1 r0. !{ a: t1, ..r0 } -> !{ a: t1, ..r0 }"},
      // The second step unifies the known { a: t1, ..r0 } with a fresh { a: t2, ..r1 }.
      {"filter reading one field twice",
       filter_of(binary(syntax::Binop::eq, path({"a"}), path({"a"}))),
       "forall t2 r1. !{ a: t2, ..r1 } -> !{ a: t2, ..r1 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failure message is printed if inference fails, so the trace shows why.
    Result<Scheme> r = principal_scheme({}, "f", c.impl);
    ASSERT_TRUE(std::holds_alternative<Scheme>(r)) << std::get<Failure>(r).message;
    EXPECT_EQ(pp_scheme(std::get<Scheme>(r)), c.expected);
  }
}

// Each of these forms must fail, and the expected text includes the binding name "f" and the
// form's name.
TEST(InferScheme, HeadsWithoutPrincipalScheme) {
  const Scheme_case cases[] = {
      // Operators never bind variables, so a still-unknown field fails them.
      {"ordering on an unknown field", filter_of(binary(syntax::Binop::gt, path({"a"}), int_lit(1))),
       "f: could not infer a principal boundary for filter; add an explicit annotation"},
      // Record unification is positional: a second, different field does not fit.
      {"two different fields", map_of(binary(syntax::Binop::eq, path({"a"}), path({"b"}))),
       "f: could not infer a principal boundary for map; add an explicit annotation"},
      {"filter that is not boolean", filter_of(int_lit(1)),
       "f: could not infer a principal boundary for filter; add an explicit annotation"},
      {"negative index", map_of(index(path({}), -1)),
       "f: omitted process type annotations are not supported for map (only the current "
       "proof-owned expression fragment is inferable); add an explicit annotation"},
      {"agent", agent(),
       "f: omitted process type annotations are not supported for agent (this process form has "
       "no proof-owned omitted-annotation inferencer); add an explicit annotation"},
      {"sluice", syntax::impl::Sluice{{}, std::make_shared<const syntax::Sluice_body>()},
       "f: omitted process type annotations are not supported for sluice (general sluice bodies "
       "are outside the current HM fragment); add an explicit annotation"},
      {"log", syntax::impl::Log{"x"},
       "f: omitted process type annotations are not supported for log (this process form has "
       "no proof-owned omitted-annotation inferencer); add an explicit annotation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Scheme> r = principal_scheme({}, "f", c.impl);
    // On an unexpected success, the inferred scheme is printed instead.
    ASSERT_TRUE(std::holds_alternative<Failure>(r)) << pp_scheme(std::get<Scheme>(r));
    EXPECT_EQ(std::get<Failure>(r).message, c.expected);
  }
}

// ---------------------------------------------------------------- explicit annotations

struct Check_case {
  const char* name;
  syntax::Impl impl;
  Type_expr_ptr input;
  Type_expr_ptr output;
  // The reason, or empty when the boundary is accepted.
  std::string reason;
};

TEST(InferCheck, ExplicitAnnotationContract) {
  // Declared names that boundaries may refer to. A and B are used as names without definitions,
  // and Pair stands for (A, B), which lets merge accept !Pair -> !(A | B).
  const validation::Type_env env = {
      {"T", prim(Prim::int_)},
      {"U", prim(Prim::string)},
      {"Nothing", unit()},
      {"Pair", product({named("A"), named("B")})},
      {"Msg", record({{"a", prim(Prim::int_), false}, {"s", prim(Prim::string), true}})},
  };
  const auto T = named("T");
  const auto U = named("U");
  const auto A = named("A");
  const auto B = named("B");
  // These reason texts are shared by many cases, so they are named once here.
  const std::string level = "input and output must both be bare or both be streams";
  const std::string merge_reason =
      "expected A -> A, (A, A) -> A, or (A, B) -> A | B at one categorical level";
  const std::string expr_reason =
      "expected boundary compatible with the proof-owned expression checker";
  const Check_case cases[] = {
      {"id on equal streams", Structural::id, st(T), st(T), ""},
      {"id on equal bare types", Structural::id, T, T, ""},
      {"id on distinct types", Structural::id, st(T), st(U),
       "expected matching input and output types at one categorical level"},
      {"id across levels", Structural::id, T, st(T), level},
      {"merge_any across levels", Structural::merge_any, T, st(T), ""},
      {"agent across levels", agent(), T, st(T), ""},
      {"copy across levels", Structural::copy, T, st(T), ""},
      {"copy on streams", Structural::copy, st(A), st(product({A, A})), ""},
      {"copy bare", Structural::copy, A, product({A, A}), ""},
      {"copy bare to itself", Structural::copy, A, A, ""},
      {"copy into a product of streams", Structural::copy, st(A), product({st(A), st(A)}), level},
      {"copy to another type", Structural::copy, st(A), st(product({A, B})),
       "expected A -> A or A -> (A, A) at one categorical level"},
      {"merge to a sum", Structural::merge, st(product({A, B})), st(sum({A, B})), ""},
      {"merge to a sum in another order", Structural::merge, st(product({A, B})),
       st(sum({B, A})), ""},
      {"merge of equal factors", Structural::merge, st(product({A, A})), st(A), ""},
      {"merge through a declared pair", Structural::merge, st(named("Pair")), st(sum({A, B})),
       ""},
      {"merge to one side", Structural::merge, st(product({A, B})), st(A), merge_reason},
      {"merge of a product of streams", Structural::merge, product({st(A), st(B)}),
       st(sum({A, B})), level},
      {"barrier on a pair", Structural::barrier, st(product({A, B})), st(product({A, B})), ""},
      {"barrier on a triple", Structural::barrier, st(product({A, B, A})),
       st(product({A, B, A})), "expected (A, B) -> (A, B) at one categorical level"},
      {"barrier that swaps", Structural::barrier, st(product({A, B})), st(product({B, A})),
       "expected (A, B) -> (A, B) at one categorical level"},
      {"discard to unit", Structural::discard, st(T), st(unit()), ""},
      {"discard to a declared unit", Structural::discard, st(T), st(named("Nothing")), ""},
      {"discard to the name Unit", Structural::discard, st(T), st(named("Unit")), ""},
      {"discard bare", Structural::discard, T, unit(), ""},
      {"discard to int", Structural::discard, st(T), st(prim(Prim::int_)),
       "expected !T -> !unit"},
      {"empty from unit", Structural::empty, st(unit()), st(T), ""},
      {"empty from int", Structural::empty, st(prim(Prim::int_)), st(T), "expected !unit -> !T"},
      {"empty across levels", Structural::empty, unit(), st(T), level},
      {"format_json on streams", Structural::format_json, st(prim(Prim::json)),
       st(prim(Prim::string)), ""},
      {"format_json bare", Structural::format_json, prim(Prim::json), prim(Prim::string), ""},
      {"format_json reversed", Structural::format_json, st(prim(Prim::string)),
       st(prim(Prim::json)), "expected !json -> !string"},
      {"parse_json bare reversed", Structural::parse_json, prim(Prim::json), prim(Prim::string),
       "expected string -> json"},
      {"merge_all anything", Structural::merge_all, st(T), st(U), ""},
      {"map of a field", map_of(path({"a"})), st(record({{"a", prim(Prim::int_), false}})),
       st(prim(Prim::int_)), ""},
      {"map of a field to the wrong type", map_of(path({"a"})),
       st(record({{"a", prim(Prim::int_), false}})), st(prim(Prim::string)), expr_reason},
      {"map through a declared record", map_of(path({"s"})), named("Msg"), U, ""},
      {"map of a missing field", map_of(path({"b"})), st(named("Msg")), st(T), expr_reason},
      {"map of an index", map_of(index(path({}), 1)), st(product({T, U})), st(U), ""},
      {"map of an index out of range", map_of(index(path({}), 2)), st(product({T, U})), st(U),
       expr_reason},
      {"map of a negative index is not checked", map_of(index(path({}), -1)), st(T), st(U), ""},
      {"map across levels", map_of(path({})), T, st(T), level},
      {"map of an empty list with a list output", map_of(list_lit({})), st(T),
       st(syntax::make_list(prim(Prim::int_))), ""},
      {"map widening int to number", map_of(list_lit({int_lit(1), path({"a"})})),
       st(named("Msg")), st(syntax::make_list(prim(Prim::number))), ""},
      {"map of a list to another element type", map_of(list_lit({int_lit(1), path({"a"})})),
       st(named("Msg")), st(syntax::make_list(prim(Prim::string))), expr_reason},
      {"filter on the same type", filter_of(binary(syntax::Binop::gt, path({"a"}), int_lit(1))),
       st(named("Msg")), st(named("Msg")), ""},
      {"filter changing the type", filter_of(binary(syntax::Binop::gt, path({"a"}), int_lit(1))),
       st(named("Msg")), st(T), expr_reason},
      {"filter that is not boolean", filter_of(path({"a"})), st(named("Msg")), st(named("Msg")),
       expr_reason},
      {"filter failing to type", filter_of(binary(syntax::Binop::and_, path({"a"}), int_lit(1))),
       st(named("Msg")), st(named("Msg")), expr_reason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty reason in a case means the boundary is accepted.
    std::optional<std::string> reason =
        check_explicit_annotation_contract(env, c.impl, Boundary{c.input, c.output});
    // value_or("") turns an accepted boundary into the empty string, so accepted and rejected
    // cases are compared the same way.
    EXPECT_EQ(reason.value_or(""), c.reason);
  }
}

// ---------------------------------------------------------------- the program walk

syntax::Binding binding(std::string name, syntax::Impl impl,
                        std::optional<Type_expr_ptr> in = std::nullopt,
                        std::optional<Type_expr_ptr> out = std::nullopt) {
  // Makes a binding with no annotations; leaving both input and output unset asks for inference,
  // and setting only one gives a partial annotation.
  return syntax::Binding{.name = std::move(name),
                         .annotations = {},
                         .input = std::move(in),
                         .output = std::move(out),
                         .impl = std::move(impl)};
}

// Dereferences both boundaries, so it is used only on bindings whose input and output have been
// filled in.
std::string boundary_text(const syntax::Binding& b) {
  return printer::pp_type_expr(*b.input) + " -> " + printer::pp_type_expr(*b.output);
}

struct Walk_case {
  const char* name;
  std::vector<syntax::Binding> bindings;
  std::string message;
};

TEST(InferProgram, FailuresNameTheBinding) {
  const auto T = named("T");
  // Every case has to fail, and the message must start with the name of the binding that failed.
  const Walk_case cases[] = {
      {"declared boundary",
       {binding("ok", Structural::id, st(T), st(T)),
        binding("f", Structural::id, st(T), st(named("U")))},
       "f: declared boundary !T -> !U is not valid for id (expected matching input and output "
       "types at one categorical level)"},
      {"partial annotation",
       {binding("p", Structural::id, st(T), std::nullopt)},
       "p: internal parser error: partial process type annotation"},
      {"polymorphic", {binding("g", Structural::id)},
       "g: inferred polymorphic boundary forall t0. !t0 -> !t0; add an explicit annotation"},
      {"polymorphic copy", {binding("j", Structural::copy)},
       "j: inferred polymorphic boundary forall t0. !t0 -> !(t0, t0); add an explicit "
       "annotation"},
      {"polymorphic barrier", {binding("b", Structural::barrier)},
       "b: inferred polymorphic boundary forall t0 t1. (!t0, !t1) -> !(t0, t1); add an "
       "explicit annotation"},
      {"unsupported form", {binding("a", agent())},
       "a: omitted process type annotations are not supported for agent (this process form has "
       "no proof-owned omitted-annotation inferencer); add an explicit annotation"},
      {"first failure wins",
       {binding("first", Structural::discard, st(T), st(T)), binding("second", agent())},
       "first: declared boundary !T -> !T is not valid for discard (expected !T -> !unit)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // T and U are declared in every case so that annotations can name them.
    syntax::Program p{.types = {{"T", prim(Prim::int_)}, {"U", prim(Prim::string)}},
                      .protocols = {},
                      .bindings = c.bindings};
    // The result form and the throwing form are both checked, and both must report the same
    // message.
    Result<syntax::Program> r = infer_program(p);
    ASSERT_TRUE(std::holds_alternative<Failure>(r));
    EXPECT_EQ(std::get<Failure>(r).message, c.message);
    try {
      infer_program_exn(p);
      ADD_FAILURE() << "no Surface_error";
    } catch (const Surface_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(InferProgram, BuildsCoreProgramKeepingEverythingElse) {
  // A sluice body whose one binding is left unannotated, so inference must reach inside the body
  // too.
  auto body = std::make_shared<syntax::Sluice_body>();
  body->bindings = {binding("inner", Structural::format_json)};
  body->channels = {{.name = "c", .type = prim(Prim::json), .seeded = true}};
  body->seeded = {"c"};
  syntax::Binding outer = binding("outer", syntax::impl::Sluice{{"i", "o"}, body},
                                  st(prim(Prim::json)), st(prim(Prim::string)));
  outer.annotations = {{"tool", syntax::make_config({syntax::config::Bool{true}})}};
  syntax::Raw_program raw{
      .module_name = "m",
      .uses = {syntax::Use_module{"other"}},
      .program = {.types = {{"T", prim(Prim::int_)}},
                  .protocols = {{"P", syntax::make_session({syntax::session::End{}})}},
                  .bindings = {binding("j", Structural::parse_json), outer}},
  };
  // Inference must keep the module name, uses, types, protocols, annotations, ports, channels and
  // seeded list, and fill in only the missing boundaries.
  syntax::Raw_program core = infer_raw_program_exn(raw);
  EXPECT_EQ(core.module_name, "m");
  ASSERT_EQ(core.uses.size(), 1u);
  ASSERT_EQ(core.program.types.size(), 1u);
  ASSERT_EQ(core.program.protocols.size(), 1u);
  EXPECT_EQ(core.program.protocols[0].name, "P");
  ASSERT_EQ(core.program.bindings.size(), 2u);
  EXPECT_EQ(core.program.bindings[0].name, "j");
  // parse_json gets its fixed boundary even though it was written without one.
  EXPECT_EQ(boundary_text(core.program.bindings[0]), "!string -> !json");
  const syntax::Binding& o = core.program.bindings[1];
  EXPECT_EQ(o.name, "outer");
  EXPECT_EQ(o.annotations.size(), 1u);
  EXPECT_EQ(boundary_text(o), "!json -> !string");
  const auto& s = std::get<syntax::impl::Sluice>(o.impl);
  EXPECT_EQ(s.ports, (std::vector<std::string>{"i", "o"}));
  ASSERT_EQ(s.body->bindings.size(), 1u);
  // The inner binding's boundary is filled in within the returned copy of the body.
  EXPECT_EQ(boundary_text(s.body->bindings[0]), "!json -> !string");
  EXPECT_EQ(s.body->channels.size(), 1u);
  EXPECT_EQ(s.body->seeded, (std::vector<std::string>{"c"}));
  // The surface tree is left as it was.
  EXPECT_FALSE(body->bindings[0].input.has_value());
}

TEST(InferProgram, LocalBindingFailuresAndTypeErrors) {
  auto body = std::make_shared<syntax::Sluice_body>();
  // The local binding is a polymorphic merge, so inference stops with a failure named after it,
  // not after the sluice around it.
  body->bindings = {binding("local", Structural::merge)};
  syntax::Program p{.types = {},
                    .protocols = {},
                    .bindings = {binding("outer", syntax::impl::Sluice{{}, body},
                                         st(prim(Prim::json)), st(prim(Prim::json)))}};
  Result<syntax::Program> r = infer_program(p);
  ASSERT_TRUE(std::holds_alternative<Failure>(r));
  EXPECT_EQ(std::get<Failure>(r).message,
            "local: inferred polymorphic boundary forall t0. (!t0, !t0) -> !t0; add an "
            "explicit annotation");

  // T is declared twice, and infer_raw_program reports this before any binding is looked at.
  syntax::Program dup{.types = {{"T", unit()}, {"T", unit()}}, .protocols = {}, .bindings = {}};
  Result<syntax::Raw_program> d = infer_raw_program(syntax::Raw_program{.module_name = {}, .uses = {}, .program = dup});
  ASSERT_TRUE(std::holds_alternative<Failure>(d));
  EXPECT_EQ(std::get<Failure>(d).message, "duplicate type declaration: T");
}

// Whole sources through the parser: the boundaries of the core program, one
// "name: In -> Out" line per top-level binding, or the failure message.
struct Source_case {
  const char* source;
  std::string expected;
};

TEST(InferProgram, ParsedSources) {
  // Every source is preceded by these declarations, so T, U, A and B can be used in annotations.
  const std::string types = "type T = int\ntype U = string\ntype A = int\ntype B = bool\n";
  const Source_case cases[] = {
      {"let f : !T -> !T = id", "f: !T -> !T"},
      {"let f : !T -> !U = id",
       "f: declared boundary !T -> !U is not valid for id (expected matching input and output "
       "types at one categorical level)"},
      {"let f : T -> !T = id",
       "f: declared boundary T -> !T is not valid for id (input and output must both be bare or "
       "both be streams)"},
      {"let f : T -> !T = merge_any", "f: T -> !T"},
      {"let f : T -> !T = agent { model: \"m\" }", "f: T -> !T"},
      {"let c : !A -> !(A, A) = copy\nlet d : A -> (A, A) = copy",
       "c: !A -> !(A, A)\nd: A -> (A, A)"},
      {"let c : !A -> (!A, !A) = copy",
       "c: declared boundary !A -> (!A, !A) is not valid for copy (input and output must both "
       "be bare or both be streams)"},
      {"let m : !(A, B) -> !(A | B) = merge\nlet n : !(A, B) -> !(B | A) = merge",
       "m: !(A, B) -> !(A | B)\nn: !(A, B) -> !(B | A)"},
      {"let m : !(A, B) -> !A = merge",
       "m: declared boundary !(A, B) -> !A is not valid for merge (expected A -> A, (A, A) -> "
       "A, or (A, B) -> A | B at one categorical level)"},
      {"type Nothing = unit\nlet d : !T -> !unit = discard\nlet e : !T -> !Nothing = discard",
       "d: !T -> !unit\ne: !T -> !Nothing"},
      {"let j = _parse_json\nlet k = _format_json", "j: !string -> !json\nk: !json -> !string"},
      {"let j = copy",
       "j: inferred polymorphic boundary forall t0. !t0 -> !(t0, t0); add an explicit "
       "annotation"},
      {"let b = barrier",
       "b: inferred polymorphic boundary forall t0 t1. (!t0, !t1) -> !(t0, t1); add an "
       "explicit annotation"},
      {"let a = agent { model: \"m\" }",
       "a: omitted process type annotations are not supported for agent (this process form has "
       "no proof-owned omitted-annotation inferencer); add an explicit annotation"},
      {"let s = sluice(i, o) { }",
       "s: omitted process type annotations are not supported for sluice (general sluice "
       "bodies are outside the current HM fragment); add an explicit annotation"},
      {"let m : !{ a: int } -> !int = map(a)", "m: !{ a: int } -> !int"},
      {"let m : !{ a: int } -> !string = map(a)",
       "m: declared boundary !{ a: int } -> !string is not valid for map (expected boundary "
       "compatible with the proof-owned expression checker)"},
      {"let m = map(a)",
       "m: inferred polymorphic boundary forall t1 r0. !{ a: t1, ..r0 } -> !t1; add an "
       "explicit annotation"},
      {"let s : !json -> !json = sluice(i, o) {\n  let inner = copy\n}",
       "inner: inferred polymorphic boundary forall t0. !t0 -> !(t0, t0); add an explicit "
       "annotation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    std::string got;
    try {
      // parse must return bindings with their boundaries filled in, since boundary_text
      // dereferences them; inference failures therefore come back as Parse_error messages.
      syntax::Program p = parser::parse(types + c.source);
      for (const auto& b : p.bindings) {
        // Joins one "name: In -> Out" line per binding, with a newline only between lines.
        got += (got.empty() ? "" : "\n") + b.name + ": " + boundary_text(b);
      }
    } catch (const parser::Parse_error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace language::infer
