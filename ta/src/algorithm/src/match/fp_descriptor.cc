// Gradient and band descriptors and the three bit codes.
#include "fp_descriptor.h"

#include <cstdint>
#include <cstring>

#include "fp_engine_state.h"
#include "fp_math.h"
#include "fp_memory.h"
#include "fp_orient_hist.h"
#include "fp_sort.h"
#include "fp_vecmath.h"

namespace {

// Spatial and orientation bins of the gradient descriptor; the histogram
// has one extra cell on every side of each dimension.
constexpr int kD = 4;
constexpr int kN = 8;
// For kD = 4 and kN = 8 this is 6 * 6 * 10 = 360 floats, or 1440 bytes, which fits in the 1960
// bytes reserved below.
constexpr int kHistFloats = (kD + 2) * (kD + 2) * (kN + 2);
// Bytes of the work buffer after the eight sample arrays.
constexpr int kHistBytes = 1960;

// Sample arrays of a window of the given radius, each rounded up to four
// floats.
inline int64_t sampleArrayFloats(int radius) {
  // Computed in 64 bits so that a large radius cannot overflow before the callers compare the size
  // with their buffer. Radius 2 gives 5 * 5 = 25 samples, rounded up to 28 floats.
  const int64_t side = 2 * static_cast<int64_t>(radius) + 1;
  return (side * side + 3) & ~int64_t{3};
}

// Must match the layout in collectSamples: eight arrays, then the histogram. Radius 2 needs 28 * 8
// + 490 = 714 floats.
inline int64_t workFloatsFor(int radius) { return sampleArrayFloats(radius) * 8 + kHistBytes / 4; }

// Open at both ends: a sample less than one bin outside the d x d grid still counts, because part
// of its weight can reach a border cell. With d = 4, -0.5 passes while -1 and 4 do not.
inline bool inBins(float rb, float cb, float d) {
  return rb > -1.0f && rb < d && cb > -1.0f && cb < d;
}

// Rows lie back to back with a stride of cols. There is no range check here, so the caller keeps r
// inside the plane.
inline float* rowOf(const fpPlane& p, int r) {
  return p.data + static_cast<int64_t>(r) * p.cols;
}

// Position of a candidate in its octave: (f y + 0.5) and (f x + 0.5) with
// the product in single and the sum in double precision, truncated.
inline void octavePosition(const fpSiftPoint& p, float f, int* r, int* c) {
  *r = fp_trunc_i32(static_cast<double>(f * p.y) + 0.5);
  *c = fp_trunc_i32(static_cast<double>(f * p.x) + 0.5);
}

}  // namespace

// Half the diagonal of a square of kD + 1 bins, each 3 s pixels wide, so the window covers the bin
// grid at any rotation. For s = 2 the bins are 6 pixels wide and 6 * 0.7071 * 5 = 21.2 rounds to
// 21. The descriptor functions repeat this expression with their own d, and the buffer sizing
// relies on both agreeing.
int descriptorRadius(float s) {
  const float hw = 3.0f * s;
  return fp_round_i32(static_cast<double>((hw * 0.70710677f) * static_cast<float>(kD + 1)));
}

