// Tests of the engine's public interface: slots, level lists, the
// calibration-learning replay, the stored form, the recent-feature buffer and
// the 8-bit front end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fp_calibrate.h"
#include "fp_engine.h"
#include "fp_engine_state.h"
#include "fp_extract.h"
#include "fp_feature_buffer.h"
#include "fp_image.h"
#include "fp_linear.h"
#include "fp_memory.h"
#include "fp_quant.h"
#include "fp_segment.h"
#include "fp_template_io.h"
#include "pool_fixture.h"
#include "template_support.h"
#include "test_data.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tmpl_test::SensorWindow;

// Shared helpers for the engine tests. They check the engine's return codes with EXPECT, which
// does not stop the calling test, so a test that needs the returned pointer asserts on it itself.
class EngineTest : public PoolTest {
 protected:
  // Makes and initialises an object. The second call gives it its store and binds it to a slot
  // while one is free; after cv_new_template alone it has neither.
  static fpObject* Bound() {
    fpObject* o = nullptr;
    EXPECT_EQ(cv_new_template(&o), 1);
    EXPECT_EQ(cv_init_template(o), 1);
    return o;
  }

  // The feature of a 96 x 96 window through the 8-bit front end.
  static fpFeature* Extract(const std::string& print, int top, int left) {
    // An empty window ends in a null feature before the engine is called, which is why callers
    // assert on the result.
    const Bytes w = SensorWindow(print, top, left, 96, 96);
    fpFeature* f = nullptr;
    uint32_t area = 0;
    if (w.empty()) return nullptr;
    EXPECT_EQ(cv_get_bmp_feature(w.data(), 96, 96, &area, &f), 1);
    return f;
  }

  // Asks for the size first and passes exactly that as the capacity, so each use also checks that
  // the reported size is enough.
  static Bytes Save(const fpObject* o) {
    uint32_t size = 0;
    EXPECT_EQ(cv_get_template_size(&size, o), 1);
    Bytes b(size, 0);
    EXPECT_EQ(cv_template_save(b.data(), static_cast<int32_t>(size), o), 1);
    return b;
  }
};

// Recording enrol and identify methods put into an object's slots.
struct Recorded {
  // The first three fields are what RecordingIdentify hands back, answer is what RecordingEnrol
  // returns, and images is filled by the calls themselves.
  int32_t count = 0;
  int32_t score = 0;
  int32_t update = 0;
  int answer = 1;
  std::vector<Bytes> images;  // raw image of each enrolled capture
};
// The slots take plain functions without a context argument, so the recorder has to be global.
// Tests that use it assign a fresh Recorded{} first, or results of an earlier test would leak in.
Recorded g_rec;

// Copies the raw image, since the feature may be gone when the test compares. A feature without a
// raw image still adds an empty entry, so the number of images equals the number of calls.
int RecordingEnrol(fpObject*, fpFeature* f, float, int32_t) {
  const fpImage* raw = f->raw_image;
  g_rec.images.push_back(raw != nullptr
                             ? Bytes(raw->data.get(), raw->data.get() + raw->height * raw->width)
                             : Bytes());
  return g_rec.answer;
}
int RecordingIdentify(fpObject* o, fpFeature*, int32_t* update) {
  *update = g_rec.update;
  // Changes the count during the call, as a template update would, so a test can tell whether the
  // engine reads it before or after identification.
  o->store->count = g_rec.count;
  return g_rec.score;
}

// ---------------------------------------------------------------------------
// Slots.

TEST_F(EngineTest, SixteenthObjectStaysUnboundAndIsRefused) {
  std::vector<fpObject*> objects;
  // Slots count from 1 while the arrays count from 0. slot_used holds the slot's own number, with
  // 0 for a free slot.
  for (uint32_t s = 1; s <= 15; ++s) {
    objects.push_back(Bound());
    EXPECT_EQ(objects.back()->slot, s);
    EXPECT_EQ(alltemps->slot_used[s - 1], s);
    EXPECT_EQ(alltemps->score_avg[s - 1], 50u);
  }
  fpObject* extra = Bound();
  EXPECT_EQ(extra->slot, 0u);
  EXPECT_EQ(alltemps->obj_count, 16u);
  // Slot 2's history starts at entry 30, so slot 15's covers 420 to 449 and this is its last
  // entry. Verifying an object without a slot must not write into it.
  const uint32_t history_before = alltemps->history[449];

  fpFeature* f = tmpl_test::TaggedFeature(96, 96, 7);
  // The -5 lets the check below tell that the refused verification itself wrote update = 0.
  int32_t score = -5, update = -5, code = 0;
  // Verification signals refusal with 0, while enrolment, saving and loading use -1.
  EXPECT_EQ(cv_vertify_feature(extra, f, &score, &update), 0);
  EXPECT_EQ(update, 0);
  EXPECT_EQ(cv_enroll_feature(extra, f, &code, 0.75f, 0), -1);
  Bytes buf(20000, 0xEE);
  EXPECT_EQ(cv_template_save(buf.data(), static_cast<int32_t>(buf.size()), extra), -1);
  EXPECT_EQ(cv_template_load(buf.data(), 0, static_cast<int32_t>(buf.size()), extra), -1);
  EXPECT_EQ(alltemps->history[449], history_before);
  EXPECT_EQ(alltemps->slot_used[14], 15u);
  tmpl_test::FreeFeature(f);

  // Deleting the unbound object lowers obj_count, which had counted it, but must leave every slot
  // entry alone.
  EXPECT_EQ(cv_del_template(extra, 0), 1);
  EXPECT_EQ(alltemps->slot_used[14], 15u);  // slot 15 belongs to its own object
  for (fpObject* o : objects) EXPECT_EQ(cv_del_template(o, 0), 1);
  EXPECT_EQ(alltemps->obj_count, 0u);
}

