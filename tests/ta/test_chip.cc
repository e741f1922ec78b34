/*
 * Stands in for a chip driver: init() copies geometry and operation pointers from one shared State
 * into the global device record, and those operations then answer from the same State and log
 * their calls as text. The with_ flags are read only while init() runs, so they must be set before
 * it; answers such as finger_status or alive_result are read at call time and can change
 * afterwards. A slot whose flag is off is left as it was, not cleared. bind() makes the
 * framework's family table lead to this init().
 */
#include "test_chip.h"

#include <string.h>

#include "vx_badpoint.h"
#include "vx_device.h"
#include "vx_image.h"

namespace test_chip {
namespace {

State g_state;

void call(const std::string& what) { g_state.calls.push_back(what); }

int config_device_mode(int mode) {
  call("mode " + std::to_string(mode));
  return g_state.mode_result;
}
int config_power_mode(int mode) {
  call("power " + std::to_string(mode));
  return g_state.power_result;
}
int soft_reset(void) {
  call("reset");
  // Counted on the device record rather than in State, so test_chip::reset() does not clear it.
  ++g_device->reset_count;
  return 0;
}
int init_config(void) {
  call("init_config");
  return g_state.init_config_result;
}
int check_alive(void) {
  call("alive");
  return g_state.alive_result;
}
int get_finger_status(int kind, uint8_t* status) {
  call("finger " + std::to_string(kind));
  *status = g_state.finger_status;
  return g_state.finger_result;
}
int query_device_status(uint32_t* st) {
  call("query");
  *st = g_state.query_state;
  return 0;
}
int badpoint_check(uint8_t* buf, int32_t* len) {
  // Logged before anything below changes *len. A buffer with *len 64 gives "badpoint buffer 64"; a
  // null len pointer is logged as -1.
  call(std::string("badpoint ") + (buf ? "buffer " : "null ") + std::to_string(len ? *len : -1));
  if (g_state.badpoint_word) {
    if (len) *len = 0;
    return *g_state.badpoint_word;
  }
  return ic_get_badpoint_lens(buf, len);
}
int get_test_image(int kind, vx_sensor_data_t* rec, int, uint32_t*) {
  call("test_image " + std::to_string(kind));
  const size_t n = size_t(rec->cols) * rec->rows;
  const std::vector<uint16_t>& img = kind == 2 ? g_state.image2 : g_state.image3;
  uint16_t* f = vx_sensor_data_frame(rec, 0);
  // Pixels past the end of a short image take the flat value, 100 for kind 2 and 900 for any other
  // kind. With both images empty, the two frames differ by 800 at every pixel.
  for (size_t i = 0; i < n; ++i) f[i] = i < img.size() ? img[i] : uint16_t(kind == 2 ? 100 : 900);
  rec->used_count = 1;
  return 0;
}
int get_touch_info(uint16_t* base, uint16_t* sum) {
  call("touch");
  *base = g_state.touch_base;
  *sum = g_state.touch_sum;
  return g_state.touch_result;
}
int reflesh_base(void) {
  call("refresh");
  return 0;
}
int recfg_int_mode(void) {
  call("recfg_int");
  return g_state.recfg_result;
}
int read_sensor_data(vx_sensor_data_t* rec, int index) {
  call("read " + std::to_string(index));
  // The range is checked before the scripted result, so a bad index gives -22 even when
  // read_result is set. Both failures return before a queued frame is taken or used_count grows.
  if (!rec || index < 0 || index >= rec->max_count) return -22;
  if (g_state.read_result != 0) return g_state.read_result;
  const size_t n = size_t(rec->cols) * rec->rows;
  uint16_t* f = vx_sensor_data_frame(rec, index);
  if (!g_state.frames.empty()) {
    // A copy, because pop_front() destroys the element that a reference would still name.
    const std::vector<uint16_t> next = g_state.frames.front();
    g_state.frames.pop_front();
    for (size_t i = 0; i < n; ++i) f[i] = i < next.size() ? next[i] : 0;
  } else {
    // The index makes successive frames differ: with read_value 500, frames 0, 1 and 2 hold 500,
    // 501 and 502.
    for (size_t i = 0; i < n; ++i) f[i] = uint16_t(g_state.read_value + index);
  }
  for (int i = 0; i < 7; ++i) vx_agc_set(rec->agc, i, g_state.read_agc[i]);
  ++rec->used_count;
  return 0;
}
int get_nav_data(vx_nav_data_t* rec) {
  call("nav");
  const size_t n = size_t(rec->cols) * rec->rows;
  if (!g_state.nav_burst.empty()) {
    const int count = int(g_state.nav_burst.size());
    for (int i = 0; i < count && i < rec->capacity; ++i) {
      const std::vector<uint8_t>& b = g_state.nav_burst[size_t(i)];
      uint8_t* f = vx_nav_data_frame(rec, i);
      for (size_t k = 0; k < n; ++k) f[k] = k < b.size() ? b[k] : 0;
    }
    rec->count = uint8_t(count);
    return 0;
  }
  // Only the writing is bounded by the capacity. With room for 10 frames and nav_frames 12, ten
  // are filled and count is still 12.
  const int fill = g_state.nav_frames < rec->capacity ? g_state.nav_frames : rec->capacity;
  for (int i = 0; i < fill; ++i) memset(vx_nav_data_frame(rec, i), g_state.nav_value, n);
  rec->count = g_state.nav_frames;
  return 0;
}
int get_material_value(uint16_t* v) {
  call("material");
  *v = g_state.material;
  return 0;
}
int set_material_value(int32_t v) {
  // Goes to its own list and leaves no entry in calls.
  g_state.material_set.push_back(v);
  return 0;
}
int init_image_agc(const uint8_t* agc) {
  call("agc");
  if (!agc) return -22;
  // Keeps a copy of VX_AGC_SIZE bytes, replacing the previous one; a null record is logged and
  // refused with the old copy intact.
  g_state.agc.assign(agc, agc + VX_AGC_SIZE);
  return 0;
}

}  // namespace

State& state() { return g_state; }
// Brings back the defaults and empties the logs and queues. The device record is not touched, so
// operations already installed stay there.
void reset() { g_state = State(); }

int init(void) {
  ++g_state.inits;
  fingerprint_device& d = *g_device;
  d.module_id = d.device_id;
  d.cv_id = 0x3601;
  d.vendor_id = 0xFFFF;
  d.cols = g_state.cols;
  d.rows = g_state.rows;
  d.nav_cols = g_state.nav_cols;
  d.nav_rows = g_state.nav_rows;
  d.image_bits = 16;
  d.nav_bits = 8;
  d.self_calibrate = g_state.self_calibrate;
  if (g_state.resample_geometry) {
    d.rs_cols = d.cols;
    d.rs_rows = d.rows;
  }
  d.coating = g_state.coating;
  d.ops.config_device_mode = config_device_mode;
  if (g_state.with_power_mode) d.ops.config_power_mode = config_power_mode;
  if (g_state.with_soft_reset) d.ops.soft_reset = soft_reset;
  if (g_state.with_init_config) d.ops.init_config = init_config;
  if (g_state.with_check_alive) d.ops.check_alive = check_alive;
  if (g_state.with_finger_status) d.ops.get_finger_status = get_finger_status;
  if (g_state.with_query_status) d.ops.query_device_status = query_device_status;
  if (g_state.with_badpoint) d.ops.badpoint_check = badpoint_check;
  if (g_state.with_test_image) d.ops.get_test_image = get_test_image;
  if (g_state.with_touch_info) d.ops.get_touch_info = get_touch_info;
  if (g_state.with_reflesh_base) d.ops.reflesh_base = reflesh_base;
  if (g_state.with_recfg_int_mode) d.ops.recfg_int_mode = recfg_int_mode;
  if (g_state.with_init_image_agc) d.ops.init_image_agc = init_image_agc;
  if (g_state.with_read) d.ops.read_sensor_data = read_sensor_data;
  if (g_state.with_nav) d.ops.get_nav_data = get_nav_data;
  if (g_state.with_material) {
    d.ops.get_material_value = get_material_value;
    d.ops.set_material_value = set_material_value;
  }
  return g_state.init_result;
}

void bind(uint16_t device_id) {
  // The reference makes the assignment reach the table itself. The loop does not stop at a match,
  // so every entry with this id is bound; an unknown id changes nothing.
  for (vx_device_family& f : g_device_families)
    if (f.device_id == device_id) f.init = init;
}

}  // namespace test_chip
