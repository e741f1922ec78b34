// Hardware crypto client against a small TZ_crypto server of the tests.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_crypto_server.h"
#include "kx_pf_cp_hwc.h"
#include "kxcrypto/corelib.h"
#include "l4host/clock.h"
#include "l4host/host.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One record as the tables lay it out: u32 tag, u32 length, little endian,
// then the data.
Bytes R(uint32_t tag, const Bytes& data) {
  // R(0x201, {0x30, 0x31, 0x32}) becomes 01 02 00 00, 03 00 00 00, 30 31 32: eleven bytes, with a
  // length that counts the data only.
  Bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(tag >> (8 * i)));
  uint32_t len = uint32_t(data.size());
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(len >> (8 * i)));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A record header without data (a length request or room for an output).
Bytes H(uint32_t tag, uint32_t len) {
  // The length is whatever the caller claims and need not match bytes that follow, which also lets
  // a test forge a record that is too long.
  Bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(tag >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(len >> (8 * i)));
  return out;
}

// The 4-byte little-endian data of a number record: 2048 becomes 00 08 00 00 and 65537 becomes 01
// 00 01 00.
Bytes W(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The test's own thread plays the client task, so the kx_pf_cp_hwc calls in a test body reach the
// fake server over the gate. script() replaces the server's engine to inspect a request and to
// choose its answer.
class HwcClient : public testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the server, its gate and the client task are all created on the fresh
    // kernel state.
    l4host::kernel_reset();
    l4host::clock::set_virtual(true);
    server_ = std::make_unique<coretest::FakeCryptoServer>();
    client_ = l4host::task_create("client");
    server_->connect(client_);
    // From here to TearDown() this thread acts as client_, which has to be connected before a test
    // opens a session.
    scope_ = std::make_unique<l4host::ThreadScope>(client_);
  }
  void TearDown() override {
    // Leaves the client task first, while the task and the server are still there.
    scope_.reset();
    l4host::clock::set_virtual(false);
  }

  // Makes the engine record the first `n` bytes of the buffer and the
  // command, then leave `reply` at offset 0 and answer `result`.
  void script(size_t n, Bytes reply, uint32_t result = 0) {
    seen_.clear();
    // The engine runs after script() has returned, so its parameters are captured by value. The
    // client call waits for the answer, so seen_ and cmd_ are set by the time the test reads them.
    server_->set_engine([this, n, reply, result](coretest::Session& s, uint32_t cmd) {
      // Saved before the reply goes in, since request and reply both start at offset 0 of the same
      // buffer.
      seen_.assign(s.buffer, s.buffer + n);
      cmd_ = cmd;
      if (!reply.empty()) std::memcpy(s.buffer, reply.data(), reply.size());
      return result;
    });
  }

  std::unique_ptr<coretest::FakeCryptoServer> server_;
  l4host::Task* client_ = nullptr;
  std::unique_ptr<l4host::ThreadScope> scope_;
  Bytes seen_;
  uint32_t cmd_ = 0;
};

// Each constant has its own high digit, so a record that carries the wrong argument stands out in
// a failed comparison.
const Bytes kKey = {0x10, 0x11, 0x12, 0x13};
const Bytes kIv = {0x20, 0x21};
const Bytes kIn = {0x30, 0x31, 0x32};
const Bytes kOut = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4};
const Bytes kTag = {0xB0, 0xB1};

// The records each operation writes, its command and the records it reads.
struct OpCase {
  const char* name;
  // The exact bytes expected from offset 0. Empty means the operation sends no records, and then
  // only its command is checked.
  Bytes request;
  uint32_t cmd;
  Bytes reply;
  // Runs the operation; fills `outs` with what it returned.
  std::function<int(kx_pf_cp_hwc_context*, std::vector<Bytes>& outs)> run;
  // In the order in which `run` pushes its outputs, each already cut to the returned length.
  std::vector<Bytes> want;
};

