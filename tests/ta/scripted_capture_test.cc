// Enrolment and authentication captures through PROCESS_IRQ on the tests'
// chip family, against the scripted engine: each capture's frames carry a
// marker, and the engine answers for that marker what the test chose
// (coverage, quality, enrolment code, match), so every status the captures
// can report is reached on purpose.
#include <algorithm>
#include <utility>

#include "commands_fixture.h"
#include "scripted_engine.h"
#include "vx_irq.h"

namespace {

constexpr uint16_t kChip5731 = 0x5731;  // reads further frames without polling
constexpr int kCols = 24, kRows = 16, kPixels = kCols * kRows;
constexpr int32_t kMinQuality = 40, kMinCoverage = 50, kSlowStatus = 4;

namespace cfgx {
constexpr size_t kStudyReport = 10, kDupCheck = 11, kRetry = 35, kMinQuality = 39,
                 kMinCoverage = 43, kFakeEnable = 56, kFake1 = 57, kFake2 = 58, kFake3 = 59,
                 kSlowStatus = 444;
}

Bytes status_event(uint32_t state, uint32_t irq, uint32_t work) {
  Bytes e(96, 0);
  vx_wr_le32(e.data(), 6);
  e[4] = uint8_t(state);
  e[6] = uint8_t(irq);
  vx_wr_le32(e.data() + 8, work);
  return e;
}

// Finger pixels of a frame covered `percent` per cent.
constexpr int32_t area_of(int percent) { return (kPixels * percent + 99) / 100; }

// Event fields.
uint32_t u32(Msg& m, size_t off) { return vx_rd_le32(m.data() + off); }
int32_t i32(Msg& m, size_t off) { return vx_rd_le32s(m.data() + off); }

class ScriptedCaptureTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    scripted_engine::reset();
    chip();
    vx_wr_le32(cfg.data() + cfgoff::kEnrollCount, 4);
    vx_wr_le32(cfg.data() + cfgoff::kEnrollMax, 15);
    vx_wr_le32(cfg.data() + cfgoff::kFrameNum, 1);
    vx_wr_le32(cfg.data() + cfgx::kMinQuality, kMinQuality);
    vx_wr_le32(cfg.data() + cfgx::kMinCoverage, kMinCoverage);
    vx_wr_le32(cfg.data() + cfgx::kSlowStatus, kSlowStatus);
    teehost::set_hmac_key(std::vector<uint8_t>(32, 0x4B));
  }
  void TearDown() override {
    CommandsTest::TearDown();
    scripted_engine::reset();
  }

  // The chip reads queued frames and reports the finger on.
  static void chip() {
    auto& s = test_chip::state();
    s.cols = kCols;
    s.rows = kRows;
    s.resample_geometry = true;
    s.with_read = true;
    s.with_finger_status = true;
    s.finger_status = 1;
    s.with_query_status = true;
  }
  // A fresh TA on the 5731 with the configuration as it stands.
  void restart() {
    scripted_engine::reset();
    test_chip::reset();
    chip();
    start(kChip5731);
    ASSERT_EQ(last_result, 0);
  }

  // A frame whose every pixel is the marker, read next.
  static void queue(uint16_t marker) {
    test_chip::state().frames.push_back(std::vector<uint16_t>(kPixels, marker));
  }
  // The finger placed with a capture of `marker`, and the image interrupt.
  Msg image(uint16_t marker) {
    queue(marker);
    return image_ready();
  }
  // The image interrupt for the frames queued.
  Msg image_ready() {
    return send(VX_CMD_TA_PROCESS_IRQ,
                status_event(g_context.device_state, VX_DEVICE_STAT_IMAGE_READY, g_context.work_mode),
                96);
  }
  Msg leave() {
    return send(VX_CMD_TA_PROCESS_IRQ,
                status_event(g_context.device_state, VX_DEVICE_STAT_FINGER_LEFT, g_context.work_mode),
                96);
  }
  Msg authenticate() {
    Bytes t(69, 0);
    for (int i = 0; i < 8; ++i) t[1 + i] = uint8_t(0xC0 + i);
    return send(VX_CMD_TA_AUTNENTICATE, t, 96);
  }

  static scripted_engine::State& engine() { return scripted_engine::state(); }
  static int reads() { return int(std::count(calls().begin(), calls().end(), "read 0")); }
};

