// The normal world's TEE driver stand-in (see normal_world.h).
#include "nwmon/normal_world.h"

#include <string.h>

#include <algorithm>
#include <chrono>

#include "l4host/clock.h"
#include "l4host/l4.h"

namespace nwmon {
namespace {

// Plays the driver side of the shared-memory protocol, with three threads in one task. The
// constructor allocates the shared pages, publishes their addresses through the monitor's
// configuration, registers as listener and waits until the interrupts are bound. Monitor events
// are queued under m_ and wake the call thread, which runs the boot script and the functions given
// to run(), while backward calls go to the agent thread and the log thread empties the log area.
// Calls fill a shared page first, then raise an interrupt and wait for the matching event, so they
// belong on the call thread.
constexpr uint32_t kPage = 4096;
constexpr uint32_t kLogArea = 0x40000;
constexpr uint32_t kLogText = 16;
constexpr uintptr_t kAckLabel = 0x10, kWorkLabel = 0x20, kAgentLabel = 0x30;

// Call-record words.
constexpr unsigned kValid = 0, kKind = 1, kCommand = 2, kWord3 = 3, kArgs = 4;
constexpr uint32_t kFastCall = 0x100, kScheduledCall = 0x200;
constexpr uint32_t kNqBuffers = 0x40, kInitService = 0x42;
constexpr uint32_t kInvokeNq = 0x75000002u, kLoadTee = 0x75000006u;

uint32_t word(const uint8_t* p, unsigned w) {
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(p + 4 * w), __ATOMIC_ACQUIRE);
}
// The release store pairs with the acquire load in word(): whoever sees this value also sees what
// was written before it. Writing a valid flag or ring index last relies on this.
void set_word(uint8_t* p, unsigned w, uint32_t v) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(p + 4 * w), v, __ATOMIC_RELEASE);
}

uint64_t now_ms() { return l4host::clock::now_ns() / 1000000ull; }

}  // namespace

namespace ring {

// The driver's side of a notification ring: it produces N2T and consumes
// T2N.  Header words: 0 get, 1 put, 2 capacity; 32-byte entries from byte 32.
uint32_t ring_capacity(uint32_t size) { return size < 64 ? 0 : (size - 32) / 32; }

// One slot stays empty so that a full ring differs from an empty one: 4096 bytes give (4096 - 32)
// / 32 = 127 slots, of which 126 can be filled. Indexes outside the capacity are refused before
// they can address memory beyond the ring.
bool put(uint8_t* ring, uint32_t size, const RingEntry& e) {
  uint32_t cap = ring_capacity(size);
  uint32_t get = word(ring, 0), put = word(ring, 1);
  if (cap == 0 || get >= cap || put >= cap || (put + 1) % cap == get) return false;
  memcpy(ring + 32 + 32 * put, e.data(), 32);
  // The index moves after the copy, so the consumer does not see a slot before its contents.
  set_word(ring, 1, (put + 1) % cap);
  return true;
}

bool take(uint8_t* ring, uint32_t size, RingEntry* e) {
  uint32_t cap = ring_capacity(size);
  uint32_t get = word(ring, 0), put = word(ring, 1);
  if (cap == 0 || get >= cap || put >= cap || get == put) return false;
  memcpy(e->data(), ring + 32 + 32 * get, 32);
  // Advancing get hands the slot back to the producer, so the entry must be copied out first.
  set_word(ring, 0, (get + 1) % cap);
  return true;
}

}  // namespace ring

// Returns the text written since the last read, up to the writer's offset in word 2. An offset
// equal to pos_ means nothing new, and one beyond the text area yields nothing and leaves pos_ as
// it was.
std::string LogReader::read(uint8_t* area, uint32_t area_size) {
  std::string out;
  uint32_t size = word(area, 1);
  if (size > area_size) size = area_size;
  if (size <= kLogText) return out;
  uint32_t cap = size - kLogText;
  uint32_t w = word(area, 2);
  if (w > cap) return out;
  uint8_t* text = area + kLogText;
  auto take = [&](uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i) {
      // Zero bytes are skipped and consumed bytes are zeroed, so a part the writer has not filled
      // again adds nothing to the output.
      if (text[i]) out.push_back(char(text[i]));
      text[i] = 0;
    }
  };
  if (pos_ > cap) pos_ = 0;
  if (w >= pos_) {
    take(pos_, w);
  } else {
    // The writer has wrapped: with cap 100, pos_ 90 and w 10, bytes 90 to 99 come first, then 0 to
    // 9.
    take(pos_, cap);
    take(0, w);
  }
  pos_ = w;
  return out;
}

