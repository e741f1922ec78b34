// Singular value decomposition (Golub-Kahan-Reinsch) and matrix product.
//
// The steps below count rows, columns and the elements of the bidiagonal
// from 1, as the method is usually written: s_j is the j-th diagonal and e_j
// the j-th superdiagonal element, a(i, j), u(i, j) and v(i, j) are matrix
// elements.  During the computation v holds V (right singular vectors as
// columns); ppp transposes it at the end.
#include "fp_svd.h"

#include <algorithm>
#include <cstdint>

#include "fp_math.h"
#include "fp_memory.h"
#include "fp_unaligned.h"

namespace {

using f64u = fp_unaligned<double>;

constexpr double kTiny = 1e-30;  // every test for zero compares against this
constexpr int kSweepBudget = 60;

// Magnitude of the value rounded to single precision.
inline float mag(double x) { return cv_fabs(static_cast<float>(x)); }
// The library's test for a nonzero value.
inline bool nonzero(double x) { return mag(x) > kTiny; }
// The library's square root: single precision, biased by 1e-6.
inline double root(double x) { return cv_sqrt(static_cast<float>(x)); }
inline double with_sign_of(double magnitude, double x) { return x < 0.0 ? -magnitude : magnitude; }

// cv_sqrt adds 1e-6 under the root.  Against a sum of squares below 1 that
// bias is no longer small: a norm or a rotation radius taken so would be too
// large, and the reflection or rotation built from it would not be
// orthogonal (in rank-deficient matrices, and for the bulges the QR sweeps
// chase, the values get that small).  Such a sum is therefore taken of the
// values divided by the largest magnitude big, and the root multiplied by it,
// which keeps the bias at 1e-6 of the result.  Sums of 1 and more are taken
// as they are, and so are negligible values (all at most 1e-30), whose norm
// stays cv_sqrt's 0.001.
template <class Values>
double norm_of(double sum_of_squares, float big, Values values) {
  if (!(sum_of_squares < 1.0) || !(big > kTiny)) return root(sum_of_squares);
  double scaled = 0.0;
  values([&](double x) {
    const double y = x / big;
    scaled = scaled + y * y;
  });
  return big * root(scaled);
}

// A row-major matrix addressed from 1.
struct Mat {
  f64u* p;
  int cols;
  f64u& operator()(int i, int j) const { return p[static_cast<int64_t>(i - 1) * cols + (j - 1)]; }
};

// A vector addressed from 1.
struct Vec {
  f64u* p;
  f64u& operator()(int i) const { return p[i - 1]; }
};

void unit_column(const Mat& q, int rows, int j) {
  for (int i = 1; i <= rows; ++i) q(i, j) = 0.0;
  q(j, j) = 1.0;
}

void swap_columns(const Mat& q, int rows, int j1, int j2) {
  for (int i = 1; i <= rows; ++i) {
    const double t = q(i, j1);
    q(i, j1) = q(i, j2);
    q(i, j2) = t;
  }
}

// Columns j1 and j2 of q become c * q_j1 + s * q_j2 and -s * q_j1 + c * q_j2.
// A rotation that differs from the identity by no more than 1e-30 is skipped.
void rotate_columns(const Mat& q, int rows, int j1, int j2, double c, double s) {
  if (!(nonzero(c - 1.0) || nonzero(s))) return;
  for (int i = 1; i <= rows; ++i) {
    const double x = q(i, j1);
    const double y = q(i, j2);
    q(i, j1) = c * x + s * y;
    q(i, j2) = -s * x + c * y;
  }
}

// Applies the Householder reflection stored in column j of q, rows from..rows
// (pivot at row from, which is at least 1 when the reflection was made), to
// the later columns j + 1..last.
void reflect_later_columns(const Mat& q, int rows, int from, int j, int last) {
  for (int t = j + 1; t <= last; ++t) {
    double d = 0.0;
    for (int i = from; i <= rows; ++i) d = d + q(i, j) * q(i, t);
    d = -d / q(from, j);
    for (int i = from; i <= rows; ++i) q(i, t) = q(i, t) + d * q(i, j);
  }
}

}  // namespace

