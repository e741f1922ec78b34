// Exports of the trusted time library libkXtime.
//
// Every function returns 0 on success and a negative value on failure,
// except kx_msleep, which always returns 0.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Uptime {seconds, milliseconds} through the gate's time service.
int GetUpTime(uint32_t out[2]);
// Normal-world clock {seconds, milliseconds} through the gate's time service.
int GetREETime(uint32_t out[2]);
int GetSystemTime(uint32_t out[2]);
// Local clock as a 64-bit microsecond count {high word, low word}.
int GetExactTime(uint32_t* high, uint32_t* low);
// Quick system time from the time device channel.
int GetSystemTimeQuick(uint32_t out[2]);
int SetSystemSwitchFlag(void);
int kx_msleep(uint32_t ms);

int kx_pf_time_get_microseconds(uint32_t* high, uint32_t* low);
int kx_pf_time_get_system_time(uint32_t* seconds, uint32_t* milliseconds);
int kx_pf_time_get_ree_time(uint32_t* seconds, uint32_t* milliseconds);

extern uint32_t kx_exact_time;

#ifdef __cplusplus
}
#endif
