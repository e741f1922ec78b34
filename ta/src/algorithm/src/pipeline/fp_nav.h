// Swipe navigation: its parameters, the per-pair record and the public
// interface beside the burst decision.
//
// The parameters are process-wide and written only by the setters during the
// algorithm initialisation on the TA's single request thread, before any
// navigation call; every navigation call reads the values last set.
#ifndef FP_PIPELINE_FP_NAV_H
#define FP_PIPELINE_FP_NAV_H

#include <cstddef>
#include <cstdint>

// Direction codes written to the result word of a burst decision.
enum : int32_t {
  CV_NAV_UP = 0,       // column axis, summed column shift positive
  CV_NAV_LEFT = 1,     // row axis, summed row shift negative
  CV_NAV_DOWN = 2,     // column axis, summed column shift negative
  CV_NAV_RIGHT = 3,    // row axis, summed row shift positive
  CV_NAV_NONE = 4,     // usable frames, no direction
  CV_NAV_INVALID = 7,  // bad arguments or too few frames
};

// The record of one frame pair (and of its first frame's centroid).
struct cv_navigation_info_t {
  int32_t dx;   // column shift of the later frame's content; 0 when rejected
  int32_t dy;   // row shift; 0 when rejected
  float cx;     // intensity centroid column of the preprocessed frame
  float cy;     // intensity centroid row
  int32_t dist; // smallest Hamming distance found
  float ratio;  // normalised pixel sum; 0 for a blanked frame or a rejected pair
};
static_assert(sizeof(cv_navigation_info_t) == 24);
static_assert(offsetof(cv_navigation_info_t, dx) == 0);
static_assert(offsetof(cv_navigation_info_t, dy) == 4);
static_assert(offsetof(cv_navigation_info_t, cx) == 8);
static_assert(offsetof(cv_navigation_info_t, cy) == 12);
static_assert(offsetof(cv_navigation_info_t, dist) == 16);
static_assert(offsetof(cv_navigation_info_t, ratio) == 20);

// ---- parameters ------------------------------------------------------------

extern int32_t sum_slip_dist_x;  // summed column-shift threshold, 3..30
extern int32_t sum_slip_dist_y;  // summed row-shift threshold, 3..30
extern int32_t min_frame_num;    // fewest frames a burst needs, 3..9
extern int32_t rotate_angle;     // mounting angle in degrees, 0..360
extern int32_t overlay;          // percent of agreeing pixels a shift needs
extern int32_t distn;            // Hamming limit in percent of the window
extern int32_t row_calibration;  // 1: remove row interference
extern int16_t g_ic_type;        // chip id of the last default set
extern int32_t rotate_angle_90;  // 90 once a burst had to be turned

// Puts every parameter back to its value at load (tests only; in the TA only
// a restart does this).
void cv_navigation_reset_parameters();

// Setters: 1, or -1 after storing the fallback value.
int cv_navigation_set_thresh(int x, int y);
int cv_navigation_set_rotate_angle(uint32_t angle);
int cv_navigation_set_min_frame_num(int n);
int cv_navigation_set_overlay_thresh(int percent);
// Per-chip defaults by coating flag and chip id; always 1.
int cv_navigation_set_default_parameters_for_IC(int8_t coating, int16_t chip_id);
int cv_navigation_version();
int cv_navigation_status();
// One record from the pool (not cleared); -1 and the pointer untouched when
// the pool has no room.
int cv_create_navigation_info(cv_navigation_info_t** info);
// Frees *info when non-null and clears it; always 1.
int cv_release_navigation_info(cv_navigation_info_t** info);

#endif  // FP_PIPELINE_FP_NAV_H
