// The matrix record and the fixed-point affine transforms, against
// double-precision solves, compositions and inverses.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "quillon_matrix.h"
#include "quillon_test_support.h"

namespace {

// A 3 x 3 int32 matrix with the given elements; released by the test.
struct Mat3 {
  gIpImage* m;
  explicit Mat3(std::array<int32_t, 9> e) : m(mallocMatData(3, 3, 4)) {
    for (int i = 0; i < 9; ++i) at(i) = e[i];
  }
  ~Mat3() { freeMatData(m); }
  int32_t& at(int i) { return reinterpret_cast<int32_t*>(m->data)[i]; }
  std::array<int32_t, 9> elems() {
    std::array<int32_t, 9> e;
    for (int i = 0; i < 9; ++i) e[i] = at(i);
    return e;
  }
};

using E9 = std::array<int32_t, 9>;
constexpr E9 kIdentity = {256, 0, 0, 0, 256, 0, 0, 0, 1};

TEST(QuillonMatrixRecord, Shapes) {
  struct Case {
    int32_t cols, rows;
    uint8_t type;
    bool made;
    int32_t step, size;
  };
  const Case cases[] = {
      {96, 96, 1, true, 96, 9216},   {3, 3, 4, true, 12, 36},       {0, 5, 2, true, 0, 0},
      {7, 0, 8, true, 56, 0},        {-1, 3, 1, false, 0, 0},       {3, -1, 1, false, 0, 0},
      {65536, 65536, 1, false, 0, 0}, {46341, 46341, 1, false, 0, 0}, {1 << 29, 1, 8, false, 0, 0},
  };
  const size_t blocks = GR_heapStats().liveBlocks;
  for (const Case& c : cases) {
    gIpImage* m = mallocMatData(c.cols, c.rows, c.type);
    ASSERT_EQ(m != nullptr, c.made) << c.cols << "x" << c.rows << "x" << int(c.type);
    if (!m) continue;
    EXPECT_EQ(m->cols, c.cols);
    EXPECT_EQ(m->rows, c.rows);
    EXPECT_EQ(m->dataType, c.type);
    EXPECT_EQ(m->step, c.step);
    EXPECT_EQ(m->dataSize, c.size);
    EXPECT_NE(m->data, nullptr);
    IpImageFree(&m);
    EXPECT_EQ(m, nullptr);
  }
  EXPECT_EQ(GR_heapStats().liveBlocks, blocks);

  gIpImage* none = nullptr;
  IpImageFree(&none);
  IpImageFree(nullptr);
  freeMatData(nullptr);

  gIpImage shell{};
  SetMatDataSize(&shell, 5, 4, 2);
  EXPECT_EQ(shell.step, 10);
  EXPECT_EQ(shell.dataSize, 40);
  EXPECT_EQ(shell.data, nullptr);
}

TEST(QuillonMatrixRecord, GenerateAndCopy) {
  const uint8_t px[6] = {1, 2, 3, 4, 5, 6};
  gIpImage* img = generateImage(px, 3, 2);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(0, memcmp(img->data, px, 6));

  // Same type and size: the destination keeps its block.
  Mat3 a({1, 2, 3, 4, 5, 6, 7, 8, 9}), b({0, 0, 0, 0, 0, 0, 0, 0, 0});
  uint8_t* kept = b.m->data;
  ASSERT_TRUE(CopyMatData(a.m, b.m));
  EXPECT_EQ(b.m->data, kept);
  EXPECT_EQ(b.elems(), a.elems());

  // Into an 8-bit matrix: the block is replaced and the type follows.
  ASSERT_TRUE(CopyMatData(a.m, img));
  EXPECT_EQ(img->dataType, 4);
  EXPECT_EQ(img->cols, 3);
  EXPECT_EQ(img->rows, 3);
  EXPECT_EQ(img->step, 12);
  EXPECT_EQ(img->dataSize, 36);
  EXPECT_EQ(0, memcmp(img->data, a.m->data, 36));
  EXPECT_TRUE(CopyMatData(nullptr, img));
  freeMatData(img);
}

TEST(QuillonMatrixRecord, FailedAllocationsLeaveNothingBehind) {
  const uint8_t px[4] = {1, 2, 3, 4};
  qtest::ForEachAllocationFailure([] {
    gIpImage* m = mallocMatData(8, 8, 2);
    freeMatData(m);
    return m != nullptr;
  });
  qtest::ForEachAllocationFailure([&] {
    gIpImage* m = generateImage(px, 2, 2);
    freeMatData(m);
    return m != nullptr;
  });
  // A copy that cannot get its new block leaves the destination as it was.
  Mat3 a({1, 2, 3, 4, 5, 6, 7, 8, 9});
  gIpImage* dst = generateImage(px, 2, 2);
  ASSERT_NE(dst, nullptr);
  qtest::ForEachAllocationFailure(
      [&] {
        gIpImage* d = generateImage(px, 2, 2);
        if (!d) return false;
        const bool ok = CopyMatData(a.m, d);
        freeMatData(d);
        return ok;
      });
  {
    qtest::HeapFailure fail(1);
    EXPECT_FALSE(CopyMatData(a.m, dst));
  }
  EXPECT_EQ(dst->dataType, 1);
  EXPECT_EQ(dst->dataSize, 4);
  EXPECT_EQ(0, memcmp(dst->data, px, 4));
  freeMatData(dst);
}

TEST(QuillonMatrixRecord, MeanAndDivision) {
  const uint8_t px[4] = {10, 20, 30, 41};
  gIpImage* m = generateImage(px, 2, 2);
  EXPECT_EQ(GaiMatDataMean(m), 25);  // 101 / 4
  gIpImage* w = mallocMatData(2, 1, 2);
  reinterpret_cast<uint16_t*>(w->data)[0] = 300;
  reinterpret_cast<uint16_t*>(w->data)[1] = 301;
  EXPECT_EQ(GaiMatDataMean(w), 300 & 0xFF);
  w->dataType = 4;
  EXPECT_EQ(GaiMatDataMean(w), 0);
  gIpImage* empty = mallocMatData(0, 0, 1);
  EXPECT_EQ(GaiMatDataMean(empty), 0);
  EXPECT_EQ(GaiMatDataMean(nullptr), 0);
  freeMatData(m);
  freeMatData(w);
  freeMatData(empty);

  const int64_t mn = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t a, b;
    int32_t want;
  };
  const Case cases[] = {{7, 2, 3},         {-7, 2, -3},     {5, 0, 0x7FFFFFFF},
                        {int64_t(1) << 40, 1, 0}, {(int64_t(1) << 32) + 5, 1, 5}, {mn, -1, 0}};
  for (const Case& c : cases) EXPECT_EQ(S32div(c.a, c.b), c.want) << c.a << "/" << c.b;
}

