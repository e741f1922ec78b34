// Plugin of the 5731 chip: one-byte commands with an argument (cmd, cmd XOR
// 0xFF, arg, CRC), 8-bit registers at 16-bit addresses written in 6-byte
// frames, the write-CRC readback 21 DE answering {crc, validity} once
// command 0x24 enabled it, command reads (interrupt status, FIFO status,
// interrupt mode, image CRC, controller status, chip id), register reads of
// consecutive registers, and the data FIFO read 09 F6 00.  The vendor ADC,
// the touch answer of the detect-area search (0x2506 after the detect list
// arms it) and the FIFO underflow above a clock per frame kind come from
// the configuration.
//
// Starting a frame (0x2102 = 1) fills the FIFO with the frame the active
// configuration asks for, recognised from 0x2100, 0x2101 and 0x2700:
//   capture (0x2101 = 0x10)        80 x 80 pixels of 16 bits
//   gain grab (0x2101 = 1, 0x2100 = 0x40)  64 x 32 pixels of 16 bits
//   navigation gain grab (0x2101 = 1, 0x2100 = 0x80)  40 x 40 pixels of 8 bits
//   navigation frame (0x2700 = 0x13)  48 x 48 bytes of the finger's signal
//   bad-point test (0x2101 = 8)    80 x 80 pixels of the test pattern 0x28A6
// Pixels come from the front end: with first-stage gain g1, second-stage
// gain g2 (0x2881), converter factor (15 + setting) / 15 (0x2891) and base
// b (0x2163), a signal s reads
//   512 + g2 x conv x (g1 x (s - 160) / 2 - 2 x (b - 128)),
// 10 bits (8-bit pixels keep the high 8).  Every frame leaves scrambled:
// images and navigation frames for the chip's id, gain grabs for 0x5731.
// Touch detection armed by 0x2500 = 3 raises the finger interrupt (code
// 0x08) with the finger on (0x2501 = 0) or off (0x2501 = 1) and sets the
// finger bits of 0x2506 (3 touch, 1 leave).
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

// The front end's reading of signal s (0..255) at the gain register, base
// and converter setting, before noise and row offsets: its offset and its
// gain in sixteenths, as Scene::afe takes them.
struct Chip5731FrontEnd {
  int offset;
  int gain_q4;
};
Chip5731FrontEnd chip5731_front_end(uint8_t gain, uint8_t base, uint8_t converter);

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
  // The chip resets itself (as after a discharge): the next interrupt
  // status reports code 0x10.
  void reset_event() { reset_pending_ = true; }
  // Gain grabs and navigation frames served so far.
  uint32_t grabs() const { return grabs_; }
  uint32_t nav_frames() const { return nav_frames_; }

 protected:
  Op decode(const uint8_t* out, uint8_t* in, size_t n, uint32_t hz) override;

 private:
  void command(uint8_t cmd, uint8_t arg);
  void answer_command(uint8_t cmd, uint8_t* in, size_t len);
  void write_reg(uint16_t address, uint8_t value);
  bool area_touched() const;
  bool single_area() const;
  void render_image();
  void render_grab(int cols, int rows, bool wide);
  void render_nav();
  void render_test();
  uint8_t interrupt_code();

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
  uint32_t grabs_ = 0;
  uint32_t nav_frames_ = 0;
  bool grab_ready_ = false;
  bool reset_pending_ = false;
};

}  // namespace sensorhost
