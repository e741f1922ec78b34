// The separable filter engine against a plain two-pass reference filter.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "quillon_convert.h"
#include "quillon_filter.h"
#include "quillon_test_support.h"

namespace {

// The kernel rows as the table gives them.
const std::vector<std::vector<int32_t>> kRows = {
    {1, 418, 12647, 39401, 12647, 418, 1},
    {2, 139, 2672, 15740, 28427, 15740, 2672, 139, 2},
    {2, 58, 790, 5087, 15548, 22563, 15548, 5087, 790, 58, 2},
    {3, 50, 419, 2168, 7007, 14163, 17908, 14163, 7007, 2168, 419, 50, 3},
    {1, 10, 69, 353, 1336, 3759, 7870, 12261, 14213, 12261, 7870, 3759, 1336, 353, 69, 10, 1},
    {1, 5, 29, 117, 395, 1100, 2543, 4880, 7774, 10278, 11281, 10278, 7774, 4880, 2543, 1100,
     395, 117, 29, 5, 1},
    {21845, 21845, 21845},
    {3571, 16004, 26386, 16004, 3571},
};

// A table row keeps its tap count in slot 0, the taps from slot 1 and zeros up to slot 29. Row 0,
// for instance, has 7 in slot 0, its taps in slots 1 to 7 and zeros from slot 8 on.
TEST(QuillonFilterTable, KernelRows) {
  for (size_t k = 0; k < kRows.size(); ++k) {
    ASSERT_EQ(gaussian_kernel_tab0[k][0], int32_t(kRows[k].size())) << "row " << k;
    for (size_t i = 0; i < kRows[k].size(); ++i)
      EXPECT_EQ(gaussian_kernel_tab0[k][i + 1], kRows[k][i]) << "row " << k << " tap " << i;
    for (size_t i = kRows[k].size() + 1; i < 30; ++i) EXPECT_EQ(gaussian_kernel_tab0[k][i], 0);
  }
  // The tap sum decides how much a constant plane loses to truncation. Row 0 gives 2 x (1 + 418 +
  // 12647) + 39401 = 65533, three short of one in Q16, while row 7 gives exactly 65536.
  EXPECT_EQ(std::accumulate(kRows[0].begin(), kRows[0].end(), 0), 65533);
  EXPECT_EQ(std::accumulate(kRows[7].begin(), kRows[7].end(), 0), 65536);
  EXPECT_EQ(MAGIC_VAL, 1124007936);
  EXPECT_EQ(MAGIC_MASK, int32_t(0xFFFF0000u));
}

// Mirror without repeating the edge (reflect-101) or with it (reflect), by
// the periodic extension of the line.
int32_t Mirror(int32_t p, int32_t len, bool repeatEdge) {
  // A single element has a reflect-101 period of 2 x 1 - 2 = 0, which the modulo below could not
  // divide by.
  if (len == 1) return 0;
  const int64_t period = repeatEdge ? 2 * int64_t(len) : 2 * int64_t(len) - 2;
  // The remainder of a negative position is negative in C++, so the period is added and the sum
  // reduced again. For p = -10 and len = 96 without edge repeat the period is 190 and q becomes
  // 180.
  int64_t q = ((p % period) + period) % period;
  // The second half of a period runs backwards: q = 180 gives 190 - 180 = 10. With the edge
  // repeated, p = -1 has period 192 and q = 191, and the extra 1 brings it to position 0 instead
  // of 1.
  if (q >= len) q = period - q - (repeatEdge ? 1 : 0);
  return int32_t(q);
}

TEST(QuillonFilterBorder, Interpolation) {
  struct Case {
    int32_t p, len, type, want;
  };
  // The case {-5, 3} needs more than one reflection: the period is 4, q is 3 and the result 1.
  // BORDER_CONSTANT has no source position to give, so -1 is expected.
  const Case cases[] = {
      {-1, 96, BORDER_REFLECT_101, 1}, {96, 96, BORDER_REFLECT_101, 94},
      {-1, 96, BORDER_REFLECT, 0},     {96, 96, BORDER_REFLECT, 95},
      {-7, 1, BORDER_REFLECT_101, 0},  {5, 1, BORDER_REFLECT, 0},
      {-10, 96, BORDER_REFLECT_101, 10}, {105, 96, BORDER_REFLECT_101, 85},
      {40, 96, BORDER_REFLECT_101, 40}, {-5, 3, BORDER_REFLECT_101, 1},
      {-1, 5, BORDER_REPLICATE, 0},    {9, 5, BORDER_REPLICATE, 4},
      {-1, 5, BORDER_WRAP, 4},         {-1, 5, BORDER_CONSTANT, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(borderInterpolate(c.p, c.len, c.type), c.want) << c.p << " " << c.len << " " << c.type;
  // The short lengths make positions from -60 to 159 bounce between the edges many times, which a
  // single reflection would not resolve.
  for (int32_t len : {1, 2, 3, 7, 96})
    for (int32_t p = -60; p < 160; ++p) {
      ASSERT_EQ(borderInterpolate(p, len, BORDER_REFLECT_101), Mirror(p, len, false)) << p << "/" << len;
      ASSERT_EQ(borderInterpolate(p, len, BORDER_REFLECT), Mirror(p, len, true)) << p << "/" << len;
    }
}

// The reference: truncated Q16 row pass into 32-bit sums, then the truncated
// Q16 column pass, over the reflect-101 mirrored plane.
std::vector<uint16_t> Reference(const std::vector<uint16_t>& src, int cols, int rows, int k) {
  const auto& K = kRows[k];
  const int n = int(K.size()), a = n / 2;
  std::vector<uint32_t> mid(size_t(cols) * rows);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // The sum needs the full unsigned range. The largest tap sum in kRows is 65536, so the worst
      // case is 65536 x 65535 = 4294901760, which still fits 32 bits but would overflow a signed
      // sum.
      uint32_t s = 0;
      for (int i = 0; i < n; ++i) s += uint32_t(K[i]) * src[size_t(y) * cols + Mirror(x + i - a, cols, false)];
      // The fraction is dropped here, before the column pass. Keeping it until the end would give
      // different low bits from the expected two truncations. The result is at most 65535, so the
      // column sums keep the same bound.
      mid[size_t(y) * cols + x] = s >> 16;
    }
  std::vector<uint16_t> out(size_t(cols) * rows);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      uint32_t s = 0;
      for (int i = 0; i < n; ++i) s += uint32_t(K[i]) * mid[size_t(Mirror(y + i - a, rows, false)) * cols + x];
      out[size_t(y) * cols + x] = uint16_t(s >> 16);
    }
  return out;
}

// A 16-bit plane with the given elements.
gIpImage* Plane16(const std::vector<uint16_t>& px, int cols, int rows) {
  // The caller owns the plane and frees it with freeMatData. The copy length comes from px and not
  // from the plane, so px must not hold more than cols x rows elements.
  gIpImage* m = mallocMatData(cols, rows, 2);
  GR_MEMORYCOPY(m->data, px.data(), px.size() * 2);
  return m;
}

std::vector<uint16_t> Elements(const gIpImage* m) {
  // The size is taken from the header at the time of the call and the rows are read as packed,
  // without looking at step.
  const auto* p = reinterpret_cast<const uint16_t*>(m->data);
  return std::vector<uint16_t>(p, p + size_t(m->cols) * m->rows);
}

// Every kernel row, in place and out of place, on planes wider and narrower,
// taller and shorter than the kernel, down to one row or column.
TEST(QuillonFilterEngine, MatchesTheTwoPassReference) {
  const struct {
    int cols, rows;
  } shapes[] = {{96, 96}, {37, 23}, {1, 1}, {1, 40}, {40, 1}, {2, 3}, {3, 2}, {5, 30}, {30, 5}, {192, 11}};
  std::mt19937 rng(99);
  for (const auto& sh : shapes) {
    for (int k = 0; k < 8; ++k) {
      std::vector<uint16_t> px(size_t(sh.cols) * sh.rows);
      // About half the elements span all 16 bits; the others are multiples of 256, the form that
      // widened 8-bit pixels have.
      for (auto& p : px) p = uint16_t(rng() % 2 ? rng() : (rng() % 256) << 8);
      const auto want = Reference(px, sh.cols, sh.rows, k);
      SCOPED_TRACE(testing::Message() << sh.cols << "x" << sh.rows << " row " << k);

      gIpImage* src = Plane16(px, sh.cols, sh.rows);
      gIpImage* dst = mallocMatData(sh.cols, sh.rows, 2);
      ASSERT_TRUE(quillonGB(src, dst, cvSize(-1, -1), k));
      EXPECT_EQ(Elements(dst), want);
      EXPECT_EQ(Elements(src), px);
      EXPECT_EQ(src->dataType, 2);
      EXPECT_EQ(dst->dataType, 2);

      // The in-place run comes last because it overwrites src. It must give the same result, so no
      // row may be overwritten while the kernel still needs its old values.
      ASSERT_TRUE(quillonGB(src, src, cvSize(-1, -1), k));
      EXPECT_EQ(Elements(src), want);
      EXPECT_EQ(src->dataType, 2);
      freeMatData(src);
      freeMatData(dst);
    }
  }
}

TEST(QuillonFilterEngine, ConstantPlanes) {
  // Kernel row 0 (tap sum 65533) takes 65280 to 65277 in the row pass.
  FilterEngine* e = createGaussianFilter(2, 2, cvSize(-1, -1), 0);
  ASSERT_NE(e, nullptr);
  // Four outputs of a 7-tap kernel read 4 + 6 = 10 elements, as the row filter takes a row that
  // already has its borders.
  std::vector<uint16_t> row(7 + 3, 65280);
  std::vector<uint32_t> out(4, 0);
  rowFilterOperator(e, reinterpret_cast<const uint8_t*>(row.data()),
                    reinterpret_cast<uint8_t*>(out.data()), 4, 1);
  EXPECT_EQ(out, std::vector<uint32_t>(4, 65277));
  releaseFilterEngine(e);

  // Whole planes: row 0 loses once more in the column pass, row 7 (tap sum
  // 65536) keeps the plane.
  const struct {
    int k;
    uint16_t in, want;
  } cases[] = {{0, 65280, 65274}, {7, 65280, 65280}, {7, 12345, 12345}, {6, 65535, 65533}};
  // Row 6 shows both losses at full scale: its taps sum to 65535, so 65535 x 65535 >> 16 = 65534
  // after the row pass and 65534 x 65535 >> 16 = 65533 after the column pass.
  for (const auto& c : cases) {
    gIpImage* p = Plane16(std::vector<uint16_t>(20 * 9, c.in), 20, 9);
    ASSERT_TRUE(quillonGB(p, p, cvSize(-1, -1), c.k));
    EXPECT_EQ(Elements(p), std::vector<uint16_t>(20 * 9, c.want)) << "row " << c.k;
    freeMatData(p);
  }
}

// On a 96-pixel row the 21 taps of row 5 reach mirrored positions 1 .. 10 on
// the left and 94 .. 85 on the right: an impulse at 10 reaches output 0
// through taps 0 (position -10) and 20, one at 85 output 95 through taps 0
// and 20 (position 105): (1 + 1) x 65535 >> 16 = 1 in the row pass.
TEST(QuillonFilterEngine, WideKernelReadsMirroredPositions) {
  for (int at : {10, 85}) {
    std::vector<uint16_t> px(96, 0);
    px[at] = 65535;
    gIpImage* p = Plane16(px, 96, 1);
    ASSERT_TRUE(quillonGB(p, p, cvSize(-1, -1), 5));
    const auto got = Elements(p);
    const int edge = at == 10 ? 0 : 95;
    FilterEngine* e = createGaussianFilter(2, 2, cvSize(-1, -1), 5);
    // The engine must be started for this row width before its border fields are checked below.
    ASSERT_EQ(start_opencv(e, cvSize(96, 1), cvRect(0, 0, 96, 1), -1), 0);
    std::vector<uint16_t> bordered(96 + 20);
    // Index i stands for position i - 10, so the ten mirrored elements on either side are filled
    // by hand for the direct row filter call.
    for (int i = 0; i < 116; ++i) bordered[i] = px[Mirror(i - 10, 96, false)];
    std::vector<uint32_t> mid(96);
    rowFilterOperator(e, reinterpret_cast<const uint8_t*>(bordered.data()),
                      reinterpret_cast<uint8_t*>(mid.data()), 96, 1);
    EXPECT_EQ(e->dx1, 10);
    EXPECT_EQ(e->dx2, 10);
    // The table is indexed and valued in bytes, two per 16-bit pixel. Left border pixels take
    // places 0 to 9 and right ones 10 to 19, so position 105 is found at 19 x 2 and holds 85 x 2 =
    // 170.
    EXPECT_EQ(e->borderTab[0], 10 * 2);       // position -10 reads 10
    EXPECT_EQ(e->borderTab[9 * 2], 1 * 2);    // position -1 reads 1
    EXPECT_EQ(e->borderTab[10 * 2], 94 * 2);  // position 96 reads 94
    EXPECT_EQ(e->borderTab[19 * 2], 85 * 2);  // position 105 reads 85
    // This is checked on the row pass because the value does not survive the column pass: with one
    // row all taps read the same element, and 1 x 65525 >> 16 = 0.
    EXPECT_EQ(mid[edge], 1u);
    EXPECT_EQ(got, Reference(px, 96, 1, 5));
    releaseFilterEngine(e);
    freeMatData(p);
  }
}

TEST(QuillonFilterEngine, BoxAndSmoothingEntries) {
  std::mt19937 rng(4);
  std::vector<uint16_t> px(24 * 17);
  for (auto& p : px) p = uint16_t(rng());
  gIpImage* src = Plane16(px, 24, 17);
  gIpImage* dst = mallocMatData(24, 17, 2);
  ASSERT_TRUE(quillonf2D(src, dst, nullptr));
  EXPECT_EQ(Elements(dst), Reference(px, 24, 17, 6));
  ASSERT_TRUE(quillonFI(src, dst, nullptr));
  EXPECT_EQ(Elements(dst), Reference(px, 24, 17, 7));
  freeMatData(src);
  freeMatData(dst);
}

// A larger destination takes the source's shape; a smaller one, a kernel
// row outside 0..7 or a plane without elements is refused untouched.
TEST(QuillonFilterEngine, ShapesAndRefusals) {
  std::vector<uint16_t> px(10 * 6, 1000);
  gIpImage* src = Plane16(px, 10, 6);
  gIpImage* big = mallocMatData(20, 20, 2);
  ASSERT_TRUE(quillonGB(src, big, cvSize(-1, -1), 2));
  EXPECT_EQ(big->cols, 10);
  EXPECT_EQ(big->rows, 6);
  // The step follows the new width: 10 columns of 2 bytes, not the 40 bytes of the original 20
  // columns.
  EXPECT_EQ(big->step, 20);
  EXPECT_EQ(big->dataType, 2);

  gIpImage* small = mallocMatData(10, 5, 2);
  // Known contents let the check after the refusals show that nothing was written.
  GR_MEMSET(small->data, 0, size_t(small->dataSize));
  gIpImage* empty = mallocMatData(0, 6, 2);
  const struct {
    gIpImage* s;
    gIpImage* d;
    int k;
  } refused[] = {{src, small, 1}, {src, big, -1}, {src, big, 8}, {empty, big, 1},
                 {nullptr, big, 1}, {src, nullptr, 1}};
  // By now big has the source's 10 x 6 shape, so rows -1 and 8 are refused for the kernel row and
  // not for the size.
  for (const auto& c : refused) {
    EXPECT_FALSE(quillonGB(c.s, c.d, cvSize(-1, -1), c.k)) << c.k;
  }
  EXPECT_EQ(small->cols, 10);
  EXPECT_EQ(small->rows, 5);
  EXPECT_EQ(small->dataType, 2);
  EXPECT_EQ(Elements(small), std::vector<uint16_t>(50, 0));
  EXPECT_EQ(src->dataType, 2);
  freeMatData(src);
  freeMatData(big);
  freeMatData(small);
  freeMatData(empty);
}

TEST(QuillonFilterMemory, FailedAllocationsLeaveNothingBehind) {
  std::vector<uint16_t> px(30 * 20);
  // The product passes 65535 from i = 68 on and wraps, which spreads the values over the 16-bit
  // range.
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint16_t(i * 977);
  gIpImage* src = Plane16(px, 30, 20);
  gIpImage* dst = mallocMatData(30, 20, 2);
  for (int k : {0, 5, 7}) {
    SCOPED_TRACE(k);
    const int n = qtest::ForEachAllocationFailure(
        [&] { return quillonGB(src, dst, cvSize(-1, -1), k); },
        [&] {
          EXPECT_EQ(src->dataType, 2);
          EXPECT_EQ(dst->dataType, 2);
          EXPECT_EQ(Elements(src), px);
        });
    // The same count is expected for 7, 21 and 5 taps, so it must not depend on the kernel length.
    // A change to the number of allocations in the filter path has to be matched here.
    EXPECT_EQ(n, 11);
  }
  freeMatData(src);
  freeMatData(dst);
}

TEST(QuillonConvert, GrayAndBack) {
  std::vector<uint8_t> px(7 * 5);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 37);
  gIpImage* img = generateImage(px.data(), 7, 5);
  gIpImage* wide = mallocMatData(7, 5, 2);
  gIpImage* back = mallocMatData(7, 5, 1);
  imToGray(img, wide);
  for (size_t i = 0; i < px.size(); ++i)
    ASSERT_EQ(reinterpret_cast<uint16_t*>(wide->data)[i], px[i] * 256) << i;
  // Element 3 is 111 x 256 = 28416 and becomes 28671. Dropping the low byte gives 111 again, where
  // rounding would give 112.
  reinterpret_cast<uint16_t*>(wide->data)[3] |= 0xFF;  // the low byte is dropped
  imToChar(wide, back);
  EXPECT_EQ(std::vector<uint8_t>(back->data, back->data + back->dataSize), px);

  // A destination with room for fewer elements gets only those.
  gIpImage* part = mallocMatData(3, 1, 2);
  imToGray(img, part);
  EXPECT_EQ(reinterpret_cast<uint16_t*>(part->data)[2], px[2] * 256);
  gIpImage* part8 = mallocMatData(7, 5, 1);
  // The marker differs from px[3] = 111, so an element written past the three that part holds
  // would show at index 3.
  GR_MEMSET(part8->data, 0xAA, 35);
  imToChar(part, part8);
  EXPECT_EQ(part8->data[2], px[2]);
  EXPECT_EQ(part8->data[3], 0xAA);
  for (gIpImage* m : {img, wide, back, part, part8}) freeMatData(m);
}

}  // namespace
