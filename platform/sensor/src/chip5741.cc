// The 5741 chip as the bus sees them.
#include "sensorhost/chip5741.h"

#include <stdio.h>

namespace sensorhost {
namespace {

std::string hex(const char* f, unsigned a, unsigned b = 0) {
  char buf[48];
  snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

// Commands answered with data after the two header bytes.
bool is_read(uint8_t c) {
  return c == 0x11 || c == 0x15 || c == 0x17 || c == 0x20 || c == 0x21 || c == 0x31 || c == 0x32;
}

}  // namespace

Chip5741::Chip5741(uint16_t chip_id, Scene scene, Chip5741Config config)
    : Chip(chip_id, std::move(scene)), cfg_(config) {}

void Chip5741::write_reg(uint16_t a, uint8_t v) {
  regs_.set(a, v);
  if (a == 0x2B04 && v == 1) flow_ = uint8_t(regs_.get(0x2B03));
  // The efuse strobe 4 latches the byte of the index register.
  if (a == 0x2402 && v == 4) {
    const uint8_t i = uint8_t(regs_.get(0x2400));
    regs_.set(0x2401, i < cfg_.efuse.size() ? cfg_.efuse[i] : 0);
  }
}

Op Chip5741::decode(const uint8_t* out, uint8_t* in, size_t n, uint32_t) {
  Op op;
  op.answer_at = n;
  if (n < 2 || out[1] != uint8_t(~out[0])) {
    op.name = "unknown";
    violation("unknown frame");
    return op;
  }
  const uint8_t c = out[0];
  if (c == 0x60 && n >= 5) {
    const uint16_t a = uint16_t(out[2] << 8 | out[3]);
    op.answer_at = 5;
    for (size_t i = 5; i < n; ++i) in[i] = uint8_t(regs_.get(uint16_t(a + (i - 5))));
    op.name = hex("rbuf %04X %u", a, unsigned(n - 5));
    return op;
  }
  if (c == 0x50) {
    const uint16_t a = uint16_t(out[2] << 8 | out[3]);
    op.name = hex("wreg %04X=%02X", a, n >= 5 ? out[4] : 0);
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
    for (size_t i = 2; i + 3 <= n; i += 3) write_reg(uint16_t(out[i] << 8 | out[i + 1]), out[i + 2]);
    return op;
  }
  if (is_read(c)) {
    op.answer_at = 2;
    uint8_t a[5] = {0, 0, 0, 0, 0};
    switch (c) {
      case 0x17: a[0] = int_mode_; break;
      case 0x21:
        a[0] = single_crc_;
        a[2] = multi_crc_;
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
    case 0x16: int_mode_ = out[2]; break;
    case 0x24: crc_open_ = true; break;
    case 0x28:
      crc_open_ = false;
      single_crc_ = 0;
      multi_crc_ = 0;
      if (out[2] == 8) ++clears_;
      break;
  }
  return op;
}

}  // namespace sensorhost
