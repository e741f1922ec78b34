#include "quillon_register.h"

#include <string.h>

#include "quillon_heap.h"
#include "quillon_keymatch.h"
#include "quillon_likeness.h"
#include "quillon_mosaic.h"
#include "quillon_result.h"

namespace {

// Registration pairs at most this many keypoints with its predecessor.
constexpr int32_t kRegisterMatches = 15;
constexpr int32_t kMinKeyPoints = 5;
constexpr int32_t kStitchLikeness = 150;
constexpr int32_t kFiveInlierLikeness = 206;

int32_t KeyCount(const gTemplate* p) {
  return p->keyPointNum < 0 ? 0 : p->keyPointNum > kMaxKeyPoints ? kMaxKeyPoints : p->keyPointNum;
}

void ResetRegSort(fingerTemplateDetails* tpl) {
  for (int32_t i = 0; i < kMaxPatches; ++i)
    tpl->fg_info.regSort[i] = i < int32_t(tpl->g_fpTemplateNum) ? i : -1;
}

gTemplate* NewPatch() {
  auto* p = static_cast<gTemplate*>(GR_MALLOC(sizeof(gTemplate)));
  if (p) memset(p, 0, sizeof *p);
  return p;
}

// A stored copy of the capture with the counters of a new enrolled patch.
gTemplate* StoredCopy(const gTemplate* capture, int32_t index, int32_t idx) {
  gTemplate* p = NewPatch();
  if (!p) return nullptr;
  if (!CopyfeatueData(capture, p)) {
    GR_FREE(p);
    return nullptr;
  }
  p->idx = idx;
  p->type = 0;
  p->add_pixels = kFootprintPixels;
  p->relative_id = index;
  p->replace_freq = 0;
  p->recognize_freq = 0;
  p->is_stitch = 0;
  p->feat_ptr = nullptr;
  return p;
}

// 1 when stored, 0 when memory ran out.
int32_t First(const gTemplate* capture, fingerTemplateDetails* tpl) {
  gTemplate* p = StoredCopy(capture, 0, 0);
  gIpImage* mosaic = quillonFullMosaic();
  gAffineMatrix* own = NewPairEntry();
  if (!p || !mosaic || !own) {
    deleteFeature(&p);
    freeMatData(mosaic);
    FreePairEntry(own);
    return 0;
  }
  IpImageFree(&tpl->sticth_info.stitch_im);
  memset(&tpl->sticth_info, 0, sizeof tpl->sticth_info);
  tpl->sticth_info.stitch_im = mosaic;
  tpl->g_fpTemplate[0] = p;
  tpl->g_fpTemplateNum = 1;
  tpl->g_gAffineMatrix[0] = own;
  tpl->g_gAffineMatrixNum = 1;
  ResetRegSort(tpl);
  return 1;
}

// The capture, matched to its predecessor, measured against the
// predecessor's footprint; -1 when memory runs out.
int32_t AddedAgainstPrevious(const gIpImage* toPrevious) {
  int32_t x = 0, y = 0, added = 0;
  imgMosaic2(quillonFootprint(), const_cast<gIpImage*>(quillonFootprint()), toPrevious, &x, &y,
             &added);
  return added;
}

// Outcome of the steps after the new patch was stored and counted.
enum class Step { kDone, kNoMemory };

Step Relate(fingerTemplateDetails* tpl, int32_t* nOverlap, int32_t* overlap) {
  const int32_t k = int32_t(tpl->g_fpTemplateNum) - 1;
  const int32_t prev = k - 1;
  gTemplate* p = tpl->g_fpTemplate[k];
  gTemplate* pp = tpl->g_fpTemplate[prev];
  MosaicDetails& st = tpl->sticth_info;

  // Pairs of the predecessor's keypoints with the new capture's.
  int32_t map[kMaxKeyPoints];
  quillonCastKeyPointMatch1(pp, p, kRegisterMatches, map);
  fpCoordinate_fixed_t newPts[kMaxKeyPoints], prevPts[kMaxKeyPoints];
  int32_t pairs = 0;
  const int32_t nPrev = KeyCount(pp), nNew = KeyCount(p);
  for (int32_t i = 0; i < nPrev; ++i) {
    if (map[i] < 0 || map[i] >= nNew) continue;
    newPts[pairs] = {p->keyPoint[map[i]].dx, p->keyPoint[map[i]].dy};
    prevPts[pairs] = {pp->keyPoint[i].dx, pp->keyPoint[i].dy};
    ++pairs;
  }
  gAffineMatrix* entry = PairTransform(tpl, k, prev);
  int32_t inliers = 0;
  if (pairs >= kMinKeyPoints) {
    uint8_t maskBytes[kMaxKeyPoints];
    gIpImage mask{pairs, 1, pairs, pairs, 1, maskBytes};
    // Cleared first: with no accepted triple the estimator leaves the mask
    // as it was given.
    memset(maskBytes, 0, sizeof maskBytes);
    Affine3 H;
    int32_t error = 0;
    if (!findAffineMatrix1(newPts, prevPts, pairs, H.get(), &mask, &error)) return Step::kNoMemory;
    for (int32_t m = 0; m < pairs; ++m) inliers += maskBytes[m] != 0;
    if (inliers >= kMinKeyPoints) {
      entry->tranm = AffineCopy(H.get());
      if (!entry->tranm) return Step::kNoMemory;
      entry->inlinersnum = inliers;
    }
  }
  if (!entry->tranm) {
    // Unrelated to the others; the overlap is not measured.
    ResetRegSort(tpl);
    return Step::kDone;
  }
  const gIpImage* toPrev = entry->tranm;

  if (pp->is_stitch == 1) {
    // Chain the new capture to the start patch through its predecessor.
    const int32_t start = st.start_id;
    Affine3 Hs(toPrev);
    bool chained = true;
    if (start < prev) {
      const gIpImage* m = PairMatrix(tpl, prev, start);
      chained = m != nullptr;
      if (m) Hs = AffineProduct(m, toPrev);
    } else if (start > prev) {
      const gIpImage* m = PairMatrix(tpl, start, prev);
      chained = m != nullptr;
      if (m) Hs = AffineProduct(AffineInverse(m).get(), toPrev);
    }
    const int32_t sim = BinaryImg_Likeness(p->bw_ims, pp->bw_ims, toPrev);
    if (sim < 0) return Step::kNoMemory;
    const bool accept = chained && sim > kStitchLikeness &&
                        (inliers > 5 || (inliers == 5 && sim > kFiveInlierLikeness));
    int32_t growth = 0;
    if (!accept) {
      IpImageFree(&entry->tranm);
      entry->inlinersnum = 0;
    } else {
      int32_t measured = -1;
      if (inliers > 5) {
        measured = AddedAgainstPrevious(toPrev);
        if (measured < 0) return Step::kNoMemory;
      }
      gAffineMatrix* toStart = PairTransform(tpl, k, start);
      gIpImage* hs = AffineCopy(Hs.get());
      if (!toStart || !hs) {
        freeMatData(hs);
        return Step::kNoMemory;
      }
      int32_t xoff = st.xoff, yoff = st.yoff, added = 0;
      st.stitch_im = imgMosaicBw(quillonFootprint(), st.stitch_im, Hs.get(), &xoff, &yoff, &added);
      if (added < 0) {
        freeMatData(hs);
        return Step::kNoMemory;
      }
      IpImageFree(&toStart->tranm);
      toStart->tranm = hs;
      p->is_stitch = 1;
      st.xoff = xoff;
      st.yoff = yoff;
      growth = added;
      if (measured >= 0) {
        *overlap = quillonOverlapPercent(measured);
        *nOverlap = *overlap;
      }
    }
    p->add_pixels = growth;
    ResetRegSort(tpl);
    return Step::kDone;
  }

  int32_t sim = -2;  // not computed yet
  if (st.is_start == 0 && inliers > 5) {
    sim = BinaryImg_Likeness(p->bw_ims, pp->bw_ims, toPrev);
    if (sim < 0) return Step::kNoMemory;
    // The predecessor becomes the start patch and the mosaic its footprint,
    // whether or not stitching begins now.
    st.start_id = prev;
    if (!st.stitch_im) {
      st.stitch_im = quillonFullMosaic();
      if (!st.stitch_im) return Step::kNoMemory;
    }
    memset(st.stitch_im->data, 0xFF, size_t(st.stitch_im->dataSize));
    if (sim > kStitchLikeness) {
      int32_t xoff = st.xoff, yoff = st.yoff, added = 0;
      st.stitch_im = imgMosaicBw(quillonFootprint(), st.stitch_im, toPrev, &xoff, &yoff, &added);
      if (added < 0) return Step::kNoMemory;
      pp->is_stitch = 1;
      p->is_stitch = 1;
      st.is_start = 1;
      st.xoff = xoff;
      st.yoff = yoff;
      *overlap = quillonOverlapPercent(added);
      *nOverlap = *overlap;
      p->add_pixels = added;
      ResetRegSort(tpl);
      return Step::kDone;
    }
  }

  // An unstitched predecessor: the new area is measured against its
  // footprint when the pixels agree.
  if (sim == -2) {
    sim = BinaryImg_Likeness(p->bw_ims, pp->bw_ims, toPrev);
    if (sim < 0) return Step::kNoMemory;
  }
  int32_t added = kFootprintPixels;
  if (sim > kStitchLikeness) {
    const int32_t measured = AddedAgainstPrevious(toPrev);
    if (measured < 0) return Step::kNoMemory;
    added = measured;
    *overlap = quillonOverlapPercent(measured);
    *nOverlap = *overlap;
  }
  p->add_pixels = added;
  ResetRegSort(tpl);
  return Step::kDone;
}

}  // namespace