namespace {

// The samples of one gradient descriptor window, collected from the
// precomputed gradient planes: bin coordinates RB and CB (each + 1),
// weighted magnitude G and orientation O.
struct Samples {
  // The pointers all lead into the caller's work buffer; the struct owns nothing and is valid only
  // as long as that buffer.
  float* RB;
  float* CB;
  float* G;
  float* O;
  float* hist;
  // Number of entries filled in each of the four sample arrays; it may be 0 when the window misses
  // the plane's interior.
  int64_t count;
};

// Collects the samples of the window of the given radius around (r, c) into
// the work buffer and clears the histogram behind the eight sample arrays.
// cos_t and sin_t are already divided by hw.
Samples collectSamples(const fpPlane* gauss, int r, int c, int radius, float hw, float cos_t,
                       float sin_t, int d, int n, float* work, const fpPlane* grad_mag,
                       const fpPlane* grad_ori) {
  // The caller has already checked with workFloatsFor that the buffer holds this layout; nothing
  // is checked again here.
  const int64_t L = sampleArrayFloats(radius);
  Samples smp{work, work + L, work + 2 * L, work + 3 * L, work + 8 * L, 0};
  // The fifth array holds the window weights. They need 2 * radius + 1 floats, never more than the
  // (2 * radius + 1) squared that the array has room for.
  float* w = work + 4 * L;
  // The sample arrays are written before they are read; only the histogram
  // needs clearing, which keeps one descriptor from seeing another's.
  std::memset(smp.hist, 0, static_cast<size_t>((d + 2) * (d + 2) * (n + 2)) * sizeof(float));

  const int rows = gauss->rows;
  const int cols = gauss->cols;
  // The window is clipped to the plane without its one-pixel border, the same area that
  // calcSiftDescriptorsEx samples. With r = 10, radius = 21 and 80 rows, y runs from 1 to 31. A
  // window wholly outside gives an empty range and no samples.
  const int i0 = r - radius > 1 ? r - radius : 1;
  const int i1 = r + radius < rows - 2 ? r + radius : rows - 2;
  const int j0 = c - radius > 1 ? c - radius : 1;
  const int j1 = c + radius < cols - 2 ? c + radius : cols - 2;

  // Separable window weight, one entry per offset -radius .. radius.
  const float e = -2.0f / static_cast<float>(d * d);
  const float step = 1.0f / hw;
  // u is the offset from the keypoint in bins, not pixels. Rotation keeps distances, so the weight
  // can be taken along the unrotated axes and split into a row factor and a column factor.
  float u = static_cast<float>(-radius) * step;
  for (int k = 0; k <= 2 * radius; ++k) {
    w[k] = fastExp((u * u) * e);
    u = u + step;
  }

  // Bin coordinates of the samples, stepped along rows and columns.
  const float df = static_cast<float>(d);
  // Shifts the keypoint to the middle of the grid: for d = 4 it is 1.5, halfway between bins 1 and
  // 2.
  const float centre = df * 0.5f - 0.5f;
  const float fi = static_cast<float>(i0 - r);
  const float fj = static_cast<float>(j0 - c);
  // Bin coordinates of the window's first sample. One column further adds (sin_t, cos_t) to (rb,
  // cb) and one row further adds (cos_t, -sin_t), so the loops need additions only.
  float rb_row = (fi * cos_t + fj * sin_t) + centre;
  float cb_row = (centre + fj * cos_t) - fi * sin_t;
  const float span = static_cast<float>(j1 - j0);
  const float* M = grad_mag->data;
  const float* A = grad_ori->data;
  int64_t count = 0;
  for (int y = i0; y <= i1; ++y) {
    float rb = rb_row;
    float cb = cb_row;
    int first = j0;
    // The bin square is convex, so the samples of a row that fall inside it form one run. This
    // scan finds its left end and the one below its right end, and the copying loop then goes
    // without a test.
    while (first <= j1 && !inBins(rb, cb, df)) {
      rb = rb + sin_t;
      cb = cb + cos_t;
      ++first;
    }
    // A row that never enters the square leaves first at j1 + 1 and adds nothing.
    if (first <= j1) {
      // Jumps straight to the coordinates of column j1, from which the right end is searched
      // backwards.
      float rbl = rb_row + span * sin_t;
      float cbl = cb_row + span * cos_t;
      int last = j1;
      while (last > first && !inBins(rbl, cbl, df)) {
        rbl = rbl - sin_t;
        cbl = cbl - cos_t;
        --last;
      }
      const float wy = w[y - r + radius];
      const float* mrow = M + static_cast<int64_t>(y) * cols;
      const float* arow = A + static_cast<int64_t>(y) * cols;
      for (int x = first; x <= last; ++x) {
        // The shift by one moves coordinates from (-1, d) into the padded histogram, where cell 0
        // is the border.
        smp.RB[count] = rb + 1.0f;
        smp.CB[count] = cb + 1.0f;
        // The product of the two one-dimensional weights equals the weight of the summed squared
        // distance, since exp(a) * exp(b) = exp(a + b).
        smp.G[count] = (w[x - c + radius] * mrow[x]) * wy;
        smp.O[count] = arow[x];
        ++count;
        rb = rb + sin_t;
        cb = cb + cos_t;
      }
    }
    // Steps the row start, not rb and cb, which have moved by a varying number of columns.
    rb_row = rb_row + cos_t;
    cb_row = cb_row - sin_t;
  }
  smp.count = count;
  return smp;
}

// Histogram cells (i + 1, j + 1) into the descriptor, the two wrap-around
// orientation bins folded into bins 0 and 1.
void foldHistogram(float* hist, int d, int n, float* desc) {
  // The border cells are dropped: they only caught the shares of samples near the edge of the
  // grid. With d = 4 and n = 8, cell (0, 0) is read from offset (1 * 6 + 1) * 10 = 70. Bin n lies
  // a full turn from bin 0, hence the fold. desc receives d * d * n floats, 128 here.
  for (int i = 0; i < d; ++i) {
    for (int j = 0; j < d; ++j) {
      float* h = hist + ((i + 1) * (d + 2) + (j + 1)) * (n + 2);
      h[0] = h[0] + h[n];
      h[1] = h[1] + h[n + 1];
      for (int k = 0; k < n; ++k) desc[(i * d + j) * n + k] = h[k];
    }
  }
}

// r and c are padded coordinates, 0 to d + 1, and o runs from 0 to n + 1. Nothing is checked here;
// the callers keep them in range.
inline void addTo(float* hist, int d, int n, int r, int c, int o, float v) {
  float* h = hist + (r * (d + 2) + c) * (n + 2) + o;
  *h = *h + v;
}

}  // namespace

