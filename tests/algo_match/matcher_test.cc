// Pair matchers, transform chaining, the overlay search and the group
// matcher, on feature records built in the test.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "fp_affine.h"
#include "fp_graph.h"
#include "fp_matcher.h"
#include "fp_object.h"
#include "match_support.h"
#include "pool_fixture.h"

namespace {

using match_test::PlantedPair;
using match_test::PlantTranslation;
using match_test::RidgeImage;
using match_test::SetPatchCodes;

fpObject Limits(float match_thresh, float next_match_thresh) {
  fpObject o{};
  o.match_thresh = match_thresh;
  o.next_match_thresh = next_match_thresh;
  return o;
}

struct PairCase {
  int inliers;
  int flips;     // bits flipped per reference patch code: score flips / 64
  int expected;  // 0, 1 or 2
};

class PairMatch : public PoolTest {
 protected:
  // Runs `match` on records with `inliers` pairs following the shift (dx, dy),
  // two outlier pairs, and reference codes made from the shifted ridge
  // pattern with `flips` bits flipped.
  int run(fpPairMatcherFn match, const fpObject& limits, int inliers, int flips, int mode,
          int dx = 0, int dy = 0, int size = 96, bool probe_decoys = true) {
    PlantedPair p(100 + inliers);
    PlantTranslation(p, inliers, 2, dx, dy, probe_decoys);
    fpImage* probe_image = RidgeImage(size, size);
    fpImage* ref_image = RidgeImage(size, size, dx, dy);
    SetPatchCodes(p.ref(), ref_image, flips);
    for (float& m : M_) m = -1;
    cnt_ = -1;
    score_ = -1;
    aux_ = 7;
    const int r = match(p.probe(), p.ref(), &limits, probe_image, 25, &cnt_, M_, 9, &score_,
                        nullptr, nullptr, &aux_, mode);
    releaseImage(&ref_image);
    releaseImage(&probe_image);
    return r;
  }

  float M_[9];
  int32_t cnt_ = 0;
  float score_ = 0;
  uint32_t aux_ = 0;
};

// Every row of the decision of feature_match, at the limits 0.35 and 0.2,
// in enrolment mode (no near-identity test).
TEST_F(PairMatch, FeatureMatchDecision) {
  const PairCase cases[] = {
      {4, 0, 0},    // fewer than 5 inliers
      {5, 9, 2},    // 5 inliers: weak up to 0.15 ...
      {5, 10, 0},   // ... 0.156 is too much
      {6, 12, 2},   // 6 inliers: 0.1875 <= 0.2
      {6, 13, 0},   // 0.203
      {7, 19, 2},   // 7 inliers: 0.297 <= 0.3
      {7, 20, 0},   // 0.3125
      {8, 21, 2},   // more inliers: weak below the looser limit
      {8, 23, 0},   // 0.359 above the looser limit
      {11, 12, 1},  // more than 10 inliers at or below the stricter limit
      {11, 14, 2},  // 0.219: only weak
      {13, 19, 1},  // more than K / 2 inliers at or below the looser limit
      {13, 23, 0},  // ... above it
  };
  const fpObject limits = Limits(0.35f, 0.2f);
  for (const PairCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inliers << " inliers, " << c.flips << " flips");
    EXPECT_EQ(run(feature_match, limits, c.inliers, c.flips, 0), c.expected);
    EXPECT_EQ(aux_, 0u);
    if (c.inliers >= 5) {
      EXPECT_EQ(cnt_, c.inliers);
      EXPECT_FLOAT_EQ(score_, c.flips / 64.0f);
      EXPECT_NEAR(M_[0], 1.0f, 1e-5);
      EXPECT_NEAR(M_[2], 0.0f, 1e-3);
      EXPECT_EQ(M_[8], 1.0f);
    }
  }
}

// Identification mode: a probe lying on the reference (mean displacement
// below 3) needs a score of at most 0.15, one displaced by less than 10 at
// most 0.3.
TEST_F(PairMatch, NearIdentityTestInIdentification) {
  const fpObject limits = Limits(0.35f, 0.2f);
  struct {
    int dx, dy, flips, mode, expected;
  } cases[] = {
      {0, 0, 12, 0, 1}, {0, 0, 12, 1, 0}, {0, 0, 8, 1, 1},
      {6, 4, 12, 1, 1}, {6, 4, 20, 1, 0}, {6, 4, 20, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy << " flips " << c.flips << " mode " << c.mode);
    EXPECT_EQ(run(feature_match, limits, 12, c.flips, c.mode, c.dx, c.dy), c.expected);
    EXPECT_NEAR(M_[2], c.dx, 1e-3);
    EXPECT_NEAR(M_[5], c.dy, 1e-3);
  }
}

