// The frames of the 5702 and the 5721 side by side, the sensitivity and
// status words, and register lists.
#include <functional>

#include "ic_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes the driver clocked out in the transcript's last transfers
// (only the bytes it sent, not the clocked-in answer area).
Bytes sent(const sensorhost::Op& op) { return Bytes(op.tx.begin(), op.tx.begin() + op.answer_at); }

// Runs the same operation through both family tables and compares the raw bytes. The 5702 follows
// each opcode with its bitwise complement, as in 0x05 0xFA, and ends the mask, register write and
// reset frames with one more byte. The 5721 sends the opcode and its operands alone.
TEST_F(IcTest, FramesOf5702And5721) {
  struct Case {
    const char* what;
    std::function<int(const ic57_family&)> call;
    Bytes b5702, b5721;
  };
  const Case cases[] = {
      {"image interrupt mask", [](const ic57_family& f) { return f.send_mask(ic57_mask::image); },
       {0x3A, 0xC5, 0x40, 0xE3}, {0x14, 0x40, 0x00}},
      {"register write 0x2810 <- 1",
       [](const ic57_family& f) { return ic57::write_register(f, 0x2810, 1); },
       {0x50, 0xAF, 0x28, 0x10, 0x01, 0xC6}, {0x50, 0x28, 0x10, 0x01}},
      {"register read 0x28E3",
       [](const ic57_family& f) {
         uint16_t v;
         return ic57::read_register(f, 0x28E3, &v);
       },
       {0x60, 0x9F, 0x28, 0xE3, 0x00}, {0x60, 0x28, 0xE3, 0x00}},
      {"soft reset command", [](const ic57_family& f) { return ic57::simple_cmd(f, 0x05, 0); },
       {0x05, 0xFA, 0x00, 0x99}, {0x05}},
      {"interrupt status read",
       [](const ic57_family& f) {
         uint16_t v;
         return ic57::read_command(f, 0x11, &v);
       },
       {0x11, 0xEE}, {0x11}},
      {"short command", [](const ic57_family& f) { return ic57::send_command(f, 0x0D); },
       {0x0D, 0xF2}, {0x0D}},
  };
  for (const Case& c : cases) {
    for (int fam = 0; fam < 2; ++fam) {
      SCOPED_TRACE(testing::Message() << c.what << (fam ? " 5721" : " 5702"));
      put(fam ? 0x5721 : 0x5702);
      // The family table is used directly, without a bind. That is why the transcript must hold
      // exactly one transfer, the one under test.
      ASSERT_EQ(c.call(fam ? k5721_family : k5702_family), 0);
      ASSERT_EQ(chip->transcript().ops().size(), 1u);
      EXPECT_EQ(sent(chip->transcript().ops()[0]), fam ? c.b5721 : c.b5702);
      EXPECT_TRUE(chip->violations().empty());
    }
  }
}

// Checks how the configured level becomes the value of register 28B3, including the clamping at
// both ends of the range.
TEST_F(IcTest, SensitivityLevelsOfBothFamilies) {
  struct Case {
    uint16_t id;
    uint32_t level;
    uint8_t written;
  };
  // The level is held to 1..63 first. The 5702 then adds 7, so 30 gives 37, 0 gives 8 like level
  // 1, and 64 gives 70 like level 63. The 5721 sets bit 7 instead: 10 gives 0x8A and 64 gives
  // 0xBF.
  const Case cases[] = {{0x5702, 0, 8},     {0x5702, 1, 8},     {0x5702, 30, 37},
                        {0x5702, 63, 70},   {0x5702, 64, 70},   {0x5721, 0, 0x81},
                        {0x5721, 10, 0x8A}, {0x5721, 64, 0xBF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id << std::dec << " level " << c.level);
    // The two families read their level from different config entries. It has to be in place
    // before cfg_device() turns it into a register write.
    config.u32(c.id == 0x5721 ? 343 : 347, c.level);
    resync();
    bound(c.id);
    ASSERT_EQ(fam().cfg_device(), 0);
    char want[32];
    snprintf(want, sizeof want, "wreg 28B3=%02X", c.written);
    // Comparing the whole list also proves that the register is written exactly once.
    EXPECT_EQ(names("wreg 28B3"), std::vector<std::string>{want});
  }
}

