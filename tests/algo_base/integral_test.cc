// Integral images, the float Gaussian blur, Laplacians and flood fill,
// checked against naive references written here from their definitions.
#include "fp_integral.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "fp_filter.h"
#include "fp_orient.h"
#include "kernel_test_support.h"

namespace {

using kernel_test::PoolTest;
using kernel_test::RandomPlane;
using kernel_test::Reflect101;

using Floats = std::vector<float>;
using Bytes = std::vector<uint8_t>;

// Adds nothing to PoolTest; through it, each test here also fails if a kernel still holds scratch
// memory when the test ends.
class IntegralTest : public PoolTest {};

// ---- integral images ------------------------------------------------------------

TEST_F(IntegralTest, IntegralOfATwoByTwoPlane) {
  // Row-major input. The result has the size of the source, with no extra zero row or column: 1,
  // 1+2, 1+3 and 1+2+3+4.
  const Bytes src = {1, 2, 3, 4};
  std::vector<uint32_t> dst(4);
  integralImage(src.data(), dst.data(), 2, 2);
  EXPECT_EQ(dst, (std::vector<uint32_t>{1, 3, 4, 10}));
  const Floats fsrc = {1, 2, 3, 4};
  Floats fdst(4);
  integralImage_f(fsrc.data(), fdst.data(), 2, 2);
  EXPECT_EQ(fdst, (Floats{1, 3, 4, 10}));
}

TEST_F(IntegralTest, IntegralImagesAreInclusiveRectangleSums) {
  struct Case {
    int rows, cols;
  } cases[] = {{96, 96}, {72, 128}, {1, 7}, {5, 1}};
  // The 72 x 128 plane would expose swapped rows and columns, and the single row and single column
  // leave one of the two running directions with nothing to add.
  for (const Case& c : cases) {
    const Bytes src = RandomPlane<uint8_t>(c.rows * c.cols, 0, 255, c.rows * c.cols);
    Floats fsrc(src.begin(), src.end());
    std::vector<uint32_t> dst(src.size());
    Floats fdst(src.size());
    integralImage(src.data(), dst.data(), c.rows, c.cols);
    integralImage_f(fsrc.data(), fdst.data(), c.rows, c.cols);
    for (int y = 0; y < c.rows; ++y)
      for (int x = 0; x < c.cols; ++x) {
        // Sums the whole rectangle from (0, 0) to (y, x) again for each pixel, so no error can
        // carry over from a neighbouring result.
        uint32_t s = 0;
        for (int v = 0; v <= y; ++v)
          for (int u = 0; u <= x; ++u) s += src[v * c.cols + u];
        ASSERT_EQ(dst[y * c.cols + x], s) << y << "," << x;
        // Exact equality is possible because the largest sum, 9216 * 255 = 2350080, is below 2^24,
        // up to which a float holds each whole number exactly.
        ASSERT_EQ(fdst[y * c.cols + x], static_cast<float>(s)) << y << "," << x;
      }
  }
}

TEST_F(IntegralTest, IntegralOfEmptyPlanesWritesNothing) {
  const Bytes src(4, 1);
  std::vector<uint32_t> dst(4, 7);
  integralImage(src.data(), dst.data(), 2, 0);
  integralImage(src.data(), dst.data(), 0, 2);
  EXPECT_EQ(dst, std::vector<uint32_t>(4, 7));
}

// ---- float Gaussian -------------------------------------------------------------------

// The separable blur written out with the reflect-101 rule on both axes:
// horizontal correlation in kernel order, then the folded vertical pass.
Floats RefGauss(const Floats& src, int rows, int cols, const float* k, int n) {
  const int h = n >> 1;
  Floats H(src.size()), out(src.size());
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // Starts from the first product and adds in kernel order. The tests compare floats for
      // equality, so a changed order of additions could fail through rounding alone.
      float s = k[0] * src[y * cols + Reflect101(x - h, cols)];
      for (int i = 1; i < n; ++i) s = s + k[i] * src[y * cols + Reflect101(x - h + i, cols)];
      H[y * cols + x] = s;
    }
  // Starts only when H is complete, because a row needs horizontally filtered rows both above and
  // below it.
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // Starts at the centre tap and adds the two rows at distance i before multiplying. This
      // needs a symmetric kernel, and it rounds differently from a plain top-to-bottom sum.
      float s = k[h] * H[y * cols + x];
      for (int i = 1; i <= h; ++i)
        s = s + k[h + i] * (H[Reflect101(y - i, rows) * cols + x] +
                            H[Reflect101(y + i, rows) * cols + x]);
      out[y * cols + x] = s;
    }
  return out;
}

