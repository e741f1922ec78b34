// Orientation map, thinning and the fake-finger and material judgements.
#include <cmath>

#include "fp_fakefinger.h"
#include "fp_pipeline_pool.h"
#include "test_data.h"

namespace {

using Image = std::vector<uint8_t>;

// A sinusoidal grating of period 8 whose ridges run at `deg` degrees from
// the column axis toward the downward row axis.
Image grating(int w, int h, double deg) {
  // The phase u is a distance in pixels, so one full wave of ridge and valley takes 8 pixels
  // across the ridges. At 0 degrees u is y and the ridges run along the columns axis; at 90
  // degrees u is -x and they run down the rows.
  const double a = deg * M_PI / 180.0;
  Image img(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Distance across the ridges: along the normal (-sin a, cos a).
      const double u = -x * std::sin(a) + y * std::cos(a);
      // The wave swings between 28 and 228, so the cast to a byte never wraps or clips the sine.
      img[y * w + x] = static_cast<uint8_t>(128 + 100 * std::sin(2 * M_PI * u / 8.0));
    }
  return img;
}

// A real window with bright ridges stretched over 0 .. 255, as the
// quantiser hands images on.
Image real_window(int top, int left, int size = 96) {
  // When the print cannot be loaded the returned image is empty, which is why the tests assert on
  // it before they pass its data on with a fixed size.
  const fp_test::Pgm pic = fp_test::load_pgm("fvc2002/DB3_B/101_1.pgm");
  Image w;
  if (pic.empty()) return w;
  w.resize(static_cast<size_t>(size) * size);
  int lo = 255, hi = 0;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      // Inversion makes the dark ridges of the stored print bright. The extremes are gathered in
      // the same pass, from the inverted values, for the stretch below.
      const int v = 255 - pic.at(top + y, left + x);
      w[y * size + x] = static_cast<uint8_t>(v);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  // The darkest value goes to 0 and the brightest to 255: with lo = 55 and hi = 205, a value of
  // 105 becomes 50 * 255 / 150 = 85. The lower bound of 1 on the divisor covers a window of one
  // flat value, which becomes all 0.
  for (auto& v : w) v = static_cast<uint8_t>((v - lo) * 255 / std::max(1, hi - lo));
  return w;
}

// Box mean over (2 * radius + 1) squared pixels, rounded down. Coordinates beyond the border are
// clamped, so edge pixels count repeatedly and the divisor is the same everywhere: 49 for radius
// 3. The result goes to a separate image because later means still need the unblurred neighbours.
Image blur(const Image& img, int w, int h, int radius) {
  Image out(img.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int s = 0, c = 0;
      for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
          const int yy = std::clamp(y + dy, 0, h - 1), xx = std::clamp(x + dx, 0, w - 1);
          s += img[yy * w + xx];
          ++c;
        }
      out[y * w + x] = static_cast<uint8_t>(s / c);
    }
  return out;
}

class FakeFinger : public PipelinePool {};

TEST_F(FakeFinger, OrientationOfGratings) {
  const int W = 48, H = 48;
  for (auto [deg, want] : std::vector<std::pair<double, int>>{{90, 90}, {0, 0}, {45, 45}, {135, 135}}) {
    const Image g = grating(W, H, deg);
    Image map(W * H, 0xEE);
    getOrientMap_BOX2(g.data(), W, H, map.data());
    int hits = 0;
    // Only the inner 32 x 32 pixels are judged, leaving a margin of 8 pixels, one grating period,
    // on each side.
    for (int y = 8; y < 40; ++y)
      for (int x = 8; x < 40; ++x) {
        const int d = std::abs(int(map[y * W + x]) - want);
        // Orientations repeat after 180 degrees, so the shorter way round counts: 179 against a
        // wanted 0 gives d = 179, but a distance of 1, and is a hit.
        if (std::min(d, 180 - d) <= 2) ++hits;
      }
    // The limit works out as 1024 * 9 / 10 = 921, so at least 922 of the 1024 pixels must lie
    // within two degrees.
    EXPECT_GT(hits, 32 * 32 * 9 / 10) << deg;
  }
}

