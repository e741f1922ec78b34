// Keypoint matching and affine estimation: every bookkeeping rule of both
// matchers on small constructed keypoint sets, the estimators on synthetic
// point sets, then real prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "quillon_keymatch.h"
#include "quillon_likeness.h"
#include "quillon_orient.h"
#include "quillon_patch_support.h"
#include "quillon_test_support.h"

namespace {

using qtest::NewPlane;
using qtest::Plane;

// A random descriptor per seed.
void RandomDescriptor(gCruxPoint* k, uint32_t seed) {
  std::mt19937 rng(seed * 7919 + 13);
  for (int w = 0; w < 6; ++w) k->quillonCast_des[w] = int32_t(rng());
}
// A copy of `from` whose descriptor lies d128 bits (words 0..3) and d64 bits
// (words 4..5) away.
gCruxPoint Variant(const gCruxPoint& from, int d128, int d64) {
  gCruxPoint k = from;
  for (int b = 0; b < d128; ++b) k.quillonCast_des[b / 32] ^= int32_t(1u << (b % 32));
  for (int b = 0; b < d64; ++b) k.quillonCast_des[4 + b / 32] ^= int32_t(1u << (b % 32));
  return k;
}
gCruxPoint Place(gCruxPoint k, int32_t dx, int32_t dy) {
  k.dx = int16_t(dx);
  k.dy = int16_t(dy);
  return k;
}

TEST(Hamming, TableAndDistances) {
  EXPECT_EQ(table[0], 0);
  EXPECT_EQ(table[0xFF], 8);
  EXPECT_EQ(table[0xA5], 4);
  gCruxPoint a{};
  RandomDescriptor(&a, 1);
  int32_t comp[6];
  for (int w = 0; w < 6; ++w) comp[w] = ~a.quillonCast_des[w];
  EXPECT_EQ(hammingDistance(a.quillonCast_des, a.quillonCast_des, 6), 0);
  EXPECT_EQ(hammingDistance(a.quillonCast_des, comp, 4), 128);
  EXPECT_EQ(hammingDistance(a.quillonCast_des, comp, 0), 0);
  EXPECT_EQ(hammingDistance(a.quillonCast_des, comp, -3), 0);
  const gCruxPoint b = Variant(a, 5, 3);
  EXPECT_EQ(hammingDistance(a.quillonCast_des, b.quillonCast_des, 4), 5);
  EXPECT_EQ(hammingDistance(a.quillonCast_des + 4, b.quillonCast_des + 4, 2), 3);
}

// Two keypoint sets built side by side: f2 holds the "truth" keypoints,
// f1 queries that are variants of them.
struct Sets {
  qtest::Patch f1 = qtest::EmptyPatch(), f2 = qtest::EmptyPatch();
  // Adds a keypoint to f2 at (x, y) in 8.8 with a fresh descriptor; returns
  // its index.
  int Truth(int32_t x, int32_t y) {
    gCruxPoint k{};
    RandomDescriptor(&k, uint32_t(1000 + f2->keyPointNum));
    f2->keyPoint[f2->keyPointNum] = Place(k, x, y);
    return f2->keyPointNum++;
  }
  // Adds a query to f1 at distances (d128, d64) from truth keypoint t.
  int Query(int t, int d128, int d64, int32_t x = 0, int32_t y = 0) {
    f1->keyPoint[f1->keyPointNum] = Place(Variant(f2->keyPoint[t], d128, d64), x, y);
    return f1->keyPointNum++;
  }
  std::vector<int32_t> Match1(int32_t matchnum) {
    std::vector<int32_t> map(std::max(1, f1->keyPointNum), 77);
    quillonCastKeyPointMatch1(f1.get(), f2.get(), matchnum, map.data());
    map.resize(f1->keyPointNum);
    return map;
  }
};

constexpr int32_t P = 256;  // one pixel in 8.8

TEST(Match1, NearestTwoAndRatio) {
  // A query whose 128-bit part equals its partner's has distance 0 and
  // passes whenever the second best is above 0.
  Sets a;
  const int t = a.Truth(10 * P, 10 * P);
  a.Truth(40 * P, 10 * P);
  a.Query(t, 0, 9);
  EXPECT_EQ(a.Match1(15), std::vector<int32_t>({0}));
  // Distances 5, 5, 9 (D128 x D64) in that order: the best is the first and
  // the second best 9, so 400 x 5 < 324 x 9 passes.
  Sets b;
  gCruxPoint q{};
  RandomDescriptor(&q, 5);
  b.f1->keyPoint[0] = q;
  b.f1->keyPointNum = 1;
  const int32_t dist[3][2] = {{5, 1}, {1, 5}, {9, 1}};
  for (int j = 0; j < 3; ++j) {
    b.f2->keyPoint[j] = Place(Variant(q, dist[j][0], dist[j][1]), (10 + 20 * j) * P, 10 * P);
    b.f2->keyPointNum++;
  }
  EXPECT_EQ(b.Match1(15), std::vector<int32_t>({0}));
  // 5 against 6: 2000 < 1944 fails.
  b.f2->keyPoint[2] = Variant(q, 6, 1);
  EXPECT_EQ(b.Match1(15), std::vector<int32_t>({-1}));
}

TEST(Match1, CollisionsOnPartnerPositions) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> queries;  // (truth, d128) with d64 1
    std::vector<int32_t> want;
  };
  // Truth 0 and 1 lie 150/256 pixel apart, truth 2 300/256 from 0 (not near
  // it) and 150/256 from 1.
  const Case cases[] = {
      {"the smaller distance keeps the pair", {{0, 2}, {1, 3}}, {0, -1}},
      {"a better later query takes it over", {{1, 3}, {0, 2}}, {-1, 0}},
      {"equal distances: the one listed stays", {{0, 2}, {1, 2}}, {0, -1}},
      {"a replacement withdraws a second colliding entry", {{0, 5}, {2, 6}, {1, 2}},
       {-1, -1, 1}},
      {"partners far apart do not collide", {{0, 2}, {3, 3}}, {0, 3}},
  };
  for (const Case& c : cases) {
    Sets s;
    s.Truth(10 * P, 10 * P);
    s.Truth(10 * P + 150, 10 * P);
    s.Truth(10 * P + 300, 10 * P);
    s.Truth(50 * P, 50 * P);
    for (auto [t, d] : c.queries) s.Query(t, d, 1);
    EXPECT_EQ(s.Match1(15), c.want) << c.what;
  }
}

