// The packed template checked a second way: bytes written out by hand for
// the empty template and a small two-patch template (every field with a
// value of its own), the piece sizes, the writer inside its size, each rule
// of the reader broken once (in the bytes, or in the model before packing so
// that nothing else can refuse them) beside what the rules allow, every
// shortage while reading, truncations and byte changes of a real enrolled
// template checked with the template invariant checker, and freeing
// templates the host owns.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quillon_heap.h"
#include "quillon_interface.h"
#include "quillon_pack.h"
#include "quillon_template.h"
#include "quillon_template_support.h"
#include "quillon_test_support.h"

namespace {

using qtest::TemplateInvariants;
using Bytes = std::vector<uint8_t>;

// A handle owning its template, freed with FreeTemplate.
struct HandleDeleter {
  void operator()(GR_Template* h) const { FreeTemplate(&h); }
};
using Handle = std::unique_ptr<GR_Template, HandleDeleter>;

Handle Wrap(fingerTemplateDetails* t) {
  auto* h = static_cast<GR_Template*>(GR_MALLOC(sizeof(GR_Template)));
  h->pFingerTemplate = t;
  h->imgLen = 0;
  return Handle(h);
}

gIpImage* Matrix(int32_t cols, int32_t rows, int32_t type, const std::function<uint8_t(int)>& fill) {
  gIpImage* m = mallocMatData(cols, rows, uint8_t(type));
  for (int i = 0; i < m->dataSize; ++i) m->data[i] = fill(i);
  return m;
}

gIpImage* Translation(int32_t dx, int32_t dy) {
  gIpImage* m = mallocMatData(3, 3, 4);
  const int32_t v[9] = {256, 0, dx * 256, 0, 256, dy * 256, 0, 0, 1};
  memcpy(m->data, v, sizeof v);
  return m;
}

gTemplate* NewPatch() {
  auto* p = static_cast<gTemplate*>(GR_MALLOC(sizeof(gTemplate)));
  memset(p, 0, sizeof *p);
  return p;
}

uint8_t Bw0(int i) { return uint8_t(i * 7 + 1); }
uint8_t Bw1(int i) { return uint8_t(255 - i); }
uint8_t Mosaic(int i) { return uint8_t(i); }

// Two patches stitched from patch 0, the empty entry of patch 0's row and
// T(1, 0) a translation, a 120 x 96 mosaic.
Handle SmallTemplate() {
  fingerTemplateDetails* t = createTemplate();
  gTemplate* a = NewPatch();
  a->bw_ims = Matrix(12, 96, 1, Bw0);
  a->keyPointNum = 2;
  a->keyPoint[0] = gCruxPoint{0, 0x1234, -2, 0x0102, {1, 2, 3, 4, 5, -1}};
  a->keyPoint[1] = gCruxPoint{1, 0x0A00, 0x0B00, -12868, {0x11223344, 0, 0, 0, 0, 0}};
  a->is_stitch = 1;
  a->originImgQuality = 61;
  a->originImgValidArea = 90;
  a->zeroIdx = 1;
  a->idx = 0;
  a->GainQualityTotal = 70;
  a->type = 0;
  a->add_pixels = 9216;
  a->relative_id = 0;
  a->replace_freq = 0;
  a->recognize_freq = 3;
  gTemplate* b = NewPatch();
  b->bw_ims = Matrix(12, 96, 1, Bw1);
  b->is_stitch = 1;
  b->originImgQuality = 55;
  b->originImgValidArea = 88;
  b->idx = 1;
  b->GainQualityTotal = 66;
  b->type = 1;
  b->add_pixels = 2280;
  b->relative_id = 1;
  b->replace_freq = 2;
  b->recognize_freq = 5;
  t->g_fpTemplate[0] = a;
  t->g_fpTemplate[1] = b;
  t->g_fpTemplateNum = 2;
  t->g_gAffineMatrix[0] = NewPairEntry();
  t->g_gAffineMatrix[1] = NewPairEntry();
  t->g_gAffineMatrix[1]->inlinersnum = 7;
  t->g_gAffineMatrix[1]->tranm = Translation(24, -3);
  t->g_gAffineMatrixNum = 2;
  t->sticth_info.stitch_im = Matrix(15, 96, 1, Mosaic);
  t->sticth_info.start_id = 0;
  t->sticth_info.is_start = 1;
  t->sticth_info.xoff = 24;
  t->sticth_info.yoff = 0;
  t->fg_info.regSort[0] = 1;
  t->fg_info.regSort[1] = 0;
  t->fg_info.modify[0] = 0xA5;
  t->fg_info.modify[1023] = 0x5A;
  t->fg_info.recognize_freq = 4;
  t->fg_info.replace_num = 1;
  t->fg_info.study_num = 2;
  t->fg_info.finger_area = 777;
  return Wrap(t);
}

// Bytes written out field by field.
struct Out {
  Bytes b;
  Out& operator()(std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v);
    return *this;
  }
  Out& fill(int n, uint8_t (*f)(int)) {
    for (int i = 0; i < n; ++i) b.push_back(f(i));
    return *this;
  }
  Out& zeros(int n) {
    b.insert(b.end(), size_t(n), 0);
    return *this;
  }
};

