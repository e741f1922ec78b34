// Pipes and gate helpers of the storage server: IPC gates that the server
// thread serves under a label, dataspaces of shared memory, and a table of
// pipes, each an IPC gate made for one client.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ipc_frame.h"
#include "l4host/l4.h"

namespace hhci {

constexpr unsigned kPipes = 50;
constexpr uint32_t kGateLabel = 0x1234;         // label of a freshly created gate
constexpr uint32_t kDataspaceSize = 0x4000;     // create_dataspace's 16 KB
constexpr uint32_t kPipeMessageHeader = 8;      // length word and second word

// A server object that keeps the capability of the gate it serves.
class Gate_server : public L4::Server_object {
 public:
  l4_cap_idx_t obj_cap() const { return cap_; }
  void set_obj_cap(l4_cap_idx_t cap) { cap_ = cap; }

 private:
  l4_cap_idx_t cap_ = L4_INVALID_CAP;
};

// One entry of the pipe table: four words of pipe information (the third
// the address of the pipe's message buffer, the fourth its size in bytes;
// nothing in the server attaches one) and the pipe's gate.
struct pipe_info {
  uint32_t info0;
  uint32_t info1;
  uintptr_t buffer;
  uint32_t buffer_size;
  l4_cap_idx_t gate;
};

// A pipe message as read from or written to a message buffer: its length
// (header included), its second word and its data.
struct pipe_message {
  uint32_t length;
  uint32_t word1;
  uint8_t* data;
};

// Marks every gate of the pipe table and the library's other capability
// words invalid (a start hook of the program).
void init_pipes();

// Creates the gate of pipe `pipeid` and binds it to the calling thread with
// `object` as label; the gate also goes to out->gate.  1; 0 for a pipe id
// outside the table (nothing is created then).
int create_pipe(unsigned pipeid, Gate_server* object, pipe_info* out);
// Deletes the gate of pipe `pipeid`.  1; 0 for a pipe id outside the table.
int delete_pipe(unsigned pipeid);
// Copies the entry.  1; 0 for a pipe id outside the table.
int get_pipe_info(unsigned pipeid, pipe_info* out);
// Reads the message in the pipe's buffer; returns `value`, or -1 when the pipe
// has no buffer or the buffer holds no whole message.
int read_pipe_message(unsigned pipeid, pipe_message* out, int value);
// Writes the message into the pipe's buffer; 0, or -1 when the pipe has no
// buffer or the message does not fit it.
int write_pipe_message(unsigned pipeid, const pipe_message* in);

// A new IPC gate in a free slot, bound to the calling thread with label
// 0x1234.  Always 0; *cap is the gate or the invalid capability.
int create_ipc_gate(l4_cap_idx_t* cap);
// Binds `gate` to the calling thread with the object's address as label.
// The gate (also kept as the object's capability), or the invalid
// capability on failure.
l4_cap_idx_t bind_gate(Gate_server* object, l4_cap_idx_t gate);
// Removes the gate from every space, deletes it and releases its slot.  0.
int delete_ipc_gate(l4_cap_idx_t gate);

// A 16 KB dataspace in a new slot, attached anywhere (4 KB aligned).  0, or 1
// on failure (the slot released).
int create_dataspace(l4_cap_idx_t* cap, void** addr);
// Allocates `size` bytes into slot `cap`.  0, or 1 (the slot released).
int alloc_dataspace(l4_cap_idx_t cap, uint32_t size);
// Attaches the whole dataspace anywhere (4 KB aligned).  0, or 1 (the slot
// released).
int get_dataspace_addr(l4_cap_idx_t cap, void** addr);
// Detaches the region and drops the capability (the memory stays).  0, or
// the detach's error.
long release_dataspace(l4_cap_idx_t cap, void* addr);
// Detaches the region, frees the memory and drops the capability.  0, or the
// detach's or the free's error.
long free_dataspace(l4_cap_idx_t cap, void* addr);

// The kernel's text for a result of -2000 minus an IPC error, or for another
// negative result.
const char* error_text(long result);

// For tests: the table's gate of a pipe, as the library holds it.
l4_cap_idx_t pipe_gate(unsigned pipeid);
// For tests and host layers: the message buffer of a pipe.
void set_pipe_buffer(unsigned pipeid, void* buffer, uint32_t size);

}  // namespace hhci
