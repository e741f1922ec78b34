// The fixed-point FFT and the spectrum measures, against double-precision
// DFTs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "quillon_fft.h"
#include "quillon_test_support.h"

namespace {

using Cd = std::complex<double>;
const double kPi = std::acos(-1.0);

struct Size {
  const char* name;
  int r;
  bool (*fft)(const int32_t*, const int32_t*, int32_t*, int32_t*, int32_t);
  const int32_t* wr;
  const int32_t* wi;
};
const Size kSizes[] = {{"FFT", 7, FFT, kFftWr128, kFftWi128},
                       {"FFT_64", 6, FFT_64, kFftWr64, kFftWi64},
                       {"FFT_32", 5, FFT_32, kFftWr32, kFftWi32}};

TEST(QuillonFftTables, FollowTheirRulesAndExceptions) {
  for (int i = 0; i < 64; ++i) {
    const double a = 2 * kPi * i / 128;
    EXPECT_EQ(kFftWr128[i], int32_t(std::trunc(256 * std::cos(a)))) << "Wr128 " << i;
    EXPECT_EQ(kFftWi128[i], i == 32 ? -255 : int32_t(std::trunc(-256 * std::sin(a))))
        << "Wi128 " << i;
  }
  for (int i = 0; i < 32; ++i) {
    const double a = 2 * kPi * i / 64;
    EXPECT_EQ(kFftWr64[i], int32_t(std::lround(256 * std::cos(a)))) << "Wr64 " << i;
    EXPECT_EQ(kFftWi64[i], int32_t(std::lround(-256 * std::sin(a)))) << "Wi64 " << i;
  }
  for (int i = 0; i < 16; ++i) {
    const double a = 2 * kPi * i / 32;
    int32_t wr = int32_t(std::lround(256 * std::cos(a)));
    int32_t wi = int32_t(std::lround(-256 * std::sin(a)));
    if (i == 4) wr = 182;
    if (i == 12) wr = -182;
    if (i == 6 || i == 10) wi = -236;
    EXPECT_EQ(kFftWr32[i], wr) << "Wr32 " << i;
    EXPECT_EQ(kFftWi32[i], wi) << "Wi32 " << i;
  }
}

// The largest distance of a table's twiddle / 256 from its exact value.
double TwiddleError(const Size& s) {
  const int n = 1 << s.r;
  double eps = 0;
  for (int i = 0; i < n / 2; ++i) {
    const Cd w = std::polar(1.0, -2 * kPi * i / n);
    eps = std::max(eps, std::abs(Cd(s.wr[i], s.wi[i]) / 256.0 - w));
  }
  return eps;
}

TEST(QuillonFft, ConstantAndImpulse) {
  for (const Size& s : kSizes) {
    const int n = 1 << s.r;
    std::vector<int32_t> re(n, 1234), im(n, 0), outR(n, -1), outI(n, -1);
    ASSERT_TRUE(s.fft(re.data(), im.data(), outR.data(), outI.data(), s.r)) << s.name;
    EXPECT_EQ(outR[0], n * 1234) << s.name;
    for (int k = 1; k < n; ++k) {
      ASSERT_EQ(outR[k], 0) << s.name << " " << k;
      ASSERT_EQ(outI[k], 0) << s.name << " " << k;
    }
    EXPECT_EQ(outI[0], 0);
    std::vector<int32_t> imp(n, 0);
    imp[0] = 65280;
    ASSERT_TRUE(s.fft(imp.data(), im.data(), outR.data(), outI.data(), s.r));
    for (int k = 0; k < n; ++k) {
      ASSERT_EQ(outR[k], 65280) << s.name << " " << k;
      ASSERT_EQ(outI[k], 0) << s.name << " " << k;
    }
    // The inputs are not changed.
    EXPECT_EQ(re[5], 1234);
  }
}

TEST(QuillonFft, WrongSizeLeavesTheOutputsAlone) {
  const struct {
    const Size* s;
    int r;
  } cases[] = {{&kSizes[0], 6}, {&kSizes[0], 8}, {&kSizes[1], 7}, {&kSizes[1], 5},
               {&kSizes[2], 6}, {&kSizes[2], 0}};
  std::vector<int32_t> in(256, 7), outR(256, -9), outI(256, -9);
  for (const auto& c : cases) {
    EXPECT_FALSE(c.s->fft(in.data(), in.data(), outR.data(), outI.data(), c.r)) << c.s->name;
    for (int k = 0; k < 256; ++k) ASSERT_EQ(outR[k], -9);
  }
}

// Against the exact DFT.  Every level of the transform scales the norm by
// sqrt(2) and each twiddle product adds at most eps (the largest distance of
// a table entry / 256 from its exact value) of the level's norm, and the
// truncation of each product at most 1 per element and level; so the error's
// norm stays within r x eps x ||X|| + r x 2 N.
TEST(QuillonFft, AgainstADoubleDft) {
  std::mt19937 rng(31);
  for (const Size& s : kSizes) {
    const int n = 1 << s.r;
    const double eps = TwiddleError(s);
    for (int round = 0; round < 50; ++round) {
      std::vector<int32_t> re(n), im(n), outR(n), outI(n);
      for (int j = 0; j < n; ++j) {
        re[j] = int32_t(rng() % 65281);
        im[j] = round % 2 ? int32_t(rng() % 65281) - 32640 : 0;
      }
      ASSERT_TRUE(s.fft(re.data(), im.data(), outR.data(), outI.data(), s.r));
      double errNorm = 0, refNorm = 0;
      for (int k = 0; k < n; ++k) {
        Cd x = 0;
        for (int j = 0; j < n; ++j) x += Cd(re[j], im[j]) * std::polar(1.0, -2 * kPi * j * k / n);
        errNorm += std::norm(Cd(outR[k], outI[k]) - x);
        refNorm += std::norm(x);
      }
      errNorm = std::sqrt(errNorm);
      refNorm = std::sqrt(refNorm);
      ASSERT_LE(errNorm, s.r * eps * refNorm + s.r * 2.0 * n) << s.name << " round " << round;
    }
  }
}

// An 8-bit plane of cols x rows with the given pixels.
struct Plane {
  gIpImage* m;
  Plane(int cols, int rows, const std::function<int(int, int)>& px) : m(mallocMatData(cols, rows, 1)) {
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) m->data[y * cols + x] = uint8_t(px(y, x));
  }
  ~Plane() { freeMatData(m); }
};

