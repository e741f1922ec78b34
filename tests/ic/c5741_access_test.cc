// The 5741 driver's bottom layer on the simulated chip: frames, writes the
// chip confirms with its write CRC, the register lists and their writers.
#include <fstream>
#include <memory>

#include "ic5741_access_drive.h"
#include "ic_5741.h"
#include "ic_fixture.h"
#include "sensorhost/chip5741.h"

namespace {

using sensorhost::Chip5741Config;
using sensorhost::FaultKind;
using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;

// CRC-8 with polynomial 0x31, written out bit by bit, independent of the
// driver's and the model's.
uint8_t ref_crc8(const Bytes& d) {
  // The start value is 0, so leading zero bytes do not change the result: {0x01} and {0x00, 0x01}
  // both give 0x31.
  uint8_t c = 0;
  for (uint8_t b : d) {
    c ^= b;
    // The top bit is tested before the shift pushes it out, and the cast drops bit 8. Starting
    // from 0x01, seven plain shifts give 0x80, and the eighth gives 0x100 ^ 0x31, cut down to
    // 0x31.
    for (int i = 0; i < 8; ++i) c = uint8_t(c & 0x80 ? (c << 1) ^ 0x31 : c << 1);
  }
  return c;
}

// A list in the bytes the writers take: kind, 0, address LE, value LE.
Bytes list_bytes(std::initializer_list<std::array<unsigned, 3>> entries) {
  Bytes b;
  for (const auto& e : entries) {
    // Six bytes per entry: {0x50, 0x2874, 0x01} becomes 50 00 74 28 01 00. A command entry has its
    // code as the kind and 0 as the address.
    b.insert(b.end(), {uint8_t(e[0]), 0, uint8_t(e[1]), uint8_t(e[1] >> 8), uint8_t(e[2]),
                       uint8_t(e[2] >> 8)});
  }
  return b;
}

// Fixture that leaves the bus empty: each test attaches its model with put(), and one that needs a
// fresh chip or other faults calls put() again. names() and no_violations() use the chip pointer,
// so put() has to come before them.
class Ic5741Test : public TaTest {
 protected:
  void SetUp() override {
    TaTest::SetUp();
    // Some register lists are writable and live as long as the process. Resetting them before and
    // after each test keeps a changed entry from reaching the next test.
    ic_5741_lists_reset();
    ASSERT_EQ(vx_config_sync(config.raw.data()), 0);
  }
  void TearDown() override {
    sensorhost::attach(nullptr);
    chip.reset();
    ic_5741_lists_reset();
    TaTest::TearDown();
  }
  // Replaces the current model by a new one, so register contents, transcript and the count of
  // wrong CRCs still to come all start afresh. A reference from an earlier call must not be used
  // afterwards.
  sensorhost::Chip5741& put(Chip5741Config cfg = {}) {
    chip = std::make_shared<sensorhost::Chip5741>(0x5741, sensorhost::Scene{}, cfg);
    sensorhost::attach(chip);
    return *chip;
  }
  Names names(std::string_view prefix = "") { return chip->transcript().names(prefix); }
  // The fatal assertion leaves this helper only; the test that called it goes on, marked as
  // failed.
  void no_violations() {
    ASSERT_TRUE(chip->violations().empty()) << chip->violations().front();
  }

