// Surface crack detection on captures coded as the chips send them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "fp_crack.h"
#include "fp_engine_state.h"
#include "fp_frame_pipeline.h"
#include "fp_pipeline_pool.h"
#include "sensorhost/codec.h"

namespace {

constexpr int kCols = 80, kRows = 80, kN = kCols * kRows;

// Frames of plain 10-bit samples, coded as module `id` sends them.
std::vector<uint16_t> code(const std::vector<std::vector<uint16_t>>& plain, uint16_t id) {
  const size_t kN = plain[0].size();
  std::vector<uint16_t> out(plain.size() * kN, 0);
  for (size_t f = 0; f < plain.size(); ++f) {
    uint16_t* slot = out.data() + f * kN;
    auto* bytes = reinterpret_cast<uint8_t*>(slot);
    size_t n = kN * 2;
    if (id == 0x5741) {
      n = kN * 5 / 4;
      sensorhost::pack10(plain[f].data(), kN, bytes, n);
    } else {
      std::memcpy(slot, plain[f].data(), kN * 2);
    }
    sensorhost::scramble(bytes, n, id);
  }
  return out;
}

// A textured frame around 500 and a second one equal to it but for `defects`
// pixels (from `first` on, every 7th) raised by 300 in the first frame.
std::vector<std::vector<uint16_t>> pair(int defects, int first = 0, uint32_t seed = 1, int kN = ::kN) {
  std::mt19937 gen(seed);
  std::vector<uint16_t> a(kN), b;
  for (auto& v : a) v = static_cast<uint16_t>(450 + gen() % 100);
  b = a;
  for (int k = 0; k < defects; ++k) a[(first + 7 * k) % kN] = static_cast<uint16_t>(a[(first + 7 * k) % kN] + 300);
  return {a, b};
}

class Crack : public PipelinePool {};

TEST_F(Crack, Table) {
  const uint16_t id = 0x5771;
  struct Step {
    const char* what;
    std::vector<std::vector<uint16_t>> frames;
    int32_t threshold;
    int32_t want;
    int history;  // history bytes set afterwards, -1: unchanged
  };
  auto low = pair(0);
  for (int i = 0; i < kN / 4; ++i) low[1][i] = 10;  // a quarter below the threshold
  auto dark_third = pair(300);  // frames 3 and 4 follow the first two
  dark_third.push_back(dark_third[1]);
  dark_third.push_back(dark_third[1]);
  for (int i = 0; i < kN / 4; ++i) dark_third[2][i] = 10;
  const std::vector<Step> steps = {
      {"identical frames clear the history", pair(0), 100, 1, 0},
      {"300 defects, first sight", pair(300), 100, 1, 300},
      {"the same 300 again", pair(300), 100, -2, 300},
      {"too few usable pixels", low, 100, 1, -1},
      {"a dark quarter in a later frame", dark_third, 100, 1, -1},
      {"identical again", pair(0), 100, 1, 0},
      {"210 defects", pair(210, 0), 100, 1, 210},
      {"250 with 40 repeats", pair(250, 7 * 170), 100, 1, 250},
  };
  int before = 0;
  for (const Step& s : steps) {
    const auto capture = code(s.frames, id);
    EXPECT_EQ(cv_detect_crack(capture.data(), static_cast<int32_t>(s.frames.size()), kCols, kRows, id,
                              s.threshold), s.want) << s.what;
    ASSERT_NE(presurfinfo, nullptr);
    int set = 0;
    for (int i = 0; i < kN; ++i) set += presurfinfo[i] == 1;
    EXPECT_EQ(set, s.history < 0 ? before : s.history) << s.what;
    before = set;
  }
}

TEST_F(Crack, IdenticalFramesGiveTheThresholdOfTheirHistogram) {
  // All differences 0 (bin 128): T = 17.6, so a difference of 17 is no
  // candidate and 18 is one.
  auto frames = pair(0);
  for (int k = 0; k < 300; ++k) frames[0][k * 3] = static_cast<uint16_t>(frames[1][k * 3] + 17);
  auto capture = code(frames, 0x5771);
  EXPECT_EQ(cv_detect_crack(capture.data(), 2, kCols, kRows, 0x5771, 100), 1);
  int set = 0;
  for (int i = 0; i < kN; ++i) set += presurfinfo[i];
  EXPECT_EQ(set, 0);
}

TEST_F(Crack, PackedCaptureAnswersAsItsUnpackedTwin) {
  for (int call = 0; call < 2; ++call) {
    const auto frames = pair(300, 3, 9);
    const auto packed = code(frames, 0x5741);
    EXPECT_EQ(cv_detect_crack(packed.data(), 2, kCols, kRows, 0x5741, 100), call == 0 ? 1 : -2);
  }
  std::vector<uint8_t> packed_history(presurfinfo, presurfinfo + kN);
  fp_memory_reset();
  engine_state_reset();
  ASSERT_EQ(finger_meminit(region_.data(), kPoolSize), 0);
  for (int call = 0; call < 2; ++call) {
    const auto plain = code(pair(300, 3, 9), 0x5771);
    EXPECT_EQ(cv_detect_crack(plain.data(), 2, kCols, kRows, 0x5771, 100), call == 0 ? 1 : -2);
  }
  EXPECT_EQ(std::vector<uint8_t>(presurfinfo, presurfinfo + kN), packed_history);
}

TEST_F(Crack, RefusalsLeaveTheHistory) {
  const auto capture = code(pair(300), 0x5771);
  ASSERT_EQ(cv_detect_crack(capture.data(), 2, kCols, kRows, 0x5771, 100), 1);
  const std::vector<uint8_t> history(presurfinfo, presurfinfo + kN);
  EXPECT_EQ(cv_detect_crack(nullptr, 2, kCols, kRows, 0x5771, 100), -1);
  EXPECT_EQ(cv_detect_crack(capture.data(), 1, kCols, kRows, 0x5771, 100), -1);
  EXPECT_EQ(cv_detect_crack(capture.data(), 2, 0, kRows, 0x5771, 100), -1);
  // Every pool level short of what the call takes is refused with the pool
  // and the history as they were; the first level that suffices evaluates.
  const int used = usedBytes();
  int refused = 0, result = -1, room = 0;
  for (; room <= 60000 && result == -1; room += 1000) {
    squeeze(room);
    result = cv_detect_crack(capture.data(), 2, kCols, kRows, 0x5771, 100);
    unsqueeze();
    EXPECT_EQ(usedBytes(), used) << room;
    if (result != -1) break;
    ++refused;
    EXPECT_EQ(std::vector<uint8_t>(presurfinfo, presurfinfo + kN), history) << room;
  }
  EXPECT_GT(refused, 20);
  EXPECT_EQ(result, -2) << "the same 300 defects seen again at room " << room;
  // The capture is read, never written.
  EXPECT_EQ(capture, code(pair(300), 0x5771));
}

TEST_F(Crack, AnotherPixelCountStartsAFreshHistory) {
  const auto big = code(pair(300), 0x5771);
  ASSERT_EQ(cv_detect_crack(big.data(), 2, kCols, kRows, 0x5771, 100), 1);
  ASSERT_EQ(cv_detect_crack(big.data(), 2, kCols, kRows, 0x5771, 100), -2);
  // A 60 x 80 sensor: its first evaluated call cannot see persistence, and
  // its history holds 4800 bytes.
  constexpr int kSmall = 60 * kRows;
  const auto small = code(pair(300, 0, 1, kSmall), 0x5771);
  EXPECT_EQ(cv_detect_crack(small.data(), 2, 60, kRows, 0x5771, 100), 1);
  EXPECT_EQ(fp_capture_planes_npix(), kSmall);
  EXPECT_EQ(cv_detect_crack(small.data(), 2, 60, kRows, 0x5771, 100), -2);
}

}  // namespace