void sss(double fg[2], double cs[2]) {
  const double f = fg[0];
  const double g = fg[1];
  const float af = mag(f);
  const float ag = mag(g);
  double c;
  double s;
  double d;
  if (static_cast<float>(af + ag) < kTiny) {
    c = 1.0;
    s = 0.0;
    d = 0.0;
  } else {
    d = norm_of(g * g + f * f, std::max(af, ag), [&](auto add) {
      add(g);
      add(f);
    });
    d = af > ag ? with_sign_of(d, f) : with_sign_of(d, g);
    c = f / d;
    s = g / d;
  }
  double r;
  if (af > ag) {
    r = s;
  } else if (nonzero(c)) {
    r = 1.0 / c;
  } else {
    r = 1.0;
  }
  cs[0] = c;
  cs[1] = s;
  fg[0] = d;
  fg[1] = r;
}

void ppp(double* a_, const double* e_, const double* s_, double* v_, int m, int n) {
  f64u* a = reinterpret_cast<f64u*>(a_);
  const f64u* e = reinterpret_cast<const f64u*>(e_);
  const f64u* s = reinterpret_cast<const f64u*>(s_);
  f64u* v = reinterpret_cast<f64u*>(v_);
  const int p = std::min(m, n);
  for (int i = 0; i < p; ++i) a[static_cast<int64_t>(i) * n + i] = s[i].get();
  for (int i = 0; i + 1 < p; ++i) a[static_cast<int64_t>(i) * n + i + 1] = e[i].get();
  if (m < n && p >= 1) a[static_cast<int64_t>(p - 1) * n + p] = e[p - 1].get();
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      const double t = v[static_cast<int64_t>(i) * n + j];
      v[static_cast<int64_t>(i) * n + j] = v[static_cast<int64_t>(j) * n + i].get();
      v[static_cast<int64_t>(j) * n + i] = t;
    }
  }
}

