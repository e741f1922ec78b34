// The fingerprint HAL bridge, fetched through the passthrough path as a HIDL
// host does, against the daemon stand-in: commands and their replies, events,
// callback registration, the connection thread's lookups on recorded time,
// callback swaps under load, and the HIDL client tool end to end.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "android_test_support.h"
#include "binder/Parcel.h"
#include "cvfingerprint_commands.h"
#include "vendor/cv/cvfingerprint/1.0/ICvfingerprint.h"

namespace {

using namespace android;
using android::hardware::hidl_vec;
using android::hardware::Return;
using android_test::Daemon;
using android_test::hex;
using android_test::wait_for;
using vendor::cv::cvfingerprint::V1_0::ICvfingerprint;
using vendor::cv::cvfingerprint::V1_0::ICvfingerprintCallback;

// One onSendCmd call, kept for comparison. The payload is stored as hex text, so len and bytes are
// compared separately and a length that disagrees with its data shows up in the failure output.
struct Delivery {
  int32_t code, marker, len;
  std::string bytes;
  bool operator==(const Delivery& o) const {
    return code == o.code && marker == o.marker && len == o.len && bytes == o.bytes;
  }
};

// Used by gtest when an expectation fails. The marker is printed in hex to match R and E below,
// and std::dec is restored so that len reads as decimal.
std::ostream& operator<<(std::ostream& os, const Delivery& d) {
  return os << "(" << d.code << ", 0x" << std::hex << d.marker << std::dec << ", " << d.len << ", "
            << d.bytes << ")";
}

// The client side of the bridge: it stores deliveries in arrival order. The mutex is needed
// because events can come in on other threads while the test thread reads.
class Client : public ICvfingerprintCallback {
 public:
  Return<void> onSendCmd(int32_t code, int32_t marker, int32_t len, const hidl_vec<uint8_t>& data) override {
    std::lock_guard<std::mutex> lock(mu_);
    // hex() turns the data into a string of its own, so the record does not depend on the vector
    // after the call returns.
    got_.push_back({code, marker, len, hex(data)});
    // A negative len becomes a huge size_t and fails here too, so each delivery must carry exactly
    // len bytes.
    EXPECT_EQ(size_t(len), data.size());
    cv_.notify_all();
    return android::hardware::Void();
  }
  std::vector<Delivery> got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  // Returns as soon as at least n deliveries exist, or false after 10 seconds. It does not show
  // that no more will come; tests that need an exact list compare got() afterwards.
  bool waitCount(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivery> got_;
};

class CvfpBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    android_test::use_fresh_binder_dir();
    fp_host::log_capture_start();
    fp_host::clock_record_sleeps(true);  // the connection thread's sleeps cost no time
    ProcessState::initWithDriver("/dev/vndbinder");
  }
  // Fetches the bridge and waits until its connection thread has registered
  // the callback with the daemon (the k-th registration).
  void fetch(Daemon& d, size_t registrations = 1) {
    // The Daemon must already be running, since the wait below ends only when its record shows the
    // registration. The function returns void because the ASSERT macros leave it with a plain
    // return.
    hal_ = ICvfingerprint::getService("default", true);
    ASSERT_NE(hal_, nullptr);
    ASSERT_TRUE(wait_for([&] { return d.recordsOf(2).size() >= registrations; }));
  }
  // Note the argument order: count_lines takes the tag before the text, while this helper puts the
  // text first so that the tag can default.
  int lines(int prio, const char* text, const char* tag = "Corvane") {
    return android_test::count_lines(prio, tag, text);
  }
  sp<ICvfingerprint> hal_;
};

// R marks the reply to a command, E an event from the daemon. Codes alone cannot tell them apart,
// since both kinds use small numbers such as 1 and 2.
constexpr int32_t R = 0x1234, E = 0x4321;

// mode goes to the daemon as its --reply argument, len to sendCmd; result is what sendCmd must
// return and want the full list of deliveries.
struct CommandCase {
  const char* mode;
  int32_t len;
  int32_t result;
  std::vector<Delivery> want;
};

// Gives gtest a readable parameter; without it the struct would be printed as raw bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.mode << " len " << c.len; }

