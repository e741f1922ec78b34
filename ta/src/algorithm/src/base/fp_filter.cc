#include "fp_filter.h"

#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

#include "fp_kernel_util.h"
#include "fp_math.h"

using fp_kernel::release;
using fp_kernel::satS16;
using fp_kernel::satU8;
using fp_kernel::scratch;

int borderInter(int p, int len) {
  if (static_cast<unsigned>(p) < static_cast<unsigned>(len)) return p;
  if (len == 1) return 0;
  // Reflect repeatedly: positions more than one line length outside need
  // more than one reflection.
  while (p < 0 || p >= len) p = p >= 0 ? 2 * len - 2 - p : -p;
  return p;
}

void getGaussKernel(float sigma, float* kernel, int n) {
  if (n < 1) return;
  double sig = sigma;
  if (sig <= 0) {
    sig = ((n - 1) * 0.5 - 1) * 0.3 + 0.8;
    // Small odd kernels of a derived sigma are the binomial rows.
    static constexpr float k1[] = {1.0f};
    static constexpr float k3[] = {0.25f, 0.5f, 0.25f};
    static constexpr float k5[] = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};
    static constexpr float k7[] = {0.03125f, 0.109375f, 0.21875f, 0.28125f,
                                   0.21875f, 0.109375f, 0.03125f};
    const float* fixed = n == 1 ? k1 : n == 3 ? k3 : n == 5 ? k5 : n == 7 ? k7 : nullptr;
    if (fixed) {
      std::memcpy(kernel, fixed, sizeof(float) * n);
      return;
    }
  }
  const double c = (n - 1) * 0.5;
  const double s = -0.5 / (sig * sig);
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    const double d = i - c;
    kernel[i] = cv_exp(static_cast<float>(d * d * s));
    sum += static_cast<double>(kernel[i]);
  }
  const double inv = 1.0 / sum;
  for (int i = 0; i < n; ++i) kernel[i] = static_cast<float>(kernel[i] * inv);
}

namespace {

// Kernel size of the Gaussian filters, or 0 when dst is to be a plain copy.
int gaussKernelSize(float sigma, int ksize) {
  if (ksize == 1 || sigma <= 1e-6f) return 0;
  if (ksize > 0 && (ksize & 1)) return ksize;
  const float s6 = 6.0f * sigma;
  const double t = static_cast<double>(s6 + 1.0f);
  return fp_trunc_i32(s6 < -1.0f ? t - 0.5 : t + 0.5) | 1;
}

template <typename T>
void copyPlane(const T* src, int rows, int cols, T* dst) {
  if (src != dst) std::memmove(dst, src, sizeof(T) * static_cast<size_t>(rows) * cols);
}

// Four lanes of the filters' sums; the compiler keeps them in one vector
// register where it can. Every lane sees the same operations in the same
// order as a single sum would.
typedef float Float4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));

// Four consecutive samples converted to the lanes of V.
template <typename V, typename T>
V load4(const T* p) {
  typedef T Raw __attribute__((vector_size(4 * sizeof(T))));
  Raw raw;
  std::memcpy(&raw, p, sizeof raw);
  return __builtin_convertvector(raw, V);
}

// Result of the vertical pass converted to a sample.
template <typename T>
T outputSample(float v);
template <>
uint8_t outputSample<uint8_t>(float v) {
  return satU8(fp_round_i32(static_cast<double>(v)));
}
template <>
int16_t outputSample<int16_t>(float v) {
  return satS16(fp_round_i32(static_cast<double>(v)));
}

