// Block quantisation of a calibrated 16-bit capture.
#include "fp_quant.h"

#include "fp_channel.h"
#include "fp_engine_state.h"
#include "fp_filter.h"
#include "fp_integral.h"
#include "fp_kernel_util.h"
#include "fp_linear.h"
#include "fp_maindir.h"
#include "fp_math.h"
#include "fp_pool_room.h"

using fp_kernel::release;
using fp_kernel::satS16;
using fp_kernel::scratch;

namespace {

// The plain kind takes block directions before enhancement, the other two after it. Those two
// differ in one step: channel_compensated evens out the channels first when there is more than
// one.
enum class Pipeline { plain, channel_compensated, compensated_self };

// The factor 0.0625 in quantise is 1/16 and has to follow this size.
constexpr int kBlock = 16;
// quantTapOffset limits offsets to this margin, so a tap from an edge pixel still lands inside the
// bordered planes.
constexpr int kBorder = 10;    // margin of the bordered planes
constexpr int kReach = 5;      // taps k = -5 .. 5
// There are 11 taps along the ridge and 11 across it, 22 in all.
constexpr int kTaps = 2 * (2 * kReach + 1);
constexpr int16_t kTop = 1023;

// Subtracts from every pixel the mean of its column.
void removeColumnMeans(float* f, int32_t width, int32_t height) {
  // The height must be at least 1, which quantise checks before it gets here.
  const float inv = 1.0f / static_cast<float>(height);
  for (int32_t c = 0; c < width; ++c) {
    float s = 0.0f;
    for (int32_t r = 0; r < height; ++r) s = s + f[static_cast<int64_t>(r) * width + c];
    const float mean = s * inv;
    for (int32_t r = 0; r < height; ++r) {
      float& v = f[static_cast<int64_t>(r) * width + c];
      v = v - mean;
    }
  }
}

// Gaussian 1.0 / 7, Laplacian 7 scaled by -1, Gaussian 1.5 / 3, stretch onto
// 0..1023.
void enhance(float* f, int32_t width, int32_t height) {
  // All four steps work in place and their order matters: the stretch comes last because the
  // envelopes start from the limits 0 and 1023.
  gaussFilter_32f(f, height, width, f, 1.0f, 7, static_cast<uint32_t>(-1));
  laplacianf(f, height, width, f, 7, -1.0f);
  gaussFilter_32f(f, height, width, f, 1.5f, 3, static_cast<uint32_t>(-1));
  normallize_32(f, width, height, f, 0, 1023);
}

// The pointers start as null, so releaseAll can run on a partly filled set when an allocation
// fails.
struct Planes {
  int16_t* e = nullptr;     // copy of the input, later the rounded enhanced image
  float* f = nullptr;       // the image being filtered
  float* gx = nullptr;      // gradients, later the smoothed lower envelope
  float* gy = nullptr;      //            and the smoothed upper envelope
  int16_t* mx = nullptr;    // upper envelope
  int16_t* mn = nullptr;    // lower envelope
  int16_t* px = nullptr;    // E with a border of 0
  int16_t* pn = nullptr;    // E with a border of 1023
  int32_t* row0 = nullptr;  // block bounds
  int32_t* row1 = nullptr;
  int32_t* col0 = nullptr;
  int32_t* col1 = nullptr;
  float* dirs = nullptr;    // (e_x, e_y) per block

