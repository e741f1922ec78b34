// Integral images, the float Gaussian blur of the scale space, Laplacians
// with n-tap Sobel kernels, and a 4-connected flood fill.
//
// Planes are rows x cols samples stored row after row without padding, f32
// unless stated. Scratch planes come from the algorithm's memory pool; when
// the pool cannot supply them, a routine returns without writing.
#pragma once

#include <cstdint>

// Precomputed Gaussian sets, selected by index 0 .. 5: window sizes, their
// normalised kernels and the reflect-101 column tables of a 144-sample row
// (the left part, then the right part).
constexpr int kGaussSets = 6;
extern const int32_t g_windowSize[kGaussSets];
extern const float* const g_gaussFilter[kGaussSets];
extern const uint8_t* const g_col_tab[kGaussSets];
// Row length the precomputed column tables were made for.
constexpr int kGaussColTabLength = 144;

// Inclusive integral image: dst(y, x) = sum of src(0 .. y, 0 .. x), in
// wrapping unsigned 32-bit arithmetic. Nothing is written for cols < 1 or
// rows < 1.
void integralImage(const uint8_t* src, uint32_t* dst, int rows, int cols);
// The same in single precision: a running row sum plus the value above.
void integralImage_f(const float* src, float* dst, int rows, int cols);

// Separable Gaussian blur with reflect-101 borders. index 0 .. 5 selects a
// precomputed set (n and sigma are then not used); any other index uses a
// kernel of n taps from sigma (n 1 or sigma <= 1e-6 copies; n <= 0 or even
// becomes about 8 sigma + 1, made odd). src may equal dst.
void gaussFilter_32f(const float* src, int rows, int cols, float* dst, float sigma, int n,
                     uint32_t index);

// dst = scale (d2/dy2 + d2/dx2) with the n-tap Sobel kernels, computed as two
// separable passes. n must be odd (an even or non-positive n writes nothing).
// src may equal dst.
void laplacian(const float* src, int rows, int cols, float* dst, int n, int32_t scale);
// The same with float kernels and a float scale.
void laplacianf(const float* src, int rows, int cols, float* dst, int n, float scale);
// The same Laplacian as one n x n correlation, then scaled.
void laplacian_filter2d(const float* src, int rows, int cols, float* dst, int n, int32_t scale);

// 4-connected fill from the seed (x, y): pixels whose value v satisfies
// ref - lo <= v <= ref + up become newval. The seed itself need not qualify.
// Nothing happens for a seed outside the image; the fill stops where its
// stack cannot grow.
void floodFill(uint8_t* img, int rows, int cols, int32_t ref, int x, int y, uint8_t newval,
               int32_t lo, int32_t up);
