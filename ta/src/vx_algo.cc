// The algorithm adapter.
#include "vx_algo.h"

#include <string.h>

#include "fp_engine.h"
#include "fp_engine_state.h"
#include "fp_memory.h"
#include "fp_nav.h"
#include "fp_template_io.h"
#include "vx_bytes.h"
#include "vx_calibration.h"
#include "vx_config.h"
#include "vx_context.h"
#include "vx_device.h"
#include "vx_log.h"
#include "vx_ta.h"
#include "vx_tables.h"
#include "vx_util.h"

// Connects the program to the cv_ fingerprint engine and owns the memory pool and the template
// slots. algo_init must run first, as it creates the pool and sets the navigation parameters.
// algo_get_feature turns a frame into g_curr_fea; algo_update_template then enrols that feature
// into g_curr_tplt, or algo_auth_feature compares it with the filled slots. algo_convert_tmplate
// serialises a finished template and hands it to a free slot, and algo_load_tmplate fills a slot
// from saved data. The calls pass their results on through these globals, so their order matters.
void* p_algo = nullptr;
// Either a template being built, which no slot holds yet, or an alias of a slot's template set by
// algo_find_tplt_with_fid. dropCurrent tells the two apart before deleting.
fpObject* g_curr_tplt = nullptr;
// Set by the engine in algo_get_feature and read by the next enrolment or match.
fpFeature* g_curr_fea = nullptr;
// An entry with fid 0 is free, so 0 cannot serve as a finger's id.
vx_tplt_entry tplt_array[VX_ALGO_SLOTS];
// The order in which algo_auth_feature tries the slots, the latest match first.
int32_t g_last_auth_index[VX_ALGO_SLOTS] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
// Counts the unforced save requests of a slot, which decides whether
// algo_get_template_buffer_by_fid serialises or answers VX_ALGO_NOT_DUE.
int32_t g_learning_cnt_arr[VX_ALGO_SLOTS];
uint32_t g_save_finger_template_begin_time[VX_ALGO_SLOTS];
cv_inputdata_t g_inputdata;
// Stays 0xFFFF until algo_init copies the module id of a device.
uint16_t ic_type = 0xFFFF;
int32_t g_area_percent = 60;
// The overlap ratio for enrolment. algo_update_template lowers it while frames keep coming back
// with 1001, and algo_find_empty_slot sets it anew.
float g_overlay_area = 0.75f;
int32_t g_overlay_area_report_cnt = 0;
int32_t g_too_fast_count = 0;
int32_t g_overlay_area_cnt = 0;
uint8_t open_opt_frr = 0;

