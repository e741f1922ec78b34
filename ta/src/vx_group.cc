// Template group, enrolment and authentication set-up, and the work after
// an authentication.
#include <string.h>

#include "fp_engine.h"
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
#include "vx_tables.h"
#include "vx_template.h"
#include "vx_util.h"

// Drives the sensor and the shared g_context through group selection, enrolment, authentication
// and the follow-up work. vx_set_active_group loads the templates the other commands count and
// match by; vx_enroll and vx_auth_cfg then put the device into scanning and record the state and
// work mode. vx_cancel rolls back an unfinished enrolment, and do_auth_later_process waits for the
// finger to leave and saves what changed. Replies go into data, with dlen giving the room on entry
// and the reply length on return.
int32_t g_force_enroll_cnt = 0;
// 0 from the start of an enrolment; at least 1 once check_uncalibrated finds a flat table.
int32_t g_force_enroll_rat = 0;
int32_t g_aut_cnt = 0;
// Replaced when vx_auth_cfg returns 0; a refused request leaves the earlier token in place.
uint8_t g_vx_in_auth_token[HW_AUTH_TOKEN_SIZE];
// Allocated by vx_enroll and released through free_slide, or null.
uint16_t* g_slide_frames = nullptr;
// Sensor size noted on a switch to group 1000 and put back on a switch to another group; 0 means
// none noted.
uint8_t g_group_cols = 0;
uint8_t g_group_rows = 0;
uint8_t g_auth_study = 0;

namespace {

constexpr const char kTag[] = "corvane-ta-core";
constexpr uint32_t kRestGroup = 1000;
constexpr int32_t kEnrollPixels = 0x18800;  // 100,352
constexpr int32_t kCalibrationSamples = 12;
// Zero and duplicate draws use up attempts as well.
constexpr int kFidDraws = 4;
constexpr int32_t kEventSize = 96;

// Callers mostly ignore the result; the arming paths stop on VX_ERROR_NO_DEVICE alone.
int device_mode(int mode) {
  if (!g_device || !g_device->ops.config_device_mode) {
    VX_LOGE(kTag, "g_device or config device mode is NULL.");
    return VX_ERROR_NULL_POINTER;
  }
  return g_device->ops.config_device_mode(mode);
}

// Without a configuration, each option counts as off.
bool cfg_on(uint8_t (vx_config_t::*get)() const) { return g_config && (g_config->*get)() != 0; }

bool self_calibrating(void) { return g_device && g_device->self_calibrate != 0; }

bool is_577x(uint16_t id) { return id == 0x5733 || id == 0x5771 || id == 0x5773 || id == 0x5781; }

bool fid_enrolled(uint32_t fid) {
  const int32_t n = vx_algo_slot_count();
  for (int i = 0; i < n; ++i)
    if (tplt_array[i].fid == fid) return true;
  return false;
}

void free_slide(void) {
  vx_util_free(g_slide_frames);
  // Cleared so that a later call does not free the same buffer again.
  g_slide_frames = nullptr;
}

bool not_ready(void) {
  if (vx_ta_ready()) return false;
  VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
  return true;
}

// Sets up the flat-table rule of step 9 of ENROLL: -100 when the table
// cannot be rebuilt.
int check_uncalibrated(int32_t count) {
  const vx_calibration_data_t* cal = g_context.calibration_data;
  const float* table = vx_calibration_data_table(cal);
  // The limit on count also keeps the divisor below above zero.
  if (!self_calibrating() || count >= kCalibrationSamples || !table) return 0;
  vx_calibration_data_t* tmp = vx_calibration_data_from_ktable(table, cal->header[2], cal->header[3]);
  if (!tmp) {
    VX_LOGE(kTag, "Can't get calibration_data!");
    return VX_ERROR_NULL_POINTER;
  }
  const float* k = vx_calibration_data_table(tmp);
  const uint32_t n = uint32_t(tmp->header[2]) * tmp->header[3];
  float lo = n ? k[0] : 0.0f, hi = lo;
  for (uint32_t i = 1; i < n; ++i) {
    if (k[i] < lo) lo = k[i];
    if (k[i] > hi) hi = k[i];
  }
  const float diff = hi - lo;
  int32_t rate = 0;
  // A spread this small means the table is flat. The total is then raised to 12 and the ratio set
  // from the count: 8 gives 8 / 4 = 2, 10 gives 10 / 2 = 5, and 4 gives 0, raised to 1.
  if (diff > -0.000001f && diff < 0.000001f) {
    g_force_enroll_cnt = kCalibrationSamples;
    rate = count / (kCalibrationSamples - count);
    g_force_enroll_rat = rate < 1 ? 1 : rate;
  }
  VX_LOGD(kTag, "kvalue_diff = %0.6f, min = %0.6f, max = %0.6f, rate = %d", double(diff), double(lo),
          double(hi), int(g_force_enroll_rat));
  vx_calibration_data_free(&tmp);
  return 0;
}

int32_t sample_count(void) {
  int32_t count = g_config ? g_config->enroll_count() : 0;
  if (count < 1) {
    const vx_sensor_data_t* raw = g_context.sensor_data;
    const int32_t cols = raw ? raw->cols : 0, rows = raw ? raw->rows : 0;
    // The count falls as the sensor area grows: 160 by 36 gives 17, and 112 by 112 gives 8, which
    // self-calibration raises to 12.
    count = cols && rows ? kEnrollPixels / cols / rows : 0;
    if (self_calibrating() && count < kCalibrationSamples) count = kCalibrationSamples;
    VX_LOGI(kTag, "auto enrolling num = %d.", int(count));
  }
  // The cap applies last, to configured and computed counts alike, so it can bring the result
  // below 12 again. Without a configuration the result is 0.
  const int32_t cap = g_config ? g_config->enroll_max_count() : 0;
  if (count > cap) count = cap;
  return count;
}

}  // namespace

