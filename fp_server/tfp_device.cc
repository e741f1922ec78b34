// The second TA's sensor device layer.
#include "tfp_device.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "quillon_image.h"
#include "quillon_presence.h"
#include "quillon_preprocess.h"
#include "quillon_quality.h"
#include "tessmark_sensor.h"
#include "tfp_file.h"
#include "tfp_log.h"
#include "tfp_measure.h"
#include "tfp_trigger.h"
#include "tfp_utils.h"

// Takes the sensor from calibration to finger decisions. tfp_devInit searches for a gain and
// stores it in gBaseConfig, then tfp_devGetBgImage turns the background frame into calibration
// data; both come before any finger read. The later functions capture at that gain and judge
// frames against gBgImg directly, whichever record the first two were given. Configuration,
// background, frame buffers and save counters are shared without locking, so calls must not
// overlap.
tfp_config_t gBaseConfig;
tfp_bgImg_t gBgImg;
int32_t IS_NEED_SAVE_IMG = 0;
// Numbers the saved frames of several folders together, so the numbers within one folder can have
// gaps.
uint32_t sStableImgCnt = 0;
// A one-shot request, consumed by tfp_devCheckFingerUp when it still sees a finger.
int32_t esd_maybe_need_update_bgimg = 0;

namespace {

constexpr const char* kRoot = "tessmark";
// The gain search in tfp_devInit steers the background mean towards this value, taking the mean to
// fall as the gain rises.
constexpr int kBgMeanTarget = 1920;
constexpr int kBgDiffLimit = 80;
constexpr int kBgFramesMax = 11;
constexpr int kNotFingerDownFrames = 5;  // CALI_NOTFINGERDOWNFRAMESTHRE
constexpr uint32_t kSaveCountMax = 10000;
constexpr int kDetectSavesMax = 20;

// The frame of the last read, as the sensor sent it.
alignas(2) uint8_t s_read_frame[TFP_IMG_BYTES];
// The working record of the calibration.
tfp_adjust_t s_adjust;
// Frames of the stable finger search.
alignas(2) uint8_t s_f1[TFP_IMG_BYTES], s_f2[TFP_IMG_BYTES], s_f3[TFP_IMG_BYTES];
int s_detect_saves = 0;

uint64_t uptime() { return tfp_get_uptime(); }

// The frame must be 2-byte aligned, which is why the static buffers carry alignas(2); buffers
// passed in by callers need the same.
uint16_t* words(uint8_t* frame) { return reinterpret_cast<uint16_t*>(frame); }

GR_MOVE_FLAG finger_down(uint8_t* frame) {
  return isFingerDown(words(frame), &gBgImg.caliPara, gBgImg.calType, kNotFingerDownFrames);
}
bool is_finger(uint8_t* frame) { return finger_down(frame) == GR_IS_FINGER; }

uint16_t mean(const uint8_t* frame) { return computeImgMeanVar(frame, TFP_IMG_BYTES); }

void make_dir(const char* path) { tfp_file_mkdir(path); }

// Saves a frame as "<dir>/<count>.bmp" while saving is on and the count is
// below its limit; every saved frame raises the count.
void save_counted(const char* dir, const uint8_t* frame) {
  // File numbers run from 00000 to 09999; after that nothing is saved until tfp_devReadFingerImage
  // or tfp_device_reset sets the count back.
  if (!IS_NEED_SAVE_IMG || sStableImgCnt >= kSaveCountMax) return;
  char path[128];
  snprintf(path, sizeof path, "%s/%05u.bmp", dir, unsigned(sStableImgCnt));
  fp_SaveGrayBmpFile(path, frame, TFP_IMG_ROWS, TFP_IMG_COLS, 12);
  ++sStableImgCnt;
}

void preprocess(uint8_t* frame) {
  preProcess(words(frame), int32_t(TFP_IMG_BYTES), &gBgImg.caliPara, 1, &gBgImg.calType, 700);
}

// GainQua on the quantised image of the last preprocessing.
GR_UNUSUAL_U judge_quality(int32_t* nQua, int32_t* nValid) {
  quillonImage img{};
  img.buffer = gBgImg.caliPara.frameNum1 < 11 ? gBgImg.caliPara.sito_col_Bmp : gBgImg.caliPara.dataBmp;
  img.layout.width = TFP_IMG_COLS;
  img.layout.height = TFP_IMG_ROWS;
  img.layout.bits = 8;
  img.layout.channels = 1;
  img.layout.format = 0;
  img.ability = 1;
  img.CT = 1;
  return GainQua(&img, gBgImg.caliPara.diffBmp, nQua, nValid);
}

// The darker of F2 and F3 (F3 read now): its label, or the read's code as a
// negative number minus 1000.
int32_t darker_of_second_and_third(uint8_t** out, int read_tag) {
  const int32_t r = readOneFrame(s_f3, 0, 0);
  if (r != 0) {
    tfp_log("readOneFrame failed %d", read_tag);
    // Keeps failures apart from the positive labels 2 and 3: a code of 5 travels as -1005, and the
    // caller recovers it with -(label + 1000). This holds for codes above -1000.
    return -1000 - r;
  }
  // The lower mean counts as darker; on a tie the newer F3 is taken.
  if (mean(s_f2) < mean(s_f3)) {
    *out = s_f2;
    return 2;
  }
  *out = s_f3;
  return 3;
}

}  // namespace

