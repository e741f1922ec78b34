// Interface vendor.cv.cvfingerprint@1.0::ICvfingerprintCallback, implemented
// by the HIDL client: the bridge hands it command replies and events.
#ifndef VENDOR_CV_CVFINGERPRINT_V1_0_ICVFINGERPRINTCALLBACK_H
#define VENDOR_CV_CVFINGERPRINT_V1_0_ICVFINGERPRINTCALLBACK_H

#include <cstdint>

#include "android/hidl/base/1.0/IBase.h"

namespace vendor {
namespace cv {
namespace cvfingerprint {
namespace V1_0 {

struct ICvfingerprintCallback : public ::android::hidl::base::V1_0::IBase {
  static const char* descriptor;  // "vendor.cv.cvfingerprint@1.0::ICvfingerprintCallback"

  // code: the command of a reply or the number of an event; marker: 0x1234
  // for a reply, 0x4321 for an event; len: the number of bytes in data.
  virtual ::android::hardware::Return<void> onSendCmd(
      int32_t code, int32_t marker, int32_t len, const ::android::hardware::hidl_vec<uint8_t>& data) = 0;

  ::android::hardware::Return<void> interfaceDescriptor(
      std::function<void(const ::android::hardware::hidl_string&)> cb) override;
};

}  // namespace V1_0
}  // namespace cvfingerprint
}  // namespace cv
}  // namespace vendor

#endif
