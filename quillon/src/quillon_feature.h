// Patch feature extraction: every capture, enrolled or recognised, becomes
// a patch record with the bit-packed binary image of the filtered capture
// and the detector's keypoints, each marked by the brightness of the capture
// around it, the dark ones first.
#pragma once

#include <stdint.h>

#include "quillon_matrix.h"
#include "quillon_patch.h"

// The command index feature extraction hands the detector.
constexpr int32_t CMD_FINGER_REGONIZE = 2;

// Bit values of the pixels of a byte: entry k + 1 is the bit of pixel k.
extern const uint8_t bit_id[9];

// Fills the patch from the 8-bit capture: bw_ims, keyPointNum, keyPoint,
// zeroIdx, and the counters set to 0 (a binary image the patch held before
// is released).  GR_SUCCESS; GR_BAD_PARAM for a missing patch or a capture
// that is not a non-empty 8-bit plane; GR_NO_MEMORY when memory runs out.
// On a failure the patch is left without binary image and keypoints.
int32_t ComputeFeaturePoint(const gIpImage* image, gTemplate* patch);
// A new zero-filled patch filled the same way; none on a failure.
gTemplate* ComputeFeature(const gIpImage* image);
// The two steps of ComputeFeaturePoint after the detector.  flag = 1 when
// the five pixels of the capture at and around a keypoint (its pixel is the
// high byte of dx and dy) sum above 644; the cross is clamped to the image,
// so a keypoint on the outermost row or column reads nothing outside it.
void MarkBrightness(const gIpImage* image, gCruxPoint* kp, int32_t n);
// Moves every flag-0 keypoint before every flag-1 one by swapping from both
// ends (the order inside a group is not kept); returns the flag-0 count.
int32_t DarkFirst(gCruxPoint* kp, int32_t n);
// floor(cols / 8) byte columns x rows: bit k of byte j of a row is set when
// pixel 8j + k is above 200.  None when memory runs out.
gIpImage* binaryzationImg(const gIpImage* image);
