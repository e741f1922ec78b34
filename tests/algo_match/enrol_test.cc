// Enrolment into groups of sub-templates: outcomes, merging of groups, the
// redundancy check, refused captures, and the removal of a sub-template from
// the graph; enrolment of real windows keeps the store consistent.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fp_enrol.h"
#include "fp_graph.h"
#include "fp_object.h"
#include "pool_fixture.h"
#include "template_support.h"

using namespace tmpl_test;

namespace {

class EnrolTest : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    Script().clear();
    obj_ = BindTemplate(1);
    ASSERT_NE(obj_, nullptr);
  }
  void TearDown() override {
    FreeTemplate(obj_);
    PoolTest::TearDown();
  }

  // Enrols a tagged 96 x 96 capture; after the first one the scripted
  // matcher takes the group matcher's place.
  int enrol(uint8_t tag, float ratio = 0.9f, int mode = 2, int rows = 96, int cols = 96) {
    fpFeature* f = TaggedFeature(rows, cols, tag);
    const int r = obj_->methods.enrol(obj_, f, ratio, mode);
    FreeFeature(f);
    obj_->group_matcher = ScriptedMatcher;
    ExpectStoreInvariants(obj_);
    return r;
  }

  // Image i and feature i came from the same capture.
  void expectTags(const std::vector<int>& tags, bool images = true) {
    const fpTemplateStore* s = obj_->store;
    ASSERT_EQ(s->count, static_cast<int>(tags.size()));
    for (int i = 0; i < s->count; ++i) {
      EXPECT_EQ(s->features[i].kpt_count, tags[static_cast<size_t>(i)]) << "feature " << i;
      if (!images) continue;
      EXPECT_EQ(s->images[i].data[0], tags[static_cast<size_t>(i)]) << "image " << i;
      EXPECT_EQ(s->images[i].data[96 * 96 - 1], tags[static_cast<size_t>(i)]) << "image " << i;
    }
  }

  fpObject* obj_ = nullptr;
};

TEST_F(EnrolTest, FirstCaptureMakesSubTemplateZero) {
  EXPECT_EQ(enrol(7), FP_ENROL_ADDED);
  expectTags({7});
  EXPECT_EQ(vector_size(obj_->store->groups), 1u);
  EXPECT_EQ(Members(obj_, 0), (std::vector<int>{0}));
  EXPECT_TRUE(Edges(obj_).empty());
  EXPECT_EQ(obj_->capacity, 25);
  EXPECT_EQ(obj_->store->rows, 96);
  EXPECT_EQ(obj_->store->cols, 96);
}

// Captures that join no group: from the sixth group on 1002, the capture
// that takes the last place 1000, and a full template 1000 without adding.
TEST_F(EnrolTest, OutcomesWhileTheTemplateFills) {
  for (int i = 0; i < 26; ++i) {
    SCOPED_TRACE(i);
    const int expected = i == 0 ? 1 : i < 5 ? 1 : i < 24 ? FP_ENROL_NO_GROUP : FP_ENROL_FULL;
    EXPECT_EQ(enrol(static_cast<uint8_t>(i + 1)), expected);
    EXPECT_EQ(obj_->store->count, i < 25 ? i + 1 : 25);
  }
  EXPECT_EQ(vector_size(obj_->store->groups), 25u);
  std::vector<int> tags;
  for (int i = 0; i < 25; ++i) tags.push_back(i + 1);
  expectTags(tags);
}

TEST_F(EnrolTest, FiveGroupsAndACaptureThatMatchesOne) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(enrol(static_cast<uint8_t>(i + 1)), 1);
  Script() = {{}, {}, Answer(1, 0.5f, 2, 4, 0)};
  EXPECT_EQ(enrol(6), FP_ENROL_ADDED) << "joining group 2 keeps five groups";
  EXPECT_EQ(vector_size(obj_->store->groups), 5u);
  Script().clear();
  EXPECT_EQ(enrol(7), FP_ENROL_NO_GROUP) << "a sixth group";
  EXPECT_EQ(vector_size(obj_->store->groups), 6u);
  EXPECT_EQ(Members(obj_, 5), (std::vector<int>{6}));
  expectTags({1, 2, 3, 4, 5, 6, 7});
}