  // Changes to these bytes reach the driver only through another vx_config_sync.
  ConfigBytes config;
  std::shared_ptr<sensorhost::Chip5741> chip;
};

TEST_F(Ic5741Test, ClearIntIsOneMultiRegisterFrameWithItsCrc) {
  put();
  ASSERT_EQ(ic_5741_clear_int(), 0) << console;
  no_violations();
  // The 0x24 command goes first, then the four registers travel in one frame, and a single
  // readback confirms them all.
  EXPECT_EQ(names(), (Names{"cmd 24(1)", "wmulti 4", "cmdr 21"}));
  // Two header bytes, 0x51 and its complement, then address high, address low and value for each
  // register: 2 + 4 * 3 = 14 bytes. The frame carries no CRC of its own.
  const Bytes frame = {0x51, 0xAE, 0x28, 0x74, 0x01, 0x25, 0x05, 0x01,
                       0x28, 0x0E, 0x00, 0x27, 0x08, 0x01};
  EXPECT_EQ(ref_crc8(frame), 0x55);
  const auto& ops = chip->transcript().ops();
  EXPECT_EQ(ops[0].tx, (Bytes{0x24, 0xDB, 0x01, ref_crc8({0x24, 0xDB, 0x01})}));
  EXPECT_EQ(ops[1].tx, frame);
  EXPECT_EQ(ops[2].tx.size(), 5u);  // 0x21 0xDE and three CRC bytes
  // The last byte of the answer is the CRC the chip formed over the whole multi-register frame,
  // the same 0x55 as computed above.
  EXPECT_EQ(ops[2].rx[4], 0x55);
}

TEST_F(Ic5741Test, SingleFrames) {
  put();
  ASSERT_EQ(ic_5741_write_register(0x2810, 0x01), 0);
  ASSERT_EQ(ic_5741_write_cmd(0x3A, 0x10), 0);
  no_violations();
  const auto& ops = chip->transcript().ops();
  ASSERT_EQ(names(), (Names{"wreg 2810=01", "cmdr 21", "cmd 3A(16)", "cmdr 21"}));
  // A single write, unlike the multi-register frame, ends in its own CRC over the five bytes
  // before it.
  EXPECT_EQ(ops[0].tx, (Bytes{0x50, 0xAF, 0x28, 0x10, 0x01, ref_crc8({0x50, 0xAF, 0x28, 0x10, 0x01})}));
  EXPECT_EQ(ops[2].tx, (Bytes{0x3A, 0xC5, 0x10, ref_crc8({0x3A, 0xC5, 0x10})}));
  EXPECT_EQ(chip->reg(0x2810), 0x01);

  chip->transcript().clear();
  uint16_t v = 0;
  ASSERT_EQ(ic_5741_read_register(0x2810, &v), 0);
  // Four bytes of code, complement and address, a pad byte, and two zero bytes during which the
  // value is clocked in.
  EXPECT_EQ(chip->transcript().ops()[0].tx, (Bytes{0x60, 0x9F, 0x28, 0x10, 0x00, 0x00, 0x00}));
  // The read returns 16 bits and the register addressed is the low byte; the high byte is left
  // unjudged.
  EXPECT_EQ(v & 0xFF, 0x01);
  ASSERT_EQ(ic_5741_read_command(0x32, &v), 0);
  EXPECT_EQ(v, 0x5741);
}

TEST_F(Ic5741Test, ListShapes) {
  constexpr unsigned kR = 0x50;
  struct Case {
    const char* what;
    Bytes list;
    // A list of one entry goes out as a plain confirmed write. In a longer list each run of
    // registers becomes one multi-register frame with its 0x24 and readback, even a run of one,
    // and a command closes the run before it, so the order of the entries is kept on the bus.
    Names want;
  } cases[] = {
      {"one register entry is one confirmed single write", list_bytes({{kR, 0x2874, 0x01}}),
       {"wreg 2874=01", "cmdr 21"}},
      {"one command entry is one confirmed command", list_bytes({{0x0C, 0, 1}}),
       {"cmd 0C(1)", "cmdr 21"}},
      {"a leading command sends no empty frame",
       list_bytes({{0x3A, 0, 0x10}, {kR, 0x2874, 0x01}, {kR, 0x2810, 0x01}}),
       {"cmd 3A(16)", "cmdr 21", "cmd 24(1)", "wmulti 2", "cmdr 21"}},
      {"registers around a command give two frames",
       list_bytes({{kR, 0x2874, 0x01}, {0x3B, 0, 0x08}, {kR, 0x2810, 0x01}, {kR, 0x2B03, 0x12}}),
       {"cmd 24(1)", "wmulti 1", "cmdr 21", "cmd 3B(8)", "cmdr 21", "cmd 24(1)", "wmulti 2",
        "cmdr 21"}},
      {"commands only send no frame", list_bytes({{0x3A, 0, 0}, {0x3B, 0, 0}}),
       {"cmd 3A(0)", "cmdr 21", "cmd 3B(0)", "cmdr 21"}},
  };
  for (const Case& c : cases) {
    // A fresh model per case, so that the transcript holds the transfers of this list alone.
    put();
    EXPECT_EQ(ic_5741_write_list(c.list.data(), int32_t(c.list.size())), 0) << c.what;
    EXPECT_EQ(names(), c.want) << c.what << "\n" << sensorhost::diff(c.want, names());
    no_violations();
  }
}

TEST_F(Ic5741Test, TrailingBytesOfAListAreIgnored) {
  Bytes l = list_bytes({{0x50, 0x2874, 0x01}, {0x50, 0x2810, 0x01}});
  // They would write 0x01 to 0x2805 but lack the high byte of the value. The list is then 17 bytes
  // long, which is two whole entries.
  l.insert(l.end(), {0x50, 0x00, 0x05, 0x28, 0x01});  // five bytes of a third entry
  put();
  ASSERT_EQ(ic_5741_write_list(l.data(), int32_t(l.size())), 0);
  EXPECT_EQ(names(), (Names{"cmd 24(1)", "wmulti 2", "cmdr 21"}));
  EXPECT_EQ(chip->reg(0x2805), 0);
  chip->transcript().clear();
  ASSERT_EQ(ic_5741_no_crc_write_list(l.data(), int32_t(l.size())), 0);
  // The plain writer sends one single frame per entry, with no grouping, no 0x24 and no readback.
  EXPECT_EQ(names(), (Names{"wreg 2874=01", "wreg 2810=01"}));
  // Shorter than one entry: nothing at all.
  chip->transcript().clear();
  EXPECT_EQ(ic_5741_write_list(l.data(), 5), 0);
  EXPECT_EQ(ic_5741_no_crc_write_list(l.data(), 5), 0);
  EXPECT_TRUE(names().empty());
}

TEST_F(Ic5741Test, UnconfirmedWrites) {
  Chip5741Config cfg;
  // Enough wrong CRCs to use up the three tries of a confirmed write, so a result of 0 below is
  // possible only if the command is not read back.
  cfg.bad_write_crcs = 3;
  for (uint8_t cmd : {0x05, 0x07, 0x08, 0x24, 0x28, 0x8F}) {
    put(cfg);
    EXPECT_EQ(ic_5741_write_cmd(cmd, 1), 0) << int(cmd);
    EXPECT_EQ(chip->transcript().count("cmdr 21"), 0u) << int(cmd);
    // One transfer also rules out a repeated frame.
    EXPECT_EQ(chip->transcript().ops().size(), 1u) << int(cmd);
  }
  // The plain writers never read the write CRC either.
  put(cfg);
  ASSERT_EQ(ic_5741_no_crc_write_list(IC5741_LIST(ic_5741_cfg_pwr5811_off)), 0);
  ASSERT_EQ(ic_5741_no_crc_write_list(IC5741_LIST(ic_5741_cfg_into_standby)), 0);
  // The two registers keep their list order, 280A before 2809.
  EXPECT_EQ(names(), (Names{"wreg 280A=02", "wreg 2809=83", "cmd 07(0)"}));
  no_violations();
}

TEST_F(Ic5741Test, WrongWriteCrcs) {
  struct Case {
    // How many readbacks return a wrong CRC before the chip answers rightly.
    int bad;
    int want;
    // One clear for each wrong CRC, also after the third try, when no further write follows.
    int clears;
  } cases[] = {{1, 0, 1}, {2, 0, 2}, {3, VX_ERROR_AGAIN, 3}};
  for (const Case& c : cases) {
    Chip5741Config cfg;
    cfg.bad_write_crcs = c.bad;
    put(cfg);
    EXPECT_EQ(ic_5741_write_register(0x2505, 0x01), c.want) << c.bad;
    EXPECT_EQ(chip->crc_clears(), c.clears) << c.bad;
    // One more frame than there were wrong answers, but at most three: 1 gives 2, 2 gives 3 and 3
    // still gives 3.
    EXPECT_EQ(chip->transcript().count("wreg 2505=01"), size_t(std::min(c.bad + 1, 3))) << c.bad;
    // Each try sends a frame built again, with the right CRC.
    no_violations();
  }
  // A list that is never confirmed is tried three times from its start.
  Chip5741Config cfg;
  cfg.bad_write_crcs = 100;
  put(cfg);
  EXPECT_EQ(ic_5741_clear_int(), VX_ERROR_AGAIN);
  EXPECT_EQ(chip->transcript().count("wmulti 4"), 3u);
  // Each try starts over with its own 0x24, not just with the multi-register frame.
  EXPECT_EQ(chip->transcript().count("cmd 24(1)"), 3u);
  // A command inside a list that is never confirmed fails the list with its
  // three tries per attempt.
  put(cfg);
  EXPECT_EQ(ic_5741_write_list(IC5741_LIST(ic_5741_cfg_open_image_crc)), VX_ERROR_AGAIN);
  // Three attempts at the list, each with three tries of its first command, give 9 frames. The
  // commands behind it are not reached, hence no 0x26 below.
  EXPECT_EQ(chip->transcript().count("cmd 2E(3)"), 9u);
  EXPECT_EQ(chip->transcript().count("cmd 26"), 0u);
}

TEST_F(Ic5741Test, FlowModeListsAndMcuStatus) {
  struct Case {
    const ic5741_entry* list;
    // Arguments of the commands 0x3A and 0x3B, which open each of these lists.
    uint8_t a, b;
    // Register and value of the fourth entry; apart from them, the two arguments and the code, the
    // lists are the same.
    uint16_t x;
    uint8_t v, code;
  } cases[] = {
      {ic_5741_cfg_flow_mode_image, 0x10, 0x00, 0x2708, 0x01, 0x12},
      {ic_5741_cfg_flow_mode_status, 0x00, 0x00, 0x2505, 0x01, 0x14},
      {ic_5741_cfg_flow_mode_touch, 0x00, 0x08, 0x2505, 0x01, 0x16},
      {ic_5741_cfg_flow_mode_leave, 0x04, 0x00, 0x280E, 0x00, 0x18},
      {ic_5741_cfg_flow_mode_nav, 0x10, 0x00, 0x2708, 0x01, 0x1A},
      {ic_5741_cfg_flow_mode_image_direct, 0x10, 0x00, 0x2708, 0x01, 0x20},
      {ic_5741_cfg_flow_mode_fix_agc_image, 0x10, 0x00, 0x2708, 0x01, 0x2E},
  };
  for (const Case& c : cases) {
    const Bytes want = {0x3A, 0, 0, 0, c.a, 0,
                        0x3B, 0, 0, 0, c.b, 0,
                        0x50, 0, 0x74, 0x28, 0x01, 0,
                        0x50, 0, uint8_t(c.x), uint8_t(c.x >> 8), c.v, 0,
                        0x50, 0, 0x10, 0x28, 0x01, 0,
                        0x50, 0, 0x03, 0x2B, c.code, 0,
                        0x50, 0, 0x04, 0x2B, 0x01, 0};
    // The bytes are compared and sent as they lie in memory, which relies on an entry being
    // exactly six bytes without padding; 42 bytes are seven entries.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(c.list);
    EXPECT_EQ(Bytes(p, p + 42), want) << int(c.code);
    put();
    ASSERT_EQ(ic_5741_write_list(p, 42), 0);
    EXPECT_EQ(ic_5741_check_mcu_status(c.code), 0) << int(c.code);
    // All codes in the table are even, so code + 1 belongs to none of the modes and has to be
    // reported as busy.
    EXPECT_EQ(ic_5741_check_mcu_status(uint8_t(c.code + 1)), VX_ERROR_BUSY) << int(c.code);
    no_violations();
  }
}

TEST_F(Ic5741Test, FixedLists) {
  // A few lists written out from their table, byte for byte.
  auto bytes = [](const ic5741_entry* l, size_t n) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(l);
    return Bytes(p, p + 6 * n);
  };
  EXPECT_EQ(bytes(ic_5741_cfg__enter_flash_state, 3),
            (Bytes{0x50, 0, 0x14, 0x28, 0x01, 0, 0x50, 0, 0x13, 0x26, 0x82, 0, 0x50, 0, 0x14,
                   0x26, 0x21, 0}));
  EXPECT_EQ(bytes(ic_5741_cfg_clear_write_crc, 2), (Bytes{0x28, 0, 0, 0, 1, 0, 0x28, 0, 0, 0, 8, 0}));
  EXPECT_EQ(bytes(ic_5741_cfg_open_image_crc, 4),
            (Bytes{0x2E, 0, 0, 0, 3, 0, 0x26, 0, 0, 0, 1, 0, 0x26, 0, 0, 0, 0, 0, 0x22, 0, 0, 0,
                   1, 0}));
  EXPECT_EQ(bytes(ic_5741_cfg_flow_mode_ndrv, 12).size(), 72u);
  // Entry 27 is the last of the 28 that go out in one frame further down.
  EXPECT_EQ(bytes(ic_5741_cfg_sensor_diff + 27, 1), (Bytes{0x50, 0, 0x02, 0x21, 0x01, 0}));
  // The pin lists differ only in the ADC selection.
  for (int i = 0; i < 14; ++i) {
    const bool sel = i == 2;
    EXPECT_EQ(ic_5741_cfg_cfgpin_id[i].address, ic_5741_cfg_vendor_id[i].address);
    // The values must be equal at every index but 2, and there they must differ; equality in both
    // cases would hide a wrong selection.
    EXPECT_EQ(ic_5741_cfg_cfgpin_id[i].value == ic_5741_cfg_vendor_id[i].value, !sel) << i;
  }
  EXPECT_EQ(ic_5741_cfg_vendor_id[2].value, 0x0D);
  // The finger-detection list is writable and goes back to its default.
  ic_5741_cfg_detect_finger_ntx_fix[2].value = 0x33;
  // Undoes the change made to entry 2 just above; the comparison then covers all 11 entries, 66
  // bytes, against the default.
  ic_5741_lists_reset();
  EXPECT_EQ(bytes(ic_5741_cfg_detect_finger_ntx_fix, 11),
            bytes(ic_5741_cfg_detect_finger_ntx_default, 11));
  // The longest list is one frame of 86 bytes.
  put();
  ASSERT_EQ(ic_5741_write_list(IC5741_LIST(ic_5741_cfg_sensor_diff)), 0);
  ASSERT_EQ(names(), (Names{"cmd 24(1)", "wmulti 28", "cmdr 21"}));
  // 2 header bytes and 28 registers of 3 bytes each.
  EXPECT_EQ(chip->transcript().ops()[1].tx.size(), 86u);
  no_violations();
}

