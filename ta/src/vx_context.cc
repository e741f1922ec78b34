// Framework context and resting mode.
#include "vx_context.h"

#include <string.h>

#include "vx_calibration.h"
#include "vx_config.h"
#include "vx_device.h"
#include "vx_log.h"
#include "vx_tables.h"

// Holds the shared context and decides how the sensor rests between operations. vx_key_or_idle
// picks key, navigation or idle mode from g_config and the screen state, sends it to the chip
// through the operations table and records it in g_context. The idle path ends in
// vx_into_lost_pwer, which acts on the state just recorded.
vx_context_t g_context;

namespace {

constexpr const char kTag[] = "corvane-ta-core";

// A mode change on the bound chip; -100 when there is none to ask.
int device_mode(int mode) {
  if (!g_device || !g_device->ops.config_device_mode) {
    VX_LOGE(kTag, "g_device or config device mode is NULL.");
    return VX_ERROR_NULL_POINTER;
  }
  return g_device->ops.config_device_mode(mode);
}

}  // namespace

int vx_into_lost_pwer(void) {
  if (g_context.device_state != VX_DEVICE_STAT_IDLE) return 0;
  if (!g_device || !g_device->ops.config_power_mode) {
    VX_LOGE(kTag, "g_device or config power mode is NULL.");
    return VX_ERROR_NULL_POINTER;
  }
  const int r = g_device->ops.config_power_mode(2);
  VX_LOGI(kTag, "into sleep");
  return r;
}

int vx_soft_reset(void) {
  if (!g_device) {
    VX_LOGE(kTag, "g_device is NULL");
    return VX_ERROR_NULL_POINTER;
  }
  // A driver without this operation counts as a successful reset.
  const int r = g_device->ops.soft_reset ? g_device->ops.soft_reset() : 0;
  VX_LOGI(kTag, "%s success.", __func__);
  return r;
}

// Without a synced configuration the sensor rests idle.
int vx_key_or_idle(void) {
  const vx_config_t* cfg = g_config;
  // With no device bound the screen counts as off.
  const bool screen_off = !g_device || g_device->screen_on == 0;
  // With key_screen_on_only set and the screen off, navigation is skipped as well as key mode;
  // with it clear, the screen state does not matter.
  const bool rest_active = cfg && !(screen_off && cfg->key_screen_on_only());
  // Key mode wins when both key and navigation are enabled.
  if (rest_active && cfg->key_enable() != 0) {
    device_mode(VX_DEVICE_MODE_WAIT_TOUCH);
    g_context.device_state = VX_DEVICE_STAT_WAITING_TOUCH;
    g_context.work_mode = VX_WORK_MODE_KEY;
    return 0;
  }
  if (rest_active && cfg->nav_enable() != 0) {
    device_mode(VX_DEVICE_MODE_NAVIGATION);
    g_context.device_state = VX_DEVICE_STAT_WAITING_NAV;
    g_context.work_mode = VX_WORK_MODE_NAVIGATION;
    return 0;
  }
  device_mode(VX_DEVICE_MODE_EXIT);
  device_mode(VX_DEVICE_MODE_IDLE);
  g_context.work_mode = VX_WORK_MODE_NONE;
  // Must be stored before the sleep step, which returns 0 without sleeping in any other state.
  g_context.device_state = VX_DEVICE_STAT_IDLE;
  return vx_into_lost_pwer();
}

void vx_context_reset(void) {
  vx_context_t& c = g_context;
  vx_sensor_data_free(&c.sensor_data);
  vx_sensor_data_free(&c.sensor_data2);
  vx_nav_data_free(&c.nav_data);
  vx_image_free(&c.image);
  vx_calibration_data_free(&c.calibration_data);
  vx_util_free(c.template_buf);
  // Comes after the frees, which need the pointers it clears.
  memset(&c, 0, sizeof c);
}
