// Keypoint matching of two patches through their binary descriptors, and
// the affine fit to the matched pairs by exhaustive search over triples.
#pragma once

#include <stdint.h>

#include "quillon_matrix.h"
#include "quillon_patch.h"
#include "quillon_sort.h"

// Popcounts of the byte values.
extern const int32_t table[256];

// Places of the candidate lists and pairs of a matcher's result.
constexpr int32_t kMatchPlaces = 22;

// Sum of the popcounts of a[k] XOR b[k] over k < dim; 0 when dim < 1.
int32_t hammingDistance(const int32_t* a, const int32_t* b, int32_t dim);

// Registration's matcher: map (one place per keypoint of f1) receives the
// index of its partner in f2 or -1; at most matchnum + 1 pairs remain.
void quillonCastKeyPointMatch1(const gTemplate* f1, const gTemplate* f2, int32_t matchnum,
                               int32_t* map);
// Recognition's matcher: the forward pairs {f1 index, f2 index} go into
// map_lhs (22 pairs, which the caller clears), the reverse pairs into row
// temp_num of map_tt (rows of 2 x (matchnum + 1) values; pairs never filled
// are (-1, -1)).  matchnum is 20 for every caller; the reverse direction
// keeps at most 21 pairs whatever it is.
void quillonCastKeyPointMatch2(const gTemplate* f1, const gTemplate* f2, int32_t matchnum,
                               int32_t* map_tt, int32_t temp_num, int32_t* map_lhs);

// The transform (3 x 3 int32, Q8 coefficients, translation in point units)
// carrying most of the n points p1 onto p2 within 2.5 pixels; inliers (an
// 8-bit plane of at least n places) marks them, *error their mean squared
// distance.  With no acceptable triple: the zero transform (last row 0, 0,
// 1), error 1638400 and the mask left as the caller gave it.  False, with
// nothing written, when memory runs out or an argument is missing.
bool findAffineMatrix1(const fpCoordinate_fixed_t* p1, const fpCoordinate_fixed_t* p2, int32_t n,
                       gIpImage* H, gIpImage* inliers, int32_t* error);
// The same search over triples whose orientation turns (srcOri - dstOri)
// agree within half a radian and whose transform is close to a rotation
// with scale, needing at least 5 inliers.
bool findAffineMatrix2(const fpCoordinate_fixed_t* p1, const fpCoordinate_fixed_t* p2,
                       const int32_t* srcOri, const int32_t* dstOri, int32_t n, gIpImage* H,
                       gIpImage* inliers, int32_t* error);
