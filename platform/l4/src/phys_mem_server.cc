// Stand-in for the platform's physical-memory server (see the header).

#include "l4host/phys_mem_server.h"

#include <mutex>
#include <stdexcept>
#include <vector>

namespace l4host {

namespace {

// Runs a server thread that hands out views of physical memory through three IPC gates. The gate's
// label tells the thread which part a request is for, and serve then maps or unmaps a view and
// builds the reply. The views and the refusal counters live in a State shared between the thread
// and the PhysMemServer object, under State's own mutex. A client reaches a gate only after
// connect or connect_normal_world has put it into the client's initial capabilities.
constexpr uintptr_t kSecureLabel = 0x10;
constexpr uintptr_t kNormalLabel = 0x20;
constexpr uintptr_t kNormalPageLabel = 0x30;
constexpr uint32_t kSecureGranule = 4096;
constexpr uint32_t kNormalGranule = 1048576;

// Which gate a request came through: its part of physical memory and the
// granule its views are rounded to.
enum class Part { Secure, Normal, NormalPages };

struct View {
  Part part;
  uint32_t phys;
  uint32_t size;
  l4_cap_idx_t sel;
};

}  // namespace

struct PhysMemServer::State {
  std::mutex lock;
  std::vector<View> views;
  unsigned refuse_maps = 0;
  unsigned refuse_unmaps = 0;
};

namespace {

// Uses up one planned refusal; the caller must hold the state's lock.
bool take(unsigned& counter) {
  if (counter == 0) return false;
  --counter;
  return true;
}

// Answers one request in the calling thread's message registers; returns the
// reply tag.
l4_msgtag_t serve(PhysMemServer::State& st, Task* task, Part part, l4_msgtag_t req) {
  bool normal = part != Part::Secure;
  uint32_t* mr = l4_utcb_mr();
  if (l4_msgtag_words(req) < 4) return l4_msgtag(-38, 0, 0, 0);
  uint32_t op = mr[0], phys = mr[1], size = mr[2];
  std::lock_guard<std::mutex> g(st.lock);
  if (op == 0) {
    uint64_t base = normal ? kPhysNormalBase : kPhysBase;
    uint64_t limit = base + (normal ? kPhysNormalSize : kPhysSecureSize);
    uint64_t granule = part == Part::Normal ? kNormalGranule : kSecureGranule;
    // Rounds up to the part's granule: 0x1800 bytes become 0x2000 with 4 KiB granules and 0x100000
    // with 1 MiB. The 64-bit arithmetic keeps the limit check below from wrapping.
    uint64_t view_size = (uint64_t{size} + granule - 1) / granule * granule;
    // take comes first, so a planned refusal is used up even by a request that would fail anyway.
    // The address needs only 4 KiB alignment, for the 1 MiB part too.
    if (take(st.refuse_maps) || size == 0 || phys % kSecureGranule != 0 || phys < base ||
        phys + view_size > limit)
      return l4_msgtag(-22, 0, 0, 0);
    l4_cap_idx_t sel = task_map_object(task, phys_dataspace(phys, uint32_t(view_size)));
    // Records the size as requested, not as rounded, because an unmap request must repeat it
    // exactly.
    st.views.push_back(View{part, phys, size, sel});
    mr[0] = L4_ITEM_MAP;
    mr[1] = l4_obj_fpage(sel, 0, L4_CAP_RIGHTS_ALL);
    return l4_msgtag(0, 0, 1, 0);
  }
  if (op == 3) {
    if (take(st.refuse_unmaps)) return l4_msgtag(-22, 0, 0, 0);
    for (auto it = st.views.begin(); it != st.views.end(); ++it) {
      // The part must match as well, so a view made through one normal gate cannot be removed
      // through the other. Of several equal views, the oldest goes first.
      if (it->part == part && it->phys == phys && it->size == size) {
        l4_task_delete_cap(l4re_env()->task, it->sel);
        st.views.erase(it);
        return l4_msgtag(0, 0, 0, 0);
      }
    }
    return l4_msgtag(-22, 0, 0, 0);
  }
  return l4_msgtag(-38, 0, 0, 0);
}

}  // namespace

PhysMemServer::PhysMemServer() : state_(std::make_shared<State>()) {
  task_ = task_create("kXMemory");
  secure_gate_ = gate_create();
  normal_gate_ = gate_create();
  normal_page_gate_ = gate_create();
  l4_cap_idx_t secure_sel = task_map_object(task_, secure_gate_);
  l4_cap_idx_t normal_sel = task_map_object(task_, normal_gate_);
  l4_cap_idx_t page_sel = task_map_object(task_, normal_page_gate_);
  // The thread holds its own reference, so the state outlives this object if the thread does.
  std::shared_ptr<State> st = state_;
  Task* task = task_;
  thread_start(
      task_,
      [st, task, secure_sel, normal_sel, page_sel] {
        l4_ipc_gate_bind_thread(secure_sel, l4re_thread_self(), kSecureLabel);
        l4_ipc_gate_bind_thread(normal_sel, l4re_thread_self(), kNormalLabel);
        l4_ipc_gate_bind_thread(page_sel, l4re_thread_self(), kNormalPageLabel);
        uintptr_t label = 0;
        l4_msgtag_t tag = l4_ipc_wait(&label, L4_IPC_NEVER);
        for (;;) {
          // After an error there is no request to answer, so the thread goes back to a plain wait.
          if (l4_msgtag_has_error(tag)) {
            tag = l4_ipc_wait(&label, L4_IPC_NEVER);
            continue;
          }
          // Drops the low two bits of the received label; the label constants leave them zero.
          uintptr_t which = label & ~uintptr_t{3};
          l4_msgtag_t reply = l4_msgtag(-38, 0, 0, 0);
          if (which == kSecureLabel) reply = serve(*st, task, Part::Secure, tag);
          if (which == kNormalLabel) reply = serve(*st, task, Part::Normal, tag);
          if (which == kNormalPageLabel) reply = serve(*st, task, Part::NormalPages, tag);
          // The zero send timeout keeps a client that is not ready for its reply from blocking the
          // server.
          tag = l4_ipc_reply_and_wait(reply, &label, L4_IPC_SEND_TIMEOUT_0);
        }
      },
      "kXMemory");
  // Returns only once the thread is receiving, which it does after binding all three gates.
  if (!wait_until_receiving(task_, secure_sel))
    throw std::runtime_error("physical-memory server did not start");
}

void PhysMemServer::connect(Task* client) const {
  task_add_initial_cap(client, "memory_client", secure_gate_);
  task_add_initial_cap(client, "memory_client_ns", normal_gate_);
}

void PhysMemServer::connect_normal_world(Task* client) const {
  // Uses the same name that connect gives the secure gate, so a client takes part in either setup
  // with the same lookup.
  task_add_initial_cap(client, "memory_client", normal_page_gate_);
}

size_t PhysMemServer::views() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->views.size();
}

std::vector<std::pair<uint32_t, uint32_t>> PhysMemServer::view_list() const {
  std::lock_guard<std::mutex> g(state_->lock);
  std::vector<std::pair<uint32_t, uint32_t>> v;
  for (const View& w : state_->views) v.emplace_back(w.phys, w.size);
  return v;
}

void PhysMemServer::refuse_maps(unsigned n) {
  std::lock_guard<std::mutex> g(state_->lock);
  // Replaces what is left of an earlier count; it does not add to it.
  state_->refuse_maps = n;
}

void PhysMemServer::refuse_unmaps(unsigned n) {
  std::lock_guard<std::mutex> g(state_->lock);
  state_->refuse_unmaps = n;
}

}  // namespace l4host
