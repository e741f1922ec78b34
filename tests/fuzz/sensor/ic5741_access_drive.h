// The pass of the 5741 access fuzz target: the confirmed and plain writers,
// the lists, the reads that decide, on whatever chip is on the bus.
#pragma once

#include <stdint.h>

#include <vector>

#include "ic_5741.h"

namespace ic5741_fuzz {

// Every result of the pass, in order.
inline std::vector<int> drive() {
  std::vector<int> r;
  ic_5741_lists_reset();
  uint16_t v = 0;
  uint8_t b = 0;
  r.push_back(ic_5741_read_command(0x32, &v));
  r.push_back(ic_5741_clear_interrupt());
  r.push_back(ic_5741_write_register(0x2810, 0x01));
  r.push_back(ic_5741_write_list(IC5741_LIST(ic_5741_cfg_flow_mode_image)));
  r.push_back(ic_5741_check_mcu_status(0x12));
  r.push_back(ic_5741_write_list(IC5741_LIST(ic_5741_cfg_open_image_crc)));
  r.push_back(ic_5741_write_list(IC5741_LIST(ic_5741_cfg_sensor_diff)));
  r.push_back(ic_5741_read_efuse(3, &b));
  r.push_back(ic_5741_recfg_int_mode());
  r.push_back(ic_5741_wakeup());
  r.push_back(ic_5741_no_crc_write_list(IC5741_LIST(ic_5741_cfg_pwr5811_off)));
  r.push_back(ic_5741_read_register(0x2401, &v));
  return r;
}

}  // namespace ic5741_fuzz
