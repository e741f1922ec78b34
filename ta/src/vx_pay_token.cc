// The authentication token and the identities behind the payment answers.
#include <string.h>

#include "kx_pf_km.h"
#include "kx_pf_time.h"
#include "vx_bytes.h"
#include "vx_log.h"
#include "vx_pay.h"
#include "vx_tables.h"

namespace {

// Records who was matched and signs the authentication token that goes with a match.
// vx_pay_set_result stamps the uptime into the packed token, then computes an HMAC over everything
// before the HMAC field with the key from the platform. The finger id, id list and chip id set
// here are the globals that the payment queries answer from. The write and read functions convert
// between the packed bytes and the struct.
constexpr const char kTag[] = "corvane-pay";
constexpr uint32_t kKeySize = 32;
constexpr uint32_t kHashSize = 32;

void wr_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint64_t rd_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
void wr_be64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
uint64_t rd_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// The volatile access keeps the compiler from dropping writes to buffers that are about to go out
// of scope.
void wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}

}  // namespace

// Fields go out one by one because the struct in memory has padding after version and cannot be
// copied whole into 69 bytes.
void hw_auth_token_write(const hw_auth_token_t* t, uint8_t out[HW_AUTH_TOKEN_SIZE]) {
  out[0] = t->version;
  wr_le64(out + 1, t->challenge);
  wr_le64(out + 9, t->user_id);
  wr_le64(out + 17, t->authenticator_id);
  vx_wr_be32(out + HW_AUTH_TOKEN_TYPE, t->authenticator_type);
  wr_be64(out + HW_AUTH_TOKEN_TIMESTAMP, t->timestamp);
  memcpy(out + HW_AUTH_TOKEN_HMAC, t->hmac, sizeof t->hmac);
}

void hw_auth_token_read(const uint8_t in[HW_AUTH_TOKEN_SIZE], hw_auth_token_t* t) {
  t->version = in[0];
  t->challenge = rd_le64(in + 1);
  t->user_id = rd_le64(in + 9);
  t->authenticator_id = rd_le64(in + 17);
  t->authenticator_type = vx_rd_be32(in + HW_AUTH_TOKEN_TYPE);
  t->timestamp = rd_be64(in + HW_AUTH_TOKEN_TIMESTAMP);
  memcpy(t->hmac, in + HW_AUTH_TOKEN_HMAC, sizeof t->hmac);
}

int vx_pay_set_result(int matched, uint32_t fid, uint8_t* token) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  // Set before any check, so the id is recorded for a failed match or a signing error too.
  pay_finger_id = fid;
  if (!matched) {
    VX_LOGD(kTag, "'%s' leave", __func__);
    return 0;
  }
  if (!token) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return VX_ERROR_NULL_POINTER;
  }

  // A key error is held back instead of returned, so the token still gets its timestamp and a zero
  // HMAC.
  int sign_error = 0;
  uint8_t key[kKeySize];
  uint32_t key_len = kKeySize;
  const int kr = kx_pf_km_get_hmac_key(key, &key_len);
  if (kr != 0 || key_len == 0 || key_len > kKeySize) {
    VX_LOGE(kTag, "kx_pf_km_get_hmac_key return %d", kr);
    sign_error = kr < 0 ? kr : VX_ERROR_INTERNAL;
  }

  uint32_t sec = 0, ms = 0;
  const int tr = kx_pf_time_get_system_time(&sec, &ms);
  if (tr != 0) {
    VX_LOGE(kTag, "kx_pf_time_get_system_time return %d", tr);
    sec = ms = 0;
  }
  // Must come before the HMAC, which covers bytes 0 to 36 and so this field. 12 s and 345 ms give
  // 12345; widening sec first keeps the product from wrapping at 32 bits.
  wr_be64(token + HW_AUTH_TOKEN_TIMESTAMP, uint64_t(sec) * 1000u + ms);

  uint8_t mac[kHashSize] = {};
  if (sign_error == 0) {
    uint8_t hashed_key[kHashSize];
    uint32_t hashed_len = sizeof hashed_key;
    const int32_t n = psHmacSha2(key, key_len, token, HW_AUTH_TOKEN_HMAC, mac, hashed_key,
                                 &hashed_len, kHashSize);
    wipe(hashed_key, sizeof hashed_key);
    if (n != int32_t(kHashSize)) {
      VX_LOGE(kTag, "psHmacSha2 return hmac_len(%d) != %d", n, int(kHashSize));
      memset(mac, 0, sizeof mac);
      sign_error = n < 0 ? n : VX_ERROR_INTERNAL;
    } else {
      VX_LOGI(kTag, "'%s' got hw_auth_token success.", __func__);
    }
  }
  wipe(key, sizeof key);
  // An unsigned token carries a zero HMAC, which the keystore refuses.
  memcpy(token + HW_AUTH_TOKEN_HMAC, mac, sizeof mac);
  wipe(mac, sizeof mac);
  // A signing error takes precedence over a clock error.
  return sign_error != 0 ? sign_error : tr;
}

// Copies all 44 bytes whatever count says, so list must hold eleven words; a null list keeps the
// stored ids.
int vx_pay_sync_list(const uint32_t* list, uint32_t count) {
  (void)count;
  if (!list) return 0;
  memcpy(m_vx_fid_list, list, sizeof m_vx_fid_list);
  return 0;
}

int vx_pay_set_fp_version(uint32_t device_id) {
  pay_snesor_id = device_id;
  return 0;
}

int vx_pay_set_share_key(const uint8_t* data, int32_t* dlen) {
  (void)data;
  (void)dlen;
  VX_LOGD(kTag, "%s(..) enter.", __func__);
  VX_LOGD(kTag, "%s(..) leave.", __func__);
  return 0;
}
