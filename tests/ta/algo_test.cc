// The algorithm adapter: start-up and its navigation repairs, the capture
// gates on real captures through the frame pipeline, enrolment tuning and
// matching order with scripted template objects, and the serialisers' save
// policy on a template enrolled from real windows.
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "capture_builder.h"
#include "fp_engine.h"
#include "fp_engine_state.h"
#include "fp_frame_pipeline.h"
#include "fp_memory.h"
#include "fp_nav.h"
#include "fp_object.h"
#include "ta_fixture.h"
#include "test_data.h"
#include "vx_algo.h"
#include "vx_image.h"
#include "vx_tables.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kSide = 96;
// Loaded 96 x 96 templates the 6 MiB block holds beside the capture's blocks
// (the configuration allows ten).
constexpr int kTemplatesThatFit = 9;

// A 96 x 96 window of a print, ridges bright; `blank_rows` rows at the
// bottom are background.
Bytes printWindow(const char* name, int top, int left, int blank_rows = 0) {
  Bytes w = fp_test::load_window(name, top, left, kSide, kSide);
  if (w.empty()) return w;
  for (size_t i = 0; i < w.size(); ++i) {
    w[i] = int(i / kSide) >= kSide - blank_rows ? 0 : uint8_t(255 - w[i]);
  }
  return w;
}

class AlgoTest : public TaTest {
 protected:
  void SetUp() override {
    TaTest::SetUp();
    fp_memory_reset();
    engine_state_reset();
    fp_frame_pipeline_reset();
    cv_navigation_reset_parameters();
    cfg_.assign(VX_CONFIG_SIZE, 0);
    put32(31, 10);    // algo.max_templates
    put32(23, 12);    // enroll.max_count
    cfg_[405] = 5;    // nav.frm_num_min
    cfg_[407] = 18;   // nav.thresh_x
    cfg_[408] = 18;   // nav.thresh_y
    put32(411, 2);    // log level
    device(0x5731, 0x5731);
  }
  void TearDown() override {
    for (auto* r : records_) vx_sensor_data_free(&r);
    vx_algo_reset();
    fp_frame_pipeline_reset();
    cv_navigation_reset_parameters();
    engine_state_reset();
    fp_memory_reset();
    TaTest::TearDown();
  }
  void put32(size_t off, uint32_t v) { vx_wr_le32(cfg_.data() + off, v); }
  void sync() { ASSERT_EQ(vx_config_sync(cfg_.data()), 0); }
  void device(uint16_t device_id, uint16_t module_id) {
    m_fingerprint_device = fingerprint_device{};
    m_fingerprint_device.device_id = device_id;
    m_fingerprint_device.module_id = module_id;
    m_fingerprint_device.cols = kSide;
    m_fingerprint_device.rows = kSide;
    m_fingerprint_device.rs_cols = kSide;
    m_fingerprint_device.rs_rows = kSide;
    g_device = &m_fingerprint_device;
  }
  void start() {
    sync();
    ASSERT_EQ(algo_init(), 0);
  }

  // A raw record holding one capture of the window as the 5731 sends it.
  vx_sensor_data_t* capture(const Bytes& window) {
    fp_capture::Recipe s;
    s.rows = kSide;
    s.cols = kSide;
    s.module_id = 0x5731;
    s.window = window;
    fp_capture::Capture c;
    fp_capture::build(s, c);
    vx_sensor_data_t* rec = vx_sensor_data_new(kSide, kSide, 1);
    memcpy(vx_sensor_data_frame(rec, 0), c.frames.data(), c.frames.size() * 2);
    for (int i = 0; i < 7; ++i) vx_agc_set(rec->agc, i, uint16_t(c.agc[i]));
    rec->used_count = 1;
    records_.push_back(rec);
    return rec;
  }
  struct Image {
    Bytes bytes = Bytes(sizeof(vx_image_t) + kSide * kSide, 0);
    Image() {
      rec()->cols = kSide;
      rec()->rows = kSide;
    }
    vx_image_t* rec() { return reinterpret_cast<vx_image_t*>(bytes.data()); }
    Bytes pixels() const { return Bytes(bytes.begin() + sizeof(vx_image_t), bytes.end()); }
    int area() const { return bytes[2] | bytes[3] << 8; }
  };


