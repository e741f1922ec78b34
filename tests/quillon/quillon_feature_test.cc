// Patch feature extraction: the binary image, the brightness marks and their
// order, the whole extraction on real windows, its memory and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quillon_feature.h"
#include "quillon_filter.h"
#include "quillon_patch_support.h"
#include "quillon_result.h"
#include "quillon_test_support.h"

namespace {

using qtest::Elems;
using qtest::NewPlane;
using qtest::Plane;

constexpr const char* kPrint = "fvc2002/DB3_B/101_1.pgm";

TEST(Binarisation, ThresholdBitOrderAndWidth) {
  struct Case {
    const char* what;
    int cols;
    uint8_t fill;
    int brightX;  // one pixel of 255 in row 2, or -1
    int wantCols;
    uint8_t wantFill;
  };
  // The threshold is strict: 201 sets a bit and 200 does not. Only whole groups of 8 pixels become
  // bytes, so 100 columns give 12 bytes, and 7 columns give an image with 0 columns and still 4
  // rows, not a null pointer.
  const Case cases[] = {
      {"all 255", 96, 255, -1, 12, 0xFF},
      {"all 201", 96, 201, -1, 12, 0xFF},
      {"all 200", 96, 200, -1, 12, 0x00},
      {"pixel 13 is bit 5 of byte 1", 96, 0, 13, 12, 0x00},
      {"a trailing group of 4 is dropped", 100, 255, -1, 12, 0xFF},
      {"fewer than 8 columns", 7, 255, -1, 0, 0x00},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> px(size_t(c.cols) * 4, c.fill);
    if (c.brightX >= 0) px[2 * c.cols + c.brightX] = 255;
    Plane img = qtest::ImageOf(px, c.cols, 4);
    Plane bw(binaryzationImg(img.get()));
    ASSERT_NE(bw, nullptr) << c.what;
    EXPECT_EQ(bw->cols, c.wantCols) << c.what;
    EXPECT_EQ(bw->rows, 4) << c.what;
    for (int r = 0; r < 4; ++r)
      for (int j = 0; j < bw->cols; ++j) {
        uint8_t want = c.wantFill;
        // bit_id is indexed from 1: pixel 13 is in byte 13 / 8 = 1 and uses entry 13 % 8 + 1 = 6.
        if (c.brightX >= 0 && r == 2 && j == c.brightX / 8) want = uint8_t(bit_id[c.brightX % 8 + 1]);
        EXPECT_EQ(bw->data[r * bw->cols + j], want) << c.what << " byte " << j << " row " << r;
      }
  }
  // The loop above takes its expected value from the same table, so the entry itself is pinned
  // here.
  EXPECT_EQ(bit_id[6], 32);
}

gCruxPoint At(int x, int y, int16_t flag = 0) {
  gCruxPoint k{};
  // Positions are 8.8 fixed point and read with a shift that rounds down: x = -1 is stored as -156
  // and still reads as -1.
  k.dx = int16_t(x * 256 + 100);  // the fraction is ignored
  k.dy = int16_t(y * 256 + 200);
  k.flag = flag;
  return k;
}

TEST(BrightnessMark, FivePixelSumAndClampedCross) {
  // A 5 x 5 capture of 100 with some pixels changed.
  struct Case {
    const char* what;
    int x, y;
    std::vector<std::pair<int, uint8_t>> pixels;  // index y * 5 + x, value
    int16_t want;
  };
  // The limit lies between 644 and 645. For x = -1 the column is clamped after each step of the
  // cross, so the centre, left, right and upper reads all hit pixel 0: 4 x 137 + 100 = 648 is
  // bright. Clamping the centre first would read pixel 1 on the right and give 3 x 137 + 200 =
  // 611, which is dark.
  const Case cases[] = {
      {"sum 644 is dark", 2, 2, {{12, 132}, {11, 128}, {13, 128}, {7, 128}, {17, 128}}, 0},
      {"sum 645 is bright", 2, 2, {{12, 133}, {11, 128}, {13, 128}, {7, 128}, {17, 128}}, 1},
      // At a corner the cross reads the corner three times: 3 x 148 + 2 x 100.
      {"corner, sum 644", 0, 0, {{0, 148}}, 0},
      {"corner, sum 647", 0, 0, {{0, 149}}, 1},
      {"last column and row", 4, 4, {{24, 149}}, 1},
      {"a negative position clamps to column 0", -1, 0, {{0, 137}}, 1},  // 4 x 137 + 100
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> px(25, 100);
    for (auto [i, v] : c.pixels) px[i] = v;
    Plane img = qtest::ImageOf(px, 5, 5);
    // The flag starts at 7, so a mark that was never written matches neither 0 nor 1.
    gCruxPoint k = At(c.x, c.y, 7);
    MarkBrightness(img.get(), &k, 1);
    EXPECT_EQ(k.flag, c.want) << c.what;
  }
}

TEST(BrightnessMark, DarkKeypointsMoveToTheFront) {
  struct Case {
    std::vector<int16_t> flags;
    std::vector<int> wantOrder;  // the original places, after the reorder
    int zeros;
  };
  // The order is not stable: the first bright keypoint changes places with the last dark one until
  // the two ends meet. In 1, 0, 1, 0 places 0 and 3 are swapped, giving 3, 1, 2, 0, where a stable
  // partition would give 1, 3, 0, 2.
  const Case cases[] = {
      {{1, 0, 1, 0}, {3, 1, 2, 0}, 2},
      {{0, 0, 1, 1}, {0, 1, 2, 3}, 2},
      {{1, 1, 1}, {0, 1, 2}, 0},
      {{0, 0}, {0, 1}, 2},
      {{1, 0, 0, 0, 1}, {3, 1, 2, 0, 4}, 3},
      {{}, {}, 0},
  };
  for (const Case& c : cases) {
    std::vector<gCruxPoint> kp;
    // The x position holds the original place, which lets the order be read back after the swaps.
    for (size_t i = 0; i < c.flags.size(); ++i) kp.push_back(At(int(i), 0, c.flags[i]));
    EXPECT_EQ(DarkFirst(kp.data(), int32_t(kp.size())), c.zeros);
    std::vector<int> order;
    for (const gCruxPoint& k : kp) order.push_back(k.dx >> 8);
    EXPECT_EQ(order, c.wantOrder);
  }
}

TEST(FeatureExtraction, RealWindowGivesAConsistentPatch) {
  const std::vector<uint8_t> px = qtest::PrintWindow(kPrint, 102, 102);
  constexpr size_t n96 = 96 * 96;
  ASSERT_EQ(px.size(), n96);
  Plane img = qtest::ImageOf(px, 96, 96);
  qtest::Patch patch = qtest::EmptyPatch();
  // Counters from an earlier life and an old binary image are replaced.
  patch->type = 2;
  patch->recognize_freq = 9;
  patch->relative_id = 4;
  patch->bw_ims = mallocMatData(3, 3, 1);
  // Counted while the old binary image is still allocated: the new image takes its place, so an
  // unchanged count means that the old one was freed.
  const size_t blocks = GR_heapStats().liveBlocks;
  ASSERT_EQ(ComputeFeaturePoint(img.get(), patch.get()), GR_SUCCESS);
  EXPECT_EQ(GR_heapStats().liveBlocks, blocks) << "the old binary image is released";
  ASSERT_NE(patch->bw_ims, nullptr);
  EXPECT_EQ(patch->bw_ims->cols, 12);
  EXPECT_EQ(patch->bw_ims->rows, 96);
  EXPECT_GT(patch->keyPointNum, 20);
  EXPECT_LE(patch->keyPointNum, 180);
  EXPECT_EQ(patch->type, 0);
  EXPECT_EQ(patch->recognize_freq, 0);
  EXPECT_EQ(patch->relative_id, 0);
  // The binary image of the 3 x 3 box-filtered capture, computed here: a
  // row pass and a column pass of taps 21845 (Q16, truncated) over mirrored
  // borders, on pixels x 256.
  auto mirror = [](int p) { return p < 0 ? -p : p > 95 ? 190 - p : p; };
  std::vector<uint32_t> rowPass(n96);
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 96; ++x) {
      uint32_t sum = 0;
      // The largest sum, 3 x 21845 x 65280 = 4278124800, still fits in 32 unsigned bits.
      for (int d = -1; d <= 1; ++d) sum += 21845u * (px[y * 96 + mirror(x + d)] * 256u);
      rowPass[y * 96 + x] = sum >> 16;
    }
  // The column pass needs the row below, so it starts only after the row pass has filled the whole
  // window.
  int ones = 0, wrong = 0;
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 96; ++x) {
      uint32_t sum = 0;
      for (int d = -1; d <= 1; ++d) sum += 21845u * rowPass[mirror(y + d) * 96 + x];
      // Three taps add up to 65535, not 65536, so each pass loses a little: a flat 201 goes from
      // 51456 to 51455 to 51454, which is 200 after the shift, and its bit stays clear.
      const bool bit = ((sum >> 16) >> 8) > 200;
      ones += bit;
      wrong += bit != bool(patch->bw_ims->data[y * 12 + x / 8] & bit_id[x % 8 + 1]);
    }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(ones, 0);
  int dark = 0;
  for (int k = 0; k < patch->keyPointNum; ++k) {
    const gCruxPoint& kp = patch->keyPoint[k];
    const int x = kp.dx >> 8, y = kp.dy >> 8;
    // These bounds also keep the five reads below inside the window without clamping, so a failure
    // has to stop the test.
    ASSERT_TRUE(x >= 2 && x < 94 && y >= 2 && y < 94) << k;
    // The sum is taken from the unfiltered capture, unlike the binary image above.
    const int sum = px[y * 96 + x - 1] + px[y * 96 + x + 1] + px[y * 96 + x] + px[(y - 1) * 96 + x] +
                    px[(y + 1) * 96 + x];
    EXPECT_EQ(kp.flag, sum > 644 ? 1 : 0) << k;
    EXPECT_EQ(kp.flag, k < patch->zeroIdx ? 0 : 1) << k;
    EXPECT_GE(kp.ori, -12868);
    EXPECT_LT(kp.ori, 12868);
    dark += kp.flag == 0;
  }
  EXPECT_EQ(dark, patch->zeroIdx);
  // Both kinds must occur, or the check of the order around zeroIdx would prove nothing.
  EXPECT_GT(patch->zeroIdx, 0);
  EXPECT_LT(patch->zeroIdx, patch->keyPointNum);
}

