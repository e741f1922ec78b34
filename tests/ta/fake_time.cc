/*
 * Answers uptime reads from the host clock, split into seconds and remaining milliseconds. Two
 * switches inject console output or an error; on error the outputs stay untouched.
 */
#include "fake_time.h"

#include "kx_pf_time.h"
#include "l4host/clock.h"
#include "l4host/l4.h"

namespace {
int g_fail = 0;
bool g_noise = false;
}

void fake_time_console_noise(bool on) { g_noise = on; }

void fake_time_fail(int result) { g_fail = result; }

extern "C" int kx_pf_time_get_system_time(uint32_t* seconds, uint32_t* milliseconds) {
  if (g_noise) l4re_console_write("clock read\n", 11);
  if (g_fail) return g_fail;
  const uint64_t ms = l4host::clock::now_ns() / 1000000ull;
  *seconds = uint32_t(ms / 1000);
  *milliseconds = uint32_t(ms % 1000);
  return 0;
}
