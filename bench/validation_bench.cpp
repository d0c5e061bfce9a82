// Cost of checking one message against its type, as the runtime does on
// every hop: a record that passes unchanged, one that needs normalising, and
// a sum whose last variant matches.
#include <benchmark/benchmark.h>

#include "lib/language/json.h"
#include "lib/language/syntax.h"
#include "lib/language/validation.h"

namespace {

namespace syntax = language::syntax;
namespace validation = language::validation;
using language::json::Value;

syntax::Field field(const char* name, syntax::Type_expr_ptr t, bool optional = false) {
  return syntax::Field{.name = name, .type = std::move(t), .optional = optional};
}

// Event = { uid: int, name: string, score: number, tags: [string], active: bool,
//           meta?: { src: string, n: int } }
validation::Type_env event_env() {
  const auto prim = [](syntax::Prim p) { return syntax::make_prim(p); };
  return validation::build_type_env({{
      .name = "Event",
      .type = syntax::make_record({
          field("uid", prim(syntax::Prim::int_)),
          field("name", prim(syntax::Prim::string)),
          field("score", prim(syntax::Prim::number)),
          field("tags", syntax::make_list(prim(syntax::Prim::string))),
          field("active", prim(syntax::Prim::bool_)),
          field("meta",
                syntax::make_record({field("src", prim(syntax::Prim::string)),
                                     field("n", prim(syntax::Prim::int_))}),
                true),
      }),
  }});
}

void run(benchmark::State& state, const syntax::Type_expr_ptr& t, const char* text) {
  const validation::Type_env env = event_env();
  const Value v = language::json::parse(text);
  if (!validation::check(env, t, v).ok()) {
    state.SkipWithError("message does not check");
    return;
  }
  for (auto _ : state) {
    validation::Validation_result r = validation::check(env, t, v);
    benchmark::DoNotOptimize(r);
  }
}

void BM_CheckUnchanged(benchmark::State& state) {
  run(state, syntax::make_named("Event"),
      R"({"uid":12345,"name":"alice","score":73.5,"tags":["a","b"],"active":true,)"
      R"("meta":{"src":"web","n":3}})");
}
BENCHMARK(BM_CheckUnchanged);

// The score arrives as an integer and the fields out of order: the record is
// rebuilt.
void BM_CheckNormalised(benchmark::State& state) {
  run(state, syntax::make_named("Event"),
      R"({"name":"alice","uid":12345,"score":73,"tags":["a","b"],"active":true,)"
      R"("meta":{"n":3,"src":"web"}})");
}
BENCHMARK(BM_CheckNormalised);

// Three variants fail before the record matches.
void BM_CheckSumLastVariant(benchmark::State& state) {
  const syntax::Type_expr_ptr t = syntax::make_sum({
      syntax::make_unit(),
      syntax::make_prim(syntax::Prim::string),
      syntax::make_list(syntax::make_named("Event")),
      syntax::make_named("Event"),
  });
  run(state, t, R"({"uid":12345,"name":"alice","score":73.5,"tags":["a","b"],"active":true})");
}
BENCHMARK(BM_CheckSumLastVariant);

}  // namespace

BENCHMARK_MAIN();
