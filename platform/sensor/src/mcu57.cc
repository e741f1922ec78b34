// The MCU chips 5702, 5705 and 5721 as the bus sees them.
#include "sensorhost/mcu57.h"

#include "sensorhost/codec.h"

#include <stdio.h>
#include <string.h>

namespace sensorhost {
namespace {

// All three values are passed whatever the format uses, since snprintf ignores extra arguments.
// Text longer than 63 characters is cut.
std::string hex(const char* fmt, unsigned a, unsigned b = 0, unsigned c = 0) {
  char buf[64];
  snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

bool is_read_cmd(uint8_t c) {
  return c == 0x11 || c == 0x12 || c == 0x17 || c == 0x20 || c == 0x30 || c == 0x40;
}

// Modes in which the scan engine (ntx) runs until its image is taken.
bool ntx_mode(uint8_t m) { return m == 0x12 || m == 0x18 || m == 0x1A || m == 0x2E; }

constexpr uint8_t kStatusIdle = 0x04;

}  // namespace

// The id fixes the bus framing and frame size for the life of the chip. A lens setting overrides
// the first two flash bytes from the configuration; the rest of the flash reads as 0xFF.
McuChip::McuChip(uint16_t chip_id, Scene scene, McuConfig config)
    : Chip(chip_id, std::move(scene)), cfg_(std::move(config)), f21_(chip_id == 0x5721),
      flash_(1024, 0xFF) {
  flash_[0] = cfg_.lens ? 0xF0 : cfg_.flash_k[0];
  flash_[1] = cfg_.lens ? 0x5A : cfg_.flash_k[1];
}

// The 5721 is square, 80 or 96 pixels a side depending on its identity. The other chips are 72 by
// 128.
int McuChip::cols() const {
  if (!f21_) return 72;
  return identity() == 0x0364 || identity() == 0x4651 ? 80 : 96;
}
int McuChip::rows() const { return f21_ ? cols() : 128; }

bool McuChip::finger_on() { return scene().finger(since_start_ns()).on; }

// With interrupts configured off, the scan and event states still move on, but no bit shows in the
// interrupt word.
void McuChip::raise(uint16_t bit) {
  if (cfg_.interrupts) int_word_ |= bit;
}

// Stops the mode, forgets every scheduled event and closes the code port. Stored registers, loaded
// code and the running CRC survive; the self-reset in advance() wipes the code itself.
void McuChip::reset_mcu() {
  mode_ = 0;
  pending_ = 0;
  scan_at_ = 0;
  scanned_ = false;
  event_done_ = false;
  nav_next_at_ = 0;
  test_at_ = 0;
  int_word_ = 0;
  frame_pos_ = 0;
  port_open_ = false;
}

// Carries out whatever has fallen due by now. decode() calls it before looking at the bytes, so an
// answer reflects the current time. The order matters: self-reset, then mode confirmation, then
// the events of the mode, which may all happen in one call.
void McuChip::advance() {
  const uint64_t now = now_ns();
  if (cfg_.self_reset_at_ns >= 0 && !self_reset_done_ &&
      since_start_ns() >= uint64_t(cfg_.self_reset_at_ns)) {
    self_reset_done_ = true;
    reset_mcu();
    memset(code_, 0, sizeof code_);
    // Set after reset_mcu(), which clears the word, and written directly, so it shows even with
    // interrupts configured off.
    int_word_ = 0x0020;
  }
  // pending_ 0 means that no mode waits, so asking for mode 0 merely stops the chip. If
  // confirm_modes is off, the request stays pending.
  if (pending_ && cfg_.confirm_modes && now >= pending_at_) {
    mode_ = pending_;
    pending_ = 0;
    scanned_ = false;
    event_done_ = false;
    // Events of the mode count from its confirmation, not from when the
    // bus next looks.
    scan_at_ = mode_ == 0x2E ? pending_at_ + cfg_.scan_ns : 0;
    if (mode_ == 0x1A) {
      render_nav();
      raise(0x4000);
    }
  }
  switch (mode_) {
    case 0x12:
      // Mode 0x12 starts its scan only once a finger is seen, while 0x2E has its scan time set at
      // confirmation. The scan then runs to its end even if the finger lifts.
      if (!scan_at_ && !scanned_ && finger_on()) scan_at_ = now + cfg_.scan_ns;
      [[fallthrough]];
    case 0x2E:
      if (scan_at_ && now >= scan_at_ && !scanned_) {
        render_image();
        scanned_ = true;
        raise(0x4000);
      }
      break;
    case 0x16:
      // The event fires once per confirmed mode. The touch hook, if set, decides instead of the
      // plain finger state, from the area bytes and register 0x28B3.
      if (!event_done_) {
        const bool f = finger_on();
        const bool t = cfg_.touch ? cfg_.touch(area_, uint8_t(regs_.get(0x28B3)), f) : f;
        if (t) {
          event_done_ = true;
          raise(0x0008);
        }
      }
      break;
    case 0x18:
      if (!event_done_ && !finger_on()) {
        event_done_ = true;
        raise(0x0400);
      }
      break;
    case 0x1A:
      // The time is set when the host clears the previous frame through 0x2904. With no finger the
      // due time stays set, so the frame comes as soon as a finger is back.
      if (nav_next_at_ && now >= nav_next_at_ && finger_on()) {
        nav_next_at_ = 0;
        render_nav();
        raise(0x4000);
      }
      break;
    default: break;
  }
  // Test frames do not depend on the mode, so this check stands outside the switch.
  if (test_at_ && now >= test_at_) {
    test_at_ = 0;
    render_test();
    raise(0x4000);
  }
}

void McuChip::render_image() {
  const int c = cols(), r = rows();
  const std::vector<uint8_t> sig = scene().signal(since_start_ns(), c, r);
  // Gain is in sixteenths: register value 0x30 gives 16 + 4 * 3 = 28, which is 1.75 times the
  // signal.
  const int gain = 16 + 4 * (regs_.get(0x2882) >> 4);
  const int offset = 2 * int(regs_.get(0x2161));
  frame_.assign(size_t(c) * size_t(r) * 2, 0);
  // Counted before the pixels are made, because the count feeds the noise and gives each frame its
  // own pattern.
  ++frame_count_;
  for (int y = 0; y < r; ++y)
    for (int x = 0; x < c; ++x) {
      const uint32_t i = uint32_t(y * c + x);
      const uint8_t s = scene().is_dead(i) ? 0 : sig[i];
      const uint16_t v = scene().afe(offset, gain, s, y, i, frame_count_);
      // Pixels are stored low byte first: 1023 goes in as 0xFF, 0x03. Scrambling comes last, over
      // the finished buffer.
      frame_[2 * i] = uint8_t(v);
      frame_[2 * i + 1] = uint8_t(v >> 8);
    }
  // Image frames go out scrambled as the frame pipeline reads them.
  scramble(frame_.data(), frame_.size(), chip_id());
  frame_pos_ = 0;
}

// Navigation frames go out one at a time, each scrambled on its own: the
// 5702 and 5705 for the older rule the framework reads their data with.
void McuChip::render_nav() {
  // Navigation frames are 48 by 48 with one byte per pixel, taken straight from the signal without
  // offset, gain or noise.
  const std::vector<uint8_t> sig = scene().signal(since_start_ns(), 48, 48);
  frame_.assign(sig.begin(), sig.end());
  scramble(frame_.data(), frame_.size(), chip_id(), f21_ ? Descrambler::kFrame : Descrambler::kOlder);
  ++frame_count_;
  frame_pos_ = 0;
}

// Test frames of the bad-point test: at the bright test level every
// responsive pixel reads far higher than at the dark one; dead pixels read
// the same low value at both.
void McuChip::render_test() {
  const int c = cols(), r = rows();
  const uint8_t level = uint8_t(regs_.get(0x28A7));
  // Only this exact level counts as bright; every other value of 0x28A7 gives the dark frame.
  const uint8_t bright_level = chip_id() == 0x5705 ? 50 : 0;
  const bool bright = level == bright_level;
  frame_.assign(size_t(c) * size_t(r) * 2, 0);
  ++frame_count_;
  for (int y = 0; y < r; ++y)
    for (int x = 0; x < c; ++x) {
      const uint32_t i = uint32_t(y * c + x);
      const int base = scene().is_dead(i) ? 100 : bright ? 900 : 300;
      // Gain and signal 0 leave just the base value plus noise, and row -1 keeps the row offsets
      // out.
      const uint16_t v = scene().afe(base, 0, 0, -1, i, frame_count_);
      frame_[2 * i] = uint8_t(v);
      frame_[2 * i + 1] = uint8_t(v >> 8);
    }
  scramble(frame_.data(), frame_.size(), chip_id());
  frame_pos_ = 0;
}

void McuChip::command(uint8_t cmd, uint8_t arg) {
  switch (cmd) {
    case 0x05: reset_mcu(); break;
    // Stops the mode but keeps the interrupt word and the frame, unlike 0x05.
    case 0x08:
      mode_ = 0;
      pending_ = 0;
      break;
    case 0x16: int_mode_ = arg; break;
    case 0x1C: port_open_ = arg == 1; break;
    case 0x22:
      if (arg == 1) crc_on_ = true;
      break;
    case 0x26:
      // Clears the sum and stops feeding it; frame bytes count again only after 0x22 with 1.
      if (arg == 1) {
        crc_.clear();
        crc_on_ = false;
      }
      break;
    case 0x3A:
      // Each of the two mask commands changes its own bits and keeps the other's: argument 0x44 on
      // a mask of 0x0008 gives 0x4408.
      mask_ = uint16_t((mask_ & 0x0008) | (arg & 0x40 ? 0x4000 : 0) | (arg & 0x04 ? 0x0400 : 0));
      break;
    case 0x3B: mask_ = uint16_t((mask_ & ~0x0008) | (arg & 0x08)); break;
    default: break;  // sleep, wake-up, low power: nothing the bus can see
  }
}

// Low addresses read the loaded code, a few registers are worked out from the chip's state, and
// the rest return what was last stored.
uint8_t McuChip::read_byte(uint16_t a) {
  if (a < 0x800) return code_[a];
  switch (a) {
    case 0x1000: return 0x00;
    case 0x28E3: return mode_;
    case 0x2403: return otp_latch_;
    case 0x2406: return cfg_.trimmed ? 0x40 : 0x00;
    case 0x2506: {
      const bool on = finger_on();
      if (chip_id() == 0x5705) return on ? 0x09 : 0x01;
      return on ? 0x03 : 0x01;
    }
    default: return uint8_t(regs_.get(a));
  }
}

// Stores the value, then acts on the registers that trigger something. Most triggers need the
// exact value 1; other values are just stored.
void McuChip::write_reg(uint16_t a, uint8_t v) {
  regs_.set(a, v);
  const uint64_t now = now_ns();
  switch (a) {
    case 0x2B04:
      if (v == 1) {
        // The mode number must be in 0x2B03 before 1 is written here. The old mode ends at once,
        // so 0x28E3 reads 0 until the new one is confirmed.
        pending_ = uint8_t(regs_.get(0x2B03));
        pending_at_ = now + cfg_.confirm_ns;
        mode_ = 0;
        scan_at_ = 0;
        nav_next_at_ = 0;
      }
      break;
    case 0x2904:
      if (v == 1) {
        // Taking the frame interrupt also rewinds the frame and drops the clock error, so the same
        // frame can be read again from its start.
        int_word_ &= uint16_t(~0x4000);
        frame_pos_ = 0;
        err_state_ = 0;
        if (mode_ == 0x1A) nav_next_at_ = now + cfg_.nav_frame_ns;
      }
      break;
    case 0x2505:
      if (v == 1) int_word_ &= uint16_t(~0x0408);
      break;
    case 0x2874:
      if (v == 1) int_word_ &= uint16_t(~0x0020);
      break;
    case 0x2404:
      if (v == 5) {
        // The address is high byte first. The byte is latched now and read later at 0x2403; an
        // address past the end latches 0xFF.
        const unsigned addr = unsigned(regs_.get(0x2400) << 8 | regs_.get(0x2401));
        otp_latch_ = addr < sizeof cfg_.otp ? cfg_.otp[addr] : 0xFF;
      }
      break;
    case 0x2885:
      if (v == 1) area_idx_ = 0;
      break;
    case 0x2815:
      if (v == 1) {
        area_window_ = true;
      } else if (area_window_) {
        area_window_ = false;
        // The area takes effect only when the window closes, so the touch check never sees a
        // half-written one.
        memcpy(area_, area_buf_, sizeof area_);
      }
      break;
    case 0x2165:
      // The index wraps after 16 bytes and restarts only through 0x2885, so the host must reset it
      // before a new area.
      if (area_window_) area_buf_[area_idx_++ % 16] = v;
      break;
    case 0x2102:
      if (v == 1) test_at_ = now + cfg_.scan_ns;
      break;
    default: break;
  }
}

// A burst that runs past the code memory goes on into the registers, with their side effects. The
// configured corrupt byte is stored inverted, so a read-back differs from what was sent.
void McuChip::write_code(uint16_t a, const uint8_t* d, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const size_t at = size_t(a) + i;
    if (at < sizeof code_)
      code_[at] = int(at) == cfg_.corrupt_code_byte ? uint8_t(~d[i]) : d[i];
    else
      write_reg(uint16_t(at), d[i]);
  }
}

// The frame buffer streams out; a read faster than the chip fills it sets
// the clock error and its second half finds the buffer empty.
void McuChip::read_frame(uint8_t* dst, size_t n, uint32_t hz) {
  // Judged for each transfer: in a fast read of 100 bytes, bytes 50..99 are zero. The position
  // still moves on, so those bytes are lost until 0x2904 rewinds the frame.
  const bool fast = hz > scene().max_clock_hz;
  if (fast) err_state_ |= 0x0100;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = frame_pos_ < frame_.size() ? frame_[frame_pos_] : 0x00;
    if (fast && i >= n / 2) b = 0x00;
    ++frame_pos_;
    dst[i] = b;
  }
  // The CRC covers the bytes as sent, including zeros from a fast read or past the end of the
  // frame.
  if (crc_on_) crc_.feed(dst, n);
}

