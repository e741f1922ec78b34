/*
 * Checks that virtual time moves by exactly the length of a sleep or an explicit advance, and that
 * reading the counter also moves it; the fixture starts each test at 1000 ns.
 */
#include "l4host/clock.h"

#include <gtest/gtest.h>

namespace {

using namespace l4host;

struct VirtualClock : ::testing::Test {
  void SetUp() override { clock::set_virtual(true, 1000); }
  void TearDown() override { clock::set_virtual(false); }
};

TEST_F(VirtualClock, SleepMovesTimeByItsLength) {
  clock::sleep_ms(250);
  EXPECT_EQ(clock::now_ns(), 1000u + 250000000u);
}

TEST_F(VirtualClock, CounterReadsAdvanceSoBusyWaitsEnd) {
  // The counter makes 13000 steps per millisecond, so 5 * 13000 is 5 ms. The loop contains no
  // sleep and ends only because the reads themselves move time.
  uint64_t start = clock::generic_timer_count();
  uint64_t reads = 0;
  while (clock::generic_timer_count() - start < 5 * 13000) ++reads;  // 5 ms
  EXPECT_GT(reads, 0u);
  EXPECT_GE(clock::now_ns(), 1000u + 5000000u);
}

TEST_F(VirtualClock, WallTimeFollowsTheClock) {
  uint64_t s0, s1;
  uint32_t us0, us1;
  clock::wall_time(&s0, &us0);
  clock::advance_ns(1500000000ull);
  clock::wall_time(&s1, &us1);
  // Seconds and microseconds are joined before subtracting, so a carry into the seconds does not
  // matter.
  EXPECT_EQ((s1 * 1000000 + us1) - (s0 * 1000000 + us0), 1500000u);
}

}  // namespace
