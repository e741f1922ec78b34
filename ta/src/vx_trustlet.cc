// Lifecycle callbacks, INITIALIZE_TA, the device commands and the command
// dispatcher.
#include "vx_trustlet.h"

#include <string.h>

#include "fp_descramble.h"
#include "vx_algo.h"
#include "vx_bytes.h"
#include "vx_calibration.h"
#include "vx_commands.h"
#include "vx_config.h"
#include "vx_context.h"
#include "vx_device.h"
#include "vx_irq.h"
#include "vx_log.h"
#include "vx_pay.h"
#include "vx_platform.h"
#include "vx_ta.h"
#include "vx_template.h"
#include "vx_tables.h"

// Routes each command word to a handler. Three handlers take the whole message; the others work in
// place on the data after the header, and their new length is written back into it. INITIALIZE_TA
// tears down whatever an earlier run left, binds the chip, starts the algorithm, makes the capture
// records and writes its reply over the request. The results live in g_device, p_algo and
// g_context, which later commands and the teardown share. The initialized flag is set near the end
// of that sequence, so vx_ta_ready() stays false when a run stops early.
uint32_t g_sensor_is_ok = 1;

namespace {

// The tag passed to the log calls in this file.
constexpr const char kTag[] = "corvane-ta-core";
constexpr uint32_t kCreateSpiSpeed = 1000000;
constexpr int32_t kTemplateBufSize = 0xAF020;
// INITIALIZE_TA: the device id, then calibration data when the request
// carries more than the reply's fixed part and the id.
constexpr int32_t kInitReplyFixed = int32_t(VX_VERSIONS_SIZE + VX_DEVICE_HEAD_SIZE);  // 396
// The extra 2 bytes are the device id at the start of the request, so a room of 398 leaves no
// calibration byte and 399 leaves one.
constexpr int32_t kInitCalibrationFrom = kInitReplyFixed + 2;                         // 398

// Pixels the raw capture record holds, set when it is made.
size_t g_raw_capacity = 0;

// The ids listed here skip the bad-point check in vx_init_ta. 0x5733 and 0x5781 are among them, so
// a mask such as 0x577x would not give the same set.
bool is_577x(uint16_t id) { return id == 0x5733 || id == 0x5771 || id == 0x5773 || id == 0x5781; }

// A mode change of the bound chip; -100 when there is none to ask.
int device_mode(int mode) {
  // The entry in the ops table is tested as well as the device, because a bound chip may leave it
  // empty. Either gap gives the same code, and the chip is not touched.
  if (!g_device || !g_device->ops.config_device_mode) {
    VX_LOGE(kTag, "g_device or config device mode is NULL.");
    return VX_ERROR_NULL_POINTER;
  }
  return g_device->ops.config_device_mode(mode);
}

int power_mode(int mode) {
  // Same double test as device_mode, which lets vx_saving_power call this for an idle chip without
  // checking g_device first.
  if (!g_device || !g_device->ops.config_power_mode) {
    VX_LOGE(kTag, "g_device or config power mode is NULL.");
    return VX_ERROR_NULL_POINTER;
  }
  return g_device->ops.config_power_mode(mode);
}

bool no_device(void) {
  // Returns true when there is no device, so a caller can leave with the null-pointer code at
  // once; the log line is written only in that case.
  if (g_device) return false;
  VX_LOGE(kTag, "g_device is NULL");
  return true;
}

// Anything an INITIALIZE_TA builds that a teardown must take down.
bool anything_built(void) {
  const vx_context_t& c = g_context;
  // Testing initialized alone would miss a run that failed halfway: the device may be bound and
  // the algorithm started while the flag is still 0. Anything new that INITIALIZE_TA builds needs
  // a term here, or a repeated call would build over it.
  return c.initialized || g_device || p_algo || c.sensor_data || c.sensor_data2 || c.nav_data ||
         c.image || c.template_buf || c.calibration_data;
}

void free_records(void) {
  vx_context_t& c = g_context;
  // The pointer is cleared after the free because anything_built reads it. The same function
  // serves the teardown and the failure path of make_records.
  vx_util_free(c.template_buf);
  c.template_buf = nullptr;
  vx_sensor_data_free(&c.sensor_data);
  vx_sensor_data_free(&c.sensor_data2);
  vx_nav_data_free(&c.nav_data);
  vx_image_free(&c.image);
  // The capacity describes sensor_data, so it must drop to 0 together with that record.
  g_raw_capacity = 0;
}

// Logs at most the first and the last 64 of the n bytes given.
void dump_calibration_ends(const uint8_t* p, int32_t n) {
  if (n < 0) n = 0;
  // Below 64 bytes both dumps show the whole buffer. With n = 100 the first covers bytes 0..63 and
  // the second starts at 100 - 64 = 36, so they overlap but neither reads outside the buffer.
  const int32_t shown = n < 64 ? n : 64;
  VX_LOGI(kTag, "the first 64 bytes of calibration data:");
  vx_util_hexdump_buf(p, shown);
  VX_LOGI(kTag, "the last 64 bytes of calibration data:");
  vx_util_hexdump_buf(p + (n - shown), shown);
}

// Step 6 of INITIALIZE_TA: the capture records; on a failure those made
// here are freed again.
int make_records(void) {
  vx_context_t& c = g_context;
  const fingerprint_device& d = *g_device;
  // Without a config the frame count is 0, and g_raw_capacity then becomes 0 as well.
  const uint32_t frames = g_config ? uint32_t(g_config->capture_frame_num()) : 0;
  // Every later step runs only while ok holds, so the first failed allocation ends the chain and
  // one exit path can free what was made before it.
  bool ok = (c.sensor_data = vx_sensor_data_new(d.cols, d.rows, frames)) != nullptr;
  if (ok && vx_dump_data_enabled())
    ok = (c.sensor_data2 = vx_sensor_data_new(d.cols, d.rows, frames)) != nullptr;
  if (ok) ok = (c.nav_data = vx_nav_data_new(d.nav_cols, d.nav_rows)) != nullptr;
  // The image takes its size from the sensor record just made, so this step has to follow the
  // first one.
  if (ok) ok = (c.image = vx_image_new(c.sensor_data->cols, c.sensor_data->rows)) != nullptr;
  if (ok) ok = (c.template_buf = static_cast<uint8_t*>(vx_util_malloc(kTemplateBufSize))) != nullptr;
  if (!ok) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    free_records();
    return VX_ERROR_NULL_POINTER;
  }
  // Clears the buffer so that a record built in it starts from zero bytes, including those behind
  // a short template.
  memset(c.template_buf, 0, size_t(kTemplateBufSize));
  // Counted in pixels over all frames: 4 frames of 100 x 80 would give 32000. The cast widens the
  // product to size_t before it is multiplied.
  g_raw_capacity = size_t(frames) * d.cols * d.rows;
  return 0;
}

