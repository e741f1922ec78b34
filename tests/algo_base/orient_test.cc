// Ridge orientation, orientation-steered enhancement and Sobel kernels,
// checked against naive references written here from their definitions.
#include "fp_orient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "fp_linear.h"
#include "fp_math.h"
#include "kernel_test_support.h"

namespace {

using kernel_test::PoolTest;
using kernel_test::RandomPlane;

using Bytes = std::vector<uint8_t>;

// ---- references -------------------------------------------------------------

// 3 x 3 Sobel gradients as explicit correlation kernels.
constexpr int kSobelX[3][3] = {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}};
// Transpose of kSobelX. Rows run downwards, so gy is positive where the image gets brighter
// towards the bottom.
constexpr int kSobelY[3][3] = {{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}};

struct Tensor {
  std::vector<int32_t> P, Q;
};

// P = 2 gx gy, Q = gx^2 - gy^2 inside, 0 on the frame.
Tensor RefTensor(const Bytes& img, int rows, int cols) {
  // The zero fill supplies the frame values, since the loops visit inner pixels only. With fewer
  // than 3 rows or columns they visit none and the planes stay 0.
  Tensor t{std::vector<int32_t>(img.size(), 0), std::vector<int32_t>(img.size(), 0)};
  for (int y = 1; y + 1 < rows; ++y)
    for (int x = 1; x + 1 < cols; ++x) {
      int gx = 0, gy = 0;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
          const int v = img[(y + i - 1) * cols + x + j - 1];
          gx += kSobelX[i][j] * v;
          gy += kSobelY[i][j] * v;
        }
      // Each gradient is at most 4 * 255 = 1020 in size, so the product stays within 2 * 1020 *
      // 1020 = 2,080,800 and fits an int.
      t.P[y * cols + x] = 2 * gx * gy;
      t.Q[y * cols + x] = gx * gx - gy * gy;
    }
  return t;
}

// The window rule written out: half the angle of (SP, SQ) in degrees,
// rounded, turned into a ridge direction.
int RefOrient(int64_t sp, int64_t sq) {
  // SQ goes first, as the sine part, and SP second, as the cosine part. Sums (0, 1000) therefore
  // give 90 degrees, half of that is 45, and the ridge comes out at 135 - 45 = 90.
  const float a = fastArctan(static_cast<float>(sq), static_cast<float>(sp));
  const int t = static_cast<int>(static_cast<double>(a) * 0.5 + 0.5);
  // Keeps the result in 0..179: t = 135 gives 0 and t = 136 gives 179. An angle just below 360
  // rounds to t = 180 and gives 135, the same as t = 0, so there is no jump where the angle wraps.
  return t <= 135 ? 135 - t : 315 - t;
}

// Full-size map (2 rows x 2 cols) of a half-size image: tensor sums over
// (2r + 1)^2 windows, zero outside.
Bytes RefOrientMap(const Bytes& img, int rows, int cols, int r) {
  const Tensor t = RefTensor(img, rows, cols);
  Bytes map(static_cast<size_t>(4) * rows * cols);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // 64-bit sums keep the reference clear of overflow for any radius used here. At r = 6 the
      // 169 terms can reach 169 * 2,080,800 = 351,655,200.
      int64_t sp = 0, sq = 0;
      for (int v = y - r; v <= y + r; ++v)
        for (int u = x - r; u <= x + r; ++u)
          if (v >= 0 && v < rows && u >= 0 && u < cols) {
            sp += t.P[v * cols + u];
            sq += t.Q[v * cols + u];
          }
      const auto o = static_cast<uint8_t>(RefOrient(sp, sq));
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) map[(2 * y + dy) * 2 * cols + 2 * x + dx] = o;
    }
  return map;
}

