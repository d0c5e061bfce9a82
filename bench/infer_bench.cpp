// Parsing and the surface-to-core pass over a generated spec: n record types,
// each pointing at an earlier one, and eight bindings per type mixing
// checked structural forms, map and filter expressions, agents and one
// inferred boundary. The time should grow linearly with n.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/language/infer.h"
#include "lib/language/parser.h"

namespace {

using language::infer::infer_program_exn;
using language::parser::parse;
using language::parser::parse_surface;

std::string generated_spec(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string s = std::to_string(i);
    std::string t = "T" + s;
    // Each type points at an earlier one, so names resolve through the
    // whole environment rather than only its first entries.
    std::string parent = "unit";
    if (i > 0) {
      parent = "T";
      parent += std::to_string(i / 2);
    }
    out += "type " + t + " = { id" + s + ": int, name: string, tags: [string], score: number, " +
           "parent?: " + parent + " }\n";
    out += "let id" + s + " : !" + t + " -> !" + t + " = id\n";
    out += "let copy" + s + " : !" + t + " -> !(" + t + ", " + t + ") = copy\n";
    out += "let merge" + s + " : !(" + t + ", " + parent + ") -> !(" + parent + " | " + t +
           ") = merge\n";
    out += "let name" + s + " : !" + t + " -> !{ n: string, k: [string] } = map({ n: name, k: " +
           "cons(name, tags) })\n";
    out += "let keep" + s + " : !" + t + " -> !" + t + " = filter(id" + s +
           " > 3 && score * 2 < 10.5 && \"x\" in tags)\n";
    out += "let drop" + s + " : !" + t + " -> !unit = discard\n";
    out += "let ask" + s + " : !" + t + " -> !string = agent { model: \"m\" }\n";
    out += "let json" + s + " = _format_json\n";
  }
  return out;
}

void BM_ParseSurface(benchmark::State& state) {
  const std::string text = generated_spec(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_surface(text));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseSurface)->RangeMultiplier(4)->Range(250, 4000)->Complexity();

void BM_Infer(benchmark::State& state) {
  const auto surface = parse_surface(generated_spec(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    benchmark::DoNotOptimize(infer_program_exn(surface));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Infer)->RangeMultiplier(4)->Range(250, 4000)->Complexity();

void BM_ParseAndInfer(benchmark::State& state) {
  const std::string text = generated_spec(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse(text));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseAndInfer)->RangeMultiplier(4)->Range(250, 4000)->Complexity();

}  // namespace

BENCHMARK_MAIN();
