// The library's own single precision elementary functions.  Each statement
// is one rounded operation (the build forbids contraction into fused
// multiply-adds), in the order the approximations were tuned with.
#include "fp_math.h"

namespace {

// The polynomial routines below rest on range reduction: sine folds its argument by quarter turns,
// exp and log split off a power of two.
constexpr float kTwoOverPi = 0.63661975f;
constexpr float kHalfPi = 1.5707964f;
constexpr float kLn2 = 0.6931472f;
constexpr float kLog2e = 1.442695f;
constexpr float kEps = 2.220446e-16f;  // 2^-52

float flip_sign(float v) { return fp_bits_float(fp_float_bits(v) ^ 0x80000000u); }
float clear_sign(float v) { return fp_bits_float(fp_float_bits(v) & 0x7FFFFFFFu); }

// Truncation moves negative fractions up, so they need one more step down: -2.5 truncates to -2
// and gives -3. Inputs beyond the int32 range saturate near 2^31 in magnitude, and NaN gives 0.
float floor_impl(float x) {
  const float t = static_cast<float>(fp_trunc_i32(x));
  return x < t ? t - 1.0f : t;
}

float ceil_impl(float x) {
  const float t = static_cast<float>(fp_trunc_i32(x));
  return x > t ? t + 1.0f : t;
}

}  // namespace

// Folds |x| into one quarter turn, then evaluates an odd polynomial of degree 7. Accuracy falls as
// |x| grows, because m * kHalfPi is rounded before the subtraction.
float sinf_c(float x) {
  constexpr float P1 = 0.9999966f;
  constexpr float P3 = -0.16664831f;
  constexpr float P5 = 0.00830636f;
  constexpr float P7 = -0.00018365f;
  float a = clear_sign(x);
  // Reduce by quarter turns; an odd quarter is reduced once more, into
  // [-pi/2, 0), and the sign fixed from the quadrant and the argument's sign.
  const int32_t m = fp_trunc_i32(a * kTwoOverPi);
  a = a - static_cast<float>(m) * kHalfPi;
  const int32_t n = m & 1;
  a = a - static_cast<float>(n) * kHalfPi;
  const int32_t neg = x < 0.0f ? 1 : 0;
  // For x = 2, m = 1 and n = 1 leave a = 2 - 3.1416 = -1.1416; the flip makes it 1.1416, whose
  // sine is 0.909 = sin 2.
  if ((((m >> 1) ^ n ^ neg) & 1) != 0) a = flip_sign(a);
  const float z = a * a;
  float u = P1 + z * P3;
  const float v = P5 + z * P7;
  u = u + v * (z * z);
  return u * a;
}

float cosf_c(float x) {
  // The quarter turn is added in double, so the shifted argument is rounded to float only once.
  return sinf_c(static_cast<float>(static_cast<double>(x) + 1.5707963267948966));
}

// Splits x into m ln 2 + r, so e^x = 2^m e^r. For x = 2, m = 2 and r = 0.6137, giving 1.847 * 4 =
// 7.389. The result must stay a normal float, roughly x from -87 to 88.
float expf_c(float x) {
  constexpr float E1 = 1.0000001f;
  constexpr float E2 = 0.5000006f;
  constexpr float E3 = 0.1666657f;
  constexpr float E4 = 0.04165989f;
  constexpr float E5 = 0.008336937f;
  constexpr float E6 = 0.0014122663f;
  constexpr float E7 = 0.00019578093f;
  // Truncation gives r the sign of x, so the polynomial has to cover both sides of zero, up to ln
  // 2 in magnitude.
  const int32_t m = fp_trunc_i32(x * kLog2e);
  const float r = x - static_cast<float>(m) * kLn2;
  float u = 1.0f + r * E1;
  float v = E4 + r * E5;
  const float s = E2 + r * E3;
  const float t = E6 + r * E7;
  float z = r * r;
  u = u + z * s;
  v = v + z * t;
  z = z * z;
  u = u + v * z;
  // Scale by 2^m straight in the exponent field, without range handling.
  return fp_bits_float(fp_float_bits(u) + (static_cast<uint32_t>(m) << 23));
}

// Splits x into f * 2^e and returns ln f + e ln 2: 10 is 1.25 * 2^3, so 0.2231 + 2.0794 = 2.3026.
// x must be positive and normal; zero yields about -88, not minus infinity.
float logf_c(float x) {
  constexpr float L0 = -2.295615f;
  constexpr float L1 = 5.1759124f;
  constexpr float L2 = -5.686926f;
  constexpr float L3 = 4.584459f;
  constexpr float L4 = -2.4707117f;
  constexpr float L5 = 0.844007f;
  constexpr float L6 = -0.16525355f;
  constexpr float L7 = 0.014127822f;
  const uint32_t b = fp_float_bits(x);
  const int32_t e = (static_cast<int32_t>(b) >> 23) - 127;
  const float f = fp_bits_float(b - (static_cast<uint32_t>(e) << 23));  // in [1, 2)
  float u = L0 + f * L1;
  float v = L4 + f * L5;
  const float s = L2 + f * L3;
  const float t = L6 + f * L7;
  float z = f * f;
  u = u + z * s;
  v = v + z * t;
  z = z * z;
  u = u + v * z;
  return u + static_cast<float>(e) * kLn2;
}

