// Preprocessing of swipe-navigation frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "fp_nav.h"
#include "fp_nav_prep.h"
#include "pipeline_support.h"

namespace {

class NavPrep : public pipeline_test::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    cv_navigation_reset_parameters();
  }
  void TearDown() override {
    cv_navigation_reset_parameters();
    PoolTest::TearDown();
  }
};

constexpr int kN = 48;

TEST_F(NavPrep, ChannelPatternRemovalLeavesPurePatternAndPatternFreeFrames) {
  // Column means that are an exact period-8 pattern (score >= 0.95), and a
  // frame with no column structure at all (score 0): both stay as they are.
  std::vector<uint8_t> pattern(kN * kN), flat_cols(kN * kN);
  const uint8_t offsets[8] = {100, 140, 90, 160, 120, 80, 150, 110};
  std::mt19937 rng(5);
  for (int y = 0; y < kN; ++y)
    for (int x = 0; x < kN; ++x) {
      pattern[y * kN + x] = offsets[x % 8];
      flat_cols[y * kN + x] = static_cast<uint8_t>(y * 5);
    }
  for (auto* pic : {&pattern, &flat_cols}) {
    std::vector<uint8_t> out(pic->size(), 0);
    ASSERT_EQ(na_cancelChannelDifferent(pic->data(), out.data(), kN, kN, 8, 0.0f), 1);
    EXPECT_EQ(out, *pic);
  }

  // A ramp across columns plus a weak period-8 offset: the offset is taken
  // out, so the columns of one phase move toward their neighbours.
  std::vector<uint8_t> mixed(kN * kN);
  for (int y = 0; y < kN; ++y)
    for (int x = 0; x < kN; ++x) mixed[y * kN + x] = static_cast<uint8_t>(60 + 3 * x + (x % 8 == 3 ? 12 : 0));
  std::vector<uint8_t> cleaned(mixed.size());
  ASSERT_EQ(na_cancelChannelDifferent(mixed.data(), cleaned.data(), kN, kN, 8, 0.0f), 1);
  EXPECT_NE(cleaned, mixed);
  int before = 0, after = 0;
  for (int x = 3; x < kN - 1; x += 8) {
    before += std::abs(2 * mixed[x] - mixed[x - 1] - mixed[x + 1]);
    after += std::abs(2 * cleaned[x] - cleaned[x - 1] - cleaned[x + 1]);
  }
  EXPECT_LT(after, before);
  EXPECT_EQ(na_cancelChannelDifferent(nullptr, cleaned.data(), kN, kN, 8, 0.0f), -1);

  // Along rows: the same pattern turned by a quarter is left alone as well.
  std::vector<uint8_t> rows_pattern(kN * kN), out(kN * kN);
  for (int y = 0; y < kN; ++y)
    for (int x = 0; x < kN; ++x) rows_pattern[y * kN + x] = offsets[y % 8];
  ASSERT_EQ(cv_cancelRowInterference(rows_pattern.data(), out.data(), kN, kN), 1);
  EXPECT_EQ(out, rows_pattern);
  EXPECT_EQ(cv_cancelRowInterference(nullptr, out.data(), kN, kN), -1);
}

TEST_F(NavPrep, TransposeAndCounts) {
  const uint8_t src[6] = {1, 2, 3, 4, 5, 6};  // 2 x 3
  uint8_t t[6];
  matrix_transpose(src, t, 2, 3);
  const uint8_t want[6] = {1, 4, 2, 5, 3, 6};
  EXPECT_EQ(0, std::memcmp(t, want, 6));

  const uint8_t bin[4] = {255, 255, 127, 0};
  int32_t c = -1;
  ASSERT_EQ(oneCount(bin, 2, 2, &c), 1);
  EXPECT_EQ(c, 2);  // (510 + 127) / 255
  EXPECT_EQ(oneCount(nullptr, 2, 2, &c), -1);
  EXPECT_EQ(oneCount(bin, -1, 2, &c), -1);

  float cx = 0, cy = 0;
  const uint8_t dot[9] = {0, 0, 0, 0, 0, 90, 0, 0, 0};
  ASSERT_EQ(center_gravity(dot, 3, 3, &cx, &cy), 1);
  EXPECT_EQ(cx, 2.0f);
  EXPECT_EQ(cy, 1.0f);
  EXPECT_EQ(center_gravity(dot, 0, 3, &cx, &cy), -1);
}

