// AGC calibration: the two calibrations, the orthonormal DCT against a
// double-precision reference, and the two fits of k values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "fp_calibrate.h"
#include "fp_math.h"
#include "fp_pipeline_pool.h"

namespace {

class Calibrate : public PipelinePool {};

std::vector<uint32_t> entry(float g1, float g2, float g3, float g4, uint32_t agc6) {
  return {fp_float_bits(g1), fp_float_bits(g2), fp_float_bits(g3), fp_float_bits(g4), 7, 9, agc6};
}

TEST_F(Calibrate, TotalGainByHand) {
  // 2 x 3 = 6, x 0.0625 = 0.375, x 4 = 1.5, x 0.5 = 0.75, x (4 + 16) = 15
  EXPECT_EQ(fp_total_gain(2.0f, 3.0f, 4.0f, 0.5f, 4), 15.0f);
  // 1.5 x 1.25 = 1.875, x 0.0625 = 0.1171875, x 2 x 3 = 0.703125, x 48
  EXPECT_EQ(fp_total_gain(1.5f, 1.25f, 2.0f, 3.0f, 32), 33.75f);
  EXPECT_EQ(fp_total_gain(0.0f, 3.0f, 4.0f, 0.5f, 4), 0.0f);
  const std::vector<uint32_t> e = entry(2.0f, 3.0f, 4.0f, 0.5f, 4);
  EXPECT_EQ(fp_entry_gain(e.data()), 15.0f);
}

// Stretch of calbrateByAGC with k all 0: minimum to 0, maximum to 1024 (or
// 1023 where the single-precision reciprocal falls short).
TEST_F(Calibrate, StretchWithZeroK) {
  struct Case {
    int16_t lo, hi;
    int16_t want_max;
  };
  const Case cases[] = {{0, 1000, 1024}, {-300, 700, 1024}, {5, 46, 1023}, {100, 141, 1023}};
  const std::vector<float> k(16, 0.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hi - c.lo);
    std::vector<int16_t> img(16);
    for (int i = 0; i < 16; i++) img[i] = static_cast<int16_t>(c.lo + (c.hi - c.lo) * i / 15);
    ASSERT_EQ(calbrateByAGC(img.data(), 1, 1, 1, 1, 0, 0, 0, 4, 4, k.data()), 0);
    EXPECT_EQ(img[0], 0);
    EXPECT_EQ(img[15], c.want_max);
    for (int i = 1; i < 16; i++) EXPECT_GE(img[i], img[i - 1]);
  }
}

TEST_F(Calibrate, CalibrationEdges) {
  const std::vector<float> zero(4, 0.0f);
  {  // every t negative: the maximum stays at -1e-10, so 1024 is never reached
    std::vector<int16_t> img = {-400, -300, -200, -100};
    ASSERT_EQ(calbrateByAGC(img.data(), 1, 1, 1, 1, 0, 0, 0, 2, 2, zero.data()), 0);
    EXPECT_EQ(img[0], 0);
    EXPECT_LT(img[3], 1024);
    EXPECT_EQ(img[3], 768);  // (-100 + 400) / 400 x 1024
  }
  {  // a flat t gives 0 everywhere
    std::vector<int16_t> img = {5, 5, 5, 5};
    ASSERT_EQ(calbrateByAGC(img.data(), 1, 1, 1, 1, 0, 0, 0, 2, 2, zero.data()), 0);
    EXPECT_EQ(img, (std::vector<int16_t>{0, 0, 0, 0}));
    std::vector<int16_t> old = {5, 5, 5, 5};
    ASSERT_EQ(calbrateByAGC_old(old.data(), 1, 1, 1, 1, 0, 0, 0, 2, 2, zero.data()), 0);
    // the running extremes start at 1024 and -1024: 5 .. 5 is not flat
    EXPECT_EQ(old, (std::vector<int16_t>{0, 0, 0, 0}));
  }
  {  // k scaled by the total gain is taken off: G = 15, t = image - 15 k
    std::vector<int16_t> img = {100, 100, 100, 100};
    const std::vector<float> k = {0.0f, 2.0f, 4.0f, -2.0f};  // t = 100, 70, 40, 130
    ASSERT_EQ(calbrateByAGC(img.data(), 2, 3, 4, 0.5f, 0, 0, 4, 2, 2, k.data()), 0);
    EXPECT_EQ(img, (std::vector<int16_t>{682, 341, 0, 1024}));
  }
  {  // null arguments
    std::vector<int16_t> img = {1, 2, 3, 4};
    EXPECT_EQ(calbrateByAGC(nullptr, 1, 1, 1, 1, 0, 0, 0, 2, 2, zero.data()), -1);
    EXPECT_EQ(calbrateByAGC(img.data(), 1, 1, 1, 1, 0, 0, 0, 2, 2, nullptr), -2);
    EXPECT_EQ(calbrateByAGC_old(nullptr, 1, 1, 1, 1, 0, 0, 0, 2, 2, zero.data()), -1);
    EXPECT_EQ(calbrateByAGC_old(img.data(), 1, 1, 1, 1, 0, 0, 0, 2, 2, nullptr), -2);
    EXPECT_EQ(img, (std::vector<int16_t>{1, 2, 3, 4}));
  }
}

