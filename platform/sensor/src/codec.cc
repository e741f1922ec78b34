// Frame coding of the simulated sensor chips.
#include "sensorhost/codec.h"

#include <array>
#include <cstring>

namespace sensorhost {
namespace {

// The chips' own copy of the keys.
constexpr uint8_t kScrambleKeys[4][4] = {
    {0x44, 0x57, 0x76, 0xAA},  // 5721, 5741
    {0xF1, 0x1A, 0x32, 0x48},  // 5702
    {0xAA, 0xAB, 0x17, 0x45},  // 5705
    {0x5D, 0xD9, 0xB2, 0x09},  // 5731, 5733, 577x
};

constexpr uint8_t kBlockKeys[11][16] = {
    {0xF4, 0x9C, 0xC9, 0xCD, 0xD4, 0x77, 0xB0, 0x35, 0xFA, 0x9D, 0x5A, 0x6D, 0x9C, 0x74, 0x5E, 0x3C},
    {0x2F, 0x66, 0x13, 0x16, 0x74, 0x5D, 0xB9, 0x2E, 0xA1, 0x88, 0x83, 0x34, 0xEF, 0x29, 0x5D, 0x2D},
    {0x61, 0xB9, 0x84, 0xD1, 0x13, 0xF9, 0xDF, 0xDA, 0x08, 0x09, 0x6A, 0xE9, 0xBE, 0xC2, 0x15, 0x34},
    {0x11, 0x17, 0x6E, 0xDF, 0x56, 0x68, 0x4D, 0x56, 0xA9, 0xA7, 0x48, 0xBF, 0x43, 0xE3, 0xEA, 0xCE},
    {0x6D, 0xD0, 0x20, 0x4D, 0x18, 0xDC, 0x12, 0xD1, 0x7A, 0xE9, 0xAE, 0x61, 0x2A, 0x52, 0x90, 0xAD},
    {0xAD, 0xBF, 0x28, 0x8C, 0xA7, 0xCC, 0x6C, 0xF1, 0x16, 0x9C, 0x71, 0x63, 0x4E, 0x6A, 0x49, 0x0A},
    {0xC4, 0x54, 0xA0, 0x93, 0xF6, 0x4B, 0xAD, 0x02, 0xBE, 0x93, 0x77, 0x98, 0xCB, 0xDF, 0xDD, 0xD7},
    {0x1E, 0x32, 0xAB, 0x33, 0x5F, 0x93, 0x6B, 0xE4, 0xFC, 0xF6, 0x08, 0x52, 0x94, 0x19, 0xE3, 0xE7},
    {0xE4, 0xF8, 0x7C, 0x77, 0x16, 0xC9, 0x5F, 0x39, 0x48, 0xC4, 0x72, 0x96, 0xCB, 0x6E, 0xBF, 0x90},
    {0x57, 0x44, 0xAE, 0x26, 0xAF, 0x6B, 0x53, 0x91, 0x53, 0xD7, 0xF4, 0xC0, 0x91, 0x1B, 0x59, 0x3E},
    {0xD8, 0x95, 0x99, 0xFA, 0x57, 0x5B, 0xAE, 0xA0, 0x98, 0x22, 0x5F, 0x57, 0x5A, 0xB4, 0xCB, 0x66},
};

// The AES S-box, derived from the multiplicative inverse in GF(2^8) and the
// affine map, as a chip's hardware table would hold it.
constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a & 0x80) ? ((a << 1) ^ 0x1B) : (a << 1));
    b >>= 1;
  }
  return r;
}

// x^254 is the inverse of x (and 0 for 0).
constexpr uint8_t gf_inverse(uint8_t x) {
  uint8_t result = 1, base = x;
  for (int e = 254; e != 0; e >>= 1) {
    if (e & 1) result = gf_mul(result, base);
    base = gf_mul(base, base);
  }
  return x == 0 ? 0 : result;
}

constexpr std::array<uint8_t, 256> make_sbox() {
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; x++) {
    const uint8_t inv = gf_inverse(static_cast<uint8_t>(x));
    uint8_t out = 0;
    for (int i = 0; i < 8; i++) {
      const int bit = ((inv >> i) ^ (inv >> ((i + 4) % 8)) ^ (inv >> ((i + 5) % 8)) ^
                       (inv >> ((i + 6) % 8)) ^ (inv >> ((i + 7) % 8)) ^ (0x63 >> i)) & 1;
      out = static_cast<uint8_t>(out | (bit << i));
    }
    s[x] = out;
  }
  return s;
}

constexpr std::array<uint8_t, 256> kSbox = make_sbox();

int block_key_entry(uint16_t id) {
  switch (id) {
    case 0x4552: return 1;
    case 0x4562: return 2;
    case 0x4582: return 3;
    case 0x4560: return 4;
    case 0x4580: return 5;
    case 0x4862: return 6;
    case 0x4551: return 7;
    case 0x4501:
    case 0x4561: return 8;
    case 0x0384:
    case 0x4851: return 9;
    case 0x4861: return 10;
    default: return 0;
  }
}

