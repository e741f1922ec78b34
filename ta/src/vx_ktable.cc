// Calibration tables, the bad-point verdict, sensor tests and capture dumps.
#include <string.h>

#include <initializer_list>

#include "fp_descramble.h"
#include "vx_bytes.h"
#include "vx_calibration.h"
#include "vx_commands.h"
#include "vx_config.h"
#include "vx_context.h"
#include "vx_device.h"
#include "vx_irq.h"
#include "vx_log.h"
#include "vx_tables.h"
#include "vx_util.h"

namespace {

// Loads and saves the sensor's calibration table, judges bad-point counts and builds the factory
// dumps of a capture. g_context.calibration_data is the shared table: loading replaces it, and a
// request for it copies out a rebuilt version and saves that to both files. A save that ends in a
// calibration factor error loads the table again. The dump places the same calibration data ahead
// of the image and sensor frames. Other entry points start a sensor-data scan, accept an image
// from the request in place of a capture, and convert a calibration buffer handed in.
constexpr const char kTag[] = "corvane-ta-core";
constexpr int32_t kEventSize = 96;

// Highest counts that still pass; both ends are inclusive.
struct BadpointLimits {
  int32_t blocks;
  int32_t pixels;
};

// The device id decides first and the coating only for ids not listed, so 0x5733 gets {3, 17} even
// with coating 1. Without a device the id is 0 and the default {4, 12} applies.
BadpointLimits limits_of(const fingerprint_device* d) {
  const uint16_t id = d ? d->device_id : 0;
  if (id == 0x5771 || id == 0x5773) return {4, 23};
  if (id == 0x5733) return {3, 17};
  if (id == 0x5781) return {6, 36};
  if (d && d->coating == 1) return {6, 36};
  return {4, 12};
}

bool self_calibrating(void) { return g_device && g_device->self_calibrate != 0; }

int device_mode(int mode) {
  if (!g_device || !g_device->ops.config_device_mode) {
    VX_LOGE(kTag, "g_device or config device mode is NULL.");
    return VX_ERROR_NULL_POINTER;
  }
  return g_device->ops.config_device_mode(mode);
}

// With fewer than 64 bytes both dumps show the same whole buffer; a negative length is taken as
// empty.
void dump_calibration_ends(const uint8_t* p, int32_t n) {
  if (n < 0) n = 0;
  const int32_t shown = n < 64 ? n : 64;
  VX_LOGI(kTag, "the first 64 bytes of calibration data:");
  vx_util_hexdump_buf(p, shown);
  VX_LOGI(kTag, "the last 64 bytes of calibration data:");
  vx_util_hexdump_buf(p + (n - shown), shown);
}

}  // namespace

// Outside the factory build this is constantly false, which keeps dump_data from writing anything
// and the bad-point test from handing out its frames.
bool vx_dump_data_enabled(void) {
#if FP_FACTORY
  return g_config && g_config->debug_dump_data() != 0;
#else
  return false;
#endif
}

bool vx_dump_plain_enabled(void) {
#if FP_FACTORY
  return g_config && g_config->debug_dump_plain() != 0;
#else
  return false;
#endif
}

// Frees the current table before anything else, so pointers to it taken earlier are stale after
// this call. It tries ktable2, then ktable1, then falls back to a new table of the device's size.
int vx_load_ktable(void) {
  vx_context_t& c = g_context;
  vx_calibration_data_free(&c.calibration_data);
  if (!g_device) {
    VX_LOGE(kTag, "g_device is NULL");
    return VX_ERROR_NULL_POINTER;
  }
  const uint8_t cols = g_device->cols, rows = g_device->rows;
  VX_LOGI(kTag, "try to load '%s'...", c.ktable2_name ? c.ktable2_name : "");
  vx_calibration_data_t* cal = vx_calibration_load_ktable(c.ktable2_name, cols, rows);
  if (!cal) {
    VX_LOGI(kTag, "try to load '%s'...", c.ktable1_name ? c.ktable1_name : "");
    cal = vx_calibration_load_ktable(c.ktable1_name, cols, rows);
  }
  if (!cal) {
    cal = vx_calibration_data_new(cols, rows);
    if (!cal) {
      VX_LOGE(kTag, "Can't new g_context.calibration_data");
      return VX_ERROR_NULL_POINTER;
    }
    // A new table follows its transport area, all zeros.
    cal->k_table = cal->buffer + cal->buffer_size;
    VX_LOGI(kTag, "create new ktable sucess.");
  }
  c.calibration_data = cal;
  return 0;
}

