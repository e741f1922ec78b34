// Structuring elements, dilation and erosion.
#include "fp_morph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel_test_support.h"

using kernel_test::PoolTest;
using kernel_test::RandomPlane;
using kernel_test::Reflect101;

namespace {

// Renders the element as digit strings so that a mismatch prints as a picture. A cell still
// holding the test's prefill of 9 shows up as '9' and fails the comparison, so cells that should
// be 0 must really be written.
std::vector<std::string> Rows(const std::vector<uint8_t>& e, int rows, int cols) {
  std::vector<std::string> out;
  for (int i = 0; i < rows; ++i) {
    std::string s;
    for (int j = 0; j < cols; ++j) s += static_cast<char>('0' + e[i * cols + j]);
    out.push_back(s);
  }
  return out;
}

// Maximum (or minimum) over the window rows y - (kr >> 1) .. and columns
// x - (kc >> 1) .., both reflected.
std::vector<uint8_t> MorphReference(const std::vector<uint8_t>& src, int rows, int cols, int kr,
                                    int kc, bool max) {
  std::vector<uint8_t> out(src.size());
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      // 0 and 255 are the neutral start values of a byte maximum and minimum, so the first sample
      // replaces them or equals them.
      int best = max ? 0 : 255;
      for (int u = 0; u < kr; ++u) {
        for (int v = 0; v < kc; ++v) {
          // The anchor is kr / 2, kc / 2: a size of 5 covers offsets -2 to 2, a size of 4 covers
          // -2 to 1. Indices can lie far outside: 25 rows over a one-row image ask for rows -12 to
          // 12.
          const int s = src[Reflect101(y + u - kr / 2, rows) * cols + Reflect101(x + v - kc / 2, cols)];
          best = max ? std::max(best, s) : std::min(best, s);
        }
      }
      out[y * cols + x] = static_cast<uint8_t>(best);
    }
  }
  return out;
}

}  // namespace

