// Gradient segmentation, the final stretch, and the quantiser family built
// on them, behind the template object's quantise method.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fp_object.h"
#include "fp_quant_water.h"
#include "fp_water.h"
#include "pipeline_support.h"

namespace {

using pipeline_test::Capture;
using pipeline_test::CountNonZero;
using pipeline_test::PoolTest;

constexpr int kN = 96;

class WaterTest : public PoolTest {};

TEST_F(WaterTest, FlatImagesAndTheThreshold) {
  const int n = 48;
  // Foreground in a pattern of 1s: a kept pixel becomes 255.
  std::vector<uint8_t> start(n * n, 0);
  for (int i = 0; i < n * n; ++i) start[i] = (i % 5) < 3 ? 1 : 0;
  std::vector<uint8_t> kept(start);
  for (auto& b : kept) b = b ? 255 : 0;

  // A flat image stretches to 0: nothing is flat, the threshold is the cap,
  // no gradient reaches it, and the mask empties.
  const std::vector<int16_t> flat(n * n, 700);
  for (auto fn : {fingerWaterSegmentUseGrad1, fingerWaterSegmentUseGrad}) {
    auto mask = start;
    fn(flat.data(), n, n, mask.data());
    EXPECT_EQ(CountNonZero(mask), 0);
  }
  // A constant positive float image is not stretched: every pixel is flat
  // (ratio just below 1), the threshold is 0 and every foreground pixel
  // stays.
  const std::vector<float> constant(n * n, 300.0f);
  auto mask = start;
  fingerWaterSegmentUseGradf(constant.data(), n, n, mask.data());
  EXPECT_EQ(mask, kept);

  // A checkerboard: every ratio is about 0.9 or 1.12, so no pixel is flat
  // and the threshold is the cap; the derivative kernel sees equal pairs on
  // both sides, so no gradient reaches it. (A threshold of 0 would keep the
  // mask.)
  std::vector<float> checker(n * n);
  std::vector<int16_t> checker16(n * n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      checker[y * n + x] = (x + y) % 2 ? 255.0f : 0.0f;
      checker16[y * n + x] = (x + y) % 2 ? 255 : 0;
    }
  mask = start;
  fingerWaterSegmentUseGradf(checker.data(), n, n, mask.data());
  EXPECT_EQ(CountNonZero(mask), 0);
  for (auto fn : {fingerWaterSegmentUseGrad1, fingerWaterSegmentUseGrad}) {
    mask = start;
    fn(checker16.data(), n, n, mask.data());
    EXPECT_EQ(CountNonZero(mask), 0);
  }

  // On a real window the mask keeps the print and never gains a pixel.
  const auto cap = Capture("fvc2002/DB3_B/101_1.pgm", 100, 100, kN, kN);
  ASSERT_FALSE(cap.empty());
  std::vector<uint8_t> big(kN * kN, 255);
  for (int i = 0; i < kN * kN; i += 3) big[i] = 0;
  auto real = big;
  fingerWaterSegmentUseGrad1(cap.data(), kN, kN, real.data());
  for (int i = 0; i < kN * kN; ++i) ASSERT_TRUE(big[i] || !real[i]) << i;
  EXPECT_GT(CountNonZero(real), CountNonZero(big) / 2);
}

struct Stretch {
  int16_t v, mx, mn;
  uint8_t mask;
  uint8_t want;
  const char* name;
};

TEST_F(WaterTest, StretchBetweenEnvelopes) {
  // Constant envelopes, so the tightening keeps them: lo = MN / 2,
  // hi = (MX + 1024) / 2.
  const Stretch cases[] = {
      {100, 600, 200, 255, 0, "v = lo"},         {99, 600, 200, 255, 0, "below lo"},
      {812, 600, 200, 255, 254, "v = hi"},       {813, 600, 200, 255, 255, "above hi"},
      {456, 600, 200, 255, 127, "half way"},     {512, 512, 512, 255, 127, "flat neighbourhood"},
      {700, 600, 200, 0, 0, "background"},       {0, 0, 0, 9, 0, "zero everything"},
      {1023, 1023, 1023, 255, 254, "top level is hi"},
  };
  const int w = 9, h = 7;
  for (const Stretch& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> e(w * h, c.v), mx(w * h, c.mx), mn(w * h, c.mn);
    std::vector<uint8_t> mask(w * h, c.mask), out(w * h, 42);
    nonMaxsupress(e.data(), mx.data(), mn.data(), out.data(), mask.data(), h, w, 2);
    EXPECT_EQ(out, std::vector<uint8_t>(w * h, c.want));
  }
}

// Reflect-101 written independently: fold over the period 2 len - 2.
int Reflect(int p, int len) {
  if (len == 1) return 0;
  const int period = 2 * len - 2;
  int m = p % period;
  if (m < 0) m += period;
  return m < len ? m : period - m;
}

TEST_F(WaterTest, TighteningWindowsOfAnySize) {
  struct Size {
    int w, h, r;
  };
  // Radius 3 against 2, a plane wider than 256 and one taller than 256, and
  // planes smaller than the window.
  const Size sizes[] = {{20, 12, 2}, {20, 12, 3}, {300, 6, 2}, {5, 300, 3}, {2, 3, 3}, {1, 1, 2}};
  for (const Size& s : sizes) {
    SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " r " << s.r);
    const int n = s.w * s.h;
    const auto mx0 = pipeline_test::RandomPlane<int16_t>(n, 300, 1023, 11 + s.w);
    const auto mn0 = pipeline_test::RandomPlane<int16_t>(n, 0, 700, 12 + s.h);
    const auto e = pipeline_test::RandomPlane<int16_t>(n, 0, 1023, 13);
    std::vector<uint8_t> mask(n, 255), out(n);
    auto mx = mx0, mn = mn0;
    nonMaxsupress(e.data(), mx.data(), mn.data(), out.data(), mask.data(), s.h, s.w, s.r);
    for (int y = 0; y < s.h; ++y) {
      for (int x = 0; x < s.w; ++x) {
        int lo = 32767, hi = -32768;
        for (int dy = -s.r; dy <= s.r; ++dy)
          for (int dx = -s.r; dx <= s.r; ++dx) {
            const int q = Reflect(y + dy, s.h) * s.w + Reflect(x + dx, s.w);
            lo = std::min<int>(lo, mx0[q]);
            hi = std::max<int>(hi, mn0[q]);
          }
        const int p = y * s.w + x;
        ASSERT_EQ(mx[p], lo) << y << "," << x;
        ASSERT_EQ(mn[p], hi) << y << "," << x;
        const int v = e[p], l = hi / 2, u = (lo + 1024) / 2;
        const int want = v < l ? 0 : (v > u ? 255 : int((v - l) * 255 / ((u - l) + 1e-6)));
        ASSERT_EQ(out[p], want) << y << "," << x;
      }
    }
  }
  // A lone low maximum 3 columns away reaches the pixel with radius 3 only.
  for (int r : {2, 3}) {
    std::vector<int16_t> e(15 * 15, 0), mx(15 * 15, 900), mn(15 * 15, 0);
    mx[7 * 15 + 10] = 400;
    std::vector<uint8_t> mask(15 * 15, 255), out(15 * 15);
    nonMaxsupress(e.data(), mx.data(), mn.data(), out.data(), mask.data(), 15, 15, r);
    EXPECT_EQ(mx[7 * 15 + 7], r == 3 ? 400 : 900) << r;
  }
}

