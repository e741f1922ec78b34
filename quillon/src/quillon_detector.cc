/*
 * Finds keypoints in an 8-bit capture and writes them, with orientation and descriptor, into the
 * caller's array. Harris drives the run: the capture is doubled and smoothed, smoothed three more
 * times in place, then halved back to capture size as G0, from which G1 to G5 follow one from
 * another. GainLocalExtrema looks for extrema in the differences of neighbouring G planes, refines
 * each hit with a quadratic fit, and takes orientations and descriptors from the sharpened planes
 * of GenerateLOGPyramid. Work planes are released on success and failure alike by the function
 * that allocated them, except the base, which CreateInitSmoothLevel hands to its caller.
 */
#include "quillon_detector.h"

#include <string.h>

#include <initializer_list>

#include "quillon_convert.h"
#include "quillon_filter.h"
#include "quillon_heap.h"
#include "quillon_math.h"
#include "quillon_wrap.h"

namespace {

// Keeps the neighbours of a candidate inside the plane and leaves refinement room to move it. A
// plane of 13 rows still gives one scan line, y = 6.
constexpr int32_t kScanBorder = 6;
// In units of 1/256 grey level, so about 1.28 levels.
constexpr int32_t kExtremumThreshold = 328;
// Compared with a response scaled by 32768: the refined difference must reach 655, about 2.56 grey
// levels.
constexpr int64_t kContrastThreshold = int64_t(655) * 32768;
constexpr int32_t kRefineSteps = 5;
constexpr int32_t kSigma0 = 78643;  // 1.2 in Q16
constexpr int32_t kTooLarge = 268435455;

// Rows are packed without padding and nothing checks the range, so callers must keep x and y
// inside the plane.
uint16_t Pix16(const gIpImage* p, int32_t x, int32_t y) {
  return reinterpret_cast<const uint16_t*>(p->data)[int64_t(y) * p->cols + x];
}

// D_s = G(s+1) - G(s) at (x, y), full width.
int32_t Dog(gIpImage** g, int32_t s, int32_t x, int32_t y) {
  return int32_t(Pix16(g[s + 1], x, y)) - int32_t(Pix16(g[s], x, y));
}

int32_t Abs32(int32_t v) { return v < 0 ? -v : v; }

// X / 4096 to the nearest integer, halves away from zero.
int32_t RoundQ12(int32_t v) {
  // 2047 gives 0, 2048 gives 1 and -2048 gives -1, so an offset within the refinement's limit of
  // 2047 is one that asks for no further move.
  const int32_t a = Abs32(v);
  const int32_t r = (a >> 12) + ((a >> 11) & 1);
  return v < 0 ? -r : r;
}

void FreePlanes(gIpImage** planes, int32_t n) {
  for (int32_t k = 0; k < n; ++k) IpImageFree(&planes[k]);
}

}  // namespace

gIpImage* CreateInitSmoothLevel(const gIpImage* image) {
  gIpImage* gray = mallocMatData(image->cols, image->rows, 2);
  gIpImage* up = mallocMatData(2 * image->cols, 2 * image->rows, 2);
  gIpImage* base = mallocMatData(2 * image->cols, 2 * image->rows, 2);
  bool ok = gray && up && base;
  if (ok) {
    imToGray(image, gray);
    RescaleUp(gray, up);
    ok = quillonGB(up, base, cvSize(-1, -1), 0);
  }
  IpImageFree(&gray);
  IpImageFree(&up);
  // The return below relies on this call leaving base null.
  if (!ok) IpImageFree(&base);
  return base;
}