// Takes the weights from the library, so comparisons with RefGauss check how the kernel is
// applied; GaussianKeepsAConstantPlaneAndWorksInPlace checks that the weights sum to about 1.
Floats GaussKernel(float sigma, int n) {
  Floats k(n);
  getGaussKernel(sigma, k.data(), n);
  return k;
}

// A positive odd n is used as given, anything else is replaced by the size derived from sigma. An
// even n is not just raised to the next odd number: n = 4 with sigma 1.0 gives 9, not 5. For sigma
// 1.6 the sum 12.8 + 1.5 = 14.3 is cut to 14 and made odd, giving 15. The last argument 0xFFFFFFFF
// selects no precomputed set, so sigma and n take effect.
TEST_F(IntegralTest, GaussianChoosesItsSizeFromSigma) {
  struct Case {
    float sigma;
    int n, used;
  } cases[] = {{1.0f, 0, 9}, {0.5f, 0, 5}, {1.0f, 4, 9}, {1.6f, -3, 15}, {1.2f, 7, 7}};
  const int rows = 20, cols = 24;
  const Floats src = RandomPlane<float>(rows * cols, 0, 255, 5);
  for (const Case& c : cases) {
    Floats dst(src.size());
    gaussFilter_32f(src.data(), rows, cols, dst.data(), c.sigma, c.n, 0xFFFFFFFFu);
    const Floats k = GaussKernel(c.sigma, c.used);
    EXPECT_EQ(dst, RefGauss(src, rows, cols, k.data(), c.used)) << c.sigma << " " << c.n;
  }
}

TEST_F(IntegralTest, GaussianCopiesForOneTapOrATinySigma) {
  const Floats src = RandomPlane<float>(6 * 7, -9, 9, 1);
  // Each pair has its own reason to copy: a sigma close to zero, a sigma of zero in spite of nine
  // taps, and a single tap in spite of a large sigma. The fill of 55 lies outside the source range
  // of -9 to 9, so an unwritten sample cannot pass.
  for (auto [sigma, n] : {std::pair{1e-7f, 0}, std::pair{0.0f, 9}, std::pair{2.0f, 1}}) {
    Floats dst(src.size(), 55);
    gaussFilter_32f(src.data(), 6, 7, dst.data(), sigma, n, 0xFFFFFFFFu);
    EXPECT_EQ(dst, src) << sigma << " " << n;
  }
}

TEST_F(IntegralTest, GaussianKeepsAConstantPlaneAndWorksInPlace) {
  const int rows = 30, cols = 40;
  Floats flat(rows * cols, 100.0f), out(flat.size());
  gaussFilter_32f(flat.data(), rows, cols, out.data(), 1.3f, 0, 0xFFFFFFFFu);
  // The weights are rounded floats whose sum is only close to 1, so a flat plane is checked with a
  // tolerance.
  for (float v : out) ASSERT_NEAR(v, 100.0f, 1e-3f);
  const Floats src = RandomPlane<float>(rows * cols, 0, 255, 9);
  Floats separate(src.size()), inplace = src;
  gaussFilter_32f(src.data(), rows, cols, separate.data(), 1.3f, 0, 0xFFFFFFFFu);
  // Source and destination are the same plane; the result must still equal the separate run
  // exactly, so no filtered sample may be read back as source.
  gaussFilter_32f(inplace.data(), rows, cols, inplace.data(), 1.3f, 0, 0xFFFFFFFFu);
  EXPECT_EQ(inplace, separate);
}