// Output helper: a buffer with room `cap`, trimmed to the returned length.
struct OutBuf {
  // `len` goes in as the room and comes back as the length written; take() then copies just that
  // many bytes.
  explicit OutBuf(uint32_t cap = 64) : data(cap), len(cap) {}
  Bytes take() const { return Bytes(data.begin(), data.begin() + len); }
  Bytes data;
  uint32_t len;
};

// Each entry is pushed with a null `run`, which is filled in through c.back() right after. The
// item tables are static because the lambdas use them after this function has returned.
std::vector<OpCase> op_cases() {
  // Neighbouring items differ in length, so a component that is swapped or cut short changes the
  // request. key8 below holds the same items as records with tags 1 to 8.
  static const kx_pf_cp_hwc_item k8[8] = {
      {kKey.data(), 1}, {kKey.data(), 2}, {kKey.data(), 3}, {kKey.data(), 4},
      {kIv.data(), 1},  {kIv.data(), 2},  {kIn.data(), 1},  {kIn.data(), 2}};
  static const kx_pf_cp_hwc_item k2[2] = {{kKey.data(), 4}, {kIv.data(), 2}};
  static const kx_pf_cp_hwc_item k3[3] = {{kKey.data(), 4}, {kIv.data(), 2}, {kIn.data(), 3}};
  const Bytes key8 = cat({R(1, {0x10}), R(2, {0x10, 0x11}), R(3, {0x10, 0x11, 0x12}),
                          R(4, {0x10, 0x11, 0x12, 0x13}), R(5, {0x20}), R(6, {0x20, 0x21}),
                          R(7, {0x30}), R(8, {0x30, 0x31})});
  const Bytes key2 = cat({R(1, kKey), R(2, kIv)});
  std::vector<OpCase> c;
  c.push_back({"md_starts", {}, 1, {}, nullptr, {}});
  c.back().run = [](kx_pf_cp_hwc_context* x, std::vector<Bytes>&) {
    return kx_pf_cp_hwc_md_starts(x);
  };
  c.push_back({"md_update", R(0x201, kIn), 2, {}, nullptr, {}});
  c.back().run = [](kx_pf_cp_hwc_context* x, std::vector<Bytes>&) {
    return kx_pf_cp_hwc_md_update(x, kIn.data(), 3);
  };
  // Sends no record. The reply carries 5 bytes, so the room of 64 must come back as 5.
  c.push_back({"md_finish", {}, 3, R(0x201, kOut), nullptr, {kOut}});
  c.back().run = [](kx_pf_cp_hwc_context* x, std::vector<Bytes>& o) {
    OutBuf b;
    int r = kx_pf_cp_hwc_md_finish(x, b.data.data(), &b.len);
    o.push_back(b.take());
    return r;
  };
  // Key, IV and the number 7 follow each other without gaps; the number travels as a 4-byte record
  // with tag 0x101.
  c.push_back({"sc_starts", cat({R(1, kKey), R(0x301, kIv), R(0x101, W(7))}), 1, {}, nullptr, {}});
  c.back().run = [](kx_pf_cp_hwc_context* x, std::vector<Bytes>&) {
    return kx_pf_cp_hwc_sc_starts(x, kKey.data(), 4, kIv.data(), 2, 7);
  };
  c.push_back({"sc_update", R(0x201, kIn), 2, R(0x201, kOut), nullptr, {kOut}});
  c.back().run = [](kx_pf_cp_hwc_context* x, std::vector<Bytes>& o) {
    OutBuf b;
    int r = kx_pf_cp_hwc_sc_update(x, kIn.data(), 3, b.data.data(), &b.len);
    o.push_back(b.take());
    return r;
  };
  // The records are the same as for sc_update; only command 3 in place of 2 marks the last piece.
  c.push_back({"sc_finish", R(0x201, kIn), 3, R(0x201, kOut), nullptr, {kOut}});
  c.back().run = [](kx_pf_cp_hwc_context* x, std::vector<Bytes>& o) {
    OutBuf b;
    int r = kx_pf_cp_hwc_sc_finish(x, kIn.data(), 3, b.data.data(), &b.len);
    o.push_back(b.take());
    return r;
  };
  c.push_back({"mc_starts", cat({R(1, kKey), R(0x301, kIv)}), 1, {}, nullptr, {}});
  c.back().run = [](kx_pf_cp_hwc_context* x, std::vector<Bytes>&) {
    return kx_pf_cp_hwc_mc_starts(x, kKey.data(), 4, kIv.data(), 2);
  };
  c.push_back({"mc_update", R(0x201, kIn), 2, {}, nullptr, {}});
  c.back().run = [](kx_pf_cp_hwc_context* x, std::vector<Bytes>&) {
    return kx_pf_cp_hwc_mc_update(x, kIn.data(), 3);
  };
  c.push_back({"mc_finish", {}, 3, R(0x201, kOut), nullptr, {kOut}});
  c.back().run = [](kx_pf_cp_hwc_context* x, std::vector<Bytes>& o) {
    OutBuf b;
    int r = kx_pf_cp_hwc_mc_finish(x, b.data.data(), &b.len);
    o.push_back(b.take());
    return r;
  };
  // The four numbers use tags 0x101 to 0x104 in argument order. 0xDEADBEEF has four different
  // bytes, so its place in the buffer (EF BE AD DE) also proves the byte order.
  c.push_back({"ae_starts",
               cat({R(1, kKey), R(0x301, kIv), R(0x101, W(1)), R(0x102, W(2)), R(0x103, W(3)),
                    R(0x104, W(0xDEADBEEF))}),
               1, {}, nullptr, {}});
  c.back().run = [](kx_pf_cp_hwc_context* x, std::vector<Bytes>&) {
    return kx_pf_cp_hwc_ae_starts(x, kKey.data(), 4, kIv.data(), 2, 1, 2, 3, 0xDEADBEEF);
  };
  // ae_updadd and ae_update share command 1, so the record tag, 0x401 here and 0x201 there, is
  // what tells them apart.
  c.push_back({"ae_updadd", R(0x401, kIn), 1, {}, nullptr, {}});
  c.back().run = [](kx_pf_cp_hwc_context* x, std::vector<Bytes>&) {
    return kx_pf_cp_hwc_ae_updadd(x, kIn.data(), 3);
  };
  c.push_back({"ae_update", R(0x201, kIn), 1, R(0x201, kOut), nullptr, {kOut}});
  c.back().run = [](kx_pf_cp_hwc_context* x, std::vector<Bytes>& o) {
    OutBuf b;
    int r = kx_pf_cp_hwc_ae_update(x, kIn.data(), 3, b.data.data(), &b.len);
    o.push_back(b.take());
    return r;
  };
  // Data and tag are both 0x201 records, in the request and in the reply, so only their order
  // separates them: the first fills `b`, the second `t`.
  c.push_back({"ae_finish", cat({R(0x201, kIn), R(0x201, kTag)}), 3,
               cat({R(0x201, kOut), R(0x201, kTag)}), nullptr, {kOut, kTag}});
  c.back().run = [](kx_pf_cp_hwc_context* x, std::vector<Bytes>& o) {
    OutBuf b, t;
    int r = kx_pf_cp_hwc_ae_finish(x, kIn.data(), 3, kTag.data(), 2, b.data.data(), &b.len,
                                   t.data.data(), &t.len);
    o.push_back(b.take());
    o.push_back(t.take());
    return r;
  };
  // The closing header without data tells the server how much room the output has, and so must
  // equal the 16 of the OutBuf. The reply may be shorter, here 5 bytes.
  c.push_back({"ac_rsaenc", cat({key2, R(0x201, kIn), H(0x201, 16)}), 5, R(0x201, kOut), nullptr,
               {kOut}});
  c.back().run = [](kx_pf_cp_hwc_context* x, std::vector<Bytes>& o) {
    OutBuf b(16);
    int r = kx_pf_cp_hwc_ac_rsaenc(x, k2, kIn.data(), 3, b.data.data(), &b.len);
    o.push_back(b.take());
    return r;
  };
  // The plain and the CRT entry points must write the same records and send the same command; only
  // the function called differs.
  for (bool crt : {false, true}) {
    c.push_back({crt ? "ac_rsadec_crt" : "ac_rsadec", cat({key8, R(0x201, kIn), H(0x201, 16)}), 6,
                 R(0x201, kOut), nullptr, {kOut}});
    c.back().run = [crt](kx_pf_cp_hwc_context* x, std::vector<Bytes>& o) {
      OutBuf b(16);
      int r = crt ? kx_pf_cp_hwc_ac_rsadec_crt(x, k8, kIn.data(), 3, b.data.data(), &b.len)
                  : kx_pf_cp_hwc_ac_rsadec(x, k8, kIn.data(), 3, b.data.data(), &b.len);
      o.push_back(b.take());
      return r;
    };
    // Unlike ac_rsadec, the request does not end with a header that announces the output room.
    c.push_back({crt ? "ac_rsasig_crt" : "ac_rsasig", cat({key8, R(0x201, kIn)}), 7,
                 R(0x201, kOut), nullptr, {kOut}});
    c.back().run = [crt](kx_pf_cp_hwc_context* x, std::vector<Bytes>& o) {
      OutBuf b;
      int r = crt ? kx_pf_cp_hwc_ac_rsasig_crt(x, k8, kIn.data(), 3, b.data.data(), &b.len)
                  : kx_pf_cp_hwc_ac_rsasig(x, k8, kIn.data(), 3, b.data.data(), &b.len);
      o.push_back(b.take());
      return r;
    };
  }
  // Nothing is read back: the verdict is the operation's result. The input and the signature are
  // both 0x201 records, told apart by their order.
  c.push_back({"ac_rsavfy", cat({key2, R(0x201, kIn), R(0x201, kTag)}), 8, {}, nullptr, {}});
  c.back().run = [](kx_pf_cp_hwc_context* x, std::vector<Bytes>&) {
    return kx_pf_cp_hwc_ac_rsavfy(x, k2, kIn.data(), 3, kTag.data(), 2);
  };
  // Gets both items of k2 but may send only the first; a record with tag 2 in the request would
  // fail the comparison.
  c.push_back({"ac_eccsig", cat({R(1, kKey), R(0x201, kIn)}), 7, R(0x201, kOut), nullptr, {kOut}});
  c.back().run = [](kx_pf_cp_hwc_context* x, std::vector<Bytes>& o) {
    OutBuf b;
    int r = kx_pf_cp_hwc_ac_eccsig(x, k2, kIn.data(), 3, b.data.data(), &b.len);
    o.push_back(b.take());
    return r;
  };
  c.push_back({"ac_eccvfy", cat({key2, R(0x201, kIn), R(0x201, kTag)}), 8, {}, nullptr, {}});
  c.back().run = [](kx_pf_cp_hwc_context* x, std::vector<Bytes>&) {
    return kx_pf_cp_hwc_ac_eccvfy(x, k2, kIn.data(), 3, kTag.data(), 2);
  };
  // The three items go out under tags 1 to 3, and the agreed secret comes back as a single 0x201
  // record.
  c.push_back({"ac_eccdh_seckey", cat({R(1, kKey), R(2, kIv), R(3, kIn)}), 9, R(0x201, kOut),
               nullptr, {kOut}});
  c.back().run = [](kx_pf_cp_hwc_context* x, std::vector<Bytes>& o) {
    OutBuf b;
    int r = kx_pf_cp_hwc_ac_eccdh_seckey(x, k3, b.data.data(), &b.len);
    o.push_back(b.take());
    return r;
  };
  // Key generation: the components come back byte-reversed.
  c.push_back({"gk_rsakey", cat({R(0x101, W(2048)), R(0x101, W(65537))}), 4,
               cat({R(1, {1, 2, 3}), R(2, {4, 5}), R(3, {6}), R(4, {7, 8}), R(3, {9, 10}),
                    R(4, {11}), R(5, {12, 13, 14}), R(6, {15, 16})}),
               nullptr,
               {{3, 2, 1}, {5, 4}, {6}, {8, 7}, {10, 9}, {11}, {14, 13, 12}, {16, 15}}});
  // The reply's tags run 1, 2, 3, 4, 3, 4, 5, 6. Two of them occur twice, so a component is known
  // by its position and not by its tag alone. The data {1, 2, 3} has to arrive as {3, 2, 1}.
  c.back().run = [](kx_pf_cp_hwc_context* x, std::vector<Bytes>& o) {
    std::vector<OutBuf> bufs(8, OutBuf(8));
    kx_pf_cp_hwc_out outs[8];
    for (int i = 0; i < 8; ++i) outs[i] = {bufs[i].data.data(), bufs[i].len};
    int r = kx_pf_cp_hwc_gk_rsakey(x, 2048, 65537, outs);
    // The lengths come from `outs`, where the call stores them; the `len` in bufs still holds the
    // original room.
    for (int i = 0; i < 8; ++i) o.push_back(Bytes(outs[i].data, outs[i].data + outs[i].len));
    return r;
  };
  // The request has no records at all; the three components return under tags 1 to 3, reversed as
  // for RSA.
  c.push_back({"gk_ecckey", {}, 4, cat({R(1, {1, 2}), R(2, {3, 4, 5}), R(3, {6})}), nullptr,
               {{2, 1}, {5, 4, 3}, {6}}});
  c.back().run = [](kx_pf_cp_hwc_context* x, std::vector<Bytes>& o) {
    std::vector<OutBuf> bufs(3, OutBuf(8));
    kx_pf_cp_hwc_out outs[3];
    for (int i = 0; i < 3; ++i) outs[i] = {bufs[i].data.data(), bufs[i].len};
    int r = kx_pf_cp_hwc_gk_ecckey(x, outs);
    for (int i = 0; i < 3; ++i) o.push_back(Bytes(outs[i].data, outs[i].data + outs[i].len));
    return r;
  };
  // The number of bytes wanted is sent as the length of a 0x101 header without data. The reply has
  // to hold exactly that many, which the 5 bytes of kOut do.
  c.push_back({"rd_random", H(0x101, 5), 10, R(0x201, kOut), nullptr, {kOut}});
  c.back().run = [](kx_pf_cp_hwc_context* x, std::vector<Bytes>& o) {
    Bytes b(5);
    int r = kx_pf_cp_hwc_rd_random(x, b.data(), 5);
    o.push_back(b);
    return r;
  };
  return c;
}

