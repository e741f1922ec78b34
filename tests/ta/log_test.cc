// The TA log: ring records, its limits, console lines and the hex dump.
#include <string.h>

#include "ta_fixture.h"

namespace {

// Each test starts with a fresh ring from vx_log_ring_init(); `free` counts unused bytes and `wp`
// points at the '$' that ends the records.
class LogTest : public TaTest {
 protected:
  void SetUp() override {
    TaTest::SetUp();
    ASSERT_TRUE(vx_log_ring_init());
  }
  // Leaves exactly `free` bytes free, as if records had filled the rest.
  void leave_free(int32_t free) {
    vx_log_context& c = g_ta_log_context;
    c.free = free;
    // The '$' is written at `wp` and is not counted as used, so `free` must be at least 1 or the
    // mark would land past the ring's end. The bytes before it are not made into records, so a
    // test parses from `wp` onwards after this.
    c.wp = c.base + (c.size - free);
    c.wp[0] = '$';
  }
  std::vector<LogRecord> records() {
    const vx_log_context& c = g_ta_log_context;
    return parse_ring(c.base, size_t(c.size - c.free));
  }
};

TEST_F(LogTest, RecordLayoutIsMarkLevelTagText) {
  // The result is the text's length, without its terminating zero.
  EXPECT_EQ(vx_log_printf(2, "corvane-test", "x=%d", 5), 3);
  const uint8_t want[] = {'!', 2, 0, 0, 0, 'c', 'o', 'r', 'v', 'a', 'n', 'e', '-', 't', 'e', 's', 't'};
  const uint8_t* b = g_ta_log_context.base;
  EXPECT_EQ(memcmp(b, want, sizeof want), 0);
  // The tag field is 32 bytes, 5 to 36, padded with zeros.
  for (int i = 17; i < 37; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(memcmp(b + 37, "x=5", 4), 0);
  EXPECT_EQ(b[41], '$');
  // 1 mark byte, 4 level bytes, 32 tag bytes and "x=5" with its zero make 41.
  EXPECT_EQ(g_ta_log_context.free, VX_LOG_RING_SIZE - 41);
  EXPECT_EQ(g_ta_log_context.wp, b + 41);
}

// A record costs 38 + n bytes, here 48, and a "<...>" marker 43. With 94 free the line is stored
// and 46 remain; with 93 the marker goes in instead and 50 remain. At 44 the marker still leaves
// the byte for '$', at 43 it would not, so the line is dropped with -101. A marker still returns
// the length of the line it replaces.
TEST_F(LogTest, NearlyFullRingTakesOverflowMarkersThenDrops) {
  const std::string line = "0123456789";  // n = 10
  struct {
    int32_t free;
    const char* stored_text;
    int32_t free_after;
    int result;
  } cases[] = {
      {84 + 10, "0123456789", 84 + 10 - 48, 10},
      {83 + 10, "<...>", 83 + 10 - 43, 10},
      {44, "<...>", 1, 10},
      {43, nullptr, 43, -101},
  };
  for (const auto& c : cases) {
    leave_free(c.free);
    uint8_t* at = g_ta_log_context.wp;
    console.clear();
    EXPECT_EQ(vx_log_printf(2, "t", "%s", line.c_str()), c.result) << c.free;
    EXPECT_EQ(g_ta_log_context.free, c.free_after) << c.free;
    if (c.stored_text) {
      auto r = parse_ring(at, size_t(c.free - c.free_after));
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].text, c.stored_text);
      if (!strcmp(c.stored_text, "<...>")) {
        // The marker carries its own level and tag, not the caller's.
        EXPECT_EQ(r[0].level, 3u);
        EXPECT_EQ(r[0].tag, "corvane-ta-log");
      }
      EXPECT_EQ(g_ta_log_context.wp[0], '$');
    } else {
      EXPECT_EQ(console, "\ncorvane: ERROR, TA logging buffer is overflow!\n");
    }
  }
  // With one byte left every further line is dropped.
  leave_free(1);
  EXPECT_EQ(vx_log_printf(3, "t", "x"), -101);
}

