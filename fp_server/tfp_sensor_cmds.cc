// Sensor, calibration and diagnostic commands of the second TA: sensor and
// background initialisation, interrupt and sleep modes with the log switch,
// the start-up and ESD windows, the background refresh, finger captures and
// presence probes, the chip check, and the capture test that builds a test
// template from live captures and checks further captures against it.
#include <string.h>

#include "quillon_interface.h"
#include "quillon_pack.h"
#include "quillon_preprocess.h"
#include "quillon_quality.h"
#include "tessmark_sensor.h"
#include "tfp_commands.h"
#include "tfp_device.h"
#include "tfp_file.h"
#include "tfp_log.h"
#include "tfp_measure.h"
#include "tfp_template_store.h"
#include "tfp_trigger.h"
#include "tfp_utils.h"

uint64_t bootStartTime = 0;
uint64_t esdStartTime = 0;
REGISTER_STANDARD* gRegisterSessionForBitmap = nullptr;
GR_Template* gBitmapTestTemplate = nullptr;
uint32_t _unexpected_cnt = 0;

namespace {

// The image path of FP_REQUEST_CAPTURE_IMAGE: the first bytes of the
// request data, at most this many characters.  It only names the image for
// the test's bookkeeping; it is never opened.
constexpr size_t kPathRoom = 256;
// Quality and valid area from which an unmatched check image counts as a
// finger that was put down, and the unmatched checks tolerated before that.
constexpr int32_t kGoodQuality = 50;
constexpr uint32_t kUnexpectedTolerated = 3;

void set_reply(rsp_cmd* rsp, int n, int32_t v) { tfp_set_rsp_word(rsp, n, uint32_t(v)); }

// The 8-bit image of the last preprocessing that the capture test works on.
quillonImage capture_image() {
  quillonImage img{};
  calibrationPara& c = gBgImg.caliPara;
  img.buffer = c.frameNum1 <= 10 ? c.sito_col_Bmp : c.dataBmp;
  img.layout.width = TFP_IMG_COLS;
  img.layout.height = TFP_IMG_ROWS;
  img.layout.bits = 8;
  img.layout.channels = 1;
  img.layout.format = 0;
  img.ability = 1;
  img.CT = 1;
  return img;
}

uint16_t* frame_words(uint8_t* frame) { return reinterpret_cast<uint16_t*>(frame); }

// A capture command's result: gImageBuffer now holds a finger capture that
// may be signed for exactly when the capture gave 0.
void capture_done(int32_t r) { gImageSignable = r == 0 ? 1 : 0; }

// Takes the template of the open enrolment session and ends the session.
void end_bitmap_session() {
  if (!gRegisterSessionForBitmap) return;
  GR_Template* tpl = nullptr;
  registerGainTemplate(gRegisterSessionForBitmap, &tpl);
  EndRegister(&gRegisterSessionForBitmap, &tpl);
  gRegisterSessionForBitmap = nullptr;
}

void free_test_template() {
  if (gBitmapTestTemplate) FreeTemplate(&gBitmapTestTemplate);
  gBitmapTestTemplate = nullptr;
}

// The session's template, passed through its packed form, becomes the test
// template; the session ends.
void session_to_test_template() {
  GR_Template* tpl = nullptr;
  registerGainTemplate(gRegisterSessionForBitmap, &tpl);
  const uint32_t len = GainReduceTemplateDataedLen(tpl);
  uint8_t* packed = len ? static_cast<uint8_t*>(tfp_malloc(len)) : nullptr;
  if (packed && ReduceTemplateData(tpl, packed) == GR_SUCCESS) {
    free_test_template();
    IncreaseTemplateData(packed, len, &gBitmapTestTemplate);
  }
  EndRegister(&gRegisterSessionForBitmap, &tpl);
  gRegisterSessionForBitmap = nullptr;
  tfp_free(packed);
}

// One template image of the capture test: 144 when the session took it.
int32_t capture_enrol(const char* path, const quillonImage* img) {
  if (!gRegisterSessionForBitmap || strstr(path, "/0.bmp")) {
    tfp_log("FP_REQUEST_CAPTURE_IMAGE %d", 1765);
    free_test_template();
    end_bitmap_session();
    gRegisterSessionForBitmap = beginRegister();
    if (gRegisterSessionForBitmap) {
      gRegisterSessionForBitmap->nSchedule = 0;
      gRegisterSessionForBitmap->nUsedNum = 0;
    }
  }
  quillon_Reg_ComputeFtr(img, gRegisterSessionForBitmap);
  quillonQuaScore qua{};
  int32_t update = 0, overlap = 0;
  const GR_UNUSUAL_U r = registerImage(gRegisterSessionForBitmap, img, gBgImg.caliPara.diffBmp, &qua,
                                       &update, &overlap, 0, 80);
  if (r == GR_SUCCESS || r == GR_ALREADY_REG) {
    tfp_log("FP_REQUEST_CAPTURE_IMAGE DE_FINGER_DOWN");
    return DE_FINGER_DOWN;
  }
  tfp_log("FP_REQUEST_CAPTURE_IMAGE %d", 1788);
  return 0;
}

// One check image of the capture test against the test template.  *done is
// set when the command ends here without its closing line.
int32_t capture_check(const quillonImage* img, bool* done) {
  if (gRegisterSessionForBitmap) {
    tfp_log("FP_REQUEST_CAPTURE_IMAGE %d", 1797);
    session_to_test_template();
  }
  if (!gBitmapTestTemplate) {
    tfp_log("FP_REQUEST_CAPTURE_IMAGE %d", 1813);
    *done = true;
    return 0;
  }
  G_LEARN_Data* rec = beginRecognition();
  if (!rec) {
    tfp_log("FP_REQUEST_CAPTURE_IMAGE %d", 1819);
    *done = true;
    return 0;
  }
  quillon_Rec_ComputeFtr(img, rec);
  int32_t which = -1, patch = -1, score = 0, isupdate = -1;
  quillonRecognition(rec->pFpFtr, rec->pMatchInfor, &gBitmapTestTemplate, 1, &which, &patch, &score,
                     &isupdate);
  int32_t ret = 0;
  if (score <= 0) {
    if (_unexpected_cnt < kUnexpectedTolerated) {
      tfp_log("FP_REQUEST_CAPTURE_IMAGE %d", 1833);
    } else {
      // Repeated misses of a good image: the finger is down, the test
      // template just does not cover it.
      int32_t nQua = 0, nValid = 0;
      const GR_UNUSUAL_U q = GainQua(img, gBgImg.caliPara.diffBmp, &nQua, &nValid);
      tfp_log("TFP_NZ: FP_REQUEST_CAPTURE_IMAGE GainQua ret = %d, nQua = %d, nValidArea = %d", q, nQua,
              nValid);
      if (nQua >= kGoodQuality && nValid >= kGoodQuality) ret = DE_FINGER_DOWN;
    }
    ++_unexpected_cnt;
  } else {
    if (isupdate != -1)
      quillonLearn(img, rec->pFpFtr, rec->pMatchInfor, &gBitmapTestTemplate, which, patch, isupdate);
    tfp_log("FP_REQUEST_CAPTURE_IMAGE %d", 1863);
    _unexpected_cnt = 0;
    ret = DE_FINGER_DOWN;
  }
  EndRecognition(&rec);
  return ret;
}

// The detection results a client understands; everything else is -1.
int32_t detect_reply(int32_t r) {
  switch (r) {
    case DE_SUCCESS:
    case DE_NOT_FINGER:
    case DE_NOT_MOVE:
    case DE_MOVE_LEFT:
    case DE_MOVE_RIGHT:
    case DE_MOVE_UP:
    case DE_MOVE_DOWN: return r;
    default: return -1;
  }
}

}  // namespace

