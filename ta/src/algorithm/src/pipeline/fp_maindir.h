// Main ridge direction of one window of a gradient pair.
#ifndef FP_PIPELINE_FP_MAINDIR_H
#define FP_PIPELINE_FP_MAINDIR_H

#include <cstdint>

// The direction a tensor without gradients gets: the second left singular
// vector of the zero matrix as the algorithm's SVD leaves it.
constexpr float kEmptyWindowDir[2] = {0.0f, 1.0f};

// Unit vector (e_x along the columns, e_y along the rows) along which the
// intensity of a rows x cols window changes least, from its horizontal (gx)
// and vertical (gy) gradients with rows `stride` elements apart: the singular
// vector of the smaller singular value of the window's structure tensor.
// Windows without rows or columns, windows whose tensor the SVD cannot
// decompose (no pool room, no convergence, sums that are not finite) and
// results that are not finite all give kEmptyWindowDir.
//
// The sums are double precision, each product single precision; in every row
// the first 4 * floor(cols / 4) columns go into four single-precision lanes
// (lane l takes the columns l modulo 4, across all rows), the others straight
// into the double sums; the lanes are added last as ((1 + 0) + 2) + 3 in
// single precision.
void mainDir(const float* gx, const float* gy, int32_t rows, int32_t cols, int32_t stride,
             float* result);

#endif  // FP_PIPELINE_FP_MAINDIR_H
