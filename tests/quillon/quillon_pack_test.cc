// The packed template: bytes written out by hand for an empty and a small
// template, the sizes of the pieces, the exact length written, pack-read-
// pack identity on real templates, and the reader's refusals (every rule,
// every truncation, random damage) without leaks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quillon_interface.h"
#include "quillon_pack.h"
#include "quillon_template.h"
#include "quillon_template_support.h"
#include "quillon_test_support.h"

namespace {

using qtest::NewTemplate;
using qtest::Patch;
using qtest::Plane;
using qtest::Template;
using qtest::TemplateInvariants;

// Little-endian bytes written out field by field.
struct Bytes {
  // Bytes in the order of the calls; each method appends and returns the object, so a chain of
  // calls reads like the layout itself.
  std::vector<uint8_t> v;
  Bytes& u32(uint32_t x) {
    // Shifting instead of copying memory keeps the expected bytes little-endian whatever the
    // host's byte order.
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
    return *this;
  }
  Bytes& i16(int16_t x) {
    // The cast to unsigned comes before the shift so that a negative value splits into its two's
    // complement bytes: -1000 is 0xFC18 and gives 0x18, 0xFC.
    v.push_back(uint8_t(uint16_t(x)));
    v.push_back(uint8_t(uint16_t(x) >> 8));
    return *this;
  }
  Bytes& raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    v.insert(v.end(), b, b + n);
    return *this;
  }
  Bytes& zeros(size_t n) {
    v.insert(v.end(), n, 0);
    return *this;
  }
};

// The finger information of a new template: regSort all -1, fp_sign -1,
// the version text and zeros.
void NewFingerInfo(Bytes& b, const std::vector<int32_t>& order = {}) {
  // The order fills the leading places and -1 the rest. The whole record is 30 x 4 + 4 + 64 + 1024
  // + 5 x 4 = 1232 bytes.
  for (int i = 0; i < 30; ++i) b.u32(uint32_t(i < int(order.size()) ? order[size_t(i)] : -1));
  b.u32(0xFFFFFFFF);
  const char text[] = "quillon_AlVersion_V1.01.02";
  // The 26 characters go in without their terminating zero; the 38 zeros complete a 64-byte
  // version field.
  b.raw(text, 26).zeros(38);
  b.zeros(1024);
  b.u32(0).u32(0).u32(0).u32(0).u32(0);
}

std::vector<uint8_t> Pack(fingerTemplateDetails* t) {
  // The handle lives on the stack and only borrows t, so it must not be given to FreeTemplate; the
  // caller keeps the template.
  GR_Template h{t, 0};
  std::vector<uint8_t> out(GainReduceTemplateDataedLen(&h));
  EXPECT_EQ(ReduceTemplateData(&h, out.data()), GR_SUCCESS);
  return out;
}

TEST(PackedTemplate, EmptyTemplateIs1260Bytes) {
  Template t = NewTemplate();
  Bytes want;
  want.u32(0).u32(0);                             // counts
  // An absent matrix is the single word 0xFFFFFFFF in the place of dataSize, with no header or
  // data after it. That makes 8 + 20 + 1232 = 1260 bytes in all.
  want.u32(0xFFFFFFFF).u32(0).u32(0).u32(0).u32(0);  // no mosaic, start_id, is_start, xoff, yoff
  NewFingerInfo(want);
  ASSERT_EQ(want.v.size(), 1260u);
  EXPECT_EQ(Pack(t.get()), want.v);
  GR_Template* back = nullptr;
  ASSERT_EQ(IncreaseTemplateData(want.v.data(), uint32_t(want.v.size()), &back), GR_SUCCESS);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->imgLen, 0);
  EXPECT_TRUE(TemplateInvariants(back->pFingerTemplate));
  EXPECT_EQ(Pack(back->pFingerTemplate), want.v);
  EXPECT_EQ(FreeTemplate(&back), GR_SUCCESS);
  EXPECT_EQ(back, nullptr);
}

