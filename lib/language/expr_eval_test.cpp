/*
 * Table-driven tests of expression evaluation: each case pairs a JSON input text with an
 * expression tree built by the expr_test helpers, and either the JSON text of the expected value
 * or the exact Eval_error message. The two runners parse the input, evaluate, and report every
 * failing case under a trace naming the printed expression and its input. The remaining tests call
 * to_bool, json_eq, json_compare, the resolve functions and list_distinct directly, for cases a
 * table of expressions cannot express, such as NaN operands and the addresses of the results.
 */
#include "lib/language/expr_eval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lib/language/expr_test_support.h"
#include "lib/language/json.h"
#include "lib/language/printer.h"

namespace language::expr_eval {
namespace {

using json::Value;
using namespace expr_test;
using enum syntax::Binop;

// One success case: the input and expected value are JSON texts, parsed for each run, and the
// expression is owned by the case.
struct Eval_case {
  const char* input;
  syntax::Expr_ptr e;
  // Compared with ==, which tells integers from floats: "3.0" expects a float.
  const char* expected;
};

// For each case, evaluates the expression on the parsed input and compares the result with the
// parsed expected text. An Eval_error is caught and recorded as a failure, so one throwing case
// does not stop the remaining cases in the table from running.
void expect_values(const std::vector<Eval_case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(printer::pp_expr(c.e) + " on " + c.input);
    try {
      Value got = eval(json::parse(c.input), *c.e);
      Value want = json::parse(c.expected);
      EXPECT_EQ(got, want) << "got " << json::to_string(got) << ", want " << c.expected;
    } catch (const Eval_error& e) {
      ADD_FAILURE() << "unexpected Eval_error: " << e.what();
    }
  }
}

// One failure case; `message` must equal the whole what() text of the Eval_error, not just a
// prefix of it.
struct Error_case {
  const char* input;
  syntax::Expr_ptr e;
  const char* message;
};

// The mirror of expect_values: a case that evaluates to a value fails and prints that value, and a
// case that throws must carry exactly the expected message.
void expect_errors(const std::vector<Error_case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(printer::pp_expr(c.e) + " on " + c.input);
    try {
      Value got = eval(json::parse(c.input), *c.e);
      ADD_FAILURE() << "expected Eval_error, got " << json::to_string(got);
    } catch (const Eval_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// An empty path yields the whole document, and with a duplicated key {"x":1,"x":2} a path takes
// the first member, giving 1. Selectors apply to literals as well as to paths, and an object
// literal's expected text lists its members in the written order, "b" before "a".
TEST(ExprEval, LiteralsPathsAndSelectors) {
  const char* doc = R"({"a":{"b":[10,{"c":"deep"}]},"f":3.0,"n":null})";
  expect_values({
      {"{}", null_(), "null"},
      {"{}", lit(3), "3"},
      {"{}", num(0.5), "0.5"},
      {"{}", str("x\"y"), R"("x\"y")"},
      {"{}", boolean(false), "false"},
      {doc, path({}), doc},
      {doc, path({"a", "b"}), R"([10,{"c":"deep"}])"},
      {doc, path({"f"}), "3.0"},
      {doc, path({"n"}), "null"},
      {doc, at(path({"a", "b"}), 0), "10"},
      {doc, field(at(path({"a", "b"}), 1), "c"), R"("deep")"},
      {R"([7,8])", at(path({}), 1), "8"},
      {R"({"x":1,"x":2})", path({"x"}), "1"},
      {"{}", field(object({{"k", lit(1)}}), "k"), "1"},
      {"{}", at(list({lit(4), lit(5)}), 1), "5"},
      {R"({"x":2})", list({lit(1), path({"x"}), str("s")}), R"([1,2,"s"])"},
      {R"({"x":2})", object({{"b", path({"x"})}, {"a", num(1.5)}}), R"({"b":2,"a":1.5})"},
      {"{}", list({}), "[]"},
  });
}

// The result is an integer only when every operand is one: 1 + 2 gives 3, while 1 + 2.5 and 7 *
// 1.0 give floats. Negation keeps the operand's kind, so -1.0 stays a float.
TEST(ExprEval, ArithmeticKeepsIntegersAndPromotesMixedOperandsToFloat) {
  const char* doc = R"({"i":7,"f":2.5,"g":1.0})";
  expect_values({
      {doc, bin(add, lit(1), lit(2)), "3"},
      {doc, bin(add, lit(1), num(2.5)), "3.5"},
      {doc, bin(add, num(2.5), lit(1)), "3.5"},
      {doc, bin(add, path({"g"}), path({"g"})), "2.0"},
      {doc, bin(sub, path({"i"}), lit(10)), "-3"},
      {doc, bin(sub, path({"f"}), lit(1)), "1.5"},
      {doc, bin(mul, path({"i"}), lit(6)), "42"},
      {doc, bin(mul, path({"i"}), path({"g"})), "7.0"},
      {doc, neg(path({"i"})), "-7"},
      {doc, neg(path({"g"})), "-1.0"},
      {doc, neg(num(0.5)), "-0.5"},
      {doc, not_(boolean(true)), "false"},
      {doc, not_(bin(eq, lit(1), lit(2))), "true"},
  });
}

// Only checks that the result is still an integer, not which integer it is. The input is null
// because none of these expressions reads it.
TEST(ExprEval, IntegerOverflowDoesNotFail) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // Each expression overflows int64 once: max + 1, min - 1, max * max, and -min.
  const syntax::Expr_ptr exprs[] = {
      bin(add, lit(max), lit(1)),
      bin(sub, lit(min), lit(1)),
      bin(mul, lit(max), lit(max)),
      neg(lit(min)),
  };
  for (const auto& e : exprs) {
    SCOPED_TRACE(printer::pp_expr(e));
    Value v = eval(Value(), *e);
    EXPECT_TRUE(v.is_int());
  }
}

// Lists are equal only with the same length and pairwise equal elements in the same order. Objects
// need the same set of names on both sides, which is why {"a":1} differs from o whichever side it
// is on. No kind crosses over except integer and float: null is not false, 0 is not false, "1" is
// not 1, and [] is not {}.
TEST(ExprEval, EqualityAcrossKinds) {
  const char* doc = R"({"s":"x","i":1,"f":1.0,"o":{"a":1,"b":[2]},"l":[1,2]})";
  expect_values({
      {doc, bin(eq, lit(1), num(1.0)), "true"},
      {doc, bin(eq, path({"i"}), path({"f"})), "true"},
      {doc, bin(eq, list({lit(1), lit(2)}), list({lit(1), lit(2)})), "true"},
      {doc, bin(eq, path({"l"}), list({num(1.0), lit(2)})), "true"},
      {doc, bin(eq, path({"l"}), list({lit(2), lit(1)})), "false"},
      {doc, bin(eq, path({"l"}), list({lit(1)})), "false"},
      {doc, bin(eq, object({{"a", lit(1)}, {"b", lit(2)}}), object({{"b", lit(2)}, {"a", lit(1)}})),
       "true"},
      {doc, bin(eq, path({"o"}), object({{"b", list({lit(2)})}, {"a", num(1.0)}})), "true"},
      {doc, bin(eq, path({"o"}), object({{"a", lit(1)}})), "false"},
      {doc, bin(eq, object({{"a", lit(1)}}), path({"o"})), "false"},
      {doc, bin(eq, object({{"a", lit(1)}, {"b", lit(2)}}), object({{"a", lit(1)}, {"c", lit(2)}})),
       "false"},
      {doc, bin(eq, null_(), null_()), "true"},
      {doc, bin(eq, null_(), boolean(false)), "false"},
      {doc, bin(eq, lit(1), str("1")), "false"},
      {doc, bin(eq, lit(0), boolean(false)), "false"},
      {doc, bin(eq, list({}), object({})), "false"},
      {doc, bin(eq, boolean(true), boolean(true)), "true"},
      // String literals on either side, against strings and other kinds.
      {doc, bin(eq, path({"s"}), str("x")), "true"},
      {doc, bin(eq, str("x"), path({"s"})), "true"},
      {doc, bin(eq, path({"s"}), str("y")), "false"},
      {doc, bin(eq, path({"i"}), str("1")), "false"},
      {doc, bin(eq, str("a"), str("a")), "true"},
      {doc, bin(eq, str("a"), str("b")), "false"},
      {doc, bin(neq, lit(1), num(1.0)), "false"},
      {doc, bin(neq, lit(1), lit(2)), "true"},
      {doc, bin(neq, path({"s"}), str("x")), "false"},
      {doc, bin(neq, path({"s"}), str("z")), "true"},
  });
}

TEST(ExprEval, OrderingComparesNumbersAcrossKindsAndStringsByByte) {
  // big is 2^53 + 1 and big2 is 2^53; both round to the same double, so only an exact integer
  // comparison tells them apart.
  const char* doc = R"({"s":"abc","big":9007199254740993,"big2":9007199254740992,"e":"é"})";
  expect_values({
      {doc, bin(lt, str("abc"), str("abd")), "true"},
      {doc, bin(lt, path({"s"}), str("abd")), "true"},
      {doc, bin(gt, path({"s"}), str("abd")), "false"},
      {doc, bin(lt, str("ab"), path({"s"})), "true"},
      {doc, bin(gt, str("b"), path({"s"})), "true"},
      {doc, bin(ge, path({"s"}), path({"s"})), "true"},
      // Bytes compare unsigned: the first byte of "é" is above "z".
      {doc, bin(gt, path({"e"}), str("z")), "true"},
      {doc, bin(lt, lit(1), num(2.5)), "true"},
      {doc, bin(lt, num(2.5), lit(1)), "false"},
      {doc, bin(lt, lit(2), lit(2)), "false"},
      {doc, bin(le, lit(2), lit(2)), "true"},
      {doc, bin(gt, lit(3), lit(2)), "true"},
      {doc, bin(gt, lit(2), lit(3)), "false"},
      {doc, bin(ge, num(2.0), lit(2)), "true"},
      {doc, bin(ge, lit(1), lit(2)), "false"},
      {doc, bin(le, lit(3), lit(2)), "false"},
      {doc, bin(lt, lit(-5), lit(-4)), "true"},
      // Two integers compare exactly, even where their floats are equal.
      {doc, bin(gt, path({"big"}), path({"big2"})), "true"},
      {doc, bin(eq, path({"big"}), path({"big2"})), "false"},
  });
}

// The full truth table except the false/false row of && and the true/true row of ||.
TEST(ExprEval, BooleanOperators) {
  expect_values({
      {"{}", bin(and_, boolean(true), boolean(true)), "true"},
      {"{}", bin(and_, boolean(true), boolean(false)), "false"},
      {"{}", bin(and_, boolean(false), boolean(true)), "false"},
      {"{}", bin(or_, boolean(false), boolean(false)), "false"},
      {"{}", bin(or_, boolean(false), boolean(true)), "true"},
      {"{}", bin(or_, boolean(true), boolean(false)), "true"},
  });
}

// Membership, distinctness and subset all go through json_eq: 1 and 1.0 count as duplicates, and
// cons(o, l) holds o, which is {"k":[1.0]}, and l's last element {"k":[1]}, so it is not distinct.
// Subset ignores order: [1,2] is inside [2,3,1], and the empty list is a subset of any list,
// itself included.
TEST(ExprEval, DistinctConsInAndSubset) {
  const char* doc = R"({"l":[1,"a",{"k":[1]}],"s":"a","o":{"k":[1.0]}})";
  expect_values({
      {doc, distinct(list({lit(1), num(1.0), lit(2)})), "false"},
      {doc, distinct(list({})), "true"},
      {doc, distinct(list({lit(1), lit(2), lit(3)})), "true"},
      // Equal elements that are not neighbours.
      {doc, distinct(list({lit(1), lit(2), lit(3), lit(1)})), "false"},
      {doc, distinct(list({str("a"), str("b")})), "true"},
      {doc, distinct(cons(path({"o"}), path({"l"}))), "false"},
      {doc, cons(lit(1), list({})), "[1]"},
      {doc, cons(lit(0), path({"l"})), R"([0,1,"a",{"k":[1]}])"},
      {doc, cons(list({}), list({lit(2)})), "[[],2]"},
      {doc, bin(in, lit(2), list({lit(1), lit(2)})), "true"},
      {doc, bin(in, num(2.0), list({lit(1), lit(2)})), "true"},
      {doc, bin(in, lit(3), list({lit(1), lit(2)})), "false"},
      {doc, bin(in, lit(3), list({})), "false"},
      {doc, bin(in, str("a"), path({"l"})), "true"},
      {doc, bin(in, str("b"), path({"l"})), "false"},
      {doc, bin(in, path({"s"}), list({str("b"), str("a")})), "true"},
      {doc, bin(in, path({"s"}), list({str("b"), lit(1)})), "false"},
      {doc, bin(in, path({"o"}), path({"l"})), "true"},
      {doc, bin(in, lit(1), list({path({"s"}), num(1.0)})), "true"},
      {doc, bin(in, list({lit(1)}), list({list({num(1.0)})})), "true"},
      {doc, bin(subset, list({lit(1), lit(2)}), list({lit(2), lit(3), lit(1)})), "true"},
      {doc, bin(subset, list({}), list({})), "true"},
      {doc, bin(subset, list({}), list({lit(1)})), "true"},
      {doc, bin(subset, list({lit(1), lit(4)}), list({lit(1), lit(2)})), "false"},
      {doc, bin(subset, list({lit(4), lit(1)}), list({lit(1), lit(2)})), "false"},
      {doc, bin(subset, list({num(1.0), str("a")}), path({"l"})), "true"},
      {doc, bin(subset, path({"l"}), list({lit(1)})), "false"},
  });
}

// Index 2 on a two-element list and index -1 are both out of bounds, because negative indexes do
// not count from the end. Indexing a string reports "non-array", and a field on an integer reports
// "non-object". Ordering errors print the operands in their written order, and even equal nulls or
// lists cannot be ordered. The && and || messages name no values.
TEST(ExprEval, ErrorsCarryTheirMessages) {
  const char* doc = R"({"a":{"b":"s"},"l":[1,2],"o":{"k":1},"i":1,"f":1.5,"t":true})";
  expect_errors({
      {"{}", path({"missing"}), "missing field: missing"},
      {doc, path({"a", "c"}), "missing field: c"},
      {doc, path({"i", "b"}), "field access on non-object: .b"},
      {doc, field(path({"l"}), "x"), "field access on non-object: .x"},
      {"[1]", path({"a"}), "field access on non-object: .a"},
      {doc, at(path({"l"}), 5), "index [5] out of bounds"},
      {doc, at(path({"l"}), 2), "index [2] out of bounds"},
      {doc, at(path({"l"}), -1), "index [-1] out of bounds"},
      {doc, at(path({"o"}), 5), "index [5] on non-array"},
      {doc, at(path({"a", "b"}), 0), "index [0] on non-array"},
      {doc, distinct(path({"o"})), R"(distinct(...) requires a list, got {"k":1})"},
      {doc, distinct(str("ab")), R"(distinct(...) requires a list, got "ab")"},
      {doc, cons(lit(1), path({"a", "b"})), R"(cons(..., xs) requires a list for xs, got "s")"},
      {doc, cons(lit(1), null_()), "cons(..., xs) requires a list for xs, got null"},
      // The tail is evaluated before the head.
      {doc, cons(path({"nohead"}), lit(3)), "cons(..., xs) requires a list for xs, got 3"},
      {doc, cons(path({"nohead"}), path({"notail"})), "missing field: notail"},
      {doc, cons(path({"nohead"}), path({"l"})), "missing field: nohead"},
      {doc, neg(str("a")), R"(cannot negate "a")"},
      {doc, neg(null_()), "cannot negate null"},
      {doc, neg(path({"l"})), "cannot negate [1,2]"},
      {doc, not_(lit(1)), "not requires boolean, got 1"},
      {doc, not_(path({"o"})), R"(not requires boolean, got {"k":1})"},
      {doc, bin(add, path({"a", "b"}), lit(1)), R"(arithmetic on non-numeric: "s" and 1)"},
      {doc, bin(sub, path({"f"}), boolean(true)), "arithmetic on non-numeric: 1.5 and true"},
      {doc, bin(mul, list({lit(1)}), list({lit(2)})), "arithmetic on non-numeric: [1] and [2]"},
      {doc, bin(add, str("a"), str("b")), R"(arithmetic on non-numeric: "a" and "b")"},
      {doc, bin(lt, lit(1), str("a")), R"(cannot compare 1 and "a")"},
      {doc, bin(gt, str("a"), lit(1)), R"(cannot compare "a" and 1)"},
      {doc, bin(le, path({"a", "b"}), path({"i"})), R"(cannot compare "s" and 1)"},
      {doc, bin(ge, path({"i"}), path({"a", "b"})), R"(cannot compare 1 and "s")"},
      {doc, bin(lt, str("a"), path({"t"})), R"(cannot compare "a" and true)"},
      {doc, bin(lt, null_(), null_()), "cannot compare null and null"},
      {doc, bin(lt, path({"l"}), path({"l"})), "cannot compare [1,2] and [1,2]"},
      {doc, bin(gt, boolean(true), boolean(false)), "cannot compare true and false"},
      {doc, bin(and_, lit(1), boolean(true)), "&&: both operands must be boolean"},
      {doc, bin(and_, boolean(true), null_()), "&&: both operands must be boolean"},
      {doc, bin(or_, boolean(false), str("x")), "||: both operands must be boolean"},
      {doc, bin(or_, lit(0), boolean(true)), "||: both operands must be boolean"},
      {doc, bin(in, lit(1), lit(2)), "'in' requires a list on the right"},
      {doc, bin(in, str("a"), path({"a", "b"})), "'in' requires a list on the right"},
      {doc, bin(in, lit(1), path({"o"})), "'in' requires a list on the right"},
      {doc, bin(subset, list({lit(1)}), lit(1)), "'subset' requires list operands"},
      {doc, bin(subset, lit(1), list({lit(1)})), "'subset' requires list operands"},
  });
}

// No short-circuit: false && missing and true || missing still fail on the right operand. Where
// both operands fail, the left one's error is reported. List and object literals evaluate every
// element in order, so the first failing element is the one reported, even after `in` has already
// found a match.
TEST(ExprEval, BothOperandsAreAlwaysEvaluatedLeftFirst) {
  expect_errors({
      {"{}", bin(and_, boolean(false), path({"missing"})), "missing field: missing"},
      {"{}", bin(or_, boolean(true), path({"missing"})), "missing field: missing"},
      {"{}", bin(and_, path({"left"}), path({"right"})), "missing field: left"},
      {"{}", bin(add, path({"left"}), str("x")), "missing field: left"},
      {"{}", bin(eq, path({"left"}), path({"right"})), "missing field: left"},
      {R"({"left":1})", bin(eq, path({"left"}), path({"right"})), "missing field: right"},
      {"{}", bin(eq, lit(1), path({"right"})), "missing field: right"},
      {"{}", bin(lt, str("a"), path({"right"})), "missing field: right"},
      {"{}", bin(in, path({"left"}), path({"right"})), "missing field: left"},
      {"{}", bin(subset, list({}), path({"right"})), "missing field: right"},
      // A found element does not stop the rest of the list from being evaluated.
      {"{}", bin(in, lit(1), list({lit(1), path({"later"})})), "missing field: later"},
      {"{}", list({lit(1), path({"second"}), path({"third"})}), "missing field: second"},
      {"{}", object({{"a", path({"first"})}, {"b", path({"second"})}}), "missing field: first"},
  });
}

// Only a JSON boolean converts; the integer 1 and the string "true" are both rejected.
TEST(ExprEval, ToBoolAcceptsOnlyBooleans) {
  EXPECT_TRUE(to_bool(Value::boolean(true)));
  EXPECT_FALSE(to_bool(Value::boolean(false)));
  struct Case {
    Value v;
    const char* message;
  };
  const Case cases[] = {
      {Value::integer(1), "expected boolean, got 1"},
      {Value::string("true"), R"(expected boolean, got "true")"},
      {Value(), "expected boolean, got null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      to_bool(c.v);
      ADD_FAILURE() << "expected Eval_error";
    } catch (const Eval_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// NaN is unequal to everything under json_eq, itself included, yet json_compare ranks NaN equal to
// NaN and below both -infinity and the smallest int64. Integer 2 and float 2.0 compare as 0.
TEST(ExprEval, FloatingEdgeCasesOfEqualityAndOrdering) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Value n = Value::floating(nan);
  EXPECT_FALSE(json_eq(n, n));
  EXPECT_FALSE(json_eq(n, Value::integer(0)));
  EXPECT_TRUE(json_eq(Value::integer(3), Value::floating(3.0)));
  EXPECT_TRUE(json_eq(Value::floating(3.0), Value::integer(3)));
  EXPECT_FALSE(json_eq(Value::floating(3.5), Value::integer(3)));

  EXPECT_EQ(json_compare(n, n), 0);
  EXPECT_LT(json_compare(n, Value::floating(-inf)), 0);
  EXPECT_LT(json_compare(n, Value::integer(std::numeric_limits<std::int64_t>::min())), 0);
  EXPECT_GT(json_compare(Value::integer(0), n), 0);
  EXPECT_LT(json_compare(Value::floating(-inf), Value::integer(0)), 0);
  EXPECT_EQ(json_compare(Value::integer(2), Value::floating(2.0)), 0);
  EXPECT_EQ(json_compare(Value::string("a"), Value::string("a")), 0);
}

// Compares addresses, not values, to show that each resolve function returns a reference to the
// element stored in doc, and that an empty path returns doc itself.
TEST(ExprEval, PathsReferToTheInputWithoutCopying) {
  Value doc = json::parse(R"({"a":{"b":[1,{"c":2}]}})");
  const Value& b = resolve_path(doc, {"a", "b"});
  EXPECT_EQ(&b, doc.find("a")->find("b"));
  EXPECT_EQ(&resolve_path(doc, {}), &doc);
  EXPECT_EQ(&resolve_index(b, 1), &b.items()[1]);
  EXPECT_EQ(&resolve_field(resolve_index(b, 1), "c"), b.items()[1].find("c"));
}

// [null,null] is not distinct, while null, false, "1", 1, [1] and [1,1] are all unequal to each
// other. The two objects with members in swapped order count as duplicates.
TEST(ExprEval, ListDistinctComparesEveryPair) {
  struct Case {
    const char* items;
    bool distinct;
  };
  const Case cases[] = {
      {"[]", true},
      {"[1]", true},
      {"[1,2,1.0]", false},
      {R"([{"a":1,"b":2},{"b":2,"a":1}])", false},
      {R"([[1],[1,1],"1",1,null,false])", true},
      {"[null,null]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    EXPECT_EQ(list_distinct(json::parse(c.items).items()), c.distinct);
  }
}

}  // namespace
}  // namespace language::expr_eval