class QuantWaterTest : public PoolTest {};

using QuantFn = int (*)(const int16_t*, uint32_t, uint32_t, uint32_t, uint8_t*, uint8_t*);

TEST_F(QuantWaterTest, NullPointersRefuse) {
  std::vector<int16_t> in(kN * kN, 100);
  std::vector<uint8_t> mask(kN * kN, 255), out(kN * kN, 42);
  for (QuantFn fn : {fingerQuantationAndSeg, fingerQuantationAndSegCC}) {
    EXPECT_EQ(fn(nullptr, kN, kN, 1, out.data(), mask.data()), -1);
    EXPECT_EQ(fn(in.data(), kN, kN, 1, nullptr, mask.data()), -1);
    EXPECT_EQ(fn(in.data(), kN, kN, 1, out.data(), nullptr), -1);
    EXPECT_EQ(out, std::vector<uint8_t>(kN * kN, 42));
    EXPECT_EQ(mask, std::vector<uint8_t>(kN * kN, 255));
  }
}

TEST_F(QuantWaterTest, WalksStopAtTheImageEdge) {
  struct Case {
    int r, c;
    float dx, dy;
    int k_lo, k_hi;
    std::vector<int> xs, ys;
    const char* name;
  };
  const std::vector<Case> cases = {
      {0, 0, 1.0f, 0.0f, -1, 5, {0, 0, 1, 2, 3, 4, 5}, {0, 0, 0, 0, 0, 0, 0}, "corner, along (1, 0)"},
      {0, 0, 0.0f, 1.0f, -1, 5, {0, 0, 0, 0, 0, 0, 0}, {0, 0, 1, 2, 3, 4, 5}, "corner, across (1, 0)"},
      {95, 95, 1.0f, 0.0f, -5, 0, {90, 91, 92, 93, 94, 95}, {95, 95, 95, 95, 95, 95}, "far corner"},
      // 50.5 + 0.6 k and 50.5 + 0.8 k, truncated.
      {50, 50, 0.6f, 0.8f, -5, 5, {47, 48, 48, 49, 49, 50, 51, 51, 52, 52, 53},
       {46, 47, 48, 48, 49, 50, 51, 52, 52, 53, 54}, "inside, oblique"},
      // 2.5 + k: -1.5 is outside, -0.5 counts as row 0.
      {2, 40, 0.0f, 1.0f, -3, 5, {40, 40, 40, 40, 40, 40, 40, 40, 40}, {0, 0, 1, 2, 3, 4, 5, 6, 7},
       "near the top"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int lo = 99, hi = 99, xs[11], ys[11];
    quantWalk(c.r, c.c, c.dx, c.dy, kN, kN, &lo, &hi, xs, ys);
    EXPECT_EQ(lo, c.k_lo);
    EXPECT_EQ(hi, c.k_hi);
    if (lo != c.k_lo || hi != c.k_hi) continue;
    std::vector<int> gx(xs, xs + (hi - lo + 1)), gy(ys, ys + (hi - lo + 1));
    EXPECT_EQ(gx, c.xs);
    EXPECT_EQ(gy, c.ys);
  }
}

TEST_F(QuantWaterTest, MaskOnlyShrinksAndTheEntriesDiffer) {
  const auto cap = Capture("fvc2002/DB1_B/106_4.pgm", 120, 256, kN, kN);
  ASSERT_FALSE(cap.empty());
  std::vector<uint8_t> start(kN * kN, 255);
  for (int y = 0; y < kN; ++y)
    for (int x = 0; x < 8; ++x) start[y * kN + x] = 0;
  std::vector<uint8_t> masks[2], outs[2];
  const QuantFn fns[2] = {fingerQuantationAndSeg, fingerQuantationAndSegCC};
  for (int i = 0; i < 2; ++i) {
    masks[i] = start;
    outs[i].assign(kN * kN, 42);
    ASSERT_EQ(fns[i](cap.data(), kN, kN, 1, outs[i].data(), masks[i].data()), 0);
    for (int p = 0; p < kN * kN; ++p) {
      ASSERT_TRUE(masks[i][p] == 0 || masks[i][p] == 255);
      ASSERT_TRUE(start[p] || !masks[i][p]) << "background pixel " << p << " became foreground";
      if (!masks[i][p]) {
        ASSERT_EQ(outs[i][p], 0) << p;
      }
    }
    // Half the window is off the print: the segmentation drops much of it
    // but keeps the ridges.
    EXPECT_LT(CountNonZero(masks[i]), CountNonZero(start) * 9 / 10);
    EXPECT_GT(CountNonZero(masks[i]), kN * kN / 4);
    EXPECT_GT(CountNonZero(outs[i]), kN * kN / 8);
  }
  EXPECT_NE(masks[0], masks[1]);
  EXPECT_NE(outs[0], outs[1]);
}

int Block(int size) { return 28 + ((size + 3) & ~3); }

TEST_F(QuantWaterTest, PoolPeakShowsTheBlockGrid) {
  // 96 x 96 takes a 7 x 7 direction table: one block more each way.
  const auto cap = Capture("fvc2002/DB3_B/101_1.pgm", 100, 100, kN, kN);
  ASSERT_FALSE(cap.empty());
  const int n = kN * kN;
  const int planes = Block(2 * n) + 3 * Block(4 * n) + Block(8 * 7 * 7) + 2 * Block(2 * n) +
                     2 * Block(4 * kN);
  // One room check for the segmentation's seven planes and a kernel's
  // scratch.
  const int room = Block(25 * n + 256 + 8 * 104 * 104 + 16 * 224 + 1024);
  for (QuantFn fn : {fingerQuantationAndSeg, fingerQuantationAndSegCC}) {
    std::vector<uint8_t> mask(n, 255), out(n);
    resetMemoryPeakUsage();
    ASSERT_EQ(fn(cap.data(), kN, kN, 1, out.data(), mask.data()), 0);
    EXPECT_EQ(getMemoryPeakUsage(), planes + room);
  }
}

TEST_F(QuantWaterTest, TemplateObjectQuantisesThroughItsSlot) {
  const auto cap = Capture("fvc2002/DB3_B/103_4.pgm", 80, 80, kN, kN);
  ASSERT_FALSE(cap.empty());
  auto* object = static_cast<fpObject*>(finger_malloc(sizeof(fpObject), 1));
  ASSERT_NE(object, nullptr);
  init_fpObject(object);
  fpQuantiseFn quantise = object->methods.quantise;
  ASSERT_NE(quantise, nullptr);
  std::vector<uint8_t> mask_a(kN * kN, 255), out_a(kN * kN), mask_b(kN * kN, 255), out_b(kN * kN);
  ASSERT_EQ(quantise(cap.data(), kN, kN, 1, out_a.data(), mask_a.data()), 0);
  ASSERT_EQ(fingerQuantationAndSeg(cap.data(), kN, kN, 1, out_b.data(), mask_b.data()), 0);
  EXPECT_EQ(out_a, out_b);
  EXPECT_EQ(mask_a, mask_b);
  EXPECT_EQ(quantise(nullptr, kN, kN, 1, out_a.data(), mask_a.data()), -1);
  _tempDestroy(object);
  finger_free(object);
}

}  // namespace