// Step 5 for a chip that does not calibrate itself: the client's table.
void take_client_calibration(uint8_t* cal, int32_t n) {
  const uint16_t id = g_device->device_id;
  // For these two ids the call runs before the marker test, because that test has to see the bytes
  // as this call leaves them.
  if (id == 0x5701 || id == 0x5711) cv_invciper_data(cal, n, int16_t(g_device->module_id));
  // The first two bytes are read as a little-endian word, so the marker matches when cal[0] is
  // 0x5A and cal[1] is 0xF0. The length test comes first to keep a one-byte table from being read
  // past its end.
  if (n >= 2 && (cal[0] | cal[1] << 8) == 0xF05A) {
    // Swaps the two bytes of each 16-bit word in place, the marker included. The bound i + 1 < n
    // leaves an odd last byte alone: with n = 5 the pairs 0-1 and 2-3 are swapped and byte 4
    // stays.
    for (int32_t i = 0; i + 1 < n; i += 2) {
      const uint8_t t = cal[i];
      cal[i] = cal[i + 1];
      cal[i + 1] = t;
    }
  }
  // The previous table is freed before the pointer is replaced, otherwise it would be lost.
  vx_calibration_data_free(&g_context.calibration_data);
  g_context.calibration_data = vx_calibration_data_from_buffer(cal, uint32_t(n));
  // A table that cannot be turned into calibration data is not an error for the caller: both ends
  // are logged and INITIALIZE_TA goes on without calibration.
  if (!g_context.calibration_data) {
    VX_LOGI(kTag, "calibration feature is disabled.");
    dump_calibration_ends(cal, n);
  }
}