// Two patches by hand: patch 0 with two keypoints, patch 1 with one; patch
// 1's row relates it to patch 0 by a translation; a 12 x 96 mosaic.
struct Small {
  // The model and the bytes it must pack into. MakeSmall writes the two separately, so a changed
  // value has to be changed on both sides.
  Template t;
  Bytes bytes;
};

Small MakeSmall() {
  Small s{NewTemplate(), {}};
  fingerTemplateDetails* t = s.t.get();
  // The first two keypoints belong to patch 0 and the third to patch 1. Their values differ from
  // field to field and include negative ones, so swapped fields or a lost sign change the bytes.
  const gCruxPoint keys[3] = {
      {0, 0x1234, 0x2345, -1000, {1, 2, 3, 4, 5, 6}},
      {1, 0x0102, 0x0304, 12867, {-1, 0x7FFFFFFF, 0, 9, 8, 7}},
      {0, 0x5000, 0x0100, -12868, {0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55, 0x66}},
  };
  for (int k = 0; k < 2; ++k) {
    auto* p = static_cast<gTemplate*>(GR_MALLOC(sizeof(gTemplate)));
    // The assignments below do not cover the whole struct; feat_ptr and the keypoint places past
    // keyPointNum get their defined values here.
    memset(p, 0, sizeof *p);
    p->bw_ims = mallocMatData(12, 96, 1);
    memset(p->bw_ims->data, 0, 1152);
    // Marking the first and last byte makes a shifted or shortened image copy visible; the first
    // also differs between the patches (0x81 and 0x82).
    p->bw_ims->data[0] = uint8_t(0x81 + k);
    p->bw_ims->data[1151] = 0x40;
    p->keyPointNum = k == 0 ? 2 : 1;
    p->keyPoint[0] = keys[k == 0 ? 0 : 2];
    if (k == 0) p->keyPoint[1] = keys[1];
    p->is_stitch = 1;
    p->originImgQuality = 70 + k;
    p->originImgValidArea = 90 + k;
    p->zeroIdx = k == 0 ? 1 : 1;
    // idx is where the patch's row starts in the transform table: row 0 at entry 0, row 1 at entry
    // 1, with the last row ending at the table's count of 2.
    p->idx = k;
    p->GainQualityTotal = 60 + k;
    p->type = k;
    p->add_pixels = k == 0 ? 9216 : 950;
    p->relative_id = k;
    p->replace_freq = 3 * k;
    p->recognize_freq = 5 + k;
    t->g_fpTemplate[k] = p;
    gAffineMatrix* e = NewPairEntry();
    // Entry 0 keeps no matrix, so the template covers both packed forms of an entry: 8 bytes
    // without a matrix and 60 with one.
    if (k == 1) {
      e->inlinersnum = 11;
      e->tranm = mallocMatData(3, 3, 4);
      qtest::Shift(e->tranm, 10, -3);
    }
    t->g_gAffineMatrix[k] = e;
  }
  t->g_fpTemplateNum = 2;
  t->g_gAffineMatrixNum = 2;
  t->sticth_info.stitch_im = mallocMatData(12, 96, 1);
  memset(t->sticth_info.stitch_im->data, 0xFF, 1152);
  t->sticth_info.start_id = 0;
  t->sticth_info.is_start = 1;
  t->sticth_info.xoff = 0;
  t->sticth_info.yoff = 0;
  // The reversed order {1, 0} cannot be confused with a plain 0, 1 numbering.
  t->fg_info.regSort[0] = 1;
  t->fg_info.regSort[1] = 0;
  t->fg_info.fp_sign = -1;
  memcpy(t->fg_info.version, "quillon_AlVersion_V1.01.02", 26);
  for (int i = 2; i < 30; ++i) t->fg_info.regSort[i] = -1;

  Bytes& b = s.bytes;
  b.u32(2).u32(2);
  for (int k = 0; k < 2; ++k) {
    // The header is dataSize, cols, rows, step and type, with dataSize = 12 x 96 x 1 = 1152 and
    // step = 12 x 1.
    b.u32(1152).u32(12).u32(96).u32(12).u32(1);  // bw_ims: dataSize first
    std::vector<uint8_t> bw(1152, 0);
    bw[0] = uint8_t(0x81 + k);
    bw[1151] = 0x40;
    b.raw(bw.data(), bw.size());
    b.u32(k == 0 ? 2 : 1);
    for (int i = 0; i < (k == 0 ? 2 : 1); ++i) {
      const gCruxPoint& kp = keys[k == 0 ? i : 2];
      // Four 16-bit fields and six 32-bit words make 32 bytes a keypoint, and only the keyPointNum
      // keypoints in use are written.
      b.i16(kp.flag).i16(kp.dx).i16(kp.dy).i16(kp.ori);
      for (int w = 0; w < 6; ++w) b.u32(uint32_t(kp.quillonCast_des[w]));
    }
    // is_stitch, originImgQuality, originImgValidArea, zeroIdx, idx,
    // GainQualityTotal, type, add_pixels, relative_id, replace_freq,
    // recognize_freq
    b.u32(1).u32(70 + k).u32(90 + k).u32(1).u32(k).u32(60 + k).u32(k);
    b.u32(k == 0 ? 9216 : 950).u32(k).u32(3 * k).u32(5 + k);
  }
  b.u32(0).u32(0xFFFFFFFF);  // entry 0: no matrix
  b.u32(11).u32(36).u32(3).u32(3).u32(12).u32(4);  // entry 1: 3 x 3 int32
  // The matrix is fixed point with 256 for one: the shift (10, -3) becomes 2560 and -768, while
  // the last element is a plain 1.
  for (int32_t x : {256, 0, 2560, 0, 256, -768, 0, 0, 1}) b.u32(uint32_t(x));
  b.u32(1152).u32(12).u32(96).u32(12).u32(1);
  b.raw(std::vector<uint8_t>(1152, 0xFF).data(), 1152);
  b.u32(0).u32(1).u32(0).u32(0);  // start_id, is_start, xoff, yoff
  NewFingerInfo(b, {1, 0});
  return s;
}