TEST(FeatureExtraction, BrightCaptureAndBadArguments) {
  Plane bright = qtest::ImageOf(std::vector<uint8_t>(96 * 96, 255), 96, 96);
  qtest::Patch patch = qtest::EmptyPatch();
  ASSERT_EQ(ComputeFeaturePoint(bright.get(), patch.get()), GR_SUCCESS);
  EXPECT_EQ(patch->keyPointNum, 0);
  EXPECT_EQ(patch->zeroIdx, 0);
  for (int i = 0; i < patch->bw_ims->dataSize; ++i) ASSERT_EQ(patch->bw_ims->data[i], 0xFF);

  EXPECT_EQ(ComputeFeaturePoint(bright.get(), nullptr), GR_BAD_PARAM);
  Plane wide = NewPlane(96, 96, 2);
  // The patch still holds the binary image of the successful call, and a keypoint count is
  // planted, so the failing call has to clear both.
  patch->keyPointNum = 5;
  EXPECT_EQ(ComputeFeaturePoint(wide.get(), patch.get()), GR_BAD_PARAM);
  EXPECT_EQ(patch->keyPointNum, 0);
  EXPECT_EQ(patch->bw_ims, nullptr);
  EXPECT_EQ(ComputeFeaturePoint(nullptr, patch.get()), GR_BAD_PARAM);
  EXPECT_EQ(ComputeFeature(nullptr), nullptr);
}

