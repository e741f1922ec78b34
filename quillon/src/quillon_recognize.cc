/*
 * Scores one probe against the patches of a finger template and turns the result into a ratio,
 * where 0 means no match. For each patch, matcher pairs are collected, fitted to an affine
 * transform, filtered by orientation and counted as inliers, and the binary images are then
 * compared under that transform. Supporting patches feed a set of accumulators that the threshold
 * functions judge, either during the search or after it. The matcher also fills a candidate table,
 * so the fallback scoring can run only after the patches have been visited. Movement detection
 * between two captures reuses the same pair collection and fit.
 */
#include "quillon_recognize.h"

#include <string.h>

#include "quillon_heap.h"
#include "quillon_keymatch.h"
#include "quillon_likeness.h"
#include "quillon_orient.h"
#include "quillon_result.h"

namespace {

constexpr int32_t kMatchNum = 20;
constexpr int32_t kMinPairs = 5;

int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

// The pairs of one patch after the fit and the orientation filter.
struct Fit {
  int32_t inliers = 0;
  // Fixed point: MoveMatch divides the translation terms v[2] and v[5] by 256 to get pixels.
  Affine3 H;  // probe coordinates into patch coordinates
};

// Fits the collected pairs (count of them; t = template-side keypoints of
// f1, p = probe-side keypoints of f2) with the second estimator over
// maskPlaces places, drops the pairs outside the fit, runs the orientation
// filter over gcPlaces places and counts what stays.  False when memory
// runs out.
bool FitPairs(const gTemplate* f1, const gTemplate* f2, int32_t* t, int32_t* p, int32_t count,
              int32_t maskPlaces, int32_t gcPlaces, const fingerTemplateDetails* tpl, Fit* out) {
  // The arrays hold 22 places and Collect returns at most 21 pairs, so count fits without a check
  // here.
  fpCoordinate_fixed_t probePts[kRecPairPlaces] = {}, tplPts[kRecPairPlaces] = {};
  int32_t tplOri[kRecPairPlaces] = {}, probeOri[kRecPairPlaces] = {};
  for (int32_t i = 0; i < count; ++i) {
    const gCruxPoint& a = f1->keyPoint[t[i]];
    const gCruxPoint& b = f2->keyPoint[p[i]];
    probePts[i] = {b.dx, b.dy};
    tplPts[i] = {a.dx, a.dy};
    tplOri[i] = a.ori;
    probeOri[i] = b.ori;
  }
  uint8_t maskBytes[kRecPairPlaces];
  memset(maskBytes, 0, sizeof maskBytes);
  // The mask header wraps the stack buffer, so it must not be freed or outlive this call.
  gIpImage mask{maskPlaces, 1, maskPlaces, maskPlaces, 1, maskBytes};
  int32_t error = 0;
  if (!findAffineMatrix2(probePts, tplPts, tplOri, probeOri, count, out->H.get(), &mask, &error))
    return false;
  // Dropped pairs are marked in place rather than compacted, so place i of t and p still belongs
  // to maskBytes[i] in the recount below.
  for (int32_t i = 0; i < count; ++i)
    if (!maskBytes[i]) t[i] = p[i] = -1;
  if (!GC(tpl, f1, f2, t, p, gcPlaces)) return false;
  out->inliers = 0;
  // A pair counts only if it survived both the fit and the orientation filter; the filter's
  // removals are read back as -1 in t.
  for (int32_t i = 0; i < maskPlaces; ++i) {
    if (t[i] == -1) maskBytes[i] = 0;
    out->inliers += maskBytes[i] != 0;
  }
  return true;
}

// Collects the pairs of a list whose template index is above 0 (index 0
// and -1 both mark an empty place), at most 21, each inside both sets.
int32_t Collect(const int32_t* list, int32_t places, const gTemplate* f1, const gTemplate* f2,
                int32_t* t, int32_t* p) {
  // All 22 places are filled, not just those used, because FitPairs may walk maskPlaces entries
  // and must find -1 beyond count.
  for (int32_t i = 0; i < kRecPairPlaces; ++i) t[i] = p[i] = -1;
  int32_t count = 0;
  for (int32_t q = 0; q < places && count < kMapRowPairs; ++q) {
    const int32_t a = list[2 * q], b = list[2 * q + 1];
    if (a <= 0) continue;
    // FitPairs indexes both keypoint arrays without checks of its own, so out-of-range indices
    // have to stop here.
    if (a >= f1->keyPointNum || b < 0 || b >= f2->keyPointNum) continue;
    t[count] = a;
    p[count] = b;
    ++count;
  }
  return count;
}

struct PatchScore {
  bool supports = false;
  int32_t inliers = 0;
  int32_t sim = 0;
  Affine3 H;
};

// Returns false only for a shortage. A patch with too few keypoints, pairs or inliers returns true
// with supports still false, so the search goes on.
bool ScorePatch(const gTemplate* probe, const gTemplate* patch, int32_t index, int32_t* map_tt,
                int32_t supportSim, const fingerTemplateDetails* tpl, PatchScore* out) {
  if (patch->keyPointNum <= 0) return true;
  int32_t pairs[2 * kRecPairPlaces];
  memset(pairs, 0, sizeof pairs);
  // The patch goes first, so each pair reads (patch index, probe index), the order Collect
  // expects. Row index of map_tt is handed over too, for Rescore to read later.
  quillonCastKeyPointMatch2(patch, probe, kMatchNum, map_tt, index, pairs);
  int32_t t[kRecPairPlaces], p[kRecPairPlaces];
  const int32_t count = Collect(pairs, kRecPairPlaces, patch, probe, t, p);
  if (count < kMinPairs) return true;
  Fit fit;
  if (!FitPairs(patch, probe, t, p, count, kRecPairPlaces, kRecPairPlaces, tpl, &fit)) return false;
  out->inliers = fit.inliers;
  out->H = fit.H;
  if (fit.inliers > 4) {
    out->sim = BinaryImg_Likeness(probe->bw_ims, patch->bw_ims, fit.H.get());
    if (out->sim < 0) return false;
    out->supports = out->sim > supportSim;
  }
  return true;
}

// Declared ahead because Recognize falls back to it.
int32_t Rescore(const gTemplate* probe, const int32_t* map_tt, fingerTemplateDetails* tpl,
                bool* ok);

// The common road of the three variants; false after a shortage.
bool Recognize(RecVariant v, const gTemplate* probe, gAffineMatrix* match,
               fingerTemplateDetails* tpl, int32_t* ratio, int32_t* updata, int32_t* whichOnePatch,
               int32_t* nNotMatch, int32_t regMax) {
  // Missing arguments count as success and leave the outputs untouched, so callers should
  // initialise them.
  if (!probe || !tpl || !ratio || !updata || !whichOnePatch) return true;
  if (v != RecVariant::kRegister && !match) return true;
  if (probe->keyPointNum <= 0) return true;
  *updata = -1;
  const int32_t count = int32_t(tpl->g_fpTemplateNum);
  if (count == 0) {
    *ratio = 0;
    return true;
  }
  int32_t map_tt[kMapTtInts];
  // Rows of patches that are skipped must read as empty in Rescore; Collect ignores template
  // indices of 0 or below.
  for (int32_t& x : map_tt) x = -1;
  RecAccumulators a;
  bool marks[kMaxPatches] = {};
  int32_t first = -1;
  Affine3 firstH;
  // A zero or negative regMax gives no visits, and the call then ends with ratio 0.
  const int32_t visits = v == RecVariant::kRegister ? (regMax < count ? regMax : count) : count;
  for (int32_t pos = 0; pos < visits; ++pos) {
    // The order matters outside kRegister: the first patch strong enough for an early accept ends
    // the search, and later ones are not scored.
    const int32_t idx = v == RecVariant::kRegister ? pos : tpl->fg_info.regSort[pos];
    // A visiting order that names no patch cannot be followed there.
    if (idx < 0 || idx >= count || !tpl->g_fpTemplate[idx]) continue;
    PatchScore s;
    if (!ScorePatch(probe, tpl->g_fpTemplate[idx], idx, map_tt, RecSupportLikeness(v), tpl, &s)) {
      *ratio = 0;
      return false;
    }
    if (!s.supports) continue;
    // Only remembered here; recognize_freq is raised after the evidence has passed, so a refused
    // probe or a shortage leaves the template's counts alone.
    marks[idx] = true;
    a.n += 1;
    a.sumInl += s.inliers;
    a.maxInl = Max(a.maxInl, s.inliers);
    a.maxSim = Max(a.maxSim, s.sim);
    a.sumRatio += RecPatchRatio(s.inliers, kRecPairPlaces);
    // The first transform is kept for the single-patch confirmation, which runs only when n is
    // still 1 at the end.
    if (a.n == 1) {
      first = idx;
      firstH = s.H;
    }
    // Tested before the early accept, so an accepting patch can set the flag too. The flag stays
    // set even if the final ratio is 0.
    if (v == RecVariant::kNotMatch && nNotMatch && RecNearMatch(a, s.inliers)) *nNotMatch = 1;
    if (RecEarlyAccept(v, s.inliers, s.sim)) {
      if (v != RecVariant::kRegister) {
        // Copied before the old transform is freed, so a shortage leaves the match record intact.
        // The record then owns the copy.
        gIpImage* copy = AffineCopy(s.H.get());
        if (!copy) {
          *ratio = 0;
          return false;
        }
        // The record's earlier transform goes first, so a session that
        // recognises again does not lose it.
        IpImageFree(&match->tranm);
        match->tranm = copy;
        match->inlinersnum = s.inliers;
      }
      *updata = 0;
      *whichOnePatch = idx;
      *ratio = a.sumRatio / a.n;
      return true;
    }
  }
  // This exit leaves *updata at -1 and skips both the frequency counts and the re-sort.
  if (RecAcceptAfterAll(v, a)) {
    *ratio = a.n > 0 ? a.sumRatio / a.n : 0;
    return true;
  }
  if (!RecEvidencePasses(v, a)) {
    *ratio = 0;
    return true;
  }
  if (a.n == 1) {
    const int32_t lsim =
        LBinaryImg_Likeness(tpl, probe->bw_ims, tpl->g_fpTemplate[first]->bw_ims, firstH.get());
    if (lsim < 0) {
      *ratio = 0;
      return false;
    }
    if (!RecSingleConfirmed(lsim)) {
      // Enrolment stops here with 0; the other variants get a second chance through the table
      // rows, again without bookkeeping.
      if (v == RecVariant::kRegister) {
        *ratio = 0;
        return true;
      }
      bool ok = true;
      *ratio = Rescore(probe, map_tt, tpl, &ok);
      return ok;
    }
  }
  if (v != RecVariant::kRegister) {
    for (int32_t i = 0; i < count; ++i)
      if (marks[i]) tpl->g_fpTemplate[i]->recognize_freq += 1;
    regSortResort(tpl);
  }
  *ratio = a.sumRatio / a.n;
  return true;
}

}  // namespace

