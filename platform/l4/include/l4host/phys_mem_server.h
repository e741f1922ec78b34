// Stand-in for the platform's physical-memory server.
//
// It runs as a task of its own and serves two gates: the secure one (given
// to programs as "memory_client") hands out views of the secure range of
// physical memory, the normal-world one ("memory_client_ns") views of the
// normal-world range.  Requests are four words:
//   map   {0, phys, size, flags}: label 0 and a map item of a dataspace that
//         covers [phys, phys + size rounded up to 4 KB (secure) or 1 MB
//         (normal world)); phys must be 4 KB aligned and the range must lie
//         in the gate's part of physical memory, else -22;
//   unmap {3, phys, size, flags}: releases one view handed out for the same
//         phys and size: label 0, or -22 when there is none.
// A third gate serves the normal-world range in 4 KB views: a program that
// may reach only normal-world memory gets it as its "memory_client"
// (connect_normal_world), so that a secure address fails to map there.
// Other opcodes answer -38.  Tests write into physical memory directly
// through phys_view().
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "l4host/host.h"

namespace l4host {

class PhysMemServer {
 public:
  // Creates the server's task and gates and starts its thread; returns once
  // the thread is receiving.
  PhysMemServer();

  Task* task() const { return task_; }
  const ObjectRef& secure_gate() const { return secure_gate_; }
  const ObjectRef& normal_gate() const { return normal_gate_; }

  // Adds both gates to a program's initial capability table.
  void connect(Task* client) const;
  // Adds the normal-world gate with 4 KB views as "memory_client".
  void connect_normal_world(Task* client) const;
  const ObjectRef& normal_page_gate() const { return normal_page_gate_; }

  // Views handed out and not yet released.
  size_t views() const;
  // {phys, size} of every view still out, as it was asked for.
  std::vector<std::pair<uint32_t, uint32_t>> view_list() const;

  // Test switches: refuse the next `n` map or unmap requests with -22.
  void refuse_maps(unsigned n);
  void refuse_unmaps(unsigned n);

  struct State;

 private:
  Task* task_ = nullptr;
  ObjectRef secure_gate_;
  ObjectRef normal_gate_;
  ObjectRef normal_page_gate_;
  std::shared_ptr<State> state_;
};

}  // namespace l4host
