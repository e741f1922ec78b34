// Affine estimation, warping and overlap scoring.
#include "fp_affine.h"

#include <cmath>
#include <cstring>

#include "fp_descriptor.h"
#include "fp_engine_state.h"
#include "fp_math.h"
#include "fp_memory.h"
#include "fp_vecmath.h"

namespace {

// Ridge-image value of the background, also the fill of a warped image.
constexpr uint8_t kBackground = 122;

// Square root by one Newton step of the fast inverse square root; the scale
// limits of the estimator were tuned on these values.
float fsqrt(float x) {
  // A count of 1 is below a full group of four lanes, so sqrtv uses its scalar Newton formula here
  // and not the lane estimate.
  float r;
  sqrtv(&x, 1, &r);
  return r;
}

// trunc(v + 0.5), the addition in double, saturating.
int32_t rnd(float v) { return fp_trunc_sat<int32_t>(static_cast<double>(v) + 0.5); }
// Truncation goes toward zero, so everything strictly between -1 and 1 becomes 0, and a slightly
// negative coordinate still lands on the first row or column.
int32_t trn(float v) { return fp_trunc_sat<int32_t>(v); }

// T is row-major: T[0..2] give x and T[3..5] give y, with the shifts in T[2] and T[5]. The third
// row is not read.
float mapX(const float* T, float x, float y) { return T[0] * x + T[1] * y + T[2]; }
float mapY(const float* T, float x, float y) { return T[3] * x + T[4] * y + T[5]; }

bool affineFinite(const float* T) {
  for (int i = 0; i < 6; ++i) {
    if (!std::isfinite(T[i])) return false;
  }
  return true;
}

// Integer box of the four corners of a rows x cols frame under T, each corner
// converted by `conv`. 64-bit, so that saturated corners cannot overflow.
struct Box {
  // Both ends are inclusive, so a width is x_max - x_min + 1.
  int64_t x_min, x_max, y_min, y_max;
};

template <class Conv>
Box cornerBox(const float* T, int32_t rows, int32_t cols, Conv conv) {
  // An affine map turns the frame into a parallelogram, whose extremes lie at its corners, so four
  // points are enough. A pure shift by 10 of a 100-column frame gives x from 10 to 109.
  const float xs[4] = {0.0f, static_cast<float>(cols - 1), 0.0f, static_cast<float>(cols - 1)};
  const float ys[4] = {0.0f, 0.0f, static_cast<float>(rows - 1), static_cast<float>(rows - 1)};
  Box b{0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    const int64_t x = conv(mapX(T, xs[i], ys[i]));
    const int64_t y = conv(mapY(T, xs[i], ys[i]));
    // The first corner seeds all four bounds; otherwise the initial zeros would stretch the box to
    // the origin.
    if (i == 0 || x < b.x_min) b.x_min = x;
    if (i == 0 || x > b.x_max) b.x_max = x;
    if (i == 0 || y < b.y_min) b.y_min = y;
    if (i == 0 || y > b.y_max) b.y_max = y;
  }
  return b;
}

int dist2(const fpKeypoint& p, const fpKeypoint& q) {
  const int dx = p.x - q.x;
  const int dy = p.y - q.y;
  return dx * dx + dy * dy;
}

// Squared side lengths of the pair (p, q) in A and in B within the window.
bool sideFits(const fpKeypoint* A, const fpKeypoint* B, int p, int q, double lo, double hi) {
  // The limits are squared length ratios, which avoids a root: with 0.81 and 1.3225, a side of 100
  // in B (squared 10000) accepts 8100 to 13225 in A, that is 90 to 115.
  const float dA = static_cast<float>(dist2(A[p], A[q]));
  const float dB = static_cast<float>(dist2(B[p], B[q]));
  return lo * dB <= dA && dA <= hi * dB;
}

int64_t det3(const int64_t c1[3], const int64_t c2[3], const int64_t c3[3]) {
  // Expands along the first entries of the three columns. solveTriple replaces one column at a
  // time to get the numerators of Cramer's rule.
  return c1[0] * (c2[1] * c3[2] - c2[2] * c3[1]) - c2[0] * (c1[1] * c3[2] - c1[2] * c3[1]) +
         c3[0] * (c1[1] * c2[2] - c1[2] * c2[1]);
}

// The affine map taking the A positions of the triple exactly onto its B
// positions, by Cramer's rule on the rows (x, y, 1). The determinants of
// integer positions are exact; each is rounded once to f32.
void solveTriple(const fpKeypoint* A, const fpKeypoint* B, int i, int j, int k, float m[6]) {
  const int64_t xs[3] = {A[i].x, A[j].x, A[k].x};
  const int64_t ys[3] = {A[i].y, A[j].y, A[k].y};
  const int64_t ones[3] = {1, 1, 1};
  const int64_t bx[3] = {B[i].x, B[j].x, B[k].x};
  const int64_t by[3] = {B[i].y, B[j].y, B[k].y};
  const float det = static_cast<float>(det3(xs, ys, ones));
  // The determinant of integer positions is 0 for collinear points and at least 1 in size
  // otherwise, so the small-value branch means collinear. The coefficients then come out as 0 or
  // at least 1e6 in size, which shapeFits turns down.
  const float inv = cv_fabs(det) < 1e-6f ? 1e6f : 1.0f / det;
  // For A = (0,0), (10,0), (0,10) shifted by (5,3), det is 100; the numerator here is 100, giving
  // m[0] = 1, and the one for m[2] is 500, giving 5.
  m[0] = static_cast<float>(det3(bx, ys, ones)) * inv;
  m[1] = static_cast<float>(det3(xs, bx, ones)) * inv;
  m[2] = static_cast<float>(det3(xs, ys, bx)) * inv;
  m[3] = static_cast<float>(det3(by, ys, ones)) * inv;
  m[4] = static_cast<float>(det3(xs, by, ones)) * inv;
  m[5] = static_cast<float>(det3(xs, ys, by)) * inv;
}

// Orientation sign and the limits on the two scale factors of the 2x2 part.
bool shapeFits(const float m[6]) {
  const double a = m[0], b = m[1], c = m[3], d = m[4];
  // A rotation has a = d and b = -c, so it passes; a mirror such as a = 1, d = -1 fails. The
  // negated comparisons also reject NaN, as do those below.
  if (!(a * d >= 0.0) || !(b * c <= 0.0)) return false;
  // S and P are the trace and determinant of the 2x2 part times its transpose. The roots l1 >= l2
  // of t*t - S*t + P are therefore the squares of the largest and smallest scale factor.
  const double S = a * a + b * b + c * c + d * d;
  const double ac_bd = a * c + b * d;
  const double P = (a * a + b * b) * (c * c + d * d) - ac_bd * ac_bd;
  const double D = S * S - 4.0 * P;
  const float r = fsqrt(static_cast<float>(D));
  const double l1 = (r + S) / 2.0;
  const double l2 = (S - r) / 2.0;
  // In lengths, the map may stretch by at most 1.15 and shrink to no less than 0.9 in any
  // direction.
  if (!(l1 <= 1.3225) || !(l2 >= 0.81)) return false;
  const float s1 = fsqrt(static_cast<float>(l1));
  const float s2 = fsqrt(static_cast<float>(l2));
  // Relative difference of the two scales: 1.1 against 1.0 gives about 0.1.
  const float aniso = static_cast<float>(static_cast<double>(s1) / s2 - 1.0);
  if (!(aniso <= ANISOTROPICZOOM)) return false;
  // Geometric mean of the two deviations from 1: scales 1.1 and 0.95 give the root of 0.005, about
  // 0.07. It vanishes when either scale is 1.
  return fsqrt(cv_fabs((s1 - 1.0f) * (s2 - 1.0f))) <= ANISOTROPICZOOM;
}

// Squared distance between the mapped a and b, so the callers' limits 5 and 15 are about 2.2 and
// 3.9 pixels.
float pairError2(const float m[6], const fpKeypoint& a, const fpKeypoint& b) {
  const float x = a.x;
  const float y = a.y;
  const float ex = m[0] * x + m[1] * y + m[2] - static_cast<float>(b.x);
  const float ey = m[3] * x + m[4] * y + m[5] - static_cast<float>(b.y);
  return ex * ex + ey * ey;
}

void writeAffine(float* M, const float m[6]) { std::memcpy(M, m, 6 * sizeof(float)); }

// Orientation votes: how many pairs turn by about the same angle as pair k.
void orientationVotes(const fpKeypoint* A, const fpKeypoint* B, int n, bool wrap, int* vote) {
  // Callers must clamp n to FP_MAX_PAIRS first; nothing here checks it.
  int delta[FP_MAX_PAIRS];
  for (int k = 0; k < n; ++k) delta[k] = A[k].orientation - B[k].orientation;
  for (int k = 0; k < n; ++k) {
    int v = 0;
    for (int j = 0; j < n; ++j) {
      const float diff = cv_fabs(static_cast<float>(delta[j] - delta[k]));
      // Turns of 179 and -179 degrees differ by 358 but are only 2 degrees apart; the wrap test
      // lets them vote for each other.
      if (diff < 15.0f || (wrap && diff > 345.0f)) ++v;
    }
    // Each pair votes for itself, so surviving takes three others that agree. A zero vote bars the
    // pair from the triples but not from being counted as an inlier.
    vote[k] = v < 4 ? 0 : v;
  }
}

// The estimator of getAffineMatSign and getAffineMat_52x56, with the side
// window [lo, hi] on squared lengths.
void estimateSigned(const fpKeypoint* A, const fpKeypoint* B, int n, float* M, int32_t* flags,
                    int32_t* count, double lo, double hi) {
  *count = 0;
  // M and flags stay unwritten here, so a caller has to look at count before using them.
  if (n < 3) return;
  if (n > FP_MAX_PAIRS) n = FP_MAX_PAIRS;
  int vote[FP_MAX_PAIRS];
  orientationVotes(A, B, n, true, vote);

  int32_t best_count = 0;
  float best_err = 1e10f;
  bool found = false;
  int32_t cand[FP_MAX_PAIRS];
  for (int i = 0; i <= n - 3; ++i) {
    // Gives up once the first half yields no accepted map: with n = 20, i = 10 is still tried and
    // i = 11 ends the search.
    if (!found && i > (n >> 1)) break;
    if (vote[i] == 0) continue;
    for (int j = i + 1; j <= n - 2; ++j) {
      if (vote[j] == 0) continue;
      for (int k = j + 1; k <= n - 1; ++k) {
        if (vote[k] == 0) continue;
        // The side checks are cheap and come before solving, so most of the cost is spent on
        // triples of plausible shape.
        if (!sideFits(A, B, i, j, lo, hi) || !sideFits(A, B, i, k, lo, hi) ||
            !sideFits(A, B, j, k, lo, hi)) {
          continue;
        }
        float m[6];
        solveTriple(A, B, i, j, k, m);
        if (!shapeFits(m)) continue;

        int32_t cnt = 3;
        double err = 0.0;
        for (int p = 0; p < n; ++p) {
          // The map was solved from these three pairs, so they count as inliers without a
          // residual; cnt starts at 3 for them.
          if (p == i || p == j || p == k) {
            cand[p] = 1;
            continue;
          }
          const float e2 = pairError2(m, A[p], B[p]);
          if (e2 < 5.0f) {
            cand[p] = 1;
            ++cnt;
            err += e2;
          } else if (e2 < 15.0f) {
            cand[p] = 1;
            ++cnt;
            // Pairs in the outer band still count but weigh more: a squared error of 4 adds 4, one
            // of 10 adds 15.
            err += 1.5 * e2;
          } else {
            cand[p] = 0;
          }
        }
        // No other triple can exceed n inliers, so the search ends. This is also the only way a
        // result arises for n of 3 or 4, given the cnt > 4 condition below.
        if (cnt == n) {
          writeAffine(M, m);
          std::memcpy(flags, cand, static_cast<size_t>(n) * sizeof(int32_t));
          best_count = n;
          goto done;
        }
        // Mean over the inliers outside the triple; the tiny term keeps the division defined when
        // cnt is 3.
        const float e = static_cast<float>(err / ((cnt - 3) + 1e-10));
        // At least two pairs beyond the triple must agree. More inliers win, and the mean error
        // decides only between equal counts.
        if (cnt > 4 && (cnt > best_count || (cnt == best_count && e < best_err))) {
          writeAffine(M, m);
          std::memcpy(flags, cand, static_cast<size_t>(n) * sizeof(int32_t));
          best_count = cnt;
          best_err = e;
          found = true;
        }
      }
    }
  }
done:
  // The last row is completed even when no map was accepted; M[0..5] and flags are then untouched
  // and count is 0.
  M[6] = 0.0f;
  M[7] = 0.0f;
  M[8] = 1.0f;
  *count = best_count;
}

// Shared body of the overlap scores. Minv null: computed from M. Exactly one
// of overlap and share is written, and only when a score is returned.
float scoreWarped(const fpImage* I, const float* M, const float* Minv_in,
                  const fpStoredFeature* R, int32_t* overlap, float* share) {
  // 0.5 stands for no score, the share of differing bits expected from unrelated codes. The output
  // pointers are left unwritten in that case.
  if (I == nullptr || I->data == nullptr || M == nullptr || R == nullptr) return 0.5f;
  const int32_t rows = I->height;
  const int32_t cols = I->width;
  // The grid starts at row 7 and stops before rows - 7, so 15 rows are the fewest that hold a
  // point.
  if (rows < 15) return 0.5f;
  // Must precede the box: it rejects non-finite coefficients and limits the box sides that size
  // the allocation.
  if (!warpTransformUsable(M, rows, cols)) return 0.5f;

  const Box box = cornerBox(M, rows, cols, rnd);
  const int32_t x_min = static_cast<int32_t>(box.x_min);
  const int32_t x_max = static_cast<int32_t>(box.x_max);
  const int32_t y_min = static_cast<int32_t>(box.y_min);
  const int32_t y_max = static_cast<int32_t>(box.y_max);
  const int32_t wh = y_max - y_min + 1;
  const int32_t ww = x_max - x_min + 1;
  fpImage* W = createImage(wh, ww, 1, 8);
  if (W == nullptr || W->data == nullptr) {
    releaseImage(&W);
    return 0.5f;
  }
  uint8_t* wd = W->data;
  // The fill marks pixels that no source pixel reaches. A source pixel of the same value counts as
  // uncovered too.
  std::memset(wd, kBackground, static_cast<size_t>(wh) * static_cast<size_t>(ww));

  float Minv[9];
  if (Minv_in != nullptr) {
    std::memcpy(Minv, Minv_in, sizeof Minv);
  } else {
    matinv_3x3(M, Minv, 9);
  }
  const uint8_t* src = I->data;
  // Walks the target and fetches each pixel through the inverse map, so a stretched image has no
  // holes. The start is recomputed for every row, which confines the rounding error of the steps
  // to one row.
  for (int32_t y = y_min; y <= y_max; ++y) {
    float sx = Minv[0] * static_cast<float>(x_min) + Minv[1] * static_cast<float>(y) + Minv[2];
    float sy = Minv[3] * static_cast<float>(x_min) + Minv[4] * static_cast<float>(y) + Minv[5];
    uint8_t* out = wd + static_cast<size_t>(y - y_min) * static_cast<size_t>(ww);
    for (int32_t x = x_min; x <= x_max; ++x) {
      const int32_t ix = rnd(sx);
      const int32_t iy = rnd(sy);
      if (ix >= 0 && ix < cols && iy >= 0 && iy < rows) {
        out[x - x_min] = src[static_cast<size_t>(iy) * static_cast<size_t>(cols) + ix];
      }
      sx += Minv[0];
      sy += Minv[3];
    }
  }

  // Grid walk over the reference frame; cell k is the k-th grid point.
  const int64_t Wp = static_cast<int64_t>(x_max - 7) - (x_min + 7);
  const int64_t Hp = static_cast<int64_t>(y_max - 7) - (y_min + 7);
  int32_t N = 0, V = 0, G = 0;
  int64_t bit_sum = 0;
  for (int32_t r = 7; r < rows - 7; r += 7) {
    if (cols <= 14) continue;
    for (int32_t c = 7; c < cols - 7; c += 7) {
      // The counter advances before any test, because the reference codes are indexed by grid
      // position, skipped points included.
      const int32_t k = N++;
      // For a box wider and higher than 14, the four tests keep points strictly inside it after a
      // margin of 7. With x from 0 to 99, columns 8 to 91 pass. The products are integers, so 1e-6
      // only separates zero from nonzero.
      if (!(static_cast<double>((r - (y_min + 7)) * Wp) >= 1e-6)) continue;
      if (!(static_cast<double>((c - (x_max - 7)) * Hp) <= -1e-6)) continue;
      if (!(static_cast<double>((r - (y_max - 7)) * -Wp) >= 1e-6)) continue;
      if (!(static_cast<double>((c - (x_min + 7)) * -Hp) <= -1e-6)) continue;
      const int32_t wr = r - y_min;
      const int32_t wc = c - x_min;
      // Narrow boxes (14 pixels or less) turn the tests above around; the
      // point must still lie in the warped image, and its cell in the record.
      if (wr < 0 || wr >= wh || wc < 0 || wc >= ww || k >= FP_MAX_KEYPOINTS) continue;
      if (wd[static_cast<size_t>(wr) * static_cast<size_t>(ww) + wc] == kBackground) continue;
      uint8_t code[8];
      sample_quantization(W, wr, wc, code, 8);
      uint64_t mine;
      uint64_t theirs;
      std::memcpy(&mine, code, 8);
      std::memcpy(&theirs, R->kpts[k].patch_code, 8);
      const int p = __builtin_popcountll(mine & theirs);
      const int q = __builtin_popcountll(mine ^ theirs);
      ++V;
      bit_sum += q;
      // p counts bits set in both codes, q the differing ones, and 64 - p - q those clear in both.
      // With p = 20 and q = 16, 21 * 29 = 609 exceeds 17 * 17 = 289 and the cell is good; with p =
      // 16 and q = 32, 289 falls short of 1089.
      if ((p + 1) * (65 - p - q) > (q + 1) * (q + 1)) ++G;
    }
  }

  float covered = 0.0f;
  // Share of the reference frame's pixels covered by the warped image. It reads W, so it has to
  // run before the release.
  if (share != nullptr) {
    int64_t on = 0;
    for (int32_t r = 0; r < rows; ++r) {
      const int32_t wr = r - y_min;
      if (wr < 0 || wr >= wh) continue;
      for (int32_t c = 0; c < cols; ++c) {
        const int32_t wc = c - x_min;
        if (wc < 0 || wc >= ww) continue;
        if (wd[static_cast<size_t>(wr) * static_cast<size_t>(ww) + wc] != kBackground) ++on;
      }
    }
    covered = static_cast<float>(static_cast<double>(on) / (static_cast<double>(rows) * cols));
  }
  releaseImage(&W);

  // Scoring is refused only when both signs are poor: of 100 grid points, 20 compared with 16 good
  // gives 0.5, while 17 good is scored. V = 0 always returns here.
  if (V <= 0.2 * N && G <= 0.8 * V) return 0.5f;
  if (overlap != nullptr) *overlap = V;
  if (share != nullptr) *share = covered;
  // Fraction of differing bits, lower meaning more alike: 160 differing bits over 10 cells give
  // 160 / 640 = 0.25.
  return static_cast<float>(static_cast<double>(bit_sum) / (64.0 * V + 1e-10));
}

// Shared body of the two pastes.
int32_t pasteWarp(const uint8_t* S, int32_t rows, int32_t cols, uint8_t** buf, int32_t* mrows,
                  int32_t* mcols, const float* T, int32_t* xoff, int32_t* yoff, bool coverage,
                  uint8_t label) {
  if (buf == nullptr || mrows == nullptr || mcols == nullptr || T == nullptr || xoff == nullptr ||
      yoff == nullptr || rows <= 0 || cols <= 0 || (!coverage && S == nullptr)) {
    return -1;
  }
  if (!warpTransformUsable(T, rows, cols)) return -1;
  // The corner conversion must match the one used for source coordinates below: truncation for
  // coverage, rounding for images.
  const Box box = coverage ? cornerBox(T, rows, cols, trn) : cornerBox(T, rows, cols, rnd);
  const int64_t w = box.x_max + 1 - box.x_min;
  const int64_t h = box.y_max + 1 - box.y_min;
  int64_t left = static_cast<int64_t>(*xoff) + box.x_min;
  int64_t top = static_cast<int64_t>(*yoff) + box.y_min;
  // A box reaching left of or above the mosaic pushes the old content over. With xoff 20 and x_min
  // -50, left is -30, so gx is 30, left becomes 0 and xoff ends at 50; 80 old columns and a box
  // 100 wide then need 110.
  const int64_t gx = left < 0 ? -left : 0;
  const int64_t gy = top < 0 ? -top : 0;
  if (left < 0) left = 0;
  if (top < 0) top = 0;
  // With no buffer yet, the incoming sizes are ignored and the mosaic starts empty.
  const int64_t old_rows = *buf != nullptr ? *mrows : 0;
  const int64_t old_cols = *buf != nullptr ? *mcols : 0;
  const int64_t new_cols = left + w > old_cols + gx ? left + w : old_cols + gx;
  const int64_t new_rows = top + h > old_rows + gy ? top + h : old_rows + gy;
  // Both sides are bounded before their product is narrowed to the allocator's 32-bit size.
  if (old_rows < 0 || old_cols < 0 || new_cols > FP_WARP_MAX_SIDE ||
      new_rows > FP_WARP_MAX_SIDE) {
    return -1;
  }
  // The new mosaic has to start at zero, because 0 marks a pixel nothing has painted.
  uint8_t* mosaic =
      static_cast<uint8_t*>(finger_malloc(static_cast<int32_t>(new_rows * new_cols), 1));
  if (mosaic == nullptr) return -1;
  for (int64_t i = 0; i < old_rows; ++i) {
    std::memcpy(mosaic + (i + gy) * new_cols + gx, *buf + i * old_cols,
                static_cast<size_t>(old_cols));
  }

  float Tp[9];
  std::memcpy(Tp, T, sizeof Tp);
  // Subtracting the box minimum makes the target coordinates start at 0, so the inverse takes
  // box-local (c, r) straight to the source.
  Tp[2] = T[2] - static_cast<float>(box.x_min);
  Tp[5] = T[5] - static_cast<float>(box.y_min);
  float Ti[9];
  matinv_3x3(Tp, Ti, 9);
  int32_t overlaps = 0;
  for (int64_t r = 0; r < h; ++r) {
    float sx = Ti[0] * 0.0f + Ti[1] * static_cast<float>(r) + Ti[2];
    float sy = Ti[3] * 0.0f + Ti[4] * static_cast<float>(r) + Ti[5];
    uint8_t* out = mosaic + (top + r) * new_cols + left;
    for (int64_t c = 0; c < w; ++c) {
      const int32_t ix = coverage ? trn(sx) : rnd(sx);
      const int32_t iy = coverage ? trn(sy) : rnd(sy);
      if (ix >= 0 && ix < cols && iy >= 0 && iy < rows) {
        if (coverage) {
          // Coverage turns every pixel hit before into 255, whatever its label. A label has to be
          // nonzero for later pastes to see the pixel as taken.
          if (out[c] != 0) {
            out[c] = 255;
            ++overlaps;
          } else {
            out[c] = label;
          }
        } else {
          // The new image overwrites the old one where they meet. Occupancy is read from the
          // value, so a pasted pixel of 0 looks empty to a later call.
          if (out[c] != 0) ++overlaps;
          out[c] = S[static_cast<size_t>(iy) * static_cast<size_t>(cols) + ix];
        }
      }
      sx += Ti[0];
      sy += Ti[3];
    }
  }

  // The old buffer is given up only after its rows are copied and nothing can fail any more; each
  // -1 return leaves the caller's buffer, sizes and offsets unchanged. The buffer must come from
  // the same pool.
  if (*buf != nullptr) finger_free(*buf);
  *buf = mosaic;
  *mrows = static_cast<int32_t>(new_rows);
  *mcols = static_cast<int32_t>(new_cols);
  *xoff = static_cast<int32_t>(*xoff + gx);
  *yoff = static_cast<int32_t>(*yoff + gy);
  // Approximates the newly covered area: a 100 x 100 source with 2500 overlapping pixels returns
  // 7500.
  return rows * cols - overlaps;
}

}  // namespace

