// The second TA's own command protocol: the request and reply buffers, the
// command codes, the command handlers and the state they share.
//
// The handlers live in four modules: the dispatcher and bookkeeping commands
// (tfp_dispatch.cc), enrolment (tfp_enroll.cc), recognition and template
// update (tfp_recognize.cc) and the sensor and diagnostic commands
// (tfp_sensor_cmds.cc).  The entry points that route a platform request to
// the dispatcher are in tfp_entry.cc.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "tfp_crypto.h"

constexpr uint32_t TFP_REQ_DATA_BYTES = 2048;
constexpr uint32_t TFP_REQ_BYTES = 4 + TFP_REQ_DATA_BYTES;  // 2052
constexpr uint32_t TFP_RSP_BYTES = 2048;
constexpr uint32_t TFP_RSP_LOG_BYTES = 1024;  // log text at reply bytes 1024..2047

// A fingerprint request: the command code and its argument bytes.
struct send_cmd {
  uint32_t cmd_id;
  uint8_t data[TFP_REQ_DATA_BYTES];
};
static_assert(sizeof(send_cmd) == TFP_REQ_BYTES);

// A fingerprint reply.
struct rsp_cmd {
  uint8_t data[TFP_RSP_BYTES];
};
static_assert(sizeof(rsp_cmd) == TFP_RSP_BYTES);

