// Frame measures and the own finger test of the second TA.
#include "tfp_measure.h"

#include <string.h>

#include "tfp_log.h"

namespace {

// Computes simple statistics over raw 16-bit frames and decides from them whether a finger covers
// the sensor. The functions keep no state and build on two pixel readers: word() gives all 16
// bits, level() only the low 12. Functions without a size parameter take the full 96 x 96 frame
// for granted, so their buffers must be that large.
constexpr int kPixels = 96 * 96;

uint16_t word(const uint8_t* f, int i) { return uint16_t(f[2 * i] | f[2 * i + 1] << 8); }
// The top four bits are masked off: bytes 0x34 0xF2 give 0x234, or 564.
int level(const uint8_t* f, int i) { return f[2 * i] + 256 * (f[2 * i + 1] & 0x0F); }

}  // namespace

int32_t convertBe2LeBit16(uint8_t* dst, const uint8_t* src, int32_t rows, int32_t columns) {
  if (!dst || !src) return 130;
  const int64_t n = rows > 0 && columns > 0 ? int64_t(rows) * columns : 0;
  for (int64_t i = 0; i < n; ++i) {
    // Both bytes are read before either is written, so src and dst may be the same buffer.
    const uint8_t hi = src[2 * i], lo = src[2 * i + 1];
    dst[2 * i] = lo;
    dst[2 * i + 1] = hi;
  }
  return 0;
}

uint16_t computeImgMeanVar(const uint8_t* frame, uint32_t length) {
  const uint32_t n = length / 2;
  if (!frame || n == 0) return 0;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += uint64_t(level(frame, int(i)));
  return uint16_t(sum / n);
}

int32_t imageDvalue(const uint8_t* frame1, const uint8_t* frame2, int32_t length) {
  const int32_t n = length / 2;
  if (!frame1 || !frame2 || n <= 0) return 0;
  int64_t sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int d = level(frame1, i) - level(frame2, i);
    // Absolute values keep opposite changes from cancelling: +10 and -10 average to 10.
    sum += d < 0 ? -d : d;
  }
  return int32_t(sum / n);
}

int32_t tfp_calc_cover(const uint8_t* frame, const int16_t* plane) {
  if (!frame || !plane) return 0;
  int32_t count = 0;
  for (int i = 0; i < kPixels; ++i)
    if (int16_t(word(frame, i)) > plane[i]) ++count;
  // Half the pixels above the plane, 4608, gives 0, and all of them gives -100.
  return 100 - (200 * count) / kPixels;
}

int32_t checkBadPixel(const uint8_t* frame) {
  if (!frame) return -1;
  int white = 0, black = 0;
  for (int i = 0; i < kPixels; ++i) {
    // The whole word is compared, so any bit above the low 12 counts the pixel as white.
    const uint16_t w = word(frame, i);
    if (w >= 0xFD0) ++white;
    else if (w <= 0xA0) ++black;
  }
  tfp_log("checkBadPixel WhiteBadNum = [%d], BlackBadNum = [%d]", white, black);
  return white + black >= 501 ? white + black : 0;
}

GR_MOVE_FLAG tfp_is_finger(const int16_t* plane, const uint8_t* frame, int32_t rows, int32_t columns,
                           int32_t finger_down) {
  if (!plane || !frame || rows <= 0 || columns <= 0) return GR_MOVE_BAD_PARAM;
  const int32_t n = rows * columns;
  int64_t plane_sum = 0, frame_sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    // Both sums work in units of 16 raw counts, so the limits 50 and 15 below stand for about 800
    // and 240.
    plane_sum += plane[i] >> 4;
    frame_sum += word(frame, i) >> 4;
  }
  const int64_t plane_mean = plane_sum / n, frame_mean = frame_sum / n;
  if (frame_mean < 50) return GR_NOT_FINGER;
  // A frame clearly darker than the plane on average settles it without the pixel count.
  if (plane_mean - frame_mean > 15) return GR_IS_FINGER;

  int32_t count = 0;
  const int32_t left = columns / 4;
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < columns; ++c) {
      const int32_t i = r * columns + c;
      const int32_t d = int32_t(plane[i]) - int32_t(word(frame, i));
      // The left quarter, columns 0 to 23 of 96, counts from a smaller drop than the rest.
      if (d > (c < left ? 192 : 256)) ++count;
    }
  tfp_log("%s isFingerDown = %d, count = %d", "tfp_is_finger", finger_down, count);
  int32_t limit;
  // With finger_down at 1, more darkened pixels are required for the finger answer.
  if (rows == 96) limit = finger_down == 1 ? 3000 : 2500;
  else if (rows == 80) limit = finger_down == 1 ? 2500 : 2000;
  else return GR_MOVE_BAD_PARAM;
  return count > limit ? GR_IS_FINGER : GR_NOT_FINGER;
}

int32_t isImageEmpty(const uint8_t* buffer, int32_t length) {
  if (!buffer) return -1;
  int32_t differ = 0;
  for (int32_t i = 0; i < length; ++i)
    if (buffer[i] != 0xFF && ++differ >= 2000) return 0;
  return -1;
}

uint8_t computeImgSpecValue(const uint8_t* frame) {
  if (!frame) return 0;
  uint32_t sum = 0;
  for (int run = 0; run < 3; ++run)
    for (int i = 0; i < 112; ++i) sum += frame[2576 + run * 2688 + i];
  // 16 x 21 is 336, the number of bytes summed, so this is their mean. The last one read is byte
  // 8063.
  return uint8_t(sum / 16 / 21);
}

void transposeImageBit16(uint16_t* frame, int32_t width, int32_t height) {
  if (!frame || width <= 0 || height <= 0 || int64_t(width) * height > kPixels) return;
  // Writing in place would overwrite pixels not yet moved, hence the copy. With width 3 and height
  // 2, word 2 moves to word 4.
  uint16_t copy[kPixels];
  memcpy(copy, frame, size_t(width) * size_t(height) * 2);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) frame[x * height + y] = copy[y * width + x];
}
