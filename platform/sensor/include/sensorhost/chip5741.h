// Plugin of the 5741 chip: 8-bit registers in a 16-bit address space read
// through the buffer-read frame, command and register writes checked by
// their CRC-8, the write CRC the chip keeps of the last single write frame
// and of the last multi-register frame (answered by command 0x21, armed by
// 0x24, cleared by 0x28), the MCU flow code of 0x2B03 echoed by command
// 0x31 once 0x2B04 is set, the interrupt mode of 0x16/0x17, the chip id of
// 0x32 and the efuse read through its index and strobe registers.
#pragma once

#include <array>

#include "sensorhost/chip.h"

namespace sensorhost {

struct Chip5741Config {
  uint16_t id_word = 0x5741;       // answer of command 0x32
  int bad_write_crcs = 0;          // the next n answers of 0x21 carry wrong CRCs
  std::array<uint8_t, 16> efuse{};  // efuse bytes by index
};

class Chip5741 : public Chip {
 public:
  Chip5741(uint16_t chip_id, Scene scene, Chip5741Config config = {});
  Chip5741Config& config() { return cfg_; }
  uint8_t reg(uint16_t address) const { return uint8_t(regs_.get(address)); }
  uint8_t int_mode() const { return int_mode_; }
  // Times the write CRC was cleared (command 0x28 with argument 8).
  int crc_clears() const { return clears_; }

 protected:
  Op decode(const uint8_t* out, uint8_t* in, size_t n, uint32_t hz) override;

 private:
  void write_reg(uint16_t address, uint8_t value);

  Chip5741Config cfg_;
  RegisterFile regs_;
  uint8_t single_crc_ = 0;
  uint8_t multi_crc_ = 0;
  bool crc_open_ = false;
  uint8_t flow_ = 0;
  uint8_t int_mode_ = 0;
  int clears_ = 0;
};

}  // namespace sensorhost