// The finger information of a new template: regSort -1 everywhere, fp_sign
// -1, the version text, the rest zero; `small` gives SmallTemplate's.
void FingerInfo(Out& o, bool small) {
  if (small) {
    o({0x01, 0x00, 0x00, 0x00})({0x00, 0x00, 0x00, 0x00});
    for (int i = 2; i < 30; ++i) o({0xFF, 0xFF, 0xFF, 0xFF});
  } else {
    for (int i = 0; i < 30; ++i) o({0xFF, 0xFF, 0xFF, 0xFF});
  }
  o({0xFF, 0xFF, 0xFF, 0xFF});  // fp_sign
  for (char c : std::string("quillon_AlVersion_V1.01.02")) o({uint8_t(c)});
  o.zeros(38);
  if (small) {
    o({0xA5}).zeros(1022)({0x5A});
    o({0x04, 0, 0, 0})({0x01, 0, 0, 0})({0x02, 0, 0, 0})({0x09, 0x03, 0, 0})({0, 0, 0, 0});
  } else {
    o.zeros(1024).zeros(20);
  }
}

Bytes SmallBytes() {
  Out o;
  o({0x02, 0, 0, 0})({0x02, 0, 0, 0});  // patch count, transform count
  // Patch 0: binary image 12 x 96 of type 1.
  o({0x80, 0x04, 0, 0})({0x0C, 0, 0, 0})({0x60, 0, 0, 0})({0x0C, 0, 0, 0})({0x01, 0, 0, 0});
  o.fill(1152, Bw0);
  o({0x02, 0, 0, 0});  // keyPointNum
  o({0x00, 0x00})({0x34, 0x12})({0xFE, 0xFF})({0x02, 0x01});
  o({1, 0, 0, 0})({2, 0, 0, 0})({3, 0, 0, 0})({4, 0, 0, 0})({5, 0, 0, 0})({0xFF, 0xFF, 0xFF, 0xFF});
  o({0x01, 0x00})({0x00, 0x0A})({0x00, 0x0B})({0xBC, 0xCD});
  o({0x44, 0x33, 0x22, 0x11}).zeros(20);
  // is_stitch, originImgQuality, originImgValidArea, zeroIdx, idx,
  // GainQualityTotal, type, add_pixels, relative_id, replace_freq,
  // recognize_freq.
  o({1, 0, 0, 0})({61, 0, 0, 0})({90, 0, 0, 0})({1, 0, 0, 0})({0, 0, 0, 0})({70, 0, 0, 0});
  o({0, 0, 0, 0})({0x00, 0x24, 0, 0})({0, 0, 0, 0})({0, 0, 0, 0})({3, 0, 0, 0});
  // Patch 1: no keypoints.
  o({0x80, 0x04, 0, 0})({0x0C, 0, 0, 0})({0x60, 0, 0, 0})({0x0C, 0, 0, 0})({0x01, 0, 0, 0});
  o.fill(1152, Bw1);
  o({0, 0, 0, 0});
  o({1, 0, 0, 0})({55, 0, 0, 0})({88, 0, 0, 0})({0, 0, 0, 0})({1, 0, 0, 0})({66, 0, 0, 0});
  o({1, 0, 0, 0})({0xE8, 0x08, 0, 0})({1, 0, 0, 0})({2, 0, 0, 0})({5, 0, 0, 0});
  // Entry 0: no matrix.  Entry 1: 7 inliers, a 3 x 3 int32 translation.
  o({0, 0, 0, 0})({0xFF, 0xFF, 0xFF, 0xFF});
  o({7, 0, 0, 0})({0x24, 0, 0, 0})({3, 0, 0, 0})({3, 0, 0, 0})({0x0C, 0, 0, 0})({4, 0, 0, 0});
  o({0, 1, 0, 0})({0, 0, 0, 0})({0, 0x18, 0, 0});
  o({0, 0, 0, 0})({0, 1, 0, 0})({0, 0xFD, 0xFF, 0xFF});
  o({0, 0, 0, 0})({0, 0, 0, 0})({1, 0, 0, 0});
  // Mosaic 15 x 96 bytes, then start_id, is_start, xoff, yoff.
  o({0xA0, 0x05, 0, 0})({0x0F, 0, 0, 0})({0x60, 0, 0, 0})({0x0F, 0, 0, 0})({0x01, 0, 0, 0});
  o.fill(1440, Mosaic);
  o({0, 0, 0, 0})({1, 0, 0, 0})({0x18, 0, 0, 0})({0, 0, 0, 0});
  FingerInfo(o, true);
  return o.b;
}

