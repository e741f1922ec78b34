// The second TA's thin layers over the platform's crypto, keymaster and
// clock, and the Android hardware authentication token it signs.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The 69-byte token, read and written field by field in its packed order
// (integers as the little-endian target stores them; the TA keeps
// `timestamp` big-endian by storing tfp_htobe64 of it).
struct hw_auth_token_t {
  uint8_t version;
  uint64_t challenge;
  uint64_t user_id;
  uint64_t authenticator_id;
  uint32_t authenticator_type;
  uint64_t timestamp;
  uint8_t hmac[32];
};
constexpr size_t HW_AUTH_TOKEN_SIZE = 69;
// The MAC covers `version` through `timestamp`.
constexpr size_t HW_AUTH_TOKEN_SIGNED_SIZE = 37;
constexpr size_t HW_AUTH_TOKEN_HMAC_SIZE = 32;

void hw_auth_token_pack(const hw_auth_token_t* token, uint8_t out[HW_AUTH_TOKEN_SIZE]);
void hw_auth_token_unpack(const uint8_t in[HW_AUTH_TOKEN_SIZE], hw_auth_token_t* token);

// Uptime in milliseconds; all ones when the clock cannot be read.
uint64_t fp_get_uptime();
// Random bytes from the platform: 0, or the platform's negative result.
int fp_secure_random(void* data, uint32_t data_size);
// The keymaster's HMAC key into `key` (room for *size_key bytes, 32); sets
// *size_key to the key's length.  0 or -1.
int fp_ta_get_hmac_key(uint8_t* key, uint32_t* size_key);
// HMAC-SHA256 of `data` under `key` into `hmac` (32 bytes): 0, or the
// failing platform call's negative result.
int fp_hmac_sha256(const uint8_t* data, uint32_t size_data, const uint8_t* key, uint32_t size_key,
                   uint8_t* hmac);

// Signs a token after a match: the HMAC of its first 37 bytes under the
// keymaster's key goes into its `hmac`.  When the key or the MAC fails, the
// `hmac` is all zero and the failure is answered (-1 for the key, else the
// platform's negative result).
int tfp_sign_auth_token(hw_auth_token_t* token);

// Kept for the command set: they keep nothing and sign nothing.
int set_encapsulated_key(const void* input);
int tfp_gen_auth_token_hmac(hw_auth_token_t* token);
void send_auth_result(uint64_t finger_id, uint64_t operation_id);
