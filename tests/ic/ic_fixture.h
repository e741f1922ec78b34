// Fixture of the driver tests: the TA's modules at their start state on
// virtual time, a synced configuration, and a simulated chip on the bus.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ic57_shared.h"
#include "ic_5702.h"
#include "sensorhost/chip.h"
#include "sensorhost/mcu57.h"
#include "ta_fixture.h"

// The configuration with the fields these drivers read.
struct ConfigBytes {
  std::vector<uint8_t> raw = std::vector<uint8_t>(VX_CONFIG_SIZE, 0);
  ConfigBytes() { u32(411, 2); }  // log level: info
  ConfigBytes& u32(size_t off, uint32_t v) {
    vx_wr_le32(raw.data() + off, v);
    return *this;
  }
  ConfigBytes& u8(size_t off, uint8_t v) {
    raw[off] = v;
    return *this;
  }
};

class IcTest : public TaTest {
 protected:
  void SetUp() override {
    TaTest::SetUp();
    ic_5702_state_reset();
    ic_5721_state_reset();
    ASSERT_EQ(vx_config_sync(config.raw.data()), 0);
  }
  void TearDown() override {
    sensorhost::attach(nullptr);
    chip.reset();
    ic_5702_state_reset();
    ic_5721_state_reset();
    TaTest::TearDown();
  }
  void resync() { ASSERT_EQ(vx_config_sync(config.raw.data()), 0); }

  // A chip of `id` on the bus.
  sensorhost::McuChip& put(uint16_t id, sensorhost::McuConfig cfg = {},
                           sensorhost::Scene scene = {}) {
    chip = std::make_shared<sensorhost::McuChip>(id, std::move(scene), std::move(cfg));
    sensorhost::attach(chip);
    return *chip;
  }
  int bind(uint16_t id) { return vx_device_init(&id); }
  // Puts a chip of `id` on the bus and binds its family; the transcript
  // starts empty afterwards.
  void bound(uint16_t id, sensorhost::McuConfig cfg = {}, sensorhost::Scene scene = {}) {
    put(id, std::move(cfg), std::move(scene));
    ASSERT_EQ(bind(id), 0) << console;
    ASSERT_TRUE(chip->violations().empty()) << chip->violations().front();
    chip->transcript().clear();
  }
  std::vector<std::string> names(std::string_view prefix = "") {
    return chip->transcript().names(prefix);
  }
  const ic57_family& fam() const {
    return g_device && g_device->device_id == 0x5721 ? k5721_family : k5702_family;
  }

  ConfigBytes config;
  std::shared_ptr<sensorhost::McuChip> chip;
};

// A finger on the sensor from the start: a flat grey "print" with ridges.
inline sensorhost::Scene finger_scene() {
  auto p = std::make_shared<sensorhost::Picture>();
  p->cols = 160;
  p->rows = 200;
  p->pixels.resize(size_t(p->cols) * size_t(p->rows));
  for (int y = 0; y < p->rows; ++y)
    for (int x = 0; x < p->cols; ++x)
      p->pixels[size_t(y) * size_t(p->cols) + size_t(x)] = uint8_t((x + y) % 8 < 4 ? 40 : 200);
  sensorhost::Scene s;
  sensorhost::Phase ph;
  ph.finger.on = true;
  ph.finger.print = p;
  ph.finger.x = 10;
  ph.finger.y = 10;
  s.timeline.push_back(ph);
  return s;
}