// Request word n / reply word n: the n-th 32-bit little-endian word of data.
inline uint32_t tfp_req_word(const send_cmd* cmd, int n) {
  const uint8_t* p = cmd->data + 4 * n;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void tfp_set_req_word(send_cmd* cmd, int n, uint32_t v) {
  uint8_t* p = cmd->data + 4 * n;
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint32_t tfp_rsp_word(const rsp_cmd* rsp, int n) {
  const uint8_t* p = rsp->data + 4 * n;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void tfp_set_rsp_word(rsp_cmd* rsp, int n, uint32_t v) {
  uint8_t* p = rsp->data + 4 * n;
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

enum tfp_request_code : uint32_t {
  FP_REQUEST_INIT = 1,
  FP_REQUEST_SETMODE = 3,
  FP_REQUEST_ESD_CHECK = 4,
  FP_REQUEST_REGIDTER = 5,
  FP_REQUEST_CANCEL_REGIDTER = 6,
  FP_REQUEST_SAVEREGISTER = 7,
  FP_REQUEST_GET_FP_NAME = 8,
  FP_REQUEST_CHANGE_FP_NAME = 9,
  FP_REQUEST_RECOGNIZE = 10,
  FP_REQUEST_DEL_FP_TEMPLATES = 12,
  FP_REQUEST_GET_FP_TEMPLATESLIST = 13,
  FP_REQUEST_DRIVERTEST = 17,
  FP_REQUEST_UPDATE_TEMPLATE = 39,
  FP_REQUEST_NOP = 42,
  FP_REQUEST_SET_REGISTER_CNT = 43,
  FP_REQUEST_GET_REGISTER_CNT = 44,
  FP_REQUEST_DETECT_FINGER = 47,
  FP_REQUEST_NOP2 = 48,
  FP_REQUEST_SET_ACTIVE_USER = 49,
  FP_REQUEST_SET_AUTH_TOKEN = 50,
  FP_REQUEST_REFRESH_BG = 51,
  FP_REQUEST_GET_QUALITY = 52,
  FP_REQUEST_GET_AND_SET_AUTH_ID = 53,
  FP_REQUEST_GET_ALL_FINGERIDS = 54,
  FP_REQUEST_CAPTURE_IMAGE = 55,
  FP_REQUEST_ESD_START = 56,
  FP_REQUEST_SET_ENCAPSULATED_KEY = 57,
  FP_REQUEST_DO_CAPTURE_IMAGE = 58,
  FP_REQUEST_GET_CHIP_ID = 200,
};

// The chip id this build serves.
constexpr uint32_t TFP_SERVED_CHIP_ID = 0x96;

// A command handler: reads its request, writes its reply (all zero on entry).
typedef void (*tfp_cmd_handler_t)(send_cmd* cmd, rsp_cmd* rsp);

// Serves one fingerprint request (tfp_dispatch.cc).
void tfp_trustzone_cmd_handler(send_cmd* cmd, uint32_t cmdlen, rsp_cmd* rsp, uint32_t rsplen);

// --- Dispatcher state (tfp_dispatch.cc) ----------------------------------
constexpr uint32_t TFP_IMAGE_BUFFER_BYTES = 18432;  // 96 x 96 16-bit pixels
extern uint8_t gImageBuffer[TFP_IMAGE_BUFFER_BYTES];
extern int32_t gCurrentUser;
extern int32_t gRegisterMaxCnt;
extern hw_auth_token_t g_hw_auth_token;
extern int32_t IS_NEED_SAVE_NAV_IMG_DOWN;
extern int32_t IS_NEED_SAVE_NAV_IMG_UP;
// 1 while gImageBuffer holds a finger capture (a capture command's result 0)
// for which no token has been signed yet; the capture commands set it, any
// command writing another frame there clears it, and a signed recognition
// uses it up.
extern int32_t gImageSignable;

// --- Bookkeeping commands (tfp_dispatch.cc) -------------------------------
void tfp_cmd_get_fp_name(send_cmd* cmd, rsp_cmd* rsp);          // 8
void tfp_cmd_change_fp_name(send_cmd* cmd, rsp_cmd* rsp);       // 9
void tfp_cmd_del_fp_templates(send_cmd* cmd, rsp_cmd* rsp);     // 12
void tfp_cmd_get_fp_templateslist(send_cmd* cmd, rsp_cmd* rsp); // 13
void tfp_cmd_nop(send_cmd* cmd, rsp_cmd* rsp);                  // 42, 48
void tfp_cmd_set_register_cnt(send_cmd* cmd, rsp_cmd* rsp);     // 43
void tfp_cmd_get_register_cnt(send_cmd* cmd, rsp_cmd* rsp);     // 44
void tfp_cmd_set_active_user(send_cmd* cmd, rsp_cmd* rsp);      // 49
void tfp_cmd_set_auth_token(send_cmd* cmd, rsp_cmd* rsp);       // 50
void tfp_cmd_get_and_set_auth_id(send_cmd* cmd, rsp_cmd* rsp);  // 53
void tfp_cmd_get_all_fingerids(send_cmd* cmd, rsp_cmd* rsp);    // 54
void tfp_cmd_set_encapsulated_key(send_cmd* cmd, rsp_cmd* rsp); // 57
void tfp_cmd_get_chip_id(send_cmd* cmd, rsp_cmd* rsp);          // 200
// Any code without a command of its own: logs the code, answers nothing.
void tfp_cmd_default(send_cmd* cmd, rsp_cmd* rsp);
// The handler of a command code (codes 1 to 200 through the 200-entry table,
// every other code the default).
tfp_cmd_handler_t tfp_cmd_handler_of(uint32_t code);

// --- Entry points and payment queries (tfp_entry.cc) ----------------------
// The reply buffer of every fingerprint request: exists between
// kx_pf_fp_init and kx_pf_fp_reset.
extern rsp_cmd* temp_buffer;

// Explicit serialisers of the request (TFP_REQ_BYTES, cmd_id little-endian
// first) and of the reply (TFP_RSP_BYTES).
void send_cmd_pack(const send_cmd* cmd, uint8_t out[TFP_REQ_BYTES]);
void send_cmd_unpack(const uint8_t in[TFP_REQ_BYTES], send_cmd* cmd);
void rsp_cmd_pack(const rsp_cmd* rsp, uint8_t out[TFP_RSP_BYTES]);
void rsp_cmd_unpack(const uint8_t in[TFP_RSP_BYTES], rsp_cmd* rsp);

// The answer to the WeChat identify query (290 bytes, no padding).
constexpr uint32_t WECHAT_RESULT_BYTES = 290;
struct wechat_fp_identify_result_t {
  uint8_t fid[32];
  uint8_t sensor_version[129];
  uint8_t sensor_name[129];
};
static_assert(sizeof(wechat_fp_identify_result_t) == WECHAT_RESULT_BYTES);
static_assert(offsetof(wechat_fp_identify_result_t, sensor_version) == 32);
static_assert(offsetof(wechat_fp_identify_result_t, sensor_name) == 161);
void wechat_fp_identify_result_pack(const wechat_fp_identify_result_t* r,
                                    uint8_t out[WECHAT_RESULT_BYTES]);
void wechat_fp_identify_result_unpack(const uint8_t in[WECHAT_RESULT_BYTES],
                                      wechat_fp_identify_result_t* r);

// How long after a match the identify queries report the finger.
constexpr uint64_t TFP_IDENTIFY_WINDOW_MS = 20000;
// IFAA id list: one 8-byte entry {4, feature id} per used slot.
constexpr uint32_t IFAA_ID_ENTRY_BYTES = 8;
constexpr uint32_t IFAA_ID_LIST_MAX_BYTES = IFAA_ID_ENTRY_BYTES * 5;

// The routes of kx_pf_fp_invoke_command.  `room` is the number of bytes the
// caller's buffer holds; an answer that does not fit is refused with length
// 0 and nothing written.  Each returns 0.
int fp_ta_invoke_cmd_entry_point(void* buffer, uint32_t* buff_len, uint32_t room);
int ifaa_fp_ta_get_last_identify_id(void* finger_id, uint32_t* id_len, uint32_t room);
int ifaa_fp_ta_get_id_list(void* finger_id_list, uint32_t* id_list_len, uint32_t room);
int wechat_fp_ta_get_last_identify_id(void* last_identify_result,
                                      uint32_t* last_identify_result_len, uint32_t room);
// The id of the last match (4 bytes into finger_id, *id_len = 4) and 0, or
// *id_len = 0 and -1 when the identify window is closed.
int getLastIdentifyIdToIFAA(uint8_t finger_id[4], uint32_t* id_len);
// The IFAA id list (room for IFAA_ID_LIST_MAX_BYTES) and its length; 0.
int getCurFeatureTableToIFAA(uint8_t* finger_id_list, uint32_t* id_list_len);
// The identify window is open after a match (gLastIndex 1 to 5 and
// gLastRecognizeTimetamp its uptime) for TFP_IDENTIFY_WINDOW_MS.  A user
// switch and the deletion of the matched finger close it.
bool tfp_identify_window_open();
void tfp_close_identify_window();

// --- Enrolment (tfp_enroll.cc) ----------------------------------------------
enum Register_Status : int32_t {
  REGISTER_NORMAL = 0,
  REGISTER_DUPLICATE_FINGER = 1,
  REGISTER_DUPLICATE_AERA = 2,
  REGISTER_NOT_FINGER_IMAGE = 3,
  REGISTER_DIRTY_IMAGE = 4,
  REGISTER_LOW_COVER = 5,
  REGISTER_INSUFFICIENT = 6,
  REGISTER_FFT_FINGER_IMAGE = 7,
  REGISTER_STATUS_MAX = 8,
};
extern int32_t gUsedRegNum;
extern uint32_t gRegisterCount;

// The outcome word of an algorithm step, carried in several replies.
struct tfp_image_t {
  int32_t result;
};

// The reply of FP_REQUEST_REGIDTER: four little-endian words.
struct Register_Info_t {
  int32_t percent;          // steps still needed, 0 when none
  int32_t fingerid;         // feature id the finger will get
  int32_t register_status;  // Register_Status
  tfp_image_t tfp_image;    // the step's algorithm result
};
constexpr uint32_t TFP_REGISTER_INFO_BYTES = 16;
void tfp_register_info_pack(const Register_Info_t* info, rsp_cmd* rsp);

// Shared by enrolment and recognition.  The cross-strip re-read of the raw
// frame in gImageBuffer: while the frame shows a cross strip it is kept in
// `copy` (18432 bytes) and read again, at most four times.  *noisy tells
// whether a cross strip was seen.  Answers 0, or the failing configAGC or
// readOneFrame result; after a failure gImageBuffer holds the kept frame
// again.
int32_t tfp_cross_strip_reread(uint8_t* copy, int32_t* noisy);
// The 8-bit image of the preprocessed frame in the calibration record.
uint8_t* tfp_choose_image();
// Image dumps of the enrolment and recognition frames (a factory build with
// image saving switched on only).
bool tfp_image_dumps_on();
// A raw frame into "tessmark/<name>/<name>-%03d.bmp" while *counter is
// below `limit`; `advance` counts the file first.
void tfp_dump_frame(const char* name, const uint8_t* frame, uint32_t* counter, uint32_t limit,
                    bool advance);
// An 8-bit image into "tessmark/<dir>/<sub>/<file>-%03d<suffix>.bmp" while
// *counter is below `limit`, counting the file first.
void tfp_dump_image(const char* dir, const char* sub, const char* file, const char* suffix,
                    const uint8_t* image, uint32_t* counter, uint32_t limit);
void tfp_cmd_regidter(send_cmd* cmd, rsp_cmd* rsp);         // 5
void tfp_cmd_cancel_regidter(send_cmd* cmd, rsp_cmd* rsp);  // 6
void tfp_cmd_saveregister(send_cmd* cmd, rsp_cmd* rsp);     // 7
// Ends an open enrolment session as FP_REQUEST_CANCEL_REGIDTER does (a user
// switch uses it); nothing happens without one.
void tfp_end_register_session();

// --- Recognition and template update (tfp_recognize.cc) ------------------
struct Recognize_Info_t {
  int32_t whichOneTemplate;
  int32_t whichOnePatch;
  int32_t score;
  int32_t isUpdate;  // -1: nothing to learn
};
extern Recognize_Info_t gRecogResult;

// The reply of FP_REQUEST_RECOGNIZE: 92 bytes, little-endian words, the
// token packed at byte 16 and three zero bytes before tfp_image.
struct tfp_cmd_recognize_rsp_data_t {
  int32_t recognizeIndex;  // slot 1 to 5 of the match, 0 when none
  int32_t recognizeScore;  // score capped at 255, -1 when no match
  uint32_t recognizeID;    // feature id of the matched slot
  int32_t recognizeFlag;   // 0, or DE_FAILED
  hw_auth_token_t token;
  tfp_image_t tfp_image;   // the raw score
};
constexpr uint32_t TFP_RECOGNIZE_RSP_BYTES = 92;
constexpr uint32_t TFP_RECOGNIZE_TOKEN_AT = 16;
constexpr uint32_t TFP_RECOGNIZE_IMAGE_AT = 88;
void tfp_recognize_rsp_pack(const tfp_cmd_recognize_rsp_data_t* r, rsp_cmd* rsp);
// The slot the last recognition answered (0 after no match); only that slot
// can be learned.
extern int32_t gLastRecognizeIndex;
extern uint32_t gRecognizeCount;
extern uint64_t gLastRecognizeTimetamp;
void tfp_cmd_recognize(send_cmd* cmd, rsp_cmd* rsp);        // 10
void tfp_cmd_update_template(send_cmd* cmd, rsp_cmd* rsp);  // 39
// Ends an open recognition session (EndRecognition) and clears gLearnData.
void tfp_end_recognition_session();

// --- Sensor, calibration and diagnostic commands (tfp_sensor_cmds.cc) -----
void tfp_cmd_init(send_cmd* cmd, rsp_cmd* rsp);              // 1
void tfp_cmd_setmode(send_cmd* cmd, rsp_cmd* rsp);           // 3
void tfp_cmd_esd_check(send_cmd* cmd, rsp_cmd* rsp);         // 4
void tfp_cmd_drivertest(send_cmd* cmd, rsp_cmd* rsp);        // 17
void tfp_cmd_detect_finger(send_cmd* cmd, rsp_cmd* rsp);     // 47
void tfp_cmd_refresh_bg(send_cmd* cmd, rsp_cmd* rsp);        // 51
void tfp_cmd_get_quality(send_cmd* cmd, rsp_cmd* rsp);       // 52
void tfp_cmd_capture_image(send_cmd* cmd, rsp_cmd* rsp);     // 55
void tfp_cmd_esd_start(send_cmd* cmd, rsp_cmd* rsp);         // 56
void tfp_cmd_do_capture_image(send_cmd* cmd, rsp_cmd* rsp);  // 58

// The argument of FP_REQUEST_SETMODE (request words 0 and 1).
struct Mode_Info_t {
  int32_t pMode;          // a tfp_sensor_chip_mode
  uint32_t is_ta_log_on;  // the new log switch
};
inline Mode_Info_t tfp_mode_info_of(const send_cmd* cmd) {
  return Mode_Info_t{int32_t(tfp_req_word(cmd, 0)), tfp_req_word(cmd, 1)};
}

// How long the start-up window lasts after the first FP_REQUEST_ESD_CHECK,
// and the ESD window after FP_REQUEST_ESD_START (ms).
constexpr uint64_t TFP_BOOT_WINDOW_MS = 90000;
constexpr uint64_t TFP_ESD_WINDOW_MS = 9000;
// Start-up window: 0 not begun, 1 over, otherwise the uptime it began at.
extern uint64_t bootStartTime;
// ESD window: 0 none, otherwise the uptime it opened at.
extern uint64_t esdStartTime;
// The capture test of FP_REQUEST_CAPTURE_IMAGE: the enrolment session of
// its template images (none when none is open), the test template built
// from it (none until the first check image), and the number of consecutive
// check images that did not match.  A user switch leaves all three alone.
struct REGISTER_STANDARD;
struct GR_Template;
extern REGISTER_STANDARD* gRegisterSessionForBitmap;
extern GR_Template* gBitmapTestTemplate;
extern uint32_t _unexpected_cnt;

// Back to the start-up state: each command module's own reset, and
// tfp_commands_reset (tfp_dispatch.cc), which runs them all (tests and
// reboots of the host program).
void tfp_dispatch_reset();
void tfp_enroll_reset();
void tfp_recognize_reset();
void tfp_sensor_cmds_reset();
void tfp_commands_reset();
