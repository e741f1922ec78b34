// Command dispatcher of the second TA and its bookkeeping commands.
//
// Every request runs in one frame: a fresh log text, the SPI channel open
// around the command, and the log text copied into the second half of the
// reply at the end.
#include <string.h>

#include <array>

#include "kx_sys.h"
#include "tessmark_sensor.h"
#include "tfp_commands.h"
#include "tfp_device.h"
#include "tfp_feature_table.h"
#include "tfp_log.h"
#include "tfp_template_store.h"

// Maps a command code to its handler through a table built at compile time and runs that handler
// between opening and closing the sensor channel. The bookkeeping handlers here read request
// words, act on the template slots and the feature table, and write reply words; the enrolment,
// recognition and sensor handlers are reached through the same table. The globals below outlive a
// request, so one command finds the frame buffer and the active user as an earlier one left them.
uint8_t gImageBuffer[TFP_IMAGE_BUFFER_BYTES];
// -1 means that no user has been set yet. The user field of a request is 16 bits wide and cannot
// produce it, so the first switch always takes effect.
int32_t gCurrentUser = -1;
int32_t gRegisterMaxCnt = 0;
hw_auth_token_t g_hw_auth_token;
int32_t IS_NEED_SAVE_NAV_IMG_DOWN = 0;
int32_t IS_NEED_SAVE_NAV_IMG_UP = 0;
int32_t gImageSignable = 0;

namespace {

// Image dumps are diagnostic: the client's dump bit reaches IS_NEED_SAVE_IMG
// only in a factory build.
#ifdef FP_FACTORY
constexpr bool kImageDumpsAllowed = true;
#else
constexpr bool kImageDumpsAllowed = false;
#endif

constexpr int32_t kRegisterCntMin = 5;
constexpr int32_t kRegisterCntMax = 30;

int32_t used_slot_count() {
  int32_t n = 0;
  for (const auto& r : gFpRegisterRecords)
    if (r.status == FPALGO_FEATURE_USED) ++n;
  return n;
}

}  // namespace

// ---- bookkeeping commands --------------------------------------------------

void tfp_cmd_get_fp_name(send_cmd*, rsp_cmd*) { tfp_log("TFP_NZ: FP_REQUEST_GET_FP_NAME"); }

void tfp_cmd_change_fp_name(send_cmd*, rsp_cmd*) { tfp_log("TFP_TZ: FP_REQUEST_CHANGE_FP_NAME"); }

// Word 0 of the reply stays 0 unless the request named id 0 and a slot was found; it then carries
// the id picked. remove_FeatureItem runs first, then a pending learning is dropped, and the record
// and index list entry go last.
void tfp_cmd_del_fp_templates(send_cmd* cmd, rsp_cmd* rsp) {
  tfp_set_rsp_word(rsp, 0, 0);
  tfp_log("TFP_NZ: FP_REQUEST_DEL_FP_TEMPLATES\n");
  int32_t id = int32_t(tfp_req_word(cmd, 1));
  if (id == 0) {
    // Id 0 names the first slot holding a finger id.
    for (const auto& r : gFpRegisterRecords) {
      if (r.feature_id > 0) {
        id = r.feature_id;
        break;
      }
    }
    if (id == 0) return;
    tfp_set_req_word(cmd, 1, uint32_t(id));
    tfp_set_rsp_word(rsp, 0, uint32_t(id));
  }
  const int32_t index = get_FeatureIndexByID(id);
  tfp_log("TFP_NZ: FP_REQUEST_DEL_FP_TEMPLATES, id = [%d], idx = [%d]", id, index);
  if (remove_FeatureItem(g_feature_table.userid, index) != 0) tfp_log("TFP_TZ: Remove File Failed");
  if (index < 0) return;  // no slot holds the id: nothing else to change
  // Slots count from 1 in the index list and in gLastIndex, while the record array counts from 0:
  // index 2 is slot 3.
  const int32_t slot = index + 1;
  // A pending learning of this finger would reach its freed template.
  if (gRecogResult.isUpdate >= 0 && gRecogResult.whichOneTemplate >= 0 &&
      gRecogResult.whichOneTemplate < TFP_SLOTS && gFpRegisterRecords[index].pTemplate &&
      gNewTemplate[gRecogResult.whichOneTemplate] == gFpRegisterRecords[index].pTemplate) {
    tfp_end_recognition_session();
    gRecogResult = {-1, -1, 0, -1};
  }
  DeleteRegisterRecordById(id);
  deleteElemt(slot);
  // The payment queries no longer report a finger that is gone.
  if (gLastIndex == slot) tfp_close_identify_window();
}

