// Separable smoothing of 16-bit planes: a row filter, a ring buffer of
// filtered rows and a symmetric column filter over mirrored borders, with
// integer Q16 kernels from a fixed table.
//
// Each output pixel is the truncated Q16 weighted sum along the row followed
// by the truncated Q16 weighted sum along the column, both over the plane
// mirrored without repeating the edge pixel (... 2 1 | 0 1 2 ...).
#pragma once

#include <stdint.h>

#include "quillon_matrix.h"

// Type codes of the engine (not gIpImage's element sizes): depth in bits
// 0..2 (0 8-bit unsigned, 2 16-bit unsigned, 4 32-bit signed), channels - 1
// in bits 3..11.
constexpr int32_t MAGIC_VAL = 0x42FF0000;
constexpr int32_t MAGIC_MASK = -65536;
constexpr int32_t TYPE_MASK = 4095;
constexpr int32_t DEPTH_MASK = 7;
constexpr int32_t AUTO_STEP = 0;
constexpr int32_t CONTINUOUS_FLAG = 16384;
constexpr int32_t SUBMATRIX_FLAG = 32768;

enum {
  BORDER_CONSTANT = 0,
  BORDER_REPLICATE = 1,
  BORDER_REFLECT = 2,
  BORDER_WRAP = 3,
  BORDER_REFLECT_101 = 4,
  BORDER_REFLECT101 = 4,
  BORDER_DEFAULT = 4,
  BORDER_TRANSPARENT = 5,
  BORDER_ISOLATED = 16,
};

enum {
  KERNEL_GENERAL = 0,
  KERNEL_SYMMETRICAL = 1,
  KERNEL_ASYMMETRICAL = 2,
  KERNEL_SMOOTH = 4,
  KERNEL_INTEGER = 8,
};

struct Point {
  int32_t x, y;
};
struct Rect {
  int32_t x, y, width, height;
};
Point point(int32_t x, int32_t y);
Rect rect(int32_t x, int32_t y, int32_t width, int32_t height);

struct BaseRowFilter {
  int32_t ksize;
  int32_t anchor;
  gIpImage kernel;  // 1 column of int32 taps; the filter owns the data
  int32_t symmetryType;
};

struct BaseColumnFilter {
  int32_t ksize;
  int32_t anchor;
  gIpImage kernel;  // 1 column of int32 taps; the filter owns the data
  int32_t delta;    // added to every column sum
  int32_t bits;     // right shift of the column sum
  int32_t symmetryType;
};

struct FilterEngine {
  int32_t srcType, dstType, bufType;
  CvSize ksize;  // row filter length, column filter length
  Point anchor;
  int32_t rowBorderType, columnBorderType;
  int32_t borderElemSize;  // unit of borderTab
  int32_t* borderTab;      // source offsets of the left and right border elements
  int32_t maxWidth;
  CvSize wholeSize;
  CvRect roi;
  int32_t bufLen;   // rows of the ring buffer
  uint8_t** rows;   // row pointers handed to the column filter
  uint8_t* srcRow;  // one source row with its borders
  uint8_t* ringBuf;
  int32_t bufStep;
  int32_t startY, startY0, endY;
  int32_t rowCount;
  int32_t dstY;
  int32_t dx1, dx2;
  BaseRowFilter* rowFilter;
  BaseColumnFilter* columnFilter;
};

// Kernel rows: entry 0 the length n, entries 1..n the Q16 taps.
extern const int32_t gaussian_kernel_tab0[8][30];

// Smooths the 16-bit plane src into dst (which may be src) with kernel row k
// in both directions; dst takes src's width, height and step.  False, with
// nothing done, for a missing plane, a plane without elements or with fewer
// bytes than its shape, a destination with less room than the source, or k
// outside 0..7; false also when memory runs out.  Both planes have dataType
// 2 again whatever happens.  size does not choose the kernel.
bool quillonGB(gIpImage* src, gIpImage* dst, CvSize size, int32_t k);
// The 3-tap box (row 6) and the 5-tap smoothing (row 7); kernel is unused.
bool quillonf2D(gIpImage* src, gIpImage* dst, const gIpImage* kernel);
bool quillonFI(gIpImage* src, gIpImage* dst, const gIpImage* kernel);

// The engine of one quillonGB call; none when memory runs out.
FilterEngine* createGaussianFilter(int32_t srcType, int32_t dstType, CvSize size, int32_t k);
// Table row k as a plane of 1 column and n rows of int32; none on failure.
gIpImage* getGaussianKernel(int32_t k, int32_t ktype);
// Takes over both kernels' data blocks (the records stay the caller's).
FilterEngine* createSeparableLinearFilter(int32_t srcType, int32_t dstType, gIpImage* rowKernel,
                                          gIpImage* columnKernel, Point anchor, int32_t delta);
BaseRowFilter* getLinearRowFilter(int32_t srcType, int32_t bufType, const gIpImage* kernel,
                                  int32_t anchor, int32_t symmetryType);
BaseColumnFilter* getLinearColumnFilter(int32_t bufType, int32_t dstType, const gIpImage* kernel,
                                        int32_t anchor, int32_t symmetryType, int32_t delta,
                                        int32_t bits);
FilterEngine* init(BaseRowFilter* rowFilter, BaseColumnFilter* columnFilter, int32_t srcType,
                   int32_t dstType, int32_t bufType, int32_t rowBorderType,
                   int32_t columnBorderType);
// Prepares the engine for roi of a wholeSize plane; returns the first source
// row needed, or -1 when memory runs out.
int32_t start_opencv(FilterEngine* engine, CvSize wholeSize, CvRect roi, int32_t maxBufRows);
// Filters the whole src into dst; false when memory runs out.
bool apply(FilterEngine* engine, const gIpImage* src, gIpImage* dst);
// Feeds count source rows; returns the number of destination rows produced.
int32_t proceed(FilterEngine* engine, const uint8_t* src, int32_t srcStep, int32_t count,
                uint8_t* dst, int32_t dstStep);
void rowFilterOperator(FilterEngine* engine, const uint8_t* src, uint8_t* dst, int32_t width,
                       int32_t channels);
void columnFilterOperator(FilterEngine* engine, const uint8_t** src, uint8_t* dst,
                          int32_t dstStep, int32_t count, int32_t width);
// Position inside 0 .. len - 1 of p under the border rule; -1 for
// BORDER_CONSTANT, other unknown rules or an empty line.
int32_t borderInterpolate(int32_t p, int32_t len, int32_t borderType);
// Releases the engine with both filters, their kernels and its buffers.
void releaseFilterEngine(FilterEngine* engine);