void getAffineMatSign(const fpKeypoint* A, const fpKeypoint* B, int n, float* M, int32_t* flags,
                      int /*len*/, int32_t* count) {
  // Sides in A may be 0.9 to 1.15 times those in B.
  estimateSigned(A, B, n, M, flags, count, 0.81, 1.3225);
}

void getAffineMat_52x56(const fpKeypoint* A, const fpKeypoint* B, int n, float* M,
                        int32_t* flags, int /*len*/, int32_t* count) {
  // The squared limits narrow the side ratio to 0.95 to 1.05; the scale limits in shapeFits stay
  // the same.
  estimateSigned(A, B, n, M, flags, count, 0.9025, 1.1025);
}

void getAffineMat(const fpKeypoint* A, const fpKeypoint* B, int n, float* M, int /*len*/,
                  int32_t* count) {
  *count = 0;
  // Only count is written for fewer than three pairs.
  if (n < 3) return;
  if (n > FP_MAX_PAIRS) n = FP_MAX_PAIRS;
  int vote[FP_MAX_PAIRS];
  // Unlike estimateSigned, the votes do not wrap at 360 degrees, and the search below has neither
  // an early stop nor inlier flags.
  orientationVotes(A, B, n, false, vote);

  int32_t best_count = 0;
  float best_err = 1e10f;
  for (int i = 0; i <= n - 3; ++i) {
    if (vote[i] == 0) continue;
    for (int j = i + 1; j <= n - 2; ++j) {
      if (vote[j] == 0) continue;
      for (int k = j + 1; k <= n - 1; ++k) {
        if (vote[k] == 0) continue;
        if (!sideFits(A, B, i, j, 0.81, 1.3225) || !sideFits(A, B, i, k, 0.81, 1.3225) ||
            !sideFits(A, B, j, k, 0.81, 1.3225)) {
          continue;
        }
        float m[6];
        solveTriple(A, B, i, j, k, m);
        if (!shapeFits(m)) continue;
        int32_t cnt = 0;
        double err = 0.0;
        for (int p = 0; p < n; ++p) {
          // The triple is measured like any other pair, so cnt starts at 0 and the mean error
          // divides by all inliers.
          const float e2 = pairError2(m, A[p], B[p]);
          if (e2 < 15.0f) {
            ++cnt;
            err += e2;
          }
        }
        if (cnt == n) {
          writeAffine(M, m);
          best_count = n;
          goto done;
        }
        const float e = static_cast<float>(err / (cnt + 1e-10));
        // There is no minimum count here, so a map supported by little more than its own triple
        // can be returned; count tells the caller how many pairs agreed.
        if (cnt > best_count || (cnt == best_count && e < best_err)) {
          writeAffine(M, m);
          best_count = cnt;
          best_err = e;
        }
      }
    }
  }
done:
  M[6] = 0.0f;
  M[7] = 0.0f;
  M[8] = 1.0f;
  *count = best_count;
}

