// Keypoint descriptors: the Hadamard matrix, the projection and median bits,
// the cap, the trilinear deposit, the orientation bins and their peaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "quillon_descriptor.h"
#include "quillon_math.h"
#include "quillon_patch_support.h"

namespace {

using qtest::Elems;
using qtest::NewPlane;
using qtest::Plane;

// Entry (i, j) is 1 when i & j has an even number of one bits and -1 when the number is odd: 1 & 2
// is 0 and gives 1, while 127 & 127 has seven ones and gives -1.
int Sylvester(int i, int j) { return (std::popcount(unsigned(i & j)) & 1) ? -1 : 1; }

// Bit m sits in word m / 32 at place m % 32, so projection bits 0..127 fill words 0 to 3 and
// median bits 128..191 fill words 4 and 5.
bool Bit(const gCruxPoint& kp, int m) { return (uint32_t(kp.quillonCast_des[m >> 5]) >> (m & 31)) & 1; }

TEST(HadamardMatrix, FollowsTheSylvesterRule) {
  Plane h = NewPlane(128, 128, 4);
  GenerateHPM(h.get());
  const int32_t* e = Elems<int32_t>(h);
  int wrong = 0;
  for (int i = 0; i < 128; ++i)
    for (int j = 0; j < 128; ++j) wrong += e[i * 128 + j] != Sylvester(i, j);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(e[127 * 128 + 127], -1);
  EXPECT_EQ(e[1 * 128 + 1], -1);
  EXPECT_EQ(e[1 * 128 + 2], 1);
}

TEST(DescriptorBits, ProjectionSignsAndMedianMatchAnIndependentComputation) {
  Plane h = NewPlane(128, 128, 4);
  GenerateHPM(h.get());
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    uint32_t v[128];
    for (auto& x : v) x = rng() % 600;
    gCruxPoint kp{};
    quillonCast(&kp, v, h.get());
    quillonMeBi(&kp, v);
    // The median comes from a sorted copy, because the pair test below needs v in its own order.
    std::vector<uint32_t> sorted(v, v + 128);
    std::sort(sorted.begin(), sorted.end());
    for (int m = 0; m < 128; ++m) {
      int64_t s = 0;
      for (int n = 0; n < 128; ++n) s += Sylvester(m, n) * int64_t(v[n]);
      EXPECT_EQ(Bit(kp, m), m > 0 && s > 0) << "projection bit " << m;
    }
    // Only odd elements are compared: bit 0 tests v[1], bit 63 tests v[127]. sorted[64] is the
    // upper of the two middle values, and an element equal to it gives a clear bit.
    for (int b = 0; b < 64; ++b) EXPECT_EQ(Bit(kp, 128 + b), v[2 * b + 1] > sorted[64]) << b;
  }
}

TEST(DescriptorBits, ZeroVectorGivesZeroWordsAndBitZeroStaysClear) {
  Plane h = NewPlane(128, 128, 4);
  GenerateHPM(h.get());
  uint32_t zero[128] = {};
  gCruxPoint kp;
  // Starting from all ones, a word can read zero only if the call wrote it.
  memset(&kp, 0xFF, sizeof kp);
  HistogramToDescriptor(&kp, h.get(), zero);
  for (int w = 0; w < 6; ++w) EXPECT_EQ(kp.quillonCast_des[w], 0) << "word " << w;
  // Row 0 sums every element: an all-positive vector projects positively on
  // it, and still bit 0 is clear.
  uint32_t ones[128];
  std::fill(ones, ones + 128, 50);
  HistogramToDescriptor(&kp, h.get(), ones);
  EXPECT_FALSE(Bit(kp, 0));
}

