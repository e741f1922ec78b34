// The stored form of a template: byte layout against bytes written out by
// hand, round trips, the older forms and the resizing load, and the refusal
// of malformed blobs with nothing half-loaded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "extract_support.h"
#include "fp_engine_state.h"
#include "fp_enrol.h"
#include "fp_identify.h"
#include "fp_linear.h"
#include "fp_object.h"
#include "fp_template_io.h"
#include "pool_fixture.h"
#include "template_support.h"

using namespace tmpl_test;
using Bytes = std::vector<uint8_t>;

namespace {

// Writes little-endian over bytes that are already there; b must reach at least to at + 4. The add
// functions below grow the vector first and then use these.
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void add32(Bytes& b, uint32_t v) {
  b.resize(b.size() + 4);
  put32(b, b.size() - 4, v);
}
void add16(Bytes& b, uint16_t v) {
  b.resize(b.size() + 2);
  put16(b, b.size() - 2, v);
}
void addf(Bytes& b, float f) {
  uint32_t u;
  // The bits of the float are copied unchanged, so an edge coefficient is stored as its raw 32-bit
  // pattern and not as a rounded number.
  std::memcpy(&u, &f, 4);
  add32(b, u);
}

// A body written field by field, independently of the encoder.
struct Body {
  struct Feature {
    // This is only the count written into the stream. How many records follow it is decided by
    // records, so the two can be made to disagree.
    uint16_t kpt_count = 0;
    Bytes blob;
  };
  struct Edge {
    // A 3 x 3 transform, row by row; in SmallBody the shift 4, -2 sits in elements 2 and 5.
    float t[9];
    uint8_t from, to;
  };
  int rows = 16, cols = 16;
  std::vector<Bytes> images;           // rows x cols each
  std::vector<uint32_t> headers;       // override of one image header word: index*4 + word
  std::vector<Feature> features;
  std::vector<std::vector<uint8_t>> groups;
  std::vector<Edge> edges;
  // A negative value repeats rows or cols. Any other value makes the closing size words contradict
  // the image headers.
  int store_rows = -1, store_cols = -1;
  Bytes blob;
  // A negative value writes just kpt_count records, the layout of flag 0; 250 writes the full
  // table, the layout of flag 1. The version word passed to Blob has to match.
  int records = 250;                   // keypoint records written per feature

  // Only the images have a count word; features are written without one, so both vectors need the
  // same length for a valid body. SmallBody comes to 821 bytes: 4 for the count, 544 for images,
  // 123 and 87 for features, 7 for groups, 42 for edges, 8 for the size and 6 for the closing
  // block.
  Bytes bytes() const {
    Bytes b;
    add32(b, static_cast<uint32_t>(images.size()));
    for (const Bytes& im : images) {
      add32(b, static_cast<uint32_t>(rows));
      add32(b, static_cast<uint32_t>(cols));
      add32(b, 1);
      add32(b, 8);
      b.insert(b.end(), im.begin(), im.end());
    }
    for (const Feature& f : features) {
      add16(b, f.kpt_count);
      const int n = records < 0 ? f.kpt_count : records;
      for (int k = 0; k < n; ++k) {
        // One keypoint record takes 39 bytes: codes of 16, 10 and 8, two for the orientation and
        // one each for x, y and ridge.
        for (int i = 0; i < 39; ++i) b.push_back(static_cast<uint8_t>(k * 3 + i));
      }
      add32(b, static_cast<uint32_t>(f.blob.size()));
      b.insert(b.end(), f.blob.begin(), f.blob.end());
    }
    add32(b, static_cast<uint32_t>(groups.size()));
    for (const auto& g : groups) {
      b.push_back(static_cast<uint8_t>(g.size()));
      b.insert(b.end(), g.begin(), g.end());
    }
    add32(b, static_cast<uint32_t>(edges.size()));
    for (const Edge& e : edges) {
      for (float t : e.t) addf(b, t);
      b.push_back(e.from);
      b.push_back(e.to);
    }
    add32(b, static_cast<uint32_t>(store_rows < 0 ? rows : store_rows));
    add32(b, static_cast<uint32_t>(store_cols < 0 ? cols : store_cols));
    add32(b, static_cast<uint32_t>(blob.size()));
    b.insert(b.end(), blob.begin(), blob.end());
    return b;
  }
};

// Two 16 x 16 sub-templates in one group joined by one edge.
Body SmallBody() {
  Body b;
  b.images = {Bytes(256, 7), Bytes(256, 9)};
  b.features = {{3, {}}, {2, {1, 2, 3}}};
  b.groups = {{0, 1}};
  b.edges = {{{1, 0, 4, 0, 1, -2, 0, 0, 1}, 1, 0}};
  b.blob = {5, 6};
  b.records = -1;  // kpt_count records, layout flag 0
  return b;
}

// Frames a body as the decoder expects it: the version word in front, whose top byte is the layout
// flag, and 25 level words behind, zero where levels is shorter. That adds 104 bytes, so the blob
// of SmallBody has 925.
Bytes Blob(const Bytes& body, uint32_t version, const std::vector<uint32_t>& levels = {}) {
  Bytes b;
  add32(b, version);
  b.insert(b.end(), body.begin(), body.end());
  for (int i = 0; i < 25; ++i) add32(b, i < static_cast<int>(levels.size()) ? levels[static_cast<size_t>(i)] : 0);
  return b;
}

class TemplateIoTest : public PoolTest {
 protected:
  void SetUp() override {
    // The pool has to exist before a template can be bound in it. The script is cleared so that no
    // matcher answers are left from an earlier test.
    PoolTest::SetUp();
    Script().clear();
    obj_ = BindTemplate(1);
    ASSERT_NE(obj_, nullptr);
  }
  void TearDown() override {
    // Some tests call TearDown and SetUp themselves to get a fresh pool. Clearing the pointer
    // keeps a template from being freed twice if binding fails in between.
    if (obj_ != nullptr) FreeTemplate(obj_);
    obj_ = nullptr;
    PoolTest::TearDown();
  }