NormalWorld::NormalWorld(Monitor& monitor, const NormalWorldOptions& options)
    : monitor_(monitor), options_(options) {
  cfg_ = alloc(kPage);
  drv_ = alloc(kPage);
  bwd_ = alloc(kPage);
  log_ = alloc(kLogArea);
  n2t_ = alloc(options_.ring_size);
  t2n_ = alloc(options_.ring_size);
  time_buf_ = alloc(kPage);
  file_buf_ = alloc(kPage);
  boot_page_ = alloc(kPage);
  ta_page_ = alloc(kPage);
  ta_side_ = alloc(kPage);
  // The log header must be valid before the configuration publishes the area's address.
  uint8_t* log = mem(log_, kLogArea);
  set_word(log, 1, kLogArea);
  set_word(log, 2, 0);

  MonitorConfig c = monitor_.config();
  c.boot_param = boot_page_ + 0x40;
  c.cfg = cfg_;
  c.drv = drv_;
  c.bwd = bwd_;
  c.log = log_;
  c.irq_status = 0;
  c.irq_fch = options_.fch_irq;
  c.irq_drv = options_.drv_irq;
  c.irq_rev = options_.rev_irq;
  monitor_.set_config(c);
  monitor_.set_listener(this);

  task_ = l4host::task_create("nw-tee-driver");
  l4host::thread_start(task_, [this] { call_thread(); }, "nw-call");
  l4host::thread_start(task_, [this] { log_thread(); }, "nw-log");
  l4host::thread_start(task_, [this] { agent_thread(); }, "nw-agent");
  // Without this wait, an event could be raised before the call or agent thread has bound its
  // interrupt.
  std::unique_lock<std::mutex> l(m_);
  cv_.wait(l, [this] { return ready_ && agent_ready_; });
}

NormalWorld::~NormalWorld() { monitor_.set_listener(nullptr); }

uint32_t NormalWorld::alloc(uint32_t size) { return l4host::phys_alloc_normal(size); }

uint8_t* NormalWorld::mem(uint32_t phys, uint32_t size) { return l4host::phys_view(phys, size); }

// Swallows the next drop_irqs_ interrupts sent through this method. The wake-ups of the normal
// world's own threads use l4host::raise directly and are not affected.
void NormalWorld::raise(unsigned n) {
  {
    std::lock_guard<std::mutex> l(m_);
    if (drop_irqs_) {
      --drop_irqs_;
      return;
    }
  }
  l4host::raise(n);
}

// Runs on the thread that made the monitor call. kInvokeDrv is counted for the agent thread and
// does not enter pending_, so wait_event cannot see it. In both branches the state changes before
// the interrupt, so the woken thread finds it.
void NormalWorld::monitor_event(uint32_t fid) {
  if (fid == id::kInvokeDrv) {
    {
      std::lock_guard<std::mutex> l(m_);
      ++counts_[fid];
      // A backward call that arrives while another is queued or being answered counts as an
      // overlap.
      if (backward_busy_ || backward_pending_ > 0) ++backward_overlaps_;
      ++backward_pending_;
    }
    l4host::raise(options_.own_irq + 2);
    return;
  }
  {
    std::lock_guard<std::mutex> l(m_);
    pending_.push_back(fid);
    ++counts_[fid];
  }
  l4host::raise(options_.own_irq);
}

void NormalWorld::set_file_handler(std::function<void(uint8_t*, uint32_t)> handler) {
  std::lock_guard<std::mutex> l(m_);
  file_handler_ = std::move(handler);
}

void NormalWorld::script_backward(std::vector<BackwardAnswer> answers) {
  std::lock_guard<std::mutex> l(m_);
  for (auto& a : answers) backward_script_.push_back(a);
}

std::vector<BackwardCall> NormalWorld::backward_calls() const {
  std::lock_guard<std::mutex> l(m_);
  return backward_calls_;
}

unsigned NormalWorld::backward_overlaps() const {
  std::lock_guard<std::mutex> l(m_);
  return backward_overlaps_;
}

