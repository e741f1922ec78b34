// Signing the authentication token through the platform's crypto calls,
// random bytes and the keymaster key.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "kxcrypto/sha256.h"
#include "tfp_crypto.h"

namespace {

// These tests sign a fixed authentication token with a known key and compare the result with a
// second HMAC implementation and a precomputed value. The fixture loads the key into the simulated
// keymaster, and token bytes pass from unhex through unpacking, signing and packing back to bytes.
// Faults planted in the simulated platform then show which code, log text and MAC each failure
// leaves. That platform state and the log outlive a single call, so the fixture resets around each
// test and the loops clear what they compare.
std::vector<uint8_t> unhex(const char* s) {
  std::vector<uint8_t> v;
  for (; s[0] && s[1]; s += 2) v.push_back(uint8_t(std::stoi(std::string(s, 2), nullptr, 16)));
  return v;
}

// HMAC-SHA256 (RFC 2104) on the crypto core's SHA-256, independent of the
// platform's OpenSSL; keys up to one block.
std::vector<uint8_t> reference_hmac(const std::vector<uint8_t>& key, const uint8_t* msg, size_t n) {
  uint8_t ipad[64], opad[64];
  for (size_t i = 0; i < 64; ++i) {
    // Short keys are padded with zeros to the 64-byte block. A key over 64 bytes would be cut off
    // here, where RFC 2104 hashes it first, hence the one-block limit.
    const uint8_t k = i < key.size() ? key[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  psDigestContext_t md;
  uint8_t inner[32], outer[32];
  psSha256Init(&md);
  psSha256Update(&md, ipad, 64);
  psSha256Update(&md, msg, uint32_t(n));
  psSha256Final(&md, inner);
  psSha256Init(&md);
  psSha256Update(&md, opad, 64);
  psSha256Update(&md, inner, 32);
  psSha256Final(&md, outer);
  return std::vector<uint8_t>(outer, outer + 32);
}

class Token : public fp_server_test::StorageAndLog {
 protected:
  void SetUp() override {
    StorageAndLog::SetUp();
    teehost::cp_reset();
    teehost::keymaster_reset();
    // gtest builds a new fixture object for each test, so key starts empty and ends as exactly the
    // 32 bytes 0x00 to 0x1F.
    for (int i = 0; i < 32; ++i) key.push_back(uint8_t(i));
    teehost::set_hmac_key(key);
  }
  void TearDown() override {
    teehost::cp_reset();
    teehost::keymaster_reset();
    StorageAndLog::TearDown();
  }
  // The 37 signed bytes of the fixture, then a stale MAC of 0xEE.
  std::vector<uint8_t> token_bytes() const {
    std::vector<uint8_t> b = unhex(
        "00"                  // version
        "0807060504030201"    // challenge
        "1111111111111111"    // user_id
        "2222222222222222"    // authenticator_id
        "00000002"            // authenticator_type (network order)
        "0000000012345678");  // timestamp (big-endian)
    // The fields add up to 1 + 8 + 8 + 8 + 4 + 8 = 37 bytes; resize fills only what follows. The
    // nonzero filler lets a test tell a MAC that was written or zeroed from one left alone.
    b.resize(HW_AUTH_TOKEN_SIZE, 0xEE);
    return b;
  }
  std::vector<uint8_t> key;
};

TEST_F(Token, SerialiserKeepsThePackedOrder) {
  const std::vector<uint8_t> b = token_bytes();
  hw_auth_token_t t;
  hw_auth_token_unpack(b.data(), &t);
  EXPECT_EQ(t.version, 0);
  EXPECT_EQ(t.challenge, 0x0102030405060708ull);
  EXPECT_EQ(t.user_id, 0x1111111111111111ull);
  // Unpacking copies bytes without swapping them: the network-order 00 00 00 02 reads as
  // 0x02000000 on a little-endian machine, and the timestamp below is reversed in the same way.
  EXPECT_EQ(t.authenticator_type, 0x02000000u);
  EXPECT_EQ(t.timestamp, 0x7856341200000000ull);
  uint8_t out[HW_AUTH_TOKEN_SIZE];
  hw_auth_token_pack(&t, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + HW_AUTH_TOKEN_SIZE), b);
}

TEST_F(Token, SignedTokenMatchesIndependentHmacs) {
  std::vector<uint8_t> b = token_bytes();
  hw_auth_token_t t;
  hw_auth_token_unpack(b.data(), &t);
  ASSERT_EQ(tfp_sign_auth_token(&t), 0);
  const std::vector<uint8_t> mac(t.hmac, t.hmac + 32);
  // Computed with Python's hmac module.
  EXPECT_EQ(mac, unhex("814ad2e3a164d33e20f7bde998661f8be3d7895e8ab66b19a9e1f23fdf123500"));
  // Signing wrote only to t, so b still holds the original input and can feed the second
  // computation.
  EXPECT_EQ(mac, reference_hmac(key, b.data(), HW_AUTH_TOKEN_SIGNED_SIZE));
  uint8_t out[HW_AUTH_TOKEN_SIZE];
  hw_auth_token_pack(&t, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 37), std::vector<uint8_t>(b.begin(), b.begin() + 37));
  // Equality instead of a search: a successful signing may log nothing besides this text.
  EXPECT_EQ(log_text(), "fp get hmac key success");
  EXPECT_EQ(teehost::cp_open_contexts(), 0u);
}

TEST_F(Token, FailedSigningLeavesAZeroMacAndReportsIt) {
  struct {
    const char* what;
    std::function<void()> fault;
    // A keymaster failure is reported as -1 and its own code (-9) shows up only in the log, while
    // the codes of the crypto calls are returned unchanged.
    int want;
    const char* logged;
  } cases[] = {
      {"key", [] { teehost::set_hmac_key_failure(-9); }, -1,
       "fp get hmac key has failed with code: -9"},
      {"mac", [] { teehost::cp_fail_call(teehost::CpCall::McFinish, 1, -77); }, -77,
       "call kx_pf_cp_mc_finish failed !!! ret = -77"},
      {"close after the mac", [] { teehost::cp_fail_call(teehost::CpCall::Close, 1, -78); }, -78,
       "call kx_pf_cp_close failed !!! ret = -78"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs a working key again; if the key failure of the first row persisted, the later
    // rows would return -1 before reaching their own fault.
    teehost::keymaster_reset();
    teehost::set_hmac_key(key);
    memset(log.data(), 0, log.size());
    c.fault();
    std::vector<uint8_t> b = token_bytes();
    hw_auth_token_t t;
    hw_auth_token_unpack(b.data(), &t);
    EXPECT_EQ(tfp_sign_auth_token(&t), c.want);
    // The 0xEE filler must be gone too, so the field is cleared on failure, even in the last row,
    // where the MAC was finished before the close failed.
    EXPECT_EQ(std::vector<uint8_t>(t.hmac, t.hmac + 32), std::vector<uint8_t>(32, 0));
    EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
  }
}

// Each of the five platform calls failing gives its own code and log line,
// and no context stays open.
TEST_F(Token, EachFailingCallOfTheMacIsAnswered) {
  struct {
    teehost::CpCall call;
    const char* logged;
  } cases[] = {
      {teehost::CpCall::Open, "call kx_pf_cp_open failed !!! ret = -101"},
      {teehost::CpCall::McStart, "call kx_pf_cp_mc_starts failed !!! ret = -102"},
      {teehost::CpCall::McUpdate, "call kx_pf_cp_mc_update failed !!! ret = -103"},
      {teehost::CpCall::McFinish, "call kx_pf_cp_mc_finish failed !!! ret = -104"},
      {teehost::CpCall::Close, "call kx_pf_cp_close failed !!! ret = -105"},
  };
  // The code drops by one per row and the expected texts spell it out, so the rows must stay in
  // this order: Open gets -101, Close gets -105.
  int code = -101;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    memset(log.data(), 0, log.size());
    teehost::cp_fail_call(c.call, 1, code);
    uint8_t mac[32];
    EXPECT_EQ(fp_hmac_sha256(reinterpret_cast<const uint8_t*>("msg"), 3, key.data(), 32, mac),
              code);
    EXPECT_EQ(log_text(), c.logged);
    EXPECT_EQ(teehost::cp_open_contexts(), 0u);
    --code;
  }
  // No reset comes before this call: it succeeds only if each planted fault was used up by its own
  // row.
  uint8_t mac[32];
  EXPECT_EQ(fp_hmac_sha256(reinterpret_cast<const uint8_t*>("msg"), 3, key.data(), 32, mac), 0);
  EXPECT_EQ(std::vector<uint8_t>(mac, mac + 32),
            reference_hmac(key, reinterpret_cast<const uint8_t*>("msg"), 3));
}

TEST_F(Token, RandomBytesComeFromThePlatform) {
  uint8_t buf[6] = {};
  teehost::cp_fix_random({0xA5});
  EXPECT_EQ(fp_secure_random(buf, sizeof buf), 0);
  // The buffer starts as zeros, so the AND gives 0xA5 only if both the first and the last byte
  // were written.
  EXPECT_EQ(buf[0] & buf[5], 0xA5);
  teehost::cp_fail_call(teehost::CpCall::Open, 1, -12);
  EXPECT_EQ(fp_secure_random(buf, sizeof buf), -12);
  // Here the context is already open when the call fails, so the count of 0 below also proves that
  // the error path closes it.
  teehost::cp_fail_call(teehost::CpCall::RdRandom, 1, -13);
  EXPECT_EQ(fp_secure_random(buf, sizeof buf), -13);
  EXPECT_EQ(teehost::cp_open_contexts(), 0u);
}

}  // namespace