// The gain arguments are ignored, so the caller must set the gain with configAGC first. A failed
// read is retried once, and any remaining failure is answered as DE_IO_ERROR.
int32_t readOneFrame(uint8_t* buf, uint8_t, int32_t) {
  if (!buf) return DE_BAD_PARAM;
  const uint64_t t0 = uptime();
  int32_t r = tessmark_read_image(s_read_frame);
  if (r != 0) r = tessmark_read_image(s_read_frame);
  tfp_log("%s spend %llu ms, ret = %d", "readOneFrame", (unsigned long long)(uptime() - t0), r);
  // A failed read leaves the caller's frame as it was: the static buffer
  // then holds a partial or stale frame.
  if (r != 0) return DE_IO_ERROR;
  convertBe2LeBit16(buf, s_read_frame, TFP_IMG_ROWS, TFP_IMG_COLS);
  return 0;
}

int32_t configAGC(uint8_t gain) {
  const uint64_t t0 = uptime();
  const int32_t r = tessmark_config_agc(gain);
  tfp_log("%s agc = 0x%02x, spend %llu ms, ret = %d", "configAGC", gain,
          (unsigned long long)(uptime() - t0), r);
  return r;
}

int32_t tfp_devReadOneImage(uint8_t* buf) {
  int32_t r = configAGC(gBaseConfig.wgAgc);
  if (r != 0) {
    tfp_log("tfp_devCheckFinger configAGC: failed(%d)", r);
    return DE_IO_ERROR;
  }
  r = readOneFrame(buf, gBaseConfig.wgAgc, 0);
  if (r != 0) {
    tfp_log("tfp_devCheckFinger read image: failed(%d)", r);
    return r;
  }
  return 0;
}

// The record changes only when a stable background was found, so its gain, mean and image belong
// together.
int32_t tfp_calcMean(uint8_t gain, tfp_adjust_t* adjust) {
  if (!adjust) return -1;
  if (getStableBgImage(reinterpret_cast<uint8_t*>(adjust->bgImgBuf), gain) != 0) {
    tfp_log("Get gWgAgc Read_Slice_Image failed!");
    return -1;
  }
  adjust->wgAgc = gain;
  adjust->bgMeanVal = mean(reinterpret_cast<const uint8_t*>(adjust->bgImgBuf));
  return 0;
}

