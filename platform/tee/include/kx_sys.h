// Console, heap and sleep of the trusted platform's user library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Formatted output to the platform console; returns the characters written.
int kx_sys_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Heap of the calling program: an address, or null when nothing is left.
void* kx_sys_malloc(size_t size);
void kx_sys_free(void* ptr);

// Blocks the calling thread for `ms` milliseconds.
void kx_sys_msleep(uint32_t ms);

#ifdef __cplusplus
}
#endif
