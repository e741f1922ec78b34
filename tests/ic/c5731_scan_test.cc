// The 5731 gain control, scans, modes, status queries, navigation bursts
// and test images on the simulated chip.
#include <string.h>

#include <map>
#include <memory>
#include <string>

#include "ic_5731.h"
#include "ic_fixture.h"
#include "pool_util.h"
#include "sensorhost/chip5731.h"
#include "sensorhost/codec.h"
#include "test_data.h"

namespace {

using sensorhost::Chip5731Config;
using sensorhost::Fault;
using sensorhost::FaultKind;
using Names = std::vector<std::string>;

// A print window on the sensor: the print, placed from the start.
sensorhost::Scene print_scene() {
  const fp_test::Pgm pgm = fp_test::load_pgm("fvc2002/DB3_B/101_1.pgm");
  auto p = std::make_shared<sensorhost::Picture>();
  p->cols = pgm.cols;
  p->rows = pgm.rows;
  p->pixels = pgm.pixels;
  sensorhost::Scene s;
  sensorhost::Phase ph;
  ph.finger.on = !pgm.empty();
  ph.finger.print = p;
  ph.finger.x = 90;
  ph.finger.y = 110;
  s.timeline.push_back(ph);
  s.noise = 0;
  return s;
}

sensorhost::Scene no_finger() {
  sensorhost::Scene s;
  s.noise = 0;
  return s;
}

Fault answer(const char* match, std::vector<uint8_t> bytes, int times, int skip = 0) {
  Fault f;
  f.match = match;
  f.kind = FaultKind::answer;
  f.bytes = std::move(bytes);
  f.times = times;
  f.skip = skip;
  return f;
}

// A gain grab as the chip sends it: 2,048 pixels of 16 bits, half of them
// at 8-bit level `low`, half at `high`, scrambled with the family key.
std::vector<uint8_t> grab_of(uint8_t low, uint8_t high) {
  std::vector<uint8_t> b(4096);
  for (size_t i = 0; i < 2048; ++i) {
    const uint16_t v = uint16_t((i % 2 ? high : low) << 2);
    b[2 * i] = uint8_t(v);
    b[2 * i + 1] = uint8_t(v >> 8);
  }
  sensorhost::scramble(b.data(), b.size(), 0x5731);
  return b;
}

class Ic5731ScanTest : public TaTest {
 protected:
  void SetUp() override {
    TaTest::SetUp();
    ic_5731_state_reset();
    config.u32(355, 9);  // touch sensitivity
  }
  void TearDown() override {
    sensorhost::attach(nullptr);
    chip.reset();
    ic_5731_state_reset();
    TaTest::TearDown();
  }
  void bound(sensorhost::Scene scene, Chip5731Config cfg = {}) {
    ASSERT_EQ(vx_config_sync(config.raw.data()), 0);
    chip = std::make_shared<sensorhost::Chip5731>(0x5731, std::move(scene), cfg);
    sensorhost::attach(chip);
    const uint16_t id = 0x5731;
    ASSERT_EQ(vx_device_init(&id), 0) << console;
    ASSERT_TRUE(chip->violations().empty()) << chip->violations().front();
    image_hz = chip->transcript().ops().back().hz;
    chip->transcript().clear();
  }
  const sensorhost::Transcript& t() { return chip->transcript(); }
  Names names(std::string_view prefix = "") { return chip->transcript().names(prefix); }
  // A capture was started last: the capture list's start, then the polls.
  bool captured() {
    const Names n = names();
    for (size_t i = n.size(); i-- > 0;)
      if (n[i] == "wreg 2102=01") return i >= 2 && n[i - 2] == "wreg 2817=01" && i + 2 < n.size() &&
                                         n[i + 2] == "rcmd 11 2";
    return false;
  }
  // The values written to a register, in order.
  std::vector<uint8_t> writes(uint16_t address) {
    char p[16];
    snprintf(p, sizeof p, "wreg %04X=", address);
    std::vector<uint8_t> out;
    for (const std::string& n : names(p)) out.push_back(uint8_t(std::stoul(n.substr(10), nullptr, 16)));
    return out;
  }
  struct Raw {
    std::vector<uint8_t> mem = std::vector<uint8_t>(18 + 12800 + 64, 0xA5);
    vx_sensor_data_t* rec;
    Raw() {
      rec = reinterpret_cast<vx_sensor_data_t*>(mem.data());
      memset(mem.data(), 0, 18 + 12800);
      rec->cols = rec->rows = 80;
      rec->max_count = 1;
    }
  };
  struct Nav {
    std::vector<uint8_t> mem;
    vx_nav_data_t* rec;
    explicit Nav(uint8_t capacity, uint8_t side = 48)
        : mem(4 + size_t(capacity) * side * side + 64, 0xA5) {
      rec = reinterpret_cast<vx_nav_data_t*>(mem.data());
      rec->cols = rec->rows = side;
      rec->capacity = capacity;
      rec->count = 0xEE;
    }
  };

