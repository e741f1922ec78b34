// Direction decision over navigation bursts: the decisions on given shift
// records, and the whole entry on bursts swiped over real prints.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fp_nav.h"
#include "fp_nav_decide.h"
#include "nav_swipe.h"
#include "pipeline_support.h"

namespace {

// Side of a frame that needs neither cropping nor turning. One such frame takes 48 * 48 = 2304
// bytes, the unit of the offsets used further down.
constexpr int kN = 48;
constexpr const char* kPrint = "fvc2002/DB3_B/101_1.pgm";

// The navigation settings are globals that outlive a call, among them the compensation angle, the
// thresholds and the minimum frame count. Resetting them both before and after each test keeps one
// test's changes out of the next, whatever order they run in.
class NavDecide : public pipeline_test::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    cv_navigation_reset_parameters();
  }
  void TearDown() override {
    // The settings are restored before the base class tears down, the reverse of the order in
    // SetUp.
    cv_navigation_reset_parameters();
    PoolTest::TearDown();
  }

  // Cuts a synthetic swipe out of a stored print. An unreadable print gives an empty vector
  // without a failure of its own; a swipe that leaves the print records one but also returns
  // empty. Callers therefore check for emptiness before they hand the data over.
  static std::vector<uint8_t> Burst(const nav_swipe::Swipe& s, const char* print = kPrint) {
    const fp_test::Pgm p = fp_test::load_pgm(print);
    if (p.empty()) return {};
    std::vector<uint8_t> b = nav_swipe::MakeSwipe(p.pixels.data(), p.rows, p.cols, s);
    EXPECT_FALSE(b.empty()) << "swipe does not fit the print";
    return b;
  }
};

// Records from runs of values: {count, dx, dy}; ratio 1 for the first
// `valid` records, 0 for the rest.
struct Run {
  int count, dx, dy;
};
std::vector<cv_navigation_info_t> Records(std::initializer_list<Run> runs, int valid) {
  std::vector<cv_navigation_info_t> r;
  for (const Run& run : runs)
    for (int i = 0; i < run.count; ++i) {
      // The braces zero the whole record, so fields that the runs do not set have a defined value.
      cv_navigation_info_t rec{};
      rec.dx = run.dx;
      rec.dy = run.dy;
      r.push_back(rec);
    }
  // Validity goes by position in the joined list, not by run: {2, 10, 2} with valid = 13 leaves
  // only the fourteenth record at ratio 0. A valid record carries 0.5f.
  for (int i = 0; i < static_cast<int>(r.size()); ++i) r[i].ratio = i < valid ? 0.5f : 0.0f;
  return r;
}

// Selects which of the three decision functions a case is run through.
enum Kind { kConsecutive, kInterval, kSparse };

