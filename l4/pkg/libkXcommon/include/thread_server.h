// The thread server: an extra thread that runs an IPC server loop for server
// objects, and the calls that hand out gates bound to it.
//
// A gate of a server object carries the object's address as its label; the
// loop dispatches each request to that object and sends the result as the
// reply label (no reply for -1000).  Interrupts attached with an object's
// address as label are dispatched the same way.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "ipc_frame.h"
#include "l4host/l4.h"

namespace kx {

// The server-loop record of one thread: the receive slot that the loop
// posts before each wait, so that requests can carry a capability (local
// names allowed: an object the serving task holds arrives as its own
// selector).
struct Server_loop {
  l4_cap_idx_t rcv_slot = L4_INVALID_CAP;

  // Takes the receive slot; false when no slot is free.
  bool setup();
  // Waits for requests for ever and answers each (reply-and-wait with a
  // send timeout of zero).
  [[noreturn]] void run();
  // Posts the receive window in the calling thread's buffer registers.
  void post_window() const;
};

// Dispatches one received request to the server object named by `label`;
// returns the reply label (-1000: no reply).
long dispatch_to_object(uintptr_t label, IpcFrame& frame);

}  // namespace kx

struct Thread_server {
  pthread_t thread;
  l4_cap_idx_t thread_cap = L4_INVALID_CAP;
};

// Starts the server thread and names it "orv thread server thread"; 0, or -1
// when the thread cannot be created.
int thread_server_create(Thread_server* server);
// The server thread's capability.
l4_cap_idx_t thread_server_thread(const Thread_server* server);
// A new gate bound to the server thread whose label is the object's
// address; the invalid selector when no slot is free or the gate cannot be
// made.
l4_cap_idx_t bind_server_obj(Thread_server* server, L4::Server_object* object);
// Binds an existing gate to the server thread with `label`; 0 or the
// kernel's error (-1 for an invalid gate).
long bind_server_obj(Thread_server* server, uintptr_t label, l4_cap_idx_t gate);
// Deletes a gate everywhere and gives its slot back; a selector outside the
// slot allocator's range is only set to the invalid selector.
void thread_server_release_gate(l4_cap_idx_t* gate);
