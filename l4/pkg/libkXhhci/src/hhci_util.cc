// Pipes and gate helpers (see hhci_util.h).
#include "hhci_util.h"

#include <string.h>

#include "log_msg.h"

// Keeps a fixed table of pipes, each with an IPC gate and an optional message buffer, and wraps
// the kernel and L4Re calls for gates and dataspaces. create_pipe chains create_ipc_gate and
// bind_gate, and delete_pipe goes through delete_ipc_gate. Messages are read and written directly
// in the buffer that set_pipe_buffer attached. init_pipes has to run before the table is used, so
// that unused entries hold an invalid gate. The table has no lock of its own.
#define HHCI_LOGD(fmt, ...) \
  log_msg(2, 2, "[D][%s:%d/%s]" fmt, "hhci_util", __LINE__, __func__, ##__VA_ARGS__)

namespace hhci {
namespace {

pipe_info g_pipe_table[kPipes];
// The last dataspace capability the library made (invalid until then).
l4_cap_idx_t g_last_ds = L4_INVALID_CAP;

// Low 32 bits of an address, as the program's console shows it.
unsigned addr32(const void* p) { return unsigned(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

const char* error_text(long r) {
  if (r >= 0) return "ok";
  // IPC errors 0-31 arrive as -2000 to -2031, so -2003 is looked up as code 3. Values outside that
  // window are treated as ordinary negative error numbers.
  if (r <= -2000 && r > -2032) {
    switch (unsigned(-2000 - r)) {
      case L4_IPC_ENOT_EXISTENT: return "Non-existing destination or source";
      case L4_IPC_SETIMEOUT: return "Timeout during send operation";
      case L4_IPC_RETIMEOUT: return "Timeout during receive operation";
      case L4_IPC_SECANCELED: return "Send operation canceled";
      case L4_IPC_RECANCELED: return "Receive operation canceled";
      case L4_IPC_SEMAPFAILED: return "Map failed in send phase";
      case L4_IPC_REMAPFAILED: return "Map failed in receive phase";
      case L4_IPC_SEMSGCUT: return "Message cut in send phase";
      default: return "IPC error";
    }
  }
  switch (-r) {
    case 12: return "Out of memory";
    case 22: return "Invalid argument";
    case 28: return "No space left";
    default: return "Error";
  }
}

void init_pipes() {
  // This only forgets what the table held: no gate is deleted and no buffer is released. The gate
  // is set separately because an all-zero entry does not carry the invalid marker.
  for (pipe_info& p : g_pipe_table) {
    memset(&p, 0, sizeof p);
    p.gate = L4_INVALID_CAP;
  }
  g_last_ds = L4_INVALID_CAP;
}

int create_pipe(unsigned pipeid, Gate_server* object, pipe_info* out) {
  if (pipeid >= kPipes) {
    if (out) out->gate = L4_INVALID_CAP;
    return 0;
  }
  pipe_info& p = g_pipe_table[pipeid];
  // The result is not checked because it is 0 in either case; a failure shows as an invalid
  // capability in the entry. The 1 returned below therefore only says that the id was in range,
  // and callers must look at out->gate.
  create_ipc_gate(&p.gate);
  bind_gate(object, p.gate);
  if (out) out->gate = p.gate;
  return 1;
}

int delete_pipe(unsigned pipeid) {
  if (pipeid >= kPipes) return 0;
  pipe_info& p = g_pipe_table[pipeid];
  // An invalid gate is ignored there, so deleting a pipe twice is harmless. The entry's buffer
  // fields stay as they are.
  delete_ipc_gate(p.gate);
  p.gate = L4_INVALID_CAP;
  return 1;
}

int get_pipe_info(unsigned pipeid, pipe_info* out) {
  if (pipeid >= kPipes || !out) return 0;
  *out = g_pipe_table[pipeid];
  return 1;
}

int read_pipe_message(unsigned pipeid, pipe_message* out, int value) {
  if (pipeid >= kPipes || !out) return -1;
  const pipe_info& p = g_pipe_table[pipeid];
  if (p.buffer == 0 || p.buffer_size < kPipeMessageHeader) return -1;
  auto* b = reinterpret_cast<uint8_t*>(p.buffer);
  uint32_t length, word1;
  // The length is copied to a local once, so the value that is checked is the value handed out.
  memcpy(&length, b, 4);
  memcpy(&word1, b + 4, 4);
  // The length includes the 8-byte header: 12 means four data bytes, 8 means none, and anything
  // below 8 or beyond the buffer is refused.
  if (length < kPipeMessageHeader || length > p.buffer_size) return -1;
  out->length = length;
  out->word1 = word1;
  // data points into the pipe's own buffer and is not a copy, so it is only good while that buffer
  // stays attached and unchanged.
  out->data = b + kPipeMessageHeader;
  return value;
}

int write_pipe_message(unsigned pipeid, const pipe_message* in) {
  if (pipeid >= kPipes || !in) return -1;
  const pipe_info& p = g_pipe_table[pipeid];
  if (p.buffer == 0 || p.buffer_size < kPipeMessageHeader) return -1;
  if (in->length < kPipeMessageHeader || in->length > p.buffer_size) return -1;
  // A message of header only may come without a data pointer.
  if (in->length > kPipeMessageHeader && !in->data) return -1;
  auto* b = reinterpret_cast<uint8_t*>(p.buffer);
  memcpy(b, &in->length, 4);
  memcpy(b + 4, &in->word1, 4);
  // memmove allows data to lie in this same buffer, as it does for a message obtained from
  // read_pipe_message.
  if (in->length > kPipeMessageHeader)
    memmove(b + kPipeMessageHeader, in->data, in->length - kPipeMessageHeader);
  return 0;
}

int create_ipc_gate(l4_cap_idx_t* cap) {
  l4_cap_idx_t slot = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(slot)) {
    HHCI_LOGD("<!ERROR!> CAP INVALID\n");
    *cap = L4_INVALID_CAP;
    return 0;
  }
  long r = l4_factory_create_gate(l4re_env()->factory, slot, l4re_thread_self(), kGateLabel);
  if (r < 0) {
    HHCI_LOGD("<!ERROR!> CAN'T ALLOC CAP : %s\n\n", error_text(r));
    // The slot has no gate in it after a failed creation, so it is given back here and the caller
    // has nothing to clean up.
    l4re_util_cap_free(slot);
    *cap = L4_INVALID_CAP;
    return 0;
  }
  *cap = slot;
  return 0;
}

l4_cap_idx_t bind_gate(Gate_server* object, l4_cap_idx_t gate) {
  if (l4_is_invalid_cap(gate)) HHCI_LOGD("<!ERROR!> INVALID CAP, CAN NOT BE BIND !\n");
  // The object's address becomes the label, so the object must stay where it is for as long as the
  // gate is bound.
  int r = l4_ipc_gate_bind_thread(gate, l4re_thread_self(), reinterpret_cast<uintptr_t>(object));
  if (r < 0) {
    HHCI_LOGD("ipc bind is error\n\n");
    if (object) object->set_obj_cap(L4_INVALID_CAP);
    return L4_INVALID_CAP;
  }
  if (object) object->set_obj_cap(gate);
  return gate;
}

int delete_ipc_gate(l4_cap_idx_t gate) {
  if (l4_is_invalid_cap(gate)) return 0;
  // The gate is unmapped and deleted before its slot is released, since a released slot may be
  // handed out again.
  l4_task_unmap(l4re_env()->task, l4_obj_fpage(gate, 0, L4_CAP_RIGHTS_ALL),
                L4_FP_ALL_SPACES | L4_FP_DELETE_OBJ);
  l4re_util_cap_free(gate);
  return 0;
}

int alloc_dataspace(l4_cap_idx_t cap, uint32_t size) {
  if (l4_is_invalid_cap(cap)) {
    HHCI_LOGD("<!ERROR!> INVALID DATASPACE CAP\n");
    return 1;
  }
  if (l4re_ma_alloc(size, cap, 0) != 0) {
    HHCI_LOGD("<!ERROR!> mem_alloc->alloc() failed.\n");
    // A failed allocation uses up the caller's slot: it must be neither used nor freed afterwards.
    l4re_util_cap_free(cap);
    return 1;
  }
  return 0;
}

int get_dataspace_addr(l4_cap_idx_t cap, void** addr) {
  long size = l4re_ds_size(cap);
  void* at = nullptr;
  // The 12 is the alignment as a power of two, 2^12 = 4096 bytes. A size of zero or below skips
  // the attach and becomes -22, which error_text reports as "Invalid argument".
  long r = size > 0 ? l4re_rm_attach(&at, uint32_t(size), L4RE_RM_SEARCH_ADDR, cap, 0, 12) : -22;
  if (r != 0 || at == nullptr) {
    HHCI_LOGD("<!Error!> attaching data space: %s\n\n", error_text(r ? r : -22));
    l4re_util_cap_free(cap);
    return 1;
  }
  *addr = at;
  HHCI_LOGD("addr %x\n", addr32(at));
  return 0;
}

int create_dataspace(l4_cap_idx_t* cap, void** addr) {
  l4_cap_idx_t slot = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(slot)) {
    HHCI_LOGD("<!ERROR!> INVALID DATASPACE CAP\n");
    return 1;
  }
  if (l4re_ma_alloc(kDataspaceSize, slot, 0) != 0) {
    HHCI_LOGD("<!ERROR!> mem_alloc->alloc() failed.\n");
    l4re_util_cap_free(slot);
    return 1;
  }
  void* at = nullptr;
  long r = l4re_rm_attach(&at, kDataspaceSize, L4RE_RM_SEARCH_ADDR, slot, 0, 12);
  if (r != 0 || at == nullptr) {
    HHCI_LOGD("<!Error!> attaching data space: %s\n\n", error_text(r ? r : -22));
    // The memory is freed while the capability still names it, and the slot goes afterwards. *cap
    // and *addr are left untouched on this path.
    l4re_ma_free(slot);
    l4re_util_cap_free_um(slot);
    return 1;
  }
  *cap = slot;
  *addr = at;
  g_last_ds = slot;
  return 0;
}

long release_dataspace(l4_cap_idx_t cap, void* addr) {
  kx_console_printf("[%d]--detach is doing the addr = %d \n", __LINE__, int(addr32(addr)));
  long r = l4re_rm_detach(addr);
  // When the detach fails the capability is kept, so the caller still owns it.
  if (r != 0) {
    kx_console_printf("detach is error");
    return r;
  }
  kx_console_printf("[%d]--cap free is doing\n", __LINE__);
  l4re_util_cap_free_um(cap);
  return 0;
}

long free_dataspace(l4_cap_idx_t cap, void* addr) {
  kx_console_printf("[%d]--detach is doing the addr = %d \n", __LINE__, int(addr32(addr)));
  long r = l4re_rm_detach(addr);
  if (r != 0) {
    kx_console_printf("detach is error");
    return r;
  }
  kx_console_printf("[%d]--free ds is doing\n", __LINE__);
  r = l4re_ma_free(cap);
  // At this point the region is already detached, but the capability is still held by the caller.
  if (r != 0) {
    kx_console_printf("mem free is error");
    return r;
  }
  kx_console_printf("[%d]--cap free is doing\n", __LINE__);
  l4re_util_cap_free_um(cap);
  return 0;
}

l4_cap_idx_t pipe_gate(unsigned pipeid) {
  return pipeid < kPipes ? g_pipe_table[pipeid].gate : L4_INVALID_CAP;
}

void set_pipe_buffer(unsigned pipeid, void* buffer, uint32_t size) {
  if (pipeid >= kPipes) return;
  g_pipe_table[pipeid].buffer = reinterpret_cast<uintptr_t>(buffer);
  // A null buffer forces the size to 0, so the two fields agree. The table stores only the
  // address; the memory remains the caller's.
  g_pipe_table[pipeid].buffer_size = buffer ? size : 0;
}

}  // namespace hhci