void tfp_cmd_get_fp_templateslist(send_cmd*, rsp_cmd* rsp) {
  tfp_log(" TFP_NZ: received FP_REQUEST_GET_FP_TEMPLATESLIST...");
  tfp_reload_feature_table(g_feature_table.userid, 0);
  tfp_log("TFP_NZ: FP_REQUEST_GET_FP_TEMPLATESLIST");
  int n = 0;
  // Word 0 is left for the count, so the slots start at word 1. With records 0 and 3 in use the
  // reply reads 2, 1, 4.
  for (int i = 0; i < TFP_SLOTS; ++i)
    if (gFpRegisterRecords[i].status == FPALGO_FEATURE_USED) tfp_set_rsp_word(rsp, ++n, uint32_t(i + 1));
  tfp_set_rsp_word(rsp, 0, uint32_t(n));
}

void tfp_cmd_nop(send_cmd*, rsp_cmd*) {}

void tfp_cmd_set_register_cnt(send_cmd* cmd, rsp_cmd*) {
  // Read as signed, so 0xFFFFFFFF is -1 and is raised to 5, while 40 is lowered to 30.
  int32_t cnt = int32_t(tfp_req_word(cmd, 0));
  if (cnt > kRegisterCntMax) cnt = kRegisterCntMax;
  if (cnt < kRegisterCntMin) cnt = kRegisterCntMin;
  gRegisterMaxCnt = cnt;
  tfp_log("TFP_NZ: FP_REQUEST_SET_REGISTER_CNT cnt = %d\n", gRegisterMaxCnt);
}

void tfp_cmd_get_register_cnt(send_cmd*, rsp_cmd* rsp) {
  tfp_set_rsp_word(rsp, 0, uint32_t(gRegisterMaxCnt));
  tfp_log("TFP_NZ: FP_REQUEST_GET_REGISTER_CNT cnt = %d\n", gRegisterMaxCnt);
}

void tfp_cmd_set_active_user(send_cmd* cmd, rsp_cmd* rsp) {
  // Bits 0 to 2 are the dump switches and bits 4 to 19 the user: 0x3E81 gives save_img 1, both nav
  // bits 0 and user 1000.
  const uint32_t w = tfp_req_word(cmd, 0);
  const int32_t save_img = int32_t(w & 1);
  const int32_t nav_down = int32_t((w >> 1) & 1);
  const int32_t nav_up = int32_t((w >> 2) & 1);
  const int32_t user = int32_t((w >> 4) & 0xFFFF);
  IS_NEED_SAVE_IMG = kImageDumpsAllowed ? save_img : 0;
  IS_NEED_SAVE_NAV_IMG_DOWN = nav_down;
  IS_NEED_SAVE_NAV_IMG_UP = nav_up;
  // The bits as the client sent them.
  tfp_log("TFP_NZ: FP_REQUEST_SET_ACTIVE_USER -- Switch [%d] to [%d], saveImgFlag = [%d] [%d] [%d]\n",
          gCurrentUser, user, save_img, nav_down, nav_up);
  if (user != gCurrentUser) {
    // Nothing of the old user carries over: no enrolment continues into the
    // new user's finger, no learning or payment answer refers to the old
    // user's templates.
    tfp_end_register_session();
    tfp_end_recognition_session();
    gRecogResult = {-1, -1, 0, -1};
    tfp_close_identify_window();
    if (gCurrentUser != -1) {
      // Flushing has to come before releasing, while the old templates are still held; both
      // results are only logged and do not stop the switch.
      const int32_t f = flushAllTemplates();
      tfp_log("TFP_NZ: flushAllTemplates() = %d", f);
      const int32_t r = releaseAllTemplates();
      tfp_log("TFP_NZ: releaseAllTemplates() = %d", r);
    }
    tfp_data_init(user);
    gCurrentUser = user;
  }
  const int32_t n = used_slot_count();
  tfp_set_rsp_word(rsp, 0, uint32_t(n));
  tfp_log("TFP_NZ: FP_REQUEST_SET_ACTIVE_USER -- used finger number[%d]\n", n);
}

