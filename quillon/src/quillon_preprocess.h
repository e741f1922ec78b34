// Frame preprocessing of the second sensor: every raw 96 x 96 frame passes
// here.  A calibration frame re-learns the background; any other frame is
// repaired, calibrated pixel by pixel and quantised into the 8-bit images the
// host chooses from.
#pragma once

#include <stdint.h>

#include "quillon_calib_record.h"
#include "quillon_result.h"

// Bits of flagChipInfo.
constexpr int32_t kChipIsFloating = 1;     // inverted signal polarity
constexpr int32_t kChipIsPixelCancel = 2;  // baseline relative to the mean level
constexpr int32_t kChipIsCoating = 4;      // no smoothing before quantisation

// Bytes of one raw frame.
constexpr int32_t kFrameBytes = kCaliPixels * 2;

// Processes one frame (*calType 0, -1, 2 or 3: a calibration frame, which
// sets *calType to 1; any other value: a normal frame).  GR_BAD_PARAM for a
// missing frame, record or calType or a bufferLen below kFrameBytes;
// GR_NO_MEMORY, with frame, record and *calType unchanged, when the working
// planes cannot be had; else GR_SUCCESS.  thrSelectBmp is not used.
GR_UNUSUAL_U preProcess(uint16_t* buffer, int32_t bufferLen, calibrationPara* caliPara, int32_t flagChipInfo,
                        int32_t* calType, int32_t thrSelectBmp);
// Repairs the border rows and columns and the bad rows 23, 47 and 71 in place.
void fillborder(uint16_t* frame, int32_t row, int32_t col);
// Local-contrast quantisation of pSrc into pBmp (255 white); false (pBmp
// untouched) when its planes cannot be had.
bool quantization(const uint16_t* pRaw, const int16_t* pBaseLine, const uint16_t* pSrc, uint8_t* pBmp,
                  int32_t row, int32_t col, int32_t isPixelCancel);
// Level every column (row) of a 96 x 96 plane to a mean of 5000; dst may be src.
void sito_col(const uint16_t* src, uint16_t* dst);
void sito_row(const uint16_t* src, uint16_t* dst);
// Blurred 2/3 reduction of an 8-bit image (at least 95 x 95, rows col bytes
// apart) to 64 x 64; false when memory runs out.
bool zoomImg(const uint8_t* pSrc, uint8_t* pDst, int32_t row, int32_t col);
// diffBmp = low 8 bits of |B - frame| >> 4.
void subtractFingerImage(const uint16_t* frame, calibrationPara* caliPara);
// (sum / (row x col)) >> 4.
int32_t ComputeMean(const uint16_t* plane, int32_t row, int32_t col);

// The rounded mean raw level of the last calibration frame.
int32_t preProcessAvgData();
// Tests: back to the state at start.
void quillonResetPreProcessState();
