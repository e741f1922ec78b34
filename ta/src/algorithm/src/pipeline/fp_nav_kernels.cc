// Math and image kernels of the swipe navigation.
#include "fp_nav_kernels.h"

#include <cstring>

#include "fp_math.h"
#include "fp_memory.h"
#include "fp_sort.h"

namespace {

constexpr float kEps = 1.1920929e-7f;
constexpr float kHalfPi = 1.5707964f;
constexpr float kPi = 3.1415927f;

// Reciprocal of a positive value: a linear guess on the mantissa scaled back
// by the exponent, then two Newton steps.
float approxRecip(float a) {
  const uint32_t e = 0x3F800000u - (fp_float_bits(a) & 0x7F800000u);
  const float m = fp_bits_float(fp_float_bits(a) + e);
  float t = fp_bits_float(fp_float_bits(1.4117647f - 0.47058824f * m) + e);
  t = t * (2.0f - t * a);
  t = t * (2.0f - t * a);
  return t;
}

// Arctangent of a >= 0.
float atanPositive(float a) {
  float z = a;
  float base = 0.0f;
  if (a > 1.0f) {
    z = -approxRecip(a);
    base = kHalfPi;
  }
  const float z2 = z * z;
  const float z4 = z2 * z2;
  const float poly = (0.99978787f - 0.3258084f * z2) + z4 * (0.15557866f - 0.044326555f * z2);
  return base + z * poly;
}

// Scratch from the pool, freed at scope end.
template <class T>
struct PoolBuf {
  explicit PoolBuf(int64_t count) {
    if (count > 0 && count * static_cast<int64_t>(sizeof(T)) <= INT32_MAX)
      p = static_cast<T*>(finger_malloc(static_cast<int>(count * sizeof(T)), 0));
  }
  ~PoolBuf() { finger_free(p); }
  PoolBuf(const PoolBuf&) = delete;
  PoolBuf& operator=(const PoolBuf&) = delete;
  T* p = nullptr;
};

bool badPicture(const void* a, const void* b, int rows, int cols) {
  return a == nullptr || b == nullptr || rows <= 0 || cols <= 0;
}

// Index table for positions -lo .. len-1+hi of a line of len values; -1
// entries (constant border) are left for the caller.
void borderTable(int32_t* t, int len, int lo, int hi, int code) {
  for (int i = -lo; i < len + hi; ++i) t[i + lo] = cv_borderInterpolate(i, len, code);
}

}  // namespace

// ---- math ------------------------------------------------------------------

float na_sin(float x) { return sinf_c(x); }
float na_cos(float x) { return sinf_c(static_cast<float>(static_cast<double>(x) + 1.5707963267948966)); }
float na_sqrt(float x) { return cv_sqrt(x); }

float na_round(float x) {
  const double d = x >= 0.0f ? static_cast<double>(x) + 0.5 : static_cast<double>(x) - 0.5;
  return static_cast<float>(fp_trunc_sat<int32_t>(d));
}

float na_atan(float x) {
  const float a = fabsf_c(x);
  if (a < kEps) return 0.0f;
  const float r = atanPositive(a);
  return x < 0.0f ? -r : r;
}

float na_atan2(float y, float x) {
  const float ay = fabsf_c(y);
  const float ax = fabsf_c(x);
  if (ay < kEps) return 0.0f;
  if (ax < kEps) return kHalfPi;
  float r = atanPositive(ay * approxRecip(ax));
  if (x < 0.0f) r = kPi - r;
  if (ax < 1e-6f) r = kHalfPi;
  return y < 0.0f ? -r : r;
}

// ---- conversions -----------------------------------------------------------

uint8_t cv_saturate_cast_s32u8(int32_t v) {
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}
int16_t cv_saturate_cast_s32s16(int32_t v) {
  return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}
int16_t cv_saturate_cast_f32s16(float v) {
  return cv_saturate_cast_s32s16(fp_round_sat<int32_t>(static_cast<double>(v)));
}
uint8_t cv_saturate_cast_f32u8(float v) {
  return cv_saturate_cast_s32u8(fp_round_sat<int32_t>(static_cast<double>(v)));
}
int32_t cv_saturate_cast_f32s32(float v) { return fp_round_sat<int32_t>(static_cast<double>(v)); }
int32_t cv_saturate_cast_f64s32(double v) { return fp_round_sat<int32_t>(v); }

// ---- kernels ---------------------------------------------------------------