// Unbinding clears the slot's history and levels to 0, and binding fills the history with 2. The
// three values 0, 1 and 2 let the test tell a cleared, a used and a freshly bound slot apart.
TEST_F(EngineTest, DeletionClearsTheSlotAndFreesTheLowestForTheNext) {
  fpObject* a = Bound();
  fpObject* b = Bound();
  ASSERT_EQ(b->slot, 2u);
  for (auto& l : fingermaters->levels[1]) l = 9;
  alltemps->history[30] = 1;
  EXPECT_EQ(cv_del_template(b, 0), 1);
  EXPECT_EQ(alltemps->slot_used[1], 0u);
  EXPECT_EQ(alltemps->obj_count, 1u);
  for (int i = 0; i < FP_HISTORY_LEN; ++i) EXPECT_EQ(alltemps->history[30 + i], 0u);
  for (uint32_t l : fingermaters->levels[1]) EXPECT_EQ(l, 0u);
  // Object a still holds slot 1, so 2 is the lowest free number.
  fpObject* c = Bound();
  EXPECT_EQ(c->slot, 2u);
  for (int i = 0; i < FP_HISTORY_LEN; ++i) EXPECT_EQ(alltemps->history[30 + i], 2u);
  EXPECT_EQ(cv_del_template(nullptr, 0), -1);
  cv_del_template(a, 0);
  cv_del_template(c, 0);
}

TEST_F(EngineTest, ReinitialisingKeepsTheSlotAndFreesTheOldStore) {
  fpObject* o = Bound();
  fpFeature* f = Extract("fvc2002/DB3_B/101_1.pgm", 102, 102);
  ASSERT_NE(f, nullptr);
  // Taken with the feature alive but before the enrolment, so the equality further down means that
  // initialising again gave back everything the enrolment had added to the store.
  const int before = usedBytes();
  int32_t code = 0;
  ASSERT_EQ(cv_enroll_feature(o, f, &code, 0.75f, 0), 1);
  ASSERT_EQ(o->store->count, 1);
  // Binding would fill the history with 2; a 1 that survives shows that the object kept its slot
  // and was not bound a second time.
  alltemps->history[0] = 1;
  EXPECT_EQ(cv_init_template(o), 1);
  EXPECT_EQ(o->slot, 1u);
  EXPECT_EQ(o->store->count, 0);
  EXPECT_EQ(alltemps->history[0], 1u);
  EXPECT_EQ(usedBytes(), before);
  // Initialising accepts an object marked 1 and refuses one marked 2. The mark goes back to 1
  // before the object is deleted.
  o->valid = 2;
  EXPECT_EQ(cv_init_template(o), -1);
  o->valid = 1;
  cv_del_feature(&f);
  EXPECT_EQ(f, nullptr);
  cv_del_template(o, 0);
}

// Each entry point has to notice the missing store before using it. Deletion alone succeeds, so an
// object that was never initialised can still be disposed of.
TEST_F(EngineTest, ObjectWithoutStoreIsRefused) {
  fpObject* o = nullptr;
  ASSERT_EQ(cv_new_template(&o), 1);  // made, never initialised
  fpFeature* f = tmpl_test::TaggedFeature(96, 96, 3);
  int32_t code = 0, score = 0, update = 0;
  uint32_t size = 0;
  EXPECT_EQ(cv_enroll_feature(o, f, &code, 0.5f, 0), -1);
  EXPECT_EQ(cv_vertify_feature(o, f, &score, &update), 0);
  EXPECT_EQ(cv_get_template_size(&size, o), -1);
  EXPECT_EQ(cv_del_template(o, 0), 1);
  tmpl_test::FreeFeature(f);
}

// ---------------------------------------------------------------------------
// Level lists.

TEST_F(EngineTest, LevelListRuleOnEnrolmentAndVerification) {
  struct Case {
    int32_t count;
    int position;  // where the level lands; 24 with the list moved down
    bool shifted;
  };
  // Count 1 writes index 0 and count 25 the last index, 24. With 0 or 26 there is no matching
  // index: the list moves down one place, the oldest level drops out and the new one goes to the
  // end.
  const Case cases[] = {{0, 24, true}, {1, 0, false}, {25, 24, false}, {26, 24, true}};
  for (const Case& c : cases) {
    for (int path = 0; path < 2; ++path) {
      SCOPED_TRACE(testing::Message() << "count " << c.count << (path ? " verify" : " enrol"));
      fpObject* o = Bound();
      uint32_t* levels = fingermaters->levels[o->slot - 1];
      for (int i = 0; i < FP_SLOT_LEVELS; ++i) levels[i] = 100 + i;
      // 7 lies outside 100 to 124, so the new level cannot be mistaken for one already in the
      // list.
      fingermaters->current_level = 7;
      o->methods.enrol = RecordingEnrol;
      o->methods.identify = RecordingIdentify;
      fpFeature* f = tmpl_test::TaggedFeature(96, 96, 5);
      g_rec = Recorded{};
      if (path == 0) {
        // RecordingEnrol leaves the count alone, so this value is what the engine sees throughout
        // the call.
        o->store->count = c.count;  // the count before enrolment counts
        int32_t code = 0;
        EXPECT_EQ(cv_enroll_feature(o, f, &code, 0.75f, 0), 1);
      } else {
        g_rec.count = c.count;  // the count after the update counts
        g_rec.score = 60;
        g_rec.update = 1;
        int32_t score = 0, update = 0;
        EXPECT_EQ(cv_vertify_feature(o, f, &score, &update), 1);
        EXPECT_EQ(score, 60);
        EXPECT_EQ(update, 1);
      }
      for (int i = 0; i < FP_SLOT_LEVELS; ++i) {
        // With count 26, for example, levels 100, 101, ..., 124 become 101, ..., 124, 7: index 0
        // expects 101, index 23 expects 124 and index 24 expects 7.
        const uint32_t expect = i == c.position ? 7u
                                : c.shifted && i < 24 ? 100u + i + 1
                                                      : 100u + i;
        EXPECT_EQ(levels[i], expect) << "level " << i;
      }
      // The count was set by hand with no sub-templates behind it, so it returns to 0 before the
      // object is deleted.
      o->store->count = 0;
      tmpl_test::FreeFeature(f);
      cv_del_template(o, 0);
    }
  }
}