  void releaseBordered() {
    release(row1, row0, col1, col0, pn, px);
    // Clearing the pointers lets releaseAll call this again after the early release without giving
    // the same memory back twice.
    px = pn = nullptr;
    row0 = row1 = col0 = col1 = nullptr;
  }
  void releaseAll() {
    releaseBordered();
    release(dirs, mn, mx, gy, gx, f, e);
  }
};

// The block directions steer a local maximum and minimum around each pixel, and the pixel is then
// stretched between the two. The output is written in the last step alone, so a return of -1
// leaves it unchanged.
int quantise(Pipeline kind, const int16_t* input, uint32_t uw, uint32_t uh, uint8_t* output,
             const uint8_t* mask) {
  if (output == nullptr || input == nullptr || mask == nullptr) return -1;
  // The upper limit keeps the bordered width and height within 32 bits.
  if (uw < 1 || uh < 1 || uw > INT32_MAX - 2 * kBorder || uh > INT32_MAX - 2 * kBorder) return -1;
  const int32_t width = static_cast<int32_t>(uw), height = static_cast<int32_t>(uh);
  const int64_t n = static_cast<int64_t>(width) * height;
  const int32_t bw = width + 2 * kBorder, bh = height + 2 * kBorder;
  const int64_t bn = static_cast<int64_t>(bw) * bh;
  // Partial blocks count: a height of 100 gives 6.25, so 7 block rows, the last one covering rows
  // 96 to 99.
  const int32_t brows = fp_trunc_i32(cv_ceil(static_cast<float>(height) * 0.0625f));
  const int32_t bcols = fp_trunc_i32(cv_ceil(static_cast<float>(width) * 0.0625f));

  Planes w;
  w.e = scratch<int16_t>(n, false);
  w.f = scratch<float>(n, false);
  w.gx = scratch<float>(n, false);
  w.gy = scratch<float>(n, false);
  w.mx = scratch<int16_t>(n, false);
  w.mn = scratch<int16_t>(n, false);
  w.px = scratch<int16_t>(bn, false);
  w.pn = scratch<int16_t>(bn, false);
  w.row0 = scratch<int32_t>(brows);
  w.row1 = scratch<int32_t>(brows);
  w.col0 = scratch<int32_t>(bcols);
  w.col1 = scratch<int32_t>(bcols);
  w.dirs = scratch<float>(2 * static_cast<int64_t>(brows) * bcols);
  if (!w.e || !w.f || !w.gx || !w.gy || !w.mx || !w.mn || !w.px || !w.pn || !w.row0 || !w.row1 ||
      !w.col0 || !w.col1 || !w.dirs || !fp_pipeline::poolHasRoom(fp_pipeline::kernelRoom(height, width))) {
    w.releaseAll();
    return -1;
  }

  // 1 and 2: the copies, the block bounds, a cleared direction table.
  for (int64_t p = 0; p < n; ++p) {
    w.e[p] = input[p];
    w.f[p] = static_cast<float>(w.e[p]);
  }
  for (int32_t i = 0; i < brows; ++i) {
    w.row0[i] = kBlock * i;
    w.row1[i] = kBlock * i + kBlock < height ? kBlock * i + kBlock : height;
  }
  for (int32_t j = 0; j < bcols; ++j) {
    w.col0[j] = kBlock * j;
    w.col1[j] = kBlock * j + kBlock < width ? kBlock * j + kBlock : width;
  }

  // Block directions; the plain pipeline leaves out the last row and column.
  auto directions = [&](bool whole_blocks) {
    // The gradients use gx and gy, which step 9 reuses for the envelopes, so the directions must
    // be finished before then.
    filter_1x3(w.f, height, width, w.gx);
    filter_3x1(w.f, height, width, w.gy);
    const int32_t last_row = whole_blocks ? height : height - 1;
    const int32_t last_col = whole_blocks ? width : width - 1;
    for (int32_t i = 0; i < brows; ++i) {
      for (int32_t j = 0; j < bcols; ++j) {
        const int32_t r0 = w.row0[i], c0 = w.col0[j];
        const int32_t rows = (r0 + kBlock < last_row ? r0 + kBlock : last_row) - r0;
        const int32_t cols = (c0 + kBlock < last_col ? c0 + kBlock : last_col) - c0;
        const int64_t at = static_cast<int64_t>(r0) * width + c0;
        mainDir(w.gx + at, w.gy + at, rows, cols, width,
                w.dirs + 2 * (static_cast<int64_t>(i) * bcols + j));
      }
    }
  };

  // 3 to 5.
  const bool channels = g_bin_num > 1;
  if (kind == Pipeline::plain) {
    if (channels) removeColumnMeans(w.f, width, height);
    // The filters that follow overwrite f, so the directions have to be taken here to reflect the
    // image before smoothing.
    directions(false);
    // The weights add up to 1, so the filter does not change the mean level.
    static const float kVertical[3] = {0.4f, 0.2f, 0.4f};
    filter_2d(w.f, height, width, w.f, kVertical, 3, 1);
    enhance(w.f, width, height);
  } else {
    if (kind == Pipeline::channel_compensated && channels) {
      fpcancelChannelDifferent(w.f, w.f, uw, uh, static_cast<uint32_t>(g_bin_num), 0);
    }
    enhance(w.f, width, height);
    directions(true);
  }

  // 6: E, rounded half away from zero.
  for (int64_t p = 0; p < n; ++p) w.e[p] = satS16(fp_round_i32(w.f[p]));

  // 7: envelopes and the bordered copies.
  for (int64_t p = 0; p < n; ++p) {
    w.mx[p] = 0;
    w.mn[p] = kTop;
  }
  // A border of 0 cannot raise a maximum and a border of 1023 cannot lower a minimum, so taps
  // outside the image have no influence. That is why two bordered copies are needed.
  expandImage_16Ex(reinterpret_cast<const uint16_t*>(w.e), height, width,
                   reinterpret_cast<uint16_t*>(w.px), bh, bw, 0, 0);
  expandImage_16Ex(reinterpret_cast<const uint16_t*>(w.e), height, width,
                   reinterpret_cast<uint16_t*>(w.pn), bh, bw, 0, static_cast<uint16_t>(kTop));

  // 8: the oriented envelopes, block by block, through precomputed taps.
  for (int32_t i = 0; i < brows; ++i) {
    for (int32_t j = 0; j < bcols; ++j) {
      const float* d = w.dirs + 2 * (static_cast<int64_t>(i) * bcols + j);
      const float ex = d[0], ey = d[1];
      const int32_t r0 = w.row0[i], c0 = w.col0[j];
      int64_t tap[kTaps];
      int t = 0;
      for (int k = -kReach; k <= kReach; ++k) {
        // Along the ridge, then across it.
        const int32_t ar = quantTapOffset(r0, k, ey), ac = quantTapOffset(c0, k, ex);
        const int32_t br = quantTapOffset(r0, k, ex), bc = quantTapOffset(c0, -k, ey);
        tap[t++] = static_cast<int64_t>(ar) * bw + ac;
        tap[t++] = static_cast<int64_t>(br) * bw + bc;
      }
      for (int32_t r = r0; r < w.row1[i]; ++r) {
        // Base skips the border, and the taps were built with the bordered stride bw, so they are
        // valid in px and pn but not in the unbordered planes.
        const int64_t base = static_cast<int64_t>(r + kBorder) * bw + kBorder;
        for (int32_t c = c0; c < w.col1[j]; ++c) {
          int16_t hi = 0, lo = kTop;
          // Both lines include k = 0, so the pixel itself is among the taps and lies between its
          // own raw envelopes.
          for (int q = 0; q < kTaps; ++q) {
            const int16_t vx = w.px[base + c + tap[q]];
            const int16_t vn = w.pn[base + c + tap[q]];
            if (vx > hi) hi = vx;
            if (vn < lo) lo = vn;
          }
          w.mx[static_cast<int64_t>(r) * width + c] = hi;
          w.mn[static_cast<int64_t>(r) * width + c] = lo;
        }
      }
    }
  }
  // The bordered planes are no longer needed, so their memory goes back to the pool before the box
  // filters run.
  w.releaseBordered();

  // 9: smoothed envelopes.
  for (int64_t p = 0; p < n; ++p) {
    w.gx[p] = static_cast<float>(w.mn[p]);
    w.gy[p] = static_cast<float>(w.mx[p]);
  }
  // Smoothing evens out the envelopes across pixels and blocks. A pixel may then lie outside them,
  // which is why step 10 handles values below and above the range.
  boxfilter_32fc1(w.gx, height, width, w.gx, 6);
  boxfilter_32fc1(w.gy, height, width, w.gy, 6);

  // 10: the stretch between the envelopes.
  for (int64_t p = 0; p < n; ++p) {
    if (mask[p] == 0) {
      output[p] = 0;
      continue;
    }
    const int32_t v = w.e[p];
    const int32_t lo = static_cast<int16_t>(fp_trunc_sat<int16_t>(w.gx[p]));
    if (v < lo) {
      output[p] = 0;
      continue;
    }
    const int32_t hi = static_cast<int16_t>(fp_trunc_sat<int16_t>(w.gy[p]));
    if (v > hi) {
      output[p] = 255;
    } else if (hi == lo) {
      // This is reached just when the pixel equals both envelopes, and it avoids a division by
      // zero.
      output[p] = 0;
    } else {
      // The earlier tests leave lo <= v <= hi, so the result fits 0 .. 255. With lo = 200, hi =
      // 600 and v = 300 it is 63.75, truncated to 63.
      output[p] = static_cast<uint8_t>(
          fp_trunc_i32(static_cast<double>(v - lo) * 255.0 / static_cast<double>(hi - lo)));
    }
  }
  w.releaseAll();
  return 0;
}

}  // namespace

