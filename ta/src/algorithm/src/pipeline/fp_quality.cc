// Quality score of a quantised 8-bit fingerprint image and the offered
// frequency and direction scores.
#include "fp_quality.h"

#include <cstring>

#include "fp_fft.h"
#include "fp_filter.h"
#include "fp_kernel_util.h"
#include "fp_linear.h"
#include "fp_maindir.h"
#include "fp_math.h"
#include "fp_morph.h"
#include "fp_pool_room.h"

using fp_kernel::release;
using fp_kernel::scratch;

namespace {

// The divisor 576.0 in textureScore_q is 24 x 24, so this size and that literal have to change
// together.
constexpr int kTextureBlock = 24;
// The score step in dirScore_q assumes 8: a grid of 8 has 7 x 7 windows of four comparisons, 196
// in all, and the step is 1/196.
constexpr int kGrid = 8;

// sqrt(v) as v times the fast inverse square root with one Newton step.
float fastSqrt(float v) {
  // For v = 0 the estimate is large but finite, and the final product with v brings the result
  // back to 0, so a block without any gradient needs no special case.
  const uint32_t bits =
      0x5F3759DFu - static_cast<uint32_t>(static_cast<int32_t>(fp_float_bits(v)) >> 1);
  const float y0 = fp_bits_float(bits);
  const float y = y0 * (1.5f - 0.5f * v * y0 * y0);
  return v * y;
}

// 1 counts as a power of two; zero and negative values do not.
bool powerOfTwo(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

// Gives the smallest m with 2^m >= v, so 128 gives 7. It is the exact logarithm just for powers of
// two, which fft_2d checks before calling. The 64-bit shift keeps the loop from overflowing for v
// above 2^30.
int32_t log2Exact(int32_t v) {
  int32_t m = 0;
  while ((int64_t{1} << m) < v) ++m;
  return m;
}

float dot(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1]; }

// x^y by the library's fast power, except where that breaks down: its
// exponential wraps once the result falls below the smallest normal float
// (e^-87), giving large or negative values for 0 and tiny bases. There the
// power is 0, as the exact one nearly is.
float powOrZero(float x, float y) {
  // With the order 20 used by freqScore, a squared distance of 0.01 gives 20 x ln 0.01 = -92.1 and
  // returns 0, while 0.02 gives -78.2 and goes to the fast power. The zero test comes first so
  // that the logarithm is never asked for 0.
  const float ax = cv_fabs(x);
  if (ax == 0.0f || y * cv_log(ax) < -87.0f) return 0.0f;
  return cv_pow(x, y);
}

// A grey copy of the image: copied, or converted from 3-byte pixels.
uint8_t* greyCopy(const uint8_t* image, int32_t width, int32_t height, int32_t grey) {
  // The caller owns the returned plane and has to release it. Just the value 1 of grey means one
  // byte per pixel; any other value takes the 3-byte conversion. Null means the pool was short.
  const int64_t n = static_cast<int64_t>(width) * height;
  uint8_t* g = scratch<uint8_t>(n, false);
  if (g == nullptr) return nullptr;
  if (grey == 1) {
    std::memcpy(g, image, static_cast<size_t>(n));
  } else {
    color2gray(image, height, width, g);
  }
  return g;
}

}  // namespace

// Both scores share one set of gradients, taken from the smoothed image, so the smoothing has to
// be finished before the float copy and the two filters run.
int imgquality(const uint8_t* image, int32_t width, int32_t height) {
  if (image == nullptr) return -1;
  if (width < 1 || height < 1) return -1;
  const int64_t n = static_cast<int64_t>(width) * height;
  uint8_t* s = scratch<uint8_t>(n, false);
  float* f = scratch<float>(n, false);
  float* gx = scratch<float>(n, false);
  float* gy = scratch<float>(n, false);
  // Room for the kernels is checked while the four planes are held and before the first filter
  // runs. The release call also receives the planes that could not be obtained, as null pointers.
  if (!s || !f || !gx || !gy || !fp_pipeline::poolHasRoom(fp_pipeline::kernelRoom(height, width))) {
    release(gy, gx, f, s);
    return -1;
  }
  gaussFilterFix_8u(image, height, width, s, 1.5f, 3);
  for (int64_t p = 0; p < n; ++p) f[p] = static_cast<float>(s[p]);
  filter_1x3(f, height, width, gx);
  filter_3x1(f, height, width, gy);
  const float t = textureScore_q(f, gx, gy, width, height);
  const float d = dirScore_q(f, gx, gy, width, height);
  release(gy, gx, f, s);
  // The texture score tops out at 9/11 x 1.2 = 0.982 and the direction score at 1, so the largest
  // result is 1.982 x 50 = 99.1, rounded to 99.
  const float q = (t + d) * 50.0f;
  return fp_round_i32(static_cast<double>(q));
}

