// The 577x detector base and row calibration, the automatic gain control,
// and the finger detection with its modes, status queries, resets and
// health checks, on the simulated chip.
#include "c577x_fixture.h"

namespace {

using sensorhost::FaultKind;

// A 5771 bound and brought up, the sensor bare until `finger_at`.
class Ic577xDetect : public Ic577xTest {
 protected:
  void up(uint16_t id = 0x5771, sensorhost::Chip577xConfig cfg = {},
          uint64_t finger_at = 10 * kSecond, sensorhost::Scene scene = {}) {
    if (scene.timeline.empty()) scene = touch_scene(finger_at);
    started(id, std::move(cfg), std::move(scene));
  }
  void force(std::initializer_list<int> sums) {
    for (int s : sums) chip->config().sums.push_back(s);
  }
};

TEST_F(Ic577xDetect, CalibrationNoiseGate) {
  struct Case {
    uint8_t init;
    std::vector<int> sums;  // the readings before and after the calibration
    int want;
  } cases[] = {
      {0, {10, 90, 250, 10, 90, 250}, 0},      // uncalibrated: no gate
      {1, {120, 124, 125, 120, 124, 125}, 0},  // spread 5
      {1, {120, 124, 126}, -5},                // spread 6
      {1, {60, 62, 64, 60, 62, 64}, 0},
      {1, {59, 61, 63}, -5},
      {1, {196, 198, 200, 196, 198, 200}, 0},
      {1, {197, 199, 201}, -5},
      {1, {128, 128, 128, 120, 124, 126}, -5},  // noisy after the calibration
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sums));
    ic_577x_state_reset();
    up();
    m_577x.m_finger_base_init = c.init;
    m_577x.m_577x_finger_base[0] = 150;
    m_577x.m_5771_agc_fgr_info.base1 = 0x77;
    for (int s : c.sums) chip->config().sums.push_back(s);
    EXPECT_EQ(ic_5771_base_calibration_touch(), c.want);
    if (c.want == 0) {
      // The base is the detector's reading after its own calibration.
      EXPECT_EQ(m_577x.m_577x_finger_base[0], 128);
      EXPECT_EQ(m_577x.m_5771_agc_fgr_info.base1, 0x60);
      EXPECT_EQ(m_577x.m_finger_base_init, 1);
    } else {
      EXPECT_EQ(m_577x.m_577x_finger_base[0], 150);
      EXPECT_EQ(m_577x.m_5771_agc_fgr_info.base1, 0x77);
    }
    // A noisy first triple stops before the detector calibration.
    if (c.sums.size() == 3) {
      EXPECT_EQ(chip->reg(0x89), 0);
    }
  }
}

TEST_F(Ic577xDetect, BaseCheckRecalibratesOnlyWellBelowTheBase) {
  for (auto [base, recal] : {std::pair{106, true}, {105, false}}) {
    ic_577x_state_reset();
    up();
    m_577x.m_577x_finger_base[0] = uint16_t(base);
    chip->config().sums = {100, 101, 103};
    chip->transcript().clear();
    EXPECT_EQ(ic_5771_base_check(), 0);
    EXPECT_EQ(chip->reg(0x89) == 7, recal) << base;  // the cycle calibration ran
  }
}

TEST_F(Ic577xDetect, DetectorCalibrationThatNeverCompletes) {
  sensorhost::Chip577xConfig cfg;
  cfg.cal_never = true;
  put(0x5771, cfg, touch_scene(10 * kSecond));
  uint16_t id = 0x5771;
  ASSERT_EQ(vx_device_init(&id), 0);
  ASSERT_EQ(ic_5771_soft_reset(), 0);
  chip->transcript().clear();
  EXPECT_EQ(ic_5771_base_calibration_touch(), 0);  // taken without it while uncalibrated
  EXPECT_EQ(count("cmd 8F"), 4u);                   // a reset after each of four attempts
  EXPECT_EQ(count("rreg 90"), 4u * 30u);            // 30 polls of 2 ms each
  EXPECT_EQ(m_577x.m_5771_agc_fgr_info.base1, 0xA0);
}

// The row compensation values of each row-compensation frame a 5771 sent.
std::vector<Bytes> row_frames(const sensorhost::Chip577x& chip, int rows) {
  std::vector<Bytes> out;
  for (const auto& op : const_cast<sensorhost::Chip577x&>(chip).transcript().ops()) {
    if (op.tx.size() != size_t(2 + 2 * rows) || op.tx[0] != 0x51 || op.tx[2] != 0x60) continue;
    Bytes v;
    for (int r = 0; r < rows; ++r) v.push_back(op.tx[size_t(3 + 2 * r)]);
    out.push_back(v);
  }
  return out;
}

