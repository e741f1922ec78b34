// The second TA's formatter and log append rule.
#include "tfp_log.h"

#include <limits.h>
#include <string.h>

// Formats printf-style text into bounded buffers and appends messages to the request's log. Every
// entry point runs through format(), which parses one conversion at a time into a Spec, fetches
// its argument and writes through a Sink that stores a limited prefix but counts everything.
// tfp_log() finds the end of the text in log_buff and formats straight onto it, so the log has to
// stay zero-terminated between calls. The buffer is neither allocated nor freed here.
char* log_buff = nullptr;
int tessmark_log_on = 1;

namespace {

// Collects the output: the first TFP_SPRINTF_MAX characters go to the
// destination, all of them are counted.
struct Sink {
  // Needs room for TFP_SPRINTF_MAX + 1 bytes, 256 with the zero; null makes the sink count only.
  char* dst;
  int64_t total = 0;

  void put(char c) {
    if (dst && total < TFP_SPRINTF_MAX) dst[total] = c;
    ++total;
  }
  void put_n(char c, int64_t n) {
    for (; n > 0 && total < TFP_SPRINTF_MAX; --n) put(c);
    // Padding beyond the limit is added arithmetically, so a width of two billion costs no more
    // than 255 steps.
    if (n > 0) total += n;
  }
  int32_t finish() {
    // For 300 characters the zero lands at dst[255] and the answer is still 300.
    if (dst) dst[total < TFP_SPRINTF_MAX ? total : TFP_SPRINTF_MAX] = '\0';
    return total > INT32_MAX ? INT32_MAX : int32_t(total);
  }
};

// Writes n characters of s (counting the ones past the destination's room).
void put_text(Sink& out, const char* s, int64_t n) {
  int64_t i = 0;
  for (; i < n && out.total < TFP_SPRINTF_MAX; ++i) out.put(s[i]);
  out.total += n - i;
}

struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int64_t width = 0;
  int64_t precision = -1;  // none
};

// One integer: sign or prefix, zeros for the precision or the 0 flag, the
// digits, and spaces up to the width on the chosen side.
void put_integer(Sink& out, const Spec& sp, bool negative, uint64_t magnitude, unsigned base,
                 bool upper) {
  char digits[TFP_DIGITS_WORK];
  int n = 0;
  // Precision 0 with value 0 yields no digits at all, as in standard printf.
  if (!(sp.precision == 0 && magnitude == 0)) tfp_uitoa(magnitude, base, digits, &n);
  if (upper)
    for (int i = 0; i < n; ++i)
      if (digits[i] >= 'a') digits[i] = char(digits[i] - 'a' + 'A');
  const char* prefix = "";
  if (negative) prefix = "-";
  else if (sp.plus) prefix = "+";
  else if (sp.space) prefix = " ";
  if (sp.alt && magnitude != 0 && base == 16) prefix = upper ? "0X" : "0x";
  int64_t zeros = sp.precision > n ? sp.precision - n : 0;
  // The octal # form adds a zero only when none leads yet: 8 gives "010", and 0 with precision 0
  // gives "0".
  if (sp.alt && base == 8 && zeros == 0 && (n == 0 || digits[0] != '0')) zeros = 1;
  const int64_t plen = int64_t(strlen(prefix));
  int64_t body = plen + zeros + n;
  // The 0 flag yields to left alignment and to an explicit precision. Example: -42 with %08d has a
  // body of 3, so 5 zeros go between sign and digits, giving "-0000042".
  if (sp.zero && !sp.left && sp.precision < 0 && sp.width > body) {
    zeros += sp.width - body;
    body = sp.width;
  }
  const int64_t pad = sp.width > body ? sp.width - body : 0;
  if (!sp.left) out.put_n(' ', pad);
  put_text(out, prefix, plen);
  out.put_n('0', zeros);
  put_text(out, digits, n);
  if (sp.left) out.put_n(' ', pad);
}

void put_padded(Sink& out, const Spec& sp, const char* s, int64_t n) {
  const int64_t pad = sp.width > n ? sp.width - n : 0;
  if (!sp.left) out.put_n(' ', pad);
  put_text(out, s, n);
  if (sp.left) out.put_n(' ', pad);
}

// Reads a decimal number of the format, saturating.
int64_t read_number(const char*& f) {
  int64_t v = 0;
  while (*f >= '0' && *f <= '9') {
    // The test before multiplying keeps v far inside 64 bits; surplus digits are still consumed,
    // or they would be printed as text.
    if (v < INT32_MAX) v = v * 10 + (*f - '0');
    ++f;
  }
  return v > INT32_MAX ? INT32_MAX : v;
}

