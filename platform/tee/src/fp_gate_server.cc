// The fingerprint TA server behind the gate: when the host start path gives
// the TA's task a TA-server gate ("ta_server"), the server answers the
// gate's device messages on it instead of a byte stream.  Its state lives
// with the task, since both TAs may serve gates in one process.
//
// Datum 1 answers one 4 KB dataspace, the shared page; datum 2 runs the
// 2048-byte message in it (operation in byte 0, answer words A, B, C at
// 1024, 1028, 1032):
//   4 initialise context   A = 0, B = a new context id
//   1 open session         A = 0, B = a new session id, C = 0
//   2, 5 close, finalise   A = 0
//   3 invoke               the command record's words 4 and 5 (message bytes
//                          17 and 21) are the physical address and size of a
//                          normal-world buffer holding one request frame; the
//                          TA serves it and the reply frame is written back;
//                          A = 0 (origin), B = 0, or B = -22 for a buffer
//                          outside normal-world memory, too small for its
//                          frame or above 20 + 0x8000 bytes (the TA is not
//                          called).
#include <string.h>

#include <vector>

#include "kx_pf_fp.h"
#include "kx_pf_mm.h"
#include "l4host/l4.h"
#include "teehost/tee_host.h"
#include "vexa_tvm.h"

namespace teehost {
namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kHead = 20;
constexpr uint32_t kMaxBuffer = kHead + KX_PF_FP_MSG_BUF_SIZE;
constexpr int32_t kBadBuffer = -22;

struct GateServer {
  l4_cap_idx_t ds = L4_INVALID_CAP;
  uint8_t* page = nullptr;
  uint32_t next_context = 1, next_session = 1;
  std::vector<uint8_t> msg = std::vector<uint8_t>(KX_PF_FP_MSG_BUF_SIZE);
  TaInvoke invoke;
};

// The calling task's server (its task-local slot holds the pointer).
GateServer*& server_slot() {
  return *static_cast<GateServer**>(l4host_task_local("teehost.ta_gate", sizeof(GateServer*)));
}

uint32_t rd(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void wr(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// One request frame in normal-world memory; 0 or -22.
int32_t invoke(uint32_t phys, uint32_t size) {
  if (size < kHead || size > kMaxBuffer) return kBadBuffer;
  uintptr_t v = 0;
  uint32_t first = phys & ~(kPage - 1);
  uint32_t span = ((phys - first) + size + kPage - 1) & ~(kPage - 1);
  if (phys == 0 || kx_pf_mm_map_ns(first, span, 5, &v) != 0) return kBadBuffer;
  uint8_t* buf = reinterpret_cast<uint8_t*>(v) + (phys - first);
  uint32_t n = rd(buf + 16);
  if (n > size - kHead) {
    kx_pf_mm_unmap_ns(v);
    return kBadBuffer;
  }
  tarnwick_param_t param;
  param.head1 = rd(buf);
  param.head2 = rd(buf + 4);
  param.head3 = rd(buf + 8);
  param.len = rd(buf + 12);
  GateServer* server = server_slot();
  std::vector<uint8_t>& msg = server->msg;
  memcpy(msg.data(), buf + kHead, n);
  memset(msg.data() + n, 0, msg.size() - n);
  server->invoke(&param, msg.data(), n);
  // The reply as the stream server sends it, cut to the buffer's room.
  uint32_t reply = param.len < msg.size() ? param.len : uint32_t(msg.size());
  if (reply > size - kHead) reply = size - kHead;
  wr(buf, param.head1);
  wr(buf + 4, param.head2);
  wr(buf + 8, param.head3);
  wr(buf + 12, param.len);
  wr(buf + 16, reply);
  memcpy(buf + kHead, msg.data(), reply);
  kx_pf_mm_unmap_ns(v);
  return 0;
}

int handle(uint32_t*, uint8_t* packed) {
  GateServer* server = server_slot();
  dev_msg m;
  dev_payload p;
  memset(&m, 0, sizeof m);
  memset(&p, 0, sizeof p);
  disassemble_dev_msg(&m, &p, packed);
  uint32_t datum = 0;
  memcpy(&datum, p.data, p.len < 4 ? p.len : 4);
  memset(&m, 0, sizeof m);
  if (datum == 1 && server->page) {
    m.count = 1;
    m.words[0] = server->ds;
  } else if (datum == 2 && server->page) {
    uint8_t* page = server->page;
    uint32_t a = 0, b = 0, c = 0;
    switch (page[0]) {
      case 4:
        b = server->next_context++;
        break;
      case 1:
        b = server->next_session++;
        break;
      case 3:
        b = uint32_t(invoke(rd(page + 17), rd(page + 21)));
        break;
      default:
        break;
    }
    wr(page + 1024, a);
    wr(page + 1028, b);
    wr(page + 1032, c);
  }
  assemble_dev_msg(m, packed);
  return 0;
}

}  // namespace

bool serve_ta_gate_with(TaInvoke invoke) {
  l4_cap_idx_t gate = l4re_env_get_cap("ta_server");
  if (l4_is_invalid_cap(gate) || l4_task_cap_valid(l4re_env()->task, gate) <= 0) return false;
  // Kept until the task ends: its thread serves the gate for ever.
  GateServer* server = new GateServer();
  server->invoke = std::move(invoke);
  server_slot() = server;
  server->ds = l4re_util_cap_alloc();
  void* at = nullptr;
  if (l4re_ma_alloc(kPage, server->ds, 0) == 0 &&
      l4re_rm_attach(&at, kPage, L4RE_RM_SEARCH_ADDR, server->ds, 0, 12) == 0)
    server->page = static_cast<uint8_t*>(at);
  if (l4_ipc_gate_bind_thread(gate, l4re_thread_self(), 0x40) != 0) return false;
  tvm_reply(handle);
  return true;
}

}  // namespace teehost