// Needs a positive x, and y ln x within the range expf_c can scale.
float powf_c(float x, float y) { return expf_c(y * logf_c(x)); }

float sqrtf_c(float x) {
  // Reciprocal square root from the bit-pattern guess and two Newton steps.
  float a = fp_bits_float(0x5F3759DFu -
                          static_cast<uint32_t>(static_cast<int32_t>(fp_float_bits(x)) >> 1));
  // Each step pulls a toward 1 / sqrt(x), roughly squaring the relative error.
  a = (a * 0.5f) * (3.0f - (a * a) * x);
  a = (a * 0.5f) * (3.0f - (a * a) * x);
  // Its reciprocal: scale a into [1, 2), take a linear first guess, scale
  // back, and refine twice.
  const uint32_t k = 0x3F800000u - (fp_float_bits(a) & 0x7F800000u);
  const float t = fp_bits_float(fp_float_bits(a) + k);
  // Adding k a second time is right because 1 / a = (1 / t) * 2^s when t = a * 2^s. For a = 0.5, t
  // = 1 and the guess 0.941 doubles to 1.882; the two steps give 1.993, then 2.000.
  float q = fp_bits_float(fp_float_bits(1.4117647f - 0.47058824f * t) + k);
  q = (2.0f - q * a) * q;
  q = (2.0f - q * a) * q;
  return q;
}

float floorf_c(float x) { return floor_impl(x); }
float ceilf_c(float x) { return ceil_impl(x); }
float fabsf_c(float x) { return clear_sign(x); }

float sinf_neon_hfp(float) { return 0.0f; }
float cosf_neon_hfp(float) { return 0.0f; }
float expf_neon_hfp(float) { return 0.0f; }
float logf_neon_hfp(float) { return 0.0f; }
float powf_neon_hfp(float, float) { return 0.0f; }
float sqrtf_neon_hfp(float) { return 0.0f; }
float floorf_neon_hfp(float) { return 0.0f; }
float ceilf_neon_hfp(float) { return 0.0f; }
float fabsf_neon_hfp(float) { return 0.0f; }
void test_cv_math_funs() {}

// The cv_ entry points run the scalar routines, never the neon placeholders.
float cv_sin(float x) { return sinf_c(x); }
float cv_cos(float x) { return cosf_c(x); }
float cv_exp(float x) { return expf_c(x); }
float cv_log(float x) { return logf_c(x); }
float cv_pow(float x, float y) { return powf_c(x, y); }
// An input of 0 gives about 0.001. From 32 upward the offset is lost when the sum is rounded to
// float.
float cv_sqrt(float x) { return sqrtf_c(static_cast<float>(static_cast<double>(x) + 0.000001)); }
float cv_floor(float x) { return floor_impl(x); }
float cv_ceil(float x) { return ceil_impl(x); }
float cv_round(float x) { return static_cast<float>(fp_rint_sat<int32_t>(x)); }
float cv_fabs(float x) { return clear_sign(x); }
int cv_abs(int n) {
  // Negating in unsigned arithmetic avoids signed overflow for the most negative value.
  return n < 0 ? static_cast<int>(0u - static_cast<uint32_t>(n)) : n;
}

// Divides the smaller magnitude by the larger, so the polynomial only sees ratios from 0 to 1,
// then unfolds the octant and quadrant. kEps keeps the zero vector from dividing 0 by 0; it gives
// 0.
float fastArctan(float y, float x) {
  constexpr double A1 = 57.2836266;
  constexpr double A3 = -18.6674461;
  constexpr double A5 = 8.91400051;
  constexpr double A7 = -2.53972459;
  const float ax = clear_sign(x);
  const float ay = clear_sign(y);
  float a;
  if (ax >= ay) {
    const float c = ay / (ax + kEps);
    const float c2 = c * c;
    const double dc = c;
    const double dc2 = c2;
    a = static_cast<float>((((A7 * dc2 + A5) * dc2 + A3) * dc2 + A1) * dc);
  } else {
    const float c = ax / (ay + kEps);
    const float c2 = c * c;
    const double dc = c;
    const double dc2 = c2;
    const double p = (((A7 * dc2 + A5) * dc2 + A3) * dc2 + A1) * dc;
    // Past 45 degrees the ratio is inverted, so the polynomial yields the complement of the angle.
    a = static_cast<float>(90.0 - p);
  }
  // The x mirror must come before the y mirror: (x, y) = (-2, -1) goes 26.57, 153.43, 206.57. A
  // tiny negative y with positive x can round to exactly 360, so 0 and 360 may both mean the same
  // direction.
  if (x < 0.0f) a = 180.0f - a;
  if (y < 0.0f) a = 360.0f - a;
  return a;
}
