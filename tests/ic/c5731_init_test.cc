// The 5731 start-up on the simulated chip: record head, vendor code, the
// touch-area search, the SPI speed tests, sensitivity and INIT_DEVICE.
#include <string.h>

#include <array>
#include <memory>
#include <string>

#include "ic_5731.h"
#include "ic_fixture.h"
#include "pool_util.h"
#include "vx_badpoint.h"
#include "sensorhost/chip5731.h"

namespace {

using sensorhost::Chip5731Config;
using Names = std::vector<std::string>;

class Ic5731InitTest : public TaTest {
 protected:
  void SetUp() override {
    TaTest::SetUp();
    ic_5731_state_reset();
  }
  void TearDown() override {
    sensorhost::attach(nullptr);
    chip.reset();
    ic_5731_state_reset();
    TaTest::TearDown();
  }
  void put(Chip5731Config cfg = {}) {
    ASSERT_EQ(vx_config_sync(config.raw.data()), 0);
    chip = std::make_shared<sensorhost::Chip5731>(0x5731, sensorhost::Scene{}, cfg);
    sensorhost::attach(chip);
  }
  int bind() {
    const uint16_t id = 0x5731;
    return vx_device_init(&id);
  }
  // The area patterns tried, one per ten writes of the detect-area port,
  // as {lower, middle, upper} fields.
  std::vector<std::array<uint32_t, 3>> tried() {
    std::vector<uint8_t> bytes;
    for (const std::string& n : chip->transcript().names("wreg 2165="))
      bytes.push_back(uint8_t(std::stoul(n.substr(10), nullptr, 16)));
    std::vector<std::array<uint32_t, 3>> out;
    for (size_t i = 0; i + 10 <= bytes.size(); i += 10) {
      std::array<uint32_t, 3> f{0, 0, 0};
      for (int k = 0; k < 4; ++k) {
        f[0] |= uint32_t(bytes[i + size_t(k)]) << (8 * k);
        f[1] |= uint32_t(bytes[i + 4 + size_t(k)]) << (8 * k);
      }
      f[2] = uint32_t(bytes[i + 8]) | uint32_t(bytes[i + 9]) << 8;
      out.push_back(f);
    }
    return out;
  }

