#include "lib/language/validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
Type_expr_ptr product(std::vector<Type_expr_ptr> fs) {
  return syntax::make_product(std::move(fs));
}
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
  ASSERT_EQ(env.size(), 5u);
  EXPECT_EQ(env[0].first, "Point");
  EXPECT_EQ(env[4].first, "Either");
  try {
    build_type_env({{.name = "A", .type = int_()}, {.name = "A", .type = str()}});
    FAIL() << "duplicate accepted";
  } catch (const Schema_error& e) {
    EXPECT_STREQ(e.what(), "duplicate type declaration: A");
  }
}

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

TEST(Validation, TypeEqComparesShapesAfterResolving) {
  const Type_env env = sample_env();
  struct Case {
    const char* what;
    Type_expr_ptr a, b;
    bool equal;
  };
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(type_eq(env, c.a, c.b), c.equal);
    EXPECT_EQ(type_eq(env, c.b, c.a), c.equal);
  }
}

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

TEST(Validation, DisjointDecidesWhetherAValueCanMatchBoth) {
  const Type_env env = sample_env();
  struct Case {
    const char* what;
    Type_expr_ptr a, b;
    bool disjoint;
  };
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(disjoint(env, c.a, c.b), c.disjoint);
    EXPECT_EQ(disjoint(env, c.b, c.a), c.disjoint);
  }
}

}  // namespace
}  // namespace language::validation