TEST(Match1, KeepsTheBestMatchnumPlusOne) {
  struct Case {
    int queries, matchnum, kept;
  };
  for (const Case c : {Case{20, 15, 16}, Case{25, 20, 21}, Case{22, 20, 21}, Case{10, 15, 10}}) {
    Sets s;
    std::vector<int> order(c.queries);
    for (int k = 0; k < c.queries; ++k) {
      s.Truth((6 + 4 * (k % 20)) * P, (6 + 20 * (k / 20)) * P);
      order[k] = k;
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(c.queries));
    // Query k has distance 1 + truth index: the smallest distances win.
    for (int t : order) s.Query(t, 1 + t, 1);
    const std::vector<int32_t> map = s.Match1(c.matchnum);
    int kept = 0;
    for (int k = 0; k < c.queries; ++k) {
      const int t = order[k];
      EXPECT_EQ(map[k], t < c.kept ? t : -1) << c.queries << " queries, truth " << t;
      kept += map[k] >= 0;
    }
    EXPECT_EQ(kept, c.kept);
  }
}

// The recognition matcher's outputs.
struct Match2Result {
  std::vector<std::pair<int, int>> forward;  // the 22 pairs of map_lhs
  std::vector<std::pair<int, int>> reverse;  // row 1 of map_tt (21 pairs)
};
Match2Result Match2(Sets& s) {
  std::vector<int32_t> lhs(44, -1), tt(3 * 42, 55);
  quillonCastKeyPointMatch2(s.f1.get(), s.f2.get(), 20, tt.data(), 1, lhs.data());
  Match2Result r;
  for (int k = 0; k < 22; ++k) r.forward.push_back({lhs[2 * k], lhs[2 * k + 1]});
  for (int k = 0; k < 21; ++k) r.reverse.push_back({tt[42 + 2 * k], tt[42 + 2 * k + 1]});
  for (int k = 0; k < 42; ++k) {
    EXPECT_EQ(tt[k], 55) << "row 0 is not touched";
    EXPECT_EQ(tt[84 + k], 55) << "row 2 is not touched";
  }
  return r;
}
std::vector<std::pair<int, int>> Pairs(std::vector<std::pair<int, int>> p, size_t n) {
  p.resize(n, {-1, -1});
  return p;
}