  ConfigBytes config;
  std::shared_ptr<sensorhost::Chip5731> chip;
};

TEST_F(Ic5731InitTest, BindsWithItsHead) {
  put();
  ASSERT_EQ(bind(), 0);
  ASSERT_TRUE(chip->violations().empty()) << chip->violations().front();
  ASSERT_EQ(g_device, &m_fingerprint_device);
  const fingerprint_device& d = *g_device;
  EXPECT_EQ(d.device_id, 0x5731);
  EXPECT_EQ(d.module_id, 0x5731);
  EXPECT_EQ(d.cv_id, 0x4688u);
  EXPECT_EQ(d.vendor_id, 2);  // the model's reading 20
  EXPECT_EQ(d.cols, 80);
  EXPECT_EQ(d.rows, 80);
  EXPECT_EQ(d.nav_cols, 48);
  EXPECT_EQ(d.nav_rows, 48);
  EXPECT_EQ(d.rs_cols, 80);
  EXPECT_EQ(d.rs_rows, 80);
  EXPECT_EQ(d.coating, 1);
  EXPECT_EQ(d.lens, 0);
  EXPECT_EQ(d.self_calibrate, 1);
  EXPECT_EQ(d.chip_variant, 0);
  EXPECT_EQ(d.algo_rs, 0);
  EXPECT_EQ(d.image_bits, 16);
  EXPECT_EQ(d.nav_bits, 8);
  EXPECT_EQ(d.agc_state, 0);
  EXPECT_EQ(g_stpacksize[0], 0x3400);
  EXPECT_EQ(g_stpacksize[1], 0x3400);
  EXPECT_EQ(m_5731.m_spi_speed, 2800000u);
  EXPECT_EQ(d.ops.init_config, ic_5731_init_config);
  EXPECT_EQ(d.ops.soft_reset, ic_5731_soft_reset);
  EXPECT_EQ(d.ops.reflesh_base, nullptr);
  EXPECT_EQ(d.ops.get_touch_info, nullptr);
  uint16_t material = 0;
  EXPECT_EQ(d.ops.get_material_value(&material), 0);
  EXPECT_EQ(material, 0x200);
  // The chip is left reset, with its readback on.
  EXPECT_TRUE(chip->crc_readback_enabled());
  EXPECT_EQ(chip->transcript().ops().back().name, "crc");
}

TEST_F(Ic5731InitTest, ResamplingSizeFollowsByte52) {
  config.u8(52, 1);
  put();
  ASSERT_EQ(bind(), 0);
  EXPECT_EQ(g_device->algo_rs, 1);
  EXPECT_EQ(g_device->rs_cols, 96);
  EXPECT_EQ(g_device->rs_rows, 96);
  EXPECT_EQ(g_device->cols, 80);
  EXPECT_EQ(g_device->rows, 80);
}

TEST_F(Ic5731InitTest, VendorCodeByReading) {
  struct Case {
    uint16_t adc;
    uint16_t code;
  };
  const Case cases[] = {{0, 2},    {50, 2},   {51, 0xFFFF}, {120, 4},  {300, 4},    {301, 0xFFFF},
                        {452, 3},  {572, 3},  {668, 5},     {920, 5},  {921, 0xFFFF}, {973, 1},
                        {1023, 1}, {972, 0xFFFF}};
  for (const Case& c : cases) EXPECT_EQ(ic_5731_vendor_code(c.adc), c.code) << c.adc;
  // End to end: the reading is taken from the two ADC registers.
  for (const Case& c : {Case{973, 1}, Case{921, 0xFFFF}, Case{50, 2}}) {
    Chip5731Config cfg;
    cfg.vendor_adc = c.adc;
    put(cfg);
    ASSERT_EQ(bind(), 0) << c.adc;
    EXPECT_EQ(g_device->vendor_id, c.code) << c.adc;
    sensorhost::attach(nullptr);
  }
}

TEST_F(Ic5731InitTest, NoConfigurationNoTraffic) {
  // No configuration synced.
  chip = std::make_shared<sensorhost::Chip5731>(0x5731, sensorhost::Scene{});
  sensorhost::attach(chip);
  EXPECT_EQ(bind(), -100);
  EXPECT_TRUE(chip->transcript().ops().empty());
  EXPECT_EQ(g_device, nullptr);
}

TEST_F(Ic5731InitTest, EmptyBusBindsNothing) {
  put();
  sensorhost::Fault f;
  f.kind = sensorhost::FaultKind::stuck_high;
  chip->add_fault(f);
  // The register write after the reset is never confirmed.
  EXPECT_EQ(bind(), -1);
  EXPECT_EQ(g_device, nullptr);
}

TEST_F(Ic5731InitTest, AreaSearchOrderAndResults) {
  Chip5731Config cfg;
  cfg.working_area[0] = 0xC0;   // lower: third try
  cfg.working_area[1] = 0x300;  // middle: third try, after 0x180 twice
  cfg.working_area[2] = 0x600;  // upper: second try
  put(cfg);
  ASSERT_EQ(bind(), 0);
  const auto t = tried();
  using A = std::array<uint32_t, 3>;
  EXPECT_EQ(t, (std::vector<A>{A{0x30, 0, 0}, A{0x60, 0, 0}, A{0xC0, 0, 0}, A{0, 0x180, 0},
                               A{0, 0x180, 0}, A{0, 0x300, 0}, A{0, 0, 0xC00}, A{0, 0, 0x600}}));
  EXPECT_EQ(m_5731.m_area_cfg[0], 0xC0u);
  EXPECT_EQ(m_5731.m_area_cfg[1], 0x300u);
  EXPECT_EQ(m_5731.m_area_cfg[2], 0x600u);
  // Each try: detect lists, the ten pattern bytes, the try list, 25 ms,
  // then the status pair.
  EXPECT_EQ(chip->transcript().count("rreg 2506 2"), 8u);
  // The finger-detect configuration then writes the stored pattern.
  chip->transcript().clear();
  ASSERT_EQ(ic_5731_cfg_finger_detect(), 0);
  EXPECT_EQ(tried(), (std::vector<A>{A{0xC0, 0x300, 0x600}}));
}

TEST_F(Ic5731InitTest, FailedPhasesKeepDefaults) {
  // The middle pair works at its second candidate; the upper area never
  // answers, so each of the four cycles ends in the upper phase.
  Chip5731Config cfg;
  cfg.working_area[1] = 0x180;
  cfg.working_area[2] = 0;
  cfg.working_area[0] = 0x60;
  put(cfg);
  const uint64_t t0 = l4host::clock::now_ns();
  ASSERT_EQ(bind(), 0);
  const uint64_t spent = l4host::clock::now_ns() - t0;
  EXPECT_EQ(m_5731.m_area_cfg[0], 0x60u);
  EXPECT_EQ(m_5731.m_area_cfg[1], 0x180u);
  EXPECT_EQ(m_5731.m_area_cfg[2], 0xC00u);
  // 4 cycles of 2 + 1 + 6 tries.
  EXPECT_EQ(tried().size(), 36u);
  EXPECT_GE(spent, 36ull * 25000000ull);

  // Nothing answers: every cycle ends after six lower tries, about 0.6 s
  // of sleeping; the defaults stay.
  cfg.working_area[0] = cfg.working_area[1] = 0;
  put(cfg);
  const uint64_t t1 = l4host::clock::now_ns();
  ASSERT_EQ(bind(), 0);
  const uint64_t all = l4host::clock::now_ns() - t1;
  EXPECT_EQ(tried().size(), 24u);
  EXPECT_GE(all, 24ull * 25000000ull);
  EXPECT_LT(all, 2ull * 1000000000ull);
  EXPECT_EQ(m_5731.m_area_cfg[0], 0x30u);
  EXPECT_EQ(m_5731.m_area_cfg[1], 0x180u);
  EXPECT_EQ(m_5731.m_area_cfg[2], 0xC00u);
}

TEST_F(Ic5731InitTest, ImageSpeedStepsDownUntilClean) {
  Chip5731Config cfg;
  cfg.image_limit_hz = 2500000;
  put(cfg);
  ASSERT_EQ(bind(), 0);
  EXPECT_EQ(m_5731.m_spi_speed, 2400000u);
  // Three image reads of 12,800 bytes (13,309 and ... in one transfer),
  // the first two underflowing.
  std::vector<uint32_t> hz;
  for (const auto& op : chip->transcript().ops())
    if (op.name == "fifo 12800") hz.push_back(op.hz);
  ASSERT_EQ(hz.size(), 3u);
  EXPECT_GT(hz[0], hz[1]);
  EXPECT_GT(hz[1], hz[2]);
  EXPECT_GT(hz[1], 2500000u);
  EXPECT_LE(hz[2], 2500000u);
}

TEST_F(Ic5731InitTest, NavigationSpeedOnlyWhenConfigured) {
  put();
  ASSERT_EQ(bind(), 0);
  EXPECT_EQ(chip->transcript().count("wreg 2700=13"), 0u);
  EXPECT_EQ(chip->transcript().count("fifo 2304"), 0u);

  config.u8(4, 1);
  Chip5731Config cfg;
  cfg.nav_limit_hz = 5500000;
  put(cfg);
  ASSERT_EQ(bind(), 0);
  // Each underflowing frame lowers the navigation clock by 200 kHz; the
  // first clean one ends the test.
  std::vector<uint32_t> hz;
  for (const auto& op : chip->transcript().ops())
    if (op.name == "fifo 2304") hz.push_back(op.hz);
  ASSERT_GE(hz.size(), 2u);
  ASSERT_LE(hz.size(), 5u);
  for (size_t i = 0; i + 1 < hz.size(); ++i) EXPECT_GT(hz[i], 5500000u) << i;
  EXPECT_LE(hz.back(), 5500000u);
  EXPECT_EQ(m_5731.m_speed_nav, 6000000u - 200000u * uint32_t(hz.size() - 1));
  // Register traffic returns to the image clock afterwards.
  EXPECT_EQ(chip->transcript().ops().back().hz, chip->transcript().ops()[0].hz);
}

TEST_F(Ic5731InitTest, SensitivityAndInterruptMode) {
  put();
  struct Case {
    int mode, level;
    const char* write;
  };
  const Case cases[] = {{0, 2, "wreg 28B3=C1"}, {1, 20, "wreg 28B3=CF"}, {1, 7, "wreg 28B3=C7"},
                        {0, 9, "wreg 28B3=C7"}, {1, 0, "wreg 28B3=C1"}};
  ASSERT_EQ(ic_5731_soft_reset(), 0);
  for (const Case& c : cases) {
    chip->transcript().clear();
    EXPECT_EQ(ic_5731_set_sensitivity_level(c.mode, c.level), 0);
    EXPECT_EQ(chip->transcript().names("wreg"), (Names{c.write})) << c.mode << " " << c.level;
  }
  chip->transcript().clear();
  ASSERT_EQ(ic_5731_cfg_int_mode(0), 0);
  ASSERT_EQ(ic_5731_cfg_int_mode(2), 0);
  EXPECT_EQ(chip->transcript().names("cmd"), (Names{"cmd 17=01", "cmd 17=00"}));
  // The interrupt mode read back is written back, then the configured one.
  config.u32(66, 1);
  ASSERT_EQ(vx_config_sync(config.raw.data()), 0);
  chip->transcript().clear();
  ASSERT_EQ(ic_5731_recfg_int_mode(), 0);
  EXPECT_EQ(chip->transcript().names(), (Names{"rcmd 18 1", "cmd 17=00", "crc", "cmd 17=00", "crc"}));
}

}  // namespace