// A capture that several groups accept joins the first of them; the others'
// members follow from the last matched group back, each with its edge.
TEST_F(EnrolTest, CaptureBridgingGroupsMergesThem) {
  struct Case {
    int groups;
    std::vector<int> merged;
    std::vector<std::pair<int, int>> edges;
  } cases[] = {
      {2, {0, 2, 1}, {{2, 0}, {2, 1}}},
      {3, {0, 3, 2, 1}, {{3, 0}, {3, 2}, {3, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    TearDown();
    SetUp();
    for (int i = 0; i < c.groups; ++i) ASSERT_EQ(enrol(static_cast<uint8_t>(i + 1)), 1);
    for (int g = 0; g < c.groups; ++g) Script().push_back(Answer(1, 0.6f, g, 3.0f * (g + 1), -2));
    EXPECT_EQ(enrol(9), FP_ENROL_ADDED);
    ASSERT_EQ(vector_size(obj_->store->groups), 1u);
    EXPECT_EQ(Members(obj_, 0), c.merged);
    EXPECT_EQ(Edges(obj_), c.edges);
    for (uint32_t e = 0; e < vector_size(obj_->store->edges); ++e) {
      const fpTempEdge* edge = static_cast<const fpTempEdge*>(vector_at(obj_->store->edges, e));
      EXPECT_EQ(edge->transform[2], 3.0f * (edge->to + 1)) << "the transform of its match";
      EXPECT_EQ(edge->transform[5], -2.0f);
    }
  }
}

// Three captures of one group: 1 placed 40 columns right of 0, 2 placed 8
// right of 0. On quarter masks the non-shared area of 0 against 2 is
// 2 x 24 x 16 = 768 and of 1 against 2 is 8 x 24 x 16 = 3072; the limit is
// 9216 x (1 - ratio).
TEST_F(EnrolTest, RedundancyCheckReplacesTheMostCoveredMember) {
  struct Case {
    float ratio;
    int mode;
    int result;
    std::vector<int> tags;
  } cases[] = {
      {0.75f, 1, FP_ENROL_REPLACED, {2, 3}},  // 768 < 2304: sub-template 0 goes
      {0.95f, 1, FP_ENROL_ADDED, {1, 2, 3}},  // 768 >= 460.8
      {0.75f, 0, FP_ENROL_ADDED, {1, 2, 3}},  // only 1 compared: 3072 >= 2304
      {0.5f, 0, FP_ENROL_REPLACED, {1, 3}},   // 3072 < 4608: sub-template 1 goes
      {0.5f, 2, FP_ENROL_ADDED, {1, 2, 3}},   // no check
      {0.0f, 7, FP_ENROL_ADDED, {1, 2, 3}},   // no check
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ratio << " mode " << c.mode);
    TearDown();
    SetUp();
    ASSERT_EQ(enrol(1), 1);
    Script() = {Answer(1, 0.6f, 0, 40, 0)};
    ASSERT_EQ(enrol(2), 1);
    Script() = {Answer(1, 0.6f, 0, 8, 0)};
    EXPECT_EQ(enrol(3, c.ratio, c.mode), c.result);
    expectTags(c.tags);
    if (c.result == FP_ENROL_REPLACED) {
      // The capture took the removed member's edges; one group of two.
      EXPECT_EQ(Members(obj_, 0).size(), 2u);
      ASSERT_EQ(Edges(obj_).size(), 1u);
      const fpTempEdge* edge = static_cast<const fpTempEdge*>(vector_at(obj_->store->edges, 0));
      // 2 -> 0 (dx 8) chained with 0 -> 1 (dx -40) gives -32 from the capture to
      // capture 1, or the capture's own edge to 0 when 1 went.
      if (c.tags[0] == 2) {
        EXPECT_EQ(Edges(obj_)[0], (std::pair<int, int>(1, 0)));
        EXPECT_FLOAT_EQ(edge->transform[2], -32.0f);
      } else {
        EXPECT_EQ(Edges(obj_)[0], (std::pair<int, int>(1, 0)));
        EXPECT_FLOAT_EQ(edge->transform[2], 8.0f);
      }
    }
  }
}

TEST_F(EnrolTest, RefusedCapturesChangeNothing) {
  ASSERT_EQ(enrol(1), 1);
  Script() = {Answer(1, 0.6f, 0, 8, 0)};
  const int used = usedBytes();
  struct Case {
    const char* what;
    bool raw, bin;
    int rows, cols;
  } cases[] = {
      {"no raw image", false, true, 96, 96},
      {"no binarised image", true, false, 96, 96},
      {"another size", true, true, 80, 80},
      {"another row count", true, true, 96, 88},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fpFeature* f = TaggedFeature(c.rows, c.cols, 5);
    fpImage* img = f->raw_image;
    if (!c.raw) {
      releaseImage(&img);
      f->raw_image = nullptr;
    }
    if (!c.bin) {
      img = f->bin_image;
      releaseImage(&img);
      f->bin_image = nullptr;
    }
    const int before = usedBytes();
    EXPECT_EQ(obj_->methods.enrol(obj_, f, 0.9f, 1), -1);
    EXPECT_EQ(usedBytes(), before);
    EXPECT_EQ(obj_->store->count, 1);
    EXPECT_EQ(vector_size(obj_->store->groups), 1u);
    EXPECT_TRUE(Edges(obj_).empty());
    FreeFeature(f);
  }
  EXPECT_EQ(usedBytes(), used);
}

// A pool without room: the first capture cannot size the store, a later one
// gets no working memory; both answer -1 and change nothing.
TEST_F(EnrolTest, PoolShortageRefusesTheCapture) {
  fpFeature* f = TaggedFeature(96, 96, 1);
  PoolSqueeze squeeze(200000);
  const int before = usedBytes();
  EXPECT_EQ(obj_->methods.enrol(obj_, f, 0.9f, 1), -1);
  EXPECT_EQ(obj_->store->images.get(), nullptr);
  EXPECT_EQ(obj_->store->count, 0);
  EXPECT_EQ(usedBytes(), before);
  squeeze.Release();

  ASSERT_EQ(obj_->methods.enrol(obj_, f, 0.9f, 1), 1);
  obj_->group_matcher = ScriptedMatcher;
  Script() = {Answer(1, 0.6f, 0, 8, 0)};
  PoolSqueeze squeeze2(2000);
  const int before2 = usedBytes();
  EXPECT_EQ(obj_->methods.enrol(obj_, f, 0.9f, 1), -1);
  EXPECT_EQ(usedBytes(), before2);
  EXPECT_EQ(obj_->store->count, 1);
  EXPECT_TRUE(Edges(obj_).empty());
  squeeze2.Release();
  FreeFeature(f);
}

// deleteInfoTemp on graphs made by hand.
class DeleteInfoTest : public EnrolTest {
 protected:
  // n tagged sub-templates with the given groups and edges.
  void build(int n, const std::vector<std::vector<int>>& groups,
             const std::vector<fpTempEdge>& edges) {
    ASSERT_EQ(enrol(1), 1);
    for (int i = 1; i < n; ++i) ASSERT_EQ(enrol(static_cast<uint8_t>(i + 1)), 1);
    fpTemplateStore* s = obj_->store;
    vector_resize(s->groups, static_cast<uint32_t>(groups.size()));
    for (size_t g = 0; g < groups.size(); ++g) {
      fpTempGroup* group = static_cast<fpTempGroup*>(vector_at(s->groups, static_cast<int>(g)));
      std::memset(group, 0, sizeof *group);
      for (int m : groups[g]) group->members[group->count++] = static_cast<uint8_t>(m);
    }
    vector_clear(s->edges);
    for (const fpTempEdge& e : edges) vector_push_back(s->edges, &e);
  }
  int remove(int d, int r) {
    const int side = obj_->capacity + 1;
    std::vector<int32_t> P(static_cast<size_t>(side * side), 0), D(P.size(), 0);
    createUndirectGraph(obj_->store->edges, P.data(), D.data(), obj_->capacity);
    return deleteInfoTemp(d, r, P.data(), obj_->store, obj_->capacity);
  }
  static fpTempEdge edge(int from, int to, std::vector<float> t) {
    fpTempEdge e{};
    for (int i = 0; i < 6; ++i) e.transform[i] = t[static_cast<size_t>(i)];
    e.transform[8] = 1;
    e.from = static_cast<uint8_t>(from);
    e.to = static_cast<uint8_t>(to);
    return e;
  }
};

// 2 -> 1 -> 0; removing 1 in favour of 2 leaves one edge 2 -> 0 whose
// transform is the product of the two along the old path (and renumbers 2 to
// 1); the edge between 1 and 2 itself would join 2 to itself and goes.
TEST_F(DeleteInfoTest, EdgesGoToTheHeirWithChainedTransforms) {
  const std::vector<float> t10 = {0.9f, -0.1f, 5, 0.1f, 0.9f, -3};
  const std::vector<float> t21 = {1, 0.2f, 2, -0.2f, 1, 7};
  build(4, {{0, 1, 2}, {3}}, {edge(1, 0, t10), edge(2, 1, t21)});
  ASSERT_EQ(remove(1, 2), 1);
  expectTags({1, 3, 4}, false);  // images are the caller's business
  EXPECT_EQ(Members(obj_, 0), (std::vector<int>{0, 1}));
  EXPECT_EQ(Members(obj_, 1), (std::vector<int>{2}));
  ASSERT_EQ(Edges(obj_), (std::vector<std::pair<int, int>>{{1, 0}}));
  // t10 x t21 worked out by hand: rows [a b tx; c d ty].
  const float want[6] = {0.9f * 1 + -0.1f * -0.2f, 0.9f * 0.2f + -0.1f * 1, 0.9f * 2 + -0.1f * 7 + 5,
                         0.1f * 1 + 0.9f * -0.2f,  0.1f * 0.2f + 0.9f * 1,  0.1f * 2 + 0.9f * 7 - 3};
  const fpTempEdge* e = static_cast<const fpTempEdge*>(vector_at(obj_->store->edges, 0));
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(e->transform[i], want[i], 1e-5f) << i;
  ExpectStoreInvariants(obj_);
}

// Three edges of one ordered pair leave the last two; the only member of a
// group removed leaves the group empty; later ends drop by one.
TEST_F(DeleteInfoTest, ThinningAndEmptyGroups) {
  build(5, {{0}, {1, 2}, {3, 4}},
        {edge(2, 1, {1, 0, 1, 0, 1, 0}), edge(4, 3, {1, 0, 9, 0, 1, 0}),
         edge(2, 1, {1, 0, 2, 0, 1, 0}), edge(2, 1, {1, 0, 3, 0, 1, 0})});
  ASSERT_EQ(remove(0, 1), 1);
  expectTags({2, 3, 4, 5}, false);
  ASSERT_EQ(vector_size(obj_->store->groups), 3u);
  EXPECT_TRUE(Members(obj_, 0).empty());
  EXPECT_EQ(Members(obj_, 1), (std::vector<int>{0, 1}));
  EXPECT_EQ(Members(obj_, 2), (std::vector<int>{2, 3}));
  EXPECT_EQ(Edges(obj_), (std::vector<std::pair<int, int>>{{3, 2}, {1, 0}, {1, 0}}));
  const auto tx = [&](int e) {
    return static_cast<const fpTempEdge*>(vector_at(obj_->store->edges, e))->transform[2];
  };
  EXPECT_EQ(tx(0), 9.0f);
  EXPECT_EQ(tx(1), 2.0f);
  EXPECT_EQ(tx(2), 3.0f);
  ExpectStoreInvariants(obj_);
}

// Of k edges of one pair the last ceil(k / 2) stay.
TEST_F(DeleteInfoTest, ThinningKeepsTheLaterHalf) {
  for (int k = 1; k <= 5; ++k) {
    SCOPED_TRACE(k);
    TearDown();
    SetUp();
    std::vector<fpTempEdge> edges;
    for (int i = 0; i < k; ++i) edges.push_back(edge(2, 1, {1, 0, static_cast<float>(i), 0, 1, 0}));
    build(3, {{0}, {1, 2}}, edges);
    ASSERT_EQ(remove(0, 1), 1);
    const int stay = (k + 1) / 2;
    ASSERT_EQ(Edges(obj_).size(), static_cast<size_t>(stay));
    for (int i = 0; i < stay; ++i) {
      EXPECT_EQ(static_cast<const fpTempEdge*>(vector_at(obj_->store->edges, i))->transform[2],
                static_cast<float>(k - stay + i));
    }
  }
}

// The removal without renumbering (nothing calls it): 1 leaves its group,
// the others keep their numbers there; the other ends of its edges,
// collected from the last edge back (2, then 0), are joined by a new edge
// chained along the old path.
TEST_F(DeleteInfoTest, RemovalWithoutRenumbering) {
  const std::vector<float> t10 = {1, 0, 5, 0, 1, -3};
  const std::vector<float> t21 = {1, 0, 2, 0, 1, 7};
  build(3, {{0, 1, 2}}, {edge(1, 0, t10), edge(2, 1, t21)});
  const int side = obj_->capacity + 1;
  std::vector<int32_t> P(static_cast<size_t>(side * side), 0), D(P.size(), 0);
  createUndirectGraph(obj_->store->edges, P.data(), D.data(), obj_->capacity);
  ASSERT_EQ(deleteInfoTemp_indep(1, P.data(), obj_->store, obj_->capacity), 1);
  expectTags({1, 3}, false);
  EXPECT_EQ(Members(obj_, 0), (std::vector<int>{0, 2}));
  ASSERT_EQ(Edges(obj_), (std::vector<std::pair<int, int>>{{2, 0}}));
  const fpTempEdge* e = static_cast<const fpTempEdge*>(vector_at(obj_->store->edges, 0));
  EXPECT_FLOAT_EQ(e->transform[2], 7.0f);
  EXPECT_FLOAT_EQ(e->transform[5], 4.0f);
}

// Enrolment of overlapping windows of one real print, then of another
// finger's window: the store stays consistent after every call, the
// overlapping windows form one group, the other finger's a group of its own.
TEST_F(EnrolTest, RealWindowsOfOnePrintFormOneGroup) {
  const char* print = "fvc2002/DB3_B/101_1.pgm";
  const int at[][2] = {{100, 100}, {100, 124}, {124, 100}, {124, 124}, {112, 112}};
  std::vector<int> results;
  for (const auto& p : at) {
    fpFeature* f = WindowFeature(print, p[0], p[1]);
    ASSERT_NE(f, nullptr);
    results.push_back(obj_->methods.enrol(obj_, f, 0.9f, 1));
    FreeFeature(f);
    ExpectStoreInvariants(obj_);
  }
  for (int r : results) EXPECT_TRUE(r == 1 || r == FP_ENROL_REPLACED) << r;
  const int n = obj_->store->count;
  EXPECT_GE(n, 3);
  EXPECT_EQ(Members(obj_, 0).size(), static_cast<size_t>(n)) << "one group";
  EXPECT_GE(Edges(obj_).size(), static_cast<size_t>(n - 1));

  fpFeature* other = WindowFeature("fvc2002/DB3_B/105_1.pgm", 100, 100);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(obj_->methods.enrol(obj_, other, 0.9f, 1), 1);
  FreeFeature(other);
  ExpectStoreInvariants(obj_);
  EXPECT_EQ(vector_size(obj_->store->groups), 2u);
  EXPECT_EQ(Members(obj_, 1), (std::vector<int>{n}));
}

}  // namespace
