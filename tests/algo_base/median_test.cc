// Median filters of 16-bit frames, whole-frame and masked, and their
// dispatchers.
#include "fp_median.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "kernel_test_support.h"

using kernel_test::PoolTest;
using kernel_test::RandomPlane;

namespace {

// Exact median of the (2R + 1)^2 window with clamped (replicated) borders.
int16_t WindowMedian(const std::vector<int16_t>& src, int rows, int cols, int y, int x, int R) {
  std::vector<int16_t> w;
  for (int u = -R; u <= R; ++u) {
    for (int v = -R; v <= R; ++v) {
      w.push_back(src[std::clamp(y + u, 0, rows - 1) * cols + std::clamp(x + v, 0, cols - 1)]);
    }
  }
  std::nth_element(w.begin(), w.begin() + w.size() / 2, w.end());
  return w[w.size() / 2];
}

std::vector<int16_t> MedianReference(const std::vector<int16_t>& src, int rows, int cols, int R,
                                     const uint8_t* mask = nullptr) {
  std::vector<int16_t> out = src;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      if (!mask || mask[y * cols + x]) out[y * cols + x] = WindowMedian(src, rows, cols, y, x, R);
    }
  }
  return out;
}

struct FrameSize {
  int rows, cols;
};
// Frames narrower than one group of eight plus the window, one or two rows or
// columns, and frames wide enough for several groups with an odd remainder.
const FrameSize kSizes[] = {{1, 1}, {1, 7}, {2, 2}, {7, 1}, {3, 20}, {5, 9}, {6, 12},
                            {17, 33}, {96, 96}, {72, 128}};

}  // namespace

class Median : public PoolTest {};

TEST_F(Median, KernelsGiveTheExactMedian) {
  uint32_t seed = 1;
  for (const FrameSize& s : kSizes) {
    // Full signed range, and a narrow range with many equal samples.
    for (int range : {32767, 2}) {
      const auto src = RandomPlane<int16_t>(s.rows * s.cols, -range - (range > 2), range, seed++);
      for (int R : {1, 2}) {
        std::vector<int16_t> dst(src.size(), 0x5A5A);
        (R == 1 ? medianFilter_3x3_s16c1 : medianFilter_5x5_s16c1)(src.data(), dst.data(), s.rows,
                                                                   s.cols);
        ASSERT_EQ(dst, MedianReference(src, s.rows, s.cols, R))
            << s.rows << "x" << s.cols << " R " << R << " range " << range;
      }
    }
  }
}

TEST_F(Median, MaskedKernelsWriteOnlySelectedPixels) {
  uint32_t seed = 50;
  for (const FrameSize& s : kSizes) {
    const auto src = RandomPlane<int16_t>(s.rows * s.cols, -32768, 32767, seed++);
    const auto mask = RandomPlane<uint8_t>(s.rows * s.cols, 0, 3, seed++);  // 3 in 4 selected
    for (int R : {1, 2}) {
      std::vector<int16_t> dst(src.size(), 0x5A5A);
      (R == 1 ? medianFilter_3x3_s16c1_mask : medianFilter_5x5_s16c1_mask)(
          src.data(), dst.data(), s.rows, s.cols, mask.data());
      auto want = MedianReference(src, s.rows, s.cols, R, mask.data());
      for (size_t i = 0; i < want.size(); ++i) {
        if (!mask[i]) want[i] = 0x5A5A;
      }
      ASSERT_EQ(dst, want) << s.rows << "x" << s.cols << " R " << R;
    }
  }
}

TEST_F(Median, EveryZeroOneWindowOfNineGivesItsMajority) {
  // By the 0-1 principle a compare-exchange network selects the median of
  // any nine values exactly when it does so for all 512 patterns of 0 and 1.
  for (int p = 0; p < 512; ++p) {
    std::vector<int16_t> frame(9);
    int ones = 0;
    for (int i = 0; i < 9; ++i) ones += frame[i] = (p >> i) & 1;
    std::vector<int16_t> out(9);
    medianFilter_3x3_s16c1(frame.data(), out.data(), 3, 3);
    ASSERT_EQ(out[4], ones >= 5 ? 1 : 0) << "pattern " << p;
  }
}

