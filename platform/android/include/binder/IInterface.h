// Interfaces over binders: BnInterface<I> is the local object serving I,
// BpInterface<I> the proxy of a remote one.
#ifndef FP_ANDROID_BINDER_IINTERFACE_H
#define FP_ANDROID_BINDER_IINTERFACE_H

#include "binder/Binder.h"

namespace android {

// Ties typed interfaces to binder objects. A local implementation inherits both its interface and
// BBinder, so it is its own binder, while a proxy wraps a binder it was given. Either way
// onAsBinder leads from the interface back to the binder.
class IInterface : public virtual RefBase {
 public:
  IInterface() = default;
  static sp<IBinder> asBinder(const IInterface* iface);
  static sp<IBinder> asBinder(const sp<IInterface>& iface);

 protected:
  ~IInterface() override = default;
  virtual IBinder* onAsBinder() = 0;
};

template <typename INTERFACE>
class BnInterface : public INTERFACE, public BBinder {
 public:
  // INTERFACE must supply a static descriptor; on a match the caller gets this very object, with
  // no proxy between, and otherwise null.
  sp<IInterface> queryLocalInterface(const String16& descriptor) override {
    if (descriptor == INTERFACE::descriptor) return sp<IInterface>(static_cast<INTERFACE*>(this));
    return nullptr;
  }
  const String16& getInterfaceDescriptor() const override { return INTERFACE::descriptor; }

 protected:
  IBinder* onAsBinder() override { return this; }
};

template <typename INTERFACE>
class BpInterface : public INTERFACE {
 public:
  explicit BpInterface(const sp<IBinder>& remote) : remote_(remote) {}

 protected:
  IBinder* remote() const { return remote_.get(); }
  IBinder* onAsBinder() override { return remote_.get(); }

 private:
  // The strong reference keeps the binder alive as long as the proxy, which the plain pointers
  // from remote() depend on.
  sp<IBinder> remote_;
};

}  // namespace android

#endif
