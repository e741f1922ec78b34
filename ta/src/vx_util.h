// Formatting engine, hex dump, memory and sleep wrappers, stopwatch and
// random numbers of the TA.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// Formats into `buf`, which has room for `size` bytes.  The output is what
// the format gives, cut to size - 1 characters and always NUL-terminated.
// Returns the number of characters stored, without the NUL.
int vx_vsprintf(char* buf, size_t size, const char* fmt, va_list args);
int vx_util_sprintf(char* buf, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Logs `buf` as hex lines of 8 bytes each at info level.
void vx_util_hexdump_buf(const uint8_t* buf, int32_t len);

void* vx_util_malloc(size_t size);
void vx_util_free(void* ptr);
void* vx_util_realloc(void* ptr, size_t size);
void* vx_util_real_malloc(size_t size);
void vx_util_real_free(void* ptr);
void vx_util_msleep(uint32_t ms);

// Mode 0 starts the stopwatch and returns the uptime in ms; any other mode
// returns the milliseconds since the last start.  -1 when the clock fails.
int32_t vx_util_timing(int32_t mode);
uint32_t vx_util_get_32bit_rand(void);

// Returns the stopwatch and the random seed to their start state.
void vx_util_reset(void);
