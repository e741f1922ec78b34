// Singular value decomposition on the pipeline's 2 x 2 structure tensors and
// on 8 x 8 matrices; the complex FFT from 64 to 4096 points.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "fp_fft.h"
#include "fp_memory.h"
#include "fp_svd.h"

namespace {

constexpr double kEps = 1.1920928955078125e-07;

// A small pool for dluav's work arrays.
struct SvdPool {
  std::vector<unsigned char> region = std::vector<unsigned char>(64 * 1024);
  SvdPool() {
    fp_memory_reset();
    MemInit(region.data(), static_cast<int>(region.size()));
  }
  ~SvdPool() { fp_memory_reset(); }
};

// Matrices to decompose, each used in turn: for order 2 symmetric positive
// semi-definite tensors like the gradient sums of a 16 x 16 window, for
// larger orders uniform entries.
std::vector<std::vector<double>> Matrices(int order, int count) {
  std::mt19937 gen(order);
  std::uniform_real_distribution<double> uni(-10.0, 10.0), mag(0.0, 4.0e6), corr(-1.0, 1.0);
  std::vector<std::vector<double>> out;
  for (int i = 0; i < count; ++i) {
    std::vector<double> a(order * order);
    if (order == 2) {
      const double sxx = mag(gen), syy = mag(gen);
      const double sxy = corr(gen) * std::sqrt(sxx * syy);
      a = {sxx, sxy, sxy, syy};
    } else {
      for (double& x : a) x = uni(gen);
    }
    out.push_back(a);
  }
  return out;
}

void BM_dluav(benchmark::State& state) {
  SvdPool pool;
  const int order = static_cast<int>(state.range(0));
  const auto inputs = Matrices(order, 64);
  std::vector<double> a, u(order * order), v(order * order);
  size_t next = 0;
  for (auto _ : state) {
    a = inputs[next];
    next = (next + 1) % inputs.size();
    benchmark::DoNotOptimize(dluav(a.data(), order, order, u.data(), v.data(), kEps, order + 1));
    benchmark::DoNotOptimize(a.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_dluav)->Arg(2)->Arg(8);

void BM_cdft(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 gen(n);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> x(2 * n), a(2 * n), w(n / 2);
  for (double& e : x) e = dist(gen);
  std::vector<int> ip(2 + 64, 0);
  cdft(2 * n, -1, a.data(), ip.data(), w.data());  // builds the table once
  for (auto _ : state) {
    a = x;
    cdft(2 * n, -1, a.data(), ip.data(), w.data());
    benchmark::DoNotOptimize(a.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_cdft)->RangeMultiplier(2)->Range(64, 4096);

}  // namespace
