// Simulated physical memory, dataspaces, the memory allocator, the region
// manager, cache maintenance records, the VM object and the io bus.
//
// Physical memory is one memfd; every dataspace of this layer is a range of
// it, so an attachment is an mmap of the memfd and all views of one range
// share their bytes.  Attachments are placed in a window below 2 GiB
// (AddressSanitizer's shadow starts at 0x7fff8000), so their addresses fit
// the target's 32-bit words.
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "kernel.h"

namespace l4host::k {
namespace {

// Backs the memory side of the simulated kernel with a single memfd and one reserved address
// window. Client calls such as l4re_ma_alloc or l4re_rm_attach fill the message registers, and the
// matching object's invoke decodes them, works on the shared Phys record and leaves its answer in
// the same registers. Phys has its own mutex, separate from the kernel lock that guards
// capabilities. The memfd and the window are set up on first use, so code that needs them calls
// ensure_phys or ensure_window first. Device registers take another path: they get a window
// without memory behind it, and the accessors pass each access to a device model.
constexpr uintptr_t kWindowBase = 0x40000000u;
constexpr uintptr_t kWindowEnd = 0x7F000000u;
constexpr uint32_t kPage = 4096;

// The single state record of this layer. The mutex m guards the other members, and it is not
// recursive, so helpers that lock it themselves, such as phys_view, must not be called while it is
// held.
struct Phys {
  std::mutex m;
  int fd = -1;
  uint8_t* view = nullptr;                  // the whole of physical memory
  std::map<uint32_t, uint32_t> free_secure;  // start -> size
  std::map<uint32_t, uint32_t> free_normal;
  bool window_reserved = false;
  struct Attachment {
    uint32_t size;
    uint64_t file_offset;  // ~0 for device windows
  };
  // Ordered by start address, which window_find needs to walk the gaps and the lookups need to
  // find the attachment around an address.
  std::map<uintptr_t, Attachment> attached;  // start -> attachment
  std::vector<CacheOp> cache_ops;
  MonitorHandler monitor;
  std::vector<uint32_t> monitor_calls;
  struct Device {
    std::string name;
    uint32_t phys, size;
    // 0 means the device has no interrupt; l4io_lookup_resource then reports none.
    unsigned irq;
    std::shared_ptr<DeviceModel> model;
  };
  std::vector<Device> devices;
  std::map<uintptr_t, std::pair<uint32_t, size_t>> io_windows;  // start -> (size, device)
};

// Allocated once and never deleted, so threads and destructors that still run at process exit can
// use it.
Phys& phys() {
  static Phys* p = new Phys();
  return *p;
}

void reset_free_lists(Phys& p) {
  p.free_secure.clear();
  p.free_normal.clear();
  p.free_secure[kPhysBase] = kPhysSecureSize;
  p.free_normal[kPhysNormalBase] = kPhysNormalSize;
}

// Called with p.m held.
void ensure_phys(Phys& p) {
  // The descriptor doubles as the "already set up" mark, so later calls return here and keep the
  // free lists as they are.
  if (p.fd >= 0) return;
  p.fd = memfd_create("l4host-physmem", 0);
  if (p.fd < 0 || ftruncate(p.fd, off_t(kPhysSecureSize) + kPhysNormalSize) != 0) {
    perror("l4host: physical memory");
    abort();
  }
  void* v = mmap(nullptr, size_t(kPhysSecureSize) + kPhysNormalSize, PROT_READ | PROT_WRITE,
                 MAP_SHARED, p.fd, 0);
  if (v == MAP_FAILED) {
    perror("l4host: physical memory view");
    abort();
  }
  p.view = static_cast<uint8_t*>(v);
  reset_free_lists(p);
}

void ensure_window(Phys& p) {
  if (p.window_reserved) return;
  void* v = mmap(reinterpret_cast<void*>(kWindowBase), kWindowEnd - kWindowBase, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  // This catches MAP_FAILED and also kernels that do not know MAP_FIXED_NOREPLACE, which treat the
  // address as a hint and may map elsewhere.
  if (v != reinterpret_cast<void*>(kWindowBase)) {
    perror("l4host: attach window below 2 GiB");
    abort();
  }
  p.window_reserved = true;
}

// First fit from the lowest address, with the size rounded up to whole pages; 0 means nothing
// fits. For example, 5000 bytes become 8192, and a free range of 16384 bytes at S yields S and
// leaves 8192 bytes free at S + 8192.
uint32_t range_alloc(std::map<uint32_t, uint32_t>& fl, uint32_t size) {
  size = (size + kPage - 1) & ~(kPage - 1);
  for (auto it = fl.begin(); it != fl.end(); ++it) {
    if (it->second < size) continue;
    uint32_t start = it->first, left = it->second - size;
    fl.erase(it);
    if (left) fl[start + size] = left;
    return start;
  }
  return 0;
}

// Returns a range and joins it with free neighbours on both sides, so that larger requests can fit
// again. The size is rounded as in range_alloc, so the caller may pass the size it first asked
// for.
void range_free(std::map<uint32_t, uint32_t>& fl, uint32_t start, uint32_t size) {
  size = (size + kPage - 1) & ~(kPage - 1);
  auto [it, ok] = fl.emplace(start, size);
  // A free range already starts here, so the list stays unchanged.
  if (!ok) return;
  auto next = std::next(it);
  if (next != fl.end() && it->first + it->second == next->first) {
    it->second += next->second;
    fl.erase(next);
  }
  // The merge with the following range comes first, so this step hands the combined size to the
  // preceding one.
  if (it != fl.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second == it->first) {
      prev->second += it->second;
      fl.erase(it);
    }
  }
}

// A free, aligned range of the attach window (p.m held).
uintptr_t window_find(Phys& p, uint32_t size, unsigned align_log2) {
  // The exponent is clamped to 12..28: 0 gives page alignment, and 40 gives 256 MiB.
  uintptr_t align = uintptr_t(1) << std::max(12u, std::min(align_log2, 28u));
  uintptr_t cand = kWindowBase;
  for (auto& [start, a] : p.attached) {
    cand = (cand + align - 1) & ~(align - 1);
    if (cand + size <= start) return cand;
    // Moves past this attachment. With 0x3000 bytes attached at 0x40000000, a 0x2000 request with
    // align 16 moves to 0x40003000 and is then aligned to 0x40010000. The max stops the candidate
    // from moving back when a small attachment lies inside a larger one, as a page placed by
    // memory_map_fpage can.
    cand = std::max(cand, start + ((a.size + kPage - 1) & ~uintptr_t(kPage - 1)));
  }
  cand = (cand + align - 1) & ~(align - 1);
  return cand + size <= kWindowEnd ? cand : 0;
}

// A contiguous range of physical memory, which is why one address and one length describe it
// fully. The invoke method overwrites the request registers with its results.
struct Dataspace : Object {
  Kind kind() const override { return Kind::Dataspace; }
  uint32_t phys = 0, size = 0, flags = 0;
  bool owned = false;  // from the memory allocator: freed with it
  bool normal = false;
  l4_msgtag_t invoke(Thread& caller, l4_msgtag_t tag, uint32_t) override {
    if (l4_msgtag_label(tag) != L4RE_PROTO_DATASPACE) return label_tag(-39);
    uint32_t* mr = caller.utcb.mr;
    switch (mr[0]) {
      case 1: {  // clear {1, offset, size}
        if (mr[1] >= size) return label_tag(-34);
        // The length is cut at the end of the dataspace, so an overlong clear succeeds and clears
        // what is there.
        uint32_t n = std::min(mr[2], size - mr[1]);
        memset(phys_view(phys + mr[1], n), 0, n);
        return label_tag(0);
      }
      case 2:  // statistics: {size, flags}
        mr[0] = size;
        mr[1] = flags;
        return label_tag(0, 2);
      case 4:  // physical address {4, offset}: {address, contiguous bytes}
        if (mr[1] >= size) return label_tag(-34);
        if (fault_take(Fault::DsPhys)) return label_tag(-22);
        mr[0] = phys + mr[1];
        // The range is contiguous, so the rest of it counts: offset 0x1000 in 0x3000 bytes gives
        // 0x2000. The injected fault below takes one page off that, or reports 0 when no more than
        // a page is left.
        mr[1] = size - mr[1];
        if (fault_take(Fault::DsPhysShort)) mr[1] = mr[1] > kPage ? mr[1] - kPage : 0;
        return label_tag(0, 2);
      default:
        return label_tag(-38);
    }
  }
};

struct MemAlloc : Object {
  Kind kind() const override { return Kind::MemAlloc; }
  l4_msgtag_t invoke(Thread& caller, l4_msgtag_t tag, uint32_t) override {
    long proto = l4_msgtag_label(tag);
    uint32_t* mr = caller.utcb.mr;
    if (proto == L4RE_PROTO_CAP_BY_NAME) return label_tag(-39);  // no names served here
    if (proto != L4RE_PROTO_MEM_ALLOC) return label_tag(-39);
    if (mr[0] == 0) {  // allocate {0, size, flags} into the receive window
      // The caller names the slot for the new capability in buffer register 1: the flag bits sit
      // low and the slot number above L4_CAP_SHIFT.
      uint32_t b = caller.utcb.br[1];
      if (!(b & L4_ITEM_MAP)) return label_tag(-22);
      if (mr[1] == 0) return label_tag(-22);
      if (fault_take(Fault::MemAlloc)) return label_tag(-12);
      auto ds = std::make_shared<Dataspace>();
      {
        Phys& p = phys();
        std::lock_guard<std::mutex> l(p.m);
        ensure_phys(p);
        ds->phys = range_alloc(p.free_secure, mr[1]);
      }
      if (!ds->phys) return label_tag(-12);
      ds->size = mr[1];
      ds->flags = mr[2] | 1u;  // read-write
      ds->owned = true;
      // A range from the free list may still hold the bytes of its previous user, so it is zeroed
      // before the capability becomes visible. The scope above has released p.m by now, which
      // phys_view needs.
      memset(phys_view(ds->phys, ds->size), 0, ds->size);
      std::lock_guard<std::mutex> l(lock());
      cap_insert(caller.task, b >> L4_CAP_SHIFT, ds, L4_CAP_RIGHTS_ALL, nullptr);
      return label_tag(0);
    }
    if (mr[0] == 1) {  // free {1} and the dataspace as a capability item
      std::shared_ptr<Object> obj;
      {
        std::lock_guard<std::mutex> l(lock());
        // The item's second word is a flexpage whose low 12 bits are not part of the selector, so
        // they are masked off.
        Cap* c = cap_lookup(caller.task, mr[2] & ~0xFFFu);
        if (!c || c->obj->kind() != Kind::Dataspace) return label_tag(-22);
        // Taking a reference here keeps the object alive after the kernel lock is dropped.
        obj = c->obj;
      }
      auto* ds = static_cast<Dataspace*>(obj.get());
      // Dataspaces made by phys_dataspace never have this flag, and a freed one has lost it, so
      // neither reaches the free list from here.
      if (!ds->owned) return label_tag(-22);
      Phys& p = phys();
      std::lock_guard<std::mutex> l(p.m);
      range_free(p.free_secure, ds->phys, ds->size);
      ds->owned = false;
      ds->deleted = true;
      return label_tag(0);
    }
    return label_tag(-38);
  }
};

// Picks a free place in the window and maps the dataspace's part of the memfd there. The flags
// have no effect: the mapping is read-write in each case. The kernel lock covers only the
// capability lookup, while p.m covers search, mmap and record, so two attaches cannot choose the
// same place.
long rm_attach(Thread& caller, uint32_t size, uint32_t flags, uint32_t offset, unsigned align,
               l4_cap_idx_t ds_sel, uintptr_t* out) {
  (void)flags;
  std::shared_ptr<Object> obj;
  {
    std::lock_guard<std::mutex> l(lock());
    Cap* c = cap_lookup(caller.task, ds_sel);
    if (!c || c->obj->kind() != Kind::Dataspace) return -22;
    obj = c->obj;
  }
  if (fault_take(Fault::Attach)) return -12;
  auto* ds = static_cast<Dataspace*>(obj.get());
  // Size 0 means everything from offset to the end: offset 0x1000 in 0x3000 bytes gives 0x2000.
  // The min stops the subtraction from wrapping when offset lies past the end, a case the next
  // line rejects.
  if (size == 0) size = ds->size - std::min(offset, ds->size);
  if (offset >= ds->size || (offset & (kPage - 1))) return -22;
  uint32_t span = (size + kPage - 1) & ~(kPage - 1);
  Phys& p = phys();
  std::lock_guard<std::mutex> l(p.m);
  ensure_phys(p);
  ensure_window(p);
  uintptr_t at = window_find(p, span, align);
  if (!at) return -12;
  // Byte 0 of the memfd stands for kPhysBase.
  uint64_t file_off = uint64_t(ds->phys - kPhysBase) + offset;
  void* v = mmap(reinterpret_cast<void*>(at), span, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                 p.fd, off_t(file_off));
  if (v == MAP_FAILED) return -12;
  p.attached[at] = {span, file_off};
  *out = at;
  return 0;
}

// Any address inside an attachment selects it, and the whole attachment goes. upper_bound finds
// the first start above addr, so the entry before it is the only candidate.
long rm_detach(uintptr_t addr) {
  Phys& p = phys();
  std::lock_guard<std::mutex> l(p.m);
  auto it = p.attached.upper_bound(addr);
  if (it == p.attached.begin()) return -2;
  --it;
  if (addr < it->first || addr >= it->first + it->second.size) return -2;
  // The range is covered with an inaccessible mapping instead of being unmapped. This keeps the
  // window reserved, so an unrelated mmap of the process cannot land in it.
  mmap(reinterpret_cast<void*>(it->first), it->second.size, PROT_NONE,
       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  p.attached.erase(it);
  return 0;
}

struct Rm : Object {
  Kind kind() const override { return Kind::Rm; }
  l4_msgtag_t invoke(Thread& caller, l4_msgtag_t tag, uint32_t) override {
    if (l4_msgtag_label(tag) != L4RE_PROTO_RM) return label_tag(-39);
    uint32_t* mr = caller.utcb.mr;
    if (mr[0] == 0) {  // attach {0, size, flags, offset, align, dataspace}: {address}
      uintptr_t at = 0;
      long r = rm_attach(caller, mr[1], mr[2], mr[3], mr[4], mr[5], &at);
      if (r) return label_tag(r);
      mr[0] = uint32_t(at);
      return label_tag(0, 1);
    }
    if (mr[0] == 1) return label_tag(rm_detach(mr[1]));  // detach {1, address}
    return label_tag(-38);
  }
};

// Set by vm_answer_ipc_error() inside a monitor handler running on this
// thread.
thread_local unsigned t_vm_ipc_error = 0;

struct Vm : Object {
  Kind kind() const override { return Kind::Vm; }
  l4_msgtag_t invoke(Thread& caller, l4_msgtag_t tag, uint32_t) override {
    if (l4_msgtag_label(tag) != L4_PROTO_TASK) return label_tag(-39);
    MonitorHandler h;
    {
      Phys& p = phys();
      std::lock_guard<std::mutex> l(p.m);
      // The handler is copied and later runs without the lock, so it may call functions that lock
      // p.m, such as phys_view. Calls are recorded only while no handler is set.
      h = p.monitor;
      if (!h) p.monitor_calls.push_back(caller.utcb.mr[2]);
    }
    // Clears a code left by a vm_answer_ipc_error call made outside a handler on this thread,
    // which would otherwise fail this call.
    t_vm_ipc_error = 0;
    long r = h ? h(caller.utcb.mr, l4_msgtag_words(tag)) : 0;
    if (unsigned code = t_vm_ipc_error) {
      // The handler made the call fail in the kernel instead of answering.
      t_vm_ipc_error = 0;
      caller.utcb.error = code;
      return l4_msgtag(0, 0, 0, L4_MSGTAG_ERROR >> 12);
    }
    // The monitor's answer stays in message registers 0..6.
    return label_tag(r, 7);
  }
};

}  // namespace

std::shared_ptr<Object> make_mem_alloc() { return std::make_shared<MemAlloc>(); }
std::shared_ptr<Object> make_rm() { return std::make_shared<Rm>(); }
std::shared_ptr<Object> make_vm() { return std::make_shared<Vm>(); }

// A memory flexpage from a user-level dataspace server: the sender's page
// must be an attachment of this layer; the receiver's window gets the same
// physical page.
bool memory_map_fpage(Thread&, Thread&, uint32_t, uint32_t send_fp, uint32_t rcv_fp) {
  // Exactly one page is mapped, whatever sizes the two flexpages carry.
  if (l4_fpage_type(rcv_fp) != L4_FPAGE_TYPE_MEMORY) return false;
  Phys& p = phys();
  std::lock_guard<std::mutex> l(p.m);
  uintptr_t src = l4_fpage_base(send_fp);
  auto it = p.attached.upper_bound(src);
  if (it == p.attached.begin()) return false;
  --it;
  if (src >= it->first + it->second.size) return false;
  // For a device window the stored offset is ~0, so adding a whole number of pages gives an offset
  // that is not page aligned, and mmap refuses it.
  uint64_t file_off = it->second.file_offset + (src - it->first);
  uintptr_t dst = l4_fpage_base(rcv_fp);
  // MAP_FIXED replaces whatever is mapped at the target, so a destination outside the window could
  // overwrite the host process's own memory.
  if (dst < kWindowBase || dst + kPage > kWindowEnd) return false;
  void* v = mmap(reinterpret_cast<void*>(dst), kPage, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                 p.fd, off_t(file_off));
  if (v == MAP_FAILED) return false;
  p.attached[dst] = {kPage, file_off};
  return true;
}

// Empties the window and makes both physical ranges wholly free, whatever dataspaces still exist.
// The memfd with its bytes, the window reservation, the monitor handler and the cache records
// stay.
void memory_reset() {
  Phys& p = phys();
  std::lock_guard<std::mutex> l(p.m);
  for (auto& [start, a] : p.attached)
    mmap(reinterpret_cast<void*>(start), a.size, PROT_NONE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  p.attached.clear();
  // These entries hold indexes into devices, so both are cleared under one lock.
  p.io_windows.clear();
  p.devices.clear();
  p.monitor_calls.clear();
  if (p.fd >= 0) reset_free_lists(p);
}

}  // namespace l4host::k

namespace l4host {

using namespace k;

// Returns a host pointer to physical memory, or null when the range is not wholly inside it. The
// sums are 64 bits wide so that a large address plus size cannot wrap. It locks p.m itself.
uint8_t* phys_view(uint32_t addr, uint32_t size) {
  Phys& p = phys();
  std::lock_guard<std::mutex> l(p.m);
  ensure_phys(p);
  if (addr < kPhysBase || uint64_t(addr) + size > uint64_t(kPhysBase) + kPhysSecureSize + kPhysNormalSize)
    return nullptr;
  return p.view + (addr - kPhysBase);
}

// Widens the range to whole pages on both sides: 0x1000 bytes starting 0x234 into a page become
// 0x2000 bytes from the page start. The result is not marked owned, so the allocator refuses to
// free it. An address outside physical memory gives null, even with size 0.
ObjectRef phys_dataspace(uint32_t addr, uint32_t size) {
  if (!phys_view(addr, size ? size : 1)) return nullptr;
  auto ds = std::make_shared<Dataspace>();
  ds->phys = addr & ~(kPage - 1);
  ds->size = ((addr - ds->phys) + size + kPage - 1) & ~(kPage - 1);
  ds->flags = 1;
  ds->normal = addr >= kPhysNormalBase;
  return ds;
}

// Returns 0 when nothing fits. Ranges from this list come back only through memory_reset.
uint32_t phys_alloc_normal(uint32_t size) {
  Phys& p = phys();
  std::lock_guard<std::mutex> l(p.m);
  ensure_phys(p);
  return range_alloc(p.free_normal, size);
}

size_t cache_ops_count() {
  Phys& p = phys();
  std::lock_guard<std::mutex> l(p.m);
  return p.cache_ops.size();
}

std::vector<CacheOp> cache_ops() {
  Phys& p = phys();
  std::lock_guard<std::mutex> l(p.m);
  return p.cache_ops;
}

void cache_ops_clear() {
  Phys& p = phys();
  std::lock_guard<std::mutex> l(p.m);
  p.cache_ops.clear();
}

// A call already in progress goes on with its own copy of the old handler. Setting an empty
// handler brings back recording.
void vm_set_monitor_handler(MonitorHandler h) {
  Phys& p = phys();
  std::lock_guard<std::mutex> l(p.m);
  p.monitor = std::move(h);
}

// Only the low five bits are kept, so 0x25 becomes 5, and 0x20 becomes 0, which Vm::invoke takes
// as no error.
void vm_answer_ipc_error(unsigned code) { t_vm_ipc_error = code & 0x1Fu; }

std::vector<uint32_t> vm_recorded_calls() {
  Phys& p = phys();
  std::lock_guard<std::mutex> l(p.m);
  return p.monitor_calls;
}

void io_add_device(const std::string& name, uint32_t addr, uint32_t size, unsigned irq,
                   std::shared_ptr<DeviceModel> model) {
  Phys& p = phys();
  std::lock_guard<std::mutex> l(p.m);
  // Windows and handles refer to devices by position, not by pointer, so they stay valid when the
  // vector grows; entries must not be reordered.
  p.devices.push_back({name, addr, size, irq, std::move(model)});
}

}  // namespace l4host

using namespace l4host;
using namespace l4host::k;

namespace {

// The operation is only noted down; no cache is touched.
void record_cache(CacheOp::Kind kind, uintptr_t start, uintptr_t end) {
  Phys& p = phys();
  std::lock_guard<std::mutex> l(p.m);
  p.cache_ops.push_back({kind, start, end});
}

// Moves IPC failures below -2000 to keep them apart from the error labels used by the servers
// here: IPC code 5 becomes -2005, while a refused request may return -22.
long call_label(l4_msgtag_t t) {
  if (l4_msgtag_has_error(t)) return -2000 - long(l4_ipc_error_code());
  return l4_msgtag_label(t);
}

// The device model behind an io address (p.m held).
Phys::Device* io_device(Phys& p, uintptr_t addr, uint32_t* offset) {
  auto it = p.io_windows.upper_bound(addr);
  if (it == p.io_windows.begin()) return nullptr;
  --it;
  // The limit is the page-rounded window, so a device of 0x100 bytes can see offsets up to 0xFFF.
  // The returned pointer is good only while p.m is held.
  if (addr >= it->first + it->second.first) return nullptr;
  Phys::Device& d = p.devices[it->second.second];
  *offset = uint32_t(addr - it->first);
  return &d;
}

}  // namespace

extern "C" {

void l4_cache_clean_data(uintptr_t start, uintptr_t end) { record_cache(CacheOp::Clean, start, end); }
void l4_cache_inv_data(uintptr_t start, uintptr_t end) {
  record_cache(CacheOp::Invalidate, start, end);
}
void l4_cache_flush_data(uintptr_t start, uintptr_t end) { record_cache(CacheOp::Flush, start, end); }

long l4re_ma_alloc(uint32_t size, l4_cap_idx_t ds, uint32_t flags) {
  uint32_t* mr = l4_utcb_mr();
  uint32_t* br = l4_utcb_br();
  mr[0] = 0;
  mr[1] = size;
  mr[2] = flags;
  br[0] = 0;
  br[1] = (ds & ~0xFFFu) | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP;
  br[2] = 0;
  return call_label(
      l4_ipc_call(l4re_env()->mem_alloc, l4_msgtag(L4RE_PROTO_MEM_ALLOC, 3, 0, 0), L4_IPC_NEVER));
}

long l4re_ma_free(l4_cap_idx_t ds) {
  uint32_t* mr = l4_utcb_mr();
  mr[0] = 1;
  mr[1] = L4_ITEM_MAP;
  mr[2] = l4_obj_fpage(ds, 0, L4_CAP_RIGHTS_ALL);
  // One plain word and one item: the item takes the two registers after the word, so the allocator
  // finds the flexpage in mr[2].
  return call_label(
      l4_ipc_call(l4re_env()->mem_alloc, l4_msgtag(L4RE_PROTO_MEM_ALLOC, 1, 1, 0), L4_IPC_NEVER));
}

long l4re_ds_size(l4_cap_idx_t ds) {
  uint32_t* mr = l4_utcb_mr();
  mr[0] = 2;
  long r = call_label(l4_ipc_call(ds, l4_msgtag(L4RE_PROTO_DATASPACE, 1, 0, 0), L4_IPC_NEVER));
  return r < 0 ? r : long(mr[0]);
}

long l4re_ds_phys(l4_cap_idx_t ds, uint32_t offset, uint32_t* phys_addr, uint32_t* phys_size) {
  uint32_t* mr = l4_utcb_mr();
  mr[0] = 4;
  mr[1] = offset;
  long r = call_label(l4_ipc_call(ds, l4_msgtag(L4RE_PROTO_DATASPACE, 2, 0, 0), L4_IPC_NEVER));
  if (r == 0) {
    if (phys_addr) *phys_addr = mr[0];
    if (phys_size) *phys_size = mr[1];
  }
  return r;
}

// The register order must match what Rm::invoke reads. *start is purely an output: its old value
// is not used as a hint, and it is left alone on failure.
long l4re_rm_attach(void** start, uint32_t size, uint32_t flags, l4_cap_idx_t ds, uint32_t offset,
                    unsigned align) {
  if (!start) return -22;
  uint32_t* mr = l4_utcb_mr();
  mr[0] = 0;
  mr[1] = size;
  mr[2] = flags;
  mr[3] = offset;
  mr[4] = align;
  mr[5] = ds;
  long r = call_label(l4_ipc_call(l4re_env()->rm, l4_msgtag(L4RE_PROTO_RM, 6, 0, 0), L4_IPC_NEVER));
  if (r == 0) *start = reinterpret_cast<void*>(uintptr_t(mr[0]));
  return r;
}

long l4re_rm_detach(void* addr) {
  uint32_t* mr = l4_utcb_mr();
  mr[0] = 1;
  mr[1] = uint32_t(reinterpret_cast<uintptr_t>(addr));
  return call_label(l4_ipc_call(l4re_env()->rm, l4_msgtag(L4RE_PROTO_RM, 2, 0, 0), L4_IPC_NEVER));
}

long l4io_lookup_device(const char* name, uint32_t* addr, uint32_t* size, unsigned* irq) {
  if (!name) return -22;
  Phys& p = phys();
  std::lock_guard<std::mutex> l(p.m);
  for (auto& d : p.devices) {
    if (d.name != name) continue;
    if (addr) *addr = d.phys;
    if (size) *size = d.size;
    if (irq) *irq = d.irq;
    return 0;
  }
  return -19;
}

long l4io_lookup_device_res(const char* name, l4io_device_handle_t* dev, l4io_resource_t* res) {
  if (!name) return -22;
  Phys& p = phys();
  std::lock_guard<std::mutex> l(p.m);
  for (size_t i = 0; i < p.devices.size(); ++i) {
    auto& d = p.devices[i];
    if (d.name != name) continue;
    // Handles are the index plus one, so that 0 can mean no device. The resource's end address is
    // inclusive.
    if (dev) *dev = l4io_device_handle_t(i + 1);
    if (res) *res = l4io_resource_t{L4IO_RESOURCE_MEM, 0, d.phys, d.phys + d.size - 1};
    return 0;
  }
  return -19;
}

long l4io_lookup_resource(l4io_device_handle_t dev, uint32_t type, l4io_resource_t* res) {
  Phys& p = phys();
  std::lock_guard<std::mutex> l(p.m);
  if (dev == 0 || dev > p.devices.size()) return -19;
  auto& d = p.devices[dev - 1];
  l4io_resource_t r{};
  if (type == L4IO_RESOURCE_MEM) {
    r = {L4IO_RESOURCE_MEM, 0, d.phys, d.phys + d.size - 1};
  } else if (type == L4IO_RESOURCE_IRQ && d.irq != 0) {
    r = {L4IO_RESOURCE_IRQ, 0, d.irq, d.irq};
  } else {
    return -19;
  }
  if (res) *res = r;
  return 0;
}

// The request must lie wholly within one device, but the window covers the entire device, and
// *virt points to the requested place in it. Each request gets a new window, even for the same
// registers.
long l4io_request_iomem(uint32_t addr, uint32_t size, uintptr_t* virt) {
  if (!virt) return -22;
  Phys& p = phys();
  std::lock_guard<std::mutex> l(p.m);
  for (size_t i = 0; i < p.devices.size(); ++i) {
    auto& d = p.devices[i];
    if (addr < d.phys || uint64_t(addr) + size > uint64_t(d.phys) + d.size) continue;
    // The reservation is already PROT_NONE, so no further mmap is needed. The entry in attached
    // keeps window_find from giving the range away.
    ensure_window(p);
    // The whole register window of the device, inaccessible to direct
    // loads and stores: accesses go through the accessors.
    uint32_t span = (d.size + kPage - 1) & ~(kPage - 1);
    uintptr_t at = window_find(p, span, 12);
    if (!at) return -12;
    p.attached[at] = {span, ~uint64_t(0)};
    p.io_windows[at] = {span, i};
    *virt = at + (addr - d.phys);
    return 0;
  }
  return -19;
}

uint32_t l4io_read32(uintptr_t addr) {
  std::shared_ptr<DeviceModel> m;
  uint32_t off = 0;
  {
    Phys& p = phys();
    std::lock_guard<std::mutex> l(p.m);
    Phys::Device* d = io_device(p, addr, &off);
    if (!d) return 0xFFFFFFFFu;
    // The reference keeps the model alive once p.m is released, and the model runs without that
    // lock. An address or device without a model reads as all ones.
    m = d->model;
  }
  return m ? m->read32(off) : 0xFFFFFFFFu;
}

void l4io_write32(uintptr_t addr, uint32_t value) {
  std::shared_ptr<DeviceModel> m;
  uint32_t off = 0;
  {
    Phys& p = phys();
    std::lock_guard<std::mutex> l(p.m);
    Phys::Device* d = io_device(p, addr, &off);
    if (!d) return;
    m = d->model;
  }
  if (m) m->write32(off, value);
}

// Reads the aligned word and picks the byte in little-endian order, so address 1 gives bits 8 to
// 15. The model sees a full 32-bit read.
uint8_t l4io_read8(uintptr_t addr) {
  uint32_t w = l4io_read32(addr & ~uintptr_t(3));
  return uint8_t(w >> (8 * (addr & 3)));
}

// The model sees a word read followed by a word write, in which the other three bytes are written
// back as read. Writing 0xAA at byte 1 of 0x11223344 stores 0x1122AA44.
void l4io_write8(uintptr_t addr, uint8_t value) {
  uintptr_t a = addr & ~uintptr_t(3);
  unsigned sh = 8 * unsigned(addr & 3);
  uint32_t w = l4io_read32(a);
  l4io_write32(a, (w & ~(0xFFu << sh)) | (uint32_t(value) << sh));
}

}  // extern "C"