TEST_F(EngineTest, ScoreZeroChangesNeitherLevelsNorRing) {
  fpObject* o = Bound();
  o->methods.identify = RecordingIdentify;
  ASSERT_EQ(o->slot, 1u);
  // Rings of 4 x 4 frames, as the pipeline leaves them.
  pcalinfo->param_ring = static_cast<uint32_t*>(finger_malloc(16 * 7 * 4, 1));
  // Sixteen entries of 4 x 4 samples, 2 bytes each. The test treats entry 15 as the current
  // capture, from which a match is copied to ring_pos.
  pcalinfo->raw_ring = static_cast<uint16_t*>(finger_malloc(16 * 16 * 2, 1));
  pcalinfo->cal_ring = static_cast<float*>(finger_malloc(16 * 16 * 4, 1));
  pcalinfo->rows = pcalinfo->cols = 4;
  pcalinfo->ring_pos = 3;
  pcalinfo->cal_state = 2;
  // First sample of entry 15. The 77 is looked for at 3 * 16, the start of entry 3, after the
  // match.
  pcalinfo->raw_ring.get()[15 * 16] = 77;
  fingermaters->current_level = 9;
  fpFeature* f = tmpl_test::TaggedFeature(96, 96, 5);
  int32_t score = 0, update = 0;
  g_rec = Recorded{};
  // Score 0 comes together with update = 1, so the test shows that the score decides first: no
  // level is stored although an update was reported.
  g_rec.score = 0;
  g_rec.update = 1;
  g_rec.count = 3;
  EXPECT_EQ(cv_vertify_feature(o, f, &score, &update), 1);
  EXPECT_EQ(pcalinfo->ring_pos, 3);
  for (uint32_t l : fingermaters->levels[0]) EXPECT_EQ(l, 0u);
  // The reverse case: a match without an update moves the ring on but leaves the level list alone.
  // Ring and levels thus depend on different results.
  g_rec.score = 40;
  g_rec.update = 0;
  EXPECT_EQ(cv_vertify_feature(o, f, &score, &update), 1);
  EXPECT_EQ(pcalinfo->ring_pos, 4);  // a match is pushed at place 3
  EXPECT_EQ(pcalinfo->raw_ring.get()[3 * 16], 77);
  for (uint32_t l : fingermaters->levels[0]) EXPECT_EQ(l, 0u);  // no update, no level
  o->store->count = 0;
  tmpl_test::FreeFeature(f);
  cv_del_template(o, 0);
}

TEST_F(EngineTest, EnrolmentRefusals) {
  fpObject* o = Bound();
  fpFeature* f = tmpl_test::TaggedFeature(96, 96, 5);
  fpFeature* none = tmpl_test::TaggedFeature(96, 96, 0);
  int32_t code = 0;
  struct Case {
    fpFeature* feature;
    float ratio;
  };
  // The ratio must lie within 0 to 1. The last two rows have a valid ratio, so there it is the
  // feature that causes the refusal.
  const Case cases[] = {{f, 1.5f}, {f, -0.1f}, {none, 0.5f}, {nullptr, 0.5f}};
  for (const Case& c : cases) {
    EXPECT_EQ(cv_enroll_feature(o, c.feature, &code, c.ratio, 0), -1) << c.ratio;
  }
  EXPECT_EQ(cv_enroll_feature(nullptr, f, &code, 0.5f, 0), -1);
  for (uint32_t l : fingermaters->levels[0]) EXPECT_EQ(l, 0u);

  // A refused capture is a failure; the special codes go to the caller.
  o->methods.enrol = RecordingEnrol;
  g_rec = Recorded{};
  // Pairs of the method's answer and the result expected from cv_enroll_feature. Only -1 counts as
  // a failure here; 1000 and above still report 1.
  const int answers[][2] = {{-1, -1}, {1, 1}, {1000, 1}, {1001, 1}, {1002, 1}};
  for (const auto& a : answers) {
    g_rec.answer = a[0];
    // 55 marks the code as untouched. Answers from 1001 on replace it, while -1, 1 and 1000 leave
    // it as it was.
    code = 55;
    EXPECT_EQ(cv_enroll_feature(o, f, &code, 0.5f, 0), a[1]) << a[0];
    EXPECT_EQ(code, a[0] >= 1001 ? a[0] : 55) << a[0];
  }
  // A feature of another size than a sized store's.
  o->store->rows = 48;
  o->store->cols = 48;
  g_rec.answer = 1;
  EXPECT_EQ(cv_enroll_feature(o, f, &code, 0.5f, 0), -1);
  o->store->rows = o->store->cols = 0;
  tmpl_test::FreeFeature(f);
  tmpl_test::FreeFeature(none);
  cv_del_template(o, 0);
}

