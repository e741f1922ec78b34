// Binder interfaces between the fingerprint HAL and the fingerprint daemon:
// the daemon's service (commands, the event callback, the shared memory) and
// the callback through which the daemon raises events.
#ifndef VENDOR_CVFINGERPRINT_ICORVANEFINGERPRINTSERVICE_H
#define VENDOR_CVFINGERPRINT_ICORVANEFINGERPRINTSERVICE_H

#include <cstdint>

#include "binder/IBinder.h"
#include "binder/IInterface.h"
#include "binder/Parcel.h"

namespace android {

class ICorvaneFingerprintServiceCallback : public IInterface {
 public:
  static const String16 descriptor;
  static sp<ICorvaneFingerprintServiceCallback> asInterface(const sp<IBinder>& binder);
  virtual const String16& getInterfaceDescriptor() const;

  virtual int32_t onEvent(int32_t event, const uint8_t* data, int32_t len) = 0;

  enum : uint32_t { NOTIFY_CALLBACK = IBinder::FIRST_CALL_TRANSACTION };
};

class ICorvaneFingerprintService : public IInterface, public IBinder::DeathRecipient {
 public:
  static const String16 descriptor;
  static sp<ICorvaneFingerprintService> asInterface(const sp<IBinder>& binder);
  virtual const String16& getInterfaceDescriptor() const;

  // Sends a command with the *len bytes at buf; the reply's bytes come back
  // into buf (at most *len + 1 of them: the caller's buffer) and *len ends as
  // the reply's last word.  A failed transaction returns its status and
  // leaves *len at 0.
  virtual int32_t invokeCommand(int32_t cmd, int32_t arg, uint8_t* buf, int32_t* len) = 0;
  virtual void setServiceCallback(const sp<ICorvaneFingerprintServiceCallback>& callback) = 0;
  virtual int32_t getVersionInfo() = 0;
  // A duplicate of the daemon's shared-memory descriptor (the caller closes
  // it), or -1.
  virtual int32_t getAshmemFileDescriptor() = 0;

  enum : uint32_t {
    INVOKE_COMMAND = IBinder::FIRST_CALL_TRANSACTION,
    SET_SERVICE_CALLBACK = 2,
    GET_ASHMEM_FILE_DESCRIPTOR = 4,
  };
};

class BpCorvaneFingerprintService : public BpInterface<ICorvaneFingerprintService> {
 public:
  explicit BpCorvaneFingerprintService(const sp<IBinder>& impl);
  int32_t invokeCommand(int32_t cmd, int32_t arg, uint8_t* buf, int32_t* len) override;
  void setServiceCallback(const sp<ICorvaneFingerprintServiceCallback>& callback) override;
  int32_t getVersionInfo() override;
  int32_t getAshmemFileDescriptor() override;
  void binderDied(const wp<IBinder>& who) override;

  // Transport status of this thread's last invokeCommand transaction (OK
  // when it completed), so that a caller can tell a failed call from the
  // daemon's own negative result.
  static status_t lastInvokeStatus();
};

class BnCorvaneFingerprintServiceCallback : public BnInterface<ICorvaneFingerprintServiceCallback> {
 public:
  sp<IInterface> queryLocalInterface(const String16& name) override;
  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) override;
};

class BpCorvaneFingerprintServiceCallback : public BpInterface<ICorvaneFingerprintServiceCallback> {
 public:
  explicit BpCorvaneFingerprintServiceCallback(const sp<IBinder>& impl);
  int32_t onEvent(int32_t event, const uint8_t* data, int32_t len) override;
};

}  // namespace android

#endif