// Step 9: version block, device bytes and calibration transport, each only
// when the handler's room holds it.
void init_reply(uint8_t* data, int32_t room, int32_t* dlen) {
  *dlen = 0;
  // The reply grows in three stages, and *dlen is raised after each one. A client with little room
  // therefore gets the stages that fit whole, with a length that matches them.
  if (room < int32_t(VX_VERSIONS_SIZE)) {
    VX_LOGE(kTag, "no space for sync the version info.");
    return;
  }
  if (g_device) {
    // For this module only the high byte of cv_id is printed, followed by two literal x
    // characters: 0x5288 gives "CV52xx", while the other branch gives "CV5288".
    if (g_device->module_id == 0x5741)
      vx_util_sprintf(g_ver_info + VX_VER_MODULE, VX_VER_CHIP - VX_VER_MODULE, "CV%xxx",
                      unsigned((g_device->cv_id >> 8) & 0xFF));
    else
      vx_util_sprintf(g_ver_info + VX_VER_MODULE, VX_VER_CHIP - VX_VER_MODULE, "CV%x",
                      unsigned(g_device->cv_id));
    // These fields are written into g_ver_info before the copy below, so the client receives them
    // in the same version block.
    vx_util_sprintf(g_ver_info + VX_VER_CHIP, VX_VERSIONS_SIZE - VX_VER_CHIP, "0x%02x",
                    unsigned(g_device->vendor_id));
  }
  VX_LOGD(kTag, "copy g_ver_info to CA");
  memcpy(data, g_ver_info, VX_VERSIONS_SIZE);
  *dlen = int32_t(VX_VERSIONS_SIZE);
  if (room < kInitReplyFixed) {
    VX_LOGE(kTag, "no space for sync the device info.");
    return;
  }
  VX_LOGD(kTag, "copy g_device to CA");
  // The head starts zeroed and is copied even without a device, so the client gets zeros there and
  // the layout stays fixed at 396 bytes.
  uint8_t head[VX_DEVICE_HEAD_SIZE] = {};
  if (g_device) vx_device_head_serialize(g_device, head);
  memcpy(data + VX_VERSIONS_SIZE, head, VX_DEVICE_HEAD_SIZE);
  *dlen = kInitReplyFixed;
  const vx_calibration_data_t* cal = g_context.calibration_data;
  if (!cal) return;
  // The sum is taken in 64 bits so that a large buffer_size cannot wrap and pass the test. When it
  // does not fit, the reply keeps its fixed part and *dlen stays 396.
  if (int64_t(kInitReplyFixed) + cal->buffer_size <= room) {
    VX_LOGD(kTag, "copy calibration data to CA");
    memcpy(data + kInitReplyFixed, cal->buffer, cal->buffer_size);
    *dlen = kInitReplyFixed + int32_t(cal->buffer_size);
  } else {
    VX_LOGE(kTag, "no space for dumping calibration data.");
  }
}

}  // namespace

// Both parts are needed: the flag shows that INITIALIZE_TA ran through, and the pointer shows that
// a device is still bound.
bool vx_ta_ready(void) { return g_context.initialized != 0 && g_device != nullptr; }
size_t vx_raw_capacity_pixels(void) { return g_raw_capacity; }

