// The heap forwarders: blocks come from the platform heap, and the live and
// peak counts follow every block.
#include <gtest/gtest.h>

#include <cstdint>

#include "quillon_heap.h"
#include "quillon_result.h"
#include "quillon_test_support.h"

namespace {

TEST(QuillonHeap, CountsLiveAndPeakUse) {
  // The counters cover the whole process, so the checks below compare against base and hold even
  // when other blocks are already live. The reset sets mallocs to 0 and the peak to the current
  // use.
  GR_resetHeapStats();
  const GrHeapStats base = GR_heapStats();
  EXPECT_EQ(base.peakBytes, base.liveBytes);
  EXPECT_EQ(base.mallocs, 0u);

  void* a = GR_MALLOC(100);
  void* b = GR_MALLOC(28);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  GrHeapStats s = GR_heapStats();
  EXPECT_EQ(s.liveBytes - base.liveBytes, 128u);
  EXPECT_EQ(s.liveBlocks - base.liveBlocks, 2u);
  GR_FREE(a);
  void* c = GR_MALLOC(10);
  s = GR_heapStats();
  // Live use is now 28 + 10 = 38 bytes. The peak stays at 128 because a's 100 bytes went back
  // before c was taken.
  EXPECT_EQ(s.liveBytes - base.liveBytes, 38u);
  EXPECT_EQ(s.peakBytes - base.liveBytes, 128u);
  EXPECT_EQ(s.peakBlocks - base.liveBlocks, 2u);
  EXPECT_EQ(s.mallocs, 3u);

  // A reset starts the peak from what is live now.
  GR_resetHeapStats();
  s = GR_heapStats();
  EXPECT_EQ(s.peakBytes, s.liveBytes);
  GR_FREE(b);
  GR_FREE(c);
  // Freeing null must leave the counts alone, or the comparison with base below would be off by a
  // block.
  GR_FREE(nullptr);
  s = GR_heapStats();
  EXPECT_EQ(s.liveBytes, base.liveBytes);
  EXPECT_EQ(s.liveBlocks, base.liveBlocks);
}

TEST(QuillonHeap, RefusalsAreNotCounted) {
  const GrHeapStats before = GR_heapStats();
  // The first refusal comes from the heap itself, as the size cannot be met; the second is
  // injected by HeapFailure on call 1.
  EXPECT_EQ(GR_MALLOC(SIZE_MAX), nullptr);
  {
    qtest::HeapFailure fail(1);
    EXPECT_EQ(GR_MALLOC(8), nullptr);
    EXPECT_EQ(fail.calls(), 1);
  }
  EXPECT_EQ(GR_heapStats().liveBlocks, before.liveBlocks);
  EXPECT_EQ(GR_heapStats().liveBytes, before.liveBytes);
}

TEST(QuillonHeap, MemoryHelpersForward) {
  uint8_t a[4] = {1, 2, 3, 4}, b[4] = {0, 0, 0, 0};
  EXPECT_EQ(GR_MEMORYCOPY(b, a, 4), b);
  EXPECT_EQ(GR_MEMORYCMPY(a, b, 4), 0);
  EXPECT_EQ(GR_MEMSET(b, 0x5A, 3), b);
  // The fill covers three of the four bytes, so b ends as 5A 5A 5A 04 and compares greater than a
  // at its first byte.
  EXPECT_EQ(b[2], 0x5A);
  EXPECT_EQ(b[3], 4);
  EXPECT_GT(GR_MEMORYCMPY(b, a, 4), 0);
}

TEST(QuillonResults, Codes) {
  EXPECT_EQ(GR_SUCCESS, 0);
  EXPECT_EQ(GR_FAILED, 128);
  EXPECT_EQ(GR_BAD_PARAM, 133);
  EXPECT_EQ(GR_NO_MEMORY, 134);
  EXPECT_EQ(GR_CONTINUE_FAILED, 138);
  EXPECT_EQ(GR_NOT_FINGER, 0);
  EXPECT_EQ(GR_MOVE_BAD_PARAM, 129);
  EXPECT_EQ(GR_IS_FINGER, 135);
  EXPECT_EQ(GR_IS_FFT_FINGER, 136);
}

}  // namespace
