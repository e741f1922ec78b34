// The enrolment capture with slide enrolment, and the authentication
// capture with its retries and token.
#include <string.h>

#include "fp_engine.h"
#include "fp_fakefinger.h"
#include "fp_presence.h"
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

namespace {

// Runs one enrolment capture, the slide enrolment that follows, and one authentication, all on the
// record, image and calibration table in g_context. do_enroll reads frames, extracts features,
// adds them to the template of the current fid and reports through an event buffer; with slide
// enrolment it also stores further frames in g_slide_frames. do_slide_enroll later feeds those
// frames to the same template, saves it and releases the buffer. do_authenticate compares a first
// capture, and when that fails takes all retry captures at once and compares them one by one, then
// builds the token. The sensor is reached through g_device->ops, and the options come from
// g_config.
constexpr const char kTag[] = "corvane-ta-core";
// do_enroll limits the stored frames by this number alone, so g_slide_frames must have room for as
// many frames.
constexpr int kSlideStore = 12;
// Together with kPollMs this bounds the sleeping for one retry slot to 100 x 2 = 200 ms.
constexpr int kPolls = 100;
constexpr uint32_t kPollMs = 2;
// Results of enroll_finger_status. They steer do_enroll and are not returned to its caller.
constexpr int kFingerGone = -500;
constexpr int kFingerStays = -501;
constexpr uint32_t kSlidePressStatus = 1099;

// Status values for the event, at byte 16 for enrolment and byte 12 for authentication.
// Authentication uses kStatusFake also for a failed capture and for a touch mistake.
enum : uint32_t {
  kStatusTaken = 0,
  kStatusNotCounted = 1,
  kStatusFake = 2,
  kStatusLowQuality = 3,
  kStatusMoved = 5,
};

// The callers here go on whatever this returns, so a missing operation shows up only in the log.
int device_mode(int mode) {
  if (!g_device || !g_device->ops.config_device_mode) {
    VX_LOGE(kTag, "g_device or config device mode is NULL.");
    return VX_ERROR_NULL_POINTER;
  }
  return g_device->ops.config_device_mode(mode);
}

// Without a configuration each option counts as off, which lets callers read further settings
// after a true result.
bool cfg_on(uint8_t (vx_config_t::*get)() const) { return g_config && (g_config->*get)() != 0; }

// Null when there is no calibration object or it holds no decoded table. The pointer lies inside
// the object, so it is fetched anew for each use instead of being kept.
float* ktable(void) { return vx_calibration_data_table(g_context.calibration_data); }

// Devices that must report an image as ready before a retry capture is read. The others are read
// at once.
bool polls_for_frames(uint16_t id) {
  return id == 0x5701 || id == 0x5711 || id == 0x5702 || id == 0x5705 || id == 0x5721 ||
         id == 0x5741;
}

// Whether multi-frame capture applies (and the features are told so).
uint8_t charging_flag(void) {
  return cfg_on(&vx_config_t::capture_multi_frame) && g_device->charging != 0 ? 1 : 0;
}

uint16_t material_level(void) {
  // Stays 0 when the device has no such operation.
  uint16_t level = 0;
  if (g_device->ops.get_material_value) g_device->ops.get_material_value(&level);
  return level;
}

void set_material(int32_t v) {
  if (g_device->ops.set_material_value) g_device->ops.set_material_value(v);
}

// The finger-detect threshold after a capture of `mode` (0 enrol, 1
// authenticate); false when no threshold was computed from the level.
bool update_threshold(int mode, uint16_t level, bool* computed) {
  *computed = false;
  // With the check off the device is given 0, and with a level above the maximum -1. In both cases
  // computed stays false.
  if (!cfg_on(&vx_config_t::capture_material_check)) {
    set_material(0);
    return false;
  }
  if (int32_t(level) > g_config->algo_max_material()) {
    set_material(-1);
    return false;
  }
  int32_t out = 0;
  const uint32_t t = cv_get_finger_threshold(mode, level, 0.6f, &out);
  // Only 1 is success. On another result the device keeps the threshold it had, yet computed still
  // becomes true, since it tells that the level was usable.
  if (t == 1) {
    set_material(out);
  } else if (mode == 0) {
    VX_LOGE(kTag, "enroll cv_get_finger_threshold fail: %d", int(t));
  } else {
    VX_LOGE(kTag, "verify cv_get_finger_threshold fail: %d", int(t));
  }
  *computed = true;
  return true;
}

// The raw record's frames copied to the dump record, as far as it holds.
void copy_to_dump_record(void) {
  vx_sensor_data_t* dst = g_context.sensor_data2;
  const vx_sensor_data_t* src = g_context.sensor_data;
  if (!vx_dump_data_enabled() || !dst || !src) return;
  // The sizes are taken from the records themselves, because header and frames are copied in one
  // piece.
  const size_t a = vx_sensor_data_size(src), b = vx_sensor_data_size(dst);
  // The dump record was made as large as the raw record; a pseudo image
  // makes the raw record's header smaller, never larger.
  if (a > b) return;
  memcpy(dst, src, a);
}

bool judge_fake(const vx_image_t* image) {
  // The settings are in hundredths: 45 becomes 0.45. g_config must exist, which the callers ensure
  // by testing fake_enable first.
  const float t1 = float(g_config->fake_thresh1()) / 100.0f;
  const float t2 = float(g_config->fake_thresh2()) / 100.0f;
  const float t3 = float(g_config->fake_thresh3()) / 100.0f;
  vx_image_t* img = const_cast<vx_image_t*>(image);
  // Only -1 means fake; each other result, errors included, counts as a real finger.
  return cv_judge_fakefinger(vx_image_pixels(img), image->cols, image->rows, t1, t2, t3) == -1;
}

}  // namespace

