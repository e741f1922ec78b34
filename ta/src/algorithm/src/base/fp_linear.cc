// Linear filters, weighted sums, box filters and resampling of raw planes.
#include "fp_linear.h"

#include "fp_filter.h"
#include "fp_kernel_util.h"
#include "fp_math.h"
#include "fp_orient.h"

using fp_kernel::release;
using fp_kernel::scratch;

namespace {

// The row offset is widened to 64 bits before the multiplication, so large planes do not overflow
// int.
inline int64_t at(int y, int x, int cols) { return static_cast<int64_t>(y) * cols + x; }

// Truncation toward zero of a float sum, kept as a float.
inline float truncf32(float v) { return static_cast<float>(fp_trunc_i32(v)); }

// Reflect-101 index table of the n + len - 1 positions -(n >> 1) .. len - 1 +
// (n - 1 - (n >> 1)) that an n-tap kernel anchored at n >> 1 reaches.
int32_t* reflectTable(int len, int n) {
  // Entry q stands for position q - h, so tap i of the output at position y reads tab[y + i] with
  // no further offset. With len 5 and n 3 the table is 1, 0, 1, 2, 3, 4, 3. The caller releases
  // the table.
  const int h = n >> 1;
  int32_t* tab = scratch<int32_t>(static_cast<int64_t>(len) + n - 1);
  if (!tab) return nullptr;
  for (int64_t q = 0; q < static_cast<int64_t>(len) + n - 1; ++q)
    tab[q] = borderInter(static_cast<int>(q - h), len);
  return tab;
}

}  // namespace

// Reads three interleaved samples per pixel, weighted 0.299, 0.587 and 0.114 in that order. The
// fraction is dropped, not rounded: samples 0, 10, 0 give 5.87 and are stored as 5.
void color2gray(const uint8_t* src, int rows, int cols, uint8_t* dst) {
  const int64_t n = static_cast<int64_t>(rows) * cols;
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t* p = src + 3 * i;
    const double g = p[0] * 0.299 + p[1] * 0.587 + p[2] * 0.114;
    dst[i] = static_cast<uint8_t>(fp_trunc_i32(g));
  }
}

float multiply_kernel(const float* a, const float* b, int n) {
  if (n < 1) return 0.0f;
  // The sum starts from the first product and adds the others in index order. Float addition
  // depends on order, so reordering the loop can change the last bits of the result.
  float s = b[0] * a[0];
  for (int i = 1; i < n; ++i) s = s + b[i] * a[i];
  return s;
}

void filter_2d(const float* src, int rows, int cols, float* dst, const float* kernel, int krows,
               int kcols) {
  if (!src || !dst || !kernel) return;
  if (rows < 1 || cols < 1 || krows < 1 || kcols < 1) return;
  // Clearing the low bit gives equal margins of krows >> 1 rows above and below: 3 taps add 2
  // rows, 4 taps add 4. Output row y then reads padded rows y to y + krows - 1, which puts the
  // anchor at tap krows >> 1. Columns work the same way.
  const int prows = rows + (krows & ~1);
  const int pcols = cols + (kcols & ~1);
  float* pad = scratch<float>(static_cast<int64_t>(prows) * pcols);
  if (!pad) return;
  // The whole source is in the padded copy before the first output is
  // written, so src may be dst.
  expandImage_32f(src, rows, cols, pad, prows, pcols);
  // Kernel taps in the outer loops: a whole output row is formed at once,
  // each output adding its products in row-major kernel order.
  for (int y = 0; y < rows; ++y) {
    float* d = dst + at(y, 0, cols);
    const float* p0 = pad + at(y, 0, pcols);
    const float k0 = kernel[0];
    // The first tap assigns instead of adding, so dst needs no clearing beforehand; the loop below
    // therefore skips tap (0, 0). The kernel is applied as stored, without flipping.
    for (int x = 0; x < cols; ++x) d[x] = k0 * p0[x];
    for (int i = 0; i < krows; ++i)
      for (int j = (i == 0 ? 1 : 0); j < kcols; ++j) {
        const float kij = kernel[static_cast<int64_t>(i) * kcols + j];
        const float* p = pad + at(y + i, j, pcols);
        for (int x = 0; x < cols; ++x) d[x] = d[x] + kij * p[x];
      }
  }
  release(pad);
}