// ---------------------------------------------------------------------------
// Calibration-learning replay.

// Ring frames made from windows of a print as 10-bit samples, and the image
// each replayed capture must give through the same routines in order.
class ReplayTest : public EngineTest {
 protected:
  // All rings and frames here share this size; kN is the number of samples in one ring entry.
  static constexpr int kRows = 96, kCols = 96, kN = kRows * kCols;

  void SetUp() override {
    // The base set-up comes first, because it makes the pool and the pcalinfo block that the next
    // lines use.
    EngineTest::SetUp();
    pcalinfo->param_ring = static_cast<uint32_t*>(finger_malloc(16 * 7 * 4, 1));
    pcalinfo->raw_ring = static_cast<uint16_t*>(finger_malloc(16 * kN * 2, 1));
    pcalinfo->cal_ring = static_cast<float*>(finger_malloc(16 * kN * 4, 1));
    pcalinfo->rows = kRows;
    pcalinfo->cols = kCols;
    kvalue = static_cast<float*>(finger_malloc(kN * 4, 1));
    // The values 0 to 0.06 repeat every 7 samples. As 96 % 7 is 5, the second row starts at 0.05,
    // so the map differs from row to row and a wrongly indexed kvalue is not hidden by a uniform
    // one.
    for (int i = 0; i < kN; ++i) kvalue[i] = static_cast<float>(i % 7) * 0.01f;
    g_imgh = kRows;
    g_imgw = kCols;
  }

  // Capture c as entry 15: a window of the print shifted by c, its gains.
  void Current(int c) {
    // Each capture moves 4 rows and 3 columns on, so captures differ in content and a replay in
    // the wrong order fails the comparison.
    const Bytes w = SensorWindow("fvc2002/DB3_B/101_1.pgm", 60 + 4 * c, 60 + 3 * c, kRows, kCols);
    ASSERT_EQ(w.size(), static_cast<size_t>(kN));
    uint16_t* raw = pcalinfo->raw_ring.get() + 15 * kN;
    // Scales the 8-bit pixel by 4 and adds the capture number: a pixel of 100 gives 403 in capture
    // 3.
    for (int i = 0; i < kN; ++i) raw[i] = static_cast<uint16_t>(w[i] * 4 + c);
    const float g[4] = {1.0f + 0.01f * c, 2.0f, 1.5f, 1.0f};
    // An entry has 7 words. The first four hold the gains as raw float bits, hence memcpy rather
    // than assignment, which would convert them to integers.
    uint32_t* e = pcalinfo->param_ring.get() + 15 * 7;
    std::memcpy(e, g, sizeof g);
    e[4] = 1;
    e[5] = 2;
    e[6] = static_cast<uint32_t>(c % 16);
    // Computed at once, because the next capture overwrites entry 15.
    expected_.push_back(Expected(raw, e));
  }

  // The 8-bit image calibration, segmentation and quantisation make.
  static Bytes Expected(const uint16_t* raw, const uint32_t* e) {
    // Calibration changes the frame in place, so it works on a copy and the ring keeps its raw
    // samples for the engine. The order matters: segmentation reads the calibrated frame, and
    // quantisation needs the mask that segmentation fills.
    std::vector<int16_t> frame(raw, raw + kN);
    float g[4];
    std::memcpy(g, e, sizeof g);
    EXPECT_EQ(calbrateByAGC(frame.data(), g[0], g[1], g[2], g[3], e[4], e[5], e[6], kCols, kRows,
                            kvalue),
              0);
    Bytes mask(kN, 0), out(kN, 0);
    fingerBackgroundSegEx(frame.data(), kCols, kRows, mask.data());
    EXPECT_EQ(fingerQuantationAndSegCC_testself(frame.data(), kCols, kRows, 0, out.data(),
                                                mask.data()),
              0);
    return out;
  }

  std::vector<Bytes> expected_;
};

TEST_F(ReplayTest, EleventhCaptureReplaysAllOldestFirstAcrossTheWrap) {
  // Learning ends when the ring position reaches 11. From 0 that takes eleven captures; from 9 it
  // takes two, and only those two are replayed.
  for (int start : {0, 9}) {
    SCOPED_TRACE(testing::Message() << "ring position " << start);
    pcalinfo->ring_pos = start;
    pcalinfo->cal_state = 0;
    expected_.clear();
    fpObject* o = Bound();
    o->methods.enrol = RecordingEnrol;
    g_rec = Recorded{};
    fpFeature* f = tmpl_test::TaggedFeature(96, 96, 5);
    int32_t code = 0;
    for (int c = 0; c < 11; ++c) {
      // Plays the part of the sensor: fills entry 15, which the following enrolment pushes into
      // the ring.
      Current(c);
      // From position 9 the ring reaches 11 at once: one capture replays.
      EXPECT_EQ(cv_enroll_feature(o, f, &code, 0.75f, 0), 1);
      if (pcalinfo->cal_state != 0) break;
      // Until learning ends, enrolment answers 1 but only stores the capture; the enrol method has
      // not been called yet.
      EXPECT_TRUE(g_rec.images.empty()) << "capture " << c;
    }
    EXPECT_EQ(pcalinfo->cal_state, 2);
    const size_t replayed = start == 0 ? 11 : 2;
    ASSERT_EQ(g_rec.images.size(), replayed);
    // expected_ is in capture order, so equal indices mean that the oldest capture was replayed
    // first.
    for (size_t i = 0; i < replayed; ++i) EXPECT_EQ(g_rec.images[i], expected_[i]) << i;
    // The counter ends one above the number of replayed captures: 12 from position 0 and 3 from
    // position 9.
    EXPECT_EQ(o->learn_count, static_cast<int32_t>(replayed) + 1);
    tmpl_test::FreeFeature(f);
    cv_del_template(o, 0);
  }
}

