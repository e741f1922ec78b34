// Recognition of one probe (a patch record) against one finger template:
// the patches are scored one by one; a strong single patch ends the search
// at once and hands its transform to learning, otherwise the evidence of
// all patches is weighed at the end, with a fallback re-scoring over the
// matcher's reverse pairs.  Ratios are on a 256 scale.
#pragma once

#include <stdint.h>

#include "quillon_patch.h"
#include "quillon_template.h"

// Pair places of one patch's list and of one row of the candidate table.
constexpr int32_t kRecPairPlaces = 22;
constexpr int32_t kMapRowPairs = 21;
// map_tt: one row of 21 (template index, probe index) pairs per patch.
constexpr int32_t kMapTtInts = kMaxPatches * 2 * kMapRowPairs;

// The three ways of scoring a probe against a template.
enum class RecVariant {
  kRecognize,  // RecognitionSample
  kRegister,   // Reg_RecognitionSample, the enrolment duplicate check
  kNotMatch,   // RecognitionSample_NotMatch
};

// What the supporting patches of one call add up to.
struct RecAccumulators {
  int32_t n = 0;         // supporting patches
  int32_t sumInl = 0;    // their inliers
  int32_t maxInl = 0;    // largest inlier count
  int32_t maxSim = 0;    // largest likeness
  int32_t sumRatio = 0;  // their per-patch ratios
};

// The acceptance rules, as functions of one patch or of the accumulators.
// A patch supports when it has more than 4 inliers and a likeness above
// this.
int32_t RecSupportLikeness(RecVariant v);
// Early accept right after a supporting patch of `inliers` and `sim`.
bool RecEarlyAccept(RecVariant v, int32_t inliers, int32_t sim);
// Accept after all patches, without bookkeeping.
bool RecAcceptAfterAll(RecVariant v, const RecAccumulators& a);
// The final evidence (n = 0 never passes).
bool RecEvidencePasses(RecVariant v, const RecAccumulators& a);
// A match resting on one patch is confirmed when LBinaryImg_Likeness is
// above 200.
bool RecSingleConfirmed(int32_t lsim);
// The near-match flag of RecognitionSample_NotMatch, tested after each
// supporting patch of `inliers`.
bool RecNearMatch(const RecAccumulators& a, int32_t inliers);
// The fallback re-scoring's acceptance and its single-patch confirmation
// (above 197).
bool RrecAccept(const RecAccumulators& a);
bool RrecSingleConfirmed(int32_t lsim);
// One patch's ratio: (256 x inliers + pairs / 2) / pairs.
int32_t RecPatchRatio(int32_t inliers, int32_t pairs);

// Scores the probe against the template (see the table of outputs in the
// header comment of each exit): a probe without keypoints writes nothing;
// otherwise *updata = -1 and *ratio the result, and on an early accept
// *updata = 0, *whichOnePatch = the patch, the match record its inlier
// count and a copy of its transform (probe into patch).  The bookkeeping
// path counts the supporting patches and re-sorts regSort.  A shortage of
// memory gives ratio 0 and leaves template and match record as they were.
// Each of the three returns GR_SUCCESS, or GR_NO_MEMORY after a shortage.
int32_t RecognitionSample(const gTemplate* probe, gAffineMatrix* match, fingerTemplateDetails* tpl,
                       int32_t* ratio, int32_t* updata, int32_t* whichOnePatch);
// The fallback re-scoring over the rows of map_tt; 0 when nothing passes.
int32_t rrec(const gTemplate* probe, const int32_t* map_tt, fingerTemplateDetails* tpl);
// The enrolment duplicate check: the first REG_REC_MAX_NUM patches in index
// order, no transform output, no bookkeeping.
int32_t Reg_RecognitionSample(const gTemplate* probe, fingerTemplateDetails* tpl, int32_t* ratio,
                           int32_t* updata, int32_t* whichOnePatch, int32_t REG_REC_MAX_NUM);
// RecognitionSample with the near-match flag (set, never cleared).
int32_t RecognitionSample_NotMatch(const gTemplate* probe, gAffineMatrix* match,
                                fingerTemplateDetails* tpl, int32_t* ratio, int32_t* updata,
                                int32_t* whichOnePatch, int32_t* nNotMatch);
// Direction of the movement from cur to next: 1 right, -1 left, 2 down, -2
// up (translation of at least nThreDis pixels), 0 for none or no fit.
int32_t MoveMatch(const gTemplate* cur, const gTemplate* next, int32_t nThreDis);
