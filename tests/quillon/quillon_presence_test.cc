// Finger presence and cross-strip tests: exact thresholds planted against a
// frame's own measured energies, the zero-pixel rule, the mean-level rules,
// the finger-free counter, cross-strip marks and sequences, shortages, and a
// press and lift on the sensor's frame model with a real print.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "quillon_frames_support.h"
#include "quillon_test_support.h"

namespace {

// Pixels are addressed below as row * 96 + column with rows up to 95, so this count has to cover
// 96 x 96 = 9216 pixels.
constexpr int N = kCaliPixels;

// The frame's own energies as preprocessing measures them.
FingerEnergies Measure(const std::vector<uint16_t>& f) {
  // A gtest ASSERT can only stand in a function returning void, so a failed measurement is
  // recorded here and the caller still receives e.
  FingerEnergies e;
  EXPECT_TRUE(measureFingerEnergies(f.data(), &e, true, true));
  return e;
}

// Callers check the size against N before they use the data, because the frame depends on a print
// read from a file.
std::vector<uint16_t> Pressed() {
  const auto w = qtest::PrintWindow("fvc2002/DB3_B/101_1.pgm", 102, 102);
  return sensorhost::FrameModel().finger(w);
}

TEST(PresenceQuadrants, TwoQuadrantsAboveTheThresholdMakeAFinger) {
  const auto f = Pressed();
  ASSERT_EQ(f.size(), size_t(N));
  const FingerEnergies e = Measure(f);
  ASSERT_FALSE(e.mostlyZero);
  struct Case { int above[4]; GR_MOVE_FLAG want; };
  // The threshold 40 is strict: 41 counts, 40 does not. Which two quadrants exceed it does not
  // matter, and the margins are not added up, so a single quadrant at 100000 is still no finger.
  for (Case c : {Case{{41, 41, 40, 40}, GR_IS_FINGER}, Case{{41, 40, 40, 40}, GR_NOT_FINGER},
                 Case{{40, 40, 40, 40}, GR_NOT_FINGER}, Case{{40, 41, 40, 41}, GR_IS_FINGER},
                 Case{{40, 40, 40, 100000}, GR_NOT_FINGER}}) {
    auto rec = qtest::FreshRecord();
    // Planting the background at energy minus margin makes the difference exact whatever the print
    // measures: an energy of 5000 with margin 41 stores 4959, and 5000 - 4959 gives 41 back.
    for (int k = 0; k < 4; ++k) rec->nBkFFTEnergy[k] = e.quadrant[k] - c.above[k];
    EXPECT_EQ(FFT_ENERGY(rec.get(), f.data(), 1, 40), c.want);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(rec->nBKFFTdiffEnergy[k], c.above[k]);
  }
  // A calibration kind stores the energies as the background and answers 0.
  for (int32_t kind : {0, 3, -1}) {
    auto rec = qtest::FreshRecord();
    EXPECT_EQ(FFT_ENERGY(rec.get(), f.data(), kind, 40), GR_NOT_FINGER);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(rec->nBkFFTEnergy[k], e.quadrant[k]);
    // The two calls share the background array: FFT_ENERGY fills slots 0 to 3 with the quadrants,
    // FFT_ENERGY_UC fills slot 4 with the whole frame. Both must run before the background is
    // complete.
    EXPECT_EQ(FFT_ENERGY_UC(rec.get(), f.data(), kind), GR_NOT_FINGER);
    EXPECT_EQ(rec->nBkFFTEnergy[4], e.whole);
  }
}

TEST(PresenceWhole, ElevenAboveIsAFingerTenIsNot) {
  const auto f = Pressed();
  ASSERT_EQ(f.size(), size_t(N));
  const FingerEnergies e = Measure(f);
  struct Case { int above; GR_MOVE_FLAG want; };
  for (Case c : {Case{11, GR_IS_FINGER}, Case{10, GR_NOT_FINGER}, Case{-30, GR_NOT_FINGER}}) {
    auto rec = qtest::FreshRecord();
    rec->nBkFFTEnergy[4] = e.whole - c.above;
    // No threshold is passed here, so the limit of 10 belongs to FFT_ENERGY_UC itself. Kind 2 is
    // judged like kind 1 instead of being stored as a background.
    EXPECT_EQ(FFT_ENERGY_UC(rec.get(), f.data(), 2), c.want);
    EXPECT_EQ(rec->nBKFFTdiffEnergy[4], c.above);
  }
}

TEST(PresenceZeroPixels, MostlyZeroFramesAreNotExamined) {
  auto f = Pressed();
  ASSERT_EQ(f.size(), size_t(N));
  struct Case { int zeros; bool examined; };
  for (Case c : {Case{4700, true}, Case{4701, false}}) {
    auto g = f;
    // The exact limit is met only if the pressed frame has no zero pixel of its own beyond those
    // overwritten; one stray zero would turn the 4700 case into 4701.
    for (int i = 0; i < c.zeros; ++i) g[i] = 0;
    auto rec = qtest::FreshRecord();
    // 12345 is a marker that survives only if the frame is not examined. The background of -100000
    // puts any examined quadrant far above 40, so the returned flag also tells the two cases
    // apart.
    for (int k = 0; k < 5; ++k) rec->nBKFFTdiffEnergy[k] = 12345, rec->nBkFFTEnergy[k] = -100000;
    const GR_MOVE_FLAG r = FFT_ENERGY(rec.get(), g.data(), 1, 40);
    FFT_ENERGY_UC(rec.get(), g.data(), 1);
    EXPECT_EQ(rec->nBKFFTdiffEnergy[0] != 12345, c.examined) << c.zeros;
    EXPECT_EQ(rec->nBKFFTdiffEnergy[4] != 12345, c.examined) << c.zeros;
    EXPECT_EQ(r, c.examined ? GR_IS_FINGER : GR_NOT_FINGER);
  }
}

TEST(PresenceArguments, MissingArgumentsAndShortages) {
  auto rec = qtest::FreshRecord();
  auto f = Pressed();
  ASSERT_EQ(f.size(), size_t(N));
  EXPECT_EQ(FFT_ENERGY(nullptr, f.data(), 1, 40), GR_MOVE_BAD_PARAM);
  EXPECT_EQ(FFT_ENERGY_UC(rec.get(), nullptr, 1), GR_MOVE_BAD_PARAM);
  EXPECT_EQ(isFingerDown(nullptr, rec.get(), 1, 5), GR_MOVE_BAD_PARAM);
  EXPECT_EQ(isFingerUp(f.data(), nullptr, 1), GR_MOVE_BAD_PARAM);
  EXPECT_EQ(isCaliFingerDown(nullptr, rec.get(), 1), GR_MOVE_BAD_PARAM);
  EXPECT_EQ(isHandleCrossStrip(nullptr, rec.get(), 3), GR_BAD_PARAM);
  uint8_t rows[96];
  EXPECT_FALSE(isCrossStrip(nullptr, rows, rec.get()));
  // A finger whatever the background, but no memory: never "finger".
  for (int k = 0; k < 5; ++k) rec->nBkFFTEnergy[k] = -100000;
  for (int32_t flag : {0, 1}) {
    rec->nConvergenceFlag = flag;
    for (int n = 1; n <= 4; ++n) {
      // Each round starts from an unchanged frame, since the calls receive a writable buffer.
      auto g = f;
      {
        // Every call gets a failure scope of its own, so the allocation count starts afresh and a
        // failure meant for isFingerDown cannot reach isFingerUp.
        qtest::HeapFailure fail(n);
        EXPECT_EQ(isFingerDown(g.data(), rec.get(), 1, 5), GR_MOVE_BAD_PARAM) << n;
      }
      {
        qtest::HeapFailure fail(n);
        EXPECT_EQ(isFingerUp(g.data(), rec.get(), 1), GR_MOVE_BAD_PARAM) << n;
      }
    }
  }
  {
    qtest::HeapFailure fail(1);
    // Cross-strip handling has a separate code for a shortage, while the presence calls above
    // answer GR_MOVE_BAD_PARAM both for a missing argument and for a failed allocation.
    EXPECT_EQ(isHandleCrossStrip(f.data(), rec.get(), 3), GR_NO_MEMORY);
  }
  // Calls that failed part-way must have released the blocks they had already obtained.
  EXPECT_EQ(GR_heapStats().liveBlocks, 0u);
}

TEST(PresenceFingerDown, MeanRulesAndTheFingerFreeCounter) {
  // A flat frame at mean level L (raw 16 L) whose energies match the stored
  // background exactly.
  auto frameAt = [](int level) { return std::vector<uint16_t>(N, uint16_t(16 * level)); };
  struct Case { int level, base; bool relearned; };
  // The base is relearned when the level is at most 160 and more than 10 above the base. 160 over
  // 100 qualifies; 161 over 100 is too bright; 160 over 150 and 120 over 110 differ by exactly 10,
  // which is not enough; 120 over 109 differs by 11 and is.
  for (Case c : {Case{161, 100, false}, Case{160, 100, true}, Case{160, 150, false}, Case{120, 109, true},
                 Case{120, 110, false}}) {
    SCOPED_TRACE(c.level);
    auto rec = qtest::FreshRecord();
    auto f = frameAt(c.level);
    const FingerEnergies e = Measure(f);
    for (int k = 0; k < 4; ++k) rec->nBkFFTEnergy[k] = e.quadrant[k];
    rec->nBkFFTEnergy[4] = e.whole;
    rec->nMeanBase = c.base;
    rec->nConvergenceFlag = 0;
    EXPECT_EQ(isFingerDown(f.data(), rec.get(), 1, 5), GR_NOT_FINGER);
    EXPECT_EQ(rec->nMeanBase, c.relearned ? c.level : c.base);
    EXPECT_EQ(rec->nMeanThre, c.relearned ? 8 : 0);
  }
  // The fifth finger-free frame sets the flag to 2, once in the program's life.
  auto rec = qtest::FreshRecord();
  auto f = frameAt(120);
  const FingerEnergies e = Measure(f);
  for (int k = 0; k < 4; ++k) rec->nBkFFTEnergy[k] = e.quadrant[k];
  rec->nBkFFTEnergy[4] = e.whole;
  rec->nMeanBase = 120;
  // The counter must stand at 0 here, although the cases above have already called isFingerDown.
  // The flag is read before each call, so in round 5 it is still 0 and changes during that call.
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(rec->nConvergenceFlag, 0) << n;
    EXPECT_EQ(isFingerDown(f.data(), rec.get(), 1, 5), GR_NOT_FINGER);
    EXPECT_EQ(presenceNotFingerDownFrames(), n);
  }
  EXPECT_EQ(rec->nConvergenceFlag, 2);
  rec->nConvergenceFlag = 0;
  // Putting the flag back to 0 by hand does not rearm the rule. The counter moves from 5 to 6 and
  // stops there, so ten more frames neither reach 15 nor hit the fifth frame again.
  for (int n = 0; n < 10; ++n) isFingerDown(f.data(), rec.get(), 1, 5);
  EXPECT_EQ(rec->nConvergenceFlag, 0);
  EXPECT_EQ(presenceNotFingerDownFrames(), 6);
}

