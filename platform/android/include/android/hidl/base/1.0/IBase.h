// The base of every HIDL interface on the host.
#ifndef FP_ANDROID_HIDL_BASE_IBASE_H
#define FP_ANDROID_HIDL_BASE_IBASE_H

#include <cstdint>
#include <functional>
#include <string>

#include "hidl/HidlSupport.h"
#include "hidl/Status.h"

namespace android {
class Parcel;
namespace hardware {
struct hidl_death_recipient;
}
namespace hidl {
namespace base {
namespace V1_0 {

struct IBase : public virtual RefBase {
  static const char* descriptor;  // "android.hidl.base@1.0::IBase"

  virtual bool isRemote() const { return false; }
  // The fully qualified name of the object's interface.
  virtual hardware::Return<void> interfaceDescriptor(
      std::function<void(const hardware::hidl_string&)> cb);
  virtual hardware::Return<void> ping() { return hardware::Void(); }
  // Death of a remote service's process reaches the recipient once; a local
  // object never dies while it is referenced, so linking succeeds and nothing
  // is delivered.
  virtual hardware::Return<bool> linkToDeath(const sp<hardware::hidl_death_recipient>& recipient,
                                             uint64_t cookie);
  virtual hardware::Return<bool> unlinkToDeath(const sp<hardware::hidl_death_recipient>& recipient);

  // Registers this object on the hardware binder as "<descriptor>/<instance>".
  status_t registerAsService(const std::string& instance = "default");

  // A transaction of the interface's own methods that reached the registered
  // object from another process (the interface library's stub decodes it).
  virtual status_t onHwTransact(uint32_t /*code*/, const Parcel& /*data*/, Parcel* /*reply*/) {
    return UNKNOWN_TRANSACTION;
  }

 protected:
  ~IBase() override = default;
};

}  // namespace V1_0
}  // namespace base
}  // namespace hidl

namespace hardware {

struct hidl_death_recipient : public virtual RefBase {
  virtual void serviceDied(uint64_t cookie, const wp<hidl::base::V1_0::IBase>& who) = 0;
};

}  // namespace hardware
}  // namespace android

#endif
