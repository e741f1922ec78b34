// SPI channel, storage files, stopwatch, random numbers and CRC-8.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ta_fixture.h"
#include "vx_tables.h"

namespace {

// ---- SPI -------------------------------------------------------------------

class SpiTest : public TaTest {
 protected:
  // logged() reads the ring through g_ta_log_context, so the ring is set up here, after the base
  // fixture and before a test body runs.
  void SetUp() override {
    TaTest::SetUp();
    ASSERT_TRUE(vx_log_ring_init());
  }
  // Valid only once a transfer has been recorded, since back() on an empty transcript is
  // undefined.
  const teehost::SpiTransfer& last() { return teehost::spi_transcript().back(); }
  // Parses the used part of the ring, size minus free bytes counted from base, and looks for part
  // as a substring of an entry's text, so a test can leave out whatever surrounds the message.
  bool logged(const std::string& part) {
    const vx_log_context& c = g_ta_log_context;
    for (auto& r : parse_ring(c.base, size_t(c.size - c.free)))
      if (r.text.find(part) != std::string::npos) return true;
    return false;
  }
};

// The record is compared as twenty 32-bit words, which pins the order of the fields as well as
// their values. Moving or inserting a field shifts the words behind it and fails here.
TEST_F(SpiTest, StartConfigurationIsTheDriversRecord) {
  const uint32_t want[20] = {30, 30, 30, 30, 10, 0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0};
  uint32_t got[20];
  memcpy(got, &g_nw_chip_conf, sizeof got);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], want[i]) << "word " << i;
}

// The expected counts equal 60,000,000 / hz rounded down: 8 MHz gives 7.5, stored as 7, and 20 MHz
// gives 3. Zero and speeds above 20 MHz take the count of 1 MHz, which is 60.
TEST_F(SpiTest, SpeedGivesTheClockWords) {
  struct {
    uint32_t hz;
    uint32_t count;
    bool invalid;
  } cases[] = {
      {1000000, 60, false}, {8000000, 7, false},  {20000000, 3, false}, {1, 60000000, false},
      {0, 60, true},        {20000001, 60, true}, {4000000000u, 60, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vx_spi_config_speed(c.hz), 0);
    // A refused speed still returns 0 and is still kept in g_spi_speed as it was asked for. The
    // fallback shows in the clock words and in the log, so a caller can't detect it from the
    // result.
    EXPECT_EQ(g_spi_speed, c.hz);
    EXPECT_EQ(g_nw_chip_conf.setuptime, c.count) << c.hz;
    EXPECT_EQ(g_nw_chip_conf.holdtime, c.count) << c.hz;
    EXPECT_EQ(g_nw_chip_conf.high_time, c.count) << c.hz;
    EXPECT_EQ(g_nw_chip_conf.low_time, c.count) << c.hz;
    EXPECT_EQ(g_nw_chip_conf.cs_idletime, 10u);
  }
  EXPECT_TRUE(logged("invalid spi speed 0(bps), reset to default 1Mbps."));
  EXPECT_TRUE(logged("invalid spi speed 20000001(bps), reset to default 1Mbps."));
}

TEST_F(SpiTest, SpeedLineAtDebugLevel) {
  // The level must be lowered before the call, because the line is logged while the speed is being
  // set.
  g_log_level = 1;
  vx_spi_config_speed(8000000);
  EXPECT_TRUE(logged("SPI speed: 8000000 + (0000) = 8.000 MHz"));
}

