// Integral images, the float Gaussian blur, Laplacians and flood fill.
#include "fp_integral.h"

#include "fp_filter.h"
#include "fp_kernel_util.h"
#include "fp_linear.h"
#include "fp_math.h"
#include "fp_orient.h"
#include "fp_vector.h"

using fp_kernel::release;
using fp_kernel::scratch;

namespace {

// Normalised Gaussian samples, sigma about 0.9798, 1.0730, 1.3519, 1.7033,
// 2.1460 and 2.7038.
constexpr float kGauss9[9] = {9.78775352e-05f, 0.00375003298f, 0.050699167f,
                              0.241869032f,    0.407167792f,   0.241869032f,
                              0.050699167f,    0.00375003298f, 9.78775352e-05f};
constexpr float kGauss11[11] = {7.16419299e-06f, 0.000356959383f, 0.00746206241f, 0.0654466599f,
                                0.240826726f,    0.37180087f,     0.240826726f,   0.0654466599f,
                                0.00746206241f,  0.000356959383f, 7.16419299e-06f};
constexpr float kGauss13[13] = {1.55842499e-05f, 0.000315960322f, 0.00370640238f, 0.0251562502f,
                                0.0987899005f,   0.224467024f,    0.295097739f,   0.224467024f,
                                0.0987899005f,   0.0251562502f,   0.00370640238f, 0.000315960322f,
                                1.55842499e-05f};
constexpr float kGauss15[15] = {5.03662304e-05f, 0.000473309396f, 0.00315106707f, 0.0148619898f,
                                0.0496595837f,   0.117553629f,    0.197140485f,   0.234219149f,
                                0.197140485f,    0.117553629f,    0.0496595837f,  0.0148619898f,
                                0.00315106707f,  0.000473309396f, 5.03662304e-05f};
constexpr float kGauss19[19] = {
    2.81849898e-05f, 0.000178481088f, 0.000909627706f, 0.00373106031f, 0.0123168034f,
    0.032723587f,    0.0699714571f,   0.120414302f,    0.166775554f,   0.185901895f,
    0.166775554f,    0.120414302f,    0.0699714571f,   0.032723587f,   0.0123168034f,
    0.00373106031f,  0.000909627706f, 0.000178481088f, 2.81849898e-05f};
constexpr float kGauss23[23] = {
    3.7569931e-05f, 0.000157983013f, 0.000579393643f, 0.0018532346f,  0.00516987918f,
    0.0125783514f,  0.0266907252f,   0.0493958406f,   0.0797285214f,  0.112235539f,
    0.137797192f,   0.147551537f,    0.137797192f,    0.112235539f,   0.0797285214f,
    0.0493958406f,  0.0266907252f,   0.0125783514f,   0.00516987918f, 0.0018532346f,
    0.000579393643f, 0.000157983013f, 3.7569931e-05f};

// Reflect-101 columns of a 144-sample row: n >> 1 entries left of column 0,
// then n >> 1 entries right of column 143.
constexpr uint8_t kColTab9[8] = {4, 3, 2, 1, 142, 141, 140, 139};
constexpr uint8_t kColTab11[10] = {5, 4, 3, 2, 1, 142, 141, 140, 139, 138};
constexpr uint8_t kColTab13[12] = {6, 5, 4, 3, 2, 1, 142, 141, 140, 139, 138, 137};
constexpr uint8_t kColTab15[14] = {7, 6, 5, 4, 3, 2, 1, 142, 141, 140, 139, 138, 137, 136};
constexpr uint8_t kColTab19[18] = {9,   8,   7,   6,   5,   4,   3,   2,   1,
                                   142, 141, 140, 139, 138, 137, 136, 135, 134};
constexpr uint8_t kColTab23[22] = {11,  10,  9,   8,   7,   6,   5,   4,   3,   2,   1,
                                   142, 141, 140, 139, 138, 137, 136, 135, 134, 133, 132};

}  // namespace

const int32_t g_windowSize[kGaussSets] = {9, 11, 13, 15, 19, 23};
const float* const g_gaussFilter[kGaussSets] = {kGauss9,  kGauss11, kGauss13,
                                                kGauss15, kGauss19, kGauss23};
const uint8_t* const g_col_tab[kGaussSets] = {kColTab9,  kColTab11, kColTab13,
                                              kColTab15, kColTab19, kColTab23};

