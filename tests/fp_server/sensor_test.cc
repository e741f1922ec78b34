// The second TA's SPI channel, register tables and sensor driver, on the
// simulated chip of its family: golden traces, retries, read-back, frame
// reassembly, chip ids, trigger calibration and line-sampled frames.
#include <gtest/gtest.h>
#include <string.h>

#include "sensor_fixture.h"

namespace fp_server_test {
namespace {

using sensorhost::Chip96Config;
using Names = std::vector<std::string>;

// The work mode switch as it appears on the bus when it succeeds at the first attempt.
// Configuration calls run it first, so many expected traces begin with it.
const Names kSwitch = {"cmd 0C", "cmd 0C", "cmd 18"};

// The first list is taken by value and extended, so shared lists such as kSwitch stay unchanged
// and calls can be nested.
Names cat(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A configured register leaves two equal entries in the trace, because the driver repeats the
// frame to read it back. Both are there even when the comparison then fails.
Names twice(const std::string& n) { return {n, n}; }

// ---- SPI channel --------------------------------------------------------

TEST(SpiChannel, ConfigurationValuesAndTransferMode) {
  teehost::spi_reset();
  tfp_spi_reset();
  spi_chip_config.sample_sel = 1;
  spi_chip_config.cs_pol = 1;
  ASSERT_EQ(fp_spi_init(100, 200), 0);
  const nw_chip_conf& c = spi_chip_config;
  const uint32_t want[20] = {8, 8, 8, 6, 20, 0, 1, 1, SPI_CPOL_0, SPI_CPHA_0, SPI_MSB, SPI_MSB,
                             SPI_LENDIAN, SPI_LENDIAN, FIFO_TRANSFER, PAUSE_MODE_DISABLE,
                             FINISH_INTR_DIS, DEASSERT_DISABLE, ULTRA_HIGH_DISABLE, TICK_DLY0};
  uint32_t got[20];
  // The struct is compared as twenty 32-bit words in declaration order, so reordering, inserting
  // or resizing a field shifts the indexes of the expected list.
  memcpy(got, &c, sizeof got);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], want[i]) << "word " << i;

  nw_chip_conf mine;
  // Filled with a pattern first, so that 6 and 20 below can come only from the call.
  memset(&mine, 0xAB, sizeof mine);
  fp_spi_config(&mine);
  EXPECT_EQ(mine.low_time, 6u);
  EXPECT_EQ(mine.cs_idletime, 20u);

  // 31 bytes in all go in FIFO mode, 32 in DMA mode; flag 1 every time.
  uint8_t tx[40] = {}, rx[40] = {};
  ASSERT_EQ(fp_spi_writeread(tx, 31, rx, 0), 0);
  ASSERT_EQ(fp_spi_writeread(tx, 32, rx, 0), 0);
  // Neither length reaches 32 alone, but 30 + 2 does: the choice between FIFO and DMA goes by the
  // sum of both directions.
  ASSERT_EQ(fp_spi_writeread(tx, 30, rx, 2), 0);
  ASSERT_EQ(fp_spi_write(tx, 31), 0);
  ASSERT_EQ(fp_spi_write(tx, 32), 0);
  const auto& t = teehost::spi_transcript();
  // Fatal on a mismatch, since the loop and the check on entry 3 index five entries, one for each
  // call above.
  ASSERT_EQ(t.size(), 5u);
  const uint32_t modes[5] = {FIFO_TRANSFER, DMA_TRANSFER, DMA_TRANSFER, FIFO_TRANSFER, DMA_TRANSFER};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(t[i].conf.com_mod, modes[i]) << i;
    EXPECT_EQ(t[i].flag, 1);
    EXPECT_EQ(t[i].conf.high_time, 8u);
  }
  EXPECT_EQ(t[3].rx_len, 0u);
  // This test does not use the fixture, so no TearDown clears the transcript for the next one.
  teehost::spi_reset();
}

// ---- register tables ----------------------------------------------------

struct TableCase {
  const char* name;
  int (*fn)(tfp_reg*);
  std::vector<uint8_t> r21, r22, r27, r28, r2e;
};