namespace {

constexpr const char* kTag = "corvane-algo";
// With 49 the first three unforced requests after algo_init are served (counts 49, 50 and 51);
// after that the gate passes one in fifty, or one after six hours.
constexpr int32_t kLearningStart = 49;
constexpr uint32_t kSaveInterval = 21599999;  // ms: six hours

// Reads a setting through a pointer to its getter; without a configuration it yields 0, so callers
// need no null test of their own.
int32_t cfgI32(int32_t (vx_config_t::*get)() const) { return g_config ? (g_config->*get)() : 0; }
uint8_t cfgU8(uint8_t (vx_config_t::*get)() const) { return g_config ? (g_config->*get)() : 0; }
uint32_t cfgU32(uint32_t (vx_config_t::*get)() const) { return g_config ? (g_config->*get)() : 0; }

// The adapter's slot of a template object, for log lines (0 when it is in
// no slot): addresses never reach the log.
int slotOf(const fpObject* t) {
  for (int i = 0; i < VX_ALGO_SLOTS; ++i) {
    if (t != nullptr && tplt_array[i].tplt == t) return i;
  }
  return 0;
}

// Deletes the current template (with fid) and forgets it.  A template a
// slot holds belongs to an enrolled finger (the slide frames are enrolled
// into it): it is only forgotten, so the slot never points at a deleted
// object.
void dropCurrent(uint32_t fid) {
  bool enrolled = false;
  // With no current template an empty slot also matches here, which does no harm because the
  // deletion tests for null as well.
  for (int i = 0; i < VX_ALGO_SLOTS; ++i) enrolled = enrolled || tplt_array[i].tplt == g_curr_tplt;
  if (g_curr_tplt != nullptr && !enrolled) cv_del_template(g_curr_tplt, fid);
  g_curr_tplt = nullptr;
}

// Returns the slot count when none is free, so callers must compare the result with
// vx_algo_slot_count() before using it as an index.
int firstFreeSlot() {
  const int32_t n = vx_algo_slot_count();
  for (int i = 0; i < n; ++i) {
    if (tplt_array[i].fid == 0) return i;
  }
  return n;
}

int slotOfFid(uint32_t fid) {
  // Free slots carry fid 0, so a search for 0 would find an empty slot and its null template.
  if (fid == 0) return -1;
  const int32_t n = vx_algo_slot_count();
  for (int i = 0; i < n; ++i) {
    if (tplt_array[i].fid == fid) return i;
  }
  return -1;
}

// The saved template holds its frame count as a little-endian word at offset 4, so the blob must
// have at least 8 bytes.
uint32_t frameCount(const uint8_t* blob) { return vx_rd_le32(blob + 4); }

bool frameCountValid(uint32_t n) {
  return n >= uint32_t(VX_TEMPLATE_MIN_FRAMES) && n <= uint32_t(VX_TEMPLATE_MAX_FRAMES);
}

bool lowersNavThresholds(uint16_t id) {
  return id == 0x5771 || id == 0x5773 || id == 0x5781 || id == 0x5733;
}

// A navigation threshold of the configuration: 18 when outside 10..30,
// else lowered by 5 on the chips that need it.
void repairThreshold(uint8_t value, void (*write)(uint8_t), const char* name) {
  // On a 0x5771 a value of 20 becomes 15, while 9 becomes 18 and is not lowered further. ic_type
  // must be set before this runs.
  if (value < 10 || value > 30) {
    VX_LOGE(kTag, "g_config->nav.%s: invalid value %d", name, value);
    write(18);
  } else if (lowersNavThresholds(ic_type)) {
    write(uint8_t(value - 5));
  }
}

// Result of a navigation setter: 1 goes on, 0 is logged and goes on,
// anything else ends the start-up.
bool setterRefused(int r) {
  if (r == 1 || r == 0) return false;
  VX_LOGE_CODE(kTag, r);
  return true;
}

void clearSlots() {
  // Only forgets the pointers. vx_algo_reset calls this after the pool is gone, when
  // cv_del_template could no longer be used on them.
  for (int i = 0; i < VX_ALGO_SLOTS; ++i) tplt_array[i] = vx_tplt_entry{0, nullptr};
  g_curr_tplt = nullptr;
  g_curr_fea = nullptr;
}

// Serialises the template of slot `slot` into buf: 1 with *len, or the
// serialiser's code (len 0).
int serialiseSlot(int slot, uint8_t* buf, int32_t* len) {
  uint32_t size = 0;
  if (cv_get_template_size(&size, tplt_array[slot].tplt) != 1) {
    *len = 0;
    return -2;
  }
  // The size is tested before the save because buf is taken to hold VX_TEMPLATE_DATA_SIZE bytes
  // and the engine is given only the template's own size.
  if (size > uint32_t(VX_TEMPLATE_DATA_SIZE)) {
    VX_LOGE(kTag, "Overflow: new template size(%d) > template buffer size(%d).", int(size),
            int(VX_TEMPLATE_DATA_SIZE));
    *len = 0;
    return VX_ERROR_OVERFLOW;
  }
  if (cv_template_save(buf, int32_t(size), tplt_array[slot].tplt) != 1) {
    *len = 0;
    return -3;
  }
  // Reads the count back from the bytes just written, so a damaged template is reported with
  // length 0 and does not pass for a good save.
  const uint32_t frames = frameCount(buf);
  if (!frameCountValid(frames)) {
    VX_LOGE(kTag, "damaged, invalid learn num: %d", int(frames));
    *len = 0;
    return VX_ERROR_INVALID;
  }
  *len = int32_t(size);
  return 1;
}

}  // namespace

// Bounds the slot searches, which index tplt_array with it, so the setting must not exceed
// VX_ALGO_SLOTS. Without a configuration it is 0 and the searches find nothing.
int32_t vx_algo_slot_count(void) { return g_config ? g_config->algo_max_templates() : 0; }

