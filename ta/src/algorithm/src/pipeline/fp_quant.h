// Block quantisation of a calibrated 16-bit capture into the 8-bit image the
// feature extractor reads.
//
// The image is band-pass enhanced and normalised onto 0..1023 (E); every
// 16 x 16 block gets its ridge direction; the local maximum and minimum of E
// over a cross of 22 taps laid along and across that direction, smoothed by
// a 6 x 6 box mean, are the envelopes between which every foreground pixel
// is stretched onto 0..255. Background pixels (mask byte 0) become 0.
//
// All four entries take (input, width, height, reserved, output, mask):
// input and mask are width x height (row stride width), reserved is not
// read, output receives width x height bytes. They return 0 after writing
// the whole output, and -1 without writing it when output, input or mask is
// null or the pool cannot supply the working planes.
//
//   fingerQuantationAndSeg_test / _testself: the plain pipeline (the two are
//     the same); with g_bin_num > 1 the column means are removed first.
//     Directions from the gradients before the enhancement, leaving out the
//     image's last row and column; a vertical 0.4 / 0.2 / 0.4 filter first.
//   fingerQuantationAndSegCC_test: the channel-compensated pipeline; with
//     g_bin_num > 1 the readout channels' column pattern is cancelled first.
//     Directions from the enhanced image over whole blocks.
//   fingerQuantationAndSegCC_testself: the same without the cancellation.
#ifndef FP_PIPELINE_FP_QUANT_H
#define FP_PIPELINE_FP_QUANT_H

#include <cstdint>

int fingerQuantationAndSeg_test(const int16_t* input, uint32_t width, uint32_t height,
                                uint32_t reserved, uint8_t* output, uint8_t* mask);
int fingerQuantationAndSeg_testself(const int16_t* input, uint32_t width, uint32_t height,
                                    uint32_t reserved, uint8_t* output, uint8_t* mask);
int fingerQuantationAndSegCC_test(const int16_t* input, uint32_t width, uint32_t height,
                                  uint32_t reserved, uint8_t* output, uint8_t* mask);
int fingerQuantationAndSegCC_testself(const int16_t* input, uint32_t width, uint32_t height,
                                      uint32_t reserved, uint8_t* output, uint8_t* mask);

// Offset of one envelope tap from its block origin: R(origin + k e) - origin,
// where k e is a single-precision product, the sum is single precision, and
// R adds 0.5 in double and truncates toward zero (so -0.7 gives 0 and -1.7
// gives -1).
int32_t quantTapOffset(int32_t origin, int32_t k, float e);

#endif  // FP_PIPELINE_FP_QUANT_H
