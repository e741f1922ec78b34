// Internal structures of the host kernel.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "l4host/host.h"
#include "l4host/l4.h"

namespace l4host::k {

constexpr uint64_t kNever = UINT64_MAX;

// The big kernel lock: every kernel structure below is guarded by it.
std::mutex& lock();

// ---- Blocking and virtual time ------------------------------------------
// A thread (or a host thread sleeping on the clock) that can block.  Kernel
// threads count as running while not blocked; when none runs in virtual
// mode, time jumps to the earliest deadline.
struct Waiter {
  std::condition_variable cv;
  bool blocked = false;
  bool woken = false;
  bool timed_out = false;
  bool counted = true;  // a kernel thread (counts towards "running")
  uint64_t deadline = kNever;
};
// Blocks `w` until wake() or the deadline (clock ns); returns false on a
// timeout.  Called with the kernel lock held in `l`.
bool block(std::unique_lock<std::mutex>& l, Waiter& w, uint64_t deadline);
void wake(Waiter& w);
// Deadline for a timeout in microseconds from now.
uint64_t deadline_us(uint32_t us);
// Kernel-thread accounting.
void thread_counted_start();
void thread_counted_end();
// A kernel thread that polls host state (test hooks) counts as blocked.
void uncounted_begin();
void uncounted_end();
// A polling thread that counts as blocked while it waits for `ready`
// (evaluated under the kernel lock).  Virtual time does not jump while a
// poller's condition already holds: the poller is about to go on.
void poll_begin(const std::function<bool()>* ready);
void poll_end(const std::function<bool()>* ready);
uint64_t now_locked();

// ---- Objects ----------------------------------------------------------------
enum class Kind {
  Task, Thread, Gate, Irq, Icu, Factory, Scheduler, Vm, MemAlloc, Dataspace, Rm, Semaphore, Log
};

struct Thread;

struct Object : std::enable_shared_from_this<Object> {
  virtual ~Object() = default;
  virtual Kind kind() const = 0;
  // Kernel-served objects answer a call on the caller's thread, without the
  // kernel lock; the reply is left in the caller's message registers.
  virtual l4_msgtag_t invoke(Thread& caller, l4_msgtag_t tag, uint32_t rights);
  bool deleted = false;
};

l4_msgtag_t label_tag(long label, unsigned words = 0);

// One capability of a task; mappings form a tree for revocation.
struct Cap {
  std::shared_ptr<Object> obj;
  uint32_t rights = 0;
  Cap* parent = nullptr;
  std::set<Cap*> children;
  Task* task = nullptr;
  uint32_t slot = 0;
};

struct Utcb {
  uint32_t mr[L4_UTCB_MRS] = {};
  uint32_t br[L4_UTCB_BRS] = {};
  unsigned error = 0;
};

struct Irq;

struct Thread : Object {
  Kind kind() const override { return Kind::Thread; }
  Task* task = nullptr;
  std::string name;
  Utcb utcb;
  Waiter w;
  bool exited = false;
  bool adopted = false;
  // Receive state.
  enum class Rcv { None, Open, Closed } rcv = Rcv::None;
  Object* partner = nullptr;  // closed wait: the thread or IRQ waited for
  std::deque<Thread*> sendq;   // senders waiting until this thread receives
  std::deque<Irq*> irqs;       // pending interrupts attached to this thread
  // While queued as a sender.
  Thread* send_dest = nullptr;
  l4_msgtag_t send_tag = 0;
  uintptr_t send_label = 0;
  bool send_is_call = false;
  bool send_done = false;
  // The last message received.
  uintptr_t rcv_label = 0;
  l4_msgtag_t rcv_tag = 0;
  Thread* reply_to = nullptr;  // caller waiting for this thread's reply
  unsigned abort_code = 0;     // set when the partner of a pending IPC ended
  unsigned prio = 0;
};

struct Gate : Object {
  Kind kind() const override { return Kind::Gate; }
  std::weak_ptr<Thread> bound;
  uintptr_t label = 0;
};

struct Irq : Object {
  Kind kind() const override { return Kind::Irq; }
  l4_msgtag_t invoke(Thread& caller, l4_msgtag_t tag, uint32_t rights) override;
  std::weak_ptr<Thread> attached;
  uintptr_t label = 0;
  unsigned pending = 0;
  bool queued = false;
};

struct Semaphore : Object {
  Kind kind() const override { return Kind::Semaphore; }
  l4_msgtag_t invoke(Thread& caller, l4_msgtag_t tag, uint32_t rights) override;
  unsigned value = 0;
  std::deque<Waiter*> waiters;
};

struct CapAllocator {
  std::mutex m;
  uint32_t base = 0;
  std::vector<uint8_t> used;
  uint32_t hint = 0;
};

struct Task : Object {
  Kind kind() const override { return Kind::Task; }
  l4_msgtag_t invoke(Thread& caller, l4_msgtag_t tag, uint32_t rights) override;
  std::string name;
  std::map<uint32_t, std::unique_ptr<Cap>> caps;
  std::vector<l4re_env_cap_entry_t> table;  // initial capability table
  uint32_t next_initial_slot = 0;
  uint32_t next_host_slot = 0;
  l4re_env_t env{};
  std::vector<std::shared_ptr<Thread>> threads;
  std::weak_ptr<Thread> main_thread;
  CapAllocator alloc;
  std::mutex storage_m;
  std::map<std::string, std::vector<uint64_t>> storage;
  std::mutex console_m;
  std::function<void(std::string_view)> console_sink;
  std::string console_text;
};

// Fixed slots of the environment capabilities.
constexpr uint32_t kSlotTask = 1, kSlotFactory = 2, kSlotLog = 3, kSlotScheduler = 4, kSlotRm = 5,
                   kSlotMemAlloc = 6, kSlotIcu = 7, kSlotParent = 8;
constexpr uint32_t kFirstInitialSlot = 0x10;   // initial capability table
constexpr uint32_t kFirstHostSlot = 0x80;      // thread caps and host-made caps
constexpr uint32_t kAllocBase = 0x400;         // the program's slot allocator
constexpr uint32_t kAllocSlots = 0x1000;
inline l4_cap_idx_t sel_of(uint32_t slot) { return slot << L4_CAP_SHIFT; }

// The calling thread's kernel thread (null for a plain host thread).
Thread* current();
Thread& current_or_die();

// Capability space operations (kernel lock held).
Cap* cap_lookup(Task* t, l4_cap_idx_t sel);
Cap* cap_insert(Task* t, uint32_t slot, std::shared_ptr<Object> obj, uint32_t rights,
                Cap* parent);
void cap_remove(Cap* c);            // removes it and everything derived from it
void cap_revoke_children(Cap* c);   // removes only what was derived from it

// Fault injection (kernel lock not needed).
bool fault_take(Fault f, unsigned* code = nullptr);

// Objects of other modules.
std::shared_ptr<Object> make_factory();
std::shared_ptr<Object> make_scheduler();
std::shared_ptr<Object> make_log();
std::shared_ptr<Object> make_icu();
std::shared_ptr<Object> make_vm();
std::shared_ptr<Object> make_mem_alloc();
std::shared_ptr<Object> make_rm();

// Delivers an interrupt to the thread it is attached to (kernel lock held).
bool irq_deliver(Irq& q);

// Thread creation for the host API and the pthread wrapper.
std::shared_ptr<Thread> thread_new(Task* t, const std::string& name);
void thread_enter(Thread* th);  // binds the calling host thread
void thread_leave(Thread* th);

// Raw IPC entry used by the accessors.
enum class Op { Call, Send, Wait, Receive, ReplyWait, SendWait };
l4_msgtag_t ipc(Op op, l4_cap_idx_t dest, l4_msgtag_t tag, uintptr_t* label, l4_timeout_t to);

// The attach window of the region manager (memory.cc).
void memory_reset();

}  // namespace l4host::k
