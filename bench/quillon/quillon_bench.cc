// The second algorithm's smoothing and spectrum: quillonGB with the
// detector's kernel rows (0 to 3 on the doubled 192 x 192 base, 1 to 5 on
// 96 x 96 levels) and FOURIER of a 96 x 96 window.  Each case reports the
// peak heap use of one call (bytes and blocks) beside its time.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "quillon_fft.h"
#include "quillon_filter.h"
#include "quillon_heap.h"

namespace {

// A deterministic ridge-like 16-bit plane (8.8 pixels).
gIpImage* MakePlane16(int n) {
  gIpImage* m = mallocMatData(n, n, 2);
  auto* p = reinterpret_cast<uint16_t*>(m->data);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) p[y * n + x] = uint16_t((((x * 3 + y * 5) / 4) % 2 ? 180 : 70) << 8);
  return m;
}

void ReportPeak(benchmark::State& state, const GrHeapStats& before) {
  const GrHeapStats after = GR_heapStats();
  state.counters["peak_bytes"] = double(after.peakBytes - before.liveBytes);
  state.counters["peak_blocks"] = double(after.peakBlocks - before.liveBlocks);
}

void BM_quillonGB(benchmark::State& state) {
  const int n = int(state.range(0)), k = int(state.range(1));
  gIpImage* src = MakePlane16(n);
  gIpImage* dst = mallocMatData(n, n, 2);
  GR_resetHeapStats();
  const GrHeapStats before = GR_heapStats();
  for (auto _ : state) {
    const bool ok = quillonGB(src, dst, cvSize(-1, -1), k);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(dst->data[0]);
  }
  ReportPeak(state, before);
  freeMatData(src);
  freeMatData(dst);
}
BENCHMARK(BM_quillonGB)
    ->ArgNames({"size", "row"})
    ->Args({192, 0})->Args({192, 1})->Args({192, 2})->Args({192, 3})
    ->Args({96, 1})->Args({96, 2})->Args({96, 3})->Args({96, 4})->Args({96, 5});

void BM_FOURIER(benchmark::State& state) {
  gIpImage* img = mallocMatData(96, 96, 1);
  for (int i = 0; i < 96 * 96; ++i) img->data[i] = uint8_t((i * 37) ^ (i / 96 * 11));
  GR_resetHeapStats();
  const GrHeapStats before = GR_heapStats();
  for (auto _ : state) {
    int32_t ratio, amp, total = 0;
    const bool ok = Amplitude(img, &ratio, &amp, &total);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(ratio);
    benchmark::DoNotOptimize(amp);
  }
  ReportPeak(state, before);
  freeMatData(img);
}
BENCHMARK(BM_FOURIER);

}  // namespace
