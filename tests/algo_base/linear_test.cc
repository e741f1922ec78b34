// Linear filters, weighted sums, box filters and resampling, checked against
// naive references written here from their definitions. Planes of small
// integers with small integer kernels keep every float sum exact, so the
// references may add in any order and still compare exactly.
#include "fp_linear.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "fp_math.h"
#include "kernel_test_support.h"

namespace {

using kernel_test::PoolTest;
using kernel_test::RandomPlane;
using kernel_test::Reflect101;

using Floats = std::vector<float>;
using Bytes = std::vector<uint8_t>;

// Used by the tests whose kernels may take scratch memory, so each also checks that the pool is
// empty at the end; the plain TEST cases run without a pool.
class LinearTest : public PoolTest {};

// ---- references -------------------------------------------------------------

// Correlation with a kh x kw kernel anchored at (kh >> 1, kw >> 1), reflect-101.
Floats RefCorrelate(const Floats& src, int rows, int cols, const Floats& k, int kh, int kw) {
  // The kernel is applied without flipping it. For an even size the window reaches one sample
  // further back than forward: four taps cover offsets -2 to +1.
  Floats out(src.size());
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      float s = 0;
      for (int i = 0; i < kh; ++i)
        for (int j = 0; j < kw; ++j)
          s += k[i * kw + j] * src[Reflect101(y + i - (kh >> 1), rows) * cols +
                                   Reflect101(x + j - (kw >> 1), cols)];
      out[y * cols + x] = s;
    }
  return out;
}

// The box filter's border rule: inside p; left of the line -p reduced by len
// while it is len or more; right of it 2 len - 2 - p raised by len while
// negative.
int Interplate(int p, int len) {
  if (p >= 0 && p < len) return p;
  // Equals Reflect101 while the border is shorter than the line, but not beyond that. With len 3,
  // position -3 becomes 3 and is reduced to 0, where Reflect101 gives 1. On the right, position 5
  // becomes 4 - 5 = -1 and is raised to 2.
  int i = p < 0 ? -p : 2 * len - 2 - p;
  while (i >= len) i -= len;
  while (i < 0) i += len;
  // For len 1 both loops end at 0, the only valid index.
  return i;
}

// ---- colour, dot product, weighted sum, direction index ---------------------------

TEST(ColorToGray, TruncatesTheWeightedSum) {
  // The fraction of the weighted sum is dropped, so a sum just under a whole number loses a level:
  // (1,1,1) gives 0 and (2,2,2) gives 1, while (3,3,3) and (255,255,255) keep their value. The
  // rows with a single 255 show that the first byte weighs far more than the third, 76 against 29.
  struct Case {
    uint8_t b0, b1, b2, grey;
  } cases[] = {{1, 1, 1, 0},     {2, 2, 2, 1},   {3, 3, 3, 3},   {255, 255, 255, 255},
               {0, 0, 1, 0},     {10, 20, 30, 18}, {255, 0, 0, 76}, {0, 0, 255, 29}};
  Bytes src, dst(std::size(cases), 99);
  for (const Case& c : cases) src.insert(src.end(), {c.b0, c.b1, c.b2});
  // The eight cases are passed as an image of 2 rows and 4 columns, three bytes per pixel.
  color2gray(src.data(), 2, 4, dst.data());
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(dst[i], cases[i].grey) << int(cases[i].b0) << "," << int(cases[i].b1) << ","
                                     << int(cases[i].b2);
  color2gray(src.data(), 0, 4, dst.data());
  Bytes untouched(4, 7);
  color2gray(src.data(), 1, 0, untouched.data());
  EXPECT_EQ(untouched, Bytes(4, 7));
}

TEST(MultiplyKernel, DotProductInOrder) {
  const float a[] = {1, 2, 3, 4}, b[] = {0.5f, -1, 2, 0.25f};
  EXPECT_EQ(multiply_kernel(a, b, 4), 0.5f - 2 + 6 + 1);
  EXPECT_EQ(multiply_kernel(a, b, 1), 0.5f);
  // A count of zero or less reads nothing and gives the empty sum.
  EXPECT_EQ(multiply_kernel(a, b, 0), 0.0f);
  EXPECT_EQ(multiply_kernel(a, b, -3), 0.0f);
}