  Bytes cfg_;
  std::vector<vx_sensor_data_t*> records_;
};

TEST_F(AlgoTest, StartUpRepairsNavigationSettings) {
  struct Case {
    const char* what;
    uint16_t module;
    size_t offset;
    uint16_t value;
    int result;
    uint16_t after;
  };
  const Case cases[] = {
      {"thresh_x 9", 0x5731, 407, 9, 0, 18},
      {"thresh_x 20 on 5771", 0x5771, 407, 20, 0, 15},
      {"thresh_x 20 on 5731", 0x5731, 407, 20, 0, 20},
      {"thresh_y 31", 0x5773, 408, 31, 0, 18},
      {"thresh_y 10 on 5733", 0x5733, 408, 10, 0, 5},
      {"rotate 361", 0x5731, 409, 361, 0, 0},
      {"rotate 360", 0x5731, 409, 360, 0, 360},
      {"frm_num_min 2", 0x5731, 405, 2, 0, 5},
      {"frm_num_min 10 refused by the setter", 0x5731, 405, 10, -1, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    device(c.module, c.module);
    cfg_[c.offset] = uint8_t(c.value);
    if (c.offset == 409) cfg_[410] = uint8_t(c.value >> 8);
    sync();
    EXPECT_EQ(algo_init(), c.result);
    const uint16_t got = c.offset == 409 ? g_config->nav_rotate_angle() : g_config->u8(c.offset);
    EXPECT_EQ(got, c.after);
    TearDown();
  }
}

TEST_F(AlgoTest, StartUpState) {
  // Without a configuration nothing starts.
  EXPECT_EQ(algo_init(), VX_ERROR_NULL_POINTER);
  EXPECT_EQ(p_algo, nullptr);
  device(0x5733, 0x5733);
  start();
  EXPECT_EQ(std::string(g_ver_info + 160), std::to_string(cv_get_version()));
  EXPECT_EQ(std::string(g_ver_info + 192), std::to_string(cv_navigation_version()));
  EXPECT_EQ(g_config->algo_optimize_frr_level(), 50);  // the 5733 rule
  EXPECT_NE(p_algo, nullptr);
  EXPECT_EQ(ic_type, 0x5733);
  for (int i = 0; i < VX_ALGO_SLOTS; ++i) {
    EXPECT_EQ(tplt_array[i].fid, 0u);
    EXPECT_EQ(g_last_auth_index[i], i);
    EXPECT_EQ(g_learning_cnt_arr[i], 49);
  }
  EXPECT_EQ(g_inputdata.covertype, 1u);  // coating 0: a lens sensor
  EXPECT_EQ(g_inputdata.frame_count, 1);
  // A second start-up frees the first block and leaves no slot behind.
  ASSERT_EQ(algo_create_template(), 0);
  tplt_array[2] = {7, g_curr_tplt};
  EXPECT_EQ(algo_init(), 0);
  EXPECT_EQ(tplt_array[2].tplt, nullptr);
  EXPECT_EQ(g_curr_tplt, nullptr);
  // A set level is kept.
  cfg_[61] = 3;
  sync();
  EXPECT_EQ(algo_init(), 0);
  EXPECT_EQ(g_config->algo_optimize_frr_level(), 3);
  EXPECT_EQ(algo_deinit(), 0);
  EXPECT_EQ(p_algo, nullptr);
}

// The gates around one real capture, measured first with both minimums 0.
TEST_F(AlgoTest, CoverageAndQualityGates) {
  start();
  const Bytes w = printWindow("fvc2002/DB3_B/101_1.pgm", 120, 100);
  ASSERT_FALSE(w.empty());
  vx_sensor_data_t* raw = capture(w);
  Image img;
  m_fingerprint_device.agc_state = 2;
  ASSERT_EQ(algo_get_feature(raw, img.rec(), nullptr, 1, 0, nullptr), 0);
  const int coverage = img.rec()->coverage, quality = img.rec()->quality;
  EXPECT_EQ(coverage, img.area() * 100 / (kSide * kSide));
  EXPECT_GT(coverage, 50);
  EXPECT_GT(quality, 0);
  EXPECT_EQ(m_fingerprint_device.agc_state, 3);
  struct Case {
    int enrol, min_coverage, min_quality, result, agc_after;
  };
  const Case cases[] = {
      {1, coverage + 1, 0, 1003, 2},  // enrolment: too little finger
      {0, coverage + 1, 0, 0, 2},     // matching ignores coverage
      {0, 0, quality + 1, 1004, 2},   // quality gates every capture
      {1, 0, quality + 1, 1004, 2},
      {1, coverage, quality, 0, 3},   // the minimums themselves pass
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.enrol << " " << c.min_coverage << " " << c.min_quality);
    put32(43, uint32_t(c.min_coverage));
    put32(39, uint32_t(c.min_quality));
    sync();
    m_fingerprint_device.agc_state = 2;
    Image again;
    EXPECT_EQ(algo_get_feature(raw, again.rec(), nullptr, c.enrol, 0, nullptr), c.result);
    // The gates come after the image record is filled.
    EXPECT_EQ(again.pixels(), img.pixels());
    EXPECT_EQ(again.area(), img.area());
    EXPECT_EQ(again.rec()->quality, c.result == 1003 ? 0 : quality);
    EXPECT_EQ(m_fingerprint_device.agc_state, c.agc_after);
  }
  EXPECT_EQ(algo_get_feature(nullptr, img.rec(), nullptr, 1, 0, nullptr), VX_ERROR_NULL_POINTER);
  EXPECT_EQ(algo_get_feature(raw, nullptr, nullptr, 1, 0, nullptr), VX_ERROR_NULL_POINTER);
  Image other;
  other.rec()->cols = 64;
  EXPECT_EQ(algo_get_feature(raw, other.rec(), nullptr, 1, 0, nullptr), VX_ERROR_INVALID);
}

