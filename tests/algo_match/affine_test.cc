// Affine estimation, the 3x3 inverse, frame coverage, the overlap score and
// the warps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "fp_affine.h"
#include "match_support.h"
#include "pool_fixture.h"

namespace {

using match_test::RidgeImage;
using match_test::SetPatchCodes;

constexpr double kPi = 3.14159265358979323846;

struct Affine {
  double a, b, tx, c, d, ty;
  double x(double px, double py) const { return a * px + b * py + tx; }
  double y(double px, double py) const { return c * px + d * py + ty; }
};

Affine Rotation(double deg, double scale_x, double scale_y, double tx, double ty) {
  const double r = deg * kPi / 180.0;
  return {scale_x * std::cos(r), -scale_y * std::sin(r), tx, scale_x * std::sin(r),
          scale_y * std::cos(r), ty};
}

// Pairs at scattered positions of a 96 x 96 frame, B the image of A under t
// rounded to whole pixels, orientations turned by `turn` degrees.
struct PairSet {
  std::vector<fpKeypoint> A, B;
  int n() const { return static_cast<int>(A.size()); }
};

fpKeypoint At(int x, int y, int orientation) {
  fpKeypoint k{};
  k.x = static_cast<uint8_t>(x);
  k.y = static_cast<uint8_t>(y);
  k.orientation = static_cast<int16_t>(orientation);
  return k;
}

PairSet MakePairs(const Affine& t, int n, int turn, uint32_t seed = 3) {
  std::mt19937 rng(seed);
  PairSet s;
  for (int i = 0; i < n; ++i) {
    const int x = 15 + static_cast<int>(rng() % 66);
    const int y = 15 + static_cast<int>(rng() % 66);
    const int o = 100 + static_cast<int>(rng() % 50);
    s.A.push_back(At(x, y, o));
    s.B.push_back(At(static_cast<int>(std::lround(t.x(x, y))), static_cast<int>(std::lround(t.y(x, y))),
                     ((o - turn) % 360 + 360) % 360));
  }
  return s;
}

class Estimate : public PoolTest {};

// Turns and shifts of scattered pairs rounded to whole pixels: every pair is
// explained, and the transform is close to the planted one.
TEST_F(Estimate, TurnsAndShiftsAreFound) {
  const Affine cases[] = {Rotation(0, 1, 1, 7, -4), Rotation(10, 1, 1, 12, -9),
                          Rotation(-6, 1, 1, -5, 8)};
  for (const Affine& t : cases) {
    SCOPED_TRACE(t.tx);
    const PairSet s = MakePairs(t, 12, 0);
    float M[9] = {};
    int32_t flags[25] = {};
    int32_t count = -1;
    getAffineMatSign(s.A.data(), s.B.data(), s.n(), M, flags, 9, &count);
    ASSERT_EQ(count, 12);
    EXPECT_NEAR(M[0], t.a, 0.06);
    EXPECT_NEAR(M[1], t.b, 0.06);
    EXPECT_NEAR(M[3], t.c, 0.06);
    EXPECT_NEAR(M[4], t.d, 0.06);
    EXPECT_NEAR(M[0] * 48 + M[1] * 48 + M[2], t.x(48, 48), 1.5);
    EXPECT_NEAR(M[3] * 48 + M[4] * 48 + M[5], t.y(48, 48), 1.5);
    EXPECT_EQ(M[6], 0.0f);
    EXPECT_EQ(M[7], 0.0f);
    EXPECT_EQ(M[8], 1.0f);
    for (int k = 0; k < s.n(); ++k) EXPECT_EQ(flags[k], 1) << k;
  }
}

struct ShapeCase {
  const char* name;
  float a, b, c, d;     // 2x2 part, exact on the square below
  float zoom;           // ANISOTROPICZOOM
  int sign_count;       // expected count of getAffineMatSign
  int small_count;      // expected count of getAffineMat_52x56
};

// Four corners of a square mapped exactly, so every triple sees the same
// transform: a mirror fails the sign test; a scale of 1.2 fails the
// singular-value window; scale factors 1.1 and 1.0 fail the anisotropy limit
// 0.06 and pass 0.12 (but not the narrow side window, whose sides may grow
// by 5 percent); a scale of 1.08 passes the wide side window only.
TEST_F(Estimate, ShapeLimits) {
  const ShapeCase cases[] = {
      {"identity", 1, 0, 0, 1, 0.1f, 4, 4},
      {"mirror", -1, 0, 0, 1, 0.1f, 0, 0},
      {"scale 1.2", 1.2f, 0, 0, 1.2f, 0.1f, 0, 0},
      {"scales 1.1 and 1.0, limit 0.06", 1.1f, 0, 0, 1, 0.06f, 0, 0},
      {"scales 1.1 and 1.0, limit 0.12", 1.1f, 0, 0, 1, 0.12f, 4, 0},
      {"scale 1.08", 1.08f, 0, 0, 1.08f, 0.1f, 4, 0},
  };
  const int corners[4][2] = {{50, 50}, {100, 50}, {50, 100}, {100, 100}};
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ANISOTROPICZOOM = c.zoom;
    PairSet s;
    for (const auto& p : corners) {
      s.A.push_back(At(p[0], p[1], 30));
      const float x = c.a * p[0] + c.b * p[1] + 130;
      const float y = c.c * p[0] + c.d * p[1] + 10;
      ASSERT_EQ(x, std::round(x));
      s.B.push_back(At(static_cast<int>(x), static_cast<int>(y), 30));
    }
    float M[9] = {};
    int32_t flags[25] = {};
    int32_t count = -1;
    getAffineMatSign(s.A.data(), s.B.data(), 4, M, flags, 9, &count);
    EXPECT_EQ(count, c.sign_count);
    if (count == 4) {
      EXPECT_FLOAT_EQ(M[0], c.a);
      EXPECT_FLOAT_EQ(M[2], 130.0f);
    }
    int32_t small = -1;
    getAffineMat_52x56(s.A.data(), s.B.data(), 4, M, flags, 9, &small);
    EXPECT_EQ(small, c.small_count);
  }
}

