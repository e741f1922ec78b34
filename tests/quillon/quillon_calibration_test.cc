// Per-pixel calibration: the slope gain's smoothing, the full-touch and
// validity thresholds, the medians against plain references, and the
// learning state across frames (no learning without a full touch, the caps,
// the first level-gain renewal, the fine gain settling on a gain map).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "quillon_calibration.h"
#include "quillon_frames_support.h"
#include "quillon_test_support.h"

namespace {

// Checks the calibration in two layers. The helpers (slope, touch test, medians, baseline repair)
// get small or uniform planes whose results can be worked out by hand. The learning tests run
// whole frames of a seeded frame model through a record: a calibration frame first, then presses,
// which move the counters frameNum0 and frameNum1 and the planes Kr, extraGSK, framesData and
// caliRes. That order matters, since a calibration frame sets the counters back and the next
// processed frame resets the gains.
constexpr int N = kCaliPixels;

TEST(CalibrationSlope, EightEntriesOverNine) {
  struct Case { int diff, k; };
  // Uniform differences: every row and column gain is 8192; (8 x 8192 + 4) / 9
  // = 7282; K = (7282^2 + 4096) >> 13 = 6473.  No difference at all: 0.
  for (Case c : {Case{300, 6473}, Case{-300, 6473}, Case{0, 0}}) {
    std::vector<uint16_t> raw(N, 2000);
    // B lies c.diff below the raw value, so raw minus B is the difference. K starts at 1 to show
    // that the zero case is written and not skipped.
    std::vector<int16_t> B(N, int16_t(2000 - c.diff)), K(N, 1);
    Calibrate_Slope(raw.data(), K.data(), B.data());
    for (int16_t k : K) ASSERT_EQ(k, c.k) << c.diff;
  }
}

TEST(CalibrationTouch, ThresholdsOfFullTouchAndValidity) {
  struct Case { int touched; bool full; };
  for (Case c : {Case{7380, false}, Case{7381, true}, Case{9216, true}, Case{0, false}}) {
    std::vector<uint16_t> raw(N, 2000);
    std::vector<int16_t> B(N, 2000);
    // Odd pixels lie below the baseline and even ones above, so a test that ignored the sign would
    // miss half of them.
    for (int i = 0; i < c.touched; ++i) raw[i] = i % 2 ? 1899 : 2101;  // 101 off either way
    EXPECT_EQ(IsTouchFull(raw.data(), B.data(), 1, 0), c.full) << c.touched;
    std::vector<uint16_t> edge(N, 2000);
    for (int i = 0; i < N; ++i) edge[i] = i < c.touched ? 2100 : 2000;  // exactly 100: not touched
    EXPECT_FALSE(IsTouchFull(edge.data(), B.data(), 1, 0));
    // With pixel cancel, validity decides: floating wants at most 4084.
    std::vector<uint16_t> v(N, 4085);
    // These values lie more than 2000 above B, so by difference all 9216 pixels would be touched.
    // The result still follows c.touched, which shows that validity has replaced the difference.
    for (int i = 0; i < c.touched; ++i) v[i] = 4084;
    EXPECT_EQ(IsTouchFull(v.data(), B.data(), 1, 1), c.full);
  }
  EXPECT_TRUE(IsPointVaild(4084, 1));
  EXPECT_FALSE(IsPointVaild(4085, 1));
  EXPECT_TRUE(IsPointVaild(11, 0));
  EXPECT_FALSE(IsPointVaild(10, 0));
  EXPECT_FALSE(isTouchValid(nullptr, 0, 0));
}

TEST(CalibrationMedians, AgainstSortedReferences) {
  // All 7 x 7 x 7 = 343 triples, so each order and each kind of tie occurs.
  for (int a = -3; a <= 3; ++a)
    for (int b = -3; b <= 3; ++b)
      for (int c = -3; c <= 3; ++c) {
        int v[3] = {a, b, c};
        std::sort(v, v + 3);
        ASSERT_EQ(findMedian3(int16_t(a), int16_t(b), int16_t(c)), v[1]);
      }
  std::mt19937 rng(2);
  for (int n = 0; n < 2000; ++n) {
    int16_t v[5];
    // Odd rounds stay within -4 to 4 and are full of ties; even rounds add another random number
    // and spread over the 16-bit range.
    for (auto& x : v) x = int16_t(int(rng() % 9) - 4 + (n % 2 ? 0 : int(rng())));
    int16_t s[5];
    std::copy(v, v + 5, s);
    std::sort(s, s + 5);
    ASSERT_EQ(findMedian5(v[0], v[1], v[2], v[3], v[4]), s[2]);
  }
  // medianBlur3: median of the three row medians, borders copied.
  gIpImage* src = mallocMatData(13, 9, 2);
  gIpImage* dst = mallocMatData(13, 9, 2);
  auto* s = reinterpret_cast<int16_t*>(src->data);
  for (int i = 0; i < 13 * 9; ++i) s[i] = int16_t(int(rng() % 2001) - 1000);
  medianBlur3(src, dst);
  const auto* d = reinterpret_cast<int16_t*>(dst->data);
  auto med = [](int a, int b, int c) { int v[3] = {a, b, c}; std::sort(v, v + 3); return v[1]; };
  for (int r = 0; r < 9; ++r)
    for (int c = 0; c < 13; ++c) {
      int want = s[r * 13 + c];
      if (r > 0 && r < 8 && c > 0 && c < 12) {
        int m[3];
        for (int k = -1; k <= 1; ++k)
          m[k + 1] = med(s[(r + k) * 13 + c - 1], s[(r + k) * 13 + c], s[(r + k) * 13 + c + 1]);
        // This is not the median of all nine values: rows (0, 5, 6), (0, 5, 6) and (0, 0, 0) give
        // 5, while the middle of the sorted nine is 0.
        want = med(m[0], m[1], m[2]);
      }
      ASSERT_EQ(d[r * 13 + c], want) << r << "," << c;
    }
  freeMatData(src);
  freeMatData(dst);
  int16_t line[7] = {9, -5, 3, 100, -100, 7, 8}, out[7];
  medianBlur5(line, out, 7);
  // The first and last two entries are copied. Entry 2 is the median of 9, -5, 3, 100, -100, which
  // is 3; entry 4 that of 3, 100, -100, 7, 8, which is 7.
  const int16_t want5[7] = {9, -5, 3, 3, 7, 7, 8};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(out[i], want5[i]) << i;
}

TEST(CalibrationFixB, RowRepairLiftsRow47ToItsNeighboursMean) {
  std::vector<uint16_t> raw(N, 2000);
  std::vector<int16_t> B(N, 1900);
  for (int c = 0; c < 96; ++c) B[47 * 96 + c] = 1950;  // row 47 reads 50 too close
  pixcelCancel_FixB_Row(raw.data(), B.data(), 1);
  // Row 47 differs from raw by 50, its neighbours by 100. Lowering B by the 50 in between gives
  // 1900 and so the same difference of 100.
  for (int c = 0; c < 96; ++c) EXPECT_EQ(B[47 * 96 + c], 1950 + (50 - 100)) << c;
  // Columns: 46 and 48 take their outer neighbour's mean, 47 the pair's mean.
  std::vector<int16_t> C(N, 1900);
  for (int r = 0; r < 96; ++r) C[r * 96 + 46] = 1990, C[r * 96 + 47] = 1980, C[r * 96 + 48] = 1970;
  pixcelCancel_FixB_Col(raw.data(), C.data(), 1);
  EXPECT_EQ(C[5 * 96 + 46], 1990 + (10 - 100));
  // Holds only when 46 and 48 are repaired first. Their mean is then 100 and column 47 ends at
  // 1900; taken before the repair it would be (10 + 30) / 2 = 20, and the column would stay at
  // 1980.
  EXPECT_EQ(C[5 * 96 + 47], 1980 + (20 - 100));
  EXPECT_EQ(C[5 * 96 + 48], 1970 + (30 - 100));
  // No valid column in a line: nothing changes.
  std::vector<uint16_t> sat(N, 4095);
  std::vector<int16_t> D(N, 7);
  pixcelCancel_FixB_Row(sat.data(), D.data(), 1);
  EXPECT_EQ(D, std::vector<int16_t>(N, 7));
  EXPECT_EQ(GR_heapStats().liveBlocks, 0u);
}

// A full press of constant depth on the frame model.
std::vector<uint16_t> FlatPress(const sensorhost::FrameModel& m) {
  return m.finger(std::vector<uint8_t>(N, 100));
}

TEST(CalibrationLearning, NoFullTouchLearnsNothing) {
  auto rec = qtest::FreshRecord();
  const sensorhost::FrameModel m({.seed = 4, .gain_map = true});
  qtest::Calibrate(rec.get(), m);
  // One press puts both counters at 1 and fills the planes, so the background frame below meets a
  // learning state that it could disturb.
  qtest::Process(rec.get(), FlatPress(m));  // starts the learning
  ASSERT_EQ(rec->frameNum0, 1u);
  ASSERT_EQ(rec->frameNum1, 1u);
  auto before = std::make_unique<calibrationPara>(*rec);
  qtest::Process(rec.get(), m.background());
  EXPECT_EQ(rec->frameNum0, 1u);
  EXPECT_EQ(rec->frameNum1, 1u);
  EXPECT_EQ(std::memcmp(rec->Kr, before->Kr, sizeof rec->Kr), 0);
  EXPECT_EQ(std::memcmp(rec->extraGSK, before->extraGSK, sizeof rec->extraGSK), 0);
  EXPECT_EQ(std::memcmp(rec->framesData, before->framesData, sizeof rec->framesData), 0);
}

TEST(CalibrationLearning, CapsAndTheFirstLevelGainRenewal) {
  const sensorhost::FrameModel m({.seed = 9, .gain_map = true});
  struct Case { uint32_t n0, n1, wantN0, wantN1; bool renewed; };
  // Both counters go up by one per full touch and stop at 400 and 30. The level gain is first
  // renewed when frameNum0 reaches 8: from 6 to 7 Kr stays, from 7 to 8 it changes, and at the cap
  // it is still renewed.
  for (Case c : {Case{6, 3, 7, 4, false}, Case{7, 3, 8, 4, true}, Case{399, 29, 400, 30, true},
                 Case{400, 30, 400, 30, true}}) {
    SCOPED_TRACE(c.n0);
    auto rec = qtest::FreshRecord();
    qtest::Calibrate(rec.get(), m);
    // This press takes the reset that follows a calibration frame; the counters and gains planted
    // below would otherwise be overwritten by it.
    qtest::Process(rec.get(), FlatPress(m));
    rec->frameNum0 = c.n0;
    rec->frameNum1 = c.n1;
    for (int i = 0; i < N; ++i) rec->Kr[i] = 8192;
    qtest::Process(rec.get(), FlatPress(m));
    EXPECT_EQ(rec->frameNum0, c.wantN0);
    EXPECT_EQ(rec->frameNum1, c.wantN1);
    int changed = 0;
    for (int i = 0; i < N; ++i) changed += rec->Kr[i] != 8192;
    // More than half is enough, as a renewed gain may happen to come out at 8192 again.
    if (c.renewed) EXPECT_GT(changed, N / 2);
    else EXPECT_EQ(changed, 0);
  }
}

TEST(CalibrationLearning, CalibrationFrameRestartsTheLearning) {
  auto rec = qtest::FreshRecord();
  const sensorhost::FrameModel m({.seed = 9, .gain_map = true});
  qtest::Calibrate(rec.get(), m);
  for (int k = 0; k < 9; ++k) qtest::Process(rec.get(), FlatPress(m));
  ASSERT_EQ(rec->frameNum0, 9u);
  qtest::Calibrate(rec.get(), m);
  // The counters drop to 0 with the calibration frame itself, while the planes are checked after
  // one more processed frame, which needs no touch to reset them.
  EXPECT_EQ(rec->frameNum0, 0u);
  EXPECT_EQ(rec->frameNum1, 0u);
  qtest::Process(rec.get(), m.background());  // no touch: only the reset
  for (int i = 0; i < N; i += 101) {
    ASSERT_EQ(rec->Kr[i], 8192);
    ASSERT_EQ(rec->extraGSK[i], 8192);
    ASSERT_EQ(rec->framesData[i], 0);
  }
  EXPECT_EQ(rec->frameNum0, 0u);
}

int Spread(const calibrationPara& rec) {
  // Interior pixels, away from the repaired border and bad rows.
  std::vector<int> v;
  for (int r = 2; r < 94; ++r) {
    if (r >= 22 && r <= 24) continue;
    if (r >= 46 && r <= 48) continue;
    if (r >= 70 && r <= 72) continue;
    for (int c = 2; c < 94; ++c) v.push_back(rec.caliRes[r * 96 + c]);
  }
  std::sort(v.begin(), v.end());
  // The 95th minus the 5th percentile, so a few outliers do not count. 83 rows of 92 columns give
  // 7636 values, hence entries 7254 and 381 of the sorted list.
  return v[v.size() * 95 / 100] - v[v.size() * 5 / 100];
}

TEST(CalibrationLearning, ThirtyFullTouchFramesShrinkTheSpreadOfAGainMap) {
  auto rec = qtest::FreshRecord();
  const sensorhost::FrameModel m({.seed = 21, .gain_map = true});
  qtest::Calibrate(rec.get(), m);
  qtest::Process(rec.get(), FlatPress(m));
  const int first = Spread(*rec);
  for (int k = 0; k < 30; ++k) qtest::Process(rec.get(), FlatPress(m));
  // 31 presses have been processed by now, but the counter stops at 30.
  EXPECT_EQ(rec->frameNum1, 30u);
  const int last = Spread(*rec);
  // The spread must fall below half of what it was after the first press.
  EXPECT_LT(last * 2, first) << "first " << first << " last " << last;
}

}  // namespace