TEST(AddWeights, GammaPlusBothProductsInDouble) {
  const float a[] = {1, 3}, b[] = {2, -4};
  float dst[2] = {};
  // The arguments 1 and 2 are the rows and columns, and the constant 1.0 is added last in the
  // list: 1 * 0.5 + 2 * 0.25 + 1 = 2 and 3 * 0.5 - 4 * 0.25 + 1 = 1.5.
  addWeights(a, 1, 2, 0.5, b, 0.25, 1.0, dst);
  EXPECT_EQ(dst[0], 2.0f);
  EXPECT_EQ(dst[1], 1.5f);
  // In double, 1e8 + 1 - 1e8 keeps the 1 that single precision would lose.
  const float big[] = {1e8f}, one[] = {1.0f};
  // Floats near 1e8 are 8 apart, so a float sum could not hold 1e8 + 1.
  float out = 0;
  addWeights(big, 1, 1, -1.0, one, 1.0, 1e8, &out);
  EXPECT_EQ(out, 1.0f);
}

TEST(DDIndexTest, FifteenDegreeSteps) {
  // Each index covers the 15 degrees around its multiple: 8 to 22 gives 1, and 23 starts 2. From
  // 173 the nearest multiple is 180, the same direction as 0, so the index wraps from 11 to 0.
  // Values outside the half circle, -5 and 400, also give 0.
  struct Case {
    int d, index;
  } cases[] = {{-5, 0}, {0, 0},   {7, 0},   {8, 1},    {22, 1},   {23, 2},
               {90, 6}, {165, 11}, {172, 11}, {173, 0}, {180, 0}, {400, 0}};
  for (const Case& c : cases) EXPECT_EQ(DDIndex(c.d), c.index) << c.d;
}

// ---- correlation -------------------------------------------------------------

TEST_F(LinearTest, Filter2dMatchesReflectedCorrelationForOddAndEvenKernels) {
  struct Case {
    int rows, cols, kh, kw;
  } cases[] = {{9, 11, 1, 5}, {9, 11, 4, 4}, {10, 7, 3, 3}, {8, 8, 5, 2}, {2, 3, 5, 5}, {1, 6, 3, 3}};
  // The 2 x 3 plane with a 5 x 5 kernel is smaller than the kernel in both directions, so windows
  // reflect at both edges at once.
  for (const Case& c : cases) {
    const Floats src = RandomPlane<float>(c.rows * c.cols, -50, 50, c.rows * c.cols);
    const Floats k = RandomPlane<float>(c.kh * c.kw, -3, 3, c.kh * 10 + c.kw);
    const Floats ref = RefCorrelate(src, c.rows, c.cols, k, c.kh, c.kw);
    // No sum here can reach 1234 unnoticed as a leftover, since the whole plane is compared with
    // the reference.
    Floats dst(src.size(), 1234);
    filter_2d(src.data(), c.rows, c.cols, dst.data(), k.data(), c.kh, c.kw);
    EXPECT_EQ(dst, ref) << c.rows << "x" << c.cols << " kernel " << c.kh << "x" << c.kw;
    // The in-place run is compared with the same reference, so overwritten samples must not feed
    // later windows.
    Floats inplace = src;
    filter_2d(inplace.data(), c.rows, c.cols, inplace.data(), k.data(), c.kh, c.kw);
    EXPECT_EQ(inplace, ref) << "in place, kernel " << c.kh << "x" << c.kw;
  }
}

TEST_F(LinearTest, Filter2dAnchorsAnEvenKernelAtHalfItsSize) {
  // A 4 x 4 kernel with a single 1 at (0, 0) reads (y - 2, x - 2).
  const int rows = 6, cols = 6;
  Floats src(rows * cols);
  // Each sample holds its own index, so an output value tells which position was read.
  for (int i = 0; i < rows * cols; ++i) src[i] = static_cast<float>(i);
  Floats k(16, 0);
  k[0] = 1;
  Floats dst(src.size());
  filter_2d(src.data(), rows, cols, dst.data(), k.data(), 4, 4);
  EXPECT_EQ(dst[3 * cols + 4], src[1 * cols + 2]);
  EXPECT_EQ(dst[0], src[2 * cols + 2]);  // reflected: row -2 -> 2, column -2 -> 2
}

