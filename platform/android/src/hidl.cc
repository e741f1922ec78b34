// HIDL on the host: the base interface, passthrough fetch of implementation
// libraries, services on the hardware binder ("/dev/hwbinder") and their
// death recipients, the RPC thread pool.
#include <dlfcn.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "binder/Binder.h"
#include "binder/BpBinder.h"
#include "binder_host.h"
#include "fp_host/android_host.h"
#include "hidl/HidlTransportSupport.h"
#include "log/log.h"

#ifndef FP_HOST_HAL_DIR_DEFAULT
// A build can define its own folder. The default is relative, and because the path given to dlopen
// contains a slash, it is resolved against the working directory, not the library search path.
#define FP_HOST_HAL_DIR_DEFAULT "hal"
#endif

namespace android {

namespace hidl::base::V1_0 {

const char* IBase::descriptor = "android.hidl.base@1.0::IBase";

// Runs cb before returning; descriptor_of relies on that.
hardware::Return<void> IBase::interfaceDescriptor(
    std::function<void(const hardware::hidl_string&)> cb) {
  cb(descriptor);
  return hardware::Void();
}

// Keeps no recipient: an object served from this process dies with it, so the result only tells
// whether a recipient was given. BpHwBase overrides this with a real link.
hardware::Return<bool> IBase::linkToDeath(const sp<hardware::hidl_death_recipient>& recipient,
                                          uint64_t) {
  return recipient != nullptr;
}

hardware::Return<bool> IBase::unlinkToDeath(const sp<hardware::hidl_death_recipient>& recipient) {
  return recipient != nullptr;
}

}  // namespace hidl::base::V1_0

namespace hardware {

using hidl::base::V1_0::IBase;

namespace {

constexpr const char* kTag = "HidlServiceManagement";

host_binder::Endpoint* hw_endpoint() { return host_binder::Endpoint::get("/dev/hwbinder"); }

std::string descriptor_of(const sp<IBase>& service) {
  std::string name;
  // The lambda writes to a local by reference, which works only because implementations call back
  // before they return. The name has to be copied here, as a proxy passes a string that lives just
  // for the callback.
  service->interfaceDescriptor([&name](const hidl_string& d) { name = d; });
  return name;
}

// The hardware binder object that serves a registered HIDL object: it answers
// ping and the interface query with the object's fully qualified name.
class HwBinderStub : public BBinder {
 public:
  // The name is asked for once and stored, since getInterfaceDescriptor has to return a reference
  // that outlives the call.
  explicit HwBinderStub(const sp<IBase>& impl) : impl_(impl), name_(descriptor_of(impl)) {}
  const String16& getInterfaceDescriptor() const override { return name_; }
  const sp<IBase>& impl() const { return impl_; }

 protected:
  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
    // These two codes are kept from the implementation, so it sees only its interface's own calls.
    // The flags are not passed on to it.
    if (code == PING_TRANSACTION || code == INTERFACE_TRANSACTION) {
      return BBinder::onTransact(code, data, reply, flags);
    }
    return impl_->onHwTransact(code, data, reply);
  }

