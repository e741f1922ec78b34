// Time helpers of the crypto core: the normal-world clock through the time
// library, and millisecond differences.

#include <gtest/gtest.h>

#include "kxcrypto/corelib.h"
#include "l4host/clock.h"
#include "l4host/host.h"
#include "l4host/standins.h"

namespace {

TEST(CoreTime, ReadsTheNormalWorldClockInMicroseconds) {
  l4host::kernel_reset();
  l4host::clock::set_virtual(true, 5'123'456'789ull);
  l4host::Task* t = l4host::task_create("client");
  // The time service must be in place for the client task before psGetTime() is called from that
  // task's scope.
  ASSERT_NE(l4host::standins::serve(t, {"TZ_reetime"}), nullptr);
  {
    l4host::ThreadScope scope(t);
    psTime_t now{0, 0};
    int32_t sec = psGetTime(&now);
    EXPECT_EQ(uint32_t(sec), now.sec);
    EXPECT_GT(now.sec, 0u);
    EXPECT_EQ(now.usec % 1000, 0u);  // the clock has millisecond resolution
    EXPECT_LT(now.usec, 1000000u);
    l4host::clock::advance_ns(2'500'000'000ull);
    psTime_t later{0, 0};
    psGetTime(&later);
    // The virtual clock moved by exactly 2.5 s between the readings, so the difference can be
    // compared for equality.
    EXPECT_EQ(psDiffMsecs(now, later), 2500);
    // A null pointer is allowed; the seconds then come back as the return value alone.
    EXPECT_EQ(psGetTime(nullptr), int32_t(later.sec));
  }
  l4host::clock::set_virtual(false);
}

// From 10.900000 to 11.100000 is one second minus 800000 µs, which is 200 ms. The 1 µs from
// 10.999999 to 11.000000 is cut to 0, and 3600 s plus 1000 µs gives 3600001.
TEST(CoreTime, MillisecondDifferenceBorrowsASecond) {
  struct Case {
    psTime_t then, now;
    int32_t ms;
  };
  const Case cases[] = {
      {{10, 0}, {10, 0}, 0},
      {{10, 250000}, {12, 750000}, 2500},
      {{10, 900000}, {11, 100000}, 200},  // borrow
      {{10, 999999}, {11, 0}, 0},         // under a millisecond
      {{0, 0}, {3600, 1000}, 3600001},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(psDiffMsecs(c.then, c.now), c.ms) << c.then.sec << "." << c.then.usec;
  }
}

}  // namespace