void NormalWorld::answer_backward(const BackwardAnswer& answer) {
  uint8_t* bwd = mem(bwd_, kPage);
  BackwardCall call;
  call.service_id = int32_t(word(bwd, 0));
  std::function<void(uint8_t*, uint32_t)> handler;
  {
    // The handler is copied so that it runs without m_ and may call methods that lock it.
    std::lock_guard<std::mutex> l(m_);
    handler = file_handler_;
  }
  if (call.service_id == 7) {
    uint8_t* buf = mem(time_buf_, kPage);
    call.request = word(buf, 0);
    uint64_t s;
    uint32_t us;
    if (call.request == 1) {
      uint64_t ns = l4host::clock::now_ns();
      s = ns / 1000000000ull;
      // For 1234567890 ns this gives s = 1 and us = 234567.
      us = uint32_t((ns / 1000ull) % 1000000ull);
    } else {
      l4host::clock::wall_time(&s, &us);
    }
    set_word(buf, 0, uint32_t(s));
    set_word(buf, 1, us);
  } else if (call.service_id == 8 && handler) {
    handler(mem(file_buf_, kPage), kPage);
  }
  {
    std::lock_guard<std::mutex> l(m_);
    backward_calls_.push_back(call);
  }
  if (answer.delay_ms) l4_sleep(answer.delay_ms);
  {
    std::lock_guard<std::mutex> l(m_);
    // Busy ends before the answer is published, because the other side may send its next backward
    // call as soon as it sees the answer, and that would count as an overlap.
    backward_busy_ = false;
  }
  if (answer.drop) return;
  int32_t w = answer.bwd_word ? *answer.bwd_word : call.service_id;
  set_word(bwd, 0, uint32_t(w));
  raise(options_.rev_irq);
  if (answer.twice) raise(options_.rev_irq);
}

void NormalWorld::agent_thread() {
  const l4re_env_t* env = l4re_env();
  l4_cap_idx_t irq = l4re_util_cap_alloc();
  l4_factory_create_irq(env->factory, irq);
  l4_irq_attach(irq, kAgentLabel, l4re_thread_self());
  l4_icu_bind(env->icu, options_.own_irq + 2, irq);
  {
    std::lock_guard<std::mutex> l(m_);
    agent_ready_ = true;
  }
  cv_.notify_all();
  for (;;) {
    BackwardAnswer answer;
    bool have = false;
    {
      // Each queued call takes one scripted answer in order, or a default one once the script is
      // empty. The loop waits when the count is zero, so it does not depend on one wake-up per
      // call.
      std::lock_guard<std::mutex> l(m_);
      if (backward_pending_ > 0) {
        --backward_pending_;
        backward_busy_ = true;
        have = true;
        if (!backward_script_.empty()) {
          answer = backward_script_.front();
          backward_script_.pop_front();
        }
      }
    }
    if (have) {
      answer_backward(answer);
      continue;
    }
    uintptr_t label;
    l4_ipc_wait(&label, L4_IPC_NEVER);
  }
}

void NormalWorld::scheduled() {
  std::lock_guard<std::mutex> l(m_);
  drain_locked();
}

// The caller must hold m_. Nothing is taken until the other side has accepted the ring addresses.
void NormalWorld::drain_locked() {
  if (!rings_ready_) return;
  RingEntry e;
  while (ring::take(mem(t2n_, options_.ring_size), options_.ring_size, &e)) responses_.push_back(e);
}

void NormalWorld::drain_responses() {
  std::lock_guard<std::mutex> l(m_);
  drain_locked();
}

std::vector<RingEntry> NormalWorld::responses() const {
  std::lock_guard<std::mutex> l(m_);
  return responses_;
}

unsigned NormalWorld::events(uint32_t fid) const {
  std::lock_guard<std::mutex> l(m_);
  auto it = counts_.find(fid);
  return it == counts_.end() ? 0 : it->second;
}

// The log thread and callers share the reader position, so m_ covers both the read and the append.
std::string NormalWorld::log_text() {
  std::lock_guard<std::mutex> l(m_);
  log_text_ += reader_.read(mem(log_, kLogArea), kLogArea);
  return log_text_;
}

bool NormalWorld::boot_script_done() const {
  std::lock_guard<std::mutex> l(m_);
  return boot_done_;
}