TEST(PresenceCrossStrip, MarkedRowsAndBands) {
  auto rec = qtest::FreshRecord();
  for (int i = 0; i < N; ++i) rec->B[i] = 2000;
  // Background pixels of 1000 lie below the baseline of 2000 and bright rows of 2100 above it: 96
  // x 2100 = 201600 against 192000. With count, every fourth row from row 0 is bright, so 20 ends
  // at row 76; count must not exceed 24, or the index passes row 95.
  auto frame = [](std::initializer_list<int> bright, int count = 0) {
    std::vector<uint16_t> f(N, 1000);
    for (int r : bright)
      for (int c = 0; c < 96; ++c) f[r * 96 + c] = 2100;
    for (int r = 0; r < count; ++r)
      for (int c = 0; c < 96; ++c) f[(r * 4) * 96 + c] = 2100;
    return f;
  };
  uint8_t rows[96];
  // The value 9 is neither a mark nor a cleared row, so it shows whether rows was written. Twenty
  // bright rows are refused before any write, nineteen are accepted.
  std::memset(rows, 9, 96);
  EXPECT_FALSE(isCrossStrip(frame({}, 20).data(), rows, rec.get()));
  EXPECT_EQ(rows[0], 9) << "untouched";
  EXPECT_FALSE(isCrossStrip(frame({}).data(), rows, rec.get()));
  EXPECT_TRUE(isCrossStrip(frame({}, 19).data(), rows, rec.get()));
  // A raw sum equal to the baseline's is not brighter.
  std::vector<uint16_t> eq(N, 1000);
  for (int c = 0; c < 96; ++c) eq[10 * 96 + c] = 2000;
  EXPECT_FALSE(isCrossStrip(eq.data(), rows, rec.get()));
  // A bright row r marks r - 5 to r + 4 when it lies far enough from the edges: row 5 gives 0 to
  // 9. Rows 3 and 91 are too close to an edge and mark only themselves.
  ASSERT_TRUE(isCrossStrip(frame({3}).data(), rows, rec.get()));
  for (int r = 0; r < 96; ++r) EXPECT_EQ(rows[r], r == 3 ? 1 : 0) << r;
  ASSERT_TRUE(isCrossStrip(frame({5}).data(), rows, rec.get()));
  for (int r = 0; r < 96; ++r) EXPECT_EQ(rows[r], r <= 9 ? 1 : 0) << r;
  ASSERT_TRUE(isCrossStrip(frame({91}).data(), rows, rec.get()));
  for (int r = 0; r < 96; ++r) EXPECT_EQ(rows[r], r == 91 ? 1 : 0) << r;
}

