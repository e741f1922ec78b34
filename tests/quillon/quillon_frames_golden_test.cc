// Golden values of preprocessing over fixed frames of the sensor's frame model
// (seed 1, a window of fvc2002/DB3_B/101_1.pgm): the three bitmaps, the
// difference bitmap, the calibrated frame and the quality gate's answers
// after a calibration and two presses, the second with the cross-strip flag
// set.  Integer code, so they hold under every compiler and sanitizer.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

#include "quillon_frames_support.h"
#include "quillon_quality.h"
#include "quillon_test_support.h"

namespace {

struct Golden {
  uint64_t digest;
  int64_t sum;
  bool operator==(const Golden&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Golden& g) {
  char b[64];
  std::snprintf(b, sizeof b, "{0x%016" PRIx64 "ull, %" PRId64 "}", g.digest, g.sum);
  return os << b;
}
template <typename T>
Golden Of(const T* p) {
  int64_t s = 0;
  for (int i = 0; i < kCaliPixels; ++i) s += p[i];
  return {qtest::Fnv1a(p, sizeof(T) * kCaliPixels), s};
}

TEST(PreprocessGolden, FixedFrames) {
  const auto w = qtest::PrintWindow("fvc2002/DB3_B/101_1.pgm", 102, 102);
  ASSERT_EQ(w.size(), size_t(kCaliPixels));
  const sensorhost::FrameModel m;
  auto rec = qtest::FreshRecord();
  qtest::Calibrate(rec.get(), m);
  qtest::Process(rec.get(), m.finger(w));
  rec->nisHandleCrossStripFlag = 1;
  qtest::Process(rec.get(), m.finger(w));
  EXPECT_EQ(Of(rec->dataBmp), (Golden{0x0c11658b86be3354ull, 1017339}));
  EXPECT_EQ(Of(rec->sito_col_Bmp), (Golden{0xc644a576df9ef8e4ull, 1042115}));
  EXPECT_EQ(Of(rec->sito_row_Bmp), (Golden{0x75427ceda1cea57full, 1036090}));
  EXPECT_EQ(Of(rec->diffBmp), (Golden{0x61c8e73530410197ull, 603780}));
  EXPECT_EQ(Of(rec->caliRes), (Golden{0xcb5614719f177180ull, 12240599}));
  quillonImage im{};
  im.buffer = rec->sito_col_Bmp;
  im.layout = {96, 96, 8, 1, 0};
  int32_t q = -1, v = -1;
  const GR_UNUSUAL_U r = GainQua(&im, rec->diffBmp, &q, &v);
  EXPECT_EQ(q, 97);
  EXPECT_EQ(v, 100);
  EXPECT_EQ(r, GR_SUCCESS);
  im.buffer = rec->dataBmp;
  EXPECT_EQ(GainQua_LoadPreImage(&im, &q, &v), GR_SUCCESS);
  EXPECT_EQ(q, 99);
  EXPECT_EQ(v, 100);
}

}  // namespace
