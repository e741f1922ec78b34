// Interrupt trigger tuning of the second TA.
#include "tfp_trigger.h"

#include "tessmark_sensor.h"
#include "tfp_device.h"
#include "tfp_log.h"
#include "tfp_utils.h"

// Tunes the sensor's interrupt trigger values from what happens after arming. Long quiet raises a
// value, repeated no-finger results lower it, and the OK flag marks calibration as done. The image
// trigger and the key trigger have separate flags, counters and values but share the arming time
// and the test offset. Arming must record its time first, because the quiet test depends on it.
int64_t g_last_set_irq_time = 0;
int32_t gInterruptOKFlag = 0;
int32_t gInterruptOKFlagFeedBack = 0;
int32_t triggerDel = 0;
int32_t g_mis_reportt_irq = 0;
uint8_t g_check_irq_offset = 0;
int32_t gKeyInterruptOKFlag = 0;
int32_t gKeyInterruptOKFlagFeedBack = 0;
int32_t triggerKeyDel = 0;

namespace {

constexpr int64_t kQuietMs = 1000;  // an interrupt sooner than this after arming is "quick"
constexpr int kFalseInterruptsMax = 5;

int64_t uptime() { return int64_t(tfp_get_uptime()); }

// Raised values stop at 255; lowered ones stop at 0, since a value that
// wrapped around would be the most sensitive one and fire without end.
uint8_t raised(uint8_t v, int by) { return uint8_t(v + by > 255 ? 255 : v + by); }
uint8_t lowered(uint8_t v, int by) { return uint8_t(v < by ? 0 : v - by); }

// Step 4 on one set of flags and value.
void feedback_step(int32_t* ok, int32_t* feedback, uint8_t* value) {
  // From cleared flags, the first call raises the value by 3 and the second lowers it by 1 and
  // sets ok: 0x40 becomes 0x43, then 0x42. After that, calls change nothing until the flags are
  // cleared.
  if (*ok == 0 && *feedback == 1) {
    *ok = 1;
    *value = lowered(*value, 1);
  } else if (*feedback == 0) {
    *feedback = 1;
    *value = raised(*value, 3);
    tfp_log("back data the triggerVal %x\n", *value);
  }
}

bool quiet_since_arming() {
  // A time of 0 means that nothing has been armed yet, which must not pass for a long quiet
  // period.
  return g_last_set_irq_time != 0 && uptime() - g_last_set_irq_time >= kQuietMs;
}

// One no-finger step of a calibration counter: answers the counter before
// the step, or 0 when the value was lowered.  `may_lower` false only counts on.
int32_t no_finger_step(int32_t* counter, int32_t feedback, uint8_t* value, bool may_lower) {
  // From 0 the counter runs 1, 2, 3, so the fourth call lowers the value and sets the counter to
  // 1; after that every third call lowers it.
  const int32_t before = *counter;
  if (*counter % 3 != 0) {
    ++*counter;
  } else if (*counter == 0) {
    *counter = 1;
  } else if (!may_lower) {
    ++*counter;
  } else {
    *counter = 1;
    if (feedback == 1) {
      *value = lowered(*value, 1);
      // The offset is one more than the amount lowered, so a later test arms just above the old
      // value: 0x40 drops to 0x3F and is tested at 0x41. The larger step gives 0x3C + 5, also
      // 0x41.
      g_check_irq_offset = 2;
    } else {
      *value = lowered(*value, 4);
      g_check_irq_offset = 5;
    }
    return 0;
  }
  return before;
}

}  // namespace

int32_t tfp_devSetInterrupMode(int32_t mode) {
  const bool tested = mode < 0;
  // A negative mode asks for a test and carries the real mode minus 1000. A test arms at the
  // raised value and leaves the arming time alone; normal arming uses 3 below the base, such as
  // 0x3D for 0x40.
  if (tested) mode += 1000;
  const uint8_t base = mode == CHIP_KEY_MODE ? gBaseConfig.keyTriggerVal : gBaseConfig.triggerVal;
  const uint8_t value = tested ? raised(base, g_check_irq_offset) : lowered(base, 3);
  tfp_log("tessmark_config_interrupt 0x%02x, mode = [%d]", value, mode);
  const int32_t r = tessmark_config_interrupt(value, mode);
  if (!tested) {
    if (r == 0) g_last_set_irq_time = uptime();
  } else {
    tfp_mdelay(100);
    if (tessmark_check_trigger_status() != 1) {
      tfp_log("[checkIrq] tessmark_check_trigger_status no irq, mode = %d", mode);
      resetAlgo(mode == CHIP_KEY_MODE ? RESET_KEY_TRIGGER_VAL : RESET_TRIGGER_VAL);
    }
  }
  tessmark_spi_close();
  return r;
}