void integralImage(const uint8_t* src, uint32_t* dst, int rows, int cols) {
  if (cols < 1 || rows < 1) return;
  uint32_t s = 0;
  for (int x = 0; x < cols; ++x) dst[x] = s += src[x];
  for (int y = 1; y < rows; ++y) {
    const uint8_t* r = src + static_cast<int64_t>(y) * cols;
    uint32_t* d = dst + static_cast<int64_t>(y) * cols;
    const uint32_t* above = d - cols;
    s = 0;
    for (int x = 0; x < cols; ++x) {
      s += r[x];
      d[x] = above[x] + s;
    }
  }
}

void integralImage_f(const float* src, float* dst, int rows, int cols) {
  if (cols < 1 || rows < 1) return;
  float s = 0.0f;
  for (int x = 0; x < cols; ++x) dst[x] = s = s + src[x];
  for (int y = 1; y < rows; ++y) {
    const float* r = src + static_cast<int64_t>(y) * cols;
    float* d = dst + static_cast<int64_t>(y) * cols;
    const float* above = d - cols;
    s = 0.0f;
    for (int x = 0; x < cols; ++x) {
      s = s + r[x];
      d[x] = s + above[x];
    }
  }
}

namespace {

// Column border table of a filter of half size h: entries 0 .. h - 1 are the
// columns left of column 0 (positions -h .. -1), entries h .. 2h - 1 those
// right of the last column.
void columnTable(int cols, int h, int32_t* tab) {
  for (int i = 0; i < h; ++i) {
    tab[i] = borderInter(i - h, cols);
    tab[h + i] = borderInter(cols + i, cols);
  }
}

// Builds the line buffer of row y: h reflected samples, the row, h reflected
// samples.
void loadLine(const float* src, int y, int cols, int h, const int32_t* tab, float* line) {
  const float* row = src + static_cast<int64_t>(y) * cols;
  for (int i = 0; i < h; ++i) line[i] = row[tab[i]];
  for (int x = 0; x < cols; ++x) line[h + x] = row[x];
  for (int i = 0; i < h; ++i) line[h + cols + i] = row[tab[h + i]];
}

// Outputs formed together by the passes below: eight independent sums, each
// adding its products in the order its definition gives.
constexpr int kLanes = 8;

// One row of the horizontal pass: out[x] = sum over i of k[i] line[x + i],
// in kernel order from the first product.
void correlateLine(const float* line, int cols, const float* k, int n, float* out) {
  int x = 0;
  for (; x + kLanes <= cols; x += kLanes) {
    float a[kLanes];
    for (int l = 0; l < kLanes; ++l) a[l] = k[0] * line[x + l];
    for (int i = 1; i < n; ++i) {
      const float ki = k[i];
      const float* p = line + x + i;
      for (int l = 0; l < kLanes; ++l) a[l] = a[l] + ki * p[l];
    }
    for (int l = 0; l < kLanes; ++l) out[x + l] = a[l];
  }
  for (; x < cols; ++x) {
    float s = k[0] * line[x];
    for (int i = 1; i < n; ++i) s = s + k[i] * line[x + i];
    out[x] = s;
  }
}

// Fills the h border rows above and below the image rows of an intermediate
// plane (image row y at plane row h + y) by reflect-101 whole-row copies.
// The reflect rule also serves planes with fewer rows than h.
void borderRows(float* M, int rows, int cols, int h) {
  auto row = [&](int64_t r) { return M + r * cols; };
  for (int k = 0; k < h; ++k) {
    const float* from = row(h + borderInter(k - h, rows));
    float* to = row(k);
    for (int x = 0; x < cols; ++x) to[x] = from[x];
  }
  for (int m = 1; m <= h; ++m) {
    const float* from = row(h + borderInter(rows - 1 + m, rows));
    float* to = row(static_cast<int64_t>(h) + rows - 1 + m);
    for (int x = 0; x < cols; ++x) to[x] = from[x];
  }
}

// Row y of the vertical pass with the symmetric kernel folded:
// k[h] M(h + y) + sum for i = 1 .. h of k[h + i] (M(h + y - i) + M(h + y + i)).
void foldRow(const float* M, int cols, int h, const float* k, int y, float* out) {
  const float* c = M + (static_cast<int64_t>(h) + y) * cols;
  int x = 0;
  for (; x + kLanes <= cols; x += kLanes) {
    float a[kLanes];
    for (int l = 0; l < kLanes; ++l) a[l] = k[h] * c[x + l];
    for (int i = 1; i <= h; ++i) {
      const float ki = k[h + i];
      const float* above = c - static_cast<int64_t>(i) * cols + x;
      const float* below = c + static_cast<int64_t>(i) * cols + x;
      for (int l = 0; l < kLanes; ++l) a[l] = a[l] + ki * (above[l] + below[l]);
    }
    for (int l = 0; l < kLanes; ++l) out[x + l] = a[l];
  }
  for (; x < cols; ++x) {
    float s = k[h] * c[x];
    for (int i = 1; i <= h; ++i) {
      const int64_t d = static_cast<int64_t>(i) * cols;
      s = s + k[h + i] * (c[x - d] + c[x + d]);
    }
    out[x] = s;
  }
}

}  // namespace

