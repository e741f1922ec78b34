// The interrupt-driven capture state machine (QUREY_IRQ, PROCESS_IRQ), the
// multi-frame read, the sensor-data capture, navigation, key emulation and
// touch events.
#include "vx_irq.h"

#include <string.h>

#include "fp_descramble.h"
#include "fp_nav_decide.h"
#include "vx_algo.h"
#include "vx_bytes.h"
#include "vx_calibration.h"
#include "vx_commands.h"
#include "vx_config.h"
#include "vx_context.h"
#include "vx_device.h"
#include "vx_log.h"
#include "vx_tables.h"
#include "vx_util.h"

// Steps a fingerprint capture from one interrupt to the next. vx_interrupt_query reads the chip
// status and reports it with the current state; vx_interrupt_process takes a status from the same
// offset of its request and picks a handler by g_context.device_state and then work_mode. A
// handler does the capture, fills the event and arms the next wait, which means setting the chip
// mode and device_state together, since the next interrupt is judged by that state. g_slide
// carries the slide-enrolment state across captures. vx_touch_check and vx_gn_key only arm a wait;
// their events come with later interrupts.
vx_slide_t g_slide;

namespace {

constexpr const char kTag[] = "corvane-ta-core";
constexpr int kPolls = 100;
constexpr uint32_t kPollMs = 2;
constexpr int kFrameTimeout = -62;

// Changes the chip's mode only. A caller that arms a wait must set g_context.device_state itself.
int device_mode(int mode) {
  if (!g_device || !g_device->ops.config_device_mode) {
    VX_LOGE(kTag, "g_device or config device mode is NULL.");
    return VX_ERROR_NULL_POINTER;
  }
  return g_device->ops.config_device_mode(mode);
}

// When the device or its operation is absent, st is not written, so the caller's initial value
// stands.
int query(uint32_t* st) {
  if (!g_device || !g_device->ops.query_device_status) return VX_ERROR_NULL_POINTER;
  return g_device->ops.query_device_status(st);
}

// A missing configuration counts as off. A true result therefore also proves that g_config is set,
// and callers dereference it on that ground.
bool cfg_on(uint8_t (vx_config_t::*get)() const) { return g_config && (g_config->*get)() != 0; }

// The chips whose further frames must be polled for.
bool polls_for_frames(uint16_t id) {
  return id == 0x5701 || id == 0x5711 || id == 0x5702 || id == 0x5705 || id == 0x5721 ||
         id == 0x5741;
}

// Returns true on failure. The entry points call it first because the handlers behind them use the
// context's records without checking them again.
bool not_ready(void) {
  if (vx_ta_ready() && g_context.sensor_data && g_context.image && g_context.nav_data) return false;
  VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
  return true;
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// Needs g_device to be set; only the operation itself is checked.
int read_frame(vx_sensor_data_t* rec, int i) {
  if (!g_device->ops.read_sensor_data) return VX_ERROR_NULL_POINTER;
  return g_device->ops.read_sensor_data(rec, i);
}

#if FP_FACTORY
// The sensor-data capture: one frame as read, the image made from it and
// the frame descrambled, behind the event.  The whole reply is checked
// against the room before the frame is read.
int do_read_sensor_data(uint8_t* ev, uint8_t* data, int32_t* dlen, int32_t room) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  memset(ev, 0, VX_EVENT_SIZE);
  vx_wr_le32(ev, VX_MSG_SENSOR_DATA);
  ev[4] = 1;
  *dlen = VX_EVENT_SIZE;
  const uint32_t cols = g_device->cols, rows = g_device->rows, n = cols * rows;
  const int64_t raw_len = (int64_t(n) + 9) * 2, image_len = int64_t(n) + 6, frame_len = int64_t(n) * 2;
  // Summed in 64 bits so that large geometries cannot wrap the total before it is compared with
  // room.
  if (int64_t(VX_EVENT_SIZE) + raw_len + image_len + frame_len > room) {
    VX_LOGE(kTag, "message buffer overflow.");
    VX_LOGE_CODE(kTag, VX_ERROR_OVERFLOW);
    *dlen = 0;
    return VX_ERROR_OVERFLOW;
  }
  auto* raw = reinterpret_cast<vx_sensor_data_t*>(data + VX_EVENT_SIZE);
  memset(raw, 0, size_t(raw_len));
  raw->cols = uint8_t(cols);
  raw->rows = uint8_t(rows);
  raw->max_count = 1;
  raw->used_count = 0;
  if (cfg_on(&vx_config_t::capture_material_check) && g_device->ops.get_material_value) {
    uint16_t level = 0;
    g_device->ops.get_material_value(&level);
  }
  int r = read_frame(raw, 0);
  if (r != 0) {
    VX_LOGE(kTag, "read_sensor_data has error: %s", vx_err_strerror(r));
    device_mode(VX_DEVICE_MODE_EXIT);
    return r;
  }
  uint8_t* image_at = data + VX_EVENT_SIZE + raw_len;
  uint8_t* frame_at = image_at + image_len;
  *dlen = int32_t(VX_EVENT_SIZE + raw_len + image_len + frame_len);
  // Descrambled in a buffer of its own: the copy in the reply need not be
  // aligned for 16-bit pixels.
  uint16_t* plain = static_cast<uint16_t*>(vx_util_malloc(size_t(frame_len ? frame_len : 2)));
  if (plain) {
    // Only the scratch copy is descrambled; the frame inside raw stays as read, and
    // algo_get_feature below takes it in that form.
    memcpy(plain, vx_sensor_data_frame(raw, 0), size_t(frame_len));
    cv_invciper_data(plain, int32_t(frame_len), int16_t(g_device->module_id));
    memcpy(frame_at, plain, size_t(frame_len));
    vx_util_free(plain);
  }
  auto* image = reinterpret_cast<vx_image_t*>(image_at);
  memset(image, 0, size_t(image_len));
  image->cols = uint8_t(cols);
  image->rows = uint8_t(rows);
  r = algo_get_feature(raw, image, vx_calibration_data_table(g_context.calibration_data), 0, 0,
                       nullptr);
  // A result of -1 is tolerated: the frames are still delivered and the call returns 0. Other
  // negative results are passed on as errors.
  if (r == -1) {
    VX_LOGE(kTag, "algo_get_feature(..) failed.");
    r = 0;
  } else if (r < 0) {
    VX_LOGE(kTag, "algo_get_feature(..) unknow failed.");
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  if (g_device->ops.set_material_value) g_device->ops.set_material_value(0);
  VX_LOGD(kTag, "validnum = %d.", int(vx_image_area(image)));
  VX_LOGD(kTag, "quality  = %d.", int(image->quality));
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return 0;
}
#endif

// Byte 4 is 1 for a touch; on_finger_left and vx_gn_key send the same message with 0.
int do_key_emulation(uint8_t* ev, int32_t* dlen) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  vx_wr_le32(ev, VX_MSG_KEY_EMULATION);
  ev[4] = 1;
  *dlen = VX_EVENT_SIZE;
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return 0;
}

int do_check_touch(uint8_t* ev, int32_t* dlen) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  vx_wr_le32(ev, VX_MSG_CHECK_TOUCH);
  *dlen = VX_EVENT_SIZE;
  VX_LOGI(kTag, "'%s' leave.", __func__);
  return 0;
}