void tfp_cmd_init(send_cmd* cmd, rsp_cmd* rsp) {
  tfp_log("TFP_NZ: FP_REQUEST_INIT");
  int32_t r = -1;
  if (tfp_req_word(cmd, 0) == 1) {
    r = configAGC(gBaseConfig.wgAgc);
  } else if (tfp_devInit(&gBgImg) == 0) {
    tfp_devGetBgImage(&gBgImg);
    r = 0;
  }
  set_reply(rsp, 0, r);
}

void tfp_cmd_setmode(send_cmd* cmd, rsp_cmd* rsp) {
  const Mode_Info_t mode = tfp_mode_info_of(cmd);
  int32_t r = -1;
  // The switch first, so that this command's own lines follow it.
  tessmark_log_on = int(mode.is_ta_log_on);
  tfp_log("TFP_NZ: FP_REQUEST_SETMODE, ChipID = 0X%02x", TFP_SERVED_CHIP_ID);
  if (mode.pMode <= CHIP_LOW_POWER_INTER_MODE) {
    r = tfp_devSetInterrupMode(mode.pMode);
    if (r != 0) tfp_log("Set chip Interrupt Failed[%d]!", r);
  } else if (mode.pMode == CHIP_SLEEP_MODE) {
    r = tessmark_low_power_mode();
    setInteruptConvergenceTime(0);
    if (r != 0) tfp_log("Set chip power down Failed[%d]!", r);
  } else if (mode.pMode == CHIP_TEST_INTER_MODE) {
    r = tessmark_config_interrupt(gBaseConfig.triggerVal, CHIP_LOW_POWER_INTER_MODE);
  }
  tfp_log("TFP_NZ: FP_REQUEST_SETMODE [%d] ret[%d]", mode.pMode, r);
  set_reply(rsp, 0, r);
}

