// The second TA's formatter and the rule that appends messages to the
// request's log.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "tfp_log.h"

namespace {

// Checks tfp_sprintf, its digit helpers and tfp_log by exact output. The formatter cases each run
// on a fresh buffer and yield a Formatted, whose text and returned length are compared separately,
// because the two differ once output is cut. The tfp_log tests work on the global log_buff, which
// the LogAppend fixture points at its own buffer; they must set the text and the switch before
// each call whose effect they check. Filler characters in the buffers show how far a write went.
struct Formatted {
  std::string text;
  int32_t length;
};

template <typename F>
Formatted run(F&& f) {
  // The filler is not zero, so the text ends correctly only if the formatter wrote its own
  // terminator.
  std::vector<char> buf(512, '#');
  int32_t n = f(buf.data());
  return {std::string(buf.data()), n};
}

// Several cases are malformed on purpose (an unknown letter, a format that
// ends after '%'), which the compiler's format checking would flag.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-overflow"
#endif
// Wraps the call in a lambda so that run can supply the buffer. Each use gets its own, and rows of
// one table cannot overwrite each other.
#define FMT(...) run([&](char* b) { return tfp_sprintf(b, __VA_ARGS__); })

// All conversions run while the table is built; the loop only compares. For "%8.3d" of -7 the
// precision gives 007, the sign makes it four characters, and four blanks fill the width of 8. For
// "%*d" a width of -4 means left-justified in 4.
TEST(Formatter, ConversionsFlagsWidthsAndPrecisions) {
  const char* null_text = nullptr;
  struct {
    const char* what;
    Formatted got;
    const char* want;
  } cases[] = {
      {"%02x 5", FMT("%02x", 5), "05"},
      {"%08x 0x1A", FMT("%08x", 0x1A), "0000001a"},
      {"%p 0x1234", FMT("%p", reinterpret_cast<void*>(0x1234)), "0x1234"},
      {"%4d -5", FMT("%4d", -5), "  -5"},
      {"%05d -42", FMT("%05d", -42), "-0042"},
      {"precision 0 of 0", FMT("[%.0d]", 0), "[]"},
      {"precision 0 of 0 in hex", FMT("[%.0x]", 0u), "[]"},
      {"%.2s", FMT("%.2s", "abc"), "ab"},
      {"%-5d", FMT("%-5d|", 42), "42   |"},
      {"%+d", FMT("%+d %+d", 5, -5), "+5 -5"},
      {"% d", FMT("% d", 5), " 5"},
      {"%#x of 0", FMT("%#x", 0u), "0"},
      {"%#x of 0x10", FMT("%#x", 0x10u), "0x10"},
      {"%*d negative width", FMT("%*d|", -4, 7), "7   |"},
      {"%lld INT64_MIN", FMT("%lld", static_cast<long long>(INT64_MIN)), "-9223372036854775808"},
      {"%llu UINT64_MAX", FMT("%llu", static_cast<unsigned long long>(UINT64_MAX)),
       "18446744073709551615"},
      {"unknown letter", FMT("a%y"), "ay"},
      {"unknown letter drops flags and width", FMT("a%-5yb", 3), "ayb"},
      {"trailing %", FMT("ab%"), "ab"},
      {"trailing % with flags", FMT("ab%-08"), "ab"},
      {"%ld takes the low 32 bits", FMT("%ld", 0x100000005L), "5"},
      {"%ld of -1", FMT("%ld", -1L), "-1"},
      {"%lu low 32 bits", FMT("%lu", ~0UL), "4294967295"},
      {"%hd is 32-bit", FMT("%hd", 70000), "70000"},
      {"%u of -1", FMT("%u", -1), "4294967295"},
      {"%c with width", FMT("%c%3c", 'A', 'B'), "A  B"},
      {"null string", FMT("[%s]", null_text), "[]"},
      {"%%", FMT("100%%"), "100%"},
      {"precision pads digits", FMT("%.3d|%8.3d", 7, -7), "007|    -007"},
      {"0 ignored with precision", FMT("%05.3d", 7), "  007"},
      {"0 ignored with -", FMT("%-05d|", 7), "7    |"},
      {"# and 0", FMT("%#010x", 0xab), "0x000000ab"},
      {"%.*s", FMT("%.*s", 1, "xyz"), "x"},
      {"negative precision is none", FMT("%.*d", -1, 0), "0"},
      {"%s width", FMT("%5s|%-4s|", "ab", "ab"), "   ab|ab  |"},
      {"%x lowercase", FMT("%x", 0xDEADBEEFu), "deadbeef"},
      {"%X uppercase", FMT("%X", 0xDEADBEEFu), "DEADBEEF"},
      {"%i and %o", FMT("%i %o", 12, 8), "12 10"},
      {"+ ignored for unsigned", FMT("%+u", 3u), "3"},
      {"INT32_MIN", FMT("%d", INT32_MIN), "-2147483648"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.text, c.want) << c.what;
    // The wanted texts are all far shorter than 255 characters, so here the returned length must
    // equal the length of the text.
    EXPECT_EQ(c.got.length, int32_t(strlen(c.want))) << c.what;
  }
}

TEST(Formatter, DestinationGetsAtMost255CharactersAndTheZero) {
  const std::string long_text(300, 'x');
  std::vector<char> buf(400, '#');
  // The result is the full length of 300, not the 255 characters stored, so it must not be used as
  // an index into the destination without a check.
  EXPECT_EQ(tfp_sprintf(buf.data(), "%s", long_text.c_str()), 300);
  EXPECT_EQ(strlen(buf.data()), 255u);
  EXPECT_EQ(buf[255], '\0');
  EXPECT_EQ(buf[256], '#');
  // A huge width is counted, not written.
  EXPECT_EQ(tfp_sprintf(buf.data(), "%100000d", 1), 100000);
  EXPECT_EQ(strlen(buf.data()), 255u);
  // A null format still writes the terminator, so the old text does not remain.
  EXPECT_EQ(tfp_sprintf(buf.data(), nullptr), 0);
  EXPECT_EQ(buf[0], '\0');
}
#pragma GCC diagnostic pop

// Each helper writes at *index and moves it on, so results follow each other: "-ff" ends at 3,
// "1010" at 7, "0x1234" at 13 and INT64_MIN at 33. The strings are built from the index and do not
// rely on a terminator.
TEST(Formatter, DigitHelpersShareTheWorkIndex) {
  char work[TFP_DIGITS_WORK];
  int index = 0;
  tfp_itoa(-255, 16, work, &index);
  tfp_uitoa(10, 2, work, &index);
  tfp_itop(0x1234, work, &index);
  tfp_itoa(INT64_MIN, 10, work, &index);
  EXPECT_EQ(std::string(work, size_t(index)), "-ff10100x1234-9223372036854775808");
  index = 0;
  // Base 2 of the largest value needs 64 digits, the longest unsigned result, so the work buffer
  // must hold at least that many.
  tfp_uitoa(UINT64_MAX, 2, work, &index);
  EXPECT_EQ(std::string(work, size_t(index)), std::string(64, '1'));
  index = 0;
  tfp_uitoa(0, 10, work, &index);
  EXPECT_EQ(std::string(work, size_t(index)), "0");
}

class LogAppend : public ::testing::Test {
 protected:
  void SetUp() override {
    tfp_log_reset();
    // What the dispatcher allocates: 2048 bytes, the first 1024 cleared.
    buf.assign(TFP_LOG_BUFF_SIZE, 'Z');
    // The second half keeps its 'Z', which lets a test see exactly where an append stopped.
    memset(buf.data(), 0, TFP_LOG_APPEND_MAX);
    log_buff = buf.data();
  }
  void TearDown() override { tfp_log_reset(); }
  void set_text(const std::string& s) {
    memcpy(buf.data(), s.c_str(), s.size() + 1);
  }
  std::string text() const { return std::string(buf.data()); }
  std::vector<char> buf;
};

// The separator depends on the text already there, not on the new message: after "ends\n" the next
// message follows without a blank line.
TEST_F(LogAppend, NewlineGoesBeforeAMessageOnlyWhenTheTextLacksOne) {
  tfp_log("TFP_NZ: %s", "first");
  EXPECT_EQ(text(), "TFP_NZ: first");
  tfp_log("TFP_NZ: second [%d]", 2);
  EXPECT_EQ(text(), "TFP_NZ: first\nTFP_NZ: second [2]");
  tfp_log("ends\n");
  tfp_log("alone");
  EXPECT_EQ(text(), "TFP_NZ: first\nTFP_NZ: second [2]\nends\nalone");
}

TEST_F(LogAppend, TextOf1024TakesOneMoreMessageAnd1025None) {
  // The limit is checked against the length before the append. 1024 passes, the newline and "m"
  // make 1026, and the following message is refused.
  set_text(std::string(1024, 'a'));
  tfp_log("m");
  EXPECT_EQ(text(), std::string(1024, 'a') + "\nm");
  tfp_log("dropped");
  EXPECT_EQ(text().size(), 1026u);

  set_text(std::string(1025, 'a'));
  tfp_log("dropped");
  EXPECT_EQ(text(), std::string(1025, 'a'));
}

TEST_F(LogAppend, TheLongestTextIs1279Characters) {
  set_text(std::string(1024, 'a'));
  const std::string long_msg(400, 'm');
  tfp_log("%s", long_msg.c_str());
  // The newline counts towards the 255 characters one append may add, which leaves 254 for the
  // message: 1024 + 1 + 254 = 1279.
  EXPECT_EQ(text(), std::string(1024, 'a') + "\n" + std::string(254, 'm'));
  EXPECT_EQ(text().size(), 1279u);
  // The terminator sits at index 1279, so everything from 1280 on must be untouched.
  for (size_t i = 1280; i < buf.size(); ++i) ASSERT_EQ(buf[i], 'Z') << i;
}

TEST_F(LogAppend, SwitchedOffOrWithoutABufferTheMessageIsDropped) {
  tessmark_log_on = 0;
  tfp_log("dropped");
  EXPECT_EQ(text(), "");
  tessmark_log_on = 1;
  log_buff = nullptr;
  tfp_log("dropped");  // outside a request: nowhere to go
  // The pointer must be back before the next call, or "kept" would be dropped as well.
  log_buff = buf.data();
  tfp_log("kept");
  EXPECT_EQ(text(), "kept");
  // A text that is not terminated inside the buffer takes nothing.
  memset(buf.data(), 'q', buf.size());
  // text() cannot be used for this check: without a zero in the buffer it would read past the end.
  // The last byte is compared instead.
  tfp_log("dropped");
  EXPECT_EQ(buf.back(), 'q');
}

}  // namespace