namespace {
// False means a shortage, not a refused match: a probe that matches nothing still yields
// GR_SUCCESS with ratio 0.
int32_t Status(bool ok) { return ok ? GR_SUCCESS : GR_NO_MEMORY; }
}  // namespace

int32_t RecSupportLikeness(RecVariant v) { return v == RecVariant::kRegister ? 135 : 134; }

// Fewer inliers demand a higher likeness. With 10 inliers and a likeness of 210, kRecognize
// refuses (210 is not above 215), while the other two accept without looking at the likeness.
bool RecEarlyAccept(RecVariant v, int32_t inliers, int32_t sim) {
  switch (v) {
    case RecVariant::kRecognize:
      if (inliers >= 11) return sim > 134;
      if (inliers == 10) return sim > 215;
      if (inliers == 9) return sim > 217;
      if (inliers == 8) return sim > 220;
      return false;
    case RecVariant::kRegister:
      if (inliers >= 10) return true;
      if (inliers == 9) return sim > 213;
      if (inliers == 8) return sim > 218;
      return false;
    case RecVariant::kNotMatch:
      if (inliers >= 10) return true;
      if (inliers == 9) return sim > 217;
      if (inliers == 8) return sim > 220;
      return false;
  }
  return false;
}

// The two maxima may come from different patches: under kRecognize, one with 8 inliers and
// likeness 140 plus one with 5 inliers and likeness 201 pass together.
bool RecAcceptAfterAll(RecVariant v, const RecAccumulators& a) {
  switch (v) {
    case RecVariant::kRecognize:
      return (a.maxInl > 7 && a.maxSim > 200) || (a.maxInl > 8 && a.maxSim > 190) ||
             (a.maxInl > 9 && a.maxSim > 150);
    case RecVariant::kRegister:
      return a.maxInl > 7 && a.maxSim > 200;
    case RecVariant::kNotMatch:
      return a.maxInl > 7 && a.maxSim > 205;
  }
  return false;
}

