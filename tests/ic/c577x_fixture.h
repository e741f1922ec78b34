// Fixture of the 577x driver tests: the TA's modules at their start state
// on virtual time, a synced configuration with the detector thresholds, an
// algorithm pool for the descrambling, and a simulated 577x chip on the bus.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ic_5771.h"
#include "ic_fixture.h"
#include "pool_util.h"
#include "sensorhost/chip577x.h"

using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;

// The offset of a variant's finger-detect threshold word.
inline size_t thr_offset_of(uint16_t id) {
  switch (id) {
    case 0x5771: return 363;
    case 0x5773: return 367;
    case 0x5781: return 371;
  }
  return 375;
}

class Ic577xTest : public TaTest {
 protected:
  void SetUp() override {
    TaTest::SetUp();
    ic_577x_state_reset();
    for (uint16_t id : {0x5771, 0x5773, 0x5781, 0x5733}) config.u32(thr_offset_of(id), 20);
    ASSERT_EQ(vx_config_sync(config.raw.data()), 0);
  }
  void TearDown() override {
    sensorhost::attach(nullptr);
    chip.reset();
    ic_577x_state_reset();
    TaTest::TearDown();
  }
  void resync() { ASSERT_EQ(vx_config_sync(config.raw.data()), 0); }
  sensorhost::Chip577x& put(uint16_t id, sensorhost::Chip577xConfig cfg = {},
                            sensorhost::Scene scene = {}) {
    chip = std::make_shared<sensorhost::Chip577x>(id, std::move(scene), std::move(cfg));
    sensorhost::attach(chip);
    return *chip;
  }
  // A chip of `id` bound through INIT_DEVICE; the transcript starts empty.
  void bound(uint16_t id, sensorhost::Chip577xConfig cfg = {}, sensorhost::Scene scene = {}) {
    put(id, std::move(cfg), std::move(scene));
    ASSERT_EQ(vx_device_init(&id), 0) << console;
    chip->transcript().clear();
  }
  // Bound and brought up by init_config.
  void started(uint16_t id, sensorhost::Chip577xConfig cfg = {}, sensorhost::Scene scene = {}) {
    bound(id, std::move(cfg), std::move(scene));
    ASSERT_EQ(g_device->ops.init_config(), 0) << console;
    no_violations();
    chip->transcript().clear();
  }
  Names names(std::string_view prefix = "") { return chip->transcript().names(prefix); }
  size_t count(std::string_view prefix) { return chip->transcript().count(prefix); }
  void no_violations() {
    ASSERT_TRUE(chip->violations().empty()) << chip->violations().front();
  }

  ConfigBytes config;
  std::shared_ptr<sensorhost::Chip577x> chip;
  AlgoPool pool;
};

// The finger of finger_scene(), placed `at_ns` after the chip was made
// (the sensor bare before), and lifted at `lift_ns` when that is not 0.
inline sensorhost::Scene touch_scene(uint64_t at_ns, uint64_t lift_ns = 0) {
  sensorhost::Scene s = finger_scene();
  s.timeline[0].at_ns = at_ns;
  if (lift_ns) {
    sensorhost::Phase off;
    off.at_ns = lift_ns;
    s.timeline.push_back(off);
  }
  return s;
}
constexpr uint64_t kSecond = 1000000000ull;
