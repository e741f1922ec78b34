// A recognition whose time cannot be read: this test program links its own
// kx_pf_time_get_microseconds in place of the time library's.
#include <gtest/gtest.h>

#include <vector>

#include "kx_pf_time.h"
#include "script_fixture.h"

namespace {
int g_clock_result = 0;
uint64_t g_clock_us = 5'000'000;
}  // namespace

extern "C" int kx_pf_time_get_microseconds(uint32_t* high, uint32_t* low) {
  if (g_clock_result != 0) return g_clock_result;
  *high = uint32_t(g_clock_us >> 32);
  *low = uint32_t(g_clock_us);
  return 0;
}

namespace {

using quillon_script::script;

class RecognizeClock : public fp_script_test::ScriptedTa {
 protected:
  void TearDown() override {
    g_clock_result = 0;
    ScriptedTa::TearDown();
  }
};

// The match is reported, unsigned, and opens no identify window; the
// capture can still be signed once the clock reads again.
TEST_F(RecognizeClock, FailedTimeReadGivesAnUnsignedTokenAndNoWindow) {
  const int32_t slot = enrol(1, 7);
  gImageSignable = 1;
  script().recognitions.push_back({.score = 60, .tag = 1});
  g_clock_result = -5;
  rsp_cmd r = run(tfp_cmd_recognize);
  g_clock_result = 0;
  EXPECT_EQ(word(r, 0), slot);
  EXPECT_EQ(word(r, 1), 60);
  EXPECT_EQ(word(r, 3), int32_t(DE_FAILED));
  EXPECT_EQ(std::vector<uint8_t>(r.data + 53, r.data + 85), std::vector<uint8_t>(32, 0));
  EXPECT_EQ(gLastRecognizeTimetamp, 0u);
  EXPECT_EQ(gImageSignable, 1);

  g_clock_us = 6'000'000;
  script().recognitions.push_back({.score = 60, .tag = 1});
  r = run(tfp_cmd_recognize);
  EXPECT_EQ(word(r, 3), 0);
  EXPECT_NE(std::vector<uint8_t>(r.data + 53, r.data + 85), std::vector<uint8_t>(32, 0));
  EXPECT_EQ(gLastRecognizeTimetamp, 6000u);
  EXPECT_EQ(gImageSignable, 0);
}

}  // namespace
