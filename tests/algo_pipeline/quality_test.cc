// Image quality score and the offered frequency and direction scores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "fp_quality.h"
#include "pipeline_support.h"

namespace {

using pipeline_test::PoolTest;
using pipeline_test::Window8;

constexpr double kPi = 3.14159265358979323846;
constexpr int kN = 96;

class QualityTest : public PoolTest {};

// Straight ridges of period 8 along the columns (vertical) or the rows.
std::vector<uint8_t> Ridges(int w, int h, bool vertical) {
  std::vector<uint8_t> img(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int t = vertical ? x : y;
      img[y * w + x] = static_cast<uint8_t>(128 + 100 * std::sin(2 * kPi * t / 8.0));
    }
  return img;
}

TEST_F(QualityTest, FixedCases) {
  const std::vector<uint8_t> flat(kN * kN, 90);
  EXPECT_EQ(imgquality(flat.data(), kN, kN), 0);
  // Coherence clamps at 9/11 in every block (texture 0.9818) and every
  // neighbour pair counts as identical (direction 0): 49.
  for (bool vertical : {true, false}) {
    const auto img = Ridges(kN, kN, vertical);
    EXPECT_EQ(imgquality(img.data(), kN, kN), 49) << vertical;
  }
  // No 24 x 24 block: no texture.
  for (auto [w, h] : {std::pair{23, 96}, std::pair{96, 20}, std::pair{10, 10}}) {
    const auto img = Ridges(w, h, true);
    EXPECT_EQ(imgquality(img.data(), w, h), 0) << w << "x" << h;
    std::vector<float> g(w * h, 5.0f);
    EXPECT_EQ(textureScore_q(nullptr, g.data(), g.data(), w, h), 0.0f);
  }
  EXPECT_EQ(imgquality(nullptr, kN, kN), -1);
}

// Mean quality of the on-print windows after a change of each pixel.
double MeanQuality(const std::function<std::vector<uint8_t>(const std::vector<uint8_t>&, int)>& f) {
  double total = 0;
  int count = 0;
  for (const auto& p : pipeline_test::OnPrint()) {
    const auto w = Window8(p.print, p.top, p.left, kN, kN);
    if (w.empty()) continue;
    const auto changed = f(w, count);
    total += imgquality(changed.data(), kN, kN);
    ++count;
  }
  EXPECT_EQ(count, static_cast<int>(pipeline_test::OnPrint().size()));
  return count ? total / count : 0;
}

TEST_F(QualityTest, FallsWithNoiseBlurAndUncoveredArea) {
  auto noisy = [](double sigma) {
    return [sigma](const std::vector<uint8_t>& w, int seed) {
      std::mt19937 gen(100 + seed);
      std::normal_distribution<double> n(0, sigma);
      auto out = w;
      for (auto& v : out) v = static_cast<uint8_t>(std::clamp(v + n(gen), 0.0, 255.0));
      return out;
    };
  };
  auto blurred = [](int r) {
    return [r](const std::vector<uint8_t>& w, int) {
      std::vector<uint8_t> out(w.size());
      for (int y = 0; y < kN; ++y)
        for (int x = 0; x < kN; ++x) {
          int s = 0, c = 0;
          for (int dy = -r; dy <= r; ++dy)
            for (int dx = -r; dx <= r; ++dx) {
              const int yy = std::clamp(y + dy, 0, kN - 1), xx = std::clamp(x + dx, 0, kN - 1);
              s += w[yy * kN + xx];
              ++c;
            }
          out[y * kN + x] = static_cast<uint8_t>(s / c);
        }
      return out;
    };
  };
  // The top-left side x side square uncovered (dark). (A straight edge
  // across a texture block reads as texture itself, so a band of uncovered
  // columns that ends inside a block can raise the score a little.)
  auto uncovered = [](int side) {
    return [side](const std::vector<uint8_t>& w, int) {
      auto out = w;
      for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) out[y * kN + x] = 0;
      return out;
    };
  };
  struct Series {
    const char* name;
    std::vector<double> q;
  };
  std::vector<Series> series = {{"noise", {}}, {"blur", {}}, {"uncovered", {}}};
  for (double s : {0.0, 30.0, 60.0, 90.0, 120.0}) series[0].q.push_back(MeanQuality(noisy(s)));
  for (int r : {0, 1, 2, 3, 4}) series[1].q.push_back(MeanQuality(blurred(r)));
  for (int c : {0, 24, 48, 72, 96}) series[2].q.push_back(MeanQuality(uncovered(c)));
  for (const Series& s : series) {
    std::string line;
    for (double q : s.q) line += " " + std::to_string(q);
    for (size_t i = 1; i < s.q.size(); ++i) EXPECT_LT(s.q[i], s.q[i - 1]) << s.name << ":" << line;
  }
}

