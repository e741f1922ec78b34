// Crypto calls of the trusted platform: keyed MACs and random bytes through a
// context.
//
// Every failure is a negative result.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A context handle; 0 names no context.
typedef uint32_t kx_pf_cp_ctx_t;

// Classes and actions of kx_pf_cp_open.
enum {
  KX_PF_CP_CLASS_MAC = 3,
  KX_PF_CP_HMAC_SHA256 = 0x3003,
  KX_PF_CP_CLASS_RANDOM = 7,
  KX_PF_CP_RANDOM = 0x7004,
};

// Opens a context: class 3 with 0x3003 and a MAC length of 32 computes
// HMAC-SHA256; class 7 with 0x7004 draws random bytes (no MAC length).
// Writes the handle to *ctx; 0 on success.
#ifdef __cplusplus
int kx_pf_cp_open(kx_pf_cp_ctx_t* ctx, uint32_t cls, uint32_t action, uint32_t mac_len = 0);
#else
int kx_pf_cp_open(kx_pf_cp_ctx_t* ctx, uint32_t cls, uint32_t action, uint32_t mac_len);
#endif

// Starts a MAC under `key` (the IV is unused by HMAC and may be null); a
// started MAC may be started again.  0 on success.
int kx_pf_cp_mc_start(kx_pf_cp_ctx_t ctx, const void* key, uint32_t key_len, const void* iv,
                      uint32_t iv_len);
// Feeds message bytes to a started MAC.  0 on success.
int kx_pf_cp_mc_update(kx_pf_cp_ctx_t ctx, const void* data, uint32_t len);
// Writes the MAC (room for *mac_len bytes, at least the MAC length) and sets
// *mac_len to its length; the MAC must be started again before more data.
// 0 on success.
int kx_pf_cp_mc_finish(kx_pf_cp_ctx_t ctx, void* mac, uint32_t* mac_len);

// Fills `data` with `len` random bytes through a random context, or with
// context 0 without one.  0 on success.
int kx_pf_cp_rd_random(kx_pf_cp_ctx_t ctx, void* data, uint32_t len);

// Releases a context.  0 on success.
int kx_pf_cp_close(kx_pf_cp_ctx_t ctx);

#ifdef __cplusplus
}
#endif