TEST_F(Median, BalancedZeroOneWindowsOfTwentyFiveGiveTheirMajority) {
  // The 0/1 windows of 25 with 12 or 13 ones are the ones where a network
  // that is not an exact selector goes wrong; a random sample of them.
  std::mt19937 gen(2025);
  for (int trial = 0; trial < 20000; ++trial) {
    std::vector<int16_t> frame(25, 0);
    const int ones = 12 + trial % 2;
    for (int i = 0; i < ones; ++i) frame[i] = 1;
    std::shuffle(frame.begin(), frame.end(), gen);
    std::vector<int16_t> out(25);
    medianFilter_5x5_s16c1(frame.data(), out.data(), 5, 5);
    ASSERT_EQ(out[12], ones >= 13 ? 1 : 0) << "trial " << trial;
  }
}

TEST_F(Median, HandWorkedWindows) {
  // Signed ordering: the median of -5, -1, 0, 1, 2, 3, 4, 5, 6 is 2.
  const std::vector<int16_t> signed_frame = {-5, 6, -1, 5, 2, 0, 4, 1, 3};
  std::vector<int16_t> out(9);
  medianFilter_3x3_s16c1(signed_frame.data(), out.data(), 3, 3);
  EXPECT_EQ(out[4], 2);

  // Corner (0, 0): src(0,0) four times, src(0,1) and src(1,0) twice, src(1,1)
  // once: {0, 10 x4, 20 x2, 30 x2} has median 10.
  const std::vector<int16_t> corner = {10, 20, 900, 30, 0, 900, 900, 900, 900};
  medianFilter_3x3_s16c1(corner.data(), out.data(), 3, 3);
  EXPECT_EQ(out[0], 10);

  // A single outlier in a flat frame disappears under both windows; the
  // masked filter that selects only it changes nothing else.
  for (int k : {3, 5}) {
    std::vector<int16_t> flat(8 * 11, 100);
    flat[4 * 11 + 6] = 32767;
    std::vector<uint8_t> mask(flat.size(), 0);
    mask[4 * 11 + 6] = 1;
    std::vector<int16_t> whole(flat.size()), masked = flat;
    EXPECT_EQ(cv_medianFilter_s16c1(flat.data(), whole.data(), 8, 11, k), 1);
    EXPECT_EQ(cv_medianFilter_s16c1_mask(masked.data(), masked.data(), 8, 11, k, 0, mask.data()), 1);
    EXPECT_EQ(whole, std::vector<int16_t>(flat.size(), 100)) << k;
    EXPECT_EQ(masked, std::vector<int16_t>(flat.size(), 100)) << k;
  }
}

