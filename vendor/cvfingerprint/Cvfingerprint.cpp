// The fingerprint HAL bridge.
#define LOG_TAG "Corvane"

#include "Cvfingerprint.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "binder/IServiceManager.h"
#include "binder/ProcessState.h"
#include "log/log.h"

namespace vendor {
namespace cv {
namespace cvfingerprint {
namespace V1_0 {
namespace implementation {

using ::android::BpCorvaneFingerprintService;
using ::android::ICorvaneFingerprintService;
using ::android::IBinder;

namespace {

// Largest command one binder transaction can carry.
constexpr int32_t kMaxCommandLen = int32_t(::android::kMaxTransactionBytes);

// mService, onEventCallback and Cvfingerprint::mCallback are published and
// read under this lock; callers copy the reference out and call without it.
std::mutex& refs_lock() {
  // Built on first use, so it is ready whatever order the static objects are constructed in, and
  // the pointer is not deleted at exit.
  static std::mutex* mu = new std::mutex;  // outlives every thread of the process
  return *mu;
}

}  // namespace

// Null until vndbinder_thread has found the daemon, so readers must be ready for an empty
// reference.
sp<ICorvaneFingerprintService> mService;
sp<CorvaneFingerprintServiceCallback> onEventCallback;
sp<ICvfingerprintCallback> Cvfingerprint::mCallback;

namespace {

// Hands out a strong reference of the caller's own, so a replacement made meanwhile cannot free
// the object during the call.
sp<ICorvaneFingerprintService> current_service() {
  std::lock_guard<std::mutex> lock(refs_lock());
  return mService;
}

sp<ICvfingerprintCallback> current_callback() {
  std::lock_guard<std::mutex> lock(refs_lock());
  return Cvfingerprint::mCallback;
}

// Looks the daemon up, publishes the references, registers for events, then gives its own thread
// to the binder pool.
void* vndbinder_thread(void*) {
  ALOGD("%s enter", "vndbinder_thread");
  // The driver has to be chosen before defaultServiceManager(), which talks through the process's
  // one ProcessState.
  sp<::android::ProcessState> ps = ::android::ProcessState::initWithDriver("/dev/vndbinder");
  sp<::android::IServiceManager> sm = ::android::defaultServiceManager();
  sp<IBinder> binder;
  // Ten lookups with five seconds after each miss: about 50 seconds of sleeping before the thread
  // gives up.
  for (int attempt = 0; attempt < 10; ++attempt) {
    binder = sm->getService(::android::String16("CorvaneFingerprintService"));
    if (binder) {
      ALOGD("binder get-----------");
      break;
    }
    sleep(5);
    ALOGD("binder get fail-----------");
  }
  if (!binder) {
    ALOGE("binder get fail-----------");
    return nullptr;
  }
  ALOGD("binder get true-----------%s", "vndbinder_thread");
  sp<ICorvaneFingerprintService> service = ICorvaneFingerprintService::asInterface(binder);
  sp<CorvaneFingerprintServiceCallback> callback;
  {
    // One callback object per process, even when the threads of several
    // fetched objects find the service together.
    std::lock_guard<std::mutex> lock(refs_lock());
    // Both references are set in one locked section, and setNotify reads them in one, so it sees
    // the pair complete or not yet there.
    mService = service;
    if (!onEventCallback) onEventCallback = new CorvaneFingerprintServiceCallback();
    callback = onEventCallback;
  }
  // Called with the lock released: an event arriving during this call goes through
  // current_callback(), which takes the same non-recursive mutex.
  service->setServiceCallback(callback);
  ps->startThreadPool();
  ::android::IPCThreadState::self()->joinThreadPool();
  return nullptr;
}

}  // namespace

// Returns without waiting for the daemon; until the thread has connected, sendCmd answers -1.
Cvfingerprint::Cvfingerprint() {
  pthread_t thread;
  // pthread_create returns its error instead of setting errno, which is why err goes to strerror.
  int err = pthread_create(&thread, nullptr, vndbinder_thread, nullptr);
  if (err != 0) {
    ALOGE("vndbinder_thread(..) = '%s'.\n", strerror(err));
  } else {
    pthread_detach(thread);
  }
  ALOGD("%s leave", "Cvfingerprint");
}

// Swaps the client's callback, then registers the process's event object with the daemon again.
// Before the connection is made there is nothing to register with, and vndbinder_thread does it
// later; the answer is 0 either way.
Return<int32_t> Cvfingerprint::setNotify(const sp<ICvfingerprintCallback>& callback) {
  ALOGD("%s enter", "setNotify");
  sp<ICvfingerprintCallback> previous;  // released after the lock
  sp<CorvaneFingerprintServiceCallback> local;
  sp<ICorvaneFingerprintService> service;
  {
    std::lock_guard<std::mutex> lock(refs_lock());
    previous = mCallback;
    mCallback = callback;
    local = onEventCallback;
    service = mService;
  }
  if (!local) {
    ALOGE("CorvaneFingerprintServiceCallback is NULL");
  } else if (service) {
    service->setServiceCallback(local);
  }
  return 0;
}

Return<int32_t> Cvfingerprint::getVersion() {
  ALOGD("%s enter", "getVersion");
  return 10;
}

// Sends len zero bytes and delivers the reply through the client's callback before returning. A
// result of 0 means the transaction completed; the daemon's own result is not passed on.
Return<int32_t> Cvfingerprint::sendCmd(int32_t cmd, int32_t arg, int32_t len) {
  if (len < 0 || len > kMaxCommandLen) {
    ALOGE("sendCmd: bad length %d", len);
    return -1;
  }
  // The trailing () zeroes the buffer. The extra byte is there because invokeCommand may write
  // back one byte more than was sent: len 4 sends 4 and may receive 5.
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size_t(len) + 1]());
  if (!buf) {
    ALOGE("sendCmd: no memory for %d bytes", len);
    return -1;
  }
  sp<ICorvaneFingerprintService> service = current_service();
  if (!service) {
    ALOGE("sendCmd: fingerprint service not connected");
    return -1;
  }
  int32_t n = len;
  // The return value can be a daemon result or a transport status, so it is ignored and
  // lastInvokeStatus() is asked instead, on this same thread.
  service->invokeCommand(cmd, arg, buf.get(), &n);
  ::android::status_t st = BpCorvaneFingerprintService::lastInvokeStatus();
  if (st != ::android::OK) {
    ALOGE("sendCmd: invokeCommand failed (%d)", st);
    return -1;
  }
  if (sp<ICvfingerprintCallback> callback = current_callback()) {
    // At most the buffer's len + 1 bytes, so len and the vector agree.
    size_t count = std::min(size_t(std::max(n, 0)), size_t(len) + 1);
    // With len 4, a reported n of 9 gives count 5, and an n of -1 gives 0 and an empty vector.
    hidl_vec<uint8_t> data(buf.get(), buf.get() + count);
    Return<void> ret = callback->onSendCmd(cmd, kReplyMarker, int32_t(count), data);
    if (!ret.isOk()) ALOGE("failed to invoke  onSendCmd callback");
  }
  return 0;
}

// Passes a and b through unchanged; null data or a length of zero or less arrives as an empty
// vector.
void Cvfingerprint::Notify(int32_t a, int32_t b, int32_t len, const uint8_t* data) {
  ALOGD("%s enter", "Notify");
  if (sp<ICvfingerprintCallback> callback = current_callback()) {
    size_t count = len > 0 && data ? size_t(len) : 0;
    hidl_vec<uint8_t> bytes(data, data + count);
    Return<void> ret = callback->onSendCmd(a, b, int32_t(count), bytes);
    if (!ret.isOk()) ALOGE("failed to invoke  onSendCmd callback");
  }
}

// Called by the stub's onTransact, whose buffer is freed after this returns, so the bytes are
// copied into a vector first.
int32_t CorvaneFingerprintServiceCallback::onEvent(int32_t event, const uint8_t* data, int32_t len) {
  size_t count = len > 0 && data ? size_t(len) : 0;
  hidl_vec<uint8_t> bytes(data, data + count);
  ALOGD("%s err = ", "onEvent");
  if (sp<ICvfingerprintCallback> callback = current_callback()) {
    Return<void> ret = callback->onSendCmd(event, kEventMarker, int32_t(count), bytes);
    if (!ret.isOk()) ALOGE("failed to invoke  onSendCmd callback");
  }
  return 0;
}

// HIDL finds a passthrough implementation by this symbol name, hence the C linkage. Each call
// makes a new object, and with it a new lookup thread.
extern "C" ICvfingerprint* HIDL_FETCH_ICvfingerprint(const char* /* name */) {
  return new Cvfingerprint();
}

}  // namespace implementation
}  // namespace V1_0
}  // namespace cvfingerprint
}  // namespace cv
}  // namespace vendor
