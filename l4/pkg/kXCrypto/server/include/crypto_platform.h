// Driver of the SoC's crypto engine: device addresses, the 2 MB DMA buffer,
// the command block and the operation cycle, SHA-1/SHA-256 block steps and
// the AES operations.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_DMA_SIZE 0x200000u

// Allocates the DMA buffer and keeps the register base: 0 or -1.
int crypto_platform_init(uintptr_t reg_base);
// Releases the DMA buffer (detach, free, slot).
void crypto_platform_release(void);
// Device addresses the server keeps beside the engine's (unused by the
// driver itself).
void crypto_platform_set_aux(uintptr_t power_base, uintptr_t trng_base);
uintptr_t crypto_platform_trng_base(void);

// Compress `len` bytes (a whole number of 64-byte blocks) into the chaining
// state, in engine runs of at most 2 MB: 0, or -1 when the engine fails or
// times out.
int crypto_platform_sha1(uint32_t state[5], const uint8_t* data, uint32_t len);
int crypto_platform_sha256(uint32_t state[8], const uint8_t* data, uint32_t len);

// AES through the DMA buffer (CBC: direction 0 encrypts, 1 decrypts; CTR);
// `iv` is updated to the chaining value after the data.  0 or -1.
int crypto_platform_aes_cbc(const uint8_t* src, uint8_t* dst, uint32_t len, uint32_t key_bits,
                            const uint8_t* key, uint8_t iv[16], int direction);
int crypto_platform_aes_ctr(const uint8_t* src, uint8_t* dst, uint32_t len, uint32_t key_bits,
                            const uint8_t* key, uint8_t iv[16]);
// AES block by block through the engine's local memory.
int crypto_platform_aes(const uint8_t* src, uint8_t* dst, uint32_t len, uint32_t key_bits,
                        const uint8_t* key, int direction);
// Operations with the mode bit 0x2000: up to 32 bytes through the DMA
// buffer, and one 16-byte block through local memory.
int crypto_platform_aes_pka(const uint8_t* src, uint8_t* dst, uint32_t len, int flag);
int crypto_platform_pka_block(const uint8_t in[16], uint8_t out[16], int flag);

// The engine's local memory (offsets from the command area at 0xC00):
// kind 2 from the bottom, kind 3 from the bottom below offset 192, kind 4
// from the top.  Starts the engine; 0, 4 when there is no room, 11 without
// an engine.  A reset gives everything back.
int crypto_platform_local_alloc(int kind, uint32_t size, uint32_t* offset);
void crypto_platform_engine_reset(void);

// Sets the high-address flag of addresses from 0x40000000 on.
void crypto_platform_set_4gb(int flag);

#ifdef __cplusplus
}
#endif
