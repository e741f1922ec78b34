// Keypoint descriptors and their binary codes.
//
// Each candidate keypoint gets a 4 x 4 x 8 gradient-orientation histogram
// (128 floats, relative to its orientation) and a band descriptor of five box
// differences in each of 4 x 4 cells of a rotated 32 x 32 sample patch (80
// floats). The matchers compare their bit codes by Hamming distance: the
// descriptor code sets the values above their group's median, the band code
// the values at or below zero. The patch code samples the binarised ridge
// image on an 8 x 8 grid around a point.
//
// Bit t of a code is bit (t & 7) of byte (t >> 3).
#ifndef FP_MATCH_FP_DESCRIPTOR_H
#define FP_MATCH_FP_DESCRIPTOR_H

#include <cstdint>

#include "fp_image.h"
#include "fp_sift.h"

constexpr int FP_DESC_LEN = 128;       // floats of a gradient descriptor
constexpr int FP_BAND_LEN = 80;        // floats of a band descriptor
constexpr int FP_CODE_BYTES = 16;      // descriptor code
constexpr int FP_BAND_CODE_BYTES = 10; // band code
constexpr int FP_PATCH_CODE_BYTES = 8; // patch code

// Gradient descriptors of the first count candidates of the list into desc
// (candidate m at float 128 m). gauss holds the twelve Gaussian records
// (octave o, layer l at 6o + l), grad_mag and grad_ori the six gradient
// records (3o + l - 1) with orientations in units of 45 degrees (0..8).
// Returns 1, or -1 when the work buffer could not be had from the pool.
int calcDescriptorsExPre(const fpPlane* gauss, const fpSiftPointList* list, float* desc, int count,
                         int len, const fpPlane* grad_mag, const fpPlane* grad_ori);

// Window radius of a gradient descriptor of scale s.
int descriptorRadius(float s);

// One gradient descriptor at (r, c) of the plane's octave, orientation angle
// in degrees, scale s, d x d spatial and n orientation bins (4 and 8). work
// holds work_floats floats, at least eight arrays of (2 radius + 1)^2 rounded
// up to a multiple of 4 plus the histogram, which is cleared here. Returns
// 1, or 0 when the window does not fit the work buffer: the descriptor is
// then left as it was.
int calcSiftDescriptorsExPreSize(const fpPlane* gauss, int r, int c, float angle, float s, int d,
                                 int n, float* desc, float* work, int64_t work_floats, int len,
                                 const fpPlane* grad_mag, const fpPlane* grad_ori);

// Older descriptor paths; nothing on the extraction path calls them. Both
// return 1, or 0 when the window does not fit the work buffer.
//
// calcSiftDescriptorsExPre: the working descriptor with all eight corners
// of each sample's trilinear cell and the orientation bin reduced by n.
int calcSiftDescriptorsExPre(const fpPlane* gauss, int r, int c, float angle, float s, int d,
                             int n, float* desc, float* work, int64_t work_floats, int len,
                             const fpPlane* grad_mag, const fpPlane* grad_ori);
// calcSiftDescriptorsEx: gradients of every sample from the Gaussian plane,
// eight corners, weights and angles by the vector routines. work holds
// eight arrays of (2 radius + 1)^2 floats and the histogram.
int calcSiftDescriptorsEx(const fpPlane* gauss, int r, int c, float angle, float s, int d, int n,
                          float* desc, float* work, int64_t work_floats, int len);
// Descriptors of the first count candidates by calcSiftDescriptorsEx.
// Returns 1, or -1 when the work buffer could not be had from the pool.
int calcDescriptorsEx(const fpPlane* gauss, const fpSiftPointList* list, float* desc, int count,
                      int len);

// Band descriptors of the first count candidates into band (candidate m at
// float 80 m). Returns 1, or -1 when the work buffer could not be had.
int calcDescriptorusbEx(const fpPlane* gauss, const fpSiftPointList* list, float* band, int count);

// One band descriptor at (r, c), orientation angle in degrees, half patch
// size R = 16, d = 4 cells per side, 5 values per cell. work holds 4 R^2
// floats.
void calcUsbDescriptorsEx(const fpPlane* gauss, int r, int c, float angle, int R, int d, int k,
                          float* band, float* work, int len);

// Descriptor code: bit t set when v[t] exceeds the median (the value of rank
// g / 2) of its group of g = len / g_quan_num values.
void median_quantizationLocal(const float* v, int len, uint8_t* code, int code_len);

// Band code: the cells reordered (edge cells first, then corners and inner
// cells), bit t set when reordered value t is at most 0.
void usb_quantization(const float* v, int len, uint8_t* code, int code_len);

// Patch code at (r, c): byte k holds bit 7 of the pixels (y, c - 7 + 2u),
// u = 0..7, of the k-th row y = r - 7, r - 5, ..., r + 7 that lies inside the
// image; pixels outside give 0 bits, rows outside give no byte.
void sample_quantization(const fpImage* image, int r, int c, uint8_t* code, int code_len);

#endif  // FP_MATCH_FP_DESCRIPTOR_H