// Chained scramble: the plain bytes feed the chain registers, so the
// receiver's chain (fed with what it restores) runs in step.
void chain_scramble(uint8_t* buf, size_t len, const uint8_t k[4]) {
  for (size_t pos = 0; pos < len; pos += 128) {
    const size_t n = len - pos < 128 ? len - pos : 128;
    uint8_t r1 = k[1], r2 = k[2], r3 = k[3];
    uint8_t* p = buf + pos;
    for (size_t g = 0; g + 4 <= n; g += 4) {
      const uint8_t y0 = p[g], y1 = p[g + 1], y2 = p[g + 2], y3 = p[g + 3];
      p[g] = y0 ^ k[0];
      r1 ^= y0;
      p[g + 1] = y1 ^ r1;
      r2 ^= y1;
      p[g + 2] = y2 ^ r2;
      r3 ^= y2;
      p[g + 3] = y3 ^ r3;
    }
  }
}

size_t groups_within(size_t wanted, size_t len, size_t group) {
  const size_t fit = len / group;
  return wanted < fit ? wanted : fit;
}

// Places units p0, p1, p3, p2, p7, p6, p4, p5 of each group of eight units:
// the receiver's rearrangement (w0, w1, w3, w2, w6, w7, w5, w4) undoes it.
void unrearrange(uint8_t* buf, size_t groups, size_t unit) {
  static constexpr int kFrom[8] = {0, 1, 3, 2, 7, 6, 4, 5};
  uint8_t old[16];
  for (size_t g = 0; g < groups; g++) {
    uint8_t* p = buf + g * 8 * unit;
    std::memcpy(old, p, 8 * unit);
    for (int i = 0; i < 8; i++) std::memcpy(p + i * unit, old + kFrom[i] * unit, unit);
  }
}

// Forward block transform: key XOR K[j^1], S-box, block rows (bytes r, r+4,
// r+8, r+12) turned left by 1, 0, 3, 2, key XOR again.
void block_scramble(uint8_t* b, const uint8_t key[16]) {
  static constexpr int kTurn[4] = {1, 0, 3, 2};
  for (int j = 0; j < 16; j++) b[j] = kSbox[b[j] ^ key[j ^ 1]];
  for (int r = 0; r < 4; r++) {
    uint8_t row[4];
    for (int c = 0; c < 4; c++) row[c] = b[r + 4 * c];
    for (int c = 0; c < 4; c++) b[r + 4 * c] = row[(c + kTurn[r]) % 4];
  }
  for (int j = 0; j < 16; j++) b[j] ^= key[j ^ 1];
}

void blocks_scramble(uint8_t* buf, size_t len, uint16_t id) {
  const uint8_t* key = kBlockKeys[block_key_entry(id)];
  for (size_t off = 0; off + 16 <= len; off += 16) block_scramble(buf + off, key);
}

}  // namespace

void scramble(uint8_t* buf, size_t len, uint16_t id, Descrambler rule) {
  if (buf == nullptr || len == 0) return;
  if (rule == Descrambler::kFrame) {
    switch (id) {
      case 0x5721:
      case 0x5741: chain_scramble(buf, len, kScrambleKeys[0]); break;
      case 0x5702:
      case 0x5705: {
        // Words of 16-byte groups, as many groups as half the 16-bit words
        // rounded up, whole groups only.
        const size_t m = len / 2;
        if (m >= 1) unrearrange(buf, groups_within((m + 7) / 8, len, 16), 2);
        chain_scramble(buf, len, kScrambleKeys[id == 0x5702 ? 1 : 2]);
        break;
      }
      case 0x5731:
      case 0x5733:
      case 0x5771:
      case 0x5773:
      case 0x5781: chain_scramble(buf, len, kScrambleKeys[3]); break;
      default: blocks_scramble(buf, len, id); break;
    }
    return;
  }
  switch (id) {
    case 0x5721: break;  // the older rule reads 5721 data unscrambled
    case 0x5702:
      unrearrange(buf, groups_within((len + 7) / 8, len, 8), 1);
      chain_scramble(buf, len, kScrambleKeys[1]);
      break;
    case 0x5705: {
      // Bytes of 8-byte groups over the first half, rounded up to groups.
      const size_t m = len / 2;
      if (m >= 1) unrearrange(buf, groups_within((m + 7) / 8, len, 8), 1);
      chain_scramble(buf, len, kScrambleKeys[2]);
      break;
    }
    case 0x5731: chain_scramble(buf, len, kScrambleKeys[3]); break;
    default: blocks_scramble(buf, len, id); break;
  }
}

size_t pack10(const uint16_t* px, size_t count, uint8_t* out, size_t out_len) {
  if (px == nullptr || out == nullptr) return 0;
  size_t written = 0;
  for (size_t i = 0; i + 4 <= count && written + 5 <= out_len; i += 4) {
    uint8_t low = 0;
    for (int j = 0; j < 4; j++) {
      const uint16_t v = px[i + j] & 0x3FF;
      out[written + j] = static_cast<uint8_t>(v >> 2);
      low = static_cast<uint8_t>(low | ((v & 3) << (6 - 2 * j)));
    }
    out[written + 4] = low;
    written += 5;
  }
  return written;
}

}  // namespace sensorhost