// Reads frames alternately into a and b until two consecutive ones differ by at most kBgDiffLimit,
// giving up after kBgFramesMax reads. `buf` is written only on success.
int32_t getStableBgImage(uint8_t* buf, uint8_t gain) {
  tfp_log("getStableBgImage enter...");
  if (!buf) {
    tfp_log("imagebuf is NULL");
    return DE_BAD_PARAM;
  }
  uint8_t* a = static_cast<uint8_t*>(tfp_malloc(TFP_IMG_BYTES));
  uint8_t* b = static_cast<uint8_t*>(tfp_malloc(TFP_IMG_BYTES));
  // Stays -1 when an allocation fails or no two frames agree; a failing sensor call replaces it
  // with its own code.
  int32_t result = -1;
  if (a && b) {
    for (int n = 1; n <= kBgFramesMax; ++n) {
      uint8_t* dst = n % 2 ? a : b;
      // Odd reads go to a, so the gain is set again before every second frame.
      if (dst == a) {
        // A background learned at another gain than asked would be wrong.
        const int32_t g = configAGC(gain);
        if (g != 0) {
          result = g;
          break;
        }
      }
      const int32_t r = readOneFrame(dst, gain, 0);
      if (r != 0) {
        tfp_log("readOneFrame failed after %d images", n - 1);
        result = r;
        break;
      }
      // b is still uninitialised after the first read.
      if (n < 2) continue;
      const int32_t d = imageDvalue(a, b, int32_t(TFP_IMG_BYTES));
      tfp_log("getStableBgImage: score[%d], score upper limit %d", d, kBgDiffLimit);
      if (d <= kBgDiffLimit) {
        // With an odd n, b is the older frame of the pair, which is acceptable because the two
        // were just found to agree.
        memcpy(buf, b, TFP_IMG_BYTES);
        result = 0;
        break;
      }
      if (n == kBgFramesMax) tfp_log("StableBgImage: Can not get stable image...after %d images", n);
    }
  }
  tfp_free(a);
  tfp_free(b);
  tfp_log("getStableBgImage exit");
  return result;
}

// Finds by bisection the gain whose background mean lies near kBgMeanTarget, then calibrates the
// trigger level and publishes both.
int32_t tfp_devInit(tfp_bgImg_t* bg) {
  tfp_log(" %s \n", "InitDevice");
  if (tessmark_reg_init() != 0) {
    tfp_log("InitDevice() failed!");
    return -1;
  }
  tfp_log("start adjust agc ... ");
  if (!bg) return -1;
  tfp_adjust_t& adj = s_adjust;
  memset(&adj, 0, sizeof adj);
  if (tfp_calcMean(0xE0, &adj) != 0) {
    tfp_log("Adjust agc: An error occurred! Adjust failed! ");
    tfp_log("calibrate_agc failed");
    return -1;
  }
  int low = 0xE0, high = 0xFF;
  // The probe at 0xE0 picks the half to search: a mean below the target means the gain is too
  // high, so the lower range is taken.
  if (adj.bgMeanVal < kBgMeanTarget) {
    low = 0xA0;
    high = 0xDF;
  }
  tfp_log("AGC adjust range: [%x - %x]", low, high);
  int iterations = 0;
  int chosen = low;
  while (low <= high) {
    tfp_log("curr adjust range: [%x - %x]", low, high);
    ++iterations;
    // Neighbouring bounds must end the loop: with 0xE0 and 0xE1 the middle is 0xE0 again, and low
    // would never move. Taking low avoids a gain already measured below the target.
    if (high - low <= 1) {
      chosen = low;
      break;
    }
    const uint8_t mid = uint8_t((low + high) / 2);
    if (tfp_calcMean(mid, &adj) != 0) {
      tfp_log("calibrate_agc failed");
      return -1;
    }
    tfp_log("AGC adjust mean[%d]", adj.bgMeanVal);
    if (adj.bgMeanVal == kBgMeanTarget) {
      chosen = mid;
      break;
    }
    // From 0xE0 to 0xFF the first middle is 0xEF. A mean under 1920 leaves 0xE0 to 0xEF, a higher
    // one 0xEF to 0xFF, where 0xF7 is tried next.
    if (adj.bgMeanVal < kBgMeanTarget) high = mid;
    else low = mid;
  }
  // Measured again because the last gain tried may not be the chosen one; the record must hold the
  // mean and background of the gain that is kept.
  if (tfp_calcMean(uint8_t(chosen), &adj) != 0) {
    tfp_log("calibrate_agc failed");
    return -1;
  }
  tfp_log("adjust result: wgAgc[%x], bgMeanVal[%d], iterator[%d]", adj.wgAgc, adj.bgMeanVal, iterations);

  adj.devID = 0x96;
  const uint8_t found = uint8_t(tessmark_interrupt_calibrate(CHIP_NORMAL_INTER_MODE));
  adj.refBaseTriggerVal = found;
  // The trigger sits 0x20 above the calibrated base, so 0x50 gives 0x70 and 0xDF gives 0xFF. A
  // larger base would overflow the byte, so it gets 0xFF, as does a base of 0.
  adj.triggerVal = adj.keyTriggerVal = found == 0 || found > 0xDF ? 0xFF : uint8_t(found + 0x20);
  adj.navAgc = 0;
  adj.extData.rsv[0] = adj.extData.rsv[1] = 0;

  // Published only now that every fallible step has passed, so a failed init leaves the previous
  // configuration and the caller's background untouched.
  gBaseConfig.devID = adj.devID;
  gBaseConfig.triggerVal = adj.triggerVal;
  gBaseConfig.keyTriggerVal = adj.keyTriggerVal;
  gBaseConfig.refBaseTriggerVal = adj.refBaseTriggerVal;
  gBaseConfig.wgAgc = adj.wgAgc;
  gBaseConfig.bgMeanVal = adj.bgMeanVal;
  gBaseConfig.navAgc = adj.navAgc;
  gBaseConfig.extData = adj.extData;
  memcpy(bg->buffer, adj.bgImgBuf, TFP_IMG_BYTES);
  return 0;
}

