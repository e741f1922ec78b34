// The scale-space detector: levels, extremum test, refinement, the scan and
// its limit, on hand-made planes and on synthetic captures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "quillon_detector.h"
#include "quillon_math.h"
#include "quillon_patch_support.h"

namespace {

using qtest::Elems;
using qtest::NewPlane;
using qtest::Plane;

// Six 16-bit levels of cols x rows whose differences D_k = G(k+1) - G(k)
// (k = 0..4) are d(x, y, k); G0 is 30000.
struct Pyramid {
  Plane planes[kPyramidLevels];
  gIpImage* g[kPyramidLevels];
  Pyramid(int cols, int rows, const std::function<int32_t(int, int, int)>& d) {
    for (int k = 0; k < kPyramidLevels; ++k) {
      planes[k] = NewPlane(cols, rows, 2);
      g[k] = planes[k].get();
    }
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        int32_t v = 30000;
        Elems<uint16_t>(planes[0])[y * cols + x] = uint16_t(v);
        for (int k = 0; k < 5; ++k) {
          v += d(x, y, k);
          Elems<uint16_t>(planes[k + 1])[y * cols + x] = uint16_t(v);
        }
      }
  }
};

TEST(LocalExtremum, EqualNeighboursDoNotRejectAndTheThresholdIsStrict) {
  struct Case {
    const char* what;
    int32_t centre;
    int level, dx, dy;  // the changed neighbour: D_(2 + level) at (2 + dx, 2 + dy)
    int32_t neighbour;
    bool want;
  };
  const Case cases[] = {
      {"equal neighbour in the same level", 1000, 0, 1, 0, 1000, true},
      {"larger neighbour in the same level", 1000, 0, 1, 0, 1001, false},
      {"equal neighbour one level up", 1000, 1, 0, 0, 1000, true},
      {"larger neighbour one level down, diagonal", 1000, -1, -1, 1, 1001, false},
      {"minimum with an equal neighbour", -1000, 0, 0, -1, -1000, true},
      {"minimum with a smaller neighbour", -1000, 1, 1, 1, -1001, false},
      {"value at the threshold", 328, 0, 1, 0, 0, false},
      {"value just above the threshold", 329, 0, 1, 0, 0, true},
  };
  for (const Case& c : cases) {
    Pyramid p(5, 5, [&](int x, int y, int k) {
      if (k == 2 && x == 2 && y == 2) return c.centre;
      if (k == 2 + c.level && x == 2 + c.dx && y == 2 + c.dy) return c.neighbour;
      return 0;
    });
    EXPECT_EQ(JudgeIsLocalExtremum(p.g, 2, 2, 2, 328), c.want) << c.what;
  }
}

// D_k = a - cx (x - x0)^2 - cy (y - y0)^2 - 16 (k - s0)^2: a paraboloid whose
// top the refinement finds exactly (central differences are exact on it).
std::function<int32_t(int, int, int)> Paraboloid(double a, double x0, double y0, double s0,
                                                 double cx = 16, double cy = 16) {
  return [=](int x, int y, int k) {
    return int32_t(std::lround(a - cx * (x - x0) * (x - x0) - cy * (y - y0) * (y - y0) -
                               16 * (k - s0) * (k - s0)));
  };
}

TEST(Refinement, AcceptsOrDropsCandidates) {
  struct Case {
    const char* what;
    std::function<int32_t(int, int, int)> d;
    int x, y, s;
    bool want;
    int16_t dx, dy;  // 8.8 of the accepted keypoint
  };
  const Case cases[] = {
      {"converges at a quarter pixel", Paraboloid(2000, 20.25, 18, 2), 20, 18, 2, true, 5184, 4608},
      {"moves two columns, then converges", Paraboloid(2000, 38, 18.75, 2), 36, 18, 2, true,
       38 * 256, 4800},
      {"reaches column cols - 1", Paraboloid(2000, 39, 18, 2), 37, 18, 2, false, 0, 0},
      {"leaves the intervals upwards", Paraboloid(2000, 20, 18, 3.75), 20, 18, 3, false, 0, 0},
      {"leaves the intervals downwards", Paraboloid(2000, 20, 18, 0.25), 20, 18, 1, false, 0, 0},
      {"still moving after five steps (offset of exactly half a row)",
       Paraboloid(2000, 20, 18.5, 2), 20, 18, 2, false, 0, 0},
      {"too little contrast", Paraboloid(600, 20.25, 18, 2), 20, 18, 2, false, 0, 0},
      {"an edge (curvatures 64 : 1)", Paraboloid(2000, 20.25, 18, 2, 64, 1), 20, 18, 2, false, 0,
       0},
      {"a mild ridge (curvatures 16 : 1)", Paraboloid(2000, 20.25, 18, 2, 16, 1), 20, 18, 2, true,
       5184, 4608},
  };
  for (const Case& c : cases) {
    Pyramid p(40, 40, c.d);
    gCruxPoint kp{};
    int32_t x = c.x, y = c.y, s = c.s, scl = 0;
    ASSERT_EQ(InterploationExtremum(p.g, &kp, &scl, &x, &y, &s, 1), c.want) << c.what;
    if (!c.want) continue;
    EXPECT_EQ(kp.dx, c.dx) << c.what;
    EXPECT_EQ(kp.dy, c.dy) << c.what;
    EXPECT_EQ(s, 2) << c.what;
    // 1.2 x 2^(2/3) in Q16.
    EXPECT_NEAR(scl, 1.2 * std::pow(2.0, 2.0 / 3) * 65536, 200) << c.what;
  }
}

