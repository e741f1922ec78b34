// One pass over the 577x family's slots, as the fuzz target of a 577x
// chip's answers drives it and as the test that writes its seeds records
// it: bind through vx_device_init with a synced configuration, init_config,
// every mode, query_device_status, a raw scan read into a raw record, a
// navigation burst, both test images and the housekeeping slots, the
// records with guard bytes behind them.
#ifndef TESTS_FUZZ_SENSOR_IC577X_BUS_DRIVE_H
#define TESTS_FUZZ_SENSOR_IC577X_BUS_DRIVE_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "ic_5771.h"
#include "l4host/clock.h"
#include "vx_config.h"
#include "vx_device.h"
#include "vx_image.h"
#include "vx_tables.h"

namespace ic577x_fuzz {

// The chip ids the target binds, picked by the input's first byte.
constexpr uint16_t kChipIds[] = {0x5771, 0x5773, 0x5781, 0x5733};
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;
constexpr uint8_t kNavCapacity = 3;

// The configuration every pass syncs: errors only, interrupt mode 0, the
// four detector thresholds 20.
inline int sync_config() {
  std::vector<uint8_t> cfg(VX_CONFIG_SIZE, 0);
  cfg[411] = 3;
  for (size_t off : {363, 367, 371, 375}) cfg[off] = 20;
  return vx_config_sync(cfg.data());
}

struct Pass {
  int init = 1;
  std::vector<int> results;  // every slot's result after the bind
  bool guards_ok = true;
  bool counts_ok = true;
  uint64_t elapsed_ns = 0;
};

inline bool guard_ok(const std::vector<uint8_t>& b, size_t size) {
  for (size_t i = size; i < b.size(); ++i)
    if (b[i] != kGuardByte) return false;
  return true;
}

inline Pass drive(uint16_t id) {
  Pass p;
  const uint64_t t0 = l4host::clock::now_ns();
  p.init = vx_device_init(&id);
  if (p.init != 0 || !g_device) return p;
  fingerprint_device_ops& o = g_device->ops;
  p.results.push_back(o.init_config());
  uint32_t state = 0;
  for (int mode = VX_DEVICE_MODE_IDLE; mode <= int(VX_DEVICE_MODE_EXIT); ++mode) {
    p.results.push_back(o.config_device_mode(mode));
    p.results.push_back(o.query_device_status(&state));
  }

  const uint32_t cols = g_device->cols, rows = g_device->rows;
  const size_t raw_size = 18 + size_t(cols) * rows * 2;
  std::vector<uint8_t> raw(raw_size + kGuard, kGuardByte);
  std::memset(raw.data(), 0, raw_size);
  auto* rec = reinterpret_cast<vx_sensor_data_t*>(raw.data());
  rec->cols = uint8_t(cols);
  rec->rows = uint8_t(rows);
  rec->max_count = 1;
  p.results.push_back(o.config_device_mode(VX_DEVICE_MODE_SCAN));
  p.results.push_back(o.query_device_status(&state));
  p.results.push_back(o.read_sensor_data(rec, 0));
  p.counts_ok = rec->used_count <= 1;
  rec->used_count = 0;
  p.results.push_back(o.get_test_image(2, rec, 1, nullptr));
  rec->used_count = 0;
  p.results.push_back(o.get_test_image(3, rec, 1, nullptr));
  p.counts_ok &= rec->used_count <= 1;
  p.guards_ok = guard_ok(raw, raw_size);

  const uint32_t ncols = g_device->nav_cols, nrows = g_device->nav_rows;
  const size_t nav_size = 4 + size_t(kNavCapacity) * ncols * nrows;
  std::vector<uint8_t> nav(nav_size + kGuard, kGuardByte);
  std::memset(nav.data(), 0, nav_size);
  auto* nrec = reinterpret_cast<vx_nav_data_t*>(nav.data());
  nrec->cols = uint8_t(ncols);
  nrec->rows = uint8_t(nrows);
  nrec->capacity = kNavCapacity;
  p.results.push_back(o.config_device_mode(VX_DEVICE_MODE_NAVIGATION));
  p.results.push_back(o.query_device_status(&state));
  p.results.push_back(o.get_nav_data(nrec));
  p.counts_ok &= nrec->count <= kNavCapacity;
  p.guards_ok &= guard_ok(nav, nav_size);

  uint16_t base = 0, sum = 0;
  uint8_t status = 0;
  p.results.push_back(o.get_finger_status(0, &status));
  p.results.push_back(o.get_touch_info(&base, &sum));
  p.results.push_back(o.reflesh_base());
  p.results.push_back(o.check_alive());
  p.results.push_back(o.recfg_int_mode());
  p.results.push_back(o.config_power_mode(2));
  p.results.push_back(o.clear_interrupt());
  p.elapsed_ns = l4host::clock::now_ns() - t0;
  return p;
}

}  // namespace ic577x_fuzz

#endif
