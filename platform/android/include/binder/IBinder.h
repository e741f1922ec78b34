// The binder object interface of the host binder.
#ifndef FP_ANDROID_BINDER_IBINDER_H
#define FP_ANDROID_BINDER_IBINDER_H

#include <cstdint>

#include "utils/Errors.h"
#include "utils/RefBase.h"
#include "utils/String16.h"

namespace android {

// Defines the common face of local and remote binder objects. Callers hold an IBinder and send
// numbered transactions with a data parcel and a reply parcel, without knowing which side serves
// them. The two downcast methods return null unless a subclass overrides them, so they also tell
// the kinds apart.
class BBinder;
class BpBinder;
class IInterface;
class Parcel;

// Puts the first character in the top byte: '_', 'P', 'N', 'G' gives 0x5F504E47. The uint8_t casts
// keep a negative char from spreading its sign bits over the other bytes.
constexpr uint32_t B_PACK_CHARS(char a, char b, char c, char d) {
  return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) |
         (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d));
}

class IBinder : public virtual RefBase {
 public:
  enum : uint32_t {
    FIRST_CALL_TRANSACTION = 0x00000001,
    LAST_CALL_TRANSACTION = 0x00ffffff,
    // The packed codes lie above LAST_CALL_TRANSACTION, so they cannot collide with an interface's
    // own calls.
    PING_TRANSACTION = B_PACK_CHARS('_', 'P', 'N', 'G'),
    INTERFACE_TRANSACTION = B_PACK_CHARS('_', 'N', 'T', 'F'),
    FLAG_ONEWAY = 0x00000001,
  };

  class DeathRecipient : public virtual RefBase {
   public:
    virtual void binderDied(const wp<IBinder>& who) = 0;
  };

  virtual sp<IInterface> queryLocalInterface(const String16& descriptor);
  virtual const String16& getInterfaceDescriptor() const = 0;
  virtual bool isBinderAlive() const = 0;
  virtual status_t pingBinder() = 0;
  virtual status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                            uint32_t flags = 0) = 0;
  // Death of the object's process reaches the recipient once (remote
  // binders only; a local object gives INVALID_OPERATION).
  virtual status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                               uint32_t flags = 0) = 0;
  virtual status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                                 uint32_t flags = 0, wp<DeathRecipient>* outRecipient = nullptr) = 0;
  virtual BBinder* localBinder() { return nullptr; }
  virtual BpBinder* remoteBinder() { return nullptr; }

 protected:
  IBinder() = default;
  ~IBinder() override = default;
};

}  // namespace android

#endif