// Each block is judged by its gradient tensor: the square root of ((gxx - gyy)^2 + 4 gxy^2) / (gxx
// + gyy)^2 is near 1 when the gradients share one axis and near 0 when they point evenly in many
// directions.
float textureScore_q(const float* /*image*/, const float* gx, const float* gy, int32_t width,
                     int32_t height) {
  // Integer division drops the remainder: a 100 x 60 image has 4 x 2 blocks, and its last 4
  // columns and 12 rows are not scored.
  const int32_t by = height / kTextureBlock, bx = width / kTextureBlock;
  // No whole block: nothing is textured (the mean would be 0 / 0).
  if (bx < 1 || by < 1) return 0.0f;
  float total = 0.0f;
  for (int32_t i = 0; i < by; ++i) {
    for (int32_t j = 0; j < bx; ++j) {
      double sxx = 0.0, syy = 0.0, sxy = 0.0;
      for (int32_t r = i * kTextureBlock; r < (i + 1) * kTextureBlock; ++r) {
        for (int32_t c = j * kTextureBlock; c < (j + 1) * kTextureBlock; ++c) {
          const int64_t p = static_cast<int64_t>(r) * width + c;
          // The products below are formed in 32 bits before they are widened, so the gradients
          // must stay under 46341 in size. Differences of 8-bit pixels are far below that.
          const int32_t x = fp_trunc_i32(gx[p]), y = fp_trunc_i32(gy[p]);
          sxx += static_cast<double>(x * x);
          syy += static_cast<double>(y * y);
          sxy += static_cast<double>(x * y);
        }
      }
      const double gxx = sxx / 576.0, gyy = syy / 576.0, gxy = sxy / 576.0;
      const double num = 4.0 * gxy * gxy + (gxx - gyy) * (gxx - gyy);
      // The small constant keeps a flat block from dividing 0 by 0; its ratio, and so its
      // coherence, becomes 0.
      const double den = 1e-6 + (gxx + gyy) * (gxx + gyy);
      const float rho = static_cast<float>(num / den);
      float coherence = fastSqrt(rho);
      // Coherence above 0.818 earns nothing more, so strongly ridged blocks count alike and the
      // scaled mean stays below 1.
      if (static_cast<double>(coherence) > 9.0 / 11.0) coherence = static_cast<float>(9.0 / 11.0);
      total = static_cast<float>(static_cast<double>(total) + static_cast<double>(coherence));
    }
  }
  return static_cast<float>(static_cast<double>(total) * 1.2 / (bx * by));
}

// One direction is taken per grid cell, then neighbouring cells are compared by dot product, read
// as the cosine of the angle between them. Rows and columns beyond 8 whole cells are ignored.
float dirScore_q(const float* /*image*/, const float* gx, const float* gy, int32_t width,
                 int32_t height) {
  const int32_t bh = height / kGrid, bw = width / kGrid;
  float dirs[kGrid * kGrid][2];
  for (int32_t i = 0; i < kGrid; ++i) {
    for (int32_t j = 0; j < kGrid; ++j) {
      const int64_t at = static_cast<int64_t>(i) * bh * width + static_cast<int64_t>(j) * bw;
      mainDir(gx + at, gy + at, bh, bw, width, dirs[i * kGrid + j]);
    }
  }
  int32_t count = 0;
  // 0.9848 is the cosine of 10 degrees and 0.99996 that of about half a degree. Nearly identical
  // directions therefore count against the image too: a field with one direction throughout
  // collects all 196 counts and scores about 0.
  auto differs = [](float d) { return d < 0.9848 || d > 0.99996; };
  for (int32_t i = 0; i + 1 < kGrid; ++i) {
    for (int32_t j = 0; j + 1 < kGrid; ++j) {
      const float* a = dirs[i * kGrid + j];
      const float* b = dirs[i * kGrid + j + 1];
      const float* c = dirs[(i + 1) * kGrid + j];
      const float* d = dirs[(i + 1) * kGrid + j + 1];
      // Each 2 x 2 window compares its top pair, its bottom pair and both diagonals; cells
      // directly above each other are not compared. Horizontal pairs in the inner rows belong to
      // two windows and count twice.
      count += differs(dot(a, b));
      count += differs(dot(c, b));
      count += differs(dot(c, d));
      count += differs(dot(a, d));
    }
  }
  // The step is 1/196 held as a float, so 49 differing comparisons give about 0.75.
  const double step = static_cast<double>(0.00510204079029571f);
  return static_cast<float>(1.0 - count * step);
}