// The two enhancement passes with a bounds test per tap.
Bytes RefGabor(const Bytes& img, int rows, int cols, const Bytes& map) {
  // Weights of the second pass along its seven taps. They add up to 7, and the negative ones
  // sharpen the contrast across the ridge.
  constexpr int kW[7] = {-3, -1, 3, 9, 3, -1, -3};
  // Rounds to the nearest of twelve 15-degree steps: 7 gives 0, 8 gives 1. From 173 on the
  // quotient is 12, which wraps to 0 because a ridge at 180 degrees is the same as one at 0.
  auto dirOf = [](int o) { return ((std::min(o, 180) + 7) / 15) % 12; };
  auto inside = [&](int y, int x) { return y >= 0 && y < rows && x >= 0 && x < cols; };
  std::vector<int> T(img.size());
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const int d = dirOf(map[y * cols + x]);
      int sum = 0, count = 0;
      for (int k = 0; k < 7; ++k) {
        // A site is stored as {x, y}, so element 1 moves the row and element 0 the column.
        const int ty = y + g_DDSite[d][k][1], tx = x + g_DDSite[d][k][0];
        if (inside(ty, tx)) sum += img[ty * cols + tx], ++count;
      }
      // The centre tap has offset (0, 0) and is always inside, so count is at least 1. The mean is
      // truncated, not rounded.
      T[y * cols + x] = sum / count;
    }
  Bytes out(img.size());
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // Six steps are 90 degrees: the first pass averages along the ridge, this one filters across
      // it. It reads T, which must be complete first because taps reach pixels both before and
      // after the current one.
      const int d = (dirOf(map[y * cols + x]) + 6) % 12;
      int W = 0, S = 0;
      for (int k = 0; k < 7; ++k) {
        const int ty = y + g_DDSite[d][k][1], tx = x + g_DDSite[d][k][0];
        if (inside(ty, tx)) W += kW[k], S += kW[k] * T[ty * cols + tx];
      }
      // The negative weights can push the result out of byte range either way. With T at 255 under
      // the three middle taps and 0 elsewhere, S / W is 15 * 255 / 7 = 546, which is clipped to
      // 255.
      int v = W <= 0 ? 255 : (S < 1 ? 0 : std::min(S / W, 255));
      out[y * cols + x] = static_cast<uint8_t>(v);
    }
  return out;
}

// Grey grating whose ridges run at angle phi (degrees from +x towards +y,
// rows downwards) with the given period in pixels.
Bytes Grating(int rows, int cols, double phi, double period) {
  const double a = phi * M_PI / 180.0;
  Bytes img(static_cast<size_t>(rows) * cols);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // Distance from the ridge through the origin, measured along the normal (-sin, cos). It does
      // not change along the ridge direction (cos, sin), so neither does the grey value. For phi =
      // 0 it is just y, which gives horizontal ridges.
      const double across = -x * std::sin(a) + y * std::cos(a);
      img[y * cols + x] =
          static_cast<uint8_t>(std::lround(128 + 100 * std::cos(2 * M_PI * across / period)));
    }
  return img;
}

// Ridge angles repeat every 180 degrees, so 179 and 1 are 2 apart: d = 178, and 180 - 178 = 2.
int AngleDistance(int a, int b) {
  const int d = std::abs(a - b) % 180;
  return std::min(d, 180 - d);
}

class OrientTest : public PoolTest {};

// ---- direction tables ----------------------------------------------------------

TEST(DirectionTables, QuantiseTo15DegreeStepsAndTheirPerpendiculars) {
  // The pairs 7/8, 22/23 and 172/173 sit on either side of a step boundary, where a rounding
  // change would show first.
  struct Case {
    int o, along;
  } cases[] = {{0, 0},  {7, 0},    {8, 1},    {22, 1},   {23, 2},  {45, 3},
               {90, 6}, {135, 9}, {157, 10}, {172, 11}, {173, 0}, {180, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(gaborindex[c.o], c.along) << c.o;
    EXPECT_EQ(gaborindex_12[c.o], (c.along + 6) % 12) << c.o;
  }
  // Covers each orientation from 0 to 180 inclusive. DDIndex has to agree with the table, so the
  // step rule must be changed in both together.
  for (int o = 0; o <= 180; ++o) {
    ASSERT_EQ(gaborindex[o], ((o + 7) / 15) % 12) << o;
    ASSERT_EQ(gaborindex_12[o], (gaborindex[o] + 6) % 12) << o;
    ASSERT_EQ(DDIndex(o), gaborindex[o]) << o;
  }
}

TEST(DirectionTables, SamplingLinesAreCentredSymmetricAndPointAlongTheirDirection) {
  for (int d = 0; d < 12; ++d) {
    EXPECT_EQ(g_DDSite[d][3][0], 0);
    EXPECT_EQ(g_DDSite[d][3][1], 0);
    for (int k = 0; k < 7; ++k) {
      // Taps k and 6 - k are mirror images about the centre, so reversing a line samples the same
      // pixels. The symmetric second-pass weights depend on this.
      EXPECT_EQ(g_DDSite[d][k][0], -g_DDSite[d][6 - k][0]) << d << " " << k;
      EXPECT_EQ(g_DDSite[d][k][1], -g_DDSite[d][6 - k][1]) << d << " " << k;
    }
    // The end tap lies within 4 degrees of d x 15 degrees (y downwards).
    double a = std::atan2(g_DDSite[d][6][1], g_DDSite[d][6][0]) * 180.0 / M_PI;
    // atan2 gives negative angles for end taps that point upwards; adding 180 turns them into the
    // equivalent line direction. For d = 0 the end tap has to point to +x, since 180 would not
    // pass as near 0.
    if (a < 0) a += 180.0;
    EXPECT_NEAR(a, d * 15.0, 4.0) << d;
  }
}

// ---- gradient tensor -------------------------------------------------------------

TEST_F(OrientTest, SobelTensorMatchesExplicitKernelsAndLeavesTheFrame) {
  const int rows = 23, cols = 31;
  const Bytes img = RandomPlane<uint8_t>(rows * cols, 0, 255, 7);
  // -77 marks cells that were not written. The function leaves the one-pixel frame alone, whereas
  // RefTensor holds 0 there, so the comparison below treats the frame separately.
  std::vector<int32_t> P(rows * cols, -77), Q(rows * cols, -77);
  sobelOrient3x3(img.data(), P.data(), Q.data(), rows, cols);
  const Tensor ref = RefTensor(img, rows, cols);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const bool frame = y == 0 || x == 0 || y == rows - 1 || x == cols - 1;
      const int i = y * cols + x;
      EXPECT_EQ(P[i], frame ? -77 : ref.P[i]) << y << "," << x;
      EXPECT_EQ(Q[i], frame ? -77 : ref.Q[i]) << y << "," << x;
    }
}