// Each case feeds one decision function and compares the code it writes. The wanted codes follow
// the dominant summed shift: positive dx gives 0, negative dy 1, negative dx 2 and positive dy 3,
// while 4 means that no direction was decided. For example, 16 records of (2, 0) sum to (32, 0)
// and give 0.
TEST_F(NavDecide, DecisionsOnShiftRecords) {
  const struct {
    const char* name;
    std::vector<cv_navigation_info_t> recs;
    Kind kind;
    // The single thresh value is passed for both thresholds. The fields angle and angle90 are two
    // separate settings: the first goes through its setter, the second straight into the global.
    int mode, thresh, angle, angle90, want;
  } cases[] = {
      {"all zero", Records({{12, 0, 0}}, 12), kConsecutive, 0, 12, 0, 0, 4},
      {"lone shift", Records({{5, 0, 0}, {1, 9, 0}, {6, 0, 0}}, 12), kConsecutive, 0, 12, 0, 0, 4},
      // Summed length 10 with t = 12: decides with 9 valid pairs, not with 13.
      {"valid 9", Records({{10, 0, -1}}, 9), kConsecutive, 0, 12, 0, 0, 1},
      {"valid 13", Records({{2, 0, 0}, {10, 0, -1}, {2, 0, 0}}, 13), kConsecutive, 0, 12, 0, 0, 4},
      {"interval needs t", Records({{10, 0, -1}}, 9), kInterval, 0, 12, 0, 0, 4},
      {"interval long", Records({{13, 0, 1}}, 13), kInterval, 0, 12, 0, 0, 3},
      // Sy = -14, Sx = 3 over 20 valid pairs.
      {"mode 1", Records({{3, 1, -1}, {11, 0, -1}, {6, 0, 0}}, 20), kConsecutive, 1, 12, 0, 0, 1},
      {"mode 2", Records({{3, 1, -1}, {11, 0, -1}, {6, 0, 0}}, 20), kConsecutive, 2, 12, 0, 0, 4},
      {"mode 0 row", Records({{3, 1, -1}, {11, 0, -1}, {6, 0, 0}}, 20), kConsecutive, 0, 12, 0, 0, 1},
      {"mode 5", Records({{3, 1, -1}, {11, 0, -1}, {6, 0, 0}}, 20), kConsecutive, 5, 12, 0, 0, 4},
      {"column up", Records({{16, 2, 0}}, 16), kConsecutive, 0, 12, 0, 0, 0},
      {"column down", Records({{16, -2, 0}}, 16), kConsecutive, 2, 12, 0, 0, 2},
      {"tie to rows", Records({{16, 1, 1}}, 16), kConsecutive, 0, 12, 0, 0, 3},
      // (Sx, Sy) = (0, 14): code 3; turned by 180 degrees (0, -13): code 1.
      {"angle 0", Records({{14, 0, 1}}, 14), kConsecutive, 0, 12, 0, 0, 3},
      {"angle 180", Records({{14, 0, 1}}, 14), kConsecutive, 0, 12, 180, 0, 1},
      // (5, 14) at 90 degrees: (-13, 4), column axis, code 2.
      {"angle 90", Records({{5, 1, 1}, {9, 0, 1}}, 14), kConsecutive, 0, 12, 0, 90, 2},
      // A shortened sum misses the threshold: (0, 12) at 180 is (0, -11).
      {"short at 180", Records({{12, 0, 1}}, 20), kInterval, 0, 12, 180, 0, 4},
      {"short at 0", Records({{12, 0, 1}}, 20), kInterval, 0, 12, 0, 0, 3},
      // Sparse: entries at every second record, first and last zeroed.
      {"sparse column", Records({{12, -6, 0}}, 12), kSparse, 0, 12, 0, 0, 2},
      {"sparse mode 1", Records({{12, -6, 0}}, 12), kSparse, 1, 12, 0, 0, 4},
      {"sparse mode 2", Records({{12, -6, 0}}, 12), kSparse, 2, 12, 0, 0, 2},
      {"sparse rows", Records({{12, 0, 6}}, 12), kSparse, 0, 12, 0, 0, 3},
      {"sparse small", Records({{12, -1, 0}}, 12), kSparse, 0, 12, 0, 0, 4},
      {"sparse long", Records({{40, 0, -3}}, 40), kSparse, 0, 12, 0, 0, 1},
  };
  for (const auto& c : cases) {
    // All three settings are written for every case, because they persist and a turned case would
    // otherwise distort the ones after it.
    cv_navigation_set_thresh(c.thresh, c.thresh);
    cv_navigation_set_rotate_angle(c.angle);
    rotate_angle_90 = c.angle90;
    // No decision uses -5, so a function that returned without writing its result would fail the
    // comparison.
    int32_t result = -5;
    const int n = static_cast<int>(c.recs.size());
    int ret = 0;
    if (c.kind == kConsecutive) ret = navigation_status_priate(c.recs.data(), n, &result, c.mode);
    if (c.kind == kInterval) ret = navigation_status_priate_interval(c.recs.data(), n, &result, c.mode);
    if (c.kind == kSparse) {
      // Pair records sit at every second slot.
      std::vector<cv_navigation_info_t> sparse(2 * c.recs.size());
      // The odd slots keep their zeroed records, and the count passed on doubles with them: 12
      // records become 24 slots.
      for (size_t i = 0; i < c.recs.size(); ++i) sparse[2 * i] = c.recs[i];
      ret = navigation_status_priate_fast(sparse.data(), 2 * n, &result, c.mode);
    }
    // The return value only tells that the records were accepted. An undecided burst also returns
    // 1 and is told apart by result 4.
    EXPECT_EQ(ret, 1) << c.name;
    EXPECT_EQ(result, c.want) << c.name;
  }
}

