// Proxy of an object served by another process: (driver, owner process,
// object id).  Two-way calls block until the reply; one-way calls to one
// process travel on one connection, so they arrive in order.
#ifndef FP_ANDROID_BINDER_BPBINDER_H
#define FP_ANDROID_BINDER_BPBINDER_H

#include <memory>
#include <mutex>
#include <vector>

#include "binder/IBinder.h"

namespace android {

namespace host_binder {
class Endpoint;
}

class BpBinder : public IBinder {
 public:
  BpBinder(host_binder::Endpoint* endpoint, int32_t owner_pid, uint64_t object);
  ~BpBinder() override;

  const String16& getInterfaceDescriptor() const override;
  bool isBinderAlive() const override;
  status_t pingBinder() override;
  status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) override;
  status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                       uint32_t flags = 0) override;
  status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                         uint32_t flags = 0, wp<DeathRecipient>* outRecipient = nullptr) override;
  BpBinder* remoteBinder() override { return this; }

  int32_t ownerPid() const { return pid_; }
  uint64_t objectId() const { return object_; }
  host_binder::Endpoint* endpoint() const { return endpoint_; }

 private:
  void watchDeath();
  void sendObituaries();

  host_binder::Endpoint* endpoint_;
  int32_t pid_;
  uint64_t object_;
  mutable std::mutex mu_;
  mutable String16 descriptor_;
  mutable bool have_descriptor_ = false;
  bool dead_ = false;
  bool watching_ = false;
  struct Obituary {
    wp<DeathRecipient> recipient;
    void* cookie;
  };
  std::vector<Obituary> obituaries_;
};

}  // namespace android

#endif
