// The Android host layer: parcels byte by byte, binder between two
// processes (calls, binders and descriptors passed, one-way order, death,
// caller's uid, the size limit), the service manager's rules, HIDL services
// on the hardware binder, the log capture and the normal-world clock.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "android/hidl/base/1.0/IBase.h"
#include "android_test_support.h"
#include "binder/Binder.h"
#include "binder/BpBinder.h"
#include "binder/Parcel.h"
#include "hidl/HidlTransportSupport.h"
#include "log/log.h"

// Parcel, log and clock tests stay in one process, while the tests about remote objects fork a
// child that registers a service and then serves calls until it is killed or told to exit. The
// parent finds that service by polling, because nothing else tells it that the child is ready.
// Both sides meet through the binder folder named in the environment, so it has to be set before
// the fork. Peer answers by transaction code, and the fixture BinderTwoProcesses hosts it in the
// child and keeps the parent's proxy. Callback and the two death recipients receive calls coming
// the other way, so they hold their results in atomics.
extern "C" unsigned int __wrap_sleep(unsigned int seconds);

namespace {

using namespace android;
using android_test::wait_for;

std::vector<uint8_t> bytes_of(const Parcel& p) { return {p.data(), p.data() + p.dataSize()}; }

// ---- parcels -----------------------------------------------------------------

TEST(BinderParcel, WordsBlocksStringsAndTokenAsWrittenOutByHand) {
  Parcel p;
  p.writeInt32(0x11223344);
  p.writeInt32(-2);
  p.write("abcde", 5);
  p.writeString16(String16("Ab"));
  // The token has the same layout as a plain string: a length of 3, three units and the 0 unit
  // make 4 + 6 + 2 = 12 bytes, so no padding follows it.
  p.writeInterfaceToken(String16("x.I"));
  // An empty block adds nothing; the expected bytes end with the token.
  p.write("", 0);
  const std::vector<uint8_t> expected = {
      0x44, 0x33, 0x22, 0x11,                          // int32
      0xFE, 0xFF, 0xFF, 0xFF,                          // -2
      'a', 'b', 'c', 'd', 'e', 0, 0, 0,                // block padded to 8
      2, 0, 0, 0, 'A', 0, 'b', 0, 0, 0, 0, 0,          // "Ab": units, a 0 unit, padding
      3, 0, 0, 0, 'x', 0, '.', 0, 'I', 0, 0, 0,        // token "x.I"
  };
  EXPECT_EQ(bytes_of(p), expected);

  p.setDataPosition(0);
  EXPECT_EQ(p.readInt32(), 0x11223344);
  EXPECT_EQ(p.readInt32(), -2);
  char block[5];
  ASSERT_EQ(p.read(block, 5), OK);
  EXPECT_EQ(std::memcmp(block, "abcde", 5), 0);
  EXPECT_EQ(p.readString16(), String16("Ab"));
  EXPECT_TRUE(p.enforceInterface(String16("x.I")));
  // The reads above mirror the writes in order, so nothing left over shows that reading skips
  // padding by the same amounts that writing added.
  EXPECT_EQ(p.dataAvail(), 0u);
}

// A parcel may come from another process, so a length in it cannot be relied on. The length 9
// would need twenty more bytes where four follow, and in the third case the place of the 0 unit
// holds 'b'.
TEST(BinderParcel, ReadsPastTheDataFailWithoutMoving) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"three bytes", {1, 2, 3}},
      {"string longer than data", {9, 0, 0, 0, 'a', 0, 0, 0}},
      {"string without its 0 unit", {1, 0, 0, 0, 'a', 0, 'b', 0}},
      {"negative string length", {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parcel p;
    p.setData(c.bytes.data(), c.bytes.size());
    String16 s;
    if (c.bytes.size() >= 4) {
      EXPECT_NE(p.readString16(&s), OK);
      // The position is back before the length word, so enforceInterface below parses the same bad
      // string from its start. In the third case even the matching text "a" is refused, because
      // its 0 unit is missing.
      EXPECT_EQ(p.dataPosition(), 0u);
      EXPECT_FALSE(p.enforceInterface(String16("a")));
    } else {
      int32_t v = 7;
      EXPECT_EQ(p.readInt32(&v), NOT_ENOUGH_DATA);
      // A failed read overwrites the output with 0, so the 7 set before does not survive.
      EXPECT_EQ(v, 0);
      p.setDataPosition(0);
      uint8_t out[4];
      EXPECT_NE(p.read(out, 3), OK) << "a 3-byte block needs its padding";
      EXPECT_EQ(p.readInplace(4), nullptr);
    }
    // Plain bytes carry no descriptor or binder, so these reads must give the empty answers
    // instead of making something out of the data.
    EXPECT_EQ(p.readFileDescriptor(), -1);
    EXPECT_EQ(p.readStrongBinder(), nullptr);
  }
}

