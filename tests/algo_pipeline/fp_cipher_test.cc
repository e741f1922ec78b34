// The sensor-data cipher object against independent references (the AES
// tables and vectors of FIPS-197, a byte-wise formulation of the block
// transform, chained-scramble vectors worked out by hand) and its edge cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "fp_cipher.h"
#include "fp_pipeline_pool.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Cipher : public PipelinePool {
 protected:
  // Descrambles a copy of `in` with a fresh object of the given variant.
  Bytes descramble(const Bytes& in, uint32_t id, bool older) {
    Bytes out(in);
    fpCipher* obj = fp_cipher_new(id, older);
    EXPECT_NE(obj, nullptr);
    if (obj == nullptr) return out;
    obj->InvCipher_0.get()(obj, out.data(), static_cast<int>(out.size()));
    obj->DestroyAES.get()(&obj);
    EXPECT_EQ(obj, nullptr);
    return out;
  }
};

// GF(2^8) product written independently of the cipher.
uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; i++) {
    if (b & 1) r ^= a;
    const bool hi = a & 0x80;
    a = static_cast<uint8_t>(a << 1);
    if (hi) a ^= 0x1B;
    b >>= 1;
  }
  return r;
}

uint8_t rotl8(uint8_t x, int s) { return static_cast<uint8_t>((x << s) | (x >> (8 - s))); }

TEST_F(Cipher, TablesAreThoseOfFips197) {
  for (int x = 0; x < 256; x++) {
    uint8_t inv = 0;
    for (int y = 1; y < 256 && x != 0; y++) {
      if (gmul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) inv = static_cast<uint8_t>(y);
    }
    const uint8_t s = inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63;
    ASSERT_EQ(fp_aes_sbox[x], s) << "x=" << x;
    ASSERT_EQ(fp_aes_inv_sbox[s], x) << "x=" << x;
  }
  // Spot values printed in FIPS-197 figure 7.
  EXPECT_EQ(fp_aes_sbox[0x53], 0xED);
  EXPECT_EQ(fp_aes_sbox[0x00], 0x63);
  EXPECT_EQ(fp_aes_inv_sbox[0x00], 0x52);
  const uint8_t rcon[11] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};
  for (int i = 0; i < 11; i++) {
    EXPECT_EQ(fp_aes_rcon[i][0], rcon[i]);
    EXPECT_EQ(fp_aes_rcon[i][1] | fp_aes_rcon[i][2] | fp_aes_rcon[i][3], 0);
  }
}

TEST_F(Cipher, KeyConstantsAreDistinctAndNotZero) {
  for (int i = 0; i < 11; i++) {
    uint8_t any = 0;
    for (uint8_t b : fp_sensor_key_table[i]) any |= b;
    EXPECT_NE(any, 0) << "entry " << i;
    for (int j = 0; j < i; j++) EXPECT_NE(std::memcmp(fp_sensor_key_table[i], fp_sensor_key_table[j], 16), 0);
  }
  for (int i = 0; i < 4; i++) {
    EXPECT_NE(std::memcmp(fp_sensor_scramble_keys[i], "\0\0\0\0", 4), 0);
    for (int j = 0; j < i; j++) EXPECT_NE(std::memcmp(fp_sensor_scramble_keys[i], fp_sensor_scramble_keys[j], 4), 0);
  }
}

uint32_t word_at(const unsigned char* rk, int i) {
  return (uint32_t{rk[4 * i]} << 24) | (uint32_t{rk[4 * i + 1]} << 16) |
         (uint32_t{rk[4 * i + 2]} << 8) | rk[4 * i + 3];
}

