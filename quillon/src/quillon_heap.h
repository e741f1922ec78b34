// Memory of the second algorithm: every record and working buffer comes from
// the platform heap through these forwarders.
//
// Each block carries a small header with its size so that the forwarders can
// count the bytes and blocks in use and their peak; nothing else differs from
// the runtime's malloc, free, memcmp, memcpy and memset.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A block of `size` bytes, or null when the heap has nothing left.
void* GR_MALLOC(size_t size);
// Returns a block of GR_MALLOC; null is ignored.
void GR_FREE(void* block);
int GR_MEMORYCMPY(const void* a, const void* b, size_t n);
void* GR_MEMORYCOPY(void* dst, const void* src, size_t n);
void* GR_MEMSET(void* dst, int value, size_t n);

// Use of the heap by the forwarders since the last reset.
struct GrHeapStats {
  size_t liveBytes;   // bytes asked for and not yet returned
  size_t liveBlocks;  // blocks not yet returned
  size_t peakBytes;   // largest liveBytes seen
  size_t peakBlocks;  // largest liveBlocks seen
  size_t mallocs;     // GR_MALLOC calls, failed ones included
};
GrHeapStats GR_heapStats();
// Starts a new measurement: the peaks drop to what is live now and the call
// count to 0 (live blocks stay counted, so their later release balances).
void GR_resetHeapStats();
