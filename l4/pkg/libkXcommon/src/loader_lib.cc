// The loader client: asks the platform's task loader to start a program
// with a quota gate (and a scheduler gate) as its memory allocator.
#include <string.h>

#include "kx_task_state.h"
#include "sub_pd.h"
#include "thread_server.h"

namespace {

struct Loader_state {
  bool looked_up = false;
  l4_cap_idx_t loader = L4_INVALID_CAP;  // looked up once, kept
};
Loader_state& loader_state() { return kx::task_state<Loader_state>("kx_loader_lib"); }

// Message size in bytes: 63 registers of 4 bytes.
constexpr unsigned kLimit = 252;
constexpr unsigned kGateRights = L4_CAP_RIGHT_S | L4_CAP_RIGHT_W | L4_CAP_RIGHT_R;

// Sends word 0 as zero, word 1 as the name length, the name from byte 8 without a terminator, then
// one or two map items from the next word boundary. A label of zero or above counts as success and
// gives 0; 1 means that nothing was sent.
long loader_call(const char* func, const char* name, l4_cap_idx_t task_slot,
                 l4_cap_idx_t thread_slot, l4_cap_idx_t quota_gate, l4_cap_idx_t sched_gate) {
  Loader_state& st = loader_state();
  if (!st.looked_up) {
    st.loader = l4re_env_get_cap("orv_task_loader");
    // Set even when the lookup finds nothing, so a program without the capability searches its
    // table only once.
    st.looked_up = true;
  }
  long valid = l4_is_valid_cap(st.loader) ? l4_task_cap_valid(l4re_env()->task, st.loader) : 0;
  kx::std_printf("LoaderLib:  server.validate = %x\n", unsigned(valid));
  if (valid <= 0) {
    kx::std_printf("Could not get capability slot!\n");
    return 1;
  }
  if (!name) return 1;
  size_t len = strlen(name);
  // First word boundary after the name: 17 characters end at byte 25, so the items start at byte
  // 28, which is word 7.
  unsigned pos = unsigned((8 + len + 3) & ~size_t{3});
  // A name that leaves no room for the quota gate is refused rather than
  // sent without its bytes.
  if (8 + len > kLimit || pos + 8 > kLimit) return 1;

  uint32_t* mr = l4_utcb_mr();
  // Also clears the padding between the name and the first item.
  memset(mr, 0, kLimit);
  mr[0] = 0;
  mr[1] = uint32_t(len);
  memcpy(reinterpret_cast<uint8_t*>(mr) + 8, name, len);
  unsigned items = 0;
  mr[pos / 4] = L4_ITEM_MAP;
  mr[pos / 4 + 1] = l4_obj_fpage(quota_gate, 0, kGateRights);
  ++items;
  // With an invalid scheduler gate the request carries the quota gate alone, which is how
  // startTask_with_quota uses this function.
  if (l4_is_valid_cap(sched_gate) && pos + 16 <= kLimit) {
    mr[pos / 4 + 2] = L4_ITEM_MAP;
    mr[pos / 4 + 3] = l4_obj_fpage(sched_gate, 0, kGateRights);
    ++items;
  }
  uint32_t* br = l4_utcb_br();
  br[0] = 0;
  // The order matters: the first capability of the reply lands in the task slot, the second in the
  // thread slot. The zero word after them ends the list.
  br[1] = task_slot | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP;
  br[2] = thread_slot | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP;
  br[3] = 0;

  kx::std_printf("[%s][%d] before call\n", func, __LINE__);
  l4_msgtag_t tag = l4_ipc_call(st.loader, l4_msgtag(0, pos / 4, items, 0), L4_IPC_NEVER);
  kx::std_printf("[%s][%d] after call\n", func, __LINE__);
  // IPC errors are moved below -2000 to keep them apart from the loader's own negative labels.
  // Error 2 becomes -2002, and kx_errtostr gets the 2 back as -2000 - code.
  long code = l4_msgtag_has_error(tag) ? -2000 - long(l4_ipc_error_code()) : l4_msgtag_label(tag);
  if (code < 0) {
    kx::std_printf("call loader fail code = %d ,%s\n", int(code), kx_errtostr(code));
    return code;
  }
  return 0;
}

}  // namespace

const char* kx_errtostr(long code) {
  if (code <= -2000) {
    switch (-2000 - code) {
      case L4_IPC_ENOT_EXISTENT: return "Non-existing destination";
      case L4_IPC_SETIMEOUT: return "Send timeout";
      case L4_IPC_RETIMEOUT: return "Receive timeout";
      case L4_IPC_SECANCELED: return "Send canceled";
      case L4_IPC_RECANCELED: return "Receive canceled";
      case L4_IPC_SEMAPFAILED: return "Send map failed";
      case L4_IPC_REMAPFAILED: return "Receive map failed";
      case L4_IPC_SEMSGCUT: return "Send message cut";
      default: return "IPC error";
    }
  }
  switch (code) {
    case 0: return "OK";
    case -1: return "Operation not permitted";
    case -2: return "No such entity";
    case -12: return "Out of memory";
    case -19: return "No such thing";
    case -22: return "Invalid argument";
    case -34: return "Out of range";
    case -38: return "Invalid operation";
    case -39: return "Unknown protocol";
    default: return "Unknown error";
  }
}

// The caller provides both slots and keeps them whatever the result; nothing is freed here.
long startTask_with_quota(const char* name, l4_cap_idx_t task_slot, l4_cap_idx_t thread_slot,
                          l4_cap_idx_t quota_gate) {
  return loader_call(__func__, name, task_slot, thread_slot, quota_gate, L4_INVALID_CAP);
}

long pd_startTask_with_quota(const char* name, l4_cap_idx_t quota_gate, l4_cap_idx_t sched_gate,
                             l4_cap_idx_t* out) {
  l4_cap_idx_t task = l4re_util_cap_alloc(), thread = l4re_util_cap_alloc();
  long r = l4_is_invalid_cap(task) || l4_is_invalid_cap(thread)
               ? 1
               : loader_call(__func__, name, task, thread, quota_gate, sched_gate);
  // On failure neither slot is handed on, so both go back; on success only the task slot passes to
  // the caller.
  if (r != 0) {
    l4re_util_cap_free_um(task);
    l4re_util_cap_free_um(thread);
    return r;
  }
  // The loader's thread capability is not kept.
  l4re_util_cap_free_um(thread);
  if (out) *out = task;
  return 0;
}

long loaderLib_startTask(const char* name, l4_cap_idx_t* out) {
  Thread_server* server = sub_pd_thread_server();
  if (!server) return 1;
  auto* m = new Simple_malloc(0x1000000);
  // The allocator must exist before its gate and live as long as the started program uses it,
  // because the gate's label is the object's address and each allocation request is dispatched
  // through it.
  m->gate = bind_server_obj(server, m);
  kx::std_printf("loaderLib malloc ipc_gate = %x\n", m->gate);
  l4_cap_idx_t task = l4re_util_cap_alloc(), thread = l4re_util_cap_alloc();
  long r = l4_is_invalid_cap(m->gate) || l4_is_invalid_cap(task) || l4_is_invalid_cap(thread)
               ? 1
               : startTask_with_quota(name, task, thread, m->gate);
  if (r != 0) {
    kx::std_printf("Create task failed!\n");
    l4re_util_cap_free_um(task);
    l4re_util_cap_free_um(thread);
    return r;
  }
  l4re_util_cap_free_um(thread);
  // *out is written only on success, so a caller must not read it after a non-zero result.
  if (out) *out = task;
  return 0;
}