// Expects bg->buffer to hold the background frame already, as tfp_devInit leaves it, and computes
// the calibration afresh on each call.
int32_t tfp_devGetBgImage(tfp_bgImg_t* bg) {
  if (!bg) return DE_BAD_PARAM;
  if (IS_NEED_SAVE_IMG) {
    char path[128];
    snprintf(path, sizeof path, "%s/B", kRoot);
    make_dir(path);
    snprintf(path, sizeof path, "%s/B/bg.bmp", kRoot);
    fp_SaveGrayBmpFile(path, reinterpret_cast<const uint8_t*>(bg->buffer), TFP_IMG_ROWS, TFP_IMG_COLS, 12);
  }
  // Must be 0 during preProcess so that the frame is taken as the background; it is set to 1
  // afterwards for the finger frames that follow.
  bg->calType = 0;
  tfp_log("loadCalibrationParameter failed, go to preProcess");
  preProcess(bg->buffer, int32_t(TFP_IMG_BYTES), &bg->caliPara, 1, &bg->calType, 700);
  tfp_log("preProcess Done");
  bg->isready = 1;
  bg->calType = 1;
  tfp_log("bgImg calType %d", bg->calType);
  return 0;
}

// Picks one of up to three frames. The first or second wins at once when its cover reaches
// cover_limit; otherwise their difference, their means and the finger check decide, and a third is
// read only if those settle nothing. `label` names the choice for the log and carries a failed
// third read.
int32_t getCheckStableImage(uint8_t* buf, uint8_t gain, int32_t diff_limit, int32_t cover_limit) {
  if (!buf) {
    tfp_log("imagebuf is NULL");
    return DE_BAD_PARAM;
  }
  int32_t r = configAGC(gain);
  if (r != 0) {
    tfp_log("configAGC failed %d", r);
    return DE_IO_ERROR;
  }
  uint8_t* out = nullptr;
  int32_t label = 0;
  const int16_t* plane = gBgImg.caliPara.B;

  r = readOneFrame(s_f1, gain, 0);
  if (r != 0) {
    tfp_log("readOneFrame failed %d", 1224);
    return r;
  }
  const int32_t cover1 = tfp_calc_cover(s_f1, plane);
  tfp_log("readOneFrame cover_1 = %d", cover1);
  if (cover1 >= cover_limit) {
    out = s_f1;
    label = 1;
  }
  if (!out) {
    r = readOneFrame(s_f2, gain, 0);
    if (r != 0) {
      tfp_log("readOneFrame failed %d", 1238);
      return r;
    }
    const int32_t cover2 = tfp_calc_cover(s_f2, plane);
    tfp_log("readOneFrame cover_2 = %d", cover2);
    if (cover2 >= cover_limit) {
      out = s_f2;
      label = 2;
    }
  }
  if (!out) {
    const int32_t d = imageDvalue(s_f1, s_f2, int32_t(TFP_IMG_BYTES));
    tfp_log("imageDvalue score = %d", d);
    const uint16_t m1 = mean(s_f1), m2 = mean(s_f2);
    // With a diff_limit of 80, a difference of 50 counts as stable, 200 goes to the looser choice
    // by mean below, and 450 ends here as no finger.
    if (d > 400 && d > diff_limit) {
      tfp_log("StableBgImage: Can not get stable image!");
      return DE_NOT_FINGER;
    }
    int read_tag = 0;
    if (d <= diff_limit) {
      // The first frame is at least as dark; it is taken if the lighter second one already counts
      // as a finger.
      if (m1 <= m2) {
        if (is_finger(s_f2)) {
          out = s_f1;
          label = 1;
        } else {
          out = s_f2;
          label = 0;
        }
      } else if (is_finger(s_f1)) {
        out = s_f2;
        label = 2;
      } else if (is_finger(s_f2)) {
        // Only the second frame counts as a finger though the first is lighter, so a third read
        // settles it.
        read_tag = 1273;
      } else {
        out = s_f2;
        label = 0;
      }
    } else if (m1 <= m2) {
      out = s_f1;
      label = 1;
    } else if (is_finger(s_f1)) {
      out = s_f2;
      label = 2;
    } else {
      read_tag = 1322;
    }
    if (read_tag) {
      label = darker_of_second_and_third(&out, read_tag);
      // Undoes the packing of darker_of_second_and_third, giving back the code of readOneFrame.
      if (label < 0) return -(label + 1000);
    }
  }
  // The only write to `buf`: every earlier return leaves the caller's frame as it was.
  memcpy(buf, out, TFP_IMG_BYTES);
  tfp_log("%s exit with buf%d", "getCheckStableImage", label);
  return 0;
}

