// Gradient segmentation and the final local-contrast stretch.
#include "fp_water.h"

#include <cstring>

#include "fp_filter.h"
#include "fp_kernel_util.h"
#include "fp_linear.h"
#include "fp_math.h"
#include "fp_morph.h"
#include "fp_pool_room.h"

using fp_kernel::release;
using fp_kernel::scratch;

namespace {

// sqrt(s) as s times the fast inverse square root with one Newton step.
float fastSqrt(float s) {
  // Shifting the float's bits right halves its exponent, and subtracting from the constant negates
  // it, which gives a first guess at 1/sqrt(s). The Newton step brings the error to about 0.2
  // percent. For s = 0 the guess is large but finite, so the product s * y is 0 without a special
  // case.
  const uint32_t bits = 0x5F3759DFu - static_cast<uint32_t>(static_cast<int32_t>(fp_float_bits(s)) >> 1);
  const float y0 = fp_bits_float(bits);
  const float y = y0 * (1.5f - 0.5f * s * y0 * y0);
  return s * y;
}

// The shared steps; `f` already holds the image as floats (and is consumed).
bool segmentFromFloats(float* f, int32_t width, int32_t height, uint8_t* mask, bool stretch,
                       float band_lo, float band_hi, float cap, float* m3, float* m11,
                       float* ratio, float* dx, float* dy, uint8_t* result) {
  // Two planes serve twice. ratio holds R until both derivatives are taken, then the gradient
  // magnitude; result holds the flat flags until the threshold is known, then the segmentation.
  // Reordering the loops would read the wrong contents.
  const int64_t n = static_cast<int64_t>(width) * height;
  if (stretch) normallize_32(f, width, height, f, 0, 255);
  boxfilter_32fc1(f, height, width, m3, 3);
  boxfilter_32fc1(f, height, width, m11, 11);
  int64_t flat = 0;
  for (int64_t p = 0; p < n; ++p) {
    // The sum is formed in double because 1e-6 would vanish beside a single-precision mean such as
    // 100. It keeps the quotient finite where the 11 x 11 mean is 0; if both means are 0, R is 0
    // and the pixel is not flat.
    const float r = static_cast<float>(static_cast<double>(m3[p]) / (static_cast<double>(m11[p]) + 1e-6));
    ratio[p] = r;
    const bool is_flat = r > band_lo && r < band_hi;
    result[p] = is_flat ? 1 : 0;
    flat += is_flat ? 1 : 0;
  }
  // The weights sum to 0, so a constant R gives no response, while a ramp of 0.01 per pixel gives
  // 0.06 in magnitude. The sign does not matter, as the responses are squared.
  static const float kDeriv[5] = {-1.0f, -1.0f, 0.0f, 1.0f, 1.0f};
  filter_2d(ratio, height, width, dx, kDeriv, 1, 5);
  filter_2d(ratio, height, width, dy, kDeriv, 5, 1);
  float flat_sum = 0.0f;
  for (int64_t p = 0; p < n; ++p) {
    const float s = dx[p] * dx[p] + dy[p] * dy[p];
    const float g = fastSqrt(s);
    ratio[p] = g;
    if (result[p]) flat_sum = flat_sum + g;
  }
  // The cap stands when no pixel is flat, which also avoids dividing by 0. With a cap of 0.1, a
  // flat mean of 0.04 gives the threshold 0.04 and a mean of 0.3 gives 0.1.
  float threshold = cap;
  if (flat > 0) {
    const float mean = flat_sum / static_cast<float>(flat);
    if (mean <= cap) threshold = mean;
  }
  // Equality passes, so a threshold of 0 marks every pixel.
  for (int64_t p = 0; p < n; ++p) result[p] = ratio[p] >= threshold ? 255 : 0;
  uint8_t element[49];
  getStructuringMorpho(element, 7, 7, 0);
  dilate(result, height, width, result, element, 7, 7);
  erode(result, height, width, result, element, 7, 7);
  // The closing ran on result alone, so the edges of the caller's mask had no part in it. This
  // merge can clear foreground but cannot add any.
  for (int64_t p = 0; p < n; ++p) {
    if (mask[p] != 0) mask[p] = result[p];
  }
  return true;
}

// Takes every plane and checks the kernels' room before the first step, so false means the mask
// was not touched. All paths past the argument test leave through the one release, including those
// where a request failed.
template <typename T>
bool waterSegment(const T* image, int32_t width, int32_t height, uint8_t* mask, bool stretch,
                  float band_lo, float band_hi, float cap) {
  if (image == nullptr || mask == nullptr || width < 1 || height < 1) return false;
  const int64_t n = static_cast<int64_t>(width) * height;
  float* f = scratch<float>(n, false);
  float* m3 = scratch<float>(n, false);
  float* m11 = scratch<float>(n, false);
  float* ratio = scratch<float>(n, false);
  float* dx = scratch<float>(n, false);
  float* dy = scratch<float>(n, false);
  uint8_t* result = scratch<uint8_t>(n, false);
  bool ok = false;
  if (f && m3 && m11 && ratio && dx && dy && result &&
      fp_pipeline::poolHasRoom(fp_pipeline::kernelRoom(height, width))) {
    for (int64_t p = 0; p < n; ++p) f[p] = static_cast<float>(image[p]);
    ok = segmentFromFloats(f, width, height, mask, stretch, band_lo, band_hi, cap, m3, m11, ratio,
                           dx, dy, result);
  }
  release(result, dy, dx, ratio, m11, m3, f);
  return ok;
}

}  // namespace

