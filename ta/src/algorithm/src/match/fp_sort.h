// Sorting, selection and resampling helpers of the matching engine.
//
// `cv_qsort` is the engine's own in-place quicksort. It is not stable, and
// the comparators the engine gives it never answer 0, so which of several
// equal elements ends up first follows from its fixed procedure; callers rely
// on that order (for instance which candidates survive a cut), so it must not
// be replaced by another sort.
#ifndef FP_MATCH_FP_SORT_H
#define FP_MATCH_FP_SORT_H

#include <cstddef>
#include <cstdint>

#include "fp_sift_point.h"

// Comparator: a positive value when a must follow b.
using fpCompareFn = int (*)(const void* a, const void* b);

// Sorts `num` elements of `width` bytes at `base` in place. Allocates nothing.
void cv_qsort(void* base, size_t num, size_t width, fpCompareFn cmp);

// Comparator over fpSiftPoint: -1 when a's response is less than b's,
// otherwise 1 (also for equal values); ascending response.
int kpt_compare(const void* a, const void* b);

// Partition step of the selection over a[lo..hi] with pivot a[hi]; returns the
// pivot's final index, or -1 for a null array.
int partition(float* a, int lo, int hi);

// The value of rank n/2 (0-based, ascending) of a[0..n-1], which is reordered;
// -1.0 when n < 1 or the array is null.
float getMidIndex(float* a, int n);

// Bilinear resize of a float plane (source sc columns x sr rows into dc x dr).
// Its tables come from the memory pool; nothing is written when the pool has
// no room for them.
void resize32Ex(const float* src, int sc, int sr, float* dst, int dc, int dr);

// Row worker of resize32Ex. Column table: dc pairs {i32 source column, f32
// fraction}; row table: dr pairs {i32 source row, f32 fraction}; two row
// buffers of dc floats.
void resizeBilinear32(const float* src, int sc, int sr, float* dst, int dc, int dr, int xmax,
                      const void* xtab, const void* ytab, float* row0, float* row1);

#endif  // FP_MATCH_FP_SORT_H
