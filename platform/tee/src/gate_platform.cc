// Recording stand-ins of the gate's platform calls (see gate_platform.h).
#include <deque>
#include <map>
#include <mutex>

#include "kx_pf_drv.h"
#include "teehost/gate_platform.h"

namespace teehost::gate_platform {
namespace {

// Records calls of the gate's platform functions and answers them from queues of scripted results.
// The extern "C" functions go through record(), which appends to the call list and takes the next
// result queued under the function's name. Tests fill the queues with script(), read the list with
// calls() and clear both with reset(); one mutex guards the two.
struct State {
  std::mutex m;
  std::vector<Call> calls;
  std::map<std::string, std::deque<int>> scripts;
};

State& state() {
  // Never deleted, so calls made while static objects are being destroyed still find it.
  static State* s = new State();
  return *s;
}

int record(const char* function, std::vector<uint32_t> args, const char* text = nullptr) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  s.calls.push_back({function, std::move(args), text ? text : ""});
  auto it = s.scripts.find(function);
  if (it == s.scripts.end() || it->second.empty()) return 0;
  int r = it->second.front();
  it->second.pop_front();
  return r;
}

}  // namespace

std::vector<Call> calls() {
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  return s.calls;
}

void script(const std::string& function, int result, unsigned count) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  // Results queue behind earlier ones: script(f, -5, 2) and then script(f, 7, 1) make the calls
  // return -5, -5, 7 and after that 0.
  for (unsigned i = 0; i < count; ++i) s.scripts[function].push_back(result);
}

void reset() {
  State& s = state();
  std::lock_guard<std::mutex> l(s.m);
  s.calls.clear();
  s.scripts.clear();
}

}  // namespace teehost::gate_platform

using teehost::gate_platform::record;

extern "C" int kx_seckey_init(uint32_t page, uint32_t size, uint32_t phys) {
  return record("kx_seckey_init", {page, size, phys});
}

extern "C" int kx_pf_drv_init(int32_t driver_id, uint32_t arg1, uint32_t arg2) {
  return record("kx_pf_drv_init", {uint32_t(driver_id), arg1, arg2});
}

extern "C" int kx_pf_drv_call(int32_t driver_id) {
  return record("kx_pf_drv_call", {uint32_t(driver_id)});
}

extern "C" int gic_module_init(void) { return record("gic_module_init", {}); }

extern "C" int arm_gic_probe(const char* name) { return record("arm_gic_probe", {}, name); }
