// Helpers of the image-pipeline tests: a memory pool for every test, 16-bit
// captures made from windows of the real prints in tests/data, and small
// plane utilities.
#ifndef TESTS_ALGO_PIPELINE_PIPELINE_SUPPORT_H
#define TESTS_ALGO_PIPELINE_PIPELINE_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "fp_engine_state.h"
#include "fp_memory.h"
#include "test_data.h"

namespace pipeline_test {

// A pool for each test, the engine's globals at their start values, and a
// check that every routine gave back what it took.
class PoolTest : public ::testing::Test {
 protected:
  static constexpr int kPoolSize = 8 << 20;

  void SetUp() override {
    engine_state_reset();
    ResetPool(kPoolSize);
  }
  void TearDown() override {
    EXPECT_EQ(PoolUsed(), 0) << "a routine kept pool memory";
    MemDestroy();
    engine_state_reset();
  }

  void ResetPool(int size) {
    MemDestroy();
    region_.assign(static_cast<size_t>(size) / 4 + 1, 0);
    ASSERT_EQ(MemInit(region_.data(), size), 0);
  }

  static int PoolUsed() {
    int all = 0, free_bytes = 0, used = 0;
    getMemoryUsageStaus(&all, &free_bytes, &used);
    return used;
  }

 private:
  std::vector<uint32_t> region_;
};

// A calibrated capture as the sensor pipeline holds it: the rows x cols
// window at (top, left) of a print, inverted so that ridges are bright on a
// dark background, scaled to 10 bits (0 .. 1020). Empty (and a test
// failure) when the fixture is missing.
inline std::vector<int16_t> Capture(std::string_view print, int top, int left, int rows,
                                    int cols) {
  const std::vector<uint8_t> w = fp_test::load_window(print, top, left, rows, cols);
  std::vector<int16_t> out(w.size());
  for (size_t i = 0; i < w.size(); ++i) out[i] = static_cast<int16_t>(4 * (255 - w[i]));
  return out;
}

// The window itself, ridges bright, 8 bits.
inline std::vector<uint8_t> Window8(std::string_view print, int top, int left, int rows,
                                    int cols) {
  std::vector<uint8_t> w = fp_test::load_window(print, top, left, rows, cols);
  for (auto& v : w) v = static_cast<uint8_t>(255 - v);
  return w;
}

// Windows of prints that lie on the finger, and windows of the optical set
// half off it (its white surround, dark once inverted, covers about half of
// each; the capacitive set's surround is mid-grey, unlike an uncovered
// sensor).
struct Place {
  const char* print;
  int top;
  int left;
};
inline const std::vector<Place>& OnPrint() {
  static const std::vector<Place> places = {{"fvc2002/DB3_B/101_1.pgm", 100, 100},
                                            {"fvc2002/DB3_B/103_4.pgm", 80, 80},
                                            {"fvc2002/DB3_B/105_3.pgm", 110, 110},
                                            {"fvc2002/DB3_B/110_8.pgm", 100, 100}};
  return places;
}
inline const std::vector<Place>& HalfOff() {
  static const std::vector<Place> places = {{"fvc2002/DB1_B/106_4.pgm", 120, 256},
                                            {"fvc2002/DB1_B/102_2.pgm", 0, 72},
                                            {"fvc2002/DB1_B/102_2.pgm", 264, 280},
                                            {"fvc2002/DB1_B/106_4.pgm", 120, 24},
                                            {"fvc2002/DB1_B/106_4.pgm", 256, 24},
                                            {"fvc2002/DB1_B/102_2.pgm", 104, 40}};
  return places;
}

template <typename T>
std::vector<T> RandomPlane(size_t n, int lo, int hi, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(dist(gen));
  return v;
}

inline int CountNonZero(const std::vector<uint8_t>& v) {
  int n = 0;
  for (uint8_t b : v) n += b != 0;
  return n;
}

}  // namespace pipeline_test

#endif  // TESTS_ALGO_PIPELINE_PIPELINE_SUPPORT_H