// Returns 1 after writing d * d * n floats to desc, or 0 with desc untouched when the window does
// not fit the work buffer. Gradients come ready-made from grad_mag and grad_ori, whose
// orientations are read in units of bins; gauss supplies only the plane's size.
int calcSiftDescriptorsExPreSize(const fpPlane* gauss, int r, int c, float angle, float s, int d,
                                 int n, float* desc, float* work, int64_t work_floats, int len,
                                 const fpPlane* grad_mag, const fpPlane* grad_ori) {
  (void)len;
  const float theta = angle * 0.017453292f;
  float cos_t = cv_cos(theta);
  float sin_t = cv_sin(theta);
  const float bins_per_deg = static_cast<float>(n) * 0.0027777778f;
  const float hw = 3.0f * s;
  const int radius =
      fp_round_i32(static_cast<double>((hw * 0.70710677f) * static_cast<float>(d + 1)));
  if (radius < 0 || workFloatsFor(radius) > work_floats) return 0;
  // Dividing by the bin width turns the rotation into one from pixels to bins, as collectSamples
  // expects. The radius above must still be in pixels.
  cos_t = cos_t / hw;
  sin_t = sin_t / hw;
  const Samples smp =
      collectSamples(gauss, r, c, radius, hw, cos_t, sin_t, d, n, work, grad_mag, grad_ori);

  // Each sample weights the lower corner of its trilinear cell and the
  // opposite corner.
  const float fn = static_cast<float>(n);
  // The keypoint's own angle in bins; subtracting it below makes the descriptor independent of
  // rotation.
  const float ref = angle * bins_per_deg;
  for (int64_t k = 0; k < smp.count; ++k) {
    // RB and CB lie in (0, d + 1) by the bin test: plain truncation.
    const int r0 = static_cast<int>(smp.RB[k]);
    const int c0 = static_cast<int>(smp.CB[k]);
    const float fr = smp.RB[k] - static_cast<float>(r0);
    const float fc = smp.CB[k] - static_cast<float>(c0);
    // Adding n first keeps the difference from going negative when the sample's orientation is
    // below the keypoint's. Orientation 1 against an angle of 90 degrees gives 1 + 8 - 2 = 7.
    const float ob = (smp.O[k] + fn) - ref;
    const int ot = fp_trunc_i32(ob);
    // The mask wraps a full turn and needs n to be a power of two: 9 & 7 = 1. The fraction below
    // is taken from the unwrapped value.
    const int o0 = ot & (n - 1);
    const float fo = ob - static_cast<float>(ot);
    const float g = smp.G[k];
    // Two of the eight corners get a share, so a sample does not hand out its full weight: with
    // all three fractions at 0.5 each corner gets g / 8, together g / 4. This differs from
    // calcSiftDescriptorsExPre, so descriptors of the two are not interchangeable.
    addTo(smp.hist, d, n, r0, c0, o0, ((g * (1.0f - fr)) * (1.0f - fc)) * (1.0f - fo));
    addTo(smp.hist, d, n, r0 + 1, c0 + 1, o0 + 1, ((g * fr) * fc) * fo);
  }
  foldHistogram(smp.hist, d, n, desc);
  return 1;
}