TEST_F(Calibrate, OldCalibration) {
  // t = (c x image - G' x k) / c, c = 0.0068359375 / (agc6 + 16), G' =
  // g1 g2 g3 g4 x 0.3448...; here c = 0.0068359375 / 16, G' = 0.3448... x 8
  std::vector<int16_t> img = {0, 500, 1000, 1000};
  const std::vector<float> k = {0.0f, 0.0f, 0.0f, 0.00015f};
  ASSERT_EQ(calbrateByAGC_old(img.data(), 2, 2, 2, 1, 0, 0, 0, 2, 2, k.data()), 0);
  const double c = 0.0068359375 / 16.0, g = 8 * 0.3448275862068966;
  const double t3 = 1000.0 - g * 0.00015 / c;  // about 31.2 below 1000
  EXPECT_EQ(img[0], 0);
  EXPECT_NEAR(img[1], 500.0 / 1000.0 * 1024, 1.0);
  EXPECT_EQ(img[2], 1024);
  EXPECT_NEAR(img[3], t3 / 1000.0 * 1024, 1.0);
  // the range starts at 1024 / -1024: values inside it are not stretched up
  std::vector<int16_t> narrow = {-10, 0, 10, 20};
  const std::vector<float> zero(4, 0.0f);
  ASSERT_EQ(calbrateByAGC_old(narrow.data(), 1, 1, 1, 1, 0, 0, 0, 2, 2, zero.data()), 0);
  EXPECT_EQ(narrow[0], 0);
  EXPECT_EQ(narrow[3], 1024);
}

TEST_F(Calibrate, ShortageLeavesTheImage) {
  std::vector<int16_t> img(96 * 96);
  for (size_t i = 0; i < img.size(); i++) img[i] = static_cast<int16_t>(i % 977);
  const std::vector<int16_t> before = img;
  const std::vector<float> k(img.size(), 0.5f);
  const int free_before = freeBytes();
  squeeze(96 * 96 * 5);  // room for the f32 plane but not the 16-bit one too
  EXPECT_EQ(calbrateByAGC(img.data(), 1, 1, 1, 1, 0, 0, 0, 96, 96, k.data()), -1);
  EXPECT_EQ(calbrateByAGC_old(img.data(), 1, 1, 1, 1, 0, 0, 0, 96, 96, k.data()), -1);
  EXPECT_EQ(img, before);
  unsqueeze();
  EXPECT_EQ(freeBytes(), free_before);
}

// Orthonormal DCT-II in double, written out here.
double dct_ref(int n, int u, int i) {
  const double s = u == 0 ? std::sqrt(1.0 / n) : std::sqrt(2.0 / n);
  return s * std::cos((i + 0.5) * u * M_PI / n);
}

