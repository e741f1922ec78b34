// The 5731 chip as the bus sees them.
#include "sensorhost/chip5731.h"

#include <stdio.h>

#include "sensorhost/codec.h"

namespace sensorhost {
namespace {

// Answers one bus frame at a time and keeps no timers: writing 1 to 0x2102 renders the selected
// kind of frame on the spot into the FIFO, which FIFO reads then drain. Registers written before
// that start decide which frame is made and with what gain and offset. Finger detection is worked
// out when the host arms it or reads the interrupt code. Writes and commands carry a CRC; a wrong
// one is reported and the frame has no effect, but the computed CRC can still be read back.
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

// Gains of the two stages by index, in tenths.
constexpr int kStage1[8] = {10, 25, 40, 56, 70, 80, 112, 140};
constexpr int kStage2[8] = {10, 20, 40, 60, 80, 100, 112, 120};

}  // namespace

// Turns three register values into one linear gain and offset. Gain bits 4-6 pick the first stage
// and bits 0-2 the second. With all gain and converter bits 0 and base 128, g is 0.5, so gain_q4
// is 8 and the offset is 512 - 80 = 432.
Chip5731FrontEnd chip5731_front_end(uint8_t gain, uint8_t base, uint8_t converter) {
  const double g1 = kStage1[(gain >> 4) & 7] / 10.0;
  const double g2 = kStage2[gain & 7] / 10.0;
  const double conv = (15.0 + (converter & 15)) / 15.0;
  const double g = g2 * conv * g1 / 2.0;
  Chip5731FrontEnd fe;
  fe.gain_q4 = int(g * 16.0 + 0.5);
  // Pins signal 160 to mid-range, 512, at base 128 whatever the gain: 432 + 8 x 160 / 16 = 512.
  // Each base step above 128 lowers the result by 2 x g2 x conv.
  const double off = 512.0 - fe.gain_q4 * 160.0 / 16.0 - 2.0 * g2 * conv * (int(base) - 128);
  // int() cuts towards zero, so a negative offset needs -0.5 to round to the nearest step.
  fe.offset = int(off < 0 ? off - 0.5 : off + 0.5);
  return fe;
}

Chip5731::Chip5731(uint16_t chip_id, Scene scene, Chip5731Config config)
    : Chip(chip_id, std::move(scene)), cfg_(config) {}

// Reads the last ten bytes written to 0x2165 as three little-endian fields of 4, 4 and 2 bytes. A
// touch needs a field to equal its configured working area exactly; an area configured as 0 cannot
// match. Fewer than ten bytes count as no touch.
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

// True when exactly one of the three fields has a bit set, which marks a detect-area try rather
// than normal finger detection.
bool Chip5731::single_area() const {
  if (area_.size() != 10) return false;
  int fields = 0;
  fields += (area_[0] | area_[1] | area_[2] | area_[3]) != 0;
  fields += (area_[4] | area_[5] | area_[6] | area_[7]) != 0;
  fields += (area_[8] | area_[9]) != 0;
  return fields == 1;
}

// An 80 x 80 frame of 16-bit little-endian pixels from the front end,
// scrambled for the module, with its CRC for command 0x20.
void Chip5731::render_image() {
  const std::vector<uint8_t> sig = scene().signal(since_start_ns(), 80, 80);
  const Chip5731FrontEnd fe = chip5731_front_end(uint8_t(regs_.get(0x2881)), uint8_t(regs_.get(0x2163)),
                                                 uint8_t(regs_.get(0x2891)));
  std::vector<uint8_t> bytes(80 * 80 * 2);
  ++frames_;
  for (uint32_t i = 0; i < 80 * 80; ++i) {
    const uint8_t s = scene().is_dead(i) ? 0 : sig[i];
    const uint16_t v = scene().afe(fe.offset, fe.gain_q4, s, int(i / 80), i, frames_);
    bytes[2 * i] = uint8_t(v);
    bytes[2 * i + 1] = uint8_t(v >> 8);
  }
  scramble(bytes.data(), bytes.size(), chip_id());
  // The CRC is taken after scrambling, so it matches the bytes the host reads from the FIFO.
  image_crc_ = crc8(bytes.data(), bytes.size());
  // Replaces whatever was left unread, so the next FIFO read starts at the first pixel.
  fifo_.assign(bytes.begin(), bytes.end());
}

// A gain grab: the centre cols x rows of the sensor, 16-bit pixels when
// wide, else their high 8 bits.
void Chip5731::render_grab(int cols, int rows, bool wide) {
  // The whole sensor is rendered and then cropped, which keeps row offsets and dead pixel indices
  // the same as in a full image.
  const std::vector<uint8_t> sig = scene().signal(since_start_ns(), 80, 80);
  const Chip5731FrontEnd fe = chip5731_front_end(uint8_t(regs_.get(0x2881)), uint8_t(regs_.get(0x2163)),
                                                 uint8_t(regs_.get(0x2891)));
  std::vector<uint8_t> bytes;
  ++frames_;
  ++grabs_;
  // A 64 x 32 grab starts at column 8, row 24; a 40 x 40 grab at 20, 20.
  const int x0 = (80 - cols) / 2, y0 = (80 - rows) / 2;
  for (int y = y0; y < y0 + rows; ++y)
    for (int x = x0; x < x0 + cols; ++x) {
      const uint32_t i = uint32_t(y * 80 + x);
      const uint8_t s = scene().is_dead(i) ? 0 : sig[i];
      const uint16_t v = scene().afe(fe.offset, fe.gain_q4, s, y, i, frames_);
      if (wide) {
        bytes.push_back(uint8_t(v));
        bytes.push_back(uint8_t(v >> 8));
      } else {
        // Drops the two low bits of the 10-bit value: 1023 becomes 255.
        bytes.push_back(uint8_t(v >> 2));
      }
    }
  // Grabs use the fixed key 0x5731, unlike the other frames, which use chip_id(). The image CRC is
  // not updated here.
  scramble(bytes.data(), bytes.size(), 0x5731);
  fifo_.assign(bytes.begin(), bytes.end());
  grab_ready_ = true;
}

// A navigation frame: the finger's signal over 48 x 48, scrambled on its own.
void Chip5731::render_nav() {
  std::vector<uint8_t> bytes = scene().signal(since_start_ns(), 48, 48);
  ++frames_;
  ++nav_frames_;
  scramble(bytes.data(), bytes.size(), chip_id());
  fifo_.assign(bytes.begin(), bytes.end());
}

// The bad-point test frame: every pixel at the pattern's level, dead
// pixels at 0.
void Chip5731::render_test() {
  // Uses the two low pattern bits: pattern 0 gives 200 and pattern 2 gives 800. Gain, offset and
  // noise play no part.
  const uint16_t level = uint16_t(200 + 300 * (regs_.get(0x28A6) & 3));
  std::vector<uint8_t> bytes(80 * 80 * 2);
  ++frames_;
  for (uint32_t i = 0; i < 80 * 80; ++i) {
    const uint16_t v = scene().is_dead(i) ? 0 : level;
    bytes[2 * i] = uint8_t(v);
    bytes[2 * i + 1] = uint8_t(v >> 8);
  }
  scramble(bytes.data(), bytes.size(), chip_id());
  image_crc_ = crc8(bytes.data(), bytes.size());
  fifo_.assign(bytes.begin(), bytes.end());
}

// The interrupt code: a reset of the chip's own, else the finger event the
// armed detection waits for.
uint8_t Chip5731::interrupt_code() {
  // A pending reset hides finger events until 1 is written to 0x2874 or a software reset clears
  // it.
  if (reset_pending_) return 0x10;
  if (regs_.get(0x2500) != 3 || single_area()) return 0;
  const bool on = scene().finger(since_start_ns()).on;
  const uint16_t how = regs_.get(0x2501);
  // Asking for the code also updates the finger state in 0x2506: 3 for touched, 1 for lifted.
  // Nothing disarms the detection, so repeated reads report 0x08 for as long as the condition
  // holds.
  if (how == 0 && on) {
    regs_.set(0x2506, 3);
    return 0x08;
  }
  if (how == 1 && !on) {
    regs_.set(0x2506, 1);
    return 0x08;
  }
  return 0;
}

void Chip5731::write_reg(uint16_t address, uint8_t value) {
  // Stored first, because the cases below read their settings back from the registers.
  regs_.set(address, value);
  switch (address) {
    case 0x2165:
      area_.push_back(value);
      // Keeps a sliding window of the last ten bytes, so a new pattern pushes out the old one
      // without a reset.
      if (area_.size() > 10) area_.pop_front();
      break;
    case 0x2500:
      // Arming a status read: with one area's pattern the detect-area try
      // (a touch on a working pair), else the finger's state.
      if (value == 3 && regs_.get(0x2501) == 2) {
        if (single_area())
          regs_.set(0x2506, area_touched() ? 3 : 0);
        else
          regs_.set(0x2506, scene().finger(since_start_ns()).on ? 3 : 1);
      }
      break;
    case 0x2874:
      if (value == 1) reset_pending_ = false;
      break;
    case 0x2102:
      if (value == 1) {
        image_ready_ = true;
        underflow_ = false;
        // Must be cleared before the render calls, since render_grab() sets it again.
        grab_ready_ = false;
        const uint16_t mode = regs_.get(0x2101);
        // Tested first: the navigation setting wins over whatever mode 0x2101 holds.
        if (regs_.get(0x2700) == 0x13)
          render_nav();
        else if (mode == 0x10)
          render_image();
        else if (mode == 0x01 && regs_.get(0x2100) == 0x40)
          render_grab(64, 32, true);
        else if (mode == 0x01 && regs_.get(0x2100) == 0x80)
          render_grab(40, 40, false);
        else if (mode == 0x08)
          render_test();
      }
      break;
    case 0x2904:
      image_ready_ = false;
      break;
    case 0x2880:
      // The vendor list reads the ADC.
      if (value == 0x00) {
        // The 10-bit reading is split into its upper eight and lower two bits: 341 gives 85 in
        // 0x217B and 1 in 0x217C.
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
    // The frame counters and both stored CRCs survive the reset.
    case 0x05:  // software reset: registers back to zero, readback off
      regs_.clear();
      fifo_.clear();
      grab_ready_ = false;
      reset_pending_ = false;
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
      // The finger code shares its byte with the image flag in bit 0, so a finger event with an
      // image ready reads 0x09. Evaluating the code may also change register 0x2506.
      a[1] = uint8_t(interrupt_code() | (image_ready_ ? 1 : 0));
      break;
    case 0x12:
      // Bit 0 underflow, bit 3 a gain grab ready, in both bytes.
      a[0] = a[1] = uint8_t((underflow_ ? 1 : 0) | (grab_ready_ ? 8 : 0));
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
  // Answers are at most three bytes; further bytes of the frame are left as they were.
  for (size_t i = 0; i < len && i < 3; ++i) in[i] = a[i];
}

Op Chip5731::decode(const uint8_t* out, uint8_t* in, size_t n, uint32_t hz) {
  Op op;
  op.answer_at = n;
  // This and the next frame kinds also have a second byte that is the first XOR 0xFF, so they must
  // be matched before the general command branch, which would take 21 DE for a command with an
  // argument.
  if (n == 4 && out[0] == 0x21 && out[1] == 0xDE) {
    op.answer_at = 2;
    in[2] = last_crc_;
    in[3] = crc_enabled_ ? 1 : 0;
    op.name = "crc";
    return op;
  }
  if (n == 6 && out[0] == 0x50 && out[1] == 0xAF) {
    const uint16_t a = uint16_t(out[2] << 8 | out[3]);
    // Kept even when the check below fails, so the host can read back what the chip computed.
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
    // The address goes up by one per byte and wraps at 16 bits.
    for (size_t i = 5; i < n; ++i) in[i] = uint8_t(regs_.get(uint16_t(a + (i - 5))));
    op.name = fmt("rreg %04X %u", a, unsigned(n - 5));
    return op;
  }
  if (n >= 3 && out[0] == 0x09 && out[1] == 0xF6 && out[2] == 0x00) {
    op.answer_at = 3;
    // Navigation configures 0x2700 = 0x13; everything else reads images.
    const uint32_t limit = regs_.get(0x2700) == 0x13 ? cfg_.nav_limit_hz : cfg_.image_limit_hz;
    // Too fast a clock only raises the flag; the data still goes out unchanged. The flag stays
    // until the next frame start or a reset.
    if (hz > limit) underflow_ = true;
    for (size_t i = 3; i < n; ++i) {
      // Reading consumes the FIFO, so a frame may be fetched in pieces; once it is empty the rest
      // of the answer is left untouched.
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
      // Reached only with a matching CRC; codes that command() does not list are accepted without
      // effect.
      command(out[0], out[2]);
      return op;
    }
  }
  op.name = "unknown";
  violation(fmt("unknown frame %02X %02X", out[0], n > 1 ? out[1] : 0));
  return op;
}

}  // namespace sensorhost
