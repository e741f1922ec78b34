// The 577x driver's access layer on the simulated chip: command, register
// and continuous write frames with the chip's CRC read-back, register and
// command reads, and the register lists with their batching.
#include "c577x_fixture.h"

namespace {

using sensorhost::FaultKind;

// CRC-8 with polynomial 0x31, written out bit by bit, independent of the
// driver's and the model's.
uint8_t ref_crc8(const Bytes& d, uint8_t c = 0) {
  for (uint8_t b : d) {
    c ^= b;
    for (int i = 0; i < 8; ++i) c = uint8_t(c & 0x80 ? (c << 1) ^ 0x31 : c << 1);
  }
  return c;
}

// A list of 4-byte entries as the writer takes it.
struct TestList {
  Bytes bytes;
  ic577x_list_t desc() const { return {bytes.data(), uint16_t(bytes.size())}; }
};
TestList list_of(std::initializer_list<std::array<uint8_t, 4>> entries) {
  TestList l;
  for (const auto& e : entries) l.bytes.insert(l.bytes.end(), e.begin(), e.end());
  return l;
}

TEST_F(Ic577xTest, FramesOfSingleWritesCarryTheirCrc) {
  bound(0x5773);
  ASSERT_EQ(ic_5771_write_register(0xC2, 0x01), 0);
  ASSERT_EQ(ic_5771_write_cmd(0x15, 0x08), 0);
  no_violations();
  ASSERT_EQ(names(), (Names{"wreg C2=01", "cmdr 21", "cmd 15(8)", "cmdr 21"}));
  const auto& ops = chip->transcript().ops();
  EXPECT_EQ(ops[0].tx, (Bytes{0x50, 0xAF, 0xC2, 0x01, 0x87}));
  EXPECT_EQ(ref_crc8({0x50, 0xAF, 0xC2, 0x01}), 0x87);
  EXPECT_EQ(ops[2].tx, (Bytes{0x15, 0xEA, 0x08, ref_crc8({0x15, 0xEA, 0x08})}));
  // The read-back is the 0x21 command read of two bytes.
  EXPECT_EQ(ops[1].tx.size(), 4u);
  EXPECT_EQ(ops[1].tx[0], 0x21);
  EXPECT_EQ(ops[1].tx[1], 0xDE);
}

TEST_F(Ic577xTest, UnverifiedCommandsAreNotReadBack) {
  bound(0x5771);
  for (uint8_t op : {5, 7, 8, 14, 15, 23, 32, 33, 34, 36, 37, 38, 40, 46, 143}) {
    chip->transcript().clear();
    EXPECT_EQ(ic_5771_write_cmd(op, 0), 0) << int(op);
    ASSERT_EQ(chip->transcript().ops().size(), 1u) << int(op);  // no read-back
    EXPECT_EQ(chip->transcript().ops()[0].tx.size(), 4u);
  }
  // 0x15 is verified: a read-back CRC that differs gives -104.
  chip->transcript().clear();
  chip->add_fault({"cmdr 21", FaultKind::answer, 0, {0x00, 0x01}, 0, 1});
  EXPECT_EQ(ic_5771_write_cmd(0x15, 8), -104);
  // A status byte other than 1 fails the strict read-back with -1.
  chip->add_fault({"cmdr 21", FaultKind::answer, 0, {0x00, 0x00}, 1, 1});
  EXPECT_EQ(ic_5771_write_register(0x84, 0x10), -1);
}

TEST_F(Ic577xTest, ContinuousWritesPerVariant) {
  for (uint16_t id : {0x5771, 0x5773, 0x5781, 0x5733}) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    ic_577x_state_reset();
    bound(id);
    const Bytes pairs = {0x85, 0x80, 0x86, 0x14};
    ASSERT_EQ(ic_5771_write_cont_register(pairs.data(), 4, 0), 0);
    ASSERT_EQ(ic_5771_write_cont_register(pairs.data(), 4, 1), 0);
    no_violations();
    const Bytes frame0 = {0x51, 0xAE, 0x85, 0x80, 0x86, 0x14};
    const Bytes frame1 = {0x52, 0xAD, 0x85, 0x80, 0x86, 0x14};
    if (id == 0x5771) {
      // No CRC on the 5771: the frame alone.
      EXPECT_EQ(names(), (Names{"wcont0 2", "wcont1 2"}));
      EXPECT_EQ(chip->transcript().ops()[0].tx, frame0);
    } else {
      const Names one = {"cmd 28(1)", "cmd 28(0)", "wcont0 2", "cmdr 21"};
      Names want = one;
      want.insert(want.end(), {"cmd 28(1)", "cmd 28(0)", "wcont1 2", "cmdr 21"});
      EXPECT_EQ(names(), want) << sensorhost::diff(want, names());
      EXPECT_EQ(chip->transcript().ops()[6].tx, frame1);
      EXPECT_EQ(chip->transcript().ops()[7].rx[2], ref_crc8(frame1));
      EXPECT_EQ(chip->reg(0x86, 1), 0x14);
      // A running CRC that differs yields -104 though the frame went out.
      // (the lenient read-back takes no notice of the status byte)
      chip->add_fault({"cmdr 21", FaultKind::answer, 0, {uint8_t(~ref_crc8(frame0)), 0x01}, 0, 1});
      EXPECT_EQ(ic_5771_write_cont_register(pairs.data(), 4, 0), -104);
    }
    EXPECT_EQ(chip->reg(0x85), 0x80);
  }
  EXPECT_EQ(ic_5771_write_cont_register(nullptr, 4, 0), -22);
}