// Captures one frame, lets isFingerDown judge it, lets tfp_is_finger overrule that once the
// calibration has converged, and feeds the decision to the trigger tuning. tfp_tuneBeforeCapture
// has to come before the read and tfp_tuneAfterDecision after the final verdict.
int32_t tfp_devReadFingerImage(uint8_t* buf, int32_t enrol) {
  if (!buf) {
    tfp_log("imagebuf is NULL");
    return DE_BAD_PARAM;
  }
  char dir[64], sub[96];
  snprintf(dir, sizeof dir, "%s/FingerImg", kRoot);
  if (IS_NEED_SAVE_IMG) {
    make_dir(dir);
    for (const char* name : {"checkint-not_finger", "notfinger", "isfingerdown", "FFTfingerdown"}) {
      snprintf(sub, sizeof sub, "%s/%s", dir, name);
      make_dir(sub);
    }
    // Numbering restarts at 0, so saving goes on over the oldest files instead of stopping at the
    // limit.
    if (sStableImgCnt > 9999) sStableImgCnt = 0;
  }
  tfp_tuneBeforeCapture();
  // Enrolment accepts a frame at once only at a cover of 93 instead of 75, but tolerates a frame
  // difference of 120 instead of 80.
  const int32_t r = enrol == 1 ? getCheckStableImage(buf, gBaseConfig.wgAgc, 120, 93)
                               : getCheckStableImage(buf, gBaseConfig.wgAgc, 80, 75);
  if (r != 0) {
    // No decision exists on this path, so the tuning after it is skipped and g_last_set_irq_time
    // keeps its value.
    triggerDel = 0;
    tfp_log("readOneFrame failed %d", 1008);
    return r;
  }
  const int32_t converged = gBgImg.caliPara.nConvergenceFlag;
  tfp_log("Convergence = %d, InterruptOK = %d, IRQ = 0x%02x", converged, gInterruptOKFlag,
          gBaseConfig.triggerVal);
  const uint64_t t0 = uptime();
  int32_t decision = finger_down(buf);
  tfp_log("TFP_ALGO_T isFingerDown ret = %d, time = %llums", decision,
          (unsigned long long)(uptime() - t0));
  if (converged == 1) {
    const int32_t own = tfp_is_finger(gBgImg.caliPara.B, buf, TFP_IMG_ROWS, TFP_IMG_COLS, 1);
    if (own != decision) {
      tfp_log("tfp_is_finger isFingerDown return %d", own);
      decision = own;
    }
  }
  int32_t result;
  if (decision == GR_MOVE_BAD_PARAM) {
    // No judgement could be made: never a finger.
    result = DE_FAILED;
  } else {
    tfp_tuneAfterDecision(decision, int64_t(uptime()));
    if (decision == GR_NOT_FINGER) {
      snprintf(sub, sizeof sub, "%s/notfinger", dir);
      save_counted(sub, buf);
      result = DE_NOT_FINGER;
    } else if (decision == GR_IS_FFT_FINGER) {
      // No file is written for this case, but the number is used up.
      if (IS_NEED_SAVE_IMG && sStableImgCnt < kSaveCountMax) ++sStableImgCnt;
      result = DE_FFT_FINGER;
    } else {
      snprintf(sub, sizeof sub, "%s/isfingerdown", dir);
      save_counted(sub, buf);
      result = DE_SUCCESS;
    }
  }
  g_last_set_irq_time = 0;
  return result;
}

