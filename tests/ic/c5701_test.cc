// The 5701/5711 driver on the simulated chip: verified register writes,
// modes, state, capture, navigation with its histogram gates, health check,
// power modes and INIT_DEVICE.
#include <memory>

#include "ic_5701.h"
#include "ic_fixture.h"
#include "pool_util.h"
#include "sensorhost/chip5701.h"
#include "sensorhost/codec.h"

namespace {

using sensorhost::Chip5701Config;
using sensorhost::FaultKind;
using Names = std::vector<std::string>;

// Runs the driver against a simulated Chip5701 and judges it by return codes, by device fields and
// by the chip's transcript of bus transfers. A test normally calls bound(), which attaches a chip,
// initialises the device and empties the transcript, so that the names and counts read afterwards
// belong to the test's own calls. Faults and settings changed on the chip then steer the answers
// the driver sees. The configuration is synchronised in SetUp because device initialisation
// refuses to run without it.
class Ic5701Test : public TaTest {
 protected:
  void SetUp() override {
    TaTest::SetUp();
    ic_5701_state_reset();
    ASSERT_EQ(vx_config_sync(config.raw.data()), 0);
  }
  // Detaches the chip before the fixture lets go of it, and clears the family's state before the
  // base class tears down the rest.
  void TearDown() override {
    sensorhost::attach(nullptr);
    chip.reset();
    ic_5701_state_reset();
    TaTest::TearDown();
  }
  // Attaches a chip without initialising the device, for tests that run or expect to fail the
  // initialisation themselves. The reference is to the chip held by the fixture, which the next
  // call replaces.
  sensorhost::Chip5701& put(uint16_t id, Chip5701Config cfg = {}, sensorhost::Scene scene = {}) {
    chip = std::make_shared<sensorhost::Chip5701>(id, std::move(scene), cfg);
    sensorhost::attach(chip);
    return *chip;
  }
  // Initialisation must pass without a protocol violation before its transfers are cleared, so a
  // later violation comes from the test's own steps.
  void bound(uint16_t id, Chip5701Config cfg = {}, sensorhost::Scene scene = {}) {
    put(id, cfg, std::move(scene));
    ASSERT_EQ(vx_device_init(&id), 0) << console;
    ASSERT_TRUE(chip->violations().empty()) << chip->violations().front();
    chip->transcript().clear();
  }
  // With the default empty prefix the whole transcript comes back in order, wakes included.
  Names names(std::string_view prefix = "") { return chip->transcript().names(prefix); }

