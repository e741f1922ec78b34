// The quota allocators of sub-tasks (the capability provider and
// Simple_malloc) and the start of a sub-task.
#include <string.h>

#include "kx_task_state.h"
#include "log_msg.h"
#include "sched_proxy.h"
#include "sub_pd.h"
#include "thread_server.h"

// Answers IPC requests from sub-tasks for memory and kernel objects, charges dataspaces against a
// quota, and starts a sub-task connected to such a server. A dispatch method chooses a handler by
// the protocol in the message tag; the handler reads its arguments from the IpcFrame, calls the
// program's own allocator or factory, and writes its reply into the same frame. Both allocators
// share alloc_ds, which keeps the used total and the list of owned dataspaces in step. pdstartTask
// builds the provider and a scheduler proxy, obtains a gate for each and passes both to the new
// task.
#define VA_LOGE(fmt, ...) log_msg(2, 5, "[E][%s:%d/%s]" fmt, "vm_allocator", __LINE__, __func__, ##__VA_ARGS__)
#define VA_LOGD(fmt, ...) log_msg(2, 2, "[D][%s:%d/%s]" fmt, "vm_allocator", __LINE__, __func__, ##__VA_ARGS__)

// A line of a quota allocator: the provider logs it, Simple_malloc prints it
// on standard output without the prefix.
#define QA_LOG(pfx, level, fmt, ...)                                                            \
  do {                                                                                          \
    if (logged_)                                                                                \
      log_msg(2, level, pfx "[%s:%d/%s]" fmt, "vm_allocator", __LINE__, __func__, ##__VA_ARGS__); \
    else                                                                                        \
      kx::std_printf(fmt, ##__VA_ARGS__);                                                      \
  } while (0)
#define QA_LOGE(fmt, ...) QA_LOG("[E]", 5, fmt, ##__VA_ARGS__)
#define QA_LOGD(fmt, ...) QA_LOG("[D]", 2, fmt, ##__VA_ARGS__)

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kDefaultQuota = 0x1000000;
constexpr uint32_t kInterfaceProto = 0x40081;
// Rights a sub-task gets on what it is handed: no delete right.
constexpr unsigned kHandedRights = L4_CAP_RIGHT_S | L4_CAP_RIGHT_W | L4_CAP_RIGHT_R;
constexpr unsigned kDsRights = L4_CAP_RIGHT_R | L4_CAP_RIGHT_W;

// The capability item of a request at the end of its untyped words: the
// item's two words, or false when there is none.
bool request_item(kx::IpcFrame& f, uint32_t* w0, uint32_t* fp) {
  // Typed items follow directly after the untyped words, so with three untyped words the item
  // starts at byte 12. A read position already beyond that is refused, since the unsigned skip
  // distance would wrap.
  unsigned at = l4_msgtag_words(f.tag()) * 4;
  if (l4_msgtag_items(f.tag()) < 1 || at < f.read_pos()) return false;
  f.skip(at - f.read_pos());
  return f.get_u32(w0) && f.get_u32(fp) && (*w0 & L4_ITEM_MAP);
}

}  // namespace

// ---- Quota allocators ----------------------------------------------------------------

Quota_allocator::Quota_allocator(uint32_t q, bool logged)
    : quota(q), parent(l4re_env()->mem_alloc), logged_(logged) {}

// Does not look at the quota itself: a caller must have checked that size fits into quota - used.
// On failure the capability slot goes back and neither used nor owned_ changes, so a failed
// request costs the sub-task nothing.
long Quota_allocator::alloc_ds(uint32_t size, uint32_t flags, kx::IpcFrame& f, l4_cap_idx_t* out) {
  l4_cap_idx_t ds = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(ds)) return -12;
  long r = l4re_ma_alloc(size, ds, flags);
  if (r != 0) {
    l4re_util_cap_free(ds);
    return r;
  }
  used += size;  // only what was handed out counts
  // The capability stays in this task after the reply, and this record is what later lets a free
  // request be matched to it.
  owned_.push_back({ds, size});
  f.reset_reply();
  f.put_cap(ds, kDsRights);
  if (out) *out = ds;
  return 0;
}

