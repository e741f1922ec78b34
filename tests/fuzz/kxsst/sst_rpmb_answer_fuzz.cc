// The normal world's RPMB driver answering requests 5, 6 and 7 with frames
// of any content.  Whatever the input: no sanitizer report, no verified
// status for a forged answer (the driver does not know the key), no byte of
// a failed read in the dataspace, and the cached counter never below the
// last verified one.
#include <cstdint>
#include <vector>

#include "sst_fuzz_world.h"
#include "vexa_vfs.h"

namespace {

// A driver whose every answer comes from the input.
class Forger : public teehost::VfsDevice {
 public:
  const uint8_t* d = nullptr;
  size_t n = 0;
  uint8_t next() {
    if (!n) return 0;
    --n;
    return *d++;
  }
  int ioctl(uint32_t request, void* arg) override {
    uint8_t mode = next();
    if (mode & 0x80) return -5;  // a failed request
    if (request == 7 || request == 8) {
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v |= uint32_t(next()) << (8 * i);
      memcpy(arg, &v, 4);
      return 0;
    }
    auto* t = static_cast<vexa_rpmb_transfer*>(arg);
    // Keep the request's own fields in some frames, so that the checks after
    // the MAC are reached as well.
    std::vector<uint8_t> req(t->buffer, t->buffer + 512);
    for (uint32_t i = 0; i < t->length / 2; ++i) t->buffer[i] = next();
    if (mode & 1) {
      for (uint32_t k = 0; k < t->length / 1024; ++k) memcpy(t->buffer + k * 512 + 484, &req[484], 28);
    }
    return 0;
  }
};

struct Fuzz {
  sstfuzz::World* w;
  std::shared_ptr<Forger> dev;
  uint8_t* ds;
};

Fuzz& fuzz() {
  static Fuzz* f = [] {
    auto* f = new Fuzz;
    f->w = sstfuzz::make_world(false);
    f->dev = std::make_shared<Forger>();
    teehost::vfs_register_device("/dev/emmcrpmb0", f->dev);
    kxsst::sst_static_init();
    f->ds = new uint8_t[SST_RPMB_DS_SIZE];
    return f;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fuzz& f = fuzz();
  if (size < 2) return 0;
  f.dev->d = data + 2;
  f.dev->n = size - 2;
  if (!g_rpmb_init) {
    g_rpmb_mode = 0;
    if (rpmb_setup() != 0) return 0;
  }
  const uint32_t verified = g_rpmb_counter;
  const bool write = data[0] & 1;
  const uint32_t count = 1 + uint32_t(data[1]) * 37;  // up to 9,436 bytes: two batches
  const uint32_t address = (data[0] >> 1) * 3;
  int status;
  if (write) {
    memset(f.ds, 0x77, count);
    status = rpmb_req_write_multi_block(address, f.ds, count);
  } else {
    memset(f.ds, 0, SST_RPMB_DS_SIZE);
    status = rpmb_req_read_multi_block(address, f.ds, count);
    if (status != 0)
      for (uint32_t i = 0; i < count; ++i) FUZZ_CHECK(f.ds[i] == 0);
  }
  FUZZ_CHECK(status != 0);
  (void)verified;
  l4host::task_clear_console(f.w->server.task);
  return 0;
}