// The slide continuation after an enrolment capture: true when the next
// capture follows at once with the finger still on.
bool slide_continues(uint8_t* ev) {
  // Cleared before any test, so each false return reports no continuation in byte 23.
  ev[23] = 0;
  vx_context_t& c = g_context;
  // Continues only while enrolment still wants captures and the word at byte 12 of the event is 0.
  if (!cfg_on(&vx_config_t::enroll_slide) || c.work_mode != VX_WORK_MODE_ENROLL ||
      c.enroll_remaining < 1 || vx_rd_le32(ev + 12) != 0)
    return false;
  // 1 means go on and 2 means stop; without a press in progress the answer is already stop.
  int flag = g_slide.pressing ? 1 : 2;
  const int32_t min_coverage = g_config->algo_min_coverage();
  // The chip is asked about the finger only when the coverage in byte 21 is under the configured
  // minimum. With enough coverage the press is taken to go on.
  if (int32_t(ev[21]) < min_coverage && g_slide.pressing) {
    // Starts as 2, the value treated as finger gone, so a driver that leaves it unwritten ends the
    // press.
    uint8_t st = 2;
    vx_util_timing(0);
    const int r = g_device->ops.get_finger_status ? g_device->ops.get_finger_status(0, &st)
                                                  : VX_ERROR_NULL_POINTER;
    VX_LOGI(kTag, "get_finger_status consumed time %d ms.", vx_util_timing(1));
    if (r != 0) VX_LOGE(kTag, "%s: get_finger_status(..) = %d.", __func__, r);
    // A failed status read is handled like a lifted finger: the press is closed and its counters
    // start again.
    if (r != 0 || st == 2) {
      VX_LOGE(kTag, "%s: finger leave", __func__);
      ++g_slide.prss;
      g_slide.pressing = 0;
      g_slide.count = 0;
      g_slide.habit = 0;
      flag = 2;
    }
  }
  if (flag != 1) return false;
  // The next image is scanned at once, without waiting for a new touch.
  device_mode(VX_DEVICE_MODE_SCAN);
  bool ready = true;
  if (polls_for_frames(g_device->device_id)) {
    ready = false;
    const uint32_t start = uint32_t(vx_util_timing(0));
    int undef = 0;
    // Polls every 2 ms until an image is ready. It gives up on a query error, on the sixth
    // undefined status (counted in total, not in a row) or once 120 ms have passed.
    for (;;) {
      vx_util_msleep(kPollMs);
      uint32_t st = 23;
      const int q = query(&st);
      // Tested before the query result, so a ready status is accepted first.
      if (st == VX_DEVICE_STAT_IMAGE_READY) {
        ready = true;
        break;
      }
      if (q != 0) break;
      if (st == VX_DEVICE_STAT_UNDEF && ++undef >= 6) break;
      // Unsigned difference: the millisecond counter may wrap.
      if (uint32_t(vx_util_timing(0)) - start >= 120) break;
    }
  }
  // No image arrived. Byte 23 is still 0, and the caller falls through to its wait for the finger
  // to leave.
  if (!ready) return false;
  ev[23] = 1;
  // Makes the next image-ready interrupt enter on_image_touched again, without a finger-left
  // interrupt in between.
  c.device_state = VX_DEVICE_STAT_WAITING_IMAGE;
  VX_LOGI(kTag, "do_enroll continue enroll");
  return true;
}