// Example for kRecognize with two patches and 11 inliers: a maxSim of 221 passes (11 >= 10), 218
// fails (11 < 12). Since each supporting patch brings at least 5 inliers, the upper band is in
// effect decided by likeness alone.
bool RecEvidencePasses(RecVariant v, const RecAccumulators& a) {
  if (a.n <= 0) return false;
  // Above `high`: 5 inliers a patch; from `low` to `high`: 6.
  int32_t high = 220, low = 216;
  if (v == RecVariant::kRegister) high = 210, low = 206;
  if (v == RecVariant::kNotMatch) high = 215, low = 211;
  const int64_t n = a.n;
  return (a.maxSim > high && a.sumInl >= 5 * n) ||
         (a.maxSim >= low && a.maxSim <= high && a.sumInl >= 6 * n);
}

bool RecSingleConfirmed(int32_t lsim) { return lsim > 200; }

bool RecNearMatch(const RecAccumulators& a, int32_t inliers) {
  const int64_t n = a.n;
  return (a.maxInl > 7 && a.maxSim > 195) || (a.maxSim > 210 && a.sumInl >= 5 * n) ||
         (a.maxSim > 205 && a.sumInl >= 6 * n) || inliers >= 10;
}

// Patches counted by Rescore have at least 5 inliers, so two or more always exceed 9 in sum. The
// inlier tests of the first arm therefore bite only on a single patch, which needs 6; at a
// likeness of 206 to 208 it needs 7.
bool RrecAccept(const RecAccumulators& a) {
  if (a.n <= 0) return false;
  const int64_t n = a.n;
  return (a.maxSim > 208 && (a.sumInl >= 6 * n || a.sumInl > 9)) ||
         (a.maxSim > 205 && a.sumInl > 6 * n);
}