// A fid of 0 marks a free slot.
int32_t vx_finger_count(void) {
  const int32_t n = vx_algo_slot_count();
  int32_t count = 0;
  for (int i = 0; i < n; ++i)
    if (tplt_array[i].fid != 0) ++count;
  return count;
}

int vx_cancel(uint8_t* data, int32_t* dlen) {
  vx_context_t& c = g_context;
  if (*dlen == kEventSize) vx_wr_le32(data, 0);
  VX_LOGD(kTag, "vx_cancel:%d", int(c.work_mode));
  // Only an unfinished enrolment is undone; with no samples remaining, the template stays.
  if (c.work_mode == VX_WORK_MODE_ENROLL && c.enroll_remaining != 0) {
    const uint32_t fid = c.fid;
    algo_cancel(fid);
    vx_remove_template(&c, &fid);
    c.enroll_remaining = 0;
    c.fid = 0;
    if (cfg_on(&vx_config_t::enroll_slide)) free_slide();
  }
  device_mode(VX_DEVICE_MODE_EXIT);
  vx_key_or_idle();
  return 0;
}

int vx_auth_cfg(uint8_t* data, int32_t* dlen) {
  vx_context_t& c = g_context;
  const int32_t count = vx_finger_count();
  VX_LOGI(kTag, "vx_auth, fingers num:%d", int(count));
  c.auth_matched = 0;
  // A missing device counts as screen off.
  const bool screen_off = !g_device || g_device->screen_on == 0;
  bool armed = false;
  if (screen_off && cfg_on(&vx_config_t::auth_screen_follow)) {
    vx_reply_le32(data, *dlen, 0, 0);
    *dlen = kEventSize;
    // Success is reported here without arming the sensor; with no fingers, control falls through
    // to the cancelled result.
    if (count > 0) {
      vx_key_or_idle();
      return 0;
    }
  } else if (count > 0) {
    VX_LOGI(kTag, "g_context.device_state1 is %s", name_of_device_state(c.device_state));
    const bool check_finger = cfg_on(&vx_config_t::auth_check_finger);
    // With finger checking off, the sensor restarts scanning each time. With it on, a first arming
    // scans unless the device already waits for a finger to leave, in which case that wait is
    // kept.
    if (!check_finger || !c.auth_armed) {
      if (!check_finger) VX_LOGI(kTag, "Before auth do not check finger...");
      if (!check_finger || c.device_state != VX_DEVICE_STAT_WAITING_LEAVE) {
        device_mode(VX_DEVICE_MODE_EXIT);
        const int r = device_mode(VX_DEVICE_MODE_WAIT_AND_SCAN);
        // Returns before the state and work mode change, so neither claims a scan that did not
        // start.
        if (r == VX_ERROR_NO_DEVICE) {
          VX_LOGE_CODE(kTag, r);
          return r;
        }
        c.device_state = VX_DEVICE_STAT_WAITING_IMAGE;
      }
    } else {
      // The finger of the last capture may still lie on the sensor.
      device_mode(VX_DEVICE_MODE_EXIT);
      device_mode(VX_DEVICE_MODE_WAIT_LEAVE);
      c.device_state = VX_DEVICE_STAT_WAITING_LEAVE;
    }
    c.work_mode = VX_WORK_MODE_AUTHENTICATE;
    VX_LOGI(kTag, "g_context.device_state2 is %s", name_of_device_state(c.device_state));
    armed = true;
  }
  // An armed request writes no reply and leaves dlen as it was.
  if (armed) return 0;
  vx_reply_le32(data, *dlen, 0, 0);
  *dlen = kEventSize;
  c.fid = 0;
  VX_LOGI(kTag, "vx_auth: no fingers");
  vx_key_or_idle();
  return VX_ERROR_IRQ_CANCELED;
}