// One enrolment capture per row on a fresh enrolment of four samples: the
// sample's status, what it does to the remaining count and whether it
// reached the template.
TEST_F(ScriptedCaptureTest, EnrolmentSampleStatus) {
  constexpr uint16_t kMarker = 0x1A5;
  constexpr uint32_t kEnrolled = 0x77;
  struct Case {
    const char* name;
    uint8_t fake_enable;
    int fake_answer;
    bool duplicate;  // dup_check on, a finger enrolled that the sample matches
    int32_t area;    // -1: the whole frame
    uint32_t quality;
    int32_t extract_result;
    std::vector<int32_t> codes;  // enrolment codes, call by call
    uint32_t status;
    int32_t taken;       // drop of the remaining count
    uint32_t dup_fid;    // offset 12
    size_t enrol_calls;  // cv_enroll_feature calls
    uint8_t coverage, reported_quality;  // bytes 20 and 21
  } cases[] = {
      {"taken", 0, 1, false, -1, 80, 1, {}, 0, 1, 0, 1, 100, 80},
      {"fake", 1, -1, false, -1, 80, 1, {}, 2, 0, 0, 0, 100, 80},
      {"judged live", 1, 1, false, -1, 80, 1, {}, 0, 1, 0, 1, 100, 80},
      {"duplicate", 0, 1, true, -1, 80, 1, {}, 0, 0, kEnrolled, 0, 100, 80},
      {"coverage below the minimum (1003)", 0, 1, false, area_of(30), 80, 1, {}, 1, 0, 0,
       0, 30, 0},
      // Above the minimum but below the running area threshold (minimum
      // + 10): the sample enrols but is not counted.
      {"coverage below the area threshold", 0, 1, false, area_of(55), 80, 1, {}, 1, 0, 0,
       1, 55, 80},
      {"quality below the minimum (1004)", 0, 1, false, -1, 30, 1, {}, 3, 0, 0, 0, 100, 30},
      {"too similar (1001)", 0, 1, false, -1, 80, 1, {1001, 1001}, kSlowStatus, 0, 0, 2, 100, 80},
      {"too fast (1002)", 0, 1, false, -1, 80, 1, {1002}, 5, 0, 0, 1, 100, 80},
      {"extraction failed", 1, -1, false, -1, 80, -1, {}, 0, 0, 0, 0, 0, 0},
  };
  vx_wr_le32(cfg.data() + cfgx::kFake1, 30);
  vx_wr_le32(cfg.data() + cfgx::kFake2, 40);
  cfg[cfgx::kFake3] = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg[cfgx::kFakeEnable] = c.fake_enable;
    cfg[cfgx::kDupCheck] = c.duplicate ? 1 : 0;
    restart();
    if (c.duplicate) {
      put_finger(2, kEnrolled);
      engine().matches[kMarker] = {60, 0, tplt_array[2].tplt};
    }
    engine().captures[kMarker] = {c.extract_result, c.area, c.quality};
    engine().enrol_codes = c.codes;
    engine().fake_answer = c.fake_answer;
    Msg en = send(VX_CMD_TA_ENROLL, {}, 8);
    ASSERT_EQ(en.result(), 0);
    const uint32_t fid = u32(en, 0);
    const int32_t before = g_context.enroll_remaining;
    ASSERT_EQ(before, 4);

    Msg e = image(kMarker);
    EXPECT_EQ(e.result(), 0);
    EXPECT_EQ(e.dlen(), 96);
    EXPECT_EQ(u32(e, 0), 2u);
    EXPECT_EQ(u32(e, 4), fid);
    EXPECT_EQ(i32(e, 8), before - c.taken);
    EXPECT_EQ(g_context.enroll_remaining, before - c.taken);
    EXPECT_EQ(u32(e, 12), c.dup_fid);
    EXPECT_EQ(u32(e, 16), c.status);
    EXPECT_EQ(e.data()[20], c.coverage);
    EXPECT_EQ(e.data()[21], c.reported_quality);
    EXPECT_EQ(e.data()[23], 0);
    EXPECT_EQ(engine().enrols.size(), c.enrol_calls);
    EXPECT_EQ(g_context.device_state, uint32_t(VX_DEVICE_STAT_WAITING_LEAVE));
    if (c.fake_enable && c.extract_result == 1) {
      // The judge gets the capture's image and the thresholds as fractions.
      ASSERT_EQ(engine().fakes.size(), 1u);
      EXPECT_EQ(engine().fakes[0].pixel, kMarker & 0xFF);
      EXPECT_EQ(engine().fakes[0].width, kCols);
      EXPECT_EQ(engine().fakes[0].height, kRows);
      EXPECT_FLOAT_EQ(engine().fakes[0].t1, 0.30f);
      EXPECT_FLOAT_EQ(engine().fakes[0].t2, 0.40f);
      EXPECT_FLOAT_EQ(engine().fakes[0].t3, 0.50f);
    } else {
      EXPECT_TRUE(engine().fakes.empty());
    }
  }
}