int cv_borderInterpolate(int p, int n, int code) {
  if (p >= 0 && p < n) return p;
  if (n <= 0) return p;
  const int64_t q = p;
  switch (code) {
    case kNavBorderReplicate:
      return p < 0 ? 0 : n - 1;
    case kNavBorderReflect: {
      const int64_t period = 2 * static_cast<int64_t>(n);
      int64_t r = ((q % period) + period) % period;
      if (r >= n) r = period - 1 - r;
      return static_cast<int>(r);
    }
    case kNavBorderReflect101: {
      if (n == 1) return 0;
      const int64_t period = 2 * static_cast<int64_t>(n) - 2;
      int64_t r = ((q % period) + period) % period;
      if (r >= n) r = period - r;
      return static_cast<int>(r);
    }
    case kNavBorderWrap:
      return static_cast<int>(((q % n) + n) % n);
    case kNavBorderConstant:
      return -1;
    default:
      return p;
  }
}

int cv_getGaussKernel(float sigma, float* kernel, int n) {
  if (kernel == nullptr || n <= 0) return 0;
  if (!(sigma > 0.0f)) {
    for (int i = 0; i < n; ++i) kernel[i] = 0.0f;
    kernel[n / 2] = 1.0f;
    return 0;
  }
  const float center = static_cast<float>(n - 1) * 0.5f;
  const float denom = 2.0f * sigma * sigma;
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float x = static_cast<float>(i) - center;
    kernel[i] = expf_c(-(x * x) / denom);
    sum += kernel[i];
  }
  const float scale = 1.0f / sum;
  for (int i = 0; i < n; ++i) kernel[i] *= scale;
  return 0;
}

int cv_gaussFilter_u8c1(const uint8_t* src, uint8_t* dst, int rows, int cols, int n, float sigma,
                        int border) {
  if (badPicture(src, dst, rows, cols)) return -1;
  const int64_t area = static_cast<int64_t>(rows) * cols;
  if (n == 1 || sigma <= kEps) {
    if (dst != src) std::memmove(dst, src, static_cast<size_t>(area));
    return 0;
  }
  if (n < 1 || n % 2 == 0) n = fp_trunc_sat<int32_t>(sigma * 6.0f + 1.0f + 0.5f) | 1;
  if (n > 255) return -1;  // wider than any picture this library filters
  if (border > 4) border = kNavBorderReflect101;
  const int half = n / 2;
  PoolBuf<float> w(n);
  PoolBuf<int32_t> k(n);
  PoolBuf<int32_t> xt(cols + 2 * half);
  PoolBuf<int32_t> yt(rows + 2 * half);
  // Row sums in 32 bits: the byte weights can add up past 65535 / 255.
  PoolBuf<int32_t> h(area);
  if (!w.p || !k.p || !xt.p || !yt.p || !h.p) return -1;
  cv_getGaussKernel(sigma, w.p, n);
  for (int i = 0; i < n; ++i) k.p[i] = cv_saturate_cast_f32u8(w.p[i] * 256.0f);
  borderTable(xt.p, cols, half, half, border);
  borderTable(yt.p, rows, half, half, border);
  for (int r = 0; r < rows; ++r) {
    const uint8_t* line = src + static_cast<int64_t>(r) * cols;
    int32_t* out = h.p + static_cast<int64_t>(r) * cols;
    for (int c = 0; c < cols; ++c) {
      int32_t s = 0;
      for (int i = 0; i < n; ++i) {
        const int idx = xt.p[c + i];
        s += k.p[i] * (idx < 0 ? 0 : line[idx]);
      }
      out[c] = s;
    }
  }
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      int64_t v = 0;
      for (int i = 0; i < n; ++i) {
        const int idx = yt.p[r + i];
        if (idx >= 0) v += static_cast<int64_t>(k.p[i]) * h.p[static_cast<int64_t>(idx) * cols + c];
      }
      const int64_t o = (v + 32768) >> 16;
      dst[static_cast<int64_t>(r) * cols + c] = static_cast<uint8_t>(o > 255 ? 255 : o);
    }
  }
  return 0;
}

