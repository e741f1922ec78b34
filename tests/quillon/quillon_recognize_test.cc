// Recognition: the acceptance rules as one table, the scoring of a patch on
// hand-made keypoint sets, the fallback re-scoring, the two variants and
// the movement measure, real prints enrolled and recognised, and shortages
// of memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quillon_learn.h"
#include "quillon_likeness.h"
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

// --- The rules ----------------------------------------------------------

RecAccumulators Acc(int32_t n, int32_t sumInl, int32_t maxInl, int32_t maxSim) {
  // The four arguments share one type, so a swapped pair would compile silently; the order is
  // patch count, summed inliers, largest inlier count, largest likeness.
  RecAccumulators a;
  a.n = n;
  a.sumInl = sumInl;
  a.maxInl = maxInl;
  a.maxSim = maxSim;
  return a;
}

// Selects which acceptance function Apply calls, so that rules with different signatures can share
// one table.
enum class Rule { kEarly, kAfterAll, kEvidence, kSingle, kNear, kRrec, kRrecSingle };

// One row of the table. A rule reads only the columns it needs: kEarly ignores n and sumInl, and
// the two confirmations look at maxSim alone, which is why such rows carry zeros elsewhere.
struct RuleCase {
  const char* what;
  Rule rule;
  RecVariant v;
  int32_t n, sumInl, inliers, maxSim;  // inliers: of the patch, or maxInl
  bool pass;
};

// Maps a row to the call it describes. The inliers column serves twice: it becomes maxInl in the
// accumulators, and it is also passed directly as the patch's own count to the early and
// near-match rules.
bool Apply(const RuleCase& c) {
  const RecAccumulators a = Acc(c.n, c.sumInl, c.inliers, c.maxSim);
  switch (c.rule) {
    case Rule::kEarly:
      return RecEarlyAccept(c.v, c.inliers, c.maxSim);
    case Rule::kAfterAll:
      return RecAcceptAfterAll(c.v, a);
    case Rule::kEvidence:
      return RecEvidencePasses(c.v, a);
    case Rule::kSingle:
      return RecSingleConfirmed(c.maxSim);
    case Rule::kNear:
      return RecNearMatch(a, c.inliers);
    case Rule::kRrec:
      return RrecAccept(a);
    case Rule::kRrecSingle:
      return RrecSingleConfirmed(c.maxSim);
  }
  // Reached only by a Rule value outside the enumerators; it gives the function a result on that
  // path too.
  return false;
}

