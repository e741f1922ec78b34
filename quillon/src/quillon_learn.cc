#include "quillon_learn.h"

#include <string.h>

#include "quillon_heap.h"
#include "quillon_mosaic.h"
#include "quillon_quality.h"
#include "quillon_result.h"

namespace {

constexpr int32_t kOldestRank = kMaxPatches - 1;
constexpr int32_t kWideValidArea = 80;

// The transform carrying the probe into the start patch through patch w
// (H: probe into w); false when the template lacks the relation it needs.
bool ToStart(fingerTemplateDetails* tpl, int32_t w, const gIpImage* H, Affine3* Hs) {
  const int32_t start = tpl->sticth_info.start_id;
  if (start == w) {
    *Hs = Affine3(H);
    return true;
  }
  const gIpImage* m = start < w ? PairMatrix(tpl, w, start) : PairMatrix(tpl, start, w);
  if (!m) return false;
  *Hs = start < w ? AffineProduct(m, H) : AffineProduct(AffineInverse(m).get(), H);
  return true;
}

// New pixels of a footprint placed through t onto a footprint; -1 when
// memory runs out.
int32_t NewArea(const gIpImage* t) {
  int32_t x = 0, y = 0, added = 0;
  imgMosaic2(quillonFootprint(), const_cast<gIpImage*>(quillonFootprint()), t, &x, &y, &added);
  return added;
}

gIpImage* CopyImage(const gIpImage* src) {
  if (!src) return nullptr;
  gIpImage* m = mallocMatData(src->cols, src->rows, uint8_t(src->dataType));
  if (m) memcpy(m->data, src->data, size_t(m->dataSize));
  return m;
}

void TakeKeyPoints(gTemplate* dst, const gTemplate* probe) {
  const int32_t n = probe->keyPointNum < 0             ? 0
                    : probe->keyPointNum > kMaxKeyPoints ? kMaxKeyPoints
                                                         : probe->keyPointNum;
  memset(dst->keyPoint, 0, sizeof dst->keyPoint);
  memcpy(dst->keyPoint, probe->keyPoint, sizeof(gCruxPoint) * size_t(n));
  dst->keyPointNum = n;
  dst->zeroIdx = probe->zeroIdx;
}

// A transform the new patch's row takes towards an older patch.
struct Link {
  int32_t patch;
  Affine3 H;
};

// Adds the probe as a new last patch whose row holds {inliers, a copy of
// the link's transform} towards each linked patch (first listing wins) and
// empty entries elsewhere.  False, with nothing changed, when memory runs
// out or the table is full.
bool AddPatch(fingerTemplateDetails* tpl, const gTemplate* probe, const Link* links, int32_t nl,
              int32_t inliers, int32_t isStitch, int32_t addPixels, int32_t quality, int32_t w) {
  const int32_t k = int32_t(tpl->g_fpTemplateNum);
  const uint32_t idx = tpl->g_gAffineMatrixNum;
  if (k >= kMaxPatches || idx + uint32_t(k) > uint32_t(kMaxTransforms)) return false;
  auto* p = static_cast<gTemplate*>(GR_MALLOC(sizeof(gTemplate)));
  gAffineMatrix* row[kMaxPatches] = {};
  bool ok = p != nullptr;
  if (p) {
    memset(p, 0, sizeof *p);
    p->bw_ims = CopyImage(probe->bw_ims);
    ok = p->bw_ims != nullptr || !probe->bw_ims;
  }
  for (int32_t t = 0; t < k && ok; ++t) {
    row[t] = NewPairEntry();
    ok = row[t] != nullptr;
    if (!ok) break;
    for (int32_t q = 0; q < nl; ++q) {
      if (links[q].patch != t) continue;
      row[t]->inlinersnum = inliers;
      row[t]->tranm = AffineCopy(links[q].H.get());
      ok = row[t]->tranm != nullptr;
      break;
    }
  }
  if (!ok) {
    deleteFeature(&p);
    for (gAffineMatrix* e : row) FreePairEntry(e);
    return false;
  }
  TakeKeyPoints(p, probe);
  p->is_stitch = isStitch;
  p->idx = int32_t(idx);
  p->type = 1;
  p->add_pixels = addPixels;
  p->GainQualityTotal = quality;
  p->recognize_freq = tpl->g_fpTemplate[w]->recognize_freq;
  p->replace_freq = 0;
  p->relative_id = k;
  p->feat_ptr = nullptr;
  tpl->g_fpTemplate[k] = p;
  for (int32_t t = 0; t < k; ++t) tpl->g_gAffineMatrix[idx + uint32_t(t)] = row[t];
  tpl->g_gAffineMatrixNum = idx + uint32_t(k);
  tpl->g_fpTemplateNum = uint32_t(k + 1);
  tpl->fg_info.regSort[k] = k;
  tpl->fg_info.study_num += 1;
  return true;
}

// Every patch older than patch i moves one rank down; i becomes the oldest.
void Rejuvenate(fingerTemplateDetails* tpl, int32_t i) {
  const int32_t rank = tpl->g_fpTemplate[i]->relative_id;
  for (int32_t j = 0; j < int32_t(tpl->g_fpTemplateNum); ++j)
    if (tpl->g_fpTemplate[j]->relative_id > rank) tpl->g_fpTemplate[j]->relative_id -= 1;
  tpl->g_fpTemplate[i]->relative_id = kOldestRank;
}

void Store(gIpImage* dst, const Affine3& v) { memcpy(dst->data, v.v, sizeof v.v); }

// Step of a template that is not full and whose matched patch is not
// stitched: the probe is added when it widens every linked patch.  False
// after a shortage.
bool AddUnstitched(fingerTemplateDetails* tpl, const gTemplate* probe, const gAffineMatrix* match,
                   int32_t w, int32_t quality) {
  Link links[kMaxPatches];
  int32_t nl = 0;
  links[nl].patch = w;
  links[nl].H = Affine3(match->tranm);
  ++nl;
  int32_t added = NewArea(match->tranm);
  if (added < 0) return false;
  const int32_t n = int32_t(tpl->g_fpTemplateNum);
  for (int32_t u = 0; u < n; ++u) {
    if (u == w) continue;
    const gIpImage* m = PairMatrix(tpl, w, u);
    if (!m) continue;
    // T(w, u) carries w into u; T(u, w) is read the other way round.
    const Affine3 Hu =
        u < w ? AffineProduct(m, match->tranm) : AffineProduct(AffineInverse(m).get(), match->tranm);
    const int32_t a = NewArea(Hu.get());
    if (a < 0) return false;
    links[nl].patch = u;
    links[nl].H = Hu;
    ++nl;
    if (a < added) added = a;
  }
  if (added <= kLearnMinNewArea) return true;
  return AddPatch(tpl, probe, links, nl, match->inlinersnum, 0, added, quality, w);
}

// Step of a template that is not full and whose matched patch is stitched:
// the probe is always added, stitched, and the mosaic grows with it.  False
// after a shortage.
bool AddStitched(fingerTemplateDetails* tpl, const gTemplate* probe, const gAffineMatrix* match,
                 int32_t w, int32_t quality) {
  MosaicDetails& st = tpl->sticth_info;
  Link link;
  if (!st.stitch_im || !ToStart(tpl, w, match->tranm, &link.H)) return true;
  link.patch = st.start_id;
  int32_t xoff = st.xoff, yoff = st.yoff, added = 0;
  gIpImage* grown = CopyImage(st.stitch_im);
  if (!grown) return false;
  grown = imgMosaicBw(quillonFootprint(), grown, link.H.get(), &xoff, &yoff, &added);
  if (added < 0 ||
      !AddPatch(tpl, probe, &link, 1, match->inlinersnum, 1, added, quality, w)) {
    freeMatData(grown);
    return false;
  }
  freeMatData(st.stitch_im);
  st.stitch_im = grown;
  st.xoff = xoff;
  st.yoff = yoff;
  return true;
}

}  // namespace

