// Platform calls of the normal-world gate: the key library's boot-parameter
// hand-over, the driver framework and the interrupt-controller driver.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Hands the boot-parameter page (its address, length and the physical
// address inside it) to the key library; negative on failure.
int kx_seckey_init(uint32_t page, uint32_t size, uint32_t phys);

// Driver framework: initialise driver `driver_id` with its two arguments
// (negative on failure), and run its pending request.
int kx_pf_drv_init(int32_t driver_id, uint32_t arg1, uint32_t arg2);
int kx_pf_drv_call(int32_t driver_id);

// Interrupt-controller driver.
int gic_module_init(void);
int arm_gic_probe(const char* name);

#ifdef __cplusplus
}
#endif
