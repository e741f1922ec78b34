// Identification of a probe against one template, with the per-slot
// statistics and the template update, and the matcher of the recent-feature
// buffer.
#ifndef FP_MATCH_FP_IDENTIFY_H
#define FP_MATCH_FP_IDENTIFY_H

#include <cstdint>

#include "fp_feature.h"
#include "fp_object.h"

// Identification outcomes kept in a slot's history.
constexpr uint32_t FP_OUTCOME_NONE = 0;
constexpr uint32_t FP_OUTCOME_WEAK = 1;
constexpr uint32_t FP_OUTCOME_MATCH = 2;

// The `identify` method: the best group score x 100, rounded (0 no match).
// *update receives 0 (template unchanged), 1 (the probe became a new
// sub-template) or 2 (the probe replaced a sub-template). Answers 0 with
// nothing written (history, average, last modification, store) for a probe
// without both images or of another size than the store's, an object whose
// slot is not 1..15, a store without arrays, or when the pool has no room for
// the working memory. When only the update's masks cannot be had, the match
// stands without update.
int _fingerIdentify(fpObject* object, fpFeature* probe, int32_t* update);

// Matches the probe against the recent-feature buffer according to the last
// identification's update kind and pushes it there; *finger_id is the
// finger's id in and the matched entry's id out. Returns the similarity x 100,
// rounded, or 0 (also when the buffer does not exist).
int _bufferMatch(fpFeature* probe, int32_t* finger_id);

// x rounded half away from zero, taken in double.
int32_t identifyRound(double x);

#endif  // FP_MATCH_FP_IDENTIFY_H