int32_t quillonOverlapPercent(int32_t added) {
  return 100 - int32_t((100 * int64_t(added)) / (kFootprintPixels + 1));
}

int32_t RegisterTemplate(gTemplate* capture, fingerTemplateDetails* tpl, const int32_t* quality,
                         int32_t* update, int32_t* nOverlap, int32_t nOverlapThre) {
  if (!update) return 0;
  *update = 0;
  if (!capture || !tpl || !quality || !nOverlap) return 0;
  // A full template takes nothing more, and says so.
  if (tpl->g_fpTemplateNum > uint32_t(kMaxPatches - 1)) return 0;
  capture->GainQualityTotal = quality[0];
  if (capture->keyPointNum < kMinKeyPoints) return 0;
  if (tpl->g_fpTemplateNum == 0) {
    *update = First(capture, tpl);
    return *update ? 0 : GR_NO_MEMORY;
  }

  // Store the copy and its row (empty entries) all at once.
  const int32_t k = int32_t(tpl->g_fpTemplateNum);
  const uint32_t idx = tpl->g_gAffineMatrixNum;
  if (idx + uint32_t(k) > uint32_t(kMaxTransforms)) return 0;
  gTemplate* p = StoredCopy(capture, k, int32_t(idx));
  gAffineMatrix* row[kMaxPatches] = {};
  bool ok = p != nullptr;
  for (int32_t j = 0; j < k && ok; ++j) ok = (row[j] = NewPairEntry()) != nullptr;
  if (!ok) {
    deleteFeature(&p);
    for (gAffineMatrix* e : row) FreePairEntry(e);
    return GR_NO_MEMORY;
  }
  tpl->g_fpTemplate[k] = p;
  tpl->g_fpTemplateNum = uint32_t(k + 1);
  for (int32_t j = 0; j < k; ++j) tpl->g_gAffineMatrix[idx + uint32_t(j)] = row[j];
  tpl->g_gAffineMatrixNum = idx + uint32_t(k);
  *update = 1;

  int32_t overlap = 0;
  int32_t written = *nOverlap;
  int32_t order[kMaxPatches];
  memcpy(order, tpl->fg_info.regSort, sizeof order);
  const int32_t start = tpl->sticth_info.start_id;
  if (Relate(tpl, &written, &overlap) == Step::kNoMemory) {
    // A shortage comes before any placement into the mosaic succeeded: the
    // patch and its row go again, the order and the start come back.
    DropLastPatch(tpl);
    memcpy(tpl->fg_info.regSort, order, sizeof order);
    tpl->sticth_info.start_id = start;
    *update = 0;
    return GR_NO_MEMORY;
  }
  *nOverlap = written;
  if (overlap > nOverlapThre) {
    *update = 0;
    deleteFinger(tpl);
  }
  return 0;
}
