// Identification with per-slot statistics and template update, and the
// recent-feature buffer matcher.
#include "fp_identify.h"

#include <cstring>

#include "fp_affine.h"
#include "fp_enrol.h"
#include "fp_engine_state.h"
#include "fp_feature_buffer.h"
#include "fp_graph.h"
#include "fp_math.h"
#include "fp_matcher.h"
#include "fp_memory.h"
#include "fp_sort.h"

namespace {

constexpr float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Frees its block on each exit path. It must not be copied, since both copies would free the same
// block. Ownership is given away by setting p to null, as _fingerIdentify does with blob.
struct PoolBlock {
  void* p = nullptr;
  ~PoolBlock() { finger_free(p); }
};
struct PoolVector {
  fpVector* v = nullptr;
  ~PoolVector() { vector_destroy(v); }
};

fpTempGroup* groupAt(fpVector* groups, uint32_t g) {
  return static_cast<fpTempGroup*>(vector_at(groups, static_cast<int>(g)));
}

// Slots count from 1: slot 1 starts at entry 0, slot 3 at entry 2 * FP_HISTORY_LEN. The caller
// checks the range first, since slot 0 would wrap around in the unsigned subtraction.
uint32_t* slotHistory(uint32_t slot) {
  return &alltemps->history[(slot - 1) * FP_HISTORY_LEN];
}

// Oldest outcome out, `outcome` in as the newest.
void pushOutcome(uint32_t slot, uint32_t outcome) {
  uint32_t* h = slotHistory(slot);
  // Source and target overlap by all but one entry, hence memmove and not memcpy.
  std::memmove(h, h + 1, (FP_HISTORY_LEN - 1) * sizeof(uint32_t));
  h[FP_HISTORY_LEN - 1] = outcome;
}

// Rewrites the entry that pushOutcome has just added, so that one identification leaves one entry
// in the history. Calling it without that push would overwrite the outcome of an earlier
// identification.
void setNewestOutcome(uint32_t slot, uint32_t outcome) {
  slotHistory(slot)[FP_HISTORY_LEN - 1] = outcome;
}

// The header of an image record without its pixels, and a stored feature
// without its extra byte block: the blocks behind them belong to the store
// or to the caller and may be gone after this call.
void keepInTmi(const fpImage& image, const fpStoredFeature& feature) {
  tmi->image.height = image.height;
  tmi->image.width = image.width;
  tmi->image.channels = image.channels;
  tmi->image.depth = image.depth;
  tmi->image.data = nullptr;
  // This copies the blob pointer as well, so the two lines after it have to clear it again.
  std::memcpy(&tmi->feature, &feature, sizeof(fpStoredFeature));
  tmi->feature.blob_len = 0;
  tmi->feature.blob = nullptr;
  // Makes _bufferMatch push tmi->feature in place of the probe when the update kind is 1.
  tmi->copied = 1;
}

// Exclusive areas of the members of every group, each group's members then
// reordered ascending by area (the least exclusive one becomes the anchor).
// The mask of a group starts as the anchor's frame labelled anchor + 1; each
// further member paints its frame with its own label, a pixel painted twice
// becomes 255. `area` has capacity + 1 entries.
void exclusiveAreas(fpTemplateStore* store, const int32_t* P, int32_t capacity, int32_t qr,
                    int32_t qc, uint8_t** mask, fpVector* path, int32_t* area) {
  // The areas are cleared once and then run on over the groups, so a member of two groups is
  // sorted in the second one by the sum of both.
  for (int32_t i = 0; i <= capacity; ++i) area[i] = 0;
  const uint32_t ngroups = vector_size(store->groups);
  for (uint32_t g = 0; g < ngroups; ++g) {
    fpTempGroup* group = groupAt(store->groups, g);
    if (group->count == 0) continue;
    const int32_t f = group->members[0];
    int32_t mrows = qr;
    int32_t mcols = qc;
    int32_t xoff = 0;
    int32_t yoff = 0;
    std::memset(*mask, f + 1, static_cast<size_t>(qr) * qc);
    for (int k = 1; k < group->count; ++k) {
      const int32_t m = group->members[k];
      float T[9];
      // A member without a usable chain to the anchor is not painted and gains no area from this
      // group.
      if (!chainBetweenMembers(m, f, P, capacity, store->edges, path, T)) continue;
      // The mask has a quarter of the image's resolution, so only the translation is scaled: a
      // shift of 8 pixels becomes 2 mask cells, while the other coefficients have no unit.
      T[2] *= 0.25f;
      T[5] *= 0.25f;
      addpixwarp2(qr, qc, mask, &mrows, &mcols, T, 9, &xoff, &yoff, static_cast<uint8_t>(m + 1));
    }
    const size_t pixels = static_cast<size_t>(mrows) * mcols;
    for (size_t i = 0; i < pixels; ++i) {
      const uint8_t v = (*mask)[i];
      // One mask cell stands for 4 x 4 pixels, hence 16. The values 0 and 255 are credited to
      // nobody, and the last test keeps the index inside `area`.
      if (v >= 1 && v <= 254 && v - 1 <= capacity) area[v - 1] += 16;
    }
    // comp_map compares the second i32 of a record, so `area` has to stay the second field.
    struct Entry {
      int32_t member;
      int32_t area;
    } entries[FP_GROUP_MAX_MEMBERS];
    const int count = group->count < FP_GROUP_MAX_MEMBERS ? group->count : FP_GROUP_MAX_MEMBERS;
    for (int k = 0; k < count; ++k) {
      entries[k].member = group->members[k];
      entries[k].area = group->members[k] <= capacity ? area[group->members[k]] : 0;
    }
    cv_qsort(entries, static_cast<size_t>(count), sizeof(Entry), comp_map);
    for (int k = 0; k < count; ++k) group->members[k] = static_cast<uint8_t>(entries[k].member);
  }
}

}  // namespace

