// Interface vendor.norwell.hardware.power@1.1::IPower: the vendor power HAL's
// hints, system queries and power scenarios, after the four methods of
// android.hardware.power@1.0::IPower.
#ifndef VENDOR_NORWELL_HARDWARE_POWER_V1_1_IPOWER_H
#define VENDOR_NORWELL_HARDWARE_POWER_V1_1_IPOWER_H

#include <cstdint>
#include <string>

#include "android/hardware/power/1.0/IPower.h"

namespace vendor {
namespace norwell {
namespace hardware {
namespace power {
namespace V1_1 {

template <typename T>
using Return = ::android::hardware::Return<T>;

struct IPower : public ::android::hardware::power::V1_0::IPower {
  static const char* descriptor;  // "vendor.norwell.hardware.power@1.1::IPower"

  virtual Return<void> nwlPowerHint(int32_t hint, int32_t data) = 0;
  virtual Return<void> nwlCusPowerHint(int32_t hint, int32_t data) = 0;
  virtual Return<void> nwlCusPowerHintInternal(int32_t tid, int32_t hint, int32_t data) = 0;
  virtual Return<int32_t> querySysInfo(int32_t cmd, int32_t param) = 0;
  virtual Return<int32_t> scnReg() = 0;
  virtual Return<void> scnConfig(int32_t hdl, int32_t cmd, int32_t p1, int32_t p2, int32_t p3,
                                 int32_t p4) = 0;
  virtual Return<void> scnUnreg(int32_t hdl) = 0;
  virtual Return<void> scnEnable(int32_t hdl, int32_t timeout) = 0;
  virtual Return<void> scnDisable(int32_t hdl) = 0;

  Return<void> interfaceDescriptor(
      std::function<void(const ::android::hardware::hidl_string&)> cb) override;
  // A registered service's methods arriving from another process.
  ::android::status_t onHwTransact(uint32_t code, const ::android::Parcel& data,
                                   ::android::Parcel* reply) override;

  // The service registered on the hardware binder under instance, as a
  // proxy (or the object itself in its own process); null when none is
  // registered or its process has gone.
  static ::android::sp<IPower> getService(const std::string& instance = "default",
                                          bool getStub = false);
};

}  // namespace V1_1
}  // namespace power
}  // namespace hardware
}  // namespace norwell
}  // namespace vendor

#endif
