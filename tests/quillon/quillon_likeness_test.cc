// Binary image likeness: the overlap box, the compared places and the two
// scores, on small hand-made images and through real transforms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "quillon_likeness.h"
#include "quillon_patch_support.h"
#include "quillon_test_support.h"

namespace {

using qtest::NewPlane;
using qtest::Plane;

// A bit-packed image of cols8 byte columns x rows whose pixel (x, y) is
// on(x, y).
Plane Packed(int cols8, int rows, const std::function<bool(int, int)>& on) {
  Plane p = NewPlane(cols8, rows, 1);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols8 * 8; ++x)
      if (on(x, y)) p->data[y * cols8 + x / 8] |= uint8_t(1 << (x % 8));
  return p;
}

Plane Transform(int32_t a00, int32_t a01, int32_t a02, int32_t a10, int32_t a11, int32_t a12) {
  Plane h = NewPlane(3, 3, 4);
  const int32_t m[9] = {a00, a01, a02, a10, a11, a12, 0, 0, 1};
  memcpy(h->data, m, sizeof m);
  return h;
}
Plane Shift(int dx, int dy) { return Transform(256, 0, dx * 256, 0, 256, dy * 256); }

bool Stripes(int x, int y) { return ((x / 3) + (y / 5)) % 2 == 0; }
bool Checks(int x, int y) { return ((x / 4) ^ (y / 4)) & 1; }

TEST(Likeness, ListedCases) {
  const Plane stripes = Packed(12, 96, Stripes);
  const Plane zero = Packed(12, 96, [](int, int) { return false; });
  // Identical images: every one of the 9216 places is compared.
  int zeros = 0;
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 96; ++x) zeros += !Stripes(x, y);
  const int zeroShare = (256 * zeros + 4608) / 9216;
  EXPECT_EQ(BinaryImg_Likeness(stripes.get(), stripes.get(), Shift(0, 0).get()), zeroShare + 38);
  EXPECT_EQ(LBinaryImg_Likeness(nullptr, stripes.get(), stripes.get(), Shift(0, 0).get()), 256);
  // Carried wholly to the right of the to image.
  EXPECT_EQ(BinaryImg_Likeness(stripes.get(), stripes.get(), Shift(100, 0).get()), 0);
  EXPECT_EQ(LBinaryImg_Likeness(nullptr, stripes.get(), stripes.get(), Shift(0, -96).get()), 0);
  // All zero with itself: no 1 is shared.
  EXPECT_EQ(BinaryImg_Likeness(zero.get(), zero.get(), Shift(0, 0).get()), 128);
  EXPECT_EQ(LBinaryImg_Likeness(nullptr, zero.get(), zero.get(), Shift(0, 0).get()), 256);
}

TEST(Likeness, HalfOverlapTakesTheSmallOverlapFormula) {
  const Plane from = Packed(12, 96, Stripes);
  const Plane to = Packed(12, 96, Checks);
  // from (x, y) lands on to (x + 48, y): 48 x 96 = 4608 places, exactly half.
  int n = 0, zeros = 0, ones = 0, someZero = 0;
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 48; ++x) {
      const bool a = Stripes(x, y), b = Checks(x + 48, y);
      ++n;
      zeros += !a && !b;
      ones += a && b;
      someZero += !(a && b);
    }
  ASSERT_EQ(n, 4608);
  const int zeroShare = (256 * zeros + n / 2) / n;
  const int oneShare = (256 * ones + n / 2) / n;
  ASSERT_GT(oneShare, 23) << "the fixture must not fall under the shared-ones rule";
  EXPECT_EQ(BinaryImg_Likeness(from.get(), to.get(), Shift(48, 0).get()), zeroShare + 19 + 19);
  EXPECT_EQ(LBinaryImg_Likeness(nullptr, from.get(), to.get(), Shift(48, 0).get()),
            (256 * zeros + someZero / 2) / someZero);
  // A quarter of the image: 19 x 2304 / 4608 = 9 of the overlap bonus.
  int qzeros = 0;
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 24; ++x) qzeros += !Stripes(x, y) && !Checks(x + 72, y);
  EXPECT_EQ(BinaryImg_Likeness(from.get(), to.get(), Shift(72, 0).get()),
            (256 * qzeros + 1152) / 2304 + 19 + 9);
}

