// The daemon's way to the vendor power HAL: one connection made on first use,
// every call under one lock, transport errors survived, a new connection
// after the HAL's death.  The wrappers are exported by name for the service
// library that shares the process.  Also the binder service "QOSMGR".
#define LOG_TAG "qosmgr"

#include <mutex>

#include "QosMgr.h"
#include "binder/IServiceManager.h"
#include "binder/ProcessState.h"
#include "log/log.h"
#include "qosmgr.h"
#include "vendor/norwell/hardware/power/1.1/IPower.h"

using android::sp;
using android::wp;
using android::hardware::hidl_death_recipient;
using android::hardware::Return;
using vendor::norwell::hardware::power::V1_1::IPower;

namespace {

// Declared ahead of the globals, with its body further down, because serviceDied needs both them
// and getNwlPowerHal. It is one of two ways a lost HAL is noticed; the other is a failed call seen
// by processReturn.
struct PowerDeathRecipient : public hidl_death_recipient {
  void serviceDied(uint64_t cookie, const wp<android::hidl::base::V1_0::IBase>& who) override;
};

// Globals of the layer, built before main runs.
sp<IPower> gPowerHal;
// Set when a lookup finds no service, and cleared only by power_hal_wrap_reset. A transport error
// leaves it false, which is what lets the next call look the service up again.
bool gPowerHalConnectFailed = false;
sp<PowerDeathRecipient> gPowerHalDeathRecipient;
// Guards the three globals above and stays held during the HAL call itself, so callers on
// different threads go one at a time. It is not recursive: code that holds it must not call a
// wrapper.
std::mutex gPowerHalLock;

// With gPowerHalLock held: connects when there is no connection and no
// earlier attempt failed; 1 when connected.
int getNwlPowerHal() {
  // If the first lookup returns null, the flag becomes true and this returns 0. The second call
  // then skips the lookup and returns 0 at once, so a missing HAL costs one attempt, not one per
  // hint.
  if (gPowerHal == nullptr && !gPowerHalConnectFailed) {
    gPowerHal = IPower::getService("default");
    if (gPowerHal != nullptr) {
      ALOGI("Loaded power HAL service");
      // The global keeps a strong reference, so the recipient outlives this function.
      gPowerHalDeathRecipient = new PowerDeathRecipient();
      Return<bool> linked = gPowerHal->linkToDeath(gPowerHalDeathRecipient, 0);
      // isOk() must come before the bool is read, since libhidl aborts the process when the value
      // of a failed Return is taken. A failed link still keeps the connection; its loss then shows
      // only through a failed call.
      if (!linked.isOk()) {
        ALOGE("Transaction error in linking to PowerHAL death: %s", linked.description().c_str());
      } else if (!bool(linked)) {
        ALOGI("Unable to link to PowerHAL death notifications");
      } else {
        ALOGI("Link to death notification successful");
      }
    } else {
      ALOGI("Couldn't load power HAL service");
      gPowerHalConnectFailed = true;
    }
  }
  return gPowerHal != nullptr ? 1 : 0;
}

// With gPowerHalLock held: a transport error drops the connection, so the
// next call connects again.
bool processReturn(const android::hardware::details::return_status& ret, const char* functionName) {
  // Judges the transport only, not any value the HAL sent back. The failed call is not repeated;
  // its caller gets the default result.
  if (!ret.isOk()) {
    ALOGE("%s() failed: Power HAL service not available", functionName);
    gPowerHal = nullptr;
    return false;
  }
  return true;
}

// Takes the lock itself, as the notice arrives outside any wrapper. The old proxy must be cleared
// first, because getNwlPowerHal does nothing while gPowerHal is set.
void PowerDeathRecipient::serviceDied(uint64_t, const wp<android::hidl::base::V1_0::IBase>&) {
  ALOGI("Abort due to IPower hidl service failure (power hal)");
  std::lock_guard<std::mutex> lock(gPowerHalLock);
  gPowerHal = nullptr;
  getNwlPowerHal();
}

}  // namespace