bool RrecSingleConfirmed(int32_t lsim) { return lsim > 197; }

int32_t RecPatchRatio(int32_t inliers, int32_t pairs) {
  if (pairs <= 0) return 0;
  // Adding half the divisor rounds to nearest: 9 inliers of 22 give 2315 / 22 = 105, where plain
  // truncation would give 104.
  return (256 * inliers + pairs / 2) / pairs;
}

int32_t RecognitionSample(const gTemplate* probe, gAffineMatrix* match, fingerTemplateDetails* tpl,
                          int32_t* ratio, int32_t* updata, int32_t* whichOnePatch) {
  return Status(Recognize(RecVariant::kRecognize, probe, match, tpl, ratio, updata, whichOnePatch, nullptr, 0));
}

int32_t Reg_RecognitionSample(const gTemplate* probe, fingerTemplateDetails* tpl, int32_t* ratio,
                              int32_t* updata, int32_t* whichOnePatch, int32_t REG_REC_MAX_NUM) {
  return Status(Recognize(RecVariant::kRegister, probe, nullptr, tpl, ratio, updata,
                          whichOnePatch, nullptr, REG_REC_MAX_NUM));
}

int32_t RecognitionSample_NotMatch(const gTemplate* probe, gAffineMatrix* match,
                                   fingerTemplateDetails* tpl, int32_t* ratio, int32_t* updata,
                                   int32_t* whichOnePatch, int32_t* nNotMatch) {
  return Status(Recognize(RecVariant::kNotMatch, probe, match, tpl, ratio, updata,
                          whichOnePatch, nNotMatch, 0));
}

// The shortage flag is dropped, so a caller cannot tell a shortage from a probe that failed; both
// give 0.
int32_t rrec(const gTemplate* probe, const int32_t* map_tt, fingerTemplateDetails* tpl) {
  bool ok = true;
  return Rescore(probe, map_tt, tpl, &ok);
}