// The separable Gaussian: a horizontal pass over a reflect-101 padded row
// into an intermediate plane with r extra rows above and below, the border
// rows of that plane by reflect-101, then a vertical pass that adds each
// symmetric pair of rows before weighting it. Fixed selects the kernel in
// units of 1/256 with 32-bit integer sums (u8 only).
template <typename T, bool Fixed>
void gaussSeparable(const T* src, int rows, int cols, T* dst, float sigma, int ksize) {
  using Acc = std::conditional_t<Fixed, int32_t, float>;
  using Vec = std::conditional_t<Fixed, Int4, Float4>;
  if (!src || !dst || rows < 1 || cols < 1) return;
  const int n = gaussKernelSize(sigma, ksize);
  if (n == 0) {
    copyPlane(src, rows, cols, dst);
    return;
  }
  const int r = n / 2;
  const int64_t planeRows = static_cast<int64_t>(rows) + 2 * static_cast<int64_t>(r);

  float* kf = scratch<float>(n);
  Acc* kq = Fixed ? scratch<Acc>(n) : nullptr;
  int* tab = scratch<int>(2 * static_cast<int64_t>(r));
  T* line = scratch<T>(static_cast<int64_t>(cols) + 2 * static_cast<int64_t>(r));
  Acc* plane = scratch<Acc>(planeRows * cols);
  Acc* acc = scratch<Acc>(cols);
  if (!kf || (Fixed && !kq) || (r > 0 && !tab) || !line || !plane || !acc) {
    release(kf, kq, tab, line, plane, acc);
    return;
  }

  getGaussKernel(sigma, kf, n);
  const Acc* k = nullptr;
  if constexpr (Fixed) {
    for (int i = 0; i < n; ++i) kq[i] = fp_round_i32(static_cast<double>(kf[i] * 256.0f));
    k = kq;
  } else {
    k = kf;
  }

  // Column border table: left entries for -1 .. -r, right entries for
  // cols .. cols + r - 1.
  int* left = tab;
  int* right = tab + r;
  for (int q = 1; q <= r; ++q) {
    left[q - 1] = borderInter(-q, cols);
    right[q - 1] = borderInter(cols - 1 + q, cols);
  }

  // Horizontal pass.
  for (int y = 0; y < rows; ++y) {
    const T* s = src + static_cast<size_t>(y) * cols;
    for (int q = 1; q <= r; ++q) {
      line[r - q] = s[left[q - 1]];
      line[r + cols - 1 + q] = s[right[q - 1]];
    }
    std::memcpy(line + r, s, sizeof(T) * cols);
    Acc* h = plane + static_cast<size_t>(r + y) * cols;
    // Four neighbouring outputs at a time, each summed in kernel order.
    auto group = [&](int x) {
      Vec hv = k[0] * load4<Vec>(line + x);
      for (int j = 1; j < n; ++j) hv = hv + load4<Vec>(line + x + j) * k[j];
      std::memcpy(h + x, &hv, sizeof hv);
    };
    int x = 0;
    for (; x + 4 <= cols; x += 4) group(x);
    // A short tail is one more group ending at the last column; the outputs
    // it recomputes get the same values.
    if (x < cols && cols >= 4) {
      group(cols - 4);
      x = cols;
    }
    for (; x < cols; ++x) {
      Acc hs = k[0] * static_cast<Acc>(line[x]);
      for (int j = 1; j < n; ++j) hs = hs + static_cast<Acc>(line[x + j]) * k[j];
      h[x] = hs;
    }
  }

  // Border rows of the intermediate plane, reflect-101 over the image rows;
  // the rule also holds for images with no more rows than r.
  for (int p = -r; p < 0; ++p) {
    std::memcpy(plane + static_cast<size_t>(r + p) * cols,
                plane + static_cast<size_t>(r + borderInter(p, rows)) * cols, sizeof(Acc) * cols);
  }
  for (int p = rows; p < rows + r; ++p) {
    std::memcpy(plane + static_cast<size_t>(r + p) * cols,
                plane + static_cast<size_t>(r + borderInter(p, rows)) * cols, sizeof(Acc) * cols);
  }

  // Vertical pass with symmetric pairs summed first.
  for (int y = 0; y < rows; ++y) {
    const Acc* m = plane + static_cast<size_t>(r + y) * cols;
    const Acc kr = k[r];
    auto group = [&](int x) {
      Vec v = kr * load4<Vec>(m + x);
      for (int j = 1; j <= r; ++j) {
        const Acc* above = m - static_cast<size_t>(j) * cols;
        const Acc* below = m + static_cast<size_t>(j) * cols;
        v = v + (load4<Vec>(above + x) + load4<Vec>(below + x)) * k[r + j];
      }
      std::memcpy(acc + x, &v, sizeof v);
    };
    int x = 0;
    for (; x + 4 <= cols; x += 4) group(x);
    if (x < cols && cols >= 4) {
      group(cols - 4);
      x = cols;
    }
    for (; x < cols; ++x) {
      Acc v = kr * m[x];
      for (int j = 1; j <= r; ++j) {
        const size_t off = static_cast<size_t>(j) * cols;
        v = v + ((m - off)[x] + (m + off)[x]) * k[r + j];
      }
      acc[x] = v;
    }
    T* d = dst + static_cast<size_t>(y) * cols;
    if constexpr (Fixed) {
      for (int x = 0; x < cols; ++x) d[x] = satU8((acc[x] + 32768) >> 16);
    } else {
      for (int x = 0; x < cols; ++x) d[x] = outputSample<T>(acc[x]);
    }
  }

  release(kf, kq, tab, line, plane, acc);
}