TEST(Match2, ForwardBookkeeping) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> queries;  // (truth, d128) with d64 1
    std::vector<std::pair<int, int>> want;     // the forward pairs
  };
  const Case cases[] = {
      {"collision: the listed better match stays", {{0, 2}, {1, 3}}, {{0, 0}}},
      {"first replacement takes the pair's place", {{3, 4}, {1, 3}, {0, 2}}, {{0, 3}, {2, 0}}},
      {"a later collision withdraws from both lists", {{0, 5}, {2, 6}, {3, 1}, {1, 2}},
       {{3, 1}, {2, 3}}},
      {"equal distance: the listed one stays", {{0, 2}, {1, 2}}, {{0, 0}}},
  };
  for (const Case& c : cases) {
    Sets s;
    s.Truth(10 * P, 10 * P);
    s.Truth(10 * P + 150, 10 * P);
    s.Truth(10 * P + 300, 10 * P);
    s.Truth(50 * P, 50 * P);
    // Queries sit far apart in f1, so the reverse pass sees no collision.
    for (auto [t, d] : c.queries) s.Query(t, d, 1, (10 + 20 * s.f1->keyPointNum) * P, 80 * P);
    EXPECT_EQ(Match2(s).forward, Pairs(c.want, 22)) << c.what;
  }
}

TEST(Match2, NearestTwoIgnoresATieWithTheBest) {
  // Distances (D128 + D64) 5, 5, 9 in that order: the best is the first and
  // the second best 9, so 400 x 5 < 360 x 9 passes (with 5 as the second
  // best it would fail).  In reverse each f2 keypoint has the one f1
  // keypoint: the first is listed, the others collide with it and are no
  // better.
  Sets s;
  gCruxPoint q{};
  RandomDescriptor(&q, 11);
  s.f1->keyPoint[0] = Place(q, 40 * P, 40 * P);
  s.f1->keyPointNum = 1;
  const int32_t dist[3][2] = {{4, 1}, {3, 2}, {8, 1}};
  for (int j = 0; j < 3; ++j) {
    s.f2->keyPoint[j] = Place(Variant(q, dist[j][0], dist[j][1]), (10 + 20 * j) * P, 10 * P);
    s.f2->keyPointNum++;
  }
  const Match2Result r = Match2(s);
  EXPECT_EQ(r.forward, Pairs({{0, 0}}, 22));
  EXPECT_EQ(r.reverse, Pairs({{0, 0}}, 21));
}

TEST(Match2, FullListReplacesItsWorstAndTrimsToTwentyOne) {
  Sets s;
  for (int k = 0; k < 25; ++k) s.Truth((6 + 4 * (k % 20)) * P, (6 + 20 * (k / 20)) * P);
  // Queries with falling distances 30 .. 6 (d128 + 1): each of the last
  // three replaces the worst listed match in its pair's place.
  for (int k = 0; k < 25; ++k) s.Query(k, 29 - k, 1, (6 + 3 * (k % 25)) * P, 90 * P);
  const Match2Result r = Match2(s);
  std::vector<std::pair<int, int>> want;
  for (int k = 0; k < 22; ++k) want.push_back({k, k});
  // Query 22 took the place of query 0 (the worst), 23 that of 1, 24 that of
  // 2; the trim drops the worst of the 22 left, query 3.
  want[0] = {22, 22};
  want[1] = {23, 23};
  want[2] = {24, 24};
  want[3] = {-1, -1};
  EXPECT_EQ(r.forward, want);
}