// Expected frames of each table, built once on first use. A frame is the register number, two 0x66
// bytes and then the data; an empty list means that the table leaves that register at length 0, so
// it is not sent.
const std::vector<TableCase>& table_cases() {
  static const std::vector<TableCase> k = {
      {"ks340", config_ks340, {0x21, 0x66, 0x66, 0x36, 0x08, 0xFD, 0xE0}, {},
       {0x27, 0x66, 0x66, 0x34, 0x2C, 0x63, 0xF3}, {0x28, 0x66, 0x66, 0x60, 0x39}, {}},
      {"ks340_nt", config_ks340_nt, {0x21, 0x66, 0x66, 0x36, 0x10, 0xFD, 0xE0},
       {0x22, 0x66, 0x66, 0x82, 0x00, 0x82, 0x00, 0x73, 0x00}, {0x27, 0x66, 0x66, 0xA4, 0xC7, 0x62, 0x12},
       {0x28, 0x66, 0x66, 0x60, 0x01}, {0x2E, 0x66, 0x66, 0x00, 0x35, 0x00, 0x0C, 0x1A, 0x28}},
      {"ks340_st", config_ks340_st, {0x21, 0x66, 0x66, 0x36, 0x10, 0xFD, 0xE0},
       {0x22, 0x66, 0x66, 0x82, 0x00, 0x82, 0x00, 0x73, 0x00}, {0x27, 0x66, 0x66, 0xA4, 0xCB, 0x62, 0x12},
       {0x28, 0x66, 0x66, 0x60, 0x01}, {}},
      {"ks520", config_ks520, {0x21, 0x66, 0x66, 0x36, 0x00, 0xFF, 0xE0}, {},
       {0x27, 0x66, 0x66, 0x24, 0x69, 0x7B, 0x33}, {}, {}},
      {"ks520_nt", config_ks520_nt, {0x21, 0x66, 0x66, 0x36, 0x00, 0xFF, 0xE0},
       {0x22, 0x66, 0x66, 0x20, 0x08, 0x20, 0x08, 0x30, 0x07}, {0x27, 0x66, 0x66, 0x24, 0x69, 0x7B, 0x33}, {}, {}},
      {"ks520_st", config_ks520_st, {0x21, 0x66, 0x66, 0x36, 0x00, 0xFF, 0xE0},
       {0x22, 0x66, 0x66, 0x20, 0x08, 0x20, 0x08, 0x30, 0x07}, {0x27, 0x66, 0x66, 0x24, 0x69, 0x7B, 0x33}, {}, {}},
      {"ks530", config_ks530, {0x21, 0x66, 0x66, 0x36, 0x08, 0xFD, 0xE0}, {},
       {0x27, 0x66, 0x66, 0x24, 0x2C, 0x63, 0xF3}, {0x28, 0x66, 0x66, 0x60, 0x39}, {}},
      {"ks530_nt", config_ks530_nt, {0x21, 0x66, 0x66, 0x36, 0x10, 0xFD, 0xE0},
       {0x22, 0x66, 0x66, 0x82, 0x00, 0x82, 0x00, 0x73, 0x00}, {0x27, 0x66, 0x66, 0xA4, 0xCB, 0x62, 0x12},
       {0x28, 0x66, 0x66, 0x60, 0x01}, {}},
      {"ks530_st", config_ks530_st, {0x21, 0x66, 0x66, 0x36, 0x10, 0xFD, 0xE0},
       {0x22, 0x66, 0x66, 0x82, 0x00, 0x82, 0x00, 0x73, 0x00}, {0x27, 0x66, 0x66, 0xA4, 0xCB, 0x62, 0x12},
       {0x28, 0x66, 0x66, 0x60, 0x01}, {}},
      {"ks710b", config_ks710b, {0x21, 0x66, 0x66, 0x36, 0x10, 0xFD, 0xE0}, {},
       {0x27, 0x66, 0x66, 0x24, 0x2C, 0x62, 0xF3}, {0x28, 0x66, 0x66, 0xC0, 0x01}, {}},
      {"ks710b_nt", config_ks710b_nt, {0x21, 0x66, 0x66, 0x36, 0x10, 0xFD, 0xE0},
       {0x22, 0x66, 0x66, 0x08, 0x02, 0x08, 0x02, 0xF4, 0x01}, {0x27, 0x66, 0x66, 0xA4, 0x54, 0x62, 0x12},
       {0x28, 0x66, 0x66, 0xC0, 0x01}, {0x2E, 0x66, 0x66, 0x00, 0x5F, 0x17, 0x2F, 0x47}},
      {"ks710b_st", config_ks710b_st, {0x21, 0x66, 0x66, 0x36, 0x10, 0xFD, 0xE0},
       {0x22, 0x66, 0x66, 0x08, 0x02, 0x08, 0x02, 0xF4, 0x01}, {0x27, 0x66, 0x66, 0xA4, 0x54, 0x62, 0x12},
       {0x28, 0x66, 0x66, 0xC0, 0x01}, {0x2E, 0x66, 0x66, 0x00, 0x5F, 0x17, 0x2F, 0x47}},
      {"ks710", config_ks710, {0x21, 0x66, 0x66, 0x36, 0x00, 0xFF, 0xE0}, {},
       {0x27, 0x66, 0x66, 0x24, 0x6A, 0x7B, 0x13}, {}, {}},
      {"ks710_nt", config_ks710_nt, {0x21, 0x66, 0x66, 0x36, 0x00, 0xFF, 0xE0},
       {0x22, 0x66, 0x66, 0x20, 0x08, 0x20, 0x08, 0x30, 0x07}, {0x27, 0x66, 0x66, 0x24, 0x5A, 0x7B, 0x13}, {}, {}},
      {"ks710_st", config_ks710_st, {0x21, 0x66, 0x66, 0x36, 0x00, 0xFF, 0xE0},
       {0x22, 0x66, 0x66, 0x20, 0x08, 0x20, 0x08, 0x30, 0x07}, {0x27, 0x66, 0x66, 0x24, 0x6A, 0x7B, 0x13}, {}, {}},
      {"lowpower", config_lowpower, {0x21, 0x66, 0x66, 0x36, 0x00, 0xFF, 0xF0},
       {0x22, 0x66, 0x66, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x27, 0x66, 0x66, 0x3F, 0x78, 0xF8, 0x12}, {}, {}},
  };
  return k;
}