// ---- frequency score ----------------------------------------------------

void srfft(float* line, int32_t m, int32_t* ip, double* w, double* work) {
  // n complex values occupy 2n floats, which is also the length cdft is given. The line is
  // overwritten with its transform.
  const int32_t n = 1 << m;
  for (int32_t i = 0; i < 2 * n; ++i) work[i] = static_cast<double>(line[i]);
  cdft(2 * n, -1, work, ip, w);
  for (int32_t i = 0; i < 2 * n; ++i) line[i] = static_cast<float>(work[i]);
}

// The column pass runs on a transposed copy, because srfft needs the values of a line next to each
// other. The second transpose restores the row layout in the caller's buffer.
int fft_2d(float* data, int32_t rows, int32_t cols) {
  if (data == nullptr || !powerOfTwo(rows) || !powerOfTwo(cols)) return -1;
  const int32_t longer = rows > cols ? rows : cols;
  const int64_t n = static_cast<int64_t>(rows) * cols;
  // The tables are sized for the longer side so that one pair serves both the row and the column
  // transforms.
  int32_t* ip = scratch<int32_t>(static_cast<int64_t>(longer) + 2);
  double* w = scratch<double>(longer / 2 + 1);
  double* work = scratch<double>(2 * static_cast<int64_t>(longer), false);
  float* t = scratch<float>(2 * n, false);
  if (!ip || !w || !work || !t) {
    release(t, work, w, ip);
    return -1;
  }
  // A zero here tells cdft that its tables are not built yet. The first transform fills ip and w
  // and later ones reuse them, so the two must stay together and unchanged between calls.
  ip[0] = 0;
  const int32_t mc = log2Exact(cols), mr = log2Exact(rows);
  auto transpose = [](const float* src, float* dst, int32_t r_count, int32_t c_count) {
    for (int32_t r = 0; r < r_count; ++r) {
      for (int32_t c = 0; c < c_count; ++c) {
        // The factor 2 keeps the real and imaginary part of a value together while it moves.
        const int64_t from = 2 * (static_cast<int64_t>(r) * c_count + c);
        const int64_t to = 2 * (static_cast<int64_t>(c) * r_count + r);
        dst[to] = src[from];
        dst[to + 1] = src[from + 1];
      }
    }
  };
  for (int32_t r = 0; r < rows; ++r) srfft(data + 2 * static_cast<int64_t>(r) * cols, mc, ip, w, work);
  transpose(data, t, rows, cols);
  for (int32_t c = 0; c < cols; ++c) srfft(t + 2 * static_cast<int64_t>(c) * rows, mr, ip, w, work);
  // The transposed plane has cols rows of rows values, hence the swapped counts.
  transpose(t, data, cols, rows);
  release(t, work, w, ip);
  return 0;
}

// The transform runs in a plane of its own and is copied out at the end, so a failure leaves the
// caller's output untouched.
int dft(const uint8_t* image, float* out, int32_t rows, int32_t cols) {
  if (image == nullptr || out == nullptr || !powerOfTwo(rows) || !powerOfTwo(cols)) return -1;
  const int64_t n = static_cast<int64_t>(rows) * cols;
  float* plane = scratch<float>(2 * n, false);
  if (plane == nullptr) return -1;
  for (int64_t i = 0; i < n; ++i) {
    plane[2 * i] = static_cast<float>(image[i]);
    plane[2 * i + 1] = 0.0f;
  }
  const int rc = fft_2d(plane, rows, cols);
  if (rc == 0) std::memcpy(out, plane, static_cast<size_t>(2 * n) * sizeof(float));
  release(plane);
  return rc;
}

