// Keypoints follow the print: a shift by whole pixels moves them by exactly
// as much, a quarter turn of the pixels turns their positions and adds a
// quarter turn to their orientations, and their descriptors stay close.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "quillon_detector.h"
#include "quillon_patch_support.h"

namespace {

constexpr const char* kPrint = "fvc2002/DB3_B/101_1.pgm";

struct Keys {
  gCruxPoint kp[kMaxKeyPoints];
  int32_t n = 0;
};

Keys Detect(const std::vector<uint8_t>& px) {
  Keys k;
  qtest::Plane img = qtest::ImageOf(px, 96, 96);
  EXPECT_TRUE(Harris(img.get(), k.kp, &k.n, 2));
  // Below the limit every keypoint of the window is there, whatever the
  // scan order.
  EXPECT_LT(k.n, kMaxKeyPoints) << "pick a window with fewer keypoints";
  return k;
}

bool Interior(const gCruxPoint& k) {
  const int x = k.dx >> 8, y = k.dy >> 8;
  return x >= 24 && x <= 71 && y >= 24 && y <= 71;
}

TEST(Covariance, ShiftByWholePixelsMovesKeypointsExactly) {
  const fp_test::Pgm print = qtest::StretchedPrint(kPrint);
  ASSERT_FALSE(print.empty());
  const int sx = 7, sy = 5;
  const Keys a = Detect(qtest::Cut(print, 100, 100));
  const Keys b = Detect(qtest::Cut(print, 100 + sy, 100 + sx));
  int interior = 0, exact = 0, close = 0;
  for (int i = 0; i < a.n; ++i) {
    if (!Interior(a.kp[i])) continue;
    ++interior;
    int best = 999;
    for (int j = 0; j < b.n; ++j) {
      if (b.kp[j].dx != a.kp[i].dx - sx * 256 || b.kp[j].dy != a.kp[i].dy - sy * 256) continue;
      if (b.kp[j].ori != a.kp[i].ori) continue;
      best = std::min(best, qtest::Hamming(a.kp[i], b.kp[j]));
    }
    exact += best < 999;
    close += best <= 24;
  }
  ASSERT_GE(interior, 15);
  EXPECT_GE(exact * 10, interior * 9) << "interior keypoints move by exactly the shift";
  EXPECT_GE(close * 10, interior * 8) << "and keep their descriptors";
}

TEST(Covariance, QuarterTurnTurnsPositionsAndOrientations) {
  const fp_test::Pgm print = qtest::StretchedPrint(kPrint);
  ASSERT_FALSE(print.empty());
  const std::vector<uint8_t> px = qtest::Cut(print, 100, 100);
  // Counter-clockwise on the screen: pixel (x, y) goes to (y, 95 - x).
  std::vector<uint8_t> turned(px.size());
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 96; ++x) turned[(95 - x) * 96 + y] = px[y * 96 + x];
  const Keys a = Detect(px);
  const Keys b = Detect(turned);
  int interior = 0, partnered = 0, close = 0;
  for (int i = 0; i < a.n; ++i) {
    if (!Interior(a.kp[i])) continue;
    ++interior;
    const int32_t wx = a.kp[i].dy, wy = 95 * 256 - a.kp[i].dx;
    bool found = false;
    int best = 999;
    for (int j = 0; j < b.n; ++j) {
      const int32_t ex = b.kp[j].dx - wx, ey = b.kp[j].dy - wy;
      if (ex * ex + ey * ey > 65535) continue;
      int32_t turn = (b.kp[j].ori - a.kp[i].ori) % 25736;
      if (turn < 0) turn += 25736;
      if (turn < 6434 - 214 || turn > 6434 + 214) continue;
      found = true;
      best = std::min(best, qtest::Hamming(a.kp[i], b.kp[j]));
    }
    partnered += found;
    close += best <= 48;
  }
  // The levels keep the even pixels of the doubled base, so they sample the
  // capture a quarter pixel up and left of its pixels; a quarter turn moves
  // that offset to another corner, and some weak extrema and second
  // orientation peaks come and go (28 interior keypoints, 19 partnered on
  // this window).  Transposition keeps the offset and is exact (below).
  ASSERT_GE(interior, 15);
  EXPECT_GE(partnered * 10, interior * 6);
  EXPECT_GE(close * 10, interior * 6) << "descriptors are turned with the keypoint";
}

TEST(Covariance, TranspositionMirrorsPositionsAndOrientations) {
  const fp_test::Pgm print = qtest::StretchedPrint(kPrint);
  ASSERT_FALSE(print.empty());
  for (int top : {60, 100, 140}) {
    SCOPED_TRACE("window at row " + std::to_string(top));
    const std::vector<uint8_t> px = qtest::Cut(print, top, 100);
    std::vector<uint8_t> mirrored(px.size());
    for (int y = 0; y < 96; ++y)
      for (int x = 0; x < 96; ++x) mirrored[x * 96 + y] = px[y * 96 + x];
    const Keys a = Detect(px);
    const Keys b = Detect(mirrored);
    int interior = 0, partnered = 0;
    for (int i = 0; i < a.n; ++i) {
      if (!Interior(a.kp[i])) continue;
      ++interior;
      // (x, y) goes to (y, x); a gradient angle t becomes pi/2 - t, and ori
      // (the negated angle) becomes -ori - pi/2.
      bool found = false;
      for (int j = 0; j < b.n && !found; ++j) {
        const int32_t ex = b.kp[j].dx - a.kp[i].dy, ey = b.kp[j].dy - a.kp[i].dx;
        int32_t turn = (b.kp[j].ori + a.kp[i].ori + 6434) % 25736;
        if (turn < -12868) turn += 25736;
        if (turn >= 12868) turn -= 25736;
        found = ex * ex + ey * ey <= 4096 && turn >= -60 && turn <= 60;
      }
      partnered += found;
    }
    ASSERT_GE(interior, 15);
    EXPECT_GE(partnered * 100, interior * 95);
  }
}

}  // namespace
