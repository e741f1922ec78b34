// Modes, capture, navigation, test images and the smaller slots of the MCU
// families on the simulated chips.
#include "ic_fixture.h"
#include "pool_util.h"

namespace {

using sensorhost::Fault;
using sensorhost::FaultKind;
using sensorhost::McuConfig;
using Names = std::vector<std::string>;

// The names from the first one starting with `from` up to (excluding) the
// first one starting with `to` after it.
Names between(const sensorhost::Transcript& t, const std::string& from, const std::string& to) {
  // If `from` never occurs, the loop does not run and the result is empty, so a caller that needs
  // a match has to check for that. The search for `to` starts one past `a`, which lets both
  // prefixes match the same op. If `to` never occurs, the size check ends the copy at the last op.
  const size_t a = t.find(from);
  const size_t b = t.find(to, a + 1);
  Names out;
  for (size_t i = a; i < b && i < t.ops().size(); ++i) out.push_back(t.ops()[i].name);
  return out;
}

// Owns one driver record for the length of a scope, so a failed ASSERT that returns early still
// frees it. Do not copy it: the copy would hold the same pointer and both destructors would free
// it.
struct Record {
  vx_sensor_data_t* rec = nullptr;
  Record(uint32_t cols, uint32_t rows, uint32_t frames = 1)
      : rec(vx_sensor_data_new(cols, rows, frames)) {}
  ~Record() { vx_sensor_data_free(&rec); }
  // The frame as raw bytes in the order they came off the bus, which is what the chip's checksum
  // covers; pixels are only obtained after descrambling.
  const uint8_t* bytes(int i = 0) { return reinterpret_cast<const uint8_t*>(vx_sensor_data_frame(rec, i)); }
};

// Compares the whole transcript, not a part of it, so an extra, dropped or reordered transfer in
// this mode change fails the test.
TEST_F(IcTest, WaitAndScanTranscript) {
  bound(0x5702);
  ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_WAIT_AND_SCAN), 0);
  const Names head = {
      // wake up
      "cmdw 08 00", "cmdw 0C 01",
      // the normal firmware is still in the MCU
      "rreg 0000 2043", "rreg 07FB 5",
      "wreg 2874=01", "wreg 2904=01", "wreg 2505=01", "wreg 280E=00",
      // trim check
      "rreg 2406 2",
      // the sequence
      "wreg 2874=01", "wreg 2904=01", "wreg 2505=01", "wreg 280E=00", "cmdw 3A 40",
      "wreg 2810=01", "wreg 28B3=08", "cmdw 16 01", "wreg 2B03=12", "wreg 2B04=01",
      // ntx wait: the scan engine runs
      "cmdr 40",
      // low power
      "cmdw 0D 00"};
  EXPECT_EQ(sensorhost::diff(head, names()), "");
  EXPECT_EQ(g_device->device_mode, VX_DEVICE_MODE_WAIT_AND_SCAN);
}

