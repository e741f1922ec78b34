// The finger template model and the coverage mosaic: creation and release,
// removal of the last patch, the deep copy, the visiting order's re-sort,
// footprint placement with its limits, and the rebuild of the mosaic.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quillon_heap.h"
#include "quillon_mosaic.h"
#include "quillon_template.h"
#include "quillon_template_support.h"
#include "quillon_test_support.h"

namespace {

using qtest::NewTemplate;
using qtest::Plane;
using qtest::Template;
using qtest::TemplateInvariants;
using qtest::Translation;

// A hand-made patch: a zero binary image of 12 x 96 bytes and no keypoints.
gTemplate* BarePatch(int32_t idx) {
  auto* p = static_cast<gTemplate*>(GR_MALLOC(sizeof(gTemplate)));
  memset(p, 0, sizeof *p);
  p->bw_ims = mallocMatData(12, 96, 1);
  memset(p->bw_ims->data, 0, 1152);
  p->idx = idx;
  return p;
}

// Appends a patch whose row holds a translation towards patch j where
// shifts[j] is given (dx, dy of T(k, j)), empty entries elsewhere.
struct Rel {
  int32_t j, dx, dy;
};
void Append(fingerTemplateDetails* t, const std::vector<Rel>& rels) {
  const int32_t k = int32_t(t->g_fpTemplateNum);
  gTemplate* p = BarePatch(int32_t(t->g_gAffineMatrixNum));
  p->relative_id = k;
  t->g_fpTemplate[k] = p;
  for (int32_t j = 0; j < RowLength(k); ++j) {
    gAffineMatrix* e = NewPairEntry();
    for (const Rel& r : rels)
      if (r.j == j) {
        e->tranm = mallocMatData(3, 3, 4);
        qtest::Shift(e->tranm, r.dx, r.dy);
        e->inlinersnum = 9;
      }
    t->g_gAffineMatrix[t->g_gAffineMatrixNum++] = e;
  }
  t->g_fpTemplateNum = uint32_t(k + 1);
  for (int32_t i = 0; i < 30; ++i) t->fg_info.regSort[i] = i <= k ? i : -1;
  if (!t->sticth_info.stitch_im) t->sticth_info.stitch_im = quillonFullMosaic();
}

// Pixel (x, y) of a bit mosaic.
bool Bit(const gIpImage* m, int x, int y) { return (m->data[y * m->cols + x / 8] >> (x % 8)) & 1; }

TEST(TemplateModel, NewTemplate) {
  const size_t before = GR_heapStats().liveBlocks;
  Template t = NewTemplate();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(GR_heapStats().liveBlocks - before, qtest::OwnedBlocks(t.get()));
  EXPECT_EQ(t->g_fpTemplateNum, 0u);
  EXPECT_EQ(t->g_gAffineMatrixNum, 0u);
  EXPECT_EQ(t->sticth_info.stitch_im, nullptr);
  EXPECT_EQ(t->sticth_info.start_id, 0);
  EXPECT_EQ(t->sticth_info.is_start, 0);
  EXPECT_EQ(t->fg_info.fp_sign, -1);
  const char text[] = "quillon_AlVersion_V1.01.02";
  ASSERT_EQ(sizeof text - 1, 26u);
  EXPECT_EQ(memcmp(t->fg_info.version, text, 26), 0);
  for (int i = 26; i < 64; ++i) EXPECT_EQ(t->fg_info.version[i], 0) << i;
  for (int32_t r : t->fg_info.regSort) EXPECT_EQ(r, -1);
  for (uint8_t b : t->fg_info.modify) EXPECT_EQ(b, 0);
  EXPECT_EQ(t->fg_info.finger_area, 0);
  EXPECT_EQ(t->fg_info.fp_ptr, 0u);
  EXPECT_TRUE(TemplateInvariants(t.get()));
  EXPECT_EQ(gainVersionNo(t.get()), t->fg_info.modify);
  EXPECT_EQ(gainRevampInfo(t.get()), t->fg_info.modify);
  EXPECT_EQ(gainMosaicImg(t.get()), nullptr);
  fingerTemplateDetails* raw = t.release();
  freeTemplate(&raw);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(GR_heapStats().liveBlocks, before);
}

TEST(TemplateModel, CreateWithoutMemory) {
  qtest::HeapFailure fail(1);
  EXPECT_EQ(createTemplate(), nullptr);
}

TEST(TemplateModel, DeleteFeature) {
  gTemplate* none = nullptr;
  EXPECT_EQ(deleteFeature(&none), 1);
  EXPECT_EQ(deleteFeature(nullptr), 1);
  const size_t before = GR_heapStats().liveBlocks;
  gTemplate* p = BarePatch(0);
  EXPECT_EQ(deleteFeature(&p), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(GR_heapStats().liveBlocks, before);
}

TEST(TemplateModel, DeleteFingerOnThreePatches) {
  Template t = NewTemplate();
  Append(t.get(), {});
  Append(t.get(), {{0, -10, 0}});
  Append(t.get(), {{1, 5, 5}});
  ASSERT_TRUE(TemplateInvariants(t.get()));
  EXPECT_EQ(t->g_gAffineMatrixNum, 1u + 3u * 2u / 2u);
  const int32_t removedIdx = t->g_fpTemplate[2]->idx;
  const size_t before = GR_heapStats().liveBlocks;
  const size_t owned = qtest::OwnedBlocks(t.get());
  EXPECT_EQ(deleteFinger(t.get()), 1);
  EXPECT_EQ(t->g_fpTemplateNum, 2u);
  EXPECT_EQ(t->g_gAffineMatrixNum, uint32_t(removedIdx));
  EXPECT_EQ(t->g_fpTemplate[2], nullptr);
  EXPECT_EQ(t->g_gAffineMatrix[2], nullptr);
  EXPECT_TRUE(TemplateInvariants(t.get()));
  // Rebuilt from the one relation left: patch 1 lies 10 pixels left of
  // the start patch, so the mosaic grew by two bytes on the left.
  const gIpImage* m = t->sticth_info.stitch_im;
  EXPECT_EQ(m->cols, 14);
  EXPECT_EQ(t->sticth_info.xoff, 16);
  EXPECT_EQ(t->sticth_info.yoff, 0);
  // Exactly the removed patch and row were released.
  EXPECT_EQ(before - GR_heapStats().liveBlocks, owned - qtest::OwnedBlocks(t.get()));
}

TEST(TemplateModel, DeleteFingerWithoutPatchesChangesNothing) {
  Template t = NewTemplate();
  const size_t before = GR_heapStats().liveBlocks;
  EXPECT_EQ(deleteFinger(t.get()), 1);
  EXPECT_EQ(t->g_fpTemplateNum, 0u);
  EXPECT_EQ(t->g_gAffineMatrixNum, 0u);
  EXPECT_EQ(t->sticth_info.stitch_im, nullptr);
  EXPECT_EQ(GR_heapStats().liveBlocks, before);
}

TEST(TemplateModel, DeleteFingerWhoseRebuildFailsKeepsTheMosaic) {
  Template t = NewTemplate();
  Append(t.get(), {});
  Append(t.get(), {{0, -10, 0}});
  const gIpImage* old = t->sticth_info.stitch_im;
  {
    qtest::HeapFailure fail(1);
    deleteFinger(t.get());
  }
  EXPECT_EQ(t->g_fpTemplateNum, 1u);
  EXPECT_EQ(t->sticth_info.stitch_im, old);
  EXPECT_TRUE(TemplateInvariants(t.get()));
}

TEST(TemplateModel, CopyfeatueDataCopiesWhatItLists) {
  qtest::Patch src(BarePatch(7));
  src->bw_ims->data[5] = 0x5A;
  src->keyPointNum = 3;
  src->keyPoint[2].dx = 0x1234;
  src->keyPoint[179].ori = 77;
  src->zeroIdx = 2;
  src->add_pixels = 11;
  src->GainQualityTotal = 12;
  src->is_stitch = 1;
  src->recognize_freq = 13;
  src->relative_id = 14;
  src->replace_freq = 15;
  src->type = 2;
  src->originImgQuality = 99;
  src->originImgValidArea = 98;
  qtest::Patch dst = qtest::EmptyPatch();
  ASSERT_TRUE(CopyfeatueData(src.get(), dst.get()));
  ASSERT_NE(dst->bw_ims, nullptr);
  EXPECT_NE(dst->bw_ims, src->bw_ims);
  EXPECT_EQ(memcmp(dst->bw_ims->data, src->bw_ims->data, 1152), 0);
  EXPECT_EQ(memcmp(dst->keyPoint, src->keyPoint, sizeof src->keyPoint), 0);
  EXPECT_EQ(dst->keyPointNum, 3);
  EXPECT_EQ(dst->zeroIdx, 2);
  EXPECT_EQ(dst->idx, 7);
  EXPECT_EQ(dst->add_pixels, 11);
  EXPECT_EQ(dst->GainQualityTotal, 12);
  EXPECT_EQ(dst->is_stitch, 1);
  EXPECT_EQ(dst->recognize_freq, 13);
  EXPECT_EQ(dst->relative_id, 14);
  EXPECT_EQ(dst->replace_freq, 15);
  EXPECT_EQ(dst->type, 2);
  EXPECT_EQ(dst->originImgQuality, 0);
  EXPECT_EQ(dst->originImgValidArea, 0);
  qtest::Patch spare = qtest::EmptyPatch();
  qtest::HeapFailure fail(1);
  EXPECT_FALSE(CopyfeatueData(src.get(), spare.get()));
  EXPECT_EQ(spare->bw_ims, nullptr);
}

TEST(TemplateModel, FeatureLength) {
  struct Case {
    int cols, rows, len;
  };
  for (const Case c : {Case{96, 96, 96 * 12 + 12320}, Case{90, 96, 96 * 12 + 12320},
                       Case{97, 96, 96 * 13 + 12320}, Case{8, 1, 12321}}) {
    Plane m(mallocMatData(c.cols, c.rows, 1));
    EXPECT_EQ(gainFeaLen(m.get()), c.len) << c.cols << " x " << c.rows;
  }
}

TEST(TemplateModel, ReSortOfTheVisitingOrder) {
  struct Case {
    const char* what;
    std::vector<int32_t> counts, ranks, order;
  };
  const Case cases[] = {
      {"{3, 5, 5}: the first 5 has rank 1, below the count", {3, 5, 5}, {0, 1, 2}, {2, 1, 0}},
      {"{3, 5, 5}: the first 5 has rank 7, not below", {3, 5, 5}, {0, 7, 2}, {1, 2, 0}},
      {"equal counts 2: each rank below 2 gives way", {2, 2, 2}, {0, 1, 2}, {2, 0, 1}},
      {"equal counts 0: no rank is below 0", {0, 0, 0}, {0, 1, 2}, {0, 1, 2}},
      {"falling counts stay", {9, 4, 1}, {0, 1, 2}, {0, 1, 2}},
      {"one patch", {4}, {0}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Template t = NewTemplate();
    for (size_t i = 0; i < c.counts.size(); ++i) Append(t.get(), {});
    for (size_t i = 0; i < c.counts.size(); ++i) {
      t->g_fpTemplate[i]->recognize_freq = c.counts[i];
      t->g_fpTemplate[i]->relative_id = c.ranks[i];
    }
    regSortResort(t.get());
    for (size_t i = 0; i < c.order.size(); ++i) EXPECT_EQ(t->fg_info.regSort[i], c.order[i]) << i;
    EXPECT_TRUE(TemplateInvariants(t.get()));
  }
}

TEST(TemplateModel, PairLookupUsesTheLargerRow) {
  Template t = NewTemplate();
  Append(t.get(), {});
  Append(t.get(), {{0, 1, 0}});
  Append(t.get(), {{1, 2, 0}});
  EXPECT_EQ(PairTransform(t.get(), 2, 1), t->g_gAffineMatrix[t->g_fpTemplate[2]->idx + 1]);
  EXPECT_EQ(PairTransform(t.get(), 1, 2), PairTransform(t.get(), 2, 1));
  EXPECT_EQ(PairTransform(t.get(), 1, 0), t->g_gAffineMatrix[1]);
  EXPECT_EQ(PairMatrix(t.get(), 2, 0), nullptr);
  EXPECT_EQ(PairTransform(t.get(), 1, 1), nullptr);
  EXPECT_EQ(PairTransform(t.get(), 3, 0), nullptr);
  EXPECT_EQ(PairTransform(t.get(), -1, 0), nullptr);
}

// --- Mosaic -------------------------------------------------------------

TEST(Mosaic, IdentityPlacementAddsNothing) {
  int32_t xoff = 0, yoff = 0, added = -5;
  Plane id = Translation(0, 0);
  Plane m(imgMosaicBw(quillonFootprint(), quillonFullMosaic(), id.get(), &xoff, &yoff, &added));
  EXPECT_EQ(added, 0);
  EXPECT_EQ(xoff, 0);
  EXPECT_EQ(yoff, 0);
  EXPECT_EQ(m->cols, 12);
  EXPECT_EQ(m->rows, 96);
  EXPECT_EQ(statisticValidArea_bw(m.get()), 9216);
}

TEST(Mosaic, TenPixelsLeftGrowsByTwoBytes) {
  int32_t xoff = 0, yoff = 0, added = 0;
  Plane left = Translation(-10, 0);
  Plane m(imgMosaicBw(quillonFootprint(), quillonFullMosaic(), left.get(), &xoff, &yoff, &added));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->cols, 14) << "two bytes of growth";
  EXPECT_EQ(m->rows, 96);
  EXPECT_EQ(xoff, 16);
  EXPECT_EQ(yoff, 0);
  // The old coverage now starts at column 16, the new one (95 columns, the
  // corners' box has no + 1) at column 6 and covers rows 0..94.
  for (int y : {0, 50, 94, 95})
    for (int x = 0; x < 112; ++x) {
      const bool old = x >= 16;
      const bool fresh = x >= 6 && x <= 100 && y <= 94;
      EXPECT_EQ(Bit(m.get(), x, y), old || fresh) << x << ", " << y;
    }
  EXPECT_EQ(added, 10 * 95);
}

TEST(Mosaic, PlacementsPastTheLimitsChangeNothing) {
  struct Case {
    const char* what;
    int32_t m[9];
  };
  const Case cases[] = {
      {"505 columns to the right", {256, 0, 505 * 256, 0, 256, 0, 0, 0, 1}},
      {"705 rows down", {256, 0, 0, 0, 256, 705 * 256, 0, 0, 1}},
      {"520 columns to the left", {256, 0, -520 * 256, 0, 256, 0, 0, 0, 1}},
      {"720 rows up", {256, 0, 0, 0, 256, -720 * 256, 0, 0, 1}},
      {"scaled eight times", {2048, 0, 0, 0, 2048, 0, 0, 0, 1}},
      {"a damaged transform far away", {256, 0, 0x7FFFFF00, 0, 256, -0x7FFFFF00, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plane t(mallocMatData(3, 3, 4));
    memcpy(t->data, c.m, sizeof c.m);
    gIpImage* full = quillonFullMosaic();
    int32_t xoff = 3, yoff = 4, added = -5;
    const size_t mallocs = GR_heapStats().mallocs;
    Plane m(imgMosaicBw(quillonFootprint(), full, t.get(), &xoff, &yoff, &added));
    EXPECT_EQ(GR_heapStats().mallocs, mallocs) << "nothing made before the limits are tested";
    EXPECT_EQ(m.get(), full);
    EXPECT_EQ(added, 0);
    EXPECT_EQ(xoff, 3);
    EXPECT_EQ(yoff, 4);
    EXPECT_EQ(statisticValidArea_bw(m.get()), 9216);

    int32_t x2 = 3, y2 = 4, a2 = -5;
    gIpImage* fp = const_cast<gIpImage*>(quillonFootprint());
    EXPECT_EQ(imgMosaic2(quillonFootprint(), fp, t.get(), &x2, &y2, &a2), fp);
    EXPECT_EQ(GR_heapStats().mallocs, mallocs);
    EXPECT_EQ(a2, 0);
    EXPECT_EQ(x2, 3);
    EXPECT_EQ(y2, 4);
  }
}

TEST(Mosaic, GrowsUpToTheLimits) {
  // 504 columns to the right: the union is 504 + 95 = 599 pixels, 75 bytes.
  Plane t = Translation(504, 0);
  int32_t xoff = 0, yoff = 0, added = 0;
  Plane m(imgMosaicBw(quillonFootprint(), quillonFullMosaic(), t.get(), &xoff, &yoff, &added));
  EXPECT_EQ(m->cols, 75);
  EXPECT_EQ(added, 95 * 95);
}

TEST(Mosaic, MeasureLeavesItsMosaicUnchanged) {
  struct Case {
    int32_t dx, dy, added, xoff, yoff;
  };
  // A 95 x 95 warped footprint against the 96 x 96 one.
  for (const Case c : {Case{20, 30, 9025 - 76 * 66, 0, 0}, Case{-20, -30, 9025 - 75 * 65, 20, 30},
                       Case{0, 0, 0, 0, 0}, Case{200, 0, 9025, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.dx) + ", " + std::to_string(c.dy));
    Plane fp(mallocMatData(96, 96, 1));
    memset(fp->data, 1, 9216);
    Plane t = Translation(c.dx, c.dy);
    int32_t xoff = 0, yoff = 0, added = -5;
    EXPECT_EQ(imgMosaic2(quillonFootprint(), fp.get(), t.get(), &xoff, &yoff, &added), fp.get());
    EXPECT_EQ(added, c.added);
    EXPECT_EQ(xoff, c.xoff);
    EXPECT_EQ(yoff, c.yoff);
    EXPECT_EQ(fp->cols, 96);
    EXPECT_EQ(statisticValidArea(fp.get()), 9216);
    for (int i = 0; i < 9216; ++i) ASSERT_EQ(fp->data[i], 1);
  }
}

TEST(Mosaic, ShortageHandsTheMosaicBack) {
  Plane t = Translation(30, 0);
  const int total = qtest::ForEachAllocationFailure(
      [&] {
        gIpImage* full = quillonFullMosaic();
        if (!full) return false;
        int32_t xoff = 0, yoff = 0, added = 0;
        gIpImage* m = imgMosaicBw(quillonFootprint(), full, t.get(), &xoff, &yoff, &added);
        const bool ok = added >= 0;
        if (!ok) {
          EXPECT_EQ(m, full);
          EXPECT_EQ(added, -1);
          EXPECT_EQ(xoff, 0);
          EXPECT_EQ(statisticValidArea_bw(m), 9216);
        }
        freeMatData(m);
        return ok;
      });
  EXPECT_GT(total, 2);
}

TEST(Mosaic, Counters) {
  Plane m(mallocMatData(3, 2, 1));
  const uint8_t px[6] = {0, 1, 0xFF, 0, 0x80, 3};
  memcpy(m->data, px, 6);
  EXPECT_EQ(statisticValidArea(m.get()), 4);
  EXPECT_EQ(statisticValidArea_bw(m.get()), 1 + 8 + 1 + 2);
}

TEST(Mosaic, StartWithoutTransformsRebuildsThePlainFootprint) {
  Template t = NewTemplate();
  Append(t.get(), {});
  Append(t.get(), {});
  // A mosaic left bigger by earlier placements.
  int32_t xoff = 0, yoff = 0, added = 0;
  Plane far = Translation(-40, -40);
  t->sticth_info.stitch_im =
      imgMosaicBw(quillonFootprint(), t->sticth_info.stitch_im, far.get(), &xoff, &yoff, &added);
  t->sticth_info.xoff = xoff;
  t->sticth_info.yoff = yoff;
  ASSERT_GT(t->sticth_info.stitch_im->cols, 12);
  ASSERT_TRUE(NewgainMosaicImgCellPhone(t.get()));
  const gIpImage* m = t->sticth_info.stitch_im;
  EXPECT_EQ(m->cols, 12);
  EXPECT_EQ(m->rows, 96);
  EXPECT_EQ(statisticValidArea_bw(m), 9216);
  EXPECT_EQ(t->sticth_info.xoff, 0);
  EXPECT_EQ(t->sticth_info.yoff, 0);
  EXPECT_TRUE(TemplateInvariants(t.get()));
}

TEST(Mosaic, RebuildEqualsTheIncrementalMosaicOfDirectRelations) {
  // Patches 1..3 related straight to the start patch 0.
  const Rel rels[] = {{0, -10, 4}, {0, 30, -20}, {0, 12, 40}};
  Template t = NewTemplate();
  Append(t.get(), {});
  int32_t xoff = 0, yoff = 0;
  gIpImage* inc = quillonFullMosaic();
  for (const Rel& r : rels) {
    Append(t.get(), {r});
    Plane m = Translation(r.dx, r.dy);
    int32_t added = 0;
    inc = imgMosaicBw(quillonFootprint(), inc, m.get(), &xoff, &yoff, &added);
    EXPECT_GT(added, 0);
  }
  Plane incremental(inc);
  ASSERT_TRUE(NewgainMosaicImgCellPhone(t.get()));
  const gIpImage* m = t->sticth_info.stitch_im;
  EXPECT_EQ(m->cols, incremental->cols);
  EXPECT_EQ(m->rows, incremental->rows);
  EXPECT_EQ(t->sticth_info.xoff, xoff);
  EXPECT_EQ(t->sticth_info.yoff, yoff);
  ASSERT_EQ(m->dataSize, incremental->dataSize);
  EXPECT_EQ(memcmp(m->data, incremental->data, size_t(m->dataSize)), 0);
  EXPECT_TRUE(TemplateInvariants(t.get()));
}

TEST(Mosaic, RebuildCarriesPatchesBelowTheStartThroughTheInverse) {
  Template t = NewTemplate();
  Append(t.get(), {});
  Append(t.get(), {{0, -10, 0}});  // T(1, 0): patch 0 lies 10 columns right of patch 1
  t->sticth_info.start_id = 1;
  ASSERT_TRUE(NewgainMosaicImgCellPhone(t.get()));
  const gIpImage* m = t->sticth_info.stitch_im;
  EXPECT_EQ(t->sticth_info.xoff, 0);
  EXPECT_EQ(m->cols, 14);  // 10 + 95 = 105 columns
  EXPECT_EQ(statisticValidArea_bw(m), 9216 + 9 * 95);
  EXPECT_TRUE(Bit(m, 104, 0));
  EXPECT_FALSE(Bit(m, 105, 0));
}

TEST(Mosaic, RebuildShortageLeavesTheTemplate) {
  Template t = NewTemplate();
  Append(t.get(), {});
  Append(t.get(), {{0, -10, 0}});
  Append(t.get(), {{0, 20, 0}});
  const gIpImage* before = nullptr;
  int32_t xoff = 0, yoff = 0;
  qtest::ForEachAllocationFailure(
      [&] {
        before = t->sticth_info.stitch_im;
        xoff = t->sticth_info.xoff;
        yoff = t->sticth_info.yoff;
        return NewgainMosaicImgCellPhone(t.get());
      },
      [&] {
        EXPECT_EQ(t->sticth_info.stitch_im, before);
        EXPECT_EQ(t->sticth_info.xoff, xoff);
        EXPECT_EQ(t->sticth_info.yoff, yoff);
        EXPECT_TRUE(TemplateInvariants(t.get()));
      });
}

}  // namespace
