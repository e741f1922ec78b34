// The service manager of a driver: a registry of names in the driver's
// folder.  A lookup answers at once (null when absent or when the owner has
// gone); the first registration of a name wins; a name whose owner has gone
// can be registered again.
#ifndef FP_ANDROID_BINDER_ISERVICEMANAGER_H
#define FP_ANDROID_BINDER_ISERVICEMANAGER_H

#include <vector>

#include "binder/IBinder.h"

namespace android {

class IServiceManager : public virtual RefBase {
 public:
  virtual sp<IBinder> getService(const String16& name) const = 0;
  virtual sp<IBinder> checkService(const String16& name) const = 0;
  virtual status_t addService(const String16& name, const sp<IBinder>& service,
                              bool allowIsolated = false) = 0;
  // Names registered with a living owner, sorted.
  virtual std::vector<String16> listServices() = 0;
};

// The service manager of the process's driver (ProcessState).
sp<IServiceManager> defaultServiceManager();

}  // namespace android

#endif