 private:
  sp<IBase> impl_;
  String16 name_;
};

// A registered service of another process, as seen through the hardware binder.
class BpHwBase : public IBase {
 public:
  explicit BpHwBase(const sp<IBinder>& remote) : remote_(remote) {}
  bool isRemote() const override { return true; }
  const sp<IBinder>& remote() const { return remote_; }
  Return<void> interfaceDescriptor(std::function<void(const hidl_string&)> cb) override {
    cb(String8(remote_->getInterfaceDescriptor()).str());
    return Void();
  }
  Return<void> ping() override {
    status_t st = remote_->pingBinder();
    if (st != OK) return Status::fromStatusT(st);
    return Void();
  }
  Return<bool> linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) override {
    if (!recipient) return false;
    sp<Obituary> o(new Obituary(recipient, cookie, this));
    std::lock_guard<std::mutex> lock(mu_);
    // The obituary is stored only once the binder has accepted it, so a failed link leaves nothing
    // behind for unlinkToDeath to find.
    if (remote_->linkToDeath(o) != OK) return false;
    obituaries_.push_back(o);
    return true;
  }
  // Removes one link per call, the oldest first: a recipient linked with cookies 1 and 2 loses 1
  // on the first call and 2 on the second. False means that no link was left.
  Return<bool> unlinkToDeath(const sp<hidl_death_recipient>& recipient) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = obituaries_.begin(); it != obituaries_.end(); ++it) {
      if ((*it)->recipient == recipient) {
        remote_->unlinkToDeath(*it);
        obituaries_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  // Turns the binder's death notice into the HIDL one, adding the cookie given at link time. The
  // service is held weakly because the proxy owns its obituaries; a strong reference would form a
  // cycle and keep both alive.
  struct Obituary : public IBinder::DeathRecipient {
    Obituary(const sp<hidl_death_recipient>& r, uint64_t c, IBase* who)
        : recipient(r), cookie(c), service(who) {}
    void binderDied(const wp<IBinder>&) override { recipient->serviceDied(cookie, service); }
    sp<hidl_death_recipient> recipient;
    uint64_t cookie;
    wp<IBase> service;
  };
  sp<IBinder> remote_;
  std::mutex mu_;
  std::vector<sp<Obituary>> obituaries_;
};

bool valid_package(const std::string& s) {
  if (s.empty() || s.find("..") != std::string::npos || s[0] == '.') return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '@' && c != '-') return false;
  }
  return true;
}

// Stricter than valid_package, since the result is appended to a symbol name.
bool valid_identifier(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '_') return false;
  }
  return true;
}

}  // namespace

void* getPassthroughFactory(const std::string& fqName) {
  size_t sep = fqName.find("::");
  std::string package = sep == std::string::npos ? "" : fqName.substr(0, sep);
  std::string iface = sep == std::string::npos ? "" : fqName.substr(sep + 2);
  if (!valid_package(package) || !valid_identifier(iface)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "bad interface name %s", fqName.c_str());
    return nullptr;
  }
  const char* dir = std::getenv("FP_HOST_HAL_DIR");
  std::string path = std::string(dir && *dir ? dir : FP_HOST_HAL_DIR_DEFAULT) + "/" + package + "-impl.so";
  // RTLD_NOW makes an unresolved function fail here, with a message, instead of at its first call.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW);
  if (!lib) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "dlopen %s: %s", path.c_str(), ::dlerror());
    return nullptr;
  }
  std::string symbol = "HIDL_FETCH_" + iface;
  void* factory = ::dlsym(lib, symbol.c_str());
  if (!factory) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s has no %s", path.c_str(), symbol.c_str());
  }
  return factory;  // the library stays loaded, as a platform loader keeps it
}

// The lookup key must have the form that registerAsService builds, "descriptor/instance". A
// service of this process comes back as the registered object itself; one of another process gets
// a new BpHwBase on each call, so a death link must be removed through the same proxy that made
// it.
sp<IBase> getRemoteServiceImpl(const std::string& fqName, const std::string& instance) {
  host_binder::Endpoint* e = hw_endpoint();
  if (!e) return nullptr;
  sp<IBinder> b = e->checkService(fqName + "/" + instance);
  if (!b) return nullptr;
  if (BBinder* local = b->localBinder()) {
    // A local binder that is not a HIDL stub has no IBase to return.
    if (auto* stub = dynamic_cast<HwBinderStub*>(local)) return stub->impl();
    return nullptr;
  }
  return sp<IBase>(new BpHwBase(b));
}

// Null for an object of this process as well, because only a BpHwBase carries a remote binder.
sp<IBinder> hwBinderOf(const sp<IBase>& service) {
  auto* proxy = dynamic_cast<BpHwBase*>(service.get());
  return proxy ? proxy->remote() : nullptr;
}

std::vector<std::string> listRegisteredServices() {
  host_binder::Endpoint* e = hw_endpoint();
  return e ? e->listServices() : std::vector<std::string>{};
}