// FIPS-197 appendix A.2 (24-byte key) and A.3 (32-byte key).
TEST_F(Cipher, KeyExpansionOfAppendixA) {
  struct Case {
    int code;
    Bytes key;
    uint32_t nk, nr;
    int first;                     // index of the first expected word
    std::vector<uint32_t> words;   // expected from `first` on
    std::vector<uint32_t> last4;   // the last four words
  };
  const Case cases[] = {
      {1,
       {0x8e, 0x73, 0xb0, 0xf7, 0xda, 0x0e, 0x64, 0x52, 0xc8, 0x10, 0xf3, 0x2b,
        0x80, 0x90, 0x79, 0xe5, 0x62, 0xf8, 0xea, 0xd2, 0x52, 0x2c, 0x6b, 0x7b},
       6, 12, 6,
       {0xfe0c91f7, 0x2402f5a5, 0xec12068e, 0x6c827f6b, 0x0e7a95b9, 0x5c56fec2},
       {0xe98ba06f, 0x448c773c, 0x8ecc7204, 0x01002202}},
      {2,
       {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
        0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4},
       8, 14, 8,
       {0x9ba35411, 0x8e6925af, 0xa51a8b5f, 0x2067fcde, 0xa8b09c1a, 0x93d194cd, 0xbe49846e, 0xb75d5b9a},
       {0xfe4890d1, 0xe6188d0b, 0x046df344, 0x706c631e}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    fpCipher* obj = static_cast<fpCipher*>(finger_malloc(sizeof(fpCipher), 1));
    init_AES(obj);
    _SetAesKey(obj, c.key.data(), c.code);
    ASSERT_NE(obj->round_keys.get(), nullptr);
    EXPECT_EQ(obj->nb, 4u);
    EXPECT_EQ(obj->nk, c.nk);
    EXPECT_EQ(obj->nr, c.nr);
    EXPECT_EQ(std::memcmp(obj->key.get(), c.key.data(), c.key.size()), 0);
    for (size_t i = 0; i < c.words.size(); i++) {
      EXPECT_EQ(word_at(obj->round_keys, c.first + static_cast<int>(i)), c.words[i]) << i;
    }
    const int total = 4 * (static_cast<int>(c.nr) + 1);
    for (int i = 0; i < 4; i++) EXPECT_EQ(word_at(obj->round_keys, total - 4 + i), c.last4[i]);
    _DestroyAES(&obj);
  }
}

// An unknown size code keeps only one of the three sizes the codes give.
TEST_F(Cipher, UnknownSizeCode) {
  const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  struct Case {
    uint32_t nk, nr;
    bool loads;
  };
  const Case cases[] = {{0, 0, false}, {4, 0, true}, {6, 12, true}, {8, 14, true},
                        {6, 0, false}, {4, 14, false}, {9, 14, false}};
  const int base = usedBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nk << "/" << c.nr);
    fpCipher* obj = static_cast<fpCipher*>(finger_malloc(sizeof(fpCipher), 1));
    init_AES(obj);
    obj->nk = c.nk;
    obj->nr = c.nr;
    _SetAesKey(obj, key, 7);
    EXPECT_EQ(obj->round_keys.get() != nullptr, c.loads);
    EXPECT_EQ(obj->key.get() != nullptr, c.loads);
    if (c.loads) {
      // Same expansion as the matching size code.
      fpCipher* ref = static_cast<fpCipher*>(finger_malloc(sizeof(fpCipher), 1));
      init_AES(ref);
      _SetAesKey(ref, key, c.nk == 4 ? 0 : c.nk == 6 ? 1 : 2);
      EXPECT_EQ(std::memcmp(obj->round_keys.get(), ref->round_keys.get(), 16 * (c.nr + 1)), 0);
      _DestroyAES(&ref);
    }
    _DestroyAES(&obj);
  }
  EXPECT_EQ(usedBytes(), base);
}

TEST_F(Cipher, FFmulOfSection421) {
  EXPECT_EQ(_FFmul(0x02, 0x57), 0xAE);
  EXPECT_EQ(_FFmul(0x04, 0x57), 0x47);
  EXPECT_EQ(_FFmul(0x08, 0x57), 0x8E);
  EXPECT_EQ(_FFmul(0x01, 0x57), 0x57);
  EXPECT_EQ(_FFmul(0x0E, 0x57), 0xAE ^ 0x47 ^ 0x8E);
  // Only the low four bits of the first factor count.
  EXPECT_EQ(_FFmul(0x13, 0x57), _FFmul(0x03, 0x57));
  EXPECT_EQ(_na_FFmul(0x02, 0x57), 0xAE);
}

// Round 1 of FIPS-197 appendix B: the state after ShiftRows and after
// MixColumns, column by column.
TEST_F(Cipher, MixColumnsOfAppendixB) {
  const uint8_t before[16] = {0xd4, 0xbf, 0x5d, 0x30, 0xe0, 0xb4, 0x52, 0xae,
                              0xb8, 0x41, 0x11, 0xf1, 0x1e, 0x27, 0x98, 0xe5};
  const uint8_t after[16] = {0x04, 0x66, 0x81, 0xe5, 0xe0, 0xcb, 0x19, 0x9a,
                             0x48, 0xf8, 0xd3, 0x7a, 0x28, 0x06, 0x26, 0x4c};
  for (bool older : {false, true}) {
    fpCipher obj{};
    older ? na_init_AES(&obj) : init_AES(&obj);
    for (int c = 0; c < 4; c++) {
      for (int r = 0; r < 4; r++) obj.state[r][c] = before[4 * c + r];
    }
    obj.MixColumns.get()(&obj);
    for (int c = 0; c < 4; c++) {
      for (int r = 0; r < 4; r++) EXPECT_EQ(obj.state[r][c], after[4 * c + r]) << r << "," << c;
    }
    obj.InvMixColumns.get()(&obj);
    for (int c = 0; c < 4; c++) {
      for (int r = 0; r < 4; r++) EXPECT_EQ(obj.state[r][c], before[4 * c + r]);
    }
  }
}