TEST(Likeness, FewSharedOnesGive128) {
  // from's ones are the first k1 pixels, to's the first k2 (k1 <= k2): ones
  // = k1, zeros = 9216 - k2, under the identity.
  struct Case {
    const char* what;
    int k1, k2, want;
  };
  const Case cases[] = {
      {"oneShare 15", 540, 540, 128},
      {"oneShare 20 and score 230", 720, 2304, 128},
      {"oneShare 20 and score 233", 720, 2200, 195 + 38},
      {"oneShare 24", 864, 864, 232 + 38},
  };
  for (const Case& c : cases) {
    const Plane from = Packed(12, 96, [&](int x, int y) { return y * 96 + x < c.k1; });
    const Plane to = Packed(12, 96, [&](int x, int y) { return y * 96 + x < c.k2; });
    EXPECT_EQ(BinaryImg_Likeness(from.get(), to.get(), Shift(0, 0).get()), c.want) << c.what;
  }
}

TEST(Likeness, NothingComparableGivesZero) {
  // The box lies inside the from image's frame but outside the small to
  // image: no place is compared.
  const Plane from = Packed(12, 96, Stripes);
  const Plane to = Packed(1, 1, [](int, int) { return false; });
  EXPECT_EQ(BinaryImg_Likeness(from.get(), to.get(), Shift(50, 0).get()), 0);
  EXPECT_EQ(LBinaryImg_Likeness(nullptr, from.get(), to.get(), Shift(50, 0).get()), 0);
  // Only shared ones: no place where either is 0.
  const Plane ones = Packed(12, 96, [](int, int) { return true; });
  EXPECT_EQ(LBinaryImg_Likeness(nullptr, ones.get(), ones.get(), Shift(0, 0).get()), 0);
}

TEST(Likeness, TurnedCopyAgreesThroughItsTransform) {
  // A real binary image and a copy turned by 10 degrees about the centre
  // (nearest pixel): alike through the turn, not through the identity.
  const qtest::Patch a = qtest::PatchOf(qtest::PrintWindow("fvc2002/DB1_B/102_2.pgm", 140, 100));
  ASSERT_NE(a, nullptr);
  const gIpImage* bw = a->bw_ims;
  auto pixel = [&](int x, int y) { return (bw->data[y * 12 + x / 8] >> (x % 8)) & 1; };
  const double c = std::cos(M_PI / 18), s = std::sin(M_PI / 18);
  const Plane turned = Packed(12, 96, [&](int u, int v) {
    const double x = c * (u - 48) + s * (v - 48) + 48, y = -s * (u - 48) + c * (v - 48) + 48;
    const int xi = int(std::lround(x)), yi = int(std::lround(y));
    return xi >= 0 && xi < 96 && yi >= 0 && yi < 96 && pixel(xi, yi);
  });
  const int32_t qc = int32_t(std::lround(256 * c)), qs = int32_t(std::lround(256 * s));
  const Plane turn =
      Transform(qc, -qs, 48 * 256 - (qc * 48 - qs * 48), qs, qc, 48 * 256 - (qs * 48 + qc * 48));
  const int32_t through = BinaryImg_Likeness(bw, turned.get(), turn.get());
  const int32_t identity = BinaryImg_Likeness(bw, turned.get(), Shift(0, 0).get());
  // The best a copy can score is the image against itself.
  const int32_t self = BinaryImg_Likeness(bw, bw, Shift(0, 0).get());
  EXPECT_GE(through, self - 12);
  EXPECT_GT(through, identity + 20);
}

TEST(Likeness, BadArgumentsAndMemoryShortage) {
  const Plane img = Packed(12, 96, Stripes);
  const Plane wide = NewPlane(12, 96, 2);
  EXPECT_EQ(BinaryImg_Likeness(nullptr, img.get(), Shift(0, 0).get()), -1);
  EXPECT_EQ(BinaryImg_Likeness(img.get(), img.get(), nullptr), -1);
  EXPECT_EQ(BinaryImg_Likeness(wide.get(), img.get(), Shift(0, 0).get()), -1);
  EXPECT_EQ(LBinaryImg_Likeness(nullptr, img.get(), nullptr, Shift(0, 0).get()), -1);
  const Plane h = Shift(3, -2);
  qtest::ForEachAllocationFailure([&] {
    return BinaryImg_Likeness(img.get(), img.get(), h.get()) >= 0;
  });
  qtest::ForEachAllocationFailure([&] {
    return LBinaryImg_Likeness(nullptr, img.get(), img.get(), h.get()) >= 0;
  });
}

}  // namespace