TEST(PackedTemplate, SmallTemplateByHand) {
  Small s = MakeSmall();
  ASSERT_TRUE(TemplateInvariants(s.t.get()));
  // In order: counts, patch 0, patch 1, entry 0, entry 1, mosaic with its four words, and finger
  // information, 5032 bytes together.
  EXPECT_EQ(s.bytes.v.size(), 8u + (20 + 1152 + 4 + 64 + 44) + (20 + 1152 + 4 + 32 + 44) + 8 +
                                  60 + (36 + 1152) + 1232);
  GR_Template h{s.t.get(), 0};
  EXPECT_EQ(GainReduceTemplateDataedLen(&h), s.bytes.v.size());
  EXPECT_EQ(Pack(s.t.get()), s.bytes.v);
  GR_Template* back = nullptr;
  ASSERT_EQ(IncreaseTemplateData(s.bytes.v.data(), uint32_t(s.bytes.v.size()), &back), GR_SUCCESS);
  ASSERT_TRUE(TemplateInvariants(back->pFingerTemplate));
  EXPECT_EQ(qtest::TemplateDigest(back->pFingerTemplate), qtest::TemplateDigest(s.t.get()));
  const gTemplate* p = back->pFingerTemplate->g_fpTemplate[0];
  EXPECT_EQ(p->feat_ptr, nullptr);
  // Packing again cannot show this, since places past keyPointNum are never written; the reader
  // has to clear them itself.
  for (int i = 2; i < 180; ++i) EXPECT_EQ(p->keyPoint[i].dx, 0) << "unused places are zero";
  EXPECT_EQ(Pack(back->pFingerTemplate), s.bytes.v);
  FreeTemplate(&back);
}

