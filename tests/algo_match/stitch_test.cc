// The stitched image of a template's largest group.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fp_enrol.h"
#include "fp_object.h"
#include "fp_stitch.h"
#include "pool_fixture.h"
#include "template_support.h"

using namespace tmpl_test;

namespace {

class StitchTest : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    Script().clear();
    obj_ = BindTemplate(2);
    ASSERT_NE(obj_, nullptr);
  }
  void TearDown() override {
    FreeTemplate(obj_);
    PoolTest::TearDown();
  }

  // A capture whose pixel (y, x) is pattern(tag, y, x), never 0.
  static uint8_t pattern(int tag, int y, int x) {
    return static_cast<uint8_t>(1 + (tag * 31 + y * 7 + x * 3) % 250);
  }
  void enrol(int tag, int rows, int cols, const std::vector<ScriptedAnswer>& answers) {
    Script() = answers;
    fpFeature* f = TaggedFeature(rows, cols, static_cast<uint8_t>(tag));
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) f->raw_image->data[y * cols + x] = pattern(tag, y, x);
    ASSERT_GT(obj_->methods.enrol(obj_, f, 0.9f, 2), 0);
    FreeFeature(f);
    obj_->group_matcher = ScriptedMatcher;
  }

  fpObject* obj_ = nullptr;
};

TEST_F(StitchTest, OneMemberIsItsImagePaddedToAMultipleOfFour) {
  enrol(1, 84, 78, {});
  obj_->methods.stitch(obj_);
  const fpImage* s = obj_->stitch_image;
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->height, 84);
  EXPECT_EQ(s->width, 80);
  EXPECT_EQ(s->channels, 1u);
  EXPECT_EQ(s->depth, 8u);
  for (int y = 0; y < 84; ++y) {
    for (int x = 0; x < 78; ++x) ASSERT_EQ(s->data[y * 80 + x], pattern(1, y, x)) << y << "," << x;
    EXPECT_EQ(s->data[y * 80 + 78], 0);
    EXPECT_EQ(s->data[y * 80 + 79], 0);
  }
}

// Group {1, 2} is the largest (group {0} is left alone). Capture 3 lies 10
// columns right of and 6 rows below capture 2, the group's anchor, so the
// mosaic spans rows 0 .. 101 and columns 0 .. 105 of the anchor's frame:
// 102 x 106, padded to 108, capture 3 on top where both lie.
TEST_F(StitchTest, TwoMembersAtAnIntegerShift) {
  enrol(1, 96, 96, {});
  enrol(2, 96, 96, {});
  enrol(3, 96, 96, {{}, Answer(1, 0.6f, 1, 10, 6)});
  obj_->methods.stitch(obj_);
  const fpImage* s = obj_->stitch_image;
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->height, 102);
  ASSERT_EQ(s->width, 108);
  for (int r = 0; r < 102; ++r) {
    for (int c = 0; c < 108; ++c) {
      const int y = r;
      const int x = c;
      uint8_t want = 0;
      if (x >= 10 && x < 106 && y >= 6 && y < 102) {
        want = pattern(3, y - 6, x - 10);
      } else if (y >= 0 && y < 96 && x < 96) {
        want = pattern(2, y, x);
      }
      ASSERT_EQ(s->data[r * 108 + c], want) << r << "," << c;
    }
  }
  // A second stitch replaces the first (which is released).
  const int used = usedBytes();
  obj_->methods.stitch(obj_);
  EXPECT_EQ(usedBytes(), used);
}

// A member that no chain of edges joins to the anchor is left out.
TEST_F(StitchTest, MemberWithoutChainIsLeftOut) {
  enrol(1, 96, 96, {});
  enrol(2, 96, 96, {Answer(1, 0.6f, 0, 0, 50)});
  enrol(3, 96, 96, {Answer(1, 0.6f, 0, 30, 0)});
  // Drop the edge of sub-template 2: it stays in the group without a chain.
  vector_resize(obj_->store->edges, 1);
  obj_->methods.stitch(obj_);
  const fpImage* s = obj_->stitch_image;
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->height, 146);
  EXPECT_EQ(s->width, 96);
  EXPECT_EQ(s->data[10 * 96 + 90], pattern(1, 10, 90));
}

TEST_F(StitchTest, NoSubTemplateNoImage) {
  obj_->methods.stitch(obj_);
  EXPECT_EQ(obj_->stitch_image.get(), nullptr);
  // Also when the pool has no room, an earlier image stays.
  enrol(1, 96, 96, {});
  obj_->methods.stitch(obj_);
  fpImage* first = obj_->stitch_image;
  ASSERT_NE(first, nullptr);
  PoolSqueeze squeeze(5000);
  obj_->methods.stitch(obj_);
  EXPECT_EQ(obj_->stitch_image.get(), first);
}

}  // namespace
