// Segmentation and morphology: the two smoothers against naive sums over a
// mirrored copy (small planes included), their listed constants, Sobel of a
// step edge, erosion and dilation patterns, the covered fraction.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "quillon_matrix.h"
#include "quillon_seg.h"
#include "quillon_test_support.h"

namespace {

// Mirror about the ends without repeating them, again and again.
int Reflect(int p, int len) {
  // A single sample would make the period 0, and the remainder below would divide by zero.
  if (len == 1) return 0;
  const int period = 2 * (len - 1);
  // One period runs up and back. With len 5 the period is 8, so p = -1 becomes 7 and returns 1,
  // and p = 5 returns 3. The remainder also folds offsets that run past a short plane several
  // times.
  p %= period;
  if (p < 0) p += period;
  return p < len ? p : period - p;
}

// Sums along the rows first, then down the columns, and drops the fraction after each pass.
// Because of that rounding, the order of the passes and the place of each division are part of the
// expected result.
template <typename T>
std::vector<T> NaiveSmooth(const std::vector<T>& d, int rows, int cols, int b,
                           const std::vector<int64_t>& k, int rowShiftDiv, bool box) {
  // Holds b extra mirrored rows above and below, so row r is stored at r + b and the column pass
  // needs no reflection of its own.
  std::vector<int64_t> t(size_t(rows + 2 * b) * cols);
  for (int r = -b; r < rows + b; ++r)
    for (int c = 0; c < cols; ++c) {
      int64_t s = 0;
      for (int j = -b; j <= b; ++j) s += k[j + b] * int64_t(d[size_t(Reflect(r, rows)) * cols + Reflect(c + j, cols)]);
      t[size_t(r + b) * cols + c] = s / rowShiftDiv;
    }
  std::vector<T> out(d.size());
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      int64_t s = 0;
      for (int j = -b; j <= b; ++j) s += k[j + b] * t[size_t(r + j + b) * cols + c];
      // The binomial weights add up to 256, so a shift by 8 restores the scale. The box weights
      // add up to 15 x 292 = 4380 per pass, which the factor 225 / 65536 nearly cancels. The
      // product with 225 can exceed 32 bits, hence the 64-bit sum.
      out[size_t(r) * cols + c] = box ? T((s * 225) >> 16) : T(s >> 8);
    }
  return out;
}

TEST(SegSmoothers, MatchNaiveSumsOverAMirroredCopy) {
  std::mt19937 rng(5);
  const std::vector<int64_t> binomial = {16, 64, 96, 64, 16};
  const std::vector<int64_t> box(15, 292);
  // Several of these planes are smaller than the window's half width, 2 or 7, so the mirror has to
  // fold more than once. The 1 x 1 plane takes the early return of Reflect.
  for (auto [rows, cols] : {std::pair{96, 96}, std::pair{7, 11}, std::pair{1, 1}, std::pair{2, 3},
                            std::pair{3, 1}, std::pair{5, 8}, std::pair{8, 15}}) {
    SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
    std::vector<uint16_t> a(size_t(rows) * cols);
    for (auto& v : a) v = uint16_t(rng());
    // The expected plane is computed before the call because the smoother overwrites its input.
    auto want16 = NaiveSmooth(a, rows, cols, 2, binomial, 256, false);
    ASSERT_TRUE(quillonGB_segment(a.data(), rows, cols));
    EXPECT_EQ(a, want16);
    std::vector<uint32_t> b(size_t(rows) * cols);
    // Samples stay below 2^24, so the box result, about 1.005 times the input at most, fits in 32
    // bits.
    for (auto& v : b) v = rng() >> 8;
    auto want32 = NaiveSmooth(b, rows, cols, 7, box, 65536, true);
    ASSERT_TRUE(segfilter(b.data(), rows, cols));
    EXPECT_EQ(b, want32);
  }
}