// The mode depends on written plus read bytes, with 32 as the last FIFO size: 2 + 30 stays FIFO
// and 2 + 31 goes to DMA. A write of zero bytes still reaches the bus and is recorded.
TEST_F(SpiTest, TransferModeFollowsTheBytesMoved) {
  std::vector<uint8_t> buf(25600 * 2, 0);
  struct {
    int32_t wlen, rlen;
    bool write_only;
    uint32_t mode;
  } cases[] = {
      {32, 0, true, FIFO_TRANSFER}, {33, 0, true, DMA_TRANSFER}, {2, 30, false, FIFO_TRANSFER},
      {2, 31, false, DMA_TRANSFER}, {0, 0, true, FIFO_TRANSFER},
  };
  for (const auto& c : cases) {
    if (c.write_only)
      EXPECT_EQ(vx_spi_write_buf(buf.data(), c.wlen), 0);
    else
      EXPECT_EQ(vx_spi_write_then_read_buf(buf.data(), c.wlen, buf.data() + 1000, c.rlen), 0);
    EXPECT_EQ(last().conf.com_mod, c.mode) << c.wlen << "+" << c.rlen;
    // The flag tells the two calls apart: 1 for a plain write, 0 for a write followed by a read.
    EXPECT_EQ(last().flag, c.write_only ? 1 : 0);
    EXPECT_EQ(last().tx_len, uint32_t(c.wlen));
    EXPECT_EQ(last().rx_len, uint32_t(c.rlen));
  }
}

// When the read buffer lies elsewhere, command and answer together may take 25600 bytes: 2 + 25598
// fits, 2 + 25599 returns -101. When the read area starts right behind the command bytes, as
// w.data() + 2 does, that limit does not apply, and both lengths succeed.
TEST_F(SpiTest, StagedTransfersAreLimitedContiguousOnesAreNot) {
  std::vector<uint8_t> w(2 + 25600, 0x11);
  std::vector<uint8_t> r(25600, 0);
  struct {
    int32_t rlen;
    bool contiguous;
    int result;
  } cases[] = {
      {25598, false, 0},
      {25599, false, -101},
      {25598, true, 0},
      {25599, true, 0},
  };
  for (const auto& c : cases) {
    // The count is taken before the call so that a refused transfer can be shown to have left no
    // entry, and a successful one exactly one.
    const size_t before = teehost::spi_transcript().size();
    uint8_t* rp = c.contiguous ? w.data() + 2 : r.data();
    EXPECT_EQ(vx_spi_write_then_read_buf(w.data(), 2, rp, c.rlen), c.result) << c.rlen;
    EXPECT_EQ(teehost::spi_transcript().size(), before + (c.result == 0 ? 1 : 0));
  }
  EXPECT_TRUE(logged("'Buffer overflow'."));
}

