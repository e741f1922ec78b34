// Framework context and resting mode.
#include <string.h>

#include "ta_fixture.h"
#include "test_chip.h"
#include "vx_tables.h"

namespace {

using Calls = std::vector<std::string>;

class RestTest : public TaTest {
 protected:
  // The fake chip is reset after init(), so anything the framework's start-up left in it cannot
  // show up in the calls a test compares.
  void SetUp() override {
    TaTest::SetUp();
    init();
    test_chip::reset();
  }
  void TearDown() override {
    test_chip::reset();
    TaTest::TearDown();
  }
  // Both steps are needed: the fake is put behind the id first, then the framework binds it. A
  // failed ASSERT leaves just this helper, not the calling test.
  void bind() {
    test_chip::bind(0x5731);
    uint16_t id = 0x5731;
    ASSERT_EQ(vx_device_init(&id), 0);
  }
  // Builds a zeroed configuration block and fills in the fields that decide the resting mode, with
  // the key word little-endian at offset 0.
  void configure(uint32_t key, uint8_t nav, uint8_t screen_on_only) {
    uint8_t c[VX_CONFIG_SIZE] = {};
    vx_wr_le32(c + 0, key);
    c[4] = nav;
    c[13] = screen_on_only;
    vx_wr_le32(c + 411, 2);
    ASSERT_EQ(vx_config_sync(c), 0);
  }
  bool logged(const std::string& part) {
    const vx_log_context& c = g_ta_log_context;
    // The used part of the ring is its size less its free bytes, so parsing stops where the
    // written records end.
    for (auto& r : parse_ring(c.base, size_t(c.size - c.free)))
      if (r.text.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST_F(RestTest, ModeFollowsConfigurationAndScreen) {
  // Resting idle takes three chip calls in this order, with the power call last.
  const Calls idle = {"mode 8", "mode 0", "power 2"};
  struct {
    uint32_t key;
    uint8_t nav, screen_on_only, screen_on;
    uint32_t state, work_mode;
    Calls calls;
  } cases[] = {
      {1, 0, 0, 1, VX_DEVICE_STAT_WAITING_TOUCH, 3, {"mode 2"}},
      {1, 1, 0, 1, VX_DEVICE_STAT_WAITING_TOUCH, 3, {"mode 2"}},
      {0, 1, 0, 1, VX_DEVICE_STAT_WAITING_NAV, 4, {"mode 7"}},
      {0, 0, 0, 1, VX_DEVICE_STAT_IDLE, 0, idle},
      // Screen off: only key.screen_on_only sends the sensor to sleep.
      {1, 0, 1, 0, VX_DEVICE_STAT_IDLE, 0, idle},
      {0, 1, 1, 0, VX_DEVICE_STAT_IDLE, 0, idle},
      {1, 0, 0, 0, VX_DEVICE_STAT_WAITING_TOUCH, 3, {"mode 2"}},
      {1, 0, 1, 1, VX_DEVICE_STAT_WAITING_TOUCH, 3, {"mode 2"}},
  };
  bind();
  for (const auto& c : cases) {
    configure(c.key, c.nav, c.screen_on_only);
    g_device->screen_on = c.screen_on;
    // State and work mode start at values that no row expects, so a field the call fails to set is
    // noticed.
    g_context.device_state = VX_DEVICE_STAT_FINGER_TOUCHED;
    g_context.work_mode = 2;
    test_chip::state().calls.clear();
    EXPECT_EQ(vx_key_or_idle(), 0);
    EXPECT_EQ(g_context.device_state, c.state) << c.key << int(c.nav) << int(c.screen_on_only);
    EXPECT_EQ(g_context.work_mode, c.work_mode);
    EXPECT_EQ(test_chip::state().calls, c.calls);
  }
}

TEST_F(RestTest, IdleReturnsTheSleepResult) {
  bind();
  configure(0, 0, 0);
  test_chip::state().power_result = -104;
  EXPECT_EQ(vx_key_or_idle(), -104);
  EXPECT_TRUE(logged("into sleep"));
}

TEST_F(RestTest, SleepOnlyFromIdle) {
  bind();
  // Outside the idle state the call returns 0 without reaching the chip; in idle, the chip's own
  // result, 7 here, comes back.
  g_context.device_state = VX_DEVICE_STAT_WAITING_TOUCH;
  EXPECT_EQ(vx_into_lost_pwer(), 0);
  EXPECT_TRUE(test_chip::state().calls.empty());
  g_context.device_state = VX_DEVICE_STAT_IDLE;
  test_chip::state().power_result = 7;
  EXPECT_EQ(vx_into_lost_pwer(), 7);
  EXPECT_EQ(test_chip::state().calls, Calls{"power 2"});
}

TEST_F(RestTest, SoftResetWithAndWithoutTheSlot) {
  bind();
  EXPECT_EQ(vx_soft_reset(), 0);
  EXPECT_EQ(g_device->reset_count, 1);
  EXPECT_EQ(test_chip::state().calls, Calls{"reset"});
  // The fake now leaves the reset slot empty. A reset then still returns 0 and logs success, but
  // no chip call is recorded.
  test_chip::state().with_soft_reset = false;
  bind();
  test_chip::state().calls.clear();
  EXPECT_EQ(vx_soft_reset(), 0);
  EXPECT_TRUE(test_chip::state().calls.empty());
  EXPECT_TRUE(logged("vx_soft_reset success."));
}

TEST_F(RestTest, NoDeviceNoChipCall) {
  // Without a configuration the sensor rests idle; without a device there is
  // no chip to put to sleep, and that is reported.
  g_context.device_state = VX_DEVICE_STAT_WAITING_NAV;
  EXPECT_EQ(vx_key_or_idle(), -100);
  EXPECT_EQ(g_context.device_state, uint32_t(VX_DEVICE_STAT_IDLE));
  EXPECT_EQ(g_context.work_mode, 0u);
  EXPECT_EQ(vx_soft_reset(), -100);
  // A failed bind leaves no device behind either.
  uint16_t id = 0x1234;  // no chip
  // Error -5 comes from the bind itself; the sleep call that follows finds no device and gives
  // -100, although the state is already idle.
  EXPECT_EQ(vx_device_init(&id), -5);
  EXPECT_EQ(vx_into_lost_pwer(), -100);
  EXPECT_TRUE(test_chip::state().calls.empty());
}

}  // namespace
