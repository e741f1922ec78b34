// The policy daemon's binder service object on the host (the service library
// of the daemon): its transactions reach the daemon's exported power-HAL
// wrappers, which it takes by name from the process at run time.
#ifndef FP_ANDROID_QOSMGR_SERVICE_QOSMGR_H
#define FP_ANDROID_QOSMGR_SERVICE_QOSMGR_H

#include <cstdint>

#include "binder/Binder.h"

namespace android {

class QosMgr : public BBinder {
 public:
  // Transaction codes: each calls the wrapper of the same place, its 32-bit
  // arguments in order after the interface token; the reply is its result.
  enum : uint32_t {
    NWL_POWER_HINT = FIRST_CALL_TRANSACTION,  // PowerHal_Wrap_nwlPowerHint (hint, data)
    NWL_CUS_POWER_HINT,                       // PowerHal_Wrap_nwlCusPowerHint (hint, data)
    QUERY_SYS_INFO,                           // PowerHal_Wrap_querySysInfo (cmd, param)
    SCN_REG,                                  // PowerHal_Wrap_scnReg ()
    SCN_CONFIG,                               // PowerHal_Wrap_scnConfig (hdl, cmd, p1..p4)
    SCN_UNREG,                                // PowerHal_Wrap_scnUnreg (hdl)
    SCN_ENABLE,                               // PowerHal_Wrap_scnEnable (hdl, timeout)
    SCN_DISABLE,                              // PowerHal_Wrap_scnDisable (hdl)
    TOUCH_BOOST,                              // PowerHal_TouchBoost (data)
  };
  static const char* const kDescriptor;  // "android.QosMgr"

  QosMgr() = default;
  const String16& getInterfaceDescriptor() const override;

 protected:
  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;
};

}  // namespace android

#endif
