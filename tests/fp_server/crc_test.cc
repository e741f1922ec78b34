// Checksums against their standard check values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tfp_crc.h"

namespace {

// The checksum functions take unsigned bytes, so the text is viewed through this cast. No length
// travels with the pointer, which is why each call passes its own count.
const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

TEST(Checksums, StandardCheckValues) {
  const char* digits = "123456789";
  struct {
    const char* what;
    uint32_t got;
    uint32_t want;
  } cases[] = {
      {"crc_ccitt 1..9 (CRC-16/GSM)", crc_ccitt(bytes(digits), 9), 0xCE3C},
      {"crc_ccitt empty", crc_ccitt(bytes(""), 0), 0xFFFF},
      {"ccitt_table[0]", ccitt_table[0], 0x0000},
      {"ccitt_table[1]", ccitt_table[1], 0x1021},
      {"ccitt_table[2]", ccitt_table[2], 0x2042},
      {"ccitt_table[255]", ccitt_table[255], 0x1EF0},
      {"CRC16 from 0 (ARC)", CRC16(0, bytes(digits), 9), 0xBB3D},
      {"CRC16 from 0xFFFF (MODBUS)", CRC16(0xFFFF, bytes(digits), 9), 0x4B37},
      {"CRC16 size 0", CRC16(0x1234, bytes(digits), 0), 0x1234},
      {"CRC16 negative size", CRC16(0x1234, bytes(digits), -3), 0x1234},
      {"CRC32 with the caller's inversions", ~CRC32(~0u, bytes(digits), 9), 0xCBF43926},
      {"CRC32 size 0", CRC32(0xABCD, bytes(digits), 0), 0xABCD},
      {"checksum16", checksum16(bytes(digits), 9), 0x01DD},
      {"checksum16 empty", checksum16(bytes(digits), 0), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  static_assert(ccitt_table[1] == 0x1021, "the table is made at compile time");
}

TEST(Checksums, RunningValuesContinueAcrossPieces) {
  const char* digits = "123456789";
  EXPECT_EQ(CRC16(CRC16(0, bytes(digits), 4), bytes(digits) + 4, 5), 0xBB3D);
  // The value between pieces is handed on uninverted. The start value ~0u and the final inversion
  // apply once to the whole message; inverting at the join would change the result.
  EXPECT_EQ(~CRC32(CRC32(~0u, bytes(digits), 2), bytes(digits) + 2, 7), 0xCBF43926u);
  std::vector<uint8_t> ones(70000, 0xFF);
  // 70000 * 255 = 17850000, which leaves 24208 modulo 65536, so the sum has to wrap at 16 bits and
  // not saturate.
  EXPECT_EQ(checksum16(ones.data(), 70000), uint16_t(70000u * 255u));
}

TEST(Checksums, CcittLengthIsSixteenBits) {
  std::vector<uint8_t> block(70000);
  // i * 7 alone repeats every 256 bytes; adding i >> 8 makes neighbouring stretches differ.
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7 + (i >> 8));
  // A 70000-byte block passed with its length cut to 16 bits covers 4464.
  EXPECT_EQ(crc_ccitt(block.data(), uint16_t(70000)), crc_ccitt(block.data(), 4464));
  // One byte more gives another value, so the equality above does pin the length to 4464.
  EXPECT_NE(crc_ccitt(block.data(), 4464), crc_ccitt(block.data(), 4465));
}

}  // namespace