TEST_F(LinearTest, CentralDifferencesWithZeroBorders) {
  const int rows = 5, cols = 6;
  const Floats src = RandomPlane<float>(rows * cols, -100, 100, 1);
  Floats dx(src.size(), 9), dy(src.size(), 9);
  filter_1x3(src.data(), rows, cols, dx.data());
  filter_3x1(src.data(), rows, cols, dy.data());
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // The difference is right minus left, not halved, and the first and last column are set to
      // zero instead of being reflected.
      const float wx = x == 0 || x == cols - 1 ? 0 : src[y * cols + x + 1] - src[y * cols + x - 1];
      const float wy =
          y == 0 || y == rows - 1 ? 0 : src[(y + 1) * cols + x] - src[(y - 1) * cols + x];
      EXPECT_EQ(dx[y * cols + x], wx);
      EXPECT_EQ(dy[y * cols + x], wy);
    }
  // Planes of one or two columns (rows) only receive zeros.
  for (int n : {1, 2}) {
    Floats a(3 * n, 9), b(3 * n, 9);
    const Floats s = RandomPlane<float>(3 * n, 1, 9, n);
    filter_1x3(s.data(), 3, n, a.data());
    filter_3x1(s.data(), n, 3, b.data());
    EXPECT_EQ(a, Floats(3 * n, 0)) << n;
    EXPECT_EQ(b, Floats(3 * n, 0)) << n;
  }
}

TEST_F(LinearTest, OneDimensionalFiltersMatchReflectedCorrelation) {
  struct Case {
    int rows, cols, n;
  } cases[] = {{7, 9, 5}, {7, 9, 4}, {2, 3, 7}, {1, 1, 3}, {3, 300, 9}, {300, 2, 9}};
  for (const Case& c : cases) {
    const Floats src = RandomPlane<float>(c.rows * c.cols, -40, 40, c.rows + c.cols);
    const Floats k = RandomPlane<float>(c.n, -4, 4, c.n);
    Floats yd(src.size()), xd(src.size());
    // filter_yd runs down the columns, which the reference expresses as an n x 1 kernel; filter_xd
    // runs along the rows as 1 x n.
    filter_yd(src.data(), c.rows, c.cols, yd.data(), k.data(), c.n);
    filter_xd(src.data(), c.rows, c.cols, xd.data(), k.data(), c.n);
    // Rows and columns longer than 256 are reflected like any others.
    EXPECT_EQ(yd, RefCorrelate(src, c.rows, c.cols, k, c.n, 1)) << c.rows << "x" << c.cols;
    EXPECT_EQ(xd, RefCorrelate(src, c.rows, c.cols, k, 1, c.n)) << c.rows << "x" << c.cols;
  }
}

TEST_F(LinearTest, FiltersIgnoreMissingPlanes) {
  Floats src(16, 1), dst(16, 5);
  const float k[3] = {1, 1, 1};
  // The calls share one destination, which is checked once at the end. Between them they pass a
  // null source, a null kernel, an empty plane and a kernel of length zero.
  filter_2d(nullptr, 4, 4, dst.data(), k, 3, 3);
  filter_2d(src.data(), 4, 4, dst.data(), nullptr, 3, 3);
  filter_2d(src.data(), 4, 0, dst.data(), k, 1, 3);
  filter_yd(src.data(), 4, 4, dst.data(), nullptr, 3);
  filter_xd(src.data(), 4, 4, dst.data(), k, 0);
  filter_1x3(nullptr, 4, 4, dst.data());
  filter_3x1(src.data(), 0, 4, dst.data());
  EXPECT_EQ(dst, Floats(16, 5));
}

// ---- half-size reduction ------------------------------------------------------------

