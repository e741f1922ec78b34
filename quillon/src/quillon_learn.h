// Learning: a probe accepted early by recognition is folded back into the
// template.  Below 30 patches it is added as a new patch when it brings new
// area (always when its matched patch is stitched); a full template
// replaces either the matched patch in place or its least contributing
// stitched learned patch.  Transforms, mosaic and counters follow.
#pragma once

#include <stdint.h>

#include "quillon_matrix.h"
#include "quillon_patch.h"
#include "quillon_template.h"

// A new patch is added below 30 patches when it brings more than this.
constexpr int32_t kLearnMinNewArea = 500;

// Learns the probe (its 8-bit 96 x 96 image and its patch record) into the
// template.  match holds the transform of the recognition (probe into patch
// w = whichOnePatch).  Nothing happens for updata -1, for a w that is not a
// patch of the template or for a match record without matrix.  A shortage
// of memory stops the pass where it is found, with the template whole, and
// gives GR_NO_MEMORY; otherwise GR_SUCCESS.
int32_t LearnSample(const gIpImage* image, const gTemplate* probe, const gAffineMatrix* match,
                 fingerTemplateDetails* tpl, int32_t updata, int32_t whichOnePatch);
// Patch w takes the probe's place: its counters, binary image, age rank and
// transforms follow (keypoints are the caller's).  False, with nothing
// changed, when memory runs out.
bool InsteadofTemplate(int32_t w, int32_t added, const gIpImage* H, const gIpImage* probeBw,
                       fingerTemplateDetails* tpl);
// Patch r takes the probe that was matched on w, related through w: every
// relation of r is derived from w's (an entry whose source is unknown is
// emptied, an empty entry that gets a derived matrix has inlier count 0),
// and the relation of r and w is the match itself with its inlier count
// `inliers`.  False, with nothing changed, when memory runs out.
bool TemplateLeaning(int32_t w, int32_t r, int32_t added, const gIpImage* H,
                     const gIpImage* probeBw, fingerTemplateDetails* tpl, int32_t inliers);
// The mosaic growth the probe would bring through stitched w: the offsets
// are written into the template at once, *xoff and *yoff receive them,
// *mosaic the grown copy and *Hs the transform into the start patch (both
// the caller's to free).  0 with nothing changed when w is not stitched;
// -1 with nothing changed when memory runs out.  list1 and list2 are not
// read.
int32_t IncreasedPixelNo(const gIpImage* footprint, const gIpImage* H, int32_t w, int32_t* xoff,
                         int32_t* yoff, gIpImage** Hs, gIpImage** mosaic, int32_t* list1,
                         gIpImage** list2, fingerTemplateDetails* tpl);
