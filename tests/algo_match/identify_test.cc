// Identification: score, history and average, the strict mode after a long
// run without recognition, the area gate, the update with its exclusive
// areas and its keep, replace or reject decision; refused probes; real
// windows; the recent-feature buffer matcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "fp_engine_state.h"
#include "fp_enrol.h"
#include "fp_identify.h"
#include "fp_object.h"
#include "pool_fixture.h"
#include "template_support.h"

using namespace tmpl_test;

namespace {

constexpr int kArea = 96 * 96;

class IdentifyTest : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    Script().clear();
    obj_ = BindTemplate(3);
    ASSERT_NE(obj_, nullptr);
  }
  void TearDown() override {
    FreeTemplate(obj_);
    PoolTest::TearDown();
  }

  // Enrols tagged 96 x 96 captures; each entry is the scripted answer list
  // for that capture (empty: a group of its own).
  void enrolAll(const std::vector<std::vector<ScriptedAnswer>>& answers) {
    uint8_t tag = 1;
    for (const auto& a : answers) {
      Script() = a;
      fpFeature* f = TaggedFeature(96, 96, tag++);
      const int r = obj_->methods.enrol(obj_, f, 0.9f, 2);
      EXPECT_TRUE(r == 1 || r == FP_ENROL_NO_GROUP || r == FP_ENROL_FULL) << r;
      FreeFeature(f);
      obj_->group_matcher = ScriptedMatcher;
    }
    Script().clear();
  }

  int identify(const std::vector<ScriptedAnswer>& answers, uint32_t valid_area, int32_t* update,
               uint8_t tag = 100) {
    Script() = answers;
    fpFeature* probe = TaggedFeature(96, 96, tag, valid_area);
    const int r = obj_->methods.identify(obj_, probe, update);
    FreeFeature(probe);
    ExpectStoreInvariants(obj_);
    return r;
  }

  uint32_t* history() { return &alltemps->history[(obj_->slot - 1) * FP_HISTORY_LEN]; }
  uint32_t newest() { return history()[FP_HISTORY_LEN - 1]; }
  uint32_t& average() { return alltemps->score_avg[obj_->slot - 1]; }
  std::vector<int> tags() {
    std::vector<int> t;
    for (int i = 0; i < obj_->store->count; ++i) {
      EXPECT_EQ(obj_->store->images[i].data[0], obj_->store->features[i].kpt_count) << i;
      t.push_back(obj_->store->features[i].kpt_count);
    }
    return t;
  }

  fpObject* obj_ = nullptr;
};

