// mmc-probe: runs the storage server's MMC layer on the simulated controller
// as a task of an in-process kernel.  The layer's driver record enables
// controller 0 with the eMMC behind it, printing the identification (debug
// lines shown), then the card's size is printed and a few blocks are written
// and read back.  Ends with 0 only when all of that succeeded.
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "l4host/clock.h"
#include "l4host/host.h"
#include "mmc_core.h"
#include "mmc_drv.h"
#include "sochost/msdc_model.h"

// Program lines go out flushed, between the task's console lines.
#define SAY(...) (std::printf(__VA_ARGS__), std::fflush(stdout))

int main() {
  l4host::clock::set_virtual(true);
  l4host::set_kip_log_level(0x08);  // threshold 2: debug lines too
  auto card = std::make_shared<sochost::CardModel>(sochost::ddr_emmc());
  sochost::add_mmc_devices({card, nullptr, nullptr, nullptr});
  l4host::Task* t = l4host::task_create("kXsst");
  int rc = 1;
  l4host::thread_run(t, [&] {
    mmc_drv_static_init();
    const mmc_driver* d = drv_lookup("NWL3410_MMC0");
    if (!d) {
      SAY("mmc-probe: no driver takes NWL3410_MMC0\n");
      return;
    }
    int e = d->enable();
    if (e != 0) {
      SAY("mmc-probe: enable failed (%d)\n", e);
      return;
    }
    mmc_info info;
    d->get_info(&info);
    SAY("mmc-probe: card size %llu bytes (%llu MB), clock %u kHz, bus width %u%s\n",
                (unsigned long long)info.capacity, (unsigned long long)(info.capacity >> 20),
                info.clk / 1000, info.bus_width, info.ddr ? ", DDR" : "");
    const uint32_t start = 1000, count = 4;
    std::vector<uint8_t> out(count * 512), in(count * 512, 0);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 31 + 7);
    mmc_buffer wb = {uint32_t(out.size()), out.data()};
    mmc_buffer rb = {uint32_t(in.size()), in.data()};
    if ((e = d->block_write(start, count, &wb)) != 0) {
      SAY("mmc-probe: write failed (%d)\n", e);
      return;
    }
    if ((e = d->block_read(start, count, &rb)) != 0) {
      SAY("mmc-probe: read failed (%d)\n", e);
      return;
    }
    bool same = in == out;
    SAY("mmc-probe: %u blocks at %u written and read back: %s\n", count, start,
                same ? "ok" : "MISMATCH");
    rc = same ? 0 : 1;
  });
  std::fflush(stdout);
  return rc;
}