std::vector<BootStep> NormalWorld::boot_steps() const {
  std::lock_guard<std::mutex> l(m_);
  return steps_;
}

bool NormalWorld::wait_boot_script(uint64_t bound_ms) {
  uint64_t end = now_ms() + bound_ms;
  std::unique_lock<std::mutex> l(m_);
  while (!boot_done_) {
    if (now_ms() >= end) return false;
    // The bound is measured on the l4host clock, which cv_ cannot wait on, so the loop checks it
    // in short steps.
    cv_.wait_for(l, std::chrono::milliseconds(5));
  }
  return true;
}

// Tickets match the queue order: the caller with ticket 2 returns once two functions have
// finished. Calling this from inside such a function would block forever, since the call thread
// could not finish the outer one.
void NormalWorld::run(std::function<void(NormalWorld&)> fn) {
  unsigned ticket;
  {
    std::lock_guard<std::mutex> l(m_);
    work_.push_back(std::move(fn));
    ticket = ++work_queued_;
  }
  l4host::raise(options_.own_irq + 1);
  std::unique_lock<std::mutex> l(m_);
  cv_.wait(l, [&] { return work_done_ >= ticket; });
}

// Takes the oldest pending event with this id and leaves the others queued. It must run on the
// call thread, to which the interrupts are attached. A wake-up for something else just repeats the
// check, and a bound of 0 checks once.
bool NormalWorld::wait_event(uint32_t fid, uint64_t bound_ms) {
  uint64_t end = now_ms() + bound_ms;
  for (;;) {
    {
      std::lock_guard<std::mutex> l(m_);
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (*it == fid) {
          pending_.erase(it);
          return true;
        }
      }
    }
    uint64_t now = now_ms();
    if (now >= end) return false;
    uintptr_t label;
    l4_ipc_wait(&label, l4_timeout(L4_TIMEOUT_NEVER, uint32_t((end - now) * 1000)));
  }
}

NormalWorld::Answer NormalWorld::raw_call(uint32_t valid, uint32_t kind, uint32_t command,
                                          std::array<uint32_t, 4> args, uint32_t ack,
                                          unsigned acks) {
  uint8_t* rec = mem(cfg_, kPage);
  set_word(rec, kKind, kind);
  set_word(rec, kCommand, command);
  set_word(rec, kWord3, 0);
  for (unsigned i = 0; i < 4; ++i) set_word(rec, kArgs + i, args[i]);
  // The valid word goes last, so a reader that finds it set also finds the complete record.
  set_word(rec, kValid, valid);
  raise(options_.fch_irq);
  Answer a;
  a.answered = true;
  // Each acknowledgement has its own bound, so the total wait can reach acks times ack_bound_ms.
  // With ack 0 nothing is awaited and the answer counts as answered.
  for (unsigned i = 0; ack && i < acks; ++i)
    if (!wait_event(ack, options_.ack_bound_ms)) a.answered = false;
  for (unsigned i = 0; i < 8; ++i) a.words[i] = word(rec, i);
  // The record is free again once its answer is in (a call that waits for
  // nothing leaves it to the caller).
  if (ack) set_word(rec, kValid, 0);
  return a;
}

NormalWorld::Answer NormalWorld::fast_call(uint32_t command, std::array<uint32_t, 4> args) {
  Answer a = raw_call(1, kFastCall, command, args, id::kAckFastCall);
  if (a.answered && command == kNqBuffers && a.result() == 0) {
    std::lock_guard<std::mutex> l(m_);
    // Draining starts once the other side accepts exactly these two rings. A later accepted call
    // with other addresses stops it.
    rings_ready_ = args[0] == n2t_ && args[2] == t2n_;
  }
  return a;
}

bool NormalWorld::scheduled_call(uint32_t command, uint32_t ack, unsigned acks) {
  return raw_call(1, kScheduledCall, command, {0, 0, 0, 0}, ack, acks).answered;
}

namespace {
constexpr uint32_t kTaName = 0, kTaStatus = 512, kTaResult = 516, kTaBlock = 576;
}