TEST_F(Calibrate, DctBasisAndRoundTrip) {
  for (auto [rows, cols] : {std::pair{96, 96}, std::pair{40, 52}, std::pair{128, 72}}) {
    SCOPED_TRACE(testing::Message() << rows << "x" << cols);
    const int n = std::max(rows, cols);
    std::vector<float> b(n * n);
    dctinit(rows, cols, b.data());
    double worst = 0;
    for (int u = 0; u < n; u++) {
      for (int i = 0; i < n; i++) {
        worst = std::max(worst, std::fabs(b[u * n + i] - dct_ref(n, u, i)));
      }
    }
    // Scale estimate (one Newton step) within 0.18 % of the largest entry,
    // the fast cosine adding little.
    EXPECT_LT(worst, 0.0018 * std::sqrt(2.0 / n));

    std::mt19937 rng(3);
    std::vector<float> x(rows * cols), y(n * n), back(rows * cols);
    for (auto& v : x) v = static_cast<float>(rng() % 2000) - 1000.0f;
    dcttransm(rows, cols, b.data(), x.data(), y.data());
    // Against the reference transform of the zero-padded plane, on a few
    // coefficients.
    for (auto [u, v] : {std::pair{0, 0}, std::pair{1, 3}, std::pair{n - 1, 2}, std::pair{7, n - 1}}) {
      double ref = 0, mag = 0;
      for (int i = 0; i < rows; i++) {
        for (int j = 0; j < cols; j++) {
          ref += dct_ref(n, u, i) * x[i * cols + j] * dct_ref(n, v, j);
          mag += std::fabs(x[i * cols + j]);
        }
      }
      EXPECT_NEAR(y[u * n + v], ref, 0.004 * mag / n) << u << "," << v;
    }
    idcttransm(rows, cols, b.data(), y.data(), back.data());
    for (int i = 0; i < rows * cols; i++) {
      ASSERT_NEAR(back[i], x[i], 0.01 * 1000.0) << i;
    }
    double err = 0, norm = 0;
    for (int i = 0; i < rows * cols; i++) {
      err += (back[i] - x[i]) * (back[i] - x[i]);
      norm += x[i] * x[i];
    }
    // Four basis products lie in a round trip: within four times the scale
    // error (0.4 % at 96, where the estimate is closer).
    const double rel = worst / std::sqrt(2.0 / n);
    EXPECT_LT(std::sqrt(err / norm), 4 * rel + 0.0005);
    if (n == 96) {
      EXPECT_LT(std::sqrt(err / norm), 0.004);
    }
  }
}

// n identical planes p with equal gains G: k = -p n / ((1e-10 + 0.9887 n) G).
TEST_F(Calibrate, RefitOfIdenticalPlanes) {
  const int rows = 8, cols = 6, npix = rows * cols, n = 10;
  std::vector<float> planes(n * npix);
  for (int j = 0; j < n; j++) {
    for (int i = 0; i < npix; i++) planes[j * npix + i] = static_cast<float>((i * 37) % 23) - 11.0f;
  }
  std::vector<uint32_t> entries;
  for (int j = 0; j < n; j++) {
    const auto e = entry(2.0f, 3.0f, 4.0f, 0.5f, 4);  // G = 15
    entries.insert(entries.end(), e.begin(), e.end());
  }
  std::vector<float> k(npix, 99.0f);
  ASSERT_EQ(CalculteKByAGC(planes.data(), n, cols, rows, entries.data(), k.data()), 0);
  for (int i = 0; i < npix; i++) {
    const double want = -planes[i] * n / ((1e-10 + 0.9887 * n) * 15.0);
    EXPECT_NEAR(k[i], want, 1e-5 * (1 + std::fabs(want))) << i;
  }
}