void resetAlgo(int32_t mode) {
  // Other modes change nothing. Clearing both flags restarts calibration from a value 0x20 higher,
  // capped at 0xFF; 0xDF is the last value that fits without the cap.
  if (mode != RESET_TRIGGER_VAL) return;
  gInterruptOKFlag = 0;
  gInterruptOKFlagFeedBack = 0;
  gBaseConfig.triggerVal = gBaseConfig.triggerVal > 0xDF ? 0xFF : uint8_t(gBaseConfig.triggerVal + 0x20);
  tfp_log("TFP_NZ: FP_REQUEST_RESET_ALGO triggerVal [0x%02x]", gBaseConfig.triggerVal);
}

void setInteruptConvergenceTime(int64_t time_ms) {
  g_last_set_irq_time = time_ms;
  triggerKeyDel = 0;
  tfp_log("interrupt build time %lld", (long long)time_ms);
}

void tfp_tuneBeforeCapture() {
  if (!quiet_since_arming() || gBgImg.caliPara.nConvergenceFlag != 1) return;
  feedback_step(&gInterruptOKFlag, &gInterruptOKFlagFeedBack, &gBaseConfig.triggerVal);
}

// Returns true when no finger was there. time_ms must come from the same clock as the arming time,
// since the two are subtracted.
bool tfp_tuneAfterDecision(int32_t decision, int64_t time_ms) {
  const bool no_finger = decision == 0;
  if (gBgImg.caliPara.nConvergenceFlag >= 1 && gInterruptOKFlag == 0) {
    if (!no_finger) {
      g_mis_reportt_irq = 0;
      triggerDel = 0;
      return false;
    }
    const int32_t shown =
        no_finger_step(&triggerDel, gInterruptOKFlagFeedBack, &gBaseConfig.triggerVal, true);
    tfp_log("calibrating, IRQ = 0x%02x, triggerDel = %d", gBaseConfig.triggerVal, shown);
  }
  if (no_finger && time_ms - g_last_set_irq_time < kQuietMs) {
    // A false interrupt: it fired, and no finger was there.
    if (gInterruptOKFlag == 0) {
      // Quick interrupts count only once calibration is done. The sixth in a row clears the flags,
      // so calibration starts again from the current value.
      g_mis_reportt_irq = 0;
    } else if (++g_mis_reportt_irq > kFalseInterruptsMax) {
      g_mis_reportt_irq = 0;
      tfp_log("[checkIrq] mis reportt irq, goto reset trigger.");
      gInterruptOKFlag = 0;
      gInterruptOKFlagFeedBack = 0;
    }
    return true;
  }
  g_mis_reportt_irq = 0;
  if (!no_finger) triggerDel = 0;
  return no_finger;
}

void tfp_convergenceKeyFlag() {
  if (!quiet_since_arming()) return;
  feedback_step(&gKeyInterruptOKFlag, &gKeyInterruptOKFlagFeedBack, &gBaseConfig.keyTriggerVal);
}

void tfp_calibrateKeyTrigger() {
  if (gKeyInterruptOKFlag != 0) return;
  // Until an arming time is set, the counter only advances and the key value is not lowered.
  const int32_t shown = no_finger_step(&triggerKeyDel, gKeyInterruptOKFlagFeedBack,
                                       &gBaseConfig.keyTriggerVal, g_last_set_irq_time != 0);
  tfp_log("tfp_calibrateKeyTrigger=0x%x %d", gBaseConfig.keyTriggerVal, shown);
}

GR_MOVE_FLAG InterruptCheckUp(int32_t mode) {
  const bool key = mode == CHIP_KEY_MODE;
  const uint8_t value = key ? gBaseConfig.keyTriggerVal : gBaseConfig.triggerVal;
  tfp_log("InterruptCheckUp tVal %x\n", value);
  const int r = tessmark_wait_finger_up(value, key ? 40 : 100, mode);
  // Only the low byte of the result decides, so 0x100 would count as no finger.
  return (r & 0xFF) != 0 ? GR_IS_FINGER : GR_NOT_FINGER;
}

// The trigger values in gBaseConfig keep their tuned state; only the flags, counters, offset and
// arming time are cleared.
void tfp_trigger_reset() {
  g_last_set_irq_time = 0;
  gInterruptOKFlag = gInterruptOKFlagFeedBack = 0;
  triggerDel = g_mis_reportt_irq = 0;
  g_check_irq_offset = 0;
  gKeyInterruptOKFlag = gKeyInterruptOKFlagFeedBack = triggerKeyDel = 0;
}
