// Border rule, Gaussian kernels and filters, expansion, element-wise kernels,
// statistics and normalisation.
#include "fp_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "fp_math.h"
#include "kernel_test_support.h"

using kernel_test::PoolTest;
using kernel_test::RandomPlane;
using kernel_test::Reflect101;

namespace {

// Half away from zero in double, saturated to [lo, hi].
int RoundSat(double v, int lo, int hi) {
  // NaN must be caught first: it fails every comparison below and would reach the cast to int,
  // which is undefined for it.
  if (std::isnan(v)) return 0;
  // Adding or subtracting a half before truncation sends ties away from zero: 2.5 gives 3 and -2.5
  // gives -3. The limits are compared in double before the cast, so the cast only sees values that
  // fit.
  const double t = std::trunc(v >= 0 ? v + 0.5 : v - 0.5);
  return t < lo ? lo : (t > hi ? hi : static_cast<int>(t));
}

// Kernel size the filters use, from their documented rule; 0 means copy.
int FilterSize(float sigma, int ksize) {
  // A size of one wins over any sigma, and a tiny or negative sigma wins over any size, so this
  // test must precede the odd-size one.
  if (ksize == 1 || sigma <= 1e-6f) return 0;
  if (ksize > 0 && ksize % 2 == 1) return ksize;
  // Rounds 6 sigma + 1 and sets the lowest bit to make it odd: sigma 1.5 gives 10, then 11; sigma
  // 0.5 gives 4, then 5.
  return static_cast<int>(static_cast<double>(6.0f * sigma + 1.0f) + 0.5) | 1;
}

// Straight from the formulas: horizontal sums in kernel order over reflected
// columns, then the vertical sum of symmetric pairs over reflected rows.
template <typename T>
std::vector<T> GaussReference(const std::vector<T>& src, int rows, int cols, float sigma,
                              int ksize) {
  const int n = FilterSize(sigma, ksize);
  if (n == 0) return src;
  const int r = n / 2;
  std::vector<float> k(n);
  // The weights come from the library's own kernel function, so this reference checks the
  // filtering alone; the weights have their own tests below.
  getGaussKernel(sigma, k.data(), n);
  std::vector<float> h(src.size());
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      // The first product stands outside the loop so that the sum does not start from an extra 0.
      // Float addition depends on its order, and the tests compare for exact equality, so the
      // order of terms must not be changed.
      float s = k[0] * static_cast<float>(src[y * cols + Reflect101(x - r, cols)]);
      for (int j = 1; j < n; ++j) {
        s = s + static_cast<float>(src[y * cols + Reflect101(x - r + j, cols)]) * k[j];
      }
      h[y * cols + x] = s;
    }
  }
  const int lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  std::vector<T> out(src.size());
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      float v = k[r] * h[y * cols + x];
      for (int j = 1; j <= r; ++j) {
        // The two mirrored rows are added before the multiplication, unlike the horizontal pass.
        // Multiplying them separately could round differently and break the exact comparison.
        v = v + (h[Reflect101(y - j, rows) * cols + x] + h[Reflect101(y + j, rows) * cols + x]) *
                    k[r + j];
      }
      // Rounding and saturation happen once, after both passes; the intermediate plane h keeps
      // unrounded floats.
      out[y * cols + x] = static_cast<T>(RoundSat(v, lo, hi));
    }
  }
  return out;
}

std::vector<int> QuantisedKernel(float sigma, int n) {
  std::vector<float> k(n);
  getGaussKernel(sigma, k.data(), n);
  std::vector<int> q(n);
  // Weights are scaled by 256 and rounded. Sigma 0.5 with n = 3 gives 27, 201, 27, whose sum is
  // 255 rather than 256, so the quantised filter can darken a plane slightly. The limits are far
  // beyond any weight and serve only as arguments.
  for (int i = 0; i < n; ++i) q[i] = RoundSat(k[i] * 256.0f, -1 << 30, 1 << 30);
  return q;
}

std::vector<uint8_t> GaussFixReference(const std::vector<uint8_t>& src, int rows, int cols,
                                       float sigma, int ksize) {
  const int n = FilterSize(sigma, ksize);
  if (n == 0) return src;
  const int r = n / 2;
  const std::vector<int> k = QuantisedKernel(sigma, n);
  std::vector<int> h(src.size());
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      int s = 0;
      // Integer sums are exact, so the order of terms does not matter here as it does in the float
      // reference.
      for (int j = 0; j < n; ++j) s += k[j] * src[y * cols + Reflect101(x - r + j, cols)];
      h[y * cols + x] = s;
    }
  }
  std::vector<uint8_t> out(src.size());
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      int v = k[r] * h[y * cols + x];
      for (int j = 1; j <= r; ++j) {
        v += k[r + j] * (h[Reflect101(y - j, rows) * cols + x] + h[Reflect101(y + j, rows) * cols + x]);
      }
      // Each pass scales by 256, so the result carries a factor of 65536. Adding 32768 rounds to
      // nearest before the shift removes that factor.
      const int o = (v + 32768) >> 16;
      out[y * cols + x] = static_cast<uint8_t>(o < 0 ? 0 : (o > 255 ? 255 : o));
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- border rule