TEST_F(Ic577xDetect, RowCalibrationConverges) {
  sensorhost::Scene s = touch_scene(10 * kSecond);
  s.row_offsets.assign(64, 0);
  s.row_offsets[10] = 12;
  s.row_offsets[20] = -10;
  up(0x5771, {}, 0, s);
  EXPECT_EQ(ic_5771_row_calibration(), 0);
  EXPECT_LT(chip->row_comp(10), 0);
  EXPECT_GT(chip->row_comp(20), 0);
  EXPECT_EQ(chip->row_comp(30), 0);
  // The scans are image scans of the image configuration, left afterwards.
  EXPECT_EQ(chip->reg(0xC1), 0x01);
  no_violations();
}

TEST_F(Ic577xDetect, RowCalibrationThatNeverSettles) {
  sensorhost::Scene s = touch_scene(10 * kSecond);
  s.noise = 0;
  s.row_offsets.assign(64, 0);
  s.row_offsets[8] = 300;   // beyond any compensation, both ways
  s.row_offsets[9] = -300;
  s.row_offsets[30] = 2;    // shift 0.8, then -2.4 after the first step
  up(0x5771, {}, 0, s);
  EXPECT_EQ(ic_5771_row_calibration(), -62);
  EXPECT_EQ(count("fifo"), 30u);
  const std::vector<Bytes> f = row_frames(*chip, 64);
  ASSERT_EQ(f.size(), 30u);
  EXPECT_EQ(f[0][30], 0x1C);  // -4
  EXPECT_EQ(f[1][30], 0x1E);  // -4 + 2
  EXPECT_EQ(f.back()[8], 0x10);  // -16
  EXPECT_EQ(f.back()[9], 0x0F);  // 15
  EXPECT_EQ(f.back()[40], 0x00);
}

TEST_F(Ic577xDetect, RowCalibrationEndsOnAFailedScanStart) {
  up(0x5773);
  // The set-up's two writes are confirmed, the scan start's is not: the
  // zeroed image is never taken for a calibrated one.
  chip->add_fault({"cmdr 21", FaultKind::answer, 0, {0x00, 0x01}, 2, -1});
  chip->transcript().clear();
  EXPECT_EQ(ic_5771_row_calibration(), -104);
  EXPECT_EQ(count("fifo"), 0u);
}

TEST_F(Ic577xDetect, GainArithmetic) {
  struct Row {
    uint16_t ptp;
    uint8_t gain_byte, adc;
  } rows[] = {{0, 7, 0}, {16, 3, 15}, {64, 0, 15}, {100, 0, 4}, {4, 7, 0}, {3, 7, 15}};
  for (const Row& r : rows) {
    const uint8_t m = ic_5771_agc_gain_multiplier(r.ptp);
    EXPECT_EQ(m ? m - 1 : 0, r.gain_byte) << r.ptp;
    EXPECT_EQ(ic_5771_agc_adc(r.ptp), r.adc) << r.ptp;
  }
  m_577x.m_577x_ic_type = 0x5771;
  EXPECT_EQ(ic_5771_agc_base1(0x80, 140), 143);
  EXPECT_EQ(ic_5771_agc_base1(0xF0, 255), 255);
  m_577x.m_577x_ic_type = 0x5773;
  EXPECT_EQ(ic_5771_agc_base1(5, 0), 255);  // 5 - 42 = -37 taken as 16 bits
  EXPECT_EQ(ic_5771_agc_base1(100, 128), 100);
  // base2 with multiplier 0: above 128 the largest value, below 0, at 128 0.
  EXPECT_EQ(ic_5771_agc_base2(0x40, 129, 0), 255);
  EXPECT_EQ(ic_5771_agc_base2(0x40, 127, 0), 0);
  EXPECT_EQ(ic_5771_agc_base2(0x40, 128, 0), 0);
  // (mid - 128) x 4 x 0.001562 / (m x 0.003906) + register: 7.998 + 0x40, truncated.
  EXPECT_EQ(ic_5771_agc_base2(0x40, 138, 2), 71);
  EXPECT_EQ(ic_5771_agc_base2(0x40, 28, 1), 0);
}