  ConfigBytes config;
  std::shared_ptr<sensorhost::Chip5731> chip;
  uint32_t image_hz = 0;  // the bus clock of register traffic after the start-up
  AlgoPool pool;  // the gain grabs and navigation frames are descrambled
};

TEST(Ic5731AgcSteps, NumbersOfTheProcedure) {
  struct Base {
    uint8_t base;
    uint16_t mid, s2;
    uint8_t want;
  };
  const Base bases[] = {
      {128, 110, 10, 92},   // d = (2560 - 2200) / 10 = 36
      {128, 200, 10, 252},  // d = 144: above the ceiling
      {128, 190, 10, 252},  // d = 124 reaches 252 exactly
      {128, 189, 10, 250},
      {128, 67, 10, 6},     // d = 122
      {128, 66, 10, 4},     // d = 124: d + 4 not below the base
      {128, 128, 10, 128},
      {170, 140, 40, 176},  // d = 240 / 40
      {10, 120, 20, 4},     // d = 8, d + 4 >= 10
      {13, 120, 20, 5},
  };
  for (const Base& c : bases)
    EXPECT_EQ(ic_5731_agc_adjust_base(c.base, c.mid, c.s2), c.want) << int(c.base) << " " << c.mid;
  struct Index {
    uint16_t p, s2;
    uint8_t want;
  };
  // k = ((s2 x 256) / (p x 4)) / 10
  const Index indexes[] = {{32, 10, 1}, {64, 10, 0}, {16, 10, 2}, {11, 10, 2}, {9, 10, 3}, {8, 10, 4},
                           {7, 10, 4},  {6, 10, 5},  {5, 10, 7},  {1, 10, 7},  {32, 40, 4}};
  for (const Index& c : indexes) EXPECT_EQ(ic_5731_agc_s2_index(c.p, c.s2), c.want) << c.p << " " << c.s2;
  struct Conv {
    uint16_t p;
    uint8_t want;
  };
  // q = 3840 / (p x 4)
  const Conv convs[] = {{40, 9}, {64, 0}, {20, 15}, {69, 0}, {68, 0}, {31, 15}, {30, 16 - 1}, {60, 1}};
  for (const Conv& c : convs) EXPECT_EQ(ic_5731_agc_converter(c.p), c.want) << c.p;
}

TEST_F(Ic5731ScanTest, FirstBaseAndGainSearchOnGivenGrabs) {
  bound(no_finger());
  struct Case {
    uint8_t low, high;
    uint8_t first_base;   // the base after the first grab
    bool lowers_gain;     // the first-stage gain goes to 0x50
  };
  const Case cases[] = {
      {100, 120, 92, false},   // M 110; the levels fit
      {190, 210, 252, true},   // M 200
      {64, 192, 128, false},   // fits at once
      {63, 192, 126, true},    // L 63: one step lower
      {64, 193, 128, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.low));
    chip->clear_faults();
    chip->transcript().clear();
    m_fingerprint_device.agc_state = 0;
    chip->add_fault(answer("fifo 4096", grab_of(c.low, c.high), -1));
    ASSERT_EQ(ic_5731_scan_mode(0), 0);
    const std::vector<uint8_t> base = writes(0x2163);
    ASSERT_GE(base.size(), 2u);
    EXPECT_EQ(base[0], 0x80);
    EXPECT_EQ(base[1], c.first_base);
    const std::vector<uint8_t> gain = writes(0x2881);
    ASSERT_GE(gain.size(), 2u);
    EXPECT_EQ(gain[0], 0x60);
    EXPECT_EQ(gain[1] == 0x50, c.lowers_gain);
    // Every grab runs at 6 MHz, the capture after it at the image clock.
    for (const auto& op : t().ops())
      if (op.name == "fifo 4096") {
        EXPECT_EQ(op.hz, 6000000u);
      }
    EXPECT_LE(t().count("fifo 4096"), 12u);
    EXPECT_EQ(t().ops().back().hz, image_hz);
  }
}