// Writes one table to both files. A device with self_calibrate 0 has nothing to save and reports
// success, even for a null cal.
int vx_save_ktable(vx_calibration_data_t* cal) {
  vx_context_t& c = g_context;
  if (g_device && g_device->self_calibrate == 0) return 0;
  if (!cal) {
    VX_LOGE(kTag, "calibration_data is NULL!");
    return VX_ERROR_INVALID;
  }
  const float* table = vx_calibration_data_table(cal);
  if (!table) {
    VX_LOGE(kTag, "calibration_data hasn't initialize. No ktable!");
    return VX_ERROR_INVALID;
  }
  if (!g_device) {
    VX_LOGE(kTag, "g_device is NULL");
    return VX_ERROR_INVALID;
  }
  // The header of the table must match the sensor, since loading asks for a table of the device's
  // cols and rows.
  const uint8_t cols = cal->header[2], rows = cal->header[3];
  if (cols != g_device->cols || rows != g_device->rows) {
    VX_LOGE(kTag, "Wrong resolution. cols:%u--%u, rows:%u--%u", unsigned(cols),
            unsigned(g_device->cols), unsigned(rows), unsigned(g_device->rows));
    return VX_ERROR_INVALID;
  }
  vx_util_timing(0);
  // One 4-byte float per pixel: 64 x 80 gives 20480 bytes.
  const int32_t bytes = int32_t(cols) * rows * 4;
  int r = 0;
  // The first failure ends the loop, so ktable2 is written only after ktable1 went through. As
  // loading prefers ktable2, a failed write of ktable1 leaves the preferred file as it was.
  for (const char* name : {c.ktable1_name, c.ktable2_name}) {
    VX_LOGI(kTag, "saveing '%s'...", name ? name : "");
    r = vx_calibration_save_ktable(table, bytes, name);
    if (r != 0) {
      VX_LOGE(kTag, "save file '%s' failed. err = 0x%x.", name ? name : "", unsigned(r));
      break;
    }
  }
  // The reload replaces g_context.calibration_data, but r still reports the error to the caller.
  if (r == VX_ERROR_CALIBRATION_FACTOR) {
    VX_LOGI(kTag, "ktable is bad! re-loading old k value...");
    vx_load_ktable();
  }
  VX_LOGI(kTag, "save ktable consumed time %d ms.", vx_util_timing(1));
  return r;
}

// On entry *room is the space at dest, on return the bytes delivered. Having no calibration data
// is not an error: it returns 0 with *room 0.
int vx_get_calibration_data(uint8_t* dest, int32_t* room) {
  vx_context_t& c = g_context;
  const vx_calibration_data_t* cal = c.calibration_data;
  if (!cal) {
    VX_LOGI(kTag, "Warning: NO calibration data.");
    *room = 0;
    return 0;
  }
  if (*room < 0 || uint32_t(*room) < cal->buffer_size) {
    VX_LOGE(kTag, "No enough memory!");
    *room = 0;
    return VX_ERROR_NO_MEMORY;
  }
  const float* table = vx_calibration_data_table(cal);
  // The reply is built afresh from the current float table, in a temporary object that this
  // function owns and must free.
  vx_calibration_data_t* tmp =
      table ? vx_calibration_data_from_ktable(table, cal->header[2], cal->header[3]) : nullptr;
  if (!tmp) {
    VX_LOGE(kTag, "Can't get calibration_data!");
    *room = 0;
    return VX_ERROR_NULL_POINTER;
  }
  memcpy(dest, tmp->buffer, tmp->buffer_size);
  *room = int32_t(cal->buffer_size);
  // The size is taken from cal before this call, because a save may reload the table and free the
  // one cal points to. A failed save leaves ktable_dirty as it was and does not fail the request.
  if (vx_save_ktable(tmp) == 0) c.ktable_dirty = 0;
  vx_calibration_data_free(&tmp);
  return 0;
}

