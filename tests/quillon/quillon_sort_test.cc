// Rounded division and the sorts, against std::lround and std::sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "quillon_sort.h"

namespace {

TEST(QuillonDivRou, WorkedValues) {
  const int32_t mn = std::numeric_limits<int32_t>::min();
  const int32_t mx = std::numeric_limits<int32_t>::max();
  struct Case {
    int32_t a, b, want;
  };
  const Case cases[] = {
      {7, 2, 4},     {-7, 2, -4}, {5, 0, -1}, {256, 1, 256}, {4, -3, -2}, {0, 5, 0},
      // The product's sign and the sums wrap as 32-bit values on the target:
      // mx x 2 wraps negative, so the half is taken off; mn x 2 wraps to 0.
      {mx, 2, 1073741823}, {mn, 2, -1073741823},
      // mx / -1: the sum mx + 1 wraps to mn, whose quotient by -1 does not
      // fit and gives the target's answer mn; mn / -1 takes the half off.
      {mx, -1, mn}, {mn, -1, mx},
  };
  for (const Case& c : cases) EXPECT_EQ(quillonDivRou(c.a, c.b), c.want) << c.a << "/" << c.b;
}

// For positive divisors the result is a / b rounded half away from zero.
TEST(QuillonDivRou, MatchesRoundingHalfAwayFromZero) {
  for (int32_t b = 1; b <= 40; ++b)
    for (int32_t a = -500; a <= 500; ++a)
      ASSERT_EQ(quillonDivRou(a, b), std::lround(double(a) / b)) << a << "/" << b;
}

TEST(QuillonSort, PairsTakeTheUniqueOrder) {
  fpValueType_t v[] = {{5, 2}, {3, 9}, {5, 1}};
  quillonSortMinMax(v, 3);
  const fpValueType_t want[] = {{3, 9}, {5, 1}, {5, 2}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(v[i].dbValue, want[i].dbValue) << i;
    EXPECT_EQ(v[i].iValue, want[i].iValue) << i;
  }
}

bool PairLess(const fpValueType_t& a, const fpValueType_t& b) {
  return a.dbValue != b.dbValue ? a.dbValue < b.dbValue : a.iValue < b.iValue;
}

// Random arrays with many ties in both fields, of several lengths.
TEST(QuillonSort, PairsAgreeWithStdSort) {
  std::mt19937 rng(3);
  for (int n : {2, 3, 4, 5, 17, 64, 180, 1000}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<fpValueType_t> v(n);
      for (auto& p : v) {
        p.dbValue = int32_t(rng() % 7) - 3;
        p.iValue = int32_t(rng() % 5);
        if (round % 5 == 0) p.dbValue = int32_t(rng());  // wide keys
      }
      std::vector<fpValueType_t> want = v;
      std::sort(want.begin(), want.end(), PairLess);
      quillonSortMinMax(v.data(), n);
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(v[i].dbValue, want[i].dbValue) << "n " << n << " at " << i;
        ASSERT_EQ(v[i].iValue, want[i].iValue) << "n " << n << " at " << i;
      }
    }
  }
  // A sub-range leaves the rest alone.
  std::vector<fpValueType_t> v = {{9, 0}, {4, 0}, {3, 0}, {2, 0}, {1, 0}};
  BinarySmasherSort(v.data(), 1, 3);
  EXPECT_EQ(v[0].dbValue, 9);
  EXPECT_EQ(v[1].dbValue, 2);
  EXPECT_EQ(v[3].dbValue, 4);
  EXPECT_EQ(v[4].dbValue, 1);
}

template <typename T>
std::vector<T> RandomValues(std::mt19937_64& rng, int n, bool ties) {
  std::vector<T> v(n);
  for (auto& x : v) x = ties ? T(rng() % 9) - T(4 * std::is_signed_v<T>) : T(rng());
  return v;
}

TEST(QuillonSort, ValueSortsAgreeWithStdSort) {
  std::mt19937_64 rng(11);
  for (int n : {2, 3, 10, 100, 500}) {
    for (bool ties : {true, false}) {
      auto u = RandomValues<uint32_t>(rng, n, ties);
      auto uq = u;
      auto s = RandomValues<int32_t>(rng, n, ties);
      auto l = RandomValues<int64_t>(rng, n, ties);
      auto su = u;
      auto ss = s;
      auto sl = l;
      std::sort(su.begin(), su.end());
      std::sort(ss.begin(), ss.end());
      std::sort(sl.begin(), sl.end());
      quillonsortU32bitArrayQuick(uq.data(), uint32_t(n));
      quillonsortU32bitArray(u.data(), n);
      quillonSortS32bitArray(s.data(), n);
      quillonSort64bitArray(l.data(), n);
      EXPECT_EQ(uq, su) << "quick, n " << n;
      EXPECT_EQ(u, su) << "u32, n " << n;
      EXPECT_EQ(s, ss) << "s32, n " << n;
      EXPECT_EQ(l, sl) << "64, n " << n;
    }
  }
  // Already sorted and reversed inputs of the quicksort.
  std::vector<uint32_t> up(300), down(300);
  for (int i = 0; i < 300; ++i) {
    up[i] = uint32_t(i);
    down[i] = uint32_t(0xFFFFFFFFu - i);
  }
  auto want_down = down;
  std::sort(want_down.begin(), want_down.end());
  auto want_up = up;
  quillonsortU32bitArrayQuick(up.data(), 300);
  quillonsortU32bitArrayQuick(down.data(), 300);
  EXPECT_EQ(up, want_up);
  EXPECT_EQ(down, want_down);
}

TEST(QuillonSort, NoneOrOneElementIsLeftAlone) {
  fpValueType_t p[2] = {{7, 7}, {1, 1}};
  uint32_t u[2] = {9, 1};
  int32_t s[2] = {9, 1};
  int64_t l[2] = {9, 1};
  for (int n : {0, 1, -3}) {
    quillonSortMinMax(p, n);
    quillonsortU32bitArray(u, n);
    quillonSortS32bitArray(s, n);
    quillonSort64bitArray(l, n);
    if (n >= 0) quillonsortU32bitArrayQuick(u, uint32_t(n));
  }
  EXPECT_EQ(p[0].dbValue, 7);
  EXPECT_EQ(u[0], 9u);
  EXPECT_EQ(s[0], 9);
  EXPECT_EQ(l[0], 9);
}

}  // namespace
