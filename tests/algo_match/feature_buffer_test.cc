// Recent-feature buffer: first-in first-out order, marks, and matching of
// marked entries only.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fp_feature_buffer.h"
#include "match_support.h"
#include "pool_fixture.h"

namespace {

using match_test::PlantedPair;
using match_test::PlantTranslation;
using match_test::RidgeImage;
using match_test::SetPatchCodes;

class FeatureBuffer : public PoolTest {
 protected:
  // A pool whose set-up allocates a buffer of `capacity` entries.
  void sized(int capacity) {
    finger_memdestroy();
    g_max_buffer = capacity;
    ASSERT_EQ(finger_meminit(region_.data(), kPoolSize), 0);
    ASSERT_NE(fb, nullptr);
  }

  // A record told apart by its keypoint count.
  static std::unique_ptr<fpStoredFeature> Tagged(int tag) {
    std::unique_ptr<fpStoredFeature> f(new fpStoredFeature());
    f->kpt_count = static_cast<uint16_t>(tag);
    return f;
  }

  std::vector<int> tags() const {
    std::vector<int> t;
    for (int i = 0; i < fb->count; ++i) t.push_back(fb->features[i].kpt_count);
    return t;
  }

  int match(const fpStoredFeature* probe, const fpImage* image, uint32_t kind, uint32_t id) {
    idx_ = -7;
    ratio_ = -1;
    for (float& m : M_) m = -1;
    return feature_match_buffer(probe, fb, kind, id, image, 25, &idx_, &ratio_, M_, 9, nullptr);
  }

