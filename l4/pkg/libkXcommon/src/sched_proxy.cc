// The scheduling proxy, its CPU-set arithmetic and the CPU-hotplug
// interrupt.
#include "sched_proxy.h"

#include <algorithm>

#include "log_msg.h"
#include "sched_proxy_state.h"

// Stands between client programs and the kernel scheduler: it answers scheduler and
// interrupt-controller messages while holding clients to a CPU mask and a priority ceiling. A
// message enters at dispatch, is split by protocol, and ends in info or run_thread, which use the
// CPU-set helpers to reconcile sets of different granularity. Proxies link themselves into one
// per-process list guarded by its mutex. The hotplug server walks that list when its interrupt
// fires, and each proxy then rereads the CPUs and triggers the interrupt its client bound at index
// 0.
#define SP_LOGE(fmt, ...) log_msg(2, 5, "[E][%s:%d/%s]" fmt, "sched_proxy", __LINE__, __func__, ##__VA_ARGS__)
#define SP_LOGD(fmt, ...) log_msg(2, 2, "[D][%s:%d/%s]" fmt, "sched_proxy", __LINE__, __func__, ##__VA_ARGS__)

namespace {

constexpr unsigned kMapBits = 32;

// The bits [first, last] of a 64-bit map.
uint64_t bit_range(uint64_t first, uint64_t last) {
  uint64_t m = 0;
  // The b < 64 test keeps the shift defined when a range runs past the map; bits beyond it are
  // dropped.
  for (uint64_t b = first; b <= last && b < 64; ++b) m |= uint64_t{1} << b;
  return m;
}

// A set brought to granularity g (g >= its own), as a 64-bit map whose bit
// 0 stands for coarse bit (offset >> g).
uint64_t coarse_map(l4_sched_cpu_set_t s, unsigned g) {
  uint64_t off = l4_sched_cpu_set_offset(s);
  unsigned gs = l4_sched_cpu_set_granularity(s);
  uint64_t base = off >> g, m = 0;
  for (unsigned i = 0; i < kMapBits; ++i) {
    if (!(s.map & (1u << i))) continue;
    uint64_t lo = off + (uint64_t{i} << gs), hi = lo + (uint64_t{1} << gs) - 1;
    // Coarsening rounds outwards: one member CPU is enough to set its coarse bit. With offset 0,
    // granularity 0 and map 0b0110, g = 1 gives 0b11, which also covers CPUs 0 and 3.
    m |= bit_range((lo >> g) - base, (hi >> g) - base);
  }
  return m;
}

}  // namespace

// Works at the coarser of the two granularities, because a coarse set cannot be expressed in finer
// bits within one 32-bit map. The result starts at the higher of the two rounded offsets, and a
// granularity of 32 or more yields an empty set.
l4_sched_cpu_set_t sched_cpu_set_intersect(l4_sched_cpu_set_t a, l4_sched_cpu_set_t b) {
  unsigned ga = l4_sched_cpu_set_granularity(a), gb = l4_sched_cpu_set_granularity(b);
  if (ga >= kMapBits || gb >= kMapBits) return l4_sched_cpu_set(0, 0, 0);
  unsigned g = std::max(ga, gb);
  uint64_t oa = l4_sched_cpu_set_offset(a) >> g, ob = l4_sched_cpu_set_offset(b) >> g;
  uint64_t base = std::max(oa, ob);
  // Maps that start 32 or more coarse bits apart have no common bit. Returning here also keeps the
  // shifts in the next step at 31 or less.
  if (base - std::min(oa, ob) >= kMapBits) return l4_sched_cpu_set(uint32_t(base << g), g, 0);
  uint64_t ma = coarse_map(a, g) >> (base - oa), mb = coarse_map(b, g) >> (base - ob);
  return l4_sched_cpu_set(uint32_t(base << g), g, uint32_t(ma & mb));
}

uint32_t sched_cpu_map_in(uint32_t cpus, l4_sched_cpu_set_t req) {
  unsigned g = l4_sched_cpu_set_granularity(req);
  if (g >= kMapBits) return 0;
  l4_sched_cpu_set_t have = l4_sched_cpu_set(0, 0, cpus);
  uint64_t roff = (uint64_t{l4_sched_cpu_set_offset(req)} >> g) << g;
  l4_sched_cpu_set_t all = l4_sched_cpu_set(uint32_t(roff), g, 0xFFFFFFFFu);
  l4_sched_cpu_set_t in = sched_cpu_set_intersect(have, all);
  // Relative to the rounded offset of the request.
  uint64_t shift = (l4_sched_cpu_set_offset(in) >> g) - (roff >> g);
  return shift >= kMapBits ? 0 : uint32_t(uint64_t{in.map} << shift);
}