// Outliers are left out of the count and their flags stay 0.
TEST_F(Estimate, OutliersAreNotFlagged) {
  PairSet s = MakePairs(Rotation(8, 1, 1, 4, 6), 10, 8);
  std::mt19937 rng(11);
  for (int j = 0; j < 5; ++j) {
    const fpKeypoint& a = s.A[j];
    s.A.push_back(At(a.x + 3, a.y + 2, a.orientation));
    s.B.push_back(At(s.B[j].x + 15 + 4 * j, s.B[j].y + 3, (a.orientation + 90) % 360));
  }
  float M[9] = {};
  int32_t flags[25] = {};
  int32_t count = 0;
  getAffineMatSign(s.A.data(), s.B.data(), s.n(), M, flags, 9, &count);
  EXPECT_EQ(count, 10);
  for (int k = 0; k < s.n(); ++k) EXPECT_EQ(flags[k], k < 10 ? 1 : 0) << k;
}

// Too few pairs: with 2 nothing but the count is written; with 3 no vote
// reaches 4, so only the last row is set; 4 agreeing pairs are all explained
// by the first triple.
TEST_F(Estimate, SmallPairCounts) {
  const PairSet s = MakePairs(Rotation(0, 1, 1, 3, 3), 4, 0);
  const float sentinel = 7.0f;
  for (int n : {2, 3, 4}) {
    SCOPED_TRACE(n);
    float M[9];
    for (float& m : M) m = sentinel;
    int32_t flags[25];
    for (int32_t& f : flags) f = 9;
    int32_t count = -1;
    getAffineMatSign(s.A.data(), s.B.data(), n, M, flags, 9, &count);
    EXPECT_EQ(count, n == 4 ? 4 : 0);
    if (n == 4) {
      EXPECT_FLOAT_EQ(M[2], 3.0f);
      EXPECT_EQ(flags[3], 1);
    } else {
      for (int i = 0; i < 6; ++i) EXPECT_EQ(M[i], sentinel);
      EXPECT_EQ(flags[0], 9);
    }
    EXPECT_EQ(M[8], n == 2 ? sentinel : 1.0f);
  }
}

