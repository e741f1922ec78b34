// Registration: windows of one real impression walked in steps, removal of
// captures that overlap too much, the stitching rules at 5 inliers on
// hand-made keypoint sets, the refusals, and shortages of memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quillon_likeness.h"
#include "quillon_register.h"
#include "quillon_result.h"
#include "quillon_template.h"
#include "quillon_template_support.h"
#include "quillon_test_support.h"

namespace {

using qtest::NewTemplate;
using qtest::Patch;
using qtest::Plane;
using qtest::Register;
using qtest::Template;
using qtest::TemplateInvariants;

constexpr const char* kOptical = "fvc2002/DB1_B/102_2.pgm";
constexpr const char* kCapacitive = "fvc2002/DB3_B/101_1.pgm";

const fp_test::Pgm& Print(const char* rel) {
  static std::map<std::string, fp_test::Pgm> cache;
  auto it = cache.find(rel);
  if (it == cache.end()) it = cache.emplace(rel, qtest::StretchedPrint(rel)).first;
  return it->second;
}

int32_t* Elems(gIpImage* m) { return reinterpret_cast<int32_t*>(m->data); }

TEST(Registration, OverlapPercent) {
  struct Case {
    int32_t added, overlap;
  };
  for (const Case c : {Case{0, 100}, Case{4608, 51}, Case{2280, 76}, Case{9216, 1}, Case{9217, 0},
                       Case{92, 100}, Case{93, 99}})
    EXPECT_EQ(quillonOverlapPercent(c.added), c.overlap) << c.added;
}

// Five captures 24 pixels apart in one direction: each is stitched onto
// its predecessor, the mosaic grows by the steps and the start patch's
// origin moves with growth to the left or up.
TEST(Registration, WalkInTwentyFourPixelSteps) {
  const fp_test::Pgm& print = Print(kOptical);
  ASSERT_FALSE(print.empty());
  struct Case {
    const char* what;
    int dx, dy;
  };
  for (const Case c : {Case{"right", 24, 0}, Case{"left", -24, 0}, Case{"down", 0, 24},
                       Case{"up", 0, -24}, Case{"down right", 24, 24}}) {
    SCOPED_TRACE(c.what);
    Template t = NewTemplate();
    const int top = print.rows / 2 - 48 - 2 * c.dy, left = print.cols / 2 - 48 - 2 * c.dx;
    for (int k = 0; k < 5; ++k) {
      Patch p = qtest::WindowPatch(print, top + k * c.dy, left + k * c.dx);
      ASSERT_NE(p, nullptr);
      const qtest::Step s = Register(t.get(), p.get());
      EXPECT_EQ(s.update, 1) << "capture " << k;
      if (k > 0) {
        EXPECT_GE(s.overlap, c.dx && c.dy ? 50 : 70) << "capture " << k;
        EXPECT_LE(s.overlap, 80) << "capture " << k;
      }
      ASSERT_TRUE(TemplateInvariants(t.get()));
    }
    ASSERT_EQ(t->g_fpTemplateNum, 5u);
    EXPECT_EQ(t->g_gAffineMatrixNum, 1u + 5u * 4u / 2u);
    EXPECT_EQ(t->sticth_info.is_start, 1);
    EXPECT_EQ(t->sticth_info.start_id, 0);
    const gIpImage* m = t->sticth_info.stitch_im;
    // Four steps of 24 beyond the first footprint, within a few pixels.
    const int wide = 96 + 4 * std::abs(c.dx), tall = 96 + 4 * std::abs(c.dy);
    EXPECT_NEAR(m->cols * 8, wide, 8);
    EXPECT_NEAR(m->rows, tall, 3);
    EXPECT_NEAR(t->sticth_info.xoff, c.dx < 0 ? 96 : 0, 8);
    EXPECT_NEAR(t->sticth_info.yoff, c.dy < 0 ? 96 : 0, 3);
    for (int k = 0; k < 5; ++k) {
      const gTemplate* p = t->g_fpTemplate[k];
      EXPECT_EQ(p->is_stitch, 1) << k;
      EXPECT_EQ(p->relative_id, k);
      EXPECT_EQ(p->type, 0);
      EXPECT_EQ(t->fg_info.regSort[k], k);
      if (k == 0) continue;
      gAffineMatrix* prev = PairTransform(t.get(), k, k - 1);
      ASSERT_NE(prev->tranm, nullptr);
      EXPECT_GT(prev->inlinersnum, 5);
      // New-capture pixel (x, y) is the predecessor's (x + dx, y + dy).
      EXPECT_NEAR(Elems(prev->tranm)[2], c.dx * 256, 256) << k;
      EXPECT_NEAR(Elems(prev->tranm)[5], c.dy * 256, 256) << k;
      if (k >= 2) {
        gAffineMatrix* start = PairTransform(t.get(), k, 0);
        ASSERT_NE(start->tranm, nullptr) << "the chained transform to the start patch";
        EXPECT_EQ(start->inlinersnum, 0);
        EXPECT_NEAR(Elems(start->tranm)[2], k * c.dx * 256, 4 * 256);
        EXPECT_NEAR(Elems(start->tranm)[5], k * c.dy * 256, 4 * 256);
      }
      for (int j = 1; j + 1 < k; ++j) EXPECT_EQ(PairMatrix(t.get(), k, j), nullptr) << k << "," << j;
    }
  }
}

// Windows of the capacitive print binarise too sparsely to agree in their
// pixels: the captures are related but never stitched, and every row is
// empty except towards the previous capture.
TEST(Registration, RelatedButUnstitchedCaptures) {
  const fp_test::Pgm& print = Print(kCapacitive);
  ASSERT_FALSE(print.empty());
  Template t = NewTemplate();
  const int k = 5;
  for (int i = 0; i < k; ++i) {
    Patch p = qtest::WindowPatch(print, 100, 54 + 24 * i);
    const qtest::Step s = Register(t.get(), p.get());
    EXPECT_EQ(s.update, 1);
    EXPECT_EQ(s.overlap, 0) << "not measured";
    ASSERT_TRUE(TemplateInvariants(t.get()));
  }
  ASSERT_EQ(t->g_fpTemplateNum, uint32_t(k));
  EXPECT_EQ(t->g_gAffineMatrixNum, uint32_t(1 + k * (k - 1) / 2));
  EXPECT_EQ(t->sticth_info.is_start, 0);
  // The start moves to each matched predecessor though stitching never
  // begins.
  EXPECT_EQ(t->sticth_info.start_id, k - 2);
  for (int i = 1; i < k; ++i) {
    EXPECT_EQ(t->g_fpTemplate[i]->is_stitch, 0);
    EXPECT_EQ(t->g_fpTemplate[i]->add_pixels, 9216) << "likeness at or below 150: nothing measured";
    for (int j = 0; j < i; ++j)
      EXPECT_EQ(PairMatrix(t.get(), i, j) != nullptr, j == i - 1) << i << "," << j;
  }
}

TEST(Registration, IdenticalConsecutiveCapturesAreRemoved) {
  const fp_test::Pgm& print = Print(kOptical);
  Patch a = qtest::WindowPatch(print, 140, 146);
  ASSERT_NE(a, nullptr);
  for (int32_t thre : {80, 99, 100}) {
    SCOPED_TRACE("threshold " + std::to_string(thre));
    Template t = NewTemplate();
    EXPECT_EQ(Register(t.get(), a.get(), thre).update, 1);
    const qtest::Step s = Register(t.get(), a.get(), thre);
    EXPECT_EQ(s.overlap, 100);
    ASSERT_TRUE(TemplateInvariants(t.get()));
    // Stitching began either way: the first capture is the start patch.
    EXPECT_EQ(t->sticth_info.is_start, 1);
    EXPECT_EQ(t->sticth_info.start_id, 0);
    EXPECT_EQ(t->g_fpTemplate[0]->is_stitch, 1);
    EXPECT_EQ(statisticValidArea_bw(t->sticth_info.stitch_im), 9216);
    if (thre < 100) {
      EXPECT_EQ(s.update, 0);
      EXPECT_EQ(t->g_fpTemplateNum, 1u);
      EXPECT_EQ(t->g_gAffineMatrixNum, 1u);
      // The order reset for two patches stays behind the removal.
      EXPECT_EQ(t->fg_info.regSort[0], 0);
      EXPECT_EQ(t->fg_info.regSort[1], 1);
      EXPECT_EQ(t->fg_info.regSort[2], -1);
    } else {
      EXPECT_EQ(s.update, 1);
      EXPECT_EQ(t->g_fpTemplateNum, 2u);
      EXPECT_EQ(t->g_fpTemplate[1]->add_pixels, 0);
    }
  }
}

// Hand-made keypoint sets: `shared` keypoints that a capture has in common
// with another (same descriptor, positions moved by the capture's offset)
// and distractors with descriptors of their own.
gCruxPoint Key(std::mt19937& rng, int32_t x, int32_t y) {
  gCruxPoint k{};
  k.dx = int16_t(x * 256);
  k.dy = int16_t(y * 256);
  k.ori = int16_t(rng() % 25736) - 12868;
  for (int w = 0; w < 6; ++w) k.quillonCast_des[w] = int32_t(rng());
  return k;
}

void Distract(gTemplate* p, std::mt19937& rng, int n) {
  for (int i = 0; i < n && p->keyPointNum < 180; ++i)
    p->keyPoint[p->keyPointNum++] = Key(rng, int32_t(rng() % 90) + 3, int32_t(rng() % 90) + 3);
}

// A made-up strip of finger: a random bit pattern of 30 % ones 160 columns
// wide, and keypoints in it.  A capture at column offset o sees columns
// o .. o + 95, so captures at 0, 24 and 48 are related by 24-column shifts
// whose pixels agree exactly.  Keypoints of group 1 (columns 30..47) are
// seen by the captures at 0 and 24 only, those of group 2 (columns
// 100..118) by the captures at 24 and 48 only.
struct Strip {
  std::vector<uint8_t> world, other;  // 160 x 96 pixels, 0 or 1
  std::vector<gCruxPoint> group1, group2;
  explicit Strip(int n1, int n2) : world(160 * 96), other(160 * 96) {
    std::mt19937 rng(11);
    for (auto& v : world) v = rng() % 10 < 3;
    for (auto& v : other) v = rng() % 10 < 3;
    for (int i = 0; i < n1; ++i) group1.push_back(Key(rng, 30 + 3 * i, 8 + (37 * i) % 80));
    for (int i = 0; i < n2; ++i) group2.push_back(Key(rng, 100 + 3 * i, 85 - (29 * i) % 78));
  }
  // The capture at offset o; rows from `agree` on come from the other
  // pattern, so that its pixels disagree there.
  Patch Capture(int o, uint32_t seed, int agree = 96) const {
    Patch p = qtest::EmptyPatch();
    p->bw_ims = mallocMatData(12, 96, 1);
    memset(p->bw_ims->data, 0, 1152);
    for (int y = 0; y < 96; ++y)
      for (int x = 0; x < 96; ++x)
        if ((y < agree ? world : other)[y * 160 + o + x])
          p->bw_ims->data[y * 12 + x / 8] |= uint8_t(1 << (x % 8));
    for (const auto* g : {&group1, &group2})
      for (gCruxPoint k : *g) {
        const int x = k.dx >> 8;
        if (x < o || x > o + 95) continue;
        k.dx = int16_t(k.dx - o * 256);
        p->keyPoint[p->keyPointNum++] = k;
      }
    std::mt19937 rng(seed);
    Distract(p.get(), rng, 10);
    return p;
  }
};

TEST(Registration, HalfANewFootprint) {
  // 49 columns further: the corners' box has no + 1, so 48 x 95 = 4560
  // new pixels, overlap 100 - 456000 / 9217 = 100 - 49 = 51.
  {
    SCOPED_TRACE("two real windows");
    const fp_test::Pgm& print = Print(kOptical);
    Template t = NewTemplate();
    Patch a = qtest::WindowPatch(print, 140, 120);
    Patch b = qtest::WindowPatch(print, 140, 169);
    ASSERT_EQ(Register(t.get(), a.get()).update, 1);
    const qtest::Step s = Register(t.get(), b.get());
    EXPECT_EQ(s.update, 1);
    EXPECT_NEAR(s.overlap, 51, 2);
    EXPECT_EQ(s.overlap, quillonOverlapPercent(t->g_fpTemplate[1]->add_pixels));
    EXPECT_TRUE(TemplateInvariants(t.get()));
  }
  {
    SCOPED_TRACE("a made-up strip, exactly 49 columns");
    Strip strip(0, 0);
    std::mt19937 rng(4);
    for (int i = 0; i < 8; ++i) strip.group1.push_back(Key(rng, 52 + 5 * i, 6 + (41 * i) % 84));
    Patch a = strip.Capture(0, 1), b = strip.Capture(49, 2);
    Template t = NewTemplate();
    ASSERT_EQ(Register(t.get(), a.get()).update, 1);
    const qtest::Step s = Register(t.get(), b.get());
    EXPECT_EQ(s.update, 1);
    EXPECT_EQ(PairTransform(t.get(), 1, 0)->inlinersnum, 8);
    EXPECT_EQ(t->g_fpTemplate[1]->is_stitch, 1);
    EXPECT_EQ(t->g_fpTemplate[1]->add_pixels, 4560);
    EXPECT_EQ(s.overlap, 51);
    EXPECT_TRUE(TemplateInvariants(t.get()));
  }
}

TEST(Registration, FiveInliersStitchOnlyOntoAStitchedPredecessor) {
  struct Case {
    const char* what;
    bool stitchedPredecessor;
    int shared;
    bool agree;  // pixels in full agreement, else a likeness in 151..206
    bool stitched;
  };
  const Case cases[] = {
      {"5 inliers, stitched predecessor, likeness above 206", true, 5, true, true},
      {"5 inliers, stitched predecessor, likeness 151..206", true, 5, false, false},
      {"6 inliers, stitched predecessor, likeness 151..206", true, 6, false, true},
      {"5 inliers, stitching not begun", false, 5, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Strip strip(6, c.shared);
    Patch a = strip.Capture(0, 1), b = strip.Capture(24, 2);
    Template t = NewTemplate();
    if (c.stitchedPredecessor) {
      ASSERT_EQ(Register(t.get(), a.get()).update, 1);
    }
    ASSERT_EQ(Register(t.get(), b.get()).update, 1);
    const int32_t prev = int32_t(t->g_fpTemplateNum) - 1;
    ASSERT_EQ(t->g_fpTemplate[prev]->is_stitch, c.stitchedPredecessor ? 1 : 0);
    // The disagreeing capture takes as many agreeing rows as bring its
    // likeness above 150.
    Plane shift = qtest::Translation(24, 0);
    Patch cap;
    int32_t sim = 0;
    for (int agree = c.agree ? 96 : 0; agree <= 96; agree += 4) {
      cap = strip.Capture(48, 3, agree);
      sim = BinaryImg_Likeness(cap->bw_ims, b->bw_ims, shift.get());
      if (c.agree || sim > 150) break;
    }
    if (c.agree) {
      ASSERT_GT(sim, 206);
    } else {
      ASSERT_GT(sim, 150);
      ASSERT_LE(sim, 206);
    }
    const qtest::Step s = Register(t.get(), cap.get());
    ASSERT_TRUE(TemplateInvariants(t.get()));
    EXPECT_EQ(s.update, 1);
    ASSERT_EQ(t->g_fpTemplateNum, uint32_t(prev + 2));
    const gTemplate* p = t->g_fpTemplate[prev + 1];
    gAffineMatrix* e = PairTransform(t.get(), prev + 1, prev);
    EXPECT_EQ(p->is_stitch, c.stitched ? 1 : 0);
    if (c.stitched) {
      ASSERT_NE(e->tranm, nullptr);
      EXPECT_EQ(e->inlinersnum, c.shared);
      gIpImage* hs = PairMatrix(t.get(), prev + 1, 0);
      ASSERT_NE(hs, nullptr);
      EXPECT_EQ(Elems(hs)[2], 48 * 256) << "chained through the predecessor";
      EXPECT_EQ(p->add_pixels, 24 * 95);
      EXPECT_EQ(t->sticth_info.stitch_im->cols, 18) << "96 + 24 + 24 columns";
      EXPECT_EQ(s.overlap, c.shared > 5 ? quillonOverlapPercent(23 * 95) : 0)
          << "measured only for more than 5 inliers";
    } else if (c.stitchedPredecessor) {
      // Refused onto a stitched predecessor: the relation is emptied.
      EXPECT_EQ(e->tranm, nullptr);
      EXPECT_EQ(e->inlinersnum, 0);
      EXPECT_EQ(p->add_pixels, 0);
      EXPECT_EQ(s.overlap, 0);
    } else {
      // Stitching needs more than 5 inliers to begin; the pixels agree, so
      // the new area is measured against the predecessor.
      ASSERT_NE(e->tranm, nullptr);
      EXPECT_EQ(e->inlinersnum, 5);
      EXPECT_EQ(t->sticth_info.is_start, 0);
      EXPECT_EQ(p->add_pixels, 23 * 95);
      EXPECT_EQ(s.overlap, quillonOverlapPercent(23 * 95));
    }
  }
}

Patch HandCapture(int n, uint32_t seed) {
  Patch p = qtest::EmptyPatch();
  p->bw_ims = mallocMatData(12, 96, 1);
  memset(p->bw_ims->data, 0, 1152);
  std::mt19937 rng(seed);
  Distract(p.get(), rng, n);
  return p;
}

TEST(Registration, CapturesOfFewerThanFiveKeypointsAreRefused) {
  Template t = NewTemplate();
  Patch four = HandCapture(4, 1);
  const qtest::Step s = Register(t.get(), four.get(), 80, 61);
  EXPECT_EQ(s.update, 0);
  EXPECT_EQ(four->GainQualityTotal, 61) << "the quality is copied first";
  EXPECT_EQ(t->g_fpTemplateNum, 0u);
  EXPECT_EQ(t->sticth_info.stitch_im, nullptr);
  Patch five = HandCapture(5, 2);
  EXPECT_EQ(Register(t.get(), five.get()).update, 1);
  ASSERT_EQ(t->g_fpTemplateNum, 1u);
  const gTemplate* p0 = t->g_fpTemplate[0];
  EXPECT_EQ(p0->add_pixels, 9216);
  EXPECT_EQ(p0->GainQualityTotal, 60);
  EXPECT_EQ(p0->idx, 0);
  EXPECT_EQ(t->g_gAffineMatrixNum, 1u);
  EXPECT_EQ(t->g_gAffineMatrix[0]->tranm, nullptr);
  EXPECT_EQ(statisticValidArea_bw(t->sticth_info.stitch_im), 9216);
  EXPECT_EQ(t->fg_info.regSort[0], 0);
  for (int i = 1; i < 30; ++i) EXPECT_EQ(t->fg_info.regSort[i], -1);
  const uint64_t before = qtest::TemplateDigest(t.get());
  EXPECT_EQ(Register(t.get(), four.get()).update, 0);
  EXPECT_EQ(qtest::TemplateDigest(t.get()), before);
  EXPECT_TRUE(TemplateInvariants(t.get()));
}

TEST(Registration, UnrelatedCapturesAndAFullTemplate) {
  Template t = NewTemplate();
  for (int i = 0; i < 30; ++i) {
    Patch p = HandCapture(6, 100 + i);
    int32_t update = -1, overlap = 777;
    const int32_t q[2] = {60, 90};
    RegisterTemplate(p.get(), t.get(), q, &update, &overlap, 80);
    EXPECT_EQ(update, 1);
    EXPECT_EQ(overlap, 777) << "never measured";
  }
  ASSERT_TRUE(TemplateInvariants(t.get()));
  EXPECT_EQ(t->g_fpTemplateNum, 30u);
  EXPECT_EQ(t->g_gAffineMatrixNum, 436u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(t->fg_info.regSort[i], i);
  const uint64_t before = qtest::TemplateDigest(t.get());
  Patch extra = HandCapture(6, 999);
  const qtest::Step s = Register(t.get(), extra.get());
  EXPECT_EQ(s.update, 0) << "nothing was stored, so nothing is reported as taken";
  EXPECT_EQ(qtest::TemplateDigest(t.get()), before);
}

TEST(Registration, PairsWithoutAnAcceptableFitLeaveTheCaptureUnrelated) {
  // Six shared keypoints on one line: every triple is degenerate.
  std::mt19937 rng(5);
  Patch a = qtest::EmptyPatch();
  a->bw_ims = mallocMatData(12, 96, 1);
  memset(a->bw_ims->data, 0, 1152);
  for (int i = 0; i < 6; ++i) a->keyPoint[a->keyPointNum++] = Key(rng, 10 + 12 * i, 40);
  Patch b = qtest::EmptyPatch();
  b->bw_ims = mallocMatData(12, 96, 1);
  memset(b->bw_ims->data, 0, 1152);
  for (int i = 0; i < 6; ++i) {
    gCruxPoint k = a->keyPoint[i];
    k.dy = int16_t((30 + 7 * (i % 2)) * 256);
    b->keyPoint[b->keyPointNum++] = k;
  }
  Template t = NewTemplate();
  ASSERT_EQ(Register(t.get(), a.get()).update, 1);
  int32_t update = -1, overlap = 777;
  const int32_t q[2] = {60, 90};
  RegisterTemplate(b.get(), t.get(), q, &update, &overlap, 80);
  EXPECT_EQ(update, 1);
  EXPECT_EQ(overlap, 777);
  ASSERT_EQ(t->g_fpTemplateNum, 2u);
  EXPECT_EQ(PairMatrix(t.get(), 1, 0), nullptr);
  EXPECT_EQ(PairTransform(t.get(), 1, 0)->inlinersnum, 0);
  EXPECT_EQ(t->g_fpTemplate[1]->add_pixels, 9216);
  EXPECT_TRUE(TemplateInvariants(t.get()));
}

// Fails each allocation of one registration step in turn: the capture is
// reported as not taken, the template is as before and nothing leaked.
void EachShortage(const std::function<Template()>& before, gTemplate* capture, bool removed) {
  int runs = 0;
  for (int n = 1;; ++n) {
    Template t = before();
    ASSERT_NE(t, nullptr);
    const uint64_t digest = qtest::TemplateDigest(t.get());
    const size_t blocks = GR_heapStats().liveBlocks;
    const size_t owned = qtest::OwnedBlocks(t.get());
    int32_t update = -1, overlap = 0;
    const int32_t q[2] = {60, 90};
    int calls, r;
    {
      qtest::HeapFailure fail(n);
      r = RegisterTemplate(capture, t.get(), q, &update, &overlap, 80);
      calls = fail.calls();
    }
    ASSERT_TRUE(TemplateInvariants(t.get())) << "allocation " << n;
    EXPECT_EQ(GR_heapStats().liveBlocks - blocks + owned, qtest::OwnedBlocks(t.get()))
        << "allocation " << n;
    if (calls < n) {  // no allocation failed: the step ran whole
      EXPECT_EQ(r, 0);
      break;
    }
    ++runs;
    EXPECT_EQ(update, 0) << "allocation " << n;
    // The removal's rebuild of the mosaic may be what failed: the capture
    // is then refused for its overlap, with the old mosaic kept.
    if (!removed) {
      EXPECT_EQ(r, GR_NO_MEMORY) << "allocation " << n;
    }
    if (!removed) {
      EXPECT_EQ(qtest::TemplateDigest(t.get()), digest) << "allocation " << n;
    }
  }
  EXPECT_GT(runs, 2);
}

TEST(Registration, ShortagesLeaveTheTemplate) {
  const fp_test::Pgm& print = Print(kOptical);
  std::vector<Patch> walk;
  for (int k = 0; k < 3; ++k) walk.push_back(qtest::WindowPatch(print, 140, 110 + 24 * k));
  auto after = [&](int k) {
    return [&walk, k] {
      Template t = NewTemplate();
      for (int i = 0; i < k; ++i) Register(t.get(), walk[size_t(i)].get());
      return t;
    };
  };
  {
    SCOPED_TRACE("the first capture");
    EachShortage(after(0), walk[0].get(), false);
  }
  {
    SCOPED_TRACE("the capture that begins stitching");
    EachShortage(after(1), walk[1].get(), false);
  }
  {
    SCOPED_TRACE("a capture onto a stitched predecessor");
    EachShortage(after(2), walk[2].get(), false);
  }
  {
    SCOPED_TRACE("an identical capture, removed again");
    EachShortage(after(1), walk[0].get(), true);
  }
}

}  // namespace
