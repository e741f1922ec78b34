// Keypoint pair search between two feature records.
#include "fp_coarse_match.h"

#include <cstring>

#include "fp_memory.h"
#include "fp_sort.h"

namespace {

// Entry of the probe and reference tables: best cost, index of the best
// partner and second-best cost. All bytes start as 0x20, so both costs start
// at 8224, "no partner".
struct PartnerEntry {
  int16_t best;
  int16_t best_index;
  int16_t second;
  int16_t pad;
};
static_assert(sizeof(PartnerEntry) == 8);

struct Candidate {
  int16_t h1p1;  // band prefix distance + 1
  int16_t index; // reference keypoint
};

struct PairCandidate {
  int32_t probe;
  int32_t ref;
  int32_t cost;
};
static_assert(sizeof(PairCandidate) == 12);

constexpr int kMax = FP_MAX_KEYPOINTS;

// Limits of the search.
constexpr int kPrefixLimit = 16;  // h1 + 1 must stay below it
constexpr int kBandLimit = 32;
constexpr int kCodeLimit = 48;

// All working tables of one call, in one pool block (4-byte aligned, like
// every pool block: the 64-bit prefixes are kept as bytes).
struct Work {
  PartnerEntry probe_tab[kMax];
  PartnerEntry ref_tab[kMax];
  int16_t classes[2][2][kMax];  // [record][ridge] -> keypoint indices
  int16_t class_len[2][2];
  uint8_t prefix[2][kMax][8];   // bytes 0-4 of band_code in a zeroed word
  Candidate cand[kMax];
  float ratio[kMax];
  float valid[kMax];
  PairCandidate pairs[2 * kMax];
};
static_assert(alignof(Work) <= 4);

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

int popcount64(uint64_t v) { return __builtin_popcountll(v); }

// h2: the 8 bytes after the band prefix (band_code bytes 5-9 and the first
// three reserved bytes, zero in every record).
int bandRestDistance(const fpKeypoint& a, const fpKeypoint& b) {
  return popcount64(load64(a.band_code + 5) ^ load64(b.band_code + 5));
}

int codeDistance(const fpKeypoint& a, const fpKeypoint& b) {
  return popcount64(load64(a.code) ^ load64(b.code)) +
         popcount64(load64(a.code + 8) ^ load64(b.code + 8));
}

int distance2(const fpKeypoint& a, const fpKeypoint& b) {
  const int dx = a.x - b.x;
  const int dy = a.y - b.y;
  return dx * dx + dy * dy;
}

}  // namespace

int comp_big(const void* a, const void* b) {
  float fa;
  float fb;
  std::memcpy(&fa, a, 4);
  std::memcpy(&fb, b, 4);
  return fa > fb ? 1 : -1;
}

int comp_match_map(const void* a, const void* b) {
  int32_t ca;
  int32_t cb;
  std::memcpy(&ca, static_cast<const char*>(a) + 8, 4);
  std::memcpy(&cb, static_cast<const char*>(b) + 8, 4);
  return ca > cb ? 1 : -1;
}

