// Main ridge direction of one window of a gradient pair.
#include "fp_maindir.h"

#include <cmath>

#include "fp_svd.h"

namespace {

// Single-precision machine epsilon, the SVD's deflation tolerance here.
constexpr double kSvdEps = 1.1920928955078125e-07;

}  // namespace

void mainDir(const float* gx, const float* gy, int32_t rows, int32_t cols, int32_t stride,
             float* result) {
  double sxx = 0.0, syy = 0.0, sxy = 0.0;
  float lxx[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float lyy[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float lxy[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  const int32_t lanes = cols >= 4 ? (cols & ~3) : 0;
  for (int32_t r = 0; r < rows && cols > 0; ++r) {
    const float* px = gx + static_cast<int64_t>(r) * stride;
    const float* py = gy + static_cast<int64_t>(r) * stride;
    for (int32_t c = 0; c < lanes; ++c) {
      const int l = c & 3;
      const float xx = px[c] * px[c];
      const float yy = py[c] * py[c];
      const float xy = px[c] * py[c];
      lxx[l] = lxx[l] + xx;
      lyy[l] = lyy[l] + yy;
      lxy[l] = lxy[l] + xy;
    }
    for (int32_t c = lanes; c < cols; ++c) {
      const float xx = px[c] * px[c];
      const float yy = py[c] * py[c];
      const float xy = px[c] * py[c];
      sxx += static_cast<double>(xx);
      syy += static_cast<double>(yy);
      sxy += static_cast<double>(xy);
    }
  }
  sxx += static_cast<double>(((lxx[1] + lxx[0]) + lxx[2]) + lxx[3]);
  syy += static_cast<double>(((lyy[1] + lyy[0]) + lyy[2]) + lyy[3]);
  sxy += static_cast<double>(((lxy[1] + lxy[0]) + lxy[2]) + lxy[3]);

  double a[4] = {sxx, sxy, sxy, syy};
  double u[4] = {0.0, 0.0, 0.0, 0.0};
  double v[4] = {0.0, 0.0, 0.0, 0.0};
  const int rc = dluav(a, 2, 2, u, v, kSvdEps, 3);

  float ex, ey;
  if (a[0] > a[3]) {
    // The larger singular value is the gradient's; the other column of U
    // runs along the ridges.
    ex = static_cast<float>(u[1]);
    ey = static_cast<float>(u[3]);
  } else {
    ex = static_cast<float>(u[0]);
    ey = static_cast<float>(u[2]);
  }
  const bool finite_sums = std::isfinite(sxx) && std::isfinite(syy) && std::isfinite(sxy);
  if (rc < 0 || !finite_sums || !std::isfinite(ex) || !std::isfinite(ey)) {
    // A failed decomposition, or one of a non-finite tensor, would turn into
    // garbage tap offsets in the callers.
    ex = kEmptyWindowDir[0];
    ey = kEmptyWindowDir[1];
  }
  result[0] = ex;
  result[1] = ey;
}