  // The object's whole stored form.
  static Bytes save(const fpObject* o) {
    uint32_t body = 0;
    EXPECT_EQ(getTemplateSize(&body, o->store), 1);
    // getTemplateSize counts the body alone; the version word and the levels come on top.
    Bytes b(body + FP_TEMPLATE_FRAME_BYTES);
    EXPECT_EQ(encodeTemplateBlob(b.data(), static_cast<int32_t>(b.size()), o), 1);
    return b;
  }

  // Enrols windows of a real print (top, left pairs) at size n x n.
  void enrolWindows(fpObject* o, const char* print, const std::vector<std::pair<int, int>>& at,
                    int n = 96) {
    for (const auto& p : at) {
      fpFeature* f = WindowFeature(print, p.first, p.second, n, n);
      ASSERT_NE(f, nullptr);
      // The result is not checked here, so a test that needs a certain number of sub-templates
      // must look at store->count. The feature remains the caller's and is freed either way.
      o->methods.enrol(o, f, 0.9f, 1);
      FreeFeature(f);
    }
  }

  static void expectEmpty(const fpObject* o) {
    // Each owned pointer must be null and each count zero; the tests of refused blobs rely on this
    // to use one object for case after case.
    const fpTemplateStore* s = o->store;
    EXPECT_EQ(s->images.get(), nullptr);
    EXPECT_EQ(s->features.get(), nullptr);
    EXPECT_EQ(s->groups.get(), nullptr);
    EXPECT_EQ(s->edges.get(), nullptr);
    EXPECT_EQ(s->blob.get(), nullptr);
    EXPECT_EQ(s->count, 0);
    EXPECT_EQ(s->rows, 0);
    EXPECT_EQ(s->cols, 0);
    EXPECT_EQ(s->blob_len, 0u);
  }

