// Enrolment commands of the second TA: one enrolment step per captured
// frame, the cancel and the store of the finger, and the two procedures the
// recognition shares (the cross-strip re-read and the choice of the 8-bit
// image), with the image dumps of both commands.
#include <stdio.h>
#include <string.h>

#include "quillon_interface.h"
#include "quillon_preprocess.h"
#include "quillon_presence.h"
#include "tfp_commands.h"
#include "tfp_device.h"
#include "tfp_file.h"
#include "tfp_index_list.h"
#include "tfp_log.h"
#include "tfp_template_store.h"
#include "tfp_utils.h"

// Takes the frame already in gImageBuffer through one enrolment step: a re-read if the cross-strip
// check fails, preprocessing, a test against the fingers already enrolled, and then registerImage
// on the open session. gRegisterSession and gUsedRegNum carry the enrolment from one request to
// the next; the count starts at 13 and drops only when a frame is accepted. Cancelling ends the
// session through tfp_end_register_session, while saving hands over to saveRegistTemp and maps its
// result onto the reply and gLastIndex.
int32_t gUsedRegNum = 13;
uint32_t gRegisterCount = 0;

namespace {

constexpr int32_t kRegisterSteps = 13;
constexpr uint32_t kRegisterDumpMax = 1000;
constexpr int kCrossStripRereads = 4;
constexpr const char* kDumpRoot = "tessmark";

uint16_t* frame_words() { return reinterpret_cast<uint16_t*>(gImageBuffer); }

int32_t remaining_steps() { return gUsedRegNum < 0 ? 0 : gUsedRegNum; }

int32_t table_user() { return pFeatureTable ? pFeatureTable->userid : 0; }

}  // namespace

// The enrolment step puts the number of steps left into percent, not a percentage: 13 on a new
// session, 12 after the first accepted frame.
void tfp_register_info_pack(const Register_Info_t* info, rsp_cmd* rsp) {
  tfp_set_rsp_word(rsp, 0, uint32_t(info->percent));
  tfp_set_rsp_word(rsp, 1, uint32_t(info->fingerid));
  tfp_set_rsp_word(rsp, 2, uint32_t(info->register_status));
  tfp_set_rsp_word(rsp, 3, uint32_t(info->tfp_image.result));
}

bool tfp_image_dumps_on() {
#if defined(FP_FACTORY)
  return IS_NEED_SAVE_IMG != 0;
#else
  return false;
#endif
}

void tfp_dump_frame(const char* name, const uint8_t* frame, uint32_t* counter, uint32_t limit,
                    bool advance) {
  // The count is raised before the name is built, so the first file is 001. With advance false the
  // current number is used again, which gives the noisy copy the number of the Reg_PreCrossStrip
  // frame it came from.
  if (*counter >= limit) return;
  if (advance) ++*counter;
  char dir[128];
  char path[192];
  snprintf(dir, sizeof dir, "%s/%s", kDumpRoot, name);
  tfp_file_mkdir(kDumpRoot);
  tfp_file_mkdir(dir);
  snprintf(path, sizeof path, "%s/%s-%03u.bmp", dir, name, unsigned(*counter));
  fp_SaveGrayBmpFile(path, frame, TFP_IMG_ROWS, TFP_IMG_COLS, 12);
}

void tfp_dump_image(const char* dir, const char* sub, const char* file, const char* suffix,
                    const uint8_t* image, uint32_t* counter, uint32_t limit) {
  if (*counter >= limit) return;
  ++*counter;
  char top[128];
  char inner[160];
  char path[224];
  snprintf(top, sizeof top, "%s/%s", kDumpRoot, dir);
  snprintf(inner, sizeof inner, "%s/%s", top, sub);
  tfp_file_mkdir(kDumpRoot);
  tfp_file_mkdir(top);
  tfp_file_mkdir(inner);
  snprintf(path, sizeof path, "%s/%s-%03u%s.bmp", inner, file, unsigned(*counter), suffix);
  fp_SaveGrayBitmap(path, image, TFP_IMG_ROWS, TFP_IMG_COLS);
}

