// Pair matching on windows of real prints: overlapping windows of one print
// match with the transform between them, windows of different fingers do
// not.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "extract_support.h"
#include "fp_extract.h"
#include "fp_matcher.h"
#include "pool_fixture.h"

using namespace extract_test;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kN = 96;

// The n x n window at (left, top) turned by `deg` degrees about its centre:
// window pixel p shows the picture at c + R (p + o - c), with o the window's
// corner and c its centre, sampled bilinearly; ridges bright as the sensor
// pipeline hands them over.
std::vector<uint8_t> TurnedWindow(const Picture& pic, int top, int left, int n, double deg) {
  const double r = deg * kPi / 180.0, cs = std::cos(r), sn = std::sin(r);
  const double cx = left + n / 2.0, cy = top + n / 2.0;
  std::vector<uint8_t> out(static_cast<size_t>(n) * n);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const double dx = left + x - cx, dy = top + y - cy;
      const double sx = cx + cs * dx - sn * dy, sy = cy + sn * dx + cs * dy;
      const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
      const double fx = sx - x0, fy = sy - y0;
      auto at = [&](int yy, int xx) { return static_cast<double>(pic.pixels[static_cast<size_t>(yy) * pic.cols + xx]); };
      const double v = (1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x0 + 1)) +
                       fy * ((1 - fx) * at(y0 + 1, x0) + fx * at(y0 + 1, x0 + 1));
      out[static_cast<size_t>(y) * n + x] = static_cast<uint8_t>(255 - std::lround(v));
    }
  }
  return out;
}

class PrintMatch : public PoolTest {
 protected:
  fpFeature* extract(const std::vector<uint8_t>& pixels) {
    fpImage* image = PoolImage(pixels, kN, kN);
    fpFeature* f = PoolFeature();
    EXPECT_GT(_getFeature(image, f), 0);
    releaseImage(&image);
    return f;
  }

  int match(fpPairMatcherFn fn, fpFeature* probe, fpFeature* ref, int mode = 1) {
    fpObject limits{};
    limits.match_thresh = 0.35f;
    limits.next_match_thresh = 0.2f;
    uint32_t aux = 0;
    return fn(probe, ref, &limits, probe->bin_image, 25, &cnt_, M_, 9, &score_, probe->raw_image,
              nullptr, &aux, mode);
  }

  int32_t cnt_ = 0;
  float score_ = 0;
  float M_[9] = {};
};

// Probe: the window at (left + dx, top + dy) turned by the angle; reference:
// the window at (left, top). The transform maps probe positions p to
// reference positions c + R (p + oB - c) - oA.
TEST_F(PrintMatch, OverlappingWindowsOfOnePrint) {
  const Picture pic = LoadPicture("DB3_B/101_1.pgm");
  ASSERT_FALSE(pic.empty());
  struct {
    int top, left, dx, dy;
    double deg;
  } cases[] = {{100, 100, 10, 6, 0}, {100, 100, 8, -5, 6}, {90, 120, -12, 4, -4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy << " turned " << c.deg);
    fpFeature* ref = extract(SensorWindow(pic, c.top, c.left, kN, kN));
    fpFeature* probe = extract(TurnedWindow(pic, c.top + c.dy, c.left + c.dx, kN, c.deg));
    for (fpPairMatcherFn fn : {feature_match, feature_match_smallarea_80x80}) {
      EXPECT_EQ(match(fn, probe, ref), 1);
      const double r = c.deg * kPi / 180.0;
      const double cx = c.left + c.dx + kN / 2.0, cy = c.top + c.dy + kN / 2.0;
      // Truth at the probe's centre.
      const double px = kN / 2.0, py = kN / 2.0;
      const double qx = cx + std::cos(r) * (px + c.left + c.dx - cx) - std::sin(r) * (py + c.top + c.dy - cy) - c.left;
      const double qy = cy + std::sin(r) * (px + c.left + c.dx - cx) + std::cos(r) * (py + c.top + c.dy - cy) - c.top;
      EXPECT_NEAR(M_[0] * px + M_[1] * py + M_[2], qx, 1.0);
      EXPECT_NEAR(M_[3] * px + M_[4] * py + M_[5], qy, 1.0);
      EXPECT_NEAR(std::atan2(M_[3], M_[0]) * 180.0 / kPi, c.deg, 1.0);
      EXPECT_GE(cnt_, 10);
      EXPECT_LT(score_, 0.2f);
    }
    FreeFeature(probe);
    FreeFeature(ref);
  }
}

// Windows of different fingers do not match.
TEST_F(PrintMatch, WindowsOfDifferentFingers) {
  const char* names[] = {"DB3_B/101_1.pgm", "DB3_B/103_2.pgm", "DB3_B/105_1.pgm", "DB3_B/108_3.pgm"};
  std::vector<fpFeature*> f;
  for (const char* name : names) {
    const Picture pic = LoadPicture(name);
    ASSERT_FALSE(pic.empty()) << name;
    f.push_back(extract(SensorWindow(pic, 100, 100, kN, kN)));
  }
  for (size_t i = 0; i < f.size(); ++i) {
    for (size_t j = 0; j < f.size(); ++j) {
      if (i == j) continue;
      SCOPED_TRACE(testing::Message() << names[i] << " against " << names[j]);
      EXPECT_EQ(match(feature_match, f[i], f[j]), 0);
      EXPECT_EQ(match(feature_match_smallarea_80x80, f[i], f[j]), 0);
    }
  }
  for (fpFeature* x : f) FreeFeature(x);
}

}  // namespace
