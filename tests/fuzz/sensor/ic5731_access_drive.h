// The driving pass of the 5731 access fuzz target: the access layer's
// calls, then the start-up and, once bound, the gain control and the base
// calculation with their captures, an image read, a navigation start and
// burst, the alive check and sleep.  Shared with the test that records its
// seeds.
#pragma once

#include <string.h>

#include <vector>

#include "fp_memory.h"
#include "ic_5731.h"
#include "l4host/clock.h"
#include "sensor_bus_drive.h"
#include "vx_tables.h"

namespace ic5731_fuzz {

struct Pass {
  std::vector<int> access;  // results of the access layer's calls
  int init = 1;
  std::vector<int> slots;   // results of the slots after a bind
  bool buffers_ok = true;   // nothing written past a read's buffer or record
  bool speeds_ok = true;
  bool agc_ok = true;       // the gain control's state moved only as it may
  int agc_state = -1;       // after the full gain control
  uint64_t init_ns = 0;
};

inline Pass drive() {
  Pass p;
  // The algorithm pool the gain grabs and navigation frames are descrambled
  // with, for this pass.
  static std::vector<uint32_t> region(0x10000, 0);
  const bool own_pool = MemInit(region.data(), int(region.size() * 4)) == 0;
  p.access.push_back(ic_5731_write_cmd(0x17, 1));
  p.access.push_back(ic_5731_write_register(0x2874, 1));
  uint16_t v = 0;
  p.access.push_back(ic_5731_read_cmd(0x11, &v));
  p.access.push_back(ic_5731_read_register(0x2506, &v));
  uint8_t b8 = 0;
  p.access.push_back(ic_5731_read_register8(0x2506, &b8));
  std::vector<uint8_t> buf(96 + 16, 0xA5);
  p.access.push_back(ic_5731_read_cmd_data(0x40, buf.data(), 3));
  p.access.push_back(ic_5731_read_fifo(buf.data(), 96, 40));
  for (size_t i = 96; i < buf.size(); ++i) p.buffers_ok &= buf[i] == 0xA5;
  p.access.push_back(write_list(ic_5731_cfg_detect_status, sizeof ic_5731_cfg_detect_status, 1));
  p.access.push_back(ic_5731_clear_int());

  ic_5731_state_reset();
  const uint16_t id = 0x5731;
  const uint64_t t0 = l4host::clock::now_ns();
  p.init = vx_device_init(&id);
  p.init_ns = l4host::clock::now_ns() - t0;
  p.speeds_ok = m_5731.m_spi_speed >= 1000000 && m_5731.m_spi_speed <= 2800000 &&
                m_5731.m_speed_nav >= 1000000 && m_5731.m_speed_nav <= 6000000;
  if (p.init == 0) {
    std::vector<uint8_t> mem(sizeof(vx_sensor_data_t) + 12800 + 64, 0xA5);
    auto* rec = reinterpret_cast<vx_sensor_data_t*>(mem.data());
    memset(rec, 0, sizeof *rec);
    rec->cols = 80;
    rec->rows = 80;
    rec->max_count = 1;
    // The capture the scan starts.
    p.slots.push_back(write_list(ic_5731_cfg_capture_image, sizeof ic_5731_cfg_capture_image, 1));
    p.slots.push_back(g_device->ops.read_sensor_data(rec, 0));
    p.buffers_ok &= rec->used_count <= 1;
    for (size_t i = sizeof(vx_sensor_data_t) + 12800; i < mem.size(); ++i) p.buffers_ok &= mem[i] == 0xA5;
    // A finger for a capture: the full gain control, then the base alone.
    m_fingerprint_device.agc_state = 0;
    p.slots.push_back(ic_5731_scan_mode(0));
    p.agc_state = m_fingerprint_device.agc_state;
    p.agc_ok = p.agc_state == 1 || p.agc_state == 2;
    m_fingerprint_device.agc_state = 3;
    p.slots.push_back(ic_5731_scan_mode(0));
    p.agc_ok &= m_fingerprint_device.agc_state == 3;
    // A finger for navigation, then a burst.
    p.slots.push_back(g_device->ops.config_device_mode(VX_DEVICE_MODE_NAVIGATION));
    uint32_t state = 0xFFu;
    p.slots.push_back(g_device->ops.query_device_status(&state));
    p.agc_ok &= m_5731.m_normal_agc == 1;
    std::vector<uint8_t> nav(4 + 3 * 2304 + 64, 0xA5);
    auto* nrec = reinterpret_cast<vx_nav_data_t*>(nav.data());
    nrec->cols = nrec->rows = 48;
    nrec->capacity = 3;
    nrec->count = 0;
    p.slots.push_back(g_device->ops.get_nav_data(nrec));
    p.buffers_ok &= nrec->count <= 3;
    for (size_t i = 4 + 3 * 2304; i < nav.size(); ++i) p.buffers_ok &= nav[i] == 0xA5;
    p.speeds_ok &= m_5731.m_speed_nav >= 1000000 && m_5731.m_speed_nav <= 6000000;
    p.slots.push_back(g_device->ops.check_alive());
    p.slots.push_back(g_device->ops.config_power_mode(2));
  }
  if (own_pool) MemDestroy();
  return p;
}

}  // namespace ic5731_fuzz