// A same-size resize reproduces the source except the last row and column,
// which the sampling rule takes from the second-last (y0 and x0 are held
// below the last index); a 2x enlargement matches a double-precision
// bilinear reference of centre-aligned samples within 1, the reference
// following the same edge rules: a row above the top is held at row 0 and
// keeps its fraction, a column left of the first is column 0 unblended.
TEST(QuillonMatrixResize, SameSizeAndEnlargement) {
  std::mt19937 rng(5);
  std::vector<uint8_t> px(8 * 6);
  for (auto& p : px) p = uint8_t(rng());
  gIpImage* src = generateImage(px.data(), 8, 6);
  gIpImage* dst = mallocMatData(8, 6, 1);
  matResize(src, dst);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      const int sy = std::min(y, 4), sx = std::min(x, 6);
      if (y == 5) {
        // The last row keeps y0 = 4 with fy = 0: row 4.
        ASSERT_EQ(dst->data[y * 8 + x], px[4 * 8 + sx]) << y << "," << x;
      } else {
        ASSERT_EQ(dst->data[y * 8 + x], px[sy * 8 + sx]) << y << "," << x;
      }
    }
  freeMatData(dst);

  dst = mallocMatData(16, 12, 1);
  matResize(src, dst);
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 15; ++j) {  // the last column follows the held x0
      double sy = (i + 0.5) * 6 / 12 - 0.5, sx = (j + 0.5) * 8 / 16 - 0.5;
      const int y0 = std::clamp(int(std::floor(sy)), 0, 4);
      const double fy = sy - std::floor(sy);
      if (sx < 0) sx = 0;
      const int x0 = int(std::floor(sx));
      const double fx = sx - x0;
      auto p = [&](int y, int x) { return double(px[y * 8 + x]); };
      const double want = (p(y0, x0) * (1 - fy) + p(y0 + 1, x0) * fy) * (1 - fx) +
                          (p(y0, x0 + 1) * (1 - fy) + p(y0 + 1, x0 + 1) * fy) * fx;
      ASSERT_LE(std::fabs(dst->data[i * 16 + j] - want), 1.0) << i << "," << j;
    }

  // Nothing for a source of one row or column, or an empty destination.
  gIpImage* thin = generateImage(px.data(), 8, 1);
  std::vector<uint8_t> before(dst->data, dst->data + dst->dataSize);
  matResize(thin, dst);
  EXPECT_EQ(std::vector<uint8_t>(dst->data, dst->data + dst->dataSize), before);
  gIpImage* none = mallocMatData(0, 3, 1);
  matResize(src, none);
  freeMatData(none);
  freeMatData(thin);
  freeMatData(dst);
  freeMatData(src);
}