TEST(DescriptorBits, DominantElementIsCappedAtOneFifthOfTheNorm) {
  Plane h = NewPlane(128, 128, 4);
  GenerateHPM(h.get());
  uint32_t v[128];
  std::fill(v, v + 128, 100);
  v[5] = 1000000;
  uint64_t sum = 0;
  // The square of 1000000 does not fit in 32 bits, so one factor is widened before the product.
  for (uint32_t x : v) sum += uint64_t(x) * x;
  const uint32_t n = uint32_t(std::floor(std::sqrt(double(sum))));
  ASSERT_EQ(NormalizeDescriptor(v), n);
  // 13107 / 65536 is just under one fifth: n = 1000000 gives a cap of 199996, whose root rounds
  // down to 447. The elements of 100 lie below the cap and only take the root, 10.
  const uint32_t cap = uint32_t((uint64_t(n) * 13107) >> 16);
  gCruxPoint kp{};
  HistogramToDescriptor(&kp, h.get(), v);
  EXPECT_EQ(v[5], uint32_t(std::floor(std::sqrt(double(cap)))));  // 447 = sqrt(199999)
  EXPECT_EQ(v[0], 10u);
}

TEST(HistogramDeposit, SplitsOverCellsAndWrapsTheOrientation) {
  struct Case {
    const char* what;
    int32_t xbin, ybin, obin;
    int64_t v;
    std::vector<std::pair<int, uint32_t>> want;  // index r*32 + c*8 + o, value
  };
  // A cell is 8192 units wide, an orientation bin 4096, and an unsplit deposit adds v / 64, so
  // 64000 gives 1000. A quarter past bin 7, 750 stays there and 250 goes to bin 0. Only the
  // orientation wraps: the share of a column or row outside 0..3 is lost, not moved to the nearest
  // cell.
  const Case cases[] = {
      {"cell centre, whole bin", 8192, 16384, 3 * 4096, 64000, {{2 * 32 + 1 * 8 + 3, 1000}}},
      {"half way between two bins", 8192, 16384, 3 * 4096 + 2048, 64000,
       {{2 * 32 + 8 + 3, 500}, {2 * 32 + 8 + 4, 500}}},
      {"bin 7 wraps to bin 0", 0, 0, 7 * 4096 + 1024, 64000, {{7, 750}, {0, 250}}},
      {"half way between two columns", 4096, 0, 0, 64000, {{0, 500}, {8, 500}}},
      {"column -1 is dropped", -4096, 0, 0, 64000, {{0, 500}}},
      {"row 4 is dropped", 0, 3 * 8192 + 4096, 0, 64000, {{3 * 32, 500}}},
  };
  for (const Case& c : cases) {
    uint32_t h[128] = {};
    EnterHistogramInterp(h, c.xbin, c.ybin, c.obin, c.v);
    uint32_t want[128] = {};
    for (auto [i, v] : c.want) want[i] = v;
    for (int i = 0; i < 128; ++i) EXPECT_EQ(h[i], want[i]) << c.what << ", index " << i;
  }
}

// A 32 x 32 level L(x, y) = 100000 + ax x + ay y.
Plane Ramp(int32_t ax, int32_t ay) {
  Plane l = NewPlane(32, 32, 4);
  int32_t* e = Elems<int32_t>(l);
  // The slope is the same everywhere, so all gradients taken between inner pixels point the same
  // way and vote for one bin.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) e[y * 32 + x] = 100000 + ax * x + ay * y;
  return l;
}

TEST(OrientationHistogram, GradientDirectionsLandInTheirBins) {
  struct Case {
    const char* what;
    int32_t ax, ay;
    int bin;
  };
  // bin = 36 (pi - theta) / 2 pi, rounded; pi and just above -pi are bin 0.
  const Case cases[] = {
      {"theta pi", -1000, 0, 0},      {"theta just above -pi", -1000, -1, 0},
      {"theta 0", 1000, 0, 18},       {"theta pi/2 (rows down)", 0, 1000, 9},
      {"theta -pi/2", 0, -1000, 27},
  };
  for (const Case& c : cases) {
    Plane l = Ramp(c.ax, c.ay);
    // The cache planes are new for each ramp, so no gradient remembered from another level can be
    // reused.
    Plane mask = NewPlane(32, 32, 1), amp = NewPlane(32, 32, 4), ori = NewPlane(32, 32, 2);
    uint32_t hist[36];
    const uint32_t top =
        GainOriHistSmasher(l.get(), 16, 16, 78643, mask.get(), ori.get(), amp.get(), hist);
    EXPECT_GT(top, 0u) << c.what;
    EXPECT_EQ(hist[c.bin], top) << c.what;
    // Only one raw bin is filled: the smoothing spreads it 1:4:6:4:1.
    EXPECT_EQ(hist[(c.bin + 1) % 36], hist[(c.bin + 35) % 36]) << c.what;
    // The smoothing reaches two bins to each side, so the third must still be empty.
    EXPECT_EQ(hist[(c.bin + 3) % 36], 0u) << c.what;
    int16_t oris[36];
    ASSERT_EQ(OrientationPeaks(hist, top, oris), 1) << c.what;
  }
}

