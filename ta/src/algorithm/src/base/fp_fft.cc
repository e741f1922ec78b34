// FFT, DCT and DST package.
//
// The complex transform is an in-place radix-4 FFT (with one radix-2 stage
// when log2 N is odd) in decimation-in-frequency form on bit-reversed input,
// which gives the output in natural order.  In that form every group of four
// butterflies of a stage shares one twiddle factor omega, and the group index
// g selects it as the g-th entry of the bit-reversed exponential table,
// whatever the stage: entry g of the table is e^(2 pi i rev(g) / N), and a
// stage of butterfly distance d needs e^(2 pi i d rev_d(g) / N), which is the
// same number.  A table built for a longer transform is therefore valid for
// every shorter one.
//
// One radix-4 butterfly at distance d, inputs x0..x3 at d apart:
//   y0 = (x0 + x1) + (x2 + x3)
//   y1 = omega   ((x0 - x1) + i (x2 - x3))
//   y2 = omega^2 ((x0 + x1) - (x2 + x3))
//   y3 = omega^3 ((x0 - x1) - i (x2 - x3))
// which is two radix-2 stages fused (the second stage's twiddles are omega^2,
// and those of the first are omega and i omega).
//
// The transform with e^(-...) is computed as conj(F+(conj x)): the input is
// conjugated during the bit reversal (bitrv2conj) and the output in the last
// stage (cftbsub).
//
// The real transform packs the n real points as n / 2 complex ones and
// separates the even and odd halves afterwards (rftfsub), or combines them
// beforehand for the inverse (rftbsub).  The cosine transform reorders its
// points so that one real transform of the same length and one rotation per
// output pair give it; the sine transform is a cosine transform of
// alternated points.  The transforms of n + 1 and n - 1 points split into
// one of half the length and a cosine or sine transform of n / 2 points.
#include "fp_fft.h"

#include "fp_math.h"
#include "fp_unaligned.h"

