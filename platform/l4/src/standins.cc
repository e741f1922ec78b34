// Stand-ins for the gate's time and log services and for the time server,
// and the host start path that starts them for a program.
#include "l4host/standins.h"

#include <string.h>

#include <map>
#include <mutex>

#include "l4host/clock.h"
#include "l4host/l4.h"
#include "l4host/phys_mem_server.h"

namespace l4host::standins {
namespace {

// Gate labels of the stand-in server; channel gates follow kChannel.
constexpr uintptr_t kReetime = 0x10, kLog = 0x20, kTimeDev = 0x30, kMsg = 0x40, kChannel = 0x1000;

struct State {
  std::mutex m;
  Stats stats;
  unsigned faults[4] = {};
  // Number of the next channel; it goes into the channel's gate label.
  unsigned next_channel = 0;
  unsigned msg_failures = 0;
};

// Guards the two process-wide containers below, while State::m guards the contents of one State.
// The two locks are not held together, so there is no order between them to keep.
std::mutex g_m;
std::map<Task*, std::shared_ptr<State>>& states() {
  static auto* s = new std::map<Task*, std::shared_ptr<State>>();
  return *s;
}

// Physical-memory servers started for programs (they live as long as the
// process).
std::vector<std::shared_ptr<PhysMemServer>>& memory_servers() {
  static auto* v = new std::vector<std::shared_ptr<PhysMemServer>>();
  return *v;
}

// Hands out a shared pointer, so the state stays valid after g_m is released. Null for a task that
// serve did not register, which includes the memory server's task it returns when only memory was
// asked for.
std::shared_ptr<State> state_of(Task* t) {
  std::lock_guard<std::mutex> l(g_m);
  auto it = states().find(t);
  return it == states().end() ? nullptr : it->second;
}

bool take(State& st, TimeFault f) {
  std::lock_guard<std::mutex> l(st.m);
  if (st.faults[int(f)] == 0) return false;
  --st.faults[int(f)];
  return true;
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Uptime or the normal world's clock: {seconds, microseconds}.
l4_msgtag_t reetime(State& st, uint32_t* mr, unsigned words) {
  // An empty message counts as kind 0 and gets the wall clock.
  uint32_t kind = words >= 1 ? mr[0] : 0;
  uint64_t s;
  uint32_t us;
  if (kind == 1) {
    uint64_t ns = clock::now_ns();
    s = ns / 1000000000ull;
    // The part below one second: 1500000000 ns gives 1 second and 500000 microseconds.
    us = uint32_t((ns / 1000ull) % 1000000ull);
  } else {
    clock::wall_time(&s, &us);
  }
  {
    std::lock_guard<std::mutex> l(st.m);
    ++st.stats.reetime_calls;
  }
  mr[0] = uint32_t(s);
  mr[1] = us;
  return l4_msgtag(0, 2, 0, 0);
}

// {'Q', length, text}: the text goes to this task's console.
l4_msgtag_t log_line(State& st, uint32_t* mr, unsigned words) {
  uint8_t b[L4_UTCB_MRS * 4];
  memcpy(b, mr, sizeof b);
  if (words == 0 || b[0] != 'Q') return l4_msgtag(-38, 0, 0, 0);
  // The marker and length bytes take 2 of the bytes sent. A two-word message thus holds at most 6
  // bytes of text, and a claimed length of 200 is cut to 6.
  size_t avail = words * 4 >= 2 ? words * 4 - 2 : 0;
  size_t len = std::min<size_t>(b[1], avail);
  l4re_console_write(reinterpret_cast<const char*>(b + 2), len);
  {
    std::lock_guard<std::mutex> l(st.m);
    ++st.stats.log_lines;
  }
  b[0] = 'Q';
  b[1] = 0;
  memcpy(mr, b, 4);
  return l4_msgtag(0, 1, 0, 0);
}

// The gate's message service: label 4, {code, value}; recorded and answered
// with word 0 (or -1 while a scripted failure lasts).
l4_msgtag_t message(State& st, uint32_t* mr, unsigned words, long label) {
  // Messages with another label are refused before they are recorded.
  if (label != 4) return l4_msgtag(-38, 0, 0, 0);
  uint32_t code = words >= 1 ? mr[0] : 0, value = words >= 2 ? mr[1] : 0;
  uint32_t answer = 0;
  {
    std::lock_guard<std::mutex> l(st.m);
    // Recorded before the failure check, so a message answered with a scripted failure still shows
    // up in the statistics.
    st.stats.messages.push_back({code, value});
    if (st.msg_failures > 0) {
      --st.msg_failures;
      answer = 0xFFFFFFFFu;
    }
  }
  mr[0] = answer;
  return l4_msgtag(0, 1, 0, 0);
}

// Device gate of the time server: open (0) maps a new channel, close (2).
l4_msgtag_t time_device(State& st, uint32_t* mr, unsigned words) {
  // An empty message gets a value that matches neither operation and is refused below.
  uint32_t op = words >= 1 ? mr[0] : 0xFFFFFFFFu;
  if (op == 0) {
    // A scripted refusal answers with word 0 set to 1 and no capability, and does not count as an
    // open.
    if (take(st, TimeFault::RefuseOpen)) {
      mr[0] = 1;
      return l4_msgtag(0, 1, 0, 0);
    }
    l4_cap_idx_t slot = l4re_util_cap_alloc();
    unsigned n;
    {
      std::lock_guard<std::mutex> l(st.m);
      n = st.next_channel++;
      ++st.stats.opens;
    }
    // The gate is bound to this same thread, so channel messages arrive in serve_loop too. Labels
    // step by 4 because the loop drops the low two bits: channel 3 gets 0x100C.
    if (l4_is_invalid_cap(slot) ||
        l4_factory_create_gate(l4re_env()->factory, slot, l4re_thread_self(), kChannel + 4 * n) != 0) {
      mr[0] = 1;
      return l4_msgtag(0, 1, 0, 0);
    }
    mr[0] = 0;
    // The item follows the single data word, hence mr[1] and mr[2].
    mr[1] = L4_ITEM_MAP;
    mr[2] = l4_obj_fpage(slot, 0, L4_CAP_RIGHTS_ALL);
    return l4_msgtag(0, 1, 1, 0);
  }
  if (op == 2) {
    std::lock_guard<std::mutex> l(st.m);
    ++st.stats.closes;
    mr[0] = 0;
    return l4_msgtag(0, 1, 0, 0);
  }
  return l4_msgtag(-38, 0, 0, 0);
}

// One device message on a channel: {header, length, command}.
l4_msgtag_t time_channel(State& st, uint32_t* mr, unsigned words) {
  uint8_t b[L4_UTCB_MRS * 4];
  memcpy(b, mr, sizeof b);
  // The command is the third byte. A message too short to hold it, or with a length byte of 0,
  // becomes 0xFF and ends in the default case.
  uint8_t cmd = (words * 4 >= 3 && b[1] >= 1) ? b[2] : 0xFF;
  // Byte 0 echoes the command, bytes 1 to 4 hold the result, and bytes 5 to 12 the seconds and
  // microseconds of command 5. Numbers are big-endian. Without the time the reply is 5 bytes long.
  uint8_t out[13] = {};
  uint8_t len = 5;
  uint32_t result = 0;
  out[0] = cmd;
  switch (cmd) {
    case 0:
    case 1:
      break;
    case 5: {
      uint64_t s;
      uint32_t us;
      clock::wall_time(&s, &us);
      put_be32(out + 5, uint32_t(s));
      put_be32(out + 9, us);
      len = 13;
      break;
    }
    case 6: {
      std::lock_guard<std::mutex> l(st.m);
      ++st.stats.switch_flag_sets;
      break;
    }
    default:
      result = 0xFFFFFFFFu;
  }
  // This must come before the result is written to out, and it replaces whatever the switch chose.
  // The three faults are counted separately, so one reply can carry several.
  if (take(st, TimeFault::NonZeroResult)) result = 1;
  put_be32(out + 1, result);
  if (take(st, TimeFault::WrongEcho)) out[0] = uint8_t(cmd + 1);
  if (take(st, TimeFault::ShortReply)) len = uint8_t(len - 1);
  {
    std::lock_guard<std::mutex> l(st.m);
    ++st.stats.channel_ops;
    // Records the command as received, even when the echo was falsified.
    st.stats.commands.push_back(cmd);
  }
  // Clears the request, so that none of its bytes remain behind the reply.
  memset(b, 0, sizeof b);
  b[0] = 0x10;  // reply: type 1, no capabilities
  b[1] = len;
  memcpy(b + 2, out, len);
  memcpy(mr, b, sizeof b);
  // Rounds the two header bytes and the payload up to whole words: 5 bytes of payload give 2
  // words, 13 give 4.
  return l4_msgtag(0, (2u + len + 3u) / 4u, 0, 0);
}

// One thread handles all the gates, one message at a time, and each reply also waits for the next
// request. After an IPC error there is no request to answer, so the loop only waits again.
void serve_loop(std::shared_ptr<State> st) {
  uint32_t* mr = l4_utcb_mr();
  uintptr_t label = 0;
  l4_msgtag_t tag = l4_ipc_wait(&label, L4_IPC_NEVER);
  for (;;) {
    if (l4_msgtag_has_error(tag)) {
      tag = l4_ipc_wait(&label, L4_IPC_NEVER);
      continue;
    }
    unsigned words = l4_msgtag_words(tag);
    // The low two bits can carry the rights of the capability used, so they are masked off before
    // comparing.
    uintptr_t which = label & ~uintptr_t(3);
    l4_msgtag_t reply;
    if (which == kReetime)
      reply = reetime(*st, mr, words);
    else if (which == kLog)
      reply = log_line(*st, mr, words);
    else if (which == kTimeDev)
      reply = time_device(*st, mr, words);
    else if (which == kMsg)
      reply = message(*st, mr, words, l4_msgtag_label(tag));
    else if (which >= kChannel)
      reply = time_channel(*st, mr, words);
    else
      reply = l4_msgtag(-39, 0, 0, 0);
    tag = l4_ipc_reply_and_wait(reply, &label, L4_IPC_NEVER);
  }
}

// Returns 0 for an unknown name, which serves relies on; no gate may therefore use label 0.
uintptr_t label_of(const std::string& name) {
  if (name == "TZ_reetime") return kReetime;
  if (name == "TZ_log") return kLog;
  if (name == "time_client") return kTimeDev;
  if (name == "TZ_msg") return kMsg;
  return 0;
}

}  // namespace

bool is_memory(const std::string& name) {
  return name == "memory_client" || name == "memory_client_ns";
}

bool serves(const std::string& name) { return label_of(name) != 0 || is_memory(name); }

// Must run before the client starts, since it adds initial capabilities. Names it does not know
// are skipped. The result is the service task if any service gate was needed, otherwise the memory
// server's task, or null when nothing was served.
Task* serve(Task* client, const std::vector<std::string>& names) {
  std::vector<std::string> served;
  std::shared_ptr<PhysMemServer> mem;
  for (auto& n : names) {
    if (is_memory(n)) {
      // Both memory names share one server and differ only in the gate handed out.
      if (!mem) mem = std::make_shared<PhysMemServer>();
      task_add_initial_cap(client, n, n == "memory_client" ? mem->secure_gate() : mem->normal_gate());
    } else if (serves(n)) {
      served.push_back(n);
    }
  }
  if (mem) {
    std::lock_guard<std::mutex> l(g_m);
    memory_servers().push_back(mem);
  }
  if (served.empty()) return mem ? mem->task() : nullptr;
  Task* t = task_create("standins:" + task_name(client));
  auto st = std::make_shared<State>();
  {
    std::lock_guard<std::mutex> l(g_m);
    // Registered before the thread starts, so a lookup by task works from the server's first
    // message on.
    states()[t] = st;
  }
  l4_cap_idx_t th = thread_start(t, [st] { serve_loop(st); }, "standins");
  for (auto& n : served) {
    ObjectRef g = gate_create();
    gate_bind(g, t, th, label_of(n));
    task_add_initial_cap(client, n, g, L4_CAP_RIGHT_S | L4_CAP_RIGHT_W | L4_CAP_RIGHT_R);
  }
  return t;
}

// The loader only receives and sends no reply, so a client has to signal with a plain send. The
// callback runs on the loader's thread with a count starting at 0; while it runs, no further
// signal is taken.
Task* serve_loader(Task* client, std::function<void(unsigned n)> start) {
  Task* t = task_create("loader:" + task_name(client));
  l4_cap_idx_t th = thread_start(
      t,
      [start] {
        unsigned n = 0;
        uintptr_t label;
        for (;;) {
          l4_msgtag_t tag = l4_ipc_wait(&label, L4_IPC_NEVER);
          if (l4_msgtag_has_error(tag)) continue;
          if (start) start(n);
          ++n;
        }
      },
      "loader");
  ObjectRef g = gate_create();
  gate_bind(g, t, th, 0x10);
  task_add_initial_cap(client, "ned_goon_signal", g,
                       L4_CAP_RIGHT_S | L4_CAP_RIGHT_W | L4_CAP_RIGHT_R);
  return t;
}

Stats stats(Task* standin) {
  auto st = state_of(standin);
  if (!st) return {};
  std::lock_guard<std::mutex> l(st->m);
  return st->stats;
}

// Sets the number of failures still to come rather than adding to it, so 0 ends a scripted failure
// early.
void msg_fail(Task* standin, unsigned count) {
  auto st = state_of(standin);
  if (!st) return;
  std::lock_guard<std::mutex> l(st->m);
  st->msg_failures = count;
}

void time_fault(Task* standin, TimeFault f, unsigned count) {
  auto st = state_of(standin);
  if (!st) return;
  std::lock_guard<std::mutex> l(st->m);
  st->faults[int(f)] = count;
}

}  // namespace l4host::standins

namespace l4host {

// The capabilities must be in the task before program_run starts the program.
int host_main(const ProgramImage& image, int argc, char** argv) {
  program_register(image);
  Task* t = task_create(image.name);
  standins::serve(t, image.caps);
  return program_run(t, image, argc, argv);
}

}  // namespace l4host