int vx_trustlet_created_cb(void) {
  vx_util_timing(0);
  // The stopwatch and sleep results are only logged; neither can make the creation fail.
  VX_LOGI(kTag, "testing timing...0(%d)ms.", vx_util_timing(1));
  vx_util_timing(0);
  vx_util_msleep(50);
  VX_LOGI(kTag, "testing msleep(50)...%dms.", vx_util_timing(1));
  VX_LOGI(kTag, "init spi...");
  // The channel must exist before its speed is set. An error from either step is returned
  // unchanged, and the timing lines above do not affect it.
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

// Safe in any state: everything it frees may already be gone.
int vx_trustlet_destroy_cb(void) {
  vx_context_t& c = g_context;
  VX_LOGI(kTag, "Enter lost power mode...");
  // The chip is asked to leave its mode, idle and power down while the SPI channel is still open,
  // so this block has to stay ahead of vx_spi_deinit. Results of the mode changes are ignored,
  // because the teardown must finish whatever the chip answers.
  if (g_device && g_device->ops.config_device_mode && g_device->ops.config_power_mode) {
    g_device->ops.config_device_mode(VX_DEVICE_MODE_EXIT);
    g_device->ops.config_device_mode(VX_DEVICE_MODE_IDLE);
    c.device_state = VX_DEVICE_STAT_IDLE;
    c.work_mode = VX_WORK_MODE_NONE;
    vx_into_lost_pwer();
  } else {
    VX_LOGE(kTag,
            "g_device or config device/power mode is NULL. Can't enter lost power mode!");
  }
  vx_spi_deinit();
  free_records();
  vx_calibration_data_free(&c.calibration_data);
  vx_device_free();
  // The templates live in the algorithm's block: no slot may name one
  // once it is gone.
  if (p_algo) algo_remove_tmplate(0);
  // The code is kept and returned at the end, so a failing algorithm shutdown does not stop the
  // remaining state from being reset.
  const int r = algo_deinit();
  vx_util_free(g_slide_frames);
  g_slide_frames = nullptr;
  vx_irq_reset();
  // The geometry kept for the group 1000 belongs to the records just freed.
  g_group_cols = 0;
  g_group_rows = 0;
  c.pseudo_image = 0;
  c.gid = 1000;
  // From here vx_ta_ready() is false, and the commands that test it are refused until the next
  // INITIALIZE_TA.
  c.initialized = 0;
  return r;
}

int vx_init_ta(uint8_t* data, int32_t* dlen) {
  const int32_t room = *dlen;
  // Two bytes are the least a request can hold, since the device id is read from them next.
  if (room < 2) {
    VX_LOGE(kTag, "Unexpected dlen: %d", room);
    return VX_ERROR_INVALID;
  }
  // The id is copied out now because init_reply later writes over the same buffer;
  // vx_pay_set_fp_version still needs it after the records are made.
  const uint16_t device_id = uint16_t(data[0] | data[1] << 8);
  // A repeated INITIALIZE_TA starts from a full teardown. Early returns below leave their partial
  // state in place, and it is this call that clears it the next time.
  if (anything_built()) vx_trustlet_destroy_cb();
  VX_LOGI(kTag, "auto probing device...");
  int r = vx_device_init(&device_id);
  if (r != 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  g_device->screen_on = 1;

  VX_LOGI(kTag, "init fingerprint algorithm...");
  r = algo_init();
  if (r != 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  VX_LOGI(kTag, "init ic config...");
  // A chip without an init_config entry counts as configured.
  r = g_device->ops.init_config ? g_device->ops.init_config() : 0;
  if (r != 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }

  const bool calibration = room > kInitCalibrationFrom;
  VX_LOGI(kTag, "calibration data %s found.", calibration ? "is" : "is NOT");
  if (calibration) {
    // A self-calibrating chip uses its own table and the client's bytes are not read; failure to
    // load it ends the initialisation, unlike an unusable client table.
    if (g_device->self_calibrate != 0) {
      r = vx_load_ktable();
      if (r != 0) {
        VX_LOGE_CODE(kTag, r);
        return r;
      }
      VX_LOGI(kTag, "load or create calibration ktable success!");
    } else {
      // The table starts behind the 2-byte id and takes room - 398 bytes: a room of 1000 gives 602
      // bytes, ending at offset 604. The 396 bytes left over match the fixed part of the reply,
      // which leaves space to return a table of the same size.
      take_client_calibration(data + 2, room - kInitCalibrationFrom);
    }
  }

  r = make_records();
  if (r != 0) return r;

  if (!g_pBadpoints) {
    VX_LOGE(kTag, "g_pBadpoints is NULL");
  } else if (!is_577x(g_device->device_id) && g_device->ops.badpoint_check) {
    int32_t len = 0;
    vx_get_badpoint(g_device->ops.badpoint_check(nullptr, &len));
    if (g_sensor_is_ok)
      VX_LOGI(kTag, "%s(..) sensor is ok2 = %d.", __func__, int(g_sensor_is_ok));
    else
      VX_LOGI(kTag, "%s(..) sensor is unavailable = %d.", __func__, int(g_sensor_is_ok));
  }

  vx_pay_set_fp_version(device_id);
  const uint32_t group = 0;
  // An error from loading the group does not stop the sequence. The reply is still written and the
  // TA still becomes ready, and r carries the code to the client at the end.
  r = vx_set_active_group(&group);

  // Runs after the calibration bytes have been taken, since the reply overwrites the request that
  // held them.
  init_reply(data, room, dlen);
  vx_key_or_idle();
  g_context.initialized = 1;
  g_device->reset_count = 0;
  return r;
}

// CHECK_HEALTH: a waiting chip is checked and kept awake, an idle one is
// put to sleep, any other is left alone.
int vx_saving_power(void) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  int r = 0;
  switch (g_context.device_state) {
    case VX_DEVICE_STAT_WAITING_IMAGE:
    case VX_DEVICE_STAT_WAITING_TOUCH:
    case VX_DEVICE_STAT_WAITING_LEAVE:
    case VX_DEVICE_STAT_WAITING_NAV:
      if (no_device()) return VX_ERROR_NULL_POINTER;
      if (g_device->ops.check_alive) {
        r = g_device->ops.check_alive();
        // A failed check returns before the power call, so the caller sees the check's code and
        // the power mode stays as it was.
        if (r != 0) {
          VX_LOGE_CODE(kTag, r);
          return r;
        }
      }
      r = power_mode(1);
      break;
    case VX_DEVICE_STAT_IDLE:
      r = power_mode(2);
      break;
    default:
      break;
  }
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return r;
}

int vx_get_device_state(uint8_t* data, int32_t* dlen) {
  VX_LOGI(kTag, "'%s' state:%04x", __func__, unsigned(g_context.device_state));
  // The state goes out as two bytes, low byte first.
  const uint8_t b[2] = {uint8_t(g_context.device_state), uint8_t(g_context.device_state >> 8)};
  vx_reply_put(data, *dlen, 0, b, 2);
  *dlen = 2;
  return 0;
}

int vx_sync_screen_status(uint8_t* data, int32_t* dlen) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  if (*dlen < 1) {
    VX_LOGE(kTag, "Unexpected dlen: %d", *dlen);
    return VX_ERROR_INVALID;
  }
  // Read before the reply is written, because the reply's first word lands on the same byte.
  const bool on = data[0] != 0;
  const int32_t count = vx_finger_count();
  // The one static record: the state is kept for the next bind too.
  m_fingerprint_device.screen_on = on ? 1 : 0;
  vx_reply_le32(data, *dlen, 0, 8);
  vx_reply_le32(data, *dlen, 4, uint32_t(count));
  *dlen = 96;
  // An enrolment in progress must not be disturbed by the screen, so the new state is recorded and
  // the reply filled, but the chip's mode is left alone.
  if (g_context.work_mode == VX_WORK_MODE_ENROLL) {
    VX_LOGI(kTag, "screen %s,but now enroll", on ? "on" : "off");
    return 0;
  }
  const bool follow = g_config && g_config->auth_screen_follow() != 0;
  // With follow set, enrolled fingers arm authentication and an empty group falls back to key or
  // idle. Without it the mode changes only when no finger is enrolled and key_screen_on_only is
  // set.
  if (follow) {
    if (count > 0) {
      // Arming writes its own reply words; this reply keeps the table's.
      uint8_t scratch[96] = {};
      int32_t n = int32_t(sizeof scratch);
      vx_auth_cfg(scratch, &n);
    } else {
      vx_key_or_idle();
    }
  } else if (count == 0 && g_config && g_config->key_screen_on_only() != 0) {
    vx_key_or_idle();
  }
  VX_LOGD(kTag, "'%s' leave finger count %d .", __func__, int(count));
  return 0;
}

int vx_sync_charging_status(uint8_t* data, int32_t* dlen) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  if (*dlen < 1) {
    VX_LOGE(kTag, "Unexpected dlen: %d", *dlen);
    return VX_ERROR_INVALID;
  }
  // Written to the static record rather than through g_device, so the command works before a chip
  // is bound.
  m_fingerprint_device.charging = data[0] != 0 ? 1 : 0;
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return 0;
}