TEST(QuillonAffine, WorkedValues) {
  // Through three points onto themselves: the identity.
  fpCoordinate_fixed_t s[3] = {{10 * 256, 20 * 256}, {50 * 256, 25 * 256}, {30 * 256, 70 * 256}};
  int32_t a[9] = {0, 0, 0, 0, 0, 0, -9, -9, -9};
  GainAffineMatrix(a, s, s);
  EXPECT_EQ((E9{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]}),
            (E9{256, 0, 0, 0, 256, 0, -9, -9, -9}));
  // Collinear source points.
  fpCoordinate_fixed_t line[3] = {{0, 0}, {256, 256}, {512, 512}};
  GainAffineMatrix(a, line, s);
  EXPECT_EQ(a[0], 0x1FFFFFFF);
  EXPECT_EQ(a[1], 0x1FFFFFFF);
  EXPECT_EQ(a[3], 0x1FFFFFFF);
  EXPECT_EQ(a[4], 0x1FFFFFFF);

  // The identity times B gives B's first two rows; element 8 of all is 1.
  Mat3 id(kIdentity), b({300, -20, 1234, 15, 240, -777, 0, 0, 1}), d({0, 0, 0, 0, 0, 0, 0, 0, 0});
  quillonGEMMED_fixed(id.m, b.m, d.m);
  EXPECT_EQ(d.elems(), (E9{300, -20, 1234, 15, 240, -777, 0, 0, 1}));
  EXPECT_EQ(id.at(8), 1);
  EXPECT_EQ(b.at(8), 1);

  // Inverses of the identity and of a translation by (2, -1) pixels.
  Mat3 inv({0, 0, 0, 0, 0, 0, 0, 0, 0});
  AffineMatrixInvert_fixed(id.m, inv.m);
  EXPECT_EQ(inv.elems(), kIdentity);
  Mat3 shift({256, 0, 512, 0, 256, -256, 0, 0, 1});
  AffineMatrixInvert_fixed(shift.m, inv.m);
  EXPECT_EQ(inv.elems(), (E9{256, 0, -512, 0, 256, 256, 0, 0, 1}));

  // Points: half a pixel rounds up.
  Mat3 half({256, 0, 128, 0, 256, 0, 0, 0, 1});
  int32_t out[2];
  const int32_t p[2] = {10, 20};
  quillonAffineTransform(p, out, half.m);
  EXPECT_EQ(out[0], 11);
  EXPECT_EQ(out[1], 20);
  Mat3 back({256, 0, -128, 0, 256, 0, 0, 0, 1});
  const int32_t q[2] = {-10, 3};
  quillonAffineTransform(q, out, back.m);
  EXPECT_EQ(out[0], -10);  // -10.5 rounds up to -10
  EXPECT_EQ(out[1], 3);
}

