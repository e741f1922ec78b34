// Monitor calls through the VM object (see ree_vm.h).
#include "ree_vm.h"

namespace {

// Each monitor call is one blocking IPC to the VM object, carrying a flexpage for the caller's
// stack page and the function id.
constexpr unsigned kScratch = 232;

int monitor_call(l4_cap_idx_t vm, uint32_t id, unsigned order, const uint32_t* arg) {
  // The flexpage names the page that holds the call's stack scratch area.
  volatile uint8_t scratch[kScratch];
  scratch[0] = 0;
  uint32_t page = uint32_t(reinterpret_cast<uintptr_t>(&scratch[0])) & ~0xFFFu;
  uint32_t* mr = l4_utcb_mr();
  mr[0] = 0;
  mr[1] = l4_mem_fpage(page, order, 0);
  mr[2] = id;
  if (arg) mr[3] = *arg;
  l4_msgtag_t tag = l4_ipc_call(vm, l4_msgtag(L4_PROTO_TASK, 3, 0, 0), L4_IPC_NEVER);
  // IPC errors are moved to -2000 and below, so callers can catch them with the same negative test
  // as an error label from the monitor.
  if (l4_msgtag_has_error(tag)) return -2000 - int(l4_ipc_error_code());
  return int(l4_msgtag_label(tag));
}

}  // namespace

long ree_vm_create(l4_cap_idx_t* vm) {
  const l4re_env_t* env = l4re_env();
  l4_cap_idx_t slot = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(slot)) return -1;
  long r = l4_factory_create_vm(env->factory, slot);
  if (r < 0) return r;
  long valid = l4_task_cap_valid(env->task, slot);
  // The caller's variable is written only for a valid capability. Success is a positive result, so
  // 0 must be treated as failure too.
  if (valid > 0) *vm = slot;
  return valid;
}

int t_send_2_vm(l4_cap_idx_t ree_vm, uint32_t function_id) {
  return monitor_call(ree_vm, function_id, 12, nullptr);
}

int t_send_2_vm_arg(l4_cap_idx_t ree_vm, uint32_t function_id, uint32_t arg) {
  return monitor_call(ree_vm, function_id, 16, &arg);
}