TEST_F(Ic5741Test, EfuseRead) {
  Chip5741Config cfg;
  cfg.efuse[3] = 0xA5;
  put(cfg);
  uint8_t out = 0;
  ASSERT_EQ(ic_5741_read_efuse(3, &out), 0);
  EXPECT_EQ(out, 0xA5);
  // The index goes to 2400, then 2402 is raised and dropped twice, first with 01 and then with 04,
  // and only after that are two bytes read from 2401. Each of the five writes is confirmed before
  // the next one starts.
  const Names want = {"wreg 2400=03", "cmdr 21", "wreg 2402=01", "cmdr 21", "wreg 2402=00",
                      "cmdr 21",      "wreg 2402=04", "cmdr 21", "wreg 2402=00", "cmdr 21",
                      "rbuf 2401 2"};
  EXPECT_EQ(names(), want) << sensorhost::diff(want, names());
  chip->transcript().clear();
  // A null target is refused before anything is sent, as the empty transcript shows.
  EXPECT_EQ(ic_5741_read_efuse(3, nullptr), VX_ERROR_INVALID);
  EXPECT_TRUE(names().empty());
  // An unconfirmed index write stops the read.
  cfg.bad_write_crcs = 3;
  put(cfg);
  // A marker value: it must still be there after the failed read, because the output is written
  // only on success.
  out = 0x11;
  EXPECT_EQ(ic_5741_read_efuse(3, &out), VX_ERROR_AGAIN);
  EXPECT_EQ(out, 0x11);
  // The three tries of the 2400 write all fail, so the control register is not touched.
  EXPECT_EQ(chip->transcript().count("wreg 2402"), 0u);
}