int vx_goto_idle(void) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  // The current mode is left before idle is requested. device_state and work_mode change only
  // after both steps succeed, so a failure keeps them as they were.
  int r = device_mode(VX_DEVICE_MODE_EXIT);
  if (r != 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  r = device_mode(VX_DEVICE_MODE_IDLE);
  if (r != 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  g_context.device_state = VX_DEVICE_STAT_IDLE;
  g_context.work_mode = VX_WORK_MODE_NONE;
  VX_LOGI(kTag, "%s success.", __func__);
  return 0;
}

int vx_get_finger_status(uint8_t* data, int32_t* dlen) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  if (*dlen < 4) {
    VX_LOGE(kTag, "Unexpected dlen: %d", *dlen);
    return VX_ERROR_INVALID;
  }
  if (no_device() || !g_device->ops.get_finger_status) return VX_ERROR_NULL_POINTER;
  // Starts at 0 so that the reply word is defined even if the op returns an error without setting
  // it.
  uint8_t status = 0;
  const int r = g_device->ops.get_finger_status(1, &status);
  vx_wr_le32(data, status);
  *dlen = 4;
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return r;
}

int vx_reflesh_base(void) {
  if (g_device && g_device->ops.reflesh_base) g_device->ops.reflesh_base();
  VX_LOGI(kTag, "%s success.", __func__);
  return 0;
}