// The block transform written in terms of block bytes: XOR
// K[j^1], rows turned right by 1, 0, 3, 2, inverse S-box, XOR K[j^1].
void inv_block_reference(uint8_t* b, const uint8_t* k) {
  static const int kTurn[4] = {1, 0, 3, 2};
  for (int j = 0; j < 16; j++) b[j] ^= k[j ^ 1];
  for (int r = 0; r < 4; r++) {
    uint8_t row[4];
    for (int c = 0; c < 4; c++) row[c] = b[r + 4 * c];
    for (int c = 0; c < 4; c++) b[r + 4 * ((c + kTurn[r]) % 4)] = row[c];
  }
  for (int j = 0; j < 16; j++) b[j] = fp_aes_inv_sbox[b[j]];
  for (int j = 0; j < 16; j++) b[j] ^= k[j ^ 1];
}

TEST_F(Cipher, BlockTransformFormulationsAgree) {
  std::mt19937 rng(17);
  const uint32_t ids[] = {0x4552, 0x4861, 0x1234};
  const int entries[] = {1, 10, 0};
  for (int t = 0; t < 3; t++) {
    for (bool older : {false, true}) {
      for (int rep = 0; rep < 50; rep++) {
        Bytes block(16);
        for (auto& b : block) b = static_cast<uint8_t>(rng());
        Bytes ref(block);
        inv_block_reference(ref.data(), fp_sensor_key_table[entries[t]]);
        EXPECT_EQ(descramble(block, ids[t], older), ref);
      }
    }
  }
  // Byte 0 meets key byte 1: a block that is the inverse S-box image of
  // K[j^1] plus the identity pattern shows it directly.
  fpCipher* obj = fp_cipher_new(0x4552, false);
  const uint8_t* k = fp_sensor_key_table[1];
  uint8_t b[16];
  for (int j = 0; j < 16; j++) b[j] = k[j ^ 1];  // first XOR gives all zeros
  obj->InvCipher.get()(obj, b);
  for (int j = 0; j < 16; j++) EXPECT_EQ(b[j], fp_aes_inv_sbox[0] ^ k[j ^ 1]);
  _DestroyAES(&obj);
}

// Chained scramble with slot 0 (0x44 0x57 0x76 0xAA), worked out by hand:
// y0 = x0^k0, r1 = k1^y0, y1 = x1^r1, r2 = k2^y1, y2 = x2^r2, r3 = k3^y2,
// y3 = x3^r3, the registers carried into the next group.
TEST_F(Cipher, ChainedScrambleByHand) {
  EXPECT_EQ(descramble(Bytes(8, 0x00), 0x5721, false),
            (Bytes{0x44, 0x13, 0x65, 0xCF, 0x44, 0x57, 0x32, 0xFD}));
  EXPECT_EQ(descramble(Bytes{0x01, 0x02, 0x03, 0x04}, 0x5741, false),
            (Bytes{0x45, 0x10, 0x65, 0xCB}));
}