int32_t IncreasedPixelNo(const gIpImage* footprint, const gIpImage* H, int32_t w, int32_t* xoff,
                         int32_t* yoff, gIpImage** Hs, gIpImage** mosaic, int32_t* list1,
                         gIpImage** list2, fingerTemplateDetails* tpl) {
  (void)list1;
  (void)list2;
  if (!tpl || !H || w < 0 || w >= int32_t(tpl->g_fpTemplateNum)) return 0;
  const gTemplate* wp = tpl->g_fpTemplate[w];
  MosaicDetails& st = tpl->sticth_info;
  Affine3 hs;
  if (!wp || !wp->is_stitch || !st.stitch_im || !ToStart(tpl, w, H, &hs)) return 0;
  int32_t xo = st.xoff, yo = st.yoff, added = 0;
  gIpImage* grown = CopyImage(st.stitch_im);
  if (!grown) return -1;
  grown = imgMosaicBw(footprint, grown, hs.get(), &xo, &yo, &added);
  gIpImage* hsCopy = added < 0 ? nullptr : AffineCopy(hs.get());
  if (!hsCopy) {
    freeMatData(grown);
    return -1;
  }
  st.xoff = xo;
  st.yoff = yo;
  if (xoff) *xoff = xo;
  if (yoff) *yoff = yo;
  if (mosaic)
    *mosaic = grown;
  else
    freeMatData(grown);
  if (Hs)
    *Hs = hsCopy;
  else
    freeMatData(hsCopy);
  return added;
}