Bytes RefZoom(const Bytes& s, int scols, int srows) {
  const int dcols = scols / 2, drows = srows / 2;
  Bytes d(static_cast<size_t>(dcols) * drows, 0);
  auto at = [&](int y, int x) { return static_cast<int>(s[y * scols + x]); };
  // The left column comes from source column 0, but the right one comes from the very last source
  // column, not from the even column that the 2:1 step would reach.
  for (int y = 0; y < srows; y += 2) {
    d[(y / 2) * dcols] = s[y * scols];
    d[(y / 2) * dcols + dcols - 1] = s[y * scols + scols - 1];
  }
  // Runs after the side columns and overwrites the corners, so the order decides their value. With
  // eight source columns the top-right corner ends up as column 6, not 7. With a single
  // destination row the second assignment wins, so that row comes from the last source row.
  for (int x = 0; x < scols; x += 2) {
    d[x / 2] = s[x];
    d[(drows - 1) * dcols + x / 2] = s[(srows - 1) * scols + x];
  }
  // Stops before the last even row and column because their destination samples belong to the
  // border. With eight source columns only x = 2 and 4 are smoothed, giving destination columns 1
  // and 2.
  for (int y = 2; y < srows - 2; y += 2)
    for (int x = 2; x < scols - 2; x += 2) {
      int v = 0;
      // The weights are 4 at the centre, 2 at the sides and 1 at the corners, 16 in total. The
      // division by 16 drops the remainder.
      for (int i = -1; i <= 1; ++i)
        for (int j = -1; j <= 1; ++j) v += (2 - std::abs(i)) * (2 - std::abs(j)) * at(y + i, x + j);
      d[(y / 2) * dcols + x / 2] = static_cast<uint8_t>(v / 16);
    }
  return d;
}

TEST_F(LinearTest, ZoomSmoothsTheInteriorAndCopiesTheBorder) {
  struct Case {
    int scols, srows;
  } cases[] = {{96, 96}, {128, 72}, {8, 6}, {4, 4}, {6, 2}};
  for (const Case& c : cases) {
    const Bytes src = RandomPlane<uint8_t>(c.scols * c.srows, 0, 255, c.scols * c.srows);
    Bytes dst(c.scols * c.srows / 4, 0);
    // This routine takes the width before the height, unlike the resize functions, which take rows
    // first. The 128 x 72 case would show a mix-up.
    zoomImage(src.data(), c.scols, c.srows, dst.data(), c.scols / 2, c.srows / 2, 2);
    EXPECT_EQ(dst, RefZoom(src, c.scols, c.srows)) << c.scols << "x" << c.srows;
    // The top-right corner comes from the last even source column (a single
    // destination row takes the last source row instead).
    if (c.srows > 2) {
      EXPECT_EQ(dst[c.scols / 2 - 1], src[c.scols - 2]);
    }
  }
  // The weights sum to 16, so a flat plane must keep its grey exactly: 143 * 16 / 16 = 143.
  const Bytes flat(96 * 96, 143);
  Bytes half(48 * 48);
  zoomImage(flat.data(), 96, 96, half.data(), 48, 48, 2);
  EXPECT_EQ(half, Bytes(48 * 48, 143));
}

// ---- resizing -------------------------------------------------------------------

template <typename T>
std::vector<T> RefResize(const std::vector<T>& s, int srows, int scols, int drows, int dcols,
                         int mode) {
  std::vector<T> d(static_cast<size_t>(drows) * dcols);
  const float sx = static_cast<float>(scols) / static_cast<float>(dcols);
  const float sy = static_cast<float>(srows) / static_cast<float>(drows);
  for (int i = 0; i < drows; ++i)
    for (int j = 0; j < dcols; ++j) {
      // Sample j maps to j * sx with no half-pixel offset, so the first destination sample always
      // sits exactly on the first source sample.
      const float fx = static_cast<float>(j) * sx, fy = static_cast<float>(i) * sy;
      const int x0 = std::min(static_cast<int>(std::floor(fx)), scols - 1);
      const int y0 = std::min(static_cast<int>(std::floor(fy)), srows - 1);
      // The second neighbour is held at the last row or column, so interpolation past the end
      // repeats the edge sample and never reads outside the plane.
      const int x1 = std::min(x0 + 1, scols - 1), y1 = std::min(y0 + 1, srows - 1);
      const float wx = fx - x0, wy = fy - y0;
      auto v = [&](int y, int x) { return static_cast<float>(s[y * scols + x]); };
      // Mode 0 takes the sample at the rounded-down position, not the nearest one; position 1.9
      // still reads sample 1.
      if (mode == 0) {
        d[i * dcols + j] = s[y0 * scols + x0];
      } else {
        // Blends down the two columns first and then across. The float results are compared for
        // equality, so this grouping is part of what is expected. For integer types the conversion
        // drops the fraction.
        const float r = (v(y0, x0) * (1 - wy) + v(y1, x0) * wy) * (1 - wx) +
                        (v(y0, x1) * (1 - wy) + v(y1, x1) * wy) * wx;
        d[i * dcols + j] = static_cast<T>(r);
      }
    }
  return d;
}