TEST_F(NavDecide, DecisionsRefuseTooFewRecords) {
  const auto recs = Records({{8, 0, 1}}, 8);
  // Nine frames make eight pairs, so eight records are just enough and seven are refused. The
  // fixture's reset matters here, as the value is written straight into the global.
  min_frame_num = 9;
  // The three functions share one signature, so a single loop holds them to the same contract: a
  // refusal returns -1 and writes 7 whenever there is somewhere to write.
  for (auto* fn : {navigation_status_priate, navigation_status_priate_interval,
                   navigation_status_priate_fast}) {
    int32_t result = 0;
    EXPECT_EQ(fn(recs.data(), 7, &result, 0), -1);
    EXPECT_EQ(result, 7);
    result = 0;
    EXPECT_EQ(fn(nullptr, 8, &result, 0), -1);
    EXPECT_EQ(result, 7);
    // With no place for the result the call can only report through its return value.
    EXPECT_EQ(fn(recs.data(), 8, nullptr, 0), -1);
    EXPECT_EQ(fn(recs.data(), 8, &result, 0), 1);
  }
}

TEST_F(NavDecide, EntryArgumentsAndRefusedSizes) {
  // Ten frames of 64 x 64 bytes are more than any size in the table needs, so even a call that
  // wrongly accepted its arguments would stay inside the buffer.
  std::vector<uint8_t> frames(10 * 64 * 64, 90);
  const std::vector<uint8_t> before = frames;
  int32_t result = 0;
  EXPECT_EQ(cv_allimages_navigation(frames.data(), 10, kN, kN, nullptr, 0), -1);
  const struct {
    uint8_t* f;
    int count, rows, cols;
  } bad[] = {
      {nullptr, 10, 48, 48}, {frames.data(), 4, 48, 48}, {frames.data(), 10, 0, 48},
      {frames.data(), 10, 48, 0}, {frames.data(), 10, 40, 56},  // 56 columns after no crop
      {frames.data(), 10, 47, 36},                            // turned: 47 columns
      {frames.data(), 10, 40, 37},                            // turned: 37 rows
      {frames.data(), 10, 24, 24},   {frames.data(), 10, 24, 32}, {frames.data(), 10, 25, 32},
  };
  for (const auto& b : bad) {
    result = 0;
    EXPECT_EQ(cv_allimages_navigation(b.f, b.count, b.rows, b.cols, &result, 0), -1)
        << b.rows << "x" << b.cols;
    EXPECT_EQ(result, 7);
  }
  // The entry works on the frames in place. A refusal must therefore come before any cropping,
  // turning or filtering has touched them.
  EXPECT_EQ(frames, before);
  // Two of the refused sizes would have been turned, so this also shows that a refused burst
  // leaves no compensation angle behind.
  EXPECT_EQ(rotate_angle_90, 0);
  // min_frame_num frames are accepted.
  result = 0;
  EXPECT_EQ(cv_allimages_navigation(frames.data(), 5, kN, kN, &result, 0), 1);
  // Uniform frames contain nothing to follow, so the accepted burst ends undecided with 4, not
  // with the refusal code 7.
  EXPECT_EQ(result, 4);
}

// Runs the whole entry from pixels to code: three speeds, four directions and two seeds make 24
// bursts. The expected code is computed from the swipe's own velocity, so the direction convention
// is not repeated here.
TEST_F(NavDecide, SwipesOverRealPrints) {
  const struct {
    int vx, vy;
  } dirs[] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  for (int speed : {2, 4, 6})
    for (const auto& d : dirs)
      for (uint32_t seed : {1u, 2u}) {
        nav_swipe::Swipe s;
        s.vx = d.vx * speed;
        s.vy = d.vy * speed;
        s.frames = 20;
        s.seed = seed;
        std::vector<uint8_t> b = Burst(s);
        ASSERT_FALSE(b.empty());
        int32_t result = -1;
        ASSERT_EQ(cv_allimages_navigation(b.data(), s.frames, kN, kN, &result, 0), 1);
        EXPECT_EQ(result, nav_swipe::ExpectedCode(s))
            << "speed " << speed << " dir " << d.vx << "," << d.vy << " seed " << seed;
      }
  // Stationary presses decide nothing.
  for (uint32_t seed : {3u, 4u}) {
    nav_swipe::Swipe s;
    s.frames = 20;
    s.seed = seed;
    std::vector<uint8_t> b = Burst(s);
    int32_t result = -1;
    ASSERT_EQ(cv_allimages_navigation(b.data(), s.frames, kN, kN, &result, 0), 1);
    EXPECT_EQ(result, 4);
  }
}