TEST_F(NavPrep, OffCentreFramesAreBlanked) {
  const struct {
    int y, x;  // centre of a 3 x 3 block of 255
    bool blanked;
  } cases[] = {{10, 10, true}, {20, 20, false}, {24, 24, false}, {40, 40, true}};
  for (const auto& c : cases) {
    std::vector<uint8_t> f(kN * kN, 0);
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) f[(c.y + dy) * kN + c.x + dx] = 255;
    cv_navigation_info_t rec{};
    navigation_measure_frame(f.data(), kN, kN, &rec);
    EXPECT_EQ(rec.cx, static_cast<float>(c.x));
    EXPECT_EQ(rec.cy, static_cast<float>(c.y));
    if (c.blanked) {
      EXPECT_EQ(rec.ratio, 0.0f) << c.y;
      for (uint8_t v : f) ASSERT_EQ(v, 127);
    } else {
      EXPECT_EQ(rec.ratio, 9.0f * (1.0f / 2304.0f)) << c.y;
      EXPECT_EQ(f[c.y * kN + c.x], 255);
    }
  }
  // Pixel sum 0: the centroid is not a number, the frame keeps its zeros.
  std::vector<uint8_t> dark(kN * kN, 0);
  cv_navigation_info_t rec{};
  navigation_measure_frame(dark.data(), kN, kN, &rec);
  EXPECT_TRUE(std::isnan(rec.cx));
  EXPECT_TRUE(std::isnan(rec.cy));
  EXPECT_EQ(rec.ratio, 0.0f);
  for (uint8_t v : dark) ASSERT_EQ(v, 0);
}

TEST_F(NavPrep, FingerMaskAndDarkPixels) {
  // Values 0..9 are first raised to 50: a picture with them stretches exactly
  // like the same picture with 50 in their place.
  std::vector<uint8_t> a(kN * kN), b(kN * kN), mask_a(kN * kN), mask_b(kN * kN);
  for (int i = 0; i < kN * kN; ++i) {
    const int v = (i * 37) % 256;
    a[i] = static_cast<uint8_t>(v);
    b[i] = static_cast<uint8_t>(v < 10 ? 50 : v);
  }
  ASSERT_EQ(na_fingerBackgroundSegEx(a.data(), kN, kN, mask_a.data()), 1);
  ASSERT_EQ(na_fingerBackgroundSegEx(b.data(), kN, kN, mask_b.data()), 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(mask_a, mask_b);
  EXPECT_EQ(a[0], 42);  // 0 -> 50, stretched from 10..255: 40 x 255 / 245

  // A finger filling the frame: the mask is all finger; a uniform frame has
  // no finger at all.
  std::vector<uint8_t> finger(kN * kN), mask(kN * kN);
  for (int i = 0; i < kN * kN; ++i) finger[i] = static_cast<uint8_t>(100 + (i % 7) * 10);
  finger[0] = 30;
  finger[1] = 255;
  ASSERT_EQ(na_fingerBackgroundSegEx(finger.data(), kN, kN, mask.data()), 1);
  EXPECT_EQ(mask[kN * 24 + 24], 255);
  std::vector<uint8_t> uniform(kN * kN, 120);
  ASSERT_EQ(na_fingerBackgroundSegEx(uniform.data(), kN, kN, mask.data()), 1);
  for (size_t i = 0; i < mask.size(); ++i) ASSERT_EQ(mask[i], 0);
  for (uint8_t v : uniform) ASSERT_EQ(v, 0);
}

TEST_F(NavPrep, OrientationOfGratings) {
  // Ridges along the given direction (degrees from +x toward +y).
  const struct {
    double deg;
    int want;
  } cases[] = {{0, 0}, {45, 45}, {90, 90}, {135, 135}};
  for (const auto& c : cases) {
    const int h = 24;
    std::vector<uint8_t> half(h * h);
    const double t = c.deg * M_PI / 180.0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < h; ++x) {
        // Distance across the ridges: along the normal (-sin, cos).
        const double d = -x * std::sin(t) + y * std::cos(t);
        half[y * h + x] = static_cast<uint8_t>(128 + 100 * std::cos(2 * M_PI * d / 6.0));
      }
    std::vector<uint8_t> map(kN * kN, 255);
    na_getOrientMapEx(half.data(), h, h, map.data(), kN, kN, 6);
    const int got = map[24 * kN + 24];
    int diff = std::abs(got - c.want) % 180;
    diff = std::min(diff, 180 - diff);
    EXPECT_LE(diff, 8) << c.deg << " gave " << got;
    EXPECT_EQ(map[24 * kN + 25], got);  // 2 x 2 blocks
    EXPECT_EQ(map[25 * kN + 24], got);
  }
}

