// Singular value decomposition and matrix product of the algorithm library.
//
// dluav decomposes a real m x n matrix A (doubles, row-major) as
// A = U x S x V^T by the Golub-Kahan-Reinsch method: Householder reduction to
// upper bidiagonal form, explicit accumulation of the left and right
// transformations, implicit-shift QR sweeps with Givens rotations, then a
// sign fix and a sort.  The library's thresholds were set on its own
// arithmetic, so the routine keeps it: every test for zero is a test of a
// magnitude against 1e-30, every magnitude is taken of the value rounded to
// single precision (cv_fabs), and every square root is cv_sqrt of the value
// rounded to single precision.  cv_sqrt adds 1e-6 under the root, so the
// results are accurate to about 1e-5 relative per transformation, and a
// column of zeros has the norm 0.001.  A sum of squares below 1 is taken of
// the values scaled by their largest magnitude, so that the bias stays
// relative there too and every reflection and rotation stays orthogonal.
// A Householder reflection over negligible values (all at most 1e-30) is
// not made: its column of U or V stays a unit column.
//
// The arrays may lie at the memory pool's 4-byte alignment: every element is
// read and written through fp_unaligned.
#pragma once

// Singular value decomposition of the m x n matrix a (row-major, element
// (i, j) at i * n + j), eps the relative deflation tolerance, ka the length
// of the three work arrays taken from the memory pool (at least
// max(m, n) + 1).
// On return the diagonal of a holds the singular values, non-negative and
// non-increasing, its superdiagonal what is left of the bidiagonal (0 after
// success) and every other element 0; u (m x m) holds U with the left
// singular vectors as columns, v (n x n) holds V^T with the right singular
// vectors as rows.
// Returns -1 when a singular value does not converge within 60 QR sweeps
// (a, u and v then hold the partial result), or when m or n is below 1, ka
// is too small or the pool cannot supply the work arrays (nothing is changed
// then); otherwise max(min(m, n - 2), 0).
int dluav(double* a, int m, int n, double* u, double* v, double eps, int ka);

// Givens rotation of the pair fg = (f, g): computes cs = (c, s) such that
// c * f + s * g = d and -s * f + c * g = 0, and replaces fg by (d, r), where
// r = s when |f| > |g|, else 1 / c (or 1 when c is zero).  d carries the sign
// of the larger of f and g; a pair whose magnitudes sum below 1e-30 gives
// c = 1, s = 0, d = 0.
void sss(double fg[2], double cs[2]);

// Writes the result of dluav back: s[0..p-1] onto the diagonal of the m x n
// matrix a and e[0..p-2] onto its superdiagonal, p = min(m, n), and e[p-1]
// at (p - 1, p) when m < n; then transposes the n x n matrix v in place.
void ppp(double* a, const double* e, const double* s, double* v, int m, int n);

// c (m x k) = a (m x n) x b (n x k), all row-major; each element is summed
// from 0 in the order of the inner index.
void damul(const double* a, const double* b, int m, int n, int k, double* c);