// Shape 0 fills the rectangle, 1 draws a cross and 2 an ellipse. For even sizes the centre is rows
// / 2, cols / 2, which makes the figures lopsided: the 4 x 6 ellipse has its tip in column 3 and
// no matching tip at the bottom, and the 4 x 3 cross has its bar in row 2.
TEST(StructuringElement, Shapes) {
  const struct {
    int rows, cols;
    uint32_t shape;
    std::vector<std::string> want;
  } cases[] = {
      {5, 5, 2, {"00100", "11111", "11111", "11111", "00100"}},
      {7, 7, 2, {"0001000", "0111110", "1111111", "1111111", "1111111", "0111110", "0001000"}},
      {4, 6, 2, {"000100", "111111", "111111", "111111"}},
      {5, 5, 1, {"00100", "00100", "11111", "00100", "00100"}},
      {4, 3, 1, {"010", "010", "111", "010"}},
      {3, 4, 0, {"1111", "1111", "1111"}},
      // An undefined shape leaves a single cell set.
      {3, 4, 7, {"1000", "0000", "0000"}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> e(c.rows * c.cols, 9);
    getStructuringMorpho(e.data(), c.rows, c.cols, c.shape);
    EXPECT_EQ(Rows(e, c.rows, c.cols), c.want) << c.rows << "x" << c.cols << " shape " << c.shape;
  }
}

// With a side of 1 or 0 the buffer keeps its old contents, so a caller that wants such an element
// has to fill it beforehand. Comparing all 8 cells also catches writes past the requested size.
TEST(StructuringElement, SingleRowOrColumnIsLeftAlone) {
  for (const auto& size : {std::pair{1, 5}, std::pair{5, 1}, std::pair{1, 1}, std::pair{0, 4}}) {
    std::vector<uint8_t> e(8, 9);
    getStructuringMorpho(e.data(), size.first, size.second, 0);
    EXPECT_EQ(e, std::vector<uint8_t>(8, 9));
  }
}

class Morphology : public PoolTest {};

TEST_F(Morphology, MatchesTheWindowReferenceInAndOutOfPlace) {
  // Rows longer than 256 pixels, images with fewer rows or columns than the
  // window reaches, odd and even windows.
  const struct {
    int rows, cols;
  } sizes[] = {{96, 96}, {72, 128}, {3, 300}, {2, 5}, {1, 1}, {9, 2}, {17, 23}};
  const struct {
    int kr, kc;
  } windows[] = {{1, 1}, {3, 3}, {5, 5}, {10, 10}, {25, 25}, {1, 7}, {4, 1}, {2, 6}, {20, 15}};
  // 25 x 25 cells are enough for the largest window, so one buffer serves each window size.
  const std::vector<uint8_t> element(25 * 25, 1);
  uint32_t seed = 1;
  for (const auto& s : sizes) {
    for (const auto& w : windows) {
      const auto src = RandomPlane<uint8_t>(s.rows * s.cols, 0, 255, seed++);
      for (bool max : {true, false}) {
        auto op = max ? dilate : erode;
        const auto want = MorphReference(src, s.rows, s.cols, w.kr, w.kc, max);
        std::vector<uint8_t> dst(src.size(), 0x5A);
        op(src.data(), s.rows, s.cols, dst.data(), element.data(), w.kr, w.kc);
        ASSERT_EQ(dst, want) << (max ? "dilate " : "erode ") << s.rows << "x" << s.cols << " by "
                             << w.kr << "x" << w.kc;
        // The expected image is the same in place, so no output pixel may overwrite a source pixel
        // that a later window still reads.
        auto inplace = src;
        op(inplace.data(), s.rows, s.cols, inplace.data(), element.data(), w.kr, w.kc);
        ASSERT_EQ(inplace, want) << "in place";
      }
    }
  }
}

// Three different shapes of one size must dilate alike: the window is the full rectangle and the
// element contributes only its dimensions. MorphReference relies on the same rule, as it takes no
// element at all.
TEST_F(Morphology, ElementCellsAreNotRead) {
  const auto src = RandomPlane<uint8_t>(20 * 20, 0, 255, 77);
  std::vector<uint8_t> rect(25, 1), ellipse(25), cross(25);
  getStructuringMorpho(ellipse.data(), 5, 5, 2);
  getStructuringMorpho(cross.data(), 5, 5, 1);
  std::vector<uint8_t> a(src.size()), b(src.size()), c(src.size());
  dilate(src.data(), 20, 20, a.data(), rect.data(), 5, 5);
  dilate(src.data(), 20, 20, b.data(), ellipse.data(), 5, 5);
  dilate(src.data(), 20, 20, c.data(), cross.data(), 5, 5);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
}

// The dilation grows the square from 5..34 to 3..36 and the stripe from 48..51 to 46..53. The
// erosion window spans offsets -5 to 4, so the square shrinks to 8..32, while no ten columns fit
// into the eight of the stripe.
TEST_F(Morphology, ClosingAForegroundMask) {
  // Dilate 5 x 5 then erode 10 x 10, in place, as the mask is closed before
  // feature extraction: a one-pixel hole in a large area is filled, a stripe
  // 4 pixels wide (8 after the dilation) disappears.
  const int rows = 40, cols = 60;
  std::vector<uint8_t> mask(rows * cols, 0);
  for (int y = 5; y < 35; ++y) {
    for (int x = 5; x < 35; ++x) mask[y * cols + x] = 255;
    for (int x = 48; x < 52; ++x) mask[y * cols + x] = 255;
  }
  mask[20 * cols + 20] = 0;
  // Only the first 25 of the 100 cells are set below; the erosion gets the same buffer for its 10
  // x 10 window, which works because cell values do not matter.
  std::vector<uint8_t> element(10 * 10);
  getStructuringMorpho(element.data(), 5, 5, 0);
  dilate(mask.data(), rows, cols, mask.data(), element.data(), 5, 5);
  erode(mask.data(), rows, cols, mask.data(), element.data(), 10, 10);
  EXPECT_EQ(mask[20 * cols + 20], 255);
  for (int y = 0; y < rows; ++y) {
    for (int x = 40; x < cols; ++x) ASSERT_EQ(mask[y * cols + x], 0) << y << "," << x;
  }
}

TEST_F(Morphology, ReflectedColumnAtTheLeftBorder) {
  // kc = 4 reaches two columns left and one right; column -2 reflects to
  // column 2, so a dark pixel in column 2 darkens columns 0 to 4.
  std::vector<uint8_t> row(8, 200);
  row[2] = 10;
  const uint8_t element[16] = {};
  // At x = 0 the window reads columns -2, -1, 0, 1, reflected to 2, 1, 0, 1, and finds the 10. At
  // x = 4 it reads 2 to 5 and still finds it; at x = 5 it starts at column 3 and gives 200.
  erode(row.data(), 1, 8, row.data(), element, 1, 4);
  const std::vector<uint8_t> want = {10, 10, 10, 10, 10, 200, 200, 200};
  EXPECT_EQ(row, want);
}

TEST_F(Morphology, BadArgumentsAndShortPoolLeaveDestinationUntouched) {
  const auto src = RandomPlane<uint8_t>(30 * 30, 0, 255, 5);
  const std::vector<uint8_t> element(25, 1);
  const std::vector<uint8_t> untouched(src.size(), 0x33);
  // One destination is shared by the calls below, so a write by any of them is still there when it
  // is compared.
  auto dst = untouched;
  dilate(nullptr, 30, 30, dst.data(), element.data(), 3, 3);
  dilate(src.data(), 30, 30, nullptr, element.data(), 3, 3);
  dilate(src.data(), 30, 30, dst.data(), nullptr, 3, 3);
  erode(src.data(), 0, 30, dst.data(), element.data(), 3, 3);
  erode(src.data(), 30, -1, dst.data(), element.data(), 3, 3);
  erode(src.data(), 30, 30, dst.data(), element.data(), 0, 3);
  erode(src.data(), 30, 30, dst.data(), element.data(), 3, 0);
  EXPECT_EQ(dst, untouched);
  // The arguments are valid from here on; only memory is short, with 512 bytes against a frame of
  // 900 pixels.
  ResetPool(512);
  dilate(src.data(), 30, 30, dst.data(), element.data(), 5, 5);
  erode(src.data(), 30, 30, dst.data(), element.data(), 5, 5);
  EXPECT_EQ(dst, untouched);
}