void tfp_cmd_set_auth_token(send_cmd* cmd, rsp_cmd* rsp) {
  tfp_log("TFP_NZ: FP_REQUEST_SET_AUTH_TOKEN");
  hw_auth_token_unpack(cmd->data, &g_hw_auth_token);
  tfp_set_rsp_word(rsp, 0, 0);
}

void tfp_cmd_get_and_set_auth_id(send_cmd* cmd, rsp_cmd* rsp) {
  tfp_log("TFP_NZ: FP_REQUEST_GET_AND_SET_AUTH_ID");
  const uint32_t w = tfp_req_word(cmd, 0);
  // A nonzero word is a set: it is echoed and stored. Zero is a query, answered from the feature
  // table.
  if (w != 0) {
    tfp_set_rsp_word(rsp, 0, w);
    // Going through int32_t extends the sign: 0x80000001 is stored as 0xFFFFFFFF80000001, while 1
    // stays 1.
    g_authenticator_id = uint64_t(int64_t(int32_t(w)));
    return;
  }
  // The first item with a nonzero id answers, with its low 32 bits. When all are zero, neither the
  // reply word nor g_authenticator_id is changed.
  for (const auto& item : g_feature_table.FeatureTable_item) {
    if (item.authenticator_id == 0) continue;
    const uint32_t low = uint32_t(item.authenticator_id);
    tfp_set_rsp_word(rsp, 0, low);
    g_authenticator_id = uint64_t(int64_t(int32_t(low)));
    return;
  }
}

void tfp_cmd_get_all_fingerids(send_cmd*, rsp_cmd* rsp) {
  tfp_log("TFP_NZ: FP_REQUEST_GET_ALL_FINGERIDS");
  // Every slot gets a word, empty ones included, so the position in the reply tells the slot; the
  // template list above packs only the used ones.
  for (int i = 0; i < TFP_SLOTS; ++i)
    tfp_set_rsp_word(rsp, i, uint32_t(gFpRegisterRecords[i].feature_id));
}

void tfp_cmd_set_encapsulated_key(send_cmd* cmd, rsp_cmd* rsp) {
  tfp_log("TFP_NZ: FP_REQUEST_SET_ENCAPSULATED_KEY");
  tfp_set_rsp_word(rsp, 0, uint32_t(set_encapsulated_key(cmd->data)));
}

void tfp_cmd_get_chip_id(send_cmd*, rsp_cmd* rsp) {
  tfp_log("TFP_NZ: FP_REQUEST_GET_CHIP_ID");
  const uint8_t id = tessmark_get_chip_id();
  tfp_set_rsp_word(rsp, 0, id);
  tfp_log("TFP_NZ: FP_REQUEST_GET_CHIP_ID, chipId [0x%x]", unsigned(id));
}

void tfp_cmd_default(send_cmd* cmd, rsp_cmd*) { tfp_log("TFP_NZ: default[%d]", int(cmd->cmd_id)); }

// ---- dispatch --------------------------------------------------------------

