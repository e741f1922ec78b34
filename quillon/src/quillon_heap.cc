/*
 * Keeps each block's size in front of the pointer it hands out, so GR_FREE can take the same
 * amount off the live totals without being told it. Allocation and release therefore have to go
 * through this pair: kx_sys_free expects the base address, 16 bytes before the caller's.
 */
#include "quillon_heap.h"

#include <string.h>

#include "kx_sys.h"

namespace {

// The header keeps the block's size; 16 bytes keep the caller's block as
// aligned as the platform heap's.
constexpr size_t kHeader = 16;

GrHeapStats g_stats{};

}  // namespace

void* GR_MALLOC(size_t size) {
  ++g_stats.mallocs;
  // Without this check the sum would wrap round to a tiny request that still reported success.
  if (size > SIZE_MAX - kHeader) return nullptr;
  auto* base = static_cast<unsigned char*>(kx_sys_malloc(size + kHeader));
  if (!base) return nullptr;
  memcpy(base, &size, sizeof size);
  // Only the caller's bytes are counted, so the header never shows in the totals.
  g_stats.liveBytes += size;
  g_stats.liveBlocks += 1;
  if (g_stats.liveBytes > g_stats.peakBytes) g_stats.peakBytes = g_stats.liveBytes;
  if (g_stats.liveBlocks > g_stats.peakBlocks) g_stats.peakBlocks = g_stats.liveBlocks;
  return base + kHeader;
}

void GR_FREE(void* block) {
  if (!block) return;
  unsigned char* base = static_cast<unsigned char*>(block) - kHeader;
  size_t size;
  memcpy(&size, base, sizeof size);
  g_stats.liveBytes -= size;
  g_stats.liveBlocks -= 1;
  kx_sys_free(base);
}

int GR_MEMORYCMPY(const void* a, const void* b, size_t n) { return memcmp(a, b, n); }
void* GR_MEMORYCOPY(void* dst, const void* src, size_t n) { return memcpy(dst, src, n); }
void* GR_MEMSET(void* dst, int value, size_t n) { return memset(dst, value, n); }

GrHeapStats GR_heapStats() { return g_stats; }

void GR_resetHeapStats() {
  g_stats.peakBytes = g_stats.liveBytes;
  g_stats.peakBlocks = g_stats.liveBlocks;
  g_stats.mallocs = 0;
}