void matinv_3x3(const float* m, float* R, int /*len*/) {
  const float det = m[4] * m[8] * m[0] + m[5] * m[1] * m[6] + m[3] * m[2] * m[7] -
                    m[6] * m[4] * m[2] - m[1] * m[8] * m[3] - m[5] * m[7] * m[0];
  // A near-singular matrix gets a large finite factor instead of a division by zero, so the result
  // is then not an inverse.
  const float f = cv_fabs(det) < 1e-6f ? 1e6f : 1.0f / det;
  // Builds the adjugate in a local array, so R may be the same memory as m.
  float r[9];
  r[0] = f * (m[8] * m[4] - m[7] * m[5]);
  r[1] = f * (m[7] * m[2] - m[8] * m[1]);
  r[2] = f * (m[5] * m[1] - m[4] * m[2]);
  r[3] = f * (m[6] * m[5] - m[8] * m[3]);
  r[4] = f * (m[8] * m[0] - m[6] * m[2]);
  r[5] = f * (m[3] * m[2] - m[5] * m[0]);
  r[6] = f * (m[7] * m[3] - m[6] * m[4]);
  r[7] = f * (m[6] * m[1] - m[7] * m[0]);
  r[8] = f * (m[4] * m[0] - m[3] * m[1]);
  std::memcpy(R, r, sizeof r);
}

