// The 5741 driver's start-up, modes, capture and navigation on the
// simulated chip.
#include <string.h>

#include <memory>

#include "algorithm/src/pipeline/fp_descramble.h"
#include "ic_5741.h"
#include "ic_fixture.h"
#include "l4host/clock.h"
#include "pool_util.h"
#include "sensorhost/chip5741.h"

namespace {

using sensorhost::Chip5741Config;
using sensorhost::Fault;
using sensorhost::FaultKind;
using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;

// Drives the 5741 driver against a simulated chip and judges it by what the two leave behind: chip
// registers, the transcript of bus operations, the console text and the driver's own globals. A
// test sets up the configuration, puts a chip on the bus and binds it, then calls driver functions
// directly. Driver state lives outside the fixture, so it is reset around each test, and loops
// that bind a new chip per case reset it themselves. Transcript and console accumulate, so a check
// on one step needs them cleared just before that step.
class C5741Test : public TaTest {
 protected:
  void SetUp() override {
    TaTest::SetUp();
    ic_5741_state_reset();
    // The 3 at offset 359 is the sensitivity that ImageHelpers later finds as the 2 in register
    // 0x28B3; change it and that expectation moves too.
    config.u32(359, 3).u32(411, 1);  // every line on the console
    ASSERT_EQ(vx_config_sync(config.raw.data()), 0);
  }
  void TearDown() override {
    // The bus is emptied before the fixture lets go of its pointer, so no later driver call
    // reaches this test's chip.
    sensorhost::attach(nullptr);
    chip.reset();
    ic_5741_state_reset();
    TaTest::TearDown();
  }
  // An edit to config is passed on to the driver here, so call this after changing a value and
  // before the driver call that depends on it. A failing ASSERT in a helper like this one leaves
  // only the helper; the test itself carries on.
  void resync() { ASSERT_EQ(vx_config_sync(config.raw.data()), 0); }
  // Puts a new chip in place of the old one but leaves the driver's state alone. A test that wants
  // a fresh start calls ic_5741_state_reset and vx_device_reset first. Don't keep the returned
  // reference past the next put.
  sensorhost::Chip5741& put(Chip5741Config cfg = {}, sensorhost::Scene scene = {}) {
    chip = std::make_shared<sensorhost::Chip5741>(0x5741, std::move(scene), std::move(cfg));
    sensorhost::attach(chip);
    return *chip;
  }
  // Hands back the result instead of asserting it, because several tests expect start-up to fail:
  // -1 for corrupted code or an empty bus, -100 without a configuration.
  int bind() {
    uint16_t id = 0x5741;
    return vx_device_init(&id);
  }
  // A bound chip; the transcript starts empty afterwards.
  void bound(Chip5741Config cfg = {}, sensorhost::Scene scene = {}) {
    put(std::move(cfg), std::move(scene));
    ASSERT_EQ(bind(), 0) << console;
    no_violations();
    chip->transcript().clear();
  }
  Names names(std::string_view prefix = "") { return chip->transcript().names(prefix); }
  void no_violations() {
    // The streamed message is evaluated only when the assertion fails, so front() is not called on
    // an empty list.
    ASSERT_TRUE(chip->violations().empty()) << chip->violations().front();
  }
  // Searches all text since the last console.clear(), so a line logged by an earlier step,
  // start-up included, also counts as a match.
  bool logged(std::string_view part) { return console.find(part) != std::string::npos; }

