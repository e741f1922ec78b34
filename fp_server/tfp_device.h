// The second TA's sensor device layer: frames in host order, the gain and
// trigger calibration of the initialisation, the background calibration
// from a stable empty frame, stable finger frames with the decision finger
// or no finger, and the finger-up check.  Frames are 96 x 96 16-bit
// little-endian words (18432 bytes, 2-byte aligned).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "quillon_calib_record.h"
#include "quillon_result.h"

// The TA's reply codes of sensor and capture outcomes.
enum DeviceError {
  DE_SUCCESS = 0,
  DE_NOT_FINGER = 128,
  DE_FAILED = 129,
  DE_BAD_PARAM = 130,
  DE_IO_ERROR = 131,
  DE_OPEN_FAILED = 132,
  DE_CANCELED = 133,
  DE_LOW_QUALITY = 134,
  DE_LOW_COVER = 135,
  DE_HIGH_OVERLAY = 136,
  DE_NOT_MOVE = 137,
  DE_MOVE_FAST = 138,
  DE_MOVE_LEFT = 139,
  DE_MOVE_RIGHT = 140,
  DE_MOVE_UP = 141,
  DE_MOVE_DOWN = 142,
  DE_FINGER_UP = 143,
  DE_FINGER_DOWN = 144,
  DE_FINGER_DOWN_LIFT = 145,
  DE_FFT_FINGER = 146,
  DE_TOO_FAST = 147,
};

constexpr int TFP_IMG_ROWS = 96;
constexpr int TFP_IMG_COLS = 96;
constexpr uint32_t TFP_IMG_BYTES = TFP_IMG_ROWS * TFP_IMG_COLS * 2;

// Two words kept for later use.
struct tfp_ext_t {
  uint32_t rsv[2];
};

// The device configuration the initialisation fills.
struct tfp_config_t {
  uint16_t devID;             // 0x96 after the initialisation
  uint8_t triggerVal;         // trigger value of the normal finger-detect mode
  uint8_t keyTriggerVal;      // trigger value of the key mode
  uint8_t refBaseTriggerVal;  // value found by the trigger calibration (0: none)
  uint8_t wgAgc;              // gain of every finger and background frame
  uint16_t bgMeanVal;         // mean level of the background at wgAgc
  uint8_t navAgc;             // not used; 0
  tfp_ext_t extData;          // not used; 0
};

// The calibration's working record: the same fields and the stable
// background of the gain being tried.
struct tfp_adjust_t {
  uint16_t devID;
  uint8_t triggerVal;
  uint8_t keyTriggerVal;
  uint8_t refBaseTriggerVal;
  uint8_t wgAgc;
  uint16_t bgMeanVal;
  uint8_t navAgc;
  tfp_ext_t extData;
  uint16_t bgImgBuf[TFP_IMG_BYTES / 2];
};

// The background record; the algorithm's calibration record follows the two
// words, as preprocessing requires.
struct tfp_bgImg_t {
  int32_t isready;  // 1 once the background calibration is built
  int32_t calType;  // handed to and updated by preprocessing
  calibrationPara caliPara;
  uint16_t buffer[TFP_IMG_BYTES / 2];     // background frame of the initialisation
  uint16_t bufferNav[TFP_IMG_BYTES / 2];  // not used here
};
static_assert(offsetof(tfp_bgImg_t, calType) == 4);
static_assert(offsetof(tfp_bgImg_t, caliPara) == 8);

extern tfp_config_t gBaseConfig;
extern tfp_bgImg_t gBgImg;

// Image saving (set by the dispatcher, 0 at start), the count that numbers
// the saved frames (none saved from 10000 on), and the dispatcher's request
// to refresh the background at the next finger-up check.
extern int32_t IS_NEED_SAVE_IMG;
extern uint32_t sStableImgCnt;
extern int32_t esd_maybe_need_update_bgimg;

// One frame in host order; the buffer is left as it was when both tries
// fail (DE_IO_ERROR).  Gain and time-out are not used.
int32_t readOneFrame(uint8_t* buf, uint8_t gain, int32_t timeout);
int32_t configAGC(uint8_t gain);
int32_t tfp_devReadOneImage(uint8_t* buf);

// Probe, gain and trigger calibration: 0, or -1 with gBaseConfig and the
// record untouched.
int32_t tfp_devInit(tfp_bgImg_t* bg);
int32_t tfp_calcMean(uint8_t gain, tfp_adjust_t* adjust);
// A stable empty frame: 0, DE_BAD_PARAM, a read's or gain's code, or -1
// when 11 frames gave no stable pair or the frames cannot be allocated.
int32_t getStableBgImage(uint8_t* buf, uint8_t gain);
int32_t tfp_devGetBgImage(tfp_bgImg_t* bg);

int32_t getCheckStableImage(uint8_t* buf, uint8_t gain, int32_t diff_limit, int32_t cover_limit);
int32_t tfp_devReadFingerImage(uint8_t* buf, int32_t enrol);
int32_t fingerImageDetect(uint8_t* buf);
int32_t tfp_devCheckFingerUp(uint8_t* buf);
void updateBgImgIfNeed(uint8_t* buf);
// The result of a quality judgement: GainQua's answer and quality.
int32_t tfp_qualityResult(GR_UNUSUAL_U answer, int32_t nQua);

// Kept without a caller in the TA.
int32_t tfp_devDeinit();
int32_t readNavFrame(uint8_t* buf, int32_t by_lines);
int32_t tfp_devReadUnStableImage(uint8_t* buf);
int32_t getStableFingerImage(uint8_t* buf, uint8_t gain);
int32_t tfp_devReadStableFingerImage(uint8_t* buf);

// Tests: back to the state at start.
void tfp_device_reset();