// The edge cases of the descrambling rules, one row each.
TEST_F(Cipher, EdgeCases) {
  std::mt19937 rng(5);
  auto random_bytes = [&](size_t n) {
    Bytes v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  };
  {  // 130 bytes: one block of 128, the two bytes after it stay
    const Bytes in = random_bytes(130);
    const Bytes out = descramble(in, 0x5771, false);
    EXPECT_EQ(out[128], in[128]);
    EXPECT_EQ(out[129], in[129]);
    EXPECT_NE(Bytes(out.begin(), out.begin() + 128), Bytes(in.begin(), in.begin() + 128));
  }
  {  // 132 bytes: the group at 128 starts with fresh chain registers
    Bytes in = random_bytes(132);
    const Bytes out = descramble(in, 0x5771, false);
    const Bytes head = descramble(Bytes(in.begin() + 128, in.end()), 0x5771, false);
    EXPECT_EQ(Bytes(out.begin() + 128, out.end()), head);
  }
  {  // equal 128-byte blocks descramble alike
    Bytes in = random_bytes(128);
    in.insert(in.end(), in.begin(), in.end());
    const Bytes out = descramble(in, 0x5731, false);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 128), Bytes(out.begin() + 128, out.end()));
  }
  {  // 0x5741: slot 0 in the frame variant, table entry 0 in the older one
    const Bytes in = random_bytes(64);
    EXPECT_EQ(descramble(in, 0x5741, false), descramble(in, 0x5721, false));
    EXPECT_EQ(descramble(in, 0x5741, true), descramble(in, 0x1234, false));
    EXPECT_NE(descramble(in, 0x5741, true), descramble(in, 0x5741, false));
  }
  {  // the older variant leaves 0x5721 data as it is
    const Bytes in = random_bytes(256);
    EXPECT_EQ(descramble(in, 0x5721, true), in);
  }
  {  // a block id's tail shorter than a block stays
    const Bytes in = random_bytes(37);
    const Bytes out = descramble(in, 0x4580, false);
    EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(in.begin() + 32, in.end()));
  }
}

TEST_F(Cipher, KeySelection) {
  struct Case {
    uint32_t id;
    int entry;  // table entry, or -1 - slot for a scramble slot
  };
  const Case frame[] = {{0x5721, -1}, {0x5741, -1}, {0x5702, -2}, {0x5705, -3}, {0x5731, -4},
                        {0x5733, -4}, {0x5771, -4}, {0x5773, -4}, {0x5781, -4}, {0x4552, 1},
                        {0x4562, 2},  {0x4582, 3},  {0x4560, 4},  {0x4580, 5},  {0x4862, 6},
                        {0x4551, 7},  {0x4501, 8},  {0x4561, 8},  {0x0384, 9},  {0x4851, 9},
                        {0x4861, 10}, {0x1234, 0},  {0xFFFF5741, 0}};
  const Case older[] = {{0x5721, -1}, {0x5702, -2}, {0x5705, -3}, {0x5731, -4},
                        {0x5741, 0},  {0x5733, 0},  {0x5771, 0},  {0x4561, 8}};
  for (bool v1 : {false, true}) {
    for (const Case& c : v1 ? std::vector<Case>(std::begin(older), std::end(older))
                            : std::vector<Case>(std::begin(frame), std::end(frame))) {
      SCOPED_TRACE(testing::Message() << std::hex << c.id << " older " << v1);
      fpCipher* obj = fp_cipher_new(c.id, v1);
      ASSERT_NE(obj, nullptr);
      EXPECT_EQ(obj->module_id, static_cast<uint16_t>(c.id));
      if (c.entry >= 0) {
        ASSERT_NE(obj->key.get(), nullptr);
        EXPECT_EQ(std::memcmp(obj->key.get(), fp_sensor_key_table[c.entry], 16), 0);
        EXPECT_EQ(obj->nk, 4u);
        EXPECT_EQ(obj->nr, 0u);
      } else {
        const int slot = -1 - c.entry;
        EXPECT_EQ(obj->key.get(), nullptr);
        EXPECT_EQ(obj->round_keys.get(), nullptr);
        EXPECT_EQ(std::memcmp(obj->scramble_keys[slot], fp_sensor_scramble_keys[slot], 4), 0);
        for (int s = 0; s < 4; s++) {
          if (s != slot) {
            EXPECT_EQ(std::memcmp(obj->scramble_keys[s], "\0\0\0\0", 4), 0);
          }
        }
      }
      obj->DestroyAES.get()(&obj);
    }
  }
}

