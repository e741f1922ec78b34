// A chip family for tests: its init fills the device record with a small
// geometry and operations that record what the framework asks of them.
// Every optional slot is off unless a test switches it on.
#pragma once

#include <stdint.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace test_chip {

struct State {
  int init_result = 0;  // what the init returns
  uint8_t cols = 24, rows = 16;
  int8_t self_calibrate = 0;
  int8_t coating = 0;
  bool resample_geometry = false;  // rs_cols, rs_rows = cols, rows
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
  // read_sensor_data: frame i filled with `read_value` + i; increments
  // used_count; -22 past the record's capacity.
  bool with_read = false;
  std::deque<std::vector<uint16_t>> frames;  // frames read before the fill value
  uint16_t read_agc[7] = {1, 1, 0, 0, 0, 0, 4};  // the AGC words a read reports
  uint16_t read_value = 500;
  int read_result = 0;
  // get_nav_data: `nav_frames` frames (not bounded by the record) of
  // byte `nav_value`.
  bool with_nav = false;
  uint8_t nav_frames = 0;
  uint8_t nav_value = 128;
  // The navigation geometry the init reports, and a scripted burst: when
  // not empty, get_nav_data copies these frames (as many as the record
  // holds) and reports their number instead of the filled ones above.
  uint8_t nav_cols = 8, nav_rows = 8;
  std::vector<std::vector<uint8_t>> nav_burst;
  bool with_material = false;
  uint16_t material = 0x200;
  std::vector<int32_t> material_set;  // values set_material_value was given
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