int32_t format(char* buf, bool leading_newline, const char* fmt, va_list ap) {
  Sink out{buf};
  // This newline goes through the sink too, so it uses one of the 255 characters.
  if (leading_newline) out.put('\n');
  const char* f = fmt ? fmt : "";
  while (*f) {
    char c = *f++;
    if (c != '%') {
      out.put(c);
      continue;
    }
    Spec sp;
    // Flags may come in any order or repeat. A leading 0 is taken here, so %08d leaves just 8 for
    // the width.
    for (;; ++f) {
      if (*f == '-') sp.left = true;
      else if (*f == '+') sp.plus = true;
      else if (*f == ' ') sp.space = true;
      else if (*f == '#') sp.alt = true;
      else if (*f == '0') sp.zero = true;
      else break;
    }
    if (*f == '*') {
      ++f;
      int w = va_arg(ap, int);
      if (w < 0) {
        sp.left = true;
        // Widening before the negation keeps INT_MIN from overflowing.
        sp.width = -int64_t(w);
      } else {
        sp.width = w;
      }
    } else {
      sp.width = read_number(f);
    }
    if (*f == '.') {
      ++f;
      if (*f == '*') {
        ++f;
        int p = va_arg(ap, int);
        // A negative precision argument counts as none given, whereas a bare "." reads as
        // precision 0.
        sp.precision = p < 0 ? -1 : p;
      } else {
        sp.precision = read_number(f);
      }
    }
    int longs = 0;
    for (;; ++f) {
      // h is skipped without narrowing: such arguments arrive promoted to int and print as that
      // int.
      if (*f == 'h') continue;
      if (*f == 'l') {
        ++longs;
        continue;
      }
      break;
    }
    const char conv = *f;
    if (!conv) break;  // a format that ends inside a conversion stops here
    ++f;
    if (conv == 'D' || conv == 'U' || conv == 'O') longs = longs ? longs : 1;
    switch (conv) {
      case 'd':
      case 'i':
      case 'D': {
        int64_t v;
        if (longs >= 2) v = va_arg(ap, long long);
        else if (longs == 1) v = int32_t(uint32_t(va_arg(ap, long)));  // low 32 bits
        else v = va_arg(ap, int);
        // Negating in unsigned arithmetic gives the right magnitude even for the smallest 64-bit
        // value.
        const uint64_t mag = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
        put_integer(out, sp, v < 0, mag, 10, false);
        break;
      }
      case 'u':
      case 'U':
      case 'x':
      case 'X':
      case 'o':
      case 'O': {
        uint64_t v;
        if (longs >= 2) v = va_arg(ap, unsigned long long);
        else if (longs == 1) v = uint32_t(va_arg(ap, unsigned long));
        else v = va_arg(ap, unsigned);
        Spec unsigned_spec = sp;
        // Signs do not apply to unsigned conversions, so put_integer() must not see these flags.
        unsigned_spec.plus = unsigned_spec.space = false;
        const unsigned base = (conv == 'x' || conv == 'X') ? 16 : (conv == 'o' || conv == 'O') ? 8 : 10;
        put_integer(out, unsigned_spec, false, v, base, conv == 'X');
        break;
      }
      case 'p': {
        char digits[TFP_DIGITS_WORK];
        int n = 0;
        tfp_itop(reinterpret_cast<uintptr_t>(va_arg(ap, void*)), digits, &n);
        put_padded(out, sp, digits, n);
        break;
      }
      case 'c': {
        const char ch = char(va_arg(ap, int));
        put_padded(out, sp, &ch, 1);
        break;
      }
      case 's': {
        const char* s = va_arg(ap, const char*);
        int64_t n = 0;
        // With a precision, strnlen stops there, so the text needs no terminating zero within that
        // many characters. A null string prints as empty, padded to the width.
        if (s) n = sp.precision >= 0 ? int64_t(strnlen(s, size_t(sp.precision))) : int64_t(strlen(s));
        put_padded(out, sp, s ? s : "", n);
        break;
      }
      case '%':
        out.put('%');
        break;
      default:
        // No argument is consumed for it, so later conversions still take theirs in order.
        out.put(conv);  // an unknown letter stands alone
        break;
    }
  }
  return out.finish();
}

}  // namespace

void tfp_uitoa(uint64_t value, unsigned base, char* work, int* index) {
  if (base < 2 || base > 16) return;
  char rev[64];
  int n = 0;
  // Digits come out lowest first and are copied back reversed; running once before the test makes
  // 0 print as "0". No terminating zero is written, so callers rely on *index for the length.
  do {
    const unsigned d = unsigned(value % base);
    rev[n++] = char(d < 10 ? '0' + d : 'a' + d - 10);
    value /= base;
  } while (value != 0);
  while (n > 0 && *index < TFP_DIGITS_WORK) work[(*index)++] = rev[--n];
}

void tfp_itoa(int64_t value, unsigned base, char* work, int* index) {
  // Checked here as well as in tfp_uitoa(), so that a bad base does not leave a lone '-' behind.
  if (base < 2 || base > 16) return;
  if (value < 0 && *index < TFP_DIGITS_WORK) work[(*index)++] = '-';
  tfp_uitoa(value < 0 ? 0 - uint64_t(value) : uint64_t(value), base, work, index);
}

void tfp_itop(uintptr_t value, char* work, int* index) {
  static const char kPrefix[] = "0x";
  for (int i = 0; i < 2 && *index < TFP_DIGITS_WORK; ++i) work[(*index)++] = kPrefix[i];
  tfp_uitoa(value, 16, work, index);
}

int32_t tfp_vsprintf(char* buf, const char* fmt, va_list ap) { return format(buf, false, fmt, ap); }

int32_t tfp_sprintf(char* buf, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int32_t n = format(buf, false, fmt, ap);
  va_end(ap);
  return n;
}

void tfp_log(const char* fmt, ...) {
  if (!tessmark_log_on || !log_buff) return;
  const size_t len = strnlen(log_buff, TFP_LOG_BUFF_SIZE);
  // Text of at most 1024 characters plus 255 new ones and the zero ends within 1280 bytes, well
  // inside the 2048 of the buffer.
  if (len > TFP_LOG_APPEND_MAX) return;
  va_list ap;
  va_start(ap, fmt);
  format(log_buff + len, len > 0 && log_buff[len - 1] != '\n', fmt, ap);
  va_end(ap);
}

void tfp_log_reset() {
  // Only the pointer is dropped; releasing the buffer stays with whoever allocated it.
  log_buff = nullptr;
  tessmark_log_on = 1;
}
