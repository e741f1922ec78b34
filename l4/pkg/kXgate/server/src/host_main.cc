// Host start path of kXgate: one host process holds the kernel, the
// physical-memory server, the monitor model, the normal world's TEE driver
// stand-in, the loader and the gate's task; the gate's main runs as that
// task's first thread.
//
// The program boots the gate, lets the normal world's boot script run and
// ends once the script has run (or its bound has passed) and its standard
// input has ended: status 0 only when start-up booted the normal world and
// every call of the boot script was answered 0.

#include <unistd.h>

#include <cstdio>

#include "kxcrypto_server.h"
#include "kxgate.h"
#include "kxsst_host.h"
#include "l4host/host.h"
#include "l4host/phys_mem_server.h"
#include "nwmon/gate_loader.h"
#include "nwmon/monitor.h"
#include "nwmon/normal_world.h"
#include "sochost/crypto_devices.h"

namespace {

constexpr uint64_t kBootBoundMs = 60000;

}  // namespace

int main(int argc, char** argv) {
  l4host::set_console_fd(2);
  l4host::PhysMemServer memory;
  nwmon::Monitor monitor;
  // The storage server's answers (root of trust, RPMB mode), as its own
  // host main configures them.
  monitor.set_config(kxsst::storage_monitor_config(monitor.config()));
  monitor.install();
  nwmon::NormalWorld normal_world(monitor);

  l4host::Task* task = l4host::task_create("kXgate");
  memory.connect_normal_world(task);
  l4host::ObjectRef tz_msg = l4host::gate_create();
  l4host::task_add_initial_cap(task, "TZ_msg", tz_msg);
  for (const char* name : {"TZ_log", "TZ_reetime", "TZ_vfs", "TZ_drm_int"})
    l4host::task_add_initial_cap(task, name, l4host::gate_create());
  // The services the loader starts, set up as their own host mains set them
  // up, with the gate's TZ_msg: the crypto server with the SoC's devices,
  // the storage server with the card, its RPMB driver and a gate per
  // partition.
  sochost::add_crypto_devices(/*seeded=*/false);
  kxsst::World storage = kxsst::prepare_world();
  nwmon::LoaderLists lists;
  lists.services = {kxcrypto::image(), kxsst::host_image()};
  lists.service_setup = {
      [tz_msg](l4host::Task* t) {
        l4host::task_add_initial_cap(t, "TZ_crypto", l4host::gate_create());
        l4host::task_add_initial_cap(t, "TZ_msg", tz_msg);
      },
      [tz_msg](l4host::Task* t) { kxsst::add_caps(t, {}, tz_msg); },
  };
  nwmon::serve_gate_loader(task, tz_msg, lists);

  l4host::ProgramImage image;
  image.name = "kXgate";
  image.entry = kxgate_main;
  image.caps = {"TZ_msg", "TZ_log", "TZ_reetime", "TZ_vfs", "TZ_drm_int", "ned_goon_signal",
                "memory_client"};
  l4host::program_start(task, image);
  (void)argc;
  (void)argv;

  // Requests on standard input are not served yet: it is read to its end.
  char buf[4096];
  while (read(0, buf, sizeof buf) > 0) {
  }
  bool done = normal_world.wait_boot_script(kBootBoundMs);
  bool ok = done && monitor.count(nwmon::id::kBootNtOs) == 1;
  for (const auto& s : normal_world.boot_steps()) {
    std::fprintf(stderr, "boot script: %s %s %d\n", s.name.c_str(),
                 s.answered ? "answered" : "not answered", s.result);
    ok = ok && s.answered && s.result == 0;
  }
  std::fflush(nullptr);
  _exit(ok ? 0 : 1);
}
