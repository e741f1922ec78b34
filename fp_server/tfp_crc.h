// Checksums of the second TA.  crc_ccitt protects its stored feature table
// and template items.
#pragma once

#include <stdint.h>

#include <array>

namespace tfp_crc_detail {
// The table of the polynomial 0x1021, most significant bit first.
constexpr std::array<uint16_t, 256> make_ccitt_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = uint16_t(i << 8);
    for (int b = 0; b < 8; ++b) c = uint16_t((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
    t[i] = c;
  }
  return t;
}
}  // namespace tfp_crc_detail

inline constexpr std::array<uint16_t, 256> ccitt_table = tfp_crc_detail::make_ccitt_table();

// CRC-16/GSM (polynomial 0x1021, initial 0, no reflection, result
// complemented) of the first `len` bytes; the length is 16 bits, so longer
// blocks are covered only up to their length modulo 65536.
uint16_t crc_ccitt(const uint8_t* block, uint16_t len);

// Reflected CRC-16 (polynomial 0xA001) continuing from `crc`: 0 gives
// CRC-16/ARC, 0xFFFF CRC-16/MODBUS.  A size of 0 or less answers crc.
uint16_t CRC16(uint16_t crc, const uint8_t* buffer, int size);

// Reflected CRC-32 (polynomial 0xEDB88320) continuing from `crc`, without
// inversions: the caller inverts before and after for the standard CRC-32.
uint32_t CRC32(uint32_t crc, const uint8_t* buffer, int size);

// Sum of the bytes modulo 65536.
uint16_t checksum16(const uint8_t* data, uint32_t len);