TEST(QuillonAffine, ScalePlausibility) {
  struct Case {
    E9 m;
    int32_t want;
  };
  const Case cases[] = {
      {kIdentity, 1},                             // l1 = l2 = 256
      {{333, 0, 0, 0, 333, 0, 0, 0, 1}, 0},      // l1 = l2 = 433
      {{320, 0, 0, 0, 320, 0, 0, 0, 1}, 1},      // 400
      {{321, 0, 0, 0, 321, 0, 0, 0, 1}, 0},      // 402
      {{205, 0, 0, 0, 205, 0, 0, 0, 1}, 1},      // 164
      {{204, 0, 0, 0, 204, 0, 0, 0, 1}, 0},      // 162
      {{0, -256, 999, 256, 0, 5, 0, 0, 1}, 1},   // a quarter turn
      {{256, 0, 0, 0, 333, 0, 0, 0, 1}, 0},      // one axis stretched
      {{0x7FFFFFFF, 0x7FFFFFFF, 0, 0x7FFFFFFF, 0x7FFFFFFF, 0, 0, 0, 1}, 0},
  };
  for (const Case& c : cases) {
    Mat3 m(c.m);
    EXPECT_EQ(quillonWas_fitTrans(m.m), c.want) << c.m[0] << "," << c.m[1] << "," << c.m[4];
  }
}

struct Affine {
  double a, b, c, d, tx, ty;  // x' = a x + b y + tx, y' = c x + d y + ty
};

Affine RandomAffine(std::mt19937& rng) {
  std::uniform_real_distribution<double> ang(-3.1, 3.1), sc(0.8, 1.25), tr(-40, 40);
  const double r = ang(rng), s = sc(rng);
  return {s * std::cos(r), -s * std::sin(r), s * std::sin(r), s * std::cos(r), tr(rng), tr(rng)};
}

// Well-conditioned triples: the linear part within 1.25 of 256 x the exact
// solve (Q10 quotients truncated, then shifted to Q8), the translation
// within 1 + (|x| + |y|) / 1024 of its point pair (the Q10 error of the
// coefficients times the point's coordinates, in 1/256 pixel).
TEST(QuillonAffine, ThroughThreePointPairsAgainstADoubleSolve) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<int32_t> coord(0, 95 * 256);
  for (int round = 0; round < 500; ++round) {
    fpCoordinate_fixed_t s[3], t[3];
    for (int i = 0; i < 3; ++i) s[i] = {coord(rng), coord(rng)};
    const double area = double(s[1].x - s[0].x) * (s[2].y - s[0].y) -
                        double(s[1].y - s[0].y) * (s[2].x - s[0].x);
    if (std::fabs(area) < 256.0 * 256 * 400) continue;  // keep the triangle fat
    const Affine f = RandomAffine(rng);
    for (int i = 0; i < 3; ++i)
      t[i] = {int32_t(std::lround(f.a * s[i].x + f.b * s[i].y + f.tx * 256)),
              int32_t(std::lround(f.c * s[i].x + f.d * s[i].y + f.ty * 256))};
    // Exact solve of the integer points (Cramer's rule).
    auto solve = [&](double t0, double t1, double t2, double& p, double& q, double& r) {
      const double x0 = s[0].x, y0 = s[0].y, x1 = s[1].x, y1 = s[1].y, x2 = s[2].x, y2 = s[2].y;
      const double det = x0 * (y1 - y2) - y0 * (x1 - x2) + (x1 * y2 - x2 * y1);
      p = (t0 * (y1 - y2) - y0 * (t1 - t2) + (t1 * y2 - t2 * y1)) / det;
      q = (x0 * (t1 - t2) - t0 * (x1 - x2) + (x1 * t2 - x2 * t1)) / det;
      r = (x0 * (y1 * t2 - y2 * t1) - y0 * (x1 * t2 - x2 * t1) + t0 * (x1 * y2 - x2 * y1)) / det;
    };
    double p0, p1, p2, q0, q1, q2;
    solve(t[0].x, t[1].x, t[2].x, p0, p1, p2);
    solve(t[0].y, t[1].y, t[2].y, q0, q1, q2);
    int32_t a[9] = {};
    GainAffineMatrix(a, s, t);
    ASSERT_LE(std::fabs(a[0] - 256 * p0), 1.25) << round;
    ASSERT_LE(std::fabs(a[1] - 256 * p1), 1.25) << round;
    ASSERT_LE(std::fabs(a[3] - 256 * q0), 1.25) << round;
    ASSERT_LE(std::fabs(a[4] - 256 * q1), 1.25) << round;
    // m2 is fitted to the first pair, m5 to the third.
    ASSERT_LE(std::fabs(a[2] - p2), 1 + (std::abs(s[0].x) + std::abs(s[0].y)) / 1024.0) << round;
    ASSERT_LE(std::fabs(a[5] - q2), 1 + (std::abs(s[2].x) + std::abs(s[2].y)) / 1024.0) << round;
  }
}

