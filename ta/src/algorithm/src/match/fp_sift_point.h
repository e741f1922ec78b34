// Candidate keypoint of the feature extraction.
#ifndef FP_MATCH_FP_SIFT_POINT_H
#define FP_MATCH_FP_SIFT_POINT_H

#include <cstdint>

// One candidate keypoint, seven 32-bit fields.
struct fpSiftPoint {
  float size;      // keypoint diameter in input-image pixels
  int32_t octave;  // 0 or 1
  int32_t layer;   // pyramid layer 1..3 of the refined extremum
  float angle;     // orientation in degrees, [0, 360)
  float x;         // column (sub-pixel)
  float y;         // row (sub-pixel)
  float response;  // edge ratio of the extremum; smaller is more blob-like
};
static_assert(sizeof(fpSiftPoint) == 28);

#endif  // FP_MATCH_FP_SIFT_POINT_H
