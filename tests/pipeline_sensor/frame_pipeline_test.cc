// The frame pipeline on captures built from real print windows, scrambled
// and packed by the sensor core as the chips send them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "capture_builder.h"
#include "fp_calibrate.h"
#include "fp_cipher.h"
#include "fp_descramble.h"
#include "fp_engine_state.h"
#include "fp_extract.h"
#include "fp_frame_pipeline.h"
#include "fp_median.h"
#include "fp_linear.h"
#include "fp_math.h"
#include "fp_pipeline_pool.h"
#include "fp_segment.h"
#include "fp_quant.h"
#include "fp_quality.h"
#include "test_data.h"

namespace {

using fp_capture::Capture;
using fp_capture::Recipe;

// A rows x cols window of a print, ridges bright (the set's dark ridges on
// white inverted), from the centre of the picture.
std::vector<uint8_t> print_window(int rows, int cols, const char* name = "fvc2002/DB3_B/101_1.pgm") {
  const fp_test::Pgm p = fp_test::load_pgm(name);
  // A picture that cannot be loaded gives an empty window, and the tests assert on it, so a
  // missing data file fails with a clear message and not as a wrong image later on.
  if (p.empty()) return {};
  std::vector<uint8_t> w = fp_test::load_window(name, (p.rows - rows) / 2, (p.cols - cols) / 2, rows, cols);
  for (auto& v : w) v = static_cast<uint8_t>(255 - v);
  return w;
}

// A copy of what one call left behind. The feature record is reused by the next run, so two runs
// can be compared only through copies taken in between.
struct Result {
  int32_t ret = 0;
  std::vector<uint8_t> image8;
  int32_t area = -1;
  uint32_t quality = 0, valid = 0;
  std::vector<uint8_t> kpts;  // keypoint bytes and count
};

class FramePipeline : public PipelinePool {
 protected:
  // The pipeline's state is reset while the pool still exists, and the base class then takes the
  // pool down. In the other order the reset would work on blocks whose pool is gone.
  void TearDown() override {
    fp_frame_pipeline_reset();
    PipelinePool::TearDown();
  }

  // Runs one capture and copies its outcome. The image starts as 0xEE in each byte, so a refused
  // call can be shown to have written no pixel. feature_ stays null if the call refuses before
  // making a record; the record's fields then keep their defaults.
  Result run(Capture& c, float* ktable = nullptr, const uint8_t* bad = nullptr) {
    Result r;
    r.image8.assign(c.badmap.size(), 0xEE);  // the built capture's pixel count
    r.ret = cv_fingerfeature_handle(&c.input, r.image8.data(), &feature_, &r.area, ktable, c.agc, bad);
    if (feature_ != nullptr) {
      r.quality = feature_->quality;
      r.valid = feature_->valid_area;
      const auto* p = reinterpret_cast<const uint8_t*>(feature_->kpts);
      r.kpts.assign(p, p + sizeof feature_->kpts + sizeof feature_->kpt_count);
      // Writes the count over the tail of the copy, so the bytes are the keypoints followed by
      // kpt_count whatever comes after kpts in the record.
      std::memcpy(r.kpts.data() + sizeof feature_->kpts, &feature_->kpt_count, sizeof feature_->kpt_count);
    }
    return r;
  }

  // What the engine does after a verification: entry 15 and its planes into
  // entry (count mod 15), count := that index + 1.
  static void push_history() {
    fpCalInfo* ci = pcalinfo;
    const int npix = ci->cols * ci->rows;
    // After the fifteenth push ring_pos is 15, not 0. The wrap happens at the next push, which
    // goes to entry 0 and leaves 1. SelfCalibration depends on this, as the refit is expected on
    // the run that finds 15.
    const int j = ci->ring_pos % 15;
    std::memcpy(ci->param_ring.get() + j * 7, ci->param_ring.get() + 15 * 7, 28);
    // Entries are npix elements apart, but memcpy counts bytes: 2 per raw pixel here and 4 per
    // filtered float below. The parameter entry is 7 words, hence 28 bytes.
    std::memcpy(ci->raw_ring.get() + static_cast<size_t>(j) * npix,
                ci->raw_ring.get() + static_cast<size_t>(15) * npix, npix * 2);
    std::memcpy(ci->cal_ring.get() + static_cast<size_t>(j) * npix,
                ci->cal_ring.get() + static_cast<size_t>(15) * npix, npix * 4);
    ci->ring_pos = j + 1;
  }

  static Recipe recipe(int rows, int cols, uint16_t id, const std::vector<uint8_t>& w) {
    Recipe s;
    s.rows = rows;
    s.cols = cols;
    s.module_id = id;
    s.window = w;
    return s;
  }