// Repairs the settings, builds the pool, sets up navigation and then resets the slots. It returns
// 0, VX_ERROR_NULL_POINTER without a configuration or a pool, or the code of a navigation setter
// that refused.
int algo_init(void) {
  vx_util_sprintf(g_ver_info + VX_VER_ALGO, VX_VER_NAV_ALGO - VX_VER_ALGO, "%d", cv_get_version());
  vx_util_sprintf(g_ver_info + VX_VER_NAV_ALGO, 32, "%d", cv_navigation_version());
  VX_LOGI(kTag, "g_ver_info->algorithm : %s", g_ver_info + VX_VER_ALGO);
  VX_LOGI(kTag, "g_ver_info->algo_nav : %s", g_ver_info + VX_VER_NAV_ALGO);

  open_opt_frr = 0;
  // Comes first because the threshold repair and the navigation defaults below depend on the chip
  // type.
  ic_type = g_device != nullptr ? g_device->module_id : 0xFFFF;
  // Nothing may point into the block that is about to be freed.
  clearSlots();
  if (g_config == nullptr) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return VX_ERROR_NULL_POINTER;
  }
  if (g_device != nullptr && g_device->device_id == 0x5733 &&
      g_config->algo_optimize_frr_level() == 0) {
    vx_config_set_algo_optimize_frr_level(50);
    VX_LOGI(kTag, "algo.optimize_frr_level is closed. 5733 forced set it to %d.",
            g_config->algo_optimize_frr_level());
  }

  // On a repeated start the old pool is released before the new one is requested, so the two never
  // exist together.
  if (p_algo != nullptr) {
    finger_memdestroy();
    vx_util_free(p_algo);
    p_algo = nullptr;
  }
  p_algo = vx_util_malloc(VX_ALGO_POOL_SIZE);
  if (p_algo == nullptr || finger_meminit(p_algo, int(VX_ALGO_POOL_SIZE)) != 0) {
    vx_util_free(p_algo);
    // A null p_algo tells algo_deinit and vx_algo_reset that there is no engine pool to shut down.
    p_algo = nullptr;
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return VX_ERROR_NULL_POINTER;
  }

  repairThreshold(g_config->nav_thresh_x(), vx_config_set_nav_thresh_x, "thresh_x");
  repairThreshold(g_config->nav_thresh_y(), vx_config_set_nav_thresh_y, "thresh_y");
  if (g_config->nav_rotate_angle() > 360) {
    VX_LOGE(kTag, "g_config->nav.rotate_angle: invalid value %d", g_config->nav_rotate_angle());
    vx_config_set_nav_rotate_angle(0);
  }
  if (g_config->nav_frm_num_min() < 3 || g_config->nav_frm_num_min() > 10) {
    VX_LOGE(kTag, "g_config->nav.frm_num_min: invalid value %d", g_config->nav_frm_num_min());
    vx_config_set_nav_frm_num_min(5);
  }

  const int8_t coating = g_device != nullptr ? g_device->coating : 0;
  int r = cv_navigation_set_default_parameters_for_IC(coating, int16_t(ic_type));
  if (r == 1) {
    VX_LOGD(kTag, "cv_navigation_set_default_threshs_for_coating_flag(%d, 0x%x) Success.", coating,
            ic_type);
  } else {
    VX_LOGE(kTag, "cv_navigation_set_default_threshs_for_coating_flag(%d, 0x%x) fail: %d", coating,
            ic_type, r);
    if (setterRefused(r)) return r;
  }
  // Read again after the repairs, so the engine receives the corrected values and not those first
  // found in the configuration.
  const int tx = g_config->nav_thresh_x(), ty = g_config->nav_thresh_y();
  r = cv_navigation_set_thresh(tx, ty);
  if (r == 1) {
    VX_LOGD(kTag, "cv_navigation_set_thresh(%d, %d) Success.", tx, ty);
  } else {
    VX_LOGE(kTag, "cv_navigation_set_thresh(%d, %d) fail: %d", tx, ty, r);
    if (setterRefused(r)) return r;
  }
  const int angle = g_config->nav_rotate_angle();
  r = cv_navigation_set_rotate_angle(uint32_t(angle));
  if (r == 1) {
    VX_LOGD(kTag, "cv_navigation_set_rotate_angle(%d) Success.", angle);
  } else {
    VX_LOGE(kTag, "cv_navigation_set_rotate_angle(%d) fail: %d", angle, r);
    if (setterRefused(r)) return r;
  }
  const int frames = g_config->nav_frm_num_min();
  r = cv_navigation_set_min_frame_num(frames);
  if (r == 1) {
    VX_LOGD(kTag, "cv_navigation_set_min_frame_num(%d) Success.", frames);
  } else {
    VX_LOGE(kTag, "cv_navigation_set_min_frame_num(%d) fail: %d", frames, r);
    if (setterRefused(r)) return r;
  }

  // The slots share one start time, so the six-hour save interval counts from here until a slot
  // has its first timed save.
  const uint32_t now = uint32_t(vx_util_timing(0));
  for (int i = 0; i < VX_ALGO_SLOTS; ++i) {
    tplt_array[i] = vx_tplt_entry{0, nullptr};
    g_last_auth_index[i] = i;
    g_learning_cnt_arr[i] = kLearningStart;
    g_save_finger_template_begin_time[i] = now;
  }

  g_inputdata = cv_inputdata_t{};
  g_inputdata.cols = g_device != nullptr ? g_device->cols : 0;
  g_inputdata.rows = g_device != nullptr ? g_device->rows : 0;
  g_inputdata.frame_count = 1;
  g_inputdata.module_id = ic_type;
  // The cover type is taken from the device only here; algo_get_feature and algo_load_tmplate
  // later pass it on. Without a device it is 0, the same as for a coated sensor.
  const bool lens = g_device != nullptr && g_device->coating == 0;
  g_inputdata.covertype = lens ? 1 : 0;
  VX_LOGI(kTag, "g_inputdata.covertype = %s(%d)", lens ? "Lens" : "Coating",
          int(g_inputdata.covertype));
  return 0;
}

int algo_deinit(void) {
  if (p_algo != nullptr) finger_memdestroy();
  vx_util_free(p_algo);
  p_algo = nullptr;
  g_curr_tplt = nullptr;
  g_curr_fea = nullptr;
  g_inputdata = cv_inputdata_t{};
  return 0;
}

// Leaves a new, initialised template in g_curr_tplt, or null there on failure; an object that
// cannot be initialised is deleted again, with fid 0 as it belongs to no finger.
int algo_create_template(void) {
  if (cv_new_template(&g_curr_tplt) != 1) {
    VX_LOGE(kTag, "%s: cv_new_template failed.", __func__);
    g_curr_tplt = nullptr;
    return -1;
  }
  if (cv_init_template(g_curr_tplt) != 1) {
    VX_LOGE(kTag, "%s: cv_init_template failed.", __func__);
    cv_del_template(g_curr_tplt, 0);
    g_curr_tplt = nullptr;
    return -1;
  }
  return 0;
}

