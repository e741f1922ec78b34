// Preprocessing of swipe-navigation frames.
//
// Each 8-bit frame is cleaned of the sensor's period-8 read-out pattern,
// separated into finger and background, smoothed, enhanced along its ridge
// orientation and binarised against its local mean, in place: 255 where the
// enhanced picture is brighter than its surroundings, 0 where darker, 127 on
// background.  The same step measures the frame's intensity centroid and
// normalised pixel sum and blanks a frame whose centroid lies too far from
// the centre.  Routines with a status return give -1 when the pool cannot
// supply their working planes (and then leave their output untouched).
#ifndef FP_PIPELINE_FP_NAV_PREP_H
#define FP_PIPELINE_FP_NAV_PREP_H

#include <cstdint>

#include "fp_nav.h"

// n frames of rows x cols bytes, back to back; frame i's centroid and ratio
// into records[i].  1, or -1 when the pool runs short (frames may then be
// partly processed).
int allimage_precess(uint8_t* frames, int n, int rows, int cols, cv_navigation_info_t* records);
// The same over a list of frame pointers.
int allimage_precess_interval(uint8_t* const* list, int n, int rows, int cols,
                              cv_navigation_info_t* records);

// Centroid and ratio of a binarised frame into rec; a frame whose centroid
// lies more than sqrt(120) pixels off the centre becomes all 127 with ratio 0.
void navigation_measure_frame(uint8_t* frame, int rows, int cols, cv_navigation_info_t* rec);

// Removes a column pattern of `period` from a width x height picture when it
// explains more than `threshold` and less than 95 % of the column profile's
// variance; otherwise copies.  dst may be src.  1, or -1.
int na_cancelChannelDifferent(const uint8_t* src, uint8_t* dst, int width, int height, int period,
                              float threshold);
// The same removal along rows (period 8).  1, or -1.
int cv_cancelRowInterference(const uint8_t* src, uint8_t* dst, int cols, int rows);
// dst (cols x rows) = transpose of src (rows x cols).
void matrix_transpose(const uint8_t* src, uint8_t* dst, int rows, int cols);
// Stretches the picture in place and writes the finger mask (255 finger, 0
// background).  1, or -1.
int na_fingerBackgroundSegEx(uint8_t* picture, int cols, int rows, uint8_t* mask);
// Ridge enhancement and binarisation against the 23 x 23 local mean of the
// enhanced picture; src and dst may be the same.  1, or -1.
int na_threshImage(const uint8_t* src, uint8_t* dst, int rows, int cols);
// Two-pass directional filter in place along the orientation map.
void na_gabor(uint8_t* picture, int cols, int rows, const uint8_t* map);
// Orientation map (map_rows x map_cols, 0 .. 179) of a half-size picture,
// each value written to the 2 x 2 block it covers.
void na_getOrientMapEx(const uint8_t* half, int rows, int cols, uint8_t* map, int map_cols,
                       int map_rows, int radius);
// Intensity centroid (NaN for a picture of sum 0).  1, or -1.
int center_gravity(const uint8_t* picture, int rows, int cols, float* cx, float* cy);
// Sum of all pixels / 255, truncated.  1, or -1.
int oneCount(const uint8_t* picture, int rows, int cols, int32_t* count);
// Removes column means and stretches to 0..255.  dst may be src.  1, or -1.
int de_colmean(const uint8_t* src, uint8_t* dst, int rows, int cols);

#endif  // FP_PIPELINE_FP_NAV_PREP_H
