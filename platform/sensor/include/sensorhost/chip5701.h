// Plugin of the 5701 and 5711 chips: 16-bit registers at 16-bit addresses,
// register 10 as the byte sum of the last write frame, the command port,
// the frame memory read out after 0x20/0x21 and the trigger 0x5A5A, the
// state register 4 per mode, the alive pattern 0x1E, the counter 0x2C, the
// low-power answers of registers 9 and 11, geometry, module id and lens
// mark.  Every operation but a data read must follow a wake-up frame.
#pragma once

#include <optional>

#include "sensorhost/chip.h"

namespace sensorhost {

struct Chip5701Config {
  uint8_t cols = 96, rows = 96;  // registers 0x01 and 0x02
  uint16_t module_id = 0;        // register 0x1F (0: the chip id)
  uint16_t cv_id = 0x0301;       // register 0x6E
  bool lens = false;             // register 0x68 reads 0x5AF0
  uint16_t pattern = 0xFAA0;     // register 0x1E
  bool counter_frozen = false;   // register 0x2C stops
  int bad_sums = 0;              // the next n write checks read a wrong register 10
  uint64_t scan_ns = 6000000;
  uint64_t nav_frame_ns = 4000000;
  uint64_t check_ns = 2000000;   // check-finger mode to its answer
};

class Chip5701 : public Chip {
 public:
  Chip5701(uint16_t chip_id, Scene scene, Chip5701Config config = {});
  Chip5701Config& config() { return cfg_; }
  uint16_t reg(uint16_t address) const { return regs_.get(address); }
  uint16_t nav_offset() const { return chip_id() == 0x5711 ? 0x0C40 : 0x0900; }

 protected:
  Op decode(const uint8_t* out, uint8_t* in, size_t n, uint32_t hz) override;

 private:
  void advance();
  uint16_t read_reg(uint16_t address);
  void write_reg(uint16_t address, uint16_t value);
  void render_image();
  void render_nav();
  void put_frame(size_t byte_offset, const std::vector<uint8_t>& bytes);

  Chip5701Config cfg_;
  RegisterFile regs_;
  std::vector<uint8_t> memory_;  // frame memory, bytes
  std::vector<uint8_t> readout_;
  size_t readout_pos_ = 0;
  uint16_t sum_ = 0;
  bool awake_ = false;
  uint8_t mode_ = 0;
  uint16_t state_ = 0;
  uint64_t mode_at_ = 0;
  uint64_t ready_at_ = 0;  // scheduled image or navigation frame (0: none)
  bool low_power_ok_ = false;
  uint64_t frozen_counter_ = 0;
  uint32_t frames_ = 0;
};

}  // namespace sensorhost