// Same sampling, size check and return values as calcSiftDescriptorsExPreSize, but each sample is
// spread over all eight corners, whose weights add up to one.
int calcSiftDescriptorsExPre(const fpPlane* gauss, int r, int c, float angle, float s, int d,
                             int n, float* desc, float* work, int64_t work_floats, int len,
                             const fpPlane* grad_mag, const fpPlane* grad_ori) {
  (void)len;
  const float theta = angle * 0.017453292f;
  float cos_t = cv_cos(theta);
  float sin_t = cv_sin(theta);
  const float bins_per_deg = static_cast<float>(n) * 0.0027777778f;
  const float hw = 3.0f * s;
  const int radius =
      fp_round_i32(static_cast<double>((hw * 0.70710677f) * static_cast<float>(d + 1)));
  if (radius < 0 || workFloatsFor(radius) > work_floats) return 0;
  cos_t = cos_t / hw;
  sin_t = sin_t / hw;
  const Samples smp =
      collectSamples(gauss, r, c, radius, hw, cos_t, sin_t, d, n, work, grad_mag, grad_ori);

  // All eight corners of the trilinear cell.
  const float fn = static_cast<float>(n);
  const float ref = angle * bins_per_deg;
  for (int64_t k = 0; k < smp.count; ++k) {
    const int r0 = static_cast<int>(smp.RB[k]);
    const int c0 = static_cast<int>(smp.CB[k]);
    const float fr = smp.RB[k] - static_cast<float>(r0);
    const float fc = smp.CB[k] - static_cast<float>(c0);
    const float ob = (smp.O[k] + fn) - ref;
    int o0 = fp_trunc_i32(ob);
    // Taken before the wrap; afterwards o0 may be n smaller and the difference would no longer be
    // a fraction.
    const float fo = ob - static_cast<float>(o0);
    if (o0 >= n) o0 -= n;
    if (o0 < 0 || o0 >= n) continue;  // outside (0, 2n]: no bin
    const float g = smp.G[k];
    for (int a = 0; a < 2; ++a) {
      const float wr = a != 0 ? fr : 1.0f - fr;
      for (int b = 0; b < 2; ++b) {
        const float wc = b != 0 ? fc : 1.0f - fc;
        for (int o = 0; o < 2; ++o) {
          const float wo = o != 0 ? fo : 1.0f - fo;
          addTo(smp.hist, d, n, r0 + a, c0 + b, o0 + o, ((g * wr) * wc) * wo);
        }
      }
    }
  }
  foldHistogram(smp.hist, d, n, desc);
  return 1;
}