TEST_F(NavDecide, TurnedFramesAndTheLastingCompensation) {
  // 52 columns x 40 rows: turned to 40 x 52, then compensated by 90 degrees.
  const struct {
    int vx, vy;
  } dirs[] = {{4, 0}, {-4, 0}, {0, 3}, {0, -3}};
  for (const auto& d : dirs) {
    nav_swipe::Swipe s;
    s.rows = 40;
    s.cols = 52;
    s.vx = d.vx;
    s.vy = d.vy;
    std::vector<uint8_t> b = Burst(s);
    ASSERT_FALSE(b.empty());
    int32_t result = -1;
    ASSERT_EQ(cv_allimages_navigation(b.data(), s.frames, s.rows, s.cols, &result, 0), 1);
    EXPECT_EQ(result, nav_swipe::ExpectedCode(s)) << d.vx << "," << d.vy;
    // From the second burst on the angle is already 90 when the call starts. It must be 90 again
    // afterwards, so turning sets the compensation and does not add to it.
    EXPECT_EQ(rotate_angle_90, 90);
  }
  // A later 48 x 48 burst is still compensated: content toward higher row
  // index (code 1 unturned) is reported turned by 90 degrees.
  nav_swipe::Swipe s;
  // The compensation moves each code down by one place here: the 1 that this swipe would give
  // becomes 0, just as (5, 14), a code 3 sum, becomes 2 in the table of shift records.
  s.vy = 4;
  std::vector<uint8_t> b = Burst(s);
  int32_t result = -1;
  ASSERT_EQ(cv_allimages_navigation(b.data(), s.frames, kN, kN, &result, 0), 1);
  EXPECT_EQ(result, 0);
  // A burst that needs no turning does not clear the angle; in these tests only the fixture's
  // reset brings it back to 0.
  EXPECT_EQ(rotate_angle_90, 90);
}

TEST_F(NavDecide, GeometryAndBatches) {
  // Processed frames hold only the three values 0, 127 and 255. The test uses that as a marker to
  // tell which part of the buffer the entry has worked on.
  const auto ternary = [](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (p[i] != 0 && p[i] != 127 && p[i] != 255) return false;
    return true;
  };
  // 64 x 64: cropped to the top-left 48 x 48, packed from the start.
  {
    nav_swipe::Swipe s;
    s.rows = s.cols = 64;
    s.vx = 3;
    s.frames = 8;
    std::vector<uint8_t> b = Burst(s);
    int32_t result = -1;
    ASSERT_EQ(cv_allimages_navigation(b.data(), s.frames, 64, 64, &result, 0), 1);
    // Eight cropped frames take 8 * 2304 = 18432 bytes from the start of the buffer, less than the
    // 32768 they came in with. Checking that whole stretch shows that they lie packed without
    // gaps.
    EXPECT_TRUE(ternary(b.data(), 8 * 2304));
    EXPECT_EQ(rotate_angle_90, 0);
  }
  // 48 rows x 40 columns: neither cropped nor turned.
  {
    nav_swipe::Swipe s;
    s.cols = 40;
    s.vy = -3;
    std::vector<uint8_t> b = Burst(s);
    int32_t result = -1;
    ASSERT_EQ(cv_allimages_navigation(b.data(), s.frames, 48, 40, &result, 0), 1);
    EXPECT_EQ(result, 3);
    EXPECT_EQ(rotate_angle_90, 0);
  }
  // A clear swipe of 40 frames is decided on its first 20: the rest stay raw.
  {
    nav_swipe::Swipe s;
    s.frames = 40;
    s.vx = -2;
    std::vector<uint8_t> b = Burst(s);
    // Kept because the call overwrites the burst; the untouched tail is compared with it
    // afterwards.
    const std::vector<uint8_t> raw = b;
    int32_t result = -1;
    ASSERT_EQ(cv_allimages_navigation(b.data(), 40, kN, kN, &result, 0), 1);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(ternary(b.data(), 20 * 2304));
    // Everything from byte 20 * 2304 = 46080 onwards must equal the input, so the decision came
    // from the first batch and ended the work early.
    EXPECT_EQ(0, std::memcmp(b.data() + 20 * 2304, raw.data() + 20 * 2304, 20 * 2304));
  }
  // Undecided bursts of 21 and 31 frames run every batch; 250 frames are
  // judged on 200, the rest untouched.
  for (int count : {20, 21, 31, 250}) {
    nav_swipe::Swipe s;
    s.frames = count;
    s.seed = 7;
    std::vector<uint8_t> b = Burst(s);
    const std::vector<uint8_t> raw = b;
    int32_t result = -1;
    ASSERT_EQ(cv_allimages_navigation(b.data(), count, kN, kN, &result, 0), 1);
    EXPECT_EQ(result, 4) << count;
    // For 250 frames this gives 200, so the last 50 must come back unchanged; for the shorter
    // bursts every frame must have been processed.
    const int judged = count < 200 ? count : 200;
    EXPECT_TRUE(ternary(b.data(), static_cast<size_t>(judged) * 2304)) << count;
    if (count > 200) {
      EXPECT_EQ(0, std::memcmp(b.data() + judged * 2304, raw.data() + judged * 2304,
                               static_cast<size_t>(count - judged) * 2304));
    }
  }
}

