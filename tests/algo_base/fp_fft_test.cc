// FFT, DCT and DST package.
//
// References are the transform definitions summed directly in long double.
// The package's twiddle factors come from the library's single-precision
// sine and cosine, whose relative error is a few 1e-6, so results are
// compared with tolerances of that size, relative to the size of the data.
#include "fp_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "fp_math.h"

namespace {

// Runs each transform on small or seeded random data and compares the result, exactly or through
// relative_error, with a direct sum over the definition. The *_reference functions and dft compute
// those sums and also reproduce how the package packs its output, so the two arrays can be
// compared index by index. check_transform drives the real, cosine and sine transforms over the
// lengths, while the complex transform, the table builders and the bit reversal have tests of
// their own. A Work carries the tables from one call to the next, so its lifetime decides whether
// a test sees tables being built, reused or enlarged.
constexpr long double kPi = 3.141592653589793238462643383279502884L;

// The fixed seed makes the data repeatable, so a failure at a given length can be reproduced.
std::vector<double> random_data(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = dist(gen);
  return v;
}

// Work areas large enough for every transform here (n up to 8192 doubles).
struct Work {
  // Must start zeroed: ip[0] holds the size of the exponential table present in w, and 0 makes the
  // first transform build one. ip[1] is the matching size for the cosine table, and the entries
  // after these two are scratch for the bit reversal.
  std::vector<int> ip = std::vector<int>(2 + 128, 0);
  std::vector<double> w = std::vector<double>(8192, 0.0);
};

// ||got - want||_2 / ||want||_2 (or the absolute norm when want is 0).
double relative_error(const std::vector<double>& got, const std::vector<long double>& want) {
  long double num = 0, den = 0;
  // The length comes from want, so got must have at least that many elements; extra ones are not
  // looked at.
  for (size_t i = 0; i < want.size(); ++i) {
    num += (got[i] - want[i]) * (got[i] - want[i]);
    den += want[i] * want[i];
  }
  // With an all-zero reference the quotient would be 0/0, so the plain norm of the error is
  // returned instead.
  return (double)std::sqrt(den > 0 ? num / den : num);
}

// Complex DFT with e^(sign 2 pi i j k / N), interleaved.
std::vector<long double> dft(const std::vector<double>& x, int sign) {
  const int n = static_cast<int>(x.size()) / 2;
  std::vector<long double> cs(n), sn(n), out(2 * n, 0.0L);
  // One period of the exponential is tabulated, with sign folded into the sine, so the double loop
  // below needs no trigonometric calls.
  for (int t = 0; t < n; ++t) {
    cs[t] = std::cos(2 * kPi * t / n);
    sn[t] = sign * std::sin(2 * kPi * t / n);
  }
  for (int k = 0; k < n; ++k) {
    long double re = 0, im = 0;
    for (int j = 0; j < n; ++j) {
      // The exponential has period n in j * k, so the reduced product picks the same factor and
      // stays inside the table. For n = 8, j = 5, k = 7 the product 35 becomes entry 3.
      const int t = static_cast<int>((static_cast<long long>(j) * k) % n);
      re += x[2 * j] * cs[t] - x[2 * j + 1] * sn[t];
      im += x[2 * j] * sn[t] + x[2 * j + 1] * cs[t];
    }
    out[2 * k] = re;
    out[2 * k + 1] = im;
  }
  return out;
}

// ---- cdft ----------------------------------------------------------------------

TEST(Cdft, OnePointIsLeftAlone) {
  for (int sign : {-1, 1}) {
    Work wk;
    double a[2] = {3.5, -1.25};
    // The first argument counts doubles, not complex points, so 2 means a single point. Its only
    // factor is 1, which is why exact equality is expected.
    cdft(2, sign, a, wk.ip.data(), wk.w.data());
    EXPECT_EQ(a[0], 3.5);
    EXPECT_EQ(a[1], -1.25);
  }
}

// With two points the only factors are 1 and -1, the same for both signs. (1 + 2i) + (5 - 7i) = 6
// - 5i and (1 + 2i) - (5 - 7i) = -4 + 9i, all exact in double.
TEST(Cdft, TwoPointsGiveSumAndDifferenceForEitherSign) {
  for (int sign : {-1, 1}) {
    Work wk;
    double a[4] = {1, 2, 5, -7};
    cdft(4, sign, a, wk.ip.data(), wk.w.data());
    EXPECT_EQ(a[0], 6);
    EXPECT_EQ(a[1], -5);
    EXPECT_EQ(a[2], -4);
    EXPECT_EQ(a[3], 9);
  }
}

TEST(Cdft, ImpulseAndConstantInputs) {
  for (int n = 4; n <= 1024; n *= 2) {
    for (int sign : {-1, 1}) {
      SCOPED_TRACE(testing::Message() << "N " << n << " sign " << sign);
      Work wk;
      // x = (1, 0, 0, ...): every X_k is 1.
      std::vector<double> a(2 * n, 0.0);
      a[0] = 1;
      cdft(2 * n, sign, a.data(), wk.ip.data(), wk.w.data());
      // Exact comparison holds although the twiddle factors are rounded: the factor applied to the
      // one nonzero input is 1 for each k, and the other products are zero.
      for (int k = 0; k < n; ++k) {
        EXPECT_EQ(a[2 * k], 1.0) << k;
        EXPECT_EQ(a[2 * k + 1], 0.0) << k;
      }
      // A constant c: N c at k = 0, about 0 elsewhere.
      std::fill(a.begin(), a.end(), 0.0);
      for (int j = 0; j < n; ++j) {
        a[2 * j] = 0.75;
        a[2 * j + 1] = -0.5;
      }
      cdft(2 * n, sign, a.data(), wk.ip.data(), wk.w.data());
      // The k = 0 term is a plain sum with no inexact factor, hence the much tighter bound than
      // for the other k, where the terms cancel only as well as the twiddle factors allow.
      EXPECT_NEAR(a[0], 0.75 * n, 1e-9 * n);
      EXPECT_NEAR(a[1], -0.5 * n, 1e-9 * n);
      for (int k = 1; k < n; ++k) {
        EXPECT_NEAR(a[2 * k], 0.0, 1e-5 * n) << k;
        EXPECT_NEAR(a[2 * k + 1], 0.0, 1e-5 * n) << k;
      }
    }
  }
}

TEST(Cdft, FourPointsOfAnImpulseForward) {
  Work wk;
  double a[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  cdft(8, -1, a, wk.ip.data(), wk.w.data());
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(a[2 * k], 1.0);
    EXPECT_EQ(a[2 * k + 1], 0.0);
  }
}

TEST(Cdft, MatchesTheDefinitionForEveryLengthUpTo4096) {
  for (int n = 1; n <= 4096; n *= 2) {
    for (int sign : {-1, 1}) {
      SCOPED_TRACE(testing::Message() << "N " << n << " sign " << sign);
      Work wk;
      // The seed depends on n alone, so both signs transform the same data.
      const std::vector<double> x = random_data(2 * n, 100 + n);
      std::vector<double> a = x;
      cdft(2 * n, sign, a.data(), wk.ip.data(), wk.w.data());
      EXPECT_LE(relative_error(a, dft(x, sign)), 5e-6);
    }
  }
}

TEST(Cdft, ForwardThenInverseDividedByNReturnsTheInput) {
  for (int n = 2; n <= 4096; n *= 2) {
    SCOPED_TRACE(n);
    Work wk;
    const std::vector<double> x = random_data(2 * n, 7 * n);
    std::vector<double> a = x;
    cdft(2 * n, -1, a.data(), wk.ip.data(), wk.w.data());
    cdft(2 * n, 1, a.data(), wk.ip.data(), wk.w.data());
    std::vector<long double> want(x.begin(), x.end());
    // Neither direction scales its result, so a round trip multiplies the data by n.
    for (double& v : a) v /= n;
    const double err = relative_error(a, want);
    EXPECT_LE(err, 1e-5);
    // Only to the accuracy of the twiddle factors, not to double precision.
    if (n >= 16) {
      EXPECT_GT(err, 1e-12);
    }
  }
}

// Follows ip[0] through three calls on one Work: 256 points build 128 doubles, 64 points need only
// 32 and keep the table, and 1024 points need 512 and replace it.
TEST(Cdft, TablesAreBuiltOnceAndReusedForShorterLengths) {
  Work wk;
  ASSERT_EQ(wk.ip[0], 0);
  std::vector<double> a = random_data(2 * 256, 1);
  cdft(2 * 256, -1, a.data(), wk.ip.data(), wk.w.data());
  EXPECT_EQ(wk.ip[0], 128);  // N / 2 doubles
  // A copy, since w itself is what the next call might alter.
  const std::vector<double> table(wk.w.begin(), wk.w.begin() + 128);

  // A shorter transform reuses the table untouched and is still right.
  const std::vector<double> x = random_data(2 * 64, 2);
  a = x;
  cdft(2 * 64, -1, a.data(), wk.ip.data(), wk.w.data());
  EXPECT_EQ(wk.ip[0], 128);
  EXPECT_EQ(std::vector<double>(wk.w.begin(), wk.w.begin() + 128), table);
  EXPECT_LE(relative_error(a, dft(x, -1)), 5e-6);
  // It gives bit for bit what a table of its own length gives: the
  // bit-reversed table is a prefix-compatible one.
  Work own;
  std::vector<double> b = x;
  cdft(2 * 64, -1, b.data(), own.ip.data(), own.w.data());
  EXPECT_EQ(own.ip[0], 32);
  EXPECT_EQ(a, b);

  // A longer transform rebuilds it.
  const std::vector<double> y = random_data(2 * 1024, 3);
  a = y;
  cdft(2 * 1024, 1, a.data(), wk.ip.data(), wk.w.data());
  EXPECT_EQ(wk.ip[0], 512);
  EXPECT_LE(relative_error(a, dft(y, 1)), 5e-6);
}

TEST(Cdft, WorksOnArraysAtFourByteAlignment) {
  // The pipeline keeps its lines and tables in the pool, aligned to 4.
  const int n = 64;
  // Eight spare bytes leave room for the 4 byte offset at the front. The table needs n / 2 = 32
  // doubles for 64 points.
  std::vector<unsigned char> abuf(2 * n * 8 + 8), wbuf(n / 2 * 8 + 8);
  double* a = reinterpret_cast<double*>(abuf.data() + 4);
  double* w = reinterpret_cast<double*>(wbuf.data() + 4);
  std::vector<int> ip(2 + 16, 0);
  const std::vector<double> x = random_data(2 * n, 5);
  // Data goes in and comes out through memcpy on the byte buffers, so the comparison itself works
  // on an ordinary vector.
  std::memcpy(abuf.data() + 4, x.data(), 2 * n * 8);
  cdft(2 * n, -1, a, ip.data(), w);
  std::vector<double> got(2 * n);
  std::memcpy(got.data(), abuf.data() + 4, 2 * n * 8);
  EXPECT_LE(relative_error(got, dft(x, -1)), 5e-6);
}

// ---- tables and bit reversal -------------------------------------------------

double cvcos(double x) { return cv_cos(static_cast<float>(x)); }
// Like cvcos, narrows the angle to float before the call, so the expected table entries go through
// the same rounding as the stored ones and can be compared with ==.
double cvsin(double x) { return cv_sin(static_cast<float>(x)); }

TEST(Tables, ExponentialTableLayout) {
  // nw = 8: h = 4, delta = 0.785398 / 4; entries e^(i 2 pi q / 16), q = 0..3,
  // stored in bit-reversed order q = 0, 2, 1, 3.
  std::vector<int> ip(8, -1);
  // The -9.0 fill cannot be mistaken for a sine or cosine, so an entry that was not written shows
  // up.
  std::vector<double> w(8, -9.0);
  makewt(8, ip.data(), w.data());
  EXPECT_EQ(ip[0], 8);
  EXPECT_EQ(ip[1], 1);
  const double delta = 0.785398 / 4;
  const double d = cvcos(delta * 4);
  const double c1 = cvcos(delta * 2), s1 = cvsin(delta * 2);
  // Pairs are cosine then sine. q = 2 is the diagonal, pi / 4, where both are d. q = 3 is 3 pi /
  // 8, whose cosine and sine are those of pi / 8 swapped, so it reuses s1 and c1.
  const std::vector<double> want = {1, 0, d, d, c1, s1, s1, c1};
  EXPECT_EQ(w, want);

  // nw = 4: one entry besides 1, the diagonal; nw <= 2 writes nothing.
  std::vector<double> w4(4, -9.0);
  makewt(4, ip.data(), w4.data());
  const double d4 = cvcos(0.785398 / 2 * 2);
  EXPECT_EQ(w4, (std::vector<double>{1, 0, d4, d4}));
  // Even when no table is written, ip[0] still receives the requested size.
  std::vector<double> w2(2, -9.0);
  makewt(2, ip.data(), w2.data());
  EXPECT_EQ(ip[0], 2);
  EXPECT_EQ(w2, (std::vector<double>{-9.0, -9.0}));
}

TEST(Tables, ExponentialTableValuesForALongTable) {
  // Entry i holds e^(i pi rev(i) / nw') ... checked against the exact values
  // within the accuracy of the library's sine and cosine.
  const int nw = 512;  // for N = 1024
  std::vector<int> ip(2 + 32);
  std::vector<double> w(nw);
  makewt(nw, ip.data(), w.data());
  const int entries = nw / 2;
  for (int i = 0; i < entries; ++i) {
    // Reverses i over log2(entries) bits, b climbing from the lowest bit while r descends from the
    // highest. With 256 entries, i = 1 gives rev = 128 and the angle 2 pi 128 / 1024 = pi / 4; i =
    // 2 gives 64 and pi / 8.
    int rev = 0;
    for (int b = 1, r = entries >> 1; b < entries; b <<= 1, r >>= 1)
      if (i & b) rev |= r;
    const long double angle = 2 * kPi * rev / (2 * nw);
    EXPECT_NEAR(w[2 * i], (double)std::cos(angle), 3e-6) << i;
    EXPECT_NEAR(w[2 * i + 1], (double)std::sin(angle), 3e-6) << i;
  }
}

TEST(Tables, CosineTableLayout) {
  std::vector<int> ip(2, -1);
  std::vector<double> c(4, -9.0);
  makect(4, ip.data(), c.data());
  EXPECT_EQ(ip[1], 4);
  const double delta = 0.785398 / 2;
  const double c0 = cvcos(delta * 2);
  // Past the first entry, cosines run up from the front and sines run down from the back, both
  // halved: c[1] and c[3] belong to the same angle delta. c[0] is the full cosine of pi / 4 and
  // the middle entry is half of it.
  EXPECT_EQ(c, (std::vector<double>{c0, 0.5 * cvcos(delta), 0.5 * c0, 0.5 * cvsin(delta)}));
  // A length of 1 records its size in ip[1] and leaves the array alone.
  std::vector<double> c1(1, -9.0);
  makect(1, ip.data(), c1.data());
  EXPECT_EQ(ip[1], 1);
  EXPECT_EQ(c1[0], -9.0);
}

// Mirrors the low bits of x: with 3 bits, 1 becomes 4 and 3 becomes 6. With 0 bits the result is
// 0, which covers the single-point case below.
int bit_reverse(int x, int bits) {
  int r = 0;
  for (int b = 0; b < bits; ++b)
    if (x & (1 << b)) r |= 1 << (bits - 1 - b);
  return r;
}

TEST(BitReversal, PermutesComplexValuesAndFillsTheWorkArea) {
  for (int bits = 0; bits <= 12; ++bits) {
    SCOPED_TRACE(bits);
    const int count = 1 << bits, n = 2 * count;
    std::vector<double> a(n), b(n);
    // Each element holds its own index, so after the permutation its value tells where it came
    // from. With 3 bits, pair 1 moves to pair 4, giving a[8] = 2 and a[9] = 3.
    for (int i = 0; i < n; ++i) a[i] = b[i] = i;
    std::vector<int> ip(128, -1);
    bitrv2(n, ip.data(), a.data());
    for (int j = 0; j < count; ++j) {
      const int r = bit_reverse(j, bits);
      EXPECT_EQ(a[2 * r], 2 * j);
      EXPECT_EQ(a[2 * r + 1], 2 * j + 1);
    }
    // The conjugating variant must also negate the imaginary part of pairs that stay in place,
    // such as pair 0, where b[1] becomes -1.
    bitrv2conj(n, ip.data(), b.data());
    for (int j = 0; j < count; ++j) {
      const int r = bit_reverse(j, bits);
      EXPECT_EQ(b[2 * r], 2 * j);
      EXPECT_EQ(b[2 * r + 1], -(2 * j + 1));
    }
  }
  // The work area for 64 doubles: m = 1, 2, 4 entries over l = 32, 16.
  std::vector<int> ip(8, -1);
  std::vector<double> a(64);
  bitrv2(64, ip.data(), a.data());
  // Each doubling of m appends the existing offsets plus the halved l: 0, then 0 + 32, then 0 + 16
  // and 32 + 16. The -1 in fifth place shows that nothing beyond the four offsets was written.
  EXPECT_EQ(std::vector<int>(ip.begin(), ip.begin() + 5), (std::vector<int>{0, 32, 16, 48, -1}));
}

// ---- real, cosine and sine transforms ------------------------------------------

std::vector<long double> rdft_reference(const std::vector<double>& a) {
  const int n = static_cast<int>(a.size());
  std::vector<long double> out(n, 0.0L);
  // n real inputs have n / 2 + 1 independent frequencies. The first and last have no sine part, so
  // the last is packed into out[1] and everything fits in n values. The sine sum is taken with a
  // plus sign.
  for (int k = 0; k <= n / 2; ++k) {
    long double re = 0, im = 0;
    for (int j = 0; j < n; ++j) {
      const long double t = 2 * kPi * ((static_cast<long long>(j) * k) % n) / n;
      re += a[j] * std::cos(t);
      im += a[j] * std::sin(t);
    }
    if (k == 0) out[0] = re;
    else if (k == n / 2) out[1] = re;
    else {
      out[2 * k] = re;
      out[2 * k + 1] = im;
    }
  }
  return out;
}

std::vector<long double> rdft_inverse_reference(const std::vector<double>& a) {
  const int n = static_cast<int>(a.size());
  std::vector<long double> out(n);
  for (int j = 0; j < n; ++j) {
    // The two purely real frequencies count half, and the one packed in a[1] alternates in sign
    // because cos(pi j) is 1 or -1. For n = 2, the forward result (4, 2) of (3, 1) gives 2 + 1 = 3
    // and 2 - 1 = 1.
    long double s = 0.5L * a[0] + 0.5L * a[1] * ((j & 1) ? -1 : 1);
    for (int k = 1; k < n / 2; ++k) {
      const long double t = 2 * kPi * ((static_cast<long long>(j) * k) % n) / n;
      s += a[2 * k] * std::cos(t) + a[2 * k + 1] * std::sin(t);
    }
    out[j] = s;
  }
  return out;
}

using Reference = std::function<std::vector<long double>(const std::vector<double>&)>;

// A transform of n points against its definition for n = 2 .. 512.
void check_transform(const char* name, int first_n, int points_extra,
                     const std::function<void(int, std::vector<double>&, Work&)>& run,
                     const Reference& ref) {
  for (int n = first_n; n <= 512; n *= 2) {
    SCOPED_TRACE(testing::Message() << name << " n " << n);
    // New tables for each length, so an error cannot be hidden by a table left from another one.
    Work wk;
    // points_extra is for transforms whose array is longer than n. run still receives n itself,
    // while the reference works out its length from the array.
    const std::vector<double> x = random_data(n + points_extra, 31 * n + first_n);
    std::vector<double> a = x;
    run(n, a, wk);
    EXPECT_LE(relative_error(a, ref(x)), 5e-6);
  }
}

TEST(Rdft, MatchesItsDefinitionsInBothDirections) {
  check_transform(
      "rdft +1", 2, 0, [](int n, std::vector<double>& a, Work& wk) { rdft(n, 1, a.data(), wk.ip.data(), wk.w.data()); },
      rdft_reference);
  check_transform(
      "rdft -1", 2, 0, [](int n, std::vector<double>& a, Work& wk) { rdft(n, -1, a.data(), wk.ip.data(), wk.w.data()); },
      rdft_inverse_reference);
}

TEST(Rdft, ForwardThenInverseTimesTwoOverN) {
  for (int n = 2; n <= 4096; n *= 2) {
    SCOPED_TRACE(n);
    Work wk;
    const std::vector<double> x = random_data(n, n + 11);
    std::vector<double> a = x;
    rdft(n, 1, a.data(), wk.ip.data(), wk.w.data());
    rdft(n, -1, a.data(), wk.ip.data(), wk.w.data());
    // The factor is 2 / n rather than 1 / n because the inverse sum halves the two real
    // frequencies and takes each other one once, not together with its mirror image.
    for (double& v : a) v *= 2.0 / n;
    EXPECT_LE(relative_error(a, std::vector<long double>(x.begin(), x.end())), 1e-5);
  }
}

std::vector<long double> dct2_reference(const std::vector<double>& a) {
  const int n = static_cast<int>(a.size());
  std::vector<long double> out(n, 0.0L);
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j) out[k] += a[j] * std::cos(kPi * (j + 0.5L) * k / n);
  return out;
}

