// The interface library of vendor.norwell.hardware.mms@1.5.
#include "hidl/HidlTransportSupport.h"
#include "vendor/norwell/hardware/mms/1.5/IMms.h"

namespace vendor::norwell::hardware::mms::V1_5 {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;

const char* IMms::descriptor = "vendor.norwell.hardware.mms@1.5::IMms";

Return<void> IMms::interfaceDescriptor(std::function<void(const hidl_string&)> cb) {
  cb(descriptor);
  return ::android::hardware::Void();
}

sp<IMms> IMms::castFrom(const sp<::android::hidl::base::V1_0::IBase>& base) {
  return sp<IMms>(dynamic_cast<IMms*>(base.get()));
}

sp<IMms> IMms::getService(const std::string& instance, bool getStub) {
  if (!getStub) {
    sp<::android::hidl::base::V1_0::IBase> remote =
        ::android::hardware::getRemoteServiceImpl(descriptor, instance);
    // A proxy of another process carries no IMms methods on this host; only
    // an object of this process can be handed out as one.
    if (remote != nullptr && !remote->isRemote()) return castFrom(remote);
  }
  using Factory = IMms* (*)(const char*);
  auto factory = reinterpret_cast<Factory>(::android::hardware::getPassthroughFactory(descriptor));
  if (!factory) return nullptr;
  return sp<IMms>(factory(instance.c_str()));
}

::android::status_t IMms::registerAsService(const std::string& instance) {
  return ::android::hidl::base::V1_0::IBase::registerAsService(instance);
}

}  // namespace vendor::norwell::hardware::mms::V1_5
