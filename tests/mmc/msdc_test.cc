// The host controller driver against the controller model: the SDC_CMD
// words, clock and read-timeout fields, programmed I/O, the register dump
// and the controller faults at initialisation.
#include <cstring>

#include "l4host/l4.h"
#include "mmc_fixture.h"

namespace mmctest {
namespace {

// Checks the driver from three sides: the values its functions return, the registers and commands
// recorded by the controller model, and the lines it prints on the console. Tests that need
// hardware first call put(), which creates the devices, and then take one of two routes.
// init_host() maps the registers and runs msdc_init alone, for tests of clock, timeout, dump and
// fault handling; mmc_enable() goes on to identify the card, for tests that move data or look at
// the commands sent. Expected values sit in case tables, and loops that need a clean start rebuild
// the fixture on each pass.
class MsdcTest : public MmcTest {
 public:
  // Maps MMC0 and the pin controller and initialises host 0 without a card
  // identification.
  int init_host() {
    uint32_t phys = 0, size = 0;
    unsigned irq = 0;
    uintptr_t v = 0;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and so cannot
    // be used in a function returning int.
    EXPECT_EQ(l4io_lookup_device("NWL3410_MMC0", &phys, &size, &irq), 0);
    EXPECT_EQ(l4io_request_iomem(phys, size, &v), 0);
    // Both register bases, this one and g_msdc_gpio_base, are in place before msdc_init runs.
    host()->base = v;
    EXPECT_EQ(l4io_lookup_device("NWL3410_GPIO", &phys, &size, &irq), 0);
    EXPECT_EQ(l4io_request_iomem(phys, size, &g_msdc_gpio_base), 0);
    return msdc_init(0, host());
  }
};

// One command and the word expected for it. READ_SINGLE_BLOCK is opcode 17 (0x11), R1 (0x80), the
// data bit 0x800 and 512 << 16, giving 0x02000891. Multi-block commands carry 0x1000 instead of
// 0x800, and writes add 0x2000. Auto-stop (bit 28) shows up in multi-block words only, though
// nearly every row asks for it, and STOP_TRANSMISSION carries no block length.
struct RawCase {
  const char* what;
  uint32_t opcode, rsptyp, blklen, autocmd;
  uint32_t word;
};

// Opcode in bits 0-5, response format from bit 7 (R1 1, R2 2, R3 3, R7 7,
// R1b 8), block length from bit 16, then the per-command bits.
const RawCase kRawCases[] = {
    {"GO_IDLE", MMC_CMD_GO_IDLE_STATE, RESP_NONE, 512, MSDC_AUTOCMD12, 0x02000000},
    {"SEND_OP_COND", MMC_CMD_SEND_OP_COND, RESP_R3, 512, MSDC_AUTOCMD12, 0x02000181},
    {"ALL_SEND_CID", MMC_CMD_ALL_SEND_CID, RESP_R2, 512, MSDC_AUTOCMD12, 0x02000102},
    {"SET_RELATIVE_ADDR", MMC_CMD_SET_RELATIVE_ADDR, RESP_R1, 512, MSDC_AUTOCMD12, 0x02000083},
    {"SELECT_CARD", MMC_CMD_SELECT_CARD, RESP_R1B, 512, MSDC_AUTOCMD12, 0x02000407},
    {"SEND_EXT_CSD", MMC_CMD_SEND_EXT_CSD, RESP_R1, 512, MSDC_AUTOCMD12, 0x02000888},
    {"SD SEND_IF_COND", SD_CMD_SEND_IF_COND, RESP_R7, 512, MSDC_AUTOCMD12, 0x02000388},
    {"SEND_CSD", MMC_CMD_SEND_CSD, RESP_R2, 512, MSDC_AUTOCMD12, 0x02000109},
    {"STOP_TRANSMISSION", MMC_CMD_STOP_TRANSMISSION, RESP_R1B, 512, MSDC_AUTOCMD12, 0x0000440C},
    {"SEND_STATUS", MMC_CMD_SEND_STATUS, RESP_R1, 512, MSDC_AUTOCMD12, 0x0200008D},
    {"READ_SINGLE_BLOCK", MMC_CMD_READ_SINGLE_BLOCK, RESP_R1, 512, MSDC_AUTOCMD12, 0x02000891},
    {"READ_MULTIPLE auto-stop", MMC_CMD_READ_MULTIPLE_BLOCK, RESP_R1, 512, MSDC_AUTOCMD12,
     0x12001092},
    {"READ_MULTIPLE no auto-stop", MMC_CMD_READ_MULTIPLE_BLOCK, RESP_R1, 512, MSDC_AUTOCMD_NONE,
     0x02001092},
    {"READ_MULTIPLE auto CMD23", MMC_CMD_READ_MULTIPLE_BLOCK, RESP_R1, 512, MSDC_AUTOCMD23,
     0x22001092},
    {"WRITE_BLOCK", MMC_CMD_WRITE_BLOCK, RESP_R1, 512, MSDC_AUTOCMD12, 0x02002898},
    {"WRITE_MULTIPLE auto-stop", MMC_CMD_WRITE_MULTIPLE_BLOCK, RESP_R1, 512, MSDC_AUTOCMD12,
     0x12003099},
    {"WRITE_MULTIPLE no auto-stop", MMC_CMD_WRITE_MULTIPLE_BLOCK, RESP_R1, 512, MSDC_AUTOCMD_NONE,
     0x02003099},
    {"ACMD41", SD_ACMD_SEND_OP_COND, RESP_R3, 512, MSDC_AUTOCMD12, 0x020001A9},
    {"ACMD51 SEND_SCR", SD_ACMD_SEND_SCR, RESP_R1, 8, MSDC_AUTOCMD12, 0x000808B3},
};

TEST_F(MsdcTest, SdcCmdWordsFollowTheFieldTable) {
  // A zeroed host on the stack is enough: the rows vary only its block length and auto-command
  // mode, and no device is put on the bus.
  msdc_host h = {};
  for (const auto& c : kRawCases) {
    h.blklen = c.blklen;
    h.autocmd = c.autocmd;
    mmc_command cmd = {};
    cmd.opcode = c.opcode;
    cmd.rsptyp = c.rsptyp;
    EXPECT_EQ(msdc_cmd_rawcmd(&h, &cmd), c.word) << c.what;
  }
}

TEST_F(MsdcTest, CommandsReachTheModelAsWritten) {
  put(sochost::ddr_emmc());
  ASSERT_EQ(mmc_enable(), 0);
  // Identification sent GO_IDLE, SEND_OP_COND and ALL_SEND_CID with the
  // words of the table; the model decoded them, or the card would not be up.
  auto idle = sent(0), cid = sent(2);
  // GO_IDLE may be sent more than once, so only its first word is compared; ALL_SEND_CID must
  // appear exactly once.
  ASSERT_FALSE(idle.empty());
  ASSERT_EQ(cid.size(), 1u);
  EXPECT_EQ(idle[0].raw, 0x02000000u);
  EXPECT_EQ(cid[0].raw, 0x02000102u);
  auto ext = sent(8);
  ASSERT_FALSE(ext.empty());
  // Opcode 8 is both the SD SEND_IF_COND and the MMC SEND_EXT_CSD, so sent(8) can return either;
  // the last one is taken as the EXT_CSD read.
  EXPECT_EQ(ext.back().raw, 0x02000888u);  // SEND_EXT_CSD, 512 bytes
}

// A requested rate and what must come of it. The line shows the request after clamping to 260 kHz
// .. 100 MHz. Single-rate rows fit 50000 kHz / DIV, with DIV 0 giving 100000 kHz; DIV is rounded
// up so the clock never exceeds the request: 50000 / 260 = 192.3 gives 193, hence 259 kHz. DDR
// rows hold half that divider rounded down (193 gives 96, 125 gives 62) and top out at 50000 kHz.
struct ClkCase {
  uint32_t hz, ddr;
  const char* line;
  uint32_t mode, div;
};

const ClkCase kClkCases[] = {
    {260000, 0, "SET_CLK(260kHz): SCLK(259kHz) MODE(0) DDR(0) DIV(193)", 0, 193},
    {100000, 0, "SET_CLK(260kHz): SCLK(259kHz) MODE(0) DDR(0) DIV(193)", 0, 193},
    {400000, 0, "SET_CLK(400kHz): SCLK(400kHz) MODE(0) DDR(0) DIV(125)", 0, 125},
    {25000000, 0, "SET_CLK(25000kHz): SCLK(25000kHz) MODE(0) DDR(0) DIV(2)", 0, 2},
    {50000000, 0, "SET_CLK(50000kHz): SCLK(50000kHz) MODE(0) DDR(0) DIV(1)", 0, 1},
    {52000000, 0, "SET_CLK(52000kHz): SCLK(50000kHz) MODE(0) DDR(0) DIV(1)", 0, 1},
    {100000000, 0, "SET_CLK(100000kHz): SCLK(100000kHz) MODE(0) DDR(0) DIV(0)", 0, 0},
    {200000000, 0, "SET_CLK(100000kHz): SCLK(100000kHz) MODE(0) DDR(0) DIV(0)", 0, 0},
    {260000, 1, "SET_CLK(260kHz): SCLK(259kHz) MODE(2) DDR(1) DIV(96)", 2, 96},
    {400000, 1, "SET_CLK(400kHz): SCLK(400kHz) MODE(2) DDR(1) DIV(62)", 2, 62},
    {25000000, 1, "SET_CLK(25000kHz): SCLK(25000kHz) MODE(2) DDR(1) DIV(1)", 2, 1},
    {50000000, 1, "SET_CLK(50000kHz): SCLK(50000kHz) MODE(2) DDR(1) DIV(0)", 2, 0},
    {52000000, 1, "SET_CLK(52000kHz): SCLK(50000kHz) MODE(2) DDR(1) DIV(0)", 2, 0},
    {100000000, 1, "SET_CLK(100000kHz): SCLK(50000kHz) MODE(2) DDR(1) DIV(0)", 2, 0},
    {200000000, 1, "SET_CLK(100000kHz): SCLK(50000kHz) MODE(2) DDR(1) DIV(0)", 2, 0},
};

TEST_F(MsdcTest, SetClkPrintsAndWritesTheClockField) {
  put(sochost::ddr_emmc());
  ASSERT_EQ(init_host(), 0);
  for (const auto& c : kClkCases) {
    // Neighbouring rows can expect the same line, as 260 kHz and 100 kHz do, so text left from the
    // previous row would satisfy the check.
    clear_console();
    EXPECT_EQ(msdc_config_clock(host(), c.ddr, c.hz), 0);
    EXPECT_TRUE(saw(std::string("[SD0] ") + c.line)) << c.line << "\n" << console();
    EXPECT_EQ(ctl().clock_mode(), c.mode) << c.line;
    EXPECT_EQ(ctl().clock_div(), c.div) << c.line;
  }
}

// Timeout given in nanoseconds plus clocks, and the field it must produce. A unit is 1048576
// clocks and the field holds the units, rounded up, less one: 100 ms at 50 MHz is 5,000,000
// clocks, 4.77 units, so 5 and a field of 4. In DDR mode the 5 units become 10 and the field 9.
struct TimeoutCase {
  uint32_t hz, ddr, ns, clks;
  uint32_t field;
};

TEST_F(MsdcTest, ReadTimeoutField) {
  const TimeoutCase cases[] = {
      {400000, 0, 100000000, 0, 0},        // 40,000 cycles: one unit
      {50000000, 0, 100000000, 0, 4},      // 5,000,000 cycles: 5 units
      {50000000, 1, 100000000, 0, 9},      // doubled in DDR mode
      {100000000, 0, 4000000000u, 0, 255}, // 382 units, capped
      {400000, 0, 0, 3u << 20, 2},         // counted clocks: 3 units
  };
  put(sochost::ddr_emmc());
  ASSERT_EQ(init_host(), 0);
  for (const auto& c : cases) {
    // The clock has to be set first, because the same nanoseconds make a different number of
    // clocks at each rate.
    ASSERT_EQ(msdc_config_clock(host(), c.ddr, c.hz), 0);
    msdc_set_timeout(host(), c.ns, c.clks);
    // The field is the top eight bits of SDC_CFG, which is why the largest case stops at 255.
    EXPECT_EQ(ctl().reg(OFFSET_SDC_CFG) >> 24, c.field) << c.hz << " " << c.ddr << " " << c.ns;
  }
}

TEST_F(MsdcTest, InitialisationOrderAndFields) {
  put(sochost::ddr_emmc());
  ASSERT_EQ(init_host(), 0);
  EXPECT_EQ(ctl().reg(OFFSET_PATCH_BIT1), 0xFFFF00C9u);
  EXPECT_EQ(ctl().reg(OFFSET_MSDC_INTEN), 0x1FF7Bu);
  EXPECT_EQ(ctl().reg(OFFSET_PAD_TUNE), 0u);
  uint32_t sdc = ctl().reg(OFFSET_SDC_CFG);
  EXPECT_TRUE(sdc & (1u << 19));
  EXPECT_FALSE(sdc & (1u << 20));
  EXPECT_EQ((sdc >> 16) & 3, 0u);  // one bit
  uint32_t cfg = ctl().reg(OFFSET_MSDC_CFG);
  EXPECT_EQ(cfg & 0x9, 0x9u);      // card mode and PIO
  // The same pull-up value must stand in two fields four bits apart.
  EXPECT_EQ(dev_.gpio->reg(msdc_gpio_pull_off(0)), MSDC_PIN_UP | (MSDC_PIN_UP << 4));
  std::string t = console();
  size_t a = t.find("msdc0 Host controller intialization start in preloader");
  size_t b = t.find("[SD0] Turn off host clock");
  size_t c = t.find("[SD0] Pins mode(1), none(0), down(1), up(2), keep(3)");
  size_t d = t.find("[SD0] Turn on card power");
  size_t e = t.find("[SD0] Bus Width: 1");
  size_t f = t.find("SET_CLK(260kHz)");
  size_t g = t.find("Set read data timeout: 100000000ns 0clks");
  size_t h = t.find("msdc0 Host controller intialization done in preloader");
  // Only the last position needs its own check. A missing earlier line gives npos, the largest
  // size_t, and fails the comparison to its right, whereas a missing last line would pass as g <
  // npos.
  ASSERT_NE(h, std::string::npos) << t;
  EXPECT_TRUE(a < b && b < c && c < d && d < e && e < f && f < g && g < h) << t;
}

TEST_F(MsdcTest, ProgrammedIoInRandomFifoChunks) {
  for (uint32_t nblks : {1u, 8u}) {
    SCOPED_TRACE(nblks);
    // A fresh fixture per block count, so console lines and card contents from the first pass
    // cannot satisfy the second.
    TearDown();
    SetUp();
    auto c = put(sochost::ddr_emmc(), 100 + nblks);
    ASSERT_EQ(mmc_enable(), 0);
    Bytes want = pattern(nblks * 512, nblks);
    for (uint32_t i = 0; i < nblks; ++i)
      c->set_block(40 + i, Bytes(want.begin() + i * 512, want.begin() + (i + 1) * 512));
    // Sixteen guard bytes follow the data; the first of them shows whether the read ran past its
    // end.
    Bytes got(nblks * 512 + 16, 0xEE);
    ASSERT_EQ(msdc_pio_bread(host(), got.data(), 40, nblks), 0);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
    EXPECT_EQ(got[nblks * 512], 0xEE);
    EXPECT_TRUE(saw("Read 128 bytes, RXFIFOCNT: 128"));

    Bytes out = pattern(nblks * 512, 50 + nblks);
    // The destination comes first in both calls: msdc_pio_bread takes the buffer and then the
    // block, msdc_pio_bwrite the block and then the buffer.
    ASSERT_EQ(msdc_pio_bwrite(host(), 900, out.data(), nblks), 0);
    // The card must report ready before its blocks are compared with what was written.
    ASSERT_EQ(mmc_wait_ready(host(), card(), CMD_TIMEOUT), 0);
    for (uint32_t i = 0; i < nblks; ++i)
      EXPECT_EQ(c->block(900 + i), Bytes(out.begin() + i * 512, out.begin() + (i + 1) * 512));
    EXPECT_TRUE(saw("all data flushed to card"));
  }
}

TEST_F(MsdcTest, LastPartialWordStaysInsideTheBuffer) {
  auto c = put(sochost::ddr_emmc());
  ASSERT_EQ(mmc_enable(), 0);
  c->set_block(5, pattern(512, 3));
  // A 6-byte read: one whole word and a partial one.
  msdc_set_blknum(host(), 1);
  // The command is issued by hand so that a block of 6 bytes can be asked for, a length that is no
  // multiple of the 4-byte word.
  msdc_set_blklen(host(), 6);
  mmc_command cmd = {};
  cmd.opcode = MMC_CMD_READ_SINGLE_BLOCK;
  cmd.arg = 5;
  cmd.rsptyp = RESP_R1;
  cmd.timeout = CMD_TIMEOUT;
  ASSERT_EQ(msdc_cmd(host(), &cmd), 0);
  uint8_t buf[8];
  // The buffer has room for two whole words, so storing the second word in full would overwrite
  // the marks in buf[6] and buf[7] without leaving the array.
  memset(buf, 0xA5, sizeof buf);
  ASSERT_EQ(msdc_pio_read(host(), buf, 6), 0);
  Bytes want = pattern(512, 3);
  EXPECT_EQ(Bytes(buf, buf + 6), Bytes(want.begin(), want.begin() + 6));
  EXPECT_EQ(buf[6], 0xA5);
  EXPECT_EQ(buf[7], 0xA5);
}

TEST_F(MsdcTest, RegisterDumpReadsOnlyMappedWindows) {
  put(sochost::ddr_emmc());
  ASSERT_EQ(init_host(), 0);
  clear_console();
  msdc_dump_register(host());
  std::string t = console();
  EXPECT_NE(t.find("Reg[0] MSDC_CFG       = 0x"), std::string::npos) << t;
  EXPECT_NE(t.find("Reg[18] MSDC_TXDATA    = not read"), std::string::npos);
  EXPECT_NE(t.find("Reg[1c] MSDC_RXDATA    = not read"), std::string::npos);
  EXPECT_NE(t.find("Reg[b4] PATCH_BIT1     = 0xffff00c9"), std::string::npos);
  EXPECT_NE(t.find(" pll[0x1020925c][bit0~1 should be 0x1]=not read"), std::string::npos);
  EXPECT_NE(t.find(" clk[0x10003018][bit13 for msdc0, bit14 for msdc1]=not read"),
            std::string::npos);
  EXPECT_NE(t.find("SW_DBG_SEL: write reg[a0] to 0x27"), std::string::npos);
  // The model's answer carries the selector in its low bits; 0x27 is 39, the last of the 40 values
  // stepped through.
  EXPECT_NE(t.find("SW_DBG_OUT: read  reg[a4] to 0xd0000027"), std::string::npos);
  size_t n = 0;
  for (size_t p = t.find("SW_DBG_OUT:"); p != std::string::npos; p = t.find("SW_DBG_OUT:", p + 1))
    ++n;
  EXPECT_EQ(n, 40u + 0u);  // 0 to 39 (the register line itself reads "Reg[a4] SW_DBG_OUT")
  // The dump must leave the debug selector back at 0.
  EXPECT_EQ(ctl().reg(OFFSET_SW_DBG_SEL), 0u);
}

// A fault to arm in the model, the code msdc_init must then return, and a line that must be on the
// console.
struct InitFault {
  const char* what;
  void (*arm)(sochost::MsdcModel&);
  int result;
  const char* line;
};

TEST_F(MsdcTest, StuckControllerEndsInitialisationWithItsError) {
  const InitFault faults[] = {
      {"reset never clears", [](sochost::MsdcModel& m) { m.set_reset_stuck(true); },
       MMC_ERR_FAILED, "!!!WARN ON!!!!"},
      {"FIFO clear never clears", [](sochost::MsdcModel& m) { m.set_fifo_clear_stuck(true); },
       MMC_ERR_FAILED, "!!!WARN ON!!!!"},
      {"clock never stable", [](sochost::MsdcModel& m) { m.set_clock_never_stable(true); },
       MMC_ERR_TIMEOUT, "SET_CLK(260kHz)"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    // Rebuilding the fixture drops the previous fault and its console text; two rows expect the
    // same warning line.
    TearDown();
    SetUp();
    put(sochost::ddr_emmc());
    // The fault is armed after put(), which creates the model, and before init_host(), which has
    // to run into it.
    f.arm(ctl());
    EXPECT_EQ(init_host(), f.result);
    EXPECT_TRUE(saw(f.line)) << console();
  }
}

}  // namespace
}  // namespace mmctest