namespace {

class Ic5731HealthTest : public Ic5731InitTest {
 protected:
  void SetUp() override {
    Ic5731InitTest::SetUp();
    put();
    ASSERT_EQ(bind(), 0);
    chip->transcript().clear();
  }
  sensorhost::Fault answer(const char* match, std::vector<uint8_t> bytes, int times) {
    sensorhost::Fault f;
    f.match = match;
    f.kind = sensorhost::FaultKind::answer;
    f.bytes = std::move(bytes);
    f.times = times;
    return f;
  }
};

TEST_F(Ic5731HealthTest, CheckAliveRetriesBadIds) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bad;
    int bad_times;
    int result;
    size_t reads;
    uint64_t min_ns;
  };
  const Case cases[] = {
      {"good id", {}, 0, 0, 1, 0},
      {"0x0000 then the id", {0x00, 0x00}, 1, 0, 2, 1000000},
      {"0xFFFF four times", {0xFF, 0xFF}, 4, -105, 4, 4000000},
      {"0xFFFF three times", {0xFF, 0xFF}, 3, 0, 4, 3000000},
  };
  for (const Case& c : cases) {
    chip->clear_faults();
    chip->transcript().clear();
    if (c.bad_times) chip->add_fault(answer("rcmd A0", c.bad, c.bad_times));
    const uint64_t t0 = l4host::clock::now_ns();
    EXPECT_EQ(g_device->ops.check_alive(), c.result) << c.what;
    const uint64_t spent = l4host::clock::now_ns() - t0;
    EXPECT_EQ(chip->transcript().count("rcmd A0 2"), c.reads) << c.what;
    EXPECT_GE(spent, c.min_ns) << c.what;
    EXPECT_LT(spent, c.min_ns + 1000000) << c.what;
  }
}

