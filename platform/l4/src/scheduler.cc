// The kernel scheduler: CPU information, run-thread requests (recorded for
// tests), and the CPU-hotplug interrupts bound at it.
#include <algorithm>

#include "kernel.h"

namespace l4host::k {
namespace {

// Answers scheduler requests twice over: for programs by IPC, and for the host by direct call. The
// extern "C" calls at the end fill the message registers and send them on a scheduler capability;
// Scheduler::invoke decodes the same layout and writes its reply into the caller's registers. The
// host functions skip IPC and find the object through the weak reference that make_scheduler sets,
// so before that call they do nothing and return empty results. Both paths share the CPU map, the
// recorded runs and the bound hotplug interrupts under the one kernel lock.
constexpr unsigned kMaxCpus = 32;

struct Scheduler : Object {
  Kind kind() const override { return Kind::Scheduler; }
  l4_msgtag_t invoke(Thread& caller, l4_msgtag_t tag, uint32_t rights) override;

  // All guarded by the kernel lock.
  uint32_t cpu_max = 4;
  // Bits 0 to 3, matching the default cpu_max of 4.
  uint32_t present = 0xF;
  std::vector<SchedRun> runs;
  // Weak, so a binding does not keep an interrupt alive; expired entries are skipped on delivery
  // and dropped at the next unbind.
  std::vector<std::weak_ptr<Irq>> hotplug;
};

// Allocated once and not freed, so threads still running at process exit find it intact.
std::weak_ptr<Scheduler>& current_scheduler() {
  static auto* s = new std::weak_ptr<Scheduler>();
  return *s;
}

// The map of CPUs of `cpus` in `set` (a bit covers 2^granularity CPUs).
uint32_t map_of(uint32_t cpus, uint32_t cpu_max, uint32_t gran_offset) {
  // The low 24 bits give the first CPU, the top 8 the granularity. With 0x01000002, cpus 0xFF and
  // cpu_max 8, CPUs 2 to 7 fall pairwise on bits 0, 1 and 2, giving map 7.
  uint64_t offset = gran_offset & 0xFFFFFFu;
  unsigned gran = gran_offset >> 24;
  uint32_t map = 0;
  // Stopping at kMaxCpus keeps the shift of 1u below the width of the word.
  for (uint32_t cpu = 0; cpu < std::min(cpu_max, kMaxCpus); ++cpu) {
    if (!(cpus & (1u << cpu)) || cpu < offset) continue;
    // The distance is below 32 here, so a larger granularity gives bit 0 anyway; the test avoids
    // an oversized shift, which is undefined.
    uint64_t bit = gran >= 32 ? 0 : (cpu - offset) >> gran;
    if (bit < 32) map |= 1u << bit;
  }
  return map;
}

// The selector is valid in the thread's own task, not the caller's. The kernel lock must be held,
// because the capability table is walked.
l4_cap_idx_t thread_sel_in_task(Thread* th) {
  for (auto& [slot, c] : th->task->caps)
    if (c->obj.get() == th) return sel_of(slot);
  return L4_INVALID_CAP;
}

l4_msgtag_t Scheduler::invoke(Thread& caller, l4_msgtag_t tag, uint32_t) {
  uint32_t* mr = caller.utcb.mr;
  std::lock_guard<std::mutex> l(lock());
  if (l4_msgtag_label(tag) == L4_PROTO_IRQ) {
    // Interrupt-controller protocol: interrupt 0 is the CPU-hotplug event.
    switch (mr[0]) {
      case 0: {  // bind {0, number} and the IRQ as a capability item
        // The item follows the two data words, so its flexpage is in mr[3]; masking the low 12
        // bits leaves the selector.
        Cap* c = cap_lookup(caller.task, mr[3] & ~0xFFFu);
        if (mr[1] != 0 || !c || c->obj->kind() != Kind::Irq) return label_tag(-22);
        hotplug.push_back(std::static_pointer_cast<Irq>(c->obj));
        return label_tag(0);
      }
      case 1: {  // unbind {1, number} and the IRQ
        Cap* c = cap_lookup(caller.task, mr[3] & ~0xFFFu);
        if (mr[1] != 0 || !c) return label_tag(-22);
        // Only the address is compared, so the object's kind does not matter, and unbinding
        // something that was not bound still succeeds.
        Object* o = c->obj.get();
        hotplug.erase(std::remove_if(hotplug.begin(), hotplug.end(),
                                     [o](const std::weak_ptr<Irq>& w) {
                                       auto q = w.lock();
                                       return !q || q.get() == o;
                                     }),
                      hotplug.end());
        return label_tag(0);
      }
      case 2:  // information: {features, number of interrupts, number of MSIs}
        mr[0] = 0;
        mr[1] = 1;
        mr[2] = 0;
        return label_tag(0, 3);
      default:
        return label_tag(-38);
    }
  }
  if (l4_msgtag_label(tag) != L4_PROTO_SCHEDULER) return label_tag(-39);
  switch (mr[0]) {
    case 0: {  // information {0, gran_offset}: {map, cpu_max}
      uint32_t go = mr[1];
      mr[0] = map_of(present, cpu_max, go);
      mr[1] = cpu_max;
      return label_tag(0, 2);
    }
    case 1: {  // run thread {1, gran_offset, map, priority, quantum} + thread item
      // Five data words come first, so the item takes mr[5] and mr[6].
      Cap* c = cap_lookup(caller.task, mr[6] & ~0xFFFu);
      if (l4_msgtag_items(tag) < 1 || !c || c->obj->kind() != Kind::Thread)
        return label_tag(-22);
      auto* th = static_cast<Thread*>(c->obj.get());
      // Only the priority takes effect on the thread; quantum and CPU set are just recorded.
      th->prio = mr[3];
      runs.push_back({th->task, thread_sel_in_task(th), mr[3], mr[4], mr[1], mr[2]});
      return label_tag(0);
    }
    default:
      return label_tag(-38);
  }
}

// Keeps IPC failures apart from the server's own negative labels: IPC error 3 gives -2003, while a
// label of -22 passes through.
long call_result(l4_msgtag_t t) {
  if (l4_msgtag_has_error(t)) return -2000 - long(l4_ipc_error_code());
  return l4_msgtag_label(t);
}

}  // namespace

std::shared_ptr<Object> make_scheduler() {
  auto s = std::make_shared<Scheduler>();
  current_scheduler() = s;
  return s;
}

}  // namespace l4host::k