// The limit is inclusive: exactly kMaxTransactionBytes fit, and one more int fails and leaves the
// size unchanged. setData refuses one byte over the limit, with a different error.
TEST(BinderParcel, HoldsAtMostOneTransaction) {
  Parcel p;
  std::vector<uint8_t> big(kMaxTransactionBytes);
  EXPECT_EQ(p.write(big.data(), big.size()), OK);
  EXPECT_EQ(p.writeInt32(1), NO_MEMORY);
  EXPECT_EQ(p.dataSize(), kMaxTransactionBytes);
  Parcel q;
  EXPECT_EQ(q.setData(big.data(), kMaxTransactionBytes + 1), BAD_VALUE);
}

// ---- binder between two processes ----------------------------------------------

enum : uint32_t {
  kEcho = 1,        // int -> int, caller's uid
  kCallBack = 2,    // binder -> calls it with 42, replies its answer
  kAppend = 3,      // one-way int
  kList = 4,        // the appended ints
  kReadFd = 5,      // fd -> its first 5 bytes
  kExit = 6,        // one-way: the process ends
  kSize = 7,        // replies the request's size
  // Sent in the other direction, from Peer to the binder it was handed; Callback answers it and
  // Peer has no case for it.
  kCallbackCode = 9,
};

// The service the child process offers. A request is read and its reply written in a fixed order
// that the tests repeat, so a change to a case here needs the same change in the test that uses
// it.
class Peer : public BBinder {
 protected:
  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
    switch (code) {
      case kEcho:
        reply->writeInt32(data.readInt32());
        reply->writeInt32(int32_t(IPCThreadState::self()->getCallingUid()));
        return OK;
      case kCallBack: {
        sp<IBinder> cb = data.readStrongBinder();
        if (!cb) return BAD_VALUE;
        Parcel req, rep;
        req.writeInt32(42);
        // A call nested inside a call: the test process is still waiting for kCallBack while it
        // has to serve this one. The status goes into the reply ahead of the answer, so the test
        // can tell a failed callback from a wrong value.
        status_t st = cb->transact(kCallbackCode, req, &rep);
        reply->writeInt32(st);
        reply->writeInt32(rep.readInt32());
        return OK;
      }
      case kAppend: {
        // The lock keeps an append and a listing apart if they run on different binder threads.
        std::lock_guard<std::mutex> lock(mu_);
        list_.push_back(data.readInt32());
        return OK;
      }
      case kList: {
        std::lock_guard<std::mutex> lock(mu_);
        reply->writeInt32(int32_t(list_.size()));
        for (int32_t v : list_) reply->writeInt32(v);
        return OK;
      }
      case kReadFd: {
        int fd = data.readFileDescriptor();
        char buf[5] = {};
        // Reads at offset 0 explicitly. A duplicated descriptor shares its file offset with the
        // original, which stands at 5 after the test wrote "hello", so a plain read would find the
        // end of the file.
        if (fd < 0 || ::pread(fd, buf, 5, 0) != 5) return BAD_VALUE;
        reply->write(buf, 5);
        return OK;
      }
      // Never replies, so it has to be sent one-way; a two-way caller would wait for an answer
      // that cannot come.
      case kExit:
        ::_exit(0);
      case kSize:
        reply->writeInt32(int32_t(data.dataSize()));
        return OK;
    }
    return BBinder::onTransact(code, data, reply, flags);
  }

 private:
  std::mutex mu_;
  std::vector<int32_t> list_;
};

// Forks before this process starts its binder threads, since a fork copies only the calling
// thread. The child leaves its branch only through _exit and so never runs the test body or the
// test framework's own ending.
class BinderTwoProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    android_test::use_fresh_binder_dir();
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      fp_host::log_set_quiet(true);
      sp<ProcessState> ps = ProcessState::initWithDriver("/dev/vndbinder");
      // If registration fails the child ends with status 9, which the parent notices only as a
      // wait that runs out.
      if (defaultServiceManager()->addService(String16("peer"), new Peer) != OK) ::_exit(9);
      IPCThreadState::self()->joinThreadPool();
      ::_exit(0);
    }
    ProcessState::initWithDriver("/dev/vndbinder");
    // Lets this process serve incoming calls, such as the callback that arrives while a test is
    // itself inside transact.
    ProcessState::self()->startThreadPool();
    ASSERT_TRUE(wait_for([] { return android_test::service_registered("peer"); }));
    peer_ = defaultServiceManager()->checkService(String16("peer"));
    ASSERT_NE(peer_, nullptr);
  }
  void TearDown() override {
    // The check matters: child_ is -1 after a failed fork or once a test has reaped the child, and
    // kill with -1 would signal every process the user may signal.
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }
  pid_t child_ = -1;
  sp<IBinder> peer_;
};

