// Speed of the scalar math routines over arrays of arguments in their
// working ranges.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "base/fp_math.h"

namespace {

// The generator is seeded with a constant, so the same range gives the same 4096 values on every
// run, and timings of two builds compare like with like.
std::vector<float> Args(float lo, float hi) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(4096);
  for (float& x : v) x = d(rng);
  return v;
}

// Calls F through a function pointer over all 4096 arguments per iteration. Each result goes into
// the sum, and DoNotOptimize keeps the sum alive, so the calls cannot be dropped as unused.
void BM_Unary(benchmark::State& state, float (*F)(float), float lo, float hi) {
  const std::vector<float> in = Args(lo, hi);
  for (auto _ : state) {
    float acc = 0;
    for (float x : in) acc += F(x);
    benchmark::DoNotOptimize(acc);
  }
  // Items are single calls, 4096 per iteration, so the reported rate reads as calls per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK_CAPTURE(BM_Unary, cv_sin, cv_sin, -10.0f, 10.0f);
BENCHMARK_CAPTURE(BM_Unary, cv_cos, cv_cos, -10.0f, 10.0f);
BENCHMARK_CAPTURE(BM_Unary, cv_exp, cv_exp, -20.0f, 20.0f);
// The lower bound stays above zero because the logarithm has no finite value there.
BENCHMARK_CAPTURE(BM_Unary, cv_log, cv_log, 0.001f, 1000.0f);
BENCHMARK_CAPTURE(BM_Unary, cv_sqrt, cv_sqrt, 0.0f, 1000.0f);
BENCHMARK_CAPTURE(BM_Unary, cv_floor, cv_floor, -1000.0f, 1000.0f);
BENCHMARK_CAPTURE(BM_Unary, cv_round, cv_round, -1000.0f, 1000.0f);

void BM_Pow(benchmark::State& state) {
  // Bases are positive, so fractional exponents have a real result, and the extremes, 100 to the
  // power 4 or -4, stay well inside float range.
  const std::vector<float> x = Args(0.01f, 100.0f), y = Args(-4.0f, 4.0f);
  for (auto _ : state) {
    float acc = 0;
    for (size_t i = 0; i < x.size(); i++) acc += cv_pow(x[i], y[i]);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * x.size()));
}
BENCHMARK(BM_Pow);

void BM_FastArctan(benchmark::State& state) {
  const std::vector<float> x = Args(-255.0f, 255.0f), y = Args(-255.0f, 255.0f);
  for (auto _ : state) {
    float acc = 0;
    for (size_t i = 0; i < x.size(); i++) acc += fastArctan(y[i], x[i]);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * x.size()));
}
BENCHMARK(BM_FastArctan);

}  // namespace
