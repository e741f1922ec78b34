// The algorithm's image record.
//
// An image is `height` rows of `width` pixels, each of `channels` interleaved
// samples of `depth` bits, stored row after row without padding.  Record and
// pixels live in the algorithm's memory pool.
#pragma once

#include <cstdint>

#include "fp_unaligned.h"

struct fpImage {
  int32_t height;                // rows
  int32_t width;                 // columns, also the row length in pixels
  uint32_t channels;             // samples per pixel
  uint32_t depth;                // bits per sample
  fp_ptr<unsigned char> data;    // (height * width * channels * depth) / 8 bytes
};

// A new zeroed image, or null when the record cannot be allocated or the
// pixel size does not fit a 32-bit signed byte count.  When only the pixel
// allocation fails (or the size is not positive) the record comes back with
// null `data`.
fpImage* createImage(int height, int width, unsigned channels, unsigned depth);

// Frees the pixels and the record of *image and clears the caller's pointer;
// a null pointer is ignored.
void releaseImage(fpImage** image);
