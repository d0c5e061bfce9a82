/*
 * Checks the expression typing functions against one fixed type environment, mostly through tables
 * of cases. Each case pairs an expression with an optional expected-type hint and either the
 * printed type it must get or the exact text of the Schema_error it must raise. expect_types and
 * expect_type_errors run every case of a table under a trace naming the expression, so one failing
 * case does not hide the others. Results are compared in printed form, which shows whether a type
 * kept its declared name or was resolved. Each test builds its own environment from test_env.
 */
#include "lib/language/expr_typing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/language/expr_test_support.h"
#include "lib/language/printer.h"

namespace language::expr_typing {
namespace {

using namespace expr_test;
using enum syntax::Binop;
using syntax::Field;
using syntax::Prim;
using syntax::Type_expr_ptr;
using validation::Schema_error;
using validation::Type_env;

// Shorthands for the type expressions the case tables are built from; named takes any name,
// declared or not, which the Unknown input case relies on.
Type_expr_ptr int_t() { return syntax::make_prim(Prim::int_); }
Type_expr_ptr number_t() { return syntax::make_prim(Prim::number); }
Type_expr_ptr string_t() { return syntax::make_prim(Prim::string); }
Type_expr_ptr bool_t() { return syntax::make_prim(Prim::bool_); }
Type_expr_ptr json_t() { return syntax::make_prim(Prim::json); }
Type_expr_ptr named(const char* n) { return syntax::make_named(n); }
Type_expr_ptr list_of(Type_expr_ptr t) { return syntax::make_list(std::move(t)); }

// Point = { x: int, y: number }
// Ints = [int]
// Num = number
// Where = Point
// Msg = { id: int, tags: [string], name?: string, pos: Where, pair: (int, string),
//         data: json, ints: Ints, n: Num, ok: bool, nums: [number] }
Type_env test_env() {
  // The record behind Point. Where names Point rather than this record, so reaching x or y through
  // pos resolves two names.
  auto point =
      syntax::make_record({{.name = "x", .type = int_t()}, {.name = "y", .type = number_t()}});
  // Msg has a field of each shape the cases need: an optional field (name), a name of a name
  // (pos), a product (pair), json (data), a name for a list (ints), a name for a primitive (n) and
  // plain lists (tags, nums).
  auto msg = syntax::make_record({
      {.name = "id", .type = int_t()},
      {.name = "tags", .type = list_of(string_t())},
      {.name = "name", .type = string_t(), .optional = true},
      {.name = "pos", .type = named("Where")},
      {.name = "pair", .type = syntax::make_product({int_t(), string_t()})},
      {.name = "data", .type = json_t()},
      {.name = "ints", .type = named("Ints")},
      {.name = "n", .type = named("Num")},
      {.name = "ok", .type = bool_t()},
      {.name = "nums", .type = list_of(number_t())},
  });
  // Where maps to the name Point, not to the record, so cases through pos exercise a chain of
  // names; Msg is declared so named("Msg") can serve as the input type.
  return {
      {"Point", point}, {"Ints", list_of(int_t())}, {"Num", number_t()}, {"Where", named("Point")},
      {"Msg", msg},
  };
}

struct Type_case {
  syntax::Expr_ptr e;
  // No value means no hint, the same as calling infer_type.
  std::optional<Type_expr_ptr> expected;
  // The inferred type as printed, which tells a resolved type from a name.
  const char* type;
};

// Types each case with infer_type_expected against a fresh test_env; a Schema_error is recorded as
// a failure of that case only and the loop goes on to the next one.
void expect_types(const Type_expr_ptr& input, const std::vector<Type_case>& cases) {
  const Type_env env = test_env();
  for (const auto& c : cases) {
    // The trace names the expression and, when given, the hint, so a failure points at its row.
    SCOPED_TRACE(printer::pp_expr(c.e) +
                 (c.expected ? " expecting " + printer::pp_type_expr(*c.expected) : ""));
    try {
      Type_expr_ptr got = infer_type_expected(c.expected, env, input, *c.e);
      // Printed comparison: path pos must print Where, not { x: int, y: number }.
      EXPECT_EQ(printer::pp_type_expr(got), c.type);
    } catch (const Schema_error& e) {
      ADD_FAILURE() << "unexpected Schema_error: " << e.what();
    }
  }
}

// One failure case; message must equal what() character for character.
struct Type_error_case {
  syntax::Expr_ptr e;
  std::optional<Type_expr_ptr> expected;
  const char* message;
};

// The inverse of expect_types: a case passes only when a Schema_error with exactly the given text
// is thrown, and a returned type is reported in printed form.
void expect_type_errors(const Type_expr_ptr& input, const std::vector<Type_error_case>& cases) {
  const Type_env env = test_env();
  for (const auto& c : cases) {
    SCOPED_TRACE(printer::pp_expr(c.e));
    try {
      Type_expr_ptr got = infer_type_expected(c.expected, env, input, *c.e);
      ADD_FAILURE() << "expected Schema_error, got " << printer::pp_type_expr(got);
    } catch (const Schema_error& e) {
      // Exact comparison means any change of wording in the typing messages must be mirrored in
      // these tables.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Lets case rows write none for a missing hint instead of std::nullopt.
const std::nullopt_t none = std::nullopt;

// Literals give their fixed type whatever the hint, and paths and selectors give declared field
// types. Path data, any, depth is json because a json value absorbs every further step, and a
// selector on an object literal reads the member's own inferred type.
TEST(ExprTyping, LiteralsPathsAndSelectors) {
  // With Msg as input, path pos stops at the declared name Where, while path pos, y has to go from
  // Where to Point to the record to find y.
  expect_types(named("Msg"),
               {
                   {null_(), none, "unit"},
                   {lit(3), none, "int"},
                   {num(0.5), none, "number"},
                   {str("s"), none, "string"},
                   {boolean(true), none, "bool"},
                   // Literals ignore the hint.
                   {lit(3), string_t(), "int"},
                   {null_(), list_of(int_t()), "unit"},
                   // The whole input keeps its name; fields keep their declared types.
                   {path({}), none, "Msg"},
                   {path({"id"}), none, "int"},
                   {path({"pos"}), none, "Where"},
                   {path({"pos", "y"}), none, "number"},
                   {path({"name"}), none, "string"},
                   {path({"ints"}), none, "Ints"},
                   {path({"data", "any", "depth"}), none, "json"},
                   {field(path({"pos"}), "x"), none, "int"},
                   {field(path({"data"}), "k"), none, "json"},
                   {at(path({"pair"}), 0), none, "int"},
                   {at(path({"pair"}), 1), none, "string"},
                   {field(object({{"k", lit(1)}}), "k"), none, "int"},
                   // The selector's base is typed without the hint.
                   {field(object({{"k", list({lit(1)})}}), "k"), list_of(number_t()), "[int]"},
               });
}

// Hints shape the result only for list literals, cons and object literals; a hint that is not a
// list or record is ignored, so [1] with hint string is still [int] and an object with hint int
// keeps its own member types.
TEST(ExprTyping, ListsConsAndObjectsUseTheHint) {
  // Two fields named xs: member xs of the object case takes [string] from the first one, and the
  // int field is never consulted.
  auto xs_record = syntax::make_record(
      {{.name = "xs", .type = list_of(string_t())}, {.name = "xs", .type = int_t()}});
  // Used as the element type of a list hint, so the empty list inside [{ xs: [] }] gets [string]
  // from two levels down.
  auto xs_only = syntax::make_record({{.name = "xs", .type = list_of(string_t())}});
  // Worked widenings: [1, 2.5] and [2.5, 1] both give [number], so element order does not matter,
  // and [1] with hint [number] gives [number] too. [pos, pos] prints the resolved record, unlike
  // object member b, which keeps the name Where. cons(1.5, ints) gives [number] after Ints is read
  // as [int].
  expect_types(named("Msg"),
               {
                   {list({}), list_of(int_t()), "[int]"},
                   {list({}), named("Ints"), "[int]"},
                   {list({lit(1), lit(2)}), none, "[int]"},
                   {list({lit(1), num(2.5)}), none, "[number]"},
                   {list({num(2.5), lit(1)}), none, "[number]"},
                   {list({lit(1)}), list_of(number_t()), "[number]"},
                   {list({lit(1)}), string_t(), "[int]"},
                   {list({path({"pos"}), path({"pos"})}), none, "[{ x: int, y: number }]"},
                   {list({list({})}), list_of(list_of(int_t())), "[[int]]"},
                   {list({list({}), list({lit(1)})}), list_of(named("Ints")), "[[int]]"},
                   {list({object({{"xs", list({})}})}), list_of(xs_only), "[{ xs: [string] }]"},
                   {cons(lit(1), list({})), none, "[int]"},
                   {cons(lit(1), list({num(2.5)})), none, "[number]"},
                   {cons(num(1.5), path({"ints"})), none, "[number]"},
                   {cons(list({}), list({})), list_of(list_of(string_t())), "[[string]]"},
                   {cons(path({"id"}), path({"ints"})), none, "[int]"},
                   {object({{"a", lit(1)}, {"b", path({"pos"})}}), none, "{ a: int, b: Where }"},
                   {object({}), none, "{  }"},
                   // Each member takes the type of the hint's first field of its name.
                   {object({{"xs", list({})}}), xs_record, "{ xs: [string] }"},
                   {object({{"tags", list({})}, {"id", lit(1)}}), named("Msg"),
                    "{ tags: [string], id: int }"},
                   {object({{"a", lit(1)}}), int_t(), "{ a: int }"},
               });
}

// Result types of each operator. A json operand makes negation and arithmetic json (data - 1 is
// json), while not, ordering, and, or, in and subset give bool in every case here, even with json
// or mixed operands; eq and neq accept operands of unrelated types. In in 1 [], the empty list is
// typed with hint [int] taken from the left side, which is why it needs no other context.
TEST(ExprTyping, OperatorsAndTheirResults) {
  expect_types(named("Msg"), {
                                 {distinct(path({"tags"})), none, "bool"},
                                 {distinct(path({"ints"})), none, "bool"},
                                 {neg(path({"id"})), none, "int"},
                                 {neg(path({"n"})), none, "number"},
                                 {neg(path({"data"})), none, "json"},
                                 {not_(path({"ok"})), none, "bool"},
                                 {not_(path({"data"})), none, "bool"},
                                 {bin(add, lit(1), lit(2)), none, "int"},
                                 {bin(add, lit(1), num(2.5)), none, "number"},
                                 {bin(sub, path({"n"}), path({"id"})), none, "number"},
                                 {bin(mul, path({"pos", "x"}), path({"pos", "x"})), none, "int"},
                                 {bin(add, path({"data"}), str("s")), none, "json"},
                                 {bin(mul, path({"pos"}), path({"data"})), none, "json"},
                                 {bin(sub, path({"data"}), lit(1)), none, "json"},
                                 {bin(eq, path({"pos"}), str("s")), none, "bool"},
                                 {bin(neq, null_(), path({"tags"})), none, "bool"},
                                 {bin(lt, path({"id"}), num(2.5)), none, "bool"},
                                 {bin(gt, path({"n"}), path({"id"})), none, "bool"},
                                 {bin(le, path({"name"}), str("b")), none, "bool"},
                                 {bin(ge, path({"data"}), boolean(true)), none, "bool"},
                                 {bin(lt, path({"tags"}), path({"data"})), none, "bool"},
                                 {bin(and_, boolean(true), path({"ok"})), none, "bool"},
                                 {bin(or_, path({"data"}), lit(1)), none, "bool"},
                                 {bin(and_, str("s"), path({"data"})), none, "bool"},
                                 {bin(in, path({"id"}), list({lit(1), lit(2)})), none, "bool"},
                                 {bin(in, path({"id"}), path({"ints"})), none, "bool"},
                                 {bin(in, num(1.5), path({"ints"})), none, "bool"},
                                 // The right side is typed with the hint [type of the left side].
                                 {bin(in, lit(1), list({})), none, "bool"},
                                 {bin(subset, path({"tags"}), list({str("a")})), none, "bool"},
                                 {bin(subset, path({"ints"}), path({"nums"})), none, "bool"},
                             });
}

// Error cases with their exact messages. Types print as the checks saw them: projecting from ints
// reports [int], not Ints, and an empty list with hint Num reports number. For a hinted list
// literal the element type is named before the hint's, so in "a" [1] reports int and string, while
// in "a" ints reports string and int. Where several errors exist, the head of cons and the left
// operand are typed first.
TEST(ExprTyping, ErrorsCarryTheirMessages) {
  // The nope case shows the one resolve: Msg prints as its record while its field pos still prints
  // as Where.
  expect_type_errors(
      named("Msg"),
      {
          {path({"pos", "z"}), none, "field 'z' not found in record type { x: int, y: number }"},
          {path({"id", "a"}), none,
           "field projection '.a' requires a record or json type, got int"},
          {field(path({"tags"}), "a"), none,
           "field projection '.a' requires a record or json type, got [string]"},
          {field(path({"ints"}), "a"), none,
           "field projection '.a' requires a record or json type, got [int]"},
          {at(path({"pair"}), 2), none, "index [2] out of bounds for product type (int, string)"},
          {at(path({"pair"}), -1), none, "index [-1] out of bounds for product type (int, string)"},
          {at(path({"tags"}), 0), none,
           "index selector '[0]' requires a product type, got [string]"},
          {at(path({"data"}), 0), none, "index selector '[0]' requires a product type, got json"},
          {at(path({"pos"}), 0), none,
           "index selector '[0]' requires a product type, got { x: int, y: number }"},
          {list({}), none, "empty list literal requires explicit type context"},
          {list({}), int_t(), "empty list literal requires list context, got int"},
          {list({}), named("Num"), "empty list literal requires list context, got number"},
          {list({lit(1), str("a")}), none,
           "collection element types must match, got int and string"},
          {list({lit(1), lit(2), boolean(true)}), none,
           "collection element types must match, got int and bool"},
          {list({str("a")}), list_of(int_t()),
           "collection element types must match, got string and int"},
          {list({path({"pos"}), path({"tags"})}), none,
           "collection element types must match, got { x: int, y: number } and [string]"},
          {distinct(path({"id"})), none, "distinct(...) requires a list, got int"},
          {distinct(path({"pos"})), none,
           "distinct(...) requires a list, got { x: int, y: number }"},
          {distinct(path({"data"})), none, "distinct(...) requires a list, got json"},
          {distinct(list({})), none, "empty list literal requires explicit type context"},
          {cons(lit(1), lit(2)), none, "cons(..., xs) requires a list for xs, got int"},
          {cons(lit(1), path({"n"})), none, "cons(..., xs) requires a list for xs, got number"},
          {cons(str("a"), path({"ints"})), none,
           "collection element types must match, got string and int"},
          // The head is typed before the tail.
          {cons(path({"nope"}), lit(2)), none,
           "field 'nope' not found in record type { id: int, tags: [string], name?: string, pos: "
           "Where, pair: (int, string), data: json, ints: Ints, n: Num, ok: bool, nums: [number] "
           "}"},
          {neg(str("s")), none, "negation requires int or number, got string"},
          {neg(path({"ok"})), none, "negation requires int or number, got bool"},
          {not_(lit(1)), none, "not requires bool, got int"},
          {not_(path({"pos"})), none, "not requires bool, got { x: int, y: number }"},
          {bin(add, str("a"), str("b")), none,
           "arithmetic requires numeric operands, got string and string"},
          {bin(mul, path({"id"}), boolean(true)), none,
           "arithmetic requires numeric operands, got int and bool"},
          {bin(sub, path({"pos"}), lit(1)), none,
           "arithmetic requires numeric operands, got { x: int, y: number } and int"},
          {bin(lt, lit(1), str("a")), none,
           "ordering comparison requires numeric or string operands, got int and string"},
          {bin(ge, boolean(true), boolean(false)), none,
           "ordering comparison requires numeric or string operands, got bool and bool"},
          {bin(gt, path({"ints"}), path({"ints"})), none,
           "ordering comparison requires numeric or string operands, got [int] and [int]"},
          {bin(and_, lit(1), boolean(true)), none,
           "boolean operator requires bool operands, got int and bool"},
          {bin(or_, path({"ok"}), null_()), none,
           "boolean operator requires bool operands, got bool and unit"},
          {bin(in, path({"id"}), path({"name"})), none,
           "'in' requires a list on the right, got string"},
          {bin(in, lit(1), path({"data"})), none, "'in' requires a list on the right, got json"},
          {bin(in, str("a"), path({"ints"})), none,
           "collection element types must match, got string and int"},
          {bin(in, str("a"), list({lit(1)})), none,
           "collection element types must match, got int and string"},
          {bin(subset, path({"id"}), path({"ints"})), none,
           "'subset' requires list operands, got int and [int]"},
          {bin(subset, path({"ints"}), path({"data"})), none,
           "'subset' requires list operands, got [int] and json"},
          {bin(subset, path({"tags"}), path({"ints"})), none,
           "collection element types must match, got string and int"},
          {bin(subset, list({}), path({"ints"})), none,
           "empty list literal requires explicit type context"},
          // Eq accepts any operands but still types them.
          {bin(eq, list({}), lit(1)), none, "empty list literal requires explicit type context"},
          // The left operand's error is the one reported.
          {bin(add, neg(str("s")), not_(lit(1))), none,
           "negation requires int or number, got string"},
          {bin(eq, not_(lit(1)), neg(str("s"))), none, "not requires bool, got int"},
          {bin(in, not_(lit(1)), lit(2)), none, "not requires bool, got int"},
          {object({{"a", lit(1)}, {"b", path({"id", "x"})}}), none,
           "field projection '.x' requires a record or json type, got int"},
      });
}

// Inputs other than Msg: with json input every path, and arithmetic on it, is json; a named input
// resolves through Where to Point for fields while path {} keeps the name Where; an undeclared
// name and a primitive both fail as neither record nor json.
TEST(ExprTyping, PathsOnOtherInputTypes) {
  expect_types(json_t(), {
                             {bin(add, path({"a", "b"}), lit(1)), none, "json"},
                             {path({}), none, "json"},
                         });
  expect_types(named("Where"), {{path({"x"}), none, "int"}, {path({}), none, "Where"}});
  expect_type_errors(
      named("Where"),
      {
          {path({"a"}), none, "field 'a' not found in record type { x: int, y: number }"},
      });
  expect_type_errors(
      named("Unknown"),
      {
          {path({"a"}), none, "field projection '.a' requires a record or json type, got Unknown"},
      });
  expect_type_errors(int_t(), {
                                  {path({"a"}), none,
                                   "field projection '.a' requires a record or json type, got int"},
                              });
}

TEST(ExprTyping, InferTypeTakesNoHint) {
  const Type_env env = test_env();
  // cons(1, []) succeeds with no hint, so the tail's empty list gets its context from the head.
  EXPECT_EQ(printer::pp_type_expr(infer_type(env, named("Msg"), *cons(lit(1), list({})))), "[int]");
  try {
    // A bare empty list has nowhere to take context from and must throw.
    infer_type(env, named("Msg"), *list({}));
    ADD_FAILURE() << "expected Schema_error";
  } catch (const Schema_error& e) {
    EXPECT_STREQ(e.what(), "empty list literal requires explicit type context");
  }
}

// common_collection_elem_type on its own. Int meets number in either order and gives number, and
// names resolve before comparing (Num with int gives number, Where with Point gives the record),
// but widening does not reach inside lists: [int] with [number] fails, and json shares nothing
// with int.
TEST(ExprTyping, CommonCollectionElementType) {
  const Type_env env = test_env();
  struct Case {
    Type_expr_ptr a;
    Type_expr_ptr b;
    // nullptr marks a case that must throw; message is read only then.
    const char* result;  // nullptr: fails
    const char* message;
  };
  const Case cases[] = {
      {int_t(), int_t(), "int", ""},
      {int_t(), number_t(), "number", ""},
      {number_t(), int_t(), "number", ""},
      {named("Num"), int_t(), "number", ""},
      {named("Where"), named("Point"), "{ x: int, y: number }", ""},
      {named("Ints"), list_of(int_t()), "[int]", ""},
      {list_of(int_t()), list_of(number_t()), nullptr,
       "collection element types must match, got [int] and [number]"},
      {json_t(), int_t(), nullptr, "collection element types must match, got json and int"},
      {string_t(), named("Ints"), nullptr,
       "collection element types must match, got string and [int]"},
  };
  // ASSERT ends the whole test when a case succeeds or fails the wrong way, so rows after such a
  // mismatch are not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(printer::pp_type_expr(c.a) + " with " + printer::pp_type_expr(c.b));
    try {
      Type_expr_ptr got = common_collection_elem_type(env, c.a, c.b);
      ASSERT_NE(c.result, nullptr) << "expected failure, got " << printer::pp_type_expr(got);
      EXPECT_EQ(printer::pp_type_expr(got), c.result);
    } catch (const Schema_error& e) {
      ASSERT_EQ(c.result, nullptr) << "unexpected Schema_error: " << e.what();
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Lookups return the declared type unresolved: the first a of the record wins even though it is
// optional and a later a exists, so Num comes back; index 0 of the product gives Ints; any field
// of json is json.
TEST(ExprTyping, LookupsGiveDeclaredTypes) {
  const Type_env env = test_env();
  auto record = syntax::make_record(
      {{.name = "a", .type = named("Num"), .optional = true}, {.name = "a", .type = string_t()}});
  EXPECT_EQ(printer::pp_type_expr(lookup_field(env, record, "a")), "Num");
  auto product = syntax::make_product({named("Ints"), string_t()});
  EXPECT_EQ(printer::pp_type_expr(lookup_index(env, product, 0)), "Ints");
  EXPECT_EQ(printer::pp_type_expr(lookup_field(env, json_t(), "x")), "json");
}

}  // namespace
}  // namespace language::expr_typing
