// Pair and group matchers.
#include "fp_matcher.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fp_affine.h"
#include "fp_coarse_match.h"
#include "fp_engine_state.h"
#include "fp_graph.h"
#include "fp_math.h"
#include "fp_memory.h"

namespace {

constexpr float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

using Estimator = void (*)(const fpKeypoint*, const fpKeypoint*, int, float*, int32_t*, int,
                           int32_t*);

// Keypoint pairs of one direction, copied so that A holds the probe's
// keypoints and B the reference's, pair k at index k.
struct Pairs {
  fpKeypoint A[FP_MAX_PAIRS];
  fpKeypoint B[FP_MAX_PAIRS];
  int n = 0;
};

// Keeps the pair count within the fixed arrays of Pairs and the index buffer of findPairs; a
// negative K gives no pairs.
int pairLimit(int32_t k) {
  if (k < 0) return 0;
  return k > FP_MAX_PAIRS ? FP_MAX_PAIRS : k;
}

// Pairs from probe to reference (forward) or from reference to probe
// (reverse).
void findPairs(const fpStoredFeature* probe, const fpStoredFeature* ref, int32_t k, bool reverse,
               Pairs& out) {
  // Two indices for each pair, the one into coarse_match2's first argument coming first.
  uint32_t idx[2 * FP_MAX_PAIRS];
  const int limit = pairLimit(k);
  out.n = reverse ? coarse_match2(ref, probe, limit, idx) : coarse_match2(probe, ref, limit, idx);
  for (int i = 0; i < out.n; ++i) {
    // The reverse call swaps the arguments, so the indices are swapped back: a reverse pair stored
    // as 7, 3 means reference keypoint 7 and probe keypoint 3. Both directions therefore estimate
    // a transform from probe to reference.
    const uint32_t pi = reverse ? idx[2 * i + 1] : idx[2 * i];
    const uint32_t ri = reverse ? idx[2 * i] : idx[2 * i + 1];
    out.A[i] = probe->kpts[pi];
    out.B[i] = ref->kpts[ri];
  }
}

// Half the sum of the raw row and column differences of pair i.
double halfDisplacement(const Pairs& p, int i) {
  // A pair that differs by 4 rows and 2 columns gives 3.
  return (std::abs(p.A[i].y - p.B[i].y) + std::abs(p.A[i].x - p.B[i].x)) * 0.5;
}

// Sums only the pairs the estimator flagged, so dividing by the inlier count gives their mean
// displacement.
float flaggedDisplacement(const Pairs& p, const int32_t* flags) {
  double sum = 0.0;
  for (int i = 0; i < p.n; ++i) {
    if (flags[i] != 0) sum += halfDisplacement(p, i);
  }
  return static_cast<float>(sum);
}

// The probe lying almost on top of the reference with a poor score: mean
// displacement a of the inlier keypoints.
bool nearIdentityReject(float a, float s) { return (a < 3 && s > 0.15) || (a < 10 && s > 0.3); }

// A transform whose warp the overlap score cannot make fails the match.
bool transformRefused(const fpImage* I, const float* M) {
  return I != nullptr && !warpTransformUsable(M, I->height, I->width);
}

// Estimates the transform in both directions, averages the two and judges the result by inlier
// count and overlap score, where a lower score is better. Returns 1 for a strong match, 2 for a
// weak one and 0 for none. *cnt, M and *score may be written even when the answer is 0.
int smallAreaMatch(Estimator estimate, const fpStoredFeature* F, const fpStoredFeature* R,
                   const fpObject* obj, const fpImage* I, int32_t K, int32_t* cnt, float* M,
                   float* score, uint32_t* aux, int32_t mode) {
  if (F == nullptr || R == nullptr || obj == nullptr) return 0;
  if (F->kpt_count == 0 || R->kpt_count == 0) return 0;
  *aux = 0;
  *score = 0.5f;

  Pairs fwd;
  findPairs(F, R, K, false, fwd);
  int32_t flags1[FP_MAX_PAIRS] = {};
  estimate(fwd.A, fwd.B, fwd.n, M, flags1, 9, cnt);
  const int32_t n1 = *cnt;
  // Too few forward inliers; *score keeps its start value of 0.5.
  if (n1 < 5) return 0;

  Pairs rev;
  findPairs(F, R, K, true, rev);
  float M2[9] = {};
  int32_t flags2[FP_MAX_PAIRS] = {};
  int32_t n2 = 0;
  estimate(rev.A, rev.B, rev.n, M2, flags2, 9, &n2);
  // No reverse transform: averaging with the zero start values would halve
  // the forward one, so there is no match to judge.
  if (n2 == 0) return 0;

  for (int i = 0; i < 9; ++i) M[i] = (M[i] + M2[i]) / 2;
  // Integer mean of the two counts: 9 and 6 give 7.
  const int32_t c = (n1 + n2) / 2;
  *cnt = c;

  double dsum = 0.0;
  for (int i = 0; i < rev.n; ++i) {
    if (flags1[i] != 0 && flags2[i] != 0) dsum += halfDisplacement(rev, i);
  }
  const float D = static_cast<float>(dsum);

  if (transformRefused(I, M)) return 0;
  int32_t overlap = 0;
  const float s = similar_score(I, M, 9, R, &overlap);
  *score = s;

  // c cannot be 0 here, because n1 is at least 5 and n2 is not 0.
  if (mode == 1 && nearIdentityReject(D / static_cast<float>(c), s)) return 0;

  if (s <= obj->next_match_thresh && c >= 10) return 1;
  // With K 25 the half is 12, so this needs 13 inliers.
  if (c > K / 2 && s <= obj->match_thresh) return 1;
  // The limit depends on the count: a score of 0.12 fails with 8 inliers but passes with 9. What
  // remains is at best a weak match, and only when the overlap exceeds 25.
  if ((c <= 8 && s > 0.1) || (c >= 9 && s > 0.15)) return 0;
  return overlap > 25 ? 2 : 0;
}

void mul3(const float* A, const float* B, float* C) {
  // Built in a local array, so C may be A or B; feature_match_cc multiplies Q into itself.
  float r[9];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      r[3 * i + j] = A[3 * i] * B[j] + A[3 * i + 1] * B[3 + j] + A[3 * i + 2] * B[6 + j];
    }
  }
  std::memcpy(C, r, sizeof r);
}

