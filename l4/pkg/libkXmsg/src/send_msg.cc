// Service message client (see kx_msg.h).

#include "kx_msg.h"

#include "l4host/l4.h"
#include "log_msg.h"

#define MSG_LOGE(fmt, ...) \
  log_msg(2, 5, "[E][%s:%d/%s]" fmt, "send_msg", __LINE__, __func__, ##__VA_ARGS__)

namespace {

constexpr long kMsgLabel = 4;

// The cached "TZ_msg" capability is a program global: it lives in the task's
// own storage and is made invalid when the program starts.
l4_cap_idx_t* msg_cap() {
  return static_cast<l4_cap_idx_t*>(l4host_task_local("kxmsg.tz_msg", sizeof(l4_cap_idx_t)));
}

void msg_cap_reset() { *msg_cap() = L4_INVALID_CAP; }

const int kHooks = (l4host_register_program_hooks(msg_cap_reset, nullptr), 0);

bool code_of(int type, uint32_t* code) {
  switch (type) {
    case 1: *code = VEXA_msg_From_SERVICE; return true;
    case 2: *code = VEXA_msg_From_TEE; return true;
    case 6: *code = VEXA_msg_From_SERVICE_Finish; return true;
    case 7: *code = VEXA_msg_From_TEE_Finish; return true;
    case 3: *code = VEXA_msg_From_TUI; return true;
    default: return false;
  }
}

}  // namespace

extern "C" int send_msg_2_reeagent(int type, const uint32_t* value) {
  (void)kHooks;
  l4_cap_idx_t cap = l4re_env_get_cap("TZ_msg");
  *msg_cap() = cap;
  if (l4_is_invalid_cap(cap)) {
    MSG_LOGE("Cannot get TZ_msg cap.");
    return -1;
  }
  uint32_t code = 0;
  if (!code_of(type, &code)) {
    MSG_LOGE("Message type is error, %d.", type);
    return -1;
  }
  uint32_t* mr = l4_utcb_mr();
  mr[0] = code;
  mr[1] = value ? *value : 0;
  l4_msgtag_t tag = l4_ipc_call(cap, l4_msgtag(kMsgLabel, 2, 0, 0), L4_IPC_NEVER);
  // The reply word is copied out before anything is logged: console output
  // may overwrite the message registers.
  uint32_t answer = mr[0];
  if (l4_msgtag_has_error(tag) || l4_msgtag_label(tag) != 0) {
    MSG_LOGE("Failed to send message to ree-agent.");
    return -1;
  }
  return int(answer);
}