  ConfigBytes config;
  std::shared_ptr<sensorhost::Chip5701> chip;
  AlgoPool pool;  // the navigation burst descrambles its frames
};

// A write is followed by a read of register 10, whose sum tells the driver whether the chip took
// the bytes.
TEST_F(Ic5701Test, VerifiedRegisterWrite) {
  bound(0x5701);
  ASSERT_EQ(ic_5701_write_register(0x0029, 0x1234), 0);
  EXPECT_EQ(names(), (Names{"wake", "wreg 0029=1234", "wake", "rreg 000A 2"}));
  // The frame as sent: header, length 2, value high byte first.
  const auto& w = chip->transcript().ops()[1].tx;
  EXPECT_EQ(w, (std::vector<uint8_t>{0x58, 0xA7, 0x00, 0x00, 0x29, 0x00, 0x02, 0x12, 0x34}));
  // Register 10 read 0x170 = 0x101 + 0x00 + 0x29 + 0x12 + 0x34.
  const auto& r = chip->transcript().ops()[3];
  EXPECT_EQ(r.rx[8], 0x01);
  EXPECT_EQ(r.rx[9], 0x70);
  // Three mismatches are retried, a fourth fails the write.
  chip->config().bad_sums = 3;
  // Three wrong sums followed by a right one make four writes: the first and three retries.
  chip->transcript().clear();
  EXPECT_EQ(ic_5701_write_register(0x0029, 0x1234), 0);
  EXPECT_EQ(chip->transcript().count("wreg 0029"), 4u);
  chip->config().bad_sums = 4;
  EXPECT_EQ(ic_5701_write_register(0x0029, 0x1234), -104);
  // The trigger and the reset register are written without the check.
  chip->transcript().clear();
  // Any check of these two writes would show up as a read of register 10, which is counted below.
  EXPECT_EQ(ic_5701_write_register(0x40, 0x5A5A), 0);
  EXPECT_EQ(ic_5701_write_register(0x80, 0x22), 0);
  EXPECT_EQ(chip->transcript().count("rreg 000A"), 0u);
}

// 600 bytes go out as 256 + 256 + 88 after a single wake. All three blocks name address 0100; it
// does not advance with the data.
TEST_F(Ic5701Test, LongWritesSplitWithTheSameStartAddress) {
  bound(0x5701);
  std::vector<uint8_t> data(600, 0x11);
  ASSERT_EQ(ic_5701_write_buffer(0x0100, data.data(), 600), 0);
  EXPECT_EQ(names(), (Names{"wake", "wbuf 0100 256", "wbuf 0100 256", "wbuf 0100 88"}));
  // 256 data bytes plus the 7 bytes of header, address and length give 263.
  EXPECT_EQ(chip->transcript().ops()[1].tx.size(), 263u);
}

TEST_F(Ic5701Test, StateRegisterGivesDeviceStates) {
  struct Case {
    uint16_t word;
    uint32_t state;
  };
  const Case cases[] = {{0x00, VX_DEVICE_STAT_IDLE},         {0x10, VX_DEVICE_STAT_RESET},
                        {0x21, VX_DEVICE_STAT_IMAGE_BUSY},   {0x22, VX_DEVICE_STAT_IMAGE_READY},
                        {0x23, VX_DEVICE_STAT_FINGER_BUSY},  {0x24, VX_DEVICE_STAT_FINGER_OK},
                        {0x25, VX_DEVICE_STAT_FINGER_TOUCHED}, {0x26, VX_DEVICE_STAT_FINGER_LEFT},
                        {0x50, VX_DEVICE_STAT_NAVIGATED_KEY}, {0x51, VX_DEVICE_STAT_NAVIGATED_U},
                        {0x52, VX_DEVICE_STAT_NAVIGATED_D},  {0x53, VX_DEVICE_STAT_NAVIGATED_R},
                        {0x54, VX_DEVICE_STAT_NAVIGATED_L},  {0x55, VX_DEVICE_STAT_UNDEF}};
  bound(0x5701);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word);
    chip->clear_faults();
    // The planted answer carries the word high byte first. Faults are cleared for each case so
    // that the previous word cannot answer again.
    chip->add_fault({"rreg 0004", FaultKind::answer, 0, {uint8_t(c.word >> 8), uint8_t(c.word)}});
    // Starts at 99 so that the query has to store its result, not just return 0.
    uint32_t st = 99;
    ASSERT_EQ(g_device->ops.query_device_status(&st), 0);
    EXPECT_EQ(st, c.state);
  }
}