// Horizontal difference of the right and left neighbours, not halved; the first and last columns
// have only one neighbour and become 0. Each output reads the sample to its left after that
// position in dst has been written, so dst must not be src.
void filter_1x3(const float* src, int rows, int cols, float* dst) {
  if (!src || !dst || rows < 1 || cols < 1) return;
  for (int y = 0; y < rows; ++y) {
    const float* s = src + at(y, 0, cols);
    float* d = dst + at(y, 0, cols);
    d[0] = 0.0f;
    d[cols - 1] = 0.0f;
    for (int x = 1; x <= cols - 2; ++x) d[x] = s[x + 1] - s[x - 1];
  }
}

// The vertical counterpart of filter_1x3: row below minus row above, with zero first and last
// rows. For a single row both border writes hit the same row. dst must not be src, since row y - 1
// is still read after it has been written.
void filter_3x1(const float* src, int rows, int cols, float* dst) {
  if (!src || !dst || rows < 1 || cols < 1) return;
  for (int x = 0; x < cols; ++x) {
    dst[x] = 0.0f;
    dst[at(rows - 1, x, cols)] = 0.0f;
  }
  for (int y = 1; y <= rows - 2; ++y)
    for (int x = 0; x < cols; ++x)
      dst[at(y, x, cols)] = src[at(y + 1, x, cols)] - src[at(y - 1, x, cols)];
}

// Correlates each column with the n taps, taking rows outside the plane from the reflect table.
// Rows are read straight from src while dst is filled, so the two must be separate planes.
void filter_yd(const float* src, int rows, int cols, float* dst, const float* kernel, int n) {
  if (!src || !dst || !kernel || rows < 1 || cols < 1 || n < 1) return;
  int32_t* tab = reflectTable(rows, n);
  if (!tab) return;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      float s = kernel[0] * src[at(tab[y], x, cols)];
      for (int i = 1; i < n; ++i) s = s + kernel[i] * src[at(tab[y + i], x, cols)];
      dst[at(y, x, cols)] = s;
    }
  release(tab);
}

void filter_xd(const float* src, int rows, int cols, float* dst, const float* kernel, int n) {
  if (!src || !dst || !kernel || rows < 1 || cols < 1 || n < 1) return;
  // The table is indexed by column here and serves every row. An even n reaches one sample further
  // left than right: 4 taps cover x - 2 to x + 1.
  int32_t* tab = reflectTable(cols, n);
  if (!tab) return;
  for (int y = 0; y < rows; ++y) {
    const float* s = src + at(y, 0, cols);
    float* d = dst + at(y, 0, cols);
    for (int x = 0; x < cols; ++x) {
      float v = kernel[0] * s[tab[x]];
      for (int i = 1; i < n; ++i) v = v + kernel[i] * s[tab[x + i]];
      d[x] = v;
    }
  }
  release(tab);
}

void addWeights(const float* a, int rows, int cols, double alpha, const float* b, double beta,
                double gamma, float* dst) {
  const int64_t n = static_cast<int64_t>(rows) * cols;
  for (int64_t i = 0; i < n; ++i) {
    // The sum is formed in double, gamma and the b term first, and is rounded to float only once,
    // on storing.
    const double v = gamma + beta * b[i];
    dst[i] = static_cast<float>(v + alpha * a[i]);
  }
}

// Maps d to 12 bands: 8 .. 172 is cut into steps of 15 numbered 1 to 11, and everything outside
// falls into band 0. For example 22 gives 14 / 15 + 1 = 1, 23 gives 2 and 172 gives 164 / 15 + 1 =
// 11.
int DDIndex(int d) {
  if (d < 8 || d > 172) return 0;
  return (d - 8) / 15 + 1;
}

