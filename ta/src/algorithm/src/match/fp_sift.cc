// Difference and gradient planes, extremum search and refinement, and the
// pruning of the candidate list.
#include "fp_sift.h"

#include <cstdint>
#include <cstring>

#include "fp_math.h"
#include "fp_memory.h"
#include "fp_orient_hist.h"

const float g_sig[FP_SIFT_GAUSS] = {1.2f, 0.9197051f, 1.1587549f, 1.45994f, 1.8394102f,
                                    2.3175116f};

namespace {

inline float* rowOf(const fpPlane& p, int r) {
  return p.data + static_cast<int64_t>(r) * p.cols;
}

inline float at(const fpPlane& p, int r, int c) { return rowOf(p, r)[c]; }

}  // namespace

void buildDogPyramidEx(const fpPlane* gauss, fpPlane* dog) {
  const int64_t count = static_cast<int64_t>(gauss[0].rows) * gauss[0].cols;
  for (int k = 0; k < FP_SIFT_DOG; ++k) {
    dog[k].cols = gauss[0].cols;
    dog[k].rows = gauss[0].rows;
    const float* a = gauss[k + 1].data;
    const float* b = gauss[k].data;
    float* d = dog[k].data;
    for (int64_t i = 0; i < count; ++i) d[i] = a[i] - b[i];
  }
}

void calcPreInfo(const fpPlane* gauss, fpPlane* grad_mag, fpPlane* grad_ori) {
  for (int l = 1; l <= FP_SIFT_LAYERS; ++l) {
    const fpPlane& G = gauss[l];
    const int rows = G.rows;
    const int cols = G.cols;
    float* M = grad_mag[l - 1].data;
    float* A = grad_ori[l - 1].data;
    for (int y = 1; y < rows - 1; ++y) {
      const float* up = rowOf(G, y - 1);
      const float* mid = rowOf(G, y);
      const float* down = rowOf(G, y + 1);
      float* mrow = M + static_cast<int64_t>(y) * cols;
      float* arow = A + static_cast<int64_t>(y) * cols;
      for (int x = 1; x < cols - 1; ++x) {
        const float dx = mid[x + 1] - mid[x - 1];
        const float dy = up[x] - down[x];
        const float m = dy * dy + dx * dx;
        // m times one Newton step of the inverse square root from the
        // classic initial guess: the magnitude sqrt(m).
        const float a = fp_bits_float(0x5F3759DFu - static_cast<uint32_t>(
                                                        static_cast<int32_t>(fp_float_bits(m)) >> 1));
        mrow[x] = (a * m) * (1.5f - ((m * 0.5f) * a) * a);
        arow[x] = fastArctan(dy, dx) * 0.1f;
      }
    }
  }
}