void tfp_cmd_esd_check(send_cmd*, rsp_cmd* rsp) {
  const uint64_t now = tfp_get_uptime();
  if (bootStartTime == 0) {
    bootStartTime = now;
  } else if (gBgImg.caliPara.nConvergenceFlag == 1 || now - bootStartTime >= TFP_BOOT_WINDOW_MS) {
    bootStartTime = 1;
  }
  if (esdStartTime != 0) {
    if (now - esdStartTime < TFP_ESD_WINDOW_MS) {
      set_reply(rsp, 0, 1);
      return;
    }
    tfp_log("esd mode end.");
    esdStartTime = 0;
  }
  set_reply(rsp, 0, bootStartTime > 1 ? 1 : 0);
}

void tfp_cmd_esd_start(send_cmd*, rsp_cmd* rsp) {
  const int32_t r = tessmark_check_trigger_status();
  set_reply(rsp, 0, r);
  if (r == 0) {
    tfp_log("esd mode start.");
    esdStartTime = tfp_get_uptime();
  }
}

void tfp_cmd_refresh_bg(send_cmd*, rsp_cmd*) {
  if (esdStartTime == 0) return;
  // Whatever comes of it, gImageBuffer no longer holds a capture to sign.
  gImageSignable = 0;
  const int32_t g = configAGC(gBaseConfig.wgAgc);
  if (g != 0) tfp_log("tfp_devCheckFinger configAGC: failed(%d)", g);
  const int32_t r = readOneFrame(gImageBuffer, gBaseConfig.wgAgc, 100);
  if (r != 0) tfp_log("tfp_devCheckFinger readOneFrame: failed(%d)", r);
  // The background is learned only from a frame read at the right gain;
  // after a failure gImageBuffer holds a stale or foreign frame.
  if (g == 0 && r == 0) updateBgImgIfNeed(gImageBuffer);
}

void tfp_cmd_get_quality(send_cmd*, rsp_cmd* rsp) {
  int32_t nQua = 0, nValid = 0;
  const GR_UNUSUAL_U r = GainQua(&gRecognSrc, gBgImg.caliPara.diffBmp, &nQua, &nValid);
  tfp_log("tessmarkT:GainQua ret %d, nQua %d, nValidArea %d", r, nQua, nValid);
  if (nValid == 0 || nQua == 0) esd_maybe_need_update_bgimg = 1;
  set_reply(rsp, 1, nQua);
  set_reply(rsp, 3, nValid);
}