TEST_F(Ic5731ScanTest, FinalBaseDecidesTheOutcome) {
  bound(no_finger());
  struct Case {
    uint8_t base;
    uint8_t state;
    uint8_t stored;
  };
  // The grabs fit at once (p 64: second stage 0, converter 0); the base the
  // chip reports back decides.
  for (const Case& c : {Case{160, 1, 0xC8}, Case{161, 2, 161}, Case{0xFF, 2, 0xFF}}) {
    SCOPED_TRACE(int(c.base));
    ic_5731_state_reset();
    chip->clear_faults();
    chip->transcript().clear();
    m_fingerprint_device.agc_state = 0;
    chip->add_fault(answer("fifo 4096", grab_of(64, 192), -1));
    chip->add_fault(answer("rreg 2163 1", {c.base}, 1));
    ASSERT_EQ(ic_5731_scan_mode(0), 0);
    EXPECT_EQ(m_fingerprint_device.agc_state, c.state);
    EXPECT_EQ(m_5731.m_agc_info[1], c.stored);
    EXPECT_EQ(m_5731.m_agc_info[0], c.state == 2 ? 0x60 : 0x67);
    EXPECT_EQ(t().count("fifo 4096"), 5u);
    EXPECT_EQ(writes(0x2891), (std::vector<uint8_t>{0x00, 0x00}));  // start, converter
    // The capture is started whatever the outcome.
    EXPECT_TRUE(captured());
  }
}

TEST_F(Ic5731ScanTest, GainControlOnTheFrontEnd) {
  // A finger: the procedure settles.
  bound(print_scene());
  ASSERT_EQ(ic_5731_scan_mode(0), 0);
  EXPECT_EQ(g_device->agc_state, 2) << console;
  EXPECT_GT(m_5731.m_agc_info[1], 160);
  EXPECT_LE(t().count("fifo 4096"), 12u);
  EXPECT_GE(t().count("fifo 4096"), 5u);
  EXPECT_EQ(writes(0x2881).back(), m_5731.m_agc_info[0]);
  // The image taken at those settings uses the converter's range.
  Raw raw;
  ASSERT_EQ(g_device->ops.read_sensor_data(raw.rec, 0), 0);
  std::vector<uint16_t> px = descrambled(vx_sensor_data_frame(raw.rec, 0), 6400, 0x5731);
  uint16_t lo = 1023, hi = 0;
  for (uint16_t v : px) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_LT(lo, 400);
  EXPECT_GT(hi, 600);
  EXPECT_EQ(vx_agc_get(raw.rec->agc, 4), m_5731.m_agc_info[1]);

  // Settings accepted by the adapter: only the base is recalculated, with
  // one grab, and the capture uses the stored gain.
  const uint8_t gain = m_5731.m_agc_info[0];
  g_device->agc_state = 3;
  chip->transcript().clear();
  ASSERT_EQ(ic_5731_scan_mode(0), 0);
  EXPECT_EQ(t().count("fifo 4096"), 1u);
  EXPECT_EQ(g_device->agc_state, 3);
  EXPECT_EQ(m_5731.m_agc_info[0], gain);
  const std::vector<uint8_t> g = writes(0x2881);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0], 0x60);
  EXPECT_EQ(g[1], gain);
  EXPECT_EQ(writes(0x2163).back(), m_5731.m_agc_info[1]);
  EXPECT_GE(m_5731.m_agc_info[1], 0xA0);

  // A flat frame has no peak-to-peak: the procedure gives up, the capture
  // still starts and the settings stay.
  sensorhost::attach(nullptr);
  ic_5731_state_reset();
  bound(no_finger());
  ASSERT_EQ(ic_5731_scan_mode(0), 0);
  EXPECT_EQ(g_device->agc_state, 1);
  EXPECT_EQ(m_5731.m_agc_info[0], 0x67);
  EXPECT_EQ(m_5731.m_agc_info[1], 0xC8);
  EXPECT_TRUE(captured());
  Raw flat;
  EXPECT_EQ(g_device->ops.read_sensor_data(flat.rec, 0), 0);
}