int cv_boxfilter_u8c1(const uint8_t* src, int rows, int cols, uint8_t* dst, int n, int border) {
  if (badPicture(src, dst, rows, cols) || n <= 0) return -1;
  const int64_t area = static_cast<int64_t>(rows) * cols;
  if (n == 1) {
    if (dst != src) std::memmove(dst, src, static_cast<size_t>(area));
    return 1;
  }
  if (n > 255) return -1;
  const int lo = n / 2;
  const int hi = n - 1 - lo;
  PoolBuf<int32_t> xt(cols + n);
  PoolBuf<int32_t> yt(rows + n);
  PoolBuf<int32_t> colsum(area);
  if (!xt.p || !yt.p || !colsum.p) return -1;
  borderTable(xt.p, cols, lo, hi, border);
  borderTable(yt.p, rows, lo, hi, border);
  // Integer box sums are exact, so summing columns first changes nothing.
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      int32_t s = 0;
      for (int i = 0; i < n; ++i) {
        const int idx = yt.p[r + i];
        if (idx >= 0) s += src[static_cast<int64_t>(idx) * cols + c];
      }
      colsum.p[static_cast<int64_t>(r) * cols + c] = s;
    }
  }
  const float inv = 1.0f / static_cast<float>(n * n);
  for (int r = 0; r < rows; ++r) {
    const int32_t* line = colsum.p + static_cast<int64_t>(r) * cols;
    for (int c = 0; c < cols; ++c) {
      int32_t s = 0;
      for (int i = 0; i < n; ++i) {
        const int idx = xt.p[c + i];
        if (idx >= 0) s += line[idx];
      }
      dst[static_cast<int64_t>(r) * cols + c] = cv_saturate_cast_f32u8(static_cast<float>(s) * inv);
    }
  }
  return 1;
}

int cv_adaptivethreshold(const uint8_t* src, uint8_t* dst, int rows, int cols, int n) {
  if (badPicture(src, dst, rows, cols) || n <= 0) return -1;
  const int64_t area = static_cast<int64_t>(rows) * cols;
  PoolBuf<uint8_t> mean(area);
  if (!mean.p) return -1;
  if (cv_boxfilter_u8c1(src, rows, cols, mean.p, n, kNavBorderReflect101) != 1) return -1;
  for (int64_t i = 0; i < area; ++i) dst[i] = src[i] > mean.p[i] ? 255 : 0;
  return 1;
}

int cv_threshold(const uint8_t* src, uint8_t* dst, int rows, int cols, int low, int high) {
  if (badPicture(src, dst, rows, cols)) return -1;
  const int64_t area = static_cast<int64_t>(rows) * cols;
  for (int64_t i = 0; i < area; ++i) {
    const int v = src[i];
    dst[i] = v <= low ? 0 : (v > high ? 255 : static_cast<uint8_t>(v));
  }
  return 1;
}

int cv_normallize(const uint8_t* src, int rows, int cols, uint8_t* dst, int low, int high) {
  if (badPicture(src, dst, rows, cols)) return -1;
  const int64_t area = static_cast<int64_t>(rows) * cols;
  int mn = src[0], mx = src[0];
  for (int64_t i = 1; i < area; ++i) {
    if (src[i] < mn) mn = src[i];
    if (src[i] > mx) mx = src[i];
  }
  double scale = 0.0, shift = low;
  if (static_cast<float>(mx - mn) > kEps) {
    scale = static_cast<double>(high - low) / static_cast<double>(mx - mn);
    shift = static_cast<double>(low) - static_cast<double>(mn) * scale;
  }
  for (int64_t i = 0; i < area; ++i)
    dst[i] = cv_saturate_cast_f32u8(static_cast<float>(shift + static_cast<double>(src[i]) * scale));
  return 1;
}

int cv_normallize_16(const int16_t* src, int rows, int cols, int16_t* dst, int low, int high) {
  if (badPicture(src, dst, rows, cols)) return -1;
  const int64_t area = static_cast<int64_t>(rows) * cols;
  int mn = src[0], mx = src[0];
  for (int64_t i = 1; i < area; ++i) {
    if (src[i] < mn) mn = src[i];
    if (src[i] > mx) mx = src[i];
  }
  float scale = 0.0f, shift = static_cast<float>(low);
  if (static_cast<float>(mx - mn) > kEps) {
    scale = static_cast<float>(static_cast<double>(high - low) / static_cast<double>(mx - mn));
    shift = static_cast<float>(low) - static_cast<float>(mn) * scale;
  }
  for (int64_t i = 0; i < area; ++i)
    dst[i] = cv_saturate_cast_f32s16(shift + static_cast<float>(src[i]) * scale);
  return 1;
}

int med_cmp(const void* a, const void* b) {
  // The sign of *a - *b without its overflow for far-apart values.
  const int32_t x = *static_cast<const int32_t*>(a);
  const int32_t y = *static_cast<const int32_t*>(b);
  return (x > y) - (x < y);
}

