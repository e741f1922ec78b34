// Test fixture: a fresh 6 MiB algorithm pool set up by finger_meminit, and
// the engine's and the pool's globals reset afterwards.
#ifndef TESTS_ALGO_MATCH_POOL_FIXTURE_H
#define TESTS_ALGO_MATCH_POOL_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fp_engine_state.h"
#include "fp_memory.h"

class PoolTest : public ::testing::Test {
 protected:
  static constexpr int kPoolSize = 0x600000;

  void SetUp() override {
    fp_memory_reset();
    engine_state_reset();
    // uint32_t storage keeps the region 4-byte aligned, as the framework's is.
    region_.assign(kPoolSize / 4, 0);
    ASSERT_EQ(finger_meminit(region_.data(), kPoolSize), 0);
  }

  void TearDown() override {
    finger_memdestroy();
    fp_memory_reset();
    engine_state_reset();
  }

  static int usedBytes() {
    int all = 0, free_bytes = 0, used = 0;
    getMemoryUsageStaus(&all, &free_bytes, &used);
    return used;
  }

  std::vector<uint32_t> region_;
};

#endif  // TESTS_ALGO_MATCH_POOL_FIXTURE_H
