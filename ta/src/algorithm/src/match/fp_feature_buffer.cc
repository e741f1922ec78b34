// Recent-feature buffer matching.
#include "fp_feature_buffer.h"

#include <cstring>

#include "fp_matcher.h"
#include "fp_memory.h"
#include "fp_object.h"

// Fills the next free slot, or shifts the entries down by one and reuses the last: with capacity
// 3, entries 1 and 2 move to 0 and 1 and the new one goes to 2. The record is copied bytewise, so
// the entry holds the same blob pointer as F, not a block of its own.
int update_buffer(const fpStoredFeature* F, fpFeatureBuffer* buf, uint32_t mark, uint32_t id) {
  if (F == nullptr || buf == nullptr) return -1;
  fpStoredFeature* features = buf->features;
  uint32_t* marks = buf->marks;
  uint32_t* ids = buf->ids;
  const int32_t capacity = buf->capacity;
  if (features == nullptr || marks == nullptr || ids == nullptr || capacity < 1) return -1;

  int32_t slot = buf->count;
  if (slot < capacity) {
    buf->count = slot + 1;
  } else {
    for (int32_t i = 1; i < capacity; ++i) {
      std::memcpy(&features[i - 1], &features[i], sizeof(fpStoredFeature));
      marks[i - 1] = marks[i];
      ids[i - 1] = ids[i];
    }
    slot = capacity - 1;
  }
  std::memcpy(&features[slot], F, sizeof(fpStoredFeature));
  marks[slot] = mark;
  ids[slot] = id;
  return 0;
}

int feature_match_buffer(const fpStoredFeature* P, fpFeatureBuffer* buf, uint32_t kind,
                         uint32_t id, const fpImage* I, int32_t K, int32_t* idx, float* ratio,
                         float* M, int32_t /*len*/, const void* /*ignored*/) {
  if (P == nullptr || buf == nullptr) return 0;
  fpStoredFeature* features = buf->features;
  uint32_t* marks = buf->marks;
  uint32_t* ids = buf->ids;
  const int32_t count = buf->count < buf->capacity ? buf->count : buf->capacity;
  if (count <= 0 || features == nullptr || marks == nullptr || ids == nullptr) return 0;

  // feature_match reads only the two limits of the object it is given.
  fpObject* limits = static_cast<fpObject*>(finger_malloc(sizeof(fpObject), 1));
  if (limits == nullptr) return 0;
  limits->match_thresh = 0.3f;
  limits->next_match_thresh = 0.2f;
  const double hK = 0.5 * K;
  const double k8 = 0.8 * K;

  if (kind != 0 && kind != 2) {
    // Marking pass, newest first.
    int32_t best = -1;
    int32_t best_count = 0;
    for (int32_t e = count - 1; e >= 0; --e) {
      if (marks[e] == 1) continue;
      int32_t cnt = 0;
      float local[9];
      float score = 0.5f;
      uint32_t aux = 0;
      const int r = feature_match(P, &features[e], limits, I, K, &cnt, local, 9, &score,
                                  nullptr, nullptr, &aux, 1);
      // A lower score is better. With K = 20 an entry needs 11 inliers and a score below 0.1, or
      // 16 inliers and a score below 0.2.
      if (r == 1 && ((cnt > hK && score < 0.1) || (cnt >= k8 && score < 0.2))) {
        marks[e] = 1;
        ids[e] = id;
        // Strict, so the newest entry wins among equal counts; with nothing marked, best stays -1.
        if (cnt > best_count) {
          best = e;
          best_count = cnt;
        }
      }
    }
    finger_free(limits);
    *idx = best;
    *ratio = static_cast<float>(static_cast<double>(best_count) / K);
    return 1;
  }

  // Matching pass over the marked entries, newest first.
  int32_t B = 0;
  float s = 0.5f;
  int32_t best = -1;
  int32_t nM = 0, nS = 0, sumCnt = 0;
  for (int32_t e = count - 1; e >= 0; --e) {
    // Skips marks 0 and 2; entries marked 1 or above 2 are matched.
    if (marks[e] != 1 && marks[e] <= 2) continue;
    int32_t cnt = 0;
    float local[9];
    float score = 0.5f;
    uint32_t aux = 0;
    const int r = feature_match(P, &features[e], limits, I, K, &cnt, local, 9, &score, nullptr,
                                nullptr, &aux, 1);
    if (r <= 0) continue;
    ++nM;
    sumCnt += cnt;
    if (cnt > B || (cnt == B && score < s)) {
      B = cnt;
      s = score;
      best = e;
      std::memcpy(M, local, sizeof local);
    }
    if (r == 1) ++nS;
    // B and s belong to the best entry, while nS counts the entries that answered 1, so the best
    // one need not be among them.
    if ((B > 10 && nS > 1) || (nS >= 1 && B > hK && s < 0.2) || (nS >= 1 && B >= k8 && s < 0.35) ||
        (B >= 8 && nS > 1 && s < 0.1)) {
      break;
    }
  }
  finger_free(limits);
  const bool two = nS > 1;
  const float best_ratio = static_cast<float>(static_cast<double>(B) / K);

  // Stricter than the loop's exit, so stopping early does not settle the answer: with K = 20, B =
  // 11, nS = 2 and s = 0.3 end the search but fail here and go on to the weaker rules.
  if ((B > 12 && two) || (nS >= 1 && B > 0.6 * K && s < 0.1) ||
      (nS >= 1 && B >= k8 && s < 0.2) || (B >= 8 && two && s < 0.05)) {
    *idx = best;
    *ratio = best_ratio;
    return 1;
  }
  if (nM == 0) return 0;
  *idx = best;
  *ratio = best_ratio;
  // From here the best entry is reported even when the result is 0. A single matching entry gives
  // at most a weak match, and more inliers allow a higher score: B = 7 passes at 0.11, B = 5 needs
  // 0.05 or less.
  if (nM == 1) {
    if (B <= 5) return s <= 0.05 ? 2 : 0;
    if (B == 6) return s <= 0.1 ? 2 : 0;
    if (B <= 8) return s <= 0.12 ? 2 : 0;
    if (B <= 10) return s <= 0.25f ? 2 : 0;
    return 2;
  }
  // Tests the average inlier count against 0.8 * K: for K = 20 and two matching entries the sum
  // must exceed 32.
  if (sumCnt > k8 * nM) return 1;
  if (nM != 2) return 2;
  if (B <= 6) return s < 0.1 ? 2 : 0;
  if (B == 7) return s < 0.15 ? 2 : 0;
  if (B <= 10) return s < 0.2 ? 2 : 0;
  if (B <= 12) return 0;
  return 2;
}