  fpObject* obj_ = nullptr;
};

// One 96 x 96 sub-template with two keypoints: the body is 19,014 bytes laid
// out as the table says, and the saved blob 19,118 with the version word
// 7F 3C 1F 01 and the slot's levels last.
TEST_F(TemplateIoTest, BodyOfOneSubTemplateByteForByte) {
  fpFeature* f = TaggedFeature(96, 96, 0);
  for (int i = 0; i < 96 * 96; ++i) f->raw_image->data[i] = static_cast<uint8_t>(i * 7);
  f->kpt_count = 2;
  // All 250 records are filled although only two count as keypoints, because the full layout
  // stores the whole table and the bytes of the unused ones are compared too.
  for (int k = 0; k < 250; ++k) {
    fpKeypoint& p = f->kpts[k];
    for (int i = 0; i < 16; ++i) p.code[i] = static_cast<uint8_t>(k + i);
    for (int i = 0; i < 10; ++i) p.band_code[i] = static_cast<uint8_t>(0x80 + k + i);
    for (int i = 0; i < 8; ++i) p.patch_code[i] = static_cast<uint8_t>(0x40 + k * 2 + i);
    // 359 does not fit into one byte: it is stored as 67 01 in hex, so a truncated or byte-swapped
    // orientation would show.
    p.orientation = static_cast<int16_t>(k == 1 ? 359 : k);
    p.x = static_cast<uint8_t>(k + 1);
    p.y = static_cast<uint8_t>(k + 2);
    p.ridge = static_cast<uint8_t>(k & 1);
  }
  ASSERT_EQ(obj_->methods.enrol(obj_, f, 0.9f, 1), 1);
  FreeFeature(f);

  // The offsets add up from the sizes: 4 + 16 + 9216 puts the keypoint count at 9236 and the
  // records at 9238; 250 records of 39 bytes end at 18988, and the remaining 26 bytes lead to
  // 19014.
  Bytes want(19014, 0);
  put32(want, 0, 1);
  put32(want, 4, 96);
  put32(want, 8, 96);
  put32(want, 12, 1);
  put32(want, 16, 8);
  for (int i = 0; i < 96 * 96; ++i) want[20 + static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7);
  put16(want, 9236, 2);
  for (int k = 0; k < 250; ++k) {
    const size_t at = 9238 + 39 * static_cast<size_t>(k);
    for (int i = 0; i < 16; ++i) want[at + i] = static_cast<uint8_t>(k + i);
    for (int i = 0; i < 10; ++i) want[at + 16 + i] = static_cast<uint8_t>(0x80 + k + i);
    for (int i = 0; i < 8; ++i) want[at + 26 + i] = static_cast<uint8_t>(0x40 + k * 2 + i);
    put16(want, at + 34, static_cast<uint16_t>(k == 1 ? 359 : k));
    want[at + 36] = static_cast<uint8_t>(k + 1);
    want[at + 37] = static_cast<uint8_t>(k + 2);
    want[at + 38] = static_cast<uint8_t>(k & 1);
  }
  put32(want, 18988, 0);   // K
  put32(want, 18992, 1);   // M
  want[18996] = 1;         // L
  want[18997] = 0;         // member 0
  put32(want, 18998, 0);   // P
  put32(want, 19002, 96);  // rows
  put32(want, 19006, 96);  // cols
  put32(want, 19010, 0);   // K2

  uint32_t size = 0;
  ASSERT_EQ(getTemplateSize(&size, obj_->store), 1);
  EXPECT_EQ(size, 19014u);
  Bytes body(size);
  ASSERT_EQ(encodeTemplateInfo(body.data(), static_cast<int32_t>(body.size()), obj_->store), 1);
  // Comparing byte by byte names the offset of the first difference, which points straight to the
  // field concerned.
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(body[i], want[i]) << "byte " << i;
  EXPECT_EQ(encodeTemplateInfo(body.data(), 19013, obj_->store), -1) << "a buffer too short";

  // Values from 1000 on need two bytes each, so the byte order of the trailer is tested as well.
  // Slot 1 keeps its levels in row 0.
  for (int i = 0; i < 25; ++i) fingermaters->levels[0][i] = 1000u + static_cast<uint32_t>(i);
  const Bytes blob = save(obj_);
  ASSERT_EQ(blob.size(), 19118u);
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 4), (Bytes{0x7F, 0x3C, 0x1F, 0x01}));
  EXPECT_EQ(Bytes(blob.begin() + 4, blob.end() - 100), want);
  for (int i = 0; i < 25; ++i) {
    // The trailer starts at 4 + 19014 = 19018. The first level, 1000, reads E8 03.
    EXPECT_EQ(blob[19018 + 4 * static_cast<size_t>(i)], static_cast<uint8_t>((1000 + i) & 0xFF));
    EXPECT_EQ(blob[19019 + 4 * static_cast<size_t>(i)], static_cast<uint8_t>((1000 + i) >> 8));
  }

  // Flag 0 reads only kpt_count records: the same body with records 2..249
  // left out decodes to the same keypoints, the rest zero.
  Bytes short_body(want.begin(), want.begin() + 9238 + 2 * 39);
  // The result is 9316 bytes up to the end of record 1 plus the 26 closing bytes, 9342 in all.
  short_body.insert(short_body.end(), want.begin() + 18988, want.end());
  fpObject* o = BindTemplate(2);
  ASSERT_EQ(decodeTemplateInfo(short_body.data(), static_cast<int32_t>(short_body.size()), o, 0), 1);
  EXPECT_EQ(o->store->count, 1);
  EXPECT_EQ(0, std::memcmp(o->store->features[0].kpts, obj_->store->features[0].kpts, 2 * sizeof(fpKeypoint)));
  // In the source template this byte is 0x44, so a zero shows that record 2 was not taken over.
  EXPECT_EQ(o->store->features[0].kpts[2].patch_code[0], 0);
  EXPECT_EQ(0, std::memcmp(o->store->images[0].data, obj_->store->images[0].data, 96 * 96));
  FreeTemplate(o);
  // With the layout flag 0 in the version word the dispatch does the same.
  Bytes short_blob = Blob(short_body, FP_TEMPLATE_VERSION);
  o = BindTemplate(2);
  EXPECT_EQ(decodeTemplateBlob(short_blob.data(), static_cast<int32_t>(short_blob.size()), o, false), 1);
  EXPECT_EQ(o->store->features[0].kpt_count, 2);
  FreeTemplate(o);
}

