// The sensor, calibration and diagnostic commands of the second TA on the
// simulated chip: initialisation, modes and the log switch, the start-up and
// ESD windows on the virtual clock, the background refresh, captures and
// presence probes with the signing mark they leave, the chip check, and the
// capture test with its test template, on windows of real prints.
#include "sensor_cmds_fixture.h"

#include <algorithm>
#include <fstream>
#include <tuple>
#include <utility>

#include "l4host/clock.h"

namespace fp_server_test {
namespace {

using sensorhost::Chip96Config;

// Moves the virtual clock to an uptime of `ms` (never backwards).
void clock_to_ms(uint64_t ms) {
  const uint64_t now = tfp_get_uptime();
  ASSERT_LE(now, ms);
  l4host::clock::advance_ns((ms - now) * 1000000ull);
  ASSERT_EQ(tfp_get_uptime(), ms);
}

// --- Windows --------------------------------------------------------------

enum class Op { check, start, start_triggered, converge, refresh };

struct Step {
  Op op;
  int64_t at_ms;   // after the anchor (-1: wherever the clock is)
  int32_t want;    // reply word 0 (refresh: frame reads it made)
};

TEST_F(SensorCmdsTest, WindowsOnTheVirtualClock) {
  struct Case {
    const char* what;
    bool anchor_at_esd_start;  // times count from the ESD start, else from the first check
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"start-up window",
       false,
       {{Op::check, 0, 1}, {Op::check, 89999, 1}, {Op::check, 90000, 0}, {Op::check, 200000, 0}}},
      {"convergence ends the start-up window for good",
       false,
       {{Op::check, 0, 1}, {Op::check, 10, 1}, {Op::converge, -1, 0}, {Op::check, 20, 0}, {Op::check, 30, 0}}},
      {"ESD window after a quiet trigger",
       true,
       {{Op::converge, -1, 0},
        {Op::check, -1, 1},  // the start-up window begins ...
        {Op::check, -1, 0},  // ... and is over at once
        {Op::start, -1, 0},
        {Op::check, 0, 1},
        {Op::check, 8999, 1},
        {Op::check, 9000, 0},
        {Op::refresh, -1, 0},
        {Op::check, 9001, 0}}},
      {"ESD start on a fired trigger opens no window",
       true,
       {{Op::converge, -1, 0},
        {Op::check, -1, 1},
        {Op::check, -1, 0},
        {Op::start_triggered, -1, 1},
        {Op::check, -1, 0},
        {Op::refresh, -1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_all();
    initialised();
    uint64_t anchor = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(i);
      // The first check of the start-up window is the anchor itself.
      if (s.at_ms >= 0 && anchor != 0) clock_to_ms(anchor + uint64_t(s.at_ms));
      restart();
      switch (s.op) {
        case Op::check:
          EXPECT_EQ(answer(tfp_cmd_esd_check), s.want) << log_text();
          if (!c.anchor_at_esd_start && anchor == 0) anchor = bootStartTime;
          break;
        case Op::start:
        case Op::start_triggered:
          if (s.op == Op::start_triggered)
            chip->add_fault({"status", sensorhost::FaultKind::answer, 0, {1}, 0, 1});
          EXPECT_EQ(answer(tfp_cmd_esd_start), s.want);
          anchor = esdStartTime;
          EXPECT_EQ(anchor != 0, s.want == 0);
          EXPECT_EQ(logged("esd mode start."), s.want == 0);
          break;
        case Op::converge:
          gBgImg.caliPara.nConvergenceFlag = 1;
          break;
        case Op::refresh:
          run(tfp_cmd_refresh_bg);
          EXPECT_EQ(int32_t(names("read").size()), s.want);
          break;
      }
      if (s.op == Op::check && c.anchor_at_esd_start && s.at_ms >= 0) {
        EXPECT_EQ(logged("esd mode end."), s.at_ms == 9000) << log_text();
      }
    }
  }
}

// --- Bad input --------------------------------------------------------------

TEST_F(SensorCmdsTest, BadInput) {
  struct Case {
    const char* what;
    Chip96Config cfg;
    tfp_cmd_handler_t handler;
    std::vector<uint32_t> words;
    int32_t want;
    const char* line;
  };
  // The chip is probed first, except where the probe is what is tested.
  Chip96Config id0, id98, bad600;
  id0.id = 0;
  id98.id = 0x98;
  bad600.dead = 600;
  const Case cases[] = {
      {"SETMODE with mode 4", {}, tfp_cmd_setmode, {4, 1}, -1, "TFP_NZ: FP_REQUEST_SETMODE [4] ret[-1]"},
      {"DETECT_FINGER with flag 7", {}, tfp_cmd_detect_finger, {7}, DE_NOT_FINGER,
       "TFP_NZ: FP_REQUEST_DETECT_FINGER, unknown flag = 7"},
      {"DETECT_FINGER flag 2 on 600 bad pixels", bad600, tfp_cmd_detect_finger, {2}, -1,
       "TFP_NZ: FP_REQUEST_DETECT_FINGER, result = 134"},
      {"DRIVERTEST on a chip answering id 0", id0, tfp_cmd_drivertest, {}, -1,
       "TFP_NZ: FP_REQUEST_DRIVERTEST FAILED, chipId expect [0x96], but is [0xffffffff]"},
      {"DRIVERTEST on a 0x98", id98, tfp_cmd_drivertest, {}, 0x98,
       "TFP_NZ: FP_REQUEST_DRIVERTEST FAILED, chipId expect [0x96], but is [0x98]"},
      {"DRIVERTEST on the served chip", {}, tfp_cmd_drivertest, {}, 0, "TFP_NZ: FP_REQUEST_DRIVERTEST SUCCESS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_all();
    tessmark_sensor_reset();
    if (c.handler == tfp_cmd_drivertest) {
      put(c.cfg);
    } else {
      probed(c.cfg);
    }
    send_cmd cmd{};
    for (size_t i = 0; i < c.words.size(); ++i) tfp_set_req_word(&cmd, int(i), c.words[i]);
    const rsp_cmd rsp = run_cmd(c.handler, &cmd);
    EXPECT_EQ(word(rsp, 0), c.want);
    EXPECT_TRUE(logged(c.line)) << log_text();
    for (int n = 1; n < 8; ++n) EXPECT_EQ(word(rsp, n), 0) << n;
  }
}

// --- Initialisation and modes -----------------------------------------------

TEST_F(SensorCmdsTest, InitCalibratesOrReconfiguresTheGain) {
  put();
  EXPECT_EQ(answer(tfp_cmd_init, {0}), 0) << log_text();
  EXPECT_TRUE(logged("TFP_NZ: FP_REQUEST_INIT"));
  EXPECT_EQ(gBgImg.isready, 1);
  EXPECT_EQ(gBgImg.calType, 1);
  EXPECT_EQ(gBaseConfig.devID, 0x96);
  const uint8_t wg = gBaseConfig.wgAgc;

  // Gain only: the calibrated gain is written again, nothing is measured.
  restart();
  EXPECT_EQ(answer(tfp_cmd_init, {1}), 0);
  EXPECT_TRUE(names("read").empty());
  EXPECT_EQ(chip->gain(), wg);
  teehost::spi_fail_next(1, -5);
  EXPECT_EQ(answer(tfp_cmd_init, {1}), -5);

  // A chip of another family: the initialisation fails and keeps the state.
  reset_all();
  tessmark_sensor_reset();
  Chip96Config other;
  other.id = 0x42;
  put(other);
  EXPECT_EQ(answer(tfp_cmd_init, {0}), -1);
  EXPECT_EQ(gBgImg.isready, 0);
}

TEST_F(SensorCmdsTest, SetModeSwitchesTheLogAndTheChipMode) {
  struct Case {
    int32_t mode;
    uint32_t log_on;
    int32_t want;
    bool arms;         // an arming command was sent
    size_t low_power;  // low-power commands sent
  };
  const Case cases[] = {
      {CHIP_NORMAL_INTER_MODE, 1, 0, true, 0},
      {CHIP_LOW_POWER_INTER_MODE, 1, 0, true, 0},
      {CHIP_SLEEP_MODE, 1, 0, false, 1},
      {CHIP_TEST_INTER_MODE, 1, 0, true, 0},
      {4, 1, -1, false, 0},
      {CHIP_NORMAL_INTER_MODE, 0, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SCOPED_TRACE(c.log_on);
    reset_all();
    tessmark_sensor_reset();
    initialised();
    g_last_set_irq_time = 777;
    const int32_t r = answer(tfp_cmd_setmode, {uint32_t(c.mode), c.log_on});
    EXPECT_EQ(r, c.want) << log_text();
    EXPECT_EQ(tessmark_log_on, int(c.log_on));
    EXPECT_EQ(chip->transcript().count("cmd 14") > 0, c.arms);
    EXPECT_EQ(chip->transcript().count("cmd 00"), c.low_power);
    if (c.mode == CHIP_SLEEP_MODE) {
      EXPECT_FALSE(chip->armed());
      EXPECT_EQ(g_last_set_irq_time, 0);
    }
    if (c.mode == 4) {
      EXPECT_TRUE(chip->transcript().ops().empty());
    }
    if (c.mode == CHIP_TEST_INTER_MODE) {
      EXPECT_TRUE(chip->armed());
      EXPECT_EQ(chip->armed_value(), gBaseConfig.triggerVal);
    }
    if (c.log_on) {
      EXPECT_TRUE(logged("TFP_NZ: FP_REQUEST_SETMODE, ChipID = 0X96"));
      EXPECT_TRUE(logged("TFP_NZ: FP_REQUEST_SETMODE [" + std::to_string(c.mode) + "] ret[" +
                         std::to_string(c.want) + "]"));
    } else {
      // Off from this command's own lines on.
      EXPECT_EQ(log_text(), "");
    }
    tessmark_log_on = 1;
  }
}

TEST_F(SensorCmdsTest, SetModeReportsAFailedConfiguration) {
  initialised();
  chip->add_fault({"cmd 14", sensorhost::FaultKind::answer, 0, {0}, 0, -1});
  const int32_t r = answer(tfp_cmd_setmode, {CHIP_NORMAL_INTER_MODE, 1});
  EXPECT_NE(r, 0);
  EXPECT_TRUE(logged("Set chip Interrupt Failed[" + std::to_string(r) + "]!")) << log_text();
  chip->clear_faults();
  chip->add_fault({"cmd 00", sensorhost::FaultKind::answer, 0, {0}, 0, -1});
  const int32_t s = answer(tfp_cmd_setmode, {CHIP_SLEEP_MODE, 1});
  EXPECT_NE(s, 0);
  EXPECT_TRUE(logged("Set chip power down Failed[" + std::to_string(s) + "]!")) << log_text();
}

// --- Captures, probes and the signing mark ---------------------------------------

TEST_F(SensorCmdsTest, CapturesAndProbesMarkWhatMayBeSigned) {
  struct Case {
    const char* what;
    bool finger;
    tfp_cmd_handler_t handler;
    uint32_t word0;
    std::vector<int32_t> want;  // accepted answers
    int32_t signable;           // gImageSignable afterwards (it is 1 before)
  };
  const Case cases[] = {
      {"DO_CAPTURE with a finger", true, tfp_cmd_do_capture_image, 0, {0}, 1},
      {"DO_CAPTURE enrolment with a finger", true, tfp_cmd_do_capture_image, 1, {0}, 1},
      {"DO_CAPTURE without a finger", false, tfp_cmd_do_capture_image, 0, {DE_NOT_FINGER}, 0},
      {"DETECT 0 with a finger", true, tfp_cmd_detect_finger, 0, {0}, 1},
      {"DETECT 0 without a finger", false, tfp_cmd_detect_finger, 0, {DE_NOT_FINGER}, 0},
      {"DETECT 1 finger still down", true, tfp_cmd_detect_finger, 1, {0}, 0},
      {"DETECT 1 finger up", false, tfp_cmd_detect_finger, 1, {DE_NOT_FINGER}, 0},
      {"DETECT 2 clean frame", false, tfp_cmd_detect_finger, 2, {0}, 0},
      // A finger with or without enough quality; low quality folds into -1.
      {"DETECT 3 with a finger", true, tfp_cmd_detect_finger, 3, {0, -1}, -2},
      {"DETECT 3 without a finger", false, tfp_cmd_detect_finger, 3, {DE_NOT_FINGER}, 0},
      {"DETECT unknown flag", true, tfp_cmd_detect_finger, 9, {DE_NOT_FINGER}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_all();
    tessmark_sensor_reset();
    initialised();
    if (c.finger) finger_on("fvc2002/DB3_B/101_1.pgm", 100, 100);
    gImageSignable = 1;
    const int32_t r = answer(c.handler, {c.word0});
    EXPECT_NE(std::find(c.want.begin(), c.want.end(), r), c.want.end()) << r << "\n" << log_text();
    EXPECT_EQ(gImageSignable, c.signable == -2 ? (r == 0 ? 1 : 0) : c.signable);
    if (c.handler == tfp_cmd_do_capture_image) {
      EXPECT_TRUE(logged("TFP_NZ: FP_REQUEST_DO_CAPTURE_IMAGE isEnroll = " + std::to_string(c.word0)));
    }
    if (c.handler == tfp_cmd_detect_finger) {
      EXPECT_TRUE(logged("TFP_NZ: FP_REQUEST_DETECT_FINGER [" + std::to_string(c.word0) + "]"));
      EXPECT_TRUE(logged("TFP_NZ: FP_REQUEST_DETECT_FINGER, result = ")) << log_text();
    }
  }
}

TEST_F(SensorCmdsTest, FailedReadsAreAnsweredAndLeaveNothingToSign) {
  initialised();
  finger_on("fvc2002/DB3_B/101_1.pgm", 100, 100);
  chip->config().missing_lines = {12};
  for (uint32_t flag : {1u, 2u}) {
    SCOPED_TRACE(flag);
    gImageSignable = 1;
    restart();
    // DE_IO_ERROR is not a detection result: -1, and no result line.
    EXPECT_EQ(answer(tfp_cmd_detect_finger, {flag}), -1);
    EXPECT_FALSE(logged("FP_REQUEST_DETECT_FINGER, result =")) << log_text();
    EXPECT_EQ(gImageSignable, 0);
  }
  gImageSignable = 1;
  EXPECT_EQ(answer(tfp_cmd_do_capture_image, {0}), DE_IO_ERROR);
  EXPECT_EQ(gImageSignable, 0);
  gImageSignable = 1;
  EXPECT_EQ(answer(tfp_cmd_detect_finger, {0}), -1);
  EXPECT_EQ(gImageSignable, 0);
}

// --- Background refresh and quality -------------------------------------------

TEST_F(SensorCmdsTest, RefreshLearnsTheBackgroundOnlyFromAGoodFrame) {
  struct Case {
    const char* what;
    const char* fault;  // transfer that fails
    bool updated;
    const char* line;
  };
  const Case cases[] = {
      {"good frame", nullptr, true, "tessmarkT:GainQua ret"},
      {"gain fails", "wreg 21", false, "tfp_devCheckFinger configAGC: failed("},
      {"read fails", "read", false, "tfp_devCheckFinger readOneFrame: failed(131)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_all();
    tessmark_sensor_reset();
    initialised();
    gBgImg.caliPara.nConvergenceFlag = 1;
    answer(tfp_cmd_esd_check);
    ASSERT_EQ(answer(tfp_cmd_esd_start), 0);
    // A recognisable state of the calibration: a refresh runs a calibration
    // pass that rewrites the background plane.
    for (auto& b : gBgImg.caliPara.B) b = 1234;
    gBgImg.calType = 7;
    gImageSignable = 1;
    if (c.fault) chip->add_fault({c.fault, sensorhost::FaultKind::stuck_high, 0, {}, 0, -1});
    restart();
    const rsp_cmd rsp = run(tfp_cmd_refresh_bg);
    for (int n = 0; n < 8; ++n) EXPECT_EQ(word(rsp, n), 0);
    EXPECT_TRUE(logged(c.line)) << log_text();
    EXPECT_EQ(logged("tessmarkT:GainQua ret"), c.updated);
    EXPECT_EQ(gBgImg.calType, c.updated ? 1 : 7);
    EXPECT_EQ(gBgImg.caliPara.B[500] != 1234, c.updated);
    EXPECT_EQ(gImageSignable, 0);
  }
}

TEST_F(SensorCmdsTest, QualityOfTheLastRecognitionImage) {
  initialised();
  // Before any recognition there is no image: nothing to judge, and the
  // next finger-up check is asked to refresh the background.
  rsp_cmd rsp = run(tfp_cmd_get_quality);
  for (int n = 0; n < 8; ++n) EXPECT_EQ(word(rsp, n), 0);
  EXPECT_EQ(esd_maybe_need_update_bgimg, 1);
  EXPECT_TRUE(logged("tessmarkT:GainQua ret 133, nQua 0, nValidArea 0")) << log_text();

  // The image a recognition left: a capture of a print, preprocessed.
  finger_on("fvc2002/DB3_B/101_1.pgm", 100, 100);
  ASSERT_EQ(answer(tfp_cmd_do_capture_image, {0}), 0);
  preProcess(reinterpret_cast<uint16_t*>(gImageBuffer), int32_t(TFP_IMAGE_BUFFER_BYTES), &gBgImg.caliPara, 1,
             &gBgImg.calType, 700);
  gRecognSrc = quillonImage{};
  gRecognSrc.buffer = gBgImg.caliPara.sito_col_Bmp;
  gRecognSrc.layout = {96, 96, 8, 1, 0};
  esd_maybe_need_update_bgimg = 0;
  restart();
  rsp = run(tfp_cmd_get_quality);
  EXPECT_GT(word(rsp, 1), 0);
  EXPECT_GT(word(rsp, 3), 0);
  EXPECT_EQ(word(rsp, 0), 0);
  EXPECT_EQ(word(rsp, 2), 0);
  EXPECT_EQ(esd_maybe_need_update_bgimg, 0);
  EXPECT_TRUE(logged("tessmarkT:GainQua ret 0, nQua " + std::to_string(word(rsp, 1)))) << log_text();
  gRecognSrc = quillonImage{};
}

// --- The capture test ---------------------------------------------------------

class CaptureTest : public SensorCmdsTest {
 protected:
  // A test template of finger 101 from `n` template images, each a little
  // shifted; the first one starts the set.
  void template_of_101(int n = 4) {
    for (int i = 0; i < n; ++i) {
      finger_on("fvc2002/DB3_B/101_1.pgm", 100 + 8 * i, 100 + 5 * i);
      const std::string path = "/sdcard/fp/template/" + std::to_string(i) + ".bmp";
      const int32_t r = capture(path);
      ASSERT_TRUE(r == 0 || r == DE_FINGER_DOWN) << r;
    }
    ASSERT_NE(gRegisterSessionForBitmap, nullptr);
  }
  int32_t check(const char* rel, double x = 100, double y = 100) {
    finger_on(rel, x, y);
    restart();
    return capture("/sdcard/fp/check/1.bmp");
  }
};

TEST_F(CaptureTest, UnmatchedChecksCountUntilAGoodImageCountsAsDown) {
  initialised();
  template_of_101();
  struct Step {
    const char* print;
    int32_t want;
    uint32_t count_after;
    const char* line;
  };
  // Other fingers never match the template of finger 101.
  const Step steps[] = {
      {"fvc2002/DB3_B/105_1.pgm", 0, 1, "FP_REQUEST_CAPTURE_IMAGE 1833"},
      {"fvc2002/DB3_B/103_2.pgm", 0, 2, "FP_REQUEST_CAPTURE_IMAGE 1833"},
      {"fvc2002/DB3_B/108_2.pgm", 0, 3, "FP_REQUEST_CAPTURE_IMAGE 1833"},
      // From the fourth miss on, a good image counts as a finger put down.
      {"fvc2002/DB3_B/104_3.pgm", DE_FINGER_DOWN, 4, "TFP_NZ: FP_REQUEST_CAPTURE_IMAGE GainQua ret = "},
      {"fvc2002/DB3_B/105_2.pgm", DE_FINGER_DOWN, 5, "TFP_NZ: FP_REQUEST_CAPTURE_IMAGE GainQua ret = "},
      // A match resets the count.
      {"fvc2002/DB3_B/101_1.pgm", DE_FINGER_DOWN, 0, "FP_REQUEST_CAPTURE_IMAGE 1863"},
      {"fvc2002/DB3_B/105_1.pgm", 0, 1, "FP_REQUEST_CAPTURE_IMAGE 1833"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.print);
    EXPECT_EQ(check(s.print), s.want) << log_text();
    EXPECT_EQ(_unexpected_cnt, s.count_after);
    EXPECT_TRUE(logged(s.line)) << log_text();
    EXPECT_TRUE(logged("CaptureImage return ret = " + std::to_string(s.want)));
    EXPECT_EQ(gRegisterSessionForBitmap, nullptr);
    EXPECT_NE(gBitmapTestTemplate, nullptr);
    EXPECT_EQ(gImageSignable, 1);
  }
}

// The judgement logged for an unmatched check image: quality and valid area.
std::pair<int, int> judged(const std::string& text) {
  const size_t at = text.find("GainQua ret = ");
  int r = -1, q = -1, v = -1;
  if (at == std::string::npos ||
      sscanf(text.c_str() + at, "GainQua ret = %d, nQua = %d, nValidArea = %d", &r, &q, &v) != 3)
    ADD_FAILURE() << "no judgement in\n" << text;
  return {q, v};
}

TEST_F(CaptureTest, FromTheFourthMissOnlyAGoodImageCountsAsDown) {
  initialised();
  template_of_101();
  for (const char* p : {"fvc2002/DB3_B/105_1.pgm", "fvc2002/DB3_B/103_2.pgm", "fvc2002/DB3_B/108_2.pgm"})
    ASSERT_EQ(check(p), 0);
  // A window near the print's lower edge, mostly blank: a poor image.
  EXPECT_EQ(check("fvc2002/DB3_B/104_3.pgm", 0, 250), 0) << log_text();
  auto [q, v] = judged(log_text());
  EXPECT_TRUE(q < 50 || v < 50) << q << " " << v;
  EXPECT_EQ(_unexpected_cnt, 4u);
  // The same finger well placed.
  EXPECT_EQ(check("fvc2002/DB3_B/104_3.pgm", 40, 40), DE_FINGER_DOWN) << log_text();
  std::tie(q, v) = judged(log_text());
  EXPECT_GE(q, 50);
  EXPECT_GE(v, 50);
  EXPECT_EQ(_unexpected_cnt, 5u);
}

TEST_F(CaptureTest, TemplateSetsAndTheirLifecycle) {
  initialised();
  // No template yet: a check answers 0 at once.
  EXPECT_EQ(check("fvc2002/DB3_B/101_1.pgm"), 0);
  EXPECT_TRUE(logged("FP_REQUEST_CAPTURE_IMAGE 1813"));
  EXPECT_FALSE(logged("CaptureImage return ret"));

  // The first template image opens a set even without "/0.bmp".
  finger_on("fvc2002/DB3_B/101_1.pgm", 100, 100);
  restart();
  EXPECT_EQ(capture("/x/template/7.bmp"), DE_FINGER_DOWN) << log_text();
  EXPECT_TRUE(logged("TFP_NZ: FP_REQUEST_CAPTURE_IMAGE isEnroll = 1"));
  EXPECT_TRUE(logged("FP_REQUEST_CAPTURE_IMAGE 1765"));
  EXPECT_TRUE(logged("FP_REQUEST_CAPTURE_IMAGE DE_FINGER_DOWN"));
  REGISTER_STANDARD* first = gRegisterSessionForBitmap;
  ASSERT_NE(first, nullptr);
  restart();
  capture("/x/template/8.bmp");
  EXPECT_FALSE(logged("FP_REQUEST_CAPTURE_IMAGE 1765"));

  // The first check image turns the set into the test template.
  EXPECT_EQ(check("fvc2002/DB3_B/101_1.pgm"), DE_FINGER_DOWN) << log_text();
  EXPECT_TRUE(logged("FP_REQUEST_CAPTURE_IMAGE 1797"));
  EXPECT_EQ(gRegisterSessionForBitmap, nullptr);
  ASSERT_NE(gBitmapTestTemplate, nullptr);

  // A user switch leaves the test template alone.
  run(tfp_cmd_set_active_user, {uint32_t(7) << 4});
  EXPECT_NE(gBitmapTestTemplate, nullptr);
  EXPECT_EQ(check("fvc2002/DB3_B/101_1.pgm"), DE_FINGER_DOWN) << log_text();

  // A new set starting with "/0.bmp" discards the test template.
  finger_on("fvc2002/DB3_B/105_1.pgm", 100, 100);
  restart();
  EXPECT_EQ(capture("/x/template/0.bmp"), DE_FINGER_DOWN);
  EXPECT_TRUE(logged("FP_REQUEST_CAPTURE_IMAGE 1765"));
  EXPECT_EQ(gBitmapTestTemplate, nullptr);
  EXPECT_NE(gRegisterSessionForBitmap, nullptr);
  // ... and "/0.bmp" inside an open set starts it again.
  restart();
  capture("/x/template/0.bmp");
  EXPECT_TRUE(logged("FP_REQUEST_CAPTURE_IMAGE 1765"));

  // No finger: 128, and the test state stays as it was.
  finger_off();
  REGISTER_STANDARD* open = gRegisterSessionForBitmap;
  restart();
  EXPECT_EQ(capture("/x/check/1.bmp"), DE_NOT_FINGER);
  EXPECT_EQ(gRegisterSessionForBitmap, open);
  EXPECT_EQ(gImageSignable, 0);

  // The reset frees the session and the template.
  reset_all();
  EXPECT_EQ(gRegisterSessionForBitmap, nullptr);
  EXPECT_EQ(gBitmapTestTemplate, nullptr);
}

TEST_F(CaptureTest, ThePathStaysInsideItsBytesAndIsNeverOpened) {
  initialised();
  finger_on("fvc2002/DB3_B/101_1.pgm", 100, 100);
  // The path is at most 255 characters: "template" ending at character 255
  // makes a template image; one character later it is cut to "templat" and
  // the image is a check image (and without a test template answers 0).
  struct Case {
    size_t pad;
    bool enrol;
  };
  for (const Case& c : {Case{247, true}, Case{248, false}, Case{300, false}}) {
    SCOPED_TRACE(c.pad);
    tfp_sensor_cmds_reset();
    send_cmd cmd{};
    std::string text = std::string(c.pad, 'a') + "template";
    memset(cmd.data, 'b', sizeof cmd.data);  // no zero anywhere
    memcpy(cmd.data, text.data(), std::min(text.size(), sizeof cmd.data));
    restart();
    const rsp_cmd rsp = run_cmd(tfp_cmd_capture_image, &cmd);
    EXPECT_EQ(word(rsp, 0), c.enrol ? DE_FINGER_DOWN : 0) << log_text();
    EXPECT_EQ(logged("isEnroll = 1"), c.enrol);
    EXPECT_EQ(logged("FP_REQUEST_CAPTURE_IMAGE 1813"), !c.enrol);
  }

  // A path naming a file of the storage: it only names the image.
  {
    std::ofstream f(root + "/template.bmp");
    f << "not an image";
  }
  restart();
  EXPECT_EQ(capture("../" + root + "/template.bmp"), DE_FINGER_DOWN);
  EXPECT_TRUE(logged("isEnroll = 1"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), std::filesystem::directory_iterator{}), 1);
}

}  // namespace
}  // namespace fp_server_test