// Offsets of fields in SmallBytes.
constexpr size_t kPatchCount = 0, kEntryCount = 4;
constexpr size_t kBw0Size = 8, kBw0Step = 20, kBw0Type = 24;
constexpr size_t kKeyNum0 = 1180, kZeroIdx0 = 1260, kIdx0 = 1264;
constexpr size_t kIsStitch0 = 1248;
constexpr size_t kIdx1 = 2484;
constexpr size_t kStartId = 4040, kIsStart = 4044;
constexpr size_t kRegSort = 4056, kVersion = 4180;
constexpr size_t kSmallSize = 5288;

Bytes Pack(const GR_Template* h) {
  const uint32_t len = GainReduceTemplateDataedLen(h);
  Bytes b(len);
  EXPECT_EQ(ReduceTemplateData(h, b.data()), GR_SUCCESS);
  return b;
}

void Put(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Reads bytes from a heap block of exactly their size, so that the
// sanitizer sees any read beyond them.
GR_UNUSUAL_U Read(const Bytes& b, GR_Template** out, size_t length = SIZE_MAX) {
  if (length == SIZE_MAX) length = b.size();
  std::unique_ptr<uint8_t[]> exact(new uint8_t[length ? length : 1]);
  memcpy(exact.get(), b.data(), length);
  return IncreaseTemplateData(exact.get(), uint32_t(length), out);
}

GR_Template* const kUntouched = reinterpret_cast<GR_Template*>(uintptr_t(0x1234));

TEST(PackedBytes, EmptyTemplateBytes) {
  Handle h = Wrap(createTemplate());
  Out o;
  o.zeros(8)({0xFF, 0xFF, 0xFF, 0xFF}).zeros(16);
  FingerInfo(o, false);
  ASSERT_EQ(o.b.size(), 1260u);
  EXPECT_EQ(GainReduceTemplateDataedLen(h.get()), 1260u);
  EXPECT_EQ(Pack(h.get()), o.b);

  GR_Template* back = kUntouched;
  ASSERT_EQ(Read(o.b, &back), GR_SUCCESS);
  Handle owned(back);
  EXPECT_EQ(back->imgLen, 0);
  EXPECT_EQ(back->pFingerTemplate->g_fpTemplateNum, 0u);
  EXPECT_EQ(back->pFingerTemplate->sticth_info.stitch_im, nullptr);
  EXPECT_EQ(Pack(back), o.b);
}

TEST(PackedBytes, SmallTemplateBytes) {
  Handle h = SmallTemplate();
  ASSERT_TRUE(TemplateInvariants(h->pFingerTemplate));
  const Bytes want = SmallBytes();
  ASSERT_EQ(want.size(), kSmallSize);
  EXPECT_EQ(GainReduceTemplateDataedLen(h.get()), kSmallSize);
  EXPECT_EQ(Pack(h.get()), want);

  GR_Template* back = kUntouched;
  ASSERT_EQ(Read(want, &back), GR_SUCCESS);
  Handle owned(back);
  const fingerTemplateDetails* t = back->pFingerTemplate;
  ASSERT_TRUE(TemplateInvariants(t));
  EXPECT_EQ(qtest::TemplateDigest(t), qtest::TemplateDigest(h->pFingerTemplate));
  // Nothing of a rebuilt patch is left undefined.
  const gTemplate* a = t->g_fpTemplate[0];
  EXPECT_EQ(a->feat_ptr, nullptr);
  const gCruxPoint zero{};
  for (int i = a->keyPointNum; i < kMaxKeyPoints; ++i)
    ASSERT_EQ(memcmp(&a->keyPoint[i], &zero, sizeof zero), 0) << i;
  EXPECT_EQ(Pack(back), want);
}

TEST(PackedBytes, PieceSizes) {
  gTemplate* p = NewPatch();
  p->bw_ims = Matrix(12, 96, 1, Bw0);
  p->keyPointNum = 100;
  Bytes b(8000, 0xEE);
  EXPECT_EQ(getPpackFpTemplateSize(p), 4420u);
  EXPECT_EQ(packFpTemplate(p, b.data()), 4420u);
  EXPECT_EQ(b[4420], 0xEE);
  gTemplate* q = nullptr;
  EXPECT_EQ(unpackFpTemplate(&q, b.data()), 4420u);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->keyPointNum, 100);
  deleteFeature(&q);
  deleteFeature(&p);

  gAffineMatrix* e = NewPairEntry();
  e->inlinersnum = -5;
  EXPECT_EQ(getPackHSize(e), 8u);
  EXPECT_EQ(packH(e, b.data()), 8u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  gAffineMatrix* back = nullptr;
  ASSERT_EQ(unpackH(&back, b.data()), 8u);
  EXPECT_EQ(back->inlinersnum, -5);
  EXPECT_EQ(back->tranm, nullptr);
  FreePairEntry(back);
  e->tranm = Translation(1, 2);
  EXPECT_EQ(getPackHSize(e), 60u);
  EXPECT_EQ(packH(e, b.data()), 60u);
  FreePairEntry(e);

  EXPECT_EQ(getPackMatSize(nullptr), 4u);
  EXPECT_EQ(packMat(nullptr, b.data()), 4u);
  EXPECT_EQ(getPpackFpTemplateSize(nullptr), 0u);
  EXPECT_EQ(getPackHSize(nullptr), 0u);
  EXPECT_EQ(getPackStitchInfoSize(nullptr), 0u);
  MosaicDetails none{};
  EXPECT_EQ(getPackStitchInfoSize(&none), 20u);
  fingerDetails info{};
  EXPECT_EQ(getPackFingerInfoSize(&info), 1232u);
  EXPECT_EQ(getPackFingerInfoSize(nullptr), 0u);
  // Missing records or buffers: nothing written or read.
  EXPECT_EQ(packMat(nullptr, nullptr), 0u);
  EXPECT_EQ(packFpTemplate(nullptr, b.data()), 0u);
  EXPECT_EQ(packH(nullptr, b.data()), 0u);
  EXPECT_EQ(packStitchInfo(nullptr, b.data()), 0u);
  EXPECT_EQ(packFingerInfo(&info, nullptr), 0u);
  EXPECT_EQ(packFingerInfo(&info, b.data()), 1232u);
  EXPECT_EQ(unpackFingerInfo(&info, b.data()), 1232u);
  gIpImage* m = nullptr;
  EXPECT_EQ(unpackMat(&m, nullptr), 0u);
  EXPECT_EQ(unpackMat(nullptr, b.data()), 0u);
}

// Matrix elements wider than a byte are little-endian in the bytes.
TEST(PackedBytes, WideElementsAreLittleEndian) {
  gIpImage* m = mallocMatData(2, 1, 2);
  const int16_t v[2] = {0x0102, -2};
  memcpy(m->data, v, sizeof v);
  Bytes b(24);
  ASSERT_EQ(packMat(m, b.data()), 24u);
  EXPECT_EQ(b, (Bytes{4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 0x02, 0x01, 0xFE, 0xFF}));
  gIpImage* back = nullptr;
  ASSERT_EQ(unpackMat(&back, b.data()), 24u);
  EXPECT_EQ(memcmp(back->data, v, sizeof v), 0);
  freeMatData(back);
  freeMatData(m);
}

// The writer stays inside the size it reports: a heap block of exactly that
// size (the sanitizer watches it) and a guard after a larger one.
TEST(PackedBytes, WriterStaysInsideItsSize) {
  Handle h = SmallTemplate();
  const uint32_t len = GainReduceTemplateDataedLen(h.get());
  std::unique_ptr<uint8_t[]> exact(new uint8_t[len]);
  EXPECT_EQ(ReduceTemplateData(h.get(), exact.get()), GR_SUCCESS);
  Bytes guarded(len + 64, 0xC3);
  EXPECT_EQ(ReduceTemplateData(h.get(), guarded.data()), GR_SUCCESS);
  for (size_t i = len; i < guarded.size(); ++i) ASSERT_EQ(guarded[i], 0xC3) << i;
}

TEST(PackedBytes, MissingArguments) {
  Handle h = SmallTemplate();
  GR_Template empty{nullptr, 0};
  uint8_t buf[8];
  EXPECT_EQ(GainReduceTemplateDataedLen(nullptr), 0u);
  EXPECT_EQ(GainReduceTemplateDataedLen(&empty), 0u);
  EXPECT_EQ(ReduceTemplateData(nullptr, buf), GR_BAD_PARAM);
  EXPECT_EQ(ReduceTemplateData(&empty, buf), GR_BAD_PARAM);
  EXPECT_EQ(ReduceTemplateData(h.get(), nullptr), GR_BAD_PARAM);
  const Bytes b = SmallBytes();
  GR_Template* out = kUntouched;
  const size_t blocks = GR_heapStats().liveBlocks;
  EXPECT_EQ(IncreaseTemplateData(nullptr, 5288, &out), GR_BAD_PARAM);
  EXPECT_EQ(IncreaseTemplateData(b.data(), 0, &out), GR_BAD_PARAM);
  EXPECT_EQ(IncreaseTemplateData(b.data(), 5288, nullptr), GR_BAD_PARAM);
  EXPECT_EQ(out, kUntouched);
  EXPECT_EQ(GR_heapStats().liveBlocks, blocks);
}

// A stored version other than this algorithm's is read as it stands, and
// bytes after the template are not read.
TEST(PackedBytes, ReaderAcceptsOtherVersionAndIgnoresTrailingBytes) {
  Bytes b = SmallBytes();
  b[kVersion + 24] = '9';
  b.insert(b.end(), {0xDE, 0xAD});
  GR_Template* out = nullptr;
  ASSERT_EQ(Read(b, &out), GR_SUCCESS);
  Handle owned(out);
  EXPECT_EQ(out->pFingerTemplate->fg_info.version[24], '9');
  b.resize(kSmallSize);
  EXPECT_EQ(Pack(out), b);
}

// Every rule of the reader, each broken once: in the bytes where a word
// breaks it, in the template before packing where the bytes stay
// consistent, so that nothing but the rule can refuse them.
TEST(PackedBytes, ReaderRefusals) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> bytes;
    std::function<void(fingerTemplateDetails*)> model;
  };
  auto word = [](size_t at, uint32_t v) { return [=](Bytes& b) { Put(b, at, v); }; };
  const std::vector<Case> cases = {
      {"31 patches", word(kPatchCount, 31), {}},
      {"three patches in the bytes of two", word(kPatchCount, 3), {}},
      {"466 transforms", word(kEntryCount, 466), {}},
      {"181 keypoints", word(kKeyNum0, 181), {}},
      {"negative keypoints", word(kKeyNum0, 0xFFFFFFFF), {}},
      {"zeroIdx above the keypoints", word(kZeroIdx0, 3), {}},
      {"negative zeroIdx", word(kZeroIdx0, 0xFFFFFFFF), {}},
      {"dataSize not cols x rows x type", word(kBw0Size, 1153), {}},
      {"dataSize past the end", word(kBw0Size, 0x7FFFFFF0), {}},
      {"step not cols x type", word(kBw0Step, 13), {}},
      {"element type 3", word(kBw0Type, 3), {}},
      {"first row not at 0", word(kIdx0, 1), {}},
      {"row outside the table", word(kIdx1, 2), {}},
      {"regSort repeats a patch", word(kRegSort, 0), {}},
      {"regSort names no patch", word(kRegSort, 2), {}},
      {"regSort -1 in use", word(kRegSort + 4, 0xFFFFFFFF), {}},
      {"start patch not stitched", word(kIsStitch0, 0), {}},
      {"start patch beyond the patches", word(kStartId, 2), {}},
      {"stitched patch below the start", word(kStartId, 1), {}},
      {"binary image 24 x 48",
       {},
       [](fingerTemplateDetails* t) {
         IpImageFree(&t->g_fpTemplate[1]->bw_ims);
         t->g_fpTemplate[1]->bw_ims = Matrix(24, 48, 1, Bw1);
       }},
      {"binary image of type 2",
       {},
       [](fingerTemplateDetails* t) {
         IpImageFree(&t->g_fpTemplate[1]->bw_ims);
         t->g_fpTemplate[1]->bw_ims = Matrix(12, 96, 2, Bw1);
       }},
      {"no binary image", {}, [](fingerTemplateDetails* t) { IpImageFree(&t->g_fpTemplate[1]->bw_ims); }},
      {"transform 3 x 2",
       {},
       [](fingerTemplateDetails* t) {
         IpImageFree(&t->g_gAffineMatrix[1]->tranm);
         t->g_gAffineMatrix[1]->tranm = Matrix(3, 2, 4, Mosaic);
       }},
      {"transform of type 8",
       {},
       [](fingerTemplateDetails* t) {
         IpImageFree(&t->g_gAffineMatrix[1]->tranm);
         t->g_gAffineMatrix[1]->tranm = Matrix(3, 3, 8, Mosaic);
       }},
      {"stitched patch without its transform",
       {},
       [](fingerTemplateDetails* t) { IpImageFree(&t->g_gAffineMatrix[1]->tranm); }},
      {"patches without a mosaic",
       {},
       [](fingerTemplateDetails* t) { IpImageFree(&t->sticth_info.stitch_im); }},
      {"mosaic 88 pixels wide",
       {},
       [](fingerTemplateDetails* t) {
         IpImageFree(&t->sticth_info.stitch_im);
         t->sticth_info.stitch_im = Matrix(11, 96, 1, Mosaic);
       }},
      {"mosaic 608 pixels wide",
       {},
       [](fingerTemplateDetails* t) {
         IpImageFree(&t->sticth_info.stitch_im);
         t->sticth_info.stitch_im = Matrix(76, 96, 1, Mosaic);
       }},
      {"mosaic 95 rows",
       {},
       [](fingerTemplateDetails* t) {
         IpImageFree(&t->sticth_info.stitch_im);
         t->sticth_info.stitch_im = Matrix(12, 95, 1, Mosaic);
       }},
      {"mosaic 801 rows",
       {},
       [](fingerTemplateDetails* t) {
         IpImageFree(&t->sticth_info.stitch_im);
         t->sticth_info.stitch_im = Matrix(12, 801, 1, Mosaic);
       }},
      {"mosaic of type 4",
       {},
       [](fingerTemplateDetails* t) {
         IpImageFree(&t->sticth_info.stitch_im);
         t->sticth_info.stitch_im = Matrix(12, 96, 4, Mosaic);
       }},
      {"last row not ending at the transform count",
       {},
       [](fingerTemplateDetails* t) {
         t->g_gAffineMatrix[2] = NewPairEntry();
         t->g_gAffineMatrixNum = 3;
       }},
      {"transforms without patches",
       {},
       [](fingerTemplateDetails* t) {
         deleteFeature(&t->g_fpTemplate[1]);
         deleteFeature(&t->g_fpTemplate[0]);
         t->g_fpTemplateNum = 0;
         t->sticth_info.is_start = 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b;
    if (c.model) {
      Handle h = SmallTemplate();
      c.model(h->pFingerTemplate);
      b = Pack(h.get());
    } else {
      b = SmallBytes();
      c.bytes(b);
    }
    const size_t blocks = GR_heapStats().liveBlocks;
    GR_Template* out = kUntouched;
    EXPECT_EQ(Read(b, &out), GR_BAD_PARAM);
    EXPECT_EQ(out, kUntouched);
    EXPECT_EQ(GR_heapStats().liveBlocks, blocks);
  }
}

// What the rules leave alone: a start patch that is not stitched before
// stitching has begun, the places of regSort past the patches, a mosaic
// of exactly the largest size.
TEST(PackedBytes, ReaderAcceptsWhatTheRulesAllow) {
  struct Case {
    const char* what;
    std::function<void(fingerTemplateDetails*)> model;
  };
  const std::vector<Case> cases = {
      {"stitching not begun",
       [](fingerTemplateDetails* t) {
         t->sticth_info.is_start = 0;
         t->sticth_info.start_id = 7;
         t->g_fpTemplate[0]->is_stitch = 0;
       }},
      {"regSort past the patches", [](fingerTemplateDetails* t) { t->fg_info.regSort[5] = 12345; }},
      {"mosaic 600 x 800",
       [](fingerTemplateDetails* t) {
         IpImageFree(&t->sticth_info.stitch_im);
         t->sticth_info.stitch_im = Matrix(75, 800, 1, Mosaic);
       }},
      {"unstitched patch without transform",
       [](fingerTemplateDetails* t) {
         t->g_fpTemplate[1]->is_stitch = 0;
         IpImageFree(&t->g_gAffineMatrix[1]->tranm);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Handle h = SmallTemplate();
    c.model(h->pFingerTemplate);
    const Bytes b = Pack(h.get());
    GR_Template* out = nullptr;
    ASSERT_EQ(Read(b, &out), GR_SUCCESS);
    Handle owned(out);
    EXPECT_EQ(qtest::TemplateDigest(out->pFingerTemplate), qtest::TemplateDigest(h->pFingerTemplate));
    EXPECT_EQ(Pack(out), b);
  }
}

TEST(PackedBytes, ReaderWithoutMemory) {
  const Bytes b = SmallBytes();
  GR_Template* out = kUntouched;
  GR_UNUSUAL_U r = GR_SUCCESS;
  const int n = qtest::ForEachAllocationFailure(
      [&] {
        GR_Template* got = kUntouched;
        r = Read(b, &got);
        if (r != GR_SUCCESS) return false;
        FreeTemplate(&got);
        return true;
      },
      [&] {
        EXPECT_EQ(r, GR_NO_MEMORY);
        EXPECT_EQ(out, kUntouched);
      });
  // Handle, template, two patches with their images, two entries, one
  // matrix, the mosaic.
  EXPECT_EQ(n, 14);
}

// A real template enrolled from windows of one print.
Handle Enrolled() {
  fp_test::Pgm print = qtest::StretchedPrint("fvc2002/DB1_B/102_2.pgm");
  if (print.empty()) return nullptr;
  fingerTemplateDetails* t = createTemplate();
  const int top = print.rows / 2 - 48, left = print.cols / 2 - 48 - 48;
  for (int k = 0; k < 5; ++k) {
    qtest::Patch p = qtest::WindowPatch(print, top + (k % 2) * 12, left + k * 24);
    if (p) qtest::Register(t, p.get());
  }
  return Wrap(t);
}

TEST(PackedBytes, RealTemplateRoundTrip) {
  Handle h = Enrolled();
  ASSERT_NE(h, nullptr);
  const fingerTemplateDetails* t = h->pFingerTemplate;
  ASSERT_GE(t->g_fpTemplateNum, 3u);
  ASSERT_EQ(t->sticth_info.is_start, 1);
  const Bytes b = Pack(h.get());
  GR_Template* out = nullptr;
  ASSERT_EQ(Read(b, &out), GR_SUCCESS);
  Handle owned(out);
  ASSERT_TRUE(TemplateInvariants(out->pFingerTemplate));
  EXPECT_EQ(qtest::TemplateDigest(out->pFingerTemplate), qtest::TemplateDigest(t));
  EXPECT_EQ(Pack(out), b);
}

TEST(PackedBytes, EveryTruncationRefused) {
  Handle h = Enrolled();
  ASSERT_NE(h, nullptr);
  const Bytes b = Pack(h.get());
  const size_t blocks = GR_heapStats().liveBlocks;
  for (size_t len = 1; len < b.size(); ++len) {
    GR_Template* out = kUntouched;
    ASSERT_EQ(Read(b, &out, len), GR_BAD_PARAM) << len;
    ASSERT_EQ(out, kUntouched) << len;
    ASSERT_EQ(GR_heapStats().liveBlocks, blocks) << len;
  }
}

// Random byte changes: refused, or read into a sound template that packs
// into the same bytes; never a crash, a sanitizer report or a leak.
TEST(PackedBytes, ByteFlips) {
  const Bytes small = SmallBytes();
  Handle h = Enrolled();
  ASSERT_NE(h, nullptr);
  const Bytes real = Pack(h.get());
  std::mt19937 rng(46);
  int refused = 0, read = 0;
  const size_t blocks = GR_heapStats().liveBlocks;
  for (int trial = 0; trial < 3000; ++trial) {
    Bytes b = trial % 2 ? small : real;
    // A third of the changes land in the counts, a third after the first
    // binary image (keypoints and the patch words), the rest anywhere.
    const int changes = 1 + int(rng() % 3);
    for (int i = 0; i < changes; ++i) {
      const uint32_t where = rng() % 3;
      const size_t at = where == 0 ? rng() % 8 : where == 1 ? 1180 + rng() % 112 : rng() % b.size();
      b[at] = uint8_t(rng() % 3 ? rng() : b[at] ^ (1u << (rng() % 8)));
    }
    GR_Template* out = kUntouched;
    const GR_UNUSUAL_U r = Read(b, &out);
    if (r == GR_SUCCESS) {
      ++read;
      ASSERT_TRUE(TemplateInvariants(out->pFingerTemplate)) << trial;
      const Bytes again = Pack(out);
      ASSERT_EQ(again, Bytes(b.begin(), b.begin() + long(again.size()))) << trial;
      FreeTemplate(&out);
    } else {
      ++refused;
      ASSERT_EQ(r, GR_BAD_PARAM) << trial;
      ASSERT_EQ(out, kUntouched) << trial;
    }
    ASSERT_EQ(GR_heapStats().liveBlocks, blocks) << trial;
  }
  EXPECT_GT(refused, 1000);
  EXPECT_GT(read, 300);
}

TEST(PackedBytes, FreeTemplate) {
  const size_t blocks = GR_heapStats().liveBlocks;
  GR_Template* h = Wrap(createTemplate()).release();
  EXPECT_EQ(FreeTemplate(&h), GR_SUCCESS);
  EXPECT_EQ(h, nullptr);
  // A handle without its template: refused, and not lost.
  h = Wrap(nullptr).release();
  EXPECT_EQ(FreeTemplate(&h), GR_BAD_PARAM);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(FreeTemplate(&h), GR_BAD_PARAM);
  EXPECT_EQ(FreeTemplate(nullptr), GR_BAD_PARAM);
  EXPECT_EQ(GR_heapStats().liveBlocks, blocks);
}

}  // namespace