int32_t quantTapOffset(int32_t origin, int32_t k, float e) {
  // The origin is added before rounding and taken off afterwards, so it affects the result.
  // Truncation goes towards zero: k = -5 and e = 1 give -5 at origin 16, but -4 at origin 0, where
  // the sum is negative.
  const float t = static_cast<float>(origin) + static_cast<float>(k) * e;
  int32_t off = fp_trunc_i32(static_cast<double>(t) + 0.5) - origin;
  // Unit directions keep every offset within 5; anything else stays inside
  // the bordered planes.
  if (off > kBorder) off = kBorder;
  if (off < -kBorder) off = -kBorder;
  return off;
}

int fingerQuantationAndSeg_test(const int16_t* input, uint32_t width, uint32_t height,
                                uint32_t /*reserved*/, uint8_t* output, uint8_t* mask) {
  return quantise(Pipeline::plain, input, width, height, output, mask);
}

int fingerQuantationAndSeg_testself(const int16_t* input, uint32_t width, uint32_t height,
                                    uint32_t /*reserved*/, uint8_t* output, uint8_t* mask) {
  // This runs the same pipeline as fingerQuantationAndSeg_test, so a change to the plain kind
  // affects both entry points.
  return quantise(Pipeline::plain, input, width, height, output, mask);
}

int fingerQuantationAndSegCC_test(const int16_t* input, uint32_t width, uint32_t height,
                                  uint32_t /*reserved*/, uint8_t* output, uint8_t* mask) {
  // With g_bin_num at 1 or below the channel step is skipped, and the steps are those of
  // fingerQuantationAndSegCC_testself.
  return quantise(Pipeline::channel_compensated, input, width, height, output, mask);
}

int fingerQuantationAndSegCC_testself(const int16_t* input, uint32_t width, uint32_t height,
                                      uint32_t /*reserved*/, uint8_t* output, uint8_t* mask) {
  // The channel step is left out here whatever g_bin_num holds.
  return quantise(Pipeline::compensated_self, input, width, height, output, mask);
}
