// AGC calibration factors.
#include "fp_calibrate.h"

#include <cmath>
#include <cstring>

#include "fp_engine_state.h"
#include "fp_filter.h"
#include "fp_math.h"
#include "fp_memory.h"

// Fits one f32 factor per pixel from a history of captures, and removes the gain-scaled pattern
// such factors describe from a frame. cv_get_calibration_data copies the capture entries, picks
// one of the two fits and maps its result; both fits weight a plane by the inverse of its total
// gain, and the first fit also takes it through a forward and an inverse DCT. calbrateByAGC takes
// such factors as k, subtracts them at the frame's own gain and stretches the rest. Work planes
// come from the pool and go back to it before the routines return.
float fp_total_gain(float g1, float g2, float g3, float g4, uint32_t agc6) {
  const float a = static_cast<float>(agc6 + 16u);
  // Each product is rounded to f32 before the next, so regrouping the factors can change the last
  // bits. The fits and calbrateByAGC share this function, which keeps their gains identical for
  // the same capture. With g1 .. g4 all 1 and agc6 = 0 the result is 0.0625 x 16 = 1.
  float g = g1 * g2;
  g = g * 0.0625f;
  g = g * g3;
  g = g * g4;
  return g * a;
}

// Words 0 to 3 are float bit patterns and are reinterpreted, not converted; word 6 is a plain
// integer. Words 4 and 5 do not enter the gain.
float fp_entry_gain(const uint32_t* e) {
  return fp_total_gain(fp_bits_float(e[0]), fp_bits_float(e[1]), fp_bits_float(e[2]),
                       fp_bits_float(e[3]), e[6]);
}

namespace {

// Stretches t onto 0 .. 1024 from the running extremes started at lo0 / hi0
// and writes the result into the image through a private plane.
void stretch(const float* t, int npix, float lo0, float hi0, int16_t* out) {
  float lo = lo0, hi = hi0;
  for (int i = 0; i < npix; i++) {
    if (t[i] < lo) lo = t[i];
    if (t[i] > hi) hi = t[i];
  }
  if (!(hi != lo)) {  // flat: every pixel at the bottom of the range
    for (int i = 0; i < npix; i++) out[i] = 0;
    return;
  }
  // Reached only when hi and lo differ, so the division is by a nonzero range. With lo = 100 and
  // hi = 356, a value of 164 becomes 64 / 256 x 1024 = 256; any fraction left is cut off, not
  // rounded.
  const float inv = 1.0f / (hi - lo);
  for (int i = 0; i < npix; i++) {
    float v = t[i] - lo;
    v = v * inv;
    v = v * 1024.0f;
    out[i] = fp_trunc_sat<int16_t>(v);
  }
}

// Owner of the two work planes. The destructor runs on every return path, so a take() that got
// only one of the planes still gives that one back.
struct CalPlanes {
  float* t = nullptr;
  int16_t* out = nullptr;
  bool take(int npix) {
    t = static_cast<float*>(finger_malloc(npix * 4, 0));
    out = static_cast<int16_t*>(finger_malloc(npix * 2, 0));
    return t != nullptr && out != nullptr;
  }
  ~CalPlanes() {
    finger_free(out);
    finger_free(t);
  }
};

bool plane_size(int cols, int rows, int* npix) {
  if (cols < 1 || rows < 1) return false;
  // The product is formed in 64 bits because 65536 x 65536 would not fit an int. The limit of
  // 134217727 pixels keeps npix * 4, the byte count handed to finger_malloc, inside an int as
  // well.
  const int64_t n = static_cast<int64_t>(cols) * rows;
  if (n > 0x1FFFFFFF / 4) return false;
  *npix = static_cast<int>(n);
  return true;
}

}  // namespace

int32_t calbrateByAGC(int16_t* image, float g1, float g2, float g3, float g4, uint32_t /*agc4*/,
                      uint32_t /*agc5*/, uint32_t agc6, int cols, int rows, const float* k) {
  if (image == nullptr) return -1;
  if (k == nullptr) return -2;
  int npix = 0;
  // A size that plane_size refuses counts as nothing to do: the result is 0 and the image stays as
  // it was, whereas the fits answer -1 for the same size.
  if (!plane_size(cols, rows, &npix)) return 0;
  CalPlanes p;
  if (!p.take(npix)) return -1;
  const float g = fp_total_gain(g1, g2, g3, g4, agc6);
  // With g = 2 and k = 30, a pixel of 500 becomes 440. The frame itself is overwritten only by the
  // copy after the stretch.
  for (int i = 0; i < npix; i++) p.t[i] = static_cast<float>(image[i]) - g * k[i];
  stretch(p.t, npix, 1e10f, -1e-10f, p.out);
  std::memcpy(image, p.out, static_cast<size_t>(npix) * 2);
  return 0;
}