TEST(PresenceCrossStrip, UnrepairableSequenceGivesUpAfterThreeFrames) {
  const sensorhost::FrameModel m;
  auto rec = qtest::FreshRecord();
  qtest::Calibrate(rec.get(), m);
  auto f = Pressed();
  ASSERT_EQ(f.size(), size_t(N));
  m.add_cross_strip(f, 40, 4);
  // The strip sits in the same rows of each frame, so the first frame has no clean rows to lend.
  // Three failures are allowed by the limit of 3, the fourth call reports that the sequence is
  // given up, and the fifth counts as the first of a new one.
  const GR_UNUSUAL_U want[] = {GR_FAILED, GR_FAILED, GR_FAILED, GR_CONTINUE_FAILED, GR_FAILED};
  for (GR_UNUSUAL_U w : want) {
    auto g = f;
    EXPECT_EQ(isHandleCrossStrip(g.data(), rec.get(), 3), w);
    EXPECT_EQ(g, f) << "an unrepaired frame is left";
  }
  EXPECT_EQ(presenceCrossStripCount(), 1) << "a new sequence has started";
  EXPECT_EQ(rec->nisHandleCrossStripFlag, 0);
}

TEST(PresenceCrossStrip, BandIsFoundRefusedThenRepairedFromTheFirstFrame) {
  const sensorhost::FrameModel m;
  auto rec = qtest::FreshRecord();
  qtest::Calibrate(rec.get(), m);
  const auto clean = Pressed();
  ASSERT_EQ(clean.size(), size_t(N));
  auto first = clean;
  m.add_cross_strip(first, 60, 3);  // the strip in the first frame lies elsewhere
  auto second = clean;
  m.add_cross_strip(second, 20, 3);
  auto a = first;
  // Nothing is held yet to repair from, so the first frame fails, but it is kept as the source for
  // the next one.
  EXPECT_EQ(isHandleCrossStrip(a.data(), rec.get(), 3), GR_FAILED);
  auto b = second;
  EXPECT_EQ(isHandleCrossStrip(b.data(), rec.get(), 3), GR_SUCCESS);
  EXPECT_EQ(rec->nisHandleCrossStripFlag, 1);
  // Rows 15..26 (the band around rows 20..22) come from the first frame.
  for (int r = 0; r < 96; ++r)
    for (int c = 0; c < 96; c += 19) {
      // Outside the band the second frame keeps its own pixels, so the first frame's strip at rows
      // 60 to 62 is not carried over. The column step of 19 visits 0, 19 and so on to 95, both
      // edges included.
      const bool band = r >= 15 && r <= 26;
      ASSERT_EQ(b[r * 96 + c], band ? first[r * 96 + c] : second[r * 96 + c]) << r;
    }
  EXPECT_EQ(presenceCrossStripCount(), 0);
  // A clean frame clears the flag.
  auto c = clean;
  EXPECT_EQ(isHandleCrossStrip(c.data(), rec.get(), 3), GR_SUCCESS);
  EXPECT_EQ(rec->nisHandleCrossStripFlag, 0);
  EXPECT_EQ(c, clean);
}