// The tables are indexed by angle in degrees and step k. At the angles checked, dr is k times the
// cosine and dc is k times the sine, rounded to whole pixels; at 45 degrees and k = 5 both are
// 3.54, rounded to 4.
TEST_F(FakeFinger, DirectionTables) {
  FakeFingerTables t;
  fakefinger_tables(&t);
  const int diag[9] = {0, 1, 1, 2, 3, 4, 4, 5, 6};  // round(k / sqrt 2)
  for (int k = 1; k <= 8; ++k) {
    EXPECT_EQ(t.dr[0][k], k);
    EXPECT_EQ(t.dc[0][k], 0);
    EXPECT_EQ(t.dr[90][k], 0);
    EXPECT_EQ(t.dc[90][k], k);
    EXPECT_EQ(t.dr[45][k], diag[k]) << k;
    EXPECT_EQ(t.dc[45][k], diag[k]) << k;
  }
  // These two tables hold the functions of the doubled angle: entry 90 of cos2 is cos(180) = -1
  // and entry 45 of sin2 is sin(90) = 1.
  EXPECT_NEAR(t.cos2[0], 1.0f, 1e-5f);
  EXPECT_NEAR(t.sin2[45], 1.0f, 1e-5f);
  EXPECT_NEAR(t.cos2[90], -1.0f, 1e-5f);
}

TEST_F(FakeFinger, Thinning) {
  const int W = 12, H = 9;
  // Builds a test picture from a predicate on (row, column). Object pixels are 0 and the
  // background is 255, the polarity in which the skeleton is read back below.
  auto make = [&](auto object) {
    Image b(W * H, 255);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        if (object(y, x)) b[y * W + x] = 0;
    return b;
  };
  Image skel(W * H);
  // A one-pixel line stays whole, its ends included.
  Image line = make([](int y, int x) { return y == 4 && x >= 2 && x <= 9; });
  // This copy serves two checks: the skeleton must equal it, and the input must still equal it
  // after the call.
  const Image line0 = line;
  EXPECT_EQ(imageThin(line.data(), skel.data(), W, H), 0);
  EXPECT_EQ(skel, line0);
  EXPECT_EQ(line, line0);
  // A bar three pixels high thins to one pixel away from its ends.
  Image bar = make([](int y, int x) { return y >= 3 && y <= 5 && x >= 1 && x <= 10; });
  imageThin(bar.data(), skel.data(), W, H);
  // The bar covers columns 1 to 10. Two columns at each end are left out, since thinning may also
  // shorten or bend the line there.
  for (int x = 3; x <= 8; ++x) {
    int left = 0;
    // Counts the object pixels left in the column. The test demands exactly one but not a
    // particular row, so both a gap and a remaining double line fail.
    for (int y = 0; y < H; ++y) left += skel[y * W + x] == 0;
    EXPECT_EQ(left, 1) << "column " << x;
  }
  // The outermost rows and columns never change.
  Image full(W * H, 0);
  imageThin(full.data(), skel.data(), W, H);
  for (int x = 0; x < W; ++x) {
    EXPECT_EQ(skel[x], 0);
    EXPECT_EQ(skel[(H - 1) * W + x], 0);
  }
  for (int y = 0; y < H; ++y) {
    EXPECT_EQ(skel[y * W], 0);
    EXPECT_EQ(skel[y * W + W - 1], 0);
  }
}

TEST_F(FakeFinger, JudgementsWithoutSamplesAreFake) {
  const Image zero(96 * 96, 0);
  EXPECT_EQ(cv_judge_fakefinger(zero.data(), 96, 96, 0, 0, 0), -1);
  // Fewer than 19 rows or columns: no sample.
  const Image small = real_window(100, 100, 19);
  ASSERT_FALSE(small.empty());
  EXPECT_EQ(cv_judge_fakefinger(small.data(), 18, 19, 0, 0, 0), -1);
  EXPECT_EQ(cv_judge_fakefinger(small.data(), 19, 18, 0, 0, 0), -1);
  EXPECT_EQ(cv_judge_fakefinger(small.data(), 18, 18, 0, 0, 0), -1);
  // An ideal grating: every orientation along a profile equal, R^2 = 289,
  // not coherent.
  const Image g = grating(96, 96, 30);
  // The contrast threshold of 0 is included so that the refusal cannot be put down to a demanding
  // limit.
  for (float t2 : {0.0f, 0.1f, 0.3f}) EXPECT_EQ(cv_judge_fakefinger(g.data(), 96, 96, 0, t2, 0), -1);
}

