// Stand-ins for services outside this process, served by a task of their
// own and reading the one clock:
//
//   "TZ_reetime"   the gate's time service: request one word (1 uptime,
//                  0 normal-world clock), reply label 0 with {seconds,
//                  microseconds};
//   "TZ_log"       the gate's log service: request {'Q', length, text}, the
//                  text goes to the stand-in task's console; reply {'Q', 0};
//   "time_client"  the time server's device gate: open (word 0 = 0) maps a
//                  channel, close (word 0 = 2); on a channel, device messages
//                  whose data is {command}: 0 init, 1 destroy, 5 quick system
//                  time, 6 set switch flag, answered {command, big-endian
//                  result, for 5 two big-endian time words};
//   "TZ_msg"       the gate's message service: label 4, {code, value};
//                  each message is recorded, the answer is word 0 (or -1
//                  while a scripted failure lasts, msg_fail);
//   "memory_client", "memory_client_ns"
//                  the physical-memory server (phys_mem_server.h).
//
// A whole secure world in one process uses the gate's own services instead.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "l4host/host.h"

namespace l4host::standins {

// The names above that a stand-in serves.
bool serves(const std::string& name);

// Starts a stand-in task serving those of `names` it knows and adds their
// gates to `client`'s initial capability table under the same names.
// Returns the stand-in task (the physical-memory server's when only memory
// names are asked for; null when none of the names is served).
Task* serve(Task* client, const std::vector<std::string>& names);

// The platform loader behind "ned_goon_signal": every message it receives
// asks it to start the next service; it answers nothing itself and calls
// `start(n)` for the n-th request (from 0), which starts whatever the host
// puts in that place (for example with program_start).  Adds the gate to
// `client`'s table and returns the loader's task.
Task* serve_loader(Task* client, std::function<void(unsigned n)> start);

// What the stand-ins saw, for tests.
struct Stats {
  unsigned reetime_calls = 0;
  unsigned log_lines = 0;
  unsigned opens = 0, closes = 0, channel_ops = 0;
  unsigned switch_flag_sets = 0;
  std::vector<uint8_t> commands;  // time-device commands in order
  struct Message {
    uint32_t code, value;
  };
  std::vector<Message> messages;  // TZ_msg messages in order
};
Stats stats(Task* standin);

// Answer the next `count` TZ_msg messages with -1.
void msg_fail(Task* standin, unsigned count);

// Test switches of the time-server stand-in: answer the next `count`
// device messages with a wrong echo byte, with a reply shorter than the
// command needs, or with a non-zero result word.
enum class TimeFault { WrongEcho, ShortReply, NonZeroResult, RefuseOpen };
void time_fault(Task* standin, TimeFault f, unsigned count);

}  // namespace l4host::standins
