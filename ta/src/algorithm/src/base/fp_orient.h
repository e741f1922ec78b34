// Ridge orientation and orientation-steered enhancement of 8-bit fingerprint
// images, and the Sobel kernel generator of the Laplacian.
//
// Images are rows x cols bytes stored row after row. Gradient tensor planes
// are rows x cols signed 32-bit integers. Orientation maps hold one byte per
// pixel: the ridge direction in degrees 0 .. 179, measured from the +x axis
// (columns to the right) towards +y (rows downwards), 90 for a vertical
// ridge. Scratch planes come from the algorithm's memory pool; when the pool
// cannot supply them, a routine returns without writing its output.
#pragma once

#include <cstdint>

// Largest orientation the direction tables accept.
constexpr int kMaxOrientation = 180;

// Quantised direction (one of twelve 15-degree steps) of each orientation
// 0 .. 180: entry o = ((o + 7) / 15) mod 12.
extern const int32_t gaborindex[kMaxOrientation + 1];
// The direction perpendicular to gaborindex[o]: (gaborindex[o] + 6) mod 12.
extern const int32_t gaborindex_12[kMaxOrientation + 1];
// Sampling line of each of the twelve directions: seven (dx, dy) offsets,
// tap 3 always (0, 0).
extern const int32_t g_DDSite[12][7][2];

// Gradient tensor of every interior pixel from 3 x 3 Sobel gradients:
// P = 2 gx gy, Q = gx^2 - gy^2. The one-pixel frame of P and Q is not
// written. Nothing is written unless src, P and Q are non-null, cols >= 1 and
// rows >= 3 (and nothing when cols < 3).
void sobelOrient3x3(const uint8_t* src, int32_t* P, int32_t* Q, int rows, int cols);

// Ridge orientation (0 .. 179) of a window whose tensor sums are SP and SQ:
// half the angle of the averaged gradient, turned by 90 degrees. Both sums 0
// give 135.
int orientOfWindow(int32_t SP, int32_t SQ);

// Orientation map of a half-size image over (2 radius + 1)^2 windows of the
// gradient tensor, zero outside the image. Each value is written to the 2 x 2
// block (2y, 2x) .. (2y + 1, 2x + 1) of dst, whose rows are dstride bytes
// long (dst holds 2 rows rows of at least 2 cols bytes). Nothing is written
// unless src and dst are non-null and rows, cols, drows, dstride and radius
// are at least 1.
void getOrientMapEx(const uint8_t* src, int rows, int cols, uint8_t* dst, int drows, int dstride,
                    int radius);

// The same map, with each window cut to the interior of the tensor planes.
// Nothing is written when rows < 1.
void getOrientMapCv(const uint8_t* src, int cols, int rows, uint8_t* dst, int dstride, int drows,
                    int radius);

// Enhancement in place: smoothing along the ridge direction of map, then a
// ridge-profile filter across it. Taps outside the image are skipped.
// Orientations above 180 are read as 180.
void gaborEx(uint8_t* img, int cols, int rows, const uint8_t* map);
// The same result, computed with a bounds test per tap.
void gabor(uint8_t* img, int cols, int rows, const uint8_t* map);

// n-tap Sobel kernels: kx of derivative order 2 and ky of order 0 (binomial
// smoothing). Nothing is written for n < 1.
void getSobelKernels(int32_t* kx, int32_t* ky, int n);
void getSobelKernelsf(float* kx, float* ky, int n);
