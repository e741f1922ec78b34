// Shift search between preprocessed navigation frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "fp_nav.h"
#include "fp_nav_search.h"
#include "pipeline_support.h"

namespace {

// Checks the search that finds how far one ternary frame is shifted against another, using
// synthetic textures, a pixel-by-pixel reference and real print windows. Most inputs are a texture
// and a copy with moved content or flipped pixels, so the right shift and distance are known
// beforehand. The reported shift has the opposite sign to the content's movement. A rejected pair
// still returns 1 and is recognised by ratio 0, so tests of acceptance set a nonzero ratio before
// the call.
constexpr int kN = 48;

class NavSearch : public pipeline_test::PoolTest {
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

// A ternary texture: blobs of 0 and 255 a few pixels wide, optionally with
// background.
std::vector<uint8_t> Texture(uint32_t seed, int w, int h, double background = 0.0) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> f(static_cast<size_t>(w) * h);
  std::uniform_int_distribution<int> bit(0, 1);
  std::uniform_real_distribution<double> unit(0, 1);
  // Random 3 x 3 cells keep enough structure for texture and overlay.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f[y * w + x] = 0;
  // The cells are drawn before any background, so one seed gives the same blobs whatever the
  // background share. For a 48-pixel side this makes 17 cells, one more than the pixels index.
  std::vector<int> cells(((w + 2) / 3 + 1) * ((h + 2) / 3 + 1));
  for (int& c : cells) c = bit(rng);
  const int cw = (w + 2) / 3 + 1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f[y * w + x] = cells[(y / 3) * cw + x / 3] ? 255 : 0;
  if (background > 0)
    for (auto& v : f)
      if (unit(rng) < background) v = 127;
  return f;
}

// B shows A's content moved by (sx, sy): B(y, x) = A(y - sy, x - sx), with
// fresh texture where A has nothing.
std::vector<uint8_t> Moved(const std::vector<uint8_t>& a, int w, int h, int sx, int sy,
                           uint32_t seed) {
  std::vector<uint8_t> b = Texture(seed, w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // With sx = 5, column 5 of b takes column 0 of a, while columns 0 to 4 keep the new texture.
      const int ay = y - sy, ax = x - sx;
      if (ay >= 0 && ay < h && ax >= 0 && ax < w) b[y * w + x] = a[ay * w + ax];
    }
  return b;
}

TEST(NavSearchHelpers, PackingDistanceAndMinimum) {
  const uint8_t px[10] = {255, 0, 128, 127, 0, 0, 0, 200, 255, 3};
  uint8_t packed[2] = {0, 0};
  // A pixel of 128 or more becomes a 1 bit, first pixel in the highest bit. Bits run on from row
  // to row without padding, so the 2 x 5 block fills one byte and two bits of the next; the return
  // value is the bit count.
  EXPECT_EQ(ImageQuantization(px, 2, 5, 5, packed, 2), 10);
  EXPECT_EQ(packed[0], 0xA1);  // 1010 0001
  EXPECT_EQ(packed[1], 0x80);  // 10
  // A block inside a wider picture, and a destination too small for it.
  uint8_t small[1] = {0};
  EXPECT_EQ(ImageQuantization(px + 1, 2, 3, 5, small, 1), 6);
  EXPECT_EQ(small[0], 0x4C);  // 0 128 127 / 0 200 255 -> 010 011

  std::vector<uint8_t> a(35), b(35);
  for (int i = 0; i < 35; ++i) {
    a[i] = static_cast<uint8_t>(i * 29);
    b[i] = static_cast<uint8_t>(i * 13 + 7);
  }
  int want = 0;
  for (int i = 0; i < 35; ++i) want += __builtin_popcount(a[i] ^ b[i]);
  // The length is in bytes. 35 and 3 are not multiples of 4 or 8, so leftover bytes at the end
  // must be counted too.
  for (int n : {35, 16, 8, 3}) {
    int w = 0;
    for (int i = 0; i < n; ++i) w += __builtin_popcount(a[i] ^ b[i]);
    EXPECT_EQ(hamm_dis(a.data(), b.data(), n), w) << n;
  }
  EXPECT_EQ(hamm_dis(a.data(), b.data(), 35), want);

  // On a tie the lowest index wins: 5, 3, 3, 7 gives 1.
  const struct {
    std::vector<int32_t> v;
    int idx;
  } mins[] = {{{5, 3, 3, 7}, 1}, {{4, 4, 4, 4}, 0}, {{9}, 0}, {{2, 1}, 1}};
  for (const auto& m : mins) {
    int32_t idx = 0;
    EXPECT_EQ(get_array_min_index(m.v.data(), static_cast<int>(m.v.size()), &idx), 1);
    EXPECT_EQ(idx, m.idx);
  }
  int32_t idx = 0;
  EXPECT_EQ(get_array_min_index(nullptr, 3, &idx), -1);
  EXPECT_EQ(get_array_min_index(mins[0].v.data(), -1, &idx), -1);
  EXPECT_EQ(swap_uint32(0x11223344u), 0x44332211u);
}

TEST_F(NavSearch, IdenticalAndShiftedFrames) {
  const std::vector<uint8_t> a = Texture(1, kN, kN);
  cv_navigation_info_t info{};
  info.ratio = 0.5f;
  ASSERT_EQ(shiftCalculateHammingEx(a.data(), a.data(), kN, kN, &info), 1);
  EXPECT_EQ(info.dx, 0);
  EXPECT_EQ(info.dy, 0);
  EXPECT_EQ(info.dist, 0);
  EXPECT_EQ(info.ratio, 0.5f);  // accepted: ratio kept

  // Each shift leaves at least one window of b filled entirely from a, hence distance 0. For (20,
  // 1) that is the right window: it starts at column 24, row 12 and matches a at column 4, row 11,
  // giving dx = 4 - 24 = -20 and dy = -1.
  const struct {
    int sx, sy;
  } shifts[] = {{5, 0}, {0, 5}, {-7, 3}, {3, -9}, {12, 12}, {-2, -2}, {20, 1}};
  for (const auto& s : shifts) {
    const std::vector<uint8_t> b = Moved(a, kN, kN, s.sx, s.sy, 99);
    cv_navigation_info_t r{};
    r.ratio = 1.0f;
    ASSERT_EQ(shiftCalculateHammingEx(a.data(), b.data(), kN, kN, &r), 1);
    EXPECT_EQ(r.dx, -s.sx) << s.sx << "," << s.sy;
    EXPECT_EQ(r.dy, -s.sy) << s.sx << "," << s.sy;
    EXPECT_EQ(r.dist, 0);
  }
}

TEST_F(NavSearch, PlainWindowsAreRejected) {
  // All 255, all 0, and one edge (no line changes more than once).
  std::vector<uint8_t> white(kN * kN, 255), black(kN * kN, 0), stripes(kN * kN);
  for (int y = 0; y < kN; ++y)
    for (int x = 0; x < kN; ++x) stripes[y * kN + x] = x + y < kN ? 255 : 0;
  const std::vector<uint8_t> a = Texture(3, kN, kN);
  for (const auto* b : {&white, &black, &stripes}) {
    cv_navigation_info_t r{};
    // A stale 9 shows that rejection writes zeros to the shift instead of leaving it alone.
    r.dx = 9;
    r.ratio = 1.0f;
    ASSERT_EQ(shiftCalculateHammingEx(a.data(), b->data(), kN, kN, &r), 1);
    EXPECT_EQ(r.dx, 0);
    EXPECT_EQ(r.dy, 0);
    EXPECT_EQ(r.ratio, 0.0f);
    EXPECT_EQ(r.dist, 576);  // every distance is N, the first position wins
  }
}

// An accepted pair keeps its ratio; a rejected one gets ratio 0.
TEST_F(NavSearch, DistanceAndOverlayLimits) {
  const std::vector<uint8_t> a = Texture(4, kN, kN);
  // Flips in rows 12..23 x columns 12..23 lie in the left and top windows,
  // flips in rows 24..35 x columns 24..35 in the right and bottom ones: every
  // window then differs by `flips` bits at the zero shift.
  const struct {
    int flips;
    bool accepted;
  } cases[] = {{103, true}, {104, false}};
  // With distn at 18 the limit is 18 x 576 = 10368 against dist x 100: 103 flips give 10300 and
  // pass, 104 give 10400 and fail.
  for (const auto& c : cases) {
    std::vector<uint8_t> b = a;
    // Both blocks are needed because the smallest of the four window distances counts; one
    // untouched window would bring it down to 0.
    for (int base : {12, 24}) {
      int done = 0;
      for (int y = base; y < base + 12; ++y)
        for (int x = base; x < base + 12; ++x)
          if (done++ < c.flips) b[y * kN + x] ^= 255;
    }
    cv_navigation_info_t r{};
    r.ratio = 1.0f;
    ASSERT_EQ(shiftCalculateHammingEx(a.data(), b.data(), kN, kN, &r), 1);
    EXPECT_EQ(r.dist, c.flips);
    EXPECT_EQ(r.dx, 0);
    EXPECT_EQ(r.dy, 0);
    EXPECT_EQ(r.ratio, c.accepted ? 1.0f : 0.0f) << c.flips;
  }

  // Overlay: both frames background except the top window (576 pixels) and
  // 424 corner pixels outside every window, so 1000 pixels overlap at the
  // zero shift; disagreements go into the corners.
  const struct {
    int disagree;
    bool accepted;
  } overlays[] = {{200, true}, {201, false}};
  // With overlay at 80, 200 disagreements leave 800 of 1000 pixels equal, exactly 80 percent,
  // which passes; 201 leave 799 and fail. The corners lie outside the windows, so the distance
  // stays 0 and the overlay alone decides.
  for (const auto& c : overlays) {
    const std::vector<uint8_t> t = Texture(5, kN, kN);
    std::vector<uint8_t> fa(kN * kN, 127);
    for (int y = 0; y < 24; ++y)
      for (int x = 12; x < 36; ++x) fa[y * kN + x] = t[y * kN + x];
    std::vector<std::pair<int, int>> corner;
    for (int y0 : {0, 36})
      for (int x0 : {0, 36})
        for (int y = y0; y < y0 + 12; ++y)
          for (int x = x0; x < x0 + 12; ++x) corner.push_back({y, x});
    corner.resize(424);
    for (auto [y, x] : corner) fa[y * kN + x] = t[y * kN + x];
    std::vector<uint8_t> fb = fa;
    for (int i = 0; i < c.disagree; ++i) {
      auto [y, x] = corner[i];
      fb[y * kN + x] ^= 255;
    }
    cv_navigation_info_t r{};
    r.ratio = 1.0f;
    ASSERT_EQ(shiftCalculateHammingEx(fa.data(), fb.data(), kN, kN, &r), 1);
    EXPECT_EQ(r.dist, 0);
    EXPECT_EQ(r.ratio, c.accepted ? 1.0f : 0.0f) << c.disagree;
  }
  // distn and overlay are read on every call.
  distn = 10;
  std::vector<uint8_t> b = a;
  // Flips 12 x 6 = 72 pixels in each block, so every window differs by 72 at the zero shift. At
  // distn 18 the same 7200 would stay below 10368.
  for (int y = 12; y < 24; ++y)
    for (int x = 12; x < 18; ++x) b[y * kN + x] ^= 255, b[(y + 12) * kN + x + 12] ^= 255;
  cv_navigation_info_t r{};
  r.ratio = 1.0f;
  ASSERT_EQ(shiftCalculateHammingEx(a.data(), b.data(), kN, kN, &r), 1);
  EXPECT_EQ(r.dist, 72);
  EXPECT_EQ(r.ratio, 0.0f);  // 7200 > 5760
}

TEST_F(NavSearch, PackedSearchMatchesBruteForce) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 16; ++trial) {
    const int w = trial % 3 == 0 ? 32 : (trial % 3 == 1 ? 40 : 48);
    const int h = trial % 4 == 3 ? 52 : (trial % 2 ? 48 : 30);
    const std::vector<uint8_t> a = Texture(100 + trial, w, h, 0.05);
    std::uniform_int_distribution<int> sh(-6, 6);
    const std::vector<uint8_t> b = Moved(a, w, h, sh(rng), sh(rng), 200 + trial);
    // Brute force over pixels.
    const int ww = w - 24, wh = h - 24, N = ww * wh;
    // Corners of the left, right, top and bottom windows in b. The bottom start is capped at 24:
    // at height 52 the window has 28 rows, and starting at 28 would run past the picture.
    const int cx[4] = {0, w - 24, 12, 12}, cy[4] = {12, 12, 0, h - 24 <= 24 ? h - 24 : 24};
    bool usable[4];
    for (int k = 0; k < 4; ++k) {
      int cnt = 0, tr = 0, tc = 0;
      for (int r = 0; r < wh; ++r) {
        int ch = 0;
        for (int c = 0; c < ww; ++c) {
          cnt += b[(cy[k] + r) * w + cx[k] + c] != 255;
          if (c) ch += b[(cy[k] + r) * w + cx[k] + c] != b[(cy[k] + r) * w + cx[k] + c - 1];
        }
        tr += ch > 1;
      }
      for (int c = 0; c < ww; ++c) {
        int ch = 0;
        for (int r = 1; r < wh; ++r)
          ch += b[(cy[k] + r) * w + cx[k] + c] != b[(cy[k] + r - 1) * w + cx[k] + c];
        tc += ch > 1;
      }
      // A window where too few rows and too few columns change more than once gets the full count
      // N, which the upper bound below then refuses. Both tallies are compared with half the row
      // count.
      if (tr < wh / 2 && tc < wh / 2) cnt = N;
      // The bounds are truncated and exclusive: for N = 576 they are 115 and 460, so 116 to 459
      // pixels other than 255 make a window usable.
      usable[k] = static_cast<int>(0.2 * N) < cnt && cnt < static_cast<int>(0.8 * N);
    }
    // Starts above any possible distance, so the first position is taken even when no window is
    // usable and every distance is N.
    long best = static_cast<long>(N) * N;
    int bdx = 0, bdy = 0, bdist = 0;
    for (int v = 0; v < 25; ++v)
      for (int u = 0; u < 25; ++u) {
        int d[4];
        for (int k = 0; k < 4; ++k) {
          d[k] = N;
          if (!usable[k]) continue;
          d[k] = 0;
          for (int r = 0; r < wh; ++r)
            for (int c = 0; c < ww; ++c)
              d[k] += (a[(v + r) * w + u + c] >= 128) != (b[(cy[k] + r) * w + cx[k] + c] >= 128);
        }
        int k = 0;
        // Strict comparisons here and against best settle ties for the lower window index and the
        // earliest position, row by row. The search must break ties the same way for the shifts to
        // agree.
        for (int i = 1; i < 4; ++i)
          if (d[i] < d[k]) k = i;
        if (d[k] < best) {
          best = d[k];
          bdist = d[k];
          bdx = u - cx[k];
          bdy = v - cy[k];
        }
      }
    cv_navigation_info_t r{};
    ASSERT_EQ(shiftCalculateHammingEx(a.data(), b.data(), w, h, &r), 1);
    EXPECT_EQ(r.dist, bdist) << trial;
    // A zero shift can also mean that the pair was rejected, so the shift is compared only when
    // nonzero. The distance survives rejection and is checked in each trial.
    if (r.dx != 0 || r.dy != 0) {
      EXPECT_EQ(r.dx, bdx) << trial;
      EXPECT_EQ(r.dy, bdy) << trial;
    }
  }
}