int32_t calbrateByAGC_old(int16_t* image, float g1, float g2, float g3, float g4,
                          uint32_t /*agc4*/, uint32_t /*agc5*/, uint32_t agc6, int cols, int rows,
                          const float* k) {
  if (image == nullptr) return -1;
  if (k == nullptr) return -2;
  int npix = 0;
  if (!plane_size(cols, rows, &npix)) return 0;
  CalPlanes p;
  if (!p.take(npix)) return -1;
  const float c = static_cast<float>(0.0068359375 / static_cast<double>(agc6 + 16u));
  float g4prod = g1 * g2;
  g4prod = g4prod * g3;
  g4prod = g4prod * g4;
  const float g = static_cast<float>(static_cast<double>(g4prod) * 0.3448275862068966);
  const float inv_c = 1.0f / c;
  for (int i = 0; i < npix; i++) {
    const float a = c * static_cast<float>(image[i]);
    const float b = g * k[i];
    // Dividing by c brings the difference back to image units: t = image - (g / c) x k. A larger
    // agc6 makes c smaller and so gives k more weight; agc6 = 0 gives c = 0.0068359375 / 16, and
    // agc6 = 16 gives half of that.
    p.t[i] = (a - b) * inv_c;
  }
  stretch(p.t, npix, 1024.0f, -1024.0f, p.out);
  std::memcpy(image, p.out, static_cast<size_t>(npix) * 2);
  return 0;
}

// ---- DCT ----------------------------------------------------------------------

namespace {

// Returns roughly sqrt(x): a bit-level first guess of 1 / sqrt(x), one Newton step, then a
// multiplication by x. x must be positive. For x = 1/64 the result is close to 0.125 but not
// exact, so the basis built from it is only nearly orthonormal.
float inv_sqrt_scale(float x) {
  float y = fp_bits_float(0x5F3759DFu - (fp_float_bits(x) >> 1));
  float h = 0.5f * x;
  h = h * y;
  h = h * y;
  y = y * (1.5f - h);
  return x * y;
}

// coef = B X B^T through the work plane w (N x N).
void dct_forward(int rows, int cols, int n, const float* b, const float* x, float* w, float* y) {
  // w[u][j] = sum over i < rows of B[u][i] X[i][j], for j < cols.
  for (int u = 0; u < n; u++) {
    for (int j = 0; j < cols; j++) {
      float s = 0.0f;
      // Stopping at rows has the effect of padding the plane with zeros down to n rows, without
      // storing the padding. The second pass stops at cols for the same reason.
      for (int i = 0; i < rows; i++) s = s + b[u * n + i] * x[i * cols + j];
      w[u * n + j] = s;
    }
  }
  // y[u][v] = sum over j < cols of w[u][j] B[v][j].
  for (int u = 0; u < n; u++) {
    for (int v = 0; v < n; v++) {
      float s = 0.0f;
      for (int j = 0; j < cols; j++) s = s + w[u * n + j] * b[v * n + j];
      y[u * n + v] = s;
    }
  }
}

// plane = corner of B^T Y B through the work plane w.
void dct_inverse(int rows, int cols, int n, const float* b, const float* y, float* w, float* x) {
  // w[i][v] = sum over u of B[u][i] Y[u][v], for i < rows.
  for (int i = 0; i < rows; i++) {
    for (int v = 0; v < n; v++) {
      float s = 0.0f;
      // All n coefficients contribute here, but only the rows and columns of the plane are
      // produced, so the padded part is never computed.
      for (int u = 0; u < n; u++) s = s + b[u * n + i] * y[u * n + v];
      w[i * n + v] = s;
    }
  }
  // x[i][j] = sum over v of w[i][v] B[v][j].
  for (int i = 0; i < rows; i++) {
    for (int j = 0; j < cols; j++) {
      float s = 0.0f;
      for (int v = 0; v < n; v++) s = s + w[i * n + v] * b[v * n + j];
      x[i * cols + j] = s;
    }
  }
}

int dct_size(int rows, int cols) { return rows > cols ? rows : cols; }

}  // namespace