void gaussFilter_32f(const float* src, int rows, int cols, float* dst, float sigma, int n,
                     uint32_t index) {
  if (!src || !dst || rows < 1 || cols < 1) return;
  const float* kernel;
  float* ownKernel = nullptr;
  const uint8_t* presetTab = nullptr;
  if (index < kGaussSets) {
    n = g_windowSize[index];
    kernel = g_gaussFilter[index];
    // The precomputed column table holds the columns of a 144-sample row;
    // other rows take their table from the reflect rule.
    if (cols == kGaussColTabLength) presetTab = g_col_tab[index];
  } else {
    if (n == 1 || sigma <= 1e-6f) {
      const int64_t count = static_cast<int64_t>(rows) * cols;
      for (int64_t i = 0; i < count; ++i) dst[i] = src[i];
      return;
    }
    if (n <= 0 || n % 2 == 0) {
      const float t = sigma * 8.0f + 1.0f;
      n = fp_trunc_i32(static_cast<double>(t) + 0.5) | 1;
    }
    ownKernel = scratch<float>(n);
    if (!ownKernel) return;
    getGaussKernel(sigma, ownKernel, n);
    kernel = ownKernel;
  }
  const int h = n >> 1;
  const int64_t mrows = static_cast<int64_t>(rows) + 2 * static_cast<int64_t>(h);
  int32_t* tab = scratch<int32_t>(2 * static_cast<int64_t>(h) + 1);
  float* line = scratch<float>(static_cast<int64_t>(cols) + 2 * static_cast<int64_t>(h));
  float* M = scratch<float>(mrows * cols);
  if (tab && line && M) {
    if (presetTab) {
      for (int i = 0; i < 2 * h; ++i) tab[i] = presetTab[i];
    } else {
      columnTable(cols, h, tab);
    }
    // The whole source goes into M before dst is written, so src may be dst.
    for (int y = 0; y < rows; ++y) {
      loadLine(src, y, cols, h, tab, line);
      correlateLine(line, cols, kernel, n, M + (static_cast<int64_t>(h) + y) * cols);
    }
    borderRows(M, rows, cols, h);
    for (int y = 0; y < rows; ++y) foldRow(M, cols, h, kernel, y, dst + static_cast<int64_t>(y) * cols);
  }
  release(M, line, tab, ownKernel);
}

namespace {

// The two-pass Laplacian on float kernels kd (order 2) and ks (order 0).
void laplacianPasses(const float* src, int rows, int cols, float* dst, const float* kd,
                     const float* ks, int n, float scale) {
  const int h = n / 2;
  const int64_t mrows = static_cast<int64_t>(rows) + 2 * static_cast<int64_t>(h);
  int32_t* tab = scratch<int32_t>(2 * static_cast<int64_t>(h) + 1);
  float* line = scratch<float>(static_cast<int64_t>(cols) + 2 * static_cast<int64_t>(h));
  float* A = scratch<float>(mrows * cols);
  float* B = scratch<float>(mrows * cols);
  float* dxx = scratch<float>(cols);
  float* dyy = scratch<float>(cols);
  if (tab && line && A && B && dxx && dyy) {
    columnTable(cols, h, tab);
    for (int y = 0; y < rows; ++y) {
      loadLine(src, y, cols, h, tab, line);
      const int64_t r = (static_cast<int64_t>(h) + y) * cols;
      correlateLine(line, cols, kd, n, A + r);
      correlateLine(line, cols, ks, n, B + r);
    }
    borderRows(A, rows, cols, h);
    borderRows(B, rows, cols, h);
    for (int y = 0; y < rows; ++y) {
      foldRow(A, cols, h, ks, y, dxx);
      foldRow(B, cols, h, kd, y, dyy);
      float* d = dst + static_cast<int64_t>(y) * cols;
      for (int x = 0; x < cols; ++x) d[x] = scale * (dyy[x] + dxx[x]);
    }
  }
  release(dyy, dxx, B, A, line, tab);
}

// Only odd kernels are symmetric about their centre tap, which the folded
// vertical pass relies on.
inline bool laplacianArgs(const float* src, int rows, int cols, const float* dst, int n) {
  return src && dst && rows >= 1 && cols >= 1 && n >= 1 && n % 2 == 1;
}

}  // namespace