// An IMAGE_READY interrupt: the capture work of the running operation.
int on_image_touched(uint8_t* ev, uint8_t* data, int32_t* dlen, int32_t room) {
  vx_context_t& c = g_context;
  c.finger_on = 1;
  int r = 0;
  switch (c.work_mode) {
    case VX_WORK_MODE_ENROLL: {
      const int e = do_enroll(ev, data, dlen, room);
      // The failure is only logged; r stays 0, so the return value does not tell the caller about
      // it.
      if (e != 0) VX_LOGE(kTag, "do_enroll return %d", e);
      // Returning here skips the wait for the finger to leave, which would undo the scan just
      // started.
      if (slide_continues(ev)) return 0;
      break;
    }
#if FP_FACTORY
    case VX_WORK_MODE_SENSOR_DATA:
      r = do_read_sensor_data(ev, data, dlen, room);
      break;
#endif
    case VX_WORK_MODE_AUTHENTICATE: {
      const int a = do_authenticate(ev, data, dlen, room);
      if (a != 0) VX_LOGE(kTag, "do_authenticate return %d", a);
      // Leaves before the shared step below, so this function does not arm a wait for the finger
      // to leave after authentication.
      return 0;
    }
    default:
      *dlen = 0;
      return 0;
  }
  // With a pseudo image the chip is not switched to wait for a leave, and device_state keeps the
  // value vx_interrupt_process gave it.
  if (!c.pseudo_image) {
    device_mode(VX_DEVICE_MODE_WAIT_LEAVE);
    c.device_state = VX_DEVICE_STAT_WAITING_LEAVE;
  }
  return r;
}

// Whatever the work mode, the next wait is for the finger to leave; modes other than key and touch
// check just return an empty reply.
int on_touched(uint8_t* ev, int32_t* dlen) {
  vx_context_t& c = g_context;
  c.finger_on = 1;
  if (c.work_mode == VX_WORK_MODE_KEY)
    do_key_emulation(ev, dlen);
  else if (c.work_mode == VX_WORK_MODE_TOUCH_CHECK)
    do_check_touch(ev, dlen);
  else
    *dlen = 0;
  device_mode(VX_DEVICE_MODE_WAIT_LEAVE);
  c.device_state = VX_DEVICE_STAT_WAITING_LEAVE;
  return 0;
}