// The path u .. w along P: [u], then w when an edge joins them, else the
// expansions u .. P[u][w] and P[u][w] .. w. False when P records no path.
bool buildChain(int32_t u, int32_t w, const int32_t* P, int32_t capacity, fpVector* chain) {
  vector_clear(chain);
  const uint32_t first = static_cast<uint32_t>(u);
  vector_push_back(chain, &first);
  const int32_t n = capacity + 1;
  // Checked before P is indexed. The chain then holds u alone, so callers must go by the return
  // value.
  if (u < 0 || w < 0 || u >= n || w >= n) return false;
  const int32_t k = P[u * n + w];
  if (k == -1) {
    const uint32_t last = static_cast<uint32_t>(w);
    vector_push_back(chain, &last);
    return true;
  }
  // Each expansion leaves out its own start vertex. For the path 2, 5, 7 P holds 5 for the pair
  // (2, 7): the first call appends 5 and the second 7, after the 2 pushed above.
  return traveUndirectGraph(u, k, P, chain, capacity) == 1 &&
         traveUndirectGraph(k, w, P, chain, capacity) == 1;
}

// T for the chain u .. w; false when no chain of edges joins them or the
// chained transform is not finite (a damaged stored edge), so that no check
// can rest on it.
bool chainBetween(int32_t u, int32_t w, const int32_t* P, int32_t capacity, fpVector* edges,
                  fpVector* chain, float* T) {
  std::memcpy(T, kIdentity, sizeof kIdentity);
  if (!buildChain(u, w, P, capacity, chain)) return false;
  if (chainTrans(chain, edges, T, 9) != 1) return false;
  for (int i = 0; i < 6; ++i) {
    if (!std::isfinite(T[i])) return false;
  }
  return true;
}