TEST(BorderInter, ReflectsAroundTheEdgeSamples) {
  // The edge sample is not repeated: -1 maps to 1 and 5 maps to 3 for a length of 5. The pattern
  // has period 2 (len - 1), so with length 300 it is 598 and 600 maps to 2. A length of 1 has no
  // period and must always give 0.
  struct Case {
    int p, len, want;
  } cases[] = {{-1, 5, 1}, {-2, 5, 2}, {5, 5, 3}, {6, 5, 2},  {-7, 5, 1},  {3, 1, 0},
               {-3, 1, 0}, {0, 1, 0},  {4, 5, 4}, {-1, 2, 1}, {2, 2, 0},   {-9, 2, 1},
               {300, 300, 298}, {-299, 300, 299}, {600, 300, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(borderInter(c.p, c.len), c.want) << c.p << ", " << c.len;
  }
}

TEST(BorderInter, AgreesWithPeriodicFoldForManyReflections) {
  for (int len : {1, 2, 3, 7, 257, 300}) {
    // The range runs several lengths past both ends, so positions that need more than one
    // reflection are covered, also for lengths 1 and 2.
    for (int p = -4 * len; p <= 5 * len; ++p) {
      ASSERT_EQ(borderInter(p, len), Reflect101(p, len)) << p << ", " << len;
    }
  }
}

// ------------------------------------------------------------ Gaussian kernel

TEST(GetGaussKernel, DerivedSigmaUsesBinomialRowsForSmallOddSizes) {
  // These weights are exact binary fractions, which is why the vectors can be compared with
  // EXPECT_EQ. The row for 7 is 8, 28, 56, 72, 56, 28, 8 over 256.
  struct Case {
    int n;
    std::vector<float> want;
  } cases[] = {
      {1, {1.0f}},
      {3, {0.25f, 0.5f, 0.25f}},
      {5, {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f}},
      {7, {0.03125f, 0.109375f, 0.21875f, 0.28125f, 0.21875f, 0.109375f, 0.03125f}},
  };
  for (const Case& c : cases) {
    // Zero and a negative sigma must select the same fixed row.
    for (float sigma : {0.0f, -2.0f}) {
      // Filled with -1 so that an entry the function leaves unwritten shows up in the comparison.
      std::vector<float> k(c.n, -1.0f);
      getGaussKernel(sigma, k.data(), c.n);
      EXPECT_EQ(k, c.want) << "n " << c.n << " sigma " << sigma;
    }
  }
}

TEST(GetGaussKernel, SampledKernelsMatchTheGaussianAndSumToOne) {
  // sigma 0 with n = 9 derives sigma 1.7, with n = 4 derives 0.95.
  struct Case {
    float sigma;
    int n;
    // The sigma the reference uses. Both derived values follow 0.3 ((n - 1) / 2 - 1) + 0.8: for n
    // = 9 that is 0.3 * 3 + 0.8 = 1.7, for n = 4 it is 0.3 * 0.5 + 0.8 = 0.95.
    double effective;
  } cases[] = {{0.0f, 9, 1.7}, {0.0f, 4, 0.95}, {0.5f, 3, 0.5}, {1.5f, 11, 1.5},
               {2.0f, 7, 2.0}, {0.8f, 6, 0.8}};
  for (const Case& c : cases) {
    std::vector<float> k(c.n);
    getGaussKernel(c.sigma, k.data(), c.n);
    double ref_sum = 0;
    std::vector<double> ref(c.n);
    for (int i = 0; i < c.n; ++i) {
      // The centre lies between two samples when n is even: for n = 4 the distances are -1.5,
      // -0.5, 0.5 and 1.5.
      const double d = i - (c.n - 1) * 0.5;
      ref[i] = std::exp(-d * d / (2 * c.effective * c.effective));
      ref_sum += ref[i];
    }
    double sum = 0;
    for (int i = 0; i < c.n; ++i) {
      EXPECT_NEAR(k[i], ref[i] / ref_sum, 2e-6) << c.sigma << " n " << c.n << " i " << i;
      // Symmetry is checked exactly, not within a tolerance, because a filter that adds mirrored
      // samples first uses one weight for both.
      EXPECT_EQ(k[i], k[c.n - 1 - i]);
      sum += k[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
  }
  float k[3];
  getGaussKernel(0.5f, k, 3);
  // By hand: the outer samples weigh exp(-2) = 0.1353 against 1 in the middle, so the middle share
  // is 1 / 1.2707 = 0.787.
  EXPECT_NEAR(k[1], 0.787, 0.0005);
}

TEST(GetGaussKernel, WritesNothingForEmptyKernels) {
  float k[2] = {7.0f, 7.0f};
  // Covers both an explicit and a derived sigma, with a zero and a negative size; the fill value 7
  // must survive in both entries.
  getGaussKernel(1.0f, k, 0);
  getGaussKernel(0.0f, k, -3);
  EXPECT_EQ(k[0], 7.0f);
  EXPECT_EQ(k[1], 7.0f);
}

// ----------------------------------------------------------- Gaussian filters

class GaussFilter : public PoolTest {};

// Rows come first, in the same order as the filter arguments.
struct PlaneSize {
  int rows, cols;
};
// Includes rows longer than 256 samples and planes with fewer rows or
// columns than the kernel's half size.
const PlaneSize kFilterSizes[] = {{96, 96}, {72, 128}, {4, 300}, {300, 3}, {2, 9},
                                  {1, 1},   {1, 17},   {5, 2},   {3, 3}};
// Odd sizes are used as given, while 0, negative and even ones are derived from sigma: {1.5, 0}
// runs with 11, {0.5, 4} with 5, {1.2, -2} with 9 and {0.1, 0} with 3.
const struct {
  float sigma;
  int ksize;
} kFilterKernels[] = {{1.5f, 3}, {0.5f, 3}, {1.0f, 5}, {2.0f, 7}, {1.5f, 0},
                      {0.5f, 4}, {3.0f, 9}, {1.2f, -2}, {0.1f, 0}};

TEST_F(GaussFilter, EightBitMatchesTheReferenceInAndOutOfPlace) {
  uint32_t seed = 1;
  for (const PlaneSize& s : kFilterSizes) {
    for (const auto& k : kFilterKernels) {
      // The seed changes for every combination but is fixed per run order, so a failure can be
      // repeated.
      const auto src = RandomPlane<uint8_t>(s.rows * s.cols, 0, 255, seed++);
      const auto want = GaussReference(src, s.rows, s.cols, k.sigma, k.ksize);
      // A fill that is neither 0 nor 255 makes samples the filter skipped easy to tell from
      // computed ones.
      std::vector<uint8_t> dst(src.size(), 0x5A);
      gaussFilter_8u(src.data(), s.rows, s.cols, dst.data(), k.sigma, k.ksize);
      ASSERT_EQ(dst, want) << s.rows << "x" << s.cols << " sigma " << k.sigma << " k " << k.ksize;
      auto inplace = src;
      // With source and destination the same, a filter that wrote results before it had read their
      // neighbours would differ from the reference.
      gaussFilter_8u(inplace.data(), s.rows, s.cols, inplace.data(), k.sigma, k.ksize);
      ASSERT_EQ(inplace, want) << "in place " << s.rows << "x" << s.cols;
    }
  }
}

TEST_F(GaussFilter, FixedPointMatchesTheReferenceInAndOutOfPlace) {
  uint32_t seed = 100;
  for (const PlaneSize& s : kFilterSizes) {
    for (const auto& k : kFilterKernels) {
      const auto src = RandomPlane<uint8_t>(s.rows * s.cols, 0, 255, seed++);
      // Compared with the integer reference, since the quantised weights can give other values
      // than the float filter on the same plane.
      const auto want = GaussFixReference(src, s.rows, s.cols, k.sigma, k.ksize);
      std::vector<uint8_t> dst(src.size(), 0x5A);
      gaussFilterFix_8u(src.data(), s.rows, s.cols, dst.data(), k.sigma, k.ksize);
      ASSERT_EQ(dst, want) << s.rows << "x" << s.cols << " sigma " << k.sigma << " k " << k.ksize;
      auto inplace = src;
      gaussFilterFix_8u(inplace.data(), s.rows, s.cols, inplace.data(), k.sigma, k.ksize);
      ASSERT_EQ(inplace, want) << "in place " << s.rows << "x" << s.cols;
    }
  }
}

TEST_F(GaussFilter, SixteenBitMatchesTheReferenceAndSaturates) {
  uint32_t seed = 200;
  for (const PlaneSize& s : kFilterSizes) {
    for (const auto& k : kFilterKernels) {
      // The full signed range is drawn, so negative sums and rounding away from zero below 0 are
      // exercised.
      const auto src = RandomPlane<int16_t>(s.rows * s.cols, -32768, 32767, seed++);
      const auto want = GaussReference(src, s.rows, s.cols, k.sigma, k.ksize);
      auto dst = src;
      // Here the filter runs in place only; a separate destination is used for the flat plane
      // further down.
      gaussFilter_16s(dst.data(), s.rows, s.cols, dst.data(), k.sigma, k.ksize);
      ASSERT_EQ(dst, want) << s.rows << "x" << s.cols << " sigma " << k.sigma << " k " << k.ksize;
    }
  }
  // A plane at the top of the range rounds past it and is clamped.
  std::vector<int16_t> high(36, 32767), out(36);
  gaussFilter_16s(high.data(), 6, 6, out.data(), 1.5f, 5);
  for (int16_t v : out) EXPECT_EQ(v, 32767);
}

TEST_F(GaussFilter, StaysWithinOneUnitOfTheExactGaussianOnAFingerprint) {
  const auto src = kernel_test::FingerprintWindow("DB3_B/101_1.pgm", 100, 100, 96, 96);
  // An empty window would make the index arithmetic below read nothing valid, so the test stops
  // here if the image did not load.
  ASSERT_FALSE(src.empty());
  const int rows = 96, cols = 96;
  for (const auto& k : {std::pair{1.5f, 3}, std::pair{1.0f, 7}, std::pair{2.0f, 13}}) {
    const int n = k.second, r = n / 2;
    std::vector<double> w(n);
    double sum = 0;
    // Stores each weight and adds it to the sum in one expression. The weights stay unnormalised;
    // the division follows at the comparison.
    for (int i = 0; i < n; ++i) sum += w[i] = std::exp(-(i - r) * (i - r) / (2.0 * k.first * k.first));
    std::vector<uint8_t> dst(src.size());
    gaussFilter_8u(src.data(), rows, cols, dst.data(), k.first, n);
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < cols; ++x) {
        double v = 0;
        for (int u = 0; u < n; ++u) {
          for (int t = 0; t < n; ++t) {
            // Sums the full two-dimensional product in double, with no separate passes, so it does
            // not share the rounding of the filter being checked.
            v += w[u] * w[t] * src[Reflect101(y + u - r, rows) * cols + Reflect101(x + t - r, cols)];
          }
        }
        // Dividing by sum * sum normalises both directions at once. A tolerance of 1 covers
        // rounding to a whole grey level, which alone can take up to 0.5, plus the error of the
        // float weights.
        ASSERT_NEAR(dst[y * cols + x], v / (sum * sum), 1.0) << y << "," << x;
      }
    }
  }
}

TEST_F(GaussFilter, DerivedKernelSizeFollowsSixSigmaPlusOne) {
  // ksize 0 with sigma 1.5 uses 11 (10 rounded, made odd), sigma 0.5 uses 5,
  // an even ksize is derived the same way.
  struct Case {
    float sigma;
    // The size the rule should arrive at: sigma 1.0 gives 7, and sigma 0.4 gives 3.4, which rounds
    // to 3 and is already odd.
    int ksize, used;
  } cases[] = {{1.5f, 0, 11}, {0.5f, 0, 5}, {0.5f, 6, 5}, {1.0f, -1, 7}, {0.4f, 2, 3}};
  uint32_t seed = 300;
  for (const Case& c : cases) {
    const auto src = RandomPlane<uint8_t>(30 * 30, 0, 255, seed++);
    std::vector<uint8_t> derived(src.size()), given(src.size());
    gaussFilter_8u(src.data(), 30, 30, derived.data(), c.sigma, c.ksize);
    // An odd size is taken as given, so this call fixes the kernel that the derived one must match
    // exactly.
    gaussFilter_8u(src.data(), 30, 30, given.data(), c.sigma, c.used);
    EXPECT_EQ(derived, given) << c.sigma << " " << c.ksize;
    std::vector<uint8_t> neighbour(src.size());
    // The next smaller odd size must give another result; otherwise equality above could not tell
    // the sizes apart. For a used size of 3 this is size 1, a plain copy.
    gaussFilter_8u(src.data(), 30, 30, neighbour.data(), c.sigma, c.used - 2);
    EXPECT_NE(derived, neighbour) << c.sigma << " " << c.ksize;
  }
}

TEST_F(GaussFilter, SizeOneOrTinySigmaCopies) {
  const auto src = RandomPlane<uint8_t>(12 * 7, 0, 255, 7);
  // The pairs are size one with a normal sigma, a tiny sigma with a valid size, the limit 1e-6
  // itself, which still copies, and a negative sigma.
  for (const auto& k : {std::pair{2.0f, 1}, std::pair{1e-7f, 5}, std::pair{1e-6f, 0},
                        std::pair{-1.0f, 3}}) {
    std::vector<uint8_t> a(src.size()), b(src.size());
    gaussFilter_8u(src.data(), 12, 7, a.data(), k.first, k.second);
    gaussFilterFix_8u(src.data(), 12, 7, b.data(), k.first, k.second);
    EXPECT_EQ(a, src);
    EXPECT_EQ(b, src);
  }
}

TEST_F(GaussFilter, ConstantPlanes) {
  // The float filter keeps a constant plane; the fixed-point one scales it by
  // the square of its quantised kernel sum S: (c S^2 + 32768) >> 16.
  for (const auto& k : {std::pair{0.5f, 3}, std::pair{1.5f, 3}, std::pair{1.5f, 5},
                        std::pair{1.0f, 7}, std::pair{2.0f, 9}}) {
    const std::vector<int> q = QuantisedKernel(k.first, k.second);
    // The sum of the quantised weights decides how far the fixed-point filter moves a constant
    // plane.
    int s = 0;
    for (int v : q) s += v;
    for (int c : {0, 1, 100, 200, 255}) {
      std::vector<uint8_t> src(9 * 11, static_cast<uint8_t>(c)), f(src.size()), x(src.size());
      gaussFilter_8u(src.data(), 9, 11, f.data(), k.first, k.second);
      gaussFilterFix_8u(src.data(), 9, 11, x.data(), k.first, k.second);
      EXPECT_EQ(f, src);
      // With sigma 0.5 and size 3 the sum is 255, so c = 255 gives (255 * 65025 + 32768) >> 16 =
      // 253. A sum above 256 would brighten instead, hence the upper limit of 255.
      const int want = std::min(255, (c * s * s + 32768) >> 16);
      for (uint8_t v : x) {
        ASSERT_EQ(v, want) << k.first << " " << k.second << " c " << c;
      }
      // At a sum of 256 the formula becomes (c * 65536 + 32768) >> 16, which is c again, so the
      // plane must come back unchanged.
      if (s == 256) {
        EXPECT_EQ(x, src);
      }
    }
  }
}

TEST_F(GaussFilter, NullPlanesAndShortPoolWriteNothing) {
  auto src = RandomPlane<uint8_t>(20 * 20, 0, 255, 9);
  std::vector<uint8_t> dst(src.size(), 0x33);
  // A null source and a null destination are tried separately. dst is the output of the first call
  // only, so its fill shows whether that call wrote.
  gaussFilter_8u(nullptr, 20, 20, dst.data(), 1.5f, 3);
  gaussFilter_8u(src.data(), 20, 20, nullptr, 1.5f, 3);
  EXPECT_EQ(dst, std::vector<uint8_t>(src.size(), 0x33));
  // A pool too small for the intermediate plane: the call ends unwritten and
  // gives back what it had taken.
  ResetPool(256);
  gaussFilter_8u(src.data(), 20, 20, dst.data(), 1.5f, 3);
  gaussFilterFix_8u(src.data(), 20, 20, dst.data(), 1.5f, 3);
  std::vector<int16_t> s16(400, 5), d16(400, 0x33);
  gaussFilter_16s(s16.data(), 20, 20, d16.data(), 1.5f, 3);
  EXPECT_EQ(dst, std::vector<uint8_t>(src.size(), 0x33));
  EXPECT_EQ(d16, std::vector<int16_t>(400, 0x33));
}

// ----------------------------------------------------------------- expansion

template <typename T>
void CheckExpansion(int rows, int cols, int drows, int dcols, uint32_t seed,
                    void (*expand)(const T*, int, int, T*, int, int)) {
  const auto src = RandomPlane<T>(rows * cols, -1000, 1000, seed);
  // One element more than the destination needs acts as a guard. For uint8_t the value 4242
  // narrows to 146, and the check at the end narrows it the same way.
  std::vector<T> dst(static_cast<size_t>(drows) * dcols + 1, static_cast<T>(4242));
  expand(src.data(), rows, cols, dst.data(), drows, dcols);
  // Halving rounds down, so an odd difference puts the extra line at the bottom or right: 96 rows
  // into 101 leaves 2 above and 3 below.
  const int top = (drows - rows) >> 1, left = (dcols - cols) >> 1;
  for (int i = 0; i < drows; ++i) {
    for (int j = 0; j < dcols; ++j) {
      // Destination positions are shifted back into source coordinates; those outside the source
      // go through the reflection, those inside map to themselves.
      ASSERT_EQ(dst[i * dcols + j], src[Reflect101(i - top, rows) * cols + Reflect101(j - left, cols)])
          << rows << "x" << cols << " -> " << drows << "x" << dcols << " at " << i << "," << j;
    }
  }
  EXPECT_EQ(dst.back(), static_cast<T>(4242)) << "wrote past the destination";
}

TEST(ExpandImage, EveryDestinationSampleIsTheReflectedSource) {
  // Even and odd size differences (the odd extra row or column is filled by
  // the same rule), margins wider than the plane, equal sizes.
  const struct {
    int rows, cols, drows, dcols;
  } cases[] = {{2, 3, 4, 5},   {96, 96, 106, 106}, {96, 96, 101, 100}, {5, 4, 6, 9},
               {3, 3, 3, 3},   {1, 1, 5, 4},       {2, 2, 9, 9},       {7, 300, 8, 311},
               {4, 6, 4, 7},   {4, 6, 5, 6}};
  // Each type gets its own seed, so the three planes of one case are drawn independently.
  uint32_t seed = 400;
  for (const auto& c : cases) {
    CheckExpansion<uint8_t>(c.rows, c.cols, c.drows, c.dcols, seed++, expandImage_8u);
    CheckExpansion<int16_t>(c.rows, c.cols, c.drows, c.dcols, seed++, expandImage_16);
    CheckExpansion<float>(c.rows, c.cols, c.drows, c.dcols, seed++, expandImage_32f);
  }
}

TEST(ExpandImage, SmallExample) {
  const uint8_t src[6] = {1, 2, 3, 4, 5, 6};
  uint8_t dst[20] = {};
  // One row is added above and below, and one column left and right. The top row mirrors source
  // row 1, giving 5 4 5 6 5, and the bottom row is position 2 of a height of 2, which reflects to
  // row 0.
  expandImage_8u(src, 2, 3, dst, 4, 5);
  const uint8_t want[20] = {5, 4, 5, 6, 5,  //
                            2, 1, 2, 3, 2,  //
                            5, 4, 5, 6, 5,  //
                            2, 1, 2, 3, 2};
  EXPECT_EQ(std::memcmp(dst, want, sizeof want), 0);
}

// ------------------------------------------------------- element-wise kernels

TEST(Vop, LeavesSignedMinimumInFirstBlockAndMaximumInSecond) {
  // Covers equal values, both signs and the two extremes in either order. A comparison through a
  // 16-bit difference would overflow on 32767 against -32768.
  int16_t a[8] = {-5, 3, 0, 32767, -32768, 7, -1, 2};
  int16_t b[8] = {-6, 4, 0, -32768, 32767, 7, 1, -2};
  // Both blocks are input and output: each position is handled on its own, and the pair is ordered
  // in place.
  vop(a, b);
  const int16_t lo[8] = {-6, 3, 0, -32768, -32768, 7, -1, -2};
  const int16_t hi[8] = {-5, 4, 0, 32767, 32767, 7, 1, 2};
  EXPECT_EQ(std::memcmp(a, lo, sizeof lo), 0);
  EXPECT_EQ(std::memcmp(b, hi, sizeof hi), 0);
}

TEST(ElementWise, SubtractMultiplyConvertTranspose) {
  const float a[6] = {1.5f, -2.0f, 0.0f, 1e30f, 3.0f, -0.5f};
  const float b[6] = {0.5f, 2.0f, -0.0f, 1e30f, 0.25f, 4.0f};
  float out[6];
  // The same six values are passed as 3 x 2 here and as 2 x 3 to multiply; element-wise results
  // must not depend on the shape.
  subtract(a, b, out, 3, 2);
  const float diff[6] = {1.0f, -4.0f, 0.0f, 0.0f, 2.75f, -4.5f};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], diff[i]) << i;
  multiply(a, b, out, 2, 3);
  // 1e30 squared exceeds the float range and must become infinity, not a clamped value. EXPECT_EQ
  // treats -0.0 and 0.0 as equal, so the sign of zero is not checked.
  const float prod[6] = {0.75f, -4.0f, -0.0f, std::numeric_limits<float>::infinity(), 0.75f, -2.0f};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], prod[i]) << i;

  const uint8_t px[4] = {0, 1, 128, 255};
  float f[4];
  // The last argument is a factor: 128 * 48 = 6144 and 255 * 48 = 12240, all exact in float.
  converto32(px, 4, 1, f, 48.0f);
  EXPECT_EQ(f[0], 0.0f);
  EXPECT_EQ(f[1], 48.0f);
  EXPECT_EQ(f[2], 6144.0f);
  EXPECT_EQ(f[3], 12240.0f);

  // A 3 x 2 matrix (w = 3 columns of the result, h = 2 rows).
  const float m[6] = {1, 2, 3, 4, 5, 6};  // src[j * h + i]
  float t[6] = {};
  // The first result row takes every second source value, 1 3 5, and the second row takes 2 4 6.
  transpose_32f(m, t, 3, 2);
  const float want[6] = {1, 3, 5, 2, 4, 6};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(t[i], want[i]) << i;
}

