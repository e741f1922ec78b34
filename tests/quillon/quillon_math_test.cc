// Fixed-point scalar functions: the worked values, the constant tables from
// their rules, and sweeps against libm and exact integer roots.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "quillon_math.h"

namespace {

constexpr double kAngleUnit = 4096.0;  // radians x 4096

TEST(QuillonMathTables, CordicAnglesFollowTheirRule) {
  EXPECT_EQ(kCordicAngles[0], 0);
  EXPECT_EQ(kCordicAngles[14], 0);
  for (int k = 1; k <= 13; ++k)
    EXPECT_EQ(kCordicAngles[k], std::lround(std::atan(std::ldexp(1.0, -(k - 1))) * kAngleUnit))
        << "entry " << k;
}

TEST(QuillonMathTables, PowerOfTwoStepsFollowTheirRule) {
  for (int k = 0; k < 20; ++k)
    EXPECT_EQ(C2[k], uint32_t(std::lround(std::log2(1.0 + std::ldexp(1.0, -(k + 1))) * 65536.0)))
        << "entry " << k;
}

TEST(QuillonMathValues, WorkedValues) {
  struct Case {
    const char* what;
    uint64_t got, want;
  };
  const Case cases[] = {
      {"expb(0)", expb(0), 65536},
      {"expb(45426)", expb(45426), 131072},
      {"exp_vrn(-45426)", exp_vrn(-45426), 32768},
      {"exp_vrn(0)", exp_vrn(0), 65536},
      {"exp_vrn(45426)", exp_vrn(45426), 131072},
      {"powerb(65536)", powerb(65536), 131072},
      {"powerb(0)", powerb(0), 65536},
      {"powerb(-65536)", powerb(-65536), 32768},
      {"bitVeri(2^32-1)", bitVeri(0xFFFFFFFFu), 65535},
      {"bitVeri(15)", bitVeri(15), 3},
      {"bitVeri(0)", bitVeri(0), 0},
      {"bitVeri(1)", bitVeri(1), 1},
      {"bitVeri_long(2^64-1)", bitVeri_long(~uint64_t(0)), 4294967295u},
      {"bitVeri_long(0)", bitVeri_long(0), 0},
      {"CorSqrt(0)", uint64_t(CorSqrt(0)), 0},
      {"CorSqrt(-5)", uint64_t(CorSqrt(-5)), 0},
      {"CorSqrt(INT64_MIN)", uint64_t(CorSqrt(std::numeric_limits<int64_t>::min())), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(QuillonMathValues, Atan2WorkedValues) {
  struct Case {
    int32_t dx, dy;
    int16_t angle;
    int32_t length;
  };
  // dx = dy = 1: the length after the rotations is 2, corrected by the gain
  // 39797 / 65536 to (39797 x 2 + 32768) >> 16 = 1.
  const Case cases[] = {
      {1, 1, 3217, 1},     {-5, 0, 12868, 5},  {0, -7, -6434, 7}, {0, 7, 6434, 7},
      {5, 0, 0, 5},        {0, 0, 12868, 0},   {-1, -1, -9651, 1}, {-1, 1, 9651, 1},
      {1, -1, -3217, 1},
  };
  for (const Case& c : cases) {
    int32_t dx = c.dx, dy = c.dy;
    EXPECT_EQ(CorAtan2(&dy, &dx), c.angle) << c.dx << "," << c.dy;
    EXPECT_EQ(dx, c.length) << c.dx << "," << c.dy;
    EXPECT_EQ(dy, c.dy);
  }
}

TEST(QuillonMathValues, SinCosWorkedValues) {
  struct Case {
    int32_t phase, sin, cos;
  };
  const Case cases[] = {
      {0, 0, 16384},          {6434, 16384, 0},       {-6434, -16384, 0},
      {12868, 0, -16384},     {-12868, 0, -16384},    {12868 + 25736, 0, -16384},
      {25736, 0, 16384},      {-25736 - 6434, -16384, 0},
  };
  for (const Case& c : cases) {
    int32_t s = 99, co = 99;
    CorSinCos(c.phase, &s, &co);
    EXPECT_EQ(s, c.sin) << c.phase;
    EXPECT_EQ(co, c.cos) << c.phase;
  }
}

// Every angle of one turn, both signs, against libm: the 13 rotations leave
// a residual angle of a few units and the int16 steps truncate, which keeps
// the Q14 results within 12 of 16384 x sin and cos.
TEST(QuillonMathSweep, SinCosOverOneTurn) {
  int worst = 0;
  for (int32_t a = -25736; a <= 25736; ++a) {
    int32_t s, c;
    CorSinCos(a, &s, &c);
    const double rad = a / kAngleUnit;
    const int es = int(std::lround(std::fabs(s - 16384.0 * std::sin(rad))));
    const int ec = int(std::lround(std::fabs(c - 16384.0 * std::cos(rad))));
    worst = std::max({worst, es, ec});
    ASSERT_LE(es, 12) << "sin of " << a;
    ASSERT_LE(ec, 12) << "cos of " << a;
  }
  RecordProperty("worst", worst);
  // Angles of any size reduce by whole turns.
  for (int32_t a : {12345, -777, 6000}) {
    int32_t s0, c0, s1, c1;
    CorSinCos(a, &s0, &c0);
    CorSinCos(a + 25736 * 50, &s1, &c1);
    EXPECT_EQ(s0, s1);
    EXPECT_EQ(c0, c1);
  }
}

// A grid of vectors against atan2 and hypot.  The rotations work on the
// integer components themselves, so the residual angle is a few units of
// the component's resolution: the angle lies within 4 + 5 x 4096 / length
// units (about 4 for long vectors, more for short ones); the length within
// 0.3 % + 3 (the gain correction is rounded to 16 bits and the shifts
// truncate).
TEST(QuillonMathSweep, Atan2OverAGrid) {
  std::vector<int32_t> comps;
  for (int32_t v = -3000; v <= 3000; v += 37) comps.push_back(v);
  for (int32_t v = -20; v <= 20; ++v) comps.push_back(v);
  for (int32_t v : {1, 2, 3, 100000, 5000000, 1 << 30}) {
    comps.push_back(v);
    comps.push_back(-v);
  }
  for (int32_t x : comps) {
    for (int32_t y : comps) {
      if (x == 0 && y == 0) continue;
      int32_t dx = x, dy = y;
      const int16_t a = CorAtan2(&dy, &dx);
      double want = std::atan2(double(y), double(x)) * kAngleUnit;
      if (y == 0 && x < 0) want = 12868;
      const double len = std::hypot(double(x), double(y));
      ASSERT_LE(std::fabs(a - want), 4 + 5 * 4096 / len) << x << "," << y;
      ASSERT_LE(std::fabs(dx - len), 0.003 * len + 3) << x << "," << y;
    }
  }
}

// Components up to 2^31 in magnitude, as a clamped gradient can give them:
// the angle is right and the length saturates to the int32 range.
TEST(QuillonMathSweep, Atan2OfComponentsAtTheInt32Limits) {
  struct Case {
    int32_t dx, dy;
  };
  const int32_t mn = std::numeric_limits<int32_t>::min();
  const int32_t mx = std::numeric_limits<int32_t>::max();
  const Case cases[] = {{mn, mn}, {mx, mx}, {mn, mx}, {mx, mn}, {mx, 1 << 30}, {mn, -(1 << 29)}};
  for (const Case& c : cases) {
    int32_t dx = c.dx, dy = c.dy;
    const int16_t a = CorAtan2(&dy, &dx);
    const double want = std::atan2(double(c.dy), double(c.dx)) * kAngleUnit;
    EXPECT_LE(std::fabs(a - want), 4.0) << c.dx << "," << c.dy;
    ASSERT_GE(std::hypot(double(c.dx), double(c.dy)), double(mx));
    EXPECT_EQ(dx, mx) << c.dx << "," << c.dy;
  }
}

// expb against exp over its whole range: within 0.02 % + 1 (each step's
// factor is applied with a truncating shift); exp_vrn of either sign alike.
TEST(QuillonMathSweep, ExpbAndExpVrn) {
  for (uint32_t x = 0; x <= 726000; x += 61) {
    const double want = std::exp(x / 65536.0) * 65536.0;
    ASSERT_LE(std::fabs(double(expb(x)) - want), 0.0002 * want + 1) << x;
  }
  for (int32_t x = -726000; x <= 726000; x += 59) {
    const double want = std::exp(x / 65536.0) * 65536.0;
    ASSERT_LE(std::fabs(double(exp_vrn(x)) - want), 0.0002 * want + 1) << x;
  }
}

// exp_vrn of an argument whose magnitude wraps expb (far below -11.09) does
// not divide by zero; when expb wraps to 0 exactly the result is 0.
TEST(QuillonMathSweep, ExpVrnOfHugeNegativeArguments) {
  for (int32_t x : {std::numeric_limits<int32_t>::min(), -2000000000, -800000}) {
    const uint32_t r = expb(uint32_t(0) - uint32_t(x));
    const uint32_t got = exp_vrn(x);
    if (r == 0)
      EXPECT_EQ(got, 0u) << x;
    else
      EXPECT_EQ(got, uint32_t((uint64_t(1) << 32) / r)) << x;
  }
}

// powerb against exp2 for -16 < x < 16: within 0.02 % + 1.
TEST(QuillonMathSweep, Powerb) {
  for (int32_t x = -16 * 65536 + 1; x < 16 * 65536; x += 53) {
    const double want = std::exp2(x / 65536.0) * 65536.0;
    ASSERT_LE(std::fabs(double(powerb(x)) - want), 0.0002 * want + 1) << x;
  }
  // Magnitudes whose power does not fit 64 bits neither trap nor divide by 0.
  EXPECT_EQ(powerb(std::numeric_limits<int32_t>::min()), 0u);
  EXPECT_EQ(powerb(-60 * 65536), 0u);
}

uint64_t ExactRoot(uint64_t x) {
  uint64_t r = uint64_t(std::sqrt(static_cast<long double>(x)));
  while (static_cast<unsigned __int128>(r) * r > x) --r;
  while (static_cast<unsigned __int128>(r + 1) * (r + 1) <= x) ++r;
  return r;
}

TEST(QuillonMathSweep, IntegerRootsAreExact) {
  std::vector<uint64_t> xs;
  for (uint64_t r = 0; r < 70000; r += 7) {
    xs.push_back(r * r);
    if (r) xs.push_back(r * r - 1);
  }
  for (int b = 0; b < 64; ++b) xs.push_back(uint64_t(1) << b);
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) xs.push_back(rng() >> (rng() % 64));
  for (uint64_t x : xs) {
    if (x <= 0xFFFFFFFFu) {
      ASSERT_EQ(bitVeri(uint32_t(x)), ExactRoot(x)) << x;
    }
    ASSERT_EQ(bitVeri_long(x), ExactRoot(x)) << x;
  }
  for (uint64_t r : {uint64_t(0xFFFFFFFFu), uint64_t(3037000499u)}) {
    ASSERT_EQ(bitVeri_long(r * r), r);
    ASSERT_EQ(bitVeri_long(r * r - 1), r - 1);
  }
}

// CorSqrt against sqrt(x x 65536) from 1 to 2^62.  The argument is scaled by
// powers of 4 into 0.5 .. 12.0; the fifteen rotations converge for scaled
// values up to about 9.35, where the result lies within 0.01 % + 2, and
// drift to 0.8 % at 12.0.
double CorSqrtBound(int64_t x, double want) {
  double v = double(x);
  while (v < 32768) v *= 4;
  while (v > 786432) v /= 4;
  return (v <= 9.3 * 65536 ? 0.0001 : 0.008) * want + 2;
}

TEST(QuillonMathSweep, CorSqrt) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const int64_t x = int64_t(rng() >> (2 + rng() % 62));
    if (x <= 0) continue;
    const double want = std::sqrt(double(x) * 65536.0);
    ASSERT_LE(std::fabs(double(CorSqrt(x)) - want), CorSqrtBound(x, want)) << x;
  }
  for (int64_t x = 32768; x <= 786432; x += 97) {
    const double want = std::sqrt(double(x) * 65536.0);
    ASSERT_LE(std::fabs(double(CorSqrt(x)) - want), CorSqrtBound(x, want)) << x;
  }
  EXPECT_EQ(CorSqrt(65536), 65536);  // 1.0
  EXPECT_EQ(CorSqrt(4 * 65536), 131072);  // 2.0
}

}  // namespace