TEST_F(Ic5741Test, Sequences) {
  struct Case {
    const char* what;
    // A plain function pointer, so an entry that needs an argument is wrapped in a lambda without
    // captures.
    int (*run)();
    // Commands 08 and 28 stand without a readback because they are among the unconfirmed ones. The
    // flash state goes through single unconfirmed writes, and the last case expects no transfer at
    // all.
    Names want;
  } cases[] = {
      {"clear_interrupt", ic_5741_clear_interrupt,
       {"cmd 08(0)", "cmd 24(1)", "wmulti 4", "cmdr 21"}},
      {"wakeup", ic_5741_wakeup, {"cmd 0C(1)", "cmdr 21"}},
      {"int mask", ic_5741_send_int_mask_cmd, {"cmd 3A(0)", "cmdr 21", "cmd 3B(0)", "cmdr 21"}},
      {"flash state", ic_5741_enter_flash_rw_state,
       {"wreg 2814=01", "wreg 2613=82", "wreg 2614=21"}},
      {"clear write crc", ic_5741_clear_write_crc, {"cmd 28(1)", "cmd 28(8)"}},
      {"send_command", [] { return ic_5741_send_command(0x10); }, {}},
  };
  for (const Case& c : cases) {
    put();
    EXPECT_EQ(c.run(), 0) << c.what;
    EXPECT_EQ(names(), c.want) << c.what << "\n" << sensorhost::diff(c.want, names());
    no_violations();
  }
}

