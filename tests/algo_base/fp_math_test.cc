/*
 * Pins down the numeric behaviour of the conversions and the approximate float routines, down to
 * the bit where that matters. Fixed cases cover ties, limits, NaN and signed zero; a table holds
 * known results; random sweeps compare with the C library, the error bounds using references in
 * double. Some results are compared through fp_float_bits because == is too weak there: it treats
 * 0 and -0 as equal and NaN as unequal to itself. The generators have fixed seeds, so a failure
 * can be repeated.
 */
#include "base/fp_math.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- conversions -----------------------------------------------------------

TEST(Conversions, TruncSaturatesAndNaNIsZero) {
  EXPECT_EQ(fp_trunc_i32(2.9f), 2);
  EXPECT_EQ(fp_trunc_i32(-2.9f), -2);
  EXPECT_EQ(fp_trunc_i32(kNaN), 0);
  EXPECT_EQ(fp_trunc_i32(3e9f), INT_MAX);
  // 2^31 is the first float above the int range, as INT_MAX itself has no exact float; a plain
  // cast of it would be undefined.
  EXPECT_EQ(fp_trunc_i32(2147483648.0f), INT_MAX);
  EXPECT_EQ(fp_trunc_i32(-2147483648.0f), INT_MIN);
  EXPECT_EQ(fp_trunc_i32(-kInf), INT_MIN);
  EXPECT_EQ(fp_trunc_i32(2147483647.0), INT_MAX);
  EXPECT_EQ(fp_trunc_i32(2147483647.9), INT_MAX);
  EXPECT_EQ(fp_trunc_i32(-2147483648.9), INT_MIN);
  // 255.9 reaches 255 by dropping the fraction, 300 by clamping; likewise -0.9 and -5 both end at
  // 0 by different routes.
  EXPECT_EQ((fp_trunc_sat<uint8_t>(255.9f)), 255);
  EXPECT_EQ((fp_trunc_sat<uint8_t>(300.0f)), 255);
  EXPECT_EQ((fp_trunc_sat<uint8_t>(-0.9f)), 0);
  EXPECT_EQ((fp_trunc_sat<uint8_t>(-5.0f)), 0);
  EXPECT_EQ((fp_trunc_sat<int16_t>(-40000.0)), -32768);
  EXPECT_EQ((fp_trunc_sat<uint16_t>(kInf)), 65535);
  EXPECT_EQ((fp_trunc_sat<uint32_t>(5e9)), UINT_MAX);
}

TEST(Conversions, RoundAddsHalfAwayFromZero) {
  EXPECT_EQ(fp_round_i32(2.5f), 3);
  EXPECT_EQ(fp_round_i32(-2.5f), -3);
  EXPECT_EQ(fp_round_i32(2.49f), 2);
  // The half is added in float: 0.49999997 + 0.5 rounds to 1.
  EXPECT_EQ(fp_round_i32(0.49999997f), 1);
  // In double the sum stays near 0.99999997, so the same digits truncate to 0.
  EXPECT_EQ(fp_round_i32(0.49999997), 0);
  EXPECT_EQ(fp_round_i32(kNaN), 0);
  EXPECT_EQ((fp_round_sat<uint8_t>(254.6f)), 255);
  EXPECT_EQ((fp_round_sat<uint8_t>(-0.4f)), 0);
  // Unlike fp_round_sat, ties go to the even neighbour: 2.5 gives 2 and -3.5 gives -4.
  EXPECT_EQ((fp_rint_sat<int32_t>(2.5f)), 2);
  EXPECT_EQ((fp_rint_sat<int32_t>(-3.5f)), -4);
  EXPECT_EQ((fp_rint_sat<int32_t>(1e20)), INT_MAX);
  EXPECT_EQ((fp_rint_sat<int32_t>(kNaN)), 0);
}

// ---- the values the routines are known to give ----------------------------

struct Known {
  const char* what;
  std::function<float()> f;
  const char* value;  // exact, or rounded to the digits written
  // True compares all 32 bits, so an expected 0 does not accept -0; false compares the decimal
  // text.
  bool exact;
};

// Rounds v to as many decimals as the written value has.
std::string RoundedLike(float v, const char* written) {
  // Trailing zeros in the written value count: "2.000000" asks for six decimals.
  const char* dot = std::strchr(written, '.');
  const int decimals = dot ? static_cast<int>(std::strlen(dot + 1)) : 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(v));
  return buf;
}

