// Crypto, random bytes, uptime and the authentication token of the second TA.
#include "tfp_crypto.h"

#include <string.h>

#include "kx_pf_cp.h"
#include "kx_pf_km.h"
#include "kx_pf_time.h"
#include "tfp_log.h"

namespace {

// Given to the platform when the HMAC context opens and again, by address, at finish; it equals
// the 32 bytes a caller must provide for the MAC.
constexpr uint32_t kMacLength = 32;
constexpr uint32_t kKeyRoom = 32;

// Shifts rather than a memory copy fix the byte order whatever the host's: 0x0102 over two bytes
// becomes 02 01. `bytes` may be at most 8.
void put_le(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint64_t get_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  // The widening cast comes before the shift; a plain int could not be shifted by the 32 to 56
  // bits of the upper bytes.
  for (int i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

// Clears memory in a way the compiler keeps even when it is not read again.
void wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}

}  // namespace

// Explicit offsets keep struct padding out of the signed bytes: 1 + 8 + 8 + 8 + 4 + 8 = 37, then
// 32 bytes of MAC up to 69. hw_auth_token_unpack must use the same offsets.
void hw_auth_token_pack(const hw_auth_token_t* token, uint8_t out[HW_AUTH_TOKEN_SIZE]) {
  out[0] = token->version;
  put_le(out + 1, token->challenge, 8);
  put_le(out + 9, token->user_id, 8);
  put_le(out + 17, token->authenticator_id, 8);
  put_le(out + 25, token->authenticator_type, 4);
  put_le(out + 29, token->timestamp, 8);
  memcpy(out + 37, token->hmac, HW_AUTH_TOKEN_HMAC_SIZE);
}

void hw_auth_token_unpack(const uint8_t in[HW_AUTH_TOKEN_SIZE], hw_auth_token_t* token) {
  token->version = in[0];
  token->challenge = get_le(in + 1, 8);
  token->user_id = get_le(in + 9, 8);
  token->authenticator_id = get_le(in + 17, 8);
  token->authenticator_type = uint32_t(get_le(in + 25, 4));
  token->timestamp = get_le(in + 29, 8);
  memcpy(token->hmac, in + 37, HW_AUTH_TOKEN_HMAC_SIZE);
}

uint64_t fp_get_uptime() {
  uint32_t high = 0, low = 0;
  if (kx_pf_time_get_microseconds(&high, &low) != 0) {
    tfp_log("get exact timestamp failed!");
    return ~uint64_t(0);
  }
  // The halves are joined before dividing, so no carry is lost: high 1 and low 0 are 4294967296
  // microseconds, or 4294967 ms.
  return ((uint64_t(high) << 32) | low) / 1000;
}

int fp_secure_random(void* data, uint32_t data_size) {
  kx_pf_cp_ctx_t ctx = 0;
  int r = kx_pf_cp_open(&ctx, KX_PF_CP_CLASS_RANDOM, KX_PF_CP_RANDOM);
  if (r < 0) return r;
  r = kx_pf_cp_rd_random(ctx, data, data_size);
  // Closed whether or not the read worked; the answer stays that of the read.
  kx_pf_cp_close(ctx);
  return r;
}

int fp_ta_get_hmac_key(uint8_t* key, uint32_t* size_key) {
  const int r = kx_pf_km_get_hmac_key(key, size_key);
  if (r != 0) {
    tfp_log("fp get hmac key has failed with code: %d", r);
    return -1;
  }
  tfp_log("fp get hmac key success");
  return 0;
}

int fp_hmac_sha256(const uint8_t* data, uint32_t size_data, const uint8_t* key, uint32_t size_key,
                   uint8_t* hmac) {
  uint32_t mac_length = kMacLength;
  kx_pf_cp_ctx_t ctx = 0;
  int r = kx_pf_cp_open(&ctx, KX_PF_CP_CLASS_MAC, KX_PF_CP_HMAC_SHA256, mac_length);
  if (r < 0) {
    tfp_log("call kx_pf_cp_open failed !!! ret = %d", r);
    return r;
  }
  // From here on the context is open, so each failing step closes it before returning and answers
  // its own code, not the close's.
  r = kx_pf_cp_mc_start(ctx, key, size_key, nullptr, 0);
  if (r < 0) {
    kx_pf_cp_close(ctx);
    tfp_log("call kx_pf_cp_mc_starts failed !!! ret = %d", r);
    return r;
  }
  r = kx_pf_cp_mc_update(ctx, data, size_data);
  if (r < 0) {
    kx_pf_cp_close(ctx);
    tfp_log("call kx_pf_cp_mc_update failed !!! ret = %d", r);
    return r;
  }
  r = kx_pf_cp_mc_finish(ctx, hmac, &mac_length);
  if (r < 0) {
    kx_pf_cp_close(ctx);
    tfp_log("call kx_pf_cp_mc_finish failed !!! ret = %d", r);
    return r;
  }
  // The close decides the final answer, so a failure can be reported although `hmac` is already
  // written; tfp_sign_auth_token discards the MAC in that case.
  r = kx_pf_cp_close(ctx);
  if (r < 0) tfp_log("call kx_pf_cp_close failed !!! ret = %d", r);
  return r;
}

int tfp_sign_auth_token(hw_auth_token_t* token) {
  uint8_t key[kKeyRoom];
  uint32_t key_length = kKeyRoom;
  memset(key, 0, sizeof key);
  uint8_t signed_bytes[HW_AUTH_TOKEN_SIZE];
  // The token's old `hmac` is packed too, but it lies beyond the 37 bytes that are hashed and
  // cannot affect the result.
  hw_auth_token_pack(token, signed_bytes);
  uint8_t mac[HW_AUTH_TOKEN_HMAC_SIZE] = {};
  int r = fp_ta_get_hmac_key(key, &key_length);
  if (r == 0) r = fp_hmac_sha256(signed_bytes, HW_AUTH_TOKEN_SIGNED_SIZE, key, key_length, mac);
  // Runs on success and failure alike, before the only return, so the key does not stay on the
  // stack.
  wipe(key, sizeof key);
  // A failed signing never leaves a MAC that could pass for this token's.
  if (r != 0) memset(mac, 0, sizeof mac);
  memcpy(token->hmac, mac, sizeof mac);
  return r;
}

int set_encapsulated_key(const void* input) {
  (void)input;
  return 0;
}

int tfp_gen_auth_token_hmac(hw_auth_token_t* token) {
  (void)token;
  return 0;
}

void send_auth_result(uint64_t finger_id, uint64_t operation_id) {
  (void)finger_id;
  (void)operation_id;
}