namespace {

using f64u = fp_unaligned<double>;

// The package's value of pi / 4 for the tables.
constexpr double kQuarterPi = 0.785398;

f64u* view(double* p) { return reinterpret_cast<f64u*>(p); }

// ---- bit reversal ------------------------------------------------------------

// Fills the work area for n doubles and returns its size m: ip[j] for j < m is
// twice the bit reversal of j over log2(n / 2) bits.
int bitrv_table(int n, int* ip) {
  ip[0] = 0;
  int l = n;
  int m = 1;
  while ((m << 3) < l) {
    l >>= 1;
    for (int j = 0; j < m; ++j) ip[m + j] = ip[j] + l;
    m <<= 1;
  }
  return m;
}

// Permutes the n / 2 complex values of a into bit-reversed order.  A complex
// index has log2(n / 2) bits: the low r bits (r = log2 m), then 0, 1 or 2
// middle bits, then the high r bits.  With j the low part and the high part
// being the reversal of k, the index is 2j + mid + ip[k] (in doubles) and
// its reversal 2k + reversed mid + ip[j].
void bitrv_permute(int n, const int* ip, int m, f64u* a, bool conj) {
  int bits = 0;
  while ((2 << bits) < n) ++bits;  // log2(n / 2)
  int r = 0;
  while ((1 << r) < m) ++r;
  const int middle_bits = bits - 2 * r;
  const int middles = 1 << middle_bits;
  for (int k = 0; k < m; ++k) {
    for (int j = 0; j < m; ++j) {
      for (int mid = 0; mid < middles; ++mid) {
        const int rmid = middle_bits == 2 ? ((mid & 1) << 1) | (mid >> 1) : mid;
        const int x = 2 * j + 2 * m * mid + ip[k];
        const int y = 2 * k + 2 * m * rmid + ip[j];
        if (x < y) {
          const double xr = a[x];
          const double xi = a[x + 1];
          a[x] = a[y].get();
          a[y] = xr;
          if (conj) {
            a[x + 1] = -a[y + 1];
            a[y + 1] = -xi;
          } else {
            a[x + 1] = a[y + 1].get();
            a[y + 1] = xi;
          }
        } else if (x == y && conj) {
          a[x + 1] = -a[x + 1];
        }
      }
    }
  }
}

// ---- complex butterflies -------------------------------------------------------

// One radix-4 butterfly at a[j0], distance l doubles, twiddle omega = (wr, wi).
inline void butterfly4(f64u* a, int j0, int l, double wr, double wi) {
  const int j1 = j0 + l;
  const int j2 = j1 + l;
  const int j3 = j2 + l;
  const double a0r = a[j0] + a[j1];
  const double a0i = a[j0 + 1] + a[j1 + 1];
  const double a1r = a[j0] - a[j1];
  const double a1i = a[j0 + 1] - a[j1 + 1];
  const double a2r = a[j2] + a[j3];
  const double a2i = a[j2 + 1] + a[j3 + 1];
  const double a3r = a[j2] - a[j3];
  const double a3i = a[j2 + 1] - a[j3 + 1];
  const double w2r = wr * wr - wi * wi;
  const double w2i = wr * wi + wr * wi;
  const double w3r = w2r * wr - w2i * wi;
  const double w3i = w2r * wi + w2i * wr;
  a[j0] = a0r + a2r;
  a[j0 + 1] = a0i + a2i;
  const double t1r = a1r - a3i;  // (x0 - x1) + i (x2 - x3)
  const double t1i = a1i + a3r;
  a[j1] = wr * t1r - wi * t1i;
  a[j1 + 1] = wr * t1i + wi * t1r;
  const double t2r = a0r - a2r;
  const double t2i = a0i - a2i;
  a[j2] = w2r * t2r - w2i * t2i;
  a[j2 + 1] = w2r * t2i + w2i * t2r;
  const double t3r = a1r + a3i;  // (x0 - x1) - i (x2 - x3)
  const double t3i = a1i - a3r;
  a[j3] = w3r * t3r - w3i * t3i;
  a[j3 + 1] = w3r * t3i + w3i * t3r;
}

// A radix-4 stage at distance l doubles: group g of 4 l doubles takes the
// table entry g.
void cftmdl(int n, int l, f64u* a, const f64u* w) {
  const int groups = n / (4 * l);
  for (int g = 0; g < groups; ++g) {
    const double wr = w[2 * g];
    const double wi = w[2 * g + 1];
    const int base = 4 * l * g;
    for (int o = 0; o < l; o += 2) butterfly4(a, base + o, l, wr, wi);
  }
}

// The first stage: radix-4 between neighbours.
void cft1st(int n, f64u* a, const f64u* w) { cftmdl(n, 2, a, w); }

// The last stage has the twiddle 1; conj negates the imaginary parts of its
// results.
void cftlast(int n, int l, f64u* a, bool conj) {
  if ((l << 2) == n) {
    for (int o = 0; o < l; o += 2) butterfly4(a, o, l, 1.0, 0.0);
  } else {
    for (int j0 = 0; j0 < l; j0 += 2) {
      const int j1 = j0 + l;
      const double xr = a[j0] - a[j1];
      const double xi = a[j0 + 1] - a[j1 + 1];
      a[j0] = a[j0] + a[j1];
      a[j0 + 1] = a[j0 + 1] + a[j1 + 1];
      a[j1] = xr;
      a[j1 + 1] = xi;
    }
  }
  if (conj) {
    for (int j = 1; j < n; j += 2) a[j] = -a[j];
  }
}

// The stages of F+ on bit-reversed input of n doubles (n >= 4), natural
// order out; cftbsub gives the conjugate of that result.
void cftstages(int n, f64u* a, const f64u* w, bool conj) {
  int l = 2;
  if (n > 8) {
    cft1st(n, a, w);
    l = 8;
    while ((l << 2) < n) {
      cftmdl(n, l, a, w);
      l <<= 2;
    }
  }
  cftlast(n, l, a, conj);
}

void cftfsub(int n, f64u* a, const f64u* w) { cftstages(n, a, w, false); }
void cftbsub(int n, f64u* a, const f64u* w) { cftstages(n, a, w, true); }

// ---- real transform ------------------------------------------------------------

// After F+ of the packed points z_m = a_2m + i a_2m+1, separates the spectra
// of the even and the odd points and combines them into X_k for 0 < k < n/2
// (X_{n/4} = Z_{n/4} needs nothing).  c is the cosine table of nc doubles
// (nc >= n / 4): 0.5 cos(2 pi k / n) = c[k ks], 0.5 sin(2 pi k / n) =
// c[(n/4 - k) ks].
void rftfsub(int n, f64u* a, int nc, const f64u* c) {
  const int q = n >> 2;
  const int ks = nc / q;
  for (int k = 1; k < q; ++k) {
    const int j = 2 * k;
    const int jj = n - j;
    const double wkr = 0.5 - c[(q - k) * ks];
    const double wki = c[k * ks];
    const double dr = a[j] - a[jj];
    const double di = a[j + 1] + a[jj + 1];
    const double qr = wkr * dr - wki * di;
    const double qi = wkr * di + wki * dr;
    a[j] = a[j] - qr;
    a[j + 1] = a[j + 1] - qi;
    a[jj] = a[jj] + qr;
    a[jj + 1] = a[jj + 1] - qi;
  }
}

// The inverse of rftfsub, leaving the conjugate of the packed spectrum for
// cftbsub; the terms at 0 (prepared by the caller) and n/4 are conjugated.
void rftbsub(int n, f64u* a, int nc, const f64u* c) {
  const int q = n >> 2;
  const int ks = nc / q;
  a[1] = -a[1];
  for (int k = 1; k < q; ++k) {
    const int j = 2 * k;
    const int jj = n - j;
    const double wkr = 0.5 - c[(q - k) * ks];
    const double wki = c[k * ks];
    const double dr = a[j] - a[jj];
    const double di = a[j + 1] + a[jj + 1];
    const double pr = wkr * dr + wki * di;
    const double pi = wkr * di - wki * dr;
    a[j] = a[j] - pr;
    a[j + 1] = pi - a[j + 1];
    a[jj] = a[jj] + pr;
    a[jj + 1] = pi - a[jj + 1];
  }
  a[q * 2 + 1] = -a[q * 2 + 1];
}

// rdft on tables that are already in place.
void rdft_core(int n, int isgn, f64u* a, int* ip, const f64u* w, int nw, int nc) {
  if (isgn >= 0) {
    if (n > 4) {
      bitrv_permute(n, ip + 2, bitrv_table(n, ip + 2), a, false);
      cftfsub(n, a, w);
      rftfsub(n, a, nc, w + nw);
    } else if (n == 4) {
      cftfsub(n, a, w);
    }
    const double xi = a[0] - a[1];
    a[0] = a[0] + a[1];
    a[1] = xi;
  } else {
    a[1] = 0.5 * (a[0] - a[1]);
    a[0] = a[0] - a[1];
    if (n > 4) {
      rftbsub(n, a, nc, w + nw);
      bitrv_permute(n, ip + 2, bitrv_table(n, ip + 2), a, false);
      cftbsub(n, a, w);
    } else if (n == 4) {
      cftfsub(n, a, w);
    }
  }
}

// ---- cosine and sine transforms ------------------------------------------------

void swap_blocks(f64u* x, f64u* y, int count) {
  for (int i = 0; i < count; ++i) {
    const double t = x[i];
    x[i] = y[i].get();
    y[i] = t;
  }
}

// In-place separation of the even-indexed from the odd-indexed values of
// len (a power of 2) values: each half is separated, then the middle
// quarters change places.  shuffle is its inverse.
void unshuffle(f64u* a, int len) {
  if (len <= 2) return;
  const int h = len >> 1;
  unshuffle(a, h);
  unshuffle(a + h, h);
  swap_blocks(a + (h >> 1), a + h, h >> 1);
}

void shuffle(f64u* a, int len) {
  if (len <= 2) return;
  const int h = len >> 1;
  swap_blocks(a + (h >> 1), a + h, h >> 1);
  shuffle(a, h);
  shuffle(a + h, h);
}

void reverse(f64u* a, int count) {
  for (int i = 0, j = count - 1; i < j; ++i, --j) {
    const double t = a[i];
    a[i] = a[j].get();
    a[j] = t;
  }
}

// The cosine twiddles.  With V the real DFT (e^-) of the reordered points,
// C_k = Re(e^(-i pi k / 2n) V_k), and V_k = R_k - i I_k in rdft's packed
// layout: the pair k of the spectrum (0 < k < n/2) gives C_k and C_n-k,
// and R_n/2 gives C_n/2 = cos(pi / 4) R_n/2.  isgn < 0 applies these
// rotations, isgn >= 0 their transposes.  c: nc >= n doubles, nc >= 2;
// cos(pi k / 2n) = 2 c[k ks], sin(pi k / 2n) = 2 c[(n - k) ks], c[0] =
// cos(pi / 4).
void dctsub(int n, int isgn, f64u* a, int nc, const f64u* c) {
  const int ks = nc / n;
  a[1] = c[0] * a[1];
  for (int k = 1; k < n / 2; ++k) {
    const double cs = 2.0 * c[k * ks];
    const double sn = 2.0 * c[(n - k) * ks];
    const double x = a[2 * k];
    const double y = a[2 * k + 1];
    if (isgn < 0) {
      a[2 * k] = x * cs - y * sn;
      a[2 * k + 1] = x * sn + y * cs;
    } else {
      a[2 * k] = cs * x + sn * y;
      a[2 * k + 1] = -sn * x + cs * y;
    }
  }
}

// The cosine transform of n >= 2 points on tables already in place.
// isgn < 0: the points are reordered as (a_0, a_2, .., a_n-2, a_n-1, ..,
// a_3, a_1), transformed by rdft, rotated by dctsub, and the pairs
// (C_k, C_n-k) put back into natural order.  isgn >= 0 runs the transposes
// of these steps in the opposite order: the transpose of a reordering is
// its inverse, and the transpose of rdft's forward transform is its inverse
// transform with the terms at 0 and n/2 counted twice.
void dct_core(int n, int isgn, f64u* a, int* ip, const f64u* w, int nw, int nc) {
  const int h = n >> 1;
  if (isgn < 0) {
    unshuffle(a, n);
    reverse(a + h, h);
    rdft_core(n, 1, a, ip, w, nw, nc);
    dctsub(n, -1, a, nc, w + nw);
    unshuffle(a, n);
    reverse(a + h + 1, h - 1);
  } else {
    reverse(a + h + 1, h - 1);
    shuffle(a, n);
    dctsub(n, 1, a, nc, w + nw);
    a[0] = 2.0 * a[0];
    a[1] = 2.0 * a[1];
    rdft_core(n, -1, a, ip, w, nw, nc);
    reverse(a + h, h);
    shuffle(a, n);
  }
}

void negate_odd(int n, f64u* a) {
  for (int j = 1; j < n; j += 2) a[j] = -a[j];
}

// sin(pi (j + 1/2) k / n) = (-1)^j cos(pi (j + 1/2) (n - k) / n): the sine
// transform is the cosine transform of the alternated points, read
// backwards, and its transpose the other way round.
void dst_core(int n, int isgn, f64u* a, int* ip, const f64u* w, int nw, int nc) {
  if (isgn < 0) {
    negate_odd(n, a);
    dct_core(n, -1, a, ip, w, nw, nc);
    reverse(a + 1, n - 1);
  } else {
    reverse(a + 1, n - 1);
    dct_core(n, 1, a, ip, w, nw, nc);
    negate_odd(n, a);
  }
}

// Puts the h + extra values at a[0..] onto the even places and the h values
// at a[first_odd..] onto the odd places, through t.
void interleave(f64u* a, int h, int extra, int first_odd, f64u* t) {
  for (int k = 0; k < h; ++k) t[k] = a[first_odd + k].get();
  for (int k = h + extra - 1; k >= 0; --k) a[2 * k] = a[k].get();
  for (int k = 0; k < h; ++k) a[2 * k + 1] = t[k].get();
}

// The cosine transform of n + 1 points splits into the one of n/2 + 1
// points of c_j = a_j + a_n-j (c_0 = a_0 + a_n, c_n/2 = a_n/2), which gives
// the even outputs, and the transposed cosine transform (ddct isgn >= 0) of
// n/2 points of b_j = a_j - a_n-j, which gives the odd ones.
void dfct_rec(int n, f64u* a, f64u* t, int* ip, const f64u* w, int nw, int nc) {
  if (n == 2) {
    const double s = a[0] + a[2];
    const double d = a[0] - a[2];
    const double mid = a[1];
    a[0] = s + mid;
    a[1] = d;
    a[2] = s - mid;
    return;
  }
  const int h = n >> 1;
  for (int j = 0; j < h; ++j) {
    const double x = a[j];
    const double y = a[n - j];
    t[j] = x - y;
    a[j] = x + y;
  }
  dct_core(h, 1, t, ip, w, nw, nc);
  for (int k = 0; k < h; ++k) a[h + 1 + k] = t[k].get();
  dfct_rec(h, a, t, ip, w, nw, nc);
  interleave(a, h, 1, h + 1, t);
}

// The sine transform of n - 1 points splits into the one of n/2 - 1 points
// of d_j = a_j - a_n-j, which gives the even outputs, and the transposed
// sine transform (ddst isgn >= 0) of n/2 points of e_j = a_j + a_n-j
// (e_n/2 = a_n/2), which gives the odd ones.
void dfst_rec(int n, f64u* a, f64u* t, int* ip, const f64u* w, int nw, int nc) {
  if (n == 2) {
    a[0] = 0.0;
    return;
  }
  const int h = n >> 1;
  for (int j = 1; j < h; ++j) {
    const double x = a[j];
    const double y = a[n - j];
    a[j] = x - y;
    t[j] = x + y;
  }
  t[0] = a[h].get();
  dst_core(h, 1, t, ip, w, nw, nc);
  for (int k = 0; k < h; ++k) a[h + k] = t[k].get();
  dfst_rec(h, a, t, ip, w, nw, nc);
  interleave(a, h, 0, h, t);
}

}  // namespace

