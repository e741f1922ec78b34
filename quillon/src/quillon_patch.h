// One patch of a finger template: the features of one accepted 96 x 96
// capture, its bit-packed binary image and up to 180 keypoints.
#pragma once

#include <stdint.h>

#include "quillon_descriptor.h"
#include "quillon_detector.h"
#include "quillon_matrix.h"

struct gTemplate {
  // Binary image: 12 byte columns x 96 rows, bit k of byte j in row r is
  // pixel (8j + k, r), set where the filtered capture exceeds 200.
  gIpImage* bw_ims;
  int32_t keyPointNum;                  // valid keypoints, 0..180
  gCruxPoint keyPoint[kMaxKeyPoints];   // all with flag 0 come first
  int32_t is_stitch;                    // 1 once the footprint is in the mosaic
  int32_t idx;                          // first entry of the patch's pair-transform row
  int32_t originImgQuality;             // carried through packing
  int32_t originImgValidArea;           // carried through packing
  int32_t zeroIdx;                      // keypoints with flag 0
  int32_t GainQualityTotal;             // quality of the capture
  int32_t type;                         // 0 enrolled, 1 added by learning, 2 learned and replaced
  int32_t add_pixels;                   // new coverage pixels the patch brought
  int32_t relative_id;                  // age rank
  int32_t replace_freq;                 // in-place replacements
  int32_t recognize_freq;               // accepted probes supported
  int32_t* feat_ptr;                    // never used; none
};

// A whole finger template; its operations come with the template model.
struct fingerTemplateDetails;
typedef fingerTemplateDetails finger_TD;