void zoomImage(const uint8_t* src, int scols, int srows, uint8_t* dst, int dcols, int drows,
               int step) {
  (void)step;  // every caller halves: the stencil moves two pixels at a time
  // The outer rows and columns are plain copies, because the 3 x 3 stencil below would reach
  // outside the source there. dst needs room for (srows + 1) / 2 rows and (scols + 1) / 2 columns.
  for (int y = 0; y < srows; y += 2) {
    dst[at(y / 2, 0, dcols)] = src[at(y, 0, scols)];
    dst[at(y / 2, dcols - 1, dcols)] = src[at(y, scols - 1, scols)];
  }
  // This runs after the column copies and overwrites shared corners. With scols 8 and dcols 4,
  // dst[3] first receives src[7] and then ends up as src[6].
  for (int x = 0; x < scols; x += 2) {
    dst[x / 2] = src[x];
    dst[at(drows - 1, x / 2, dcols)] = src[at(srows - 1, x, scols)];
  }
  for (int y = 2; y < srows - 2; y += 2) {
    const uint8_t* up = src + at(y - 1, 0, scols);
    const uint8_t* mid = up + scols;
    const uint8_t* down = mid + scols;
    uint8_t* d = dst + at(y / 2, 0, dcols);
    for (int x = 2; x < scols - 2; x += 2) {
      // The weights 1, 2 and 4 add up to 16, so the shift by 4 normalises them, rounding down. The
      // largest sum, 16 * 255 = 4080, gives 255 and needs no clamp.
      const int v = up[x - 1] + up[x + 1] + down[x - 1] + down[x + 1] +
                    2 * (up[x] + down[x] + mid[x - 1] + mid[x + 1]) + 4 * mid[x];
      d[x / 2] = static_cast<uint8_t>(v >> 4);
    }
  }
}

namespace {

// Source position of each destination sample along one axis: the integer
// part (clamped to the last source sample) and the fractional weight.
struct Tap {
  // i1 is the sample after i0, or i0 itself at the end of the line, where blending then just
  // repeats the last sample.
  int i0, i1;
  // Weight of i1; i0 gets 1 - w.
  float w;
};

void resizeTaps(int slen, int dlen, Tap* taps) {
  const float scale = static_cast<float>(slen) / static_cast<float>(dlen);
  for (int j = 0; j < dlen; ++j) {
    // Sample 0 of both lines coincide; there is no half-pixel shift. Going from 4 to 8 samples, j
    // = 3 lies at 1.5 and blends samples 1 and 2 equally, while j = 7 lies at 3.5 and takes sample
    // 3 for both taps.
    const float f = static_cast<float>(j) * scale;
    int i0 = fp_trunc_i32(cv_floor(f));
    // Guards against float rounding that could carry f up to slen.
    if (i0 >= slen) i0 = slen - 1;
    taps[j].i0 = i0;
    taps[j].w = f - static_cast<float>(i0);
    taps[j].i1 = i0 < slen - 1 ? i0 + 1 : slen - 1;
  }
}

template <typename T>
T storeBilinear(float v) {
  // Only float planes use a 4-byte sample here, and they keep the value unrounded. The integer
  // types drop the fraction, so 99.9 is stored as 99.
  if constexpr (sizeof(T) == 4) {
    return v;
  } else {
    // Bilinear values lie inside the range of the four samples; the
    // conversion still saturates.
    const int32_t t = fp_trunc_i32(v);
    const int32_t hi = sizeof(T) == 1 ? 255 : 65535;
    return static_cast<T>(t < 0 ? 0 : (t > hi ? hi : t));
  }
}

// Builds one tap table per axis, then forms each output from them. src is read while dst is
// written, so the planes must not overlap. An unknown mode or a failed allocation leaves dst
// untouched.
template <typename T>
void resizePlane(const T* src, int srows, int scols, T* dst, int drows, int dcols, int mode) {
  if (!src || !dst || srows < 1 || scols < 1 || drows < 1 || dcols < 1) return;
  if (mode != 0 && mode != 1) return;
  Tap* tx = scratch<Tap>(dcols);
  Tap* ty = scratch<Tap>(drows);
  if (tx && ty) {
    resizeTaps(scols, dcols, tx);
    resizeTaps(srows, drows, ty);
    for (int i = 0; i < drows; ++i) {
      const T* r0 = src + at(ty[i].i0, 0, scols);
      const T* r1 = src + at(ty[i].i1, 0, scols);
      const float wy = ty[i].w;
      T* d = dst + at(i, 0, dcols);
      for (int j = 0; j < dcols; ++j) {
        if (mode == 0) {
          // Mode 0 takes the sample at or before the position, whatever the weight, so it rounds
          // down instead of picking the nearest.
          d[j] = r0[tx[j].i0];
          continue;
        }
        const float wx = tx[j].w;
        const float a = static_cast<float>(r0[tx[j].i0]);
        const float b = static_cast<float>(r1[tx[j].i0]);
        const float c = static_cast<float>(r0[tx[j].i1]);
        const float e = static_cast<float>(r1[tx[j].i1]);
        // Blends vertically in the two source columns, then horizontally between them. With a 10,
        // b 20, c 30, e 40, wy 0.5 and wx 0.25, left is 15, right is 35 and the result is 15 *
        // 0.75 + 35 * 0.25 = 20.
        const float left = a * (1.0f - wy) + b * wy;
        const float right = c * (1.0f - wy) + e * wy;
        d[j] = storeBilinear<T>(left * (1.0f - wx) + right * wx);
      }
    }
  }
  release(ty, tx);
}

}  // namespace

