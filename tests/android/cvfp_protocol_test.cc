// The fingerprint daemon's binder protocol: request parcels as the daemon
// stand-in records them against bytes written out by hand, the reply decoding
// of invokeCommand against scripted replies, the callback stub's decoding,
// the shared-memory descriptor.
#include <gtest/gtest.h>

#include <cstring>

#include "ICorvaneFingerprintService.h"
#include "android_test_support.h"
#include "binder/Binder.h"
#include "cvfingerprint_commands.h"

namespace {

using namespace android;
using android_test::hex;

// The interface token written out by hand: length in units, the UTF-16
// units, a 0 unit, padding to 4.
std::vector<uint8_t> token_bytes(const char* descriptor) {
  size_t n = std::strlen(descriptor);
  // The count is little-endian and leaves out the closing 0 unit. For the 11 characters of
  // "other.IFace" the token is 4 + 22 + 2 = 28 bytes and needs no padding. The descriptor must be
  // ASCII, as the high byte of each unit is written as 0.
  std::vector<uint8_t> out = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  for (size_t i = 0; i < n; ++i) {
    out.push_back(uint8_t(descriptor[i]));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  while (out.size() % 4) out.push_back(0);
  return out;
}

std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> out;
  for (uint32_t w : ws) {
    // Lowest byte first whatever the host's order, so 0x10 gives 10 00 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
  }
  return out;
}

// a is taken by value, so a shared piece such as the token can be reused in several cases without
// being changed.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A local object that records what it is sent and answers a scripted reply.
class Scripted : public BBinder {
 public:
  std::vector<uint8_t> reply_bytes;
  status_t reply_status = OK;
  int transactions = 0;
  uint32_t last_code = 0, last_flags = 0;
  std::vector<uint8_t> last_request;

 protected:
  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
    ++transactions;
    last_code = code;
    last_flags = flags;
    // Copied out, because the request parcel belongs to the caller and may be gone when the test
    // looks at it.
    last_request.assign(data.data(), data.data() + data.dataSize());
    // The reply is filled in even when reply_status is an error, which lets a test check that the
    // proxy ignores the contents of a failed transaction.
    reply->setData(reply_bytes.data(), reply_bytes.size());
    return reply_status;
  }
};

class CvfpProtocolWithDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    android_test::use_fresh_binder_dir();
    fp_host::log_capture_start();
    daemon_ = std::make_unique<android_test::Daemon>();
    // checkService yields null for an unknown name and asInterface passes null on, so the
    // assertion below catches a daemon that has not registered.
    service_ = ICorvaneFingerprintService::asInterface(
        defaultServiceManager()->checkService(String16("CorvaneFingerprintService")));
    ASSERT_NE(service_, nullptr);
  }
  std::unique_ptr<android_test::Daemon> daemon_;
  sp<ICorvaneFingerprintService> service_;
};

TEST_F(CvfpProtocolWithDaemon, RequestParcelsOfCodes124AsRecorded) {
  // The buffer holds one byte more than len, since invokeCommand may write up to len + 1 bytes
  // into it.
  uint8_t buf[4] = {0x01, 0x02, 0x03, 0x00};
  int32_t len = 3;
  service_->invokeCommand(0x10, -1, buf, &len);
  // Echoing table command 0x10 is unknown: the request is what counts here.
  ProcessState::self()->startThreadPool();
  class Cb : public BnCorvaneFingerprintServiceCallback {
    int32_t onEvent(int32_t, const uint8_t*, int32_t) override { return 0; }
  };
  sp<Cb> cb(new Cb);
  service_->setServiceCallback(cb);
  service_->setServiceCallback(nullptr);
  int fd = service_->getAshmemFileDescriptor();
  // The descriptor belongs to the caller, who has to close it.
  if (fd >= 0) ::close(fd);

  auto invoke = daemon_->recordsOf(1);
  ASSERT_EQ(invoke.size(), 1u);
  // The three payload bytes take a whole word, 01020300, and are followed by the words 1 and 3.
  // The argument -1 travels as 0xFFFFFFFF.
  EXPECT_EQ(invoke[0], hex(words({0x10, 0xFFFFFFFF, 3})) + "01020300" + hex(words({1, 3})));

  auto reg = daemon_->recordsOf(2);
  ASSERT_EQ(reg.size(), 2u);
  // A binder: kind 1, the owner's pid, the 64-bit object id.
  EXPECT_EQ(reg[0].substr(0, 16), hex(words({1, uint32_t(::getpid())})));
  // 32 digits are 16 bytes: two words and the 64-bit id. The id differs between runs, so only its
  // size is checked.
  EXPECT_EQ(reg[0].size(), 32u);
  // A null callback is still sent, as a binder of the same 16 bytes with kind 0.
  EXPECT_EQ(reg[1], hex(words({0, 0, 0, 0})));

  auto shared = daemon_->recordsOf(4);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0], "");
}

