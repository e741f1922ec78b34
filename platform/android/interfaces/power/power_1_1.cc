// The interface library of vendor.norwell.hardware.power@1.1 (and of the
// android.hardware.power@1.0 base it extends): a proxy that sends each method
// as one hardware-binder transaction, and the decoding of those transactions
// for a registered service.  Arguments and results are 32-bit words in
// declaration order; a method's code is its place in the interface, from 1.
#include "vendor/norwell/hardware/power/1.1/IPower.h"

#include "binder/Parcel.h"
#include "hidl/HidlTransportSupport.h"

namespace android::hardware::power::V1_0 {

// Carries power calls across the hardware binder in both directions. On the client side,
// getService wraps a remote service in a proxy whose methods pack their arguments into a parcel
// and transact it. On the service side, onHwTransact checks the interface token, unpacks the words
// and calls the matching virtual method of the implementation. The two halves share the code list
// and the argument order, so a change to one must be made to the other.
const char* IPower::descriptor = "android.hardware.power@1.0::IPower";

Return<void> IPower::interfaceDescriptor(std::function<void(const hidl_string&)> cb) {
  cb(descriptor);
  return Void();
}

}  // namespace android::hardware::power::V1_0

namespace vendor::norwell::hardware::power::V1_1 {

using ::android::IBinder;
using ::android::OK;
using ::android::Parcel;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_string;
using ::android::hardware::Status;
using ::android::hardware::Void;

const char* IPower::descriptor = "vendor.norwell.hardware.power@1.1::IPower";

namespace {

// These values travel between processes, running from 1 to 13 in declaration order. Inserting an
// entry in the middle shifts the later codes, and a peer built with the old list would then call
// the wrong method.
enum Code : uint32_t {
  kSetInteractive = 1,
  kPowerHint,
  kSetFeature,
  kGetPlatformLowPowerStats,
  kNwlPowerHint,
  kNwlCusPowerHint,
  kNwlCusPowerHintInternal,
  kQuerySysInfo,
  kScnReg,
  kScnConfig,
  kScnUnreg,
  kScnEnable,
  kScnDisable,
};

class BpHwPower : public IPower {
 public:
  // Both references are kept for the proxy's lifetime: base_ serves ping and the death links,
  // binder_ carries the interface's own methods.
  BpHwPower(const sp<::android::hidl::base::V1_0::IBase>& base, const sp<IBinder>& binder)
      : base_(base), binder_(binder) {}
  bool isRemote() const override { return true; }
  Return<void> ping() override { return base_->ping(); }
  Return<bool> linkToDeath(const sp<::android::hardware::hidl_death_recipient>& r,
                           uint64_t cookie) override {
    return base_->linkToDeath(r, cookie);
  }
  Return<bool> unlinkToDeath(const sp<::android::hardware::hidl_death_recipient>& r) override {
    return base_->unlinkToDeath(r);
  }

  // A bool travels as the word 1 or 0; the service reads any nonzero word as true.
  Return<void> setInteractive(bool on) override { return call(kSetInteractive, {on ? 1 : 0}); }
  Return<void> powerHint(int32_t hint, int32_t data) override { return call(kPowerHint, {hint, data}); }
  Return<void> setFeature(int32_t f, bool on) override { return call(kSetFeature, {f, on ? 1 : 0}); }
  Return<int32_t> getPlatformLowPowerStats() override { return query(kGetPlatformLowPowerStats, {}); }
  Return<void> nwlPowerHint(int32_t hint, int32_t data) override {
    return call(kNwlPowerHint, {hint, data});
  }
  Return<void> nwlCusPowerHint(int32_t hint, int32_t data) override {
    return call(kNwlCusPowerHint, {hint, data});
  }
  Return<void> nwlCusPowerHintInternal(int32_t tid, int32_t hint, int32_t data) override {
    return call(kNwlCusPowerHintInternal, {tid, hint, data});
  }
  Return<int32_t> querySysInfo(int32_t cmd, int32_t param) override {
    return query(kQuerySysInfo, {cmd, param});
  }
  Return<int32_t> scnReg() override { return query(kScnReg, {}); }
  Return<void> scnConfig(int32_t hdl, int32_t cmd, int32_t p1, int32_t p2, int32_t p3,
                         int32_t p4) override {
    return call(kScnConfig, {hdl, cmd, p1, p2, p3, p4});
  }
  Return<void> scnUnreg(int32_t hdl) override { return call(kScnUnreg, {hdl}); }
  Return<void> scnEnable(int32_t hdl, int32_t timeout) override {
    return call(kScnEnable, {hdl, timeout});
  }
  Return<void> scnDisable(int32_t hdl) override { return call(kScnDisable, {hdl}); }

