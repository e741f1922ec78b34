// The older extraction paths that nothing on the working path calls, held
// against the working path on the same planes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "extract_support.h"
#include "fp_descriptor.h"
#include "fp_extract.h"
#include "fp_filter.h"
#include "fp_integral.h"
#include "fp_math.h"
#include "fp_orient_hist.h"
#include "fp_pyramid.h"
#include "fp_sift.h"
#include "pool_fixture.h"

using namespace extract_test;

namespace {

struct OwnedPlane {
  std::vector<float> v;
  fpPlane p{};
  OwnedPlane(int rows, int cols, float fill = 0.0f) : v(static_cast<size_t>(rows) * cols, fill) {
    p.rows = rows;
    p.cols = cols;
    p.data = v.data();
  }
  float& at(int r, int c) { return v[static_cast<size_t>(r) * p.cols + c]; }
};

TEST(OlderHelpersTest, ParabolaAndMaximum) {
  const float hist[] = {1, 3, 5, 3, 1, 1, 2, 6, 4};
  EXPECT_FLOAT_EQ(parabolaFit(2, hist, 9), 20.0f);  // symmetric: the bin itself
  // Vertex of (6, 2), (7, 6), (8, 4): 7 + 0.5 (2 - 4) / (2 - 12 + 4).
  EXPECT_FLOAT_EQ(parabolaFit(7, hist, 9), (7.0f + (0.5f * -2.0f) / -6.0f) * 10.0f);
  // The last bin's right neighbour is bin 0.
  EXPECT_FLOAT_EQ(parabolaFit(8, hist, 9), (8.0f + (0.5f * (6.0f - 1.0f)) / ((6.0f - 8.0f) + 1.0f)) * 10.0f);
  EXPECT_EQ(histMaxindex(hist, 9), 7);
  const float ties[] = {4, 1, 4, 2};
  EXPECT_EQ(histMaxindex(ties, 4), 2);  // the later of equal maxima
  EXPECT_EQ(histMaxindex(ties, 1), 0);
}

TEST(OlderHistogramTest, AgreesWithTheWorkingHistogramOnARamp) {
  // Grey falling to the lower right: gradient angle 45 degrees (dy counts
  // upward), bin 4 after rounding 4.499.
  OwnedPlane g(30, 30), m(30, 30), a(30, 30);
  for (int r = 0; r < 30; ++r) {
    for (int c = 0; c < 30; ++c) g.at(r, c) = 48.0f * static_cast<float>(c - r + 40);
  }
  fpPlane gauss[FP_SIFT_GAUSS] = {};
  for (fpPlane& p : gauss) p = g.p;
  fpPlane mags[3] = {m.p, m.p, m.p}, oris[3] = {a.p, a.p, a.p};
  calcPreInfo(gauss, mags, oris);
  float pre[FP_ORI_BINS], older[FP_ORI_BINS], raw[FP_ORI_BINS + 4];
  std::vector<float> work(4 * 13 * 13 + 64, 0.0f);
  calcOrientHistPre(&g.p, 15, 15, 6, 3.0f, work.data(), pre, FP_ORI_BINS, &m.p, &a.p);
  calcOrientHist(&g.p, 15, 15, 6, 3.0f, raw, work.data(), older, FP_ORI_BINS);
  EXPECT_EQ(histMaxindex(pre, FP_ORI_BINS), 4);
  EXPECT_EQ(histMaxindex(older, FP_ORI_BINS), 4);
  for (int b = 0; b < FP_ORI_BINS; ++b) {
    if (b < 2 || b > 6) {
      EXPECT_EQ(older[b], 0.0f) << b;
    }
  }
}

class OlderPathTest : public PoolTest {};

// Both octave searches on the same base plane of a real window: the same
// extrema, with orientations from both kinds of histogram.
TEST_F(OlderPathTest, OctaveSearchFindsTheSameExtrema) {
  const Picture pic = LoadPicture("DB3_B/101_1.pgm");
  ASSERT_FALSE(pic.empty());
  const int rows = 96, cols = 96, n = rows * cols;
  const auto pixels = SensorWindow(pic, 100, 100, rows, cols);
  std::vector<float> image(n), base_pre(n), base_old(n);
  converto32(pixels.data(), cols, rows, image.data(), 48.0f);
  gaussFilter_32f(image.data(), rows, cols, base_pre.data(), cv_sqrt(1.19f), 0, 0xFFFFFFFFu);
  base_old = base_pre;

  std::vector<std::vector<float>> store(FP_SIFT_GAUSS + FP_SIFT_DOG + 6, std::vector<float>(n));
  fpPlane gauss[FP_SIFT_GAUSS], dog[FP_SIFT_DOG], mags[6] = {}, oris[6] = {};
  for (int i = 0; i < FP_SIFT_GAUSS; ++i) gauss[i] = fpPlane{{0, 0}, cols, rows, store[i].data()};
  for (int i = 0; i < FP_SIFT_DOG; ++i) {
    dog[i] = fpPlane{{0, 0}, cols, rows, store[FP_SIFT_GAUSS + i].data()};
  }
  for (int i = 0; i < 3; ++i) {
    mags[i] = fpPlane{{0, 0}, cols, rows, store[FP_SIFT_GAUSS + FP_SIFT_DOG + i].data()};
    oris[i] = fpPlane{{0, 0}, cols, rows, store[FP_SIFT_GAUSS + FP_SIFT_DOG + 3 + i].data()};
  }
  fpPlane bp{{0, 0}, cols, rows, base_pre.data()}, bo{{0, 0}, cols, rows, base_old.data()};
  fpSiftPointList with_planes, older;
  with_planes.count = 0;
  older.count = 0;
  ASSERT_EQ(getOctaveFeaturePre(&bp, gauss, dog, 0, &with_planes, mags, oris), 1);
  for (int i = 0; i < FP_SIFT_GAUSS; ++i) gauss[i] = fpPlane{{0, 0}, cols, rows, store[i].data()};
  ASSERT_EQ(getOctaveFeature(&bo, gauss, dog, 0, &older), 1);
  ASSERT_GT(with_planes.count, 20);
  EXPECT_EQ(base_pre, base_old);  // both leave layer 3 in the base

  // Same positions in the same order; the angles of one position agree to a
  // few degrees where both paths found the same number of peaks.
  int i = 0, j = 0, positions = 0, agreeing = 0;
  while (i < with_planes.count && j < older.count) {
    const fpSiftPoint& p = with_planes.pts[i];
    ASSERT_EQ(p.x, older.pts[j].x);
    ASSERT_EQ(p.y, older.pts[j].y);
    int ni = 0, nj = 0;
    while (i + ni < with_planes.count && with_planes.pts[i + ni].x == p.x &&
           with_planes.pts[i + ni].y == p.y && with_planes.pts[i + ni].size == p.size) {
      ++ni;
    }
    while (j + nj < older.count && older.pts[j + nj].x == p.x && older.pts[j + nj].y == p.y &&
           older.pts[j + nj].size == p.size) {
      ++nj;
    }
    ++positions;
    if (ni == nj) {
      bool close = true;
      for (int k = 0; k < ni; ++k) {
        const float d = std::fabs(with_planes.pts[i + k].angle - older.pts[j + k].angle);
        close = close && (d < 5.0f || d > 355.0f);
      }
      agreeing += close;
    }
    i += ni;
    j += nj;
  }
  EXPECT_EQ(i, with_planes.count);
  EXPECT_EQ(j, older.count);
  EXPECT_GE(agreeing * 10, positions * 8);
}

TEST_F(OlderPathTest, DescriptorVariantsOnOneOrientation) {
  // Unit gradients of 90 degrees (orientation 2 in 45-degree units) and a
  // keypoint angle of 0: every path puts the weight into bin 2 only; all
  // eight corners spread more of it over the cells than two corners do.
  OwnedPlane g(60, 60), m(60, 60, 1.0f), a(60, 60, 2.0f);
  for (int r = 0; r < 60; ++r) {
    for (int c = 0; c < 60; ++c) g.at(r, c) = 48.0f * static_cast<float>(100 - r);  // grey rising upward
  }
  const float s = 2.0f;
  const int radius = descriptorRadius(s);
  const int64_t side = 2 * radius + 1;
  std::vector<float> work(((side * side + 3) & ~3) * 8 + 490, 0.0f);
  std::vector<float> two(FP_DESC_LEN), eight(FP_DESC_LEN), sampled(FP_DESC_LEN);
  const auto size = static_cast<int64_t>(work.size());
  ASSERT_EQ(calcSiftDescriptorsExPreSize(&g.p, 30, 30, 0.0f, s, 4, 8, two.data(), work.data(), size,
                                         FP_DESC_LEN, &m.p, &a.p),
            1);
  ASSERT_EQ(calcSiftDescriptorsExPre(&g.p, 30, 30, 0.0f, s, 4, 8, eight.data(), work.data(), size,
                                     FP_DESC_LEN, &m.p, &a.p),
            1);
  ASSERT_EQ(calcSiftDescriptorsEx(&g.p, 30, 30, 0.0f, s, 4, 8, sampled.data(), work.data(), size,
                                  FP_DESC_LEN),
            1);
  float sum_two = 0.0f, sum_eight = 0.0f;
  for (int cell = 0; cell < 16; ++cell) {
    for (int k = 0; k < 8; ++k) {
      const int i = cell * 8 + k;
      sum_two += two[i];
      sum_eight += eight[i];
      if (k == 2) {
        EXPECT_GT(eight[i], 0.0f) << cell;
        EXPECT_GT(sampled[i], 0.0f) << cell;
      } else {
        EXPECT_EQ(eight[i], 0.0f) << cell << " " << k;
        EXPECT_NEAR(sampled[i], 0.0f, sampled[cell * 8 + 2] * 1e-3f) << cell << " " << k;
      }
    }
  }
  EXPECT_GT(sum_eight, sum_two);
  // Too small a buffer is refused by both.
  EXPECT_EQ(calcSiftDescriptorsExPre(&g.p, 30, 30, 0.0f, s, 4, 8, eight.data(), work.data(),
                                     size - 200, FP_DESC_LEN, &m.p, &a.p),
            0);
  EXPECT_EQ(calcSiftDescriptorsEx(&g.p, 30, 30, 0.0f, s, 4, 8, sampled.data(), work.data(),
                                  side * side * 8 - 1, FP_DESC_LEN),
            0);
}

TEST_F(OlderPathTest, LocalMeanBinarisationMarksRidgesOnly) {
  const Picture pic = LoadPicture("DB3_B/101_1.pgm");
  ASSERT_FALSE(pic.empty());
  const auto pixels = SensorWindow(pic, 100, 100, 96, 96);
  fpImage* grey = PoolImage(pixels, 96, 96);
  fpImage* out = createImage(96, 96, 1, 8);
  std::memset(out->data, 7, 96 * 96);
  const int before = usedBytes();
  ASSERT_EQ(threshImage(grey, out), 1);
  EXPECT_EQ(usedBytes(), before);
  int ridge = 0, kept = 0;
  for (int i = 0; i < 96 * 96; ++i) {
    ridge += out->data[i] == 255;
    kept += out->data[i] == 7;
  }
  EXPECT_EQ(ridge + kept, 96 * 96);
  EXPECT_GT(ridge, 96 * 96 * 3 / 10);
  EXPECT_LT(ridge, 96 * 96 * 7 / 10);
  releaseImage(&out);
  releaseImage(&grey);
}

}  // namespace
