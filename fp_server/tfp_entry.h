// The three exports of the second fingerprint TA, called by the platform's
// fingerprint TA server.  They have a header of their own: the first TA
// exports functions of the same names with other arguments (kx_pf_fp.h), and
// the two sets of prototypes never meet in one translation unit.
#pragma once

#include <stdint.h>

#include "kx_pf_param.h"

extern "C" {
int kx_pf_fp_init(void);
int kx_pf_fp_reset(void);
int kx_pf_fp_invoke_command(tarnwick_param_t* param, void* data, uint32_t data_length);
}