// Every row of the decision of both small-area matchers, at the limits 0.2
// and 0.1.
TEST_F(PairMatch, SmallAreaDecision) {
  struct Case {
    int inliers, flips, size, expected;
  };
  const Case cases[] = {
      {4, 0, 96, 0},    // fewer than 5 forward inliers
      {10, 6, 96, 1},   // at least 10 at or below the stricter limit
      {13, 12, 96, 1},  // more than K / 2 at or below the looser limit
      {13, 14, 96, 0},  // 9 or more above 0.15
      {9, 10, 96, 0},
      {9, 9, 96, 2},    // otherwise weak when more than 25 cells overlap
      {8, 7, 96, 0},    // 8 or fewer above 0.1
      {8, 6, 96, 2},
      {6, 6, 40, 0},    // a 40 x 40 frame compares only 9 cells
  };
  const fpObject limits = Limits(0.2f, 0.1f);
  for (fpPairMatcherFn match : {feature_match_smallarea_52x56, feature_match_smallarea_80x80}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.inliers << " inliers, " << c.flips << " flips, size " << c.size);
      EXPECT_EQ(run(match, limits, c.inliers, c.flips, 0, 0, 0, c.size), c.expected);
      if (c.inliers >= 5) {
        EXPECT_EQ(cnt_, c.inliers) << "mean of two equal counts";
        EXPECT_NEAR(M_[0], 1.0f, 1e-5);
        EXPECT_EQ(M_[8], 1.0f);
      }
    }
  }
}

// The small-area matchers average the forward and reverse transforms; when
// the reverse search finds no transform (here: no reverse pairs, since no
// probe keypoint has a near twin) there is nothing to average and no match.
TEST_F(PairMatch, SmallAreaWithoutReverseTransform) {
  const fpObject limits = Limits(0.2f, 0.1f);
  for (fpPairMatcherFn match : {feature_match_smallarea_52x56, feature_match_smallarea_80x80}) {
    EXPECT_EQ(run(match, limits, 12, 0, 0, 3, 2, 96, true), 1);
    EXPECT_NEAR(M_[2], 3.0f, 1e-3);
    EXPECT_NEAR(M_[5], 2.0f, 1e-3);
    EXPECT_EQ(run(match, limits, 12, 0, 0, 3, 2, 96, false), 0);
  }
  EXPECT_EQ(run(feature_match, Limits(0.35f, 0.2f), 12, 0, 0, 3, 2, 96, false), 0)
      << "fewer than 5 reverse inliers";
}

TEST_F(PairMatch, EmptyRecordWritesNothing) {
  std::unique_ptr<fpStoredFeature> empty(new fpStoredFeature());
  PlantedPair p(5);
  PlantTranslation(p, 10, 0, 0, 0);
  fpImage* image = RidgeImage(96, 96);
  const fpObject limits = Limits(0.35f, 0.2f);
  for (fpPairMatcherFn match :
       {feature_match, feature_match_smallarea_52x56, feature_match_smallarea_80x80}) {
    int32_t cnt = -1;
    float score = -1;
    uint32_t aux = 7;
    float M[9] = {};
    EXPECT_EQ(match(empty.get(), p.ref(), &limits, image, 25, &cnt, M, 9, &score, nullptr, nullptr, &aux, 1), 0);
    EXPECT_EQ(match(p.probe(), empty.get(), &limits, image, 25, &cnt, M, 9, &score, nullptr, nullptr, &aux, 1), 0);
    EXPECT_EQ(cnt, -1);
    EXPECT_EQ(score, -1);
    EXPECT_EQ(aux, 7u);
  }
  releaseImage(&image);
}

// ---------------------------------------------------------------------------
// Chaining and the overlay search.

fpVector* Edges(std::initializer_list<fpTempEdge> list) {
  fpVector* v = _create_vector(sizeof(fpTempEdge));
  for (const fpTempEdge& e : list) vector_push_back(v, &e);
  return v;
}