TEST(Solver, MagnitudeMeasureAndOversizedComponents) {
  const std::pair<int64_t, int32_t> bnum[] = {{0, 1}, {1, 2}, {-1, 2}, {255, 9}, {256, 10},
                                             {-(int64_t(1) << 40), 42}, {INT64_MIN, 65}};
  for (auto [v, want] : bnum) EXPECT_EQ(Gainbnum(v), want) << v;
  // A flat Hessian (det 0) gives no offset.
  const int16_t zeroH[6] = {0, 0, 0, 0, 0, 0}, dD[3] = {100, -50, 7};
  int32_t X[3] = {1, 1, 1};
  EXPECT_TRUE(GainXOffShift(zeroH, dD, X));
  EXPECT_EQ(X[0], 0);
  EXPECT_EQ(X[2], 0);
  // A tiny curvature along x against a large slope: that component is too
  // large, the others are solved.
  const int16_t H[6] = {-1, -1000, -1000, 0, 0, 0}, slope[3] = {5000, 500, 0};
  EXPECT_TRUE(GainXOffShift(H, slope, X));
  EXPECT_EQ(X[0], 268435455);
  EXPECT_EQ(X[1], 2048);
  EXPECT_EQ(X[2], 0);
}

TEST(Rescale, UpFrom48To96UsesTheEdgeRowsAlone) {
  Plane src = NewPlane(48, 48, 2), dst = NewPlane(96, 96, 2);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 48; ++x) Elems<uint16_t>(src)[y * 48 + x] = uint16_t(1000 + 100 * y);
  RescaleUp(src.get(), dst.get());
  const uint16_t* d = Elems<uint16_t>(dst);
  for (int x : {0, 1, 50, 95}) {
    EXPECT_EQ(d[0 * 96 + x], 1000) << "row 0 is source row 0 alone";
    EXPECT_EQ(d[95 * 96 + x], 1000 + 4700) << "row 95 is source row 47 alone";
    EXPECT_EQ(d[1 * 96 + x], (3 * 1000 + 1100) / 4) << "row 1 weighs rows 0 and 1 as 6 : 2";
  }
  Plane down = NewPlane(48, 48, 2);
  RescaleDown(dst.get(), down.get());
  EXPECT_EQ(Elems<uint16_t>(down)[1 * 48 + 3], d[2 * 96 + 6]);
}

// A bright capture with dark 2 x 2 dots on a lattice of the given pitch.
std::vector<uint8_t> Lattice(int cols, int rows, int pitch) {
  std::vector<uint8_t> px(size_t(cols) * rows, 220);
  for (int y = pitch / 2; y + 1 < rows; y += pitch)
    for (int x = pitch / 2; x + 1 < cols; x += pitch)
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) px[size_t(y + a) * cols + x + b] = 20;
  return px;
}

int KeypointsOf(const std::vector<uint8_t>& px, int cols, int rows) {
  qtest::Plane img = qtest::ImageOf(px, cols, rows);
  gCruxPoint kp[kMaxKeyPoints];
  int32_t n = -1;
  EXPECT_TRUE(Harris(img.get(), kp, &n, 2));
  return n;
}

TEST(Detector, CapturesWithoutKeypoints) {
  EXPECT_EQ(KeypointsOf(std::vector<uint8_t>(96 * 96, 128), 96, 96), 0) << "uniform";
  EXPECT_EQ(KeypointsOf(Lattice(96, 12, 6), 96, 12), 0) << "12 rows";
  EXPECT_EQ(KeypointsOf(Lattice(12, 96, 6), 12, 96), 0) << "12 columns";
  EXPECT_EQ(KeypointsOf(Lattice(1, 96, 6), 1, 96), 0) << "one column";
  // The same pattern on a larger plane does have keypoints.
  EXPECT_GT(KeypointsOf(Lattice(96, 24, 6), 96, 24), 0);
}

// The levels Harris builds, for driving the scan directly.
struct Levels {
  Plane base;
  Plane g[kPyramidLevels], l[kPyramidLevels];
  gIpImage* gp[kPyramidLevels];
  gIpImage* lp[kPyramidLevels];
  explicit Levels(const gIpImage* img) : base(CreateInitSmoothLevel(img)) {
    EXPECT_TRUE(GenerateGaussianPyramidSmasher(base.get()));
    for (int k = 0; k < kPyramidLevels; ++k) {
      g[k] = NewPlane(img->cols, img->rows, 2);
      l[k] = NewPlane(img->cols, img->rows, 4);
      gp[k] = g[k].get();
      lp[k] = l[k].get();
    }
    EXPECT_TRUE(GenerateGaussianPyramid(base.get(), gp));
  }
};