// The rows run in order on one bound chip, and the firmware loaded by one row is what the next one
// finds. Navigation costs one download, idle and exit leave that firmware in place, and mode 9
// then pays for the way back. Reordering the rows changes the expected download counts.
TEST_F(IcTest, ModeRequestsConfirmedByTheMcu) {
  struct Case {
    int mode;
    const char* request;  // MCU mode code written, or null
    size_t downloads;     // firmware written by the request
  };
  // Navigation needs its own firmware; the next mode that is not idle,
  // scan or exit (here 9, stored as it is) brings the normal one back.
  const Case cases[] = {{VX_DEVICE_MODE_WAIT_TOUCH, "wreg 2B03=16", 0},
                        {VX_DEVICE_MODE_WAIT_LEAVE, "wreg 2B03=18", 0},
                        {VX_DEVICE_MODE_SCAN, "wreg 2B03=2E", 0},
                        {VX_DEVICE_MODE_FAST_SCAN, "wreg 2B03=2E", 0},
                        {VX_DEVICE_MODE_NAVIGATION, "wreg 2B03=1A", 1},
                        {VX_DEVICE_MODE_IDLE, nullptr, 0},
                        {VX_DEVICE_MODE_EXIT, nullptr, 0},
                        {9, nullptr, 1}};
  for (uint16_t id : {0x5702, 0x5721}) {
    // A fresh chip for each id, so the table starts with the normal firmware loaded and no
    // downloads left over from the previous family.
    bound(id);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << id << std::dec << " mode " << c.mode);
      // Cleared for each row, because the counts below are meant per request.
      chip->transcript().clear();
      const uint8_t resets = g_device->reset_count;
      ASSERT_EQ(g_device->ops.config_device_mode(c.mode), 0);
      EXPECT_EQ(g_device->device_mode, c.mode);
      EXPECT_EQ(chip->transcript().count("wreg 2B03"), c.request ? 1u : 0u);
      if (c.request) {
        // Indexing is only valid when a request was written; for the null rows the list is empty.
        EXPECT_EQ(names("wreg 2B03")[0], c.request);
      }
      // A download is recognised by its write to buffer offset 0, so one match stands for one
      // whole firmware image.
      EXPECT_EQ(chip->transcript().count("bufw 0000"), c.downloads);
      // Raw scans count as a reset (a query after them may report BUSY).
      if (c.mode == VX_DEVICE_MODE_SCAN || c.mode == VX_DEVICE_MODE_FAST_SCAN) {
        EXPECT_EQ(g_device->reset_count, resets + 1);
      }
    }
    EXPECT_TRUE(chip->violations().empty());
  }
}

// The two families differ here: the 5721 asks the MCU for mode 14 and sets a mask, while the 5702
// accepts the mode without writing any mode code.
TEST_F(IcTest, CheckFingerOnThe5721MeasuresTheFingerState) {
  bound(0x5721);
  ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_CHECK_FINGER), 0);
  EXPECT_EQ(names("wreg 2B03"), Names{"wreg 2B03=14"});
  EXPECT_EQ(names("mask"), Names{"mask 0008"});
  bound(0x5702);
  ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_CHECK_FINGER), 0);
  EXPECT_TRUE(names("wreg 2B03").empty());
}

TEST_F(IcTest, AModeThatNeverComesIsNoDevice) {
  for (uint16_t id : {0x5702, 0x5721}) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    McuConfig cfg;
    bound(id, cfg);
    // Switched off only after binding, which has to succeed first; from here on the chip ignores
    // mode requests.
    chip->config().confirm_modes = false;
    const uint64_t t0 = l4host::clock::now_ns();
    EXPECT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_WAIT_TOUCH), -107);
    // Each attempt writes 2B04=01 once, so four matches mean the first request and three repeats
    // before the driver gives up with -107.
    EXPECT_EQ(chip->transcript().count("wreg 2B04=01"), 4u);
    EXPECT_EQ(g_device->device_mode, 0);
    // Measured on the virtual clock: all attempts with their waits must stay under two seconds of
    // simulated time.
    EXPECT_LT(l4host::clock::now_ns() - t0, 2000000000ull);
    // Wait-and-scan takes a different path with its own register sequence, yet it reports the same
    // error when the MCU does not follow.
    EXPECT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_WAIT_AND_SCAN), -107);
  }
}

