// Running the crypto server as a task of the host kernel.
#include <climits>
#include <thread>

#include "kxcrypto_host.h"
#include "kxcrypto_server.h"
#include "l4host/standins.h"

namespace kxcrypto {

Running start(bool with_gate) {
  Running r;
  r.task = l4host::task_create("kXCrypto");
  l4_cap_idx_t gate_sel = L4_INVALID_CAP;
  if (with_gate) {
    r.gate = l4host::gate_create();
    gate_sel = l4host::task_add_initial_cap(r.task, "TZ_crypto", r.gate);
  }
  r.msg = l4host::standins::serve(r.task, {"TZ_msg"});
  r.exit_code = std::make_shared<std::atomic<int>>(INT_MIN);
  l4host::ProgramImage img = image();
  l4host::program_register(img);
  auto code = r.exit_code;
  l4_cap_idx_t main_sel = l4host::program_start(r.task, img, [code](int rc) { code->store(rc); });
  // Serving: the main thread waits in a receive (bound to the gate or not).
  for (int i = 0; i < 400 && code->load() == INT_MIN; ++i) {
    if (l4host::wait_until_receiving(r.task, with_gate ? gate_sel : main_sel, 25)) {
      r.serving = true;
      break;
    }
  }
  return r;
}

void connect(const Running& r, l4host::Task* client) {
  if (r.gate) l4host::task_add_initial_cap(client, "TZ_crypto", r.gate);
}

}  // namespace kxcrypto
