// Recent-feature buffer matching.
//
// The recent-feature buffer `fb` keeps the stored part of recently seen probe
// features, oldest first, each with a mark and a finger id. After the
// template was updated by a capture, the marking pass marks the buffered
// features that match that capture strongly with the finger's id; later
// probes are matched only against marked entries.
#ifndef FP_MATCH_FP_FEATURE_BUFFER_H
#define FP_MATCH_FP_FEATURE_BUFFER_H

#include <cstdint>

#include "fp_engine_state.h"
#include "fp_feature.h"
#include "fp_image.h"

// Appends the stored part of the feature with its mark and id; a full buffer
// drops its oldest entry first. Returns 0, or -1 (nothing changed) for a null
// feature or buffer or a buffer without room.
int update_buffer(const fpStoredFeature* feature, fpFeatureBuffer* buffer, uint32_t mark,
                  uint32_t id);

// Matches the probe against the buffer with feature_match at the fixed limits
// 0.3 and 0.2. kind is the update kind of the last identification: 0 and 2
// select the matching pass over the marked entries, any other value the
// marking pass, which marks the entries that match the probe strongly with id
// and always answers 1. Writes the best entry, its inlier count over K and
// (matching pass) its transform. Returns 0 no match, 1 match, 2 weak match;
// 0 with nothing written for a null probe or buffer or an empty buffer.
int feature_match_buffer(const fpStoredFeature* probe, fpFeatureBuffer* buffer, uint32_t kind,
                         uint32_t id, const fpImage* probe_image, int32_t k, int32_t* index,
                         float* ratio, float* transform, int32_t transform_len, const void* ignored);

#endif  // FP_MATCH_FP_FEATURE_BUFFER_H