TEST_F(NavDecide, OfferedSparseVariant) {
  nav_swipe::Swipe s;
  s.frames = 21;
  s.vx = 2;  // frames two apart: 4 pixels per pair
  std::vector<uint8_t> b = Burst(s);
  int32_t result = -1;
  ASSERT_EQ(allimages_navigation_100(b.data(), 21, kN, kN, &result, 0), 1);
  EXPECT_EQ(result, 2);
  result = -1;
  EXPECT_EQ(allimages_navigation_100(b.data(), 2, kN, kN, &result, 0), 1);
  // Too short a burst is reported differently by this variant: it returns 1 and writes 7, whereas
  // the main entry combines 7 with a return of -1.
  EXPECT_EQ(result, 7);
  EXPECT_EQ(allimages_navigation_100(b.data(), 21, 40, 56, &result, 0), -1);
  EXPECT_EQ(allimages_navigation_100(b.data(), 21, kN, kN, nullptr, 0), -1);
}

TEST_F(NavDecide, PoolShortageAtManyLevels) {
  nav_swipe::Swipe s;
  s.frames = 24;
  s.vy = 3;
  // The pristine burst is copied for every round, since a call that gets far enough filters its
  // input in place.
  const std::vector<uint8_t> burst = Burst(s);
  ASSERT_FALSE(burst.empty());
  int refused = 0, decided = 0;
  // The sweep covers 41 levels, from no room at all to ample room, so the shortage strikes at many
  // different allocations.
  for (int room = 0; room <= 120000; room += 3000) {
    int all = 0, free_bytes = 0, used = 0;
    getMemoryUsageStaus(&all, &free_bytes, &used);
    // The filler takes what is free except for the wanted room and another 64 bytes, rounded down
    // to a multiple of four. With 200001 bytes free and room = 3000 that is 196937, rounded to
    // 196936. If nothing would be left to take, a minimal block of 4 bytes is used so that there
    // is still something to free.
    void* filler = finger_malloc(free_bytes - room - 64 > 0 ? (free_bytes - room - 64) & ~3 : 4, 0);
    std::vector<uint8_t> b = burst;
    int32_t result = -1;
    const int ret = cv_allimages_navigation(b.data(), s.frames, kN, kN, &result, 0);
    finger_free(filler);
    // The filler has been freed by now, so bytes still in use would be scratch that the call
    // failed to give back, on success or on refusal.
    EXPECT_EQ(PoolUsed(), 0) << "room " << room;
    if (ret == -1) {
      EXPECT_EQ(result, 7) << "room " << room;
      ++refused;
    } else {
      // Only two outcomes are allowed: a clean refusal or the full decision, which is 1 for vy =
      // 3. A shortage must never pass as an undecided or a different direction.
      EXPECT_EQ(result, 1) << "room " << room;
      ++decided;
    }
  }
  // Guards the sweep itself. If the memory needs moved out of its range, all rounds would end
  // alike and the checks inside the loop would prove only half of the contract.
  EXPECT_GT(refused, 3);
  EXPECT_GT(decided, 3);
}

}  // namespace
