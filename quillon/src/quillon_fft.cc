#include "quillon_fft.h"

#include <utility>

#include "quillon_heap.h"
#include "quillon_math.h"
#include "quillon_wrap.h"

using qwrap::add32;
using qwrap::mul32;
using qwrap::sub32;

// cos and -sin of 2 pi i / 128 times 256, truncated toward zero (Wi[32] is
// -255).
const int32_t kFftWr128[64] = {
    256, 255, 254, 253, 251, 248, 244, 241, 236, 231, 225, 219,
    212, 205, 197, 189, 181, 171, 162, 152, 142, 131, 120, 109,
    97, 86, 74, 62, 49, 37, 25, 12, 0, -12, -25, -37,
    -49, -62, -74, -86, -97, -109, -120, -131, -142, -152, -162, -171,
    -181, -189, -197, -205, -212, -219, -225, -231, -236, -241, -244, -248,
    -251, -253, -254, -255,
};
const int32_t kFftWi128[64] = {
    0, -12, -25, -37, -49, -62, -74, -86, -97, -109, -120, -131,
    -142, -152, -162, -171, -181, -189, -197, -205, -212, -219, -225, -231,
    -236, -241, -244, -248, -251, -253, -254, -255, -255, -255, -254, -253,
    -251, -248, -244, -241, -236, -231, -225, -219, -212, -205, -197, -189,
    -181, -171, -162, -152, -142, -131, -120, -109, -97, -86, -74, -62,
    -49, -37, -25, -12,
};
// cos and -sin of 2 pi i / 64 times 256, rounded.
const int32_t kFftWr64[32] = {
    256, 255, 251, 245, 237, 226, 213, 198, 181, 162, 142, 121,
    98, 74, 50, 25, 0, -25, -50, -74, -98, -121, -142, -162,
    -181, -198, -213, -226, -237, -245, -251, -255,
};
const int32_t kFftWi64[32] = {
    0, -25, -50, -74, -98, -121, -142, -162, -181, -198, -213, -226,
    -237, -245, -251, -255, -256, -255, -251, -245, -237, -226, -213, -198,
    -181, -162, -142, -121, -98, -74, -50, -25,
};
// cos and -sin of 2 pi i / 32 times 256, rounded, except Wr[4] = 182,
// Wr[12] = -182 and Wi[6] = Wi[10] = -236.
const int32_t kFftWr32[16] = {
    256, 251, 237, 213, 182, 142, 98, 50, 0, -50, -98, -142,
    -182, -213, -237, -251,
};
const int32_t kFftWi32[16] = {
    0, -50, -98, -142, -181, -213, -236, -251, -256, -251, -236, -213,
    -181, -142, -98, -50,
};

namespace {

int32_t* allocInts(size_t n) { return static_cast<int32_t*>(GR_MALLOC(n * sizeof(int32_t))); }

uint32_t bitReverse(uint32_t j, int bits) {
  uint32_t r = 0;
  for (int b = 0; b < bits; ++b) r |= ((j >> b) & 1u) << (bits - 1 - b);
  return r;
}

// The transform of 2^r points with the given tables.  The outputs may be the
// inputs.
bool transform(const int32_t* Real1, const int32_t* Imag1, int32_t* Real2, int32_t* Imag2,
               int r, const int32_t* Wr, const int32_t* Wi) {
  const int n = 1 << r;
  int32_t* xr = allocInts(size_t(n));
  int32_t* xi = allocInts(size_t(n));
  int32_t* yr = allocInts(size_t(n));
  int32_t* yi = allocInts(size_t(n));
  if (!xr || !xi || !yr || !yi) {
    GR_FREE(xr);
    GR_FREE(xi);
    GR_FREE(yr);
    GR_FREE(yi);
    return false;
  }
  GR_MEMORYCOPY(xr, Real1, size_t(n) * sizeof(int32_t));
  GR_MEMORYCOPY(xi, Imag1, size_t(n) * sizeof(int32_t));
  for (int k = 0; k < r; ++k) {
    const int block = 1 << (r - k), half = block / 2;
    for (int p = 0; p < n; p += block) {
      for (int i = 0; i < half; ++i) {
        const int32_t ar = xr[p + i], ai = xi[p + i];
        const int32_t br = xr[p + i + half], bi = xi[p + i + half];
        yr[p + i] = add32(ar, br);
        yi[p + i] = add32(ai, bi);
        const int32_t dr = sub32(ar, br), di = sub32(ai, bi);
        const int32_t wr = Wr[i << k], wi = Wi[i << k];
        yr[p + i + half] = sub32(mul32(wr, dr), mul32(wi, di)) / 256;
        yi[p + i + half] = add32(mul32(wi, dr), mul32(wr, di)) / 256;
      }
    }
    std::swap(xr, yr);
    std::swap(xi, yi);
  }
  for (int j = 0; j < n; ++j) {
    const uint32_t s = bitReverse(uint32_t(j), r);
    Real2[j] = xr[s];
    Imag2[j] = xi[s];
  }
  GR_FREE(xr);
  GR_FREE(xi);
  GR_FREE(yr);
  GR_FREE(yi);
  return true;
}

using FftFunction = bool (*)(const int32_t*, const int32_t*, int32_t*, int32_t*, int32_t);

// The two-dimensional spectrum of an N x N plane made of the image's first
// `height` rows and `width` columns (rows `stride` bytes apart, zero
// elsewhere) turned upside down, widened to x 256: every row transformed,
// the result transposed, every row transformed again.  On success re and im
// (N x N each, the caller's) hold F[u][v] at u N + v, u the horizontal and v
// the vertical frequency.
bool spectrum(const uint8_t* px, int stride, int width, int height, int n, int r, FftFunction fft,
              int32_t* re, int32_t* im) {
  GR_MEMSET(re, 0, size_t(n) * n * sizeof(int32_t));
  GR_MEMSET(im, 0, size_t(n) * n * sizeof(int32_t));
  for (int row = 0; row < height; ++row) {
    int32_t* t = re + size_t(n - 1 - row) * n;
    for (int c = 0; c < width; ++c) t[c] = int32_t(px[size_t(row) * stride + c]) * 256;
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 0; k < n; ++k)
      if (!fft(re + size_t(k) * n, im + size_t(k) * n, re + size_t(k) * n, im + size_t(k) * n, r))
        return false;
    if (pass == 0) {
      for (int a = 0; a < n; ++a)
        for (int b = a + 1; b < n; ++b) {
          std::swap(re[size_t(a) * n + b], re[size_t(b) * n + a]);
          std::swap(im[size_t(a) * n + b], im[size_t(b) * n + a]);
        }
    }
  }
  return true;
}

