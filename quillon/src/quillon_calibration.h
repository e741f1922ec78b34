// Automatic per-pixel calibration of the second sensor: the baseline from a
// calibration frame, a slope gain from each frame's row and column profiles,
// and the level and fine gains learned from full-touch frames.
#pragma once

#include <stdint.h>

#include "quillon_calib_record.h"
#include "quillon_matrix.h"

// Learns the baseline B from a calibration frame and sets *avgData to the
// frame's rounded mean; always true.
bool Calibration_B(const uint16_t* dataSrc, calibrationPara* caliPara, int32_t isFloating,
                   int32_t isPixelCancel, int32_t* avgData);
// Updates the gains from a normal frame and writes caliRes.  False
// (GR_NO_MEMORY for the caller) with the record unchanged when its working
// planes or the smoothing's cannot be had.  avgData is not used.
bool AutoCalibration(const uint16_t* dataSrcIn, calibrationPara* caliPara, int32_t isFloating,
                     int32_t isPixelCancel, int32_t avgData);
// The slope gain K of a frame against the baseline B.
void Calibrate_Slope(const uint16_t* rawData, int16_t* K, const int16_t* B);
// More than 7380 pixels qualify as touched.
bool IsTouchFull(const uint16_t* rawData, const int16_t* B, int32_t isFloating, int32_t isPixelCancel);
// With isFloating at most 4084, otherwise at least 11.
bool IsPointVaild(int32_t value, int32_t isFloating);
// Always false.
bool isTouchValid(const uint16_t* frame, int32_t isFloating, int32_t isPixelCancel);
// Median of row medians over 3 x 3 of a 16-bit matrix (signed values).
void medianBlur3(const gIpImage* src, gIpImage* dst);
int16_t findMedian3(int16_t a, int16_t b, int16_t c);
int16_t findMedian5(int16_t a, int16_t b, int16_t c, int16_t d, int16_t e);
// One-dimensional median of five; the two elements at each end are copied.
void medianBlur5(const int16_t* src, int16_t* dst, int32_t len);
// Repairs of the baseline along rows 46..48 and columns 45..49; nothing when
// no column (row) of a line is valid or memory runs out.
void pixcelCancel_FixB_Row(const uint16_t* rawData, int16_t* B, int32_t isFloating);
void pixcelCancel_FixB_Col(const uint16_t* rawData, int16_t* B, int32_t isFloating);

// The planes of one AutoCalibration, obtained before anything changes so that
// preprocessing can fail without touching the record.
struct AutoCalWork {
  int16_t* K = nullptr;      // slope gain, then the combined gain
  uint16_t* cali = nullptr;  // the calibrated frame until it is committed
  gIpImage* m = nullptr;     // level-normalised frame, then the new fine gain
  gIpImage* g = nullptr;     // its smoothed form
  int32_t* e = nullptr;      // slope-calibrated frame
  int32_t* ratio = nullptr;  // pixel-to-neighbourhood ratio
  bool touch = false;        // a full touch: the learning planes are present
  int32_t f = 8192;          // level factor
  uint32_t frameNum1 = 0;    // the counts after this frame
};
bool autoCalAlloc(AutoCalWork* w, bool touch);
void autoCalFree(AutoCalWork* w);
// Everything AutoCalibration computes, into w only (w->cali the new caliRes);
// false when the smoothing cannot get memory.
bool autoCalPrepare(AutoCalWork* w, const uint16_t* frame, const calibrationPara* rec, int32_t isFloating);
// Writes what autoCalPrepare computed into the record; cannot fail.
void autoCalCommit(AutoCalWork* w, calibrationPara* rec);