int coarse_match2(const fpStoredFeature* probe, const fpStoredFeature* ref, int k,
                  uint32_t* pairs) {
  if (probe == nullptr || ref == nullptr || pairs == nullptr || k < 1) return 0;
  const int n1 = probe->kpt_count < kMax ? probe->kpt_count : kMax;
  const int n2 = ref->kpt_count < kMax ? ref->kpt_count : kMax;
  if (n1 == 0 || n2 == 0) return 0;

  Work* w = static_cast<Work*>(finger_malloc(sizeof(Work), 1));
  if (w == nullptr) return 0;

  // 1. Tables at "no partner", class lists and band prefixes.
  std::memset(w->probe_tab, 0x20, sizeof(w->probe_tab));
  std::memset(w->ref_tab, 0x20, sizeof(w->ref_tab));
  const fpStoredFeature* recs[2] = {probe, ref};
  const int counts[2] = {n1, n2};
  for (int r = 0; r < 2; ++r) {
    w->class_len[r][0] = w->class_len[r][1] = 0;
    for (int i = 0; i < counts[r]; ++i) {
      const fpKeypoint& kp = recs[r]->kpts[i];
      if (kp.ridge == 0 || kp.ridge == 1) {
        w->classes[r][kp.ridge][w->class_len[r][kp.ridge]++] = static_cast<int16_t>(i);
      }
      std::memset(w->prefix[r][i], 0, 8);
      std::memcpy(w->prefix[r][i], kp.band_code, 5);
    }
  }

  // 2. Best and second-best partners, class by class.
  for (int cls = 0; cls < 2; ++cls) {
    const int16_t* plist = w->classes[0][cls];
    const int16_t* rlist = w->classes[1][cls];
    const int np = w->class_len[0][cls];
    const int nr = w->class_len[1][cls];
    for (int pi = 0; pi < np; ++pi) {
      const int i = plist[pi];
      PartnerEntry& pe = w->probe_tab[i];
      int ncand = 0;
      for (int ri = 0; ri < nr; ++ri) {
        const int j = rlist[ri];
        const int h1p1 = popcount64(load64(w->prefix[0][i]) ^ load64(w->prefix[1][j])) + 1;
        if (h1p1 < kPrefixLimit) {
          w->cand[ncand].h1p1 = static_cast<int16_t>(h1p1);
          w->cand[ncand].index = static_cast<int16_t>(j);
          ++ncand;
        }
      }
      if (ncand == 0) {
        pe.best = FP_NO_PARTNER;
        pe.best_index = -1;
        pe.second = FP_NO_PARTNER;
        continue;
      }
      int best = FP_NO_PARTNER;
      int second = FP_NO_PARTNER;
      int best_index = -1;
      int tb = kBandLimit;
      int tc = kCodeLimit;
      const fpKeypoint& a = probe->kpts[i];
      for (int c = 0; c < ncand; ++c) {
        const int j = w->cand[c].index;
        const fpKeypoint& bk = ref->kpts[j];
        const int bcost = w->cand[c].h1p1 + bandRestDistance(a, bk);
        if (bcost > tb) continue;
        const int ccost = codeDistance(a, bk) + 1;
        if (ccost > tc) continue;
        const int cost = bcost * ccost;
        if (cost < best) {
          second = best;
          best = cost;
          best_index = j;
        } else if (cost < second) {
          second = cost;
          tc = (tc + ccost) / 2;
          tb = (tb + bcost) / 2;
        }
        PartnerEntry& re = w->ref_tab[j];
        if (cost < re.best) {
          re.second = re.best;
          re.best = static_cast<int16_t>(cost);
          re.best_index = static_cast<int16_t>(i);
        } else if (cost < re.second) {
          re.second = static_cast<int16_t>(cost);
        }
      }
      pe.best = static_cast<int16_t>(best);
      pe.best_index = static_cast<int16_t>(best_index);
      pe.second = static_cast<int16_t>(second);
    }
  }

  // 3. Ratios of the probe side; the clear ones are the valid ratios.
  int nvalid = 0;
  for (int i = 0; i < n1; ++i) {
    const PartnerEntry& pe = w->probe_tab[i];
    w->ratio[i] = static_cast<float>(static_cast<double>(pe.best) / static_cast<double>(pe.second));
    if (pe.best < 0.8 * pe.second && pe.second < FP_NO_PARTNER) w->valid[nvalid++] = w->ratio[i];
  }
  if (nvalid == 0) {
    finger_free(w);
    return 0;
  }

  // 4. The ratio threshold: the (k+1)-th smallest valid ratio, or the largest.
  cv_qsort(w->valid, static_cast<size_t>(nvalid), sizeof(float), comp_big);
  const float t = nvalid > k ? w->valid[k] : w->valid[nvalid - 1];

  // 5. Pair candidates from both sides.
  int npairs = 0;
  for (int i = 0; i < n1; ++i) {
    if (w->ratio[i] < t) {
      const PartnerEntry& pe = w->probe_tab[i];
      w->pairs[npairs++] = {i, pe.best_index, pe.best};
    }
  }
  for (int j = 0; j < n2; ++j) {
    const PartnerEntry& re = w->ref_tab[j];
    if (static_cast<float>(re.best) < t * static_cast<float>(re.second)) {
      w->pairs[npairs++] = {re.best_index, j, re.best};
    }
  }

  // 6. Cheapest first.
  cv_qsort(w->pairs, static_cast<size_t>(npairs), sizeof(PairCandidate), comp_match_map);

  // 7. Greedy pick; later candidates too close to a picked keypoint lose that
  // side and drop out.
  int count = 0;
  for (int c = 0; c < npairs && count < k; ++c) {
    const PairCandidate taken = w->pairs[c];
    if (taken.probe < 0 || taken.ref < 0) continue;
    pairs[2 * count] = static_cast<uint32_t>(taken.probe);
    pairs[2 * count + 1] = static_cast<uint32_t>(taken.ref);
    ++count;
    if (count == k) break;
    const fpKeypoint& tp = probe->kpts[taken.probe];
    const fpKeypoint& tr = ref->kpts[taken.ref];
    for (int d = c + 1; d < npairs; ++d) {
      PairCandidate& later = w->pairs[d];
      if (later.probe < 0 || later.ref < 0) continue;
      const bool near_probe = distance2(probe->kpts[later.probe], tp) <= 5;
      const bool near_ref = distance2(ref->kpts[later.ref], tr) <= 5;
      if (near_probe) later.probe = -1;
      if (near_ref) later.ref = -1;
    }
  }

  finger_free(w);
  return count;
}