TEST_F(IntegralTest, GaussianReflectsPlanesShorterThanItsHalfSizeAndLongRows) {
  struct Case {
    int rows, cols;
    float sigma;
  } cases[] = {{3, 20, 1.0f}, {1, 5, 2.0f}, {2, 1, 1.0f}, {4, 300, 1.0f}, {300, 3, 0.8f}};
  // With three rows and nine taps the half size is 4, so row -4 folds over the period 2 * 3 - 2 =
  // 4 back to row 0. A single reflection would land on row 4, outside the plane.
  for (const Case& c : cases) {
    const Floats src = RandomPlane<float>(c.rows * c.cols, 0, 255, c.rows + c.cols);
    Floats dst(src.size());
    gaussFilter_32f(src.data(), c.rows, c.cols, dst.data(), c.sigma, 0, 0xFFFFFFFFu);
    // Repeats the size rule, which truncates and then forces an odd number: sigma 2.0 gives 17,
    // and 0.8 gives 7.9 and so 7.
    const int n = static_cast<int>(c.sigma * 8 + 1 + 0.5) | 1;
    const Floats k = GaussKernel(c.sigma, n);
    EXPECT_EQ(dst, RefGauss(src, c.rows, c.cols, k.data(), n)) << c.rows << "x" << c.cols;
  }
}

TEST(GaussianSets, KernelsAreNormalisedSymmetricAndTablesReflect144Columns) {
  const int sizes[] = {9, 11, 13, 15, 19, 23};
  for (int s = 0; s < kGaussSets; ++s) {
    const int n = g_windowSize[s], h = n >> 1;
    EXPECT_EQ(n, sizes[s]);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
      sum += g_gaussFilter[s][i];
      // RefGauss folds the vertical pass onto one half of the kernel and so depends on this exact
      // symmetry.
      EXPECT_EQ(g_gaussFilter[s][i], g_gaussFilter[s][n - 1 - i]);
      // Only the rising half up to the centre is checked; the falling half follows from the
      // symmetry.
      if (i > 0 && i <= h) {
        EXPECT_GT(g_gaussFilter[s][i], g_gaussFilter[s][i - 1]);
      }
    }
    EXPECT_NEAR(sum, 1.0, 1e-6) << n;
    // The table holds the h columns left of the row first, then the h columns right of it. For n =
    // 9 the left part is 4, 3, 2, 1 and the right part is 142, 141, 140, 139.
    for (int i = 0; i < h; ++i) {
      EXPECT_EQ(g_col_tab[s][i], Reflect101(i - h, 144)) << n << " left " << i;
      EXPECT_EQ(g_col_tab[s][h + i], Reflect101(144 + i, 144)) << n << " right " << i;
    }
  }
}

TEST_F(IntegralTest, GaussianSetsFilterRowsOfAnyLength) {
  for (int s = 0; s < kGaussSets; ++s)
    for (int cols : {144, 100, 7}) {
      const int rows = 26;
      // Only 144 columns match the border tables; 100 and 7 must follow the same reflection at
      // their own length. Seven columns are also fewer than the half size of the two widest sets,
      // 9 and 11.
      const Floats src = RandomPlane<float>(rows * cols, 0, 255, s * 1000 + cols);
      Floats dst(src.size());
      // sigma and n are not used with a precomputed set.
      gaussFilter_32f(src.data(), rows, cols, dst.data(), 0.0f, 3, s);
      EXPECT_EQ(dst, RefGauss(src, rows, cols, g_gaussFilter[s], g_windowSize[s]))
          << "set " << s << " cols " << cols;
    }
}

// ---- Laplacian ---------------------------------------------------------------------

