// Pair and group matchers.
//
// A pair matcher decides whether a probe feature record matches one stored
// feature record: it pairs keypoints in both directions, estimates the affine
// transform, scores the overlap of the warped probe against the reference's
// patch codes and classifies the result. The group matcher decides whether a
// probe matches one group of sub-templates: it runs the pair matcher on the
// members and, for each member that matches, on the members whose frames
// overlap the probe's, and checks that their transforms agree with the
// transforms chained along the group's edges.
//
// Results: 0 no match, 1 match, 2 weak match. Signatures are those of the
// template object's `pair_matcher` and `group_matcher` slots (fp_object.h).
#ifndef FP_MATCH_FP_MATCHER_H
#define FP_MATCH_FP_MATCHER_H

#include <cstdint>

#include "fp_feature.h"
#include "fp_image.h"
#include "fp_object.h"
#include "fp_vector.h"

// Pair matchers. feature_match is the matcher of the larger sensors; the two
// small-area variants average the forward and reverse estimates and differ
// only in their estimator. The inlier count and transform written are those
// of the forward estimate (their means in the small-area variants); the score
// is the overlap dissimilarity, 0.5 when it could not be judged. K above 25 is
// taken as 25, the most pairs the working arrays hold.
int feature_match(const fpStoredFeature* probe, const fpStoredFeature* ref, const fpObject* object,
                  const fpImage* probe_image, int32_t k, int32_t* inliers, float* transform,
                  int32_t transform_len, float* score, const fpImage* ignored_image, void* ignored,
                  uint32_t* aux, int32_t mode);
int feature_match_smallarea_52x56(const fpStoredFeature* probe, const fpStoredFeature* ref,
                                  const fpObject* object, const fpImage* probe_image, int32_t k,
                                  int32_t* inliers, float* transform, int32_t transform_len,
                                  float* score, const fpImage* ignored_image, void* ignored,
                                  uint32_t* aux, int32_t mode);
int feature_match_smallarea_80x80(const fpStoredFeature* probe, const fpStoredFeature* ref,
                                  const fpObject* object, const fpImage* probe_image, int32_t k,
                                  int32_t* inliers, float* transform, int32_t transform_len,
                                  float* score, const fpImage* ignored_image, void* ignored,
                                  uint32_t* aux, int32_t mode);

// Group matcher over group g of the object's store with path matrix P of
// createUndirectGraph. Writes the best member, its inlier count over K as
// score and its transform (probe -> member). Counts up the object's
// match_count when the decision reaches its second stage.
int feature_match_cc(const fpStoredFeature* probe, fpObject* object, int32_t group,
                     const fpImage* probe_image, int32_t k, int32_t* member, float* score,
                     float* transform, int32_t transform_len, const int32_t* path_matrix,
                     const fpImage* ignored_image, int32_t mode);

// Composes the edge transforms along `path` (an fpVector of u32 sub-template
// indices) into T: T maps positions of the path's first member into those of
// its last. An edge walked from `to` to `from` is inverted. Returns 1, or 0
// with T the identity when two consecutive members share no edge.
int chainTrans(fpVector* path, fpVector* edges, float* T, int len);

// Appends to `out` (an fpVector of u32) the members w != u of the group whose
// frame, chained from u along P, overlaps the rows x cols probe frame placed
// in u by M. Members that no chain of edges reaches from u are left out.
void search_overlay_id(int32_t u, const float* M, int len, int32_t capacity, int32_t cols,
                       int32_t rows, const int32_t* P, const fpTempGroup* group, fpVector* edges,
                       fpVector* out);

// Image-display hooks; they do nothing.
void cimshow_8U(const fpImage* image);
void cimshow_16S(const fpImage* image);

#endif  // FP_MATCH_FP_MATCHER_H