// The first word selects the operation: 0 allocates, 1 frees. A request without that word gets
// -38, any other operation -39.
long Quota_allocator::disp_mem_alloc(uintptr_t, kx::IpcFrame& f) {
  uint32_t op = 0;
  if (!f.get_u32(&op)) return -38;
  if (op == 0) {
    uint32_t size = 0, flags = 0;
    f.get_u32(&size);
    f.get_u32(&flags);
    QA_LOGD("size=%x, usedsize=%x quota=%x ! \n", size, used, quota);
    // Comparing with the remainder avoids used + size, which could wrap in 32 bits and pass. With
    // quota 0x1000000 and used 0xFFF000, 0x1000 is left, so a request for 0x2000 is refused with
    // -22. This relies on used not exceeding quota.
    if (size > quota - used) {
      QA_LOGE("used size + size > quota. Alloc disallowed! \n");
      return -22;
    }
    return alloc_ds(size, flags, f);
  }
  if (op == 1) {
    uint32_t w0 = 0, fp = 0;
    if (!request_item(f, &w0, &fp) || !(w0 & L4_RCV_ITEM_IS_LOCAL)) return -22;
    // The low 12 bits of the flexpage word carry rights and flags; clearing them leaves the
    // capability index in the form stored in owned_.
    l4_cap_idx_t ds = fp & ~0xFFFu;
    auto it = owned_.begin();
    while (it != owned_.end() && it->ds != ds) ++it;
    if (it == owned_.end()) return -22;  // not one this allocator handed out
    // The size has to be asked while the dataspace still exists; after l4re_ma_free there would be
    // nothing left to query.
    long size = l4re_ds_size(ds);
    if (size < 0) return size;
    if (uint32_t(size) > used) {
      QA_LOGE("free size > used size!! Some thing must be wrong... \n");
      return -22;
    }
    long r = l4re_ma_free(ds);
    // When the allocator refuses the free, the entry and the used total stay as they were, so the
    // dataspace remains charged.
    if (r != 0) return r;
    // Removes the capability from this task and from those it was mapped to. This comes before the
    // slot is released, so that a reused slot does not still refer to the old object.
    l4_task_unmap(l4re_env()->task, l4_obj_fpage(ds, 0, L4_CAP_RIGHTS_ALL), L4_FP_ALL_SPACES);
    l4re_util_cap_free(ds);
    owned_.erase(it);
    used -= uint32_t(size);
    f.reset_reply();
    return 0;
  }
  return -39;
}

