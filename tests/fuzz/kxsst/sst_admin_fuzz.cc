// Administration requests in any order on any partition's object.  Whatever
// the input: no sanitizer report, a reply within 252 bytes, a failed open
// leaves its partition closed, and every open partition has its pipe's gate.
#include <cstdint>

#include "sst_fuzz_world.h"

namespace {

sstfuzz::World& world() {
  static sstfuzz::World* w = sstfuzz::make_world(true);
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sstfuzz::World& w = world();
  // Pairs of bytes: the object, then the opcode (low bits) and whether the
  // next memory allocation fails (bit 7).
  for (size_t i = 0; i + 1 < size && i < 64; i += 2) {
    const unsigned obj = data[i] % 6;  // four partitions and two objects without one
    const uint8_t b = data[i + 1];
    uint32_t op = (b & 0x40) ? uint32_t(b & 0x3F) * 0x01010101u : uint32_t(b & 3);
    if (b & 0x80) l4host::inject_fault(l4host::Fault::MemAlloc, 1);
    uint32_t mr[63] = {op};
    kx::IpcFrame f(mr, l4_msgtag(0, 1, 0, 0));
    cap_name* node = sst_find_node_by_admin(&g_admin_server[obj]);
    const uint32_t before = node ? node->pipe_state : 0;
    long r = g_admin_server[obj].dispatch(0, f);
    l4host::clear_faults();
    FUZZ_CHECK(f.write_pos() <= 252);
    FUZZ_CHECK(r == 0 || r == -38);
    if (node && r == -38 && op == 0) FUZZ_CHECK(node->pipe_state == before);
    if (node && r == 0 && op == 2) FUZZ_CHECK(node->pipe_state == SST_PIPE_CLOSED);
  }
  for (cap_name* c = g_cap_name_list; c; c = c->next) {
    if (c->pipe_state == SST_PIPE_CLOSED) continue;
    FUZZ_CHECK(c->pipe_state == c->partition->pipeid);
    FUZZ_CHECK(l4_is_valid_cap(hhci::pipe_gate(c->pipe_state)));
    FUZZ_CHECK(c->ds != nullptr);
  }
  // Close everything again: the next input starts from closed partitions.
  for (unsigned i = 0; i < 4; ++i) {
    uint32_t mr[63] = {2};
    kx::IpcFrame f(mr, l4_msgtag(0, 1, 0, 0));
    FUZZ_CHECK(g_admin_server[i].dispatch(0, f) == 0);
  }
  l4host::task_clear_console(w.server.task);
  return 0;
}
