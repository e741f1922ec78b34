// Interface vendor.norwell.hardware.mms@1.5::IMms: the vendor media HAL.
// On the host only what its service launcher uses is here: the descriptor,
// the lookup and the registration.
#ifndef VENDOR_NORWELL_HARDWARE_MMS_V1_5_IMMS_H
#define VENDOR_NORWELL_HARDWARE_MMS_V1_5_IMMS_H

#include <string>

#include "android/hidl/base/1.0/IBase.h"

namespace vendor {
namespace norwell {
namespace hardware {
namespace mms {
namespace V1_5 {

struct IMms : public ::android::hidl::base::V1_0::IBase {
  static const char* descriptor;  // "vendor.norwell.hardware.mms@1.5::IMms"

  ::android::hardware::Return<void> interfaceDescriptor(
      std::function<void(const ::android::hardware::hidl_string&)> cb) override;

  // getStub true: the in-process (passthrough) implementation, loaded through
  // its library's factory.  getStub false: the service registered on the
  // hardware binder, else the passthrough implementation.
  static ::android::sp<IMms> getService(const std::string& instance = "default", bool getStub = false);
  static ::android::sp<IMms> castFrom(const ::android::sp<::android::hidl::base::V1_0::IBase>& base);

  // Registers this object with the hardware service manager as
  // "vendor.norwell.hardware.mms@1.5::IMms/<instance>"; 0 or the manager's
  // refusal.
  ::android::status_t registerAsService(const std::string& instance = "default");
};

}  // namespace V1_5
}  // namespace mms
}  // namespace hardware
}  // namespace norwell
}  // namespace vendor

#endif
