/*
 * Builds, copies, looks up and frees the parts of a finger template, and wraps the 3 x 3
 * fixed-point matrix routines in values that live on the stack. Each patch's idx ties it to its
 * row in the pair-transform table, so lookup and removal both start from it. Removing a patch
 * releases its row first and the patch after that; deleteFinger then has the mosaic redrawn from
 * what remains. Functions that create an object hand ownership to the caller.
 */
#include "quillon_template.h"

#include <string.h>

#include "quillon_heap.h"
#include "quillon_mosaic.h"

const char kQuillonVersion[] = "quillon_AlVersion_V1.01.02";

Affine3::Affine3() : v{0, 0, 0, 0, 0, 0, 0, 0, 1} {
  m.cols = 3;
  m.rows = 3;
  m.step = 12;
  m.dataSize = 36;
  m.dataType = 4;
  m.data = reinterpret_cast<uint8_t*>(v);
}

// A missing or short source leaves the default matrix, which is zero except for the last element
// and so not the identity.
Affine3::Affine3(const gIpImage* src) : Affine3() {
  if (src && src->data && src->dataSize >= 36) memcpy(v, src->data, sizeof v);
}

// A memberwise copy would leave m.data pointing into the other object's v, so the record is built
// afresh and only the elements are copied.
Affine3::Affine3(const Affine3& o) : Affine3() { memcpy(v, o.v, sizeof v); }

Affine3& Affine3::operator=(const Affine3& o) {
  memcpy(v, o.v, sizeof v);
  return *this;
}

Affine3 AffineProduct(const gIpImage* a, const gIpImage* b) {
  // The product sets the last element of its inputs while it runs; working
  // copies keep the caller's matrices as they are.
  Affine3 ca(a), cb(b), d;
  quillonGEMMED_fixed(ca.get(), cb.get(), d.get());
  return d;
}

Affine3 AffineInverse(const gIpImage* a) {
  Affine3 ca(a), d;
  AffineMatrixInvert_fixed(ca.get(), d.get());
  return d;
}

gIpImage* AffineCopy(const gIpImage* src) {
  if (!src) return nullptr;
  gIpImage* m = mallocMatData(3, 3, 4);
  if (m) memcpy(m->data, src->data, 36);
  return m;
}

fingerTemplateDetails* createTemplate() {
  auto* tpl = static_cast<fingerTemplateDetails*>(GR_MALLOC(sizeof(fingerTemplateDetails)));
  if (!tpl) return nullptr;
  memset(tpl, 0, sizeof *tpl);
  for (int32_t& r : tpl->fg_info.regSort) r = -1;
  tpl->fg_info.fp_sign = -1;
  // The terminator is left out of the copy; the memset above already supplies the zeros after the
  // text.
  memcpy(tpl->fg_info.version, kQuillonVersion, sizeof kQuillonVersion - 1);
  return tpl;
}

void FreePairEntry(gAffineMatrix* entry) {
  if (!entry) return;
  IpImageFree(&entry->tranm);
  GR_FREE(entry);
}

gAffineMatrix* NewPairEntry() {
  auto* e = static_cast<gAffineMatrix*>(GR_MALLOC(sizeof(gAffineMatrix)));
  if (e) {
    e->inlinersnum = 0;
    e->tranm = nullptr;
  }
  return e;
}

void freeTemplate(fingerTemplateDetails** tpl) {
  if (!tpl || !*tpl) return;
  fingerTemplateDetails* t = *tpl;
  // The array sizes bound both loops as well, so a count that is too large cannot lead past the
  // arrays.
  for (uint32_t i = 0; i < t->g_fpTemplateNum && i < uint32_t(kMaxPatches); ++i)
    deleteFeature(&t->g_fpTemplate[i]);
  for (uint32_t i = 0; i < t->g_gAffineMatrixNum && i < uint32_t(kMaxTransforms); ++i) {
    FreePairEntry(t->g_gAffineMatrix[i]);
    t->g_gAffineMatrix[i] = nullptr;
  }
  IpImageFree(&t->sticth_info.stitch_im);
  GR_FREE(t);
  *tpl = nullptr;
}

int32_t deleteFeature(gTemplate** patch) {
  if (!patch || !*patch) return 1;
  IpImageFree(&(*patch)->bw_ims);
  GR_FREE(*patch);
  *patch = nullptr;
  return 0;
}

void DropLastPatch(fingerTemplateDetails* tpl) {
  if (!tpl || tpl->g_fpTemplateNum == 0) return;
  const uint32_t last = tpl->g_fpTemplateNum - 1;
  gTemplate* p = tpl->g_fpTemplate[last];
  // The row's start has to be read before the patch is freed. With three patches the rows start at
  // 0, 1 and 2 and the table holds 4 entries; dropping patch 2 frees entries 2 and 3 and leaves 2.
  const uint32_t from = p ? uint32_t(p->idx) : tpl->g_gAffineMatrixNum;
  for (uint32_t i = from; i < tpl->g_gAffineMatrixNum; ++i) {
    FreePairEntry(tpl->g_gAffineMatrix[i]);
    tpl->g_gAffineMatrix[i] = nullptr;
  }
  if (from < tpl->g_gAffineMatrixNum) tpl->g_gAffineMatrixNum = from;
  deleteFeature(&tpl->g_fpTemplate[last]);
  tpl->g_fpTemplateNum = last;
}