TEST_F(ReplayTest, WithoutRingsTheCaptureIsEnrolledAtOnce) {
  // One missing ring is enough to switch learning off, even with cal_state 0. The pointer is
  // nulled as well, since that is what the engine can test.
  finger_free(pcalinfo->cal_ring.get());
  pcalinfo->cal_ring = nullptr;
  pcalinfo->cal_state = 0;
  fpObject* o = Bound();
  o->methods.enrol = RecordingEnrol;
  g_rec = Recorded{};
  fpFeature* f = tmpl_test::TaggedFeature(96, 96, 5);
  int32_t code = 0;
  EXPECT_EQ(cv_enroll_feature(o, f, &code, 0.75f, 0), 1);
  // The method ran during the call itself and the ring position did not move, so nothing was held
  // back for a replay.
  EXPECT_EQ(g_rec.images.size(), 1u);
  EXPECT_EQ(pcalinfo->ring_pos, 0);
  tmpl_test::FreeFeature(f);
  cv_del_template(o, 0);
}

// ---------------------------------------------------------------------------
// 8-bit front end.

TEST_F(EngineTest, BmpFeatureMakesTheBlocksAndRingsForItsSize) {
  fpFeature* f = Extract("fvc2002/DB3_B/101_1.pgm", 102, 102);
  ASSERT_NE(f, nullptr);
  EXPECT_GT(f->kpt_count, 0);
  // The 8-bit front end leaves state 3. The test sets 2 further down so that matches are pushed
  // into the rings.
  EXPECT_EQ(pcalinfo->cal_state, 3);
  EXPECT_EQ(pcalinfo->rows, 96);
  EXPECT_EQ(pcalinfo->cols, 96);
  ASSERT_NE(pcalinfo->cal_ring, nullptr);
  EXPECT_EQ(g_imgh, 96);
  EXPECT_EQ(g_quan_num, 1);
  uint32_t q = 0;
  EXPECT_EQ(cv_get_fingerquality(f, &q), 1);
  // Only the low byte of the stored quality is handed out.
  EXPECT_EQ(q, f->quality & 0xFF);
  // A capture pushed into all 16 entries of the rings stays inside them.
  pcalinfo->cal_state = 2;
  fpObject* o = Bound();
  o->methods.identify = RecordingIdentify;
  g_rec = Recorded{};
  g_rec.score = 50;
  // Pushes go to places 0 to 14, as entry 15 holds the current capture. After 17 of them the
  // position is 17 - 15 = 2.
  for (int i = 0; i < 17; ++i) {
    int32_t score = 0, update = 0;
    EXPECT_EQ(cv_vertify_feature(o, f, &score, &update), 1);
  }
  EXPECT_EQ(pcalinfo->ring_pos, 2);  // the 16th push wraps to place 0
  // A frame of another size makes the blocks and rings anew.
  const Bytes w = SensorWindow("fvc2002/DB3_B/101_1.pgm", 100, 100, 112, 112);
  uint32_t area = 0;
  EXPECT_EQ(cv_get_bmp_feature(w.data(), 112, 112, &area, &f), 1);
  EXPECT_EQ(pcalinfo->rows, 112);
  EXPECT_EQ(pcalinfo->ring_pos, 0);
  EXPECT_GT(area, 0u);
  pcalinfo->cal_state = 2;
  // A frame now has 112 * 112 = 12544 samples instead of 9216, so 16 pushes would run past rings
  // still sized for the earlier frame.
  for (int i = 0; i < 16; ++i) {
    int32_t score = 0, update = 0;
    cv_vertify_feature(o, f, &score, &update);
  }
  EXPECT_EQ(cv_get_bmp_feature(nullptr, 96, 96, &area, &f), -1);
  o->store->count = 0;
  cv_del_feature(&f);
  cv_del_template(o, 0);
}

// ---------------------------------------------------------------------------
// Stored form.