// A store of many sub-templates, groups and edges, with extra byte blocks:
// encoded, decoded in a fresh pool and encoded again it gives the same bytes;
// the loaded template has the load table's parameters.
TEST_F(TemplateIoTest, RoundTripInAFreshPool) {
  enrolWindows(obj_, "fvc2002/DB3_B/101_1.pgm", {{100, 100}, {100, 124}, {124, 100}});
  enrolWindows(obj_, "fvc2002/DB3_B/105_1.pgm", {{100, 100}, {110, 116}});
  ExpectStoreInvariants(obj_);
  ASSERT_GE(obj_->store->count, 4);
  ASSERT_GE(vector_size(obj_->store->groups), 2u);
  // Extra byte blocks as a decoded template may carry them.
  fpStoredFeature& f1 = obj_->store->features[1];
  f1.blob_len = 5;
  // The blocks come from the pool because the store owns them and they are released together with
  // it. Each length must be set along with its pointer, as the encoder goes by both.
  f1.blob = static_cast<uint8_t*>(finger_malloc(5, 0));
  std::memcpy(f1.blob, "\x01\x02\x03\x04\x05", 5);
  obj_->store->blob_len = 3;
  obj_->store->blob = static_cast<uint8_t*>(finger_malloc(3, 0));
  std::memcpy(obj_->store->blob, "abc", 3);
  fingermaters->levels[0][3] = 777;
  // These bytes lie in a std::vector outside the pool, so they survive the TearDown that destroys
  // the template they came from.
  const Bytes first = save(obj_);

  TearDown();
  // A new pool and reset globals make sure that whatever the loaded template has comes from the
  // blob or from the load itself. obj_ is a new object from here on.
  SetUp();
  ASSERT_EQ(decodeTemplateBlob(first.data(), static_cast<int32_t>(first.size()), obj_, false), 1);
  ExpectStoreInvariants(obj_);
  EXPECT_EQ(fingermaters->levels[0][3], 777u) << "trailer copied into the slot's levels";
  // A template enrolled at this size has 0.35 instead, as the resizing load further down shows.
  EXPECT_FLOAT_EQ(obj_->match_thresh, 0.25f) << "load table for 96 x 96";
  EXPECT_EQ(save(obj_), first);
}

// Two decodes of one blob identify a sequence of probes alike.
TEST_F(TemplateIoTest, TwoDecodesIdentifyAlike) {
  enrolWindows(obj_, "fvc2002/DB3_B/101_1.pgm", {{100, 100}, {100, 124}, {124, 100}, {124, 124}});
  const Bytes blob = save(obj_);
  // Separate slots keep the level counters of the two templates apart.
  fpObject* a = BindTemplate(2);
  fpObject* b = BindTemplate(3);
  ASSERT_EQ(decodeTemplateBlob(blob.data(), static_cast<int32_t>(blob.size()), a, false), 1);
  ASSERT_EQ(decodeTemplateBlob(blob.data(), static_cast<int32_t>(blob.size()), b, false), 1);
  const std::pair<const char*, std::pair<int, int>> probes[] = {
      {"fvc2002/DB3_B/101_1.pgm", {140, 140}}, {"fvc2002/DB3_B/105_1.pgm", {100, 100}},
      {"fvc2002/DB3_B/101_1.pgm", {90, 110}}, {"fvc2002/DB3_B/101_1.pgm", {112, 112}}};
  int positive = 0;
  for (const auto& p : probes) {
    fpFeature* f = WindowFeature(p.first, p.second.first, p.second.second);
    ASSERT_NE(f, nullptr);
    int32_t ua = -1, ub = -1;
    // Both templates see the probes in the same order, so a change that one identification makes
    // to its template carries over to the next probe on both sides alike. The saved forms compared
    // at the end would reveal a difference in such changes.
    const int ra = a->methods.identify(a, f, &ua);
    const int rb = b->methods.identify(b, f, &ub);
    EXPECT_EQ(ra, rb);
    EXPECT_EQ(ua, ub);
    positive += ra > 0;
    FreeFeature(f);
  }
  // Without some matches the comparison would also hold for two templates that recognise nothing.
  EXPECT_GE(positive, 2);
  EXPECT_EQ(save(a), save(b));
  FreeTemplate(a);
  FreeTemplate(b);
}

// The blob of a template enrolled from fixed windows: any change of the
// encoder, of the extraction or of enrolment shows here first.
TEST_F(TemplateIoTest, GoldenBlob) {
  enrolWindows(obj_, "fvc2002/DB3_B/101_1.pgm", {{100, 100}, {100, 124}, {124, 100}});
  // The shape of the store is checked before the hash, so a change in enrolment shows as a
  // readable number first.
  ASSERT_EQ(obj_->store->count, 3);
  ASSERT_EQ(Members(obj_, 0).size(), 3u);
  const Bytes blob = save(obj_);
  // Each sub-template takes 16 + 9216 + 2 + 9750 + 4 = 18988 bytes, three make 56964. Adding 4 for
  // the count, 8 for the group, 80 for the edges, 12 for the closing words and 104 for the frame
  // gives 57172.
  EXPECT_EQ(blob.size(), 57172u);  // 3 sub-templates, one group of 3, 2 edges
  EXPECT_EQ(extract_test::Fnv1a(blob.data(), blob.size()), 0x254f2fb5cd76c5ccull);
}

// A stored 64 x 64 template loads with the load table's capacity 50.
TEST_F(TemplateIoTest, Loaded64x64HasCapacity50) {
  Body b;
  b.rows = b.cols = 64;
  b.images = {Bytes(64 * 64, 3)};
  b.features = {{0, {}}};
  b.groups = {{0}};
  // Layout flag 1 goes with the default of 250 records in Body, which are written even though the
  // keypoint count is 0.
  const Bytes blob = Blob(b.bytes(), 1u << 24 | FP_TEMPLATE_VERSION);
  ASSERT_EQ(decodeTemplateBlob(blob.data(), static_cast<int32_t>(blob.size()), obj_, false), 1);
  EXPECT_EQ(obj_->capacity, 50);
  EXPECT_EQ(g_quan_num, 2);
}

