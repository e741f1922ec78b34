// The TA's own formatting engine.
//
// Integers are formatted as the 32-bit target holds them: 'l' and 64-bit
// qualifiers take their argument at its host width and format its low 32
// bits.  Floating-point values are turned into decimal digits here, with the
// engine's own rounding, so every build prints the same text.
#include <math.h>
#include <string.h>

#include "vx_util.h"

namespace {

// Expands a printf-style format into a bounded buffer. vx_vsprintf parses each conversion and
// fetches its argument, then passes integers to number and floating-point values to flt. flt has
// cfltcvt lay out the text from the raw digits that cvt produces, then adds sign and padding.
// Output goes through Out, which drops what does not fit, so the returned length is what was
// stored and not what the full text would have needed.
enum : unsigned {
  ZEROPAD = 1,
  SIGN = 2,
  PLUS = 4,
  SPACE = 8,
  LEFT = 16,
  SPECIAL = 32,
  LARGE = 64,
};

constexpr const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr const char kUpperDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Output bounded by the caller's buffer.  `count` is what was stored.
struct Out {
  char* buf;
  size_t cap;  // characters that may be stored (room less the NUL)
  size_t count;
  void put(char c) {
    if (count < cap) buf[count++] = c;
  }
  // A zero or negative n writes nothing; callers rely on this when the text is wider than the
  // field.
  void repeat(char c, int n) {
    while (n-- > 0) put(c);
  }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int skip_atoi(const char** s) {
  int i = 0;
  while (is_digit(**s)) {
    // Accumulation stops at nine digits so the int cannot overflow, but the remaining digits are
    // still consumed: "12345678901" yields 123456789.
    if (i < 100000000) i = i * 10 + (**s - '0');
    ++*s;
  }
  return i;
}

// Takes sign, prefix and digits out of size, and what is left is padding. For "%+06d" with 42,
// size goes 6, 5 for the sign, 3 after two digits, giving "+00042".
void number(Out& out, uint32_t num, int base, int size, int precision, unsigned type) {
  const char* dig = (type & LARGE) ? kUpperDigits : kDigits;
  if (type & LEFT) type &= ~ZEROPAD;
  if (base < 2 || base > 36) return;
  const char c = (type & ZEROPAD) ? '0' : ' ';
  char sign = 0;
  if (type & SIGN) {
    if (int32_t(num) < 0) {
      sign = '-';
      // Unsigned negation also handles the lowest value: 0x80000000 stays as it is and prints as
      // 2147483648.
      num = 0u - num;
      size--;
    } else if (type & PLUS) {
      sign = '+';
      size--;
    } else if (type & SPACE) {
      sign = ' ';
      size--;
    }
  }
  if (type & SPECIAL) {
    if (base == 16)
      size -= 2;
    else if (base == 8)
      size--;
  }
  // Base 2 needs the most digits, 32. They are stored lowest first and printed backwards.
  char tmp[36];
  int i = 0;
  if (num == 0) {
    tmp[i++] = '0';
  } else {
    while (num != 0) {
      tmp[i++] = dig[num % unsigned(base)];
      num /= unsigned(base);
    }
  }
  // Precision is a minimum digit count, so it never shortens a number; the missing digits become
  // leading zeros below.
  if (i > precision) precision = i;
  size -= precision;
  if (!(type & (ZEROPAD | LEFT))) {
    out.repeat(' ', size);
    size = 0;
  }
  if (sign) out.put(sign);
  if (type & SPECIAL) {
    if (base == 8) {
      out.put('0');
    } else if (base == 16) {
      out.put('0');
      out.put((type & LARGE) ? 'X' : 'x');
    }
  }
  if (!(type & LEFT)) {
    out.repeat(c, size);
    size = 0;
  }
  out.repeat('0', precision - i);
  while (i-- > 0) out.put(tmp[i]);
  out.repeat(' ', size);
}

// ---- floating point ------------------------------------------------------

constexpr int kCvtBufSize = 352;

// Decimal digits of `arg`: `ndigits` significant digits in exponent mode, or
// `ndigits` digits after the point in fraction mode.  *decpt receives the
// position of the decimal point relative to the first digit.
void cvt(double arg, int ndigits, int* decpt, bool* negative, char* buf, bool eflag) {
  if (ndigits < 0) ndigits = 0;
  if (ndigits >= kCvtBufSize - 1) ndigits = kCvtBufSize - 2;
  int r2 = 0;
  *negative = false;
  char* p = buf;
  if (arg < 0) {
    *negative = true;
    arg = -arg;
  }
  if (arg > 1.7976931348623157e308) {
    strcpy(buf, "Infinity");
    *decpt = 8;
    return;
  }
  double fi;
  arg = modf(arg, &fi);
  char* const end = buf + kCvtBufSize;
  // Integer digits come out lowest first, so they are built at the end of the buffer and then
  // moved to the front. The .03 makes up for inexact tenths: 123 / 10 leaves about .3, which could
  // truncate to 2 without it.
  if (fi >= 0.5) {
    char* p1 = end;
    while (fi >= 0.5) {
      double fj = modf(fi / 10, &fi);
      *--p1 = char(int((fj + .03) * 10) + '0');
      r2++;
    }
    while (p1 < end) *p++ = *p1++;
  } else if (arg > 0) {
    double fj;
    // Skips zeros after the point and counts them in r2: 0.00123 becomes 0.123 with r2 at -2.
    while ((fj = arg * 10) < 1) {
      arg = fj;
      r2--;
    }
  }
  // p1 marks the rounding digit, one past the last digit kept. In fraction mode the integer
  // digits, or skipped zeros, shift it.
  char* p1 = buf + ndigits;
  if (!eflag) p1 += r2;
  *decpt = r2;
  // The value lies below the rounding place, as 0.0002 does with two decimals (r2 = -3). The empty
  // string tells cfltcvt to print zeros.
  if (p1 < buf) {
    buf[0] = '\0';
    return;
  }
  while (p <= p1 && p < end) {
    double fj;
    arg *= 10;
    arg = modf(arg, &fj);
    *p++ = char(int(fj) + '0');
  }
  if (p1 >= end) {
    buf[kCvtBufSize - 1] = '\0';
    return;
  }
  // Rounds half up by adding 5 to the rounding digit and carrying left. 9.96 with one decimal
  // holds "996"; the carry runs off the front, leaving "100" with decpt 2, printed as 10.0.
  p = p1;
  *p1 += 5;
  while (*p1 > '9') {
    *p1 = '0';
    if (p1 > buf) {
      ++*--p1;
    } else {
      *p1 = '1';
      (*decpt)++;
      if (!eflag) {
        // The longer integer part needs one more digit, so the rounding slot becomes a zero. When
        // p is at buf, that slot already holds the carried 1, as for 0.06 with one decimal, and
        // must be kept.
        if (p > buf) *p = '0';
        p++;
      }
    }
  }
  *p = '\0';
}

// A small bounded text buffer for one converted value.
struct Text {
  char s[1100];
  size_t n = 0;
  // Text past 1099 characters is dropped. The NUL is kept current because cropzeros scans t.s as a
  // C string.
  void put(char c) {
    if (n < sizeof s - 1) s[n++] = c;
    s[n] = '\0';
  }
};

void cfltcvt(double value, Text& t, char fmt, int precision) {
  int decpt;
  bool negative;
  char cvtbuf[kCvtBufSize + 2];
  bool capexp = false;
  if (fmt == 'G' || fmt == 'E') {
    capexp = true;
    fmt = char(fmt + ('a' - 'A'));
  }
  if (fmt == 'g') {
    // A first conversion finds the exponent after rounding, which decides the style: 999999.5 at
    // precision 6 rounds up to 1000000, so magnitude is 6 and the 'e' form is used. 1234.5 has
    // decpt 4 and becomes 'f' with two decimals.
    cvt(value, precision, &decpt, &negative, cvtbuf, true);
    int magnitude = decpt - 1;
    if (magnitude < -4 || magnitude > precision - 1) {
      fmt = 'e';
      precision -= 1;
    } else {
      fmt = 'f';
      precision -= decpt;
    }
  }
  if (fmt == 'e') {
    cvt(value, precision + 1, &decpt, &negative, cvtbuf, true);
    const char* digits = cvtbuf;
    t.put(*digits ? *digits++ : '0');
    if (precision > 0) t.put('.');
    for (int i = 0; i < precision && *digits; ++i) t.put(*digits++);
    t.put(capexp ? 'E' : 'e');
    int exp;
    // cvt reports decpt 0 both for zero and for values such as 0.5, whose exponent is -1.
    if (decpt == 0)
      exp = (value == 0.0) ? 0 : -1;
    else
      exp = decpt - 1;
    if (exp < 0) {
      t.put('-');
      exp = -exp;
    } else {
      t.put('+');
    }
    // The exponent has three digits, so 1000 prints as 1.000000e+003 by default.
    t.put(char('0' + (exp / 100) % 10));
    t.put(char('0' + (exp / 10) % 10));
    t.put(char('0' + exp % 10));
  } else if (fmt == 'f') {
    cvt(value, precision, &decpt, &negative, cvtbuf, false);
    const char* digits = cvtbuf;
    if (*digits) {
      // decpt counts the skipped zeros as a negative number: digits "123" with decpt -2 print as
      // 0.00123.
      if (decpt <= 0) {
        t.put('0');
        t.put('.');
        for (int pos = 0; pos < -decpt; pos++) t.put('0');
        while (*digits) t.put(*digits++);
      } else {
        int pos = 0;
        while (*digits) {
          // With precision 0 the digits end at decpt, so no point is written.
          if (pos++ == decpt) t.put('.');
          t.put(*digits++);
        }
      }
    } else {
      t.put('0');
      if (precision > 0) {
        t.put('.');
        for (int pos = 0; pos < precision; pos++) t.put('0');
      }
    }
  }
}

// Puts a point before the exponent or at the end, so "3e+005" becomes "3.e+005". The move includes
// the NUL.
void forcdecpt(Text& t) {
  size_t i = 0;
  while (i < t.n) {
    if (t.s[i] == '.') return;
    if (t.s[i] == 'e' || t.s[i] == 'E') break;
    i++;
  }
  if (t.n >= sizeof t.s - 1) return;
  memmove(t.s + i + 1, t.s + i, t.n - i + 1);
  t.s[i] = '.';
  t.n++;
}

// Removes zeros between the last useful decimal and the exponent, and the point if nothing remains
// after it: "1.500e+003" becomes "1.5e+003" and "2.000" becomes "2". Text without a point is left
// alone, so "100" keeps its zeros.
void cropzeros(Text& t) {
  char* b = t.s;
  while (*b && *b != '.') b++;
  if (*b++) {
    while (*b && *b != 'e' && *b != 'E') b++;
    char* stop = b--;
    while (*b == '0') b--;
    if (*b == '.') b--;
    while ((*++b = *stop++)) {
    }
    t.n = strlen(t.s);
  }
}

void flt(Out& out, double num, int size, int precision, char fmt, unsigned flags) {
  if (flags & LEFT) flags &= ~ZEROPAD;
  const char c = (flags & ZEROPAD) ? '0' : ' ';
  char sign = 0;
  if (flags & SIGN) {
    // The sign is taken off here so that zero padding can go between it and the digits: "%08.2f"
    // with -3.14159 gives "-0003.14". Negative zero is not below 0.0 and prints without a minus.
    if (num < 0.0) {
      sign = '-';
      num = -num;
      size--;
    } else if (flags & PLUS) {
      sign = '+';
      size--;
    } else if (flags & SPACE) {
      sign = ' ';
      size--;
    }
  }
  if (precision < 0) precision = 6;
  if (fmt == 'g' && precision == 0) precision = 1;
  Text t;
  if (isnan(num)) {
    for (const char* s = "NaN"; *s; ++s) t.put(*s);
  } else if (isinf(num)) {
    for (const char* s = "Infinity"; *s; ++s) t.put(*s);
  } else {
    cfltcvt(num, t, fmt, precision);
    if ((flags & SPECIAL) && precision == 0) forcdecpt(t);
    if (fmt == 'g' && !(flags & SPECIAL)) cropzeros(t);
  }
  int n = int(t.n);
  size -= n;
  if (!(flags & (ZEROPAD | LEFT))) {
    out.repeat(' ', size);
    size = 0;
  }
  if (sign) out.put(sign);
  if (!(flags & LEFT)) {
    out.repeat(c, size);
    size = 0;
  }
  for (int i = 0; i < n; i++) out.put(t.s[i]);
  out.repeat(' ', size);
}

}  // namespace

int vx_vsprintf(char* buf, size_t size, const char* fmt, va_list args) {
  if (!buf || size == 0) return 0;
  // One byte is held back, so the final NUL has room even when the text is cut.
  Out out{buf, size - 1, 0};
  if (!fmt) fmt = "";
  for (; *fmt; ++fmt) {
    if (*fmt != '%') {
      out.put(*fmt);
      continue;
    }
    unsigned flags = 0;
    for (;;) {
      ++fmt;
      if (*fmt == '-')
        flags |= LEFT;
      else if (*fmt == '+')
        flags |= PLUS;
      else if (*fmt == ' ')
        flags |= SPACE;
      else if (*fmt == '#')
        flags |= SPECIAL;
      else if (*fmt == '0')
        flags |= ZEROPAD;
      else
        break;
    }
    int field_width = -1;
    if (is_digit(*fmt)) {
      field_width = skip_atoi(&fmt);
    } else if (*fmt == '*') {
      ++fmt;
      field_width = va_arg(args, int);
      if (field_width < 0) {
        // A negative '*' width means left alignment. The lowest int has no positive counterpart
        // and is clamped instead.
        field_width = field_width == -2147483647 - 1 ? 2147483647 : -field_width;
        flags |= LEFT;
      }
    }
    int precision = -1;
    if (*fmt == '.') {
      ++fmt;
      if (is_digit(*fmt)) {
        precision = skip_atoi(&fmt);
      } else if (*fmt == '*') {
        ++fmt;
        precision = va_arg(args, int);
      } else {
        precision = 0;
      }
      // -1 stays reserved for a format without a precision; a negative '*' value becomes 0.
      if (precision < 0) precision = 0;
    }
    int qualifier = -1;
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'q' || *fmt == 't' ||
        *fmt == 'Z' || *fmt == 'z') {
      qualifier = *fmt;
      ++fmt;
      if (qualifier == 'l' && *fmt == 'l') {
        qualifier = 'q';
        ++fmt;
      }
    }
    int base = 10;
    switch (*fmt) {
      case 'c': {
        if (!(flags & LEFT))
          while (--field_width > 0) out.put(' ');
        out.put(char(static_cast<unsigned char>(va_arg(args, int))));
        while (--field_width > 0) out.put(' ');
        continue;
      }
      case 's': {
        const char* s = va_arg(args, const char*);
        if (!s) s = "<NULL>";
        // With a precision, no more than that many bytes are examined, so the string need not be
        // NUL-terminated.
        int len = int(strnlen(s, precision < 0 ? size_t(-1) : size_t(precision)));
        if (!(flags & LEFT))
          while (len < field_width--) out.put(' ');
        for (int i = 0; i < len; ++i) out.put(s[i]);
        while (len < field_width--) out.put(' ');
        continue;
      }
      case 'p': {
        // The "0x" is not counted in the width; by default eight zero-padded digits follow it.
        if (field_width == -1) {
          field_width = 8;
          flags |= ZEROPAD;
        }
        out.put('0');
        out.put('x');
        // The pointer as the target's 32-bit word.
        uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(args, void*));
        number(out, uint32_t(v), 16, field_width, precision, flags);
        continue;
      }
      case 'n': {
        int* ip = va_arg(args, int*);
        // Stores the characters kept so far, so truncated text is not counted.
        if (ip) *ip = int(out.count);
        continue;
      }
      case 'o':
        base = 8;
        break;
      case 'X':
        flags |= LARGE;
        base = 16;
        break;
      case 'x':
        base = 16;
        break;
      case 'd':
      case 'i':
        flags |= SIGN;
        break;
      case 'u':
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G':
        flt(out, va_arg(args, double), field_width, precision, *fmt, flags | SIGN);
        continue;
      default:
        // An unknown conversion is echoed and takes no argument, while "%%" prints one percent
        // sign. At the end of the string, stepping back lets the loop's own increment land on the
        // NUL again and stop.
        if (*fmt != '%') out.put('%');
        if (*fmt)
          out.put(*fmt);
        else
          --fmt;
        continue;
    }
    uint32_t num;
    // The argument is read at its full width before narrowing; reading less could misalign the
    // arguments that follow.
    if (qualifier == 'q' || qualifier == 't' || qualifier == 'Z' || qualifier == 'z') {
      num = uint32_t(va_arg(args, unsigned long long));
    } else if (qualifier == 'l' || qualifier == 'L') {
      num = uint32_t(va_arg(args, unsigned long));
    } else if (qualifier == 'h') {
      unsigned int v = va_arg(args, unsigned int);
      // 0xFFFF prints as -1 with %hd and as 65535 with %hu.
      num = (flags & SIGN) ? uint32_t(int32_t(int16_t(uint16_t(v)))) : uint32_t(uint16_t(v));
    } else {
      num = va_arg(args, unsigned int);
    }
    number(out, num, base, field_width, precision, flags);
  }
  buf[out.count] = '\0';
  return int(out.count);
}

int vx_util_sprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vx_vsprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}
