// A chip family for tests: its init fills the device record with a small
// geometry and operations that record what the framework asks of them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace test_chip {

struct State {
  int init_result = 0;  // what the init returns
  uint8_t cols = 24, rows = 16;
  bool with_soft_reset = true;
  bool with_power_mode = true;
  int mode_result = 0;
  int power_result = 0;
  int inits = 0;
  std::vector<std::string> calls;  // "mode 8", "power 2", "reset", ...
};
State& state();
void reset();

// The family init the device-id table binds.
int init(void);
// Binds `init` to the table entry of `device_id`.
void bind(uint16_t device_id);

}  // namespace test_chip
