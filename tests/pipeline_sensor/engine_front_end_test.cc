// The engine's front ends on captures as the chips send them: the older
// single-frame front end against the frame pipeline, and the blocks and rings
// that the 8-bit front end and the pipeline share.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "capture_builder.h"
#include "fp_engine.h"
#include "fp_engine_state.h"
#include "fp_frame_pipeline.h"
#include "fp_memory.h"
#include "fp_pipeline_pool.h"
#include "test_data.h"

namespace {

using fp_capture::Capture;
using fp_capture::Recipe;
using Bytes = std::vector<uint8_t>;

constexpr int kRows = 96, kCols = 96, kN = kRows * kCols;

// A rows x cols window of a print, ridges bright, from the picture's centre.
Bytes printWindow(int rows, int cols, const char* name = "fvc2002/DB3_B/101_1.pgm") {
  const fp_test::Pgm p = fp_test::load_pgm(name);
  if (p.empty()) return {};
  Bytes w = fp_test::load_window(name, (p.rows - rows) / 2, (p.cols - cols) / 2, rows, cols);
  for (auto& v : w) v = static_cast<uint8_t>(255 - v);
  return w;
}

// What one capture leaves: the 8-bit image, the feature record's fields, the
// area and the rings' current entry.
struct Outcome {
  int32_t ret = 0;
  Bytes image8;
  Bytes kpts;  // keypoint records and count
  uint32_t quality = 0, valid = 0;
  int64_t area = -1;
  int32_t cal_state = -1;
  Bytes entry15;  // parameter words, smoothed frame, raw frame

  bool operator==(const Outcome&) const = default;
};

Outcome outcomeOf(int32_t ret, const Bytes& image8, const fpFeature* f, int64_t area) {
  Outcome o;
  o.ret = ret;
  o.image8 = image8;
  o.area = area;
  o.cal_state = pcalinfo->cal_state;
  if (f != nullptr) {
    const auto* k = reinterpret_cast<const uint8_t*>(f->kpts);
    o.kpts.assign(k, k + sizeof f->kpts);
    const auto* c = reinterpret_cast<const uint8_t*>(&f->kpt_count);
    o.kpts.insert(o.kpts.end(), c, c + sizeof f->kpt_count);
    o.quality = f->quality;
    o.valid = f->valid_area;
  }
  if (pcalinfo->param_ring != nullptr && pcalinfo->cal_ring != nullptr &&
      pcalinfo->raw_ring != nullptr) {
    const int n = pcalinfo->cols * pcalinfo->rows;
    const auto* p = reinterpret_cast<const uint8_t*>(pcalinfo->param_ring.get() + 15 * 7);
    o.entry15.assign(p, p + 28);
    const auto* s = reinterpret_cast<const uint8_t*>(pcalinfo->cal_ring.get() + 15 * n);
    o.entry15.insert(o.entry15.end(), s, s + 4 * n);
    const auto* r = reinterpret_cast<const uint8_t*>(pcalinfo->raw_ring.get() + 15 * n);
    o.entry15.insert(o.entry15.end(), r, r + 2 * n);
  }
  return o;
}

class EngineFrontEnd : public PipelinePool {
 protected:
  void TearDown() override {
    cv_del_feature(&engine_feature_);
    cv_del_feature(&pipeline_feature_);
    fp_frame_pipeline_reset();
    PipelinePool::TearDown();
  }

  Outcome viaPipeline(Capture& c, float* ktable) {
    Bytes image8(kN, 0xEE);
    int32_t area = -1;
    const int32_t r = cv_fingerfeature_handle(&c.input, image8.data(), &pipeline_feature_, &area,
                                              ktable, c.agc, nullptr);
    return outcomeOf(r, image8, pipeline_feature_, area);
  }