// The bad-point map and the k table reach the pipeline only when they hold
// one value per pixel of the frame.
TEST_F(AlgoTest, MapAndTableOnlyOfTheFrameSize) {
  start();
  const Bytes w = printWindow("fvc2002/DB3_B/101_1.pgm", 120, 100);
  ASSERT_FALSE(w.empty());
  vx_sensor_data_t* raw = capture(w);
  Image plain;
  ASSERT_EQ(algo_get_feature(raw, plain.rec(), nullptr, 0, 0, nullptr), 0);
  Bytes map(size_t(kSide) * kSide, 0);
  for (int i = 0; i < kSide * kSide; i += 37) map[i] = 0xFF;
  g_pBadpoints = map.data();
  g_badpoints_size = uint32_t(map.size() - 1);  // made for another geometry
  Image wrong;
  ASSERT_EQ(algo_get_feature(raw, wrong.rec(), nullptr, 0, 0, nullptr), 0);
  EXPECT_EQ(wrong.pixels(), plain.pixels());
  g_badpoints_size = uint32_t(map.size());
  Image marked;
  ASSERT_EQ(algo_get_feature(raw, marked.rec(), nullptr, 0, 0, nullptr), 0);
  EXPECT_NE(marked.pixels(), plain.pixels());
  g_pBadpoints = nullptr;
  g_badpoints_size = 0;
  // A table that is not the calibration object's is not passed.
  std::vector<float> k(size_t(kSide) * kSide, 3.0f);
  Image stray;
  ASSERT_EQ(algo_get_feature(raw, stray.rec(), k.data(), 0, 0, nullptr), 0);
  EXPECT_EQ(stray.pixels(), plain.pixels());
}

