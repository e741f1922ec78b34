// Fast discrete Fourier, cosine and sine transforms in double precision.
//
// Every transform works in place on a, with lengths that are powers of 2.
// The work areas are the caller's and are reused from call to call:
//   ip  integers: ip[0] = nw, the number of doubles of the exponential table
//       at the start of w; ip[1] = nc, the number of doubles of the cosine
//       table that follows it at w + nw; ip[2..] the bit-reversal work area
//       (about sqrt(n / 2) entries for a transform of n doubles).  Setting
//       ip[0] = 0 before the first call makes the routines build their
//       tables; a table is rebuilt whenever a call needs a larger one.
//   w   the tables.  The exponential table holds nw / 2 complex values
//       e^(2 pi i q / (2 nw)), q = 0 .. nw / 2 - 1, in bit-reversed order of
//       q; the cosine table holds c[j] = cos(pi j / (2 nc)) / 2 for
//       0 < j < nc, and c[0] = cos(pi / 4).
// The tables are filled from the library's single-precision cv_cos and
// cv_sin, so the twiddle factors carry single-precision accuracy (about
// 1e-6) while all the arithmetic on the data is double precision.
//
// Sizes of the work areas for a transform of length n (the w sizes hold for
// tables built by that transform; a table built for a longer transform is
// reused):
//   cdft   n2 = 2N:  w[0 .. N/2 - 1]
//   rdft   n:        w[0 .. n/2 - 1]
//   ddct, ddst n:    w[0 .. 5n/4 - 1]
//   dfct, dfst n:    w[0 .. 5n/8 - 1], t[0 .. n/2]
//
// The arrays may lie at the memory pool's 4-byte alignment: every double is
// read and written through fp_unaligned.
#pragma once

// Complex DFT of N = n2 / 2 points, a[2j] = Re x_j, a[2j + 1] = Im x_j:
//   isgn >= 0: X_k = sum_j x_j e^(+2 pi i j k / N)
//   isgn <  0: X_k = sum_j x_j e^(-2 pi i j k / N)
// without scaling: the inverse of the transform with isgn = -1 is the one
// with isgn = +1 followed by a multiplication by 1 / N.
void cdft(int n2, int isgn, double* a, int* ip, double* w);

// Real DFT of n points.
//   isgn >= 0: R_k = sum_j a_j cos(2 pi j k / n), 0 <= k <= n/2,
//              I_k = sum_j a_j sin(2 pi j k / n), 0 < k < n/2,
//              stored as a[2k] = R_k, a[2k + 1] = I_k, a[0] = R_0,
//              a[1] = R_{n/2}.
//   isgn <  0: the input in that layout gives
//              a_j = R_0 / 2 + R_{n/2} (-1)^j / 2
//                    + sum_{0<k<n/2} (R_k cos(2 pi j k / n) + I_k sin(2 pi j k / n)),
//              so the inverse of isgn = +1 is isgn = -1 followed by a
//              multiplication by 2 / n.
void rdft(int n, int isgn, double* a, int* ip, double* w);

// Discrete cosine transform of n points.
//   isgn <  0: C_k = sum_{j=0}^{n-1} a_j cos(pi (j + 1/2) k / n), 0 <= k < n
//   isgn >= 0: C_k = sum_{j=0}^{n-1} a_j cos(pi j (k + 1/2) / n), 0 <= k < n
// The inverse of isgn = -1 is: a[0] *= 0.5, isgn = +1, multiplication by 2/n.
void ddct(int n, int isgn, double* a, int* ip, double* w);

// Discrete sine transform of n points.
//   isgn <  0: S_k = sum_{j=0}^{n-1} a_j sin(pi (j + 1/2) k / n), 0 < k <= n,
//              stored as a[k] = S_k for 0 < k < n and a[0] = S_n.
//   isgn >= 0: S_k = sum_{j=1}^{n} A_j sin(pi j (k + 1/2) / n), 0 <= k < n,
//              with A_j = a[j] for 0 < j < n and A_n = a[0].
// The inverse of isgn = -1 is: a[0] *= 0.5, isgn = +1, multiplication by 2/n.
void ddst(int n, int isgn, double* a, int* ip, double* w);

// Cosine transform of the n + 1 points a[0..n]:
//   C_k = sum_{j=0}^{n} a_j cos(pi j k / n), 0 <= k <= n.
// Its inverse: a[0] *= 0.5, a[n] *= 0.5, dfct, multiplication by 2/n.
// t is a work array of n/2 + 1 doubles.
void dfct(int n, double* a, double* t, int* ip, double* w);

// Sine transform of the n - 1 points a[1..n-1]:
//   S_k = sum_{j=1}^{n-1} a_j sin(pi j k / n), 0 < k < n; a[0] is set to 0.
// Its inverse: dfst, multiplication by 2/n.  t as for dfct.
void dfst(int n, double* a, double* t, int* ip, double* w);

// The exponential table of nw doubles: sets ip[0] = nw and ip[1] = 1 (the
// cosine table behind it is gone), fills w and puts it into bit-reversed
// order.
void makewt(int nw, int* ip, double* w);

// The cosine table of nc doubles: sets ip[1] = nc and fills c.
void makect(int nc, int* ip, double* c);

// Bit-reversal permutation of the n / 2 complex values in a; ip is the work
// area (the caller passes ip + 2).  bitrv2conj also negates every imaginary
// part.
void bitrv2(int n, int* ip, double* a);
void bitrv2conj(int n, int* ip, double* a);
