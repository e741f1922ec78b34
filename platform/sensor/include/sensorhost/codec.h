// Frame coding of the simulated sensor chips: the scrambling a chip applies
// to the pixel data it sends, and the packing of 10-bit pixels.
//
// The scrambler is the exact inverse of the TA's descrambling of one frame.
// Two descrambling rules exist in the TA (the frame rule, and an older one
// some chips' data is read with), so the caller says which one will read the
// data.  The chips keep their own copy of the keys, as real chips do.
//
// 57xx chips: a chained XOR over 128-byte blocks with a 4-byte family key
// (chain registers restarting at every block, only whole 4-byte groups of the
// final block), the 5702 and 5705 with a fixed rearrangement of each group.
// Other ids: a 16-byte block transform keyed from a table of 16-byte keys;
// a tail shorter than a block, or than a group, is sent as it is.
#ifndef SENSORHOST_CODEC_H
#define SENSORHOST_CODEC_H

#include <cstddef>
#include <cstdint>

namespace sensorhost {

enum class Descrambler {
  kFrame,  // the TA's frame rule (every chip's image frames)
  kOlder,  // the TA's older rule (5702/5705 whole buffers, 5733 data keyed as 5731)
};

// Scrambles len bytes of buf in place as a chip with this module id sends
// them, so that the given TA rule, keyed with the same id, restores them.
void scramble(uint8_t* buf, size_t len, uint16_t module_id,
              Descrambler rule = Descrambler::kFrame);

// Packs 10-bit pixels four into five bytes: bytes 0 to 3 carry the high 8
// bits of pixels 0 to 3, byte 4 their low 2 bits (pixel 0 in bits 7-6, ...,
// pixel 3 in bits 1-0).  Only whole groups of four pixels that fit out_len
// are written; returns the number of bytes written.  Pixel values are taken
// modulo 1024.
size_t pack10(const uint16_t* pixels, size_t count, uint8_t* out, size_t out_len);

}  // namespace sensorhost

#endif  // SENSORHOST_CODEC_H
