// The stand-in implementation of vendor.norwell.hardware.mms@1.5::IMms that
// the media HAL's service launcher loads through the passthrough fetch.  The
// media functions themselves are not part of this system; the object answers
// only the base interface.
#include "log/log.h"
#include "vendor/norwell/hardware/mms/1.5/IMms.h"

namespace {

struct MmsStandIn : public vendor::norwell::hardware::mms::V1_5::IMms {};

}  // namespace

extern "C" vendor::norwell::hardware::mms::V1_5::IMms* HIDL_FETCH_IMms(const char* instance) {
  __android_log_print(ANDROID_LOG_DEBUG, "MmsStandIn", "passthrough implementation for %s",
                      instance ? instance : "(null)");
  return new MmsStandIn();
}