// The word rearrangement (frame variant) and byte rearrangement (older
// variant) after the chain, against the chain alone.
TEST_F(Cipher, Rearrangements) {
  std::mt19937 rng(9);
  Bytes in(48);
  for (auto& b : in) b = static_cast<uint8_t>(rng());
  const int from[8] = {0, 1, 3, 2, 6, 7, 5, 4};
  // The chain alone, written out here.
  auto chain = [](Bytes v, const uint8_t* k) {
    for (size_t pos = 0; pos < v.size(); pos += 128) {
      uint8_t r1 = k[1], r2 = k[2], r3 = k[3];
      for (size_t g = pos; g + 4 <= std::min(v.size(), pos + 128); g += 4) {
        v[g] ^= k[0];
        r1 ^= v[g];
        v[g + 1] ^= r1;
        r2 ^= v[g + 1];
        v[g + 2] ^= r2;
        r3 ^= v[g + 2];
        v[g + 3] ^= r3;
      }
    }
    return v;
  };
  {  // 0x5702 frame variant: 16-byte groups of words, ceil(24 / 8) = 3 groups
    const Bytes c = chain(in, fp_sensor_scramble_keys[1]);
    const Bytes out = descramble(in, 0x5702, false);
    for (int g = 0; g < 3; g++) {
      for (int w = 0; w < 8; w++) {
        EXPECT_EQ(out[16 * g + 2 * w], c[16 * g + 2 * from[w]]);
        EXPECT_EQ(out[16 * g + 2 * w + 1], c[16 * g + 2 * from[w] + 1]);
      }
    }
  }
  {  // 0x5702 older variant: every 8-byte group
    const Bytes c = chain(in, fp_sensor_scramble_keys[1]);
    const Bytes out = descramble(in, 0x5702, true);
    for (int g = 0; g < 6; g++) {
      for (int b = 0; b < 8; b++) EXPECT_EQ(out[8 * g + b], c[8 * g + from[b]]);
    }
  }
  {  // 0x5705 older variant: only the groups of the first half (24 bytes: 3)
    const Bytes c = chain(in, fp_sensor_scramble_keys[2]);
    const Bytes out = descramble(in, 0x5705, true);
    for (int g = 0; g < 3; g++) {
      for (int b = 0; b < 8; b++) EXPECT_EQ(out[8 * g + b], c[8 * g + from[b]]);
    }
    EXPECT_EQ(Bytes(out.begin() + 24, out.end()), Bytes(c.begin() + 24, c.end()));
  }
  {  // a group that would reach past the buffer is left out (20 bytes:
     // ceil(10 / 8) = 2 groups of 16 asked, one fits)
    Bytes small(in.begin(), in.begin() + 20);
    const Bytes c = chain(small, fp_sensor_scramble_keys[2]);
    const Bytes out = descramble(small, 0x5705, false);
    EXPECT_EQ(Bytes(out.begin() + 16, out.end()), Bytes(c.begin() + 16, c.end()));
  }
}

TEST_F(Cipher, ForwardTransforms) {
  // _Cipher undoes nothing of _InvCipher (it is not its inverse), but its
  // own steps are AES's first round without the column mixing.
  fpCipher* obj = fp_cipher_new(0x4552, false);
  uint8_t b[16];
  for (int j = 0; j < 16; j++) b[j] = static_cast<uint8_t>(j * 17);
  uint8_t ref[16];
  const uint8_t* k = fp_sensor_key_table[1];
  uint8_t s[16];
  for (int j = 0; j < 16; j++) s[j] = fp_aes_sbox[b[j] ^ k[j]];
  for (int r = 0; r < 4; r++) {
    for (int c = 0; c < 4; c++) ref[r + 4 * c] = s[r + 4 * ((c + r) % 4)] ^ k[r + 4 * c];
  }
  obj->Cipher.get()(obj, b);
  EXPECT_EQ(Bytes(b, b + 16), Bytes(ref, ref + 16));
  // A length of 0 means a text and its terminator: 5 bytes, less than a
  // block, so nothing changes.
  char text[16] = "abcd";
  obj->Cipher_0.get()(obj, reinterpret_cast<unsigned char*>(text), 0);
  EXPECT_STREQ(text, "abcd");
  obj->DestroyAES.get()(&obj);
  // The forward twin of a scramble id without a block key leaves the data.
  fpCipher* chip = fp_cipher_new(0x5741, false);
  Bytes data(32, 0x5A);
  chip->Cipher_0.get()(chip, data.data(), 32);
  EXPECT_EQ(data, Bytes(32, 0x5A));
  chip->DestroyAES.get()(&chip);
}

TEST_F(Cipher, LifecycleAndShortage) {
  const int base = usedBytes();
  fpCipher* obj = fp_cipher_new(0x4552, false);
  ASSERT_NE(obj, nullptr);
  EXPECT_GT(usedBytes(), base);
  _DestroyAES(&obj);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(usedBytes(), base);
  _DestroyAES(&obj);     // null object
  _DestroyAES(nullptr);  // null address
  EXPECT_EQ(usedBytes(), base);

  // Too little room for the object, or for its key and expansion: no object
  // and nothing lost.
  for (int room : {16, 64, 200, 260, 300}) {
    squeeze(room);
    const int before = usedBytes();
    fpCipher* o = fp_cipher_new(0x4552, false);
    if (o != nullptr) {
      EXPECT_NE(o->round_keys.get(), nullptr);
      _DestroyAES(&o);
    }
    EXPECT_EQ(usedBytes(), before) << room;
  }
  unsqueeze();
}

}  // namespace
