// Cost of the JSON value on one message hop: parse, write, and both, for a
// record of about 130 bytes.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "lib/language/json.h"

namespace {

using language::json::Value;

constexpr std::string_view record =
    R"({"uid":12345,"name":"alice","score":73.5,"tags":["a","b"],"active":true,)"
    R"("meta":{"src":"web","n":3}})";

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    Value v = language::json::parse(record);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * record.size());
}
BENCHMARK(BM_Parse);

void BM_Write(benchmark::State& state) {
  Value v = language::json::parse(record);
  for (auto _ : state) {
    std::string out = language::json::to_string(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * record.size());
}
BENCHMARK(BM_Write);

// A hop: read a message, wrap it with one more member, write it again.
void BM_ParseWrite(benchmark::State& state) {
  for (auto _ : state) {
    Value v = language::json::parse(record);
    Value stamped = Value::object({{"trace", Value::string("stage0")}, {"payload", v}});
    std::string out = language::json::to_string(stamped);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * record.size());
}
BENCHMARK(BM_ParseWrite);

void BM_Find(benchmark::State& state) {
  Value v = language::json::parse(record);
  for (auto _ : state) {
    const Value* n = v.find("meta")->find("n");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Find);

}  // namespace

BENCHMARK_MAIN();