// RECFG after an electrostatic upset: reset, refresh the base unless asked
// not to, and put the chip back into the mode its state waits in.
int vx_recfg_device_mode(uint8_t* data, int32_t* dlen) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  if (no_device()) return VX_ERROR_NULL_POINTER;
  vx_soft_reset();
  // An empty request also refreshes the base; only a first byte of 0 skips it. The length is
  // tested first, so data[0] is not read when there is no data.
  if (*dlen == 0 || data[0] != 0) vx_reflesh_base();
  int mode;
  switch (g_context.device_state) {
    case VX_DEVICE_STAT_WAITING_IMAGE: mode = VX_DEVICE_MODE_WAIT_AND_SCAN; break;
    case VX_DEVICE_STAT_WAITING_TOUCH: mode = VX_DEVICE_MODE_WAIT_TOUCH; break;
    case VX_DEVICE_STAT_WAITING_LEAVE: mode = VX_DEVICE_MODE_WAIT_LEAVE; break;
    case VX_DEVICE_STAT_WAITING_NAV: mode = VX_DEVICE_MODE_NAVIGATION; break;
    default: mode = VX_DEVICE_MODE_IDLE; break;
  }
  VX_LOGD(kTag, "re_mode %s(%d) in esd...", name_of_device_mode(uint32_t(mode)), mode);
  // device_state is left unchanged: it chose the mode, and a failure here keeps it available for
  // another attempt.
  const int r = device_mode(mode);
  if (r == 0) VX_LOGI(kTag, "%s success.", __func__);
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return r;
}

int vx_cfg_int_mode(void) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  if (no_device()) return VX_ERROR_NULL_POINTER;
  const int r = g_device->ops.recfg_int_mode ? g_device->ops.recfg_int_mode() : 0;
  if (r == 0) VX_LOGI(kTag, "%s success.", __func__);
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return r;
}