TEST_F(BinderTwoProcesses, TwoWayCallCarriesTheCallersUid) {
  // A non-null remoteBinder shows that the lookup gave a proxy, so the calls below really cross to
  // the other process.
  ASSERT_NE(peer_->remoteBinder(), nullptr);
  Parcel req, rep;
  req.writeInt32(1234);
  ASSERT_EQ(peer_->transact(kEcho, req, &rep), OK);
  EXPECT_EQ(rep.readInt32(), 1234);
  EXPECT_EQ(rep.readInt32(), int32_t(::getuid()));
  EXPECT_EQ(peer_->pingBinder(), OK);
  Parcel none;
  // 0x777 is none of Peer's codes, so it falls through to BBinder::onTransact, whose refusal
  // reaches the caller as the status.
  EXPECT_EQ(peer_->transact(0x777, none, &rep), UNKNOWN_TRANSACTION);
}

class Callback : public BBinder {
 public:
  std::atomic<int32_t> got{0};

 protected:
  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
    if (code != kCallbackCode) return BBinder::onTransact(code, data, reply, flags);
    got = data.readInt32();
    reply->writeInt32(43);
    return OK;
  }
};

TEST_F(BinderTwoProcesses, StrongBinderPassedAndCalledBack) {
  sp<Callback> cb(new Callback);
  Parcel req, rep;
  req.writeStrongBinder(cb);
  // The 42 goes from Peer to cb and its 43 comes back inside this reply. The nested call has ended
  // when transact returns, so got can be checked without waiting.
  ASSERT_EQ(peer_->transact(kCallBack, req, &rep), OK);
  EXPECT_EQ(rep.readInt32(), OK);
  EXPECT_EQ(rep.readInt32(), 43);
  EXPECT_EQ(cb->got.load(), 42);

  // Read back in its own process, a binder is the local object again.
  Parcel p;
  p.writeStrongBinder(cb);
  p.setDataPosition(0);
  EXPECT_EQ(p.readStrongBinder().get(), static_cast<IBinder*>(cb.get()));
}

TEST_F(BinderTwoProcesses, OnewayCallsArriveInOrder) {
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    Parcel req;
    req.writeInt32(i);
    ASSERT_EQ(peer_->transact(kAppend, req, nullptr, IBinder::FLAG_ONEWAY), OK);
  }
  Parcel rep;
  // One-way sends return before Peer has handled them, so the list is polled until it holds 300
  // entries. The successful attempt has already read the count, which leaves rep at the first
  // entry for the loop below.
  ASSERT_TRUE(wait_for([&] {
    Parcel none;
    // rep is reused between attempts, so an earlier, shorter answer has to be dropped first.
    rep.freeData();
    return peer_->transact(kList, none, &rep) == OK && rep.readInt32() == kCount;
  }));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(rep.readInt32(), i);
}