TEST_F(IcTest, StatusWordsGiveDeviceStates) {
  struct Case {
    uint16_t word;
    uint32_t state;
  };
  // Bit 0x0020 alone means a reset, but together with 0x0400 it means the finger has left. Image
  // ready (0x4000) and finger touched (0x0008) are valid only apart: both at once give the
  // undefined state.
  const Case cases[] = {{0x0020, VX_DEVICE_STAT_RESET},
                        {0x0420, VX_DEVICE_STAT_FINGER_LEFT},
                        {0x4000, VX_DEVICE_STAT_IMAGE_READY},
                        {0x0008, VX_DEVICE_STAT_FINGER_TOUCHED},
                        {0x4008, VX_DEVICE_STAT_UNDEF}};
  for (uint16_t id : {0x5702, 0x5721}) {
    bound(id);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << id << " word " << c.word);
      // Faults stay on the chip until they are cleared, so the answer of the previous word is
      // dropped before the next is added.
      chip->clear_faults();
      // The chip answers high byte first: 0x0420 goes out as 0x04, 0x20.
      chip->add_fault({"cmdr 11", sensorhost::FaultKind::answer, 0,
                       {uint8_t(c.word >> 8), uint8_t(c.word)}});
      // The odd start value shows up in the comparison if the query returns 0 without storing a
      // state.
      uint32_t state = 99;
      ASSERT_EQ(g_device->ops.query_device_status(&state), 0);
      EXPECT_EQ(state, c.state);
    }
  }
}

TEST_F(IcTest, ListEntriesWithFlagOne) {
  // The 5702 refuses the entry before writing anything.
  put(0x5702);
  // The first field is the flag. An entry with flag 0 is a plain register write, here 0x2810 <- 1;
  // with flag 1 the second field is the mask value.
  const ic57_reg_entry list[2] = {{1, 0x4000, 0}, {0, 0x2810, 1}};
  // One refused entry fails the whole list: the valid register write behind it is not sent either.
  EXPECT_EQ(ic57::write_list(k5702_family, list, 2), -1);
  EXPECT_TRUE(chip->transcript().ops().empty());
  // The 5721 sends it as an interrupt mask.
  put(0x5721);
  EXPECT_EQ(ic57::write_list(k5721_family, list, 2), 0);
  ASSERT_EQ(chip->transcript().ops().size(), 2u);
  EXPECT_EQ(sent(chip->transcript().ops()[0]), (Bytes{0x14, 0x40, 0x00}));
  EXPECT_EQ(sent(chip->transcript().ops()[1]), (Bytes{0x50, 0x28, 0x10, 0x01}));
}

// The limit is 2048 data bytes for both families, and the length is checked before the bus is
// touched. That is why the 5721 call can run here against a 5702 chip.
TEST_F(IcTest, BufferWritesRefuseMoreThanTheirFrame) {
  std::vector<uint8_t> data(2049, 0x5A);
  put(0x5702);
  EXPECT_EQ(ic_5702_write_buffer(0, data.data(), 2049), -101);
  EXPECT_EQ(ic_5721_write_buffer(0, data.data(), 2049), -101);
  EXPECT_TRUE(chip->transcript().ops().empty());
  EXPECT_EQ(ic_5702_write_buffer(0, data.data(), 2048), 0);
  // One buffer write on the 5702 is two transfers, the command first and the data after it.
  EXPECT_EQ(names(), (std::vector<std::string>{"cmdw 1C 01", "bufw 0000 2048"}));
}

// The order is read (17), write back what was read (16), then write the configured mode (16). The
// middle write is pinned down by the second half of the test.
TEST_F(IcTest, RecfgIntModeWritesBackTheChipsModeThenTheConfigured) {
  config.u32(66, 1);
  resync();
  bound(0x5702);
  // The chip reports mode byte 1; then the configured mode (word 66 != 0: arg 0).
  EXPECT_EQ(g_device->ops.recfg_int_mode(), 0);
  const auto w = names("cmd");
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], "cmdr 17");
  EXPECT_EQ(w[2], "cmdw 16 00");
  // Whatever byte the chip reports goes back unchanged before the configured mode.
  chip->transcript().clear();
  // 0x07 differs from both the usual answer 1 and the configured argument 0, so a write-back of
  // some fixed byte could not pass.
  chip->add_fault({"cmdr 17", sensorhost::FaultKind::answer, 0, {0x07}});
  EXPECT_EQ(g_device->ops.recfg_int_mode(), 0);
  EXPECT_EQ(names("cmdw 16"), (std::vector<std::string>{"cmdw 16 07", "cmdw 16 00"}));
}