namespace {

int32_t dlen_of(const uint8_t* msg) { return vx_rd_le32s(msg + VX_MSG_DLEN); }

int touch_info(uint8_t* data, int32_t* dlen) {
  if (no_device()) return VX_ERROR_NULL_POINTER;
  // Without this op the command succeeds and leaves data and length as they came.
  if (!g_device->ops.get_touch_info) return 0;
  uint16_t base = 0, sum = 0;
  const int r = g_device->ops.get_touch_info(&base, &sum);
  // Only the low byte of each value is sent: a base of 0x0134 goes out as 0x34.
  const uint8_t b[2] = {uint8_t(base), uint8_t(sum)};
  vx_reply_put(data, *dlen, 0, b, 2);
  *dlen = 2;
  return r;
}

int spi_set_speed(uint8_t* data, int32_t* dlen) {
  if (*dlen < 4) {
    VX_LOGE(kTag, "Unexpected dlen: %d", *dlen);
    return VX_ERROR_INVALID;
  }
  const uint32_t hz = vx_rd_le32(data);
  const int r = vx_spi_config_speed(hz);
  VX_LOGI(kTag, "set SPI speed: %dKHz.", int(hz / 1000));
  *dlen = 0;
  return r;
}

int spi_get_speed(uint8_t* data, int32_t* dlen) {
  VX_LOGI(kTag, "got SPI speed: %dKHz.", int(g_spi_speed / 1000));
  vx_reply_le32(data, *dlen, 0, g_spi_speed);
  *dlen = 4;
  return 0;
}

#if FP_FACTORY
// Raw bus access, diagnostic only.
int spi_read_data(uint8_t* data, int32_t* dlen) {
  if (*dlen < 8) {
    VX_LOGE(kTag, "Unexpected dlen: %d", *dlen);
    return VX_ERROR_INVALID;
  }
  const int32_t tx = vx_rd_le32s(data), rx = vx_rd_le32s(data + 4);
  // Both lengths come from the request. Negative values are refused first, and the sum is taken in
  // 64 bits so that two large values cannot wrap. With tx = 3 and rx = 4 the request must span 15
  // bytes.
  if (tx < 0 || rx < 0 || int64_t(8) + tx + rx > *dlen) {
    VX_LOGE(kTag, "Unexpected dlen: %d (tx %d, rx %d)", *dlen, tx, rx);
    return VX_ERROR_INVALID;
  }
  // The received bytes land right behind the sent ones. *dlen is not changed, so the reply spans
  // the whole request.
  return vx_spi_write_then_read_buf(data + 8, tx, data + 8 + tx, rx);
}

int spi_write_data(uint8_t* data, int32_t* dlen) {
  if (*dlen < 4) {
    VX_LOGE(kTag, "Unexpected dlen: %d", *dlen);
    return VX_ERROR_INVALID;
  }
  const int32_t n = vx_rd_le32s(data);
  // The same 64-bit comparison as in spi_read_data, with a 4-byte length word in front of the
  // bytes.
  if (n < 0 || int64_t(4) + n > *dlen) {
    VX_LOGE(kTag, "Unexpected dlen: %d (length %d)", *dlen, n);
    return VX_ERROR_INVALID;
  }
  const int r = vx_spi_write_buf(data + 4, n);
  *dlen = 0;
  return r;
}
#endif

}  // namespace