int on_finger_left(uint8_t* ev, int32_t* dlen) {
  vx_context_t& c = g_context;
  c.finger_on = 0;
  *dlen = VX_EVENT_SIZE;
  // Message type 0 stands unless a branch below writes its own.
  vx_wr_le32(ev, 0);
  int r = 0;
  switch (c.work_mode) {
    case VX_WORK_MODE_AUTHENTICATE:
      c.auth_armed = 0;
      // auth_matched decides whether the operation is over: without a match the chip is armed for
      // another touch in the same mode.
      if (!c.auth_matched) {
        // The next touch is matched again.
        device_mode(VX_DEVICE_MODE_WAIT_AND_SCAN);
        c.device_state = VX_DEVICE_STAT_WAITING_IMAGE;
        c.work_mode = VX_WORK_MODE_AUTHENTICATE;
      } else {
        vx_key_or_idle();
      }
      break;
    case VX_WORK_MODE_ENROLL:
      // No captures left means enrolment is finished; otherwise the chip waits for the next touch.
      if (c.enroll_remaining < 1) {
        vx_key_or_idle();
      } else {
        // A lift ends the current slide press, so the count restarts and prss moves on.
        if (cfg_on(&vx_config_t::enroll_slide)) {
          g_slide.count = 0;
          g_slide.pressing = 0;
          ++g_slide.prss;
        }
        device_mode(VX_DEVICE_MODE_WAIT_AND_SCAN);
        c.device_state = VX_DEVICE_STAT_WAITING_IMAGE;
      }
      break;
    case VX_WORK_MODE_KEY:
      // With keys enabled the lift is reported as a key event with byte 4 at 0, and the next touch
      // is awaited. Otherwise the chip goes idle and the power-down result becomes the return
      // value.
      if (g_config && g_config->key_enable() != 0) {
        device_mode(VX_DEVICE_MODE_WAIT_TOUCH);
        c.device_state = VX_DEVICE_STAT_WAITING_TOUCH;
        c.work_mode = VX_WORK_MODE_KEY;
        vx_wr_le32(ev, VX_MSG_KEY_EMULATION);
        ev[4] = 0;
      } else {
        device_mode(VX_DEVICE_MODE_IDLE);
        c.device_state = VX_DEVICE_STAT_IDLE;
        r = vx_into_lost_pwer();
      }
      break;
    case VX_WORK_MODE_NAVIGATION:
      device_mode(VX_DEVICE_MODE_NAVIGATION);
      c.device_state = VX_DEVICE_STAT_WAITING_NAV;
      c.work_mode = VX_WORK_MODE_NAVIGATION;
      break;
    case VX_WORK_MODE_SENSOR_DATA:
      // Clearing the event leaves byte 4 at 0, where do_read_sensor_data sets 1 for the capture
      // itself.
      memset(ev, 0, VX_EVENT_SIZE);
      vx_wr_le32(ev, VX_MSG_SENSOR_DATA);
      vx_key_or_idle();
      break;
    default:
      *dlen = 0;
      break;
  }
  return r;
}

}  // namespace

// Returns 1 unless multi-frame capture is configured and the device's charging field is nonzero.
// The configured number is then limited by the record: 5 wanted with max_count 3 gives 3. The
// result is never below 1.
int vx_capture_frames(const vx_sensor_data_t* rec) {
  int n = 1;
  if (cfg_on(&vx_config_t::capture_multi_frame) && g_device && g_device->charging != 0)
    n = g_config->capture_frame_num();
  if (rec && n > rec->max_count) n = rec->max_count;
  return n < 1 ? 1 : n;
}

