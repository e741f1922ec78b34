// The thread server and the server loop of the library's server objects.
#include "thread_server.h"

#include "kx_task_state.h"

namespace kx {

// Runs the receive loop for server objects and creates the threads and gates that feed it. A gate
// made for an object carries the object's address as its label; the loop turns the label of an
// incoming message back into that pointer, calls dispatch, and sends the result as the reply.
// setup must precede run, since it reserves the slot in which received capabilities land.
bool Server_loop::setup() {
  rcv_slot = l4re_util_cap_alloc();
  return l4_is_valid_cap(rcv_slot);
}

// Must run before every wait, because a dispatched handler may have changed the buffer registers
// for calls of its own. Without a valid slot, no window is offered.
void Server_loop::post_window() const {
  uint32_t* br = l4_utcb_br();
  br[0] = 0;
  br[1] = l4_is_valid_cap(rcv_slot)
              ? (rcv_slot | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP | L4_RCV_ITEM_LOCAL_ID)
              : 0;
  br[2] = 0;
}

// The low two label bits are not part of the address: 0x1003 leads to the object at 0x1000.
// Objects must therefore be 4-byte aligned.
long dispatch_to_object(uintptr_t label, IpcFrame& frame) {
  uintptr_t obj = label & ~uintptr_t{3};
  if (obj == 0) return -39;
  return reinterpret_cast<L4::Server_object*>(obj)->dispatch(label, frame);
}

void Server_loop::run() {
  uintptr_t label = 0;
  post_window();
  l4_msgtag_t tag = l4_ipc_wait(&label, L4_IPC_NEVER);
  for (;;) {
    if (l4_msgtag_has_error(tag)) {
      post_window();
      tag = l4_ipc_wait(&label, L4_IPC_NEVER);
      continue;
    }
    IpcFrame frame(l4_utcb_mr(), tag);
    long r = dispatch_to_object(label, frame);
    post_window();
    if (r == -1000) {
      tag = l4_ipc_wait(&label, L4_IPC_NEVER);
      continue;
    }
    // A client that is not ready to receive loses its reply instead of blocking the server; the
    // error is handled at the top of the loop.
    tag = l4_ipc_reply_and_wait(frame.reply_tag(r), &label, L4_IPC_SEND_TIMEOUT_0);
  }
}

}  // namespace kx

namespace {

void* server_thread(void*) {
  kx::Server_loop loop;
  loop.setup();
  kx::std_printf("Thread Server start loop\n");
  loop.run();
}

}  // namespace

int thread_server_create(Thread_server* server) {
  if (!server) return -1;
  if (pthread_create(&server->thread, nullptr, server_thread, nullptr) != 0) {
    kx::std_printf("create thread failed.\n");
    return -1;
  }
  server->thread_cap = l4host_pthread_cap(server->thread);
  l4_debugger_set_object_name(server->thread_cap, "orv thread server thread");
  return 0;
}

l4_cap_idx_t thread_server_thread(const Thread_server* server) {
  return server ? server->thread_cap : L4_INVALID_CAP;
}

// The gate stores a bare pointer, so the object must outlive it.
l4_cap_idx_t bind_server_obj(Thread_server* server, L4::Server_object* object) {
  l4_cap_idx_t gate = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(gate)) return L4_INVALID_CAP;
  long r = l4_factory_create_gate(l4re_env()->factory, gate, thread_server_thread(server),
                                  reinterpret_cast<uintptr_t>(object));
  if (r != 0) {
    kx::std_printf("[%s]--[%d] <!ERROR!> Create ServerObj gate failed!!! \n", __func__, __LINE__);
    l4re_util_cap_free(gate);
    return L4_INVALID_CAP;
  }
  return gate;
}

long bind_server_obj(Thread_server* server, uintptr_t label, l4_cap_idx_t gate) {
  if (l4_is_invalid_cap(gate)) {
    kx::std_printf("[%s]--[%d] <!ERROR!> INVALID CAP, CAN NOT BE BIND \n", __func__, __LINE__);
    return -1;
  }
  long r = l4_ipc_gate_bind_thread(gate, thread_server_thread(server), label);
  if (r != 0) kx::std_printf("[%s]--[%d] ipc bind is error\n", __func__, __LINE__);
  return r;
}

void thread_server_release_gate(l4_cap_idx_t* gate) {
  if (!gate) return;
  uint32_t base = 0, count = 0;
  l4re_util_cap_range(&base, &count);
  uint32_t slot = *gate >> L4_CAP_SHIFT;
  // Only slots from the allocator's own range are deleted and freed; for others just the variable
  // is reset. Comparing slot - base avoids an overflow in base + count.
  if (l4_is_valid_cap(*gate) && slot >= base && slot - base < count) {
    l4_task_unmap(l4re_env()->task, l4_obj_fpage(*gate, 0, L4_CAP_RIGHTS_ALL),
                  L4_FP_ALL_SPACES | L4_FP_DELETE_OBJ);
    l4re_util_cap_free(*gate);
  }
  *gate = L4_INVALID_CAP;
}
