// The trusted platform's fingerprint TA server and the exports it calls.
#pragma once

#include <stdint.h>

#include "kx_pf_param.h"

#ifdef __cplusplus
extern "C" {
#endif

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