namespace fp_pipeline {

bool waterSegment16(const int16_t* image, int32_t width, int32_t height, uint8_t* mask,
                    float band_lo, float band_hi, float cap) {
  return waterSegment(image, width, height, mask, true, band_lo, band_hi, cap);
}

// Six float planes and one byte plane make 25 bytes per pixel, so a new plane in waterSegment must
// be added here too. The quantiser tests this figure before it starts work.
int64_t waterSegmentRoom(int64_t rows, int64_t cols) {
  return 25 * rows * cols + 8 * 32 + kernelRoom(rows, cols);
}

bool suppressAndStretch(const int16_t* E, int16_t* MX, int16_t* MN, uint8_t* output,
                        const uint8_t* mask, int32_t height, int32_t width, int32_t radius) {
  if (!E || !MX || !MN || !output || !mask || width < 1 || height < 1) return false;
  // A negative radius counts as 0, which makes the window a single pixel and leaves both envelopes
  // unchanged.
  const int32_t r = radius < 0 ? 0 : radius;
  const int64_t n = static_cast<int64_t>(width) * height;
  // Reflect-101 index tables over the whole padded lines, as integers, so
  // planes of any size are read inside.
  int32_t* ctab = scratch<int32_t>(static_cast<int64_t>(width) + 2 * r, false);
  int32_t* rtab = scratch<int32_t>(static_cast<int64_t>(height) + 2 * r, false);
  int16_t* tmx = scratch<int16_t>(n, false);
  int16_t* tmn = scratch<int16_t>(n, false);
  if (!ctab || !rtab || !tmx || !tmn) {
    release(tmn, tmx, rtab, ctab);
    return false;
  }
  // Entry q stands for coordinate q - r, so the window of pixel x is entries x .. x + 2r. With r =
  // 2, pixel 0 reads columns 2, 1, 0, 1, 2.
  for (int32_t q = 0; q < width + 2 * r; ++q) ctab[q] = borderInter(q - r, width);
  for (int32_t q = 0; q < height + 2 * r; ++q) rtab[q] = borderInter(q - r, height);
  // Row pass into the temporaries, then the column pass back; away from the
  // borders the window is read directly, near them through the tables.
  for (int32_t y = 0; y < height; ++y) {
    const int16_t* mxr = MX + static_cast<int64_t>(y) * width;
    const int16_t* mnr = MN + static_cast<int64_t>(y) * width;
    int16_t* tx = tmx + static_cast<int64_t>(y) * width;
    int16_t* tn = tmn + static_cast<int64_t>(y) * width;
    for (int32_t x = 0; x < width; ++x) {
      // Here lo gathers the minimum of the upper envelope MX and hi the maximum of the lower
      // envelope MN, so the pass draws the two together.
      int16_t lo, hi;
      if (x >= r && x + r < width) {
        lo = mxr[x - r];
        hi = mnr[x - r];
        for (int32_t q = x - r + 1; q <= x + r; ++q) {
          if (mxr[q] < lo) lo = mxr[q];
          if (mnr[q] > hi) hi = mnr[q];
        }
      } else {
        lo = mxr[ctab[x]];
        hi = mnr[ctab[x]];
        for (int32_t q = x + 1; q <= x + 2 * r; ++q) {
          if (mxr[ctab[q]] < lo) lo = mxr[ctab[q]];
          if (mnr[ctab[q]] > hi) hi = mnr[ctab[q]];
        }
      }
      tx[x] = lo;
      tn[x] = hi;
    }
  }
  for (int32_t y = 0; y < height; ++y) {
    // Writing back over MX and MN is sound because this pass reads only the temporaries. Reading
    // the planes themselves would feed rows already reduced into later windows.
    int16_t* mxr = MX + static_cast<int64_t>(y) * width;
    int16_t* mnr = MN + static_cast<int64_t>(y) * width;
    // First rows of the window, then the running minimum and maximum of
    // the others, a whole row at a time.
    const int16_t* tx0 = tmx + static_cast<int64_t>(rtab[y]) * width;
    const int16_t* tn0 = tmn + static_cast<int64_t>(rtab[y]) * width;
    for (int32_t x = 0; x < width; ++x) {
      mxr[x] = tx0[x];
      mnr[x] = tn0[x];
    }
    for (int32_t q = y + 1; q <= y + 2 * r; ++q) {
      const int16_t* tx = tmx + static_cast<int64_t>(rtab[q]) * width;
      const int16_t* tn = tmn + static_cast<int64_t>(rtab[q]) * width;
      for (int32_t x = 0; x < width; ++x) {
        if (tx[x] < mxr[x]) mxr[x] = tx[x];
        if (tn[x] > mnr[x]) mnr[x] = tn[x];
      }
    }
  }
  for (int64_t p = 0; p < n; ++p) {
    if (mask[p] == 0) {
      output[p] = 0;
      continue;
    }
    const int32_t v = E[p];
    // Halving widens the range below the local minimum, as hi does above the maximum. For
    // envelopes within 0..1023, lo is at most 511 and hi at least 512, so hi - lo is positive.
    const int32_t lo = MN[p] / 2;
    if (v < lo) {
      output[p] = 0;
      continue;
    }
    const int32_t hi = static_cast<int16_t>((MX[p] + 1024) / 2);
    if (v > hi) {
      output[p] = 255;
      continue;
    }
    // With MN = 200, MX = 800 and v = 500, lo is 100 and hi 912, so 400 * 255 / 812 = 125.6 gives
    // 125. The 1e-6 holds v = hi just under 255, so it becomes 254; only values above hi give 255.
    const double q = static_cast<double>((v - lo) * 255) / (static_cast<double>(hi - lo) + 1e-6);
    output[p] = static_cast<uint8_t>(fp_trunc_i32(q));
  }
  release(tmn, tmx, rtab, ctab);
  return true;
}

}  // namespace fp_pipeline