class CvfpSendCmd : public CvfpBridge, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CvfpSendCmd, DeliversTheReplyWithinTheBuffer) {
  const CommandCase& c = GetParam();
  Daemon d({"--reply", c.mode});
  fetch(d);
  sp<Client> client(new Client);
  hal_->setNotify(client);
  EXPECT_EQ(int32_t(hal_->sendCmd(0x55, 9, c.len)), c.result);
  // No wait is needed: the reply reaches the client before sendCmd returns.
  EXPECT_EQ(client->got(), c.want);
  if (c.result == 0) {
    // The request: cmd, arg, len, len zero bytes, 1, len.
    auto rec = d.recordsOf(1);
    ASSERT_EQ(rec.size(), 1u);
    // The payload is padded to whole 4-byte words, with two hex digits per byte. For len 6, (6 +
    // 3) / 4 = 2 words, times 8 gives 16 digits; for len 0 the string is empty.
    std::string zeros(size_t((c.len + 3) / 4 * 8), '0');
    // The first 24 digits are three little-endian words, so 0x55 reads 55000000. uint8_t(c.len) is
    // enough for the length because the lengths in the table stay below 256.
    EXPECT_EQ(rec[0].substr(0, 24), std::string("5500000009000000") + hex({uint8_t(c.len), 0, 0, 0}));
    EXPECT_EQ(rec[0].substr(24), zeros + "01000000" + hex({uint8_t(c.len), 0, 0, 0}));
  } else {
    // The caller sees only -1; the transaction status itself appears just in the log.
    EXPECT_EQ(lines(ANDROID_LOG_ERROR, "sendCmd: invokeCommand failed (-32)"), 1);
  }
}

// At len 4, "longer" and "lasthigh" deliver 5 bytes, one more than asked: the extra byte is ee in
// the first and 0 in the second. "lastneg" and "empty" still succeed, with length 0. Only "exit"
// makes sendCmd fail, and then nothing is delivered.
INSTANTIATE_TEST_SUITE_P(
    Replies, CvfpSendCmd,
    ::testing::Values(
        CommandCase{"echo", 4, 0, {{0x55, R, 4, "00000000"}}},
        CommandCase{"shorter", 6, 0, {{0x55, R, 3, "000000"}}},
        CommandCase{"echo", 0, 0, {{0x55, R, 0, ""}}},
        CommandCase{"longer", 4, 0, {{0x55, R, 5, "00000000ee"}}},
        CommandCase{"lastlow", 4, 0, {{0x55, R, 3, "000000"}}},
        CommandCase{"lasthigh", 4, 0, {{0x55, R, 5, "0000000000"}}},
        CommandCase{"lastneg", 4, 0, {{0x55, R, 0, ""}}},
        CommandCase{"empty", 4, 0, {{0x55, R, 0, ""}}},
        CommandCase{"exit", 4, -1, {}}),
    [](const ::testing::TestParamInfo<CommandCase>& i) {
      // The length is part of the name because "echo" appears twice and gtest needs unique names:
      // echo_len4 and echo_len0. Names may hold only letters, digits and underscores, so a
      // negative len would not fit this scheme.
      return std::string(i.param.mode) + "_len" + std::to_string(i.param.len);
    });

TEST_F(CvfpBridge, RefusedCommandsAnswerMinusOneWithoutCallback) {
  Daemon d({"--reply", "echo"});
  fetch(d);
  sp<Client> client(new Client);
  hal_->setNotify(client);
  EXPECT_EQ(int32_t(hal_->sendCmd(1, 0, -1)), -1);
  EXPECT_EQ(int32_t(hal_->sendCmd(1, 0, int32_t(kMaxTransactionBytes) + 1)), -1);
  // The length is part of the logged text, so the oversized call above does not add to this count.
  EXPECT_EQ(lines(ANDROID_LOG_ERROR, "sendCmd: bad length -1"), 1);
  // A command of 1 MiB does not fit one transaction with its words.
  EXPECT_EQ(int32_t(hal_->sendCmd(1, 0, int32_t(kMaxTransactionBytes))), -1);
  EXPECT_TRUE(client->got().empty());
  EXPECT_TRUE(d.recordsOf(1).empty());
  EXPECT_EQ(int32_t(hal_->getVersion()), 10);
  EXPECT_EQ(lines(ANDROID_LOG_DEBUG, "getVersion enter"), 1);
  EXPECT_TRUE(d.recordsOf(1).empty()) << "getVersion sends nothing";
}

