// The formatting engine against texts written out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "vx_util.h"

namespace {

// The printf attribute makes the compiler check the arguments of a call against its format. The
// result becomes a std::string by reading up to the terminator, so the helper relies on
// vx_vsprintf writing one. Text longer than 511 characters would not fit; the longest here has
// 301.
__attribute__((format(printf, 1, 2))) std::string F(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vx_vsprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The same without the compiler's format check, for formats it rightly
// calls wrong.
std::string Fraw(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vx_vsprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// got is filled while the table is being built, so the formatting calls have run before the first
// comparison.
struct Case {
  std::string got;
  const char* want;
};

TEST(Formatter, ConversionsGiveTheEnginesText) {
  // The -1 is a value that %n cannot store, so the 3 checked at the end must come from the "abc%n"
  // entry, which stores the number of characters put out before it.
  int written = -1;
  // Some entries differ from a desktop printf. %lld and %zu print the low 32 bits, so 2^32 + 1
  // gives 1. Ties round away from zero: 2.5 becomes 3 and 2.25 becomes +2.3. Exponents have three
  // digits, and %G of 0.5 prints six decimals where %g would drop the zeros. With %hd the value is
  // cut to 16 bits, so 70000 - 65536 leaves 4464. A negative * width means left alignment, and a
  // negative * precision counts as none given.
  const Case cases[] = {
      // integers
      {F("%5d|", -42), "  -42|"},
      {F("%-5d|", -42), "-42  |"},
      {F("%05d", -42), "-0042"},
      {F("%+d", 7), "+7"},
      {F("% d", 7), " 7"},
      {F("%#x", 255), "0xff"},
      {F("%#o", 8), "010"},
      {F("%X", 255), "FF"},
      {F("%#X", 255), "0XFF"},
      {F("%.3d", 5), "005"},
      {F("%d", 0), "0"},
      {F("%d", std::numeric_limits<int>::min()), "-2147483648"},
      {F("%u", 4294967295u), "4294967295"},
      {F("%*d|", -4, 3), "3   |"},
      {F("%.*d", -2, 5), "5"},
      {F("%hd", 70000), "4464"},
      {F("%hd", 0xFFFF), "-1"},
      {F("%hu", 0x1FFFF), "65535"},
      {F("%lld", (1LL << 32) + 1), "1"},
      {F("%zu", size_t(0x100000002ull)), "2"},
      // 'l' arguments are host longs, formatted as the 32-bit target holds them
      {F("%ld", -5L), "-5"},
      {F("%lx", 0x123456789abcL), "56789abc"},
      {F("%lu", 0xFFFFFFFFFFL), "4294967295"},
      // pointers, strings, characters
      {F("%p", reinterpret_cast<void*>(0x1a2b)), "0x00001a2b"},
      {Fraw("%s", static_cast<const char*>(nullptr)), "<NULL>"},
      {F("%.2s", "abc"), "ab"},
      {F("%5s|%-5s|", "ab", "cd"), "   ab|cd   |"},
      {F("%c%3c|%-3c|", 'a', 'b', 'c'), "a  b|c  |"},
      // count, percent and unknown conversions
      {F("abc%n", &written), "abc"},
      {F("100%%"), "100%"},
      {Fraw("%y"), "%y"},
      {Fraw("end%"), "end%"},
      // floating point
      {F("%f", 1.5), "1.500000"},
      {F("%.0f", 2.5), "3"},
      {F("%e", 1234.5), "1.234500e+003"},
      {F("%E", 0.5), "5.000000E-001"},
      {F("%e", 0.0), "0.000000e+000"},
      {F("%g", 0.0001), "0.0001"},
      {F("%g", 0.00001), "1e-005"},
      {F("%g", 100000.0), "100000"},
      {F("%g", 1000000.0), "1e+006"},
      {F("%G", 0.5), "0.500000"},
      {F("%g", 2.5), "2.5"},
      {F("%#.0f", 3.0), "3."},
      {F("%0.3lf", 1.5), "1.500"},
      {F("%8.2f|", -3.14159), "   -3.14|"},
      {F("%08.2f", -3.14159), "-0003.14"},
      {F("%-8.2f|", 3.14159), "3.14    |"},
      {F("%+.1f", 2.25), "+2.3"},
      {F("%.2f", 0.004), "0.00"},
      {F("%.3f", 0.0625), "0.063"},
      {F("%.1f", 9.96), "10.0"},
      {F("%f", 0.0), "0.000000"},
      {F("%f", std::nan("")), "NaN"},
      {F("%5.1f", std::nan("")), "  NaN"},
      {F("%f", -std::numeric_limits<double>::infinity()), "-Infinity"},
      {F("%e", std::numeric_limits<double>::infinity()), "Infinity"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(written, 3);
}

TEST(Formatter, OutputIsBoundedByTheBuffer) {
  char buf[8];
  memset(buf, 'x', sizeof buf);
  // The full text "abcdef-12" has nine characters. With a size of 6, five are kept plus the
  // terminator, and the return value is the stored length 5, not the 9 that snprintf would report.
  EXPECT_EQ(vx_util_sprintf(buf, 6, "%s-%d", "abcdef", 12), 5);
  EXPECT_STREQ(buf, "abcde");
  // The array is two bytes longer than the size passed, so a write past the limit would replace
  // this 'x'.
  EXPECT_EQ(buf[6], 'x');
  // A huge precision stays inside the buffer too.
  char small[16];
  EXPECT_EQ(vx_util_sprintf(small, sizeof small, "%.300f", 1.0), 15);
  EXPECT_STREQ(small, "1.0000000000000");
  EXPECT_EQ(vx_util_sprintf(small, sizeof small, "%.999d", 1), 15);
  // A size of 1 has room for the terminator alone, so the length is 0.
  EXPECT_EQ(vx_util_sprintf(small, 1, "abc"), 0);
  EXPECT_STREQ(small, "");
}

TEST(Formatter, LargeDoublesKeepAllIntegerDigits) {
  std::string s = F("%.0f", 1e300);
  // 10^300 has 301 digits. A double cannot hold it exactly, so just the length and the leading
  // digit are compared.
  EXPECT_EQ(s.size(), 301u);
  EXPECT_EQ(s[0], '1');
  EXPECT_EQ(F("%.3e", 1e300), "1.000e+300");
  EXPECT_EQ(F("%g", 1e-300), "1e-300");
}

}  // namespace