// Asks whether the finger is still down and keeps the slide counters. do_enroll calls it with
// first = 1 after the capture that counts and with 0 after the extra slide frame; only the first
// kind writes a status or counts the capture. Bytes 8 to 11 of ev must already hold the remaining
// count.
int enroll_finger_status(int first, uint8_t* ev) {
  uint8_t st = 0;
  vx_util_timing(0);
  const int r = g_device->ops.get_finger_status ? g_device->ops.get_finger_status(0, &st)
                                                : VX_ERROR_NULL_POINTER;
  VX_LOGI(kTag, "get_finger_status consumed time %d ms.", vx_util_timing(1));
  if (r != 0) {
    VX_LOGE(kTag, "%s: get_finger_status(..) = %d.", __func__, r);
    // A failed query is handled as a lifted finger, but leaves the event status and the slide
    // counters as they were.
    return kFingerGone;
  }
  const bool slide = cfg_on(&vx_config_t::enroll_slide);
  if (st == 2) {
    if (first) {
      vx_wr_le32(ev + 16, kStatusMoved);
      VX_LOGE(kTag, "%s: finger leave", __func__);
    }
    if (!slide) return kFingerGone;
    g_slide.pressing = 0;
    if (first) {
      // The finger was held for more than two captures, or more than four captures have already
      // been counted. With an enroll_count of 12, remaining 7 gives 8 > 7 and the press status,
      // while remaining 8 does not.
      const bool press_problem =
          g_slide.count > 2 || g_config->enroll_count() - 4 > vx_rd_le32s(ev + 8);
      vx_wr_le32(ev + 16, press_problem ? kSlidePressStatus : kStatusMoved);
    }
    // Each lift ends one press: prss counts the presses, while habit and count start over for the
    // next one.
    ++g_slide.prss;
    g_slide.habit = 0;
    g_slide.count = 0;
    return kFingerGone;
  }
  if (!slide) return 0;
  if (!first) return kFingerStays;
  g_slide.pressing = 1;
  ++g_slide.count;
  // A second capture without a lift in between marks the press as a slide. do_enroll hands habit
  // on to algo_update_template.
  if (g_slide.count > 1 && g_slide.habit == 0) {
    g_slide.habit = 1;
    VX_LOGI(kTag, "habit slide enroll");
  }
  return kFingerStays;
}