TEST_F(BinderTwoProcesses, FileDescriptorTravelsAsAWorkingDuplicate) {
  int fd = ::memfd_create("test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "hello", 5), 5);
  Parcel req, rep;
  req.writeFileDescriptor(fd);
  ::close(fd);  // the parcel holds its own duplicate
  ASSERT_EQ(peer_->transact(kReadFd, req, &rep), OK);
  char buf[5];
  ASSERT_EQ(rep.read(buf, 5), OK);
  EXPECT_EQ(std::string(buf, 5), "hello");
}

TEST_F(BinderTwoProcesses, LargestTransactionIsCarried) {
  // The int takes 4 bytes and this block the rest, so the request is exactly at the limit, and
  // kSize confirms that it arrived whole.
  std::vector<uint8_t> big(kMaxTransactionBytes - 4, 0x5A);
  Parcel req, rep;
  req.writeInt32(1);
  ASSERT_EQ(req.write(big.data(), big.size()), OK);
  ASSERT_EQ(peer_->transact(kSize, req, &rep), OK);
  EXPECT_EQ(rep.readInt32(), int32_t(kMaxTransactionBytes));
}

class Obituary : public IBinder::DeathRecipient {
 public:
  std::atomic<int> deaths{0};
  wp<IBinder> who;
  void binderDied(const wp<IBinder>& w) override {
    // who is stored before deaths goes up, so a test that has seen the count can read who.
    who = w;
    ++deaths;
  }
};

TEST_F(BinderTwoProcesses, DeathIsDeliveredWhenTheOwnerEndsAndItsNameIsFreed) {
  sp<Obituary> obit(new Obituary);
  ASSERT_EQ(peer_->linkToDeath(obit), OK);
  EXPECT_EQ(defaultServiceManager()->addService(String16("peer"), new Peer), ALREADY_EXISTS)
      << "the first registration wins";
  auto names = defaultServiceManager()->listServices();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(String8(names[0]).str(), "peer");

  Parcel none;
  EXPECT_EQ(peer_->transact(kExit, none, nullptr, IBinder::FLAG_ONEWAY), OK);
  ASSERT_TRUE(wait_for([&] { return obit->deaths.load() == 1; }));
  ::waitpid(child_, nullptr, 0);
  // The child is already reaped, so TearDown must not signal a process id that may since belong to
  // another process.
  child_ = -1;
  EXPECT_EQ(obit->who.promote().get(), peer_.get());
  EXPECT_FALSE(peer_->isBinderAlive());
  Parcel rep;
  EXPECT_EQ(peer_->transact(kEcho, none, &rep), DEAD_OBJECT);
  // Linking to an owner already dead is refused at once and brings no late notice; the count
  // checked at the end is still 1.
  EXPECT_EQ(peer_->linkToDeath(obit), DEAD_OBJECT);
  EXPECT_EQ(defaultServiceManager()->checkService(String16("peer")), nullptr);
  EXPECT_TRUE(defaultServiceManager()->listServices().empty());
  // A dead owner's name can be registered again.
  sp<IBinder> mine(new Peer);
  EXPECT_EQ(defaultServiceManager()->addService(String16("peer"), mine), OK);
  EXPECT_EQ(defaultServiceManager()->checkService(String16("peer")), mine);
  EXPECT_EQ(obit->deaths.load(), 1);
}

TEST(BinderServiceManager, LookupAnswersAtOnceAndNamesStayInTheFolder) {
  std::string dir = android_test::use_fresh_binder_dir();
  ProcessState::initWithDriver("/dev/vndbinder");
  sp<IServiceManager> sm = defaultServiceManager();
  EXPECT_EQ(sm->getService(String16("absent")), nullptr);
  sp<IBinder> obj(new Peer);
  ASSERT_EQ(sm->addService(String16("../x/y"), obj), OK);
  EXPECT_EQ(sm->checkService(String16("../x/y")), obj);
  // The name becomes a single file name: "../x/y" turns into "%..%2Fx%2Fy", with a leading % and
  // each slash written as %2F, so it cannot climb out of the services folder.
  EXPECT_EQ(::access((dir + "/vndbinder/services/%..%2Fx%2Fy").c_str(), F_OK), 0);
  EXPECT_EQ(sm->addService(String16(""), obj), BAD_VALUE);
  // Driver names with a space, with nothing after /dev/, or with ".." give an empty string instead
  // of a folder.
  EXPECT_EQ(fp_host::binder_driver_folder("/dev/a b"), "");
  EXPECT_EQ(fp_host::binder_driver_folder("/dev/"), "");
  EXPECT_EQ(fp_host::binder_driver_folder("/dev/.."), "");
  EXPECT_EQ(fp_host::binder_driver_folder("/dev/vndbinder"), dir + "/vndbinder");
}

// ---- HIDL -------------------------------------------------------------------------

struct Thing : public hidl::base::V1_0::IBase {
  hardware::Return<void> interfaceDescriptor(
      std::function<void(const hardware::hidl_string&)> cb) override {
    cb("vendor.test.thing@1.0::IThing");
    return hardware::Void();
  }
};

struct Died : public hardware::hidl_death_recipient {
  std::atomic<int> count{0};
  std::atomic<uint64_t> cookie{0};
  void serviceDied(uint64_t c, const wp<hidl::base::V1_0::IBase>&) override {
    cookie = c;
    ++count;
  }
};

TEST(HostHidl, RegistrationLookupAndDeathOfARemoteService) {
  android_test::use_fresh_binder_dir();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    fp_host::log_set_quiet(true);
    sp<Thing> thing(new Thing);
    // One thread, with the caller counted as part of the pool: the joinRpcThreadpool call below
    // supplies it.
    hardware::configureRpcThreadpool(1, true);
    if (thing->registerAsService("default") != OK) ::_exit(9);
    hardware::joinRpcThreadpool();
    ::_exit(0);
  }
  sp<hidl::base::V1_0::IBase> remote;
  ASSERT_TRUE(wait_for([&] {
    remote = hardware::getRemoteServiceImpl("vendor.test.thing@1.0::IThing", "default");
    return remote != nullptr;
  }));
  EXPECT_TRUE(remote->isRemote());
  EXPECT_TRUE(remote->ping().isOk());
  std::string name;
  remote->interfaceDescriptor([&](const hardware::hidl_string& d) { name = d; });
  EXPECT_EQ(name, "vendor.test.thing@1.0::IThing");
  EXPECT_EQ(hardware::listRegisteredServices(),
            std::vector<std::string>{"vendor.test.thing@1.0::IThing/default"});
  EXPECT_EQ(hardware::getRemoteServiceImpl("vendor.test.thing@1.0::IThing", "other"), nullptr);

  sp<Died> died(new Died);
  // withDefault turns a failed transport into false, so the assertion covers both a refusal and a
  // broken call. The 77 is handed back in serviceDied.
  ASSERT_TRUE(remote->linkToDeath(died, 77).withDefault(false));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(wait_for([&] { return died->count.load() == 1; }));
  EXPECT_EQ(died->cookie.load(), 77u);
  EXPECT_FALSE(remote->ping().isOk());
  EXPECT_EQ(hardware::getRemoteServiceImpl("vendor.test.thing@1.0::IThing", "default"), nullptr);
}