// The older forms rebuild the template from their images: at most N
// sub-templates, the image size from the right words, and the anchor's codes
// independent of the quantisation an earlier caller left.
TEST_F(TemplateIoTest, OlderFormsRebuildFromImages) {
  const char* print = "fvc2002/DB3_B/101_1.pgm";
  const int at[3][2] = {{100, 100}, {100, 120}, {120, 100}};
  // The sides differ on purpose: the 30038 form stores cols before rows, and a square window would
  // hide a mix-up of the two.
  const int rows = 96, cols = 80;
  std::vector<Bytes> windows;
  for (const auto& p : at) windows.push_back(SensorWindow(print, p[0], p[1], rows, cols));
  ASSERT_FALSE(windows[0].empty());

  Bytes list;  // plain image list
  add32(list, 3);
  for (const Bytes& w : windows) {
    add32(list, rows);
    add32(list, cols);
    add32(list, 1);
    add32(list, 8);
    list.insert(list.end(), w.begin(), w.end());
  }
  Bytes headed;  // one word, then the list
  add32(headed, 0x00ABCDEF);
  headed.insert(headed.end(), list.begin(), list.end());
  // Unlike the list, this form gives the size once for all images, has no header per image and
  // carries its identifying word at the end.
  Bytes form30038;  // N, cols, rows, c, images, 30038
  add32(form30038, 3);
  add32(form30038, cols);
  add32(form30038, rows);
  add32(form30038, 1);
  for (const Bytes& w : windows) form30038.insert(form30038.end(), w.begin(), w.end());
  add32(form30038, FP_TEMPLATE_30038);

  std::vector<fpKeypoint> anchor;
  for (const Bytes* blob : {&list, &headed, &form30038}) {
    for (int left_quan : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "form " << (blob == &list ? "list" : blob == &headed ? "headed" : "30038")
                                      << ", g_quan_num left at " << left_quan);
      TearDown();
      SetUp();
      // This has to come after SetUp, which resets the engine's globals.
      g_quan_num = left_quan;
      ASSERT_EQ(decodeTemplateBlob(blob->data(), static_cast<int32_t>(blob->size()), obj_, false), 1);
      ExpectStoreInvariants(obj_);
      EXPECT_GE(obj_->store->count, 1);
      // The images are enrolled anew, so matching decides how many of the three remain; only the
      // upper bound and the first image are certain.
      EXPECT_LE(obj_->store->count, 3);
      EXPECT_EQ(obj_->store->rows, rows);
      EXPECT_EQ(obj_->store->cols, cols);
      EXPECT_EQ(0, std::memcmp(obj_->store->images[0].data, windows[0].data(), windows[0].size()));
      const fpKeypoint* k = obj_->store->features[0].kpts;
      if (anchor.empty()) {
        // The first of the six runs supplies the reference, and the other five must reproduce the
        // 250 records bit for bit.
        anchor.assign(k, k + 250);
      } else {
        EXPECT_EQ(0, std::memcmp(anchor.data(), k, 250 * sizeof(fpKeypoint)));
      }
    }
  }
}

// The resizing load of an 80 x 80 template at 96 x 96: every image resampled
// and enrolled again with the enrolment table; the stored features are not
// read (corrupting them changes nothing).
TEST_F(TemplateIoTest, ResizingLoadResamplesEveryImage) {
  enrolWindows(obj_, "fvc2002/DB3_B/101_1.pgm", {{100, 100}, {100, 120}, {120, 100}}, 80);
  ASSERT_EQ(obj_->store->rows, 80);
  const int n = obj_->store->count;
  Bytes blob = save(obj_);
  std::vector<Bytes> resampled;
  for (int i = 0; i < n; ++i) {
    Bytes out(96 * 96);
    // The expected images are made now, from the store, because the TearDown in the loop below
    // destroys it.
    resize_u8(obj_->store->images[i].data, 80, 80, out.data(), 96, 96, 1);
    resampled.push_back(out);
  }
  Bytes corrupt = blob;
  // Skips the version word, the count and n images with their headers: for n = 3 that is 8 + 3 *
  // 6416 = 19256. Every seventh byte from there on is changed, through features, groups and edges,
  // while the 100 bytes of levels stay intact.
  const size_t features = 4 + 4 + static_cast<size_t>(n) * (16 + 80 * 80);
  for (size_t i = features; i < corrupt.size() - 100; i += 7) corrupt[i] ^= 0x5A;

  Bytes saved[2];
  for (int v = 0; v < 2; ++v) {
    TearDown();
    SetUp();
    const Bytes& in = v == 0 ? blob : corrupt;
    ASSERT_EQ(cv_resize_template(in.data(), 1, static_cast<int32_t>(in.size()), 96, 96, obj_), 1);
    EXPECT_EQ(g_imgh, 96);
    EXPECT_EQ(g_imgw, 96);
    EXPECT_EQ(covertype, 1);
    ExpectStoreInvariants(obj_);
    EXPECT_EQ(obj_->store->rows, 96);
    EXPECT_FLOAT_EQ(obj_->match_thresh, 0.35f) << "enrolment table for 96 x 96";
    ASSERT_GE(obj_->store->count, 1);
    EXPECT_EQ(0, std::memcmp(obj_->store->images[0].data, resampled[0].data(), 96 * 96));
    saved[v] = save(obj_);
  }
  // Equal saved forms show that the damage had no influence on any part of the rebuilt template,
  // not just on its first image.
  EXPECT_EQ(saved[0], saved[1]);
}

