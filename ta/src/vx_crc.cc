// Bitwise CRC-8 without reflection or final XOR.
#include "vx_platform.h"

namespace {
// Computes a CRC-8 bit by bit, most significant bit first; the two wrappers choose polynomial and
// start value. With start 0 and polynomial 0x31, the single byte 0x01 gives 0x31.
uint8_t crc8(const uint8_t* data, uint32_t len, uint8_t crc, uint8_t poly) {
  for (uint32_t i = 0; i < len; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const unsigned feedback = ((crc >> 7) ^ (data[i] >> bit)) & 1u;
      crc = uint8_t(crc << 1);
      if (feedback) crc ^= poly;
    }
  }
  return crc;
}
}  // namespace

// Empty input returns init, so a buffer can be checksummed in pieces by passing each result on.
uint8_t vx_crc_8(const uint8_t* data, int32_t len, uint8_t init) {
  if (!data || len <= 0) return init;
  return crc8(data, uint32_t(len), init, 0x31);
}

uint8_t vx_soft_crc8(const uint8_t* data, uint32_t len) {
  if (!data || len == 0) return 0;
  return crc8(data, len, 0, 0x81);
}
