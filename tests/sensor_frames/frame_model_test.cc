// The second sensor family's frame model: background, offsets and bad rows,
// the finger's press, the white surround, the gain map and cross strips.
#include "sensorhost/frame_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "test_data.h"

namespace {

using sensorhost::FrameModel;
using sensorhost::FrameModelOptions;
using sensorhost::kFrameCols;
using sensorhost::kFramePixels;

size_t at(int r, int c) { return static_cast<size_t>(r) * kFrameCols + c; }

TEST(FrameModelBackground, LevelOffsetsAndBadRows) {
  const FrameModel m;
  const auto f = m.background();
  ASSERT_EQ(f.size(), static_cast<size_t>(kFramePixels));
  long sum = 0;
  int bad_far = 0;
  for (int r = 0; r < 96; ++r)
    for (int c = 0; c < 96; ++c) {
      const int v = f[at(r, c)];
      sum += v;
      const bool bad = r == 23 || r == 47 || r == 71;
      if (bad) {
        bad_far += std::abs(v - 1920) > 48;
      } else {
        EXPECT_GE(v, 1920 - 48);
        EXPECT_LT(v, 1920 + 48);
      }
    }
  EXPECT_NEAR(sum / kFramePixels, 1920, 8);
  EXPECT_GT(bad_far, 3 * 96 / 2) << "the bad rows read disturbed values";
}

TEST(FrameModelBackground, SeedFixesThePattern) {
  EXPECT_EQ(FrameModel({.seed = 7}).background(), FrameModel({.seed = 7}).background());
  EXPECT_NE(FrameModel({.seed = 7}).background(), FrameModel({.seed = 8}).background());
  FrameModel m;
  const auto before = m.background();
  m.set_level(2000);
  const auto after = m.background();
  for (int i = 0; i < kFramePixels; ++i) EXPECT_EQ(after[i], std::min(before[i] + 80, 4095));
}

TEST(FrameModelFinger, DarkPressesMostAndSurroundStaysUnpressed) {
  // Left half a ridge-and-valley pattern, right half white surround.
  std::vector<uint8_t> w(kFramePixels, 255);
  for (int r = 0; r < 96; ++r)
    for (int c = 0; c < 40; ++c) w[at(r, c)] = (c / 3) % 2 ? 0 : 200;
  const FrameModel m;
  const auto bg = m.background();
  const auto f = m.finger(w);
  for (int r = 0; r < 96; ++r)
    for (int c = 0; c < 96; ++c) {
      const int want = c < 40 + 4 ? m.background_at(r, c) - (300 + 900 * (255 - w[at(r, c)]) / 255)
                                  : m.background_at(r, c);
      ASSERT_EQ(f[at(r, c)], std::clamp(want, 0, 4095)) << r << "," << c;
    }
  // A window of the wrong size presses nothing.
  EXPECT_EQ(m.finger(std::span<const uint8_t>(w.data(), 100)), bg);
}

TEST(FrameModelFinger, ClampsToTwelveBits) {
  const std::vector<uint8_t> black(kFramePixels, 0);
  const auto low = FrameModel({.level = 900}).finger(black);
  EXPECT_EQ(*std::min_element(low.begin(), low.end()), 0);
  const auto high = FrameModel({.level = 4090}).background();
  EXPECT_EQ(*std::max_element(high.begin(), high.end()), 4095);
}

TEST(FrameModelFinger, GainMapScalesThePress) {
  const FrameModel m({.seed = 3, .gain_map = true});
  const std::vector<uint8_t> grey(kFramePixels, 128);
  const auto f = m.finger(grey);
  int lo = 1 << 30, hi = 0;
  for (int r = 0; r < 96; ++r)
    for (int c = 0; c < 96; ++c) {
      const int g = m.gain_at(r, c);
      ASSERT_GE(g, 8192 - 1229);
      ASSERT_LE(g, 8192 + 1229);
      const int press = 300 + 900 * 127 / 255;
      ASSERT_EQ(f[at(r, c)], m.background_at(r, c) - (press * g + 4096) / 8192);
      lo = std::min(lo, g);
      hi = std::max(hi, g);
    }
  EXPECT_GT(hi - lo, 1000) << "the gains differ from pixel to pixel";
  EXPECT_EQ(FrameModel().gain_at(5, 5), 8192);
}

TEST(FrameModelFinger, RealPrintPressesItsInterior) {
  const auto w = fp_test::load_window("fvc2002/DB3_B/101_1.pgm", 100, 100, 96, 96);
  ASSERT_EQ(w.size(), static_cast<size_t>(kFramePixels));
  const FrameModel m;
  const auto f = m.finger(w);
  const auto bg = m.background();
  int pressed = 0;
  for (int i = 0; i < kFramePixels; ++i) pressed += f[i] + 100 < bg[i];
  EXPECT_GT(pressed, kFramePixels * 8 / 10);
}

TEST(FrameModelCrossStrip, RaisesOnlyTheBandInsideTheFrame) {
  const FrameModel m;
  const std::vector<uint8_t> black(kFramePixels, 0);
  for (auto [first, count] : {std::pair{40, 4}, std::pair{-2, 4}, std::pair{94, 10}}) {
    auto f = m.finger(black);
    const auto plain = f;
    m.add_cross_strip(f, first, count);
    for (int r = 0; r < 96; ++r)
      for (int c = 0; c < 96; ++c) {
        const bool band = r >= first && r < first + count;
        ASSERT_EQ(f[at(r, c)], band ? m.background_at(r, c) + 400 : plain[at(r, c)]) << r;
      }
  }
}

}  // namespace