// Every check of the decoders refuses its blob: -1, the object empty, the
// pool's use as before.
TEST_F(TemplateIoTest, MalformedBlobsAreRefused) {
  const Body good = SmallBody();
  {
    SCOPED_TRACE("the good one loads");
    const Bytes blob = Blob(good.bytes(), FP_TEMPLATE_VERSION);
    ASSERT_EQ(decodeTemplateBlob(blob.data(), static_cast<int32_t>(blob.size()), obj_, false), 1);
    ExpectStoreInvariants(obj_);
    EXPECT_EQ(obj_->store->count, 2);
    EXPECT_EQ(obj_->store->features[1].blob_len, 3u);
    EXPECT_EQ(obj_->store->blob_len, 2u);
    // A load into a template that holds sub-templates changes nothing.
    const int used = usedBytes();
    // The refusal must leave the sub-templates already loaded alone, unlike the refusals below,
    // which start from an empty object and end with one.
    EXPECT_EQ(decodeTemplateBlob(blob.data(), static_cast<int32_t>(blob.size()), obj_, false), -1);
    EXPECT_EQ(obj_->store->count, 2);
    EXPECT_EQ(usedBytes(), used);
    FreeTemplate(obj_);
    // The cases below share this one empty object. The pool use is therefore read after it is
    // bound, and a refusal that left anything behind would fail that case and those after it.
    obj_ = BindTemplate(1);
  }
  using Edit = void (*)(Body&);
  struct Case {
    const char* what;
    Edit edit;
  } cases[] = {
      {"no sub-template", [](Body& b) { b.images.clear(); b.features.clear(); b.groups = {}; b.edges = {}; }},
      {"more sub-templates than capacity", [](Body& b) {
         b.images.assign(26, Bytes(256, 1));
         b.features.assign(26, {});
         b.groups = {};
         b.edges = {};
       }},
      {"odd image size", [](Body& b) { b.rows = 15; for (auto& im : b.images) im.resize(15 * 16); }},
      {"image too large for the extractor", [](Body& b) {
         b.rows = b.cols = 256;
         for (auto& im : b.images) im.resize(256 * 256);
       }},
      {"store rows differ", [](Body& b) { b.store_rows = 18; }},
      {"store cols differ", [](Body& b) { b.store_cols = 14; }},
      {"251 keypoints", [](Body& b) { b.features[0].kpt_count = 251; b.records = 250; }},
      {"group count above capacity", [](Body& b) { b.groups.assign(26, {}); }},
      {"group longer than N", [](Body& b) { b.groups = {{0, 1, 0}}; }},
      {"member not below N", [](Body& b) { b.groups = {{0, 2}}; }},
      {"member twice in a group", [](Body& b) { b.groups = {{0, 0}}; }},
      {"member in two groups", [](Body& b) { b.groups = {{0, 1}, {1}}; }},
      {"edge from not below N", [](Body& b) { b.edges[0].from = 2; }},
      {"edge to not below N", [](Body& b) { b.edges[0].to = 9; }},
      {"self-edge", [](Body& b) { b.edges[0].to = 1; }},
  };
  const int used = usedBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Body b = good;
    c.edit(b);
    // The case with 251 keypoints writes the full table of 250 records and needs flag 1 to go with
    // it; then the count is the only thing wrong. The other cases keep flag 0.
    const Bytes blob = Blob(b.bytes(), b.records == 250 ? 1u << 24 | FP_TEMPLATE_VERSION : FP_TEMPLATE_VERSION);
    EXPECT_EQ(decodeTemplateBlob(blob.data(), static_cast<int32_t>(blob.size()), obj_, false), -1);
    expectEmpty(obj_);
    EXPECT_EQ(usedBytes(), used);
  }

  // Byte-level corruptions of the good blob (offsets in the body + 4).
  const Bytes base = Blob(good.bytes(), FP_TEMPLATE_VERSION);
  // Start of the second image header, 280 bytes in: version word, count, first header and first
  // image. Its first word is the row count.
  const size_t image1 = 4 + 4 + 16 + 256;
  const size_t feat0 = 4 + 4 + 2 * (16 + 256);
  // Length word of the first feature's byte block, at 671: the features start at 552, followed by
  // the keypoint count and three records of 39 bytes.
  const size_t k0 = feat0 + 2 + 3 * 39;
  struct Poke {
    const char* what;
    size_t at;
    uint32_t value;
  } pokes[] = {
      {"channels 3", 4 + 4 + 8, 3},
      {"depth 16", 4 + 4 + 12, 16},
      {"second image of another size", image1, 18},
      {"N of 0", 4, 0},
      {"feature blob beyond the bytes", k0, 100000},
      {"store blob beyond the trailer", base.size() - 100 - 2 - 4, 3},
      {"layout flag 2", 0, 2u << 24 | FP_TEMPLATE_VERSION},
      {"layout flag -1", 0, 0xFFu << 24 | FP_TEMPLATE_VERSION},
  };
  for (const Poke& p : pokes) {
    SCOPED_TRACE(p.what);
    Bytes blob = base;
    // Four bytes are replaced, so the pokes at offset 0 have to repeat the version beside the
    // changed flag. The poke of the store's block claims 3 bytes where 2 are left before the
    // trailer.
    put32(blob, p.at, p.value);
    EXPECT_EQ(decodeTemplateBlob(blob.data(), static_cast<int32_t>(blob.size()), obj_, false), -1);
    expectEmpty(obj_);
    EXPECT_EQ(usedBytes(), used);
  }
}

