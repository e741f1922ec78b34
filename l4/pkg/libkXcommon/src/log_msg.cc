// The log client: one line per call, on the console or to "TZ_log".
#include "log_msg.h"

#include <stdio.h>
#include <string.h>

#include "l4host/l4.h"

namespace {

constexpr size_t kLine = 197;  // at most 196 characters and a terminator

// Whole-name lookup in the initial capability table (16 characters at most).
l4_cap_idx_t find_cap(const char* name) {
  size_t n = strlen(name);
  // A 16-character name fills the table field without a terminator, so only shorter names are
  // checked for one. That check keeps "TZ" from matching "TZ_log".
  for (const l4re_env_cap_entry_t* e = l4re_env()->caps; e->flags != L4RE_ENV_CAP_END_FLAGS; ++e)
    if (n <= 16 && strncmp(e->name, name, 16) == 0 && (n == 16 || e->name[n] == 0)) return e->cap;
  return L4_INVALID_CAP;
}

// Replaces one byte and keeps the other three of its word: byte 5 is bits 8 to 15 of word 1.
void put_byte(uint32_t* mr, unsigned i, uint8_t v) {
  unsigned sh = 8 * (i % 4);
  mr[i / 4] = (mr[i / 4] & ~(0xFFu << sh)) | (uint32_t(v) << sh);
}

// Sends the line to the gate's log service; the reply and any error are
// of no interest.
void send_to_tz_log(const char* line, size_t len) {
  l4_cap_idx_t gate = find_cap("TZ_log");
  if (l4_is_invalid_cap(gate)) {
    char msg[64];
    int n = snprintf(msg, sizeof msg, "[E]Could not get '%s' capability!\n", "TZ_log");
    l4re_console_write(msg, size_t(n));
    return;
  }
  if (len > 200) len = 200;
  uint32_t* mr = l4_utcb_mr();
  // The request is a byte 0x51, a length byte and the text without a terminator.
  put_byte(mr, 0, 0x51);
  put_byte(mr, 1, uint8_t(len));
  for (size_t i = 0; i < len && 2 + i < 252; ++i) put_byte(mr, unsigned(2 + i), uint8_t(line[i]));
  // Rounds header and text up to whole words: 10 characters need 12 bytes, so 3 words.
  unsigned words = unsigned((2 + len + 3) / 4);
  // Both timeouts are finite, so a log service that does not answer cannot block the caller for
  // ever.
  l4_ipc_call(gate, l4_msgtag(0, words, 0, 0), l4_timeout(1000000, 1000000));
}

}  // namespace

// A line passes when its level is at least the threshold held in bits 2 to 4 of the kernel's log
// level. A log level of 12 gives threshold 3, which drops level 2 and lets level 5 through. Kind 2
// goes to the console and kind 1 to the log gate; other kinds print nothing.
extern "C" void log_msg(int kind, int level, const char* format, ...) {
  int threshold = (l4_kip_log_level() >> 2) & 7;
  if (threshold > level) return;
  char line[kLine];
  memset(line, 0, sizeof line);
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  size_t len = strlen(line);
  // A line that fills the buffer has probably lost its newline, so its last character is given up
  // for one.
  if (len == kLine - 1 && line[len - 1] != '\n') line[len - 1] = '\n';
  if (kind == 2) {
    l4re_console_write(line, len);
  } else if (kind == 1) {
    // The caller may be in the middle of composing an IPC message.
    uint32_t saved[63];
    memcpy(saved, l4_utcb_mr(), 252);
    send_to_tz_log(line, len);
    memcpy(l4_utcb_mr(), saved, 252);
  }
}

extern "C" void kx_console_flush(void) { fflush(nullptr); }

// Returns the length of the whole formatted text, although at most 511 characters of it are
// written.
extern "C" int kx_console_vprintf(const char* format, va_list ap) {
  char buf[512];
  int n = vsnprintf(buf, sizeof buf, format, ap);
  if (n < 0) return n;
  l4re_console_write(buf, strlen(buf));
  return n;
}

extern "C" int kx_console_write(const char* buf, size_t len) {
  if (!buf) return -1;
  l4re_console_write(buf, len);
  return int(len);
}

// Writes prefix, message and newline separately, so a long function name takes no room from the
// message.
extern "C" void kx_console_func_printf(const char* func, const char* format, ...) {
  char head[128];
  snprintf(head, sizeof head, "%s(): ", func ? func : "");
  l4re_console_write(head, strlen(head));
  va_list ap;
  va_start(ap, format);
  kx_console_vprintf(format, ap);
  va_end(ap);
  l4re_console_write("\n", 1);
}

extern "C" void kx_console_where_printf(const char* file, int line, const char* func,
                                        const char* format, ...) {
  const char* f = file ? file : "";
  // Cuts the path after the first "pkg/": "l4/pkg/libkXcommon/src/mem.cc" is shown as
  // "libkXcommon/src/mem.cc".
  if (const char* p = strstr(f, "pkg/")) f = p + 4;
  char head[256];
  snprintf(head, sizeof head, "%s:%d:%s():\n", f, line, func ? func : "");
  l4re_console_write(head, strlen(head));
  va_list ap;
  va_start(ap, format);
  kx_console_vprintf(format, ap);
  va_end(ap);
  l4re_console_write("\n", 1);
}

// Cuts the text at 199 characters, earlier than kx_console_vprintf does.
extern "C" void kx_console_printf(const char* format, ...) {
  char buf[200];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  l4re_console_write(buf, strlen(buf));
}