TEST_F(OrientTest, SobelTensorOfTooSmallPlanesWritesNothing) {
  struct Case {
    int rows, cols;
  } cases[] = {{2, 10}, {10, 2}, {10, 1}, {1, 1}, {0, 5}};
  // Image and planes have 100 cells, more than any listed size needs, so a stray write lands in
  // memory that is compared.
  const Bytes img(100, 200);
  for (const Case& c : cases) {
    std::vector<int32_t> P(100, -1), Q(100, -1);
    sobelOrient3x3(img.data(), P.data(), Q.data(), c.rows, c.cols);
    EXPECT_EQ(P, std::vector<int32_t>(100, -1)) << c.rows << "x" << c.cols;
    EXPECT_EQ(Q, std::vector<int32_t>(100, -1)) << c.rows << "x" << c.cols;
  }
}

TEST_F(OrientTest, StripesGiveTensorSignsOfTheirDirection) {
  const int n = 8;
  Bytes vertical(n * n), horizontal(n * n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // Stripes two pixels wide make columns x - 1 and x + 1 differ at every inner pixel. There gx
      // is 4 * 180 = 720 in size and gy is 0, so P = 0 and Q = 518,400; the horizontal image gives
      // the same Q with a minus sign.
      vertical[y * n + x] = (x / 2) % 2 ? 200 : 20;
      horizontal[y * n + x] = (y / 2) % 2 ? 200 : 20;
    }
  std::vector<int32_t> P(n * n), Q(n * n);
  sobelOrient3x3(vertical.data(), P.data(), Q.data(), n, n);
  for (int y = 1; y < n - 1; ++y)
    for (int x = 1; x < n - 1; ++x) {
      EXPECT_EQ(P[y * n + x], 0);
      EXPECT_GE(Q[y * n + x], 0);
    }
  sobelOrient3x3(horizontal.data(), P.data(), Q.data(), n, n);
  for (int y = 1; y < n - 1; ++y)
    for (int x = 1; x < n - 1; ++x) {
      EXPECT_EQ(P[y * n + x], 0);
      EXPECT_LE(Q[y * n + x], 0);
    }
}

// ---- window rule and orientation maps ------------------------------------------------

TEST(WindowOrientation, RuleOfTheTensorSums) {
  struct Case {
    int32_t sp, sq;
    int o;
  } cases[] = {
      {0, 0, 135},     // flat: fastArctan(0, 0) = 0
      {0, 1000, 90},   // vertical ridges
      {0, -1000, 0},   // horizontal ridges
      {1000, 0, 135},  // gradient down-right: ridge up-right
      {-1000, 0, 45},  // gradient up-right: ridge down-right
  };
  for (const Case& c : cases) EXPECT_EQ(orientOfWindow(c.sp, c.sq), c.o) << c.sp << "," << c.sq;
  // Sweeps a 25 x 25 grid over all four quadrants, including the origin and both axes, where a
  // wrong sign or a swapped argument changes the result.
  for (int32_t sp = -3000; sp <= 3000; sp += 250)
    for (int32_t sq = -3000; sq <= 3000; sq += 250) {
      const int o = orientOfWindow(sp, sq);
      ASSERT_GE(o, 0);
      ASSERT_LE(o, 179);
      ASSERT_EQ(o, RefOrient(sp, sq));
    }
}

