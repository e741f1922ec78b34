// AES-128, table-driven.  The S-boxes and the round tables Te0..Te4 and
// Td0..Td4 are computed at compile time from the field arithmetic of
// GF(2^8) with the polynomial x^8 + x^4 + x^3 + x + 1.
#include "vx_aes.h"

#include <string.h>

#include <array>

#include "vx_log.h"
#include "vx_tables.h"

namespace {

// Runs 16-byte blocks through ten rounds of table lookups and XORs under a schedule expanded from
// a 16-byte key. The constexpr helpers build the S-box, its inverse from that, and the round
// tables from both, so nothing is set up at run time. The two vx_ entry points check their
// arguments, expand the key into a stack buffer, walk the data block by block and wipe the buffer.
// The two directions use different schedules: rijndaelDecrypt works only with words from
// rijndaelKeySetupDec, and rijndaelEncrypt only with those from rijndaelKeySetupEnc.
constexpr const char kTag[] = "corvane-aes";
constexpr int kRounds = 10;
// The key schedule area on the caller's stack: 224 bytes.
constexpr int kScheduleWords = 56;

using Table = std::array<uint32_t, 256>;

// Multiplies by x: when bit 7 is shifted out, the polynomial's low byte 0x1B is folded back in, so
// 0x80 gives 0x1B.
constexpr uint8_t xtime(uint8_t a) { return uint8_t((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

// Shift-and-add multiplication with XOR as the addition. For gmul(0x63, 3) it adds 0x63 and then
// 0xC6, giving 0xA5, the last byte of Te0[0].
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  while (b) {
    if (b & 1) p ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return p;
}

constexpr uint8_t ginv(uint8_t a) {
  if (a == 0) return 0;
  // a^254 = a^-1 in GF(2^8).
  uint8_t r = 1, base = a;
  // Square-and-multiply: 254 has every bit but the lowest set, so r collects the powers 2 + 4 + 8
  // + 16 + 32 + 64 + 128 = 254.
  for (int e = 254; e; e >>= 1) {
    if (e & 1) r = gmul(r, base);
    base = gmul(base, base);
  }
  return r;
}

constexpr uint8_t rotl8(uint8_t x, int n) { return uint8_t((x << n) | (x >> (8 - n))); }

constexpr std::array<uint8_t, 256> make_sbox() {
  std::array<uint8_t, 256> s{};
  for (int i = 0; i < 256; ++i) {
    const uint8_t b = ginv(uint8_t(i));
    // The affine step of the S-box. For i = 1 the inverse is 1, the five rotations XOR to 0x1F,
    // and 0x1F ^ 0x63 = 0x7C.
    s[size_t(i)] = uint8_t(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
  }
  return s;
}

constexpr std::array<uint8_t, 256> kSbox = make_sbox();

constexpr std::array<uint8_t, 256> make_inv_sbox() {
  std::array<uint8_t, 256> s{};
  // Fills the whole table only because the S-box is a permutation.
  for (int i = 0; i < 256; ++i) s[kSbox[size_t(i)]] = uint8_t(i);
  return s;
}

constexpr std::array<uint8_t, 256> kInvSbox = make_inv_sbox();

constexpr uint32_t word(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}
// n must be 1 to 3: with 0 the left shift would be by 32 bits, which is undefined, so the table
// builders test rot first.
constexpr uint32_t ror8(uint32_t w, int n) { return (w >> (8 * n)) | (w << (32 - 8 * n)); }

// Te0[x] = {2s, s, s, 3s}; Te1..Te3 its byte rotations; Te4[x] = {s, s, s, s}.
constexpr Table make_te(int rot) {
  Table t{};
  for (int i = 0; i < 256; ++i) {
    const uint8_t s = kSbox[size_t(i)];
    // One entry joins the S-box lookup with a MixColumns column, so a round needs just four
    // lookups and XORs per output word.
    const uint32_t w = word(gmul(s, 2), s, s, gmul(s, 3));
    t[size_t(i)] = rot ? ror8(w, rot) : w;
  }
  return t;
}
constexpr Table make_te4() {
  Table t{};
  // Copies the byte into the four positions, 0x63 to 0x63636363, so that a mask can pick it
  // wherever it is needed.
  for (int i = 0; i < 256; ++i) t[size_t(i)] = kSbox[size_t(i)] * 0x01010101u;
  return t;
}
// Td0[x] = {14s', 9s', 13s', 11s'} with s' the inverse S-box.
constexpr Table make_td(int rot) {
  Table t{};
  for (int i = 0; i < 256; ++i) {
    const uint8_t s = kInvSbox[size_t(i)];
    const uint32_t w = word(gmul(s, 14), gmul(s, 9), gmul(s, 13), gmul(s, 11));
    t[size_t(i)] = rot ? ror8(w, rot) : w;
  }
  return t;
}
constexpr Table make_td4() {
  Table t{};
  for (int i = 0; i < 256; ++i) t[size_t(i)] = kInvSbox[size_t(i)] * 0x01010101u;
  return t;
}

constexpr Table Te0 = make_te(0), Te1 = make_te(1), Te2 = make_te(2), Te3 = make_te(3);
constexpr Table Te4 = make_te4();
constexpr Table Td0 = make_td(0), Td1 = make_td(1), Td2 = make_td(2), Td3 = make_td(3);
constexpr Table Td4 = make_td4();

// Known AES values: a slip in the field arithmetic or the table layout stops the build here.
static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xED && kInvSbox[0x63] == 0x00);
static_assert(Te0[0] == 0xC66363A5u && Td0[0] == 0x51F4A750u);

// Successive powers of x in the top byte; after 0x80 the reduction gives 0x1B, then 0x36.
constexpr uint32_t kRcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                                0x20000000, 0x40000000, 0x80000000, 0x1B000000, 0x36000000};

uint32_t get_u32(const uint8_t* p) { return word(p[0], p[1], p[2], p[3]); }
void put_u32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
constexpr uint8_t b0(uint32_t w) { return uint8_t(w >> 24); }
constexpr uint8_t b1(uint32_t w) { return uint8_t(w >> 16); }
constexpr uint8_t b2(uint32_t w) { return uint8_t(w >> 8); }
constexpr uint8_t b3(uint32_t w) { return uint8_t(w); }

void wipe(void* p, size_t n) {
  // Volatile stores cannot be dropped as dead writes, as a memset of a buffer about to go out of
  // scope could be.
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}

bool arguments_ok(const uint8_t* in, const uint8_t* out, int32_t len, const uint8_t* key) {
  if (!in || !out || !key || len < 1 || len % 16 != 0) {
    VX_LOGE_CODE(kTag, VX_ERROR_INVALID);
    return false;
  }
  return true;
}

}  // namespace

int rijndaelKeySetupEnc(uint32_t* rk, const uint8_t key[16]) {
  for (int i = 0; i < 4; ++i) rk[i] = get_u32(key + 4 * i);
  // Each pass derives four words from the four before, so ten passes fill rk[4] to rk[43]; rk
  // needs room for 44 words.
  for (int i = 0; i < kRounds; ++i, rk += 4) {
    const uint32_t t = rk[3];
    // The masks put the S-box bytes of t back one place to the left, which is RotWord and SubWord
    // in one step.
    rk[4] = rk[0] ^ (Te4[b1(t)] & 0xFF000000u) ^ (Te4[b2(t)] & 0x00FF0000u) ^
            (Te4[b3(t)] & 0x0000FF00u) ^ (Te4[b0(t)] & 0x000000FFu) ^ kRcon[i];
    rk[5] = rk[1] ^ rk[4];
    rk[6] = rk[2] ^ rk[5];
    rk[7] = rk[3] ^ rk[6];
  }
  return kRounds;
}

int rijndaelKeySetupDec(uint32_t* rk, const uint8_t key[16]) {
  const int rounds = rijndaelKeySetupEnc(rk, key);
  // Swaps whole round keys and keeps the word order inside each: 0 with 40, 4 with 36, up to 16
  // with 24; the key at 20 stays.
  for (int i = 0, j = 4 * rounds; i < j; i += 4, j -= 4)
    for (int k = 0; k < 4; ++k) {
      const uint32_t t = rk[i + k];
      rk[i + k] = rk[j + k];
      rk[j + k] = t;
    }
  // Te4 applies the S-box and the Td tables undo it, which leaves InvMixColumns alone. The first
  // and last round keys must stay plain, as no column mixing goes with them.
  for (int r = 1; r < rounds; ++r) {
    uint32_t* w = rk + 4 * r;
    for (int k = 0; k < 4; ++k)
      w[k] = Td0[Te4[b0(w[k])] & 0xFF] ^ Td1[Te4[b1(w[k])] & 0xFF] ^ Td2[Te4[b2(w[k])] & 0xFF] ^
             Td3[Te4[b3(w[k])] & 0xFF];
  }
  return rounds;
}

void rijndaelEncrypt(const uint32_t* rk, int rounds, const uint8_t in[16], uint8_t out[16]) {
  uint32_t s0 = get_u32(in) ^ rk[0], s1 = get_u32(in + 4) ^ rk[1];
  uint32_t s2 = get_u32(in + 8) ^ rk[2], s3 = get_u32(in + 12) ^ rk[3];
  for (int r = 1; r < rounds; ++r) {
    rk += 4;
    // Taking each byte from the next column performs ShiftRows. The t values are needed because
    // all four sums read the old state.
    const uint32_t t0 = Te0[b0(s0)] ^ Te1[b1(s1)] ^ Te2[b2(s2)] ^ Te3[b3(s3)] ^ rk[0];
    const uint32_t t1 = Te0[b0(s1)] ^ Te1[b1(s2)] ^ Te2[b2(s3)] ^ Te3[b3(s0)] ^ rk[1];
    const uint32_t t2 = Te0[b0(s2)] ^ Te1[b1(s3)] ^ Te2[b2(s0)] ^ Te3[b3(s1)] ^ rk[2];
    const uint32_t t3 = Te0[b0(s3)] ^ Te1[b1(s0)] ^ Te2[b2(s1)] ^ Te3[b3(s2)] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  // The last round has no MixColumns, so it takes plain S-box bytes from Te4.
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return (Te4[b0(a)] & 0xFF000000u) ^ (Te4[b1(b)] & 0x00FF0000u) ^ (Te4[b2(c)] & 0x0000FF00u) ^
           (Te4[b3(d)] & 0x000000FFu) ^ k;
  };
  put_u32(out, last(s0, s1, s2, s3, rk[0]));
  put_u32(out + 4, last(s1, s2, s3, s0, rk[1]));
  put_u32(out + 8, last(s2, s3, s0, s1, rk[2]));
  put_u32(out + 12, last(s3, s0, s1, s2, rk[3]));
}

void rijndaelDecrypt(const uint32_t* rk, int rounds, const uint8_t in[16], uint8_t out[16]) {
  uint32_t s0 = get_u32(in) ^ rk[0], s1 = get_u32(in + 4) ^ rk[1];
  uint32_t s2 = get_u32(in + 8) ^ rk[2], s3 = get_u32(in + 12) ^ rk[3];
  for (int r = 1; r < rounds; ++r) {
    rk += 4;
    // The columns step the opposite way from encryption, s0, s3, s2, s1, which performs
    // InvShiftRows.
    const uint32_t t0 = Td0[b0(s0)] ^ Td1[b1(s3)] ^ Td2[b2(s2)] ^ Td3[b3(s1)] ^ rk[0];
    const uint32_t t1 = Td0[b0(s1)] ^ Td1[b1(s0)] ^ Td2[b2(s3)] ^ Td3[b3(s2)] ^ rk[1];
    const uint32_t t2 = Td0[b0(s2)] ^ Td1[b1(s1)] ^ Td2[b2(s0)] ^ Td3[b3(s3)] ^ rk[2];
    const uint32_t t3 = Td0[b0(s3)] ^ Td1[b1(s2)] ^ Td2[b2(s1)] ^ Td3[b3(s0)] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return (Td4[b0(a)] & 0xFF000000u) ^ (Td4[b1(b)] & 0x00FF0000u) ^ (Td4[b2(c)] & 0x0000FF00u) ^
           (Td4[b3(d)] & 0x000000FFu) ^ k;
  };
  put_u32(out, last(s0, s3, s2, s1, rk[0]));
  put_u32(out + 4, last(s1, s0, s3, s2, rk[1]));
  put_u32(out + 8, last(s2, s1, s0, s3, rk[2]));
  put_u32(out + 12, last(s3, s2, s1, s0, rk[3]));
}

// Blocks are independent (ECB); in and out may be the same buffer.
int vx_aes_encrypt(const uint8_t* in, uint8_t* out, int32_t len, const uint8_t key[16]) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  if (!arguments_ok(in, out, len, key)) return VX_ERROR_INVALID;
  uint32_t rk[kScheduleWords];
  memset(rk, 0, sizeof rk);
  const int rounds = rijndaelKeySetupEnc(rk, key);
  for (int32_t off = 0; off < len; off += 16) rijndaelEncrypt(rk, rounds, in + off, out + off);
  // The schedule contains the key itself, in its first four words here and in words 40 to 43 after
  // rijndaelKeySetupDec.
  wipe(rk, sizeof rk);
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return 0;
}

int vx_aes_decrypt(const uint8_t* in, uint8_t* out, int32_t len, const uint8_t key[16]) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  if (!arguments_ok(in, out, len, key)) return VX_ERROR_INVALID;
  uint32_t rk[kScheduleWords];
  memset(rk, 0, sizeof rk);
  const int rounds = rijndaelKeySetupDec(rk, key);
  for (int32_t off = 0; off < len; off += 16) rijndaelDecrypt(rk, rounds, in + off, out + off);
  wipe(rk, sizeof rk);
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return 0;
}