// Orientation votes wrap at 345 degrees in the signed estimators: turns of
// 358 and 2 degrees vote together; the older estimator sees two groups of
// three, below the vote minimum.
TEST_F(Estimate, VotesWrapAround) {
  PairSet s = MakePairs(Rotation(0, 1, 1, 2, 5), 6, 0);
  // Differences A - B: 358 for the first three pairs, -2 for the others.
  for (int k = 0; k < 6; ++k) {
    s.A[k].orientation = static_cast<int16_t>(k < 3 ? 359 : 1);
    s.B[k].orientation = static_cast<int16_t>(k < 3 ? 1 : 3);
  }
  float M[9] = {};
  int32_t flags[25] = {};
  int32_t count = 0;
  getAffineMatSign(s.A.data(), s.B.data(), 6, M, flags, 9, &count);
  EXPECT_EQ(count, 6);
  int32_t old_count = -1;
  getAffineMat(s.A.data(), s.B.data(), 6, M, 9, &old_count);
  EXPECT_EQ(old_count, 0);
  // Without the wrap in play the older estimator agrees.
  const PairSet plain = MakePairs(Rotation(0, 1, 1, 2, 5), 6, 0);
  getAffineMat(plain.A.data(), plain.B.data(), 6, M, 9, &old_count);
  EXPECT_EQ(old_count, 6);
}

class Geometry : public PoolTest {};

TEST_F(Geometry, InverseOfRegularAndSingularMatrices) {
  const float m[9] = {2, 1, 3, 0.5f, 1, 4, 0, 0, 1};
  float r[9];
  matinv_3x3(m, r, 9);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const float v = m[3 * i] * r[j] + m[3 * i + 1] * r[3 + j] + m[3 * i + 2] * r[6 + j];
      EXPECT_NEAR(v, i == j ? 1.0f : 0.0f, 1e-6) << i << j;
    }
  }
  // A singular matrix takes 1e6 as reciprocal determinant.
  const float s[9] = {1, 2, 3, 2, 4, 6, 0, 0, 1};
  matinv_3x3(s, r, 9);
  EXPECT_FLOAT_EQ(r[0], 4e6f);   // 1e6 (m8 m4 - m7 m5)
  EXPECT_FLOAT_EQ(r[1], -2e6f);  // 1e6 (m7 m2 - m8 m1)
}

