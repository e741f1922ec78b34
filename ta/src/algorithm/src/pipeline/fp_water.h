// Gradient segmentation of an enhanced image and the final local-contrast
// stretch of the watershed quantiser.
#ifndef FP_PIPELINE_FP_WATER_H
#define FP_PIPELINE_FP_WATER_H

#include <cstdint>

// Gradient segmentation, refining the caller's mask (width x height, non-zero
// foreground) in place: the image (stretched onto 0..255 first, except in
// the f32 variant) is compared as the ratio R of its 3 x 3 to its 11 x 11
// box mean; pixels with R strictly inside the flat band are "flat"; the
// gradient magnitude of R (derivative kernel -1 -1 0 1 1 both ways) is
// thresholded at the mean over the flat pixels, capped (the cap itself when
// no pixel is flat); the result, closed 7 x 7, replaces every foreground
// byte of the mask (255 or 0); background stays 0. When the pool cannot
// supply the work planes the mask is left as it is.
//   fingerWaterSegmentUseGrad1: band 0.95 .. 1.05, cap 0.1
//   fingerWaterSegmentUseGrad:  band 0.9 .. 1.1, cap 0.2
//   fingerWaterSegmentUseGradf: f32 image, not stretched, band 0.9 .. 1.1, cap 0.2
void fingerWaterSegmentUseGrad1(const int16_t* image, int32_t width, int32_t height,
                                uint8_t* mask);
void fingerWaterSegmentUseGrad(const int16_t* image, int32_t width, int32_t height,
                               uint8_t* mask);
void fingerWaterSegmentUseGradf(const float* image, int32_t width, int32_t height, uint8_t* mask);

// Final stretch of an enhanced image E (0..1023) between envelopes: MX is
// replaced by its minimum and MN by its maximum over the (2 radius + 1)^2
// window of every pixel (reflect-101 borders, any plane size); then each
// foreground pixel v (mask byte non-zero) with lo = MN / 2 and
// hi = (MX + 1024) / 2 becomes 0 below lo, 255 above hi and otherwise
// trunc((v - lo) 255 / ((hi - lo) + 1e-6)); background pixels become 0.
// When the pool cannot supply the work memory, nothing is written.
void nonMaxsupress(const int16_t* E, int16_t* MX, int16_t* MN, uint8_t* output,
                   const uint8_t* mask, int32_t height, int32_t width, int32_t radius);

namespace fp_pipeline {

// The forms used inside the pipeline: false (nothing written) when the pool
// cannot supply the work memory.
bool waterSegment16(const int16_t* image, int32_t width, int32_t height, uint8_t* mask,
                    float band_lo, float band_hi, float cap);
bool suppressAndStretch(const int16_t* E, int16_t* MX, int16_t* MN, uint8_t* output,
                        const uint8_t* mask, int32_t height, int32_t width, int32_t radius);

// Pool room the gradient segmentation of a rows x cols image needs at most.
int64_t waterSegmentRoom(int64_t rows, int64_t cols);

}  // namespace fp_pipeline

#endif  // FP_PIPELINE_FP_WATER_H