// Corners of the frame placed by M, in the order top left, top right, bottom right, bottom left.
// insideQuad depends on this winding. A shift of 10 columns puts a 64 x 80 frame at (10,0),
// (73,0), (73,79), (10,79).
void frameQuad(const float* M, int32_t cols, int32_t rows, int32_t q[4][2]) {
  const float xs[4] = {0.0f, static_cast<float>(cols - 1), static_cast<float>(cols - 1), 0.0f};
  const float ys[4] = {0.0f, 0.0f, static_cast<float>(rows - 1), static_cast<float>(rows - 1)};
  for (int i = 0; i < 4; ++i) {
    q[i][0] = fp_trunc_sat<int32_t>(M[0] * xs[i] + M[1] * ys[i] + M[2]);
    q[i][1] = fp_trunc_sat<int32_t>(M[3] * xs[i] + M[4] * ys[i] + M[5]);
  }
}

bool insideQuad(int32_t px, int32_t py, const int32_t v[4][2]) {
  const float x = static_cast<float>(px);
  const float y = static_cast<float>(py);
  for (int i = 0; i < 4; ++i) {
    const float vx = static_cast<float>(v[i][0]);
    const float vy = static_cast<float>(v[i][1]);
    const float wx = static_cast<float>(v[(i + 1) % 4][0]);
    const float wy = static_cast<float>(v[(i + 1) % 4][1]);
    // Cross product of the edge and the point, positive on the inner side. For the edge (0,0) to
    // (63,0) the point (10,5) gives 315, while (10,0) on the edge gives 0 and counts as outside. A
    // mirrored quad winds the other way and contains no point.
    const float side = (y - vy) * (wx - vx) - (x - vx) * (wy - vy);
    if (!(side >= 1e-6f)) return false;
  }
  return true;
}

// State of one group-matcher call.
struct GroupState {
  int32_t B = 0;        // best inlier count
  float s = 0.5f;       // its score
  int32_t B_idx = -1;   // its member
  int32_t nM = 0;       // members counted as matched
  int32_t nS = 0;       // of them with result 1
  int32_t nI = 0;       // inconsistent overlay matches
  int32_t sumCnt = 0;   // inlier counts of the nM members
};

void bestUpdate(GroupState& g, int32_t member, int32_t cnt, float score, const float* Mm,
                float* M_out) {
  // More inliers win, and equal counts go to the lower score. Member, score, count and transform
  // change together, so M_out belongs to B_idx.
  if (cnt > g.B || (cnt == g.B && score < g.s)) {
    g.B_idx = member;
    g.s = score;
    std::memcpy(M_out, Mm, 9 * sizeof(float));
    g.B = cnt;
  }
}

int historyPositives(uint32_t slot) {
  // An unbound slot (0) or one outside the table has no history.
  if (alltemps == nullptr || slot < 1 || slot > FP_SLOT_COUNT) return 0;
  const uint32_t* h = alltemps->history + FP_HISTORY_LEN * (slot - 1);
  int n = 0;
  for (int i = 0; i < FP_HISTORY_LEN; ++i) {
    // Weak and full matches count alike.
    if (h[i] != 0) ++n;
  }
  return n;
}

// J and L of the single-member table.
int ruleJ(int32_t B, double hK, float s) {
  // Up to 10 inliers pass without a look at the score, because singleMemberDecision has already
  // tested the score for counts 5 to 8.
  if (B <= 10) return 2;
  if (B >= hK) return 2;
  return s <= 0.3 ? 2 : 0;
}
int ruleL(int32_t B, double hK, float s) {
  if (B <= 9) return 2;
  if (B >= hK) return 2;
  return s <= 0.25 ? 2 : 0;
}

// Decides on a match that no other member confirmed. More than 12 positive outcomes in the slot's
// history loosen the limits: 8 inliers with a score of 0.2 give 2 with such a history (limit
// 0.22), else 0 (limit 0.15).
int singleMemberDecision(int32_t B, float s, double hK, int h) {
  if (h > 12) {
    switch (B) {
      case 5: return s > 0.13 ? 0 : ruleJ(B, hK, s);
      case 6: return s > 0.15 ? 0 : ruleJ(B, hK, s);
      case 7: return s > 0.18 ? 0 : ruleJ(B, hK, s);
      case 8: return s > 0.22 ? 0 : ruleJ(B, hK, s);
      case 9: return s <= 0.25 ? 2 : 0;
      case 10:
        // A count of 10 reaches hK only when K is 20 or less.
        if (B >= hK) return 2;
        return s <= 0.26 ? 2 : 0;
      default: return ruleJ(B, hK, s);  // 4 or less, 11 or more
    }
  }
  if (B <= 5) return s > 0.11 ? 0 : ruleL(B, hK, s);
  switch (B) {
    case 6: return s > 0.13 ? 0 : ruleL(B, hK, s);
    case 7:
    case 8: return s > 0.15 ? 0 : ruleL(B, hK, s);
    case 9: return s <= 0.2 ? 2 : 0;
    default: return ruleL(B, hK, s);  // 10 or more
  }
}

