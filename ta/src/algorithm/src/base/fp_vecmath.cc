#include "fp_vecmath.h"

#include <cmath>

#include "fp_math.h"

namespace {

constexpr float kEps = 2.220446e-16f;  // 2^-52
constexpr uint32_t kDefaultNaN = 0x7FC00000u;

// The polynomial of the angle in single precision.
constexpr float A1 = 57.283627f;
constexpr float A3 = -18.667446f;
constexpr float A5 = 8.9140005f;
constexpr float A7 = -2.5397246f;

// Lanes of the angle, steps shared by fastArctanv and fastArctan4: the
// polynomial over the smaller-by-larger ratio, the ratio taken with the
// reciprocal estimate.
float lane_atan_poly(float ax, float ay) {
  const float mx = ax >= ay ? ax : ay;
  const float mn = ax >= ay ? ay : ax;
  const float c = mn * FPRecipEstimate(mx + kEps);
  const float c2 = c * c;
  return (((c2 * A7 + A5) * c2 + A3) * c2 + A1) * c;
}

int lane_count(int n) { return n - n % 4; }

}  // namespace

float FPRecipEstimate(float v) {
  const uint32_t b = fp_float_bits(v);
  const uint32_t sign = b & 0x80000000u;
  const uint32_t exp = (b >> 23) & 0xFFu;
  const uint32_t frac = b & 0x7FFFFFu;
  if (exp == 0xFF) return fp_bits_float(frac != 0 ? kDefaultNaN : sign);  // NaN, or 1/inf = 0
  if (exp == 0) return fp_bits_float(sign | 0x7F800000u);  // zero and flushed denormals
  if (exp >= 253) return fp_bits_float(sign);              // |v| >= 2^126: underflows to 0
  // The significand scaled into [0.5, 1) and cut to 9 bits: q/512.
  const int q = 256 + static_cast<int>(frac >> 15);
  const double r = 1.0 / ((static_cast<double>(q) + 0.5) / 512.0);
  const int s = static_cast<int>(256.0 * r + 0.5);  // 256 .. 511
  const uint32_t result_exp = 253u - exp;
  return fp_bits_float(sign | (result_exp << 23) | (static_cast<uint32_t>(s - 256) << 15));
}

float FPRSqrtEstimate(float v) {
  const uint32_t b = fp_float_bits(v);
  const uint32_t sign = b & 0x80000000u;
  const uint32_t exp = (b >> 23) & 0xFFu;
  const uint32_t frac = b & 0x7FFFFFu;
  if (exp == 0xFF && frac != 0) return fp_bits_float(kDefaultNaN);
  if (exp == 0) return fp_bits_float(sign | 0x7F800000u);  // zero and flushed denormals
  if (sign != 0) return fp_bits_float(kDefaultNaN);
  if (exp == 0xFF) return 0.0f;
  // The significand scaled into [0.25, 1) keeping the exponent's parity:
  // [0.25, 0.5) cut to q/512 for an odd biased exponent, [0.5, 1) cut to
  // q/256 for an even one.
  const int q = 128 + static_cast<int>(frac >> 16);
  const double scaled = (exp & 1u) != 0 ? (static_cast<double>(q) + 0.5) / 512.0
                                        : (static_cast<double>(q) + 0.5) / 256.0;
  const double r = 1.0 / std::sqrt(scaled);
  const int s = static_cast<int>(256.0 * r + 0.5);  // 256 .. 511
  const uint32_t result_exp = (380u - exp) / 2u;
  return fp_bits_float((result_exp << 23) | (static_cast<uint32_t>(s - 256) << 15));
}

void magv(const float* a, const float* b, int n, float* out) {
  for (int i = 0; i < n; i++) {
    const float x = a[i], y = b[i];
    out[i] = x * x + y * y;
  }
}

void multv(const float* a, const float* b, int n, float* out) {
  for (int i = 0; i < n; i++) out[i] = a[i] * b[i];
}

void fastscalev(const float* x, float s, int n, float* out) {
  for (int i = 0; i < n; i++) out[i] = x[i] * s;
}

void mult_scalv(const float* x, float sub, float mul, int n, float* out) {
  for (int i = 0; i < n; i++) out[i] = (x[i] - sub) * mul;
}

void sqrtv(const float* x, int n, float* out) {
  const int g = lane_count(n);
  int i = 0;
  for (; i < g; i++) {
    const float v = x[i];
    out[i] = FPRSqrtEstimate(v + kEps) * v;
  }
  for (; i < n; i++) {
    const float v = x[i];
    const float y = fp_bits_float(0x5F3759DFu -
                                  static_cast<uint32_t>(static_cast<int32_t>(fp_float_bits(v)) >> 1));
    out[i] = (y * v) * (1.5f - ((v * 0.5f) * y) * y);
  }
}

void fastexpv(const float* x, int n, float* out) {
  for (int i = 0; i < n; i++) {
    // The high word of a double built from the scaled argument; the low
    // word stays 0.
    const int32_t hi = fp_trunc_i32(1072632447.0 + static_cast<double>(x[i]) * 1512775.3951951857);
    const uint64_t bits = static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    out[i] = static_cast<float>(d);
  }
}

void fastFloorv(const float* x, int n, int32_t* out) {
  const int g = lane_count(n);
  int i = 0;
  // Integer steps wrap as the vector unit's do, instead of overflowing.
  for (; i < g; i++) {
    const float v = x[i];
    const int32_t t = fp_trunc_i32(v);
    out[i] = static_cast<float>(t) > v ? static_cast<int32_t>(static_cast<uint32_t>(t) - 1u) : t;
  }
  for (; i < n; i++) {
    const int32_t t = fp_trunc_i32(static_cast<double>(x[i]) + 32768.0);
    out[i] = static_cast<int32_t>(static_cast<uint32_t>(t) - 32768u);
  }
}

void fastArctanv(const float* x, const float* y, int n, float* out) {
  const int g = lane_count(n);
  int i = 0;
  for (; i < g; i++) {
    const float vx = x[i], vy = y[i];
    const float ax = std::fabs(vx), ay = std::fabs(vy);
    const float p = lane_atan_poly(ax, ay);
    float a = ax >= ay ? p : 90.0f - p;
    if (vx < 0.0f) a = 180.0f - a;
    if (vy < 0.0f) a = 360.0f - a;
    out[i] = a;
  }
  for (; i < n; i++) out[i] = fastArctan(y[i], x[i]);
}

void fastArctan4(const float* x, const float* y, float* out) {
  for (int i = 0; i < 4; i++) {
    const float vx = x[i], vy = y[i];
    const float ax = std::fabs(vx), ay = std::fabs(vy);
    const float p = lane_atan_poly(ax, ay);
    const float b = ay > ax ? 1.0f : 0.0f;
    const float s = vx < 0.0f ? 1.0f : 0.0f;
    const float t = vy < 0.0f ? 1.0f : 0.0f;
    float a = (p + 90.0f * b) + (-2.0f * b) * p;
    a = (a + 180.0f * s) + (-2.0f * s) * a;
    a = (a + 360.0f * t) + (-2.0f * t) * a;
    out[i] = a;
  }
}