  Outcome viaEngine(const Capture& c, const float* ktable) {
    Bytes image8(kN, 0xEE);
    uint32_t area = 0xFFFFFFFF;
    const int32_t r = cv_get_feature(c.frames.data(), kCols, kRows, c.input.module_id,
                                     image8.data(), &engine_feature_, &area, ktable, c.agc);
    return outcomeOf(r, image8, engine_feature_, area);
  }

  static Recipe recipe(uint16_t id, const Bytes& w) {
    Recipe s;
    s.rows = kRows;
    s.cols = kCols;
    s.module_id = id;
    s.window = w;
    s.noise = 5.0f;
    s.agc[0] = 2;
    s.agc[1] = 3;
    s.agc[4] = 300;
    s.agc[6] = 9;
    return s;
  }

  fpFeature* engine_feature_ = nullptr;
  fpFeature* pipeline_feature_ = nullptr;
};

// One frame, coating cover, no bad points, row offsets, resampling or
// self-calibration: the front end gives what the pipeline gives, bit for bit,
// with and without the device's k table, and keeps nothing of its own call.
TEST_F(EngineFrontEnd, RawFrontEndEqualsTheFramePipeline) {
  const Bytes w = printWindow(kRows, kCols);
  ASSERT_FALSE(w.empty());
  struct Case {
    uint16_t id;
    bool with_k;
    int32_t cal_state;
  };
  for (const Case& cs : {Case{0x5731, false, 1}, Case{0x5731, true, 2}, Case{0x5741, false, 1}}) {
    SCOPED_TRACE(testing::Message() << std::hex << cs.id << (cs.with_k ? " with k" : " without k"));
    Recipe s = recipe(cs.id, w);
    std::vector<float> k;
    if (cs.with_k) {
      // A fixed pattern in the frame, and the device's factors that remove it
      // (the factors are scaled by c / G' against the pattern's total gain).
      float g[4];
      fp_select_gains(cs.id, s.agc, g);
      const double c = 0.0068359375 / (s.agc[6] + 16.0);
      const double gp = static_cast<double>(g[0]) * g[1] * g[2] * g[3] * 0.3448275862068966;
      const double total = fp_capture::total_gain(cs.id, s.agc);
      for (int i = 0; i < kN; ++i) {
        s.k_true.push_back(static_cast<float>((i * 37) % 13 - 6) * 0.4f);
        k.push_back(static_cast<float>(s.k_true.back() * total * c / gp));
      }
    }
    Capture cap;
    fp_capture::build(s, cap);
    std::vector<float> kpipe = k;
    const Outcome pipe = viaPipeline(cap, cs.with_k ? kpipe.data() : nullptr);
    ASSERT_EQ(pipe.ret, 1);
    EXPECT_EQ(kpipe, k);  // only self-calibration rewrites the table
    const Outcome eng = viaEngine(cap, cs.with_k ? k.data() : nullptr);
    ASSERT_EQ(eng.ret, 1);
    EXPECT_GT(engine_feature_->kpt_count, 20);
    EXPECT_EQ(eng.cal_state, cs.cal_state);
    EXPECT_EQ(eng.image8, pipe.image8);
    EXPECT_EQ(eng.kpts, pipe.kpts);
    EXPECT_EQ(eng.quality, pipe.quality);
    EXPECT_EQ(eng.valid, pipe.valid);
    EXPECT_EQ(eng.area, pipe.area);
    EXPECT_EQ(eng.entry15, pipe.entry15);
    EXPECT_EQ(g_imgh, kRows);
    EXPECT_EQ(g_imgw, kCols);
    EXPECT_EQ(pcalinfo->module_id, cs.id);
    // A second call reuses the record and the blocks: nothing kept of it.
    const int used = usedBytes();
    EXPECT_EQ(viaEngine(cap, cs.with_k ? k.data() : nullptr), eng);
    EXPECT_EQ(usedBytes(), used);
  }
}

// An AGC setting out of range is refused after the frame was read: -1, the
// pool as it was, the rings' current entry and the calibration state unchanged.
TEST_F(EngineFrontEnd, RawFrontEndRefusals) {
  const Bytes w = printWindow(kRows, kCols);
  ASSERT_FALSE(w.empty());
  Capture cap;
  fp_capture::build(recipe(0x5731, w), cap);
  const Outcome first = viaEngine(cap, nullptr);
  ASSERT_EQ(first.ret, 1);
  struct Case {
    int index;
    uint32_t value;
  };
  for (const Case& c : {Case{0, 8}, Case{1, 8}, Case{3, 8}, Case{6, 16}}) {
    SCOPED_TRACE(testing::Message() << "agc[" << c.index << "] = " << c.value);
    Capture bad = cap;
    bad.agc[c.index] = c.value;
    std::vector<float> k(kN, 0.5f);
    const int used = usedBytes();
    Bytes image8(kN, 0xEE);
    uint32_t area = 77;
    EXPECT_EQ(cv_get_feature(bad.frames.data(), kCols, kRows, 0x5731, image8.data(),
                             &engine_feature_, &area, k.data(), bad.agc),
              -1);
    EXPECT_EQ(usedBytes(), used);
    EXPECT_EQ(image8, Bytes(kN, 0xEE));
    EXPECT_EQ(area, 77u);
    EXPECT_EQ(engine_feature_->kpt_count, 0);
    EXPECT_EQ(outcomeOf(1, first.image8, nullptr, first.area).entry15, first.entry15);
    EXPECT_EQ(pcalinfo->cal_state, 1);
  }
  Bytes image8(kN);
  uint32_t area = 0;
  EXPECT_EQ(cv_get_feature(nullptr, kCols, kRows, 0x5731, image8.data(), &engine_feature_, &area,
                           nullptr, cap.agc),
            -1);
  EXPECT_EQ(cv_get_feature(cap.frames.data(), kCols, kRows, 0x5731, nullptr, &engine_feature_,
                           &area, nullptr, cap.agc),
            -1);
  EXPECT_EQ(cv_get_feature(cap.frames.data(), kCols, kRows, 0x5731, image8.data(), nullptr, &area,
                           nullptr, cap.agc),
            -1);
  EXPECT_EQ(cv_get_feature(cap.frames.data(), kCols, kRows, 0x5731, image8.data(),
                           &engine_feature_, &area, nullptr, nullptr),
            -1);
}

// The size and chip globals, which the front end sets before it looks at its
// arguments (its size list differs from the 8-bit front end's at 80 x 80).
TEST_F(EngineFrontEnd, RawFrontEndSizeAndChipGlobals) {
  struct Size {
    int32_t rows, cols, quan, small;
  };
  const Size sizes[] = {
      {96, 96, 1, 0},  {128, 72, 1, 0}, {112, 112, 1, 0}, {84, 78, 2, 0}, {78, 72, 2, 0},
      {64, 64, 2, 0},  {72, 72, 2, 1},  {48, 48, 2, 1},   {56, 52, 2, 0}, {80, 80, 2, 0},
      {72, 128, 7, 0},  // the transposed size is not listed
  };
  uint8_t out[4];
  const uint32_t agc[7] = {};
  for (const Size& s : sizes) {
    SCOPED_TRACE(testing::Message() << s.rows << "x" << s.cols);
    g_quan_num = 7;
    is64_64 = 0;
    EXPECT_EQ(cv_get_feature(nullptr, s.cols, s.rows, 0x5702, out, &engine_feature_, nullptr,
                             nullptr, agc),
              -1);
    EXPECT_EQ(g_quan_num, s.quan);
    EXPECT_EQ(is64_64, s.small);
  }
  struct Chip {
    uint16_t id;
    int32_t bins;
  };
  for (const Chip& c : {Chip{0x5731, 4}, Chip{0x5771, 1}, Chip{0x5773, 1}, Chip{0x5781, 1},
                        Chip{0x5741, 8}, Chip{0x5733, 8}}) {
    g_bin_num = 8;
    cv_get_feature(nullptr, 96, 96, c.id, out, &engine_feature_, nullptr, nullptr, agc);
    EXPECT_EQ(g_bin_num, c.bins) << std::hex << c.id;
  }
  EXPECT_EQ(engine_feature_, nullptr);
}

int32_t g_identify_calls = 0;
int MatchingIdentify(fpObject*, fpFeature*, int32_t* update) {
  ++g_identify_calls;
  *update = 0;
  return 50;
}

// Rings made by the 8-bit front end take a later pipeline capture and the
// verification pushes after it, and a frame of another size makes the
// shared blocks anew (run under the sanitizer, a write past them shows).
TEST_F(EngineFrontEnd, BlocksSharedWithThePipeline) {
  const Bytes w = printWindow(kRows, kCols);
  ASSERT_FALSE(w.empty());
  uint32_t area = 0;
  ASSERT_EQ(cv_get_bmp_feature(w.data(), kCols, kRows, &area, &engine_feature_), 1);
  EXPECT_EQ(pcalinfo->cal_state, 3);
  EXPECT_EQ(fp_capture_planes_npix(), kN);
  ASSERT_NE(pcalinfo->cal_ring, nullptr);
  const float* rings_before = pcalinfo->cal_ring;

  fpObject* o = nullptr;
  ASSERT_EQ(cv_new_template(&o), 1);
  ASSERT_EQ(cv_init_template(o), 1);
  o->methods.identify = MatchingIdentify;
  g_identify_calls = 0;

  Capture cap;
  fp_capture::build(recipe(0x5731, w), cap);
  ASSERT_EQ(viaPipeline(cap, nullptr).ret, 1);
  EXPECT_EQ(pcalinfo->cal_ring.get(), rings_before);  // the same rings took it
  for (int i = 0; i < 17; ++i) {
    int32_t score = 0, update = 0;
    EXPECT_EQ(cv_vertify_feature(o, pipeline_feature_, &score, &update), 1);
    EXPECT_EQ(score, 50);
  }
  EXPECT_EQ(pcalinfo->ring_pos, 2);  // seventeen pushes wrap past the 15 places
  EXPECT_EQ(std::memcmp(pcalinfo->raw_ring.get() + 1 * kN, pcalinfo->raw_ring.get() + 15 * kN,
                        kN * 2),
            0);

  // A 112 x 112 capture: blocks, rings and ring position made anew for it.
  const Bytes w112 = printWindow(112, 112);
  Recipe big = recipe(0x5731, w112);
  big.rows = 112;
  big.cols = 112;
  Capture cap112;
  fp_capture::build(big, cap112);
  Bytes image112(112 * 112);
  int32_t area112 = 0;
  ASSERT_EQ(cv_fingerfeature_handle(&cap112.input, image112.data(), &pipeline_feature_, &area112,
                                    nullptr, cap112.agc, nullptr),
            1);
  EXPECT_EQ(fp_capture_planes_npix(), 112 * 112);
  EXPECT_EQ(pcalinfo->rows, 112);
  EXPECT_EQ(pcalinfo->cols, 112);
  EXPECT_EQ(pcalinfo->ring_pos, 0);
  for (int i = 0; i < 16; ++i) {
    int32_t score = 0, update = 0;
    EXPECT_EQ(cv_vertify_feature(o, pipeline_feature_, &score, &update), 1);
  }
  // And back to 96 x 96 through the raw front end.
  Bytes image8(kN);
  ASSERT_EQ(cv_get_feature(cap.frames.data(), kCols, kRows, 0x5731, image8.data(),
                           &engine_feature_, &area, nullptr, cap.agc),
            1);
  EXPECT_EQ(fp_capture_planes_npix(), kN);
  EXPECT_EQ(pcalinfo->rows, kRows);
  EXPECT_EQ(g_identify_calls, 33);
  cv_del_template(o, 0);
}

}  // namespace