// The sum of dct2_reference with the roles of j and k exchanged. a[0] enters with full weight, so
// a caller who wants the inverse has to halve it first.
std::vector<long double> dct3_reference(const std::vector<double>& a) {
  const int n = static_cast<int>(a.size());
  std::vector<long double> out(n, 0.0L);
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j) out[k] += a[j] * std::cos(kPi * j * (k + 0.5L) / n);
  return out;
}

std::vector<long double> dst2_reference(const std::vector<double>& a) {
  const int n = static_cast<int>(a.size());
  std::vector<long double> s(n + 1, 0.0L), out(n);
  for (int k = 1; k <= n; ++k)
    for (int j = 0; j < n; ++j) s[k] += a[j] * std::sin(kPi * (j + 0.5L) * k / n);
  // Sine frequencies run from 1 to n, as k = 0 would give only zeros. Frequency n takes the free
  // slot 0, so for n = 4 the output order is 4, 1, 2, 3.
  out[0] = s[n];
  for (int k = 1; k < n; ++k) out[k] = s[k];
  return out;
}

std::vector<long double> dst3_reference(const std::vector<double>& a) {
  const int n = static_cast<int>(a.size());
  std::vector<long double> out(n, 0.0L);
  for (int k = 0; k < n; ++k)
    for (int j = 1; j <= n; ++j) {
      // The input is packed like the output of dst2_reference: a[0] stands for the term j = n.
      const double aj = j == n ? a[0] : a[j];
      out[k] += aj * std::sin(kPi * j * (k + 0.5L) / n);
    }
  return out;
}