int adjustLocalExtremaEx(const fpPlane* dog, int octave, int* layer, int* row, int* col,
                         float edge_threshold, float sigma, fpSiftPoint* point) {
  // Differences are taken on values scaled by 48 per grey level; these bring
  // them back to grey levels of 0..1 (and halve or quarter them for central
  // differences).
  const float s1 = 8.169935e-5f;
  const float s_half = 4.0849674e-5f;
  const float s_quarter = 2.0424837e-5f;
  const int cols = dog[0].cols;
  const int rows = dog[0].rows;

  int l = *layer;
  int r = *row;
  int c = *col;
  float xc = 0.0f, xr = 0.0f, xi = 0.0f;
  for (int step = 0;; ++step) {
    const fpPlane& D = dog[l];
    const fpPlane& Dm = dog[l - 1];
    const fpPlane& Dp = dog[l + 1];
    const float v = at(D, r, c);
    const float dx = (at(D, r, c + 1) - at(D, r, c - 1)) * s_half;
    const float dy = (at(D, r + 1, c) - at(D, r - 1, c)) * s_half;
    const float ds = (at(Dp, r, c) - at(Dm, r, c)) * s_half;
    const float v2 = v * 2.0f;
    const float dxx = ((at(D, r, c + 1) + at(D, r, c - 1)) - v2) * s1;
    const float dyy = ((at(D, r + 1, c) + at(D, r - 1, c)) - v2) * s1;
    const float dss = ((at(Dp, r, c) + at(Dm, r, c)) - v2) * s1;
    const float dxy =
        (((at(D, r + 1, c + 1) - at(D, r + 1, c - 1)) - at(D, r - 1, c + 1)) + at(D, r - 1, c - 1)) *
        s_quarter;
    const float dxs =
        (((at(Dp, r, c + 1) - at(Dp, r, c - 1)) - at(Dm, r, c + 1)) + at(Dm, r, c - 1)) * s_quarter;
    const float dys =
        (((at(Dp, r + 1, c) - at(Dp, r - 1, c)) - at(Dm, r + 1, c)) + at(Dm, r - 1, c)) * s_quarter;

    // Cramer's rule on the symmetric Hessian: offset = -H^-1 * gradient.
    const float det = (((((dxx * dyy) * dss) + (((2.0f * dxy) * dxs) * dys)) - ((dxs * dxs) * dyy)) -
                       ((dys * dys) * dxx)) -
                      ((dxy * dxy) * dss);
    const float inv = 1.0f / det;
    const float a00 = dyy * dss - dys * dys;
    const float a01 = dxs * dys - dxy * dss;
    const float a02 = dxy * dys - dxs * dyy;
    const float a11 = dxx * dss - dxs * dxs;
    const float a12 = dxy * dxs - dxx * dys;
    const float a22 = dxx * dyy - dxy * dxy;
    xc = -((a00 * dx + a01 * dy) + a02 * ds) * inv;
    xr = -((a01 * dx + a11 * dy) + a12 * ds) * inv;
    xi = -((a02 * dx + a12 * dy) + a22 * ds) * inv;

    if (cv_fabs(xc) < 0.5f && cv_fabs(xr) < 0.5f && cv_fabs(xi) < 0.5f) break;

    // Wide arithmetic: an offset of a singular system saturates, and the
    // bounds test below rejects it.
    const int64_t nc = static_cast<int64_t>(c) + fp_round_i32(static_cast<double>(xc));
    const int64_t nr = static_cast<int64_t>(r) + fp_round_i32(static_cast<double>(xr));
    const int64_t nl = static_cast<int64_t>(l) + fp_round_i32(static_cast<double>(xi));
    if (nl < 1 || nl > FP_SIFT_LAYERS || nc < FP_SIFT_BORDER || nc >= cols - FP_SIFT_BORDER ||
        nr < FP_SIFT_BORDER || nr >= rows - FP_SIFT_BORDER || step == 4) {
      return 0;
    }
    c = static_cast<int>(nc);
    r = static_cast<int>(nr);
    l = static_cast<int>(nl);
  }

  // Edge test: principal curvatures of a ridge differ strongly.
  const fpPlane& D = dog[l];
  const float v2 = at(D, r, c) * 2.0f;
  const float dxx = ((at(D, r, c + 1) + at(D, r, c - 1)) - v2) * s1;
  const float dyy = ((at(D, r + 1, c) + at(D, r - 1, c)) - v2) * s1;
  const float dxy =
      (((at(D, r + 1, c + 1) - at(D, r + 1, c - 1)) - at(D, r - 1, c + 1)) + at(D, r - 1, c - 1)) *
      s_quarter;
  const float tr = dxx + dyy;
  const float det2 = dxx * dyy - dxy * dxy;
  const float e1 = edge_threshold + 1.0f;
  if (det2 <= 0.0f || (tr * tr) * edge_threshold >= (e1 * e1) * det2) return 0;

  const float scale = static_cast<float>(1 << octave);
  point->response = (tr * tr) / det2;
  point->octave = octave;
  point->layer = l;
  point->size = ((scale + scale) * sigma) *
                cv_pow(2.0f, (static_cast<float>(l) + xi) * 0.33333334f);
  point->x = (static_cast<float>(c) + xc) * scale;
  point->y = (static_cast<float>(r) + xr) * scale;
  *layer = l;
  *row = r;
  *col = c;
  return 1;
}

namespace {

// v against the 26 neighbours in its own and the two adjacent layers:
// a maximum for v > 0 or a minimum for v < 0; equal values do not count
// against it. Its own layer is looked at first, where most positions fail.
template <bool kMax>
bool beats(const fpPlane& plane, int r, int c, float v) {
  for (int i = r - 1; i <= r + 1; ++i) {
    const float* p = rowOf(plane, i);
    if (kMax ? (v < p[c - 1] || v < p[c] || v < p[c + 1])
             : (v > p[c - 1] || v > p[c] || v > p[c + 1])) {
      return false;
    }
  }
  return true;
}

bool isExtremum(const fpPlane* dog, int layer, int r, int c, float v) {
  if (v > 0.0f) {
    return beats<true>(dog[layer], r, c, v) && beats<true>(dog[layer - 1], r, c, v) &&
           beats<true>(dog[layer + 1], r, c, v);
  }
  if (v < 0.0f) {
    return beats<false>(dog[layer], r, c, v) && beats<false>(dog[layer - 1], r, c, v) &&
           beats<false>(dog[layer + 1], r, c, v);
  }
  return false;
}

}  // namespace

