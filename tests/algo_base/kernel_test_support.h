// Helpers of the image-kernel tests: a memory pool set up for every test,
// random planes, an independent reflect-101 rule and real fingerprint windows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fp_memory.h"
#include "test_data.h"

namespace kernel_test {

// Sets up a pool of the requested size for each test and checks that every
// scratch block a kernel takes is given back.
class PoolTest : public ::testing::Test {
 protected:
  static constexpr int kPoolSize = 8 << 20;

  void SetUp() override { ResetPool(kPoolSize); }
  void TearDown() override {
    EXPECT_EQ(PoolUsed(), 0) << "a kernel kept scratch memory";
    MemDestroy();
  }

  void ResetPool(int size) {
    MemDestroy();
    region_.assign(static_cast<size_t>(size) / 4 + 1, 0);
    ASSERT_EQ(MemInit(region_.data(), size), 0);
  }

  static int PoolUsed() {
    int all = 0, free = 0, used = 0;
    getMemoryUsageStaus(&all, &free, &used);
    return used;
  }

 private:
  std::vector<uint32_t> region_;
};

// Reflect-101 by folding over the period 2 len - 2, written independently of
// the library's iterative rule.
inline int Reflect101(int p, int len) {
  if (len == 1) return 0;
  const int period = 2 * len - 2;
  int m = p % period;
  if (m < 0) m += period;
  return m < len ? m : period - m;
}

template <typename T>
std::vector<T> RandomPlane(size_t n, int lo, int hi, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(dist(gen));
  return v;
}

// A rows x cols window cut out of fixture fvc2002/<name> (binary PGM),
// starting at (top, left); empty, with a test failure naming the file, when
// the fixture cannot be read or the window does not lie inside it.
inline std::vector<uint8_t> FingerprintWindow(const std::string& name, int top, int left, int rows,
                                              int cols) {
  return fp_test::load_window("fvc2002/" + name, top, left, rows, cols);
}

}  // namespace kernel_test
