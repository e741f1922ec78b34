// The 5741 chip as the bus sees it.
#include "sensorhost/chip5741.h"

#include <stdio.h>

#include "sensorhost/codec.h"

namespace sensorhost {
namespace {

// Simulates a chip whose host starts numbered flows and then polls an interrupt word. Writing 1 to
// 0x2B04 starts the flow named in 0x2B03; advance(), run at the start of every decode(), completes
// whatever has fallen due and raises interrupt bits, which stay set until cleared by register
// writes or replaced by a reset. Images appear in memory byte by byte as virtual time passes, so a
// read that is too early gets the old contents. Navigation frames are stored into the registers at
// once.
constexpr uint16_t kImageBase = 0x4000;
constexpr int kCols = 80, kRows = 80;
constexpr uint32_t kImageBytes = kCols * kRows * 10 / 8;  // 8000
// Lies inside the image range 0x4000..0x5F3F, so an image still active would cover navigation
// frames on reading.
constexpr uint16_t kNavBase = 0x5000;
constexpr int kNavSide = 48;

constexpr uint16_t kIntTouch = 0x0008, kIntReset = 0x0020, kIntLeave = 0x0400,
                   kIntImage = 0x1000;

std::string hex(const char* f, unsigned a, unsigned b = 0) {
  char buf[48];
  snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

// Commands answered with data after the two header bytes.
bool is_read(uint8_t c) {
  return c == 0x11 || c == 0x15 || c == 0x17 || c == 0x20 || c == 0x21 || c == 0x31 || c == 0x32;
}

// A word of 0 is not tested, so three zeros count as a touch. The limits themselves are allowed:
// 0x40, 0x400, 0x800 passes, while a last word of 0x0D00 does not.
bool default_area(uint16_t up, uint16_t mid, uint16_t down) {
  if (down && down > 0x0C00) return false;
  if (mid && (mid < 0x300 || mid > 0x600)) return false;
  if (up && up < 0x30) return false;
  return true;
}

}  // namespace

Chip5741::Chip5741(uint16_t chip_id, Scene scene, Chip5741Config config)
    : Chip(chip_id, std::move(scene)), cfg_(std::move(config)) {
  // The material word is split over two registers that are not neighbours: high byte here, low
  // byte in 0x254F.
  regs_.set(0x217E, uint8_t(cfg_.material >> 8));
  regs_.set(0x254F, uint8_t(cfg_.material));
}

bool Chip5741::finger_on() { return scene().finger(since_start_ns()).on; }

// Stops the flow and its timers and replaces all pending interrupts with the reset bit. Registers,
// the last image and the interrupt mode stay as they are.
void Chip5741::reset_mcu() {
  flow_ = 0;
  scan_at_ = 0;
  scan_wait_finger_ = false;
  nav_next_at_ = 0;
  nav_left_ = 0;
  image_crc_on_ = false;
  int_word_ = kIntReset;
}

void Chip5741::start_flow(uint8_t code) {
  flow_ = code;
  // Re-arms the touch and leave events, and the lines below drop any scan or navigation left over
  // from the previous flow.
  event_done_ = false;
  scan_at_ = 0;
  scan_wait_finger_ = false;
  nav_next_at_ = 0;
  switch (code) {
    case 0x20:  // image at once
    case 0x2E:  // image with the fixed gain
      scan_at_ = now_ns() + cfg_.scan_ns;
      break;
    case 0x12:  // image once a finger touches
      scan_wait_finger_ = true;
      break;
    case 0x1A:  // navigation
      // Without this, read_byte() would lay old image bytes over the navigation frames at 0x5000.
      image_active_ = false;
      nav_left_ = regs_.get(0x2747);
      // A count of 0 starts nothing; otherwise the decrement in advance() would begin from 0.
      if (nav_left_) nav_next_at_ = now_ns() + cfg_.nav_frame_ns;
      break;
  }
}

void Chip5741::advance() {
  const uint64_t t = now_ns();
  if (scan_wait_finger_ && finger_on()) {
    scan_wait_finger_ = false;
    scan_at_ = t + cfg_.scan_ns;
  }
  if (scan_at_ && t >= scan_at_) {
    // The scheduled time is passed on, not the present one, so a host that polls late finds the
    // bytes produced in the meantime already there.
    const uint64_t at = scan_at_;
    scan_at_ = 0;
    render_image(at);
    int_word_ |= kIntImage;
  }
  // Catches up on all frames due, stepping from the schedule so that late polling adds no drift.
  // With 10 ms per frame and five to go, a first poll at 35 ms renders three and sets the next for
  // 40 ms. They share one finger position, and the last one remains in memory.
  while (nav_next_at_ && t >= nav_next_at_) {
    render_nav();
    int_word_ |= kIntImage;
    nav_next_at_ = --nav_left_ ? nav_next_at_ + cfg_.nav_frame_ns : 0;
  }
  // event_done_ allows one event per flow start: after the host clears the bit, a finger still
  // resting does not raise it again.
  if (!event_done_ && flow_ == 0x16 && finger_on()) {
    int_word_ |= kIntTouch;
    event_done_ = true;
  }
  if (!event_done_ && flow_ == 0x18 && !finger_on()) {
    int_word_ |= kIntLeave;
    event_done_ = true;
  }
}

void Chip5741::render_image(uint64_t ready_ns) {
  const std::vector<uint8_t> sig = scene().signal(since_start_ns(), kCols, kRows);
  // The upper four bits add a quarter of unity gain per step: 0x40 gives 16 + 4 x 4 = 32, twice
  // the signal.
  const int gain = 16 + 4 * (regs_.get(0x2882) >> 4);
  const int offset = 2 * int(regs_.get(0x2161));
  ++scans_;
  image_pixels_.assign(size_t(kCols) * kRows, 0);
  for (int y = 0; y < kRows; ++y)
    for (int x = 0; x < kCols; ++x) {
      const uint32_t i = uint32_t(y * kCols + x);
      const uint8_t s = scene().is_dead(i) ? 0 : sig[i];
      image_pixels_[i] = scene().afe(offset, gain, s, y, i, uint32_t(scans_));
    }
  image_.assign(kImageBytes, 0);
  // Packs 6400 ten-bit pixels into 8000 bytes; scrambling comes after, on the packed bytes.
  pack10(image_pixels_.data(), image_pixels_.size(), image_.data(), image_.size());
  scramble(image_.data(), image_.size(), chip_id());
  image_active_ = true;
  image_ready_ns_ = ready_ns;
  // Number of bytes that are there when the interrupt rises: 0x07CF in the two registers gives
  // 2000.
  image_level_ = uint32_t(regs_.get(0x2740) << 8 | regs_.get(0x2741)) + 1;
}

void Chip5741::render_nav() {
  const std::vector<uint8_t> sig = scene().signal(since_start_ns(), kNavSide, kNavSide);
  nav_pixels_ = sig;
  std::vector<uint8_t> f = sig;
  scramble(f.data(), f.size(), chip_id());
  // Stored as register contents, so later reads need no timing as image bytes do.
  for (size_t i = 0; i < f.size(); ++i) regs_.set(uint16_t(kNavBase + i), f[i]);
  ++nav_count_;
}

// A byte of the memory at the moment it is clocked out: an image byte once
// the chip has produced it, else what the memory held.
uint8_t Chip5741::read_byte(uint16_t a, uint64_t t_ns) {
  if (image_active_ && a >= kImageBase && a < kImageBase + kImageBytes) {
    const uint32_t o = a - kImageBase;
    // Bytes below the level are ready with the interrupt; the others follow one per byte_ns. At
    // level 2000, byte 2100 comes 100 x byte_ns later.
    const uint64_t at =
        o < image_level_ ? image_ready_ns_ : image_ready_ns_ + uint64_t(o - image_level_) * cfg_.byte_ns;
    // The byte is copied into the registers when first read in time, so it stays there after the
    // image is no longer active.
    if (t_ns >= at) regs_.set(a, image_[o]);
  }
  return uint8_t(regs_.get(a));
}

// Gives 3 for touched and 1 for not, in the two flows that test at once; in other flows the answer
// is 0.
uint8_t Chip5741::finger_state() {
  if (flow_ == 0x26) {
    const uint16_t up = uint16_t(regs_.get(0x2981) << 8 | regs_.get(0x2980));
    const uint16_t mid = uint16_t(regs_.get(0x2983) << 8 | regs_.get(0x2982));
    const uint16_t down = uint16_t(regs_.get(0x2985) << 8 | regs_.get(0x2984));
    const bool touch = cfg_.area_touch ? cfg_.area_touch(up, mid, down) : default_area(up, mid, down);
    return touch ? 3 : 1;
  }
  if (flow_ == 0x14) return finger_on() ? 3 : 1;
  return 0;
}

void Chip5741::write_reg(uint16_t a, uint8_t v) {
  if (a >= kImageBase && a < kImageBase + 0x1000) {
    // Code written over an image replaces it.
    image_active_ = false;
    // Inverts the byte written at one chosen offset to imitate a bad code download; a negative
    // setting turns this off.
    if (cfg_.corrupt_code_byte >= 0 && a == kImageBase + cfg_.corrupt_code_byte) v = uint8_t(~v);
  }
  regs_.set(a, v);
  // The flow code is fetched at this moment, so 0x2B03 has to be written first.
  if (a == 0x2B04 && v == 1) start_flow(uint8_t(regs_.get(0x2B03)));
  // The efuse strobe 4 latches the byte of the index register.
  if (a == 0x2402 && v == 4) {
    const uint8_t i = uint8_t(regs_.get(0x2400));
    regs_.set(0x2401, i < cfg_.efuse.size() ? cfg_.efuse[i] : 0);
  }
  // The pin measurement: the strobe 3 latches the selected ADC.
  if (a == 0x2134 && v == 3) {
    const uint8_t sel = uint8_t(regs_.get(0x28B5));
    const uint16_t adc = sel == 0x0D ? cfg_.vendor_adc : sel == 0x05 ? cfg_.pin_adc : 0;
    // Here the top two bits go to 0x217B and the low eight to 0x217C: 0x2A5 reads as 02 and A5.
    regs_.set(0x217B, uint8_t((adc >> 8) & 3));
    regs_.set(0x217C, uint8_t(adc));
  }
  // Interrupt clears.
  if (a == 0x2708 && v == 1) int_word_ &= uint16_t(~kIntImage);
  if (a == 0x2505 && v == 1) int_word_ &= uint16_t(~kIntTouch);
  // This clear is triggered by writing 0, where the others take 1.
  if (a == 0x280E && v == 0) int_word_ &= uint16_t(~kIntLeave);
  if (a == 0x2874 && v == 1) int_word_ &= uint16_t(~kIntReset);
}

Op Chip5741::decode(const uint8_t* out, uint8_t* in, size_t n, uint32_t hz) {
  advance();
  Op op;
  op.answer_at = n;
  // The SPI flash behind the chip speaks its own raw frames.
  if (n >= 4 && out[0] == 0x90 && out[1] == 0x00) {
    op.name = "flash id";
    op.answer_at = 4;
    if (n >= 6) {
      in[4] = uint8_t(cfg_.flash_id >> 8);
      in[5] = uint8_t(cfg_.flash_id);
    }
    return op;
  }
  if (n >= 5 && out[0] == 0x0B && out[1] == 0x00) {
    op.name = "flash read";
    op.answer_at = 5;
    // An id of 0 or 0xFFFF stands for no flash, and every data byte then reads 0xFF, as do bytes
    // beyond the configured head.
    const bool present = cfg_.flash_id != 0 && cfg_.flash_id != 0xFFFF;
    for (size_t i = 5; i < n; ++i)
      in[i] = !present ? 0xFF : i - 5 < cfg_.flash_head.size() ? cfg_.flash_head[i - 5] : 0xFF;
    return op;
  }
  // The flash frames must be matched above, since their second byte is not the complement of the
  // first.
  if (n < 2 || out[1] != uint8_t(~out[0])) {
    op.name = "unknown";
    violation("unknown frame");
    return op;
  }
  const uint8_t c = out[0];
  if (c == 0x60 && n >= 5) {
    const uint16_t a = uint16_t(out[2] << 8 | out[3]);
    op.answer_at = 5;
    const uint64_t t0 = now_ns();
    // A clock of 0 is taken as 1 MHz to avoid dividing by zero.
    const uint64_t bit_ns = 1000000000ull / (hz ? hz : 1000000);
    for (size_t i = 5; i < n; ++i) {
      const uint16_t ai = uint16_t(a + (i - 5));
      // The time is that of the byte's last bit, headers included: at 1 MHz the first data byte is
      // read 48 us after the frame began. A fast clock can thus overtake the image.
      in[i] = read_byte(ai, t0 + uint64_t(i + 1) * 8 * bit_ns);
      // Feeds the bytes as the host receives them, over as many reads as it takes, so a byte read
      // too early goes into the CRC with its old value.
      if (image_crc_on_ && ai >= kImageBase && ai < kImageBase + kImageBytes)
        image_crc_.feed(&in[i], 1);
    }
    // Finger state is worked out on the spot, and only when the read starts at exactly this
    // address.
    if (a == 0x2506 && n >= 6) in[5] = finger_state();
    op.name = hex("rbuf %04X %u", a, unsigned(n - 5));
    return op;
  }
  if (c == 0x50) {
    const uint16_t a = uint16_t(out[2] << 8 | out[3]);
    op.name = hex("wreg %04X=%02X", a, n >= 5 ? out[4] : 0);
    // A rejected write changes neither the register nor the stored CRC.
    if (n != 6 || crc8(out, 5) != out[5]) {
      violation(op.name + " bad crc");
      return op;
    }
    single_crc_ = out[5];
    write_reg(a, out[4]);
    return op;
  }
  if (c == 0x51) {
    op.name = hex("wmulti %u", unsigned((n - 2) / 3));
    if ((n - 2) % 3 != 0) violation(op.name + " ragged");
    if (!crc_open_) violation(op.name + " write crc not open");
    multi_crc_ = crc8(out, n);
    // Takes triples of address high, address low and value, and drops an incomplete one at the
    // end. The violations above are recorded but do not stop the writes.
    for (size_t i = 2; i + 3 <= n; i += 3) write_reg(uint16_t(out[i] << 8 | out[i + 1]), out[i + 2]);
    return op;
  }
  if (is_read(c)) {
    op.answer_at = 2;
    uint8_t a[5] = {0, 0, 0, 0, 0};
    switch (c) {
      case 0x11:
        // Reading the word does not clear it; that takes the register writes in write_reg().
        a[0] = uint8_t(int_word_ >> 8);
        a[1] = uint8_t(int_word_);
        break;
      case 0x17: a[0] = int_mode_; break;
      case 0x20: a[0] = image_crc_.value; break;
      case 0x21:
        a[0] = single_crc_;
        a[2] = multi_crc_;
        // Each forced failure spoils both CRCs for one read and is then used up.
        if (cfg_.bad_write_crcs > 0) {
          --cfg_.bad_write_crcs;
          a[0] ^= 0x5A;
          a[2] ^= 0x5A;
        }
        break;
      case 0x31: a[0] = flow_; break;
      case 0x32:
        a[0] = uint8_t(cfg_.id_word >> 8);
        a[1] = uint8_t(cfg_.id_word);
        break;
    }
    for (size_t i = 2; i < n && i - 2 < 5; ++i) in[i] = a[i - 2];
    op.name = hex("cmdr %02X", c);
    return op;
  }
  op.name = hex("cmd %02X(%u)", c, n >= 3 ? out[2] : 0);
  if (n != 4 || crc8(out, 3) != out[3]) {
    violation(op.name + " bad crc");
    return op;
  }
  single_crc_ = out[3];
  switch (c) {
    case 0x05: reset_mcu(); break;
    case 0x16: int_mode_ = out[2]; break;
    case 0x22:
      if (out[2] == 1) {
        // Starts a fresh CRC that runs until the next such command or a reset.
        image_crc_.clear();
        image_crc_on_ = true;
      }
      break;
    case 0x24: crc_open_ = true; break;
    case 0x28:
      crc_open_ = false;
      // Also wipes the CRC just stored for this very command, so the host has to read the write
      // CRCs before closing.
      single_crc_ = 0;
      multi_crc_ = 0;
      if (out[2] == 8) ++clears_;
      break;
  }
  return op;
}

}  // namespace sensorhost