// Centred copy with reflect-101 margins. A margin of the odd extra row or
// column (bottom, right) is filled by the same rule as the others.
template <typename T>
void expandPlane(const T* src, int rows, int cols, T* dst, int drows, int dcols) {
  if (drows == rows && dcols == cols) {
    std::memcpy(dst, src, sizeof(T) * static_cast<size_t>(rows) * cols);
    return;
  }
  const int top = (drows - rows) >> 1;
  const int left = (dcols - cols) >> 1;
  for (int y = 0; y < rows; ++y) {
    const T* s = src + static_cast<size_t>(y) * cols;
    T* d = dst + static_cast<size_t>(top + y) * dcols;
    std::memcpy(d + left, s, sizeof(T) * cols);
    for (int q = 1; q <= left; ++q) d[left - q] = s[borderInter(-q, cols)];
    for (int q = 1; left + cols - 1 + q < dcols; ++q) {
      d[left + cols - 1 + q] = s[borderInter(cols - 1 + q, cols)];
    }
  }
  for (int p = -top; p < drows - top; ++p) {
    if (p >= 0 && p < rows) continue;
    std::memcpy(dst + static_cast<size_t>(top + p) * dcols,
                dst + static_cast<size_t>(top + borderInter(p, rows)) * dcols,
                sizeof(T) * dcols);
  }
}

}  // namespace

void gaussFilter_8u(const uint8_t* src, int rows, int cols, uint8_t* dst, float sigma, int ksize) {
  gaussSeparable<uint8_t, false>(src, rows, cols, dst, sigma, ksize);
}

void gaussFilterFix_8u(const uint8_t* src, int rows, int cols, uint8_t* dst, float sigma,
                       int ksize) {
  gaussSeparable<uint8_t, true>(src, rows, cols, dst, sigma, ksize);
}

void gaussFilter_16s(const int16_t* src, int rows, int cols, int16_t* dst, float sigma,
                     int ksize) {
  gaussSeparable<int16_t, false>(src, rows, cols, dst, sigma, ksize);
}

void expandImage_8u(const uint8_t* src, int rows, int cols, uint8_t* dst, int drows, int dcols) {
  expandPlane(src, rows, cols, dst, drows, dcols);
}

void expandImage_16(const int16_t* src, int rows, int cols, int16_t* dst, int drows, int dcols) {
  expandPlane(src, rows, cols, dst, drows, dcols);
}

void expandImage_32f(const float* src, int rows, int cols, float* dst, int drows, int dcols) {
  expandPlane(src, rows, cols, dst, drows, dcols);
}

void vop(int16_t* a, int16_t* b) { fp_kernel::exchange8(a, b); }

void subtract(const float* a, const float* b, float* out, int w, int h) {
  const int n = w * h;
  for (int i = 0; i < n; ++i) out[i] = a[i] - b[i];
}

void multiply(const float* a, const float* b, float* out, int w, int h) {
  const int n = w * h;
  for (int i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

void converto32(const uint8_t* src, int w, int h, float* dst, float scale) {
  const int n = w * h;
  for (int i = 0; i < n; ++i) dst[i] = scale * static_cast<float>(src[i]);
}

void transpose_32f(const float* src, float* dst, int w, int h) {
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) dst[i * w + j] = src[j * h + i];
  }
}