TEST(ScalarMath, KnownValues) {
  // The values are those of the approximations, not of exact mathematics: cv_sqrt(0) is 0.001, and
  // the sine at a quarter turn falls short of 1. fastArctan takes y before x and answers in
  // degrees from 0 to 360, so (1, -1) is near 135.
  const Known table[] = {
      {"cv_sin(0)", [] { return cv_sin(0.0f); }, "0", true},
      {"cv_sin(1.5707964)", [] { return cv_sin(1.5707964f); }, "0.9999993", false},
      {"cv_sin(10)", [] { return cv_sin(10.0f); }, "-0.5440212", false},
      {"cv_exp(0)", [] { return cv_exp(0.0f); }, "1", true},
      {"cv_exp(-1)", [] { return cv_exp(-1.0f); }, "0.3678795", false},
      {"cv_log(1)", [] { return cv_log(1.0f); }, "0", true},
      {"cv_log(2)", [] { return cv_log(2.0f); }, "0.6931472", false},
      {"cv_log(10)", [] { return cv_log(10.0f); }, "2.3025851", false},
      {"cv_pow(2, 0)", [] { return cv_pow(2.0f, 0.0f); }, "1", true},
      {"cv_pow(2, 1)", [] { return cv_pow(2.0f, 1.0f); }, "2.000000", false},
      {"cv_pow(2, 0.5)", [] { return cv_pow(2.0f, 0.5f); }, "1.4142135", false},
      {"sqrtf_c(4)", [] { return sqrtf_c(4.0f); }, "1.999985", false},
      {"cv_sqrt(1)", [] { return cv_sqrt(1.0f); }, "0.999993", false},
      {"cv_sqrt(0)", [] { return cv_sqrt(0.0f); }, "0.001", false},
      {"cv_floor(-1.5)", [] { return cv_floor(-1.5f); }, "-2", true},
      {"cv_floor(-2)", [] { return cv_floor(-2.0f); }, "-2", true},
      {"cv_ceil(1.2)", [] { return cv_ceil(1.2f); }, "2", true},
      {"cv_round(2.5)", [] { return cv_round(2.5f); }, "2", true},
      {"cv_round(3.5)", [] { return cv_round(3.5f); }, "4", true},
      {"cv_round(-2.5)", [] { return cv_round(-2.5f); }, "-2", true},
      {"fastArctan(1, 1)", [] { return fastArctan(1.0f, 1.0f); }, "44.99046", false},
      {"fastArctan(1, -1)", [] { return fastArctan(1.0f, -1.0f); }, "135.00955", false},
      {"fastArctan(-1, -1)", [] { return fastArctan(-1.0f, -1.0f); }, "224.99045", false},
      {"fastArctan(-1, 1)", [] { return fastArctan(-1.0f, 1.0f); }, "315.00955", false},
      {"fastArctan(1, 0)", [] { return fastArctan(1.0f, 0.0f); }, "90", true},
      {"fastArctan(0, -1)", [] { return fastArctan(0.0f, -1.0f); }, "180", true},
      {"fastArctan(0, 0)", [] { return fastArctan(0.0f, 0.0f); }, "0", true},
      {"fastArctan(-0, 1)", [] { return fastArctan(-0.0f, 1.0f); }, "0", true},
  };
  for (const Known& k : table) {
    const float got = k.f();
    if (k.exact) {
      EXPECT_EQ(fp_float_bits(got), fp_float_bits(std::strtof(k.value, nullptr)))
          << k.what << " = " << got;
    } else {
      EXPECT_EQ(RoundedLike(got, k.value), k.value) << k.what;
    }
  }
  // Exactly the quarter-turn sine, and never 0 from the square root.
  EXPECT_EQ(fp_float_bits(cv_cos(0.0f)), fp_float_bits(sinf_c(1.5707964f)));
  EXPECT_GT(cv_sqrt(0.0f), 0.0f);
}

// ---- error bounds against the C library ------------------------------------