// Elements move as raw 32-bit words, so float planes keep their exact bits. The zero-frequency
// value goes from (0, 0) to (rows / 2, cols / 2).
int shift_fft(void* plane, int32_t rows, int32_t cols) {
  if (plane == nullptr || rows < 2 || cols < 2 || (rows & 1) || (cols & 1)) return -1;
  auto* p = static_cast<uint32_t*>(plane);
  const int32_t hr = rows / 2, hc = cols / 2;
  // Walking the upper half is enough, since every swap also fills its partner in the lower half;
  // going on would undo the work.
  for (int32_t r = 0; r < hr; ++r) {
    for (int32_t c = 0; c < cols; ++c) {
      // (r, c) swaps with (r + hr, c + hc mod cols): quadrant 1 with 3 and
      // 2 with 4.
      const int32_t c2 = c < hc ? c + hc : c - hc;
      uint32_t& a = p[static_cast<int64_t>(r) * cols + c];
      uint32_t& b = p[static_cast<int64_t>(r + hr) * cols + c2];
      const uint32_t tmp = a;
      a = b;
      b = tmp;
    }
  }
  return 0;
}

// This is a low-pass gain: 1 at the centre, one half where the powered distance equals a, and
// falling towards 0 beyond it.
void ButterWorthFilter(float* out, const float* d2, int32_t cols, int32_t rows, float d0,
                       int32_t order) {
  uint64_t bits;
  const double base = static_cast<double>(d0);
  std::memcpy(&bits, &base, sizeof bits);
  const double high = static_cast<double>(static_cast<int32_t>(bits >> 32));
  // The high word of a double grows roughly in line with its logarithm, so scaling its distance
  // from the constant by 2 x order raises d0 to that power approximately. The low word is left
  // zero.
  const int32_t new_high =
      fp_trunc_i32(1072632447.0 + 2.0 * order * (high - 1072632447.0));
  const uint64_t abits = static_cast<uint64_t>(static_cast<uint32_t>(new_high)) << 32;
  double a;
  std::memcpy(&a, &abits, sizeof a);
  const int64_t n = static_cast<int64_t>(rows) * cols;
  // The gain is formed in double because a can be tiny: 0.08^40 is about 1e-44, below the smallest
  // normal float.
  for (int64_t i = 0; i < n; ++i) {
    const double pw = static_cast<double>(powOrZero(d2[i], static_cast<float>(order)));
    out[i] = static_cast<float>(a / (pw + a));
  }
}