TEST_F(QualityTest, FftMatchesADirectTransform) {
  const int rows = 8, cols = 4;
  const auto img = pipeline_test::RandomPlane<uint8_t>(rows * cols, 0, 255, 5);
  std::vector<float> out(2 * rows * cols);
  ASSERT_EQ(dft(img.data(), out.data(), rows, cols), 0);
  for (int u = 0; u < rows; ++u)
    for (int v = 0; v < cols; ++v) {
      std::complex<double> s = 0;
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
          s += double(img[y * cols + x]) * std::polar(1.0, -2 * kPi * (double(u * y) / rows + double(v * x) / cols));
      EXPECT_NEAR(out[2 * (u * cols + v)], s.real(), 1e-2 * (1 + std::abs(s)));
      EXPECT_NEAR(out[2 * (u * cols + v) + 1], s.imag(), 1e-2 * (1 + std::abs(s)));
    }
  std::vector<float> none(2 * 6 * 4, 7.0f);
  EXPECT_EQ(dft(img.data(), none.data(), 6, 4), -1);
  EXPECT_EQ(none, std::vector<float>(2 * 6 * 4, 7.0f));
}

TEST_F(QualityTest, OfferedHelpers) {
  // Quadrant swap of a 4 x 6 plane; odd sides are refused.
  std::vector<uint32_t> q(24);
  for (int i = 0; i < 24; ++i) q[i] = i;
  ASSERT_EQ(shift_fft(q.data(), 4, 6), 0);
  const std::vector<uint32_t> swapped = {15, 16, 17, 12, 13, 14, 21, 22, 23, 18, 19, 20,
                                         3,  4,  5,  0,  1,  2,  9,  10, 11, 6,  7,  8};
  EXPECT_EQ(q, swapped);
  auto odd = q;
  EXPECT_EQ(shift_fft(odd.data(), 3, 8), -1);
  EXPECT_EQ(shift_fft(odd.data(), 4, 5), -1);
  EXPECT_EQ(odd, q);

  const std::vector<float> f = {1.5f, -2.0f, 4.25f, 0.0f, 10.0f, 0.25f};
  EXPECT_EQ(sum(f.data(), 2, 3), 14.0f);
  EXPECT_EQ(sum(f.data(), 0, 3), 0.0f);
  const std::vector<uint8_t> b = {0, 3, 0, 255, 1, 0};
  EXPECT_EQ(countNonzero(b.data(), 3, 2), 3.0);

  // A horizontal line of 10 through the centre of a block; the part that
  // would leave the 12 x 8 image is not drawn.
  std::vector<uint8_t> img(12 * 8, 0);
  const int block[4] = {0, 2, 4, 6};  // x, y, a (rows), b (columns): centre (3, 4)
  drawDir(img.data(), 12, 8, block, 1.0f, 0.0f, 10);
  for (int x = 0; x < 12; ++x) EXPECT_EQ(img[4 * 12 + x], x <= 7 ? 255 : 0) << x;
  EXPECT_EQ(pipeline_test::CountNonZero(img), 8);
  std::vector<uint8_t> tall(4 * 4, 0);
  drawDir(tall.data(), 4, 4, block, 0.0f, 1.0f, 40);
  for (int y = 0; y < 4; ++y) EXPECT_EQ(tall[y * 4 + 3], 255);
  EXPECT_EQ(pipeline_test::CountNonZero(tall), 4);

  // The Butterworth response: 1/2 at the cut-off, falling outside it.
  const std::vector<float> d2 = {0.0f, 0.01f, 0.04f, 0.09f};
  std::vector<float> h(4);
  ButterWorthFilter(h.data(), d2.data(), 4, 1, 0.2f, 2);
  EXPECT_NEAR(h[0], 1.0f, 1e-6);
  EXPECT_GT(h[1], h[2]);
  EXPECT_NEAR(h[2], 0.5f, 0.05f);
  EXPECT_LT(h[3], 0.25f);
}

TEST_F(QualityTest, FrequencyAndDirectionScores) {
  for (const auto& p : pipeline_test::OnPrint()) {
    const auto w = Window8(p.print, p.top, p.left, kN, kN);
    ASSERT_FALSE(w.empty());
    const float fs = freqScore(w.data(), kN, kN, 1);
    EXPECT_GE(fs, 0.0f) << p.print;
    EXPECT_LE(fs, 1.0f) << p.print;
    const float ds = dirScore(w.data(), kN, kN, 1);
    EXPECT_GE(ds, -1.0f);
    EXPECT_LE(ds, 1.0f);
    // The same print as three equal bytes per pixel.
    std::vector<uint8_t> rgb(3 * kN * kN);
    for (int i = 0; i < kN * kN; ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = w[i];
    EXPECT_NEAR(freqScore(rgb.data(), kN, kN, 0), fs, 0.02f);
  }
  // White noise holds more energy in the outer bands: exactly 0.
  const auto noise = pipeline_test::RandomPlane<uint8_t>(64 * 64, 0, 255, 9);
  EXPECT_EQ(freqScore(noise.data(), 64, 64, 1), 0.0f);
  const std::vector<uint8_t> flat(64 * 64, 100);
  EXPECT_EQ(freqScore(flat.data(), 64, 64, 1), 0.0f);
  // Straight ridges: every block agrees with its neighbours.
  const auto ridges = Ridges(kN, kN, true);
  EXPECT_NEAR(dirScore(ridges.data(), kN, kN, 1), 1.0f, 1e-3);
  EXPECT_EQ(freqScore(nullptr, kN, kN, 1), 0.0f);
}

}  // namespace