int algo_cancel(uint32_t fid) {
  if (g_curr_tplt == nullptr) return 0;
  const int r = cv_del_template(g_curr_tplt, fid);
  // A negative result keeps the pointer, so the object is not lost when the engine could not
  // delete it.
  if (r < 0) {
    VX_LOGE(kTag, "cv_del_template(%d) = %d.", slotOf(g_curr_tplt), r);
  } else {
    g_curr_tplt = nullptr;
  }
  return r;
}

int algo_find_tplt_with_fid(uint32_t fid) {
  const int slot = slotOfFid(fid);
  if (slot < 0) return -1;
  // The slot still owns the template: frames enrolled from now on go straight into it, until
  // algo_get_template_buffer_with_tplt drops the alias.
  g_curr_tplt = tplt_array[slot].tplt;
  return 0;
}

// Fills g_inputdata from the frame and the device, lets the engine write the processed pixels and
// the feature, then grades the result. For VX_ALGO_LOW_COVERAGE and VX_ALGO_LOW_QUALITY the engine
// has already run, so the image and g_curr_fea have been updated even though the frame is refused.
int algo_get_feature(vx_sensor_data_t* raw, vx_image_t* image, float* ktable, int enrol,
                     uint8_t charging, uint8_t* warn) {
  VX_LOGD(kTag, "enter %s.", __func__);
  if (raw == nullptr || image == nullptr || g_device == nullptr) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return VX_ERROR_NULL_POINTER;
  }
  // Cleared before the remaining checks, so that an early return leaves no area or quality from an
  // earlier frame.
  image->area[0] = 0;
  image->area[1] = 0;
  image->quality = 0;
  const uint32_t cols = raw->cols, rows = raw->rows;
  // The pipeline writes one byte per pixel of the frame into the image.
  if (image->cols != raw->cols || image->rows != raw->rows) {
    VX_LOGE(kTag, "image %dx%d for a frame of %dx%d", image->cols, image->rows, int(cols),
            int(rows));
    return VX_ERROR_INVALID;
  }
  g_inputdata.frames = vx_sensor_data_frame(raw, 0);
  g_inputdata.cols = cols;
  g_inputdata.rows = rows;
  g_inputdata.frame_count = int8_t(raw->used_count);
  g_inputdata.self_calibration = uint8_t(g_device->self_calibrate);
  g_inputdata.resample_rows = g_device->rs_rows;
  g_inputdata.resample_cols = g_device->rs_cols;
  g_inputdata.module_id = ic_type;

  if (g_device->algo_rs == 0) {
    VX_LOGD(kTag, "No RS");
    g_inputdata.resample = 0;
  } else if (cols == g_device->rs_cols && rows == g_device->rs_rows) {
    VX_LOGI(kTag, "Not need RS: original");
    g_inputdata.resample = 0;
  } else {
    VX_LOGD(kTag, "RS: (%d, %d) -> (%d, %d)", int(cols), int(rows), g_device->rs_cols,
            g_device->rs_rows);
    g_inputdata.resample = 1;
  }

  // The k table and the bad-point map go to the pipeline only when they
  // hold one value per pixel of this frame.
  const uint32_t npix = cols * rows;
  const vx_calibration_data_t* cal = g_context.calibration_data;
  // The table is accepted by address: it must be the one in the loaded calibration data, because
  // only that header tells how many values it holds. A header of 80 by 64 fits a frame of 5120
  // pixels.
  const bool k_fits = ktable != nullptr && cal != nullptr && cal->header != nullptr &&
                      ktable == vx_calibration_data_table(cal) &&
                      uint32_t(cal->header[2]) * cal->header[3] == npix;
  float* k = k_fits ? ktable : nullptr;
  const uint8_t* bad =
      g_pBadpoints != nullptr && g_badpoints_size == npix ? g_pBadpoints : nullptr;

  // k is also null when a table was passed but did not fit, so self calibration is switched off
  // for a wrong size too.
  if (g_inputdata.self_calibration != 0 && k == nullptr) {
    VX_LOGE(kTag, "selfcalibration is true, but ktable is NULL!");
    g_inputdata.self_calibration = 0;
  }
  if (charging != 0) {
    g_inputdata.row_calibration = 1;
    VX_LOGD(kTag, "Charging");
  } else if (g_device->chip_variant == 2) {
    g_inputdata.row_calibration = 1;
    VX_LOGD(kTag, "No charging but need row calibration in algo");
  } else {
    g_inputdata.row_calibration = 0;
    VX_LOGD(kTag, "No charging");
  }
  if (g_inputdata.self_calibration != 0) {
    if (g_device->coating != 0) {
      VX_LOGD(kTag, "Self calibration, Coating");
    } else {
      VX_LOGD(kTag, "Self calibration, Lens");
    }
  } else if (k != nullptr) {
    VX_LOGD(kTag, "Flash calibration, Lens");
  } else {
    VX_LOGD(kTag, "No calibration, Coating");
  }
  if (bad != nullptr) {
    VX_LOGD(kTag, "Badpoints");
  } else {
    VX_LOGD(kTag, "No badpoints");
  }

  vx_util_timing(0);
  VX_LOGD(kTag, "g_curr_fea:%d", 0);
  uint32_t agc[7];
  for (int i = 0; i < 7; ++i) agc[i] = vx_agc_get(raw->agc, i);
  int32_t area = 0;
  // The pixels follow the header directly, so the image must be allocated with cols * rows bytes
  // behind vx_image_t. The size check above keeps the engine's output within that.
  uint8_t* pixels = reinterpret_cast<uint8_t*>(image) + sizeof(vx_image_t);
  const int r = cv_fingerfeature_handle(&g_inputdata, pixels, &g_curr_fea, &area, k, agc, bad);
  if (r == -1) {
    VX_LOGE(kTag, "cv_fingerfeature_handle failed.");
    return -1;
  }

  // Stored low byte first: an area of 300 becomes 0x2C, 0x01. Bits above the sixteenth are
  // dropped.
  image->area[0] = uint8_t(area);
  image->area[1] = uint8_t(uint32_t(area) >> 8);
  // 3840 covered pixels out of 5120 give 75. The 64-bit product keeps area * 100 from overflowing,
  // and a frame without pixels gives 0.
  const int32_t coverage = npix != 0 ? int32_t(uint8_t(int64_t(area) * 100 / npix)) : 0;
  image->coverage = uint8_t(coverage);

  // Each frame below the limit raises it for the next one, from 60 through 65, 70 and 75 to 80,
  // where it stays. A caller that passes no warn pointer leaves the limit alone.
  if (warn != nullptr && coverage < g_area_percent) {
    g_area_percent = g_area_percent <= 79 ? g_area_percent + 5 : 80;
    if (g_log_level < 3) {
      vx_log_printf(VX_LOG_LEVEL_INFO, kTag, "Warring (%d) area:percent--%d", __LINE__,
                    g_area_percent);
    }
    *warn = 0;
  }
  const int32_t min_coverage = cfgI32(&vx_config_t::algo_min_coverage);
  // Low coverage refuses a frame only during enrolment; the quality limit further down also
  // applies to authentication.
  if (enrol != 0 && coverage < min_coverage) {
    VX_LOGE(kTag, "warning, image coverage %d < %d.", coverage, min_coverage);
    return VX_ALGO_LOW_COVERAGE;
  }
  VX_LOGD(kTag, "cv_fingerfeature_handle(..) consumed time %d ms.\n", vx_util_timing(1));
  // Starts at 0 so that the value is defined, and counts as the lowest quality, should the engine
  // not write one.
  uint32_t quality = 0;
  cv_get_fingerquality(g_curr_fea, &quality);
  image->quality = uint8_t(quality);
  VX_LOGD(kTag, "cv_get_fingerquality(%d) = %d. erea %d", 0, int(quality), int(area));
  const int32_t min_quality = cfgI32(&vx_config_t::algo_min_quality);
  if (int32_t(quality) < min_quality) {
    VX_LOGE(kTag, "warning, image quality %d < %d.", int(quality), min_quality);
    return VX_ALGO_LOW_QUALITY;
  }
  // Tests coverage again because an authentication frame gets this far even when its coverage is
  // low; such a frame must not move the AGC state on.
  if (coverage >= min_coverage && g_device->agc_state == 2) {
    g_device->agc_state = 3;
    VX_LOGD(kTag, "agc state:ok");
  }
  return 0;
}

