// Command dispatcher of the second TA and its bookkeeping commands.
#include <string.h>

#include "tfp_commands.h"

uint8_t gImageBuffer[TFP_IMAGE_BUFFER_BYTES];
int32_t gCurrentUser = -1;
int32_t gRegisterMaxCnt = 0;
hw_auth_token_t g_hw_auth_token;
int32_t IS_NEED_SAVE_NAV_IMG_DOWN = 0;
int32_t IS_NEED_SAVE_NAV_IMG_UP = 0;
int32_t gImageSignable = 0;

void tfp_cmd_get_fp_name(send_cmd*, rsp_cmd*) {}
void tfp_cmd_change_fp_name(send_cmd*, rsp_cmd*) {}
void tfp_cmd_del_fp_templates(send_cmd*, rsp_cmd*) {}
void tfp_cmd_get_fp_templateslist(send_cmd*, rsp_cmd*) {}
void tfp_cmd_nop(send_cmd*, rsp_cmd*) {}
void tfp_cmd_set_register_cnt(send_cmd*, rsp_cmd*) {}
void tfp_cmd_get_register_cnt(send_cmd*, rsp_cmd*) {}
void tfp_cmd_set_active_user(send_cmd*, rsp_cmd*) {}
void tfp_cmd_set_auth_token(send_cmd*, rsp_cmd*) {}
void tfp_cmd_get_and_set_auth_id(send_cmd*, rsp_cmd*) {}
void tfp_cmd_get_all_fingerids(send_cmd*, rsp_cmd*) {}
void tfp_cmd_set_encapsulated_key(send_cmd*, rsp_cmd*) {}
void tfp_cmd_get_chip_id(send_cmd*, rsp_cmd*) {}

static tfp_cmd_handler_t handler_of(uint32_t code) {
  switch (code) {
    case FP_REQUEST_INIT: return tfp_cmd_init;
    case FP_REQUEST_SETMODE: return tfp_cmd_setmode;
    case FP_REQUEST_ESD_CHECK: return tfp_cmd_esd_check;
    case FP_REQUEST_REGIDTER: return tfp_cmd_regidter;
    case FP_REQUEST_CANCEL_REGIDTER: return tfp_cmd_cancel_regidter;
    case FP_REQUEST_SAVEREGISTER: return tfp_cmd_saveregister;
    case FP_REQUEST_GET_FP_NAME: return tfp_cmd_get_fp_name;
    case FP_REQUEST_CHANGE_FP_NAME: return tfp_cmd_change_fp_name;
    case FP_REQUEST_RECOGNIZE: return tfp_cmd_recognize;
    case FP_REQUEST_DEL_FP_TEMPLATES: return tfp_cmd_del_fp_templates;
    case FP_REQUEST_GET_FP_TEMPLATESLIST: return tfp_cmd_get_fp_templateslist;
    case FP_REQUEST_DRIVERTEST: return tfp_cmd_drivertest;
    case FP_REQUEST_UPDATE_TEMPLATE: return tfp_cmd_update_template;
    case FP_REQUEST_NOP: case FP_REQUEST_NOP2: return tfp_cmd_nop;
    case FP_REQUEST_SET_REGISTER_CNT: return tfp_cmd_set_register_cnt;
    case FP_REQUEST_GET_REGISTER_CNT: return tfp_cmd_get_register_cnt;
    case FP_REQUEST_DETECT_FINGER: return tfp_cmd_detect_finger;
    case FP_REQUEST_SET_ACTIVE_USER: return tfp_cmd_set_active_user;
    case FP_REQUEST_SET_AUTH_TOKEN: return tfp_cmd_set_auth_token;
    case FP_REQUEST_REFRESH_BG: return tfp_cmd_refresh_bg;
    case FP_REQUEST_GET_QUALITY: return tfp_cmd_get_quality;
    case FP_REQUEST_GET_AND_SET_AUTH_ID: return tfp_cmd_get_and_set_auth_id;
    case FP_REQUEST_GET_ALL_FINGERIDS: return tfp_cmd_get_all_fingerids;
    case FP_REQUEST_CAPTURE_IMAGE: return tfp_cmd_capture_image;
    case FP_REQUEST_ESD_START: return tfp_cmd_esd_start;
    case FP_REQUEST_SET_ENCAPSULATED_KEY: return tfp_cmd_set_encapsulated_key;
    case FP_REQUEST_DO_CAPTURE_IMAGE: return tfp_cmd_do_capture_image;
    case FP_REQUEST_GET_CHIP_ID: return tfp_cmd_get_chip_id;
    default: return nullptr;
  }
}

void tfp_trustzone_cmd_handler(send_cmd* cmd, uint32_t, rsp_cmd* rsp, uint32_t) {
  tfp_cmd_handler_t h = handler_of(cmd->cmd_id);
  if (h) h(cmd, rsp);
}

void tfp_dispatch_reset() {
  memset(gImageBuffer, 0, sizeof gImageBuffer);
  gCurrentUser = -1;
  gRegisterMaxCnt = 0;
  memset(&g_hw_auth_token, 0, sizeof g_hw_auth_token);
  IS_NEED_SAVE_NAV_IMG_DOWN = 0;
  IS_NEED_SAVE_NAV_IMG_UP = 0;
  gImageSignable = 0;
}

void tfp_commands_reset() {
  tfp_dispatch_reset();
  tfp_enroll_reset();
  tfp_recognize_reset();
  tfp_sensor_cmds_reset();
}