  fpFeature* feature_ = nullptr;
};

// Exact equality with no tolerance. Two runs refused in the same way also compare equal, so a test
// that needs a real result has to check ret as well.
bool same(const Result& a, const Result& b) {
  return a.ret == b.ret && a.image8 == b.image8 && a.area == b.area && a.quality == b.quality &&
         a.valid == b.valid && a.kpts == b.kpts;
}

// Checks all 121 coefficients against their mirror images left to right, top to bottom and across
// the diagonal, so one wrongly copied quadrant value shows up whichever way it was unfolded.
TEST_F(FramePipeline, CalKernelGrownFromItsQuadrant) {
  double sum = 0;
  for (int y = 0; y < 11; y++) {
    for (int x = 0; x < 11; x++) {
      const float v = cal_kernel[y * 11 + x];
      EXPECT_EQ(v, cal_kernel[(10 - y) * 11 + x]);
      EXPECT_EQ(v, cal_kernel[y * 11 + (10 - x)]);
      EXPECT_EQ(v, cal_kernel[x * 11 + y]);
      sum += v;
    }
  }
  EXPECT_EQ(cal_kernel[5 * 11 + 5], -0.9887f);
  EXPECT_EQ(cal_kernel[0], 0.0049f);
  EXPECT_EQ(cal_kernel[5 * 11 + 6], 0.0111f);
  // The centre of -0.9887 nearly cancels the other 120 coefficients, which add up to about 0.9892.
  // A flat area therefore almost vanishes under the filter: a constant 1000 leaves about 0.5.
  EXPECT_NEAR(sum, 0.0005, 0.00005);
}

TEST_F(FramePipeline, SizeParametersAndChannels) {
  struct Case {
    uint32_t cols, rows;
    int32_t quan;
    float zoom;
    int32_t small;
  };
  // From the start values 1, 0.1, 0 (and g_quan_num set to 7 first, to see
  // that every listed size writes it).
  const Case cases[] = {
      {96, 96, 1, 0.1f, 0},   {78, 84, 2, 0.04f, 1},  {92, 100, 2, 0.06f, 1}, {64, 72, 2, 0.04f, 1},
      {64, 64, 2, 0.06f, 1},  {72, 72, 2, 0.04f, 1},  {48, 48, 2, 0.06f, 1},  {52, 56, 2, 0.04f, 1},
      {80, 80, 2, 0.1f, 0},   {72, 128, 1, 0.1f, 0},  {104, 112, 1, 0.1f, 0}, {112, 112, 1, 0.1f, 0},
      {84, 78, 7, 0.1f, 0},  // the transposed size is not listed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows);
    // Puts the start values back for each size. Without this a size that leaves ANISOTROPICZOOM or
    // is64_64 alone would show what the size before it had set.
    engine_state_reset();
    g_quan_num = 7;
    fp_set_size_params(c.cols, c.rows, 0x5721);
    EXPECT_EQ(g_quan_num, c.quan);
    EXPECT_EQ(ANISOTROPICZOOM, c.zoom);
    EXPECT_EQ(is64_64, c.small);
  }
  struct Chip {
    uint16_t id;
    int32_t bins;
  };
  for (const Chip& c : {Chip{0x5731, 4}, Chip{0x5771, 1}, Chip{0x5773, 1}, Chip{0x5781, 1},
                        Chip{0x5733, 8}, Chip{0x5741, 8}, Chip{0x5702, 8}}) {
    // Starts each chip from 8, so the rows expecting 4 or 1 prove a write, while those expecting 8
    // show that the value ends unchanged.
    g_bin_num = 8;
    fp_set_size_params(96, 96, c.id);
    EXPECT_EQ(g_bin_num, c.bins) << std::hex << c.id;
  }
  // The call sets them (and covertype) even when it refuses its arguments.
  engine_state_reset();
  // The zeroed input has null frames and a frame count of 0, so the call must refuse. That is also
  // why a 4-byte output is enough here. The values checked afterwards differ from the start
  // values, so they must come from this call.
  cv_inputdata_t in{};
  in.cols = 64;
  in.rows = 64;
  in.module_id = 0x5731;
  in.covertype = 1;
  uint8_t out[4];
  uint32_t agc[7] = {};
  int32_t area = 0;
  EXPECT_EQ(cv_fingerfeature_handle(&in, out, &feature_, &area, nullptr, agc, nullptr), -1);
  EXPECT_EQ(g_quan_num, 2);
  EXPECT_EQ(g_bin_num, 4);
  EXPECT_EQ(covertype, 1);
}

TEST_F(FramePipeline, GainSelection) {
  struct Case {
    uint16_t id;
    uint32_t agc[7];
    float g[4];
  };
  const Case cases[] = {
      {0x5721, {3, 2, 1, 3, 0, 0, 0}, {5.5f, 4.5f, 2.0f, 8.0f}},
      {0x5741, {7, 4, 0, 0, 0, 0, 0}, {13.7f, 0.0f, 1.0f, 1.0f}},
      {0x5731, {3, 6, 2, 1, 0, 0, 0}, {5.6f, 11.2f, 4.0f, 2.0f}},
      {0x5771, {7, 7, 3, 3, 0, 0, 0}, {8.0f, 8.0f, 8.0f, 8.0f}},
      {0x5733, {1, 2, 0, 0, 0, 0, 0}, {2.0f, 3.0f, 1.0f, 1.0f}},
      {0x5781, {0, 0, 4, 5, 0, 0, 0}, {1.0f, 1.0f, 0.0f, 0.0f}},
  };
  // The expected 0.0f entries record what a setting outside a chip's choices gives: agc[1] = 4 on
  // 0x5741, and agc[2] = 4 and agc[3] = 5 on 0x5781. The limit differs by chip and position, since
  // agc[1] = 6 on 0x5731 still gives 11.2.
  for (const Case& c : cases) {
    float g[4];
    fp_select_gains(c.id, c.agc, g);
    for (int i = 0; i < 4; i++) EXPECT_EQ(g[i], c.g[i]) << std::hex << c.id << " g" << i + 1;
  }
  // Each limited setting stands at its largest accepted value, 7 for agc[0] to agc[3] and 15 for
  // agc[6]. agc[4] and agc[5] hold 0xFFFF to show that they are not held to such limits.
  const uint32_t ok[7] = {7, 7, 7, 7, 0xFFFF, 0xFFFF, 15};
  EXPECT_TRUE(fp_agc_in_range(ok));
  for (int i : {0, 1, 2, 3, 6}) {
    uint32_t bad[7] = {7, 7, 7, 7, 0, 0, 15};
    // One step past the limit in a single place, so 7 becomes 8 and 15 becomes 16, and a refusal
    // can be due to that setting alone.
    bad[i] += 1;
    EXPECT_FALSE(fp_agc_in_range(bad)) << i;
  }
}

TEST_F(FramePipeline, RefusedCalls) {
  const std::vector<uint8_t> w = print_window(64, 64);
  ASSERT_FALSE(w.empty());
  // One way to spoil a good capture. change is a plain function pointer, so the lambdas in the
  // table cannot capture anything.
  struct Case {
    const char* what;
    void (*change)(Capture&);
    bool allocates;  // the first-use blocks are made before the refusal
  };
  const Case cases[] = {
      {"null frames", [](Capture& c) { c.input.frames = nullptr; }, false},
      {"no frames", [](Capture& c) { c.input.frame_count = 0; }, false},
      {"negative frame count", [](Capture& c) { c.input.frame_count = -3; }, false},
      {"zero width", [](Capture& c) { c.input.cols = 0; }, false},
      {"zero height", [](Capture& c) { c.input.rows = 0; }, false},
      {"agc[6] of 16", [](Capture& c) { c.agc[6] = 16; }, true},
      {"agc[0] of 8", [](Capture& c) { c.agc[0] = 8; }, true},
      {"agc[3] of 9", [](Capture& c) { c.agc[3] = 9; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Capture cap;
    // Built again for each case, so that one case's damage does not carry over to the next.
    fp_capture::build(recipe(64, 64, 0x5721, w), cap);
    c.change(cap);
    const int before = usedBytes();
    const Result r = run(cap);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.image8, std::vector<uint8_t>(64 * 64, 0xEE));
    // The argument refusals come first in the table, while the pool holds no pipeline blocks yet,
    // so equal usage shows that they allocate nothing. The AGC refusals come after the first-use
    // blocks are made, and the first of them may therefore raise the usage.
    if (!c.allocates) {
      EXPECT_EQ(usedBytes(), before);
    }
  }
  Capture cap;
  fp_capture::build(recipe(64, 64, 0x5721, w), cap);
  std::vector<uint8_t> out(64 * 64);
  int32_t area = 0;
  EXPECT_EQ(cv_fingerfeature_handle(&cap.input, nullptr, &feature_, &area, nullptr, cap.agc, nullptr), -1);
  EXPECT_EQ(cv_fingerfeature_handle(&cap.input, out.data(), &feature_, &area, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(cv_fingerfeature_handle(nullptr, out.data(), &feature_, &area, nullptr, cap.agc, nullptr), -1);
}

// On a real window, the call equals the parts applied one by one to the
// plain frames, bit for bit.
TEST_F(FramePipeline, EqualsThePartsOneByOne) {
  const int rows = 96, cols = 96, npix = rows * cols;
  const std::vector<uint8_t> w = print_window(rows, cols);
  ASSERT_FALSE(w.empty());
  struct Case {
    uint16_t id;
    bool with_k;  // a k table without self-calibration
  };
  for (const Case& cs : {Case{0x5721, false}, Case{0x5771, false}, Case{0x5731, true}}) {
    const uint16_t id = cs.id;
    SCOPED_TRACE(testing::Message() << std::hex << id);
    Recipe s = recipe(rows, cols, id, w);
    s.frames = 3;
    s.noise = 6.0f;
    // A saturated and a dead pixel that are diagonal neighbours, at (40, 40) and (41, 41). Each
    // lies in the other's 3 x 3 surroundings, so the repair has to leave out marked neighbours and
    // not just the centre.
    s.bad = {{40 * cols + 40, 1023}, {41 * cols + 41, 0}};
    s.agc[0] = 2;
    s.agc[2] = 1;
    s.agc[4] = 300;
    s.agc[6] = 9;
    Capture cap;
    fp_capture::build(s, cap);
    std::vector<float> ktable(npix);
    // A fixed pattern from -1.5 to 1.5 in steps of 0.3. Pixel 0 gives (0 - 5) * 0.3 = -1.5, and
    // pixel 1 gives 31 % 11 = 9, so (9 - 5) * 0.3 = 1.2.
    for (int i = 0; i < npix; i++) ktable[i] = static_cast<float>((i * 31) % 11 - 5) * 0.3f;
    const Result got = run(cap, cs.with_k ? ktable.data() : nullptr, cap.badmap.data());
    ASSERT_EQ(got.ret, 1);

    // The parts.
    std::vector<int16_t> img(npix);
    for (int i = 0; i < npix; i++) {
      int sum = 0;
      for (int f = 0; f < 3; f++) sum += cap.plain[f * npix + i];
      // The mean is truncated, not rounded: 1000, 1001 and 1001 add up to 3002 and give 1000.
      // Rounding here would break the bit-for-bit comparison.
      img[i] = static_cast<int16_t>(sum / 3);
    }
    // Each border line takes the values of the line next to it, rows first and then columns. A
    // corner ends with the pixel diagonally inside it: (0, 0) copies (0, 1), which by then holds
    // (1, 1).
    if (id == 0x5771) {
      std::memcpy(&img[0], &img[cols], cols * 2);
      std::memcpy(&img[(rows - 1) * cols], &img[(rows - 2) * cols], cols * 2);
      for (int r = 0; r < rows; r++) {
        img[r * cols] = img[r * cols + 1];
        img[r * cols + cols - 1] = img[r * cols + cols - 2];
      }
    }
    cv_medianFilter_s16c1_mask(img.data(), img.data(), rows, cols, 3, 0, cap.badmap.data());
    std::vector<uint8_t> mask(npix, 0);
    if (id == 0x5771) {
      fingerBackgroundSegEx5771(img.data(), cols, rows, mask.data());
    } else {
      fingerBackgroundSegEx(img.data(), cols, rows, mask.data());
    }
    // Kept because calibration rewrites img in place, while the history entry checked below must
    // hold the image from before that.
    const std::vector<int16_t> averaged = img;
    float g[4];
    fp_select_gains(id, cap.agc, g);
    std::vector<uint8_t> out(npix, 0);
    // The two roads differ in the quantiser as well as in the calibration step. Both use the mask
    // segmented from the uncalibrated image.
    if (cs.with_k) {
      ASSERT_EQ(calbrateByAGC_old(img.data(), g[0], g[1], g[2], g[3], cap.agc[4], cap.agc[5],
                                  cap.agc[6], cols, rows, ktable.data()), 0);
      ASSERT_EQ(fingerQuantationAndSeg_test(img.data(), cols, rows, 1, out.data(), mask.data()), 0);
    } else {
      ASSERT_EQ(fingerQuantationAndSegCC_test(img.data(), cols, rows, 1, out.data(), mask.data()), 0);
    }
    EXPECT_EQ(got.image8, out);
    fpFeature* f = static_cast<fpFeature*>(finger_malloc(sizeof(fpFeature), 1));
    fpImage view{rows, cols, 1, 8, out.data()};
    // The return value is the foreground pixel count. Without resampling the sensor and the
    // feature image have the same size, so area and valid_area must both equal it.
    const int fg = _getFeature(&view, f);
    EXPECT_EQ(got.valid, static_cast<uint32_t>(fg));
    EXPECT_EQ(got.area, fg);
    EXPECT_EQ(std::memcmp(got.kpts.data(), f->kpts, sizeof f->kpts), 0);
    int q = 0;
    // For this chip quality is judged without a margin of 8 pixels on each side, so the 96 x 96
    // image is cut to its inner 80 x 80 first.
    if (id == 0x5771) {
      std::vector<uint8_t> win((cols - 16) * (rows - 16));
      for (int r = 0; r < rows - 16; r++) std::memcpy(&win[r * (cols - 16)], &out[(r + 8) * cols + 8], cols - 16);
      q = imgquality(win.data(), cols - 16, rows - 16);
    } else {
      q = imgquality(out.data(), cols, rows);
    }
    EXPECT_EQ(got.quality, static_cast<uint32_t>(q));
    // History entry 15: the gains and agc[4..6], the image, the filtered
    // image, all before calibration.
    for (int i = 0; i < 4; i++) EXPECT_EQ(pcalinfo->param_ring[15 * 7 + i], fp_float_bits(g[i]));
    EXPECT_EQ(pcalinfo->param_ring[15 * 7 + 4], 300u);
    EXPECT_EQ(pcalinfo->param_ring[15 * 7 + 6], 9u);
    EXPECT_EQ(std::memcmp(pcalinfo->raw_ring.get() + 15 * npix, averaged.data(), npix * 2), 0);
    // Rebuilds the filtered history plane from the averaged pixels as floats, with the same
    // kernel, so the ring can be compared byte for byte.
    std::vector<float> plane(npix);
    for (int i = 0; i < npix; i++) plane[i] = averaged[i];
    filter_2d(plane.data(), rows, cols, plane.data(), cal_kernel, 11, 11);
    EXPECT_EQ(std::memcmp(pcalinfo->cal_ring.get() + 15 * npix, plane.data(), npix * 4), 0);
    EXPECT_EQ(pcalinfo->cal_state, cs.with_k ? 2 : 1);
    // What the record owns is released first and the record itself after it, since the pointers to
    // its contents are stored in the record.
    _delFeature(f);
    finger_free(f);
  }
}

// Plain-frame equivalences, one row each: the capture on the left gives
// exactly the result of the capture on the right.
TEST_F(FramePipeline, Equivalences) {
  const int rows = 64, cols = 64, npix = rows * cols;
  const std::vector<uint8_t> w = print_window(rows, cols);
  ASSERT_FALSE(w.empty());
  {  // a descrambled pixel of 1024 or more is 0 before averaging
    Recipe s = recipe(rows, cols, 0x5721, w);
    // The frames are left unscrambled so that single pixels can be changed. The test scrambles
    // them itself once the values are in place.
    s.scramble = false;
    Capture a, b;
    fp_capture::build(s, a);
    fp_capture::build(s, b);
    // 1024 is the smallest value that does not fit in 10 bits and 0xFFFF the largest a 16-bit
    // pixel can hold, so both ends of the rejected range are covered.
    a.frames[100] = 1024;
    a.frames[200] = 0xFFFF;
    b.frames[100] = 0;
    b.frames[200] = 0;
    for (Capture* c : {&a, &b}) sensorhost::scramble(reinterpret_cast<uint8_t*>(c->frames.data()), npix * 2, 0x5721);
    const Result ra = run(a), rb = run(b);
    EXPECT_EQ(ra.ret, 1);
    EXPECT_TRUE(same(ra, rb));
  }
  {  // the 5741's packed frames equal the same pixels sent unpacked (0x5721
     // takes the same gains, segmenter and quality)
    Recipe s = recipe(rows, cols, 0x5741, w);
    s.frames = 2;
    s.noise = 4.0f;
    Capture packed, plain;
    fp_capture::build(s, packed);
    s.module_id = 0x5721;
    fp_capture::build(s, plain);
    const Result rp = run(packed), ru = run(plain);
    EXPECT_EQ(rp.ret, 1);
    EXPECT_TRUE(same(rp, ru));
  }
  {  // four frames average like one frame holding their truncated mean
    Recipe s = recipe(rows, cols, 0x5731, w);
    s.frames = 4;
    s.noise = 9.0f;
    Capture four;
    fp_capture::build(s, four);
    Recipe one = s;
    // This recipe only supplies a one-frame capture with the same size, chip and AGC settings. Its
    // pixels are replaced by the computed mean and scrambled again below.
    one.frames = 1;
    one.noise = 0;
    one.window.clear();
    one.finger = one.background = 0;
    Capture mean;
    fp_capture::build(one, mean);
    std::vector<uint16_t> avg(npix);
    for (int i = 0; i < npix; i++) {
      int sum = 0;
      for (int f = 0; f < 4; f++) sum += four.plain[f * npix + i];
      avg[i] = static_cast<uint16_t>(sum / 4);
    }
    std::memcpy(mean.frames.data(), avg.data(), npix * 2);
    sensorhost::scramble(reinterpret_cast<uint8_t*>(mean.frames.data()), npix * 2, 0x5731);
    EXPECT_TRUE(same(run(four), run(mean)));
  }
  {  // forty frames of 1023 average to 1023 (16-bit sums would turn negative)
    Recipe s = recipe(rows, cols, 0x5721, w);
    // The sum is 40 * 1023 = 40920, past the 32767 of a signed 16-bit value. 32 frames would still
    // fit with 32736, so a test with fewer than 33 would not reach the overflow.
    s.frames = 40;
    s.finger = s.background = 1023;
    s.window.clear();
    Recipe one = s;
    one.frames = 1;
    Capture many, single;
    fp_capture::build(s, many);
    fp_capture::build(one, single);
    EXPECT_TRUE(same(run(many), run(single)));
  }
}

// Border repair: the 577x chips always, other chips with a lens cover.
TEST_F(FramePipeline, BorderRepair) {
  const int rows = 64, cols = 64;
  const std::vector<uint8_t> w = print_window(rows, cols);
  ASSERT_FALSE(w.empty());
  std::vector<uint8_t> repaired = w;
  for (int c = 0; c < cols; c++) {
    repaired[c] = repaired[cols + c];
    repaired[(rows - 1) * cols + c] = repaired[(rows - 2) * cols + c];
  }
  for (int r = 0; r < rows; r++) {
    repaired[r * cols] = repaired[r * cols + 1];
    repaired[r * cols + cols - 1] = repaired[r * cols + cols - 2];
  }
  // The top row becomes a ramp from 0 to 252 and the right column 255, while the inner pixels stay
  // those of w. A repair that overwrites the border must then give the same result as the
  // hand-repaired window.
  std::vector<uint8_t> odd = w;  // a border unlike the rows inside it
  for (int c = 0; c < cols; c++) odd[c] = static_cast<uint8_t>(c * 4);
  for (int r = 0; r < rows; r++) odd[r * cols + cols - 1] = 255;
  struct Case {
    uint16_t id;
    uint32_t cover;
    bool repairs;
  };
  for (const Case& c : {Case{0x5771, 0, true}, Case{0x5733, 0, true}, Case{0x5741, 1, true},
                        Case{0x5741, 0, false}, Case{0x5721, 0, false}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id << " cover " << c.cover);
    Recipe s = recipe(rows, cols, c.id, odd);
    s.covertype = c.cover;
    Capture a, b;
    fp_capture::build(s, a);
    s.window = repaired;
    fp_capture::build(s, b);
    const Result ra = run(a), rb = run(b);
    ASSERT_EQ(ra.ret, 1);
    // Tested in both directions: the chips that repair must give equal results, and the others
    // must differ, which proves that the changed border really reaches the result.
    EXPECT_EQ(same(ra, rb), c.repairs);
  }
}

// Self-calibration over a device's captures: flat-field captures at several
// gains over a fixed pattern k_true, history pushed as the engine does.
TEST_F(FramePipeline, SelfCalibration) {
  const int rows = 64, cols = 64, npix = rows * cols;
  const std::vector<uint8_t> w = print_window(rows, cols);
  ASSERT_FALSE(w.empty());
  std::mt19937 rng(77);
  std::normal_distribution<float> white(0.0f, 1.0f);
  std::vector<float> k_true(npix);
  for (auto& v : k_true) v = white(rng);
  // Builds capture j of the device: the same fixed pattern each time, with gains and noise that
  // follow from j. Capture 10 has agc[0] = 2 and agc[6] = 2. Calling it again with the same j and
  // id repeats the capture, which the comparison at j = 9 uses.
  auto capture = [&](uint16_t id, int j, Capture& c) {
    Recipe s = recipe(rows, cols, id, w);
    s.k_true = k_true;
    s.noise = 2.0f;
    s.seed = static_cast<uint32_t>(j + 1);
    s.agc[0] = static_cast<uint32_t>(j % 4);
    s.agc[1] = 1;
    s.agc[6] = static_cast<uint32_t>(j % 8);
    fp_capture::build(s, c);
    c.input.self_calibration = 1;
  };
  for (uint16_t id : {uint16_t{0x5771}, uint16_t{0x5731}}) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    // Each id starts as a new device with an empty pool. feature_ pointed into the old pool, so it
    // is set to null and not freed.
    finger_memdestroy();
    fp_memory_reset();
    engine_state_reset();
    fp_frame_pipeline_reset();
    feature_ = nullptr;
    region_.assign(kPoolSize / 4, 0);
    ASSERT_EQ(finger_meminit(region_.data(), kPoolSize), 0);
    std::vector<float> table(npix, 0.0f);
    // Captures 1 .. 10: plain quantisation, state 0, the table untouched.
    for (int j = 0; j < 10; j++) {
      Capture c;
      capture(id, j, c);
      const Result r = run(c, table.data());
      ASSERT_EQ(r.ret, 1);
      EXPECT_EQ(pcalinfo->cal_state, 0);
      EXPECT_EQ(table, std::vector<float>(npix, 0.0f));
      Capture plain;
      capture(id, j, plain);
      plain.input.self_calibration = 0;
      if (j == 9) {  // the same as a capture without calibration
        Result p = run(plain);
        EXPECT_EQ(p.image8, r.image8);
        // The extra run without self-calibration has changed the state, so it is put back to 0
        // before the series goes on. Entry 15 needs no such care: that run used the same pixels
        // and settings, so the push below keeps the same history.
        pcalinfo->cal_state = 0;
      }
      push_history();
    }
    // Capture 11 with ten kept: the first fit is written into the table.
    ASSERT_EQ(pcalinfo->ring_pos, 10);
    std::vector<float> want(npix);
    // The expected fit uses kept entries 0 to 9. The run below puts its own capture into entry 15,
    // so the capture being calibrated has no part in the fit.
    ASSERT_EQ(cv_get_calibration_data(pcalinfo->cal_ring, pcalinfo->param_ring, 10, cols, rows, id, want.data()), 1);
    {
      Capture c;
      capture(id, 10, c);
      const Result r = run(c, table.data());
      ASSERT_EQ(r.ret, 1);
      EXPECT_EQ(table, want);
      EXPECT_EQ(std::memcmp(kvalue, want.data(), npix * 4), 0);
      EXPECT_EQ(pcalinfo->cal_state, 0);  // the state stays 0 on this road
      push_history();
    }
    // Captures 12 .. with a table: calibrated, state 2; at count 15 the
    // refit blends into the table and the count starts again.
    while (pcalinfo->ring_pos < 15) {
      Capture c;
      capture(id, pcalinfo->ring_pos, c);
      ASSERT_EQ(run(c, table.data()).ret, 1);
      EXPECT_EQ(pcalinfo->cal_state, 2);
      push_history();
    }
    std::vector<float> fresh(npix);
    // The expected refit and the old table are both taken before the run, which rewrites the table
    // in place and sets ring_pos back to 0.
    ASSERT_EQ(cv_get_calibration_data(pcalinfo->cal_ring, pcalinfo->param_ring, 15, cols, rows, id, fresh.data()), 1);
    const std::vector<float> old = table;
    Capture c;
    capture(id, 3, c);
    ASSERT_EQ(run(c, table.data()).ret, 1);
    EXPECT_EQ(pcalinfo->ring_pos, 0);
    // The weight of the new fit. With an old value of 1.0 and a fresh one of 2.0, 0x5771 gives 0.4
    // * 2 + 0.6 * 1 = 1.4, and 0x5731 gives 1.05. The blend is done in double and rounded to float
    // once, which the exact comparison requires.
    const double a = id == 0x5771 ? 0.4 : 0.05;
    for (int i = 0; i < npix; i++) {
      ASSERT_EQ(table[i], static_cast<float>(a * fresh[i] + (1 - a) * old[i])) << i;
    }
  }
}

TEST_F(FramePipeline, CalibrationStates) {
  const int rows = 64, cols = 64, npix = rows * cols;
  const std::vector<uint8_t> w = print_window(rows, cols);
  ASSERT_FALSE(w.empty());
  Capture c;
  fp_capture::build(recipe(rows, cols, 0x5721, w), c);
  // No k table: state 1.
  ASSERT_EQ(run(c).ret, 1);
  EXPECT_EQ(pcalinfo->cal_state, 1);
  // A k table without self-calibration: state 2, the table as it is.
  std::vector<float> table(npix, 0.25f);
  ASSERT_EQ(run(c, table.data()).ret, 1);
  EXPECT_EQ(pcalinfo->cal_state, 2);
  EXPECT_EQ(table, std::vector<float>(npix, 0.25f));
  // A stored table right after the pool's set-up, in self-calibration: it
  // becomes the working values before the first calibration.
  finger_memdestroy();
  fp_memory_reset();
  engine_state_reset();
  feature_ = nullptr;
  region_.assign(kPoolSize / 4, 0);
  ASSERT_EQ(finger_meminit(region_.data(), kPoolSize), 0);
  c.input.self_calibration = 1;
  const Result r = run(c, table.data());
  ASSERT_EQ(r.ret, 1);
  // The non-zero table is used at once although no history has been kept. In SelfCalibration a
  // table of zeros left the state at 0 until a fit had been made.
  EXPECT_EQ(pcalinfo->cal_state, 2);
  EXPECT_EQ(std::memcmp(kvalue, table.data(), npix * 4), 0);
  // A state the engine set (3) with the rings missing: they are made.
  finger_free(pcalinfo->raw_ring);
  // Cleared because the block has just been freed. A stale pointer would look like an existing
  // ring and the run would write into freed memory.
  pcalinfo->raw_ring = nullptr;
  pcalinfo->cal_state = 3;
  ASSERT_EQ(run(c, table.data()).ret, 1);
  EXPECT_NE(pcalinfo->raw_ring.get(), nullptr);
}

TEST_F(FramePipeline, Resampling) {
  const std::vector<uint8_t> w = print_window(80, 80);
  ASSERT_FALSE(w.empty());
  Capture c;
  fp_capture::build(recipe(80, 80, 0x5721, w), c);
  c.input.resample = 1;
  c.input.resample_rows = 96;
  c.input.resample_cols = 96;
  const Result r = run(c);
  ASSERT_EQ(r.ret, 1);
  EXPECT_EQ(g_imgh, 96);
  EXPECT_EQ(g_imgw, 96);
  ASSERT_NE(feature_->raw_image.get(), nullptr);
  EXPECT_EQ(feature_->raw_image->height, 96);
  EXPECT_EQ(feature_->bin_image->width, 96);
  // The foreground is counted on the 96 x 96 image and scaled back to the 80 x 80 sensor, so 4608
  // pixels become 3200. The multiplication must come first, as 6400 / 9216 is 0 in integers.
  EXPECT_EQ(r.area, static_cast<int32_t>(r.valid * 6400 / 9216));
  // Quality is taken from the image at sensor size, not from the enlarged one that the features
  // come from.
  EXPECT_EQ(r.quality, static_cast<uint32_t>(imgquality(r.image8.data(), 80, 80)));
  std::vector<uint8_t> big(96 * 96);
  resize_u8(r.image8.data(), 80, 80, big.data(), 96, 96, 1);
  EXPECT_EQ(std::memcmp(feature_->raw_image->data, big.data(), big.size()), 0);
  // 52 x 56 resampled to 78 x 84 sets the parameters of the sensor size.
  const std::vector<uint8_t> small = print_window(56, 52);
  Capture s;
  fp_capture::build(recipe(56, 52, 0x5721, small), s);
  s.input.resample = 1;
  s.input.resample_rows = 84;
  s.input.resample_cols = 78;
  fpFeature* other = nullptr;
  // Sets the first record aside so that the call makes a new one for the other size. The second
  // swap puts the first back into feature_.
  std::swap(other, feature_);
  ASSERT_EQ(run(s).ret, 1);
  EXPECT_EQ(ANISOTROPICZOOM, 0.04f);
  EXPECT_EQ(g_imgh, 84);
  std::swap(other, feature_);
}

// The long-lived blocks: exactly the rings (448 + 96 npix bytes), kvalue,
// presurfinfo and the feature record after the first call; nothing more
// after the second; made anew for a sensor of another size.
TEST_F(FramePipeline, PoolBlocks) {
  const int rows = 64, cols = 64, npix = rows * cols;
  const std::vector<uint8_t> w = print_window(rows, cols);
  ASSERT_FALSE(w.empty());
  Capture c;
  fp_capture::build(recipe(rows, cols, 0x5721, w), c);
  const int h = kMemBlockHeaderSize;
  auto round4 = [](int n) { return (n + 3) & ~3; };
  const int image_bytes = round4(sizeof(fpImage)) + h + npix + h;
  // The rings have 16 entries: 28 bytes of parameters, 2 bytes per raw pixel and 4 per filtered
  // pixel, hence 448, 32 * npix and 64 * npix. With 4096 pixels these and the two smaller planes
  // take 414144 bytes before headers. Each block adds one header, and the record brings two images
  // of two blocks each.
  const int expected = (448 + h) + (npix * 32 + h) + (npix * 64 + h) + (npix * 4 + h) + (npix + h) +
                       round4(sizeof(fpFeature)) + h + 2 * image_bytes;
  const int base = usedBytes();
  ASSERT_EQ(run(c).ret, 1);
  EXPECT_EQ(usedBytes() - base, expected);
  EXPECT_EQ(fp_capture_planes_npix(), npix);
  ASSERT_EQ(run(c).ret, 1);
  EXPECT_EQ(usedBytes() - base, expected);
  // A rebound device of another size: the old blocks go, history restarts.
  pcalinfo->ring_pos = 7;
  pcalinfo->cal_state = 2;
  const std::vector<uint8_t> w2 = print_window(48, 48);
  Capture d;
  fp_capture::build(recipe(48, 48, 0x5721, w2), d);
  fpFeature* other = nullptr;
  std::swap(other, feature_);
  ASSERT_EQ(run(d).ret, 1);
  EXPECT_EQ(pcalinfo->ring_pos, 0);
  EXPECT_EQ(pcalinfo->cols, 48);
  EXPECT_EQ(fp_capture_planes_npix(), 48 * 48);
  EXPECT_EQ(pcalinfo->cal_state, 1);
  std::swap(other, feature_);
  // After the swap other holds the record made for 48 x 48, and feature_ again the one for 64 x
  // 64.
  _delFeature(other);
  finger_free(other);
}

// A pool shortage at any level: -1 and nothing lost.
TEST_F(FramePipeline, PoolShortage) {
  const int rows = 64, cols = 64;
  const std::vector<uint8_t> w = print_window(rows, cols);
  ASSERT_FALSE(w.empty());
  Recipe s = recipe(rows, cols, 0x5741, w);
  s.frames = 2;
  Capture c;
  fp_capture::build(s, c);
  // This first run makes the long-lived blocks while there is room. The squeezed runs then need
  // temporary space alone, so usage must come back to the same figure whether they succeed or
  // refuse.
  const Result good = run(c);
  ASSERT_EQ(good.ret, 1);
  int refused = 0;
  // The room grows by half each time, 1000, 1500, 2250 and so on up to 291871, giving fifteen
  // levels. The shortage thus strikes at different allocations along the way.
  for (int room = 1000; room < 400000; room = room * 3 / 2) {
    squeeze(room);
    // Measured after the squeeze, so that the memory withheld from the pipeline is part of the
    // baseline.
    const int before = usedBytes();
    const Result r = run(c);
    if (r.ret == -1) {
      refused++;
    } else {
      EXPECT_TRUE(same(r, good)) << room;
    }
    EXPECT_EQ(usedBytes(), before) << room;
  }
  unsqueeze();
  EXPECT_GT(refused, 5);
  // With the room given back, the result must equal the first one, so none of the refusals has
  // left damaged state behind.
  EXPECT_TRUE(same(run(c), good));
}

}  // namespace
