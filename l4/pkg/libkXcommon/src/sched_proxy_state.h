// Per-process state shared by the scheduling proxy and its gateway.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "kx_task_state.h"
#include "sched_proxy.h"
#include "thread_server.h"

namespace kx {

struct Proxy_list {
  std::mutex m;  // guards the list: proxies come and go while the hotplug handler walks it
  Sched_proxy* head = nullptr;
};
inline Proxy_list& proxy_list() { return task_state<Proxy_list>("kx_sched_proxies"); }

struct Gateway {
  std::mutex start_m;
  bool started = false;
  pthread_t thread;
  l4_cap_idx_t thread_cap = L4_INVALID_CAP;
  std::atomic<uint32_t> ready{0};
  Server_loop loop;  // its receive slot is the gateway's receive slot
};
inline Gateway& gateway() { return task_state<Gateway>("kx_sched_gateway"); }

}  // namespace kx
