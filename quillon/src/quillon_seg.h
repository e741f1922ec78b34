// Segmentation and binary morphology of the second algorithm: the fraction
// of a capture covered by fingerprint texture, the two smoothers it is built
// from, Sobel gradients, erosion and dilation of masks.
#pragma once

#include <stdint.h>

#include "quillon_matrix.h"

// Covered fraction of the 8-bit image in Q16 (65536 = the whole capture):
// pixels whose 15 x 15 mean Sobel energy of the 5 x 5-smoothed image reaches
// 30721.  0 for an image without pixels, one that is not 8-bit, or when
// memory runs out.
int32_t quillonfingerprintSeg(const gIpImage* image);
// The same, false when memory runs out (out then 0).
bool quillonfingerprintSegChecked(const gIpImage* image, int32_t* out);

// dst (16-bit) = src (8-bit) x 256 per pixel; rows are addressed with the low
// 8 bits of each plane's cols.
void quillonSegment(const gIpImage* src, gIpImage* dst);

// 5 x 5 binomial smoothing in place over a mirrored border of 2; false (data
// untouched) when the work array cannot be had.
bool quillonGB_segment(uint16_t* data, int32_t rows, int32_t cols);
// 15 x 15 box smoothing in place over a mirrored border of 7; false (data
// untouched) when the work array cannot be had.
bool segfilter(uint32_t* data, int32_t rows, int32_t cols);

// Horizontal (direction 0) or vertical (1) Sobel derivative of the 8-bit src
// into the int32 plane G of the same shape; false when the shapes or types
// differ or the work plane cannot be had.
bool Sobel(const gIpImage* src, gIpImage* G, int32_t direction);

// Binary erosion and dilation of 8-bit masks of one shape (0 unset, other
// values set; results 0 or 255), size_r rows by size_c columns.
void ErodeImage(const gIpImage* in, gIpImage* out, int32_t size_r, int32_t size_c);
void quillonImagDilate(const gIpImage* in, gIpImage* out, int32_t size_r, int32_t size_c);
