// The keymaster's HMAC key and the platform's HMAC routine.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fills `key` (room for *len bytes, at least 32) with the device's HMAC key
// and sets *len to its length.  0 on success.
int kx_pf_km_get_hmac_key(uint8_t* key, uint32_t* len);

// HMAC over SHA-2 with a digest of `hash_size` bytes (32: SHA-256).  A key
// longer than the hash's block is hashed first into `hashed_key` (when not
// null), whose length goes to *hashed_key_len.  Returns the number of bytes
// written to `hmac`, or a negative value.
int32_t psHmacSha2(const unsigned char* key, uint32_t key_len, const unsigned char* buf,
                   uint32_t len, unsigned char* hmac, unsigned char* hashed_key,
                   uint32_t* hashed_key_len, uint32_t hash_size);

#ifdef __cplusplus
}
#endif