// The word holds blocks above the low byte and pixels in it. 0x010D is 1 block and 13 pixels,
// which fails the default limit of 12 pixels; 0x0205 is 2 and 5 and passes.
uint32_t vx_get_badpoint(int32_t word) {
  const int32_t blocks = word >> 8;
  const int32_t pixels = word & 0xFF;
  VX_LOGI(kTag, "%s(...) bad_blk_num:%d, bad_pix_num:%d", __func__, int(blocks), int(pixels));
  const BadpointLimits lim = limits_of(g_device);
  // A check that failed (a negative word) does not condemn the sensor.
  const bool ok = blocks < 0 || (blocks <= lim.blocks && pixels <= lim.pixels);
  g_sensor_is_ok = ok ? 1 : 0;
  return g_sensor_is_ok;
}

// Writes capture k behind the event: the index byte at 96, calibration data from 97, then one
// block per capture. *dlen changes only when the block was written; with dumps off the call
// returns 0 and leaves the reply alone.
int dump_data(uint8_t* data, int32_t* dlen, int32_t room, int k) {
  if (!vx_dump_data_enabled()) return 0;
  vx_context_t& c = g_context;
  VX_LOGD(kTag, "'%s' enter. frm_num:%d", __func__, k);
  if (!c.image || !c.sensor_data2 || k < 0) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return VX_ERROR_NULL_POINTER;
  }
  const int64_t cal_len =
      self_calibrating() && c.calibration_data ? int64_t(c.calibration_data->buffer_size) : 0;
  const int64_t image_len = int64_t(vx_image_size(c.image));
  const int64_t sensor_len = int64_t(vx_sensor_data_size(c.sensor_data2));
  const bool plain = vx_dump_plain_enabled();
  const int64_t block = image_len + (plain ? 2 : 1) * sensor_len;
  // The calibration area counts for every k, though only k 0 fills it. With 1000 calibration bytes
  // and blocks of 1200, capture 0 starts at 1097 and capture 1 at 2297. The 64-bit sums keep the
  // room checks below valid for large k.
  const int64_t pos = kEventSize + 1 + cal_len + int64_t(k) * block;
  if (room > kEventSize) data[kEventSize] = uint8_t(k);
  VX_LOGD(kTag, "msg_len:%d", int(kEventSize));
  VX_LOGD(kTag, "calibration_len:%d", int(cal_len));
  VX_LOGD(kTag, "image_len:%d", int(image_len));
  VX_LOGD(kTag, "sensor_len:%d", int(sensor_len));
  VX_LOGD(kTag, "dump_pos:%d", int(pos));

  if (k == 0 && cal_len > 0) {
    if (pos > room) {
      VX_LOGE(kTag, "message buffer overflow.");
      VX_LOGE_CODE(kTag, VX_ERROR_OVERFLOW);
      return VX_ERROR_OVERFLOW;
    }
    uint8_t* at = data + (pos - cal_len);
    memset(at, 0, size_t(cal_len));
    int32_t got = int32_t(cal_len);
    const int r = vx_get_calibration_data(at, &got);
    if (r != 0 || got != cal_len) {
      VX_LOGE(kTag, "dump machine k value fail! calib_tmp_len = %d, calibration_len = %d", int(got),
              int(cal_len));
      // A failed calibration copy leaves zeros instead of ending the dump, so the blocks behind it
      // keep their positions.
      memset(at, 0, size_t(cal_len));
    }
  }
  if (pos + block > room) {
    VX_LOGE(kTag, "message buffer overflow.");
    VX_LOGE_CODE(kTag, VX_ERROR_OVERFLOW);
    return VX_ERROR_OVERFLOW;
  }
  uint8_t* p = data + pos;
  memcpy(p, c.image, size_t(image_len));
  p += image_len;
  memcpy(p, c.sensor_data2, size_t(sensor_len));
  p += sensor_len;
  // The second copy is descrambled in place, frame by frame; the first copy and c.sensor_data2
  // keep the data as captured.
  if (plain) {
    memcpy(p, c.sensor_data2, size_t(sensor_len));
    auto* copy = reinterpret_cast<vx_sensor_data_t*>(p);
    const int32_t frame_bytes = int32_t(copy->cols) * copy->rows * 2;
    const int frames = copy->used_count < copy->max_count ? copy->used_count : copy->max_count;
    uint8_t* frame = p + sizeof(vx_sensor_data_t);
    for (int i = 0; i < frames; ++i, frame += frame_bytes)
      cv_invciper_data(frame, frame_bytes, int16_t(g_device ? g_device->module_id : 0));
  }
  *dlen = int32_t(pos + block);
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return 0;
}

