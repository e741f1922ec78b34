// Image kernels on sensor-sized planes. Argument 0 is a 96 x 96 plane,
// argument 1 a 128 x 72 plane.
#include <benchmark/benchmark.h>

#include <vector>

#include "fp_filter.h"
#include "fp_median.h"
#include "fp_morph.h"
#include "kernel_bench_planes.h"

using kernel_bench::Pool;
using kernel_bench::SizeOf;
using kernel_bench::Window;

namespace {

// Both geometries start at row 90, column 100 of the same print. Each call returns a fresh vector,
// so a benchmark can test one for emptiness and then modify another freely.
std::vector<uint8_t> Plane(const kernel_bench::Size& s) {
  return Window("DB3_B/103_2.pgm", 90, 100, s.rows, s.cols);
}

// The product is formed in int and only then narrowed to T. With a factor of 4 the largest sample
// is 255 * 4 = 1020, which fits int16_t.
template <typename T>
std::vector<T> Widened(const std::vector<uint8_t>& p, int mul) {
  std::vector<T> out(p.size());
  for (size_t i = 0; i < p.size(); ++i) out[i] = static_cast<T>(p[i] * mul);
  return out;
}

// Counts pixels rather than calls. 96 x 96 and 128 x 72 both hold 9216 pixels, so the rates of the
// two planes compare directly.
void SetPixels(benchmark::State& state, const kernel_bench::Size& s) {
  state.SetItemsProcessed(state.iterations() * s.rows * s.cols);
}

// Source and destination are the same buffer, so each iteration filters the result of the one
// before, not the original print.
void BM_GaussFilter8u(benchmark::State& state) {
  // Declared first so that the pool is set up before the kernel runs and is torn down on every
  // return, the early skip included.
  Pool pool;
  const auto s = SizeOf(state.range(0));
  // Without the print there is nothing to filter, so the case is reported as skipped before the
  // timing loop starts.
  if (Plane(s).empty()) return state.SkipWithError(fp_bench::kMissingData);
  auto img = Plane(s);
  // Sigma follows the window: size 3 runs with 1.5, size 7 with 1.0.
  const float sigma = state.range(1) == 3 ? 1.5f : 1.0f;
  for (auto _ : state) {
    gaussFilter_8u(img.data(), s.rows, s.cols, img.data(), sigma, static_cast<int>(state.range(1)));
    benchmark::DoNotOptimize(img.data());
  }
  SetPixels(state, s);
}
// The product gives four cases, each plane with each window size.
BENCHMARK(BM_GaussFilter8u)->ArgsProduct({{0, 1}, {3, 7}});

void BM_GaussFilterFix8u(benchmark::State& state) {
  Pool pool;
  const auto s = SizeOf(state.range(0));
  if (Plane(s).empty()) return state.SkipWithError(fp_bench::kMissingData);
  const auto src = Plane(s);
  // A separate destination leaves the source untouched, so every iteration filters the same
  // pixels.
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    gaussFilterFix_8u(src.data(), s.rows, s.cols, dst.data(), 0.5f, 3);
    benchmark::DoNotOptimize(dst.data());
  }
  SetPixels(state, s);
}
BENCHMARK(BM_GaussFilterFix8u)->Arg(0)->Arg(1);

void BM_GaussFilter16s(benchmark::State& state) {
  Pool pool;
  const auto s = SizeOf(state.range(0));
  if (Plane(s).empty()) return state.SkipWithError(fp_bench::kMissingData);
  auto img = Widened<int16_t>(Plane(s), 4);
  for (auto _ : state) {
    gaussFilter_16s(img.data(), s.rows, s.cols, img.data(), 1.5f, 5);
    benchmark::DoNotOptimize(img.data());
  }
  SetPixels(state, s);
}
BENCHMARK(BM_GaussFilter16s)->Arg(0)->Arg(1);

void BM_ExpandImage16(benchmark::State& state) {
  const auto s = SizeOf(state.range(0));
  if (Plane(s).empty()) return state.SkipWithError(fp_bench::kMissingData);
  const auto src = Widened<int16_t>(Plane(s), 4);
  // The expanded plane has 10 more rows and 10 more columns than the source: 96 x 96 becomes 106 x
  // 106, 128 x 72 becomes 138 x 82. The buffer must match the dimensions passed to the call below.
  std::vector<int16_t> dst(static_cast<size_t>(s.rows + 10) * (s.cols + 10));
  for (auto _ : state) {
    expandImage_16(src.data(), s.rows, s.cols, dst.data(), s.rows + 10, s.cols + 10);
    benchmark::DoNotOptimize(dst.data());
  }
  // The rate counts source pixels, not the larger number in the expanded plane.
  SetPixels(state, s);
}
BENCHMARK(BM_ExpandImage16)->Arg(0)->Arg(1);