TEST_F(NavPrep, BinarisationAndWholeChain) {
  // A uniform picture: no pixel exceeds its local mean.
  std::vector<uint8_t> flat(kN * kN, 90), out(kN * kN, 7);
  ASSERT_EQ(na_threshImage(flat.data(), out.data(), kN, kN), 1);
  for (uint8_t v : out) ASSERT_EQ(v, 0);
  // Stripes: both values appear, bright stripes give 255 in the middle.
  std::vector<uint8_t> stripes(kN * kN);
  for (int y = 0; y < kN; ++y)
    for (int x = 0; x < kN; ++x) stripes[y * kN + x] = (x / 3) % 2 ? 200 : 40;
  ASSERT_EQ(na_threshImage(stripes.data(), stripes.data(), kN, kN), 1);  // in place
  EXPECT_EQ(stripes[24 * kN + 3], 255);
  EXPECT_EQ(stripes[24 * kN + 0], 0);
  // Odd sizes are handled without touching memory past the picture.
  std::vector<uint8_t> odd(25 * 33, 50), odd_out(25 * 33);
  for (size_t i = 0; i < odd.size(); i += 3) odd[i] = 200;
  EXPECT_EQ(na_threshImage(odd.data(), odd_out.data(), 25, 33), 1);

  // Whole chain: a uniform burst ends all background with ratio 0.
  std::vector<uint8_t> frames(3 * kN * kN, 120);
  std::vector<cv_navigation_info_t> recs(3);
  ASSERT_EQ(allimage_precess(frames.data(), 3, kN, kN, recs.data()), 1);
  for (uint8_t v : frames) ASSERT_EQ(v, 127);
  std::vector<uint8_t*> list = {frames.data(), frames.data() + kN * kN};
  ASSERT_EQ(allimage_precess_interval(list.data(), 2, kN, kN, recs.data()), 1);
}

TEST_F(NavPrep, RealPrintBecomesTernary) {
  std::vector<uint8_t> f = fp_test::load_window("fvc2002/DB3_B/101_1.pgm", 100, 100, kN, kN);
  ASSERT_EQ(f.size(), static_cast<size_t>(kN * kN));
  for (int calib : {0, 1}) {
    std::vector<uint8_t> frame = f;
    row_calibration = calib;
    cv_navigation_info_t rec{};
    ASSERT_EQ(allimage_precess(frame.data(), 1, kN, kN, &rec), 1);
    int ones = 0, zeros = 0;
    for (uint8_t v : frame) {
      ASSERT_TRUE(v == 0 || v == 127 || v == 255);
      ones += v == 255;
      zeros += v == 0;
    }
    EXPECT_GT(ones, 300);
    EXPECT_GT(zeros, 300);
    EXPECT_GT(rec.ratio, 0.2f);
    EXPECT_NEAR(rec.cx, 23.5f, 6.0f);
  }
}

TEST_F(NavPrep, ColumnMeanRemoval) {
  // Every column shifted by its own offset: after removal all columns agree.
  std::vector<uint8_t> pic(8 * 4), out(8 * 4);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 4; ++x) pic[y * 4 + x] = static_cast<uint8_t>(10 * y + 30 * x);
  ASSERT_EQ(de_colmean(pic.data(), out.data(), 8, 4), 1);
  for (int y = 0; y < 8; ++y)
    for (int x = 1; x < 4; ++x) EXPECT_EQ(out[y * 4 + x], out[y * 4]);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[7 * 4], 255);
  // Tall columns whose 16-bit sums would wrap (300 rows of 255).
  std::vector<uint8_t> tall(300 * 2, 255), tall_out(600);
  for (int y = 0; y < 300; ++y) tall[y * 2 + 1] = static_cast<uint8_t>(y % 2 ? 255 : 0);
  ASSERT_EQ(de_colmean(tall.data(), tall_out.data(), 300, 2), 1);
  // Column 0 is constant: pixel - mean + 255 = 255 everywhere, mid-range of
  // the stretch, equal in every row.
  for (int y = 1; y < 300; ++y) ASSERT_EQ(tall_out[y * 2], tall_out[0]);
  EXPECT_EQ(de_colmean(nullptr, out.data(), 8, 4), -1);
}

}  // namespace
