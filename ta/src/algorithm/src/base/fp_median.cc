#include "fp_median.h"

#include <cstring>

#include "fp_kernel_util.h"
#include "fp_memory.h"

namespace {

struct Exchange {
  uint8_t a, b;  // afterwards a holds the minimum and b the maximum
};

// Selection network for the median of 9: afterwards element 4 holds the
// 5th smallest.
constexpr Exchange kMedian9[] = {{1, 2}, {4, 5}, {7, 8}, {0, 1}, {3, 4}, {6, 7}, {1, 2},
                                 {4, 5}, {7, 8}, {0, 3}, {5, 8}, {4, 7}, {3, 6}, {1, 4},
                                 {2, 5}, {4, 7}, {4, 2}, {6, 4}, {4, 2}};
constexpr int kMedian9Out = 4;

// Selection network for the median of 25, an odd-even merge sort of 32 with
// the padding and the steps that do not reach the median removed; afterwards
// element 12 holds the 13th smallest.
constexpr Exchange kMedian25[] = {
    {0, 1},   {2, 3},   {4, 5},   {6, 7},   {8, 9},   {10, 11}, {12, 13}, {14, 15}, {16, 17},
    {18, 19}, {20, 21}, {22, 23}, {0, 2},   {1, 3},   {4, 6},   {5, 7},   {8, 10},  {9, 11},
    {12, 14}, {13, 15}, {16, 18}, {17, 19}, {20, 22}, {21, 23}, {1, 2},   {5, 6},   {9, 10},
    {13, 14}, {17, 18}, {21, 22}, {0, 4},   {1, 5},   {2, 6},   {3, 7},   {8, 12},  {9, 13},
    {10, 14}, {11, 15}, {16, 20}, {17, 21}, {18, 22}, {19, 23}, {2, 4},   {3, 5},   {10, 12},
    {11, 13}, {18, 20}, {19, 21}, {1, 2},   {3, 4},   {5, 6},   {9, 10},  {11, 12}, {13, 14},
    {17, 18}, {19, 20}, {21, 22}, {0, 8},   {1, 9},   {2, 10},  {3, 11},  {4, 12},  {5, 13},
    {6, 14},  {7, 15},  {16, 24}, {4, 8},   {5, 9},   {6, 10},  {7, 11},  {20, 24}, {2, 4},
    {3, 5},   {6, 8},   {7, 9},   {10, 12}, {11, 13}, {18, 20}, {19, 21}, {22, 24}, {1, 2},
    {3, 4},   {5, 6},   {7, 8},   {9, 10},  {11, 12}, {13, 14}, {17, 18}, {19, 20}, {21, 22},
    {23, 24}, {0, 16},  {1, 17},  {2, 18},  {3, 19},  {4, 20},  {5, 21},  {6, 22},  {7, 23},
    {8, 24},  {8, 16},  {9, 17},  {10, 18}, {11, 19}, {12, 20}, {13, 21}, {6, 10},  {7, 11},
    {12, 16}, {13, 17}, {10, 12}, {11, 13}, {11, 12}};
constexpr int kMedian25Out = 12;

template <int R>
struct Window;
template <>
struct Window<1> {
  static constexpr const Exchange* net = kMedian9;
  static constexpr int steps = sizeof(kMedian9) / sizeof(kMedian9[0]);
  static constexpr int out = kMedian9Out;
};
template <>
struct Window<2> {
  static constexpr const Exchange* net = kMedian25;
  static constexpr int steps = sizeof(kMedian25) / sizeof(kMedian25[0]);
  static constexpr int out = kMedian25Out;
};

inline int clampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// Median of the (2R + 1)^2 window around (y, x), borders replicated.
template <int R>
int16_t windowMedian(const int16_t* src, int rows, int cols, int y, int x) {
  constexpr int S = 2 * R + 1;
  int16_t w[S * S];
  for (int u = 0; u < S; ++u) {
    const int16_t* row = src + static_cast<size_t>(clampIndex(y + u - R, rows)) * cols;
    for (int v = 0; v < S; ++v) w[u * S + v] = row[clampIndex(x + v - R, cols)];
  }
  for (int i = 0; i < Window<R>::steps; ++i) {
    const Exchange e = Window<R>::net[i];
    const int16_t lo = w[e.a] < w[e.b] ? w[e.a] : w[e.b];
    const int16_t hi = w[e.a] < w[e.b] ? w[e.b] : w[e.a];
    w[e.a] = lo;
    w[e.b] = hi;
  }
  return w[Window<R>::out];
}

// Whole-frame median: eight neighbouring pixels at once through the lane
// compare-exchange (vop) where the window lies inside the row, single pixels at
// the left and right edges.
// Eight i16 lanes held in one vector register where the compiler can.
typedef int16_t Lanes8 __attribute__((vector_size(16)));

// Whole-frame median: eight neighbouring pixels at once through the lane
// compare-exchange (the step of vop) where the window lies inside the row,
// single pixels at the left and right edges.
template <int R>
void medianFrame(const int16_t* src, int16_t* dst, int rows, int cols) {
  constexpr int S = 2 * R + 1;
  for (int y = 0; y < rows; ++y) {
    const int16_t* row[S];
    for (int u = 0; u < S; ++u) {
      row[u] = src + static_cast<size_t>(clampIndex(y + u - R, rows)) * cols;
    }
    int16_t* d = dst + static_cast<size_t>(y) * cols;
    int x = 0;
    for (; x < R && x < cols; ++x) d[x] = windowMedian<R>(src, rows, cols, y, x);
    for (; x + 8 + R <= cols; x += 8) {
      Lanes8 w[S * S];
      for (int u = 0; u < S; ++u) {
        for (int v = 0; v < S; ++v) std::memcpy(&w[u * S + v], row[u] + x + v - R, sizeof(Lanes8));
      }
#pragma GCC unroll 128
      for (int i = 0; i < Window<R>::steps; ++i) {
        const Exchange e = Window<R>::net[i];
        const Lanes8 a = w[e.a], b = w[e.b];
        w[e.a] = a < b ? a : b;
        w[e.b] = a < b ? b : a;
      }
      std::memcpy(d + x, &w[Window<R>::out], sizeof(Lanes8));
    }
    for (; x < cols; ++x) d[x] = windowMedian<R>(src, rows, cols, y, x);
  }
}

template <int R>
void medianMasked(const int16_t* src, int16_t* dst, int rows, int cols, const uint8_t* mask) {
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const size_t i = static_cast<size_t>(y) * cols + x;
      if (mask[i]) dst[i] = windowMedian<R>(src, rows, cols, y, x);
    }
  }
}