// Mode 12, which has no entry of its own, is written as 0000 just like IDLE. IDLE, EXIT and mode
// 12 are the cases that do not go on to read register 9.
TEST_F(Ic5701Test, ModesWriteTheModeRegister) {
  struct Case {
    int mode;
    const char* write;
    bool low_power;  // asks for the low-power wait state after
  };
  const Case cases[] = {{VX_DEVICE_MODE_IDLE, "wreg 0003=0000", false},
                        {VX_DEVICE_MODE_WAIT_AND_SCAN, "wreg 0003=0002", true},
                        {VX_DEVICE_MODE_WAIT_TOUCH, "wreg 0003=0004", true},
                        {VX_DEVICE_MODE_WAIT_LEAVE, "wreg 0003=0005", true},
                        {VX_DEVICE_MODE_CHECK_FINGER, "wreg 0003=0003", true},
                        {VX_DEVICE_MODE_SCAN, "wreg 0003=0083", true},
                        {VX_DEVICE_MODE_NAVIGATION, "wreg 0003=0010", true},
                        {VX_DEVICE_MODE_EXIT, "wreg 0003=00F0", false},
                        {12, "wreg 0003=0000", false}};
  bound(0x5701);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    chip->transcript().clear();
    ASSERT_EQ(g_device->ops.config_device_mode(c.mode), 0);
    // The filtered list must equal one name, so a second mode write would fail here as well as a
    // wrong value.
    EXPECT_EQ(names("wreg 0003"), Names{c.write});
    EXPECT_EQ(chip->transcript().count("rreg 0009"), c.low_power ? 1u : 0u);
  }
  EXPECT_EQ(g_device->device_mode, 0);  // this family never writes it
  // A mode write whose check fails four times: no device.
  chip->config().bad_sums = 1000;
  chip->transcript().clear();
  EXPECT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_IDLE), -107);
  // The mode change tries a checked write four times, and each of those sends the register up to
  // four times: 4 * 4 = 16. The caller gets -107 in place of the -104 of a single write.
  EXPECT_EQ(chip->transcript().count("wreg 0003"), 16u);
}

// Two faults are told apart by their codes: -106 for a counter that stands still and -105 for a
// wrong pattern.
TEST_F(Ic5701Test, HealthCheck) {
  bound(0x5701);
  // Gives the counter time to move on from the value seen before, without which a healthy chip
  // could look frozen.
  vx_util_msleep(2);
  EXPECT_EQ(g_device->ops.check_alive(), 0);
  // The counter did not move: three tries about 1 ms apart.
  chip->config().counter_frozen = true;
  const uint64_t t0 = l4host::clock::now_ns();
  EXPECT_EQ(g_device->ops.check_alive(), -106);
  const uint64_t spent = l4host::clock::now_ns() - t0;
  // Three waits of about 1 ms put the total at 3 ms or a little more; the upper limit of 4 ms
  // rules out a fourth.
  EXPECT_GE(spent, 3000000u);
  EXPECT_LT(spent, 4000000u);
  // It succeeds as soon as the counter moves again.
  chip->config().counter_frozen = false;
  vx_util_msleep(2);
  EXPECT_EQ(g_device->ops.check_alive(), 0);
  chip->config().pattern = 0x1234;
  EXPECT_EQ(g_device->ops.check_alive(), -105);
}

TEST_F(Ic5701Test, PowerModes) {
  bound(0x5701);
  // Mode 1 needs the low-power wait state (0xFA55 in register 9).
  ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_IDLE), 0);
  // Without a planted answer register 9 does not hold 0xFA55, so the mode is refused.
  EXPECT_EQ(g_device->ops.config_power_mode(1), -1);
  chip->add_fault({"rreg 0009", FaultKind::answer, 0, {0xFA, 0x55}, 0, 1});
  EXPECT_EQ(g_device->ops.config_power_mode(1), 0);
  // Mode 2 asks for low power and needs 0 or 0xFA56 in register 11.
  EXPECT_EQ(g_device->ops.config_power_mode(2), 0);
  // Limited to one read, so this answer is used up before the next one for the same register is
  // added.
  chip->add_fault({"rreg 000B", FaultKind::answer, 0, {0x00, 0x00}, 0, 1});
  EXPECT_EQ(g_device->ops.config_power_mode(2), 0);
  chip->add_fault({"rreg 000B", FaultKind::answer, 0, {0x12, 0x34}, 0, 1});
  EXPECT_EQ(g_device->ops.config_power_mode(2), -1);
  EXPECT_EQ(g_device->ops.config_power_mode(0), 0);
}

