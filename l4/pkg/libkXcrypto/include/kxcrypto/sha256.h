// SHA-256 of the crypto core library: init, update, final over a caller-owned
// digest context.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHA256_HASH_SIZE 32
#define PS_DIGEST_CONTEXT_SIZE 208

// SHA-256 view of the digest context.
typedef struct {
  uint32_t length_lo;  // processed bits, low word
  uint32_t length_hi;  // processed bits, high word
  uint32_t state[8];   // chaining values
  uint32_t curlen;     // bytes waiting in buf, 0-63
  uint8_t buf[64];     // block buffer
} psSha256_t;

// The library's digest context: large enough for every digest it knows.
typedef union {
  psSha256_t sha256;
  uint8_t raw[PS_DIGEST_CONTEXT_SIZE];
} psDigestContext_t;

void psSha256Init(psDigestContext_t* md);
void psSha256Update(psDigestContext_t* md, const uint8_t* buf, uint32_t len);
// Writes the 32-byte digest into hash and clears the whole context.  Returns
// 32, or -6 when the context is corrupted (or a pointer is null).
int32_t psSha256Final(psDigestContext_t* md, uint8_t hash[SHA256_HASH_SIZE]);

#ifdef __cplusplus
}
#endif