int32_t identifyRound(double x) {
  // Truncation drops the fraction, so the half is added on the side of x's sign: 41.5 gives 42 and
  // -41.5 gives -42.
  return x >= 0.0 ? fp_trunc_i32(x + 0.5) : fp_trunc_i32(x - 0.5);
}

// Matches the probe against each group, records the outcome for the slot and then decides whether
// the template may change. An update first adds the probe as member n, measures what each member
// covers exclusively, and only then keeps it, lets it take an older member's place or removes it
// again. The score returned is the same in all three cases.
int _fingerIdentify(fpObject* object, fpFeature* probe, int32_t* update) {
  if (update != nullptr) *update = 0;
  if (object == nullptr || probe == nullptr || object->store == nullptr || alltemps == nullptr ||
      tmi == nullptr) {
    return 0;
  }
  fpTemplateStore* store = object->store;
  const uint32_t s = object->slot;
  const fpImage* raw = probe->raw_image;
  const fpImage* bin = probe->bin_image;
  if (s < 1 || s > FP_SLOT_COUNT || store->images == nullptr || store->features == nullptr ||
      store->groups == nullptr || store->edges == nullptr || raw == nullptr ||
      raw->data == nullptr || bin == nullptr || raw->height != store->rows ||
      raw->width != store->cols || store->count < 0 || store->count > object->capacity) {
    return 0;
  }
  const int32_t rows = store->rows;
  const int32_t cols = store->cols;
  const int32_t A = rows * cols;
  const int32_t qr = rows / 4;
  const int32_t qc = cols / 4;
  const int32_t n = store->count;
  const int32_t capacity = object->capacity;
  // One vertex more than the capacity, because the probe joins as n, and n equals the capacity
  // when the store is full.
  const int32_t nside = capacity + 1;
  const uint32_t ngroups = vector_size(store->groups);

  // Working memory, all taken before anything is written.
  PoolBlock P{finger_malloc(nside * nside * 4, 1)};
  PoolBlock D{finger_malloc(nside * nside * 4, 1)};
  PoolBlock stored{finger_malloc(static_cast<int32_t>(sizeof(fpStoredFeature)), 1)};
  PoolVector matches{_create_vector_n(sizeof(fpMatchRecord), ngroups + 1)};
  PoolVector path{_create_vector(sizeof(int32_t))};
  PoolVector overlay{_create_vector(sizeof(uint32_t))};
  PoolBlock blob{nullptr};
  if (probe->blob_len != 0 && probe->blob != nullptr) {
    blob.p = finger_malloc(static_cast<int32_t>(probe->blob_len), 0);
  }
  if (P.p == nullptr || D.p == nullptr || stored.p == nullptr || matches.v == nullptr ||
      path.v == nullptr || overlay.v == nullptr ||
      (probe->blob_len != 0 && probe->blob != nullptr && blob.p == nullptr)) {
    return 0;
  }
  // The update's own working memory; without it a match stands un-updated.
  const size_t qarea = static_cast<size_t>(qr > 0 ? qr : 1) * (qc > 0 ? qc : 1);
  PoolBlock mask{finger_malloc(static_cast<int32_t>(qarea), 0)};
  PoolVector scratch{
      _create_vector_n(sizeof(fpTempEdge), vector_size(store->edges) + ngroups + 1)};
  const bool can_update = mask.p != nullptr && scratch.v != nullptr && qr >= 1 && qc >= 1 &&
                          enrolReserve(store, ngroups);

  // Cleared only after the checks and allocations, so a return above leaves the values of the
  // previous call. The kind ends as 0 for no match, 1 when an update was tried and 2 for a match
  // without one; _bufferMatch reads it afterwards.
  tmi->update_kind = 0;
  tmi->copied = 0;
  tmi->index = 0;
  object->match_count = 0;

  fpStoredFeature* rec = static_cast<fpStoredFeature*>(stored.p);
  std::memcpy(rec->kpts, probe->kpts, sizeof(rec->kpts));
  rec->kpt_count = probe->kpt_count;
  rec->blob_len = 0;
  rec->blob = nullptr;
  if (blob.p != nullptr) {
    // The bytes are duplicated because the store takes over this block in an update, while the
    // probe's own blob stays with the caller.
    std::memcpy(blob.p, probe->blob, probe->blob_len);
    rec->blob = static_cast<uint8_t*>(blob.p);
    rec->blob_len = probe->blob_len;
  }

  int32_t* pm = static_cast<int32_t*>(P.p);
  createUndirectGraph(store->edges, pm, static_cast<int32_t*>(D.p), capacity);

  // Below zero, so that a match with score 0 still sets `best`.
  float best = -1.0f;
  int weak = 0;
  const fpGroupMatcherFn match = object->group_matcher;
  for (uint32_t g = 0; g < ngroups && match != nullptr; ++g) {
    fpMatchRecord m{};
    m.group = static_cast<int32_t>(g);
    m.member = -1;
    float score = 0.0f;
    const int r = match(rec, object, static_cast<int32_t>(g), bin, 25, &m.member, &score,
                        m.transform, 9, pm, raw, 1);
    if (r <= 0) continue;
    vector_push_back(matches.v, &m);
    if (score > best) best = score;
    if (r == 2) ++weak;
  }

  if (vector_size(matches.v) == 0) {
    pushOutcome(s, FP_OUTCOME_NONE);
    return 0;
  }

  // Statistics: H over every slot's history before this call's outcome.
  uint32_t H = 0;
  // The sum covers every slot, not only s, and has to be taken before the push below, which would
  // make it nonzero.
  for (uint32_t w : alltemps->history) H += w;
  pushOutcome(s, FP_OUTCOME_MATCH);
  const float S = best * 100.0f;
  // Mean of this score and the old average, capped at 50: a best of 0.8 with an old average of 30
  // gives 55 and is stored as 50.
  uint32_t avg = static_cast<uint32_t>(
      fp_trunc_sat<int32_t>((S + static_cast<float>(alltemps->score_avg[s - 1])) * 0.5f));
  if (avg > 50) avg = 50;
  alltemps->score_avg[s - 1] = avg;
  const float avg_f = static_cast<float>(avg);

  if (vector_size(matches.v) == 1 && weak == 1) {
    // The average already includes S, so S lies below it only when the old average was higher: S
    // 20 with an old 40 gives 30, and the match is turned down.
    if (H == 0 && S < avg_f) {
      setNewestOutcome(s, FP_OUTCOME_NONE);
      return 0;
    }
    setNewestOutcome(s, FP_OUTCOME_WEAK);
    tmi->update_kind = 2;
    return identifyRound(S);
  }

  // Any other match; the outcome 2 stands also when turned down below.
  if (H == 0) {
    // While no slot has a positive outcome, a match may stand but does not change the template.
    // The outcome pushed above can open the update to a later call.
    if (S < avg_f) return 0;
    tmi->update_kind = 2;
    return identifyRound(S);
  }
  // At 80 x 64 pixels A is 5120, so the valid area must reach 4096. A nonzero g_recognition_status
  // waives this.
  if (!(static_cast<double>(probe->valid_area) >= 0.8 * A) && g_recognition_status == 0) {
    tmi->update_kind = 2;
    return identifyRound(S);
  }
  if (!can_update) {
    tmi->update_kind = 2;
    return identifyRound(S);
  }

  // Update: the probe joins as sub-template n.
  tmi->update_kind = 1;
  addInfoToTemp(rec, n, matches.v, store);
  blob.p = nullptr;  // owned by the store from here on
  // The new member brought new edges, so the paths are computed again, and createUndirectGraph
  // expects P zeroed.
  std::memset(pm, 0, static_cast<size_t>(nside) * nside * 4);
  createUndirectGraph(store->edges, pm, static_cast<int32_t*>(D.p), capacity);

  // exclusiveAreas writes capacity + 1 entries here, so the capacity must not exceed
  // FP_GROUP_MAX_MEMBERS.
  int32_t area[FP_GROUP_MAX_MEMBERS + 1];
  uint8_t* maskp = static_cast<uint8_t*>(mask.p);
  exclusiveAreas(store, pm, capacity, qr, qc, &maskp, path.v, area);
  // The mask is passed by address and may have been replaced; writing the pointer back lets the
  // destructor free the current block.
  mask.p = maskp;

  fpMatchRecord first;
  std::memcpy(&first, vector_at(matches.v, 0), sizeof first);
  const int32_t M = first.member;
  fpTempGroup g0;
  std::memcpy(&g0, groupAt(store->groups, static_cast<uint32_t>(first.group)), sizeof g0);

  // Finds the member other than the probe with the smallest exclusive area; s_min stays -1 when
  // there is none below A.
  int32_t v_min = A;
  int32_t s_min = -1;
  for (int k = 0; k < g0.count; ++k) {
    const int32_t m = g0.members[k];
    if (m == n || m > capacity) continue;
    if (area[m] < v_min) {
      v_min = area[m];
      s_min = m;
    }
  }

  search_overlay_id(n, kIdentity, 9, capacity, cols, rows, pm, &g0, store->edges, overlay.v);
  // Stays at A when no overlapping member is found, so a probe lying apart from the others counts
  // as new area. A value of 0 means that it adds nothing.
  int32_t u_min = A;
  int32_t v_M = 0;
  for (uint32_t i = 0; i < vector_size(overlay.v); ++i) {
    uint32_t o;
    std::memcpy(&o, vector_at(overlay.v, static_cast<int>(i)), 4);
    if (static_cast<int32_t>(o) == n) continue;
    float T[9];
    if (!chainBetweenMembers(static_cast<int32_t>(o), n, pm, capacity, store->edges, path.v, T)) {
      continue;
    }
    const int32_t u = add_insectnum(rows, cols, T);
    if (u <= u_min) u_min = u;
    // v_M stays 0 when M is not among the overlapping members, and that passes the replacement
    // test below.
    if (static_cast<int32_t>(o) == M && M >= 0 && M <= capacity) v_M = area[M];
  }

  const int32_t v_n = area[n];
  int32_t replace = -1;
  bool keep = false;
  if (u_min >= 1 && n < capacity) {
    keep = true;
  } else if (u_min >= 1 && n == capacity) {
    // With A at 5120 the limit is 512: a probe with exclusive area replaces the matched member M
    // at 496, but not at 528. A probe with none can only push out the least exclusive member of
    // the group.
    if (v_n > 0 && v_M < 0.1 * A) {
      replace = M;
    } else if (v_n == 0 && s_min >= 0 && v_min < 0.1 * A) {
      replace = s_min;
    }
  }

  fpImage* images = store->images;
  if (keep) {
    // Room is left, so the pixels go into the block that record n already has; the feature went in
    // with addInfoToTemp.
    std::memcpy(images[n].data, raw->data, static_cast<size_t>(A));
    if (update != nullptr) *update = 1;
  } else if (replace >= 0 && replace < n) {
    // Taken by value, since the shift below overwrites this record; the feature has to be saved
    // before the deletion removes it.
    const fpImage removed = images[replace];
    const fpStoredFeature& removed_feature = store->features[replace];
    keepInTmi(removed, removed_feature);
    if (deleteInfoTempWith(replace, n, pm, store, capacity, scratch.v, path.v) == 1) {
      // Image records d+1 .. n-1 move down with their features; the probe's
      // pixels go to n-1, into the block that d's image had.
      for (int32_t i = replace; i < n - 1; ++i) images[i] = images[i + 1];
      // For replace 2 and n 5, images 3 and 4 move to 2 and 3 and the probe lands at 4. Without
      // this line records 3 and 4 would share one pixel block.
      images[n - 1] = removed;
      std::memcpy(images[n - 1].data, raw->data, static_cast<size_t>(A));
      if (update != nullptr) *update = 2;
    }
  } else {
    // The probe is taken out again and *update stays 0, but the update kind remains 1 and the
    // feature is kept for _bufferMatch.
    keepInTmi(*raw, *rec);
    deleteInfoTempWith(n, M, pm, store, capacity, scratch.v, path.v);
  }
  return identifyRound(S);
}