TEST_F(AlgoTest, CoverageWarningRaisesTheLevel) {
  start();
  const Bytes w = printWindow("fvc2002/DB3_B/101_1.pgm", 120, 100, 40);
  ASSERT_FALSE(w.empty());
  vx_sensor_data_t* raw = capture(w);
  struct Case {
    int32_t before, after;
  };
  for (const Case& c : {Case{79, 84}, Case{80, 80}, Case{60, 65}}) {
    g_area_percent = c.before;
    uint8_t warn = 9;
    Image img;
    ASSERT_EQ(algo_get_feature(raw, img.rec(), nullptr, 0, 0, &warn), 0);
    ASSERT_LT(img.rec()->coverage, 60);
    EXPECT_EQ(g_area_percent, c.after);
    EXPECT_EQ(warn, 0);
  }
  g_area_percent = 79;
  Image img;
  ASSERT_EQ(algo_get_feature(raw, img.rec(), nullptr, 0, 0, nullptr), 0);
  EXPECT_EQ(g_area_percent, 79);  // no warning byte, no warning
}

// ---------------------------------------------------------------------------
// Scripted template objects: the engine's entry points with chosen results.

struct Script {
  std::deque<int> enrol_codes;
  std::vector<float> ratios;
  std::vector<int32_t> modes;
  int score_slot = -1;  // the object that matches
  std::vector<int> asked;
};
Script g_script;

int scriptedEnrol(fpObject*, fpFeature*, float ratio, int32_t mode) {
  g_script.ratios.push_back(ratio);
  g_script.modes.push_back(mode);
  if (g_script.enrol_codes.empty()) return 1;
  const int r = g_script.enrol_codes.front();
  g_script.enrol_codes.pop_front();
  return r;
}
int scriptedIdentify(fpObject* o, fpFeature*, int32_t* update) {
  *update = 0;
  for (int i = 0; i < VX_ALGO_SLOTS; ++i) {
    if (tplt_array[i].tplt == o) {
      g_script.asked.push_back(i);
      return i == g_script.score_slot ? 40 : 0;
    }
  }
  return 0;
}

class ScriptedAlgoTest : public AlgoTest {
 protected:
  void SetUp() override {
    AlgoTest::SetUp();
    start();
    g_script = Script{};
    g_curr_fea = static_cast<fpFeature*>(finger_malloc(int(sizeof(fpFeature)), 1));
    g_curr_fea->kpt_count = 5;
    pcalinfo->cal_state = 3;  // the rings play no part here
  }
  static fpObject* scripted() {
    fpObject* o = nullptr;
    EXPECT_EQ(cv_new_template(&o), 1);
    EXPECT_EQ(cv_init_template(o), 1);
    o->methods.enrol = scriptedEnrol;
    o->methods.identify = scriptedIdentify;
    return o;
  }
};

TEST_F(ScriptedAlgoTest, MatchingOrderMostRecentFirst) {
  for (int i = 0; i < 6; ++i) tplt_array[i] = {uint32_t(100 + i), scripted()};
  tplt_array[1].fid = 0;  // a free slot is skipped
  g_script.score_slot = 3;
  uint32_t fid = 77;
  int32_t score = -1, update = -1;
  EXPECT_EQ(algo_auth_feature(nullptr, nullptr, nullptr, &fid, &score, &update, 1), 0);
  EXPECT_EQ(fid, 103u);
  EXPECT_EQ(score, 40);
  EXPECT_EQ(update, 0);
  EXPECT_EQ(g_script.asked, (std::vector<int>{0, 2, 3}));
  const std::vector<int> order(g_last_auth_index, g_last_auth_index + 6);
  EXPECT_EQ(order, (std::vector<int>{3, 0, 1, 2, 4, 5}));
  // Slot 3 is asked first next time; no match leaves fid and score 0.
  g_script = Script{};
  g_script.score_slot = -1;
  EXPECT_EQ(algo_auth_feature(nullptr, nullptr, nullptr, &fid, &score, &update, 0), 0);
  EXPECT_EQ(fid, 0u);
  EXPECT_EQ(score, 0);
  EXPECT_EQ(g_script.asked, (std::vector<int>{3, 0, 2, 4, 5}));
  EXPECT_EQ(algo_auth_feature(nullptr, nullptr, nullptr, nullptr, &score, &update, 0),
            VX_ERROR_INVALID);
}