// Builds the descriptor from the Gaussian plane alone, computing gradients on the way. The samples
// go through whole-array steps that reuse the arrays in place, so the order of these steps
// matters.
int calcSiftDescriptorsEx(const fpPlane* gauss, int r, int c, float angle, float s, int d, int n,
                          float* desc, float* work, int64_t work_floats, int len) {
  (void)len;
  const float theta = angle * 0.017453292f;
  float cos_t = cv_cos(theta);
  float sin_t = cv_sin(theta);
  const float bins_per_deg = static_cast<float>(n) * 0.0027777778f;
  const float e = -2.0f / static_cast<float>(d * d);
  const float hw = 3.0f * s;
  const int radius =
      fp_round_i32(static_cast<double>((hw * 0.70710677f) * static_cast<float>(d + 1)));
  const int64_t side = 2 * static_cast<int64_t>(radius) + 1;
  // Unlike sampleArrayFloats this is not rounded up to four, so the buffer is measured here with
  // its own formula rather than workFloatsFor.
  const int64_t L = side * side;
  const int hist_floats = (d + 2) * (d + 2) * (n + 2);
  if (radius < 0 || 8 * L + hist_floats > work_floats) return 0;
  cos_t = cos_t / hw;
  sin_t = sin_t / hw;

  float* X = work;
  float* Y = work + L;
  float* Rr = work + 2 * L;
  float* Cr = work + 3 * L;
  float* O = work + 4 * L;
  // W shares its memory with R0 on the next line. The weights must be used up, in the multv call,
  // before fastFloorv writes the row bins.
  float* W = work + 5 * L;
  int32_t* R0 = reinterpret_cast<int32_t*>(work + 5 * L);
  int32_t* C0 = reinterpret_cast<int32_t*>(work + 6 * L);
  int32_t* O0 = reinterpret_cast<int32_t*>(work + 7 * L);
  float* hist = work + 8 * L;
  std::memset(hist, 0, static_cast<size_t>(hist_floats) * sizeof(float));

  // Samples of the rotated window inside the plane's interior, with their
  // gradients from the Gaussian plane.
  const int rows = gauss->rows;
  const int cols = gauss->cols;
  const float df = static_cast<float>(d);
  const float centre = df * 0.5f - 0.5f;
  int count = 0;
  for (int i = -radius; i <= radius; ++i) {
    const int y = r + i;
    // The gradient reads one row up and one down, so border rows are skipped; the column test
    // below does the same for x.
    if (y <= 0 || y >= rows - 1) continue;
    const float* up = rowOf(*gauss, y - 1);
    const float* mid = up + cols;
    const float* down = mid + cols;
    for (int j = -radius; j <= radius; ++j) {
      const int x = c + j;
      if (x <= 0 || x >= cols - 1) continue;
      const float fi = static_cast<float>(i);
      const float fj = static_cast<float>(j);
      const float c_rot = fj * cos_t - fi * sin_t;
      const float r_rot = fi * cos_t + fj * sin_t;
      const float rbin = r_rot + centre;
      const float cbin = c_rot + centre;
      if (!inBins(rbin, cbin, df)) continue;
      X[count] = mid[x + 1] - mid[x - 1];
      // Upper minus lower row, so the vertical gradient is positive when brightness grows towards
      // the top of the image.
      Y[count] = up[x] - down[x];
      // Stored without the centre shift, because the window weight below needs the distance from
      // the keypoint.
      Rr[count] = r_rot;
      Cr[count] = c_rot;
      ++count;
    }
  }
  // Must come first: the next call overwrites X, which the arctangent still needs.
  fastArctanv(X, Y, count, O);
  magv(X, Y, count, X);
  sqrtv(X, count, X);
  // Squared distance from the keypoint in bins, left without a root because the exponent needs the
  // square. It has to run before centre is added to Rr and Cr.
  magv(Cr, Rr, count, W);
  fastscalev(W, e, count, W);
  fastexpv(W, count, W);
  multv(X, W, count, X);
  mult_scalv(O, angle, bins_per_deg, count, O);
  for (int k = 0; k < count; ++k) {
    Rr[k] = Rr[k] + centre;
    Cr[k] = Cr[k] + centre;
  }
  // Floor rather than truncation, since coordinates go down to just above -1: -0.5 must give bin
  // -1 with fraction 0.5, not bin 0 with fraction -0.5.
  fastFloorv(Rr, count, R0);
  fastFloorv(Cr, count, C0);
  fastFloorv(O, count, O0);

  for (int k = 0; k < count; ++k) {
    const int r0 = R0[k];
    const int c0 = C0[k];
    int o0 = O0[k];
    const float fr = Rr[k] - static_cast<float>(r0);
    const float fc = Cr[k] - static_cast<float>(c0);
    const float fo = O[k] - static_cast<float>(o0);
    // One turn is added or removed, so -3 becomes 5 for n = 8; a value still out of range is
    // dropped below.
    if (o0 < 0) o0 += n;
    if (o0 >= n) o0 -= n;
    if (o0 < 0 || o0 >= n || r0 < -1 || r0 >= d || c0 < -1 || c0 >= d) continue;
    const float g = X[k];
    for (int a = 0; a < 2; ++a) {
      const float wr = a != 0 ? fr : 1.0f - fr;
      for (int b = 0; b < 2; ++b) {
        const float wc = b != 0 ? fc : 1.0f - fc;
        for (int o = 0; o < 2; ++o) {
          const float wo = o != 0 ? fo : 1.0f - fo;
          // The + 1 is the shift into the padded histogram that collectSamples builds into RB and
          // CB.
          addTo(hist, d, n, r0 + 1 + a, c0 + 1 + b, o0 + o, ((g * wr) * wc) * wo);
        }
      }
    }
  }
  foldHistogram(hist, d, n, desc);
  return 1;
}

