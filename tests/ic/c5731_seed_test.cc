// The driving pass of the 5731 access fuzz target on the simulated chip:
// the answers recorded from the chip, replayed through the stream chip,
// lead the driver through the very same transfers.  With
// FP_WRITE_SENSOR_CORPUS set to a folder the recorded answers are written
// there as seeds (tests/fuzz/corpus/ic5731_access).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "ic5731_access_drive.h"
#include "sensorhost/chip.h"
#include "sensorhost/chip5731.h"
#include "ta/ta_fuzz.h"
#include "teehost/tee_host.h"

namespace {

class Ic5731Seed : public ::testing::Test {
 protected:
  void SetUp() override { teehost::set_console_capture([](const std::string&) {}); }
  void TearDown() override {
    sensorhost::attach(nullptr);
    ta_fuzz::reset_all();
    ic_5731_state_reset();
    teehost::set_console_capture(nullptr);
    l4host::clock::set_virtual(false);
  }
  void start() {
    ta_fuzz::reset_all();
    ic_5731_state_reset();
    l4host::clock::set_virtual(true, 1000000000ull);
    ASSERT_EQ(sensor_fuzz::sync_config(), 0);
  }
};

TEST_F(Ic5731Seed, RecordedAnswersReplayTheSamePass) {
  struct Seed {
    const char* name;
    uint32_t image_limit_hz;
    bool finger;  // a finger of two levels on the sensor: the gain control settles
  };
  const Seed seeds[] = {{"good_start", 20000000, false},
                        {"underflow_start", 2500000, false},
                        {"finger_start", 20000000, true}};
  const char* out = getenv("FP_WRITE_SENSOR_CORPUS");
  for (const Seed& s : seeds) {
    SCOPED_TRACE(s.name);
    start();
    sensorhost::Chip5731Config cfg;
    cfg.image_limit_hz = s.image_limit_hz;
    sensorhost::Scene scene;
    if (s.finger) {
      auto p = std::make_shared<sensorhost::Picture>();
      p->cols = p->rows = 120;
      p->pixels.resize(120 * 120);
      for (size_t i = 0; i < p->pixels.size(); ++i) p->pixels[i] = uint8_t(i % 5 < 2 ? 25 : 95);
      sensorhost::Phase ph;
      ph.finger.on = true;
      ph.finger.print = p;
      scene.timeline.push_back(ph);
    }
    auto chip = std::make_shared<sensorhost::Chip5731>(0x5731, scene, cfg);
    sensorhost::attach(chip);
    const ic5731_fuzz::Pass want = ic5731_fuzz::drive();
    EXPECT_EQ(want.init, 0);
    EXPECT_TRUE(want.buffers_ok);
    std::vector<uint8_t> answers;
    std::vector<std::vector<uint8_t>> sent;
    for (const auto& op : chip->transcript().ops()) {
      answers.insert(answers.end(), op.rx.begin(), op.rx.end());
      sent.push_back(op.tx);
    }
    sensorhost::attach(nullptr);

    start();
    auto stream = std::make_shared<sensorhost::StreamChip>(0x5731, answers);
    sensorhost::attach(stream);
    const ic5731_fuzz::Pass got = ic5731_fuzz::drive();
    EXPECT_EQ(got.access, want.access);
    EXPECT_EQ(got.init, want.init);
    EXPECT_EQ(got.slots, want.slots);
    EXPECT_TRUE(want.agc_ok && got.agc_ok);
    // The gain control settles on the finger and gives up on the bare sensor.
    EXPECT_EQ(want.agc_state, s.finger ? 2 : 1);
    EXPECT_EQ(got.agc_state, want.agc_state);
    ASSERT_EQ(stream->transcript().ops().size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(stream->transcript().ops()[i].tx, sent[i]) << i;
    if (out) {
      std::ofstream f(std::string(out) + "/" + s.name, std::ios::binary);
      f.write(reinterpret_cast<const char*>(answers.data()), std::streamsize(answers.size()));
    }
  }
}

}  // namespace
