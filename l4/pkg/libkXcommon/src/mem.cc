// The dataspace server: regions of the program's memory served to other
// tasks.  One thread server serves all dataspaces of the program; a list of
// {gate, object} guarded by a tvm mutex keeps them.
#include "tvm_dataspace.h"

#include "kx_task_state.h"
#include "log_msg.h"
#include "thread_server.h"
#include "tvm_dev_ref.h"

// Errors use level 5 and debug lines level 2 of log_msg, both on the console, so a threshold of 3
// to 5 keeps only the errors.
#define MEM_LOGE(fmt, ...) log_msg(2, 5, "[E][%s:%d/%s]" fmt, "mem", __LINE__, __func__, ##__VA_ARGS__)
#define MEM_LOGD(fmt, ...) log_msg(2, 2, "[D][%s:%d/%s]" fmt, "mem", __LINE__, __func__, ##__VA_ARGS__)

namespace {

constexpr uint32_t kPage = 4096;

// The node owns its object; gate is the key that destory_memds searches by.
struct Ds_node {
  Ds_node* next;
  Ds_node* prev;
  l4_cap_idx_t gate;
  TvmDataspace* object;
};

// The list is circular and head is its sentinel, so linking and unlinking need no null checks. An
// empty list is head pointing at itself, which means that the structure must stay at its address.
struct Ds_list {
  tvm_mutex mutex{0, 0, 1};
  Ds_node head{&head, &head, L4_INVALID_CAP, nullptr};
  Thread_server* server = nullptr;  // made on first use and kept
};

Ds_list& ds_list() { return kx::task_state<Ds_list>("kx_mem_ds"); }

}  // namespace

// Runs on the server thread, and the result becomes the label of the reply. Map arguments missing
// from a short request keep their zeros.
long TvmDataspace::dispatch(uintptr_t, kx::IpcFrame& f) {
  if (l4_msgtag_label(f.tag()) != L4RE_PROTO_DATASPACE) return -39;
  uint32_t op = 0;
  if (!f.get_u32(&op)) return -38;
  MEM_LOGD("Dataspace receive Opcode = %x\n\n", op);
  MEM_LOGD("debug \n\n");
  f.reset_reply();
  switch (op) {
    case 0: {
      uint32_t offset = 0, spot = 0, flags = 0;
      f.get_u32(&offset);
      f.get_u32(&spot);
      f.get_u32(&flags);
      MEM_LOGD("Map \n\n");
      MEM_LOGD("Receive Data:offset = %x,spot =%x,flags = %x\n\n", offset, spot, flags);
      // Also refuses every offset of a dataspace of size 0.
      if (offset >= size_) return -34;
      // The receive address is rounded down to its page, and the caching bits move from 16-18 to
      // 4-6: flags 0x10000 give 0x10.
      uint32_t base = (spot & ~(kPage - 1)) | L4_ITEM_MAP | (((flags >> 16) & 7u) << 4);
      // With start 0x10000 and offset 0x1234 the page sent is 0x11000. As start and size are
      // page-aligned, a page found this way lies inside the region.
      uint32_t page = uint32_t((start_ + offset) & ~uintptr_t(kPage - 1));
      f.put_item(base, l4_mem_fpage(page, 12, L4_FPAGE_RW));
      return 0;
    }
    case 1:
      MEM_LOGD("Clear \n\n");
      return 0;
    case 2:
      f.put_u32(size_);
      f.put_u32(1);
      MEM_LOGD("Stats \n\n");
      return 0;
    case 3:
      MEM_LOGE("Copy \n\n");
      return -38;
    case 4:
      MEM_LOGE("Phys \n\n");
      return -38;
    case 5:
      MEM_LOGE("Allocate \n\n");
      return -38;
    case 6:
      MEM_LOGE("Take \n\n");
      return -38;
    case 7:
      MEM_LOGE("Release \n\n");
      return -38;
    default:
      return -38;
  }
}

int create_memds(uint32_t address, uint32_t size, uint32_t flags, uint32_t* gate) {
  if (!gate) return -4;
  // A region that does not start and end on page boundaries would hand the
  // client the memory around it.
  if ((address & (kPage - 1)) || (size & (kPage - 1))) return -22;
  Ds_list& l = ds_list();
  // Held from the server check to the list insertion, so two first callers cannot each start a
  // server thread.
  tvm_mutex_lock(&l.mutex);
  if (!l.server) {
    auto* s = new Thread_server();
    if (thread_server_create(s) != 0) {
      delete s;
      tvm_mutex_unlock(&l.mutex);
      return -12;
    }
    // Stored only after the thread has started, so a failed start is tried again by the next call.
    l.server = s;
  }
  auto* ds = new TvmDataspace(address, size, flags);
  // The object has to be complete before this call, since its address becomes the label that
  // requests are dispatched by.
  ds->gate = bind_server_obj(l.server, ds);
  if (l4_is_invalid_cap(ds->gate)) {
    delete ds;
    tvm_mutex_unlock(&l.mutex);
    return -12;
  }
  auto* n = new Ds_node{&l.head, l.head.prev, ds->gate, ds};
  l.head.prev->next = n;
  l.head.prev = n;
  tvm_mutex_unlock(&l.mutex);
  MEM_LOGD("create mem ds = %x \n", ds->gate);
  *gate = ds->gate;
  return 0;
}

// The caller's *gate is not changed on success, so it then names a released selector and must not
// be used again.
int destory_memds(uint32_t* gate) {
  if (!gate || l4_is_invalid_cap(*gate)) {
    MEM_LOGE("the ds cap is invaild\n\n");
    return -1;
  }
  Ds_list& l = ds_list();
  if (!l.server) {
    MEM_LOGD("create dataspace  thread is not  already  \n\n");
    return -3;
  }
  tvm_mutex_lock(&l.mutex);
  for (Ds_node* n = l.head.next; n != &l.head; n = n->next) {
    MEM_LOGD("pds->memdscap = %x\n\n", n->gate);
    if (n->gate != *gate) continue;
    MEM_LOGD("get ds cap index = 0x%x\n\n", n->gate);
    // The gate goes first, so that no request reaches the object after it.
    thread_server_release_gate(&n->object->gate);
    delete n->object;
    // The neighbours are joined before the node is deleted because its links are still needed. The
    // loop is left right after, so the freed node is not followed.
    n->prev->next = n->next;
    n->next->prev = n->prev;
    delete n;
    MEM_LOGD("after remove note from list\n\n");
    tvm_mutex_unlock(&l.mutex);
    return 0;
  }
  MEM_LOGE("ds cap is invaild\n\n");
  tvm_mutex_unlock(&l.mutex);
  return -2;
}