void resize_u8(const uint8_t* src, int srows, int scols, uint8_t* dst, int drows, int dcols,
               int mode) {
  resizePlane(src, srows, scols, dst, drows, dcols, mode);
}

void resize_u16(const uint16_t* src, int srows, int scols, uint16_t* dst, int drows, int dcols,
                int mode) {
  resizePlane(src, srows, scols, dst, drows, dcols, mode);
}

void resize_f32(const float* src, int srows, int scols, float* dst, int drows, int dcols,
                int mode) {
  resizePlane(src, srows, scols, dst, drows, dcols, mode);
}

void borderInterplate(int len, int left, int right, int32_t* table) {
  // An empty line has no sample to reflect onto (the reduction by len would
  // never end), so it writes nothing either.
  if (len < 1 || left < 0 || right < 0) return;
  const int64_t total = static_cast<int64_t>(left) + len + right;
  for (int64_t q = 0; q < total; ++q) {
    const int64_t p = q - left;
    int64_t i;
    if (p < 0) {
      // Position -p reflects about sample 0 without repeating it. Margins longer than the line are
      // brought back by subtracting len, not by a second reflection: for len 4, position -5 gives
      // 1.
      i = -p;
      while (i >= len) i -= len;
    } else if (p < len) {
      i = p;
    } else {
      // Reflects about the last sample: for len 4, positions 4, 5 and 6 give 2, 1 and 0. Position
      // 7 gives -1, which adding len turns into 3.
      i = 2 * static_cast<int64_t>(len) - 2 - p;
      while (i < 0) i += len;
    }
    table[q] = static_cast<int32_t>(i);
  }
}

