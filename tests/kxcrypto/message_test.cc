// The service message client, the server's announcement, and the core
// library's entropy drawn from the crypto server's generator.
#include "kxcrypto/corelib.h"
#include "kx_msg.h"
#include "kxcrypto_fixture.h"

namespace kxtest {
namespace {

class Messages : public testing::Test {
 protected:
  void SetUp() override {
    l4host::kernel_reset();
    l4host::clock::set_virtual(true);
  }
  void TearDown() override { l4host::clock::set_virtual(false); }
};

TEST_F(Messages, TypesBecomeCodes) {
  l4host::Task* t = l4host::task_create("service");
  l4host::Task* msg = l4host::standins::serve(t, {"TZ_msg"});
  std::vector<l4host::standins::Stats::Message> want;
  l4host::thread_run(t, [&] {
    struct Case {
      int type;
      uint32_t code;  // 0: refused without a message
    } cases[] = {{0, 0}, {1, 0x41}, {2, 0x42}, {3, 0x45}, {4, 0}, {5, 0},
                 {6, 0x43}, {7, 0x44}, {8, 0}};
    uint32_t value = 7;
    for (const Case& c : cases) {
      int r = send_msg_2_reeagent(c.type, c.type == 1 ? nullptr : &value);
      EXPECT_EQ(r, c.code ? 0 : -1) << c.type;
      if (c.code) want.push_back({c.code, c.type == 1 ? 0u : value});
    }
    l4host::standins::msg_fail(msg, 1);
    EXPECT_EQ(send_msg_2_reeagent(1, nullptr), -1);  // the service's -1 passes through
  });
  auto got = l4host::standins::stats(msg).messages;
  ASSERT_EQ(got.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].code, want[i].code);
    EXPECT_EQ(got[i].value, want[i].value);
  }
  EXPECT_NE(l4host::task_console_text(t).find("Message type is error, 4."), std::string::npos);
}

TEST_F(Messages, NoServiceGate) {
  l4host::Task* t = l4host::task_create("lonely");
  l4host::thread_run(t, [] { EXPECT_EQ(send_msg_2_reeagent(1, nullptr), -1); });
  EXPECT_NE(l4host::task_console_text(t).find("Cannot get TZ_msg cap."), std::string::npos);
}

class Announce : public CryptoServer {};

TEST_F(Announce, ServerAnnouncesItselfOnceAndFeedsTheEntropySource) {
  Start();
  ASSERT_TRUE(server_.serving);
  EXPECT_EQ(l4host::gate_bound_task(server_.gate), server_.task);
  auto msgs = Announced();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].code, 0x41u);
  EXPECT_EQ(msgs[0].value, 0u);
  // The core library's entropy comes from the server's random generator.
  const uint64_t before = dev_.trng->words_delivered();
  unsigned char buf[16] = {};
  EXPECT_EQ(psGetEntropy(buf, sizeof buf), 16);
  const uint64_t after = dev_.trng->words_delivered();
  ASSERT_GE(after - before, 4u);
  const auto stream = sochost::TrngModel::seeded_stream(kSeed, size_t(after));
  // The last four words are the bytes (the first went to the session handle).
  for (int i = 0; i < 16; ++i) EXPECT_EQ(buf[i], uint8_t(stream[after - 4 + i / 4] >> (8 * (i % 4)))) << i;
}

}  // namespace
}  // namespace kxtest
