// Device and memory helpers of a secure-world driver: finding a device on the
// io bus, mapping its register window, its interrupt number, and physically
// contiguous memory for DMA.
#pragma once

#include <stdint.h>

#include "l4host/l4.h"

#ifdef __cplusplus
extern "C" {
#endif

// 0, or -1 when the bus knows no device of that name.
int tvm_io_lookup_device(const char* name, l4io_device_handle_t* dev, int flags,
                         l4io_resource_t* res);
// The mapped address of the device's memory window, or 0.
uintptr_t tvm_io_request_resource_iomem(l4io_device_handle_t dev, l4io_resource_t* res);
// The device's interrupt number, or -1.
int tvm_io_request_resource_irq(l4io_device_handle_t dev, l4io_resource_t* res);
// The device's resource of `type` (forwarded to the bus).
int tvm_io_request_resource(l4io_device_handle_t dev, uint32_t type, l4io_resource_t* res);

// A physically contiguous, pinned area of `size` bytes attached in the
// program: 0, or -1 with nothing left behind.
int tvm_create_cmem(uint32_t size, l4_cap_idx_t* cap, void** virt, uint32_t* phys);
// Detaches and frees such an area and gives its slot back: 0 or -1.
int tvm_distroy_mem_space(l4_cap_idx_t cap, void* virt);

#ifdef __cplusplus
}
#endif
