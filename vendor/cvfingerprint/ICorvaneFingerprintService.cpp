// Proxies and stub of the fingerprint daemon's binder interfaces.
#define LOG_TAG "cvfingerprint-service-proxy"

#include "ICorvaneFingerprintService.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "log/log.h"

#ifndef CVFP_SERVICE_DESCRIPTOR
#error "CVFP_SERVICE_DESCRIPTOR (the daemon's service descriptor) is a build setting"
#endif
#ifndef CVFP_CALLBACK_DESCRIPTOR
#error "CVFP_CALLBACK_DESCRIPTOR (the daemon's callback descriptor) is a build setting"
#endif

namespace android {

// Written as the token at the head of each service request, and also the name asInterface() looks
// a local object up by.
const String16 ICorvaneFingerprintService::descriptor(CVFP_SERVICE_DESCRIPTOR);
const String16 ICorvaneFingerprintServiceCallback::descriptor(CVFP_CALLBACK_DESCRIPTOR);

namespace {
// Kept per thread, so that commands running at the same time on different threads do not overwrite
// each other's status.
thread_local status_t t_last_invoke_status = OK;
// Rounds up to the 4-byte unit in which a Parcel stores blocks: 5 becomes 8, and 8 stays 8.
constexpr size_t pad4(size_t n) { return (n + 3) & ~size_t(3); }
}  // namespace

const String16& ICorvaneFingerprintService::getInterfaceDescriptor() const { return descriptor; }

const String16& ICorvaneFingerprintServiceCallback::getInterfaceDescriptor() const {
  return descriptor;
}

// Gives the object itself when the binder lives in this process, otherwise a new proxy around it;
// a null binder gives null.
sp<ICorvaneFingerprintService> ICorvaneFingerprintService::asInterface(const sp<IBinder>& binder) {
  if (!binder) return nullptr;
  sp<IInterface> local = binder->queryLocalInterface(descriptor);
  if (local) {
    // The returned sp takes its own reference before local drops its one. An object of another
    // type falls through to the proxy.
    if (auto* s = dynamic_cast<ICorvaneFingerprintService*>(local.get())) return s;
  }
  return sp<ICorvaneFingerprintService>(new BpCorvaneFingerprintService(binder));
}

// Works as the service's asInterface(); the stub's queryLocalInterface() supplies the in-process
// object.
sp<ICorvaneFingerprintServiceCallback> ICorvaneFingerprintServiceCallback::asInterface(
    const sp<IBinder>& binder) {
  if (!binder) return nullptr;
  sp<IInterface> local = binder->queryLocalInterface(descriptor);
  if (local) {
    if (auto* s = dynamic_cast<ICorvaneFingerprintServiceCallback*>(local.get())) return s;
  }
  return sp<ICorvaneFingerprintServiceCallback>(new BpCorvaneFingerprintServiceCallback(binder));
}

BpCorvaneFingerprintService::BpCorvaneFingerprintService(const sp<IBinder>& impl)
    : BpInterface<ICorvaneFingerprintService>(impl) {}

// Read it on the thread that made the call and before that thread's next invokeCommand, which
// resets it.
status_t BpCorvaneFingerprintService::lastInvokeStatus() { return t_last_invoke_status; }

// The request is token, cmd, arg, length, the bytes, the word 1 and the length again. The reply is
// read as exception code, result, n, a padded block of n bytes and two more words.
int32_t BpCorvaneFingerprintService::invokeCommand(int32_t cmd, int32_t arg, uint8_t* buf,
                                                   int32_t* len) {
  ALOGD("'%s' enter.", "invokeCommand");
  // The argument checks below return -1 and leave this at OK, since no transaction took place.
  t_last_invoke_status = OK;
  if (buf == nullptr || len == nullptr) return -1;
  const int32_t in = *len;
  if (in < 0) {
    ALOGE("invokeCommand: bad length %d", in);
    return -1;
  }
  // The caller's buffer holds in + 1 bytes.
  const size_t room = size_t(in) + 1;
  Parcel data, reply;
  // Each write runs only if the ones before it succeeded, so one failure is enough to keep the
  // request from being sent.
  status_t st = data.writeInterfaceToken(descriptor);
  if (st == OK) st = data.writeInt32(cmd);
  if (st == OK) st = data.writeInt32(arg);
  if (st == OK) st = data.writeInt32(in);
  if (st == OK) st = data.write(buf, size_t(in));
  if (st == OK) st = data.writeInt32(1);
  if (st == OK) st = data.writeInt32(in);
  // A request that does not fit one transaction is not sent at all.
  if (st != OK) st = FAILED_TRANSACTION;
  else st = remote()->transact(INVOKE_COMMAND, data, &reply);
  if (st != OK) {
    // Recorded separately because the returned number alone could equally be a result from the
    // daemon.
    t_last_invoke_status = st;
    *len = 0;
    return st;
  }
  reply.readExceptionCode();  // read, not examined
  int32_t result = reply.readInt32();
  int32_t n = reply.readInt32();
  *len = n;
  // The n bytes, as far as the caller's buffer and the received data reach;
  // the rest of the block is skipped.
  size_t want = n > 0 ? size_t(n) : 0;
  // Measured after the three leading words are read, so it counts just the block and what follows
  // it.
  size_t avail = reply.dataAvail();
  // With 4 bytes sent, n of 9 and 20 bytes left, room is 5 and 5 bytes are copied; the position
  // then moves on by 12, leaving 8 bytes for the two closing words.
  size_t take = std::min({want, room, avail});
  if (take) std::memcpy(buf, reply.data() + reply.dataPosition(), take);
  // Skips by the reported size, not the copied one, or the closing words would be read from inside
  // the block. The limit of avail keeps the position within the data.
  reply.setDataPosition(reply.dataPosition() + std::min(pad4(want), avail));
  *len = reply.readInt32();
  *len = reply.readInt32();
  // By now *len holds the second closing word, not n. Parcel's readInt32() gives 0 once the data
  // has run out, so a reply cut short ends with 0 there.
  return result;
}

// Waits for the daemon's reply, but a failure is just logged and the caller is not told.
void BpCorvaneFingerprintService::setServiceCallback(
    const sp<ICorvaneFingerprintServiceCallback>& callback) {
  ALOGD("BpFpService::setCallback enter");
  Parcel data, reply;
  data.writeInterfaceToken(descriptor);
  data.writeStrongBinder(IInterface::asBinder(callback.get()));
  status_t res = remote()->transact(SET_SERVICE_CALLBACK, data, &reply);
  ALOGD("setCallback ,res %d", res);
}

// Answered locally, without a transaction.
int32_t BpCorvaneFingerprintService::getVersionInfo() {
  ALOGD("'%s' enter.", "getVersionInfo");
  return 0;
}

int32_t BpCorvaneFingerprintService::getAshmemFileDescriptor() {
  ALOGD("'%s' enter.", "getAshmemFileDescriptor");
  Parcel data, reply;
  data.writeInterfaceToken(descriptor);
  if (remote()->transact(GET_ASHMEM_FILE_DESCRIPTOR, data, &reply) != OK) return -1;
  int fd = reply.readFileDescriptor();
  if (fd < 0) return -1;
  // The reply Parcel owns the received descriptor and closes it on return, so the caller gets a
  // duplicate, which is closed on exec. A failed fcntl gives -1 as well.
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void BpCorvaneFingerprintService::binderDied(const wp<IBinder>&) { ALOGE("binder died."); }

// Lets asInterface() use this object directly within the process. Sizes are compared first, and
// since size() counts 16-bit units it is scaled to bytes for memcmp.
sp<IInterface> BnCorvaneFingerprintServiceCallback::queryLocalInterface(const String16& name) {
  const String16& d = ICorvaneFingerprintServiceCallback::descriptor;
  if (name.size() == d.size() &&
      std::memcmp(name.c_str(), d.c_str(), d.size() * sizeof(char16_t)) == 0) {
    return sp<IInterface>(static_cast<ICorvaneFingerprintServiceCallback*>(this));
  }
  return nullptr;
}

status_t BnCorvaneFingerprintServiceCallback::onTransact(uint32_t code, const Parcel& data,
                                                         Parcel* reply, uint32_t flags) {
  switch (code) {
    case NOTIFY_CALLBACK: {
      ALOGD("NOTIFY_CALLBACK\n");
      if (!data.enforceInterface(ICorvaneFingerprintServiceCallback::descriptor)) return -1;
      int32_t event = 0, len = 0;
      // The words and bytes must all be in the parcel: a missing word, a
      // negative length or one past the data is refused before anything is
      // handed on.
      if (data.readInt32(&event) != OK || data.readInt32(&len) != OK) return BAD_VALUE;
      // The sign is tested first, because a negative length turned into size_t would be huge.
      if (len < 0 || size_t(len) > data.dataAvail()) return BAD_VALUE;
      // The buffer lives until this case returns, so an onEvent implementation has to copy what it
      // wants to keep.
      std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size_t(len) + 1]);
      if (!bytes) return NO_MEMORY;
      if (len) std::memcpy(bytes.get(), data.data() + data.dataPosition(), size_t(len));
      // Steps over the padded block: 5 bytes take up 8. The second length word that the proxy's
      // onEvent writes after it is left unread.
      data.setDataPosition(data.dataPosition() + pad4(size_t(len)));
      int32_t result = onEvent(event, bytes.get(), len);
      reply->writeInt32(result);
      return OK;
    }
    // BBinder answers the standard binder requests, such as a ping, and rejects codes it does not
    // know.
    default:
      return BBinder::onTransact(code, data, reply, flags);
  }
}

BpCorvaneFingerprintServiceCallback::BpCorvaneFingerprintServiceCallback(const sp<IBinder>& impl)
    : BpInterface<ICorvaneFingerprintServiceCallback>(impl) {}

// Sent one-way: the return value is the status of the send, and the receiver's own result does not
// come back.
int32_t BpCorvaneFingerprintServiceCallback::onEvent(int32_t event, const uint8_t* data,
                                                     int32_t len) {
  ALOGD("'%s' enter.", "onEvent");
  Parcel request;
  request.writeInterfaceToken(ICorvaneFingerprintServiceCallback::descriptor);
  request.writeInt32(event);
  request.writeInt32(len);
  if (len > 0 && data) request.write(data, size_t(len));
  request.writeInt32(len);
  return remote()->transact(NOTIFY_CALLBACK, request, nullptr, IBinder::FLAG_ONEWAY);
}

}  // namespace android
