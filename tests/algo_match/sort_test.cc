// Sorting, selection and resampling helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "fp_sort.h"
#include "pool_fixture.h"

namespace {

// Record sorted by key; id tells equal keys apart.
struct Rec {
  int32_t id;
  int32_t key;
};

// Answers -1 for equal keys (like the engine's value comparators).
int cmpMinusOnEqual(const void* a, const void* b) {
  // Neither comparator ever returns 0, so the order of equal keys depends on the sign given here
  // and on the sequence of comparisons and swaps in cv_qsort.
  return static_cast<const Rec*>(a)->key > static_cast<const Rec*>(b)->key ? 1 : -1;
}
// Answers 1 for equal keys (like kpt_compare).
int cmpPlusOnEqual(const void* a, const void* b) {
  return static_cast<const Rec*>(a)->key < static_cast<const Rec*>(b)->key ? -1 : 1;
}

// v is taken by value, so the caller's input keeps its order; the ids returned are the input
// positions in sorted order.
std::vector<int32_t> sortIds(std::vector<Rec> v, fpCompareFn cmp) {
  cv_qsort(v.data(), v.size(), sizeof(Rec), cmp);
  std::vector<int32_t> ids;
  for (const Rec& r : v) ids.push_back(r.id);
  return ids;
}

std::vector<Rec> recs(std::initializer_list<int32_t> keys) {
  std::vector<Rec> v;
  int32_t id = 0;
  for (int32_t k : keys) v.push_back({id++, k});
  return v;
}

// Orders worked out by hand from the procedure: the selection pass for short
// runs, and median of three with partitioning from 9 elements on.
struct TieCase {
  const char* name;
  std::vector<Rec> input;
  fpCompareFn cmp;
  std::vector<int32_t> expected_ids;
};

TEST(CvQsort, TieOrdersFollowTheFixedProcedure) {
  // Example, two pairs with 1 on equal: ids 0 1 2 3 hold keys 2 1 2 1. The later 2 counts as the
  // larger, so id 2 is swapped to the end, giving 0 1 3 2; then id 0 is swapped behind the ones,
  // giving 3 1 0 2. With -1 on equal the earlier 2 goes to the end instead.
  const TieCase cases[] = {
      {"three equal, -1 on equal", recs({1, 1, 1}), cmpMinusOnEqual, {1, 2, 0}},
      {"three equal, 1 on equal", recs({1, 1, 1}), cmpPlusOnEqual, {0, 1, 2}},
      {"two pairs, -1 on equal", recs({2, 1, 2, 1}), cmpMinusOnEqual, {1, 3, 2, 0}},
      {"two pairs, 1 on equal", recs({2, 1, 2, 1}), cmpPlusOnEqual, {3, 1, 0, 2}},
      {"nine equal, -1 on equal", recs({5, 5, 5, 5, 5, 5, 5, 5, 5}), cmpMinusOnEqual,
       {1, 2, 3, 4, 5, 6, 7, 0, 8}},
      {"nine equal, 1 on equal", recs({5, 5, 5, 5, 5, 5, 5, 5, 5}), cmpPlusOnEqual,
       {8, 4, 2, 3, 1, 5, 6, 7, 0}},
  };
  for (const TieCase& c : cases) {
    EXPECT_EQ(sortIds(c.input, c.cmp), c.expected_ids) << c.name;
  }
}

TEST(CvQsort, SortsLargeArraysAscending) {
  std::mt19937 rng(7);
  // The sizes sit on both sides of the change of procedure at 9 elements, and with only 50
  // possible keys the longer arrays are full of ties. The fixed seed gives the same data on each
  // run.
  for (size_t n : {2u, 8u, 9u, 10u, 31u, 250u, 1000u}) {
    std::vector<Rec> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = {static_cast<int32_t>(i), static_cast<int32_t>(rng() % 50)};
    std::vector<int32_t> keys;
    for (const Rec& r : v) keys.push_back(r.key);
    std::sort(keys.begin(), keys.end());

    cv_qsort(v.data(), n, sizeof(Rec), cmpMinusOnEqual);
    std::vector<int32_t> got;
    std::vector<int32_t> ids;
    for (const Rec& r : v) {
      got.push_back(r.key);
      ids.push_back(r.id);
    }
    EXPECT_EQ(got, keys) << n;
    // Comparing keys alone would miss a record overwritten by another with the same key. Sorted
    // ids running from 0 to n - 1 prove that each record is still there once.
    std::sort(ids.begin(), ids.end());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(ids[i], static_cast<int32_t>(i)) << "lost an element";
  }
}

TEST(CvQsort, NothingToDoForShortArraysOrZeroWidth) {
  Rec one[1] = {{0, 3}};
  cv_qsort(one, 1, sizeof(Rec), cmpMinusOnEqual);
  EXPECT_EQ(one[0].key, 3);
  Rec two[2] = {{0, 3}, {1, 1}};
  // The keys 3, 1 are out of order, so a first key still at 3 shows that a width of zero moves
  // nothing.
  cv_qsort(two, 2, 0, cmpMinusOnEqual);
  EXPECT_EQ(two[0].key, 3);
}

TEST(KptCompare, EqualResponsesCompareAsLarger) {
  fpSiftPoint a{}, b{};
  a.response = 5.0f;
  b.response = 5.0f;
  // Equal responses answer 1 both ways round, which is no consistent ordering. Such a comparator
  // suits the fixed procedure of cv_qsort but breaks the rules of std::sort and std::qsort.
  EXPECT_EQ(kpt_compare(&a, &b), 1);
  EXPECT_EQ(kpt_compare(&b, &a), 1);
  b.response = 6.0f;
  EXPECT_EQ(kpt_compare(&a, &b), -1);
  EXPECT_EQ(kpt_compare(&b, &a), 1);
}

// The rank is n >> 1 counted from 0 in ascending order: 3, 1, 2, 5 sorts to 1, 2, 3, 5 and rank 2
// is 3, the upper of the two middle values. A null array or a count of 0 gives -1.
TEST(GetMidIndex, ValueOfMiddleRank) {
  {
    float a[] = {3, 1, 2, 5};
    EXPECT_EQ(getMidIndex(a, 4), 3.0f);
  }
  {
    float a[] = {7};
    EXPECT_EQ(getMidIndex(a, 1), 7.0f);
  }
  {
    float a[] = {4, 4, 4, 1, 4};
    EXPECT_EQ(getMidIndex(a, 5), 4.0f);
  }
  EXPECT_EQ(getMidIndex(nullptr, 3), -1.0f);
  float a[] = {1};
  EXPECT_EQ(getMidIndex(a, 0), -1.0f);

  std::mt19937 rng(3);
  for (int n = 1; n < 60; ++n) {
    std::vector<float> v(n);
    for (float& x : v) x = static_cast<float>(rng() % 20);
    // The reference is copied and sorted before the call, so it stays right even if getMidIndex
    // reorders v.
    std::vector<float> s = v;
    std::sort(s.begin(), s.end());
    EXPECT_EQ(getMidIndex(v.data(), n), s[n >> 1]) << n;
  }
}

TEST(Partition, PivotLandsInPlace) {
  float a[] = {5, 1, 4, 2, 3};
  // The last element, 3, is the pivot. Two values are smaller, so it ends at index 2, with values
  // up to the pivot on its left and larger ones on its right.
  const int p = partition(a, 0, 4);
  EXPECT_EQ(p, 2);
  EXPECT_EQ(a[2], 3.0f);
  for (int i = 0; i < p; ++i) EXPECT_LE(a[i], 3.0f);
  for (int i = p + 1; i < 5; ++i) EXPECT_GT(a[i], 3.0f);
  EXPECT_EQ(partition(nullptr, 0, 3), -1);
  float b[] = {9, 8};
  EXPECT_EQ(partition(b, 1, 1), 1);
}

class Resize32 : public PoolTest {};

TEST_F(Resize32, HalvingAveragesTwoByTwoBlocks) {
  constexpr int n = 96;
  std::vector<float> src(n * n);
  std::mt19937 rng(11);
  for (float& v : src) v = static_cast<float>(rng() % 256);
  // The fill of -1 exposes an output that was not written, since averages of values from 0 to 255
  // are never negative.
  std::vector<float> dst(48 * 48, -1.0f);
  const int before = usedBytes();
  resize32Ex(src.data(), n, n, dst.data(), 48, 48);
  EXPECT_EQ(usedBytes(), before);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 48; ++x) {
      const float sum = src[(2 * y) * n + 2 * x] + src[(2 * y) * n + 2 * x + 1] +
                        src[(2 * y + 1) * n + 2 * x] + src[(2 * y + 1) * n + 2 * x + 1];
      // Exact comparison is sound here: the sum is a whole number of at most 1020, and a quarter
      // of it has an exact float value.
      ASSERT_EQ(dst[y * 48 + x], sum / 4.0f) << y << "," << x;
    }
  }
}