// Estimates how many frame pixels T moves outside the frame, each sample standing for a 4 x 4
// block. An 8 x 8 frame under the identity gives 64 - 16 * 4 = 0; sizes that are not multiples of
// 4 can go negative, as 10 x 10 gives 100 - 144 = -44.
int32_t add_insectnum(int32_t rows, int32_t cols, const float* T) {
  int32_t count = 0;
  for (int32_t y = 0; y < rows; y += 4) {
    for (int32_t x = 0; x < cols; x += 4) {
      const float fx = static_cast<float>(x);
      const float fy = static_cast<float>(y);
      const int32_t tx = trn(mapX(T, fx, fy));
      const int32_t ty = trn(mapY(T, fx, fy));
      if (tx >= 0 && tx < cols && ty >= 0 && ty < rows) ++count;
    }
  }
  return rows * cols - 16 * count;
}

bool warpTransformUsable(const float* T, int32_t rows, int32_t cols) {
  if (T == nullptr || !affineFinite(T)) return false;
  const Box box = cornerBox(T, rows, cols, rnd);
  // The differences are 64-bit, so corners saturated at opposite ends of the 32-bit range still
  // compare correctly.
  return box.x_max - box.x_min + 1 <= FP_WARP_MAX_SIDE &&
         box.y_max - box.y_min + 1 <= FP_WARP_MAX_SIDE;
}

