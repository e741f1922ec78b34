// The card layer on the controller and card models: identification,
// block transfers, tuning and retries, abort, switches, erase, write
// protection, the registry and the stuck-model faults.
#include <cstring>

#include "mmc_fixture.h"

namespace mmctest {
namespace {

class CoreTest : public MmcTest {};

// ---- Identification ----------------------------------------------------------------------

struct IdCase {
  const char* what;
  CardConfig (*make)();
  // When this is nonzero, only the result and the console line are checked, and the fields for
  // size, speed and width are ignored.
  int result;
  uint64_t nblks;
  bool blkaddr;
  uint32_t maxhz, bus_width;
  const char* line;
};

// An ordinary SDHC card except for the check pattern it returns to SEND_IF_COND. A wrong echo must
// end identification, whereas no answer at all just means that the card may be an MMC.
CardConfig sd_bad_echo() {
  CardConfig c = sochost::sdhc();
  c.if_cond_echo = 0x55;
  return c;
}

// Sizes are in 512-byte blocks: 0x00E90000 is 15269888 blocks, and divided by 2048 that gives the
// 7456 MB in the console line. The version 3 eMMC has 1 << 21 blocks, or 1 GiB, and is
// byte-addressed, so its blkaddr is false.
const IdCase kIdCases[] = {
    {"DDR eMMC", [] { return sochost::ddr_emmc(); }, 0, 0x00E90000, true, 52000000, 8,
     "[SD0] Size: 7456 MB, Max.Speed: 52000 kHz, blklen(512), nblks(15269888), ro(0)"},
    {"eMMC MMCA_VSN 3", [] { return sochost::emmc_v3(); }, 0, 1u << 21, false, 20000000, 1,
     "[SD0] MMCA_VSN: 3. Skip EXT_CSD"},
    {"SDHC", [] { return sochost::sdhc(); }, 0, 0x00EE0000, true, 50000000, 4,
     "[SD0] Switch to HS mode!"},
    {"SD echoing 0x55", sd_bad_echo, MMC_ERR_INVALID, 0, false, 0, 0, "err=5"},
};

TEST_F(CoreTest, IdentificationTable) {
  for (const auto& c : kIdCases) {
    SCOPED_TRACE(c.what);
    // The framework has already run SetUp once, so each row first undoes the previous state and
    // then builds a new one. The pairs stay balanced, because the framework's own TearDown closes
    // the last row.
    TearDown();
    SetUp();
    auto model = put(c.make());
    EXPECT_EQ(mmc_enable(), c.result);
    EXPECT_TRUE(saw(c.line)) << console();
    if (c.result) continue;
    EXPECT_EQ(card()->nblks, c.nblks);
    EXPECT_EQ(bool(card()->state & MMC_STATE_BLKADDR), c.blkaddr);
    EXPECT_EQ(card()->maxhz, c.maxhz);
    EXPECT_EQ(host()->bus_width, c.bus_width);
    EXPECT_TRUE(saw("[SD0] Initialized"));
    EXPECT_EQ(model->state(), 4u);  // transfer state
  }
}

TEST_F(CoreTest, DdrEmmcSwitchesTimingWidthAndSkipsBlockLength) {
  auto model = put(sochost::ddr_emmc());
  ASSERT_EQ(mmc_enable(), 0);
  EXPECT_EQ(model->ext_csd()[EXT_CSD_HS_TIMING], 1);
  // In EXT_CSD, bus width 6 means eight data lines at dual data rate.
  EXPECT_EQ(model->ext_csd()[EXT_CSD_BUS_WIDTH], 6);
  EXPECT_TRUE(card()->state & MMC_STATE_DDR_BUS);
  EXPECT_TRUE(sent(16).empty());  // no SET_BLOCKLEN on a dual-data-rate bus
  // Bits 16 and 17 of SDC_CFG hold the controller's bus width: 2 for eight lines here, 1 for four
  // lines in the SDHC test. Card and controller have to agree, so both sides are checked.
  EXPECT_EQ((ctl().reg(OFFSET_SDC_CFG) >> 16) & 3, 2u);
  EXPECT_EQ(ctl().clock_mode(), MSDC_CKMOD_DDR);
  EXPECT_TRUE(saw("[SD0] Switch to High-Speed mode!"));
  // SEND_IF_COND timed out (an MMC card) and identification went on.
  EXPECT_TRUE(saw("CMD(8): RSP(7) ERR(CMDTO)"));
}

TEST_F(CoreTest, SdhcUsesSwitchStatusAndFourBits) {
  put(sochost::sdhc());
  ASSERT_EQ(mmc_enable(), 0);
  EXPECT_TRUE(saw("[SD0] Support: Default/SDR12"));
  EXPECT_TRUE(saw("[SD0] Support: HS/SDR25"));
  // The address the card gave out. In command arguments it sits in the upper half, so 0x1234 shows
  // up as 0x12340000 in the search below.
  EXPECT_EQ(card()->rca, 0x1234u);
  EXPECT_EQ((ctl().reg(OFFSET_SDC_CFG) >> 16) & 3, 1u);
  // ACMD6 with argument 2 followed an APP_CMD to the card's address.
  auto cmds = ctl().commands();
  bool seen = false;
  // Opcode 6 alone is ambiguous on SD, since plain CMD6 switches functions and ACMD6 sets the bus
  // width. The command before it decides, which is why the loop starts at 1 and looks back one
  // entry.
  for (size_t i = 1; i < cmds.size(); ++i)
    if ((cmds[i].raw & 0x3F) == 6 && cmds[i].arg == 2 && (cmds[i - 1].raw & 0x3F) == 55 &&
        cmds[i - 1].arg == 0x12340000u)
      seen = true;
  EXPECT_TRUE(seen);
}

TEST_F(CoreTest, SdHighSpeedRefused) {
  CardConfig c = sochost::sdhc();
  // The card offers high speed but does not grant the switch. The driver treats that as a failed
  // enable and does not carry on at default speed.
  c.sd_grant_hs = false;
  put(c);
  EXPECT_EQ(mmc_enable(), MMC_ERR_FAILED);
  EXPECT_TRUE(saw("[SD0] HS mode not supported!"));
}

TEST_F(CoreTest, CidFieldsAndYears) {
  // MMC and SD lay out the CID differently: an MMC product name has six characters and an SD name
  // five, and the date fields differ as well. The rows therefore cover both decoders.
  struct {
    CardConfig (*make)();
    uint32_t manfid, year, month;
    const char* name;
  } cases[] = {
      {[] { return sochost::ddr_emmc(); }, 0x45, 2006, 6, "NW3410"},
      {[] { return sochost::emmc_v3(); }, 0x15, 2005, 11, "OLDMMC"},
      {[] { return sochost::sdhc(); }, 0x03, 2024, 3, "SDNW1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    put(c.make());
    ASSERT_EQ(mmc_enable(), 0);
    EXPECT_EQ(card()->cid.manfid, c.manfid);
    EXPECT_EQ(card()->cid.year, c.year);
    EXPECT_EQ(card()->cid.month, c.month);
    EXPECT_STREQ(card()->cid.prod_name, c.name);
  }
}

TEST_F(CoreTest, UnknownSdCsdVersionFails) {
  CardConfig c = sochost::sdhc();
  // Sets the two-bit structure version at the top of the CSD to 2, a value the decoder does not
  // know. It must refuse the card, as the capacity fields depend on that version.
  sochost::reg128_put(c.csd, 126, 2, 2);
  put(c);
  EXPECT_EQ(mmc_enable(), MMC_ERR_INVALID);
  EXPECT_TRUE(saw("[SD0] Unknown CSD ver 2"));
  EXPECT_TRUE(saw("[SD0] Fail in decode csd"));
}

// ---- Block transfers -----------------------------------------------------------------------

TEST_F(CoreTest, TransfersSplitIntoRequestsOf256) {
  // Block counts with the requests they must become. 256 still fits in one request, 257 leaves a
  // single block over, and 1000 is 3 x 256 + 232.
  struct {
    uint32_t count;
    std::vector<uint32_t> requests;
  } cases[] = {
      {1, {1}}, {256, {256}}, {257, {256, 1}}, {1000, {256, 256, 256, 232}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    TearDown();
    SetUp();
    auto model = put(sochost::ddr_emmc());
    ASSERT_EQ(mmc_enable(), 0);
    const uint64_t start = 5000;
    // The count also serves as the pattern's seed, so the rows write different data.
    Bytes out = pattern(size_t(c.count) * 512, c.count);
    // Drops the identification commands so that the counts below cover the write alone.
    ctl().clear_commands();
    ASSERT_EQ(mmc_block_write(0, start, c.count, out.data()), 0);
    EXPECT_TRUE(saw("Write " + std::to_string(c.count * 512) + " bytes (DONE)"));
    auto w = ctl().commands();
    std::vector<uint32_t> wargs;
    for (auto& x : w)
      if ((x.raw & 0x3F) == 24 || (x.raw & 0x3F) == 25) wargs.push_back(x.arg);
    ASSERT_EQ(wargs.size(), c.requests.size());
    // Walks the expected addresses: for 257 blocks from 5000, the requests start at 5000 and 5256.
    uint32_t at = uint32_t(start);
    for (size_t i = 0; i < wargs.size(); ++i) {
      EXPECT_EQ(wargs[i], at);
      at += c.requests[i];
    }
    // The first and last blocks are read straight from the card model. A wrong address used by
    // both write and read would cancel out in the round trip further down, but not here.
    EXPECT_EQ(model->block(start), Bytes(out.begin(), out.begin() + 512));
    EXPECT_EQ(model->block(start + c.count - 1), Bytes(out.end() - 512, out.end()));

    ctl().clear_commands();
    Bytes in(out.size(), 0);
    ASSERT_EQ(mmc_block_read(0, start, c.count, in.data()), 0);
    EXPECT_EQ(in, out);
    std::vector<uint32_t> sizes;
    for (auto& x : ctl().commands()) {
      uint32_t op = x.raw & 0x3F;
      if (op == 17) sizes.push_back(1);
      if (op == 18) sizes.push_back(0);  // a multiple read; the count is the split
    }
    ASSERT_EQ(sizes.size(), c.requests.size());
    // Only single against multiple is compared: 257 blocks give the marks 0, 1 for requests of 256
    // and 1. The data comparison above covers the rest.
    for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(sizes[i] == 1, c.requests[i] == 1);
  }
}

TEST_F(CoreTest, ByteAddressedCardGetsByteAddresses) {
  auto model = put(sochost::emmc_v3());
  ASSERT_EQ(mmc_enable(), 0);
  Bytes b = pattern(512, 9);
  // Planted directly in the model, so the read is checked without relying on the driver's write
  // path.
  model->set_block(3, b);
  Bytes in(512);
  ctl().clear_commands();
  ASSERT_EQ(mmc_block_read(0, 3, 1, in.data()), 0);
  EXPECT_EQ(in, b);
  auto r = sent(17);
  ASSERT_EQ(r.size(), 1u);
  // Block 3 goes out as byte address 1536. A block-addressed card would be sent the plain block
  // number.
  EXPECT_EQ(r[0].arg, 3u * 512);
}

TEST_F(CoreTest, RangeCheckCoversTheWholeRequest) {
  put(sochost::ddr_emmc());
  ASSERT_EQ(mmc_enable(), 0);
  const uint64_t cap = 0x00E90000;
  // Two blocks, the largest count that any accepted row transfers.
  Bytes buf(2 * 512);
  // The last two rows guard against wraparound in 64 bits. (2^64 - 2) + 2 is 0, so a check on the
  // plain sum of start and count would let it through; 2^55 blocks times 512 is 2^64, which also
  // wraps to 0 as a byte address.
  struct {
    uint64_t start;
    uint32_t count;
    int result;
  } cases[] = {
      {cap - 1, 1, 0},
      {cap - 2, 2, 0},
      {cap, 1, MMC_ERR_INVALID},
      {cap - 1, 2, MMC_ERR_INVALID},
      {cap, 0, 0},  // nothing to do
      {~uint64_t(0) - 1, 2, MMC_ERR_INVALID},
      {uint64_t(1) << 55, 1, MMC_ERR_INVALID},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mmc_block_read(0, c.start, c.count, buf.data()), c.result) << c.start;
    EXPECT_EQ(mmc_block_write(0, c.start, c.count, buf.data()), c.result) << c.start;
  }
  EXPECT_TRUE(saw("Out of block range: blknr("));
}

TEST_F(CoreTest, NoCardNoTransfer) {
  put_none();
  // With an MMC card the SEND_IF_COND timeout is survived, but with an empty slot nothing answers
  // later either, so enabling ends with the timeout.
  EXPECT_EQ(mmc_enable(), MMC_ERR_TIMEOUT);
  EXPECT_TRUE(saw("[SD0] Fail in SEND_IF_COND cmd"));
  Bytes buf(512);
  // A transfer without an identified card is refused as invalid and does not run into another
  // timeout.
  EXPECT_EQ(mmc_block_read(0, 0, 1, buf.data()), MMC_ERR_INVALID);
}

// ---- Tuning, retries, abort ------------------------------------------------------------------

TEST_F(CoreTest, CommandTuningPassesAtTheWindow) {
  put(sochost::ddr_emmc());
  ASSERT_EQ(mmc_enable(), 0);
  // Commands now succeed only with a response delay of 7 to 31. The window is narrowed after
  // enabling, so identification itself needs no tuning.
  ctl().set_cmd_window(7, 31);
  clear_console();
  uint32_t st = 0;
  ASSERT_EQ(mmc_send_status(host(), card(), &st), 0);
  EXPECT_EQ(R1_CURRENT_STATE(st), CARD_TRAN);
  EXPECT_TRUE(saw("[SD0] CMD(13): RSP(1) ERR(BADCRC)"));
  EXPECT_TRUE(saw("[SD0] <TUNE_CMD><6><FAIL> CMDRRDLY=6, RSPL=0h"));
  EXPECT_TRUE(saw("[SD0] <TUNE_CMD><7><PASS> CMDRRDLY=7, RSPL=0h")) << console();
  // Tuning steps up from delay 0 and stops at the first value that works, so 8 is not tried.
  EXPECT_FALSE(saw("<TUNE_CMD><8>"));
  // The delay found stays in bits 16 to 20 of PAD_TUNE, so later commands use it.
  EXPECT_EQ((ctl().reg(OFFSET_PAD_TUNE) >> 16) & 0x1F, 7u);
}

TEST_F(CoreTest, CommandTuningReissuesThePendingAppCmd) {
  put(sochost::sdhc());
  ASSERT_EQ(mmc_enable(), 0);
  ctl().set_cmd_window(3, 31);
  ctl().clear_commands();
  mmc_command c = {};
  c.opcode = SD_ACMD_SET_CLR_CD;
  c.rsptyp = RESP_R1;
  c.timeout = CMD_TIMEOUT;
  // APP_CMD itself fails first and is tuned; then ACMD42 goes through.
  ASSERT_EQ(mmc_cmd(host(), &c), 0);
  auto cmds = ctl().commands();
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds.back().raw & 0x3F, 42u);
  // APP_CMD applies just to the command right after it. The last two commands must therefore be 55
  // and 42 with nothing between them, even after tuning has sent commands of its own.
  EXPECT_EQ(cmds[cmds.size() - 2].raw & 0x3F, 55u);
}

TEST_F(CoreTest, ExhaustedCommandTuningEndsTheTransfer) {
  put(sochost::ddr_emmc());
  ASSERT_EQ(mmc_enable(), 0);
  // The delay field has five bits and ends at 31, so a window at 40 is out of reach.
  ctl().set_cmd_window(40, 40);  // no delay passes
  Bytes buf(512);
  EXPECT_EQ(mmc_block_read(0, 0, 1, buf.data()), MMC_ERR_CMDTUNEFAIL);
  // Attempts run from 0 to 63: 32 delays for each of the two RSPL settings. The last one is 1 x 32
  // + 31 = 63, after which the transfer gives up with the tuning error and not a CRC error.
  EXPECT_TRUE(saw("[SD0] <TUNE_CMD><63><FAIL> CMDRRDLY=31, RSPL=1h"));
  EXPECT_TRUE(saw("[SD0] Fail to tuning,cmd tune failed!"));
}

TEST_F(CoreTest, ReadTuningRaisesOnlyTheFailingLine) {
  auto model = put(sochost::ddr_emmc());
  ASSERT_EQ(mmc_enable(), 0);
  Bytes b = pattern(512, 4);
  model->set_block(77, b);
  ctl().set_read_window(3, 5, 31);
  Bytes in(512);
  ASSERT_EQ(mmc_block_read(0, 77, 1, in.data()), 0);
  EXPECT_EQ(in, b);
  EXPECT_EQ(ctl().reg(OFFSET_DAT_RD_DLY0), 5u << 24);
  EXPECT_EQ(ctl().reg(OFFSET_DAT_RD_DLY1), 0u);
  // The CRC status has one bit per line, and 8h is 1 << 3. Each failed attempt raises that line's
  // delay by one, so attempt 5 is the first to pass.
  EXPECT_TRUE(saw("[SD0] <TUNE_BREAD_1><FAIL> DCRC=8h"));
  EXPECT_TRUE(saw("[SD0] <TUNE_BREAD_5><PASS> DATRDDLY0=5000000h, DATRDDLY1=0h")) << console();
}

TEST_F(CoreTest, ExhaustedReadTuningEndsTheTransfer) {
  put(sochost::ddr_emmc());
  ASSERT_EQ(mmc_enable(), 0);
  ctl().set_read_window(3, 32, 32);  // no delay passes
  // Four blocks make this a multiple read, which the card does not end by itself after an error.
  Bytes in(4 * 512);
  EXPECT_EQ(mmc_block_read(0, 10, 4, in.data()), MMC_ERR_READTUNEFAIL);
  EXPECT_TRUE(saw("<TUNE_BREAD_64><FAIL>"));
  // The search has a fixed limit of 64 attempts, checked from both sides.
  EXPECT_FALSE(saw("<TUNE_BREAD_65>"));
  EXPECT_TRUE(saw("[SD0] Fail to tuning,read tune failed!"));
  // Every failed multiple read was stopped: the card is back in transfer.
  uint32_t st = 0;
  ASSERT_EQ(mmc_send_status(host(), card(), &st), 0);
  EXPECT_EQ(R1_CURRENT_STATE(st), CARD_TRAN);
}

TEST_F(CoreTest, WriteCrcErrorAbortsFromReceiveStateAndRetriesAtHalfClock) {
  auto model = put(sochost::ddr_emmc());
  ASSERT_EQ(mmc_enable(), 0);
  // The starting clock has to be known, because the retry below is expected at exactly half of it.
  ASSERT_EQ(host()->cur_clk, 50000000u);
  ctl().set_write_crc_errors(1);
  clear_console();
  Bytes out = pattern(2 * 512, 11);
  ASSERT_EQ(mmc_block_write(0, 300, 2, out.data()), 0);
  std::string t = console();
  size_t crc = t.find("DAT CRC error");
  size_t rcv = t.find("check card state<6>");
  size_t stop = t.find("state<6> need cmd12 to stop");
  size_t tran = t.find("check card state<4>");
  size_t half = t.find("SET_CLK(25000kHz): SCLK(25000kHz) MODE(2) DDR(1) DIV(1)");
  size_t done = t.find("Write data 1024 bytes to 0x12c");
  // Only the last position needs its own check. A missing earlier line gives npos, the largest
  // value, and breaks the order test below, but a missing final line would satisfy it.
  ASSERT_NE(done, std::string::npos) << t;
  // Recovery order: the CRC error, the card found in state 6 (receiving), the stop command, state
  // 4 (transfer), the halved clock and then the repeated write. The card has to be back in
  // transfer state before a new write can start. 0x12c is block 300.
  EXPECT_TRUE(crc < rcv && rcv < stop && stop < tran && tran < half && half < done) << t;
  // The lower clock stays in force after the retry succeeds.
  EXPECT_EQ(host()->cur_clk, 25000000u);
  EXPECT_EQ(model->block(301), Bytes(out.begin() + 512, out.end()));
}

TEST_F(CoreTest, RetriesStopAtAClockOfASixteenth) {
  put(sochost::sdhc());
  ASSERT_EQ(mmc_enable(), 0);
  ASSERT_EQ(mmc_set_clock(host(), 0, 6000000), 0);  // below 100 MHz / 16
  // Compares against the rate in force and not the 6 MHz asked for, since the divider may not give
  // that exactly.
  uint32_t before = host()->cur_clk;
  ctl().set_write_crc_errors(4);  // the first try and its three retries
  Bytes out(512, 1);
  EXPECT_EQ(mmc_block_write(0, 8, 1, out.data()), MMC_ERR_BADCRC);
  EXPECT_EQ(host()->cur_clk, before);
  // All four tries reached the card, so a clock that can no longer be halved does not cut the
  // retries short.
  EXPECT_EQ(sent(24).size(), 4u);
}

// ---- Switches, erase, write protection ----------------------------------------------------------

TEST_F(CoreTest, SwitchSettersAndTheirChecks) {
  auto model = put(sochost::ddr_emmc());
  ASSERT_EQ(mmc_enable(), 0);
  // EXT_CSD bytes from 192 upward are read-only, and this function turns the index down itself.
  EXPECT_EQ(mmc_switch_verify(host(), card(), 0, 192, 1), MMC_ERR_INVALID);
  EXPECT_EQ(mmc_set_part_config(card(), 0x48), 0);
  EXPECT_EQ(model->ext_csd()[179], 0x48);
  EXPECT_EQ(card()->raw_ext_csd[179], 0x48);  // read back
  // Only the low five bits are kept: 0xFF becomes 0x1F, one bit for the user area and one for each
  // of the four general-purpose partitions.
  EXPECT_EQ(mmc_set_part_attr(card(), 0xFF), 0);
  EXPECT_EQ(model->ext_csd()[156], 0x1F);
  EXPECT_EQ(mmc_set_part_setting_completed(card()), 0);
  EXPECT_EQ(model->ext_csd()[155], 1);
  EXPECT_EQ(mmc_set_boot_bus(card(), 0x02), 0);
  EXPECT_EQ(model->ext_csd()[177], 0x02);
  // Partition 2: three units of 1 x 2 x 512 KiB.
  EXPECT_EQ(mmc_set_gp_size(card(), 2, 3ull << 20), 0);
  EXPECT_EQ(model->ext_csd()[146], 3);
  EXPECT_EQ(model->ext_csd()[147], 0);
  // There are four general-purpose partitions, so 5 is out of range.
  EXPECT_EQ(mmc_set_gp_size(card(), 5, 1ull << 20), MMC_ERR_INVALID);
  // Both values are stored lowest byte first: the start takes bytes 136 to 139 and the size bytes
  // 140 to 142. So 136 holds 0x04, 139 holds 0x01 and 142 holds the size's top byte, 0x05.
  EXPECT_EQ(mmc_set_enh_area(card(), 0x01020304, 0x050607), 0);
  EXPECT_EQ(model->ext_csd()[136], 0x04);
  EXPECT_EQ(model->ext_csd()[139], 0x01);
  EXPECT_EQ(model->ext_csd()[142], 0x05);
  // The erase unit depends on ERASE_GROUP_DEF. While it is clear, the CSD gives 32 x 32 x 512
  // bytes, or 512 KiB; once it is set, EXT_CSD gives 1 x 2 x 512 KiB, or 1 MiB. Callers that keep
  // the old unit would compute wrong ranges after the switch.
  EXPECT_EQ(mmc_erase_unit(card()), 32ull * 32 * 512);  // CSD groups
  EXPECT_EQ(mmc_set_erase_grp_def(card(), 1), 0);
  EXPECT_EQ(mmc_erase_unit(card()), 1ull * 2 * 512 * 1024);
}

TEST_F(CoreTest, SwitchErrorIsRefused) {
  put(sochost::ddr_emmc());
  ASSERT_EQ(mmc_enable(), 0);
  // The card refuses a write into its read-only segment.
  EXPECT_EQ(mmc_switch(host(), card(), 0, 200, 1), MMC_ERR_FAILED);
  // The argument packs access mode 3, index 200 (0xC8), value 1 and command set 0 into one byte
  // each, giving 0x03C80100.
  EXPECT_TRUE(saw("[SD0] switch error. arg(0x3c80100)"));
}

TEST_F(CoreTest, SettersRefuseSdAndOldMmc) {
  // The plus sign turns each lambda into a plain function pointer. Without it the two have
  // different types and the braced list would not compile.
  for (auto make : {+[] { return sochost::sdhc(); }, +[] { return sochost::emmc_v3(); }}) {
    TearDown();
    SetUp();
    put(make());
    ASSERT_EQ(mmc_enable(), 0);
    EXPECT_EQ(mmc_set_part_config(card(), 1), MMC_ERR_FAILED);
    EXPECT_EQ(mmc_set_gp_size(card(), 1, 1 << 20), MMC_ERR_FAILED);
  }
}

TEST_F(CoreTest, EraseRangeAndVariants) {
  auto model = put(sochost::ddr_emmc());
  ASSERT_EQ(mmc_enable(), 0);
  // One marked block inside the range to be erased and one outside, to catch an erase that does
  // too little or too much.
  model->set_block(15, Bytes(512, 0x77));
  model->set_block(30, Bytes(512, 0x66));
  // Start and end are given in bytes: 10 x 512 and 20 x 512 become blocks 10 and 20. Both have to
  // be set before mmc_erase.
  ASSERT_EQ(mmc_erase_start(card(), 10 * 512), 0);
  ASSERT_EQ(mmc_erase_end(card(), 20 * 512), 0);
  ASSERT_EQ(mmc_erase(card(), 0), 0);
  EXPECT_EQ(model->erased_from(), 10u);
  EXPECT_EQ(model->erased_to(), 20u);
  EXPECT_EQ(model->block(15), Bytes(512, 0));
  EXPECT_EQ(model->block(30), Bytes(512, 0x66));
  EXPECT_EQ(sent(35).back().arg, 10u);  // block-addressed: divided by 512
  EXPECT_EQ(mmc_erase(card(), MMC_ERASE_SECURE), 0);
  EXPECT_EQ(model->erase_arg(), MMC_ERASE_SECURE);
}

TEST_F(CoreTest, EraseWithoutTheEraseClass) {
  put(sochost::emmc_v3());
  ASSERT_EQ(mmc_enable(), 0);
  // The class check is made in the start call and again in mmc_erase, so skipping the first does
  // not get round it.
  EXPECT_EQ(mmc_erase_start(card(), 0), MMC_ERR_INVALID);
  EXPECT_TRUE(saw("Card doesn't support Erase commands"));
  EXPECT_EQ(mmc_erase(card(), 0), MMC_ERR_INVALID);
  EXPECT_TRUE(saw("[SD0] Erase isn't supported"));
}

TEST_F(CoreTest, SdUsesItsEraseCommandsAndRefusesSecureErase) {
  put(sochost::sdhc());
  ASSERT_EQ(mmc_enable(), 0);
  ASSERT_EQ(mmc_erase_start(card(), 512), 0);
  ASSERT_EQ(mmc_erase_end(card(), 4 * 512), 0);
  // SD marks its erase range with commands 32 and 33, while the MMC test above finds its start in
  // command 35.
  EXPECT_EQ(sent(32).size(), 1u);
  EXPECT_EQ(sent(33).size(), 1u);
  EXPECT_EQ(mmc_erase(card(), MMC_ERASE_SECURE), MMC_ERR_INVALID);
  // The refused secure erase leaves the range usable, so the plain erase works without setting it
  // again.
  EXPECT_EQ(mmc_erase(card(), 0), 0);
}

TEST_F(CoreTest, WriteProtection) {
  put(sochost::ddr_emmc());
  ASSERT_EQ(mmc_enable(), 0);
  ASSERT_EQ(mmc_set_write_prot(card(), 2), 0);
  uint32_t bits = 0;
  ASSERT_EQ(mmc_send_write_prot(card(), 0, &bits), 0);
  // Bit n stands for the nth group counted from the address asked for. Asking from 0 with group 2
  // protected gives 1 << 2.
  EXPECT_EQ(bits, 1u << 2);
  uint8_t type[8] = {};
  ASSERT_EQ(mmc_send_write_prot_type(card(), 0, type), 0);
  // The type answer uses two bits per group and puts the lowest groups in the last byte. Group 2
  // therefore sits in bits 4 and 5 of type[7], and type 1 reads as 1 << 4.
  EXPECT_EQ(type[7], 1u << 4);
  ASSERT_EQ(mmc_clr_write_prot(card(), 2), 0);
  ASSERT_EQ(mmc_send_write_prot(card(), 0, &bits), 0);
  EXPECT_EQ(bits, 0u);
  TearDown();
  SetUp();
  put(sochost::sdhc());  // no write-protection class
  ASSERT_EQ(mmc_enable(), 0);
  EXPECT_EQ(mmc_set_write_prot(card(), 0), MMC_ERR_INVALID);
}

TEST_F(CoreTest, VendorFirmwareId) {
  CardConfig c = sochost::ddr_emmc();
  for (unsigned i = 0; i < 19; ++i) c.vendor_key[i] = uint8_t(0x30 + i);
  for (unsigned i = 0; i < 512; ++i) c.vendor_answer[i] = uint8_t(i * 7);
  put(c);
  ASSERT_EQ(mmc_enable(), 0);
  uint8_t fw[512] = {};
  // Without a vendor block on the board the call fails before anything is sent, as the empty list
  // for command 50 confirms.
  EXPECT_EQ(mmc_get_sandisk_fwid(card(), fw), MMC_ERR_FAILED);  // no vendor block on the board
  EXPECT_TRUE(sent(50).empty());

  // Starts from a copy of the current board, so just the vendor block changes. Its 19 bytes must
  // equal the key given to the card model above.
  msdc_board b = *msdc_board_config(0);
  b.vendor_len = 19;
  for (unsigned i = 0; i < 19; ++i) b.vendor[i] = uint8_t(0x30 + i);
  msdc_set_board(&b);
  ASSERT_EQ(mmc_get_sandisk_fwid(card(), fw), 0);
  EXPECT_TRUE(saw("check card state<4>"));
  EXPECT_EQ(Bytes(fw, fw + 512), Bytes(c.vendor_answer.begin(), c.vendor_answer.end()));
}

// ---- Stuck models -------------------------------------------------------------------------------

TEST_F(CoreTest, StuckModelsEndWithTheirError) {
  struct Case {
    const char* what;
    // Puts the fault into the controller or the card model; a row uses whichever it needs.
    void (*arm)(sochost::MsdcModel&, CardModel&);
    bool write;
    int result;
    const char* line;
  } cases[] = {
      {"card stuck busy", [](sochost::MsdcModel&, CardModel& c) { c.set_stuck_busy(true); }, true,
       MMC_ERR_TIMEOUT, "Fail to send status 1"},
      {"data timeout", [](sochost::MsdcModel& m, CardModel&) { m.set_data_timeouts(1); }, false,
       MMC_ERR_TIMEOUT, "DAT TMO error"},
      {"command timeout", [](sochost::MsdcModel& m, CardModel&) { m.set_cmd_timeout(17, true); },
       false, MMC_ERR_TIMEOUT, "CMD(17): RSP(1) ERR(CMDTO) AUTO(0)"},
      {"controller busy", [](sochost::MsdcModel& m, CardModel&) { m.set_controller_busy(true); },
       false, MMC_ERR_TIMEOUT, "CMD(17): SDC_IS_BUSY timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    auto model = put(sochost::ddr_emmc());
    ASSERT_EQ(mmc_enable(), 0);
    // Armed after a clean enable, so the fault strikes the transfer and not identification.
    c.arm(ctl(), *model);
    Bytes buf(512, 3);
    // Only the busy case writes, because a card holds busy while it programs data.
    int r = c.write ? mmc_block_write(0, 1, 1, buf.data()) : mmc_block_read(0, 1, 1, buf.data());
    EXPECT_EQ(r, c.result);
    EXPECT_TRUE(saw(c.line)) << console();
  }
}

TEST_F(CoreTest, IdentificationCommandTimeouts) {
  // The steps that must each end enabling by themselves when their command gets no answer.
  struct {
    uint32_t op;
    const char* line;
  } cases[] = {
      {2, "[SD0] Fail in SEND_CID cmd"},
      {3, "[SD0] Fail in SEND_RCA cmd"},
      {9, "[SD0] Fail in SEND_CSD cmd"},
      {7, "[SD0] Fail in select card cmd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    TearDown();
    SetUp();
    put(sochost::ddr_emmc());
    // Armed before enabling, and left on so that a repeated command would time out too.
    ctl().set_cmd_timeout(c.op, true);
    EXPECT_EQ(mmc_enable(), MMC_ERR_TIMEOUT);
    EXPECT_TRUE(saw(c.line));
  }
}

// ---- Registry and driver record -----------------------------------------------------------------

TEST_F(CoreTest, RegistryHoldsTenAndLooksUpByProbe) {
  EXPECT_EQ(drv_count(), 1u);  // the start hook's record
  EXPECT_EQ(drv_lookup("NWL3410_MMC0"), nullptr);  // not on the bus yet
  put(sochost::ddr_emmc());
  // Lookup probes the devices on the bus, so the same name that gave null before the card was put
  // in now finds the record. The controller and the pin controller both lead to it.
  EXPECT_EQ(drv_lookup("NWL3410_MMC0"), &g_mmc_driver);
  EXPECT_EQ(drv_lookup("NWL3410_GPIO"), &g_mmc_driver);
  EXPECT_EQ(drv_lookup("CRYPTO"), nullptr);
  EXPECT_TRUE(saw("[I][mmc_core:"));
  // Repeated registration of one record takes a new slot each time. With the first record that
  // would make 13, but the table stops at 10 and the surplus is dropped.
  for (int i = 0; i < 12; ++i) drv_register(&g_mmc_driver);
  EXPECT_EQ(drv_count(), 10u);
}

TEST_F(CoreTest, DriverRecordOperations) {
  auto model = put(sochost::ddr_emmc());
  const mmc_driver* d = drv_lookup("NWL3410_MMC0");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->enable(), 0);
  EXPECT_EQ(d->enable(), -6);  // mapped already
  EXPECT_TRUE(saw(" Using Driver : NWL3410_MMC0"));
  Bytes out = pattern(3 * 512, 21), in(3 * 512);
  // Each buffer carries its size in bytes, 3 x 512 = 1536, while the calls below count in blocks.
  mmc_buffer wb = {uint32_t(out.size()), out.data()}, rb = {uint32_t(in.size()), in.data()};
  ASSERT_EQ(d->block_write(64, 3, &wb), 0);
  ASSERT_EQ(d->block_read(64, 3, &rb), 0);
  EXPECT_EQ(in, out);
  mmc_info info;
  ASSERT_EQ(d->get_info(&info), 0);
  EXPECT_EQ(info.type, 1u);
  // The capacity is in bytes and needs more than 32 bits: 0x00E90000 x 512 = 0x1D2000000, the
  // number printed in the console line below.
  EXPECT_EQ(info.capacity, 0x00E90000ull * 512);
  EXPECT_EQ(info.bus_width, 8u);
  EXPECT_TRUE(saw("====mmc_info->capacity 1d2000000"));
  EXPECT_EQ(d->release(), 0);
}

TEST_F(CoreTest, EnableWithoutTheDevices) {
  EXPECT_EQ(mmc_enable(), -6);
  EXPECT_TRUE(saw("Could not get MMC0 NWL3410"));
  // Only the controller: the pin controller is missing.
  l4host::io_add_device("NWL3410_MMC0", sochost::kMsdcPhys[0], sochost::kMsdcWindow, 0,
                        std::make_shared<sochost::MsdcModel>());
  // The result is -6 in both steps, and the driver also uses it for a second mapping. The console
  // line is therefore what shows which device was missing.
  EXPECT_EQ(mmc_enable(), -6);
  EXPECT_TRUE(saw("Could not get NWL3410_GPIO"));
}

}  // namespace
}  // namespace mmctest