// basis must hold n x n floats, n being the larger side. Row 0 has its own scale because its
// cosine is constant.
void dctinit(int rows, int cols, float* basis) {
  const int n = dct_size(rows, cols);
  if (n < 1 || basis == nullptr) return;
  const float inv_n = 1.0f / static_cast<float>(n);
  const float s0 = inv_sqrt_scale(inv_n);
  const float s1 = inv_sqrt_scale(2.0f / static_cast<float>(n));
  const double step = static_cast<double>(inv_n) * M_PI;
  for (int u = 0; u < n; u++) {
    const float s = u == 0 ? s0 : s1;
    for (int i = 0; i < n; i++) {
      // The angle is formed in double and narrowed once for cv_cos. For n = 4, u = 1, i = 0 it is
      // 0.5 x pi / 4 = pi / 8.
      const double angle = (static_cast<double>(i) + 0.5) * static_cast<double>(u) * step;
      basis[u * n + i] = s * cv_cos(static_cast<float>(angle));
    }
  }
}

// coef must hold n x n floats even when the plane is not square. On a pool shortage the function
// returns without a signal and coef keeps its old content.
void dcttransm(int rows, int cols, const float* basis, const float* plane, float* coef) {
  const int n = dct_size(rows, cols);
  if (rows < 1 || cols < 1 || basis == nullptr || plane == nullptr || coef == nullptr) return;
  float* w = static_cast<float*>(finger_malloc(n * n * 4, 0));
  if (w == nullptr) return;
  dct_forward(rows, cols, n, basis, plane, w, coef);
  finger_free(w);
}

void idcttransm(int rows, int cols, const float* basis, const float* coef, float* plane) {
  const int n = dct_size(rows, cols);
  if (rows < 1 || cols < 1 || basis == nullptr || plane == nullptr || coef == nullptr) return;
  float* w = static_cast<float*>(finger_malloc(n * n * 4, 0));
  if (w == nullptr) return;
  dct_inverse(rows, cols, n, basis, coef, w, plane);
  finger_free(w);
}

// ---- fits -----------------------------------------------------------------------

namespace {

// An entry takes part when its total gain can be divided by.
bool usable_gain(float g) { return std::isfinite(g) && g != 0.0f; }

// For used = 4 this is 1 / 3.9548, about 0.2529. The tiny addend keeps the division finite when
// used is 0.
float fit_scale(int used) {
  return static_cast<float>(1.0 / (1e-10 + static_cast<double>(used) * 0.9887));
}

// Common checks; returns 1 to go on.
int32_t fit_args(const float* planes, int n, int cols, int rows, const uint32_t* entries,
                 float* k_out, int* npix) {
  // With n of 0 or less nothing is read from planes or entries, so null passes here; such a fit
  // then fails later for having no usable entry.
  if (n > 0 && (planes == nullptr || entries == nullptr)) return -1;
  if (k_out == nullptr) return -2;
  if (!plane_size(cols, rows, npix)) return -1;
  return 1;
}

// A fit that produced a value that is not finite hands back none of it.
int32_t finish_fit(float* k_out, int npix, int used) {
  if (used == 0) return -1;
  for (int i = 0; i < npix; i++) {
    if (!std::isfinite(k_out[i])) {
      std::memset(k_out, 0, static_cast<size_t>(npix) * 4);
      return -1;
    }
  }
  return 0;
}

// Has to apply the same test as the loops of the fits, since the scale c is derived from this
// count and must match the number of planes summed.
int count_usable(const uint32_t* entries, int n) {
  int used = 0;
  for (int j = 0; j < n; j++) used += usable_gain(fp_entry_gain(entries + j * 7)) ? 1 : 0;
  return used;
}

}  // namespace

int32_t CalculteKByAGC(const float* planes, int n, int cols, int rows, const uint32_t* entries,
                       float* k_out) {
  int npix = 0;
  const int32_t r = fit_args(planes, n, cols, rows, entries, k_out, &npix);
  if (r != 1) return r;
  // Cleared first because the loop accumulates into it, and so that a fit without a usable entry
  // hands back zeros.
  std::memset(k_out, 0, static_cast<size_t>(npix) * 4);
  const int used = n > 0 ? count_usable(entries, n) : 0;
  const float c = fit_scale(used);
  for (int j = 0; j < n && used > 0; j++) {
    const float g = fp_entry_gain(entries + j * 7);
    if (!usable_gain(g)) continue;
    // With one usable entry, c is about 1.0114; at g = 2 a plane value of 8 then contributes about
    // -4.05 to k.
    const float w = c / g;
    const float* p = planes + static_cast<int64_t>(j) * npix;
    for (int i = 0; i < npix; i++) k_out[i] = k_out[i] - w * p[i];
  }
  return finish_fit(k_out, npix, used);
}

