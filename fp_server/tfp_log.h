// The second TA's log text: its own bounded printf-style formatter and the
// rule by which every part of the TA appends a message to the request's log.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// A destination of tfp_sprintf receives at most this many characters and a
// terminating zero.
constexpr int TFP_SPRINTF_MAX = 255;
// Room of the work buffer the digit helpers write into.
constexpr int TFP_DIGITS_WORK = 68;
// Size of the request's log buffer that the dispatcher allocates, and the
// longest log text that still takes another message.
constexpr size_t TFP_LOG_BUFF_SIZE = 2048;
constexpr size_t TFP_LOG_APPEND_MAX = 1024;

// Formats into `buf` and answers the length of the whole formatted text, even
// where `buf` received less.  Conversions d i u x X o p c s and %%; flags
// - + space # 0; width and precision as digits or *; length modifiers h, l
// (32 bits) and ll (64 bits).  A null format is an empty one.
int32_t tfp_sprintf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int32_t tfp_vsprintf(char* buf, const char* fmt, va_list ap);

// Digit helpers: write the digits of `value` in `base` (2 to 16, lowercase
// letters above 9) into `work` from *index on and advance *index.  tfp_itoa
// puts '-' before a negative value; tfp_itop writes "0x" and hexadecimal.
// `work` has room for TFP_DIGITS_WORK characters.
void tfp_itoa(int64_t value, unsigned base, char* work, int* index);
void tfp_uitoa(uint64_t value, unsigned base, char* work, int* index);
void tfp_itop(uintptr_t value, char* work, int* index);

// The request's log text (TFP_LOG_BUFF_SIZE bytes while a request runs, else
// null) and the log switch (on at start).
extern char* log_buff;
extern int tessmark_log_on;

// Appends one message to the log: only while the switch is on, a buffer
// exists and its text is at most TFP_LOG_APPEND_MAX characters long; a text
// that does not end in a newline gets one before the message.  The message,
// with that newline, is cut at TFP_SPRINTF_MAX characters.
void tfp_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Back to the start state (switch on, no buffer) for tests.
void tfp_log_reset();
