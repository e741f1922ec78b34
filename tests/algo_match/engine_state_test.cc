// Pool set-up and the engine's fixed state blocks.
#include <gtest/gtest.h>

#include <cstring>

#include "fp_engine_state.h"
#include "pool_fixture.h"

namespace {

// Checks where set-up puts each state block: a test rebuilds the expected layout with next() from
// the block sizes and compares it with offsetOf() of the engine's pointers. An added, resized or
// reordered block therefore shows up as a wrong offset.
class EngineState : public PoolTest {
 protected:
  // Byte distance from the start of the pool region, the unit in which next() counts too.
  ptrdiff_t offsetOf(const void* p) const {
    return static_cast<const char*>(p) - reinterpret_cast<const char*>(region_.data());
  }
  // Data offset of the block that follows a block of `size` bytes at `off`.
  static ptrdiff_t next(ptrdiff_t off, size_t size) {
    // The size is rounded up to a multiple of 4, then 28 bytes separate it from the next data. For
    // a block at 28, size 12 gives 28 + 12 + 28 = 68 and size 13 gives 28 + 16 + 28 = 72.
    return off + static_cast<ptrdiff_t>((size + 3) & ~size_t{3}) + 28;
  }
};

TEST_F(EngineState, BlocksInAllocationOrderAndZeroed) {
  const ptrdiff_t a = 28;
  const ptrdiff_t f = next(a, sizeof(fpAllTemps));
  const ptrdiff_t c = next(f, sizeof(fpFingerMaters));
  const ptrdiff_t t = next(c, sizeof(fpCalInfo));
  EXPECT_EQ(offsetOf(alltemps), a);
  EXPECT_EQ(offsetOf(fingermaters), f);
  EXPECT_EQ(offsetOf(pcalinfo), c);
  EXPECT_EQ(offsetOf(tmi), t);
  EXPECT_EQ(fb, nullptr);
  // next() also adds the 28 bytes in front of a further block. None follows tmi, so they come off
  // again.
  EXPECT_EQ(usedBytes(), static_cast<int>(next(t, sizeof(fpTempModInfo)) - 28));

  const fpAllTemps zero_all{};
  EXPECT_EQ(std::memcmp(alltemps, &zero_all, sizeof zero_all), 0);
  EXPECT_EQ(pcalinfo->param_ring.get(), nullptr);
  EXPECT_EQ(pcalinfo->cal_state, 0);
  EXPECT_EQ(tmi->update_kind, 0u);
  EXPECT_EQ(tmi->feature.kpt_count, 0);
}

TEST_F(EngineState, SecondSetUpGivesTheSameLayoutAndFreshBlocks) {
  fpAllTemps* a1 = alltemps;
  fpFingerMaters* f1 = fingermaters;
  fpCalInfo* c1 = pcalinfo;
  fpTempModInfo* t1 = tmi;
  const int used1 = usedBytes();

  // Dirty the state and the pool, and give the pipeline its blocks.
  alltemps->obj_count = 3;
  fingermaters->levels[2][4] = 99;
  pcalinfo->cal_state = 2;
  tmi->update_kind = 1;
  // Both pointers lead into the pool that is about to be forgotten, so set-up has to null them or
  // they would dangle.
  kvalue = static_cast<float*>(finger_malloc(64, 1));
  presurfinfo = static_cast<uint8_t*>(finger_malloc(16, 1));
  ASSERT_NE(finger_malloc(1000, 0), nullptr);

  // Nothing was freed before this call; set-up over a used region has to start from scratch by
  // itself.
  ASSERT_EQ(finger_meminit(region_.data(), kPoolSize), 0);
  EXPECT_EQ(alltemps, a1);
  EXPECT_EQ(fingermaters, f1);
  EXPECT_EQ(pcalinfo, c1);
  EXPECT_EQ(tmi, t1);
  EXPECT_EQ(usedBytes(), used1) << "the earlier pool is forgotten";
  EXPECT_EQ(alltemps->obj_count, 0u);
  EXPECT_EQ(fingermaters->levels[2][4], 0u);
  EXPECT_EQ(pcalinfo->cal_state, 0);
  EXPECT_EQ(tmi->update_kind, 0u);
  EXPECT_EQ(kvalue, nullptr);
  EXPECT_EQ(presurfinfo, nullptr);
}

TEST_F(EngineState, BufferIsMadeWhenItsCapacityWasSetBeforehand) {
  // The capacity has to be in place before finger_meminit runs, because the buffer is laid out
  // there, between pcalinfo and tmi.
  g_max_buffer = 3;
  ASSERT_EQ(finger_meminit(region_.data(), kPoolSize), 0);
  const ptrdiff_t c = next(next(28, sizeof(fpAllTemps)), sizeof(fpFingerMaters));
  const ptrdiff_t b = next(c, sizeof(fpCalInfo));
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(offsetOf(fb), b);
  EXPECT_EQ(fb->count, 0);
  EXPECT_EQ(fb->capacity, 3);
  const ptrdiff_t feats = next(b, sizeof(fpFeatureBuffer));
  const ptrdiff_t marks = next(feats, 3 * sizeof(fpStoredFeature));
  // Three entries of 4 bytes each for the marks, and the same again for the ids.
  const ptrdiff_t ids = next(marks, 12);
  EXPECT_EQ(offsetOf(fb->features), feats);
  EXPECT_EQ(offsetOf(fb->marks), marks);
  EXPECT_EQ(offsetOf(fb->ids), ids);
  EXPECT_EQ(offsetOf(tmi), next(ids, 12));
  EXPECT_EQ(fb->features[2].kpt_count, 0);
  EXPECT_EQ(fb->marks[2], 0u);

  g_max_buffer = 0;
  ASSERT_EQ(finger_meminit(region_.data(), kPoolSize), 0);
  EXPECT_EQ(fb, nullptr);
}

// The fixture has already made the blocks, so the nulls also show that a failing set-up drops the
// earlier pointers. A null region answers 1, a region of 28 bytes answers 2.
TEST_F(EngineState, WithoutPoolTheBlocksStayNull) {
  EXPECT_EQ(finger_meminit(nullptr, kPoolSize), 1);
  EXPECT_EQ(alltemps, nullptr);
  EXPECT_EQ(fingermaters, nullptr);
  EXPECT_EQ(pcalinfo, nullptr);
  EXPECT_EQ(tmi, nullptr);
  EXPECT_EQ(finger_meminit(region_.data(), 28), 2);
  EXPECT_EQ(alltemps, nullptr);
}

TEST_F(EngineState, ResetRestoresStartValues) {
  // Each value differs from its start value, so a variable the reset leaves out is noticed.
  g_quan_num = 2;
  ANISOTROPICZOOM = 0.04f;
  is64_64 = 1;
  g_imgh = 64;
  g_imgw = 64;
  covertype = 1;
  g_recognition_status = 1;
  engine_state_reset();
  EXPECT_EQ(g_quan_num, 1);
  EXPECT_EQ(ANISOTROPICZOOM, 0.1f);
  EXPECT_EQ(is64_64, 0);
  EXPECT_EQ(g_imgh, 256);
  EXPECT_EQ(g_imgw, 256);
  EXPECT_EQ(covertype, 0);
  EXPECT_EQ(g_recognition_status, 0u);
  EXPECT_EQ(alltemps, nullptr);
}

}  // namespace
