// Hardware crypto client: sessions on the crypto server's gate "TZ_crypto".
//
// kx_pf_cp_hwc_open opens a session for an algorithm class and action and
// maps the session's 32 KB buffer, which the client shares with the server.
// Each operation writes its parameters into that buffer as records {u32 tag,
// u32 length, data} back to back from offset 0, sends a command and reads its
// results as records from offset 0.
//
// Every operation takes the context first and returns 0 or a negative
// result: -1 for a null context, for parameters that do not fit the shared
// buffer and for result records that are missing, of the wrong kind or longer
// than the caller's room; -2 when the server cannot be reached or refuses the
// request; the server's own (negative) result word when the engine fails.
// Output lengths are passed as the room of the caller's buffer and replaced
// by the length of the result.
#pragma once

#include <stdint.h>

#include "l4host/l4.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KX_HWC_BUFFER_SIZE 0x8000u

// Algorithm classes and actions that the crypto server serves.
#define KX_HWC_CLASS_DIGEST 1u
#define KX_HWC_ACT_SHA1 0x1001u
#define KX_HWC_ACT_SHA256 0x1003u
#define KX_HWC_CLASS_RANDOM 7u
#define KX_HWC_ACT_RANDOM 0x7004u

// Record tags.
#define KX_HWC_TAG_KEY(n) ((uint32_t)(n)) /* key components 1-8 */
#define KX_HWC_TAG_PARAM(n) (0x100u + (uint32_t)(n)) /* 32-bit parameters 1-4 */
#define KX_HWC_TAG_DATA 0x201u
#define KX_HWC_TAG_IV 0x301u
#define KX_HWC_TAG_AAD 0x401u

// Commands of the ioctl request.
#define KX_HWC_CMD_START 1u
#define KX_HWC_CMD_UPDATE 2u
#define KX_HWC_CMD_FINISH 3u
#define KX_HWC_CMD_GENKEY 4u
#define KX_HWC_CMD_ENCRYPT 5u
#define KX_HWC_CMD_DECRYPT 6u
#define KX_HWC_CMD_SIGN 7u
#define KX_HWC_CMD_VERIFY 8u
#define KX_HWC_CMD_DH 9u
#define KX_HWC_CMD_RANDOM 10u

typedef struct kx_pf_cp_hwc_context {
  uint32_t session;   // session handle the server returned
  uint8_t* buffer;    // the shared buffer in this program
  l4_cap_idx_t ds;    // capability of the shared dataspace
} kx_pf_cp_hwc_context;

// A key component or other input.
typedef struct {
  const uint8_t* data;
  uint32_t len;
} kx_pf_cp_hwc_item;

// An output: len is the room of data on entry, the result's length after.
typedef struct {
  uint8_t* data;
  uint32_t len;
} kx_pf_cp_hwc_out;

// 0; -1 no "TZ_crypto" gate; -2 no memory, or the server refused; -3 the
// shared buffer could not be attached.  *out is null after a failure.
int kx_pf_cp_hwc_open(kx_pf_cp_hwc_context** out, uint32_t cls, uint32_t act);
// Ends the session and releases the shared buffer and the context, also
// when the server refuses (-2).  -1 for a null context or no gate.
int kx_pf_cp_hwc_close(kx_pf_cp_hwc_context* ctx);

// Digests.
int kx_pf_cp_hwc_md_starts(kx_pf_cp_hwc_context* ctx);
int kx_pf_cp_hwc_md_update(kx_pf_cp_hwc_context* ctx, const uint8_t* data, uint32_t len);
int kx_pf_cp_hwc_md_finish(kx_pf_cp_hwc_context* ctx, uint8_t* digest, uint32_t* digest_len);

// Symmetric ciphers.
int kx_pf_cp_hwc_sc_starts(kx_pf_cp_hwc_context* ctx, const uint8_t* key, uint32_t key_len,
                           const uint8_t* iv, uint32_t iv_len, uint32_t mode);
int kx_pf_cp_hwc_sc_update(kx_pf_cp_hwc_context* ctx, const uint8_t* in, uint32_t in_len,
                           uint8_t* out, uint32_t* out_len);
int kx_pf_cp_hwc_sc_finish(kx_pf_cp_hwc_context* ctx, const uint8_t* in, uint32_t in_len,
                           uint8_t* out, uint32_t* out_len);

// MACs.
int kx_pf_cp_hwc_mc_starts(kx_pf_cp_hwc_context* ctx, const uint8_t* key, uint32_t key_len,
                           const uint8_t* iv, uint32_t iv_len);