TEST_F(OrientTest, MapsEqualTheNaiveWindowSums) {
  // The sizes include images smaller than the window: for 6 x 4 with radius 9 each window covers
  // the whole image, so all pixels get the same orientation.
  struct Case {
    int rows, cols, radius;
  } cases[] = {{48, 48, 6}, {36, 64, 6}, {17, 9, 3}, {5, 7, 1}, {6, 4, 9}};
  for (const Case& c : cases) {
    const Bytes img = RandomPlane<uint8_t>(c.rows * c.cols, 0, 255, c.rows * 100 + c.cols);
    const Bytes ref = RefOrientMap(img, c.rows, c.cols, c.radius);
    const int dcols = 2 * c.cols, drows = 2 * c.rows;
    // 255 cannot be a result, as orientations end at 179, so a pixel left unwritten fails the
    // comparison.
    Bytes box(ref.size(), 255), ex(ref.size(), 255), cv(ref.size(), 255);
    // The argument order differs: getOrientMap_BOX and getOrientMapCv take columns before rows,
    // getOrientMapEx rows before columns. All are integers, so a swap compiles and shows only on
    // images that are not square.
    getOrientMap_BOX(img.data(), c.cols, c.rows, box.data(), dcols, drows, c.radius);
    getOrientMapEx(img.data(), c.rows, c.cols, ex.data(), drows, dcols, c.radius);
    getOrientMapCv(img.data(), c.cols, c.rows, cv.data(), dcols, drows, c.radius);
    EXPECT_EQ(box, ref) << c.rows << "x" << c.cols << " r" << c.radius;
    EXPECT_EQ(ex, ref) << c.rows << "x" << c.cols << " r" << c.radius;
    EXPECT_EQ(cv, ref) << c.rows << "x" << c.cols << " r" << c.radius;
  }
}

TEST_F(OrientTest, MapsWriteTwoByTwoBlocksIntoRowsOfTheGivenLength) {
  // A row of the map needs 2 * 5 = 10 cells and the stride is 13, so the last three cells of each
  // row must keep the fill value 222.
  const int rows = 6, cols = 5, stride = 13;
  const Bytes img = RandomPlane<uint8_t>(rows * cols, 0, 255, 3);
  const Bytes ref = RefOrientMap(img, rows, cols, 2);
  for (int which = 0; which < 3; ++which) {
    Bytes dst(stride * 2 * rows, 222);
    if (which == 0) getOrientMap_BOX(img.data(), cols, rows, dst.data(), stride, 2 * rows, 2);
    if (which == 1) getOrientMapEx(img.data(), rows, cols, dst.data(), 2 * rows, stride, 2);
    if (which == 2) getOrientMapCv(img.data(), cols, rows, dst.data(), stride, 2 * rows, 2);
    for (int y = 0; y < 2 * rows; ++y)
      for (int x = 0; x < stride; ++x) {
        const uint8_t want = x < 2 * cols ? ref[y * 2 * cols + x] : 222;
        ASSERT_EQ(dst[y * stride + x], want) << which << ": " << y << "," << x;
      }
  }
}

TEST_F(OrientTest, GratingsGiveTheirRidgeAngle) {
  // The checked area starts at source pixel r + 1 = 7, whose window covers 1 to 13, and ends at
  // 40, whose window ends at 46. Both miss the outermost pixels 0 and 47, where the tensor is 0.
  const int n = 48, r = 6;
  for (int phi : {0, 20, 45, 60, 90, 110, 135, 160}) {
    const Bytes img = Grating(n, n, phi, 6.0);
    Bytes map(4 * n * n);
    getOrientMap_BOX(img.data(), n, n, map.data(), 2 * n, 2 * n, r);
    // Away from the image border, where the window lies inside the image.
    for (int y = 2 * (r + 1); y < 2 * (n - r - 1); ++y)
      for (int x = 2 * (r + 1); x < 2 * (n - r - 1); ++x)
        ASSERT_LE(AngleDistance(map[y * 2 * n + x], phi), 3)
            << "phi " << phi << " at " << y << "," << x << " got " << int(map[y * 2 * n + x]);
  }
}