void boxfilter_32fc1(const float* src, int rows, int cols, float* dst, int k) {
  if (!src || !dst || rows < 1 || cols < 1 || k < 1) return;
  // An even k reaches one sample further back than forward: k 4 covers two before and one after.
  const int before = k >> 1, after = k - 1 - (k >> 1);
  const int64_t n = static_cast<int64_t>(rows) * cols;
  float* H = scratch<float>(n);
  float* line = scratch<float>(static_cast<int64_t>(cols) + k - 1);
  float* acc = scratch<float>(cols);
  int32_t* ctab = scratch<int32_t>(static_cast<int64_t>(cols) + k - 1);
  int32_t* rtab = scratch<int32_t>(static_cast<int64_t>(rows) + k - 1);
  if (H && line && acc && ctab && rtab) {
    borderInterplate(cols, before, after, ctab);
    borderInterplate(rows, before, after, rtab);
    // Horizontal running sums; the sum is truncated after every step, so it
    // always holds an integer value. The whole source is read into H before
    // dst is written, so src may be dst.
    for (int y = 0; y < rows; ++y) {
      const float* s = src + at(y, 0, cols);
      for (int64_t q = 0; q < static_cast<int64_t>(cols) + k - 1; ++q) line[q] = s[ctab[q]];
      float* h = H + at(y, 0, cols);
      float sum = 0.0f;
      // Fractions are lost at each addition, not at the end: three samples of 1.5 run 1, 2, 3
      // instead of reaching 4.5. The result thus depends on the order of the steps.
      for (int q = 0; q < k; ++q) sum = truncf32(sum + line[q]);
      h[0] = sum;
      for (int x = 0; x + 1 < cols; ++x) h[x + 1] = truncf32(h[x] + (line[x + k] - line[x]));
    }
    // Vertical running sums over table rows, scaled by 1 / k^2.
    const float w = static_cast<float>(1.0 / (static_cast<double>(k) * k));
    // Loads the first k - 1 table rows, relying on scratch having zeroed acc; the main loop adds
    // the k-th row itself.
    for (int q = 0; q < k - 1; ++q) {
      const float* h = H + at(rtab[q], 0, cols);
      for (int x = 0; x < cols; ++x) acc[x] = acc[x] + h[x];
    }
    for (int y = 0; y < rows; ++y) {
      const float* enter = H + at(rtab[y + k - 1], 0, cols);
      const float* leave = H + at(rtab[y], 0, cols);
      float* d = dst + at(y, 0, cols);
      for (int x = 0; x < cols; ++x) {
        // Add, output, then remove: acc holds k rows only while d[x] is written, and is back to k
        // - 1 rows for the next y.
        acc[x] = acc[x] + enter[x];
        d[x] = acc[x] * w;
        acc[x] = acc[x] - leave[x];
      }
    }
  }
  release(rtab, ctab, acc, line, H);
}

// Writes the plain sum over the (2 * radius + 1) square window; nothing is divided by the window
// area. Samples outside the plane count as 0. The source is copied into pad first, so src may be
// dst, which getOrientMap_BOX uses.
void meanboxfilter(const int32_t* src, int rows, int cols, int32_t* dst, int radius) {
  if (!src || !dst || rows < 1 || cols < 1 || radius < 1) return;
  // Sums wrap modulo 2^32 as the 32-bit target's do; they are formed in
  // unsigned arithmetic.
  const int64_t pcols = static_cast<int64_t>(cols) + 2 * static_cast<int64_t>(radius);
  const int64_t prows = static_cast<int64_t>(rows) + 2 * static_cast<int64_t>(radius);
  const int64_t win = 2 * static_cast<int64_t>(radius) + 1;
  uint32_t* pad = scratch<uint32_t>(prows * pcols);
  uint32_t* H = scratch<uint32_t>(static_cast<int64_t>(rows) * cols);
  uint32_t* acc = scratch<uint32_t>(cols);
  if (pad && H && acc) {
    // Only the interior is filled; the zero margin comes from scratch clearing the block.
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x)
        pad[(y + radius) * pcols + x + radius] = static_cast<uint32_t>(src[at(y, x, cols)]);
    for (int y = 0; y < rows; ++y) {
      const uint32_t* p = pad + (y + radius) * pcols;
      uint32_t* h = H + at(y, 0, cols);
      uint32_t sum = 0;
      for (int64_t q = 0; q < win; ++q) sum += p[q];
      h[0] = sum;
      for (int x = 0; x + 1 < cols; ++x) {
        // Slides the window by one: the sample entering on the right is added and the one leaving
        // on the left removed. Intermediate wrapping cancels out, so a sum that fits 32 bits comes
        // out exact.
        sum = sum + p[x + win] - p[x];
        h[x + 1] = sum;
      }
    }
    // A null row stands for one outside the plane, whose sums would be zero, so the caller skips
    // it.
    auto hrow = [&](int64_t y) -> const uint32_t* {
      return y >= 0 && y < rows ? H + y * cols : nullptr;
    };
    // Primes acc with the rows that the window of y = 0 covers, which is why the loop below slides
    // only from y = 1. With radius 1, y = 2 adds row 3 and removes row 0.
    for (int64_t u = 0; u <= radius && u < rows; ++u)
      for (int x = 0; x < cols; ++x) acc[x] += H[u * cols + x];
    for (int y = 0; y < rows; ++y) {
      if (y > 0) {
        const uint32_t* enter = hrow(static_cast<int64_t>(y) + radius);
        const uint32_t* leave = hrow(static_cast<int64_t>(y) - radius - 1);
        for (int x = 0; x < cols; ++x) {
          if (enter) acc[x] += enter[x];
          if (leave) acc[x] -= leave[x];
        }
      }
      int32_t* d = dst + at(y, 0, cols);
      for (int x = 0; x < cols; ++x) d[x] = static_cast<int32_t>(acc[x]);
    }
  }
  release(acc, H, pad);
}

