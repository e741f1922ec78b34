/*
 * Drops keypoint pairs whose turn disagrees with the mean of the others. GC collects the turns of
 * the present pairs with DirectionSim, then refine2 repeats refine1 until it removes nothing more,
 * and only after that writes -1 into both index arrays. The weights, 1 for kept and 0 for removed,
 * carry the state from step to step.
 */
#include "quillon_orient.h"

#include "quillon_heap.h"

namespace {

constexpr int32_t kFullTurn = 25736;
constexpr int32_t kHalfTurn = 12868;
// A removed turn stays removed when it lies more than this far from the mean
// of the rest, and less than a full turn minus it (close across the wrap).
constexpr int32_t kNear = 1024;
constexpr int32_t kAcrossWrap = 24712;

bool Present(const gTemplate* f, int32_t k) {
  return k >= 0 && k < f->keyPointNum && k < kMaxKeyPoints;
}

int32_t Distance(int32_t a, int32_t b) { return a > b ? a - b : b - a; }

}  // namespace

int16_t ComputeMeanVar(const int16_t* ori_dif, const int32_t* weights, int32_t count) {
  int32_t num = 0, sum = 0;
  for (int32_t k = 0; k < count; ++k) {
    if (weights[k] != 0) ++num;
    sum += weights[k] * ori_dif[k];
  }
  // No weight left: 0, rather than a division by zero.
  if (num == 0) return 0;
  // Adding half the count before a truncating division rounds halves upward: turns 1 and 2 give (3
  // + 1) / 2 = 2, while -1 and -2 give (-3 + 1) / 2 = -1.
  return int16_t((sum + num / 2) / num);
}

int32_t refine1(const int16_t* ori_dif, int32_t* weights, int32_t count, int32_t total) {
  (void)total;
  bool any = false;
  for (int32_t k = 0; k < count; ++k) any = any || weights[k] > 0;
  if (!any) return 0;
  const int32_t mean = ComputeMeanVar(ori_dif, weights, count);
  int32_t far = -1, farDist = 0;
  for (int32_t k = 0; k < count; ++k) {
    if (weights[k] == 0) continue;
    const int32_t d = Distance(ori_dif[k], mean);
    if (d > farDist) {
      far = k;
      farDist = d;
    }
  }
  // Reached when all kept turns equal the mean, as a single one does, so the last pair is never
  // removed.
  if (far < 0) return 0;
  // The suspect is judged against a mean that leaves it out. Turns 100, 120 and 3000 have the mean
  // 1073, so 3000 is farthest; the rest average 110, and a distance of 2890 removes it. Failing
  // the test, it gets its weight back.
  weights[far] = 0;
  const int32_t rest = ComputeMeanVar(ori_dif, weights, count);
  const int32_t d = Distance(ori_dif[far], rest);
  if (d > kNear && d < kAcrossWrap) return 1;
  weights[far] = 1;
  return 0;
}

bool refine2(const fingerTemplateDetails* tpl, int32_t* p1, int32_t* p2, const int16_t* ori_dif,
             const int32_t* fine_num, int32_t count) {
  (void)tpl;
  if (count <= 0) return true;
  auto* weights = static_cast<int32_t*>(GR_MALLOC(sizeof(int32_t) * size_t(count)));
  if (!weights) return false;
  for (int32_t k = 0; k < count; ++k) weights[k] = 1;
  // Each 1 means one more weight cleared, so at most count - 1 rounds remove something.
  while (refine1(ori_dif, weights, count, count)) {
  }
  for (int32_t k = 0; k < count; ++k) {
    if (weights[k] != 0) continue;
    p1[fine_num[k]] = -1;
    p2[fine_num[k]] = -1;
  }
  GR_FREE(weights);
  return true;
}

int32_t DirectionSim(const gTemplate* f1, const gTemplate* f2, const int32_t* p1,
                     const int32_t* p2, int16_t* ori_dif, int32_t* fine_num, int32_t m) {
  int32_t n = 0;
  for (int32_t i = 0; i < m; ++i) {
    if (p1[i] == -1 || !Present(f1, p1[i]) || !Present(f2, p2[i])) continue;
    int32_t d = int16_t(f1->keyPoint[p1[i]].ori - f2->keyPoint[p2[i]].ori);
    // Orientations 25000 and 500 differ by 24500, which is folded to -1236, the short way round.
    if (d > kHalfTurn) d -= kFullTurn;
    if (d < -kHalfTurn) d += kFullTurn;
    ori_dif[n] = int16_t(d);
    fine_num[n] = i;
    ++n;
  }
  return n;
}

bool GC(const fingerTemplateDetails* tpl, const gTemplate* f1, const gTemplate* f2, int32_t* p1,
        int32_t* p2, int32_t m) {
  if (!f1 || !f2 || !p1 || !p2 || m <= 0) return true;
  auto* ori_dif = static_cast<int16_t*>(GR_MALLOC(sizeof(int16_t) * size_t(m)));
  auto* fine_num = static_cast<int32_t*>(GR_MALLOC(sizeof(int32_t) * size_t(m)));
  bool ok = ori_dif && fine_num;
  if (ok) {
    const int32_t count = DirectionSim(f1, f2, p1, p2, ori_dif, fine_num, m);
    if (count > 0) ok = refine2(tpl, p1, p2, ori_dif, fine_num, count);
  }
  GR_FREE(ori_dif);
  GR_FREE(fine_num);
  return ok;
}
