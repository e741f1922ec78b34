// The sensor-data cipher object, both variants.
#include "fp_cipher.h"

#include <cstring>

#include "fp_memory.h"

// FIPS-197 S-box and its inverse.
const unsigned char fp_aes_sbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// Must stay the exact inverse of fp_aes_sbox: inv_cipher_block looks bytes up here to undo the
// substitution that cipher_block makes there.
const unsigned char fp_aes_inv_sbox[256] = {
    0x52, 0x09, 0x6a, 0xd5, 0x30, 0x36, 0xa5, 0x38, 0xbf, 0x40, 0xa3, 0x9e, 0x81, 0xf3, 0xd7, 0xfb,
    0x7c, 0xe3, 0x39, 0x82, 0x9b, 0x2f, 0xff, 0x87, 0x34, 0x8e, 0x43, 0x44, 0xc4, 0xde, 0xe9, 0xcb,
    0x54, 0x7b, 0x94, 0x32, 0xa6, 0xc2, 0x23, 0x3d, 0xee, 0x4c, 0x95, 0x0b, 0x42, 0xfa, 0xc3, 0x4e,
    0x08, 0x2e, 0xa1, 0x66, 0x28, 0xd9, 0x24, 0xb2, 0x76, 0x5b, 0xa2, 0x49, 0x6d, 0x8b, 0xd1, 0x25,
    0x72, 0xf8, 0xf6, 0x64, 0x86, 0x68, 0x98, 0x16, 0xd4, 0xa4, 0x5c, 0xcc, 0x5d, 0x65, 0xb6, 0x92,
    0x6c, 0x70, 0x48, 0x50, 0xfd, 0xed, 0xb9, 0xda, 0x5e, 0x15, 0x46, 0x57, 0xa7, 0x8d, 0x9d, 0x84,
    0x90, 0xd8, 0xab, 0x00, 0x8c, 0xbc, 0xd3, 0x0a, 0xf7, 0xe4, 0x58, 0x05, 0xb8, 0xb3, 0x45, 0x06,
    0xd0, 0x2c, 0x1e, 0x8f, 0xca, 0x3f, 0x0f, 0x02, 0xc1, 0xaf, 0xbd, 0x03, 0x01, 0x13, 0x8a, 0x6b,
    0x3a, 0x91, 0x11, 0x41, 0x4f, 0x67, 0xdc, 0xea, 0x97, 0xf2, 0xcf, 0xce, 0xf0, 0xb4, 0xe6, 0x73,
    0x96, 0xac, 0x74, 0x22, 0xe7, 0xad, 0x35, 0x85, 0xe2, 0xf9, 0x37, 0xe8, 0x1c, 0x75, 0xdf, 0x6e,
    0x47, 0xf1, 0x1a, 0x71, 0x1d, 0x29, 0xc5, 0x89, 0x6f, 0xb7, 0x62, 0x0e, 0xaa, 0x18, 0xbe, 0x1b,
    0xfc, 0x56, 0x3e, 0x4b, 0xc6, 0xd2, 0x79, 0x20, 0x9a, 0xdb, 0xc0, 0xfe, 0x78, 0xcd, 0x5a, 0xf4,
    0x1f, 0xdd, 0xa8, 0x33, 0x88, 0x07, 0xc7, 0x31, 0xb1, 0x12, 0x10, 0x59, 0x27, 0x80, 0xec, 0x5f,
    0x60, 0x51, 0x7f, 0xa9, 0x19, 0xb5, 0x4a, 0x0d, 0x2d, 0xe5, 0x7a, 0x9f, 0x93, 0xc9, 0x9c, 0xef,
    0xa0, 0xe0, 0x3b, 0x4d, 0xae, 0x2a, 0xf5, 0xb0, 0xc8, 0xeb, 0xbb, 0x3c, 0x83, 0x53, 0x99, 0x61,
    0x17, 0x2b, 0x04, 0x7e, 0xba, 0x77, 0xd6, 0x26, 0xe1, 0x69, 0x14, 0x63, 0x55, 0x21, 0x0c, 0x7d,
};

// FIPS-197 round constants; entry 0 is unused by the expansion.
const unsigned char fp_aes_rcon[11][4] = {
    {0x00, 0, 0, 0}, {0x01, 0, 0, 0}, {0x02, 0, 0, 0}, {0x04, 0, 0, 0},
    {0x08, 0, 0, 0}, {0x10, 0, 0, 0}, {0x20, 0, 0, 0}, {0x40, 0, 0, 0},
    {0x80, 0, 0, 0}, {0x1B, 0, 0, 0}, {0x36, 0, 0, 0},
};