// --------------------------------------------------- statistics and ranges

TEST(MeanStd, PopulationDeviationThroughTheLibrarySquareRoot) {
  const float f[5] = {1.0f, 2.0f, 3.0f, 4.0f, 10.0f};
  double mean = 0, dev = 0;
  // The sum is 20, so the mean is 4. The squared deviations 9, 4, 1, 0 and 36 add up to 50, and
  // dividing by 5 rather than by 4 gives the variance 10.
  getMeanStd_32f(f, 5, 1, &mean, &dev);
  EXPECT_EQ(mean, 4.0);
  // Variance 10: the library root (biased by 1e-6) is within its error bound.
  EXPECT_EQ(dev, static_cast<double>(cv_sqrt(10.0f)));
  EXPECT_NEAR(dev, std::sqrt(10.0), 1e-4);

  const int16_t s[4] = {-3, -1, 1, 3};
  // The squares 9, 1, 1 and 9 over 4 samples give a variance of 5. The return value holds the bit
  // pattern of the deviation as a float, which is why it is copied with memcpy below instead of
  // being converted.
  const int32_t bits = getMeanStd_16s(s, 2, 2, &mean, &dev);
  EXPECT_EQ(mean, 0.0);
  EXPECT_EQ(dev, static_cast<double>(cv_sqrt(5.0f)));
  float from_bits;
  std::memcpy(&from_bits, &bits, sizeof bits);
  EXPECT_EQ(from_bits, cv_sqrt(5.0f));
}

