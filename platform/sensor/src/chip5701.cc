// The 5701 and 5711 chips as the bus sees them.
#include "sensorhost/chip5701.h"

#include <stdio.h>
#include <string.h>

#include "sensorhost/codec.h"

namespace sensorhost {
namespace {

// Simulates the chip at the level of bus frames: decode() first lets advance() bring the state
// machine up to the present virtual time, then acts on one frame. Nothing runs between frames, so
// a scan that has fallen due completes at the next frame of whatever kind. Register writes choose
// the mode, and the render methods put scrambled frames into a 64 KiB memory. To fetch one, the
// host sets offset and length, writes the trigger to 0x40 and then sends data frames. Register and
// command frames use up one wake-up apiece.
std::string fmt(const char* f, unsigned a, unsigned b = 0) {
  char buf[48];
  snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

// Modes after which the chip sits in its low-power wait state.
bool waits_low_power(uint8_t m) {
  return m == 0x02 || m == 0x03 || m == 0x04 || m == 0x05 || m == 0x10 || m == 0x83;
}

}  // namespace

Chip5701::Chip5701(uint16_t chip_id, Scene scene, Chip5701Config config)
    : Chip(chip_id, std::move(scene)), cfg_(config), memory_(0x10000, 0) {}

// Bytes that would run past the end of the memory are dropped, so a large frame or offset cannot
// write outside it.
void Chip5701::put_frame(size_t off, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size() && off + i < memory_.size(); ++i) memory_[off + i] = bytes[i];
}

void Chip5701::render_image() {
  const int c = cfg_.cols, r = cfg_.rows;
  const std::vector<uint8_t> sig = scene().signal(since_start_ns(), c, r);
  // The gain counts sixteenths, so register value 0 means unity. With 0x10 the gain is 32; offset
  // 100 and signal 80 then give 100 + 32 x 80 / 16 = 260 before row offset and noise, stored as 04
  // 01 before scrambling.
  const int gain = 16 + int(regs_.get(0x50) & 0x3F);
  const int offset = int(regs_.get(0x54) & 0x1FF);
  std::vector<uint8_t> bytes(size_t(c) * size_t(r) * 2);
  ++frames_;
  for (int i = 0; i < c * r; ++i) {
    // A dead pixel gets no signal but still passes through the front end, so it reads the offset
    // with noise rather than 0.
    const uint8_t s = scene().is_dead(uint32_t(i)) ? 0 : sig[size_t(i)];
    const uint16_t v = scene().afe(offset, gain, s, i / c, uint32_t(i), frames_);
    bytes[2 * size_t(i)] = uint8_t(v);
    bytes[2 * size_t(i) + 1] = uint8_t(v >> 8);
  }
  // Image frames go out scrambled as the frame pipeline reads them.
  scramble(bytes.data(), bytes.size(), cfg_.module_id ? cfg_.module_id : chip_id());
  put_frame(0, bytes);
  // Copies 0x50..0x56 to 0x57..0x5D, so the host can read which settings this frame was taken with
  // even after it has changed them for the next.
  for (int i = 0; i < 7; ++i) regs_.set(uint16_t(0x57 + i), regs_.get(uint16_t(0x50 + i)));
}

void Chip5701::render_nav() {
  std::vector<uint8_t> bytes = scene().signal(since_start_ns(), 48, 48);
  ++frames_;
  // Each navigation frame is scrambled on its own, as the driver's lift
  // check descrambles it.
  scramble(bytes.data(), bytes.size(), cfg_.module_id ? cfg_.module_id : chip_id());
  // nav_offset() counts 16-bit words, hence the doubling to a byte position.
  put_frame(size_t(nav_offset()) * 2, bytes);
}

// Applies at most the steps due now for the current mode; ready_at_ == 0 means that no frame is
// pending. The finger is sampled at the moment of the call, so one that came and went between two
// frames goes unnoticed.
void Chip5701::advance() {
  const uint64_t now = now_ns();
  const bool finger = scene().finger(since_start_ns()).on;
  switch (mode_) {
    case 0x02:  // wait for a finger, then scan
      if (state_ == 0x23 && finger) {
        state_ = 0x21;
        ready_at_ = now + cfg_.scan_ns;
      }
      // Falls through so that mode 0x02 shares the completion step with 0x83. While scan_ns is
      // above 0, a scan started just above is not yet due and ends on a later call.
      [[fallthrough]];
    case 0x83:
      if (ready_at_ && now >= ready_at_ && state_ == 0x21) {
        ready_at_ = 0;
        render_image();
        state_ = 0x22;
      }
      break;
    case 0x03:
      // The state test makes the result a one-time verdict: once 0x24 is reached, register 0x05
      // keeps 1 or 2 whatever the finger does next.
      if (state_ != 0x24 && now >= mode_at_ + cfg_.check_ns) {
        state_ = 0x24;
        regs_.set(0x05, finger ? 1 : 2);
      }
      break;
    case 0x04:
      if (finger) state_ = 0x25;
      break;
    case 0x05:
      if (!finger) state_ = 0x26;
      break;
    case 0x10:
      // Without a finger the request stays pending in state 0x21, and the frame follows once one
      // is seen.
      if (ready_at_ && now >= ready_at_ && finger) {
        ready_at_ = 0;
        render_nav();
        state_ = 0x22;
      }
      break;
    default: break;
  }
}

uint16_t Chip5701::read_reg(uint16_t a) {
  switch (a) {
    case 0x01: return cfg_.cols;
    case 0x02: return cfg_.rows;
    case 0x04: return state_;
    case 0x09: return waits_low_power(mode_) ? 0xFA55 : 0x0000;
    case 0x0A:
      // Each read uses up one forced error: with bad_sums at 2, two reads are off by one and the
      // third is right.
      if (cfg_.bad_sums > 0) {
        --cfg_.bad_sums;
        return uint16_t(sum_ + 1);
      }
      return sum_;
    case 0x0B: return low_power_ok_ ? 0xFA56 : 0x1234;
    case 0x1E: return cfg_.pattern;
    case 0x1F: return cfg_.module_id ? cfg_.module_id : chip_id();
    case 0x2C: {
      // Milliseconds since the start, cut to 16 bits: 70000 ms reads as 4464. When frozen, the
      // last value is repeated.
      const uint64_t t = since_start_ns() / 1000000;
      if (!cfg_.counter_frozen) frozen_counter_ = t;
      return uint16_t(frozen_counter_);
    }
    case 0x68: return cfg_.lens ? 0x5AF0 : 0x0000;
    case 0x6E: return cfg_.cv_id;
    default: return regs_.get(a);
  }
}

void Chip5701::write_reg(uint16_t a, uint16_t v) {
  regs_.set(a, v);
  const uint64_t now = now_ns();
  switch (a) {
    case 0x03:
      mode_ = uint8_t(v);
      mode_at_ = now;
      // A mode change cancels any frame still pending from the old mode.
      ready_at_ = 0;
      low_power_ok_ = v == 0xF0;
      switch (mode_) {
        case 0x00:
        case 0xF0: state_ = 0x00; break;
        case 0x02: state_ = 0x23; break;
        case 0x83:
          state_ = 0x21;
          ready_at_ = now + cfg_.scan_ns;
          break;
        case 0x10:
          render_nav();
          state_ = 0x22;
          break;
        default: state_ = 0x23; break;
      }
      break;
    case 0x04:
      // In navigation mode, writing state 0x21 asks for the next frame; entering the mode has
      // already rendered the first.
      if (v == 0x21 && mode_ == 0x10) {
        state_ = 0x21;
        ready_at_ = now + cfg_.nav_frame_ns;
      }
      break;
    case 0x40:
      if (v == 0x5A5A) {
        // Offset and length are in 16-bit words: 0x1000 starts at byte 0x2000. The bytes are
        // copied, so a later render does not disturb a readout under way, and any part beyond the
        // memory reads as 0.
        const size_t off = size_t(regs_.get(0x20)) * 2;
        const size_t len = size_t(regs_.get(0x21)) * 2;
        readout_.assign(len, 0);
        for (size_t i = 0; i < len && off + i < memory_.size(); ++i) readout_[i] = memory_[off + i];
        readout_pos_ = 0;
      }
      break;
    case 0x80:
      if (v == 0x22) {
        mode_ = 0;
        state_ = 0x10;
        ready_at_ = 0;
      }
      break;
    default: break;
  }
}

Op Chip5701::decode(const uint8_t* out, uint8_t* in, size_t n, uint32_t) {
  advance();
  Op op;
  op.answer_at = n;
  if (n >= 2 && out[0] == 0x1C && out[1] == 0x1C && n == 2) {
    awake_ = true;
    op.name = "wake";
    return op;
  }
  // The position carries on from frame to frame, so a long readout can be split over several data
  // frames; past its end the answer is 0.
  if (n >= 2 && out[0] == 0x91 && out[1] == 0x6E) {
    op.answer_at = 2;
    for (size_t i = 2; i < n; ++i)
      in[i] = readout_pos_ < readout_.size() ? readout_[readout_pos_++] : 0x00;
    op.name = fmt("data %u", unsigned(n - 2));
    return op;
  }
  if (n == 5 && out[0] == 0x32 && out[1] == 0xCD) {
    op.name = fmt("rom %02X", out[4]);
    return op;
  }
  if (n >= 8 && out[0] == 0x81 && out[1] == 0x7E) {
    op.answer_at = 8;
    if (n >= 10) {
      in[8] = uint8_t(chip_id() >> 8);
      in[9] = uint8_t(chip_id());
    }
    op.name = "rom id";
    return op;
  }
  const bool was_awake = awake_;
  // The wake-up is spent here, even if the frame turns out to be unknown. The frames handled above
  // leave it untouched.
  awake_ = false;
  if (n >= 8 && out[0] == 0x96 && out[1] == 0x69) {
    const uint16_t a = uint16_t(out[3] << 8 | out[4]);
    const size_t len = size_t(out[5] << 8 | out[6]);
    op.answer_at = 8;
    uint16_t v = 0;
    for (size_t i = 0; i + 8 < n && i < len; ++i) {
      // The register is read once per two bytes and goes out high byte first. Calling read_reg()
      // for both halves would count down bad_sums twice.
      if (i % 2 == 0) v = read_reg(uint16_t(a + i / 2));
      in[8 + i] = i % 2 == 0 ? uint8_t(v >> 8) : uint8_t(v);
    }
    op.name = fmt("rreg %04X %u", a, unsigned(len));
  } else if (n >= 7 && out[0] == 0x58 && out[1] == 0xA7) {
    const uint16_t a = uint16_t(out[3] << 8 | out[4]);
    const size_t len = size_t(out[5] << 8 | out[6]);
    uint32_t sum = 0;
    // The sum covers the whole frame with its header, for the host to check through register 0x0A:
    // 58 A7 00 00 03 00 02 00 F0 gives 0x01F4.
    for (size_t i = 0; i < n; ++i) sum += out[i];
    sum_ = uint16_t(sum);
    if (len == 2 && n == 9) {
      const uint16_t v = uint16_t(out[7] << 8 | out[8]);
      op.name = fmt("wreg %04X=%04X", a, v);
      write_reg(a, v);
    } else {
      op.name = fmt("wbuf %04X %u", a, unsigned(len));
      if (len != n - 7) violation(op.name + " length differs from the frame");
    }
  } else if (n == 7 && out[0] == 0x59 && out[1] == 0xA6) {
    op.name = fmt("cmd %02X", out[2]);
  } else {
    op.name = "unknown";
    violation(fmt("unknown frame %02X %02X", out[0], n > 1 ? out[1] : 0));
    return op;
  }
  // Recorded after the fact: the register access above has already taken effect.
  if (!was_awake) violation(op.name + " without wake-up");
  return op;
}

}  // namespace sensorhost