TEST_F(HwcClient, EveryOperationWritesReadsAndCommandsAsTabled) {
  kx_pf_cp_hwc_context* ctx = nullptr;
  // A single digest session serves every case: script() replaces the engine that looks at the
  // class, so the session's class does not matter here.
  ASSERT_EQ(kx_pf_cp_hwc_open(&ctx, 1, 0x1003), 0);
  ASSERT_NE(ctx, nullptr);
  auto cases = op_cases();
  // Update this together with op_cases(); it catches a case that is lost by accident.
  EXPECT_EQ(cases.size(), 25u);
  for (OpCase& oc : cases) {
    SCOPED_TRACE(oc.name);
    // Poison the buffer so that bytes the client did not write show up.
    std::memset(ctx->buffer, 0xEE, KX_HWC_BUFFER_SIZE);
    // Just as many bytes as the request should have are recorded, so a record that is missing or
    // too short leaves 0xEE in the comparison.
    script(oc.request.size(), oc.reply);
    std::vector<Bytes> outs;
    ASSERT_EQ(oc.run(ctx, outs), 0);
    EXPECT_EQ(cmd_, oc.cmd);
    EXPECT_EQ(seen_, oc.request);
    EXPECT_EQ(outs, oc.want);
  }
  EXPECT_EQ(kx_pf_cp_hwc_close(ctx), 0);
  EXPECT_EQ(server_->open_sessions(), 0u);
}