TEST_F(OrientTest, DiagonalsAreToldApart) {
  // 45 degrees runs down to the right, 135 up to the right (rows downwards).
  const int n = 32;
  Bytes down(n * n), up(n * n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // The 64 keeps the dividend positive, as x - y goes down to -31. Without it, division
      // towards zero would make the stripe around x = y wider than the others.
      down[y * n + x] = ((x - y + 64) / 3) % 2 ? 220 : 30;
      up[y * n + x] = ((x + y) / 3) % 2 ? 220 : 30;
    }
  Bytes m45(4 * n * n), m135(4 * n * n);
  getOrientMap_BOX(down.data(), n, n, m45.data(), 2 * n, 2 * n, 6);
  getOrientMap_BOX(up.data(), n, n, m135.data(), 2 * n, 2 * n, 6);
  // Row 32, column 32 of a map 64 wide: 32 * 64 + 32 = 2080.
  const int c = (n / 2) * 2 * (2 * n) + n;  // the centre of the full-size map
  EXPECT_LE(AngleDistance(m45[c], 45), 3) << int(m45[c]);
  EXPECT_LE(AngleDistance(m135[c], 135), 3) << int(m135[c]);
}

TEST_F(OrientTest, FlatAndStripedImagesGiveTheListedOrientations) {
  const int n = 16;
  Bytes flat(n * n, 77), vertical(n * n), horizontal(n * n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      vertical[y * n + x] = x % 4 < 2 ? 200 : 20;
      horizontal[y * n + x] = y % 4 < 2 ? 200 : 20;
    }
  struct Case {
    const Bytes* img;
    int o;
  } cases[] = {{&flat, 135}, {&vertical, 90}, {&horizontal, 0}};
  // The whole map is compared, border included. Windows cut off by the border lose terms, but P
  // stays 0 and Q keeps its sign, and the angle depends on nothing else here.
  for (const Case& c : cases) {
    Bytes map(4 * n * n);
    getOrientMap_BOX(c.img->data(), n, n, map.data(), 2 * n, 2 * n, 6);
    EXPECT_EQ(map, Bytes(4 * n * n, static_cast<uint8_t>(c.o)));
  }
}

// ---- enhancement -------------------------------------------------------------------

TEST_F(OrientTest, EnhancementEqualsTheNaivePassesAndBothVariantsAgree) {
  // The last three sizes are narrower or lower than a line of seven taps, so taps fall outside at
  // every pixel for some directions.
  struct Case {
    int rows, cols;
  } cases[] = {{96, 96}, {72, 128}, {5, 3}, {1, 9}, {7, 1}};
  for (const Case& c : cases) {
    const int n = c.rows * c.cols;
    const Bytes img = RandomPlane<uint8_t>(n, 0, 255, n);
    const Bytes map = RandomPlane<uint8_t>(n, 0, 180, n + 1);
    const Bytes ref = RefGabor(img, c.rows, c.cols, map);
    // Both functions overwrite their image, so each gets its own copy of the source. They take
    // columns before rows.
    Bytes a = img, b = img;
    gaborEx(a.data(), c.cols, c.rows, map.data());
    gabor(b.data(), c.cols, c.rows, map.data());
    EXPECT_EQ(a, ref) << c.rows << "x" << c.cols;
    EXPECT_EQ(b, ref) << c.rows << "x" << c.cols;
  }
}

TEST_F(OrientTest, EnhancementKeepsAFlatImage) {
  // The mean of equal values is v, and the second pass gives v * W / W = v whatever taps are cut
  // off, so the border must stay flat as well. The value 0 takes the S < 1 path, and 1 is the
  // smallest value that does not.
  const int rows = 20, cols = 24;
  const Bytes map = RandomPlane<uint8_t>(rows * cols, 0, 179, 5);
  for (int v : {0, 1, 128, 255}) {
    Bytes img(rows * cols, static_cast<uint8_t>(v));
    gaborEx(img.data(), cols, rows, map.data());
    EXPECT_EQ(img, Bytes(rows * cols, static_cast<uint8_t>(v))) << v;
  }
}