TEST_F(ScriptedAlgoTest, OverlapTuningSequence) {
  g_curr_tplt = scripted();
  struct Step {
    std::vector<int> codes;  // the object's answers to this step's calls
    int result;
    std::vector<float> ratios;
    float overlay_after;
  };
  // 5731: the retry adds 0.2; three retries that do not overlap accept.
  const Step steps[] = {
      {{1001, 1}, 1001, {0.75f, 0.95f}, 0.75f},
      {{1001, 1}, 1001, {0.75f, 0.95f}, 0.75f},
      {{1001, 1}, 0, {0.75f, 0.95f}, 0.7f},
      {{1001, 1001}, 1001, {0.7f, float(double(0.7f) + 0.2)}, float(double(0.7f) - 0.05)},
      {{1002}, 1002, {float(double(0.7f) - 0.05)}, float(double(0.7f) - 0.05)},
      {{1}, 0, {float(double(0.7f) - 0.05)}, float(double(0.7f) - 0.05)},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    g_script.enrol_codes.assign(s.codes.begin(), s.codes.end());
    g_script.ratios.clear();
    g_script.modes.clear();
    EXPECT_EQ(algo_update_template(5, nullptr, nullptr, nullptr, 0), s.result);
    EXPECT_EQ(g_script.ratios, s.ratios);
    EXPECT_EQ(g_overlay_area, s.overlay_after);
    ASSERT_NE(g_curr_tplt, nullptr);
  }
  // 1002 four times in a row: the fourth is ignored.
  g_too_fast_count = 0;
  for (int k = 1; k <= 4; ++k) {
    g_script.enrol_codes = {1002};
    EXPECT_EQ(algo_update_template(5, nullptr, nullptr, nullptr, 0), k <= 3 ? 1002 : 0) << k;
  }
  EXPECT_EQ(g_too_fast_count, 4);
  // Another chip adds 0.15, and the ratio is at least 0.65.
  ic_type = 0x5721;
  g_overlay_area = 0.45f;
  g_script.enrol_codes = {1001, 1001};
  g_script.ratios.clear();
  EXPECT_EQ(algo_update_template(5, nullptr, nullptr, nullptr, 0), 1001);
  EXPECT_EQ(g_script.ratios, (std::vector<float>{0.45f, 0.65f}));
  EXPECT_EQ(g_too_fast_count, 0);
  // Slide mode: the retry's mode is 0, 1001 stays, 1002 is ignored.
  cfg_[457] = 1;
  sync();
  g_overlay_area = 0.7f;
  g_script.enrol_codes = {1001, 1};
  g_script.ratios.clear();
  g_script.modes.clear();
  EXPECT_EQ(algo_update_template(5, nullptr, nullptr, nullptr, 1), 1001);
  EXPECT_EQ(g_script.ratios, (std::vector<float>{0.7f, float(double(0.7f) + 0.15)}));
  EXPECT_EQ(g_script.modes, (std::vector<int32_t>{1, 0}));
  g_script.enrol_codes = {1002};
  EXPECT_EQ(algo_update_template(5, nullptr, nullptr, nullptr, 1), 0);
  // A refused capture drops the template.
  g_script.enrol_codes = {-1};
  EXPECT_EQ(algo_update_template(5, nullptr, nullptr, nullptr, 0), -1);
  EXPECT_EQ(g_curr_tplt, nullptr);
}