TEST_F(Ic5731ScanTest, ScansWithStoredSettings) {
  bound(print_scene());
  // SCAN: the settings of the record kept by the driver.
  const uint8_t agc[VX_AGC_SIZE] = {2, 0, 3, 0, 0, 0, 0, 0, 0x90, 0, 0, 0, 7, 0};
  ASSERT_EQ(g_device->ops.init_image_agc(agc), 0);
  ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_SCAN), 0);
  EXPECT_EQ(writes(0x2881), (std::vector<uint8_t>{0x23}));
  EXPECT_EQ(writes(0x2163), (std::vector<uint8_t>{0x90}));
  EXPECT_EQ(writes(0x2891), (std::vector<uint8_t>{0x07}));
  // Settings that keep the whole print inside the converter's range.
  const uint8_t mild[VX_AGC_SIZE] = {1, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0};
  ASSERT_EQ(g_device->ops.init_image_agc(mild), 0);
  chip->transcript().clear();
  ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_SCAN), 0);
  EXPECT_EQ(writes(0x2881), (std::vector<uint8_t>{0x10}));
  EXPECT_EQ(t().count("wreg 2102=01"), 1u);
  EXPECT_EQ(names().back(), "crc");
  EXPECT_EQ(t().count("cmd 0D=00"), 1u);
  EXPECT_EQ(g_device->device_mode, VX_DEVICE_MODE_SCAN);
  // The query answers at once, without asking the chip; the next one asks.
  chip->transcript().clear();
  uint32_t state = 99;
  ASSERT_EQ(g_device->ops.query_device_status(&state), 0);
  EXPECT_EQ(state, uint32_t(VX_DEVICE_STAT_IMAGE_READY));
  EXPECT_TRUE(t().ops().empty());
  ASSERT_EQ(g_device->ops.query_device_status(&state), 0);
  EXPECT_EQ(t().count("rcmd 11 2"), 1u);
  // The frame read is the print window through the front end: one level per
  // signal, rising with it.
  Raw raw;
  ASSERT_EQ(g_device->ops.read_sensor_data(raw.rec, 0), 0);
  const std::vector<uint16_t> px = descrambled(vx_sensor_data_frame(raw.rec, 0), 6400, 0x5731);
  const std::vector<uint8_t> sig = chip->scene().signal(0, 80, 80);
  std::map<uint8_t, uint16_t> level;
  size_t same = 0;
  for (size_t i = 0; i < 6400; ++i) {
    auto it = level.emplace(sig[i], px[i]).first;
    same += it->second == px[i];
  }
  EXPECT_EQ(same, 6400u);
  ASSERT_GT(level.size(), 20u);
  uint16_t prev = 0;
  for (const auto& [s, v] : level) {
    EXPECT_GE(v, prev) << int(s);
    prev = v;
  }
  EXPECT_GT(level.rbegin()->second, level.begin()->second);
  EXPECT_EQ(vx_agc_get(raw.rec->agc, 0), 1);
  EXPECT_EQ(vx_agc_get(raw.rec->agc, 1), 0);
  EXPECT_EQ(vx_agc_get(raw.rec->agc, 4), 0x80);

  // FAST_SCAN: the settings of the last gain control.
  chip->transcript().clear();
  ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_FAST_SCAN), 0);
  EXPECT_EQ(writes(0x2881), (std::vector<uint8_t>{0x67}));
  EXPECT_EQ(writes(0x2163), (std::vector<uint8_t>{0xC8}));
  EXPECT_EQ(m_5731.m_raw_scan_flag, 1);

  // A capture never ready: 50 polls, then 1 ms, and still 0.
  chip->transcript().clear();
  chip->add_fault(answer("rcmd 11", {0x00, 0x00}, 50));
  const uint64_t t0 = l4host::clock::now_ns();
  ASSERT_EQ(ic_5731_scan_mode(2), 0);
  EXPECT_EQ(t().count("rcmd 11 2"), 50u);
  EXPECT_EQ(t().count("wreg 2904=01"), 0u);
  EXPECT_GE(l4host::clock::now_ns() - t0, 1000000u);
}