  ConfigBytes config;
  std::shared_ptr<sensorhost::Chip5741> chip;
  AlgoPool pool;  // the descrambling calls take their objects from it
};

// A finger on the sensor from `on_ns` to `off_ns` (virtual time since the
// chip was made): a print of bright ridges on a dark ground.
sensorhost::Scene finger(uint64_t on_ns = 0, uint64_t off_ns = 0) {
  // The print is larger than the 80 x 80 sensor, and the ridges slant because each row shifts the
  // pattern by two pixels. At (0,0) the sum is 0, giving 60; at (4,0) it is 4, giving 230; at
  // (0,2) it is again 4, giving 230.
  auto p = std::make_shared<sensorhost::Picture>();
  p->cols = 160;
  p->rows = 200;
  p->pixels.resize(size_t(p->cols) * size_t(p->rows));
  for (int y = 0; y < p->rows; ++y)
    for (int x = 0; x < p->cols; ++x)
      p->pixels[size_t(y) * size_t(p->cols) + size_t(x)] = uint8_t((x + 2 * y) % 9 < 4 ? 60 : 230);
  sensorhost::Scene s;
  s.noise = 0;
  sensorhost::Phase ph;
  ph.at_ns = on_ns;
  ph.finger.on = true;
  ph.finger.print = p;
  ph.finger.x = 12;
  ph.finger.y = 20;
  s.timeline.push_back(ph);
  // Zero means the finger stays. Otherwise a second phase with a default finger, which counts as
  // no finger, follows the first; off_ns should be later than on_ns so that the timeline stays in
  // time order.
  if (off_ns) {
    sensorhost::Phase off;
    off.at_ns = off_ns;
    s.timeline.push_back(off);
  }
  return s;
}

// A raw record of the bound geometry with `frames` frames.
struct Raw {
  vx_sensor_data_t* rec;
  // The geometry is fixed at the 80 x 80 that the bound device reports; a test that needs another
  // size allocates its own record and frees it by hand.
  explicit Raw(int frames = 1) : rec(vx_sensor_data_new(80, 80, uint32_t(frames))) {}
  // Raw owns the record and frees it here, so a test that leaves early through an ASSERT still
  // releases it.
  ~Raw() { vx_sensor_data_free(&rec); }
  // Gives a byte view of one slot. Unpacked, a frame takes 6400 pixels of 2 bytes, 12800 in all,
  // though the read-out delivers only 8000 packed bytes.
  uint8_t* bytes(int i = 0) { return reinterpret_cast<uint8_t*>(vx_sensor_data_frame(rec, i)); }
};
// Lays a navigation record over a plain byte buffer: 4 head bytes, the frames, then 64 guard bytes
// of 0xA5. With capacity 4 and side 48 that is 4 + 4 * 2304 + 64 = 9284 bytes, and the guard
// starts at 9220. rec points into buf, so it is valid only while buf is neither resized nor
// replaced.
struct Nav {
  std::vector<uint8_t> buf;
  vx_nav_data_t* rec;
  explicit Nav(uint8_t capacity, uint8_t side = 48)
      : buf(4 + size_t(capacity) * side * side + 64, 0xA5) {
    // Clears everything except the guard, so the frame count starts at 0 before the head is filled
    // in.
    memset(buf.data(), 0, buf.size() - 64);
    rec = reinterpret_cast<vx_nav_data_t*>(buf.data());
    rec->cols = side;
    rec->rows = side;
    rec->capacity = capacity;
  }
  // Tells whether the driver wrote past the last frame: a changed byte among the 64 behind the
  // record gives false.
  bool guard_ok() const {
    for (size_t i = buf.size() - 64; i < buf.size(); ++i)
      if (buf[i] != 0xA5) return false;
    return true;
  }
};

// ---- start-up --------------------------------------------------------------------

TEST_F(C5741Test, InitDeviceFillsTheHead) {
  Chip5741Config cfg;
  cfg.efuse[3] = 0x95;
  cfg.efuse[2] = 0xC5;
  cfg.efuse[1] = 0x3C;
  cfg.efuse[0] = 0x72;
  config.u8(53, 1);
  resync();
  put(cfg);
  Msg m(VX_CMD_TA_INIT_DEVICE, 2, 0);
  // The payload is the chip id with its low byte first: 0x41, 0x57 is read as 0x5741, the value
  // bind() passes by address. This test goes through the command handler instead of calling
  // vx_device_init itself.
  m.data()[0] = 0x41;
  m.data()[1] = 0x57;
  ASSERT_EQ(vx_cmd_init_device(m.buf.data()), 0) << console;
  no_violations();
  ASSERT_EQ(g_device, &m_fingerprint_device);
  const fingerprint_device& d = *g_device;
  EXPECT_EQ(d.module_id, 0x5741);
  EXPECT_EQ(d.cv_id, 0x3922u);
  EXPECT_EQ(d.coating, 0);
  EXPECT_EQ(d.lens, 1);
  EXPECT_EQ(d.self_calibrate, 1);
  EXPECT_EQ(d.chip_variant, 0);
  EXPECT_EQ(d.image_bits, 10);
  EXPECT_EQ(d.nav_bits, 8);
  EXPECT_EQ(d.vendor_id, 1);  // ADC 0x3E0
  EXPECT_EQ(d.nav_cols, 48);
  EXPECT_EQ(d.nav_rows, 48);
  EXPECT_EQ(d.cols, 80);
  EXPECT_EQ(d.rows, 80);
  EXPECT_EQ(d.algo_rs, 1);
  EXPECT_EQ(d.rs_cols, 96);
  EXPECT_EQ(d.rs_rows, 96);
  // e0 0x72: bits 0-1 = 2, bits 4-6 = 7; e1 0x3C; e2 0xC5: bits 0-2 = 5, bits
  // 6-7 = 3; e3 0x95: bits 0-4 = 0x15, bit 6 = 0.
  EXPECT_EQ(d.serial_number, 2u | 7u << 2 | 0x3Cu << 5 | 5u << 13 | 3u << 16 | 0x15u << 18);
  // The parts add up as 0x1E from e0, 0x780 from e1, 0xA000 and 0x30000 from e2 and 0x540000 from
  // e3. Bit 6 of e3, clear here, would land in bit 23.
  EXPECT_EQ(d.serial_number, 0x57A79Eu);
  // The slots have different function types, so they are cast to void* to let one loop check them
  // all.
  for (auto* slot : {reinterpret_cast<void*>(d.ops.config_device_mode),
                     reinterpret_cast<void*>(d.ops.read_sensor_data),
                     reinterpret_cast<void*>(d.ops.get_nav_data),
                     reinterpret_cast<void*>(d.ops.recfg_int_mode)})
    EXPECT_NE(slot, nullptr);
  // These two slots stay null for this chip, so a caller has to test them before calling through
  // them.
  EXPECT_EQ(d.ops.reflesh_base, nullptr);
  EXPECT_EQ(d.ops.get_touch_info, nullptr);
  // 0x3002 is 12290, the exact size of the firmware frame: 2 lead bytes plus 3 for each of 4096
  // code bytes. A smaller write pack could not hold the download in one piece.
  EXPECT_EQ(g_stpacksize[VX_STPACK_WRITE], 0x3002);
  // The first image check succeeded, so the level is still at its starting 40 percent; each failed
  // check would have added 10.
  EXPECT_EQ(m_5741.m_buffer_precent, 40);
  EXPECT_EQ(m_5741.m_scan_times, 32);
  EXPECT_EQ(chip->scans(), 1);  // the image check captured once
  EXPECT_TRUE(logged("ic_5741_spi_speed_for_image,success"));
}

// The flash id decides which source counts. With an id other than 0 and 0xFFFF, either mark (0xF0
// first or 0x5A second) makes a lens module. Without flash the pin's ADC value decides: 0x300 and
// above means no coating, 0x2FF and below means coating. Two of the no-flash rows keep both marks
// in the head and still expect lens 0, which shows that the marks are then ignored.
TEST_F(C5741Test, ModuleTypeFromFlashOrPin) {
  struct Case {
    const char* what;
    uint16_t flash_id;
    uint8_t head0, head1;
    uint16_t pin_adc;
    int coating;
    int lens;
    uint32_t cv_id;
    bool pin_measured;
  };
  const Case cases[] = {
      {"flash with both marks", 0x1C15, 0xF0, 0x5A, 0x000, 0, 1, 0x3922, false},
      {"flash with the first mark", 0x0001, 0xF0, 0x00, 0x000, 0, 1, 0x3922, false},
      {"flash with the second mark", 0xFFFE, 0x00, 0x5A, 0x000, 0, 1, 0x3922, false},
      {"flash without marks", 0x1C15, 0x12, 0x34, 0x000, 0, 0, 0x3922, false},
      {"no flash (0xFFFF), pin 0x300", 0xFFFF, 0xF0, 0x5A, 0x300, 0, 0, 0x3922, true},
      {"no flash (0), pin 0x3FF", 0x0000, 0xF0, 0x5A, 0x3FF, 0, 0, 0x3922, true},
      {"pin 0x2FF", 0xFFFF, 0, 0, 0x2FF, 1, 0, 0x4751, true},
      {"pin 0x101", 0xFFFF, 0, 0, 0x101, 1, 0, 0x4751, true},
      {"pin 0x100", 0xFFFF, 0, 0, 0x100, 1, 0, 0x4751, true},
      {"pin 0", 0xFFFF, 0, 0, 0x000, 1, 0, 0x4751, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ic_5741_state_reset();
    vx_device_reset();
    // Without this, a line logged by an earlier row would satisfy or break the logged() checks of
    // the next.
    console.clear();
    Chip5741Config cfg;
    cfg.flash_id = c.flash_id;
    cfg.flash_head = {c.head0, c.head1};
    cfg.pin_adc = c.pin_adc;
    put(cfg);
    ASSERT_EQ(bind(), 0) << console;
    no_violations();
    EXPECT_EQ(g_device->coating, c.coating);
    EXPECT_EQ(g_device->lens, c.lens);
    EXPECT_EQ(g_device->cv_id, c.cv_id);
    EXPECT_EQ(m_5741.m_scan_times, c.coating ? 16 : 32);
    // find gives an index below ops().size() only when the operation is present. Either trace, the
    // register write or the log line, counts as proof that the pin was measured.
    const bool measured = chip->transcript().find("wreg 28B5=05") < chip->transcript().ops().size() ||
                          logged("cfgpin cfg_adc");
    EXPECT_EQ(measured, c.pin_measured);
    // True for just one row, the flash whose head carries neither mark; it still binds with result
    // 0 and only logs the error.
    const bool no_marks = c.coating == 0 && c.lens == 0 && !c.pin_measured;
    EXPECT_EQ(logged("# batch production ERROR: No Calibration data! #"), no_marks);
    if (c.pin_measured) {
      EXPECT_TRUE(logged("IC has not flash!"));
    }
  }
}

// Neighbouring values pin the edges: 0x3CD is class 1 but 0x3CC is none, 0x398 is class 5 but
// 0x399 is none, 0x032 is class 2 but 0x033 is none. A value in a gap between classes yields
// 0xFFFF, and start-up still succeeds.
TEST_F(C5741Test, VendorClassesAtTheirBounds) {
  const std::pair<uint16_t, uint16_t> cases[] = {
      {0x3FF, 1}, {0x3CD, 1}, {0x3CC, 0xFFFF}, {0x3A0, 0xFFFF}, {0x399, 0xFFFF},
      {0x398, 5}, {0x29C, 5}, {0x29B, 0xFFFF}, {0x23C, 3},      {0x1C4, 3},
      {0x1C3, 0xFFFF}, {0x12C, 4}, {0x078, 4}, {0x077, 0xFFFF}, {0x033, 0xFFFF},
      {0x032, 2}, {0x000, 2}};
  for (const auto& [adc, cls] : cases) {
    SCOPED_TRACE(adc);
    ic_5741_state_reset();
    vx_device_reset();
    Chip5741Config cfg;
    cfg.vendor_adc = adc;
    put(cfg);
    ASSERT_EQ(bind(), 0);
    EXPECT_EQ(g_device->vendor_id, cls);
  }
}

// Byte 3 is read first, and its bit 7 says whether a serial number is present; only then are the
// other three read, down to byte 0. The number has 24 bits: 5 from e0, 8 from e1, 5 from e2 and 6
// from e3.
TEST_F(C5741Test, SerialNumberFromTheEfuse) {
  struct Case {
    uint8_t e3, e2, e1, e0;
    uint32_t serial;
    size_t efuse_reads;
  };
  // The last row sets single bits to show where they land: 0x11 in e0 gives 1 and 4, 0x80 in e1
  // gives 0x1000, 0x41 in e2 gives 0x2000 and 0x10000, 0x41 beneath the presence bit in e3 gives
  // 0x40000 and 0x800000, together 0x853005.
  const Case cases[] = {
      {0x7F, 0xFF, 0xFF, 0xFF, 0, 1},               // no bit 7: nothing more is read
      {0x00, 0x00, 0x00, 0x00, 0, 1},
      {0x80, 0x00, 0x00, 0x00, 0, 4},               // present, all zero
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFFFFFF, 4},        // every used bit set
      {0x80, 0x38, 0x00, 0x88, 0, 4},               // only unused bits set
      {0xC1, 0x41, 0x80, 0x11, 0x840000u | 0x010000u | 0x2000u | 0x1000u | 0x04u | 0x01u, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.e3) << " " << int(c.e2) << " "
                                    << int(c.e1) << " " << int(c.e0));
    ic_5741_state_reset();
    vx_device_reset();
    Chip5741Config cfg;
    cfg.efuse[3] = c.e3;
    cfg.efuse[2] = c.e2;
    cfg.efuse[1] = c.e1;
    cfg.efuse[0] = c.e0;
    put(cfg);
    ASSERT_EQ(bind(), 0);
    EXPECT_EQ(g_device->serial_number, c.serial);
    const Names idx = names("wreg 2400=");
    // Asserted rather than expected, because idx[0] and idx[3] below would read past the end of a
    // shorter list.
    ASSERT_EQ(idx.size(), c.efuse_reads);
    EXPECT_EQ(idx[0], "wreg 2400=03");
    if (c.efuse_reads == 4) {
      EXPECT_EQ(idx[3], "wreg 2400=00");
    }
  }
}