// ---- The proxy ------------------------------------------------------------------

Sched_proxy::Sched_proxy() {
  for (auto& c : irqs) c = L4_INVALID_CAP;
  thread_slot = l4re_util_cap_alloc();
  // The CPU data is filled in before the proxy joins the list, so the hotplug handler cannot find
  // it half built.
  rescan();
  kx::Proxy_list& l = kx::proxy_list();
  std::lock_guard<std::mutex> g(l.m);
  next = l.head;
  if (l.head) l.head->prev = this;
  l.head = this;
}

Sched_proxy::~Sched_proxy() {
  {
    // Leaving the list comes first: once the lock is released, a hotplug walk can no longer reach
    // this object while its capabilities are torn down.
    kx::Proxy_list& l = kx::proxy_list();
    std::lock_guard<std::mutex> g(l.m);
    if (prev) prev->next = next;
    else if (l.head == this) l.head = next;
    if (next) next->prev = prev;
  }
  // No request may reach the proxy once it is gone: its gate goes with it.
  if (l4_is_valid_cap(gate)) thread_server_release_gate(&gate);
  for (auto& c : irqs)
    if (l4_is_valid_cap(c)) {
      // Unmap before freeing, or the allocator could hand out a slot that still holds the old
      // interrupt.
      l4_task_unmap(l4re_env()->task, l4_obj_fpage(c, 0, L4_CAP_RIGHTS_ALL), L4_FP_ALL_SPACES);
      l4re_util_cap_free(c);
    }
  if (l4_is_valid_cap(thread_slot)) l4re_util_cap_free(thread_slot);
}

// Queries the kernel from offset 0 at granularity 0, so real_cpus has one bit per CPU. If the
// query fails, the earlier values stay in force and only the mask is applied again.
void Sched_proxy::rescan() {
  l4_sched_cpu_set_t cpus = l4_sched_cpu_set(0, 0, 0);
  uint32_t count = 0;
  if (l4_scheduler_info_cpus(l4re_env()->scheduler, &cpus, &count) == 0) {
    real_cpus = cpus.map;
    cpu_count = count;
  }
  allowed_cpus = real_cpus & cpu_mask;
}

void sched_proxy_set_param(Sched_proxy* p, unsigned prio_limit, unsigned prio_offset,
                           uint32_t cpu_mask) {
  p->prio_offset = prio_offset;
  p->prio_limit = prio_limit;
  p->cpu_mask = cpu_mask;
  // Recomputed from the last scan, so a new mask takes effect without asking the kernel. rescan
  // applies the same formula; the two must stay in step.
  p->allowed_cpus = p->real_cpus & cpu_mask;
}

// Takes the wanted window in cpus and fills in its map, showing the client only allowed CPUs. The
// CPU count is written even when the call fails with -34.
long Sched_proxy::info(l4_sched_cpu_set_t* cpus, uint32_t* cpu_max) {
  *cpu_max = cpu_count;
  unsigned g = l4_sched_cpu_set_granularity(*cpus);
  if (g < kMapBits) {
    uint64_t roff = (uint64_t{l4_sched_cpu_set_offset(*cpus)} >> g) << g;
    // The rounded offset is tested, not the raw one: with 4 CPUs, offset 5 at granularity 2 rounds
    // to 4 and is refused, while offset 3 rounds to 0 and passes.
    if (roff >= cpu_count) return -34;
  }
  cpus->map = sched_cpu_map_in(allowed_cpus, *cpus);
  return 0;
}

long Sched_proxy::run_thread(l4_cap_idx_t thread, unsigned prio, unsigned quantum,
                             l4_sched_cpu_set_t cpus) {
  // The sum is taken in 64 bits so that a huge client priority cannot wrap around and slip under
  // the limit. Offset 16, priority 250 and limit 200 give 200.
  unsigned p = unsigned(std::min<uint64_t>(uint64_t{prio_offset} + prio, prio_limit));
  SP_LOGD("the pro = %x  offset = %x limit = %x\n\n", p, prio_offset, prio_limit);
  l4_sched_cpu_set_t run = sched_cpu_set_intersect(cpus, l4_sched_cpu_set(0, 0, allowed_cpus));
  return l4_scheduler_run_thread_cpus(l4re_env()->scheduler, thread, p, quantum, run);
}