void laplacian(const float* src, int rows, int cols, float* dst, int n, int32_t scale) {
  if (!laplacianArgs(src, rows, cols, dst, n)) return;
  int32_t* kd = scratch<int32_t>(n);
  int32_t* ks = scratch<int32_t>(n);
  float* fd = scratch<float>(n);
  float* fs = scratch<float>(n);
  if (kd && ks && fd && fs) {
    getSobelKernels(kd, ks, n);
    for (int i = 0; i < n; ++i) {
      fd[i] = static_cast<float>(kd[i]);
      fs[i] = static_cast<float>(ks[i]);
    }
    laplacianPasses(src, rows, cols, dst, fd, fs, n, static_cast<float>(scale));
  }
  release(fs, fd, ks, kd);
}

void laplacianf(const float* src, int rows, int cols, float* dst, int n, float scale) {
  if (!laplacianArgs(src, rows, cols, dst, n)) return;
  float* fd = scratch<float>(n);
  float* fs = scratch<float>(n);
  if (fd && fs) {
    getSobelKernelsf(fd, fs, n);
    laplacianPasses(src, rows, cols, dst, fd, fs, n, scale);
  }
  release(fs, fd);
}

void laplacian_filter2d(const float* src, int rows, int cols, float* dst, int n, int32_t scale) {
  if (!src || !dst || n < 1) return;
  int32_t* kd = scratch<int32_t>(n);
  int32_t* ks = scratch<int32_t>(n);
  float* K = scratch<float>(static_cast<int64_t>(n) * n);
  if (kd && ks && K) {
    getSobelKernels(kd, ks, n);
    // K(i, j) = kd[i] ks[j] + ks[i] kd[j], i the kernel row, in wrapping
    // 32-bit integers.
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const uint32_t v = static_cast<uint32_t>(kd[i]) * static_cast<uint32_t>(ks[j]) +
                           static_cast<uint32_t>(ks[i]) * static_cast<uint32_t>(kd[j]);
        K[static_cast<int64_t>(i) * n + j] = static_cast<float>(static_cast<int32_t>(v));
      }
    filter_2d(src, rows, cols, dst, K, n, n);
    const float s = static_cast<float>(scale);
    const int64_t count = static_cast<int64_t>(rows) * cols;
    if (rows >= 1 && cols >= 1)
      for (int64_t i = 0; i < count; ++i) dst[i] = dst[i] * s;
  }
  release(K, ks, kd);
}

namespace {

struct FillPoint {
  int32_t x, y;
};
static_assert(sizeof(FillPoint) == 8);

}  // namespace

void floodFill(uint8_t* img, int rows, int cols, int32_t ref, int x, int y, uint8_t newval,
               int32_t lo, int32_t up) {
  // The seed is read before anything else, so it must lie in the image.
  if (!img || rows < 1 || cols < 1 || x < 0 || x >= cols || y < 0 || y >= rows) return;
  const int64_t low = static_cast<int64_t>(ref) - lo;
  const int64_t high = static_cast<int64_t>(ref) + up;
  auto qualifies = [&](int v) { return low <= v && v <= high; };
  auto pixel = [&](int px, int py) -> uint8_t& {
    return img[static_cast<int64_t>(py) * cols + px];
  };
  fpVector* stack = _create_vector(sizeof(FillPoint));
  if (!stack) return;
  FillPoint p{x, y};
  bool ok = vector_push_back(stack, &p) != nullptr;
  while (ok && vector_size(stack) > 0) {
    vector_pop_back(stack, &p);
    uint8_t& v = pixel(p.x, p.y);
    if (v == newval) continue;
    if (qualifies(v)) v = newval;
    const FillPoint next[4] = {{p.x + 1, p.y}, {p.x, p.y + 1}, {p.x - 1, p.y}, {p.x, p.y - 1}};
    for (const FillPoint& q : next) {
      if (q.x < 0 || q.x >= cols || q.y < 0 || q.y >= rows) continue;
      if (!qualifies(pixel(q.x, q.y))) continue;
      // A stack that cannot grow ends the fill; what was filled stays.
      if (!vector_push_back(stack, &q)) {
        ok = false;
        break;
      }
    }
  }
  vector_destroy(stack);
}