std::vector<long double> dct1_reference(const std::vector<double>& a) {
  // This transform has n + 1 points, both ends included, so n is one less than the array size. The
  // cosine repeats after 2n steps of j * k, which permits the reduction, and both end points have
  // full weight.
  const int n = static_cast<int>(a.size()) - 1;
  std::vector<long double> out(n + 1, 0.0L);
  for (int k = 0; k <= n; ++k)
    for (int j = 0; j <= n; ++j) out[k] += a[j] * std::cos(kPi * ((j * k) % (2 * n)) / n);
  return out;
}

std::vector<long double> dst1_reference(const std::vector<double>& a) {
  const int n = static_cast<int>(a.size());
  std::vector<long double> out(n, 0.0L);
  // Index 0 is skipped on both sides, so the output there stays 0 and the transform under test
  // must leave a value near 0 in a[0] as well.
  for (int k = 1; k < n; ++k)
    for (int j = 1; j < n; ++j) out[k] += a[j] * std::sin(kPi * ((j * k) % (2 * n)) / n);
  return out;  // out[0] = 0
}

TEST(CosineAndSine, MatchTheirDefinitions) {
  // Adapts ddct and ddst, which share one argument list, to the signature check_transform calls,
  // with the direction fixed. Direction -1 is compared with the type 2 sums and +1 with type 3.
  auto with = [](auto fn, int isgn) {
    return [fn, isgn](int n, std::vector<double>& a, Work& wk) { fn(n, isgn, a.data(), wk.ip.data(), wk.w.data()); };
  };
  check_transform("ddct -1", 2, 0, with(ddct, -1), dct2_reference);
  check_transform("ddct +1", 2, 0, with(ddct, 1), dct3_reference);
  check_transform("ddst -1", 2, 0, with(ddst, -1), dst2_reference);
  check_transform("ddst +1", 2, 0, with(ddst, 1), dst3_reference);
  // dfct is given n but reads and writes n + 1 values, hence the extra point. Its scratch array t
  // has n / 2 + 1 elements.
  check_transform(
      "dfct", 2, 1,
      [](int n, std::vector<double>& a, Work& wk) {
        std::vector<double> t(n / 2 + 1);
        dfct(n, a.data(), t.data(), wk.ip.data(), wk.w.data());
      },
      dct1_reference);
  check_transform(
      "dfst", 2, 0,
      [](int n, std::vector<double>& a, Work& wk) {
        std::vector<double> t(n / 2 + 1);
        dfst(n, a.data(), t.data(), wk.ip.data(), wk.w.data());
      },
      [](const std::vector<double>& x) {
        std::vector<double> y = x;
        y[0] = 0;  // a[0] is not a point of the sine transform
        return dst1_reference(y);
      });
}