long Sched_proxy::idle_time(l4_sched_cpu_set_t) { return -38; }

l4_cap_idx_t Sched_proxy::rcv_cap() const { return kx::gateway().loop.rcv_slot; }

l4_cap_idx_t Sched_proxy::received_thread(kx::IpcFrame& f) const {
  // Typed items follow the untyped words, so the item begins at words * 4 bytes. A read position
  // already beyond that point means the item cannot be located.
  unsigned at = l4_msgtag_words(f.tag()) * 4;
  if (l4_msgtag_items(f.tag()) < 1 || at < f.read_pos()) return L4_INVALID_CAP;
  f.skip(at - f.read_pos());
  uint32_t w0 = 0, fp = 0;
  f.get_u32(&w0);
  f.get_u32(&fp);
  if (!(w0 & L4_ITEM_MAP)) return L4_INVALID_CAP;
  // A thread this program holds already arrives as its own selector (the
  // receive window allows local names): the one it had in the slot from an
  // earlier request, for instance.
  if (w0 & L4_RCV_ITEM_IS_LOCAL) return fp & ~0xFFFu;
  return rcv_cap();
}

long Sched_proxy::dispatch(uintptr_t, kx::IpcFrame& f) {
  long proto = l4_msgtag_label(f.tag());
  if (proto == L4_PROTO_SCHEDULER) return dispatch_sched(f);
  if (proto == L4_PROTO_IRQ) return dispatch_icu(f);
  return -39;
}

long Sched_proxy::dispatch_sched(kx::IpcFrame& f) {
  uint32_t op = 0;
  if (!f.get_u32(&op)) return -38;
  switch (op) {
    case 0: {
      l4_sched_cpu_set_t cpus = l4_sched_cpu_set(0, 0, 0);
      f.get_u32(&cpus.gran_offset);
      uint32_t count = 0;
      long r = info(&cpus, &count);
      f.reset_reply();
      if (r == 0) {
        f.put_u32(cpus.map);
        f.put_u32(count);
      }
      return r;
    }
    case 1: {
      l4_sched_cpu_set_t cpus = l4_sched_cpu_set(0, 0, 0);
      uint32_t prio = 0, quantum = 0;
      f.get_u32(&cpus.gran_offset);
      f.get_u32(&cpus.map);
      f.get_u32(&prio);
      f.get_u32(&quantum);
      // The item is read, and the thread started, before reset_reply turns the frame over to the
      // answer.
      l4_cap_idx_t thread = received_thread(f);
      long r = run_thread(thread, prio, quantum, cpus);
      f.reset_reply();
      return r;
    }
    case 2: {
      l4_sched_cpu_set_t cpus = l4_sched_cpu_set(0, 0, 0);
      f.get_u32(&cpus.gran_offset);
      f.get_u32(&cpus.map);
      f.reset_reply();
      return idle_time(cpus);
    }
    default:
      return -38;
  }
}

long Sched_proxy::dispatch_icu(kx::IpcFrame& f) {
  uint32_t op = 0;
  if (!f.get_u32(&op)) return -38;
  uint32_t index = 0;
  switch (op) {
    case 0: {  // bind {index} and the interrupt
      f.get_u32(&index);
      unsigned at = l4_msgtag_words(f.tag()) * 4;
      uint32_t w0 = 0, fp = 0;
      if (l4_msgtag_items(f.tag()) >= 1 && at >= f.read_pos()) {
        f.skip(at - f.read_pos());
        f.get_u32(&w0);
        f.get_u32(&fp);
      }
      f.reset_reply();
      if (index >= kIrqs || !(w0 & L4_ITEM_MAP)) return -22;
      l4_cap_idx_t src = (w0 & L4_RCV_ITEM_IS_LOCAL) ? fp : (fp & ~0xFFFu);
      // The interrupt gets a slot of its own, which the proxy holds until the index is rebound or
      // unbound or the proxy is destroyed.
      l4_cap_idx_t slot = l4re_util_cap_alloc();
      if (l4_is_invalid_cap(slot)) return -12;
      l4_cap_idx_t task = l4re_env()->task;
      l4_task_map(task, l4_obj_fpage(src, 0, L4_CAP_RIGHTS_ALL), slot);
      // Rebinding an index gives up the interrupt bound there before.
      if (l4_is_valid_cap(irqs[index])) {
        l4_task_unmap(task, l4_obj_fpage(irqs[index], 0, L4_CAP_RIGHTS_ALL), L4_FP_ALL_SPACES);
        l4re_util_cap_free(irqs[index]);
      }
      irqs[index] = slot;
      return 0;
    }
    case 1:  // unbind {index}
      f.get_u32(&index);
      f.reset_reply();
      if (index >= kIrqs) return -22;
      if (l4_is_valid_cap(irqs[index])) {
        l4_task_unmap(l4re_env()->task, l4_obj_fpage(irqs[index], 0, L4_CAP_RIGHTS_ALL),
                      L4_FP_ALL_SPACES);
        l4re_util_cap_free(irqs[index]);
        // Marking the index empty makes a second unbind a harmless success and stops hotplug_event
        // from signalling a freed slot.
        irqs[index] = L4_INVALID_CAP;
      }
      return 0;
    case 2:
      f.reset_reply();
      f.put_u32(0);
      f.put_u32(kIrqs);
      f.put_u32(0);
      return 0;
    case 3:
      f.reset_reply();
      return -22;
    case 4:
    case 5:
      // The server loop takes -1000 as "send no reply" and goes straight back to waiting.
      return -1000;
    default:
      return -38;
  }
}

