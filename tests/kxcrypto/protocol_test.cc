// The TZ_crypto protocol and the service states, with raw requests and the
// shared buffer's records written by hand.
#include <atomic>
#include <openssl/sha.h>
#include <thread>

#include "crypto_service.h"
#include "kxcrypto_fixture.h"
#include "kxcrypto_server.h"

namespace kxtest {
namespace {

class Protocol : public CryptoServer {
 protected:
  void Record(uint8_t* buf, uint32_t tag, const Bytes& data) {
    put_le32(buf, tag);
    put_le32(buf + 4, uint32_t(data.size()));
    if (!data.empty()) std::memcpy(buf + 8, data.data(), data.size());
  }
  uint32_t Ioctl(uint32_t handle, uint32_t cmd) {
    Reply r = Call({2, handle, cmd});
    EXPECT_EQ(r.label, 0);
    EXPECT_EQ(r.words, 1u);
    return r.mr[0];
  }
  // Sessions and contexts of the server (it waits for requests meanwhile).
  std::pair<unsigned, unsigned> ServerCounts() {
    unsigned s = 0, c = 0;
    l4host::thread_run(server_.task, [&] {
      s = kxcrypto::open_sessions();
      c = crypto_service_contexts();
    });
    return {s, c};
  }
};

TEST_F(Protocol, OpenIoctlClose) {
  Start();
  Reply r = Call({1, 1, 0x1003});
  EXPECT_EQ(r.label, 0);
  ASSERT_EQ(r.words, 1u);
  ASSERT_EQ(r.items, 1u);
  const uint32_t h = r.mr[0];
  EXPECT_NE(h, 0u);
  EXPECT_EQ(h & 0x80000000u, 0u);
  // The client holds the buffer with read and write rights, not delete.
  EXPECT_TRUE(l4host::task_has_cap(client_, rcv_));
  EXPECT_EQ(l4host::task_cap_rights(client_, rcv_) & L4_CAP_RIGHT_D, 0u);
  EXPECT_EQ(ServerCounts(), std::make_pair(1u, 1u));

  struct Case {
    std::vector<uint32_t> req;
    long label;
    unsigned words;
  } cases[] = {
      {{2, h + 1, 1}, -38, 0},  // a handle next to one's own
      {{2, h ^ 1, 1}, -38, 0},
      {{3, h - 1}, -38, 0},
      {{7, h}, -38, 0},  // no such opcode
      {{0}, -38, 0},
      {{2, h, 1}, 0, 1},
  };
  for (const Case& c : cases) {
    uint32_t* mr = l4_utcb_mr();
    for (size_t i = 0; i < c.req.size(); ++i) mr[i] = c.req[i];
    l4_msgtag_t t = l4_ipc_call(Gate(), l4_msgtag(0, unsigned(c.req.size()), 0, 0), L4_IPC_NEVER);
    EXPECT_EQ(l4_msgtag_label(t), c.label) << c.req[0];
    EXPECT_EQ(l4_msgtag_words(t), c.words) << c.req[0];
  }
  r = Call({3, h});
  EXPECT_EQ(r.label, 0);
  EXPECT_EQ(r.mr[0], 0u);
  EXPECT_EQ(Call({3, h}).label, -38);
  EXPECT_EQ(Call({2, h, 1}).label, -38);
  EXPECT_EQ(ServerCounts(), std::make_pair(0u, 0u));
}

TEST_F(Protocol, UnsupportedOpenLeavesNothing) {
  Start();
  for (auto [cls, act] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 0x1002}, {7, 0x1003}, {2, 0}}) {
    Reply r = Call({1, cls, act});
    EXPECT_EQ(r.label, 0);
    EXPECT_EQ(r.words, 1u);
    EXPECT_EQ(r.items, 0u);
    EXPECT_EQ(r.mr[0], 0xFFFF21FFu);
  }
  EXPECT_EQ(ServerCounts(), std::make_pair(0u, 0u));
}