// Places the request in two shared pages, queues a ring entry that points to the first, and waits
// for a response with the same tag. If the entry does not fit or the scheduled call is not
// acknowledged, the default answer is returned. After a timeout while polling, the pages are still
// copied out with answered left false.
TaAnswer NormalWorld::ta_call(const TaRequest& rq) {
  TaAnswer a;
  uint8_t* rec = mem(ta_page_, kPage);
  uint8_t* side = mem(ta_side_, kPage);
  memset(rec, 0, kPage);
  memset(side, 0, kPage);
  for (unsigned i = 0; i < 17; ++i) set_word(rec, i, rq.words[i]);
  if (!rq.own_addresses) {
    uint32_t type = rq.words[0];
    // The length includes the terminator, so "abc" gives 4. The copy below stops at 512 bytes,
    // where the status word begins.
    set_word(rec, 6, uint32_t(rq.name.size() + 1));
    set_word(rec, 11, type == 5 ? ta_side_ + kTaBlock : ta_side_ + kTaName);
    set_word(rec, 12, ta_side_ + kTaStatus);
    set_word(rec, 14, type == 6 ? ta_side_ + kTaResult : ta_side_ + kTaBlock);
  }
  memcpy(side + kTaName, rq.name.c_str(), std::min<size_t>(rq.name.size() + 1, 512));
  set_word(side + kTaStatus, 0, rq.status_preset);
  set_word(side + kTaResult, 0, rq.result_preset);
  for (unsigned i = 0; i < 16; ++i) set_word(side + kTaBlock, i, rq.block[i]);

  RingEntry e{};
  uint32_t tag = ++ta_tag_;
  auto put = [&](unsigned w, uint32_t v) { memcpy(e.data() + 4 * w, &v, 4); };
  put(0, 1);
  put(1, kPage);
  put(2, ta_page_);
  put(3, tag);
  if (!push_request(e)) return a;
  {
    std::lock_guard<std::mutex> l(m_);
    drain_locked();
    // Earlier responses are dropped, so responses() afterwards holds what arrived since this
    // request.
    responses_.clear();
  }
  // The bound starts before the scheduled call, so time spent on its acknowledgement shortens the
  // polling that follows.
  uint64_t end = now_ms() + options_.ack_bound_ms;
  if (!scheduled_call(kInvokeNq, id::kAckNq)) return a;
  for (;;) {
    {
      std::lock_guard<std::mutex> l(m_);
      drain_locked();
      for (const auto& r : responses_) {
        uint32_t t;
        memcpy(&t, r.data() + 12, 4);
        if (t == tag) {
          a.answered = true;
          a.entry_tag = t;
        }
      }
    }
    if (a.answered || now_ms() >= end) break;
    l4_sleep(10);
  }
  for (unsigned i = 0; i < 17; ++i) a.record[i] = word(rec, i);
  a.status = word(side + kTaStatus, 0);
  a.result_word = word(side + kTaResult, 0);
  for (unsigned i = 0; i < 16; ++i) a.block[i] = word(side + kTaBlock, i);
  return a;
}

TaAnswer NormalWorld::ta_init_context(uint32_t fd, const std::string& name) {
  TaRequest rq;
  rq.words[0] = 2;
  rq.words[15] = fd;
  rq.name = name;
  return ta_call(rq);
}

TaAnswer NormalWorld::ta_finalize_context(uint32_t fd) {
  TaRequest rq;
  rq.words[0] = 3;
  rq.words[15] = fd;
  return ta_call(rq);
}

TaAnswer NormalWorld::ta_open_session(uint32_t fd, std::array<uint32_t, 16> block) {
  TaRequest rq;
  rq.words[0] = 4;
  rq.words[15] = fd;
  rq.block = block;
  return ta_call(rq);
}

TaAnswer NormalWorld::ta_close_session(uint32_t fd, uint32_t handle) {
  TaRequest rq;
  rq.words[0] = 5;
  rq.words[15] = fd;
  // The handle travels in the block because ta_call points word 11 at the block for type 5,
  // whereas ta_invoke puts it in word 2.
  rq.block[0] = handle;
  return ta_call(rq);
}

TaAnswer NormalWorld::ta_invoke(uint32_t fd, uint32_t handle, uint32_t command, uint32_t error_code) {
  TaRequest rq;
  rq.words[0] = 6;
  rq.words[1] = command;
  rq.words[2] = handle;
  rq.words[3] = error_code;
  rq.words[15] = fd;
  return ta_call(rq);
}