TEST_F(Ic5731ScanTest, ModesArmDetectionAndRetry) {
  bound(no_finger());
  ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_WAIT_TOUCH), 0);
  const Names n = names();
  ASSERT_GE(n.size(), 4u);
  // Wake-up, sensitivity from the configuration, the detect lists, 0x15,
  // the touch list and low power.
  EXPECT_EQ(n[0], "cmd 08=00");
  EXPECT_EQ(n[1], "cmd 0C=01");
  EXPECT_EQ(writes(0x28B3), (std::vector<uint8_t>{0xC9}));
  EXPECT_EQ(t().count("wreg 2165="), 10u);
  EXPECT_LT(t().find("wreg 2165="), t().find("cmd 15=08"));
  EXPECT_LT(t().find("cmd 15=08"), t().find("wreg 2501=00"));
  EXPECT_EQ(n[n.size() - 2], "cmd 0D=00");
  EXPECT_EQ(g_device->device_mode, VX_DEVICE_MODE_WAIT_TOUCH);
  EXPECT_EQ(m_5731.m_touch_mode, 0);

  struct Case {
    int mode;
    int touch_mode;
    const char* marker;  // a write only this mode makes
  };
  const Case cases[] = {{VX_DEVICE_MODE_WAIT_AND_SCAN, 1, "wreg 2501=00"},
                        {VX_DEVICE_MODE_NAVIGATION, 2, "wreg 2501=00"},
                        {VX_DEVICE_MODE_WAIT_LEAVE, 0, "wreg 2501=01"},
                        {VX_DEVICE_MODE_CHECK_FINGER, 0, "wreg 2501=02"},
                        {VX_DEVICE_MODE_IDLE, 0, "cmd 08=00"},
                        {VX_DEVICE_MODE_EXIT, 0, "cmd 05=00"}};
  for (const Case& c : cases) {
    chip->transcript().clear();
    ASSERT_EQ(g_device->ops.config_device_mode(c.mode), 0) << c.mode;
    EXPECT_EQ(m_5731.m_touch_mode, c.touch_mode) << c.mode;
    EXPECT_GE(t().count(c.marker), 1u) << c.mode;
    EXPECT_EQ(g_device->device_mode, c.mode);
  }
  // Sensitivity "leave" is two steps lower.
  chip->transcript().clear();
  ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_WAIT_LEAVE), 0);
  EXPECT_EQ(writes(0x28B3), (std::vector<uint8_t>{0xC7}));

  // Writes never confirmed: four attempts of the whole sequence, then -107.
  chip->transcript().clear();
  Fault f;
  f.match = "crc";
  f.kind = FaultKind::stuck_low;
  chip->add_fault(f);
  EXPECT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_WAIT_TOUCH), -107);
  EXPECT_EQ(t().count("wreg 28B3="), 4u * 5u);
  EXPECT_EQ(t().count("cmd 0D"), 0u);
  EXPECT_EQ(g_device->device_mode, VX_DEVICE_MODE_WAIT_LEAVE);
}