TEST_F(CvfpProtocolWithDaemon, SharedMemoryDescriptorIsAWorkingDuplicate) {
  int fd = service_->getAshmemFileDescriptor();
  ASSERT_GE(fd, 0);
  // Written through this descriptor and read back by a daemon command, so both must refer to the
  // same memory. Closing the duplicate in between shows that the daemon's own descriptor stays
  // usable.
  ASSERT_EQ(::pwrite(fd, "fingerprint", 11, 0), 11);
  ::close(fd);
  uint8_t buf[12] = {};
  int32_t len = 11;
  EXPECT_EQ(service_->invokeCommand(cvfp_host::kCmdReadShared, 0, buf, &len), 0);
  EXPECT_EQ(len, 11);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 11), "fingerprint");
  EXPECT_EQ(android_test::count_lines(ANDROID_LOG_DEBUG, "cvfingerprint-service-proxy",
                                      "'getAshmemFileDescriptor' enter."), 1);
}

TEST(CvfpProtocol, EventRequestAsWrittenOutByHand) {
  sp<Scripted> target(new Scripted);
  sp<ICorvaneFingerprintServiceCallback> proxy(new BpCorvaneFingerprintServiceCallback(target));
  const uint8_t data[5] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  EXPECT_EQ(proxy->onEvent(7, data, 5), OK);
  EXPECT_EQ(target->last_code, 1u);
  // One-way: the sender does not wait for the receiver's result, so the OK above speaks only for
  // the sending.
  EXPECT_EQ(target->last_flags, uint32_t(IBinder::FLAG_ONEWAY));
  std::vector<uint8_t> expected = cat(token_bytes(CVFP_CALLBACK_DESCRIPTOR), words({7, 5}));
  // Five bytes are padded to eight, and the length is then repeated as the closing word.
  expected = cat(expected, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0, 0, 0});
  expected = cat(expected, words({5}));
  EXPECT_EQ(hex(target->last_request), hex(expected));
}

// status is what the transaction itself returns, want_result what invokeCommand returns; the two
// differ whenever the transaction succeeds with a nonzero result word.
struct ReplyCase {
  const char* name;
  std::vector<uint8_t> reply;
  status_t status;
  int32_t in_len;
  int32_t want_result;
  int32_t want_len;
  std::vector<uint8_t> want_buf;  // the whole buffer (in_len + 1) and one canary byte after it
};