namespace {

// Sums and differences in double, the variance rounded to float for the
// library's square root.
template <typename T>
float meanStd(const T* src, int w, int h, double* mean, double* deviation) {
  const int n = w * h;
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += static_cast<double>(src[i]);
  const double m = sum / n;
  double sq = 0;
  for (int i = 0; i < n; ++i) {
    const double d = static_cast<double>(src[i]) - m;
    sq += d * d;
  }
  const float dev = cv_sqrt(static_cast<float>(sq / n));
  *mean = m;
  *deviation = dev;
  return dev;
}

}  // namespace

void getMeanStd_32f(const float* src, int w, int h, double* mean, double* deviation) {
  meanStd(src, w, h, mean, deviation);
}

int32_t getMeanStd_16s(const int16_t* src, int w, int h, double* mean, double* deviation) {
  const float dev = meanStd(src, w, h, mean, deviation);
  int32_t bits;
  std::memcpy(&bits, &dev, sizeof bits);
  return bits;
}

void normallize(const uint8_t* src, int w, int h, uint8_t* dst, int lo, int hi) {
  const int n = w * h;
  if (n < 1) return;
  int mn = src[0], mx = src[0];
  for (int i = 1; i < n; ++i) {
    if (src[i] < mn) mn = src[i];
    if (src[i] > mx) mx = src[i];
  }
  double scale = 0, shift = lo;
  if (static_cast<float>(mx - mn) > 1e-6) {
    scale = static_cast<double>(hi - lo) / (mx - mn);
    shift = lo - scale * mn;
  }
  for (int i = 0; i < n; ++i) {
    const float v = static_cast<float>(shift + src[i] * scale);
    dst[i] = satU8(fp_round_i32(static_cast<double>(v)));
  }
}

void normallize_16(const int16_t* src, int w, int h, int16_t* dst, int lo, int hi) {
  const int n = w * h;
  if (n < 1) return;
  int mn = std::numeric_limits<int16_t>::max(), mx = std::numeric_limits<int16_t>::min();
  for (int i = 0; i < n; ++i) {
    if (src[i] < mn) mn = src[i];
    if (src[i] > mx) mx = src[i];
  }
  float scale = 0, shift = static_cast<float>(lo);
  if (static_cast<float>(mx - mn) > 1e-6) {
    scale = static_cast<float>(static_cast<double>(hi - lo) / (mx - mn));
    shift = static_cast<float>(lo) - scale * static_cast<float>(mn);
  }
  // Complete groups of four round in single precision, the remaining
  // samples in double.
  const int groups = n & ~3;
  for (int i = 0; i < groups; ++i) {
    const float v = shift + static_cast<float>(src[i]) * scale;
    dst[i] = satS16(fp_round_i32(v));
  }
  for (int i = groups; i < n; ++i) {
    const float v = shift + static_cast<float>(src[i]) * scale;
    dst[i] = satS16(fp_round_i32(static_cast<double>(v)));
  }
}

void normallize_32(const float* src, int w, int h, float* dst, int lo, int hi) {
  const int n = w * h;
  if (n < 1) return;
  float mn = src[0], mx = src[0];
  for (int i = 1; i < n; ++i) {
    if (src[i] < mn) mn = src[i];
    if (src[i] > mx) mx = src[i];
  }
  const float span = mx - mn;
  if (!(span > 1e-6)) {
    for (int i = 0; i < n; ++i) dst[i] = static_cast<float>(lo);
    return;
  }
  const float scale =
      static_cast<float>(static_cast<double>(static_cast<float>(hi - lo)) / span);
  const float shift = static_cast<float>(lo) - scale * mn;
  for (int i = 0; i < n; ++i) dst[i] = shift + src[i] * scale;
}

void getMinMax(const uint8_t* src, int w, int h, int32_t* min, int32_t* max) {
  const int n = w * h;
  int32_t mn = 255, mx = 0;
  for (int i = 0; i < n; ++i) {
    if (src[i] < mn) mn = src[i];
    if (src[i] > mx) mx = src[i];
  }
  *min = mn;
  *max = mx;
}