TEST_F(Ic5741Test, InterruptModeFromTheConfiguration) {
  for (uint32_t word : {0u, 1u}) {
    config.u32(66, word);
    // The driver sees the changed word only after this sync.
    ASSERT_EQ(vx_config_sync(config.raw.data()), 0);
    put();
    // Puts the chip into mode 1 first, so that both rounds start from the same known mode; the
    // frames of this step are then cleared away.
    ASSERT_EQ(ic_5741_write_cmd(0x16, 0x01), 0);
    chip->transcript().clear();
    ASSERT_EQ(ic_5741_recfg_int_mode(), 0);
    // Mode 1 is written and confirmed first in both rounds, and the mode taken from the
    // configuration follows. With word 1 the chip therefore passes through mode 1 before it ends
    // in mode 0.
    const Names want = {"cmdr 17", "cmd 24(1)", "cmd 16(1)", "cmdr 21",
                        word ? "cmd 16(0)" : "cmd 16(1)", "cmdr 21"};
    EXPECT_EQ(names(), want) << word << "\n" << sensorhost::diff(want, names());
    // The word and the mode are inverse: 0 selects mode 1, and 1 selects mode 0.
    EXPECT_EQ(chip->int_mode(), word ? 0 : 1);
  }
}

TEST_F(Ic5741Test, McuStatusOfAStuckBus) {
  // A bus stuck low answers a zero status; a wanted code 0x12 is a mismatch.
  put();
  sensorhost::Fault f;
  // Only the status read is disturbed. The write CRC readbacks are still answered, so the list
  // itself succeeds and the busy result can come from the status alone.
  f.match = "cmdr 31";
  f.kind = FaultKind::stuck_low;
  chip->add_fault(f);
  ASSERT_EQ(ic_5741_write_list(IC5741_LIST(ic_5741_cfg_flow_mode_image)), 0);
  EXPECT_EQ(ic_5741_check_mcu_status(0x12), VX_ERROR_BUSY);
  // Nothing on the bus: every write CRC reads 0xFF and no write is confirmed.
  sensorhost::attach(nullptr);
  EXPECT_EQ(ic_5741_write_register(0x2874, 1), VX_ERROR_AGAIN);
  EXPECT_EQ(ic_5741_clear_int(), VX_ERROR_AGAIN);
}