TEST_F(OrientTest, EnhancementAtTheImageCornerUsesOnlyTheTapsInside) {
  // One row, vertical ridges: pass 1 sees only the centre; pass 2 runs
  // horizontally and at x = 0 only taps 3 .. 6 (weights 9, 3, -1, -3) count.
  Bytes img = {100, 50, 20, 10, 0, 0, 0, 0};
  // 90 degrees is step 6, so the first pass runs vertically and the second uses step (6 + 6) % 12
  // = 0, along the row.
  const Bytes map(img.size(), 90);
  gaborEx(img.data(), 8, 1, map.data());
  // The sum is 900 + 150 - 20 - 30 = 1000 and the weights inside add up to 8, so the pixel becomes
  // 125. Dividing by the full weight of 7 would give 142.
  EXPECT_EQ(img[0], (9 * 100 + 3 * 50 - 20 - 3 * 10) / 8);
}

TEST_F(OrientTest, OrientationsAbove180AreReadAs180) {
  const int rows = 12, cols = 12;
  const Bytes img = RandomPlane<uint8_t>(rows * cols, 0, 255, 11);
  Bytes map = RandomPlane<uint8_t>(rows * cols, 0, 255, 12);
  Bytes clamped = map;
  // The limit matters because larger values would otherwise wrap to another direction: 255 gives
  // (262 / 15) % 12 = 5, whereas 180 gives 0.
  for (auto& o : clamped) o = std::min<uint8_t>(o, 180);
  Bytes a = img, b = img, ref = img;
  gaborEx(a.data(), cols, rows, map.data());
  gabor(b.data(), cols, rows, map.data());
  gaborEx(ref.data(), cols, rows, clamped.data());
  EXPECT_EQ(a, ref);
  EXPECT_EQ(b, ref);
}

// ---- Sobel kernels -----------------------------------------------------------------

TEST_F(OrientTest, SobelKernelsOfTheListedSizes) {
  struct Case {
    int n;
    std::vector<int32_t> kx, ky;
  } cases[] = {
      {3, {1, -2, 1}, {1, 2, 1}},
      {5, {1, 0, -2, 0, 1}, {1, 4, 6, 4, 1}},
      {7, {1, 2, -1, -4, -1, 2, 1}, {1, 6, 15, 20, 15, 6, 1}},
  };
  // The float kernels must hold the same whole numbers without scaling. Integers this small are
  // exact in a float, so plain equality is a valid test.
  for (const Case& c : cases) {
    std::vector<int32_t> kx(c.n), ky(c.n);
    std::vector<float> fx(c.n), fy(c.n);
    getSobelKernels(kx.data(), ky.data(), c.n);
    getSobelKernelsf(fx.data(), fy.data(), c.n);
    EXPECT_EQ(kx, c.kx) << c.n;
    EXPECT_EQ(ky, c.ky) << c.n;
    for (int i = 0; i < c.n; ++i) {
      EXPECT_EQ(fx[i], static_cast<float>(c.kx[i]));
      EXPECT_EQ(fy[i], static_cast<float>(c.ky[i]));
    }
  }
}

TEST_F(OrientTest, SobelKernelsAreBinomialsAndTheirSecondDifference) {
  // Goes up to n = 21, where the largest entry of ky is C(20, 10) = 184,756.
  for (int n = 3; n <= 21; n += 2) {
    // ky = C(n - 1, j); kx = C(n - 3, .) convolved with (1, -2, 1).
    std::vector<int64_t> c1(n, 0), c3(n, 0);
    c1[0] = c3[0] = 1;
    // Builds the row of Pascal's triangle in place. j has to run downwards so that c1[j - 1] still
    // holds the previous row; running upwards would add values already updated.
    for (int r = 1; r <= n - 1; ++r)
      for (int j = r; j > 0; --j) c1[j] += c1[j - 1];
    for (int r = 1; r <= n - 3; ++r)
      for (int j = r; j > 0; --j) c3[j] += c3[j - 1];
    std::vector<int32_t> kx(n), ky(n);
    getSobelKernels(kx.data(), ky.data(), n);
    for (int j = 0; j < n; ++j) {
      // The guards treat entries left of the row as 0. For n = 7 and j = 3 the row is 1, 4, 6, 4,
      // 1, which gives 4 - 2 * 6 + 4 = -4, the middle of the listed kernel.
      const int64_t d = c3[j] - 2 * (j >= 1 ? c3[j - 1] : 0) + (j >= 2 ? c3[j - 2] : 0);
      ASSERT_EQ(ky[j], c1[j]) << n << " " << j;
      ASSERT_EQ(kx[j], d) << n << " " << j;
    }
  }
}

}  // namespace
