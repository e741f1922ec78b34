// Plugin of the MCU chips 5702, 5705 and 5721: both framings (complement
// byte and CRC-8 on the 5702/5705, neither on the 5721), code RAM, flash,
// OTP, the MCU's status and mode engine, interrupt word and masks, the
// frame buffer with its checksum, and the touch decision.
#pragma once

#include <functional>
#include <optional>

#include "sensorhost/chip.h"

namespace sensorhost {

struct McuConfig {
  bool lens = false;                // the flash carries the lens marks (0xF0, 0x5A)
  uint8_t flash_k[2] = {0xFF, 0xFF};  // the first two flash bytes when not `lens`
  uint8_t otp[0x20] = {};           // 0x10 sensor version, 0x1D/0x1E identity
  bool trimmed = true;              // register 0x2406 bit 6
  std::optional<uint16_t> id_word;  // answer of command 0x30 (default: the chip id)
  bool confirm_modes = true;        // false: a requested mode never comes
  bool interrupts = true;           // false: events never reach the interrupt word
  int corrupt_code_byte = -1;       // code RAM byte stored inverted
  int64_t self_reset_at_ns = -1;    // the MCU resets by itself at this time
  uint64_t confirm_ns = 1000000;    // mode request to confirmation
  uint64_t scan_ns = 6000000;       // scan start to image ready
  uint64_t nav_frame_ns = 4000000;  // navigation frame to the next
  // Touch decision in the wait-for-touch mode from the loaded touch area,
  // the threshold register 0x28B3 and the finger; by default a finger on
  // the sensor touches.
  std::function<bool(const uint8_t area[16], uint8_t threshold, bool finger)> touch;
};

class McuChip : public Chip {
 public:
  McuChip(uint16_t chip_id, Scene scene, McuConfig config = {});

  McuConfig& config() { return cfg_; }
  // The image geometry this chip sends.
  int cols() const;
  int rows() const;
  // The interrupt line: an event the mask lets through.
  bool irq_pending() const { return (int_word_ & mask_) != 0; }
  // Code RAM as the driver wrote it.
  const uint8_t* code_ram() const { return code_; }

 protected:
  Op decode(const uint8_t* out, uint8_t* in, size_t n, uint32_t hz) override;

 private:
  void advance();
  void raise(uint16_t bit);
  void command(uint8_t cmd, uint8_t arg);
  uint8_t read_byte(uint16_t address);
  void write_reg(uint16_t address, uint8_t value);
  void write_code(uint16_t address, const uint8_t* data, size_t n);
  void read_frame(uint8_t* dst, size_t n, uint32_t hz);
  void render_image();
  void render_nav();
  void render_test();
  void reset_mcu();
  bool finger_on();
  uint16_t identity() const { return uint16_t(cfg_.otp[0x1D] << 8 | cfg_.otp[0x1E]); }

  McuConfig cfg_;
  bool f21_;
  RegisterFile regs_;
  uint8_t code_[0x800] = {};
  std::vector<uint8_t> flash_;
  uint16_t int_word_ = 0;
  uint16_t mask_ = 0;
  uint8_t int_mode_ = 0;
  uint8_t mode_ = 0;           // confirmed MCU mode code (0x28E3)
  uint8_t pending_ = 0;        // requested, not yet confirmed
  uint64_t pending_at_ = 0;
  uint64_t scan_at_ = 0;       // scheduled image (0: none)
  bool scanned_ = false;
  bool event_done_ = false;    // touch or leave raised in this mode
  uint64_t nav_next_at_ = 0;
  uint64_t test_at_ = 0;
  bool self_reset_done_ = false;
  std::vector<uint8_t> frame_;
  size_t frame_pos_ = 0;
  uint32_t frame_count_ = 0;
  Crc8 crc_;
  bool crc_on_ = false;
  uint16_t err_state_ = 0;
  bool port_open_ = false;
  uint8_t area_buf_[16] = {};
  uint8_t area_[16] = {};
  int area_idx_ = 0;
  bool area_window_ = false;
  uint8_t otp_latch_ = 0;
};

}  // namespace sensorhost