// Has to run after _fingerIdentify, whose tmi values choose the branch: kind 0 looks for the
// finger in the buffer, kind 2 matches and pushes under the caller's id, and kind 1 always pushes,
// whatever the match says.
int _bufferMatch(fpFeature* probe, int32_t* finger_id) {
  if (probe == nullptr || finger_id == nullptr || fb == nullptr || tmi == nullptr) return 0;
  fpFeatureBuffer* buffer = fb;
  const uint32_t kind = tmi->update_kind;

  PoolBlock work{finger_malloc(static_cast<int32_t>(sizeof(fpStoredFeature)), 1)};
  PoolBlock saved{finger_malloc(static_cast<int32_t>(sizeof(fpStoredFeature)), 1)};
  if (work.p == nullptr || saved.p == nullptr) return 0;
  fpStoredFeature* rec = static_cast<fpStoredFeature*>(work.p);
  std::memcpy(rec->kpts, probe->kpts, sizeof(rec->kpts));
  rec->kpt_count = probe->kpt_count;
  fpStoredFeature* last = static_cast<fpStoredFeature*>(saved.p);
  std::memcpy(last, &tmi->feature, sizeof(fpStoredFeature));

  // Nothing to compare with yet: the probe is only stored and no similarity is reported.
  if (buffer->count <= 0) {
    update_buffer(rec, buffer, kind, static_cast<uint32_t>(*finger_id));
    return 0;
  }
  int32_t zero = 0;
  for (int32_t i = 0; i < buffer->count && i < buffer->capacity; ++i) {
    if (buffer->marks[i] == 0) ++zero;
  }

  int32_t index = -1;
  float ratio = 0.0f;
  float T[9];
  if (kind != 1) {
    // With a capacity of 10, eight entries marked 0 end the call here, with neither a match nor a
    // push.
    if (zero >= 0.8 * buffer->capacity) return 0;
    const int r = feature_match_buffer(rec, buffer, kind, static_cast<uint32_t>(*finger_id),
                                       probe->bin_image, 25, &index, &ratio, T, 9, nullptr);
    if (kind == 0) {
      if (r == 0) {
        update_buffer(rec, buffer, 0, 0);
        return 0;
      }
      if (index >= 0 && index < buffer->count) {
        *finger_id = static_cast<int32_t>(buffer->ids[index]);
      }
      // The id has been replaced above, so the probe is stored under the finger it matched.
      update_buffer(rec, buffer, static_cast<uint32_t>(r), static_cast<uint32_t>(*finger_id));
      return identifyRound(static_cast<double>(ratio) * 100.0);
    }
    // Any result other than 1, no match included, is pushed as 2.
    update_buffer(rec, buffer, r == 1 ? 1u : 2u, static_cast<uint32_t>(*finger_id));
    return identifyRound(static_cast<double>(ratio) * 100.0);
  }

  // Only the similarity is used; the result and the index do not affect what is pushed.
  feature_match_buffer(rec, buffer, kind, static_cast<uint32_t>(*finger_id), probe->bin_image, 25,
                       &index, &ratio, T, 9, nullptr);
  update_buffer(tmi->copied == 0 ? rec : last, buffer, 1, static_cast<uint32_t>(*finger_id));
  return identifyRound(static_cast<double>(ratio) * 100.0);
}