// An empty sensor, a press of a real print, and the lift.
TEST(PresenceScenario, PressAndLift) {
  const sensorhost::FrameModel m;
  auto rec = qtest::FreshRecord();
  qtest::Calibrate(rec.get(), m, 0);
  const auto w = qtest::PrintWindow("fvc2002/DB3_B/101_1.pgm", 102, 102);
  ASSERT_EQ(w.size(), size_t(N));
  // Three empty frames stay short of the fifth finger-free frame, at which isFingerDown can set
  // the flag to 2.
  for (int k = 0; k < 3; ++k) {
    auto e = m.background();
    EXPECT_EQ(isFingerDown(e.data(), rec.get(), 1, 5), GR_NOT_FINGER);
  }
  for (int k = 0; k < 3; ++k) {
    auto p = m.finger(w);
    EXPECT_EQ(isFingerDown(p.data(), rec.get(), 1, 5), GR_IS_FINGER);
    p = m.finger(w);
    // isFingerUp answers with the same flags as isFingerDown: GR_IS_FINGER means the finger is
    // still there, GR_NOT_FINGER that it has lifted.
    EXPECT_EQ(isFingerUp(p.data(), rec.get(), 1), GR_IS_FINGER);
  }
  auto e = m.background();
  EXPECT_EQ(isFingerUp(e.data(), rec.get(), 1), GR_NOT_FINGER);
  EXPECT_EQ(rec->nConvergenceFlag, 1) << "a finger-free frame matching the background confirms it";
  e = m.background();
  EXPECT_EQ(isFingerDown(e.data(), rec.get(), 1, 5), GR_NOT_FINGER);
  auto p = m.finger(w);
  EXPECT_EQ(isFingerDown(p.data(), rec.get(), 1, 5), GR_IS_FINGER);
}