TEST_F(FakeFinger, RealWindowsAreLiveLongerThanBlurredOnes) {
  // The largest contrast threshold (in steps of 0.01) still judged live.
  auto largest_live = [](const Image& img) {
    // Stays at -1 when no threshold gives a live verdict, which is below every real threshold and
    // so still compares correctly. The loop tries all 51 values without stopping early, so it does
    // not assume that the verdict changes only once.
    float last = -1.0f;
    for (int i = 0; i <= 50; ++i)
      if (cv_judge_fakefinger(img.data(), 96, 96, 0, i * 0.01f, 0) == 1) last = i * 0.01f;
    return last;
  };
  for (auto [top, left] : std::vector<std::pair<int, int>>{{100, 100}, {60, 120}}) {
    const Image live = real_window(top, left);
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(cv_judge_fakefinger(live.data(), 96, 96, 0.9f, 0.0f, 0.9f), 1);
    const float real = largest_live(live);
    // Radius 3 averages 7 x 7 pixels, which takes contrast out of the ridges while the layout of
    // the window stays the same.
    const float blurred = largest_live(blur(live, 96, 96, 3));
    // The test compares the two limits instead of fixing numbers. The real window must stay live
    // up to a strictly higher threshold than its own blurred copy.
    EXPECT_GT(real, blurred) << top << "," << left;
  }
}

TEST_F(FakeFinger, OfferedTestsStayInRange) {
  const Image live = real_window(100, 100);
  ASSERT_FALSE(live.empty());
  // A flat picture of 5 columns by 4 rows, far below the 19 pixels a profile sample needs, must
  // still yield one of the two legal answers.
  const Image tiny(5 * 4, 200);
  for (const auto& [img, w, h] : std::vector<std::tuple<Image, int, int>>{{live, 96, 96}, {tiny, 5, 4}}) {
    const int a = cv_detect_fakefinger(img.data(), w, h, 0.1f, 0.1f, 0.1f);
    const int b = cv_differentiate_material(img.data(), w, h, 0.5f, 0.5f);
    EXPECT_TRUE(a == 1 || a == -1);
    EXPECT_TRUE(b == 1 || b == -1);
  }
  // Nothing passes thresholds above their ranges.
  EXPECT_EQ(cv_detect_fakefinger(live.data(), 96, 96, 2.0f, 2.0f, 2.0f), -1);
  // The limits work the other way round here: zero thresholds refuse this window, whereas the
  // detection call above is refused by high ones.
  EXPECT_EQ(cv_differentiate_material(live.data(), 96, 96, 0.0f, 0.0f), -1);
}

TEST_F(FakeFinger, PoolShortageIsNeverLive) {
  const Image live = real_window(100, 100);
  ASSERT_FALSE(live.empty());
  // Proves that the same arguments give a live verdict with the full pool, so a -1 further down
  // comes from the shortage.
  ASSERT_EQ(cv_judge_fakefinger(live.data(), 96, 96, 0, 0.0f, 0), 1);
  const int before = usedBytes();
  // The different amounts of room let allocation fail at different depths of the work, from the
  // very first request to a late one.
  for (int room : {0, 2000, 10000, 30000, 38000}) {
    squeeze(room);
    EXPECT_EQ(cv_judge_fakefinger(live.data(), 96, 96, 0, 0.0f, 0), -1) << room;
    EXPECT_EQ(cv_detect_fakefinger(live.data(), 96, 96, 0, 0, 0), -1) << room;
    EXPECT_EQ(cv_differentiate_material(live.data(), 96, 96, 2.0f, 2.0f), -1) << room;
    unsqueeze();
    // Compared after the squeeze is lifted, so a difference means that one of the three calls kept
    // scratch memory on its way out.
    EXPECT_EQ(usedBytes(), before);
  }
}

}  // namespace
