// Debug allocation tracker.
//
// A block is {u32 size, padding to 16 bytes, the user area, u32 guard}; the
// user area keeps the heap's alignment.  A pointer the tracker did not hand
// out is never freed by it.
#include "vx_debug.h"

#include <string.h>

#include "fp_memory.h"
#include "vx_log.h"
#include "vx_util.h"

// Wraps the real heap so that leaks and overruns show up in the log. An allocation gets a size
// header and a trailing guard word, and a separate list node records its user address, size and
// serial number. Freeing looks the address up in that list, checks the guard and unlinks the node.
// Both paths then log the remaining list and compare its total with the running byte counter.
vx_debug_node* g_pointer_list = nullptr;
vx_debug_node* g_list_tail = nullptr;
// Counts user bytes now allocated, not blocks; headers, guards and list nodes are left out.
uint32_t g_malloc_count = 0;
uint32_t g_heap_max_count = 0;

namespace {

constexpr const char kTag[] = "corvane-debug-TA";
constexpr size_t kHead = 16;
uint32_t g_serial = 0;

void banner(const char* middle) {
  VX_LOGE(kTag, "##################################");
  VX_LOGE(kTag, "#                                #");
  VX_LOGE(kTag, "%s", middle);
  VX_LOGE(kTag, "#                                #");
  VX_LOGE(kTag, "##################################");
}

uint8_t* block_of(void* user) { return static_cast<uint8_t*>(user) - kHead; }

uint32_t size_of(const uint8_t* block) {
  uint32_t s;
  memcpy(&s, block, 4);
  return s;
}

}  // namespace

void* vx_debug_malloc(uint32_t size) {
  uint8_t* block = static_cast<uint8_t*>(vx_util_real_malloc(kHead + size_t(size) + 4));
  if (!block) {
    banner("# Can't malloc for debug_memory. #");
    return nullptr;
  }
  // Clears the header alone; the user area keeps whatever the heap returned.
  memset(block, 0, kHead);
  memcpy(block, &size, 4);
  const uint32_t guard = VX_DEBUG_GUARD;
  // The guard directly follows the user bytes and may be unaligned, hence memcpy: for size 10 it
  // sits at offset 26 of a 30-byte block.
  memcpy(block + kHead + size, &guard, 4);
  void* user = block + kHead;
  const uint32_t serial = ++g_serial;

  g_malloc_count += size;
  VX_LOGI(kTag, "malloc address #%u, size %u", serial, size);
  if (g_malloc_count > g_heap_max_count) {
    g_heap_max_count = g_malloc_count;
    // Split into binary units for the log: 1049700 bytes print as 1 M, 1 k, 100 b.
    const uint32_t t = g_heap_max_count;
    VX_LOGI(kTag, "### New max heap size is %8d(%4d M %4d k %4d b)", int(t), int(t >> 20),
            int((t >> 10) & 0x3FF), int(t & 0x3FF));
  }

  auto* node = static_cast<vx_debug_node*>(vx_util_real_malloc(sizeof(vx_debug_node)));
  if (!node) {
    VX_LOGE(kTag, "No memory to malloc new node!");
    VX_LOGE(kTag, "### Can't add point #%u to the list.", serial);
  } else {
    *node = {user, size, serial, nullptr};
    // Appending at the tail keeps the list in allocation order.
    if (g_list_tail)
      g_list_tail->next = node;
    else
      g_pointer_list = node;
    g_list_tail = node;
  }
  vx_debug_remaining_pointer();
  return user;
}

void vx_debug_free(void* p) {
  if (!p) {
    banner("#     Can't free NULL.      #");
    return;
  }
  if (reinterpret_cast<uintptr_t>(p) < 5) {
    banner("#       Bad pointer!        #");
    return;
  }
  if (!g_pointer_list) {
    VX_LOGE(kTag, "Empty linked list! Please fixed it!");
    VX_LOGE(kTag, "### Can't delete point from the list.");
    return;
  }
  vx_debug_node* prev = nullptr;
  vx_debug_node* node = g_pointer_list;
  // Matches the exact user address, so a pointer into the middle of a block is not found; prev is
  // kept because the list has single links.
  while (node && node->address != p) {
    prev = node;
    node = node->next;
  }
  // A second free of the same block also ends here while its address has not been handed out
  // again. The header is read only after this check, since for a foreign pointer the bytes before
  // it are not a header.
  if (!node) {
    VX_LOGE(kTag, "Can't foud point in the list.");
    VX_LOGE(kTag, "### Can't delete point from the list.");
    return;
  }

  uint8_t* block = block_of(p);
  const uint32_t size = size_of(block);
  g_malloc_count -= size;
  uint32_t guard;
  memcpy(&guard, block + kHead + size, 4);
  // A damaged guard is just reported; the block is still unlinked and freed.
  if (guard != VX_DEBUG_GUARD) banner("# Memory access is crossed! #");
  VX_LOGI(kTag, "free   address #%u, size %u", node->serial, size);

  if (prev)
    prev->next = node->next;
  else
    g_pointer_list = node->next;
  // When the sole node goes, prev is null, so the tail empties with the head and the next
  // allocation starts a new list.
  if (g_list_tail == node) g_list_tail = prev;
  vx_util_real_free(node);
  vx_util_real_free(block);
  vx_debug_remaining_pointer();
}

int vx_debug_remaining_pointer(void) {
  if (!g_pointer_list) {
    VX_LOGI(kTag, "POINTER list is Empty.");
    return 0;
  }
  uint32_t total = 0;
  int i = 0;
  for (const vx_debug_node* n = g_pointer_list; n; n = n->next, ++i) {
    const uint32_t s = n->size;
    VX_LOGI(kTag, "POINTER %4d: address : #%u, size : %8u(%4d M %4d k %4d b)", i, n->serial, s,
            int(s >> 20), int((s >> 10) & 0x3FF), int(s & 0x3FF));
    total += s;
  }
  // The list and the counter are kept separately, so a difference means that one of them missed a
  // block. The result is 0 either way.
  if (total != g_malloc_count) {
    VX_LOGE(kTag, "### Found a bug: linked list' total memory(%u) != g_malloc_count(%u)", total,
            g_malloc_count);
  } else {
    VX_LOGI(kTag, "POINTER total %8u(%4d M %4d k %4d b)", total, int(total >> 20),
            int((total >> 10) & 0x3FF), int(total & 0x3FF));
  }
  return 0;
}

void vx_debug_show_algo_memory(const char* name) {
  int all = 0, free_bytes = 0, used = 0;
  getMemoryUsageStaus(&all, &free_bytes, &used);
  VX_LOGI(kTag, "%s: allMemSize = %d, freeMemSize = %d, useMemSize = %d", name ? name : "NULL", all,
          free_bytes, used);
}

void vx_debug_reset(void) {
  vx_debug_node* n = g_pointer_list;
  while (n) {
    // Read before the node is freed.
    vx_debug_node* next = n->next;
    // The heap knows the block by its start, 16 bytes before the stored user address.
    vx_util_real_free(block_of(n->address));
    vx_util_real_free(n);
    n = next;
  }
  g_pointer_list = g_list_tail = nullptr;
  g_malloc_count = g_heap_max_count = 0;
  g_serial = 0;
}