// The score measures how unevenly the spectral energy is spread over 13 rings around zero
// frequency. It pads the image, takes the magnitude spectrum, weighs it with differences of
// low-pass filters and compares the ring energies.
float freqScore(const uint8_t* image, int32_t width, int32_t height, int32_t grey) {
  if (image == nullptr || width < 1 || height < 1) return 0.0f;
  const float ln2 = cv_log(2.0f);
  // The exponent is rounded up: a height of 100 gives log2 = 6.64, so 7 and a padded side of 128.
  const float fp = cv_pow(2.0f, cv_ceil(cv_log(static_cast<float>(height)) / ln2));
  const float fq = cv_pow(2.0f, cv_ceil(cv_log(static_cast<float>(width)) / ln2));
  // The fast logarithm and power may miss: only padded sides that are
  // powers of two and hold the image are used.
  const int32_t P = fp_round_i32(fp), Q = fp_round_i32(fq);
  if (!powerOfTwo(P) || !powerOfTwo(Q) || P < height || Q < width) return 0.0f;
  const int64_t n = static_cast<int64_t>(P) * Q;

  uint8_t* g = greyCopy(image, width, height, grey);
  uint8_t* padded = scratch<uint8_t>(n, false);
  float* spectrum = scratch<float>(2 * n, false);
  float* mag = scratch<float>(n, false);
  float* d2 = scratch<float>(n, false);
  float* h_prev = scratch<float>(n, false);
  float* h_next = scratch<float>(n, false);
  float* band = scratch<float>(n, false);
  // The pointers are captured by reference, so both filter planes are released even after the loop
  // below has exchanged them.
  auto release_all = [&] { release(band, h_next, h_prev, d2, mag, spectrum, padded, g); };
  if (!g || !padded || !spectrum || !mag || !d2 || !h_prev || !h_next || !band) {
    release_all();
    return 0.0f;
  }
  expandImage_8u(g, height, width, padded, P, Q);
  if (dft(padded, spectrum, P, Q) != 0) {
    release_all();
    return 0.0f;
  }
  for (int64_t i = 0; i < n; ++i) {
    const float re = spectrum[2 * i], im = spectrum[2 * i + 1];
    mag[i] = cv_sqrt(re * re + im * im);
  }
  // The spectrum has to be centred before it is weighed, because the distances below are zero at
  // (P / 2, Q / 2).
  shift_fft(mag, P, Q);
  for (int32_t u = 0; u < P; ++u) {
    for (int32_t v = 0; v < Q; ++v) {
      // Offsets are in cycles per pixel, from -0.5 up to just under 0.5, so rings keep their
      // meaning whatever the padded size.
      const float a = static_cast<float>(u) / static_cast<float>(P) - 0.5f;
      const float b = static_cast<float>(v) / static_cast<float>(Q) - 0.5f;
      d2[static_cast<int64_t>(u) * Q + v] = powOrZero(a, 2.0f) + powOrZero(b, 2.0f);
    }
  }
  static const float kCutoff[14] = {0.08f,       0.10642857f, 0.13285714f, 0.15928571f,
                                    0.18571429f, 0.21214285f, 0.23857144f, 0.265f,
                                    0.29142857f, 0.31785715f, 0.34428573f, 0.37071428f,
                                    0.39714286f, 0.42357144f};
  float energy[14] = {};
  ButterWorthFilter(h_prev, d2, Q, P, kCutoff[0], 20);
  for (int k = 1; k < 14; ++k) {
    ButterWorthFilter(h_next, d2, Q, P, kCutoff[k], 20);
    // The difference of two neighbouring low-pass gains leaves the ring between kCutoff[k - 1] and
    // kCutoff[k].
    subtract(h_next, h_prev, band, Q, P);
    multiply(band, mag, band, Q, P);
    energy[k] = sum(band, P, Q);
    // Exchanging the planes lets the current filter serve as the lower edge of the next ring, so
    // it is not computed twice.
    float* t = h_prev;
    h_prev = h_next;
    h_next = t;
  }
  release_all();

  double s1 = 0.0, s2 = 0.0;
  for (int k = 1; k <= 6; ++k) s1 += energy[k];
  for (int k = 7; k <= 12; ++k) s2 += energy[k];
  // An image without energy also leaves here, with both sums 0, which keeps s from being a zero
  // divisor below.
  if (s1 <= s2) return 0.0f;
  const double s = s1 + s2;
  double hs = 0.0;
  for (int k = 1; k <= 13; ++k) {
    // The small addend keeps the logarithm away from 0 for an empty ring.
    hs += static_cast<double>(energy[k] * cv_log(energy[k] + 1e-6f));
  }
  // This is close to ln 13 less the entropy of the ring shares. An even spread gives about 0; all
  // the energy in a single inner ring gives 5 x ln 13 = 12.8, which is cut to 1.
  const double score = 5.0 * (hs / s + static_cast<double>(cv_log(13.0f)) -
                               static_cast<double>(cv_log(static_cast<float>(s))));
  return score > 1.0 ? 1.0f : static_cast<float>(score);
}

// ---- direction consistency -----------------------------------------------

