// Frame preprocessing: border repair, quantisation edge cases, levelling,
// reduction, the calibration kinds, refused arguments, shortages that leave
// everything unchanged, the peak heap of one call, and scenarios on the
// sensor's frame model with a real print.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "quillon_calibration.h"
#include "quillon_filter.h"
#include "quillon_frames_support.h"
#include "quillon_test_support.h"

namespace {

constexpr int N = kCaliPixels;

TEST(PreprocessBorder, RepairsBordersAndBadRows) {
  std::vector<uint16_t> f(N);
  for (int i = 0; i < N; ++i) f[i] = uint16_t(i % 4096);
  const auto in = f;
  fillborder(f.data(), 96, 96);
  auto at = [&](const std::vector<uint16_t>& v, int r, int c) { return int(v[r * 96 + c]); };
  for (int c = 1; c < 95; ++c) {
    EXPECT_EQ(at(f, 0, c), at(in, 1, c));
    EXPECT_EQ(at(f, 95, c), at(in, 94, c));
  }
  for (int r : {0, 10, 95}) {
    EXPECT_EQ(at(f, r, 0), at(f, r, 1));
    EXPECT_EQ(at(f, r, 95), at(f, r, 94));
  }
  for (int r : {23, 47, 71})
    for (int c : {0, 40, 95}) EXPECT_EQ(at(f, r, c), (at(f, r - 1, c) + at(f, r + 1, c)) >> 1);
  EXPECT_EQ(at(f, 30, 30), at(in, 30, 30));
  fillborder(nullptr, 96, 96);
}

TEST(PreprocessQuantization, EdgeCases) {
  std::vector<uint16_t> raw(N, 2000), src(N, 700);
  std::vector<int16_t> base(N, 2050);  // no pixel 81 or more off: fWhite 0
  std::vector<uint8_t> bmp(N, 9);
  // A flat source: the smoothed extremes agree, v = 255, black.
  ASSERT_TRUE(quantization(raw.data(), base.data(), src.data(), bmp.data(), 96, 96, 1));
  for (uint8_t v : bmp) ASSERT_EQ(v, 0);
  // Saturated pixels are white only with pixel cancel; 4094 is not saturated.
  raw[100] = 4095;
  raw[200] = 4094;
  ASSERT_TRUE(quantization(raw.data(), base.data(), src.data(), bmp.data(), 96, 96, 1));
  EXPECT_EQ(bmp[100], 255);
  EXPECT_EQ(bmp[200], 0);
  ASSERT_TRUE(quantization(raw.data(), base.data(), src.data(), bmp.data(), 96, 96, 0));
  EXPECT_EQ(bmp[100], 0);
  // A ramp across columns: inside the cross window the value's place between
  // its extremes; pixels closer to the baseline than fWhite turn white.
  std::vector<uint16_t> ramp(N);
  for (int i = 0; i < N; ++i) ramp[i] = uint16_t(1000 + 10 * (i % 96));
  std::vector<uint16_t> r2(N, 1000);
  std::vector<int16_t> b2(N, 1500);  // |d| = 500 everywhere: fWhite 100
  r2[5] = 1450;                      // |d| = 50 < 100: white
  ASSERT_TRUE(quantization(r2.data(), b2.data(), ramp.data(), bmp.data(), 96, 96, 1));
  EXPECT_EQ(bmp[5], 255);
  // Pixel (40, 40): window columns 35..45 (values 1350..1450), the smoothed
  // extremes over its diagonals are 1440 and 1360: v = (1400-1360)*255/80.
  EXPECT_EQ(bmp[40 * 96 + 40], 255 - 40 * 255 / 80);
  {
    qtest::HeapFailure fail(2);
    std::vector<uint8_t> keep(N, 7);
    EXPECT_FALSE(quantization(r2.data(), b2.data(), ramp.data(), keep.data(), 96, 96, 1));
    EXPECT_EQ(keep, std::vector<uint8_t>(N, 7));
  }
  EXPECT_EQ(GR_heapStats().liveBlocks, 0u);
}

TEST(PreprocessLevelling, ColumnsAndRowsAverage5000) {
  std::vector<uint16_t> p(N, 5000), out(N);
  sito_col(p.data(), out.data());
  EXPECT_EQ(out, p);
  for (int i = 0; i < N; ++i) p[i] = uint16_t((i % 96) * 30 + (i / 96));
  sito_col(p.data(), out.data());
  for (int c = 0; c < 96; ++c) {
    uint32_t s = 0;
    for (int r = 0; r < 96; ++r) s += out[r * 96 + c];
    EXPECT_EQ(s / 96, 5000u) << c;
  }
  sito_row(p.data(), p.data());  // in place
  for (int r = 0; r < 96; ++r) {
    uint32_t s = 0;
    for (int c = 0; c < 96; ++c) s += p[r * 96 + c];
    EXPECT_EQ(s / 96, 5000u) << r;
  }
  std::vector<uint16_t> hi(N, 65000);
  sito_col(hi.data(), hi.data());
  EXPECT_EQ(hi[0], uint16_t(65000 + (5000 - 65000)));  // wraps in 16 bits
}

TEST(PreprocessZoom, SamplesTheBlurredImageAtThreeHalves) {
  std::vector<uint8_t> img(N), out(64 * 64);
  for (int i = 0; i < N; ++i) img[i] = uint8_t(i % 96 * 2);
  ASSERT_TRUE(zoomImg(img.data(), out.data(), 96, 96));
  // A linear ramp survives the binomial blur away from the border.
  for (int k = 0; k < 64; ++k)
    for (int m = 2; m < 62; ++m) ASSERT_EQ(out[k * 64 + m], (3 * m / 2) * 2) << k << "," << m;
  qtest::HeapFailure fail(1);
  EXPECT_FALSE(zoomImg(img.data(), out.data(), 96, 96));
}

TEST(PreprocessSmall, DiffBitmapAndMean) {
  auto rec = qtest::FreshRecord();
  std::vector<uint16_t> f(N, 1000);
  for (int i = 0; i < N; ++i) rec->B[i] = int16_t(1000 + (i % 3) * 160 - 160);
  f[7] = 40000;  // read as a signed 16-bit value: -25536
  subtractFingerImage(f.data(), rec.get());
  EXPECT_EQ(rec->diffBmp[0], 10);
  EXPECT_EQ(rec->diffBmp[1], 0);
  EXPECT_EQ(rec->diffBmp[2], 10);
  EXPECT_EQ(rec->diffBmp[7], uint8_t((1000 + 25536) >> 4));
  EXPECT_EQ(ComputeMean(f.data(), 1, 8), (1000 * 7 + 40000) / 8 >> 4);
}

TEST(PreprocessArguments, RefusedWithoutChange) {
  auto rec = qtest::FreshRecord();
  std::vector<uint16_t> f(N, 1234);
  int32_t t = 0;
  EXPECT_EQ(preProcess(nullptr, kFrameBytes, rec.get(), 1, &t, 700), GR_BAD_PARAM);
  EXPECT_EQ(preProcess(f.data(), kFrameBytes, nullptr, 1, &t, 700), GR_BAD_PARAM);
  EXPECT_EQ(preProcess(f.data(), kFrameBytes, rec.get(), 1, nullptr, 700), GR_BAD_PARAM);
  EXPECT_EQ(preProcess(f.data(), kFrameBytes - 1, rec.get(), 1, &t, 700), GR_BAD_PARAM);
  EXPECT_EQ(t, 0);
  EXPECT_EQ(rec->nMeanThre, 0);
  EXPECT_EQ(f, std::vector<uint16_t>(N, 1234));
}

TEST(PreprocessCalibration, KindsSetTheirFlagsAndEnergies) {
  const sensorhost::FrameModel m;
  struct Case { int32_t kind; int32_t flagBefore, flagAfter; bool crossCleared, energiesRenewed; };
  for (Case c : {Case{0, 2, 0, true, true}, Case{-1, 2, 1, true, true}, Case{3, 2, 2, true, true},
                 Case{2, 2, 2, false, false}}) {
    SCOPED_TRACE(c.kind);
    auto rec = qtest::FreshRecord();
    rec->nConvergenceFlag = c.flagBefore;
    rec->nisHandleCrossStripFlag = 1;
    for (int k = 0; k < 5; ++k) rec->nBkFFTEnergy[k] = -7;
    rec->frameNum0 = 5;
    rec->frameNum1 = 5;
    auto bg = m.background();
    int32_t t = c.kind;
    ASSERT_EQ(preProcess(bg.data(), kFrameBytes, rec.get(), qtest::kHostChip, &t, 700), GR_SUCCESS);
    EXPECT_EQ(t, 1);
    EXPECT_EQ(rec->nConvergenceFlag, c.flagAfter);
    EXPECT_EQ(rec->nisHandleCrossStripFlag, c.crossCleared ? 0 : 1);
    EXPECT_EQ(rec->nBkFFTEnergy[0] != -7, c.energiesRenewed);
    EXPECT_EQ(rec->nBkFFTEnergy[4] != -7, c.energiesRenewed);
    EXPECT_EQ(rec->frameNum0, 0u);
    EXPECT_EQ(rec->frameNum1, 0u);
    EXPECT_EQ(rec->nMeanThre, 8);
    // The mean level after the border fill, and the baseline is the frame.
    int64_t s = 0;
    for (uint16_t v : bg) s += v;
    EXPECT_EQ(rec->nMeanBase, int32_t(s / 9216) >> 4);
    for (int i = 0; i < N; ++i) ASSERT_EQ(rec->B[i], int16_t(bg[i])) << i;
    EXPECT_EQ(preProcessAvgData(), int32_t((s + 4608) / 9216));
  }
}

TEST(PreprocessCalibration, PixelCancelBaselines) {
  struct Case { int32_t chip; int base; };
  const sensorhost::FrameModel m;
  for (Case c : {Case{kChipIsPixelCancel | kChipIsFloating, 4095}, Case{kChipIsPixelCancel, 0}}) {
    auto rec = qtest::FreshRecord();
    auto bg = m.background();
    int32_t t = 0;
    ASSERT_EQ(preProcess(bg.data(), kFrameBytes, rec.get(), c.chip, &t, 700), GR_SUCCESS);
    for (int i = 0; i < N; i += 37) ASSERT_EQ(rec->B[i], int16_t(bg[i] + c.base - preProcessAvgData()));
  }
}

TEST(PreprocessNormal, OtherKindsStayAndRenewTheImages) {
  const sensorhost::FrameModel m;
  const auto w = qtest::PrintWindow();
  ASSERT_EQ(w.size(), size_t(N));
  for (int32_t kind : {1, 4, -2, 7}) {
    auto rec = qtest::FreshRecord();
    qtest::Calibrate(rec.get(), m);
    rec->seleteIndex = 3;
    auto f = m.finger(w);
    int32_t t = kind;
    ASSERT_EQ(preProcess(f.data(), kFrameBytes, rec.get(), qtest::kHostChip, &t, 700), GR_SUCCESS);
    EXPECT_EQ(t, kind);
    EXPECT_EQ(rec->seleteIndex, 0u);
    EXPECT_EQ(rec->frameNum1, 1u);
  }
}

// After a calibration, a finger frame quantises so that its light valleys
// (above 200) agree with the window's own light valleys on most interior
// pixels.
TEST(PreprocessScenario, BinarisedCaptureFollowsTheWindow) {
  const auto w = qtest::PrintWindow("fvc2002/DB3_B/101_1.pgm", 102, 102);
  ASSERT_EQ(w.size(), size_t(N));
  auto rec = qtest::FreshRecord();
  const sensorhost::FrameModel m;
  qtest::Calibrate(rec.get(), m);
  qtest::Process(rec.get(), m.finger(w));
  // The window's own valleys: lighter than its local mean over 9 x 9.
  int agree = 0, total = 0;
  for (int r = 8; r < 88; ++r)
    for (int c = 8; c < 88; ++c) {
      int s = 0;
      for (int y = r - 4; y <= r + 4; ++y)
        for (int x = c - 4; x <= c + 4; ++x) s += w[y * 96 + x];
      const bool valley = w[r * 96 + c] * 81 > s;
      for (const uint8_t* bmp : {rec->dataBmp, rec->sito_col_Bmp}) {
        agree += (bmp[r * 96 + c] > 200) == valley;
        ++total;
      }
    }
  EXPECT_GT(agree * 100, total * 80) << agree << " of " << total;
}

// The row-levelled image belongs to the current frame on every normal frame
// while the cross-strip flag is set, whatever frameNum1 says.
TEST(PreprocessScenario, RowLevelledImageIsAlwaysTheCurrentFrame) {
  const sensorhost::FrameModel m;
  const auto a = qtest::PrintWindow("fvc2002/DB3_B/108_2.pgm", 140, 140);
  const auto b = qtest::PrintWindow("fvc2002/DB3_B/105_1.pgm", 100, 100);
  ASSERT_EQ(b.size(), size_t(N));
  for (uint32_t n1 : {0u, 10u, 20u}) {
    SCOPED_TRACE(n1);
    auto rec = qtest::FreshRecord();
    qtest::Calibrate(rec.get(), m);
    qtest::Process(rec.get(), m.finger(a));
    rec->frameNum1 = n1;
    rec->frameNum0 = 50;
    rec->nisHandleCrossStripFlag = 1;
    std::memset(rec->sito_row_Bmp, 0x77, N);
    qtest::Process(rec.get(), m.finger(b));
    const std::vector<uint8_t> first(rec->sito_row_Bmp, rec->sito_row_Bmp + N);
    EXPECT_NE(first, std::vector<uint8_t>(N, 0x77));
    // The same frame again gives the same image; another frame another one.
    qtest::Process(rec.get(), m.finger(a));
    const std::vector<uint8_t> second(rec->sito_row_Bmp, rec->sito_row_Bmp + N);
    EXPECT_NE(first, second);
    rec->nisHandleCrossStripFlag = 0;
    qtest::Process(rec.get(), m.finger(b));
    EXPECT_EQ(std::vector<uint8_t>(rec->sito_row_Bmp, rec->sito_row_Bmp + N), second)
        << "without the flag the image is left";
  }
}

// Failing each allocation of one preProcess in turn leaves the frame, the
// record and calType as they were, and no block behind.
TEST(PreprocessMemory, EveryShortageLeavesEverythingUnchanged) {
  const sensorhost::FrameModel m({.seed = 5, .gain_map = true});
  const auto w = qtest::PrintWindow();
  ASSERT_EQ(w.size(), size_t(N));
  struct Case { const char* what; int32_t kind; bool press; uint32_t n1; int32_t cross; int32_t chip; };
  for (Case c : {Case{"calibration", 0, false, 0, 0, qtest::kHostChip},
                 Case{"normal, learning", 1, true, 0, 1, qtest::kHostChip},
                 Case{"normal, no touch", 1, false, 20, 1, qtest::kHostChip},
                 Case{"coating", 1, true, 0, 1, qtest::kHostChip | kChipIsCoating}}) {
    SCOPED_TRACE(c.what);
    auto rec = qtest::FreshRecord();
    qtest::Calibrate(rec.get(), m);
    qtest::Process(rec.get(), m.finger(w));
    rec->frameNum1 = c.n1;
    rec->nisHandleCrossStripFlag = c.cross;
    const auto frame = c.press ? m.finger(w) : m.background();
    auto before = std::make_unique<calibrationPara>(*rec);
    const int32_t avg = preProcessAvgData();
    const int total = qtest::ForEachAllocationFailure(
        [&] {
          auto f = frame;
          int32_t t = c.kind;
          auto r = std::make_unique<calibrationPara>(*before);
          const GR_UNUSUAL_U res = preProcess(f.data(), kFrameBytes, r.get(), c.chip, &t, 700);
          if (res == GR_SUCCESS) return true;
          EXPECT_EQ(res, GR_NO_MEMORY);
          EXPECT_EQ(f, frame);
          EXPECT_EQ(t, c.kind);
          EXPECT_EQ(std::memcmp(r.get(), before.get(), sizeof *r), 0);
          EXPECT_EQ(preProcessAvgData(), avg);
          return false;
        });
    EXPECT_GT(total, 5);
  }
}

// The peak heap of one normal frame with learning: preprocessing's planes
// (frame copy, three level and smoothing planes, four quantisation planes),
// the calibration's (gain, calibrated frame, two 16-bit matrices and two
// 32-bit planes) and one smoothing engine's buffers at a time.
TEST(PreprocessMemory, PeakHeapOfOneFrame) {
  const sensorhost::FrameModel m({.seed = 5, .gain_map = true});
  const auto w = qtest::PrintWindow();
  ASSERT_EQ(w.size(), size_t(N));
  auto rec = qtest::FreshRecord();
  qtest::Calibrate(rec.get(), m);
  // One smoothing of a 96 x 96 16-bit plane on its own, to learn its buffers.
  gIpImage* p = mallocMatData(96, 96, 2);
  std::memset(p->data, 0, p->dataSize);
  const size_t base = GR_heapStats().liveBytes;
  GR_resetHeapStats();
  ASSERT_TRUE(quillonGB(p, p, cvSize(-1, -1), 7));
  const size_t engine = GR_heapStats().peakBytes - base;
  freeMatData(p);
  const size_t header = 16 + sizeof(gIpImage);  // per matrix record, generously
  const size_t planes = 18432 * (1 + 3 + 4) + 18432 * (2 + 2) + 36864 * 2 + 4 * header;
  auto f = m.finger(w);
  const size_t start = GR_heapStats().liveBytes;
  const size_t blocks = GR_heapStats().liveBlocks;
  GR_resetHeapStats();
  int32_t t = 1;
  ASSERT_EQ(preProcess(f.data(), kFrameBytes, rec.get(), qtest::kHostChip, &t, 700), GR_SUCCESS);
  const GrHeapStats s = GR_heapStats();
  EXPECT_LE(s.peakBytes - start, planes + engine + 16 * 20) << "planes " << planes << " engine " << engine;
  EXPECT_EQ(s.liveBytes, start);
  EXPECT_EQ(s.liveBlocks, blocks);
}

}  // namespace