namespace {

int medianFilter(const int32_t* src, int32_t* dst, int n, int width, bool circular) {
  if (src == nullptr || dst == nullptr || n < 0 || width < 0 || width % 2 == 0) return -1;
  if (n == 0) return 1;
  const int half = width / 2;
  PoolBuf<int32_t> ext(static_cast<int64_t>(n) + 2 * static_cast<int64_t>(half));
  PoolBuf<int32_t> win(width);
  if (!ext.p || !win.p) return -1;
  for (int64_t i = -half; i < static_cast<int64_t>(n) + half; ++i) {
    int64_t j;
    if (circular) {
      j = ((i % n) + n) % n;
    } else {
      j = cv_borderInterpolate(static_cast<int>(i), n, kNavBorderReflect101);
    }
    ext.p[i + half] = src[j];
  }
  for (int i = 0; i < n; ++i) {
    std::memcpy(win.p, ext.p + i, static_cast<size_t>(width) * sizeof(int32_t));
    cv_qsort(win.p, static_cast<size_t>(width), sizeof(int32_t), med_cmp);
    dst[i] = win.p[half];
  }
  return 1;
}

}  // namespace

int medfilter_1(const int32_t* src, int32_t* dst, int n, int width) {
  return medianFilter(src, dst, n, width, false);
}
int medfilter_1_recu(const int32_t* src, int32_t* dst, int n, int width) {
  return medianFilter(src, dst, n, width, true);
}

int Rotation90_8U(uint8_t* picture, int cols, int rows, int direction, int bpp) {
  if (picture == nullptr || cols <= 0 || rows <= 0 || bpp <= 0) return -1;
  const int64_t bytes = static_cast<int64_t>(rows) * cols * bpp;
  PoolBuf<uint8_t> copy(bytes);
  if (!copy.p) return -1;
  std::memcpy(copy.p, picture, static_cast<size_t>(bytes));
  // The output has `cols` rows of `rows` pixels.
  for (int r = 0; r < cols; ++r) {
    for (int c = 0; c < rows; ++c) {
      const int64_t in_row = direction == 0 ? rows - 1 - c : c;
      const int64_t in_col = direction == 0 ? r : cols - 1 - r;
      std::memcpy(picture + (static_cast<int64_t>(r) * rows + c) * bpp,
                  copy.p + (in_row * cols + in_col) * bpp, static_cast<size_t>(bpp));
    }
  }
  return 0;
}

int meanStdData(const int32_t* v, int n, int32_t* mean, int32_t* variance) {
  if (v == nullptr || mean == nullptr || variance == nullptr || n < 0) return -1;
  if (n == 0) {
    *mean = 0;
    *variance = 0;
    return 1;
  }
  int64_t sum = 0;
  for (int i = 0; i < n; ++i) sum += v[i];
  const int64_t m = sum / n;
  // Squares of 32-bit differences reach 2^64, so they are summed in 128 bits.
  unsigned __int128 sq = 0;
  for (int i = 0; i < n; ++i) {
    const int64_t d = v[i] - m;
    sq += static_cast<unsigned __int128>(static_cast<uint64_t>(d < 0 ? -d : d)) *
          static_cast<uint64_t>(d < 0 ? -d : d);
  }
  *mean = static_cast<int32_t>(m);
  const unsigned __int128 var = sq / static_cast<unsigned>(n);
  *variance = var > INT32_MAX ? INT32_MAX : static_cast<int32_t>(var);
  return 1;
}

int na_expandImage_8u(const uint8_t* src, int rows, int cols, uint8_t* dst, int new_rows,
                      int new_cols) {
  if (badPicture(src, dst, rows, cols) || new_rows < rows || new_cols < cols) return -1;
  const int top = (new_rows - rows) / 2;
  const int left = (new_cols - cols) / 2;
  for (int r = 0; r < new_rows; ++r) {
    const int sr = cv_borderInterpolate(r - top, rows, kNavBorderReflect);
    for (int c = 0; c < new_cols; ++c) {
      const int sc = cv_borderInterpolate(c - left, cols, kNavBorderReflect);
      dst[static_cast<int64_t>(r) * new_cols + c] = src[static_cast<int64_t>(sr) * cols + sc];
    }
  }
  return 1;
}

void matchinfo_imshow(const uint8_t*, const uint8_t*, int, int, const cv_navigation_info_t*) {}
void cimshow(const char*, const uint8_t*, int, int) {}
