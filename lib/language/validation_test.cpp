/*
 * Unit tests for the validation library, each mostly a table of named cases run under
 * SCOPED_TRACE. Short builder functions make type trees, bindings, config values and session
 * types, and sample_env provides a shared set of declarations that includes a recursive type and
 * an uninhabited one. The tests cover building the environment, resolve, type_eq, flatten_sum and
 * disjoint, then check and validate on parsed JSON and error_string formatting. They go on to
 * config conversion, stream ports, sum overlap, JSON Schema and tool schemas, and protocol checks.
 * Schema_error tests compare the exact message text.
 */
#include "lib/language/validation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/language/json.h"

namespace language::validation {
namespace {

using syntax::Type_expr_ptr;

// Short builders for type trees.
Type_expr_ptr unit() { return syntax::make_unit(); }
Type_expr_ptr str() { return syntax::make_prim(syntax::Prim::string); }
Type_expr_ptr int_() { return syntax::make_prim(syntax::Prim::int_); }
Type_expr_ptr num() { return syntax::make_prim(syntax::Prim::number); }
Type_expr_ptr boolean() { return syntax::make_prim(syntax::Prim::bool_); }
Type_expr_ptr json_t() { return syntax::make_prim(syntax::Prim::json); }
Type_expr_ptr list(Type_expr_ptr t) { return syntax::make_list(std::move(t)); }
Type_expr_ptr stream(Type_expr_ptr t) { return syntax::make_stream(std::move(t)); }
Type_expr_ptr named(std::string n) { return syntax::make_named(std::move(n)); }
Type_expr_ptr sum(std::vector<Type_expr_ptr> vs) { return syntax::make_sum(std::move(vs)); }
Type_expr_ptr product(std::vector<Type_expr_ptr> fs) { return syntax::make_product(std::move(fs)); }
// The optional flag is left at its default, which the record cases treat as a required field.
syntax::Field req(std::string n, Type_expr_ptr t) {
  return syntax::Field{.name = std::move(n), .type = std::move(t)};
}
syntax::Field opt(std::string n, Type_expr_ptr t) {
  return syntax::Field{.name = std::move(n), .type = std::move(t), .optional = true};
}
Type_expr_ptr record(std::vector<syntax::Field> fs) { return syntax::make_record(std::move(fs)); }

// Names used across the tests:
//   Point = { x: int, y: int }    Alias = Point    Tree = { v: int, kids?: [Tree] }
//   Loop = { v: int, next: Loop } Either = int | string
Type_env sample_env() {
  // Tree has finite values because kids is optional. Loop has none, because next is required and
  // always needs another Loop.
  return build_type_env({
      {.name = "Point", .type = record({req("x", int_()), req("y", int_())})},
      {.name = "Alias", .type = named("Point")},
      {.name = "Tree", .type = record({req("v", int_()), opt("kids", list(named("Tree")))})},
      {.name = "Loop", .type = record({req("v", int_()), req("next", named("Loop"))})},
      {.name = "Either", .type = sum({int_(), str()})},
  });
}

TEST(Validation, BuildTypeEnvKeepsOrderAndRefusesDuplicates) {
  const Type_env env = sample_env();
  // The environment is a vector of name and type pairs in declaration order.
  ASSERT_EQ(env.size(), 5u);
  EXPECT_EQ(env[0].first, "Point");
  EXPECT_EQ(env[4].first, "Either");
  // The second declaration of A must throw with this exact message, and FAIL reports when nothing
  // is thrown.
  try {
    build_type_env({{.name = "A", .type = int_()}, {.name = "A", .type = str()}});
    FAIL() << "duplicate accepted";
  } catch (const Schema_error& e) {
    EXPECT_STREQ(e.what(), "duplicate type declaration: A");
  }
}

// resolve returns the definition pointer itself: Alias goes to Point's definition. An unknown name
// comes back unchanged, and a list is not entered. The cycle A to B to A throws instead of
// looping.
TEST(Validation, ResolveFollowsOnlyTheOutermostNames) {
  const Type_env env = sample_env();
  const Type_expr_ptr point = env[0].second;
  EXPECT_EQ(resolve(env, named("Alias")), point);
  const Type_expr_ptr unknown = named("Nope");
  EXPECT_EQ(resolve(env, unknown), unknown);
  const Type_expr_ptr l = list(named("Point"));
  EXPECT_EQ(resolve(env, l), l);
  const Type_env cyclic =
      build_type_env({{.name = "A", .type = named("B")}, {.name = "B", .type = named("A")}});
  EXPECT_THROW(resolve(cyclic, named("A")), Schema_error);
}

// Names are resolved before shapes are compared, so a name equals its written-out definition.
TEST(Validation, TypeEqComparesShapesAfterResolving) {
  const Type_env env = sample_env();
  struct Case {
    const char* what;
    Type_expr_ptr a, b;
    bool equal;
  };
  // Sums compare as flattened sets of variants, so order and nesting do not matter, while products
  // compare by position. A recursive name equals its one-step unfolding.
  const Case cases[] = {
      {"unit", unit(), unit(), true},
      {"same prim", int_(), int_(), true},
      {"int is not number", int_(), num(), false},
      {"unit is not json", unit(), json_t(), false},
      {"name and definition", named("Alias"), record({req("x", int_()), req("y", int_())}), true},
      {"field order matters", named("Point"), record({req("y", int_()), req("x", int_())}), false},
      {"optional flag matters", named("Point"), record({req("x", int_()), opt("y", int_())}),
       false},
      {"field count", named("Point"), record({req("x", int_())}), false},
      {"lists", list(named("Either")), list(sum({int_(), str()})), true},
      {"streams", stream(int_()), stream(int_()), true},
      {"stream is not list", stream(int_()), list(int_()), false},
      {"unknown names by name", named("U"), named("U"), true},
      {"different unknown names", named("U"), named("V"), false},
      {"sum order does not matter", sum({int_(), str()}), sum({str(), int_()}), true},
      {"nested sums flatten", sum({int_(), sum({str(), boolean()})}),
       sum({sum({boolean(), int_()}), str()}), true},
      {"named sum flattens", sum({named("Either"), boolean()}), sum({boolean(), str(), int_()}),
       true},
      {"sum member count", sum({int_(), str()}), sum({int_(), str(), boolean()}), false},
      {"sum is not its variant", sum({int_(), int_()}), int_(), false},
      {"products by position", product({int_(), str()}), product({int_(), str()}), true},
      {"product order matters", product({int_(), str()}), product({str(), int_()}), false},
      {"product length", product({int_()}), product({int_(), int_()}), false},
      {"recursive type equals itself", named("Tree"), named("Tree"), true},
      {"recursive type against unfolding", named("Tree"),
       record({req("v", int_()), opt("kids", list(named("Tree")))}), true},
      {"recursive types differ", named("Tree"), named("Loop"), false},
  };
  // Each pair is run in both orders, which checks that the answer is the same either way.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(type_eq(env, c.a, c.b), c.equal);
    EXPECT_EQ(type_eq(env, c.b, c.a), c.equal);
  }
}

// Named variants are resolved and flattened at every level. Point becomes its definition pointer,
// and the undeclared Nope stays a Named node.
TEST(Validation, FlattenSumResolvesEveryLevel) {
  const Type_env env = sample_env();
  const std::vector<Type_expr_ptr> flat =
      flatten_sum(env, sum({named("Either"), sum({boolean(), named("Point")}), named("Nope")}));
  ASSERT_EQ(flat.size(), 5u);
  EXPECT_TRUE(type_eq(env, flat[0], int_()));
  EXPECT_TRUE(type_eq(env, flat[1], str()));
  EXPECT_TRUE(type_eq(env, flat[2], boolean()));
  EXPECT_EQ(flat[3], env[0].second);
  EXPECT_TRUE(std::holds_alternative<syntax::type::Named>(flat[4]->v));
  EXPECT_EQ(flatten_sum(env, int_()).size(), 1u);
  // A sum that names itself ends instead of recursing.
  const Type_env self = build_type_env({{.name = "S", .type = sum({int_(), named("S")})}});
  EXPECT_EQ(flatten_sum(self, named("S")).size(), 1u);
}

// Two types are disjoint when no JSON value can match both.
TEST(Validation, DisjointDecidesWhetherAValueCanMatchBoth) {
  const Type_env env = sample_env();
  struct Case {
    const char* what;
    Type_expr_ptr a, b;
    bool disjoint;
  };
  // int and number overlap because an integer matches both. Lists always overlap through the empty
  // list, which a list and a one-element product do not share but the table still counts as
  // overlapping. Records are disjoint when one requires a field the closed record on the other
  // side lacks, or when a shared required field has disjoint types.
  const Case cases[] = {
      {"json overlaps unit", json_t(), unit(), false},
      {"json overlaps record", record({}), json_t(), false},
      {"unknown name overlaps", named("Nope"), int_(), false},
      {"unit and unit", unit(), unit(), false},
      {"unit and string", unit(), str(), true},
      {"unit and list", unit(), list(int_()), true},
      {"same prim", str(), str(), false},
      {"int and number", int_(), num(), false},
      {"number and int", num(), int_(), false},
      {"int and string", int_(), str(), true},
      {"bool and number", boolean(), num(), true},
      {"prim and record", str(), record({}), true},
      {"prim and list", int_(), list(int_()), true},
      {"lists always overlap", list(int_()), list(str()), false},
      {"list and product", list(int_()), product({str()}), false},
      {"record and list", record({}), list(int_()), true},
      {"record and product", record({}), product({int_()}), true},
      {"required field missing on the other side", record({req("a", int_())}),
       record({req("b", int_())}), true},
      {"required field optional on the other side", record({req("a", int_())}),
       record({opt("a", int_()), req("b", int_())}), true},
      {"optional fields only", record({opt("a", int_())}), record({opt("b", int_())}), false},
      {"required fields of disjoint types", record({req("k", str()), req("v", int_())}),
       record({req("k", int_()), req("v", int_())}), true},
      {"required fields of overlapping types", record({req("a", int_())}),
       record({req("a", num())}), false},
      {"optional against required of disjoint type", record({opt("a", int_()), req("b", int_())}),
       record({req("a", str()), req("b", int_())}), false},
      {"record through names", named("Alias"), named("Point"), false},
      {"products of different length", product({int_()}), product({int_(), int_()}), true},
      {"products with one disjoint position", product({int_(), str()}), product({int_(), int_()}),
       true},
      {"products overlapping everywhere", product({int_(), str()}), product({num(), str()}), false},
      {"sum with an overlapping variant", sum({str(), boolean()}), int_(), true},
      {"sum overlaps through a variant", int_(), named("Either"), false},
      {"sums of disjoint variants", sum({unit(), boolean()}), sum({int_(), str()}), true},
      {"uninhabited recursive record", named("Loop"), named("Loop"), true},
      {"inhabited recursive record", named("Tree"), named("Tree"), false},
  };
  // Both argument orders must agree.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(disjoint(env, c.a, c.b), c.disjoint);
    EXPECT_EQ(disjoint(env, c.b, c.a), c.disjoint);
  }
}

