// Finger movement, material threshold and presence from a raw frame.
#include <random>

#include "fp_pipeline_pool.h"
#include "fp_presence.h"
#include "test_data.h"

namespace {

using Image = std::vector<uint8_t>;

// A smooth random texture of size n x n (values 60 .. 250, all valid).
Image texture(int n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<float> f(static_cast<size_t>(n) * n);
  for (auto& v : f) v = static_cast<float>(gen() % 1000);
  // Two box passes make blobs a few pixels wide.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<float> g(f.size());
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        float s = 0;
        int c = 0;
        for (int dy = -2; dy <= 2; ++dy)
          for (int dx = -2; dx <= 2; ++dx) {
            const int yy = y + dy, xx = x + dx;
            if (yy < 0 || xx < 0 || yy >= n || xx >= n) continue;
            s += f[yy * n + xx];
            ++c;
          }
        g[y * n + x] = s / c;
      }
    f = g;
  }
  float lo = 1e9f, hi = -1e9f;
  for (float v : f) lo = std::min(lo, v), hi = std::max(hi, v);
  Image out(f.size());
  for (size_t i = 0; i < f.size(); ++i) out[i] = static_cast<uint8_t>(60 + (f[i] - lo) / (hi - lo) * 190);
  return out;
}

Image window(const Image& big, int n, int top, int left, int size) {
  Image w(static_cast<size_t>(size) * size);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) w[y * size + x] = big[(top + y) * n + left + x];
  return w;
}

class FingerMove : public PipelinePool {};

TEST_F(FingerMove, DistanceAndScoreDecide) {
  const int N = 160, S = 96;
  const Image big = texture(N, 11);
  const Image first = window(big, N, 32, 32, S);
  // Content moved down by s rows: the best match lies s rows below the centre.
  struct Case {
    int shift;
    uint32_t moved;
  } cases[] = {{0, 0}, {3, 0}, {10, 0}, {14, 0}, {16, 1}, {20, 1}};
  for (const Case& c : cases) {
    const Image second = window(big, N, 32 - c.shift, 32, S);
    EXPECT_EQ(cv_detect_finger_move(first.data(), second.data(), S, S, 40, 15.0f), c.moved)
        << "shift " << c.shift;
  }
}

TEST_F(FingerMove, WeakMatchesCountFromAboutFourAndAHalfPixels) {
  const int N = 160, S = 96;
  const Image big = texture(N, 5);
  const Image first = window(big, N, 32, 32, S);
  std::mt19937 gen(9);
  for (auto [shift, moved] : std::vector<std::pair<int, uint32_t>>{{4, 0}, {5, 1}}) {
    Image second = window(big, N, 32 - shift, 32, S);
    // Heavy noise keeps the best score low (well below 0.5).
    for (auto& v : second) v = static_cast<uint8_t>(std::clamp(int(v) + int(gen() % 241) - 120, 31, 255));
    EXPECT_EQ(cv_detect_finger_move(first.data(), second.data(), S, S, 40, 15.0f), moved) << shift;
  }
}

TEST_F(FingerMove, WindowsThatDoNotFit) {
  const Image a = texture(40, 3);
  // As wide as the image: nothing is searched, the best position stays at
  // (0, 0): 20^2 + 20^2 >= 20 moves; a 6 x 6 image has 3^2 + 3^2 < 20.
  EXPECT_EQ(cv_detect_finger_move(a.data(), a.data(), 40, 40, 40, 15.0f), 1u);
  const Image small(36, 200);
  EXPECT_EQ(cv_detect_finger_move(small.data(), small.data(), 6, 6, 6, 15.0f), 0u);
  // Larger than the image, or empty: no movement, nothing read.
  EXPECT_EQ(cv_detect_finger_move(a.data(), a.data(), 40, 40, 41, 15.0f), 0u);
  EXPECT_EQ(cv_detect_finger_move(a.data(), a.data(), 40, 40, 0, 15.0f), 0u);
  EXPECT_EQ(cv_detect_finger_move(nullptr, a.data(), 40, 40, 20, 15.0f), 0u);
}