// The running mode is left before a new one is set. A request with at least VX_AGC_SIZE bytes
// supplies the gain settings and scans at once; a shorter one uses the wait-and-scan mode.
int vx_scan_sensor_data(uint8_t* data, int32_t* dlen) {
  vx_context_t& c = g_context;
  if (!vx_ta_ready()) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return VX_ERROR_NULL_POINTER;
  }
  device_mode(VX_DEVICE_MODE_EXIT);
  int mode = VX_DEVICE_MODE_WAIT_AND_SCAN;
  if (*dlen >= int32_t(VX_AGC_SIZE)) {
    if (g_device->ops.init_image_agc) g_device->ops.init_image_agc(data);
    mode = VX_DEVICE_MODE_SCAN;
  }
  device_mode(mode);
  c.device_state = VX_DEVICE_STAT_WAITING_IMAGE;
  c.work_mode = VX_WORK_MODE_SENSOR_DATA;
  return 0;
}

// The request is cols and rows as little-endian 16-bit values, then 2 bytes per pixel, then the
// AGC block. A 100 x 50 image needs 4 + 10000 + VX_AGC_SIZE bytes.
int vx_set_pseudo_image(uint8_t* data, int32_t* dlen) {
  vx_context_t& c = g_context;
  if (!vx_ta_ready() || !c.sensor_data) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return VX_ERROR_NULL_POINTER;
  }
  if (*dlen < 4) {
    VX_LOGE(kTag, "Unexpected dlen: %d", *dlen);
    return VX_ERROR_INVALID;
  }
  const uint32_t cols = uint32_t(data[0] | data[1] << 8);
  const uint32_t rows = uint32_t(data[2] | data[3] << 8);
  const size_t pixels = size_t(cols) * rows;
  // The record keeps cols and rows in one byte each, hence the limit of 255; the sum is 64-bit so
  // that it cannot wrap.
  if (cols > 255 || rows > 255 || pixels > vx_raw_capacity_pixels() ||
      int64_t(4) + int64_t(pixels) * 2 + int64_t(VX_AGC_SIZE) > *dlen) {
    VX_LOGE(kTag, "pseudo image %u x %u does not fit (dlen %d).", unsigned(cols), unsigned(rows),
            *dlen);
    return VX_ERROR_INVALID;
  }
  vx_sensor_data_t* raw = c.sensor_data;
  c.pseudo_image = 1;
  raw->cols = uint8_t(cols);
  raw->rows = uint8_t(rows);
  raw->max_count = 1;
  // The record counts no frames while its pixels are being replaced.
  raw->used_count = 0;
  memcpy(vx_sensor_data_frame(raw, 0), data + 4, pixels * 2);
  memcpy(raw->agc, data + 4 + pixels * 2, VX_AGC_SIZE);
  raw->used_count = 1;
  return 0;
}