TEST_F(Ic577xTest, ListShapes) {
  constexpr uint8_t R = 0x50;
  struct Case {
    const char* what;
    uint16_t id;
    TestList list;
    int set;
    Names want;
  } cases[] = {
      {"all registers are one continuous write", 0x5771,
       list_of({{R, 0xC1, 0x0B, 1}, {R, 0xE0, 4, 4}, {R, 0xEA, 1, 1}}), 1, {"wcont0 3"}},
      {"... with a clear pair and a read-back on the CRC variants", 0x5781,
       list_of({{R, 0xC1, 0x0B, 1}, {R, 0xE0, 4, 4}, {R, 0xEA, 1, 1}}), 1,
       {"cmd 28(1)", "cmd 28(0)", "wcont0 3", "cmdr 21"}},
      {"register, command, register", 0x5771,
       list_of({{R, 0xC1, 2, 1}, {0x15, 0, 8, 0}, {R, 0xE0, 4, 4}}), 1,
       {"wcont0 1", "cmd 15(8)", "cmdr 21", "wcont0 1"}},
      {"clearing sends byte 3, also of commands", 0x5771,
       list_of({{R, 0xC1, 2, 1}, {0x15, 0, 8, 0}, {0x17, 0, 1, 0}}), 0,
       {"wcont0 1", "cmd 15(0)", "cmdr 21", "cmd 17(0)"}},
  };
  for (Case& c : cases) {
    ic_577x_state_reset();
    bound(c.id);
    const ic577x_list_t d = c.list.desc();
    ASSERT_EQ(ic_5771_write_list(&d, c.set), 0) << c.what;
    EXPECT_EQ(names(), c.want) << c.what << "\n" << sensorhost::diff(c.want, names());
    no_violations();
    if (c.set == 0) {
      EXPECT_EQ(chip->reg(0xC1), 1) << c.what;
    }
  }
  // The all-register frame is 2 + 2n bytes.
  ic_577x_state_reset();
  bound(0x5771);
  const TestList l = list_of({{R, 0xC1, 0x0B, 1}, {R, 0xE0, 4, 4}, {R, 0xEA, 1, 1}});
  const ic577x_list_t d = l.desc();
  ASSERT_EQ(ic_5771_write_list(&d, 1), 0);
  EXPECT_EQ(chip->transcript().ops()[0].tx, (Bytes{0x51, 0xAE, 0xC1, 0x0B, 0xE0, 4, 0xEA, 1}));
}

TEST_F(Ic577xTest, ListEdges) {
  bound(0x5771);
  EXPECT_EQ(ic_5771_write_list(nullptr, 1), -22);
  const ic577x_list_t none = {nullptr, 8};
  EXPECT_EQ(ic_5771_write_list(&none, 1), 0);
  const Bytes three = {0x50, 0xC1, 2};
  const ic577x_list_t short_list = {three.data(), 3};
  EXPECT_EQ(ic_5771_write_list(&short_list, 1), 0);
  // Longer than any list of the driver: refused before anything is sent.
  const Bytes big(65 * 4, 0x50);
  const ic577x_list_t too_long = {big.data(), uint16_t(big.size())};
  EXPECT_EQ(ic_5771_write_list(&too_long, 1), -22);
  EXPECT_TRUE(names().empty());
  // The first failing write ends the walk; what was written stays.
  const TestList l = list_of({{0x50, 0xC1, 2, 1}, {0x15, 0, 8, 0}, {0x50, 0xE0, 4, 4}});
  const ic577x_list_t d = l.desc();
  chip->add_fault({"cmdr 21", FaultKind::answer, 0, {0x00, 0x01}, 0, 1});
  EXPECT_EQ(ic_5771_write_list(&d, 1), -104);
  EXPECT_EQ(names(), (Names{"wcont0 1", "cmd 15(8)", "cmdr 21"}));
  EXPECT_EQ(chip->reg(0xC1), 2);
}

TEST_F(Ic577xTest, Reads) {
  bound(0x5771);
  chip->add_fault({"rreg 91", FaultKind::answer, 0, {0xC8}, 0, 1});
  uint16_t v = 0xFFFF;
  ASSERT_EQ(ic_5771_read_register(0x91, &v), 0);
  EXPECT_EQ(v, 0x00C8);
  EXPECT_EQ(chip->transcript().ops()[0].tx, (Bytes{0x60, 0x9F, 0x91, 0x00, 0x00}));
  EXPECT_EQ(ic_5771_read_register(0x91, nullptr), -22);
  uint8_t id[2] = {};
  ASSERT_EQ(ic_5771_read_cmd_data(0xA0, id, 2), 0);
  EXPECT_EQ(id[0] | id[1] << 8, 0x5771);  // little-endian identity
  // Strict and lenient read-backs: the first byte is stored even on failure.
  uint8_t crc = 0;
  chip->add_fault({"cmdr 21", FaultKind::answer, 0, {0x42, 0x00}, 0, 2});
  EXPECT_EQ(ic_5771_compare_write_crc(0, &crc), -1);
  EXPECT_EQ(crc, 0x42);
  EXPECT_EQ(ic_5771_compare_write_crc(1, &crc), 0);
  EXPECT_EQ(ic_5771_compare_write_crc(1, nullptr), -22);
}

}  // namespace
