// Golden values of a few chains over a real 96 x 96 window (the centre of
// fvc2002/DB3_B/101_1.pgm): the smoothing with every kernel row, the
// spectrum sums, the finger-down measures, a warp and a resize.  Integer
// code, so the values hold bit for bit under every compiler and sanitizer;
// each plane's digest (FNV-1a 64) has a readable summary beside it, so a
// change shows where it lies.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "quillon_convert.h"
#include "quillon_fft.h"
#include "quillon_filter.h"
#include "quillon_test_support.h"
#include "test_data.h"

namespace {

struct Summary {
  uint64_t digest;
  int64_t sum;
  int min, max;
  bool operator==(const Summary&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Summary& s) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "{0x%016" PRIx64 "ull, %" PRId64 ", %d, %d}", s.digest, s.sum,
                s.min, s.max);
  return os << buf;
}

template <typename T>
Summary Summarise(const gIpImage* m) {
  const auto* p = reinterpret_cast<const T*>(m->data);
  const size_t n = size_t(m->cols) * m->rows;
  Summary s{qtest::Fnv1a(p, n * sizeof(T)), 0, 1 << 30, -1};
  for (size_t i = 0; i < n; ++i) {
    s.sum += p[i];
    s.min = std::min<int>(s.min, p[i]);
    s.max = std::max<int>(s.max, p[i]);
  }
  return s;
}

class QuillonGolden : public testing::Test {
 protected:
  void SetUp() override {
    px_ = fp_test::load_window("fvc2002/DB3_B/101_1.pgm", 102, 102, 96, 96);
    ASSERT_EQ(px_.size(), 96u * 96u);
    img_ = generateImage(px_.data(), 96, 96);
    ASSERT_NE(img_, nullptr);
  }
  void TearDown() override { freeMatData(img_); }
  std::vector<uint8_t> px_;
  gIpImage* img_ = nullptr;
};

TEST_F(QuillonGolden, SmoothingWithEveryKernelRow) {
  // {digest, sum, min, max} of the 16-bit result (pixels x 256).
  const Summary want[8] = {
      {0xd9970ff206f36984ull, 96419037, 5660, 24771}, {0x373b0969edf439caull, 96425002, 5778, 24023},
      {0x46be6579d60c63d9ull, 96434907, 5897, 23069}, {0x73a624d4f0f9a814ull, 96437074, 6132, 21526},
      {0x0dca3fc5e19d9068ull, 96469522, 6321, 19639}, {0xc0f333bb30f02908ull, 96478214, 6417, 18034},
      {0x4fc9c29298a03201ull, 96425030, 5688, 25086}, {0x1f136e2ef616b58cull, 96434712, 5787, 23925},
  };
  // The window itself, so that a changed fixture shows as such.
  EXPECT_EQ(Summarise<uint8_t>(img_), (Summary{0xe764df1157495dabull, 376696, 21, 125}));
  gIpImage* wide = mallocMatData(96, 96, 2);
  gIpImage* out = mallocMatData(96, 96, 2);
  imToGray(img_, wide);
  for (int k = 0; k < 8; ++k) {
    ASSERT_TRUE(quillonGB(wide, out, cvSize(-1, -1), k));
    EXPECT_EQ(Summarise<uint16_t>(out), want[k]) << "kernel row " << k;
  }
  freeMatData(wide);
  freeMatData(out);
}

TEST_F(QuillonGolden, Spectra) {
  int32_t ratio = 0, amp = 0, total = -1, a64 = 0, a32 = 0;
  ASSERT_TRUE(Amplitude(img_, &ratio, &amp, &total));
  ASSERT_TRUE(isFingerDownAmplitude_64(img_, &a64));
  ASSERT_TRUE(isFingerDownAmplitude_32(img_, &a32));
  EXPECT_EQ(ratio, 6628);
  EXPECT_EQ(amp, 3765);
  EXPECT_EQ(total, -1);
  EXPECT_EQ(a64, 3256);
  EXPECT_EQ(a32, 5491);
  // The smoothed window, back in 8 bits, through the same measures.
  gIpImage* wide = mallocMatData(96, 96, 2);
  imToGray(img_, wide);
  ASSERT_TRUE(quillonFI(wide, wide, nullptr));
  imToChar(wide, img_);
  ASSERT_TRUE(Amplitude(img_, &ratio, &amp, &total));
  ASSERT_TRUE(isFingerDownAmplitude_32(img_, &a32));
  EXPECT_EQ(ratio, 6763);
  EXPECT_EQ(amp, 2873);
  EXPECT_EQ(a32, 3489);
  freeMatData(wide);
}

TEST_F(QuillonGolden, WarpAndResize) {
  // A turn of about 10 degrees about the centre and a shift of (3.5, -2).
  gIpImage* m = mallocMatData(3, 3, 4);
  const int32_t e[9] = {252, -44, 2432 + 896, 44, 252, -1664 - 512, 0, 0, 1};
  GR_MEMORYCOPY(m->data, e, sizeof e);
  gIpImage* out = mallocMatData(96, 96, 1);
  GR_MEMSET(out->data, 200, 96 * 96);
  WarpAffine(img_, out, m, 96, 96, 96, 96);
  EXPECT_EQ(Summarise<uint8_t>(out), (Summary{0xe19de7f32b711ee8ull, 493751, 21, 200}));
  gIpImage* half = mallocMatData(48, 48, 1);
  matResize(img_, half);
  EXPECT_EQ(Summarise<uint8_t>(half), (Summary{0xc400f0c500756ec7ull, 94476, 22, 98}));
  for (gIpImage* p : {m, out, half}) freeMatData(p);
}

}  // namespace