int vx_set_active_group(const uint32_t* gid) {
  vx_context_t& c = g_context;
  const uint32_t g = *gid;
  if (g == kRestGroup) {
    if (c.sensor_data) {
      g_group_cols = c.sensor_data->cols;
      g_group_rows = c.sensor_data->rows;
    }
  } else {
    c.pseudo_image = 0;
    if (g_group_cols != 0 && g_group_rows != 0 && c.sensor_data) {
      c.sensor_data->cols = g_group_cols;
      c.sensor_data->rows = g_group_rows;
    }
    // An empty group is loaded again even if it is already active, which also lets a failed load
    // be retried while the count is 0. Group 1000 does not take this shortcut.
    if (g == c.gid && vx_finger_count() > 0) {
      VX_LOGI(kTag, "Already in %d active group. Not need switch.", int(g));
      return 0;
    }
    if (self_calibrating()) {
      // A failure is only logged, and the switch goes on.
      const int r = vx_load_ktable();
      VX_LOGI(kTag, "load or create calibration ktable %d!", r);
    }
  }
  VX_LOGI(kTag, "unloading fingerprint templates (gid = %d)...", int(c.gid));
  algo_remove_tmplate(0);
  // Set before loading, so the context names the new group even if fetching its templates fails.
  c.gid = g;
  VX_LOGI(kTag, "loading fingerprint templates (gid = %d)...", int(g));
  const int r = vx_get_ree_templates(0, g);
  if (r != 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  vx_load_templates(&c);
  return 0;
}

int vx_pre_enroll(uint8_t* data, int32_t* dlen) {
  if (*dlen < 4) {
    VX_LOGE(kTag, "*dlen(%d) < sizeof(int32_t)", *dlen);
    return VX_ERROR_INVALID;
  }
  // Keep mode 1 leaves the sensor as it is.
  if (!g_config || g_config->enroll_keep_mode() != 1) vx_key_or_idle();
  vx_wr_le32(data, uint32_t(vx_finger_count()));
  *dlen = 4;
  return 0;
}

int vx_enroll(uint8_t* data, int32_t* dlen) {
  vx_context_t& c = g_context;
  if (not_ready()) return VX_ERROR_NULL_POINTER;
  // A refusal changes nothing: the room is checked before anything moves.
  if (*dlen < 8) {
    VX_LOGE(kTag, "*dlen(%d) < sizeof(int32_t) * 2", *dlen);
    return VX_ERROR_INVALID;
  }
  int r;
  // With pseudo_image set, neither this exit nor the later scan request reaches the device.
  if (c.device_state != VX_DEVICE_STAT_IDLE && !c.pseudo_image) {
    r = device_mode(VX_DEVICE_MODE_EXIT);
    if (r == VX_ERROR_NO_DEVICE) {
      VX_LOGE_CODE(kTag, r);
      return r;
    }
  }
  c.empty_slot = algo_find_empty_slot();

  uint32_t fid = 0;
  for (int draw = 0; draw < kFidDraws && fid == 0; ++draw) {
    const uint32_t f = vx_util_get_32bit_rand();
    // 0 cannot be an id because it marks free slots in tplt_array.
    if (f == 0) continue;
    if (fid_enrolled(f)) {
      VX_LOGE(kTag, "New fid(%u) duplicate! retry...", unsigned(f));
      continue;
    }
    fid = f;
  }
  if (fid == 0) {
    VX_LOGE(kTag, "can't generate a new fid.");
    return VX_ERROR_INTERNAL;
  }
  VX_LOGI(kTag, "generated fid = %u(%d).", unsigned(fid), int(fid));
  c.fid = fid;
  // The reply is the id followed by the finger count, both little-endian. It is written before the
  // sensor is armed.
  vx_wr_le32(data, fid);
  vx_wr_le32(data + 4, uint32_t(vx_finger_count()));
  *dlen = 8;

  if (!c.pseudo_image) {
    r = device_mode(VX_DEVICE_MODE_WAIT_AND_SCAN);
    if (r == VX_ERROR_NO_DEVICE) {
      VX_LOGE_CODE(kTag, r);
      return r;
    }
  }
  c.device_state = VX_DEVICE_STAT_WAITING_IMAGE;
  c.work_mode = VX_WORK_MODE_ENROLL;

  const int32_t count = sample_count();
  c.enroll_remaining = count;
  g_device->agc_state = 0;
  VX_LOGD(kTag, "agc state:init");
  // Must come before check_uncalibrated, which may replace both values.
  g_force_enroll_cnt = count;
  g_force_enroll_rat = 0;
  // A failure does not stop the set-up; the code is returned once the enrolment is armed.
  r = check_uncalibrated(count);

  if (cfg_on(&vx_config_t::enroll_slide)) {
    g_slide = vx_slide_t{};
    // Releases a buffer left from an earlier enrolment before the pointer is overwritten.
    free_slide();
    const vx_sensor_data_t* raw = c.sensor_data;
    const size_t bytes = size_t(raw->cols) * raw->rows * 2 * VX_SLIDE_FRAMES;
    g_slide_frames = static_cast<uint16_t*>(vx_util_malloc(bytes ? bytes : 1));
    // Running out of memory is logged, and the enrolment goes on with a null buffer.
    if (g_slide_frames)
      memset(g_slide_frames, 0, bytes ? bytes : 1);
    else
      VX_LOGE_CODE(kTag, VX_ERROR_NO_MEMORY);
    cv_set_recognition_status(0);
  }
  // Makes do_auth_later_process write the calibration table to storage.
  c.ktable_dirty = 1;
  return r;
}

int vx_enable_key(uint8_t* data, int32_t* dlen) {
  const vx_context_t& c = g_context;
  // An authentication waiting for its finger to leave is not cut short.
  if (!(c.device_state == VX_DEVICE_STAT_WAITING_LEAVE && c.work_mode == VX_WORK_MODE_AUTHENTICATE))
    vx_cancel(data, dlen);
  return 0;
}

int vx_get_id_list(uint8_t* data, int32_t* dlen) {
  const int32_t n = vx_algo_slot_count();
  int32_t at = 0;
  for (int i = 0; i < n; ++i) {
    if (tplt_array[i].fid == 0) continue;
    uint8_t be[4];
    vx_wr_be32(be, tplt_array[i].fid);
    // The ids are packed in slot order, big-endian, unlike the counts in other replies; three
    // fingers give 12 bytes. dlen keeps the room until the loop ends because each call is given
    // it.
    vx_reply_put(data, *dlen, size_t(at), be, 4);
    at += 4;
  }
  *dlen = at;
  return 0;
}

int vx_authenticate(uint8_t* data, int32_t* dlen) {
  if (not_ready()) return VX_ERROR_NULL_POINTER;
  // The token as the request carried it: arming may write the reply first.
  const int32_t given = *dlen;
  // A short token is padded with zeros, a long one is cut, and a negative length copies nothing.
  const size_t n = given <= 0 ? 0 : size_t(given) < HW_AUTH_TOKEN_SIZE ? size_t(given)
                                                                       : HW_AUTH_TOKEN_SIZE;
  uint8_t token[HW_AUTH_TOKEN_SIZE] = {};
  memcpy(token, data, n);
  const int r = vx_auth_cfg(data, dlen);
  if (r == 0) {
    memcpy(g_vx_in_auth_token, token, HW_AUTH_TOKEN_SIZE);
    hw_auth_token_t t;
    hw_auth_token_read(g_vx_in_auth_token, &t);
    VX_LOGD(kTag, "--------------------------");
    VX_LOGD(kTag, "------data len = %d    sizeof(g_vx_in_auth_token) = 0x%x", int(given),
            unsigned(HW_AUTH_TOKEN_SIZE));
    VX_LOGD(kTag, "g_vx_in_auth_token.authenticator_type = 0x%x", unsigned(t.authenticator_type));
    VX_LOGD(kTag, "g_vx_in_auth_token.authenticator_id = 0x%x", unsigned(t.authenticator_id));
    VX_LOGD(kTag, "g_vx_in_auth_token.challenge = 0x%x", unsigned(t.challenge));
    VX_LOGD(kTag, "g_vx_in_auth_token.user_id = 0x%x", unsigned(t.user_id));
    VX_LOGD(kTag, "g_vx_in_auth_token.version = 0x%x", unsigned(t.version));
  }
  // Runs whether or not arming succeeded; vx_enroll sets the same status to 0.
  if (cfg_on(&vx_config_t::enroll_slide)) cv_set_recognition_status(1);
  return r;
}

int do_auth_later_process(uint8_t*, int32_t* dlen) {
  vx_context_t& c = g_context;
  if (not_ready()) return VX_ERROR_NULL_POINTER;
  *dlen = kEventSize;
  // The bad-point check runs once the counter reaches 5, which then starts over. The ids in
  // is_577x reset the counter but skip the check.
  if (g_aut_cnt > 4) {
    VX_LOGI(kTag, "%s(..) g_aut_cnt=%d.", __func__, int(g_aut_cnt));
    g_aut_cnt = 0;
    if (!is_577x(g_device->device_id)) {
      if (!g_pBadpoints) {
        VX_LOGE(kTag, "g_pBadpoints is NULL");
      } else if (g_device->ops.badpoint_check) {
        int32_t len = 0;
        vx_get_badpoint(g_device->ops.badpoint_check(nullptr, &len));
        if (g_sensor_is_ok)
          VX_LOGI(kTag, "%s(..) sensor is ok = %d.", __func__, int(g_sensor_is_ok));
        else
          VX_LOGI(kTag, "%s(..) sensor is unavailable = %d.", __func__, int(g_sensor_is_ok));
        VX_LOGI(kTag, "%s(..) badpoint .", __func__);
      }
    }
  }
  // The result is kept for the return value; a failure here does not hold back the saves below.
  const int r = device_mode(VX_DEVICE_MODE_WAIT_LEAVE);
  c.device_state = VX_DEVICE_STAT_WAITING_LEAVE;
  // The finger and study flag of this TA's own last capture, never what
  // the client echoes.
  const uint32_t fid = pay_finger_id;
  const uint8_t study = fid != 0 ? g_auth_study : 0;
  VX_LOGI(kTag, "auto fid:%d, study:%d", int(fid), int(study));
  // The flag is cleared only after a successful save, so a failed one is tried again next time.
  if (c.ktable_dirty && vx_save_ktable(c.calibration_data) == 0) c.ktable_dirty = 0;
  // Without a recognised finger, study is 0 and no template is written.
  if (study != 0)
    vx_save_template_file_by_fid(&c, fid, algo_get_template_buffer_by_fid, 1);
  return r;
}
