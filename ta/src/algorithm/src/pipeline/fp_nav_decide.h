// Direction decision over a burst of swipe-navigation frames.
//
// A driver's burst of small 8-bit frames (typically 48 x 48) is normalised
// in geometry, preprocessed into ternary pictures, searched for the shift
// between frame pairs, and judged from the whole sequence of shifts into one
// direction code (CV_NAV_*).  The frames are consumed: afterwards they hold
// the cropped, turned and preprocessed pictures.
#ifndef FP_PIPELINE_FP_NAV_DECIDE_H
#define FP_PIPELINE_FP_NAV_DECIDE_H

#include <cstdint>

#include "fp_nav.h"

// Most frames one burst is judged on; later frames are left alone.
constexpr int kNavMaxFrames = 200;

// Mode 0: four directions; 1: row axis only (codes 1 and 3); 2: column axis
// only (codes 0 and 2); any other mode yields only 4 and 7.  -1 with result 7
// for bad arguments, too few frames, a geometry the search cannot take after
// crop and turn (columns a multiple of 8 from 32 to 48, rows even and at
// least 26) or a pool that runs short; else 1 whatever the decision.  -1 and
// nothing written for a null result.
int cv_allimages_navigation(uint8_t* frames, int count, int rows, int cols, int32_t* result,
                            int mode);

// Shifts of the consecutive pairs of n back-to-back frames into records
// 0..n-2, then the consecutive decision over the m - 1 records ending at the
// last one written.  1, or -1 (pool, sizes).
int get_local_navigation(uint8_t* frames, int n, int m, int rows, int cols,
                         cv_navigation_info_t* records, int32_t* result, int mode);
// Shifts of the pairs two apart of a pointer list into records 0..n-3, then
// the interval decision over the m - 2 records ending at the last one written.
int get_local_navigation_interval(uint8_t* const* list, int n, int m, int rows, int cols,
                                  cv_navigation_info_t* records, int32_t* result, int mode);
// Shifts of the pairs (list[0], list[1]), (list[2], list[3]) ... into
// records 0, 2, 4 ..., then the sparse decision over m records.
int get_local_navigation_fast(uint8_t* const* list, int n, int m, int rows, int cols,
                              cv_navigation_info_t* records, int32_t* result, int mode);

// The decisions over n records: -1 with result 7 for null records or fewer
// than min_frame_num - 1 of them (-1 alone for a null result), else 1.
int navigation_status_priate(const cv_navigation_info_t* records, int n, int32_t* result,
                             int mode);
int navigation_status_priate_interval(const cv_navigation_info_t* records, int n,
                                      int32_t* result, int mode);
int navigation_status_priate_fast(const cv_navigation_info_t* records, int n, int32_t* result,
                                  int mode);

// Variant judging the frame pairs (0, 2), (2, 4) ... with the sparse
// decision; no cap, crop or turn.  Each distinct frame is preprocessed once.
int allimages_navigation_100(uint8_t* frames, int count, int rows, int cols, int32_t* result,
                             int mode);

#endif  // FP_PIPELINE_FP_NAV_DECIDE_H
