// Two test images as a chip answers them, through the bad-point pixel test
// and block score.  Byte 0 of the input picks the geometry, byte 1 the chip
// family; the rest fills frame A then frame B (repeated when short).
// Whatever the pixels: no fault, a result word of at most 200 pixels whose
// count matches the marks when fewer than 200 are bad, marks only inside the
// 5-pixel border, and a block score no larger than 10 per listed pixel.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "fuzz_check.h"
#include "vx_badpoint.h"
#include "vx_device.h"

namespace {
struct Geometry {
  int cols, rows;
};
constexpr Geometry kGeometries[] = {{24, 16}, {11, 11}, {10, 30}, {40, 33}, {64, 12}};
constexpr uint16_t kFamilies[] = {0x5721, 0x5771, 0x5702, 0x5741, 0x5773};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const Geometry g = kGeometries[data[0] % std::size(kGeometries)];
  m_fingerprint_device = fingerprint_device{};
  m_fingerprint_device.device_id = kFamilies[data[1] % std::size(kFamilies)];
  g_device = (data[1] & 0x80) ? nullptr : &m_fingerprint_device;
  const size_t npix = size_t(g.cols) * g.rows;
  std::vector<uint16_t> a(npix), b(npix);
  const uint8_t* px = data + 2;
  const size_t n = size - 2;
  for (size_t i = 0; i < npix; ++i) {
    a[i] = uint16_t(px[(2 * i) % n] | px[(2 * i + 1) % n] << 8);
    b[i] = uint16_t(px[(2 * npix + 2 * i) % n] | px[(2 * npix + 2 * i + 1) % n] << 8);
  }
  std::vector<uint8_t> map(npix, 0);
  g_pBadpoints = map.data();
  g_badpoints_size = uint32_t(npix);
  const int r = ic_badpoint_lens_calc_diff_v2(a.data(), b.data(), g.cols, g.rows);
  g_pBadpoints = nullptr;
  g_badpoints_size = 0;
  g_device = nullptr;
  FUZZ_CHECK(r >= 0);
  const int pixels = r & 0xFF, blocks = r >> 8;
  FUZZ_CHECK(pixels <= 200 && blocks <= 10 * pixels);
  size_t marks = 0;
  for (int y = 0; y < g.rows; ++y) {
    for (int x = 0; x < g.cols; ++x) {
      const uint8_t m = map[size_t(y) * g.cols + x];
      FUZZ_CHECK(m == 0 || m == 0xFF);
      if (m == 0) continue;
      FUZZ_CHECK(x >= 5 && x <= g.cols - 6 && y >= 5 && y <= g.rows - 6);
      ++marks;
    }
  }
  FUZZ_CHECK(marks < 200 ? size_t(pixels) == marks : pixels == 200);
  return 0;
}