void getOrientMap_BOX(const uint8_t* src, int cols, int rows, uint8_t* dst, int dstride, int drows,
                      int radius) {
  (void)drows;
  const int64_t n = static_cast<int64_t>(rows) * cols;
  int32_t* P = scratch<int32_t>(n);
  int32_t* Q = scratch<int32_t>(n);
  if (P && Q) {
    sobelOrient3x3(src, P, Q, rows, cols);
    // Both maps are summed in place. For a radius below 1 meanboxfilter returns without writing,
    // and the orientations then come from the unsummed values.
    meanboxfilter(P, rows, cols, P, radius);
    meanboxfilter(Q, rows, cols, Q, radius);
    for (int y = 0; y < rows; ++y) {
      // Every source pixel fills a 2 x 2 block: pixel (1, 3) goes to rows 2 and 3, columns 6 and
      // 7. dst must therefore hold 2 * rows rows, and dstride must be at least 2 * cols.
      uint8_t* d0 = dst + static_cast<int64_t>(2 * y) * dstride;
      uint8_t* d1 = d0 + dstride;
      for (int x = 0; x < cols; ++x) {
        const int64_t i = at(y, x, cols);
        const auto o = static_cast<uint8_t>(orientOfWindow(P[i], Q[i]));
        d0[2 * x] = d0[2 * x + 1] = o;
        d1[2 * x] = d1[2 * x + 1] = o;
      }
    }
  }
  release(Q, P);
}

void expandImage_16Ex(const uint16_t* src, int rows, int cols, uint16_t* dst, int nrows, int ncols,
                      int32_t unused, uint16_t fill) {
  (void)unused;
  if (nrows == rows && ncols == cols) {
    const int64_t n = static_cast<int64_t>(rows) * cols;
    for (int64_t i = 0; i < n; ++i) dst[i] = src[i];
    return;
  }
  // Halving rounds down, so an odd difference puts the extra line at the bottom or right: 5 rows
  // in 8 leave 1 above and 2 below. The destination must be at least as large as the source in
  // both directions.
  const int top = (nrows - rows) >> 1;
  const int left = (ncols - cols) >> 1;
  // Everything outside the image is fill, including the last row or column
  // that an odd size difference leaves over.
  for (int r = 0; r < nrows; ++r) {
    uint16_t* d = dst + at(r, 0, ncols);
    const int y = r - top;
    if (y < 0 || y >= rows) {
      for (int x = 0; x < ncols; ++x) d[x] = fill;
      continue;
    }
    const uint16_t* s = src + at(y, 0, cols);
    for (int x = 0; x < left; ++x) d[x] = fill;
    for (int x = 0; x < cols; ++x) d[left + x] = s[x];
    for (int x = left + cols; x < ncols; ++x) d[x] = fill;
  }
}