E9 ToQ8(const Affine& f) {
  return {int32_t(std::lround(f.a * 256)), int32_t(std::lround(f.b * 256)),
          int32_t(std::lround(f.tx * 256)), int32_t(std::lround(f.c * 256)),
          int32_t(std::lround(f.d * 256)), int32_t(std::lround(f.ty * 256)), 0, 0, 1};
}

// The product against the double composition of the same Q8 matrices
// (element 8 counted as 256, the sum floored by the shift), exactly; the
// inverse against the double inverse within 1 in the linear part and
// 1 + |t| / 128 in the translation.
TEST(QuillonAffine, ProductAndInverseAgainstDouble) {
  std::mt19937 rng(23);
  for (int round = 0; round < 300; ++round) {
    const E9 ea = ToQ8(RandomAffine(rng)), eb = ToQ8(RandomAffine(rng));
    Mat3 A(ea), B(eb), D({0, 0, 0, 0, 0, 0, 0, 0, 0});
    quillonGEMMED_fixed(A.m, B.m, D.m);
    double ma[9], mb[9];
    for (int i = 0; i < 9; ++i) {
      ma[i] = ea[i];
      mb[i] = eb[i];
    }
    ma[8] = mb[8] = 256;
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (int k = 0; k < 3; ++k) sum += ma[r * 3 + k] * mb[k * 3 + c];
        ASSERT_EQ(D.at(r * 3 + c), int32_t(std::floor(sum / 256))) << round << " " << r << c;
      }
    EXPECT_EQ(D.at(8), 1);

    Mat3 I({0, 0, 0, 0, 0, 0, 0, 0, 0});
    AffineMatrixInvert_fixed(A.m, I.m);
    const double det = ma[0] * ma[4] - ma[1] * ma[3];
    const double i0 = ma[4] / det * 65536, i1 = -ma[1] / det * 65536;
    const double i3 = -ma[3] / det * 65536, i4 = ma[0] / det * 65536;
    const double i2 = -(i0 * ma[2] + i1 * ma[5]) / 256, i5 = -(i3 * ma[2] + i4 * ma[5]) / 256;
    ASSERT_LE(std::fabs(I.at(0) - i0), 1.0) << round;
    ASSERT_LE(std::fabs(I.at(1) - i1), 1.0) << round;
    ASSERT_LE(std::fabs(I.at(3) - i3), 1.0) << round;
    ASSERT_LE(std::fabs(I.at(4) - i4), 1.0) << round;
    ASSERT_LE(std::fabs(I.at(2) - i2), 1.0 + std::fabs(i2) / 128) << round;
    ASSERT_LE(std::fabs(I.at(5) - i5), 1.0 + std::fabs(i5) / 128) << round;
    EXPECT_EQ(I.at(6), 0);
    EXPECT_EQ(I.at(7), 0);
    EXPECT_EQ(I.at(8), 1);
  }
}

