// The platform loader behind the gate's "ned_goon_signal", as the host runs
// it: each request starts the next program of its lists.  Services come
// first (each announces itself on TZ_msg with code 0x41); after the last
// service the loader sends 0x43 on TZ_msg itself.  Then the TEE programs
// (for each the loader sends 0x42 with status 0 once it runs) and, after
// the last, 0x44.  Requests beyond that start nothing.
#pragma once

#include <functional>
#include <vector>

#include "l4host/host.h"

namespace nwmon {

struct LoaderLists {
  std::vector<l4host::ProgramImage> services;
  std::vector<l4host::ProgramImage> tee_programs;
  // What the host puts into the new task of services[i] before it starts
  // (its initial capabilities); may be shorter than `services`.
  std::vector<std::function<void(l4host::Task*)>> service_setup;
};

// Serves "ned_goon_signal" for `gate`; the loader's task gets `tz_msg` (the
// gate's message-service gate) under "TZ_msg".  Returns the loader's task.
l4host::Task* serve_gate_loader(l4host::Task* gate, const l4host::ObjectRef& tz_msg,
                                const LoaderLists& lists);

// A two-word message {code, value} on the calling task's "TZ_msg"; the
// reply label, or -2000 minus the IPC error.
long send_tz_msg(uint32_t code, uint32_t value);

}  // namespace nwmon
