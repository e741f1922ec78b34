// The gateway thread that serves every scheduling proxy of the program, and
// the gates that lead to it.
#include "log_msg.h"
#include "sched_proxy_state.h"

#define GW_LOGE(fmt, ...) log_msg(2, 5, "[E][%s:%d/%s]" fmt, "sched_gateway", __LINE__, __func__, ##__VA_ARGS__)
#define GW_LOGI(fmt, ...) log_msg(2, 3, "[I][%s:%d/%s]" fmt, "sched_gateway", __LINE__, __func__, ##__VA_ARGS__)

namespace {

// Needs no return value because the server loop never ends.
void* sched_thread_server(void*) {
  kx::Gateway& gw = kx::gateway();
  GW_LOGI("schedule proxy say hello \n");
  gw.thread_cap = l4re_thread_self();
  gw.loop.setup();
  // Published last: the release store pairs with the acquire load in get_sched_cap, so a caller
  // that sees 1 also sees thread_cap and the finished loop setup.
  gw.ready.store(1, std::memory_order_release);
  gw.loop.run();
}

// A new gate bound to the gateway thread; the invalid selector on failure.
l4_cap_idx_t create_ipc_gate(l4_cap_idx_t thread) {
  l4_cap_idx_t gate = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(gate)) {
    GW_LOGE("<!ERROR!> CAN'T ALLOC CAP : %s \n", __func__);
    return L4_INVALID_CAP;
  }
  // The gate starts with label 0; bind_gate replaces it with the proxy's address.
  long r = l4_factory_create_gate(l4re_env()->factory, gate, thread, 0);
  if (r != 0 || l4_task_cap_valid(l4re_env()->task, gate) <= 0) {
    GW_LOGE("<!ERROR!> CAP INVALID\n");
    l4re_util_cap_free(gate);
    return L4_INVALID_CAP;
  }
  return gate;
}

long bind_gate(l4_cap_idx_t gate, l4_cap_idx_t thread, Sched_proxy* proxy) {
  if (l4_is_invalid_cap(gate)) {
    GW_LOGE("<!ERROR!> INVALID CAP, CAN NOT BE BIND !\n");
    return -22;
  }
  // The label is the proxy's address, by which the loop finds the object, so the proxy must
  // outlive the gate.
  long r = l4_ipc_gate_bind_thread(gate, thread, reinterpret_cast<uintptr_t>(proxy));
  if (r != 0) GW_LOGE("ipc bind is error\n\n");
  return r;
}

}  // namespace

// Starts the gateway thread on first use, waits until it is ready, then makes a gate for this
// proxy. Each successful call makes a new gate and overwrites proxy->gate.
long get_sched_cap(Sched_proxy* proxy, l4_cap_idx_t* out) {
  kx::Gateway& gw = kx::gateway();
  {
    // Lets only one caller start the thread. A failed start leaves started false, so a later call
    // tries again.
    std::lock_guard<std::mutex> g(gw.start_m);
    if (!gw.started) {
      if (pthread_create(&gw.thread, nullptr, sched_thread_server, nullptr) != 0) {
        GW_LOGE("Thread creation failed \n");
        return 1;
      }
      gw.started = true;
    }
  }
  while (gw.ready.load(std::memory_order_acquire) == 0) l4_usleep(1);
  l4_cap_idx_t gate = create_ipc_gate(gw.thread_cap);
  if (l4_is_invalid_cap(gate)) {
    GW_LOGE("[%s][%d] create schedule cap fail \n", __func__, __LINE__);
    return -12;
  }
  long r = bind_gate(gate, gw.thread_cap, proxy);
  if (r != 0) {
    GW_LOGE("[%s][%d] bind schedule cap fail \n", __func__, __LINE__);
    // The gate already exists in the kernel here, so it is deleted along with giving back its
    // slot.
    thread_server_release_gate(&gate);
    return r;
  }
  proxy->gate = gate;
  if (out) *out = gate;
  return 0;
}
