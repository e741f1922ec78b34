// Learning: adding a probe below 30 patches (unstitched at the 500-pixel
// boundary, stitched always), the two kinds of replacement in a full
// template, the refusals, shortages of memory, and a long run of real
// probes learned into one template.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quillon_learn.h"
#include "quillon_mosaic.h"
#include "quillon_quality.h"
#include "quillon_recognize.h"
#include "quillon_register.h"
#include "quillon_result.h"
#include "quillon_template.h"
#include "quillon_template_support.h"
#include "quillon_test_support.h"

namespace {

using qtest::NewTemplate;
using qtest::Patch;
using qtest::Plane;
using qtest::Template;
using qtest::TemplateInvariants;

// Each image is loaded and stretched once, on its first request. A std::map does not move its
// elements when others are inserted, so a returned reference stays valid while further prints are
// loaded.
const fp_test::Pgm& Print(const std::string& rel) {
  static std::map<std::string, fp_test::Pgm> cache;
  auto it = cache.find(rel);
  if (it == cache.end()) it = cache.emplace(rel, qtest::StretchedPrint(rel)).first;
  return it->second;
}

// Reads a 3 x 3 matrix row by row. Elements 2 and 5 are the x and y shifts in 1/256 pixel, so an
// expected value of 3 * 256 means three pixels.
const int32_t* Elems(const gIpImage* m) { return reinterpret_cast<const int32_t*>(m->data); }

// A relation T(k, j) of the hand-made templates: a translation.
struct Rel {
  // The relation is stored in row k and carries coordinates of patch k onto patch j. The shifts
  // are whole pixels here; Shift stores them in 1/256 units. Built silently drops a relation whose
  // j lies outside row k.
  int32_t k, j, dx, dy;
};

struct PatchSpec {
  // Type 0 is an enrolled patch and 1 a learned one; a learned patch replaced in place becomes 2.
  // The default 9216 is a full window of 96 x 96 pixels.
  int32_t type = 0, is_stitch = 0, add_pixels = 9216, quality = 50;
};

// n patches with a zero binary image and no keypoints, ranks 0..n-1, the
// given relations (inlier count 9) and patch fields; the mosaic is rebuilt
// from the relations to `start`.
Template Built(int n, const std::vector<Rel>& rels, const std::map<int, PatchSpec>& specs = {},
               int start = 0, int is_start = 0) {
  Template t = NewTemplate();
  for (int k = 0; k < n; ++k) {
    auto* p = static_cast<gTemplate*>(GR_MALLOC(sizeof(gTemplate)));
    // Clearing the record makes its keypoint, recognition and replacement counts start at 0. The
    // tests rely on this, for instance when a keypoint count of 0 shows that a patch was not
    // overwritten.
    memset(p, 0, sizeof *p);
    // The binary image holds one bit per pixel: 12 bytes x 96 rows = 1152 bytes.
    p->bw_ims = mallocMatData(12, 96, 1);
    memset(p->bw_ims->data, 0, 1152);
    // Taken before the row's entries are appended, so that idx is the position of the first entry
    // of row k in the pair table.
    p->idx = int32_t(t->g_gAffineMatrixNum);
    p->relative_id = k;
    p->add_pixels = 9216;
    p->GainQualityTotal = 50;
    auto s = specs.find(k);
    if (s != specs.end()) {
      p->type = s->second.type;
      p->is_stitch = s->second.is_stitch;
      p->add_pixels = s->second.add_pixels;
      p->GainQualityTotal = s->second.quality;
    }
    t->g_fpTemplate[k] = p;
    for (int j = 0; j < RowLength(k); ++j) {
      // Unrelated pairs get an entry too, because rows are addressed by position from idx. Such an
      // entry has no matrix, which marks the two patches as unrelated.
      gAffineMatrix* e = NewPairEntry();
      for (const Rel& r : rels)
        if (r.k == k && r.j == j) {
          e->tranm = mallocMatData(3, 3, 4);
          qtest::Shift(e->tranm, r.dx, r.dy);
          e->inlinersnum = 9;
        }
      t->g_gAffineMatrix[t->g_gAffineMatrixNum++] = e;
    }
    t->g_fpTemplateNum = uint32_t(k + 1);
  }
  // Ranks and patch numbers coincide at the start, so the sort order is simply 0..n-1. Slots
  // without a patch hold -1.
  for (int i = 0; i < 30; ++i) t->fg_info.regSort[i] = i < n ? i : -1;
  t->sticth_info.start_id = start;
  t->sticth_info.is_start = is_start;
  t->sticth_info.stitch_im = quillonFullMosaic();
  // The relations, stitch flags and start patch must all be in place by now, since the mosaic is
  // derived from them. EXPECT is used because an ASSERT cannot return from a function with a
  // result.
  EXPECT_TRUE(NewgainMosaicImgCellPhone(t.get()));
  return t;
}

// A real probe: its 8-bit image, its patch record, its quality.
struct Probe {
  Plane image;
  Patch patch;
  int32_t q = 0, v = 0;
};

// The default position gives a window that covers its area well and has a quality above 0; the
// in-place test asserts both before it relies on them.
Probe RealProbe(int top = 150, int left = 146) {
  Probe p;
  const std::vector<uint8_t> px = qtest::Cut(Print("fvc2002/DB1_B/102_2.pgm"), top, left);
  p.image = qtest::ImageOf(px, 96, 96);
  p.patch = qtest::PatchOf(px);
  EXPECT_TRUE(GainQualityTotal(p.image.get(), &p.q, &p.v));
  return p;
}

// A match record of `inliers` holding the transform a0..a5 (last row 0,
// 0, 1).
struct Match {
  gAffineMatrix m{12, nullptr};
  // The record owns its matrix and frees it at the end of its scope, so it has to outlive the
  // LearnSample call that reads it.
  Match(const std::array<int32_t, 6>& a, int32_t inliers = 12) {
    m.inlinersnum = inliers;
    m.tranm = mallocMatData(3, 3, 4);
    int32_t* v = reinterpret_cast<int32_t*>(m.tranm->data);
    for (int i = 0; i < 6; ++i) v[i] = a[size_t(i)];
    v[6] = v[7] = 0;
    // The last row uses a plain 1, whereas 1.0 is written as 256 in the first two rows.
    v[8] = 1;
  }
  // A pure translation: 256 on the diagonal is a scale of one. tx and ty are in 1/256 pixel, so
  // callers write 40 * 256 for forty columns.
  Match(int32_t tx, int32_t ty, int32_t inliers = 12) : Match({256, 0, tx, 0, 256, ty}, inliers) {}
  ~Match() { IpImageFree(&m.tranm); }
};

// Lays one full footprint over another through the transform and returns how many pixels the moved
// one adds. This measures the placements independently of LearnSample.
int32_t NewPixels(const std::array<int32_t, 6>& a) {
  Match h(a);
  int32_t x = 0, y = 0, added = 0;
  imgMosaic2(quillonFootprint(), const_cast<gIpImage*>(quillonFootprint()), h.m.tranm, &x, &y,
             &added);
  return added;
}

TEST(Learning, AddsAnUnstitchedMatchOnlyAbove500NewPixels) {
  // Two slightly turned and scaled placements (found by a search) that
  // bring exactly 501 and 500 new pixels; translations alone bring
  // multiples of 95.
  const std::array<int32_t, 6> h501 = {260, 5, 147, -6, 260, 63};
  const std::array<int32_t, 6> h500 = {259, -10, 130, -2, 262, 501};
  // The placements are only useful if they sit exactly on both sides of the limit, so this is
  // checked before any learning result is judged.
  ASSERT_EQ(NewPixels(h501), 501);
  ASSERT_EQ(NewPixels(h500), 500);
  // Moves a placement 30 columns to the right, which leaves thousands of new pixels against w
  // itself. Only the overlap with the linked patch can then bring the count back to 501 or 500.
  auto further = [](std::array<int32_t, 6> a) {
    a[2] += 30 * 256;
    return a;
  };
  Probe probe = RealProbe();
  struct Case {
    const char* what;
    std::array<int32_t, 6> h;
    bool linked;  // w = 3 related to patch 1, onto which the probe lands as h
    bool added;
  };
  const Case cases[] = {
      {"501 against w", h501, false, true},
      {"500 against w", h500, false, false},
      {"30 columns off w, 501 against its linked patch", further(h501), true, true},
      {"30 columns off w, 500 against its linked patch", further(h500), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // T(3, 1) carries w 30 columns back, so the probe lands on patch 1
    // as the plain sub-pixel translation.
    std::vector<Rel> rels;
    if (c.linked) rels.push_back({3, 1, -30, 0});
    // 29 patches leave exactly one free slot, so the probe is added rather than exchanged for
    // another patch.
    Template t = Built(29, rels);
    Match h(c.h);
    LearnSample(probe.image.get(), probe.patch.get(), &h.m, t.get(), 0, 3);
    ASSERT_TRUE(TemplateInvariants(t.get()));
    // The recognition is counted for the template and for w even when the probe is then refused.
    EXPECT_EQ(t->fg_info.recognize_freq, 1);
    EXPECT_EQ(t->g_fpTemplate[3]->recognize_freq, 1);
    if (!c.added) {
      EXPECT_EQ(t->g_fpTemplateNum, 29u);
      EXPECT_EQ(t->fg_info.study_num, 0);
      continue;
    }
    ASSERT_EQ(t->g_fpTemplateNum, 30u);
    // Row 29 begins at entry 407, the number of entries before it, and its 29 entries bring the
    // table to 436.
    EXPECT_EQ(t->g_gAffineMatrixNum, 436u);
    const gTemplate* p = t->g_fpTemplate[29];
    EXPECT_EQ(p->type, 1);
    EXPECT_EQ(p->is_stitch, 0);
    EXPECT_EQ(p->idx, 407);
    // Also 501 in the linked case, although the probe is 30 columns further from w: the smallest
    // gain over the related patches is what gets recorded.
    EXPECT_EQ(p->add_pixels, 501);
    EXPECT_EQ(p->relative_id, 29);
    EXPECT_EQ(p->recognize_freq, 1);
    EXPECT_EQ(p->replace_freq, 0);
    EXPECT_EQ(p->GainQualityTotal, probe.q);
    EXPECT_EQ(p->keyPointNum, probe.patch->keyPointNum);
    EXPECT_EQ(p->zeroIdx, probe.patch->zeroIdx);
    EXPECT_EQ(memcmp(p->keyPoint, probe.patch->keyPoint,
                     sizeof(gCruxPoint) * size_t(p->keyPointNum)),
              0);
    EXPECT_EQ(memcmp(p->bw_ims->data, probe.patch->bw_ims->data, 1152), 0);
    EXPECT_EQ(t->fg_info.study_num, 1);
    // Patches 3 and 29 now count one recognition each; the re-sort puts
    // them in front.
    EXPECT_EQ(t->fg_info.regSort[0], 3);
    EXPECT_EQ(t->fg_info.regSort[1], 29);
    for (int j = 0; j < 29; ++j) {
      const gAffineMatrix* e = PairTransform(t.get(), 29, j);
      // The new patch is related to w directly and to patch 1 through T(3, 1). Every other entry
      // of its row must stay without a matrix.
      const bool linked = j == 3 || (c.linked && j == 1);
      EXPECT_EQ(e->tranm != nullptr, linked) << j;
      if (!linked) continue;
      EXPECT_EQ(e->inlinersnum, 12);
      // Against patch 1 the shift of -30 columns cancels the 30 added by further(): 147 + 7680 -
      // 7680 = 147 for the first placement.
      EXPECT_EQ(Elems(e->tranm)[2], j == 3 ? c.h[2] : c.h[2] - 30 * 256) << j;
      for (int i : {0, 1, 3, 4, 5}) EXPECT_EQ(Elems(e->tranm)[i], c.h[size_t(i)]) << j << ": " << i;
    }
  }
}

TEST(Learning, AStitchedMatchIsAlwaysAdded) {
  Probe probe = RealProbe();
  struct Case {
    const char* what;
    int w;
    int32_t tx;
    int32_t growth, toStart;
  };
  // Patch 2 lies 10 columns right of the start patch 0.
  for (const Case c : {Case{"the start patch, nothing new", 0, 0, 0, 0},
                       Case{"through patch 2, 5 columns further", 2, 5 * 256, 5 * 95, 15 * 256}}) {
    SCOPED_TRACE(c.what);
    Template t = Built(29, {{2, 0, 10, 0}}, {{0, {0, 1, 9216, 50}}, {2, {0, 1, 9216, 50}}}, 0, 1);
    // Measured after Built has stitched patches 0 and 2, so the later difference is the probe's
    // contribution alone.
    const int before = statisticValidArea_bw(t->sticth_info.stitch_im);
    Match h(c.tx, 0);
    LearnSample(probe.image.get(), probe.patch.get(), &h.m, t.get(), 0, c.w);
    ASSERT_TRUE(TemplateInvariants(t.get()));
    ASSERT_EQ(t->g_fpTemplateNum, 30u);
    const gTemplate* p = t->g_fpTemplate[29];
    EXPECT_EQ(p->is_stitch, 1);
    EXPECT_EQ(p->type, 1);
    EXPECT_EQ(p->add_pixels, c.growth);
    EXPECT_EQ(statisticValidArea_bw(t->sticth_info.stitch_im), before + c.growth);
    const gAffineMatrix* s = PairTransform(t.get(), 29, 0);
    ASSERT_NE(s->tranm, nullptr);
    // The count is the 12 of the match, not the 9 stored with T(2, 0), even when the relation was
    // chained through patch 2.
    EXPECT_EQ(s->inlinersnum, 12);
    EXPECT_EQ(Elems(s->tranm)[2], c.toStart);
    // A stitched patch is related to the start patch only. Even the entry for the matched patch 2
    // stays empty.
    for (int j = 1; j < 29; ++j) EXPECT_EQ(PairMatrix(t.get(), 29, j), nullptr) << j;
  }
}

// A full template of enrolled, unstitched patches; patch 5 has rank 12 and
// relations T(5, 2) and T(7, 5).
Template FullForInPlace(int32_t wQuality, int32_t wType) {
  std::map<int, PatchSpec> specs;
  specs[5] = {wType, 0, 9216, wQuality};
  Template t = Built(30, {{5, 2, 3, 0}, {7, 5, 0, 4}}, specs);
  // Ranks: patch 5 has 12, the patch that had 12 takes 5.
  t->g_fpTemplate[5]->relative_id = 12;
  t->g_fpTemplate[12]->relative_id = 5;
  return t;
}

TEST(Learning, FullTemplateReplacesTheMatchedPatchInPlace) {
  Probe probe = RealProbe();
  ASSERT_GT(probe.v, 80) << "the probe covers its window";
  ASSERT_GT(probe.q, 0);
  // 10 q must be above 7 x the matched patch's quality: 70 against 100.
  const int32_t atBoundary = (10 * probe.q + 6) / 7;  // 10 q <= 7 x this
  const int32_t below = (10 * probe.q - 1) / 7;       // 10 q > 7 x this
  struct Case {
    const char* what;
    int32_t quality, type;
    bool replaced;
  };
  for (const Case c : {Case{"enrolled, quality not above 70 %", atBoundary, 0, false},
                       Case{"enrolled, quality above 70 %", below, 0, true},
                       Case{"learned, quality above 70 %", below, 1, true}}) {
    SCOPED_TRACE(c.what);
    Template t = FullForInPlace(c.quality, c.type);
    Match h(256, 0);  // one column: nothing new against patch 5
    LearnSample(probe.image.get(), probe.patch.get(), &h.m, t.get(), 0, 5);
    ASSERT_TRUE(TemplateInvariants(t.get()));
    const gTemplate* w = t->g_fpTemplate[5];
    EXPECT_EQ(t->g_fpTemplateNum, 30u);
    EXPECT_EQ(w->recognize_freq, 1);
    if (!c.replaced) {
      EXPECT_EQ(t->fg_info.replace_num, 0);
      EXPECT_EQ(w->relative_id, 12);
      EXPECT_EQ(w->keyPointNum, 0);
      // A refused probe must leave the relations alone too: T(5, 2) still shifts by its original 3
      // columns.
      EXPECT_EQ(Elems(PairMatrix(t.get(), 5, 2))[2], 3 * 256);
      continue;
    }
    EXPECT_EQ(t->fg_info.replace_num, 1);
    EXPECT_EQ(t->fg_info.study_num, 0);
    EXPECT_EQ(w->replace_freq, 1);
    EXPECT_EQ(w->add_pixels, 0);
    // An enrolled patch keeps type 0 when its content is replaced, while a learned one goes from 1
    // to 2.
    EXPECT_EQ(w->type, c.type == 0 ? 0 : 2);
    EXPECT_EQ(w->GainQualityTotal, probe.q);
    EXPECT_EQ(w->keyPointNum, probe.patch->keyPointNum);
    EXPECT_EQ(memcmp(w->bw_ims->data, probe.patch->bw_ims->data, 1152), 0);
    // Ranks 13..29 move down to 12..28; patch 5 becomes the oldest.
    EXPECT_EQ(w->relative_id, 29);
    for (int i = 0; i < 30; ++i) {
      if (i == 5) continue;
      // Patch 12 was given rank 5 by FullForInPlace; the others had their own number as rank.
      // Patch 13, for example, goes from 13 to 12, and patch 12 stays at 5.
      const int was = i == 12 ? 5 : i;
      EXPECT_EQ(t->g_fpTemplate[i]->relative_id, was > 12 ? was - 1 : was) << i;
    }
    // T(5, 2) x H and the inverse of H x T(7, 5); inlier counts stay.
    EXPECT_EQ(Elems(PairMatrix(t.get(), 5, 2))[2], 4 * 256);
    EXPECT_EQ(Elems(PairMatrix(t.get(), 7, 5))[2], -256);
    EXPECT_EQ(Elems(PairMatrix(t.get(), 7, 5))[5], 4 * 256);
    EXPECT_EQ(PairTransform(t.get(), 7, 5)->inlinersnum, 9);
  }
}

TEST(Learning, WideningProbeWithoutStitchedLearnedPatchesReplacesNothing) {
  Probe probe = RealProbe();
  std::map<int, PatchSpec> specs;
  // Only the start patch is stitched, and it is enrolled, so there is no stitched learned patch
  // that could make room for the probe.
  specs[0] = {0, 1, 9216, 10};
  Template t = Built(30, {}, specs, 0, 1);
  Match h(40 * 256, 0);
  LearnSample(probe.image.get(), probe.patch.get(), &h.m, t.get(), 0, 0);
  ASSERT_TRUE(TemplateInvariants(t.get()));
  EXPECT_EQ(t->fg_info.replace_num, 0);
  EXPECT_EQ(t->fg_info.study_num, 0);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(t->g_fpTemplate[i]->keyPointNum, 0) << i;
  // The mosaic grew all the same: columns 40..134.
  EXPECT_EQ(t->sticth_info.stitch_im->cols, 17);
  // The start covers columns 0..95 and the moved probe 40..134, so columns 96..134 are new: 39
  // columns x 95 rows. 17 bytes per row hold 136 columns, enough for column 134.
  EXPECT_EQ(statisticValidArea_bw(t->sticth_info.stitch_im), 9216 + 39 * 95);
}

TEST(Learning, FullTemplateSwapsItsLeastContributingLearnedPatch) {
  Probe probe = RealProbe();
  // Start 0; w = 10 and r = 20 and 25 learned and stitched; r brought least.
  std::map<int, PatchSpec> specs;
  specs[0] = {0, 1, 9216, 10};
  specs[10] = {1, 1, 5000, 10};
  specs[20] = {1, 1, 100, 10};
  // Three stitched learned patches compete with 5000, 100 and 200 contributed pixels, so patch 20
  // is the one to go. The matched patch 10 brought the most and stays.
  specs[25] = {1, 1, 200, 10};
  const std::vector<Rel> rels = {{10, 0, 5, 0}, {20, 0, -8, 0}, {25, 0, 3, 3},
                                 {10, 4, 2, 0}, {20, 3, 7, 7}};
  Template t = Built(30, rels, specs, 0, 1);
  // A count that differs from the zero of the other patches shows where the new patch's count
  // comes from: w rises from 6 to 7, and r ends with 7.
  t->g_fpTemplate[10]->recognize_freq = 6;
  // 14 inliers, unlike the 9 of the prepared relations, make it visible which entries take their
  // count from the match.
  Match h(40 * 256, 0, 14);
  LearnSample(probe.image.get(), probe.patch.get(), &h.m, t.get(), 0, 10);
  ASSERT_TRUE(TemplateInvariants(t.get()));
  const gTemplate* r = t->g_fpTemplate[20];
  // The probe lands 45 columns right of the start: columns 108..147 of the
  // mosaic (the start's origin at column 8) are new.
  const int32_t growth = 40 * 95;
  // A swap counts as a learned patch, not as a replacement in place; replace_num stays for the
  // other kind.
  EXPECT_EQ(t->fg_info.study_num, 1);
  EXPECT_EQ(t->fg_info.replace_num, 0);
  EXPECT_EQ(r->type, 1);
  EXPECT_EQ(r->add_pixels, growth);
  EXPECT_EQ(r->recognize_freq, 7);
  EXPECT_EQ(r->relative_id, 29);
  EXPECT_EQ(r->keyPointNum, probe.patch->keyPointNum);
  EXPECT_EQ(memcmp(r->bw_ims->data, probe.patch->bw_ims->data, 1152), 0);
  // Column 147 needs 148 columns: 18 bytes give 144, 19 give 152.
  EXPECT_EQ(t->sticth_info.stitch_im->cols, 19) << "grown to column 147";
  // Patch 20 lay 8 columns left of the start and so pushed the start's origin to column 8. The
  // offset remains after that patch's content is gone.
  EXPECT_EQ(t->sticth_info.xoff, 8);
  // r's relations now describe the probe.
  EXPECT_EQ(Elems(PairMatrix(t.get(), 20, 0))[2], 45 * 256) << "T(10, 0) x Hw";
  EXPECT_EQ(PairTransform(t.get(), 20, 0)->inlinersnum, 9);
  EXPECT_EQ(Elems(PairMatrix(t.get(), 20, 4))[2], 42 * 256) << "a new matrix from T(10, 4)";
  // The entry had neither matrix nor inliers. It gains a matrix, but the 9 inliers of T(10, 4) are
  // not copied with it.
  EXPECT_EQ(PairTransform(t.get(), 20, 4)->inlinersnum, 0);
  // w has no relation to patch 3, so none can be derived for the probe. Keeping the old shift of
  // (7, 7) would describe a capture that is no longer there.
  EXPECT_EQ(PairMatrix(t.get(), 20, 3), nullptr) << "the old capture's relation is emptied";
  EXPECT_EQ(PairTransform(t.get(), 20, 3)->inlinersnum, 0);
  ASSERT_NE(PairMatrix(t.get(), 20, 10), nullptr);
  EXPECT_EQ(Elems(PairMatrix(t.get(), 20, 10))[2], 40 * 256) << "T(r, w) = Hw";
  EXPECT_EQ(PairTransform(t.get(), 20, 10)->inlinersnum, 14);
  for (int j = 21; j < 30; ++j) EXPECT_EQ(PairMatrix(t.get(), j, 20), nullptr) << j;
}

TEST(Learning, SwapBelowTheMatchedPatch) {
  // r = 4 below w = 10: T(w, r) becomes the inverse of Hw, and T(j, r) for
  // r < j < w the inverse of T(w, j) x Hw.
  Probe probe = RealProbe();
  std::map<int, PatchSpec> specs;
  specs[0] = {0, 1, 9216, 10};
  specs[4] = {1, 1, 100, 10};
  specs[10] = {1, 1, 5000, 10};
  // A relation is stored in the row of the higher-numbered patch. With r = 4, its relations to
  // patches 7 and 10 therefore live in their rows and point towards r, which is why they must be
  // inverted.
  Template t = Built(30, {{4, 0, -8, 0}, {10, 0, 5, 0}, {10, 7, 0, 6}}, specs, 0, 1);
  Match h(40 * 256, 0, 14);
  LearnSample(probe.image.get(), probe.patch.get(), &h.m, t.get(), 0, 10);
  ASSERT_TRUE(TemplateInvariants(t.get()));
  EXPECT_EQ(t->g_fpTemplate[4]->add_pixels, 40 * 95);
  EXPECT_EQ(Elems(PairMatrix(t.get(), 10, 4))[2], -40 * 256);
  EXPECT_EQ(PairTransform(t.get(), 10, 4)->inlinersnum, 14);
  EXPECT_EQ(Elems(PairMatrix(t.get(), 7, 4))[2], -40 * 256);
  // T(10, 7) x Hw places the probe at (40, 6) in patch 7. The stored direction is from 7 to the
  // probe, hence (-40, -6).
  EXPECT_EQ(Elems(PairMatrix(t.get(), 7, 4))[5], -6 * 256);
  EXPECT_EQ(Elems(PairMatrix(t.get(), 4, 0))[2], 45 * 256);
}

TEST(Learning, NothingToLearn) {
  Probe probe = RealProbe();
  Template t = Built(5, {{1, 0, 3, 0}});
  // One template serves all cases, since each refusal has to leave the digest as it was before the
  // first.
  const uint64_t before = qtest::TemplateDigest(t.get());
  Match h(256, 0);
  // The inlier count is a normal 12, so the absent matrix is the only difference from a usable
  // match.
  gAffineMatrix bare{12, nullptr};
  struct Case {
    const char* what;
    int32_t updata, w;
    const gAffineMatrix* match;
  };
  // The patches are 0..4, which makes 5 the first number out of range.
  for (const Case c : {Case{"updata -1", -1, 1, &h.m}, Case{"w beyond the patches", 0, 5, &h.m},
                       Case{"w negative", 0, -1, &h.m}, Case{"w far beyond", 0, 30, &h.m},
                       Case{"no matrix", 0, 1, &bare}}) {
    LearnSample(probe.image.get(), probe.patch.get(), c.match, t.get(), c.updata, c.w);
    EXPECT_EQ(qtest::TemplateDigest(t.get()), before) << c.what;
  }
}

// Fails each allocation of one learning pass in turn: the template keeps
// its invariants and owns exactly the blocks that were not released.
void EachLearningShortage(const std::function<Template()>& make, const Probe& probe, int32_t tx,
                          int32_t w) {
  int runs = 0;
  for (int n = 1;; ++n) {
    // Each round starts from a fresh template, because the pass before may have changed it up to
    // the point of failure.
    Template t = make();
    Match h(tx, 0);
    // Counted after the template and the match exist, so that only blocks gained or lost during
    // learning show up in the difference.
    const size_t blocks = GR_heapStats().liveBlocks;
    const size_t owned = qtest::OwnedBlocks(t.get());
    int calls, r;
    {
      // The failure is confined to this block: the checks below must run with a working heap, and
      // the call count has to be read before the object is gone.
      qtest::HeapFailure fail(n);
      r = LearnSample(probe.image.get(), probe.patch.get(), &h.m, t.get(), 0, w);
      calls = fail.calls();
    }
    ASSERT_TRUE(TemplateInvariants(t.get())) << "allocation " << n;
    // The change in live blocks must equal the change in owned blocks: a leak makes the left side
    // larger. The subtraction may wrap when learning frees blocks, but adding the owned count
    // brings the unsigned value back.
    EXPECT_EQ(GR_heapStats().liveBlocks - blocks + owned, qtest::OwnedBlocks(t.get()))
        << "allocation " << n;
    // Fewer than n allocations were made, so nothing failed. This pass ran to the end, and every
    // earlier allocation has had its turn.
    if (calls < n) {
      EXPECT_EQ(r, GR_SUCCESS);
      break;
    }
    ++runs;
    EXPECT_EQ(r, GR_NO_MEMORY) << "allocation " << n;
  }
  // Guards against a setup that allocates hardly anything, which would pass without exercising the
  // failure paths.
  EXPECT_GT(runs, 2);
}

TEST(Learning, ShortagesKeepTheTemplateWhole) {
  Probe probe = RealProbe();
  {
    SCOPED_TRACE("added unstitched");
    // The probe lands 40 columns from w but 10 from patch 1, still above 500 new pixels, so the
    // pass goes through both the direct and the chained relation.
    EachLearningShortage([] { return Built(29, {{3, 1, -30, 0}}); }, probe, 40 * 256, 3);
  }
  {
    SCOPED_TRACE("added stitched");
    EachLearningShortage(
        [] { return Built(29, {{2, 0, 10, 0}}, {{0, {0, 1, 9216, 50}}, {2, {0, 1, 9216, 50}}}, 0, 1); },
        probe, 5 * 256, 2);
  }
  {
    SCOPED_TRACE("replaced in place");
    // A quality of 1 lets a probe of any positive quality win, since 10 q is then above 7.
    EachLearningShortage([] { return FullForInPlace(1, 0); }, probe, 256, 5);
  }
  {
    SCOPED_TRACE("swapped");
    // The relations cover the cases of a swap: one recomputed (20, 0), one newly made from (10, 4)
    // and one emptied (20, 3).
    EachLearningShortage(
        [] {
          std::map<int, PatchSpec> specs;
          specs[0] = {0, 1, 9216, 10};
          specs[10] = {1, 1, 5000, 10};
          specs[20] = {1, 1, 100, 10};
          return Built(30, {{10, 0, 5, 0}, {20, 0, -8, 0}, {10, 4, 2, 0}, {20, 3, 7, 7}}, specs, 0,
                       1);
        },
        probe, 40 * 256, 10);
  }
}

// Hundreds of real probes recognised and learned into one enrolled
// template: it fills to 30 patches, then replaces patches of both kinds,
// and its invariants hold after every pass.
TEST(Learning, LongRunOfRealProbes) {
  const fp_test::Pgm& print = Print("fvc2002/DB1_B/102_2.pgm");
  ASSERT_FALSE(print.empty());
  Template t = NewTemplate();
  const int cy = print.rows / 2 - 48, cx = print.cols / 2 - 48;
  // Up to 16 overlapping windows, 24 pixels apart on a 4 x 4 grid around the centre, are offered
  // until 13 patches exist. The spare windows allow for some not being taken.
  for (int k = 0; k < 16 && t->g_fpTemplateNum < 13; ++k) {
    Patch p = qtest::WindowPatch(print, cy + 24 * (k / 4) - 36, cx + 24 * (k % 4) - 36);
    qtest::Register(t.get(), p.get());
  }
  ASSERT_EQ(t->g_fpTemplateNum, 13u);
  // The blocks that do not belong to the template. Every later count must come back to this base
  // plus what the template owns.
  const size_t base = GR_heapStats().liveBlocks - qtest::OwnedBlocks(t.get());
  int passes = 0, accepted = 0;
  const char* prints[] = {"fvc2002/DB1_B/102_2.pgm", "fvc2002/DB1_B/102_4.pgm",
                          "fvc2002/DB1_B/102_3.pgm", "fvc2002/DB1_B/102_1.pgm"};
  for (const char* rel : prints) {
    const fp_test::Pgm& pr = Print(rel);
    ASSERT_FALSE(pr.empty());
    // 7 x 7 positions on each of four prints make 196 probes.
    for (int dy = -60; dy <= 60; dy += 20)
      for (int dx = -60; dx <= 60; dx += 20) {
        const std::vector<uint8_t> px = qtest::Cut(pr, pr.rows / 2 - 48 + dy, pr.cols / 2 - 48 + dx);
        {
        Plane image = qtest::ImageOf(px, 96, 96);
        Patch probe = qtest::PatchOf(px);
        gAffineMatrix match{-1, nullptr};
        int32_t ratio = 0, updata = -1, which = -1;
        RecognitionSample(probe.get(), &match, t.get(), &ratio, &updata, &which);
        if (ratio > 19) ++accepted;
        // A probe can be accepted and still not be offered for learning: updata must be 0 as well.
        // Only these passes are counted.
        if (ratio > 19 && updata == 0) {
          LearnSample(image.get(), probe.get(), &match, t.get(), updata, which);
          ++passes;
        }
        // The match stays with the caller, as LearnSample takes it as const, so it is released
        // here whether or not anything was learned.
        IpImageFree(&match.tranm);
        }
        ASSERT_TRUE(TemplateInvariants(t.get())) << rel << " " << dx << "," << dy;
        // 436 entries are the table of a full template; replacing patches must not lengthen it.
        ASSERT_LE(t->g_gAffineMatrixNum, 436u);
        ASSERT_LE(t->sticth_info.stitch_im->cols * 8, 600);
        ASSERT_LE(t->sticth_info.stitch_im->rows, 800);
        ASSERT_EQ(GR_heapStats().liveBlocks - base, qtest::OwnedBlocks(t.get()));
      }
  }
  std::printf("%d learning passes of %d accepted probes: %u patches, %d added or swapped in, %d "
              "replaced in place, mosaic %d x %d\n",
              passes, accepted, t->g_fpTemplateNum, t->fg_info.study_num,
              t->fg_info.replace_num, t->sticth_info.stitch_im->cols * 8,
              t->sticth_info.stitch_im->rows);
  // Each learning pass counts one recognition, including those that end up changing no patch.
  EXPECT_EQ(t->fg_info.recognize_freq, passes);
  EXPECT_GE(passes, 100);
  EXPECT_EQ(t->g_fpTemplateNum, 30u);
  EXPECT_GT(t->fg_info.replace_num, 0) << "replacements in place";
  // Going from 13 to 30 patches accounts for 17 additions, so a higher count can only come from
  // swaps.
  EXPECT_GT(t->fg_info.study_num, 17) << "swaps beyond the 17 patches added";
}

}  // namespace