// Squared magnitude in 64 bits; the sum of two squares of int32 values fits
// unsigned 64 bits.
uint64_t power(int32_t re, int32_t im) {
  return uint64_t(int64_t(re) * re) + uint64_t(int64_t(im) * im);
}

// The finger-down measure of an n x n window: the amplitude plane, its range
// and the mean of the normalised values over the cells `inside` selects.
template <typename Inside>
bool fingerDown(const gIpImage* src, uint8_t width, int n, int r, FftFunction fft, bool keepPlane,
                Inside inside, int32_t* nAmp) {
  if (nAmp) *nAmp = 0;
  if (!src || !src->data || !nAmp) return false;
  if (width < n || int64_t(width) * (n - 1) + n > src->dataSize) return false;
  int32_t* re = allocInts(size_t(n) * n);
  int32_t* im = allocInts(size_t(n) * n);
  auto* amp = static_cast<int64_t*>(GR_MALLOC(size_t(n) * n * sizeof(int64_t)));
  int32_t* norm = keepPlane ? allocInts(size_t(n) * n) : nullptr;
  bool ok = re && im && amp && (norm || !keepPlane) &&
            spectrum(src->data, width, n, n, n, r, fft, re, im);
  if (ok) {
    const int h = n / 2;
    for (int u = 0; u < n; ++u)
      for (int v = 0; v < n; ++v) {
        const int row = (h - 1 - v + n) % n, col = (u + h) % n;
        const uint64_t p = power(re[size_t(u) * n + v], im[size_t(u) * n + v]);
        amp[size_t(row) * n + col] = CorSqrt(int64_t(p));
      }
    int64_t mx = 0, mn = 10000000000000000LL;
    for (int i = 0; i < n * n; ++i) {
      if (amp[i] > mx) mx = amp[i];
      if (amp[i] < mn) mn = amp[i];
    }
    // A uniform plane carries no spectrum energy at all: 0, never a finger.
    if (mx != mn) {
      int32_t sum = 0, count = 0;
      for (int row = 0; row < n; ++row)
        for (int col = 0; col < n; ++col) {
          const int64_t v = (amp[size_t(row) * n + col] - mn) * 255000 / (mx - mn);
          if (norm) norm[size_t(row) * n + col] = int32_t(v);
          if (!inside(row - (h - 1), col - h)) continue;
          sum += int32_t(v);
          ++count;
        }
      *nAmp = count ? sum / count : 0;
    }
  }
  GR_FREE(re);
  GR_FREE(im);
  GR_FREE(amp);
  GR_FREE(norm);
  return ok;
}

}  // namespace

bool FFT(const int32_t* Real1, const int32_t* Imag1, int32_t* Real2, int32_t* Imag2, int32_t r) {
  if (r != 7 || !Real1 || !Imag1 || !Real2 || !Imag2) return false;
  return transform(Real1, Imag1, Real2, Imag2, 7, kFftWr128, kFftWi128);
}

