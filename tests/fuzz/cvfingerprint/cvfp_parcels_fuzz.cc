// The parcels the fingerprint HAL bridge decodes: onEvent transactions on its
// callback stub, and replies to invokeCommand.
//   byte 0: bit 0 clear: an onEvent transaction (bit 1 set: the correct
//           interface token comes before the rest); bit 0 set: a reply to
//           invokeCommand
//   byte 1: the command's length (the caller's buffer holds it + 1 bytes)
//   rest:   the parcel's bytes
// Whatever the input: no sanitizer report, onEvent sees only lengths that
// fit the received bytes, nothing is written past the caller's buffer, and
// a refused event gives no onEvent call and no reply.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ICorvaneFingerprintService.h"
#include "binder/Binder.h"
#include "fuzz_check.h"

namespace {

using namespace android;

class Stub : public BnCorvaneFingerprintServiceCallback {
 public:
  size_t parcel_size = 0;
  int calls = 0;
  volatile uint8_t sink = 0;
  int32_t onEvent(int32_t, const uint8_t* data, int32_t len) override {
    ++calls;
    FUZZ_CHECK(len >= 0 && size_t(len) <= parcel_size);
    uint8_t sum = 0;
    for (int32_t i = 0; i < len; ++i) sum ^= data[i];  // every byte readable
    sink = sum;
    return 0;
  }
};

class Replier : public BBinder {
 public:
  const uint8_t* bytes = nullptr;
  size_t size = 0;

 protected:
  status_t onTransact(uint32_t, const Parcel&, Parcel* reply, uint32_t) override {
    reply->setData(bytes, size);
    return OK;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const int32_t in_len = data[1];
  data += 2;
  size -= 2;
  if ((mode & 1) == 0) {
    Parcel request;
    if (mode & 2) request.writeInterfaceToken(ICorvaneFingerprintServiceCallback::descriptor);
    request.write(data, size);
    sp<Stub> stub(new Stub);
    stub->parcel_size = request.dataSize();
    Parcel reply;
    status_t st = stub->transact(1, request, &reply);
    if (st != OK) {
      FUZZ_CHECK(stub->calls == 0);
      FUZZ_CHECK(reply.dataSize() == 0);
    } else {
      FUZZ_CHECK(stub->calls == 1);
      FUZZ_CHECK(reply.dataSize() == 4);
    }
    return 0;
  }
  sp<Replier> daemon(new Replier);
  daemon->bytes = data;
  daemon->size = size;
  sp<ICorvaneFingerprintService> proxy(new BpCorvaneFingerprintService(daemon));
  // Exactly the bridge's buffer, so that a write past it is reported.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size_t(in_len) + 1]());
  int32_t len = in_len;
  proxy->invokeCommand(1, 0, buf.get(), &len);
  return 0;
}
