// Shared image kernels of the fingerprint algorithm: the reflect-101 border
// rule, Gaussian kernels and separable Gaussian filters (floating-point and
// fixed-point), centred border expansion, element-wise arithmetic, mean and
// deviation, and linear normalisation of a plane onto a value range.
//
// Planes are rows x cols samples stored row after row without padding. The
// routines that take two sizes named w and h only use their product. Integer
// results are rounded half away from zero and saturated to the output type.
// Working buffers come from the algorithm's memory pool and are released
// before a routine returns; when the pool cannot supply one, the routine
// returns without writing its output.
#pragma once

#include <cstdint>

// Reflect-101 image of position p in a line of len samples
// (..., 2, 1 | 0, 1, ..., len - 1 | len - 2, len - 3, ...). len >= 1.
int borderInter(int p, int len);

// Fills kernel[0 .. n - 1] with a normalised Gaussian of the given sigma; a
// sigma <= 0 is derived from n, and odd n up to 7 then take fixed binomial
// rows. Nothing is written for n < 1.
void getGaussKernel(float sigma, float* kernel, int n);

// Separable Gaussian blur with reflect-101 borders; dst may equal src.
// ksize 1 or sigma <= 1e-6 copies; an even or non-positive ksize is derived
// from sigma (about 6 sigma + 1, made odd).
void gaussFilter_8u(const uint8_t* src, int rows, int cols, uint8_t* dst, float sigma, int ksize);
// The same with the kernel quantised to 1/256 and integer arithmetic.
void gaussFilterFix_8u(const uint8_t* src, int rows, int cols, uint8_t* dst, float sigma,
                       int ksize);
// The single-precision filter on i16 planes, saturating to -32768 .. 32767.
void gaussFilter_16s(const int16_t* src, int rows, int cols, int16_t* dst, float sigma,
                     int ksize);

// Copy a rows x cols plane into the centre of a drows x dcols plane (top and
// left margins (drows - rows) >> 1 and (dcols - cols) >> 1) and fill every
// margin by reflect-101. The destination is at least as large as the source
// in both directions and does not overlap it.
void expandImage_8u(const uint8_t* src, int rows, int cols, uint8_t* dst, int drows, int dcols);
void expandImage_16(const int16_t* src, int rows, int cols, int16_t* dst, int drows, int dcols);
void expandImage_32f(const float* src, int rows, int cols, float* dst, int drows, int dcols);

// Compare-exchange of eight i16 lanes: a receives the lane-wise minimum and
// b the lane-wise maximum.
void vop(int16_t* a, int16_t* b);

// out[i] = a[i] - b[i] over w x h floats.
void subtract(const float* a, const float* b, float* out, int w, int h);
// out[i] = a[i] * b[i] over w x h floats.
void multiply(const float* a, const float* b, float* out, int w, int h);
// dst[i] = scale * src[i], u8 to f32.
void converto32(const uint8_t* src, int w, int h, float* dst, float scale);
// Transpose of a w x h float matrix: dst[i * w + j] = src[j * h + i].
void transpose_32f(const float* src, float* dst, int w, int h);

// Mean and population deviation of w x h samples, both as doubles.
void getMeanStd_32f(const float* src, int w, int h, double* mean, double* deviation);
// The same over i16 samples; returns the bits of the single-precision
// deviation.
int32_t getMeanStd_16s(const int16_t* src, int w, int h, double* mean, double* deviation);

// Linear map of the plane's [min, max] onto [lo, hi]; a flat plane becomes lo
// everywhere. dst may equal src.
void normallize(const uint8_t* src, int w, int h, uint8_t* dst, int lo, int hi);
void normallize_16(const int16_t* src, int w, int h, int16_t* dst, int lo, int hi);
// Float version, without rounding or clamping.
void normallize_32(const float* src, int w, int h, float* dst, int lo, int hi);

// Smallest and largest of w x h u8 samples.
void getMinMax(const uint8_t* src, int w, int h, int32_t* min, int32_t* max);
