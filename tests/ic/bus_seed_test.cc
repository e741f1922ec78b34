// The driving pass of the chip-answer fuzz target on the simulated chips:
// every slot succeeds on a good chip, and the answers recorded from the
// chip, replayed through the stream chip, lead the drivers through the very
// same transfers.  With FP_WRITE_SENSOR_CORPUS set to a folder the recorded
// answers are written there as seeds of the target.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "ic_5702.h"
#include "sensor_bus_drive.h"
#include "sensorhost/chip.h"
#include "sensorhost/chip5701.h"
#include "sensorhost/chip5741.h"
#include "sensorhost/chip5731.h"
#include "sensorhost/mcu57.h"
#include "ta/ta_fuzz.h"

namespace {

using sensorhost::FaultKind;

// Each row of the table is a recipe for one recording. The test builds a simulated chip from it,
// drives the driver once and notes what every transfer sent and received. The received bytes are
// then fed back through a StreamChip for a second pass, which has to give the same results and
// send the same bytes. Both passes call start() first, because the comparison holds only from
// equal driver state and equal virtual time. The name also serves as the seed's file name, and the
// chip index becomes the first byte of the seed.
struct Seed {
  const char* name;
  size_t chip;  // index into sensor_fuzz::kChipIds
  std::function<void(sensorhost::McuConfig&, sensorhost::Scene&)> setup;
  std::vector<sensorhost::Fault> faults;
  bool all_ok;  // every slot returns 0
};

// Builds a one-phase scene with the finger on. The print repeats every seven pixels, three of 30
// and then four of 220; as 120 is not a multiple of 7, the pattern shifts from one run of 120
// pixels to the next.
sensorhost::Scene with_finger() {
  auto p = std::make_shared<sensorhost::Picture>();
  p->cols = 120;
  p->rows = 160;
  p->pixels.resize(size_t(p->cols) * size_t(p->rows));
  for (size_t i = 0; i < p->pixels.size(); ++i) p->pixels[i] = uint8_t(i % 7 < 3 ? 30 : 220);
  sensorhost::Scene s;
  sensorhost::Phase ph;
  ph.finger.on = true;
  ph.finger.print = p;
  s.timeline.push_back(ph);
  return s;
}

class BusSeed : public ::testing::Test {
 protected:
  // The empty capture swallows the console output of the passes.
  void SetUp() override {
    l4host::clock::set_virtual(true, 1000000000ull);
    teehost::set_console_capture([](const std::string&) {});
  }
  // Detaches the chip before the driver state is reset, then gives back the console and the real
  // clock, which would otherwise stay changed for later tests in the process.
  void TearDown() override {
    sensorhost::attach(nullptr);
    ta_fuzz::reset_all();
    sensor_fuzz::reset_families();
    teehost::set_console_capture(nullptr);
    l4host::clock::set_virtual(false);
  }
  // Puts the clock back to the same starting value on each call, so that timeouts and waits in the
  // replay fall where they fell in the recording.
  void start() {
    ta_fuzz::reset_all();
    sensor_fuzz::reset_families();
    l4host::clock::set_virtual(true, 1000000000ull);
    ASSERT_EQ(sensor_fuzz::sync_config(), 0);
  }
};

TEST_F(BusSeed, RecordedAnswersReplayTheSamePass) {
  // Rows with all_ok false still have to initialise; their slot results may be errors, but the
  // replay must reproduce them.
  const Seed seeds[] = {
      {"good_5702", 0, nullptr, {}, true},
      {"good_5705", 1,
       [](sensorhost::McuConfig& c, sensorhost::Scene&) {
         c.touch = [](const uint8_t*, uint8_t level, bool) { return level == 8; };
       },
       {}, true},
      {"good_5721", 2, nullptr, {}, true},
      {"lens_5721_cv4651", 2,
       [](sensorhost::McuConfig& c, sensorhost::Scene&) {
         c.lens = true;
         c.otp[0x1D] = 0x46;
         c.otp[0x1E] = 0x51;
       },
       {}, true},
      {"wrong_crc_5702", 0, nullptr, {{"cmdr 20", FaultKind::flip_bits, 0x01, {}, 0, -1}}, false},
      {"clock_fault_5721", 2,
       [](sensorhost::McuConfig&, sensorhost::Scene& s) { s.max_clock_hz = 5100000; }, {}, false},
      {"never_confirms_5702", 0, [](sensorhost::McuConfig& c, sensorhost::Scene&) { c.confirm_ns = 1ull << 40; },
       {}, false},
      {"good_5701", 3, nullptr, {}, true},
      {"good_5711", 4, nullptr, {}, true},
      {"bad_sums_5701", 3, nullptr, {{"rreg 000A", FaultKind::flip_bits, 0x01, {}, 30, 8}}, false},
      {"good_5741", 5, nullptr, {}, true},
      {"wrong_crc_5741", 5, nullptr, {{"cmdr 20", FaultKind::flip_bits, 0x01, {}, 0, -1}}, false},
      {"bad_write_crcs_5741", 5, nullptr, {{"cmdr 21", FaultKind::flip_bits, 0x04, {}, 40, 9}}, false},
      {"good_5731", 6, nullptr, {}, true},
      {"wrong_crc_5731", 6, nullptr, {{"rcmd 20", FaultKind::flip_bits, 0x01, {}, 0, -1}}, false},
      {"underflow_5731", 6, nullptr, {{"rcmd 12", FaultKind::flip_bits, 0x01, {}, 0, -1}}, false},
  };
  // When the variable is unset this is null and the test only compares, writing no files.
  const char* out = getenv("FP_WRITE_SENSOR_CORPUS");
  for (const Seed& s : seeds) {
    SCOPED_TRACE(s.name);
    const uint16_t id = sensor_fuzz::kChipIds[s.chip];
    start();
    sensorhost::McuConfig cfg;
    sensorhost::Scene scene = with_finger();
    // Runs before the chip is built, since both objects are constructor arguments. Changes to the
    // McuConfig matter only for ids that end up as an McuChip; the other models receive just the
    // scene.
    if (s.setup) s.setup(cfg, scene);
    std::shared_ptr<sensorhost::Chip> chip;
    if (id == 0x5701 || id == 0x5711)
      chip = std::make_shared<sensorhost::Chip5701>(id, scene);
    else if (id == 0x5741)
      chip = std::make_shared<sensorhost::Chip5741>(id, scene);
    else if (id == 0x5731)
      chip = std::make_shared<sensorhost::Chip5731>(id, scene);
    else
      chip = std::make_shared<sensorhost::McuChip>(id, scene, cfg);
    for (const auto& f : s.faults) chip->add_fault(f);
    sensorhost::attach(chip);
    const sensor_fuzz::Pass rec = sensor_fuzz::drive(id);
    ASSERT_EQ(rec.init, 0);
    if (s.all_ok) {
      for (size_t i = 0; i < rec.results.size(); ++i) EXPECT_EQ(rec.results[i], 0) << "slot call " << i;
    }
    // Checked for the faulty seeds too: a bad answer may fail a slot but must not upset the guards
    // or the counts.
    EXPECT_TRUE(rec.raw_guard_ok && rec.nav_guard_ok && rec.counts_ok);
    EXPECT_TRUE(chip->violations().empty());

    // The answers are joined without lengths or separators, so the replay lines up only if the
    // driver asks for the same number of bytes in the same order.
    std::vector<uint8_t> input{uint8_t(s.chip)};
    std::vector<std::vector<uint8_t>> sent;
    for (const auto& op : chip->transcript().ops()) {
      input.insert(input.end(), op.rx.begin(), op.rx.end());
      sent.push_back(op.tx);
    }
    // Written before the replay is compared, so a seed file can exist even when the checks below
    // fail.
    if (out) {
      std::ofstream f(std::string(out) + "/" + s.name, std::ios::binary);
      f.write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
    }

    start();
    // Skips the chip index byte, which is not part of any answer.
    auto replay = std::make_shared<sensorhost::StreamChip>(
        id, std::vector<uint8_t>(input.begin() + 1, input.end()));
    sensorhost::attach(replay);
    const sensor_fuzz::Pass rep = sensor_fuzz::drive(id);
    EXPECT_EQ(rep.init, rec.init);
    EXPECT_EQ(rep.results, rec.results);
    // Fatal, because the loop below indexes both lists by the same number.
    ASSERT_EQ(replay->transcript().ops().size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
      ASSERT_EQ(replay->transcript().ops()[i].tx, sent[i]) << "transfer " << i;
  }
}

}  // namespace