namespace {

// The octave search shared by both paths; histogram(l, r, c, radius, sigma,
// work, hist) gives the smoothed histogram of the refined extremum.
template <class Histogram>
int searchOctave(const fpPlane* dog, int octave, int layers, fpSiftPointList* list,
                 Histogram histogram) {
  if (list->count >= FP_MAX_SIFT_POINTS) return 1;
  const int rows = dog[0].rows;
  const int cols = dog[0].cols;
  if (rows <= 2 * FP_SIFT_BORDER || cols <= 2 * FP_SIFT_BORDER) return 1;
  // The histogram work buffer: 24 bytes per octave pixel. The working path
  // needs 40 floats and the separable weights of a window of radius 12 at
  // most, which every octave large enough to be searched (11 x 11 or more)
  // holds; the older path needs four floats per window pixel and checks.
  const int64_t bytes = static_cast<int64_t>(rows) * cols * 24;
  if (bytes > INT32_MAX) return -1;
  float* work = static_cast<float*>(finger_malloc(static_cast<int>(bytes), 1));
  if (work == nullptr) return -1;

  float hist[FP_ORI_BINS];
  float angles[FP_ORI_BINS];
  const float scale = static_cast<float>(1 << octave);
  for (int layer = 1; layer <= layers; ++layer) {
    for (int r = FP_SIFT_BORDER; r < rows - FP_SIFT_BORDER; ++r) {
      const float* drow = rowOf(dog[layer], r);
      for (int c = FP_SIFT_BORDER; c < cols - FP_SIFT_BORDER; ++c) {
        const float v = drow[c];
        if (!isExtremum(dog, layer, r, c, v)) continue;
        int l = layer, rr = r, cc = c;
        fpSiftPoint point;
        if (!adjustLocalExtremaEx(dog, octave, &l, &rr, &cc, 25.0f, 1.2f, &point)) continue;

        const float s = (point.size * 0.5f) / scale;
        const int radius = fp_round_i32(static_cast<double>(4.5f * s));
        const float weight_sigma = 1.5f * s;
        const float max = histogram(l, rr, cc, radius, weight_sigma, work, hist);
        const int peaks = orientationPeaks(hist, max, angles);
        for (int k = 0; k < peaks; ++k) {
          point.angle = angles[k];
          list->pts[list->count++] = point;
          if (list->count >= FP_MAX_SIFT_POINTS) {
            finger_free(work);
            return 1;
          }
        }
      }
    }
  }
  finger_free(work);
  return 1;
}

}  // namespace

int findPeaksExPre(const fpPlane* gauss, const fpPlane* dog, int octave, int layers,
                   fpSiftPointList* list, const fpPlane* grad_mag, const fpPlane* grad_ori) {
  return searchOctave(dog, octave, layers, list,
                      [&](int l, int r, int c, int radius, float sigma, float* work, float* hist) {
                        const int g = 3 * octave + l - 1;
                        return calcOrientHistPre(&gauss[l], r, c, radius, sigma, work, hist,
                                                 FP_ORI_BINS, &grad_mag[g], &grad_ori[g]);
                      });
}

int findPeaksEx(const fpPlane* gauss, const fpPlane* dog, int octave, int layers,
                fpSiftPointList* list) {
  const int64_t capacity = static_cast<int64_t>(dog[0].rows) * dog[0].cols * 6;
  return searchOctave(dog, octave, layers, list,
                      [&](int l, int r, int c, int radius, float sigma, float* work, float* hist) {
                        const int64_t side = 2 * static_cast<int64_t>(radius) + 1;
                        if (4 * side * side > capacity) return 0.0f;  // no room: no peaks
                        float raw[FP_ORI_BINS + 4];
                        return calcOrientHist(&gauss[l], r, c, radius, sigma, raw, work, hist,
                                              FP_ORI_BINS);
                      });
}

void removeByMask(fpSiftPointList* list, const fpImage* mask, int border) {
  const int width = mask->width;
  const int height = mask->height;
  int kept = 0;
  for (int i = 0; i < list->count; ++i) {
    const fpSiftPoint& p = list->pts[i];
    const int x = fp_trunc_i32(p.x);
    const int y = fp_trunc_i32(p.y);
    const bool inside = x >= border && x <= width - border && y >= border && y <= height - border;
    if (inside && mask->data[static_cast<int64_t>(y) * width + x] == 0) continue;
    list->pts[kept++] = p;
  }
  list->count = static_cast<uint16_t>(kept);
}

void removeDuplicated(fpSiftPointList* list) {
  const int n = list->count;
  // Truncated keys of every candidate, removed ones included: a candidate is
  // compared with all earlier ones.
  int32_t keys[FP_MAX_SIFT_POINTS][4];
  for (int i = 0; i < n; ++i) {
    const fpSiftPoint& p = list->pts[i];
    keys[i][0] = fp_trunc_i32(p.x);
    keys[i][1] = fp_trunc_i32(p.y);
    keys[i][2] = fp_trunc_i32(p.size);
    keys[i][3] = fp_trunc_i32(p.angle);
  }
  int kept = 0;
  for (int j = 0; j < n; ++j) {
    bool duplicate = false;
    for (int i = 0; i < j && !duplicate; ++i) {
      duplicate = keys[i][0] == keys[j][0] && keys[i][1] == keys[j][1] &&
                  keys[i][2] == keys[j][2] && keys[i][3] == keys[j][3];
    }
    if (!duplicate) list->pts[kept++] = list->pts[j];
  }
  list->count = static_cast<uint16_t>(kept);
}
