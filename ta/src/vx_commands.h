// Command handlers of the dispatcher: the TA's lifecycle and device
// commands, the template group, enrolment and authentication set-up, and
// calibration, sensor tests and capture dumps.
//
// A handler gets the request data and the address of its room (the
// request's dlen, already bounded by the buffer that holds the message); it
// writes no byte past the room and sets *dlen to its reply's length.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vx_pay.h"

struct vx_calibration_data_t;

// ---- lifecycle and device commands ------------------------------------------
// 1 while the last bad-point check kept the sensor within its limits.
extern uint32_t g_sensor_is_ok;

int vx_init_ta(uint8_t* data, int32_t* dlen);
int vx_saving_power(void);
int vx_get_device_state(uint8_t* data, int32_t* dlen);
int vx_sync_screen_status(uint8_t* data, int32_t* dlen);
int vx_sync_charging_status(uint8_t* data, int32_t* dlen);
int vx_goto_idle(void);
int vx_get_finger_status(uint8_t* data, int32_t* dlen);
int vx_recfg_device_mode(uint8_t* data, int32_t* dlen);
int vx_cfg_int_mode(void);
int vx_reflesh_base(void);

// Whether INITIALIZE_TA has succeeded since the last teardown.
bool vx_ta_ready(void);
// Pixels the raw capture record was made to hold (all its frames).
size_t vx_raw_capacity_pixels(void);

// ---- template group, enrolment and authentication ---------------------------
extern int32_t g_force_enroll_cnt;
extern int32_t g_force_enroll_rat;
extern int32_t g_aut_cnt;
extern uint8_t g_vx_in_auth_token[HW_AUTH_TOKEN_SIZE];

// Frames kept by a slide enrolment: 13 frames of 16-bit pixels of the raw
// record's size (its bookkeeping is the capture's slide state).
constexpr int VX_SLIDE_FRAMES = 13;
extern uint16_t* g_slide_frames;
// The raw record's geometry kept while the group 1000 is active; 0 when
// none is kept.
extern uint8_t g_group_cols;
extern uint8_t g_group_rows;
// Study flag the last authentication capture put into its event; the work
// after an authentication saves that capture's finger (pay_finger_id) with
// it.
extern uint8_t g_auth_study;

// Enrolled fingers: occupied slots among the configured ones.
int32_t vx_finger_count(void);

int vx_cancel(uint8_t* data, int32_t* dlen);
int vx_auth_cfg(uint8_t* data, int32_t* dlen);
int vx_set_active_group(const uint32_t* gid);
int vx_pre_enroll(uint8_t* data, int32_t* dlen);
int vx_enroll(uint8_t* data, int32_t* dlen);
int vx_enable_key(uint8_t* data, int32_t* dlen);
int vx_get_id_list(uint8_t* data, int32_t* dlen);
int vx_authenticate(uint8_t* data, int32_t* dlen);
int do_auth_later_process(uint8_t* data, int32_t* dlen);

// ---- calibration, sensor tests and dumps --------------------------------------
int vx_load_ktable(void);
int vx_save_ktable(vx_calibration_data_t* cal);
// dest and *room: the bytes written replace the room.
int vx_get_calibration_data(uint8_t* dest, int32_t* room);
// 1 or 0, also kept in g_sensor_is_ok.
uint32_t vx_get_badpoint(int32_t word);
// Appends capture k's dump to an event reply whose data has `room` bytes:
// 0, or -101 when it does not fit (what was written before is kept).
int dump_data(uint8_t* data, int32_t* dlen, int32_t room, int k);

int vx_scan_sensor_data(uint8_t* data, int32_t* dlen);
int vx_set_pseudo_image(uint8_t* data, int32_t* dlen);
int vx_badpoint_test(uint8_t* data, int32_t* dlen);
int vx_get_calibration(uint8_t* data, int32_t* dlen);
int vx_hadle_flash_calibration_data(uint8_t* data, int32_t* dlen);

// Whether capture dumps are asked for (never outside the factory build).
bool vx_dump_data_enabled(void);
bool vx_dump_plain_enabled(void);

// Returns every global of the handlers to its start value (frees the slide
// store).
void vx_commands_reset(void);

// ---- reply helpers -------------------------------------------------------------
// Writes the part of [at, at + n) that lies inside the room.
inline void vx_reply_put(uint8_t* data, int32_t room, size_t at, const void* src, size_t n) {
  if (room <= 0 || at >= size_t(room)) return;
  const size_t fit = size_t(room) - at < n ? size_t(room) - at : n;
  const uint8_t* s = static_cast<const uint8_t*>(src);
  for (size_t i = 0; i < fit; ++i) data[at + i] = s[i];
}
inline void vx_reply_le32(uint8_t* data, int32_t room, size_t at, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  vx_reply_put(data, room, at, b, 4);
}