// Takes one capture and adds it to the template of c.fid. The return value is 0 or the error of
// the failing step; an unusable finger or image is no error and shows only in the event status.
// All paths leave through end, where the status is settled and dump_data runs.
int do_enroll(uint8_t* ev, uint8_t* data, int32_t* dlen, int32_t room) {
  vx_context_t& c = g_context;
  VX_LOGD(kTag, "%s(..) enter.", __func__);
  // Set to 1 before algo_get_feature gets its address. A capture is counted further down only if
  // it is still 1.
  uint8_t warn = 1;
  vx_sensor_data_t* raw = c.sensor_data;
  vx_image_t* image = c.image;
  const bool slide = cfg_on(&vx_config_t::enroll_slide);
  // Event layout: message at 0, fid at 4, remaining at 8, fid of a duplicate at 12, status at 16,
  // then coverage, quality and the sensor flag at 20 to 22. The values set here are what an early
  // exit reports.
  vx_wr_le32(ev, VX_MSG_ENROLLED);
  vx_wr_le32(ev + 4, c.fid);
  vx_wr_le32s(ev + 8, c.enroll_remaining);
  vx_wr_le32(ev + 12, 0);
  vx_wr_le32(ev + 16, kStatusTaken);
  ev[20] = 0;
  ev[21] = 0;
  ev[22] = g_sensor_is_ok ? 1 : 0;
  if (g_sensor_is_ok)
    VX_LOGI(kTag, "%s(..) sensor is ok", __func__);
  else
    VX_LOGI(kTag, "%s(..) sensor unavailable.", __func__);
  *dlen = VX_EVENT_SIZE;

  // Declared ahead of the first goto, because C++ does not allow a jump to end past an initialised
  // variable.
  int result = 0;
  uint16_t level = 0;
  bool scanning = false;
  int feat = 0;
  int r = 0;
  bool computed = false;
  if (c.fid == 0) {
    // No enrolment to add to: nothing may reach a template under fid 0.
    VX_LOGE(kTag, "g_context.fid is 0.");
    vx_wr_le32(ev + 16, kStatusNotCounted);
    result = VX_ERROR_INTERNAL;
    goto end;
  }
  // A pseudo image is already in place, so neither the sensor nor the finger state is asked.
  if (!c.pseudo_image) {
    if (cfg_on(&vx_config_t::capture_material_check)) level = material_level();
    vx_util_timing(0);
    r = do_read_multi_sensor_data(raw);
    VX_LOGI(kTag, "do_read_multi_sensor_data consumed time %d ms.", vx_util_timing(1));
    // Copied before r is tested, so the dump record also gets what a failed read left behind.
    copy_to_dump_record();
    if (r != 0) {
      VX_LOGE(kTag, "%s: do_read_multi_sensor_data(..) = %d.", __func__, r);
      result = r;
      goto end;
    }
    // A lifted finger ends the capture without an error and without counting it.
    if (enroll_finger_status(1, ev) == kFingerGone) goto end;
    if (slide && g_slide.frames < kSlideStore) {
      // Starts the scan for the extra slide frame now, so it can run while the features are
      // extracted. It is read in the slide block below.
      device_mode(VX_DEVICE_MODE_SCAN);
      scanning = true;
    }
  }

  // Must come before the slide block, which reads new frames into the same raw record.
  feat = algo_get_feature(raw, image, ktable(), 1, charging_flag(), &warn);
  ev[20] = image->coverage;
  ev[21] = image->quality;

  if (slide && (scanning || c.pseudo_image) && g_slide.frames < kSlideStore) {
    do_read_multi_sensor_data(raw);
    // The extra frame is kept only while the finger is still down and a buffer exists.
    if (enroll_finger_status(0, ev) == kFingerStays && g_slide_frames) {
      const size_t frame = size_t(raw->cols) * raw->rows;
      // The offset counts pixels, the copy length bytes, two per pixel. With 80 x 64 pixels and 3
      // frames stored, the new one starts at pixel 15360 and takes 10240 bytes.
      memcpy(g_slide_frames + size_t(g_slide.frames) * frame, vx_sensor_data_frame(raw, 0),
             frame * 2);
      ++g_slide.frames;
    }
  }
  if (feat < 0) {
    VX_LOGE(kTag, "%s: algo_update_template(..) = %d.", __func__, feat);
    result = feat;
    goto end;
  }
  if (cfg_on(&vx_config_t::fake_enable) && judge_fake(image)) {
    VX_LOGI(kTag, "%s... finger is fake finger", __func__);
    vx_wr_le32(ev + 16, kStatusFake);
    goto end;
  }
  if (feat == VX_ALGO_LOW_COVERAGE) {
    vx_wr_le32(ev + 16, kStatusNotCounted);
    goto end;
  }
  if (feat == VX_ALGO_LOW_QUALITY) {
    vx_wr_le32(ev + 16, kStatusLowQuality);
    goto end;
  }
  // Other positive codes also end here uncounted, so only a result of 0 gets near the template.
  if (feat > 0) goto end;
  if (cfg_on(&vx_config_t::enroll_dup_check)) {
    VX_LOGI(kTag, "checking for duplicate finger...");
    uint32_t dup = 0;
    int32_t score = 0;
    algo_auth_feature(raw, image, ktable(), &dup, &score, nullptr, 0);
    // A match ends the capture before the template is changed and leaves the remaining count
    // alone; the fid found goes into the event.
    if (dup != 0 || score > 0) {
      VX_LOGE(kTag, "finger(fid = %d) has been enrolled. finish enroll process", int(dup));
      vx_wr_le32(ev + 12, dup);
      goto end;
    }
  }
  update_threshold(0, level, &computed);

  r = algo_update_template(c.fid, raw, image, ktable(), g_slide.habit);
  if (r < 0) {
    VX_LOGE(kTag, "%s: algo_update_template(..) = %d.", __func__, r);
    result = r;
    goto end;
  }
  // Counts each capture the template update did not fail on, also those it found too similar or
  // too fast.
  if (g_force_enroll_cnt > 0) --g_force_enroll_cnt;
  if (r == 1001) {
    if (!slide) {
      VX_LOGE(kTag, "finger move too slow! Image too similar.");
      vx_wr_le32(ev + 16, g_config->enroll_slow_status());
    } else {
      VX_LOGE(kTag, "finger move too slow! habit %d,count %d,prss %d.", int(g_slide.habit),
              int(g_slide.count), int(g_slide.prss));
      // A capture that is too similar gets the press status when the finger stayed down for
      // several captures or has not been lifted yet.
      const bool press = g_slide.count > 1 || g_slide.prss == 0;
      vx_wr_le32(ev + 16, press ? kSlidePressStatus : g_config->enroll_slow_status());
    }
  } else if (r == 1002 && !slide) {
    VX_LOGE(kTag, "finger move too fast! Can't stitching image.");
    vx_wr_le32(ev + 16, kStatusMoved);
  }
  // Without slide enrolment a capture reported as too similar or too fast is not counted. With it
  // the code goes on, but the test of r below still keeps the remaining count unchanged.
  if (r != 0 && !slide) goto end;
  // Decides whether this capture may count or is held back as an extra one. With
  // g_force_enroll_rat 1 and remaining 8, a count of 10 gives 1 % 2 = 1 and holds it, while 9
  // gives 2 % 2 = 0 and lets it count. The last remaining capture has to wait until
  // g_force_enroll_cnt is 0.
  if (g_force_enroll_cnt < c.enroll_remaining ||
      ((11 - g_force_enroll_cnt) % (g_force_enroll_rat + 1) != 1 && c.enroll_remaining > 1)) {
    VX_LOGI(kTag, "test 2: remaining = %d, count = %d", int(c.enroll_remaining),
            int(g_force_enroll_cnt));
    if (warn == 1 && r == 0) {
      --c.enroll_remaining;
      vx_wr_le32s(ev + 8, c.enroll_remaining);
    } else if (vx_rd_le32(ev + 16) == kStatusTaken) {
      vx_wr_le32(ev + 16, kStatusNotCounted);
    }
    // Saves the calibration table near the end of the enrolment. ktable_dirty is cleared only
    // after a successful save, so a failed one is tried again by the next capture that gets here.
    if (g_force_enroll_cnt < 1 && c.enroll_remaining < 2 && c.ktable_dirty &&
        vx_save_ktable(c.calibration_data) == 0)
      c.ktable_dirty = 0;
  } else {
    vx_wr_le32(ev + 16, kStatusLowQuality);
    VX_LOGI(kTag, "test 1: remaining = %d, count = %d", int(c.enroll_remaining),
            int(g_force_enroll_cnt));
  }

end:
  if (result != 0) VX_LOGI(kTag, "some error enroll %d", result);
  // With nothing remaining the enrolment is complete, and this overrides whatever status was set
  // on the way.
  if (vx_rd_le32s(ev + 8) == 0) vx_wr_le32(ev + 16, kStatusTaken);
  dump_data(data, dlen, room, 0);
  VX_LOGI(kTag, "enroll:res %d,remaining %d,acquired %d", result, int(c.enroll_remaining),
          int(g_force_enroll_cnt));
  return result;
}

