// Cost of evaluating map and filter expressions on one message, as the
// inline operators do for every message of a running pipeline.
#include <benchmark/benchmark.h>

#include "lib/language/expr_eval.h"
#include "lib/language/expr_test_support.h"
#include "lib/language/json.h"

namespace {

using namespace language::expr_test;
using enum language::syntax::Binop;
using language::json::Value;

// Parsed once, on the first call, into a function-local static, so parsing never falls inside a
// timed loop and every benchmark reads the same message.
const Value& message() {
  static const Value v = language::json::parse(
      R"({"id":42,"kind":"done","score":0.75,"tags":["a","b","c"],)"
      R"("user":{"name":"ada","roles":["admin","dev"]}})");
  return v;
}

// The caller builds the expression tree before this runs, so each timed iteration costs only one
// eval against the shared message. DoNotOptimize keeps the compiler from discarding the unused
// result.
void run(benchmark::State& state, const language::syntax::Expr_ptr& e) {
  const Value& input = message();
  for (auto _ : state) {
    benchmark::DoNotOptimize(language::expr_eval::eval(input, *e));
  }
}

void BM_FilterStringEqualityAndComparison(benchmark::State& state) {
  // With kind "done" and score 0.75, both operands of and_ are true for this message.
  run(state, bin(and_, bin(eq, path({"kind"}), str("done")), bin(gt, path({"score"}), num(0.5))));
}
BENCHMARK(BM_FilterStringEqualityAndComparison);

void BM_FilterInLiteralList(benchmark::State& state) {
  run(state, bin(in, path({"kind"}), list({str("new"), str("open"), str("done")})));
}
BENCHMARK(BM_FilterInLiteralList);

void BM_MapProjection(benchmark::State& state) { run(state, path({"user", "roles"})); }
BENCHMARK(BM_MapProjection);

void BM_MapObjectWithCons(benchmark::State& state) {
  run(state, object({{"id", path({"id"})}, {"tags", cons(path({"kind"}), path({"tags"}))}}));
}
BENCHMARK(BM_MapObjectWithCons);

}  // namespace

BENCHMARK_MAIN();