// With the background confirmed (flag 1), a brighter empty sensor is learned
// at once, a darker one after fifteen frames.
TEST(PresenceScenario, DriftingBackgroundRecalibrates) {
  sensorhost::FrameModel m;
  auto rec = qtest::FreshRecord();
  qtest::Calibrate(rec.get(), m, -1);
  ASSERT_EQ(rec->nConvergenceFlag, 1);
  const int32_t base = rec->nMeanBase;
  m.set_level(m.level() + 16 * 6);  // 6 levels brighter: diff -6 < -4
  auto f = m.background();
  EXPECT_EQ(isFingerUp(f.data(), rec.get(), 1), GR_NOT_FINGER);
  EXPECT_EQ(rec->nMeanBase, base + 6);
  EXPECT_EQ(rec->nConvergenceFlag, 1) << "kind 2 keeps the flag";
  m.set_level(m.level() - 16 * 16);  // 10 levels darker than the start: diff 16 > 9
  for (int k = 1; k <= 15; ++k) {
    f = m.background();
    EXPECT_EQ(isFingerUp(f.data(), rec.get(), 1), GR_NOT_FINGER);
    EXPECT_EQ(presenceNotFingerUpFrames(), k);
    // The base holds its old value through frame 14 and jumps straight to the new level on frame
    // 15, with no gradual approach: from base + 6 to base - 10.
    EXPECT_EQ(rec->nMeanBase, k < 15 ? base + 6 : base - 10) << k;
  }
  // Within -4 .. 9 the counter starts again.
  f = m.background();
  // The sensor level now equals the relearned base, so the difference is 0 and the count falls
  // from 15 to 0.
  isFingerUp(f.data(), rec.get(), 1);
  EXPECT_EQ(presenceNotFingerUpFrames(), 0);
}

TEST(PresenceCaliFingerDown, JudgesLevelAndEnergy) {
  auto rec = qtest::FreshRecord();
  std::vector<uint16_t> f(N, 1920);
  rec->nConvergenceFlag = 0;
  // With the flag at 0 the answer is a finger; the same frame is judged finger-free below once the
  // flag is 1 and the background matches.
  EXPECT_EQ(isCaliFingerDown(f.data(), rec.get(), 1), GR_IS_FINGER);
  const FingerEnergies e = Measure(f);
  rec->nConvergenceFlag = 1;
  // The stored energy equals the frame's own, so the energy rule sees no difference and the level
  // alone decides the cases.
  rec->nBkFFTEnergy[4] = e.whole;
  rec->nMeanThre = 8;
  struct Case { int base; GR_MOVE_FLAG want; };
  // Raw 1920 is level 120. A distance of up to nMeanThre = 8 from the base is tolerated in either
  // direction: 128 is 8 away and passes, 129 and 111 are 9 away and count as a finger.
  for (Case c : {Case{120, GR_NOT_FINGER}, Case{128, GR_NOT_FINGER}, Case{129, GR_IS_FINGER}, Case{111, GR_IS_FINGER}}) {
    rec->nMeanBase = c.base;
    EXPECT_EQ(isCaliFingerDown(f.data(), rec.get(), 1), c.want) << c.base;
  }
}

}  // namespace