TEST_F(Ic5731HealthTest, PowerModes) {
  EXPECT_EQ(g_device->ops.config_power_mode(0), 0);
  EXPECT_EQ(chip->transcript().names(), (Names{"cmd 08=00"}));
  chip->transcript().clear();
  EXPECT_EQ(g_device->ops.config_power_mode(2), 0);
  EXPECT_EQ(chip->transcript().names(), (Names{"rcmd 40 3", "cmd 07=00", "crc"}));
  chip->transcript().clear();
  EXPECT_EQ(g_device->ops.config_power_mode(1), 0);
  EXPECT_TRUE(chip->transcript().names().empty());
  // A busy controller is reset instead of put to sleep.
  chip->config().mcu_busy = true;
  const uint8_t resets = g_device->reset_count;
  EXPECT_EQ(g_device->ops.config_power_mode(2), -16);
  EXPECT_EQ(g_device->reset_count, resets + 1);
  EXPECT_EQ(chip->transcript().count("cmd 07"), 0u);
  EXPECT_EQ(chip->transcript().count("cmd 05=00"), 1u);
  chip->transcript().clear();
  EXPECT_EQ(g_device->ops.wakeup(), 0);
  EXPECT_EQ(chip->transcript().names(), (Names{"cmd 0C=01"}));
}