TEST(PackedTemplate, PieceSizes) {
  // A patch with a 12 x 96 image and 100 keypoints: 20 + 1152 + 4 + 3200 + 44.
  Patch p = qtest::EmptyPatch();
  p->bw_ims = mallocMatData(12, 96, 1);
  memset(p->bw_ims->data, 0, 1152);
  p->keyPointNum = 100;
  EXPECT_EQ(getPpackFpTemplateSize(p.get()), 4420u);
  std::vector<uint8_t> buf(4420);
  EXPECT_EQ(packFpTemplate(p.get(), buf.data()), 4420u);
  // A count without a matrix takes 4 bytes for the count and 4 for the absence word.
  gAffineMatrix empty{7, nullptr};
  EXPECT_EQ(getPackHSize(&empty), 8u);
  EXPECT_EQ(packH(&empty, buf.data()), 8u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 8),
            (std::vector<uint8_t>{7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  gAffineMatrix* back = nullptr;
  EXPECT_EQ(unpackH(&back, buf.data()), 8u);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->inlinersnum, 7);
  EXPECT_EQ(back->tranm, nullptr);
  FreePairEntry(back);
  Plane m = qtest::Translation(1, 2);
  // This entry borrows the matrix that m owns, so unlike the one unpackH allocated above it is not
  // passed to FreePairEntry. Its 60 bytes are 4 for the count, 20 of matrix header and 36 of
  // elements.
  gAffineMatrix full{3, m.get()};
  EXPECT_EQ(getPackHSize(&full), 60u);
  EXPECT_EQ(packH(&full, buf.data()), 60u);
  // A null matrix is a legal absent value and still takes its 4-byte word, whereas a null patch,
  // entry, stitch or finger record has size 0.
  EXPECT_EQ(getPackMatSize(nullptr), 4u);
  EXPECT_EQ(getPackMatSize(m.get()), 56u);
  EXPECT_EQ(getPpackFpTemplateSize(nullptr), 0u);
  EXPECT_EQ(getPackHSize(nullptr), 0u);
  EXPECT_EQ(getPackStitchInfoSize(nullptr), 0u);
  MosaicDetails none{};
  EXPECT_EQ(getPackStitchInfoSize(&none), 20u);
  EXPECT_EQ(getPackFingerInfoSize(nullptr), 0u);
  fingerDetails info{};
  EXPECT_EQ(getPackFingerInfoSize(&info), 1232u);
  EXPECT_EQ(packMat(m.get(), nullptr), 0u);
  EXPECT_EQ(packFingerInfo(nullptr, buf.data()), 0u);
}

TEST(PackedTemplate, MissingArguments) {
  Template t = NewTemplate();
  GR_Template h{t.get(), 0}, none{nullptr, 0};
  uint8_t buf[1260];
  EXPECT_EQ(GainReduceTemplateDataedLen(nullptr), 0u);
  EXPECT_EQ(GainReduceTemplateDataedLen(&none), 0u);
  EXPECT_EQ(ReduceTemplateData(nullptr, buf), GR_BAD_PARAM);
  EXPECT_EQ(ReduceTemplateData(&h, nullptr), GR_BAD_PARAM);
  EXPECT_EQ(ReduceTemplateData(&none, buf), GR_BAD_PARAM);
  // buf now holds a readable template, so each refusal below comes from the one argument that is
  // missing or zero.
  ASSERT_EQ(ReduceTemplateData(&h, buf), GR_SUCCESS);
  // The sentinel is only compared, never dereferenced; a null start value could not tell an
  // untouched out-pointer from one the reader had cleared.
  GR_Template* sentinel = reinterpret_cast<GR_Template*>(uintptr_t(0x1000));
  GR_Template* out = sentinel;
  const size_t blocks = GR_heapStats().liveBlocks;
  EXPECT_EQ(IncreaseTemplateData(nullptr, 1260, &out), GR_BAD_PARAM);
  EXPECT_EQ(IncreaseTemplateData(buf, 0, &out), GR_BAD_PARAM);
  EXPECT_EQ(IncreaseTemplateData(buf, 1260, nullptr), GR_BAD_PARAM);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(GR_heapStats().liveBlocks, blocks);
}

// Captures of a real print enrolled into a template.
Template Enrolled(int captures) {
  const fp_test::Pgm print = qtest::StretchedPrint("fvc2002/DB1_B/102_2.pgm");
  Template t = NewTemplate();
  for (int k = 0; k < captures; ++k) {
    // The windows step 24 pixels along rows of four: captures 0 to 3 start at row 140, columns 100
    // to 172, and capture 4 starts at row 164, column 100.
    Patch p = qtest::WindowPatch(print, 140 + 24 * (k / 4), 100 + 24 * (k % 4));
    qtest::Register(t.get(), p.get());
  }
  return t;
}

TEST(PackedTemplate, WritesExactlyItsLengthAndReadsBackTheSameBytes) {
  for (int captures : {1, 3, 13}) {
    SCOPED_TRACE(std::to_string(captures) + " captures");
    Template t = Enrolled(captures);
    ASSERT_TRUE(TemplateInvariants(t.get()));
    GR_Template h{t.get(), 0};
    const uint32_t len = GainReduceTemplateDataedLen(&h);
    // A block of exactly that size: the address sanitizer watches its end.
    auto* dst = static_cast<uint8_t*>(malloc(len));
    ASSERT_EQ(ReduceTemplateData(&h, dst), GR_SUCCESS);
    GR_Template* back = nullptr;
    ASSERT_EQ(IncreaseTemplateData(dst, len, &back), GR_SUCCESS);
    EXPECT_TRUE(TemplateInvariants(back->pFingerTemplate));
    EXPECT_EQ(qtest::TemplateDigest(back->pFingerTemplate), qtest::TemplateDigest(t.get()));
    EXPECT_EQ(Pack(back->pFingerTemplate), std::vector<uint8_t>(dst, dst + len));
    // Bytes after the template are not read.
    std::vector<uint8_t> longer(dst, dst + len);
    // The length passed in is now 100 more than the template needs, so the reader has to find the
    // end from the contents and still succeed.
    longer.insert(longer.end(), 100, 0xAB);
    GR_Template* again = nullptr;
    EXPECT_EQ(IncreaseTemplateData(longer.data(), uint32_t(longer.size()), &again), GR_SUCCESS);
    FreeTemplate(&again);
    FreeTemplate(&back);
    free(dst);
  }
}

TEST(PackedTemplate, AStoredVersionIsReadAsItStands) {
  Template t = NewTemplate();
  std::vector<uint8_t> b = Pack(t.get());
  // The finger information starts at 28, after 8 bytes of counts and 20 for the absent mosaic and
  // its words; the version follows 120 bytes of regSort and 4 of fp_sign.
  memcpy(b.data() + 28 + 124, "another_version_text", 20);
  GR_Template* back = nullptr;
  ASSERT_EQ(IncreaseTemplateData(b.data(), uint32_t(b.size()), &back), GR_SUCCESS);
  EXPECT_EQ(memcmp(back->pFingerTemplate->fg_info.version, "another_version_text", 20), 0);
  FreeTemplate(&back);
}

// Refused: out-pointer untouched, nothing kept.
void ExpectRefused(const std::vector<uint8_t>& b, const char* what) {
  GR_Template* sentinel = reinterpret_cast<GR_Template*>(uintptr_t(0x1000));
  GR_Template* out = sentinel;
  // Counting live blocks before and after catches partly built pieces that a refusal fails to
  // free.
  const size_t blocks = GR_heapStats().liveBlocks;
  EXPECT_EQ(IncreaseTemplateData(b.data(), uint32_t(b.size()), &out), GR_BAD_PARAM) << what;
  EXPECT_EQ(out, sentinel) << what;
  EXPECT_EQ(GR_heapStats().liveBlocks, blocks) << what;
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  // The word is replaced in place and the length stays the same, so the offsets computed from the
  // good bytes hold for every case.
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

TEST(PackedTemplate, RefusalsOneTable) {
  const Small s = MakeSmall();
  const std::vector<uint8_t>& good = s.bytes.v;
  // Offsets in the small template's bytes.
  const size_t p0 = 8, p1 = p0 + 1284, e0 = p1 + 1252, e1 = e0 + 8, mos = e1 + 60,
               info = mos + 1188;
  ASSERT_EQ(info + 1232, good.size());
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  };
  // Inside a patch, keyPointNum is at 20 + 1152 = 1172, keypoints begin at 1176, and the words
  // after them start 64 bytes on in patch 0 and 32 in patch 1; zeroIdx is at +12 there and idx at
  // +16. The size 0x7FFFFFF0 is so near the int32 limit that adding a 20-byte header passes it.
  const Case cases[] = {
      {"31 patches", 0, 31},
      {"466 transforms", 4, 466},
      {"3 transforms: the last row ends at 2", 4, 3},
      {"1 transform: patch 1's row outside the table", 4, 1},
      {"keyPointNum 181", p0 + 1172, 181},
      {"keyPointNum -1", p0 + 1172, 0xFFFFFFFF},
      {"zeroIdx above keyPointNum", p0 + 1176 + 64 + 12, 3},
      {"bw dataSize past the end", p0, 0x7FFFFFF0},
      {"bw dataSize not cols x rows x type", p0, 1151},
      {"bw step not cols x type", p0 + 12, 13},
      {"bw dataType 3", p0 + 16, 3},
      {"bw 13 x 96", p0 + 4, 13},
      {"bw absent", p0, 0xFFFFFFFF},
      {"bw of type 2", p0 + 16, 2},
      {"matrix 2 x 3", e1 + 8, 2},
      {"matrix of type 8", e1 + 20, 8},
      {"patch 1's row starts at 0", p1 + 1176 + 32 + 16, 0},
      {"patch 0's row starts at 1", p0 + 1176 + 64 + 16, 1},
      {"mosaic absent with patches", mos, 0xFFFFFFFF},
      {"mosaic 95 rows", mos + 8, 95},
      {"mosaic 76 byte columns", mos + 4, 76},
      {"regSort repeats a patch", info + 4, 1},
      {"regSort names patch 2", info + 4, 2},
      {"regSort holds -1 in use", info, 0xFFFFFFFF},
      {"start patch 1 not stitched", mos + 20 + 1152, 1},
      {"start patch beyond the patches", mos + 20 + 1152, 2},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    Put32(b, c.at, c.value);
    // Patch 1 is stitched in the good bytes, so this case needs a second change that clears its
    // is_stitch.
    if (std::string(c.what) == "start patch 1 not stitched") Put32(b, p1 + 1176 + 32, 0);
    ExpectRefused(b, c.what);
  }
  {
    std::vector<uint8_t> b = good;
    // The missing byte is the last of the finger information, so every count and size ahead of it
    // is still correct.
    b.resize(b.size() - 1);
    ExpectRefused(b, "one byte short");
  }
}

TEST(PackedTemplate, EveryTruncationOfARealTemplateIsRefused) {
  Template t = Enrolled(2);
  const std::vector<uint8_t> b = Pack(t.get());
  ASSERT_GT(b.size(), 2000u);
  const size_t blocks = GR_heapStats().liveBlocks;
  int refused = 0;
  // Length 0 is left out because it is refused as a missing argument, which leaves size - 1
  // lengths to count.
  for (uint32_t len = 1; len < b.size(); ++len) {
    GR_Template* out = nullptr;
    refused += IncreaseTemplateData(b.data(), len, &out) == GR_BAD_PARAM && out == nullptr;
  }
  EXPECT_EQ(refused, int(b.size()) - 1);
  EXPECT_EQ(GR_heapStats().liveBlocks, blocks);
}

TEST(PackedTemplate, RandomDamageIsRefusedOrReadWhole) {
  Template t = Enrolled(3);
  const std::vector<uint8_t> good = Pack(t.get());
  // The fixed seed repeats the same damage on each run, so a round number in a failure message is
  // enough to find its bytes again.
  std::mt19937 rng(2024);
  const size_t blocks = GR_heapStats().liveBlocks;
  int read = 0, refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> b = good;
    const int flips = 1 + int(rng() % 4);
    // Flips in the words and headers more often than in the pixels.
    for (int f = 0; f < flips; ++f) {
      // About half the flips fall in the first 64 bytes: 8 of counts, 20 of the first image's
      // header and 36 of its pixels.
      const size_t at = rng() % 2 ? rng() % b.size() : rng() % std::min<size_t>(b.size(), 64);
      // Each change flips one bit; two flips in a round can hit the same bit and cancel, so even
      // undamaged bytes may come up here.
      b[at] ^= uint8_t(1u << (rng() % 8));
    }
    GR_Template* out = nullptr;
    const GR_UNUSUAL_U r = IncreaseTemplateData(b.data(), uint32_t(b.size()), &out);
    // Success is a valid outcome, since a flipped pixel breaks no rule; what was read must then
    // satisfy the invariants.
    if (r == GR_SUCCESS) {
      ++read;
      ASSERT_TRUE(TemplateInvariants(out->pFingerTemplate)) << "round " << round;
      FreeTemplate(&out);
    } else {
      ++refused;
      EXPECT_EQ(r, GR_BAD_PARAM);
      EXPECT_EQ(out, nullptr);
    }
  }
  // Both outcomes must occur, otherwise the loop would have exercised only one of the branches.
  EXPECT_GT(read, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(GR_heapStats().liveBlocks, blocks);
}

TEST(PackedTemplate, ShortageWhileReading) {
  Template t = Enrolled(2);
  const std::vector<uint8_t> b = Pack(t.get());
  qtest::ForEachAllocationFailure(
      [&] {
        GR_Template* out = nullptr;
        const GR_UNUSUAL_U r = IncreaseTemplateData(b.data(), uint32_t(b.size()), &out);
        if (r != GR_SUCCESS) {
          // The bytes are sound, so a failure here has to be reported as a shortage and not as a
          // bad parameter.
          EXPECT_EQ(r, GR_NO_MEMORY);
          EXPECT_EQ(out, nullptr);
          return false;
        }
        FreeTemplate(&out);
        return true;
      });
}

// Writes the seed corpus of the stored-template fuzz target into the folder
// FP_WRITE_QUILLON_CORPUS names (tests/fuzz/corpus/quillon_template_bytes).
TEST(PackedTemplate, WriteFuzzCorpus) {
  const char* dir = std::getenv("FP_WRITE_QUILLON_CORPUS");
  if (dir == nullptr) GTEST_SKIP() << "FP_WRITE_QUILLON_CORPUS not set";
  auto write = [&](const std::string& name, const std::vector<uint8_t>& b) {
    // The stream is a temporary, so the file is flushed and closed at the end of the statement.
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  };
  Template empty = NewTemplate();
  std::vector<uint8_t> e = Pack(empty.get());
  write("empty", e);
  // Byte 0 is the low byte of the little-endian patch count, so this one write turns 0 patches
  // into 31, one above the limit.
  e[0] = 31;
  write("empty-31-patches", e);
  write("small-by-hand", MakeSmall().bytes.v);
  Template one = Enrolled(1);
  write("real-one-capture", Pack(one.get()));
  Template two = Enrolled(2);
  std::vector<uint8_t> b = Pack(two.get());
  write("real-two-captures-stitched", b);
  // The counts at the front still describe both captures, so this seed leads the reader to run out
  // of bytes partway.
  b.resize(3000);
  write("real-two-captures-truncated", b);
}

}  // namespace
