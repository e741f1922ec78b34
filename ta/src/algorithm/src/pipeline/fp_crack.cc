// Surface crack detection (see fp_crack.h).
#include "fp_crack.h"

#include <cstring>

#include "fp_cipher.h"
#include "fp_engine_state.h"
#include "fp_frame_pipeline.h"
#include "fp_memory.h"

namespace {

// Decides from the first two frames of a capture whether a pixel pattern looks like a crack. Each
// frame is descrambled in a private copy, unpacked where needed and cut to 10-bit values. Pixels
// dark in some frame are masked out, and a histogram of the frame difference sets a cutoff. Pixels
// above it are checked against presurfinfo, which carries the candidates from one evaluated call
// to the next.
constexpr uint16_t kPackedId = 0x5741;

}  // namespace

int32_t cv_detect_crack(const uint16_t* capture, int32_t frames, int32_t cols, int32_t rows,
                        uint16_t module_id, int32_t threshold) {
  if (!capture) return -1;
  if (frames < 2 || cols <= 0 || rows <= 0) return -1;
  const int64_t n = static_cast<int64_t>(cols) * rows;
  const int64_t total = n * 2 * frames;
  if (total > 0x7FFFFFFF) return -1;
  // The history map follows the frame pipeline's long-lived planes: made for
  // this pixel count, made anew after a capture of another size.
  if (fp_prepare_capture_planes(cols, rows, module_id) != 1 || !presurfinfo) return -1;

  // Packed data holds 4 pixels in 5 bytes at the start of a 2 * n byte frame slot, so 8 pixels use
  // 10 of 16 bytes.
  const int64_t frame_bytes = module_id == kPackedId ? (5 * n) / 4 : 2 * n;
  auto* work = static_cast<uint16_t*>(finger_malloc(static_cast<int>(total), 0));
  auto* mask = static_cast<uint8_t*>(finger_malloc(static_cast<int>(n), 1));
  auto* packed = module_id == kPackedId
                     ? static_cast<uint8_t*>(finger_malloc(static_cast<int>(frame_bytes), 0))
                     : nullptr;
  // The cipher is made only when the buffers exist, so one null test covers a shortage of any
  // block.
  fpCipher* cipher = (work && mask && (module_id != kPackedId || packed))
                         ? fp_cipher_new(module_id, false)
                         : nullptr;
  if (!cipher) {
    finger_free(packed);
    finger_free(mask);
    finger_free(work);
    return -1;
  }
  std::memcpy(work, capture, static_cast<size_t>(total));
  for (int32_t f = 0; f < frames; ++f) {
    uint16_t* px = work + f * n;
    auto* bytes = reinterpret_cast<unsigned char*>(px);
    _InvCipher_0(cipher, bytes, static_cast<int>(frame_bytes));
    if (module_id == kPackedId) {
      // 10-bit unpacking of whole 5-byte groups.
      std::memcpy(packed, bytes, static_cast<size_t>(frame_bytes));
      // Zeroing gives pixels outside a whole group the value 0: with n = 6, one group fills four
      // and two stay 0.
      std::memset(px, 0, static_cast<size_t>(2 * n));
      const int64_t groups = frame_bytes / 5;
      for (int64_t g = 0; g < groups && 4 * g + 3 < n; ++g) {
        const uint8_t* b = packed + 5 * g;
        px[4 * g] = static_cast<uint16_t>(b[0] * 4 + (b[4] >> 6));
        px[4 * g + 1] = static_cast<uint16_t>(b[1] * 4 + ((b[4] >> 4) & 3));
        px[4 * g + 2] = static_cast<uint16_t>(b[2] * 4 + ((b[4] >> 2) & 3));
        px[4 * g + 3] = static_cast<uint16_t>(b[3] * 4 + (b[4] & 3));
      }
    }
    // This bound keeps the histogram index below within 0 to 255.
    for (int64_t i = 0; i < n; ++i)
      if (px[i] > 1023) px[i] = 0;
  }
  _DestroyAES(&cipher);

  std::memset(mask, 1, static_cast<size_t>(n));
  for (int32_t f = 0; f < frames; ++f) {
    const uint16_t* px = work + f * n;
    for (int64_t i = 0; i < n; ++i)
      if (static_cast<int16_t>(px[i]) < threshold) mask[i] = 0;
  }
  const uint16_t* f0 = work;
  const uint16_t* f1 = work + n;
  uint32_t hist[256] = {};
  int64_t used = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (!mask[i]) continue;
    ++used;
    // A difference of 0 falls in bin 128, and each bin spans 8 levels.
    ++hist[(f0[i] + 1024 - f1[i]) >> 3];
  }
  int32_t result = 1;
  // With under 80% of pixels usable the result is 1 and the history stays as it was.
  if (static_cast<double>(used) >= 0.8 * static_cast<double>(n)) {
    float s = 0.0f;
    for (int b = 0; b < 256; ++b) s += static_cast<float>(static_cast<int64_t>(b) * hist[b]);
    const int64_t quarter = used / 4, three = (3 * used) / 4;
    int q1 = 0, q3 = 0;
    bool q3_found = false;
    int64_t run = 0;
    for (int b = 0; b < 256; ++b) {
      run += hist[b];
      if (run < quarter) q1 = b;
      if (!q3_found && run > three) {
        q3 = b;
        q3_found = true;
      }
    }
    const float mean = s / static_cast<float>(used) * 8.0f - 1024.0f;
    // If all differences are 0, q1 is 127 and q3 is 128 (given at least 4 used pixels), so t = 0 +
    // 8.8 * 2 = 17.6.
    const double t = static_cast<double>(mean) + 1.1 * 8.0 * (q3 + 1 - q1);
    int64_t candidates = 0, persistent = 0;
    for (int64_t i = 0; i < n; ++i) {
      const auto d = static_cast<int16_t>(f0[i] - f1[i]);
      if (mask[i] && static_cast<double>(d) > t) {
        ++candidates;
        if (presurfinfo[i] == 1) ++persistent;
        presurfinfo[i] = 1;
      } else {
        // Clearing here makes persistence mean consecutive evaluated calls.
        presurfinfo[i] = 0;
      }
    }
    result = (persistent <= 50 || candidates <= 200) ? 1 : -2;
  }
  finger_free(packed);
  finger_free(mask);
  finger_free(work);
  return result;
}
