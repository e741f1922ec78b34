// Tasks, capability spaces, threads and IPC of the host kernel.
#include "kernel.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "l4host/clock.h"

namespace l4host::k {
namespace {

// Simulates a microkernel inside one process: every object is reached through a numbered
// capability slot of a task, and messages are copied directly between the register blocks of two
// threads. The C wrappers near the end load message registers and call ipc(), which resolves the
// selector under the kernel lock. Gates and threads go through send_phase() and receive_phase(),
// while other objects run invoke() on the caller's own thread with the lock released. A host
// thread must be tied to a Thread by thread_enter() before it makes kernel calls, and
// thread_leave() must undo that so waiting peers and virtual time can go on.
thread_local Thread* t_cur = nullptr;

// A reset moves tasks to the graveyard instead of freeing them, because threads hold plain Task
// pointers and may still be running. Registered programs are left in place by a reset.
struct Registry {
  std::vector<std::shared_ptr<Task>> tasks;
  std::vector<std::shared_ptr<Task>> graveyard;  // tasks of earlier resets
  std::map<std::string, ProgramImage> programs;
};
Registry& reg() {
  // Allocated once and not freed, so threads that are still running while the process exits can
  // keep using it.
  static Registry* r = new Registry();
  return *r;
}

// Fault injection counters.
std::mutex g_fault_m;
// One countdown per Fault value, indexed by its integer value and guarded by g_fault_m. A new
// Fault value needs room here.
unsigned g_faults[6] = {};
unsigned g_fault_ipc_code = L4_IPC_SECANCELED;

std::atomic<bool> g_scribble{false};
std::atomic<uint8_t> g_kip_log_level{kDefaultKipLogLevel};
std::atomic<int> g_console_fd{1};

// write() may accept just part of the text, hence the loop. An error or a zero result ends it and
// drops the rest.
void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

// The returned tag carries just the error flag. The reason sits in the thread's UTCB and has to be
// read before the next ipc() call, which resets it to 0.
l4_msgtag_t ipc_error(Thread& self, unsigned code) {
  self.utcb.error = code;
  return l4_msgtag(0, 0, 0, L4_MSGTAG_ERROR >> 12);
}

// Clears the registers behind a message so that the receiver does not take leftovers of an earlier
// one for data.
void zero_tail(Thread& r, unsigned used) {
  for (unsigned i = used; i < L4_UTCB_MRS; ++i) r.utcb.mr[i] = 0;
}

// Finds a capability of `t` that refers to `obj` (for local names).
Cap* find_local(Task* t, Object* obj) {
  // A linear search under the kernel lock; the first live match wins, whatever rights that
  // capability has.
  for (auto& [slot, c] : t->caps)
    if (c->obj.get() == obj && !obj->deleted) return c.get();
  return nullptr;
}

}  // namespace

bool memory_map_fpage(Thread& s, Thread& r, uint32_t send_w0, uint32_t send_fp, uint32_t rcv_fp);

// ---- Objects ------------------------------------------------------------------

l4_msgtag_t label_tag(long label, unsigned words) { return l4_msgtag(label, words, 0, 0); }

// The default for objects without a protocol of their own; it is the same label the other objects
// give for a protocol they do not serve.
l4_msgtag_t Object::invoke(Thread&, l4_msgtag_t, uint32_t) { return label_tag(-39); }

Thread* current() { return t_cur; }

// Kernel calls work on the caller's UTCB and capability table. A thread without a task has
// neither, so the process stops here instead of following a null pointer.
Thread& current_or_die() {
  if (!t_cur) {
    fprintf(stderr, "l4host: kernel call from a thread that belongs to no task\n");
    abort();
  }
  return *t_cur;
}

// Uses up one planned failure per call: after a count of 2 the first two calls return true and the
// third returns false. `code` is written only when the result is true.
bool fault_take(Fault f, unsigned* code) {
  std::lock_guard<std::mutex> l(g_fault_m);
  unsigned& n = g_faults[int(f)];
  if (n == 0) return false;
  --n;
  if (code) *code = g_fault_ipc_code;
  return true;
}

// ---- Capability spaces -------------------------------------------------------------

Cap* cap_lookup(Task* t, l4_cap_idx_t sel) {
  // A deleted object counts as missing, so setting its flag disables every selector to it in all
  // tasks at once. The returned pointer is good only while the kernel lock is held, since a
  // removal frees the record.
  if (!t || (sel & L4_INVALID_CAP_BIT)) return nullptr;
  auto it = t->caps.find(sel >> L4_CAP_SHIFT);
  if (it == t->caps.end() || !it->second->obj || it->second->obj->deleted) return nullptr;
  return it->second.get();
}

Cap* cap_insert(Task* t, uint32_t slot, std::shared_ptr<Object> obj, uint32_t rights,
                Cap* parent) {
  // An occupied slot is emptied first, and that also removes everything derived from its old
  // capability. The parent must therefore not be the occupant or hang below it.
  auto it = t->caps.find(slot);
  if (it != t->caps.end()) cap_remove(it->second.get());
  auto c = std::make_unique<Cap>();
  c->obj = std::move(obj);
  c->rights = rights & L4_CAP_RIGHTS_ALL;
  c->parent = parent;
  c->task = t;
  c->slot = slot;
  Cap* raw = c.get();
  if (parent) parent->children.insert(raw);
  t->caps[slot] = std::move(c);
  return raw;
}

// Works on a copy of the set, because each cap_remove() erases the child from the set being
// walked.
void cap_revoke_children(Cap* c) {
  std::vector<Cap*> kids(c->children.begin(), c->children.end());
  for (Cap* k : kids) cap_remove(k);
}

// Removes the derivation tree from the leaves up, across all tasks it reaches. The kernel lock
// must be held.
void cap_remove(Cap* c) {
  cap_revoke_children(c);
  if (c->parent) c->parent->children.erase(c);
  // Whatever was derived from it is gone; the record itself goes with its slot.
  Task* t = c->task;
  // This frees `c` itself and drops its reference to the object, so nothing may touch `c`
  // afterwards.
  t->caps.erase(c->slot);
}

// ---- Threads -----------------------------------------------------------------------

std::shared_ptr<Thread> thread_new(Task* t, const std::string& name) {
  // Registers a thread before its host thread exists: it gets a capability in the host slot range
  // and counts as running at once, so virtual time cannot jump before it starts. Each call needs a
  // matching thread_leave(). The first thread of a task becomes its main thread.
  auto th = std::make_shared<Thread>();
  th->task = t;
  th->name = name;
  std::lock_guard<std::mutex> l(lock());
  uint32_t slot = t->next_host_slot++;
  cap_insert(t, slot, th, L4_CAP_RIGHTS_ALL, nullptr);
  t->threads.push_back(th);
  if (!t->main_thread.lock()) {
    t->main_thread = th;
    t->env.main_thread = sel_of(slot);
  }
  thread_counted_start();
  return th;
}

void thread_enter(Thread* th) { t_cur = th; }

void thread_leave(Thread* th) {
  std::lock_guard<std::mutex> l(lock());
  // Set under the lock before the peers are woken, so that later senders find the thread gone and
  // get an error instead of queueing.
  th->exited = true;
  // Senders queued for this thread and a caller waiting for its reply get
  // an error instead of waiting for ever.
  for (Thread* s : th->sendq) {
    // The sender is still asleep in send_phase(). It finds send_done false after waking and
    // reports this code instead of a timeout.
    s->send_dest = nullptr;
    s->abort_code = L4_IPC_SECANCELED;
    wake(s->w);
  }
  th->sendq.clear();
  if (Thread* c = th->reply_to) {
    // The caller may have timed out and started another IPC since, so it is woken only if it still
    // waits for this very thread.
    if (c->rcv == Thread::Rcv::Closed && c->partner == th) {
      c->abort_code = L4_IPC_RECANCELED;
      wake(c->w);
    }
    th->reply_to = nullptr;
  }
  // The count drops after the peers were woken. If they had not been counted as running yet,
  // virtual time could jump past them.
  thread_counted_end();
  // pthread_create() also calls this for a thread that failed to start; the calling thread then
  // keeps its own identity.
  if (t_cur == th) t_cur = nullptr;
}

// Searches the thread's own task, so the selector has meaning only there. The caller holds the
// kernel lock.
static l4_cap_idx_t thread_sel(Thread* th) {
  for (auto& [slot, c] : th->task->caps)
    if (c->obj.get() == th) return sel_of(slot);
  return L4_INVALID_CAP;
}

// ---- IPC ----------------------------------------------------------------------------

// Copies a message from `s` to `r`: untyped words, then typed items mapped
// into the receive windows that `r` posted in its buffer registers.
void transfer(Thread& s, Thread& r, l4_msgtag_t tag, uintptr_t label) {
  // Lengths come from the sender's tag and are cut to the register block. An item takes two
  // registers: with a block of 63, a message of 60 words and 3 items keeps (63 - 60) / 2 = 1 item.
  unsigned words = l4_msgtag_words(tag);
  unsigned items = l4_msgtag_items(tag);
  if (words > L4_UTCB_MRS) words = L4_UTCB_MRS;
  if (words + 2 * items > L4_UTCB_MRS) items = (L4_UTCB_MRS - words) / 2;
  memcpy(r.utcb.mr, s.utcb.mr, words * 4);
  // Buffer register 0 holds no receive item, so the windows start at 1. A single-capability item
  // uses one register, any other kind uses two.
  unsigned bri = 1;
  for (unsigned i = 0; i < items; ++i) {
    uint32_t w0 = s.utcb.mr[words + 2 * i];
    uint32_t fp = s.utcb.mr[words + 2 * i + 1];
    uint32_t& o0 = r.utcb.mr[words + 2 * i];
    uint32_t& o1 = r.utcb.mr[words + 2 * i + 1];
    // Zero marks an item that was not delivered. Each `continue` below leaves it that way, so a
    // failed item does not fail the whole message.
    o0 = 0;
    o1 = 0;
    // An empty item is skipped before the receiver's buffers are read and so uses up no window.
    if (!(w0 & L4_ITEM_MAP)) continue;
    // The next receive item of the receiver.
    if (bri >= L4_UTCB_BRS) continue;
    uint32_t b = r.utcb.br[bri];
    // The index does not advance here, so once the receiver has no valid window at this position
    // the remaining items fail too.
    if (!(b & L4_ITEM_MAP)) continue;
    uint32_t window;
    bool local_ok = (b & L4_RCV_ITEM_LOCAL_ID) != 0;
    if (b & L4_RCV_ITEM_SINGLE_CAP) {
      // Rebuilds an object flexpage from the selector in the buffer item, so that both window
      // forms look alike from here on.
      window = l4_obj_fpage(b, 0, L4_CAP_RIGHTS_ALL);
      bri += 1;
    } else {
      if (bri + 1 >= L4_UTCB_BRS) continue;
      window = r.utcb.br[bri + 1];
      bri += 2;
    }
    if (l4_fpage_type(fp) == L4_FPAGE_TYPE_MEMORY) {
      if (memory_map_fpage(s, r, w0, fp, window)) {
        o0 = L4_ITEM_MAP;
        o1 = window;
      }
      continue;
    }
    if (l4_fpage_type(fp) != L4_FPAGE_TYPE_OBJECT || l4_fpage_type(window) != L4_FPAGE_TYPE_OBJECT)
      continue;
    // The low 12 bits of the flexpage are not part of the selector and must go before the lookup.
    Cap* src = cap_lookup(s.task, fp & ~0xFFFu);
    if (!src) continue;
    if (local_ok) {
      // The receiver asked for a local name and already has this object, so it gets its existing
      // selector. Nothing is put in the posted window, although that window is used up.
      if (Cap* mine = find_local(r.task, src->obj.get())) {
        o0 = L4_ITEM_MAP | L4_RCV_ITEM_IS_LOCAL;
        o1 = sel_of(mine->slot);
        continue;
      }
    }
    // The receiver gets the rights that both the sender holds and the item offers, so passing a
    // capability on cannot add rights.
    uint32_t rights = src->rights & l4_fpage_rights(fp);
    uint32_t slot = window >> L4_CAP_SHIFT;
    // A reference of its own keeps the object alive when a grant erases the source record below.
    auto obj = src->obj;
    Cap* parent = src;
    bool grant = (w0 & L4_MAP_ITEM_GRANT) != 0;
    // A granted capability takes the source's place in the derivation tree, while a mapped one
    // hangs below the source and disappears when the source is revoked.
    if (grant) parent = src->parent;
    if (grant) {
      // The sender gives its capability away: what hung below it moves along.
      Cap* moved = cap_insert(r.task, slot, obj, rights, parent);
      // The children must point at the new record before the source is erased, or their parent
      // pointers would dangle. The copy is needed because the loop empties the set it came from.
      std::vector<Cap*> kids(src->children.begin(), src->children.end());
      for (Cap* k : kids) {
        src->children.erase(k);
        k->parent = moved;
        moved->children.insert(k);
      }
      if (src->parent) src->parent->children.erase(src);
      src->parent = nullptr;
      // Erased directly instead of through cap_remove(), since the links to parent and children
      // have been moved or cut by hand above.
      s.task->caps.erase(src->slot);
    } else if (!(src->task == r.task && src->slot == slot)) {
      // Skipped when source and target are the same slot: cap_insert() would first remove the very
      // capability that is being mapped.
      cap_insert(r.task, slot, obj, rights, parent);
    }
    o0 = L4_ITEM_MAP;
    // Tells the receiver where the capability landed and which rights came with it.
    o1 = l4_obj_fpage(sel_of(slot), 0, rights);
  }
  zero_tail(r, words + 2 * items);
  r.rcv_label = label;
  r.rcv_tag = l4_msgtag(l4_msgtag_label(tag), words, items, 0);
}

namespace {

bool is_receiving(Thread& r) { return r.rcv != Thread::Rcv::None; }

// Delivers a pending interrupt to `r` if it waits for one.
bool take_irq(Thread& r) {
  // A closed wait accepts just the interrupt it names; others stay in the queue for a later
  // receive.
  for (auto it = r.irqs.begin(); it != r.irqs.end(); ++it) {
    Irq* q = *it;
    if (r.rcv == Thread::Rcv::Closed && r.partner != q) continue;
    r.rcv_label = q->label;
    r.rcv_tag = label_tag(L4_PROTO_IRQ);
    zero_tail(r, 0);
    // Triggers are counted, not merged. After three triggers on a busy thread, three receives
    // return this interrupt, and the third takes it off the queue.
    if (--q->pending == 0) {
      q->queued = false;
      r.irqs.erase(it);
    }
    return true;
  }
  return false;
}

// Wakes the attached thread directly when it waits for this interrupt, otherwise counts the
// trigger as pending. With no live thread attached it returns false and the trigger is not
// remembered.
bool deliver_irq_locked(Irq& q) {
  auto t = q.attached.lock();
  if (!t || t->exited) return false;
  if (is_receiving(*t) && (t->rcv == Thread::Rcv::Open || t->partner == &q)) {
    t->rcv_label = q.label;
    t->rcv_tag = label_tag(L4_PROTO_IRQ);
    zero_tail(*t, 0);
    // Going back to None is how receive_phase() learns that a message arrived; without it the
    // woken thread would report a timeout.
    t->rcv = Thread::Rcv::None;
    wake(t->w);
    return true;
  }
  ++q.pending;
  // The flag keeps an interrupt in the thread's queue once, however many triggers are pending.
  if (!q.queued) {
    t->irqs.push_back(&q);
    q.queued = true;
  }
  return true;
}

// The send phase: hands the message over at once when `r` waits for it,
// else queues the sender until `r` receives or the send timeout passes.
bool send_phase(std::unique_lock<std::mutex>& l, Thread& self, Thread& r, l4_msgtag_t tag,
                uintptr_t label, bool is_call, uint32_t snd_us) {
  // A receiver in an open wait takes anyone; one in a closed wait takes only its named partner.
  if (is_receiving(r) && (r.rcv == Thread::Rcv::Open || r.partner == &self)) {
    transfer(self, r, tag, label);
    r.rcv = Thread::Rcv::None;
    // The caller starts waiting for its reply under the same hold of the lock, so the receiver
    // cannot answer before the caller is ready for it.
    if (is_call) {
      self.rcv = Thread::Rcv::Closed;
      self.partner = &r;
      r.reply_to = &self;
    }
    wake(r.w);
    return true;
  }
  // A zero send timeout means that the receiver must be waiting already.
  if (snd_us == 0) {
    self.utcb.error = L4_IPC_SETIMEOUT;
    return false;
  }
  // Just the tag and label are saved. The message stays in the sender's UTCB, which is stable
  // while the sender sleeps, and the receiver copies it from there.
  self.send_dest = &r;
  self.send_tag = tag;
  self.send_label = label;
  self.send_is_call = is_call;
  self.send_done = false;
  r.sendq.push_back(&self);
  block(l, self.w, deadline_us(snd_us));
  // Checked before the timeout: if the message was taken just as the time ran out, the send still
  // counts as done.
  if (self.send_done) return true;
  // A timed-out sender has to leave the queue, or the receiver would later pick up a message that
  // was reported as failed. After an abort the queue has been cleared and nothing is found.
  auto it = std::find(r.sendq.begin(), r.sendq.end(), &self);
  if (it != r.sendq.end()) r.sendq.erase(it);
  self.send_dest = nullptr;
  self.utcb.error = self.abort_code ? self.abort_code : L4_IPC_SETIMEOUT;
  self.abort_code = 0;
  return false;
}

// The receive phase: takes a queued sender or a pending interrupt at once,
// else waits until one arrives or the receive timeout passes.
l4_msgtag_t receive_phase(std::unique_lock<std::mutex>& l, Thread& self, Thread::Rcv mode,
                          Object* partner, uint32_t rcv_us, uintptr_t* label) {
  // A call's reply may already have arrived while the caller was queued.
  if (mode == Thread::Rcv::Closed && self.rcv == Thread::Rcv::None && self.partner == partner &&
      partner && partner->kind() == Kind::Thread && self.send_done) {
    // This happens when a queued call is answered before its thread gets the lock back: the reply
    // is already in the UTCB, and waiting now would miss it.
    self.send_done = false;
    if (label) *label = self.rcv_label;
    return self.rcv_tag;
  }
  self.rcv = mode;
  self.partner = partner;
  // Pending interrupts go before queued senders.
  if (take_irq(self)) {
    self.rcv = Thread::Rcv::None;
    if (label) *label = self.rcv_label;
    return self.rcv_tag;
  }
  for (auto it = self.sendq.begin(); it != self.sendq.end(); ++it) {
    Thread* s = *it;
    // Senders a closed wait does not want keep their place in the queue, which is otherwise served
    // in order of arrival.
    if (mode == Thread::Rcv::Closed && s != partner) continue;
    self.sendq.erase(it);
    transfer(*s, self, s->send_tag, s->send_label);
    s->send_dest = nullptr;
    if (s->send_is_call) {
      // The caller is still asleep in send_phase(). Setting its closed wait from here lets this
      // thread reply even before the caller has run again.
      s->rcv = Thread::Rcv::Closed;
      s->partner = &self;
      self.reply_to = s;
    }
    s->send_done = true;
    wake(s->w);
    self.rcv = Thread::Rcv::None;
    if (label) *label = self.rcv_label;
    return self.rcv_tag;
  }
  // A zero receive timeout polls: what was queued has been looked at above, and nothing is waited
  // for.
  if (rcv_us == 0) {
    self.rcv = Thread::Rcv::None;
    return ipc_error(self, L4_IPC_RETIMEOUT);
  }
  // The partner of a closed wait may have ended already.
  if (!self.abort_code && partner && partner->kind() == Kind::Thread &&
      static_cast<Thread*>(partner)->exited)
    self.abort_code = L4_IPC_RECANCELED;
  if (!self.abort_code) block(l, self.w, deadline_us(rcv_us));
  // The state decides, not the result of block(). A message delivered between the timeout and this
  // thread getting the lock back still counts as received.
  if (self.rcv == Thread::Rcv::None) {
    if (label) *label = self.rcv_label;
    return self.rcv_tag;
  }
  self.rcv = Thread::Rcv::None;
  self.partner = nullptr;
  unsigned code = self.abort_code ? self.abort_code : L4_IPC_RETIMEOUT;
  self.abort_code = 0;
  return ipc_error(self, code);
}

}  // namespace

bool irq_deliver(Irq& q) { return deliver_irq_locked(q); }

// One entry for all IPC operations. The destination is resolved first, then the send phase runs,
// then the receive phase, all under one lock that is released while the thread blocks.
l4_msgtag_t ipc(Op op, l4_cap_idx_t dest, l4_msgtag_t tag, uintptr_t* label, l4_timeout_t to) {
  Thread& self = current_or_die();
  std::unique_lock<std::mutex> l(lock());
  self.utcb.error = 0;
  // Both may be left over from an earlier IPC, and receive_phase() would take an old send_done for
  // a reply that has arrived.
  self.send_done = false;
  self.abort_code = 0;
  Thread* target = nullptr;
  uintptr_t send_label = 0;
  if (op == Op::Call || op == Op::Send || op == Op::SendWait || op == Op::Receive) {
    Cap* c = cap_lookup(self.task, dest);
    if (!c) return ipc_error(self, L4_IPC_ENOT_EXISTENT);
    // Holds the object while the lock is dropped below, when another thread may remove the
    // capability.
    std::shared_ptr<Object> obj = c->obj;
    switch (obj->kind()) {
      case Kind::Gate: {
        // A gate is only a way to send; waiting for one particular partner needs a thread or an
        // interrupt.
        if (op == Op::Receive) return ipc_error(self, L4_IPC_ENOT_EXISTENT);
        auto* g = static_cast<Gate*>(obj.get());
        auto b = g->bound.lock();
        if (!b || b->exited) return ipc_error(self, L4_IPC_ENOT_EXISTENT);
        target = b.get();
        // The low two bits carry rights of the sender's capability: label 0x40 with both bits set
        // arrives as 0x43. A server that wants to tell them apart must keep these bits of its
        // label clear.
        send_label = g->label | (c->rights & 3u);
        break;
      }
      case Kind::Thread:
        target = static_cast<Thread*>(obj.get());
        if (target->exited) return ipc_error(self, L4_IPC_ENOT_EXISTENT);
        break;
      default: {
        if (op == Op::Receive) {
          if (obj->kind() != Kind::Irq) return ipc_error(self, L4_IPC_ENOT_EXISTENT);
          return receive_phase(l, self, Thread::Rcv::Closed, obj.get(), to.rcv_us, label);
        }
        // A kernel-served object answers on the caller's thread.
        uint32_t rights = c->rights;
        // invoke() takes the kernel lock itself, and the mutex is not recursive. The rights were
        // copied first because the capability record may be gone once the lock is free.
        l.unlock();
        l4_msgtag_t r = obj->invoke(self, tag, rights);
        // The answer lies in the caller's own registers, over its request, so what remains of the
        // request behind it is cleared.
        if (!l4_msgtag_has_error(r)) zero_tail(self, l4_msgtag_words(r) + 2 * l4_msgtag_items(r));
        if (label) *label = 0;
        return r;
      }
    }
    if (op != Op::Receive) {
      unsigned code;
      // Injected IPC failures hit messages to threads and gates with a valid destination.
      // Kernel-served objects returned above and use up no count.
      if (fault_take(Fault::Ipc, &code)) return ipc_error(self, code);
      // A thread cannot be sending and receiving at once, so a message to itself would not
      // complete.
      if (target == &self) return ipc_error(self, L4_IPC_ENOT_EXISTENT);
      if (!send_phase(l, self, *target, tag, send_label, op == Op::Call, to.snd_us))
        return ipc_error(self, self.utcb.error);
      if (op == Op::Send) return l4_msgtag(0, 0, 0, 0);
    }
  }
  switch (op) {
    case Op::Call:
      // The reply is awaited from the thread behind the gate, since that is what the receiver's
      // reply_to mechanism matches.
      return receive_phase(l, self, Thread::Rcv::Closed, target, to.rcv_us, label);
    case Op::Receive:
      return receive_phase(l, self, Thread::Rcv::Closed, target, to.rcv_us, label);
    case Op::ReplyWait: {
      Thread* caller = self.reply_to;
      self.reply_to = nullptr;
      // If the caller timed out or moved on, the reply is dropped without an error and the server
      // goes on to its next wait.
      if (caller && caller->rcv == Thread::Rcv::Closed && caller->partner == &self) {
        transfer(self, *caller, tag, 0);
        caller->rcv = Thread::Rcv::None;
        // A caller that was queued may not have reached its receive phase yet; this flag tells it
        // that the reply is there.
        caller->send_done = true;
        wake(caller->w);
      }
      return receive_phase(l, self, Thread::Rcv::Open, nullptr, to.rcv_us, label);
    }
    default:
      return receive_phase(l, self, Thread::Rcv::Open, nullptr, to.rcv_us, label);
  }
}

// ---- Kernel objects ---------------------------------------------------------------

l4_msgtag_t Irq::invoke(Thread& caller, l4_msgtag_t tag, uint32_t) {
  if (l4_msgtag_label(tag) != L4_PROTO_IRQ) return label_tag(-39);
  uint32_t* mr = caller.utcb.mr;
  std::lock_guard<std::mutex> l(lock());
  switch (mr[0]) {
    case 0: {  // attach {0, label low, label high, thread}
      Cap* c = cap_lookup(caller.task, mr[3]);
      if (!c || c->obj->kind() != Kind::Thread) return label_tag(-22);
      attached = std::static_pointer_cast<Thread>(c->obj);
      // Two shifts by 16 instead of one by 32, which would be undefined where uintptr_t has 32
      // bits.
      label = uintptr_t(mr[1]) | (uintptr_t(mr[2]) << 16 << 16);
      pending = 0;
      queued = false;
      return label_tag(0);
    }
    case 1:  // trigger
      // The result is ignored: a trigger answers 0 even if no thread is attached to receive it.
      deliver_irq_locked(*this);
      return label_tag(0);
    case 2:  // detach
      if (auto t = attached.lock()) {
        auto it = std::find(t->irqs.begin(), t->irqs.end(), this);
        // The thread's queue holds a plain pointer to this object, so it must be taken out when
        // the two part.
        if (it != t->irqs.end()) t->irqs.erase(it);
      }
      attached.reset();
      pending = 0;
      queued = false;
      return label_tag(0);
    default:
      return label_tag(-38);
  }
}

l4_msgtag_t Semaphore::invoke(Thread& caller, l4_msgtag_t tag, uint32_t) {
  if (l4_msgtag_label(tag) != L4_PROTO_SEMAPHORE) return label_tag(-39);
  uint32_t* mr = caller.utcb.mr;
  std::unique_lock<std::mutex> l(lock());
  if (mr[0] == 0) {  // post
    while (!waiters.empty()) {
      // A post passes its unit straight to a waiter and leaves `value` alone, so no other thread
      // can take it first. Waiters that have already been woken, for example by a timeout, are
      // passed over, or the unit would be lost.
      Waiter* w = waiters.front();
      waiters.pop_front();
      if (w->blocked && !w->woken) {
        wake(*w);
        return label_tag(0);
      }
    }
    ++value;
    return label_tag(0);
  }
  if (mr[0] == 1) {  // wait {1, timeout in microseconds}
    if (value > 0) {
      --value;
      return label_tag(0);
    }
    // Zero makes this a try: no waiting when the value is 0.
    if (mr[1] == 0) return label_tag(-110);
    waiters.push_back(&caller.w);
    if (block(l, caller.w, deadline_us(mr[1]))) return label_tag(0);
    // After a timeout the entry must go, because it points at this thread's waiter, which later
    // blocks for other reasons.
    auto it = std::find(waiters.begin(), waiters.end(), &caller.w);
    if (it != waiters.end()) waiters.erase(it);
    return label_tag(-110);
  }
  return label_tag(-38);
}

// Task protocol: map, unmap, capability check.
l4_msgtag_t Task::invoke(Thread& caller, l4_msgtag_t tag, uint32_t) {
  if (l4_msgtag_label(tag) != L4_PROTO_TASK) return label_tag(-39);
  uint32_t* mr = caller.utcb.mr;
  std::lock_guard<std::mutex> l(lock());
  switch (mr[0]) {
    case 0: {  // map {0, source flexpage of the caller, destination base}
      uint32_t fp = mr[1];
      // The order is a power of two: order 3 covers 8 slots. It is capped at 10, or 1024 slots.
      unsigned n = 1u << std::min(l4_fpage_order(fp), 10u);
      for (unsigned i = 0; i < n; ++i) {
        Cap* src = cap_lookup(caller.task, (fp & ~0xFFFu) + sel_of(i));
        // Empty source slots are skipped, and the request still answers 0.
        if (!src) continue;
        cap_insert(this, (mr[2] >> L4_CAP_SHIFT) + i, src->obj, src->rights & l4_fpage_rights(fp),
                   src);
      }
      return label_tag(0);
    }
    case 1: {  // unmap {1, flags, flexpage}: revoke what was derived, maybe more
      uint32_t flags = mr[1], fp = mr[2];
      unsigned n = 1u << std::min(l4_fpage_order(fp), 10u);
      for (unsigned i = 0; i < n; ++i) {
        Cap* c = cap_lookup(this, (fp & ~0xFFFu) + sel_of(i));
        if (!c) continue;
        // Marks the object dead for every holder, which needs the delete right on this capability.
        // Without that right the request goes on and removes or revokes as usual.
        if ((flags & L4_FP_DELETE_OBJ) && (c->rights & L4_CAP_RIGHT_D)) c->obj->deleted = true;
        if (flags & L4_FP_ALL_SPACES)
          cap_remove(c);
        else
          cap_revoke_children(c);
      }
      return label_tag(0);
    }
    case 2:  // capability check {2, selector}: label 1 valid, 0 invalid
      return label_tag(cap_lookup(this, mr[1] & ~1u) ? 1 : 0);
    default:
      return label_tag(-38);
  }
}

// ---- Environment objects --------------------------------------------------------

namespace {

struct Factory : Object {
  Kind kind() const override { return Kind::Factory; }
  l4_msgtag_t invoke(Thread& caller, l4_msgtag_t tag, uint32_t) override {
    if (l4_msgtag_label(tag) != L4_PROTO_FACTORY) return label_tag(-39);
    uint32_t* mr = caller.utcb.mr;
    uint32_t b = caller.utcb.br[1];
    if (!(b & L4_ITEM_MAP)) return label_tag(-22);
    // The new object goes into the slot the caller posted as its receive window, not through
    // transfer(), since the factory runs on the caller's thread.
    uint32_t slot = b >> L4_CAP_SHIFT;
    std::shared_ptr<Object> obj;
    std::lock_guard<std::mutex> l(lock());
    switch (int32_t(mr[0])) {
      case L4_PROTO_KOBJECT: {  // gate {0, thread or invalid, label low, label high}
        auto g = std::make_shared<Gate>();
        g->label = uintptr_t(mr[2]) | (uintptr_t(mr[3]) << 16 << 16);
        // A selector that names no thread is accepted and leaves the gate unbound; sending to it
        // fails until a thread is bound.
        if (Cap* t = cap_lookup(caller.task, mr[1]))
          if (t->obj->kind() == Kind::Thread) g->bound = std::static_pointer_cast<Thread>(t->obj);
        obj = g;
        break;
      }
      case L4_PROTO_IRQ:
        obj = std::make_shared<Irq>();
        break;
      case L4_PROTO_VM:
        obj = make_vm();
        break;
      case L4_PROTO_SEMAPHORE: {
        auto s = std::make_shared<Semaphore>();
        s->value = mr[1];
        obj = s;
        break;
      }
      default:
        return label_tag(-39);
    }
    // A new object is a root with full rights. Whatever was in the slot before is removed along
    // with its derived capabilities.
    cap_insert(caller.task, slot, obj, L4_CAP_RIGHTS_ALL, nullptr);
    return label_tag(0);
  }
};

struct Log : Object {
  Kind kind() const override { return Kind::Log; }
  l4_msgtag_t invoke(Thread& caller, l4_msgtag_t tag, uint32_t) override {
    if (l4_msgtag_label(tag) != L4_PROTO_LOG) return label_tag(-39);
    uint32_t* mr = caller.utcb.mr;
    if (mr[0] != 0) return label_tag(-38);
    // The length comes from the caller and is cut to the registers that follow the two header
    // words.
    uint32_t len = std::min<uint32_t>(mr[1], (L4_UTCB_MRS - 2) * 4);
    std::string text(reinterpret_cast<const char*>(&mr[2]), len);
    Task* t = caller.task;
    std::function<void(std::string_view)> sink;
    {
      std::lock_guard<std::mutex> l(t->console_m);
      t->console_text += text;
      // Above 1 MiB the older half is dropped, so a long-running program keeps its latest output.
      if (t->console_text.size() > (1u << 20)) t->console_text.erase(0, t->console_text.size() / 2);
      // Copied here and called after the lock is released, so a sink may read or clear the console
      // without a deadlock.
      sink = t->console_sink;
    }
    if (sink) {
      sink(text);
    } else {
      write_all(g_console_fd.load(), text.data(), text.size());
    }
    return label_tag(0);
  }
};

struct Icu : Object {
  Kind kind() const override { return Kind::Icu; }
  l4_msgtag_t invoke(Thread& caller, l4_msgtag_t tag, uint32_t) override;
};

// Weak references: a binding does not keep an interrupt object alive, and raise() finds an expired
// one and returns false. Guarded by the kernel lock.
std::map<unsigned, std::weak_ptr<Irq>>& icu_table() {
  static auto* t = new std::map<unsigned, std::weak_ptr<Irq>>();
  return *t;
}

l4_msgtag_t Icu::invoke(Thread& caller, l4_msgtag_t tag, uint32_t) {
  if (l4_msgtag_label(tag) != L4_PROTO_IRQ) return label_tag(-39);
  uint32_t* mr = caller.utcb.mr;
  std::lock_guard<std::mutex> l(lock());
  switch (mr[0]) {
    case 0: {  // bind {0, number} and the IRQ as a capability item
      // The item follows the two untyped words, so its flexpage is in register 3. It is read
      // straight from the caller's registers, as the controller runs on that thread.
      Cap* c = cap_lookup(caller.task, mr[3] & ~0xFFFu);
      if (!c || c->obj->kind() != Kind::Irq) return label_tag(-22);
      icu_table()[mr[1]] = std::static_pointer_cast<Irq>(c->obj);
      return label_tag(0);
    }
    case 1:  // unbind {1, number}
      icu_table().erase(mr[1]);
      return label_tag(0);
    case 2:  // information: {features, number of interrupts, number of MSIs}
      mr[0] = 0;
      mr[1] = 1024;
      mr[2] = 0;
      return label_tag(0, 3);
    default:
      return label_tag(-38);
  }
}

}  // namespace

std::shared_ptr<Object> make_factory() { return std::make_shared<Factory>(); }
std::shared_ptr<Object> make_log() { return std::make_shared<Log>(); }
std::shared_ptr<Object> make_icu() { return std::make_shared<Icu>(); }

namespace {
// Shared environment objects of all tasks.
struct EnvObjects {
  // One set serves all tasks created since the last reset. The region manager is not part of it,
  // as each task gets its own.
  std::shared_ptr<Object> factory = make_factory(), scheduler = make_scheduler(), log = make_log(),
                          icu = make_icu(), mem_alloc = make_mem_alloc();
};
// Returns a reference to the pointer, so that kernel_reset() can clear it and the next
// task_create() builds a new set.
EnvObjects*& env_objects() {
  static EnvObjects* e = nullptr;
  return e;
}
// The environment objects of earlier resets stay alive (old tasks still name
// them) and reachable.
std::vector<EnvObjects*>& old_env_objects() {
  static auto* v = new std::vector<EnvObjects*>();
  return *v;
}
}  // namespace

}  // namespace l4host::k