namespace {

int32_t Rescore(const gTemplate* probe, const int32_t* map_tt, fingerTemplateDetails* tpl,
                bool* ok) {
  if (!probe || !map_tt || !tpl || probe->keyPointNum <= 0 || tpl->g_fpTemplateNum == 0) return 0;
  RecAccumulators a;
  int32_t first = -1;
  Affine3 firstH;
  // The kMaxPatches bound keeps the row offset inside map_tt. Each row takes 42 ints, so patch 2
  // starts at 84.
  for (int32_t idx = 0; idx < int32_t(tpl->g_fpTemplateNum) && idx < kMaxPatches; ++idx) {
    const gTemplate* patch = tpl->g_fpTemplate[idx];
    if (!patch) continue;
    int32_t t[kRecPairPlaces], p[kRecPairPlaces];
    const int32_t count =
        Collect(map_tt + idx * 2 * kMapRowPairs, kMapRowPairs, patch, probe, t, p);
    if (count < kMinPairs) continue;
    Fit fit;
    // The comma expression clears *ok and returns 0. *ok is not set to true anywhere here, so the
    // caller must do that first.
    if (!FitPairs(patch, probe, t, p, count, count, count, tpl, &fit)) return *ok = false, 0;
    if (fit.inliers <= 4) continue;
    const int32_t sim = BinaryImg_Likeness(probe->bw_ims, patch->bw_ims, fit.H.get());
    if (sim < 0) return *ok = false, 0;
    if (sim <= 200) continue;
    a.n += 1;
    a.sumInl += fit.inliers;
    a.maxSim = Max(a.maxSim, sim);
    // The ratio is taken over the pairs found, not over 22 places: 6 inliers of 8 pairs give 192
    // here, but 70 in Recognize.
    a.sumRatio += RecPatchRatio(fit.inliers, count);
    if (a.n == 1) {
      first = idx;
      firstH = fit.H;
    }
  }
  // Also refuses n = 0, which protects the division at the end.
  if (!RrecAccept(a)) return 0;
  if (a.n == 1) {
    const int32_t lsim =
        LBinaryImg_Likeness(tpl, probe->bw_ims, tpl->g_fpTemplate[first]->bw_ims, firstH.get());
    if (lsim < 0) return *ok = false, 0;
    if (!RrecSingleConfirmed(lsim)) return 0;
  }
  return a.sumRatio / a.n;
}

}  // namespace

int32_t MoveMatch(const gTemplate* cur, const gTemplate* next, int32_t nThreDis) {
  if (!cur || !next || cur->keyPointNum <= 0 || next->keyPointNum <= 0) return 0;
  // The matcher needs a table row to write to; its contents are not used afterwards.
  int32_t table_row[2 * kMapRowPairs];
  for (int32_t& x : table_row) x = -1;
  int32_t pairs[2 * kRecPairPlaces];
  memset(pairs, 0, sizeof pairs);
  quillonCastKeyPointMatch2(cur, next, kMatchNum, table_row, 0, pairs);
  int32_t t[kRecPairPlaces], p[kRecPairPlaces];
  const int32_t count = Collect(pairs, kRecPairPlaces, cur, next, t, p);
  if (count < kMinPairs) return 0;
  Fit fit;
  // cur takes the template side, so the transform maps next into cur. A shortage is reported as 0,
  // like no movement.
  if (!FitPairs(cur, next, t, p, count, kRecPairPlaces, kRecPairPlaces, nullptr, &fit)) return 0;
  if (fit.inliers <= 8) return 0;
  // Division truncates toward zero, so 700 becomes 2 pixels and -700 becomes -2.
  const int32_t tx = fit.H.v[2] / 256, ty = fit.H.v[5] / 256;
  const int32_t ax = tx < 0 ? -tx : tx, ay = ty < 0 ? -ty : ty;
  // The larger axis decides and a tie goes to the horizontal. With a threshold of 4, (5, 5) gives
  // 1 and (4, -9) gives -2.
  if (tx >= nThreDis && ax >= ay) return 1;
  if (tx <= -nThreDis && ax >= ay) return -1;
  if (ty >= nThreDis && ay > ax) return 2;
  if (ty <= -nThreDis && ay > ax) return -2;
  return 0;
}
