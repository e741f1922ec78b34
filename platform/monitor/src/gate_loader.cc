// The host's loader behind "ned_goon_signal" (see gate_loader.h).
#include "nwmon/gate_loader.h"

#include <memory>

#include "l4host/standins.h"

namespace nwmon {

// Starts the programs of two lists and reports progress through the TZ_msg gate. serve_gate_loader
// hands the loader a callback that chooses its action from the number it is given, and the
// callback reports through send_tz_msg. That function returns the label of the reply, or -2000
// minus the error code when the capability is missing or the call fails.
long send_tz_msg(uint32_t code, uint32_t value) {
  l4_cap_idx_t gate = l4re_env_get_cap("TZ_msg");
  if (l4_is_invalid_cap(gate)) return -2000 - long(L4_IPC_ENOT_EXISTENT);
  uint32_t* mr = l4_utcb_mr();
  mr[0] = code;
  mr[1] = value;
  l4_msgtag_t t = l4_ipc_call(gate, l4_msgtag(0, 2, 0, 0), L4_IPC_NEVER);
  if (l4_msgtag_has_error(t)) return -2000 - long(l4_ipc_error_code());
  return l4_msgtag_label(t);
}

l4host::Task* serve_gate_loader(l4host::Task* gate, const l4host::ObjectRef& tz_msg,
                                const LoaderLists& lists) {
  auto l = std::make_shared<LoaderLists>(lists);
  // With two services and one tee program, n = 0 and 1 start the services, 2 sends 0x43, 3 starts
  // the tee program and sends 0x42, 4 sends 0x44, and larger numbers do nothing.
  l4host::Task* loader = l4host::standins::serve_loader(gate, [l](unsigned n) {
    size_t services = l->services.size(), tees = l->tee_programs.size();
    if (n < services) {
      const l4host::ProgramImage& img = l->services[n];
      l4host::Task* t = l4host::task_create(img.name);
      if (n < l->service_setup.size() && l->service_setup[n]) l->service_setup[n](t);
      l4host::program_start(t, img);
      return;
    }
    if (n == services) {
      send_tz_msg(0x43, 0);
      return;
    }
    size_t m = n - services - 1;
    if (m < tees) {
      const l4host::ProgramImage& img = l->tee_programs[m];
      l4host::program_start(l4host::task_create(img.name), img);
      send_tz_msg(0x42, 0);
    } else if (m == tees) {
      send_tz_msg(0x44, 0);
    }
  });
  l4host::task_add_initial_cap(loader, "TZ_msg", tz_msg);
  return loader;
}

}  // namespace nwmon