TEST_F(Ic577xDetect, GainDecision) {
  // Threshold 20 over base 128: touch from 151, leave up to 145.
  struct Case {
    int pre;
    std::vector<int> sums;  // before (with the pre-check), after
    bool stored;
  } cases[] = {
      {0, {200}, true}, {0, {148}, true}, {0, {100}, false},
      {1, {200, 200}, true}, {1, {200, 148}, false}, {1, {148, 148}, true},
      {1, {148, 100}, false}, {1, {100}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pre << " " << testing::PrintToString(c.sums));
    ic_577x_state_reset();
    up(0x5771, {}, 0);  // a finger from the start
    for (int s : c.sums) chip->config().sums.push_back(s);
    m_577x.m_577x_finger_base[0] = 128;
    ic5771_agc_t a = {0x77, 0x11, 0x22, 0x33};
    chip->transcript().clear();
    EXPECT_EQ(ic_5771_auto_agc_calc(&a, c.pre), 0);
    EXPECT_EQ(a.gain != 0x77 || a.base1 != 0x11, c.stored);
    if (c.pre && c.sums.size() == 1) {
      EXPECT_EQ(count("fifo"), 0u);  // left before: no scans
    }
    EXPECT_TRUE(chip->config().sums.empty());
  }
  EXPECT_EQ(ic_5771_auto_agc_calc(nullptr, 0), -22);
}

TEST_F(Ic577xDetect, GainConvergesOnTheFrontEnd) {
  up(0x5771, {}, 300000000);
  vx_util_msleep(400);
  ic5771_agc_t a = m_577x.m_5771_agc_img_info;
  ASSERT_EQ(ic_5771_auto_agc_calc(&a, 0), 0);
  // A second run from the first result changes little.
  ic5771_agc_t b = a;
  ASSERT_EQ(ic_5771_auto_agc_calc(&b, 0), 0);
  EXPECT_EQ(a.gain, b.gain);
  EXPECT_NEAR(a.base1, b.base1, 2);
  EXPECT_NEAR(a.base2, b.base2, 4);
  EXPECT_GT(a.gain, 0);
  // The working windows were 32 and then 64 scans, and the configuration is left.
  EXPECT_EQ(chip->reg(0xE0), 4);
  EXPECT_EQ(chip->reg(0xC1), 0x01);
}

TEST_F(Ic577xDetect, TouchInWaitAndScanRunsTheGainAndAScan) {
  {
    up(0x5771, {}, 300000000);
    ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_WAIT_AND_SCAN), 0);
    EXPECT_TRUE(chip->asleep());
    vx_util_msleep(400);
    const ic5771_agc_t before = m_577x.m_5771_agc_img_info;
    uint32_t st = 0;
    ASSERT_EQ(g_device->ops.query_device_status(&st), 0);
    EXPECT_EQ(st, uint32_t(VX_DEVICE_STAT_IMAGE_READY));
    EXPECT_NE(m_577x.m_5771_agc_img_info.gain, before.gain);
    EXPECT_EQ(chip->reg(0xC1), 0x0B);  // the image configuration, its scan started
    EXPECT_EQ(m_577x.m_577x_touch_mode, 0);
  }
  ic_577x_state_reset();
  {
    // The finger leaves during the gain control: the old setting stays.
    up(0x5771, {}, 300000000);
    ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_WAIT_AND_SCAN), 0);
    vx_util_msleep(400);
    force({200, 100});  // the touch, then the check after the gain control
    const ic5771_agc_t before = m_577x.m_5771_agc_img_info;
    uint32_t st = 0;
    ASSERT_EQ(g_device->ops.query_device_status(&st), 0);
    EXPECT_EQ(st, uint32_t(VX_DEVICE_STAT_IMAGE_READY));
    EXPECT_EQ(m_577x.m_5771_agc_img_info.gain, before.gain);
    EXPECT_EQ(m_577x.m_5771_agc_img_info.base1, before.base1);
  }
}