// Zero and non-finite gains are left out; with none usable the fit fails
// and k is all zero.
TEST_F(Calibrate, ZeroGainsLeftOut) {
  const int rows = 4, cols = 4, npix = 16;
  std::vector<float> planes(3 * npix);
  for (int i = 0; i < 3 * npix; i++) planes[i] = static_cast<float>(i % 7) - 3.0f;
  const auto good = entry(2.0f, 3.0f, 4.0f, 0.5f, 4);
  const auto zero = entry(0.0f, 3.0f, 4.0f, 0.5f, 4);
  const auto inf = entry(INFINITY, 3.0f, 4.0f, 0.5f, 4);
  for (bool first : {false, true}) {
    SCOPED_TRACE(first ? "first fit" : "refit");
    auto fit = first ? CalculteKByAGCfirst : CalculteKByAGC;
    // Entry 1 of three usable only: equals a fit over that plane alone.
    std::vector<uint32_t> mixed = zero;
    mixed.insert(mixed.end(), good.begin(), good.end());
    mixed.insert(mixed.end(), inf.begin(), inf.end());
    std::vector<float> k(npix), alone(npix);
    ASSERT_EQ(fit(planes.data(), 3, cols, rows, mixed.data(), k.data()), 0);
    ASSERT_EQ(fit(planes.data() + npix, 1, cols, rows, good.data(), alone.data()), 0);
    EXPECT_EQ(k, alone);
    for (float v : k) EXPECT_TRUE(std::isfinite(v));
    // None usable.
    std::vector<uint32_t> none = zero;
    none.insert(none.end(), inf.begin(), inf.end());
    std::vector<float> z(npix, 5.0f);
    EXPECT_EQ(fit(planes.data(), 2, cols, rows, none.data(), z.data()), -1);
    EXPECT_EQ(z, std::vector<float>(npix, 0.0f));
    EXPECT_EQ(fit(planes.data(), 0, cols, rows, none.data(), z.data()), -1);
    // Null arguments.
    EXPECT_EQ(fit(nullptr, 1, cols, rows, good.data(), z.data()), -1);
    EXPECT_EQ(fit(planes.data(), 1, cols, rows, good.data(), nullptr), -2);
  }
}

// The first fit cleans outlying DCT coefficients above row and column 1 and
// keeps the two lowest rows and columns whatever they hold.
TEST_F(Calibrate, FirstFitCleansHighFrequencies) {
  const int n = 32;
  std::vector<float> b(n * n);
  dctinit(n, n, b.data());
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> y(n * n);
  for (auto& v : y) v = noise(rng);
  for (int u = 10; u < 13; u++) {
    for (int v = 10; v < 13; v++) y[u * n + v] = 40.0f;  // an outlying patch
  }
  for (int v = 4; v < 7; v++) {
    y[0 * n + v] = 40.0f;  // the same in row 0 and column 1
    y[v * n + 1] = -40.0f;
  }
  std::vector<float> plane(n * n);
  idcttransm(n, n, b.data(), y.data(), plane.data());
  // One entry with G = 15: t = c / G x plane; feed plane x G / c so t is the
  // plane above.
  const float c = static_cast<float>(1.0 / (1e-10 + 0.9887));
  std::vector<float> fed(n * n);
  for (int i = 0; i < n * n; i++) fed[i] = plane[i] * (15.0f / c);
  const auto e = entry(2.0f, 3.0f, 4.0f, 0.5f, 4);
  std::vector<float> k(n * n);
  ASSERT_EQ(CalculteKByAGCfirst(fed.data(), 1, n, n, e.data(), k.data()), 0);
  std::vector<float> neg(n * n), yk(n * n);
  for (int i = 0; i < n * n; i++) neg[i] = -k[i];
  dcttransm(n, n, b.data(), neg.data(), yk.data());
  // Four transforms lie between y and yk, each with the basis scale's error
  // (under 0.2 %): the tolerances allow for that.
  EXPECT_NEAR(yk[11 * n + 11], 0.0f, 1.0f);  // set to the coefficients' mean
  for (int v = 4; v < 7; v++) {
    EXPECT_NEAR(yk[0 * n + v], 40.0f, 1.0f);
    EXPECT_NEAR(yk[v * n + 1], -40.0f, 1.0f);
  }
  // A lone outlier is smoothed below 0.5 in the mask and stays.
  EXPECT_NEAR(yk[20 * n + 20], y[20 * n + 20], 0.3f);
}