namespace {

constexpr size_t kTableSize = 200;

// Every entry starts as tfp_cmd_default, so a code without a handler is logged instead of calling
// a null pointer. Code c sits at index c - 1. As the table is evaluated at compile time, a code of
// 0 or above 200 in a set call fails the build instead of writing outside the array.
constexpr std::array<tfp_cmd_handler_t, kTableSize> make_table() {
  std::array<tfp_cmd_handler_t, kTableSize> t{};
  for (auto& h : t) h = tfp_cmd_default;
  auto set = [&t](uint32_t code, tfp_cmd_handler_t h) { t[code - 1] = h; };
  set(FP_REQUEST_INIT, tfp_cmd_init);
  set(FP_REQUEST_SETMODE, tfp_cmd_setmode);
  set(FP_REQUEST_ESD_CHECK, tfp_cmd_esd_check);
  set(FP_REQUEST_REGIDTER, tfp_cmd_regidter);
  set(FP_REQUEST_CANCEL_REGIDTER, tfp_cmd_cancel_regidter);
  set(FP_REQUEST_SAVEREGISTER, tfp_cmd_saveregister);
  set(FP_REQUEST_GET_FP_NAME, tfp_cmd_get_fp_name);
  set(FP_REQUEST_CHANGE_FP_NAME, tfp_cmd_change_fp_name);
  set(FP_REQUEST_RECOGNIZE, tfp_cmd_recognize);
  set(FP_REQUEST_DEL_FP_TEMPLATES, tfp_cmd_del_fp_templates);
  set(FP_REQUEST_GET_FP_TEMPLATESLIST, tfp_cmd_get_fp_templateslist);
  set(FP_REQUEST_DRIVERTEST, tfp_cmd_drivertest);
  set(FP_REQUEST_UPDATE_TEMPLATE, tfp_cmd_update_template);
  set(FP_REQUEST_NOP, tfp_cmd_nop);
  set(FP_REQUEST_NOP2, tfp_cmd_nop);
  set(FP_REQUEST_SET_REGISTER_CNT, tfp_cmd_set_register_cnt);
  set(FP_REQUEST_GET_REGISTER_CNT, tfp_cmd_get_register_cnt);
  set(FP_REQUEST_DETECT_FINGER, tfp_cmd_detect_finger);
  set(FP_REQUEST_SET_ACTIVE_USER, tfp_cmd_set_active_user);
  set(FP_REQUEST_SET_AUTH_TOKEN, tfp_cmd_set_auth_token);
  set(FP_REQUEST_REFRESH_BG, tfp_cmd_refresh_bg);
  set(FP_REQUEST_GET_QUALITY, tfp_cmd_get_quality);
  set(FP_REQUEST_GET_AND_SET_AUTH_ID, tfp_cmd_get_and_set_auth_id);
  set(FP_REQUEST_GET_ALL_FINGERIDS, tfp_cmd_get_all_fingerids);
  set(FP_REQUEST_CAPTURE_IMAGE, tfp_cmd_capture_image);
  set(FP_REQUEST_ESD_START, tfp_cmd_esd_start);
  set(FP_REQUEST_SET_ENCAPSULATED_KEY, tfp_cmd_set_encapsulated_key);
  set(FP_REQUEST_DO_CAPTURE_IMAGE, tfp_cmd_do_capture_image);
  set(FP_REQUEST_GET_CHIP_ID, tfp_cmd_get_chip_id);
  return t;
}

constexpr std::array<tfp_cmd_handler_t, kTableSize> kHandlers = make_table();

}  // namespace

tfp_cmd_handler_t tfp_cmd_handler_of(uint32_t code) {
  // Code 200 is the last in the table, at index 199; 0 and 201 get the default.
  if (code >= 1 && code <= kTableSize) return kHandlers[code - 1];
  return tfp_cmd_default;
}

// Handlers may return early at any point, because the channel is closed and the log freed here and
// not in them.
void tfp_trustzone_cmd_handler(send_cmd* cmd, uint32_t, rsp_cmd* rsp, uint32_t rsplen) {
  // Without a log buffer the command still runs; its messages are dropped.
  log_buff = static_cast<char*>(kx_sys_malloc(TFP_LOG_BUFF_SIZE));
  // Only the part copied into the reply is cleared; without this a short log would be followed by
  // old heap contents.
  if (log_buff) memset(log_buff, 0, TFP_RSP_LOG_BYTES);
  tessmark_spi_open();
  gcmd_id = int32_t(cmd->cmd_id);
  tfp_log("Run on ChipID[0X%02x]", TFP_SERVED_CHIP_ID);
  tfp_cmd_handler_of(cmd->cmd_id)(cmd, rsp);
  tessmark_spi_close();
  if (log_buff) {
    // The lower bound keeps the offset from wrapping below zero, the upper one keeps the copy from
    // ending beyond TFP_RSP_BYTES. With any other rsplen the reply goes back without the log.
    if (rsplen >= TFP_RSP_LOG_BYTES && rsplen <= TFP_RSP_BYTES)
      memcpy(rsp->data + rsplen - TFP_RSP_LOG_BYTES, log_buff, TFP_RSP_LOG_BYTES);
    kx_sys_free(log_buff);
    log_buff = nullptr;
  }
}

void tfp_dispatch_reset() {
  memset(gImageBuffer, 0, sizeof gImageBuffer);
  gCurrentUser = -1;
  gRegisterMaxCnt = 0;
  memset(&g_hw_auth_token, 0, sizeof g_hw_auth_token);
  IS_NEED_SAVE_IMG = 0;
  IS_NEED_SAVE_NAV_IMG_DOWN = 0;
  IS_NEED_SAVE_NAV_IMG_UP = 0;
  gImageSignable = 0;
}

// tfp_dispatch_reset only clears variables; an open enrolment session is ended by
// tfp_enroll_reset.
void tfp_commands_reset() {
  tfp_dispatch_reset();
  tfp_enroll_reset();
  tfp_recognize_reset();
  tfp_sensor_cmds_reset();
}
