// The framework context: the one record of the capture state machine and
// its resources, and the resting mode of the sensor between operations.
#pragma once

#include <stdint.h>

#include "vx_image.h"

struct vx_calibration_data_t;

// The operation a wait belongs to.
enum vx_work_mode : uint32_t {
  VX_WORK_MODE_NONE = 0,
  VX_WORK_MODE_AUTHENTICATE = 1,
  VX_WORK_MODE_ENROLL = 2,
  VX_WORK_MODE_KEY = 3,
  VX_WORK_MODE_NAVIGATION = 4,
  VX_WORK_MODE_SENSOR_DATA = 5,
  VX_WORK_MODE_TOUCH_CHECK = 6,
};

struct vx_context_t {
  uint32_t device_state;    // a VX_DEVICE_STAT_* value
  uint32_t work_mode;       // a vx_work_mode
  int32_t enroll_remaining;
  uint32_t fid;
  uint32_t gid;
  int32_t empty_slot;
  uint8_t auth_matched;
  uint8_t finger_on;
  uint8_t auth_armed;
  vx_sensor_data_t* sensor_data;
  vx_sensor_data_t* sensor_data2;
  vx_nav_data_t* nav_data;
  vx_image_t* image;
  vx_calibration_data_t* calibration_data;
  uint8_t* template_buf;
  uint8_t pseudo_image;
  uint8_t initialized;
  uint8_t ktable_dirty;
  const char* tplt_name_fmt;
  const char* learn_name_fmt;
  const char* ktable1_name;
  const char* ktable2_name;
};

extern vx_context_t g_context;

// Puts an idle chip to sleep (power mode 2); 0 in any other state.
int vx_into_lost_pwer(void);
// The driver's soft reset when it has one; its result, else 0.
int vx_soft_reset(void);
// Rests the sensor: key emulation, navigation, or idle and asleep, as the
// configuration and the screen state say.  The sleep step's result or 0.
int vx_key_or_idle(void);

// Frees the records the context holds and clears it.
void vx_context_reset(void);
