// The sub-task side of named capabilities: a cache of names already found,
// and the request to the parent's capability provider (the program's memory
// allocator) for the others.
#include <string.h>

#include "kx_task_state.h"
#include "log_msg.h"
#include "sub_pd.h"

#define SM_LOGE(fmt, ...) log_msg(2, 5, "[E][%s:%d/%s]" fmt, "sub_pd_manage_cap", __LINE__, __func__, ##__VA_ARGS__)
#define SM_LOGD(fmt, ...) log_msg(2, 2, "[D][%s:%d/%s]" fmt, "sub_pd_manage_cap", __LINE__, __func__, ##__VA_ARGS__)

namespace {

struct Cap_node {
  Cap_node* next;
  Cap_node* prev;
  char name[128];
  l4_cap_idx_t cap;
};

struct Cap_cache {
  volatile uint32_t flag = 0;  // spin flag, changed by compare-and-swap
  Cap_node head{&head, &head, {}, L4_INVALID_CAP};
};
Cap_cache& cap_cache() { return kx::task_state<Cap_cache>("kx_sub_pd_caps"); }

void take(Cap_cache& c) {
  while (!l4_atomic_cmpxchg(&c.flag, 0, 1)) l4_usleep(1);
}
void release(Cap_cache& c) { l4_atomic_xchg(&c.flag, 0); }

Cap_node* find_cap_index(Cap_cache& c, const char* name) {
  SM_LOGD("  name = %s  \n", name);
  for (Cap_node* n = c.head.next; n != &c.head; n = n->next) {
    SM_LOGD("  target name = %s  src_name = %s \n", name, n->name);
    if (strncmp(n->name, name, sizeof n->name) == 0) {
      SM_LOGD("  target_cap_sel = %p \n", reinterpret_cast<void*>(uintptr_t(n->cap)));
      return n;
    }
  }
  return nullptr;
}

// Asks the program's memory allocator for the capability named `name` into
// `slot`; 0 when it arrived.
long _get_cap(const char* name, l4_cap_idx_t slot) {
  size_t len = strlen(name);
  SM_LOGD("  string = %s  size = %d  \n", name, int(len));
  uint32_t* mr = l4_utcb_mr();
  mr[0] = uint32_t(len + 1);
  mr[1] = uint32_t(len + 1);
  unsigned words = 2;
  if (8 + len + 1 <= 252) {
    memcpy(reinterpret_cast<uint8_t*>(mr) + 8, name, len + 1);
    words = unsigned((8 + len + 1 + 3) / 4);
  }
  uint32_t* br = l4_utcb_br();
  br[0] = 0;
  br[1] = slot | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP;
  br[2] = 0;
  SM_LOGD("  call mem_alloc \n");
  l4_msgtag_t tag = l4_ipc_call(l4re_env()->mem_alloc,
                                l4_msgtag(L4RE_PROTO_CAP_BY_NAME, words, 0, 0), L4_IPC_NEVER);
  long r = l4_msgtag_has_error(tag) ? -2000 - long(l4_ipc_error_code()) : l4_msgtag_label(tag);
  SM_LOGD("  result  = %d \n", int(r));
  if (r != 0) return r;
  // {0} and the capability: it must have arrived in the slot.
  if (l4_msgtag_items(tag) < 1 || !(mr[l4_msgtag_words(tag)] & L4_ITEM_MAP)) return -19;
  return 0;
}

}  // namespace

int sub_pd_get_cap(const char* name, uint32_t* cap) {
  if (!name || !cap) return 1;
  Cap_cache& c = cap_cache();
  take(c);
  if (Cap_node* n = find_cap_index(c, name)) {
    SM_LOGD("  cap in table \n");
    *cap = n->cap;
    release(c);
    return 0;
  }
  l4_cap_idx_t slot = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(slot)) {
    release(c);
    return 1;
  }
  long r = _get_cap(name, slot);
  if (r != 0) {
    l4re_util_cap_free(slot);
    release(c);
    return 1;
  }
  SM_LOGD("  cap in parent pd \n");
  *cap = slot;
  auto* n = new Cap_node{c.head.next, &c.head, {}, slot};
  strncpy(n->name, name, sizeof n->name - 1);
  c.head.next->prev = n;
  c.head.next = n;
  release(c);
  return 0;
}