// Adds the frames stored by do_enroll to the template and saves it. It consumes the buffer: each
// exit taken with a buffer present frees it, so a second call finds none and returns -1 while
// slide enrolment is on.
int do_slide_enroll(uint8_t* data, int32_t* dlen) {
  vx_context_t& c = g_context;
  uint8_t ev[VX_EVENT_SIZE] = {};
  // Uses *dlen as the caller passed it in, so it must come before the next line replaces it.
  vx_reply_put(data, *dlen, 0, ev, 4);
  *dlen = VX_EVENT_SIZE;
  auto drop = [] {
    vx_util_free(g_slide_frames);
    // Cleared so that neither do_enroll nor a second call here uses the freed frames.
    g_slide_frames = nullptr;
  };
  if (!cfg_on(&vx_config_t::enroll_slide)) {
    drop();
    return 0;
  }
  if (!g_slide_frames) {
    VX_LOGE(kTag, "fslide.img_buff is NULL.");
    return -1;
  }
  if (!vx_ta_ready() || algo_find_tplt_with_fid(c.fid) < 0) {
    VX_LOGE(kTag, "Count find tplt ptr with fid = %d.", int(c.fid));
    drop();
    return -1;
  }
  vx_sensor_data_t* raw = c.sensor_data;
  // Limits the count to the number of frames this step accepts, whatever do_enroll stored.
  const int n = g_slide.frames < VX_SLIDE_FRAMES ? g_slide.frames : VX_SLIDE_FRAMES;
  VX_LOGI(kTag, "slide_enroll:fid %d,count %d", int(c.fid), n);
  const size_t frame = size_t(raw->cols) * raw->rows;
  for (int i = 0; i < n && raw->max_count > 0; ++i) {
    // The frames take turns in the first slot of the record, which is why max_count must be above
    // 0.
    memcpy(vx_sensor_data_frame(raw, 0), g_slide_frames + size_t(i) * frame, frame * 2);
    // Only the first slot is filled, so the record must not claim frames of an earlier capture.
    raw->used_count = 1;
    // Every frame goes to the finger's template, also after the engine
    // refused one (which leaves no current template).
    if (algo_get_feature(raw, c.image, ktable(), 1, 0, nullptr) == 0 &&
        algo_find_tplt_with_fid(c.fid) == 0)
      algo_update_template(c.fid, raw, c.image, ktable(), 1);
  }
  // Saved once after the loop, so the file receives the result of all frames together.
  vx_save_template_file_by_fid(&c, c.fid, algo_get_template_buffer_with_tplt, 1);
  drop();
  return 0;
}