TEST(ScalarMath, ErrorBoundsOverTheirDomains) {
  std::mt19937 rng(2024);
  auto uni = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
  double e_sin = 0, e_cos = 0, e_exp = 0, e_log = 0, e_pow = 0, e_sqrt = 0, e_cvsqrt = 0, e_atan = 0;
  for (int i = 0; i < 200000; i++) {
    const float x = uni(-100.0f, 100.0f);
    e_sin = std::max(e_sin, std::fabs(cv_sin(x) - std::sin(static_cast<double>(x))));
    e_cos = std::max(e_cos, std::fabs(cv_cos(x) - std::cos(static_cast<double>(x))));
    // Negating the argument may flip the sign bit and nothing else.
    EXPECT_EQ(fp_float_bits(cv_sin(-x)), fp_float_bits(cv_sin(x)) ^ 0x80000000u) << x;

    // Within this range the true result stays a normal float, from about 1.6e-38 to 1.7e38, so a
    // relative error makes sense.
    const float xe = uni(-87.0f, 88.0f);
    e_exp = std::max(e_exp, std::fabs(cv_exp(xe) / std::exp(static_cast<double>(xe)) - 1));

    // Positive normal floats of every exponent.
    const float xl = std::ldexp(uni(1.0f, 2.0f), static_cast<int>(rng() % 253) - 126);
    // The logarithm crosses zero at 1, where a relative error would blow up, so the absolute one
    // is taken.
    e_log = std::max(e_log, std::fabs(cv_log(xl) - std::log(static_cast<double>(xl))));
    e_sqrt = std::max(e_sqrt, std::fabs(sqrtf_c(xl) / std::sqrt(static_cast<double>(xl)) - 1));

    const float px = uni(0.01f, 100.0f), py = uni(-8.0f, 8.0f);
    e_pow = std::max(e_pow, std::fabs(cv_pow(px, py) / std::pow(static_cast<double>(px), py) - 1));

    const float xs = uni(0.0f, 1000.0f);
    // The reference includes a 1e-6 offset under the root, which agrees with cv_sqrt(0) being
    // 0.001.
    e_cvsqrt = std::max(e_cvsqrt, std::fabs(cv_sqrt(xs) / std::sqrt(xs + 1e-6) - 1));

    const float ax = uni(-10.0f, 10.0f), ay = uni(-10.0f, 10.0f);
    double ref = std::atan2(static_cast<double>(ay), static_cast<double>(ax)) * 180.0 / M_PI;
    // atan2 answers from -180 to 180 degrees here; negative angles move up a full turn to match
    // the routine.
    if (ref < 0) ref += 360.0;
    const float a = fastArctan(ay, ax);
    EXPECT_TRUE(a >= 0.0f && a <= 360.0f) << ay << "," << ax;
    // 0 and 360 are the same direction: 359.999 against 0.003 is a difference of 0.004, not
    // 359.996.
    double d = std::fabs(a - ref);
    e_atan = std::max(e_atan, std::min(d, 360.0 - d));
  }
  EXPECT_LT(e_sin, 1e-5);
  EXPECT_LT(e_cos, 1.5e-5);
  EXPECT_LT(e_exp, 1e-5);   // relative
  EXPECT_LT(e_log, 2e-5);   // absolute
  EXPECT_LT(e_pow, 1e-4);   // relative
  EXPECT_LT(e_sqrt, 1.5e-5);
  EXPECT_LT(e_cvsqrt, 1.5e-5);
  EXPECT_LT(e_atan, 0.01);  // degrees
}

TEST(ScalarMath, FloorCeilRoundAreExact) {
  std::mt19937 rng(5);
  for (int i = 0; i < 200000; i++) {
    float x;
    // Three kinds of input: everyday values, magnitudes up to 2^31, and multiples of one half from
    // -500 to 500, which hit whole numbers and the ties that cv_round must send to the even side.
    switch (i % 3) {
      case 0: x = std::uniform_real_distribution<float>(-100.0f, 100.0f)(rng); break;
      case 1: x = std::ldexp(std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng),
                             static_cast<int>(rng() % 31)); break;
      default: x = static_cast<float>(static_cast<int>(rng() % 2001) - 1000) * 0.5f; break;
    }
    ASSERT_EQ(cv_floor(x), std::floor(x)) << x;
    ASSERT_EQ(floorf_c(x), std::floor(x)) << x;
    ASSERT_EQ(cv_ceil(x), std::ceil(x)) << x;
    ASSERT_EQ(ceilf_c(x), std::ceil(x)) << x;
    ASSERT_EQ(cv_round(x), std::nearbyint(x)) << x;
  }
  EXPECT_EQ(cv_round(3e9f), 2147483648.0f);  // saturates at the integer limit
}

TEST(ScalarMath, AbsoluteValues) {
  EXPECT_EQ(fp_float_bits(cv_fabs(-0.0f)), 0u);
  EXPECT_EQ(cv_fabs(-3.25f), 3.25f);
  // NaN never equals itself, so the bits are compared, with the sign bit expected to be cleared.
  EXPECT_EQ(fp_float_bits(fabsf_c(-kNaN)), fp_float_bits(kNaN) & 0x7FFFFFFFu);
  // INT_MIN has no positive counterpart in 32 bits and comes back unchanged.
  const int cases[][2] = {{0, 0}, {5, 5}, {-5, 5}, {INT_MAX, INT_MAX}, {-INT_MAX, INT_MAX},
                          {INT_MIN, INT_MIN}};
  for (const auto& c : cases) EXPECT_EQ(cv_abs(c[0]), c[1]) << c[0];
}

}  // namespace
