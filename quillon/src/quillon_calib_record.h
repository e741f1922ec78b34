// The second sensor's calibration record: what preprocessing learns about the
// sensor and keeps between frames, and its stored form.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "quillon_result.h"

constexpr int kCaliRows = 96;
constexpr int kCaliCols = 96;
constexpr int kCaliPixels = kCaliRows * kCaliCols;

// Pointer-free, fields in order without gaps; the host embeds it in its
// background record right after the words isready and calType.
struct calibrationPara {
  uint32_t frameNum0;           // full-touch frames averaged into framesData, 0..400
  uint32_t frameNum1;           // full-touch frames averaged into extraGSK, 0..30
  uint32_t seleteIndex;         // every processed frame sets 0
  int32_t nMeanBase;            // mean level of the last calibration frame
  int32_t nMeanThre;            // tolerated mean-level difference of the finger-up test
  int32_t nConvergenceFlag;     // 0, 1 or 2: state of the background
  int32_t nisHandleCrossStripFlag;
  int32_t nBkFFTEnergy[5];      // background energies: four quadrants, whole frame
  int32_t nBKFFTdiffEnergy[5];  // latest minus background
  uint8_t dataBmp[kCaliPixels];
  uint8_t sito_col_Bmp[kCaliPixels];
  uint8_t sito_row_Bmp[kCaliPixels];
  uint8_t diffBmp[kCaliPixels];
  uint16_t sitoBmp[kCaliPixels];  // kept; nothing here reads or writes it
  int16_t Kr[kCaliPixels];        // level gain, Q13
  int16_t B[kCaliPixels];         // baseline in raw units
  int16_t extraGSK[kCaliPixels];  // fine gain, Q13
  int16_t framesData[kCaliPixels];
  uint16_t caliRes[kCaliPixels];  // calibrated latest frame
};

static_assert(sizeof(calibrationPara) == 147524);
static_assert(offsetof(calibrationPara, frameNum1) == 4);
static_assert(offsetof(calibrationPara, seleteIndex) == 8);
static_assert(offsetof(calibrationPara, nMeanBase) == 12);
static_assert(offsetof(calibrationPara, nMeanThre) == 16);
static_assert(offsetof(calibrationPara, nConvergenceFlag) == 20);
static_assert(offsetof(calibrationPara, nisHandleCrossStripFlag) == 24);
static_assert(offsetof(calibrationPara, nBkFFTEnergy) == 28);
static_assert(offsetof(calibrationPara, nBKFFTdiffEnergy) == 48);
static_assert(offsetof(calibrationPara, dataBmp) == 68);
static_assert(offsetof(calibrationPara, sito_col_Bmp) == 9284);
static_assert(offsetof(calibrationPara, sito_row_Bmp) == 18500);
static_assert(offsetof(calibrationPara, diffBmp) == 27716);
static_assert(offsetof(calibrationPara, sitoBmp) == 36932);
static_assert(offsetof(calibrationPara, Kr) == 55364);
static_assert(offsetof(calibrationPara, B) == 73796);
static_assert(offsetof(calibrationPara, extraGSK) == 92228);
static_assert(offsetof(calibrationPara, framesData) == 110660);
static_assert(offsetof(calibrationPara, caliRes) == 129092);

// Bytes of the stored form (little-endian, no header, no checksum).
constexpr size_t kCalibrationStoredSize = 119829;

// Writes the stored form into dst; GR_BAD_PARAM (nothing written) for a
// missing record or buffer or one shorter than the stored form.
GR_UNUSUAL_U saveCalibrationPara(const calibrationPara* record, uint8_t* dst, size_t len);
// Reads the stored form's fields back (nConvergenceFlag only its low byte);
// GR_BAD_PARAM (record untouched) for a missing record or buffer or one
// shorter than the stored form.
GR_UNUSUAL_U readCalibrationPara(calibrationPara* record, const uint8_t* src, size_t len);