TEST(SegSmoothers, ListedConstants) {
  struct Case { uint32_t in, want; };
  // For 256 the row pass gives 256 x 4380 / 65536 = 17, the column sum is 17 x 4380 = 74460, and
  // 74460 x 225 / 65536 = 255. For 65536 the row pass gives exactly 4380 and the end result is
  // 65864, so the box gain is slightly above 1.
  for (Case c : {Case{256, 255}, Case{65536, 65864}, Case{0, 0}}) {
    std::vector<uint32_t> d(96 * 96, c.in);
    ASSERT_TRUE(segfilter(d.data(), 96, 96));
    for (uint32_t v : d) ASSERT_EQ(v, c.want) << c.in;
  }
  // Both binomial passes divide by exactly their weight sum of 256, so a constant plane comes back
  // unchanged, 65535 included.
  for (uint16_t k : {0, 1, 255, 256, 30000, 65535}) {
    std::vector<uint16_t> d(40 * 30, k);
    ASSERT_TRUE(quillonGB_segment(d.data(), 40, 30));
    for (uint16_t v : d) ASSERT_EQ(v, k);
  }
}

TEST(SegSmoothers, ShortageLeavesTheDataAndNoBlock) {
  std::vector<uint16_t> d(96 * 96, 7);
  // One outlier among equal samples: any smoothing, even a partial one, would change the plane and
  // show in the comparison with before.
  d[5] = 9000;
  const auto before = d;
  for (int n = 1; n <= 2; ++n) {
    qtest::HeapFailure f(n);
    EXPECT_FALSE(quillonGB_segment(d.data(), 96, 96));
  }
  std::vector<uint32_t> e(96 * 96, 7);
  for (int n = 1; n <= 2; ++n) {
    qtest::HeapFailure f(n);
    EXPECT_FALSE(segfilter(e.data(), 96, 96));
  }
  EXPECT_EQ(d, before);
  // Compared with 0 and not with an earlier count, so a block still counted from before this test
  // fails it too.
  EXPECT_EQ(GR_heapStats().liveBlocks, 0u);
}

gIpImage* Plane(int cols, int rows, const std::vector<uint8_t>& v) { return generateImage(v.data(), cols, rows); }

TEST(SegSobel, StepEdgeAndBorders) {
  // A vertical step between columns 4 and 5 of a 10 x 6 image.
  std::vector<uint8_t> px(60);
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 10; ++c) px[r * 10 + c] = c < 5 ? 10 : 110;
  gIpImage* src = Plane(10, 6, px);
  gIpImage* g = mallocMatData(10, 6, 4);
  for (int dir = 0; dir < 2; ++dir) {
    // g is reused without clearing, so the zeros expected for direction 1 also show that the 400s
    // of direction 0 were overwritten.
    ASSERT_TRUE(Sobel(src, g, dir));
    const auto* G = reinterpret_cast<int32_t*>(g->data);
    for (int r = 0; r < 6; ++r)
      for (int c = 0; c < 10; ++c) {
        // Columns 4 and 5 are the two whose left and right neighbours lie on opposite sides of the
        // step. The difference of 100 is weighted 1 + 2 + 1, giving 400, and the first and last
        // rows reach the same value.
        const int want = dir == 0 && (c == 4 || c == 5) ? 400 : 0;
        EXPECT_EQ(G[r * 10 + c], want) << dir << " " << r << "," << c;
      }
  }
  // A horizontal step seen by direction 1: 0 in the first and last row.
  std::vector<uint8_t> py(60);
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 10; ++c) py[r * 10 + c] = r < 3 ? 0 : 50;
  gIpImage* hs = Plane(10, 6, py);
  ASSERT_TRUE(Sobel(hs, g, 1));
  const auto* G = reinterpret_cast<int32_t*>(g->data);
  for (int c = 0; c < 10; ++c) {
    // Here t is the step of 50, so 2 x (50 + 50) and 50 + 100 + 50 both come to 200.
    const int ends = (c == 0 || c == 9) ? 2 * 100 : 200;  // 2 (t + t) at the ends, t + 2t + t inside
    EXPECT_EQ(G[0 * 10 + c], 0);
    EXPECT_EQ(G[5 * 10 + c], 0);
    EXPECT_EQ(G[2 * 10 + c], ends);
    EXPECT_EQ(G[3 * 10 + c], ends);
    EXPECT_EQ(G[1 * 10 + c], 0);
  }
  gIpImage* wrong = mallocMatData(9, 6, 4);
  EXPECT_FALSE(Sobel(src, wrong, 0));
  freeMatData(wrong);
  freeMatData(hs);
  freeMatData(src);
  freeMatData(g);
}