TEST_F(Geometry, UncoveredArea) {
  const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const float half[9] = {1, 0, 44, 0, 1, 0, 0, 0, 1};
  const float away[9] = {1, 0, 100, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(add_insectnum(88, 88, id), 0);
  EXPECT_EQ(add_insectnum(96, 96, id), 0);
  EXPECT_EQ(add_insectnum(88, 88, half), 88 * 88 - 16 * 22 * 11);
  EXPECT_EQ(add_insectnum(88, 88, away), 88 * 88);
  const float nan[9] = {std::numeric_limits<float>::quiet_NaN(), 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(add_insectnum(88, 88, nan), 0) << "a NaN column converts to 0, inside the frame";
}

class Score : public PoolTest {
 protected:
  std::unique_ptr<fpStoredFeature> ref_{new fpStoredFeature()};
};

struct ScoreCase {
  const char* name;
  int dx, dy;  // translation probe -> reference
  int flips;   // bits flipped in each reference code
  float score;
  int overlap;
};

// The warped probe against codes made from the reference frame: identical
// codes give 0, b flipped bits per cell give b / 64, complemented codes 1.
// Under a shift the cells near the moved frame's border are not compared.
TEST_F(Score, WarpedProbeAgainstReferenceCodes) {
  const ScoreCase cases[] = {
      {"identity", 0, 0, 0, 0.0f, 121},
      {"shift", 12, 10, 0, 0.0f, 10 * 10},
      {"flips 12", 0, 0, 12, 12 / 64.0f, 121},
      {"complement", 0, 0, 64, 1.0f, 121},
  };
  fpImage* probe = RidgeImage(96, 96);
  for (const ScoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    fpImage* ref_image = RidgeImage(96, 96, c.dx, c.dy);
    SetPatchCodes(ref_.get(), ref_image, c.flips);
    const float M[9] = {1, 0, static_cast<float>(c.dx), 0, 1, static_cast<float>(c.dy), 0, 0, 1};
    int32_t overlap = -1;
    EXPECT_FLOAT_EQ(similar_score(probe, M, 9, ref_.get(), &overlap), c.score);
    EXPECT_EQ(overlap, c.overlap);
    releaseImage(&ref_image);
  }
  releaseImage(&probe);
}

// The neutral 0.5, overlap untouched: a frame of fewer than 15 rows, a frame
// moved off the reference, a transform that is not finite or whose warp
// would be far larger than any sensor, and a box of two pixels, whose
// turned-around rectangle tests would otherwise reach outside the warped
// image.
TEST_F(Score, NeutralWhenNothingCanBeJudged) {
  fpImage* probe = RidgeImage(96, 96);
  fpImage* flat = RidgeImage(14, 96);
  SetPatchCodes(ref_.get(), probe);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct {
    const char* name;
    const fpImage* image;
    float M[9];
  } cases[] = {
      {"14 rows", flat, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"moved off", probe, {1, 0, 200, 0, 1, 0, 0, 0, 1}},
      {"NaN", probe, {nan, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"infinite shift", probe, {1, 0, inf, 0, 1, 0, 0, 0, 1}},
      {"scale 100", probe, {100, 0, 0, 0, 100, 0, 0, 0, 1}},
      {"two-pixel box", probe, {0.01f, 0, 10, 0, 0.01f, 10, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t overlap = -1;
    EXPECT_EQ(similar_score(c.image, c.M, 9, ref_.get(), &overlap), 0.5f);
    EXPECT_EQ(overlap, -1);
  }
  releaseImage(&flat);
  releaseImage(&probe);
}

// A 128 x 128 frame has
// 17 x 17 grid cells, more than a feature record holds: cells from 250 on
// are not compared.
TEST_F(Score, CellsBeyondTheRecordAreNotCompared) {
  std::unique_ptr<fpStoredFeature> heap_ref(new fpStoredFeature());
  fpImage* probe = RidgeImage(128, 128);
  SetPatchCodes(heap_ref.get(), probe);
  const float M[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  int32_t overlap = 0;
  EXPECT_EQ(similar_score(probe, M, 9, heap_ref.get(), &overlap), 0.0f);
  // 16 x 16 cells inside the frame; 37 of them are cells 250 .. 288.
  EXPECT_EQ(overlap, 16 * 16 - 37);
  releaseImage(&probe);
}

TEST_F(Score, InverseGivenByTheCaller) {
  fpImage* probe = RidgeImage(96, 96);
  fpImage* ref_image = RidgeImage(96, 96, 4, 2);
  SetPatchCodes(ref_.get(), ref_image, 6);
  const float M[9] = {1, 0, 4, 0, 1, 2, 0, 0, 1};
  float Minv[9];
  matinv_3x3(M, Minv, 9);
  int32_t o1 = 0, o2 = 0;
  float share = 0;
  const float s = similar_score(probe, M, 9, ref_.get(), &o1);
  EXPECT_EQ(similar_score_inv(probe, M, Minv, 9, ref_.get(), &o2), s);
  EXPECT_EQ(o1, o2);
  EXPECT_EQ(similar_score2(probe, M, 9, ref_.get(), &share), s);
  EXPECT_FLOAT_EQ(share, (92.0f * 94.0f) / (96.0f * 96.0f));
  releaseImage(&ref_image);
  releaseImage(&probe);
}

class Warp : public PoolTest {
 protected:
  void TearDown() override {
    if (buf_ != nullptr) finger_free(buf_);
    PoolTest::TearDown();
  }
  uint8_t* buf_ = nullptr;
  int32_t rows_ = 0, cols_ = 0, xoff_ = 0, yoff_ = 0;
};

// Source pixels of value 0 leave the mosaic at 0, so a later paste over them
// is not counted as overlap; a paste up and to the left grows the mosaic and
// moves the offsets.
TEST_F(Warp, MosaicPaste) {
  std::vector<uint8_t> src(20 * 30);
  int zeros = 0;
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 30; ++x) {
      const bool z = (x + y) % 5 == 0;
      src[y * 30 + x] = z ? 0 : static_cast<uint8_t>(100 + x);
      zeros += z;
    }
  }
  const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(affinewarp2(src.data(), 20, 30, &buf_, &rows_, &cols_, id, 9, &xoff_, &yoff_), 600);
  ASSERT_EQ(rows_, 20);
  ASSERT_EQ(cols_, 30);
  EXPECT_EQ(std::vector<uint8_t>(buf_, buf_ + 600), src);
  EXPECT_EQ(affinewarp2(src.data(), 20, 30, &buf_, &rows_, &cols_, id, 9, &xoff_, &yoff_), zeros);

  // Corners at -5 and -3 round to -4 and -2 (the half is added in double
  // before truncation), so the box is one column and one row short.
  const float up_left[9] = {1, 0, -5, 0, 1, -3, 0, 0, 1};
  affinewarp2(src.data(), 20, 30, &buf_, &rows_, &cols_, up_left, 9, &xoff_, &yoff_);
  EXPECT_EQ(rows_, 22);
  EXPECT_EQ(cols_, 34);
  EXPECT_EQ(xoff_, 4);
  EXPECT_EQ(yoff_, 2);
  EXPECT_EQ(buf_[(2 + 19) * 34 + 4 + 29], src[19 * 30 + 29]) << "older paste kept at the offsets";
  EXPECT_EQ(buf_[1], src[1 * 30 + 2]) << "newest paste at the top left";
}

// A refused transform changes nothing: not finite, or a mosaic beyond the
// fixed bound.
TEST_F(Warp, RefusedTransformsChangeNothing) {
  std::vector<uint8_t> src(16 * 16, 7);
  const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  ASSERT_EQ(affinewarp2(src.data(), 16, 16, &buf_, &rows_, &cols_, id, 9, &xoff_, &yoff_), 256);
  uint8_t* before = buf_;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float bad[][9] = {{nan, 0, 0, 0, 1, 0, 0, 0, 1},
                          {1, 0, 5000, 0, 1, 0, 0, 0, 1},
                          {1, 0, 0, 0, 1, -3000, 0, 0, 1},
                          {80, 0, 0, 0, 80, 0, 0, 0, 1}};
  for (const auto& T : bad) {
    EXPECT_EQ(affinewarp2(src.data(), 16, 16, &buf_, &rows_, &cols_, T, 9, &xoff_, &yoff_), -1);
    EXPECT_EQ(addpixwarp2(16, 16, &buf_, &rows_, &cols_, T, 9, &xoff_, &yoff_, 1), -1);
    EXPECT_EQ(buf_, before);
    EXPECT_EQ(rows_, 16);
    EXPECT_EQ(cols_, 16);
    EXPECT_EQ(xoff_, 0);
    EXPECT_EQ(yoff_, 0);
  }
}

// Coverage paste: new pixels take the label, covered ones become 255; the
// result counts the new area.
TEST_F(Warp, CoveragePaste) {
  const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const float right[9] = {1, 0, 10, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(addpixwarp2(20, 30, &buf_, &rows_, &cols_, id, 9, &xoff_, &yoff_, 1), 600);
  EXPECT_EQ(addpixwarp(20, 30, &buf_, &rows_, &cols_, right, 9, &xoff_, &yoff_, 2), 200);
  ASSERT_EQ(rows_, 20);
  ASSERT_EQ(cols_, 40);
  EXPECT_EQ(buf_[5 * 40 + 3], 1);
  EXPECT_EQ(buf_[5 * 40 + 15], 255);
  EXPECT_EQ(buf_[5 * 40 + 35], 2);
}

}  // namespace