// The score, the history, the average and the decision whether to update,
// on a template of two groups {0} and {1}. The probe matches group 0's
// member 0 shifted by 8 columns, so that an update keeps it.
TEST_F(IdentifyTest, ScoreStatisticsAndUpdateGate) {
  struct Case {
    const char* what;
    std::vector<ScriptedAnswer> answers;
    bool strict;       // every slot's history 0 (H = 0)
    uint32_t avg;      // average before
    uint32_t area;     // probe's valid area
    uint32_t recognition;
    int result;
    uint32_t outcome;  // newest history word
    uint32_t avg_after;
    uint32_t kind;     // tmi update kind
    int update;
  } cases[] = {
      {"no group", {}, false, 50, kArea, 0, 0, 0, 50, 0, 0},
      {"11 of 25", {Answer(1, 0.44f, 0, 8)}, false, 50, 0, 0, 44, 2, 47, 2, 0},
      {"0.9 capped", {Answer(1, 0.9f, 0, 8)}, false, 50, 0, 0, 90, 2, 50, 2, 0},
      {"0.2 from 50", {Answer(1, 0.2f, 0, 8)}, false, 50, 0, 0, 20, 2, 35, 2, 0},
      {"best of two groups", {Answer(1, 0.3f, 0, 8), Answer(1, 0.52f, 1, 8)}, false, 40, 0, 0, 52, 2, 46, 2, 0},
      {"strict, below average", {Answer(1, 0.2f, 0, 8)}, true, 50, kArea, 0, 0, 2, 35, 0, 0},
      {"strict, weak below average", {Answer(2, 0.2f, 0, 8)}, true, 50, kArea, 0, 0, 0, 35, 0, 0},
      {"strict, at the average", {Answer(1, 0.5f, 0, 8)}, true, 50, kArea, 0, 50, 2, 50, 2, 0},
      {"strict, weak above average", {Answer(2, 0.6f, 0, 8)}, true, 50, kArea, 0, 60, 1, 50, 2, 0},
      {"single weak never updates", {Answer(2, 0.6f, 0, 8)}, false, 50, kArea, 1, 60, 1, 50, 2, 0},
      {"two weak matches update", {Answer(2, 0.6f, 0, 8), Answer(2, 0.5f, 1, 30)}, false, 50, kArea, 0, 60, 2, 50, 1, 1},
      {"area 0.8 x A updates", {Answer(1, 0.6f, 0, 8)}, false, 50, 7373, 0, 60, 2, 50, 1, 1},
      {"area below 0.8 x A", {Answer(1, 0.6f, 0, 8)}, false, 50, 7372, 0, 60, 2, 50, 2, 0},
      {"recognition status", {Answer(1, 0.6f, 0, 8)}, false, 50, 0, 1, 60, 2, 50, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    enrolAll({{}, {}});
    if (c.strict) std::memset(alltemps->history, 0, sizeof alltemps->history);
    average() = c.avg;
    g_recognition_status = c.recognition;
    std::vector<uint32_t> before(history(), history() + FP_HISTORY_LEN);
    int32_t update = -5;
    EXPECT_EQ(identify(c.answers, c.area, &update), c.result);
    EXPECT_EQ(update, c.update);
    EXPECT_EQ(newest(), c.outcome);
    EXPECT_TRUE(std::equal(before.begin() + 1, before.end(), history())) << "shifted by one";
    EXPECT_EQ(average(), c.avg_after);
    EXPECT_EQ(tmi->update_kind, c.kind);
    EXPECT_EQ(obj_->store->count, c.update == 1 ? 3 : 2);
    if (c.update == 1) {
      EXPECT_EQ(tags(), (std::vector<int>{1, 2, 100}));
      EXPECT_EQ(tmi->copied, 0u);
    } else {
      EXPECT_EQ(tags(), (std::vector<int>{1, 2}));
      EXPECT_EQ(vector_size(obj_->store->groups), 2u) << "template unchanged";
      EXPECT_TRUE(Edges(obj_).empty());
    }
    g_recognition_status = 0;
  }
}

// Exclusive areas on quarter masks: 1 lies 20 columns right of 0, 2 lies
// 36 rows below 0 and the probe 8 right and 8 below. Worked out on the
// 24 x 24 quarter frames (shifts 5, 9 and 2, 2), each counted x 16:
// 0 alone covers 24 pixels (384), 1 covers 76 (1216), 2 covers 172 (2752),
// the probe 4 (64). The group is reordered ascending, the probe first.
TEST_F(IdentifyTest, ExclusiveAreasReorderTheGroup) {
  enrolAll({{}, {Answer(1, 0.6f, 0, 20, 0)}, {Answer(1, 0.6f, 0, 0, 36)}});
  ASSERT_EQ(Members(obj_, 0), (std::vector<int>{0, 1, 2}));
  int32_t update = 0;
  EXPECT_EQ(identify({Answer(1, 0.6f, 0, 8, 8)}, kArea, &update), 60);
  EXPECT_EQ(update, 1);
  EXPECT_EQ(Members(obj_, 0), (std::vector<int>{3, 0, 1, 2}));

}

// A full template of 25 in one group, every member at the anchor's place:
// a probe 8 columns off adds area of its own (V_n > 0) and the matched
// member's exclusive area is 0, so the probe replaces it; count stays 25.
TEST_F(IdentifyTest, FullTemplateReplacesTheMatchedMember) {
  std::vector<std::vector<ScriptedAnswer>> answers(1);
  for (int i = 1; i < 25; ++i) answers.push_back({Answer(1, 0.6f, 0)});
  enrolAll(answers);
  ASSERT_EQ(obj_->store->count, 25);
  const auto edges_before = Edges(obj_).size();
  int32_t update = 0;
  EXPECT_EQ(identify({Answer(1, 0.6f, 5, 8, 0)}, kArea, &update), 60);
  EXPECT_EQ(update, 2);
  EXPECT_EQ(obj_->store->count, 25);
  std::vector<int> want;
  for (int i = 1; i <= 25; ++i) {
    if (i != 6) want.push_back(i);
  }
  want.push_back(100);
  EXPECT_EQ(tags(), want);
  EXPECT_EQ(tmi->update_kind, 1u);
  EXPECT_EQ(tmi->copied, 1u);
  EXPECT_EQ(tmi->feature.kpt_count, 6) << "the removed sub-template";
  EXPECT_EQ(tmi->image.height, 96);
  EXPECT_EQ(tmi->image.width, 96);
  EXPECT_EQ(tmi->image.data.get(), nullptr) << "no pointer into a block that moved";
  EXPECT_EQ(Edges(obj_).size(), edges_before) << "the probe took the member's place in the graph";
  ASSERT_EQ(vector_size(obj_->store->groups), 1u);
  EXPECT_EQ(Members(obj_, 0).size(), 25u);
}

// A probe that a member covers entirely is rejected. Matched in one group,
// the template stays as it was (apart from the order of members); matched in
// two, the groups stay merged, joined through the matched member.
TEST_F(IdentifyTest, RejectedUpdate) {
  const auto sorted = [](std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  {
    SCOPED_TRACE("one group");
    enrolAll({{}, {Answer(1, 0.6f, 0, 20, 0)}, {}});
    const auto edges = Edges(obj_);
    int32_t update = -1;
    EXPECT_EQ(identify({Answer(1, 0.7f, 0)}, kArea, &update), 70);
    EXPECT_EQ(update, 0);
    EXPECT_EQ(tags(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(sorted(Members(obj_, 0)), (std::vector<int>{0, 1}));
    EXPECT_EQ(Members(obj_, 1), (std::vector<int>{2}));
    EXPECT_EQ(Edges(obj_), edges);
    EXPECT_EQ(tmi->copied, 1u);
    EXPECT_EQ(tmi->feature.kpt_count, 100) << "the rejected probe";
    EXPECT_EQ(tmi->image.data.get(), nullptr);
  }
  TearDown();
  SetUp();
  {
    SCOPED_TRACE("two groups");
    enrolAll({{}, {Answer(1, 0.6f, 0, 20, 0)}, {}});
    int32_t update = -1;
    EXPECT_EQ(identify({Answer(1, 0.7f, 0), Answer(1, 0.5f, 2, 30, 0)}, kArea, &update), 70);
    EXPECT_EQ(update, 0);
    EXPECT_EQ(tags(), (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(vector_size(obj_->store->groups), 1u);
    EXPECT_EQ(sorted(Members(obj_, 0)), (std::vector<int>{0, 1, 2}));
    // The probe's edge to 2 went to 0, chained through the probe: 0 -> 2 by 30.
    ASSERT_EQ(Edges(obj_), (std::vector<std::pair<int, int>>{{1, 0}, {0, 2}}));
    const fpTempEdge* e = static_cast<const fpTempEdge*>(vector_at(obj_->store->edges, 1));
    EXPECT_FLOAT_EQ(e->transform[2], 30.0f);
    EXPECT_FLOAT_EQ(e->transform[5], 0.0f);
  }
}

// Probes and objects that identification refuses: answer 0, nothing written.
TEST_F(IdentifyTest, RefusedProbesWriteNothing) {
  enrolAll({{}, {}});
  Script() = {Answer(1, 0.6f, 0, 8)};
  tmi->update_kind = 7;
  const std::vector<uint32_t> history_before(alltemps->history, alltemps->history + 450);
  struct Case {
    const char* what;
    int rows, cols;
    uint32_t slot;
    bool raw;
  } cases[] = {
      {"another size", 80, 80, 3, true},
      {"slot 0", 96, 96, 0, true},
      {"slot 16", 96, 96, 16, true},
      {"no raw image", 96, 96, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fpFeature* probe = TaggedFeature(c.rows, c.cols, 100, kArea);
    if (!c.raw) {
      fpImage* img = probe->raw_image;
      releaseImage(&img);
      probe->raw_image = nullptr;
    }
    obj_->slot = c.slot;
    const int used = usedBytes();
    int32_t update = -1;
    EXPECT_EQ(obj_->methods.identify(obj_, probe, &update), 0);
    EXPECT_EQ(update, 0);
    EXPECT_EQ(usedBytes(), used);
    obj_->slot = 3;
    EXPECT_EQ(std::vector<uint32_t>(alltemps->history, alltemps->history + 450), history_before);
    EXPECT_EQ(average(), 50u);
    EXPECT_EQ(tmi->update_kind, 7u);
    EXPECT_EQ(obj_->store->count, 2);
    FreeFeature(probe);
  }
  // A store without arrays.
  fpObject* empty = BindTemplate(4);
  fpFeature* probe = TaggedFeature(96, 96, 100, kArea);
  int32_t update = -1;
  EXPECT_EQ(empty->methods.identify(empty, probe, &update), 0);
  EXPECT_EQ(tmi->update_kind, 7u);
  FreeFeature(probe);
  FreeTemplate(empty);
}

// A pool with less and less room: every identification either writes
// nothing (0), or lets the match stand without update when only the update's
// working memory is missing, or updates whole; the sweep meets the middle
// case before the first full update.
TEST_F(IdentifyTest, PoolShortageNeverHalfUpdates) {
  enrolAll({{}, {}});
  fpFeature* probe = TaggedFeature(96, 96, 100, kArea);
  Script() = {Answer(1, 0.6f, 0, 8)};
  bool without_update = false;
  bool updated = false;
  for (int leave = 0; leave < 200000 && !updated; leave += 128) {
    SCOPED_TRACE(leave);
    int all = 0, free_bytes = 0, used = 0;
    getMemoryUsageStaus(&all, &free_bytes, &used);
    void* filler = finger_malloc(free_bytes - kMemBlockHeaderSize - leave, 0);
    ASSERT_NE(filler, nullptr);
    const std::vector<uint32_t> before(alltemps->history, alltemps->history + 450);
    const int use = usedBytes();
    tmi->update_kind = 9;
    int32_t update = -1;
    const int r = obj_->methods.identify(obj_, probe, &update);
    EXPECT_EQ(usedBytes(), use);
    finger_free(filler);
    ExpectStoreInvariants(obj_);
    if (tmi->update_kind == 9) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(std::vector<uint32_t>(alltemps->history, alltemps->history + 450), before);
      EXPECT_EQ(obj_->store->count, 2);
    } else if (tmi->update_kind == 2) {
      without_update = true;
      EXPECT_EQ(r, 60);
      EXPECT_EQ(update, 0);
      EXPECT_EQ(obj_->store->count, 2);
    } else {
      updated = true;
      EXPECT_EQ(tmi->update_kind, 1u);
      EXPECT_EQ(r, 60);
      EXPECT_EQ(update, 1);
      EXPECT_EQ(obj_->store->count, 3);
      EXPECT_EQ(tags(), (std::vector<int>{1, 2, 100}));
    }
  }
  EXPECT_TRUE(without_update);
  EXPECT_TRUE(updated);
  FreeFeature(probe);
}

TEST(IdentifyRound, HalfAwayFromZero) {
  const struct {
    double x;
    int want;
  } cases[] = {{44.0, 44}, {44.5, 45}, {44.49, 44}, {-0.5, -1}, {-1.4, -1}, {0.0, 0}, {99.99, 100}};
  for (const auto& c : cases) EXPECT_EQ(identifyRound(c.x), c.want) << c.x;
}

// Real windows: an overlapping window of the enrolled print matches and is
// learned, another finger's window gives 0.
TEST_F(IdentifyTest, RealWindows) {
  const char* print = "fvc2002/DB3_B/101_1.pgm";
  const int at[][2] = {{100, 100}, {100, 124}, {124, 100}};
  for (const auto& p : at) {
    fpFeature* f = WindowFeature(print, p[0], p[1]);
    ASSERT_NE(f, nullptr);
    obj_->methods.enrol(obj_, f, 0.9f, 1);
    FreeFeature(f);
  }
  const int n = obj_->store->count;
  fpFeature* probe = WindowFeature(print, 140, 140);
  ASSERT_NE(probe, nullptr);
  int32_t update = -1;
  EXPECT_GT(obj_->methods.identify(obj_, probe, &update), 0);
  EXPECT_EQ(update, 1) << "kind " << tmi->update_kind << " area " << probe->valid_area << " copied " << tmi->copied;
  EXPECT_EQ(obj_->store->count, n + 1);
  ExpectStoreInvariants(obj_);
  FreeFeature(probe);

  fpFeature* other = WindowFeature("fvc2002/DB3_B/105_1.pgm", 110, 110);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(obj_->methods.identify(obj_, other, &update), 0);
  EXPECT_EQ(update, 0);
  EXPECT_EQ(newest(), 0u);
  FreeFeature(other);
}

// The recent-feature buffer matcher: no buffer, no score; an empty buffer
// takes the probe with the last update kind as its mark.
TEST_F(IdentifyTest, BufferMatch) {
  fpFeature* probe = TaggedFeature(96, 96, 1, kArea);
  int32_t id = 4;
  ASSERT_EQ(fb, nullptr);
  EXPECT_EQ(_bufferMatch(probe, &id), 0);

  // A buffer of four entries in the pool.
  fpFeatureBuffer buffer{};
  buffer.capacity = 4;
  buffer.features = static_cast<fpStoredFeature*>(finger_malloc(4 * sizeof(fpStoredFeature), 1));
  buffer.marks = static_cast<uint32_t*>(finger_malloc(16, 1));
  buffer.ids = static_cast<uint32_t*>(finger_malloc(16, 1));
  fb = &buffer;
  tmi->update_kind = 2;
  EXPECT_EQ(_bufferMatch(probe, &id), 0);
  ASSERT_EQ(buffer.count, 1);
  EXPECT_EQ(buffer.marks[0], 2u);
  EXPECT_EQ(buffer.ids[0], 4u);
  EXPECT_EQ(buffer.features[0].kpt_count, 1);

  // Kind 1 pushes the feature identification kept, when it kept one.
  tmi->update_kind = 1;
  tmi->copied = 1;
  tmi->feature.kpt_count = 77;
  _bufferMatch(probe, &id);
  ASSERT_EQ(buffer.count, 2);
  EXPECT_EQ(buffer.features[1].kpt_count, 77);
  EXPECT_EQ(buffer.marks[1], 1u);

  // Kind 0 with most entries unmarked: 0 without a push.
  buffer.marks[0] = 0;
  buffer.marks[1] = 0;
  buffer.count = 4;
  tmi->update_kind = 0;
  EXPECT_EQ(_bufferMatch(probe, &id), 0);
  EXPECT_EQ(buffer.count, 4);
  fb = nullptr;
  finger_free(buffer.features);
  finger_free(buffer.marks);
  finger_free(buffer.ids);
  FreeFeature(probe);
}

}  // namespace