TEST(GetMinMax, SmallestAndLargest) {
  const uint8_t px[5] = {7, 3, 200, 3, 9};
  // Both outputs start at -1, which no 8-bit sample can equal, so an output left unset fails.
  int32_t mn = -1, mx = -1;
  getMinMax(px, 5, 1, &mn, &mx);
  EXPECT_EQ(mn, 3);
  EXPECT_EQ(mx, 200);
}

namespace {

std::vector<uint8_t> NormReference(const std::vector<uint8_t>& s, int lo, int hi) {
  // The start values are the opposite ends of the range, so the first sample replaces them.
  int mn = 255, mx = 0;
  for (uint8_t v : s) mn = std::min<int>(mn, v), mx = std::max<int>(mx, v);
  double scale = 0, shift = lo;
  // A flat plane keeps scale 0 and shift lo, which avoids a division by zero and maps every sample
  // to lo. For 10..20 onto 0..255 the scale is 25.5 and the shift -255, so 20 gives 510 - 255 =
  // 255.
  if (mx > mn) scale = static_cast<double>(hi - lo) / (mx - mn), shift = lo - scale * mn;
  std::vector<uint8_t> out(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The value is computed in double but narrowed to float before it is rounded. That step is
    // part of the expected result and can move a value across a tie.
    out[i] = static_cast<uint8_t>(RoundSat(static_cast<float>(shift + s[i] * scale), 0, 255));
  }
  return out;
}

// Groups of four round in single precision, the rest in double.
std::vector<int16_t> Norm16Reference(const std::vector<int16_t>& s, int lo, int hi) {
  int mn = 32767, mx = -32768;
  for (int16_t v : s) mn = std::min<int>(mn, v), mx = std::max<int>(mx, v);
  float scale = 0, shift = static_cast<float>(lo);
  if (mx > mn) {
    // The quotient is formed in double and narrowed once; the products below are then taken in
    // float.
    scale = static_cast<float>(static_cast<double>(hi - lo) / (mx - mn));
    shift = static_cast<float>(lo) - scale * static_cast<float>(mn);
  }
  // With 7 samples the first 4 belong to a group and samples 4 to 6 take the other rounding path.
  const size_t groups = s.size() / 4 * 4;
  std::vector<int16_t> out(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const float v = shift + static_cast<float>(s[i]) * scale;
    if (i < groups) {
      const float t = std::trunc(v >= 0 ? v + 0.5f : v - 0.5f);
      // Clamped as a float before the cast, because converting an out-of-range float to int16_t is
      // undefined.
      out[i] = static_cast<int16_t>(std::clamp(t, -32768.0f, 32767.0f));
    } else {
      out[i] = static_cast<int16_t>(RoundSat(v, -32768, 32767));
    }
  }
  return out;
}

}  // namespace