// Creates objects by protocol number. Dataspaces are charged to the quota, Namespace and Rm
// objects are made by the program's own factory without being charged, and the remaining protocols
// are refused with -22. The low bits of the label carry the caller's rights on the gate, and
// creating needs the write right.
long Quota_allocator::disp_factory(uintptr_t label, kx::IpcFrame& f) {
  if (!(label & L4_CAP_RIGHT_W)) return -1;
  int32_t proto = 0;
  f.get_i32(&proto);
  switch (proto) {
    case L4RE_PROTO_DATASPACE: {
      uint32_t req = 0, flags = 0;
      f.get_u32(&req);
      f.get_u32(&flags);
      QA_LOGE("[Simple_malloc] factory Dataspace size= %d[%x],flag=%d[%x] \n", req, req, flags, flags);
      // Rounds up to whole pages in 64 bits, so that sizes near 4 GiB do not wrap to zero. 5000
      // becomes 8192; 0xFFFFFFFF rounds to 0x100000000, which no longer fits and is cut to
      // 0xFFFFF000.
      uint64_t rounded = (uint64_t{req} + kPage - 1) & ~uint64_t{kPage - 1};
      // factory_size may replace the requested size, so it runs before the quota check and its
      // result is bounded as well.
      uint32_t size = factory_size(rounded > 0xFFFFFFFFu ? 0xFFFFF000u : uint32_t(rounded));
      QA_LOGE("[Simple_malloc] factory Dataspace size=%x, usedsize=%x quota=%x ! \n", size, used, quota);
      if (size > quota - used) {
        // Unlike operation 0 of disp_mem_alloc, a request that is too large is trimmed instead of
        // refused. With quota 0x1000000 and used 0xF00000, a request for 0x200000 is granted
        // 0x100000.
        size = quota - used;
        QA_LOGE("used size + size > quota. Alloc size=%x[%ld] \n", size, long(size));
      }
      QA_LOGE("[Simple_malloc] factory Dataspace parentMalloc = %x validate=%d \n", parent,
              int(l4_task_cap_valid(l4re_env()->task, parent)));
      l4_cap_idx_t ds = L4_INVALID_CAP;
      long r = alloc_ds(size, flags, f, &ds);
      if (r != 0) {
        QA_LOGE("  factory Dataspace err=%d, %s \n", int(r), kx_errtostr(r));
        return r;
      }
      int validate = int(l4_task_cap_valid(l4re_env()->task, ds));
      QA_LOGE("[Simple_malloc] factory Dataspace err = %d,ds=%x, ds.is_valid = %d, ds.validate= %d \n",
              int(r), ds, l4_is_valid_cap(ds), validate);
      // The check above used the message registers: write the reply again.
      f.reset_reply();
      f.put_cap(ds, kDsRights);
      return 0;
    }
    case L4RE_PROTO_NAMESPACE:
    case L4RE_PROTO_RM: {
      if (proto == L4RE_PROTO_NAMESPACE)
        QA_LOGE("[Simple_malloc] factory Namespace\n\n");
      else
        QA_LOGE("[Simple_malloc] factory Rm\n\n");
      l4_cap_idx_t ko = l4re_util_cap_alloc();
      if (l4_is_invalid_cap(ko)) return -12;
      // The request as it came, to the program's own factory.
      uint32_t* br = l4_utcb_br();
      // Sets up one receive slot: a zero descriptor, then a buffer accepting a single capability
      // into ko, then a zero word that ends the list.
      br[0] = 0;
      br[1] = ko | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP;
      br[2] = 0;
      // The untyped words are sent from the message registers as they stand; only the tag is
      // rebuilt, with the same word count and no items.
      l4_msgtag_t t = l4_ipc_call(l4re_env()->factory,
                                  l4_msgtag(L4_PROTO_FACTORY, l4_msgtag_words(f.tag()), 0, 0),
                                  L4_IPC_NEVER);
      // An IPC failure is moved below -2000 so that it cannot be confused with an error returned
      // by the factory: IPC error code 2 becomes -2002.
      long r = l4_msgtag_has_error(t) ? -2000 - long(l4_ipc_error_code()) : l4_msgtag_label(t);
      if (r != 0) {
        if (proto == L4RE_PROTO_RM)
          QA_LOGE("[Simple_malloc] factory Rm err = %d, ko.is_valid = %d, ko.validate= %d \n", int(r),
                  1, int(l4_task_cap_valid(l4re_env()->task, ko)));
        l4re_util_cap_free(ko);
        return r;
      }
      f.reset_reply();
      f.put_cap(ko, kHandedRights);
      return 0;
    }
    case L4_PROTO_SCHEDULER:
      QA_LOGE("[Simple_malloc] factory Scheduler \n");
      return -22;
    case L4_PROTO_LOG:
      QA_LOGE("[Simple_malloc] factory L4_PROTO_LOG \n");
      return -22;
    case L4_PROTO_FACTORY:
    case L4RE_PROTO_MEM_ALLOC:
      QA_LOGE("[Simple_malloc] factory factory and Mem_alloc \n");
      return -22;
    default:
      QA_LOGE(" factory Default \n");
      return -22;
  }
}

// Lets a client ask which interfaces the object offers. Operation 0 returns their number, 1
// returns protocol and type name, and 2 returns 1 or 0 for whether the given protocol is
// supported.
long Quota_allocator::disp_meta(uintptr_t label, kx::IpcFrame& f, const char* name) {
  if (!(label & L4_CAP_RIGHT_W)) return -1;
  uint32_t op = 0;
  if (!f.get_u32(&op)) return -38;
  switch (op) {
    case 0:
      f.reset_reply();
      return 1;  // one interface
    case 1:
      f.reset_reply();
      f.put_u32(kInterfaceProto);
      // The terminating zero is sent too, so "13Orv_allocator" takes 16 bytes.
      f.put_array(reinterpret_cast<const uint8_t*>(name), uint32_t(strlen(name) + 1));
      return 0;
    case 2: {
      int32_t proto = 0;
      f.get_i32(&proto);
      f.reset_reply();
      return proto == L4RE_PROTO_MEM_ALLOC ? 1 : 0;
    }
    default:
      return -38;
  }
}

