// Quantisation with its own watershed segmentation.
#include "fp_quant_water.h"

#include "fp_filter.h"
#include "fp_integral.h"
#include "fp_kernel_util.h"
#include "fp_linear.h"
#include "fp_maindir.h"
#include "fp_math.h"
#include "fp_pool_room.h"
#include "fp_water.h"

using fp_kernel::release;
using fp_kernel::satS16;
using fp_kernel::scratch;

namespace {

constexpr int kReach = 5;

struct Variant {
  float sigma1;
  float sigma2;
  float band_lo;
  float band_hi;
  float cap;
  int32_t radius;
};
constexpr Variant kPlain{2.0f, 1.0f, 0.95f, 1.05f, 0.1f, 2};
constexpr Variant kCompensated{1.0f, 0.5f, 0.9f, 1.1f, 0.2f, 3};

// trunc(x) in 0 .. width - 1 and trunc(y) in 0 .. height - 1, tested on the
// floats themselves (NaN is never inside).
inline bool inside(float x, float y, int32_t width, int32_t height) {
  return x > -1.0f && x < static_cast<float>(width) && y > -1.0f && y < static_cast<float>(height);
}

// Truncated coordinate, kept on the line 0 .. len - 1.
inline int32_t onLine(float v, int32_t len) {
  if (!(v > -1.0f)) return 0;
  if (!(v < static_cast<float>(len))) return len - 1;
  return static_cast<int32_t>(v);
}

// The walk of one pixel (see quantWalk); calls visit(x, y) for every visited
// position from k_lo to k_hi.
template <typename Visit>
inline void walk(int32_t r, int32_t c, float dx, float dy, int32_t width, int32_t height,
                 int32_t* k_lo, int32_t* k_hi, Visit&& visit) {
  const float x0 = static_cast<float>(c) + 0.5f, y0 = static_cast<float>(r) + 0.5f;
  const float sx = 5.0f * dx, sy = 5.0f * dy;
  // From the far end at k = -5 upwards; the first inside position starts
  // the visited ones.
  float lx = static_cast<float>(static_cast<double>(x0) - static_cast<double>(sx));
  float ly = static_cast<float>(static_cast<double>(y0) - static_cast<double>(sy));
  int32_t lo = -kReach;
  while (lo < 0 && !inside(lx, ly, width, height)) {
    lx = lx + dx;
    ly = ly + dy;
    ++lo;
  }
  // From the far end at k = 5 downwards.
  float hx = static_cast<float>(static_cast<double>(x0) + static_cast<double>(sx));
  float hy = static_cast<float>(static_cast<double>(y0) + static_cast<double>(sy));
  int32_t hi = kReach;
  while (hi > 0 && !inside(hx, hy, width, height)) {
    hx = hx - dx;
    hy = hy - dy;
    --hi;
  }
  *k_lo = lo;
  *k_hi = hi;
  // Reads stay on the image even where rounding would step just off it.
  for (int32_t k = lo; k <= hi; ++k) {
    visit(onLine(lx, width), onLine(ly, height));
    lx = lx + dx;
    ly = ly + dy;
  }
}

// Column means (over the rows) or row means (over the columns) removed from
// E, each difference truncated toward zero.
void removeMeans16(int16_t* e, int32_t width, int32_t height, bool columns) {
  const int32_t lines = columns ? width : height;
  const int32_t len = columns ? height : width;
  const int64_t step = columns ? width : 1;
  const float inv = 1.0f / static_cast<float>(len);
  for (int32_t l = 0; l < lines; ++l) {
    int16_t* first = e + (columns ? l : static_cast<int64_t>(l) * width);
    float s = 0.0f;
    for (int32_t i = 0; i < len; ++i) s = s + static_cast<float>(first[i * step]);
    const float mean = s * inv;
    for (int32_t i = 0; i < len; ++i) {
      first[i * step] = satS16(fp_trunc_i32(static_cast<float>(first[i * step]) - mean));
    }
  }
}

int quantiseWater(const Variant& var, const int16_t* input, uint32_t uw, uint32_t uh,
                  uint8_t* output, uint8_t* mask) {
  if (input == nullptr || output == nullptr || mask == nullptr) return -1;
  if (uw < 1 || uh < 1 || uw > INT32_MAX / 2 || uh > INT32_MAX / 2) return -1;
  const int32_t width = static_cast<int32_t>(uw), height = static_cast<int32_t>(uh);
  const int64_t n = static_cast<int64_t>(width) * height;
  const int32_t bcols = (width >> 4) + 1, brows = (height >> 4) + 1;

  int16_t* e = scratch<int16_t>(n, false);
  float* f = scratch<float>(n, false);
  float* gx = scratch<float>(n, false);
  float* gy = scratch<float>(n, false);
  float* dirs = scratch<float>(2 * static_cast<int64_t>(brows) * bcols);
  int16_t* mx = scratch<int16_t>(n, false);
  int16_t* mn = scratch<int16_t>(n, false);
  int32_t* col_block = scratch<int32_t>(width, false);
  int32_t* row_block = scratch<int32_t>(height, false);
  auto release_all = [&] { release(row_block, col_block, mn, mx, dirs, gy, gx, f, e); };
  if (!e || !f || !gx || !gy || !dirs || !mx || !mn || !col_block || !row_block ||
      !fp_pipeline::poolHasRoom(fp_pipeline::waterSegmentRoom(height, width))) {
    release_all();
    return -1;
  }

  // 1 and 2: copies, then the column means removed from F.
  for (int64_t p = 0; p < n; ++p) {
    e[p] = input[p];
    f[p] = static_cast<float>(e[p]);
  }
  const float inv_h = 1.0f / static_cast<float>(height);
  for (int32_t c = 0; c < width; ++c) {
    float s = 0.0f;
    for (int32_t r = 0; r < height; ++r) s = s + f[static_cast<int64_t>(r) * width + c];
    const float mean = s * inv_h;
    for (int32_t r = 0; r < height; ++r) {
      float& v = f[static_cast<int64_t>(r) * width + c];
      v = v - mean;
    }
  }

  // 3 and 4: block directions; the last row and column never take part.
  filter_1x3(f, height, width, gx);
  filter_3x1(f, height, width, gy);
  for (int32_t i = 0; i < brows; ++i) {
    const int32_t r0 = 16 * i < height - 1 ? 16 * i : height - 1;
    const int32_t r1 = 16 * i + 16 < height - 1 ? 16 * i + 16 : height - 1;
    for (int32_t j = 0; j < bcols; ++j) {
      const int32_t c0 = 16 * j < width - 1 ? 16 * j : width - 1;
      const int32_t c1 = 16 * j + 16 < width - 1 ? 16 * j + 16 : width - 1;
      const int64_t at = static_cast<int64_t>(r0) * width + c0;
      mainDir(gx + at, gy + at, r1 - r0, c1 - c0, width,
              dirs + 2 * (static_cast<int64_t>(i) * bcols + j));
    }
  }

  // 5 and 6: enhancement and rounding into E.
  gaussFilter_32f(f, height, width, f, var.sigma1, 7, static_cast<uint32_t>(-1));
  laplacian(f, height, width, f, 7, -1);
  normallize_32(f, width, height, f, 0, 1023);
  gaussFilter_32f(f, height, width, f, var.sigma2, 3, static_cast<uint32_t>(-1));
  for (int64_t p = 0; p < n; ++p) e[p] = satS16(fp_round_i32(f[p]));

  // 7: the mask narrowed by the gradient segmentation of E.
  if (!fp_pipeline::waterSegment16(e, width, height, mask, var.band_lo, var.band_hi, var.cap)) {
    release_all();
    return -1;
  }

  // 8 to 11.
  removeMeans16(e, width, height, true);
  removeMeans16(e, width, height, false);
  normallize_16(e, height, width, e, 0, 1023);
  for (int64_t p = 0; p < n; ++p) {
    mx[p] = 0;
    mn[p] = 1023;
  }

  // 12: the oriented extremes, per pixel, along both walks.
  for (int32_t c = 0; c < width; ++c) col_block[c] = c >> 4;
  for (int32_t r = 0; r < height; ++r) row_block[r] = r >> 4;
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t c = 0; c < width; ++c) {
      const int64_t p = static_cast<int64_t>(r) * width + c;
      const float* d = dirs + 2 * (static_cast<int64_t>(row_block[r]) * bcols + col_block[c]);
      int16_t hi = e[p], lo = e[p];
      for (int side = 0; side < 2; ++side) {
        // Along the ridge (e_x, e_y), then across it (-e_y, e_x).
        const float dx = side == 0 ? d[0] : -d[1];
        const float dy = side == 0 ? d[1] : d[0];
        int32_t k_lo = 0, k_hi = 0;
        walk(r, c, dx, dy, width, height, &k_lo, &k_hi, [&](int32_t x, int32_t y) {
          const int16_t v = e[static_cast<int64_t>(y) * width + x];
          if (v > hi) hi = v;
          if (v < lo) lo = v;
        });
      }
      mx[p] = hi;
      mn[p] = lo;
    }
  }

  // 13: the final stretch.
  const bool ok = fp_pipeline::suppressAndStretch(e, mx, mn, output, mask, height, width, var.radius);
  release_all();
  return ok ? 0 : -1;
}

}  // namespace

void quantWalk(int32_t r, int32_t c, float dx, float dy, int32_t width, int32_t height,
               int32_t* k_lo, int32_t* k_hi, int32_t* xs, int32_t* ys) {
  int32_t i = 0;
  walk(r, c, dx, dy, width, height, k_lo, k_hi, [&](int32_t x, int32_t y) {
    if (xs != nullptr && ys != nullptr) {
      xs[i] = x;
      ys[i] = y;
    }
    ++i;
  });
}

int fingerQuantationAndSeg(const int16_t* input, uint32_t width, uint32_t height,
                           uint32_t /*reserved*/, uint8_t* output, uint8_t* mask) {
  return quantiseWater(kPlain, input, width, height, output, mask);
}

int fingerQuantationAndSegCC(const int16_t* input, uint32_t width, uint32_t height,
                             uint32_t /*reserved*/, uint8_t* output, uint8_t* mask) {
  return quantiseWater(kCompensated, input, width, height, output, mask);
}