TEST(Normallize, EightBitMatchesTheReference) {
  uint32_t seed = 500;
  // The ranges include one beyond 0..255 at both ends, which must saturate, a reversed one, which
  // gives a negative scale, and one with equal limits.
  for (const auto& r : {std::pair{0, 255}, std::pair{10, 20}, std::pair{-50, 300},
                        std::pair{255, 0}, std::pair{7, 7}}) {
    for (int n : {1, 5, 96 * 96}) {
      const auto src = RandomPlane<uint8_t>(n, 30, 220, seed++);
      auto dst = src;
      // Runs in place, so minimum and maximum must be found before the first sample is
      // overwritten.
      normallize(dst.data(), n, 1, dst.data(), r.first, r.second);
      ASSERT_EQ(dst, NormReference(src, r.first, r.second)) << r.first << ".." << r.second;
    }
  }
  // Worked by hand: the smallest sample maps to 0 and the largest to 255, with nothing between
  // them.
  const uint8_t two[4] = {10, 20, 20, 10};
  uint8_t out[4];
  normallize(two, 2, 2, out, 0, 255);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 255);
  EXPECT_EQ(out[3], 0);
  const uint8_t flat[3] = {77, 77, 77};
  normallize(flat, 3, 1, out, 12, 99);
  EXPECT_EQ(out[0], 12);
  EXPECT_EQ(out[2], 12);
}

