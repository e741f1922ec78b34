// Interface android.hardware.power@1.0::IPower: the platform's power hints.
#ifndef ANDROID_HARDWARE_POWER_V1_0_IPOWER_H
#define ANDROID_HARDWARE_POWER_V1_0_IPOWER_H

#include <cstdint>

#include "android/hidl/base/1.0/IBase.h"

namespace android {
namespace hardware {
namespace power {
namespace V1_0 {

struct IPower : public ::android::hidl::base::V1_0::IBase {
  static const char* descriptor;  // "android.hardware.power@1.0::IPower"

  virtual Return<void> setInteractive(bool interactive) = 0;
  virtual Return<void> powerHint(int32_t hint, int32_t data) = 0;
  virtual Return<void> setFeature(int32_t feature, bool activate) = 0;
  // The platform's low-power states (their count only, on this host).
  virtual Return<int32_t> getPlatformLowPowerStats() = 0;

  Return<void> interfaceDescriptor(std::function<void(const hidl_string&)> cb) override;
};

}  // namespace V1_0
}  // namespace power
}  // namespace hardware
}  // namespace android

#endif