void BM_Normallize8u(benchmark::State& state) {
  const auto s = SizeOf(state.range(0));
  if (Plane(s).empty()) return state.SkipWithError(fp_bench::kMissingData);
  const auto src = Plane(s);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    normallize(src.data(), s.rows, s.cols, dst.data(), 0, 255);
    benchmark::DoNotOptimize(dst.data());
  }
  SetPixels(state, s);
}
BENCHMARK(BM_Normallize8u)->Arg(0)->Arg(1);

void BM_Normallize16(benchmark::State& state) {
  const auto s = SizeOf(state.range(0));
  if (Plane(s).empty()) return state.SkipWithError(fp_bench::kMissingData);
  const auto src = Widened<int16_t>(Plane(s), 4);
  std::vector<int16_t> dst(src.size());
  for (auto _ : state) {
    normallize_16(src.data(), s.rows, s.cols, dst.data(), 0, 1023);
    benchmark::DoNotOptimize(dst.data());
  }
  SetPixels(state, s);
}
BENCHMARK(BM_Normallize16)->Arg(0)->Arg(1);

void BM_Normallize32(benchmark::State& state) {
  const auto s = SizeOf(state.range(0));
  if (Plane(s).empty()) return state.SkipWithError(fp_bench::kMissingData);
  // A factor of 3 puts the samples at 765 or below, short of the 1023 passed to the call.
  const auto src = Widened<float>(Plane(s), 3);
  std::vector<float> dst(src.size());
  for (auto _ : state) {
    normallize_32(src.data(), s.rows, s.cols, dst.data(), 0, 1023);
    benchmark::DoNotOptimize(dst.data());
  }
  SetPixels(state, s);
}
BENCHMARK(BM_Normallize32)->Arg(0)->Arg(1);

// Closing of a 0/255 mask in place: dilate then erode with the window sizes
// the callers use (5 then 10, 20 then 25).
void BM_MorphClose(benchmark::State& state) {
  Pool pool;
  const auto s = SizeOf(state.range(0));
  if (Plane(s).empty()) return state.SkipWithError(fp_bench::kMissingData);
  const int kd = static_cast<int>(state.range(1)), ke = static_cast<int>(state.range(2));
  auto mask = Plane(s);
  // Dark pixels become the set part of the mask: 127 turns into 255, 128 into 0.
  for (auto& v : mask) v = v < 128 ? 255 : 0;
  // One element serves both calls and is sized by the erosion window, so kd must not exceed ke.
  // With 20 and 25 it holds 625 ones, of which a 20 x 20 window needs 400; as all are 1, the row
  // length does not matter.
  std::vector<uint8_t> element(static_cast<size_t>(ke) * ke, 1);
  for (auto _ : state) {
    // The erosion takes the dilated mask as its input, so the order of the two calls matters. The
    // mask is not restored between iterations.
    dilate(mask.data(), s.rows, s.cols, mask.data(), element.data(), kd, kd);
    erode(mask.data(), s.rows, s.cols, mask.data(), element.data(), ke, ke);
    benchmark::DoNotOptimize(mask.data());
  }
  SetPixels(state, s);
}
// Arguments are the plane, the dilation window and the erosion window.
BENCHMARK(BM_MorphClose)->Args({0, 5, 10})->Args({1, 5, 10})->Args({0, 20, 25})->Args({1, 20, 25});

void BM_Median(benchmark::State& state) {
  Pool pool;
  const auto s = SizeOf(state.range(0));
  if (Plane(s).empty()) return state.SkipWithError(fp_bench::kMissingData);
  const int k = static_cast<int>(state.range(1));
  const auto src = Widened<int16_t>(Plane(s), 4);
  std::vector<int16_t> dst(src.size());
  for (auto _ : state) {
    cv_medianFilter_s16c1(src.data(), dst.data(), s.rows, s.cols, k);
    benchmark::DoNotOptimize(dst.data());
  }
  SetPixels(state, s);
}
BENCHMARK(BM_Median)->ArgsProduct({{0, 1}, {3, 5}});

// The repair of bad sensor pixels: 3 x 3 masked median in place, one pixel in
// 64 selected.
void BM_MedianMaskInPlace(benchmark::State& state) {
  Pool pool;
  const auto s = SizeOf(state.range(0));
  if (Plane(s).empty()) return state.SkipWithError(fp_bench::kMissingData);
  auto frame = Widened<int16_t>(Plane(s), 4);
  std::vector<uint8_t> mask(frame.size(), 0);
  // Selects 9216 / 64 = 144 pixels on either plane. On 96 columns the first three are (0, 0), (0,
  // 64) and (1, 32) as row and column.
  for (size_t i = 0; i < mask.size(); i += 64) mask[i] = 1;
  for (auto _ : state) {
    cv_medianFilter_s16c1_mask(frame.data(), frame.data(), s.rows, s.cols, 3, 0, mask.data());
    benchmark::DoNotOptimize(frame.data());
  }
  // All pixels of the plane are counted, not just the 144 selected ones.
  SetPixels(state, s);
}
BENCHMARK(BM_MedianMaskInPlace)->Arg(0)->Arg(1);

}  // namespace
