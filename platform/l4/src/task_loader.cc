// Stand-in for the platform's task loader (see the header).
#include "l4host/task_loader.h"

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "l4host/standins.h"

namespace l4host {

// Runs a loader service in its own task that starts registered programs on request by IPC. The
// constructor sets up task, gate and thread, and connect gives a client the gate. serve_loop
// receives requests, and load turns a valid one into a new task with its capabilities and running
// program, then returns the task and main thread as capabilities. The loader thread, the programs'
// end callbacks and host readers share this state under its mutex; entries are only appended, so
// an index stays valid.
struct TaskLoader::State {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<Started> started;
};

namespace {

constexpr uintptr_t kLoaderLabel = 0x40;

l4_msgtag_t reply_label(long label) { return l4_msgtag(label, 0, 0, 0); }

// Starts one program as asked in the message registers.
l4_msgtag_t load(const std::shared_ptr<TaskLoader::State>& st, Task* self, l4_msgtag_t req) {
  uint32_t* mr = l4_utcb_mr();
  unsigned words = l4_msgtag_words(req), items = l4_msgtag_items(req);
  if (words < 2 || mr[0] != 0) return reply_label(-22);
  uint32_t len = mr[1];
  // The sum is done in 64 bits because a length of 0xFFFFFFFF would wrap to 7 in 32. The 8 covers
  // the two words before the name, so a four-word message holds at most 8 name bytes.
  if (len == 0 || uint64_t(8) + len > uint64_t(words) * 4) return reply_label(-22);
  std::string name(reinterpret_cast<const char*>(mr) + 8, len);
  name = name.c_str();  // up to a terminator, if the caller sent one
  // Items start right after the data words, two registers each; a first register of 0 marks an
  // empty item.
  if (items < 1 || mr[words] == 0) return reply_label(-22);
  l4_cap_idx_t quota_sel = mr[words + 1] & ~0xFFFu;
  l4_cap_idx_t sched_sel = L4_INVALID_CAP;
  if (items >= 2 && mr[words + 2] != 0) sched_sel = mr[words + 3] & ~0xFFFu;

  const ProgramImage* found = program_find(name);
  if (!found) return reply_label(-2);
  ProgramImage image = *found;
  ObjectRef quota = task_object(self, quota_sel);
  if (!quota) return reply_label(-22);
  uint32_t quota_rights = task_cap_rights(self, quota_sel);

  Task* t = task_create(name);
  task_set_env_cap(t, EnvCap::MemAlloc, quota, quota_rights);
  task_set_env_cap(t, EnvCap::Parent, quota, quota_rights);
  bool with_sched = false;
  if (l4_is_valid_cap(sched_sel)) {
    // The scheduler is optional: if the selector names no object, the program starts without this
    // setting and the entry says so.
    if (ObjectRef sched = task_object(self, sched_sel)) {
      task_set_env_cap(t, EnvCap::Scheduler, sched, task_cap_rights(self, sched_sel));
      with_sched = true;
    }
  }
  standins::serve(t, image.caps);
  size_t index;
  {
    std::lock_guard<std::mutex> l(st->m);
    index = st->started.size();
    // The entry must exist before program_start, since the end callback writes to it. The callback
    // uses an index because later appends can move the vector's elements.
    st->started.push_back({name, t, with_sched, false, 0});
  }
  l4_cap_idx_t main_thread = program_start(t, image, [st, index](int rc) {
    std::lock_guard<std::mutex> l(st->m);
    st->started[index].ended = true;
    st->started[index].result = rc;
    st->cv.notify_all();
  });
  l4_cap_idx_t task_sel = task_map_object(self, task_object(t, 1u << L4_CAP_SHIFT));
  l4_cap_idx_t thread_sel = task_map_object(self, task_object(t, main_thread));
  // The reply has no data words, so its two items begin at mr[0].
  mr[0] = L4_ITEM_MAP;
  mr[1] = l4_obj_fpage(task_sel, 0, L4_CAP_RIGHTS_ALL);
  mr[2] = L4_ITEM_MAP;
  mr[3] = l4_obj_fpage(thread_sel, 0, L4_CAP_RIGHTS_ALL);
  return l4_msgtag(0, 0, 2, 0);
}

void serve_loop(std::shared_ptr<TaskLoader::State> st, Task* self) {
  l4_cap_idx_t rcv[2] = {l4re_util_cap_alloc(), l4re_util_cap_alloc()};
  // Names the two slots that receive a request's capabilities, quota first and scheduler second.
  // The same slots serve every request.
  auto post = [&] {
    uint32_t* br = l4_utcb_br();
    br[0] = 0;
    br[1] = rcv[0] | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP;
    br[2] = rcv[1] | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP;
    br[3] = 0;
  };
  uintptr_t label = 0;
  post();
  l4_msgtag_t tag = l4_ipc_wait(&label, L4_IPC_NEVER);
  for (;;) {
    if (l4_msgtag_has_error(tag)) {
      post();
      tag = l4_ipc_wait(&label, L4_IPC_NEVER);
      continue;
    }
    l4_msgtag_t reply =
        (label & ~uintptr_t(3)) == kLoaderLabel ? load(st, self, tag) : reply_label(-39);
    // Done before the reply, because that IPC also receives the next request.
    post();
    tag = l4_ipc_reply_and_wait(reply, &label, L4_IPC_NEVER);
  }
}

}  // namespace

TaskLoader::TaskLoader() : state_(std::make_shared<State>()) {
  task_ = task_create("orv_task_loader");
  gate_ = gate_create();
  // The thread gets copies of the state pointer and the task instead of this, so it does not
  // depend on the TaskLoader object's lifetime.
  auto st = state_;
  Task* self = task_;
  l4_cap_idx_t th = thread_start(task_, [st, self] { serve_loop(st, self); }, "task loader");
  gate_bind(gate_, task_, th, kLoaderLabel);
  wait_until_receiving(task_, th);
}

void TaskLoader::connect(Task* client) const {
  task_add_initial_cap(client, "orv_task_loader", gate_,
                       L4_CAP_RIGHT_S | L4_CAP_RIGHT_W | L4_CAP_RIGHT_R);
}

std::vector<TaskLoader::Started> TaskLoader::started() const {
  std::lock_guard<std::mutex> l(state_->m);
  return state_->started;
}

// The timeout is in real milliseconds, not virtual time. With nothing started it returns true at
// once, and programs started during the wait must end too.
bool TaskLoader::wait_all_ended(unsigned real_ms) const {
  std::unique_lock<std::mutex> l(state_->m);
  return state_->cv.wait_for(l, std::chrono::milliseconds(real_ms), [&] {
    for (auto& s : state_->started)
      if (!s.ended) return false;
    return true;
  });
}

}  // namespace l4host
