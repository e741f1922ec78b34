// Quantisation with its own watershed segmentation: the older quantiser
// family, behind the template object's quantise method.
//
// The capture (width x height i16, row stride width) is freed of its column
// means, its 16 x 16 block directions are taken from its gradients, it is
// enhanced onto 0..1023 (E), the caller's mask is narrowed by the gradient
// segmentation of E (a background byte stays 0), E is freed of its column
// and row means and normalised again, and every pixel takes the maximum and
// minimum of E along two walks of -5..5 steps along and across its block's
// direction (each walk cut where it leaves the image). nonMaxsupress then
// stretches each foreground pixel between these envelopes.
//
// Both entries take (input, width, height, reserved, output, mask), reserved
// not read, and return 0 after writing the mask and the whole output, or -1
// without writing anything when input, output or mask is null or the pool
// cannot supply the working memory.
#ifndef FP_PIPELINE_FP_QUANT_WATER_H
#define FP_PIPELINE_FP_QUANT_WATER_H

#include <cstdint>

// Gaussians 2.0 / 7 and 1.0 / 3, segmentation fingerWaterSegmentUseGrad1,
// stretch radius 2.
int fingerQuantationAndSeg(const int16_t* input, uint32_t width, uint32_t height,
                           uint32_t reserved, uint8_t* output, uint8_t* mask);
// Gaussians 1.0 / 7 and 0.5 / 3, segmentation fingerWaterSegmentUseGrad,
// stretch radius 3.
int fingerQuantationAndSegCC(const int16_t* input, uint32_t width, uint32_t height,
                             uint32_t reserved, uint8_t* output, uint8_t* mask);

// One walk of pixel (r, c) of a width x height image: the positions
// (c + 0.5 + k dx, r + 0.5 + k dy), k = -5..5, as the quantiser forms them
// (the ends in double from the single-precision products 5 dx and 5 dy,
// rounded to single precision; each next position one single-precision step
// on). A position is inside when its coordinates truncated toward zero lie
// in the image. *k_lo is the first inside k of -5..0, *k_hi the first inside
// k of 5..0. For a valid walk, xs and ys (11 entries each, may be null)
// receive the truncated columns and rows visited from k_lo to k_hi.
void quantWalk(int32_t r, int32_t c, float dx, float dy, int32_t width, int32_t height,
               int32_t* k_lo, int32_t* k_hi, int32_t* xs, int32_t* ys);

#endif  // FP_PIPELINE_FP_QUANT_WATER_H