bool InsteadofTemplate(int32_t w, int32_t added, const gIpImage* H, const gIpImage* probeBw,
                       fingerTemplateDetails* tpl) {
  if (!tpl || !H || w < 0 || w >= int32_t(tpl->g_fpTemplateNum)) return false;
  gTemplate* wp = tpl->g_fpTemplate[w];
  gIpImage* bw = CopyImage(probeBw);
  if (probeBw && !bw) return false;
  const int32_t n = int32_t(tpl->g_fpTemplateNum);
  // The relations of w now describe the probe (the destinations all hold
  // their matrices, so nothing more is needed from the heap).
  const Affine3 Hinv = AffineInverse(H);
  for (int32_t j = 0; j < n; ++j) {
    if (j == w) continue;
    gIpImage* m = PairMatrix(tpl, w, j);
    if (!m) continue;
    Store(m, j < w ? AffineProduct(m, H) : AffineProduct(Hinv.get(), m));
  }
  tpl->fg_info.replace_num += 1;
  wp->replace_freq += 1;
  wp->add_pixels = added;
  freeMatData(wp->bw_ims);
  wp->bw_ims = bw;
  if (wp->type != 0) wp->type = 2;
  Rejuvenate(tpl, w);
  return true;
}

bool TemplateLeaning(int32_t w, int32_t r, int32_t added, const gIpImage* H,
                     const gIpImage* probeBw, fingerTemplateDetails* tpl, int32_t inliers) {
  const int32_t n = tpl ? int32_t(tpl->g_fpTemplateNum) : 0;
  if (!tpl || !H || w < 0 || w >= n || r < 0 || r >= n) return false;
  gTemplate* wp = tpl->g_fpTemplate[w];
  gTemplate* rp = tpl->g_fpTemplate[r];
  const Affine3 Hinv = AffineInverse(H);

  // The new relation of r with every other patch j: its entry and value, or
  // none when the source relation is unknown (the entry is then emptied).
  struct Change {
    gAffineMatrix* entry = nullptr;
    bool have = false;
    int32_t inliers = 0;  // for an entry that gets its first matrix
    bool setInliers = false;
    Affine3 value;
    gIpImage* fresh = nullptr;
  };
  Change ch[kMaxPatches];
  bool ok = true;
  for (int32_t j = 0; j < n && ok; ++j) {
    if (j == r) continue;
    Change& c = ch[j];
    c.entry = PairTransform(tpl, r, j);
    if (!c.entry) continue;
    if (j == w) {
      // The probe was matched on w: their relation is the match itself.
      c.have = true;
      c.value = r > w ? Affine3(H) : Hinv;
      c.inliers = inliers;
      c.setInliers = true;
    } else {
      const gIpImage* src = PairMatrix(tpl, w, j);
      if (src) {
        c.have = true;
        const bool rAbove = j < r;  // the entry is T(r, j)
        if (w < j && j < r)
          c.value = AffineProduct(AffineInverse(src).get(), H);  // inv T(j, w) x Hw
        else if (r < j && j < w)
          c.value = AffineInverse(AffineProduct(src, H).get());  // inv (T(w, j) x Hw)
        else if (rAbove)
          c.value = AffineProduct(src, H);  // T(w, j) x Hw
        else
          c.value = AffineProduct(Hinv.get(), src);  // inv Hw x T(j, w)
      }
    }
    if (c.have && !c.entry->tranm) {
      c.fresh = mallocMatData(3, 3, 4);
      ok = c.fresh != nullptr;
      if (!c.setInliers) {
        c.inliers = 0;
        c.setInliers = true;
      }
    }
  }
  gIpImage* bw = ok ? CopyImage(probeBw) : nullptr;
  if (!ok || (probeBw && !bw)) {
    for (Change& c : ch) freeMatData(c.fresh);
    return false;
  }
  for (int32_t j = 0; j < n; ++j) {
    Change& c = ch[j];
    if (!c.entry) continue;
    if (!c.have) {
      IpImageFree(&c.entry->tranm);
      c.entry->inlinersnum = 0;
      continue;
    }
    if (c.fresh) c.entry->tranm = c.fresh;
    Store(c.entry->tranm, c.value);
    if (c.setInliers) c.entry->inlinersnum = c.inliers;
  }
  tpl->fg_info.study_num += 1;
  rp->recognize_freq = wp->recognize_freq;
  rp->add_pixels = added;
  freeMatData(rp->bw_ims);
  rp->bw_ims = bw;
  rp->type = 1;
  Rejuvenate(tpl, r);
  return true;
}

