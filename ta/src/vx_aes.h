// AES-128 (FIPS-197) in ECB mode over whole 16-byte blocks.
#pragma once

#include <stdint.h>

// 0, or -22 for a null buffer or key, or a length below 1 or not a multiple
// of 16 (nothing is written then).
int vx_aes_encrypt(const uint8_t* in, uint8_t* out, int32_t len, const uint8_t key[16]);
int vx_aes_decrypt(const uint8_t* in, uint8_t* out, int32_t len, const uint8_t key[16]);

// Expands a 128-bit key into the 44 words of the encryption schedule, key
// words taken big-endian from the key bytes; returns the round count 10.
int rijndaelKeySetupEnc(uint32_t* rk, const uint8_t key[16]);
// The decryption schedule: the encryption one reversed, InvMixColumns
// applied to the inner round keys.  Returns 10.
int rijndaelKeySetupDec(uint32_t* rk, const uint8_t key[16]);
void rijndaelEncrypt(const uint32_t* rk, int rounds, const uint8_t in[16], uint8_t out[16]);
void rijndaelDecrypt(const uint32_t* rk, int rounds, const uint8_t in[16], uint8_t out[16]);
