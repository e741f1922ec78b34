// Foreground masks of a calibrated 16-bit frame.
#include "fp_segment.h"

#include <cstdlib>

#include "fp_filter.h"
#include "fp_integral.h"
#include "fp_kernel_util.h"
#include "fp_math.h"
#include "fp_morph.h"
#include "fp_orient.h"
#include "fp_pool_room.h"

using fp_kernel::release;
using fp_kernel::scratch;
using fp_pipeline::kernelRoom;
using fp_pipeline::poolHasRoom;

namespace {

// The structuring element handed to the morphology kernels: they need one
// to exist but do not read it, so one rectangle of ones serves every window.
constexpr int kElementSide = 25;

// The kernels take their window from the size arguments, so this block of 625 bytes is simply
// built on the stack by each call that needs one.
struct Element {
  uint8_t cells[kElementSide * kElementSide];
  Element() { getStructuringMorpho(cells, kElementSide, kElementSide, 0); }
};

// Maximum filter k1 x k1, then minimum filter k2 x k2, in place.
void closeMask(uint8_t* mask, int32_t width, int32_t height, int k1, int k2) {
  // With offsets -k/2 .. k-1-k/2, sizes 20 then 25 turn a solid run a..b into a-9..b+10 and then
  // into a+3..b-2. A k2 larger than k1 therefore trims the outline as well as closing gaps.
  const Element el;
  dilate(mask, height, width, mask, el.cells, k1, k1);
  erode(mask, height, width, mask, el.cells, k2, k2);
}

}  // namespace

void fingerBackgroundSegEx(const int16_t* frame, int32_t width, int32_t height, uint8_t* mask) {
  if (frame == nullptr || mask == nullptr) return;
  const int64_t n = static_cast<int64_t>(width) * height;
  if (width < 1 || height < 1) return;
  int16_t* norm = scratch<int16_t>(n, false);
  // The room is tested with the plane already held and before the first write to mask, so a
  // shortage leaves the caller's mask as it was.
  if (!norm || !poolHasRoom(kernelRoom(height, width))) {
    release(norm);
    return;
  }
  normallize_16(frame, width, height, norm, 0, 255);
  for (int64_t p = 0; p < n; ++p) {
    // value - 41 as an unsigned 16-bit number: 41 .. 254 pass.
    const uint16_t d = static_cast<uint16_t>(norm[p] - 41);
    // One unsigned compare tests both ends: 40 gives -1, which wraps to 65535, and 255 gives 214,
    // so both fail. The very top of the stretched range is background too.
    mask[p] = d <= 213 ? 255 : 0;
  }
  release(norm);
  closeMask(mask, width, height, 20, 25);
}

void fingerBackgroundSegEx5771(const int16_t* frame, int32_t width, int32_t height,
                               uint8_t* mask) {
  if (frame == nullptr || mask == nullptr) return;
  if (width < 1 || height < 1) return;
  const int64_t n = static_cast<int64_t>(width) * height;
  float* resid = scratch<float>(n, false);
  uint8_t* g = scratch<uint8_t>(n, false);
  int32_t* tA = scratch<int32_t>(n);
  int32_t* tB = scratch<int32_t>(n);
  if (!resid || !g || !tA || !tB || !poolHasRoom(kernelRoom(height, width))) {
    release(tB, tA, g, resid);
    return;
  }
  const float inv_w = 1.0f / static_cast<float>(width);
  for (int32_t r = 0; r < height; ++r) {
    const int16_t* s = frame + static_cast<int64_t>(r) * width;
    float* d = resid + static_cast<int64_t>(r) * width;
    // Taking each row's own mean off removes brightness steps between rows, which the vertical
    // derivative would otherwise see as edges. A row 10, 20, 30 becomes -10, 0, 10.
    float sum = 0.0f;
    for (int32_t c = 0; c < width; ++c) sum = sum + static_cast<float>(s[c]);
    const float mean = sum * inv_w;
    for (int32_t c = 0; c < width; ++c) d[c] = static_cast<float>(s[c]) - mean;
  }
  normallize_32(resid, width, height, resid, 0, 255);
  for (int64_t p = 0; p < n; ++p) {
    const int32_t v = fp_trunc_i32(resid[p]);
    // The clamp comes before the narrowing cast because a byte would wrap: 256 would turn into 0
    // and -1 into 255.
    g[p] = static_cast<uint8_t>(v > 255 ? 255 : (v < 0 ? 0 : v));
  }
  sobelOrient3x3(g, tA, tB, height, width);
  for (int64_t p = 0; p < n; ++p) {
    // The magnitudes are added in 64 bits, since two 32-bit values can sum past the 32-bit range.
    // A pixel needs both tests: strong gradients on a dark spot (g of 80 or less) stay background.
    const int64_t energy = std::llabs(tA[p]) + std::llabs(tB[p]);
    mask[p] = (energy >= 3500 && g[p] > 80) ? 255 : 0;
  }
  release(tB, tA, g, resid);
  // Sizes 15 then 20 turn a solid run a..b into a-7..b+7 and then into a+3..b-2.
  closeMask(mask, width, height, 15, 20);
}

