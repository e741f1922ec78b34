// Geometry of matching: affine estimation from keypoint pairs, the 3x3
// inverse, frame coverage under a transform, the overlap score of a warped
// probe against a reference's patch codes, and the pastes of a warped frame
// into a growing mosaic or coverage mask.
//
// A transform is 9 f32 in row-major order, [a, b, tx; c, d, ty; 0, 0, 1]; a
// point (x = column, y = row) maps through the first six entries only:
// x' = a x + b y + tx, y' = c x + d y + ty. A transform from a pair matcher
// maps positions of the probe into positions of the reference.
#ifndef FP_MATCH_FP_AFFINE_H
#define FP_MATCH_FP_AFFINE_H

#include <cstdint>

#include "fp_feature.h"
#include "fp_image.h"

// Most keypoint pairs the estimators take.
constexpr int FP_MAX_PAIRS = 25;

// Largest side, in pixels, of an image that a warp makes (the warped probe of
// the overlap score, a mosaic or a coverage mask): several times the largest
// sensor side, since mosaics legitimately outgrow the sensor. A transform
// whose warp would need more, or that is not finite, is refused.
constexpr int32_t FP_WARP_MAX_SIDE = 1024;

// Affine estimate over consistent triples of the pairs (A[k], B[k]),
// k < n <= 25, mapping A positions onto B positions. Writes the best
// transform into M (its first six entries only when a triple was accepted;
// the last row always becomes 0, 0, 1), one inlier flag per pair into flags
// (the caller zeroes them) and the inlier count into *count (0 when nothing
// was found). With n < 3 nothing but *count is written.
void getAffineMatSign(const fpKeypoint* A, const fpKeypoint* B, int n, float* M, int32_t* flags,
                      int len, int32_t* count);

// The same with the tighter side-length window (linear scale 0.95 to 1.05).
void getAffineMat_52x56(const fpKeypoint* A, const fpKeypoint* B, int n, float* M,
                        int32_t* flags, int len, int32_t* count);

// The older estimator: votes without the wrap at 345 degrees, every pair
// (the triple's own included) an inlier when its squared error is below 15,
// no minimum count and no early stop; no flags.
void getAffineMat(const fpKeypoint* A, const fpKeypoint* B, int n, float* M, int len,
                  int32_t* count);

// R = inverse of the 3x3 matrix M (all nine entries); a determinant below
// 1e-6 in magnitude is replaced by 1e6 as reciprocal. len is not used.
void matinv_3x3(const float* M, float* R, int len);

// rows x cols minus 16 times the number of grid points (every 4th row and
// column) of the frame whose image under T falls inside the frame.
int32_t add_insectnum(int32_t rows, int32_t cols, const float* T);

// Whether the first six entries of T are finite and the box that T makes of a
// rows x cols frame stays within FP_WARP_MAX_SIDE on each side.
bool warpTransformUsable(const float* T, int32_t rows, int32_t cols);

// Dissimilarity of the probe's ridge image I, warped by M into the
// reference's coordinates, against the reference's grid patch codes: the mean
// fraction of differing code bits over the compared cells (0 identical, about
// 0.5 unrelated), with the number of compared cells in *overlap. Answers the
// neutral 0.5 without writing *overlap when the overlap is too small to judge,
// I has fewer than 15 rows, or M cannot be warped (see warpTransformUsable,
// or no room in the pool). len is not used.
float similar_score(const fpImage* I, const float* M, int len, const fpStoredFeature* R,
                    int32_t* overlap);

// As similar_score, but *share receives the fraction of the reference frame's
// positions that fall on ridge or valley pixels of the warped image.
float similar_score2(const fpImage* I, const float* M, int len, const fpStoredFeature* R,
                     float* share);

// As similar_score with the inverse transform given by the caller.
float similar_score_inv(const fpImage* I, const float* M, const float* Minv, int len,
                        const fpStoredFeature* R, int32_t* overlap);

// Pastes the rows x cols source pixels S, warped by T, into the mosaic *buf of
// *mrows x *mcols pixels whose origin lies at (*xoff, *yoff) in mosaic
// coordinates. The mosaic grows to hold the warped frame (to the left and top
// as well, which moves the offsets); *buf is replaced by the new block (the
// old one is freed). Returns rows x cols minus the number of pasted pixels that
// landed on non-zero mosaic pixels, or -1 when T is not finite, the mosaic
// would outgrow FP_WARP_MAX_SIDE or the pool has no room: then nothing
// changes. len is not used.
int32_t affinewarp2(const uint8_t* S, int32_t rows, int32_t cols, uint8_t** buf, int32_t* mrows,
                    int32_t* mcols, const float* T, int len, int32_t* xoff, int32_t* yoff);

// Coverage paste of a rows x cols frame warped by T into the mask *buf, as
// affinewarp2 but truncating instead of rounding: a covered pixel that was
// zero takes label, one that was non-zero becomes 255 and counts as overlap.
// Returns rows x cols minus the overlaps, or -1 as affinewarp2.
int32_t addpixwarp2(int32_t rows, int32_t cols, uint8_t** buf, int32_t* mrows, int32_t* mcols,
                    const float* T, int len, int32_t* xoff, int32_t* yoff, uint8_t label);

// A second entry of the coverage paste, with the same behaviour.
int32_t addpixwarp(int32_t rows, int32_t cols, uint8_t** buf, int32_t* mrows, int32_t* mcols,
                   const float* T, int len, int32_t* xoff, int32_t* yoff, uint8_t label);

#endif  // FP_MATCH_FP_AFFINE_H
