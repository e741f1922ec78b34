// The client's HMAC-SHA256 and its check of the authentication token.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fpta_token.h"
#include "fpta_road.h"

namespace {

using namespace fpclient;

// Takes two digits at a time, so "0a1" gives the single byte 0x0a and a trailing odd digit is
// dropped. The test i + 1 < size also keeps the empty string out of the loop, where size - 1 would
// wrap around.
std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
  return b;
}

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Turns a digest into text, so comparisons against the expected strings print readable values when
// they fail.
std::string hex(const Digest& d) { return hex_string(d.data(), d.size()); }

// An independent reference: the tests sign and compare with this, so an error in hmac_sha256 can't
// hide by appearing on both sides.
Digest openssl_hmac(const std::vector<uint8_t>& key, const uint8_t* data, size_t n) {
  Digest out{};
  unsigned int len = 0;
  // An empty vector's data() may be null. This byte gives HMAC a valid pointer for an empty key or
  // message; it goes with a length of 0, so its value doesn't enter the result.
  static const uint8_t kNone[1] = {0};
  HMAC(EVP_sha256(), key.empty() ? kNone : key.data(), int(key.size()), n ? data : kNone, n,
       out.data(), &len);
  EXPECT_EQ(len, 32u);
  return out;
}

// RFC 4231 test cases 1, 2 and 6 (the last with a key longer than a block).
TEST(ClientHmac, Rfc4231Cases) {
  struct Case {
    std::vector<uint8_t> key, data;
    const char* mac;
  };
  const Case cases[] = {
      {std::vector<uint8_t>(20, 0x0b), bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes("Jefe"), bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<uint8_t>(131, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  // The comparison is on text, so hex() has to produce lower-case digits without separators, as in
  // the table.
  for (const Case& c : cases)
    EXPECT_EQ(hex(hmac_sha256(c.key.data(), c.key.size(), c.data.data(), c.data.size())), c.mac);
}

// Key and data lengths around the block size and the padding boundaries,
// against the platform's HMAC library.
TEST(ClientHmac, AgreesWithAnotherImplementation) {
  // HMAC-SHA256 works on a 64-byte block. Keys up to 64 bytes are zero-padded to it, longer ones
  // are hashed first, so 63, 64 and 65 straddle the switch.
  for (size_t kl : {0u, 1u, 32u, 63u, 64u, 65u, 200u}) {
    // SHA-256 padding needs 9 bytes, and the inner hash already has one 64-byte key block in
    // front. With 55 data bytes, 64 + 55 + 9 = 128 fills two blocks exactly; with 56 a third is
    // needed. 119 and 120 repeat this one block further on.
    for (size_t dl : {0u, 1u, 37u, 55u, 56u, 64u, 119u, 120u, 300u}) {
      std::vector<uint8_t> key(kl), data(dl);
      // Multiplying by an odd number gives 256 different bytes before the pattern repeats, so a
      // skipped or swapped byte changes the digest.
      for (size_t i = 0; i < kl; ++i) key[i] = uint8_t(i * 7 + 1);
      for (size_t i = 0; i < dl; ++i) data[i] = uint8_t(i * 13 + 5);
      EXPECT_EQ(hex(hmac_sha256(key.data(), kl, data.data(), dl)), hex(openssl_hmac(key, data.data(), dl)))
          << "key " << kl << " data " << dl;
    }
  }
}

// All eight bytes differ, so a reader that takes them in the wrong order gets a different number.
// Little-endian puts 0xef first.
constexpr uint64_t kChallenge = 0x0123456789abcdefull;

// A token as the TA returns it after a match at 12.345 s, written out byte by
// byte: version 0, the challenge little-endian, user id 1, authenticator id
// 2, type 2 and the timestamp big-endian, then the HMAC of bytes 0 to 36.
std::vector<uint8_t> signed_token(const std::vector<uint8_t>& key) {
  // The byte orders are mixed: the ids have their 1 and 2 in the first byte, the type and
  // timestamp have their low byte last. 0x3039 is 12345 milliseconds.
  std::vector<uint8_t> t = unhex(
      "00"                   // version
      "efcdab8967452301"     // challenge
      "0100000000000000"     // user id
      "0200000000000000"     // authenticator id
      "00000002"             // type
      "0000000000003039");   // timestamp
  EXPECT_EQ(t.size(), 37u);
  // The MAC has to be taken while t holds just the 37 bytes it covers. Appending its 32 bytes then
  // gives 69, the full token size.
  const Digest mac = openssl_hmac(key, t.data(), t.size());
  t.insert(t.end(), mac.begin(), mac.end());
  return t;
}

// 32 bytes running from 0xA0 to 0xBF, the same on each call, so separate tests can sign and check
// with equal keys.
std::vector<uint8_t> test_key() {
  std::vector<uint8_t> k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0xA0 + i);
  return k;
}

TEST(ClientToken, ParsesTheFields) {
  const std::vector<uint8_t> t = signed_token(test_key());
  ASSERT_EQ(t.size(), kTokenSize);
  const std::optional<Token> p = parse_token(t.data(), t.size());
  // Stops the test here on an empty result, since the lines below dereference the optional.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, 0);
  EXPECT_EQ(p->challenge, kChallenge);
  EXPECT_EQ(p->user_id, 1u);
  EXPECT_EQ(p->authenticator_id, 2u);
  EXPECT_EQ(p->authenticator_type, 2u);
  EXPECT_EQ(p->timestamp, 12345u);
  // One byte short is enough for refusal: the parser wants the whole token, even though the fields
  // read above end at byte 36.
  EXPECT_FALSE(parse_token(t.data(), t.size() - 1));
  // The request carries the challenge in the same place.
  const std::vector<uint8_t> req = request_token(kChallenge);
  ASSERT_EQ(req.size(), kTokenSize);
  // Compares bytes 1 to 8, the challenge. A TA can thus copy the request and fill in the rest, and
  // the version byte before it is 0 in both.
  EXPECT_TRUE(std::equal(req.begin() + 1, req.begin() + 9, t.begin() + 1));
  EXPECT_EQ(req[0], 0);
  // Beyond version and challenge the request is blank: 69 - 9 = 60 zero bytes.
  EXPECT_EQ(std::count(req.begin() + 9, req.end(), 0), long(kTokenSize - 9));
}

TEST(ClientToken, Verdicts) {
  const std::vector<uint8_t> key = test_key();
  const std::vector<uint8_t> good = signed_token(key);
  std::vector<uint8_t> unsigned_tok = good;
  // 1 + 8 + 8 + 8 + 4 = 29, so bytes 0 to 28, up to and including the type, survive. The second
  // resize adds 40 zero bytes for the timestamp and the HMAC.
  unsigned_tok.resize(29);  // no time, no HMAC
  unsigned_tok.resize(kTokenSize, 0);
  std::vector<uint8_t> type3 = good;
  // Byte 28 is the low byte of the big-endian type. The HMAC isn't renewed, so it no longer fits
  // either; the expected bad_type shows that the type is reported ahead of a mismatch.
  type3[28] = 3;
  std::vector<uint8_t> other_key = key;
  other_key[0] ^= 1;
  struct Case {
    const char* what;
    std::vector<uint8_t> token;
    uint64_t challenge;
    // A pointer, so that null can stand for a client without a device key.
    const std::vector<uint8_t>* key;
    TokenVerdict want;
    const char* line;
  };
  // The rows also fix the precedence of verdicts: an unsigned token is reported as not signed
  // whether or not a key is there, and no_key appears just for a token that does carry an HMAC.
  const Case cases[] = {
      {"signed", good, kChallenge, &key, TokenVerdict::verified, "token: HMAC verified"},
      {"not signed", unsigned_tok, kChallenge, &key, TokenVerdict::not_signed, "token: not signed"},
      {"not signed, no key", unsigned_tok, kChallenge, nullptr, TokenVerdict::not_signed,
       "token: not signed"},
      {"other key", good, kChallenge, &other_key, TokenVerdict::mismatch, "token: HMAC mismatch"},
      {"no key", good, kChallenge, nullptr, TokenVerdict::no_key,
       "token: no device key to check the HMAC with"},
      {"other challenge", good, kChallenge + 1, &key, TokenVerdict::bad_challenge,
       "token: challenge not echoed"},
      {"type 3", type3, kChallenge, &key, TokenVerdict::bad_type,
       "token: authenticator type 3, not 2"},
      {"short", std::vector<uint8_t>(good.begin(), good.end() - 1), kChallenge, &key,
       TokenVerdict::short_token, "token: too short"},
  };
  for (const Case& c : cases) {
    const TokenVerdict v = check_token(c.token.data(), c.token.size(), c.challenge,
                                       c.key ? c.key->data() : nullptr, c.key ? c.key->size() : 0);
    EXPECT_EQ(v, c.want) << c.what;
    // The line is built from the verdict and the token's bytes together; the "3" in the type 3 row
    // can come from nowhere but the token.
    EXPECT_EQ(token_verdict_line(v, c.token.data(), c.token.size()), c.line) << c.what;
  }
}

// Whatever single bit of a signed token is flipped, the token is refused.
TEST(ClientToken, AnyFlippedBitIsRefused) {
  const std::vector<uint8_t> key = test_key();
  const std::vector<uint8_t> good = signed_token(key);
  // 69 bytes give 552 positions. Bit 224, for example, is bit 0 of byte 28 and turns type 2 into
  // 3.
  for (size_t bit = 0; bit < good.size() * 8; ++bit) {
    std::vector<uint8_t> t = good;
    t[bit / 8] ^= uint8_t(1u << (bit % 8));
    const TokenVerdict v = check_token(t.data(), t.size(), kChallenge, key.data(), key.size());
    EXPECT_NE(v, TokenVerdict::verified) << "bit " << bit;
    // A damaged signature must not pass for a missing one either, as the two are reported
    // differently.
    EXPECT_NE(v, TokenVerdict::not_signed) << "bit " << bit;
  }
}

}  // namespace