TEST_F(IntegralTest, LaplacianOfAConstantPlaneIsZero) {
  const int rows = 12, cols = 16;
  const Floats flat(rows * cols, 37.0f);
  // The fill of 1 makes sure that a zero in the result was written by the filter.
  Floats a(flat.size(), 1), b(flat.size(), 1), c(flat.size(), 1);
  laplacian(flat.data(), rows, cols, a.data(), 7, -1);
  laplacianf(flat.data(), rows, cols, b.data(), 7, -1.0f);
  laplacian_filter2d(flat.data(), rows, cols, c.data(), 7, -1);
  for (size_t i = 0; i < flat.size(); ++i) {
    ASSERT_EQ(a[i], 0.0f);
    ASSERT_EQ(b[i], 0.0f);
    ASSERT_EQ(c[i], 0.0f);
  }
}

TEST_F(IntegralTest, LaplacianOfXSquared) {
  const int rows = 10, cols = 14;
  Floats src(rows * cols);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) src[y * cols + x] = static_cast<float>(x * x);
  Floats dst(src.size()), inplace = src;
  laplacian(src.data(), rows, cols, dst.data(), 7, -1);
  laplacian(inplace.data(), rows, cols, inplace.data(), 7, -1);
  EXPECT_EQ(inplace, dst);
  // Seven taps reach three columns each way, so only columns 3 to cols - 4 are free of reflected
  // samples. Rows need no such margin because the plane does not change with y. The second
  // difference of x squared is constant, so one value holds for the whole range, and the scale of
  // -1 makes it negative.
  for (int y = 0; y < rows; ++y)
    for (int x = 3; x <= cols - 4; ++x) EXPECT_EQ(dst[y * cols + x], -2048.0f) << y << "," << x;
}

TEST_F(IntegralTest, AllThreeLaplaciansAgreeWithTheTwoDimensionalKernel) {
  struct Case {
    int rows, cols, n, scale;
  } cases[] = {{12, 15, 7, -1}, {9, 9, 3, 2}, {8, 11, 5, 1}, {3, 4, 7, -1}, {1, 6, 3, 3}};
  for (const Case& c : cases) {
    // Small integers keep every sum exact, so the orders of the three
    // computations cannot differ.
    const Floats src = RandomPlane<float>(c.rows * c.cols, -8, 8, c.rows * c.n);
    // The reference takes its one-dimensional kernels from the library, so it checks how they are
    // combined, reflected and scaled rather than the values in them.
    std::vector<int32_t> kd(c.n), ks(c.n);
    getSobelKernels(kd.data(), ks.data(), c.n);
    Floats ref(src.size());
    const int h = c.n >> 1;
    for (int y = 0; y < c.rows; ++y)
      for (int x = 0; x < c.cols; ++x) {
        float s = 0;
        // Sums the full n x n kernel, derivative down times smoothing across plus the reverse,
        // which the separable versions must reproduce.
        for (int i = 0; i < c.n; ++i)
          for (int j = 0; j < c.n; ++j)
            s += static_cast<float>(kd[i] * ks[j] + ks[i] * kd[j]) *
                 src[Reflect101(y + i - h, c.rows) * c.cols + Reflect101(x + j - h, c.cols)];
        ref[y * c.cols + x] = s * static_cast<float>(c.scale);
      }
    Floats a(src.size()), b(src.size()), d(src.size());
    laplacian(src.data(), c.rows, c.cols, a.data(), c.n, c.scale);
    laplacianf(src.data(), c.rows, c.cols, b.data(), c.n, static_cast<float>(c.scale));
    laplacian_filter2d(src.data(), c.rows, c.cols, d.data(), c.n, c.scale);
    EXPECT_EQ(a, ref) << c.rows << "x" << c.cols << " n" << c.n;
    EXPECT_EQ(b, ref) << c.rows << "x" << c.cols << " n" << c.n;
    EXPECT_EQ(d, ref) << c.rows << "x" << c.cols << " n" << c.n;
  }
}

