// Math and image kernels of the swipe navigation.
//
// The navigation carries its own small approximations and kernels for 8-bit
// single-channel pictures (rows x cols bytes, row after row).  Their exact
// figures reach the navigation results (the library sine gives 0.99999934 at
// 90 degrees, so a rotated shift sum loses one unit), so each performs a
// fixed sequence of single-precision operations.  Temporary planes come from
// the algorithm pool; a kernel with a status return reports a null picture, an
// impossible size or a pool that cannot supply its scratch with -1 and then
// leaves its output untouched.
#ifndef FP_PIPELINE_FP_NAV_KERNELS_H
#define FP_PIPELINE_FP_NAV_KERNELS_H

#include <cstdint>

struct cv_navigation_info_t;

// ---- math ------------------------------------------------------------------

float na_sin(float x);
float na_cos(float x);
// Square root of x + 1e-6 (so about 0.001 for 0).
float na_sqrt(float x);
// x rounded half away from zero, as a float.
float na_round(float x);
float na_atan(float x);
// Angle of (x, y) in (-pi, pi]; 0 whenever |y| is below 1.1920929e-7, pi/2
// whenever |x| is.
float na_atan2(float y, float x);

// ---- conversions (halves away from zero, then saturation) -----------------

uint8_t cv_saturate_cast_s32u8(int32_t v);
int16_t cv_saturate_cast_s32s16(int32_t v);
int16_t cv_saturate_cast_f32s16(float v);
uint8_t cv_saturate_cast_f32u8(float v);
int32_t cv_saturate_cast_f32s32(float v);
int32_t cv_saturate_cast_f64s32(double v);

// ---- kernels ---------------------------------------------------------------

// Border codes of cv_borderInterpolate.
enum : int {
  kNavBorderReplicate = 0,
  kNavBorderReflect = 1,     // edge repeated
  kNavBorderReflect101 = 2,  // edge not repeated
  kNavBorderWrap = 3,
  kNavBorderConstant = 4,    // -1: the caller substitutes 0
};

// Index p mapped into 0..n-1 by the border code; an index already inside, or
// an unknown code, gives p.
int cv_borderInterpolate(int p, int n, int code);
// n Gaussian weights for x = i - (n - 1) / 2, normalised to sum 1.  A
// non-positive sigma gives the unit weight at the centre.  Returns 0.
int cv_getGaussKernel(float sigma, float* kernel, int n);
// Separable Gaussian with byte weights (rounded w x 256) and 32-bit sums;
// dst may be src.  Returns 0, or -1 (null picture, non-positive size, pool).
int cv_gaussFilter_u8c1(const uint8_t* src, uint8_t* dst, int rows, int cols, int n, float sigma,
                        int border);
// Mean over the n x n box at offsets -n/2 .. n-1-n/2.  dst may be src.
// Returns 1, or -1.
int cv_boxfilter_u8c1(const uint8_t* src, int rows, int cols, uint8_t* dst, int n, int border);
// 255 where the pixel exceeds the mean of its n x n box (reflect-101), else 0.
// Returns 1, or -1.
int cv_adaptivethreshold(const uint8_t* src, uint8_t* dst, int rows, int cols, int n);
// 0 at or below low, 255 above high, else the pixel.  Returns 1, or -1.
int cv_threshold(const uint8_t* src, uint8_t* dst, int rows, int cols, int low, int high);
// Linear stretch of the picture's range onto low..high; a constant picture
// becomes all low.  dst may be src.  Returns 1, or -1.
int cv_normallize(const uint8_t* src, int rows, int cols, uint8_t* dst, int low, int high);
int cv_normallize_16(const int16_t* src, int rows, int cols, int16_t* dst, int low, int high);
// One-dimensional median of odd width over n values, borders reflect-101
// (medfilter_1) or circular (medfilter_1_recu).  dst may be src.  Returns 1,
// or -1 (null buffer, negative n or width, even width, pool).
int medfilter_1(const int32_t* src, int32_t* dst, int n, int width);
int medfilter_1_recu(const int32_t* src, int32_t* dst, int n, int width);
// Ascending order of two ints for the median sort.
int med_cmp(const void* a, const void* b);
// Quarter turn in place of a cols x rows picture of `bpp`-byte pixels; rows
// and cols exchange.  Direction 0 clockwise, any other counter-clockwise.
// Returns 0, or -1 (null picture, non-positive size, pool).
int Rotation90_8U(uint8_t* picture, int cols, int rows, int direction, int bpp);
// Integer mean and variance of n ints; n = 0 gives 0 and 0.  Returns 1, or -1.
int meanStdData(const int32_t* v, int n, int32_t* mean, int32_t* variance);
// src centred in a larger dst, margins by reflection with the edge repeated.
// Returns 1, or -1.
int na_expandImage_8u(const uint8_t* src, int rows, int cols, uint8_t* dst, int new_rows,
                      int new_cols);

// Debug display hooks; they do nothing.
void matchinfo_imshow(const uint8_t* earlier, const uint8_t* later, int rows, int cols,
                      const cv_navigation_info_t* info);
void cimshow(const char* name, const uint8_t* picture, int rows, int cols);

#endif  // FP_PIPELINE_FP_NAV_KERNELS_H
