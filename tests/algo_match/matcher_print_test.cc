// Matching on windows of real prints: overlapping windows of one print
// match with the transform between them, windows of different fingers do
// not, and a group of windows takes a probe that agrees with its edges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "extract_support.h"
#include "fp_extract.h"
#include "fp_graph.h"
#include "fp_matcher.h"
#include "fp_object.h"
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

// A group of three windows of one print joined by edges with their true
// shifts: a probe window inside their union matches the group, with the
// transform into the matched member; the same group with edges that
// contradict the members' own transforms refuses it.
TEST_F(PrintMatch, GroupOfWindowsAgainstTheChain) {
  const Picture pic = LoadPicture("DB3_B/101_1.pgm");
  ASSERT_FALSE(pic.empty());
  const int left[3] = {80, 110, 110}, top[3] = {80, 80, 110};
  const int pl = 96, pt = 92;
  for (int sign : {1, -1}) {
    SCOPED_TRACE(sign == 1 ? "true edges" : "contradicting edges");
    fpObject* obj = static_cast<fpObject*>(finger_malloc(sizeof(fpObject), 1));
    obj->valid = 1;
    init_fpObject(obj);
    fpFeature* first = extract(SensorWindow(pic, top[0], left[0], kN, kN));
    ASSERT_EQ(setAlgorithmParam(obj, first, kN, kN), 1);
    fpTemplateStore* store = obj->store;
    for (int i = 1; i < 3; ++i) {
      fpFeature* f = extract(SensorWindow(pic, top[i], left[i], kN, kN));
      store->features[i] = *f;
      FreeFeature(f);
      // Positions of i map into i - 1 by the offset between the windows.
      fpTempEdge e{};
      const float t[9] = {1, 0, static_cast<float>(sign * (left[i] - left[i - 1])), 0, 1,
                          static_cast<float>(sign * (top[i] - top[i - 1])), 0, 0, 1};
      std::memcpy(e.transform, t, sizeof t);
      e.from = static_cast<uint8_t>(i);
      e.to = static_cast<uint8_t>(i - 1);
      vector_push_back(store->edges, &e);
    }
    store->count = 3;
    auto* g = static_cast<fpTempGroup*>(vector_at(store->groups, 0));
    for (int i = 0; i < 3; ++i) g->members[i] = static_cast<uint8_t>(i);
    g->count = 3;
    const int n = obj->capacity + 1;
    std::vector<int32_t> P(n * n, 0), D(n * n, 0);
    createUndirectGraph(store->edges, P.data(), D.data(), obj->capacity);

    fpFeature* probe = extract(SensorWindow(pic, pt, pl, kN, kN));
    int32_t member = -1;
    float score = 0;
    float M[9] = {};
    const int r = feature_match_cc(probe, obj, 0, probe->bin_image, 25, &member, &score, M, 9,
                                   P.data(), probe->raw_image, 1);
    if (sign == 1) {
      EXPECT_EQ(r, 1);
      ASSERT_GE(member, 0);
      ASSERT_LT(member, 3);
      EXPECT_NEAR(M[2], pl - left[member], 1.0);
      EXPECT_NEAR(M[5], pt - top[member], 1.0);
      EXPECT_GE(score * 25, 10.0f);
    } else {
      EXPECT_EQ(r, 0);
    }
    FreeFeature(probe);
    FreeFeature(first);
    _tempDestroy(obj);
    finger_free(obj);
  }
}

}  // namespace