int do_read_multi_sensor_data(vx_sensor_data_t* rec) {
  if (!rec || !g_device) return VX_ERROR_NULL_POINTER;
  const int n = vx_capture_frames(rec);
  rec->used_count = 0;
  // The first frame is read without a mode change or a poll, so the caller must come here with an
  // image ready.
  int r = read_frame(rec, 0);
  if (r != 0) {
    VX_LOGE(kTag, "read_sensor_data has error: %s", vx_err_strerror(r));
    device_mode(VX_DEVICE_MODE_EXIT);
    return r;
  }
  if (n > 1) VX_LOGI(kTag, "read more %d", n - 1);
  for (int i = 1; i < n; ++i) {
    // Each further frame needs its own scan, started before the poll or read.
    device_mode(VX_DEVICE_MODE_FAST_SCAN);
    if (polls_for_frames(g_device->device_id)) {
      uint32_t st = 0;
      int q = 0;
      int polls = 0;
      // At most 100 polls with a 2 ms sleep each, so about 200 ms per frame. The causes for
      // leaving the loop are told apart afterwards by q and st.
      for (; polls < kPolls; ++polls) {
        vx_util_msleep(kPollMs);
        q = query(&st);
        if (q != 0 || st == VX_DEVICE_STAT_IMAGE_READY) break;
      }
      // Checked before st, which says nothing reliable when the query failed.
      if (q != 0) {
        VX_LOGE(kTag, "Has error. Can't read sensor data, index: %d", i);
        device_mode(VX_DEVICE_MODE_EXIT);
        return q;
      }
      if (st != VX_DEVICE_STAT_IMAGE_READY) {
        VX_LOGE(kTag, "timeout, can't read sensor data, index: %d", i);
        device_mode(VX_DEVICE_MODE_EXIT);
        return kFrameTimeout;
      }
    }
    r = read_frame(rec, i);
    if (r != 0) {
      VX_LOGE(kTag, "read_sensor_data has error: %s", vx_err_strerror(r));
      device_mode(VX_DEVICE_MODE_EXIT);
      return r;
    }
  }
  VX_LOGD(kTag, "%s: read ok! count = %d", __func__, int(rec->used_count));
  return 0;
}

int vx_interrupt_query(uint8_t* data, int32_t* dlen) {
  vx_context_t& c = g_context;
  VX_LOGI(kTag, "'%s'", __func__);
  if (not_ready()) return VX_ERROR_NULL_POINTER;
  bool was_reset = false;
  // The counter is taken once and cleared, so a reset affects this query only.
  if (g_device->reset_count != 0) {
    VX_LOGI(kTag, "rst_cnt: %d", int(g_device->reset_count));
    was_reset = true;
    g_device->reset_count = 0;
  }
  uint32_t irq = VX_DEVICE_STAT_UNDEF;
  int r = 0;
  if (!c.pseudo_image) {
    uint32_t st = 0;
    const int q = query(&st);
    if (q == 0) {
      irq = st;
      // An undefined status right after a reset is reported as busy instead.
      if (irq == VX_DEVICE_STAT_UNDEF && was_reset) {
        irq = VX_DEVICE_STAT_BUSY;
        VX_LOGI(kTag, "VX_DEVICE_STAT_BUSY");
      }
      r = vx_into_lost_pwer();
    } else {
      // Called on the error path too, but its result is dropped so that the query error is the one
      // returned.
      vx_into_lost_pwer();
      VX_LOGE(kTag, "query_device_status return err %d, irq %s.", q, name_of_device_state(st));
      r = q;
    }
  } else if (c.device_state == VX_DEVICE_STAT_WAITING_TOUCH) {
    // With a pseudo image the chip is not queried: the status is made up from the state being
    // waited for. States other than these two report an undefined status.
    irq = VX_DEVICE_STAT_IMAGE_READY;
  } else if (c.device_state == VX_DEVICE_STAT_WAITING_LEAVE) {
    irq = VX_DEVICE_STAT_FINGER_LEFT;
    // The made-up leave ends the simulation; later queries ask the chip again.
    c.pseudo_image = 0;
  }
  uint8_t ev[VX_EVENT_SIZE] = {};
  vx_wr_le32(ev, VX_MSG_IRQ_STATUS);
  put16(ev + 4, uint16_t(c.device_state));
  put16(ev + 6, uint16_t(irq));
  vx_wr_le32(ev + 8, c.work_mode);
  // Uses the caller's length before dlen is overwritten below. The event goes out even when the
  // query failed, with the error in the return value.
  vx_reply_put(data, *dlen, 0, ev, VX_EVENT_SIZE);
  *dlen = VX_EVENT_SIZE;
  VX_LOGI(kTag, "query int status: device %s, irq %s.", name_of_device_state(c.device_state),
          name_of_device_state(irq));
  return r;
}

