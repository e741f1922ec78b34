// Interrupt trigger tuning of the second TA: arming the interrupt for a
// mode, and keeping the trigger value tuned around each finger capture.
#pragma once

#include <stdint.h>

#include "quillon_result.h"

extern int64_t g_last_set_irq_time;  // uptime (ms) of the last arming; 0: not armed
extern int32_t gInterruptOKFlag;
extern int32_t gInterruptOKFlagFeedBack;
extern int32_t triggerDel;
extern int32_t g_mis_reportt_irq;
extern uint8_t g_check_irq_offset;
extern int32_t gKeyInterruptOKFlag;
extern int32_t gKeyInterruptOKFlagFeedBack;
extern int32_t triggerKeyDel;

enum reset_algo_mode {
  RESET_TRIGGER_VAL = 0,
  RESET_KEY_TRIGGER_VAL = 1,
};

// Arms the interrupt for `mode`; a negative mode is a tested arming of
// mode + 1000.  The configuration's result.
int32_t tfp_devSetInterrupMode(int32_t mode);
void resetAlgo(int32_t mode);
void setInteruptConvergenceTime(int64_t time_ms);

// The tuning before a capture, and after its decision (0: no finger) taken
// at `time_ms`; the latter answers whether the capture counts as no finger.
void tfp_tuneBeforeCapture();
bool tfp_tuneAfterDecision(int32_t decision, int64_t time_ms);

// Key-mode twins.
void tfp_convergenceKeyFlag();
void tfp_calibrateKeyTrigger();
GR_MOVE_FLAG InterruptCheckUp(int32_t mode);

// Tests: back to the state at start.
void tfp_trigger_reset();
