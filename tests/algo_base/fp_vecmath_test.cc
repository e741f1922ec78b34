/*
 * Checks fast reciprocal, square-root, exponential, floor and angle routines against expected
 * values that are worked out in integers, written in tables or computed with the standard library.
 * The estimate tests take a result apart into significand and exponent field and compare those
 * exactly. Most array tests pass five or seven elements, so one call runs both the four-wide lanes
 * (indices 0 to 3) and the scalar remainder. The two paths may use different formulas, so a table
 * carries one expected value for the lanes and one for the remainder. Bit comparisons are used
 * where two paths must agree exactly.
 */
#include "base/fp_vecmath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fp_math.h"

namespace {

// Builds inputs from raw bits, so a test can choose the exponent field and fraction directly and
// reach the exact edges of a bucket.
float F(uint32_t bits) { return fp_bits_float(bits); }

// v written with the given number of decimals.
std::string RoundedDigits(float v, int decimals) {
  // The value is widened to double, which is exact, so the printed digits are those of the float
  // itself.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(v));
  return buf;
}

// ---- the estimates ----------------------------------------------------------

// The estimate's 8-bit significand (256..511) and its exponent field.
uint32_t Sig(float e) { return 256 + ((fp_float_bits(e) >> 15) & 0xFF); }
uint32_t Exp(float e) { return (fp_float_bits(e) >> 23) & 0xFF; }

TEST(Estimates, ReciprocalOverAllBuckets) {
  // Bucket q (256..511) holds the significands in [q/512, (q+1)/512); its
  // estimate is 256/((q+0.5)/512) rounded to an integer, here worked out in
  // integers: round(262144 / (2q+1)).
  for (uint32_t q = 256; q < 512; q++) {
    // Adding the divisor 2q+1 before dividing by twice that divisor rounds to nearest without
    // floating point. For q = 256 this is (524288 + 513) / 1026 = 511, which is the 511/512 =
    // 0.998046875 expected for an input of 1.0.
    const uint32_t want = (524288 + (2 * q + 1)) / (2 * (2 * q + 1));
    // The lowest and the highest fraction of the bucket: the top eight fraction bits hold q - 256
    // and the low 15 are all clear or all set. Both ends must give the same estimate.
    for (uint32_t frac : {(q - 256) << 15, ((q - 256) << 15) | 0x7FFF}) {
      // 252 is the largest exponent field that still gives a normal result, since 253 - 252 = 1.
      // One step higher, 2^126 has field 253 and is expected to become zero in SpecialOperands.
      for (uint32_t exp : {1u, 100u, 127u, 200u, 252u}) {
        const float v = F((exp << 23) | frac);
        const float e = FPRecipEstimate(v);
        ASSERT_EQ(Sig(e), want) << "bucket " << q;
        ASSERT_EQ(Exp(e), 253 - exp);
        // A negative input must change the sign bit and nothing else.
        ASSERT_EQ(fp_float_bits(FPRecipEstimate(-v)), fp_float_bits(e) | 0x80000000u);
        ASSERT_LT(std::fabs(static_cast<double>(e) * v - 1.0), 1.0 / 256) << v;
      }
    }
  }
}

TEST(Estimates, ReciprocalSquareRootOverAllBuckets) {
  // Odd biased exponent: significand scaled into [0.25, 0.5), bucket q/512;
  // even: into [0.5, 1), bucket q/256.  The estimate s is the integer next to
  // 256 / sqrt(bucket middle), found in integers:
  // (2s-1)^2 (2q+1) <= 4 K < (2s+1)^2 (2q+1), K = 2^26 (odd) or 2^25 (even).
  for (uint32_t parity : {1u, 0u}) {
    // Holds 4K, so the rounding bounds s - 1/2 and s + 1/2 can be squared as the whole numbers 2s
    // - 1 and 2s + 1.
    const uint64_t k4 = 4ull << (parity ? 26 : 25);
    for (uint32_t q = 128; q < 256; q++) {
      uint64_t want = 0;
      for (uint64_t s = 256; s < 512; s++) {
        // For q = 128 and odd parity, 4K = 2^28 lies between 1021^2 * 257 and 1023^2 * 257, so s =
        // 511. This is the significand of the 0.998046875 expected for 1.0.
        if ((2 * s - 1) * (2 * s - 1) * (2 * q + 1) <= k4 && k4 < (2 * s + 1) * (2 * s + 1) * (2 * q + 1))
          want = s;
      }
      // Zero means that no significand from 256 to 511 met the bounds, so the search itself is
      // checked before its result is used.
      ASSERT_NE(want, 0u);
      for (uint32_t frac : {(q - 128) << 16, ((q - 128) << 16) | 0xFFFF}) {
        // Each expression keeps the parity under test: odd gives 1, 101, 127 and 253, even gives
        // 2, 100, 126 and 254. Together they cover both ends of the normal exponent range.
        for (uint32_t exp : {2u - parity, 100u + parity, 126u + parity, 254u - parity}) {
          const float v = F((exp << 23) | frac);
          const float e = FPRSqrtEstimate(v);
          ASSERT_EQ(Sig(e), want) << "bucket " << q << " parity " << parity;
          // The integer division drops the half left by an odd exponent: field 127 gives 253 / 2 =
          // 126, field 128 gives 252 / 2 = 126.
          ASSERT_EQ(Exp(e), (380 - exp) / 2);
          ASSERT_LT(std::fabs(static_cast<double>(e) * std::sqrt(static_cast<double>(v)) - 1.0),
                    1.0 / 256)
              << v;
        }
      }
    }
  }
}

TEST(Estimates, SpecialOperands) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float denormal = F(0x00000123);
  struct Case {
    float (*f)(float);
    float in;
    uint32_t want;
  };
  const Case cases[] = {
      {FPRecipEstimate, 1.0f, fp_float_bits(0.998046875f)},
      {FPRecipEstimate, 2.0f, fp_float_bits(0.4990234375f)},
      {FPRecipEstimate, -1.0f, fp_float_bits(-0.998046875f)},
      {FPRecipEstimate, 0.0f, 0x7F800000u},
      {FPRecipEstimate, -0.0f, 0xFF800000u},
      {FPRecipEstimate, denormal, 0x7F800000u},  // flushed to zero
      {FPRecipEstimate, inf, 0u},
      {FPRecipEstimate, -inf, 0x80000000u},
      {FPRecipEstimate, std::ldexp(1.0f, 126), 0u},  // underflows
      {FPRecipEstimate, nan, 0x7FC00000u},
      {FPRSqrtEstimate, 1.0f, fp_float_bits(0.998046875f)},
      {FPRSqrtEstimate, 4.0f, fp_float_bits(0.4990234375f)},
      {FPRSqrtEstimate, 2.0f, fp_float_bits(0.705078125f)},
      {FPRSqrtEstimate, 0.0f, 0x7F800000u},
      {FPRSqrtEstimate, -0.0f, 0xFF800000u},
      {FPRSqrtEstimate, denormal, 0x7F800000u},
      {FPRSqrtEstimate, -1.0f, 0x7FC00000u},
      {FPRSqrtEstimate, inf, 0u},
      {FPRSqrtEstimate, nan, 0x7FC00000u},
  };
  for (const Case& c : cases) {
    // Bits are compared because 0.0f == -0.0f would hide a wrong sign and a NaN never equals
    // itself.
    EXPECT_EQ(fp_float_bits(c.f(c.in)), c.want) << c.in;
  }
}

