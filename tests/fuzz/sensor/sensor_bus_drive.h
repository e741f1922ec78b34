// One pass over a bound chip family's slots, as the fuzz target of a chip's
// answers drives it and as the tests that write its seeds record it: bind
// through vx_device_init with a synced configuration, init_config, every
// mode, query_device_status, a capture into a raw record and a navigation
// burst into a navigation record, both with guard bytes behind them.
#ifndef TESTS_FUZZ_SENSOR_SENSOR_BUS_DRIVE_H
#define TESTS_FUZZ_SENSOR_SENSOR_BUS_DRIVE_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "fp_memory.h"
#include "ic_5701.h"
#include "ic_5702.h"
#include "ic_5741.h"
#include "ic_5731.h"
#include "l4host/clock.h"
#include "vx_config.h"
#include "vx_device.h"
#include "vx_image.h"
#include "vx_tables.h"
#include "vx_util.h"

namespace sensor_fuzz {

// The chip ids the target binds, picked by the input's first byte.
constexpr uint16_t kChipIds[] = {0x5702, 0x5705, 0x5721, 0x5701, 0x5711, 0x5741, 0x5731};
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;
constexpr uint8_t kNavCapacity = 3;

inline void reset_families() {
  ic_5701_state_reset();
  ic_5702_state_reset();
  ic_5721_state_reset();
  ic_5741_state_reset();
  ic_5731_state_reset();
}

// The configuration every pass syncs: log level errors only, interrupt mode 0.
inline int sync_config() {
  std::vector<uint8_t> cfg(VX_CONFIG_SIZE, 0);
  cfg[411] = 3;
  cfg[347] = 20;
  cfg[351] = 20;
  cfg[343] = 20;
  return vx_config_sync(cfg.data());
}

struct Pass {
  int init = 1;
  std::vector<int> results;  // every slot's result after the bind
  bool raw_guard_ok = true;
  bool nav_guard_ok = true;
  bool counts_ok = true;
  uint64_t elapsed_ns = 0;
};

// The algorithm pool the descrambling calls of a navigation burst take
// their objects from, for the length of one pass.
struct PassPool {
  PassPool() {
    static std::vector<uint32_t> region(0x10000, 0);
    fp_memory_reset();
    MemInit(region.data(), int(region.size() * 4));
  }
  ~PassPool() {
    MemDestroy();
    fp_memory_reset();
  }
};

inline Pass drive(uint16_t id) {
  PassPool pool;
  Pass p;
  const uint64_t t0 = l4host::clock::now_ns();
  p.init = vx_device_init(&id);
  if (p.init == 0 && g_device) {
    fingerprint_device_ops& o = g_device->ops;
    p.results.push_back(o.init_config());
    for (int mode = VX_DEVICE_MODE_IDLE; mode <= int(VX_DEVICE_MODE_EXIT); ++mode)
      p.results.push_back(o.config_device_mode(mode));
    uint32_t state = 0;
    p.results.push_back(o.query_device_status(&state));

    const uint32_t cols = g_device->cols, rows = g_device->rows;
    const size_t raw_size = 18 + size_t(cols) * rows * 2;
    std::vector<uint8_t> raw(raw_size + kGuard, kGuardByte);
    std::memset(raw.data(), 0, raw_size);
    auto* rec = reinterpret_cast<vx_sensor_data_t*>(raw.data());
    rec->cols = uint8_t(cols);
    rec->rows = uint8_t(rows);
    rec->max_count = 1;
    p.results.push_back(o.config_device_mode(VX_DEVICE_MODE_SCAN));
    // The 5741 sends its image a few milliseconds after the scan starts, and
    // its navigation frames one by one: the pass waits for them as the
    // framework does.
    if (id == 0x5741) {
      state = 0;
      int q = 0;
      for (int i = 0; i < 20 && state != VX_DEVICE_STAT_IMAGE_READY; ++i) {
        q = o.query_device_status(&state);
        vx_util_msleep(1);
      }
      p.results.push_back(q);
    }
    p.results.push_back(o.read_sensor_data(rec, 0));
    p.counts_ok = rec->used_count <= 1;
    for (size_t i = raw_size; i < raw.size(); ++i) p.raw_guard_ok &= raw[i] == kGuardByte;

    const size_t nav_size = 4 + size_t(kNavCapacity) * 48 * 48;
    std::vector<uint8_t> nav(nav_size + kGuard, kGuardByte);
    std::memset(nav.data(), 0, nav_size);
    auto* nrec = reinterpret_cast<vx_nav_data_t*>(nav.data());
    nrec->cols = 48;
    nrec->rows = 48;
    nrec->capacity = kNavCapacity;
    p.results.push_back(o.config_device_mode(VX_DEVICE_MODE_NAVIGATION));
    if (id == 0x5741) vx_util_msleep(6);
    p.results.push_back(o.get_nav_data(nrec));
    p.counts_ok &= nrec->count <= kNavCapacity;
    for (size_t i = nav_size; i < nav.size(); ++i) p.nav_guard_ok &= nav[i] == kGuardByte;
  }
  p.elapsed_ns = l4host::clock::now_ns() - t0;
  return p;
}

}  // namespace sensor_fuzz

#endif
