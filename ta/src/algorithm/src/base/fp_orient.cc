// Ridge orientation maps from Sobel gradient tensors, orientation-steered
// enhancement and the Sobel kernel generator.
#include "fp_orient.h"

#include "fp_kernel_util.h"
#include "fp_math.h"

using fp_kernel::release;
using fp_kernel::scratch;

// Direction of orientation o: ((o + 7) / 15) mod 12, one of twelve 15-degree
// steps; 0 .. 7 and 173 .. 180 both give 0.
const int32_t gaborindex[kMaxOrientation + 1] = {
    0,  0,  0,  0,  0,  0,  0,  0,  1,  1,  1,  1,  1,  1,  1,   //
    1,  1,  1,  1,  1,  1,  1,  1,  2,  2,  2,  2,  2,  2,  2,   //
    2,  2,  2,  2,  2,  2,  2,  2,  3,  3,  3,  3,  3,  3,  3,   //
    3,  3,  3,  3,  3,  3,  3,  3,  4,  4,  4,  4,  4,  4,  4,   //
    4,  4,  4,  4,  4,  4,  4,  4,  5,  5,  5,  5,  5,  5,  5,   //
    5,  5,  5,  5,  5,  5,  5,  5,  6,  6,  6,  6,  6,  6,  6,   //
    6,  6,  6,  6,  6,  6,  6,  6,  7,  7,  7,  7,  7,  7,  7,   //
    7,  7,  7,  7,  7,  7,  7,  7,  8,  8,  8,  8,  8,  8,  8,   //
    8,  8,  8,  8,  8,  8,  8,  8,  9,  9,  9,  9,  9,  9,  9,   //
    9,  9,  9,  9,  9,  9,  9,  9,  10, 10, 10, 10, 10, 10, 10,  //
    10, 10, 10, 10, 10, 10, 10, 10, 11, 11, 11, 11, 11, 11, 11,  //
    11, 11, 11, 11, 11, 11, 11, 11, 0,  0,  0,  0,  0,  0,  0,   //
    0,
};

// The perpendicular direction: (gaborindex[o] + 6) mod 12.
const int32_t gaborindex_12[kMaxOrientation + 1] = {
    6,  6,  6,  6,  6,  6,  6,  6,  7,  7,  7,  7,  7,  7,  7,   //
    7,  7,  7,  7,  7,  7,  7,  7,  8,  8,  8,  8,  8,  8,  8,   //
    8,  8,  8,  8,  8,  8,  8,  8,  9,  9,  9,  9,  9,  9,  9,   //
    9,  9,  9,  9,  9,  9,  9,  9,  10, 10, 10, 10, 10, 10, 10,  //
    10, 10, 10, 10, 10, 10, 10, 10, 11, 11, 11, 11, 11, 11, 11,  //
    11, 11, 11, 11, 11, 11, 11, 11, 0,  0,  0,  0,  0,  0,  0,   //
    0,  0,  0,  0,  0,  0,  0,  0,  1,  1,  1,  1,  1,  1,  1,   //
    1,  1,  1,  1,  1,  1,  1,  1,  2,  2,  2,  2,  2,  2,  2,   //
    2,  2,  2,  2,  2,  2,  2,  2,  3,  3,  3,  3,  3,  3,  3,   //
    3,  3,  3,  3,  3,  3,  3,  3,  4,  4,  4,  4,  4,  4,  4,   //
    4,  4,  4,  4,  4,  4,  4,  4,  5,  5,  5,  5,  5,  5,  5,   //
    5,  5,  5,  5,  5,  5,  5,  5,  6,  6,  6,  6,  6,  6,  6,   //
    6,
};