// ---- The capability provider ----------------------------------------------------------

Cap_provider_server::Cap_provider_server(uint32_t q, const sub_pd_cap_info* table, int count,
                                         l4_cap_idx_t img)
    : Quota_allocator(q, true), image(img), table_(table, table + count) {}

// Treats the request size 0x10000000 as a marker for default_ds_size; other sizes pass unchanged.
// The caller has already rounded the size to pages.
uint32_t Cap_provider_server::factory_size(uint32_t size) {
  return size == 0x10000000u ? default_ds_size : size;
}

// Searches the table in order, and the first entry with a matching name wins. Without a match it
// returns -19 and leaves *cap untouched.
long Cap_provider_server::get_cap(const char* name, l4_cap_idx_t* cap) const {
  for (size_t i = 0; i < table_.size(); ++i) {
    const sub_pd_cap_info& e = table_[i];
    // Compares kinds by numeric order, so the position of a new kind constant relative to
    // SUB_PD_SCHED_CAP decides whether its entries can be found by name.
    if (e.kind < SUB_PD_SCHED_CAP) continue;
    // The name field may be filled completely, with no terminator. The extra zero byte ensures
    // that strcmp and the log stop at its end.
    char entry[sizeof e.name + 1] = {};
    memcpy(entry, e.name, sizeof e.name);
    VA_LOGE("cap_table[%d].cap_name = %s\n_cap_name =%s \n", int(i), entry, name);
    if (strcmp(entry, name) == 0) {
      *cap = e.cap;
      return 0;
    }
  }
  return -19;
}

long Cap_provider_server::dispatch(uintptr_t label, kx::IpcFrame& f) {
  switch (l4_msgtag_label(f.tag())) {
    case L4RE_PROTO_MEM_ALLOC:
      return disp_mem_alloc(label, f);
    case L4_PROTO_FACTORY:
      return disp_factory(label, f);
    case L4_PROTO_META:
      return disp_meta(label, f, "17Orv_cap_allocator");
    case L4RE_PROTO_PARENT: {
      VA_LOGD("logic ~~%p  \n", reinterpret_cast<void*>(label));
      VA_LOGD("size ~~~~~%p  \n", reinterpret_cast<void*>(uintptr_t(l4re_ds_size(image))));
      f.reset_reply();
      // The image is handed out without the write right.
      f.put_cap(image, L4_CAP_RIGHT_S | L4_CAP_RIGHT_R);
      return 0;
    }
    case L4RE_PROTO_CAP_BY_NAME: {
      uint32_t len = 0, len2 = 0;
      f.get_u32(&len);
      f.get_u32(&len2);
      if (len > 64) return -39;  // a name longer than 63 bytes
      // The name begins at byte 8, after the two length words, and must lie within the untyped
      // words: a message of three words holds 12 bytes and allows a len of at most 4. The limit of
      // 64 above keeps the copy inside the buffer.
      if (len == 0 || 8 + len > l4_msgtag_words(f.tag()) * 4) return -22;
      char name[64] = {};
      memcpy(name, reinterpret_cast<const uint8_t*>(l4_utcb_mr()) + 8, len);
      // len counts the terminator, so the last byte is forced to zero. A client sending "abc" with
      // len 3 would be looked up as "ab".
      name[len - 1] = 0;
      VA_LOGD(" get target name = %s \n", name);
      l4_cap_idx_t cap = L4_INVALID_CAP;
      if (get_cap(name, &cap) != 0) return -19;
      f.reset_reply();
      f.put_u32(0);
      f.put_cap(cap, kHandedRights);
      return 0;
    }
    default:
      VA_LOGE("~~~~~~~~~~~~~~~~~~~~~~~~~~~~%p  \n", reinterpret_cast<void*>(label));
      return -39;
  }
}

