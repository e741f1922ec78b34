#include "test_chip.h"

#include "vx_device.h"

namespace test_chip {
namespace {

State g_state;

int config_device_mode(int mode) {
  g_state.calls.push_back("mode " + std::to_string(mode));
  return g_state.mode_result;
}
int config_power_mode(int mode) {
  g_state.calls.push_back("power " + std::to_string(mode));
  return g_state.power_result;
}
int soft_reset(void) {
  g_state.calls.push_back("reset");
  ++g_device->reset_count;
  return 0;
}

}  // namespace

State& state() { return g_state; }
void reset() { g_state = State(); }

int init(void) {
  ++g_state.inits;
  fingerprint_device& d = *g_device;
  d.module_id = d.device_id;
  d.cv_id = 0x3601;
  d.vendor_id = 0xFFFF;
  d.cols = g_state.cols;
  d.rows = g_state.rows;
  d.nav_cols = 8;
  d.nav_rows = 8;
  d.image_bits = 16;
  d.nav_bits = 8;
  d.ops.config_device_mode = config_device_mode;
  if (g_state.with_power_mode) d.ops.config_power_mode = config_power_mode;
  if (g_state.with_soft_reset) d.ops.soft_reset = soft_reset;
  return g_state.init_result;
}

void bind(uint16_t device_id) {
  for (vx_device_family& f : g_device_families)
    if (f.device_id == device_id) f.init = init;
}

}  // namespace test_chip
