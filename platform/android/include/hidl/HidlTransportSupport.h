// HIDL transports of the host: passthrough fetch of an implementation
// library, services on the hardware binder, the RPC thread pool.
#ifndef FP_ANDROID_HIDL_HIDLTRANSPORTSUPPORT_H
#define FP_ANDROID_HIDL_HIDLTRANSPORTSUPPORT_H

#include <cstddef>
#include <string>
#include <vector>

#include "android/hidl/base/1.0/IBase.h"
#include "binder/IBinder.h"

namespace android {
namespace hardware {

// Loads "<package>-impl.so" from the passthrough folder (FP_HOST_HAL_DIR,
// else the build's folder of passthrough libraries) and finds its factory
// "HIDL_FETCH_<interface>".  fqName is "<package>::<interface>", e.g.
// "vendor.cv.cvfingerprint@1.0::ICvfingerprint".  The interface library calls
// the factory with its own type, `I* (*)(const char* instance)`.  Null when
// the library or factory is missing; the reason is logged.
void* getPassthroughFactory(const std::string& fqName);

// A proxy of the service registered on the hardware binder as
// "<fqName>/<instance>", or null; answers at once.
sp<hidl::base::V1_0::IBase> getRemoteServiceImpl(const std::string& fqName,
                                                 const std::string& instance);

// The hardware binder behind a proxy that getRemoteServiceImpl answered
// (an interface library's proxy transacts its methods on it); null for a
// local object.
sp<IBinder> hwBinderOf(const sp<hidl::base::V1_0::IBase>& service);

// Names registered on the hardware binder.
std::vector<std::string> listRegisteredServices();

// The process's RPC thread pool (the hardware binder's).
void configureRpcThreadpool(size_t maxThreads, bool callerWillJoin);
void joinRpcThreadpool();

}  // namespace hardware
}  // namespace android

#endif
