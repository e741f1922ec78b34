// Client text through the formatter and the log append rule.  Bytes 0-1 set
// the length of the log text already there (up to 1300 characters), byte 2
// whether it ends in a newline and whether logging is on; the rest is the
// client's text.  Whatever the bytes: nothing is written outside the 2048-byte
// log buffer or past a 256-byte destination, a text over 1024 characters takes
// nothing, the log text never exceeds 1279 characters, and every result is the
// whole formatted length.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../fuzz_check.h"
#include "tfp_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t prefill = size_t(data[0] | data[1] << 8) % 1301;
  const bool ends_in_newline = data[2] & 1;
  tfp_log_reset();
  tessmark_log_on = (data[2] & 2) ? 0 : 1;
  // The client's text as a zero-terminated string (cut at its first zero).
  const std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
  const char* msg = text.c_str();
  const size_t msg_len = strlen(msg);

  std::vector<char> dst(256, '#');
  const int32_t n = tfp_sprintf(dst.data(), "path = %s", msg);
  FUZZ_CHECK(n == int32_t(7 + msg_len));
  FUZZ_CHECK(strnlen(dst.data(), dst.size()) == std::min<size_t>(size_t(n), 255));
  FUZZ_CHECK(tfp_sprintf(dst.data(), "%.*s|%-9.3s|%d", int(data[2]), msg, msg, n) >= 0);

  std::vector<char> log(TFP_LOG_BUFF_SIZE, 'Z');
  memset(log.data(), 'a', prefill);
  if (prefill && ends_in_newline) log[prefill - 1] = '\n';
  log[prefill] = '\0';
  log_buff = log.data();
  const std::vector<char> before = log;
  tfp_log("TFP_NZ: FP_REQUEST_CAPTURE_IMAGE image_path = %s", msg);
  tfp_log("%s", msg);
  const size_t len = strnlen(log.data(), log.size());
  if (!tessmark_log_on || prefill > TFP_LOG_APPEND_MAX) {
    FUZZ_CHECK(log == before);
  } else {
    FUZZ_CHECK(memcmp(log.data(), before.data(), prefill) == 0);
    FUZZ_CHECK(len <= 1279);
    FUZZ_CHECK(len < log.size());
    for (size_t i = std::max<size_t>(prefill + 1, 1280); i < log.size(); ++i)
      FUZZ_CHECK(log[i] == 'Z');
  }
  tfp_log_reset();
  return 0;
}