// Enrolment codes in a row of one enrolment: the too-fast code is reported
// three times, then the sample is taken; a sample too similar is retried
// with a larger overlap (wider by 0.2 on this chip) before it is refused.
TEST_F(ScriptedCaptureTest, EnrolmentCodesInARow) {
  vx_wr_le32(cfg.data() + cfgoff::kEnrollCount, 8);
  restart();
  send(VX_CMD_TA_ENROLL, {}, 8);
  engine().enrol_codes = {1002, 1002, 1002, 1002, 1001, 1001};
  const uint32_t expected[] = {5, 5, 5, 0, kSlowStatus};
  const int32_t remaining[] = {8, 8, 8, 7, 7};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    Msg e = image(uint16_t(0x300 + i));
    EXPECT_EQ(u32(e, 16), expected[i]);
    EXPECT_EQ(i32(e, 8), remaining[i]);
    leave();
  }
  ASSERT_EQ(engine().enrols.size(), 6u);
  EXPECT_FLOAT_EQ(engine().enrols[4].ratio, 0.75f);
  EXPECT_FLOAT_EQ(engine().enrols[5].ratio, 0.95f);
  EXPECT_EQ(engine().enrols[5].marker, 0x304);
}

// An uncalibrated self-calibrating sensor with 8 samples configured takes
// 12 captures: every third accepted sample is held back (status 3) until
// the pacing counter falls below the remaining count; the last sample
// reports status 0 and saves the calibration table.
TEST_F(ScriptedCaptureTest, PacingOfAnUncalibratedSensor) {
  vx_wr_le32(cfg.data() + cfgoff::kEnrollCount, 8);
  scripted_engine::reset();
  test_chip::reset();
  chip();
  test_chip::state().self_calibrate = 1;
  start(kChip5731);
  ASSERT_EQ(last_result, 0);
  send(VX_CMD_TA_ENROLL, {}, 8);
  ASSERT_EQ(g_force_enroll_cnt, 12);
  ASSERT_EQ(g_force_enroll_rat, 2);
  const uint32_t status[12] = {0, 3, 0, 0, 3, 0, 0, 3, 0, 0, 3, 0};
  const int32_t remaining[12] = {7, 7, 6, 5, 5, 4, 3, 3, 2, 1, 1, 0};
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(g_context.ktable_dirty, 1);
    Msg e = image(uint16_t(0x400 + i));
    EXPECT_EQ(u32(e, 16), status[i]);
    EXPECT_EQ(i32(e, 8), remaining[i]);
    EXPECT_EQ(g_force_enroll_cnt, 11 - i);
    leave();
  }
  EXPECT_EQ(g_context.ktable_dirty, 0);
  // Held-back samples still reached the template.
  EXPECT_EQ(engine().enrols.size(), 12u);
  // The enrolment is over: the sensor rests.
  EXPECT_EQ(g_context.device_state, uint32_t(VX_DEVICE_STAT_IDLE));
  EXPECT_EQ(send(VX_CMD_TA_SAVE_TEMPLATE).result(), 0);
  EXPECT_EQ(vx_finger_count(), 1);
}

