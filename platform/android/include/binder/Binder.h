// Local binder objects: a process serves a BBinder to other processes.
#ifndef FP_ANDROID_BINDER_BINDER_H
#define FP_ANDROID_BINDER_BINDER_H

#include "binder/IBinder.h"
#include "binder/Parcel.h"

namespace android {

class BBinder : public IBinder {
 public:
  BBinder() = default;
  const String16& getInterfaceDescriptor() const override;
  bool isBinderAlive() const override { return true; }
  status_t pingBinder() override { return OK; }
  status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) final;
  status_t linkToDeath(const sp<DeathRecipient>&, void* = nullptr, uint32_t = 0) override {
    return INVALID_OPERATION;
  }
  status_t unlinkToDeath(const wp<DeathRecipient>&, void* = nullptr, uint32_t = 0,
                         wp<DeathRecipient>* = nullptr) override {
    return INVALID_OPERATION;
  }
  BBinder* localBinder() override { return this; }

 protected:
  ~BBinder() override = default;
  // Default handling: ping and interface queries; any other code is
  // UNKNOWN_TRANSACTION.
  virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags = 0);
};

}  // namespace android

#endif
