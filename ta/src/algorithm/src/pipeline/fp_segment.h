// Foreground masks of a calibrated 16-bit frame.
//
// Each routine thresholds the frame (width x height signed samples, row
// stride width) pixel by pixel into mask (255 foreground, 0 background) and
// closes the mask with a rectangular maximum filter followed by a minimum
// filter (reflect-101 borders; a k x k window covers offsets -k/2 .. k-1-k/2).
// Every mask byte is written. When the pool cannot supply a work plane or
// the kernels' scratch, the mask is left as it is.
#ifndef FP_PIPELINE_FP_SEGMENT_H
#define FP_PIPELINE_FP_SEGMENT_H

#include <cstdint>

// The general segmenter: the frame stretched onto 0..255, foreground where
// 41 <= value <= 254; closed 20 x 20 then 25 x 25 (a solid region loses 3
// pixels at top and left and 2 at bottom and right).
void fingerBackgroundSegEx(const int16_t* frame, int32_t width, int32_t height, uint8_t* mask);

// The segmenter of the 0x5771 family: rows freed of their mean offset,
// stretched onto 0..255 (g); foreground where the Sobel tensor |2 gx gy| +
// |gx^2 - gy^2| >= 3500 and g > 80 (never on the outermost rows and
// columns); closed 15 x 15 then 20 x 20.
void fingerBackgroundSegEx5771(const int16_t* frame, int32_t width, int32_t height,
                               uint8_t* mask);

// Fixed threshold: foreground where the sample is at least 50; closed
// 11 x 11, 11 x 11, then eroded 5 x 5.
void fingerBackgroundSeg(const int16_t* frame, int32_t width, int32_t height, uint8_t* mask);

// Local variance: the frame stretched onto 0..255, foreground where the
// variance of the 7 x 7 window (reflect-101 beyond the frame) exceeds 150;
// closed 7 x 7. A null frame or mask changes nothing.
void fingerSegment(const int16_t* frame, int32_t width, int32_t height, uint8_t* mask);

#endif  // FP_PIPELINE_FP_SEGMENT_H