namespace {

// mu guards both the state and the round. The round counts releases, so a waiter can tell a
// release from a spurious wakeup.
struct RpcPool {
  std::mutex mu;
  std::condition_variable released;
  fp_host::RpcPoolState state;
  uint64_t release_round = 0;
};

RpcPool& rpc_pool() {
  static RpcPool* pool = new RpcPool();  // outlives threads still joined at exit
  return *pool;
}

struct RegisterHook {
  std::mutex mu;
  std::function<int32_t(const std::string&)> hook;
};

RegisterHook& register_hook() {
  static RegisterHook* h = new RegisterHook();
  return *h;
}

// FP_HOST_HAL_REGISTER_STATUS: when set to an integer (decimal, or 0x hex,
// optionally signed), the hardware service manager refuses every
// registration with it.  Unset, empty or 0: registrations are taken.
bool forced_register_status(status_t* status) {
  const char* v = std::getenv("FP_HOST_HAL_REGISTER_STATUS");
  if (!v || !*v) return false;
  // strtoll reports overflow through errno and does not clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 0);
  // The range spans signed and unsigned spellings of 32 bits: -22 and 0xffffffea end up as the
  // same status. Checking *end refuses trailing text such as "5x".
  if (errno != 0 || *end != '\0' || n < INT32_MIN || n > UINT32_MAX) {
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "FP_HOST_HAL_REGISTER_STATUS=%s is not a 32-bit integer; ignored", v);
    return false;
  }
  *status = static_cast<status_t>(static_cast<uint32_t>(n));
  return *status != OK;
}

}  // namespace

// The numbers are only recorded for rpc_threadpool_state; startServing does not receive them. A
// later call overwrites them.
void configureRpcThreadpool(size_t maxThreads, bool callerWillJoin) {
  {
    RpcPool& p = rpc_pool();
    std::lock_guard<std::mutex> lock(p.mu);
    p.state.configured = true;
    p.state.max_threads = maxThreads;
    p.state.caller_will_join = callerWillJoin;
  }
  if (host_binder::Endpoint* e = hw_endpoint()) e->startServing();
}

// Blocks until the next rpc_threadpool_release. A process that never configured the pool gets one
// thread here, so that it serves before it waits.
void joinRpcThreadpool() {
  RpcPool& p = rpc_pool();
  bool configured;
  {
    // The lock is dropped again before configureRpcThreadpool, which takes the same non-recursive
    // mutex and would deadlock.
    std::lock_guard<std::mutex> lock(p.mu);
    configured = p.state.configured;
  }
  if (!configured) configureRpcThreadpool(1, true);
  std::unique_lock<std::mutex> lock(p.mu);
  // Only a release after this point counts: a thread that joins at round 3 leaves when the round
  // becomes 4, while one joining afterwards waits for 5.
  const uint64_t round = p.release_round;
  ++p.state.joined;
  p.released.wait(lock, [&] { return p.release_round != round; });
  --p.state.joined;
}

}  // namespace hardware

// The hook is asked first, then the forced status, and only then is the endpoint touched, so a
// refused registration publishes nothing.
status_t hidl::base::V1_0::IBase::registerAsService(const std::string& instance) {
  std::string name = hardware::descriptor_of(this) + "/" + instance;
  {
    std::function<int32_t(const std::string&)> hook;
    {
      hardware::RegisterHook& h = hardware::register_hook();
      std::lock_guard<std::mutex> lock(h.mu);
      // Copied so that the hook runs without the lock and may itself register a service or replace
      // the hook.
      hook = h.hook;
    }
    if (hook) {
      const status_t st = hook(name);
      if (st != OK) return st;
    }
  }
  status_t forced = OK;
  if (hardware::forced_register_status(&forced)) return forced;
  host_binder::Endpoint* e = hardware::hw_endpoint();
  if (!e) return NO_INIT;
  return e->addService(name, sp<IBinder>(new hardware::HwBinderStub(this)));
}

}  // namespace android

namespace fp_host {

// Returns a copy taken under the lock; it may be outdated as soon as the caller reads it.
RpcPoolState rpc_threadpool_state() {
  auto& p = android::hardware::rpc_pool();
  std::lock_guard<std::mutex> lock(p.mu);
  return p.state;
}

// Wakes all threads joined at this moment. The round changes under the lock, so a thread about to
// wait cannot miss it.
void rpc_threadpool_release() {
  auto& p = android::hardware::rpc_pool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    ++p.release_round;
  }
  p.released.notify_all();
}

// An empty function removes the hook. A registration that has already copied the old hook may
// still call it after this returns.
void hidl_set_register_hook(std::function<int32_t(const std::string& name)> hook) {
  auto& h = android::hardware::register_hook();
  std::lock_guard<std::mutex> lock(h.mu);
  h.hook = std::move(hook);
}

}  // namespace fp_host