// Leaves in gImageBuffer the frame to go on with. A nonzero return is the code of a failed gain
// setting or read; copy holds the first frame only when noisy comes back as 1.
int32_t tfp_cross_strip_reread(uint8_t* copy, int32_t* noisy) {
  *noisy = 0;
  calibrationPara* cali = &gBgImg.caliPara;
  if (isHandleCrossStrip(frame_words(), cali, 3) != GR_FAILED) return 0;
  memcpy(copy, gImageBuffer, TFP_IMAGE_BUFFER_BYTES);
  *noisy = 1;
  // If the check still fails after four re-reads, the last frame read is kept and the return is 0.
  for (int i = 0; i < kCrossStripRereads; ++i) {
    // The gain is set before each read because readOneFrame does not use its gain argument.
    int32_t r = configAGC(gBaseConfig.wgAgc);
    if (r != 0) {
      tfp_log("tfp_devCheckFinger configAGC: failed(%d)", r);
      // The frame of a failed read is not a capture: back to the kept one.
      memcpy(gImageBuffer, copy, TFP_IMAGE_BUFFER_BYTES);
      return r;
    }
    r = readOneFrame(gImageBuffer, gBaseConfig.wgAgc, 100);
    if (r != 0) {
      tfp_log("tfp_devCheckFinger readOneFrame: failed(%d)", r);
      memcpy(gImageBuffer, copy, TFP_IMAGE_BUFFER_BYTES);
      return r;
    }
    const GR_MOVE_FLAG f = isFingerDown(frame_words(), cali, gBgImg.calType, 5);
    if (f == GR_NOT_FINGER) {
      memcpy(gImageBuffer, copy, TFP_IMAGE_BUFFER_BYTES);
      return 0;
    }
    // Another round follows only while a finger is down and the check still fails; otherwise the
    // new frame stays.
    if (f != GR_IS_FINGER || isHandleCrossStrip(frame_words(), cali, 3) != GR_FAILED) return 0;
  }
  return 0;
}

uint8_t* tfp_choose_image() {
  calibrationPara& c = gBgImg.caliPara;
  // The flag wins over frameNum1; without it, 10 selects sito_col_Bmp and 11 selects dataBmp. The
  // result belongs to the calibration record, so callers do not free it.
  if (c.nisHandleCrossStripFlag == 1) return c.sito_row_Bmp;
  return c.frameNum1 <= 10 ? c.sito_col_Bmp : c.dataBmp;
}

