// The driving pass of the 5731 access fuzz target: the access layer's
// calls, then the start-up and, once bound, an image read, the alive check
// and sleep.  Shared with the test that records its seeds.
#pragma once

#include <string.h>

#include <vector>

#include "ic_5731.h"
#include "l4host/clock.h"
#include "sensor_bus_drive.h"

namespace ic5731_fuzz {

struct Pass {
  std::vector<int> access;  // results of the access layer's calls
  int init = 1;
  std::vector<int> slots;   // results of the slots after a bind
  bool buffers_ok = true;   // nothing written past a read's buffer or record
  bool speeds_ok = true;
  uint64_t init_ns = 0;
};

inline Pass drive() {
  Pass p;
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
    p.slots.push_back(g_device->ops.check_alive());
    p.slots.push_back(g_device->ops.config_power_mode(2));
  }
  return p;
}

}  // namespace ic5731_fuzz
