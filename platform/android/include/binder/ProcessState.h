// The process's binder state: which driver (folder) it uses, and its thread
// pool, which serves incoming transactions.  Connections that arrive before
// the pool starts wait in the socket's queue.
#ifndef FP_ANDROID_BINDER_PROCESSSTATE_H
#define FP_ANDROID_BINDER_PROCESSSTATE_H

#include <sys/types.h>

#include <cstddef>

#include "binder/IBinder.h"

namespace android {

namespace host_binder {
class Endpoint;
}

class ProcessState : public virtual RefBase {
 public:
  // The state of the process, bound to "/dev/binder" unless initWithDriver
  // chose another driver first.
  static sp<ProcessState> self();
  // Binds the process to a driver ("/dev/vndbinder", ...); a later call with
  // another driver keeps the first one, as the process has only one state.
  static sp<ProcessState> initWithDriver(const char* driver);

  void startThreadPool();
  status_t setThreadPoolMaxThreadCount(size_t) { return OK; }
  host_binder::Endpoint* endpoint() const { return endpoint_; }

 private:
  explicit ProcessState(host_binder::Endpoint* endpoint) : endpoint_(endpoint) {}
  host_binder::Endpoint* endpoint_;
};

class IPCThreadState {
 public:
  static IPCThreadState* self();
  // The calling process's uid and pid while a transaction is served on this
  // thread (taken from the socket's peer credentials); our own otherwise.
  uid_t getCallingUid() const;
  pid_t getCallingPid() const;
  // Serves incoming transactions; does not return.
  void joinThreadPool(bool isMain = true);
};

}  // namespace android

#endif