void tfp_cmd_regidter(send_cmd*, rsp_cmd* rsp) {
  Register_Info_t info = {};
  tfp_log("TFP_NZ: FP_REQUEST_REGIDTER");
  tfp_reload_feature_table(table_user(), 0);
  tfp_log("TFP_NZ: FP_REQUEST_REGIDTER %d \n", 803);
  if (gLoadFeatureSuccess == -1) {
    info.register_status = REGISTER_INSUFFICIENT;
    info.percent = remaining_steps();
    tfp_register_info_pack(&info, rsp);
    return;
  }
  info.fingerid = getRegisterIndex();
  if (info.fingerid <= 0) {
    tfp_log("no space for register %d", info.fingerid);
    tfp_register_info_pack(&info, rsp);
    return;
  }
  // Opened by the first step and kept for the following requests, so the countdown restarts with a
  // new session and not with each frame.
  if (!gRegisterSession) {
    gRegisterSession = beginRegister();
    if (!gRegisterSession) {
      // Without memory for a session nothing can be enrolled.
      tfp_log("beginRegister failed!");
      info.register_status = REGISTER_INSUFFICIENT;
      info.percent = remaining_steps();
      tfp_register_info_pack(&info, rsp);
      return;
    }
    gRegisterSession->nSchedule = 0;
    gRegisterSession->nUsedNum = 0;
    gUsedRegNum = kRegisterSteps;
    // No addresses leave the TA.
    tfp_log("TFP_NZ: ( %p ,%d/%d),progress = %d", (void*)nullptr, 0, gRegisterSession->nMaxNum, 0);
    tfp_log("TFP_NZ: current regtimes[%d], max regtimes[%d]", gUsedRegNum,
            gRegisterSession->nMaxNum);
  }
  info.percent = remaining_steps();
  const bool dumps = tfp_image_dumps_on();
  if (dumps) tfp_dump_frame("Reg_PreCrossStrip", gImageBuffer, &gRegisterCount, kRegisterDumpMax, true);

  auto* copy = static_cast<uint8_t*>(tfp_malloc(TFP_IMAGE_BUFFER_BYTES));
  if (!copy) {
    tfp_log("tee malloc fail %d.", 803);
    info.register_status = REGISTER_INSUFFICIENT;
    tfp_register_info_pack(&info, rsp);
    return;
  }
  int32_t noisy = 0;
  const int32_t reread = tfp_cross_strip_reread(copy, &noisy);
  if (dumps && noisy)
    tfp_dump_frame("Reg_isNoise", copy, &gRegisterCount, kRegisterDumpMax, false);
  if (dumps) tfp_dump_frame("Reg_CrossStrip", gImageBuffer, &gRegisterCount, kRegisterDumpMax, true);
  if (reread != 0) {
    // The sensor could not give a clean frame: this step enrols nothing.
    tfp_free(copy);
    info.register_status = REGISTER_INSUFFICIENT;
    info.percent = remaining_steps();
    tfp_register_info_pack(&info, rsp);
    return;
  }

  uint64_t t0 = tfp_get_uptime();
  // Works on whichever frame the re-read left and prepares the record that tfp_choose_image reads,
  // so it has to run first. calType goes in by address because preprocessing updates it.
  preProcess(frame_words(), int32_t(TFP_IMAGE_BUFFER_BYTES), &gBgImg.caliPara, 1, &gBgImg.calType,
             700);
  tfp_log("TFP_ALGO_T preProcess time = %dms", int(tfp_get_uptime() - t0));
  quillonImage image = {};
  image.buffer = tfp_choose_image();
  image.layout = {TFP_IMG_COLS, TFP_IMG_ROWS, 8, 1, 0};
  image.ability = 1;
  image.CT = 1;
  tfp_free(copy);

  int32_t ids[TFP_SLOTS] = {};
  int32_t which = -1, patch = -1, score = 0, isupdate = -1;
  gcmd_id = FP_REQUEST_REGIDTER;
  const int32_t dup = recognizeByPolicy(image.buffer, ids, &which, &patch, &score, &isupdate);
  info.tfp_image.result = 1;
  // 0 means that the frame matched an enrolled finger. The step ends before registerImage, so the
  // session and the count stay as they were and the enrolment can go on.
  if (dup == 0) {
    tfp_log("[FP_REQUEST_REGIDTER] Registered finger again!");
    info.register_status = REGISTER_DUPLICATE_FINGER;
    tfp_register_info_pack(&info, rsp);
    return;
  }

  quillonQuaScore qua = {};
  int32_t update = 0, overlap = 0;
  t0 = tfp_get_uptime();
  const GR_UNUSUAL_U r = registerImage(gRegisterSession, &image, gBgImg.caliPara.diffBmp, &qua,
                                       &update, &overlap, 0, 80);
  tfp_log("TFP_ALGO_T registerImage time = %dms", int(tfp_get_uptime() - t0));
  info.tfp_image.result = int32_t(r);
  switch (r) {
    case GR_SUCCESS:
      info.register_status = REGISTER_NORMAL;
      --gUsedRegNum;
      if (dumps)
        tfp_dump_image("reg", "preprocessed", "Register", "", image.buffer, &gRegisterCount,
                       kRegisterDumpMax);
      break;
    case GR_LOW_QUALITY:
      // A quality of 30 or more is reported as low cover, 29 or less as a dirty image.
      info.register_status = qua.quality > 29 ? REGISTER_LOW_COVER : REGISTER_DIRTY_IMAGE;
      tfp_log("low quality %u\n", qua.quality);
      if (dumps)
        tfp_dump_image("reg", "preprocessed", "Register", "-LOW_QUALITY", image.buffer,
                       &gRegisterCount, kRegisterDumpMax);
      break;
    case GR_LOW_COVER:
      info.register_status = REGISTER_LOW_COVER;
      if (dumps)
        tfp_dump_image("reg", "preprocessed", "Register", "-LOW_COVER", image.buffer,
                       &gRegisterCount, kRegisterDumpMax);
      break;
    case GR_HIGH_OVERLAY: info.register_status = REGISTER_DUPLICATE_AERA; break;
    default: info.register_status = REGISTER_STATUS_MAX; break;
  }
  // While 10 to 13 steps remain, that is until the fourth accepted frame, low cover is reported as
  // no finger image; from 9 on it stays low cover. This includes the low-quality frames mapped to
  // low cover above.
  if (gUsedRegNum > 9 && info.register_status == REGISTER_LOW_COVER)
    info.register_status = REGISTER_NOT_FINGER_IMAGE;
  info.percent = remaining_steps();
  tfp_log("TFP_NZ: FP_REQUEST_REGIDTER remains[%d]", info.percent);
  tfp_register_info_pack(&info, rsp);
}

