// The interface library of vendor.cv.cvfingerprint@1.0.
#include "hidl/HidlTransportSupport.h"
#include "vendor/cv/cvfingerprint/1.0/ICvfingerprint.h"

namespace vendor::cv::cvfingerprint::V1_0 {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;

// Gives the two interfaces their descriptors and finds the implementation of ICvfingerprint in the
// calling process. The descriptor is both the name reported to clients and the key by which
// getService looks up the factory.
const char* ICvfingerprint::descriptor = "vendor.cv.cvfingerprint@1.0::ICvfingerprint";
const char* ICvfingerprintCallback::descriptor = "vendor.cv.cvfingerprint@1.0::ICvfingerprintCallback";

Return<void> ICvfingerprint::interfaceDescriptor(std::function<void(const hidl_string&)> cb) {
  cb(descriptor);
  return ::android::hardware::Void();
}

Return<void> ICvfingerprintCallback::interfaceDescriptor(std::function<void(const hidl_string&)> cb) {
  cb(descriptor);
  return ::android::hardware::Void();
}

// The result shares the object with base; it is null when base is null or holds another type.
sp<ICvfingerprint> ICvfingerprint::castFrom(const sp<::android::hidl::base::V1_0::IBase>& base) {
  return sp<ICvfingerprint>(dynamic_cast<ICvfingerprint*>(base.get()));
}

sp<ICvfingerprint> ICvfingerprint::getService(const std::string& instance, bool) {
  using Factory = ICvfingerprint* (*)(const char*);
  // The lookup answers an untyped pointer, so this cast must match the factory's real signature;
  // nothing checks it.
  auto factory = reinterpret_cast<Factory>(::android::hardware::getPassthroughFactory(descriptor));
  if (!factory) return nullptr;
  return sp<ICvfingerprint>(factory(instance.c_str()));
}

}  // namespace vendor::cv::cvfingerprint::V1_0
