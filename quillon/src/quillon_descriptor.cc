/*
 * Computes keypoint orientations and binary descriptors from integer gradients of an image level.
 * Both window scans take gradients through planes that the caller supplies as a cache, so
 * overlapping windows can reuse them. The orientation scan yields a smoothed circular histogram
 * whose peaks become angles. The descriptor scan turns its window by keypoint->ori, which must be
 * set by then, and spreads magnitudes over 4 x 4 cells of 8 directions. That histogram is clipped
 * and reduced to bits with a matrix that GenerateHPM has to fill beforehand. Angles count 25736
 * units per turn.
 */
#include "quillon_descriptor.h"

#include <string.h>

#include "quillon_math.h"
#include "quillon_sort.h"
#include "quillon_wrap.h"

namespace {

constexpr int32_t kFullTurn = 25736;
constexpr int32_t kHalfTurn = 12868;

// The Gaussian weights of a window depend on i^2 + j^2 only (for the
// descriptor too: its rotated cell coordinates satisfy c^2 + r^2 = (cos_t^2 +
// sin_t^2)(i^2 + j^2) exactly in integers), so one value per i^2 + j^2 is
// kept for one call, in a dense table that covers every window the
// detector's scales make (radius up to 29).  A wider window computes the
// rest directly: the values are the same either way.
constexpr int32_t kWeightSide = 48;

struct WeightCache {
  int32_t value[2 * kWeightSide * kWeightSide];
  bool known[2 * kWeightSide * kWeightSide];
  WeightCache() { memset(known, 0, sizeof known); }
  template <typename F>
  int32_t get(int32_t i, int32_t j, F compute) {
    const int32_t a = i < 0 ? -i : i, b = j < 0 ? -j : j;
    if (a >= kWeightSide || b >= kWeightSide) return compute();
    // With a and b at most 47, r is at most 4418, inside the 4608 entries.
    const int32_t r = a * a + b * b;
    if (!known[r]) {
      value[r] = compute();
      known[r] = true;
    }
    return value[r];
  }
};

// The gradient of (u, v) of the level, from the cache when it is known there.
void CachedGradient(const gIpImage* level, int32_t u, int32_t v, gIpImage* gradMask,
                    gIpImage* gradOri, gIpImage* gradAmp, int32_t* m, int16_t* theta) {
  // The three planes are indexed with the level's width, and a set mask byte is believed for
  // whatever level is passed. They must therefore cover the level, and the mask must be cleared
  // before they serve another one.
  const int64_t at = int64_t(v) * level->cols + u;
  uint8_t* mask = gradMask->data + at;
  int32_t* amp = reinterpret_cast<int32_t*>(gradAmp->data) + at;
  int16_t* ori = reinterpret_cast<int16_t*>(gradOri->data) + at;
  if (!*mask) {
    GainGradOri(level, u, v, amp, ori);
    *mask = 1;
  }
  *m = *amp;
  *theta = *ori;
}

int32_t LevelAt(const gIpImage* level, int32_t x, int32_t y) {
  return reinterpret_cast<const int32_t*>(level->data)[int64_t(y) * level->cols + x];
}

// Integer rounding of a Q16 value, halves away from zero.
int32_t RoundQ16(int64_t v) {
  const int64_t a = v < 0 ? -v : v;
  const int64_t r = (a + 32768) >> 16;
  return int32_t(v < 0 ? -r : r);
}

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

void GainGradOri(const gIpImage* level, int32_t x, int32_t y, int32_t* magnitude,
                 int16_t* orientation) {
  // Reads the four direct neighbours without a bounds check, so x must lie in 1..cols - 2 and y in
  // 1..rows - 2; the window limits of both scans ensure this.
  int32_t gx = qwrap::sub32(LevelAt(level, x + 1, y), LevelAt(level, x - 1, y));
  int32_t gy = qwrap::sub32(LevelAt(level, x, y + 1), LevelAt(level, x, y - 1));
  // The clamp to 20 signed bits lets the product with 4096 just fit into 32 bits: -524288 x 4096
  // is exactly INT32_MIN.
  gx = Clamp(gx, -524288, 524287) * 4096;
  gy = Clamp(gy, -524288, 524287) * 4096;
  *orientation = CorAtan2(&gy, &gx);
  // CorAtan2 received gx by address and the magnitude is read from it afterwards, so this must
  // follow the call.
  int32_t m = gx >> 12;
  if (m > 262143) m = 262143;
  *magnitude = m;
}

uint32_t GainOriHistSmasher(const gIpImage* level, int32_t x, int32_t y, int32_t sclOctv,
                            gIpImage* gradMask, gIpImage* gradOri, gIpImage* gradAmp,
                            uint32_t* g_oriHist) {
  const int64_t sigma = sclOctv;
  const int64_t sigma1 = (sigma * 6) >> 2;
  // sclOctv is used as a Q16 number: the radius is 4.5 times it, the Gaussian's sigma 1.5 times.
  // For 131072 (2.0) the radius is 9 and sigma1 is 196608 (3.0).
  const int32_t radius = RoundQ16((sigma * 18) >> 2);
  const int32_t i0 = radius > x - 1 ? 1 - x : -radius;
  const int32_t i1 = radius < level->cols - x - 2 ? radius : level->cols - x - 2;
  const int32_t j0 = radius > y - 1 ? 1 - y : -radius;
  const int32_t j1 = radius < level->rows - y - 2 ? radius : level->rows - y - 2;
  const int64_t denom = 2 * sigma1 * sigma1;

  uint32_t raw[kOriHistBins] = {};
  WeightCache cache;
  for (int32_t j = j0; j <= j1; ++j) {
    for (int32_t i = i0; i <= i1; ++i) {
      int32_t m;
      int16_t theta;
      CachedGradient(level, x + i, y + j, gradMask, gradOri, gradAmp, &m, &theta);
      const int32_t weight = cache.get(i, j, [&] {
        if (denom == 0) return int32_t(0);
        // The exponent -(i^2 + j^2) / (2 sigma1^2) in Q16. With sigma1 = 196608 and a squared
        // distance of 9 it is -32768, which is -0.5.
        const int64_t e = qwrap::mul64(-int64_t(i * i + j * j), int64_t(1) << 48) / denom;
        return int32_t(exp_vrn(e < INT32_MIN ? INT32_MIN : int32_t(e)) >> 3);
      });
      // 476116 is 18.5 turns' worth of units, so the bin is 18 minus the angle in tenths of 90
      // degrees' ninths, rounded: theta 0 gives 18, and 6434, a quarter turn, gives 9. Bins run
      // against theta.
      int32_t bin = (476116 - 36 * int32_t(theta)) / kFullTurn;
      // An angle of -pi lands on 36, which is bin 0.
      while (bin >= kOriHistBins) bin -= kOriHistBins;
      while (bin < 0) bin += kOriHistBins;
      raw[bin] += uint32_t((uint64_t(uint32_t(m)) * uint32_t(weight)) >> 8);
    }
  }

  uint32_t best = 0;
  for (int32_t b = 0; b < kOriHistBins; ++b) {
    auto at = [&](int32_t k) { return raw[(k + kOriHistBins) % kOriHistBins]; };
    // Circular smoothing with weights 1, 4, 6, 4, 1 over 16. It reads raw and writes g_oriHist, so
    // smoothed bins never feed their neighbours.
    const uint32_t v = (at(b - 2) + at(b + 2) + 4u * (at(b - 1) + at(b + 1)) + 6u * at(b)) >> 4;
    g_oriHist[b] = v;
    if (v > best) best = v;
  }
  return best;
}

int32_t OrientationPeaks(const uint32_t* hist, uint32_t top, int16_t* ori) {
  // 52429 / 65536 is 0.8, so a peak needs about 80 percent of the top: 1000 gives 800.
  const int64_t threshold = (int64_t(top) * 52429 + 32768) >> 16;
  int32_t n = 0;
  for (int32_t b = 0; b < kOriHistBins; ++b) {
    const int64_t c = hist[b];
    const int64_t l = hist[(b + kOriHistBins - 1) % kOriHistBins];
    const int64_t r = hist[(b + 1) % kOriHistBins];
    // Strict comparison means two equal neighbouring bins yield no peak. It also keeps curv below
    // zero, so the division is defined, and limits the results to half the bins, which ori must
    // have room for.
    if (!(c > l && c > r && c >= threshold)) continue;
    const int64_t curv = l - 2 * c + r;  // negative at a strict peak
    // The vertex of the parabola through the three bins, in 1/512 bin. For b = 10 and l, c, r =
    // 60, 100, 80, curv is -60 and q is 5120 + 84 = 5204, shifted towards the larger neighbour.
    int16_t q = int16_t(512 * b + (512 * (l - r) - curv) / (2 * curv));
    if (q < 0)
      q = int16_t(q + 18432);
    else if (q >= 18432)
      q = int16_t(q - 18432);
    ori[n++] = int16_t(int32_t(q) * kFullTurn / 18432 - kHalfTurn);
  }
  return n;
}

void EnterHistogramInterp(uint32_t* g_hist, int32_t xbin, int32_t ybin, int32_t obin, int64_t v) {
  // Positions have 13 fraction bits, and the shift rounds down: 12288 shares equally between rows
  // 1 and 2, while -4096 gives row -1, whose share is dropped, and row 0.
  const int32_t r0 = ybin >> 13, dr = ybin & 8191;
  const int32_t c0 = xbin >> 13, dc = xbin & 8191;
  const int32_t o0 = obin >> 12, dor = obin - 4096 * o0;
  const int32_t oa = o0 & 7, ob = (o0 + 1) & 7;
  const int64_t v1 = qwrap::mul64(dor, v) >> 12;
  for (int32_t rr = 0; rr < 2; ++rr) {
    const int32_t r = r0 + rr;
    if (r < 0 || r > 3) continue;
    const int64_t wr = rr ? dr : 8192 - dr;
    for (int32_t cc = 0; cc < 2; ++cc) {
      const int32_t c = c0 + cc;
      if (c < 0 || c > 3) continue;
      const int64_t wc = cc ? dc : 8192 - dc;
      const int64_t w = wr * wc;
      uint32_t* cell = g_hist + r * 32 + c * 8;
      // The direction share v1 goes to the next bin and the rest to this one. The bins wrap at 8,
      // whereas cells outside the grid are skipped.
      cell[oa] += uint32_t(qwrap::sub64(qwrap::mul64(w, v), qwrap::mul64(w, v1)) >> 32);
      cell[ob] += uint32_t(qwrap::mul64(w, v1) >> 32);
    }
  }
}

void GainDescriptorHistSmasher(const gIpImage* level, int32_t x, int32_t y, int32_t sclOctv,
                               int32_t ori, gIpImage* gradMask, gIpImage* gradOri,
                               gIpImage* gradAmp, uint32_t* g_hist) {
  const int64_t w = 3 * int64_t(sclOctv);
  if (w <= 0) return;
  // 231702 / 65536 is 2.5 times the square root of 2, so the radius reaches the corner of a
  // rotated square of 2.5 cells each way. For sclOctv 65536, t is 695106 and the radius 11.
  const int64_t t = (w * 231702) >> 16;
  const int32_t radius = int32_t((t >> 16) + ((t >> 15) & 1));
  const int32_t i0 = radius > x - 1 ? 1 - x : -radius;
  const int32_t i1 = radius < level->cols - x - 2 ? radius : level->cols - x - 2;
  const int32_t j0 = radius > y - 1 ? 1 - y : -radius;
  const int32_t j1 = radius < level->rows - y - 2 ? radius : level->rows - y - 2;
  const int64_t k = (int64_t(1) << 36) / w;
  int32_t sn, cs;
  CorSinCos(ori, &sn, &cs);
  const int64_t cos_t = (k * cs) / (int64_t(1) << 21);
  const int64_t sin_t = (k * sn) / (int64_t(1) << 21);

  WeightCache cache;
  for (int32_t j = j0; j <= j1; ++j) {
    for (int32_t i = i0; i <= i1; ++i) {
      const int64_t c_rot = cos_t * i - sin_t * j;
      const int64_t r_rot = sin_t * i + cos_t * j;
      if (c_rot <= -20480 || c_rot >= 20480 || r_rot <= -20480 || r_rot >= 20480) continue;
      int32_t m;
      int16_t g;
      CachedGradient(level, x + i, y + j, gradMask, gradOri, gradAmp, &m, &g);
      const int32_t weight = cache.get(i, j, [&] {
        return int32_t(exp_vrn(int32_t(-((c_rot * c_rot + r_rot * r_rot) >> 13))) >> 3);
      });
      // OrientationPeaks returns the negated gradient angle, so a gradient along the keypoint's
      // own direction gives rel = 12868, obin 16384 and direction bin 4, however the image is
      // turned.
      int32_t rel = kHalfTurn - g - ori;
      while (rel < 0) rel += kFullTurn;
      while (rel >= kFullTurn) rel -= kFullTurn;
      const int32_t obin = int32_t((int64_t(rel) * 83443) >> 16);
      // Adding 12288, or 1.5 cells, puts the keypoint between cells 1 and 2. After the 20480 limit
      // the positions stay within -8191..32767.
      EnterHistogramInterp(g_hist, int32_t(c_rot + 12288), int32_t(r_rot + 12288), obin,
                           int64_t(m) * weight);
    }
  }
}

uint32_t NormalizeDescriptor(const uint32_t* vector) {
  uint64_t sum = 0;
  for (int32_t k = 0; k < kDescriptorLength; ++k) sum += uint64_t(vector[k]) * vector[k];
  return bitVeri_long(sum);
}

void GenerateHPM(gIpImage* matrix) {
  int32_t* h = reinterpret_cast<int32_t*>(matrix->data);
  const int32_t n0 = kDescriptorLength;
  h[0] = h[1] = h[n0] = 1;
  h[n0 + 1] = -1;
  // Each round copies the finished n x n corner to its right, below, and negated to the diagonal,
  // doubling the size. This needs kDescriptorLength to be a power of two and a matrix of that many
  // int32_t squared.
  for (int32_t n = 2; n < n0; n *= 2) {
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t j = 0; j < n; ++j) {
        const int32_t v = h[i * n0 + j];
        h[i * n0 + n + j] = v;
        h[(n + i) * n0 + j] = v;
        h[(n + i) * n0 + n + j] = -v;
      }
    }
  }
}