// The 2-D spectrum in double of the n x n plane built like the measures
// build it: the image's first rows and columns, turned upside down, x 256.
std::vector<Cd> DoubleSpectrum(const gIpImage* img, int n, int width, int height) {
  std::vector<Cd> t(size_t(n) * n, 0.0), f(size_t(n) * n);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) t[size_t(n - 1 - y) * n + x] = img->data[y * width + x] * 256.0;
  std::vector<Cd> tw(n);
  for (int k = 0; k < n; ++k) tw[k] = std::polar(1.0, -2 * kPi * k / n);
  // F[u][v] = sum over rows k and columns c of t[k][c] w^(u c) w^(v k).
  std::vector<Cd> rowsDft(size_t(n) * n);
  for (int k = 0; k < n; ++k)
    for (int u = 0; u < n; ++u) {
      Cd s = 0;
      for (int c = 0; c < n; ++c) s += t[size_t(k) * n + c] * tw[(u * c) % n];
      rowsDft[size_t(k) * n + u] = s;
    }
  for (int u = 0; u < n; ++u)
    for (int v = 0; v < n; ++v) {
      Cd s = 0;
      for (int k = 0; k < n; ++k) s += rowsDft[size_t(k) * n + u] * tw[(v * k) % n];
      f[size_t(u) * n + v] = s;
    }
  return f;
}