TEST_F(CvfpBridge, TableCommandsAndTheirEventsReachTheClient) {
  Daemon d;
  fetch(d);
  sp<Client> client(new Client);
  hal_->setNotify(client);
  // The connection thread makes the first registration and setNotify the second. Waiting for both
  // settles the registrations before any command produces events.
  ASSERT_TRUE(wait_for([&] { return d.recordsOf(2).size() == 2; }));
  EXPECT_EQ(int32_t(hal_->sendCmd(cvfp_host::kCmdEnrol, 2, 1)), 0);
  // One reply and three events from the enrolment; the enumerate below adds the fifth delivery.
  ASSERT_TRUE(client->waitCount(4));
  EXPECT_EQ(int32_t(hal_->sendCmd(cvfp_host::kCmdEnumerate, 0, 5)), 0);
  ASSERT_TRUE(client->waitCount(5));
  auto got = client->got();
  std::vector<Delivery> events, replies;
  // Replies and events may interleave, so each kind is split off and compared in its own order.
  for (auto& g : got) (g.marker == E ? events : replies).push_back(g);
  EXPECT_EQ(events, (std::vector<Delivery>{{1, E, 2, "0102"}, {1, E, 2, "0202"}, {2, E, 1, "01"}}));
  EXPECT_EQ(replies, (std::vector<Delivery>{{1, R, 1, "01"}, {4, R, 1, "01"}}));
}

TEST_F(CvfpBridge, ScriptedEventsArriveInOrderAndBrokenOnesAreDropped) {
  // Six entries, of which three can be delivered: code 5 with three bytes, code 6 with none and
  // code 7 with one. Registration 2 is the one made by setNotify, when a client is in place.
  Daemon d({"--events", "5:a1b2c3,len0:6,badtoken,neglen,overlen,7:ff", "--events-from", "2"});
  fetch(d);
  sp<Client> client(new Client);
  hal_->setNotify(client);
  ASSERT_TRUE(client->waitCount(3));
  // waitCount returns at the third delivery; the pause lets a broken entry that got through show
  // up before the exact comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(client->got(), (std::vector<Delivery>{{5, E, 3, "a1b2c3"}, {6, E, 0, ""}, {7, E, 1, "ff"}}));
}

// The bridge's own callback object, read back from the daemon's record of
// its registration: in this process it is the local object itself.
sp<IBinder> bridge_callback(const Daemon& d) {
  auto reg = d.recordsOf(2);
  if (reg.empty()) return nullptr;
  std::vector<uint8_t> bytes;
  // Each pair of hex digits becomes one byte, "ab" giving 0xAB. The bound i + 1 < size keeps
  // substr from taking a lone last digit.
  for (size_t i = 0; i + 1 < reg[0].size(); i += 2) bytes.push_back(uint8_t(std::stoi(reg[0].substr(i, 2), nullptr, 16)));
  Parcel p;
  p.setData(bytes.data(), bytes.size());
  return p.readStrongBinder();
}

TEST_F(CvfpBridge, EventsThroughTheBridgesCallbackObject) {
  Daemon d;
  fetch(d);
  sp<IBinder> cb = bridge_callback(d);
  ASSERT_NE(cb, nullptr);
  // A local binder means the transact calls below run the callback on this thread, so results can
  // be checked at once.
  ASSERT_NE(cb->localBinder(), nullptr);
  // Builds one event by hand. The bytes go in after the second word, so {3, 2, 2} with {9, 9}
  // becomes token, 3, 2, 09 09 and two padding bytes, 2. Giving fewer words or a false length
  // makes a malformed event.
  auto event = [&](const String16& token, std::vector<int32_t> ws, std::vector<uint8_t> bytes,
                   int32_t* result) {
    Parcel data, reply;
    data.writeInterfaceToken(token);
    for (size_t i = 0; i < ws.size(); ++i) {
      data.writeInt32(ws[i]);
      if (i == 1 && !bytes.empty()) data.write(bytes.data(), bytes.size());
    }
    status_t st = cb->transact(1, data, &reply);
    // Rewound so that reading starts at the first word; 12345 reports a reply too short to hold a
    // result and cannot be mistaken for the expected 0.
    reply.setDataPosition(0);
    *result = reply.dataSize() >= 4 ? reply.readInt32() : 12345;
    return st;
  };
  const String16 tok(CVFP_CALLBACK_DESCRIPTOR);
  int32_t result = -1;
  // No client callback: dropped, and the daemon still gets 0.
  EXPECT_EQ(event(tok, {3, 2, 2}, {9, 9}, &result), OK);
  EXPECT_EQ(result, 0);
  sp<Client> client(new Client);
  hal_->setNotify(client);
  // The event sent before setNotify is not kept for a later client.
  EXPECT_TRUE(client->got().empty());
  EXPECT_EQ(event(tok, {3, 2, 2}, {0xAB, 0xCD}, &result), OK);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(event(tok, {8, 0, 0}, {}, &result), OK);
  EXPECT_EQ(event(String16("x.IOther"), {3, 2, 2}, {1, 2}, &result), -1);
  EXPECT_EQ(result, 12345) << "no reply for a wrong token";
  EXPECT_EQ(event(tok, {3, -4, -4}, {}, &result), BAD_VALUE);
  // The length claims 64 bytes where 4 follow, and must be refused rather than read past the
  // parcel.
  EXPECT_EQ(event(tok, {3, 64}, {1, 2, 3, 4}, &result), BAD_VALUE);
  EXPECT_EQ(client->got(), (std::vector<Delivery>{{3, E, 2, "abcd"}, {8, E, 0, ""}}));
  // Three events were accepted, counting the one dropped for lack of a client. The line below
  // counts all six transactions, since the stub logs before it refuses one.
  EXPECT_EQ(lines(ANDROID_LOG_DEBUG, "onEvent err = "), 3);
  EXPECT_EQ(lines(ANDROID_LOG_DEBUG, "NOTIFY_CALLBACK\n", "cvfingerprint-service-proxy"), 6);
}

