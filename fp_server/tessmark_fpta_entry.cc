// The second TA's program entry: the platform's server loop takes the three
// exports from this table, so the unit that holds the TA keeps this one name
// global and the loop never names the TA's functions.
#include "kx_pf_fp_exports.h"
#include "tfp_entry.h"

extern "C" const kx_pf_fp_exports_t* tessmark_fpta_entry(void) {
  static const kx_pf_fp_exports_t exports = {kx_pf_fp_init, kx_pf_fp_reset,
                                            kx_pf_fp_invoke_command};
  return &exports;
}
