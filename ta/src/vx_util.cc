// Memory and sleep wrappers, stopwatch and random numbers.
#include <stdlib.h>

#include "kx_pf_time.h"
#include "kx_sys.h"
#include "vx_log.h"
#include "vx_util.h"

namespace {
uint32_t g_timing_start = 0;
bool g_rand_seeded = false;
}  // namespace

void* vx_util_malloc(size_t size) { return kx_sys_malloc(size); }
void vx_util_free(void* ptr) { kx_sys_free(ptr); }
void* vx_util_realloc(void* ptr, size_t size) { return realloc(ptr, size); }
void* vx_util_real_malloc(size_t size) { return kx_sys_malloc(size); }
void vx_util_real_free(void* ptr) { kx_sys_free(ptr); }
void vx_util_msleep(uint32_t ms) { kx_sys_msleep(ms); }

int32_t vx_util_timing(int32_t mode) {
  uint32_t sec = 0, ms = 0;
  int r = kx_pf_time_get_system_time(&sec, &ms);
  if (r != 0) {
    VX_LOGE("corvane", "error, kx_pf_time_get_system_time(..) = %d.", r);
    return -1;
  }
  const uint32_t now = sec * 1000u + ms;
  if (mode == 0) {
    g_timing_start = now;
    return int32_t(now);
  }
  if (int32_t(now) > int32_t(g_timing_start)) return int32_t(now - g_timing_start);
  return 0;
}

// The generator is seeded once, from the uptime of the first call, so that
// calls within one millisecond still give different numbers.
uint32_t vx_util_get_32bit_rand(void) {
  if (!g_rand_seeded) {
    uint32_t sec = 0, ms = 0;
    kx_pf_time_get_system_time(&sec, &ms);
    srand(sec * 1000u + ms);
    g_rand_seeded = true;
  }
  return uint32_t(rand());
}

void vx_util_reset(void) {
  g_timing_start = 0;
  g_rand_seeded = false;
}
