// The scheduling proxy: a scheduler for a sub-task that forwards its
// requests to the real scheduler while confining them.  Priorities are
// shifted by an offset and capped by a limit, threads run only on the
// allowed CPUs.  All proxies of a program are served by one gateway thread;
// the CPU-hotplug interrupt makes every proxy rescan the present CPUs and
// passes the event on to the client interrupt bound at the proxy.
//
// On the proxy's gate:
//   scheduler protocol (label -14): 0 information {gran_offset}: {map,
//     cpu_max}; 1 run thread {gran_offset, map, priority, quantum} and the
//     thread as a capability item; 2 idle time: -38; others -38;
//   interrupt-controller protocol (label -1): 0 bind {index} and the
//     interrupt as a capability item; 1 unbind {index}; 2 information:
//     {0, table size, 0}; 3: -22; 4, 5: no reply; others -38;
//   any other protocol: -39.
#pragma once

#include <stdint.h>

#include "ipc_frame.h"
#include "l4host/l4.h"

// CPU sets of the scheduler protocol.  A granularity of 32 or more would
// shift a 32-bit map by its width or more: such a set is empty.
l4_sched_cpu_set_t sched_cpu_set_intersect(l4_sched_cpu_set_t a, l4_sched_cpu_set_t b);
// The map of `cpus` (granularity 0, offset 0) seen through a requested set:
// bit i is set when a CPU of `cpus` falls into bit i of `requested`.
uint32_t sched_cpu_map_in(uint32_t cpus, l4_sched_cpu_set_t requested);

class Sched_proxy : public L4::Server_object {
 public:
  static constexpr unsigned kIrqs = 1;  // the one event a client can bind: CPU hotplug

  // Asks the program's scheduler for the real CPUs and links the proxy at
  // the head of the program's list of proxies.
  Sched_proxy();
  ~Sched_proxy() override;
  Sched_proxy(const Sched_proxy&) = delete;
  Sched_proxy& operator=(const Sched_proxy&) = delete;

  long dispatch(uintptr_t label, kx::IpcFrame& frame) override;

  // Scheduler interface.
  long info(l4_sched_cpu_set_t* cpus, uint32_t* cpu_max);
  long run_thread(l4_cap_idx_t thread, unsigned prio, unsigned quantum, l4_sched_cpu_set_t cpus);
  long idle_time(l4_sched_cpu_set_t cpus);
  // The thread capability a request carried (the gateway's receive slot, or
  // the program's own selector when it arrived as a local name), else the
  // invalid selector.
  l4_cap_idx_t received_thread(kx::IpcFrame& frame) const;
  l4_cap_idx_t rcv_cap() const;

  // Asks the real scheduler again and recomputes the allowed CPUs; then
  // triggers the client interrupt 0 if one is bound.
  void hotplug_event();

  l4_cap_idx_t gate = L4_INVALID_CAP;
  l4_cap_idx_t thread_slot = L4_INVALID_CAP;
  uint32_t real_cpus = 0;   // map of present CPUs, granularity 0
  uint32_t cpu_count = 0;
  uint32_t cpu_mask = 0;    // the client's restriction
  uint32_t allowed_cpus = 0;
  unsigned prio_offset = 0;
  unsigned prio_limit = 0;
  l4_cap_idx_t irqs[kIrqs];
  Sched_proxy* next = nullptr;
  Sched_proxy* prev = nullptr;

 private:
  void rescan();
  long dispatch_sched(kx::IpcFrame& frame);
  long dispatch_icu(kx::IpcFrame& frame);
  friend void sched_proxy_set_param(Sched_proxy*, unsigned, unsigned, uint32_t);
};

// Stores the priority limit and offset; the allowed CPUs become the real
// CPUs restricted to `cpu_mask` (a map of CPUs, granularity 0).
void sched_proxy_set_param(Sched_proxy* proxy, unsigned prio_limit, unsigned prio_offset,
                           uint32_t cpu_mask);
// Starts the gateway thread if needed and hands out a gate bound to it for
// the proxy: 0, 1 when the thread cannot be created, or the kernel's error.
long get_sched_cap(Sched_proxy* proxy, l4_cap_idx_t* gate);

// The CPU-hotplug interrupt of the program: its handler makes every proxy
// rescan the CPUs.
class Cpu_hotplug_server : public L4::Server_object {
 public:
  long dispatch(uintptr_t label, kx::IpcFrame& frame) override;
  l4_cap_idx_t irq = L4_INVALID_CAP;
};

// What a program's start runs in place of the static initialiser: creates
// the hotplug interrupt, attaches it to the main thread and binds it to the
// scheduler.  The exit hook takes it down again.
void cpu_hotplug_init(void);
void cpu_hotplug_exit(void);
// The program's hotplug server (null before cpu_hotplug_init).
Cpu_hotplug_server* cpu_hotplug_server(void);