TEST(Normallize, SixteenBitMatchesTheReference) {
  uint32_t seed = 600;
  for (const auto& r : {std::pair{0, 1023}, std::pair{0, 255}, std::pair{-40000, 40000},
                        std::pair{100, -100}}) {
    // Lengths 1 and 3 have no full group of four, 4 has no remainder, and 7, 9 and 96 * 96 + 3
    // have both.
    for (int n : {1, 3, 4, 7, 9, 96 * 96 + 3}) {
      const auto src = RandomPlane<int16_t>(n, -20000, 20000, seed++);
      auto dst = src;
      normallize_16(dst.data(), n, 1, dst.data(), r.first, r.second);
      ASSERT_EQ(dst, Norm16Reference(src, r.first, r.second)) << n << " " << r.first;
    }
  }
  const int16_t flat[5] = {-9, -9, -9, -9, -9};
  int16_t out[5];
  normallize_16(flat, 5, 1, out, 3, 1023);
  for (int16_t v : out) EXPECT_EQ(v, 3);
}

TEST(Normallize, SixteenBitRoundsGroupsOfFourInSinglePrecision) {
  // Find a plane whose stretched value is 0.49999997f: adding 0.5 in single
  // precision rounds to 1, in double it stays below 1. The same sample gives
  // 1 inside the first group of four and 0 in the remainder.
  bool found = false;
  for (int mx = 3; mx < 32767 && !found; ++mx) {
    // With minimum 0, maximum mx and a target range of 0..1 the function's scale is 1 / mx and its
    // shift 0, so the search can use the same product.
    const float scale = static_cast<float>(1.0 / mx);
    for (int x = 1; x < mx; ++x) {
      // This is the float just below 0.5. Adding 0.5 gives a value halfway between 1 and the float
      // below it, and the tie goes to 1; double can hold the sum, so truncation gives 0.
      if (static_cast<float>(x) * scale == 0.49999997f) {
        // The value x stands at index 2, inside the group, and again at index 4, the only sample
        // of the remainder. The zeros and mx fix the minimum and maximum.
        const int16_t src[5] = {0, static_cast<int16_t>(mx), static_cast<int16_t>(x), 0,
                                static_cast<int16_t>(x)};
        int16_t out[5];
        normallize_16(src, 5, 1, out, 0, 1);
        EXPECT_EQ(out[2], 1) << "max " << mx << " x " << x;
        EXPECT_EQ(out[4], 0) << "max " << mx << " x " << x;
        EXPECT_EQ(out[1], 1);
        found = true;
        break;
      }
    }
  }
  // Guards against an empty pass: had no pair of mx and x been found, none of the checks in the
  // loop would have run.
  EXPECT_TRUE(found);
}

TEST(Normallize, FloatStretchesWithoutRounding) {
  const float src[6] = {-7.5f, -3.0f, -1.25f, -7.0f, -2.0f, -5.0f};
  float dst[6];
  normallize_32(src, 3, 2, dst, 0, 255);
  EXPECT_NEAR(dst[0], 0.0f, 1e-4);
  EXPECT_NEAR(dst[2], 255.0f, 1e-4);
  // The samples span -7.5 to -1.25, which is 6.25, so the scale is 40.8 and the shift 306. Sample
  // -1.25 then gives 306 - 51 = 255.
  const float scale = static_cast<float>(255.0 / 6.25);
  const float shift = 0.0f - scale * -7.5f;
  // Compared exactly, so the function must evaluate shift + value * scale in float, with the
  // constants narrowed as they are here.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(dst[i], shift + src[i] * scale) << i;
  // In place, and a flat plane becomes lo.
  float flat[4] = {2.5f, 2.5f, 2.5f, 2.5f};
  normallize_32(flat, 2, 2, flat, 16, 1023);
  for (float v : flat) EXPECT_EQ(v, 16.0f);
}