TEST_F(LogTest, RingFillsButNeverWritesPastItsEnd) {
  int stored = 0;
  for (int i = 0; i < 2000; ++i)
    if (vx_log_printf(2, "corvane-fill", "line %04d of the filling test", i) >= 0) ++stored;
  const vx_log_context& c = g_ta_log_context;
  EXPECT_GE(c.free, 1);
  // Markers are taken down to 44 free bytes, so filling stops only at 43 or fewer.
  EXPECT_LE(c.free, 43);
  EXPECT_EQ(c.wp, c.base + (c.size - c.free));
  EXPECT_EQ(c.wp[0], '$');
  auto r = parse_ring(c.base, size_t(c.size - c.free));
  // Markers count as stored too, since their calls return 10 or more, not an error.
  EXPECT_EQ(int(r.size()), stored);
  EXPECT_EQ(r.back().text, "<...>");
}

TEST_F(LogTest, TagIsCutInTheRingButWholeOnTheConsole) {
  g_log_level = 1;
  const std::string tag(40, 'g');
  vx_log_printf(1, tag.c_str(), "hello");
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  // 31 characters and a terminating zero fill the tag field.
  EXPECT_EQ(r[0].tag, std::string(31, 'g'));
  EXPECT_EQ(console, "[D] [" + tag + "]: hello\n");
}

TEST_F(LogTest, ConsoleOnlyAtLevelOneOrLowerWithItsMark) {
  struct {
    uint32_t configured;
    uint32_t level;
    const char* console;
  } cases[] = {
      {2, 3, ""},
      {2, 2, ""},
      {1, 1, "[D] [t]: m\n"},
      {1, 2, "[I] [t]: m\n"},
      {1, 3, "[E] [t]: m\n"},
      {0, 0, "[D] [t]: m\n"},
      {1, 7, "[E] [t]: m\n"},
  };
  for (const auto& c : cases) {
    g_log_level = c.configured;
    console.clear();
    vx_log_printf(c.level, "t", "m");
    EXPECT_EQ(console, c.console) << c.configured << " " << c.level;
  }
  // Every line reached the ring whatever the console did.
  EXPECT_EQ(records().size(), 7u);
}

// The macros drop lines below the configured level before they reach the ring, so the debug line
// leaves no record.
TEST_F(LogTest, LevelMacrosFollowTheConfiguredLevel) {
  g_log_level = 2;
  VX_LOGD("t", "debug");
  VX_LOGI("t", "info");
  VX_LOGE("t", "bad %d", 1);
  auto r = records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].text.substr(r[0].text.find(')')), ") info");
  // TEST_F compiles its body as a method named TestBody, which the error prefix picks up.
  EXPECT_EQ(r[1].text.rfind("error at TestBody(", 0), 0u) << r[1].text;
  EXPECT_NE(r[1].text.find("): bad 1"), std::string::npos);
}

TEST_F(LogTest, LongTextIsCutToTheLineBuffer) {
  const std::string text(300, 'a');
  // The result is the length after the cut, not the 300 asked for.
  EXPECT_EQ(vx_log_printf(2, "t", "%s", text.c_str()), 219);
  EXPECT_EQ(records()[0].text, std::string(219, 'a'));
}

TEST_F(LogTest, WithoutRingLinesStillReachTheConsole) {
  vx_log_reset();
  g_log_level = 1;
  // -100 reports the absent ring, although the console line is still printed.
  EXPECT_EQ(vx_log_printf(2, "t", "m"), -100);
  EXPECT_EQ(console, "[I] [t]: m\n");
}

TEST_F(LogTest, HexDumpLogsEightBytesPerLine) {
  const uint8_t bytes[] = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x00, 0xff};
  vx_util_hexdump_buf(bytes, sizeof bytes);
  auto r = records();
  ASSERT_EQ(r.size(), 2u);
  // Drops the prefix up to the first ") ", which varies with the logging code's position.
  auto body = [](const std::string& t) { return t.substr(t.find(") ") + 2); };
  EXPECT_EQ(body(r[0].text), "0000  41 42 43 44 45 46 47 48  |ABCDEFGH|");
  // A short last line is padded so that its text column stays aligned; bytes 00 and ff show as
  // dots.
  EXPECT_EQ(body(r[1].text), "0008  00 ff                    |..      |");
  EXPECT_EQ(r[0].tag, "corvane-util");
  EXPECT_EQ(r[0].level, 2u);
  vx_util_hexdump_buf(bytes, 0);
  g_log_level = 3;
  vx_util_hexdump_buf(bytes, 4);
  // Neither the empty dump nor the one at level 3, above the dump's own level 2, adds a record.
  EXPECT_EQ(records().size(), 2u);
}

}  // namespace
