// The second TA's sensor driver on a simulated chip of its family, on
// virtual time, with the request's log buffer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "l4host/clock.h"
#include "sensorhost/chip96.h"
#include "teehost/tee_host.h"
#include "tessmark_sensor.h"
#include "tfp_log.h"
#include "tfp_spi.h"

namespace fp_server_test {

// A frame of levels with a pattern of its own, so that each line differs.
inline std::vector<uint16_t> pattern_frame(uint32_t seed) {
  std::vector<uint16_t> f(96 * 96);
  uint32_t s = seed * 2654435761u + 12345u;
  for (auto& v : f) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    v = uint16_t(0x100 + s % 0xE00);
  }
  return f;
}

// The bytes the driver stores for a frame of levels: high byte first.
inline std::vector<uint8_t> wire_bytes(const std::vector<uint16_t>& levels) {
  std::vector<uint8_t> b(levels.size() * 2);
  for (size_t i = 0; i < levels.size(); ++i) {
    b[2 * i] = uint8_t(levels[i] >> 8);
    b[2 * i + 1] = uint8_t(levels[i]);
  }
  return b;
}

class SensorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    l4host::clock::set_virtual(true, 1'000'000'000ull);
    teehost::spi_reset();
    tessmark_sensor_reset();
    tfp_spi_reset();
    tfp_log_reset();
    log.assign(TFP_LOG_BUFF_SIZE, 0);
    log_buff = log.data();
    tessmark_spi_open();
  }
  void TearDown() override {
    sensorhost::attach(nullptr);
    chip.reset();
    teehost::spi_reset();
    tessmark_sensor_reset();
    tfp_log_reset();
    l4host::clock::set_virtual(false);
  }
  sensorhost::Chip96& put(sensorhost::Chip96Config cfg = {}, sensorhost::Scene scene = {}) {
    chip = std::make_shared<sensorhost::Chip96>(cfg.id, std::move(scene), std::move(cfg));
    sensorhost::attach(chip);
    return *chip;
  }
  // A chip on the bus, probed; transcript and log start empty afterwards.
  void probed(sensorhost::Chip96Config cfg = {}, sensorhost::Scene scene = {}) {
    put(std::move(cfg), std::move(scene));
    ASSERT_EQ(tessmark_reg_init(), 0) << log_text();
    restart();
  }
  void restart() {
    chip->transcript().clear();
    clear_log();
  }
  std::vector<std::string> names(std::string_view prefix = "") const {
    return chip->transcript().names(prefix);
  }
  std::string log_text() const { return std::string(log.data()); }
  void clear_log() { std::fill(log.begin(), log.end(), 0); }

  std::shared_ptr<sensorhost::Chip96> chip;
  std::vector<char> log;
};

}  // namespace fp_server_test
