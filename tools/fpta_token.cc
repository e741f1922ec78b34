/*
 * Builds the token sent with an authentication request and judges the one that comes back.
 * check_token splits the reply by its fixed layout, compares challenge and type, then recomputes
 * the HMAC with hmac_sha256 over the raw leading bytes, so the signature is judged on the bytes as
 * received and not on the parsed fields. read_device_key can supply the key, and
 * token_verdict_line turns the outcome into text. Nothing is kept between calls.
 */
#include "fpta_token.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kxcrypto/sha256.h"

namespace fpclient {
namespace {

constexpr size_t kBlock = 64;

uint64_t rd_le64(const uint8_t* p) {
  uint64_t v = 0;
  // Starts at the highest address, so the first byte ends up least significant: 34 12 followed by
  // six zeros reads as 0x1234.
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
uint64_t rd_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
uint32_t rd_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Hashes two pieces as one message, which lets the HMAC put a pad block before its data without a
// joined buffer. The second piece may be null when its length is 0.
Digest sha256_of(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) {
  psDigestContext_t md;
  psSha256Init(&md);
  psSha256Update(&md, a, uint32_t(na));
  // Data longer than 4 GiB is not provided for; the callers pass a few bytes.
  if (nb) psSha256Update(&md, b, uint32_t(nb));
  Digest out{};
  psSha256Final(&md, out.data());
  return out;
}

bool all_zero(const uint8_t* p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

// Compares without an early exit.
bool same(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= uint8_t(a[i] ^ b[i]);
  return acc == 0;
}

}  // namespace

Digest hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* data, size_t len) {
  uint8_t k[kBlock] = {};
  // A short key keeps the zeros of k behind it, and a key of exactly 64 bytes is used as it
  // stands; one of 65 bytes becomes its 32-byte digest followed by 32 zeros.
  if (key_len > kBlock) {
    const Digest hk = sha256_of(key, key_len, nullptr, 0);
    memcpy(k, hk.data(), hk.size());
  } else if (key_len) {
    memcpy(k, key, key_len);
  }
  uint8_t ipad[kBlock], opad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = uint8_t(k[i] ^ 0x36);
    opad[i] = uint8_t(k[i] ^ 0x5c);
  }
  const Digest inner = sha256_of(ipad, kBlock, data, len);
  const Digest out = sha256_of(opad, kBlock, inner.data(), inner.size());
  memset(k, 0, sizeof k);
  memset(ipad, 0, sizeof ipad);
  memset(opad, 0, sizeof opad);
  return out;
}

std::optional<Token> parse_token(const uint8_t* p, size_t n) {
  if (!p || n < kTokenSize) return std::nullopt;
  Token t;
  t.version = p[0];
  t.challenge = rd_le64(p + 1);
  t.user_id = rd_le64(p + 9);
  t.authenticator_id = rd_le64(p + 17);
  t.authenticator_type = rd_be32(p + 25);
  t.timestamp = rd_be64(p + 29);
  memcpy(t.hmac.data(), p + 37, t.hmac.size());
  return t;
}

std::vector<uint8_t> request_token(uint64_t challenge) {
  std::vector<uint8_t> t(kTokenSize, 0);
  // Byte 0 stays the version 0, so the challenge fills bytes 1 to 8, lowest byte first, matching
  // rd_le64 in parse_token.
  for (int i = 0; i < 8; ++i) t[size_t(1 + i)] = uint8_t(challenge >> (8 * i));
  return t;
}

TokenVerdict check_token(const uint8_t* token, size_t n, uint64_t challenge, const uint8_t* key,
                         size_t key_len) {
  const std::optional<Token> t = parse_token(token, n);
  if (!t) return TokenVerdict::short_token;
  // The first failing check decides: a token with a wrong challenge and an all-zero HMAC is
  // reported as bad_challenge, and a missing key matters only once the HMAC is known to be
  // non-zero.
  if (t->challenge != challenge) return TokenVerdict::bad_challenge;
  if (t->authenticator_type != kTokenTypeFingerprint) return TokenVerdict::bad_type;
  if (all_zero(t->hmac.data(), t->hmac.size())) return TokenVerdict::not_signed;
  if (!key) return TokenVerdict::no_key;
  const Digest want = hmac_sha256(key, key_len, token, kTokenSignedBytes);
  return same(want.data(), t->hmac.data(), want.size()) ? TokenVerdict::verified
                                                        : TokenVerdict::mismatch;
}

std::string token_verdict_line(TokenVerdict v, const uint8_t* token, size_t n) {
  switch (v) {
    case TokenVerdict::verified: return "token: HMAC verified";
    case TokenVerdict::not_signed: return "token: not signed";
    case TokenVerdict::mismatch: return "token: HMAC mismatch";
    case TokenVerdict::no_key: return "token: no device key to check the HMAC with";
    case TokenVerdict::bad_challenge: return "token: challenge not echoed";
    case TokenVerdict::bad_type: {
      const std::optional<Token> t = parse_token(token, n);
      char line[64];
      snprintf(line, sizeof line, "token: authenticator type %u, not 2",
               t ? t->authenticator_type : 0u);
      return line;
    }
    case TokenVerdict::short_token: return "token: too short";
  }
  return "token: ?";
}

std::optional<std::vector<uint8_t>> read_device_key(const std::string& device_dir) {
  const std::string path = device_dir + "/keymaster_hmac.key";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::vector<uint8_t> key(32);
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 32;
  size_t got = 0;
  while (ok && got < key.size()) {
    const ssize_t r = ::read(fd, key.data() + got, key.size() - got);
    if (r < 0 && errno == EINTR) continue;
    // End of file before 32 bytes means the file shrank after fstat, so the key is refused rather
    // than returned with zeros at its end.
    if (r <= 0) ok = false;
    else got += size_t(r);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return key;
}

}  // namespace fpclient