TEST_F(CvfpBridge, SetNotifyNullClearsAndRegistersTheSameObjectAgain) {
  Daemon d({"--reply", "echo"});
  fetch(d);
  sp<Client> client(new Client);
  EXPECT_EQ(int32_t(hal_->setNotify(client)), 0);
  EXPECT_EQ(int32_t(hal_->setNotify(nullptr)), 0);
  ASSERT_TRUE(wait_for([&] { return d.recordsOf(2).size() == 3; }));
  auto reg = d.recordsOf(2);
  // Clearing the client happens inside the bridge: the daemon is given the same binder each time,
  // never a null one.
  EXPECT_EQ(reg[0], reg[1]);
  EXPECT_EQ(reg[0], reg[2]);
  // With no client the command still runs and succeeds; its reply is discarded.
  EXPECT_EQ(int32_t(hal_->sendCmd(2, 0, 2)), 0);
  EXPECT_EQ(d.recordsOf(1).size(), 1u);
  EXPECT_TRUE(client->got().empty());
}

TEST_F(CvfpBridge, DaemonFoundAtTheThirdLookup) {
  std::unique_ptr<Daemon> d;
  // The index counts from 0, so the daemon starts during the second sleep: lookups one and two
  // fail and the third succeeds. fetch() cannot be used here, as it needs a running daemon.
  fp_host::clock_set_sleep_hook([&](size_t index, uint64_t) {
    if (index == 1) d = std::make_unique<Daemon>(std::vector<std::string>{"--reply", "echo"});
  });
  hal_ = ICvfingerprint::getService("default", true);
  // The hook sets d on the sleeping thread. This log line comes after the successful lookup, so d
  // is read only once that has happened.
  ASSERT_TRUE(wait_for([&] { return lines(ANDROID_LOG_DEBUG, "binder get true-----------vndbinder_thread") == 1; }));
  ASSERT_TRUE(wait_for([&] { return d && d->recordsOf(2).size() == 1; }));
  // The hook refers to the local d and must not outlive this test.
  fp_host::clock_set_sleep_hook(nullptr);
  EXPECT_EQ(lines(ANDROID_LOG_DEBUG, "binder get fail-----------"), 2);
  EXPECT_EQ(lines(ANDROID_LOG_DEBUG, "binder get-----------"), 1);
  EXPECT_EQ(lines(ANDROID_LOG_ERROR, "binder get fail-----------"), 0);
  // Two sleeps of 5 seconds, in nanoseconds, one after each failed lookup.
  EXPECT_EQ(fp_host::clock_recorded_sleeps_ns(), (std::vector<uint64_t>{5000000000u, 5000000000u}));
  sp<Client> client(new Client);
  hal_->setNotify(client);
  EXPECT_EQ(int32_t(hal_->sendCmd(7, 0, 1)), 0);
  EXPECT_EQ(client->got(), (std::vector<Delivery>{{7, R, 1, "00"}}));
}

TEST_F(CvfpBridge, DaemonNeverFound) {
  hal_ = ICvfingerprint::getService("default", true);
  ASSERT_NE(hal_, nullptr);
  // The same text is logged at two levels: debug for each failure that is followed by a sleep,
  // error once when the thread gives up. Waiting for the error line means the counts below are
  // final.
  ASSERT_TRUE(wait_for([&] { return lines(ANDROID_LOG_ERROR, "binder get fail-----------") == 1; }));
  EXPECT_EQ(lines(ANDROID_LOG_DEBUG, "binder get fail-----------"), 10);
  EXPECT_EQ(fp_host::clock_recorded_sleeps_ns(), std::vector<uint64_t>(10, 5000000000u));
  sp<Client> client(new Client);
  // setNotify answers 0 even without a service and only logs the problem, whereas sendCmd returns
  // -1.
  EXPECT_EQ(int32_t(hal_->setNotify(client)), 0);
  EXPECT_EQ(lines(ANDROID_LOG_ERROR, "CorvaneFingerprintServiceCallback is NULL"), 1);
  EXPECT_EQ(int32_t(hal_->sendCmd(1, 0, 4)), -1);
  EXPECT_EQ(lines(ANDROID_LOG_ERROR, "sendCmd: fingerprint service not connected"), 1);
  EXPECT_TRUE(client->got().empty());
  EXPECT_EQ(int32_t(hal_->getVersion()), 10);
}