// Returns 0 on each path: a failure is told by the event, with fid 0 and kStatusFake at byte 12.
// The event holds the fid at 4, score, coverage, quality and study at 8 to 11, the status at 12,
// the sensor flag at 16 and the token from 24.
int do_authenticate(uint8_t* ev, uint8_t* data, int32_t* dlen, int32_t room) {
  vx_context_t& c = g_context;
  c.auth_armed = 1;
  VX_LOGD(kTag, "%s(..) enter.", __func__);
  vx_wr_le32(ev, VX_MSG_AUTHENTICATED);
  vx_wr_le32(ev + 4, 0);
  // Coverage and quality are raised to their maximum over the attempts, so they have to start at
  // 0.
  memset(ev + 8, 0, 4);
  vx_wr_le32(ev + 12, 0);
  *dlen = VX_EVENT_SIZE;
  ++g_aut_cnt;
  VX_LOGI(kTag, "%s(..) aut_cnt=%d ", __func__, int(g_aut_cnt));
  ev[16] = g_sensor_is_ok ? 1 : 0;
  if (g_sensor_is_ok)
    VX_LOGI(kTag, "%s(..) sensor is ok", __func__);
  else
    VX_LOGI(kTag, "%s(..) sensor unavailable.", __func__);

  vx_sensor_data_t* raw = c.sensor_data;
  vx_image_t* image = c.image;
  const int n = vx_capture_frames(raw);
  const size_t frame_bytes = size_t(raw->cols) * raw->rows * 2;
  const size_t slot_bytes = frame_bytes * size_t(n);
  const int32_t retries = g_config->auth_retry_count();
  uint8_t* retry = nullptr;
  // The division keeps slot_bytes * retries from wrapping, and slot_bytes > 0 keeps the division
  // valid. With 80 x 64 pixels, 2 frames and 3 retries a slot takes 20480 bytes and the buffer
  // 61440.
  if (retries >= 1 && slot_bytes > 0 && size_t(retries) <= SIZE_MAX / slot_bytes) {
    retry = static_cast<uint8_t*>(vx_util_malloc(slot_bytes * size_t(retries)));
    // Not fatal: without the buffer the loop ends after the first capture.
    if (!retry)
      VX_LOGE(kTag, "Can't malloc(%d) for buffer!", int(slot_bytes * size_t(retries)));
  }
  const uint8_t charging = charging_flag();
  vx_util_timing(0);
  const int32_t total_start = vx_util_timing(0);

  bool matched = false, error = false, touch_mistake = false;
  uint32_t fid = 0;
  uint16_t level = 0;
  vx_image_t* copy = nullptr;
  int k = 0;
  // Round 0 reads the sensor and, if nothing matches, fills all retry slots. Round k then works on
  // slot k - 1, so 3 retries give at most rounds 0 to 3.
  for (;; ++k) {
    if (!c.pseudo_image) {
      int r = 0;
      if (k == 0) {
        if (cfg_on(&vx_config_t::capture_material_check)) level = material_level();
        vx_util_timing(0);
        r = do_read_multi_sensor_data(raw);
        VX_LOGI(kTag, "verify do_read_multi_sensor_data consumed time %d ms.", vx_util_timing(1));
      } else {
        // Puts a stored capture back into the record, so the steps below treat it like a fresh
        // one.
        memcpy(vx_sensor_data_frame(raw, 0), retry + size_t(k - 1) * slot_bytes, slot_bytes);
        raw->used_count = uint8_t(n);
      }
      copy_to_dump_record();
      if (r != 0) {
        VX_LOGE(kTag, "%s: do_read_multi_sensor_data(..) = %d.", __func__, r);
        // Blanks the first frame and the image, so the picture of an earlier capture does not stay
        // behind.
        memset(vx_sensor_data_frame(raw, 0), 0, frame_bytes);
        memset(vx_image_pixels(image), 0, size_t(image->cols) * image->rows);
        error = true;
        break;
      }
    }
    const int feat = algo_get_feature(raw, image, ktable(), 0, charging, nullptr);
    if (feat < 0) {
      VX_LOGE(kTag, "%s: algo_get_feature(..) = %d.", __func__, feat);
      error = true;
      break;
    }
    bool computed = false;
    update_threshold(1, level, &computed);
    // Judged by image quality only when no threshold could be computed from the material level;
    // otherwise the earlier value stays.
    if (!computed) touch_mistake = feat == VX_ALGO_LOW_QUALITY && image->quality < 30;
    dump_data(data, dlen, room, k);
    // Coverage and quality report the best attempt, while the score below is that of the latest
    // one.
    if (image->coverage > ev[9]) ev[9] = image->coverage;
    if (image->quality > ev[10]) ev[10] = image->quality;

    int32_t score = 0, study = 0;
    uint32_t f = 0;
    const int a = algo_auth_feature(raw, image, ktable(), &f, &score, &study, 0);
    ev[8] = uint8_t(score);
    if (a < 0) {
      VX_LOGE(kTag, "%s: algo_auth_feature(..) = %d.", __func__, a);
      error = true;
      break;
    }
    VX_LOGI(kTag, "%s: score = %d, fid = %d. study = %d retry_cnt = %d", __func__, int(score),
            int(f), int(study), k);
    VX_LOGI(kTag, "authenticate total time:  %d ms.", vx_util_timing(0) - total_start);
    if (score > 0) {
      matched = true;
      fid = f;
      ev[11] = cfg_on(&vx_config_t::auth_study_report) && study != 0 ? uint8_t(study) : 0;
      vx_wr_le32(ev + 4, fid);
      break;
    }
    // Keeps the first image that is not a touch mistake, to be compared with the last one after
    // the loop. If cloning fails, a later round tries again.
    if (!touch_mistake && !copy) copy = vx_image_clone(image);
    // No retry follows without a buffer, after the last slot, or for a pseudo image, which would
    // only repeat itself.
    if (!retry || k >= retries || c.pseudo_image) {
      device_mode(VX_DEVICE_MODE_EXIT);
      break;
    }
    // All retry captures are taken now, before any of them is compared, since the finger may be
    // gone by the time the comparisons are done.
    if (k == 0) {
      // The further captures, back to back while the finger is down.
      bool last_ready = true;
      device_mode(VX_DEVICE_MODE_FAST_SCAN);
      for (int s = 0; s < retries; ++s) {
        uint8_t* slot = retry + size_t(s) * slot_bytes;
        bool ready = true;
        if (polls_for_frames(g_device->device_id)) {
          ready = false;
          for (int p = 0; p < kPolls; ++p) {
            vx_util_msleep(kPollMs);
            uint32_t st = 0;
            const int q = g_device->ops.query_device_status
                              ? g_device->ops.query_device_status(&st)
                              : VX_ERROR_NULL_POINTER;
            // A failed query ends the waiting, and the slot counts as not ready.
            if (q != 0) break;
            if (st == VX_DEVICE_STAT_IMAGE_READY) {
              ready = true;
              break;
            }
          }
        }
        last_ready = ready;
        if (!ready) {
          // Cleared because the buffer is not initialised; a later round reads each slot without
          // knowing whether it was filled.
          memset(slot, 0, slot_bytes);
          device_mode(VX_DEVICE_MODE_EXIT);
          continue;
        }
        // Each reading replaces the one before, so all stored captures are later handled with the
        // level of the last ready slot.
        if (cfg_on(&vx_config_t::capture_material_check)) level = material_level();
        vx_util_timing(0);
        const int r = do_read_multi_sensor_data(raw);
        if (r != 0 || raw->used_count < n) {
          // A slot whose frames did not all come counts as one that did
          // not come.
          VX_LOGE(kTag, "do_read_multi_sensor_data has fail.");
          memset(slot, 0, slot_bytes);
        } else {
          memcpy(slot, vx_sensor_data_frame(raw, 0), slot_bytes);
        }
        VX_LOGI(kTag, "verify do_read_multi_sensor_data consumed time %d ms.", vx_util_timing(1));
        // Starts the next capture, but not after the last slot, where nobody would read it.
        if (s + 1 < retries) device_mode(VX_DEVICE_MODE_FAST_SCAN);
      }
      // If the last slot was not ready, none of the slots is compared. k is still 0 then, which
      // selects the single-image checks below.
      if (!last_ready) break;
    }
  }

  // The token: the client's, typed, stamped and signed only for a match on
  // a real capture.
  uint8_t* token = ev + 24;
  // Takes over version, challenge, user id and authenticator id from the client's token. Timestamp
  // and HMAC are cleared, so nothing of the client's values remains there.
  memcpy(token, g_vx_in_auth_token, HW_AUTH_TOKEN_TYPE);
  memset(token + HW_AUTH_TOKEN_TIMESTAMP, 0, HW_AUTH_TOKEN_SIZE - HW_AUTH_TOKEN_TIMESTAMP);
  vx_wr_be32(token + HW_AUTH_TOKEN_TYPE, HW_AUTH_FINGERPRINT);
  // A match on a pseudo image still shows in the event and in auth_matched, but is passed on as no
  // match with fid 0.
  const bool sign = matched && !c.pseudo_image;
  const int pr = vx_pay_set_result(sign ? 1 : 0, sign ? fid : 0, token);
  VX_LOGD(kTag, "msg->auth_token.version            : 0x%08x", unsigned(token[0]));
  VX_LOGD(kTag, "msg->auth_token.challenge          :       ");
  if (g_log_level < 2) vx_util_hexdump_buf(token + 1, 8);
  VX_LOGD(kTag, "msg->auth_token.user_id            :       ");
  if (g_log_level < 2) vx_util_hexdump_buf(token + 9, 8);
  VX_LOGD(kTag, "msg->auth_token.authenticator_id   :       ");
  if (g_log_level < 2) vx_util_hexdump_buf(token + 17, 8);
  VX_LOGD(kTag, "msg->auth_token.authenticator_type : 0x%08x", unsigned(vx_rd_be32(token + 25)));
  VX_LOGD(kTag, "msg->auth_token.timestamp          :       ");
  if (g_log_level < 2) vx_util_hexdump_buf(token + 29, 8);
  VX_LOGD(kTag, "msg->auth_token.hmac               :       ");
  if (g_log_level < 2) vx_util_hexdump_buf(token + 37, 32);
  VX_LOGD(kTag, "%s(..) leave.", __func__);
  if (pr != 0) {
    // A token that could not be made: the capture failed.
    VX_LOGE(kTag, "vx_pay_set_result(..) = %d.", pr);
    matched = false;
    error = true;
    pay_finger_id = 0;
  }
  // Taken only after the token result, which can still withdraw the match.
  c.auth_matched = matched ? 1 : 0;
  if (error) {
    // A match may have written its fid before the token failed, so fid, score and study are taken
    // back.
    vx_wr_le32(ev + 4, 0);
    vx_wr_le32(ev + 12, kStatusFake);
    ev[11] = 0;
    ev[8] = 0;
  } else {
    vx_wr_le32(ev + 12, 0);
  }
  if (!matched && !error) {
    // With only one image there is no movement to measure, so touch mistake and fake finger are
    // checked instead.
    if (k == 0 || !copy) {
      if (touch_mistake) {
        vx_wr_le32(ev + 12, kStatusFake);
        VX_LOGI(kTag, "touch mistake");
      } else if (cfg_on(&vx_config_t::fake_enable) && copy) {
        VX_LOGI(kTag, "%s:  img_quality1 = %d  mg_quality2 = %d", __func__, int(copy->quality),
                int(image->quality));
        const vx_image_t* judged = copy->quality > image->quality ? copy : image;
        if (judge_fake(judged)) {
          vx_wr_le32(ev + 12, kStatusFake);
          VX_LOGI(kTag, "%s... finger is fake finger", __func__);
        }
      }
    } else {
      // Compares the first usable image with the last one. The size comes from image, and copy
      // fits it because it was cloned from the same image object.
      const uint32_t moved = cv_detect_finger_move(vx_image_pixels(copy), vx_image_pixels(image),
                                                   image->cols, image->rows, 40, 15.0f);
      if (moved != 0) vx_wr_le32(ev + 12, kStatusMoved);
      VX_LOGI(kTag, "clac finger move. %d", int(moved));
    }
  }
  // Read after the error branch, so a failed authentication leaves 0 here.
  g_auth_study = ev[11];
  // Errors in the loop break instead of returning, so both buffers are released on each path.
  vx_util_free(retry);
  vx_image_free(&copy);
  return 0;
}