int algo_update_template(uint32_t fid, vx_sensor_data_t*, vx_image_t*, float*, uint8_t slide) {
  VX_LOGD(kTag, "enter %s.", __func__);
  // The first frame of an enrolment finds no current template and creates one; later frames go on
  // adding to it.
  if (g_curr_tplt == nullptr) {
    if (algo_create_template() != 0) {
      VX_LOGE(kTag, "algo_create_template failed.");
      return -1;
    }
    g_overlay_area_report_cnt = 0;
  }
  vx_util_timing(0);
  int32_t result = 1;
  if (cv_enroll_feature(g_curr_tplt, g_curr_fea, &result, g_overlay_area, slide) == -1) {
    VX_LOGE(kTag, "cv_enroll_feature failed");
    dropCurrent(fid);
    return -1;
  }
  // In this mode the count of too-fast frames is not set back by the frames between them.
  const bool keep_mode = cfgU32(&vx_config_t::enroll_keep_mode) == 1;
  if (result == 1001) {
    if (cfgU8(&vx_config_t::enroll_slide) != 0) {
      // The second attempt's outcome is only logged here; result stays 1001 and is what the caller
      // gets.
      const float ratio = float(double(g_overlay_area) + 0.15);
      int32_t again = 1;
      const int r = cv_enroll_feature(g_curr_tplt, g_curr_fea, &again, ratio, 0);
      VX_LOGD(kTag, "OverlayArea %1.2f-%1.2f res %2d ", double(g_overlay_area), double(ratio), r);
    } else {
      if (!keep_mode) g_too_fast_count = 0;
      // The retry allows more overlap: from 0.75 it goes to 0.95 on these three chips and to 0.90
      // on the others.
      const bool wide = ic_type == 0x5731 || ic_type == 0x5771 || ic_type == 0x5773;
      float ratio = float(double(g_overlay_area) + (wide ? 0.2 : 0.15));
      if (ratio < 0.65f) ratio = 0.65f;
      int32_t again = 1;
      if (cv_enroll_feature(g_curr_tplt, g_curr_fea, &again, ratio, 0) == -1) {
        VX_LOGE(kTag, "cv_enroll_feature failed");
        dropCurrent(fid);
        return -1;
      }
      // Counts the retries that did not end in 1001 again. The first two still report 1001 to the
      // caller; the third sets result to 0 and starts the count over.
      if (again != 1001) {
        if (++g_overlay_area_report_cnt == 3) {
          g_overlay_area_report_cnt = 0;
          result = 0;
        }
      }
      VX_LOGD(kTag, "OverlayArea %1.2f-%1.2f cnt %2d ", double(g_overlay_area), double(ratio),
              g_overlay_area_report_cnt);
      // The third 1001 at 0.75 lowers the ratio to 0.7; each further one takes off 0.05, through
      // 0.65 and 0.6 to about 0.55, where it stops. The equality test works because 0.75 is exact
      // in a float.
      if (g_overlay_area == 0.75f) {
        if (++g_overlay_area_cnt >= 3) g_overlay_area = 0.7f;
      } else if (g_overlay_area > 0.55f) {
        g_overlay_area = float(double(g_overlay_area) - 0.05);
      }
    }
  } else if (result == 1002) {
    if (cfgU8(&vx_config_t::enroll_slide) != 0) {
      VX_LOGD(kTag, "Finger image move too fast , Ignore it!");
      // Turns the code into 0, so in slide mode the caller sees no error. In the other mode the
      // first three such frames return 1002, and from the fourth on they return 0.
      result = 0;
    } else if (++g_too_fast_count > 3) {
      VX_LOGD(kTag, "Warning: Finger move too fast and too frequently! Ignore it!");
      result = 0;
    }
  } else if (!keep_mode) {
    g_too_fast_count = 0;
  }
  VX_LOGD(kTag, "cv_enroll_feature(..) consumed time %d ms. res %d \n", vx_util_timing(1),
          int(result));
  if (result < 0) {
    dropCurrent(fid);
    return result;
  }
  // The engine's 1 and a result set to 0 above look alike to the caller; 1001 and 1002 are passed
  // on as they are.
  return result == 1 ? 0 : result;
}