// A callback that notices being called after its release.
std::atomic<int> g_live{0};
std::atomic<int> g_dead_calls{0};
// Shows that deliveries took place at all; without it, zero dead calls would prove nothing.
std::atomic<int> g_calls{0};
class Counted : public ICvfingerprintCallback {
 public:
  Counted() { alive_ = kAlive; ++g_live; }
  ~Counted() override { alive_ = 0; --g_live; }
  Return<void> onSendCmd(int32_t, int32_t, int32_t len, const hidl_vec<uint8_t>& data) override {
    // A wrong tag means the object was already destroyed; a length that disagrees with the data is
    // counted as the same kind of failure.
    if (alive_ != kAlive || size_t(len) != data.size()) ++g_dead_calls;
    ++g_calls;
    return android::hardware::Void();
  }

 private:
  static constexpr uint32_t kAlive = 0xA11CE;
  // volatile keeps the compiler from dropping the destructor's store of 0, which nothing reads
  // within the object's lifetime.
  volatile uint32_t alive_;
};

TEST_F(CvfpBridge, CallbackSwapsWhileEventsFloodAndCommandsRun) {
  Daemon d({"--reply", "echo", "--events", "flood:40"});
  fetch(d);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto commands = [&] {
    for (int i = 0; i < 60 && !stop; ++i) {
      // Lengths run from 0 to 6, so empty, unaligned and word-sized payloads all occur.
      if (int32_t(hal_->sendCmd(3, i, i % 7)) != 0) ++failures;
    }
  };
  std::thread a(commands), b(commands);
  // Each call replaces the previous callback, and the temporary sp leaves the bridge as its owner.
  // An event being delivered must hold its own reference, or the object could go away under it.
  for (int i = 0; i < 60; ++i) hal_->setNotify(sp<ICvfingerprintCallback>(new Counted));
  a.join();
  b.join();
  // Releases the last Counted; otherwise g_live would end at 1.
  hal_->setNotify(nullptr);
  d.stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // deliveries in flight end
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(g_calls.load(), 0);
  EXPECT_EQ(g_dead_calls.load(), 0);
  EXPECT_EQ(g_live.load(), 0) << "every released callback is gone";
}

TEST(HidlClientTool, EnrolsAuthenticatesListsAndRemoves) {
  std::string dir = android_test::use_fresh_binder_dir();
  // Both paths are used after the cd, so a relative one would be resolved from the binder
  // directory.
  std::string cmd = std::string("cd ") + dir + " && " + CVFP_CLIENT_PATH + " --daemon " + CVFP_DAEMON_PATH +
                    " enrol 2 authenticate enumerate remove 1 enumerate cancel 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> lines;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) lines.emplace_back(buf);
  // The shell's status is that of the client, or of a failed cd, so 0 also shows that the tool
  // ended without an error.
  EXPECT_EQ(::pclose(p), 0);
  // Replies of one command and its events travel apart: compare each kind in order.
  std::vector<std::string> replies, events;
  for (auto& l : lines) {
    if (l.find(" 0x4321 ") != std::string::npos) events.push_back(l);
    else replies.push_back(l);
  }
  // The first enumerate lists 01; after remove 1 the second returns no bytes. An empty payload
  // leaves the space before the newline.
  EXPECT_EQ(replies, (std::vector<std::string>{"version 10\n", "onSendCmd 1 0x1234 1 01\n",
                                               "onSendCmd 2 0x1234 0 \n", "onSendCmd 4 0x1234 1 01\n",
                                               "onSendCmd 5 0x1234 1 00\n", "onSendCmd 4 0x1234 0 \n",
                                               "onSendCmd 3 0x1234 0 \n"}));
  EXPECT_EQ(events, (std::vector<std::string>{"onSendCmd 1 0x4321 2 0102\n", "onSendCmd 1 0x4321 2 0202\n",
                                              "onSendCmd 2 0x4321 1 01\n", "onSendCmd 3 0x4321 1 01\n"}));
}

}  // namespace