// ---- lanes and remainder ----------------------------------------------------

// Runs a routine on n = 5 copies of one input pair.
std::vector<float> Five(void (*f)(const float*, const float*, int, float*), float x, float y) {
  // The -7 fill makes an element that the routine fails to write show up as a mismatch.
  std::vector<float> a(5, x), b(5, y), out(5, -7.0f);
  f(a.data(), b.data(), 5, out.data());
  return out;
}

TEST(VectorMath, LanesAndRemainderForFiveElements) {
  struct Case {
    const char* what;
    std::vector<float> out;
    float lane, rest;  // rest NaN: compare digits of `rest_digits`
    double tol;
  };
  auto sq = [](float x) {
    std::vector<float> in(5, x), out(5);
    sqrtv(in.data(), 5, out.data());
    return out;
  };
  // The routines run while this table is being built. A tolerance of 0 asks for an equal value.
  // Angles are in degrees from 0 up to 360, with x passed before y, and the magnitude is the
  // squared one: 3 * 3 + 4 * 4 = 25.
  const Case cases[] = {
      // Estimate-based lanes against true division / Newton step remainder.
      {"atan(1,1)", Five(fastArctanv, 1.0f, 1.0f), 44.93555f, 44.99046f, 5e-6},
      {"atan(0,0)", Five(fastArctanv, 0.0f, 0.0f), 0.0f, 0.0f, 0},
      {"atan(-1,0)", Five(fastArctanv, -1.0f, 0.0f), 180.0f, 180.0f, 0},
      {"atan(0,-1)", Five(fastArctanv, 0.0f, -1.0f), 270.0f, 270.0f, 0},
      {"sqrt(2)", sq(2.0f), 1.41015625f, 1.4138601f, 1e-7},  // 0.705078125 * 2
      {"sqrt(0)", sq(0.0f), 0.0f, 0.0f, 0},
      {"mag(3,4)", Five(magv, 3.0f, 4.0f), 25.0f, 25.0f, 0},
      {"mult(3,-4)", Five(multv, 3.0f, -4.0f), -12.0f, -12.0f, 0},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 4; i++) EXPECT_NEAR(c.out[i], c.lane, c.tol) << c.what << " lane " << i;
    EXPECT_NEAR(c.out[4], c.rest, c.tol) << c.what << " remainder";
  }
}

