// Scale space of the feature extraction: float planes, the candidate list,
// the difference-of-Gaussian and gradient planes, extremum search with
// sub-pixel refinement, and the pruning of the candidate list. The Gaussian
// planes themselves are built by fp_pyramid.
//
// Every plane is a float plane of one octave: octave 0 has the input's size,
// octave 1 half of it (halves rounded down). Per octave there are six
// Gaussian planes G0..G5 (total blur 1.2 * 2^(i/3) at layer i), five
// difference planes Dk = Gk+1 - Gk, and for layers 1..3 a gradient magnitude
// and a gradient orientation plane. Pixel values carry the extractor's
// fixed-point scale of 48 per grey level.
#ifndef FP_MATCH_FP_SIFT_H
#define FP_MATCH_FP_SIFT_H

#include <cstdint>

#include "fp_image.h"
#include "fp_sift_point.h"

// A float plane of the pyramid. Note the order: cols before rows.
struct fpPlane {
  int32_t reserved[2];  // neither read nor written
  int32_t cols;         // row length
  int32_t rows;
  float* data;          // rows x cols values, row after row
};

// Most candidates one extraction collects.
constexpr int FP_MAX_SIFT_POINTS = 500;

// The candidate list of one extraction; it lives on the extractor's stack.
struct fpSiftPointList {
  uint16_t count;
  fpSiftPoint pts[FP_MAX_SIFT_POINTS];
};

// Pyramid shape: octaves, layers searched per octave, Gaussian planes and
// difference planes per octave, and the border kept free of extrema.
constexpr int FP_SIFT_OCTAVES = 2;
constexpr int FP_SIFT_LAYERS = 3;
constexpr int FP_SIFT_GAUSS = FP_SIFT_LAYERS + 3;
constexpr int FP_SIFT_DOG = FP_SIFT_LAYERS + 2;
constexpr int FP_SIFT_BORDER = 5;

// Blur of each Gaussian layer: 1.2, then the blur that takes layer i - 1 to
// layer i (total 1.2 * 2^(i/3)).
extern const float g_sig[FP_SIFT_GAUSS];

// Dk = Gk+1 - Gk for the five difference planes; they take G0's size.
void buildDogPyramidEx(const fpPlane* gauss, fpPlane* dog);

// Gradient magnitude and orientation (units of 10 degrees, 0..36) of the
// interior pixels of G1..G3 into the octave's three magnitude and three
// orientation planes, indexed with the Gaussian plane's row length. Border
// pixels are not written.
void calcPreInfo(const fpPlane* gauss, fpPlane* grad_mag, fpPlane* grad_ori);

// Extrema of D1..D3 in the interior (5-pixel border), refined, with one
// candidate per orientation peak appended to the list until it holds 500.
// grad_mag and grad_ori are the records of both octaves. Returns 1, or -1
// when the histogram work buffer could not be had from the pool.
int findPeaksExPre(const fpPlane* gauss, const fpPlane* dog, int octave, int layers,
                   fpSiftPointList* list, const fpPlane* grad_mag, const fpPlane* grad_ori);

// Sub-pixel and sub-layer refinement of an extremum of dog[*layer] at
// (*row, *col), at most five steps, then the edge test with the given
// threshold. Returns 1 and fills the candidate (all but its angle) and the
// final layer, row and column when it is kept, 0 when it is rejected.
int adjustLocalExtremaEx(const fpPlane* dog, int octave, int* layer, int* row, int* col,
                         float edge_threshold, float sigma, fpSiftPoint* point);

// Drops the candidates that lie on background (mask 0) away from the border
// zone of b pixels; candidates inside the border zone stay.
void removeByMask(fpSiftPointList* list, const fpImage* mask, int border);

// Drops every candidate that repeats an earlier one's truncated column, row,
// size and angle. Survivors keep their order.
void removeDuplicated(fpSiftPointList* list);

#endif  // FP_MATCH_FP_SIFT_H