TEST_F(NavSearch, RefusedSizes) {
  std::vector<uint8_t> f(64 * 64, 255);
  cv_navigation_info_t r{};
  r.dx = 42;
  const struct {
    int w, h;
  } bad[] = {{56, 40}, {24, 48}, {36, 48}, {48, 24}, {0, 48}};
  // These sizes leave windows of 32 x 16, 0 x 24, 12 x 24, 24 x 0 and -24 x 24. The 42 set above
  // must survive, as a refused call leaves the record alone.
  for (const auto& s : bad) {
    EXPECT_EQ(shiftCalculateHammingEx(f.data(), f.data(), s.w, s.h, &r), -1) << s.w << "x" << s.h;
    // This entry point takes height before width, the reverse of the call above.
    EXPECT_EQ(cv_frame_image_navigation(f.data(), f.data(), s.h, s.w, &r), -1);
  }
  EXPECT_EQ(r.dx, 42);
  EXPECT_EQ(cv_frame_image_navigation(nullptr, f.data(), 48, 48, &r), -1);
  EXPECT_EQ(cv_frame_image_navigation(f.data(), f.data(), 48, 48, nullptr), -1);
}

TEST_F(NavSearch, OfferedPairMeasurements) {
  std::vector<uint8_t> one(20 * 20, 77), eq(one.size());
  equalizeImage(one.data(), eq.data(), 20, 20);
  for (uint8_t v : eq) ASSERT_EQ(v, 255);

  std::vector<uint8_t> pic = fp_test::load_window("fvc2002/DB3_B/101_1.pgm", 120, 110, kN, kN);
  ASSERT_EQ(pic.size(), static_cast<size_t>(kN * kN));
  int32_t dx = 9, dy = 9;
  const double c = motionCalc(pic.data(), pic.data(), kN, kN, &dx, &dy);
  EXPECT_EQ(dx, 0);
  EXPECT_EQ(dy, 0);
  EXPECT_NEAR(c, 1.0, 1e-4);
  // Null input returns 1.0, the same value as a perfect match, so the result alone does not reveal
  // the failure.
  EXPECT_EQ(motionCalc(nullptr, pic.data(), kN, kN, &dx, &dy), 1.0);

  // A real print window and the same window 4 columns further on.
  std::vector<uint8_t> a = fp_test::load_window("fvc2002/DB3_B/101_1.pgm", 120, 110, kN, kN);
  std::vector<uint8_t> b = fp_test::load_window("fvc2002/DB3_B/101_1.pgm", 120, 106, kN, kN);
  // b(y, x) = a(y, x - 4): a(y, x) pairs with b(y, x + 4), shift -4.
  ASSERT_EQ(motionCalc(a.data(), b.data(), kN, kN, &dx, &dy) > 0.5, true);
  EXPECT_EQ(dx, -4);
  EXPECT_EQ(dy, 0);
  cv_navigation_info_t r{};
  // The search gets copies, so calculateMotionEx below still works on the windows as loaded.
  std::vector<uint8_t> a2 = a, b2 = b;
  ASSERT_EQ(cv_frame_image_navigation(a2.data(), b2.data(), kN, kN, &r), 1);
  EXPECT_EQ(r.dx, -4);
  EXPECT_EQ(r.dy, 0);
  EXPECT_EQ(calculateMotionEx(a.data(), b.data(), kN, kN, &r), 1);
  EXPECT_EQ(calculateMotionEx(a.data(), nullptr, kN, kN, &r), -1);
}

}  // namespace
