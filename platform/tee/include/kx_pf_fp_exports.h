// The second fingerprint TA's exports as the platform's server loop takes
// them: a table handed over by the TA's program entry, so that the loop never
// names (or looks up) the TA's functions, whose names the first TA also
// exports with other arguments.
#pragma once

#include <stdint.h>

#include "kx_pf_param.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int (*init)(void);
  int (*reset)(void);
  int (*invoke_command)(tarnwick_param_t* param, void* data, uint32_t data_length);
} kx_pf_fp_exports_t;

// The program entry of the second TA: the one global name of its link unit.
const kx_pf_fp_exports_t* tessmark_fpta_entry(void);

// The server loop of the second TA: `init` first, `invoke_command` per
// request with the request's byte count, `reset` at the end of the stream;
// on the TA-server gate of the task, the Unix socket of the setting
// TA_SOCKET, or standard input and output.
int kx_pf_fp_serve(const kx_pf_fp_exports_t* ta);

#ifdef __cplusplus
}
#endif
