// The loader library's pipes on the host (see kx_pf_pipe.h, teehost/pipes.h).
#include <map>
#include <mutex>

#include "kx_pf_pipe.h"
#include "teehost/pipes.h"

namespace teehost::pipes {
namespace {

// Simulates named hosts and the pipes to them inside one process. A test names a host with
// set_host and gives it a handler with serve; the program then looks up the id, creates a pipe,
// transceives over it and deletes it. The shared state sits behind one mutex, and each loader call
// leaves its arguments and result in the call list.
struct State {
  std::mutex m;
  std::map<std::string, uint32_t> hosts;
  std::map<uint32_t, Handler> handlers;
  std::map<uint32_t, uint32_t> pipes;  // pipe id -> host id
  uint32_t next_pipe = 1;
  std::vector<Call> calls;
  std::map<std::string, std::vector<int>> failures;
};

State& state() {
  static State* s = new State();
  return *s;
}

// A scripted failure of `function`, or 0.
int injected(State& s, const std::string& function) {
  // Takes one code from the front, so failures come in the order they were queued; the caller
  // holds the lock.
  auto it = s.failures.find(function);
  if (it == s.failures.end() || it->second.empty()) return 0;
  int code = it->second.front();
  it->second.erase(it->second.begin());
  return code;
}

int record(State& s, Call c, int result) {
  c.result = result;
  s.calls.push_back(std::move(c));
  return result;
}

}  // namespace

void set_host(const std::string& name, uint32_t host_id) {
  std::lock_guard<std::mutex> l(state().m);
  state().hosts[name] = host_id;
}

void serve(uint32_t host_id, Handler handler) {
  std::lock_guard<std::mutex> l(state().m);
  // Pipes hold the host id, not the handler, so a pipe already open uses the new handler from its
  // next transfer.
  state().handlers[host_id] = std::move(handler);
}

std::vector<Call> calls() {
  std::lock_guard<std::mutex> l(state().m);
  return state().calls;
}

void fail(const std::string& function, int code, unsigned count) {
  std::lock_guard<std::mutex> l(state().m);
  for (unsigned i = 0; i < count; ++i) state().failures[function].push_back(code);
}

unsigned open_pipes() {
  std::lock_guard<std::mutex> l(state().m);
  return unsigned(state().pipes.size());
}

void reset() {
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  s.hosts.clear();
  s.handlers.clear();
  s.pipes.clear();
  // Ids start again at 1, so a pipe id kept from before the reset can name a new pipe.
  s.next_pipe = 1;
  s.calls.clear();
  s.failures.clear();
}

}  // namespace teehost::pipes

using namespace teehost::pipes;

extern "C" int VEXA_GetHostID(const char* name, uint32_t* host_id) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  Call c{"VEXA_GetHostID", {}, name ? name : ""};
  if (int f = injected(s, c.function)) return record(s, c, f);
  auto it = name ? s.hosts.find(name) : s.hosts.end();
  if (it == s.hosts.end() || !host_id) return record(s, c, -1);
  *host_id = it->second;
  return record(s, c, 0);
}

extern "C" int VEXA_CreatePipe(uint32_t host_id, uint32_t slots, uint32_t flags, uint32_t timeout,
                               uint32_t* pipe_id) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  Call c{"VEXA_CreatePipe", {host_id, slots, flags, timeout}, ""};
  if (int f = injected(s, c.function)) return record(s, c, f);
  // A pipe needs a host with a handler; a name from set_host alone is not enough.
  if (!pipe_id || !s.handlers.count(host_id)) return record(s, c, -1);
  uint32_t id = s.next_pipe++;
  s.pipes[id] = host_id;
  *pipe_id = id;
  return record(s, c, 0);
}

extern "C" int VEXA_TransceiveData(uint32_t pipe_id, uint8_t* buf, uint32_t out_len, uint32_t in_len) {
  Handler h;
  {
    State& s = state();
    std::lock_guard<std::mutex> l(s.m);
    Call c{"VEXA_TransceiveData", {pipe_id, out_len, in_len}, ""};
    if (int f = injected(s, c.function)) return record(s, c, f);
    auto p = s.pipes.find(pipe_id);
    if (!buf || p == s.pipes.end()) return record(s, c, -1);
    // Copied, so serve() or reset() may replace the stored handler while this one runs.
    h = s.handlers[p->second];
    // Logged before the handler runs, so pipe calls the handler makes come after this one in the
    // list.
    record(s, c, 0);
  }
  // The host's service runs outside the lock: it may use the pipes itself.
  h(buf, out_len, in_len);
  return 0;
}

extern "C" int VEXA_DeletePipe(uint32_t pipe_id) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  Call c{"VEXA_DeletePipe", {pipe_id}, ""};
  if (int f = injected(s, c.function)) return record(s, c, f);
  // erase returns 0 for an id that is not open, so a second delete of the same pipe gives -1.
  if (!s.pipes.erase(pipe_id)) return record(s, c, -1);
  return record(s, c, 0);
}
