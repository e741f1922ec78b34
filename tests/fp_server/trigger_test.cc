// Interrupt trigger tuning of the second TA, as a table of scenarios on the
// virtual clock, on the simulated chip.
#include <gtest/gtest.h>

#include "quillon_preprocess.h"
#include "sensor_fixture.h"
#include "tfp_device.h"
#include "tfp_trigger.h"
#include "tfp_utils.h"

namespace fp_server_test {
namespace {

// These tests check how the interrupt trigger value is written to the simulated chip and how it is
// tuned from the outcome and timing of captures. Arming writes a value derived from gBaseConfig,
// and a plain arming also records its time; the tuning functions measure from that time and move
// the stored value and its flags. All of this lives in globals that tests set directly, so the
// fixture resets them before and after each test. Time comes from the virtual clock, which lets a
// scenario place a capture at an exact distance from the arming.
class TriggerTest : public SensorTest {
 protected:
  void SetUp() override {
    SensorTest::SetUp();
    tfp_device_reset();
    tfp_trigger_reset();
  }
  void TearDown() override {
    tfp_device_reset();
    tfp_trigger_reset();
    SensorTest::TearDown();
  }
  int64_t now() const { return int64_t(tfp_get_uptime()); }
};

// The trigger byte of the last interrupt configuration.
uint8_t armed_byte(sensorhost::Chip96& c) { return c.last_write(0x21).at(3); }

TEST_F(TriggerTest, Armings) {
  struct Case {
    const char* what;
    int mode;
    uint8_t trigger, key_trigger, offset;
    // The chip fires when the written byte reaches this threshold, so 0 makes the tested rows fire
    // and 255 keeps 0xA5 silent.
    int threshold;  // of the chip
    uint8_t want_written, want_trigger, want_key;
    bool armed_time;
  };
  // Plain modes write the stored value minus 3 (0xA0 gives 0x9D, key 0x50 gives 0x4D) and leave
  // the stored one alone. Tested modes write it plus the offset, stopping at 0xFF: 0xA0 + 5 =
  // 0xA5. If the chip then stays silent, mode -1000 raises the stored value by 0x20, also capped:
  // 0xE0 becomes 0xFF. Mode -999 leaves the stored key value as it is.
  const Case cases[] = {
      {"plain", 0, 0xA0, 0x50, 0, 0, 0x9D, 0xA0, 0x50, true},
      {"plain key mode", 1, 0xA0, 0x50, 0, 0, 0x4D, 0xA0, 0x50, true},
      // Mended: 0x02 - 3 stops at 0 instead of wrapping to the most sensitive value.
      {"plain at 0x02", 0, 0x02, 0x50, 0, 0, 0x00, 0x02, 0x50, true},
      {"tested, offset 5, fires", -1000, 0xA0, 0x50, 5, 0, 0xA5, 0xA0, 0x50, false},
      {"tested at 0xFD, fires", -1000, 0xFD, 0x50, 5, 0, 0xFF, 0xFD, 0x50, false},
      {"tested, silent: +0x20", -1000, 0xA0, 0x50, 5, 255, 0xA5, 0xC0, 0x50, false},
      {"tested at 0xE0, silent: 0xFF", -1000, 0xE0, 0x50, 2, 255, 0xE2, 0xFF, 0x50, false},
      {"tested key mode, silent: nothing", -999, 0xA0, 0x50, 5, 255, 0x55, 0xA0, 0x50, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the arming time of the row before; the tested rows expect to find 0 there.
    tfp_trigger_reset();
    sensorhost::Chip96Config cfg;
    cfg.threshold = c.threshold;
    probed(cfg);
    gBaseConfig.triggerVal = c.trigger;
    gBaseConfig.keyTriggerVal = c.key_trigger;
    g_check_irq_offset = c.offset;
    const int64_t t0 = now();
    ASSERT_EQ(tfp_devSetInterrupMode(c.mode), 0) << log_text();
    EXPECT_EQ(armed_byte(*chip), c.want_written);
    // A plain arming ends with the command, while a tested one goes on to read the status to learn
    // whether the chip fired.
    EXPECT_EQ(names().back(), c.mode < 0 ? "status" : "cmd 14");
    EXPECT_EQ(gBaseConfig.triggerVal, c.want_trigger);
    EXPECT_EQ(gBaseConfig.keyTriggerVal, c.want_key);
    EXPECT_EQ(g_last_set_irq_time != 0, c.armed_time);
    if (c.armed_time) {
      EXPECT_GE(g_last_set_irq_time, t0);
    }
    if (c.mode < 0) {
      // A tested arming takes at least 100 ms of virtual time before it answers.
      EXPECT_GE(now() - t0, 100);
    }
  }
}

TEST_F(TriggerTest, FailedArmingKeepsNoTime) {
  sensorhost::Chip96Config cfg;
  cfg.id = 0x42;
  put(cfg);
  tessmark_reg_init();
  EXPECT_EQ(tfp_devSetInterrupMode(0), -1);
  // The time is recorded only for an arming that worked; otherwise the tuning would measure from
  // an interrupt setup that never took effect.
  EXPECT_EQ(g_last_set_irq_time, 0);
}

// The tuning around captures: the state before, the steps, the state after.
struct State {
  uint8_t trigger;
  // These stand for gInterruptOKFlag, gInterruptOKFlagFeedBack, triggerDel and g_mis_reportt_irq.
  // The rows fill them by position, so reordering the fields would silently change every scenario.
  int32_t ok, feedback, del, mis;
  uint8_t offset;
};

TEST_F(TriggerTest, TuningScenarios) {
  // Quick is 300 ms after arming and slow is 2000 ms; the two capture steps lie on either side of
  // the waiting time that tuning before a capture requires.
  enum Step { kQuickNoFinger, kSlowNoFinger, kFinger, kBeforeCapture1500, kBeforeCapture900 };
  struct Case {
    const char* what;
    int convergence;
    State before;
    std::vector<Step> steps;
    State after;
    const char* logged;
  };
  // While calibrating, a no-finger capture that finds triggerDel at a nonzero multiple of 3 lowers
  // the trigger and restarts the count, then every such capture adds one. From 0 the count runs 1,
  // 2, 3; the fourth capture lowers 0xA0 by 4 to 0x9C, sets it to 0 and leaves 1. The seventh does
  // so again, giving 0x98. Once the feedback flag is set, the step is 1 and the offset 2 instead
  // of 4 and 5.
  const Case cases[] = {
      {"four quick no-finger captures while calibrating", 1, {0xA0, 0, 0, 0, 0, 0},
       {kQuickNoFinger, kQuickNoFinger, kQuickNoFinger, kQuickNoFinger}, {0x9C, 0, 0, 1, 0, 5},
       "calibrating, IRQ = 0x9c, triggerDel = 0"},
      {"seven: lowered twice", 1, {0xA0, 0, 0, 0, 0, 0}, std::vector<Step>(7, kQuickNoFinger),
       {0x98, 0, 0, 1, 0, 5}, nullptr},
      {"after the raise the step is 1", 1, {0xA0, 0, 1, 3, 0, 0}, {kSlowNoFinger}, {0x9F, 0, 1, 1, 0, 2},
       nullptr},
      // Mended: 0x02 - 4 stops at 0.
      {"0x02 lowered without wrapping", 1, {0x02, 0, 0, 3, 0, 0}, {kQuickNoFinger}, {0x00, 0, 0, 1, 0, 5},
       nullptr},
      {"a finger ends the calibration step", 1, {0xA0, 0, 0, 2, 3, 0}, {kFinger}, {0xA0, 0, 0, 0, 0, 0},
       nullptr},
      {"not converged: no calibration step", 0, {0xA0, 0, 0, 2, 0, 0}, {kQuickNoFinger},
       {0xA0, 0, 0, 2, 0, 0}, nullptr},
      {"confirmed 1500 ms after arming", 1, {0xA0, 0, 1, 0, 0, 0}, {kBeforeCapture1500},
       {0x9F, 1, 1, 0, 0, 0}, nullptr},
      {"the one-time raise", 1, {0xA0, 0, 0, 0, 0, 0}, {kBeforeCapture1500}, {0xA3, 0, 1, 0, 0, 0},
       "back data the triggerVal a3"},
      {"the raise stops at 255", 1, {0xFD, 0, 0, 0, 0, 0}, {kBeforeCapture1500}, {0xFF, 0, 1, 0, 0, 0},
       nullptr},
      {"no tuning 900 ms after arming", 1, {0xA0, 0, 0, 0, 0, 0}, {kBeforeCapture900},
       {0xA0, 0, 0, 0, 0, 0}, nullptr},
      {"no tuning before convergence", 0, {0xA0, 0, 0, 0, 0, 0}, {kBeforeCapture1500},
       {0xA0, 0, 0, 0, 0, 0}, nullptr},
      {"five false interrupts after confirmation", 1, {0xA0, 1, 1, 0, 0, 0},
       std::vector<Step>(5, kQuickNoFinger), {0xA0, 1, 1, 0, 5, 0}, nullptr},
      {"the sixth resets the flags", 1, {0xA0, 1, 1, 0, 0, 0}, std::vector<Step>(6, kQuickNoFinger),
       {0xA0, 0, 0, 0, 0, 0}, "[checkIrq] mis reportt irq, goto reset trigger."},
      {"a slow no-finger capture clears the count", 1, {0xA0, 1, 1, 0, 4, 0}, {kSlowNoFinger},
       {0xA0, 1, 1, 0, 0, 0}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tfp_trigger_reset();
    clear_log();
    // The convergence flag belongs to the background image data, so it is set for each row and not
    // left to the trigger reset.
    gBgImg.caliPara.nConvergenceFlag = c.convergence;
    gBaseConfig.triggerVal = c.before.trigger;
    gInterruptOKFlag = c.before.ok;
    gInterruptOKFlagFeedBack = c.before.feedback;
    triggerDel = c.before.del;
    g_mis_reportt_irq = c.before.mis;
    g_check_irq_offset = c.before.offset;
    for (Step s : c.steps) {
      switch (s) {
        case kQuickNoFinger:
          // The arming time is set by hand, without touching the chip, so the elapsed time is
          // exactly what the clock is advanced by.
          g_last_set_irq_time = now();
          l4host::clock::advance_ns(300'000'000ull);
          EXPECT_TRUE(tfp_tuneAfterDecision(0, now()));
          break;
        case kSlowNoFinger:
          g_last_set_irq_time = now();
          l4host::clock::advance_ns(2'000'000'000ull);
          EXPECT_TRUE(tfp_tuneAfterDecision(0, now()));
          break;
        case kFinger:
          g_last_set_irq_time = now();
          // A finger makes the function return false, whereas both no-finger steps expect true.
          EXPECT_FALSE(tfp_tuneAfterDecision(GR_IS_FINGER, now()));
          break;
        case kBeforeCapture1500:
        case kBeforeCapture900:
          g_last_set_irq_time = now();
          l4host::clock::advance_ns(s == kBeforeCapture1500 ? 1'500'000'000ull : 900'000'000ull);
          // The first capture late enough raises the trigger by 3 and sets the feedback flag; with
          // that flag already set, it lowers the trigger by 1 and sets gInterruptOKFlag. A raise
          // from 0xFD would be 0x100 and stops at 0xFF.
          tfp_tuneBeforeCapture();
          break;
      }
    }
    EXPECT_EQ(gBaseConfig.triggerVal, c.after.trigger);
    EXPECT_EQ(gInterruptOKFlag, c.after.ok);
    EXPECT_EQ(gInterruptOKFlagFeedBack, c.after.feedback);
    EXPECT_EQ(triggerDel, c.after.del);
    EXPECT_EQ(g_mis_reportt_irq, c.after.mis);
    EXPECT_EQ(g_check_irq_offset, c.after.offset);
    if (c.logged) {
      EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
    }
  }
}

TEST_F(TriggerTest, ResetAlgoAndConvergenceTime) {
  struct Case {
    uint8_t before;
    int mode;
    uint8_t after;
  };
  // The raise is 0x20 with a cap: 0xDF lands on 0xFF exactly, while 0xE0 would reach 0x100 and is
  // held there. The key mode row must leave the finger value and its flag untouched.
  const Case cases[] = {{0xE0, RESET_TRIGGER_VAL, 0xFF}, {0xDF, RESET_TRIGGER_VAL, 0xFF},
                        {0x10, RESET_TRIGGER_VAL, 0x30}, {0x10, RESET_KEY_TRIGGER_VAL, 0x10}};
  for (const Case& c : cases) {
    gBaseConfig.triggerVal = c.before;
    gInterruptOKFlag = gInterruptOKFlagFeedBack = 1;
    resetAlgo(c.mode);
    EXPECT_EQ(gBaseConfig.triggerVal, c.after);
    EXPECT_EQ(gInterruptOKFlag, c.mode == RESET_TRIGGER_VAL ? 0 : 1);
  }
  EXPECT_NE(log_text().find("TFP_NZ: FP_REQUEST_RESET_ALGO triggerVal [0x30]"), std::string::npos);
  triggerKeyDel = 4;
  setInteruptConvergenceTime(123456);
  EXPECT_EQ(g_last_set_irq_time, 123456);
  // Recording a new arming time also restarts the key calibration count.
  EXPECT_EQ(triggerKeyDel, 0);
  EXPECT_NE(log_text().find("interrupt build time 123456"), std::string::npos);
}

TEST_F(TriggerTest, KeyModeTwins) {
  // Not armed: a multiple of 3 only counts on.
  gBaseConfig.keyTriggerVal = 0x80;
  triggerKeyDel = 3;
  tfp_calibrateKeyTrigger();
  EXPECT_EQ(triggerKeyDel, 4);
  EXPECT_EQ(gBaseConfig.keyTriggerVal, 0x80);
  // Armed: it lowers the key value.
  triggerKeyDel = 6;
  // A nonzero arming time is what counts as armed. With the count at 6, a multiple of 3, the value
  // drops by 4 from 0x80 to 0x7C and the count restarts at 0, as logged, before it goes up to 1.
  g_last_set_irq_time = now();
  tfp_calibrateKeyTrigger();
  EXPECT_EQ(triggerKeyDel, 1);
  EXPECT_EQ(gBaseConfig.keyTriggerVal, 0x7C);
  EXPECT_NE(log_text().find("tfp_calibrateKeyTrigger=0x7c 0"), std::string::npos) << log_text();
  // Once the key interrupt is confirmed, calibration stops altogether: even the count stays at 1.
  gKeyInterruptOKFlag = 1;
  tfp_calibrateKeyTrigger();
  EXPECT_EQ(triggerKeyDel, 1);
  // The one-time raise of the key value needs no convergence.
  gKeyInterruptOKFlag = 0;
  g_last_set_irq_time = now();
  // Exactly 1000 ms after arming is already enough for the key raise, from 0x7C to 0x7F.
  l4host::clock::advance_ns(1'000'000'000ull);
  tfp_convergenceKeyFlag();
  EXPECT_EQ(gKeyInterruptOKFlagFeedBack, 1);
  EXPECT_EQ(gBaseConfig.keyTriggerVal, 0x7F);
  // The same arming time serves again: with the feedback flag now set, this second call confirms
  // the interrupt and lowers the value by 1.
  tfp_convergenceKeyFlag();
  EXPECT_EQ(gKeyInterruptOKFlag, 1);
  EXPECT_EQ(gBaseConfig.keyTriggerVal, 0x7E);
}

TEST_F(TriggerTest, InterruptCheckUp) {
  sensorhost::Chip96Config cfg;
  // The threshold lies between the two stored values, so the finger value 0xA0 fires and the key
  // value 0x80 does not. Both reach the chip unchanged, without the 3 taken off or the offset
  // added when arming.
  cfg.threshold = 0x90;
  probed(cfg);
  gBaseConfig.triggerVal = 0xA0;
  gBaseConfig.keyTriggerVal = 0x80;
  const int64_t t0 = now();
  EXPECT_EQ(InterruptCheckUp(0), GR_IS_FINGER);
  EXPECT_EQ(armed_byte(*chip), 0xA0);
  EXPECT_GE(now() - t0, 100);
  EXPECT_EQ(InterruptCheckUp(1), GR_NOT_FINGER);
  EXPECT_EQ(armed_byte(*chip), 0x80);
  EXPECT_NE(log_text().find("InterruptCheckUp tVal 80\n"), std::string::npos);
}

}  // namespace
}  // namespace fp_server_test
