// The frame pipeline's descrambling and calibration stages on one 96 x 96
// frame (and the other sensor sizes), and the k-value fits over ten
// captures.  Frames come from a real print window of the FVC2002 DB3_B set
// (FP_HOST_DATA), scrambled and packed as the chips send them; a missing
// print skips the case.  The pool's peak per call is reported as a counter.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fp_calibrate.h"
#include "fp_cipher.h"
#include "fp_descramble.h"
#include "fp_engine_state.h"
#include "fp_math.h"
#include "fp_memory.h"
#include "host_data.h"
#include "sensorhost/codec.h"

namespace {

constexpr int kPool = 0x600000;

struct Pool {
  std::vector<uint32_t> region = std::vector<uint32_t>(kPool / 4);
  Pool() {
    fp_memory_reset();
    engine_state_reset();
    finger_meminit(region.data(), kPool);
  }
  ~Pool() {
    finger_memdestroy();
    fp_memory_reset();
    engine_state_reset();
  }
};

// A rows x cols window of 101_1.pgm as 10-bit pixels (x 4 plus a level),
// or empty when the set is missing.
std::vector<uint16_t> window10(int rows, int cols) {
  const std::string path = fp_bench::host_data_file("fvc2002/DB3_B/101_1.pgm");
  if (path.empty()) return {};
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  int w = 0, h = 0, maxv = 0;
  std::vector<uint16_t> out;
  if (std::fscanf(f, "P5 %d %d %d", &w, &h, &maxv) == 3 && std::fgetc(f) != EOF && w >= cols &&
      h >= rows) {
    std::vector<uint8_t> img(static_cast<size_t>(w) * h);
    if (std::fread(img.data(), 1, img.size(), f) == img.size()) {
      const int top = (h - rows) / 2, left = (w - cols) / 2;
      for (int r = 0; r < rows; r++) {
        for (int c = 0; c < cols; c++) {
          out.push_back(static_cast<uint16_t>(img[(top + r) * w + left + c] * 3 + 100));
        }
      }
    }
  }
  std::fclose(f);
  return out;
}

int pool_used() {
  int all = 0, free_bytes = 0, used = 0;
  getMemoryUsageStaus(&all, &free_bytes, &used);
  return used;
}

// Peak bytes (headers included) the measured calls took beyond what the
// pool held before them.
void start_peak(int* base) {
  *base = pool_used();
  resetMemoryPeakUsage();
}

bool skip_without(benchmark::State& state, const std::vector<uint16_t>& px) {
  if (!px.empty()) return false;
  state.SkipWithError("print set missing: set FP_HOST_DATA");
  return true;
}

// Descrambling one frame slot in place with the cipher object, as the
// frame pipeline does, by module id (16-bit pixels; 0x5741 packed).
void BM_DescrambleFrame(benchmark::State& state) {
  const int rows = 96, cols = 96;
  const auto id = static_cast<uint16_t>(state.range(0));
  const std::vector<uint16_t> px = window10(rows, cols);
  if (skip_without(state, px)) return;
  Pool pool;
  std::vector<uint8_t> frame(px.size() * 2);
  std::memcpy(frame.data(), px.data(), frame.size());
  sensorhost::scramble(frame.data(), frame.size(), id);
  std::vector<uint8_t> work(frame.size());
  int base = 0;
  start_peak(&base);
  for (auto _ : state) {
    std::memcpy(work.data(), frame.data(), frame.size());
    fpCipher* obj = fp_cipher_new(id, false);
    if (obj == nullptr) {
      state.SkipWithError("cipher object refused");
      return;
    }
    obj->InvCipher_0.get()(obj, work.data(), static_cast<int>(work.size()));
    obj->DestroyAES.get()(&obj);
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frame.size());
  state.counters["pool_peak"] = getMemoryPeakUsage() - base;
}
BENCHMARK(BM_DescrambleFrame)->Arg(0x5771)->Arg(0x5702)->Arg(0x4552);

// cv_invciper_data on a 5741 frame: descrambling and unpacking the 10-bit
// data into the frame's own 16-bit pixels.
void BM_InvciperPacked5741(benchmark::State& state) {
  const int rows = 96, cols = 96;
  const std::vector<uint16_t> px = window10(rows, cols);
  if (skip_without(state, px)) return;
  Pool pool;
  const int len = rows * cols * 2, n = len * 5 / 8;
  std::vector<uint8_t> frame(len, 0);
  sensorhost::pack10(px.data(), px.size(), frame.data(), n);
  sensorhost::scramble(frame.data(), n, 0x5741);
  std::vector<uint8_t> work(len);
  int base = 0;
  start_peak(&base);
  for (auto _ : state) {
    std::memcpy(work.data(), frame.data(), len);
    if (cv_invciper_data(work.data(), len, static_cast<int16_t>(0x5741)) != 1) {
      state.SkipWithError("cv_invciper_data refused");
      return;
    }
    benchmark::DoNotOptimize(work.data());
  }
  state.counters["pool_peak"] = getMemoryPeakUsage() - base;
}
BENCHMARK(BM_InvciperPacked5741);

// cv_cryption_data on a navigation-sized burst of 8-bit frames.
void BM_CryptionBurst(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0)), flen = 48 * 48;
  Pool pool;
  std::vector<uint8_t> burst(static_cast<size_t>(frames) * flen);
  for (size_t i = 0; i < burst.size(); i++) burst[i] = static_cast<uint8_t>(i * 131 + 7);
  for (int f = 0; f < frames; f++) sensorhost::scramble(burst.data() + f * flen, flen, 0x5771);
  std::vector<uint8_t> work(burst.size());
  const auto len = static_cast<int32_t>(burst.size());
  for (auto _ : state) {
    std::memcpy(work.data(), burst.data(), burst.size());
    if (cv_cryption_data(work.data(), len, work.data(), static_cast<uint32_t>(len),
                         (frames << 16) | 8, 0x5771) != 1) {
      state.SkipWithError("cv_cryption_data refused");
      return;
    }
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * burst.size());
}
BENCHMARK(BM_CryptionBurst)->Arg(1)->Arg(20);