TEST(OrientationHistogram, ConstantRegionGivesNoPeak) {
  Plane l = Ramp(0, 0);
  Plane mask = NewPlane(32, 32, 1), amp = NewPlane(32, 32, 4), ori = NewPlane(32, 32, 2);
  uint32_t hist[36];
  EXPECT_EQ(GainOriHistSmasher(l.get(), 16, 16, 78643, mask.get(), ori.get(), amp.get(), hist), 0u);
  for (uint32_t v : hist) EXPECT_EQ(v, 0u);
  int16_t oris[36];
  EXPECT_EQ(OrientationPeaks(hist, 0, oris), 0);
  // Every gradient of the window went through the cache.
  int known = 0;
  // The mask is counted, not the magnitudes, which are all zero on a flat level.
  for (int i = 0; i < 32 * 32; ++i) known += Elems<uint8_t>(mask)[i];
  EXPECT_GT(known, 0);
}

TEST(OrientationPeaks, StrictPeaksAboveEightyPercentInterpolated) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, uint32_t>> bins;
    std::vector<int16_t> want;
  };
  // A peak is refined by a parabola through its neighbours, in 1/512 bin, then scaled to 25736
  // units per turn and shifted by -12868. For 60, 100, 40 the offset is -0.1 bin, or -51: (5120 -
  // 51) * 25736 / 18432 = 7077, which gives -5791. At bin 0 an offset of -0.4 bin becomes 18432 -
  // 205 = 18227 and gives 12581.
  const Case cases[] = {
      {"symmetric peak at bin 10", {{9, 50}, {10, 100}, {11, 50}}, {-5720}},
      {"leaning peak", {{9, 60}, {10, 100}, {11, 40}}, {-5791}},
      {"two equal maxima are no peak", {{5, 100}, {6, 100}}, {}},
      {"second peak at exactly 80 %", {{3, 100}, {20, 80}},
       {int16_t(3 * 512 * 25736 / 18432 - 12868), int16_t(20 * 512 * 25736 / 18432 - 12868)}},
      {"second peak just below 80 %", {{3, 100}, {20, 79}},
       {int16_t(3 * 512 * 25736 / 18432 - 12868)}},
      {"peak at bin 0 leaning left wraps", {{35, 90}, {0, 100}, {1, 10}}, {12581}},
  };
  for (const Case& c : cases) {
    uint32_t hist[36] = {};
    uint32_t top = 0;
    for (auto [b, v] : c.bins) {
      hist[b] = v;
      top = std::max(top, v);
    }
    int16_t oris[36];
    const int n = OrientationPeaks(hist, top, oris);
    // Only the first n entries of oris are written, so only those are compared.
    EXPECT_EQ(std::vector<int16_t>(oris, oris + n), c.want) << c.what;
  }
}

TEST(Gradient, OrientationAndCappedMagnitude) {
  Plane l = Ramp(150, 200);  // gx = 300, gy = 400
  int32_t m;
  int16_t theta;
  GainGradOri(l.get(), 10, 10, &m, &theta);
  // Angles are in 1/4096 radian: atan2(400, 300) is 0.927, or about 3798.
  EXPECT_NEAR(theta, std::atan2(400.0, 300.0) * 4096, 3);
  EXPECT_GT(m, 0);
  Plane steep = Ramp(5000000, 0);  // clamped to 524287 before the angle
  GainGradOri(steep.get(), 10, 10, &m, &theta);
  EXPECT_EQ(theta, 0);
  // The gradient of 10000000 is cut to 524287, and the expected magnitude is half of that, rounded
  // down.
  EXPECT_EQ(m, 262143);
}

}  // namespace
