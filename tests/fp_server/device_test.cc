// The second TA's sensor device layer on the simulated chip: the gain and
// trigger calibration, stable backgrounds, stable finger frames and their
// decisions, and a capture of a real print window.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>

#include "quillon_presence.h"
#include "quillon_preprocess.h"
#include "sensor_fixture.h"
#include "test_data.h"
#include "tfp_device.h"
#include "tfp_file.h"
#include "tfp_trigger.h"

namespace fp_server_test {
namespace {

using sensorhost::Chip96Config;

// Common ground for the device tests. The device, trigger, preprocessing and presence layers keep
// state that outlives a single test, so all four are reset both before the test body and after it.
// The base fixture is set up first and torn down last, so the resets run while its environment
// still exists.
class DeviceTest : public SensorTest {
 protected:
  void SetUp() override {
    SensorTest::SetUp();
    tfp_device_reset();
    tfp_trigger_reset();
    quillonResetPreProcessState();
    quillonResetPresenceState();
  }
  void TearDown() override {
    tfp_device_reset();
    tfp_trigger_reset();
    quillonResetPreProcessState();
    quillonResetPresenceState();
    SensorTest::TearDown();
  }
  // The gain of every measurement of the background, in order: each one
  // writes the base table (its 0x27 frame twice) after its 0x21 frame.
  std::vector<int> measured_gains() const {
    std::vector<int> gains;
    const auto& ops = chip->transcript().ops();
    int gain = -1;
    for (size_t i = 0; i < ops.size(); ++i) {
      const std::string& n = ops[i].name;
      // Byte 6 of the sent 0x21 frame carries the gain; it is remembered until the next base table
      // write shows that a measurement was made with it. A table write seen before any 0x21 frame
      // would be recorded as -1.
      if (n.rfind("wreg 21", 0) == 0) gain = ops[i].tx[6];
      // The table frame goes out twice in a row, so only the one whose predecessor has another
      // name counts; without that test every measurement would appear twice.
      if (n == "wreg 27 24 2C 62 F3" && i > 0 && ops[i - 1].name != n) gains.push_back(gain);
    }
    return gains;
  }
  // The default fill 0xEE serves as a marker: a test that later finds out equal to frame() has
  // shown that the failing call wrote nothing into the caller's buffer.
  std::vector<uint8_t> frame(uint8_t fill = 0xEE) const { return std::vector<uint8_t>(TFP_IMG_BYTES, fill); }
};

TEST_F(DeviceTest, GainSearch) {
  struct Case {
    const char* what;
    int level_gain;
    std::vector<int> gains;
    uint8_t wg;
  };
  // After 0xE0 the expected gains are midpoints, rounded down, of a shrinking range. In the third
  // row 0xA0 to 0xDF gives 0xBF; moving up, 0xC0 to 0xDF gives 0xCF, then 0xD7, 0xDB, 0xDD and
  // 0xDE follow, and 0xDE is measured once more at the end. The second row halves downwards
  // instead, through 0xAF and 0xA7 to 0xA0.
  const Case cases[] = {
      // 1920 at 0xE0: the upper range, 0xEF measured first, back down to 0xE0.
      {"mean 1920 at 0xE0", 0xE0, {0xE0, 0xEF, 0xE7, 0xE3, 0xE1, 0xE0}, 0xE0},
      {"always below", 0x90, {0xE0, 0xBF, 0xAF, 0xA7, 0xA3, 0xA1, 0xA0}, 0xA0},
      // The longest search: eight measurements.
      {"just above at 0xDE", 0xDF, {0xE0, 0xBF, 0xCF, 0xD7, 0xDB, 0xDD, 0xDE, 0xDE}, 0xDE},
      {"exact in the middle", 0xBF, {0xE0, 0xBF, 0xBF}, 0xBF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // measured_gains walks the transcript from its first entry, so each row needs cleared device
    // and sensor state and a newly put chip, or the gains of the row before would be mixed in.
    tfp_device_reset();
    tessmark_sensor_reset();
    Chip96Config cfg;
    cfg.level_gain = c.level_gain;
    put(cfg);
    clear_log();
    tfp_bgImg_t* bg = &gBgImg;
    ASSERT_EQ(tfp_devInit(bg), 0) << log_text();
    EXPECT_EQ(measured_gains(), c.gains);
    EXPECT_LE(measured_gains().size(), 8u);
    EXPECT_EQ(gBaseConfig.wgAgc, c.wg);
    EXPECT_EQ(gBaseConfig.devID, 0x96);
    // Only in these two rows does the search end on the very gain given as level_gain, so only
    // there is the mean expected to be exactly 1920. The other rows settle on a different gain:
    // 0xA0 for 0x90 and 0xDE for 0xDF.
    if (c.level_gain == 0xE0 || c.level_gain == 0xBF) {
      EXPECT_EQ(gBaseConfig.bgMeanVal, 1920);
    }
  }
}

TEST_F(DeviceTest, TriggerValuesOfTheInitialisation) {
  struct Case {
    int threshold;
    uint8_t ref, trigger;
  };
  // The expected trigger is the reference plus 0x20, held at 0xFF: 0xC0 gives 0xE0, 0xDF gives
  // exactly 0xFF, and 0xE0 would give 0x100 and is capped. A threshold of 255 is a case of its
  // own, with reference 0 and trigger 0xFF.
  const Case cases[] = {{255, 0, 0xFF}, {0xC0, 0xC0, 0xE0}, {0xE0, 0xE0, 0xFF}, {0xDF, 0xDF, 0xFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    tfp_device_reset();
    tessmark_sensor_reset();
    Chip96Config cfg;
    cfg.threshold = c.threshold;
    put(cfg);
    ASSERT_EQ(tfp_devInit(&gBgImg), 0);
    EXPECT_EQ(gBaseConfig.refBaseTriggerVal, c.ref);
    EXPECT_EQ(gBaseConfig.triggerVal, c.trigger);
    EXPECT_EQ(gBaseConfig.keyTriggerVal, c.trigger);
  }
}

TEST_F(DeviceTest, InitialisationFailuresLeaveTheStateAlone) {
  Chip96Config cfg;
  cfg.id = 0x42;
  put(cfg);
  // A marker value that is checked only after the second failure below, so it covers both: neither
  // the wrong chip id nor the unsteady frames may overwrite the stored gain.
  gBaseConfig.wgAgc = 0x77;
  EXPECT_EQ(tfp_devInit(&gBgImg), -1);
  EXPECT_NE(log_text().find("InitDevice() failed!"), std::string::npos);
  // Frames that never agree: the first measurement fails.
  tessmark_sensor_reset();
  Chip96Config noisy;
  // Odd frames read 1000 and even ones 2000, so two successive frames always differ by 1000 in
  // every pixel and no stable pair can be found.
  noisy.frames = [](int n) { return std::vector<uint16_t>(96 * 96, uint16_t(n % 2 ? 1000 : 2000)); };
  put(noisy);
  clear_log();
  gBgImg.buffer[0] = 0x1234;
  EXPECT_EQ(tfp_devInit(&gBgImg), -1);
  // The search is bounded: after 11 frames without agreement it gives up instead of reading on.
  EXPECT_EQ(names("read").size(), 11u);
  EXPECT_EQ(gBaseConfig.wgAgc, 0x77);
  EXPECT_EQ(gBgImg.buffer[0], 0x1234);
}

TEST_F(DeviceTest, StableBackgroundFailsWithAFailedGain) {
  probed();
  // Mended: the background is not learned at a gain that was not set.
  chip->add_fault({"wreg 21", sensorhost::FaultKind::answer, 0, {0, 0, 0, 0x77}, 0, -1});
  std::vector<uint8_t> out = frame();
  EXPECT_EQ(getStableBgImage(out.data(), 0xE0), -1);
  // No frame was read at all, which shows that the failed gain write ends the call before the
  // background search starts.
  EXPECT_TRUE(names("read").empty());
  EXPECT_EQ(out, frame());
  EXPECT_EQ(getStableBgImage(nullptr, 0xE0), DE_BAD_PARAM);
}

TEST_F(DeviceTest, FrameReadRetriesOnceAndKeepsTheBufferOnFailure) {
  Chip96Config cfg;
  cfg.frames = [](int) { return pattern_frame(3); };
  probed(cfg);
  std::vector<uint8_t> out = frame();
  teehost::spi_fail_next(1, -3);  // the first pre-read fails; the second try reads
  ASSERT_EQ(readOneFrame(out.data(), 0, 0), 0);
  const std::vector<uint16_t> want = pattern_frame(3);
  EXPECT_EQ(memcmp(out.data(), want.data(), TFP_IMG_BYTES), 0);

  // Mended: two failing reads leave the caller's frame as it was.
  chip->config().missing_lines = {50};
  out = frame();
  EXPECT_EQ(readOneFrame(out.data(), 0, 0), DE_IO_ERROR);
  EXPECT_EQ(out, frame());
  EXPECT_NE(log_text().find("readOneFrame spend"), std::string::npos);
  EXPECT_EQ(readOneFrame(nullptr, 0, 0), DE_BAD_PARAM);
  restart();
  out = frame();
  EXPECT_EQ(tfp_devReadOneImage(out.data()), DE_IO_ERROR);
  EXPECT_EQ(out, frame());
  EXPECT_NE(log_text().find("tfp_devCheckFinger read image: failed(131)"), std::string::npos);
}

// Frames for the stable finger search against a flat plane of 2000: `above`
// pixels read 2100 (above the plane), the others `level`.
std::vector<uint16_t> covered(int above, uint16_t level) {
  std::vector<uint16_t> f(96 * 96, level);
  // The raised pixels fill the frame from its first index. There is no bounds check, so above must
  // not exceed 9216, the size of the frame.
  for (int i = 0; i < above; ++i) f[size_t(i)] = 2100;
  return f;
}

class StableFinger : public DeviceTest {
 protected:
  void with_frames(std::vector<std::vector<uint16_t>> frames) {
    Chip96Config cfg;
    // Once the list is used up, its last frame repeats for every further read. The list must not
    // be empty, because size() - 1 would then wrap around.
    cfg.frames = [frames](int n) { return frames[size_t(n) < frames.size() ? size_t(n) : frames.size() - 1]; };
    probed(cfg);
    // A flat plane of 2000 replaces a learned background, so that a coverage can be worked out by
    // hand from the number of pixels above it.
    for (auto& b : gBgImg.caliPara.B) b = 2000;
    gBgImg.calType = 1;
  }
};

TEST_F(StableFinger, FirstFrameAtTheCoverageLimitIsTakenAtOnce) {
  // 1152 pixels above the plane: 100 - 230400 / 9216 = 75.
  with_frames({covered(1152, 1500), covered(0, 1000)});
  std::vector<uint8_t> out = frame();
  // The limit of 75 is inclusive: a coverage of exactly 75 is accepted, and the single read below
  // shows that no second frame was needed.
  ASSERT_EQ(getCheckStableImage(out.data(), 0xE0, 80, 75), 0) << log_text();
  EXPECT_EQ(names("read").size(), 1u);
  const std::vector<uint16_t> want = covered(1152, 1500);
  EXPECT_EQ(memcmp(out.data(), want.data(), TFP_IMG_BYTES), 0);
  EXPECT_NE(log_text().find("readOneFrame cover_1 = 75"), std::string::npos);
  EXPECT_NE(log_text().find("getCheckStableImage exit with buf1"), std::string::npos);
}

TEST_F(StableFinger, SecondFrameAtTheLimit) {
  // 1199 above: coverage 74, below the limit; the second frame is at it.
  with_frames({covered(1199, 1500), covered(1152, 1700)});
  std::vector<uint8_t> out = frame();
  // In whole numbers 1199 * 200 / 9216 is 26, which leaves 74, one below the limit. That forces a
  // second read, whose frame at 75 is then taken from the second buffer.
  ASSERT_EQ(getCheckStableImage(out.data(), 0xE0, 80, 75), 0);
  EXPECT_EQ(names("read").size(), 2u);
  EXPECT_NE(log_text().find("getCheckStableImage exit with buf2"), std::string::npos);
}

TEST_F(StableFinger, DifferenceAbove400IsNoFinger) {
  // Called here for the plane of 2000 and calType that it sets; the frames it installs are
  // replaced below.
  with_frames({covered(9216, 1000), covered(9216, 1000)});
  // Every pixel above the plane (coverage -100); levels 1000 and 1401 outside
  // the first 9216... all pixels read 2100, so shift the second frame.
  Chip96Config cfg;
  cfg.frames = [](int n) { return std::vector<uint16_t>(96 * 96, uint16_t(n == 0 ? 2100 : 2501)); };
  probed(cfg);
  std::vector<uint8_t> out = frame();
  EXPECT_EQ(getCheckStableImage(out.data(), 0xE0, 80, 75), DE_NOT_FINGER);
  EXPECT_EQ(out, frame());
  EXPECT_NE(log_text().find("imageDvalue score = 401"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("StableBgImage: Can not get stable image!"), std::string::npos);
  // 400 is not above: the darker first frame is taken.
  restart();
  // Alternating by parity gives a difference of 400 wherever the frame count stands. The buf1
  // check further needs the search to start on an even number, so that the darker frame comes
  // first.
  chip->config().frames = [](int n) { return std::vector<uint16_t>(96 * 96, uint16_t(n % 2 == 0 ? 2100 : 2500)); };
  EXPECT_EQ(getCheckStableImage(out.data(), 0xE0, 80, 75), 0);
  EXPECT_NE(log_text().find("exit with buf1"), std::string::npos) << log_text();
}

TEST_F(StableFinger, FailuresOfTheSearch) {
  with_frames({covered(0, 1000)});
  std::vector<uint8_t> out = frame();
  EXPECT_EQ(getCheckStableImage(nullptr, 0xE0, 80, 75), DE_BAD_PARAM);
  // One failing transfer is enough to stop the gain setting, and it is then used up. The next call
  // therefore gets past the gain and fails on the missing line instead.
  teehost::spi_fail_next(1, -6);
  EXPECT_EQ(getCheckStableImage(out.data(), 0xE0, 80, 75), DE_IO_ERROR);
  EXPECT_NE(log_text().find("configAGC failed -6"), std::string::npos);
  chip->config().missing_lines = {7};
  EXPECT_EQ(getCheckStableImage(out.data(), 0xE0, 80, 75), DE_IO_ERROR);
  EXPECT_NE(log_text().find("readOneFrame failed 1224"), std::string::npos);
  EXPECT_EQ(out, frame());
}

TEST(QualityResult, Mapping) {
  struct Case {
    GR_UNUSUAL_U answer;
    int32_t quality;
    int32_t want;
  };
  // The quality matters at the GR_LOW_QUALITY rows: 10 is still refused, 11 passes as 0.
  // GR_BAD_PARAM and GR_NO_MEMORY have no code of their own here and come back as DE_FAILED.
  const Case cases[] = {{GR_SUCCESS, 0, 0},
                        {GR_LOW_QUALITY, 10, DE_LOW_QUALITY},
                        {GR_LOW_QUALITY, 11, 0},
                        {GR_LOW_COVER, 50, DE_LOW_COVER},
                        {GR_HIGH_OVERLAY, 50, DE_HIGH_OVERLAY},
                        {GR_FAILED, 50, DE_FAILED},
                        {GR_BAD_PARAM, 50, DE_FAILED},
                        {GR_NO_MEMORY, 50, DE_FAILED}};
  for (const Case& c : cases) EXPECT_EQ(tfp_qualityResult(c.answer, c.quality), c.want) << c.answer;
}

// A finger from a window of a real print, placed on the sensor at a chosen
// moment of the virtual clock and lifted at another.
class PrintCapture : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    const fp_test::Pgm pgm = fp_test::load_pgm("fvc2002/DB3_B/101_1.pgm");
    // A fatal failure in SetUp makes gtest skip the test body, so no capture runs without a
    // picture.
    ASSERT_FALSE(pgm.empty());
    auto pic = std::make_shared<sensorhost::Picture>();
    pic->cols = pgm.cols;
    pic->rows = pgm.rows;
    pic->pixels = pgm.pixels;
    print = pic;
  }
  void finger(bool on) {
    sensorhost::Finger f;
    f.on = on;
    f.print = print;
    f.x = 100;
    f.y = 100;
    // Each change is stamped with the current chip time and appended, so calls made as the clock
    // advances keep the timeline in order.
    chip->scene().timeline.push_back({chip->since_start_ns(), f});
  }
  std::shared_ptr<const sensorhost::Picture> print;
};

TEST_F(PrintCapture, EnrolmentCaptureAndLift) {
  put();
  ASSERT_EQ(tfp_devInit(&gBgImg), 0) << log_text();
  ASSERT_EQ(tfp_devGetBgImage(&gBgImg), 0);
  EXPECT_EQ(gBgImg.isready, 1);
  EXPECT_EQ(gBgImg.calType, 1);

  std::vector<uint8_t> out = frame(0);
  clear_log();
  // The same call without a finger comes first, so that the success after finger(true) can be put
  // down to the finger.
  EXPECT_EQ(tfp_devReadFingerImage(out.data(), 0), DE_NOT_FINGER) << log_text();

  finger(true);
  clear_log();
  EXPECT_EQ(tfp_devReadFingerImage(out.data(), 1), 0) << log_text();
  EXPECT_EQ(g_last_set_irq_time, 0);

  finger(false);
  ASSERT_EQ(tfp_devReadOneImage(out.data()), 0);
  clear_log();
  // The return value reads the other way round from the method's name: DE_NOT_FINGER reports that
  // the finger has left, while 0, as in the next test, means it is still down.
  EXPECT_EQ(tfp_devCheckFingerUp(out.data()), DE_NOT_FINGER) << log_text();
  EXPECT_NE(log_text().find("isFingerUp retval = 0 "), std::string::npos) << log_text();
}

TEST_F(PrintCapture, FingerStillDownAndDetectWithQuality) {
  put();
  ASSERT_EQ(tfp_devInit(&gBgImg), 0);
  ASSERT_EQ(tfp_devGetBgImage(&gBgImg), 0);
  finger(true);
  std::vector<uint8_t> out = frame(0);
  const int32_t q = fingerImageDetect(out.data());
  // The grade depends on the print window, so three outcomes are allowed; DE_NOT_FINGER or a read
  // error would still fail the test.
  EXPECT_TRUE(q == 0 || q == DE_LOW_QUALITY || q == DE_LOW_COVER) << q << "\n" << log_text();
  ASSERT_EQ(tfp_devReadOneImage(out.data()), 0);
  // Set beforehand so that the check below can see it cleared by a call that finds the finger
  // still down.
  esd_maybe_need_update_bgimg = 1;
  clear_log();
  EXPECT_EQ(tfp_devCheckFingerUp(out.data()), 0) << log_text();
  EXPECT_EQ(esd_maybe_need_update_bgimg, 0);
  EXPECT_NE(log_text().find("tessmarkT:GainQua ret"), std::string::npos) << log_text();
}

TEST_F(DeviceTest, BackgroundCalibrationRunsACalibrationPass) {
  put();
  ASSERT_EQ(tfp_devInit(&gBgImg), 0);
  clear_log();
  ASSERT_EQ(tfp_devGetBgImage(&gBgImg), 0);
  EXPECT_NE(log_text().find("loadCalibrationParameter failed, go to preProcess"), std::string::npos);
  EXPECT_NE(log_text().find("bgImg calType 1"), std::string::npos);
  EXPECT_EQ(gBgImg.isready, 1);
  // The learned plane follows the empty frame.
  long long sum = 0;
  for (int16_t b : gBgImg.caliPara.B) sum += b;
  // The plane is compared by its average over the 9216 pixels, with a tolerance of 64 around the
  // mean measured during initialisation.
  EXPECT_NEAR(double(sum) / 9216.0, double(gBaseConfig.bgMeanVal), 64.0);
}

}  // namespace
}  // namespace fp_server_test

namespace fp_server_test {
namespace {

// Image saving numbers the saved frames; the files exist only in a factory
// build, where dumps are written at all.
class SavingTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    std::string t = "/tmp/fp-device-XXXXXX";
    // mkdtemp replaces the X characters inside t itself, so t holds the real folder name only
    // after this call.
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    root = t;
    teehost::set_storage_root(root);
    teehost::storage_reset();
    teehost::storage_use_directories(true);
    ASSERT_EQ(tfp_file_mkdir("tessmark"), 0);
  }
  void TearDown() override {
    teehost::storage_use_directories(false);
    teehost::storage_reset();
    std::filesystem::remove_all(root);
    DeviceTest::TearDown();
  }
  bool exists(const std::string& rel) const { return std::filesystem::exists(root + "/" + rel); }
  std::string root;
};

TEST_F(SavingTest, NoFingerFramesAreSavedAndCounted) {
  put();
  ASSERT_EQ(tfp_devInit(&gBgImg), 0);
  // Switched on before the background is taken, because the factory build is expected to write
  // bg.bmp during that step.
  IS_NEED_SAVE_IMG = 1;
  ASSERT_EQ(tfp_devGetBgImage(&gBgImg), 0);
  std::vector<uint8_t> out = frame(0);
  // The file takes the number before the count moves on: a frame saved at 41 is named 00041 and
  // leaves 42.
  sStableImgCnt = 41;
  EXPECT_EQ(tfp_devReadFingerImage(out.data(), 0), DE_NOT_FINGER);
  EXPECT_EQ(sStableImgCnt, 42u);
  EXPECT_TRUE(exists("tessmark/FingerImg/isfingerdown"));
#if defined(FP_FACTORY)
  EXPECT_TRUE(exists("tessmark/FingerImg/notfinger/00041.bmp"));
  EXPECT_TRUE(exists("tessmark/B/bg.bmp"));
#else
  EXPECT_FALSE(exists("tessmark/FingerImg/notfinger/00041.bmp"));
#endif
  // From 10000 on nothing is saved; a capture resets a count above 9999.
  sStableImgCnt = 10000;
  EXPECT_EQ(tfp_devReadFingerImage(out.data(), 0), DE_NOT_FINGER);
  // The count of 10000 goes back to 0 and this frame is then counted, which leaves 1. With saving
  // switched off below, the count stays there.
  EXPECT_EQ(sStableImgCnt, 1u);
  IS_NEED_SAVE_IMG = 0;
  EXPECT_EQ(tfp_devReadFingerImage(out.data(), 0), DE_NOT_FINGER);
  EXPECT_EQ(sStableImgCnt, 1u);
}

}  // namespace
}  // namespace fp_server_test
