// Test fixture of the pipeline's tests: a fresh algorithm pool set up by
// finger_meminit (the engine's blocks included), and the pool's and the
// engine's globals reset afterwards.  `squeeze` leaves exactly a given number
// of bytes free, to exercise pool shortages.
#ifndef TESTS_ALGO_PIPELINE_FP_PIPELINE_POOL_H
#define TESTS_ALGO_PIPELINE_FP_PIPELINE_POOL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fp_engine_state.h"
#include "fp_memory.h"

class PipelinePool : public ::testing::Test {
 protected:
  static constexpr int kPoolSize = 0x600000;

  void SetUp() override {
    fp_memory_reset();
    engine_state_reset();
    region_.assign(kPoolSize / 4, 0);  // 4-byte aligned, as the framework's region
    ASSERT_EQ(finger_meminit(region_.data(), kPoolSize), 0);
  }

  void TearDown() override {
    finger_free(filler_);
    finger_memdestroy();
    fp_memory_reset();
    engine_state_reset();
  }

  static int usedBytes() {
    int all = 0, free_bytes = 0, used = 0;
    getMemoryUsageStaus(&all, &free_bytes, &used);
    return used;
  }
  static int freeBytes() {
    int all = 0, free_bytes = 0, used = 0;
    getMemoryUsageStaus(&all, &free_bytes, &used);
    return free_bytes;
  }

  // Takes one block so that about `room` bytes (headers included) stay free
  // at the end of the pool; the free space must be one block at that point.
  void squeeze(int room) {
    finger_free(filler_);
    filler_ = nullptr;
    const int take = freeBytes() - room - 2 * kMemBlockHeaderSize;
    if (take > 0) filler_ = finger_malloc(take & ~3, 0);
  }
  void unsqueeze() {
    finger_free(filler_);
    filler_ = nullptr;
  }

  std::vector<uint32_t> region_;
  void* filler_ = nullptr;
};

#endif  // TESTS_ALGO_PIPELINE_FP_PIPELINE_POOL_H
