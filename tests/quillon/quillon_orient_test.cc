// The orientation consistency filter on pair lists with chosen turns.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quillon_orient.h"
#include "quillon_patch_support.h"
#include "quillon_test_support.h"

namespace {

// Pair k joins keypoint k of f1 (ori turns[k]) with keypoint k of f2 (ori 0);
// returns p1 after the filter (p2 must agree).
std::vector<int32_t> Filter(const std::vector<int32_t>& turns, std::vector<int32_t> p1) {
  // Only f1's orientations are written, so the turn of pair k is turns[k] itself before any
  // wrapping.
  qtest::Patch f1 = qtest::EmptyPatch(), f2 = qtest::EmptyPatch();
  f1->keyPointNum = f2->keyPointNum = int32_t(turns.size());
  for (size_t k = 0; k < turns.size(); ++k) f1->keyPoint[k].ori = int16_t(turns[k]);
  // An empty p1 stands for the identity pairing, which lets most cases below leave it out.
  if (p1.empty())
    for (size_t k = 0; k < turns.size(); ++k) p1.push_back(int32_t(k));
  std::vector<int32_t> p2 = p1;
  // The 99 marks pairs that were absent on entry, so the check below can tell a pair the filter
  // removed (p2 becomes -1) from one it had to skip (p2 keeps 99).
  for (size_t k = 0; k < p2.size(); ++k) p2[k] = p1[k] < 0 ? 99 : p1[k];  // p2 of absent pairs is left
  const std::vector<int32_t> before = p2;
  EXPECT_TRUE(GC(nullptr, f1.get(), f2.get(), p1.data(), p2.data(), int32_t(p1.size())));
  for (size_t k = 0; k < p1.size(); ++k)
    EXPECT_EQ(p2[k], p1[k] == -1 && before[k] != 99 ? -1 : before[k]) << "pair " << k;
  return p1;
}

TEST(OrientationFilter, ListedCases) {
  struct Case {
    const char* what;
    std::vector<int32_t> turns, p1, want;
  };
  // A full turn is 25736, so 12000 and -12000 lie 24000 apart one way but 1736 the other, which is
  // still above 1024. In the absent-pair case, turn 0 would be 2000 from the others if it were
  // counted.
  const Case cases[] = {
      {"a single pair stays", {5000}, {}, {0}},
      {"0 and 2000: the first farthest goes", {0, 2000}, {}, {-1, 1}},
      {"0 and 1000: within 1024 of the rest, both stay", {0, 1000}, {}, {0, 1}},
      {"12000 and -12000: one goes", {12000, -12000}, {}, {-1, 1}},
      {"12868 and -12868: a full turn apart, both stay", {12868, -12868}, {}, {0, 1}},
      {"absent pairs are skipped and stay absent", {0, 2000, 2000}, {-1, 1, 2}, {-1, 1, 2}},
      {"three outliers among a consistent turn",
       {3000, 3100, 2900, -8000, 3050, 9000, 2950, 3200, 12000, 2800},
       {},
       {0, 1, 2, -1, 4, -1, 6, 7, -1, 9}},
  };
  for (const Case& c : cases) EXPECT_EQ(Filter(c.turns, c.p1), c.want) << c.what;
}

TEST(OrientationFilter, TurnsWrapAndIndexesOutsideThePatchCountAsAbsent) {
  qtest::Patch f1 = qtest::EmptyPatch(), f2 = qtest::EmptyPatch();
  f1->keyPointNum = f2->keyPointNum = 3;
  f1->keyPoint[0].ori = 12000;
  f2->keyPoint[0].ori = -12000;  // 24000 wraps to -1736
  f1->keyPoint[1].ori = -12000;
  f2->keyPoint[1].ori = 12000;  // -24000 wraps to 1736
  // Pair 2 has p1 = 3, equal to the keypoint count, and pair 3 has p2 = 7; one bad side is enough
  // to drop a pair, so 2 of the 4 are counted.
  const int32_t p1[4] = {0, 1, 3, 2}, p2[4] = {0, 1, 0, 7};
  int16_t d[4];
  int32_t at[4];
  ASSERT_EQ(DirectionSim(f1.get(), f2.get(), p1, p2, d, at, 4), 2);
  EXPECT_EQ(d[0], -1736);
  EXPECT_EQ(d[1], 1736);
  EXPECT_EQ(at[1], 1);
}

TEST(OrientationFilter, MeanRoundsByTruncationAndSurvivesNoWeights) {
  // The 100 carries weight 0 and must not reach the sum. Half the total weight is added before
  // dividing, so -3.5 becomes -3 and 3.5 becomes 4.
  const int16_t d[3] = {-3, -4, 100};
  const int32_t both[3] = {1, 1, 0}, none[3] = {0, 0, 0};
  EXPECT_EQ(ComputeMeanVar(d, both, 3), -3);  // (-7 + 1) / 2
  const int16_t e[2] = {3, 4};
  EXPECT_EQ(ComputeMeanVar(e, both, 2), 4);  // (7 + 1) / 2
  EXPECT_EQ(ComputeMeanVar(d, none, 3), 0);
  int32_t w[3] = {0, 0, 0};
  EXPECT_EQ(refine1(d, w, 3, 3), 0);
}

TEST(OrientationFilter, MemoryShortageLeavesThePairs) {
  qtest::Patch f1 = qtest::EmptyPatch(), f2 = qtest::EmptyPatch();
  f1->keyPointNum = f2->keyPointNum = 2;
  // Turns 0 and 2000 lose pair 0 when the filter completes, so finding pair 0 intact shows that
  // the failed run changed nothing.
  f1->keyPoint[1].ori = 2000;
  int32_t p1[2], p2[2];
  qtest::ForEachAllocationFailure(
      [&] {
        // The pairs are set afresh on each attempt because a completed run overwrites them.
        p1[0] = p2[0] = 0;
        p1[1] = p2[1] = 1;
        return GC(nullptr, f1.get(), f2.get(), p1, p2, 2);
      },
      [&] {
        EXPECT_EQ(p1[0], 0);
        EXPECT_EQ(p2[0], 0);
      });
}

}  // namespace