void quillonCast(gCruxPoint* keypoint, const uint32_t* vector, const gIpImage* matrix) {
  // Clears the whole descriptor, so quillonCast must run before quillonMeBi, which only sets bits.
  memset(keypoint->quillonCast_des, 0, sizeof keypoint->quillonCast_des);
  const int32_t* h = reinterpret_cast<const int32_t*>(matrix->data);
  // Row 0 of the matrix is all ones and would merely sum the vector, so it is skipped and bit 0
  // stays clear.
  for (int32_t m = 1; m < kDescriptorLength; ++m) {
    int32_t s = 0;
    for (int32_t n = 0; n < kDescriptorLength; ++n)
      s = qwrap::add32(s, qwrap::mul32(h[m * kDescriptorLength + n], int32_t(vector[n])));
    if (s > 0) keypoint->quillonCast_des[m >> 5] |= int32_t(1u << (m & 31));
  }
}

void quillonMeBi(gCruxPoint* keypoint, const uint32_t* vector) {
  uint32_t sorted[kDescriptorLength];
  memcpy(sorted, vector, sizeof sorted);
  quillonsortU32bitArrayQuick(sorted, kDescriptorLength);
  const uint32_t t = sorted[64];
  for (int32_t b = 0; b < 64; ++b) {
    // Only odd entries are compared with the threshold taken from the sorted copy; entry 7 sets
    // bit 131, which is bit 3 of word 4.
    if (vector[2 * b + 1] > t) {
      const int32_t m = 128 + b;
      keypoint->quillonCast_des[m >> 5] |= int32_t(1u << (m & 31));
    }
  }
}

