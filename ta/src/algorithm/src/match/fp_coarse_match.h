// Keypoint pair search between two feature records.
//
// Every keypoint of the probe record is compared with every keypoint of the
// reference record on the same side of the ridge binarisation, by the Hamming
// distances of their binary codes. Each keypoint keeps its best and
// second-best partner; a ratio test in both directions and a greedy pick by
// cost, which keeps picked keypoints apart in the image, give a short list of
// one-to-one correspondences for the affine estimation.
#ifndef FP_MATCH_FP_COARSE_MATCH_H
#define FP_MATCH_FP_COARSE_MATCH_H

#include <cstdint>

#include "fp_feature.h"

// Cost that stands for "no partner" in the search tables.
constexpr int FP_NO_PARTNER = 8224;

// Writes up to k pairs {probe keypoint index, reference keypoint index} into
// `pairs` (room for 2k u32) and returns their number. Only the stored part of
// the records is read. A record without keypoints gives 0 pairs, and so does a
// pool without room for the working tables.
int coarse_match2(const fpStoredFeature* probe, const fpStoredFeature* ref, int k,
                  uint32_t* pairs);

// 1 when the f32 at a is greater than the f32 at b, else -1.
int comp_big(const void* a, const void* b);

// 1 when the third i32 of a is greater than that of b, else -1.
int comp_match_map(const void* a, const void* b);

#endif  // FP_MATCH_FP_COARSE_MATCH_H