// Ten flat captures at different gains over a white fixed pattern: the fits
// find the pattern back.
TEST_F(Calibrate, FitsFindAWhitePattern) {
  const int rows = 40, cols = 48, npix = rows * cols, n = 10;
  std::mt19937 rng(31);
  std::normal_distribution<float> white(0.0f, 1.0f);
  std::normal_distribution<float> read(0.0f, 1.5f);
  std::vector<float> k_true(npix);
  for (auto& v : k_true) v = white(rng);
  std::vector<float> planes(n * npix);
  std::vector<uint32_t> entries;
  for (int j = 0; j < n; j++) {
    const auto e = entry(1.0f + 0.25f * j, 2.0f, 1.5f, 1.0f, 8 + j);
    entries.insert(entries.end(), e.begin(), e.end());
    const float g = fp_entry_gain(e.data());
    std::vector<float> img(npix);
    for (int i = 0; i < npix; i++) img[i] = 500.0f + g * k_true[i] + read(rng);
    // Filtered plane: the 9 x 9 local mean minus the pixel (borders
    // clamped), a centre tap of about -0.988 like the pipeline's kernel.
    for (int r = 0; r < rows; r++) {
      for (int c = 0; c < cols; c++) {
        float s = 0;
        for (int dr = -4; dr <= 4; dr++) {
          for (int dc = -4; dc <= 4; dc++) {
            const int rr = std::clamp(r + dr, 0, rows - 1);
            const int cc = std::clamp(c + dc, 0, cols - 1);
            s += img[rr * cols + cc];
          }
        }
        planes[j * npix + r * cols + c] = s / 81.0f - img[r * cols + c];
      }
    }
  }
  auto correlation = [&](const std::vector<float>& k) {
    double sa = 0, sb = 0, sab = 0, saa = 0, sbb = 0;
    for (int i = 0; i < npix; i++) {
      sa += k[i];
      sb += k_true[i];
      sab += double(k[i]) * k_true[i];
      saa += double(k[i]) * k[i];
      sbb += double(k_true[i]) * k_true[i];
    }
    const double cov = sab / npix - sa / npix * sb / npix;
    return cov / std::sqrt((saa / npix - sa * sa / npix / npix) * (sbb / npix - sb * sb / npix / npix));
  };
  std::vector<float> k(npix);
  const int base = usedBytes();
  ASSERT_EQ(CalculteKByAGCfirst(planes.data(), n, cols, rows, entries.data(), k.data()), 0);
  EXPECT_GT(correlation(k), 0.95);
  ASSERT_EQ(CalculteKByAGC(planes.data(), n, cols, rows, entries.data(), k.data()), 0);
  EXPECT_GT(correlation(k), 0.95);
  EXPECT_EQ(usedBytes(), base);

  // cv_get_calibration_data picks the fit by the calibration state.
  std::vector<float> via(npix), direct(npix);
  ASSERT_NE(pcalinfo, nullptr);
  for (int state : {0, 2}) {
    pcalinfo->cal_state = state;
    ASSERT_EQ(cv_get_calibration_data(planes.data(), entries.data(), n, cols, rows, 0x5771, via.data()), 1);
    auto fit = state == 0 ? CalculteKByAGCfirst : CalculteKByAGC;
    ASSERT_EQ(fit(planes.data(), n, cols, rows, entries.data(), direct.data()), 0);
    EXPECT_EQ(via, direct) << state;
  }
  EXPECT_EQ(usedBytes(), base);
}

TEST_F(Calibrate, CalibrationDataFailures) {
  const int npix = 16;
  std::vector<float> planes(npix, 1.0f), k(npix, 7.0f);
  const auto good = entry(2.0f, 3.0f, 4.0f, 0.5f, 4);
  const auto zero = entry(0.0f, 3.0f, 4.0f, 0.5f, 4);
  EXPECT_EQ(cv_get_calibration_data(nullptr, good.data(), 1, 4, 4, 0, k.data()), -1);
  EXPECT_EQ(cv_get_calibration_data(planes.data(), nullptr, 1, 4, 4, 0, k.data()), -1);
  EXPECT_EQ(k, std::vector<float>(npix, 7.0f));
  EXPECT_EQ(cv_get_calibration_data(planes.data(), good.data(), 1, 4, 4, 0, nullptr), -1);
  // the fit's failure is passed on
  EXPECT_EQ(cv_get_calibration_data(planes.data(), zero.data(), 1, 4, 4, 0, k.data()), -1);
  EXPECT_EQ(k, std::vector<float>(npix, 0.0f));
  // a shortage writes nothing
  std::vector<float> big(96 * 96, 1.0f), kb(96 * 96, 7.0f);
  squeeze(96 * 96 * 8);
  EXPECT_EQ(cv_get_calibration_data(big.data(), good.data(), 1, 96, 96, 0, kb.data()), -1);
  EXPECT_EQ(kb, std::vector<float>(96 * 96, 7.0f));
  unsqueeze();
}

}  // namespace