TEST_F(ScriptedAlgoTest, SlotsFullAndBadArguments) {
  for (int i = 0; i < VX_ALGO_SLOTS; ++i) tplt_array[i] = {uint32_t(100 + i), scripted()};
  g_curr_tplt = scripted();
  Bytes buf(VX_TEMPLATE_DATA_SIZE);
  int32_t len = 0;
  EXPECT_EQ(algo_convert_tmplate(9, buf.data(), &len, 0), -1);
  EXPECT_EQ(g_curr_tplt, nullptr);
  EXPECT_EQ(algo_find_empty_slot(), 10);
  EXPECT_EQ(algo_load_tmplate(10, 5, buf.data(), 100, kSide, kSide, nullptr), VX_ERROR_INVALID);
  EXPECT_EQ(algo_find_tplt_with_fid(104), 0);
  EXPECT_EQ(g_curr_tplt, tplt_array[4].tplt);
  EXPECT_EQ(algo_find_tplt_with_fid(55), -1);
  EXPECT_EQ(algo_get_template_buffer_by_fid(55, buf.data(), &len, 0), -1);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(algo_get_template_buffer_by_fid(104, nullptr, &len, 0), VX_ERROR_INVALID);
  EXPECT_EQ(algo_remove_tmplate(104), 4);
  EXPECT_EQ(tplt_array[4].fid, 0u);
  EXPECT_EQ(g_learning_cnt_arr[4], 0);
  EXPECT_EQ(algo_find_empty_slot(), 4);
  EXPECT_EQ(algo_remove_tmplate(0), 10);
  EXPECT_EQ(algo_remove_tmplate(0), -1);  // nothing left
  EXPECT_EQ(algo_remove_tmplate(101), -1);
}

// ---------------------------------------------------------------------------
// A template enrolled from real windows.

class EnrolledAlgoTest : public AlgoTest {
 protected:
  void SetUp() override {
    AlgoTest::SetUp();
    start();
    // Enrolled as the TA does: captures through the pipeline and the gates,
    // then the enrolment steps.
    for (auto [top, left] : {std::pair{120, 100}, std::pair{140, 120}, std::pair{100, 90},
                             std::pair{130, 80}}) {
      const Bytes w = printWindow("fvc2002/DB3_B/101_1.pgm", top, left);
      ASSERT_FALSE(w.empty());
      vx_sensor_data_t* raw = capture(w);
      Image img;
      ASSERT_EQ(algo_get_feature(raw, img.rec(), nullptr, 1, 0, nullptr), 0);
      const int r = algo_update_template(42, raw, img.rec(), nullptr, 0);
      ASSERT_TRUE(r == 0 || r == 1001 || r == 1002) << r;
    }
    buf_.assign(VX_TEMPLATE_DATA_SIZE, 0);
    int32_t len = 0;
    ASSERT_EQ(algo_convert_tmplate(42, buf_.data(), &len, 0), 0);
    blob_.assign(buf_.begin(), buf_.begin() + len);
  }
  Bytes buf_, blob_;
};

TEST_F(EnrolledAlgoTest, SavePolicy) {
  EXPECT_EQ(tplt_array[0].fid, 42u);
  EXPECT_EQ(g_learning_cnt_arr[0], 12);  // enroll.max_count
  EXPECT_EQ(g_curr_tplt, nullptr);
  g_learning_cnt_arr[0] = 49;
  struct Step {
    int force;
    uint64_t advance_ms;
    int result;
    int32_t counter_after;
  };
  const Step steps[] = {
      {0, 0, 0, 50}, {0, 0, 0, 51}, {0, 0, 0, 52}, {0, 0, -202, 53}, {0, 0, -202, 54},
      {1, 0, 0, 54},                        // forced: saved, counter alone
      {0, 6ull * 3600 * 1000, 0, 55},       // six hours: due
      {0, 0, -202, 56},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    l4host::clock::advance_ns(s.advance_ms * 1000000ull);
    int32_t len = -1;
    Bytes out(VX_TEMPLATE_DATA_SIZE, 0);
    EXPECT_EQ(algo_get_template_buffer_by_fid(42, out.data(), &len, s.force), s.result);
    EXPECT_EQ(g_learning_cnt_arr[0], s.counter_after);
    if (s.result == 0) {
      ASSERT_EQ(len, int32_t(blob_.size()));
      EXPECT_TRUE(std::equal(blob_.begin(), blob_.end(), out.begin()));
    }
  }
  g_learning_cnt_arr[0] = 101;  // every fiftieth
  int32_t len = 0;
  EXPECT_EQ(algo_get_template_buffer_by_fid(42, buf_.data(), &len, 0), 0);
  g_curr_tplt = tplt_array[0].tplt;
  EXPECT_EQ(algo_get_template_buffer_with_tplt(42, buf_.data(), &len, 1), 0);
  EXPECT_EQ(g_curr_tplt, nullptr);
}

