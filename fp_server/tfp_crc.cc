// Checksums of the second TA.
#include "tfp_crc.h"

namespace {

// Each entry is one byte value pushed through eight reflected shift steps, so CRC32 needs a single
// lookup per byte. Index 0x80, for example, takes seven plain shifts to become 1, and the eighth
// step yields 0xEDB88320.
constexpr std::array<uint32_t, 256> make_crc32_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrc32Table = make_crc32_table();

}  // namespace

uint16_t crc_ccitt(const uint8_t* block, uint16_t len) {
  uint16_t crc = 0;
  for (uint16_t i = 0; i < len; ++i)
    crc = uint16_t(ccitt_table[(block[i] ^ (crc >> 8)) & 0xFF] ^ (crc << 8));
  // The complement comes after the loop, so an empty block yields 0xFFFF.
  return uint16_t(crc ^ 0xFFFF);
}

uint16_t CRC16(uint16_t crc, const uint8_t* buffer, int size) {
  for (int i = 0; i < size; ++i) {
    crc ^= buffer[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

uint32_t CRC32(uint32_t crc, const uint8_t* buffer, int size) {
  for (int i = 0; i < size; ++i) crc = (crc >> 8) ^ kCrc32Table[(crc ^ buffer[i]) & 0xFF];
  return crc;
}

uint16_t checksum16(const uint8_t* data, uint32_t len) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < len; ++i) sum += data[i];
  // Wrapping of the 32-bit sum loses nothing here, because 2^32 is a multiple of 65536.
  return uint16_t(sum);
}