TEST_F(Ic5731HealthTest, ClearDetectModeRestoresTheDetectLists) {
  ASSERT_EQ(ic_5731_cfg_finger_detect(), 0);
  chip->transcript().clear();
  ASSERT_EQ(ic_5731_clear_detect_mode(), 0);
  EXPECT_EQ(chip->transcript().count("wreg 2165=00"), 10u);
  const Names w = chip->transcript().names("wreg");
  ASSERT_EQ(w.size(), 1u + 6u + 10u + 7u + 2u);
  EXPECT_EQ(w.front(), "wreg 2505=01");
  EXPECT_EQ(w[1], "wreg 28A0=27");
  EXPECT_EQ(w.back(), "wreg 2500=00");
}

TEST_F(Ic5731HealthTest, FlashHelpersNeverTouchTheChip) {
  uint8_t buf[32];
  memset(buf, 0x55, sizeof buf);
  EXPECT_EQ(ic_5731_read_flash(nullptr, 8, 0), -1);  // a null buffer fails
  EXPECT_EQ(ic_5731_read_flash(buf, -1, 0), -1);
  EXPECT_EQ(ic_5731_read_flash(buf, 30, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf)), "MUST calibration in phone.");
  EXPECT_EQ(buf[29], 0);
  EXPECT_EQ(buf[30], 0x55);
  EXPECT_EQ(ic_5731_read_flash(buf, 4, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), 4), "MUST");
  // Flag set: the coated sensor has no calibration values to read.
  EXPECT_EQ(ic_5731_read_flash(buf, 4, 1), -22);
  EXPECT_EQ(ic_5731_write_flash(buf, 4), 0);
  EXPECT_TRUE(chip->transcript().ops().empty());
}

}  // namespace