// Follows a frame from the bus to pixels: the order of the reads, the length of the transfer, the
// checksum over the raw bytes and finally the descrambled image against the scene.
TEST_F(IcTest, OneFrameWithItsChecksum) {
  struct Case {
    uint16_t id;
    Names reads;
    size_t covered;  // bytes under the chip's checksum
  };
  // A frame of 72 x 128 pixels at two bytes each is 18432 bytes. The 5702 reads it in one piece
  // under one checksum. The 5721 reads 18430 bytes, has those checked, and fetches the last 2
  // separately, so they lie outside the checksum.
  const Case cases[] = {
      {0x5702, {"frame 18432", "cmdr 20", "cmdr 12"}, 18432},
      {0x5721, {"frame 18430", "cmdr 20", "cmdw 26 00", "cmdr 12", "cmdw 26 01", "frame 2"}, 18430},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id);
    sensorhost::Scene scene = finger_scene();
    // With noise the pixels could not be compared for equality further down.
    scene.noise = 0;
    bound(c.id, {}, scene);
    ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_SCAN), 0);
    Record r(g_device->cols, g_device->rows);
    // Drops the traffic of the mode change, so that the searches below find the ops of this
    // capture.
    chip->transcript().clear();
    ASSERT_EQ(g_device->ops.read_sensor_data(r.rec, 0), 0) << console;
    EXPECT_EQ(r.rec->used_count, 1);
    const auto& t = chip->transcript();
    const size_t f = t.find("frame");
    ASSERT_LT(f, t.ops().size());
    Names got;
    for (size_t i = f; i < f + c.reads.size() && i < t.ops().size(); ++i) got.push_back(t.ops()[i].name);
    EXPECT_EQ(sensorhost::diff(c.reads, got), "");
    // One transfer: the 3-byte header (2 on the 5721) and the piece.
    EXPECT_EQ(t.ops()[f].tx.size(), c.id == 0x5721 ? 18432u : 18435u);
    // The checksum the chip answered is the CRC-8 of the covered bytes.
    const sensorhost::Op& crc = t.ops()[t.find("cmdr 20")];
    // The op's `rx` also holds the bytes clocked in while the command went out; `answer_at` is
    // where the reply starts. The CRC starts from 0.
    EXPECT_EQ(crc.rx[crc.answer_at], vx_crc_8(r.bytes(), int32_t(c.covered), 0));
    // Descrambled as the framework does it, the frame is the window the
    // scene shows, in 10-bit pixels (no noise, gain 1, no offset).
    AlgoPool pool;
    const size_t n = size_t(g_device->cols) * g_device->rows;
    const std::vector<uint16_t> px = descrambled(vx_sensor_data_frame(r.rec, 0), n, c.id);
    // The finger does not move in this scene, so the window at time 0 is also the window at the
    // time of the capture.
    const std::vector<uint8_t> want = chip->scene().signal(0, g_device->cols, g_device->rows);
    // Counting the matches gives one failure line for a bad frame instead of up to 9216.
    size_t same = 0;
    for (size_t i = 0; i < n; ++i) same += px[i] == want[i];
    EXPECT_EQ(same, n);
  }
}

TEST_F(IcTest, WrongChipChecksum) {
  for (uint16_t id : {0x5702, 0x5721}) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    bound(id);
    Record r(g_device->cols, g_device->rows);
    // Flips the lowest bit of the chip's checksum answer; the frame itself arrives intact, so the
    // mismatch alone must refuse it.
    chip->add_fault({"cmdr 20", FaultKind::flip_bits, 0x01, {}});
    EXPECT_EQ(g_device->ops.read_sensor_data(r.rec, 0), -1);
    EXPECT_EQ(r.rec->used_count, 0);
    // The 5702 resets the MCU after a mismatch, the 5721 does not.
    const size_t after = chip->transcript().find("cmdr 20");
    // The reset command carries an operand byte on the 5702 and none on the 5721, hence the two
    // names. The search starts at the checksum read so that only a reset caused by the mismatch
    // counts.
    EXPECT_EQ(chip->transcript().find(id == 0x5721 ? "cmd 05" : "cmdw 05", after) <
                  chip->transcript().ops().size(),
              id != 0x5721);
  }
}

// A CRC-8 that starts from 0 stays 0 over zeros, and the stuck answer is 0 as well, so the two
// agree. The error word from command 12 also reads 0, which is no error. A return of 0 therefore
// does not prove that a chip answered.
TEST_F(IcTest, ABusStuckLowPassesTheChecksum) {
  bound(0x5702);
  Record r(72, 128);
  chip->add_fault({"frame", FaultKind::stuck_low, 0, {}});
  chip->add_fault({"cmdr", FaultKind::stuck_low, 0, {}});
  EXPECT_EQ(g_device->ops.read_sensor_data(r.rec, 0), 0);
}