float dirScore(const uint8_t* image, int32_t width, int32_t height, int32_t grey) {
  // The score goes through three stages: a mask of covered pixels, a direction for each well
  // covered block, and a scan that strikes out blocks that disagree with their neighbours.
  if (image == nullptr || width < 1 || height < 1) return 0.0f;
  const int64_t n = static_cast<int64_t>(width) * height;
  const int32_t brows = height / 16, bcols = width / 16;
  const int64_t blocks = static_cast<int64_t>(brows) * bcols;
  uint8_t* g = greyCopy(image, width, height, grey);
  uint8_t* mask = scratch<uint8_t>(n, false);
  float* f = scratch<float>(n, false);
  float* gx = scratch<float>(n, false);
  float* gy = scratch<float>(n, false);
  // At least one element is requested, so an image smaller than a block still gets a pointer and
  // null keeps meaning a short pool.
  uint8_t* valid = scratch<uint8_t>(blocks > 0 ? blocks : 1);
  float* dirs = scratch<float>(2 * (blocks > 0 ? blocks : 1));
  auto release_all = [&] { release(dirs, valid, gy, gx, f, mask, g); };
  if (!g || !mask || !f || !gx || !gy || !valid || !dirs ||
      !fp_pipeline::poolHasRoom(fp_pipeline::kernelRoom(height, width))) {
    release_all();
    return 0.0f;
  }
  gaussFilterFix_8u(g, height, width, mask, 0.5f, 3);
  for (int64_t p = 0; p < n; ++p) mask[p] = mask[p] >= 11 ? 255 : 0;
  uint8_t element[25];
  getStructuringMorpho(element, 5, 5, 0);
  // Dilation followed by erosion closes small dark gaps, such as the valleys between ridges,
  // without a lasting growth of the outline.
  dilate(mask, height, width, mask, element, 5, 5);
  erode(mask, height, width, mask, element, 5, 5);
  // The gradients come from the unsmoothed grey copy; the smoothing served just the mask.
  for (int64_t p = 0; p < n; ++p) f[p] = static_cast<float>(g[p]);
  filter_1x3(f, height, width, gx);
  filter_3x1(f, height, width, gy);

  for (int32_t i = 0; i < brows; ++i) {
    for (int32_t j = 0; j < bcols; ++j) {
      const int64_t at = static_cast<int64_t>(i) * 16 * width + static_cast<int64_t>(j) * 16;
      int32_t cover = 0;
      for (int32_t r = 0; r < 16; ++r) {
        for (int32_t c = 0; c < 16; ++c) cover += mask[at + static_cast<int64_t>(r) * width + c] != 0;
      }
      const int64_t b = static_cast<int64_t>(i) * bcols + j;
      // 230.4 is 90 % of 256, so a block needs at least 231 covered pixels.
      valid[b] = cover > 230.4 ? 1 : 0;
      if (valid[b]) mainDir(gx + at, gy + at, 16, 16, width, dirs + 2 * b);
    }
  }
  int32_t count = 0;
  for (int32_t i = 0; i < brows; ++i) {
    for (int32_t j = 0; j < bcols; ++j) {
      const int64_t b = static_cast<int64_t>(i) * bcols + j;
      if (!valid[b]) continue;
      const int64_t up = b - bcols, left = b - 1;
      // 0.707 is about the cosine of 45 degrees. The validity test comes first because no
      // direction was computed for an invalid neighbour.
      if (i > 0 && valid[up] && dot(dirs + 2 * b, dirs + 2 * up) < 0.707) {
        // A struck block is cleared at once, so the blocks to its right and below are not compared
        // with it. The outcome therefore depends on the scan order, and the jump to the next block
        // prevents a second count.
        valid[b] = 0;
        ++count;
        continue;
      }
      if (j > 0 && valid[left] && dot(dirs + 2 * b, dirs + 2 * left) < 0.707) {
        valid[b] = 0;
        ++count;
      }
    }
  }
  int64_t remaining = 0;
  for (int64_t b = 0; b < blocks; ++b) remaining += valid[b];
  release_all();
  // With 5 blocks struck and 20 left the score is 1 - 5.001 / 20.001, about 0.75. With no valid
  // block at all it is 1 - 0.001 / 0.001 = 0.
  return static_cast<float>(1.0 - (count + 0.001) / (static_cast<double>(remaining) + 0.001));
}

// ---- drawing and reductions ------------------------------------------------

void drawDir(uint8_t* image, int32_t stride, int32_t rows, const int32_t rect[4], float ex,
             float ey, int32_t length) {
  if (image == nullptr || rect == nullptr || stride < 1 || rows < 1) return;
  // rect[3] extends along x and rect[2] along y, so the last two entries are in the opposite order
  // to the first two.
  const int32_t cx = rect[0] + rect[3] / 2, cy = rect[1] + rect[2] / 2;
  // Halving truncates, so a length of 5 draws the four points t = -2 .. 1.
  for (int32_t t = -(length / 2); t < length / 2; ++t) {
    const int32_t x = fp_round_i32(static_cast<float>(cx) + static_cast<float>(t) * ex);
    const int32_t y = fp_round_i32(static_cast<float>(cy) + static_cast<float>(t) * ey);
    // Points off the image are not drawn.
    if (x < 0 || x >= stride || y < 0 || y >= rows) continue;
    image[static_cast<int64_t>(y) * stride + x] = 255;
  }
}

// The running total is single precision, so its rounding depends on the order of addition; summing
// in another order can shift the ring energies of freqScore.
float sum(const float* plane, int32_t rows, int32_t cols) {
  float s = 0.0f;
  if (plane == nullptr) return s;
  const int64_t n = static_cast<int64_t>(rows) * cols;
  for (int64_t i = 0; i < n; ++i) s = s + plane[i];
  return s;
}

double countNonzero(const uint8_t* plane, int32_t rows, int32_t cols) {
  if (plane == nullptr || rows < 1 || cols < 1) return 0.0;
  const int64_t n = static_cast<int64_t>(rows) * cols;
  int64_t count = 0;
  for (int64_t i = 0; i < n; ++i) count += plane[i] != 0;
  return static_cast<double>(count);
}
