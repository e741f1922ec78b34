// The one clock of the host kernel.
//
// Every notion of time in the simulated secure world reads this clock: the
// kernel's sleeps and IPC timeouts, gettimeofday of secure-world programs,
// the 13 MHz generic-timer count, the time-server stand-ins and the trusted
// platform's kx_sys_msleep.  In real mode it follows the host's monotonic
// clock; in virtual mode (tests) time only moves when a sleeper or a reader
// of the counter makes it move, so timeouts cost no real time.
#pragma once

#include <cstdint>

namespace l4host::clock {

// Nanoseconds since the clock was started (or last reset in virtual mode).
uint64_t now_ns();

// Blocks the calling thread for `ns` nanoseconds of this clock.
void sleep_ns(uint64_t ns);
inline void sleep_ms(uint64_t ms) { sleep_ns(ms * 1000000ull); }

// Switches to virtual time starting at `start_ns`, or back to real time.
void set_virtual(bool on, uint64_t start_ns = 0);
bool is_virtual();

// Moves virtual time forward (no effect in real mode).
void advance_ns(uint64_t ns);

// The ARM generic timer's physical count, 13 000 000 ticks per second.  In
// virtual mode every read moves time forward by one tick, so a busy-wait on
// the counter ends.
constexpr uint64_t kGenericTimerHz = 13000000;
uint64_t generic_timer_count();
// How often the counter has been read (a test hook for busy-waits).
uint64_t counter_reads();

// Wall-clock time of the simulated device: a fixed epoch offset plus now_ns.
void wall_time(uint64_t* seconds, uint32_t* microseconds);

}  // namespace l4host::clock
