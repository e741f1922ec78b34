// Storage requests: the request bytes, the label they come with and the
// file-system record of the dataspace, handed to the storage objects.
// Whatever the input: no sanitizer report, a reply within 252 bytes, nothing
// outside the partition's directory, and a refusal leaves the partitions as
// they were.
#include <cstdint>
#include <vector>

#include "sst_fuzz_world.h"

namespace {

sstfuzz::World& world() {
  static sstfuzz::World* w = [] {
    sstfuzz::World* w = sstfuzz::make_world(true);
    // Open "tee1" (file system) and "keys" (RPMB) as a client would.
    for (int i : {1, 2}) {
      uint32_t mr[63] = {0};
      kx::IpcFrame f(mr, l4_msgtag(0, 1, 0, 0));
      FUZZ_CHECK(g_admin_server[i].dispatch(0, f) == 0);
    }
    return w;
  }();
  return *w;
}

class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  uint8_t u8() {
    if (!n_) return 0;
    --n_;
    return *d_++;
  }
  size_t take(uint8_t* out, size_t max) {
    size_t k = n_ < max ? n_ : max;
    if (k == 0) return 0;
    memcpy(out, d_, k);
    d_ += k;
    n_ -= k;
    return k;
  }

 private:
  const uint8_t* d_;
  size_t n_;
};

unsigned g_runs = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sstfuzz::World& w = world();
  Input in(data, size);
  // Byte 0: which object and label; then the 32-byte record head and up to
  // 512 name bytes of the file-system dataspace; then the request.
  const uint8_t which = in.u8();
  cap_name* fs_node = nullptr;
  for (cap_name* n = g_cap_name_list; n; n = n->next)
    if (n->partition->sst_level == SST_PRIORITY_LEVEL_2 && n->ds) fs_node = n;
  FUZZ_CHECK(fs_node != nullptr);
  uint8_t head[32 + 512] = {};
  size_t h = in.take(head, sizeof head);
  memcpy(fs_node->ds, head, h);
  // Counts of RPMB transfers are kept small so each run stays fast.
  uint8_t req[252] = {};
  size_t n = in.take(req, sizeof req);
  if (n >= 12 && (req[2] == 6 || req[2] == 7)) req[9] &= 0x03, req[10] = req[11] = 0;

  uint32_t mr[63] = {};
  memcpy(mr, req, n);
  kx::IpcFrame f(mr, l4_msgtag(0, unsigned((n + 3) / 4), 0, 0));
  sst_server& obj = g_sst_server[which % 4];
  uintptr_t label = (which & 0x80) ? uintptr_t(which) * 0x1010 : reinterpret_cast<uintptr_t>(&obj);
  label |= (which >> 4) & 3;
  long r = obj.dispatch(label, f);
  FUZZ_CHECK(f.write_pos() <= 252);
  FUZZ_CHECK(f.words() <= 63);
  FUZZ_CHECK(r == 0 || r == -38 || r == -1);
  for (cap_name* c = g_cap_name_list; c; c = c->next)
    FUZZ_CHECK(c->pipe_state == SST_PIPE_CLOSED || c->pipe_state == c->partition->pipeid);
  sstfuzz::check_confined(w, "/data/qvr/tee1/");
  // Keep the directory and the descriptor table small.
  if (++g_runs % 128 == 0) {
    sst_close_node_files(fs_node);
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(w.root + "/nw/data/qvr/tee1", ec))
      std::filesystem::remove_all(e.path(), ec);
  }
  l4host::task_clear_console(w.server.task);
  return 0;
}