// Returns 0 whether or not a finger matched; callers must look at *fid, which is 0 without a
// match. The feature must come from an earlier algo_get_feature.
int algo_auth_feature(vx_sensor_data_t*, vx_image_t*, float*, uint32_t* fid, int32_t* score,
                      int32_t* update, uint8_t) {
  int32_t local_update = 0, local_score = 0;
  if (update == nullptr) update = &local_update;
  if (score == nullptr) score = &local_score;
  *update = 0;
  VX_LOGD(kTag, "module id = 0x%x.", ic_type);
  if (fid == nullptr) {
    VX_LOGE(kTag, "p_fid is NULL!");
    return VX_ERROR_INVALID;
  }
  *fid = 0;
  *score = 0;
  vx_util_timing(0);
  const int32_t n = vx_algo_slot_count();
  for (int i = 0; i < n; ++i) {
    const int32_t slot = g_last_auth_index[i];
    // Skips free slots as well as indices outside the array, so the engine is not handed an empty
    // entry's template.
    if (slot < 0 || slot >= VX_ALGO_SLOTS || tplt_array[slot].fid == 0) continue;
    VX_LOGD(kTag, "cv_vertify_feature, idx = %d.", slot);
    cv_vertify_feature(tplt_array[slot].tplt, g_curr_fea, score, update);
    if (*score > 0) {
      *fid = tplt_array[slot].fid;
      // Moves the matching slot to the front and shifts those before it: with the order 0, 1, 2, 3
      // a match on 2 gives 2, 0, 1, 3. Each slot stays listed once.
      for (int j = i; j > 0; --j) g_last_auth_index[j] = g_last_auth_index[j - 1];
      g_last_auth_index[0] = slot;
      VX_LOGD(kTag, "cv_vertify_feature success.");
      break;
    }
    *score = 0;
  }
  const int32_t t = vx_util_timing(1);
  VX_LOGD(kTag, "cv_vertify_feature totally consumed time (%d + %d) = %d ms.", t, 0, t);
  return 0;
}