// Two agreeing members are given wider limits than one. With 8 inliers a score of 0.3 passes when
// h is above 12 (limit 0.31) and fails otherwise (0.28).
int twoMemberDecision(int32_t B, float s, int h) {
  double limit;
  if (B <= 6) {
    limit = 0.2;
  } else if (B == 7) {
    limit = h > 12 ? 0.28 : 0.25;
  } else if (B <= 10) {
    limit = h > 12 ? 0.31 : 0.28;
  } else {
    // From 11 inliers on the score no longer matters.
    return 2;
  }
  return s < limit ? 2 : 0;
}

}  // namespace

// Unlike smallAreaMatch, this keeps the forward transform unchanged: the reverse direction has to
// reach 5 inliers of its own and adds its displacement, but its transform is dropped.
int feature_match(const fpStoredFeature* F, const fpStoredFeature* R, const fpObject* obj,
                  const fpImage* I, int32_t K, int32_t* cnt, float* M, int32_t /*len*/,
                  float* score, const fpImage* /*ignored_image*/, void* /*ignored*/,
                  uint32_t* aux, int32_t mode) {
  if (F == nullptr || R == nullptr || obj == nullptr) return 0;
  if (F->kpt_count == 0 || R->kpt_count == 0) return 0;
  *aux = 0;
  *score = 0.5f;

  Pairs fwd;
  findPairs(F, R, K, false, fwd);
  int32_t flags1[FP_MAX_PAIRS] = {};
  getAffineMatSign(fwd.A, fwd.B, fwd.n, M, flags1, 9, cnt);
  const int32_t n1 = *cnt;
  if (n1 < 5) return 0;
  const float D1 = flaggedDisplacement(fwd, flags1);

  Pairs rev;
  findPairs(F, R, K, true, rev);
  float local[9] = {};
  int32_t flags2[FP_MAX_PAIRS] = {};
  int32_t n2 = 0;
  getAffineMatSign(rev.A, rev.B, rev.n, local, flags2, 9, &n2);
  if (n2 < 5) return 0;
  const float D2 = flaggedDisplacement(rev, flags2);

  if (transformRefused(I, M)) return 0;
  int32_t overlap = 0;
  const float s = similar_score(I, M, 9, R, &overlap);
  *score = s;

  if (mode == 1 && n1 > 10) {
    // Mean of the two mean displacements: D1 44 over 11 inliers is 4, D2 20 over 10 is 2, so a is
    // 3. That is no longer below 3, and only a score above 0.3 rejects.
    const float a = (D2 / static_cast<float>(n2) + D1 / static_cast<float>(n1)) * 0.5f;
    if (nearIdentityReject(a, s)) return 0;
  }

  if (s <= obj->next_match_thresh && n1 > 10) return 1;
  // Past half of K the answer is strong or none, never weak.
  if (n1 > K / 2) return s <= obj->match_thresh ? 1 : 0;
  if (s > obj->match_thresh) return 0;
  // n1 is at least 5 here. The fewer the inliers, the lower the score has to be; from 8 on
  // match_thresh alone decides.
  switch (n1) {
    case 5: return s <= 0.15 ? 2 : 0;
    case 6: return s <= 0.2 ? 2 : 0;
    case 7: return s <= 0.3 ? 2 : 0;
    default: return 2;
  }
}

int feature_match_smallarea_52x56(const fpStoredFeature* F, const fpStoredFeature* R,
                                  const fpObject* obj, const fpImage* I, int32_t K, int32_t* cnt,
                                  float* M, int32_t /*len*/, float* score,
                                  const fpImage* /*ignored_image*/, void* /*ignored*/,
                                  uint32_t* aux, int32_t mode) {
  // The two small-area matchers differ only in the estimator they pass.
  return smallAreaMatch(getAffineMat_52x56, F, R, obj, I, K, cnt, M, score, aux, mode);
}