TEST_F(IntegralTest, SeparableLaplacianNeedsAnOddKernel) {
  const Floats src = RandomPlane<float>(8 * 8, 0, 9, 2);
  // Covers an even size, zero and an odd but negative size. The two separable versions must leave
  // the destination as it was.
  for (int n : {4, 0, -3}) {
    Floats a(src.size(), 5), b(src.size(), 5);
    laplacian(src.data(), 8, 8, a.data(), n, 1);
    laplacianf(src.data(), 8, 8, b.data(), n, 1.0f);
    EXPECT_EQ(a, Floats(src.size(), 5)) << n;
    EXPECT_EQ(b, Floats(src.size(), 5)) << n;
  }
}

// ---- flood fill ----------------------------------------------------------------------

TEST_F(IntegralTest, FloodFillTurnsTheConnectedRegion) {
  const int rows = 6, cols = 7;
  Bytes img(rows * cols, 5);
  // The seed is given as x, then y. The new value 9 is outside the accepted range, so a filled
  // pixel does not qualify again.
  floodFill(img.data(), rows, cols, 5, 3, 2, 9, 0, 0);
  EXPECT_EQ(img, Bytes(rows * cols, 9));
}

TEST_F(IntegralTest, FloodFillStopsAtBarriersAndOutsideTheRange) {
  // A column of 9s splits the plane; 9 does not qualify for ref 5 +- 1.
  const int rows = 5, cols = 7;
  Bytes img(rows * cols, 5);
  // The column runs the full height, so it separates the two sides even if diagonal neighbours
  // were to count as connected.
  for (int y = 0; y < rows; ++y) img[y * cols + 3] = 9;
  img[0] = 6;            // within ref + up: filled
  img[1 * cols + 1] = 3;  // below ref - lo: kept
  floodFill(img.data(), rows, cols, 5, 0, 4, 7, 1, 1);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // The barrier keeps its 9, the right side stays 5, and the left side turns to 7 apart from
      // the 3, which is below the range.
      const int want = x == 3 ? 9 : (x > 3 ? 5 : (y == 1 && x == 1 ? 3 : 7));
      EXPECT_EQ(img[y * cols + x], want) << y << "," << x;
    }
}

TEST_F(IntegralTest, FloodFillLeavesANonQualifyingSeedButFillsItsNeighbours) {
  Bytes img = {5, 5, 5,  //
               5, 1, 5,  //
               5, 5, 5};
  // The centre seed has value 1 and does not match the reference of 5. It keeps its value, but its
  // neighbours are still examined, so the ring around it is filled.
  floodFill(img.data(), 3, 3, 5, 1, 1, 8, 0, 0);
  EXPECT_EQ(img, (Bytes{8, 8, 8, 8, 1, 8, 8, 8, 8}));
}

TEST_F(IntegralTest, FloodFillIgnoresASeedOutsideTheImage) {
  struct Seed {
    int x, y;
  } seeds[] = {{-1, 0}, {0, -1}, {4, 0}, {0, 3}, {1000000, 1000000}};
  // Column 4 of a 3 x 4 image would have the flat index 4, which is a real pixel of the next row.
  // The seed's x and y must therefore be checked separately, not just the index.
  for (const Seed& s : seeds) {
    Bytes img(12, 5);
    floodFill(img.data(), 3, 4, 5, s.x, s.y, 9, 0, 0);
    EXPECT_EQ(img, Bytes(12, 5)) << s.x << "," << s.y;
  }
}

TEST_F(IntegralTest, FloodFillStopsCleanlyWhenItsStackCannotGrow) {
  // Room for the stack's first 32 entries but not for its doubling.
  ResetPool(700);
  const int rows = 40, cols = 40;
  Bytes img(rows * cols, 5);
  floodFill(img.data(), rows, cols, 5, 20, 20, 9, 0, 0);
  int filled = 0;
  for (uint8_t v : img) {
    // A fill that stops early may leave pixels unfilled, but each one must hold its old or its new
    // value.
    ASSERT_TRUE(v == 5 || v == 9);
    filled += v == 9;
  }
  EXPECT_GT(filled, 0);
  // Proves that the fill did stop early. The pool check at the end of the test then requires the
  // stack to be given back on this path too.
  EXPECT_LT(filled, rows * cols);
}

}  // namespace