TEST_F(FingerMove, RealPrintWindows) {
  const fp_test::Pgm pic = fp_test::load_pgm("fvc2002/DB3_B/101_1.pgm");
  ASSERT_FALSE(pic.empty());
  auto cut = [&](int top, int left) {
    Image w(96 * 96);
    for (int y = 0; y < 96; ++y)
      for (int x = 0; x < 96; ++x) w[y * 96 + x] = static_cast<uint8_t>(255 - pic.at(top + y, left + x));
    return w;
  };
  const Image first = cut(100, 100);
  for (auto [apart, moved] : std::vector<std::pair<int, uint32_t>>{{0, 0}, {3, 0}, {10, 0}, {20, 1}})
    EXPECT_EQ(cv_detect_finger_move(first.data(), cut(100 - apart, 100).data(), 96, 96, 40, 15.0f), moved)
        << apart;
}

TEST_F(FingerMove, PoolShortageMeansNoMovement) {
  const Image a = texture(96, 1);
  const Image b = window(texture(160, 1), 160, 10, 10, 96);
  const int before = usedBytes();
  for (int room : {0, 40000, 80000, 120000, 160000}) {
    squeeze(room);
    EXPECT_EQ(cv_detect_finger_move(a.data(), b.data(), 96, 96, 40, 15.0f), 0u) << room;
    unsqueeze();
    EXPECT_EQ(usedBytes(), before);
  }
}

class MaterialThreshold : public PipelinePool {
 protected:
  void Learn(int slot, std::initializer_list<uint32_t> levels) {
    int k = 0;
    for (uint32_t v : levels) fingermaters->levels[slot][k++] = v;
  }
};

TEST_F(MaterialThreshold, FromTheLearnedLevels) {
  int32_t t = -1;
  // Nothing above 512 learned: 512 in both modes.
  Learn(0, {300, 512, 100});
  EXPECT_EQ(cv_get_finger_threshold(1, 640, 0.6f, &t), 1u);
  EXPECT_EQ(t, 512);
  EXPECT_EQ(cv_get_finger_threshold(0, 640, 0.6f, &t), 1u);
  EXPECT_EQ(t, 512);
  // Means 700 and 650 (levels at or below 512 left out): the smallest counts.
  Learn(3, {690, 710, 400});
  Learn(7, {640, 660});
  struct Case {
    int32_t mode;
    float ratio;
    int32_t want;
  } cases[] = {
      {1, 0.6f, 594},  // 512 + 138 x 0.6 = 594.8, truncated
      {0, 0.6f, 512},
      {1, 0.9f, 608},  // outside 0.4 .. 0.8: 0.7
      {1, 0.3f, 608},
      {1, 0.75f, 615},
      {1, 0.8f, 608},  // the float nearest 0.8 is above 0.8 in double: 0.7
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cv_get_finger_threshold(c.mode, 777, c.ratio, &t), 1u);
    EXPECT_EQ(t, c.want) << c.mode << " " << c.ratio;
    EXPECT_EQ(fingermaters->threshold, c.want);
    EXPECT_EQ(fingermaters->current_level, 777u);
  }
}

TEST_F(MaterialThreshold, PresenceFromARawFrame) {
  Learn(3, {690, 710});
  Learn(7, {640, 660});  // threshold 594 at ratio 0.6
  std::vector<uint16_t> frame(1000, 300);
  for (int i = 0; i < 50; ++i) frame[i] = 600;  // the brightest 5 % from 600
  int32_t state = -1;
  EXPECT_EQ(cv_get_finger_state_from_rawdata(1, frame.data(), 1000, 0.6f, &state), 1u);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(fingermaters->current_level, 600u);
  for (int i = 0; i < 50; ++i) frame[i] = 590;
  EXPECT_EQ(cv_get_finger_state_from_rawdata(1, frame.data(), 1000, 0.6f, &state), 1u);
  EXPECT_EQ(state, 0);
  // A value past 10 bits counts in the top bin.
  frame[0] = 5000;
  EXPECT_EQ(cv_get_finger_state_from_rawdata(1, frame.data(), 20, 0.6f, &state), 1u);
  EXPECT_EQ(fingermaters->current_level, 1023u);
  std::vector<uint8_t> copy(1508);
  EXPECT_EQ(get_finger_value(copy.data()), 1u);
  EXPECT_EQ(std::memcmp(copy.data(), fingermaters, 1508), 0);
}

}  // namespace