TEST_F(Protocol, HashStates) {
  Start();
  uint8_t* buf = nullptr;
  const uint32_t h = Open(1, 0x1003, &buf);
  ASSERT_NE(buf, nullptr);
  const Bytes abc = {'a', 'b', 'c'};
  uint8_t want[32];
  SHA256(abc.data(), 3, want);
  Record(buf, 0x201, abc);
  EXPECT_EQ(Ioctl(h, 2), 0xFFFF21FBu);  // update before start
  EXPECT_EQ(Ioctl(h, 3), 0xFFFF21FBu);  // finish before start
  EXPECT_EQ(Ioctl(h, 1), 0u);
  Record(buf, 0x201, Bytes(10, 'x'));
  EXPECT_EQ(Ioctl(h, 2), 0u);
  EXPECT_EQ(Ioctl(h, 1), 0u);  // a start during the update begins anew
  Record(buf, 0x202, abc);
  EXPECT_EQ(Ioctl(h, 2), 0xFFFF21FEu);  // wrong tag changes nothing
  put_le32(buf, 0x201);
  put_le32(buf + 4, 0x8000 - 7);
  EXPECT_EQ(Ioctl(h, 2), 0xFFFF21FEu);  // a record longer than the buffer
  Record(buf, 0x201, abc);
  EXPECT_EQ(Ioctl(h, 2), 0u);
  Record(buf, 0x201, {});
  EXPECT_EQ(Ioctl(h, 2), 0u);  // an empty update
  EXPECT_EQ(Ioctl(h, 3), 0u);
  EXPECT_EQ(get_le32(buf), 0x201u);
  ASSERT_EQ(get_le32(buf + 4), 32u);
  EXPECT_EQ(0, std::memcmp(buf + 8, want, 32));
  EXPECT_EQ(Ioctl(h, 3), 0xFFFF21FBu);  // finished: idle again
  for (uint32_t cmd : {0u, 4u, 5u, 9u, 10u, 11u}) EXPECT_EQ(Ioctl(h, cmd), 0xFFFF21FFu) << cmd;
  // An empty update after a start moves to updating: finish gives the empty
  // message's digest.
  EXPECT_EQ(Ioctl(h, 1), 0u);
  Record(buf, 0x201, {});
  EXPECT_EQ(Ioctl(h, 2), 0u);
  EXPECT_EQ(Ioctl(h, 3), 0u);
  SHA256(nullptr, 0, want);
  EXPECT_EQ(0, std::memcmp(buf + 8, want, 32));
}

TEST_F(Protocol, RandomBytesComeFromTheGenerator) {
  Start();
  uint8_t* buf = nullptr;
  const uint32_t h = Open(7, 0x7004, &buf);
  ASSERT_NE(buf, nullptr);
  const auto stream = sochost::TrngModel::seeded_stream(kSeed, 20000);
  for (uint32_t n : {0u, 1u, 4u, 5u, 32760u}) {
    SCOPED_TRACE(n);
    const uint64_t at = dev_.trng->words_delivered();
    put_le32(buf, 0x101);
    put_le32(buf + 4, n);
    ASSERT_EQ(Ioctl(h, 10), 0u);
    EXPECT_EQ(get_le32(buf), 0x201u);
    EXPECT_EQ(get_le32(buf + 4), n);
    Bytes want;
    for (uint32_t i = 0; want.size() < n; ++i)
      for (int b = 0; b < 4 && want.size() < n; ++b) want.push_back(uint8_t(stream[at + i] >> (8 * b)));
    EXPECT_EQ(Bytes(buf + 8, buf + 8 + n), want);
    EXPECT_EQ(dev_.trng->words_delivered() - at, (n + 3) / 4);
  }
  put_le32(buf, 0x101);
  put_le32(buf + 4, 32761);
  EXPECT_EQ(Ioctl(h, 10), 0xFFFF21FEu);
  put_le32(buf, 0x201);
  put_le32(buf + 4, 4);
  EXPECT_EQ(Ioctl(h, 10), 0xFFFF21FEu);
  EXPECT_EQ(Ioctl(h, 1), 0xFFFF21FFu);  // no hash on a random context
  EXPECT_EQ(Ioctl(h, 2), 0xFFFF21FBu);  // its state never leaves idle
}

TEST_F(Protocol, ServiceTableOnItsOwn) {
  Start();
  // The callback layer of this (client) task has no contexts of its own.
  uint8_t rec[16] = {};
  EXPECT_EQ(uint32_t(g_cb_func->ioctl(12345, 1, rec)), 0xFFFF21FAu);
  EXPECT_EQ(g_cb_func->close(12345), -1);
  uint32_t act = 0x1001;
  int32_t c = g_cb_func->open(1, &act);
  ASSERT_GT(c, 0);
  EXPECT_EQ(uint32_t(g_cb_func->ioctl(c, 10, rec)), 0xFFFF21FFu);
  EXPECT_EQ(g_cb_func->close(c), 0);
  EXPECT_EQ(crypto_service_contexts(), 0u);
}

TEST_F(Protocol, ARewrittenLengthCannotPushTheServerPastTheBuffer) {
  Start();
  uint8_t* buf = nullptr;
  const uint32_t h = Open(1, 0x1003, &buf);
  ASSERT_NE(buf, nullptr);
  ASSERT_EQ(Ioctl(h, 1), 0u);
  put_le32(buf, 0x201);
  std::atomic<bool> stop{false};
  std::thread scribbler([&] {
    uint32_t lens[] = {16, 0x7FF8, 0x8000, 0xFFFFFFFFu, 0x10000, 100};
    for (unsigned i = 0; !stop.load(); ++i) __atomic_store_n(reinterpret_cast<uint32_t*>(buf + 4), lens[i % 6], __ATOMIC_RELAXED);
  });
  for (int i = 0; i < 300; ++i) {
    uint32_t r = Ioctl(h, 2);
    EXPECT_TRUE(r == 0 || r == 0xFFFF21FEu) << std::hex << r;
  }
  stop = true;
  scribbler.join();
  EXPECT_EQ(Call({3, h}).mr[0], 0u);
}

}  // namespace
}  // namespace kxtest