// Runs with the proxy list locked by its caller, so it must not take that lock itself. The new CPU
// map is in place before the client is signalled, so a client that asks at once sees it.
void Sched_proxy::hotplug_event() {
  rescan();
  if (l4_is_valid_cap(irqs[0])) {
    l4_utcb_mr()[0] = 1;  // trigger
    // The zero timeout keeps one unready receiver from stalling the walk over the remaining
    // proxies.
    l4_ipc_send(irqs[0], l4_msgtag(L4_PROTO_IRQ, 1, 0, 0), L4_IPC_BOTH_TIMEOUT_0);
  }
}

// ---- The CPU-hotplug interrupt --------------------------------------------------------

namespace {

struct Hotplug_state {
  Cpu_hotplug_server* server = nullptr;
};
Hotplug_state& hotplug_state() { return kx::task_state<Hotplug_state>("kx_cpu_hotplug"); }

}  // namespace

// Entered through the interrupt's label, which is this object's address. An interrupt has no
// caller waiting, hence -1000.
long Cpu_hotplug_server::dispatch(uintptr_t, kx::IpcFrame&) {
  kx::Proxy_list& l = kx::proxy_list();
  std::lock_guard<std::mutex> g(l.m);
  for (Sched_proxy* p = l.head; p; p = p->next) p->hotplug_event();
  return -1000;
}

Cpu_hotplug_server* cpu_hotplug_server(void) { return hotplug_state().server; }

// Without an interrupt object nothing is recorded and cpu_hotplug_exit has nothing to do. If
// attaching or binding fails, the server is still recorded, so that exit releases the interrupt.
void cpu_hotplug_init(void) {
  Hotplug_state& st = hotplug_state();
  const l4re_env_t* env = l4re_env();
  auto* s = new Cpu_hotplug_server();
  s->irq = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(s->irq) || l4_factory_create_irq(env->factory, s->irq) != 0) {
    SP_LOGE("Could not allocate IRQ for CPU hotplug\n");
    if (l4_is_valid_cap(s->irq)) l4re_util_cap_free(s->irq);
    delete s;
    return;
  }
  if (l4_irq_attach(s->irq, reinterpret_cast<uintptr_t>(s), env->main_thread) != 0 ||
      l4_icu_bind(env->scheduler, 0, s->irq) != 0)
    SP_LOGE("Could not bind CPU hotplug IRQ to scheduler\n");
  st.server = s;
}

void cpu_hotplug_exit(void) {
  Hotplug_state& st = hotplug_state();
  Cpu_hotplug_server* s = st.server;
  if (!s) return;
  // Clearing the pointer first makes a repeated exit return early. The interrupt is then unbound
  // and detached before its object is deleted, and the server goes last because the label refers
  // to it.
  st.server = nullptr;
  l4_icu_unbind(l4re_env()->scheduler, 0, s->irq);
  l4_irq_detach(s->irq);
  l4_task_unmap(l4re_env()->task, l4_obj_fpage(s->irq, 0, L4_CAP_RIGHTS_ALL),
                L4_FP_ALL_SPACES | L4_FP_DELETE_OBJ);
  l4re_util_cap_free(s->irq);
  delete s;
}

// Every program that links the library binds its hotplug interrupt at start.
static const int kHotplugHooks = (l4host_register_program_hooks(cpu_hotplug_init, cpu_hotplug_exit), 0);