// Each operation must return -1 by itself, and the ioctl count of 0 shows that none got as far as
// the server. The outputs are not compared, because the buffers keep their full starting length.
TEST_F(HwcClient, NullContextFailsWithoutTalkingToTheServer) {
  for (OpCase& oc : op_cases()) {
    SCOPED_TRACE(oc.name);
    std::vector<Bytes> outs;
    EXPECT_EQ(oc.run(nullptr, outs), -1);
  }
  EXPECT_EQ(kx_pf_cp_hwc_close(nullptr), -1);
  EXPECT_EQ(server_->ioctls(), 0u);
}

TEST_F(HwcClient, DigestThroughTheServerMatchesSha256) {
  kx_pf_cp_hwc_context* ctx = nullptr;
  ASSERT_EQ(kx_pf_cp_hwc_open(&ctx, KX_HWC_CLASS_DIGEST, KX_HWC_ACT_SHA256), 0);
  Bytes msg(5000);
  // Sent below as 3000 and 2000 bytes, so the digest matches only if the server joins both updates
  // in order.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 7);
  ASSERT_EQ(kx_pf_cp_hwc_md_starts(ctx), 0);
  ASSERT_EQ(kx_pf_cp_hwc_md_update(ctx, msg.data(), 3000), 0);
  ASSERT_EQ(kx_pf_cp_hwc_md_update(ctx, msg.data() + 3000, 2000), 0);
  uint8_t digest[32];
  uint32_t len = sizeof digest;
  ASSERT_EQ(kx_pf_cp_hwc_md_finish(ctx, digest, &len), 0);
  EXPECT_EQ(len, 32u);
  uint8_t want[32];
  SHA256(msg.data(), msg.size(), want);
  EXPECT_EQ(0, std::memcmp(digest, want, 32));
  EXPECT_EQ(kx_pf_cp_hwc_close(ctx), 0);
}

