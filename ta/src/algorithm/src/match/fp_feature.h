// Feature record of one capture and its keypoint records.
//
// A capture yields one `fpFeature`: up to 250 keypoints with their binary
// codes, the two 8-bit images the extraction worked on, the image quality and
// the foreground pixel count. A template keeps only the first four fields of
// it for each sub-template (the stored feature record, `fpStoredFeature`);
// every routine that compares features reads only that part, so stored and
// full records can be passed alike (an `fpFeature` converts to its stored
// part implicitly).
//
// All records live in the algorithm's memory pool, which hands out 4-byte
// aligned blocks; pointer fields are therefore fp_ptr, safe at any alignment.
#ifndef FP_MATCH_FP_FEATURE_H
#define FP_MATCH_FP_FEATURE_H

#include <cstddef>
#include <cstdint>

#include "fp_image.h"
#include "fp_unaligned.h"

// Most keypoints one feature record holds.
constexpr int FP_MAX_KEYPOINTS = 250;

// One keypoint. In memory 45 bytes (46 with the natural padding); stored
// templates serialise 39 of them (the reserved bytes are not written).
struct fpKeypoint {
  uint8_t code[16];       // binary descriptor code
  uint8_t band_code[10];  // second binary code
  uint8_t reserved[6];    // zero in every record
  uint8_t patch_code[8];  // sampled-patch code of grid cell k, k = record index
  int16_t orientation;    // whole degrees 0..359
  uint8_t x;              // column
  uint8_t y;              // row
  uint8_t ridge;          // 1 when the binarised image is a ridge under it
};
static_assert(offsetof(fpKeypoint, band_code) == 16);
static_assert(offsetof(fpKeypoint, reserved) == 26);
static_assert(offsetof(fpKeypoint, patch_code) == 32);
static_assert(offsetof(fpKeypoint, orientation) == 40);
static_assert(offsetof(fpKeypoint, ridge) == 44);
static_assert(sizeof(fpKeypoint) == 46);

// The part of a feature record that a template keeps per sub-template and
// copies as one unit. On the 32-bit target it is 11,512 bytes; on the host the
// blob pointer is 8 bytes wide, so the record is 11,516 bytes.
struct fpStoredFeature {
  fpKeypoint kpts[FP_MAX_KEYPOINTS];  // keypoints 0 .. kpt_count-1 (+ patch codes)
  uint16_t kpt_count;                 // number of valid keypoints, at most 250
  uint32_t blob_len;                  // extra byte block; 0 in every engine-made feature
  fp_ptr<uint8_t> blob;               // that block, owned by the record (null when 0)
};
static_assert(offsetof(fpStoredFeature, kpt_count) == 11500);
static_assert(offsetof(fpStoredFeature, blob_len) == 11504);
static_assert(offsetof(fpStoredFeature, blob) == 11508);
static_assert(alignof(fpStoredFeature) <= 4);

// The full feature record of one capture.
struct fpFeature : fpStoredFeature {
  fp_ptr<fpImage> bin_image;  // binarised ridge image: 0/255 on the finger, 122 background
  fp_ptr<fpImage> raw_image;  // the 8-bit input image
  uint32_t quality;           // image quality; only the low byte is used
  uint32_t valid_area;        // foreground pixel count
};
static_assert(alignof(fpFeature) <= 4);

// The feature record's `release` method: forgets the keypoints and releases
// both image records (their pointers become null). The record itself stays.
void _delFeature(fpFeature* feature);

#endif  // FP_MATCH_FP_FEATURE_H