extern "C" {

// Returns 0 whether or not the hint was delivered; a failure shows only in the log, under this
// function's name.
__attribute__((visibility("default"))) int PowerHal_Wrap_nwlPowerHint(int32_t hint, int32_t data) {
  std::lock_guard<std::mutex> lock(gPowerHalLock);
  if (getNwlPowerHal()) processReturn(gPowerHal->nwlPowerHint(hint, data), __func__);
  return 0;
}

__attribute__((visibility("default"))) int PowerHal_Wrap_nwlCusPowerHint(int32_t hint, int32_t data) {
  std::lock_guard<std::mutex> lock(gPowerHalLock);
  if (getNwlPowerHal()) processReturn(gPowerHal->nwlCusPowerHint(hint, data), __func__);
  return 0;
}

__attribute__((visibility("default"))) int PowerHal_Wrap_querySysInfo(int32_t cmd, int32_t param) {
  std::lock_guard<std::mutex> lock(gPowerHalLock);
  int result = 0;
  if (getNwlPowerHal()) {
    Return<int32_t> ret = gPowerHal->querySysInfo(cmd, param);
    // Converted only after the status check. A result of 0 can therefore be the HAL's own answer
    // or a failed call.
    if (processReturn(ret, __func__)) result = ret;
  }
  return result;
}

__attribute__((visibility("default"))) int PowerHal_Wrap_scnReg() {
  std::lock_guard<std::mutex> lock(gPowerHalLock);
  // The failure value is -1 because 0 may be a real handle.
  int handle = -1;
  if (getNwlPowerHal()) {
    Return<int32_t> ret = gPowerHal->scnReg();
    if (processReturn(ret, __func__)) handle = ret;
  }
  return handle;
}

__attribute__((visibility("default"))) int PowerHal_Wrap_scnConfig(int32_t hdl, int32_t cmd, int32_t p1,
                                                                   int32_t p2, int32_t p3, int32_t p4) {
  std::lock_guard<std::mutex> lock(gPowerHalLock);
  if (getNwlPowerHal()) processReturn(gPowerHal->scnConfig(hdl, cmd, p1, p2, p3, p4), __func__);
  return 0;
}

__attribute__((visibility("default"))) int PowerHal_Wrap_scnUnreg(int32_t hdl) {
  std::lock_guard<std::mutex> lock(gPowerHalLock);
  if (getNwlPowerHal()) processReturn(gPowerHal->scnUnreg(hdl), __func__);
  return 0;
}

__attribute__((visibility("default"))) int PowerHal_Wrap_scnEnable(int32_t hdl, int32_t timeout) {
  std::lock_guard<std::mutex> lock(gPowerHalLock);
  if (getNwlPowerHal()) processReturn(gPowerHal->scnEnable(hdl, timeout), __func__);
  return 0;
}

__attribute__((visibility("default"))) int PowerHal_Wrap_scnDisable(int32_t hdl) {
  std::lock_guard<std::mutex> lock(gPowerHalLock);
  if (getNwlPowerHal()) processReturn(gPowerHal->scnDisable(hdl), __func__);
  return 0;
}

__attribute__((visibility("default"))) int PowerHal_TouchBoost(int32_t data) {
  std::lock_guard<std::mutex> lock(gPowerHalLock);
  // Calls the HAL directly, since going through PowerHal_Wrap_nwlPowerHint would take the held
  // lock again.
  if (getNwlPowerHal()) processReturn(gPowerHal->nwlPowerHint(15, data), __func__);
  return 0;
}

}  // extern "C"

// The qosmgr_user functions take no lock of their own; the wrappers they call do.
int qosmgr_user_regscn() { return PowerHal_Wrap_scnReg(); }

int qosmgr_user_regscn_config(int32_t hdl, int32_t cmd, int32_t p1, int32_t p2, int32_t p3,
                              int32_t p4) {
  return PowerHal_Wrap_scnConfig(hdl, cmd, p1, p2, p3, p4);
}

int qosmgr_user_unregscn(int32_t hdl) { return PowerHal_Wrap_scnUnreg(hdl); }

int qosmgr_user_enable(int32_t hdl) { return PowerHal_Wrap_scnEnable(hdl, 0); }

int qosmgr_user_disable(int32_t hdl) { return PowerHal_Wrap_scnDisable(hdl); }

int fps_set(int32_t value) {
  ALOGD("fps_set:%d", value);
  return 0;
}

void QosMgrInit() {
  ALOGD("%s", "QosMgrInit");
  // Must precede defaultServiceManager(): ProcessState is one per process, and its first use fixes
  // which binder driver is opened.
  sp<android::ProcessState> proc = android::ProcessState::initWithDriver("/dev/vndbinder");
  sp<android::IServiceManager> sm = android::defaultServiceManager();
  sm->addService(android::String16("QOSMGR"), sp<android::IBinder>(new android::QosMgr()), false);
  proc->startThreadPool();
  // Gives the calling thread to the binder pool, so QosMgrInit normally does not return.
  android::IPCThreadState::self()->joinThreadPool();
}

void power_hal_wrap_reset() {
  std::lock_guard<std::mutex> lock(gPowerHalLock);
  gPowerHal = nullptr;
  // Without this, a lookup that failed earlier would keep blocking new attempts even after the
  // reset.
  gPowerHalConnectFailed = false;
  gPowerHalDeathRecipient = nullptr;
}