void RescaleUp(const gIpImage* src, gIpImage* dst) {
  if (src->rows < 2 || src->cols < 2 || dst->rows < 1 || dst->cols < 1) return;
  const int32_t ry = (4 * src->rows) / dst->rows;
  const int32_t rx = (4 * src->cols) / dst->cols;
  const uint16_t* s = reinterpret_cast<const uint16_t*>(src->data);
  uint16_t* d = reinterpret_cast<uint16_t*>(dst->data);
  auto pick = [](int32_t r, int32_t k, int32_t n, int32_t* p0, int32_t* f) {
    // Position of the centre of output pixel k in eighths of a source pixel. When doubling, r is 2
    // and e = 4k - 2: k = 1 gives 2, a quarter of the way from pixel 0 to pixel 1, and k = 3 gives
    // 10, a quarter past pixel 1.
    const int32_t e = r * (2 * k + 1) - 4;
    if (e < 0) {
      *p0 = 0;
      *f = 0;
    } else {
      *p0 = e >> 3;
      *f = e & 7;
    }
    // The interpolation reads p0 + 1 as well, so the last pixel is expressed as full weight on the
    // right neighbour of n - 2. With n = 4, k = 7 gives e = 26, p0 = 3, which becomes p0 = 2, f =
    // 8.
    if (*p0 >= n - 1) {
      *p0 = n - 2;
      *f = 8;
    }
  };
  for (int32_t i = 0; i < dst->rows; ++i) {
    int32_t y0, fy;
    pick(ry, i, src->rows, &y0, &fy);
    const uint16_t* r0 = s + int64_t(y0) * src->cols;
    const uint16_t* r1 = r0 + src->cols;
    for (int32_t j = 0; j < dst->cols; ++j) {
      int32_t x0, fx;
      pick(rx, j, src->cols, &x0, &fx);
      const int32_t left = (8 - fy) * r0[x0] + fy * r1[x0];
      const int32_t right = (8 - fy) * r0[x0 + 1] + fy * r1[x0 + 1];
      // The row and column weights multiply to a total of 64; adding 32 rounds to nearest.
      d[int64_t(i) * dst->cols + j] = uint16_t(((8 - fx) * left + fx * right + 32) >> 6);
    }
  }
}

void RescaleDown(const gIpImage* src, gIpImage* dst) {
  if (src->rows < 2 || src->cols < 2) return;
  const uint16_t* s = reinterpret_cast<const uint16_t*>(src->data);
  uint16_t* d = reinterpret_cast<uint16_t*>(dst->data);
  for (int32_t i = 0; i < dst->rows && 2 * i < src->rows; ++i)
    for (int32_t j = 0; j < dst->cols && 2 * j < src->cols; ++j)
      d[int64_t(i) * dst->cols + j] = s[int64_t(2 * i) * src->cols + 2 * j];
}

bool GaussianSmooth(gIpImage* src, gIpImage* dst, int32_t k) {
  return quillonGB(src, dst, cvSize(-1, -1), k);
}

bool GenerateGaussianPyramidSmasher(gIpImage* base) {
  for (int32_t k = 1; k <= 3; ++k)
    if (!GaussianSmooth(base, base, k)) return false;
  return true;
}

bool GenerateGaussianPyramid(const gIpImage* base, gIpImage** gauss_pyr) {
  SetMatDataSize(gauss_pyr[0], base->cols / 2, base->rows / 2, base->dataType);
  RescaleDown(base, gauss_pyr[0]);
  // Each level is smoothed from the one before it, so they must be built in rising order.
  for (int32_t k = 1; k < kPyramidLevels; ++k) {
    gIpImage* prev = gauss_pyr[k - 1];
    SetMatDataSize(gauss_pyr[k], prev->cols, prev->rows, prev->dataType);
    if (!GaussianSmooth(prev, gauss_pyr[k], k)) return false;
  }
  return true;
}

void GenerateLOGPyramid(gIpImage** gauss_pyr, gIpImage** gauss_pyr2) {
  for (int32_t k = kPyramidLevels - 1; k >= 0; --k) {
    const gIpImage* g = gauss_pyr[k];
    gIpImage* l = gauss_pyr2[k];
    SetMatDataSize(l, g->cols, g->rows, 4);
    const uint16_t* cur = reinterpret_cast<const uint16_t*>(g->data);
    int32_t* out = reinterpret_cast<int32_t*>(l->data);
    const int64_t n = int64_t(g->cols) * g->rows;
    if (k == 0) {
      for (int64_t p = 0; p < n; ++p) out[p] = cur[p];
    } else {
      const uint16_t* below = reinterpret_cast<const uint16_t*>(gauss_pyr[k - 1]->data);
      // Equals below + 9 * (below - cur), which exaggerates the detail the last smoothing removed:
      // 100 and 90 give 190. Results can be negative or exceed 16 bits, hence the 32-bit planes.
      for (int64_t p = 0; p < n; ++p) out[p] = 10 * int32_t(below[p]) - 9 * int32_t(cur[p]);
    }
  }
}

// Reads G(s - 1) to G(s + 2), so s must lie in 1..3 with six levels, and (x, y) must have a
// neighbour on every side.
bool JudgeIsLocalExtremum(gIpImage** gauss_pyr, int32_t x, int32_t y, int32_t s, int32_t t) {
  const int16_t v = int16_t(Dog(gauss_pyr, s, x, y));
  if (Abs32(v) <= t) return false;
  for (int32_t ds = -1; ds <= 1; ++ds) {
    for (int32_t dy = -1; dy <= 1; ++dy) {
      for (int32_t dx = -1; dx <= 1; ++dx) {
        if (ds == 0 && dy == 0 && dx == 0) continue;
        const int32_t n = Dog(gauss_pyr, s + ds, x + dx, y + dy);
        // Only a strictly larger (or smaller) neighbour rejects the point. Equal neighbours pass,
        // so a flat top can yield several candidates.
        if (v > 0 ? v < n : v > n) return false;
      }
    }
  }
  return true;
}

