// Parameters of the swipe navigation and its small public interface.
#include "fp_nav.h"

#include "fp_memory.h"

int32_t sum_slip_dist_x = 15;
int32_t sum_slip_dist_y = 15;
int32_t min_frame_num = 5;
int32_t rotate_angle = 0;
int32_t overlay = 80;
int32_t distn = 18;
int32_t row_calibration = 0;
int16_t g_ic_type = 0;
int32_t rotate_angle_90 = 0;

void cv_navigation_reset_parameters() {
  sum_slip_dist_x = 15;
  sum_slip_dist_y = 15;
  min_frame_num = 5;
  rotate_angle = 0;
  overlay = 80;
  distn = 18;
  row_calibration = 0;
  g_ic_type = 0;
  rotate_angle_90 = 0;
}

int cv_navigation_set_thresh(int x, int y) {
  if (x >= 3 && x <= 30 && y >= 3 && y <= 30) {
    sum_slip_dist_x = x;
    sum_slip_dist_y = y;
    return 1;
  }
  sum_slip_dist_x = 12;
  sum_slip_dist_y = 12;
  return -1;
}

int cv_navigation_set_rotate_angle(uint32_t angle) {
  if (angle <= 360) {
    rotate_angle = static_cast<int32_t>(angle);
    return 1;
  }
  rotate_angle = 0;
  return -1;
}

int cv_navigation_set_min_frame_num(int n) {
  if (n >= 3 && n <= 9) {
    min_frame_num = n;
    return 1;
  }
  min_frame_num = 5;
  return -1;
}

int cv_navigation_set_overlay_thresh(int percent) {
  if (percent >= 50 && percent <= 99) {
    overlay = percent;
    return 1;
  }
  overlay = 75;
  return -1;
}

int cv_navigation_set_default_parameters_for_IC(int8_t coating, int16_t chip_id) {
  if (coating == 0) {
    overlay = 75;
    distn = 20;
    min_frame_num = 7;
    sum_slip_dist_x = 15;
    sum_slip_dist_y = 15;
  } else {
    overlay = 80;
    distn = 18;
    min_frame_num = 5;
    sum_slip_dist_x = 18;
    sum_slip_dist_y = 18;
  }
  const uint16_t id = static_cast<uint16_t>(chip_id);
  row_calibration = (id == 0x5771 || id == 0x5781) ? 1 : 0;
  g_ic_type = chip_id;
  return 1;
}

int cv_navigation_version() { return 40405; }
int cv_navigation_status() { return 1; }

int cv_create_navigation_info(cv_navigation_info_t** info) {
  if (info == nullptr) return -1;
  void* p = finger_malloc(static_cast<int>(sizeof(cv_navigation_info_t)), 0);
  if (p == nullptr) return -1;
  *info = static_cast<cv_navigation_info_t*>(p);
  return 1;
}

int cv_release_navigation_info(cv_navigation_info_t** info) {
  if (info != nullptr && *info != nullptr) {
    finger_free(*info);
    *info = nullptr;
  }
  return 1;
}