// Block keys of the module ids outside the 57xx families.  The sensors that
// use them scramble with the same values.
const unsigned char fp_sensor_key_table[11][16] = {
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

// Chained-scramble keys: slot 0 (5721, 5741), 1 (5702), 2 (5705), 3 (5731,
// 5733 and the 577x chips).
const unsigned char fp_sensor_scramble_keys[4][4] = {
    {0x44, 0x57, 0x76, 0xAA},
    {0xF1, 0x1A, 0x32, 0x48},
    {0xAA, 0xAB, 0x17, 0x45},
    {0x5D, 0xD9, 0xB2, 0x09},
};

namespace {

// ---- code shared by both variants -------------------------------------------

// The chained scramble over 128-byte blocks.  The chain registers restart at
// every block; of the final block only whole 4-byte groups are processed.
void chain_descramble(unsigned char* buf, int length, const unsigned char k[4]) {
  // Works in place. k[0] is applied unchanged to the first byte of every group, while r1 .. r3
  // collect the decoded bytes, so an output depends on the earlier ones of its block. With k = {1,
  // 2, 3, 4}, a first group of four zero bytes becomes 1, 3, 0, 4 and a second one 1, 2, 2, 6.
  if (buf == nullptr || length <= 0) return;
  for (int pos = 0; pos < length; pos += 128) {
    const int n = length - pos < 128 ? length - pos : 128;
    // Reloaded per block, so a wrong byte can disturb at most the 128-byte block it lies in.
    unsigned char r1 = k[1], r2 = k[2], r3 = k[3];
    unsigned char* p = buf + pos;
    // For length 130 the second block has n = 2, holds no whole group, and its two bytes stay as
    // they are.
    for (int g = 0; g + 4 <= n; g += 4) {
      const unsigned char y0 = p[g] ^ k[0];
      // The register takes in the decoded byte y0, not the raw p[g], and must do so before it is
      // used for y1. Reordering these steps changes the output.
      r1 ^= y0;
      const unsigned char y1 = p[g + 1] ^ r1;
      r2 ^= y1;
      const unsigned char y2 = p[g + 2] ^ r2;
      r3 ^= y2;
      const unsigned char y3 = p[g + 3] ^ r3;
      p[g] = y0;
      p[g + 1] = y1;
      p[g + 2] = y2;
      p[g + 3] = y3;
    }
  }
}

// Groups to rearrange: the rule's count, but never a group that would reach
// past the buffer.
int whole_groups(int wanted, int length, int group_bytes) {
  // A zero or negative length gives no groups, which lets the callers pass a length on unchecked.
  if (length <= 0 || wanted <= 0) return 0;
  const int fit = length / group_bytes;
  return wanted < fit ? wanted : fit;
}

// Each 16-byte group's words (w0 .. w7) become (w0, w1, w3, w2, w6, w7, w5, w4).
void word_rearrange(unsigned char* buf, int length) {
  const int m = length / 2;
  if (m < 1) return;
  // The count is rounded up and then cut to what fits: length 40 gives m = 20 and asks for 3
  // groups, but only 2 whole ones exist, so the last 8 bytes are not touched.
  const int groups = whole_groups((m + 7) / 8, length, 16);
  static constexpr int kFrom[8] = {0, 1, 3, 2, 6, 7, 5, 4};
  for (int g = 0; g < groups; g++) {
    unsigned char* p = buf + g * 16;
    unsigned char old[16];
    // The group is copied first because positions 4 to 7 change places in one four-step cycle;
    // moving them directly would read words already overwritten. For the same reason a second pass
    // does not restore the original order.
    std::memcpy(old, p, 16);
    for (int w = 0; w < 8; w++) std::memcpy(p + 2 * w, old + 2 * kFrom[w], 2);
  }
}

// Each 8-byte group (b0 .. b7) becomes (b0, b1, b3, b2, b6, b7, b5, b4).
void byte_rearrange(unsigned char* buf, int groups) {
  // The same order as word_rearrange, applied to single bytes. The caller has to bound groups with
  // whole_groups, since no length is known here.
  static constexpr int kFrom[8] = {0, 1, 3, 2, 6, 7, 5, 4};
  for (int g = 0; g < groups; g++) {
    unsigned char* p = buf + g * 8;
    unsigned char old[8];
    std::memcpy(old, p, 8);
    for (int b = 0; b < 8; b++) p[b] = old[kFrom[b]];
  }
}

// slot must be 0 .. 3 and k must point at four bytes. The bytes are copied, so k need not outlive
// the call.
void set_scramble_slot(fpCipher* obj, int slot, const unsigned char* k) {
  if (obj == nullptr || k == nullptr) return;
  std::memcpy(obj->scramble_keys[slot], k, 4);
}

// Multiplies in the AES field GF(2^8). Only the low four bits of a are looked at, enough for the
// mix factors, the largest of which is 14.
unsigned char ffmul(unsigned char a, unsigned char b) {
  unsigned char bw[4];
  bw[0] = b;
  for (int i = 1; i < 4; i++) {
    // Each step doubles the previous value and folds an overflowing top bit back in with 0x1B:
    // 0x80 doubles to 0x1B. ffmul(3, 0x57) therefore combines 0x57 and 0xAE into 0xF9.
    bw[i] = static_cast<unsigned char>((bw[i - 1] << 1) ^ ((bw[i - 1] & 0x80) ? 0x1B : 0x00));
  }
  unsigned char r = 0;
  for (int i = 0; i < 4; i++) {
    if ((a >> i) & 1) r ^= bw[i];
  }
  return r;
}

// Takes ownership of w: the input is freed and the rotated word comes back in a new buffer, so a
// caller must go on with the returned pointer only and free that one.
unsigned char* rot_word(unsigned char* w) {
  unsigned char* out = static_cast<unsigned char*>(finger_malloc(4, 1));
  if (out != nullptr && w != nullptr) {
    out[0] = w[1];
    out[1] = w[2];
    out[2] = w[3];
    out[3] = w[0];
  }
  finger_free(w);
  return out;
}

// The same ownership rule as rot_word, which is what allows the two to be nested in the key
// expansion.
unsigned char* sub_word(unsigned char* w) {
  unsigned char* out = static_cast<unsigned char*>(finger_malloc(4, 1));
  if (out != nullptr && w != nullptr) {
    for (int i = 0; i < 4; i++) out[i] = fp_aes_sbox[w[i]];
  }
  finger_free(w);
  return out;
}

// Nulling both pointers matters as much as the frees: the block transforms and fp_cipher_new read
// a null round_keys as "no block key".
void clear_block_key(fpCipher* obj) {
  finger_free(obj->key);
  finger_free(obj->round_keys);
  obj->key = nullptr;
  obj->round_keys = nullptr;
}

// Installs a block key and its expansion. Both buffers are built aside and stored in the object
// only when complete, so after a failure past the size check the object has no key instead of a
// partial one. rot and sub are the word helpers of the calling variant; both must free their
// argument and return a new word.
void set_aes_key(fpCipher* obj, const unsigned char* key, int size_code,
                 fpCipherWordFn rot, fpCipherWordFn sub) {
  if (obj == nullptr || key == nullptr) return;
  uint32_t nk = 0, nr = 0;
  switch (size_code) {
    case 0: nk = 4; nr = 0; break;
    case 1: nk = 6; nr = 12; break;
    case 2: nk = 8; nr = 14; break;
    default:
      // Only a size the object already holds is kept; anything else would
      // size the key and its expansion from stray values.
      nk = obj->nk;
      nr = obj->nr;
      if (!((nk == 4 && nr == 0) || (nk == 6 && nr == 12) || (nk == 8 && nr == 14))) return;
      break;
  }
  // The old key is released before the new one is copied, so key must not point into the object's
  // own key buffers.
  clear_block_key(obj);
  obj->nb = 4;
  obj->nk = nk;
  obj->nr = nr;
  // Size code 0 gives 4 x (0 + 1) = 4 words, which the key itself fills, so the expansion loop
  // below does not run. Codes 1 and 2 give 52 and 60 words.
  const int words = static_cast<int>(obj->nb * (nr + 1));
  unsigned char* k = static_cast<unsigned char*>(finger_malloc(static_cast<int>(nk * 4), 1));
  unsigned char* w = static_cast<unsigned char*>(finger_malloc(words * 4, 1));
  if (k == nullptr || w == nullptr) {
    finger_free(k);
    finger_free(w);
    return;
  }
  std::memcpy(k, key, nk * 4);
  std::memcpy(w, key, nk * 4);
  for (int i = static_cast<int>(nk); i < words; i++) {
    unsigned char* temp = static_cast<unsigned char*>(finger_malloc(4, 0));
    if (temp != nullptr) std::memcpy(temp, w + 4 * (i - 1), 4);
    // The first word of each nk-word stretch gets the rotation, substitution and round constant.
    // With nk = 6 the last such word is i = 48, which uses constant 8, well inside the table.
    if (i % static_cast<int>(nk) == 0) {
      temp = sub(rot(temp));
      if (temp != nullptr) {
        for (int b = 0; b < 4; b++) temp[b] ^= fp_aes_rcon[i / nk][b];
      }
    } else if (nk > 6 && i % static_cast<int>(nk) == 4) {
      // The additional substitution of the 256-bit schedule, halfway through each stretch: with nk
      // = 8 it first happens at i = 12.
      temp = sub(temp);
    }
    if (temp == nullptr) {  // pool shortage: no block key at all
      finger_free(k);
      finger_free(w);
      return;
    }
    for (int b = 0; b < 4; b++) w[4 * i + b] = w[4 * (i - nk) + b] ^ temp[b];
    finger_free(temp);
  }
  // From here the object owns both buffers; clear_block_key gives them back.
  obj->key = k;
  obj->round_keys = w;
}

void add_round_key(fpCipher* obj, int round) {
  const unsigned char* rk = obj->round_keys;
  // Leaves the state unchanged for a round beyond nr, whose key bytes would lie past the end of
  // the expansion.
  if (rk == nullptr || round < 0 || static_cast<uint32_t>(round) > obj->nr) return;
  for (int c = 0; c < 4; c++) {
    // The key is stored column by column while the state is indexed by row first: in round 0, row
    // 2 of column 1 takes key byte 4 x 1 + 2 = 6.
    for (int r = 0; r < 4; r++) obj->state[r][c] ^= rk[4 * (round * 4 + c) + r];
  }
}

// The table given decides the direction: fp_aes_sbox for the forward transform, fp_aes_inv_sbox
// for the inverse.
void sub_bytes(fpCipher* obj, const unsigned char* box) {
  for (auto& row : obj->state) {
    for (unsigned char& b : row) b = box[b];
  }
}

// Row r rotates left (dir > 0) or right by r positions.
void shift_rows(fpCipher* obj, bool left) {
  // Row 0 does not move, so the loop starts at 1.
  for (int r = 1; r < 4; r++) {
    unsigned char old[4];
    std::memcpy(old, obj->state[r], 4);
    for (int c = 0; c < 4; c++) {
      // Adding 4 before subtracting r keeps the index from going negative: c = 0, r = 3 reads
      // old[1].
      obj->state[r][c] = left ? old[(c + r) % 4] : old[(c + 4 - r) % 4];
    }
  }
}

// f holds the factors of row 0; each further row uses them rotated by one place, which the index
// (r + n) % 4 brings about. kMix gives the forward mix and kInvMix its inverse.
void mix_columns(fpCipher* obj, const unsigned char f[4]) {
  for (int c = 0; c < 4; c++) {
    // The column is copied because all four results need all four original bytes.
    unsigned char s[4];
    for (int r = 0; r < 4; r++) s[r] = obj->state[r][c];
    for (int r = 0; r < 4; r++) {
      obj->state[r][c] = ffmul(f[0], s[r]) ^ ffmul(f[1], s[(r + 1) % 4]) ^
                         ffmul(f[2], s[(r + 2) % 4]) ^ ffmul(f[3], s[(r + 3) % 4]);
    }
  }
}

// The block transforms.  The inverse loads the state with rows 0/1 and 2/3
// exchanged, which is what the sensors' data requires.
constexpr int kExchangedRow[4] = {1, 0, 3, 2};

// Works in place on 16 bytes and leaves them as they are when the object has no block key. Byte 0
// of a column goes to row 1 and byte 1 to row 0, and the result is written back through the same
// exchange.
unsigned char* inv_cipher_block(fpCipher* obj, unsigned char* b) {
  if (obj == nullptr || b == nullptr || obj->round_keys == nullptr) return b;
  for (int r = 0; r < 4; r++) {
    for (int c = 0; c < 4; c++) obj->state[r][c] = b[kExchangedRow[r] + 4 * c];
  }
  // Mirror image of cipher_block: the key added last there comes off first here. The row shift and
  // the substitution could trade places, since the table works on single bytes, but the two key
  // additions have to stay at the ends.
  add_round_key(obj, static_cast<int>(obj->nr));
  shift_rows(obj, false);
  sub_bytes(obj, fp_aes_inv_sbox);
  add_round_key(obj, 0);
  for (int r = 0; r < 4; r++) {
    for (int c = 0; c < 4; c++) b[kExchangedRow[r] + 4 * c] = obj->state[r][c];
  }
  return b;
}

// Loads and stores without the row exchange of inv_cipher_block, so the bytes within each pair sit
// in different rows in the two transforms. Running one after the other on the same buffer
// therefore does not give the input back.
unsigned char* cipher_block(fpCipher* obj, unsigned char* b) {
  if (obj == nullptr || b == nullptr || obj->round_keys == nullptr) return b;
  for (int r = 0; r < 4; r++) {
    for (int c = 0; c < 4; c++) obj->state[r][c] = b[r + 4 * c];
  }
  add_round_key(obj, 0);
  sub_bytes(obj, fp_aes_sbox);
  shift_rows(obj, true);
  add_round_key(obj, static_cast<int>(obj->nr));
  for (int r = 0; r < 4; r++) {
    for (int c = 0; c < 4; c++) b[r + 4 * c] = obj->state[r][c];
  }
  return b;
}

// Whole 16-byte blocks only: a tail shorter than a block stays as it is.
void each_block(fpCipher* obj, unsigned char* buf, int length, fpCipherBlockFn fn) {
  if (buf == nullptr || length <= 0) return;
  // For length 40 the blocks at 0 and 16 are transformed and the last 8 bytes remain. No chaining
  // value passes from one block to the next.
  for (int off = 0; off + 16 <= length; off += 16) fn(obj, buf + off);
}

// The forward buffer transform, the same in both variants.
unsigned char* cipher_buffer(fpCipher* obj, unsigned char* buf, int length, fpCipherBlockFn fn) {
  // Dispatches on the module_id that the select call stored, so an id has to be selected first. fn
  // is the block function of the calling variant and matters only for ids that use a block key.
  if (obj == nullptr || buf == nullptr) return buf;
  switch (obj->module_id) {
    case 0x5721: chain_descramble(buf, length, obj->scramble_keys[0]); break;
    case 0x5702:
      chain_descramble(buf, length, obj->scramble_keys[1]);
      word_rearrange(buf, length);
      break;
    case 0x5705:
    case 0x5731:
      chain_descramble(buf, length, obj->scramble_keys[2]);
      word_rearrange(buf, length);
      break;
    default:
      // A length of 0 stands for a NUL-terminated text and its terminator.
      if (length == 0) length = static_cast<int>(std::strlen(reinterpret_cast<char*>(buf))) + 1;
      each_block(obj, buf, length, fn);
      break;
  }
  return buf;
}

// Block key of a table id, entry 0 for an id not listed.
int table_entry(uint32_t id) {
  // The result indexes fp_sensor_key_table and must stay within its 11 rows. Two pairs of ids
  // share a row: 0x4501 with 0x4561, and 0x0384 with 0x4851.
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

// Prepares a freshly allocated object. The key pointers are overwritten without being freed, so it
// must not run on an object that already holds a key. A function added to the table has to be set
// in both branches.
void fill_table(fpCipher* obj, bool older) {
  obj->key = nullptr;
  obj->round_keys = nullptr;
  if (!older) {
    obj->InvCipher_0 = _InvCipher_0;
    obj->Cipher_0 = _Cipher_0;
    obj->SelectIc = _SelectIc;
    obj->SetAesKey = _SetAesKey;
    obj->SetAesKey5721 = _SetAesKey5721;
    obj->InvCipher = _InvCipher;
    obj->Cipher = _Cipher;
    obj->FFmul = _FFmul;
    obj->RotWord = _RotWord;
    obj->SubWord = _SubWord;
    obj->AddRoundKey = _AddRoundKey;
    obj->SubBytes = _SubBytes;
    obj->InvSubBytes = _InvSubBytes;
    obj->ShiftRows = _ShiftRows;
    obj->InvShiftRows = _InvShiftRows;
    obj->MixColumns = _MixColumns;
    obj->InvMixColumns = _InvMixColumns;
    obj->DestroyAES = _DestroyAES;
  } else {
    obj->InvCipher_0 = _na_InvCipher_0;
    obj->Cipher_0 = _na_Cipher_0;
    obj->SelectIc = _na_SelectIc;
    obj->SetAesKey = _na_SetAesKey;
    obj->SetAesKey5721 = _na_SetAesKey5721;
    obj->InvCipher = _na_InvCipher;
    obj->Cipher = _na_Cipher;
    obj->FFmul = _na_FFmul;
    obj->RotWord = _na_RotWord;
    obj->SubWord = _na_SubWord;
    obj->AddRoundKey = _na_AddRoundKey;
    obj->SubBytes = _na_SubBytes;
    obj->InvSubBytes = _na_InvSubBytes;
    obj->ShiftRows = _na_ShiftRows;
    obj->InvShiftRows = _na_InvShiftRows;
    obj->MixColumns = _na_MixColumns;
    obj->InvMixColumns = _na_InvMixColumns;
    obj->DestroyAES = _na_DestroyAES;
  }
}

// Takes the address of the caller's pointer so that it can null it, which turns a second destroy
// through the same pointer into a no-op.
void destroy(fpCipher** obj) {
  if (obj == nullptr || *obj == nullptr) return;
  // The key buffers go first, because their addresses are kept in the object that is freed next.
  clear_block_key(*obj);
  finger_free(*obj);
  *obj = nullptr;
}

constexpr unsigned char kMix[4] = {2, 3, 1, 1};
constexpr unsigned char kInvMix[4] = {14, 11, 13, 9};

}  // namespace

// ---- frame variant -------------------------------------------------------------

void init_AES(fpCipher* obj) {
  if (obj != nullptr) fill_table(obj, false);
}

// Stores the id and loads the matching key material: four bytes into a scramble slot for the
// listed ids, a block key for all others. The cases have to agree with those of _InvCipher_0,
// which picks the slot again from module_id, and with the id list in fp_cipher_new.
void _SelectIc(fpCipher* obj, uint32_t id) {
  if (obj == nullptr) return;
  obj->module_id = static_cast<uint16_t>(id);
  switch (id) {
    case 0x5721:
    case 0x5741: _SetAesKey5721(obj, fp_sensor_scramble_keys[0]); break;
    case 0x5702: _SetAesKey5702(obj, fp_sensor_scramble_keys[1]); break;
    case 0x5705: _SetAesKey5705(obj, fp_sensor_scramble_keys[2]); break;
    case 0x5731:
    case 0x5733: _SetAesKey5731(obj, fp_sensor_scramble_keys[3]); break;
    case 0x5771:
    case 0x5773:
    case 0x5781: _SetAesKey5771(obj, fp_sensor_scramble_keys[3]); break;
    // Size code 0 makes the key 16 bytes long, exactly one row of the key table.
    default: _SetAesKey(obj, fp_sensor_key_table[table_entry(id)], 0); break;
  }
}

// Restores a buffer in place and returns the same pointer. Unlike the forward transform it gives a
// length of 0 no special meaning: nothing is changed then.
unsigned char* _InvCipher_0(fpCipher* obj, unsigned char* buf, int length) {
  if (obj == nullptr || buf == nullptr) return buf;
  switch (obj->module_id) {
    case 0x5721:
    case 0x5741: chain_descramble(buf, length, obj->scramble_keys[0]); break;
    case 0x5702:
      // The descramble has to come before the rearrangement: its chain follows the bytes in the
      // order in which they arrive.
      chain_descramble(buf, length, obj->scramble_keys[1]);
      word_rearrange(buf, length);
      break;
    case 0x5705:
      chain_descramble(buf, length, obj->scramble_keys[2]);
      word_rearrange(buf, length);
      break;
    case 0x5731:
    case 0x5733:
    case 0x5771:
    case 0x5773:
    case 0x5781: chain_descramble(buf, length, obj->scramble_keys[3]); break;
    default: each_block(obj, buf, length, _InvCipher); break;
  }
  return buf;
}

unsigned char* _Cipher_0(fpCipher* obj, unsigned char* buf, int length) {
  return cipher_buffer(obj, buf, length, _Cipher);
}

// Hands this variant's own word helpers to the shared expansion; _na_SetAesKey does the same with
// the older ones.
void _SetAesKey(fpCipher* obj, const unsigned char* key, int size_code) {
  set_aes_key(obj, key, size_code, _RotWord, _SubWord);
}
void _SetAesKey5721(fpCipher* obj, const unsigned char* k) { set_scramble_slot(obj, 0, k); }
void _SetAesKey5702(fpCipher* obj, const unsigned char* k) { set_scramble_slot(obj, 1, k); }
void _SetAesKey5705(fpCipher* obj, const unsigned char* k) { set_scramble_slot(obj, 2, k); }
// Writes the same slot as _SetAesKey5771, so whichever of the two is called last decides the key.
void _SetAesKey5731(fpCipher* obj, const unsigned char* k) { set_scramble_slot(obj, 3, k); }
void _SetAesKey5771(fpCipher* obj, const unsigned char* k) { set_scramble_slot(obj, 3, k); }
unsigned char* _InvCipher(fpCipher* obj, unsigned char* block) { return inv_cipher_block(obj, block); }
unsigned char* _Cipher(fpCipher* obj, unsigned char* block) { return cipher_block(obj, block); }
unsigned char _FFmul(unsigned char a, unsigned char b) { return ffmul(a, b); }
unsigned char* _RotWord(unsigned char* w) { return rot_word(w); }
unsigned char* _SubWord(unsigned char* w) { return sub_word(w); }
// The table entries check for a null object here because the shared helpers behind them do not.
void _AddRoundKey(fpCipher* obj, int round) {
  if (obj != nullptr) add_round_key(obj, round);
}
void _SubBytes(fpCipher* obj) {
  if (obj != nullptr) sub_bytes(obj, fp_aes_sbox);
}
void _InvSubBytes(fpCipher* obj) {
  if (obj != nullptr) sub_bytes(obj, fp_aes_inv_sbox);
}
void _ShiftRows(fpCipher* obj) {
  if (obj != nullptr) shift_rows(obj, true);
}
void _InvShiftRows(fpCipher* obj) {
  if (obj != nullptr) shift_rows(obj, false);
}
void _MixColumns(fpCipher* obj) {
  if (obj != nullptr) mix_columns(obj, kMix);
}
void _InvMixColumns(fpCipher* obj) {
  if (obj != nullptr) mix_columns(obj, kInvMix);
}
void _DestroyAES(fpCipher** obj) { destroy(obj); }

// ---- older variant -------------------------------------------------------------

void na_init_AES(fpCipher* obj) {
  if (obj != nullptr) fill_table(obj, true);
}

// Knows fewer scramble ids: 0x5741, 0x5733 and the 577x ids take table
// entry 0 here.
void _na_SelectIc(fpCipher* obj, uint32_t id) {
  // The id is stored even when it takes a table key, so that _na_InvCipher_0 later falls through
  // to the block transform for it. An id given a scramble key here needs a matching case there.
  if (obj == nullptr) return;
  obj->module_id = static_cast<uint16_t>(id);
  switch (id) {
    case 0x5721: _na_SetAesKey5721(obj, fp_sensor_scramble_keys[0]); break;
    case 0x5702: _na_SetAesKey5702(obj, fp_sensor_scramble_keys[1]); break;
    case 0x5705: _na_SetAesKey5705(obj, fp_sensor_scramble_keys[2]); break;
    case 0x5731: _na_SetAesKey5731(obj, fp_sensor_scramble_keys[3]); break;
    default: _na_SetAesKey(obj, fp_sensor_key_table[table_entry(id)], 0); break;
  }
}

unsigned char* _na_InvCipher_0(fpCipher* obj, unsigned char* buf, int length) {
  if (obj == nullptr || buf == nullptr) return buf;
  switch (obj->module_id) {
    case 0x5721: break;  // this variant leaves 5721 data as it is
    case 0x5702:
      chain_descramble(buf, length, obj->scramble_keys[1]);
      // Works on 8-byte groups over the whole buffer, unlike the 16-byte word groups of the frame
      // variant. For length 20 the rule asks for 3 groups, 2 fit, and the last 4 bytes keep their
      // order.
      byte_rearrange(buf, whole_groups((length + 7) / 8, length, 8));
      break;
    case 0x5705: {
      // Only the first half of the buffer, rounded up to whole groups.
      const int m = length / 2;
      chain_descramble(buf, length, obj->scramble_keys[2]);
      // For length 64, m is 32 and 4 groups are rearranged; for length 40, m is 20, which rounds
      // up to 3 groups or 24 bytes. The descramble before it has already covered the full length.
      if (m >= 1) byte_rearrange(buf, whole_groups((m + 7) / 8, length, 8));
      break;
    }
    case 0x5731: chain_descramble(buf, length, obj->scramble_keys[3]); break;
    default: each_block(obj, buf, length, _na_InvCipher); break;
  }
  return buf;
}

unsigned char* _na_Cipher_0(fpCipher* obj, unsigned char* buf, int length) {
  return cipher_buffer(obj, buf, length, _na_Cipher);
}

void _na_SetAesKey(fpCipher* obj, const unsigned char* key, int size_code) {
  set_aes_key(obj, key, size_code, _na_RotWord, _na_SubWord);
}
void _na_SetAesKey5721(fpCipher* obj, const unsigned char* k) { set_scramble_slot(obj, 0, k); }
void _na_SetAesKey5702(fpCipher* obj, const unsigned char* k) { set_scramble_slot(obj, 1, k); }
void _na_SetAesKey5705(fpCipher* obj, const unsigned char* k) { set_scramble_slot(obj, 2, k); }
void _na_SetAesKey5731(fpCipher* obj, const unsigned char* k) { set_scramble_slot(obj, 3, k); }
// Shares its code with _InvCipher; the two variants differ in which ids reach it and in how the
// scrambled data is rearranged, not in the block transform.
unsigned char* _na_InvCipher(fpCipher* obj, unsigned char* block) {
  return inv_cipher_block(obj, block);
}
unsigned char* _na_Cipher(fpCipher* obj, unsigned char* block) { return cipher_block(obj, block); }
unsigned char _na_FFmul(unsigned char a, unsigned char b) { return ffmul(a, b); }
unsigned char* _na_RotWord(unsigned char* w) { return rot_word(w); }
unsigned char* _na_SubWord(unsigned char* w) { return sub_word(w); }
void _na_AddRoundKey(fpCipher* obj, int round) { _AddRoundKey(obj, round); }
void _na_SubBytes(fpCipher* obj) { _SubBytes(obj); }
void _na_InvSubBytes(fpCipher* obj) { _InvSubBytes(obj); }
void _na_ShiftRows(fpCipher* obj) { _ShiftRows(obj); }
void _na_InvShiftRows(fpCipher* obj) { _InvShiftRows(obj); }
void _na_MixColumns(fpCipher* obj) { _MixColumns(obj); }
void _na_InvMixColumns(fpCipher* obj) { _InvMixColumns(obj); }
void _na_DestroyAES(fpCipher** obj) { destroy(obj); }

// ---- construction ----------------------------------------------------------------

fpCipher* fp_cipher_new(uint32_t id, bool older) {
  fpCipher* obj = static_cast<fpCipher*>(finger_malloc(static_cast<int>(sizeof(fpCipher)), 1));
  if (obj == nullptr) return nullptr;
  if (older) {
    na_init_AES(obj);
  } else {
    init_AES(obj);
  }
  // Has to follow the table setup above: that clears the key pointers and provides the SelectIc
  // called here.
  obj->SelectIc.get()(obj, id);
  // Every id outside the scramble families needs its block key; without it
  // (a pool shortage) the object cannot descramble.
  const bool scramble_slot = obj->round_keys == nullptr && obj->key == nullptr;
  if (scramble_slot) {
    const uint32_t lo = id;
    // Repeats the scramble cases of the two select functions and must change along with them.
    // 0x5741, for example, is missing from the older list because that variant gives it a table
    // key, so an absent key there means the allocation failed.
    const bool known = older ? (lo == 0x5721 || lo == 0x5702 || lo == 0x5705 || lo == 0x5731)
                             : (lo == 0x5721 || lo == 0x5741 || lo == 0x5702 || lo == 0x5705 ||
                                lo == 0x5731 || lo == 0x5733 || lo == 0x5771 || lo == 0x5773 ||
                                lo == 0x5781);
    if (!known) {
      // Destroying through the table also releases the object itself, so nothing is left allocated
      // when null is returned.
      obj->DestroyAES.get()(&obj);
      return nullptr;
    }
  }
  return obj;
}