int feature_match_smallarea_80x80(const fpStoredFeature* F, const fpStoredFeature* R,
                                  const fpObject* obj, const fpImage* I, int32_t K, int32_t* cnt,
                                  float* M, int32_t /*len*/, float* score,
                                  const fpImage* /*ignored_image*/, void* /*ignored*/,
                                  uint32_t* aux, int32_t mode) {
  return smallAreaMatch(getAffineMatSign, F, R, obj, I, K, cnt, M, score, aux, mode);
}

// Chains the edge transforms along the path. T takes coordinates of the first member to those of
// the last, and a path of one vertex gives the identity and 1.
int chainTrans(fpVector* path, fpVector* edges, float* T, int /*len*/) {
  float acc[9];
  std::memcpy(acc, kIdentity, sizeof acc);
  std::memcpy(T, kIdentity, sizeof acc);
  const uint32_t n = vector_size(path);
  const uint32_t nedges = vector_size(edges);
  for (uint32_t p = 0; p + 1 < n; ++p) {
    uint32_t a;
    uint32_t b;
    std::memcpy(&a, vector_at(path, static_cast<int>(p)), 4);
    std::memcpy(&b, vector_at(path, static_cast<int>(p + 1)), 4);
    float E[9];
    bool found = false;
    // The first edge that joins the two members is used, even if a later one joins them as well.
    for (uint32_t e = 0; e < nedges && !found; ++e) {
      const fpTempEdge* edge = static_cast<const fpTempEdge*>(vector_at(edges, static_cast<int>(e)));
      const bool direct = edge->from == a && edge->to == b;
      const bool inverse = edge->from == b && edge->to == a;
      if (!direct && !inverse) continue;
      // Only the upper two rows come from the edge; the last row is completed so that the matrix
      // can be multiplied and inverted.
      float m[9] = {edge->transform[0], edge->transform[1], edge->transform[2],
                    edge->transform[3], edge->transform[4], edge->transform[5],
                    0.0f,              0.0f,              1.0f};
      if (direct) {
        std::memcpy(E, m, sizeof E);
      } else {
        // The edge is walked from its `to` end, so its transform has to be inverted.
        matinv_3x3(m, E, 9);
      }
      found = true;
    }
    if (!found) {
      // No edge joins the two members: there is no chained transform.
      std::memcpy(T, kIdentity, sizeof acc);
      return 0;
    }
    // Each later step multiplies from the left: for the path 2, 5, 7 the result is E(5 to 7) * E(2
    // to 5).
    mul3(E, acc, T);
    std::memcpy(acc, T, sizeof acc);
  }
  return 1;
}

// Collects the members of the group, u excepted, whose quad placed by the chain from u meets the
// quad placed by M. Ids are appended, so a caller that reuses `out` has to clear it first.
void search_overlay_id(int32_t u, const float* M, int /*len*/, int32_t capacity, int32_t cols,
                       int32_t rows, const int32_t* P, const fpTempGroup* group, fpVector* edges,
                       fpVector* out) {
  int32_t q1[4][2];
  frameQuad(M, cols, rows, q1);
  const int32_t cx = (q1[0][0] + q1[1][0] + q1[2][0] + q1[3][0]) / 4;
  const int32_t cy = (q1[0][1] + q1[1][1] + q1[2][1] + q1[3][1]) / 4;

  fpVector* chain = _create_vector(sizeof(uint32_t));
  if (chain == nullptr) return;
  for (int m = 0; m < group->count && m < FP_GROUP_MAX_MEMBERS; ++m) {
    const int32_t w = group->members[m];
    if (w == u) continue;
    float T[9];
    if (!chainBetween(u, w, P, capacity, edges, chain, T)) continue;
    int32_t q2[4][2];
    frameQuad(T, cols, rows, q2);
    // The centre is tested as well because points on an edge count as outside: for two identical
    // quads no corner test succeeds, but the centre does.
    bool hit = insideQuad(cx, cy, q2);
    for (int i = 0; i < 4 && !hit; ++i) hit = insideQuad(q1[i][0], q1[i][1], q2);
    for (int i = 0; i < 4 && !hit; ++i) hit = insideQuad(q2[i][0], q2[i][1], q1);
    if (hit) {
      const uint32_t id = static_cast<uint32_t>(w);
      vector_push_back(out, &id);
    }
  }
  vector_destroy(chain);
}