void Put32(Bytes& b, uint32_t v) {
  // Low byte first, whatever the host's byte order: 0x01020300 becomes 00 03 02 01.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

TEST_F(EngineTest, BlobOfOneSubTemplate) {
  fpObject* o = Bound();
  fpFeature* f = Extract("fvc2002/DB3_B/101_1.pgm", 102, 102);
  ASSERT_NE(f, nullptr);
  int32_t code = 0;
  ASSERT_EQ(cv_enroll_feature(o, f, &code, 0.75f, 0), 1);
  // The four bytes of each level are not all alike, so a wrong byte order in the trailer would be
  // seen.
  for (int i = 0; i < FP_SLOT_LEVELS; ++i) fingermaters->levels[0][i] = 0x01020300u + i;
  uint32_t size = 0;
  ASSERT_EQ(cv_get_template_size(&size, o), 1);
  // 4 version + 4 N + 16 + 9216 image + 2 + 9750 + 4 feature + 4 M + 1 + 1
  // group + 4 P + 8 size + 4 K2 + 100 trailer.
  EXPECT_EQ(size, 19118u);
  // The 8 extra bytes stay 0xEE unless the save writes past the size it was given.
  Bytes blob(size + 8, 0xEE);
  // One byte too few has to be refused before anything is written, so the caller's buffer stays
  // whole.
  EXPECT_EQ(cv_template_save(blob.data(), static_cast<int32_t>(size) - 1, o), -1);
  for (uint8_t b : blob) ASSERT_EQ(b, 0xEE);
  ASSERT_EQ(cv_template_save(blob.data(), static_cast<int32_t>(size), o), 1);
  EXPECT_EQ(blob[size], 0xEE);
  blob.resize(size);
  // The version word 0x011F3C7F, low byte first. Its top byte is the layout flag 1; the rest,
  // 0x1F3C7F, is the number cv_get_version returns.
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 4), (Bytes{0x7F, 0x3C, 0x1F, 0x01}));
  Bytes trailer;
  for (int i = 0; i < FP_SLOT_LEVELS; ++i) Put32(trailer, 0x01020300u + i);
  // The trailer takes the last 100 bytes, 25 levels of 4 bytes each: 19118 - 100 = 19018.
  EXPECT_EQ(Bytes(blob.begin() + 19018, blob.end()), trailer);
  Bytes head;
  Put32(head, 1);
  Put32(head, 96);
  Put32(head, 96);
  Put32(head, 1);
  Put32(head, 8);
  EXPECT_EQ(Bytes(blob.begin() + 4, blob.begin() + 24), head);

  // Save, load in a fresh pool, save: the same bytes.
  cv_del_feature(&f);
  cv_del_template(o, 0);
  // Run by hand to get a new pool in the middle of the test. The load then cannot lean on state
  // left from saving, and o and f had to be released before their pool went away.
  TearDown();
  SetUp();
  fpObject* p = Bound();
  ASSERT_EQ(cv_template_load(blob.data(), 0, static_cast<int32_t>(blob.size()), p), 1);
  // The last level: 0x01020300 + 24, where 24 is 0x18.
  EXPECT_EQ(fingermaters->levels[0][24], 0x01020318u);
  EXPECT_EQ(Save(p), blob);

  // Damaged blobs leave the object empty and the levels as they were.
  fpObject* q = Bound();
  for (uint32_t& l : fingermaters->levels[1]) l = 3;
  const Bytes bad = [&] {
    Bytes b = blob;
    // Changes the low byte of the count that follows the version word, turning 1 into 255.
    b[4] = 0xFF;  // N far beyond the capacity
    return b;
  }();
  // The image covers bytes 24 to 9239, so a cut at 5000 falls inside it and the load has to clean
  // up a half-read sub-template.
  const Bytes cut(blob.begin(), blob.begin() + 5000);
  for (const Bytes* b : {&cut, &bad}) {
    EXPECT_EQ(cv_template_load(b->data(), 0, static_cast<int32_t>(b->size()), q), -1);
    EXPECT_EQ(q->store->count, 0);
    EXPECT_EQ(q->store->images, nullptr);
    // The blob with the wrong count still carries a complete trailer. Levels may be taken over
    // only once the whole template has been read.
    for (uint32_t l : fingermaters->levels[1]) EXPECT_EQ(l, 3u);
  }
  // Three bytes cannot even hold the version word.
  EXPECT_EQ(cv_template_load(blob.data(), 0, 3, q), -1);
  EXPECT_EQ(cv_template_load(nullptr, 0, 100, q), -1);
  covertype = 0;
  EXPECT_EQ(cv_template_load(blob.data(), 1, static_cast<int32_t>(blob.size()), q), 1);
  // The second argument of the load ends up in covertype, which was set to 0 just before.
  EXPECT_EQ(covertype, 1);
  EXPECT_EQ(q->store->count, 1);

  // Runs only when the variable is set. The stored_template directory must already exist there, as
  // ofstream does not create directories.
  if (const char* dir = std::getenv("FP_WRITE_TEMPLATE_CORPUS")) {
    std::ofstream(std::string(dir) + "/stored_template/engine-saved-96", std::ios::binary)
        .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
  }
  cv_del_template(p, 0);
  cv_del_template(q, 0);
}

