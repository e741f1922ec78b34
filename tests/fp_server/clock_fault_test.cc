// A clock that cannot be read: this test program links its own
// kx_pf_time_get_microseconds in place of the time library's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx_pf_time.h"
#include "tfp_crypto.h"
#include "tfp_log.h"
#include "tfp_utils.h"

namespace {
int g_clock_result = 0;
uint64_t g_clock_us = 0;
}  // namespace

extern "C" int kx_pf_time_get_microseconds(uint32_t* high, uint32_t* low) {
  if (g_clock_result != 0) return g_clock_result;
  *high = uint32_t(g_clock_us >> 32);
  *low = uint32_t(g_clock_us);
  return 0;
}

namespace {

TEST(ClockFault, FailedReadGivesAllOnesAndIsLogged) {
  std::vector<char> log(TFP_LOG_BUFF_SIZE, 0);
  tfp_log_reset();
  log_buff = log.data();
  g_clock_us = 0x123456789ull * 1000 + 999;
  EXPECT_EQ(fp_get_uptime(), 0x123456789ull);  // the whole 64-bit count
  g_clock_result = -1;
  EXPECT_EQ(fp_get_uptime(), ~uint64_t(0));
  EXPECT_EQ(tfp_get_uptime(), ~uint64_t(0));
  EXPECT_EQ(std::string(log.data()), "get exact timestamp failed!\nget exact timestamp failed!");
  g_clock_result = 0;
  tfp_log_reset();
}

}  // namespace