bool GainHessian(gIpImage** gauss_pyr, int32_t x, int32_t y, int32_t s, int16_t* H, int16_t* dD,
                 int32_t* v2) {
  auto D = [&](int32_t xx, int32_t yy) { return Dog(gauss_pyr, s, xx, yy); };
  auto Dp = [&](int32_t xx, int32_t yy) { return Dog(gauss_pyr, s + 1, xx, yy); };
  auto Dm = [&](int32_t xx, int32_t yy) { return Dog(gauss_pyr, s - 1, xx, yy); };
  const int32_t c = D(x, y);
  const int32_t dx = 2 * (D(x + 1, y) - D(x - 1, y));
  const int32_t dy = 2 * (D(x, y + 1) - D(x, y - 1));
  const int32_t ds = 2 * (Dp(x, y) - Dm(x, y));
  const int32_t hxx = 4 * (D(x + 1, y) + D(x - 1, y) - 2 * c);
  const int32_t hyy = 4 * (D(x, y + 1) + D(x, y - 1) - 2 * c);
  const int32_t hss = 4 * (Dp(x, y) + Dm(x, y) - 2 * c);
  // The central difference of a mixed derivative already divides by 4, so at four times its value
  // no factor remains.
  const int32_t hxy = D(x + 1, y + 1) + D(x - 1, y - 1) - D(x - 1, y + 1) - D(x + 1, y - 1);
  const int32_t hys = Dp(x, y + 1) - Dp(x, y - 1) - Dm(x, y + 1) + Dm(x, y - 1);
  const int32_t hxs = Dp(x + 1, y) - Dp(x - 1, y) - Dm(x + 1, y) + Dm(x - 1, y);
  for (int32_t v : {dx, dy, ds, hxx, hyy, hss})
    if (Abs32(v) > 32767) return false;
  // The tighter limit on the mixed terms is what GainXOffShift needs for its 32-bit cofactors.
  for (int32_t v : {hxy, hys, hxs})
    if (Abs32(v) > 8191) return false;
  *v2 = 2 * c;
  H[0] = int16_t(hxx);
  H[1] = int16_t(hyy);
  H[2] = int16_t(hss);
  H[3] = int16_t(hxy);
  H[4] = int16_t(hys);
  H[5] = int16_t(hxs);
  dD[0] = int16_t(dx);
  dD[1] = int16_t(dy);
  dD[2] = int16_t(ds);
  return true;
}

int32_t Gainbnum(int64_t v) {
  // Negating as unsigned keeps the smallest int64 value well defined. For v = -5 the magnitude has
  // 3 bits and the result is 4.
  uint64_t a = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
  int32_t bits = 0;
  while (a) {
    ++bits;
    a >>= 1;
  }
  return 1 + bits;
}

bool GainXOffShift(const int16_t* H, const int16_t* dD, int32_t* X) {
  const int32_t hxx = H[0], hyy = H[1], hss = H[2], hxy = H[3], hys = H[4], hxs = H[5];
  // |H| <= 32767 and |Hxy|, |Hys|, |Hxs| <= 8191 keep every cofactor in 32 bits.
  const int32_t c00 = hss * hyy - hys * hys;
  const int32_t c01 = hxs * hys - hxy * hss;
  const int32_t c02 = hxy * hys - hxs * hyy;
  const int32_t c11 = hss * hxx - hxs * hxs;
  const int32_t c12 = hxy * hxs - hys * hxx;
  const int32_t c22 = hyy * hxx - hxy * hxy;
  const int64_t det = int64_t(hxx) * c00 + int64_t(hxy) * c01 + int64_t(hxs) * c02;
  // A singular system gives a zero offset, which the caller takes as converged at the whole pixel;
  // the contrast and edge tests still follow.
  if (det == 0) {
    X[0] = X[1] = X[2] = 0;
    return true;
  }
  const int64_t dx = dD[0], dy = dD[1], ds = dD[2];
  const int64_t n[3] = {
      -(dx * c00 + dy * c01 + ds * c02),
      -(dx * c01 + dy * c11 + ds * c12),
      -(dx * c02 + dy * c12 + ds * c22),
  };
  const int32_t a = Gainbnum(det);
  for (int32_t i = 0; i < 3; ++i) {
    const int32_t nb = Gainbnum(n[i]);
    // Nine more bits in the numerator mean an offset above 256. The marker rounds to a move of
    // 65536, which puts s far outside 1..3 and a coordinate outside any plane smaller than that.
    if (nb - a >= 9) {
      X[i] = kTooLarge;
      continue;
    }
    int64_t num = n[i], den = det;
    const int32_t top = nb > a ? nb : a;
    // Shifting both by the same amount keeps the ratio while leaving room for the factor 4096. As
    // nb is at most a + 8 here, den keeps at least 23 significant bits and cannot become zero.
    if (top > 32) {
      num >>= top - 32;
      den >>= top - 32;
    }
    X[i] = int32_t(qwrap::div64(qwrap::mul64(num, 4096), den));
  }
  return true;
}