// The scene's chip tolerates 5.1 MHz, less than the driver's starting clock, so the capture fails
// and the driver picks a lower one. The value it lands on depends on the family and on whether the
// error word was readable.
TEST_F(IcTest, ClockFaultsLowerTheClock) {
  struct Case {
    uint16_t id;
    bool all_ones;  // the error word reads 0xFFFF
    uint32_t after;
  };
  const Case cases[] = {{0x5702, false, 5000000},
                        {0x5702, true, 5200000},
                        {0x5721, false, 5000000},
                        {0x5721, true, 5000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id << " all ones " << c.all_ones);
    // The clock lives in the family state and outlasts a bind; without this reset a row would
    // start from the clock the previous one had lowered.
    ic_5702_state_reset();
    ic_5721_state_reset();
    sensorhost::Scene s;
    s.max_clock_hz = 5100000;
    bound(c.id, {}, s);
    if (c.all_ones) chip->add_fault({"cmdr 12", FaultKind::answer, 0, {0xFF, 0xFF}});
    Record r(g_device->cols, g_device->rows);
    EXPECT_EQ(g_device->ops.read_sensor_data(r.rec, 0), -1);
    EXPECT_EQ(fam().st->m_spi_speed, c.after);
    EXPECT_EQ(r.rec->used_count, 0);
  }
  // A clock at 1 MHz is not lowered further; after five checks none is made.
  ic_5702_state_reset();
  bound(0x5702);
  // Set after binding, straight in the family state, with a chip limit below it, so the error
  // persists while the driver is already at its lowest clock.
  m_5702.m_spi_speed = 1000000;
  chip->scene().max_clock_hz = 500000;
  Record r(72, 128, 8);
  EXPECT_EQ(g_device->ops.read_sensor_data(r.rec, 0), -1);
  EXPECT_EQ(m_5702.m_spi_speed, 1000000u);
  chip->scene().max_clock_hz = 6000000;
  for (int i = 0; i < 6; ++i) {
    chip->transcript().clear();
    ASSERT_EQ(g_device->ops.read_sensor_data(r.rec, i), 0);
    // The failed capture above was the first check, so the loop sees only four more: i = 0 to 3
    // read the error word, which makes five, and i = 4 and 5 do not.
    EXPECT_EQ(chip->transcript().count("cmdr 12"), i < 4 ? 1u : 0u) << i;
  }
}

TEST_F(IcTest, CaptureArgumentsAndGeometry) {
  bound(0x5702);
  EXPECT_EQ(g_device->ops.read_sensor_data(nullptr, 0), -22);
  Record wrong(24, 16);
  EXPECT_EQ(g_device->ops.read_sensor_data(wrong.rec, 0), -22);
  Record r(72, 128, 2);
  // The record has room for two frames, so index 2 is the first one out of range.
  EXPECT_EQ(g_device->ops.read_sensor_data(r.rec, 2), -22);
  EXPECT_EQ(chip->transcript().count("frame"), 0u);
  // Each refusal resets the MCU.
  EXPECT_EQ(chip->transcript().count("cmdw 05"), 3u);
  // Index 1 with one frame counted captures frame 1.
  r.rec->used_count = 0;
  EXPECT_EQ(g_device->ops.read_sensor_data(r.rec, 1), 0);
  // The count becomes index + 1, not the old count plus one: it was 0 and a capture into index 1
  // makes it 2.
  EXPECT_EQ(r.rec->used_count, 2);
}