fpTempEdge Shift(int from, int to, float dx, float dy) {
  fpTempEdge e{};
  const float t[9] = {1, 0, dx, 0, 1, dy, 0, 0, 1};
  std::memcpy(e.transform, t, sizeof t);
  e.from = static_cast<uint8_t>(from);
  e.to = static_cast<uint8_t>(to);
  return e;
}

fpVector* Path(std::initializer_list<uint32_t> ids) {
  fpVector* v = _create_vector(sizeof(uint32_t));
  for (uint32_t id : ids) vector_push_back(v, &id);
  return v;
}

class Chain : public PoolTest {};

// Edges map `from` into `to`; a walk against an edge uses its inverse, and
// the first edge joining two members in either direction is used.
TEST_F(Chain, ComposesEdgesAlongThePath) {
  fpVector* edges = Edges({Shift(1, 0, 24, 0), Shift(2, 1, 0, 24), Shift(1, 0, 99, 99), Shift(3, 2, 5, 5)});
  struct {
    std::initializer_list<uint32_t> path;
    int ok;
    float tx, ty;
  } cases[] = {
      {{1, 0}, 1, 24, 0},   {{0, 1}, 1, -24, 0},  {{2, 1, 0}, 1, 24, 24},
      {{0, 1, 2}, 1, -24, -24}, {{3, 2, 1}, 1, 5, 29}, {{4}, 1, 0, 0},
      {{0, 2}, 0, 0, 0},    {{1, 0, 4}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    fpVector* path = Path(c.path);
    float T[9];
    for (float& t : T) t = 5;
    EXPECT_EQ(chainTrans(path, edges, T, 9), c.ok);
    EXPECT_NEAR(T[2], c.tx, 1e-4);
    EXPECT_NEAR(T[5], c.ty, 1e-4);
    EXPECT_FLOAT_EQ(T[0], 1.0f);
    EXPECT_FLOAT_EQ(T[8], 1.0f);
    vector_destroy(path);
  }
  vector_destroy(edges);
}

// Members whose chained frame overlaps the probe's frame placed in u; a
// member far away, and one no chain of edges reaches, are left out.
TEST_F(Chain, OverlaySearch) {
  constexpr int cap = 25;
  fpVector* edges = Edges({Shift(1, 0, 24, 0), Shift(2, 1, 0, 24), Shift(3, 0, 500, 0)});
  std::vector<int32_t> P((cap + 1) * (cap + 1)), D((cap + 1) * (cap + 1));
  createUndirectGraph(edges, P.data(), D.data(), cap);
  fpTempGroup group{};
  const uint8_t members[] = {0, 1, 2, 3, 4};
  std::memcpy(group.members, members, sizeof members);
  group.count = 5;
  fpVector* out = _create_vector(sizeof(uint32_t));
  const float M[9] = {1, 0, 12, 0, 1, 10, 0, 0, 1};
  search_overlay_id(0, M, 9, cap, 96, 96, P.data(), &group, edges, out);
  std::vector<uint32_t> got;
  for (uint32_t i = 0; i < vector_size(out); ++i) got.push_back(*static_cast<uint32_t*>(vector_at(out, i)));
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 2}));
  vector_destroy(out);
  vector_destroy(edges);
}

// ---------------------------------------------------------------------------
// The group matcher.

// A field of keypoints over a 200 x 200 scene of the ridge pattern; a
// window's record holds the keypoints inside it in window coordinates,
// each with a near twin beside it, and the patch codes of its window.
class Scene {
 public:
  explicit Scene(uint32_t seed) {
    std::mt19937 rng(seed);
    for (int gy = 0; gy < 22; ++gy) {
      for (int gx = 0; gx < 22; ++gx) {
        fpKeypoint k{};
        for (auto& b : k.code) b = static_cast<uint8_t>(rng());
        for (auto& b : k.band_code) b = static_cast<uint8_t>(rng());
        k.ridge = 1;
        k.orientation = static_cast<int16_t>(rng() % 360);
        pts_.push_back({2 + 9 * gx + static_cast<int>(rng() % 3), 2 + 9 * gy + static_cast<int>(rng() % 3), k});
      }
    }
  }

