// The matching engine's work-image chain on windows of real fingerprints:
// half-size reduction, box-window orientation map, Gabor enhancement. Every
// plane is its own exactly sized block, so the sanitizer build catches any
// access outside it.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "fp_linear.h"
#include "fp_orient.h"
#include "kernel_test_support.h"

namespace {

using kernel_test::FingerprintWindow;
using kernel_test::PoolTest;

using Bytes = std::vector<uint8_t>;

// Field order is top, left, rows, cols, so {110, 80, 72, 128} is a window 72 rows high and 128
// columns wide.
struct Window {
  const char* image;
  int top, left, rows, cols;
};

// Keep rows and cols even, since the test halves both, and keep some non-square windows: with 96 x
// 96 alone, swapped dimensions would go unnoticed.
constexpr Window kWindows[] = {
    {"DB3_B/101_1.pgm", 100, 100, 96, 96}, {"DB3_B/104_3.pgm", 60, 120, 96, 96},
    {"DB3_B/108_6.pgm", 150, 80, 96, 96},  {"DB1_B/102_2.pgm", 140, 150, 96, 96},
    {"DB3_B/103_2.pgm", 110, 80, 72, 128}, {"DB3_B/110_8.pgm", 40, 150, 72, 128},
    {"DB1_B/106_4.pgm", 150, 120, 72, 128},
};

class WorkImageTest : public PoolTest, public ::testing::WithParamInterface<Window> {};

TEST_P(WorkImageTest, ChainStaysInsideItsPlanesAndItsVariantsAgree) {
  const Window& w = GetParam();
  const Bytes img = FingerprintWindow(w.image, w.top, w.left, w.rows, w.cols);
  // Fatal, because the calls below read rows x cols bytes from this block.
  ASSERT_EQ(img.size(), static_cast<size_t>(w.rows) * w.cols) << w.image;
  const int hrows = w.rows / 2, hcols = w.cols / 2;

  // A 72 x 128 window gives 36 x 64 = 2304 bytes here, while the maps keep the full 9216.
  Bytes half(static_cast<size_t>(hrows) * hcols);
  zoomImage(img.data(), w.cols, w.rows, half.data(), hcols, hrows, 2);
  Bytes map(img.size()), mapEx(img.size()), mapCv(img.size());
  getOrientMap_BOX(half.data(), hcols, hrows, map.data(), w.cols, w.rows, 6);
  // This variant takes rows before columns, unlike its two siblings.
  getOrientMapEx(half.data(), hrows, hcols, mapEx.data(), w.rows, w.cols, 6);
  getOrientMapCv(half.data(), hcols, hrows, mapCv.data(), w.cols, w.rows, 6);
  // Stops the test before an out-of-range orientation reaches the Gabor filters.
  for (uint8_t o : map) ASSERT_LE(o, 179);
  EXPECT_EQ(mapEx, map);
  EXPECT_EQ(mapCv, map);

  // Both filters work in place, so each gets its own copy and img stays unchanged for the last
  // check.
  Bytes enhanced = img, older = img;
  gaborEx(enhanced.data(), w.cols, w.rows, map.data());
  gabor(older.data(), w.cols, w.rows, map.data());
  EXPECT_EQ(older, enhanced);
  // Without this, two filters that did nothing would still agree.
  EXPECT_NE(enhanced, img);
}

INSTANTIATE_TEST_SUITE_P(RealWindows, WorkImageTest, ::testing::ValuesIn(kWindows),
                         [](const ::testing::TestParamInfo<Window>& info) {
                           // Test names allow no slash or dot and must be unique: the first window
                           // becomes DB3_B_101_1_pgm_96x96, so a second window of equal size from
                           // one image would clash.
                           std::string name = info.param.image;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name + "_" + std::to_string(info.param.rows) + "x" +
                                  std::to_string(info.param.cols);
                         });

}  // namespace