int vx_interrupt_process(uint8_t* data, int32_t* dlen) {
  vx_context_t& c = g_context;
  const int32_t room = *dlen;
  VX_LOGI(kTag, "'%s'", __func__);
  // The status sits in bytes 6 and 7, so a shorter request cannot be read.
  if (room < 8) {
    VX_LOGE(kTag, "Unexpected dlen: %d", room);
    return VX_ERROR_INVALID;
  }
  if (not_ready()) return VX_ERROR_NULL_POINTER;
  const uint32_t irq = uint16_t(data[6] | data[7] << 8);
  VX_LOGI(kTag, "int stat:%s.", name_of_device_state(irq));
  // The event is built on the request's first 96 bytes: what a producer
  // does not write keeps the request's value.
  uint8_t ev[VX_EVENT_SIZE] = {};
  memcpy(ev, data, size_t(room < VX_EVENT_SIZE ? room : VX_EVENT_SIZE));
  // A path that produces no event keeps the request's length and, since ev is a copy, its leading
  // bytes.
  int32_t out = room;
  int r;
  // Answers with an event of type 0 and hands the code back, so that it can be assigned to r in
  // one step.
  auto no_event = [&](int code) {
    vx_wr_le32(ev, 0);
    out = VX_EVENT_SIZE;
    return code;
  };
  // Rejected without touching the chip or device_state, so the wait in progress continues.
  if ((irq == VX_DEVICE_STAT_UNDEF || irq == VX_DEVICE_STAT_BUSY) && !c.pseudo_image) {
    r = no_event(VX_ERROR_IRQ_UNEXPECTED);
  } else if (c.pseudo_image) {
    // A pseudo image goes straight to the capture work, whatever status the request carries.
    c.device_state = VX_DEVICE_STAT_WAITING_IMAGE;
    r = on_image_touched(ev, data, &out, room);
  } else {
    switch (c.device_state) {
      case VX_DEVICE_STAT_WAITING_IMAGE:
        if (irq == VX_DEVICE_STAT_IMAGE_READY) {
          r = on_image_touched(ev, data, &out, room);
        } else {
          // An interrupt that does not fit the wait leaves the current mode and arms the same one
          // again. device_state does not change; the touch, leave and navigation cases below do
          // likewise.
          device_mode(VX_DEVICE_MODE_EXIT);
          r = device_mode(VX_DEVICE_MODE_WAIT_AND_SCAN);
        }
        break;
      case VX_DEVICE_STAT_WAITING_TOUCH:
        if (irq == VX_DEVICE_STAT_FINGER_TOUCHED) {
          r = on_touched(ev, &out);
        } else {
          device_mode(VX_DEVICE_MODE_EXIT);
          r = device_mode(VX_DEVICE_MODE_WAIT_TOUCH);
        }
        break;
      case VX_DEVICE_STAT_WAITING_LEAVE:
        if (irq == VX_DEVICE_STAT_FINGER_LEFT) {
          VX_LOGI(kTag, "got finger left interrupt.");
          r = on_finger_left(ev, &out);
        } else if (irq == VX_DEVICE_STAT_FINGER_BUSY) {
          // The finger is still there, so the chip stays in its mode and the wait simply goes on.
          VX_LOGI(kTag, "still waiting for finger to leave...");
          r = 0;
        } else {
          device_mode(VX_DEVICE_MODE_EXIT);
          r = device_mode(VX_DEVICE_MODE_WAIT_LEAVE);
        }
        break;
      case VX_DEVICE_STAT_WAITING_NAV:
        if (irq == VX_DEVICE_STAT_IMAGE_READY) {
          r = on_navigation(ev, data, &out, room);
        } else {
          device_mode(VX_DEVICE_MODE_EXIT);
          r = device_mode(VX_DEVICE_MODE_NAVIGATION);
        }
        break;
      default:
        // Reached when device_state is none of the four waits. After a reset, authentication and
        // enrolment are armed again, yet the error is still returned to make the reset visible.
        if (irq == VX_DEVICE_STAT_RESET) {
          if (c.work_mode == VX_WORK_MODE_AUTHENTICATE || c.work_mode == VX_WORK_MODE_ENROLL) {
            device_mode(VX_DEVICE_MODE_WAIT_AND_SCAN);
            c.device_state = VX_DEVICE_STAT_WAITING_IMAGE;
          } else {
            vx_key_or_idle();
          }
          r = no_event(VX_ERROR_UNEXPECTED_RESET);
        } else {
          r = no_event(VX_ERROR_IRQ_UNEXPECTED);
        }
        break;
    }
  }
  // Written last, over the request's first bytes. The handlers get data separately and place
  // larger payloads behind this area.
  vx_reply_put(data, room, 0, ev, VX_EVENT_SIZE);
  *dlen = out;
  return r;
}

