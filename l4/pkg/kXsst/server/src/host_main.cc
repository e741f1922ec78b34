// Host start path of kXsst: one host process holds the kernel, the monitor
// model, the card's RPMB partition with the normal world's RPMB driver, the
// message service's stand-in and the server's task with a gate per
// partition of its partition file; the server's main runs as the task's
// first thread and serves until the process is ended (or returns its
// start-up failure).
#include <climits>
#include <thread>

#include "kxsst_host.h"

int main() {
  nwmon::Monitor monitor(kxsst::storage_monitor_config());
  monitor.install();
  kxsst::World world = kxsst::prepare_world();
  kxsst::Running r = kxsst::start();
  for (;;) {
    int code = r.exit_code->load();
    if (code != INT_MIN) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}