// A frame-sized block from the pool (not zeroed), or null.
int16_t* tempFrame(int rows, int cols) {
  return fp_kernel::scratch<int16_t>(static_cast<int64_t>(rows) * cols, false);
}

}  // namespace

void medianFilter_3x3_s16c1(const int16_t* src, int16_t* dst, int rows, int cols) {
  medianFrame<1>(src, dst, rows, cols);
}

void medianFilter_5x5_s16c1(const int16_t* src, int16_t* dst, int rows, int cols) {
  medianFrame<2>(src, dst, rows, cols);
}

void medianFilter_3x3_s16c1_mask(const int16_t* src, int16_t* dst, int rows, int cols,
                                 const uint8_t* mask) {
  medianMasked<1>(src, dst, rows, cols, mask);
}

void medianFilter_5x5_s16c1_mask(const int16_t* src, int16_t* dst, int rows, int cols,
                                 const uint8_t* mask) {
  medianMasked<2>(src, dst, rows, cols, mask);
}

int32_t cv_medianFilter_s16c1(const int16_t* src, int16_t* dst, int rows, int cols, int k) {
  if (!src || !dst || rows < 1 || cols < 1 || k < 0) return -1;
  if (!(k & 1)) k += 1;
  const size_t bytes = static_cast<size_t>(rows) * cols * sizeof(int16_t);
  if (k != 3 && k != 5) {
    if (src != dst) std::memmove(dst, src, bytes);
    return 1;
  }
  auto kernel = k == 3 ? medianFilter_3x3_s16c1 : medianFilter_5x5_s16c1;
  if (src != dst) {
    kernel(src, dst, rows, cols);
    return 1;
  }
  int16_t* tmp = tempFrame(rows, cols);
  if (!tmp) return -1;
  kernel(src, tmp, rows, cols);
  std::memcpy(dst, tmp, bytes);
  finger_free(tmp);
  return 1;
}

int32_t cv_medianFilter_s16c1_mask(const int16_t* src, int16_t* dst, int rows, int cols, int k,
                                   int32_t /*unused*/, const uint8_t* mask) {
  if (!src || !dst || !mask || rows < 1 || cols < 1 || k < 0) return -1;
  if (!(k & 1)) k += 1;
  const size_t bytes = static_cast<size_t>(rows) * cols * sizeof(int16_t);
  if (k != 3 && k != 5) {
    if (src != dst) std::memmove(dst, src, bytes);
    return 1;
  }
  auto kernel = k == 3 ? medianFilter_3x3_s16c1_mask : medianFilter_5x5_s16c1_mask;
  if (src != dst) {
    std::memmove(dst, src, bytes);
    kernel(src, dst, rows, cols, mask);
    return 1;
  }
  int16_t* tmp = tempFrame(rows, cols);
  if (!tmp) return -1;
  std::memcpy(tmp, src, bytes);
  kernel(src, tmp, rows, cols, mask);
  std::memcpy(dst, tmp, bytes);
  finger_free(tmp);
  return 1;
}