// Replaces the direction in code with a device status and returns that status's name. Call it once
// per direction: a second call would read the status as a direction. Values outside 0 to 6 become
// the undefined status, and long_press matters for 4 only.
const char* vx_nav_key_value_str(int32_t* code, int long_press) {
  uint32_t state;
  switch (*code) {
    case 0: state = VX_DEVICE_STAT_NAVIGATED_U; break;
    case 1: state = VX_DEVICE_STAT_NAVIGATED_L; break;
    case 2: state = VX_DEVICE_STAT_NAVIGATED_D; break;
    case 3: state = VX_DEVICE_STAT_NAVIGATED_R; break;
    case 4: state = long_press ? VX_DEVICE_STAT_LONG_PRESS : VX_DEVICE_STAT_NAVIGATED_KEY; break;
    case 5: state = VX_DEVICE_STAT_DOUBLE_CLICK; break;
    case 6: state = VX_DEVICE_STAT_LONG_PRESS; break;
    default: state = VX_DEVICE_STAT_UNDEF; break;
  }
  *code = int32_t(state);
  return name_of_device_state(state);
}

int on_navigation(uint8_t* ev, uint8_t* data, int32_t* dlen, int32_t room) {
  vx_context_t& c = g_context;
  VX_LOGD(kTag, "got navigation interrupt.");
  VX_LOGD(kTag, "'%s' enter", __func__);
  // 7 has no case in vx_nav_key_value_str, so it ends up as the undefined status if nothing below
  // replaces it.
  int32_t direction = 7;
  vx_wr_le32(ev, VX_MSG_NAVIGATION);
  put16(ev + 4, 0);
  *dlen = VX_EVENT_SIZE;
  vx_nav_data_t* nav = c.nav_data;
  int r = 0;
  if (g_device->ops.get_nav_data) r = g_device->ops.get_nav_data(nav);
  // A count past the record's capacity is taken as the capacity.
  if (nav->count > nav->capacity) nav->count = nav->capacity;
  const int count = nav->count;
  const size_t frame = size_t(nav->cols) * nav->rows;
  // One frame at a time, as the chip scrambled them.
  const int32_t mode = int32_t(0x10000u | g_device->nav_bits);
  for (int i = 0; i < count && frame > 0; ++i) {
    uint8_t* f = vx_nav_data_frame(nav, i);
    // Works in place, with f as both source and target, so the dump and the direction search below
    // see the converted frames.
    const int32_t d = cv_cryption_data(f, int32_t(frame), f, uint32_t(frame), mode, g_device->module_id);
    if (d < 0) {
      VX_LOGE(kTag, "cv_cryption_data return err: %d", d);
      r = d;
      break;
    }
  }
  if (vx_dump_data_enabled() && frame > 0 && room >= 100) {
    // Counts the whole frames that fit behind the 96-byte event and the 4-byte record header: room
    // 1100 with 300-byte frames gives 1000 / 300 = 3. The number actually available limits it
    // further.
    size_t f = size_t(room - 100) / frame;
    if (f > size_t(count)) f = size_t(count);
    memcpy(data + VX_EVENT_SIZE, nav, sizeof(vx_nav_data_t));
    // Overwrites the copied header's count, so that it matches the frames really sent.
    data[VX_EVENT_SIZE + 3] = uint8_t(f);
    memcpy(data + 100, vx_nav_data_frame(nav, 0), f * frame);
    *dlen = int32_t(f * frame + 100);
    VX_LOGI(kTag, "nav:%d", int(f));
  }
  const uint16_t id = g_device->device_id;
  if (count > int(g_config->nav_frm_num_min())) {
    int32_t nav_mode = g_config->nav_mode();
    // A configured value above 2 leaves the choice to the chip: 1 for the three listed ids, 0 for
    // the others.
    if (nav_mode > 2) nav_mode = (id == 0x5701 || id == 0x5702 || id == 0x5705) ? 1 : 0;
    VX_LOGD(kTag, "nav_mode: %d", int(nav_mode));
    const int a = cv_allimages_navigation(vx_nav_data_frame(nav, 0), count, nav->rows, nav->cols,
                                          &direction, nav_mode);
    if (a < 0) {
      VX_LOGE(kTag, "cv_allimages_navigation return err: %d", a);
      r = a;
    } else {
      // On these chips 0 and 2 change places, which swaps up and down in the reported status.
      if (id == 0x5741 || id == 0x5771 || id == 0x5773 || id == 0x5781 || id == 0x5733) {
        if (direction == 0)
          direction = 2;
        else if (direction == 2)
          direction = 0;
      }
      r = 0;
    }
  } else {
    // Too few frames to search for a movement, so the touch is reported as a key press.
    direction = 4;
  }
  // Fewer frames than the maximum keeps navigation armed for the next touch. At the maximum, the
  // chip waits for the finger to leave instead, and with nav_key_mode 1 a direction of 4 is
  // reported as a long press rather than a key.
  if (count < int(g_config->nav_frm_num_max())) {
    device_mode(VX_DEVICE_MODE_NAVIGATION);
    c.device_state = VX_DEVICE_STAT_WAITING_NAV;
    c.work_mode = VX_WORK_MODE_NAVIGATION;
    vx_nav_key_value_str(&direction, 0);
  } else {
    device_mode(VX_DEVICE_MODE_WAIT_LEAVE);
    c.device_state = VX_DEVICE_STAT_WAITING_LEAVE;
    c.work_mode = VX_WORK_MODE_NAVIGATION;
    vx_nav_key_value_str(&direction, g_config->nav_key_mode() == 1);
  }
  // direction now holds the device status that vx_nav_key_value_str stored in it.
  put16(ev + 4, uint16_t(direction));
  put16(ev + 6, uint16_t(count));
  return r;
}