// Values from a damaged template: no overflow trap, whatever comes out.
TEST(QuillonAffine, ExtremeElementsWrapQuietly) {
  const int32_t mn = std::numeric_limits<int32_t>::min();
  const int32_t mx = std::numeric_limits<int32_t>::max();
  Mat3 A({mn, mx, mn, mx, mn, mx, 0, 0, 1}), B({mx, mx, mx, mn, mn, mn, 0, 0, 1});
  Mat3 D({0, 0, 0, 0, 0, 0, 0, 0, 0});
  quillonGEMMED_fixed(A.m, B.m, D.m);
  AffineMatrixInvert_fixed(A.m, D.m);
  Mat3 minusOne({1, 0, mn, 0, -1, mn, 0, 0, 1});  // determinant -1
  AffineMatrixInvert_fixed(minusOne.m, D.m);
  EXPECT_EQ(quillonWas_fitTrans(A.m), 0);
  int32_t out[2];
  const int32_t p[2] = {mx, mn};
  quillonAffineTransform(p, out, A.m);
  fpCoordinate_fixed_t s[3] = {{mn, mx}, {mx, mn}, {0, 7}}, t[3] = {{mx, mx}, {mn, mn}, {mx, 0}};
  int32_t a[9];
  GainAffineMatrix(a, s, t);
  std::vector<uint8_t> img(16, 9), dst(16, 1);
  gIpImage src{4, 4, 4, 16, 1, img.data()}, out8{4, 4, 4, 16, 1, dst.data()};
  WarpAffine(&src, &out8, A.m, 4, 4, 4, 4);
  WarpAffine(&src, &out8, minusOne.m, 4, 4, 4, 4);
}

// Through the identity the warp copies; through a shift by 10 pixels the
// uncovered band takes dst's first pixel and the rest is the shifted source.
TEST(QuillonWarp, IdentityAndShift) {
  const int R = 12, C = 24;
  std::vector<uint8_t> px(R * C);
  std::mt19937 rng(9);
  for (auto& p : px) p = uint8_t(rng());
  gIpImage* src = generateImage(px.data(), C, R);
  gIpImage* dst = mallocMatData(C, R, 1);
  Mat3 id(kIdentity);
  dst->data[0] = 0;
  WarpAffine(src, dst, id.m, R, C, R, C);
  EXPECT_EQ(std::vector<uint8_t>(dst->data, dst->data + R * C), px);

  Mat3 right({256, 0, 10 * 256, 0, 256, 0, 0, 0, 1});
  GR_MEMSET(dst->data, 0, size_t(R * C));
  dst->data[0] = 77;
  WarpAffine(src, dst, right.m, R, C, R, C);
  for (int y = 0; y < R; ++y)
    for (int x = 0; x < C; ++x)
      ASSERT_EQ(dst->data[y * C + x], x < 10 ? 77 : px[y * C + x - 10]) << y << "," << x;

  Mat3 down({256, 0, 0, 0, 256, 3 * 256, 0, 0, 1});
  dst->data[0] = 5;
  WarpAffine(src, dst, down.m, R, C, R, C);
  for (int y = 0; y < R; ++y)
    for (int x = 0; x < C; ++x)
      ASSERT_EQ(dst->data[y * C + x], y < 3 ? 5 : px[(y - 3) * C + x]) << y << "," << x;
  freeMatData(src);
  freeMatData(dst);
}

// A half-pixel shift averages neighbours with rounding, the Q10 weights of
// the sampling.
TEST(QuillonWarp, HalfPixelShiftAverages) {
  const uint8_t px[8] = {0, 100, 201, 50, 10, 20, 30, 40};
  gIpImage* src = generateImage(px, 4, 2);
  gIpImage* dst = mallocMatData(4, 2, 1);
  GR_MEMSET(dst->data, 0, 8);
  Mat3 half({256, 0, -128, 0, 256, 0, 0, 0, 1});  // samples at x + 0.5
  WarpAffine(src, dst, half.m, 2, 4, 2, 4);
  EXPECT_EQ(dst->data[0], 50);
  EXPECT_EQ(dst->data[1], 151);  // (100 + 201) / 2 rounded
  EXPECT_EQ(dst->data[2], 126);  // 125.5 rounds up
  EXPECT_EQ(dst->data[5], 25);
  freeMatData(src);
  freeMatData(dst);
}

}  // namespace