// `len` is the room on entry and is set again before each call, since a call may change it.
TEST_F(HwcClient, OutputRoomBoundaries) {
  kx_pf_cp_hwc_context* ctx = nullptr;
  ASSERT_EQ(kx_pf_cp_hwc_open(&ctx, 1, 0x1003), 0);
  Bytes result(32, 0x5A);
  uint8_t out[40];
  // Room exactly the record's length succeeds; one byte less fails.
  script(0, R(0x201, result));
  uint32_t len = 32;
  EXPECT_EQ(kx_pf_cp_hwc_md_finish(ctx, out, &len), 0);
  EXPECT_EQ(len, 32u);
  script(0, R(0x201, result));
  len = 31;
  std::memset(out, 0, sizeof out);
  EXPECT_EQ(kx_pf_cp_hwc_md_finish(ctx, out, &len), -1);
  // Still zero, so a result that does not fit is refused as a whole and not copied in part.
  EXPECT_EQ(out[0], 0);
  // A record of the wrong kind fails.
  script(0, R(0x301, result));
  len = 40;
  EXPECT_EQ(kx_pf_cp_hwc_md_finish(ctx, out, &len), -1);
  // A record that claims to run past the shared buffer fails whatever the
  // room.
  script(0, H(0x201, KX_HWC_BUFFER_SIZE - 7));
  // The claimed length plus the 8-byte header ends one byte past the shared buffer. The room given
  // here is larger than the claim, so only the check against the buffer's size can refuse it.
  Bytes big(KX_HWC_BUFFER_SIZE);
  len = uint32_t(big.size());
  EXPECT_EQ(kx_pf_cp_hwc_md_finish(ctx, big.data(), &len), -1);
  EXPECT_EQ(kx_pf_cp_hwc_close(ctx), 0);
}