namespace l4host {

using namespace k;

// The new values are stored before the interrupts are raised, so a woken handler that asks again
// gets them. Returns how many deliveries irq_deliver accepted.
unsigned scheduler_set_cpus(uint32_t cpu_max, uint32_t present_map) {
  std::lock_guard<std::mutex> l(lock());
  auto s = current_scheduler().lock();
  if (!s) return 0;
  s->cpu_max = std::min(cpu_max, kMaxCpus);
  s->present = present_map;
  unsigned n = 0;
  for (auto& w : s->hotplug)
    if (auto q = w.lock())
      if (irq_deliver(*q)) ++n;
  return n;
}

bool cpu_hotplug_event() {
  std::lock_guard<std::mutex> l(lock());
  auto s = current_scheduler().lock();
  bool any = false;
  // irq_deliver stands left of the ||, so that an earlier success does not short-circuit the
  // remaining deliveries.
  if (s)
    for (auto& w : s->hotplug)
      if (auto q = w.lock()) any = irq_deliver(*q) || any;
  return any;
}

std::vector<SchedRun> scheduler_runs() {
  std::lock_guard<std::mutex> l(lock());
  auto s = current_scheduler().lock();
  return s ? s->runs : std::vector<SchedRun>{};
}

void scheduler_runs_clear() {
  std::lock_guard<std::mutex> l(lock());
  if (auto s = current_scheduler().lock()) s->runs.clear();
}

}  // namespace l4host

using namespace l4host::k;

extern "C" {

// cpus is input and output: its gran_offset goes out and its map comes back. Either pointer may be
// null, and on failure neither target is written.
long l4_scheduler_info_cpus(l4_cap_idx_t sched, l4_sched_cpu_set_t* cpus, uint32_t* cpu_max) {
  uint32_t* mr = l4_utcb_mr();
  mr[0] = 0;
  mr[1] = cpus ? cpus->gran_offset : 0;
  long r = call_result(l4_ipc_call(sched, l4_msgtag(L4_PROTO_SCHEDULER, 2, 0, 0), L4_IPC_NEVER));
  if (r == 0) {
    if (cpus) cpus->map = mr[0];
    if (cpu_max) *cpu_max = mr[1];
  }
  return r;
}

long l4_scheduler_run_thread_cpus(l4_cap_idx_t sched, l4_cap_idx_t thread, unsigned prio,
                                  unsigned quantum_us, l4_sched_cpu_set_t cpus) {
  uint32_t* mr = l4_utcb_mr();
  mr[0] = 1;
  mr[1] = cpus.gran_offset;
  mr[2] = cpus.map;
  mr[3] = prio;
  mr[4] = quantum_us;
  mr[5] = L4_ITEM_MAP;
  mr[6] = l4_obj_fpage(thread, 0, L4_CAP_RIGHTS_ALL);
  return call_result(l4_ipc_call(sched, l4_msgtag(L4_PROTO_SCHEDULER, 5, 1, 0), L4_IPC_NEVER));
}

// With offset and granularity 0, bit n means CPU n, so 0x5 names CPUs 0 and 2.
long l4_scheduler_run_thread(l4_cap_idx_t sched, l4_cap_idx_t thread, unsigned prio,
                             unsigned quantum_us, uint32_t cpu_map) {
  return l4_scheduler_run_thread_cpus(sched, thread, prio, quantum_us,
                                      l4_sched_cpu_set(0, 0, cpu_map));
}

long l4_scheduler_bind_hotplug_irq(l4_cap_idx_t sched, l4_cap_idx_t irq) {
  return l4_icu_bind(sched, 0, irq);
}

long l4_scheduler_info(l4_cap_idx_t sched, uint32_t* cpu_max, uint32_t* cpu_map) {
  l4_sched_cpu_set_t cpus = l4_sched_cpu_set(0, 0, 0);
  long r = l4_scheduler_info_cpus(sched, &cpus, cpu_max);
  if (r == 0 && cpu_map) *cpu_map = cpus.map;
  return r;
}

}  // extern "C"