// Takes just the bytes that count as the frame. Length 0 gives an empty vector, which matches the
// {} entries of the table list.
std::vector<uint8_t> frame_of(const uint8_t* tx, uint8_t len) { return std::vector<uint8_t>(tx, tx + len); }

// Clears the set before filling it, because a table writes only its own registers and leftovers in
// the others would count as frames.
tfp_reg applied(int (*fn)(tfp_reg*)) {
  tfp_reg r;
  zeroReg(&r);
  EXPECT_EQ(fn(&r), 0);
  return r;
}

TEST(RegisterTables, EveryTableAsWritten) {
  // Five families with three variants each, plus the low power table: 5 x 3 + 1 = 16. A new table
  // needs a row above and a new count here.
  ASSERT_EQ(table_cases().size(), 16u);
  for (const TableCase& c : table_cases()) {
    SCOPED_TRACE(c.name);
    tfp_reg r = applied(c.fn);
    EXPECT_EQ(frame_of(r.reg21_tx, r.reg21_len), c.r21);
    EXPECT_EQ(frame_of(r.reg22_tx, r.reg22_len), c.r22);
    EXPECT_EQ(frame_of(r.reg27_tx, r.reg27_len), c.r27);
    EXPECT_EQ(frame_of(r.reg28_tx, r.reg28_len), c.r28);
    EXPECT_EQ(frame_of(r.reg2e_tx, r.reg2e_len), c.r2e);
    EXPECT_EQ(r.pReg_AGC, &r.reg21_tx[6]);
    // A null set is refused with -1.
    EXPECT_EQ(c.fn(nullptr), -1);
  }
}

// Compares 80 bytes from reg21_tx on, which covers all five frames only while their buffers lie
// back to back, 16 bytes each. Bytes past a frame's length count too, so both sets must start out
// cleared. pReg_AGC is left out, being an address and not content.
bool same_frames(const tfp_reg& a, const tfp_reg& b) {
  return memcmp(a.reg21_tx, b.reg21_tx, 16 * 5) == 0 && a.reg21_len == b.reg21_len &&
         a.reg22_len == b.reg22_len && a.reg27_len == b.reg27_len && a.reg28_len == b.reg28_len &&
         a.reg2e_len == b.reg2e_len;
}

TEST(RegisterTables, StructuralFacts) {
  EXPECT_TRUE(same_frames(applied(config_ks520_nt), applied(config_ks520_st)));
  EXPECT_TRUE(same_frames(applied(config_ks530_nt), applied(config_ks530_st)));
  EXPECT_TRUE(same_frames(applied(config_ks710b_nt), applied(config_ks710b_st)));
  // ks710 differs only in byte 4 of the 0x27 frame.
  tfp_reg nt = applied(config_ks710_nt), st = applied(config_ks710_st);
  EXPECT_FALSE(same_frames(nt, st));
  EXPECT_EQ(nt.reg27_tx[4], 0x5A);
  EXPECT_EQ(st.reg27_tx[4], 0x6A);
  // With this byte evened out the sets must match in full, which proves that there is no second
  // difference.
  st.reg27_tx[4] = 0x5A;
  EXPECT_TRUE(same_frames(nt, st));
  // No base table sends 0x22 or 0x2E.
  for (auto fn : {config_ks340, config_ks520, config_ks530, config_ks710b, config_ks710}) {
    tfp_reg r = applied(fn);
    EXPECT_EQ(r.reg22_len, 0);
    EXPECT_EQ(r.reg2e_len, 0);
  }
  // A table fills only its own registers: the rest stays as cleared.
  tfp_reg r = applied(config_ks520);
  EXPECT_EQ(r.reg28_len, 0);
  EXPECT_EQ(r.reg28_tx[0], 0);
}

// ---- probe and commands ---------------------------------------------------