TEST(Match2, ReversePassAndItsRow) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> truths;  // (d128 of f2 keypoint j to its f1 query, f1 place)
    std::vector<std::pair<int, int>> want;
  };
  // f1 keypoints 0 and 1 lie 150/256 pixel apart; 2 lies far away.
  const Case cases[] = {
      {"no collision", {{2, 0}, {3, 2}}, {{0, 0}, {2, 1}}},
      {"a better later match replaces the pair", {{3, 0}, {2, 1}}, {{1, 1}}},
      {"an equal or better listed match drops the later one", {{2, 0}, {3, 1}}, {{0, 0}}},
  };
  for (const Case& c : cases) {
    Sets s;
    const int32_t at[3][2] = {{10 * P, 10 * P}, {10 * P + 150, 10 * P}, {60 * P, 60 * P}};
    for (int k = 0; k < 3; ++k) {
      gCruxPoint q{};
      RandomDescriptor(&q, 300 + k);
      s.f1->keyPoint[k] = Place(q, at[k][0], at[k][1]);
    }
    s.f1->keyPointNum = 3;
    for (auto [d, i] : c.truths) {
      s.f2->keyPoint[s.f2->keyPointNum] =
          Place(Variant(s.f1->keyPoint[i], d, 1), (10 + 25 * s.f2->keyPointNum) * P, 90 * P);
      s.f2->keyPointNum++;
    }
    EXPECT_EQ(Match2(s).reverse, Pairs(c.want, 21)) << c.what;
  }
}

TEST(Match2, NothingAcceptableLeavesTheCallersPairs) {
  // Both sets hold two keypoints one bit apart: every best is as good as
  // its second best, in both directions.
  Sets s;
  const int t = s.Truth(10 * P, 10 * P);
  s.f2->keyPoint[1] = Place(Variant(s.f2->keyPoint[t], 1, 0), 40 * P, 10 * P);
  s.f2->keyPointNum = 2;
  gCruxPoint q{};
  RandomDescriptor(&q, 9);
  s.f1->keyPoint[0] = Place(q, 10 * P, 50 * P);
  s.f1->keyPoint[1] = Place(Variant(q, 1, 0), 40 * P, 50 * P);
  s.f1->keyPointNum = 2;
  std::vector<int32_t> lhs(44, 33), tt(42, 55);
  quillonCastKeyPointMatch2(s.f1.get(), s.f2.get(), 20, tt.data(), 0, lhs.data());
  EXPECT_EQ(lhs, std::vector<int32_t>(44, 33));
  EXPECT_EQ(tt, std::vector<int32_t>(42, -1));
}

// ---- Estimators ----

struct PointSet {
  std::vector<fpCoordinate_fixed_t> p1, p2;
  std::vector<int32_t> src, dst;
  std::vector<bool> planted;
};

