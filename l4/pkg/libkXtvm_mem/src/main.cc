// Memory-mapping client.
//
// Each program keeps two reference-counted lists of what it has mapped, one
// per physical-memory server.  The lists are per task and guarded by one
// mutex, which is held across the server calls so that a range is never
// mapped twice by two threads racing each other.

#include "kx_pf_mm.h"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>

#include "l4host/l4.h"
#include "log_msg.h"

// Maps physical memory into the calling task and keeps a record of each mapping, so that repeated
// requests share one attachment. A map request first searches the task's list, and only on a miss
// asks the server for a dataspace, attaches it and links a node. An unmap drops a reference and,
// at zero, tells the server before it takes the local attachment apart. Cache operations use the
// secure list only to turn a start address into a range. Both lists are reached through Locked,
// which holds the mutex for its lifetime.
#define MM_LOGD(fmt, ...) \
  log_msg(2, 2, "[D][%s:%d/%s]" fmt, "main", __LINE__, __func__, ##__VA_ARGS__)
#define MM_LOGE(fmt, ...) \
  log_msg(2, 5, "[E][%s:%d/%s]" fmt, "main", __LINE__, __func__, ##__VA_ARGS__)

namespace {

constexpr uint32_t kSecureGranule = 4096;
constexpr uint32_t kNormalGranule = 1048576;
constexpr unsigned kAttachAlign = 20;  // 1 MB
constexpr uint32_t kDefaultSize = 32;
constexpr uint32_t kOpMap = 0;
constexpr uint32_t kOpUnmap = 3;

// One mapping. The pair phys and size is the key for sharing, and virt is the key for unmapping
// and cache work. A node in a list has a ref of at least 1 whenever the lock is free.
struct MmNode {
  MmNode* next;
  MmNode* prev;
  uint32_t ref;
  uint32_t phys;
  // The requested size after the zero default, not the rounded attachment size; the server and the
  // cache range both use this value.
  uint32_t size;
  uint32_t flags;  // low byte of the caller's access flags
  uintptr_t virt;
  l4_cap_idx_t ds;
};

// The code relies on this block starting as zero bytes: ready is then 0 and the first Locked
// builds the list heads.
struct MmState {
  pthread_mutex_t lock;  // all-zero bytes are an initialised mutex
  int ready;
  MmNode secure;
  MmNode normal;
};

MmState* state() {
  auto* s = static_cast<MmState*>(l4host_task_local("kx_pf_mm", sizeof(MmState)));
  return s;
}

// Takes the list lock; the list heads are made on first use.
class Locked {
 public:
  Locked() : s_(state()) {
    pthread_mutex_lock(&s_->lock);
    // An empty list is a head that points to itself, so linking and unlinking need no null checks
    // and a walk ends when it is back at the head. This runs under the lock, so two first users
    // cannot both reset the heads.
    if (!s_->ready) {
      s_->secure.next = s_->secure.prev = &s_->secure;
      s_->normal.next = s_->normal.prev = &s_->normal;
      s_->ready = 1;
    }
  }
  ~Locked() { pthread_mutex_unlock(&s_->lock); }
  MmNode* list(bool ns) { return ns ? &s_->normal : &s_->secure; }

 private:
  MmState* s_;
};

void link_head(MmNode* head, MmNode* n) {
  n->next = head->next;
  n->prev = head;
  // The old first node must be updated through head->next before head->next is overwritten.
  head->next->prev = n;
  head->next = n;
}

void unlink_and_free(MmNode* n) {
  // The neighbours are joined first, because the node's own links are overwritten before it is
  // freed.
  n->prev->next = n->next;
  n->next->prev = n->prev;
  n->next = reinterpret_cast<MmNode*>(uintptr_t{0xFADEBABE});
  n->prev = reinterpret_cast<MmNode*>(uintptr_t{0xDEADBEEF});
  std::free(n);
}

const char* server_name(bool ns) { return ns ? "memory_client_ns" : "memory_client"; }

int map_func(uint32_t phys, uint32_t size, uint32_t flags, uintptr_t* virt, bool ns) {
  if (virt == nullptr) return -3;
  // Done before the search, so a request for 0 bytes shares a mapping made for 32.
  if (size == 0) size = kDefaultSize;
  MM_LOGD("kx_pf_mm_map_func start !!!\n");

  // The attachment covers whole pages (secure) or whole megabytes (normal
  // world); the round-up is done in 64 bits so that it cannot wrap.
  uint64_t granule = ns ? kNormalGranule : kSecureGranule;
  // For 5000 bytes the secure granule gives 2 * 4096 = 8192, and the normal-world granule gives
  // 1048576.
  uint64_t attach_size = (uint64_t{size} + granule - 1) / granule * granule;
  // The attach call takes 32 bits: a secure size of 0xFFFFF001 rounds up to 0x100000000 and ends
  // here with -3.
  if (attach_size > UINT32_MAX) return -3;

  Locked lk;
  MmNode* head = lk.list(ns);
  for (MmNode* n = head->next; n != head; n = n->next) {
    // Both values must be equal; a request that lies inside a larger mapping gets its own. The
    // flags are not compared, so a shared mapping keeps those of its first request.
    if (n->phys == phys && n->size == size) {
      MM_LOGD("have mapped memory --->phys:%x size:%x rw_flag:%x\n", phys, size, flags);
      ++n->ref;
      *virt = n->virt;
      return 0;
    }
  }

  l4_cap_idx_t server = l4re_env_get_cap(server_name(ns));
  if (l4_is_invalid_cap(server)) {
    MM_LOGE("get kXMemory server caps failed !!!\n");
    return -1;
  }

  // The slot must exist before the call, since the server's reply delivers the dataspace
  // capability into it.
  l4_cap_idx_t ds = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(ds)) {
    MM_LOGE("allocate memory failed !!!\n");
    return -3;
  }
  uint32_t* mr = l4_utcb_mr();
  uint32_t* br = l4_utcb_br();
  mr[0] = kOpMap;
  mr[1] = phys;
  mr[2] = size;
  mr[3] = flags;
  br[0] = 0;
  // Offers ds as the slot for a single mapped capability.
  br[1] = ds | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP;
  // Sends four message words and no items, and waits without a time limit while the lock is held.
  // A transport error and a nonzero label in the reply both count as refusal.
  l4_msgtag_t tag = l4_ipc_call(server, l4_msgtag(0, 4, 0, 0), L4_IPC_NEVER);
  if (l4_msgtag_has_error(tag) || l4_msgtag_label(tag) != 0) {
    MM_LOGE("call server(kxmemory) failed !!!\n");
    l4re_util_cap_free_um(ds);
    return -2;
  }

  void* start = nullptr;
  // With the search flag the region manager picks the address, aligned to 2^20 bytes, and returns
  // it in start.
  long r = l4re_rm_attach(&start, uint32_t(attach_size), L4RE_RM_SEARCH_ADDR, ds, 0, kAttachAlign);
  if (r < 0) {
    MM_LOGE("attach dataspace failed(%d) !!!\n", int(r));
    l4re_util_cap_free_um(ds);
    return -3;
  }

  auto* node = static_cast<MmNode*>(std::calloc(1, sizeof(MmNode)));
  if (node == nullptr) {
    MM_LOGE("allocate memory failed !!!\n");
    l4re_rm_detach(start);
    l4re_util_cap_free_um(ds);
    return -3;
  }
  node->ref = 1;
  node->phys = phys;
  node->size = size;
  node->flags = flags & 0xFF;
  node->virt = reinterpret_cast<uintptr_t>(start);
  node->ds = ds;
  link_head(head, node);
  *virt = node->virt;
  // The attachment's address is not logged.
  MM_LOGD("mapped memory --->phys:%x size:%x rw_flag:%x (ns:%X)\n\n", phys, size, flags,
          unsigned(ns));
  MM_LOGD("kx_pf_mm_map_func finish !!!\n");
  return 0;
}

// Looks up the server before the list, so without a server the result is -1 even for an unknown
// address, and no reference is dropped.
int unmap_func(uintptr_t virt, bool ns) {
  MM_LOGD("kx_pf_mm_unmap start !!!\n");
  l4_cap_idx_t server = l4re_env_get_cap(server_name(ns));
  if (l4_is_invalid_cap(server)) {
    MM_LOGE("get server(kxmemory) caps failed !!!\n");
    return -1;
  }

  Locked lk;
  MmNode* head = lk.list(ns);
  MmNode* found = nullptr;
  for (MmNode* n = head->next; n != head; n = n->next) {
    if (n->virt != virt) continue;
    // After two maps of one range ref is 2: the first unmap leaves 1 and returns -2 with found
    // still null, the second reaches 0 and goes on to the server.
    if (--n->ref == 0) {
      found = n;
      break;
    }
  }
  if (found == nullptr) {
    MM_LOGD("kx_pf_mm_unmap finish(Fail) !!!\n");
    return -2;
  }

  uint32_t* mr = l4_utcb_mr();
  mr[0] = kOpUnmap;
  mr[1] = found->phys;
  mr[2] = found->size;
  mr[3] = found->flags;
  l4_msgtag_t tag = l4_ipc_call(server, l4_msgtag(0, 4, 0, 0), L4_IPC_NEVER);
  if (l4_msgtag_has_error(tag) || l4_msgtag_label(tag) != 0) {
    MM_LOGE("access server(kxmemory) fail --->phys:%x size:%x rw_flag:%x (ns:%x)\n\n",
            found->phys, found->size, found->flags, unsigned(ns));
    // The mapping stays, with the reference this call dropped, so that a
    // later unmap tries the server again.
    found->ref = 1;
    return -2;
  }

  // Runs only once the server has agreed; the node goes last because its virt and ds are needed
  // for the two calls before.
  l4re_rm_detach(reinterpret_cast<void*>(found->virt));
  l4re_util_cap_free_um(found->ds);
  unlink_and_free(found);
  MM_LOGD("kx_pf_mm_unmap finish !!!\n");
  return 0;
}

int cache_func(uintptr_t virt, bool invalidate) {
  if (invalidate)
    MM_LOGD("kx_pf_mm_invalid_func start !!!\n");
  else
    MM_LOGD("kx_pf_mm_flush_func start !!!\n");
  // The capability only decides whether the call goes on; the cache work itself sends the server
  // nothing.
  l4_cap_idx_t server = l4re_env_get_cap("memory_client");
  if (l4_is_invalid_cap(server)) {
    MM_LOGE("get kXMemory server caps failed !!!\n");
    return -1;
  }
  // Stays 0 when no node starts at virt, which the check after the search reads as not found.
  uintptr_t end = 0;
  {
    Locked lk;
    MmNode* head = lk.list(false);
    for (MmNode* n = head->next; n != head; n = n->next) {
      if (n->virt == virt) {
        // A 5000-byte mapping at 0x100000 ends at 0x101388, not at the end of its last page. An
        // address inside a mapping but past its start does not match.
        end = virt + n->size;
        break;
      }
    }
  }
  if (end == 0) {
    if (invalidate)
      MM_LOGD("kx_pf_mm_invalid_func finish(Fail) !!!\n");
    else
      MM_LOGD("kx_pf_mm_flush_func finish(Fail) !!!\n");
    return -2;
  }
  // Invalidating discards cached lines so that later reads come from memory; cleaning writes
  // changed lines back to memory.
  if (invalidate) {
    l4_cache_inv_data(virt, end);
    MM_LOGD("kx_pf_mm_invalid_func finish !!!\n");
  } else {
    l4_cache_clean_data(virt, end);
    MM_LOGD("kx_pf_mm_flush_func finish !!!\n");
  }
  return 0;
}

}  // namespace

extern "C" int kx_pf_mm_map(uint32_t phys, uint32_t size, uint32_t flags, uintptr_t* virt) {
  return map_func(phys, size, flags, virt, false);
}

extern "C" int kx_pf_mm_unmap(uintptr_t virt) { return unmap_func(virt, false); }

extern "C" int kx_pf_mm_map_ns(uint32_t phys, uint32_t size, uint32_t flags, uintptr_t* virt) {
  return map_func(phys, size, flags, virt, true);
}

extern "C" int kx_pf_mm_unmap_ns(uintptr_t virt) { return unmap_func(virt, true); }

extern "C" int kx_pf_mm_flush(uintptr_t virt) { return cache_func(virt, false); }

extern "C" int kx_pf_mm_invalid(uintptr_t virt) { return cache_func(virt, true); }

extern "C" int kx_pf_mm_init(void) { return 0; }

extern "C" int kx_pf_mm_exit(void) { return 0; }