bool InterploationExtremum(gIpImage** gauss_pyr, gCruxPoint* keypoint, int32_t* sclOctv,
                           int32_t* x, int32_t* y, int32_t* s, int32_t octave) {
  const int32_t cols = gauss_pyr[0]->cols, rows = gauss_pyr[0]->rows;
  int16_t H[6], dD[3];
  int32_t v2 = 0, X[3] = {0, 0, 0};
  bool converged = false;
  // Each step fits the quadratic at the current whole position and moves by the rounded offset. H,
  // dD, v2 and X used after the loop therefore belong to the final position.
  for (int32_t step = 0; step < kRefineSteps; ++step) {
    if (!GainHessian(gauss_pyr, *x, *y, *s, H, dD, &v2)) return false;
    GainXOffShift(H, dD, X);
    if (Abs32(X[0]) <= 2047 && Abs32(X[1]) <= 2047 && Abs32(X[2]) <= 2047) {
      converged = true;
      break;
    }
    *x += RoundQ12(X[0]);
    *y += RoundQ12(X[1]);
    *s += RoundQ12(X[2]);
    // Keeps the next GainHessian call inside the planes: it reads one pixel to each side and the
    // differences at s - 1 and s + 1.
    if (*s < 1 || *s > 3 || *x < 2 || *x >= cols - 1 || *y < 2 || *y >= rows - 1) return false;
  }
  if (!converged) return false;

  // This is 32768 * (D + gradient * X / 2), the fitted value at the extremum. v2 is 2D, hence the
  // shift by 14; the factor 4 in dD and the Q12 of X make up the same scale in the other terms.
  const int64_t contrast = (int64_t(v2) << 14) + int64_t(dD[0]) * X[0] + int64_t(dD[1]) * X[1] +
                           int64_t(dD[2]) * X[2];
  if ((contrast < 0 ? -contrast : contrast) < kContrastThreshold) return false;
  const int64_t hxx = H[0], hyy = H[1], hxy = H[3];
  const int64_t det2 = hxx * hyy - hxy * hxy;
  const int64_t tr = hxx + hyy;
  // Rejects saddles, flat spots and edges whose principal curvatures differ by a factor of 20 or
  // more, since 21 * 21 / 20 = 441 / 20. Curvatures 2000 and 100 give 88200000 on both sides and
  // are rejected.
  if (det2 < 1 || 20 * tr * tr >= 441 * det2) return false;

  // With octave 1, x = 10 and X[0] = 1024 give 41984 * 2 >> 5 = 2624, which is 10.25 in 8.8. The
  // 16-bit field holds positions below 128.
  keypoint->dx = int16_t(qwrap::mul64((int64_t(*x) << 12) + X[0], int64_t(1) << octave) >> 5);
  keypoint->dy = int16_t(qwrap::mul64((int64_t(*y) << 12) + X[1], int64_t(1) << octave) >> 5);
  // The exponent grows by 1.0 (Q16) per three levels: s = 3 with no offset gives 12288 * 16 / 3 =
  // 65536.
  const int64_t shat = ((int64_t(*s) << 12) + X[2]) * 16 / 3;
  *sclOctv = int32_t((int64_t(powerb(int32_t(shat))) * kSigma0) >> 16);
  return true;
}

