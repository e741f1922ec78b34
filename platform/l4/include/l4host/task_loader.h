// Stand-in for the platform's task loader ("orv_task_loader").
//
// It runs as a task of its own and starts program images registered with
// the host kernel (program_register) as new tasks.  A request (label 0):
//   word 0 = 0, word 1 = length of the image name, the name's bytes from
//   byte 8, then one or two capability items: the quota gate, which becomes
//   the new program's memory allocator and parent, and optionally a
//   scheduler gate, which becomes its scheduler;
//   the caller posts receive windows for two capabilities.
// The reply (label 0) maps the new task and its main thread to the caller.
// An unknown image name answers -2 (no such program), a request without a
// name or without the quota gate -22.  The new program's initial capability
// table holds the stand-ins its image names (standins.h); everything else
// it finds through its memory allocator.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "l4host/host.h"

namespace l4host {

class TaskLoader {
 public:
  // Creates the loader's task and gate and starts its thread; returns once
  // the thread is receiving.
  TaskLoader();

  Task* task() const { return task_; }
  const ObjectRef& gate() const { return gate_; }

  // Adds the gate to a program's initial capability table as
  // "orv_task_loader".
  void connect(Task* client) const;

  struct Started {
    std::string image;
    Task* task = nullptr;
    bool with_scheduler = false;
    bool ended = false;
    int result = 0;
  };
  // The programs started so far, in order.
  std::vector<Started> started() const;
  // Waits (real time, bounded) until every started program's entry has
  // returned; false when one is still running after `real_ms`.
  bool wait_all_ended(unsigned real_ms = 10000) const;

  struct State;

 private:
  Task* task_ = nullptr;
  ObjectRef gate_;
  std::shared_ptr<State> state_;
};

}  // namespace l4host