// Ends an enrolment: serialises the current template into buf and gives the object to a free slot,
// whose index it returns. Any failure discards the enrolment. *len can already be set when a later
// step fails, so the return value decides.
int algo_convert_tmplate(uint32_t fid, uint8_t* buf, int32_t* len, int) {
  if (g_curr_tplt == nullptr) {
    VX_LOGE(kTag, "g_curr_tplt is NULL");
    return -1;
  }
  if (buf == nullptr || len == nullptr) {
    VX_LOGE(kTag, "tmplate_buf or tmplate_buf_size is NULL");
    dropCurrent(fid);
    return -1;
  }
  const int slot = firstFreeSlot();
  if (slot >= vx_algo_slot_count()) {
    VX_LOGI(kTag, "warning: tplt is full.");
    dropCurrent(fid);
    return -1;
  }
  vx_util_timing(0);
  uint32_t size = 0;
  if (cv_get_template_size(&size, g_curr_tplt) != 1) {
    dropCurrent(fid);
    return -1;
  }
  // Refused before the save, since buf is assumed to hold no more than VX_TEMPLATE_DATA_SIZE
  // bytes.
  if (size > uint32_t(VX_TEMPLATE_DATA_SIZE)) {
    VX_LOGE(kTag, "OVERFLOW: new template size(%d) > template buffer size(%d).", int(size),
            int(VX_TEMPLATE_DATA_SIZE));
    dropCurrent(fid);
    return VX_ERROR_OVERFLOW;
  }
  *len = int32_t(size);
  if (cv_template_save(buf, int32_t(size), g_curr_tplt) != 1) {
    dropCurrent(fid);
    return -1;
  }
  const uint32_t frames = frameCount(buf);
  if (!frameCountValid(frames)) {
    VX_LOGE(kTag, "damaged, invalid frame num: %d NOT belong to [%d, %d]", int(frames),
            VX_TEMPLATE_MIN_FRAMES, VX_TEMPLATE_MAX_FRAMES);
    dropCurrent(fid);
    return -1;
  }
  VX_LOGD(kTag, "cv_template_save(..) consumed time %d ms.", vx_util_timing(1));
  // The slot now owns the object. Clearing g_curr_tplt keeps a later algo_cancel from deleting it
  // and makes the next enrolment start a new one.
  tplt_array[slot] = vx_tplt_entry{fid, g_curr_tplt};
  g_curr_tplt = nullptr;
  g_learning_cnt_arr[slot] = cfgI32(&vx_config_t::enroll_max_count);
  return slot;
}

// Returns the slot index on success. Without force it first decides whether a save is due; on
// VX_ALGO_NOT_DUE neither buf nor *len is written. A forced call leaves the counter and the save
// time as they are.
int algo_get_template_buffer_by_fid(uint32_t fid, uint8_t* buf, int32_t* len, int force) {
  if (buf == nullptr || len == nullptr) {
    VX_LOGE(kTag, "buffer or buflen is NULL.");
    return VX_ERROR_INVALID;
  }
  const int slot = slotOfFid(fid);
  if (slot < 0) {
    *len = 0;
    return -1;
  }
  if (force == 0) {
    const uint32_t now = uint32_t(vx_util_timing(0));
    bool due = false;
    // Unsigned subtraction stays right when the clock wraps: a start of 0xFFFFFF9C and a time of
    // 100 give 200 ms.
    if (now - g_save_finger_template_begin_time[slot] > kSaveInterval) {
      due = true;
      g_save_finger_template_begin_time[slot] = now;
      VX_LOGD(kTag, "it't time to save finger template");
    }
    const int32_t c = g_learning_cnt_arr[slot];
    // Counts up to 51 are served, 52 to 100 are only counted, and 101 is served again. Six hours
    // since the last timed save let a request through at any count.
    if (!(c <= 50 || c % 50 == 1 || due)) {
      g_learning_cnt_arr[slot] = c + 1;
      VX_LOGD(kTag, "g_learning_cnt_arr:%d", g_learning_cnt_arr[slot]);
      return VX_ALGO_NOT_DUE;
    }
  }
  const int r = serialiseSlot(slot, buf, len);
  if (force == 0) g_learning_cnt_arr[slot] += 1;
  return r == 1 ? slot : r;
}

int algo_get_template_buffer_with_tplt(uint32_t fid, uint8_t* buf, int32_t* len, int force) {
  const int r = algo_get_template_buffer_by_fid(fid, buf, len, force);
  // Dropped even when nothing was saved; otherwise the next algo_update_template would enrol its
  // frame into this finger's template.
  g_curr_tplt = nullptr;
  return r;
}

// Decodes saved data into a new template and puts it in the slot the caller names. The slot is
// touched only after the decode has succeeded, so a failed load keeps what was there.
int algo_load_tmplate(uint32_t slot, uint32_t fid, const uint8_t* data, int32_t len, uint8_t cols,
                      uint8_t rows, uint8_t* upgraded) {
  if (slot > 9) {
    VX_LOGE(kTag, "index(%d) >= %d, array overflow", int(slot), VX_ALGO_SLOTS);
    return VX_ERROR_INVALID;
  }
  const int c = algo_create_template();
  if (c != 0) {
    VX_LOGE(kTag, "%s: algo_create_template() = %d.", __func__, c);
    return VX_ERROR_NO_MEMORY;
  }
  const bool rs = g_device != nullptr && g_device->algo_rs != 0;
  // The size templates are matched at: the resampled one when the device resamples, else that of
  // the sensor.
  const int want_cols = g_device == nullptr ? 0 : rs ? g_device->rs_cols : g_device->cols;
  const int want_rows = g_device == nullptr ? 0 : rs ? g_device->rs_rows : g_device->rows;
  // A decode that fails because the pool is full says so only through the
  // pool: such a template is intact and its file must stay.
  const int refused = getMemoryRefusedCount();
  int r;
  if (cols == want_cols && rows == want_rows) {
    VX_LOGI(kTag, "Not need RS load template: (%d, %d)", cols, rows);
    r = cv_template_load(data, int32_t(g_inputdata.covertype), len, g_curr_tplt);
  } else {
    VX_LOGI(kTag, "Need RS load template: (%d, %d)->(%d, %d)", cols, rows, want_cols, want_rows);
    r = cv_resize_template(data, int32_t(g_inputdata.covertype), len, want_rows, want_cols,
                           g_curr_tplt);
    // Set before the result is known and never cleared here, so callers must preset it to 0 and
    // read it only after a return of 0.
    if (upgraded != nullptr) *upgraded = 1;
  }
  if (r != 1) {
    VX_LOGE(kTag, "%s: cv_template_load(..) = %d.", __func__, r);
    dropCurrent(fid);
    return getMemoryRefusedCount() != refused ? VX_ERROR_NO_MEMORY : -1;
  }
  // A template already in the slot is replaced, not leaked.
  if (tplt_array[slot].tplt != nullptr) cv_del_template(tplt_array[slot].tplt, 0);
  // Ownership passes to the slot, so the next algo_create_template cannot disturb this template.
  tplt_array[slot] = vx_tplt_entry{fid, g_curr_tplt};
  g_curr_tplt = nullptr;
  return 0;
}

