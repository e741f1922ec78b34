#include "l4host/clock.h"

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace l4host::clock {
namespace {

// Wall time of the simulated device at clock start: 2026-01-01 00:00:00 UTC.
constexpr uint64_t kEpochSeconds = 1767225600ull;

std::mutex g_lock;
std::condition_variable g_changed;
std::atomic<bool> g_virtual{false};
uint64_t g_virtual_ns = 0;  // guarded by g_lock

uint64_t real_now_ns() {
  static const uint64_t start = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
  }();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec) - start;
}

}  // namespace

uint64_t now_ns() {
  if (g_virtual.load()) {
    std::lock_guard<std::mutex> l(g_lock);
    return g_virtual_ns;
  }
  return real_now_ns();
}

void sleep_ns(uint64_t ns) {
  if (!g_virtual.load()) {
    timespec ts{time_t(ns / 1000000000ull), long(ns % 1000000000ull)};
    while (nanosleep(&ts, &ts) != 0) {
    }
    return;
  }
  // A sleeper in virtual time moves the clock to its own deadline.
  std::lock_guard<std::mutex> l(g_lock);
  g_virtual_ns += ns;
  g_changed.notify_all();
}

void set_virtual(bool on, uint64_t start_ns) {
  std::lock_guard<std::mutex> l(g_lock);
  g_virtual_ns = start_ns;
  g_virtual.store(on);
  g_changed.notify_all();
}

bool is_virtual() { return g_virtual.load(); }

void advance_ns(uint64_t ns) {
  if (!g_virtual.load()) return;
  std::lock_guard<std::mutex> l(g_lock);
  g_virtual_ns += ns;
  g_changed.notify_all();
}

uint64_t generic_timer_count() {
  if (g_virtual.load()) {
    std::lock_guard<std::mutex> l(g_lock);
    // One tick is 1000/13 ns; round the step up so that every read moves.
    g_virtual_ns += 77;
    return g_virtual_ns * 13 / 1000;
  }
  return real_now_ns() * 13 / 1000;
}

void wall_time(uint64_t* seconds, uint32_t* microseconds) {
  uint64_t ns = now_ns();
  if (seconds) *seconds = kEpochSeconds + ns / 1000000000ull;
  if (microseconds) *microseconds = uint32_t((ns / 1000ull) % 1000000ull);
}

}  // namespace l4host::clock