TEST_F(SensorTest, ProbeTrace) {
  put();
  // Taken on virtual time before the probe, so the driver's wait before its first transfer can be
  // measured exactly.
  const uint64_t t0 = l4host::clock::now_ns();
  ASSERT_EQ(tessmark_reg_init(), 0);
  EXPECT_EQ(names(), cat(kSwitch, {"id"})) << sensorhost::diff(cat(kSwitch, {"id"}), names());
  const auto& ops = chip->transcript().ops();
  EXPECT_GE(ops[0].t_ns - t0, 1'000'000u);  // 1 ms before the first reset
  // Names in the trace are short forms; the raw bytes show the read command 0x74 followed by three
  // 0x66 bytes.
  EXPECT_EQ(ops[3].tx, (std::vector<uint8_t>{0x74, 0x66, 0x66, 0x66}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ops[size_t(i)].tx.size(), 1u);
  EXPECT_EQ(g_tfp_data.chip_id, 0x96);
  EXPECT_EQ(g_tfp_data.imageDep, 2);
  EXPECT_EQ(g_tfp_data.sensor_image_transfer_size, 51200);
  EXPECT_NE(log_text().find("get_chip_id(96)  ret 0\n"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("tfp_reg_config success 0\n"), std::string::npos);
}

TEST_F(SensorTest, ChipIds) {
  struct Case {
    uint8_t id;
    int result, width, height;
  };
  const Case cases[] = {{0x96, 0, 96, 96}, {0x98, 0, 96, 96}, {0x54, 0, 128, 54},
                        {0x80, 0, 80, 56}, {0x88, 0, 80, 80}, {0x42, -1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The driver keeps its state between probes, so each case starts from a reset one: no id or
    // size checked below can be left over from the case before.
    tessmark_sensor_reset();
    clear_log();
    Chip96Config cfg;
    cfg.id = c.id;
    put(cfg);
    EXPECT_EQ(tessmark_reg_init(), c.result);
    EXPECT_EQ(g_tfp_data.chip_id, c.id);
    EXPECT_EQ(g_tfp_data.imagewidth, c.width);
    EXPECT_EQ(g_tfp_data.imagehigh, c.height);
    if (c.result != 0) {
      EXPECT_NE(log_text().find("tessmark_reg_init err id 42\n"), std::string::npos) << log_text();
      // An unsupported id fails the probe but is still stored and reported, while the image size
      // stays 0 x 0.
      EXPECT_EQ(tessmark_get_chip_id(), 0x42);
    }
  }
}

TEST_F(SensorTest, ProbeWithoutAnswerClearsTheId) {
  // A good probe first, so that there is an id of 0x96 to lose. The failed probe must leave 0 and
  // not the old id.
  probed();
  sensorhost::attach(nullptr);  // the bus reads 0xFF: no answer byte is 1
  EXPECT_EQ(tessmark_reg_init(), -1);
  EXPECT_EQ(g_tfp_data.chip_id, 0);
  EXPECT_EQ(tessmark_get_chip_id(), 0);
  EXPECT_NE(log_text().find("Retry 4 times, failed!"), std::string::npos);
  EXPECT_NE(log_text().find("work_mode_switch err-1\n"), std::string::npos);
  EXPECT_NE(log_text().find("tessmark_reg_init --> get_chip_id err -1\n"), std::string::npos) << log_text();
}

TEST_F(SensorTest, WorkSwitchRetriesAfterAWrongAnswer) {
  probed();
  // The second reset answers 0 once: a new attempt starts 1 ms later.
  chip->add_fault({"cmd 0C", sensorhost::FaultKind::answer, 0, {0}, 1, 1});
  ASSERT_EQ(work_mode_switch(0x96), 0);
  // The first attempt ends at its second reset, without cmd 18. The retry starts over from the
  // first reset and does not resume where it failed.
  EXPECT_EQ(names(), cat({"cmd 0C", "cmd 0C"}, kSwitch));
  const auto& ops = chip->transcript().ops();
  // Entry 1 is the reset with the wrong answer, entry 2 the first one of the new attempt.
  EXPECT_GE(ops[2].t_ns - ops[1].t_ns, 1'000'000u);
  EXPECT_NE(log_text().find("config signle instruct failed 0\n"), std::string::npos);
}

TEST_F(SensorTest, WorkSwitchGivesUpAfterFourAttempts) {
  probed();
  // Counted from 0, the resets 1, 3, 5 and 7 are the second ones of the four attempts. All four
  // fail there, which gives eight resets and no cmd 18.
  for (int k = 0; k < 4; ++k) chip->add_fault({"cmd 0C", sensorhost::FaultKind::answer, 0, {0}, 2 * k + 1, 1});
  EXPECT_EQ(work_mode_switch(0x96), -1);
  EXPECT_EQ(names(), Names(8, "cmd 0C"));
  EXPECT_NE(log_text().find("Retry 4 times, failed!"), std::string::npos);
}

TEST_F(SensorTest, WorkSwitchReturnsATransferFailureAtOnce) {
  probed();
  teehost::spi_fail_next(1, -7);
  // A wrong answer is retried, but an error from the transfer itself ends the switch and comes
  // back unchanged, here as -7.
  EXPECT_EQ(work_mode_switch(0x96), -7);
  // The failed transfer does not reach the chip, so its transcript stays empty.
  EXPECT_TRUE(names().empty());
  EXPECT_NE(log_text().find("work_mode_switch tessmark_spi_readWrite err -7\n"), std::string::npos);
}

TEST_F(SensorTest, GainConfigurationTrace) {
  probed();
  // restart() clears the chip's transcript but not the one of the SPI host, so the checks on the
  // transfer mode start from this mark.
  const size_t spi0 = teehost::spi_transcript().size();
  ASSERT_EQ(tessmark_config_agc(0xB3), 0) << log_text();
  // These are the frames of config_ks710b with the last byte of 0x21, 0xE0 in the table, replaced
  // by the gain 0xB3. Registers 0x22 and 0x2E have length 0 there and leave no entry.
  const Names want = cat(kSwitch, cat(twice("wreg 21 36 10 FD B3"),
                                      cat(twice("wreg 27 24 2C 62 F3"), twice("wreg 28 C0 01"))));
  EXPECT_EQ(names(), want) << sensorhost::diff(want, names());
  const auto& ops = chip->transcript().ops();
  EXPECT_EQ(ops[3].tx, (std::vector<uint8_t>{0x21, 0x66, 0x66, 0x36, 0x10, 0xFD, 0xB3}));
  const auto& t = teehost::spi_transcript();
  // The longest transfer here is the 7 bytes of register 0x21, far below the 32 at which DMA
  // starts.
  for (size_t i = spi0; i < t.size(); ++i) EXPECT_EQ(t[i].conf.com_mod, uint32_t(FIFO_TRANSFER));
  EXPECT_EQ(chip->gain(), 0xB3);
}

TEST_F(SensorTest, InterruptModesWriteTheirTables) {
  struct Case {
    uint8_t id;
    int mode;
    Names frames;
  };
  // Chip id and mode together choose the table. The frames for 0x96 are those of config_ks710b_nt;
  // for 0x98, key mode gives config_ks710_nt and low power mode config_ks710_st, which differ in
  // one byte, 5A against 6A. In all of them the last byte of 0x21 becomes the trigger value 9D.
  const Case cases[] = {
      {0x96, CHIP_NORMAL_INTER_MODE,
       {"wreg 21 36 10 FD 9D", "wreg 22 08 02 08 02 F4 01", "wreg 27 A4 54 62 12", "wreg 28 C0 01",
        "wreg 2E 00 5F 17 2F 47"}},
      {0x98, CHIP_KEY_MODE, {"wreg 21 36 00 FF 9D", "wreg 22 20 08 20 08 30 07", "wreg 27 24 5A 7B 13"}},
      {0x98, CHIP_LOW_POWER_INTER_MODE,
       {"wreg 21 36 00 FF 9D", "wreg 22 20 08 20 08 30 07", "wreg 27 24 6A 7B 13"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Chip96Config cfg;
    cfg.id = c.id;
    probed(cfg);
    ASSERT_EQ(tessmark_config_interrupt(0x9D, c.mode), 0) << log_text();
    Names want = kSwitch;
    for (const auto& f : c.frames) want = cat(want, twice(f));
    // The trigger command must come after all the register frames; it is what arms the chip with
    // the value just written.
    want.push_back("cmd 14");
    EXPECT_EQ(names(), want) << sensorhost::diff(want, names());
    EXPECT_TRUE(chip->armed());
    EXPECT_EQ(chip->armed_value(), 0x9D);
  }
}

TEST_F(SensorTest, UnknownModeIsRefusedBeforeAnyFrame) {
  probed();
  EXPECT_EQ(tessmark_config_interrupt(0x9D, 3), -1);
  // The switch has already run when the mode is looked at, but no register has been written.
  EXPECT_EQ(names(), kSwitch);
  EXPECT_NE(log_text().find("trigger mode 3 not support!!!"), std::string::npos);
}

TEST_F(SensorTest, ConfigurationOfAnUnknownChipIsRefused) {
  Chip96Config cfg;
  cfg.id = 0x42;
  // put() and not probed(), because probed() asserts that the probe succeeds.
  put(cfg);
  EXPECT_EQ(tessmark_reg_init(), -1);
  restart();
  EXPECT_EQ(tessmark_config_agc(0xE0), -1);
  EXPECT_EQ(tessmark_config_interrupt(0xE0, 0), -1);
  // Two switches, one for each refused call: the id is checked after the switch and before the
  // first register frame.
  EXPECT_EQ(names(), cat(kSwitch, kSwitch));
  EXPECT_NE(log_text().find("chip id  0x42 not support!!"), std::string::npos);
}

TEST_F(SensorTest, TriggerModeCommandAnswerAndFailure) {
  probed();
  // The fault applies once, so the -1 below also shows that this command is not retried as the
  // work switch is.
  chip->add_fault({"cmd 14", sensorhost::FaultKind::answer, 0, {2}, 0, 1});
  EXPECT_EQ(tessmark_config_interrupt(0x9D, 0), -1);
  EXPECT_NE(log_text().find("config signle instruct failed 2\n"), std::string::npos);
}

TEST_F(SensorTest, ReadBackMismatchInTheLastByte) {
  Chip96Config cfg;
  cfg.echo_flip_at = 6;
  probed(cfg);
  EXPECT_EQ(tessmark_config_agc(0xE0), -1);
  // The first mismatch ends the configuration: registers 0x27 and 0x28 are not sent.
  EXPECT_EQ(names("wreg"), twice("wreg 21 36 10 FD E0"));
  EXPECT_NE(log_text().find("tfp_dev_init CompareReg err 1\n"), std::string::npos) << log_text();
  // Read back in the middle: the count runs from the first difference.
  restart();
  // Changed on the live chip, without a new probe. The frame has 7 bytes, so a difference at byte
  // 4 is reported as 7 - 4 = 3, and the one at byte 6 above as 7 - 6 = 1.
  chip->config().echo_flip_at = 4;
  EXPECT_EQ(tessmark_config_agc(0xE0), -1);
  EXPECT_NE(log_text().find("tfp_dev_init CompareReg err 3\n"), std::string::npos) << log_text();
}

TEST_F(SensorTest, FrameWritesOfAnEmptySetAndATransferFailure) {
  probed();
  tfp_reg empty;
  zeroReg(&empty);
  // A set in which all lengths are 0 is an error, not a success with nothing to do.
  EXPECT_EQ(tfp_dev_init(&empty, 0xE0), -1);
  EXPECT_TRUE(names().empty());
  tfp_reg r;
  zeroReg(&r);
  config_ks710b(&r);
  teehost::spi_fail_next(1, -5);
  EXPECT_EQ(tfp_dev_init(&r, 0xE0), -5);
  EXPECT_NE(log_text().find("tfp_dev_init tessmark_spi_readWrite err -5\n"), std::string::npos);
  // A frame of three bytes or less has no data to compare: counted as such.
  tfp_reg s;
  zeroReg(&s);
  s.reg21_tx[0] = 0x21;
  s.reg21_tx[1] = s.reg21_tx[2] = 0x66;
  s.reg21_len = 3;
  EXPECT_EQ(tfp_dev_init(&s, 0), 0);
}

TEST_F(SensorTest, TriggerStatusAndLowPower) {
  Chip96Config cfg;
  // The simulated chip fires when the armed value is above the threshold: 0xA1 gives status 1,
  // 0xA0 gives 0.
  cfg.threshold = 0xA0;
  probed(cfg);
  ASSERT_EQ(tessmark_config_interrupt(0xA1, 0), 0);
  restart();
  EXPECT_EQ(tessmark_check_trigger_status(), 1);
  EXPECT_EQ(names(), (Names{"cmd 18", "status"}));
  EXPECT_EQ(chip->transcript().ops()[1].tx, (std::vector<uint8_t>{0x40, 0x66, 0x66, 0x00}));
  ASSERT_EQ(tessmark_config_interrupt(0xA0, 0), 0);
  EXPECT_EQ(tessmark_check_trigger_status(), 0);
  chip->add_fault({"cmd 18", sensorhost::FaultKind::answer, 0, {0}, 0, 1});
  // A wrong answer gives -1, so that callers can tell it from 0, which means that nothing has
  // fired.
  EXPECT_EQ(tessmark_check_trigger_status(), -1);

  restart();
  EXPECT_EQ(tessmark_low_power_mode(), 0);
  EXPECT_EQ(names(), (Names{"cmd 00"}));
  EXPECT_NE(log_text().find("Mirelo NORML_CONFIG"), std::string::npos);
  chip->add_fault({"cmd 00", sensorhost::FaultKind::answer, 0, {0}, 0, 1});
  EXPECT_EQ(tessmark_low_power_mode(), -1);
  teehost::spi_fail_next(1, -9);
  EXPECT_EQ(tessmark_low_power_mode(), -9);
  EXPECT_NE(log_text().find("tfp_dev_low_power_cfg tessmark_spi_readWrite err -9\n"), std::string::npos);
}

TEST_F(SensorTest, WaitFingerUpArmsWaitsAndReadsTheStatus) {
  Chip96Config cfg;
  cfg.threshold = 0x80;
  probed(cfg);
  const uint64_t t0 = l4host::clock::now_ns();
  EXPECT_EQ(tessmark_wait_finger_up(0x90, 40, CHIP_KEY_MODE), 1);
  // The wait of 40 is in milliseconds: 40 x 1,000,000 ns. On virtual time the test itself does not
  // sleep.
  EXPECT_GE(l4host::clock::now_ns() - t0, 40'000'000u);
  EXPECT_EQ(names().back(), "status");
  EXPECT_EQ(tessmark_wait_finger_up(0x90, 40, 7), -1);
  EXPECT_NE(log_text().find("tessmark_wait_finger_up set agc err-1\n"), std::string::npos);
}

// ---- frame reads ------------------------------------------------------------

Chip96Config fixed_frames(Chip96Config cfg = {}) {
  // Frame n has seed n + 7, so the first frame read is pattern 7 and the second pattern 8. The
  // chip counts failed reads as well.
  cfg.frames = [](int n) { return pattern_frame(uint32_t(n) + 7); };
  return cfg;
}

TEST_F(SensorTest, FrameReadTrace) {
  probed(fixed_frames());
  std::vector<uint8_t> image(TFP_FRAME_BYTES, 0);
  const size_t spi0 = teehost::spi_transcript().size();
  ASSERT_EQ(tessmark_read_image(image.data()), 0) << log_text();
  EXPECT_EQ(names(), (Names{"cmd A0", "read 51200"}));
  const auto& read = chip->transcript().ops()[1];
  EXPECT_EQ(read.tx[0], 0x90);
  EXPECT_EQ(read.tx[51199], 0x66);
  // Entry spi0 is the one-byte command A0; the next one is the long read.
  EXPECT_EQ(teehost::spi_transcript()[spi0 + 1].conf.com_mod, uint32_t(DMA_TRANSFER));
  EXPECT_EQ(image, wire_bytes(pattern_frame(7)));
  // Line 95 ends at 64 + 95 x 197 + 196 = 18975: the next reads take 20480.
  EXPECT_EQ(g_tfp_data.sensor_image_transfer_size, 20480);
  // The two numbers in the message are parted by U+3000, a wide space. The escape takes exactly
  // four hex digits, so the text goes on with 51200.
  EXPECT_NE(log_text().find("get image success 18975\u300051200\n"), std::string::npos) << log_text();
  ASSERT_EQ(tessmark_read_image(image.data()), 0);
  EXPECT_EQ(names("read"), (Names{"read 51200", "read 20480"}));
  EXPECT_EQ(image, wire_bytes(pattern_frame(8)));
}

TEST_F(SensorTest, ReassemblyThroughNoise) {
  // Random latency, false 0A AA pairs in the filler and a line number above
  // 95 among the records: still the exact frame, every time.
  Chip96Config cfg = fixed_frames();
  cfg.latency_jitter = 12000;
  cfg.false_pairs = 6;
  cfg.high_line = 120;
  probed(cfg);
  std::vector<uint8_t> image(TFP_FRAME_BYTES, 0);
  for (int n = 0; n < 8; ++n) {
    SCOPED_TRACE(n);
    // The 96 records take 96 x 197 = 18912 bytes. With up to 12000 bytes of extra latency they can
    // end near 31000, past the 20480 that the first success would leave as the transfer size.
    g_tfp_data.sensor_image_transfer_size = 51200;  // keep the room for the latency
    ASSERT_EQ(tessmark_read_image(image.data()), 0) << log_text();
    // Each round has a different pattern, so a row kept from the round before would show up.
    EXPECT_EQ(image, wire_bytes(pattern_frame(uint32_t(n) + 7)));
  }
}

TEST_F(SensorTest, FramesWithoutAllTheirLinesFail) {
  struct Case {
    const char* what;
    std::vector<int> missing;
    // 0 leaves the stream uncut.
    int stream_end;
    std::string message;
  };
  const Case cases[] = {
      // Mended: a frame missing a middle line would carry a stale row.
      {"middle line", {50}, 0, "pix_count[18582], linenum[50], SENSOR_SIZE[18432]"},
      {"line 95", {95}, 0, "pix_count[51004], linenum[94], SENSOR_SIZE[18432]"},
      // 86 records after a latency of 64 end at 17005.
      {"early end", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, "+++ pix_count[17005], SENSOR_SIZE[18432] +++"},
      {"short stream", {}, 18000, "linenum[91], SENSOR_SIZE[18432]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Chip96Config cfg = fixed_frames();
    cfg.missing_lines = c.missing;
    cfg.stream_end = c.stream_end;
    probed(cfg);
    std::vector<uint8_t> image(TFP_FRAME_BYTES, 0xEE);
    EXPECT_EQ(tessmark_read_image(image.data()), -1);
    EXPECT_NE(log_text().find(c.message), std::string::npos) << log_text();
    // Only a successful read shortens the next transfer; a failed one leaves the size as it was.
    EXPECT_EQ(g_tfp_data.sensor_image_transfer_size, 51200);
  }
}

TEST_F(SensorTest, ShortenedTransferLastsUntilTheNextProbe) {
  // Line 95 ends at byte 19000: S becomes 20480.  The latency then grows past
  // that size: reads fail until a probe sets 51200 again.
  Chip96Config cfg = fixed_frames();
  cfg.latency = 89;
  // The last record ends 18911 bytes after the latency. The first frame ends at 89 + 18911 =
  // 19000, the second at 1589 + 18911 = 20500, just 20 bytes too far for a transfer of 20480. The
  // fourth ends at 23500, which fits in 51200 again.
  cfg.latency_growth = 1500;
  probed(cfg);
  std::vector<uint8_t> image(TFP_FRAME_BYTES, 0);
  ASSERT_EQ(tessmark_read_image(image.data()), 0);
  EXPECT_NE(log_text().find("get image success 19000"), std::string::npos) << log_text();
  EXPECT_EQ(g_tfp_data.sensor_image_transfer_size, 20480);
  EXPECT_EQ(tessmark_read_image(image.data()), -1);
  EXPECT_EQ(tessmark_read_image(image.data()), -1);
  EXPECT_EQ(g_tfp_data.sensor_image_transfer_size, 20480);
  ASSERT_EQ(tessmark_reg_init(), 0);
  EXPECT_EQ(g_tfp_data.sensor_image_transfer_size, 51200);
  EXPECT_EQ(tessmark_read_image(image.data()), 0);
  // The two failed reads used up frames 1 and 2, so this is frame 3.
  EXPECT_EQ(image, wire_bytes(pattern_frame(3 + 7)));
  EXPECT_EQ(names("read"), (Names{"read 51200", "read 20480", "read 20480", "read 51200"}));
}

TEST_F(SensorTest, FrameReadTransferFailures) {
  probed(fixed_frames());
  std::vector<uint8_t> image(TFP_FRAME_BYTES, 0);
  teehost::spi_fail_next(1, -3);
  // The failure hits the command before the read; its code is passed on and no read follows.
  EXPECT_EQ(tessmark_read_image(image.data()), -3);
  EXPECT_NE(log_text().find("tessmark_spi_readWrite +++ tfp_error +++ retval = -3"), std::string::npos);
  EXPECT_TRUE(names().empty());
}

TEST_F(SensorTest, LineSampledFrame) {
  probed(fixed_frames());
  std::vector<uint8_t> image(TFP_FRAME_BYTES, 0);
  ASSERT_EQ(tessmark_read_image_by_lines(image.data()), 0);
  EXPECT_EQ(names(), (Names{"lines 14"}));
  const auto& op = chip->transcript().ops()[0];
  // All fourteen lines go in a single transfer, with a block of 720 bytes for each.
  ASSERT_EQ(op.tx.size(), 14u * 720u);
  EXPECT_EQ(std::vector<uint8_t>(op.tx.begin() + 720, op.tx.begin() + 729),
            (std::vector<uint8_t>{0x2E, 0x66, 0x66, 8, 8, 0x17, 0x2F, 0x47, 0x90}));
  EXPECT_EQ(op.tx[729], 0x66);
  const std::vector<uint8_t> want = wire_bytes(pattern_frame(7));
  auto line = [](const std::vector<uint8_t>& b, int n) {
    // A row is 96 levels of two bytes, 192 bytes.
    return std::vector<uint8_t>(b.begin() + n * 192, b.begin() + (n + 1) * 192);
  };
  for (int n : {0, 1, 2, 3, 4, 5, 6, 7}) EXPECT_EQ(line(image, n), line(want, 1)) << n;
  for (int n : {8, 9, 14}) EXPECT_EQ(line(image, n), line(want, 8)) << n;
  for (int n : {92, 93, 95}) EXPECT_EQ(line(image, n), line(want, 92)) << n;
  EXPECT_EQ(line(image, 25), line(want, 25));
}

TEST_F(SensorTest, LineReadOfChosenLinesAndItsFailure) {
  probed(fixed_frames());
  std::vector<uint8_t> image(TFP_FRAME_BYTES, 0xEE);
  uint8_t flags[96] = {};
  flags[0] = flags[95] = 1;
  ASSERT_EQ(tessmark_tzspi_config_read_onelines(96, flags, image.data()), 0);
  const std::vector<uint8_t> want = wire_bytes(pattern_frame(7));
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 192, want.begin()));
  EXPECT_TRUE(std::equal(image.end() - 192, image.end(), want.end() - 192));
  EXPECT_EQ(image[192], 0xEE);
  teehost::spi_fail_next(1, -4);
  EXPECT_EQ(tessmark_tzspi_config_read_onelines(96, flags, image.data()), -4);
  EXPECT_NE(log_text().find("tessmark_tzspi_config_read_onelines send lines error -4\n"), std::string::npos);
}

// ---- trigger calibration ------------------------------------------------------

TEST_F(SensorTest, TriggerCalibrationFindsTheHighestQuietValue) {
  // The search steps down from 255 by 16 to a quiet value, then tries the values between that and
  // the last one that fired. For 0xC0 (192), 207 still fires and 191 is quiet, which leaves 192 to
  // 206 for the fine pass; 192 is the highest quiet one.
  for (int t : {0x80, 0xC0, 0xE3, 0xFE}) {
    SCOPED_TRACE(t);
    // The driver keeps the coarse value of an earlier calibration, so each threshold starts
    // without one.
    tessmark_sensor_reset();
    Chip96Config cfg;
    cfg.threshold = t;
    probed(cfg);
    EXPECT_EQ(tessmark_interrupt_calibrate(0), t);
    EXPECT_NE(log_text().find("regval = 0x"), std::string::npos);
  }
}

TEST_F(SensorTest, TriggerCalibrationWithoutAValue) {
  Chip96Config cfg;
  cfg.threshold = 255;  // never fires, even at 255
  probed(cfg);
  EXPECT_EQ(tessmark_interrupt_calibrate(0), 0);
  EXPECT_NE(log_text().find("cannot find interrupt value!\n"), std::string::npos);
  // A chip that is quiet at 255 ends the search after a single status read.
  EXPECT_EQ(names("status").size(), 1u);

  // Still firing at 111 with no earlier coarse value than 255: 0.
  tessmark_sensor_reset();
  cfg.threshold = 50;
  probed(cfg);
  EXPECT_EQ(tessmark_interrupt_calibrate(0), 0);
  // 255 - 9 x 16 = 111, ten values in all. With no coarse value there is no fine pass, so no more
  // status reads follow.
  EXPECT_EQ(names("status").size(), 10u);  // 255, 239, ... 111
  EXPECT_NE(log_text().find("cannot find interrupt value!\n"), std::string::npos);
}

TEST_F(SensorTest, TriggerCalibrationFallsBackOnTheKeptCoarseValue) {
  Chip96Config cfg;
  cfg.threshold = 0xC0;
  probed(cfg);
  ASSERT_EQ(tessmark_interrupt_calibrate(0), 0xC0);  // coarse 0xBF kept
  // Lowered on the live chip and without resetting the driver, so the coarse value 0xBF from the
  // call above is still kept.
  chip->config().threshold = 50;
  restart();
  const uint64_t t0 = l4host::clock::now_ns();
  // All coarse values down to 111 fire at a threshold of 50, and so do the fifteen fine ones above
  // 0xBF. The result is then the kept value and not 0.
  EXPECT_EQ(tessmark_interrupt_calibrate(0), 0xBF);
  EXPECT_NE(log_text().find("interrupt = 0xbf\n"), std::string::npos) << log_text();
  EXPECT_EQ(names("status").size(), 25u);
  // Ten coarse waits of 200 ms and fifteen fine ones of 150 ms, on virtual time.
  EXPECT_GE(l4host::clock::now_ns() - t0, 10 * 200'000'000ull + 15 * 150'000'000ull);
}

TEST_F(SensorTest, TriggerCalibrationReturnsErrors) {
  probed();
  // The fault has to outlast the retries of the work switch, hence the count of -1 where other
  // tests use 1. The error must come back as -1, apart from the 0 that means no value was found.
  chip->add_fault({"cmd 18", sensorhost::FaultKind::answer, 0, {0}, 0, -1});
  EXPECT_EQ(tessmark_interrupt_calibrate(0), -1);
}

}  // namespace
}  // namespace fp_server_test