TEST_F(IcTest, NavigationBursts) {
  struct Case {
    uint8_t capacity;
    std::vector<Fault> faults;
    int result;
    uint8_t frames;
    bool reset_after;
  };
  const Case cases[] = {
      {1, {}, 0, 1, true},
      {0, {}, 0, 0, false},
      {5, {}, 0, 5, true},
      // The chip reports a reset while the driver waits for the second frame.
      {5, {{"cmdr 11", FaultKind::answer, 0, {0x00, 0x20}}}, -1, 1, false},
  };
  for (uint16_t id : {0x5702, 0x5721}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << id << std::dec << " capacity " << int(c.capacity));
      bound(id, {}, finger_scene());
      ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_NAVIGATION), 0);
      for (const Fault& f : c.faults) chip->add_fault(f);
      // Laid out as a 4-byte header, the frames of 48 x 48 = 2304 bytes, and 16 guard bytes.
      // Capacity 0 still gets room for one frame, so a stray write lands in the buffer and is
      // seen. The fill also puts 0xA5 into `count`, so the expected 0 must come from the driver.
      std::vector<uint8_t> mem(4 + 2304 * size_t(c.capacity ? c.capacity : 1) + 16, 0xA5);
      auto* rec = reinterpret_cast<vx_nav_data_t*>(mem.data());
      rec->cols = 48;
      rec->rows = 48;
      rec->capacity = c.capacity;
      chip->transcript().clear();
      EXPECT_EQ(g_device->ops.get_nav_data(rec), c.result);
      EXPECT_EQ(rec->count, c.frames);
      EXPECT_EQ(chip->transcript().count("frame 2304"), c.frames);
      // This is the index of the burst's first frame. With capacity 0 there is none, the index
      // lies past the end, and the reset search below finds nothing, as that row expects.
      const size_t last = chip->transcript().find("frame");
      const bool reset = chip->transcript().find(id == 0x5721 ? "cmd 05" : "cmdw 05", last) <
                         chip->transcript().ops().size();
      EXPECT_EQ(reset, c.reset_after);
      // Nothing written behind the frames.
      for (size_t i = 4 + 2304 * size_t(c.frames); i < mem.size(); ++i) ASSERT_EQ(mem[i], 0xA5) << i;
      // Frames are read at 5 MHz, the clock is restored at the end.
      if (c.frames) {
        EXPECT_EQ(chip->transcript().ops()[last].hz, 5000000u);
      }
      EXPECT_EQ(g_spi_speed, fam().st->m_spi_speed);
    }
  }
  // A record whose frames are not 48 x 48 is refused before any traffic.
  std::vector<uint8_t> mem(4 + 32 * 32, 0);
  auto* rec = reinterpret_cast<vx_nav_data_t*>(mem.data());
  rec->cols = 32;
  rec->rows = 32;
  rec->capacity = 1;
  chip->transcript().clear();
  EXPECT_EQ(g_device->ops.get_nav_data(rec), -22);
  // Unlike `read_sensor_data`, which resets the MCU on a bad argument, this refusal sends nothing
  // at all.
  EXPECT_TRUE(chip->transcript().ops().empty());
}

TEST_F(IcTest, NavigationFramesComeBackThroughTheFrameworksDescrambling) {
  // The 5705 runs through the 5702 family's code but has its own id, so it is covered separately.
  for (uint16_t id : {0x5702, 0x5705, 0x5721}) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    sensorhost::Scene scene = finger_scene();
    scene.noise = 0;
    bound(id, {}, scene);
    ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_NAVIGATION), 0);
    std::vector<uint8_t> mem(4 + 2304 * 3, 0);
    auto* rec = reinterpret_cast<vx_nav_data_t*>(mem.data());
    rec->cols = rec->rows = 48;
    rec->capacity = 3;
    ASSERT_EQ(g_device->ops.get_nav_data(rec), 0);
    ASSERT_EQ(rec->count, 3);
    // The framework descrambles each frame (the chip sends them one at a time).
    AlgoPool pool;
    const std::vector<uint8_t> want = chip->scene().signal(0, 48, 48);
    for (int f = 0; f < 3; ++f) {
      uint8_t* frame = vx_nav_data_frame(rec, f);
      std::vector<uint8_t> out(2304, 0);
      // Each frame is descrambled from its own start; one pass over all three would not match how
      // the chip sent them. The call returns 1 on success.
      ASSERT_EQ(cv_cryption_data(frame, 2304, out.data(), 2304, g_device->nav_bits,
                                 g_device->module_id),
                1);
      EXPECT_EQ(out, want) << "frame " << f;
    }
  }
}

// Turns a register table into the text the transcript uses, so the two can be compared with
// `diff`. Entries with flag 1 are mask writes and show no value. `n` must not exceed the table's
// length, which is not checked.
Names list_names(const ic57_reg_entry* list, int n) {
  Names out;
  for (int i = 0; i < n; ++i) {
    char b[32];
    if (list[i].flag == 1)
      snprintf(b, sizeof b, "mask %04X", list[i].address);
    else
      snprintf(b, sizeof b, "wreg %04X=%02X", list[i].address, list[i].value);
    out.push_back(b);
  }
  return out;
}