// Writes one descriptor per candidate, row m starting at desc + m * len. Returns 1, or -1 with
// desc untouched when the buffer is too large or cannot be had.
int calcDescriptorsExPre(const fpPlane* gauss, const fpSiftPointList* list, float* desc, int count,
                         int len, const fpPlane* grad_mag, const fpPlane* grad_ori) {
  // One buffer for all candidates, sized for the widest window. The largest
  // scale gives rmax; the per-candidate radius rounds along another path and
  // may come out one larger, so the buffer takes the larger of the two.
  float smax = 0.0f;
  for (int m = 0; m < count; ++m) {
    const fpSiftPoint& p = list->pts[m];
    const float v = p.size / static_cast<float>(1 << p.octave);
    if (v > smax) smax = v;
  }
  // The same radius as descriptorRadius in terms of the full size: 21.2132 / 4 = 5.3033 per unit,
  // and 3 * 0.5 * 0.7071 * 5 gives the same. A size of 4 in octave 0 yields 21.
  int radius = fp_round_i32(static_cast<double>(smax * 21.213203f) * 0.25);
  for (int m = 0; m < count; ++m) {
    const fpSiftPoint& p = list->pts[m];
    const float f = 1.0f / static_cast<float>(1 << p.octave);
    const int rm = descriptorRadius((p.size * 0.5f) * f);
    if (rm > radius) radius = rm;
  }
  const int64_t floats = workFloatsFor(radius);
  // The byte count is passed on as an int, so a size beyond its range is refused before the cast.
  if (floats * 4 > INT32_MAX) return -1;
  const int bytes = static_cast<int>(floats * 4);
  float* work = static_cast<float*>(finger_malloc(bytes, 0));
  if (work == nullptr) return -1;

  for (int m = 0; m < count; ++m) {
    const fpSiftPoint& p = list->pts[m];
    const float f = 1.0f / static_cast<float>(1 << p.octave);
    int r, c;
    octavePosition(p, f, &r, &c);
    // There are six Gaussian planes per octave but three gradient planes, the first belonging to
    // layer 1. Octave 1, layer 2 uses gauss[8] and grad_mag[4].
    const int g = 3 * p.octave + p.layer - 1;
    calcSiftDescriptorsExPreSize(&gauss[6 * p.octave + p.layer], r, c, p.angle, (p.size * 0.5f) * f,
                                 kD, kN, desc + static_cast<int64_t>(m) * len, work, floats, len,
                                 &grad_mag[g], &grad_ori[g]);
  }
  finger_free(work);
  return 1;
}

// Counterpart of calcDescriptorsExPre for callers without gradient planes; results and return
// values follow the same pattern.
int calcDescriptorsEx(const fpPlane* gauss, const fpSiftPointList* list, float* desc, int count,
                      int len) {
  float smax = 0.0f;
  for (int m = 0; m < count; ++m) {
    const fpSiftPoint& p = list->pts[m];
    const float v = p.size / static_cast<float>(1 << p.octave);
    if (v > smax) smax = v;
  }
  int radius = fp_round_i32(static_cast<double>(smax * 21.213203f) * 0.25);
  for (int m = 0; m < count; ++m) {
    const fpSiftPoint& p = list->pts[m];
    const float f = 1.0f / static_cast<float>(1 << p.octave);
    const int rm = descriptorRadius((p.size * 0.5f) * f);
    if (rm > radius) radius = rm;
  }
  const int64_t side = 2 * static_cast<int64_t>(radius) + 1;
  // Eight unrounded arrays of four-byte values make 32 bytes per sample, and 1440 bytes hold the
  // 360 histogram floats. Radius 2 needs 25 * 32 + 1440 = 2240 bytes.
  const int64_t bytes = side * side * 32 + 1440;
  if (bytes > INT32_MAX) return -1;
  float* work = static_cast<float*>(finger_malloc(static_cast<int>(bytes), 0));
  if (work == nullptr) return -1;
  for (int m = 0; m < count; ++m) {
    const fpSiftPoint& p = list->pts[m];
    const float f = 1.0f / static_cast<float>(1 << p.octave);
    int r, c;
    octavePosition(p, f, &r, &c);
    calcSiftDescriptorsEx(&gauss[6 * p.octave + p.layer], r, c, p.angle, (p.size * 0.5f) * f, kD,
                          kN, desc + static_cast<int64_t>(m) * len, work, bytes / 4, len);
  }
  finger_free(work);
  return 1;
}

