// Enrolment of one capture into a template: the capture's patch is stored,
// related to the capture stored just before it, stitched into the coverage
// mosaic when the two agree, and taken out again when it overlaps its
// predecessor by more than the caller's threshold.
#pragma once

#include <stdint.h>

#include "quillon_patch.h"
#include "quillon_template.h"

// Overlap percentage of a footprint that brought `added` new pixels:
// 100 - 100 added / 9217.
int32_t quillonOverlapPercent(int32_t added);

// Adds the capture's patch record to the template.  quality[0] is the
// capture's quality.  *update = 1 when the capture was taken, else 0;
// *nOverlap = its overlap with the previous capture in percent, written only
// when it was measured.  A full template, a capture of fewer than 5
// keypoints, an overlap above nOverlapThre and a shortage of memory all
// leave the capture out with *update = 0.  Returns 0, or GR_NO_MEMORY
// (134) when memory ran out.
int32_t RegisterTemplate(gTemplate* capture, fingerTemplateDetails* tpl, const int32_t* quality,
                         int32_t* update, int32_t* nOverlap, int32_t nOverlapThre);