int32_t tfp_qualityResult(GR_UNUSUAL_U answer, int32_t nQua) {
  switch (answer) {
    case GR_SUCCESS: return DE_SUCCESS;
    // Low quality is tolerated above a score of 10: nQua 10 is refused, 11 passes as success.
    case GR_LOW_QUALITY: return nQua <= 10 ? DE_LOW_QUALITY : DE_SUCCESS;
    case GR_LOW_COVER: return DE_LOW_COVER;
    case GR_HIGH_OVERLAY: return DE_HIGH_OVERLAY;
    default: return DE_FAILED;
  }
}

// One capture with the non-enrolment limits, then the finger decision, then the quality score;
// tfp_is_finger and the trigger tuning are not involved.
int32_t fingerImageDetect(uint8_t* buf) {
  const int32_t r = getCheckStableImage(buf, gBaseConfig.wgAgc, 80, 75);
  if (r != 0) return r;
  const int32_t decision = finger_down(buf);
  tfp_log("isFingerDown return %d", decision);
  if (decision == GR_NOT_FINGER) return DE_NOT_FINGER;
  if (decision == GR_MOVE_BAD_PARAM) return DE_FAILED;  // no judgement: never a finger
  if (IS_NEED_SAVE_IMG && s_detect_saves < kDetectSavesMax) {
    char dir[64], path[128];
    snprintf(dir, sizeof dir, "%s/imageDetect", kRoot);
    make_dir(dir);
    snprintf(path, sizeof path, "%s/ImageDetect-%03d.bmp", dir, s_detect_saves++);
    fp_SaveGrayBmpFile(path, buf, TFP_IMG_ROWS, TFP_IMG_COLS, 12);
  } else {
    // Reached when saving is off or 20 files exist. In the latter case this frame goes unsaved and
    // the next one starts over at 000.
    s_detect_saves = 0;
  }
  tfp_log("tarro==111====isFingerDown return %d", decision);
  // Fills the planes that judge_quality reads, so it must come first.
  preprocess(buf);
  int32_t nQua = 0, nValid = 0;
  const GR_UNUSUAL_U q = judge_quality(&nQua, &nValid);
  return tfp_qualityResult(q, nQua);
}

// Judges a frame the caller has already read. DE_NOT_FINGER is the answer for a lifted finger,
// while DE_SUCCESS means one is still there.
int32_t tfp_devCheckFingerUp(uint8_t* buf) {
  if (!buf) return DE_BAD_PARAM;
  char dir[64], sub[96];
  snprintf(dir, sizeof dir, "%s/FingerImg", kRoot);
  if (IS_NEED_SAVE_IMG) {
    make_dir(dir);
    for (const char* name : {"fingerUpFail", "fingerUpSuccess"}) {
      snprintf(sub, sizeof sub, "%s/%s", dir, name);
      make_dir(sub);
    }
  }
  int32_t answer = isFingerUp(words(buf), &gBgImg.caliPara, gBgImg.calType);
  tfp_log("isFingerUp retval = %d ", answer);
  if (gBgImg.caliPara.nConvergenceFlag == 1) {
    const int32_t own = tfp_is_finger(gBgImg.caliPara.B, buf, TFP_IMG_ROWS, TFP_IMG_COLS, 0);
    if (own != answer) {
      tfp_log("tfp_is_finger isFingerUp return %d", own);
      answer = own;
    }
  }
  if (answer == GR_NOT_FINGER) {
    snprintf(sub, sizeof sub, "%s/fingerUpSuccess", dir);
    save_counted(sub, buf);
    return DE_NOT_FINGER;
  }
  if (answer == GR_MOVE_BAD_PARAM) return DE_FAILED;  // no judgement: never a finger
  if (esd_maybe_need_update_bgimg) {
    // Cleared before the update, so one request relearns the background once.
    esd_maybe_need_update_bgimg = 0;
    updateBgImgIfNeed(buf);
  }
  snprintf(sub, sizeof sub, "%s/fingerUpFail", dir);
  save_counted(sub, buf);
  return DE_SUCCESS;
}