float similar_score(const fpImage* I, const float* M, int /*len*/, const fpStoredFeature* R,
                    int32_t* overlap) {
  return scoreWarped(I, M, nullptr, R, overlap, nullptr);
}

float similar_score2(const fpImage* I, const float* M, int /*len*/, const fpStoredFeature* R,
                     float* share) {
  return scoreWarped(I, M, nullptr, R, nullptr, share);
}

float similar_score_inv(const fpImage* I, const float* M, const float* Minv, int /*len*/,
                        const fpStoredFeature* R, int32_t* overlap) {
  // A null inverse would make scoreWarped compute one from M, so it is turned away here. The box
  // still comes from M, so the two matrices must belong together.
  if (Minv == nullptr) return 0.5f;
  return scoreWarped(I, M, Minv, R, overlap, nullptr);
}

int32_t affinewarp2(const uint8_t* S, int32_t rows, int32_t cols, uint8_t** buf, int32_t* mrows,
                    int32_t* mcols, const float* T, int /*len*/, int32_t* xoff, int32_t* yoff) {
  return pasteWarp(S, rows, cols, buf, mrows, mcols, T, xoff, yoff, false, 0);
}

int32_t addpixwarp2(int32_t rows, int32_t cols, uint8_t** buf, int32_t* mrows, int32_t* mcols,
                    const float* T, int /*len*/, int32_t* xoff, int32_t* yoff, uint8_t label) {
  return pasteWarp(nullptr, rows, cols, buf, mrows, mcols, T, xoff, yoff, true, label);
}

int32_t addpixwarp(int32_t rows, int32_t cols, uint8_t** buf, int32_t* mrows, int32_t* mcols,
                   const float* T, int len, int32_t* xoff, int32_t* yoff, uint8_t label) {
  return addpixwarp2(rows, cols, buf, mrows, mcols, T, len, xoff, yoff, label);
}
