// The trusted platform's fingerprint TA server and the exports it calls.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Request descriptor passed with every request.
typedef struct {
  uint32_t head1;  // request class
  uint32_t head2;  // sub-command
  uint32_t head3;  // output word
  uint32_t len;    // output: reply length in the message buffer
} tarnwick_param_t;

// Size of the message buffer the server hands to the TA.
enum { KX_PF_FP_MSG_BUF_SIZE = 0x8000 };

// The server loop: calls kx_pf_fp_init once, then kx_pf_fp_invoke_command
// for every request until its client goes away.
int kx_pf_fp_main(void);

// Exports of the TA.
int kx_pf_fp_init(void);
int kx_pf_fp_invoke_command(tarnwick_param_t* param, void* msg);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(tarnwick_param_t) == 16, "four 32-bit words");
#endif