  int32_t idx_ = 0;
  float ratio_ = 0;
  float M_[9];
};

TEST_F(FeatureBuffer, FirstInFirstOut) {
  sized(3);
  for (int tag = 1; tag <= 5; ++tag) {
    EXPECT_EQ(update_buffer(Tagged(tag).get(), fb, static_cast<uint32_t>(tag % 3), 100u + tag), 0);
  }
  EXPECT_EQ(fb->count, 3);
  EXPECT_EQ(tags(), (std::vector<int>{3, 4, 5}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fb->marks[i], static_cast<uint32_t>((3 + i) % 3));
    EXPECT_EQ(fb->ids[i], 103u + i);
  }
  EXPECT_EQ(update_buffer(nullptr, fb, 0, 0), -1);
  EXPECT_EQ(update_buffer(Tagged(9).get(), nullptr, 0, 0), -1);
  EXPECT_EQ(tags(), (std::vector<int>{3, 4, 5}));
}

TEST_F(FeatureBuffer, CapacityOneReplacesItsEntry) {
  sized(1);
  update_buffer(Tagged(1).get(), fb, 1, 11);
  update_buffer(Tagged(2).get(), fb, 2, 12);
  EXPECT_EQ(tags(), (std::vector<int>{2}));
  EXPECT_EQ(fb->marks[0], 2u);
  EXPECT_EQ(fb->ids[0], 12u);
}

TEST_F(FeatureBuffer, NothingToMatch) {
  EXPECT_EQ(fb, nullptr) << "no capacity, no buffer";
  PlantedPair p(3);
  PlantTranslation(p, 12, 0, 0, 0);
  fpImage* image = RidgeImage(96, 96);
  EXPECT_EQ(match(p.probe(), image, 0, 1), 0);
  releaseImage(&image);
  sized(4);
  image = RidgeImage(96, 96);
  EXPECT_EQ(match(p.probe(), image, 0, 1), 0) << "empty buffer";
  EXPECT_EQ(match(p.probe(), image, 1, 1), 0);
  EXPECT_EQ(idx_, -7);
  EXPECT_EQ(match(nullptr, image, 0, 1), 0);
  releaseImage(&image);
}

// The marking pass marks, newest first, the entries that match the probe
// strongly, with the finger id, and skips those already marked; the
// matching pass looks only at marked entries.
TEST_F(FeatureBuffer, MarkingThenMatching) {
  sized(4);
  fpImage* image = RidgeImage(96, 96);
  PlantedPair strong(5), other(6);
  PlantTranslation(strong, 16, 0, 0, 0);
  PlantTranslation(other, 16, 0, 0, 0);
  SetPatchCodes(strong.ref(), image);
  SetPatchCodes(other.ref(), image);
  update_buffer(other.ref(), fb, 0, 0);
  update_buffer(strong.ref(), fb, 0, 0);
  update_buffer(other.ref(), fb, 0, 0);

  EXPECT_EQ(match(strong.probe(), image, 0, 0), 0) << "nothing marked yet";

  EXPECT_EQ(match(strong.probe(), image, 1, 9), 1);
  EXPECT_EQ(idx_, 1);
  EXPECT_FLOAT_EQ(ratio_, 16 / 25.0f);
  EXPECT_EQ(fb->marks[1], 1u);
  EXPECT_EQ(fb->ids[1], 9u);
  EXPECT_EQ(fb->marks[0], 0u);
  EXPECT_EQ(fb->marks[2], 0u);

  // Every entry that could be marked is: the pass calls no matcher then.
  fb->marks[0] = fb->marks[2] = 1;
  EXPECT_EQ(match(strong.probe(), image, 1, 9), 1);
  EXPECT_EQ(idx_, -1);
  EXPECT_EQ(ratio_, 0.0f);
  fb->marks[0] = fb->marks[2] = 0;

  // Matching pass: the marked entry accepts (16 inliers, score 0).
  EXPECT_EQ(match(strong.probe(), image, 2, 0), 1);
  EXPECT_EQ(idx_, 1);
  EXPECT_FLOAT_EQ(ratio_, 16 / 25.0f);
  EXPECT_NEAR(M_[0], 1.0f, 1e-5);
  // A mark above 2 counts as marked; marks 0 and 2 do not.
  fb->marks[1] = 2;
  EXPECT_EQ(match(strong.probe(), image, 0, 0), 0);
  fb->marks[1] = 3;
  EXPECT_EQ(match(strong.probe(), image, 0, 0), 1);
  releaseImage(&image);
}

struct BufferCase {
  int entries;   // marked copies of the reference
  int inliers;
  int flips;     // score flips / 64
  int expected;
};

// Decision of the matching pass over one or two matched entries, the probe
// shifted by (6, 4) so that the near-identity test stays out of the way.
TEST_F(FeatureBuffer, MatchingPassDecision) {
  const BufferCase cases[] = {
      {1, 5, 3, 2},    // one entry, 5 inliers: up to 0.05
      {1, 5, 4, 0},
      {1, 7, 7, 2},    // 7 or 8 inliers: up to 0.12
      {1, 7, 8, 0},
      {1, 11, 14, 2},  // 11 or more: always weak at least
      {2, 7, 9, 2},    // two entries, 7 inliers: below 0.15
      {2, 7, 10, 0},
      {2, 11, 19, 0},  // 11 inliers, 0.3: the two-entry rule refuses
      {2, 13, 19, 1},  // two strong entries with more than 12 inliers
  };
  for (const BufferCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.entries << " entries, " << c.inliers << " inliers, " << c.flips << " flips");
    sized(4);
    fpImage* image = RidgeImage(96, 96);
    fpImage* ref_image = RidgeImage(96, 96, 6, 4);
    PlantedPair p(40 + c.inliers);
    PlantTranslation(p, c.inliers, 1, 6, 4);
    SetPatchCodes(p.ref(), ref_image, c.flips);
    for (int i = 0; i < c.entries; ++i) update_buffer(p.ref(), fb, 1, 5);
    EXPECT_EQ(match(p.probe(), image, 0, 0), c.expected);
    releaseImage(&ref_image);
    releaseImage(&image);
  }
}

}  // namespace