TEST_F(Ic5731ScanTest, QueryByInterruptAndTouchMode) {
  struct Case {
    const char* what;
    int mode;        // armed before the query (-1: none)
    bool finger;
    const char* fault;  // answer of the finger bits, when set
    bool reset;
    uint32_t want;
  };
  const Case cases[] = {
      {"finger for a capture", VX_DEVICE_MODE_WAIT_AND_SCAN, true, nullptr, false, VX_DEVICE_STAT_IMAGE_READY},
      {"finger for navigation", VX_DEVICE_MODE_NAVIGATION, true, nullptr, false, VX_DEVICE_STAT_IMAGE_READY},
      {"touch", VX_DEVICE_MODE_WAIT_TOUCH, true, nullptr, false, VX_DEVICE_STAT_FINGER_TOUCHED},
      {"leave", VX_DEVICE_MODE_WAIT_LEAVE, false, nullptr, false, VX_DEVICE_STAT_FINGER_LEFT},
      {"finger bits 2", VX_DEVICE_MODE_WAIT_TOUCH, true, "rreg 2506 2", false, 77},
      {"reset", -1, false, nullptr, true, VX_DEVICE_STAT_RESET},
      {"nothing", VX_DEVICE_MODE_WAIT_TOUCH, false, nullptr, false, VX_DEVICE_STAT_UNDEF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sensorhost::attach(nullptr);
    ic_5731_state_reset();
    bound(c.finger ? print_scene() : no_finger());
    if (c.mode >= 0) {
      ASSERT_EQ(g_device->ops.config_device_mode(c.mode), 0);
    }
    if (c.fault) chip->add_fault(answer(c.fault, {0x02, 0x00}, 1));
    if (c.reset) chip->reset_event();
    chip->transcript().clear();
    const uint8_t resets = g_device->reset_count;
    uint32_t state = 77;
    ASSERT_EQ(g_device->ops.query_device_status(&state), 0);
    EXPECT_EQ(state, c.want);
    EXPECT_EQ(m_5731.m_touch_mode, 0);
    EXPECT_EQ(g_device->reset_count, resets + (c.reset ? 1 : 0));
    if (c.want == VX_DEVICE_STAT_FINGER_TOUCHED || c.want == VX_DEVICE_STAT_FINGER_LEFT || c.fault) {
      // The detection is cleared after the event.
      EXPECT_EQ(t().count("wreg 2165=00"), 10u);
    }
  }
}

TEST_F(Ic5731ScanTest, FingerStatus) {
  for (bool on : {true, false}) {
    sensorhost::attach(nullptr);
    ic_5731_state_reset();
    bound(on ? print_scene() : no_finger());
    uint8_t status = 9;
    ASSERT_EQ(g_device->ops.get_finger_status(0, &status), 0);
    EXPECT_EQ(status, on ? 1 : 2);
    EXPECT_EQ(g_device->device_mode, VX_DEVICE_MODE_CHECK_FINGER);
    const std::vector<uint8_t> area = writes(0x2165);
    ASSERT_GE(area.size(), 10u);
    EXPECT_EQ(std::vector<uint8_t>(area.end() - 10, area.end()), std::vector<uint8_t>(10, 0));
    // Other finger bits read as leave.
    chip->add_fault(answer("rreg 2506 2", {0x00, 0x00}, 1));
    ASSERT_EQ(g_device->ops.get_finger_status(0, &status), 0);
    EXPECT_EQ(status, 2);
  }
}

TEST_F(Ic5731ScanTest, NavigationBurst) {
  // A finger moving along the print from now on.
  bound(print_scene());
  sensorhost::Phase moving = chip->scene().timeline[0];
  moving.at_ns = chip->since_start_ns();
  moving.finger.vy = 2000;
  chip->scene().timeline.push_back(moving);
  ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_NAVIGATION), 0);
  chip->transcript().clear();
  uint32_t state = 0;
  ASSERT_EQ(g_device->ops.query_device_status(&state), 0);
  ASSERT_EQ(state, uint32_t(VX_DEVICE_STAT_IMAGE_READY));
  // The navigation base: one 8-bit grab at the navigation clock, then the
  // navigation settings and the first frame.
  EXPECT_EQ(t().count("fifo 1600"), 1u);
  EXPECT_EQ(t().ops()[t().find("fifo 1600")].hz, 6000000u);
  EXPECT_EQ(m_5731.m_normal_agc, 1);
  EXPECT_EQ(writes(0x2881).back(), 0x67);
  EXPECT_EQ(writes(0x2163).back(), m_5731.m_nav_agc_info[1]);
  EXPECT_LT(t().find("wreg 2700=13"), t().find("wreg 2102=01", t().find("fifo 1600")));

  Nav nav(3);
  const uint64_t start = l4host::clock::now_ns() - chip->since_start_ns();
  ASSERT_EQ(g_device->ops.get_nav_data(nav.rec), 0);
  ASSERT_EQ(nav.rec->count, 3) << console;
  for (size_t i = 4 + 3 * 2304; i < nav.mem.size(); ++i) ASSERT_EQ(nav.mem[i], 0xA5);
  // Each frame descrambled as the framework does is the scene at the moment
  // its frame was started.
  std::vector<uint64_t> started;
  for (const auto& op : t().ops())
    if (op.name == "wreg 2102=01") started.push_back(op.t_ns - start);
  ASSERT_GE(started.size(), 4u);
  started.erase(started.begin(), started.end() - 4);
  for (int f = 0; f < 3; ++f) {
    std::vector<uint8_t> out(2304, 0);
    ASSERT_EQ(cv_cryption_data(vx_nav_data_frame(nav.rec, f), 2304, out.data(), 2304, g_device->nav_bits,
                               g_device->module_id),
              1);
    EXPECT_EQ(out, chip->scene().signal(started[size_t(f)], 48, 48)) << "frame " << f;
  }
  EXPECT_NE(chip->scene().signal(started[0], 48, 48), chip->scene().signal(started[2], 48, 48));
  // The burst ends with a reset and the image clock.
  EXPECT_EQ(t().count("cmd 05=00"), 1u);
  ASSERT_EQ(ic_5731_clear_interrupt(), 0);
  EXPECT_EQ(t().ops().back().hz, image_hz);
}