  // The record of the 96 x 96 window at (left, top) into rec.
  void window(int left, int top, fpStoredFeature* rec) const {
    std::memset(rec, 0, sizeof *rec);
    int n = 0;
    for (size_t i = 0; i < pts_.size(); ++i) {
      const Pt& p = pts_[i];
      const int x = p.x - left, y = p.y - top;
      if (x < 0 || y < 0 || x >= 95 || y >= 96 || n + 2 > FP_MAX_KEYPOINTS) continue;
      fpKeypoint k = p.k;
      k.x = static_cast<uint8_t>(x);
      k.y = static_cast<uint8_t>(y);
      rec->kpts[n++] = k;
      // The twin's distance varies widely, so that the ratio tests see many
      // different ratios.
      for (int b = 0; b < 4 + static_cast<int>(i % 41); ++b) k.code[b % 16] ^= static_cast<uint8_t>(1u << (b / 16));
      k.band_code[9] ^= 0x01;
      k.x = static_cast<uint8_t>(x + 1);
      rec->kpts[n++] = k;
    }
    rec->kpt_count = static_cast<uint16_t>(n);
    fpImage* image = RidgeImage(96, 96, -left, -top);
    SetPatchCodes(rec, image);
    releaseImage(&image);
  }

 private:
  struct Pt {
    int x, y;
    fpKeypoint k;
  };
  std::vector<Pt> pts_;
};

class GroupMatch : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    obj_ = static_cast<fpObject*>(finger_malloc(sizeof(fpObject), 1));
    obj_->valid = 1;
    init_fpObject(obj_);
    first_.reset(new fpFeature());
  }

  // Store of the given member records in one group (member order as given),
  // with the edges.
  void build(const std::vector<const fpStoredFeature*>& members, std::initializer_list<fpTempEdge> edges) {
    static_cast<fpStoredFeature&>(*first_) = *members[0];
    ASSERT_EQ(setAlgorithmParam(obj_, first_.get(), 96, 96), 1);
    fpTemplateStore* store = obj_->store;
    for (size_t i = 1; i < members.size(); ++i) store->features[i] = *members[i];
    store->count = static_cast<int32_t>(members.size());
    fpTempGroup* g = static_cast<fpTempGroup*>(vector_at(store->groups, 0));
    for (size_t i = 0; i < members.size(); ++i) g->members[i] = static_cast<uint8_t>(i);
    g->count = static_cast<uint8_t>(members.size());
    for (const fpTempEdge& e : edges) vector_push_back(store->edges, &e);
    const int n = obj_->capacity + 1;
    P_.assign(n * n, 0);
    D_.assign(n * n, 0);
    createUndirectGraph(store->edges, P_.data(), D_.data(), obj_->capacity);
  }

  int match(const fpStoredFeature* probe, const fpImage* image) {
    member_ = -7;
    score_ = -1;
    for (float& m : M_) m = -1;
    return feature_match_cc(probe, obj_, 0, image, 25, &member_, &score_, M_, 9, P_.data(), nullptr, 1);
  }

  fpObject* obj_ = nullptr;
  std::unique_ptr<fpFeature> first_;
  std::vector<int32_t> P_, D_;
  int32_t member_ = 0;
  float score_ = 0;
  float M_[9];
};

TEST_F(GroupMatch, SizeTablesInstallTheMatchers) {
  EXPECT_EQ(groupMatcher(), &feature_match_cc);
  EXPECT_EQ(pairMatcherOf(fpPairMatcherKind::feature_match), &feature_match);
  EXPECT_EQ(pairMatcherOf(fpPairMatcherKind::feature_match_smallarea_52x56), &feature_match_smallarea_52x56);
  EXPECT_EQ(pairMatcherOf(fpPairMatcherKind::feature_match_smallarea_80x80), &feature_match_smallarea_80x80);
  std::unique_ptr<fpFeature> f(new fpFeature());
  ASSERT_EQ(setAlgorithmParam(obj_, f.get(), 56, 52), 1);
  EXPECT_EQ(obj_->pair_matcher.get(), &feature_match_smallarea_52x56);
  EXPECT_EQ(obj_->group_matcher.get(), &feature_match_cc);
}

