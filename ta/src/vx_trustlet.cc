// Lifecycle callbacks and the command dispatcher.
#include "vx_trustlet.h"

#include "vx_log.h"
#include "vx_platform.h"
#include "vx_tables.h"

namespace {
constexpr const char kTag[] = "corvane-ta-core";
constexpr uint32_t kCreateSpiSpeed = 1000000;
}  // namespace

int vx_trustlet_created_cb(void) {
  vx_util_timing(0);
  VX_LOGI(kTag, "testing timing...0(%d)ms.", vx_util_timing(1));
  vx_util_timing(0);
  vx_util_msleep(50);
  VX_LOGI(kTag, "testing msleep(50)...%dms.", vx_util_timing(1));
  VX_LOGI(kTag, "init spi...");
  int r = vx_spi_init();
  if (r != 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  r = vx_spi_config_speed(kCreateSpiSpeed);
  if (r != 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  VX_LOGI(kTag, "spi data channel is inited.");
  return 0;
}

int vx_trustlet_destroy_cb(void) {
  VX_LOGI(kTag, "Enter lost power mode...");
  vx_spi_deinit();
  return 0;
}

// No command is served here yet: every code answers "Bad protocol".
int vx_trustlet_message_cb(uint8_t* msg) {
  (void)msg;
  return VX_ERROR_PROTOCOL;
}