TEST_F(Ic577xDetect, WaitTouchSums) {
  // Base 128, threshold 20.
  struct Case {
    int sum;
    uint32_t state;
    bool recal;
    int err;
  } cases[] = {
      {127, VX_DEVICE_STAT_RETRY, true, 0},
      {138, VX_DEVICE_STAT_RETRY, false, 1},
      {139, VX_DEVICE_STAT_FINGER_TOUCHED, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sum);
    ic_577x_state_reset();
    up();
    ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_WAIT_TOUCH), 0);
    EXPECT_EQ(m_577x.m_577x_touch_mode, 3);
    chip->write_reg_for_test(0x89, 0);
    force({c.sum});
    uint32_t st = 0;
    ASSERT_EQ(g_device->ops.query_device_status(&st), 0);
    EXPECT_EQ(st, c.state);
    EXPECT_EQ(chip->reg(0x89) == 7, c.recal);
    EXPECT_EQ(m_577x.touch_err_cnt, c.err);
    // Status 8 leaves the chip awake.
    EXPECT_EQ(names().back().rfind("cmd 07", 0), std::string::npos);
  }
}

TEST_F(Ic577xDetect, RepeatedFalseTouchesRaiseTheThreshold) {
  for (auto [thr, raised] : {std::pair{20u, 22u}, {31u, 32u}, {32u, 32u}}) {
    ic_577x_state_reset();
    config.u32(363, thr);
    resync();
    up();
    const int false_sum = 128 + int(thr) / 2;
    for (int k = 0; k < 4; ++k) {
      ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_WAIT_TOUCH), 0);
      force({false_sum});
      uint32_t st = 0;
      ASSERT_EQ(g_device->ops.query_device_status(&st), 0);
      EXPECT_EQ(st, uint32_t(VX_DEVICE_STAT_RETRY));
      EXPECT_EQ(g_config->u32(363), k < 3 ? thr : raised) << thr << " after " << k + 1;
    }
  }
  // The next sync brings the client's value back.
  resync();
  EXPECT_EQ(g_config->u32(363), 32u);
}

TEST_F(Ic577xDetect, TouchFlagByMode) {
  struct Case {
    int mode;
    uint8_t irq;
    int sum;
    uint32_t state;
  } cases[] = {
      {VX_DEVICE_MODE_WAIT_TOUCH, 0x08, 200, VX_DEVICE_STAT_FINGER_TOUCHED},
      {VX_DEVICE_MODE_WAIT_TOUCH, 0x0C, 200, VX_DEVICE_STAT_FINGER_TOUCHED},  // bit 2 dropped
      {VX_DEVICE_MODE_WAIT_LEAVE, 0x08, 100, VX_DEVICE_STAT_FINGER_LEFT},
      {VX_DEVICE_MODE_WAIT_LEAVE, 0x08, 200, VX_DEVICE_STAT_RETRY},  // not left
      {VX_DEVICE_MODE_WAIT_TOUCH, 0x00, 200, VX_DEVICE_STAT_UNDEF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << int(c.irq));
    ic_577x_state_reset();
    up();
    ASSERT_EQ(g_device->ops.config_device_mode(c.mode), 0);
    force({c.sum});
    if (c.irq != 0x08) chip->add_fault({"cmdr 11", FaultKind::answer, 0, {c.irq}, 0, 1});
    chip->transcript().clear();
    uint32_t st = 0;
    ASSERT_EQ(g_device->ops.query_device_status(&st), 0);
    EXPECT_EQ(st, c.state);
    const bool awake = (c.irq & 0x08) != 0;
    EXPECT_EQ(names().back() == "cmd 07(0)", !awake);
  }
}

TEST_F(Ic577xDetect, RawScanAnswersAtOnceAndOtherModes) {
  up();
  ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_SCAN), 0);
  chip->transcript().clear();
  uint32_t st = 0;
  ASSERT_EQ(g_device->ops.query_device_status(&st), 0);
  EXPECT_EQ(st, uint32_t(VX_DEVICE_STAT_IMAGE_READY));
  EXPECT_TRUE(names().empty());
  ASSERT_EQ(g_device->ops.query_device_status(&st), 0);
  EXPECT_FALSE(names().empty());
  ASSERT_EQ(g_device->ops.config_device_mode(9), 0);
  EXPECT_EQ(g_device->device_mode, 9);
  // A mode whose procedure keeps failing: four attempts, then -107.
  chip->add_fault({"cmdr 21", FaultKind::answer, 0, {0x00, 0x00}, 0, -1});
  EXPECT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_WAIT_TOUCH), -107);
}