// Writes k floats per cell for d * d cells, of which the first five are set. work must hold (2 R)
// squared floats and be zeroed by the caller, since samples outside the plane are not written.
void calcUsbDescriptorsEx(const fpPlane* gauss, int r, int c, float angle, int R, int d, int k,
                          float* band, float* work, int len) {
  (void)len;
  const float theta = angle * 0.017453292f;
  const float cs = cv_cos(theta);
  const float sn = cv_sin(theta);
  const int side = 2 * R;
  const int rows = gauss->rows;
  const int cols = gauss->cols;
  const float fR = static_cast<float>(R);

  // The patch, rotated by the keypoint's orientation about (r, c). A
  // sample's truncated row lies in 0 .. rows - 1 exactly when the row
  // coordinate lies in (-1, rows); samples outside stay 0.
  float* P = work;
  const float frows = static_cast<float>(rows);
  const float fcols = static_cast<float>(cols);
  // Plane position of the patch's corner, offset (-R, -R) from its centre. At angle 0 this is (r -
  // R, c - R), and the steps below walk plain rows and columns.
  float rho0 = (static_cast<float>(r) + fR * sn) - fR * cs;
  float kap0 = (static_cast<float>(c) - fR * sn) - fR * cs;
  for (int p = 0; p < side; ++p) {
    float rho = rho0;
    float kap = kap0;
    float* prow = P + p * side;
    for (int q = 0; q < side; ++q) {
      if (rho > -1.0f && rho < frows && kap > -1.0f && kap < fcols) {
        prow[q] = rowOf(*gauss, static_cast<int>(rho))[static_cast<int>(kap)];
      }
      rho = rho - sn;
      kap = kap + cs;
    }
    rho0 = rho0 + cs;
    kap0 = kap0 + sn;
  }

  // Five box differences per cell, from the sums of each cell row's left
  // and right halves and middle band.
  const int cell = side / d;
  const int half = cell / 2;
  // For a cell of 8 the middle band covers 2 to 5, half of the cell. Band and remainder then have
  // equal area, so an evenly bright cell gives 0 in all five differences.
  const int band_lo = cell / 4;
  const int band_hi = cell - cell / 4;
  for (int a = 0; a < d; ++a) {
    for (int b = 0; b < d; ++b) {
      // Sums of the four quarters, indexed [lower half][right half].
      float q[2][2] = {{0.0f, 0.0f}, {0.0f, 0.0f}};
      float mid_cols = 0.0f;
      float mid_rows = 0.0f;
      for (int y = 0; y < cell; ++y) {
        const float* prow = P + (a * cell + y) * side + b * cell;
        float left = 0.0f, right = 0.0f, middle = 0.0f;
        for (int x = 0; x < half; ++x) left = left + prow[x];
        for (int x = half; x < cell; ++x) right = right + prow[x];
        for (int x = band_lo; x < band_hi; ++x) middle = middle + prow[x];
        const int h = y >= half ? 1 : 0;
        q[h][0] = q[h][0] + left;
        q[h][1] = q[h][1] + right;
        mid_cols = mid_cols + middle;
        if (y >= band_lo && y < band_hi) mid_rows = mid_rows + (left + right);
      }
      const float total = ((q[0][0] + q[0][1]) + q[1][0]) + q[1][1];
      float* out = band + (a * d + b) * k;
      // In order: left against right, top against bottom, one diagonal pair of quarters against
      // the other, middle columns against outer ones, middle rows against outer ones.
      out[0] = (q[0][0] + q[1][0]) - (q[0][1] + q[1][1]);
      out[1] = (q[0][0] + q[0][1]) - (q[1][0] + q[1][1]);
      out[2] = (q[0][0] + q[1][1]) - (q[0][1] + q[1][0]);
      out[3] = mid_cols - (total - mid_cols);
      out[4] = mid_rows - (total - mid_rows);
    }
  }
}

