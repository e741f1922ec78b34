// The 5731 driver on the simulated chip: verified command and register
// writes with the chip's CRC readback, reads, and the register lists.
#include <stdio.h>
#include <string.h>

#include <memory>
#include <sstream>

#include "ic_5731.h"
#include "ic_fixture.h"
#include "sensorhost/chip5731.h"

namespace {

using sensorhost::Fault;
using sensorhost::FaultKind;
using Names = std::vector<std::string>;

// Fixture whose tests start with a synced configuration, an attached chip model with its write
// readback switched on, and an empty transcript. A test then calls the driver and compares the
// transfers the model recorded with the ones it wants, so a change in the order or number of
// transfers fails a test even when the results stay the same.
class Ic5731Test : public TaTest {
 protected:
  void SetUp() override {
    TaTest::SetUp();
    ASSERT_EQ(vx_config_sync(config.raw.data()), 0);
    chip = std::make_shared<sensorhost::Chip5731>(0x5731, sensorhost::Scene{});
    sensorhost::attach(chip);
    // The readback is on, as after the chip's soft reset.
    ASSERT_EQ(ic_5731_open_write_crc(), 0);
    // Drops the 0x24 frame that switching the readback on has just sent. Without this, names()
    // would start with a foreign entry and op(0) would not be the first transfer of the test.
    chip->transcript().clear();
  }
  void TearDown() override {
    // The driver side is detached first, so it no longer has this chip when the fixture gives up
    // its own pointer.
    sensorhost::attach(nullptr);
    chip.reset();
    TaTest::TearDown();
  }
  // With the default empty prefix this gives all recorded transfers, in the order they went over
  // the bus.
  Names names(std::string_view prefix = "") { return chip->transcript().names(prefix); }
  // Index of a transfer since the last clear of the transcript, readbacks included; at() throws on
  // an index past the end instead of reading beyond it.
  const sensorhost::Op& op(size_t i) { return chip->transcript().ops().at(i); }