int kx_pf_cp_hwc_mc_update(kx_pf_cp_hwc_context* ctx, const uint8_t* data, uint32_t len);
int kx_pf_cp_hwc_mc_finish(kx_pf_cp_hwc_context* ctx, uint8_t* mac, uint32_t* mac_len);

// Authenticated encryption; the four parameters travel as records
// 0x101-0x104.
int kx_pf_cp_hwc_ae_starts(kx_pf_cp_hwc_context* ctx, const uint8_t* key, uint32_t key_len,
                           const uint8_t* nonce, uint32_t nonce_len, uint32_t param1,
                           uint32_t param2, uint32_t param3, uint32_t param4);
int kx_pf_cp_hwc_ae_updadd(kx_pf_cp_hwc_context* ctx, const uint8_t* aad, uint32_t aad_len);
int kx_pf_cp_hwc_ae_update(kx_pf_cp_hwc_context* ctx, const uint8_t* in, uint32_t in_len,
                           uint8_t* out, uint32_t* out_len);
int kx_pf_cp_hwc_ae_finish(kx_pf_cp_hwc_context* ctx, const uint8_t* in, uint32_t in_len,
                           const uint8_t* tag, uint32_t tag_len, uint8_t* out,
                           uint32_t* out_len, uint8_t* tag_out, uint32_t* tag_out_len);

// RSA: public key {modulus, exponent}, private keys as eight components.
int kx_pf_cp_hwc_ac_rsaenc(kx_pf_cp_hwc_context* ctx, const kx_pf_cp_hwc_item key[2],
                           const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len);
int kx_pf_cp_hwc_ac_rsadec(kx_pf_cp_hwc_context* ctx, const kx_pf_cp_hwc_item key[8],
                           const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len);
int kx_pf_cp_hwc_ac_rsadec_crt(kx_pf_cp_hwc_context* ctx, const kx_pf_cp_hwc_item key[8],
                               const uint8_t* in, uint32_t in_len, uint8_t* out,
                               uint32_t* out_len);
int kx_pf_cp_hwc_ac_rsasig(kx_pf_cp_hwc_context* ctx, const kx_pf_cp_hwc_item key[8],
                           const uint8_t* digest, uint32_t digest_len, uint8_t* sig,
                           uint32_t* sig_len);
int kx_pf_cp_hwc_ac_rsasig_crt(kx_pf_cp_hwc_context* ctx, const kx_pf_cp_hwc_item key[8],
                               const uint8_t* digest, uint32_t digest_len, uint8_t* sig,
                               uint32_t* sig_len);
int kx_pf_cp_hwc_ac_rsavfy(kx_pf_cp_hwc_context* ctx, const kx_pf_cp_hwc_item key[2],
                           const uint8_t* digest, uint32_t digest_len, const uint8_t* sig,
                           uint32_t sig_len);

// ECC.
int kx_pf_cp_hwc_ac_eccsig(kx_pf_cp_hwc_context* ctx, const kx_pf_cp_hwc_item key[1],
                           const uint8_t* digest, uint32_t digest_len, uint8_t* sig,
                           uint32_t* sig_len);
int kx_pf_cp_hwc_ac_eccvfy(kx_pf_cp_hwc_context* ctx, const kx_pf_cp_hwc_item key[2],
                           const uint8_t* digest, uint32_t digest_len, const uint8_t* sig,
                           uint32_t sig_len);
int kx_pf_cp_hwc_ac_eccdh_seckey(kx_pf_cp_hwc_context* ctx, const kx_pf_cp_hwc_item key[3],
                                 uint8_t* secret, uint32_t* secret_len);

// Key generation; the key components come back byte-reversed (RSA: records
// with the tags 1, 2, 3, 4, 3, 4, 5, 6 in this order; ECC: 1, 2, 3).
int kx_pf_cp_hwc_gk_rsakey(kx_pf_cp_hwc_context* ctx, uint32_t key_size, uint32_t exponent,
                           kx_pf_cp_hwc_out key[8]);
int kx_pf_cp_hwc_gk_ecckey(kx_pf_cp_hwc_context* ctx, kx_pf_cp_hwc_out key[3]);

// Random bytes: exactly len bytes into buf.
int kx_pf_cp_hwc_rd_random(kx_pf_cp_hwc_context* ctx, uint8_t* buf, uint32_t len);

#ifdef __cplusplus
}
#endif
