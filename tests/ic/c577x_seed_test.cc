// The driving pass of the 577x chip-answer fuzz target on the simulated
// chips: every slot succeeds on a good chip, and the answers recorded from
// the chip, replayed through the stream chip, lead the driver through the
// very same transfers.  With FP_WRITE_SENSOR_CORPUS set to a folder the
// recorded answers are written there as seeds of the target.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "ic577x_bus_drive.h"
#include "ic_fixture.h"
#include "pool_util.h"
#include "sensorhost/chip577x.h"
#include "ta/ta_fuzz.h"

namespace {

using sensorhost::FaultKind;

struct Seed {
  const char* name;
  size_t chip;  // index into ic577x_fuzz::kChipIds
  std::function<void(sensorhost::Chip577xConfig&)> setup;
  std::vector<sensorhost::Fault> faults;
  bool all_ok;  // every slot returns 0
};

// The finger lands after the start-up (longer on the variants that read
// their efuse) and in time for the modes that wait for a touch.
sensorhost::Scene late_finger(uint16_t id) {
  sensorhost::Scene s = finger_scene();
  s.timeline[0].at_ns = (id == 0x5773 || id == 0x5733) ? 110000000 : 60000000;
  return s;
}

class Ic577xSeed : public ::testing::Test {
 protected:
  void SetUp() override {
    l4host::clock::set_virtual(true, 1000000000ull);
    teehost::set_console_capture([](const std::string&) {});
  }
  void TearDown() override {
    sensorhost::attach(nullptr);
    ta_fuzz::reset_all();
    ic_577x_state_reset();
    teehost::set_console_capture(nullptr);
    l4host::clock::set_virtual(false);
  }
  void start() {
    ta_fuzz::reset_all();
    ic_577x_state_reset();
    l4host::clock::set_virtual(true, 1000000000ull);
    ASSERT_EQ(ic577x_fuzz::sync_config(), 0);
  }
};

TEST_F(Ic577xSeed, RecordedAnswersReplayTheSamePass) {
  const Seed seeds[] = {
      {"good_5771", 0, nullptr, {}, true},
      {"good_5773", 1, nullptr, {}, true},
      {"good_5781", 2, nullptr, {}, true},
      {"good_5733", 3, nullptr, {}, true},
      {"underflow_5771", 0, [](sensorhost::Chip577xConfig& c) { c.image_max_hz = 3600000; }, {},
       false},
      {"image_crc_5781", 2, nullptr, {{"cmdr 20", FaultKind::flip_bits, 0x01, {}, 0, -1}}, false},
      {"empty_efuse_5773_v1", 1,
       [](sensorhost::Chip577xConfig& c) {
         c.blank_efuse = true;
         c.version = 1;
       },
       {}, false},
      {"esd_5733", 3, [](sensorhost::Chip577xConfig& c) { c.event_bits = 0x10; }, {}, false},
      {"no_calibration_5771", 0, [](sensorhost::Chip577xConfig& c) { c.cal_never = true; }, {},
       false},
  };
  const char* out = getenv("FP_WRITE_SENSOR_CORPUS");
  for (const Seed& s : seeds) {
    SCOPED_TRACE(s.name);
    const uint16_t id = ic577x_fuzz::kChipIds[s.chip];
    start();
    AlgoPool pool;
    sensorhost::Chip577xConfig cfg;
    if (s.setup) s.setup(cfg);
    auto chip = std::make_shared<sensorhost::Chip577x>(id, late_finger(id), cfg);
    for (const auto& f : s.faults) chip->add_fault(f);
    sensorhost::attach(chip);
    const ic577x_fuzz::Pass rec = ic577x_fuzz::drive(id);
    ASSERT_EQ(rec.init, 0);
    if (s.all_ok) {
      for (size_t i = 0; i < rec.results.size(); ++i) EXPECT_EQ(rec.results[i], 0) << "slot call " << i;
    }
    for (int r : rec.results) EXPECT_LE(r, 0);
    EXPECT_TRUE(rec.guards_ok && rec.counts_ok);
    EXPECT_TRUE(chip->violations().empty()) << chip->violations().front();

    std::vector<uint8_t> input{uint8_t(s.chip)};
    std::vector<std::vector<uint8_t>> sent;
    for (const auto& op : chip->transcript().ops()) {
      input.insert(input.end(), op.rx.begin(), op.rx.end());
      sent.push_back(op.tx);
    }
    if (out) {
      std::ofstream f(std::string(out) + "/" + s.name, std::ios::binary);
      f.write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
    }

    start();
    auto replay = std::make_shared<sensorhost::StreamChip>(
        id, std::vector<uint8_t>(input.begin() + 1, input.end()));
    sensorhost::attach(replay);
    const ic577x_fuzz::Pass rep = ic577x_fuzz::drive(id);
    EXPECT_EQ(rep.init, rec.init);
    EXPECT_EQ(rep.results, rec.results);
    ASSERT_EQ(replay->transcript().ops().size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
      ASSERT_EQ(replay->transcript().ops()[i].tx, sent[i]) << "transfer " << i;
  }
}

}  // namespace
