// Core helpers of the crypto library.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kxcrypto/corelib.h"

namespace {

// psCoreOpen() remembers its state across calls, so each test starts from a reset and leaves one
// behind, whatever order the tests run in.
class CoreOpen : public testing::Test {
 protected:
  void SetUp() override { psCoreReset(); }
  void TearDown() override { psCoreReset(); }
};

// Result 0 means this call opened the core, 1 that it was open already. Closing makes the next
// open count as the first again.
TEST_F(CoreOpen, OpensOnceThenReportsOpen) {
  EXPECT_EQ(psCoreOpen("YNNN"), 0);
  EXPECT_EQ(psCoreOpen("YNNN"), 1);
  psCoreClose();
  EXPECT_EQ(psCoreOpen("YNNN"), 0);
}

TEST_F(CoreOpen, MismatchFailsThenCountsAsOpen) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(psCoreOpen("YNYN"), -1);
  std::string out = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(out.rfind("psError ", 0), 0u);
  EXPECT_NE(out.find("Core config mismatch.\nLibrary: YNNN\nCurrent: YNYN\n"), std::string::npos);
  // The buffer already holds the library's configuration.
  EXPECT_EQ(psCoreOpen("YNYN"), 1);
}

TEST_F(CoreOpen, LongerConfigurationDiffers) {
  // The comparison runs over the zero fill after "YNNN" as well.
  testing::internal::CaptureStdout();
  // The first four characters agree; the fifth, 'N', meets a zero byte and makes the difference.
  EXPECT_EQ(psCoreOpen("YNNNN"), -1);
  testing::internal::GetCapturedStdout();
  // Without the reset the next open would return 1, as after any mismatch, and the longer text
  // would not be compared.
  psCoreReset();
  std::string long_cfg = std::string("YNNN") + std::string(40, 'x');
  testing::internal::CaptureStdout();
  EXPECT_EQ(psCoreOpen(long_cfg.c_str()), -1);
  testing::internal::GetCapturedStdout();
}

// Differences in the first and in the last byte must both be found. Length 0 compares equal, and
// length 3 stops just before the byte in which `last` differs.
TEST(CtCompare, Cases) {
  const unsigned char a[] = {1, 2, 3, 4};
  const unsigned char b[] = {1, 2, 3, 4};
  const unsigned char first[] = {9, 2, 3, 4};
  const unsigned char last[] = {1, 2, 3, 5};
  EXPECT_EQ(psCtCompare(a, b, 0), 0);
  EXPECT_EQ(psCtCompare(a, b, 4), 0);
  EXPECT_NE(psCtCompare(a, first, 4), 0);
  EXPECT_NE(psCtCompare(a, last, 4), 0);
  EXPECT_EQ(psCtCompare(a, last, 3), 0);
}

// Twenty bytes make one full row of 16 and a row of 4 at offset 0x0010. The bytes 0x00 and 0x7F
// have no printable form and appear as dots, and the short row is not padded.
TEST(TraceBytes, TaggedListingShowsOffsetsHexAndCharacters) {
  unsigned char data[20];
  for (int i = 0; i < 20; ++i) data[i] = uint8_t('A' + i);
  data[1] = 0x00;
  data[17] = 0x7F;
  testing::internal::CaptureStdout();
  psTraceBytes("key", data, 20);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "psTraceBytes(key, 20);"
            "\n0x0000:41 00 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 "
            "  A.CDEFGHIJKLMNOP"
            "\n0x0010:51 7f 53 54   Q.ST");
}

// Each row of 16 bytes is quoted by itself. A newline stands between rows but not after the last,
// here the two bytes 0x10 and 0x11.
TEST(TraceBytes, UntaggedDumpIsQuotedEscapes) {
  unsigned char data[18];
  for (int i = 0; i < 18; ++i) data[i] = uint8_t(i);
  testing::internal::CaptureStdout();
  psTraceBytes(nullptr, data, 18);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "\"\\x00\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\x09\\x0a\\x0b\\x0c\\x0d\\x0e\\x0f\"\n"
            "\"\\x10\\x11\"");
}

// Empty items count: "a,,b" gives three items and ",x" gives two, the first with length 0.
TEST(ParseList, SplitsAtSeparator) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"one", {"one"}},
      {"a,bc,def", {"a", "bc", "def"}},
      {"a,,b", {"a", "", "b"}},
      {",x", {"", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    psList_t* list = nullptr;
    ASSERT_EQ(psParseList(c.text, ',', &list), 0);
    std::vector<std::string> got;
    for (psList_t* n = list; n != nullptr; n = n->next) {
      // Each item has a zero byte after its text, which `len` does not count.
      EXPECT_EQ(n->item[n->len], 0);
      got.emplace_back(reinterpret_cast<char*>(n->item), n->len);
    }
    EXPECT_EQ(got, c.items);
    psFreeList(list);
  }
}

// The odd pointer value is a marker and is not dereferenced; finding it unchanged shows that a
// refusal leaves the caller's list alone.
TEST(ParseList, EmptyTextIsRefused) {
  psList_t* list = reinterpret_cast<psList_t*>(0x1);
  EXPECT_EQ(psParseList("", ',', &list), -6);
  EXPECT_EQ(list, reinterpret_cast<psList_t*>(0x1));
}

// Asking for 6 bytes with room for 4 writes 4, and the 0xEE bytes behind them survive. With room
// for 8 and a count of 2, only bytes 0 and 1 change, so buf[2] keeps 0x11.
TEST(BoundedFill, FillsAtMostTheDestination) {
  unsigned char buf[8];
  std::memset(buf, 0xEE, sizeof buf);
  psBoundedFill(buf, 4, 0x11, 6);
  const unsigned char want[8] = {0x11, 0x11, 0x11, 0x11, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(0, std::memcmp(buf, want, 8));
  psBoundedFill(buf, 8, 0x22, 2);
  EXPECT_EQ(buf[1], 0x22);
  EXPECT_EQ(buf[2], 0x11);
}

// There is no result to compare; the test passes if each call returns, length 0 included.
TEST(BurnStack, ReturnsForAnyLength) {
  psBurnStack(0);
  psBurnStack(31);
  psBurnStack(4096);
}

}  // namespace