// Follows one frame from the AGC setting through the scan into a record, then descrambles a copy
// to see that it holds a real picture.
TEST_F(Ic5701Test, CaptureReadsTheFrameMemoryInPlace) {
  bound(0x5701, {}, finger_scene());
  // Seven 16-bit values, low byte first: 1 to 7.
  const uint8_t agc[14] = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0};
  ASSERT_EQ(g_device->ops.init_image_agc(agc), 0);
  ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_SCAN), 0);
  // Leaves the scan time to finish before the frame is read.
  vx_util_msleep(10);
  vx_sensor_data_t* rec = vx_sensor_data_new(96, 96, 2);
  ASSERT_NE(rec, nullptr);
  // Fills the seventh AGC value with other bytes, so the check for 7 below passes only if the
  // capture overwrites them.
  rec->agc[12] = 0x77;
  rec->agc[13] = 0x88;
  chip->transcript().clear();
  ASSERT_EQ(g_device->ops.read_sensor_data(rec, 0), 0);
  EXPECT_EQ(rec->used_count, 1);
  // Register 21 gets 0x2400 = 9216, the 96 * 96 pixels; at two bytes each that is the transfer of
  // 18432 bytes. The write to register 40 has no sum check, so the data follows it directly.
  const Names head = {"wake", "wreg 0020=0000", "wake", "rreg 000A 2", "wake", "wreg 0021=2400",
                      "wake", "rreg 000A 2", "wake", "wreg 0040=5A5A", "data 18432", "wake", "cmd 01"};
  const Names got = names();
  // Only the opening 13 entries are compared; what follows the first command is left open.
  EXPECT_EQ(sensorhost::diff(head, Names(got.begin(), got.begin() + long(head.size()))), "");
  EXPECT_EQ(chip->transcript().ops()[chip->transcript().find("data")].hz, 6000000u);
  // The AGC record of the capture is what the scan was set to.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(vx_agc_get(rec->agc, i), i + 1) << i;
  // The frame descrambled is the scene's window (10-bit pixels of a finger).
  std::vector<uint16_t> px(vx_sensor_data_frame(rec, 0), vx_sensor_data_frame(rec, 0) + 96 * 96);
  // The length is in bytes while px counts 16-bit pixels, hence the factor 2. The chip id selects
  // the descrambling, and 1 means success.
  ASSERT_EQ(cv_invciper_data(px.data(), 96 * 96 * 2, int32_t(int16_t(0x5701))), 1);
  int high = 0;
  for (uint16_t v : px) {
    EXPECT_LE(v, 1023);
    high += v > 100;
  }
  // More than 1000 of the 9216 pixels must exceed 100, which a blank frame would not reach.
  EXPECT_GT(high, 1000);
  // A record of another geometry is refused.
  vx_sensor_data_t* wrong = vx_sensor_data_new(24, 16, 1);
  // The record's size has to match the chip's 96 by 96 pixels; 24 by 16 gives -22.
  EXPECT_EQ(g_device->ops.read_sensor_data(wrong, 0), -22);
  vx_sensor_data_free(&wrong);
  vx_sensor_data_free(&rec);
  EXPECT_TRUE(chip->violations().empty());
}

// One burst: the frames sent, the room in the record, and the number of frames the driver should
// report.
struct NavCase {
  const char* what;
  std::vector<uint8_t> levels;  // the grey value of each uniform frame the chip sends
  uint8_t capacity;
  uint8_t frames;
};