TEST_F(SpiTest, ReadBytesFollowTheCommandBytes) {
  // The device answers every byte with its position xor 0x5A.
  teehost::spi_attach([](const uint8_t*, uint8_t* in, size_t n) {
    // The position counts from the first command byte, not from the first byte read. After two
    // command bytes the first read byte therefore holds 2 ^ 0x5A = 0x58.
    for (size_t i = 0; i < n; ++i) in[i] = uint8_t(i ^ 0x5A);
  });
  for (bool contiguous : {false, true}) {
    // The 0xC3 filler marks the area to be read into, so that in the contiguous round bytes left
    // unwritten would differ from the expected answer.
    uint8_t buf[16] = {0xA1, 0xB2, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3};
    uint8_t other[6] = {};
    uint8_t* r = contiguous ? buf + 2 : other;
    ASSERT_EQ(vx_spi_write_then_read_buf(buf, 2, r, 6), 0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(r[i], uint8_t((i + 2) ^ 0x5A)) << contiguous << i;
    // Only the two command bytes are sent; the read area goes out as zeros.
    EXPECT_EQ(last().tx, (std::vector<uint8_t>{0xA1, 0xB2}));
    // Received bytes cover the whole exchange: two during the command and six for the answer.
    EXPECT_EQ(last().rx.size(), 8u);
  }
  uint8_t wr[4] = {1, 2, 3, 4};
  ASSERT_EQ(vx_spi_write_buf(wr, 4), 0);
  // The transcript still has the bytes as sent, although by now the same buffer holds what came
  // back.
  EXPECT_EQ(last().tx, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(wr[0], 0x5A);  // what the bus returned lands in the buffer
  EXPECT_EQ(wr[3], 0x59);
}

// r starts out as zeros, so the 0xFF bytes must have been written by the transfer, which succeeds
// even though nothing is attached.
TEST_F(SpiTest, NoDeviceReadsAllOnes) {
  uint8_t cmd[2] = {1, 2};
  uint8_t r[3] = {};
  ASSERT_EQ(vx_spi_write_then_read_buf(cmd, 2, r, 3), 0);
  EXPECT_EQ(r[0], 0xFF);
  EXPECT_EQ(r[2], 0xFF);
}

// A null buffer gives -100 and a negative length gives -22. The last call passes b + 2 directly
// behind its two command bytes, so the negative length is refused for a contiguous buffer too.
TEST_F(SpiTest, BadBuffersAreRefusedWithoutTransfer) {
  uint8_t b[4] = {};
  EXPECT_EQ(vx_spi_write_buf(nullptr, 4), -100);
  EXPECT_EQ(vx_spi_write_then_read_buf(nullptr, 1, b, 1), -100);
  EXPECT_EQ(vx_spi_write_then_read_buf(b, 1, nullptr, 1), -100);
  EXPECT_EQ(vx_spi_write_buf(b, -1), -22);
  EXPECT_EQ(vx_spi_write_then_read_buf(b, 2, b + 2, -1), -22);
  EXPECT_TRUE(teehost::spi_transcript().empty());
  EXPECT_TRUE(logged("'Null pointer'."));
}

// ---- files -------------------------------------------------------------------

class FileTest : public TaTest {
 protected:
  // mkdtemp writes the final name over the X characters, so the template has to be a writable
  // array and not a string literal.
  void SetUp() override {
    TaTest::SetUp();
    char tmpl[] = "/tmp/fp-ta-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    teehost::set_storage_root(dir);
  }
  void TearDown() override {
    TaTest::TearDown();
    std::filesystem::remove_all(dir);
  }
  // An element size of 1 makes the returned element count equal to the byte count. A failed ASSERT
  // leaves this helper but not the calling test, which would carry on with the file missing or
  // incomplete.
  void put(const char* name, const std::string& content) {
    vx_file_t h = vx_file_open(name, "w");
    ASSERT_NE(h, 0u);
    ASSERT_EQ(vx_file_write(content.data(), 1, content.size(), h), content.size());
    ASSERT_EQ(vx_file_close(h), 0);
  }
  std::string get(const char* name) {
    vx_file_t h = vx_file_open(name, "r");
    if (!h) return "<none>";
    char buf[256];
    size_t n = vx_file_read(buf, 1, sizeof buf, h);
    vx_file_close(h);
    return std::string(buf, n);
  }
  std::string dir;
};

// For the same arguments, size 100 and count 1, the write returns 1 and the read returns 100. A
// caller that checks a read against the element count would take success for failure.
TEST_F(FileTest, WriteCountsElementsReadCountsBytes) {
  uint8_t block[100];
  for (int i = 0; i < 100; ++i) block[i] = uint8_t(i);
  vx_file_t h = vx_file_open("vx_template_0_1.bin", "w");
  ASSERT_NE(h, 0u);
  EXPECT_EQ(vx_file_write(block, 100, 1, h), 1u);
  EXPECT_EQ(vx_file_close(h), 0);
  EXPECT_EQ(vx_file_exist("vx_template_0_1.bin"), 1);
  h = vx_file_open("vx_template_0_1.bin", "r");
  uint8_t back[100] = {};
  // Asking for the size leaves the read position at the start: the read that follows still gets
  // the full 100 bytes.
  EXPECT_EQ(vx_file_size(h), 100);
  EXPECT_EQ(vx_file_read(back, 100, 1, h), 100u);
  EXPECT_EQ(memcmp(back, block, 100), 0);
  // A short read is handed back as it is.
  EXPECT_EQ(vx_file_read(back, 10, 1, h), 0u);
  // Reading at the end of the file returns 0 without setting an error, so the error code is what
  // separates it from a failed read.
  EXPECT_EQ(vx_last_error, 0);
  EXPECT_EQ(vx_file_close(h), 0);
  EXPECT_EQ(vx_file_delete("vx_template_0_1.bin"), 0);
  EXPECT_EQ(vx_file_exist("vx_template_0_1.bin"), 0);
}

TEST_F(FileTest, ModeStringsChooseTheOpenFlags) {
  put("a", "old");
  // "rw" is read-write without create or truncate.
  vx_file_t h = vx_file_open("a", "rw");
  ASSERT_NE(h, 0u);
  EXPECT_EQ(vx_file_write("N", 1, 1, h), 1u);
  vx_file_close(h);
  // One byte was written at offset 0 of "old", and the rest stayed, which shows that "rw" did not
  // truncate.
  EXPECT_EQ(get("a"), "Nld");
  EXPECT_EQ(vx_file_open("missing", "rw"), 0u);
  // "w" and "wr" create and truncate.
  h = vx_file_open("b", "wr");
  ASSERT_NE(h, 0u);
  EXPECT_EQ(vx_file_write("xy", 2, 1, h), 1u);
  vx_file_close(h);
  EXPECT_EQ(get("b"), "xy");
  // "r" and any other mode read only.
  for (const char* mode : {"r", "x", ""}) {
    h = vx_file_open("a", mode);
    ASSERT_NE(h, 0u) << mode;
    // The handle opens normally in these modes; it is the write that fails, with a count of 0 and
    // -5 as the cause.
    EXPECT_EQ(vx_file_write("z", 1, 1, h), 0u) << mode;
    EXPECT_EQ(vx_last_error, -5);
    vx_file_close(h);
    EXPECT_EQ(vx_file_open("missing", mode), 0u) << mode;
  }
  EXPECT_EQ(get("a"), "Nld");
}

// The fault makes storage hand out descriptor 0, which as a handle would look like a failed open.
// The address of g_file_fd serves as the handle instead, while the variable holds the real
// descriptor until close sets it back to -1.
TEST_F(FileTest, DescriptorZeroHasANonZeroHandle) {
  teehost::StorageFaults f;
  f.zero_descriptor = true;
  teehost::set_storage_faults(f);
  vx_file_t h = vx_file_open("z", "w");
  ASSERT_NE(h, 0u);
  EXPECT_EQ(h, reinterpret_cast<vx_file_t>(&g_file_fd));
  EXPECT_EQ(g_file_fd, 0);
  EXPECT_EQ(vx_file_write("zero", 4, 1, h), 1u);
  EXPECT_EQ(vx_file_close(h), 0);
  EXPECT_EQ(g_file_fd, -1);
  h = vx_file_open("z", "r");
  ASSERT_EQ(h, reinterpret_cast<vx_file_t>(&g_file_fd));
  char buf[8] = {};
  // Eight bytes are asked for and four exist. The zeros in buf supply the terminator that the
  // string comparison needs.
  EXPECT_EQ(vx_file_read(buf, 1, 8, h), 4u);
  EXPECT_STREQ(buf, "zero");
  EXPECT_EQ(vx_file_close(h), 0);
}

// Refused arguments leave -22, and operations that fail in storage leave -5. Open, read, write and
// size return 0 on failure, so the cause is found in vx_last_error alone; close, exist and delete
// also return the code. Handle 77 stands for a descriptor that is not open.
TEST_F(FileTest, FailuresLeaveTheirCauseInLastError) {
  char buf[4];
  struct {
    const char* what;
    std::function<long()> call;
    long result;
    int32_t last_error;
  } cases[] = {
      {"open null path", [] { return long(vx_file_open(nullptr, "r")); }, 0, -22},
      {"open null mode", [] { return long(vx_file_open("a", nullptr)); }, 0, -22},
      {"open missing", [] { return long(vx_file_open("nothing", "r")); }, 0, -5},
      {"open bad name", [] { return long(vx_file_open("../escape", "w")); }, 0, -5},
      {"read null buffer", [] { return long(vx_file_read(nullptr, 1, 1, 5)); }, 0, -22},
      {"read nothing", [&] { return long(vx_file_read(buf, 0, 4, 5)); }, 0, -22},
      {"read null handle", [&] { return long(vx_file_read(buf, 1, 4, 0)); }, 0, -22},
      {"read closed descriptor", [&] { return long(vx_file_read(buf, 1, 4, 77)); }, 0, -5},
      {"write closed descriptor", [&] { return long(vx_file_write(buf, 1, 4, 77)); }, 0, -5},
      {"size null handle", [] { return long(vx_file_size(0)); }, 0, -22},
      {"size closed", [] { return long(vx_file_size(77)); }, 0, -5},
      {"close null", [] { return long(vx_file_close(0)); }, -22, -22},
      {"exist null", [] { return long(vx_file_exist(nullptr)); }, -22, -22},
      {"delete null", [] { return long(vx_file_delete(nullptr)); }, -22, -22},
      {"delete missing", [] { return long(vx_file_delete("nothing")); }, -5, -5},
  };
  for (auto& c : cases) {
    // A value that no case expects is planted before the call, so a cause left over from the
    // previous row cannot pass as the new one.
    vx_last_error = 1234;
    EXPECT_EQ(c.call(), c.result) << c.what;
    EXPECT_EQ(vx_last_error, c.last_error) << c.what;
  }
}

// ---- stopwatch and random numbers -----------------------------------------

TEST_F(TaTest, StopwatchMeasuresVirtualTime) {
  // The clock stands at 1 s: without a start the full uptime is returned.
  EXPECT_EQ(vx_util_timing(1), 1000);
  // An argument of 0 sets the start mark and returns the uptime itself, 1000 ms here. A nonzero
  // argument returns the time since that mark.
  EXPECT_EQ(vx_util_timing(0), 1000);
  EXPECT_EQ(vx_util_timing(1), 0);
  vx_util_msleep(25);
  EXPECT_EQ(vx_util_timing(1), 25);
  l4host::clock::advance_ns(1500000000ull);
  // Reading does not move the mark: the 25 ms from before still count, 25 + 1500 = 1525. The
  // argument 7 acts like 1.
  EXPECT_EQ(vx_util_timing(7), 1525);
  // A clock failure comes back as -1 for both kinds of call, whatever code the clock gave.
  fake_time_fail(-3);
  EXPECT_EQ(vx_util_timing(0), -1);
  EXPECT_EQ(vx_util_timing(1), -1);
}

TEST_F(TaTest, RandomNumbersAreSeededOnceFromTheUptime) {
  // The expected numbers are drawn in advance from the same C library generator, seeded as the
  // function is expected to seed it.
  srand(1000);  // the uptime in ms at the first call
  const uint32_t a = uint32_t(rand());
  const uint32_t b = uint32_t(rand());
  // Moves the generator to another sequence, so a match below needs the function's own seeding.
  // Were it seeded again on the second call, that call would return a and not b.
  srand(1);
  EXPECT_EQ(vx_util_get_32bit_rand(), a);
  EXPECT_EQ(vx_util_get_32bit_rand(), b);  // the same millisecond, a new number
}

// ---- CRC-8 -------------------------------------------------------------------

TEST(Crc8, CheckValues) {
  // "123456789" is the customary input for CRC check values.
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  const uint8_t abc[] = {'a', 'b', 'c'};
  // The third argument of vx_crc_8 is the starting value, and with no data it comes back
  // unchanged, as 0x5C does below. vx_soft_crc8 takes no start and gives 0 for no data.
  EXPECT_EQ(vx_crc_8(digits, 9, 0x00), 0xA2);
  EXPECT_EQ(vx_crc_8(digits, 9, 0xFF), 0xF7);
  EXPECT_EQ(vx_soft_crc8(digits, 9), 0xC2);
  EXPECT_EQ(vx_soft_crc8(abc, 3), 0x41);
  EXPECT_EQ(vx_crc_8(digits, 0, 0x5C), 0x5C);
  EXPECT_EQ(vx_soft_crc8(digits, 0), 0);
  // A CRC appended to its data checks to zero.
  uint8_t framed[10];
  memcpy(framed, digits, 9);
  // The starting value must be the same for building and checking; here it is 0 both times.
  framed[9] = vx_crc_8(digits, 9, 0);
  EXPECT_EQ(vx_crc_8(framed, 10, 0), 0);
}

}  // namespace
