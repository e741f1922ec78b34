// Shift between two preprocessed navigation frames by a Hamming search.
//
// Four reference windows of the later frame ((w - 24) x (h - 24) pixels:
// left, right, top, bottom) are packed to bits (set for a pixel of 128 or
// more) and slid over all 25 x 25 positions of the earlier frame; the
// position with the smallest distance wins and is then checked by overlaying
// the two frames.  Frames are h rows of w bytes holding 0, 127 (background)
// or 255, w a multiple of 8 from 32 to 48 and h at least 25.
#ifndef FP_PIPELINE_FP_NAV_SEARCH_H
#define FP_PIPELINE_FP_NAV_SEARCH_H

#include <cstdint>

#include "fp_nav.h"

// Writes dx, dy and dist into info; a pair without a usable window or whose
// best match fails the overlay check gets dx = dy = 0 and ratio = 0.  1, or
// -1 (info untouched) for sizes the search cannot take or a pool that cannot
// supply its buffers.
int shiftCalculateHammingEx(const uint8_t* earlier, const uint8_t* later, int w, int h,
                            cv_navigation_info_t* info);
// ORs the packed bits of the rows x cols block (rows `stride` bytes apart)
// into dst, first pixel in the top bit of dst[0]; bits past dst_size bytes
// are dropped.  Returns the number of bits.
int ImageQuantization(const uint8_t* src, int rows, int cols, int stride, uint8_t* dst,
                      int dst_size);
// Number of differing bits of two n-byte strings.
int hamm_dis(const uint8_t* a, const uint8_t* b, int n);
// Index of the first smallest of n ints (0 when n is 0).  1, or -1.
int get_array_min_index(const int32_t* a, int n, int32_t* index);
uint32_t swap_uint32(uint32_t v);

// Pair measurement with its own preprocessing (grey pictures).  1, or -1.
int calculateMotionEx(const uint8_t* a, const uint8_t* b, int rows, int cols,
                      cv_navigation_info_t* info);
// Histogram equalisation; dst may be src.
void equalizeImage(const uint8_t* src, uint8_t* dst, int cols, int rows);
// Shift (-12..12 on both axes) of b against a by normalised correlation;
// returns the best correlation (0 when none is positive, 1 for bad
// arguments, outputs then untouched).
double motionCalc(const uint8_t* a, const uint8_t* b, int rows, int cols, int32_t* dx,
                  int32_t* dy);

// Shift of picture b against picture a after column-mean removal and a 9 x 9
// local-mean binarisation, both in place.  1, or -1.
int cv_frame_image_navigation(uint8_t* a, uint8_t* b, int rows, int cols,
                              cv_navigation_info_t* info);

#endif  // FP_PIPELINE_FP_NAV_SEARCH_H