TEST_F(Ic577xDetect, PowerModeOnABusyController) {
  for (uint16_t id : {0x5771, 0x5733}) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    ic_577x_state_reset();
    sensorhost::Chip577xConfig cfg;
    cfg.mcu_busy = true;
    up(id, cfg);
    EXPECT_EQ(g_device->ops.config_power_mode(2), -16);
    EXPECT_EQ(count("cmd 8F"), 1u);
    const Names n = names();
    if (id == 0x5733) {
      ASSERT_GE(n.size(), 2u);
      EXPECT_EQ(n[n.size() - 2], "cmd 0E(0)");
      EXPECT_TRUE(chip->deep_sleep());
    }
    EXPECT_EQ(n.back(), "cmd 07(0)");
    EXPECT_TRUE(chip->asleep());
  }
}

TEST_F(Ic577xDetect, HealthCheck) {
  up();
  chip->add_fault({"cmdr A0", FaultKind::answer, 0, {0xFF, 0xFF}, 0, 1});
  chip->add_fault({"cmdr A0", FaultKind::answer, 0, {0x00, 0x00}, 1, 1});
  chip->add_fault({"cmdr A0", FaultKind::answer, 0, {0x5A, 0x5A}, 2, 1});
  const uint64_t t0 = l4host::clock::now_ns();
  EXPECT_EQ(g_device->ops.check_alive(), 0);
  EXPECT_EQ(count("cmdr A0"), 3u);
  EXPECT_GE(l4host::clock::now_ns() - t0, 2000000u);
  chip->add_fault({"cmdr A0", FaultKind::stuck_high, 0, {}, 0, -1});
  EXPECT_EQ(g_device->ops.check_alive(), -105);
}

TEST_F(Ic577xDetect, EsdOn5733) {
  up(0x5733);
  // An ESD event: the chip is not alive, and its reset is not counted.
  const uint8_t n0 = g_device->reset_count;
  ASSERT_EQ(ic_5771_soft_reset(), 0);
  EXPECT_EQ(g_device->reset_count, n0 + 1);
  chip->config().event_bits = 0x10;
  EXPECT_EQ(ic_5771_get_esd_status(), 0);
  ASSERT_EQ(ic_5771_soft_reset(), 0);
  EXPECT_EQ(g_device->reset_count, n0 + 1);
  EXPECT_EQ(g_device->ops.check_alive(), -105);
  chip->config().event_bits = 0;
  EXPECT_EQ(g_device->ops.check_alive(), 0);
  // An ESD set-up the chip never confirms: three rounds, and the reset goes on.
  chip->config().esd_fail_rounds = 100;
  chip->transcript().clear();
  config.u32(411, 1);  // error lines reach the console from level 1
  resync();
  EXPECT_EQ(ic_5771_soft_reset(), 0);
  EXPECT_EQ(count("cmd 79"), 3u);
  EXPECT_NE(console.find("enable ESD fail"), std::string::npos);
}

TEST_F(Ic577xDetect, SoftResetPerVariant) {
  for (uint16_t id : {0x5771, 0x5773, 0x5781, 0x5733}) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    ic_577x_state_reset();
    up(id);
    m_577x.m_577x_raw_scan_flag = 1;
    m_577x.m_577x_touch_mode = 3;
    chip->transcript().clear();
    ASSERT_EQ(ic_5771_soft_reset(), 0);
    no_violations();
    EXPECT_EQ(m_577x.m_577x_raw_scan_flag, 0);
    EXPECT_EQ(m_577x.m_577x_touch_mode, 0);
    EXPECT_EQ(chip->reg(0xC1), 0x01);  // the reset configuration
    const uint8_t* t = m_577x.m_5773_efuse_analog;
    const bool trims = id == 0x5773 || id == 0x5733;
    if (trims) {
      EXPECT_EQ(chip->reg(0x18), t[1]);
      EXPECT_EQ(chip->reg(0x19), (t[2] & 0x0F) | 0x70);
      EXPECT_EQ(chip->reg(0x1A), t[3]);
    }
    if (id == 0x5733) {
      EXPECT_EQ(chip->reg(0x1B), (t[2] & 0xF0) | 6);
    }
    const std::string rows = id == 0x5733 ? "wcont1 56" : "wcont1 64";
    EXPECT_EQ(count(rows) == 1, trims);  // rows for chip_variant 3
    EXPECT_EQ(count("cmd 78"), id == 0x5733 ? 1u : 0u);
  }
  // chip_variant 1 writes its rows too.
  ic_577x_state_reset();
  up(0x5771);
  g_device->chip_variant = 1;
  chip->transcript().clear();
  ASSERT_EQ(ic_5771_soft_reset(), 0);
  EXPECT_EQ(count("wcont0 64"), 1u);
}

}  // namespace