// ---- Host API -------------------------------------------------------------------------

namespace l4host {

using namespace k;

// Starts afresh without stopping what runs: older tasks and their environment objects stay alive
// for threads that still use them. Registered programs and library hooks are kept.
void kernel_reset() {
  {
    std::lock_guard<std::mutex> l(lock());
    auto& r = reg();
    for (auto& t : r.tasks) r.graveyard.push_back(t);
    r.tasks.clear();
    icu_table().clear();
    if (env_objects()) old_env_objects().push_back(env_objects());
    env_objects() = nullptr;
  }
  clear_faults();
  set_console_scribble(false);
  g_kip_log_level = kDefaultKipLogLevel;
  cache_ops_clear();
  vm_set_monitor_handler(nullptr);
  memory_reset();
}

Task* task_create(const std::string& name) {
  auto t = std::make_shared<Task>();
  t->name = name;
  std::lock_guard<std::mutex> l(lock());
  if (!env_objects()) env_objects() = new EnvObjects();
  EnvObjects& e = *env_objects();
  // The task refers to itself through this slot, which keeps it alive as long as the capability
  // stays.
  cap_insert(t.get(), kSlotTask, t, L4_CAP_RIGHTS_ALL, nullptr);
  cap_insert(t.get(), kSlotFactory, e.factory, L4_CAP_RIGHTS_ALL, nullptr);
  cap_insert(t.get(), kSlotLog, e.log, L4_CAP_RIGHTS_ALL, nullptr);
  cap_insert(t.get(), kSlotScheduler, e.scheduler, L4_CAP_RIGHTS_ALL, nullptr);
  cap_insert(t.get(), kSlotRm, make_rm(), L4_CAP_RIGHTS_ALL, nullptr);
  cap_insert(t.get(), kSlotMemAlloc, e.mem_alloc, L4_CAP_RIGHTS_ALL, nullptr);
  cap_insert(t.get(), kSlotIcu, e.icu, L4_CAP_RIGHTS_ALL, nullptr);
  t->next_initial_slot = kFirstInitialSlot;
  t->next_host_slot = kFirstHostSlot;
  l4re_env_cap_entry_t end{};
  end.cap = L4_INVALID_CAP;
  end.flags = L4RE_ENV_CAP_END_FLAGS;
  // The table ends with this marker, which l4re_env_get_cap() needs to stop its walk.
  t->table.push_back(end);
  t->env.parent = L4_INVALID_CAP;
  t->env.mem_alloc = sel_of(kSlotMemAlloc);
  t->env.rm = sel_of(kSlotRm);
  t->env.main_thread = L4_INVALID_CAP;
  t->env.log = sel_of(kSlotLog);
  t->env.factory = sel_of(kSlotFactory);
  t->env.scheduler = sel_of(kSlotScheduler);
  t->env.task = sel_of(kSlotTask);
  t->env.icu = sel_of(kSlotIcu);
  t->env.first_free_cap = sel_of(kAllocBase);
  t->env.caps = t->table.data();
  t->alloc.base = kAllocBase;
  // Program-allocated slots, initial capabilities and host-made ones are numbered from separate
  // bases.
  t->alloc.used.assign(kAllocSlots, 0);
  reg().tasks.push_back(t);
  return t.get();
}

const std::string& task_name(Task* t) { return t->name; }

Task* current_task() {
  Thread* self = current();
  return self ? self->task : nullptr;
}

l4_cap_idx_t task_add_initial_cap(Task* t, const std::string& name, ObjectRef obj,
                                  uint32_t rights) {
  std::lock_guard<std::mutex> l(lock());
  uint32_t slot = t->next_initial_slot++;
  cap_insert(t, slot, std::move(obj), rights, nullptr);
  l4re_env_cap_entry_t e{};
  e.cap = sel_of(slot);
  e.flags = 0;
  // The entry was zeroed, so shorter names end in a zero byte. A name of exactly 16 characters,
  // such as "memory_client_ns", has none, and longer names are cut.
  memcpy(e.name, name.data(), std::min<size_t>(name.size(), 16));
  // Goes in before the end marker, which has to stay last.
  t->table.insert(t->table.end() - 1, e);
  // The insertion may move the table. The pointer is renewed for later readers, but one a program
  // already took would be stale, so entries belong in before the program starts.
  t->env.caps = t->table.data();
  return e.cap;
}

ObjectRef task_object(Task* t, l4_cap_idx_t sel) {
  std::lock_guard<std::mutex> l(lock());
  Cap* c = cap_lookup(t, sel);
  return c ? c->obj : nullptr;
}

bool task_has_cap(Task* t, l4_cap_idx_t sel) {
  std::lock_guard<std::mutex> l(lock());
  return cap_lookup(t, sel) != nullptr;
}

uint32_t task_cap_rights(Task* t, l4_cap_idx_t sel) {
  std::lock_guard<std::mutex> l(lock());
  Cap* c = cap_lookup(t, sel);
  return c ? c->rights : 0;
}

// Gives a running task a capability without touching its named table; the host passes the selector
// on by other means.
l4_cap_idx_t task_map_object(Task* t, ObjectRef obj, uint32_t rights) {
  std::lock_guard<std::mutex> l(lock());
  uint32_t slot = t->next_host_slot++;
  cap_insert(t, slot, std::move(obj), rights, nullptr);
  return sel_of(slot);
}

void task_set_console_sink(Task* t, std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> l(t->console_m);
  t->console_sink = std::move(sink);
}

std::string task_console_text(Task* t) {
  std::lock_guard<std::mutex> l(t->console_m);
  return t->console_text;
}

void task_clear_console(Task* t) {
  std::lock_guard<std::mutex> l(t->console_m);
  t->console_text.clear();
}

ObjectRef gate_create() { return std::make_shared<Gate>(); }

// The selector is looked up in `t`, not in the caller's task. The gate holds its thread weakly and
// so does not keep it alive.
bool gate_bind(const ObjectRef& gate, Task* t, l4_cap_idx_t thread, uintptr_t label) {
  std::lock_guard<std::mutex> l(lock());
  Cap* c = cap_lookup(t, thread);
  if (!gate || gate->kind() != Kind::Gate || !c || c->obj->kind() != Kind::Thread) return false;
  auto* g = static_cast<Gate*>(gate.get());
  g->bound = std::static_pointer_cast<Thread>(c->obj);
  g->label = label;
  return true;
}

Task* gate_bound_task(const ObjectRef& gate) {
  std::lock_guard<std::mutex> l(lock());
  if (!gate || gate->kind() != Kind::Gate) return nullptr;
  auto b = static_cast<Gate*>(gate.get())->bound.lock();
  return b ? b->task : nullptr;
}

namespace {
// Set around spawn()'s own pthread_create() call, so that the wrapper below does not register the
// thread a second time.
thread_local bool t_in_spawn = false;

// Start data handed to a new thread, which deletes it. Either `fn` is set or the `start` and `arg`
// pair is used.
struct Boot {
  std::shared_ptr<Thread> th;
  std::function<void()> fn;
  void* (*start)(void*) = nullptr;
  void* arg = nullptr;
};

void* boot_trampoline(void* p) {
  Boot* b = static_cast<Boot*>(p);
  std::shared_ptr<Thread> th = b->th;
  thread_enter(th.get());
  void* ret = nullptr;
  // A cleanup handler instead of a plain call, so that the thread also leaves the kernel when it
  // ends through pthread_exit() or cancellation.
  pthread_cleanup_push([](void* t) { thread_leave(static_cast<Thread*>(t)); }, th.get());
  if (b->fn) {
    // Taken out and the Boot freed before the call, because the function may end the thread
    // without coming back.
    auto fn = std::move(b->fn);
    delete b;
    fn();
  } else {
    auto start = b->start;
    void* arg = b->arg;
    delete b;
    ret = start(arg);
  }
  pthread_cleanup_pop(1);
  return ret;
}

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
PthreadCreate real_pthread_create() {
  // RTLD_NEXT skips this program's own wrapper; a plain lookup by name would find it again and
  // recurse.
  static PthreadCreate real = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  return real;
}

pthread_t spawn(Task* t, std::function<void()> fn, const std::string& name,
                l4_cap_idx_t* sel = nullptr) {
  Boot* b = new Boot{thread_new(t, name), std::move(fn)};
  if (sel) {
    // The selector is read before the host thread starts: from then on the new thread owns the
    // Boot and may already have deleted it.
    std::lock_guard<std::mutex> l(lock());
    *sel = thread_sel(b->th.get());
  }
  pthread_t h;
  // Through the global symbol, so that a sanitizer runtime sees the thread;
  // the wrapper below lets it pass.
  t_in_spawn = true;
  int rc = ::pthread_create(&h, nullptr, boot_trampoline, b);
  t_in_spawn = false;
  if (rc != 0) {
    fprintf(stderr, "l4host: cannot create a thread\n");
    abort();
  }
  return h;
}
}  // namespace

l4_cap_idx_t thread_start(Task* t, std::function<void()> fn, const std::string& name) {
  l4_cap_idx_t sel = L4_INVALID_CAP;
  // Nobody can join the thread. The selector is valid on return even if the thread has not run
  // yet.
  pthread_detach(spawn(t, std::move(fn), name, &sel));
  return sel;
}

void thread_run(Task* t, std::function<void()> fn) {
  // The join goes through the wrapper below, so a calling task thread counts as blocked and
  // virtual time can advance for the new one.
  pthread_t h = spawn(t, std::move(fn), {});
  pthread_join(h, nullptr);
}

// Lends the calling host thread an identity in `t` until the scope ends, which must happen on the
// same thread. Scopes do not nest: leaving the inner one leaves the thread without a task.
ThreadScope::ThreadScope(Task* t) : thread_(thread_new(t, "host").get()) {
  thread_->adopted = true;
  thread_enter(thread_);
}

ThreadScope::~ThreadScope() { thread_leave(thread_); }

void program_register(const ProgramImage& image) {
  std::lock_guard<std::mutex> l(lock());
  reg().programs[image.name] = image;
}

// The pointer refers to the registry entry itself, so registering the same name again changes what
// it points to.
const ProgramImage* program_find(const std::string& name) {
  std::lock_guard<std::mutex> l(lock());
  auto it = reg().programs.find(name);
  return it == reg().programs.end() ? nullptr : &it->second;
}

namespace {
struct LibraryHooks {
  std::vector<void (*)()> start, exit;
};
LibraryHooks& library_hooks() {
  static auto* h = new LibraryHooks();
  return *h;
}

// What the main thread of a program runs: the libraries' start hooks, the
// image's, the entry, then the exit hooks in the opposite order.
int program_body(const ProgramImage& image, int argc, char** argv) {
  std::vector<void (*)()> lib_start, lib_exit;
  {
    // The lists are copied and run without the lock, since hooks may make kernel calls that take
    // it.
    std::lock_guard<std::mutex> l(lock());
    lib_start = library_hooks().start;
    lib_exit = library_hooks().exit;
  }
  for (auto h : lib_start) h();
  for (auto h : image.start_hooks) h();
  int rc = image.entry ? image.entry(argc, argv) : 0;
  for (auto h : image.exit_hooks) h();
  // The image's own exit hooks have run in list order by now; the library ones unwind in reverse
  // order of registration, so the first library started is the last to stop.
  for (auto it = lib_exit.rbegin(); it != lib_exit.rend(); ++it) (*it)();
  return rc;
}
}  // namespace

int program_run(Task* t, const ProgramImage& image, int argc, char** argv) {
  int rc = 0;
  // Capturing by reference works because thread_run() returns only after the thread has ended.
  thread_run(t, [&] { rc = program_body(image, argc, argv); });
  return rc;
}

void program_start(Task* t, const ProgramImage& image, int argc, char** argv) {
  // The thread outlives this call, so the image is copied. `argv` is not, and the caller must keep
  // it alive until the program ends.
  ProgramImage img = image;
  thread_start(t, [img, argc, argv] { program_body(img, argc, argv); }, img.name);
}

l4_cap_idx_t program_start(Task* t, const ProgramImage& image, std::function<void(int)> on_exit) {
  return thread_start(
      t,
      [image, on_exit] {
        char name0[] = "";
        char* argv[] = {name0, nullptr};
        // The callback runs on the program's own thread after all exit hooks, while that thread
        // still belongs to the task.
        int rc = program_body(image, 1, argv);
        if (on_exit) on_exit(rc);
      },
      image.name);
}

void task_set_env_cap(Task* t, EnvCap which, ObjectRef obj, uint32_t rights) {
  std::lock_guard<std::mutex> l(lock());
  uint32_t slot = which == EnvCap::MemAlloc ? kSlotMemAlloc
                  : which == EnvCap::Scheduler ? kSlotScheduler
                                               : kSlotParent;
  cap_insert(t, slot, std::move(obj), rights, nullptr);
  // The other two environment fields have pointed at their fixed slots since task_create(); only
  // the parent starts out invalid.
  if (which == EnvCap::Parent) t->env.parent = sel_of(kSlotParent);
}

// False means that the number is unbound, its object is gone or no thread is attached. True covers
// both a delivered trigger and one left pending.
bool raise(unsigned n) {
  std::lock_guard<std::mutex> l(lock());
  auto it = icu_table().find(n);
  if (it == icu_table().end()) return false;
  auto q = it->second.lock();
  if (!q) return false;
  return deliver_irq_locked(*q);
}

bool wait_until_receiving(Task* t, l4_cap_idx_t sel, unsigned real_ms) {
  // Evaluated under the kernel lock.
  const std::function<bool()> receiving_locked = [t, sel] {
    Cap* c = cap_lookup(t, sel);
    std::shared_ptr<Thread> th;
    if (c && c->obj->kind() == Kind::Thread) th = std::static_pointer_cast<Thread>(c->obj);
    if (c && c->obj->kind() == Kind::Gate) th = static_cast<Gate*>(c->obj.get())->bound.lock();
    // The receive state alone is not enough: a thread that has been woken but has not run yet is
    // about to leave its wait.
    return th && th->rcv != Thread::Rcv::None && th->w.blocked && !th->w.woken;
  };
  auto receiving = [&] {
    std::lock_guard<std::mutex> l(lock());
    return receiving_locked();
  };
  if (receiving()) return true;
  // Measured in real time, because virtual time may stand still while this polls.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
  // While it polls, a thread of a task counts as blocked, so that the thread
  // it waits for can get through its sleeps; once that thread receives, time
  // stays put until the poller has seen it.
  struct Polling {
    const std::function<bool()>* ready;
    // Host threads were not counted as running, so taking them off the count would upset it.
    bool on = current() != nullptr;
    explicit Polling(const std::function<bool()>* r) : ready(r) {
      if (on) poll_begin(ready);
    }
    // Runs on both ways out of the loop, so the running count is restored after a timeout as well.
    ~Polling() {
      if (on) poll_end(ready);
    }
  } polling(&receiving_locked);
  for (;;) {
    if (receiving()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void inject_fault(Fault f, unsigned count, unsigned code) {
  std::lock_guard<std::mutex> l(g_fault_m);
  // Replaces the remaining count instead of adding to it, so 0 switches the fault off.
  g_faults[int(f)] = count;
  if (f == Fault::Ipc) g_fault_ipc_code = code;
}

void clear_faults() {
  std::lock_guard<std::mutex> l(g_fault_m);
  for (auto& n : g_faults) n = 0;
}

void set_console_scribble(bool on) { g_scribble = on; }
void set_console_fd(int fd) { g_console_fd = fd; }
void set_kip_log_level(uint8_t v) { g_kip_log_level = v; }

}  // namespace l4host

// ---- Threads that system code creates join the creating task --------------------------

namespace {
// The thread capability of every pthread that system code made, by handle.
std::map<pthread_t, std::pair<l4host::Task*, l4_cap_idx_t>>& pthread_caps() {
  static auto* m = new std::map<pthread_t, std::pair<l4host::Task*, l4_cap_idx_t>>();
  return *m;
}
}  // namespace

extern "C" int pthread_create(pthread_t* th, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using namespace l4host;
  Thread* cur = current();
  // Threads from spawn() are registered already, and threads outside any task have nothing to
  // join; both go straight to the system function.
  if (t_in_spawn || !cur || !cur->task) return real_pthread_create()(th, attr, start, arg);
  Boot* b = new Boot{thread_new(cur->task, {}), nullptr, start, arg};
  l4_cap_idx_t sel;
  {
    std::lock_guard<std::mutex> l(lock());
    sel = thread_sel(b->th.get());
  }
  // Kept apart because the new thread may have deleted the Boot by the time the result is checked.
  Thread* kth = b->th.get();
  int rc = real_pthread_create()(th, attr, boot_trampoline, b);
  if (rc != 0) {
    // Undoes the registration: otherwise the thread would count as running for ever and virtual
    // time would stop.
    thread_leave(kth);
    delete b;
  } else {
    std::lock_guard<std::mutex> l(lock());
    // Recorded before pthread_create() returns, so the creator can ask for the capability at once.
    // A later thread with the same handle replaces the entry.
    pthread_caps()[*th] = {cur->task, sel};
  }
  return rc;
}

// A thread of a task that waits for another thread to end counts as blocked,
// so that virtual time can move on meanwhile.
extern "C" int pthread_join(pthread_t th, void** ret) {
  using namespace l4host;
  using Join = int (*)(pthread_t, void**);
  static Join real = reinterpret_cast<Join>(dlsym(RTLD_NEXT, "pthread_join"));
  // A thread outside any task is not in the running count and must not be taken off it.
  if (!current()) return real(th, ret);
  uncounted_begin();
  int rc = real(th, ret);
  uncounted_end();
  return rc;
}

// ---- Accessors of l4.h ----------------------------------------------------------------------

using namespace l4host;
using namespace l4host::k;

extern "C" {

// Points at live registers: the next IPC of this thread, or a reply, overwrites them.
uint32_t* l4_utcb_mr(void) { return current_or_die().utcb.mr; }
uint32_t* l4_utcb_br(void) { return current_or_die().utcb.br; }
unsigned l4_ipc_error_code(void) { return current_or_die().utcb.error & 0x1Fu; }

l4_msgtag_t l4_ipc_call(l4_cap_idx_t dest, l4_msgtag_t tag, l4_timeout_t to) {
  return ipc(Op::Call, dest, tag, nullptr, to);
}
l4_msgtag_t l4_ipc_send(l4_cap_idx_t dest, l4_msgtag_t tag, l4_timeout_t to) {
  return ipc(Op::Send, dest, tag, nullptr, to);
}
l4_msgtag_t l4_ipc_wait(uintptr_t* label, l4_timeout_t to) {
  return ipc(Op::Wait, L4_INVALID_CAP, 0, label, to);
}
l4_msgtag_t l4_ipc_receive(l4_cap_idx_t src, l4_timeout_t to) {
  return ipc(Op::Receive, src, 0, nullptr, to);
}
l4_msgtag_t l4_ipc_reply_and_wait(l4_msgtag_t tag, uintptr_t* label, l4_timeout_t to) {
  return ipc(Op::ReplyWait, L4_INVALID_CAP, tag, label, to);
}
l4_msgtag_t l4_ipc_send_and_wait(l4_cap_idx_t dest, l4_msgtag_t tag, uintptr_t* label,
                                 l4_timeout_t to) {
  return ipc(Op::SendWait, dest, tag, label, to);
}

// Works on the objects directly instead of sending a message, so the caller's message registers
// stay as they are.
int l4_ipc_gate_bind_thread(l4_cap_idx_t gate, l4_cap_idx_t thread, uintptr_t label) {
  Thread& self = current_or_die();
  std::lock_guard<std::mutex> l(lock());
  Cap* g = cap_lookup(self.task, gate);
  Cap* t = cap_lookup(self.task, thread);
  if (!g || g->obj->kind() != Kind::Gate || !t || t->obj->kind() != Kind::Thread) return -22;
  auto* gg = static_cast<Gate*>(g->obj.get());
  gg->bound = std::static_pointer_cast<Thread>(t->obj);
  gg->label = label;
  return 0;
}

// Turns a tag into one number: transport error 4 becomes -2004, well away from the small negative
// labels such as -22 that objects return.
static long call_result(l4_msgtag_t t) {
  if (l4_msgtag_has_error(t)) return -2000 - long(l4_ipc_error_code());
  return l4_msgtag_label(t);
}

// The caller has filled the message registers; this posts the window for the new capability. It
// overwrites buffer registers 0 to 2, so a server has to post its own windows again before it next
// waits.
static long factory_create(l4_cap_idx_t factory, l4_cap_idx_t target, unsigned words) {
  uint32_t* br = l4_utcb_br();
  br[0] = 0;
  br[1] = (target & ~0xFFFu) | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP;
  br[2] = 0;
  return call_result(l4_ipc_call(factory, l4_msgtag(L4_PROTO_FACTORY, words, 0, 0), L4_IPC_NEVER));
}

long l4_factory_create_gate(l4_cap_idx_t factory, l4_cap_idx_t target, l4_cap_idx_t thread,
                            uintptr_t label) {
  uint32_t* mr = l4_utcb_mr();
  mr[0] = uint32_t(L4_PROTO_KOBJECT);
  mr[1] = thread;
  mr[2] = uint32_t(label);
  // Widened first so that the shift is defined for 32-bit labels as well. Label 0x100000040 is
  // sent as 0x40 and 1.
  mr[3] = uint32_t(uint64_t(label) >> 32);
  return factory_create(factory, target, 4);
}
long l4_factory_create_irq(l4_cap_idx_t factory, l4_cap_idx_t target) {
  l4_utcb_mr()[0] = uint32_t(L4_PROTO_IRQ);
  return factory_create(factory, target, 1);
}
long l4_factory_create_vm(l4_cap_idx_t factory, l4_cap_idx_t target) {
  l4_utcb_mr()[0] = uint32_t(L4_PROTO_VM);
  return factory_create(factory, target, 1);
}
long l4_factory_create_semaphore(l4_cap_idx_t factory, l4_cap_idx_t target, unsigned value) {
  uint32_t* mr = l4_utcb_mr();
  mr[0] = uint32_t(L4_PROTO_SEMAPHORE);
  mr[1] = value;
  return factory_create(factory, target, 2);
}

long l4_task_cap_valid(l4_cap_idx_t task, l4_cap_idx_t cap) {
  uint32_t* mr = l4_utcb_mr();
  mr[0] = 2;
  mr[1] = cap;
  return call_result(l4_ipc_call(task, l4_msgtag(L4_PROTO_TASK, 2, 0, 0), L4_IPC_NEVER));
}
long l4_task_unmap(l4_cap_idx_t task, uint32_t fpage, uint32_t flags) {
  uint32_t* mr = l4_utcb_mr();
  mr[0] = 1;
  mr[1] = flags;
  mr[2] = fpage;
  return call_result(l4_ipc_call(task, l4_msgtag(L4_PROTO_TASK, 3, 0, 0), L4_IPC_NEVER));
}
// Empties the slot and, given the delete right, kills the object for all holders. The slot number
// stays reserved until l4re_util_cap_free().
long l4_task_delete_cap(l4_cap_idx_t task, l4_cap_idx_t cap) {
  return l4_task_unmap(task, l4_obj_fpage(cap, 0, L4_CAP_RIGHTS_ALL),
                       L4_FP_ALL_SPACES | L4_FP_DELETE_OBJ);
}
long l4_task_map(l4_cap_idx_t dst_task, uint32_t src_fpage, l4_cap_idx_t dst_base) {
  uint32_t* mr = l4_utcb_mr();
  mr[0] = 0;
  mr[1] = src_fpage;
  mr[2] = dst_base;
  return call_result(l4_ipc_call(dst_task, l4_msgtag(L4_PROTO_TASK, 3, 0, 0), L4_IPC_NEVER));
}

long l4_irq_attach(l4_cap_idx_t irq, uintptr_t label, l4_cap_idx_t thread) {
  uint32_t* mr = l4_utcb_mr();
  mr[0] = 0;
  mr[1] = uint32_t(label);
  mr[2] = uint32_t(uint64_t(label) >> 32);
  mr[3] = thread;
  return call_result(l4_ipc_call(irq, l4_msgtag(L4_PROTO_IRQ, 4, 0, 0), L4_IPC_NEVER));
}
long l4_irq_detach(l4_cap_idx_t irq) {
  l4_utcb_mr()[0] = 2;
  return call_result(l4_ipc_call(irq, l4_msgtag(L4_PROTO_IRQ, 1, 0, 0), L4_IPC_NEVER));
}
long l4_irq_trigger(l4_cap_idx_t irq) {
  l4_utcb_mr()[0] = 1;
  // A send is enough: the interrupt object answers on this thread, so its label comes back here
  // without a receive phase.
  return call_result(l4_ipc_send(irq, l4_msgtag(L4_PROTO_IRQ, 1, 0, 0), L4_IPC_NEVER));
}
l4_msgtag_t l4_irq_receive(l4_cap_idx_t irq, l4_timeout_t to) { return l4_ipc_receive(irq, to); }

long l4_icu_bind(l4_cap_idx_t icu, unsigned irqnum, l4_cap_idx_t irq) {
  uint32_t* mr = l4_utcb_mr();
  mr[0] = 0;
  mr[1] = irqnum;
  // Registers 2 and 3 form the typed item that the tag announces after two untyped words.
  mr[2] = L4_ITEM_MAP;
  mr[3] = l4_obj_fpage(irq, 0, L4_CAP_RIGHTS_ALL);
  return call_result(l4_ipc_call(icu, l4_msgtag(L4_PROTO_IRQ, 2, 1, 0), L4_IPC_NEVER));
}
long l4_icu_unbind(l4_cap_idx_t icu, unsigned irqnum, l4_cap_idx_t irq) {
  uint32_t* mr = l4_utcb_mr();
  mr[0] = 1;
  mr[1] = irqnum;
  mr[2] = L4_ITEM_MAP;
  mr[3] = l4_obj_fpage(irq, 0, L4_CAP_RIGHTS_ALL);
  return call_result(l4_ipc_call(icu, l4_msgtag(L4_PROTO_IRQ, 2, 1, 0), L4_IPC_NEVER));
}

long l4_sem_post(l4_cap_idx_t sem) {
  l4_utcb_mr()[0] = 0;
  return call_result(l4_ipc_call(sem, l4_msgtag(L4_PROTO_SEMAPHORE, 1, 0, 0), L4_IPC_NEVER));
}
long l4_sem_wait(l4_cap_idx_t sem, uint32_t timeout_us) {
  uint32_t* mr = l4_utcb_mr();
  mr[0] = 1;
  mr[1] = timeout_us;
  return call_result(l4_ipc_call(sem, l4_msgtag(L4_PROTO_SEMAPHORE, 2, 0, 0), L4_IPC_NEVER));
}

void l4_sleep(unsigned ms) { clock::sleep_ms(ms); }
void l4_usleep(uint64_t us) { clock::sleep_ns(us * 1000ull); }
uint64_t l4_generic_timer_count(void) { return clock::generic_timer_count(); }
int l4_gettimeofday(uint32_t* seconds, uint32_t* microseconds) {
  uint64_t s;
  uint32_t us;
  clock::wall_time(&s, &us);
  if (seconds) *seconds = uint32_t(s);
  if (microseconds) *microseconds = us;
  return 0;
}

uint8_t l4_kip_log_level(void) { return g_kip_log_level.load(); }
// Returns 1 when the swap took place and 0 otherwise. The value found in memory is not passed
// back, so a retry loop has to read it again.
int l4_atomic_cmpxchg(volatile uint32_t* p, uint32_t oldval, uint32_t newval) {
  return __atomic_compare_exchange_n(const_cast<uint32_t*>(p), &oldval, newval, false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
             ? 1
             : 0;
}
uint32_t l4_atomic_xchg(volatile uint32_t* p, uint32_t val) {
  return __atomic_exchange_n(const_cast<uint32_t*>(p), val, __ATOMIC_SEQ_CST);
}

void l4_debugger_set_object_name(l4_cap_idx_t cap, const char* name) {
  Thread& self = current_or_die();
  std::lock_guard<std::mutex> l(lock());
  if (Cap* c = cap_lookup(self.task, cap))
    if (c->obj->kind() == Kind::Thread && name) static_cast<Thread*>(c->obj.get())->name = name;
}

const l4re_env_t* l4re_env(void) {
  // Handed to threads without a task: all selectors are invalid and the table holds just the end
  // marker, so lookups by name end normally instead of meeting a null pointer.
  static l4re_env_cap_entry_t empty_table[1] = {{L4_INVALID_CAP, L4RE_ENV_CAP_END_FLAGS, {}}};
  static l4re_env_t empty = {L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP,
                             L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP,
                             L4_INVALID_CAP, L4_INVALID_CAP, empty_table};
  Thread* t = current();
  return t ? &t->task->env : &empty;
}

l4_cap_idx_t l4re_env_get_cap(const char* name) {
  if (!name) return L4_INVALID_CAP;
  size_t n = strlen(name);
  // Table names hold at most 16 bytes, so a longer name must not match an entry that was cut to
  // the same beginning.
  if (n > 16) return L4_INVALID_CAP;
  for (const l4re_env_cap_entry_t* e = l4re_env()->caps; e->flags != L4RE_ENV_CAP_END_FLAGS; ++e)
    if (strncmp(e->name, name, 16) == 0 && (n == 16 || e->name[n] == 0)) return e->cap;
  return L4_INVALID_CAP;
}

l4_cap_idx_t l4host_pthread_cap(pthread_t th) {
  Thread& self = current_or_die();
  std::lock_guard<std::mutex> l(lock());
  auto it = pthread_caps().find(th);
  // A selector has meaning only in its own task, so a thread of another task is treated as
  // unknown.
  if (it == pthread_caps().end() || it->second.first != self.task) return L4_INVALID_CAP;
  return it->second.second;
}

void l4host_register_program_hooks(void (*start)(void), void (*exit)(void)) {
  std::lock_guard<std::mutex> l(lock());
  if (start) library_hooks().start.push_back(start);
  if (exit) library_hooks().exit.push_back(exit);
}

l4_cap_idx_t l4re_thread_self(void) {
  Thread& self = current_or_die();
  std::lock_guard<std::mutex> l(lock());
  return thread_sel(&self);
}

l4_cap_idx_t l4re_util_cap_alloc(void) {
  Thread& self = current_or_die();
  if (fault_take(Fault::CapAlloc)) return L4_INVALID_CAP;
  CapAllocator& a = self.task->alloc;
  std::lock_guard<std::mutex> l(a.m);
  // No slot below the hint is free. With 0 to 4 taken the hint is 5; freeing 2 lowers it to 2, and
  // the next two allocations return 2 and then 5.
  for (uint32_t i = a.hint; i < a.used.size(); ++i) {
    if (a.used[i] == 0) {
      a.used[i] = 1;
      a.hint = i + 1;
      // This reserves a number only; the slot stays empty until something is mapped or created
      // there.
      return sel_of(a.base + i);
    }
  }
  return L4_INVALID_CAP;
}

void l4re_util_cap_free(l4_cap_idx_t cap) {
  Thread& self = current_or_die();
  CapAllocator& a = self.task->alloc;
  std::lock_guard<std::mutex> l(a.m);
  if (cap & L4_INVALID_CAP_BIT) return;
  uint32_t slot = cap >> L4_CAP_SHIFT;
  // Selectors outside the allocator's range, such as initial capabilities, are ignored.
  if (slot < a.base || slot - a.base >= a.used.size()) return;
  uint32_t i = slot - a.base;
  a.used[i] = 0;
  if (i < a.hint) a.hint = i;
}

void l4re_util_cap_free_um(l4_cap_idx_t cap) {
  // The unmap comes before the release: in the other order another thread could be given the slot
  // and lose its new capability to this unmap.
  if (l4_is_valid_cap(cap))
    l4_task_unmap(l4re_env()->task, l4_obj_fpage(cap, 0, L4_CAP_RIGHTS_ALL), L4_FP_ALL_SPACES);
  l4re_util_cap_free(cap);
}

void l4re_util_cap_range(uint32_t* base_slot, uint32_t* count) {
  if (base_slot) *base_slot = kAllocBase;
  if (count) *count = kAllocSlots;
}

void l4re_console_write(const char* text, size_t len) {
  Thread* self = current();
  if (!self) {
    write_all(g_console_fd.load(), text, len);
    return;
  }
  bool scribble = g_scribble.load();
  // Printing uses the same registers a caller may be filling for its next message, so they are
  // saved around the calls, as is the error code.
  uint32_t saved[L4_UTCB_MRS];
  memcpy(saved, self->utcb.mr, sizeof saved);
  unsigned saved_err = self->utcb.error;
  const size_t chunk = (L4_UTCB_MRS - 2) * 4;
  // The second half of the condition sends one empty message for empty text; the break below ends
  // the loop after it.
  for (size_t off = 0; off < len || (len == 0 && off == 0); off += chunk) {
    size_t n = std::min(chunk, len - off);
    uint32_t* mr = self->utcb.mr;
    mr[0] = 0;
    mr[1] = uint32_t(n);
    memcpy(&mr[2], text + off, n);
    // The byte count is rounded up to whole words: 5 bytes need 2 words, which makes 4 with the
    // header.
    l4_ipc_call(self->task->env.log, l4_msgtag(L4_PROTO_LOG, 2 + unsigned((n + 3) / 4), 0, 0),
                L4_IPC_NEVER);
    if (len == 0) break;
  }
  if (scribble) {
    // With the switch on, the registers are overwritten instead of restored, so code that expects
    // them to survive a print shows it.
    for (unsigned i = 0; i < L4_UTCB_MRS; ++i) self->utcb.mr[i] = 0x5C0FF1E5u ^ i;
  } else {
    memcpy(self->utcb.mr, saved, sizeof saved);
    self->utcb.error = saved_err;
  }
}

void* l4host_task_local(const char* key, size_t size) {
  Thread& self = current_or_die();
  Task* t = self.task;
  std::lock_guard<std::mutex> l(t->storage_m);
  auto& v = t->storage[key];
  // The first call fixes the size and zeroes the block; later sizes are ignored. The extra element
  // keeps even a size of 0 from looking uninitialised: 12 bytes give (12 + 7) / 8 + 1 = 3
  // elements. All threads of the task share the block.
  if (v.empty()) v.assign((size + 7) / 8 + 1, 0);
  return v.data();
}

}  // extern "C"