TEST_F(EnrolledAlgoTest, LoadKeepsOrResizesAndMatches) {
  ASSERT_EQ(algo_remove_tmplate(42), 0);
  uint8_t upgraded = 0;
  EXPECT_EQ(algo_load_tmplate(3, 42, blob_.data(), int32_t(blob_.size()), kSide, kSide, &upgraded),
            0);
  EXPECT_EQ(upgraded, 0);
  EXPECT_EQ(tplt_array[3].fid, 42u);
  // Stored for another size: resized to the device's and marked for a re-save.
  EXPECT_EQ(algo_load_tmplate(5, 43, blob_.data(), int32_t(blob_.size()), 112, 112, &upgraded), 0);
  EXPECT_EQ(upgraded, 1);
  EXPECT_EQ(tplt_array[5].fid, 43u);
  // A damaged blob is refused and leaves no current template.
  Bytes bad = blob_;
  bad.resize(bad.size() / 2);
  EXPECT_EQ(algo_load_tmplate(6, 44, bad.data(), int32_t(bad.size()), kSide, kSide, &upgraded), -1);
  EXPECT_EQ(tplt_array[6].fid, 0u);
  EXPECT_EQ(g_curr_tplt, nullptr);
  // A capture of the enrolled finger matches slot 3 first.
  const Bytes w = printWindow("fvc2002/DB3_B/101_1.pgm", 125, 105);
  vx_sensor_data_t* raw = capture(w);
  Image img;
  ASSERT_EQ(algo_get_feature(raw, img.rec(), nullptr, 0, 0, nullptr), 0);
  uint32_t fid = 0;
  int32_t score = 0, update = 0;
  EXPECT_EQ(algo_auth_feature(raw, img.rec(), nullptr, &fid, &score, &update, 0), 0);
  EXPECT_EQ(fid, 42u);
  EXPECT_GT(score, 0);
  EXPECT_EQ(g_last_auth_index[0], 3);
}

}  // namespace

namespace {

// The configured maximum of ten 96 x 96 templates against the 6 MiB block:
// every loaded template takes its full-capacity arrays, so only some fit
// beside the extraction's blocks.  The count is deterministic.
TEST_F(EnrolledAlgoTest, TemplatesThatFitTheBlock) {
  ASSERT_EQ(algo_remove_tmplate(42), 0);
  int loaded = 0;
  int first_refusal = 0;
  for (uint32_t slot = 0; slot < 10; ++slot) {
    uint8_t upgraded = 0;
    const int r = algo_load_tmplate(slot, 100 + slot, blob_.data(), int32_t(blob_.size()), kSide,
                                    kSide, &upgraded);
    if (r == 0) {
      ++loaded;
      continue;
    }
    if (first_refusal == 0) first_refusal = r;
    EXPECT_EQ(tplt_array[slot].fid, 0u);
    EXPECT_EQ(g_curr_tplt, nullptr);
  }
  RecordProperty("templates_loaded", loaded);
  RecordProperty("pool_peak", getMemoryPeakUsage());
  EXPECT_LE(getMemoryPeakUsage(), int(VX_ALGO_POOL_SIZE));
  EXPECT_EQ(loaded, kTemplatesThatFit);
  if (loaded < 10) {
    EXPECT_TRUE(first_refusal == -12 || first_refusal == -1) << first_refusal;
  }
}

}  // namespace
