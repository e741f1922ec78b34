// The matrix record of the second algorithm and its affine transforms.
//
// Every image, plane, table and transform is a gIpImage.  An affine matrix
// is a 3 x 3 int32 gIpImage (dataType 4), elements m0..m8 row after row: a
// pixel point (x, y) maps to ((m0 x + m1 y + m2) / 256, (m3 x + m4 y + m5) /
// 256); m0, m1, m3, m4 are Q8, m2 and m5 in 1/256 pixel, m6 = m7 = 0 and m8
// the plain integer 1 (treated as 256 while matrices are multiplied).
#pragma once

#include <stdint.h>

#include "quillon_sort.h"

struct gIpImage {
  int32_t cols;      // elements per row
  int32_t rows;
  int32_t step;      // bytes per row, cols x dataType
  int32_t dataSize;  // bytes of data, rows x cols x dataType
  int32_t dataType;  // bytes per element: 1, 2, 4 or 8
  uint8_t* data;     // dataSize bytes, owned by the record
};

struct fpCoordinate_fixed_t {
  fFixedType_t x;
  fFixedType_t y;
};

struct CvRect {
  int32_t x, y, width, height;
};
struct CvPoint {
  int32_t x, y;
};
struct CvSize {
  int32_t width, height;
};
struct CvSlice {
  int32_t start_index, end_index;
};
CvRect cvRect(int32_t x, int32_t y, int32_t width, int32_t height);
CvPoint cvPoint(int32_t x, int32_t y);
CvSize cvSize(int32_t width, int32_t height);
CvSlice cvSlice(int32_t start_index, int32_t end_index);

// A new record of column x row elements of dataType bytes with an
// uninitialised data block; none for a negative shape, a size that does not
// fit int32, or when the heap is exhausted.
gIpImage* mallocMatData(int32_t column, int32_t row, uint8_t dataType);
// Sets cols, rows, dataType, step and dataSize; allocates nothing.
void SetMatDataSize(gIpImage* matrix, int32_t cols, int32_t rows, int32_t datatype);
// An 8-bit cols x rows record filled from img; none on failure.
gIpImage* generateImage(const uint8_t* img, int32_t cols, int32_t rows);
// Frees the data block and the record (null is ignored).
void freeMatData(gIpImage* matrix);
// Frees *matrix and sets it to none; does nothing for a missing pointer.
void IpImageFree(gIpImage** matrix);
// Makes dst an element-for-element copy of src, replacing dst's block when
// its type or size differs.  False (dst unchanged) when a new block cannot
// be had; nothing happens for a missing record.
bool CopyMatData(const gIpImage* src, gIpImage* dst);
// Bilinear resize of the 8-bit src into the 8-bit dst (dst's cols and rows
// give the size); nothing for a source of fewer than 2 rows or columns or an
// empty destination.
void matResize(const gIpImage* src, gIpImage* dst);
// Truncated mean of the elements of a dataType 1 or 2 matrix, low 8 bits; 0
// for other types and for a matrix without elements.
uint8_t GaiMatDataMean(const gIpImage* src);
// a / b truncated, low 32 bits; 0x7FFFFFFF when b is 0.
int32_t S32div(int64_t a, int64_t b);

// Rows 0 and 1 (a[0..5]) of the transform carrying s[i] to t[i], points in
// 1/256 pixel; a[6..8] are not written.  Collinear source points give
// 0x1FFFFFFF coefficients.
void GainAffineMatrix(int32_t* a, const fpCoordinate_fixed_t* s, const fpCoordinate_fixed_t* t);
// D = A x B (B applied first); nothing when a matrix is missing.
void quillonGEMMED_fixed(gIpImage* A, gIpImage* B, gIpImage* D);
// dst = inverse of src; nothing when a matrix is missing.
void AffineMatrixInvert_fixed(const gIpImage* src, gIpImage* dst);
// Fills dstrows x dstcols pixels of the 8-bit dst by bilinear sampling of
// src at the inverse image of each pixel; samples outside the source take
// dst's first pixel.
void WarpAffine(const gIpImage* src, gIpImage* dst, const gIpImage* honoM, int32_t srcrows,
                int32_t srccol, int32_t dstrows, int32_t dstcols);
// Maps the point x = {x, y} through p_m into y, rounded to whole units.
void quillonAffineTransform(const int32_t* x, int32_t* y, const gIpImage* p_m);
// 1 when both squared scale factors of the transform lie in 164..400 (Q8),
// else 0.
int32_t quillonWas_fitTrans(const gIpImage* p_m);