TEST(HostHidl, LocalRegistrationGivesTheObjectItselfAndPassthroughNamesAreChecked) {
  android_test::use_fresh_binder_dir();
  sp<Thing> thing(new Thing);
  ASSERT_EQ(thing->registerAsService("local"), OK);
  EXPECT_EQ(thing->registerAsService("local"), ALREADY_EXISTS);
  sp<hidl::base::V1_0::IBase> found = hardware::getRemoteServiceImpl("vendor.test.thing@1.0::IThing", "local");
  EXPECT_EQ(found.get(), thing.get());
  EXPECT_FALSE(found->isRemote());
  for (const char* bad : {"../evil@1.0::IThing", "a/b@1.0::IThing", "vendor.none@1.0::IThing",
                          "vendor.x@1.0::I/x", "noseparator"}) {
    EXPECT_EQ(hardware::getPassthroughFactory(bad), nullptr) << bad;
  }
}

// ---- log and clock ------------------------------------------------------------------

TEST(HostLog, LinesAreCapturedWithPriorityAndTag) {
  fp_host::log_capture_start();
  __android_log_print(ANDROID_LOG_DEBUG, "Tag", "%s %d", "value", 7);
  __android_log_write(ANDROID_LOG_ERROR, "Other", "plain");
  auto lines = fp_host::log_captured();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].prio, 3);
  EXPECT_EQ(lines[0].tag, "Tag");
  EXPECT_EQ(lines[0].text, "value 7");
  EXPECT_EQ(lines[1].prio, 6);
  fp_host::log_capture_stop();
  __android_log_write(ANDROID_LOG_ERROR, "Other", "not kept");
  // Stopping ends the capture but keeps the lines already taken, so the count stays at 2.
  EXPECT_EQ(fp_host::log_captured().size(), 2u);
}

TEST(HostClock, RecordedSleepsReturnAtOnceAndRunTheHook) {
  fp_host::clock_record_sleeps(true);
  std::vector<size_t> seen;
  fp_host::clock_set_sleep_hook([&](size_t index, uint64_t) { seen.push_back(index); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(__wrap_sleep(5), 0u);
  EXPECT_EQ(__wrap_sleep(5), 0u);
  fp_host::clock_sleep_ns(1500);
  // Two real sleeps of 5 s would take 10 s, so staying under 2 s shows that they were only
  // recorded.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(fp_host::clock_recorded_sleeps_ns(),
            (std::vector<uint64_t>{5000000000u, 5000000000u, 1500u}));
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2}));
  // The hook holds a reference to seen, so it has to be removed before this function returns;
  // recording is switched off too, so that later sleeps are real again.
  fp_host::clock_set_sleep_hook(nullptr);
  fp_host::clock_record_sleeps(false);
}

}  // namespace
