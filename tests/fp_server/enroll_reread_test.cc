// The cross-strip re-read of an enrolment step on a simulated chip: which
// frame the step goes on with, how often the chip is read, and a read that
// fails.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "script_fixture.h"
#include "sensorhost/chip96.h"
#include "tessmark_sensor.h"
#include "tfp_spi.h"

namespace {

using quillon_script::calls;
using quillon_script::script;

// Levels with a pattern of their own per read, so each frame differs.
std::vector<uint16_t> levels(int n) {
  std::vector<uint16_t> f(96 * 96);
  for (size_t i = 0; i < f.size(); ++i) f[i] = uint16_t(0x100 + (i * 13 + size_t(n) * 101) % 0xE00);
  return f;
}

std::vector<uint16_t> buffer_levels() {
  std::vector<uint16_t> f(96 * 96);
  for (size_t i = 0; i < f.size(); ++i)
    f[i] = uint16_t(gImageBuffer[2 * i] | gImageBuffer[2 * i + 1] << 8);
  return f;
}

class EnrolReRead : public fp_script_test::ScriptedTa {
 protected:
  void SetUp() override {
    ScriptedTa::SetUp();
    teehost::spi_reset();
    tessmark_sensor_reset();
    tfp_spi_reset();
  }
  void TearDown() override {
    sensorhost::attach(nullptr);
    chip.reset();
    teehost::spi_reset();
    tessmark_sensor_reset();
    ScriptedTa::TearDown();
  }
  // A probed chip whose n-th frame read gives levels(n).
  void chip_on_bus(int stream_end = 0) {
    sensorhost::Chip96Config cfg;
    cfg.frames = [](int n) { return levels(n); };
    cfg.stream_end = stream_end;
    chip = std::make_shared<sensorhost::Chip96>(cfg.id, sensorhost::Scene{}, cfg);
    sensorhost::attach(chip);
    tessmark_spi_open();
    ASSERT_EQ(tessmark_reg_init(), 0) << log_text();
    clear_log();
  }
  std::shared_ptr<sensorhost::Chip96> chip;
};

// What the presence tests answer decides the frame the step enrols.
TEST_F(EnrolReRead, PresenceDecidesTheFrame) {
  struct Case {
    const char* name;
    std::vector<GR_UNUSUAL_U> strips;  // isHandleCrossStrip answers in order
    std::vector<GR_MOVE_FLAG> down;    // isFingerDown answers in order
    int reads;
    int frame;  // -1: the kept frame, else the frame of that read
  };
  const Case cases[] = {
      {"no cross strip", {GR_SUCCESS}, {}, 0, -1},
      {"strip gone after one read", {GR_FAILED, GR_SUCCESS}, {GR_IS_FINGER}, 1, 0},
      {"finger lifted", {GR_FAILED}, {GR_NOT_FINGER}, 1, -1},
      {"other presence answer", {GR_FAILED}, {GR_MOVE_FAST}, 1, 0},
      {"strip stays: four reads",
       {GR_FAILED, GR_FAILED, GR_FAILED, GR_FAILED, GR_FAILED},
       {GR_IS_FINGER, GR_IS_FINGER, GR_IS_FINGER, GR_IS_FINGER},
       4,
       3},
  };
  chip_on_bus();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint16_t> kept = levels(77);
    memcpy(gImageBuffer, kept.data(), TFP_IMAGE_BUFFER_BYTES);
    for (auto s : c.strips) script().cross_strip.push_back(s);
    for (auto d : c.down) script().finger_down.push_back(d);
    const int reads0 = chip->frame_reads();
    const int strips0 = calls().cross_strip;
    const int steps0 = calls().register_image;
    const Step s = step();
    EXPECT_EQ(s.status, REGISTER_NORMAL);
    EXPECT_EQ(calls().register_image, steps0 + 1);
    EXPECT_EQ(chip->frame_reads() - reads0, c.reads);
    EXPECT_EQ(calls().cross_strip - strips0, int(c.strips.size()));
    EXPECT_EQ(buffer_levels(), c.frame < 0 ? kept : levels(reads0 + c.frame));
  }
}

// A frame read that fails puts the kept frame back and enrols nothing.
TEST_F(EnrolReRead, FailedReadRestoresTheKeptFrame) {
  chip_on_bus(16);
  const std::vector<uint16_t> kept = levels(5);
  memcpy(gImageBuffer, kept.data(), TFP_IMAGE_BUFFER_BYTES);
  script().cross_strip.push_back(GR_FAILED);
  const Step s = step();
  EXPECT_EQ(s.status, REGISTER_INSUFFICIENT);
  EXPECT_EQ(s.percent, 13);
  EXPECT_EQ(calls().register_image, 0);
  EXPECT_EQ(buffer_levels(), kept);
  EXPECT_NE(log_text().find("tfp_devCheckFinger readOneFrame: failed("), std::string::npos)
      << log_text();
}

}  // namespace