// The pass of the access fuzz target on the model: recorded answers,
// replayed through the stream chip, lead the driver through the very same
// transfers.  With FP_WRITE_SENSOR_CORPUS set to a folder the answers are
// written there as the target's seeds.
TEST_F(Ic5741Test, FuzzSeedsReplay) {
  struct Seed {
    const char* name;
    // Two wrong CRCs stay within the three tries, so all calls still succeed; 1000 outlast the
    // pass, so confirmed writes fail.
    int bad_crcs;
    bool all_ok;
  } seeds[] = {{"good_5741", 0, true}, {"bad_crc_5741", 2, true}, {"never_confirmed_5741", 1000, false}};
  const char* out = getenv("FP_WRITE_SENSOR_CORPUS");
  for (const Seed& s : seeds) {
    SCOPED_TRACE(s.name);
    Chip5741Config cfg;
    cfg.bad_write_crcs = s.bad_crcs;
    cfg.efuse[3] = 0x9C;
    put(cfg);
    const std::vector<int> rec = ic5741_fuzz::drive();
    for (size_t i = 0; i < rec.size(); ++i) {
      // Results are 0 or a negative error code in each seed, also in the one that is never
      // confirmed.
      EXPECT_LE(rec[i], 0) << i;
      if (s.all_ok) {
        EXPECT_EQ(rec[i], 0) << i;
      }
    }
    no_violations();
    Bytes input;
    std::vector<Bytes> sent;
    for (const auto& op : chip->transcript().ops()) {
      // The answers are joined without separators, in transfer order. The replay can split them
      // again only because the driver asks for the same lengths in the same order.
      input.insert(input.end(), op.rx.begin(), op.rx.end());
      sent.push_back(op.tx);
    }
    // The variable may be unset, and a null pointer must not reach the std::string constructor.
    if (out) {
      std::ofstream f(std::string(out) + "/" + s.name, std::ios::binary);
      f.write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
    }
    auto replay = std::make_shared<sensorhost::StreamChip>(0x5741, input);
    sensorhost::attach(replay);
    EXPECT_EQ(ic5741_fuzz::drive(), rec);
    // Fatal on purpose: the loop below indexes the replayed transfers by the recorded count and
    // would run past their end if there were fewer.
    ASSERT_EQ(replay->transcript().ops().size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
      ASSERT_EQ(replay->transcript().ops()[i].tx, sent[i]) << "transfer " << i;
  }
}

}  // namespace
