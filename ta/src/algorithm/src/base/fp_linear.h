// Plain filters on raw pixel planes: colour to grey, 2-D and 1-D correlation
// with float kernels, central differences, weighted sums, box filters, a
// constant-border expansion, the half-size reduction before orientation
// estimation, nearest and bilinear resizing and the box-window ridge
// orientation map.
//
// Planes are rows x cols samples stored row after row without padding; sizes
// are passed rows first unless a routine says otherwise. A kernel of n taps
// is anchored at tap n >> 1. Scratch buffers come from the algorithm's memory
// pool; when the pool cannot supply them, a routine returns without writing.
#pragma once

#include <cstdint>

// Grey value of rows x cols pixels of three bytes b0, b1, b2:
// 0.299 b0 + 0.587 b1 + 0.114 b2 in double, truncated.
void color2gray(const uint8_t* src, int rows, int cols, uint8_t* dst);

// Dot product b[0] a[0] + b[1] a[1] + ... in order; 0 when n < 1.
float multiply_kernel(const float* a, const float* b, int n);

// 2-D correlation with a krows x kcols kernel anchored at (krows >> 1,
// kcols >> 1), reflect-101 borders. src may equal dst.
void filter_2d(const float* src, int rows, int cols, float* dst, const float* kernel, int krows,
               int kcols);

// Horizontal central difference src(y, x + 1) - src(y, x - 1); the first and
// last column become 0.
void filter_1x3(const float* src, int rows, int cols, float* dst);
// Vertical central difference src(y + 1, x) - src(y - 1, x); the first and
// last row become 0.
void filter_3x1(const float* src, int rows, int cols, float* dst);

// 1-D correlation with an n-tap kernel along the columns (yd) or the rows
// (xd), reflect-101 borders. src and dst are distinct.
void filter_yd(const float* src, int rows, int cols, float* dst, const float* kernel, int n);
void filter_xd(const float* src, int rows, int cols, float* dst, const float* kernel, int n);

// dst = gamma + beta b + alpha a, in double, rounded to float.
void addWeights(const float* a, int rows, int cols, double alpha, const float* b, double beta,
                double gamma, float* dst);

// Direction index 0 .. 11 of an angle in degrees (15-degree steps, 0 around
// the horizontal).
int DDIndex(int d);

// Half-size reduction with 1-2-1 binomial smoothing; the border rows and
// columns are copied from the source. Sizes are columns first; defined for
// step 2, even source sizes and destination sizes of half the source.
void zoomImage(const uint8_t* src, int scols, int srows, uint8_t* dst, int dcols, int drows,
               int step);

// Resizing, top-left aligned, mode 0 nearest and 1 bilinear (other modes
// write nothing). The integer versions truncate the bilinear value.
void resize_u8(const uint8_t* src, int srows, int scols, uint8_t* dst, int drows, int dcols,
               int mode);
void resize_u16(const uint16_t* src, int srows, int scols, uint16_t* dst, int drows, int dcols,
                int mode);
void resize_f32(const float* src, int srows, int scols, float* dst, int drows, int dcols,
                int mode);

// Index table of left + len + right entries for positions -left .. len +
// right - 1: reflect-101 for borders shorter than the line. Nothing is
// written when len < 1, left or right is negative, or the table is empty.
void borderInterplate(int len, int left, int right, int32_t* table);

// Mean over k x k windows anchored at (k >> 1, k >> 1), reflect-101 borders.
// The horizontal running sum is truncated to an integer after every step.
// src may equal dst.
void boxfilter_32fc1(const float* src, int rows, int cols, float* dst, int k);

// Sum (not mean) over (2 radius + 1)^2 windows, zero outside the plane, in
// wrapping 32-bit arithmetic. src may equal dst.
void meanboxfilter(const int32_t* src, int rows, int cols, int32_t* dst, int radius);

// Ridge orientation map of a half-size image (rows x cols, sizes columns
// first) from tensor sums over (2 radius + 1)^2 windows. Each value goes to
// the 2 x 2 block (2y, 2x) .. (2y + 1, 2x + 1) of the full-size map dst,
// whose rows are dstride bytes long; drows is not used.
void getOrientMap_BOX(const uint8_t* src, int cols, int rows, uint8_t* dst, int dstride, int drows,
                      int radius);

// Centred copy of a rows x cols plane inside a constant border of fill
// samples, into nrows x ncols (at least as large as the source); the margin
// before the image is (size difference) >> 1. The third-last argument is
// not used.
void expandImage_16Ex(const uint16_t* src, int rows, int cols, uint16_t* dst, int nrows, int ncols,
                      int32_t unused, uint16_t fill);