// Slide enrolment step by step: the finger's presses, the too-similar
// status by press (1099 on the first press or from the second capture of a
// press on, else enroll.slow_status) and the continuation byte.
TEST_F(ScriptedCaptureTest, SlideEnrolmentStatuses) {
  vx_wr_le32(cfg.data() + cfgoff::kEnrollCount, 8);
  cfg[cfgoff::kSlide] = 1;
  restart();
  send(VX_CMD_TA_ENROLL, {}, 8);
  struct Step {
    const char* what;
    uint8_t finger;  // 1 on, 2 gone
    std::vector<int32_t> codes;
    uint32_t status;
    int32_t remaining;
    uint8_t continues;  // byte 23
    bool lift;          // the leave processed after the capture
  } steps[] = {
      {"first press, too similar", 1, {1001, 1001}, 1099, 8, 1, false},
      {"second capture of the press, too similar", 1, {1001, 1001}, 1099, 8, 1, false},
      {"third capture, taken", 1, {}, 0, 7, 1, false},
      {"gone after three captures of the press", 2, {}, 1099, 7, 0, true},
      {"second press, too similar", 1, {1001, 1001}, kSlowStatus, 7, 1, false},
      {"gone after one capture", 2, {}, 5, 7, 0, true},
      {"third press, too fast: ignored and taken", 1, {1002}, 0, 6, 1, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    engine().enrol_codes = s.codes;
    engine().enrol_cursor = 0;
    test_chip::state().finger_status = s.finger;
    queue(0x5FF);  // the frame read for the slide store
    Msg e = image(0x500);
    EXPECT_EQ(e.result(), 0);
    EXPECT_EQ(u32(e, 16), s.status);
    EXPECT_EQ(i32(e, 8), s.remaining);
    EXPECT_EQ(e.data()[23], s.continues);
    EXPECT_EQ(g_context.device_state, uint32_t(s.continues ? VX_DEVICE_STAT_WAITING_IMAGE
                                                           : VX_DEVICE_STAT_WAITING_LEAVE));
    if (s.lift) {
      test_chip::state().frames.clear();
      leave();
      EXPECT_EQ(g_context.device_state, uint32_t(VX_DEVICE_STAT_WAITING_IMAGE));
    }
  }
}

// Slide enrolment with the finger kept on: every capture but the last
// continues at once; each of the first twelve captures reads one more frame
// for the store, later ones read none; SLIDE_ENROLL feeds the twelve stored
// frames into the saved finger's template and saves it again.
TEST_F(ScriptedCaptureTest, SlideStoreKeepsTwelveFrames) {
  vx_wr_le32(cfg.data() + cfgoff::kEnrollCount, 14);
  cfg[cfgoff::kSlide] = 1;
  restart();
  Msg en = send(VX_CMD_TA_ENROLL, {}, 8);
  const uint32_t fid = u32(en, 0);
  ASSERT_NE(g_slide_frames, nullptr);
  for (int i = 0; i < 14; ++i) {
    SCOPED_TRACE(i + 1);
    calls().clear();
    if (i < 12) {
      // The capture's frame, then the one the store keeps.
      queue(uint16_t(0x600 + i));
      queue(uint16_t(0x700 + i));
      Msg e = image_ready();
      EXPECT_EQ(reads(), 2);
      EXPECT_EQ(e.data()[23], 1);
    } else {
      Msg e = image(uint16_t(0x600 + i));
      EXPECT_EQ(reads(), 1);
      EXPECT_EQ(e.data()[23], i < 13 ? 1 : 0);
      EXPECT_EQ(i32(e, 8), 13 - i);
    }
    EXPECT_EQ(g_slide.frames, std::min(i + 1, 12));
  }
  EXPECT_TRUE(test_chip::state().frames.empty());
  std::vector<uint16_t> stored;
  for (int i = 0; i < 12; ++i) stored.push_back(g_slide_frames[size_t(i) * kPixels]);
  std::vector<uint16_t> expected;
  for (int i = 0; i < 12; ++i) expected.push_back(uint16_t(0x700 + i));
  EXPECT_EQ(stored, expected);
  // Only the captures' own frames were extracted.
  ASSERT_EQ(engine().extracted.size(), 14u);
  EXPECT_EQ(engine().extracted[13], 0x60D);

  leave();
  ASSERT_EQ(send(VX_CMD_TA_SAVE_TEMPLATE).result(), 0);
  int slot = -1;
  for (int i = 0; i < VX_ALGO_SLOTS; ++i)
    if (tplt_array[i].fid == fid) slot = i;
  ASSERT_GE(slot, 0);
  const fpObject* tplt = tplt_array[slot].tplt;
  engine().enrols.clear();
  Msg s = send(VX_CMD_TA_SLIDE_ENROLL, {}, 96);
  EXPECT_EQ(s.result(), 0);
  EXPECT_EQ(s.dlen(), 96);
  EXPECT_EQ(g_slide_frames, nullptr);
  ASSERT_EQ(engine().enrols.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(engine().enrols[i].object, tplt);
    EXPECT_EQ(engine().enrols[i].marker, 0x700 + i);
    EXPECT_EQ(engine().enrols[i].mode, 1);
  }
  // The finger holds its 14 captures and the 12 stored frames.
  EXPECT_EQ(scripted_engine::samples(tplt).size(), 26u);
}

// A stored frame the engine refuses during SLIDE_ENROLL leaves the saved
// finger's template in place: the other frames still reach it, no other
// template is made, and the finger is saved and stays enrolled.
TEST_F(ScriptedCaptureTest, SlideEnrolRefusedFrameKeepsTheFinger) {
  vx_wr_le32(cfg.data() + cfgoff::kEnrollCount, 3);
  cfg[cfgoff::kSlide] = 1;
  restart();
  Msg en = send(VX_CMD_TA_ENROLL, {}, 8);
  const uint32_t fid = u32(en, 0);
  for (int i = 0; i < 3; ++i) {
    queue(uint16_t(0x800 + i));
    queue(uint16_t(0x900 + i));
    image_ready();
  }
  ASSERT_EQ(g_context.enroll_remaining, 0);
  ASSERT_EQ(g_slide.frames, 3);
  leave();
  ASSERT_EQ(send(VX_CMD_TA_SAVE_TEMPLATE).result(), 0);
  int slot = -1;
  for (int i = 0; i < VX_ALGO_SLOTS; ++i)
    if (tplt_array[i].fid == fid) slot = i;
  ASSERT_GE(slot, 0);
  const fpObject* tplt = tplt_array[slot].tplt;
  const int live = scripted_engine::live_templates();

  // The second stored frame is refused.
  engine().enrols.clear();
  struct Refuse {
    static int on_second() { return scripted_engine::state().enrols.size() == 2 ? -1 : 1; }
  };
  engine().enrol_result_of = Refuse::on_second;
  EXPECT_EQ(send(VX_CMD_TA_SLIDE_ENROLL, {}, 96).result(), 0);
  ASSERT_EQ(engine().enrols.size(), 3u);
  for (const auto& e : engine().enrols) EXPECT_EQ(e.object, tplt);
  EXPECT_EQ(tplt_array[slot].fid, fid);
  EXPECT_EQ(tplt_array[slot].tplt, tplt);
  EXPECT_EQ(scripted_engine::live_templates(), live);
  EXPECT_EQ(g_curr_tplt, nullptr);
  EXPECT_EQ(scripted_engine::samples(tplt),
            (std::vector<uint16_t>{0x800, 0x801, 0x802, 0x900, 0x902}));
  Msg list = send(VX_CMD_TA_GET_ID_LIST, {}, 40);
  ASSERT_EQ(list.dlen(), 4);
  EXPECT_EQ(vx_rd_be32(list.data()), fid);
}

// One authentication capture per row, a finger enrolled: the attempts made,
// which captures were matched, and the status: fakes are judged only
// without further captures, movement only after them, and a touch mistake
// (quality too low, under 30, no material check) is reported as such.
TEST_F(ScriptedCaptureTest, AuthenticationStatus) {
  constexpr uint32_t kFid = 0x1234;
  constexpr uint16_t kA = 0x111, kB = 0x122, kC = 0x133;
  struct Case {
    const char* name;
    int32_t retries;
    uint8_t fake_enable;
    int fake_answer;
    uint32_t move_answer;
    uint32_t quality[3];      // of A, B, C
    int32_t score[3];         // of A, B, C
    uint32_t fid;             // word 1
    uint32_t status;          // offset 12
    std::vector<uint16_t> verified;
    size_t judged;            // fake-finger judgements
    std::vector<std::pair<uint8_t, uint8_t>> moves;
    uint8_t best_quality;     // byte 10
  } cases[] = {
      {"R 0, fake", 0, 1, -1, 1, {80, 80, 80}, {0, 0, 0}, 0, 2, {kA}, 1, {}, 80},
      {"R 0, judged live", 0, 1, 1, 1, {80, 80, 80}, {0, 0, 0}, 0, 0, {kA}, 1, {}, 80},
      {"R 0, no fake check", 0, 0, -1, 1, {80, 80, 80}, {0, 0, 0}, 0, 0, {kA}, 0, {}, 80},
      {"R 0, match", 0, 1, -1, 1, {80, 80, 80}, {70, 0, 0}, kFid, 0, {kA}, 0, {}, 80},
      {"R 2, moved", 2, 1, -1, 1, {50, 70, 60}, {0, 0, 0}, 0, 5, {kA, kB, kC}, 0,
       {{kA & 0xFF, kC & 0xFF}}, 70},
      {"R 2, not moved", 2, 1, -1, 0, {50, 70, 60}, {0, 0, 0}, 0, 0, {kA, kB, kC}, 0,
       {{kA & 0xFF, kC & 0xFF}}, 70},
      {"R 2, second capture matches", 2, 1, -1, 1, {80, 80, 80}, {0, 65, 90}, kFid, 0, {kA, kB},
       0, {}, 80},
      {"R 2, last capture matches", 2, 1, -1, 1, {80, 80, 80}, {0, 0, 90}, kFid, 0,
       {kA, kB, kC}, 0, {}, 80},
      {"R 0, touch mistake", 0, 1, -1, 1, {25, 80, 80}, {0, 0, 0}, 0, 2, {kA}, 0, {}, 25},
      {"R 0, quality too low, no touch mistake", 0, 0, -1, 1, {35, 80, 80}, {0, 0, 0}, 0, 0,
       {kA}, 0, {}, 35},
      {"R 2, touch mistakes only", 2, 1, -1, 1, {25, 20, 25}, {0, 0, 0}, 0, 2, {kA, kB, kC}, 0,
       {}, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vx_wr_le32(cfg.data() + cfgx::kRetry, uint32_t(c.retries));
    cfg[cfgx::kFakeEnable] = c.fake_enable;
    restart();
    put_finger(3, kFid);
    const uint16_t markers[3] = {kA, kB, kC};
    for (int i = 0; i < 3; ++i) {
      engine().captures[markers[i]] = {1, -1, c.quality[i]};
      if (c.score[i] > 0) engine().matches[markers[i]] = {c.score[i], 0, nullptr};
    }
    engine().fake_answer = c.fake_answer;
    engine().move_answer = c.move_answer;
    ASSERT_EQ(authenticate().result(), 0);
    queue(kA);
    if (c.retries > 0) {
      queue(kB);
      queue(kC);
    }
    calls().clear();
    Msg a = image_ready();
    EXPECT_EQ(a.result(), 0);
    EXPECT_EQ(a.dlen(), 96);
    EXPECT_EQ(u32(a, 0), 1u);
    EXPECT_EQ(u32(a, 4), c.fid);
    EXPECT_EQ(u32(a, 12), c.status);
    EXPECT_EQ(a.data()[10], c.best_quality);
    EXPECT_EQ(a.data()[9], 100);
    EXPECT_EQ(g_context.auth_matched, c.fid != 0 ? 1 : 0);
    EXPECT_EQ(pay_finger_id, c.fid);
    // The further captures are read back to back whenever the first fails.
    EXPECT_EQ(reads(), 1 + c.retries);
    EXPECT_EQ(std::count(calls().begin(), calls().end(), "mode 6"), c.retries);
    std::vector<uint16_t> verified;
    for (const auto& v : engine().verifies) verified.push_back(v.marker);
    EXPECT_EQ(verified, c.verified);
    EXPECT_EQ(engine().fakes.size(), c.judged);
    std::vector<std::pair<uint8_t, uint8_t>> moves;
    for (const auto& m : engine().moves) {
      moves.emplace_back(m.first, m.second);
      EXPECT_EQ(m.cols, kCols);
      EXPECT_EQ(m.rows, kRows);
      EXPECT_EQ(m.win, 40);
      EXPECT_FLOAT_EQ(m.shift, 15.0f);
    }
    EXPECT_EQ(moves, c.moves);
  }
}

// The study flag of a match reaches byte 11 (and the later processing)
// only with auth.study_report.
TEST_F(ScriptedCaptureTest, StudyFlag) {
  constexpr uint16_t kMarker = 0x2C0;
  struct Case {
    uint8_t report;
    int32_t update;
    uint8_t byte11;
  } cases[] = {{0, 1, 0}, {0, 2, 0}, {1, 0, 0}, {1, 1, 1}, {1, 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.report) << " " << c.update);
    cfg[cfgx::kStudyReport] = c.report;
    restart();
    put_finger(0, 0x99);
    engine().matches[kMarker] = {75, c.update, nullptr};
    authenticate();
    Msg a = image(kMarker);
    EXPECT_EQ(u32(a, 4), 0x99u);
    EXPECT_EQ(a.data()[8], 75);
    EXPECT_EQ(a.data()[11], c.byte11);
    EXPECT_EQ(g_auth_study, c.byte11);
  }
}

}  // namespace
