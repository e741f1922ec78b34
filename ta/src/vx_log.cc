// The TA log.
//
// Every line is formatted into one static line buffer, sent to the console
// when the level is 1 or lower, and appended to the log ring as a record
// {'!', u32 level, 32-byte tag, text with NUL}.  The ring never wraps: it
// fills until the client drains it, and once nearly full further lines
// become "<...>" records and then are dropped.
#include "vx_log.h"

#include <string.h>

#include "kx_sys.h"
#include "vx_bytes.h"

uint32_t g_log_level = 2;
vx_log_context g_ta_log_context = {'!', nullptr, VX_LOG_RING_SIZE, nullptr, VX_LOG_RING_SIZE};

namespace {

uint8_t logbuf[VX_LOG_LINE_SIZE];
char level_mark[4] = "[E]";

constexpr char kOverflowTag[] = "corvane-ta-log";
constexpr char kOverflowText[] = "<...>";
// '!', level, tag, "<...>" and its NUL.
constexpr int32_t kOverflowRecord = 1 + 4 + 32 + 5 + 1;

void append_record(size_t body_len, int32_t cost) {
  vx_log_context& c = g_ta_log_context;
  c.wp[0] = '!';
  memcpy(c.wp + 1, logbuf, body_len);
  c.free -= cost;
  c.wp += cost;
  c.wp[0] = '$';
}

}  // namespace

bool vx_log_ring_init(void) {
  vx_log_context& c = g_ta_log_context;
  c.marker = '!';
  c.size = VX_LOG_RING_SIZE;
  c.base = static_cast<uint8_t*>(vx_util_malloc(size_t(c.size)));
  c.wp = c.base;
  c.free = c.size;
  if (!c.base) return false;
  // The end marker is there from the start, so a drain before the first line
  // hands over an empty ring.
  c.base[0] = '$';
  return true;
}

void vx_log_reset(void) {
  vx_log_context& c = g_ta_log_context;
  vx_util_free(c.base);
  c = {'!', nullptr, VX_LOG_RING_SIZE, nullptr, VX_LOG_RING_SIZE};
  g_log_level = 2;
  memset(logbuf, 0, sizeof logbuf);
}

int vx_log_printf(uint32_t level, const char* tag, const char* fmt, ...) {
  if (!tag) tag = "";
  vx_wr_le32(logbuf, level);
  memset(logbuf + 4, 0, VX_LOG_TAG_SIZE);
  strncpy(reinterpret_cast<char*>(logbuf + 4), tag, VX_LOG_TAG_SIZE - 1);
  char* text = reinterpret_cast<char*>(logbuf + 4 + VX_LOG_TAG_SIZE);
  va_list ap;
  va_start(ap, fmt);
  const int n = vx_vsprintf(text, VX_LOG_TEXT_SIZE, fmt, ap);
  va_end(ap);

  if (g_log_level <= 1) {
    level_mark[1] = level <= 1 ? 'D' : level == 2 ? 'I' : 'E';
    kx_sys_log("%s [%s]: %s\n", level_mark, tag, text);
  }

  vx_log_context& c = g_ta_log_context;
  if (!c.base) return -100;
  if (c.free - (n + 39) > 44) {
    append_record(size_t(4 + VX_LOG_TAG_SIZE + n + 1), n + 38);
    return n;
  }
  if (c.free > 43) {
    vx_wr_le32(logbuf, VX_LOG_LEVEL_ERROR);
    memset(logbuf + 4, 0, VX_LOG_TAG_SIZE);
    memcpy(logbuf + 4, kOverflowTag, sizeof kOverflowTag);
    memcpy(text, kOverflowText, sizeof kOverflowText);
    append_record(size_t(kOverflowRecord - 1), kOverflowRecord);
    return n;
  }
  kx_sys_log("\ncorvane: ERROR, TA logging buffer is overflow!\n");
  return -101;
}

void vx_util_hexdump_buf(const uint8_t* buf, int32_t len) {
  if (!buf || len < 1) return;
  for (int32_t off = 0; off < len; off += 8) {
    char line[64];
    size_t n = 0;
    n += size_t(vx_util_sprintf(line + n, sizeof line - n, "%04x  ", unsigned(off)));
    for (int32_t i = 0; i < 8; ++i) {
      if (off + i < len)
        n += size_t(vx_util_sprintf(line + n, sizeof line - n, "%02x ", buf[off + i]));
      else
        n += size_t(vx_util_sprintf(line + n, sizeof line - n, "   "));
    }
    n += size_t(vx_util_sprintf(line + n, sizeof line - n, " |"));
    for (int32_t i = 0; i < 8; ++i) {
      char ch = ' ';
      if (off + i < len) {
        uint8_t b = buf[off + i];
        ch = (b >= 0x20 && b <= 0x7E) ? char(b) : '.';
      }
      line[n++] = ch;
    }
    line[n++] = '|';
    line[n] = '\0';
    VX_LOGI("corvane-util", "%s", line);
  }
}
