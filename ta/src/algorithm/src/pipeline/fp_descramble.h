// Descrambling and unpacking of sensor data: the two entry points that
// drivers and the framework use on navigation bursts, gain scans, raw dumps
// and bad-point frames.  Each builds a cipher object for the call (keyed by
// module id) and destroys it before returning.
#ifndef FP_PIPELINE_FP_DESCRAMBLE_H
#define FP_PIPELINE_FP_DESCRAMBLE_H

#include <cstdint>

// Descrambles src in place, frame by frame, then unpacks its pixels into dst
// by the depth code in the low 16 bits of `mode` (4, 6, 8 or 10 bits per
// pixel; another code leaves dst alone).  The frame count is mode >> 16 (0:
// one frame over the whole buffer).  The 5702 and 5705 data is descrambled
// in one go with the older rule; 0x5733 data per frame with the older
// rule keyed as 0x5731.
//
// Unpacking never reads past src_len nor writes past dst_len: depths 4 and 6
// fill at most dst_len bytes (from the source bytes present), depth 10 only
// whole 5-byte groups whose 8 output bytes fit, depth 8 moves
// min(src_len, dst_len) bytes.
//
// Returns 1, or -1 (nothing touched) for a null buffer, a negative frame
// count or src_len, or a pool shortage.
int32_t cv_cryption_data(unsigned char* src, int32_t src_len, unsigned char* dst, uint32_t dst_len,
                         int32_t mode, uint16_t module_id);

// Descrambles a buffer of 16-bit pixels in place.  For the 5741 (the low 16
// bits of `module_id` 0x5741, whether the id is passed sign- or
// zero-extended) the first (len x 5) / 8 bytes carry packed 10-bit pixels;
// they are descrambled and unpacked into the whole buffer, len / 2 pixels at
// most, whole 5-byte groups only.  Returns 1, or -1 (nothing touched) for a
// null buffer, a negative len or a pool shortage.
int32_t cv_invciper_data(void* buf, int32_t len, int32_t module_id);

// Unpacks whole groups of five packed bytes into four 10-bit pixels each,
// reading at most src_len bytes and writing at most npix pixels; returns the
// pixels written.
// dst holds 16-bit pixels in the platform's byte order at any byte address.
int32_t fp_unpack10(const unsigned char* src, int32_t src_len, void* dst, int32_t npix);

#endif  // FP_PIPELINE_FP_DESCRAMBLE_H