namespace {

class Ic5731CaptureTest : public Ic5731HealthTest {
 protected:
  // Starts a capture as the scan does: the capture list's last entry.
  void start() {
    ASSERT_EQ(write_list(ic_5731_cfg_capture_image, sizeof ic_5731_cfg_capture_image, 1), 0);
    chip->transcript().clear();
  }
  struct Rec {
    std::vector<uint8_t> mem;
    vx_sensor_data_t* rec;
    Rec(uint8_t cols, uint8_t rows, uint8_t frames)
        : mem(sizeof(vx_sensor_data_t) + size_t(cols) * rows * 2 * frames + 64, 0xA5) {
      rec = reinterpret_cast<vx_sensor_data_t*>(mem.data());
      memset(rec, 0, sizeof *rec);
      rec->cols = cols;
      rec->rows = rows;
      rec->max_count = frames;
    }
  };
};

TEST_F(Ic5731CaptureTest, GoodCaptureIsOneCheckedTransfer) {
  ASSERT_EQ(ic_5731_write_register(0x2881, 0x23), 0);
  ASSERT_EQ(ic_5731_write_register(0x2163, 0x84), 0);
  ASSERT_EQ(ic_5731_write_register(0x2891, 0x09), 0);
  start();
  Rec r(80, 80, 1);
  ASSERT_EQ(ic_5731_read_sensor_data(r.rec, 0), 0);
  EXPECT_EQ(r.rec->used_count, 1);
  size_t fifo = 0;
  for (const auto& op : chip->transcript().ops())
    if (op.name.rfind("fifo", 0) == 0) {
      ++fifo;
      EXPECT_EQ(op.tx.size(), 12803u);
    }
  EXPECT_EQ(fifo, 1u);
  // Gain indexes, base and converter as read before the frame.
  // (fields 0, 1, 4 and 6 of the record: bytes 0, 2, 8 and 12).
  EXPECT_EQ(r.rec->agc[0], 2);
  EXPECT_EQ(r.rec->agc[2], 3);
  EXPECT_EQ(r.rec->agc[8], 0x84);
  EXPECT_EQ(r.rec->agc[12], 0x09);
  for (int i : {1, 3, 4, 5, 6, 7, 9, 10, 11, 13}) EXPECT_EQ(r.rec->agc[i], 0) << i;
  EXPECT_EQ(memcmp(m_5731.m_5731_private_agc, r.rec->agc, VX_AGC_SIZE), 0);
  // Order: clear, gain reads, CRC on, frame, chip CRC, FIFO status, then the
  // image mode cleared and the capture list restored.
  const auto& t = chip->transcript();
  EXPECT_LT(t.find("wreg 2702=01"), t.find("rreg 2881 1"));
  EXPECT_LT(t.find("cmd 22=01"), t.find("fifo"));
  EXPECT_LT(t.find("fifo"), t.find("rcmd 20 2"));
  EXPECT_LT(t.find("rcmd 20 2"), t.find("rcmd 12 1"));
  EXPECT_LT(t.find("rcmd 12 1"), t.find("wreg 2151=01"));
  EXPECT_EQ(t.ops().back().name, "crc");
  EXPECT_EQ(t.count("wreg 2102=00"), 1u);
  // Nothing written past the record's one frame.
  for (size_t i = sizeof(vx_sensor_data_t) + 12800; i < r.mem.size(); ++i) ASSERT_EQ(r.mem[i], 0xA5);
}

TEST_F(Ic5731CaptureTest, FaultsOfTheRead) {
  // A wrong chip CRC: -204 after a reset.
  start();
  Rec r(80, 80, 1);
  chip->add_fault(answer("rcmd 20", {0x00}, 1));
  chip->add_fault(answer("fifo", {0x01}, 1));
  const uint8_t resets = g_device->reset_count;
  EXPECT_EQ(ic_5731_read_sensor_data(r.rec, 0), -204);
  EXPECT_EQ(g_device->reset_count, resets + 1);
  EXPECT_EQ(r.rec->used_count, 0);
  // A bus stuck low through the whole read passes the CRC (CRC-8 of zeros
  // from 0 is 0).
  chip->clear_faults();
  start();
  sensorhost::Fault low;
  low.kind = sensorhost::FaultKind::stuck_low;
  low.match = "fifo";
  chip->add_fault(low);
  sensorhost::Fault low_crc = low;
  low_crc.match = "rcmd 20";
  chip->add_fault(low_crc);
  EXPECT_EQ(ic_5731_read_sensor_data(r.rec, 0), 0);
  // An underflow: -1, the image clock one step down.
  chip->clear_faults();
  start();
  EXPECT_EQ(m_5731.m_spi_speed, 2800000u);
  chip->add_fault(answer("rcmd 12 1", {0x01}, 1));
  EXPECT_EQ(ic_5731_read_sensor_data(r.rec, 0), -1);
  EXPECT_EQ(m_5731.m_spi_speed, 2600000u);
}

TEST_F(Ic5731CaptureTest, RecordChecks) {
  struct Case {
    uint8_t cols, rows, frames;
    int index;
    uint8_t used_before;
    int result;
    uint8_t used_after;
  };
  const Case cases[] = {
      {80, 80, 3, 2, 1, 0, 3},     // index 2 with used_count 1 reads frame 2
      {80, 80, 1, 1, 0, -22, 0},   // index beyond max_count
      {96, 96, 1, 0, 0, -22, 0},   // not the bound geometry
      {80, 48, 1, 0, 0, -22, 0},
  };
  for (const Case& c : cases) {
    start();
    Rec r(c.cols, c.rows, c.frames);
    r.rec->used_count = c.used_before;
    EXPECT_EQ(ic_5731_read_sensor_data(r.rec, c.index), c.result) << int(c.cols) << " " << c.index;
    EXPECT_EQ(r.rec->used_count, c.used_after) << int(c.cols) << " " << c.index;
    if (c.result != 0) {
      EXPECT_EQ(chip->transcript().count("fifo"), 0u);
    }
    if (c.result == 0) {
      // Frame 2 holds the image; frames 0 and 1 stay as they were.
      EXPECT_EQ(r.mem[sizeof(vx_sensor_data_t)], 0xA5);
      EXPECT_EQ(r.mem[sizeof(vx_sensor_data_t) + 2 * 12800 - 1], 0xA5);
    }
  }
  EXPECT_EQ(ic_5731_read_sensor_data(nullptr, 0), -22);
}

}  // namespace