// Seven (dx, dy) taps along each direction; direction 0 is horizontal, 6
// vertical, 3 runs down to the right and 9 up to the right.
const int32_t g_DDSite[12][7][2] = {
    {{-3, 0}, {-2, 0}, {-1, 0}, {0, 0}, {1, 0}, {2, 0}, {3, 0}},
    {{-3, -1}, {-2, -1}, {-1, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 1}},
    {{-3, -2}, {-2, -1}, {-1, -1}, {0, 0}, {1, 1}, {2, 1}, {3, 2}},
    {{-3, -3}, {-2, -2}, {-1, -1}, {0, 0}, {1, 1}, {2, 2}, {3, 3}},
    {{-2, -3}, {-1, -2}, {-1, -1}, {0, 0}, {1, 1}, {1, 2}, {2, 3}},
    {{-1, -3}, {-1, -2}, {0, -1}, {0, 0}, {0, 1}, {1, 2}, {1, 3}},
    {{0, -3}, {0, -2}, {0, -1}, {0, 0}, {0, 1}, {0, 2}, {0, 3}},
    {{-1, 3}, {-1, 2}, {0, 1}, {0, 0}, {0, -1}, {1, -2}, {1, -3}},
    {{-2, 3}, {-1, 2}, {-1, 1}, {0, 0}, {1, -1}, {1, -2}, {2, -3}},
    {{-3, 3}, {-2, 2}, {-1, 1}, {0, 0}, {1, -1}, {2, -2}, {3, -3}},
    {{-3, 2}, {-2, 1}, {-1, 1}, {0, 0}, {1, -1}, {2, -1}, {3, -2}},
    {{-3, 1}, {-2, 1}, {-1, 0}, {0, 0}, {1, 0}, {2, -1}, {3, -1}},
};

namespace {

// Weights of the seven taps across the ridge (the ridge profile); along the
// ridge every tap weighs 1.
constexpr int32_t kAcrossWeight[7] = {-3, -1, 3, 9, 3, -1, -3};

// Margin of the padded planes of gaborEx: the taps reach three pixels out.
constexpr int kPad = 3;

// Orientation read from a map, kept inside the direction tables.
inline int mapValue(uint8_t v) { return v > kMaxOrientation ? kMaxOrientation : v; }

// Sum over (2 radius + 1) columns of every row, zero outside the row, in
// wrapping 32-bit arithmetic: hs(y, x) = sum of src(y, x - radius .. x + radius).
void rowBoxSum(const uint32_t* src, int rows, int cols, int radius, uint32_t* hs) {
  for (int y = 0; y < rows; ++y) {
    const uint32_t* s = src + static_cast<int64_t>(y) * cols;
    uint32_t* h = hs + static_cast<int64_t>(y) * cols;
    uint32_t sum = 0;
    for (int v = 0; v <= radius && v < cols; ++v) sum += s[v];
    h[0] = sum;
    for (int x = 0; x + 1 < cols; ++x) {
      if (static_cast<int64_t>(x) + radius + 1 < cols) sum += s[x + radius + 1];
      if (static_cast<int64_t>(x) - radius >= 0) sum -= s[x - radius];
      h[x + 1] = sum;
    }
  }
}

// The same over (2 radius + 1) rows of every column.
void colBoxSum(const uint32_t* src, int rows, int cols, int radius, uint32_t* vs) {
  for (int x = 0; x < cols; ++x) {
    auto at = [&](int64_t y) { return src[y * cols + x]; };
    uint32_t sum = 0;
    for (int u = 0; u <= radius && u < rows; ++u) sum += at(u);
    vs[x] = sum;
    for (int y = 0; y + 1 < rows; ++y) {
      if (static_cast<int64_t>(y) + radius + 1 < rows) sum += at(y + radius + 1);
      if (static_cast<int64_t>(y) - radius >= 0) sum -= at(y - radius);
      vs[static_cast<int64_t>(y + 1) * cols + x] = sum;
    }
  }
}

// Writes o to the 2 x 2 block of half-size pixel (y, x).
inline void putBlock(uint8_t* dst, int dstride, int y, int x, int o) {
  uint8_t* p = dst + static_cast<int64_t>(2 * y) * dstride + 2 * x;
  p[0] = p[1] = static_cast<uint8_t>(o);
  p[dstride] = p[dstride + 1] = static_cast<uint8_t>(o);
}

inline int32_t asSigned(uint32_t v) { return static_cast<int32_t>(v); }

}  // namespace

void sobelOrient3x3(const uint8_t* src, int32_t* P, int32_t* Q, int rows, int cols) {
  if (!src || !P || !Q || cols < 1 || rows < 3) return;
  for (int y = 1; y <= rows - 2; ++y) {
    const uint8_t* up = src + static_cast<int64_t>(y - 1) * cols;
    const uint8_t* mid = up + cols;
    const uint8_t* down = mid + cols;
    int32_t* p = P + static_cast<int64_t>(y) * cols;
    int32_t* q = Q + static_cast<int64_t>(y) * cols;
    for (int x = 1; x <= cols - 2; ++x) {
      const int32_t gx = (up[x + 1] + 2 * mid[x + 1] + down[x + 1]) -
                         (up[x - 1] + 2 * mid[x - 1] + down[x - 1]);
      const int32_t gy = (down[x - 1] + 2 * down[x] + down[x + 1]) -
                         (up[x - 1] + 2 * up[x] + up[x + 1]);
      p[x] = 2 * gx * gy;
      q[x] = gx * gx - gy * gy;
    }
  }
}