// Dark frames alone are stored until 11 are held. Once a bright frame has come, the next dark one
// ends the burst and is not counted: 150, 150, 30 gives 2, while 30, 30, 150, 30 gives 3 because
// the dark frames before the finger do count. Middle frames neither end the burst nor are dropped,
// so four of level 80 fill a capacity of 3.
TEST_F(Ic5701Test, NavigationHistogramGates) {
  // Middle levels below 50 are dark, 101 and above bright.
  const NavCase cases[] = {
      {"dark frames only", std::vector<uint8_t>(14, 30), 30, 11},
      {"bright then dark", {150, 150, 30, 150}, 30, 2},
      {"middle band counts to capacity", {80, 80, 80, 80}, 3, 3},
      {"dark before a finger counts", {30, 30, 150, 30}, 30, 3},
  };
  for (const NavCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left in the driver, so each burst starts from the same state.
    ic_5701_state_reset();
    bound(0x5701, {}, finger_scene());
    ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_NAVIGATION), 0);
    // Frame i of the burst is a uniform frame, scrambled as the chip sends it.
    for (size_t i = 0; i < c.levels.size(); ++i) {
      // 2304 bytes are one frame of 48 by 48. It is scrambled first because the driver descrambles
      // what it reads; sent plain, it would no longer be uniform when the histogram is taken.
      std::vector<uint8_t> f(2304, c.levels[i]);
      sensorhost::scramble(f.data(), f.size(), 0x5701);
      // Passes over the first i frame transfers and answers the next one only, which puts level i
      // at position i of the burst.
      chip->add_fault({"data 2304", FaultKind::answer, 0, f, int(i), 1});
    }
    // Four bytes of record head, the frames, and 8 spare bytes; for a capacity of 30 that is 4 +
    // 69120 + 8 = 69132.
    std::vector<uint8_t> mem(4 + 2304 * size_t(c.capacity) + 8, 0);
    auto* rec = reinterpret_cast<vx_nav_data_t*>(mem.data());
    rec->cols = rec->rows = 48;
    rec->capacity = c.capacity;
    chip->transcript().clear();
    EXPECT_EQ(g_device->ops.get_nav_data(rec), 0);
    EXPECT_EQ(rec->count, c.frames);
    // The burst ends in EXIT mode.
    EXPECT_EQ(names("wreg 0003").back(), "wreg 0003=00F0");
  }
}

// The two ids read navigation frames from different offsets. The case also checks both ends of the
// capacity: one frame must not spill over, and none must cause no data transfer.
TEST_F(Ic5701Test, NavigationOffsetsAndEdges) {
  struct Case {
    uint16_t id;
    const char* offset;
  };
  const Case cases[] = {{0x5701, "wreg 0020=0900"}, {0x5711, "wreg 0020=0C40"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    ic_5701_state_reset();
    bound(c.id, {}, finger_scene());
    ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_NAVIGATION), 0);
    // The 0x5A filling makes a write past the single frame visible in the last 8 bytes, 2308 to
    // 2315.
    std::vector<uint8_t> mem(4 + 2304 + 8, 0x5A);
    auto* rec = reinterpret_cast<vx_nav_data_t*>(mem.data());
    rec->cols = rec->rows = 48;
    rec->capacity = 1;
    chip->transcript().clear();
    EXPECT_EQ(g_device->ops.get_nav_data(rec), 0);
    EXPECT_EQ(rec->count, 1);
    EXPECT_EQ(names("wreg 0020"), Names{c.offset});
    for (size_t i = 4 + 2304; i < mem.size(); ++i) EXPECT_EQ(mem[i], 0x5A);
    // Capacity 0: nothing read.
    rec->capacity = 0;
    chip->transcript().clear();
    EXPECT_EQ(g_device->ops.get_nav_data(rec), 0);
    // The count was 1 from the burst before, so 0 shows that the driver resets it even when it
    // reads no frame.
    EXPECT_EQ(rec->count, 0);
    EXPECT_EQ(chip->transcript().count("data"), 0u);
  }
}

