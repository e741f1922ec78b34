// Math and image kernels of the swipe navigation, bit for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "fp_math.h"
#include "fp_nav_kernels.h"
#include "pipeline_support.h"

namespace {

using pipeline_test::PoolTest;

// Comparing bit patterns is stricter than comparing floats: it tells -0.0f from 0.0f, which the ==
// operator treats as equal, and the cosine of 90 degrees below depends on that.
uint32_t Bits(float v) { return fp_float_bits(v); }

TEST(NavMath, SineCosineAndRootAtTheNavigationAngles) {
  // The factor lies slightly below pi / 180. The expected bits belong to exactly this value, so a
  // more precise constant could change them.
  constexpr double kDeg = 0.01745329237161969;
  // The product is formed in double and rounded to float once, so the argument does not pick up a
  // second rounding error.
  auto rad = [](double deg) { return static_cast<float>(deg * kDeg); };
  // The expected values are those of the approximation, not of the true functions: the sine of a
  // right angle is 0.99999934 and not 1.
  EXPECT_EQ(Bits(na_sin(rad(90))), Bits(0.99999934f));
  EXPECT_EQ(Bits(na_cos(rad(90))), Bits(-0.0f));
  EXPECT_EQ(Bits(na_cos(rad(180))), Bits(-0.99999934f));
  EXPECT_EQ(Bits(na_sin(rad(45))), Bits(0.70710737f));
  EXPECT_EQ(Bits(na_sqrt(3.0f)), Bits(1.7320529f));
  EXPECT_EQ(Bits(na_sqrt(3.0f) * 0.33333334f), Bits(0.57735097f));
  // The root of zero comes out near 0.001 and not as 0, so code that uses this function must not
  // test its result for zero.
  EXPECT_NEAR(na_sqrt(0.0f), 0.001f, 1e-5f);
  EXPECT_NEAR(na_sqrt(2304.0f), 48.0f, 1e-3f);
}

TEST(NavMath, RoundAndArctangent) {
  const struct {
    // Halves round away from zero on both sides: -2.5 goes to -3 and 2.5 to 3.
    float in, out;
  } rounds[] = {{-2.5f, -3.0f}, {2.5f, 3.0f}, {-2.4f, -2.0f}, {0.49f, 0.0f}, {7.0f, 7.0f}};
  for (const auto& c : rounds) EXPECT_EQ(na_round(c.in), c.out) << c.in;

  // The guards, then values near the true arctangent.
  EXPECT_EQ(na_atan2(0.0f, -1.0f), 0.0f);
  EXPECT_EQ(na_atan2(-1.0f, 0.0f), 1.5707964f);
  EXPECT_EQ(na_atan2(1.0f, 0.0f), 1.5707964f);
  EXPECT_EQ(na_atan(1e-8f), 0.0f);
  EXPECT_NEAR(na_atan2(1.0f, -1.0f), 2.3562f, 2e-4f);
  EXPECT_NEAR(na_atan2(-1.0f, -1.0f), -2.3562f, 2e-4f);
  EXPECT_NEAR(na_atan2(1.0f, 1.0f), 0.7854f, 2e-4f);
  EXPECT_NEAR(na_atan(3.0f), 1.2490f, 2e-4f);
  EXPECT_NEAR(na_atan(-0.5f), -0.4636f, 2e-4f);
  // Exact equality, not nearness: the function must be odd to the last bit.
  EXPECT_EQ(na_atan(-2.0f), -na_atan(2.0f));
  // |x| between the two guards: the magnitude is a right angle.
  EXPECT_EQ(na_atan2(-1.0f, 5e-7f), -1.5707964f);
}

TEST(NavMath, SaturatingConversions) {
  EXPECT_EQ(cv_saturate_cast_f32u8(254.5f), 255);
  EXPECT_EQ(cv_saturate_cast_f32u8(254.4f), 254);
  // Rounding comes first and gives -1, which the limit then raises to 0.
  EXPECT_EQ(cv_saturate_cast_f32u8(-0.5f), 0);
  EXPECT_EQ(cv_saturate_cast_f32u8(300.0f), 255);
  EXPECT_EQ(cv_saturate_cast_s32u8(-1), 0);
  EXPECT_EQ(cv_saturate_cast_s32u8(256), 255);
  EXPECT_EQ(cv_saturate_cast_s32u8(77), 77);
  EXPECT_EQ(cv_saturate_cast_s32s16(40000), 32767);
  EXPECT_EQ(cv_saturate_cast_s32s16(-40000), -32768);
  EXPECT_EQ(cv_saturate_cast_f32s16(-2.5f), -3);
  EXPECT_EQ(cv_saturate_cast_f32s16(1e9f), 32767);
  EXPECT_EQ(cv_saturate_cast_f32s32(-7.5f), -8);
  // Converting an out-of-range float to an integer is undefined in C++, so the limit has to be
  // applied before the conversion. The same holds for the NaN below, which is defined here as 0.
  EXPECT_EQ(cv_saturate_cast_f32s32(1e20f), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(cv_saturate_cast_f64s32(2.5), 3);
  EXPECT_EQ(cv_saturate_cast_f64s32(std::numeric_limits<double>::quiet_NaN()), 0);
}

// Maps an index p outside 0 .. n - 1 back inside. The cases fix code 0 as repeating the edge, 1 as
// mirroring with the edge doubled, 2 as mirroring around the edge pixel and 3 as wrapping; for 4
// and 9 an outside index gives -1. Far indices are folded repeatedly: p = 12, n = 5, code 2 goes
// to 8 - 12 = -4 and then to 4.
TEST(NavKernels, BorderCodes) {
  const struct {
    int p, n, code, out;
  } cases[] = {
      {-1, 5, 2, 1}, {5, 5, 2, 3},  {-1, 5, 1, 0}, {-1, 5, 3, 4}, {7, 5, 0, 4},  {-1, 1, 2, 0},
      {-1, 1, 1, 0}, {6, 1, 2, 0},  {-2, 5, 0, 0}, {5, 5, 1, 4},  {5, 5, 3, 0},  {-1, 5, 4, -1},
      {3, 5, 4, 3},  {-1, 5, 9, -1}, {12, 5, 2, 4}, {-9, 5, 1, 1}, {-11, 5, 3, 4}, {2, 5, 9, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cv_borderInterpolate(c.p, c.n, c.code), c.out) << c.p << " " << c.n << " " << c.code;
}

// Gives the kernels that take scratch memory a pool to draw on; the pure arithmetic tests above do
// without it.
class NavKernelPool : public PoolTest {};

TEST_F(NavKernelPool, GaussianWeightsAndFilter) {
  const struct {
    int n;
    std::vector<int> bytes;
  } kernels[] = {{5, {31, 60, 75, 60, 31}}, {3, {79, 98, 79}}};
  for (const auto& k : kernels) {
    std::vector<float> w(k.n);
    ASSERT_EQ(cv_getGaussKernel(1.5f, w.data(), k.n), 0);
    // The filter's integer weights are the float weights times 256, rounded. For n = 5 they add up
    // to 257 and not 256, which is why the uniform picture below needs a limit.
    for (int i = 0; i < k.n; ++i) EXPECT_EQ(cv_saturate_cast_f32u8(w[i] * 256.0f), k.bytes[i]);
  }

  // A uniform 255 picture: the raw result 257 is limited to 255.
  std::vector<uint8_t> pic(48 * 48, 255), out(pic.size(), 0);
  ASSERT_EQ(cv_gaussFilter_u8c1(pic.data(), out.data(), 48, 48, 5, 1.5f, 2), 0);
  for (uint8_t v : out) ASSERT_EQ(v, 255);

  // One bright pixel in the middle of a 7 x 7 picture spreads as the outer
  // product of the byte weights, (k[i] k[j] 200 + 32768) >> 16.
  std::vector<uint8_t> dot(49, 0), blurred(49, 0);
  // Index 24 is row 3, column 3, the centre of the 7 x 7 picture.
  dot[24] = 200;
  ASSERT_EQ(cv_gaussFilter_u8c1(dot.data(), blurred.data(), 7, 7, 5, 1.5f, 2), 0);
  const int k[5] = {31, 60, 75, 60, 31};
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c < 7; ++c) {
      // Shifts the picture coordinate so that the bright pixel falls on weight 2, the centre of
      // the kernel. There the result is (75 * 75 * 200 + 32768) >> 16 = 17; at row 1, column 1 it
      // is (31 * 31 * 200 + 32768) >> 16 = 3. Row 0 gives dr = -1, out of the kernel's reach, so 0
      // is expected.
      const int dr = r - 3 + 2, dc = c - 3 + 2;
      const int want = (dr < 0 || dr > 4 || dc < 0 || dc > 4) ? 0
                                                              : (k[dr] * k[dc] * 200 + 32768) >> 16;
      EXPECT_EQ(blurred[r * 7 + c], want) << r << "," << c;
    }

  // In place, n = 1 copies, bad arguments refused with the output untouched.
  std::vector<uint8_t> copy = dot;
  // Source and destination are the same buffer; the result must match the run with separate
  // buffers, so no already filtered pixel may be read as input.
  ASSERT_EQ(cv_gaussFilter_u8c1(copy.data(), copy.data(), 7, 7, 5, 1.5f, 2), 0);
  EXPECT_EQ(copy, blurred);
  ASSERT_EQ(cv_gaussFilter_u8c1(dot.data(), out.data(), 7, 7, 1, 1.5f, 2), 0);
  EXPECT_EQ(0, std::memcmp(out.data(), dot.data(), 49));
  EXPECT_EQ(cv_gaussFilter_u8c1(nullptr, out.data(), 7, 7, 5, 1.5f, 2), -1);
  EXPECT_EQ(cv_gaussFilter_u8c1(dot.data(), out.data(), 0, 7, 5, 1.5f, 2), -1);
}

TEST_F(NavKernelPool, GaussianRowSumsDoNotWrap) {
  // Sigma 0.3 gives the byte weights 0, 255, 0 ... for n = 3 the centre byte
  // is 256 -> saturated 255; with a wide sigma the sum of bytes exceeds 257 and
  // 16-bit row sums of a 255 picture would wrap.  The output must stay 255.
  std::vector<uint8_t> pic(16 * 16, 255), out(pic.size(), 0);
  for (float sigma : {0.3f, 0.8f, 1.5f, 3.0f}) {
    ASSERT_EQ(cv_gaussFilter_u8c1(pic.data(), out.data(), 16, 16, 0, sigma, 2), 0);
    // The bound leaves room for weights that miss 256 slightly. By the formula of the dot test, a
    // total weight of 255 turns 255 into (255 * 255 * 255 + 32768) >> 16 = 253, whereas a wrapped
    // sum would fall far below 250.
    for (uint8_t v : out) ASSERT_GE(v, 250) << sigma;
  }
}

TEST_F(NavKernelPool, BoxAdaptiveAndPlainThresholds) {
  // A 3 x 3 ramp: the 3 x 3 box mean of the centre is the mean of all.
  const uint8_t ramp[9] = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  uint8_t mean[9];
  ASSERT_EQ(cv_boxfilter_u8c1(ramp, 3, 3, mean, 3, 2), 1);
  EXPECT_EQ(mean[4], 50);
  // Corner (0, 0) with reflect-101: rows {1, 0, 1} x cols {1, 0, 1}.
  EXPECT_EQ(mean[0], cv_saturate_cast_f32u8((50 + 40 + 50 + 20 + 10 + 20 + 50 + 40 + 50) / 9.0f));
  ASSERT_EQ(cv_boxfilter_u8c1(ramp, 3, 3, mean, 1, 2), 1);
  EXPECT_EQ(0, std::memcmp(mean, ramp, 9));
  EXPECT_EQ(cv_boxfilter_u8c1(ramp, 3, 3, mean, 0, 2), -1);
  EXPECT_EQ(cv_boxfilter_u8c1(nullptr, 3, 3, mean, 3, 2), -1);

  // The output starts at 1, a value the threshold never writes, so the zeros must come from the
  // call. A flat pixel equals its own mean and yet becomes 0, so a pixel has to exceed the mean to
  // turn 255.
  std::vector<uint8_t> flat(48 * 48, 91), bin(flat.size(), 1);
  ASSERT_EQ(cv_adaptivethreshold(flat.data(), bin.data(), 48, 48, 9), 1);
  for (uint8_t v : bin) ASSERT_EQ(v, 0);
  uint8_t step[9];
  ASSERT_EQ(cv_adaptivethreshold(ramp, step, 3, 3, 3), 1);
  // The mirrored window around the last pixel sums to 570, a mean of 63, and 90 lies above it. The
  // first pixel, 10, lies below its mean of 37.
  EXPECT_EQ(step[8], 255);
  EXPECT_EQ(step[0], 0);

  const uint8_t vals[6] = {0, 30, 31, 220, 221, 255};
  uint8_t th[6];
  // Both limits belong to the middle band or below: 30 itself goes to 0 and 31 is kept, 220 is
  // kept and 221 goes to 255.
  ASSERT_EQ(cv_threshold(vals, th, 1, 6, 30, 220), 1);
  const uint8_t want[6] = {0, 0, 31, 220, 255, 255};
  EXPECT_EQ(0, std::memcmp(th, want, 6));
  EXPECT_EQ(cv_threshold(nullptr, th, 1, 6, 30, 220), -1);
}

TEST_F(NavKernelPool, RangeStretch) {
  const uint8_t src[4] = {10, 20, 30, 110};
  uint8_t out[4];
  ASSERT_EQ(cv_normallize(src, 2, 2, out, 0, 255), 1);
  const uint8_t want[4] = {0, 26, 51, 255};  // (v - 10) * 2.55 rounded
  EXPECT_EQ(0, std::memcmp(out, want, 4));
  const uint8_t flat[4] = {9, 9, 9, 9};
  // With no range to stretch there is nothing to divide by, and every pixel takes the lower output
  // bound of 40.
  ASSERT_EQ(cv_normallize(flat, 2, 2, out, 40, 255), 1);
  for (uint8_t v : out) EXPECT_EQ(v, 40);

  const int16_t s16[4] = {-300, 0, 300, 700};
  int16_t o16[4];
  ASSERT_EQ(cv_normallize_16(s16, 1, 4, o16, 0, 255), 1);
  // The range of 1000 maps to 255, so 0 becomes 300 * 0.255 = 76.5, rounded to 77, and 300 becomes
  // 600 * 0.255 = 153.
  const int16_t w16[4] = {0, 77, 153, 255};
  EXPECT_EQ(0, std::memcmp(o16, w16, sizeof o16));
  EXPECT_EQ(cv_normallize_16(nullptr, 1, 4, o16, 0, 255), -1);
}

// Both filters take the median of an odd window and differ only at the ends. For {9, 1, 5} and
// width 3 the circular window at index 0 is {5, 9, 1} with median 5, while the mirrored one is {1,
// 9, 1} with median 1.
TEST_F(NavKernelPool, MedianFilters) {
  const struct {
    std::vector<int32_t> in;
    int width;
    bool circular;
    std::vector<int32_t> out;
  } cases[] = {
      {{9, 1, 5}, 3, true, {5, 5, 5}},
      {{9, 1, 5}, 3, false, {1, 5, 1}},
      {{0, 0, 7, 0, 0}, 3, true, {0, 0, 0, 0, 0}},
      {{4, 0, 0, 0, 4}, 3, true, {4, 0, 0, 0, 4}},
      {{3, 1, 2, 5, 4, 0}, 5, false, {2, 2, 3, 2, 4, 4}},
      {{6}, 3, true, {6}},
      {{6}, 3, false, {6}},
      // Far-apart values keep their order (a plain difference would overflow).
      {{INT32_MIN, INT32_MAX, 0}, 3, false, {INT32_MAX, 0, INT32_MAX}},
      {{2, 5, 1}, 1, false, {2, 5, 1}},
  };
  for (const auto& c : cases) {
    // Prefilled with a value found in no input, so an element that was not written shows up.
    std::vector<int32_t> out(c.in.size(), -99);
    const int r = c.circular ? medfilter_1_recu(c.in.data(), out.data(), static_cast<int>(c.in.size()), c.width)
                             : medfilter_1(c.in.data(), out.data(), static_cast<int>(c.in.size()), c.width);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(out, c.out) << "width " << c.width << (c.circular ? " circular" : " reflect");
  }
  int32_t a[3] = {1, 2, 3}, b[3];
  // An even width has no middle element and is refused, as are a negative length, a null input and
  // a negative width.
  EXPECT_EQ(medfilter_1(a, b, 3, 2), -1);
  EXPECT_EQ(medfilter_1(a, b, -1, 3), -1);
  EXPECT_EQ(medfilter_1(nullptr, b, 3, 3), -1);
  EXPECT_EQ(medfilter_1_recu(a, b, 3, -3), -1);
  int32_t x = 5, y = 9;
  // Only the sign of the comparison is checked, as a sort needs no more than that.
  EXPECT_LT(med_cmp(&x, &y), 0);
  EXPECT_GT(med_cmp(&y, &x), 0);
  EXPECT_EQ(med_cmp(&x, &x), 0);
}

TEST_F(NavKernelPool, QuarterTurns) {
  uint8_t pic[6] = {1, 2, 3, 4, 5, 6};  // 2 rows x 3 cols
  // The arguments are columns before rows, then the direction (1 for counter-clockwise, 0 for
  // clockwise) and the bytes per pixel. The picture is turned in its own buffer, after which its 2
  // x 3 pixels are to be read as 3 rows of 2.
  ASSERT_EQ(Rotation90_8U(pic, 3, 2, 1, 1), 0);
  const uint8_t ccw[6] = {3, 6, 2, 5, 1, 4};
  EXPECT_EQ(0, std::memcmp(pic, ccw, 6));
  uint8_t pic2[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(Rotation90_8U(pic2, 3, 2, 0, 1), 0);
  const uint8_t cw[6] = {4, 1, 5, 2, 6, 3};
  EXPECT_EQ(0, std::memcmp(pic2, cw, 6));
  // Two-byte pixels move whole.
  uint16_t wide[2] = {0x0102, 0x0304};  // 1 row x 2 cols
  // A turn that moved single bytes would mix the halves of the two values; here the two pixels
  // only change places.
  ASSERT_EQ(Rotation90_8U(reinterpret_cast<uint8_t*>(wide), 2, 1, 1, 2), 0);
  EXPECT_EQ(wide[0], 0x0304);
  EXPECT_EQ(wide[1], 0x0102);
  // Four counter-clockwise turns give the picture back.
  std::vector<uint8_t> big(52 * 40), orig;
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  orig = big;
  // Columns and rows swap in the arguments from one turn to the next, because each call has to
  // describe the picture as the previous one left it.
  ASSERT_EQ(Rotation90_8U(big.data(), 40, 52, 1, 1), 0);
  EXPECT_EQ(big[0], orig[39]);  // output row 0 starts with input column 39
  ASSERT_EQ(Rotation90_8U(big.data(), 52, 40, 1, 1), 0);
  ASSERT_EQ(Rotation90_8U(big.data(), 40, 52, 1, 1), 0);
  ASSERT_EQ(Rotation90_8U(big.data(), 52, 40, 1, 1), 0);
  EXPECT_EQ(big, orig);
  EXPECT_EQ(Rotation90_8U(nullptr, 3, 2, 1, 1), -1);
}

TEST_F(NavKernelPool, MeanVarianceAndExpansion) {
  const int32_t v[4] = {1, 2, 3, 5};
  int32_t m = -1, var = -1;
  ASSERT_EQ(meanStdData(v, 4, &m, &var), 1);
  EXPECT_EQ(m, 2);    // 11 / 4
  // The deviations are taken from the truncated mean 2, not from 2.75, and the division truncates
  // again: 11 / 4 = 2.
  EXPECT_EQ(var, 2);  // (1 + 0 + 1 + 9) / 4
  // An empty input is legal and gives 0 for both values, so the count must be checked before it is
  // used as a divisor. A negative count is refused.
  ASSERT_EQ(meanStdData(v, 0, &m, &var), 1);
  EXPECT_EQ(m, 0);
  EXPECT_EQ(var, 0);
  EXPECT_EQ(meanStdData(nullptr, 4, &m, &var), -1);
  EXPECT_EQ(meanStdData(v, -1, &m, &var), -1);
  // Each deviation is about 2^31 and its square about 2^62, so the sum needs 64 bits, and the
  // variance is limited to the largest 32-bit value.
  const int32_t far[2] = {INT32_MIN, INT32_MAX};
  ASSERT_EQ(meanStdData(far, 2, &m, &var), 1);
  EXPECT_EQ(var, INT32_MAX);

  const uint8_t src[4] = {1, 2, 3, 4};  // 2 x 2
  uint8_t dst[16];
  // Each source pixel is repeated, here as a 2 x 2 block. Equal sizes give a plain copy, and a
  // target smaller than the source is refused.
  ASSERT_EQ(na_expandImage_8u(src, 2, 2, dst, 4, 4), 1);
  const uint8_t want[16] = {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4};
  EXPECT_EQ(0, std::memcmp(dst, want, 16));
  uint8_t same[4];
  ASSERT_EQ(na_expandImage_8u(src, 2, 2, same, 2, 2), 1);
  EXPECT_EQ(0, std::memcmp(same, src, 4));
  EXPECT_EQ(na_expandImage_8u(src, 2, 2, dst, 1, 4), -1);
}

TEST_F(NavKernelPool, PoolShortageRefusesAndKeepsOutput) {
  // Take the whole pool: every kernel with scratch refuses and writes nothing.
  std::vector<void*> held;
  while (void* p = finger_malloc(4096, 0)) held.push_back(p);
  while (void* p = finger_malloc(16, 0)) held.push_back(p);
  while (void* p = finger_malloc(1, 0)) held.push_back(p);
  // The outputs are prefilled, with 3 here and 7 for the median, so that the checks after the
  // calls reveal a partial write.
  std::vector<uint8_t> pic(48 * 48, 200), out(pic.size(), 3);
  EXPECT_EQ(cv_gaussFilter_u8c1(pic.data(), out.data(), 48, 48, 5, 1.5f, 2), -1);
  EXPECT_EQ(cv_boxfilter_u8c1(pic.data(), 48, 48, out.data(), 9, 2), -1);
  EXPECT_EQ(cv_adaptivethreshold(pic.data(), out.data(), 48, 48, 9), -1);
  for (uint8_t v : out) ASSERT_EQ(v, 3);
  int32_t a[3] = {1, 2, 3}, b[3] = {7, 7, 7};
  EXPECT_EQ(medfilter_1_recu(a, b, 3, 3), -1);
  EXPECT_EQ(b[0], 7);
  uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  // The turn works in place, so a refusal has to come before the first pixel is moved or the
  // caller's picture would be lost.
  EXPECT_EQ(Rotation90_8U(six, 3, 2, 1, 1), -1);
  EXPECT_EQ(six[0], 1);
  // The blocks are given back by hand so that the pool is empty again when the fixture tears down.
  for (void* p : held) finger_free(p);
}

}  // namespace
