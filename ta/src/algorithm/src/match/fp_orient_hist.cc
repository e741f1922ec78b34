// Orientation histograms and peaks.
#include "fp_orient_hist.h"

#include <cstdint>
#include <cstring>

#include "fp_math.h"
#include "fp_memory.h"
#include "fp_vecmath.h"

double d2i = 0.0;

float fastExp(float x) {
  // The exponent field of a double grows by one per ln 2: scale x into the
  // high word (2^20 / ln 2) and add the bias word minus the mean error.
  const double scaled = static_cast<double>(x) * 1512775.3951951857;
  const int32_t hi = fp_trunc_sat<int32_t>(scaled + 1072632447.0);
  uint64_t bits;
  std::memcpy(&bits, &d2i, sizeof bits);
  bits = (bits & 0xFFFFFFFFull) | (static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32);
  std::memcpy(&d2i, &bits, sizeof bits);
  return static_cast<float>(d2i);
}

namespace {

// Bin of an orientation value: round half away from zero in double, 36 back
// to 0.
inline int orientBin(float o, int n) {
  int b = fp_round_i32(static_cast<double>(o));
  if (b >= n) b -= n;
  return b;
}

}  // namespace

namespace {

// Guard cells and smoothing shared by both histograms: t is the raw
// histogram of n bins with two guard cells on each side.
float smoothHistogram(float* t, float* hist, int n) {
  // Circular guards; the cell next to bin 0 holds bin n - 2.
  t[-2] = t[n - 1];
  t[-1] = t[n - 2];
  t[n] = t[0];
  t[n + 1] = t[1];
  float max = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float h = ((t[i + 1] + t[i - 1]) * 0.25f + (t[i + 2] + t[i - 2]) * 0.0625f) +
                    t[i] * 0.375f;
    hist[i] = h;
    if (i == 0 || h > max) max = h;
  }
  return max;
}

}  // namespace

float calcOrientHistPre(const fpPlane* gauss, int r, int c, int radius, float sigma, float* work,
                        float* hist, int n, const fpPlane* grad_mag, const fpPlane* grad_ori) {
  // t[-2 .. n + 1]: the raw histogram with two guard cells on each side.
  float* t = work + 2;
  for (int i = -2; i < n + 2; ++i) t[i] = 0.0f;
  const float e = -0.5f / (sigma * sigma);

  const int rows = gauss->rows;
  const int cols = gauss->cols;
  const int i0 = r - radius > 1 ? r - radius : 1;
  const int i1 = r + radius < rows - 2 ? r + radius : rows - 2;
  const int j0 = c - radius > 1 ? c - radius : 1;
  const int j1 = c + radius < cols - 2 ? c + radius : cols - 2;

  // Separable Gaussian weights of the window rows and columns.
  float* wr = work + n + 4;
  float* wc = wr + (2 * radius + 1);
  float off = static_cast<float>(i0 - r);
  for (int i = i0; i <= i1; ++i) {
    wr[i - i0] = fastExp((off * off) * e);
    off = off + 1.0f;
  }
  off = static_cast<float>(j0 - c);
  for (int j = j0; j <= j1; ++j) {
    wc[j - j0] = fastExp((off * off) * e);
    off = off + 1.0f;
  }

  const float* M = grad_mag->data;
  const float* A = grad_ori->data;
  for (int i = i0; i <= i1; ++i) {
    const float* mrow = M + static_cast<int64_t>(i) * cols;
    const float* arow = A + static_cast<int64_t>(i) * cols;
    const float w = wr[i - i0];
    for (int j = j0; j <= j1; ++j) {
      const float v = (mrow[j] * w) * wc[j - j0];
      const int b = orientBin(arow[j], n);
      t[b] = t[b] + v;
    }
  }

  return smoothHistogram(t, hist, n);
}

float calcOrientHist(const fpPlane* gauss, int r, int c, int radius, float sigma, float* raw,
                     float* work, float* hist, int n) {
  float* t = raw + 2;
  for (int i = -2; i < n + 2; ++i) t[i] = 0.0f;
  const float e = -0.5f / (sigma * sigma);
  const int rows = gauss->rows;
  const int cols = gauss->cols;
  const int i0 = r - radius > 1 ? r - radius : 1;
  const int i1 = r + radius < rows - 2 ? r + radius : rows - 2;
  const int j0 = c - radius > 1 ? c - radius : 1;
  const int j1 = c + radius < cols - 2 ? c + radius : cols - 2;
  const int64_t side = 2 * static_cast<int64_t>(radius) + 1;
  float* X = work;
  float* Y = X + side * side;
  float* O = Y + side * side;
  float* W = O + side * side;

  int count = 0;
  for (int i = i0; i <= i1; ++i) {
    const float* up = gauss->data + static_cast<int64_t>(i - 1) * cols;
    const float* mid = up + cols;
    const float* down = mid + cols;
    for (int j = j0; j <= j1; ++j) {
      X[count] = mid[j + 1] - mid[j - 1];
      Y[count] = up[j] - down[j];
      ++count;
    }
  }
  fastArctanv(X, Y, count, O);
  magv(X, Y, count, X);
  sqrtv(X, count, X);
  // Offsets of the window pixels from the keypoint: columns in Y, rows in W.
  int k = 0;
  for (int i = i0; i <= i1; ++i) {
    for (int j = j0; j <= j1; ++j, ++k) {
      Y[k] = static_cast<float>(j - c);
      W[k] = static_cast<float>(i - r);
    }
  }
  magv(Y, W, count, W);
  fastscalev(W, e, count, W);
  fastexpv(W, count, W);
  multv(X, W, count, X);

  const float bins = static_cast<float>(n) * 0.0027777778f;
  for (k = 0; k < count; ++k) {
    int b = fp_round_i32(static_cast<double>(O[k] * bins));
    if (b >= n) b -= n;
    if (b < 0) b += n;
    t[b] = t[b] + X[k];
  }
  return smoothHistogram(t, hist, n);
}

float parabolaFit(int i, const float* hist, int n) {
  int left = i - 1;
  int right = i + 1;
  if (i == 0) left = n - 1;
  if (i == n - 1) {
    left = n - 2;
    right = 0;
  }
  const float hl = hist[left];
  const float hi = hist[i];
  const float hr = hist[right];
  const float vertex = static_cast<float>(i) + (0.5f * (hl - hr)) / ((hl - (hi + hi)) + hr);
  return vertex * 10.0f;
}

int histMaxindex(const float* hist, int n) {
  if (n < 2) return 0;
  int best = 0;
  for (int i = 1; i < n; ++i) {
    if (hist[i] >= hist[best]) best = i;
  }
  return best;
}

int orientationPeaks(const float* hist, float max, float* angles) {
  const int n = FP_ORI_BINS;
  const float threshold = max * 0.8f;
  int count = 0;
  for (int j = 0; j < n; ++j) {
    const int left = j > 0 ? j - 1 : n - 1;
    const int right = j < n - 1 ? j + 1 : 0;
    const float hj = hist[j];
    const float hl = hist[left];
    const float hr = hist[right];
    if (hj > hl && hj > hr && hj >= threshold) {
      float b = static_cast<float>(j) + (0.5f * (hl - hr)) / ((hr + hl) - (hj + hj));
      if (b < 0.0f) {
        b = b + 36.0f;
      } else if (b >= 36.0f) {
        b = b - 36.0f;
      }
      angles[count++] = b * 10.0f;
    }
  }
  return count;
}

void orient_hist_reset() { d2i = 0.0; }