// ---- tables --------------------------------------------------------------------

void makewt(int nw, int* ip, double* w_) {
  ip[0] = nw;
  ip[1] = 1;
  if (nw > 2) {
    f64u* w = view(w_);
    const int h = nw >> 1;
    const double delta = kQuarterPi / h;
    w[0] = 1.0;
    w[1] = 0.0;
    const double diagonal = cv_cos(static_cast<float>(delta * h));
    w[h] = diagonal;
    w[h + 1] = diagonal;
    if (h > 2) {
      for (int j = 2; j < h; j += 2) {
        const double x = cv_cos(static_cast<float>(delta * j));
        const double y = cv_sin(static_cast<float>(delta * j));
        w[j] = x;
        w[j + 1] = y;
        w[nw - j] = y;
        w[nw - j + 1] = x;
      }
    }
    bitrv2(nw, ip + 2, w_);
  }
}

void makect(int nc, int* ip, double* c_) {
  ip[1] = nc;
  if (nc > 1) {
    f64u* c = view(c_);
    const int h = nc >> 1;
    const double delta = kQuarterPi / h;
    c[0] = static_cast<double>(cv_cos(static_cast<float>(delta * h)));
    c[h] = 0.5 * c[0];
    for (int j = 1; j < h; ++j) {
      c[j] = 0.5 * static_cast<double>(cv_cos(static_cast<float>(delta * j)));
      c[nc - j] = 0.5 * static_cast<double>(cv_sin(static_cast<float>(delta * j)));
    }
  }
}