int32_t deleteFinger(fingerTemplateDetails* tpl) {
  if (!tpl || tpl->g_fpTemplateNum == 0) return 1;
  DropLastPatch(tpl);
  NewgainMosaicImgCellPhone(tpl);
  return 1;
}

bool CopyfeatueData(const gTemplate* src, gTemplate* dst) {
  if (!src || !dst) return false;
  // dst->bw_ims must be initialised before the call, since whatever it points to is released here.
  // dst must also not be src, whose image would be lost before the copy.
  IpImageFree(&dst->bw_ims);
  if (src->bw_ims) {
    gIpImage* bw = mallocMatData(src->bw_ims->cols, src->bw_ims->rows, uint8_t(src->bw_ims->dataType));
    if (!bw) return false;
    memcpy(bw->data, src->bw_ims->data, size_t(bw->dataSize));
    dst->bw_ims = bw;
  }
  dst->keyPointNum = src->keyPointNum;
  memcpy(dst->keyPoint, src->keyPoint, sizeof dst->keyPoint);
  dst->zeroIdx = src->zeroIdx;
  dst->add_pixels = src->add_pixels;
  dst->idx = src->idx;
  dst->GainQualityTotal = src->GainQualityTotal;
  dst->is_stitch = src->is_stitch;
  dst->recognize_freq = src->recognize_freq;
  dst->relative_id = src->relative_id;
  dst->replace_freq = src->replace_freq;
  dst->type = src->type;
  return true;
}

uint8_t* gainVersionNo(fingerTemplateDetails* tpl) { return tpl ? tpl->fg_info.modify : nullptr; }
uint8_t* gainRevampInfo(fingerTemplateDetails* tpl) { return tpl ? tpl->fg_info.modify : nullptr; }
gIpImage* gainMosaicImg(fingerTemplateDetails* tpl) {
  return tpl ? tpl->sticth_info.stitch_im : nullptr;
}

int32_t gainFeaLen(const gIpImage* image) {
  if (!image) return 0;
  // A 96 x 96 image takes 96 x 12 + 12320 = 13472.
  return int32_t(int64_t(image->rows) * ((int64_t(image->cols) + 7) / 8) + 12320);
}

void regSortResort(fingerTemplateDetails* tpl) {
  if (!tpl || tpl->g_fpTemplateNum < 2) return;
  const int32_t n = int32_t(tpl->g_fpTemplateNum);
  int32_t* order = tpl->fg_info.regSort;
  // An order entry that names no patch gives none; the comparison is then skipped and the current
  // best stays.
  auto patch = [&](int32_t pos) -> const gTemplate* {
    const int32_t i = order[pos];
    return i >= 0 && i < n ? tpl->g_fpTemplate[i] : nullptr;
  };
  for (int32_t p = 0; p + 1 < n; ++p) {
    int32_t best = p;
    // With both counts at 3, a best whose relative_id is 2 gives way to the later patch, while one
    // whose relative_id is 3 stays.
    for (int32_t q = p + 1; q < n; ++q) {
      const gTemplate* b = patch(best);
      const gTemplate* c = patch(q);
      if (!b || !c) continue;
      // On equal counts the comparison is of the best's age rank with the
      // shared count itself, as the visiting order has always been made.
      if (c->recognize_freq > b->recognize_freq ||
          (c->recognize_freq == b->recognize_freq && b->relative_id < c->recognize_freq))
        best = q;
    }
    const int32_t t = order[p];
    order[p] = order[best];
    order[best] = t;
  }
}

gAffineMatrix* PairTransform(fingerTemplateDetails* tpl, int32_t a, int32_t b) {
  if (!tpl || a == b) return nullptr;
  // Both argument orders give the same entry, which maps the larger index's coordinates to the
  // smaller's; the opposite direction needs AffineInverse.
  const int32_t hi = a > b ? a : b, lo = a > b ? b : a;
  if (lo < 0 || hi >= int32_t(tpl->g_fpTemplateNum) || hi >= kMaxPatches) return nullptr;
  const gTemplate* p = tpl->g_fpTemplate[hi];
  if (!p) return nullptr;
  // Patch 5's row starts at 11 in a full table, so T(5, 2) is entry 13. The 64-bit sum cannot
  // overflow before the range checks.
  const int64_t at = int64_t(p->idx) + lo;
  if (p->idx < 0 || at >= int64_t(tpl->g_gAffineMatrixNum) || at >= kMaxTransforms) return nullptr;
  return tpl->g_gAffineMatrix[at];
}

gIpImage* PairMatrix(fingerTemplateDetails* tpl, int32_t a, int32_t b) {
  // None can mean a missing entry or an entry whose relation is unknown.
  gAffineMatrix* e = PairTransform(tpl, a, b);
  return e ? e->tranm : nullptr;
}