int calcDescriptorusbEx(const fpPlane* gauss, const fpSiftPointList* list, float* band, int count) {
  // The patch takes 32 * 32 floats, 4096 bytes, so it fits.
  constexpr int kBandWorkBytes = 5444;
  float* work = static_cast<float*>(finger_malloc(kBandWorkBytes, 0));
  if (work == nullptr) return -1;
  for (int m = 0; m < count; ++m) {
    const fpSiftPoint& p = list->pts[m];
    // Cleared for each candidate: otherwise a patch that reaches over the plane's edge would keep
    // pixels of the previous one there.
    std::memset(work, 0, kBandWorkBytes);
    const float f = 1.0f / static_cast<float>(1 << p.octave);
    int r, c;
    octavePosition(p, f, &r, &c);
    calcUsbDescriptorsEx(&gauss[6 * p.octave + p.layer], r, c, p.angle, 16, 4, 5,
                         band + static_cast<int64_t>(m) * FP_BAND_LEN, work, FP_BAND_LEN);
  }
  finger_free(work);
  return 1;
}

void median_quantizationLocal(const float* v, int len, uint8_t* code, int code_len) {
  // Cleared ahead of the checks, so every early return leaves an all-zero code.
  std::memset(code, 0, static_cast<size_t>(code_len));
  const int q = g_quan_num;
  if (q < 1 || len > FP_DESC_LEN || len > code_len * 8) return;
  // With 128 values and q = 3 a group has 42, and the last two values belong to no group: their
  // bits stay 0.
  const int g = len / q;
  if (g < 1) return;
  float copy[FP_DESC_LEN];
  for (int k = 0; k < q; ++k) {
    const float* group = v + k * g;
    // The median is taken from a copy, so v keeps its order and bit t still stands for v[t].
    std::memcpy(copy, group, static_cast<size_t>(g) * sizeof(float));
    const float median = getMidIndex(copy, g);
    for (int t = k * g; t < k * g + g; ++t) {
      // Strictly above the median, so a group of equal values gives no set bits. Value 10 goes to
      // bit 2 of byte 1.
      if (v[t] > median) code[t >> 3] = static_cast<uint8_t>(code[t >> 3] | (1u << (t & 7)));
    }
  }
}

void usb_quantization(const float* v, int len, uint8_t* code, int code_len) {
  // Edge cells that are not corners, then the corners and the inner cells.
  static constexpr int kCellOrder[16] = {1, 2, 4, 7, 8, 11, 13, 14, 0, 3, 5, 6, 9, 10, 12, 15};
  std::memset(code, 0, static_cast<size_t>(code_len));
  if (len > FP_BAND_LEN || len > code_len * 8) return;
  for (int t = 0; t < len; ++t) {
    // Five values per cell, cells in the order above: t = 7 reads value 2 of cell 2, v[12]. The
    // eight edge cells thus fill bits 0 to 39, the first five bytes.
    const float value = v[kCellOrder[t / 5] * 5 + t % 5];
    // Zero counts as set, so an entirely flat patch gives a code of ones.
    if (value <= 0.0f) code[t >> 3] = static_cast<uint8_t>(code[t >> 3] | (1u << (t & 7)));
  }
}

// Samples an 8 x 8 grid at every second pixel around (r, c), one byte per row and one bit per
// column. The grid is not rotated with the keypoint.
void sample_quantization(const fpImage* image, int r, int c, uint8_t* code, int code_len) {
  std::memset(code, 0, static_cast<size_t>(code_len));
  const int height = image->height;
  const int width = image->width;
  const uint8_t* data = image->data;
  int k = 0;
  for (int y = r - 7; y <= r + 7 && k < code_len; y += 2) {
    // A row outside the image takes no byte, so later rows move up: for r = 3, y = -4 and -2 are
    // skipped and row 0 fills byte 0. Bytes left over at the end stay 0.
    if (y < 0 || y >= height) continue;
    const uint8_t* row = data + static_cast<int64_t>(y) * width;
    uint8_t byte = 0;
    for (int u = 0; u < 8; ++u) {
      const int x = c - 7 + 2 * u;
      // The top bit is set for pixels of 128 and more. A column outside the image keeps its place
      // and leaves a 0 bit.
      if (x >= 0 && x < width && (row[x] & 0x80) != 0) byte = static_cast<uint8_t>(byte | (1u << u));
    }
    code[k++] = byte;
  }
}
