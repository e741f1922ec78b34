// Uptime, delay, random bytes and byte order of the second TA.
#include <gtest/gtest.h>
#include <string.h>

#include "l4host/clock.h"
#include "teehost/tee_host.h"
#include "tfp_utils.h"

namespace {

TEST(Utilities, BigEndianTimestamp) {
  const uint64_t be = tfp_htobe64(1000);
  uint8_t b[8];
  memcpy(b, &be, 8);
  const uint8_t want[8] = {0, 0, 0, 0, 0, 0, 0x03, 0xE8};
  EXPECT_EQ(memcmp(b, want, 8), 0);
  EXPECT_EQ(tfp_htobe64(tfp_htobe64(0x0102030405060708ull)), 0x0102030405060708ull);
}

// The uptime follows the one clock: tests reason about differences.
TEST(Utilities, UptimeAndDelayOnVirtualTime) {
  l4host::clock::set_virtual(true, 5'000'000'000ull);
  const uint64_t t0 = tfp_get_uptime();
  l4host::clock::advance_ns(1'500'000'000ull);
  EXPECT_EQ(tfp_get_uptime() - t0, 1500u);
  tfp_mdelay(20);
  EXPECT_EQ(tfp_get_uptime() - t0, 1520u);
  tfp_mdelay(3);  // short delays spin on the timer
  const uint64_t after = tfp_get_uptime() - t0;
  EXPECT_GE(after, 1523u);
  EXPECT_LE(after, 1524u);
  l4host::clock::set_virtual(false);
}

TEST(Utilities, RandomBytes) {
  teehost::cp_reset();
  teehost::cp_fix_random({0});
  uint8_t buf[16];
  memset(buf, 0xFF, sizeof buf);
  EXPECT_EQ(tfp_get_random_bytes(buf, sizeof buf), 0);
  EXPECT_EQ(buf[0] | buf[15], 0);
  teehost::cp_reset();
}

}  // namespace
