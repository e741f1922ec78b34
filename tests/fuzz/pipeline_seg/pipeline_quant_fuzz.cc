// A capture as the chip hands it over, through the pipeline: both capture
// segmenters, the four block quantisers, both watershed quantisers and the
// quality score of every output.
//
// Input: width byte, height byte (each 1 + b % 40), channel-count byte
// (1, 4 or 8), then 16-bit little-endian samples row by row (repeated when
// the input is short, zero when it is empty).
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

namespace {

constexpr int kPoolSize = 4 << 20;
std::vector<uint32_t>* g_region = nullptr;

void require(bool ok) {
  if (!ok) std::abort();
}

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
    require(MemInit(g_region->data(), kPoolSize) == 0);
  }
  const int w = 1 + (size > 0 ? data[0] : 0) % 40;
  const int h = 1 + (size > 1 ? data[1] : 0) % 40;
  static const int kChannels[3] = {1, 4, 8};
  g_bin_num = kChannels[(size > 2 ? data[2] : 0) % 3];
  const size_t n = static_cast<size_t>(w) * h;
  std::vector<int16_t> frame(n, 0);
  const size_t samples = size > 3 ? (size - 3) / 2 : 0;
  for (size_t i = 0; i < n && samples > 0; ++i) {
    const size_t s = 3 + 2 * (i % samples);
    frame[i] = static_cast<int16_t>(data[s] | (data[s + 1] << 8));
  }
  const int before = poolUsed();

  std::vector<uint8_t> masks[2] = {std::vector<uint8_t>(n, 7), std::vector<uint8_t>(n, 7)};
  fingerBackgroundSegEx(frame.data(), w, h, masks[0].data());
  fingerBackgroundSegEx5771(frame.data(), w, h, masks[1].data());
  for (const auto& m : masks)
    for (uint8_t b : m) require(b == 0 || b == 255);

  using QuantFn = int (*)(const int16_t*, uint32_t, uint32_t, uint32_t, uint8_t*, uint8_t*);
  const QuantFn block[4] = {fingerQuantationAndSeg_test, fingerQuantationAndSeg_testself,
                            fingerQuantationAndSegCC_test, fingerQuantationAndSegCC_testself};
  std::vector<uint8_t> out(n);
  for (QuantFn fn : block) {
    std::vector<uint8_t> mask = masks[0];
    require(fn(frame.data(), w, h, 1, out.data(), mask.data()) == 0);
    require(mask == masks[0]);
    for (size_t i = 0; i < n; ++i) require(mask[i] || out[i] == 0);
    const int q = imgquality(out.data(), w, h);
    require(q >= 0 && q <= 99);
  }
  for (QuantFn fn : {fingerQuantationAndSeg, fingerQuantationAndSegCC}) {
    std::vector<uint8_t> mask = masks[1];
    require(fn(frame.data(), w, h, 1, out.data(), mask.data()) == 0);
    for (size_t i = 0; i < n; ++i) {
      require(mask[i] == 0 || mask[i] == 255);
      require(masks[1][i] || !mask[i]);
      require(mask[i] || out[i] == 0);
    }
    const int q = imgquality(out.data(), w, h);
    require(q >= 0 && q <= 99);
  }
  require(poolUsed() == before);
  engine_state_reset();
  return 0;
}