void HistogramToDescriptor(gCruxPoint* keypoint, const gIpImage* HadamardProjectMatrix,
                           uint32_t* g_hist) {
  const uint32_t n = NormalizeDescriptor(g_hist);
  // 13107 / 65536 is about 0.2, so no entry exceeds a fifth of n: n = 1000 gives a cap of 199.
  // Both bit steps then read the clipped and converted g_hist, which is changed in place.
  const uint32_t cap = uint32_t((uint64_t(n) * 13107) >> 16);
  for (int32_t k = 0; k < kDescriptorLength; ++k) {
    if (g_hist[k] > cap) g_hist[k] = cap;
    g_hist[k] = bitVeri(g_hist[k]);
  }
  quillonCast(keypoint, g_hist, HadamardProjectMatrix);
  quillonMeBi(keypoint, g_hist);
}

void GainDescriptorSmasher(gCruxPoint* keypoint, const gIpImage* level, int32_t x, int32_t y,
                           int32_t sclOctv, gIpImage* gradMask, gIpImage* gradOri,
                           gIpImage* gradAmp, const gIpImage* HadamardProjectMatrix) {
  uint32_t g_hist[kDescriptorLength] = {};
  GainDescriptorHistSmasher(level, x, y, sclOctv, keypoint->ori, gradMask, gradOri, gradAmp,
                            g_hist);
  HistogramToDescriptor(keypoint, HadamardProjectMatrix, g_hist);
}