TEST_F(IcTest, TestImagesPlayTheBadPointLists) {
  struct Case {
    uint16_t id;
    uint8_t version;
    int kind;
    const char* level;
    // Built from the same tables the drivers declare, so the loop proves that a list is played
    // completely and in order, not that its contents are right. The literal entries checked before
    // the loop pin some of the contents.
    Names list;
  };
  const Case cases[] = {
      {0x5702, 0, 2, "wreg 28A7=00", list_names(ic_5702_badpoint_list, 28)},
      {0x5702, 0, 3, "wreg 28A7=0C", list_names(ic_5702_badpoint_list, 28)},
      {0x5705, 0, 2, "wreg 28A7=32", list_names(ic_5705_badpoint_list, 19)},
      {0x5705, 0, 3, "wreg 28A7=3E", list_names(ic_5705_badpoint_list, 19)},
      {0x5721, 4, 2, "wreg 28A7=00", list_names(ic_5721_badpoint_list_D, 31)},
      {0x5721, 5, 3, "wreg 28A7=0C", list_names(ic_5721_badpoint_list_E, 35)},
  };
  // The lists as written down from the tables (first and last entries).
  EXPECT_EQ(list_names(ic_5702_badpoint_list, 28).front(), "wreg 2882=35");
  EXPECT_EQ(list_names(ic_5702_badpoint_list, 28).back(), "wreg 2102=01");
  EXPECT_EQ(list_names(ic_5705_badpoint_list, 19)[1], "wreg 2880=47");
  EXPECT_EQ(list_names(ic_5721_badpoint_list_D, 31)[8], "mask 4000");
  EXPECT_EQ(list_names(ic_5721_badpoint_list_E, 35)[20], "mask 4000");
  EXPECT_EQ(list_names(ic_5721_badpoint_list_E, 35).back(), "wreg 2531=00");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id << std::dec << " kind " << c.kind);
    McuConfig cfg;
    // This OTP byte selects the list on the 5721: 4 plays list D and 5 plays list E.
    cfg.otp[0x10] = c.version;
    sensorhost::Scene s;
    // Pixel 5 is dead and its neighbour 6 is not; the brightness checks at the end compare these
    // two.
    s.dead = {5, 700};
    bound(c.id, cfg, s);
    Record r(g_device->cols, g_device->rows);
    ASSERT_EQ(g_device->ops.get_test_image(c.kind, r.rec, 1, nullptr), 0) << console;
    // Starts at the level write, which depends on the kind: kind 3 is 0C above kind 2, as in 00
    // and 0C, or 32 and 3E on the 5705. It ends where the capture begins to read registers.
    Names got = between(chip->transcript(), c.level, "rreg 2882");
    ASSERT_FALSE(got.empty());
    // Removes the level write itself, which is not part of the list.
    got.erase(got.begin());
    if (c.id == 0x5721) {
      // The area-detect configuration follows the list (then the capture clears the interrupts).
      const Names area = {"wreg 2103=00", "wreg 2104=5F", "wreg 2105=00", "wreg 2106=0B",
                          "wreg 2102=01"};
      Names want = c.list;
      want.insert(want.end(), area.begin(), area.end());
      want.insert(want.end(), {"wreg 2874=01", "wreg 2904=01", "wreg 2505=01", "wreg 280E=00"});
      EXPECT_EQ(sensorhost::diff(want, got), "");
    } else {
      Names want = c.list;
      want.push_back("wreg 2904=01");
      EXPECT_EQ(sensorhost::diff(want, got), "");
    }
    // Test frames are read at 2 MHz; the responsive pixels read high at kind 2.
    EXPECT_EQ(chip->transcript().ops()[chip->transcript().find("frame")].hz, 2000000u);
    AlgoPool pool;
    const std::vector<uint16_t> px =
        descrambled(vx_sensor_data_frame(r.rec, 0), size_t(g_device->cols) * g_device->rows, c.id);
    EXPECT_GT(px[6], c.kind == 2 ? 800 : 200);
    EXPECT_LT(px[6], c.kind == 2 ? 1000 : 400);
    // The dead pixel stays low at both levels, while pixel 6 follows the level, so a test image
    // tells the two apart.
    EXPECT_LT(px[5], 150);
  }
  // Other kinds capture nothing.
  Record r(g_device->cols, g_device->rows);
  chip->transcript().clear();
  EXPECT_EQ(g_device->ops.get_test_image(1, r.rec, 1, nullptr), 0);
  EXPECT_EQ(chip->transcript().count("frame"), 0u);
}