  ConfigBytes config;
  // The same object the driver talks to, so a test can preset registers, queue FIFO data or add
  // faults here and see them in the next driver call.
  std::shared_ptr<sensorhost::Chip5731> chip;
};

// The lists as the chip's register map gives them: address=apply/restore,
// or "cmd" and a code whose argument is the pass's value.
struct ListCase {
  const ic5731_entry* list;
  // Size in bytes, not in entries, because that is what write_list takes. It is taken with sizeof
  // in the table below, where the list is still an array and not yet a pointer.
  uint32_t bytes;
  const char* text;
};
// Order and repeats in the texts count, so items must not be sorted or merged. The soft reset
// list, for example, writes 28A5 as 00, then 28A4, then 28A5 again as 01, and the transcript must
// show both writes.
const ListCase kLists[] = {
    {ic_5731_cfg_clear_int, sizeof ic_5731_cfg_clear_int,
     "2874=01/01, 2505=01/01, 2702=01/01"},
    {ic_5731_cfg_clear_finger_int, sizeof ic_5731_cfg_clear_finger_int,
     "2505=01/01"},
    {ic_5731_cfg_detect_finger_p1, sizeof ic_5731_cfg_detect_finger_p1,
     "28A0=80/27, 28A2=1F/0D, 2888=01/08, 28B1=01/00, 28BA=01/00, 2815=01/00"},
    {ic_5731_cfg_detect_finger_p3, sizeof ic_5731_cfg_detect_finger_p3,
     "2815=00/00, 251D=07/23, 251E=09/28, 2504=01/00, 2505=01/00, 2811=01/00, 2500=01/00"},
    {ic_5731_cfg_detect_touch, sizeof ic_5731_cfg_detect_touch,
     "2501=00/00, 2500=03/00"},
    {ic_5731_cfg_detect_leave, sizeof ic_5731_cfg_detect_leave,
     "2501=01/00, 2500=03/00"},
    {ic_5731_cfg_detect_status, sizeof ic_5731_cfg_detect_status,
     "cmd 15=00/00, 2504=00/00, 2501=02/00, 2500=03/00"},
    {ic_5731_cfg_soft_rst, sizeof ic_5731_cfg_soft_rst,
     "2874=01/00, 28A0=27/00, 28A2=0D/10, 2882=00/00, 2889=03/02, 2892=00/00, 28A5=00/00, 28A4=0E/10, 28A5=01/01, 28B2=70/40, 2900=0E/0A, 2901=02/04, 2903=01/00, 2503=01/09, 2511=02/03, 2519=00/18, 251A=0A/3B, 2510=11/11, 2515=0B/40, 2516=12/45, 2517=1B/72, 2518=22/77, 251C=0A/3B, 2514=00/4A, 251F=13/42, 2520=01/01, 2512=08/08, 2513=25/7C, 2121=18/1D, 2122=0F/13, 2126=00/00, 2127=07/07, 2123=08/0B, 2124=10/15, 2125=07/07, 212F=06/04, 2130=00/00, 2131=07/09, 2881=22/00, 2163=7F/80, 2891=00/00, 280A=07/00, 2809=83/00"},
    {ic_5731_cfg_open_crc, sizeof ic_5731_cfg_open_crc,
     "cmd 26=01/01, cmd 26=00/00, cmd 22=01/01"},
    {ic_5731_cfg_clear_image_int, sizeof ic_5731_cfg_clear_image_int,
     "2151=01/01, 2904=01/01, 2903=01/01"},
    {ic_5731_cfg_capture_image, sizeof ic_5731_cfg_capture_image,
     "2880=F3/08, 2888=00/04, 2890=1F/00, 2898=00/01, 28A6=01/00, 28B1=01/00, 28BA=01/00, 2100=00/00, 2101=10/04, 2700=04/00, 2103=00/00, 2104=4F/4F, 2105=00/00, 2106=13/13, 210B=0F/0F, 210C=34/64, 210D=04/02, 210E=01/02, 212E=01/01, 2132=10/00, 2110=01/01, 2815=01/00, 2817=01/00, 2102=01/00"},
    {ic_5731_cfg_badpoint, sizeof ic_5731_cfg_badpoint,
     "2815=01/00, 2817=01/00, 28A4=15/00, 28A0=38/00, 28A2=12/00, 2881=11/00, 2891=00/00, 2898=02/00, 2163=80/00, 28B1=01/00, 28B2=40/00, 28B3=46/00, 28A6=00/00, 2888=03/00, 2889=02/00, 2890=1F/00, 2898=00/00, 2880=F3/00, 2881=11/00, 2150=01/00, 2701=01/00, 2100=00/00, 2101=08/00, 2700=03/00, 2103=00/00, 2104=4F/00, 2105=00/00, 2106=13/00, 210B=0F/00, 210C=34/00, 210D=04/00, 210E=01/00, 2163=80/00, 2121=18/00, 2122=0F/00, 2126=00/00, 2127=07/00, 2123=08/00, 2124=10/00, 2125=07/00, 212F=06/00, 2130=00/00, 2131=07/00, 2132=10/00, 2110=01/00"},
    {ic_5731_auto_agc_cfg_list, sizeof ic_5731_auto_agc_cfg_list,
     "2500=00/00, 2880=F3/08, 2888=00/08, 2890=1F/00, 2898=00/01, 28A6=01/04, 28B1=01/00, 28BA=01/00, cmd 14=00/00, cmd 15=00/00, 2100=40/00, 2101=01/10, 2700=00/04, 2103=08/00, 2104=46/4F, 2105=02/00, 2106=11/13, 210B=0F/0F, 210C=34/64, 210D=04/02, 210E=01/02, 212E=01/00, 2132=10/00, 2110=01/01, 2815=01/00, 2817=01/00"},
    {ic_5731_auto_nav_agc_cfg_list, sizeof ic_5731_auto_nav_agc_cfg_list,
     "2500=00/00, 2880=F3/08, 2888=00/08, 2890=1F/00, 2898=00/01, 28A6=01/04, 28B1=01/00, 28BA=01/00, cmd 14=00/00, cmd 15=00/00, 2100=80/00, 2101=01/10, 2700=12/04, 2103=00/00, 2104=4C/4F, 2105=00/00, 2106=13/13, 210B=0F/0F, 210C=34/64, 210D=04/02, 210E=01/02, 212E=01/00, 2132=10/00, 2110=01/01, 2815=01/00, 2817=01/00"},
    {ic_5731_navi_cfg_list, sizeof ic_5731_navi_cfg_list,
     "2500=00/00, 2880=F3/08, 2889=03/02, 2888=00/08, 2890=1F/00, 2898=00/01, 28A6=01/04, 28B1=01/00, 28BA=01/00, cmd 14=00/00, 2100=00/00, 2101=02/10, 2700=13/04, 2103=10/00, 2104=3F/4F, 2105=04/00, 2106=0F/13, 210B=0F/0F, 210C=34/64, 210D=04/02, 210E=01/02, 212E=01/00, 2132=10/00, 2110=01/01, 2815=01/00, 2817=01/00"},
    {ic_5731_cfg_vendor_id, sizeof ic_5731_cfg_vendor_id,
     "2888=02/08, 2880=00/08, 28A6=00/04, 28B1=0A/00, 28B2=40/70, 28B3=46/C6, 2890=1F/00, 2892=0F/00, 2811=01/00, 2815=01/00, 2173=01/00, 2530=5A/00, 2531=80/00"},
    {ic_5731_cfg_ndrv_start, sizeof ic_5731_cfg_ndrv_start,
     "28B2=40/40, 28B3=00/46, 28BA=01/00, 2811=01/40, 2513=7C/00, 2503=09/09, 2511=12/03, 2519=00/18, 251A=38/3B, 2510=11/11, 2515=3B/40, 2516=40/45, 2517=76/72, 2518=7B/77, 251C=22/3B, 2514=00/4A, 251F=41/42, 2512=0F/08"},
    {ic_5731_cfg_detect_touch_ndrv, sizeof ic_5731_cfg_detect_touch_ndrv,
     "28A0=27/27, 28A2=0D/0D, 2889=03/03, 2501=02/00, 2500=03/00"},
};

// Command codes that are expected without a "crc" transfer after them. It holds for codes met in
// the list texts, so cmd 26 and cmd 22 stand alone there while cmd 14 and cmd 15 are followed by a
// readback.
bool unverified_cmd(unsigned c) {
  return c == 0x05 || c == 0x08 || c == 0x0C || c == 0x22 || c == 0x24 || c == 0x26;
}

// The transcript a pass of the list text must give.
Names expected(const char* text, bool apply, size_t* entries) {
  Names out;
  std::stringstream s(text);
  std::string item;
  *entries = 0;
  // Splits at the commas only; the blank left at the front of an item is eaten by the leading
  // space in the sscanf formats.
  while (std::getline(s, item, ',')) {
    unsigned a = 0, v1 = 0, v2 = 0;
    char buf[32];
    // Counted before parsing, so the caller can check the byte size of the list against the number
    // of items in the text.
    ++*entries;
    // Only three conversions make a match. A register item such as "2874=01/01" fails at the
    // literal "cmd" and falls through to the second form.
    if (sscanf(item.c_str(), " cmd %x=%x/%x", &a, &v1, &v2) == 3) {
      snprintf(buf, sizeof buf, "cmd %02X=%02X", a, apply ? v1 : v2);
      out.push_back(buf);
      if (!unverified_cmd(a)) out.push_back("crc");
    } else if (sscanf(item.c_str(), " %x=%x/%x", &a, &v1, &v2) == 3) {
      // For "28A0=80/27" the apply pass wants "wreg 28A0=80" and the restore pass "wreg 28A0=27".
      // The format must keep four and two upper-case hex digits, because the names are compared as
      // strings.
      snprintf(buf, sizeof buf, "wreg %04X=%02X", a, apply ? v1 : v2);
      out.push_back(buf);
      out.push_back("crc");
    } else {
      // A non-fatal failure, since the fatal assertions of gtest cannot be used in a function that
      // returns a value; the remaining items are still parsed.
      ADD_FAILURE() << "bad list item " << item;
    }
  }
  return out;
}

TEST_F(Ic5731Test, ListsPlayBothPassesInEntryOrder) {
  // Catches a row that was added or dropped without thought; the number has to move together with
  // the table.
  ASSERT_EQ(sizeof kLists / sizeof kLists[0], 18u);
  for (const ListCase& c : kLists) {
    // Both passes walk the list from its first entry to its last. The restore pass takes the
    // second value of each entry but does not reverse the order.
    for (int apply : {1, 0}) {
      chip->transcript().clear();
      size_t entries = 0;
      const Names want = expected(c.text, apply != 0, &entries);
      // Each entry takes 16 bytes, so the three items of the clear_int text must stand for a 48
      // byte array. This catches an entry missing from the text even before the transfers are
      // compared.
      EXPECT_EQ(c.bytes, entries * 16) << c.text;
      EXPECT_EQ(write_list(c.list, c.bytes, apply), 0) << c.text;
      const std::string d = sensorhost::diff(want, names());
      EXPECT_TRUE(d.empty()) << (apply ? "apply " : "restore ") << c.text << "\n" << d;
    }
  }
  // front() runs only when the check fails, because gtest evaluates the streamed message on
  // failure alone; on an empty list it is not reached.
  EXPECT_TRUE(chip->violations().empty()) << chip->violations().front();
}

TEST_F(Ic5731Test, ListLengthCountsWholeEntries) {
  // 15 bytes hold no entry; 40 bytes hold two, the rest is ignored.
  EXPECT_EQ(write_list(ic_5731_cfg_soft_rst, 15, 1), 0);
  // A length below one entry is not an error: the result is 0 and the bus stays silent.
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(write_list(ic_5731_cfg_soft_rst, 40, 1), 0);
  // The 8 bytes left over from 40 hold the kind and address of the third entry, 28A2, but not its
  // values, so no write to 28A2 may show up.
  EXPECT_EQ(names(), (Names{"wreg 2874=01", "crc", "wreg 28A0=27", "crc"}));
  // Entry layout: kind, three zero bytes, the address, then the two values,
  // each little-endian with zero padding.
  const uint8_t want[16] = {0x50, 0, 0, 0, 0xA0, 0x28, 0, 0, 0x27, 0, 0, 0, 0x00, 0, 0, 0};
  // Entry 1 is 28A0=27/00: the address lies at offset 4 as A0 28, the apply value at offset 8 and
  // the restore value at offset 12.
  EXPECT_EQ(memcmp(&ic_5731_cfg_soft_rst[1], want, 16), 0);
  const uint8_t cmd[16] = {0x26, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0x01, 0, 0, 0};
  // For a command the kind field is the command code itself and the address stays zero.
  EXPECT_EQ(memcmp(&ic_5731_cfg_open_crc[0], cmd, 16), 0);
}

TEST_F(Ic5731Test, FramesAsSent) {
  ASSERT_EQ(ic_5731_write_register(0x2874, 0x01), 0);
  ASSERT_EQ(names(), (Names{"wreg 2874=01", "crc"}));
  // On the wire the address goes high byte first, 28 74, unlike in a list entry. The second byte
  // is the complement of the first, 0x50 and 0xAF, and the last is the CRC.
  EXPECT_EQ(op(0).tx, (std::vector<uint8_t>{0x50, 0xAF, 0x28, 0x74, 0x01, 0x10}));
  EXPECT_EQ(op(1).tx, (std::vector<uint8_t>{0x21, 0xDE, 0x00, 0x00}));
  // The answer starts after the two header bytes: first the chip's CRC, equal to the 0x10 that
  // closed the write frame, then the validity byte.
  EXPECT_EQ(op(1).rx[2], 0x10);
  EXPECT_EQ(op(1).rx[3], 0x01);
  chip->transcript().clear();
  // Commands: code, its complement, argument, CRC; 0x24 and the other
  // state-changing commands go without readback.
  ASSERT_EQ(ic_5731_write_cmd(0x17, 1), 0);
  ASSERT_EQ(ic_5731_write_cmd(0x08, 0), 0);
  ASSERT_EQ(ic_5731_open_write_crc(), 0);
  EXPECT_EQ(names(), (Names{"cmd 17=01", "crc", "cmd 08=00", "cmd 24=01"}));
  EXPECT_EQ(op(0).tx, (std::vector<uint8_t>{0x17, 0xE8, 0x01, 0x37}));
  // Index 3, because the readback of cmd 17 takes index 1 and the unverified cmd 08 index 2.
  EXPECT_EQ(op(3).tx, (std::vector<uint8_t>{0x24, 0xDB, 0x01, 0xBF}));
  chip->transcript().clear();
  // Reads: register read with its pad byte, command read, FIFO command.
  uint8_t b[4];
  ASSERT_EQ(ic_5731_read_buffer(0x2906, b, 4), 0);
  uint16_t v = 0;
  ASSERT_EQ(ic_5731_read_cmd(0x11, &v), 0);
  ASSERT_EQ(ic_5731_read_fifo(b, 4, kIc5731FifoChunk), 0);
  EXPECT_EQ(names(), (Names{"rreg 2906 4", "rcmd 11 2", "fifo 4"}));
  EXPECT_EQ(op(0).tx[0], 0x60);
  // Only the header is compared; the bytes sent while the answer is clocked in are left open here.
  EXPECT_EQ(std::vector<uint8_t>(op(0).tx.begin(), op(0).tx.begin() + 5),
            (std::vector<uint8_t>{0x60, 0x9F, 0x29, 0x06, 0x00}));
  EXPECT_EQ(std::vector<uint8_t>(op(1).tx.begin(), op(1).tx.begin() + 2),
            (std::vector<uint8_t>{0x11, 0xEE}));
  EXPECT_EQ(std::vector<uint8_t>(op(2).tx.begin(), op(2).tx.begin() + 3),
            (std::vector<uint8_t>{0x09, 0xF6, 0x00}));
  EXPECT_TRUE(chip->violations().empty()) << chip->violations().front();
}

// Write results by what the chip answers on the readback.
TEST_F(Ic5731Test, VerifiedWriteResults) {
  struct Case {
    const char* what;
    // Chooses between the command writer, which gives up after three tries, and the register
    // writer, which gives up after five.
    bool command;
    std::vector<uint8_t> answer;  // replaces the readback's {crc, validity}
    // Number of readbacks in a row that get the wrong answer; later ones are answered by the model
    // itself.
    int times;
    int result;
    size_t frames;    // write frames sent
    size_t reopened;  // 0x24 sent after a mismatch
  };
  // Validity 0 ends in -1 and sends no 0x24, while a differing CRC ends in -104 and sends 0x24
  // after each mismatch, the last one included. One CRC mismatch on a register thus gives 2 write
  // frames and 1 reopening, five give 5 and 5.
  const Case cases[] = {
      {"register, valid at once", false, {}, 0, 0, 1, 0},
      {"register, validity 0 five times", false, {0x10, 0x00}, 5, -1, 5, 0},
      {"register, validity 0 four times", false, {0x10, 0x00}, 4, 0, 5, 0},
      {"register, CRC differs five times", false, {0x11, 0x01}, 5, -104, 5, 5},
      {"register, CRC differs once", false, {0x11, 0x01}, 1, 0, 2, 1},
      {"command, read-back fails three times", true, {0x37, 0x00}, 3, -1, 3, 0},
      {"command, CRC differs three times", true, {0x38, 0x01}, 3, -104, 3, 3},
      {"command, CRC differs twice", true, {0x38, 0x01}, 2, 0, 3, 2},
  };
  for (const Case& c : cases) {
    chip->transcript().clear();
    // Removes what an earlier case may have left unused, so that its wrong answers cannot leak
    // into this one.
    chip->clear_faults();
    if (c.times) chip->add_fault(Fault{"crc", FaultKind::answer, 0, c.answer, 0, c.times});
    // The values are tied to the answers above: the frame for 0x17 with 1 ends in CRC 0x37 and the
    // one for 0x2874 with 1 in 0x10. With other arguments, the rows meant to have a right CRC
    // would no longer have it.
    const int r = c.command ? ic_5731_write_cmd(0x17, 1) : ic_5731_write_register(0x2874, 1);
    EXPECT_EQ(r, c.result) << c.what;
    EXPECT_EQ(chip->transcript().count(c.command ? "cmd 17" : "wreg 2874"), c.frames) << c.what;
    EXPECT_EQ(chip->transcript().count("cmd 24=01"), c.reopened) << c.what;
  }
  // An exempt command is never read back, whatever the chip would answer.
  chip->transcript().clear();
  Fault low;
  low.match = "crc";
  low.kind = FaultKind::stuck_low;
  chip->add_fault(low);
  EXPECT_EQ(ic_5731_write_cmd(0x08, 0), 0);
  EXPECT_EQ(names(), (Names{"cmd 08=00"}));
  // A stuck bus never confirms a list entry: the list stops at its first one.
  chip->transcript().clear();
  // The stuck bus gives a wrong CRC as well as validity 0, yet the result is -1 and not -104:
  // validity is judged before the CRC.
  EXPECT_EQ(write_list(ic_5731_cfg_clear_int, sizeof ic_5731_cfg_clear_int, 1), -1);
  EXPECT_EQ(chip->transcript().count("wreg 2874"), 5u);
  EXPECT_EQ(chip->transcript().count("wreg 2505"), 0u);
}

TEST_F(Ic5731Test, ReadsByteOrder) {
  // A register pair is little-endian: 0x2506 in the low byte.
  chip->set_reg(0x2506, 0x03);
  chip->set_reg(0x2507, 0x81);
  uint16_t v = 0;
  ASSERT_EQ(ic_5731_read_register(0x2506, &v), 0);
  EXPECT_EQ(v, 0x8103);
  uint8_t b = 0;
  ASSERT_EQ(ic_5731_read_register8(0x2507, &b), 0);
  // The same register was the high byte of the pair above; the single read takes it alone,
  // although its address is odd.
  EXPECT_EQ(b, 0x81);
  // A command read is big-endian: the chip id 0x12, 0x34.
  chip->config().chip_id = 0x1234;
  ASSERT_EQ(ic_5731_read_cmd(0xA0, &v), 0);
  EXPECT_EQ(v, 0x1234);
  uint8_t raw[2] = {0, 0};
  // The raw variant hands out the bytes in wire order, while ic_5731_read_cmd joins them into a
  // number.
  ASSERT_EQ(ic_5731_read_cmd_data(0xA0, raw, 2), 0);
  EXPECT_EQ(raw[0], 0x12);
  EXPECT_EQ(raw[1], 0x34);
}

TEST_F(Ic5731Test, FifoReadSplitsIntoChunks) {
  // Two full chunks and a rest of 5 bytes, 26,623 in all.
  std::vector<uint8_t> data(2 * 13309 + 5);
  // The pattern repeats every 256 bytes and 13,309 is no multiple of 256, so a chunk that is lost,
  // doubled or stored at the wrong offset shows in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
  chip->queue_fifo(data);
  std::vector<uint8_t> got(data.size());
  ASSERT_EQ(ic_5731_read_fifo(got.data(), uint32_t(got.size()), kIc5731FifoChunk), 0);
  EXPECT_EQ(names(), (Names{"fifo 13309", "fifo 13309", "fifo 5"}));
  EXPECT_EQ(got, data);
  // A smaller chunk size is kept; none or a larger one falls back to 13,309.
  chip->transcript().clear();
  // 5000 bytes in chunks of 2301 leave 5000 - 4602 = 398 for the last one. The queued data is used
  // up by now, so only the lengths are checked from here on.
  ASSERT_EQ(ic_5731_read_fifo(got.data(), 5000, 2301), 0);
  EXPECT_EQ(names(), (Names{"fifo 2301", "fifo 2301", "fifo 398"}));
  chip->transcript().clear();
  ASSERT_EQ(ic_5731_read_fifo(got.data(), 14000, 20000), 0);
  EXPECT_EQ(names(), (Names{"fifo 13309", "fifo 691"}));
}

TEST_F(Ic5731Test, ClearIntAndSlots) {
  EXPECT_EQ(ic_5731_clear_int(), 0);
  EXPECT_EQ(names(), (Names{"wreg 2874=01", "crc", "wreg 2505=01", "crc", "wreg 2702=01", "crc"}));
  chip->transcript().clear();
  EXPECT_EQ(ic_5731_clear_interrupt(), 0);
  // The call reports success without any transfer, as the next check shows: the single write there
  // belongs to ic_5731_clear_interrupt, which clears 2874 alone and not the three registers of
  // ic_5731_clear_int.
  EXPECT_EQ(ic_5731_send_command(0x33), 0);
  EXPECT_EQ(names(), (Names{"wreg 2874=01", "crc"}));
  EXPECT_EQ(chip->reg(0x2874), 1);
}

}  // namespace