// Offers the same memory, factory and meta protocols as the provider, but neither the image nor
// the lookup by name; those requests end in -39.
long Simple_malloc::dispatch(uintptr_t label, kx::IpcFrame& f) {
  switch (l4_msgtag_label(f.tag())) {
    case L4RE_PROTO_MEM_ALLOC:
      return disp_mem_alloc(label, f);
    case L4_PROTO_FACTORY:
      return disp_factory(label, f);
    case L4_PROTO_META:
      return disp_meta(label, f, "13Orv_allocator");
    default:
      return -39;
  }
}

// ---- Starting a sub-task --------------------------------------------------------------

namespace {

struct Pd_state {
  Thread_server* server = nullptr;  // the process's thread server, made once
};
Pd_state& pd_state() { return kx::task_state<Pd_state>("kx_sub_pd_start"); }

// The first SUB_PD_MEM entry sets the quota and later ones are ignored. Without one the quota is
// 0x1000000, which is 16 MiB.
uint32_t find_mem_size(const sub_pd_cap_info* t, int count) {
  uint32_t size = kDefaultQuota;
  for (int i = 0; i < count; ++i)
    if (t[i].kind == SUB_PD_MEM) {
      size = t[i].value;
      break;
    }
  VA_LOGD(" new task mem size = %p \n", reinterpret_cast<void*>(uintptr_t(size)));
  return size;
}

}  // namespace

// The server is stored only once its creation has succeeded. After a failure the caller gets null,
// and the next call tries again.
Thread_server* sub_pd_thread_server(void) {
  Pd_state& st = pd_state();
  if (!st.server) {
    auto* s = new Thread_server();
    if (thread_server_create(s) != 0) {
      delete s;
      return nullptr;
    }
    st.server = s;
  }
  return st.server;
}

// Returns 0 once the task is started and 1 on any failure. The table must contain an image entry;
// quota and priority have defaults.
int pdstartTask(void* table_arg, int count) {
  auto* table = static_cast<const sub_pd_cap_info*>(table_arg);
  if (!table || count < 1) {
    VA_LOGD(" info para error  !!!! \n");
    return 1;
  }
  l4_cap_idx_t image = L4_INVALID_CAP;
  bool have_image = false;
  unsigned prio = 2;
  // There is no early exit, so the last image entry and the last scheduler entry win, unlike the
  // memory entry, where the first counts. Only the low 8 bits of the priority are used: 0x1FF
  // gives 0xFF.
  for (int i = 0; i < count; ++i) {
    if (table[i].kind == SUB_PD_IMAGE) {
      image = table[i].cap;
      have_image = true;
      VA_LOGD(" img index = %d sel = %p~~~~~ \n", i, reinterpret_cast<void*>(uintptr_t(image)));
    }
    if (table[i].kind == SUB_PD_SCHED_CAP) prio = table[i].value & 0xFF;
  }
  if (!have_image) {
    VA_LOGD(" info para error  !!!! \n");
    return 1;
  }
  uint32_t quota = find_mem_size(table, count);

  Thread_server* server = sub_pd_thread_server();
  if (!server) return 1;
  auto* provider = new Cap_provider_server(quota, table, count, image);
  provider->server_thread = thread_server_thread(server);
  provider->gate = bind_server_obj(server, provider);
  if (l4_is_invalid_cap(provider->gate)) {
    delete provider;
    return 1;
  }

  auto* proxy = new Sched_proxy();
  sched_proxy_set_param(proxy, prio, 0, 0xFFFFFFFFu);
  l4_cap_idx_t sched_gate = L4_INVALID_CAP;
  if (get_sched_cap(proxy, &sched_gate) != 0) {
    VA_LOGE(" create schedule cap fail  \n");
    delete proxy;
    return 1;
  }
  long valid = l4_task_cap_valid(l4re_env()->task, sched_gate);
  // Zero means that the slot holds no valid capability and a negative value that the query failed;
  // both stop the start.
  if (valid <= 0) {
    VA_LOGE(" the capability is validate! %d  \n", int(valid));
    return 1;
  }
  l4_cap_idx_t task = L4_INVALID_CAP;
  if (pd_startTask_with_quota("rom/example_hello", provider->gate, sched_gate, &task) != 0) {
    VA_LOGE("Create task failed! \n");
    return 1;
  }
  return 0;
}
