// The capture road of the image pipeline on real windows at 96 x 96 and
// 64 x 64: the two capture segmenters, the five quantiser entries in use and
// the quality score, each with the pool's peak use of one call.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "fp_engine_state.h"
#include "fp_memory.h"
#include "fp_quality.h"
#include "fp_quant.h"
#include "fp_quant_water.h"
#include "fp_segment.h"
#include "host_data.h"

namespace {

// Run is the frame that the three benchmarks share. It builds the capture, opens a fresh pool,
// segments once to get a mask, makes one untimed call to read the pool's peak, and then times the
// same call in the loop. Each benchmark only passes a lambda that picks the buffers it needs from
// capture, mask and output. The pool lasts for one Run, so no pool memory may be kept between
// runs.
constexpr int kPool = 4 << 20;

// A calibrated 10-bit capture of a print window: ridges bright on a dark
// background.
std::vector<int16_t> Capture(int n) {
  const auto w = fp_bench::load_window("fvc2002/DB3_B/101_1.pgm", 100, 100, n, n);
  std::vector<int16_t> out(w.size());
  // Inverts and scales 8 bits to 10: a pixel of 0 becomes 1020 and one of 255 becomes 0.
  for (size_t i = 0; i < w.size(); ++i) out[i] = static_cast<int16_t>(4 * (255 - w[i]));
  return out;
}

struct Pool {
  // Held as 32-bit words so that the pool's start is aligned for them; kPool / 4 words make kPool
  // bytes.
  std::vector<uint32_t> region = std::vector<uint32_t>(kPool / 4);
  Pool() {
    fp_memory_reset();
    engine_state_reset();
    MemInit(region.data(), kPool);
  }
  // The destructor body runs before region is freed, so the pool is closed while its memory still
  // exists.
  ~Pool() { MemDestroy(); }
};

template <typename F>
void Run(benchmark::State& state, int n, F&& call) {
  const auto cap = Capture(n);
  if (cap.empty()) {
    state.SkipWithError(fp_bench::kMissingData);
    return;
  }
  Pool pool;
  std::vector<uint8_t> mask(n * n), out(n * n);
  // This mask comes from the general segmenter whichever function is measured. The peak is reset
  // afterwards so that this step does not count in it.
  fingerBackgroundSegEx(cap.data(), n, n, mask.data());
  resetMemoryPeakUsage();
  // Besides giving the peak, this call takes any first-use work out of the timed loop, which
  // BM_Quality relies on.
  call(cap, mask, out);
  state.counters["pool_peak_bytes"] = getMemoryPeakUsage();
  for (auto _ : state) {
    call(cap, mask, out);
    benchmark::DoNotOptimize(out.data());
  }
}

using QuantFn = int (*)(const int16_t*, uint32_t, uint32_t, uint32_t, uint8_t*, uint8_t*);

void BM_Quantiser(benchmark::State& state, QuantFn fn, int bins) {
  const int n = static_cast<int>(state.range(0));
  Run(state, n, [&](const std::vector<int16_t>& cap, std::vector<uint8_t>& mask,
                    std::vector<uint8_t>& out) {
    g_bin_num = bins;
    // The copy gives every iteration the same starting mask; its cost is part of the measured
    // time.
    std::vector<uint8_t> m = mask;  // the watershed entry narrows its mask
    fn(cap.data(), n, n, 1, out.data(), m.data());
  });
}

void BM_Segment(benchmark::State& state, void (*fn)(const int16_t*, int32_t, int32_t, uint8_t*)) {
  const int n = static_cast<int>(state.range(0));
  Run(state, n, [&](const std::vector<int16_t>& cap, std::vector<uint8_t>&,
                    std::vector<uint8_t>& out) { fn(cap.data(), n, n, out.data()); });
}

void BM_Quality(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Run(state, n, [&](const std::vector<int16_t>& cap, std::vector<uint8_t>& mask,
                    std::vector<uint8_t>& out) {
    // Static, so the quantised image outlives a single Run. It is rebuilt when the window size
    // changes, from 9216 bytes at 96 to 4096 at 64, and that happens in Run's untimed call. The
    // loop therefore times imgquality alone.
    static std::vector<uint8_t> quantised;
    if (quantised.size() != out.size()) {
      quantised.assign(out.size(), 0);
      std::vector<uint8_t> m = mask;
      fingerQuantationAndSeg_test(cap.data(), n, n, 1, quantised.data(), m.data());
    }
    benchmark::DoNotOptimize(imgquality(quantised.data(), n, n));
  });
}

// Each Arg is the side of the square window, and 8 is the value put in g_bin_num.
BENCHMARK_CAPTURE(BM_Quantiser, block_plain, fingerQuantationAndSeg_test, 8)->Arg(96)->Arg(64);
BENCHMARK_CAPTURE(BM_Quantiser, block_plain_self, fingerQuantationAndSeg_testself, 8)
    ->Arg(96)->Arg(64);
BENCHMARK_CAPTURE(BM_Quantiser, block_compensated, fingerQuantationAndSegCC_test, 8)
    ->Arg(96)->Arg(64);
BENCHMARK_CAPTURE(BM_Quantiser, block_compensated_self, fingerQuantationAndSegCC_testself, 8)
    ->Arg(96)->Arg(64);
BENCHMARK_CAPTURE(BM_Quantiser, watershed, fingerQuantationAndSeg, 8)->Arg(96)->Arg(64);
BENCHMARK_CAPTURE(BM_Segment, general, fingerBackgroundSegEx)->Arg(96)->Arg(64);
BENCHMARK_CAPTURE(BM_Segment, family_5771, fingerBackgroundSegEx5771)->Arg(96)->Arg(64);
BENCHMARK(BM_Quality)->Arg(96)->Arg(64);

}  // namespace
