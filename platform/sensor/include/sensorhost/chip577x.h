// Plugin of the 577x chips (5771, 5773, 5781, 5733): 8-bit registers in two
// banks, command frames with a complemented opcode, single writes answered
// with the chip's CRC-8 of the frame and a status byte (command 0x21),
// continuous writes answered with a running CRC since the last clear (not on
// 5771), the efuse behind its address and next-byte commands, the finger
// detector (sum, six areas, one-shot and armed touch or leave detection, a
// calibration of its base), scans configured by the scan-window code of
// register 0xC1 and read from the FIFO, the image CRC, and a simple analog
// front end fed by gain 0x11, base1 0x84 and base2 0x83 with per-row
// compensation.
//
// Frames leave scrambled for the module id, each scan on its own.
#pragma once

#include <array>
#include <deque>

#include "sensorhost/chip.h"

namespace sensorhost {

struct Chip577xConfig {
  uint16_t module_id = 0;     // key of the frames; 0: the chip id
  uint8_t version = 0x04;     // register 0x04
  uint8_t vendor_bits = 0x01; // register 0x01
  // Efuse bytes; the constructor writes the analog block at 0 ('Z' and
  // three trims) and the calibration block at 6 with its CRC unless
  // `blank_efuse` is set.
  std::array<uint8_t, 64> efuse{};
  bool blank_efuse = false;
  // The detector in the driver's units: the bare sensor at the calibrated
  // base1, and what a finger adds.
  int sum_off = 128;
  int sum_finger = 60;
  uint8_t cal_base1 = 0x60;       // base1 the detector calibration finds (register 0x94)
  uint64_t cal_ns = 6000000;      // a calibration completes this long after its start
  bool cal_never = false;         // ... or never
  // Sums the next detections report instead of the computed one (forced
  // readings of a test).
  std::deque<int> sums;
  // Reads of a kind above these bus clocks underflow the FIFO.
  uint32_t image_max_hz = 6000000;
  uint32_t agc_max_hz = 6000000;
  uint32_t nav_max_hz = 6000000;
  uint64_t scan_ns = 300000;  // a scan takes this long
  bool mcu_busy = false;       // bit 5 of the third status byte of 0x40
  uint8_t event_bits = 0;      // bits 4 (ESD) and 5 (watchdog) of status 0x13 on 5733
  int esd_fail_rounds = 0;     // ESD set-ups that the 5733 does not confirm
};

class Chip577x : public Chip {
 public:
  Chip577x(uint16_t chip_id, Scene scene, Chip577xConfig config = {});
  Chip577xConfig& config() { return cfg_; }
  uint8_t reg(uint8_t address, int bank = 0) const { return uint8_t(regs_.get(address, bank)); }
  // The row compensation of row r as the chip holds it.
  int row_comp(int r) const;
  bool asleep() const { return !idle_; }
  // Sets a register as the chip itself would hold it (bank 0), without side effects.
  void write_reg_for_test(uint8_t address, uint8_t value) { regs_.set(address, value); }
  bool deep_sleep() const { return deep_; }
  // Raises the reset event (bit 4 of the interrupt status), as after an
  // unexpected reset.
  void raise_reset_event() { int_ |= 0x10; }
  // The default efuse blocks of a chip id.
  static std::array<uint8_t, 64> default_efuse(uint16_t chip_id, int sum, uint8_t base1);

 protected:
  Op decode(const uint8_t* out, uint8_t* in, size_t n, uint32_t hz) override;

 private:
  enum class Kind { image, agc, nav };
  int cols() const;
  int rows() const;
  void write_reg(uint8_t a, uint8_t v, int bank);
  uint8_t read_reg(uint8_t a);
  void command(uint8_t op, uint8_t arg);
  void answer(uint8_t op, uint8_t* a);
  void detect(bool touch);
  void evaluate_armed();
  int next_sum();
  void latch(int sum);
  void scan();
  void reset();
  bool finger_on();

  Chip577xConfig cfg_;
  RegisterFile regs_{2};
  bool crc_open_ = true;
  uint8_t last_crc_ = 0;
  uint8_t last_status_ = 0;
  uint8_t running_ = 0;
  uint8_t int_ = 0;
  bool idle_ = true;
  bool deep_ = false;
  int armed_ = 0;  // 1 touch, 2 leave
  uint8_t flag_ = 0;
  bool cal_running_ = false;
  bool cal_latched_ = false;
  uint64_t cal_start_ns_ = 0;
  uint8_t mask_ = 0;
  uint8_t line_ = 0;
  uint8_t efuse_ptr_ = 0;
  uint8_t efuse_latch_ = 0;
  bool esd_on_ = false;
  bool wdt_ = false;
  // The scan and its FIFO.
  std::vector<uint8_t> frame_;
  size_t fifo_pos_ = 0;
  Kind kind_ = Kind::image;
  uint64_t ready_ns_ = 0;
  bool scanned_ = false;
  bool underflow_ = false;
  uint8_t image_crc_ = 0;
  uint32_t frames_ = 0;
};

}  // namespace sensorhost