void tfp_end_register_session() {
  if (!gRegisterSession) return;
  GR_Template* tpl = nullptr;
  // registerGainTemplate works on the live session, so it runs before EndRegister, which takes the
  // session and the template together.
  registerGainTemplate(gRegisterSession, &tpl);
  EndRegister(&gRegisterSession, &tpl);
  gRegisterSession = nullptr;
  gUsedRegNum = kRegisterSteps;
}

void tfp_cmd_cancel_regidter(send_cmd*, rsp_cmd*) {
  tfp_log("TFP_NZ: FP_REQUEST_CANCEL_REGIDTER");
  tfp_end_register_session();
}

void tfp_cmd_saveregister(send_cmd* cmd, rsp_cmd* rsp) {
  // Low word first: words 1 and 2 give 0x200000001.
  const uint64_t secure_user_id =
      uint64_t(tfp_req_word(cmd, 0)) | uint64_t(tfp_req_word(cmd, 1)) << 32;
  tfp_log("TFP_NZ: FP_REQUEST_SAVEREGISTER secure_user_id[%llu]",
          (unsigned long long)secure_user_id);
  const uint64_t t0 = tfp_get_uptime();
  int32_t feature_id = 0;
  const int32_t r = saveRegistTemp(&feature_id, secure_user_id, "tessmark");
  tfp_set_rsp_word(rsp, 0, uint32_t(feature_id));
  // A positive result is the slot, counted from 1, and becomes the last used one; 0 also replies
  // with the feature id but leaves gLastIndex alone.
  if (r > 0) {
    tfp_log("Save Template succuss! ret = %d", feature_id);
    gLastIndex = r;
    resortIndexList();
  } else if (r == 0) {
    tfp_log("Save Template succuss! ret = %d", feature_id);
  } else {
    // The write failed, but a slot may already hold the finger, as when index 4 gives slot 5;
    // gLastIndex then follows it although the reply still reports -131.
    if (r == -131) {
      // Feature id 0 marks slots that hold no finger.
      const int32_t i = feature_id != 0 ? get_FeatureIndexByID(feature_id) : -1;
      const int32_t slot = i >= 0 ? i + 1 : 0;
      if (slot > 0) {
        gLastIndex = slot;
        resortIndexList();
      }
      tfp_log("Write File Error, index[%d]", slot);
    }
    tfp_set_rsp_word(rsp, 0, uint32_t(r));
    tfp_log("Save Template failed! %d", r);
  }
  tfp_log("TFP_NZ: Time[D]: save temp use:%lld ms\n", (long long)(tfp_get_uptime() - t0));
}

void tfp_enroll_reset() {
  tfp_end_register_session();
  // Needed although the call above can set it too, because that call returns early when no session
  // is open.
  gUsedRegNum = kRegisterSteps;
  gRegisterCount = 0;
}