// Pins each threshold from both sides, so moving one by a single step turns a row red. For plain
// recognition the early ladder is 11 inliers from 135, 10 from 216, 9 from 218 and 8 from 221,
// while 7 inliers are not enough even at 256.
TEST(RecognitionRules, OneTable) {
  // Short names keep the rows on one line. The variants differ at equal evidence: 9 inliers at 214
  // are an early accept for G but not for R or N, which need 218.
  constexpr RecVariant R = RecVariant::kRecognize, G = RecVariant::kRegister,
                       N = RecVariant::kNotMatch;
  // The evidence rows weigh the summed inliers against the number of patches. With two patches,
  // 221 asks for 5 x 2 = 10 and 216 to 220 ask for 6 x 2 = 12, so 11 inliers fail at 220 although
  // they would pass at 221. Below 216 even 99 inliers fail.
  const RuleCase cases[] = {
      // Early accept of RecognitionSample: each row at its boundary, and
      // one inlier below at the same likeness.
      {"11 inliers, 135", Rule::kEarly, R, 0, 0, 11, 135, true},
      {"11 inliers, 134", Rule::kEarly, R, 0, 0, 11, 134, false},
      {"10 inliers, 135", Rule::kEarly, R, 0, 0, 10, 135, false},
      {"10 inliers, 216", Rule::kEarly, R, 0, 0, 10, 216, true},
      {"10 inliers, 215", Rule::kEarly, R, 0, 0, 10, 215, false},
      {"9 inliers, 216", Rule::kEarly, R, 0, 0, 9, 216, false},
      {"9 inliers, 218", Rule::kEarly, R, 0, 0, 9, 218, true},
      {"9 inliers, 217", Rule::kEarly, R, 0, 0, 9, 217, false},
      {"8 inliers, 218", Rule::kEarly, R, 0, 0, 8, 218, false},
      {"8 inliers, 221", Rule::kEarly, R, 0, 0, 8, 221, true},
      {"8 inliers, 220", Rule::kEarly, R, 0, 0, 8, 220, false},
      {"7 inliers, 221", Rule::kEarly, R, 0, 0, 7, 221, false},
      {"7 inliers, 256", Rule::kEarly, R, 0, 0, 7, 256, false},
      // The duplicate check's column.
      {"reg: 10 inliers, any", Rule::kEarly, G, 0, 0, 10, 0, true},
      {"reg: 9 inliers, 214", Rule::kEarly, G, 0, 0, 9, 214, true},
      {"reg: 9 inliers, 213", Rule::kEarly, G, 0, 0, 9, 213, false},
      {"reg: 8 inliers, 219", Rule::kEarly, G, 0, 0, 8, 219, true},
      {"reg: 8 inliers, 218", Rule::kEarly, G, 0, 0, 8, 218, false},
      {"reg: 7 inliers, 256", Rule::kEarly, G, 0, 0, 7, 256, false},
      // The near-match variant's column.
      {"nm: 10 inliers, any", Rule::kEarly, N, 0, 0, 10, 0, true},
      {"nm: 9 inliers, 218", Rule::kEarly, N, 0, 0, 9, 218, true},
      {"nm: 9 inliers, 217", Rule::kEarly, N, 0, 0, 9, 217, false},
      {"nm: 8 inliers, 221", Rule::kEarly, N, 0, 0, 8, 221, true},
      {"nm: 8 inliers, 220", Rule::kEarly, N, 0, 0, 8, 220, false},
      // Accept after all patches (maxInl, maxSim).
      {"maxInl 8, 201", Rule::kAfterAll, R, 1, 8, 8, 201, true},
      {"maxInl 8, 200", Rule::kAfterAll, R, 1, 8, 8, 200, false},
      {"maxInl 7, 201", Rule::kAfterAll, R, 1, 7, 7, 201, false},
      {"maxInl 9, 191", Rule::kAfterAll, R, 1, 9, 9, 191, true},
      {"maxInl 9, 190", Rule::kAfterAll, R, 1, 9, 9, 190, false},
      {"maxInl 8, 191", Rule::kAfterAll, R, 1, 8, 8, 191, false},
      {"maxInl 10, 151", Rule::kAfterAll, R, 1, 10, 10, 151, true},
      {"maxInl 10, 150", Rule::kAfterAll, R, 1, 10, 10, 150, false},
      {"maxInl 9, 151", Rule::kAfterAll, R, 1, 9, 9, 151, false},
      {"reg: maxInl 8, 201", Rule::kAfterAll, G, 1, 8, 8, 201, true},
      {"reg: maxInl 9, 191", Rule::kAfterAll, G, 1, 9, 9, 191, false},
      {"reg: maxInl 10, 151", Rule::kAfterAll, G, 1, 10, 10, 151, false},
      {"nm: maxInl 8, 206", Rule::kAfterAll, N, 1, 8, 8, 206, true},
      {"nm: maxInl 8, 205", Rule::kAfterAll, N, 1, 8, 8, 205, false},
      {"nm: maxInl 10, 151", Rule::kAfterAll, N, 1, 10, 10, 151, false},
      // The evidence.
      {"two patches, 218, sumInl 12", Rule::kEvidence, R, 2, 12, 6, 218, true},
      {"two patches, 218, sumInl 11", Rule::kEvidence, R, 2, 11, 6, 218, false},
      {"two patches, 221, sumInl 10", Rule::kEvidence, R, 2, 10, 5, 221, true},
      {"two patches, 221, sumInl 9", Rule::kEvidence, R, 2, 9, 5, 221, false},
      {"two patches, 220, sumInl 11", Rule::kEvidence, R, 2, 11, 6, 220, false},
      {"two patches, 216, sumInl 12", Rule::kEvidence, R, 2, 12, 6, 216, true},
      {"two patches, 215, sumInl 99", Rule::kEvidence, R, 2, 99, 9, 215, false},
      {"no patch", Rule::kEvidence, R, 0, 0, 0, 0, false},
      {"reg: 211, sumInl 10", Rule::kEvidence, G, 2, 10, 5, 211, true},
      {"reg: 210, sumInl 12", Rule::kEvidence, G, 2, 12, 6, 210, true},
      {"reg: 210, sumInl 11", Rule::kEvidence, G, 2, 11, 6, 210, false},
      {"reg: 206, sumInl 12", Rule::kEvidence, G, 2, 12, 6, 206, true},
      {"reg: 205, sumInl 99", Rule::kEvidence, G, 2, 99, 9, 205, false},
      {"nm: 216, sumInl 10", Rule::kEvidence, N, 2, 10, 5, 216, true},
      {"nm: 215, sumInl 11", Rule::kEvidence, N, 2, 11, 6, 215, false},
      {"nm: 211, sumInl 12", Rule::kEvidence, N, 2, 12, 6, 211, true},
      {"nm: 210, sumInl 99", Rule::kEvidence, N, 2, 99, 9, 210, false},
      // One patch of 7 inliers and likeness 225: no early accept, no accept
      // after all, the evidence passes, the confirmation decides.
      {"single 7 at 225: early", Rule::kEarly, R, 1, 7, 7, 225, false},
      {"single 7 at 225: after all", Rule::kAfterAll, R, 1, 7, 7, 225, false},
      {"single 7 at 225: evidence", Rule::kEvidence, R, 1, 7, 7, 225, true},
      {"confirmation 201", Rule::kSingle, R, 0, 0, 0, 201, true},
      {"confirmation 200", Rule::kSingle, R, 0, 0, 0, 200, false},
      // The near-match flag.
      {"near: maxInl 8, 196", Rule::kNear, N, 1, 8, 8, 196, true},
      {"near: maxInl 8, 195", Rule::kNear, N, 1, 8, 8, 195, false},
      {"near: 211, sumInl 5n", Rule::kNear, N, 1, 5, 5, 211, true},
      {"near: 206, sumInl 6n", Rule::kNear, N, 1, 6, 6, 206, true},
      {"near: 206, sumInl 5n", Rule::kNear, N, 1, 5, 5, 206, false},
      {"near: 10 inliers", Rule::kNear, N, 1, 10, 10, 140, true},
      // The fallback re-scoring.
      {"rrec: 209, sumInl 6n", Rule::kRrec, R, 1, 6, 0, 209, true},
      {"rrec: 209, sumInl 5", Rule::kRrec, R, 1, 5, 0, 209, false},
      {"rrec: 209, sumInl 10 over 3", Rule::kRrec, R, 3, 10, 0, 209, true},
      {"rrec: 209, sumInl 9 over 2", Rule::kRrec, R, 2, 9, 0, 209, false},
      {"rrec: 208, sumInl 12 over 2", Rule::kRrec, R, 2, 12, 0, 208, false},
      {"rrec: 206, sumInl 7", Rule::kRrec, R, 1, 7, 0, 206, true},
      {"rrec: 206, sumInl 6", Rule::kRrec, R, 1, 6, 0, 206, false},
      {"rrec: 205, sumInl 99", Rule::kRrec, R, 1, 99, 0, 205, false},
      {"rrec: no patch", Rule::kRrec, R, 0, 0, 0, 0, false},
      {"rrec confirmation 198", Rule::kRrecSingle, R, 0, 0, 0, 198, true},
      {"rrec confirmation 197", Rule::kRrecSingle, R, 0, 0, 0, 197, false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's text
  // names the one that failed.
  for (const RuleCase& c : cases) EXPECT_EQ(Apply(c), c.pass) << c.what;
}

TEST(RecognitionRules, SupportAndRatios) {
  EXPECT_EQ(RecSupportLikeness(RecVariant::kRecognize), 134);
  EXPECT_EQ(RecSupportLikeness(RecVariant::kRegister), 135);
  EXPECT_EQ(RecSupportLikeness(RecVariant::kNotMatch), 134);
  struct Case {
    int32_t inliers, pairs, ratio;
  };
  // The ratio is in 1/256 and half the divisor is added before dividing: 5 of 22 gives (1280 + 11)
  // / 22 = 58, and 5 of 7 gives (1280 + 3) / 7 = 183, where plain truncation would give 182.
  for (const Case c : {Case{11, 22, 128}, Case{22, 22, 256}, Case{5, 22, 58}, Case{6, 6, 256},
                       Case{5, 7, 183}, Case{0, 22, 0}})
    EXPECT_EQ(RecPatchRatio(c.inliers, c.pairs), c.ratio) << c.inliers << "/" << c.pairs;
}

// --- Hand-made patches --------------------------------------------------

gCruxPoint Key(std::mt19937& rng) {
  // Builds a random keypoint; the braces zero any field not set below. Keys drawn from one
  // generator depend on the order of the calls, so an extra draw changes all that follow.
  gCruxPoint k{};
  // Positions carry eight fractional bits. The whole part lies in 6..89, inside the 96 pixel
  // footprint, and the largest value, 89 x 256 + 255 = 23039, fits int16_t.
  k.dx = int16_t((int32_t(rng() % 84) + 6) * 256 + int32_t(rng() % 256));
  k.dy = int16_t((int32_t(rng() % 84) + 6) * 256 + int32_t(rng() % 256));
  // The cast to a signed type must come before the subtraction, because the generator's result is
  // unsigned and would wrap. The range is -12868..12867.
  k.ori = int16_t(int32_t(rng() % 25736) - 12868);
  // Six random words make 192 bits, so two keys drawn separately differ in about 96 of them. That
  // is what keeps distractors from pairing up with other keypoints.
  for (int w = 0; w < 6; ++w) k.quillonCast_des[w] = int32_t(rng());
  return k;
}

// A random bit pattern of `percent` ones.
Plane Pattern(uint32_t seed, int percent) {
  // Twelve bytes by 96 rows hold 9216 one-bit pixels. The share of ones steers the likeness of the
  // image to itself, which the tests assert: seed 3 at 37 percent stays at or below 215, seed 8 at
  // 30 percent lands in 216..220, seed 4 at 20 percent exceeds 220.
  Plane bw(mallocMatData(12, 96, 1));
  // The standard fixes the output of mt19937 for a given seed, and a plain remainder is used
  // instead of a library distribution, whose results may differ between implementations.
  std::mt19937 rng(seed);
  // The loop below only sets bits, so the buffer has to start out cleared.
  memset(bw->data, 0, 1152);
  for (int i = 0; i < 9216; ++i)
    if (int(rng() % 100) < percent) bw->data[i / 8] |= uint8_t(1 << (i % 8));
  return bw;
}

// A patch with a copy of bw and the given keypoints.
Patch Made(const gIpImage* bw, const std::vector<gCruxPoint>& keys) {
  // The image is copied, so the source may be a temporary, as in Made(Pattern(9, 30).get(), ...).
  Patch p = qtest::EmptyPatch();
  p->bw_ims = mallocMatData(12, 96, 1);
  memcpy(p->bw_ims->data, bw->data, 1152);
  // The order of the list becomes the order in the patch, which matters because place 0 of a
  // template patch is treated differently. The list must fit the keyPoint array.
  for (const gCruxPoint& k : keys) p->keyPoint[p->keyPointNum++] = k;
  return p;
}

// Stores copies of the patches as an unstitched template (no relations).
Template Holding(const std::vector<const gTemplate*>& patches) {
  // Lays the template out by hand, without registration, so that a test decides exactly which
  // patches it holds and at which index. Passing the same patch twice is fine, since each one is
  // copied into its own block.
  Template t = NewTemplate();
  for (const gTemplate* src : patches) {
    const int32_t k = int32_t(t->g_fpTemplateNum);
    auto* p = static_cast<gTemplate*>(GR_MALLOC(sizeof(gTemplate)));
    // Clears the block before the copy, so a field that CopyfeatueData leaves alone is zero and
    // not heap garbage.
    memset(p, 0, sizeof *p);
    CopyfeatueData(src, p);
    // Set after the copy, so that the patch's place in this template wins over whatever the source
    // carried. idx is the first entry of the patch's row in g_gAffineMatrix; with rows of 1, 1, 2
    // and 3 entries, four patches start at 0, 1, 2 and 4.
    p->idx = int32_t(t->g_gAffineMatrixNum);
    p->relative_id = k;
    t->g_fpTemplate[k] = p;
    // Every row gets its full number of empty entries. Leaving some out would shift the idx of the
    // patches that follow and break the agreement between patch count and entry count.
    for (int32_t j = 0; j < RowLength(k); ++j)
      t->g_gAffineMatrix[t->g_gAffineMatrixNum++] = NewPairEntry();
    t->g_fpTemplateNum = uint32_t(k + 1);
  }
  // The visiting order starts as the identity, and slots past the last patch hold -1: three
  // patches give 0, 1, 2, -1 and so on up to slot 29.
  for (int32_t i = 0; i < 30; ++i) t->fg_info.regSort[i] = i < int32_t(t->g_fpTemplateNum) ? i : -1;
  t->sticth_info.stitch_im = quillonFullMosaic();
  return t;
}

// The 77s and the -1 are marks that let a test tell an output the call left untouched from one it
// set to 0 or -1.
struct Outcome {
  int32_t ratio = 77, updata = 77, which = 77;
  int32_t inliers = -1;
  bool matrix = false;
};

// Runs one recognition and flattens its outputs. The transform, if there is one, is released here,
// so the caller learns only whether it existed.
Outcome Recognise(const gTemplate* probe, fingerTemplateDetails* t) {
  Outcome o;
  gAffineMatrix match{-1, nullptr};
  RecognitionSample(probe, &match, t, &o.ratio, &o.updata, &o.which);
  o.inliers = match.inlinersnum;
  o.matrix = match.tranm != nullptr;
  IpImageFree(&match.tranm);
  return o;
}

// Keys shared by a probe and its patches, plus distractors of each.
struct Scene {
  // One generator serves the shared keys and all distractors, so distractors from successive calls
  // differ from each other and from the shared keys.
  std::mt19937 rng{21};
  std::vector<gCruxPoint> shared;
  explicit Scene(int n) {
    for (int i = 0; i < n; ++i) shared.push_back(Key(rng));
  }
  std::vector<gCruxPoint> Distractors(int n) {
    std::vector<gCruxPoint> d;
    for (int i = 0; i < n; ++i) d.push_back(Key(rng));
    return d;
  }
  // [lead distractors] + shared[from .. to) + [trailing distractors]
  std::vector<gCruxPoint> Keys(int lead, int from, int to, int trail) {
    // Keys(1, 0, 6, 6) yields 13 keypoints with shared keys 0..5 at places 1..6; a lead of 0 puts
    // the first shared key at place 0.
    std::vector<gCruxPoint> k = Distractors(lead);
    for (int i = from; i < to; ++i) k.push_back(shared[size_t(i)]);
    for (const gCruxPoint& d : Distractors(trail)) k.push_back(d);
    return k;
  }
};

// The probe holds a shared keypoint at its own place 0 in both cases, and that one does count:
// with a leading distractor in the patch all 11 are inliers. Only the patch's place 0 is left out.
TEST(RecognitionScoring, KeypointZeroNeverTakesPart) {
  // The probe and its patches share 11 keypoints and their binary image;
  // at the patch's place 0 a shared keypoint counts for nothing.
  Plane bw = Pattern(3, 37);
  Scene s(11);
  Patch probe = Made(bw.get(), s.Keys(0, 0, 11, 8));
  const int32_t sim = BinaryImg_Likeness(bw.get(), bw.get(), qtest::Translation(0, 0).get());
  // Above 150 both routes are open: 11 inliers are accepted early from 135, and 10 inliers are
  // accepted after all patches from 151. The upper bound keeps the 10 inlier case off the early
  // route, which opens at 216.
  ASSERT_GT(sim, 150);
  ASSERT_LE(sim, 215) << "10 inliers must not be an early accept";
  struct Case {
    const char* what;
    int lead, ratio, updata;
  };
  // The divisor is 22 although only 11 keypoints are shared: 11 inliers give 2827 / 22 = 128 and
  // 10 give 2571 / 22 = 116. The last column, updata, is 0 for an early accept and -1 otherwise.
  for (const Case c : {Case{"11 shared from place 1", 1, (256 * 11 + 11) / 22, 0},
                       Case{"11 shared from place 0: 10 count", 0, (256 * 10 + 11) / 22, -1}}) {
    SCOPED_TRACE(c.what);
    Patch patch = Made(bw.get(), s.Keys(c.lead, 0, 11, 6));
    Template t = Holding({patch.get()});
    // Taken before the call, so the comparison at the end of the loop body shows that neither way
    // of accepting changed the template.
    const uint64_t before = qtest::TemplateDigest(t.get());
    const Outcome o = Recognise(probe.get(), t.get());
    EXPECT_EQ(o.ratio, c.ratio);
    EXPECT_EQ(o.updata, c.updata);
    if (c.updata == 0) {
      EXPECT_EQ(o.which, 0);
      EXPECT_EQ(o.inliers, 11);
      EXPECT_TRUE(o.matrix);
    } else {
      EXPECT_EQ(o.which, 77);
      EXPECT_EQ(o.inliers, -1) << "accepted after all patches: no transform";
    }
    // Neither path keeps books.
    EXPECT_EQ(qtest::TemplateDigest(t.get()), before);
  }
  {
    SCOPED_TRACE("the only shared keypoint at place 0");
    Patch patch = Made(bw.get(), s.Keys(0, 0, 1, 10));
    Template t = Holding({patch.get()});
    const Outcome o = Recognise(probe.get(), t.get());
    EXPECT_EQ(o.ratio, 0);
    EXPECT_EQ(o.updata, -1);
  }
  {
    SCOPED_TRACE("5 shared from place 0: 4 collected, skipped before any fit");
    Patch patch = Made(bw.get(), s.Keys(0, 0, 5, 10));
    // Two copies of the patch would still bring only 4 + 4 = 8 inliers, below the 10 that two
    // patches need at the highest likeness.
    Template t = Holding({patch.get(), patch.get()});
    const Outcome o = Recognise(probe.get(), t.get());
    EXPECT_EQ(o.ratio, 0);
  }
}

TEST(RecognitionScoring, EvidenceOfTwoPatchesKeepsBooks) {
  // Two patches of 6 inliers each at a likeness of 216..220: 12 >= 6 x 2.
  Plane bw = Pattern(8, 30);
  const int32_t sim = BinaryImg_Likeness(bw.get(), bw.get(), qtest::Translation(0, 0).get());
  // The band matters at both ends: below 216 no sum of inliers is enough, and above 220 ten
  // inliers would do, so the case of 11 further down would pass as well.
  ASSERT_GE(sim, 216);
  ASSERT_LE(sim, 220);
  Scene s(12);
  Patch probe = Made(bw.get(), s.Keys(0, 0, 12, 6));
  // The two patches hold disjoint halves of the probe's shared keys, 0..5 and 6..11, so neither
  // can reach more than 6 inliers and the result depends on adding them up.
  Patch a = Made(bw.get(), s.Keys(1, 0, 6, 6));
  Patch b = Made(bw.get(), s.Keys(1, 6, 12, 6));
  Patch idle = Made(Pattern(9, 30).get(), s.Distractors(12));
  Template t = Holding({idle.get(), a.get(), b.get()});
  // The idle patch starts with a count of 1, so once the two supporting patches rise from 0 to 1
  // all three are level and the re-sort has ties to handle.
  t->g_fpTemplate[0]->recognize_freq = 1;
  const Outcome o = Recognise(probe.get(), t.get());
  // The reported ratio is that of one patch of 6 inliers, 1547 / 22 = 70, and not that of the
  // summed 12.
  EXPECT_EQ(o.ratio, (256 * 6 + 11) / 22);
  EXPECT_EQ(o.updata, -1);
  EXPECT_EQ(o.inliers, -1);
  EXPECT_EQ(t->g_fpTemplate[0]->recognize_freq, 1);
  EXPECT_EQ(t->g_fpTemplate[1]->recognize_freq, 1);
  EXPECT_EQ(t->g_fpTemplate[2]->recognize_freq, 1);
  // Re-sorted: equal counts 1, and every rank is below 1 only for patch 0.
  EXPECT_EQ(t->fg_info.regSort[0], 1);
  EXPECT_TRUE(TemplateInvariants(t.get()));
  {
    SCOPED_TRACE("one patch of 5 inliers less: 11 < 12");
    Patch b5 = Made(bw.get(), s.Keys(1, 6, 11, 6));
    Template t2 = Holding({a.get(), b5.get()});
    const uint64_t before = qtest::TemplateDigest(t2.get());
    const Outcome o2 = Recognise(probe.get(), t2.get());
    EXPECT_EQ(o2.ratio, 0);
    // Evidence that falls short must leave the counts and the visiting order as they were.
    EXPECT_EQ(qtest::TemplateDigest(t2.get()), before);
  }
}

// Follows the rows labelled "single 7 at 225" through the real call: 7 inliers miss both the early
// and the after-all rule, so the answer rests on the evidence and its confirmation.
TEST(RecognitionScoring, SinglePatchIsConfirmed) {
  // One patch of 7 inliers above 220: the evidence passes (7 >= 5), the
  // stricter likeness of identical images (256) confirms it.
  Plane bw = Pattern(4, 20);
  const int32_t sim = BinaryImg_Likeness(bw.get(), bw.get(), qtest::Translation(0, 0).get());
  ASSERT_GT(sim, 220);
  Scene s(7);
  Patch probe = Made(bw.get(), s.Keys(0, 0, 7, 6));
  Patch a = Made(bw.get(), s.Keys(1, 0, 7, 6));
  Template t = Holding({a.get()});
  const Outcome o = Recognise(probe.get(), t.get());
  EXPECT_EQ(o.ratio, (256 * 7 + 11) / 22);
  // The accept came after all patches, so updata stays -1 although the ratio is (1792 + 11) / 22 =
  // 81. A caller has to read the ratio, not updata, to know that the probe was accepted.
  EXPECT_EQ(o.updata, -1);
  EXPECT_EQ(t->g_fpTemplate[0]->recognize_freq, 1);
}

TEST(RecognitionScoring, FallbackReScoring) {
  Plane bw = Pattern(8, 30);  // likeness 216..220, above 208
  Scene s(6);
  Patch probe = Made(bw.get(), s.Keys(0, 0, 6, 6));
  Patch a = Made(bw.get(), s.Keys(1, 0, 6, 6));
  Template t = Holding({a.get(), a.get()});
  // The map holds 42 ints per patch, that is 21 pairs of template index and probe index, and -1
  // marks an unused slot.
  std::vector<int32_t> map(kMapTtInts, -1);
  // Row 1 names the six shared pairs (template index, probe index); row 0
  // stays empty.
  auto row = [&](int patch, int pairs) {
    // The template index is one ahead because the patch begins with a distractor while the probe
    // does not. For patch 1 and q = 2 this writes 3 to map[46] and 2 to map[47].
    for (int q = 0; q < pairs; ++q) {
      map[size_t(patch * 42 + 2 * q)] = 1 + q;
      map[size_t(patch * 42 + 2 * q + 1)] = q;
    }
  };
  row(1, 6);
  EXPECT_EQ(rrec(probe.get(), map.data(), t.get()), 256) << "6 inliers of 6 collected";
  // The map is wiped between cases, since pairs left in a row would add their inliers to the next
  // case.
  std::fill(map.begin(), map.end(), -1);
  row(1, 5);
  EXPECT_EQ(rrec(probe.get(), map.data(), t.get()), 0) << "5 inliers: 5 < 6 x 1";
  std::fill(map.begin(), map.end(), -1);
  row(0, 5);
  row(1, 5);
  // Two patches pass with 10 inliers in total although 6 x 2 would be 12; the table's row of 10
  // over 3 patches shows the same alternative.
  EXPECT_EQ(rrec(probe.get(), map.data(), t.get()), 256) << "10 inliers over two patches";
  std::fill(map.begin(), map.end(), -1);
  row(0, 4);
  EXPECT_EQ(rrec(probe.get(), map.data(), t.get()), 0) << "4 pairs are skipped";
  Patch none = qtest::EmptyPatch();
  EXPECT_EQ(rrec(none.get(), map.data(), t.get()), 0);
  Template empty = NewTemplate();
  EXPECT_EQ(rrec(probe.get(), map.data(), empty.get()), 0);
}

// The two empty inputs end differently. A probe without keypoints leaves all three outputs
// untouched, so callers must preset them; a template without patches yields ratio 0 and updata -1
// but leaves the patch index alone.
TEST(RecognitionScoring, ProbeWithoutKeypointsOrTemplateWithoutPatches) {
  Plane bw = Pattern(3, 37);
  Patch none = Made(bw.get(), {});
  Scene s(8);
  Patch some = Made(bw.get(), s.Keys(0, 0, 8, 0));
  Template t = Holding({some.get()});
  const Outcome o = Recognise(none.get(), t.get());
  EXPECT_EQ(o.ratio, 77);
  EXPECT_EQ(o.updata, 77);
  EXPECT_EQ(o.which, 77);
  Template empty = NewTemplate();
  const Outcome e = Recognise(some.get(), empty.get());
  EXPECT_EQ(e.ratio, 0);
  EXPECT_EQ(e.updata, -1);
  EXPECT_EQ(e.which, 77);
}

// The duplicate check takes patches by index, up to the given limit. The matching patch sits at
// index 3, so a limit of 3 misses it and a limit of 4 finds it.
TEST(RecognitionScoring, DuplicateCheckVisitsTheLeadingPatchesOnly) {
  Plane bw = Pattern(3, 37);
  Scene s(12);
  Patch probe = Made(bw.get(), s.Keys(0, 0, 12, 6));
  Patch strong = Made(bw.get(), s.Keys(1, 0, 12, 6));
  std::vector<Patch> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(Made(Pattern(50 + i, 30).get(), s.Distractors(12)));
  Template t = Holding({idle[0].get(), idle[1].get(), idle[2].get(), strong.get()});
  // The strong patch comes first in the visiting order, which the
  // duplicate check does not follow.
  const int32_t order[4] = {3, 0, 1, 2};
  memcpy(t->fg_info.regSort, order, sizeof order);
  const uint64_t before = qtest::TemplateDigest(t.get());
  // The limit of 13 exceeds the four stored patches, so the visit also has to stop at the patch
  // count.
  for (int32_t max : {3, 4, 13}) {
    SCOPED_TRACE("REG_REC_MAX_NUM " + std::to_string(max));
    int32_t ratio = 77, updata = 77, which = 77;
    Reg_RecognitionSample(probe.get(), t.get(), &ratio, &updata, &which, max);
    if (max <= 3) {
      EXPECT_EQ(ratio, 0);
      EXPECT_EQ(updata, -1);
      EXPECT_EQ(which, 77);
    } else {
      EXPECT_EQ(updata, 0);
      EXPECT_EQ(which, 3);
      EXPECT_EQ(ratio, (256 * 12 + 11) / 22);
    }
    EXPECT_EQ(qtest::TemplateDigest(t.get()), before);
  }
  // RecognitionSample follows regSort and accepts on the first visit.
  const Outcome o = Recognise(probe.get(), t.get());
  EXPECT_EQ(o.updata, 0);
  EXPECT_EQ(o.which, 3);
}

// The flag is independent of acceptance: with 10 inliers the same call raises it and also accepts
// early.
TEST(RecognitionScoring, NearMatchFlag) {
  Plane bw = Pattern(3, 37);
  Scene s(12);
  Patch probe = Made(bw.get(), s.Keys(0, 0, 12, 6));
  Patch strong = Made(bw.get(), s.Keys(1, 0, 10, 6));
  Template t = Holding({strong.get()});
  gAffineMatrix match{-1, nullptr};
  int32_t ratio = 0, updata = 0, which = 0, near = 0;
  RecognitionSample_NotMatch(probe.get(), &match, t.get(), &ratio, &updata, &which, &near);
  EXPECT_EQ(near, 1);
  EXPECT_EQ(updata, 0) << "10 inliers: any likeness";
  EXPECT_EQ(match.inlinersnum, 10);
  IpImageFree(&match.tranm);
  Patch other = Made(Pattern(77, 30).get(), s.Distractors(10));
  // Cleared by hand, so the check below shows that an unrelated probe does not raise the flag, not
  // that the call resets it.
  near = 0;
  RecognitionSample_NotMatch(other.get(), &match, t.get(), &ratio, &updata, &which, &near);
  EXPECT_EQ(near, 0);
  EXPECT_EQ(ratio, 0);
}

TEST(RecognitionScoring, SecondEarlyAcceptReplacesTheMatrix) {
  Plane bw = Pattern(3, 37);
  Scene s(12);
  Patch probe = Made(bw.get(), s.Keys(0, 0, 12, 6));
  Patch strong = Made(bw.get(), s.Keys(1, 0, 12, 6));
  Template t = Holding({strong.get()});
  // Counted once the patches and the template exist, so the difference at the end comes from the
  // match alone. A held matrix accounts for two blocks.
  const size_t blocks = GR_heapStats().liveBlocks;
  gAffineMatrix match{-1, nullptr};
  int32_t ratio = 0, updata = 0, which = 0;
  RecognitionSample(probe.get(), &match, t.get(), &ratio, &updata, &which);
  ASSERT_NE(match.tranm, nullptr);
  // The match is passed in again while it still owns the first transform; the call has to release
  // that one before storing the new one, or the count below would be four.
  RecognitionSample(probe.get(), &match, t.get(), &ratio, &updata, &which);
  EXPECT_EQ(GR_heapStats().liveBlocks, blocks + 2) << "one matrix held, none lost";
  IpImageFree(&match.tranm);
}

// The axis with the larger shift decides: (15, 12) gives 1 and (12, -15) gives -2. A shift of 5
// under the threshold of 10 gives 0, and so do 8 shared keypoints, whereas 9 are enough.
TEST(MoveMatch, Directions) {
  Plane bw = Pattern(3, 37);
  struct Case {
    int dx, dy, shared, thre, dir;
  };
  for (const Case c : {Case{20, 0, 12, 10, 1}, Case{-20, 0, 12, 10, -1}, Case{0, 20, 12, 10, 2},
                       Case{0, -20, 12, 10, -2}, Case{15, 12, 12, 10, 1}, Case{12, -15, 12, 10, -2},
                       Case{5, 0, 12, 10, 0}, Case{20, 0, 9, 10, 1}, Case{20, 0, 8, 10, 0}}) {
    SCOPED_TRACE(std::to_string(c.dx) + ", " + std::to_string(c.dy) + ", shared " +
                 std::to_string(c.shared));
    Scene s(c.shared);
    // The next capture sees the current one's pixel (x, y) at (x - dx, y - dy).
    for (auto& k : s.shared) {
      // Moves the keypoints to whole pixels in 20..75, so that a shift of up to 20 either way
      // keeps them within 0..95.
      k.dx = int16_t((20 + (k.dx >> 8) % 56) * 256);
      k.dy = int16_t((20 + (k.dy >> 8) % 56) * 256);
    }
    Patch cur = Made(bw.get(), s.Keys(1, 0, c.shared, 4));
    std::vector<gCruxPoint> moved;
    // Copies each key, so the descriptor stays the same and only the position changes; matching
    // descriptors at shifted places are what the direction is read from.
    for (gCruxPoint k : s.shared) {
      k.dx = int16_t(k.dx - c.dx * 256);
      k.dy = int16_t(k.dy - c.dy * 256);
      moved.push_back(k);
    }
    // Both captures carry the same unshifted binary image, so the pixels do not follow the
    // movement and the direction has to come from the keypoints.
    Patch next = Made(bw.get(), moved);
    EXPECT_EQ(MoveMatch(cur.get(), next.get(), c.thre), c.dir);
  }
  Patch none = qtest::EmptyPatch();
  EXPECT_EQ(MoveMatch(none.get(), none.get(), 10), 0);
}

// --- Real prints -----------------------------------------------------------

const fp_test::Pgm& Print(const std::string& rel) {
  // Each print is prepared once per run. References into a std::map stay valid when entries are
  // added, so a test may hold one print while it loads another.
  static std::map<std::string, fp_test::Pgm> cache;
  auto it = cache.find(rel);
  if (it == cache.end()) it = cache.emplace(rel, qtest::StretchedPrint(rel)).first;
  return it->second;
}

// Thirteen captures around the middle of a print, 24 pixels apart.
Template Enrol(const fp_test::Pgm& print) {
  Template t = NewTemplate();
  // The top left corner of a 96 x 96 window centred on the print.
  const int cy = print.rows / 2 - 48, cx = print.cols / 2 - 48;
  // Neighbours in this list differ by one step of 24 along one axis, so each capture shares 72 of
  // 96 rows or columns with the one before it, which is the one it is stitched onto. Sixteen
  // places are listed for thirteen patches, so up to three captures may be refused.
  const int offs[][2] = {{0, 0},    {0, 24},   {0, 48},   {24, 48},  {24, 24},  {24, 0},
                         {24, -24}, {0, -24},  {-24, -24}, {-24, 0}, {-24, 24}, {-24, 48},
                         {-48, 48}, {-48, 24}, {-48, 0},  {-48, -24}};
  for (const auto& o : offs) {
    if (t->g_fpTemplateNum >= 13) break;
    Patch p = qtest::WindowPatch(print, cy + o[0], cx + o[1]);
    qtest::Register(t.get(), p.get());
  }
  return t;
}

TEST(RecognitionOnPrints, AProbeIdenticalToAPatchIsAcceptedEarly) {
  const fp_test::Pgm& print = Print("fvc2002/DB1_B/102_2.pgm");
  ASSERT_FALSE(print.empty());
  Template t = Enrol(print);
  // With 13 patches stored, the indices in the cases below stand for the entries of the offset
  // list in Enrol: patch 4 is (24, 24) and patch 9 is (-24, 0).
  ASSERT_EQ(t->g_fpTemplateNum, 13u);
  ASSERT_TRUE(TemplateInvariants(t.get()));
  const int cy = print.rows / 2 - 48, cx = print.cols / 2 - 48;
  struct Case {
    int patch, top, left;
  };
  for (const Case c : {Case{0, cy, cx}, Case{4, cy + 24, cx + 24}, Case{9, cy - 24, cx}}) {
    SCOPED_TRACE("patch " + std::to_string(c.patch));
    // Visit that patch first.
    for (int i = 0; i < 13; ++i) t->fg_info.regSort[i] = (c.patch + i) % 13;
    // Taken after the visiting order was rotated, so that only changes made by the call itself can
    // show up.
    const uint64_t before = qtest::TemplateDigest(t.get());
    Patch probe = qtest::WindowPatch(print, c.top, c.left);
    gAffineMatrix match{-1, nullptr};
    int32_t ratio = 0, updata = 7, which = -1;
    RecognitionSample(probe.get(), &match, t.get(), &ratio, &updata, &which);
    EXPECT_EQ(updata, 0);
    EXPECT_EQ(which, c.patch);
    EXPECT_GE(match.inlinersnum, 11);
    ASSERT_NE(match.tranm, nullptr);
    // The matrix holds two rows of three values in 1/256. An identical window should give the
    // identity: a diagonal element of 256 and offsets h[2] and h[5] within half a pixel, 128, of
    // zero.
    const int32_t* h = reinterpret_cast<const int32_t*>(match.tranm->data);
    EXPECT_NEAR(h[0], 256, 4);
    EXPECT_NEAR(h[2], 0, 128);
    EXPECT_NEAR(h[5], 0, 128);
    EXPECT_EQ(ratio, (256 * match.inlinersnum + 11) / 22);
    EXPECT_EQ(qtest::TemplateDigest(t.get()), before) << "an early accept keeps no books";
    IpImageFree(&match.tranm);
  }
}

// Windows of other impressions of the enrolled finger, and of other
// fingers, on a 5 x 5 grid 24 pixels apart around the middle.
struct Counts {
  // Accepted covers both routes, while early counts only the accepts that set updata to 0.
  int probes = 0, accepted = 0, early = 0;
};

// The template is not constant here: an accept on evidence changes counts and visiting order, so
// the order of the prints can influence later probes, and the invariants are checked after each
// one.
Counts Probe(fingerTemplateDetails* t, const std::vector<std::string>& prints) {
  Counts n;
  for (const std::string& rel : prints) {
    const fp_test::Pgm& pr = Print(rel);
    // A print that could not be loaded is skipped and lowers the probe count; the caller's check
    // for 75 then fails instead of judging fewer windows.
    if (pr.empty()) continue;
    for (int dy = -48; dy <= 48; dy += 24)
      for (int dx = -48; dx <= 48; dx += 24) {
        const int top = pr.rows / 2 - 48 + dy, left = pr.cols / 2 - 48 + dx;
        Patch probe = qtest::WindowPatch(pr, top, left);
        const Outcome o = Recognise(probe.get(), t);
        ++n.probes;
        // A ratio above 19 is taken as accepted, whichever route led there.
        n.accepted += o.ratio > 19;
        n.early += o.updata == 0;
        EXPECT_TRUE(TemplateInvariants(t));
      }
  }
  return n;
}

TEST(RecognitionOnPrints, GenuineAndCrossFingerWindows) {
  Template finger102 = Enrol(Print("fvc2002/DB1_B/102_2.pgm"));
  Template finger106 = Enrol(Print("fvc2002/DB1_B/106_4.pgm"));
  const Counts genuine = Probe(finger102.get(), {"fvc2002/DB1_B/102_1.pgm", "fvc2002/DB1_B/102_3.pgm",
                                                 "fvc2002/DB1_B/102_4.pgm"});
  // The same three prints that serve as genuine probes are run against another finger's template,
  // so acceptance has to come from the finger and not from the quality of those prints.
  const Counts cross1 = Probe(finger106.get(), {"fvc2002/DB1_B/102_1.pgm", "fvc2002/DB1_B/102_3.pgm",
                                                "fvc2002/DB1_B/102_4.pgm"});
  const Counts cross2 = Probe(finger102.get(), {"fvc2002/DB1_B/106_4.pgm", "fvc2002/DB3_B/105_1.pgm",
                                                "fvc2002/DB3_B/108_2.pgm"});
  RecordProperty("genuine", std::to_string(genuine.accepted) + "/" + std::to_string(genuine.probes));
  std::printf("genuine %d/%d (early %d), cross-finger %d/%d and %d/%d\n", genuine.accepted,
              genuine.probes, genuine.early, cross1.accepted, cross1.probes, cross2.accepted,
              cross2.probes);
  // Three prints with 5 x 5 windows each.
  ASSERT_EQ(genuine.probes, 75);
  // Other impressions lie shifted on the sensor: windows outside the
  // enrolled middle cannot match.  Measured: 46 of 75.
  EXPECT_GE(genuine.accepted, 35);
  EXPECT_LE(cross1.accepted, 2);
  EXPECT_LE(cross2.accepted, 2);
}

// --- Shortages ----------------------------------------------------------------

void EachRecognitionShortage(fingerTemplateDetails* t, const gTemplate* probe) {
  // Fails the n-th allocation for n = 1, 2, 3 and so on until a run needs fewer than n. The
  // template is reused between runs, which works only because a failed run must leave it
  // unchanged.
  const uint64_t before = qtest::TemplateDigest(t);
  const size_t blocks = GR_heapStats().liveBlocks;
  int runs = 0;
  for (int n = 1;; ++n) {
    gAffineMatrix match{-1, nullptr};
    int32_t ratio = 77, updata = 77, which = 77;
    int calls, r;
    {
      // The failure is confined to this block, so the digests, messages and clean-up that follow
      // can allocate normally.
      qtest::HeapFailure fail(n);
      r = RecognitionSample(probe, &match, t, &ratio, &updata, &which);
      calls = fail.calls();
    }
    // Fewer calls than n mean that no allocation failed and the run was complete. It may have kept
    // books, so the digest is not compared here.
    if (calls < n) {
      EXPECT_EQ(r, GR_SUCCESS);
      IpImageFree(&match.tranm);
      break;
    }
    ++runs;
    EXPECT_EQ(r, GR_NO_MEMORY) << "allocation " << n;
    // These outputs were preset to 77, so a shortage has to write a definite rejection and not
    // just return early.
    EXPECT_EQ(ratio, 0) << "allocation " << n;
    EXPECT_EQ(updata, -1) << "allocation " << n;
    EXPECT_EQ(match.inlinersnum, -1) << "allocation " << n;
    EXPECT_EQ(match.tranm, nullptr) << "allocation " << n;
    EXPECT_EQ(qtest::TemplateDigest(t), before) << "allocation " << n;
    EXPECT_EQ(GR_heapStats().liveBlocks, blocks) << "allocation " << n;
  }
  // Guards against an empty proof: if the call hardly allocated, the loop would end at once
  // without having tested a failure.
  EXPECT_GT(runs, 3);
}

TEST(RecognitionShortage, EachAllocationFailsInTurn) {
  const fp_test::Pgm& print = Print("fvc2002/DB1_B/102_2.pgm");
  Template t = Enrol(print);
  {
    SCOPED_TRACE("genuine, accepted early");
    // Eight pixels down and right of the first enrolled window, so a transform has to be fitted
    // and stored.
    Patch probe = qtest::WindowPatch(print, print.rows / 2 - 40, print.cols / 2 - 40);
    EachRecognitionShortage(t.get(), probe.get());
  }
  {
    SCOPED_TRACE("another finger, every patch visited");
    const fp_test::Pgm& other = Print("fvc2002/DB1_B/106_4.pgm");
    Patch probe = qtest::WindowPatch(other, other.rows / 2 - 48, other.cols / 2 - 48);
    EachRecognitionShortage(t.get(), probe.get());
  }
  {
    SCOPED_TRACE("two patches of evidence, books kept");
    Plane bw = Pattern(8, 30);
    Scene s(12);
    Patch probe = Made(bw.get(), s.Keys(0, 0, 12, 6));
    Patch a = Made(bw.get(), s.Keys(1, 0, 6, 6));
    Patch b = Made(bw.get(), s.Keys(1, 6, 12, 6));
    // An accept on evidence changes the template at its end, so a late failure must not leave one
    // patch counted and the other not.
    Template two = Holding({a.get(), b.get()});
    EachRecognitionShortage(two.get(), probe.get());
  }
}

}  // namespace

namespace {

// A fixed enrolment, recognition and learning scenario, summarised and
// hashed: the same figures under both compilers and the sanitizers.
TEST(TemplateGolden, EnrolRecogniseLearn) {
  Template t = Enrol(Print("fvc2002/DB1_B/102_2.pgm"));
  char line[160];
  // Mosaic columns are stored as bytes of eight pixels, hence the factor. The figures follow from
  // Enrol: the entries are 1 + 13 x 12 / 2 = 79, the width is 96 + 24 + 48 = 168, and the offsets
  // 24 and 48 are how far the walk goes left of and above the start.
  std::snprintf(line, sizeof line, "patches %u entries %u mosaic %dx%d off %d,%d start %d",
                t->g_fpTemplateNum, t->g_gAffineMatrixNum, t->sticth_info.stitch_im->cols * 8,
                t->sticth_info.stitch_im->rows, t->sticth_info.xoff, t->sticth_info.yoff,
                t->sticth_info.start_id);
  EXPECT_STREQ(line, "patches 13 entries 79 mosaic 168x167 off 24,48 start 0");
  // The plain figures come first because they say what changed; the digest only says that
  // something did.
  EXPECT_EQ(qtest::TemplateDigest(t.get()), 0x8af062bde128a503ull);
  struct P {
    const char* print;
    int dy, dx;
  };
  std::string scores;
  for (const P p : {P{"fvc2002/DB1_B/102_1.pgm", 0, 0}, P{"fvc2002/DB1_B/102_3.pgm", 24, 0},
                    P{"fvc2002/DB1_B/102_4.pgm", 24, 24}, P{"fvc2002/DB1_B/102_4.pgm", 0, -24},
                    P{"fvc2002/DB1_B/106_4.pgm", 0, 0}}) {
    const fp_test::Pgm& pr = Print(p.print);
    // One set of pixels feeds both the image and the probe patch, so learning works on exactly the
    // capture that was recognised.
    const std::vector<uint8_t> px = qtest::Cut(pr, pr.rows / 2 - 48 + p.dy, pr.cols / 2 - 48 + p.dx);
    Plane image = qtest::ImageOf(px, 96, 96);
    Patch probe = qtest::PatchOf(px);
    gAffineMatrix match{-1, nullptr};
    int32_t ratio = -1, updata = -1, which = -1;
    RecognitionSample(probe.get(), &match, t.get(), &ratio, &updata, &which);
    // Learning needs the transform and the patch index, and both are delivered only by an early
    // accept. It changes the template, so each later probe meets what the earlier ones left, and
    // reordering the probes would change the expected scores.
    if (updata == 0) LearnSample(image.get(), probe.get(), &match, t.get(), updata, which);
    IpImageFree(&match.tranm);
    scores += std::to_string(ratio) + "/" + std::to_string(updata) + "/" + std::to_string(which) + " ";
  }
  // ratio/updata/whichOnePatch per probe; the four genuine ones are learned.
  EXPECT_EQ(scores, "99/0/4 186/0/4 128/0/4 151/0/4 0/-1/-1 ");
  EXPECT_EQ(qtest::TemplateDigest(t.get()), 0x333620a5677df290ull);
  // Thirteen enrolled patches and four learned ones.
  EXPECT_EQ(t->g_fpTemplateNum, 17u);
}

}  // namespace