// The sc_starts call shows why each record needs its own check: the key ends at size - 16 and the
// IV at size - 4, both inside, and only the 12 bytes of the number record pass the end.
TEST_F(HwcClient, ParametersThatDoNotFitAreRefusedBeforeSending) {
  kx_pf_cp_hwc_context* ctx = nullptr;
  ASSERT_EQ(kx_pf_cp_hwc_open(&ctx, 1, 0x1003), 0);
  Bytes data(KX_HWC_BUFFER_SIZE);
  // One record of 8 + (size - 8) bytes fills the buffer exactly.
  EXPECT_EQ(kx_pf_cp_hwc_md_update(ctx, data.data(), KX_HWC_BUFFER_SIZE - 8), 0);
  // Taken after the one update that fits; an equal count at the end proves that the refused calls
  // sent nothing.
  unsigned sent = server_->ioctls();
  EXPECT_EQ(kx_pf_cp_hwc_md_update(ctx, data.data(), KX_HWC_BUFFER_SIZE - 7), -1);
  // Adding the 8 header bytes to this length wraps to 7 in 32 bits, so a check on the plain sum
  // would let it through.
  EXPECT_EQ(kx_pf_cp_hwc_md_update(ctx, data.data(), 0xFFFFFFFFu), -1);
  // Several records that together pass the end.
  EXPECT_EQ(kx_pf_cp_hwc_sc_starts(ctx, data.data(), KX_HWC_BUFFER_SIZE - 24, data.data(), 4, 1),
            -1);
  uint8_t r[8];
  // The request itself is a mere header and would fit. It is the reply, 8 bytes plus the whole
  // buffer size, that could not.
  EXPECT_EQ(kx_pf_cp_hwc_rd_random(ctx, r, KX_HWC_BUFFER_SIZE), -1);
  EXPECT_EQ(server_->ioctls(), sent);
  EXPECT_EQ(kx_pf_cp_hwc_close(ctx), 0);
}

