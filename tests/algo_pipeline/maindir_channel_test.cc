// Block main direction and channel-difference cancellation.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "fp_channel.h"
#include "fp_maindir.h"
#include "fp_svd.h"
#include "pipeline_support.h"

namespace {

using pipeline_test::PoolTest;

// Checks mainDir and fpcancelChannelDifferent against answers worked out in the tests themselves.
// For the direction there are three references: known ramps, a closed-form eigenvector, and a
// chain in which LaneSums builds the tensor sums and DirectionOf turns them into a vector through
// dluav. The channel tests use synthetic planes with known column offsets, then a print window
// whose period-4 energy ChannelPower measures before and after. Both fixtures inherit PoolTest, so
// a test also fails if pool memory is still held at its end.
constexpr double kPi = 3.14159265358979323846;

class MainDirTest : public PoolTest {};

TEST_F(MainDirTest, RampsAndEmptyWindows) {
  struct Case {
    const char* name;
    float gx, gy;
    int rows, cols;
    float ex, ey;  // expected up to sign
  };
  // The expected vector is perpendicular to the gradient, so it runs along the ridges. With gx = 3
  // and gy = 0 over 16 x 16 the tensor is sxx = 2304, syy = sxy = 0, and the smaller eigenvalue
  // belongs to (0, 1).
  const Case cases[] = {
      {"horizontal ramp", 3.0f, 0.0f, 16, 16, 0.0f, 1.0f},
      {"vertical ramp", 0.0f, 5.0f, 16, 16, 1.0f, 0.0f},
      {"horizontal ramp, 3 columns", 3.0f, 0.0f, 5, 3, 0.0f, 1.0f},
      {"vertical ramp, 1 column", 0.0f, 2.0f, 7, 1, 1.0f, 0.0f},
      {"no gradient", 0.0f, 0.0f, 16, 16, 0.0f, 1.0f},
      {"no rows", 3.0f, 1.0f, 0, 16, 0.0f, 1.0f},
      {"no columns", 3.0f, 1.0f, 16, 0, 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> gx(16 * 16, c.gx), gy(16 * 16, c.gy);
    // 9 cannot be part of a unit vector, so an output left unwritten fails the checks.
    float d[2] = {9.0f, 9.0f};
    mainDir(gx.data(), gy.data(), c.rows, c.cols, 16, d);
    EXPECT_NEAR(std::fabs(d[0]), c.ex, 1e-4);
    EXPECT_NEAR(std::fabs(d[1]), c.ey, 1e-4);
  }
  // The empty window's direction is exactly the SVD's answer for a zero
  // tensor.
  float d[2];
  mainDir(nullptr, nullptr, 0, 0, 16, d);
  EXPECT_EQ(d[0], 0.0f);
  EXPECT_EQ(d[1], 1.0f);
}

TEST_F(MainDirTest, RandomWindowsAgreeWithTheClosedFormEigenvector) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> angle(0.0, kPi), noise(-1.0, 1.0);
  int checked = 0;
  for (int trial = 0; trial < 200; ++trial) {
    // The shapes run from 1 x 1 up to 16 rows or columns, many with a width that is no multiple of
    // 4. The stride of 20 exceeds every width, so stepping rows by cols would read the wrong
    // samples.
    const int rows = 1 + trial % 16, cols = 1 + (trial * 7) % 16, stride = 20;
    // Gradients mostly along one random normal, with noise.
    const double a = angle(gen);
    std::vector<float> gx(20 * 16), gy(20 * 16);
    // The padding beyond cols is filled too, so reading it would disturb the sums.
    for (size_t i = 0; i < gx.size(); ++i) {
      const double m = 10.0 * noise(gen);
      gx[i] = static_cast<float>(m * std::cos(a) + noise(gen));
      gy[i] = static_cast<float>(m * std::sin(a) + noise(gen));
    }
    double sxx = 0, syy = 0, sxy = 0;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        const double x = gx[r * stride + c], y = gy[r * stride + c];
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
      }
    }
    // Eigenvector of the smaller eigenvalue: perpendicular to the dominant
    // gradient direction 0.5 atan2(2 sxy, sxx - syy).
    const double theta = 0.5 * std::atan2(2 * sxy, sxx - syy) + kPi / 2;
    const double lam_gap = std::sqrt((sxx - syy) * (sxx - syy) + 4 * sxy * sxy);
    // lam_gap is the difference of the two eigenvalues and sxx + syy is their sum. Below 5 % the
    // eigenvector turns with tiny rounding changes, and the comparison would mean nothing.
    if (lam_gap < 0.05 * (sxx + syy)) continue;  // nearly isotropic: no clear direction
    float d[2];
    mainDir(gx.data(), gy.data(), rows, cols, stride, d);
    // The angle between the two lines, independent of the vector's length.
    const double dot = d[0] * std::cos(theta) + d[1] * std::sin(theta);
    const double cross = d[0] * std::sin(theta) - d[1] * std::cos(theta);
    EXPECT_NEAR(std::hypot(d[0], d[1]), 1.0, 1e-4) << trial;
    // Taking both absolute values folds opposite vectors together, since d and -d describe the
    // same line.
    EXPECT_LT(std::atan2(std::fabs(cross), std::fabs(dot)), 1e-4) << "trial " << trial;
    ++checked;
  }
  // Keeps the skip above from hollowing out the test: more than 150 of the 200 trials must really
  // be compared.
  EXPECT_GT(checked, 150);
}

