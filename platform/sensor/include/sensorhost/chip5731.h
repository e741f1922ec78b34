// Plugin of the 5731 chip: one-byte commands with an argument (cmd, cmd XOR
// 0xFF, arg, CRC), 8-bit registers at 16-bit addresses written in 6-byte
// frames, the write-CRC readback 21 DE answering {crc, validity} once
// command 0x24 enabled it, command reads (interrupt status, FIFO status,
// interrupt mode, image CRC, controller status, chip id), register reads of
// consecutive registers, and the data FIFO read 09 F6 00.  The vendor ADC,
// the touch answer of the detect-area search (0x2506 after the detect list
// arms it) and the FIFO underflow above a clock per frame kind come from
// the configuration.
#pragma once

#include <deque>

#include "sensorhost/chip.h"

namespace sensorhost {

struct Chip5731Config {
  uint16_t chip_id = 0x5731;  // command 0xA0, big-endian
  uint16_t vendor_adc = 20;   // 10-bit reading at 0x217B (bits 9-2) and 0x217C (bits 1-0)
  // The bit pair of each detect area (lower, middle, upper field of the
  // 0x2165 mask) at which the chip reports a touch; 0: none works.
  uint32_t working_area[3] = {0x30, 0x180, 0xC00};
  // FIFO reads of image and navigation frames above these clocks underflow.
  uint32_t image_limit_hz = 20000000;
  uint32_t nav_limit_hz = 20000000;
  bool mcu_busy = false;  // controller status (0x40) bit 5 of the third byte
};

class Chip5731 : public Chip {
 public:
  Chip5731(uint16_t chip_id, Scene scene, Chip5731Config config = {});
  Chip5731Config& config() { return cfg_; }
  uint8_t reg(uint16_t address) const { return uint8_t(regs_.get(address)); }
  void set_reg(uint16_t address, uint8_t value) { regs_.set(address, value); }
  bool crc_readback_enabled() const { return crc_enabled_; }
  // Bytes the FIFO serves next (zeros once used up).
  void queue_fifo(const std::vector<uint8_t>& bytes) {
    fifo_.insert(fifo_.end(), bytes.begin(), bytes.end());
  }

 protected:
  Op decode(const uint8_t* out, uint8_t* in, size_t n, uint32_t hz) override;

 private:
  void command(uint8_t cmd, uint8_t arg);
  void answer_command(uint8_t cmd, uint8_t* in, size_t len);
  void write_reg(uint16_t address, uint8_t value);
  bool area_touched() const;
  void render_image();

  Chip5731Config cfg_;
  RegisterFile regs_;
  std::deque<uint8_t> fifo_;
  bool crc_enabled_ = false;
  uint8_t last_crc_ = 0;
  uint8_t int_mode_ = 0;
  std::deque<uint8_t> area_;  // the last ten bytes written to 0x2165
  bool underflow_ = false;
  bool image_ready_ = false;
  uint8_t image_crc_ = 0;
  uint32_t frames_ = 0;
};

}  // namespace sensorhost