// n pairs, `outliers` of them random, the rest carried by a rotation of
// `degrees` about the origin and a shift (in pixels), positions in 8.8.
PointSet Synthetic(int n, int outliers, double degrees, double sx, double sy, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> pos(8, 88);
  std::uniform_int_distribution<int> ori(-12000, 12000);
  PointSet s;
  const double a = degrees * M_PI / 180;
  std::vector<int> order(n);
  for (int k = 0; k < n; ++k) order[k] = k;
  std::shuffle(order.begin(), order.end(), rng);
  for (int k = 0; k < n; ++k) {
    const bool out = order[k] < outliers;
    const double x = pos(rng), y = pos(rng);
    double u = std::cos(a) * x - std::sin(a) * y + sx, v = std::sin(a) * x + std::cos(a) * y + sy;
    if (out) {
      u = pos(rng);
      v = pos(rng);
    }
    s.p1.push_back({int32_t(std::lround(x * 256)), int32_t(std::lround(y * 256))});
    s.p2.push_back({int32_t(std::lround(u * 256)), int32_t(std::lround(v * 256))});
    const int o = ori(rng);
    s.src.push_back(o);
    // ori is the negated angle: a turn by a lowers it by a.
    s.dst.push_back(out ? ori(rng) : o - int32_t(std::lround(a * 4096)));
    s.planted.push_back(!out);
  }
  return s;
}

struct Fit {
  std::vector<int32_t> h;
  std::vector<uint8_t> mask;
  int32_t error = 0;
};
Fit Estimate(const PointSet& s, bool second, uint8_t maskFill = 0) {
  Plane H = NewPlane(3, 3, 4);
  const int n = int(s.p1.size());
  Plane mask = NewPlane(std::max(n, 1), 1, 1);
  memset(mask->data, maskFill, size_t(mask->dataSize));
  Fit f;
  const bool ok =
      second ? findAffineMatrix2(s.p1.data(), s.p2.data(), s.src.data(), s.dst.data(), n, H.get(),
                                 mask.get(), &f.error)
             : findAffineMatrix1(s.p1.data(), s.p2.data(), n, H.get(), mask.get(), &f.error);
  EXPECT_TRUE(ok);
  f.h.assign(reinterpret_cast<int32_t*>(H->data), reinterpret_cast<int32_t*>(H->data) + 9);
  f.mask.assign(mask->data, mask->data + n);
  return f;
}

TEST(Estimators, PlantedRotationAndShiftAmongThirtyPercentOutliers) {
  for (bool second : {false, true}) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(second ? "findAffineMatrix2" : "findAffineMatrix1") + ", seed " +
                   std::to_string(seed));
      const double deg = 12.0 + 5 * seed, sx = 10.5, sy = -7.25;
      const PointSet s = Synthetic(20, 6, deg, sx, sy, seed);
      const Fit f = Estimate(s, second);
      for (int m = 0; m < 20; ++m) EXPECT_EQ(f.mask[m], s.planted[m] ? 1 : 0) << "pair " << m;
      EXPECT_LT(f.error, 640 * 640);
      const double a = deg * M_PI / 180;
      for (auto [x, y] : {std::pair{0.0, 0.0}, {95.0, 0.0}, {95.0, 95.0}, {0.0, 95.0}}) {
        const double u = f.h[2] / 256.0 + (f.h[0] * x + f.h[1] * y) / 256.0;
        const double v = f.h[5] / 256.0 + (f.h[3] * x + f.h[4] * y) / 256.0;
        EXPECT_NEAR(u, std::cos(a) * x - std::sin(a) * y + sx, 1.0) << "corner " << x << "," << y;
        EXPECT_NEAR(v, std::sin(a) * x + std::cos(a) * y + sy, 1.0) << "corner " << x << "," << y;
      }
      EXPECT_NEAR(std::atan2(f.h[3], f.h[0]) * 180 / M_PI, deg, 1.0);
      EXPECT_EQ(f.h[6], 0);
      EXPECT_EQ(f.h[7], 0);
      EXPECT_EQ(f.h[8], 1);
    }
  }
}