std::vector<uint8_t> Morph(bool erode, const std::vector<uint8_t>& in, int cols, int rows, int sr, int sc) {
  gIpImage* a = Plane(cols, rows, in);
  gIpImage* o = mallocMatData(cols, rows, 1);
  if (erode) ErodeImage(a, o, sr, sc);
  else quillonImagDilate(a, o, sr, sc);
  // The pixels are copied out before the image that owns them is freed.
  std::vector<uint8_t> out(o->data, o->data + cols * rows);
  freeMatData(a);
  freeMatData(o);
  return out;
}

TEST(SegMorphology, DilationOfOnePixelCascadesDownItsColumns) {
  std::vector<uint8_t> in(40 * 40, 0);
  in[10 * 40 + 10] = 1;
  const auto out = Morph(false, in, 40, 40, 10, 10);
  for (int r = 0; r < 40; ++r)
    for (int c = 0; c < 40; ++c) {
      // The window of 10 reaches from 5 before to 4 after its centre, so the pixel at 10 is seen
      // from 6 to 15. Downwards the set rows go on to 34, which is rows - 6, and the last five
      // rows stay 0.
      const bool want = (r == 10 && c >= 6 && c <= 15) || (c >= 6 && c <= 15 && r >= 6 && r <= 34);
      ASSERT_EQ(out[r * 40 + c], want ? 255 : 0) << r << "," << c;
    }
}

TEST(SegMorphology, ErosionPatterns) {
  // An isolated pixel disappears.
  std::vector<uint8_t> one(40 * 40, 0);
  one[20 * 40 + 20] = 9;
  for (uint8_t v : Morph(true, one, 40, 40, 10, 10)) ASSERT_EQ(v, 0);
  // A full row near the top survives between columns 5 and cols - 6.
  std::vector<uint8_t> row(40 * 40, 0);
  for (int c = 0; c < 40; ++c) row[2 * 40 + c] = 1;
  const auto out = Morph(true, row, 40, 40, 10, 10);
  for (int r = 0; r < 40; ++r)
    for (int c = 0; c < 40; ++c) ASSERT_EQ(out[r * 40 + c], r == 2 && c >= 5 && c <= 34 ? 255 : 0) << r << "," << c;
}

TEST(SegMorphology, HalfSizeZeroMapsSetPixelsTo255) {
  std::vector<uint8_t> in(12 * 7);
  // Every third pixel gets its own index as its value, so the set ones run from 3 to 81. Pixel 0
  // stores 0 and must stay 0.
  for (size_t i = 0; i < in.size(); ++i) in[i] = (i * 7) % 3 == 0 ? uint8_t(i) : 0;
  for (bool erode : {true, false})
    for (int s : {0, 1}) {
      // Sizes 0 and 1 both halve to 0, which leaves a window of one pixel, so erosion and dilation
      // must agree.
      const auto out = Morph(erode, in, 12, 7, s, s);
      for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], in[i] ? 255 : 0);
    }
}

TEST(SegFraction, UniformTexturedAndEmpty) {
  std::vector<uint8_t> flat(96 * 96, 140);
  gIpImage* f = Plane(96, 96, flat);
  EXPECT_EQ(quillonfingerprintSeg(f), 0);
  // Stripes of period 6 and full contrast: strong gradients everywhere.
  std::vector<uint8_t> stripes(96 * 96);
  for (int r = 0; r < 96; ++r)
    for (int c = 0; c < 96; ++c) stripes[r * 96 + c] = (c / 3) % 2 ? 255 : 0;
  gIpImage* s = Plane(96, 96, stripes);
  EXPECT_EQ(quillonfingerprintSeg(s), 65536);
  // The data pointer is valid, so the 0 has to come from the sizes. The pixels are borrowed from
  // f, so this image is not freed.
  gIpImage empty{0, 0, 0, 0, 1, f->data};
  EXPECT_EQ(quillonfingerprintSeg(&empty), 0);
  const size_t live = GR_heapStats().liveBlocks;
  qtest::ForEachAllocationFailure([&] {
    // Starting at -1 keeps a success that never wrote its result from passing as 65536.
    int32_t v = -1;
    const bool ok = quillonfingerprintSegChecked(s, &v);
    return ok && v == 65536;
  });
  EXPECT_EQ(GR_heapStats().liveBlocks, live);
  freeMatData(f);
  freeMatData(s);
}

}  // namespace
