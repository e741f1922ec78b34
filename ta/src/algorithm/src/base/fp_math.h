// Fast scalar math of the algorithm library.
//
// The library computes its elementary functions with its own single
// precision approximations; its thresholds and kernels were tuned on exactly
// these values, so each routine performs its fixed sequence of operations,
// every product and sum rounded on its own.  No routine checks its argument.
//
// Also here: the conversions from floating point to integers that the whole
// library uses.  They never cast an out-of-range value: results saturate at
// the limits of the target type and NaN converts to 0.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

// ---- conversions -----------------------------------------------------------

// v rounded toward zero, saturated to Int (at most 32 bits wide); NaN gives 0.
template <class Int, class F>
constexpr Int fp_trunc_sat(F v) {
  static_assert(std::is_integral_v<Int> && sizeof(Int) <= 4);
  static_assert(std::is_floating_point_v<F>);
  const double d = static_cast<double>(v);  // exact for float and double
  if (d != d) return 0;
  constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max()) + 1.0;
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min()) - 1.0;
  if (d >= hi) return std::numeric_limits<Int>::max();
  if (d <= lo) return std::numeric_limits<Int>::min();
  return static_cast<Int>(d);
}

// The library's rounding: add 0.5 (or subtract it for a negative value) in
// the value's own precision, then truncate, saturating.
template <class Int, class F>
constexpr Int fp_round_sat(F v) {
  return fp_trunc_sat<Int>(v >= F(0) ? F(v + F(0.5)) : F(v - F(0.5)));
}

// Nearest integer with ties to even, saturated.
template <class Int, class F>
constexpr Int fp_rint_sat(F v) {
  const double d = static_cast<double>(v);
  // From 2^52 on every double is an integer; NaN is left to fp_trunc_sat.
  if (!(d > -4503599627370496.0 && d < 4503599627370496.0)) return fp_trunc_sat<Int>(d);
  double t = static_cast<double>(static_cast<int64_t>(d));
  const double frac = d - t;  // exact
  const bool odd = static_cast<int64_t>(t) % 2 != 0;
  if (frac > 0.5 || (frac == 0.5 && odd)) t += 1.0;
  if (frac < -0.5 || (frac == -0.5 && odd)) t -= 1.0;
  return fp_trunc_sat<Int>(t);
}

inline int32_t fp_trunc_i32(float v) { return fp_trunc_sat<int32_t>(v); }
inline int32_t fp_trunc_i32(double v) { return fp_trunc_sat<int32_t>(v); }
inline int32_t fp_round_i32(float v) { return fp_round_sat<int32_t>(v); }
inline int32_t fp_round_i32(double v) { return fp_round_sat<int32_t>(v); }

// IEEE-754 bit pattern of a float and back.
inline uint32_t fp_float_bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}
inline float fp_bits_float(uint32_t b) {
  float v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// ---- elementary functions --------------------------------------------------

float sinf_c(float x);
float cosf_c(float x);
float expf_c(float x);
float logf_c(float x);
float powf_c(float x, float y);
float sqrtf_c(float x);
float floorf_c(float x);
float ceilf_c(float x);
float fabsf_c(float x);

// Vector-unit placeholders of the routines above; each returns 0.
float sinf_neon_hfp(float x);
float cosf_neon_hfp(float x);
float expf_neon_hfp(float x);
float logf_neon_hfp(float x);
float powf_neon_hfp(float x, float y);
float sqrtf_neon_hfp(float x);
float floorf_neon_hfp(float x);
float ceilf_neon_hfp(float x);
float fabsf_neon_hfp(float x);
void test_cv_math_funs();

// Entry points used by the rest of the library.
float cv_sin(float x);
float cv_cos(float x);
float cv_exp(float x);
float cv_log(float x);
float cv_pow(float x, float y);
// Square root of x + 1e-6, so never 0.
float cv_sqrt(float x);
float cv_floor(float x);
float cv_ceil(float x);
// Nearest integer, ties to even, as a float.
float cv_round(float x);
float cv_fabs(float x);
// |n|; the most negative value comes back unchanged.
int cv_abs(int n);
// Angle of the vector (x, y) in degrees, 0 to 360.
float fastArctan(float y, float x);