void fingerBackgroundSeg(const int16_t* frame, int32_t width, int32_t height, uint8_t* mask) {
  if (frame == nullptr || mask == nullptr) return;
  if (width < 1 || height < 1) return;
  // The threshold below writes straight into mask, with no work plane between, so the room has to
  // be known before that loop starts.
  if (!poolHasRoom(kernelRoom(height, width))) return;
  const int64_t n = static_cast<int64_t>(width) * height;
  for (int64_t p = 0; p < n; ++p) mask[p] = frame[p] >= 50 ? 255 : 0;
  const Element el;
  dilate(mask, height, width, mask, el.cells, 11, 11);
  erode(mask, height, width, mask, el.cells, 11, 11);
  // The 11 x 11 pair gives a solid region its own outline back; this extra pass then takes 2
  // pixels off every side.
  erode(mask, height, width, mask, el.cells, 5, 5);
}

void fingerSegment(const int16_t* frame, int32_t width, int32_t height, uint8_t* mask) {
  if (frame == nullptr || mask == nullptr) return;
  if (width < 1 || height < 1) return;
  const int64_t n = static_cast<int64_t>(width) * height;
  // Five extra lines on each side. The window reaches 3 pixels out and its inclusive integral
  // needs one line more, so the corner indices r + 1 and r + 8 stay inside for every frame pixel.
  const int32_t erows = height + 10, ecols = width + 10;
  const int64_t en = static_cast<int64_t>(erows) * ecols;
  int16_t* copy = scratch<int16_t>(n, false);
  int16_t* expanded = scratch<int16_t>(en, false);
  float* values = scratch<float>(en, false);
  float* sums = scratch<float>(en, false);
  float* squares = scratch<float>(en, false);
  if (!copy || !expanded || !values || !sums || !squares ||
      !poolHasRoom(kernelRoom(height, width))) {
    release(squares, sums, values, expanded, copy);
    return;
  }
  for (int64_t p = 0; p < n; ++p) copy[p] = frame[p];
  normallize_16(copy, width, height, copy, 0, 255);
  expandImage_16(copy, height, width, expanded, erows, ecols);
  for (int64_t p = 0; p < en; ++p) values[p] = static_cast<float>(expanded[p]);
  integralImage_f(values, sums, erows, ecols);
  // The squares overwrite the values in place, so the plain integral has to be taken before this
  // loop.
  for (int64_t p = 0; p < en; ++p) values[p] = values[p] * values[p];
  integralImage_f(values, squares, erows, ecols);

  // The 7 x 7 window of frame pixel (r, c) covers expanded rows r + 2 .. r + 8
  // and columns c + 2 .. c + 8; the inclusive integral images give its sums
  // from the corners (r + 1, c + 1) and (r + 8, c + 8).
  auto box = [ecols](const float* I, int32_t r, int32_t c) {
    const float a = I[static_cast<int64_t>(r + 8) * ecols + (c + 8)];
    const float b = I[static_cast<int64_t>(r + 1) * ecols + (c + 8)];
    const float d = I[static_cast<int64_t>(r + 8) * ecols + (c + 1)];
    const float e = I[static_cast<int64_t>(r + 1) * ecols + (c + 1)];
    return ((a - b) - d) + e;
  };
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t c = 0; c < width; ++c) {
      const float s = box(sums, r, c);
      // Working with 49 Q - S^2 avoids two divisions per pixel. With 24 samples of 0 and 25 of 40,
      // S = 1000 and Q = 40000, giving 960000, a variance near 400: foreground. A uniform window
      // gives 0.
      const float q = box(squares, r, c);
      // 49 Q - S^2 > 150 x 49^2: the window's variance exceeds 150.
      mask[static_cast<int64_t>(r) * width + c] = (49.0f * q - s * s > 360150.0f) ? 255 : 0;
    }
  }
  release(squares, sums, values, expanded, copy);
  closeMask(mask, width, height, 7, 7);
}