TEST_F(C5741Test, FirmwareIsOneFrameThenACompare) {
  // The image: code, version block, configuration block.
  const uint8_t* fw = fw_struct_CV5741.bytes;
  // 4096 code bytes are followed by 96 of description: the version at 4096, the name at 4128, an
  // 11-character string at 4160 and the configuration in the last 16 bytes from 4176.
  EXPECT_EQ(sizeof fw_struct_CV5741.bytes, 4192u);
  const Bytes version(fw + 4096, fw + 4096 + 8);
  EXPECT_EQ(version, (Bytes{0, 0, 0, 0, 0x0B, 0x01, 0, 0}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fw + 4096 + 32)), "CV5741");
  EXPECT_EQ(strlen(reinterpret_cast<const char*>(fw + 4096 + 64)), 11u);
  // The first two bytes equal the 80 columns and rows the device reports, and 0x57, 0x41 is the
  // chip id, here with its high byte first.
  EXPECT_EQ(Bytes(fw + 4176, fw + 4192),
            (Bytes{80, 80, 0x10, 1, 0x57, 0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  size_t zeros = 0, ones = 0;
  // Counts bytes of 0x00 and of 0xFF; neither count may reach 4096, so a code block that is blank
  // from end to end fails here.
  for (size_t i = 0; i < 4096; ++i) zeros += fw[i] == 0, ones += fw[i] == 0xFF;
  EXPECT_LT(zeros, 4096u);
  EXPECT_LT(ones, 4096u);

  put();
  ASSERT_EQ(bind(), 0) << console;
  const auto& t = chip->transcript();
  const size_t w = t.find("wmulti 4096");
  ASSERT_LT(w, t.ops().size());
  EXPECT_EQ(t.count("wmulti 4096"), 1u);
  const auto& f = t.ops()[w].tx;
  // Two lead bytes, then address high, address low and value for every code byte: 2 + 3 * 4096 =
  // 12290. The last triple carries 0x4FFF, which is 0x4000 + 4095.
  ASSERT_EQ(f.size(), 12290u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 8), (Bytes{0x51, 0xAE, 0x40, 0x00, fw[0], 0x40, 0x01, fw[1]}));
  EXPECT_EQ(Bytes(f.end() - 3, f.end()), (Bytes{0x4F, 0xFF, fw[4095]}));
  // The read-back follows the write directly and covers 4064 of the 4096 bytes.
  EXPECT_EQ(t.ops()[w + 1].name, "rbuf 4000 4064");

  // The image check's capture overwrote the code: the next download writes
  // it again; after that one a second download only compares.
  EXPECT_EQ(m_5741.m_fw_need_update, 1);
  EXPECT_EQ(ic_5741_download_firmware(), 0);
  EXPECT_EQ(m_5741.m_fw_need_update, 0);
  chip->transcript().clear();
  EXPECT_EQ(ic_5741_download_firmware(), 0);
  EXPECT_EQ(names(), (Names{"rbuf 4000 4064"}));
}

// Byte 100 lies within the 4064 bytes read back, so every one of the four write-and-compare rounds
// fails, start-up returns -1 and no device is published. Byte 4070 lies behind that limit, so the
// same fault there does not stop start-up.
TEST_F(C5741Test, CodeTheChipCorruptsFailsFourAttemptsAndTheInit) {
  Chip5741Config cfg;
  cfg.corrupt_code_byte = 100;
  put(cfg);
  EXPECT_EQ(bind(), -1);
  EXPECT_EQ(g_device, nullptr);
  EXPECT_EQ(chip->transcript().count("wmulti 4096"), 4u);
  EXPECT_EQ(chip->transcript().count("rbuf 4000 4064"), 4u);
  EXPECT_EQ(m_5741.m_fw_need_update, 1);

  // The last 32 code bytes are not compared.
  ic_5741_state_reset();
  vx_device_reset();
  cfg.corrupt_code_byte = 4070;
  put(cfg);
  EXPECT_EQ(bind(), 0);
}

TEST_F(C5741Test, TouchAreaDefaultsStayAndAreLoadedWhenEveryCandidateFails) {
  Chip5741Config cfg;
  // The detector denies a touch for any candidate, which forces the search through all its passes.
  // Start-up still returns 0, because failing to find an area only leaves the defaults in force.
  cfg.area_touch = [](uint16_t, uint16_t, uint16_t) { return false; };
  put(cfg);
  ASSERT_EQ(bind(), 0) << console;
  EXPECT_EQ(m_5741.m_unAreaCfgValue5741[0], 0x0Cu);
  EXPECT_EQ(m_5741.m_unAreaCfgValue5741[1], 0x180u);
  EXPECT_EQ(m_5741.m_unAreaCfgValue5741[2], 0x3000u);
  EXPECT_EQ(m_5741.m_area_loaded, 0x3F);
  // Three passes, each ending in the ten down candidates.
  EXPECT_EQ(chip->transcript().count("rbuf 2506"), 30u);
  EXPECT_TRUE(logged("ic_5741_touch_area_detect fail"));
  // Entries 2 to 7 hold the three area words low byte first: 0x0C as 0C 00, 0x180 as 80 01 and
  // 0x3000 as 00 30.
  const ic5741_entry* fix = ic_5741_cfg_detect_finger_ntx_fix;
  EXPECT_EQ(fix[2].value, 0x0C);
  EXPECT_EQ(fix[3].value, 0x00);
  EXPECT_EQ(fix[4].value, 0x80);
  EXPECT_EQ(fix[5].value, 0x01);
  EXPECT_EQ(fix[6].value, 0x00);
  EXPECT_EQ(fix[7].value, 0x30);
}

TEST_F(C5741Test, TouchAreaFoundStageByStage) {
  put();
  ASSERT_EQ(bind(), 0) << console;
  // Down 0xC00 (third), mid 0x300 (second), up 0x30 (third).
  EXPECT_EQ(m_5741.m_unAreaCfgValue5741[0], 0x30u);
  EXPECT_EQ(m_5741.m_unAreaCfgValue5741[1], 0x300u);
  EXPECT_EQ(m_5741.m_unAreaCfgValue5741[2], 0xC00u);
  // The chip's detector holds the found area.
  EXPECT_EQ(chip->reg(0x2980), 0x30);
  EXPECT_EQ(chip->reg(0x2983), 0x03);
  EXPECT_EQ(chip->reg(0x2985), 0x0C);

  // A finger error is polled again, up to 20 times 2 ms apart.
  ic_5741_state_reset();
  // The injected answer 0x02 is given 19 times, so the twentieth poll gets the chip's own answer
  // and succeeds. One more error would use up the 20 polls.
  chip->add_fault({"rbuf 2506", FaultKind::answer, 0, {0x02}, 0, 19});
  chip->transcript().clear();
  // Three 32-bit words, low byte first: 0x30, 0x300 and 0xC00, the area the search has just found.
  const uint8_t area[12] = {0x30, 0, 0, 0, 0, 3, 0, 0, 0, 0x0C, 0, 0};
  EXPECT_EQ(ic_5741_check_touch_area_ok(area), 0);
  EXPECT_EQ(chip->transcript().count("rbuf 2506"), 20u);
  chip->clear_faults();
  chip->add_fault({"rbuf 2506", FaultKind::answer, 0, {0x00}, 0, -1});
  EXPECT_EQ(ic_5741_check_touch_area_ok(area), -1);
}

TEST_F(C5741Test, NullConfigurationAndEmptyBus) {
  put();
  // With no configuration, start-up gives up before its first bus operation, hence the empty
  // transcript.
  vx_config_reset();
  ASSERT_EQ(g_config, nullptr);
  EXPECT_EQ(bind(), -100);
  EXPECT_TRUE(chip->transcript().ops().empty());
  EXPECT_EQ(g_device, nullptr);

  // The configuration is restored first, so that the second failure can come only from the empty
  // bus.
  resync();
  sensorhost::attach(nullptr);  // nothing on the bus: every byte reads 0xFF
  EXPECT_EQ(bind(), -1);
  EXPECT_EQ(g_device, nullptr);
  EXPECT_TRUE(logged("IC has not flash! 0xffff") || logged("Unknown IC type!"));
}

// ---- helpers ------------------------------------------------------------------------

TEST_F(C5741Test, ImageHelpers) {
  bound();
  struct Compress {
    uint8_t coating;
    int bits, scans;
    uint8_t value;
  };
  // The expected values split into fields: 0x80 for a module without coating, the scan count in
  // bits 4 and 5 (8, 16, 32, 64 as 0 to 3) and the pixel format in the low digit (1 for 10 bits, 2
  // for 8, 4 for 4). So 32 scans at 10 bits without coating give 0x80 + 0x20 + 1 = 0xA1.
  for (const Compress& c : {Compress{0, 10, 32, 0xA1}, Compress{1, 10, 16, 0x11},
                            Compress{0, 8, 8, 0x82}, Compress{1, 4, 64, 0x34}}) {
    m_5741.m_bIsCoating5741 = c.coating;
    ASSERT_EQ(ic_5741_set_image_compress_bits_scan_times(c.bits, c.scans), 0);
    EXPECT_EQ(chip->reg(0x28E4), c.value) << c.bits << " " << c.scans;
  }
  struct Level {
    int percent;
    uint8_t hi, lo;
  };
  // The register pair holds the percentage of the 8000 image bytes, minus 1: 40 gives 3199 =
  // 0x0C7F and 100 gives 7999 = 0x1F3F. Zero percent is held at 7 instead of going below zero, and
  // values outside 0 to 100 fall back to 40.
  for (const Level& l : {Level{40, 0x0C, 0x7F}, Level{0, 0x00, 0x07}, Level{100, 0x1F, 0x3F},
                         Level{101, 0x0C, 0x7F}, Level{-1, 0x0C, 0x7F}, Level{50, 0x0F, 0x9F}}) {
    chip->transcript().clear();
    EXPECT_EQ(ic_5741_set_image_buffer_int(l.percent), 0);
    EXPECT_EQ(chip->reg(0x2740), l.hi) << l.percent;
    EXPECT_EQ(chip->reg(0x2741), l.lo) << l.percent;
    EXPECT_EQ(names("rbuf"), (Names{"rbuf 2740 2", "rbuf 2741 2"}));
  }
  // The buffer clear: one unconfirmed frame of 128 registers of 0xFF at the
  // end of the image or navigation buffer.
  for (const auto& [bits, first] : {std::pair{10, 0x5EC0}, std::pair{8, 0x5880}}) {
    chip->transcript().clear();
    ASSERT_EQ(ic_5741_image_buffer_clear(bits), 0);
    ASSERT_EQ(names(), (Names{"wmulti 128"}));
    const auto& f = chip->transcript().ops()[0].tx;
    ASSERT_EQ(f.size(), 386u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 5), (Bytes{0x51, 0xAE, uint8_t(first >> 8), uint8_t(first), 0xFF}));
    const int last = first + 127;
    EXPECT_EQ(Bytes(f.end() - 3, f.end()), (Bytes{uint8_t(last >> 8), uint8_t(last), 0xFF}));
  }
  // The check looks only at the last 128 bytes, from 7872 on. It reports -1 when all of them are
  // 0xFF; one other value among them is enough to pass, while byte 7871 lies just outside and
  // changes nothing.
  Bytes img(8000, 0xFF);
  EXPECT_EQ(ic_5741_image_buffer_check(10, img.data()), -1);
  img[7872] = 0xFE;
  EXPECT_EQ(ic_5741_image_buffer_check(10, img.data()), 0);
  img[7872] = 0xFF;
  img[7871] = 0;
  EXPECT_EQ(ic_5741_image_buffer_check(10, img.data()), -1);
  // Sensitivity: configuration word 359 (3) minus 1 on a lens module.
  m_5741.m_bIsCoating5741 = 0;
  ASSERT_EQ(ic_5741_cfg_device(), 0);
  EXPECT_EQ(chip->reg(0x28B3), 0x42);
  m_5741.m_bIsCoating5741 = 1;
  config.u32(359, 40);
  resync();
  ASSERT_EQ(ic_5741_cfg_device(), 0);
  // A sensitivity of 40 is limited to 15, the F in 0x4F; merely masking it to four bits would have
  // given 8.
  EXPECT_EQ(chip->reg(0x28B3), 0x4F);
}