TEST_F(Resize32, SevenToThreeInterpolatesAtScaledPositions) {
  // A plane that is linear in row and column is reproduced exactly by
  // bilinear interpolation, so each output is 10 * row position + column
  // position, with positions -0.5 + (d + 0.5) * 7/3: 2/3, 3 and 16/3.
  std::vector<float> src(49);
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c < 7; ++c) src[r * 7 + c] = static_cast<float>(10 * r + c);
  std::vector<float> dst(9);
  resize32Ex(src.data(), 7, 7, dst.data(), 3, 3);
  const double pos[3] = {2.0 / 3.0, 3.0, 16.0 / 3.0};
  // For output row 1, column 0 this is 10 * 3 + 2/3, about 30.667.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_NEAR(dst[y * 3 + x], 10 * pos[y] + pos[x], 1e-4);
}

TEST_F(Resize32, UpscalingClampsAtTheLeftAndRightEdges) {
  const float src[4] = {0, 1, 10, 11};
  float dst[16];
  resize32Ex(src, 2, 2, dst, 4, 4);
  // Output positions map to -0.25, 0.25, 0.75 and 1.25 in the source. The outer two are clamped to
  // 0 and 1, along rows as well, so the first row starts at 0 and not at -2.5.
  const float expected[16] = {0, 0.25f, 0.75f, 1,  2.5f, 2.75f, 3.25f, 3.5f,
                              7.5f, 7.75f, 8.25f, 8.5f, 10, 10.25f, 10.75f, 11};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(dst[i], expected[i]) << i;
}

}  // namespace