TEST_F(Ic5731ScanTest, NavigationBurstEnds) {
  bound(no_finger(), [] {
    Chip5731Config c;
    c.nav_limit_hz = 5000000;
    return c;
  }());
  // A dark first frame: the finger has left, nothing counted.
  Nav dark(3);
  ASSERT_EQ(ic_5731_write_register(0x2700, 0x13), 0);
  ASSERT_EQ(ic_5731_write_register(0x2102, 1), 0);
  m_5731.m_speed_nav = 4000000;
  chip->transcript().clear();
  ASSERT_EQ(g_device->ops.get_nav_data(dark.rec), 0);
  EXPECT_EQ(dark.rec->count, 0);
  EXPECT_EQ(t().count("fifo 2304"), 1u);
  // Capacity 0: no frame read.
  Nav none(0);
  chip->transcript().clear();
  ASSERT_EQ(g_device->ops.get_nav_data(none.rec), 0);
  EXPECT_EQ(none.rec->count, 0);
  EXPECT_EQ(t().count("fifo"), 0u);
  // A record of another shape is refused after a reset.
  Nav odd(2, 40);
  chip->transcript().clear();
  EXPECT_EQ(g_device->ops.get_nav_data(odd.rec), -22);
  EXPECT_EQ(t().count("cmd 05=00"), 1u);
  EXPECT_EQ(t().count("fifo"), 0u);
  // An underflow ends the burst with the frames so far, one step slower.
  chip->scene() = print_scene();
  ASSERT_EQ(ic_5731_write_register(0x2700, 0x13), 0);
  ASSERT_EQ(ic_5731_write_register(0x2102, 1), 0);
  m_5731.m_speed_nav = 6000000;
  Nav under(3);
  chip->transcript().clear();
  ASSERT_EQ(g_device->ops.get_nav_data(under.rec), 0);
  EXPECT_EQ(under.rec->count, 0);
  EXPECT_EQ(m_5731.m_speed_nav, 5800000u);
}

TEST_F(Ic5731ScanTest, TestImages) {
  struct Case {
    int kind;
    int pattern;  // -1: nothing happens
  };
  bound(no_finger());
  for (const Case& c : {Case{2, 0}, Case{3, 2}, Case{1, -1}, Case{0, -1}}) {
    SCOPED_TRACE(c.kind);
    chip->transcript().clear();
    Raw raw;
    ASSERT_EQ(g_device->ops.get_test_image(c.kind, raw.rec, 1, nullptr), 0);
    if (c.pattern < 0) {
      EXPECT_TRUE(t().ops().empty());
      continue;
    }
    // The pattern is written just before the frame is started.
    const Names n = names();
    const size_t start = t().find("wreg 2102=01");
    ASSERT_GE(start, 2u);
    EXPECT_EQ(n[start - 2], c.pattern == 0 ? "wreg 28A6=00" : "wreg 28A6=02");
    EXPECT_LT(t().find("cmd 05=00"), t().find("wreg 2101=08"));
    EXPECT_EQ(t().ops()[t().find("fifo 12800")].hz, 2000000u);
    EXPECT_EQ(raw.rec->used_count, 1);
    ASSERT_EQ(ic_5731_clear_interrupt(), 0);
    EXPECT_EQ(t().ops().back().hz, image_hz);
  }
}

}  // namespace