namespace {

TEST(Ic5731Gain, TablesAndBaseFormula) {
  const uint32_t regs[] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x6F, 0xF7};
  const float want[] = {1.0f, 2.5f, 4.0f, 5.6f, 7.0f, 8.0f, 11.2f, 14.0f, 11.2f, 14.0f};
  for (size_t i = 0; i < std::size(regs); ++i) EXPECT_EQ(auto_agc_get_s1_gain(regs[i]), want[i]) << regs[i];
  EXPECT_EQ(A2_5731[5] * 10, 100.0f);
  // Values computed independently with float32 rounding of every single
  // precision step (bit patterns of the float results).
  struct Case {
    uint16_t low, high;
    uint8_t gain;
    uint32_t bits;
  };
  const Case cases[] = {
      {128, 128, 0x60, 0x43010000},  // 129.0: mid stays 128 above 122.24
      {100, 200, 0x60, 0x437E99BF},  // mid raised to 191.0
      {150, 230, 0x40, 0x4372D307},
      {40, 250, 0x70, 0x43CA9FA8},
      {200, 210, 0x30, 0x434D4183},
  };
  for (const Case& c : cases) {
    const float v = ic_5731_agc_new_base(c.low, c.high, c.gain);
    uint32_t bits = 0;
    memcpy(&bits, &v, 4);
    EXPECT_EQ(bits, c.bits) << c.low << "-" << c.high << " " << v;
  }
}

TEST_F(Ic5731HealthTest, GainSettingsSlots) {
  ASSERT_EQ(ic_5731_set_agc(), 0);
  EXPECT_EQ(chip->transcript().names("wreg"), (Names{"wreg 2881=67", "wreg 2163=C8", "wreg 2891=00"}));
  const uint8_t agc[VX_AGC_SIZE] = {3, 0, 2, 0, 0, 0, 0, 0, 0x90, 0, 0, 0, 7, 0};
  ASSERT_EQ(g_device->ops.init_image_agc(agc), 0);
  EXPECT_EQ(memcmp(m_5731.m_5731_private_agc, agc, VX_AGC_SIZE), 0);
  EXPECT_EQ(g_device->ops.init_image_agc(nullptr), -22);
  EXPECT_EQ(memcmp(m_5731.m_5731_private_agc, agc, VX_AGC_SIZE), 0);
}

// Slot 15 runs the framework's bad-point test over the chip's test images:
// a healthy simulated sensor scores no bad pixel.
TEST_F(Ic5731InitTest, BadpointSlotRunsTheFrameworksTest) {
  config.u32(359, 3).u32(411, 1);  // every line on the console
  put();
  ASSERT_EQ(bind(), 0) << console;
  ASSERT_NE(g_device->ops.badpoint_check, nullptr);
  ASSERT_NE(g_pBadpoints, nullptr);
  AlgoPool pool;
  int32_t len = 0;
  const int r = g_device->ops.badpoint_check(nullptr, &len);
  EXPECT_GE(r, 0) << console;
  EXPECT_EQ(len, 0);
  EXPECT_NE(console.find("ic_get_badpoint_lens = "), std::string::npos) << console;
}

}  // namespace