// A nonzero fid removes one finger and returns its slot. With 0 the slots are emptied and the slot
// count is returned, which is not the number of templates deleted. -1 means nothing was found or
// the engine refused.
int algo_remove_tmplate(uint32_t fid) {
  VX_LOGD(kTag, "algo_remove_tmplate(fid = %d).", int(fid));
  const int32_t n = vx_algo_slot_count();
  if (fid != 0) {
    const int slot = slotOfFid(fid);
    if (slot >= 0) {
      VX_LOGD(kTag, "template[%d] found.", slot);
      // The entry is freed only once the engine confirms the deletion, so a template it still
      // holds keeps its slot.
      if (cv_del_template(tplt_array[slot].tplt, fid) == 1) {
        tplt_array[slot] = vx_tplt_entry{0, nullptr};
        g_learning_cnt_arr[slot] = 0;
        VX_LOGI(kTag, "fid = %d is removed.", int(fid));
        return slot;
      }
      VX_LOGD(kTag, "cv_del_template fail.");
    }
  } else {
    bool removed = false;
    for (int i = 0; i < n; ++i) {
      if (tplt_array[i].fid == 0) continue;
      cv_del_template(tplt_array[i].tplt, tplt_array[i].fid);
      tplt_array[i] = vx_tplt_entry{0, nullptr};
      removed = true;
    }
    if (removed) return n;
  }
  VX_LOGD(kTag, "not found.");
  return -1;
}

int algo_remove_all_tmplates(void) {
  const int32_t n = vx_algo_slot_count();
  bool removed = false;
  for (int i = 0; i < n; ++i) {
    if (tplt_array[i].fid == 0) continue;
    VX_LOGD(kTag, "template[%d] found. Deleting...", i);
    const int r = cv_del_template(tplt_array[i].tplt, tplt_array[i].fid);
    // Stops at the first refusal: slots already emptied stay empty, while this one and those after
    // it keep their templates.
    if (r != 1) {
      VX_LOGD(kTag, "cv_del_template fail. ret = %d", r);
      return -1;
    }
    tplt_array[i] = vx_tplt_entry{0, nullptr};
    removed = true;
  }
  return removed ? 1 : 0;
}

// Also prepares an enrolment: the overlap ratio and the frame counters that algo_update_template
// changes return to their start values. When no slot is free it returns the slot count.
int algo_find_empty_slot(void) {
  const int slot = firstFreeSlot();
  g_overlay_area = cfgU8(&vx_config_t::enroll_slide) != 0 ? 0.7f : 0.75f;
  g_overlay_area_report_cnt = 0;
  g_too_fast_count = 0;
  g_overlay_area_cnt = 0;
  // The warning limit starts 10 points above the smallest accepted coverage, so a minimum of 50
  // gives 60.
  g_area_percent = cfgI32(&vx_config_t::algo_min_coverage) + 10;
  VX_LOGD(kTag, "area:percent--%d,overlay--%f", g_area_percent, double(g_overlay_area));
  return slot;
}

// Returns the adapter to its program-start values, after which algo_init must run before the
// engine is used again. The engine shuts its pool down before the memory under it is freed.
void vx_algo_reset(void) {
  if (p_algo != nullptr) finger_memdestroy();
  vx_util_free(p_algo);
  p_algo = nullptr;
  clearSlots();
  for (int i = 0; i < VX_ALGO_SLOTS; ++i) {
    g_last_auth_index[i] = i;
    g_learning_cnt_arr[i] = 0;
    g_save_finger_template_begin_time[i] = 0;
  }
  g_inputdata = cv_inputdata_t{};
  ic_type = 0xFFFF;
  g_area_percent = 60;
  g_overlay_area = 0.75f;
  g_overlay_area_report_cnt = 0;
  g_too_fast_count = 0;
  g_overlay_area_cnt = 0;
  open_opt_frr = 0;
}