// Codes without a handler in this build answer "Bad protocol".
int vx_trustlet_message_cb(uint8_t* msg) {
  // Command and length are read before any handler runs, since handlers write their replies into
  // the same message.
  const uint32_t cmd = vx_rd_le32(msg + VX_MSG_CMD);
  uint8_t* const data = msg + VX_MSG_HEADER_SIZE;
  int32_t dlen = dlen_of(msg);
  int r;
  switch (cmd) {
    // These three receive the whole message and return directly, so the length is not written back
    // here.
    case VX_CMD_TA_SYNC_CONFIG: return vx_cmd_sync_config(msg);
    case VX_CMD_TA_SYNC_STATS: return vx_cmd_sync_stats(msg);
    case VX_CMD_TA_INIT_DEVICE: return vx_cmd_init_device(msg);
    case VX_CMD_TA_PAY_SET_KEY: r = vx_pay_set_share_key(data, &dlen); break;
    case VX_CMD_TA_INITIALIZE_TA: r = vx_init_ta(data, &dlen); break;
    case VX_CMD_TA_SPI_SET_SPEED: r = spi_set_speed(data, &dlen); break;
    case VX_CMD_TA_SPI_GET_SPEED: r = spi_get_speed(data, &dlen); break;
#if FP_FACTORY
    case VX_CMD_TA_SPI_READ_DATA: r = spi_read_data(data, &dlen); break;
    case VX_CMD_TA_SPI_WRITE_DATA: r = spi_write_data(data, &dlen); break;
    case VX_CMD_TA_SCAN_RAW_DATA: r = vx_scan_sensor_data(data, &dlen); break;
    case VX_CMD_TA_PSEUDO_IMAGE: r = vx_set_pseudo_image(data, &dlen); break;
#endif
    case VX_CMD_TA_CHECK_HEALTH: r = vx_saving_power(); break;
    case VX_CMD_TA_SAVE_TEMPLATE:
      // A save needs a bound chip and a finished initialisation; the early return also leaves the
      // message's length field untouched.
      if (!vx_ta_ready()) {
        VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
        return VX_ERROR_NULL_POINTER;
      }
      r = vx_save_template(&g_context);
      break;
    case VX_CMD_TA_BADPOINT_TEST: r = vx_badpoint_test(data, &dlen); break;
    case VX_CMD_TA_GET_DEVICE_STATE: r = vx_get_device_state(data, &dlen); break;
    case VX_CMD_TA_SYNC_SCREEN_STA: r = vx_sync_screen_status(data, &dlen); break;
    case VX_CMD_TA_SYNC_CHARGING_STA: r = vx_sync_charging_status(data, &dlen); break;
    case VX_CMD_TA_AUTH_LATER_PROCESS: r = do_auth_later_process(data, &dlen); break;
    case VX_CMD_TA_ENABLE_KEY: r = vx_enable_key(data, &dlen); break;
    case VX_CMD_TA_GET_CALIBRATION: r = vx_get_calibration(data, &dlen); break;
    case VX_CMD_TA_SOFT_RST: r = vx_soft_reset(); break;
    case VX_CMD_TA_GOTO_IDLE:
      r = vx_goto_idle();
      if (r == 0) dlen = 0;
      break;
    case VX_CMD_TA_GET_FINGER_STATUS: r = vx_get_finger_status(data, &dlen); break;
    case VX_CMD_TA_RECFG: r = vx_recfg_device_mode(data, &dlen); break;
    case VX_CMD_TA_CFG_INT_MODE: r = vx_cfg_int_mode(); break;
    case VX_CMD_TA_TOUCH_INFO: r = touch_info(data, &dlen); break;
    case VX_CMD_TA_HANDLE_FLASH_CALIBRATION: r = vx_hadle_flash_calibration_data(data, &dlen); break;
    case VX_CMD_TA_DUMP_TEMPLATE: r = 0; break;
    case VX_CMD_TA_PRE_ENROLL: r = vx_pre_enroll(data, &dlen); break;
    case VX_CMD_TA_ENROLL: r = vx_enroll(data, &dlen); break;
    case VX_CMD_TA_CANCEL: r = vx_cancel(data, &dlen); break;
    case VX_CMD_TA_REMOVE: {
      if (dlen < 4) {
        VX_LOGE(kTag, "Unexpected dlen: %d", dlen);
        return VX_ERROR_INVALID;
      }
      if (!vx_ta_ready()) {
        VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
        return VX_ERROR_NULL_POINTER;
      }
      // Copied to a local because the callee takes a pointer. A fid of 0 removes all templates of
      // the group.
      const uint32_t fid = vx_rd_le32(data);
      r = vx_remove_template(&g_context, &fid);
      break;
    }
    case VX_CMD_TA_SET_ACTIVE_GROUP: {
      if (dlen < 4) {
        VX_LOGE(kTag, "Unexpected dlen: %d", dlen);
        return VX_ERROR_INVALID;
      }
      if (!vx_ta_ready()) {
        VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
        return VX_ERROR_NULL_POINTER;
      }
      const uint32_t gid = vx_rd_le32(data);
      r = vx_set_active_group(&gid);
      break;
    }
    case VX_CMD_TA_AUTNENTICATE: r = vx_authenticate(data, &dlen); break;
    case VX_CMD_TA_GET_ID_LIST: r = vx_get_id_list(data, &dlen); break;
    case VX_CMD_TA_QUREY_IRQ: r = vx_interrupt_query(data, &dlen); break;
    case VX_CMD_TA_PROCESS_IRQ: r = vx_interrupt_process(data, &dlen); break;
    case VX_CMD_TA_SLIDE_ENROLL: r = do_slide_enroll(data, &dlen); break;
    case 0x2010: r = vx_touch_check(data, &dlen); break;  // touch check
    case 0x2011: r = vx_gn_key(data, &dlen); break;       // navigation-key mode
    default:
      // Leaves the message unchanged, length included.
      return VX_ERROR_PROTOCOL;
  }
  // Reached with failing results too, so the length is whatever the handler left: handlers that do
  // not set it return the request's own length.
  vx_wr_le32s(msg + VX_MSG_DLEN, dlen);
  return r;
}