// *dlen is the reply room on entry. The reply is the little-endian result word, then the driver's
// dump; a negative word is also the return value.
int vx_badpoint_test(uint8_t* data, int32_t* dlen) {
  if (*dlen < 4) {
    VX_LOGE(kTag, "Unexpected dlen: %d", *dlen);
    return VX_ERROR_INVALID;
  }
  if (!g_device || !g_device->ops.badpoint_check) {
    VX_LOGE(kTag, "g_device is NULL");
    return VX_ERROR_NULL_POINTER;
  }
  // The driver's dump of test frames leaves the TA only in the factory
  // build; elsewhere the reply is the word alone.
  const int32_t room = *dlen - 4;
  int32_t size = vx_dump_data_enabled() ? room : 0;
  const int word = g_device->ops.badpoint_check(vx_dump_data_enabled() ? data + 4 : nullptr, &size);
  // A size outside the offered room is not trusted, and the reply shrinks to the word.
  if (size < 0 || size > room) size = 0;
  vx_wr_le32s(data, word);
  *dlen = 4 + size;
  return word < 0 ? word : 0;
}

int vx_get_calibration(uint8_t* data, int32_t* dlen) { return vx_get_calibration_data(data, dlen); }

int vx_hadle_flash_calibration_data(uint8_t* data, int32_t* dlen) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  const int32_t n = *dlen;
  if (!g_device) {
    VX_LOGE(kTag, "g_device is NULL");
    return VX_ERROR_NULL_POINTER;
  }
  int r = 0;
  const uint16_t id = g_device->device_id;
  if (id == 0x5701 || id == 0x5711) {
    const int d = cv_invciper_data(data, n, int16_t(g_device->module_id));
    // The descrambler reports success as 1. Another result is kept and returned at the end, while
    // the conversion carries on.
    r = d == 1 ? 0 : d;
  }
  // Tested after descrambling. Data that starts with the bytes 5A F0 has each byte pair swapped;
  // an odd last byte stays in place.
  if (n >= 2 && (data[0] | data[1] << 8) == 0xF05A) {
    for (int32_t i = 0; i + 1 < n; i += 2) {
      const uint8_t t = data[i];
      data[i] = data[i + 1];
      data[i + 1] = t;
    }
  }
  vx_calibration_data_t* cal = vx_calibration_data_from_buffer(data, uint32_t(n < 0 ? 0 : n));
  if (!cal) {
    VX_LOGE(kTag, "buffer has invalid data.");
    dump_calibration_ends(data, n);
    VX_LOGD(kTag, "'%s' leave.", __func__);
    return VX_ERROR_INTERNAL;
  }
  VX_LOGD(kTag, "copy calibration data to CA");
  // A result larger than the request is not copied back, and *dlen then keeps its value.
  if (int64_t(cal->buffer_size) <= n) {
    memcpy(data, cal->buffer, cal->buffer_size);
    *dlen = int32_t(cal->buffer_size);
  }
  vx_calibration_data_free(&cal);
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return r;
}

void vx_commands_reset(void) {
  g_sensor_is_ok = 1;
  g_force_enroll_cnt = 0;
  g_force_enroll_rat = 0;
  g_aut_cnt = 0;
  memset(g_vx_in_auth_token, 0, sizeof g_vx_in_auth_token);
  vx_util_free(g_slide_frames);
  // Cleared so that a second reset does not free the frames again.
  g_slide_frames = nullptr;
  vx_irq_reset();
  g_group_cols = 0;
  g_group_rows = 0;
  g_auth_study = 0;
}
