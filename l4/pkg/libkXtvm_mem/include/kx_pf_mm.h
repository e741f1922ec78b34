// Memory-mapping client: maps physical memory ranges into the calling
// program through the platform's physical-memory server ("memory_client" for
// secure memory, "memory_client_ns" for normal-world memory) and cleans or
// invalidates the data cache over them.
//
// Mapping the same physical address with the same size again shares the
// first mapping; a mapping goes when it has been unmapped as often as it was
// mapped.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Results: 0; -1 no server; -2 the server refused; -3 attaching or
// bookkeeping failed.  *virt receives the address of the mapping.
int kx_pf_mm_map(uint32_t phys, uint32_t size, uint32_t flags, uintptr_t* virt);
// 0 when the mapping went; -1 no server; -2 when no mapping was released
// (also when only a reference was dropped) or the server refused.
int kx_pf_mm_unmap(uintptr_t virt);
// Clean or invalidate the data cache over the secure mapping that starts at
// virt: 0; -1 no server; -2 no mapping starts there.
int kx_pf_mm_flush(uintptr_t virt);
int kx_pf_mm_invalid(uintptr_t virt);

// The same over normal-world memory.
int kx_pf_mm_map_ns(uint32_t phys, uint32_t size, uint32_t flags, uintptr_t* virt);
int kx_pf_mm_unmap_ns(uintptr_t virt);

// Entry points of the unit that do nothing.
int kx_pf_mm_init(void);
int kx_pf_mm_exit(void);

#ifdef __cplusplus
}
#endif
