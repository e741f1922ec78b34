// Interface vendor.cv.cvfingerprint@1.0::ICvfingerprint: fingerprint
// commands of HIDL clients.
#ifndef VENDOR_CV_CVFINGERPRINT_V1_0_ICVFINGERPRINT_H
#define VENDOR_CV_CVFINGERPRINT_V1_0_ICVFINGERPRINT_H

#include <cstdint>
#include <string>

#include "android/hidl/base/1.0/IBase.h"
#include "vendor/cv/cvfingerprint/1.0/ICvfingerprintCallback.h"

namespace vendor {
namespace cv {
namespace cvfingerprint {
namespace V1_0 {

struct ICvfingerprint : public ::android::hidl::base::V1_0::IBase {
  static const char* descriptor;  // "vendor.cv.cvfingerprint@1.0::ICvfingerprint"

  virtual ::android::hardware::Return<int32_t> setNotify(
      const ::android::sp<ICvfingerprintCallback>& callback) = 0;
  virtual ::android::hardware::Return<int32_t> getVersion() = 0;
  virtual ::android::hardware::Return<int32_t> sendCmd(int32_t cmd, int32_t arg, int32_t len) = 0;

  ::android::hardware::Return<void> interfaceDescriptor(
      std::function<void(const ::android::hardware::hidl_string&)> cb) override;

  // The implementation of the instance.  The interface's transport on this
  // host is passthrough: getStub or not, the implementation library is
  // loaded into the calling process through its factory.
  static ::android::sp<ICvfingerprint> getService(const std::string& instance = "default",
                                                  bool getStub = false);
  static ::android::sp<ICvfingerprint> castFrom(const ::android::sp<::android::hidl::base::V1_0::IBase>& base);
};

}  // namespace V1_0
}  // namespace cvfingerprint
}  // namespace cv
}  // namespace vendor

#endif
