// Median filters of signed 16-bit single-channel frames with 3 x 3 and 5 x 5
// windows and replicated borders, over the whole frame or only at the pixels
// a byte mask selects. Samples are compared as signed values; the result of
// a window is its exact median (5th smallest of 9, 13th smallest of 25).
#pragma once

#include <cstdint>

// Kernels: src and dst must be distinct; nothing is written for rows < 1.
void medianFilter_3x3_s16c1(const int16_t* src, int16_t* dst, int rows, int cols);
void medianFilter_5x5_s16c1(const int16_t* src, int16_t* dst, int rows, int cols);
// Masked kernels: only pixels whose mask byte is non-zero are written, each
// with the median of src around it.
void medianFilter_3x3_s16c1_mask(const int16_t* src, int16_t* dst, int rows, int cols,
                                 const uint8_t* mask);
void medianFilter_5x5_s16c1_mask(const int16_t* src, int16_t* dst, int rows, int cols,
                                 const uint8_t* mask);

// Median filter with window k (an even k acts as k + 1; k other than 3 and 5
// copies). src may equal dst. Returns 1, or -1 for null frames, sizes below
// 1, a negative k, or a temporary frame the pool cannot supply (nothing
// written then).
int32_t cv_medianFilter_s16c1(const int16_t* src, int16_t* dst, int rows, int cols, int k);
// dst becomes a copy of src in which every pixel selected by mask takes its
// window median. The sixth argument is not used. Also -1 for a null mask.
int32_t cv_medianFilter_s16c1_mask(const int16_t* src, int16_t* dst, int rows, int cols, int k,
                                   int32_t unused, const uint8_t* mask);
