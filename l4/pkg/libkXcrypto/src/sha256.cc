// SHA-256 (FIPS 180-4) with the library's init/update/final interface.

#include "kxcrypto/sha256.h"

#include <cstdio>
#include <cstring>

#include "kxcrypto/corelib.h"

namespace {

// Computes SHA-256 incrementally in a context the caller owns. Init loads the starting state,
// Update compresses whole 64-byte blocks and keeps the remainder in the block buffer, and Final
// pads, writes the digest and wipes the context. The bit length counts only compressed blocks
// until Final adds the buffered bytes. Between calls curlen stays within 0-63, and both Update and
// Final refuse a context that breaks this. Calls must run Init, Update any number of times, then
// Final, with a new Init before the context is used again.
static_assert(sizeof(psSha256_t) == 108);
// Final wipes through raw, so raw has to span the whole union.
static_assert(sizeof(psDigestContext_t) == PS_DIGEST_CONTEXT_SIZE);

// One constant per round, indexed by t in compress; the order is part of the algorithm.
constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must lie in 1-31, since a count of 0 would shift left by 32, which is undefined. The counts
// used here run from 2 to 25.
inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_be32(const uint8_t* p) {
  // The bytes are widened before the shift because a plain uint8_t promotes to int, where a shift
  // by 24 can reach the sign bit. Bytes 01 02 03 04 give 0x01020304 on either byte order and at
  // any alignment.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The SHA-256 block function over one 64-byte block.
void compress(psSha256_t* s, const uint8_t* block) {
  uint32_t w[64];
  for (int t = 0; t < 16; ++t) w[t] = load_be32(block + 4 * t);
  // Expands the 16 message words to 64. Each new word needs the ones 2, 7, 15 and 16 places back,
  // so the loop must run upwards. Sums wrap modulo 2^32 as the algorithm requires.
  for (int t = 16; t < 64; ++t) {
    uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint32_t a = s->state[0], b = s->state[1], c = s->state[2], d = s->state[3];
  uint32_t e = s->state[4], f = s->state[5], g = s->state[6], h = s->state[7];
  for (int t = 0; t < 64; ++t) {
    uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    uint32_t ch = (e & f) ^ (~e & g);
    uint32_t t1 = h + S1 + ch + kRoundConstants[t] + w[t];
    uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = S0 + maj;
    // The variables move from h down to a so that each is read before it is overwritten; e takes
    // the old d plus t1 before d is replaced.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The rounds' result is added to the previous state, not stored over it, which chains this block
  // to the ones before.
  s->state[0] += a;
  s->state[1] += b;
  s->state[2] += c;
  s->state[3] += d;
  s->state[4] += e;
  s->state[5] += f;
  s->state[6] += g;
  s->state[7] += h;
}

void add_bits(psSha256_t* s, uint32_t bits) {
  uint32_t lo = s->length_lo + bits;
  // An unsigned sum that wrapped is smaller than the old value, which signals the carry:
  // 0xFFFFFE00 + 512 gives 0 and raises length_hi by one.
  if (lo < s->length_lo) ++s->length_hi;
  s->length_lo = lo;
}

}  // namespace

extern "C" void psSha256Init(psDigestContext_t* md) {
  if (md == nullptr) {
    psAssertFailed(__FILE__, __LINE__, "md != NULL");
    return;
  }
  psSha256_t* s = &md->sha256;
  s->length_lo = 0;
  s->length_hi = 0;
  std::memcpy(s->state, kInitialState, sizeof kInitialState);
  // The block buffer needs no clearing: curlen says how many of its bytes count, and later writes
  // fill it before it is compressed.
  s->curlen = 0;
}

extern "C" void psSha256Update(psDigestContext_t* md, const uint8_t* buf, uint32_t len) {
  if (md == nullptr) {
    psAssertFailed(__FILE__, __LINE__, "md != NULL");
    return;
  }
  if (buf == nullptr) {
    psAssertFailed(__FILE__, __LINE__, "buf != NULL");
    return;
  }
  psSha256_t* s = &md->sha256;
  // A corrupted fill count would make the copy below run past the block
  // buffer; leave such a context alone, so that the final reports it.
  if (s->curlen > 63) return;
  while (len > 0) {
    // Blocks are compressed straight from the input only while nothing is buffered, since waiting
    // bytes come earlier in the message. For 100 bytes on a fresh context, 64 go this way and 36
    // are buffered.
    if (s->curlen == 0 && len >= 64) {
      compress(s, buf);
      add_bits(s, 512);
      buf += 64;
      len -= 64;
    } else {
      uint32_t n = 64 - s->curlen;
      if (n > len) n = len;
      std::memcpy(s->buf + s->curlen, buf, n);
      s->curlen += n;
      buf += n;
      len -= n;
      // A full buffer is compressed at once, so curlen never stays at 64 and Final has room for
      // its marker byte.
      if (s->curlen == 64) {
        compress(s, s->buf);
        add_bits(s, 512);
        s->curlen = 0;
      }
    }
  }
}

extern "C" int32_t psSha256Final(psDigestContext_t* md, uint8_t hash[SHA256_HASH_SIZE]) {
  if (md == nullptr) {
    psAssertFailed(__FILE__, __LINE__, "md != NULL");
    return PS_ARG_FAIL;
  }
  if (hash == nullptr) {
    psAssertFailed(__FILE__, __LINE__, "hash != NULL");
    return PS_ARG_FAIL;
  }
  psSha256_t* s = &md->sha256;
  if (s->curlen > 63) {
    std::fputs("psSha256Final error\n", stdout);
    return PS_ARG_FAIL;
  }
  // The buffered bytes are counted before padding moves curlen, so the padding does not enter the
  // message length.
  add_bits(s, s->curlen * 8);
  s->buf[s->curlen++] = 0x80;
  // The 8-byte length must fit behind the marker. With 55 buffered bytes curlen is now 56 and one
  // block is enough; with 56 it is 57, so this block is zero-filled and compressed and the length
  // goes into another.
  if (s->curlen > 56) {
    while (s->curlen < 64) s->buf[s->curlen++] = 0;
    compress(s, s->buf);
    s->curlen = 0;
  }
  while (s->curlen < 56) s->buf[s->curlen++] = 0;
  // The length is stored as one big-endian 64-bit number, high word first. For a 3-byte message it
  // is 24 bits, so the last byte of the block is 0x18.
  store_be32(s->buf + 56, s->length_hi);
  store_be32(s->buf + 60, s->length_lo);
  compress(s, s->buf);
  for (int i = 0; i < 8; ++i) store_be32(hash + 4 * i, s->state[i]);
  // The wipe comes after the digest is written out, because s points into the same memory.
  psBoundedFill(md->raw, sizeof md->raw, 0, sizeof md->raw);
  return SHA256_HASH_SIZE;
}
