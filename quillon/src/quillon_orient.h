// The orientation consistency filter: every true keypoint pair of two
// captures shows about the same turn between them, the difference of the
// two keypoint orientations; pairs whose turn disagrees with the others are
// rejected one outlier at a time.
#pragma once

#include <stdint.h>

#include "quillon_patch.h"

// Marks rejected pairs with -1 in p1 and p2 (m places each; -1 in p1 marks
// a pair that is absent already).  tpl is not used.  False, with the pairs
// left as they were, when memory runs out.
bool GC(const fingerTemplateDetails* tpl, const gTemplate* f1, const gTemplate* f2, int32_t* p1,
        int32_t* p2, int32_t m);
// The turns of the present pairs, in (-12868, 12868], into ori_dif and the
// pairs' places into fine_num; returns their number.  A pair whose index is
// not one of its patch's keypoints counts as absent.
int32_t DirectionSim(const gTemplate* f1, const gTemplate* f2, const int32_t* p1,
                     const int32_t* p2, int16_t* ori_dif, int32_t* fine_num, int32_t m);
// Removes outliers among count turns and writes -1 into p1 and p2 for their
// pairs.  tpl is not used.  False, with nothing removed, when memory runs out.
bool refine2(const fingerTemplateDetails* tpl, int32_t* p1, int32_t* p2, const int16_t* ori_dif,
             const int32_t* fine_num, int32_t count);
// One removal step over count turns: 1 when the farthest from the weighted
// mean was removed for good, else 0.  total is the number of turns as well.
int32_t refine1(const int16_t* ori_dif, int32_t* weights, int32_t count, int32_t total);
// Weighted mean, rounded as (sum + num / 2) / num truncating; 0 when no
// weight is set.
int16_t ComputeMeanVar(const int16_t* ori_dif, const int32_t* weights, int32_t count);