// The tensor sums of the four-lane accumulation, written out independently.
void LaneSums(const std::vector<float>& gx, const std::vector<float>& gy, int rows, int cols,
              int stride, double s[3]) {
  float lane[3][4] = {};
  s[0] = s[1] = s[2] = 0;
  // Columns from vec on bypass the lanes. With cols = 5, vec is 4 and column 4 is added to the
  // double sums.
  const int vec = (cols / 4) * 4;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const float x = gx[r * stride + c], y = gy[r * stride + c];
      // The products are rounded to float before they are added, even those that go to a double
      // sum.
      const float p[3] = {x * x, y * y, x * y};
      for (int k = 0; k < 3; ++k) {
        if (c < vec) {
          lane[k][c % 4] += p[k];
        } else {
          s[k] += p[k];
        }
      }
    }
  }
  // The lanes are joined in single precision, lane 1 plus lane 0 first, and only the total is
  // widened. Another order could round differently and break the bitwise comparison.
  for (int k = 0; k < 3; ++k) s[k] += ((lane[k][1] + lane[k][0]) + lane[k][2]) + lane[k][3];
}

void DirectionOf(double sxx, double syy, double sxy, float d[2]) {
  // The symmetric 2 x 2 tensor, row by row. The singular values are read back from the diagonal of
  // a after the call.
  double a[4] = {sxx, sxy, sxy, syy}, u[4] = {}, v[4] = {};
  ASSERT_GE(dluav(a, 2, 2, u, v, 1.1920928955078125e-07, 3), 0);
  // Picks the column of u that belongs to the smaller singular value; on a tie the first column is
  // taken.
  const bool second = a[0] > a[3];
  d[0] = static_cast<float>(second ? u[1] : u[0]);
  d[1] = static_cast<float>(second ? u[3] : u[2]);
}

TEST_F(MainDirTest, SumsFollowTheLaneOrderBitForBit) {
  // Row 0 puts 4096^2 into lanes 0 and 1 so that the tensor is exactly
  // isotropic there; row 1 adds products below the lanes' resolution (lost
  // in single precision, kept by a double sum); column 4 goes straight into
  // the double sums.
  const int rows = 2, cols = 5, stride = 5;
  std::vector<float> gx = {4096.0f, 4096.0f, 0.0f, 0.0f, 0.25f,  //
                           1.0f, 0.5f, 0.0f, 0.0f, 0.0f};
  std::vector<float> gy = {4096.0f, -4096.0f, 0.0f, 0.0f, 0.0f,  //
                           0.5f, 0.25f, 0.0f, 0.0f, 0.0f};
  double lanes[3];
  // In lane 0, 4096^2 + 1 rounds back to 4096^2, and the xy lanes cancel to 0. The result is sxx =
  // 2^25 + 0.0625, syy = 2^25, sxy = 0, which points exactly along one axis.
  LaneSums(gx, gy, rows, cols, stride, lanes);
  double plain[3] = {0, 0, 0};
  // One flat loop covers the window because stride equals cols. The double sums keep the small
  // products: sxx = 2^25 + 1.3125, syy = 2^25 + 0.3125, sxy = 0.625, a tilted direction.
  for (int i = 0; i < rows * stride; ++i) {
    plain[0] += static_cast<double>(gx[i] * gx[i]);
    plain[1] += static_cast<double>(gy[i] * gy[i]);
    plain[2] += static_cast<double>(gx[i] * gy[i]);
  }
  ASSERT_NE(lanes[2], plain[2]) << "the fixture must depend on the summation order";
  float want[2], other[2], got[2];
  DirectionOf(lanes[0], lanes[1], lanes[2], want);
  DirectionOf(plain[0], plain[1], plain[2], other);
  // Different sums are not enough: the directions must differ as well, or the final match could
  // not tell the two orders apart.
  ASSERT_TRUE(std::memcmp(want, other, sizeof want) != 0);
  mainDir(gx.data(), gy.data(), rows, cols, stride, got);
  EXPECT_EQ(std::memcmp(got, want, sizeof got), 0)
      << got[0] << " " << got[1] << " vs " << want[0] << " " << want[1];
}

