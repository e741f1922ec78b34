// Extremum refinement, the octave search and the pruning of the candidate
// list on small planes whose answers follow from the construction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "extract_support.h"
#include "fp_orient_hist.h"
#include "fp_sift.h"
#include "pool_fixture.h"

using namespace extract_test;

namespace {

// A float plane over a vector owned by the test.
struct OwnedPlane {
  std::vector<float> v;
  // p.data points into v. Moving an OwnedPlane, as a growing std::vector does, hands the heap
  // buffer over and keeps the pointer right; a copy would leave p.data on the source's buffer.
  fpPlane p{};
  OwnedPlane(int rows, int cols, float fill = 0.0f) : v(static_cast<size_t>(rows) * cols, fill) {
    p.rows = rows;
    p.cols = cols;
    p.data = v.data();
  }
  float& at(int r, int c) { return v[static_cast<size_t>(r) * p.cols + c]; }
};


// ---------------------------------------------------------------------------
// Refinement of extrema.

// Five difference planes holding a quadratic peak at (layer l0, row r0,
// column c0): D = 1000 - k ((c - c0)^2 + q (r - r0)^2) - k (l - l0)^2.
std::vector<OwnedPlane> QuadraticDog(float l0, float r0, float c0, float q = 1.0f) {
  std::vector<OwnedPlane> d;
  for (int l = 0; l < FP_SIFT_DOG; ++l) {
    d.emplace_back(30, 30);
    for (int r = 0; r < 30; ++r) {
      for (int c = 0; c < 30; ++c) {
        const float dc = c - c0, dr = r - r0, dl = l - l0;
        // Second differences are -200 along columns and layers and -200 q along rows, with no
        // mixed term, so a quadratic fit at a grid point lands on the true vertex. The planar
        // curvature ratio trace^2 / det is (1 + q)^2 / q, whatever the factor 100.
        d[l].at(r, c) = 1000.0f - 100.0f * (dc * dc + q * dr * dr) - 100.0f * dl * dl;
      }
    }
  }
  return d;
}

// The returned records still point into the vectors of planes, so planes must outlive them and
// must not be resized while they are in use.
std::vector<fpPlane> Records(std::vector<OwnedPlane>& planes) {
  std::vector<fpPlane> out;
  for (OwnedPlane& p : planes) out.push_back(p.p);
  return out;
}

TEST(RefineTest, SettlesOnTheVertexOfAQuadraticPeak) {
  auto d = QuadraticDog(2.2f, 15.3f, 14.8f);
  auto recs = Records(d);
  for (int octave : {0, 1}) {
    // This is the grid point nearest to the vertex: the offsets are 0.2 layers, 0.3 rows and -0.2
    // columns.
    int layer = 2, row = 15, col = 15;
    fpSiftPoint p{};
    ASSERT_EQ(adjustLocalExtremaEx(recs.data(), octave, &layer, &row, &col, 25.0f, 1.2f, &p), 1);
    const float scale = static_cast<float>(1 << octave);
    EXPECT_NEAR(p.x, 14.8f * scale, 1e-3f);
    EXPECT_NEAR(p.y, 15.3f * scale, 1e-3f);
    // The size keeps the fractional layer: 2.4 * 2^(2.2 / 3) is about 3.99 in octave 0 and twice
    // that in octave 1, while p.layer below is the whole layer 2.
    EXPECT_NEAR(p.size, 2.0f * 1.2f * std::pow(2.0f, 2.2f / 3.0f) * scale, 2e-3f);
    EXPECT_NEAR(p.response, 4.0f, 1e-3f);  // round peak: trace^2 / det = 4
    EXPECT_EQ(p.octave, octave);
    EXPECT_EQ(p.layer, 2);
  }
  // Starting one pixel off, it moves there first.
  int layer = 2, row = 16, col = 13;
  fpSiftPoint p{};
  // From (16, 13) the vertex is -0.7 rows and 1.8 columns away. The grid point settled on comes
  // back through the row and col pointers.
  ASSERT_EQ(adjustLocalExtremaEx(recs.data(), 0, &layer, &row, &col, 25.0f, 1.2f, &p), 1);
  EXPECT_EQ(row, 15);
  EXPECT_EQ(col, 15);
  EXPECT_NEAR(p.x, 14.8f, 1e-3f);
}

TEST(RefineTest, RejectsLeavingTheBorderOrTheLayersAndEdges) {
  struct Case {
    const char* name;
    float l0, r0, c0, q;
    int layer, row, col;
    int kept;
  };
  // The first four vertices lie more than half a step beyond the start: row 5 to 4.4, column 24 to
  // 24.7, layer 3 to 3.7 and layer 1 to 0.4. The nearest grid point is then row 4, column 25 or
  // layer 4 or 0, each already out of range. The last two differ only in q: 0.01 gives a ratio of
  // 102.01 and 0.25 gives 6.25.
  const Case kCases[] = {
      {"to row 4", 2.0f, 4.4f, 15.0f, 1.0f, 2, 5, 15, 0},
      {"to column cols - 5", 2.0f, 15.0f, 24.7f, 1.0f, 2, 15, 24, 0},
      {"to layer 4", 3.7f, 15.0f, 15.0f, 1.0f, 3, 15, 15, 0},
      {"to layer 0", 0.4f, 15.0f, 15.0f, 1.0f, 1, 15, 15, 0},
      {"edge-like ratio 102", 2.0f, 15.0f, 15.0f, 0.01f, 2, 15, 15, 0},
      {"elongated ratio 6.25", 2.0f, 15.0f, 15.0f, 0.25f, 2, 15, 15, 1},
  };
  for (const Case& c : kCases) {
    auto d = QuadraticDog(c.l0, c.r0, c.c0, c.q);
    auto recs = Records(d);
    int layer = c.layer, row = c.row, col = c.col;
    fpSiftPoint p{};
    EXPECT_EQ(adjustLocalExtremaEx(recs.data(), 0, &layer, &row, &col, 25.0f, 1.2f, &p), c.kept)
        << c.name;
  }
}

// ---------------------------------------------------------------------------
// Extremum search.

class PeakSearchTest : public PoolTest {};

TEST_F(PeakSearchTest, StopsAtFiveHundredCandidates) {
  // Three separate round peaks in layer 2, gradients of one direction.
  std::vector<OwnedPlane> g, d, m, a;
  for (int i = 0; i < FP_SIFT_GAUSS; ++i) g.emplace_back(40, 40);
  for (int l = 0; l < FP_SIFT_DOG; ++l) {
    d.emplace_back(40, 40);
    for (int r = 0; r < 40; ++r) {
      for (int c = 0; c < 40; ++c) {
        float v = 0.0f;
        for (int peak = 0; peak < 3; ++peak) {
          const float dr = r - 10.0f, dc = c - (8.0f + 11.0f * peak), dl = l - 2.0f;
          // Taking the maximum keeps the peaks at columns 8, 19 and 30 apart: five columns from
          // its centre a peak has fallen to 2500, and from there its neighbour takes over.
          v = std::max(v, 5000.0f - 100.0f * (dr * dr + dc * dc + dl * dl));
        }
        d[l].at(r, c) = v;
      }
    }
  }
  for (int i = 0; i < 6; ++i) {
    m.emplace_back(40, 40, 1.0f);
    // Orientation 9 in 10-degree bins is the 90 degrees expected below. With a single direction
    // each extremum yields one point, so three peaks give a count of exactly three.
    a.emplace_back(40, 40, 9.0f);
  }
  auto gr = Records(g), dr = Records(d), mr = Records(m), ar = Records(a);

  fpSiftPointList list;
  list.count = 0;
  ASSERT_EQ(findPeaksExPre(gr.data(), dr.data(), 0, 3, &list, mr.data(), ar.data()), 1);
  ASSERT_EQ(list.count, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(list.pts[i].x, 8.0f + 11.0f * i, 1e-3f);
    EXPECT_NEAR(list.pts[i].y, 10.0f, 1e-3f);
    EXPECT_NEAR(list.pts[i].angle, 90.0f, 1e-3f);
  }

  // Raising the count by hand leaves room for two of the three peaks. The third must be dropped
  // without the call reporting failure.
  list.count = FP_MAX_SIFT_POINTS - 2;
  ASSERT_EQ(findPeaksExPre(gr.data(), dr.data(), 0, 3, &list, mr.data(), ar.data()), 1);
  EXPECT_EQ(list.count, FP_MAX_SIFT_POINTS);
  const int used = usedBytes();
  // The peak is reset after used is read, so a later peak equal to used shows that the call
  // allocated nothing, not even for a moment.
  resetMemoryPeakUsage();
  ASSERT_EQ(findPeaksExPre(gr.data(), dr.data(), 0, 3, &list, mr.data(), ar.data()), 1);
  EXPECT_EQ(list.count, FP_MAX_SIFT_POINTS);
  EXPECT_EQ(getMemoryPeakUsage(), used);  // a full list returns before allocating
}

// ---------------------------------------------------------------------------
// Pruning of the candidate list.

fpSiftPoint At(float x, float y, float size = 3.0f, float angle = 45.0f) {
  fpSiftPoint p{};
  p.x = x;
  p.y = y;
  p.size = size;
  p.angle = angle;
  return p;
}

TEST(PruneTest, MaskRemovesBackgroundAwayFromTheBorderZone) {
  std::vector<uint8_t> pixels(20 * 20, 0);
  pixels[10 * 20 + 12] = 255;  // one finger pixel
  fpImage mask{20, 20, 1, 8, pixels.data()};
  fpSiftPointList list;
  const fpSiftPoint in[] = {At(4.9f, 10), At(5, 10), At(12.7f, 10.2f), At(15, 15), At(15.9f, 10),
                            At(10, 4.5f), At(10, 16)};
  list.count = 0;
  for (const fpSiftPoint& p : in) list.pts[list.count++] = p;
  removeByMask(&list, &mask, 5);
  // Kept: x = 4 (border zone), the finger pixel, x = 15.9 -> 15 is inside and
  // removed; y = 4, y = 16 in the border zone.
  const float kept_x[] = {4.9f, 12.7f, 10.0f, 10.0f};
  // Survivors close up in their old order. Truncated coordinates 5 to 15 count as inside for a
  // border of 5 on a 20 pixel side, and only there does the mask decide.
  ASSERT_EQ(list.count, 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(list.pts[i].x, kept_x[i]);
}

TEST(PruneTest, DuplicatesShareTruncatedPositionSizeAndAngle) {
  fpSiftPointList list;
  const fpSiftPoint in[] = {At(10.2f, 5), At(10.9f, 5.7f, 3.9f, 45.9f), At(11.0f, 5),
                            At(10.5f, 5, 3.0f, 46.0f), At(10.5f, 5, 4.0f), At(10.3f, 5.1f)};
  list.count = 0;
  for (const fpSiftPoint& p : in) list.pts[list.count++] = p;
  removeDuplicated(&list);
  // The second and the last point truncate to (10, 5), size 3, angle 45, like the first, and go;
  // the last shows that duplicates need not be adjacent. The first of equal points stays, hence
  // 10.2 and not 10.9.
  const float kept_x[] = {10.2f, 11.0f, 10.5f, 10.5f};
  ASSERT_EQ(list.count, 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(list.pts[i].x, kept_x[i]);
}

}  // namespace
