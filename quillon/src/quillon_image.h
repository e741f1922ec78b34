// Captures handed to the second algorithm.
#pragma once

#include <stdint.h>

#include "quillon_matrix.h"

struct quillonImagePattern {
  int16_t width;    // pixels per row
  int16_t height;   // rows
  int8_t bits;      // bits per pixel
  int8_t channels;
  int8_t format;
};

struct quillonImage {
  uint8_t* buffer;  // width x height pixels, row after row
  quillonImagePattern layout;
  uint32_t ability;  // the host's; not read here
  uint16_t CT;       // the host's; not read here
  uint32_t nValid;
  uint32_t nRatio;
  uint32_t nImagLen;
};

// The host's captures are 96 x 96; the template model's arithmetic assumes it.
constexpr int16_t kQuillonCaptureSide = 96;

// An image is acceptable when it is present, 8-bit single-channel (bits and
// channels read together as the little-endian int16 264), 96 x 96, and has a
// buffer.
bool quillonImageAcceptable(const quillonImage* img);

// The working copy of an acceptable image: an 8-bit gIpImage of width columns
// and height rows; none when memory runs out.
gIpImage* quillonImageCopy(const quillonImage* img);