TEST_F(HwcClient, ServerResultWordIsTheOperationsFailure) {
  kx_pf_cp_hwc_context* ctx = nullptr;
  ASSERT_EQ(kx_pf_cp_hwc_open(&ctx, 1, 0x1003), 0);
  script(0, R(0x201, kOut), 0xFFFF21FB);
  uint8_t out[8];
  uint32_t len = 8;
  // The reply holds a well-formed record that would fit, yet the nonzero result word wins and is
  // returned unchanged as a signed number.
  EXPECT_EQ(kx_pf_cp_hwc_md_finish(ctx, out, &len), int32_t(0xFFFF21FB));
  // A refused call has no result word to pass on, so the client reports its own -2.
  server_->refuse_next_ioctl(-22);
  EXPECT_EQ(kx_pf_cp_hwc_md_starts(ctx), -2);
  EXPECT_EQ(kx_pf_cp_hwc_close(ctx), 0);
}

// No length is returned to the caller, so a reply with fewer or more bytes than asked for has to
// be an error.
TEST_F(HwcClient, RandomNeedsExactlyTheAskedLength) {
  kx_pf_cp_hwc_context* ctx = nullptr;
  ASSERT_EQ(kx_pf_cp_hwc_open(&ctx, KX_HWC_CLASS_RANDOM, KX_HWC_ACT_RANDOM), 0);
  uint8_t buf[16];
  ASSERT_EQ(kx_pf_cp_hwc_rd_random(ctx, buf, 16), 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(buf[i], uint8_t(i * 13 + 7));
  EXPECT_EQ(server_->last_command(), 10u);
  script(0, R(0x201, {1, 2, 3}));
  EXPECT_EQ(kx_pf_cp_hwc_rd_random(ctx, buf, 4), -1);  // short
  script(0, R(0x201, {1, 2, 3, 4, 5}));
  EXPECT_EQ(kx_pf_cp_hwc_rd_random(ctx, buf, 4), -1);  // long
  EXPECT_EQ(kx_pf_cp_hwc_rd_random(ctx, nullptr, 4), -1);
  EXPECT_EQ(kx_pf_cp_hwc_close(ctx), 0);
}

// The results tell the stages apart: -1 without a TZ_crypto capability, -2 when the server refuses
// the session, -3 when the buffer cannot be attached.
TEST_F(HwcClient, OpenFailures) {
  // A marker that is not null, so that the checks below show open() clearing the caller's pointer
  // on failure.
  kx_pf_cp_hwc_context* ctx = reinterpret_cast<kx_pf_cp_hwc_context*>(0x1);
  // A class the server does not serve: refused with a result word and no
  // buffer.
  EXPECT_EQ(kx_pf_cp_hwc_open(&ctx, 2, 0x2001), -2);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(server_->open_sessions(), 0u);

  // The shared buffer cannot be attached.
  l4host::inject_fault(l4host::Fault::Attach, 1);
  EXPECT_EQ(kx_pf_cp_hwc_open(&ctx, 1, 0x1003), -3);
  EXPECT_EQ(ctx, nullptr);

  // connect() was not called for this task, so it has no TZ_crypto entry. The open runs on a
  // thread of that task because the test's own thread belongs to client_.
  l4host::Task* bare = l4host::task_create("bare");
  int r = 0;
  kx_pf_cp_hwc_context* bare_ctx = reinterpret_cast<kx_pf_cp_hwc_context*>(0x1);
  l4host::thread_run(bare, [&] { r = kx_pf_cp_hwc_open(&bare_ctx, 1, 0x1003); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(bare_ctx, nullptr);
}

TEST_F(HwcClient, FailedCloseStillReleasesTheBuffer) {
  kx_pf_cp_hwc_context* ctx = nullptr;
  ASSERT_EQ(kx_pf_cp_hwc_open(&ctx, 1, 0x1003), 0);
  // Kept in a local because ctx is not used after the close.
  l4_cap_idx_t ds = ctx->ds;
  EXPECT_TRUE(l4host::task_has_cap(client_, ds));
  server_->fail_next_close(0xFFFF21FA);
  // The server's word is not passed on: a failed close gives -2, while the client's capability to
  // the buffer must still go.
  EXPECT_EQ(kx_pf_cp_hwc_close(ctx), -2);
  EXPECT_FALSE(l4host::task_has_cap(client_, ds));
}

TEST_F(HwcClient, DebugLinesNameTheSessionNotTheContext) {
  l4host::set_kip_log_level(2 << 2);  // threshold 2: debug lines too
  // Drops earlier output, so the lines found below come from this open, start and close.
  l4host::task_clear_console(client_);
  kx_pf_cp_hwc_context* ctx = nullptr;
  ASSERT_EQ(kx_pf_cp_hwc_open(&ctx, 1, 0x1003), 0);
  ASSERT_EQ(kx_pf_cp_hwc_md_starts(ctx), 0);
  ASSERT_EQ(kx_pf_cp_hwc_close(ctx), 0);
  std::string console = l4host::task_console_text(client_);
  // The action 0x1003 is printed in decimal as 4099, and ssid is 1 because the fake server numbers
  // its sessions from 1.
  for (const char* line :
       {"[D][kx_pf_cp_hwc:", "kx_pf_cp_hwc_open cls=1 act=4099 !!!\n", "__open ssid=1 !!!\n",
        "__ioctl[1] ssid=1 !!!\n", "kx_pf_cp_hwc_md_starts finish r=0!!!\n",
        "__ioctl ssid=1 !!!\n", "kx_pf_cp_hwc_close finish !!!\n"})
    EXPECT_NE(console.find(line), std::string::npos) << line;
  // No line may print the context's address under this label; the session number is enough to
  // follow a call.
  EXPECT_EQ(console.find("ctx="), std::string::npos);
}

// psGetEntropy() takes no context, so it must open and close a session of its own. It returns the
// number of bytes on success and -1 on failure.
TEST_F(HwcClient, EntropyReadOpensReadsAndCloses) {
  uint8_t buf[24];
  EXPECT_EQ(psGetEntropy(buf, sizeof buf), 24);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(buf[i], uint8_t(i * 13 + 7));
  EXPECT_EQ(server_->open_sessions(), 0u);
  // A failing read still closes the session.
  script(0, R(0x201, {1}));
  // One byte arrives where 24 were asked for, so the read fails after the session was opened; the
  // count of 0 below shows that it was closed all the same.
  EXPECT_EQ(psGetEntropy(buf, sizeof buf), -1);
  EXPECT_EQ(server_->open_sessions(), 0u);
}

}  // namespace
