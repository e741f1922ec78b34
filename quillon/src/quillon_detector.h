// The keypoint detector of the second algorithm: a difference-of-Gaussians
// search over one octave of three intervals, refined to sub-pixel positions,
// with contrast and edge tests, in integer fixed point.
//
// 16-bit planes hold pixels x 256.  Offsets are Q12, scales Q16; keypoint
// coordinates come out in 8.8 of the capture.
#pragma once

#include <stdint.h>

#include "quillon_descriptor.h"
#include "quillon_matrix.h"

typedef int16_t fixed16_t;
typedef int32_t fixed32_t;
typedef int64_t fixed64_t;
typedef uint16_t ufixed16_t;
typedef uint32_t ufixed32_t;

// Room of a keypoint array and the most keypoints one capture gives.
constexpr int32_t kMaxKeyPoints = 180;
// Levels G0..G5 and their sharpened 32-bit companions L0..L5.
constexpr int32_t kPyramidLevels = 6;

// The keypoints of the 8-bit image (up to 180, in scan order) into
// keypoints, their number into *count.  flag is written 0.  False, with
// *count 0 and every work plane released, when memory runs out.  g_CMD_idx
// does not change the result.
bool Harris(const gIpImage* image, gCruxPoint* keypoints, int32_t* count, int32_t g_CMD_idx);

// The doubled, smoothed 16-bit base of an 8-bit image; none when memory runs
// out.
gIpImage* CreateInitSmoothLevel(const gIpImage* image);
// Bilinear enlargement of a 16-bit plane in eighths of a pixel (dst's size
// chosen by the caller); nothing for a source of fewer than 2 rows or columns.
void RescaleUp(const gIpImage* src, gIpImage* dst);
// dst(i, j) = src(2i, 2j); nothing for a source of fewer than 2 rows or columns.
void RescaleDown(const gIpImage* src, gIpImage* dst);
// Separable smoothing with kernel row k; src and dst may be one plane.
bool GaussianSmooth(gIpImage* src, gIpImage* dst, int32_t k);
// Smooths the base in place with kernel rows 1, 2 and 3.
bool GenerateGaussianPyramidSmasher(gIpImage* base);
// G0 = every second pixel of the base, Gk = Gk-1 smoothed with row k.
bool GenerateGaussianPyramid(const gIpImage* base, gIpImage** gauss_pyr);
// Lk = 10 Gk-1 - 9 Gk (k = 5..1), L0 = G0, as 32-bit planes.
void GenerateLOGPyramid(gIpImage** gauss_pyr, gIpImage** gauss_pyr2);

// Whether D_s at (x, y) exceeds t in magnitude and is at least (or at most)
// all 26 neighbours of the levels s - 1 .. s + 1.
bool JudgeIsLocalExtremum(gIpImage** gauss_pyr, int32_t x, int32_t y, int32_t s, int32_t t);
// Derivatives at four times their central-difference values; false when one
// leaves its limit.  H = {Hxx, Hyy, Hss, Hxy, Hys, Hxs}, dD = {dx, dy, ds}.
bool GainHessian(gIpImage** gauss_pyr, int32_t x, int32_t y, int32_t s, int16_t* H, int16_t* dD,
                 int32_t* v2);
// Solves H X = -dD (X in Q12); a component too large becomes 268435455.
bool GainXOffShift(const int16_t* H, const int16_t* dD, int32_t* X);
// 1 + the number of significant bits of |v| (1 for 0).
int32_t Gainbnum(int64_t v);
// Sub-pixel refinement of the candidate (x, y, s), moved in place; on
// success writes dx and dy of keypoint and the interval scale (Q16).
bool InterploationExtremum(gIpImage** gauss_pyr, gCruxPoint* keypoint, int32_t* sclOctv,
                           int32_t* x, int32_t* y, int32_t* s, int32_t octave);
// The scan over levels 1..3: adds keypoints after the first *count; false
// when memory runs out (keypoints written so far stay, *count says how many).
bool GainLocalExtrema(gCruxPoint* keypoints, gIpImage** gauss_pyr, gIpImage** gauss_pyr2,
                      int32_t* count, int32_t octave);