TEST(Detector, StopsAtTheLimitInScanOrder) {
  const std::vector<uint8_t> px = Lattice(96, 96, 6);
  qtest::Plane img = qtest::ImageOf(px, 96, 96);
  gCruxPoint all[kMaxKeyPoints];
  int32_t n = 0;
  ASSERT_TRUE(Harris(img.get(), all, &n, 2));
  ASSERT_EQ(n, 180) << "the lattice has more peaks than the limit";
  // A scan that starts with 100 places taken returns the first 80 keypoints
  // of the full scan, in the same order, and stops at 180.
  Levels lv(img.get());
  gCruxPoint part[kMaxKeyPoints] = {};
  int32_t count = 100;
  ASSERT_TRUE(GainLocalExtrema(part, lv.gp, lv.lp, &count, 1));
  EXPECT_EQ(count, 180);
  EXPECT_EQ(memcmp(part + 100, all, 80 * sizeof(gCruxPoint)), 0);
  // Scan order: rows never go back inside one level (positions are refined,
  // so compare whole rows with a margin of one pixel).
  int backwards = 0;
  for (int k = 1; k < n; ++k) backwards += (all[k].dy >> 8) + 2 < (all[k - 1].dy >> 8);
  EXPECT_EQ(backwards, 0);
}

// A dark Gaussian blob of the given sigma at (cx, cy) on a bright capture.
std::vector<uint8_t> Blob(double cx, double cy, double sigma) {
  std::vector<uint8_t> px(96 * 96);
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 96; ++x) {
      const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      px[y * 96 + x] = uint8_t(std::lround(220 - 180 * std::exp(-r2 / (2 * sigma * sigma))));
    }
  return px;
}

// Every refined candidate of the scan: position (8.8) and interval scale.
struct Candidate {
  int16_t dx, dy;
  int32_t scl;
};
std::vector<Candidate> Candidates(const gIpImage* img) {
  Levels lv(img);
  GenerateLOGPyramid(lv.gp, lv.lp);
  std::vector<Candidate> out;
  for (int s = 1; s <= 3; ++s)
    for (int y = 6; y <= 96 - 7; ++y)
      for (int x = 6; x <= 96 - 7; ++x) {
        if (!JudgeIsLocalExtremum(lv.gp, x, y, s, 328)) continue;
        gCruxPoint kp{};
        int32_t xr = x, yr = y, sr = s, scl = 0;
        if (InterploationExtremum(lv.gp, &kp, &scl, &xr, &yr, &sr, 1))
          out.push_back({kp.dx, kp.dy, scl});
      }
  return out;
}

TEST(Detector, GaussianBlobGivesOneKeypointAtItsCentreAndScale) {
  const double cx = 47.3, cy = 45.6;
  int32_t scale[2] = {0, 0};
  const double sigmas[2] = {2.6, 3.0};
  for (int b = 0; b < 2; ++b) {
    SCOPED_TRACE("blob sigma " + std::to_string(sigmas[b]));
    qtest::Plane img = qtest::ImageOf(Blob(cx, cy, sigmas[b]), 96, 96);
    const std::vector<Candidate> c = Candidates(img.get());
    ASSERT_FALSE(c.empty());
    for (const Candidate& k : c) {
      EXPECT_EQ(k.dx, c[0].dx) << "one position only";
      EXPECT_EQ(k.dy, c[0].dy) << "one position only";
    }
    EXPECT_NEAR(c[0].dx, cx * 256, 128);
    EXPECT_NEAR(c[0].dy, cy * 256, 128);
    scale[b] = c[0].scl;
    EXPECT_NEAR(c[0].scl / 65536.0, sigmas[b], 0.5) << "near the blob's own size";
    gCruxPoint kp[kMaxKeyPoints];
    int32_t n = 0;
    ASSERT_TRUE(Harris(img.get(), kp, &n, 2));
    ASSERT_GE(n, 1);
    for (int k = 0; k < n; ++k) {
      EXPECT_EQ(kp[k].dx, c[0].dx);
      EXPECT_EQ(kp[k].dy, c[0].dy);
    }
  }
  // The interval scale grows with the blob and stays inside the octave's
  // range of 1.2 x 2^(s / 3), s in 0.5 .. 3.5.
  EXPECT_LT(scale[0], scale[1]);
  for (int32_t s : scale) {
    EXPECT_GE(s, int32_t(1.2 * std::pow(2.0, 0.5 / 3) * 65536));
    EXPECT_LE(s, int32_t(1.2 * std::pow(2.0, 3.5 / 3) * 65536));
  }
}

}  // namespace