// Pixels 0..3 keep every squared magnitude below 2^48, so the plane's values
// are plain rounded magnitudes / 65536.  Stripes put energy on both axes
// and noise everywhere; a double-precision spectrum summed over the same
// cells agrees within 2 % + 3.
TEST(QuillonFourier, SumsAgainstADoubleSpectrum) {
  std::mt19937 rng(77);
  Plane img(96, 96, [&](int y, int x) {
    return int(((x / 2) % 2) + ((y / 2) % 2) + (rng() % 2)) % 4;
  });
  int32_t ratio = -1, amp = -1, total = 12345;
  ASSERT_TRUE(Amplitude(img.m, &ratio, &amp, &total));
  EXPECT_EQ(total, 12345);

  const auto f = DoubleSpectrum(img.m, 128, 96, 96);
  std::vector<double> S(128 * 128);
  for (int u = 0; u < 128; ++u)
    for (int v = 0; v < 128; ++v)
      S[((63 - v + 128) % 128) * 128 + (u + 64) % 128] =
          std::floor(std::floor(std::abs(f[u * 128 + v]) / 256) / 256);
  double sumA = 0, sumB = 0, sumC = 0;
  int cellsC = 0;
  for (int i = 0; i < 128; ++i) {
    if (i >= 40 && i <= 87) continue;
    sumA += S[i * 128 + 64] + S[i * 128 + 65] + S[i * 128 + 66];
    sumB += S[63 * 128 + i] + S[64 * 128 + i] + S[65 * 128 + i];
  }
  for (int r = 57; r <= 71; ++r)
    for (int c = 58; c <= 72; ++c)
      if (r != 64 && c != 65) {
        sumC += S[r * 128 + c];
        ++cellsC;
      }
  EXPECT_EQ(cellsC, 196);
  ASSERT_GT(sumA + sumB, 100);
  EXPECT_NEAR(amp, sumA + sumB, 0.02 * (sumA + sumB) + 3);
  EXPECT_NEAR(ratio, sumC, 0.02 * sumC + 3);
}

TEST(QuillonFourier, ZeroImageAndRefusals) {
  Plane zero(96, 96, [](int, int) { return 0; });
  int32_t ratio = -1, amp = -1, total = 77;
  ASSERT_TRUE(FOURIER(zero.m, 96, 96, &ratio, &amp, &total));
  EXPECT_EQ(ratio, 0);
  EXPECT_EQ(amp, 0);
  EXPECT_EQ(total, 77);

  Plane big(130, 4, [](int, int) { return 9; });
  Plane small(10, 10, [](int, int) { return 9; });
  const struct {
    const gIpImage* img;
    int w, h;
  } refused[] = {{big.m, 130, 4}, {small.m, 129, 1}, {small.m, 10, 129}, {small.m, 11, 10},
                 {small.m, 100, 100}, {nullptr, 10, 10}};
  for (const auto& c : refused) {
    ratio = amp = -1;
    EXPECT_FALSE(FOURIER(c.img, uint8_t(c.w), uint8_t(c.h), &ratio, &amp, &total)) << c.w << "x" << c.h;
    EXPECT_EQ(ratio, 0);
    EXPECT_EQ(amp, 0);
  }
}

// The finger-down measure in double: amplitude 256 |F| (the Q16 root of the
// power), normalised to 0 .. 255000 between the plane's minimum and maximum,
// averaged over the cells of the disk (64) or ring (32).
double DoubleFingerDown(const gIpImage* img, int n, int* cells) {
  std::vector<Cd> f(size_t(n) * n);
  {
    std::vector<uint8_t> win(size_t(n) * n);
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) win[size_t(y) * n + x] = img->data[y * img->cols + x];
    gIpImage w{n, n, n, n * n, 1, win.data()};
    f = DoubleSpectrum(&w, n, n, n);
  }
  const int h = n / 2;
  std::vector<double> S(size_t(n) * n);
  for (int u = 0; u < n; ++u)
    for (int v = 0; v < n; ++v) S[((h - 1 - v + n) % n) * n + (u + h) % n] = 256 * std::abs(f[u * n + v]);
  const double mx = *std::max_element(S.begin(), S.end());
  const double mn = *std::min_element(S.begin(), S.end());
  double sum = 0;
  *cells = 0;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      const int dr = r - (h - 1), dc = c - h, d = dr * dr + dc * dc;
      const bool in = dr != 0 && dc != 0 && (n == 64 ? d <= 196 : d >= 9 && d <= 64);
      if (!in) continue;
      sum += (S[r * n + c] - mn) * 255000 / (mx - mn);
      ++*cells;
    }
  return sum / *cells;
}

