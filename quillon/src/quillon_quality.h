// Quality measures of the second algorithm: the graded quality of an 8-bit
// capture (0 .. 100), the covered area, and the quality gate of a capture.
#pragma once

#include <stdint.h>

#include "quillon_image.h"
#include "quillon_matrix.h"
#include "quillon_result.h"

// Quality and covered-area percentages of the 8-bit image; nothing for an
// image that is not 8-bit.  False when memory runs out (outputs then as the
// steps before left them: valid_area_ratio 0).
bool GainQualityTotal(const gIpImage* gray, int32_t* imgQuality, int32_t* valid_area_ratio);
// Percent of the 8-bit difference image that is covered; nothing for an image
// that is not 8-bit.  False when memory runs out (output untouched).
bool GainValidArea(const gIpImage* gray, int32_t* valid_area_ratio);
// Co-occurrence energy at distance 3 in one direction (0 horizontal, 1
// vertical, 2 and 3 the diagonals); adds its correction to *wFlag.  An image
// without a counted pair gives featureVector 0 and leaves wFlag.  False
// (nothing written) when memory runs out.
bool GainGM(const gIpImage* bWavelet, int32_t angleDirection, int32_t* featureVector, int32_t* wFlag);
// The 8 x 8 co-occurrence counts (levels value >> 5) GainGM works on; false
// when memory runs out.
bool GainCooccurrence(const gIpImage* bWavelet, int32_t angleDirection, int32_t m[8][8]);
// Gradient-orientation strength of the 8-bit image; false when memory runs
// out.
bool GradientChecked(const gIpImage* src1, int32_t* out);
int32_t Gradient(const gIpImage* src1);
// Normalised 9-bin orientation histogram of the block of RW rows from row
// pix_i and RH columns from column pix_j of the int32 planes.
void Histogram(gIpImage* hist, const gIpImage* gradorient, const gIpImage* gradscal, int32_t pix_i,
               int32_t pix_j, int32_t RW, int32_t RH);
// Variation of the column means inside the covered region of an 8-bit image
// of col columns and row rows; false when memory runs out.
bool GainImageNoiseEnergyChecked(const gIpImage* imdata, int32_t col, int32_t row, int32_t* out);
int32_t GainImageNoiseEnergy(const gIpImage* imdata, int32_t col, int32_t row);
// Mean and variance (divisor cols x rows) of the pixel values.
void GainMeanVar(const gIpImage* gray, float* fImgMeanVal, float* fImgVar);

// The quality gate of a capture and its difference image (96 x 96): nQua and
// nValidArea are written whatever the result; GR_LOW_COVER for a valid area
// of 20 or less, GR_LOW_QUALITY for a quality of 15 or less.
GR_UNUSUAL_U GainQua(const quillonImage* img, const uint8_t* pdiffImg, int32_t* nQua, int32_t* nValidArea);
// GainQua without a difference image: the valid area is GainQualityTotal's.
GR_UNUSUAL_U GainQua_LoadPreImage(const quillonImage* img, int32_t* nQua, int32_t* nValidArea);
// Valid area of the difference of two nRow x nCol 16-bit frames (96 x 96).
GR_UNUSUAL_U GainValidAreage(const int16_t* pbk_img, const uint16_t* pCurImg, int32_t* nValidArea,
                             int32_t nRow, int32_t nCol);

// Steps of the grading, also used on their own: the spectrum ratio's factor
// (Q16), whether a spectrum amplitude calls for the noise estimate, the
// quality percentage of a combined score, and the gate of GainQua.
int32_t quillonRatioFactor(int32_t ratio);
bool quillonNeedsNoiseEstimate(int32_t amp);
int32_t quillonQualityPercent(int32_t t);
GR_UNUSUAL_U quillonQualityGate(int32_t nQua, int32_t nValidArea);