 private:
  status_t transact(uint32_t code, std::initializer_list<int32_t> args, Parcel* reply) {
    Parcel data;
    // The token must come first, because onHwTransact checks it before reading arguments. Inside
    // this class the name descriptor means the vendor interface's, not the 1.0 base's.
    data.writeInterfaceToken(::android::String16(descriptor));
    for (int32_t a : args) data.writeInt32(a);
    return binder_->transact(code, data, reply);
  }
  // For methods without a result: only the transaction status counts, and the reply is not read.
  Return<void> call(uint32_t code, std::initializer_list<int32_t> args) {
    Parcel reply;
    status_t st = transact(code, args, &reply);
    if (st != OK) return Status::fromStatusT(st);
    return Void();
  }
  Return<int32_t> query(uint32_t code, std::initializer_list<int32_t> args) {
    Parcel reply;
    status_t st = transact(code, args, &reply);
    if (st != OK) return Status::fromStatusT(st);
    int32_t v = 0;
    // A transaction can succeed and still bring no result word; that becomes a failure, so the
    // caller does not take the initial 0 for an answer.
    if (reply.readInt32(&v) != OK) return Status::fromStatusT(::android::BAD_VALUE);
    return v;
  }

  sp<::android::hidl::base::V1_0::IBase> base_;
  sp<IBinder> binder_;
};

}  // namespace

Return<void> IPower::interfaceDescriptor(std::function<void(const hidl_string&)> cb) {
  cb(descriptor);
  return Void();
}

status_t IPower::onHwTransact(uint32_t code, const Parcel& data, Parcel* reply) {
  if (!data.enforceInterface(::android::String16(descriptor))) return ::android::BAD_TYPE;
  // Six words are enough for the longest argument list, that of scnConfig. A method with more
  // arguments needs a larger array, as args() does not check n against it.
  int32_t a[6] = {};
  // Reads the next n words of data into a[0] to a[n-1] and stops at the first one missing. A case
  // calls it once, before using a[], since each read moves on through the parcel.
  auto args = [&](int n) {
    for (int i = 0; i < n; ++i) {
      if (data.readInt32(&a[i]) != OK) return false;
    }
    return true;
  };
  // The method's own error is not passed on: a failed Return reaches the client as
  // FAILED_TRANSACTION, whatever its cause.
  auto done = [](const ::android::hardware::details::return_status& r) -> status_t {
    return r.isOk() ? OK : ::android::FAILED_TRANSACTION;
  };
  // Writes the result word that query() reads on the client side; a failed call writes none.
  auto answer = [&](const Return<int32_t>& r) -> status_t {
    if (!r.isOk()) return ::android::FAILED_TRANSACTION;
    return reply->writeInt32(int32_t(r));
  };
  // Code 7 with the words 12, 3, 1, for example, runs nwlCusPowerHintInternal with tid 12, hint 3
  // and data 1. When words are missing, the method is not called and the client gets BAD_VALUE.
  switch (code) {
    case kSetInteractive: return args(1) ? done(setInteractive(a[0] != 0)) : ::android::BAD_VALUE;
    case kPowerHint: return args(2) ? done(powerHint(a[0], a[1])) : ::android::BAD_VALUE;
    case kSetFeature: return args(2) ? done(setFeature(a[0], a[1] != 0)) : ::android::BAD_VALUE;
    case kGetPlatformLowPowerStats: return answer(getPlatformLowPowerStats());
    case kNwlPowerHint: return args(2) ? done(nwlPowerHint(a[0], a[1])) : ::android::BAD_VALUE;
    case kNwlCusPowerHint: return args(2) ? done(nwlCusPowerHint(a[0], a[1])) : ::android::BAD_VALUE;
    case kNwlCusPowerHintInternal:
      return args(3) ? done(nwlCusPowerHintInternal(a[0], a[1], a[2])) : ::android::BAD_VALUE;
    case kQuerySysInfo: return args(2) ? answer(querySysInfo(a[0], a[1])) : ::android::BAD_VALUE;
    case kScnReg: return answer(scnReg());
    case kScnConfig:
      return args(6) ? done(scnConfig(a[0], a[1], a[2], a[3], a[4], a[5])) : ::android::BAD_VALUE;
    case kScnUnreg: return args(1) ? done(scnUnreg(a[0])) : ::android::BAD_VALUE;
    case kScnEnable: return args(2) ? done(scnEnable(a[0], a[1])) : ::android::BAD_VALUE;
    case kScnDisable: return args(1) ? done(scnDisable(a[0])) : ::android::BAD_VALUE;
    default: return ::android::UNKNOWN_TRANSACTION;
  }
}

sp<IPower> IPower::getService(const std::string& instance, bool) {
  sp<::android::hidl::base::V1_0::IBase> base =
      ::android::hardware::getRemoteServiceImpl(descriptor, instance);
  if (!base) return nullptr;
  // An object of this process is handed out directly, so its calls skip the parcels; the cast
  // gives null if it is not this interface.
  if (!base->isRemote()) return sp<IPower>(dynamic_cast<IPower*>(base.get()));
  std::string name;
  // The name arrives through a callback that writes to a local variable. If the callback does not
  // run, name stays empty, fails the comparison below and no proxy is made.
  base->interfaceDescriptor([&name](const hidl_string& d) { name = d; });
  sp<IBinder> binder = ::android::hardware::hwBinderOf(base);
  if (name != descriptor || !binder) return nullptr;
  return sp<IPower>(new BpHwPower(base, binder));
}

}  // namespace vendor::norwell::hardware::power::V1_1