// Three windows of one scene joined by edges that carry their true shifts:
// a probe window overlapping them all matches, and the transforms of the
// first two members agree with the chain, so the group accepts at once.
// With edges that disagree with the members' own transforms, the two
// inconsistent overlay matches refuse the group.
TEST_F(GroupMatch, ProbeConsistentWithTheChain) {
  const Scene scene(21);
  std::unique_ptr<fpStoredFeature> m0(new fpStoredFeature()), m1(new fpStoredFeature()),
      m2(new fpStoredFeature()), probe(new fpStoredFeature());
  scene.window(40, 40, m0.get());
  scene.window(64, 40, m1.get());
  scene.window(64, 64, m2.get());
  scene.window(52, 50, probe.get());
  fpImage* image = RidgeImage(96, 96, -52, -50);

  build({m0.get(), m1.get(), m2.get()}, {Shift(1, 0, 24, 0), Shift(2, 1, 0, 24)});
  EXPECT_EQ(match(probe.get(), image), 1);
  EXPECT_EQ(member_, 0);
  EXPECT_GE(score_ * 25, 10.0f) << "best member's inliers over K";
  EXPECT_NEAR(M_[2], 12.0f, 1e-3);
  EXPECT_NEAR(M_[5], 10.0f, 1e-3);
  EXPECT_EQ(obj_->match_count, 0) << "accepted before the second stage";

  _tempDestroy(obj_);
  init_fpObject(obj_);
  build({m0.get(), m1.get(), m2.get()}, {Shift(1, 0, -24, 0), Shift(2, 1, 0, -24)});
  EXPECT_EQ(match(probe.get(), image), 0);
  releaseImage(&image);
}

// One member matched weakly: the single-member table decides, and with 8
// inliers and a score of 0.203 the slot's history does: more than 12
// positive outcomes accept (limit 0.22), 12 or fewer refuse (limit 0.15). An
// unbound slot has no history. The second stage counts match_count up.
TEST_F(GroupMatch, SingleMemberTableFollowsHistory) {
  PlantedPair p(8);
  PlantTranslation(p, 8, 1, 0, 0);
  fpImage* image = RidgeImage(96, 96);
  SetPatchCodes(p.ref(), image, 13);
  build({p.ref()}, {});
  struct {
    uint32_t slot;
    int positives;
    int expected;
  } cases[] = {{3, 13, 2}, {3, 12, 0}, {0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "slot " << c.slot << ", " << c.positives << " positives");
    std::memset(alltemps->history, 0, sizeof alltemps->history);
    for (int i = 0; i < c.positives; ++i) alltemps->history[30 * 2 + i] = 1 + i % 2;
    obj_->slot = c.slot;
    obj_->match_count = 0;
    EXPECT_EQ(match(p.probe(), image), c.expected);
    EXPECT_EQ(member_, 0);
    EXPECT_FLOAT_EQ(score_, 8 / 25.0f);
    EXPECT_EQ(obj_->match_count, 1);
  }
  releaseImage(&image);
}

// From the second group that reaches the second stage in one
// identification, a score below the stricter limit accepts alone.
TEST_F(GroupMatch, LaterGroupsAcceptOnTheStricterLimit) {
  PlantedPair p(9);
  PlantTranslation(p, 8, 1, 0, 0);
  fpImage* image = RidgeImage(96, 96);
  SetPatchCodes(p.ref(), image, 12);  // 0.1875
  build({p.ref()}, {});
  obj_->slot = 2;
  EXPECT_EQ(match(p.probe(), image), 0);
  EXPECT_EQ(match(p.probe(), image), 1);
  EXPECT_EQ(obj_->match_count, 2);
  releaseImage(&image);
}

TEST_F(GroupMatch, EmptyStoreOrGroup) {
  PlantedPair p(4);
  PlantTranslation(p, 12, 0, 0, 0);
  fpImage* image = RidgeImage(96, 96);
  build({p.ref()}, {});
  static_cast<fpTempGroup*>(vector_at(obj_->store->groups, 0))->count = 0;
  EXPECT_EQ(match(p.probe(), image), 0);
  EXPECT_EQ(member_, -7);
  EXPECT_EQ(feature_match_cc(p.probe(), obj_, 5, image, 25, &member_, &score_, M_, 9, P_.data(), nullptr, 1), 0)
      << "no such group";
  obj_->store->count = 0;
  EXPECT_EQ(match(p.probe(), image), 0);
  releaseImage(&image);
}

}  // namespace