int dluav(double* a_, int m, int n, double* u_, double* v_, double eps, int ka) {
  // Arguments that would make the steps below leave their arrays.
  if (a_ == nullptr || u_ == nullptr || v_ == nullptr || m < 1 || n < 1) return -1;
  if (ka < std::max(m, n) + 1 || static_cast<int64_t>(ka) * 8 > INT32_MAX) return -1;

  f64u* s_mem = static_cast<f64u*>(finger_malloc(ka * 8, 1));
  f64u* e_mem = static_cast<f64u*>(finger_malloc(ka * 8, 1));
  f64u* w_mem = static_cast<f64u*>(finger_malloc(ka * 8, 1));
  if (s_mem == nullptr || e_mem == nullptr || w_mem == nullptr) {
    finger_free(w_mem);
    finger_free(e_mem);
    finger_free(s_mem);
    return -1;
  }

  const Mat A{reinterpret_cast<f64u*>(a_), n};
  const Mat U{reinterpret_cast<f64u*>(u_), m};
  const Mat V{reinterpret_cast<f64u*>(v_), n};
  const Vec S{s_mem};
  const Vec E{e_mem};
  const Vec W{w_mem};

  for (int i = 1; i <= m; ++i) U(i, i) = 0.0;
  for (int i = 1; i <= n; ++i) V(i, i) = 0.0;

  // Householder bidiagonalisation: k reflections of columns from the left,
  // l reflections of rows from the right.  A reflection whose elements are
  // all negligible is not made at all (its norm would be cv_sqrt's bias, and
  // the reflector built from it would not be orthogonal); its column of U or
  // V stays a unit column.
  const int k = std::min(m - 1, n);
  const int l = std::max(std::min(m, n - 2), 0);
  for (int j = 1; j <= std::max(k, l); ++j) {
    bool column_made = false;
    if (j <= k) {
      double d = 0.0;
      float big = 0.0f;
      for (int i = j; i <= m; ++i) {
        d = d + A(i, j) * A(i, j);
        big = std::max(big, mag(A(i, j)));
      }
      const bool negligible = !(big > kTiny);
      double sj = norm_of(d, big, [&](auto add) {
        for (int i = j; i <= m; ++i) add(A(i, j));
      });
      if (nonzero(sj) && !negligible) {
        if (nonzero(A(j, j))) sj = with_sign_of(sj, A(j, j));
        for (int i = j; i <= m; ++i) A(i, j) = A(i, j) / sj;
        A(j, j) = 1.0 + A(j, j);
        column_made = true;
      }
      S(j) = -sj;
    }
    for (int t = j + 1; t <= n; ++t) {
      if (column_made) {
        double d = 0.0;
        for (int i = j; i <= m; ++i) d = d + A(i, j) * A(i, t);
        d = -d / A(j, j);
        for (int i = j; i <= m; ++i) A(i, t) = A(i, t) + d * A(i, j);
      }
      E(t) = A(j, t).get();
    }
    if (j <= k) {
      for (int i = j; i <= m; ++i) U(i, j) = A(i, j).get();
    }
    if (j <= l) {
      double d = 0.0;
      float big = 0.0f;
      for (int i = j + 1; i <= n; ++i) {
        d = d + E(i) * E(i);
        big = std::max(big, mag(E(i)));
      }
      const bool negligible = !(big > kTiny);
      double ej = norm_of(d, big, [&](auto add) {
        for (int i = j + 1; i <= n; ++i) add(E(i));
      });
      bool row_made = false;
      if (nonzero(ej) && !negligible) {
        if (nonzero(E(j + 1))) ej = with_sign_of(ej, E(j + 1));
        for (int i = j + 1; i <= n; ++i) E(i) = E(i) / ej;
        E(j + 1) = 1.0 + E(j + 1);
        row_made = true;
      }
      E(j) = -ej;
      if (j + 1 <= m && row_made) {
        for (int i = j + 1; i <= m; ++i) W(i) = 0.0;
        for (int t = j + 1; t <= n; ++t) {
          for (int i = j + 1; i <= m; ++i) W(i) = W(i) + E(t) * A(i, t);
        }
        for (int t = j + 1; t <= n; ++t) {
          for (int i = j + 1; i <= m; ++i) A(i, t) = A(i, t) - W(i) * E(t) / E(j + 1);
        }
      }
      for (int i = j + 1; i <= n; ++i) V(i, j) = E(i).get();
    }
  }

  // The bidiagonal of order p.
  int p = std::min(n, m + 1);
  if (k < n) S(k + 1) = A(k + 1, k + 1).get();
  if (m < p) S(p) = 0.0;
  if (l + 1 < p) E(l + 1) = A(l + 1, p).get();
  E(p) = 0.0;

  // U = H_1 ... H_k, accumulated backwards in place.  The stored reflector's
  // pivot is at least 1 when the reflection was made.
  for (int j = k + 1; j <= m; ++j) unit_column(U, m, j);
  for (int j = k; j >= 1; --j) {
    if (nonzero(U(j, j))) {
      reflect_later_columns(U, m, j, j, m);
      for (int i = j; i <= m; ++i) U(i, j) = -U(i, j);
      U(j, j) = 1.0 + U(j, j);
      for (int i = 1; i < j; ++i) U(i, j) = 0.0;
    } else {
      unit_column(U, m, j);
    }
  }

  // V = P_1 ... P_l, the same way; reflector j occupies rows j + 1..n.
  for (int j = n; j >= 1; --j) {
    if (j <= l && nonzero(V(j + 1, j))) reflect_later_columns(V, n, j + 1, j, n);
    unit_column(V, n, j);
  }

  for (int i = 1; i <= m; ++i) {
    for (int j = 1; j <= n; ++j) A(i, j) = 0.0;
  }

  // Diagonalisation of the bidiagonal.
  const int order = p;
  int budget = kSweepBudget;
  bool converged = true;
  while (p > 0) {
    if (budget == 0) {
      converged = false;
      break;
    }
    // Walk up the superdiagonal to the top of the unreduced block.
    int kk = p - 1;
    while (kk != 0) {
      const float sum = mag(S(kk)) + mag(S(kk + 1));
      const float ek = mag(E(kk));
      if (!(ek > kTiny)) break;
      if (!(ek > eps * sum)) {
        E(kk) = 0.0;
        break;
      }
      --kk;
    }

    if (kk == p - 1) {
      // s_p has split off: make it non-negative and sort it into place.
      if (S(p) < 0.0) {
        S(p) = -S(p);
        for (int i = 1; i <= n; ++i) V(i, p) = -V(i, p);
      }
      for (int i = p; i != order && S(i) < S(i + 1); ++i) {
        const double t = S(i);
        S(i) = S(i + 1).get();
        S(i + 1) = t;
        if (i < n) swap_columns(V, n, i, i + 1);
        if (i < m) swap_columns(U, m, i, i + 1);
      }
      --p;
      budget = kSweepBudget;
      continue;
    }

    // The block f..p; look for a negligible diagonal element, from the bottom.
    const int f = kk + 1;
    int ks = p;
    for (; ks >= f; --ks) {
      float sum = 0.0f;
      if (ks != p) sum = sum + mag(E(ks));
      if (ks != f) sum = sum + mag(E(ks - 1));
      const float sk = mag(S(ks));
      if (sk > kTiny && sk > eps * sum) continue;
      S(ks) = 0.0;
      break;
    }

    if (ks < f) {
      // One implicit-shift QR sweep over the block.
      float big = mag(S(p));
      big = std::max(big, mag(S(p - 1)));
      big = std::max(big, mag(E(p - 1)));
      big = std::max(big, mag(S(f)));
      big = std::max(big, mag(E(f)));
      const double scale = 1.0 / static_cast<double>(big);
      const double sp = S(p) * scale;
      const double sp1 = S(p - 1) * scale;
      const double ep1 = E(p - 1) * scale;
      const double sf = S(f) * scale;
      const double ef = E(f) * scale;
      const double b = ((sp1 + sp) * (sp1 - sp) + ep1 * ep1) * 0.5;
      const double c = (sp * ep1) * (sp * ep1);
      double shift = 0.0;
      if (nonzero(b) || nonzero(c)) {
        double h = root(c + b * b);
        if (b < 0.0) h = -h;
        shift = c / (b + h);
      }
      double fg[2] = {(sf + sp) * (sf - sp) - shift, sf * ef};
      double cs[2];
      for (int i = f; i <= p - 1; ++i) {
        // From the right: columns i and i + 1.
        sss(fg, cs);
        if (i != f) E(i - 1) = fg[0];
        fg[0] = cs[0] * S(i) + cs[1] * E(i);
        E(i) = cs[0] * E(i) - cs[1] * S(i);
        fg[1] = cs[1] * S(i + 1);
        S(i + 1) = cs[0] * S(i + 1);
        rotate_columns(V, n, i, i + 1, cs[0], cs[1]);
        // From the left: rows i and i + 1.
        sss(fg, cs);
        S(i) = fg[0];
        fg[0] = cs[0] * E(i) + cs[1] * S(i + 1);
        S(i + 1) = -cs[1] * E(i) + cs[0] * S(i + 1);
        if (i + 1 < p) {
          fg[1] = cs[1] * E(i + 1);
          E(i + 1) = cs[0] * E(i + 1);
        }
        if (i < m) rotate_columns(U, m, i, i + 1, cs[0], cs[1]);
      }
      E(p - 1) = fg[0];
      --budget;
    } else if (ks == p) {
      // s_p is negligible: chase e_{p-1} up out of the block, from the right.
      double chased = E(p - 1);
      E(p - 1) = 0.0;
      for (int i = p - 1; i >= f; --i) {
        double fg[2] = {S(i), chased};
        double cs[2];
        sss(fg, cs);
        S(i) = fg[0];
        if (i != f) {
          chased = -cs[1] * E(i - 1);
          E(i - 1) = cs[0] * E(i - 1);
        }
        rotate_columns(V, n, i, p, cs[0], cs[1]);
      }
    } else {
      // s_ks is negligible inside the block: chase e_ks down to the bottom
      // of the block, from the left.
      double chased = E(ks);
      E(ks) = 0.0;
      for (int j = ks + 1; j <= p; ++j) {
        double fg[2] = {S(j), chased};
        double cs[2];
        sss(fg, cs);
        S(j) = fg[0];
        if (j != p) {
          chased = -cs[1] * E(j);
          E(j) = cs[0] * E(j);
        }
        if (j <= m) rotate_columns(U, m, j, ks, cs[0], cs[1]);
      }
    }
  }

  ppp(a_, reinterpret_cast<const double*>(e_mem), reinterpret_cast<const double*>(s_mem), v_, m,
      n);
  finger_free(w_mem);
  finger_free(e_mem);
  finger_free(s_mem);
  return converged ? l : -1;
}

void damul(const double* a_, const double* b_, int m, int n, int k, double* c_) {
  const f64u* a = reinterpret_cast<const f64u*>(a_);
  const f64u* b = reinterpret_cast<const f64u*>(b_);
  f64u* c = reinterpret_cast<f64u*>(c_);
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < k; ++j) {
      double sum = 0.0;
      for (int t = 0; t < n; ++t) {
        sum = sum + a[static_cast<int64_t>(i) * n + t] * b[static_cast<int64_t>(t) * k + j];
      }
      c[static_cast<int64_t>(i) * k + j] = sum;
    }
  }
}
