// Program entry and the two exports the platform's TA server calls.
#include <string.h>

#include "kx_pf_fp.h"
#include "kx_sys.h"
#include "vx_bytes.h"
#include "vx_log.h"
#include "vx_pay.h"
#include "vx_ta.h"
#include "vx_tables.h"

// Sets up the state the rest of the program works on and routes the platform's calls.
// kx_pf_fp_init has to run first: it obtains the reassembly buffer and decides segmented, which
// the message transport reads to choose between reassembly and in-place handling. Later calls are
// sorted by param->head1: 1 and 2 are payment queries answered directly, and anything else is a
// fingerprint message passed to vx_ta_receive_and_reply.
vx_builtin_buffer g_builtin_buffer = {nullptr, 0};
uint8_t segmented = 0;
char versions[VX_VERSIONS_SIZE];
char* g_ver_info = versions;

// The build's version, kept in a section of its own for tools that read the
// program file.
extern "C" __attribute__((section(".corvane.version"), used))
const char corvaneVersion[11] = "v1.4.3.2r2";

namespace {

constexpr const char kTag[] = "corvane-ta-entry";
constexpr char kVersionName[] = "Tarnwick_pay";
constexpr char kBuildText[] = "v1.4.3.2r2-Apr 29 2019 11:15:26";
static_assert(sizeof kBuildText <= VX_VER_ALGO - VX_VER_BUILD);

}  // namespace

int main(void) {
  kx_sys_log("\n[I] [corvane-ta-entry]: Tarnwick TA is born.\n");
  return kx_pf_fp_main();
}

extern "C" int kx_pf_fp_init(void) {
  if (!vx_log_ring_init())
    kx_sys_log("\n[E] [corvane-ta-entry]: ERROR, TA logging to CA is disabled!\n");
  g_builtin_buffer.ptr = static_cast<uint8_t*>(vx_util_malloc(size_t(VX_BUILTIN_BUFFER_SIZE)));
  if (g_builtin_buffer.ptr) {
    g_builtin_buffer.size = VX_BUILTIN_BUFFER_SIZE;
    segmented = 1;
  } else {
    VX_LOGE(kTag, "Can't malloc(%d) for g_builtin_buffer.ptr!", VX_BUILTIN_BUFFER_SIZE);
    // With segmented at 0, kx_pf_fp_invoke_command points the buffer at each incoming message, so
    // only the size is set here.
    segmented = 0;
    g_builtin_buffer.size = VX_FALLBACK_BUFFER_SIZE;
  }
  memcpy(versions + VX_VER_NAME, kVersionName, sizeof kVersionName);
  VX_LOGI(kTag, "TA is ready.");
  return 0;
}

extern "C" int kx_pf_fp_invoke_command(tarnwick_param_t* param, void* msg_buffer) {
  uint8_t* const msg = static_cast<uint8_t*>(msg_buffer);
  // Without the builtin buffer every message is assembled where it arrives.
  if (!segmented) g_builtin_buffer.ptr = msg;
  if (!param || !msg) {
    VX_LOGE_CODE(kTag, VX_ERROR_INVALID);
    return VX_ERROR_INVALID;
  }

  if (param->head1 == 2) {
    uint32_t unused_len = 0;
    switch (param->head2) {
      case 131:
        VX_LOGD(kTag, "KX_ALI_PAY_CMD_FP_GET_NAME");
        vx_get_authenticator_name(msg, &param->len);
        break;
      case 150:
        // This query's answer has a fixed size; the length word stays as it came.
        VX_LOGD(kTag, "GF_WECHAT_PAY_CMD_FP_GET_IDENTIFY_RESULT");
        vx_ta_get_identify_id(msg, &unused_len);
        break;
      case 130:
        VX_LOGD(kTag, "KX_ALI_PAY_CMD_FP_GET_IDS");
        vx_ta_get_pay_id_list(msg, &param->len);
        break;
      default:
        break;
    }
    return 0;
  }
  if (param->head1 == 1) {
    switch (param->head2) {
      case 132:
        VX_LOGD(kTag, "KX_ALI_PAY_CMD_FP_GET_IDENTIFY_RESULT");
        vx_ta_get_identify_id(msg, &param->len);
        break;
      case 133:
        VX_LOGD(kTag, "KX_ALI_PAY_CMD_FP_GET_VERSION");
        // The version goes into the parameter block itself, not into msg.
        vx_get_authenticator_version(&param->head3);
        break;
      default:
        break;
    }
    return 0;
  }

  const uint32_t cmd = vx_rd_le32(msg + VX_MSG_CMD);
  const int32_t chunk = vx_rd_le32s(msg + VX_MSG_CHUNK_LEN);
  // The build text has to be in place before the initialize command is dispatched below. That
  // command can also arrive wrapped in a segment; chunk >= 16 makes sure the embedded header is
  // there before its first word is read.
  if (cmd == VX_CMD_TA_INITIALIZE_TA ||
      (cmd == VX_CMD_TA_SUBCON_SEND && chunk >= 16 &&
       vx_rd_le32(msg + VX_MSG_HEADER_SIZE) == VX_CMD_TA_INITIALIZE_TA))
    memcpy(versions + VX_VER_BUILD, kBuildText, sizeof kBuildText);
  const int r = vx_ta_receive_and_reply(msg);
  // chunk_len now holds the reply's payload size, so a 20-byte payload gives 36 and a refused
  // request gives 16.
  param->len = uint32_t(vx_rd_le32s(msg + VX_MSG_CHUNK_LEN) + int32_t(VX_MSG_HEADER_SIZE));
  return r;
}

void vx_ta_entry_reset(void) {
  // When segmented is 0 the pointer is null or the caller's message, which is not this code's to
  // free.
  if (segmented) vx_util_free(g_builtin_buffer.ptr);
  g_builtin_buffer = {nullptr, 0};
  segmented = 0;
  memset(versions, 0, sizeof versions);
}