TEST_F(Median, DispatchersSelectTheWindowAndAgreeInPlace) {
  // k = 0, 1, 7 copy; 2 acts as 3; 4 acts as 5.
  const struct {
    int k, R;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 0}, {7, 0}, {9, 0}};
  uint32_t seed = 90;
  for (const FrameSize& s : {FrameSize{1, 1}, FrameSize{2, 30}, FrameSize{24, 19}}) {
    const auto src = RandomPlane<int16_t>(s.rows * s.cols, -32768, 32767, seed++);
    const auto mask = RandomPlane<uint8_t>(s.rows * s.cols, 0, 1, seed++);
    for (const auto& c : cases) {
      const auto want = c.R ? MedianReference(src, s.rows, s.cols, c.R) : src;
      const auto want_masked = c.R ? MedianReference(src, s.rows, s.cols, c.R, mask.data()) : src;
      std::vector<int16_t> dst(src.size(), 0x5A5A), inplace = src;
      ASSERT_EQ(cv_medianFilter_s16c1(src.data(), dst.data(), s.rows, s.cols, c.k), 1);
      ASSERT_EQ(cv_medianFilter_s16c1(inplace.data(), inplace.data(), s.rows, s.cols, c.k), 1);
      EXPECT_EQ(dst, want) << "k " << c.k;
      EXPECT_EQ(inplace, want) << "in place k " << c.k;

      std::vector<int16_t> mdst(src.size(), 0x5A5A), minplace = src;
      ASSERT_EQ(cv_medianFilter_s16c1_mask(src.data(), mdst.data(), s.rows, s.cols, c.k, 0,
                                           mask.data()),
                1);
      ASSERT_EQ(cv_medianFilter_s16c1_mask(minplace.data(), minplace.data(), s.rows, s.cols, c.k,
                                           123, mask.data()),
                1);
      EXPECT_EQ(mdst, want_masked) << "masked k " << c.k;
      EXPECT_EQ(minplace, want_masked) << "masked in place k " << c.k;
    }
  }
}

TEST_F(Median, DispatchersRefuseBadArgumentsWithoutWriting) {
  std::vector<int16_t> src(16, 7), dst(16, -1);
  const std::vector<uint8_t> mask(16, 1);
  const std::vector<int16_t> untouched(16, -1);
  EXPECT_EQ(cv_medianFilter_s16c1(nullptr, dst.data(), 4, 4, 3), -1);
  EXPECT_EQ(cv_medianFilter_s16c1(src.data(), nullptr, 4, 4, 3), -1);
  EXPECT_EQ(cv_medianFilter_s16c1(src.data(), dst.data(), 0, 4, 3), -1);
  EXPECT_EQ(cv_medianFilter_s16c1(src.data(), dst.data(), 4, 0, 3), -1);
  EXPECT_EQ(cv_medianFilter_s16c1(src.data(), dst.data(), 4, 4, -1), -1);
  EXPECT_EQ(cv_medianFilter_s16c1_mask(nullptr, dst.data(), 4, 4, 3, 0, mask.data()), -1);
  EXPECT_EQ(cv_medianFilter_s16c1_mask(src.data(), nullptr, 4, 4, 3, 0, mask.data()), -1);
  EXPECT_EQ(cv_medianFilter_s16c1_mask(src.data(), dst.data(), -2, 4, 3, 0, mask.data()), -1);
  EXPECT_EQ(cv_medianFilter_s16c1_mask(src.data(), dst.data(), 4, -2, 3, 0, mask.data()), -1);
  EXPECT_EQ(cv_medianFilter_s16c1_mask(src.data(), dst.data(), 4, 4, -1, 0, mask.data()), -1);
  EXPECT_EQ(cv_medianFilter_s16c1_mask(src.data(), dst.data(), 4, 4, 3, 0, nullptr), -1);
  EXPECT_EQ(dst, untouched);
}

TEST_F(Median, InPlaceWithoutATemporaryFrameFailsUnwritten) {
  // The pool cannot hold a 30 x 30 frame: in place gives -1 and leaves the
  // frame as it was; into a separate frame no pool memory is needed.
  ResetPool(1024);
  const auto src = RandomPlane<int16_t>(30 * 30, -500, 500, 3);
  const std::vector<uint8_t> mask(src.size(), 1);
  auto frame = src;
  EXPECT_EQ(cv_medianFilter_s16c1(frame.data(), frame.data(), 30, 30, 3), -1);
  EXPECT_EQ(cv_medianFilter_s16c1_mask(frame.data(), frame.data(), 30, 30, 5, 0, mask.data()), -1);
  EXPECT_EQ(frame, src);
  std::vector<int16_t> dst(src.size());
  EXPECT_EQ(cv_medianFilter_s16c1(src.data(), dst.data(), 30, 30, 3), 1);
  EXPECT_EQ(dst, MedianReference(src, 30, 30, 1));
}
