// The one clock and the blocking machinery that virtual time rests on.
//
// Real mode follows the host's monotonic clock.  In virtual mode time moves
// only when (a) every kernel thread is blocked: it then jumps to the earliest
// deadline of a blocked thread or sleeper; (b) the generic-timer counter is
// read: each read moves it by one tick; (c) a test advances it.
#include "l4host/clock.h"

#include <time.h>

#include <chrono>
#include <functional>
#include <vector>

#include "kernel.h"

namespace l4host::k {
namespace {

// Wall time of the simulated device at clock start: 2026-01-01 00:00:00 UTC.
constexpr uint64_t kEpochSeconds = 1767225600ull;

std::atomic<bool> g_virtual{false};
uint64_t g_vnow = 0;           // virtual nanoseconds, guarded by the kernel lock
long g_running = 0;            // kernel threads not blocked
std::set<Waiter*>* g_blocked;  // every blocked waiter
std::vector<const std::function<bool()>*> g_pollers;  // guarded by the kernel lock

const std::chrono::steady_clock::time_point& real_start() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}

uint64_t real_now_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - real_start())
                      .count());
}

std::set<Waiter*>& blocked() {
  if (!g_blocked) g_blocked = new std::set<Waiter*>();
  return *g_blocked;
}

// Wakes every blocked waiter whose deadline has passed (virtual mode).
void expire_locked() {
  std::vector<Waiter*> due;
  for (Waiter* w : blocked())
    if (!w->woken && w->deadline <= g_vnow) due.push_back(w);
  for (Waiter* w : due) {
    w->timed_out = true;
    wake(*w);
  }
}

// When no kernel thread runs, time jumps to the earliest deadline.
void idle_check_locked() {
  if (!g_virtual.load() || g_running > 0) return;
  for (const auto* ready : g_pollers)
    if ((*ready)()) return;
  uint64_t earliest = kNever;
  for (Waiter* w : blocked())
    if (!w->woken && w->deadline < earliest) earliest = w->deadline;
  if (earliest == kNever) return;
  if (earliest > g_vnow) g_vnow = earliest;
  expire_locked();
}

}  // namespace

std::mutex& lock() {
  static std::mutex* m = new std::mutex();  // never destroyed: threads may block on it at exit
  return *m;
}

uint64_t now_locked() { return g_virtual.load() ? g_vnow : real_now_ns(); }

uint64_t deadline_us(uint32_t us) {
  if (us == L4_TIMEOUT_NEVER) return kNever;
  return now_locked() + uint64_t(us) * 1000ull;
}

bool block(std::unique_lock<std::mutex>& l, Waiter& w, uint64_t deadline) {
  w.woken = false;
  w.timed_out = false;
  w.deadline = deadline;
  w.blocked = true;
  blocked().insert(&w);
  if (w.counted) --g_running;
  if (g_virtual.load()) {
    if (deadline <= g_vnow) {
      w.timed_out = true;
      wake(w);
    }
    idle_check_locked();
  }
  while (!w.woken) {
    if (g_virtual.load() || deadline == kNever) {
      w.cv.wait(l);
    } else {
      auto tp = real_start() + std::chrono::nanoseconds(deadline);
      if (w.cv.wait_until(l, tp) == std::cv_status::timeout && !w.woken &&
          real_now_ns() >= deadline) {
        w.timed_out = true;
        wake(w);
      }
    }
  }
  blocked().erase(&w);
  w.blocked = false;
  return !w.timed_out;
}

void wake(Waiter& w) {
  if (!w.blocked || w.woken) return;
  w.woken = true;
  if (w.counted) ++g_running;
  w.cv.notify_all();
}

void thread_counted_start() { ++g_running; }

void thread_counted_end() {
  --g_running;
  idle_check_locked();
}

void uncounted_begin() {
  std::lock_guard<std::mutex> l(lock());
  --g_running;
  idle_check_locked();
}

void uncounted_end() {
  std::lock_guard<std::mutex> l(lock());
  ++g_running;
}

void poll_begin(const std::function<bool()>* ready) {
  std::lock_guard<std::mutex> l(lock());
  g_pollers.push_back(ready);
  --g_running;
  idle_check_locked();
}

void poll_end(const std::function<bool()>* ready) {
  std::lock_guard<std::mutex> l(lock());
  std::erase(g_pollers, ready);
  ++g_running;
}

}  // namespace l4host::k

namespace l4host::clock {

using namespace l4host::k;

uint64_t now_ns() {
  if (!g_virtual.load()) return real_now_ns();
  std::lock_guard<std::mutex> l(lock());
  return g_vnow;
}

void sleep_ns(uint64_t ns) {
  Thread* t = current();
  if (!g_virtual.load() && !t) {
    timespec ts{time_t(ns / 1000000000ull), long(ns % 1000000000ull)};
    while (nanosleep(&ts, &ts) != 0) {
    }
    return;
  }
  std::unique_lock<std::mutex> l(lock());
  uint64_t deadline = now_locked() + ns;
  if (t) {
    block(l, t->w, deadline);
  } else {
    Waiter w;
    w.counted = false;
    block(l, w, deadline);
  }
}

void set_virtual(bool on, uint64_t start_ns) {
  std::lock_guard<std::mutex> l(lock());
  g_vnow = start_ns;
  g_virtual.store(on);
  for (Waiter* w : blocked()) w->cv.notify_all();
  if (on) idle_check_locked();
}

bool is_virtual() { return g_virtual.load(); }

void advance_ns(uint64_t ns) {
  if (!g_virtual.load()) return;
  std::lock_guard<std::mutex> l(lock());
  g_vnow += ns;
  expire_locked();
}

namespace {
std::atomic<uint64_t> g_counter_reads{0};
}

uint64_t counter_reads() { return g_counter_reads.load(); }

uint64_t generic_timer_count() {
  ++g_counter_reads;
  if (g_virtual.load()) {
    std::lock_guard<std::mutex> l(lock());
    // One tick is 1000/13 ns; round the step up so that every read moves.
    g_vnow += 77;
    expire_locked();
    return g_vnow * 13 / 1000;
  }
  return real_now_ns() * 13 / 1000;
}

void wall_time(uint64_t* seconds, uint32_t* microseconds) {
  uint64_t ns = now_ns();
  if (seconds) *seconds = kEpochSeconds + ns / 1000000000ull;
  if (microseconds) *microseconds = uint32_t((ns / 1000ull) % 1000000ull);
}

}  // namespace l4host::clock