// Every truncation of a small valid blob and of its body is refused.
TEST_F(TemplateIoTest, EveryTruncationIsRefused) {
  const Bytes body = SmallBody().bytes();
  const Bytes blob = Blob(body, FP_TEMPLATE_VERSION);
  const int used = usedBytes();
  // Covers lengths 1 to 924 of the 925 bytes. An unchanged pool use shows that whatever was loaded
  // before the cut was noticed has been released again.
  for (size_t n = 1; n < blob.size(); ++n) {
    ASSERT_EQ(decodeTemplateBlob(blob.data(), static_cast<int32_t>(n), obj_, false), -1) << n;
    ASSERT_EQ(obj_->store->images.get(), nullptr) << n;
    ASSERT_EQ(usedBytes(), used) << n;
  }
  // The body decoder is called directly as well, since it is told the exact length of the body,
  // whereas in a cut blob the last 100 bytes still present stand where the trailer belongs.
  for (size_t n = 1; n < body.size(); ++n) {
    ASSERT_EQ(decodeTemplateInfo(body.data(), static_cast<int32_t>(n), obj_, 0), -1) << n;
    ASSERT_EQ(obj_->store->images.get(), nullptr) << n;
    ASSERT_EQ(usedBytes(), used) << n;
  }
  // The complete body loads with the same arguments, so the refusals above come from the missing
  // bytes alone.
  EXPECT_EQ(decodeTemplateInfo(body.data(), static_cast<int32_t>(body.size()), obj_, 0), 1);
}

// Older forms that do not hold what they claim, and refused resizing loads.
TEST_F(TemplateIoTest, MalformedOlderFormsAreRefused) {
  const Bytes w = SensorWindow("fvc2002/DB3_B/101_1.pgm", 100, 100, 48, 48);
  ASSERT_FALSE(w.empty());
  // One 48 x 48 image is written whatever n claims, and cut removes bytes from its end. A claim of
  // two images therefore runs out of data.
  const auto list = [&](uint32_t n, uint32_t c, uint32_t d, size_t cut = 0) {
    Bytes b;
    add32(b, n);
    add32(b, 48);
    add32(b, 48);
    add32(b, c);
    add32(b, d);
    b.insert(b.end(), w.begin(), w.end() - static_cast<long>(cut));
    return b;
  };
  // The parameters come as rows, cols but the words go out as cols, rows, which is the order of
  // this form. With cut = 1 the image would need the first byte of the closing word to be
  // complete.
  const auto form30038 = [&](uint32_t n, uint32_t rows, uint32_t cols, uint32_t c, size_t cut = 0) {
    Bytes b;
    add32(b, n);
    add32(b, cols);
    add32(b, rows);
    add32(b, c);
    b.insert(b.end(), w.begin(), w.end() - static_cast<long>(cut));
    add32(b, FP_TEMPLATE_30038);
    return b;
  };
  // In the huge case the product of the sides is 2^60, which becomes 0 in 32-bit arithmetic; a
  // length check done in 32 bits would let it pass.
  struct Case {
    const char* what;
    Bytes blob;
  } cases[] = {
      {"list without images", list(0, 1, 8)},
      {"list with 3 channels", list(1, 3, 8)},
      {"list with 16-bit pixels", list(1, 1, 16)},
      {"list claiming two images", list(2, 1, 8)},
      {"list image cut short", list(1, 1, 8, 1)},
      {"30038 without images", form30038(0, 48, 48, 1)},
      {"30038 with 2 bytes per pixel", form30038(1, 48, 48, 2)},
      {"30038 image into its last word", form30038(1, 48, 48, 1, 1)},
      {"30038 claiming two images", form30038(2, 48, 48, 1)},
      {"30038 huge image", form30038(1, 0x40000000, 0x40000000, 1)},
      {"too short", Bytes{1, 0, 0}},
  };
  const int used = usedBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decodeTemplateBlob(c.blob.data(), static_cast<int32_t>(c.blob.size()), obj_, false), -1);
    expectEmpty(obj_);
    EXPECT_EQ(usedBytes(), used);
    // Each blob goes through the resizing load too, which has to refuse it on the same grounds and
    // leave the object just as empty.
    EXPECT_EQ(cv_resize_template(c.blob.data(), 1, static_cast<int32_t>(c.blob.size()), 48, 48, obj_), -1);
    expectEmpty(obj_);
    EXPECT_EQ(usedBytes(), used);
  }
  // The good list loads, plain and resized.
  const Bytes good = list(1, 1, 8);
  // The same helper with honest values loads, which shows that the refusals above are due to the
  // altered words and not to the way the blobs are built.
  EXPECT_EQ(decodeTemplateBlob(good.data(), static_cast<int32_t>(good.size()), obj_, false), 1);
  FreeTemplate(obj_);
  obj_ = BindTemplate(1);
  // Refused resizing loads: no slot, a size the extractor does not take.
  obj_->slot = 0;
  EXPECT_EQ(cv_resize_template(good.data(), 1, static_cast<int32_t>(good.size()), 48, 48, obj_), -1);
  // The slot is put back before the sizes are tried, otherwise the missing slot would explain
  // those refusals as well. 47 is an odd height, and 0 leaves no image at all.
  obj_->slot = 1;
  EXPECT_EQ(cv_resize_template(good.data(), 1, static_cast<int32_t>(good.size()), 47, 48, obj_), -1);
  EXPECT_EQ(cv_resize_template(good.data(), 1, static_cast<int32_t>(good.size()), 0, 48, obj_), -1);
  expectEmpty(obj_);
  // The target need not be square nor match the stored 48 x 48.
  EXPECT_EQ(cv_resize_template(good.data(), 1, static_cast<int32_t>(good.size()), 56, 52, obj_), 1);
  EXPECT_EQ(obj_->store->rows, 56);
  EXPECT_EQ(obj_->capacity, 50);
}