bool FFT_64(const int32_t* Real1, const int32_t* Imag1, int32_t* Real2, int32_t* Imag2,
            int32_t r) {
  if (r != 6 || !Real1 || !Imag1 || !Real2 || !Imag2) return false;
  return transform(Real1, Imag1, Real2, Imag2, 6, kFftWr64, kFftWi64);
}

bool FFT_32(const int32_t* Real1, const int32_t* Imag1, int32_t* Real2, int32_t* Imag2,
            int32_t r) {
  if (r != 5 || !Real1 || !Imag1 || !Real2 || !Imag2) return false;
  return transform(Real1, Imag1, Real2, Imag2, 5, kFftWr32, kFftWi32);
}

bool Amplitude(const gIpImage* _src, int32_t* s32Ratio, int32_t* s32Amplitude,
               int32_t* s32TotalAmp) {
  if (!_src) {
    if (s32Ratio) *s32Ratio = 0;
    if (s32Amplitude) *s32Amplitude = 0;
    return false;
  }
  return FOURIER(_src, uint8_t(_src->cols), uint8_t(_src->rows), s32Ratio, s32Amplitude,
                 s32TotalAmp);
}

bool FOURIER(const gIpImage* _src, uint8_t Width, uint8_t Height, int32_t* s32Ratio,
             int32_t* s32Amplitude, int32_t* s32TotalAmp) {
  (void)s32TotalAmp;
  if (!s32Ratio || !s32Amplitude) return false;
  *s32Ratio = 0;
  *s32Amplitude = 0;
  if (!_src || !_src->data || Width > 128 || Height > 128 ||
      int64_t(Width) * Height > _src->dataSize)
    return false;
  constexpr int n = 128;
  int32_t* re = allocInts(n * n);
  int32_t* im = allocInts(n * n);
  int32_t* amp = allocInts(n * n);
  const bool ok = re && im && amp && spectrum(_src->data, Width, Width, Height, n, 7, FFT, re, im);
  if (ok) {
    for (int u = 0; u < n; ++u)
      for (int v = 0; v < n; ++v) {
        const int row = (63 - v + n) % n, col = (u + 64) % n;
        const uint64_t p = power(re[u * n + v], im[u * n + v]);
        amp[row * n + col] = int32_t(bitVeri(uint32_t(p >> 16)) >> 8);
      }
    auto S = [&](int row, int col) { return amp[row * n + col]; };
    int32_t sumA = 0, sumB = 0, sumC = 0;
    for (int i = 0; i < n; ++i) {
      if (i >= 40 && i <= 87) continue;
      sumA += S(i, 64) + S(i, 65) + S(i, 66);
      sumB += S(63, i) + S(64, i) + S(65, i);
    }
    for (int row = 57; row <= 71; ++row)
      for (int col = 58; col <= 72; ++col)
        if (row != 64 && col != 65) sumC += S(row, col);
    *s32Amplitude = sumA + sumB;
    *s32Ratio = sumC;
  }
  GR_FREE(re);
  GR_FREE(im);
  GR_FREE(amp);
  return ok;
}

bool isFingerDownAmplitude_64(const gIpImage* _src, int32_t* nAmp) {
  if (!_src) {
    if (nAmp) *nAmp = 0;
    return false;
  }
  return isFingerDownFOURIER_64(_src, uint8_t(_src->cols), uint8_t(_src->rows), nAmp);
}

bool isFingerDownAmplitude_32(const gIpImage* _src, int32_t* nAmp) {
  if (!_src) {
    if (nAmp) *nAmp = 0;
    return false;
  }
  return isFingerDownFOURIER_32(_src, uint8_t(_src->cols), uint8_t(_src->rows), nAmp);
}

bool isFingerDownFOURIER_64(const gIpImage* _src, uint8_t Width, uint8_t Height, int32_t* nAmp) {
  (void)Height;
  // The disk of radius 14 around the zero frequency without its cross: 556
  // cells.
  auto inside = [](int dr, int dc) { return dr != 0 && dc != 0 && dr * dr + dc * dc <= 196; };
  return fingerDown(_src, Width, 64, 6, FFT_64, false, inside, nAmp);
}

bool isFingerDownFOURIER_32(const gIpImage* _src, uint8_t Width, uint8_t Height, int32_t* nAmp) {
  (void)Height;
  // The ring of radii 3 to 8 around the zero frequency without its cross:
  // 148 cells.
  auto inside = [](int dr, int dc) {
    const int d = dr * dr + dc * dc;
    return dr != 0 && dc != 0 && d >= 9 && d <= 64;
  };
  return fingerDown(_src, Width, 32, 5, FFT_32, true, inside, nAmp);
}