TEST(CvfpProtocol, InvokeCommandDecodesRepliesWithinTheCallersBuffer) {
  // head is the exception word, the result and n; block holds the padded bytes; tail ends with the
  // word that becomes the caller's len. So {0, 0, 2}, "kl", {2, 9} copies two bytes but reports 9.
  auto r = [](std::initializer_list<uint32_t> head, std::vector<uint8_t> block,
              std::initializer_list<uint32_t> tail) { return cat(cat(words(head), block), words(tail)); };
  const uint8_t C = 0xC5;  // canary past the buffer
  // n limits the copy together with the buffer and the data present: n = 8 with len 2 copies three
  // bytes, and n = 100 with four bytes present copies four. The reported len is not cut to the
  // buffer, so 8, 9 or -5 can come back and callers must check it before using it.
  const ReplyCase cases[] = {
      {"n equal to len", r({0, 5, 3}, {'a', 'b', 'c', 0}, {3, 3}), OK, 3, 5, 3, {'a', 'b', 'c', 0, C}},
      {"exception header ignored", r({7, 1, 1}, {'z', 0, 0, 0}, {1, 1}), OK, 1, 1, 1, {'z', 0, C}},
      {"n shorter", r({0, 0, 1}, {'q', 0, 0, 0}, {1, 1}), OK, 3, 0, 1, {'q', 0, 0, 0, C}},
      {"n past the buffer", r({0, 0, 8}, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}, {8, 8}), OK, 2, 0, 8,
       {'A', 'B', 'C', C}},
      {"n past the data", r({0, 0, 100}, {'w', 'x', 'y', 'z'}, {}), OK, 8, 0, 0,
       {'w', 'x', 'y', 'z', 0, 0, 0, 0, 0, C}},
      {"negative n", r({0, 4, 0xFFFFFFFB}, {}, {0xFFFFFFFB, 0xFFFFFFFB}), OK, 2, 4, -5, {0, 0, 0, C}},
      {"last word lower", r({0, 0, 2}, {'k', 'l', 0, 0}, {2, 1}), OK, 2, 0, 1, {'k', 'l', 0, C}},
      {"last word higher", r({0, 0, 2}, {'k', 'l', 0, 0}, {2, 9}), OK, 2, 0, 9, {'k', 'l', 0, C}},
      {"empty reply", {}, OK, 2, 0, 0, {0, 0, 0, C}},
      {"failed transaction", r({0, 1, 1}, {'n', 0, 0, 0}, {1, 1}), DEAD_OBJECT, 2, DEAD_OBJECT, 0,
       {0, 0, 0, C}},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    sp<Scripted> target(new Scripted);
    target->reply_bytes = c.reply;
    target->reply_status = c.status;
    sp<ICorvaneFingerprintService> proxy(new BpCorvaneFingerprintService(target));
    // in_len + 1 bytes for the proxy and one for the canary: with in_len 2 the proxy may touch
    // indexes 0 to 2 and index 3 must stay 0xC5.
    std::vector<uint8_t> buf(size_t(c.in_len) + 2, 0);
    buf.back() = C;
    int32_t len = c.in_len;
    EXPECT_EQ(proxy->invokeCommand(3, 4, buf.data(), &len), c.want_result);
    EXPECT_EQ(len, c.want_len);
    EXPECT_EQ(buf, c.want_buf);
    // Tells a failed transaction from a service that answered with the same number, which the
    // return value alone cannot do.
    EXPECT_EQ(BpCorvaneFingerprintService::lastInvokeStatus(), c.status);
    // A failed transaction is not tried again.
    EXPECT_EQ(target->transactions, 1);
  }
}

TEST(CvfpProtocol, CallsThatSendNothing) {
  fp_host::log_capture_start();
  sp<Scripted> target(new Scripted);
  sp<BpCorvaneFingerprintService> proxy(new BpCorvaneFingerprintService(target));
  // Left uninitialized on purpose: the calls that receive it are refused before its contents are
  // read.
  uint8_t buf[4];
  int32_t len = 3;
  EXPECT_EQ(proxy->invokeCommand(1, 0, nullptr, &len), -1);
  EXPECT_EQ(proxy->invokeCommand(1, 0, buf, nullptr), -1);
  len = -1;
  EXPECT_EQ(proxy->invokeCommand(1, 0, buf, &len), -1);
  // Answered within the proxy, as the unchanged transaction count below confirms.
  EXPECT_EQ(proxy->getVersionInfo(), 0);
  EXPECT_EQ(target->transactions, 0);
  // No descriptor in the reply.
  EXPECT_EQ(proxy->getAshmemFileDescriptor(), -1);
  // Fetching the descriptor is the one call here that reaches the target.
  EXPECT_EQ(target->transactions, 1);
  proxy->binderDied(wp<IBinder>());
  EXPECT_EQ(android_test::count_lines(ANDROID_LOG_ERROR, "cvfingerprint-service-proxy", "binder died."), 1);
  EXPECT_EQ(android_test::count_lines(ANDROID_LOG_DEBUG, "cvfingerprint-service-proxy", "'getVersionInfo' enter."), 1);
}

class RecordingStub : public BnCorvaneFingerprintServiceCallback {
 public:
  int calls = 0;
  int32_t event = 0, len = 0;
  std::vector<uint8_t> bytes;
  int32_t onEvent(int32_t e, const uint8_t* data, int32_t l) override {
    ++calls;
    event = e;
    len = l;
    bytes.assign(data, data + l);
    // A value no other path produces, so finding 17 in the reply proves that the stub passed on
    // the handler's result.
    return 17;
  }
};