int32_t LearnSample(const gIpImage* image, const gTemplate* probe, const gAffineMatrix* match,
                    fingerTemplateDetails* tpl, int32_t updata, int32_t whichOnePatch) {
  if (updata == -1 || !image || !probe || !match || !tpl) return GR_SUCCESS;
  const int32_t w = whichOnePatch;
  const int32_t n = int32_t(tpl->g_fpTemplateNum);
  // Only a transform into a patch of this template can be learned.
  if (w < 0 || w >= n || !tpl->g_fpTemplate[w] || !match->tranm) return GR_SUCCESS;
  int32_t q = 0, v = 0;
  if (!GainQualityTotal(image, &q, &v)) return GR_NO_MEMORY;
  gTemplate* wp = tpl->g_fpTemplate[w];
  tpl->fg_info.recognize_freq += 1;
  wp->recognize_freq += 1;
  const gIpImage* H = match->tranm;
  MosaicDetails& st = tpl->sticth_info;

  bool inPlace = false, ok = true;
  if (n < kMaxPatches) {
    ok = wp->is_stitch == 0 ? AddUnstitched(tpl, probe, match, w, q)
                            : AddStitched(tpl, probe, match, w, q);
  } else if (10 * int64_t(q) > 7 * int64_t(wp->GainQualityTotal)) {
    int32_t growth = 0;
    bool stop = false;
    if (st.stitch_im && st.stitch_im->rows < kMosaicMaxRows) {
      gIpImage* grown = nullptr;
      gIpImage* hs = nullptr;
      int32_t xo = 0, yo = 0;
      growth = IncreasedPixelNo(quillonFootprint(), H, w, &xo, &yo, &hs, &grown, nullptr, nullptr,
                                tpl);
      if (growth > 0 && wp->is_stitch) {
        freeMatData(st.stitch_im);
        st.stitch_im = grown;
        grown = nullptr;
      }
      freeMatData(grown);
      freeMatData(hs);
      stop = growth < 0;
    }
    const int64_t g10 = 10 * int64_t(growth);
    if (stop) {
      // Nothing was measured; the pass ends here.
    } else if (g10 <= kFootprintPixels || wp->type == 0) {
      const int32_t added = NewArea(H);
      ok = added >= 0;
      const bool narrow = wp->type == 0 ? 10 * int64_t(added) < 2 * int64_t(kFootprintPixels)
                                        : 2 * int64_t(added) < kFootprintPixels;
      if (ok && v > kWideValidArea && narrow) {
        ok = InsteadofTemplate(w, added, H, probe->bw_ims, tpl);
        if (ok) {
          TakeKeyPoints(wp, probe);
          wp->GainQualityTotal = q;
          inPlace = true;
        }
      }
    } else {
      int32_t r = -1;
      for (int32_t i = 0; i < n; ++i) {
        const gTemplate* p = tpl->g_fpTemplate[i];
        if (p->is_stitch > 0 && p->type != 0 &&
            (r < 0 || p->add_pixels < tpl->g_fpTemplate[r]->add_pixels))
          r = i;
      }
      if (r >= 0 && tpl->g_fpTemplate[r]->add_pixels < growth &&
          tpl->g_fpTemplate[r]->is_stitch == wp->is_stitch) {
        ok = TemplateLeaning(w, r, growth, H, probe->bw_ims, tpl, match->inlinersnum);
        if (ok) TakeKeyPoints(tpl->g_fpTemplate[r], probe);
      }
    }
    ok = ok && !stop;
  }
  regSortResort(tpl);
  if (inPlace && !NewgainMosaicImgCellPhone(tpl)) ok = false;
  return ok ? GR_SUCCESS : GR_NO_MEMORY;
}