// The largest heap use of one smoothing of a plane of the given size, over
// the kernel rows given.
size_t FilterPeak(int side, std::initializer_list<int> rows) {
  Plane a = NewPlane(side, side, 2), b = NewPlane(side, side, 2);
  size_t peak = 0;
  for (int k : rows) {
    // Taken with both planes already allocated, so the difference is only what the filter adds.
    const size_t live = GR_heapStats().liveBytes;
    GR_resetHeapStats();
    EXPECT_TRUE(quillonGB(a.get(), b.get(), cvSize(-1, -1), k));
    peak = std::max(peak, GR_heapStats().peakBytes - live);
  }
  return peak;
}

TEST(FeatureExtraction, PeakHeapStaysWithinItsPlanes) {
  const std::vector<uint8_t> px = qtest::PrintWindow(kPrint, 102, 102);
  Plane img = qtest::ImageOf(px, 96, 96);
  const size_t n = 96 * 96;
  // Live together during the scan: the three work images and the binary
  // image, the doubled base, twelve levels, the gradient caches, the 128 x
  // 128 matrix and the scratch keypoint.
  const size_t planes = n * (1 + 2 + 2) + 12 * 96 + 4 * n * 2 + 6 * n * (2 + 4) + n * (1 + 4 + 2) +
                        128 * 128 * 4 + sizeof(gCruxPoint);
  // An allowance for the image headers, which the sum of the planes leaves out.
  const size_t records = 32 * sizeof(gIpImage);
  // The worst filter is measured on both sizes, 96 and the doubled 192. This has to come before
  // the reset below, because FilterPeak resets the same heap statistics.
  const size_t filter = std::max(FilterPeak(96, {1, 2, 3, 4, 5, 6}), FilterPeak(192, {0, 1, 2, 3}));
  qtest::Patch patch = qtest::EmptyPatch();
  const size_t live = GR_heapStats().liveBytes;
  GR_resetHeapStats();
  ASSERT_EQ(ComputeFeaturePoint(img.get(), patch.get()), GR_SUCCESS);
  const GrHeapStats st = GR_heapStats();
  // With n = 9216 the planes come to 582784 bytes plus one gCruxPoint. The lower bound shows that
  // they really are live together, the upper one that nothing else of size is.
  EXPECT_GE(st.peakBytes - live, planes);
  EXPECT_LE(st.peakBytes - live, planes + records + filter);
  EXPECT_EQ(st.liveBytes - live, size_t(12 * 96) + sizeof(gIpImage)) << "only the binary image stays";
}

TEST(FeatureExtraction, EveryAllocationFailureLeavesAPatchWithoutKeypoints) {
  const std::vector<uint8_t> px = qtest::PrintWindow(kPrint, 102, 102);
  Plane img = qtest::ImageOf(px, 96, 96);
  qtest::Patch patch = qtest::EmptyPatch();
  // Shared by both lambdas: the run stores its result here and the check after a failure reads it.
  int32_t result = GR_SUCCESS;
  const int total = qtest::ForEachAllocationFailure(
      [&] {
        result = ComputeFeaturePoint(img.get(), patch.get());
        const bool ok = result == GR_SUCCESS;
        // A successful run leaves its binary image in the patch, so it is released here. After a
        // failure the pointer must already be null, as checked below.
        if (ok) IpImageFree(&patch->bw_ims);
        return ok;
      },
      [&] {
        EXPECT_EQ(result, GR_NO_MEMORY);
        EXPECT_EQ(patch->keyPointNum, 0);
        EXPECT_EQ(patch->zeroIdx, 0);
        EXPECT_EQ(patch->bw_ims, nullptr);
      });
  // A sweep that ended after a few allocations would pass the checks above without reaching the
  // later steps.
  EXPECT_GT(total, 30);
}

}  // namespace