bool GainLocalExtrema(gCruxPoint* keypoints, gIpImage** gauss_pyr, gIpImage** gauss_pyr2,
                      int32_t* count, int32_t octave) {
  const int32_t cols = gauss_pyr[0]->cols, rows = gauss_pyr[0]->rows;
  gIpImage* gradMask = mallocMatData(cols, rows, 1);
  gIpImage* gradAmp = mallocMatData(cols, rows, 4);
  gIpImage* gradOri = mallocMatData(cols, rows, 2);
  gIpImage* hpm = mallocMatData(kDescriptorLength, kDescriptorLength, 4);
  auto* scratch = static_cast<gCruxPoint*>(GR_MALLOC(sizeof(gCruxPoint)));
  auto release = [&] {
    IpImageFree(&gradMask);
    IpImageFree(&gradAmp);
    IpImageFree(&gradOri);
    IpImageFree(&hpm);
    GR_FREE(scratch);
  };
  if (!gradMask || !gradAmp || !gradOri || !hpm || !scratch) {
    release();
    return false;
  }
  GenerateHPM(hpm);
  GenerateLOGPyramid(gauss_pyr, gauss_pyr2);

  int32_t cachedLevel = -1;
  bool full = false;
  for (int32_t s = 1; s <= 3 && !full; ++s) {
    const gIpImage* g = gauss_pyr[s];
    if (g->rows <= 12 || g->cols <= 12) continue;
    for (int32_t y = kScanBorder; y <= g->rows - 1 - kScanBorder && !full; ++y) {
      for (int32_t x = kScanBorder; x <= g->cols - 1 - kScanBorder && !full; ++x) {
        if (!JudgeIsLocalExtremum(gauss_pyr, x, y, s, kExtremumThreshold)) continue;
        int32_t xr = x, yr = y, sr = s, scl = 0;
        // Also clears the descriptor words, which each keypoint copies from scratch and
        // quillonMeBi only sets bits in.
        memset(scratch, 0, sizeof *scratch);
        if (!InterploationExtremum(gauss_pyr, scratch, &scl, &xr, &yr, &sr, octave)) continue;
        // The cached gradients belong to one level. Refinement can change the level from one
        // candidate to the next, so the key is sr, not the scan's s; a stale mask would mix
        // gradients of two levels.
        if (sr != cachedLevel) {
          memset(gradMask->data, 0, size_t(gradMask->dataSize));
          cachedLevel = sr;
        }
        const gIpImage* level = gauss_pyr2[sr];
        uint32_t hist[kOriHistBins];
        const uint32_t top =
            GainOriHistSmasher(level, xr, yr, scl, gradMask, gradOri, gradAmp, hist);
        int16_t oris[kOriHistBins];
        const int32_t peaks = OrientationPeaks(hist, top, oris);
        for (int32_t b = 0; b < peaks; ++b) {
          // Tested per orientation, since one point can give several keypoints. Reaching the limit
          // ends all the loops but still counts as success.
          if (*count >= kMaxKeyPoints) {
            full = true;
            break;
          }
          gCruxPoint* kp = &keypoints[*count];
          *kp = *scratch;
          kp->flag = 0;
          kp->ori = oris[b];
          GainDescriptorSmasher(kp, level, xr, yr, scl, gradMask, gradOri, gradAmp, hpm);
          ++*count;
        }
      }
    }
  }
  release();
  return true;
}

bool Harris(const gIpImage* image, gCruxPoint* keypoints, int32_t* count, int32_t g_CMD_idx) {
  (void)g_CMD_idx;
  if (!count) return false;
  *count = 0;
  if (!image || !keypoints || !image->data || image->dataType != 1 || image->cols < 1 ||
      image->rows < 1)
    return false;
  // A capture of one row or column cannot be enlarged; as every level has
  // the capture's size and a level of 12 rows or columns or fewer is never
  // scanned, it has no keypoint anyway.
  if (image->cols < 2 || image->rows < 2) return true;

  gIpImage* base = CreateInitSmoothLevel(image);
  // Null entries let the common cleanup run after an allocation failed midway.
  gIpImage* gauss_pyr[kPyramidLevels] = {};
  gIpImage* gauss_pyr2[kPyramidLevels] = {};
  bool ok = base && GenerateGaussianPyramidSmasher(base);
  for (int32_t k = 0; k < kPyramidLevels && ok; ++k) {
    gauss_pyr[k] = mallocMatData(base->cols / 2, base->rows / 2, uint8_t(base->dataType));
    gauss_pyr2[k] = mallocMatData(base->cols / 2, base->rows / 2, 4);
    ok = gauss_pyr[k] && gauss_pyr2[k];
  }
  ok = ok && GenerateGaussianPyramid(base, gauss_pyr);
  ok = ok && GainLocalExtrema(keypoints, gauss_pyr, gauss_pyr2, count, 1);
  if (!ok) *count = 0;
  IpImageFree(&base);
  FreePlanes(gauss_pyr, kPyramidLevels);
  FreePlanes(gauss_pyr2, kPyramidLevels);
  return ok;
}
