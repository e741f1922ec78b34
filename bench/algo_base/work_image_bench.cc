// The matching engine's work-image chain (half-size reduction, box-window
// orientation map, Gabor enhancement) and the float Gaussian blur of its
// scale space, on windows of real fingerprints of the phone sensors' sizes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fp_integral.h"
#include "fp_linear.h"
#include "fp_memory.h"
#include "fp_orient.h"
#include "host_data.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A rows x cols window from the middle of a capacitive print of the sets;
// empty (with a line on stderr) when the print is missing.
Bytes Window(int rows, int cols) {
  const fp_bench::Pgm p = fp_bench::load_pgm("fvc2002/DB3_B/101_1.pgm");
  Bytes out;
  // A print smaller than the window gives the same empty result as a missing one, so callers need
  // a single test. It also keeps top and left below from going negative.
  if (p.empty() || rows > p.rows || cols > p.cols) return out;
  const int top = (p.rows - rows) / 2, left = (p.cols - cols) / 2;
  out.resize(static_cast<size_t>(rows) * cols);
  // The source advances by the full print width per row while the output is packed at cols per
  // row.
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      out[static_cast<size_t>(y) * cols + x] = p.pixels[static_cast<size_t>(top + y) * p.cols + left + x];
  return out;
}

// The algorithm's pool over a 6 MiB region, as the framework hands it in.
class Pool {
 public:
  Pool() : region_(6 << 20) {
    // Drops whatever pool state an earlier benchmark left before the new region is installed.
    MemDestroy();
    MemInit(region_.data(), static_cast<int>(region_.size()));
  }
  ~Pool() { MemDestroy(); }

 private:
  // Members are destroyed after the destructor body, so MemDestroy runs while this memory is still
  // valid.
  std::vector<unsigned char> region_;
};

void SetSizeLabel(benchmark::State& state) {
  state.SetLabel(std::to_string(state.range(0)) + " rows x " + std::to_string(state.range(1)) +
                 " cols");
}

void BM_ZoomImage(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  Pool pool;
  const Bytes img = Window(rows, cols);
  if (img.empty()) return state.SkipWithError(fp_bench::kMissingData);
  // Both dimensions are halved, so a quarter of the pixels is enough. This is exact because the
  // registered sizes are even: 96 x 96 and 72 x 128 both give 2304 bytes.
  Bytes half(img.size() / 4);
  for (auto _ : state) {
    // Width comes before height here, the reverse of Window(rows, cols). A swap would go unnoticed
    // at 96 x 96 and show only at 72 x 128.
    zoomImage(img.data(), cols, rows, half.data(), cols / 2, rows / 2, 2);
    benchmark::DoNotOptimize(half.data());
  }
  SetSizeLabel(state);
}

void BM_OrientMapBox(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  Pool pool;
  const Bytes img = Window(rows, cols);
  if (img.empty()) return state.SkipWithError(fp_bench::kMissingData);
  Bytes half(img.size() / 4), map(img.size());
  // The reduction runs once outside the loop, so only the orientation map is timed. The map is
  // full size although it is computed from the half-size image.
  zoomImage(img.data(), cols, rows, half.data(), cols / 2, rows / 2, 2);
  for (auto _ : state) {
    getOrientMap_BOX(half.data(), cols / 2, rows / 2, map.data(), cols, rows, 6);
    benchmark::DoNotOptimize(map.data());
  }
  SetSizeLabel(state);
}

void BM_GaborEx(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  Pool pool;
  const Bytes img = Window(rows, cols);
  if (img.empty()) return state.SkipWithError(fp_bench::kMissingData);
  Bytes half(img.size() / 4), map(img.size()), work(img.size());
  zoomImage(img.data(), cols, rows, half.data(), cols / 2, rows / 2, 2);
  getOrientMap_BOX(half.data(), cols / 2, rows / 2, map.data(), cols, rows, 6);
  for (auto _ : state) {
    // gaborEx writes its result over its input, so the original pixels are copied back first. The
    // copy is part of the measured time, but it reuses the buffer because the sizes are equal.
    work = img;
    gaborEx(work.data(), cols, rows, map.data());
    benchmark::DoNotOptimize(work.data());
  }
  SetSizeLabel(state);
}

void BM_WorkImageChain(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  Pool pool;
  const Bytes img = Window(rows, cols);
  if (img.empty()) return state.SkipWithError(fp_bench::kMissingData);
  Bytes half(img.size() / 4), map(img.size()), work(img.size());
  for (auto _ : state) {
    // The chain ends by overwriting work, so each iteration starts from a new copy. The order is
    // fixed by the data: the map needs the half-size image, and the enhancement needs the map.
    work = img;
    zoomImage(work.data(), cols, rows, half.data(), cols / 2, rows / 2, 2);
    getOrientMap_BOX(half.data(), cols / 2, rows / 2, map.data(), cols, rows, 6);
    gaborEx(work.data(), cols, rows, map.data());
    benchmark::DoNotOptimize(work.data());
  }
  SetSizeLabel(state);
}

void BM_GaussFilter32f(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  // Benchmark arguments are integers, so sigma is given in tenths: 16 means 1.6.
  const float sigma = static_cast<float>(state.range(2)) / 10.0f;
  Pool pool;
  const Bytes img = Window(rows, cols);
  if (img.empty()) return state.SkipWithError(fp_bench::kMissingData);
  std::vector<float> src(img.begin(), img.end()), dst(img.size());
  for (auto _ : state) {
    gaussFilter_32f(src.data(), rows, cols, dst.data(), sigma, 0, 0xFFFFFFFFu);
    benchmark::DoNotOptimize(dst.data());
  }
  // std::to_string prints six decimals, and four characters are kept, so 1.6 is shown as 1.60.
  state.SetLabel(std::to_string(rows) + " rows x " + std::to_string(cols) + " cols, sigma " +
                 std::to_string(sigma).substr(0, 4));
}

}  // namespace

// Arguments are rows, then columns, so the second case is 72 rows of 128 pixels.
BENCHMARK(BM_ZoomImage)->Args({96, 96})->Args({72, 128});
BENCHMARK(BM_OrientMapBox)->Args({96, 96})->Args({72, 128});
BENCHMARK(BM_GaborEx)->Args({96, 96})->Args({72, 128});
BENCHMARK(BM_WorkImageChain)->Args({96, 96})->Args({72, 128});
BENCHMARK(BM_GaussFilter32f)
    ->Args({96, 96, 10})
    ->Args({96, 96, 16})
    ->Args({72, 128, 10})
    ->Args({72, 128, 16});