TEST(VectorMath, ScalarOperandRoutines) {
  const float x[5] = {1.0f, -2.0f, 1e30f, 0.5f, 3.0f};
  float out[5];
  fastscalev(x, 2.0f, 5, out);
  for (int i = 0; i < 5; i++) EXPECT_EQ(out[i], x[i] * 2.0f);
  mult_scalv(x, 1.0f, 0.0f, 5, out);
  for (int i = 0; i < 5; i++) EXPECT_EQ(out[i], 0.0f);
  mult_scalv(x, 1.0f, 3.0f, 5, out);
  // Subtraction comes before scaling: (-2 - 1) * 3 = -9 in a lane and (3 - 1) * 3 = 6 in the
  // remainder.
  EXPECT_EQ(out[1], -9.0f);
  EXPECT_EQ(out[4], 6.0f);
}

TEST(VectorMath, FastExp) {
  const float in[5] = {0.0f, -1.0f, 1.0f, 2.0f, 0.0f};
  float out[5];
  fastexpv(in, 5, out);
  // Elements 0 and 4 hold the same input, so unlike the square root, lane and remainder must agree
  // here to the bit.
  EXPECT_EQ(fp_float_bits(out[0]), fp_float_bits(out[4]));
  EXPECT_EQ(RoundedDigits(out[0], 7), "0.9710078");
  EXPECT_EQ(RoundedDigits(out[1], 5), "0.37483");
  // The approximation is coarse: exp(0) comes out as 0.971, about 3 percent low, hence the
  // relative bound of 4 percent.
  for (int i = 0; i < 5; i++) EXPECT_NEAR(out[i] / std::exp(in[i]), 1.0, 0.04) << in[i];
}

TEST(VectorMath, FastFloor) {
  struct Case {
    float x;
    int32_t lane, rest;
  };
  const Case cases[] = {
      {-0.5f, -1, -1}, {2.0f, 2, 2}, {2.7f, 2, 2}, {-2.0f, -2, -2}, {-3.2f, -4, -4},
      {-40000.5f, -40001, -40000},  // the scalar formula holds above -32768 only
  };
  for (const Case& c : cases) {
    std::vector<float> in(5, c.x);
    std::vector<int32_t> out(5, 99);
    fastFloorv(in.data(), 5, out.data());
    for (int i = 0; i < 4; i++) EXPECT_EQ(out[i], c.lane) << c.x;
    EXPECT_EQ(out[4], c.rest) << c.x;
  }
}

