// cv_allimages_navigation fed with a driver's burst.  Input: byte 0 the
// frame count (0..23, so the path of more than 20 frames is reached), byte 1 the rows, byte 2 the columns (0..71 each),
// byte 3 the mode (signed), byte 4 the mounting angle in steps of 45 degrees
// and, in its high bits, the fewest frames; the rest is the frame data,
// repeated to fill count x rows x cols bytes.  The navigation parameters are
// reset before each input (a turned burst sets the 90-degree compensation for
// good).
#include <cstdint>
#include <cstring>
#include <vector>

#include "fp_nav.h"
#include "fp_nav_decide.h"
#include "fuzz_check.h"
#include "fuzz_pool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const int base = fp_fuzz::pool_used();
  cv_navigation_reset_parameters();
  const int count = data[0] % 24;
  const int rows = data[1] % 72;
  const int cols = data[2] % 72;
  const int mode = static_cast<int8_t>(data[3]);
  cv_navigation_set_rotate_angle((data[4] & 7) * 45u);
  cv_navigation_set_min_frame_num(3 + (data[4] >> 5));
  const size_t bytes = static_cast<size_t>(count) * rows * cols;
  std::vector<uint8_t> frames(bytes + 1);
  const uint8_t* src = data + 5;
  const size_t n = size - 5;
  for (size_t i = 0; i < bytes; ++i) frames[i] = src[i % n];
  frames[bytes] = 0x5A;  // guard byte past the burst
  const std::vector<uint8_t> before = frames;

  int32_t result = -3;
  const int ret = cv_allimages_navigation(bytes ? frames.data() : nullptr, count, rows, cols,
                                          &result, mode);
  FUZZ_CHECK(ret == 1 || ret == -1);
  FUZZ_CHECK(result == 0 || result == 1 || result == 2 || result == 3 || result == 4 ||
             result == 7);
  if (ret == -1) {
    FUZZ_CHECK(result == 7);
    FUZZ_CHECK(frames == before);  // refused before any frame changed
  }
  if (mode < 0 || mode > 2) FUZZ_CHECK(result == 4 || result == 7);
  FUZZ_CHECK(frames[bytes] == 0x5A);
  FUZZ_CHECK(fp_fuzz::pool_used() == base);
  cv_navigation_reset_parameters();
  return 0;
}