TEST(CvfpProtocol, CallbackStubDecodesEventsAndRefusesBadOnes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    status_t status;
    int calls;
    std::vector<uint8_t> bytes;
  };
  const auto tok = token_bytes(CVFP_CALLBACK_DESCRIPTOR);
  // The closing length may be absent, but the first one must be between 0 and the bytes present: 9
  // with four bytes is refused. A wrong token gives -1 instead of BAD_VALUE, so the two refusals
  // stay distinguishable.
  const Case cases[] = {
      {"event with bytes", cat(cat(tok, words({4, 3})), cat({1, 2, 3, 0}, words({3}))), OK, 1, {1, 2, 3}},
      {"len 0", cat(tok, words({4, 0, 0})), OK, 1, {}},
      {"no trailing word", cat(cat(tok, words({4, 2})), {9, 8, 0, 0}), OK, 1, {9, 8}},
      {"wrong token", cat(token_bytes("other.IFace"), words({4, 0, 0})), -1, 0, {}},
      {"negative len", cat(tok, words({4, 0xFFFFFFFF, 0})), BAD_VALUE, 0, {}},
      {"len past the data", cat(cat(tok, words({4, 9})), {1, 2, 3, 4}), BAD_VALUE, 0, {}},
      {"no words at all", tok, BAD_VALUE, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sp<RecordingStub> stub(new RecordingStub);
    Parcel data, reply;
    data.setData(c.request.data(), c.request.size());
    EXPECT_EQ(stub->transact(1, data, &reply), c.status);
    EXPECT_EQ(stub->calls, c.calls);
    if (c.calls) {
      EXPECT_EQ(stub->event, 4);
      EXPECT_EQ(stub->bytes, c.bytes);
      EXPECT_EQ(stub->len, int32_t(c.bytes.size()));
      // Moved back to the start before the result word is read.
      reply.setDataPosition(0);
      EXPECT_EQ(reply.readInt32(), 17);
    } else {
      // A refused event must leave the reply empty, so the sender cannot take a leftover word for
      // a result.
      EXPECT_EQ(reply.dataSize(), 0u);
    }
  }
  sp<RecordingStub> stub(new RecordingStub);
  Parcel none, reply;
  // The parcel holds no token, yet the answer is UNKNOWN_TRANSACTION and not -1: the code is
  // judged before any token.
  EXPECT_EQ(stub->transact(2, none, &reply), UNKNOWN_TRANSACTION);
  EXPECT_EQ(stub->transact(IBinder::PING_TRANSACTION, none, &reply), OK);
}

TEST(CvfpProtocol, InterfacesOfLocalAndRemoteObjects) {
  sp<RecordingStub> stub(new RecordingStub);
  EXPECT_EQ(ICorvaneFingerprintServiceCallback::asInterface(nullptr), nullptr);
  // An object in the same process comes back as itself, so calls skip the parcel and no proxy is
  // made.
  EXPECT_EQ(ICorvaneFingerprintServiceCallback::asInterface(stub).get(),
            static_cast<ICorvaneFingerprintServiceCallback*>(stub.get()));
  // The local lookup goes by descriptor; asking for the other interface finds nothing.
  EXPECT_EQ(stub->queryLocalInterface(String16(CVFP_SERVICE_DESCRIPTOR)), nullptr);
  EXPECT_EQ(stub->getInterfaceDescriptor(), String16(CVFP_CALLBACK_DESCRIPTOR));
  sp<Scripted> other(new Scripted);
  // Scripted implements neither interface, so asInterface falls back to a proxy even though the
  // object is local.
  sp<ICorvaneFingerprintServiceCallback> proxy = ICorvaneFingerprintServiceCallback::asInterface(other);
  ASSERT_NE(proxy, nullptr);
  EXPECT_NE(dynamic_cast<BpCorvaneFingerprintServiceCallback*>(proxy.get()), nullptr);
  sp<ICorvaneFingerprintService> service = ICorvaneFingerprintService::asInterface(other);
  ASSERT_NE(dynamic_cast<BpCorvaneFingerprintService*>(service.get()), nullptr);
  // The descriptor comes from the proxy's interface class: the object behind it knows none, and
  // the same object was wrapped as the callback interface just above.
  EXPECT_EQ(service->getInterfaceDescriptor(), String16(CVFP_SERVICE_DESCRIPTOR));
  EXPECT_EQ(ICorvaneFingerprintService::asInterface(nullptr), nullptr);
}

}  // namespace
