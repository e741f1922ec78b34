// Quality measures: co-occurrence counts against a plain counter, GainGM on
// uniform images, the orientation histogram's shared boundaries, the
// grading's steps, the noise estimate, the valid area, the quality gate, and
// the ranking of a real window against its blurred and noisy versions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "quillon_quality.h"
#include "quillon_frames_support.h"
#include "quillon_test_support.h"
#include "test_data.h"

namespace {

// The pixel count is not passed on, so v must hold at least cols x rows bytes. The caller releases
// the image with freeMatData.
gIpImage* Img(const std::vector<uint8_t>& v, int cols, int rows) { return generateImage(v.data(), cols, rows); }

TEST(QualityCooccurrence, MatchesAPlainCounter) {
  std::mt19937 rng(11);
  // The small sizes test the border against the pair distance of 3. In 7 x 5 only some pixels have
  // a partner; in 3 x 3 none has, so the table must be all zero.
  for (auto [cols, rows] : {std::pair{96, 96}, std::pair{7, 5}, std::pair{3, 3}}) {
    std::vector<uint8_t> px(size_t(cols) * rows);
    for (auto& v : px) v = uint8_t(rng());
    gIpImage* im = Img(px, cols, rows);
    // Offsets are row, column. Each direction lists its offset and the opposite one, so a pair is
    // counted once from either end and the table comes out symmetric.
    const int off[4][2][2] = {{{0, 3}, {0, -3}}, {{3, 0}, {-3, 0}}, {{-3, 3}, {3, -3}}, {{3, 3}, {-3, -3}}};
    for (int dir = 0; dir < 5; ++dir) {
      int32_t want[8][8] = {};
      if (dir < 4)
        for (int r = 0; r < rows; ++r)
          for (int c = 0; c < cols; ++c)
            for (auto& o : off[dir]) {
              const int qr = r + o[0], qc = c + o[1];
              // Dividing by 32 maps 0 to 255 onto the eight levels 0 to 7, for example 100 to 3
              // and 255 to 7. Partners outside the image are skipped, not wrapped.
              if (qr >= 0 && qr < rows && qc >= 0 && qc < cols) ++want[px[r * cols + c] / 32][px[qr * cols + qc] / 32];
            }
      // The table is left uninitialised on purpose of the comparison: all 64 cells must be
      // written, zeros included. Direction 4 has no offsets, yet must succeed with an empty table.
      int32_t got[8][8];
      ASSERT_TRUE(GainCooccurrence(im, dir, got));
      EXPECT_EQ(std::memcmp(got, want, sizeof want), 0) << cols << "x" << rows << " dir " << dir;
    }
    freeMatData(im);
  }
}

TEST(QualityGM, UniformImagesOfEveryLevel) {
  for (int v = 0; v < 256; ++v) {
    std::vector<uint8_t> px(20 * 20, uint8_t(v));
    gIpImage* im = Img(px, 20, 20);
    for (int dir : {0, 1, 3}) {
      // Starting w at 1000 shows that GainGM adds to it and does not overwrite it, while fv is
      // set. A uniform image fills a single cell, and only the top level, 224 / 32 = 7, adds
      // 65536; 223 / 32 = 6 subtracts it.
      int32_t fv = -1, w = 1000;
      ASSERT_TRUE(GainGM(im, dir, &fv, &w));
      EXPECT_EQ(fv, 0) << v;
      EXPECT_EQ(w, 1000 + (v >= 224 ? 65536 : -65536)) << v << " dir " << dir;
    }
    freeMatData(im);
  }
}

TEST(QualityGM, NoCountedPairLeavesWFlag) {
  // Direction 3 pairs pixels 3 rows and 3 columns apart, so an image with fewer than 4 of either
  // has no pair. fv is still written as 0, but w keeps its 77.
  for (auto [cols, rows] : {std::pair{3, 3}, std::pair{96, 3}, std::pair{2, 50}}) {
    std::vector<uint8_t> px(size_t(cols) * rows, 100);
    gIpImage* im = Img(px, cols, rows);
    int32_t fv = -1, w = 77;
    ASSERT_TRUE(GainGM(im, 3, &fv, &w));
    EXPECT_EQ(fv, 0);
    EXPECT_EQ(w, 77);
    freeMatData(im);
  }
}

TEST(QualityHistogram, BoundaryOrientationCountsInBothBins) {
  gIpImage* orient = mallocMatData(2, 1, 4);
  gIpImage* scal = mallocMatData(2, 1, 4);
  gIpImage* hist = mallocMatData(1, 9, 4);
  auto* o = reinterpret_cast<int32_t*>(orient->data);
  auto* s = reinterpret_cast<int32_t*>(scal->data);
  const auto* h = reinterpret_cast<int32_t*>(hist->data);
  o[0] = 2859, s[0] = 10;  // (1 x 25736) / 9
  // 20000 lies in bin 6, between 17157 and 20016, but its strength of 0 must leave that bin empty.
  o[1] = 20000, s[1] = 0;
  Histogram(hist, orient, scal, 0, 0, 1, 2);
  // bins 0 and 1 hold 10 each; norm = isqrt(200) = 14; 10 x 65536 / 15.
  const int32_t v = 10 * 65536 / 15;
  const int32_t want[9] = {v, v, 0, 0, 0, 0, 0, 0, 0};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(h[k], want[k]) << k;
  // One step past the boundary only bin 1 counts: norm = isqrt(100) = 10, so the divisor is 10 + 1
  // = 11. Bin 0 reading 0 also shows that the previous call's result was cleared.
  o[0] = 2860;
  Histogram(hist, orient, scal, 0, 0, 1, 2);
  EXPECT_EQ(h[0], 0);
  EXPECT_EQ(h[1], 10 * 65536 / 11);
  freeMatData(orient);
  freeMatData(scal);
  freeMatData(hist);
}

TEST(QualityGrading, ListedSteps) {
  struct R { int32_t ratio, factor; };
  // The factor is full up to 20000 and 0 from 30000 on; 25000, midway between them, gives half of
  // 65536.
  for (R c : {R{0, 65536}, R{19999, 65536}, R{20000, 65536}, R{25000, 32768}, R{30000, 0}, R{30001, 0}})
    EXPECT_EQ(quillonRatioFactor(c.ratio), c.factor) << c.ratio;
  EXPECT_FALSE(quillonNeedsNoiseEstimate(16100));
  EXPECT_TRUE(quillonNeedsNoiseEstimate(16101));
  struct T { int32_t t, q; };
  // 140 is full marks and larger totals are capped at 100. The division truncates: 139 x 100 / 140
  // = 99.28 gives 99.
  for (T c : {T{140, 100}, T{141, 100}, T{70, 50}, T{0, 0}, T{139, 99}}) EXPECT_EQ(quillonQualityPercent(c.t), c.q);
  struct G { int32_t q, v; GR_UNUSUAL_U r; };
  // Cover must exceed 20 and quality must exceed 15. Cover is judged first, so 0/0 reports low
  // cover and not low quality.
  for (G c : {G{90, 20, GR_LOW_COVER}, G{90, 21, GR_SUCCESS}, G{15, 21, GR_LOW_QUALITY}, G{16, 21, GR_SUCCESS},
              G{0, 0, GR_LOW_COVER}})
    EXPECT_EQ(quillonQualityGate(c.q, c.v), c.r) << c.q << "/" << c.v;
}

TEST(QualityNoise, NoPixelInRangeGivesZero) {
  for (uint8_t v : {0, 40, 210, 255}) {
    std::vector<uint8_t> px(96 * 96, v);
    gIpImage* im = Img(px, 96, 96);
    EXPECT_EQ(GainImageNoiseEnergy(im, 96, 96), 0);
    freeMatData(im);
  }
  // Columns alternating 60 and 160 inside a covered block: the variation of
  // the column means, scaled by cols / covered width.
  std::vector<uint8_t> px(96 * 96, 0);
  // The block covers rows and columns 20 to 75, 56 each way. Its column means alternate between 60
  // and 160, while the zero border is out of range.
  for (int r = 20; r < 76; ++r)
    for (int c = 20; c < 76; ++c) px[r * 96 + c] = c % 2 ? 160 : 60;
  gIpImage* im = Img(px, 96, 96);
  EXPECT_GT(GainImageNoiseEnergy(im, 96, 96), 0);
  freeMatData(im);
}

TEST(QualityValidArea, EmptyAndCoveredDifferenceImages) {
  int32_t v = -1;
  std::vector<uint8_t> zero(96 * 96, 0);
  gIpImage* z = Img(zero, 96, 96);
  ASSERT_TRUE(GainValidArea(z, &v));
  EXPECT_EQ(v, 0);
  // A difference everywhere at 200: thre 66, every plane value 200 > 100.
  std::vector<uint8_t> full(96 * 96, 200);
  gIpImage* f = Img(full, 96, 96);
  ASSERT_TRUE(GainValidArea(f, &v));
  EXPECT_EQ(v, 0);
  // Half the image differs strongly (200), the rest barely (20): thre 36, so
  // the weak half reads 255 and the strong half 200: nothing at or below 100.
  // Small values inside a strong image are what count: 30 among 200s.
  std::vector<uint8_t> dots(96 * 96, 30);
  // A step of 97 is one row down and one column right, so the 250s form the main diagonal, one per
  // row, ending at 95 x 97 = 9215.
  for (int i = 0; i < 96 * 96; i += 97) dots[i] = 250;
  gIpImage* d = Img(dots, 96, 96);
  ASSERT_TRUE(GainValidArea(d, &v));
  EXPECT_EQ(v, 100) << "values 30 >= thre stay, their box means lie below 100";
  // This header and the wide one below borrow z's pixels, so neither is freed and z has to outlive
  // both.
  gIpImage empty{0, 0, 0, 0, 1, z->data};
  v = -1;
  ASSERT_TRUE(GainValidArea(&empty, &v));
  EXPECT_EQ(v, 0);
  // The header claims 96 x 2 = 192 bytes per row and 18432 in total, while z holds only 9216. The
  // call must turn back on the depth before it reads pixels.
  gIpImage wide{96, 96, 192, 18432, 2, z->data};
  v = -1;
  GainValidArea(&wide, &v);
  EXPECT_EQ(v, -1) << "an image that is not 8-bit is left alone";
  freeMatData(z);
  freeMatData(f);
  freeMatData(d);
}

// The returned struct only points at buf, which must stay alive while the image is used.
quillonImage Capture(uint8_t* buf) {
  quillonImage im{};
  im.buffer = buf;
  im.layout = {96, 96, 8, 1, 0};
  im.ability = 1;
  im.CT = 1;
  return im;
}

TEST(QualityGainQua, RefusesWhatItCannotRead) {
  std::vector<uint8_t> px(96 * 96, 128), diff(96 * 96, 0);
  struct Case {
    const char* what;
    quillonImagePattern layout;
    bool buffer, diffImg;
  };
  // Each case breaks exactly one condition, so a refusal can be traced to that condition.
  for (Case c : {Case{"no difference image", {96, 96, 8, 1, 0}, true, false},
                 Case{"no buffer", {96, 96, 8, 1, 0}, false, true},
                 Case{"16 bits", {96, 96, 16, 1, 0}, true, true},
                 Case{"three channels", {96, 96, 8, 3, 0}, true, true},
                 Case{"not 96 wide", {95, 96, 8, 1, 0}, true, true},
                 Case{"not 96 high", {96, 64, 8, 1, 0}, true, true}}) {
    quillonImage im = Capture(c.buffer ? px.data() : nullptr);
    im.layout = c.layout;
    // q starts nonzero, so reading 0 afterwards proves that a refusal clears it.
    int32_t q = 55, v = 66;
    EXPECT_EQ(GainQua(&im, c.diffImg ? diff.data() : nullptr, &q, &v), GR_BAD_PARAM) << c.what;
    EXPECT_EQ(q, 0) << c.what;
    q = 55;
    // GainQua_LoadPreImage takes no difference image, so the first case is a valid call for it and
    // is left out.
    if (c.diffImg) {
      EXPECT_EQ(GainQua_LoadPreImage(&im, &q, &v), GR_BAD_PARAM) << c.what;
      EXPECT_EQ(q, 0);
    }
  }
  int32_t q = 5, v = 5;
  EXPECT_EQ(GainQua(nullptr, diff.data(), &q, &v), GR_BAD_PARAM);
  std::vector<int16_t> bk(96 * 96, 0);
  std::vector<uint16_t> cur(96 * 96, 0);
  EXPECT_EQ(GainValidAreage(nullptr, cur.data(), &v, 96, 96), GR_BAD_PARAM);
  EXPECT_EQ(GainValidAreage(bk.data(), nullptr, &v, 96, 96), GR_BAD_PARAM);
  EXPECT_EQ(GainValidAreage(bk.data(), cur.data(), &v, 64, 96), GR_BAD_PARAM);
  EXPECT_EQ(GainValidAreage(bk.data(), cur.data(), &v, 96, 96), GR_SUCCESS);
  EXPECT_EQ(v, 0);
}

// What the algorithm grades: the quantised capture of a real print, pressed
// on the sensor's frame model after a calibration.
std::vector<uint8_t> Window() {
  const auto w = qtest::PrintWindow();
  // An unreadable print gives an empty result, which callers catch by checking for 9216 bytes.
  if (w.empty()) return {};
  auto rec = qtest::FreshRecord();
  const sensorhost::FrameModel m;
  qtest::Calibrate(rec.get(), m);
  qtest::Process(rec.get(), m.finger(w));
  // The pixels are copied out because the record is released when this function returns.
  return std::vector<uint8_t>(rec->dataBmp, rec->dataBmp + 9216);
}

int32_t Quality(std::vector<uint8_t> px) {
  gIpImage* im = Img(px, 96, 96);
  int32_t q = -1, v = -1;
  EXPECT_TRUE(GainQualityTotal(im, &q, &v));
  freeMatData(im);
  return q;
}

TEST(QualityRanking, RealWindowAboveItsBlurredAndNoisyVersions) {
  const auto w = Window();
  ASSERT_EQ(w.size(), 9216u);
  std::vector<uint8_t> blurred(w.size()), noisy(w.size());
  for (int r = 0; r < 96; ++r)
    for (int c = 0; c < 96; ++c) {
      int s = 0, n = 0;
      // A 7 x 7 mean clipped at the borders. Dividing by the pixels actually summed, 49 inside and
      // 16 in a corner, keeps the edges from turning darker.
      for (int y = std::max(r - 3, 0); y <= std::min(r + 3, 95); ++y)
        for (int x = std::max(c - 3, 0); x <= std::min(c + 3, 95); ++x) s += w[y * 96 + x], ++n;
      blurred[r * 96 + c] = uint8_t(s / n);
    }
  std::mt19937 rng(3);
  // The noise runs from -80 to 80. Clamping comes before the cast, since 250 + 80 = 330 would
  // otherwise wrap to 74.
  for (size_t i = 0; i < w.size(); ++i) noisy[i] = uint8_t(std::clamp(int(w[i]) + int(rng() % 161) - 80, 0, 255));
  const int32_t q = Quality(w), qb = Quality(blurred), qn = Quality(noisy);
  EXPECT_GT(q, qb);
  EXPECT_GT(q, qn);
  EXPECT_GT(q, 15) << "a real print passes the quality gate";
  EXPECT_LT(q, 100) << "the score is not saturated, so the ranking means something";
}

TEST(QualityGainQua, RealCaptureAndShortages) {
  auto w = Window();
  ASSERT_EQ(w.size(), 9216u);
  std::vector<uint8_t> diff(9216);
  // Darker pixels get a larger difference, at most 255 / 4 = 63; a pixel of 55 gives 200 / 4 = 50.
  for (int i = 0; i < 9216; ++i) diff[i] = uint8_t(255 - w[i]) / 4;
  quillonImage im = Capture(w.data());
  int32_t q = -1, v = -1;
  const GR_UNUSUAL_U r = GainQua(&im, diff.data(), &q, &v);
  EXPECT_EQ(r, quillonQualityGate(q, v));
  int32_t q2 = -1, v2 = -1;
  const GR_UNUSUAL_U r2 = GainQua_LoadPreImage(&im, &q2, &v2);
  // Only the quality must agree with the first call. This call gets no difference image, so v2 is
  // checked through the gate alone.
  EXPECT_EQ(q2, q);
  EXPECT_EQ(r2, quillonQualityGate(q2, v2));
  // The spectrum alone takes about a thousand blocks: fail the first ones
  // (copies, segmentation, gradient, co-occurrence) one by one and then
  // every 37th.
  int total;
  {
    // With 0 no allocation fails, but the calls are still counted, which gives the upper end for
    // the loop below.
    qtest::HeapFailure none(0);
    GainQua(&im, diff.data(), &q2, &v2);
    total = none.calls();
  }
  // n runs singly up to 40, then goes to 77, 114 and so on.
  for (int n = 1; n <= total; n += n < 40 ? 1 : 37) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
    int32_t a = -1, b = -1;
    {
      qtest::HeapFailure fail(n);
      EXPECT_EQ(GainQua(&im, diff.data(), &a, &b), GR_NO_MEMORY);
    }
    // After a shortage both outputs must read 0, not -1 or a partly computed score, and no block
    // may remain.
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(GR_heapStats().liveBlocks, 0u);
  }
}

}  // namespace