TEST(Estimators, NothingAcceptedGivesTheZeroTransform) {
  struct Case {
    const char* what;
    PointSet s;
    bool second;
  };
  PointSet two = Synthetic(2, 0, 10, 3, 3, 4);
  PointSet four = Synthetic(4, 0, 10, 3, 3, 5);
  // Turns 12000, 12500 and -12000 are not unwrapped against each other, and
  // -6000 and 6000 agree with no two others: every triple fails.
  PointSet turns = Synthetic(5, 0, 0, 2, 2, 6);
  const int32_t diff[5] = {12000, 12500, -12000, -6000, 6000};
  for (int m = 0; m < 5; ++m) {
    turns.src[m] = 0;
    turns.dst[m] = -diff[m];
  }
  const Case cases[] = {
      {"two pairs, first", two, false},
      {"two pairs, second", two, true},
      {"four inliers for every triple", four, true},
      {"no triple with agreeing turns", turns, true},
  };
  for (const Case& c : cases) {
    const Fit f = Estimate(c.s, c.second, 9);
    EXPECT_EQ(f.h, std::vector<int32_t>({0, 0, 0, 0, 0, 0, 0, 0, 1})) << c.what;
    EXPECT_EQ(f.error, 1638400) << c.what;
    EXPECT_EQ(f.mask, std::vector<uint8_t>(c.s.p1.size(), 9)) << c.what << ": mask left as given";
  }
}

TEST(Estimators, TurnsWrapAcrossHalfATurn) {
  // Pair 0's turn is 12000 - (-12000) = 24000, that is -1736 after the wrap,
  // like pairs 1 and 2; pairs 3 and 4 disagree with everything.  Only the
  // triple (0, 1, 2) passes, and only through the wrap.
  PointSet s = Synthetic(5, 0, 0, 2, 2, 7);
  const int32_t src[5] = {12000, 0, 0, 0, 0}, dst[5] = {-12000, 1736, 1736, -5000, 9000};
  for (int m = 0; m < 5; ++m) {
    s.src[m] = src[m];
    s.dst[m] = dst[m];
  }
  const Fit f = Estimate(s, true);
  EXPECT_EQ(f.mask, std::vector<uint8_t>(5, 1));
  EXPECT_NEAR(f.h[0], 256, 2);
  EXPECT_NEAR(f.h[2], 512, 40);
}

TEST(Estimators, MissingArgumentsAndMemoryShortage) {
  const PointSet s = Synthetic(8, 2, 15, 4, 4, 8);
  Plane H = NewPlane(3, 3, 4), mask = NewPlane(8, 1, 1);
  int32_t error = 0;
  EXPECT_FALSE(findAffineMatrix1(nullptr, s.p2.data(), 8, H.get(), mask.get(), &error));
  EXPECT_FALSE(findAffineMatrix2(s.p1.data(), s.p2.data(), nullptr, s.dst.data(), 8, H.get(),
                                 mask.get(), &error));
  Plane small = NewPlane(4, 1, 1);
  EXPECT_FALSE(findAffineMatrix1(s.p1.data(), s.p2.data(), 8, H.get(), small.get(), &error));
  qtest::ForEachAllocationFailure([&] {
    return findAffineMatrix2(s.p1.data(), s.p2.data(), s.src.data(), s.dst.data(), 8, H.get(),
                             mask.get(), &error);
  });
}

// ---- Real prints ----

struct Scored {
  int inliers = 0;
  int32_t likeness = 0;
  std::vector<int32_t> h;
};