// Writes the seed corpora of the stored-template fuzz targets below the
// folder FP_WRITE_TEMPLATE_CORPUS names (tests/fuzz/corpus when the corpora
// are renewed by hand): current forms into stored_template/, older forms and
// inputs of the resizing load into older_template/.
TEST_F(TemplateIoTest, WriteFuzzCorpus) {
  const char* dir = std::getenv("FP_WRITE_TEMPLATE_CORPUS");
  // Without the variable the test is skipped, so an ordinary run writes no files.
  if (dir == nullptr) GTEST_SKIP() << "FP_WRITE_TEMPLATE_CORPUS not set";
  const auto write = [&](const std::string& name, const Bytes& b) {
    // rfind with position 0 tests for a prefix. Only names starting with "current" go to
    // stored_template/, so the name of an entry decides which target receives it.
    const bool older = name.rfind("current", 0) != 0;
    // Both folders must exist beforehand, because std::ofstream creates none.
    std::ofstream(std::string(dir) + (older ? "/older_template/" : "/stored_template/") + name,
                  std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  const Body small = SmallBody();
  write("current-flag0", Blob(small.bytes(), FP_TEMPLATE_VERSION));
  Body full = small;
  full.records = 250;
  write("current-flag1", Blob(full.bytes(), 1u << 24 | FP_TEMPLATE_VERSION));
  Body one;
  one.images = {Bytes(256, 4)};
  one.features = {{0, {}}};
  one.groups = {{0}};
  one.records = -1;
  write("current-one", Blob(one.bytes(), FP_TEMPLATE_VERSION));
  Bytes cut = Blob(small.bytes(), FP_TEMPLATE_VERSION);
  // Removing 101 bytes takes off as many as the levels occupy and one byte of the body.
  cut.resize(cut.size() - 101);
  write("current-truncated", cut);
  Bytes flag2 = Blob(small.bytes(), FP_TEMPLATE_VERSION);
  // Byte 3 is the top byte of the little-endian version word and thus the layout flag, set to a
  // value the decoder refuses.
  flag2[3] = 2;
  write("current-flag2", flag2);
  Body dup = small;
  dup.groups = {{0, 1}, {1}};
  write("current-member-twice", Blob(dup.bytes(), FP_TEMPLATE_VERSION));

  const Bytes w = SensorWindow("fvc2002/DB3_B/101_1.pgm", 100, 100, 48, 48);
  Bytes list;
  add32(list, 1);
  add32(list, 48);
  add32(list, 48);
  add32(list, 1);
  add32(list, 8);
  list.insert(list.end(), w.begin(), w.end());
  write("list-48", list);
  Bytes headed;
  add32(headed, 30);
  headed.insert(headed.end(), list.begin(), list.end());
  write("headed-48", headed);
  Bytes f30038;
  add32(f30038, 1);
  add32(f30038, 48);
  add32(f30038, 48);
  add32(f30038, 1);
  f30038.insert(f30038.end(), w.begin(), w.end());
  add32(f30038, FP_TEMPLATE_30038);
  write("form30038-48", f30038);
  Bytes huge = f30038;
  // Offset 4 holds the column count, so the form claims an enormous width over the data of a 48 x
  // 48 image.
  put32(huge, 4, 0x40000000);
  write("form30038-huge", huge);
  write("short", Bytes{3, 0, 0, 0});
  // An engine-made template of real 48 x 48 windows.
  enrolWindows(obj_, "fvc2002/DB3_B/101_1.pgm", {{100, 100}, {100, 112}, {112, 104}}, 48);
  const Bytes enrolled = save(obj_);
  write("current-enrolled-48", enrolled);
  // The same bytes are written a second time under a name that sends them to the older forms,
  // since the resizing load accepts current blobs too.
  write("resize-enrolled-48", enrolled);
}

}  // namespace
