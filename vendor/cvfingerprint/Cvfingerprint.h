// The fingerprint HAL: ICvfingerprint over the fingerprint daemon's binder
// service.  Commands become one invokeCommand each; the daemon's reply (marked
// 0x1234) and its events (marked 0x4321) reach the client's callback.
#ifndef VENDOR_CVFINGERPRINT_CVFINGERPRINT_H
#define VENDOR_CVFINGERPRINT_CVFINGERPRINT_H

#include <cstdint>

#include "ICorvaneFingerprintService.h"
#include "vendor/cv/cvfingerprint/1.0/ICvfingerprint.h"

namespace vendor {
namespace cv {
namespace cvfingerprint {
namespace V1_0 {
namespace implementation {

using ::android::sp;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;

constexpr int32_t kReplyMarker = 0x1234;
constexpr int32_t kEventMarker = 0x4321;

struct Cvfingerprint : public ICvfingerprint {
  Cvfingerprint();

  Return<int32_t> setNotify(const sp<ICvfingerprintCallback>& callback) override;
  Return<int32_t> getVersion() override;
  Return<int32_t> sendCmd(int32_t cmd, int32_t arg, int32_t len) override;
  bool isRemote() const override { return false; }

  void Notify(int32_t a, int32_t b, int32_t len, const uint8_t* data);

  // The client's callback; read and replaced under one lock, each reader
  // taking its own strong reference before it calls.
  static sp<ICvfingerprintCallback> mCallback;
};

class CorvaneFingerprintServiceCallback : public ::android::BnCorvaneFingerprintServiceCallback {
 public:
  int32_t onEvent(int32_t event, const uint8_t* data, int32_t len) override;
};

extern "C" ICvfingerprint* HIDL_FETCH_ICvfingerprint(const char* name);

}  // namespace implementation
}  // namespace V1_0
}  // namespace cvfingerprint
}  // namespace cv
}  // namespace vendor

#endif