TEST_F(IcTest, HealthCheck) {
  McuConfig cfg;
  // Any word other than 0000 and FFFF will do; those two are what the faults below answer with.
  cfg.id_word = 0x1234;
  bound(0x5702, cfg);
  EXPECT_EQ(g_device->ops.check_alive(), 0);
  // Spoils a single read, yet the check still reports -105.
  chip->add_fault({"cmdr 30", FaultKind::answer, 0, {0xFF, 0xFF}, 0, 1});
  EXPECT_EQ(g_device->ops.check_alive(), -105);
  // Covers both checks so far, the healthy one included, because the transcript is not cleared
  // between them.
  EXPECT_EQ(chip->transcript().count("cmdr 30"), 3u);
  chip->clear_faults();
  chip->add_fault({"cmdr 30", FaultKind::answer, 0, {0x00, 0x00}});
  chip->transcript().clear();
  EXPECT_EQ(g_device->ops.check_alive(), -105);
  // With every read spoiled, one check gives up after four.
  EXPECT_EQ(chip->transcript().count("cmdr 30"), 4u);
}

TEST_F(IcTest, PowerModes) {
  for (uint16_t id : {0x5702, 0x5721}) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    bound(id);
    const bool f21 = id == 0x5721;
    ASSERT_EQ(g_device->ops.config_power_mode(2), 0);
    EXPECT_EQ(sensorhost::diff(f21 ? Names{"cmdr 40", "wreg 280A=02", "wreg 2809=83", "cmd 07"}
                                   : Names{"cmdr 40", "wreg 280A=02", "wreg 2809=83", "cmdw 07 00"},
                               names()),
              "");
    chip->transcript().clear();
    // A status with 84 in its third byte makes the driver refuse power mode 2: it returns -16 and
    // resets the MCU before any of the mode's registers is written.
    chip->add_fault({"cmdr 40", FaultKind::answer, 0, {0x00, 0x00, 0x84}});
    EXPECT_EQ(g_device->ops.config_power_mode(2), -16);
    EXPECT_EQ(chip->transcript().count(f21 ? "cmd 05" : "cmdw 05"), 1u);
    EXPECT_EQ(chip->transcript().count("wreg 280A"), 0u);
    chip->transcript().clear();
    EXPECT_EQ(g_device->ops.config_power_mode(1), 0);
    EXPECT_TRUE(chip->transcript().ops().empty());
    // The status fault is still active, but waking up does not read the status, so the call
    // succeeds.
    EXPECT_EQ(g_device->ops.config_power_mode(0), 0);
    EXPECT_EQ(names(), Names{f21 ? "cmd 08" : "cmdw 08 00"});
  }
}

TEST_F(IcTest, AnMcuThatResetsByItselfComesBack) {
  McuConfig cfg;
  bound(0x5702, cfg);
  // Set relative to the chip's own time, 1 ms ahead; the 2 ms sleep then carries the virtual clock
  // past it without any bus traffic.
  chip->config().self_reset_at_ns = int64_t(chip->since_start_ns() + 1000000);
  vx_util_msleep(2);
  uint32_t state = 0;
  ASSERT_EQ(g_device->ops.query_device_status(&state), 0);
  EXPECT_EQ(state, VX_DEVICE_STAT_RESET);
  // The firmware is gone with the reset: the mode request loads it again.
  ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_WAIT_TOUCH), 0);
  EXPECT_EQ(chip->transcript().count("bufw 0000"), 1u);
  // The reset is reported once; after the reload the status has nothing more to tell.
  ASSERT_EQ(g_device->ops.query_device_status(&state), 0);
  EXPECT_EQ(state, VX_DEVICE_STAT_UNDEF);
}

