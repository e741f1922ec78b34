// Entry points of the second TA: request routing by class and the payment
// queries.
#include "tfp_entry.h"

#include "tfp_commands.h"

extern "C" int kx_pf_fp_init(void) { return 0; }
extern "C" int kx_pf_fp_reset(void) { return 0; }
extern "C" int kx_pf_fp_invoke_command(tarnwick_param_t*, void*, uint32_t) { return 0; }