int32_t CalculteKByAGCfirst(const float* planes, int n, int cols, int rows,
                            const uint32_t* entries, float* k_out) {
  int npix = 0;
  const int32_t r = fit_args(planes, n, cols, rows, entries, k_out, &npix);
  if (r != 1) return r;
  const int used = n > 0 ? count_usable(entries, n) : 0;
  if (used == 0) {
    std::memset(k_out, 0, static_cast<size_t>(npix) * 4);
    return -1;
  }
  const int nn = dct_size(rows, cols);
  // A long thin plane can pass plane_size and still fail here: 1 x 20000 has 20000 pixels, but its
  // square basis would need 400 million floats.
  if (static_cast<int64_t>(nn) * nn > 0x1FFFFFFF / 4) return -1;
  const int sq = nn * nn;
  float* basis = static_cast<float*>(finger_malloc(sq * 4, 0));
  float* t = static_cast<float*>(finger_malloc(npix * 4, 0));
  float* y = static_cast<float*>(finger_malloc(sq * 4, 0));
  float* w = static_cast<float*>(finger_malloc(sq * 4, 0));
  unsigned char* mask = static_cast<unsigned char*>(finger_malloc(sq, 0));
  // gaussFilter_8u takes its own work planes from the pool and skips the
  // smoothing when it cannot; a free region of their whole size, made sure of
  // here, lets every one of them fit.
  void* probe = finger_malloc((nn + 4) * nn * 4 + 512, 0);
  const bool ok = basis && t && y && w && mask && probe;
  finger_free(probe);
  if (!ok) {
    finger_free(mask);
    finger_free(w);
    finger_free(y);
    finger_free(t);
    finger_free(basis);
    return -1;
  }
  std::memset(k_out, 0, static_cast<size_t>(npix) * 4);
  dctinit(rows, cols, basis);
  const float c = fit_scale(used);
  for (int j = 0; j < n; j++) {
    const float g = fp_entry_gain(entries + j * 7);
    if (!usable_gain(g)) continue;
    const float s = c / g;
    const float* p = planes + static_cast<int64_t>(j) * npix;
    for (int i = 0; i < npix; i++) t[i] = s * p[i];
    dct_forward(rows, cols, nn, basis, t, w, y);
    double mean = 0.0, dev = 0.0;
    getMeanStd_32f(y, nn, nn, &mean, &dev);
    // The limits come from all coefficients of this one plane, including the low rows and columns
    // that are exempt from replacement below.
    const double hi = mean + 2.0 * dev;
    const double lo = mean - 2.0 * dev;
    for (int i = 0; i < sq; i++) {
      const double v = y[i];
      mask[i] = (v > hi || v < lo) ? 1 : 0;
    }
    gaussFilter_8u(mask, nn, nn, mask, 1.5f, 3);
    const float m = static_cast<float>(mean);
    // Coefficients with u or v below 2 keep their value even where the mask is set: (1, 5) is
    // kept, (2, 2) can be replaced.
    for (int u = 2; u < nn; u++) {
      for (int v = 2; v < nn; v++) {
        if (mask[u * nn + v] > 0.5) y[u * nn + v] = m;
      }
    }
    dct_inverse(rows, cols, nn, basis, y, w, t);
    for (int i = 0; i < npix; i++) k_out[i] = k_out[i] - t[i];
  }
  finger_free(mask);
  finger_free(w);
  finger_free(y);
  finger_free(t);
  finger_free(basis);
  return finish_fit(k_out, npix, used);
}

int32_t cv_get_calibration_data(const float* planes, const uint32_t* entries, int n, int cols,
                                int rows, uint32_t /*module_id*/, float* k_out) {
  if (planes == nullptr || entries == nullptr || k_out == nullptr) return -1;
  uint32_t* copy = nullptr;
  if (n > 0) {
    // Guards n * 28, the byte size of n seven-word entries, against overflowing an int.
    if (n > 0x7FFFFFFF / 28) return -1;
    copy = static_cast<uint32_t*>(finger_malloc(n * 28, 0));
    if (copy == nullptr) return -1;
    std::memcpy(copy, entries, static_cast<size_t>(n) * 28);
  }
  // Without a pcalinfo object the first fit is used.
  const bool refit = pcalinfo != nullptr && pcalinfo->cal_state != 0;
  const int32_t r = refit ? CalculteKByAGC(planes, n, cols, rows, copy, k_out)
                          : CalculteKByAGCfirst(planes, n, cols, rows, copy, k_out);
  finger_free(copy);
  // Folds the results of the fits, 0 for success and -1 or -2 for failure, into 1 and -1.
  return r == 0 ? 1 : -1;
}
