// The authentication token and the identities behind the payment answers.
#include <string.h>

#include "ta_fixture.h"

namespace {

// HMAC-SHA256 under the key 00 01 .. 1f of the 37 token bytes below,
// computed with Python's hmac module.
constexpr uint8_t kTokenHead[37] = {
    0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x18, 0x17, 0x16, 0x15,
    0x14, 0x13, 0x12, 0x11, 0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21, 0x00,
    0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x39,
};
// Expected at offset 37, right behind the head, which makes 69 bytes of token in all.
constexpr uint8_t kTokenHmac[32] = {
    0x91, 0xc2, 0xe0, 0x3d, 0x5e, 0xe6, 0xd6, 0x7f, 0x8b, 0x1a, 0xf6, 0xc7, 0x7a, 0xc7, 0x5c, 0x24,
    0x77, 0x04, 0x23, 0x06, 0x41, 0x7b, 0x7f, 0x92, 0x89, 0x3b, 0x29, 0xc5, 0x0a, 0x63, 0xcd, 0x0c,
};

// Fixes the two inputs that would otherwise vary, the key and the time, so the signed token can be
// compared byte for byte. The clock's 12345000000 ns are 12345 ms, or 0x3039, the last two bytes
// of kTokenHead.
class TokenTest : public TaTest {
 protected:
  void SetUp() override {
    TaTest::SetUp();
    init();
    std::vector<uint8_t> key(32);
    for (int i = 0; i < 32; ++i) key[size_t(i)] = uint8_t(i);
    teehost::set_hmac_key(key);
    // Uptime 12.345 s.
    l4host::clock::set_virtual(true, 12345000000ull);
  }
  // The token the authentication capture hands over: the client's fields
  // and the fingerprint type, the rest still to be filled.
  std::vector<uint8_t> unsigned_token() {
    // Value-initialised, so the timestamp at bytes 29 to 36 and the HMAC from byte 37 start as
    // zero. In the written form the challenge and both ids are little-endian, while the type and
    // the timestamp are big-endian, as kTokenHead shows.
    hw_auth_token_t t{};
    t.version = 0;
    t.challenge = 0x0102030405060708ull;
    t.user_id = 0x1112131415161718ull;
    t.authenticator_id = 0x2122232425262728ull;
    t.authenticator_type = HW_AUTH_FINGERPRINT;
    std::vector<uint8_t> b(HW_AUTH_TOKEN_SIZE);
    hw_auth_token_write(&t, b.data());
    return b;
  }
  bool logged(const std::string& part) {
    const vx_log_context& c = g_ta_log_context;
    // Parses the used part of the ring in place, without draining it, so several checks can look
    // at the same lines.
    for (auto& r : parse_ring(c.base, size_t(c.size - c.free)))
      if (r.text.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST_F(TokenTest, MatchIsStampedAndSigned) {
  auto token = unsigned_token();
  EXPECT_EQ(vx_pay_set_result(1, 0x77, token.data()), 0);
  EXPECT_EQ(memcmp(token.data(), kTokenHead, sizeof kTokenHead), 0);
  EXPECT_EQ(memcmp(token.data() + 37, kTokenHmac, sizeof kTokenHmac), 0);
  hw_auth_token_t t{};
  hw_auth_token_read(token.data(), &t);
  EXPECT_EQ(t.timestamp, 12345u);
  EXPECT_EQ(t.authenticator_type, 2u);
  EXPECT_EQ(t.challenge, 0x0102030405060708ull);
  EXPECT_EQ(pay_finger_id, 0x77u);
  EXPECT_TRUE(logged("'vx_pay_set_result' got hw_auth_token success."));
}

TEST_F(TokenTest, NoMatchNoStampNoHmac) {
  // A nonzero start value shows that the call itself clears the identity when there is no match.
  pay_finger_id = 5;
  auto token = unsigned_token();
  const auto before = token;
  EXPECT_EQ(vx_pay_set_result(0, 0, token.data()), 0);
  EXPECT_EQ(token, before);
  EXPECT_EQ(pay_finger_id, 0u);
  // The identify answer then reads all zero.
  Msg m;
  m.param = {1, 132, 0, 0};
  m.invoke();
  // The OR of the four bytes is zero only when each of them is.
  EXPECT_EQ(m.buf[0] | m.buf[1] | m.buf[2] | m.buf[3], 0);
  EXPECT_EQ(m.param.len, 4u);
}

TEST_F(TokenTest, KeyFailureGivesAnErrorAndAZeroHmac) {
  auto token = unsigned_token();
  // unsigned_token() leaves these bytes zero, so they are filled first; the zeros found below must
  // then come from the failing call.
  memset(token.data() + 37, 0xAB, 32);
  teehost::set_hmac_key_failure(-3);
  const int r = vx_pay_set_result(1, 9, token.data());
  EXPECT_LT(r, 0);
  for (int i = 37; i < 69; ++i) EXPECT_EQ(token[size_t(i)], 0) << i;
  // The timestamp is still there.
  EXPECT_EQ(memcmp(token.data(), kTokenHead, sizeof kTokenHead), 0);
  // The identity is recorded even though the call returns an error.
  EXPECT_EQ(pay_finger_id, 9u);
  EXPECT_TRUE(logged("kx_pf_km_get_hmac_key return -3"));
}

TEST_F(TokenTest, ClockFailureIsTheResult) {
  auto token = unsigned_token();
  fake_time_fail(-7);
  EXPECT_EQ(vx_pay_set_result(1, 1, token.data()), -7);
  // Bytes 29 to 36 are the timestamp, which stays zero when the clock gives no time.
  for (int i = 29; i < 37; ++i) EXPECT_EQ(token[size_t(i)], 0) << i;
  EXPECT_TRUE(logged("kx_pf_time_get_system_time return -7"));
}

TEST_F(TokenTest, PaymentAnswersFollowTheIdentities) {
  // The first word is the number of ids that follow, here two.
  uint32_t list[11] = {2, 0x0A0B0C0D, 0x11, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(vx_pay_sync_list(list, 99), 0);
  EXPECT_EQ(vx_pay_set_fp_version(0x5741), 0);
  Msg ids;
  ids.param = {2, 130, 0, 0};
  ids.invoke();
  // Each id takes 8 bytes: its length 4 in little-endian, then the id in big-endian. Two ids make
  // 16.
  EXPECT_EQ(ids.param.len, 16u);
  const uint8_t want[16] = {4, 0, 0, 0, 0x0A, 0x0B, 0x0C, 0x0D, 4, 0, 0, 0, 0, 0, 0, 0x11};
  EXPECT_EQ(memcmp(ids.buf.data(), want, 16), 0);
  Msg version;
  version.param = {1, 133, 0, 0};
  version.invoke();
  // The version comes back as a number in head3 here, and as the hex text "5741" at offset 32 of
  // the identify answer below, which leaves len at the 123 it came with.
  EXPECT_EQ(version.param.head3, 0x5741u);
  Msg identify;
  identify.param = {2, 150, 0, 123};
  identify.invoke();
  EXPECT_EQ(identify.param.len, 123u);
  EXPECT_STREQ(reinterpret_cast<const char*>(identify.buf.data() + 32), "5741");
}

}  // namespace