// Kind 1 follows the scene: 1 with the finger on, 2 once it is gone.
TEST_F(Ic5701Test, FingerStatus) {
  bound(0x5701, {}, finger_scene());
  uint8_t st = 9;
  // Kind 0 reports a touching finger without asking the chip.
  ASSERT_EQ(g_device->ops.get_finger_status(0, &st), 0);
  EXPECT_EQ(st, 1);
  EXPECT_TRUE(chip->transcript().ops().empty());
  ASSERT_EQ(g_device->ops.get_finger_status(1, &st), 0);
  EXPECT_EQ(st, 1);
  // Removes the finger from the chip already attached, so no new initialisation is needed between
  // the two answers.
  chip->scene().timeline.clear();
  ASSERT_EQ(g_device->ops.get_finger_status(1, &st), 0);
  EXPECT_EQ(st, 2);
}

// Goes through the INIT_DEVICE command rather than bound(), then checks the device fields filled
// from the chip and the configuration, and last the ways initialisation can fail.
TEST_F(Ic5701Test, InitDeviceHeadFields) {
  struct Case {
    uint16_t id;
    bool lens;
  };
  const Case cases[] = {{0x5701, false}, {0x5711, true}};
  config.u8(51, 1);
  // The configuration was already synchronised in SetUp, so the changed byte has to be
  // synchronised again to take effect.
  ASSERT_EQ(vx_config_sync(config.raw.data()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id);
    vx_device_reset();
    Chip5701Config cfg;
    cfg.lens = c.lens;
    cfg.module_id = 0x0571;
    cfg.cv_id = 0x1234;
    put(c.id, cfg);
    Msg m(VX_CMD_TA_INIT_DEVICE, 2, 0);
    // The message carries the chip id low byte first: 0x5701 goes in as 01, 57.
    m.data()[0] = uint8_t(c.id);
    m.data()[1] = uint8_t(c.id >> 8);
    ASSERT_EQ(vx_cmd_init_device(m.buf.data()), 0) << console;
    EXPECT_EQ(g_device->module_id, 0x0571);
    EXPECT_EQ(g_device->cv_id, 0x1234u);
    EXPECT_EQ(g_device->cols, 96);
    EXPECT_EQ(g_device->rs_rows, 96);
    EXPECT_EQ(g_device->lens, c.lens ? 1 : 0);
    // Lens and coating exclude each other here: the 5701 case has coating 1 and no lens, the 5711
    // case the reverse.
    EXPECT_EQ(g_device->coating, c.lens ? 0 : 1);
    EXPECT_EQ(g_device->self_calibrate, 1);
    EXPECT_EQ(g_device->reserved34, 1);
    EXPECT_EQ(g_device->vendor_id, 0xFFFF);
    // Matches the largest write frame, 256 data bytes plus 7.
    EXPECT_EQ(g_stpacksize[VX_STPACK_WRITE], 263);
    EXPECT_EQ(g_device->ops.get_test_image, nullptr);
    EXPECT_EQ(g_device->ops.recfg_int_mode, nullptr);
    // The bad point check accepts a null buffer and sets the length to 0, replacing the 77.
    int32_t len = 77;
    EXPECT_EQ(g_device->ops.badpoint_check(nullptr, &len), 0);
    EXPECT_EQ(len, 0);
    EXPECT_TRUE(chip->violations().empty());
  }
  // An empty bus takes no configuration: no device.
  for (uint16_t id : {0x5701, 0x5711}) {
    // Takes the chip off the bus, so the failure comes from the transfers and must leave no device
    // behind.
    teehost::spi_reset();
    vx_device_reset();
    EXPECT_EQ(vx_device_init(&id), -104);
    EXPECT_EQ(g_device, nullptr);
  }
  // A chip reporting no pixels is not bound.
  Chip5701Config cfg;
  cfg.rows = 0;
  put(0x5701, cfg);
  const uint16_t id = 0x5701;
  EXPECT_EQ(vx_device_init(&id), -22);
  // The chip without pixels is still attached, yet the result changes from -22 to -100: a missing
  // configuration is noticed before the pixel count is looked at.
  vx_config_reset();
  EXPECT_EQ(vx_device_init(&id), -100);
}

}  // namespace