// One patch scored against a probe the way recognition does it: pairs of
// the second matcher, the second estimator, the orientation filter on the
// pairs, the inliers that survive it and the binary likeness through the
// fitted transform.
Scored Score(const gTemplate& patch, const gTemplate& probe) {
  std::vector<int32_t> lhs(44, -1), tt(42, -1);
  quillonCastKeyPointMatch2(&patch, &probe, 20, tt.data(), 0, lhs.data());
  std::vector<fpCoordinate_fixed_t> p1, p2;
  std::vector<int32_t> src, dst, i1, i2;
  for (int k = 0; k < 22; ++k) {
    if (lhs[2 * k] < 0) continue;
    const gCruxPoint& a = patch.keyPoint[lhs[2 * k]];
    const gCruxPoint& b = probe.keyPoint[lhs[2 * k + 1]];
    p1.push_back({a.dx, a.dy});
    p2.push_back({b.dx, b.dy});
    src.push_back(a.ori);
    dst.push_back(b.ori);
    i1.push_back(lhs[2 * k]);
    i2.push_back(lhs[2 * k + 1]);
  }
  const int n = int(p1.size());
  Plane H = NewPlane(3, 3, 4), mask = NewPlane(std::max(n, 1), 1, 1);
  int32_t error = 0;
  EXPECT_TRUE(findAffineMatrix2(p1.data(), p2.data(), src.data(), dst.data(), n, H.get(),
                                mask.get(), &error));
  Scored s;
  s.h.assign(reinterpret_cast<int32_t*>(H->data), reinterpret_cast<int32_t*>(H->data) + 9);
  for (int m = 0; m < n; ++m)
    if (!mask->data[m]) i1[m] = -1;
  EXPECT_TRUE(GC(nullptr, &patch, &probe, i1.data(), i2.data(), n));
  for (int m = 0; m < n; ++m) s.inliers += i1[m] >= 0;
  s.likeness = s.h[0] == 0 && s.h[1] == 0 ? 0 : BinaryImg_Likeness(patch.bw_ims, probe.bw_ims, H.get());
  return s;
}

TEST(RealPrints, TwoWindowsOfOneImpressionWithAKnownOffset) {
  const fp_test::Pgm print = qtest::StretchedPrint("fvc2002/DB1_B/102_2.pgm");
  ASSERT_FALSE(print.empty());
  struct Case {
    int top, left, dy, dx;
  };
  for (const Case c : {Case{120, 100, 9, 14}, Case{150, 140, -12, 6}, Case{100, 120, 20, -18}}) {
    SCOPED_TRACE("offset " + std::to_string(c.dx) + ", " + std::to_string(c.dy));
    const qtest::Patch a = qtest::PatchOf(qtest::Cut(print, c.top, c.left));
    const qtest::Patch b = qtest::PatchOf(qtest::Cut(print, c.top + c.dy, c.left + c.dx));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const Scored s = Score(*a, *b);
    EXPECT_GE(s.inliers, 5);
    // a's pixel (x, y) is b's (x - dx, y - dy).
    EXPECT_NEAR(s.h[2], -c.dx * 256, 256);
    EXPECT_NEAR(s.h[5], -c.dy * 256, 256);
    EXPECT_NEAR(s.h[0], 256, 8);
    EXPECT_NEAR(s.h[4], 256, 8);
    EXPECT_GT(s.likeness, 134) << "above recognition's threshold";
  }
}

TEST(RealPrints, DifferentFingersFindLittleSupport) {
  const char* prints[] = {"fvc2002/DB1_B/102_2.pgm", "fvc2002/DB1_B/106_4.pgm",
                          "fvc2002/DB3_B/101_1.pgm", "fvc2002/DB3_B/105_1.pgm",
                          "fvc2002/DB3_B/108_2.pgm"};
  std::vector<qtest::Patch> patches;
  for (const char* p : prints) {
    const fp_test::Pgm print = qtest::StretchedPrint(p);
    ASSERT_FALSE(print.empty());
    patches.push_back(qtest::PatchOf(qtest::Cut(print, print.rows / 2 - 48, print.cols / 2 - 48)));
    ASSERT_NE(patches.back(), nullptr);
  }
  int pairs = 0, weak = 0, unlike = 0;
  for (size_t i = 0; i < patches.size(); ++i)
    for (size_t j = 0; j < patches.size(); ++j) {
      if (i == j) continue;
      const Scored s = Score(*patches[i], *patches[j]);
      ++pairs;
      weak += s.inliers < 8;
      unlike += s.likeness <= 134;
    }
  EXPECT_GE(weak * 10, pairs * 8) << weak << " of " << pairs << " pairs with few inliers";
  EXPECT_GE(unlike * 10, pairs * 8) << unlike << " of " << pairs << " pairs without likeness";
}

}  // namespace
