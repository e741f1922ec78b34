// The log call of the secure-world service programs.
//
// log_msg(kind, level, format, file, line, function, values...): the format
// begins with "[D][%s:%d/%s]" (level 2), "[I][%s:%d/%s]" (level 3) or
// "[E][%s:%d/%s]" (level 5).  A line under the threshold (bits 2-4 of the
// kernel user page's log-level byte) is dropped; kind 2 prints it on the
// program's console, kind 1 sends it to the gate's log service "TZ_log",
// any other kind discards it.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void log_msg(int kind, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Console helpers of the same unit.
void kx_console_flush(void);
int kx_console_vprintf(const char* format, va_list ap);
int kx_console_write(const char* buf, size_t len);
void kx_console_func_printf(const char* func, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void kx_console_where_printf(const char* file, int line, const char* func, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void kx_console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