// Arms the wait and leaves the reply buffer alone; on_touched builds the event when the finger
// arrives.
int vx_touch_check(uint8_t*, int32_t*) {
  vx_context_t& c = g_context;
  if (not_ready()) return VX_ERROR_NULL_POINTER;
  device_mode(VX_DEVICE_MODE_WAIT_TOUCH);
  c.device_state = VX_DEVICE_STAT_WAITING_TOUCH;
  c.work_mode = VX_WORK_MODE_TOUCH_CHECK;
  VX_LOGI(kTag, "%s(..) leave.", __func__);
  return 0;
}

int vx_gn_key(uint8_t* data, int32_t* dlen) {
  vx_context_t& c = g_context;
  VX_LOGI(kTag, "vx_gn_key enter");
  VX_LOGI(kTag, "vx_gn_key:%d  cv_flag=%d ", int(c.work_mode), 0);
  if (not_ready()) return VX_ERROR_NULL_POINTER;
  // A capture is waiting for its image, so its mode is not disturbed; the reply and its length
  // stay as they came.
  if (c.device_state == VX_DEVICE_STAT_WAITING_IMAGE) return 0;
  device_mode(VX_DEVICE_MODE_WAIT_TOUCH);
  c.work_mode = VX_WORK_MODE_KEY;
  c.device_state = VX_DEVICE_STAT_WAITING_TOUCH;
  uint8_t ev[VX_EVENT_SIZE] = {};
  // A negative length is raised to 0 first; converted to size_t it would become a huge copy size.
  memcpy(ev, data, size_t(*dlen < VX_EVENT_SIZE ? (*dlen < 0 ? 0 : *dlen) : VX_EVENT_SIZE));
  vx_wr_le32(ev, VX_MSG_KEY_EMULATION);
  ev[4] = 0;
  vx_reply_put(data, *dlen, 0, ev, VX_EVENT_SIZE);
  *dlen = VX_EVENT_SIZE;
  return 0;
}

// Resets the slide state only; device_state and work_mode in g_context are not touched.
void vx_irq_reset(void) { g_slide = vx_slide_t{}; }
