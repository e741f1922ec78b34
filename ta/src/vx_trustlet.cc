// Lifecycle callbacks and the command dispatcher.
#include "vx_trustlet.h"

#include "vx_bytes.h"
#include "vx_config.h"
#include "vx_device.h"
#include "vx_log.h"
#include "vx_pay.h"
#include "vx_ta.h"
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

// Commands without a handler answer "Bad protocol".
int vx_trustlet_message_cb(uint8_t* msg) {
  switch (vx_rd_le32(msg + VX_MSG_CMD)) {
    case VX_CMD_TA_SYNC_CONFIG:
      return vx_cmd_sync_config(msg);
    case VX_CMD_TA_SYNC_STATS:
      return vx_cmd_sync_stats(msg);
    case VX_CMD_TA_INIT_DEVICE:
      return vx_cmd_init_device(msg);
    case VX_CMD_TA_PAY_SET_KEY: {
      int32_t dlen = vx_rd_le32s(msg + VX_MSG_DLEN);
      return vx_pay_set_share_key(msg + VX_MSG_HEADER_SIZE, &dlen);
    }
    default:
      return VX_ERROR_PROTOCOL;
  }
}
