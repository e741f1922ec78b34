// The media HAL's service launcher (see service.h).
#define LOG_TAG "vendor.norwell.hardware.mms@1.5-service"

#include "service.h"

#include <system_error>

#include "hidl/HidlTransportSupport.h"
#include "log/log.h"
#include "vendor/norwell/hardware/mms/1.5/IMms.h"

using android::sp;
using android::status_t;
using android::hardware::configureRpcThreadpool;
using android::hardware::joinRpcThreadpool;
using vendor::norwell::hardware::mms::V1_5::IMms;

namespace {

constexpr const char* kInstance = "default";

// An exit status carries only the low 8 bits of the registration's status; a
// refusal whose low byte is 0 must still not read as success.
int exit_status_of(status_t status) {
  const int low = static_cast<int>(static_cast<uint32_t>(status) & 0xFF);
  return low != 0 ? low : 1;
}

int launch() {
  configureRpcThreadpool(4, true /* the caller joins */);

  sp<IMms> service = IMms::getService(kInstance, true /* the implementation itself */);
  if (service == nullptr) {
    ALOGE("Could not get passthrough implementation for %s/%s.", IMms::descriptor, kInstance);
    return 1;
  }

  const status_t status = service->registerAsService(kInstance);
  if (status != android::OK) {
    ALOGE("Could not register service %s/%s (%d).", IMms::descriptor, kInstance, status);
    return exit_status_of(status);
  }

  ALOGI("Registration complete for %s/%s.", IMms::descriptor, kInstance);
  joinRpcThreadpool();
  return 0;
}

}  // namespace

int mms_service_main() {
  try {
    return launch();
  } catch (const std::system_error&) {
    // The service is not published: the init system must see a failure.
    return 1;
  }
}
