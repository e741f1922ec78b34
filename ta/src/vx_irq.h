// The interrupt-driven capture state machine and its event producers:
// enrolment and authentication captures, the sensor-data capture,
// navigation, key emulation and touch events.
//
// Event replies are 96 bytes; a producer writes them into `ev` (the
// request's first 96 bytes, which bytes it does not write keep), and the
// dump areas behind them straight into the reply data within its room.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vx_image.h"

constexpr int32_t VX_EVENT_SIZE = 96;

// Slide enrolment state (cleared by ENROLL).
struct vx_slide_t {
  uint8_t count;     // captures in the current press
  uint8_t habit;     // a press has given more than one capture
  uint8_t pressing;  // the finger was on at the last check
  uint8_t prss;      // presses so far
  uint8_t frames;    // frames stored in img_buff
};
extern vx_slide_t g_slide;

int vx_interrupt_query(uint8_t* data, int32_t* dlen);
int vx_interrupt_process(uint8_t* data, int32_t* dlen);
int vx_touch_check(uint8_t* data, int32_t* dlen);
int vx_gn_key(uint8_t* data, int32_t* dlen);
int do_slide_enroll(uint8_t* data, int32_t* dlen);

// Frames a capture reads: 1, or capture.frame_num while charging with
// multi-frame capture on, bounded by the record's capacity.
int vx_capture_frames(const vx_sensor_data_t* rec);
// Reads the frames of one capture into rec: 0, the driver's error, or -62
// when a further frame does not come.
int do_read_multi_sensor_data(vx_sensor_data_t* rec);

int do_enroll(uint8_t* ev, uint8_t* data, int32_t* dlen, int32_t room);
int enroll_finger_status(int first, uint8_t* ev);
int do_authenticate(uint8_t* ev, uint8_t* data, int32_t* dlen, int32_t room);
int on_navigation(uint8_t* ev, uint8_t* data, int32_t* dlen, int32_t room);
const char* vx_nav_key_value_str(int32_t* code, int long_press);

void vx_irq_reset(void);