// With 0 as the last argument the read returns a fixed text of 26 characters, cut to the buffer or
// padded with zeros, and not flash content.
TEST_F(IcTest, FlashReadOfASelfCalibratingDeviceIsTheNotice) {
  bound(0x5702);
  // The lengths lie below, at and above the text length: 10 gives "MUST calib", 26 the whole text,
  // 40 the text and 14 zeros. The 0xEE fill makes sure the zeros are really written.
  for (int32_t len : {10, 26, 40}) {
    std::vector<uint8_t> buf(size_t(len), 0xEE);
    ASSERT_EQ(ic_5702_read_flash(buf.data(), len, 0), 0);
    const std::string text = "MUST calibration in phone.";
    const size_t n = std::min<size_t>(size_t(len), 26);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(n)), text.substr(0, n));
    for (size_t i = n; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0);
  }
  EXPECT_EQ(ic_5702_read_flash(nullptr, 4, 0), -1);
  EXPECT_EQ(ic_5702_read_flash(nullptr, -1, 0), -1);
  uint8_t b[4];
  EXPECT_EQ(ic_5702_read_flash(b, -1, 0), -1);
  // A coating module has no calibration data to read.
  EXPECT_EQ(ic_5702_read_flash(b, 4, 1), -22);
}

}  // namespace

namespace {

TEST_F(IcTest, ClockLadderByTheConfBlock) {
  struct Case {
    uint8_t mode, one;
    uint32_t hz5702, hz5721;
  };
  const Case cases[] = {{0x08, 1, 6000000, 6000000},
                        {0x10, 1, 5200000, 5200000},
                        {0x20, 1, 3000000, 2800000},
                        {0x10, 2, 3000000, 2800000},
                        {0x03, 1, 1000000, 1000000}};
  for (const Case& c : cases) {
    for (const ic57_family* f : {&k5702_family, &k5721_family}) {
      SCOPED_TRACE(testing::Message() << f->tag << " mode " << int(c.mode) << " x " << int(c.one));
      ic_5702_state_reset();
      ic_5721_state_reset();
      // The conf bytes go straight into the family state, so no chip or download is needed.
      f->st->m_fw_conf_info[2] = c.mode;
      f->st->m_fw_conf_info[3] = c.one;
      ic57::set_speed_from_image(*f);
      EXPECT_EQ(f->st->m_spi_speed, f->f21 ? c.hz5721 : c.hz5702);
      // This flag records that the choice has been made; the second call below must leave the
      // clock alone.
      EXPECT_EQ(f->st->m_bInitDownloadFw, 1);
      // Later downloads keep the chosen clock.
      f->st->m_fw_conf_info[2] = 0x08;
      ic57::set_speed_from_image(*f);
      EXPECT_EQ(f->st->m_spi_speed, f->f21 ? c.hz5721 : c.hz5702);
    }
  }
}

// Both checks look at the answer to command 40. Value 0x80 in the third byte fails both with -16,
// while 0x20 in the first byte fails only the power check.
TEST_F(IcTest, BusyAndPowerConditionFromTheStatusBytes) {
  struct Case {
    uint8_t s0, s2;
    int busy, power;
  };
  const Case cases[] = {{0x00, 0x04, 0, 0}, {0x00, 0x80, -16, -16}, {0x20, 0x04, 0, -16}};
  put(0x5702);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.s0) << " " << int(c.s2));
    chip->clear_faults();
    chip->add_fault({"cmdr 40", sensorhost::FaultKind::answer, 0, {c.s0, 0x00, c.s2}});
    EXPECT_EQ(ic_5702_check_mcu_busy(), c.busy);
    EXPECT_EQ(ic_5702_check_pwr_condition(), c.power);
  }
}

}  // namespace