int orientOfWindow(int32_t SP, int32_t SQ) {
  const float a = fastArctan(static_cast<float>(SQ), static_cast<float>(SP));
  const int t = fp_trunc_i32(static_cast<double>(a) * 0.5 + 0.5);
  return t <= 135 ? 135 - t : 315 - t;
}

void getOrientMapEx(const uint8_t* src, int rows, int cols, uint8_t* dst, int drows, int dstride,
                    int radius) {
  if (!src || !dst || rows < 1 || cols < 1 || drows < 1 || dstride < 1 || radius < 1) return;
  const int64_t n = static_cast<int64_t>(rows) * cols;
  int32_t* P = scratch<int32_t>(n);
  int32_t* Q = scratch<int32_t>(n);
  uint32_t* H = scratch<uint32_t>(n);
  if (P && Q && H) {
    sobelOrient3x3(src, P, Q, rows, cols);
    // Window sums in place: rows into H, then columns back into P and Q.
    uint32_t* up = reinterpret_cast<uint32_t*>(P);
    uint32_t* uq = reinterpret_cast<uint32_t*>(Q);
    rowBoxSum(up, rows, cols, radius, H);
    colBoxSum(H, rows, cols, radius, up);
    rowBoxSum(uq, rows, cols, radius, H);
    colBoxSum(H, rows, cols, radius, uq);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        const int64_t i = static_cast<int64_t>(y) * cols + x;
        putBlock(dst, dstride, y, x, orientOfWindow(P[i], Q[i]));
      }
  }
  release(H, Q, P);
}

void getOrientMapCv(const uint8_t* src, int cols, int rows, uint8_t* dst, int dstride, int drows,
                    int radius) {
  (void)drows;
  if (rows < 1) return;
  const int64_t n = static_cast<int64_t>(rows) * cols;
  int32_t* P = scratch<int32_t>(n);
  int32_t* Q = scratch<int32_t>(n);
  if (P && Q) {
    sobelOrient3x3(src, P, Q, rows, cols);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        // The interior part of the window: the frame of P and Q is never read.
        const int64_t r = radius;
        const int64_t y0 = y - r < 1 ? 1 : y - r;
        const int64_t y1 = y + r > rows - 2 ? rows - 2 : y + r;
        const int64_t x0 = x - r < 1 ? 1 : x - r;
        const int64_t x1 = x + r > cols - 2 ? cols - 2 : x + r;
        uint32_t sp = 0, sq = 0;
        for (int64_t v = y0; v <= y1; ++v)
          for (int64_t u = x0; u <= x1; ++u) {
            sp += static_cast<uint32_t>(P[v * cols + u]);
            sq += static_cast<uint32_t>(Q[v * cols + u]);
          }
        putBlock(dst, dstride, y, x, orientOfWindow(asSigned(sp), asSigned(sq)));
      }
  }
  release(Q, P);
}

void gaborEx(uint8_t* img, int cols, int rows, const uint8_t* map) {
  // Padded copies of the image (I) and of the smoothed plane (T), zero in the
  // margin, and a mask that is 1 inside the image: a tap outside then adds 0
  // to the sums and 0 to the count or weight.
  if (rows < 1 || cols < 1) return;
  const int64_t pcols = static_cast<int64_t>(cols) + 2 * kPad;
  const int64_t pn = (static_cast<int64_t>(rows) + 2 * kPad) * pcols;
  uint8_t* I = scratch<uint8_t>(pn);
  uint8_t* T = scratch<uint8_t>(pn);
  uint8_t* M = scratch<uint8_t>(pn);
  if (I && T && M) {
    int64_t off[12][7];
    for (int d = 0; d < 12; ++d)
      for (int k = 0; k < 7; ++k)
        off[d][k] = g_DDSite[d][k][1] * pcols + g_DDSite[d][k][0];
    auto at = [&](int y, int x) { return static_cast<int64_t>(y + kPad) * pcols + x + kPad; };
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        I[at(y, x)] = img[static_cast<int64_t>(y) * cols + x];
        M[at(y, x)] = 1;
      }
    // Pass 1: mean along the ridge.
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        const int64_t c = at(y, x);
        const int d = gaborindex[mapValue(map[static_cast<int64_t>(y) * cols + x])];
        int32_t sum = 0, count = 0;
        for (int k = 0; k < 7; ++k) {
          sum += I[c + off[d][k]];
          count += M[c + off[d][k]];
        }
        T[c] = static_cast<uint8_t>(sum / count);
      }
    // Pass 2: ridge profile across the ridge.
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        const int64_t c = at(y, x);
        const int d = gaborindex_12[mapValue(map[static_cast<int64_t>(y) * cols + x])];
        int32_t W = 0, S = 0;
        for (int k = 0; k < 7; ++k) {
          W += kAcrossWeight[k] * M[c + off[d][k]];
          S += kAcrossWeight[k] * T[c + off[d][k]];
        }
        uint8_t out;
        if (W <= 0) {
          out = 255;
        } else if (S < 1) {
          out = 0;
        } else {
          const int32_t q = S / W;
          out = static_cast<uint8_t>(q < 256 ? q : 255);
        }
        img[static_cast<int64_t>(y) * cols + x] = out;
      }
  }
  release(M, T, I);
}