// Matches the probe against the members of one group and uses the chained transforms to check the
// matches against each other. Members that match in agreement raise nM, contradictions raise nI,
// and the best match supplies the index and ratio. The loop ends early once the evidence suffices;
// the rules after it turn the counts into 0, 1 or 2.
int feature_match_cc(const fpStoredFeature* F, fpObject* obj, int32_t g, const fpImage* I,
                     int32_t K, int32_t* out_idx, float* out_score, float* M_out,
                     int32_t /*len*/, const int32_t* P, const fpImage* x, int32_t mode) {
  if (F == nullptr || obj == nullptr || I == nullptr || P == nullptr) return 0;
  fpTemplateStore* store = obj->store;
  const fpPairMatcherFn match = obj->pair_matcher;
  if (store == nullptr || store->count == 0 || match == nullptr || store->features == nullptr ||
      store->images == nullptr) {
    return 0;
  }
  const fpTempGroup* gp = static_cast<const fpTempGroup*>(vector_at(store->groups, g));
  if (gp == nullptr) return 0;
  fpTempGroup group;
  std::memcpy(&group, gp, sizeof group);
  if (group.count == 0) return 0;

  const int32_t cap = obj->capacity;
  if (cap < 1) return 0;
  int32_t* result = static_cast<int32_t*>(finger_malloc(cap * 4, 1));
  fpVector* list = _create_vector(sizeof(uint32_t));
  fpVector* chain = _create_vector(sizeof(uint32_t));
  if (result == nullptr || list == nullptr || chain == nullptr) {
    finger_free(result);
    vector_destroy(list);
    vector_destroy(chain);
    return 0;
  }
  // -1 means not tried yet, 0 refused, 1 and 2 are the pair matcher's results.
  for (int32_t i = 0; i < cap; ++i) result[i] = -1;

  const int32_t rows = I->height;
  const int32_t cols = I->width;
  const double area = static_cast<double>(rows) * cols;
  const double hK = 0.5 * K;
  const double k8 = 0.8 * K;
  const float mt = obj->match_thresh;
  const float nmt = obj->next_match_thresh;
  fpStoredFeature* features = store->features;
  fpImage* images = store->images;
  fpVector* edges = store->edges;

  GroupState st;
  bool leave = false;
  for (int m = 0; m < group.count && m < FP_GROUP_MAX_MEMBERS && !leave; ++m) {
    const int32_t u = group.members[m];
    // A member already tried as an overlay of an earlier one is not matched again here.
    if (u >= cap || result[u] != -1) continue;

    int32_t cnt = 0;
    float score = 0.5f;
    uint32_t aux = 0;
    float Mu[9];
    int r = match(F, &features[u], obj, I, K, &cnt, Mu, 9, &score, x, &images[u], &aux, mode);
    result[u] = r;
    // Weak results count as strong in this state, but only for u; an overlay member v keeps the
    // matcher's own result.
    if (g_recognition_status != 0 && r == 2) result[u] = 1;
    if (r == 0) continue;

    ++st.nM;
    st.sumCnt += cnt;
    bestUpdate(st, u, cnt, score, Mu, M_out);
    if (result[u] == 1) ++st.nS;

    vector_clear(list);
    search_overlay_id(u, Mu, 9, cap, cols, rows, P, &group, edges, list);
    float Mi[9];
    matinv_3x3(Mu, Mi, 9);

    const uint32_t nlist = vector_size(list);
    for (uint32_t li = 0; li < nlist; ++li) {
      uint32_t vv;
      std::memcpy(&vv, vector_at(list, static_cast<int>(li)), 4);
      const int32_t v = static_cast<int32_t>(vv);
      if (v == u || v > 24 || v >= cap || result[v] == 0) continue;

      score = 0.5f;
      aux = 0;
      cnt = 0;
      float Mv[9];
      const int r2 =
          match(F, &features[v], obj, I, K, &cnt, Mv, 9, &score, x, &images[v], &aux, mode);
      result[v] = r2;
      if (r2 == 0) continue;

      float T[9];
      const bool chained = chainBetween(u, v, P, cap, edges, chain, T);
      // Matching v as well as u says little new when both cover the same area, so it may improve
      // the best match and nS but does not count in nM or sumCnt.
      if (chained && add_insectnum(rows, cols, T) < 0.1 * area) {
        // u and v cover nearly the same area.
        bestUpdate(st, v, cnt, score, Mv, M_out);
        if (result[v] == 1) ++st.nS;
        continue;
      }

      bool consistent = false;
      if (chained) {
        float Ti[9];
        float Q[9];
        matinv_3x3(T, Ti, 9);
        // Q is T^-1 * Mv * Mu^-1, the identity when going to v directly agrees with going through
        // u. With pure shifts of 5 for Mu, 3 for T and 8 for Mv it is -3 + 8 - 5 = 0. A v without
        // a chain counts as inconsistent.
        mul3(Ti, Mv, Q);
        mul3(Q, Mi, Q);
        consistent = add_insectnum(rows, cols, Q) <= 0.4 * area;
      }
      if (consistent) {
        ++st.nM;
        st.sumCnt += cnt;
        bestUpdate(st, v, cnt, score, Mv, M_out);
        if (result[v] == 1) ++st.nS;
        // Two strong matches are enough; the remaining members are not tried.
        if (st.nS > 1) {
          leave = true;
          break;
        }
        if (st.nM != 0 &&
            ((st.B > hK && st.s < nmt) || (st.B >= k8 && st.s < mt) ||
             (st.nM > 1 && st.B > 7 && st.s < 0.1))) {
          leave = true;
          break;
        }
      } else {
        ++st.nI;
        // The contradicting match has more inliers than the best so far, so the members counted
        // until now are dropped and u is refused. B, s and B_idx stay as they are.
        if (cnt > st.B) {
          st.nM = 0;
          st.nS = 0;
          st.sumCnt = 0;
          result[u] = 0;
          result[v] = -1;  // may still be tried as a member of its own
        } else {
          result[v] = 0;
        }
      }
    }
    if (leave) break;

    // More than 20 overlapping members and yet no second match counted: the single match has to
    // prove itself by its score, or by 10 inliers when is64_64 is set.
    if (st.nM == 1 && nlist > 20) {
      const bool stands = is64_64 == 0 ? st.s <= nmt : st.B >= 10;
      if (!stands) st.nM = 0;
    }
  }

  finger_free(result);
  vector_destroy(list);
  vector_destroy(chain);

  // Two contradictions reject the group whatever else matched.
  if (st.nM == 0 || st.nI >= 2) return 0;
  // 15 inliers with K 25 give 0.6, which _fingerIdentify reports as 60.
  const float ratio = static_cast<float>(static_cast<double>(st.B) / K);
  const int32_t B = st.B;
  const float s = st.s;
  // With K 25, hK is 12.5 but the integer K / 2 is 12, so 12 inliers can pass only the last rule
  // or those that need two strong matches.
  if ((st.nS >= 2 && B > 10) || (st.nS >= 1 && B > hK && s < nmt) ||
      (st.nS >= 1 && B >= k8 && s < mt) || (st.nS >= 2 && B > 7 && s < 0.1) ||
      (st.nS == 1 && B >= K / 2 && s < 0.15)) {
    *out_idx = st.B_idx;
    *out_score = ratio;
    return 1;
  }
  *out_idx = st.B_idx;
  *out_score = ratio;
  // _fingerIdentify clears this count, so it tells how many groups of one identification came this
  // far. From the second on, a score below next_match_thresh makes the match strong. Index and
  // ratio are already written, even if 0 is returned below.
  obj->match_count = obj->match_count + 1;
  if (obj->match_count > 1 && s < nmt) return 1;
  if (st.nM == 1) return singleMemberDecision(B, s, hK, historyPositives(obj->slot));
  // Mean inlier count above half of K: with K 25 and three members a sum of 38 passes, since the
  // limit is 37.5.
  if (st.sumCnt > hK * st.nM) return 1;
  const int h = historyPositives(obj->slot);
  if (st.nM != 2) {
    // Three or more members agree here, so one score limit serves for all inlier counts.
    const double limit = h > 12 ? 0.33 : 0.3;
    return s < limit ? 2 : 0;
  }
  return twoMemberDecision(B, s, h);
}

// Both display functions have empty bodies, so calls to them have no effect and the image is not
// read.
void cimshow_8U(const fpImage* /*image*/) {}
void cimshow_16S(const fpImage* /*image*/) {}