// Replaces the calibration in gBgImg with one learned from `buf`. The quality score afterwards is
// only logged; a zero score does not bring the old background back.
void updateBgImgIfNeed(uint8_t* buf) {
  if (!buf) return;
  // A calibration pass: the frame becomes the background.
  gBgImg.calType = 0;
  preprocess(buf);
  gBgImg.isready = 1;
  gBgImg.calType = 1;
  int32_t nQua = 0, nValid = 0;
  const GR_UNUSUAL_U q = judge_quality(&nQua, &nValid);
  tfp_log("tessmarkT:GainQua ret %d, nQua %d, nValidArea %d", q, nQua, nValid);
  if (nQua == 0 || nValid == 0) tfp_log("***********you maybe need update gBgImg***********");
}

int32_t tfp_devDeinit() { return 0; }

int32_t readNavFrame(uint8_t* buf, int32_t by_lines) {
  if (!buf) return DE_BAD_PARAM;
  int32_t r = by_lines ? tessmark_read_image_by_lines(s_read_frame) : tessmark_read_image(s_read_frame);
  // The retry reads a whole frame even if the first attempt was by lines. The gain is not set
  // here, so the sensor's current one applies.
  if (r != 0) r = tessmark_read_image(s_read_frame);
  if (r != 0) return DE_IO_ERROR;
  convertBe2LeBit16(buf, s_read_frame, TFP_IMG_ROWS, TFP_IMG_COLS);
  return 0;
}

// Judges a single frame with no stability check; an FFT finger also counts as DE_SUCCESS.
int32_t tfp_devReadUnStableImage(uint8_t* buf) {
  const int32_t r = tfp_devReadOneImage(buf);
  if (r != 0) return r;
  const GR_MOVE_FLAG d = finger_down(buf);
  if (d == GR_MOVE_BAD_PARAM) return DE_FAILED;
  return d == GR_NOT_FINGER ? DE_NOT_FINGER : DE_SUCCESS;
}

int32_t getStableFingerImage(uint8_t* buf, uint8_t gain) {
  if (!buf) return DE_BAD_PARAM;
  const int32_t g = configAGC(gain);
  if (g != 0) return DE_IO_ERROR;
  // Alternating reads until two frames agree; bounded like the background
  // search, so a finger that keeps moving cannot hold the TA forever.
  for (int n = 1; n <= kBgFramesMax; ++n) {
    uint8_t* dst = n % 2 ? s_f1 : s_f2;
    const int32_t r = readOneFrame(dst, gain, 0);
    if (r != 0) return r;
    // At n = 1 s_f2 still holds a frame from an earlier call, so comparing starts with the second
    // read. The newest frame is the one handed out.
    if (n >= 2 && imageDvalue(s_f1, s_f2, int32_t(TFP_IMG_BYTES)) <= kBgDiffLimit) {
      memcpy(buf, dst, TFP_IMG_BYTES);
      return 0;
    }
  }
  // No two consecutive frames agreed within kBgFramesMax reads; `buf` is unchanged.
  return -1;
}

int32_t tfp_devReadStableFingerImage(uint8_t* buf) {
  const int32_t r = getStableFingerImage(buf, gBaseConfig.wgAgc);
  if (r != 0) return r;
  const GR_MOVE_FLAG d = finger_down(buf);
  if (d == GR_MOVE_BAD_PARAM) return DE_FAILED;
  return d == GR_NOT_FINGER ? DE_NOT_FINGER : DE_SUCCESS;
}

// Drops gain, calibration and counters, so tfp_devInit and tfp_devGetBgImage are needed again
// before a finger read. The static frame buffers may keep old data because each is filled before
// it is used.
void tfp_device_reset() {
  memset(&gBaseConfig, 0, sizeof gBaseConfig);
  memset(&gBgImg, 0, sizeof gBgImg);
  memset(&s_adjust, 0, sizeof s_adjust);
  IS_NEED_SAVE_IMG = 0;
  sStableImgCnt = 0;
  esd_maybe_need_update_bgimg = 0;
  s_detect_saves = 0;
}