// The twiddle errors leak up to r x eps of the strongest component (the
// zero frequency, the plane's maximum) into every cell, up to r x eps x
// 255000 on the normalised scale; averaged over hundreds of cells the
// measure stays within a tenth of that (and 2 % of the value) of the
// double-precision measure.
TEST(QuillonFingerDown, AgainstADoubleSpectrum) {
  const double leak64 = 6 * TwiddleError(kSizes[1]) * 255000 / 10;
  const double leak32 = 5 * TwiddleError(kSizes[2]) * 255000 / 10;
  std::mt19937 rng(5);
  for (int round = 0; round < 3; ++round) {
    Plane img(96, 96, [&](int y, int x) {
      const double v = 128 + 60 * std::sin(x * (0.5 + 0.3 * round) + y * 0.7) + int(rng() % 41) - 20;
      return std::clamp(int(v), 0, 255);
    });
    int32_t a64 = -1, a32 = -1;
    ASSERT_TRUE(isFingerDownAmplitude_64(img.m, &a64));
    ASSERT_TRUE(isFingerDownAmplitude_32(img.m, &a32));
    int cells64, cells32;
    const double want64 = DoubleFingerDown(img.m, 64, &cells64);
    const double want32 = DoubleFingerDown(img.m, 32, &cells32);
    EXPECT_EQ(cells64, 556);
    EXPECT_EQ(cells32, 148);
    EXPECT_NEAR(a64, want64, 0.02 * want64 + leak64) << round;
    EXPECT_NEAR(a32, want32, 0.02 * want32 + leak32) << round;
  }
}

TEST(QuillonFingerDown, UniformPlaneAndRefusals) {
  // An all-zero window has a uniform amplitude plane: 0, never a finger.
  Plane zero(64, 64, [](int, int) { return 0; });
  int32_t a = -1;
  EXPECT_TRUE(isFingerDownFOURIER_64(zero.m, 64, 64, &a));
  EXPECT_EQ(a, 0);
  a = -1;
  EXPECT_TRUE(isFingerDownFOURIER_32(zero.m, 64, 64, &a));
  EXPECT_EQ(a, 0);

  Plane narrow(63, 96, [](int, int) { return 50; });
  Plane shortPlane(96, 40, [](int, int) { return 50; });
  Plane tiny(31, 31, [](int, int) { return 50; });
  const struct {
    const gIpImage* img;
    bool is64;
  } refused[] = {{narrow.m, true}, {shortPlane.m, true}, {tiny.m, false}, {tiny.m, true},
                 {nullptr, true}, {nullptr, false}};
  for (const auto& c : refused) {
    a = -1;
    const bool ok = c.is64 ? isFingerDownAmplitude_64(c.img, &a) : isFingerDownAmplitude_32(c.img, &a);
    EXPECT_FALSE(ok);
    EXPECT_EQ(a, 0);
  }
  // 32 x 32 is enough for the ring measure.
  Plane edge(32, 32, [](int y, int x) { return (x * y) % 256; });
  a = -1;
  EXPECT_TRUE(isFingerDownAmplitude_32(edge.m, &a));
  EXPECT_GT(a, 0);
}

TEST(QuillonFftMemory, FailedAllocationsLeaveNothingBehind) {
  std::vector<int32_t> in(128, 3), outR(128, -9), outI(128, -9);
  EXPECT_EQ(qtest::ForEachAllocationFailure(
                [&] {
                  std::fill(outR.begin(), outR.end(), -9);
                  return FFT(in.data(), in.data(), outR.data(), outI.data(), 7);
                },
                [&] { EXPECT_EQ(outR[1], -9); }),
            4);
  Plane img(96, 96, [](int y, int x) { return (x * 7 + y * 3) % 256; });
  int32_t ratio = -1, amp = -1, total = 0;
  qtest::ForEachAllocationFailure([&] { return Amplitude(img.m, &ratio, &amp, &total); },
                                  [&] {
                                    EXPECT_EQ(ratio, 0);
                                    EXPECT_EQ(amp, 0);
                                  });
  int32_t a = -1;
  qtest::ForEachAllocationFailure([&] { return isFingerDownAmplitude_64(img.m, &a); },
                                  [&] { EXPECT_EQ(a, 0); });
  qtest::ForEachAllocationFailure([&] { return isFingerDownAmplitude_32(img.m, &a); },
                                  [&] { EXPECT_EQ(a, 0); });
}

}  // namespace