TEST(CosineAndSine, InversesAsDocumented) {
  for (int n = 2; n <= 1024; n *= 2) {
    SCOPED_TRACE(n);
    const std::vector<double> x = random_data(n + 1, n + 3);
    const std::vector<long double> want(x.begin(), x.begin() + n);
    for (auto fn : {ddct, ddst}) {
      Work wk;
      std::vector<double> a(x.begin(), x.begin() + n);
      fn(n, -1, a.data(), wk.ip.data(), wk.w.data());
      // The type 3 sum gives slot 0 full weight, where the inverse needs half. For ddct with n =
      // 2, (3, 1) becomes (4, 1.414); halving gives 2, and 2 + 1 = 3 and 2 - 1 = 1 come back with
      // 2 / n = 1. In ddst slot 0 holds frequency n, which needs the same halving.
      a[0] *= 0.5;
      fn(n, 1, a.data(), wk.ip.data(), wk.w.data());
      for (double& v : a) v *= 2.0 / n;
      EXPECT_LE(relative_error(a, want), 1e-5);
    }
    Work wk;
    std::vector<double> t(n / 2 + 1);
    std::vector<double> a = x;
    // dfct is its own inverse up to 2 / n once both end points are halved before each pass. The
    // halving is part of the transform pair, so the result is compared with the unhalved x.
    a[0] *= 0.5;
    a[n] *= 0.5;
    dfct(n, a.data(), t.data(), wk.ip.data(), wk.w.data());
    a[0] *= 0.5;
    a[n] *= 0.5;
    dfct(n, a.data(), t.data(), wk.ip.data(), wk.w.data());
    for (double& v : a) v *= 2.0 / n;
    EXPECT_LE(relative_error(a, std::vector<long double>(x.begin(), x.end())), 1e-5);
    std::vector<double> s(x.begin(), x.begin() + n);
    // Slot 0 is not an input of the sine transform and could not be recovered, so it is cleared
    // before the expected values are copied. No end point needs halving here.
    s[0] = 0;
    std::vector<long double> swant(s.begin(), s.end());
    dfst(n, s.data(), t.data(), wk.ip.data(), wk.w.data());
    dfst(n, s.data(), t.data(), wk.ip.data(), wk.w.data());
    for (double& v : s) v *= 2.0 / n;
    EXPECT_LE(relative_error(s, swant), 1e-5);
  }
}