// The version word (and the last word) choose the form and whether the
// blob carries the slot trailer.
TEST_F(EngineTest, VersionWordPicksFormAndTrailer) {
  fpObject* e = Bound();
  fpFeature* f = Extract("fvc2002/DB3_B/101_1.pgm", 102, 102);
  ASSERT_NE(f, nullptr);
  int32_t code = 0;
  ASSERT_EQ(cv_enroll_feature(e, f, &code, 0.75f, 0), 1);
  cv_del_feature(&f);
  const Bytes saved = Save(e);  // layout flag 1: all 250 keypoint records
  cv_del_template(e, 0);
  const Bytes w = SensorWindow("fvc2002/DB3_B/101_1.pgm", 120, 120, 48, 48);
  ASSERT_EQ(w.size(), 48u * 48u);
  Bytes list;  // an image list of one 48 x 48 image
  Put32(list, 1);
  for (uint32_t v : {48u, 48u, 1u, 8u}) Put32(list, v);
  list.insert(list.end(), w.begin(), w.end());
  Bytes trailer;
  for (int i = 0; i < FP_SLOT_LEVELS; ++i) Put32(trailer, 0xA0 + i);
  // Puts a version word in front of the image list and, on request, the 25 levels behind it.
  const auto headed = [&](uint32_t word, bool with_trailer) {
    Bytes b;
    Put32(b, word);
    b.insert(b.end(), list.begin(), list.end());
    if (with_trailer) b.insert(b.end(), trailer.begin(), trailer.end());
    return b;
  };
  // Keeps the body of the saved blob and changes only the first word and the last 100 bytes, so
  // differing results come from the version word alone.
  const auto current = [&](uint32_t word) {
    Bytes b = saved;
    b[0] = static_cast<uint8_t>(word);
    b[1] = static_cast<uint8_t>(word >> 8);
    b[2] = static_cast<uint8_t>(word >> 16);
    b[3] = static_cast<uint8_t>(word >> 24);
    std::copy(trailer.begin(), trailer.end(), b.end() - 100);
    return b;
  };
  Bytes form30038;
  // This form is recognised by its last word. Its image header has three words where the image
  // list has four: the final 8 is left out.
  for (uint32_t v : {1u, 48u, 48u, 1u}) Put32(form30038, v);
  form30038.insert(form30038.end(), w.begin(), w.end());
  Put32(form30038, 30038);
  Bytes list25 = list;
  list25[0] = 25;  // claims 25 images, holds one

  struct Case {
    const char* what;
    Bytes blob;
    int result;
    bool trailer;
  };
  // The flag is the top byte of the word, so 0x011F3C7F, 0x001F3C7F and 0x021F3C7F share one
  // version number and differ in layout. 0x1F3C80 is one above that number and is read as a headed
  // list instead.
  const Case cases[] = {
      {"image list (first word 3 is its count)", [&] { Bytes b = list; b[0] = 1; return b; }(), 1,
       false},
      {"image list of 25 holding one image", list25, -1, false},
      {"headed list, 26 ends in 6: trailer", headed(26, true), 1, true},
      {"headed list, 30 ends in 0: none", headed(30, false), 1, false},
      {"current form, flag 1", current(0x011F3C7F), 1, true},
      {"current form, flag 0 misreads the records", current(0x001F3C7F), -1, false},
      {"current form, flag 2", current(0x021F3C7F), -1, false},
      {"negative low word: older forms, read as a headed list", current(0x00800000), 1, false},
      {"0x1F3C80 is a headed list with trailer", headed(0x1F3C80, true), 1, true},
      {"last word 30038", form30038, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fpObject* o = Bound();
    uint32_t* levels = fingermaters->levels[o->slot - 1];
    // 7 does not occur among the trailer's values, 0xA0 to 0xB8, so each level shows whether it
    // came from the blob.
    for (int i = 0; i < FP_SLOT_LEVELS; ++i) levels[i] = 7;
    EXPECT_EQ(cv_template_load(c.blob.data(), 0, static_cast<int32_t>(c.blob.size()), o), c.result);
    for (int i = 0; i < FP_SLOT_LEVELS; ++i) {
      EXPECT_EQ(levels[i], c.trailer ? 0xA0u + i : 7u) << "level " << i;
    }
    if (c.result == 1) {
      EXPECT_GE(o->store->count, 1);
    } else {
      // A failed load must not leave sub-templates behind, whichever form it was reading.
      EXPECT_EQ(o->store->count, 0);
    }
    cv_del_template(o, 0);
  }
}

// An empty template still reports a size, so a caller cannot take a successful size query as proof
// that saving will work.
TEST_F(EngineTest, EmptyTemplateHasNothingToSaveOrStitch) {
  fpObject* o = Bound();
  uint32_t size = 0;
  ASSERT_EQ(cv_get_template_size(&size, o), 1);
  // The 200 spare bytes rule out lack of room as the reason for the refusal.
  Bytes b(size + 200, 0);
  EXPECT_EQ(cv_template_save(b.data(), static_cast<int32_t>(b.size()), o), -1);
  // The outputs start with recognisable values, because without a mosaic the call has to leave all
  // three as they were.
  uint8_t marker = 0;
  uint8_t* pixels = &marker;
  int32_t width = -3, height = -4;
  cv_get_stitch_finger(o, &pixels, &width, &height);
  EXPECT_EQ(pixels, &marker);
  EXPECT_EQ(width, -3);
  EXPECT_EQ(height, -4);
  EXPECT_EQ(cv_get_version(), 2047103);
  cv_del_template(o, 0);
}

TEST_F(EngineTest, StitchHandsOutACopyAndReleasesTheMosaic) {
  fpObject* o = Bound();
  int32_t code = 0;
  // The second window lies 12 pixels further down and to the right, so the two 96 x 96 windows
  // overlap by 84 pixels each way.
  for (int d : {0, 12}) {
    fpFeature* f = Extract("fvc2002/DB3_B/101_1.pgm", 100 + d, 100 + d);
    ASSERT_NE(f, nullptr);
    // The result is not checked, as the mosaic needs only one enrolled sub-template; the assertion
    // after the loop covers that.
    cv_enroll_feature(o, f, &code, 0.75f, 0);
    cv_del_feature(&f);
  }
  ASSERT_GE(o->store->count, 1);
  uint8_t* pixels = nullptr;
  int32_t width = 0, height = 0;
  // Measured before stitching, so the equality at the end covers both the mosaic and the copy
  // handed out.
  const int before = usedBytes();
  cv_get_stitch_finger(o, &pixels, &width, &height);
  ASSERT_NE(pixels, nullptr);
  EXPECT_EQ(width % 4, 0);
  EXPECT_GE(height, 96);
  // The mosaic is already released here. The pixels belong to the caller, who returns them with
  // cv_del_stitch_finger, which also nulls the pointer.
  EXPECT_EQ(o->stitch_image, nullptr);
  cv_del_stitch_finger(&pixels);
  EXPECT_EQ(pixels, nullptr);
  EXPECT_EQ(usedBytes(), before);
  cv_del_template(o, 0);
}

// ---------------------------------------------------------------------------
// Recent-feature buffer.

TEST_F(EngineTest, FeatureBufferSizingAndAbsence) {
  // The result is the number of bytes the buffer needs, with the capacity limited to 100: 100 *
  // 11520 + 32 = 1152032.
  EXPECT_EQ(cv_set_feature_num_for_verify2(150), 1152032);
  EXPECT_EQ(g_max_buffer, 100);
  EXPECT_EQ(cv_set_feature_num_for_verify2(3), 3 * 11520 + 32);
  fpFeature* f = tmpl_test::TaggedFeature(96, 96, 5);
  int32_t score = 7, id = 1;
  // Setting the capacity made no buffer, since that happens in finger_meminit. The call fails but
  // still resets the score from 7 to 0.
  EXPECT_EQ(cv_vertify_feature2(f, &score, &id), -1);
  EXPECT_EQ(score, 0);
  EXPECT_EQ(cv_clear_feature_buffer(), -1);

  // With the buffer set up: a deleted finger's entries leave it.
  TearDown();
  // Takes the place of SetUp, so that the capacity can be set before finger_meminit lays out the
  // pool.
  fp_memory_reset();
  region_.assign(kPoolSize / 4, 0);
  g_max_buffer = 4;
  ASSERT_EQ(finger_meminit(region_.data(), kPoolSize), 0);
  ASSERT_NE(fb, nullptr);
  const uint32_t ids[] = {5, 6, 5, 7};
  for (int i = 0; i < 4; ++i) {
    fpStoredFeature s{};
    s.kpt_count = static_cast<uint16_t>(10 + i);
    ASSERT_EQ(update_buffer(&s, fb, 1, ids[i]), 0);
  }
  fpObject* o = Bound();
  // The second argument is the id whose buffer entries go; it has nothing to do with the object's
  // slot. Id 5 sits at places 0 and 2, so ids 6 and 7 move up in their old order.
  EXPECT_EQ(cv_del_template(o, 5), 1);
  EXPECT_EQ(fb->count, 2);
  EXPECT_EQ(fb->ids.get()[0], 6u);
  EXPECT_EQ(fb->ids.get()[1], 7u);
  // The features move together with the ids: id 7 was stored with 10 + 3 = 13 keypoints. Places 2
  // and 3 are cleared after the move.
  EXPECT_EQ(fb->features.get()[1].kpt_count, 13);
  EXPECT_EQ(fb->features.get()[2].kpt_count, 0);
  EXPECT_EQ(fb->marks.get()[3], 0u);
  // Setting status 0 empties the buffer but keeps it, so the clear that follows still finds one
  // and answers 1. A capacity of 0 removes it.
  EXPECT_EQ(cv_set_recognition_status(0), 1);
  EXPECT_EQ(fb->count, 0);
  EXPECT_EQ(cv_clear_feature_buffer(), 1);
  EXPECT_EQ(cv_set_feature_num_for_verify2(0), 0);
  EXPECT_EQ(fb, nullptr);
  tmpl_test::FreeFeature(f);
}

// ---------------------------------------------------------------------------
// Memory.

TEST_F(EngineTest, FiveTemplatesAnEnrolmentAndAnExtractionFitThePool) {
  // A template of four windows, loaded five times.
  fpObject* e = Bound();
  int32_t code = 0;
  for (int d : {0, 10, 20, 30}) {
    fpFeature* f = Extract("fvc2002/DB3_B/105_1.pgm", 80 + d, 90 + d / 2);
    ASSERT_NE(f, nullptr);
    cv_enroll_feature(e, f, &code, 0.75f, 0);
    cv_del_feature(&f);
  }
  const Bytes blob = Save(e);
  cv_del_template(e, 0);
  // The peak is counted from here on, so making the blob above does not enter the figure checked
  // at the end.
  resetMemoryPeakUsage();
  std::vector<fpObject*> loaded;
  for (int i = 0; i < 5; ++i) {
    loaded.push_back(Bound());
    ASSERT_EQ(cv_template_load(blob.data(), 0, static_cast<int32_t>(blob.size()), loaded.back()), 1);
  }
  // A sixth object enrols while the five loaded ones stay in memory, and the feature extracted
  // next is then verified against each of the five.
  fpObject* enrolling = Bound();
  fpFeature* f = Extract("fvc2002/DB3_B/101_1.pgm", 102, 102);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(cv_enroll_feature(enrolling, f, &code, 0.75f, 0), 1);
  cv_del_feature(&f);
  f = Extract("fvc2002/DB3_B/105_3.pgm", 102, 102);
  ASSERT_NE(f, nullptr);
  for (fpObject* o : loaded) {
    int32_t score = 0, update = 0;
    EXPECT_EQ(cv_vertify_feature(o, f, &score, &update), 1);
  }
  // An allocation that did not fit would already have failed an earlier check; this one covers the
  // highest use along the way.
  EXPECT_LT(getMemoryPeakUsage(), kPoolSize);
  cv_del_feature(&f);
  for (fpObject* o : loaded) cv_del_template(o, 0);
  cv_del_template(enrolling, 0);
}

}  // namespace