bool NormalWorld::driver_request(int32_t driver_id) {
  set_word(mem(drv_, kPage), 0, uint32_t(driver_id));
  raise(options_.drv_irq);
  return wait_event(id::kAckInvokeDrv, options_.ack_bound_ms);
}

// Returns without waiting. The word it writes is the one answer_backward reads and overwrites.
void NormalWorld::reverse_call(int32_t service_id) {
  set_word(mem(bwd_, kPage), 0, uint32_t(service_id));
  raise(options_.rev_irq);
}

// Retries while the ring is full. Invalid ring indexes also make put fail, so they end in the same
// timeout.
bool NormalWorld::push_request(const RingEntry& entry) {
  uint64_t end = now_ms() + options_.ack_bound_ms;
  while (!ring::put(mem(n2t_, options_.ring_size), options_.ring_size, entry)) {
    if (now_ms() >= end) return false;
    l4_sleep(10);
  }
  return true;
}

// The rings are registered first and the service buffers next, before the TEE is loaded. A failed
// step is recorded and the script goes on.
void NormalWorld::boot_script() {
  auto step = [this](const std::string& name, bool answered, int32_t result) {
    std::lock_guard<std::mutex> l(m_);
    steps_.push_back({name, answered, result});
  };
  uint32_t rs = options_.ring_size;
  Answer a = fast_call(kNqBuffers, {n2t_, rs, t2n_, rs});
  step("FCALL_NQ_BUFFERS", a.answered, a.result());
  a = fast_call(kInitService, {7, time_buf_, kPage, 0});
  step("FCALL_INIT_SERVICE 7", a.answered, a.result());
  a = fast_call(kInitService, {8, file_buf_, kPage, 0});
  step("FCALL_INIT_SERVICE 8", a.answered, a.result());
  bool ok = scheduled_call(kLoadTee, id::kAckBootOk);
  step("N_INVOKE_T_LOAD_TEE", ok, ok ? 0 : -1);
}

void NormalWorld::call_thread() {
  const l4re_env_t* env = l4re_env();
  ack_irq_ = l4re_util_cap_alloc();
  work_irq_ = l4re_util_cap_alloc();
  l4_factory_create_irq(env->factory, ack_irq_);
  l4_factory_create_irq(env->factory, work_irq_);
  l4_irq_attach(ack_irq_, kAckLabel, l4re_thread_self());
  l4_irq_attach(work_irq_, kWorkLabel, l4re_thread_self());
  l4_icu_bind(env->icu, options_.own_irq, ack_irq_);
  l4_icu_bind(env->icu, options_.own_irq + 1, work_irq_);
  {
    std::lock_guard<std::mutex> l(m_);
    ready_ = true;
  }
  cv_.notify_all();
  for (;;) {
    bool did = false;
    bool boot = false;
    {
      std::lock_guard<std::mutex> l(m_);
      // With the boot script off or already started, kBootNtOs stays in pending_ for wait_event to
      // find.
      if (!boot_started_ && options_.boot_script) {
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
          if (*it == id::kBootNtOs) {
            pending_.erase(it);
            boot_started_ = boot = true;
            break;
          }
        }
      }
    }
    if (boot) {
      boot_script();
      {
        std::lock_guard<std::mutex> l(m_);
        boot_done_ = true;
      }
      cv_.notify_all();
      did = true;
    }
    for (;;) {
      std::function<void(NormalWorld&)> fn;
      {
        std::lock_guard<std::mutex> l(m_);
        if (work_.empty()) break;
        fn = std::move(work_.front());
        work_.pop_front();
      }
      fn(*this);
      {
        std::lock_guard<std::mutex> l(m_);
        // The count rises after the function returns, so run() does not come back while its
        // function is still executing.
        ++work_done_;
      }
      cv_.notify_all();
      did = true;
    }
    // Wake-ups taken while waiting for an acknowledgement are not lost:
    // the loop looks again before it waits.
    if (!did) {
      uintptr_t label;
      l4_ipc_wait(&label, L4_IPC_NEVER);
    }
  }
}

// Reading regularly keeps the writer from lapping unread text when nobody calls log_text().
void NormalWorld::log_thread() {
  for (;;) {
    l4_sleep(100);
    log_text();
  }
}

}  // namespace nwmon
