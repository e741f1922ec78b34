// Identities that payment services query.
#pragma once

#include <stddef.h>
#include <stdint.h>

// {count, fid 1, ..., fid 10}: the enrolled finger ids without gaps.
extern uint32_t m_vx_fid_list[11];
// Finger id of the last authentication capture, 0 when it did not match.
extern uint32_t pay_finger_id;
// Chip device id given at initialisation.
extern uint32_t pay_snesor_id;

int vx_ta_get_identify_id(uint8_t* buf, uint32_t* len);
int vx_ta_get_pay_id_list(uint8_t* buf, uint32_t* len);
int vx_get_authenticator_version(uint32_t* version);
int vx_get_authenticator_name(uint8_t* buf, uint32_t* len);

// ---- the authentication token --------------------------------------------
// hw_auth_token_t, 69 bytes packed:
//   0 u8 version, 1 u64 challenge, 9 u64 user_id, 17 u64 authenticator_id
//   (the three as received), 25 u32 authenticator_type (big-endian),
//   29 u64 timestamp (big-endian, ms of uptime), 37 32-byte HMAC-SHA256 of
//   bytes 0 to 36 under the keymaster's HMAC key.
constexpr size_t HW_AUTH_TOKEN_SIZE = 69;
constexpr size_t HW_AUTH_TOKEN_TYPE = 25;
constexpr size_t HW_AUTH_TOKEN_TIMESTAMP = 29;
constexpr size_t HW_AUTH_TOKEN_HMAC = 37;
constexpr uint32_t HW_AUTH_FINGERPRINT = 2;

struct hw_auth_token_t {
  uint8_t version;
  uint64_t challenge;
  uint64_t user_id;
  uint64_t authenticator_id;
  uint32_t authenticator_type;
  uint64_t timestamp;
  uint8_t hmac[32];
};
void hw_auth_token_write(const hw_auth_token_t* token, uint8_t out[HW_AUTH_TOKEN_SIZE]);
void hw_auth_token_read(const uint8_t in[HW_AUTH_TOKEN_SIZE], hw_auth_token_t* token);

// Remembers `fid` for the payment queries; for a match, stamps the token in
// `token` (69 bytes) with the uptime and signs it.  0; the clock's error; or
// a negative result when the key cannot be had or the signing fails, the
// token then carrying a zero HMAC.
int vx_pay_set_result(int matched, uint32_t fid, uint8_t* token);
// Copies the eleven words {count, fid 1 .. fid 10}; `count` is not used.
int vx_pay_sync_list(const uint32_t* list, uint32_t count);
int vx_pay_set_fp_version(uint32_t device_id);
// VX_CMD_TA_PAY_SET_KEY: the request is answered as it came.
int vx_pay_set_share_key(const uint8_t* data, int32_t* dlen);

void vx_pay_reset(void);