// Lane angles within 0.1 degree, remainder within 0.01, over all quadrants;
// fastArctan4 fixes the quadrant by arithmetic and so may differ from
// fastArctanv in the last bits.
TEST(VectorMath, AngleAccuracyAndTheFourLaneForm) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(-10.0f, 10.0f);
  double e_lane = 0, e_rest = 0, e_four = 0;
  for (int k = 0; k < 20000; k++) {
    // Seven elements give four lanes and three remainder elements per call; fastArctan4 gets only
    // the first four.
    float x[7], y[7], out[7], four[4];
    for (int i = 0; i < 7; i++) {
      x[i] = d(rng);
      y[i] = d(rng);
    }
    fastArctanv(x, y, 7, out);
    fastArctan4(x, y, four);
    for (int i = 0; i < 7; i++) {
      double ref = std::atan2(static_cast<double>(y[i]), static_cast<double>(x[i])) * 180 / M_PI;
      if (ref < 0) ref += 360;
      double err = std::fabs(out[i] - ref);
      // Takes the shorter way round the circle: 359.98 against 0.01 is an error of 0.03 degrees,
      // not 359.97.
      err = std::min(err, 360 - err);
      (i < 4 ? e_lane : e_rest) = std::max(i < 4 ? e_lane : e_rest, err);
      if (i < 4) e_four = std::max(e_four, static_cast<double>(std::fabs(four[i] - out[i])));
    }
  }
  EXPECT_LT(e_lane, 0.1);
  EXPECT_LT(e_rest, 0.01);
  EXPECT_LT(e_four, 1e-4);

  // (0.3, 1) shares its ratio with (1, 0.3), whose lane angle is the bare
  // polynomial p; above the diagonal the four-lane form gives (p + 90) - 2p.
  float px[4] = {1.0f, 1.0f, 1.0f, 1.0f}, py[4] = {0.3f, 0.3f, 0.3f, 0.3f}, p[4];
  fastArctanv(px, py, 4, p);
  float qx[4] = {0.3f, -0.3f, -0.3f, 0.3f}, qy[4] = {1.0f, 1.0f, -1.0f, -1.0f}, q[4];
  fastArctan4(qx, qy, q);
  // This is 90 - p, but grouped as the four-lane form computes it, because another grouping may
  // round differently and the checks compare bits. With p near 16.7 degrees, a is near 73.3, and
  // the other quadrants give about 106.7, 253.3 and 286.7.
  float a = (p[0] + 90.0f) + (-2.0f * p[0]);
  EXPECT_EQ(fp_float_bits(q[0]), fp_float_bits(a));
  EXPECT_EQ(fp_float_bits(q[1]), fp_float_bits((a + 180.0f) + (-2.0f * a)));
  const float a2 = (a + 180.0f) + (-2.0f * a);
  EXPECT_EQ(fp_float_bits(q[2]), fp_float_bits((a2 + 360.0f) + (-2.0f * a2)));
  EXPECT_EQ(fp_float_bits(q[3]), fp_float_bits((a + 360.0f) + (-2.0f * a)));
}

TEST(VectorMath, ShortAndEmptyCountsAndInPlace) {
  // n = 3: remainder formulas only.
  float x[3] = {1.0f, 1.0f, 1.0f}, out[3];
  fastArctanv(x, x, 3, out);
  for (float v : out) EXPECT_EQ(fp_float_bits(v), fp_float_bits(fastArctan(1.0f, 1.0f)));
  // n <= 0 writes nothing.
  float untouched[4] = {5, 5, 5, 5};
  int32_t ints[4] = {5, 5, 5, 5};
  for (int n : {0, -1, -8}) {
    magv(x, x, n, untouched);
    multv(x, x, n, untouched);
    fastscalev(x, 2, n, untouched);
    mult_scalv(x, 1, 2, n, untouched);
    sqrtv(x, n, untouched);
    fastexpv(x, n, untouched);
    fastArctanv(x, x, n, untouched);
    fastFloorv(x, n, ints);
  }
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(untouched[i], 5.0f);
    EXPECT_EQ(ints[i], 5);
  }
  // Output over its own input.
  float v[6] = {4, 9, 16, 25, 36, 49};
  // The 0.5 percent tolerance leaves room for the lane estimate, whose relative error is below
  // 1/256, or about 0.39 percent.
  sqrtv(v, 6, v);
  for (int i = 0; i < 6; i++) EXPECT_NEAR(v[i], i + 2, (i + 2) * 0.005) << i;
  float a[5] = {1, 2, 3, 4, 5};
  // Both inputs and the output are one array, so each element must be read before it is
  // overwritten: 5 * 5 + 5 * 5 = 50.
  magv(a, a, 5, a);
  EXPECT_EQ(a[4], 50.0f);
}

}  // namespace
