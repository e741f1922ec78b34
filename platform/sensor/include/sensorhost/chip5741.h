// Plugin of the 5741 chip: 8-bit registers in a 16-bit address space read
// through the buffer-read frame, command and register writes checked by
// their CRC-8, the write CRC the chip keeps of the last single write frame
// and of the last multi-register frame (answered by command 0x21, armed by
// 0x24, cleared by 0x28), the MCU flow code of 0x2B03 echoed by command
// 0x31 once 0x2B04 is set, the interrupt mode of 0x16/0x17, the chip id of
// 0x32 and the efuse read through its index and strobe registers.
//
// The MCU's memory from 0x4000 holds the code the driver writes and the
// image of a scan (a scan overwrites the code); the navigation buffer is at
// 0x5000.  Scans deliver 80 x 80 10-bit pixels, packed four into five bytes
// and scrambled, with the CRC-8 of the bytes read out since the image CRC
// was opened (command 0x22) answered by command 0x20.  The image is
// produced byte by byte from the moment its interrupt fires (when the level
// of 0x2740/0x2741 is reached): a read that overtakes the production reads
// what the memory held, the driver's 0xFF fill at the end.  Navigation
// frames (48 x 48, 8 bits, scrambled) follow one another, as many as 0x2747
// asks, each with an image-ready interrupt.  The SPI flash answers its raw
// id and first bytes, the pin and vendor ADCs (selected by 0x28B5 = 0x05 or
// 0x0D, measured on the strobe 0x2134 = 3) land in 0x217B/0x217C, and the
// touch-area registers 0x2980 to 0x2985 decide what 0x2506 reads in the
// touch-area test flow.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "sensorhost/chip.h"

namespace sensorhost {

struct Chip5741Config {
  uint16_t id_word = 0x5741;       // answer of command 0x32
  int bad_write_crcs = 0;          // the next n answers of 0x21 carry wrong CRCs
  std::array<uint8_t, 16> efuse{};  // efuse bytes by index
  uint16_t flash_id = 0x1C15;      // raw flash id; 0 or 0xFFFF: no flash
  std::array<uint8_t, 2> flash_head{0xF0, 0x5A};  // the first two flash bytes
  uint16_t pin_adc = 0x300;        // module-type pin (10 bits)
  uint16_t vendor_adc = 0x3E0;     // vendor pin (10 bits)
  uint16_t material = 0x0200;      // 0x217E high byte, 0x254F low byte
  int corrupt_code_byte = -1;      // code byte at 0x4000 + n stored inverted
  uint64_t scan_ns = 4000000;      // flow start (or touch) to image ready
  uint64_t byte_ns = 1000;         // production of each image byte past the level
  uint64_t nav_frame_ns = 5000000;  // navigation frame to the next
  // Touch decision of the touch-area test from the three settings; by
  // default down up to 0xC00, mid 0x300 to 0x600 and up from 0x30 touch.
  std::function<bool(uint16_t up, uint16_t mid, uint16_t down)> area_touch;
};

class Chip5741 : public Chip {
 public:
  Chip5741(uint16_t chip_id, Scene scene, Chip5741Config config = {});
  Chip5741Config& config() { return cfg_; }
  uint8_t reg(uint16_t address) const { return uint8_t(regs_.get(address)); }
  uint8_t int_mode() const { return int_mode_; }
  // Times the write CRC was cleared (command 0x28 with argument 8).
  int crc_clears() const { return clears_; }
  // The 10-bit pixels of the last scan and the 8-bit pixels of the last
  // navigation frame, before packing and scrambling.
  const std::vector<uint16_t>& last_image() const { return image_pixels_; }
  const std::vector<uint8_t>& last_nav() const { return nav_pixels_; }
  int scans() const { return scans_; }
  int nav_frames() const { return nav_count_; }

 protected:
  Op decode(const uint8_t* out, uint8_t* in, size_t n, uint32_t hz) override;

 private:
  void write_reg(uint16_t address, uint8_t value);
  void start_flow(uint8_t code);
  void advance();
  void render_image(uint64_t ready_ns);
  void render_nav();
  void reset_mcu();
  bool finger_on();
  uint8_t read_byte(uint16_t address, uint64_t t_ns);
  uint8_t finger_state();

  Chip5741Config cfg_;
  RegisterFile regs_;
  uint8_t single_crc_ = 0;
  uint8_t multi_crc_ = 0;
  bool crc_open_ = false;
  uint8_t flow_ = 0;
  uint8_t int_mode_ = 0;
  int clears_ = 0;
  uint16_t int_word_ = 0;
  uint64_t scan_at_ = 0;        // scheduled image ready (0: none)
  bool scan_wait_finger_ = false;
  bool event_done_ = false;     // touch or leave raised in this flow
  std::vector<uint8_t> image_;  // packed and scrambled, as the memory receives it
  bool image_active_ = false;
  uint64_t image_ready_ns_ = 0;
  uint32_t image_level_ = 0;
  Crc8 image_crc_;
  bool image_crc_on_ = false;
  std::vector<uint16_t> image_pixels_;
  std::vector<uint8_t> nav_pixels_;
  uint64_t nav_next_at_ = 0;
  uint32_t nav_left_ = 0;
  int scans_ = 0;
  int nav_count_ = 0;
};

}  // namespace sensorhost