// ---- modes and status ------------------------------------------------------------------

TEST_F(C5741Test, InterruptStatusTable) {
  bound();
  struct Case {
    uint16_t word;
    uint32_t state;
    bool resets;
  };
  // The word is masked with 0x76E8 and then has to match one event exactly. 0x8008 loses its top
  // bit and reads as a touch, while 0x1008 keeps two events and is therefore undefined, not a
  // touch with an image.
  const Case cases[] = {
      {0x0008, VX_DEVICE_STAT_FINGER_TOUCHED, false}, {0x0020, VX_DEVICE_STAT_RESET, true},
      {0x0400, VX_DEVICE_STAT_FINGER_LEFT, false},    {0x1000, VX_DEVICE_STAT_IMAGE_READY, false},
      {0x4000, VX_DEVICE_STAT_IMAGE_READY, false},    {0x1008, VX_DEVICE_STAT_UNDEF, false},
      {0x8008, VX_DEVICE_STAT_FINGER_TOUCHED, false}, {0x0001, VX_DEVICE_STAT_FINGER_TOUCHED + 0, false},
      {0x0000, VX_DEVICE_STAT_UNDEF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    chip->clear_faults();
    chip->transcript().clear();
    // The answer goes out high byte first, as the driver reads the status word, and is injected
    // for one read only.
    chip->add_fault({"cmdr 11", FaultKind::answer, 0, {uint8_t(c.word >> 8), uint8_t(c.word)}, 0, 1});
    const uint8_t before = g_device->reset_count;
    // Starts at a value that no row expects, so the check also proves that the driver writes the
    // state for undefined words.
    uint32_t st = 77;
    EXPECT_EQ(ic_5741_query_device_status(&st), 0);
    // Bits outside 0x76E8 do not count (0x0001 reads as nothing set).
    EXPECT_EQ(st, c.word == 0x0001 ? VX_DEVICE_STAT_UNDEF : c.state);
    EXPECT_EQ(g_device->reset_count - before, c.resets ? 1 : 0);
    EXPECT_EQ(chip->transcript().count("cmd 05(1)"), c.resets ? 1u : 0u);
  }
}

TEST_F(C5741Test, FirmwareAfterACaptureOnlyForDetectionModes) {
  // Code and image share the chip's memory from 0x4000, so a capture destroys the code. Modes in
  // which the chip itself watches for a finger need it back first; IDLE, SCAN and EXIT do not.
  bound({}, finger());
  // The start-up's image check overwrote the code.
  ASSERT_EQ(ic_5741_config_device_mode(VX_DEVICE_MODE_WAIT_TOUCH), 0) << console;
  EXPECT_EQ(chip->transcript().count("wmulti 4096"), 1u);
  chip->transcript().clear();
  ASSERT_EQ(ic_5741_config_device_mode(VX_DEVICE_MODE_WAIT_TOUCH), 0) << console;
  EXPECT_EQ(chip->transcript().count("wmulti 4096"), 0u);  // the code still matches
  EXPECT_EQ(chip->transcript().count("rbuf 4000 4064"), 1u);
  EXPECT_EQ(g_device->device_mode, VX_DEVICE_MODE_WAIT_TOUCH);
  EXPECT_EQ(chip->reg(0x2B03), 0x16);

  struct Case {
    int mode;
    bool downloads;
  };
  for (const Case& c : {Case{VX_DEVICE_MODE_IDLE, false}, Case{VX_DEVICE_MODE_SCAN, false},
                        Case{VX_DEVICE_MODE_EXIT, false}, Case{VX_DEVICE_MODE_WAIT_TOUCH, true},
                        Case{VX_DEVICE_MODE_WAIT_LEAVE, true}, Case{VX_DEVICE_MODE_CHECK_FINGER, true},
                        Case{VX_DEVICE_MODE_WAIT_AND_SCAN, true}, Case{VX_DEVICE_MODE_NAVIGATION, true},
                        Case{VX_DEVICE_MODE_FAST_SCAN, true}}) {
    SCOPED_TRACE(c.mode);
    // A capture overwrites the code area.
    ASSERT_EQ(ic_5741_config_device_mode(VX_DEVICE_MODE_SCAN), 0) << console;
    uint32_t st = 0;
    // Sleeping between polls lets virtual time advance so that the simulated scan can finish; the
    // limit of 20 keeps a scan that never ends from hanging the test.
    for (int i = 0; i < 20 && st != VX_DEVICE_STAT_IMAGE_READY; ++i) {
      ASSERT_EQ(ic_5741_query_device_status(&st), 0);
      vx_util_msleep(1);
    }
    ASSERT_EQ(st, VX_DEVICE_STAT_IMAGE_READY);
    Raw raw;
    // The read-out is what marks the code as overwritten, so leaving it out would remove the
    // reason for the download counted below.
    ASSERT_EQ(ic_5741_read_sensor_data(raw.rec, 0), 0) << console;
    chip->transcript().clear();
    ASSERT_EQ(ic_5741_config_device_mode(c.mode), 0) << console;
    no_violations();
    EXPECT_EQ(chip->transcript().count("wmulti 4096"), c.downloads ? 1u : 0u);
    EXPECT_EQ(g_device->device_mode, c.mode);
  }
}

TEST_F(C5741Test, ModeSteps) {
  bound({}, finger());
  // NAVIGATION with a capacity of 200 programs 150 frames.
  config.u8(406, 200);
  resync();
  ASSERT_EQ(ic_5741_config_device_mode(VX_DEVICE_MODE_NAVIGATION), 0) << console;
  // The requested 200 is capped at 150. The next two registers form 0x58FF, the last address of a
  // 48 x 48 frame that starts at 0x5000.
  EXPECT_EQ(chip->reg(0x2747), 150);
  EXPECT_EQ(chip->reg(0x2742), 0x58);
  EXPECT_EQ(chip->reg(0x2743), 0xFF);
  EXPECT_EQ(chip->reg(0x2740), 0x10);
  EXPECT_EQ(chip->reg(0x2741), 0x07);
  EXPECT_EQ(chip->reg(0x2748), 1);
  EXPECT_EQ(chip->reg(0x2B03), 0x1A);
  EXPECT_TRUE(logged("set scanFrames = 150"));
  config.u8(406, 0);
  resync();
  ASSERT_EQ(ic_5741_config_device_mode(VX_DEVICE_MODE_NAVIGATION), 0);
  EXPECT_EQ(chip->reg(0x2747), 0);

  // EXIT is a soft reset.
  const uint8_t before = g_device->reset_count;
  chip->transcript().clear();
  ASSERT_EQ(ic_5741_config_device_mode(VX_DEVICE_MODE_EXIT), 0);
  EXPECT_EQ(g_device->reset_count, before + 1);
  EXPECT_EQ(g_device->device_mode, VX_DEVICE_MODE_EXIT);
  uint32_t st = 77;
  EXPECT_EQ(ic_5741_query_device_status(&st), 0);
  EXPECT_EQ(st, VX_DEVICE_STAT_UNDEF);

  // An unknown mode is stored and answered 0.
  console.clear();
  // The mode is stored although nothing is programmed for it, so device_mode alone does not prove
  // that the chip was set up.
  EXPECT_EQ(ic_5741_config_device_mode(9), 0);
  EXPECT_EQ(g_device->device_mode, 9);
  EXPECT_TRUE(logged("unknow device mode"));

  // WAIT_AND_SCAN: stability from configuration byte 20, the material value
  // and the image flow.
  config.u8(20, 0);
  resync();
  chip->transcript().clear();
  ASSERT_EQ(ic_5741_config_device_mode(VX_DEVICE_MODE_WAIT_AND_SCAN), 0) << console;
  EXPECT_EQ(m_5741.m_stability, 0);
  // Configuration byte 20 works as a switch: 0 writes 0 to this register, and 1, tried below,
  // writes 10.
  EXPECT_EQ(chip->reg(0x298F), 0);
  EXPECT_EQ(chip->reg(0x2B03), 0x12);
  EXPECT_EQ(chip->reg(0x28E4), 0xA1);
  config.u8(20, 1);
  resync();
  ASSERT_EQ(ic_5741_config_device_mode(VX_DEVICE_MODE_WAIT_AND_SCAN), 0);
  EXPECT_EQ(chip->reg(0x298F), 10);

  // SCAN programs the kept gain.
  const uint8_t agc[14] = {0x9, 0, 0x2, 0, 0x1, 0, 0, 0, 0x55, 0, 0x66, 0, 0x77, 0};
  ASSERT_EQ(ic_5741_init_image_agc(agc), 0);
  EXPECT_EQ(ic_5741_init_image_agc(nullptr), -22);
  ASSERT_EQ(ic_5741_config_device_mode(VX_DEVICE_MODE_SCAN), 0);
  EXPECT_EQ(chip->reg(0x2882), 0x99);
  EXPECT_EQ(chip->reg(0x2161), 0x55);
  EXPECT_EQ(chip->reg(0x2163), 0x66);
  EXPECT_EQ(chip->reg(0x2892), 0x77);
  EXPECT_EQ(chip->reg(0x2B03), 0x2E);

  // A chip whose MCU never answers the flow code: four runs, then -107.
  chip->add_fault({"cmdr 31", FaultKind::stuck_low, 0, {}, 0, -1});
  chip->transcript().clear();
  EXPECT_EQ(ic_5741_config_device_mode(VX_DEVICE_MODE_WAIT_LEAVE), -107);
  EXPECT_EQ(chip->transcript().count("cmdr 31"), 4u);
}

// ---- capture -------------------------------------------------------------------------

class C5741Capture : public C5741Test {
 protected:
  // Arms an image scan and waits for its interrupt.
  void scan() {
    // A finger must already be in the scene, otherwise no image interrupt comes and the assertion
    // after the loop fails.
    ASSERT_EQ(ic_5741_config_device_mode(VX_DEVICE_MODE_WAIT_AND_SCAN), 0) << console;
    uint32_t st = 0;
    for (int i = 0; i < 50 && st != VX_DEVICE_STAT_IMAGE_READY; ++i) {
      ASSERT_EQ(ic_5741_query_device_status(&st), 0);
      // No sleep once the image is reported: the read-out races the chip, and extra time here
      // would give a slow chip a head start and upset the underflow tests.
      if (st != VX_DEVICE_STAT_IMAGE_READY) vx_util_msleep(1);
    }
    ASSERT_EQ(st, VX_DEVICE_STAT_IMAGE_READY);
    // Cleared so that counts and positions taken by the test cover the read-out alone.
    chip->transcript().clear();
  }
};

TEST_F(C5741Capture, GoodReadOut) {
  bound({}, finger());
  scan();
  Raw raw(2);
  ASSERT_EQ(ic_5741_read_sensor_data(raw.rec, 0), 0) << console;
  no_violations();
  const auto& t = chip->transcript();
  // 8000 bytes are 6400 pixels of 10 bits. Command 22 has to come before the burst, and the CRC is
  // fetched by cmdr 20 immediately after it.
  const size_t at = t.find("rbuf 4000 8000");
  ASSERT_LT(at, t.ops().size());
  EXPECT_EQ(t.ops()[at + 1].name, "cmdr 20");
  EXPECT_LT(t.find("cmd 22(1)"), at);
  EXPECT_EQ(raw.rec->used_count, 1);
  EXPECT_EQ(m_5741.m_fw_need_update, 1);
  // The slot keeps the packed, scrambled bytes; the frame pipeline's call
  // restores the chip's 10-bit pixels.
  std::vector<uint16_t> px(6400);
  // Works on a copy, because the descrambling call rewrites its buffer in place. The full 12800
  // bytes are needed since the packed 8000 grow to 16 bits a pixel.
  memcpy(px.data(), raw.bytes(), 12800);
  ASSERT_EQ(cv_invciper_data(px.data(), 12800, int32_t(0xFFFF5741)), 1);
  EXPECT_EQ(px, chip->last_image());
  // The AGC record from the chip's registers.
  EXPECT_EQ(raw.rec->agc[8], chip->reg(0x2161));
  EXPECT_EQ(raw.rec->agc[0], chip->reg(0x2882) >> 4);
  // The driver keeps the same 14 bytes for itself; they are the gain that a later SCAN programs.
  EXPECT_EQ(0, memcmp(m_5741.m_5741_private_agc, raw.rec->agc, 14));

  // Index 1 while used_count is 1 is the next frame; index 1 with 0 stores
  // frame 1 all the same.
  raw.rec->used_count = 0;
  scan();
  console.clear();
  ASSERT_EQ(ic_5741_read_sensor_data(raw.rec, 1), 0) << console;
  EXPECT_TRUE(logged("Warning: index(1) != raw_data->used_count(0)"));
  // The count becomes index + 1, here 2, and is not increased from the 0 it held; the mismatch
  // costs only a warning.
  EXPECT_EQ(raw.rec->used_count, 2);
  memcpy(px.data(), raw.bytes(1), 12800);
  cv_invciper_data(px.data(), 12800, int32_t(0xFFFF5741));
  EXPECT_EQ(px, chip->last_image());
}

TEST_F(C5741Capture, RefusedRecords) {
  bound({}, finger());
  Raw raw(1);
  struct Case {
    vx_sensor_data_t* rec;
    int index;
  };
  vx_sensor_data_t* small = vx_sensor_data_new(64, 80, 1);
  // The cases are a null record, an index past the single frame, a negative index and a wrong
  // width. Each is refused before any image byte is read, but a soft reset is still sent so that
  // the armed chip does not stay in its scan.
  for (const Case& c : {Case{nullptr, 0}, Case{raw.rec, 1}, Case{raw.rec, -1}, Case{small, 0}}) {
    chip->transcript().clear();
    EXPECT_EQ(ic_5741_read_sensor_data(c.rec, c.index), -22);
    EXPECT_EQ(chip->transcript().count("cmd 05(1)"), 1u);
    EXPECT_EQ(chip->transcript().count("rbuf 4000"), 0u);
  }
  vx_sensor_data_free(&small);
}

TEST_F(C5741Capture, WrongCrcUnderflowAndStuckBus) {
  bound({}, finger());
  // A wrong hardware CRC: -1 after a soft reset.
  scan();
  Raw raw;
  // Only the CRC answer is altered, once. The image itself arrived in time, so the buffer level
  // must stay at 40 and the frame must not be counted.
  chip->add_fault({"cmdr 20", FaultKind::flip_bits, 0x10, {}, 0, 1});
  EXPECT_EQ(ic_5741_read_sensor_data(raw.rec, 0), -1);
  EXPECT_EQ(chip->transcript().count("cmd 05(1)"), 1u);
  EXPECT_EQ(raw.rec->used_count, 0);
  EXPECT_EQ(m_5741.m_buffer_precent, 40);

  // A chip slower than the read clock: the read-out overtakes it and meets
  // the driver's 0xFF fill at the end; the level rises to 50 %.
  chip->config().byte_ns = 3000;
  scan();
  EXPECT_EQ(ic_5741_read_sensor_data(raw.rec, 0), -1);
  EXPECT_TRUE(logged("under flow: 40"));
  EXPECT_EQ(chip->transcript().count("cmd 05(1)"), 1u);
  EXPECT_EQ(m_5741.m_buffer_precent, 50);
  chip->config().byte_ns = 5000;
  scan();  // the next scan asks for the image at 50 %: 3999
  EXPECT_EQ(chip->reg(0x2740), 0x0F);
  EXPECT_EQ(chip->reg(0x2741), 0x9F);
  EXPECT_EQ(ic_5741_read_sensor_data(raw.rec, 0), -1);
  EXPECT_EQ(m_5741.m_buffer_precent, 60);
  // The level stops at 100 %.
  chip->config().byte_ns = 100000;
  // From 95 a further step of 10 would give 105, so this shows the limit.
  m_5741.m_buffer_precent = 95;
  scan();
  EXPECT_EQ(ic_5741_read_sensor_data(raw.rec, 0), -1);
  EXPECT_EQ(m_5741.m_buffer_precent, 100);
  // Back to a speed the read-out can follow, otherwise the next case would fail on underflow
  // instead of showing what a stuck bus does.
  chip->config().byte_ns = 1000;

  // A bus stuck low through the whole read-out passes both checks.
  scan();
  chip->add_fault({"rbuf 4000", FaultKind::stuck_low, 0, {}, 0, -1});
  chip->add_fault({"cmdr 20", FaultKind::stuck_low, 0, {}, 0, -1});
  EXPECT_EQ(ic_5741_read_sensor_data(raw.rec, 0), 0);
  EXPECT_EQ(raw.bytes()[0], 0);
  EXPECT_EQ(raw.bytes()[7999], 0);
}

TEST_F(C5741Capture, InitRaisesTheLevelUntilTheImageFits) {
  Chip5741Config cfg;
  cfg.byte_ns = 3000;
  put(cfg, finger());
  ASSERT_EQ(bind(), 0) << console;
  EXPECT_GE(chip->scans(), 2);
  // Every scan but the last failed and added 10, so two scans end at 50 and three at 60.
  EXPECT_EQ(m_5741.m_buffer_precent, 40 + 10 * (chip->scans() - 1));
  EXPECT_TRUE(logged("continue and increase to 50%"));
  EXPECT_TRUE(logged("ic_5741_spi_speed_for_image,success"));

  // A chip that never shows its image: five attempts, logged only.
  ic_5741_state_reset();
  vx_device_reset();
  console.clear();
  put({}, finger());
  // A status word stuck at zero reads as undefined, so the image interrupt is never seen. The
  // device is still bound, because the image check does not decide the result of start-up.
  chip->add_fault({"cmdr 11", FaultKind::stuck_low, 0, {}, 0, -1});
  ASSERT_EQ(bind(), 0);
  EXPECT_TRUE(logged("Detect fail."));
  // Each of the five attempts polls at least 101 times, 505 reads in all, before it gives up.
  EXPECT_EQ(chip->transcript().count("cmdr 11") >= 5 * 101u, true);
}

// ---- navigation ---------------------------------------------------------------------------

class C5741Nav : public C5741Test {
 protected:
  void nav_mode(uint8_t frames) {
    config.u8(406, frames);
    resync();
    ASSERT_EQ(ic_5741_config_device_mode(VX_DEVICE_MODE_NAVIGATION), 0) << console;
    // Frames come every 5 ms, so 6 ms is enough for the first and still short of the second.
    vx_util_msleep(6);  // the first frame is ready
    chip->transcript().clear();
  }
};

TEST_F(C5741Nav, BurstUntilCapacityWithFramesAsTheChipSentThem) {
  bound({}, finger());
  nav_mode(10);
  // Capacity 4 is below the 10 frames programmed, so it is the record that ends the burst, not the
  // chip.
  Nav nav(4);
  ASSERT_EQ(ic_5741_get_nav_data(nav.rec), 0) << console;
  no_violations();
  EXPECT_EQ(nav.rec->count, 4);
  EXPECT_TRUE(nav.guard_ok());
  EXPECT_EQ(chip->transcript().count("rbuf 5000 2304"), 4u);
  EXPECT_EQ(chip->transcript().count("cmd 05(1)"), 1u);  // it ends in a soft reset
  // The record keeps the frames scrambled; the descrambling call restores them.
  Bytes last(vx_nav_data_frame(nav.rec, 3), vx_nav_data_frame(nav.rec, 3) + 2304);
  // Shows that the stored bytes really are scrambled; without it, the comparison below could also
  // pass if neither side scrambled anything.
  EXPECT_NE(last, chip->last_nav());
  ASSERT_EQ(cv_cryption_data(last.data(), 2304, last.data(), 2304, 8 | 0x10000, 0x5741), 1);
  EXPECT_EQ(last, chip->last_nav());
}

TEST_F(C5741Nav, BurstEnds) {
  // The finger lifts: the dark frame ends the burst uncounted.
  bound({}, finger(0, 0));
  nav_mode(20);
  // Frames come every 5 ms; the finger lifts before the fourth.
  const uint64_t lift = chip->since_start_ns() + 12000000;
  chip->scene().timeline.push_back({lift, sensorhost::Finger{}});
  Nav nav(10);
  ASSERT_EQ(ic_5741_get_nav_data(nav.rec), 0) << console;
  // A range, not a fixed number, because the time spent on the bus decides how many frames come in
  // before the lift.
  EXPECT_GE(nav.rec->count, 2);
  EXPECT_LE(nav.rec->count, 4);
  // The dark frame is read before it can be judged, hence one read more than the frames counted.
  EXPECT_EQ(chip->transcript().count("rbuf 5000 2304"), nav.rec->count + 1u);
  EXPECT_TRUE(logged("break on image hist"));
  EXPECT_TRUE(logged("(+1)"));
}

TEST_F(C5741Nav, ResetTimeoutAndCapacityZero) {
  bound({}, finger());
  // The chip resets during the burst.
  nav_mode(10);
  Nav nav(5);
  // 0x0020 is the status word for a chip reset. The burst fails with -1, yet the frame already
  // taken stays counted in the record.
  chip->add_fault({"cmdr 11", FaultKind::answer, 0, {0x00, 0x20}, 0, 1});
  EXPECT_EQ(ic_5741_get_nav_data(nav.rec), -1);
  EXPECT_EQ(nav.rec->count, 1);
  chip->clear_faults();

  // The chip stops after two frames: more than 19 ms without one ends it.
  nav_mode(2);
  console.clear();
  const uint64_t t0 = l4host::clock::now_ns();
  EXPECT_EQ(ic_5741_get_nav_data(nav.rec), 0);
  EXPECT_EQ(nav.rec->count, 2);
  EXPECT_TRUE(logged("break on time out"));
  EXPECT_GE(l4host::clock::now_ns() - t0, 20000000u);

  // Capacity 0 reads nothing.
  Nav none(0);
  // Cleared so that the empty list proves that a capacity of 0 causes no bus traffic, not even the
  // soft reset that ends a normal burst.
  chip->transcript().clear();
  EXPECT_EQ(ic_5741_get_nav_data(none.rec), 0);
  EXPECT_EQ(none.rec->count, 0);
  EXPECT_TRUE(chip->transcript().ops().empty());

  // Frames of another size are refused.
  Nav wrong(2, 40);
  EXPECT_EQ(ic_5741_get_nav_data(wrong.rec), -22);
  EXPECT_EQ(chip->transcript().count("rbuf 5000"), 0u);
  EXPECT_TRUE(wrong.guard_ok());
  EXPECT_EQ(ic_5741_get_nav_data(nullptr), -22);
}

// ---- the other slots ---------------------------------------------------------------------

TEST_F(C5741Test, FingerStatus) {
  bound({}, finger());
  uint8_t status = 9;
  ASSERT_EQ(ic_5741_get_finger_status(0, &status), 0) << console;
  EXPECT_EQ(status, 1);
  EXPECT_EQ(chip->transcript().count("rbuf 2506"), 1u);

  // Never 1 or 3: ten probes with waits of 4 to 13 ms, status 0.
  chip->add_fault({"rbuf 2506", FaultKind::answer, 0, {0x02}, 0, -1});
  chip->transcript().clear();
  const uint64_t t0 = l4host::clock::now_ns();
  ASSERT_EQ(ic_5741_get_finger_status(0, &status), 0);
  const uint64_t spent = l4host::clock::now_ns() - t0;
  EXPECT_EQ(status, 0);
  EXPECT_EQ(chip->transcript().count("rbuf 2506"), 10u);
  // The ten waits add up to 4 + 5 + ... + 13 = 85 ms; the upper bound leaves room for the bus
  // transfers.
  EXPECT_GE(spent, 85000000u);
  EXPECT_LT(spent, 400000000u);
}

TEST_F(C5741Test, MaterialValue) {
  Chip5741Config cfg;
  cfg.material = 0x0234;
  bound(cfg);
  uint16_t a = 0;
  ASSERT_EQ(ic_5741_get_material_value(&a), 0);
  EXPECT_EQ(a, 0x0234);
  ASSERT_EQ(ic_5741_set_material_value(0x0123), 0);
  EXPECT_EQ(chip->reg(0x28E6), 0x01);
  EXPECT_EQ(chip->reg(0x28E7), 0x23);
  struct Case {
    int32_t value;
    uint16_t b;
  };
  // The valid range is 0 to 0x3FF. The two refused values come first and leave the earlier 0x0123
  // in place, yet both registers are still written again with it and the call returns 0.
  for (const Case& c : {Case{-1, 0x0123}, Case{0x400, 0x0123}, Case{0x3FF, 0x03FF}, Case{0, 0}}) {
    chip->transcript().clear();
    ASSERT_EQ(ic_5741_set_material_value(c.value), 0);
    EXPECT_EQ(m_5741.m_5741_finger_B_value, c.b) << c.value;
    EXPECT_EQ(chip->transcript().count("wreg 28E6"), 1u);
    EXPECT_EQ(chip->transcript().count("wreg 28E7"), 1u);
    EXPECT_EQ(chip->reg(0x28E6), c.b >> 8);
    EXPECT_EQ(chip->reg(0x28E7), c.b & 0xFF);
  }
  // The value measured above was 0x0234, so 0x300 exceeds it and brings up the warning.
  ic_5741_set_material_value(0x300);
  EXPECT_TRUE(logged("Warning: A < B!"));
}

TEST_F(C5741Test, CheckAlivePowerAndTestImages) {
  bound();
  EXPECT_EQ(ic_5741_check_alive(), 0);
  EXPECT_EQ(names(), (Names{"cmdr 32"}));
  // One wrong bit in the id is enough: the driver reads it four times, and the elapsed 4 to 4.5 ms
  // fits a wait of about 1 ms per read.
  chip->config().id_word = 0x5740;
  chip->transcript().clear();
  const uint64_t t0 = l4host::clock::now_ns();
  EXPECT_EQ(ic_5741_check_alive(), -105);
  EXPECT_EQ(chip->transcript().count("cmdr 32"), 4u);
  const uint64_t spent = l4host::clock::now_ns() - t0;
  EXPECT_GE(spent, 4000000u);
  EXPECT_LT(spent, 4500000u);
  chip->config().id_word = 0x5741;

  chip->transcript().clear();
  // Mode 2 writes its two registers before the command, mode 0 sends a single command and mode 1
  // does nothing on the bus.
  ASSERT_EQ(ic_5741_config_power_mode(2), 0);
  EXPECT_EQ(names(), (Names{"wreg 280A=02", "wreg 2809=83", "cmd 07(0)"}));
  chip->transcript().clear();
  ASSERT_EQ(ic_5741_config_power_mode(0), 0);
  EXPECT_EQ(names(), (Names{"cmd 08(0)"}));
  chip->transcript().clear();
  ASSERT_EQ(ic_5741_config_power_mode(1), 0);
  EXPECT_TRUE(names().empty());

  Raw raw;
  // A marker in the frame: test image type 1 only sends the same command as power mode 0, and the
  // record must come back untouched.
  raw.bytes()[0] = 0x5A;
  chip->transcript().clear();
  EXPECT_EQ(ic_5741_get_test_image(1, raw.rec, 0, nullptr), 0);
  EXPECT_EQ(names(), (Names{"cmd 08(0)"}));
  EXPECT_EQ(raw.bytes()[0], 0x5A);
}

TEST_F(C5741Test, SensorDiffTestImage) {
  bound();
  Raw raw;
  // The test configuration starts a scan; the read-out follows 25 ms later.
  ASSERT_EQ(ic_5741_get_test_image(3, raw.rec, 0, nullptr), 0) << console;
  EXPECT_EQ(chip->reg(0x28A8), 13);
  EXPECT_EQ(raw.rec->used_count, 1);
  const auto& t = chip->transcript();
  // Order matters here: the configuration write starts the scan, so a read-out before it would not
  // hold the test image.
  EXPECT_LT(t.find("wreg 28A8=0D"), t.find("rbuf 4000 8000"));

  // A failing soft reset ends it before any test configuration.
  chip->transcript().clear();
  // With this answer stuck high the soft reset cannot complete, and the error has to come back
  // before register 0x28A8 is touched.
  chip->add_fault({"cmdr 21", FaultKind::stuck_high, 0, {}, 0, -1});
  EXPECT_LT(ic_5741_get_sensor_diff(raw.rec, 1), 0);
  EXPECT_EQ(chip->transcript().count("wreg 28A8"), 0u);
  EXPECT_EQ(chip->transcript().count("rbuf 4000"), 0u);
}

// Slot 15 runs the framework's bad-point test over the chip's test images:
// a healthy simulated sensor scores no bad pixel.
TEST_F(C5741Test, BadpointSlotRunsTheFrameworksTest) {
  bound();
  // Asserted, because the call below goes straight through this pointer and a null slot would
  // crash the test instead of failing it.
  ASSERT_NE(g_device->ops.badpoint_check, nullptr);
  ASSERT_NE(g_pBadpoints, nullptr);
  AlgoPool pool;
  int32_t len = 0;
  const int r = g_device->ops.badpoint_check(nullptr, &len);
  EXPECT_GE(r, 0) << console;
  EXPECT_EQ(len, 0);
  EXPECT_TRUE(logged("ic_get_badpoint_lens = 0x")) << console;
}

}  // namespace