void bitrv2(int n, int* ip, double* a) {
  bitrv_permute(n, ip, bitrv_table(n, ip), view(a), false);
}

void bitrv2conj(int n, int* ip, double* a) {
  bitrv_permute(n, ip, bitrv_table(n, ip), view(a), true);
}

// ---- transforms ----------------------------------------------------------------

void cdft(int n2, int isgn, double* a_, int* ip, double* w_) {
  if (n2 > (ip[0] << 2)) makewt(n2 >> 2, ip, w_);
  f64u* a = view(a_);
  const f64u* w = view(w_);
  if (n2 > 4) {
    if (isgn >= 0) {
      bitrv2(n2, ip + 2, a_);
      cftfsub(n2, a, w);
    } else {
      bitrv2conj(n2, ip + 2, a_);
      cftbsub(n2, a, w);
    }
  } else if (n2 == 4) {
    cftfsub(n2, a, w);
  }
}

void rdft(int n, int isgn, double* a, int* ip, double* w) {
  if (n > (ip[0] << 2)) makewt(n >> 2, ip, w);
  const int nw = ip[0];
  if (n > (ip[1] << 2)) makect(n >> 2, ip, w + nw);
  rdft_core(n, isgn, view(a), ip, view(w), nw, ip[1]);
}

// The cosine and sine transforms of n points need the exponential table of
// rdft (n/4 doubles) and a cosine table of n doubles; those of n + 1 and
// n - 1 points run on cosine and sine transforms of n/2 points.
void ddct(int n, int isgn, double* a, int* ip, double* w) {
  if (n < 2) return;
  if (n > (ip[0] << 2)) makewt(n >> 2, ip, w);
  const int nw = ip[0];
  if (n > ip[1]) makect(n, ip, w + nw);
  dct_core(n, isgn, view(a), ip, view(w), nw, ip[1]);
}

void ddst(int n, int isgn, double* a, int* ip, double* w) {
  if (n < 2) return;
  if (n > (ip[0] << 2)) makewt(n >> 2, ip, w);
  const int nw = ip[0];
  if (n > ip[1]) makect(n, ip, w + nw);
  dst_core(n, isgn, view(a), ip, view(w), nw, ip[1]);
}

void dfct(int n, double* a, double* t, int* ip, double* w) {
  if (n < 2) return;
  if (n > (ip[0] << 3)) makewt(n >> 3, ip, w);
  const int nw = ip[0];
  if (n > (ip[1] << 1)) makect(n >> 1, ip, w + nw);
  dfct_rec(n, view(a), view(t), ip, view(w), nw, ip[1]);
}

void dfst(int n, double* a, double* t, int* ip, double* w) {
  if (n < 2) return;
  if (n > (ip[0] << 3)) makewt(n >> 3, ip, w);
  const int nw = ip[0];
  if (n > (ip[1] << 1)) makect(n >> 1, ip, w + nw);
  dfst_rec(n, view(a), view(t), ip, view(w), nw, ip[1]);
}
