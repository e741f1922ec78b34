// Answers to the payment services' queries.
#include "vx_pay.h"

#include <string.h>

#include "vx_bytes.h"
#include "vx_log.h"

uint32_t m_vx_fid_list[11];
uint32_t pay_finger_id;
uint32_t pay_snesor_id;

namespace {
constexpr const char kTag[] = "corvane-pay";
constexpr char kAuthenticatorName[] = "5711";
}  // namespace

// Bytes 0-3: the last matched finger id, most significant byte first; the
// chip id as hex text at offsets 32 and 97.
int vx_ta_get_identify_id(uint8_t* buf, uint32_t* len) {
  vx_wr_be32(buf, pay_finger_id);
  char text[12];
  const int n = vx_util_sprintf(text, sizeof text, "%x", pay_snesor_id);
  memcpy(buf + 32, text, size_t(n) + 1);
  memcpy(buf + 97, text, size_t(n) + 1);
  *len = 4;
  return 0;
}

// One entry {u32 4, id most significant byte first} for every enrolled id
// among the first six.
int vx_ta_get_pay_id_list(uint8_t* buf, uint32_t* len) {
  uint32_t entries = 0;
  for (int i = 1; i <= 6; ++i) {
    const uint32_t id = m_vx_fid_list[i];
    if (id == 0) continue;
    vx_wr_le32(buf + 8 * entries, 4);
    vx_wr_be32(buf + 8 * entries + 4, id);
    ++entries;
  }
  *len = 8 * entries;
  return 0;
}

int vx_get_authenticator_version(uint32_t* version) {
  *version = pay_snesor_id;
  VX_LOGD(kTag, "'%s' pay_snesor_id = %x", __func__, pay_snesor_id);
  return 0;
}

int vx_get_authenticator_name(uint8_t* buf, uint32_t* len) {
  memcpy(buf, kAuthenticatorName, sizeof kAuthenticatorName);
  *len = 4;
  return 0;
}

void vx_pay_reset(void) {
  memset(m_vx_fid_list, 0, sizeof m_vx_fid_list);
  pay_finger_id = 0;
  pay_snesor_id = 0;
}
