// Parameters of the swipe navigation: setters with their fallbacks, the
// per-chip defaults and the record allocation.
#include <gtest/gtest.h>

#include <cstdint>

#include "fp_nav.h"
#include "pipeline_support.h"

namespace {

// Drives the swipe-navigation setters and reads the globals they write, then checks how the
// navigation record is created and released. The parameters are process-wide state, so the fixture
// resets them on both sides of each test and a test may leave them changed. The base fixture's
// pool is set up first and torn down last, since the record test takes its memory from it.
class NavParams : public pipeline_test::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    cv_navigation_reset_parameters();
  }
  void TearDown() override {
    cv_navigation_reset_parameters();
    PoolTest::TearDown();
  }
};

TEST_F(NavParams, ValuesAtLoad) {
  EXPECT_EQ(sum_slip_dist_x, 15);
  EXPECT_EQ(sum_slip_dist_y, 15);
  EXPECT_EQ(min_frame_num, 5);
  EXPECT_EQ(rotate_angle, 0);
  EXPECT_EQ(overlay, 80);
  EXPECT_EQ(distn, 18);
  EXPECT_EQ(row_calibration, 0);
  EXPECT_EQ(g_ic_type, 0);
  EXPECT_EQ(rotate_angle_90, 0);
  EXPECT_EQ(cv_navigation_version(), 40405);
  EXPECT_EQ(cv_navigation_status(), 1);
}

TEST_F(NavParams, SettersStoreTheFallbackNotThePreviousValue) {
  const struct {
    int x, y, ret, sx, sy;
  } thresh[] = {{3, 30, 1, 3, 30}, {2, 12, -1, 12, 12}, {12, 31, -1, 12, 12}, {30, 3, 1, 30, 3},
                {20, 20, 1, 20, 20}};
  for (const auto& c : thresh) {
    // Preloads 25, which is neither an expected result nor the fallback 12, so a refused call that
    // merely kept the old pair would fail. One bad coordinate replaces both: (12, 31) ends as 12,
    // 12.
    cv_navigation_set_thresh(25, 25);
    EXPECT_EQ(cv_navigation_set_thresh(c.x, c.y), c.ret) << c.x << "," << c.y;
    EXPECT_EQ(sum_slip_dist_x, c.sx);
    EXPECT_EQ(sum_slip_dist_y, c.sy);
  }

  // The angle is unsigned, so -90 wraps to 4294967206 and is refused for being above 360.
  const struct {
    uint32_t angle;
    int ret, value;
  } angles[] = {{0, 1, 0}, {360, 1, 360}, {361, -1, 0}, {static_cast<uint32_t>(-90), -1, 0}};
  for (const auto& c : angles) {
    cv_navigation_set_rotate_angle(180);
    EXPECT_EQ(cv_navigation_set_rotate_angle(c.angle), c.ret) << c.angle;
    EXPECT_EQ(rotate_angle, c.value);
  }

  const struct {
    int n, ret, value;
  } frames[] = {{3, 1, 3}, {9, 1, 9}, {10, -1, 5}, {2, -1, 5}};
  for (const auto& c : frames) {
    cv_navigation_set_min_frame_num(8);
    EXPECT_EQ(cv_navigation_set_min_frame_num(c.n), c.ret) << c.n;
    EXPECT_EQ(min_frame_num, c.value);
  }

  // The fallback is 75, not the 80 present at load; 50 and 99 are the outermost accepted values
  // tried.
  const struct {
    int p, ret, value;
  } overlays[] = {{50, 1, 50}, {99, 1, 99}, {49, -1, 75}, {100, -1, 75}};
  cv_navigation_set_min_frame_num(8);
  for (const auto& c : overlays) {
    cv_navigation_set_overlay_thresh(90);
    EXPECT_EQ(cv_navigation_set_overlay_thresh(c.p), c.ret) << c.p;
    EXPECT_EQ(overlay, c.value);
  }
  EXPECT_EQ(min_frame_num, 8);  // untouched by the overlay setter
}

TEST_F(NavParams, PerChipDefaults) {
  const struct {
    int8_t coating;
    uint16_t chip;
    int overlay, distn, frames, thresh, row_cal;
  } cases[] = {
      {0, 0x5771, 75, 20, 7, 15, 1},
      {1, 0x5741, 80, 18, 5, 18, 0},
      {-3, 0x5781, 80, 18, 5, 18, 1},
      {0, 0x5733, 75, 20, 7, 15, 0},
  };
  // Nothing is reset between cases, so each call has to overwrite what the last one left, such as
  // row_calibration going from 1 back to 0. Coating 0 selects 75, 20, 7, 15; both 1 and -3 select
  // 80, 18, 5, 18.
  for (const auto& c : cases) {
    EXPECT_EQ(cv_navigation_set_default_parameters_for_IC(c.coating, static_cast<int16_t>(c.chip)), 1);
    EXPECT_EQ(overlay, c.overlay);
    EXPECT_EQ(distn, c.distn);
    EXPECT_EQ(min_frame_num, c.frames);
    EXPECT_EQ(sum_slip_dist_x, c.thresh);
    EXPECT_EQ(sum_slip_dist_y, c.thresh);
    EXPECT_EQ(row_calibration, c.row_cal);
    EXPECT_EQ(static_cast<uint16_t>(g_ic_type), c.chip);
  }
  // The framework's order: configured thresholds replace the per-chip ones.
  cv_navigation_set_default_parameters_for_IC(1, 0x5771);
  cv_navigation_set_thresh(10, 11);
  EXPECT_EQ(sum_slip_dist_x, 10);
  EXPECT_EQ(overlay, 80);
  EXPECT_EQ(distn, 18);
}

TEST_F(NavParams, RecordAllocation) {
  cv_navigation_info_t* info = nullptr;
  ASSERT_EQ(cv_create_navigation_info(&info), 1);
  ASSERT_NE(info, nullptr);
  EXPECT_GT(PoolUsed(), 0);
  EXPECT_EQ(cv_release_navigation_info(&info), 1);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(cv_release_navigation_info(&info), 1);  // already null: nothing happens
  EXPECT_EQ(cv_release_navigation_info(nullptr), 1);

  // Drains the pool with large blocks, then with one-byte requests that use up the remaining gaps,
  // so the next creation must fail.
  std::vector<void*> held;
  while (void* p = finger_malloc(4096, 0)) held.push_back(p);
  while (void* p = finger_malloc(1, 0)) held.push_back(p);
  // The address of held serves only as a recognisable non-null marker and is not dereferenced. A
  // failed creation has to leave the caller's pointer as it was.
  cv_navigation_info_t* keep = reinterpret_cast<cv_navigation_info_t*>(&held);
  EXPECT_EQ(cv_create_navigation_info(&keep), -1);
  EXPECT_EQ(keep, reinterpret_cast<cv_navigation_info_t*>(&held));
  for (void* p : held) finger_free(p);
}

}  // namespace