TEST(CosineAndSine, TransformsShareOneSetOfTables) {
  // One ip and w serve a sequence of different transforms and lengths, the
  // tables growing as needed.
  Work wk;
  const std::vector<double> x = random_data(257, 99);
  std::vector<double> a(x.begin(), x.begin() + 64);
  // This call only puts a small table in place for the longer transform after it; its result is
  // not checked.
  cdft(64, -1, a.data(), wk.ip.data(), wk.w.data());
  // The data is reloaded from x before each transform, so only the tables carry over. Lengths go
  // up and down, 64, 128, 32, 256, 16, to cover both growth and reuse of tables larger than
  // needed.
  a.assign(x.begin(), x.begin() + 128);
  ddct(128, -1, a.data(), wk.ip.data(), wk.w.data());
  EXPECT_LE(relative_error(a, dct2_reference(std::vector<double>(x.begin(), x.begin() + 128))), 5e-6);
  a.assign(x.begin(), x.begin() + 32);
  rdft(32, 1, a.data(), wk.ip.data(), wk.w.data());
  EXPECT_LE(relative_error(a, rdft_reference(std::vector<double>(x.begin(), x.begin() + 32))), 5e-6);
  a.assign(x.begin(), x.begin() + 257);
  // 256 / 2 + 1 scratch elements, for a transform that uses all 257 values of x.
  std::vector<double> t(129);
  dfct(256, a.data(), t.data(), wk.ip.data(), wk.w.data());
  EXPECT_LE(relative_error(a, dct1_reference(x)), 5e-6);
  a.assign(x.begin(), x.begin() + 16);
  ddst(16, 1, a.data(), wk.ip.data(), wk.w.data());
  EXPECT_LE(relative_error(a, dst3_reference(std::vector<double>(x.begin(), x.begin() + 16))), 5e-6);
}

}  // namespace