// Same band and cap as kPlain in the quantiser, so the two must change together. The success flag
// is dropped: a caller cannot tell an unprocessed mask from a refined one.
void fingerWaterSegmentUseGrad1(const int16_t* image, int32_t width, int32_t height,
                                uint8_t* mask) {
  waterSegment(image, width, height, mask, true, 0.95f, 1.05f, 0.1f);
}

void fingerWaterSegmentUseGrad(const int16_t* image, int32_t width, int32_t height,
                               uint8_t* mask) {
  waterSegment(image, width, height, mask, true, 0.9f, 1.1f, 0.2f);
}

// Without the stretch the result depends on the input's offset, because R is a quotient of means:
// 10 / 11 is 0.91, but with 100 added to both it is 0.99.
void fingerWaterSegmentUseGradf(const float* image, int32_t width, int32_t height,
                                uint8_t* mask) {
  waterSegment(image, width, height, mask, false, 0.9f, 1.1f, 0.2f);
}

// On failure MX, MN and output all keep their old contents, and this form does not report it.
void nonMaxsupress(const int16_t* E, int16_t* MX, int16_t* MN, uint8_t* output,
                   const uint8_t* mask, int32_t height, int32_t width, int32_t radius) {
  fp_pipeline::suppressAndStretch(E, MX, MN, output, mask, height, width, radius);
}
