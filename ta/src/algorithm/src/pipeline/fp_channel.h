// Removal of the column pattern that a multi-channel readout leaves.
#ifndef FP_PIPELINE_FP_CHANNEL_H
#define FP_PIPELINE_FP_CHANNEL_H

#include <cstdint>

// Column c of the readout belongs to channel c modulo `channels`, and each
// channel adds its own offset. The offsets are estimated from the column
// means of src (height rows of width floats) by a raised-cosine windowed
// Fourier sum at the channel harmonics, and subtracted from every row into
// dst; the constant term (the offsets' mean) stays in the image. dst may be
// src. Fewer than 2 channels copy src. When the pool cannot supply the
// working memory, dst is left as it is. The last word is not read.
void fpcancelChannelDifferent(const float* src, float* dst, uint32_t width, uint32_t height,
                              uint32_t channels, uint32_t unused = 0);

#endif  // FP_PIPELINE_FP_CHANNEL_H
