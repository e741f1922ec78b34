// Background segmentation: thresholds, closing and their edges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fp_segment.h"
#include "pipeline_support.h"

namespace {

using pipeline_test::CountNonZero;
using pipeline_test::PoolTest;

class SegmentTest : public PoolTest {};

constexpr int kN = 64;

struct Rect {
  int top, left, bottom, right;  // inclusive
};

using Frame = std::vector<int16_t>;

Frame FrameWith(std::initializer_list<Rect> rects, int16_t value, int n = kN) {
  Frame f(n * n, 0);
  for (const Rect& r : rects)
    for (int y = r.top; y <= r.bottom; ++y)
      for (int x = r.left; x <= r.right; ++x) f[y * n + x] = value;
  return f;
}

std::vector<uint8_t> MaskOf(std::initializer_list<Rect> rects, int n = kN) {
  std::vector<uint8_t> m(n * n, 0);
  for (const Rect& r : rects)
    for (int y = r.top; y <= r.bottom; ++y)
      for (int x = r.left; x <= r.right; ++x) m[y * n + x] = 255;
  return m;
}

TEST_F(SegmentTest, GeneralSegmenterShapes) {
  struct Case {
    std::string name;
    Frame frame;
    std::function<void(const std::vector<uint8_t>&)> check;
  };
  // A rectangle at 300 with one brighter pixel (600) elsewhere stretches to
  // 128, foreground; the brightest pixel maps to 255, background.
  auto with_peak = [](Frame f, int y, int x) {
    f[y * kN + x] = 600;
    return f;
  };
  std::vector<Case> cases;
  cases.push_back({"solid rectangle shrinks 3 top-left and 2 bottom-right",
                   with_peak(FrameWith({{20, 20, 39, 39}}, 300), 63, 63),
                   [](const std::vector<uint8_t>& m) {
                     EXPECT_EQ(m, MaskOf({{23, 23, 37, 37}}));
                   }});
  cases.push_back({"5 x 5 object vanishes", with_peak(FrameWith({{20, 20, 24, 24}}, 300), 63, 63),
                   [](const std::vector<uint8_t>& m) { EXPECT_EQ(CountNonZero(m), 0); }});
  cases.push_back({"6 x 6 object keeps one pixel",
                   with_peak(FrameWith({{20, 20, 25, 25}}, 300), 63, 63),
                   [](const std::vector<uint8_t>& m) {
                     EXPECT_EQ(m, MaskOf({{23, 23, 23, 23}}));
                   }});
  cases.push_back({"gap of 19 merges",
                   with_peak(FrameWith({{10, 2, 50, 19}, {10, 39, 50, 56}}, 300), 63, 63),
                   [](const std::vector<uint8_t>& m) {
                     for (int x = 20; x <= 38; ++x) EXPECT_EQ(m[30 * kN + x], 255) << x;
                   }});
  cases.push_back({"gap of 20 stays open",
                   with_peak(FrameWith({{10, 2, 50, 19}, {10, 40, 50, 57}}, 300), 63, 63),
                   [](const std::vector<uint8_t>& m) {
                     EXPECT_EQ(m[30 * kN + 30], 0);
                     EXPECT_EQ(m[30 * kN + 15], 255);
                     EXPECT_EQ(m[30 * kN + 45], 255);
                   }});
  cases.push_back({"flat frame is empty", Frame(kN * kN, 700),
                   [](const std::vector<uint8_t>& m) { EXPECT_EQ(CountNonZero(m), 0); }});
  cases.push_back({"lone brightest pixel inside is closed again",
                   with_peak(FrameWith({{20, 20, 43, 43}}, 300), 31, 31),
                   [](const std::vector<uint8_t>& m) {
                     EXPECT_EQ(m, MaskOf({{23, 23, 41, 41}}));
                   }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> mask(kN * kN, 77);
    fingerBackgroundSegEx(c.frame.data(), kN, kN, mask.data());
    for (uint8_t b : mask) ASSERT_TRUE(b == 0 || b == 255);
    c.check(mask);
  }
}

// Vertical stripes of period 4 (0, 0, 400, 400) inside rect, the rest 0.
Frame Stripes(const Rect& r) {
  Frame f(kN * kN, 0);
  for (int y = r.top; y <= r.bottom; ++y)
    for (int x = r.left; x <= r.right; ++x) f[y * kN + x] = (x / 2) % 2 ? 400 : 0;
  return f;
}

TEST_F(SegmentTest, Segmenter5771) {
  std::vector<uint8_t> mask(kN * kN, 77);
  // Rows that differ only by an offset leave no residual.
  Frame rows(kN * kN);
  for (int y = 0; y < kN; ++y)
    for (int x = 0; x < kN; ++x) rows[y * kN + x] = static_cast<int16_t>(100 + 37 * y);
  fingerBackgroundSegEx5771(rows.data(), kN, kN, mask.data());
  EXPECT_EQ(CountNonZero(mask), 0);

  // Texture well inside: foreground there, nothing within 7 pixels of the
  // border.
  const Frame inner = Stripes({20, 20, 43, 43});
  fingerBackgroundSegEx5771(inner.data(), kN, kN, mask.data());
  EXPECT_EQ(mask[32 * kN + 32], 255);
  for (int y = 0; y < kN; ++y)
    for (int x = 0; x < kN; ++x)
      if (y < 7 || x < 7 || y >= kN - 7 || x >= kN - 7) {
        ASSERT_EQ(mask[y * kN + x], 0) << y << "," << x;
      }

  // Texture over the whole frame: the border ring is background before the
  // closing, and the dilation sets it again.
  const Frame full = Stripes({0, 0, kN - 1, kN - 1});
  fingerBackgroundSegEx5771(full.data(), kN, kN, mask.data());
  EXPECT_EQ(CountNonZero(mask), kN * kN);
}

TEST_F(SegmentTest, FixedThresholdAndVarianceSegmenters) {
  std::vector<uint8_t> mask(kN * kN, 77);
  // Negative samples are background, 50 is the first foreground level.
  Frame negative(kN * kN, -300);
  fingerBackgroundSeg(negative.data(), kN, kN, mask.data());
  EXPECT_EQ(CountNonZero(mask), 0);
  for (int16_t level : {49, 50}) {
    Frame f = FrameWith({{10, 10, 50, 50}}, level);
    for (auto& v : f) v = v ? v : static_cast<int16_t>(-1000);
    fingerBackgroundSeg(f.data(), kN, kN, mask.data());
    EXPECT_EQ(mask[30 * kN + 30], level >= 50 ? 255 : 0) << level;
  }

  // A checkerboard of 100 and 100 + d: a 7 x 7 window holds 25 and 24 of
  // each, variance 600 d^2 / 2401: 143.9 for d = 24, 156.2 for d = 25. The
  // frame already spans 0 .. 255, so the stretch keeps it.
  for (int d : {24, 25}) {
    Frame f(kN * kN, 100);
    for (int y = 16; y < 48; ++y)
      for (int x = 16; x < 48; ++x) f[y * kN + x] = static_cast<int16_t>((x + y) % 2 ? 100 + d : 100);
    f[0] = 0;
    f[kN * kN - 1] = 255;
    fingerSegment(f.data(), kN, kN, mask.data());
    EXPECT_EQ(mask[32 * kN + 32], d == 25 ? 255 : 0) << d;
  }
  Frame uniform(kN * kN, 321);
  fingerSegment(uniform.data(), kN, kN, mask.data());
  EXPECT_EQ(CountNonZero(mask), 0);

  std::vector<uint8_t> untouched(kN * kN, 77);
  fingerSegment(nullptr, kN, kN, untouched.data());
  EXPECT_EQ(untouched, std::vector<uint8_t>(kN * kN, 77));
  fingerSegment(uniform.data(), kN, kN, nullptr);
}

// Coverage of a window of a print (ridges bright), made independently of
// the segmenters: pixels with ridge pixels (brighter than `level`) making up
// at least a tenth of their (2 R + 1)^2 neighbourhood, cut to the window.
std::vector<uint8_t> Coverage(const std::vector<uint8_t>& w, int n, int R = 5, int level = 40) {
  std::vector<uint8_t> m(w.size(), 0);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      int ridge = 0, cnt = 0;
      for (int yy = std::max(0, y - R); yy <= std::min(n - 1, y + R); ++yy)
        for (int xx = std::max(0, x - R); xx <= std::min(n - 1, x + R); ++xx) {
          ridge += w[yy * n + xx] > level;
          ++cnt;
        }
      m[y * n + x] = 10 * ridge >= cnt ? 255 : 0;
    }
  }
  return m;
}

TEST_F(SegmentTest, RealWindowsHalfOffThePrintMatchTheirCoverage) {
  const int n = 96;
  for (const auto& place : pipeline_test::HalfOff()) {
    SCOPED_TRACE(place.print);
    const auto cap = pipeline_test::Capture(place.print, place.top, place.left, n, n);
    const auto win = pipeline_test::Window8(place.print, place.top, place.left, n, n);
    ASSERT_FALSE(cap.empty());
    std::vector<uint8_t> mask(n * n, 0);
    fingerBackgroundSegEx(cap.data(), n, n, mask.data());
    const auto cover = Coverage(win, n);
    int inter = 0, uni = 0;
    for (int i = 0; i < n * n; ++i) {
      inter += mask[i] && cover[i];
      uni += mask[i] || cover[i];
    }
    ASSERT_GT(uni, 0);
    const double iou = double(inter) / uni;
    EXPECT_GE(iou, 0.85) << "IoU " << iou << ", mask " << CountNonZero(mask) << ", cover "
                         << CountNonZero(cover);
    EXPECT_GT(CountNonZero(mask), n * n / 4);
    EXPECT_LT(CountNonZero(mask), n * n * 3 / 4 + n * n / 8);
  }
}

}  // namespace