TEST_F(IcTest, FingerStatus) {
  for (uint16_t id : {0x5702, 0x5705, 0x5721}) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    bound(id, {}, finger_scene());
    // A value no answer uses, so a call that leaves `st` unwritten is caught.
    uint8_t st = 7;
    ASSERT_EQ(g_device->ops.get_finger_status(1, &st), 0);
    EXPECT_EQ(st, 1);
    // An empty timeline is a sensor without a finger, changed under the running driver without a
    // new bind.
    chip->scene().timeline.clear();
    ASSERT_EQ(g_device->ops.get_finger_status(1, &st), 0);
    EXPECT_EQ(st, 2);
    // Twenty undecided passes report 0, not the last answer.
    chip->add_fault({"rreg 2506", FaultKind::answer, 0, {0x00}});
    chip->transcript().clear();
    st = 1;
    ASSERT_EQ(g_device->ops.get_finger_status(1, &st), 0);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(chip->transcript().count("rreg 2506"), 20u);
    chip->clear_faults();
    // The quick check reads the MCU's mode code: below 9 the finger left.
    ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_IDLE), 0);
    ASSERT_EQ(g_device->ops.get_finger_status(0, &st), 0);
    EXPECT_EQ(st, 2);
    ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_WAIT_TOUCH), 0);
    ASSERT_EQ(g_device->ops.get_finger_status(0, &st), 0);
    // The scene has had no finger since the timeline was cleared, so this 1 comes from the mode
    // code alone and says nothing about a real touch.
    EXPECT_EQ(st, 1);
  }
}

TEST_F(IcTest, SmallSlots) {
  bound(0x5702);
  uint16_t v = 0;
  EXPECT_EQ(g_device->ops.get_material_value(&v), 0);
  EXPECT_EQ(v, 0x200);
  EXPECT_EQ(g_device->ops.set_material_value(5), 0);
  EXPECT_EQ(g_device->ops.init_image_agc(nullptr), -22);
  // The values sit in the even bytes. The first three are packed into one register, 0xA0 + 0x04 +
  // 0x03 = 0xA7, and bytes 8, 10 and 12 each go to a register of their own.
  const uint8_t agc[14] = {0x0A, 0, 0x01, 0, 0x03, 0, 0, 0, 0x44, 0, 0x55, 0, 0x66, 0};
  EXPECT_EQ(g_device->ops.init_image_agc(agc), 0);
  // The next scan sets them: 0xA << 4 | 1 << 2 | 3.
  ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_SCAN), 0);
  EXPECT_EQ(sensorhost::diff({"wreg 2882=A7", "wreg 2161=44", "wreg 2163=55", "wreg 2892=66"},
                             between(chip->transcript(), "wreg 2882", "cmdw 3A")),
            "");
  // The 5702 leaves these two slots null, so code that calls through the table has to test them
  // first.
  EXPECT_EQ(g_device->ops.reflesh_base, nullptr);
  EXPECT_EQ(g_device->ops.get_touch_info, nullptr);
  // A capture records the AGC registers and keeps them for the next scan.
  Record r(72, 128);
  ASSERT_EQ(g_device->ops.read_sensor_data(r.rec, 0), 0);
  // The capture reads the registers back and unpacks them, so 0xA7 becomes 0x0A, 0x01 and 0x03
  // again in the layout `init_image_agc` takes.
  EXPECT_EQ(r.rec->agc[0], 0x0A);
  EXPECT_EQ(r.rec->agc[2], 0x01);
  EXPECT_EQ(r.rec->agc[4], 0x03);
  EXPECT_EQ(r.rec->agc[8], 0x44);
  EXPECT_EQ(r.rec->agc[12], 0x66);
  EXPECT_EQ(memcmp(m_5702.m_private_agc, r.rec->agc, 14), 0);
}

}  // namespace