void gabor(uint8_t* img, int cols, int rows, const uint8_t* map) {
  if (rows < 1 || cols < 1) return;
  uint8_t* T = scratch<uint8_t>(static_cast<int64_t>(rows) * cols);
  if (!T) return;
  auto inside = [&](int y, int x) { return y >= 0 && y < rows && x >= 0 && x < cols; };
  auto idx = [&](int y, int x) { return static_cast<int64_t>(y) * cols + x; };
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const int d = gaborindex[mapValue(map[idx(y, x)])];
      int32_t sum = 0, count = 0;
      for (int k = 0; k < 7; ++k) {
        const int ty = y + g_DDSite[d][k][1], tx = x + g_DDSite[d][k][0];
        if (!inside(ty, tx)) continue;
        sum += img[idx(ty, tx)];
        ++count;
      }
      T[idx(y, x)] = count > 0 ? static_cast<uint8_t>(sum / count) : 255;
    }
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const int d = gaborindex_12[mapValue(map[idx(y, x)])];
      int32_t W = 0, S = 0;
      for (int k = 0; k < 7; ++k) {
        const int ty = y + g_DDSite[d][k][1], tx = x + g_DDSite[d][k][0];
        if (!inside(ty, tx)) continue;
        W += kAcrossWeight[k];
        S += kAcrossWeight[k] * T[idx(ty, tx)];
      }
      int32_t v = 255;
      if (W > 0) {
        v = S / W;
        v = v < 0 ? 0 : (v > 255 ? 255 : v);
      }
      img[idx(y, x)] = static_cast<uint8_t>(v);
    }
  release(T);
}

namespace {

// Binomial smoothing (order 0) and differencing steps on a scratch row of
// n + 1 entries; Acc is the arithmetic type (wrapping for the integer kernels).
template <typename Acc, typename Out>
void sobelKernel(Acc* k, int n, int order, Out* out) {
  k[0] = 1;
  for (int j = 1; j <= n; ++j) k[j] = 0;
  for (int r = 0; r < n - 1 - order; ++r) {
    Acc carry = k[0];
    for (int j = 1; j <= n; ++j) {
      const Acc next = k[j] + k[j - 1];
      k[j - 1] = carry;
      carry = next;
    }
  }
  for (int r = 0; r < order; ++r) {
    Acc carry = -k[0];
    for (int j = 1; j <= n; ++j) {
      const Acc next = k[j - 1] - k[j];
      k[j - 1] = carry;
      carry = next;
    }
  }
  for (int j = 0; j < n; ++j) out[j] = static_cast<Out>(k[j]);
}

template <typename Acc, typename Out>
void sobelKernels(Out* kx, Out* ky, int n) {
  if (n < 1 || !kx || !ky) return;
  Acc* k = scratch<Acc>(static_cast<int64_t>(n) + 1);
  if (!k) return;
  sobelKernel(k, n, 2, kx);
  sobelKernel(k, n, 0, ky);
  release(k);
}

}  // namespace

void getSobelKernels(int32_t* kx, int32_t* ky, int n) { sobelKernels<uint32_t>(kx, ky, n); }

void getSobelKernelsf(float* kx, float* ky, int n) { sobelKernels<float>(kx, ky, n); }