// One expected error: the path from the checked root and the exact message.
struct Expected_error {
  std::vector<std::string> path;
  std::string message;
};

// The count is asserted first so that indexing is in range. On a count mismatch all actual errors
// are printed through error_string.
void expect_errors(const std::vector<Validation_error>& got,
                   const std::vector<Expected_error>& want) {
  ASSERT_EQ(got.size(), want.size()) << error_string(got);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].path, want[i].path) << "error " << i;
    EXPECT_EQ(got[i].message, want[i].message) << "error " << i;
  }
}

// check returns both the errors and a normalised value. The value is compared only when the case
// expects success.
TEST(Validation, CheckAcceptsNormalisesAndRejectsEveryKind) {
  const Type_env env = sample_env();
  const Type_expr_ptr point = named("Point");
  struct Case {
    const char* what;
    Type_expr_ptr type;
    const char* input;
    // The compact text of the result when the check passes.
    std::optional<std::string> output;
    std::vector<Expected_error> errors;
  };
  // int accepts integral floats and prints them without a fraction, and number turns integers into
  // floats with ".0". Numbers too large or long for a 64-bit integer or double keep every written
  // digit.
  const Case cases[] = {
      {"unit", unit(), "null", "null", {}},
      {"unit rejects", unit(), "0", {}, {{{}, "expected null"}}},
      {"string", str(), R"("a")", R"("a")", {}},
      {"string rejects", str(), "1", {}, {{{}, "expected string"}}},
      {"int", int_(), "3", "3", {}},
      {"integral float becomes int", int_(), "3.0", "3", {}},
      {"negative integral float", int_(), "-2.0", "-2", {}},
      {"fractional float is no int", int_(), "3.5", {}, {{{}, "expected integer"}}},
      {"float beyond 64 bits is no int", int_(), "1e300", {}, {{{}, "expected integer"}}},
      {"string is no int", int_(), R"("3")", {}, {{{}, "expected integer"}}},
      {"int becomes float", num(), "3", "3.0", {}},
      {"float", num(), "2.5", "2.5", {}},
      // Numbers no 64-bit integer or double holds keep every digit.
      {"integer past 64 bits is an int",
       int_(),
       "123456789012345678901234567890",
       "123456789012345678901234567890",
       {}},
      {"integral float past a double's digits becomes int",
       int_(),
       "9007199254740993.0",
       "9007199254740993",
       {}},
      {"float past the double range is no int", int_(), "1e400", {}, {{{}, "expected integer"}}},
      {"long fraction is no int", int_(), "1.00000000000000000001", {}, {{{}, "expected integer"}}},
      {"integer past 64 bits becomes float",
       num(),
       "-12345678901234567891",
       "-12345678901234567891.0",
       {}},
      {"int past a double's digits becomes float",
       num(),
       "9007199254740993",
       "9007199254740993.0",
       {}},
      {"int a double holds becomes float", num(), "9007199254740992", "9007199254740992.0", {}},
      {"largest int becomes float", num(), "9223372036854775807", "9223372036854775807.0", {}},
      {"float past the double range", num(), "-1e400", "-1e400", {}},
      {"float too small for a double", num(), "1e-400", "1e-400", {}},
      {"long fraction", num(), "0.1234567890123456789", "0.1234567890123456789", {}},
      {"string is no number", num(), R"("1e400")", {}, {{{}, "expected number"}}},
      {"json keeps numbers as written",
       json_t(),
       "[1e400,12345678901234567891]",
       "[1e400,12345678901234567891]",
       {}},
      {"bool is no number", num(), "true", {}, {{{}, "expected number"}}},
      {"bool", boolean(), "false", "false", {}},
      {"null is no bool", boolean(), "null", {}, {{{}, "expected boolean"}}},
      {"json takes anything", json_t(), R"({"a":[1,2.0,null]})", R"({"a":[1,2.0,null]})", {}},
      {"record", point, R"({"x":1,"y":2})", R"({"x":1,"y":2})", {}},
      {"record comes back in field order", point, R"({"y":2,"x":1})", R"({"x":1,"y":2})", {}},
      {"record normalises fields", point, R"({"x":1.0,"y":2})", R"({"x":1,"y":2})", {}},
      {"repeated key keeps the first", point, R"({"x":1,"y":2,"x":5})", R"({"x":1,"y":2})", {}},
      {"closed record",
       record({req("a", int_())}),
       R"({"a":1,"z":2})",
       {},
       {{{"z"}, "unexpected field"}}},
      {"optional field absent",
       record({req("a", int_()), opt("b", str())}),
       R"({"a":1})",
       R"({"a":1})",
       {}},
      {"optional field present is checked",
       record({opt("b", str())}),
       R"({"b":1})",
       {},
       {{{"b"}, "expected string"}}},
      {"record error order",
       point,
       R"({"q":1,"y":"s","p":2})",
       {},
       {{{"q"}, "unexpected field"},
        {{"p"}, "unexpected field"},
        {{"x"}, "required field missing"},
        {{"y"}, "expected integer"}}},
      {"record rejects array", point, "[1,2]", {}, {{{}, "expected object"}}},
      {"list", list(int_()), "[1,2]", "[1,2]", {}},
      {"empty list", list(int_()), "[]", "[]", {}},
      {"list normalises elements", list(num()), "[1,2.5]", "[1.0,2.5]", {}},
      {"list reports the failing index",
       list(int_()),
       R"([1,"x"])",
       {},
       {{{"1"}, "expected integer"}}},
      {"list reports every element",
       list(int_()),
       R"([true,1,"x"])",
       {},
       {{{"0"}, "expected integer"}, {{"2"}, "expected integer"}}},
      {"list rejects object", list(int_()), "{}", {}, {{{}, "expected array"}}},
      {"nested path",
       list(point),
       R"([{"x":1,"y":2},{"x":1,"y":"a"}])",
       {},
       {{{"1", "y"}, "expected integer"}}},
      {"name follows its definition", named("Alias"), R"({"y":2,"x":1})", R"({"x":1,"y":2})", {}},
      {"sum takes the first match", sum({num(), int_()}), "3", "3.0", {}},
      {"sum int accepts integral float", sum({int_(), num()}), "3.0", "3", {}},
      {"sum second variant", named("Either"), R"("s")", R"("s")", {}},
      {"sum reports one error",
       named("Either"),
       "true",
       {},
       {{{}, "value does not match any variant of int | string"}}},
      {"sum variants printed as written",
       sum({point, list(str())}),
       "1",
       {},
       {{{}, "value does not match any variant of Point | [string]"}}},
      {"sum inside list",
       list(named("Either")),
       R"([1,null,"a"])",
       {},
       {{{"1"}, "value does not match any variant of int | string"}}},
      {"product", product({int_(), str()}), R"([1.0,"a"])", R"([1,"a"])", {}},
      {"product too short",
       product({int_(), str()}),
       "[1]",
       {},
       {{{}, "expected 2-element array, got 1"}}},
      {"product rejects non-array",
       product({int_(), str()}),
       R"({"a":1})",
       {},
       {{{}, "expected 2-element array"}}},
      {"product reports every factor",
       product({int_(), str()}),
       R"(["a",1])",
       {},
       {{{"0"}, "expected integer"}, {{"1"}, "expected string"}}},
      {"recursive type",
       named("Tree"),
       R"({"v":1,"kids":[{"v":2,"kids":[]}]})",
       R"({"v":1,"kids":[{"v":2,"kids":[]}]})",
       {}},
      {"recursive type error path",
       named("Tree"),
       R"({"v":1,"kids":[{"v":"x"}]})",
       {},
       {{{"kids", "0", "v"}, "expected integer"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // ok() must hold exactly when the case lists an output.
    const Validation_result r = check(env, c.type, json::parse(c.input));
    expect_errors(r.errors, c.errors);
    EXPECT_EQ(r.ok(), c.output.has_value());
    if (c.output) {
      EXPECT_EQ(json::to_string(r.value), *c.output);
    }
  }
}

// When checking changes nothing, the result shares the input's storage: the items and members
// addresses are equal. Here an absent optional field c also changes nothing.
TEST(Validation, UnchangedValuesAreNotRebuilt) {
  const Type_env env = sample_env();
  const json::Value v = json::parse(R"([{"x":1,"y":2},{"x":3,"y":4}])");
  const Validation_result r = check(env, list(named("Point")), v);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(&r.value.items(), &v.items());
  const json::Value rec = json::parse(R"({"a":"s","b":[1]})");
  const Validation_result s =
      check(env, record({req("a", str()), opt("b", list(int_())), opt("c", int_())}), rec);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(&s.value.members(), &rec.members());
}

// validate puts the given path in front of every error path.
TEST(Validation, ValidateReportsUnderTheGivenPath) {
  const Type_env env = sample_env();
  const Validation_result r =
      validate(env, named("Point"), json::parse(R"({"x":1})"), {"msg", "body"});
  expect_errors(r.errors, {{{"msg", "body", "y"}, "required field missing"}});
}

// Schema problems throw Schema_error rather than becoming validation errors. A stream in the first
// variant throws instead of letting the next variant be tried.
TEST(Validation, SchemaProblemsAreRaised) {
  const Type_env env = sample_env();
  struct Case {
    const char* what;
    Type_expr_ptr type;
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {"stream", stream(int_()), "1", "stream type in data position"},
      {"stream in a record", record({req("s", stream(int_()))}), R"({"s":1})",
       "stream type in data position"},
      {"stream tried as a sum variant", sum({stream(int_()), int_()}), "1",
       "stream type in data position"},
      {"unknown name", list(named("Nope")), "[1]", "undefined type: Nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      check(env, c.type, json::parse(c.input));
      ADD_FAILURE() << "no schema error";
    } catch (const Schema_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// The inner S is not re-entered, so "x" gets a single error naming the variants as written, and 4
// still matches int.
TEST(Validation, SumThatNamesItselfFailsInsteadOfRecursing) {
  const Type_env env = build_type_env({{.name = "S", .type = sum({int_(), named("S")})}});
  expect_errors(check(env, named("S"), json::parse(R"("x")")).errors,
                {{{}, "value does not match any variant of int | S"}});
  EXPECT_TRUE(check(env, named("S"), json::parse("4")).ok());
}

// Each line is two spaces, a dash, the path joined with dots, or "(root)" when empty, then the
// message. Lines are joined by newlines with no trailing one, and an empty list gives "".
TEST(Validation, ErrorStringPrintsOneLinePerError) {
  const Type_env env = sample_env();
  EXPECT_EQ(error_string(check(env, list(int_()), json::parse(R"([1,"x"])")).errors),
            "  - 1: expected integer");
  EXPECT_EQ(
      error_string(check(env, named("Point"), json::parse(R"({"q":1})")).errors),
      "  - q: unexpected field\n  - x: required field missing\n  - y: required field missing");
  EXPECT_EQ(error_string({{.path = {}, .message = "expected null"},
                          {.path = {"a", "0", "b"}, .message = "unexpected field"}}),
            "  - (root): expected null\n  - a.0.b: unexpected field");
  EXPECT_EQ(error_string({}), "");
}

// Runs f and returns the Schema_error message it raised, or nothing.
template <class F>
std::optional<std::string> schema_error_of(F f) {
  try {
    f();
  } catch (const Schema_error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

syntax::Config_value_ptr cfg(syntax::Config_value c) { return syntax::make_config(std::move(c)); }

TEST(Validation, ConfigToJsonConvertsEveryKind) {
  // Both "s" entries are kept in their order, and the integral Number 3 prints as 3.
  const syntax::Config_value_ptr c = cfg({syntax::config::Dict{{
      {"s", cfg({syntax::config::String{"text"}})},
      {"id", cfg({syntax::config::Ident{"a.b"}})},
      {"n", cfg({syntax::config::Number{3}})},
      {"f", cfg({syntax::config::Number{0.5}})},
      {"b", cfg({syntax::config::Bool{true}})},
      {"l", cfg({syntax::config::List{
                {cfg({syntax::config::Number{1}}), cfg({syntax::config::Dict{}})}}})},
      {"s", cfg({syntax::config::Bool{false}})},
  }}});
  EXPECT_EQ(json::to_string(config_to_json(*c)),
            R"({"s":"text","id":"a.b","n":3,"f":0.5,"b":true,"l":[1,{}],"s":false})");
}

TEST(Validation, PortElementTypesUnwrapStreams) {
  Type_env env = sample_env();
  // Pair is added after the sample types so that a product of stream ports can be reached through
  // a name.
  env.emplace_back("Pair", product({stream(int_()), stream(named("Point"))}));
  const std::vector<Type_expr_ptr> one = port_element_types(env, stream(str()));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(type_eq(env, one[0], str()));
  const std::vector<Type_expr_ptr> two = port_element_types(env, named("Pair"));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_TRUE(type_eq(env, two[1], named("Point")));
  // A non-stream port, or a non-stream factor of a product, names the offending type in the
  // message.
  EXPECT_EQ(schema_error_of([&] { port_element_types(env, int_()); }),
            "expected stream type !T, got int");
  EXPECT_EQ(schema_error_of([&] {
              port_element_types(env, product({stream(int_()), list(str())}));
            }),
            "expected stream type !T, got [string]");
  EXPECT_EQ(schema_error_of([&] { unwrap_stream(named("Point")); }),
            "expected stream type !T, got Point");
}

TEST(Validation, SplitPortNamesByPortCount) {
  const Type_env env = sample_env();
  // A, B and C are undeclared, which is fine because only the stream structure is counted.
  const Type_expr_ptr in = product({stream(named("A")), stream(named("B"))});
  const Type_expr_ptr out = stream(named("C"));
  const auto [inputs, outputs] = split_port_names(env, in, out, {"a", "b", "c"});
  EXPECT_EQ(inputs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(outputs, (std::vector<std::string>{"c"}));
  struct Case {
    std::vector<std::string> names;
    const char* message;
  };
  // Too few, none and too many names all give the same message except for the final count.
  const Case cases[] = {
      {{"a", "b"}, "expected 3 boundary ports (2 input, 1 output), got 2"},
      {{"a"}, "expected 3 boundary ports (2 input, 1 output), got 1"},
      {{}, "expected 3 boundary ports (2 input, 1 output), got 0"},
      {{"a", "b", "c", "d"}, "expected 3 boundary ports (2 input, 1 output), got 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(schema_error_of([&] { split_port_names(env, in, out, c.names); }), c.message);
  }
}

TEST(Validation, CheckSumsRejectsOverlappingVariants) {
  Type_env env = sample_env();
  // Bad overlaps, but it is only reached through a name, which check_sums does not follow.
  env.emplace_back("Bad", sum({int_(), num()}));
  struct Case {
    const char* what;
    Type_expr_ptr type;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"records with distinct required fields",
       sum({record({req("a", int_())}), record({req("b", int_())})}), std::nullopt},
      {"int and number", sum({int_(), num()}), "sum type variants overlap: int and number"},
      {"two lists", sum({list(int_()), list(str())}),
       "sum type variants overlap: [int] and [string]"},
      {"first overlapping pair in order", sum({unit(), str(), json_t(), int_()}),
       "sum type variants overlap: unit and json"},
      {"names printed unexpanded", sum({named("Point"), named("Alias")}),
       "sum type variants overlap: Point and Alias"},
      {"sum inside a record", record({req("r", list(sum({str(), str()})))}),
       "sum type variants overlap: string and string"},
      {"sum inside a variant", sum({unit(), product({sum({int_(), json_t()})})}),
       "sum type variants overlap: int and json"},
      {"sum inside a stream", stream(sum({boolean(), boolean()})),
       "sum type variants overlap: bool and bool"},
      {"names are not followed", list(named("Bad")), std::nullopt},
      {"disjoint scalars", sum({unit(), boolean(), int_(), str(), named("Point")}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(schema_error_of([&] { check_sums(env, c.type); }), c.message);
  }
}

// The expected text depends on to_string keeping member order: type, properties, required,
// additionalProperties.
TEST(Validation, JsonSchemaOfEveryKind) {
  const Type_env env = sample_env();
  struct Case {
    const char* what;
    Type_expr_ptr type;
    const char* schema;
  };
  const Case cases[] = {
      {"unit", unit(), R"({"type":"null"})"},
      {"string", str(), R"({"type":"string"})"},
      {"int", int_(), R"({"type":"integer"})"},
      {"number", num(), R"({"type":"number"})"},
      {"bool", boolean(), R"({"type":"boolean"})"},
      {"json", json_t(), "{}"},
      {"record", record({req("a", int_()), opt("b", str())}),
       R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"string"}},)"
       R"("required":["a"],"additionalProperties":false})"},
      {"empty record", record({}),
       R"({"type":"object","properties":{},"required":[],"additionalProperties":false})"},
      {"list", list(boolean()), R"({"type":"array","items":{"type":"boolean"}})"},
      {"product", product({int_(), str()}),
       R"({"type":"array","prefixItems":[{"type":"integer"},{"type":"string"}],)"
       R"("minItems":2,"maxItems":2})"},
      {"sum", sum({unit(), str()}), R"({"anyOf":[{"type":"null"},{"type":"string"}]})"},
      {"name inlined", list(named("Alias")),
       R"({"type":"array","items":{"type":"object","properties":{"x":{"type":"integer"},)"
       R"("y":{"type":"integer"}},"required":["x","y"],"additionalProperties":false}})"},
      {"same name twice", product({named("Either"), named("Either")}),
       R"({"type":"array","prefixItems":[{"anyOf":[{"type":"integer"},{"type":"string"}]},)"
       R"({"anyOf":[{"type":"integer"},{"type":"string"}]}],"minItems":2,"maxItems":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json::to_string(type_to_json_schema(env, c.type)), c.schema);
  }
  // A stream nested anywhere, an undeclared name and a recursive name each throw.
  EXPECT_EQ(schema_error_of([&] { type_to_json_schema(env, record({req("s", stream(int_()))})); }),
            "stream type cannot be converted to JSON Schema");
  EXPECT_EQ(schema_error_of([&] { type_to_json_schema(env, named("Nope")); }),
            "undefined type: Nope");
  EXPECT_EQ(schema_error_of([&] { type_to_json_schema(env, named("Tree")); }),
            "recursive type cannot be converted to JSON Schema: Tree");
}

// The helper builds a Binding with an optional input and output and an optional list of
// annotations.
syntax::Binding binding(std::string name, std::optional<Type_expr_ptr> in,
                        std::optional<Type_expr_ptr> out, syntax::Impl impl,
                        std::vector<syntax::Annotation> annotations = {}) {
  return syntax::Binding{.name = std::move(name),
                         .annotations = std::move(annotations),
                         .input = std::move(in),
                         .output = std::move(out),
                         .impl = std::move(impl)};
}

TEST(Validation, ToolBindings) {
  const syntax::Impl agent = syntax::impl::Agent{};
  // The annotation's Bool value is not what matters; its key alone marks the binding as a tool.
  const syntax::Annotation tool_mark{"tool", cfg({syntax::config::Bool{true}})};
  struct Case {
    const char* what;
    syntax::Binding b;
    bool tool;
  };
  // An Agent is a tool only when neither side is a stream, unless the tool annotation is present.
  // The Tool, Lower and Builtin impls are tools even over streams.
  const Case cases[] = {
      {"agent over data", binding("f", str(), str(), agent), true},
      {"agent with stream input", binding("f", stream(str()), str(), agent), false},
      {"agent with stream output", binding("f", str(), stream(str()), agent), false},
      {"stream input annotated tool", binding("f", stream(str()), str(), agent, {tool_mark}), true},
      {"tool impl", binding("f", stream(str()), stream(str()), syntax::impl::Tool{}), true},
      {"lowered process", binding("f", stream(str()), str(), syntax::impl::Lower{"p"}), true},
      {"builtin",
       binding("f", stream(str()), str(), syntax::impl::Builtin{syntax::Builtin_op::read}), true},
      {"untyped", binding("f", std::nullopt, std::nullopt, agent), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_tool_binding(c.b), c.tool);
  }
}

TEST(Validation, ToolSchemaPicksTheDescription) {
  const Type_env env = sample_env();
  const syntax::Config_pairs tool_config{
      {"description", cfg({syntax::config::String{"from config"}})}};
  const syntax::Annotation described{"description",
                                     cfg({syntax::config::String{"from annotation"}})};
  const syntax::Annotation not_string{"description", cfg({syntax::config::Number{1}})};
  struct Case {
    const char* what;
    syntax::Binding b;
    const char* schema;
  };
  // A non-string description annotation is skipped and the Tool configuration is used. An Agent's
  // configuration is ignored, so the full binding name becomes the description. The name field is
  // always the short name.
  const Case cases[] = {
      {"annotation wins",
       binding("m.f", named("Point"), str(), syntax::impl::Tool{tool_config}, {described}),
       R"({"name":"f","description":"from annotation","input_schema":{"type":"object",)"
       R"("properties":{"x":{"type":"integer"},"y":{"type":"integer"}},"required":["x","y"],)"
       R"("additionalProperties":false}})"},
      {"tool configuration",
       binding("g", str(), str(), syntax::impl::Tool{tool_config}, {not_string}),
       R"({"name":"g","description":"from config","input_schema":{"type":"string"}})"},
      {"full name otherwise", binding("a.b.h", unit(), str(), syntax::impl::Agent{tool_config}),
       R"({"name":"h","description":"a.b.h","input_schema":{"type":"null"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json::to_string(tool_schema(env, c.b)), c.schema);
  }
}

// The helpers build session types; send and recv take a message type and the session that follows.
syntax::Session_type_ptr end() { return syntax::make_session({syntax::session::End{}}); }
syntax::Session_type_ptr loop() { return syntax::make_session({syntax::session::Loop{}}); }
syntax::Session_type_ptr send(Type_expr_ptr t, syntax::Session_type_ptr k) {
  return syntax::make_session({syntax::session::Send{std::move(t), std::move(k)}});
}
syntax::Session_type_ptr recv(Type_expr_ptr t, syntax::Session_type_ptr k) {
  return syntax::make_session({syntax::session::Recv{std::move(t), std::move(k)}});
}
syntax::Session_type_ptr select(std::vector<std::pair<std::string, syntax::Session_type_ptr>> b) {
  return syntax::make_session({syntax::session::Select{std::move(b)}});
}

TEST(Validation, CheckProtocolReportsTheFirstProblem) {
  const Type_env env = sample_env();
  struct Case {
    const char* what;
    syntax::Session_type_ptr session;
    std::optional<std::string> message;
  };
  // Each case is checked under protocol name P, so every message starts "P: ".
  const Case cases[] = {
      {"well formed",
       send(record({req("p", named("Point")), opt("l", list(sum({int_(), unit()})))}),
            select({{"more", recv(product({str(), json_t()}), loop())}, {"done", end()}})),
       std::nullopt},
      {"undefined send type", send(list(named("Nope")), end()),
       "P: undefined message type 'Nope' in send position"},
      {"undefined recv type after a send", send(int_(), recv(named("Gone"), end())),
       "P: undefined message type 'Gone' in recv position"},
      {"stream in a message", recv(record({req("s", stream(named("Point")))}), end()),
       "P: stream type !Point not allowed in recv position (session delegation is future work)"},
      {"duplicate label", select({{"a", end()}, {"b", end()}, {"a", loop()}}),
       "P: duplicate branch label 'a'"},
      {"label check comes before branches",
       select({{"a", send(named("Nope"), end())}, {"a", end()}}), "P: duplicate branch label 'a'"},
      {"inside a branch", select({{"a", end()}, {"b", send(stream(int_()), end())}}),
       "P: stream type !int not allowed in send position (session delegation is future work)"},
      {"offer is checked like select", syntax::dual(select({{"x", end()}, {"x", end()}})),
       "P: duplicate branch label 'x'"},
      {"offer branches", syntax::dual(select({{"x", send(named("Nope"), end())}})),
       "P: undefined message type 'Nope' in recv position"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(schema_error_of([&] { check_protocol(env, {.name = "P", .session = c.session}); }),
              c.message);
  }
}

// Distinct names pass, and the first repeat of A throws even though its session differs.
TEST(Validation, CheckProtocolNamesRefusesDuplicates) {
  EXPECT_EQ(
      schema_error_of([] {
        check_protocol_names({{.name = "A", .session = end()}, {.name = "B", .session = end()}});
      }),
      std::nullopt);
  EXPECT_EQ(schema_error_of([] {
              check_protocol_names({{.name = "A", .session = end()},
                                    {.name = "B", .session = end()},
                                    {.name = "A", .session = loop()}});
            }),
            "duplicate protocol declaration: A");
}

}  // namespace
}  // namespace language::validation