TEST_F(MainDirTest, NonFiniteGradientsGiveTheEmptyWindowDirection) {
  // NaN in gx spoils sxx and sxy, while syy stays finite at 16.
  std::vector<float> gx(16, std::nanf("")), gy(16, 1.0f);
  float d[2];
  mainDir(gx.data(), gy.data(), 4, 4, 4, d);
  EXPECT_EQ(d[0], 0.0f);
  EXPECT_EQ(d[1], 1.0f);
}

class ChannelTest : public PoolTest {};

TEST_F(ChannelTest, PeriodicColumnOffsetsBecomeFlat) {
  const int w = 96, h = 8;
  const float offs[4] = {12.0f, -7.0f, 3.0f, 20.0f};
  // The offsets average 28 / 4 = 7, so the plane should settle at 107: the pattern goes, the
  // overall level stays.
  const float mean = (12.0f - 7.0f + 3.0f + 20.0f) / 4;
  std::vector<float> src(w * h), dst(w * h);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) src[r * w + c] = 100.0f + offs[c % 4];
  fpcancelChannelDifferent(src.data(), dst.data(), w, h, 4, 0);
  for (int i = 0; i < w * h; ++i) ASSERT_NEAR(dst[i], 100.0f + mean, 0.05f) << i;
}

TEST_F(ChannelTest, EqualColumnMeansOneChannelAndInPlace) {
  const int w = 64, h = 12;
  // Every column has the same mean: rows differ, columns do not.
  std::vector<float> flat(w * h);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) flat[r * w + c] = 30.0f + 5.0f * r;
  std::vector<float> out(w * h);
  fpcancelChannelDifferent(flat.data(), out.data(), w, h, 4, 0);
  for (int i = 0; i < w * h; ++i) EXPECT_NEAR(out[i], flat[i], 1e-3) << i;

  const auto noise = pipeline_test::RandomPlane<float>(w * h, -500, 500, 3);
  // With one channel or none there is nothing to equalise, so the output must be an exact copy.
  // The -1 fill exposes a call that returns without writing.
  for (uint32_t channels : {1u, 0u}) {
    std::vector<float> copy(w * h, -1.0f);
    fpcancelChannelDifferent(noise.data(), copy.data(), w, h, channels, 0);
    EXPECT_EQ(copy, noise) << channels << " channels copy";
  }

  std::vector<float> apart(w * h), inplace = noise;
  fpcancelChannelDifferent(noise.data(), apart.data(), w, h, 4, 0);
  fpcancelChannelDifferent(inplace.data(), inplace.data(), w, h, 4, 0);
  // Compared as bytes, so working in place may not change even the last bit.
  EXPECT_EQ(std::memcmp(apart.data(), inplace.data(), apart.size() * 4), 0);
}

// Power of the column-mean profile at the harmonics of period 4.
double ChannelPower(const std::vector<float>& img, int w, int h) {
  double power = 0;
  // k = 0 is left out because it is the mean brightness, which cancellation may keep.
  for (int k = 1; k < 4; ++k) {
    std::complex<double> s = 0;
    for (int c = 0; c < w; ++c) {
      double m = 0;
      for (int r = 0; r < h; ++r) m += img[r * w + c];
      s += (m / h) * std::polar(1.0, -2 * kPi * k * c / 4.0);
    }
    power += std::norm(s);
  }
  return power;
}

TEST_F(ChannelTest, RealWindowLosesItsChannelPattern) {
  const int n = 96;
  const auto cap = pipeline_test::Capture("fvc2002/DB3_B/101_1.pgm", 100, 100, n, n);
  ASSERT_FALSE(cap.empty());
  const float offs[4] = {40.0f, -25.0f, 10.0f, -60.0f};
  std::vector<float> img(n * n), out(n * n);
  // i % n is the column, so each offset follows the column and not the position in the plane.
  for (int i = 0; i < n * n; ++i) img[i] = cap[i] + offs[(i % n) % 4];
  const double before = ChannelPower(img, n, n);
  fpcancelChannelDifferent(img.data(), out.data(), n, n, 4, 0);
  const double after = ChannelPower(out, n, n);
  // Power is squared amplitude, so 5 % of the power still allows about 22 % of the amplitude. The
  // print's own content at these harmonics counts in both figures.
  EXPECT_LT(after, 0.05 * before) << before << " -> " << after;
}

}  // namespace
