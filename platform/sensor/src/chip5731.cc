// The 5731 chip as the bus sees them.
#include "sensorhost/chip5731.h"

#include <stdio.h>

#include "sensorhost/codec.h"

namespace sensorhost {
namespace {

std::string fmt(const char* f, unsigned a, unsigned b = 0) {
  char buf[48];
  snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

// Command codes that are read: their frame is cmd, cmd XOR 0xFF and then
// the answer.
bool is_read_cmd(uint8_t c) {
  return c == 0x11 || c == 0x12 || c == 0x18 || c == 0x20 || c == 0x40 || c == 0xA0;
}

}  // namespace

Chip5731::Chip5731(uint16_t chip_id, Scene scene, Chip5731Config config)
    : Chip(chip_id, std::move(scene)), cfg_(config) {}

bool Chip5731::area_touched() const {
  if (area_.size() != 10) return false;
  uint32_t field[3] = {0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    field[0] |= uint32_t(area_[size_t(i)]) << (8 * i);
    field[1] |= uint32_t(area_[size_t(4 + i)]) << (8 * i);
  }
  field[2] = uint32_t(area_[8]) | uint32_t(area_[9]) << 8;
  for (int a = 0; a < 3; ++a)
    if (cfg_.working_area[a] != 0 && field[a] == cfg_.working_area[a]) return true;
  return false;
}

// An 80 x 80 frame of 16-bit little-endian pixels from the front end with
// the gain (0x2881) and base (0x2163) registers, scrambled for the module.
void Chip5731::render_image() {
  const std::vector<uint8_t> sig = scene().signal(since_start_ns(), 80, 80);
  const uint8_t g = uint8_t(regs_.get(0x2881));
  const int gain_q4 = 8 + 4 * ((g >> 4) & 7) + (g & 7);
  const int offset = int(regs_.get(0x2163)) * 4 - 256;
  std::vector<uint8_t> bytes(80 * 80 * 2);
  ++frames_;
  for (uint32_t i = 0; i < 80 * 80; ++i) {
    const uint8_t s = scene().is_dead(i) ? 0 : sig[i];
    const uint16_t v = scene().afe(offset, gain_q4, s, int(i / 80), i, frames_);
    bytes[2 * i] = uint8_t(v);
    bytes[2 * i + 1] = uint8_t(v >> 8);
  }
  scramble(bytes.data(), bytes.size(), chip_id());
  image_crc_ = crc8(bytes.data(), bytes.size());
  fifo_.assign(bytes.begin(), bytes.end());
}

void Chip5731::write_reg(uint16_t address, uint8_t value) {
  regs_.set(address, value);
  switch (address) {
    case 0x2165:
      area_.push_back(value);
      if (area_.size() > 10) area_.pop_front();
      break;
    case 0x2500:
      // Arming the detect-area try: a touch on a working pair.
      if (value == 3 && regs_.get(0x2501) == 2) regs_.set(0x2506, area_touched() ? 3 : 0);
      break;
    case 0x2102:
      if (value == 1) {
        image_ready_ = true;
        underflow_ = false;
        // The capture list configures 0x2101 = 0x10.
        if (regs_.get(0x2101) == 0x10) render_image();
      }
      break;
    case 0x2904:
      image_ready_ = false;
      break;
    case 0x2880:
      // The vendor list reads the ADC.
      if (value == 0x00) {
        regs_.set(0x217B, uint8_t(cfg_.vendor_adc >> 2));
        regs_.set(0x217C, uint8_t(cfg_.vendor_adc & 3));
      }
      break;
    default:
      break;
  }
}

void Chip5731::command(uint8_t cmd, uint8_t arg) {
  switch (cmd) {
    case 0x05:  // software reset: registers back to zero, readback off
      regs_.clear();
      fifo_.clear();
      crc_enabled_ = false;
      int_mode_ = 0;
      area_.clear();
      underflow_ = false;
      image_ready_ = false;
      break;
    case 0x17:
      int_mode_ = arg;
      break;
    case 0x24:
      crc_enabled_ = arg != 0;
      break;
    default:
      break;
  }
}

void Chip5731::answer_command(uint8_t cmd, uint8_t* in, size_t len) {
  uint8_t a[3] = {0, 0, 0};
  switch (cmd) {
    case 0x18:
      a[0] = int_mode_;
      break;
    case 0x11:
      a[1] = image_ready_ ? 1 : 0;
      break;
    case 0x12:
      a[0] = underflow_ ? 1 : 0;
      break;
    case 0x20:
      a[0] = image_crc_;
      break;
    case 0x40:
      a[2] = cfg_.mcu_busy ? 0x20 : 0x00;
      break;
    case 0xA0:
      a[0] = uint8_t(cfg_.chip_id >> 8);
      a[1] = uint8_t(cfg_.chip_id);
      break;
    default:
      break;
  }
  for (size_t i = 0; i < len && i < 3; ++i) in[i] = a[i];
}

Op Chip5731::decode(const uint8_t* out, uint8_t* in, size_t n, uint32_t hz) {
  Op op;
  op.answer_at = n;
  if (n == 4 && out[0] == 0x21 && out[1] == 0xDE) {
    op.answer_at = 2;
    in[2] = last_crc_;
    in[3] = crc_enabled_ ? 1 : 0;
    op.name = "crc";
    return op;
  }
  if (n == 6 && out[0] == 0x50 && out[1] == 0xAF) {
    const uint16_t a = uint16_t(out[2] << 8 | out[3]);
    last_crc_ = crc8(out, 5);
    op.name = fmt("wreg %04X=%02X", a, out[4]);
    if (out[5] != last_crc_) {
      violation(op.name + " with a wrong CRC");
      return op;
    }
    write_reg(a, out[4]);
    return op;
  }
  if (n >= 5 && out[0] == 0x60 && out[1] == 0x9F) {
    const uint16_t a = uint16_t(out[2] << 8 | out[3]);
    op.answer_at = 5;
    for (size_t i = 5; i < n; ++i) in[i] = uint8_t(regs_.get(uint16_t(a + (i - 5))));
    op.name = fmt("rreg %04X %u", a, unsigned(n - 5));
    return op;
  }
  if (n >= 3 && out[0] == 0x09 && out[1] == 0xF6 && out[2] == 0x00) {
    op.answer_at = 3;
    // Navigation configures 0x2700 = 0x13; everything else reads images.
    const uint32_t limit = regs_.get(0x2700) == 0x13 ? cfg_.nav_limit_hz : cfg_.image_limit_hz;
    if (hz > limit) underflow_ = true;
    for (size_t i = 3; i < n; ++i) {
      if (fifo_.empty()) break;
      in[i] = fifo_.front();
      fifo_.pop_front();
    }
    op.name = fmt("fifo %u", unsigned(n - 3));
    return op;
  }
  if (n >= 2 && out[1] == uint8_t(out[0] ^ 0xFF)) {
    if (is_read_cmd(out[0])) {
      op.answer_at = 2;
      answer_command(out[0], in + 2, n - 2);
      op.name = fmt("rcmd %02X %u", out[0], unsigned(n - 2));
      return op;
    }
    if (n == 4) {
      last_crc_ = crc8(out, 3);
      op.name = fmt("cmd %02X=%02X", out[0], out[2]);
      if (out[3] != last_crc_) {
        violation(op.name + " with a wrong CRC");
        return op;
      }
      command(out[0], out[2]);
      return op;
    }
  }
  op.name = "unknown";
  violation(fmt("unknown frame %02X %02X", out[0], n > 1 ? out[1] : 0));
  return op;
}

}  // namespace sensorhost
