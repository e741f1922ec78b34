// Keypoints of the second algorithm and their descriptors: the orientation
// histogram that gives each located point one keypoint per dominant gradient
// direction, and the 192-bit binary descriptor of a keypoint (the signs of
// 127 Walsh-Hadamard projections of a 4 x 4 x 8 gradient histogram and a
// median test on 64 of its values).
//
// Everything is integer: angles radians x 4096 (pi 12868, a full turn
// 25736), positions and weights Q13, sines and cosines Q14, scales Q16.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "quillon_matrix.h"

// One keypoint: 32 bytes, stored inside every patch and its packed form.
struct gCruxPoint {
  int16_t flag;  // 0 or 1, the brightness mark of feature extraction
  int16_t dx;    // column, 8.8 fixed point (high byte = pixel column)
  int16_t dy;    // row, 8.8 fixed point
  int16_t ori;   // orientation, radians x 4096, in [-12868, 12868)
  // Descriptor bit m is bit (m & 31) of word (m >> 5): bits 1..127 the
  // projection signs (bit 0 always 0), bits 128..191 the median test.
  int32_t quillonCast_des[6];
};
static_assert(sizeof(gCruxPoint) == 32);
static_assert(offsetof(gCruxPoint, flag) == 0);
static_assert(offsetof(gCruxPoint, dx) == 2);
static_assert(offsetof(gCruxPoint, dy) == 4);
static_assert(offsetof(gCruxPoint, ori) == 6);
static_assert(offsetof(gCruxPoint, quillonCast_des) == 8);

constexpr int32_t kOriHistBins = 36;
// The descriptor vector: 4 x 4 cells x 8 orientation bins, index
// row cell x 32 + column cell x 8 + bin.
constexpr int32_t kDescriptorLength = 128;

// Gradient of pixel (x, y) of a 32-bit level: orientation in radians x 4096
// and magnitude capped at 262143.
void GainGradOri(const gIpImage* level, int32_t x, int32_t y, int32_t* magnitude,
                 int16_t* orientation);

// The 36 smoothed orientation bins of the window around (x, y) at scale
// sclOctv (Q16) into g_oriHist; returns the largest.  The caches (8-bit
// mask, 32-bit magnitudes, 16-bit orientations, each of the level's size)
// keep every gradient computed once per level.
uint32_t GainOriHistSmasher(const gIpImage* level, int32_t x, int32_t y, int32_t sclOctv,
                            gIpImage* gradMask, gIpImage* gradOri, gIpImage* gradAmp,
                            uint32_t* g_oriHist);

// The orientations of the peaks of 36 smoothed bins whose largest is top:
// bins strictly above both neighbours and at least 80 % of top, interpolated
// in 1/512 of a bin, in bin order.  Returns their number (room for 36).
int32_t OrientationPeaks(const uint32_t* hist, uint32_t top, int16_t* ori);

// The 128-value gradient histogram of the window around (x, y), turned to
// the orientation ori, added into g_hist.
void GainDescriptorHistSmasher(const gIpImage* level, int32_t x, int32_t y, int32_t sclOctv,
                               int32_t ori, gIpImage* gradMask, gIpImage* gradOri,
                               gIpImage* gradAmp, uint32_t* g_hist);
// Trilinear deposit of v at cell position (xbin, ybin) (Q13, cell 0 starts
// at 0) and orientation obin (Q12 bins).
void EnterHistogramInterp(uint32_t* g_hist, int32_t xbin, int32_t ybin, int32_t obin, int64_t v);
// Integer square root of the sum of squares of the 128 values.
uint32_t NormalizeDescriptor(const uint32_t* vector);
// Caps the histogram at 20 % of its norm, takes square roots and writes the
// keypoint's six descriptor words.  The histogram is changed.
void HistogramToDescriptor(gCruxPoint* keypoint, const gIpImage* HadamardProjectMatrix,
                           uint32_t* g_hist);
// The descriptor of one keypoint from its own ori, computed at (x, y).
void GainDescriptorSmasher(gCruxPoint* keypoint, const gIpImage* level, int32_t x, int32_t y,
                           int32_t sclOctv, gIpImage* gradMask, gIpImage* gradOri,
                           gIpImage* gradAmp, const gIpImage* HadamardProjectMatrix);
// Fills a 128 x 128 int32 matrix with the Sylvester Hadamard matrix.
void GenerateHPM(gIpImage* matrix);
// Projection sign bits 1..127 (words 0..3 cleared first; all six words are).
void quillonCast(gCruxPoint* keypoint, const uint32_t* vector, const gIpImage* matrix);
// Median bits 128..191, set into words 4 and 5 as they stand.
void quillonMeBi(gCruxPoint* keypoint, const uint32_t* vector);
