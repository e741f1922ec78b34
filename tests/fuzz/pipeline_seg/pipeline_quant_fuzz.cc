// A capture as the chip hands it over, through the pipeline: one of the two
// capture segmenters, one of the four block quantisers or the two watershed
// quantisers, and (unless skipped) the quality score of its output.
//
// Input: width byte, height byte (each 1 + b % 20), a selector byte (bits
// 0-1 the channel count 1, 4 or 8; bits 2-4 the quantiser, modulo 6; bit 5
// the segmenter; bit 6 skips the quality score), then 16-bit little-endian samples row by row (repeated
// when the input is short, zero when it is empty).
// Must hold: no crash or sanitizer report; every entry succeeds with room in
// the pool and gives back all it took; masks hold only 0 and 255; the
// watershed quantisers only narrow the mask and leave background pixels 0;
// quality scores lie in 0..99.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fp_engine_state.h"
#include "fp_memory.h"
#include "fp_quality.h"
#include "fp_quant.h"
#include "fp_quant_water.h"
#include "fp_segment.h"
#include "fuzz_check.h"

namespace {

constexpr int kPoolSize = 4 << 20;
std::vector<uint32_t>* g_region = nullptr;

int poolUsed() {
  int all = 0, free_bytes = 0, used = 0;
  getMemoryUsageStaus(&all, &free_bytes, &used);
  return used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_region == nullptr) {
    g_region = new std::vector<uint32_t>(kPoolSize / 4);
    MemDestroy();
    FUZZ_CHECK(MemInit(g_region->data(), kPoolSize) == 0);
  }
  const int w = 1 + (size > 0 ? data[0] : 0) % 20;
  const int h = 1 + (size > 1 ? data[1] : 0) % 20;
  const uint8_t select = size > 2 ? data[2] : 0;
  static const int kChannels[3] = {1, 4, 8};
  g_bin_num = kChannels[(select & 3) % 3];
  const size_t n = static_cast<size_t>(w) * h;
  std::vector<int16_t> frame(n, 0);
  const size_t samples = size > 3 ? (size - 3) / 2 : 0;
  for (size_t i = 0; i < n && samples > 0; ++i) {
    const size_t s = 3 + 2 * (i % samples);
    frame[i] = static_cast<int16_t>(data[s] | (data[s + 1] << 8));
  }
  const int before = poolUsed();

  std::vector<uint8_t> seg(n, 7);
  if (select & 0x20) {
    fingerBackgroundSegEx5771(frame.data(), w, h, seg.data());
  } else {
    fingerBackgroundSegEx(frame.data(), w, h, seg.data());
  }
  for (uint8_t b : seg) FUZZ_CHECK(b == 0 || b == 255);

  using QuantFn = int (*)(const int16_t*, uint32_t, uint32_t, uint32_t, uint8_t*, uint8_t*);
  const QuantFn quantisers[6] = {fingerQuantationAndSeg_test, fingerQuantationAndSeg_testself,
                                 fingerQuantationAndSegCC_test, fingerQuantationAndSegCC_testself,
                                 fingerQuantationAndSeg, fingerQuantationAndSegCC};
  const int which = ((select >> 2) & 7) % 6;
  std::vector<uint8_t> out(n), mask = seg;
  FUZZ_CHECK(quantisers[which](frame.data(), w, h, 1, out.data(), mask.data()) == 0);
  for (size_t i = 0; i < n; ++i) {
    // The block quantisers only read the mask; the watershed ones narrow it.
    FUZZ_CHECK(which >= 4 ? (mask[i] == 0 || (mask[i] == 255 && seg[i])) : mask[i] == seg[i]);
    FUZZ_CHECK(mask[i] || out[i] == 0);
  }
  if (!(select & 0x40)) {
    const int q = imgquality(out.data(), w, h);
    FUZZ_CHECK(q >= 0 && q <= 99);
  }
  FUZZ_CHECK(poolUsed() == before);
  engine_state_reset();
  return 0;
}