Op McuChip::decode(const uint8_t* out, uint8_t* in, size_t n, uint32_t hz) {
  advance();
  Op op;
  // answer_at is where the chip's answer begins; n means that the transfer has none.
  op.answer_at = n;
  if (n == 0) return op;
  const uint8_t c = out[0];
  auto answer_cmd = [&](size_t hdr) {
    op.answer_at = hdr;
    uint8_t a[3] = {0, 0, 0};
    switch (c) {
      case 0x11: a[0] = uint8_t(int_word_ >> 8); a[1] = uint8_t(int_word_); break;
      case 0x12: a[0] = uint8_t(err_state_ >> 8); a[1] = uint8_t(err_state_); break;
      case 0x17: a[0] = int_mode_; break;
      case 0x20: a[0] = crc_.value; break;
      case 0x30: {
        const uint16_t id = cfg_.id_word ? *cfg_.id_word : chip_id();
        a[0] = uint8_t(id >> 8);
        a[1] = uint8_t(id);
        break;
      }
      case 0x40:
        a[0] = 0;
        a[1] = 0;
        // Bit 0x80 shows a mode waiting for confirmation and 0x02 a scan still running: a
        // confirmed mode 0x2E without its image reads 0x06.
        a[2] = uint8_t(kStatusIdle | (pending_ ? 0x80 : 0) |
                       (ntx_mode(mode_) && !scanned_ ? 0x02 : 0));
        break;
    }
    for (size_t i = hdr; i < n && i - hdr < 3; ++i) in[i] = a[i - hdr];
    op.name = hex("cmdr %02X", c);
  };
  auto reg_read = [&](size_t hdr, uint16_t a) {
    op.answer_at = hdr;
    // The address goes up by one per byte, so one read can cross from code into registers.
    for (size_t i = hdr; i < n; ++i) in[i] = read_byte(uint16_t(a + (i - hdr)));
    op.name = hex("rreg %04X %u", a, unsigned(n - hdr));
  };
  // Three address bytes and one ignored byte come before the data. Flash answers only while 0x2814
  // holds 1; otherwise, and past its end, it reads 0xFF.
  auto flash_read = [&]() {
    const unsigned a = unsigned(out[1] << 16 | out[2] << 8 | out[3]);
    op.answer_at = 5;
    const bool open = regs_.get(0x2814) == 1;
    for (size_t i = 5; i < n; ++i) {
      const size_t at = a + (i - 5);
      in[i] = open && at < flash_.size() ? flash_[at] : 0xFF;
    }
    op.name = hex("flash %06X %u", a, unsigned(n > 5 ? n - 5 : 0));
  };

  // On these chips every frame but the flash read repeats its command inverted, as in 0x60 0x9F; a
  // mismatch is a violation.
  if (!f21_) {
    if (c == 0x0B && n >= 5) {
      flash_read();
    } else if (n >= 2 && out[1] == uint8_t(~c)) {
      if (c == 0x60 && n >= 5) {
        reg_read(5, uint16_t(out[2] << 8 | out[3]));
      } else if (c == 0x50 && n == 6) {
        const uint16_t a = uint16_t(out[2] << 8 | out[3]);
        op.name = hex("wreg %04X=%02X", a, out[4]);
        // A bad CRC is recorded and the register keeps its old value.
        if (crc8(out, 5) != out[5])
          violation(op.name + " bad crc");
        else
          write_reg(a, out[4]);
      } else if (c == 0x55 && n >= 4) {
        const uint16_t a = uint16_t(out[2] << 8 | out[3]);
        op.name = hex("bufw %04X %u", a, unsigned(n - 4));
        if (!port_open_) violation(op.name + " port closed");
        else write_code(a, out + 4, n - 4);
        // The port closes after every burst, accepted or not, so each one needs its own 0x1C with
        // argument 1.
        port_open_ = false;
      } else if (c == 0x09 && n >= 3) {
        op.answer_at = 3;
        read_frame(in + 3, n - 3, hz);
        op.name = hex("frame %u", unsigned(n - 3));
      } else if (is_read_cmd(c)) {
        answer_cmd(2);
      } else if (n == 2) {
        // Read commands were taken out above, so a two-byte frame here is a plain command with
        // argument 0.
        op.name = hex("cmd %02X", c);
        command(c, 0);
      } else if (n == 4) {
        op.name = hex("cmdw %02X %02X", c, out[2]);
        if (crc8(out, 3) != out[3])
          violation(op.name + " bad crc");
        else
          command(c, out[2]);
      } else {
        op.name = "unknown";
        violation(hex("unknown frame %02X", c));
      }
    } else {
      op.name = "unknown";
      violation(hex("unknown frame %02X", c));
    }
  } else {
    // The 5721 sends no inverted byte and no CRC. Length alone tells a register write (4 bytes)
    // from a burst (more), and a burst needs no open port.
    if (c == 0x0B && n >= 5) {
      flash_read();
    } else if (c == 0x60 && n >= 4) {
      reg_read(4, uint16_t(out[1] << 8 | out[2]));
    } else if (c == 0x50 && n == 4) {
      const uint16_t a = uint16_t(out[1] << 8 | out[2]);
      op.name = hex("wreg %04X=%02X", a, out[3]);
      write_reg(a, out[3]);
    } else if (c == 0x50 && n > 4) {
      const uint16_t a = uint16_t(out[1] << 8 | out[2]);
      op.name = hex("bufw %04X %u", a, unsigned(n - 3));
      write_code(a, out + 3, n - 3);
    } else if (c == 0x09 && n >= 2) {
      // The first read after a clear carries a second header byte (0x00 for
      // an image, 0xF6 for navigation); later pieces carry 0x09 alone.
      const size_t hdr = frame_pos_ == 0 ? 2 : 1;
      op.answer_at = hdr;
      read_frame(in + hdr, n > hdr ? n - hdr : 0, hz);
      op.name = hex("frame %u", unsigned(n - hdr));
    } else if (c == 0x14 && n == 3) {
      mask_ = uint16_t(out[1] << 8 | out[2]);
      op.name = hex("mask %04X", mask_);
    } else if (is_read_cmd(c)) {
      answer_cmd(1);
    } else if (n == 2 && (c == 0x16 || c == 0x22 || c == 0x26)) {
      op.name = hex("cmdw %02X %02X", c, out[1]);
      command(c, out[1]);
    } else if (n == 1) {
      op.name = hex("cmd %02X", c);
      command(c, 0);
    } else {
      op.name = "unknown";
      violation(hex("unknown frame %02X", c));
    }
  }
  return op;
}

}  // namespace sensorhost
