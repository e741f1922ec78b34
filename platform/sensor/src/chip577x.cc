// The 577x chips as the bus sees them.
#include "sensorhost/chip577x.h"

#include <stdio.h>
#include <string.h>

#include "sensorhost/codec.h"

namespace sensorhost {
namespace {

// The simulated chip serves each bus transfer in decode(), which checks the opcode against its
// complement and routes the frame to a register read, a FIFO read, a register write, a command or
// a command answer. Register writes go through write_reg(), where certain addresses start a
// detection, a calibration or a scan, and scan() leaves a scrambled frame in frame_ for later FIFO
// reads. Events gather as bits in int_, which command 0x11 reports and register writes
// acknowledge. Finished scans, calibrations and armed detections are noticed only when the host
// polls, by comparing the virtual clock or the scene at that moment.
std::string fmt(const char* f, unsigned a, unsigned b = 0) {
  char buf[48];
  snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

// Commands answered with data after the two header bytes.
bool is_read(uint8_t c) {
  switch (c) {
    case 0x11: case 0x12: case 0x13: case 0x16: case 0x18: case 0x20: case 0x21: case 0x40:
    case 0x75: case 0x7A: case 0x7B: case 0x7D: case 0xA0:
      return true;
  }
  return false;
}

// Scan-window codes of register 0xC1.
constexpr uint8_t kCodeAgc = 0x14;
constexpr uint8_t kCodeNav = 0x18;

// Window sizes in pixels for the full image and the two smaller scans. An image pixel takes two
// frame bytes, the other kinds take one, so the size decides how much the host must read.
struct Geometry {
  int cols, rows, agc_cols, agc_rows, nav_cols, nav_rows;
};
Geometry geometry(uint16_t id) {
  switch (id) {
    case 0x5781: return {80, 80, 64, 64, 48, 48};
    case 0x5733: return {52, 56, 52, 48, 52, 40};
  }
  return {64, 64, 48, 48, 48, 48};
}

// The reference settings at which the front end sits at mid-scale.
uint8_t ref_base2(uint16_t id) {
  switch (id) {
    case 0x5773: return 0x80;
    case 0x5733: return 0x50;
  }
  return 0x4C;
}

}  // namespace

std::array<uint8_t, 64> Chip577x::default_efuse(uint16_t id, int sum, uint8_t base1) {
  std::array<uint8_t, 64> e{};
  e[0] = 0x5A;
  e[1] = 0x22;
  e[2] = 0x07;
  e[3] = 0x0E;
  // The data block starts at offset 6 and its last byte is the CRC of those before it. With 42
  // bytes the CRC covers 41 and lands at index 47; for 0x5733 it lands at 46.
  const int n = id == 0x5733 ? 41 : 42;
  uint8_t* d = e.data() + 6;
  d[0] = base1;
  d[1] = uint8_t(sum);
  d[2] = 20;
  for (int k = 3; k <= 8; ++k) d[k] = uint8_t(sum);
  d[n - 1] = crc8(d, size_t(n - 1));
  return e;
}

Chip577x::Chip577x(uint16_t chip_id, Scene scene, Chip577xConfig config)
    : Chip(chip_id, std::move(scene)), cfg_(std::move(config)) {
  // An all-zero array counts as "not supplied" and is filled with defaults. Real zeros need
  // blank_efuse.
  if (!cfg_.blank_efuse && cfg_.efuse == std::array<uint8_t, 64>{})
    cfg_.efuse = default_efuse(chip_id, cfg_.sum_off, cfg_.cal_base1);
  // reset() closes crc_open_, so the power-on value has to be set after it.
  reset();
  crc_open_ = true;  // at power-on the write CRC answers; a software reset closes it
}

int Chip577x::cols() const { return geometry(chip_id()).cols; }
int Chip577x::rows() const { return geometry(chip_id()).rows; }

// The 0x5771 keeps row compensation in bank 0, rows 0 to 31 from address 0x60 and later rows at
// their own number. The other chips use bank 1, addressed by row.
int Chip577x::row_comp(int r) const {
  const uint8_t v = chip_id() == 0x5771 ? uint8_t(regs_.get(uint16_t(r < 32 ? 0x60 + r : r), 0))
                                        : uint8_t(regs_.get(uint16_t(r), 1));
  // The low five bits are a signed number from -16 to 15: 0x0F gives 15, 0x10 gives -16 and 0x1F
  // gives -1.
  const int c = v & 0x1F;
  return c >= 16 ? c - 32 : c;
}

void Chip577x::reset() {
  // Both register banks are wiped, row compensation included, so the identity registers are
  // written again afterwards. State such as mask_, line_ and the running CRC is not touched here.
  // With frame_ emptied, a FIFO read before the next scan returns zeros and sets the underflow
  // mark.
  regs_.clear();
  regs_.set(0x01, cfg_.vendor_bits);
  regs_.set(0x02, uint8_t(chip_id() >> 8));
  regs_.set(0x03, uint8_t(chip_id()));
  regs_.set(0x04, cfg_.version);
  regs_.set(0xC1, 0x01);
  crc_open_ = false;
  int_ = 0;
  idle_ = true;
  deep_ = false;
  armed_ = 0;
  flag_ = 0;
  cal_running_ = false;
  frame_.clear();
  scanned_ = false;
  esd_on_ = false;
  wdt_ = false;
}

bool Chip577x::finger_on() { return scene().finger(since_start_ns()).on; }

int Chip577x::next_sum() {
  // Each forced reading is used once, in order, and returned without the clamp below. When the
  // queue is empty the reading is modelled from register 0x84 and the finger.
  if (!cfg_.sums.empty()) {
    const int s = cfg_.sums.front();
    cfg_.sums.pop_front();
    return s;
  }
  // The detector's offset DAC moves the bare reading: 2 of base1 per unit.
  int s = cfg_.sum_off + (int(regs_.get(0x84)) - int(cfg_.cal_base1)) / 2;
  if (finger_on()) s += cfg_.sum_finger;
  return s < 0 ? 0 : s > 2000 ? 2000 : s;
}

// Puts a reading in the sum and area registers, scaled as the chip counts.
void Chip577x::latch(int sum) {
  const uint16_t id = chip_id();
  uint32_t raw;
  // Adding 1 before halving rounds up: a sum of 101 gives 304 / 2 = 152, where the other chips
  // report 202.
  if (id == 0x5733) raw = uint32_t(sum * 3 + 1) / 2;  // 1.5 per unit
  else raw = uint32_t(sum) * 2;
  regs_.set(0x91, uint8_t(raw >> 8));
  regs_.set(0x92, uint8_t(raw));
  if (id == 0x5773 || id == 0x5733) {
    // The divisor is 16 for 0x5773 (64 columns) and 12 for 0x5733 (52 columns), so a sum of 100
    // gives areas of 6400 and 4800. The six areas get the same value, high byte first.
    const uint32_t d = id == 0x5773 ? uint32_t(cols()) / 4 : uint32_t(cols()) / 4 - 1;
    const uint32_t a = uint32_t(sum) * 4 * d;
    for (int k = 0; k < 6; ++k) {
      regs_.set(uint16_t(0xA0 + 2 * k), uint8_t(a >> 8));
      regs_.set(uint16_t(0xA1 + 2 * k), uint8_t(a));
    }
  }
}

void Chip577x::detect(bool touch) {
  // Tested before next_sum(), which may take the last forced reading and leave the queue empty.
  const bool forced = !cfg_.sums.empty();
  const int s = next_sum();
  latch(s);
  // A forced reading is judged against register 0x85 plus half of 0x86: with 200 and 30, a sum of
  // 215 counts as a finger. Otherwise the scene decides, whatever the latched sum.
  const bool on = forced ? s >= int(regs_.get(0x85)) + int(regs_.get(0x86)) / 2 : finger_on();
  // The interrupt is raised for either outcome; the host tells them apart by the flag, 3 when the
  // asked condition holds and 1 when it does not.
  flag_ = uint8_t((on == touch) ? 3 : 1);
  int_ |= 0x08;
}

// An armed detection fires once its condition holds (or a forced reading is
// waiting).
void Chip577x::evaluate_armed() {
  // A pending detection bit blocks another firing, so its reading stays until the host
  // acknowledges it. armed_ is left set, and the detection can fire again after that.
  if (!armed_ || (int_ & 0x08)) return;
  const bool touch = armed_ == 1;
  // The scene is sampled only when command 0x11 is read, so a touch that comes and goes between
  // two polls is not seen.
  if (cfg_.sums.empty() && finger_on() != touch) return;
  const int s = next_sum();
  latch(s);
  flag_ = 3;
  int_ |= 0x08;
}

void Chip577x::scan() {
  const Geometry g = geometry(chip_id());
  const uint8_t code = uint8_t(regs_.get(0xC1));
  kind_ = code == kCodeAgc ? Kind::agc : code == kCodeNav ? Kind::nav : Kind::image;
  int w = g.cols, h = g.rows;
  if (kind_ == Kind::agc) w = g.agc_cols, h = g.agc_rows;
  if (kind_ == Kind::nav) w = g.nav_cols, h = g.nav_rows;
  const std::vector<uint8_t> sig = scene().signal(since_start_ns(), w, h);
  const uint8_t gr = uint8_t(regs_.get(0x11));
  // Two three-bit fields, each counted from one, multiply: 0x23 gives (3 + 1) * (2 + 1) = 12.
  const int gain = ((gr & 7) + 1) * (((gr >> 4) & 7) + 1);
  const int base1 = regs_.get(0x84), base2 = regs_.get(0x83);
  const double k1 = (chip_id() == 0x5773 || chip_id() == 0x5733) ? 12.0 : 3.0;
  // With both bases at their reference values only the gain moves the offset: gain 12 gives 512 -
  // 384 = 128. Raising either base lowers it, and a base2 step weighs more as the gain grows, 30
  // counts at gain 12.
  const int offset = int(512 - 32 * gain + k1 * (int(cfg_.cal_base1) - base1) +
                         2.5 * gain * (int(ref_base2(chip_id())) - base2));
  ++frames_;
  const bool wide = kind_ == Kind::image;
  frame_.assign(size_t(w) * size_t(h) * (wide ? 2 : 1), 0);
  for (int i = 0; i < w * h; ++i) {
    const int row = i / w;
    const uint8_t s = scene().is_dead(uint32_t(i)) ? 0 : sig[size_t(i)];
    int v = scene().afe(offset, 4 * gain, s, row, uint32_t(i), frames_);
    // Row compensation acts on full images only, two counts per step, and is added before the
    // clamp so the result stays within ten bits.
    if (wide) v += 2 * row_comp(row);
    v = v < 0 ? 0 : v > 1023 ? 1023 : v;
    // Images store the ten bits low byte first; the smaller scans keep the top eight, so 1023
    // becomes 255.
    if (wide) {
      frame_[2 * size_t(i)] = uint8_t(v);
      frame_[2 * size_t(i) + 1] = uint8_t(v >> 8);
    } else {
      frame_[size_t(i)] = uint8_t(v >> 2);
    }
  }
  const uint16_t mid = cfg_.module_id ? cfg_.module_id : chip_id();
  // The older rule has no case for 0x5733 and would send it to the block transform, so the 0x5731
  // id is passed to select the chained scramble. The whole frame is scrambled once here, because
  // the chain restarts every 128 bytes from the frame's start and not from each FIFO read.
  if (mid == 0x5733) scramble(frame_.data(), frame_.size(), 0x5731, Descrambler::kOlder);
  else scramble(frame_.data(), frame_.size(), mid);
  fifo_pos_ = 0;
  underflow_ = false;
  scanned_ = true;
  // The previous scan's ready bit is dropped at once. It returns through command 0x11, when the
  // clock has reached ready_ns_.
  int_ &= uint8_t(~0x01);
  ready_ns_ = now_ns() + cfg_.scan_ns;
}

void Chip577x::write_reg(uint8_t a, uint8_t v, int bank) {
  regs_.set(a, v, bank);
  // Bank 1 is plain storage; the side effects below belong to bank 0 addresses.
  if (bank != 0) return;
  const uint16_t id = chip_id();
  const uint8_t reset_reg = (id == 0x5773 || id == 0x5733) ? 0x0C : 0x0B;
  if (a == reset_reg && v) int_ &= uint8_t(~0x10);
  if (a == 0x4B && v) int_ &= uint8_t(~0x01);
  // One write may do both: bit 0x10 acknowledges the detection and bit 0x04 ends the calibration.
  if (a == 0x8B) {
    if (v & 0x10) int_ &= uint8_t(~0x08);
    if (v & 0x04) cal_running_ = false;
  }
  if (a == 0x8D) {
    // The values 0x05 and 0x0D have no effect here. They stay in the register until command 0x0A
    // reads them to arm a detection.
    switch (v) {
      case 0x45: detect(true); break;
      case 0x4D: detect(false); break;
      case 0x11:
      case 0x51:
        cal_running_ = true;
        cal_latched_ = false;
        cal_start_ns_ = now_ns();
        break;
      case 0x00: armed_ = 0; break;
    }
  }
  // The scan uses the registers as they stand now, so window, gain and bases must be written
  // before this one.
  if (a == 0xC2 && v) scan();
}

uint8_t Chip577x::read_reg(uint8_t a) {
  switch (a) {
    case 0x90: {
      const bool done =
          cal_running_ && !cfg_.cal_never && now_ns() - cal_start_ns_ >= cfg_.cal_ns;
      // The closing reading is latched on the first poll that finds the calibration done, and only
      // then, so repeated polls do not overwrite a later detection's sum.
      if (done && !cal_latched_) {
        // The calibration ends with a reading at the base it found.
        int s = cfg_.sum_off + (finger_on() ? cfg_.sum_finger : 0);
        latch(s);
        cal_latched_ = true;
      }
      return uint8_t(flag_ | (done ? 0x05 : 0));
    }
    case 0x94: return cfg_.cal_base1;
    case 0x4D: return underflow_ ? 3 : 0;
  }
  return uint8_t(regs_.get(a));
}

void Chip577x::command(uint8_t op, uint8_t arg) {
  const bool b5733 = chip_id() == 0x5733;
  switch (op) {
    case 0x07: idle_ = false; break;
    // Ignored during deep sleep: command 0x0F has to come first, and since it leaves idle_ false,
    // 0x08 must follow it.
    case 0x08: if (!deep_) idle_ = true; break;
    case 0x0A: {
      const uint8_t d = uint8_t(regs_.get(0x8D));
      // Arming takes its direction from register 0x8D, 1 for touch and 2 for release; another
      // value disarms.
      armed_ = d == 0x05 ? 1 : d == 0x0D ? 2 : 0;
      break;
    }
    case 0x0E:
      if (!b5733) violation("deep sleep on a chip without it");
      deep_ = true;
      idle_ = false;
      break;
    case 0x0F: deep_ = false; break;
    case 0x15: mask_ = arg; break;
    case 0x17: line_ = arg; break;
    case 0x22:
    case 0x26: image_crc_ = 0; break;
    case 0x24: crc_open_ = arg != 0; break;
    case 0x28: running_ = 0; break;
    case 0x72:
      if (regs_.get(0x09) != 1) violation("efuse begin without its enable");
      break;
    case 0x74:
      efuse_ptr_ = arg;
      // Clearing the latch makes the first read after an address change return 0, with the
      // addressed byte following on the second.
      efuse_latch_ = 0;
      break;
    case 0x78: esd_on_ = false; break;
    case 0x79:
      // Each configured failure swallows one enable command, so the host has to retry until the
      // count runs out.
      if (cfg_.esd_fail_rounds > 0) --cfg_.esd_fail_rounds;
      else esd_on_ = arg == 0xFF;
      break;
    case 0x7C:
      if (arg == 0x5A) wdt_ = true;
      break;
    case 0x8F: reset(); break;
  }
}

void Chip577x::answer(uint8_t op, uint8_t* a) {
  switch (op) {
    case 0x11:
      evaluate_armed();
      // Clearing scanned_ lets a scan raise its ready bit once; otherwise the bit would come back
      // after the host acknowledged it.
      if (scanned_ && now_ns() >= ready_ns_) {
        int_ |= 0x01;
        scanned_ = false;
      }
      a[0] = int_;
      break;
    case 0x12: a[0] = underflow_ ? 0x01 : 0x80; break;
    case 0x13:
      a[0] = uint8_t((idle_ ? 0x02 : 0) | (deep_ ? 0x08 : 0) |
                     (chip_id() == 0x5733 ? (cfg_.event_bits & 0x30) : 0));
      break;
    case 0x16: a[0] = mask_; break;
    case 0x18: a[0] = line_; break;
    case 0x20: a[0] = image_crc_; break;
    case 0x21:
      a[0] = last_crc_;
      a[1] = last_status_;
      break;
    case 0x40: a[2] = cfg_.mcu_busy ? 0x20 : 0; break;
    case 0x75:
      // Reads run one behind: the answer is the byte fetched last time, and this read fetches the
      // next. The index wraps at the array's end.
      a[0] = efuse_latch_;
      efuse_latch_ = cfg_.efuse[efuse_ptr_ % cfg_.efuse.size()];
      ++efuse_ptr_;
      break;
    case 0x7A: a[0] = esd_on_ ? 0x00 : 0x5A; break;
    case 0x7B: a[0] = esd_on_ ? 0xFF : 0x00; break;
    case 0x7D: a[0] = wdt_ ? 0x5A : 0x00; break;
    case 0xA0:
      a[0] = uint8_t(chip_id());
      a[1] = uint8_t(chip_id() >> 8);
      a[2] = cfg_.version;
      break;
  }
}

Op Chip577x::decode(const uint8_t* out, uint8_t* in, size_t n, uint32_t hz) {
  Op op;
  // Starting at the frame's end means "no answer bytes", which keeps answer faults away from
  // frames that carry none.
  op.answer_at = n;
  if (n < 2 || out[1] != uint8_t(~out[0])) {
    op.name = "unknown";
    violation("unknown frame");
    return op;
  }
  const uint8_t c = out[0];
  if (c == 0x60 && n >= 4) {
    op.answer_at = 4;
    // Data starts after four header bytes and the address steps up by one per byte, wrapping at 8
    // bits. A 10-byte frame reads six registers.
    for (size_t i = 4; i < n; ++i) in[i] = read_reg(uint8_t(out[2] + (i - 4)));
    op.name = fmt("rreg %02X %u", out[2], unsigned(n - 4));
    return op;
  }
  if (c == 0x09 && n >= 3) {
    op.answer_at = 3;
    op.name = fmt("fifo %u", unsigned(n - 3));
    const uint32_t max = kind_ == Kind::agc ? cfg_.agc_max_hz
                         : kind_ == Kind::nav ? cfg_.nav_max_hz : cfg_.image_max_hz;
    const bool fast = hz > max;
    for (size_t i = 3; i < n; ++i) {
      uint8_t b = 0;
      if (fifo_pos_ < frame_.size()) b = frame_[fifo_pos_];
      else underflow_ = true;
      // Read faster than the scan fills it, the FIFO runs dry now and then.
      if (fast && fifo_pos_ % 16 == 15) b = 0;
      // The position is kept between transfers, so a frame can be read in several pieces.
      ++fifo_pos_;
      in[i] = b;
    }
    if (fast) underflow_ = true;
    // The CRC covers the bytes as sent, gaps included, and carries on over successive reads until
    // command 0x22 or 0x26 clears it.
    image_crc_ = crc8(in + 3, n - 3, image_crc_);
    return op;
  }
  if (c == 0x50) {
    op.name = fmt("wreg %02X=%02X", n >= 3 ? out[2] : 0, n >= 4 ? out[3] : 0);
    if (n != 5) {
      violation(op.name + " ragged");
      return op;
    }
    last_crc_ = crc8(out, 4);
    const bool good = last_crc_ == out[4];
    // With the CRC closed the status reads 0, yet a write with a matching CRC is still carried
    // out.
    last_status_ = crc_open_ && good ? 1 : 0;
    if (!good) {
      violation(op.name + " bad crc");
      return op;
    }
    write_reg(out[2], out[3], 0);
    return op;
  }
  if (c == 0x51 || c == 0x52) {
    const int bank = c == 0x51 ? 0 : 1;
    op.name = fmt("wcont%u %u", unsigned(bank), unsigned((n - 2) / 2));
    if ((n - 2) % 2 != 0) violation(op.name + " ragged");
    if (chip_id() != 0x5771) {
      // The running CRC takes in whole frames, opcode bytes included, and goes on over successive
      // frames until command 0x28 clears it.
      running_ = crc8(out, n, running_);
      last_crc_ = running_;
      last_status_ = 1;
    }
    // Pairs are applied in order, so a trigger register must come after the settings it uses. A
    // leftover odd byte is not written.
    for (size_t i = 2; i + 2 <= n; i += 2) write_reg(out[i], out[i + 1], bank);
    return op;
  }
  if (is_read(c)) {
    op.answer_at = 2;
    uint8_t a[4] = {0, 0, 0, 0};
    answer(c, a);
    for (size_t i = 2; i < n && i - 2 < 4; ++i) in[i] = a[i - 2];
    op.name = fmt("cmdr %02X", c);
    return op;
  }
  op.name = fmt("cmd %02X(%u)", c, n >= 3 ? out[2] : 0);
  if (n != 4) {
    violation(op.name + " ragged");
    return op;
  }
  // The CRC byte covers the opcode, its complement and the argument; a mismatch is recorded and
  // the command is not run.
  last_crc_ = crc8(out, 3);
  const bool good = last_crc_ == out[3];
  last_status_ = crc_open_ && good ? 1 : 0;
  if (!good) {
    violation(op.name + " bad crc");
    return op;
  }
  command(c, out[2]);
  return op;
}

}  // namespace sensorhost