// calbrateByAGC of one frame at each sensor size.
void BM_CalibrateByAGC(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  const std::vector<uint16_t> px = window10(rows, cols);
  if (skip_without(state, px)) return;
  Pool pool;
  std::vector<float> k(px.size());
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<float>(static_cast<int>(i % 17) - 8) * 0.01f;
  std::vector<int16_t> img(px.size());
  int base = 0;
  start_peak(&base);
  for (auto _ : state) {
    for (size_t i = 0; i < px.size(); i++) img[i] = static_cast<int16_t>(px[i]);
    if (calbrateByAGC(img.data(), 2.0f, 1.5f, 1.0f, 1.0f, 0, 0, 8, cols, rows, k.data()) != 0) {
      state.SkipWithError("calbrateByAGC refused");
      return;
    }
    benchmark::DoNotOptimize(img.data());
  }
  state.counters["pool_peak"] = getMemoryPeakUsage() - base;
}
BENCHMARK(BM_CalibrateByAGC)
    ->Args({96, 96})
    ->Args({80, 80})
    ->Args({64, 64})
    ->Args({128, 72})
    ->Args({56, 52});

// The fits over ten captures at N = 96 and 128 (the first fit runs once per
// device; the refit every fifteen captures).
void fit_bench(benchmark::State& state, bool first) {
  const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  const int n = 10, npix = rows * cols;
  Pool pool;
  std::vector<float> planes(static_cast<size_t>(n) * npix);
  std::vector<uint32_t> entries;
  for (int j = 0; j < n; j++) {
    for (int i = 0; i < npix; i++) {
      planes[j * npix + i] = static_cast<float>(((i * 7919 + j * 104729) % 201) - 100) * 0.5f;
    }
    const uint32_t e[7] = {fp_float_bits(1.0f + 0.25f * j), fp_float_bits(2.0f),
                           fp_float_bits(1.0f), fp_float_bits(1.0f), 0, 0,
                           static_cast<uint32_t>(j)};
    entries.insert(entries.end(), e, e + 7);
  }
  std::vector<float> k(npix);
  int base = 0;
  start_peak(&base);
  for (auto _ : state) {
    const int32_t r = first ? CalculteKByAGCfirst(planes.data(), n, cols, rows, entries.data(), k.data())
                            : CalculteKByAGC(planes.data(), n, cols, rows, entries.data(), k.data());
    if (r != 0) {
      state.SkipWithError("fit refused");
      return;
    }
    benchmark::DoNotOptimize(k.data());
  }
  state.counters["pool_peak"] = getMemoryPeakUsage() - base;
}
void BM_FirstFit(benchmark::State& state) { fit_bench(state, true); }
void BM_Refit(benchmark::State& state) { fit_bench(state, false); }
BENCHMARK(BM_FirstFit)->Args({96, 96})->Args({128, 72})->Args({128, 128})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Refit)->Args({96, 96})->Args({128, 128});

}  // namespace