TEST_F(LinearTest, ResizeHalvingPicksEvenRowsAndColumnsInBothModes) {
  const Bytes src = RandomPlane<uint8_t>(96 * 96, 0, 255, 42);
  for (int mode : {0, 1}) {
    Bytes dst(48 * 48);
    resize_u8(src.data(), 96, 96, dst.data(), 48, 48, mode);
    // At an exact 2:1 ratio each position is a whole number, so the blend weights are zero and
    // both modes read the same sample.
    for (int i = 0; i < 48; ++i)
      for (int j = 0; j < 48; ++j) ASSERT_EQ(dst[i * 48 + j], src[2 * i * 96 + 2 * j]) << mode;
  }
}

TEST_F(LinearTest, ResizeUpRepeatsTheLastSourceColumn) {
  const Bytes src = RandomPlane<uint8_t>(48 * 48, 0, 255, 43);
  Bytes dst(96 * 96);
  resize_u8(src.data(), 48, 48, dst.data(), 96, 96, 1);
  EXPECT_EQ(dst, RefResize(src, 48, 48, 96, 96, 1));
  // Column 95 maps to 47.5, whose right neighbour would be column 48. Held at 47, both neighbours
  // are the same sample. Only even rows are checked, since they fall exactly on a source row.
  for (int i = 0; i < 96; i += 2) EXPECT_EQ(dst[i * 96 + 95], src[(i / 2) * 48 + 47]) << i;
}

TEST_F(LinearTest, ResizeOfEveryTypeMatchesTheReference) {
  struct Case {
    int srows, scols, drows, dcols;
  } cases[] = {{72, 128, 50, 90}, {17, 13, 40, 29}, {1, 5, 3, 2}, {9, 9, 1, 1}};
  for (const Case& c : cases)
    for (int mode : {0, 1}) {
      const auto u8 = RandomPlane<uint8_t>(c.srows * c.scols, 0, 255, c.srows + mode);
      const auto u16 = RandomPlane<uint16_t>(c.srows * c.scols, 0, 65535, c.scols + mode);
      std::vector<float> f32(c.srows * c.scols);
      // Scaling and shifting the 16-bit samples gives the float plane fractions and negative
      // values, which the integer planes cannot have.
      for (size_t i = 0; i < f32.size(); ++i) f32[i] = u16[i] * 0.37f - 900;
      std::vector<uint8_t> d8(c.drows * c.dcols);
      std::vector<uint16_t> d16(c.drows * c.dcols);
      std::vector<float> d32(c.drows * c.dcols);
      resize_u8(u8.data(), c.srows, c.scols, d8.data(), c.drows, c.dcols, mode);
      resize_u16(u16.data(), c.srows, c.scols, d16.data(), c.drows, c.dcols, mode);
      resize_f32(f32.data(), c.srows, c.scols, d32.data(), c.drows, c.dcols, mode);
      EXPECT_EQ(d8, RefResize(u8, c.srows, c.scols, c.drows, c.dcols, mode));
      EXPECT_EQ(d16, RefResize(u16, c.srows, c.scols, c.drows, c.dcols, mode));
      EXPECT_EQ(d32, RefResize(f32, c.srows, c.scols, c.drows, c.dcols, mode));
    }
}

TEST_F(LinearTest, ResizeWithABadModeOrSizeWritesNothing) {
  const Bytes src(16, 3);
  Bytes dst(16, 77);
  // Only modes 0 and 1 exist; 2 and -1, an empty source or destination and a null source must
  // leave the output at 77.
  resize_u8(src.data(), 4, 4, dst.data(), 4, 4, 2);
  resize_u8(src.data(), 4, 4, dst.data(), 4, 4, -1);
  resize_u8(src.data(), 0, 4, dst.data(), 4, 4, 0);
  resize_u8(src.data(), 4, 4, dst.data(), 4, 0, 1);
  resize_u8(nullptr, 4, 4, dst.data(), 4, 4, 0);
  EXPECT_EQ(dst, Bytes(16, 77));
}

// ---- border tables and box filters -------------------------------------------------

