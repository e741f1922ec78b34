// A chip family for tests: its init fills the device record with a small
// geometry and operations that record what the framework asks of them.
// Every optional slot is off unless a test switches it on.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace test_chip {

struct State {
  int init_result = 0;  // what the init returns
  uint8_t cols = 24, rows = 16;
  int8_t self_calibrate = 0;
  int8_t coating = 0;
  bool with_soft_reset = true;
  bool with_power_mode = true;
  int mode_result = 0;
  int power_result = 0;
  int inits = 0;
  // Optional slots and their answers.
  bool with_init_config = false;
  int init_config_result = 0;
  bool with_check_alive = false;
  int alive_result = 0;
  bool with_finger_status = false;
  uint8_t finger_status = 1;
  int finger_result = 0;
  bool with_query_status = false;
  uint32_t query_state = 0;
  // badpoint_check: the scripted word when set, else the framework's
  // bad-point test over get_test_image's images 2 and 3 below.
  bool with_badpoint = false;
  std::optional<int> badpoint_word;
  bool with_test_image = false;
  std::vector<uint16_t> image2, image3;  // cols x rows each; empty: a flat frame
  bool with_touch_info = false;
  uint16_t touch_base = 0, touch_sum = 0;
  int touch_result = 0;
  bool with_reflesh_base = false;
  bool with_recfg_int_mode = false;
  int recfg_result = 0;
  bool with_init_image_agc = false;
  std::vector<uint8_t> agc;  // the last record init_image_agc was given
  std::vector<std::string> calls;  // "mode 8", "power 2", "reset", "alive", ...
};
State& state();
void reset();

// The family init the device-id table binds.
int init(void);
// Binds `init` to the table entry of `device_id`.
void bind(uint16_t device_id);

}  // namespace test_chip