void tfp_cmd_drivertest(send_cmd*, rsp_cmd* rsp) {
  tfp_log("TFP_NZ: FP_REQUEST_DRIVERTEST");
  const uint8_t id = tessmark_get_chip_id();
  if (id == TFP_SERVED_CHIP_ID) {
    set_reply(rsp, 0, 0);
    tfp_log("TFP_NZ: FP_REQUEST_DRIVERTEST SUCCESS");
    return;
  }
  const int32_t r = id == 0 ? -1 : int32_t(id);
  set_reply(rsp, 0, r);
  tfp_log("TFP_NZ: FP_REQUEST_DRIVERTEST FAILED, chipId expect [0x%x], but is [0x%x]", TFP_SERVED_CHIP_ID,
          uint32_t(r));
}

void tfp_cmd_detect_finger(send_cmd* cmd, rsp_cmd* rsp) {
  const uint32_t flag = tfp_req_word(cmd, 0);
  tfp_log("TFP_NZ: FP_REQUEST_DETECT_FINGER [%d]\n", int32_t(flag));
  int32_t r = 0;
  bool read_failed = false;
  switch (flag) {
    case 0:
      r = tfp_devReadFingerImage(gImageBuffer, 0);
      capture_done(r);
      break;
    case 1:
      // A plain frame, no capture: nothing to sign for afterwards.
      gImageSignable = 0;
      r = tfp_devReadOneImage(gImageBuffer);
      if (r == 0) r = tfp_devCheckFingerUp(gImageBuffer);
      else read_failed = true;
      break;
    case 2:
      gImageSignable = 0;
      r = tfp_devReadOneImage(gImageBuffer);
      if (r == 0) r = checkBadPixel(gImageBuffer) != 0 ? DE_LOW_QUALITY : DE_SUCCESS;
      else read_failed = true;
      break;
    case 3:
      r = fingerImageDetect(gImageBuffer);
      capture_done(r);
      break;
    default:
      r = DE_NOT_FINGER;
      tfp_log("TFP_NZ: FP_REQUEST_DETECT_FINGER, unknown flag = %d", int32_t(flag));
      break;
  }
  if (!read_failed) tfp_log("TFP_NZ: FP_REQUEST_DETECT_FINGER, result = %d", r);
  set_reply(rsp, 0, detect_reply(r));
}

void tfp_cmd_do_capture_image(send_cmd* cmd, rsp_cmd* rsp) {
  const int32_t is_enroll = int32_t(tfp_req_word(cmd, 0));
  tfp_log("TFP_NZ: FP_REQUEST_DO_CAPTURE_IMAGE isEnroll = %d", is_enroll);
  const int32_t r = tfp_devReadFingerImage(gImageBuffer, is_enroll);
  capture_done(r);
  set_reply(rsp, 0, r);
}

void tfp_cmd_capture_image(send_cmd* cmd, rsp_cmd* rsp) {
  // The path stays inside the request's first 256 bytes: a text without
  // its zero there is cut at 255 characters.
  char path[kPathRoom];
  memcpy(path, cmd->data, kPathRoom - 1);
  path[kPathRoom - 1] = 0;
  tfp_log("TFP_NZ: FP_REQUEST_CAPTURE_IMAGE image_path = %s", path);
  const bool enrol = strstr(path, "template") != nullptr;
  if (enrol) tfp_log("TFP_NZ: FP_REQUEST_CAPTURE_IMAGE isEnroll = %d", 1);

  set_reply(rsp, 0, 0);
  const int32_t c = tfp_devReadFingerImage(gImageBuffer, 1);
  capture_done(c);
  if (c != 0) {
    set_reply(rsp, 0, DE_NOT_FINGER);
    return;
  }
  preProcess(frame_words(gImageBuffer), int32_t(TFP_IMAGE_BUFFER_BYTES), &gBgImg.caliPara, 1,
             &gBgImg.calType, 700);
  const quillonImage img = capture_image();

  bool done = false;
  const int32_t ret = enrol ? capture_enrol(path, &img) : capture_check(&img, &done);
  set_reply(rsp, 0, ret);
  if (!done) tfp_log("CaptureImage return ret = %d", ret);
}

void tfp_sensor_cmds_reset() {
  bootStartTime = 0;
  esdStartTime = 0;
  end_bitmap_session();
  free_test_template();
  _unexpected_cnt = 0;
}