TEST(BorderInterplate, TablesOfTheBorderRule) {
  struct Case {
    int len, left, right;
    std::vector<int32_t> table;
  } cases[] = {
      {5, 2, 2, {2, 1, 0, 1, 2, 3, 4, 3, 2}},
      {5, 0, 0, {0, 1, 2, 3, 4}},
      {3, 5, 0, {2, 1, 0, 2, 1, 0, 1, 2}},  // left border longer than the line
      {3, 0, 5, {0, 1, 2, 1, 0, 2, 1, 0}},  // right border longer than the line
      {1, 2, 2, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The table has left + len + right entries, and position p is stored at p + left.
    std::vector<int32_t> t(c.table.size(), -9);
    borderInterplate(c.len, c.left, c.right, t.data());
    EXPECT_EQ(t, c.table) << c.len << " " << c.left << " " << c.right;
    // Checks Interplate against the same tables, because the box filter test below relies on it as
    // its reference.
    for (int p = -c.left; p < c.len + c.right; ++p)
      EXPECT_EQ(t[p + c.left], Interplate(p, c.len));
  }
}

TEST(BorderInterplate, EmptyLinesAndNegativeBordersWriteNothing) {
  struct Case {
    int len, left, right;
  } cases[] = {{0, 2, 2}, {0, 0, 0}, {-1, 3, 3}, {5, -1, 2}, {5, 2, -1}};
  // An invalid length or border stops the whole table, not just its own part: a length of 5 with
  // borders -1 and 2 still writes nothing.
  for (const Case& c : cases) {
    std::vector<int32_t> t(16, -9);
    borderInterplate(c.len, c.left, c.right, t.data());
    EXPECT_EQ(t, std::vector<int32_t>(16, -9)) << c.len << " " << c.left << " " << c.right;
  }
}

TEST_F(LinearTest, BoxFilterTruncatesItsRunningSum) {
  // The true averages are 0.5 and 1.5. The fractions must be lost while samples are being added:
  // cutting only the finished sum 9 * 0.5 = 4.5 to 4 would give 4/9, not 0. The output itself is
  // not cut, as the next test expects fractional results.
  for (auto [v, want] : {std::pair{0.5f, 0.0f}, std::pair{1.5f, 1.0f}}) {
    Floats src(8 * 9, v), dst(src.size(), -1);
    boxfilter_32fc1(src.data(), 8, 9, dst.data(), 3);
    EXPECT_EQ(dst, Floats(src.size(), want)) << v;
  }
}

TEST_F(LinearTest, BoxFilterOfIntegerPlanesIsTheWindowSumTimesItsWeight) {
  struct Case {
    int rows, cols, k;
  } cases[] = {{9, 11, 3}, {9, 11, 5}, {10, 7, 4}, {6, 6, 1}, {2, 3, 5}, {3, 2, 9}};
  for (const Case& c : cases) {
    const Floats src = RandomPlane<float>(c.rows * c.cols, -30, 60, c.k * 31 + c.rows);
    // The weight is computed in double and narrowed once. The comparison is exact, so a weight
    // rounded in another way could fail.
    const float w = static_cast<float>(1.0 / (c.k * c.k));
    const int before = c.k >> 1;
    Floats ref(src.size());
    for (int y = 0; y < c.rows; ++y)
      for (int x = 0; x < c.cols; ++x) {
        float s = 0;
        for (int i = 0; i < c.k; ++i)
          for (int j = 0; j < c.k; ++j)
            s += src[Interplate(y + i - before, c.rows) * c.cols + Interplate(x + j - before, c.cols)];
        ref[y * c.cols + x] = s * w;
      }
    Floats dst(src.size());
    boxfilter_32fc1(src.data(), c.rows, c.cols, dst.data(), c.k);
    EXPECT_EQ(dst, ref) << c.rows << "x" << c.cols << " k" << c.k;
    Floats inplace = src;
    boxfilter_32fc1(inplace.data(), c.rows, c.cols, inplace.data(), c.k);
    EXPECT_EQ(inplace, ref) << "in place k" << c.k;
  }
}

TEST_F(LinearTest, WindowSumsCountZeroOutside) {
  const int rows = 4, cols = 5;
  std::vector<int32_t> ones(rows * cols, 1), sum(rows * cols);
  // In spite of its name the routine returns the plain sum. On a plane of ones with radius 1, the
  // result counts the samples inside: 4 at a corner, 6 at an edge and 9 in the interior.
  meanboxfilter(ones.data(), rows, cols, sum.data(), 1);
  const std::vector<int32_t> want = {4, 6, 6, 6, 4,  //
                                     6, 9, 9, 9, 6,  //
                                     6, 9, 9, 9, 6,  //
                                     4, 6, 6, 6, 4};
  EXPECT_EQ(sum, want);
}

TEST_F(LinearTest, WindowSumsMatchTheNaiveSumAndWrapLikeThe32BitTarget) {
  struct Case {
    int rows, cols, radius, lo, hi;
  } cases[] = {{11, 13, 2, -1000, 1000},
               {24, 24, 6, -2000000, 2000000},
               {3, 4, 5, -50, 50},
               {12, 12, 6, 2000000000, 2147483647}};  // the sums wrap
  for (const Case& c : cases) {
    const auto src = RandomPlane<int32_t>(c.rows * c.cols, c.lo, c.hi, c.rows * c.radius);
    std::vector<int32_t> ref(src.size());
    for (int y = 0; y < c.rows; ++y)
      for (int x = 0; x < c.cols; ++x) {
        // Unsigned arithmetic makes the wrap well defined, where signed overflow would not be. Two
        // samples of 2000000000 sum to 4000000000, which reads as -294967296 once stored as a
        // signed value.
        uint32_t s = 0;
        // The window is clipped to the plane, with no reflection. For the 3 x 4 plane with radius
        // 5 it covers the whole plane at each pixel.
        for (int v = y - c.radius; v <= y + c.radius; ++v)
          for (int u = x - c.radius; u <= x + c.radius; ++u)
            if (v >= 0 && v < c.rows && u >= 0 && u < c.cols)
              s += static_cast<uint32_t>(src[v * c.cols + u]);
        ref[y * c.cols + x] = static_cast<int32_t>(s);
      }
    std::vector<int32_t> dst(src.size()), inplace = src;
    meanboxfilter(src.data(), c.rows, c.cols, dst.data(), c.radius);
    meanboxfilter(inplace.data(), c.rows, c.cols, inplace.data(), c.radius);
    EXPECT_EQ(dst, ref) << c.rows << "x" << c.cols << " r" << c.radius;
    EXPECT_EQ(inplace, ref);
  }
  std::vector<int32_t> keep(4, 3), out(4, 8);
  // A radius of zero is not treated as a one-sample window: nothing is copied and the output keeps
  // its 8.
  meanboxfilter(keep.data(), 2, 2, out.data(), 0);
  EXPECT_EQ(out, std::vector<int32_t>(4, 8));
}

// ---- constant-border expansion ---------------------------------------------------------

TEST_F(LinearTest, ExpansionPutsTheImageInsideAConstantBorder) {
  struct Case {
    int rows, cols, nrows, ncols;
  } cases[] = {{96, 96, 100, 100}, {96, 96, 99, 97}, {3, 4, 4, 7}, {5, 5, 5, 5}, {2, 2, 2, 5}};
  for (const Case& c : cases) {
    const auto src = RandomPlane<uint16_t>(c.rows * c.cols, 0, 1000, c.nrows);
    // The start value 4444 is neither a possible sample, as those end at 1000, nor the fill value
    // 1023, so skipped samples and misplaced fill both show.
    std::vector<uint16_t> dst(c.nrows * c.ncols, 4444);
    expandImage_16Ex(src.data(), c.rows, c.cols, dst.data(), c.nrows, c.ncols, 0, 1023);
    // An odd difference puts the extra row or column at the bottom or right: from 96 to 99 rows
    // there is 1 row above and 2 below, and from 96 to 97 columns there is none on the left and 1
    // on the right.
    const int top = (c.nrows - c.rows) >> 1, left = (c.ncols - c.cols) >> 1;
    for (int y = 0; y < c.nrows; ++y)
      for (int x = 0; x < c.ncols; ++x) {
        const int sy = y - top, sx = x - left;
        const bool inside = sy >= 0 && sy < c.rows && sx >= 0 && sx < c.cols;
        // Every sample outside the image is fill, including the last row or
        // column of an odd size difference.
        ASSERT_EQ(dst[y * c.ncols + x], inside ? src[sy * c.cols + sx] : 1023)
            << c.nrows << "x" << c.ncols << " at " << y << "," << x;
      }
  }
}

}  // namespace
