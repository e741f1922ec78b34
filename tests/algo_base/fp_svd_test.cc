// Singular value decomposition and matrix product.
//
// The reference is a one-sided Jacobi SVD in long double written here, so
// the comparison does not rest on the method under test.  dluav's square
// roots are the library's single-precision cv_sqrt (relative error about
// 1e-5), which bounds the accuracy that can be asked for.
#include "fp_svd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "fp_memory.h"

namespace {

constexpr double kEps = 1.1920928955078125e-07;  // 2^-23, as the pipeline passes

// A pool for the work arrays.  The pool hands out 4-byte aligned blocks, so
// the work arrays are not 8-byte aligned: the sanitizer build checks that
// dluav reads them safely.
class SvdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fp_memory_reset();
    ASSERT_EQ(MemInit(region_.data(), static_cast<int>(region_.size())), 0);
  }
  void TearDown() override { fp_memory_reset(); }

  std::vector<unsigned char> region_ = std::vector<unsigned char>(64 * 1024);
};

struct Svd {
  std::vector<double> a, u, v;  // a: m x n, u: m x m, v: n x n (V^T)
  int rc = 0;
};

Svd run_dluav(const std::vector<double>& a, int m, int n, double eps = kEps) {
  Svd r{a, std::vector<double>(m * m, 0.0), std::vector<double>(n * n, 0.0), 0};
  r.rc = dluav(r.a.data(), m, n, r.u.data(), r.v.data(), eps, std::max(m, n) + 1);
  return r;
}

// Reference: singular values (descending) with U (m x p) and V (n x p)
// columns, p = min(m, n), by one-sided Jacobi rotations on the columns.
struct RefSvd {
  std::vector<long double> sigma;
  std::vector<long double> u, v;  // column j of U at u[i * p + j], of V at v[i * p + j]
  int p = 0;
};

RefSvd reference_svd(const std::vector<double>& a, int m, int n) {
  // Work on B = A (m >= n) or B = A^T (m < n); B has rows >= cols.
  const bool tr = m < n;
  const int rows = tr ? n : m;
  const int cols = tr ? m : n;
  std::vector<long double> b(rows * cols), q(cols * cols, 0.0L);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) b[i * cols + j] = tr ? a[j * n + i] : a[i * n + j];
  for (int j = 0; j < cols; ++j) q[j * cols + j] = 1.0L;
  for (int sweep = 0; sweep < 100; ++sweep) {
    long double off = 0.0L;
    for (int p1 = 0; p1 < cols; ++p1) {
      for (int p2 = p1 + 1; p2 < cols; ++p2) {
        long double al = 0, be = 0, ga = 0;
        for (int i = 0; i < rows; ++i) {
          al += b[i * cols + p1] * b[i * cols + p1];
          be += b[i * cols + p2] * b[i * cols + p2];
          ga += b[i * cols + p1] * b[i * cols + p2];
        }
        if (ga == 0.0L) continue;
        off = std::max(off, std::fabs(ga) / std::sqrt(al * be));
        const long double zeta = (be - al) / (2.0L * ga);
        const long double t =
            (zeta >= 0 ? 1.0L : -1.0L) / (std::fabs(zeta) + std::sqrt(1.0L + zeta * zeta));
        const long double c = 1.0L / std::sqrt(1.0L + t * t);
        const long double s = c * t;
        for (int i = 0; i < rows; ++i) {
          const long double x = b[i * cols + p1], y = b[i * cols + p2];
          b[i * cols + p1] = c * x - s * y;
          b[i * cols + p2] = s * x + c * y;
        }
        for (int i = 0; i < cols; ++i) {
          const long double x = q[i * cols + p1], y = q[i * cols + p2];
          q[i * cols + p1] = c * x - s * y;
          q[i * cols + p2] = s * x + c * y;
        }
      }
    }
    if (off < 1e-18L) break;
  }
  // B Q = W with orthogonal columns: sigma_j = |w_j|, left vectors w_j / sigma_j.
  std::vector<int> order(cols);
  std::vector<long double> norms(cols);
  for (int j = 0; j < cols; ++j) {
    long double s = 0;
    for (int i = 0; i < rows; ++i) s += b[i * cols + j] * b[i * cols + j];
    norms[j] = std::sqrt(s);
    order[j] = j;
  }
  std::sort(order.begin(), order.end(), [&](int x, int y) { return norms[x] > norms[y]; });
  RefSvd r;
  r.p = cols;
  r.sigma.resize(cols);
  std::vector<long double> left(rows * cols), right(cols * cols);
  for (int jj = 0; jj < cols; ++jj) {
    const int j = order[jj];
    r.sigma[jj] = norms[j];
    for (int i = 0; i < rows; ++i)
      left[i * cols + jj] = norms[j] > 0 ? b[i * cols + j] / norms[j] : 0.0L;
    for (int i = 0; i < cols; ++i) right[i * cols + jj] = q[i * cols + j];
  }
  // A = B (or B^T): for A = B, U = left and V = right; for A^T = B swap.
  r.u = tr ? right : left;
  r.v = tr ? left : right;
  return r;
}

double sigma(const Svd& r, int n, int i) { return r.a[i * n + i]; }

// max |A - U S V^T| with S taken from the diagonal of the result.
double reconstruction_error(const std::vector<double>& a, const Svd& r, int m, int n) {
  double worst = 0;
  const int p = std::min(m, n);
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      long double sum = 0;
      for (int t = 0; t < p; ++t) sum += (long double)r.u[i * m + t] * sigma(r, n, t) * r.v[t * n + j];
      worst = std::max(worst, (double)std::fabs(sum - a[i * n + j]));
    }
  }
  return worst;
}

// max |Q^T Q - I| over the columns of the k x k matrix q (transposed: rows).
double orthogonality_error(const std::vector<double>& q, int k, bool rows) {
  double worst = 0;
  for (int x = 0; x < k; ++x) {
    for (int y = 0; y < k; ++y) {
      long double dot = 0;
      for (int i = 0; i < k; ++i)
        dot += rows ? (long double)q[x * k + i] * q[y * k + i] : (long double)q[i * k + x] * q[i * k + y];
      worst = std::max(worst, (double)std::fabs(dot - (x == y ? 1.0L : 0.0L)));
    }
  }
  return worst;
}

// Checks one decomposition against the reference: values (within
// tol_sigma of the largest), reconstruction (relative to the largest value)
// and orthogonality (within tol), the layout of a and, where a value is well
// separated from its neighbours, the singular vectors up to sign.
void check_against_reference(const std::vector<double>& a, int m, int n, double tol_sigma,
                             double tol) {
  SCOPED_TRACE(testing::Message() << m << " x " << n);
  const Svd r = run_dluav(a, m, n);
  ASSERT_EQ(r.rc, std::max(std::min(m, n - 2), 0));
  const RefSvd ref = reference_svd(a, m, n);
  const int p = std::min(m, n);
  const double top = (double)ref.sigma[0];
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      if (i != j) {
        EXPECT_EQ(r.a[i * n + j], 0.0) << i << "," << j;
      }
    }
  }
  for (int i = 0; i < p; ++i) {
    EXPECT_NEAR(sigma(r, n, i), (double)ref.sigma[i], tol_sigma * top) << "sigma " << i;
    EXPECT_GE(sigma(r, n, i), 0.0);
    if (i > 0) {
      EXPECT_LE(sigma(r, n, i), sigma(r, n, i - 1));
    }
  }
  EXPECT_LE(reconstruction_error(a, r, m, n), tol * top);
  EXPECT_LE(orthogonality_error(r.u, m, false), tol);
  EXPECT_LE(orthogonality_error(r.v, n, true), tol);
  for (int i = 0; i < p; ++i) {
    const long double gap_below = i + 1 < p ? ref.sigma[i] - ref.sigma[i + 1] : ref.sigma[i];
    const long double gap_above = i > 0 ? ref.sigma[i - 1] - ref.sigma[i] : top;
    if (std::min(gap_below, gap_above) < 0.05L * top) continue;
    long double du = 0, dv = 0;
    for (int t = 0; t < m; ++t) du += r.u[t * m + i] * ref.u[t * p + i];
    for (int t = 0; t < n; ++t) dv += r.v[i * n + t] * ref.v[t * p + i];
    EXPECT_NEAR((double)std::fabs(du), 1.0, 10 * tol) << "left vector " << i;
    EXPECT_NEAR((double)std::fabs(dv), 1.0, 10 * tol) << "right vector " << i;
  }
}

// Every rotation and reflection is built on the single-precision cv_sqrt,
// whose relative error is up to about 1e-5, and these errors accumulate over
// the transformations applied to U and V: the tolerances grow with the order.
double tolerance(int m, int n) { return 1e-4 * std::max(m, n); }

TEST_F(SvdTest, RandomMatricesUpToEightByEightMatchTheReference) {
  std::mt19937 gen(20261221);
  std::uniform_real_distribution<double> dist(-10.0, 10.0);
  for (int m = 1; m <= 8; ++m) {
    for (int n = 1; n <= 8; ++n) {
      for (int rep = 0; rep < 6; ++rep) {
        std::vector<double> a(m * n);
        for (double& x : a) x = dist(gen);
        check_against_reference(a, m, n, 3e-4, tolerance(m, n));
      }
    }
  }
}

// A random orthogonal k x k matrix (Gram-Schmidt on random columns).
std::vector<double> random_orthogonal(int k, std::mt19937& gen) {
  std::normal_distribution<double> dist;
  std::vector<long double> q(k * k);
  for (auto& x : q) x = dist(gen);
  for (int j = 0; j < k; ++j) {
    for (int p = 0; p < j; ++p) {
      long double dot = 0;
      for (int i = 0; i < k; ++i) dot += q[i * k + j] * q[i * k + p];
      for (int i = 0; i < k; ++i) q[i * k + j] -= dot * q[i * k + p];
    }
    long double norm = 0;
    for (int i = 0; i < k; ++i) norm += q[i * k + j] * q[i * k + j];
    for (int i = 0; i < k; ++i) q[i * k + j] /= std::sqrt(norm);
  }
  return std::vector<double>(q.begin(), q.end());
}

TEST_F(SvdTest, RepeatedClusteredAndZeroSingularValues) {
  // A = P diag(values) Q^T with random orthogonal P and Q: the vectors of a
  // repeated value are not unique, but the values, the reconstruction and
  // the orthogonality are checked all the same; rank-deficient matrices
  // leave rounding residues in place of their zero columns.
  std::mt19937 gen(11);
  const std::vector<std::vector<double>> spectra = {
      {5, 5, 1}, {3, 3, 3}, {7, 0, 0}, {9, 4, 0}, {2, 1.99999, 1e-3}, {6, 6, 6, 6, 2, 2, 0, 0},
  };
  for (const auto& values : spectra) {
    const int k = static_cast<int>(values.size());
    for (int rep = 0; rep < 4; ++rep) {
      const std::vector<double> p = random_orthogonal(k, gen), q = random_orthogonal(k, gen);
      std::vector<double> a(k * k, 0.0);
      for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j)
          for (int t = 0; t < k; ++t) a[i * k + j] += p[i * k + t] * values[t] * q[j * k + t];
      check_against_reference(a, k, k, 3e-4, tolerance(k, k));
    }
  }
}

TEST_F(SvdTest, ExactZerosBelowTheDiagonal) {
  // A reflection over exact zeros is not made; cv_sqrt's norm of 0.001 of
  // such a part still enters the bidiagonal, so these matrices come out only
  // to about 1e-3: identity-like values split into 1 +- 0.0005.
  const std::vector<std::vector<double>> cases = {
      {1, 0, 0, 0, 1, 0, 0, 0, 1}, {5, 0, 0, 0, -5, 0, 0, 0, 5}, {2, 1, 0, 0, 3, 1, 0, 0, 4}};
  for (const auto& a : cases) check_against_reference(a, 3, 3, 1e-3, 2e-3);
}

TEST_F(SvdTest, SymmetricTwoByTwoTensorsAsThePipelineBuildsThem) {
  // Sums of squared gradients over a 16 x 16 window: [[Sxx, Sxy], [Sxy, Syy]]
  // with Sxy^2 <= Sxx Syy.
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> mag(0.0, 4.0e6);
  std::uniform_real_distribution<double> corr(-1.0, 1.0);
  for (int rep = 0; rep < 2000; ++rep) {
    const double sxx = mag(gen), syy = mag(gen);
    const double sxy = corr(gen) * std::sqrt(sxx * syy);
    const std::vector<double> a = {sxx, sxy, sxy, syy};
    SCOPED_TRACE(testing::Message() << sxx << " " << sxy << " " << syy);
    const Svd r = run_dluav(a, 2, 2);
    ASSERT_EQ(r.rc, 0);
    // Eigenvalues of the symmetric positive semi-definite matrix.
    const long double h = 0.5L * (sxx + syy);
    const long double d = std::sqrt(0.25L * (sxx - syy) * (sxx - syy) + (long double)sxy * sxy);
    const double l1 = (double)(h + d), l2 = (double)(h - d);
    EXPECT_NEAR(r.a[0], l1, 1e-4 * l1);
    EXPECT_NEAR(r.a[3], l2, 1e-4 * l1);
    EXPECT_EQ(r.a[1], 0.0);
    EXPECT_EQ(r.a[2], 0.0);
    EXPECT_LE(reconstruction_error(a, r, 2, 2), tolerance(2, 2) * l1);
    if (l1 - l2 > 1e-2 * l1) {
      // U = V: the first column of u and the first row of v agree up to sign,
      // and both are the principal direction.
      const double dot = r.u[0] * r.v[0] + r.u[2] * r.v[1];
      EXPECT_NEAR(std::fabs(dot), 1.0, 1e-3);
      const double ex = (double)(sxy), ey = (double)(l1 - sxx);  // (A - l1 I) e = 0
      const double norm = std::hypot(ex, ey);
      if (norm > 1e-3 * l1) {
        EXPECT_NEAR(std::fabs(r.v[0] * ex + r.v[1] * ey) / norm, 1.0, 1e-3);
      }
    }
  }
}

struct SpecialCase {
  const char* name;
  int m, n;
  std::vector<double> a;
  std::vector<double> a_out, u_out, v_out;  // expected, each within 1e-4
};

TEST_F(SvdTest, SpecialCases) {
  const std::vector<SpecialCase> cases = {
      // The sort swaps the values and the matching columns of U and V.
      // By hand: the column reflection leaves U's first column (-1, 0) and
      // s_1 = -1; the sign fix negates V's first column, the swap exchanges
      // the columns of both.
      {"diag(1, 3)", 2, 2, {1, 0, 0, 3}, {3, 0, 0, 1}, {0, -1, 1, 0}, {0, 1, -1, 0}},
      // The sign goes into U; V stays the identity.
      {"diag(-2, 1)", 2, 2, {-2, 0, 0, 1}, {2, 0, 0, 1}, {-1, 0, 0, 1}, {1, 0, 0, 1}},
      // cv_sqrt of 0 is 0.001: the zero column's norm survives as the first
      // value, its sign is fixed in V, and U keeps its identity columns.
      {"zero 2 x 2", 2, 2, {0, 0, 0, 0}, {0.001, 0, 0, 0}, {1, 0, 0, 1}, {-1, 0, 0, 1}},
      {"1 x 1 negative", 1, 1, {-4.5}, {4.5}, {1}, {-1}},
      {"1 x 1 positive", 1, 1, {2}, {2}, {1}, {1}},
  };
  for (const SpecialCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Svd r = run_dluav(c.a, c.m, c.n);
    EXPECT_EQ(r.rc, 0);
    for (size_t i = 0; i < c.a_out.size(); ++i) EXPECT_NEAR(r.a[i], c.a_out[i], 1e-4) << "a " << i;
    for (size_t i = 0; i < c.u_out.size(); ++i) EXPECT_NEAR(r.u[i], c.u_out[i], 1e-4) << "u " << i;
    for (size_t i = 0; i < c.v_out.size(); ++i) EXPECT_NEAR(r.v[i], c.v_out[i], 1e-4) << "v " << i;
  }
}

TEST_F(SvdTest, ZeroTensorLeavesUTheIdentity) {
  // The pipeline's direction of an empty window rests on this: U is exactly
  // the identity, and the first value (0.001) exceeds the second (0), so
  // the second column of U, (0, 1), is the one the caller takes.
  const Svd r = run_dluav({0, 0, 0, 0}, 2, 2);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.u, (std::vector<double>{1, 0, 0, 1}));
  EXPECT_EQ(r.v, (std::vector<double>{-1, 0, 0, 1}));
  EXPECT_GT(r.a[0], r.a[3]);
  EXPECT_NEAR(r.a[0], 0.001, 1e-7);
  EXPECT_EQ(r.a[3], 0.0);
}

TEST_F(SvdTest, AccuracyIsThatOfTheSinglePrecisionRoot) {
  // diag(1, 3) gives about 3 and 0.99999, not 1 to double precision.
  const Svd r = run_dluav({1, 0, 0, 3}, 2, 2);
  EXPECT_NEAR(r.a[0], 3.0, 1e-4);
  EXPECT_NEAR(r.a[3], 1.0, 1e-4);
  EXPECT_NE(r.a[3], 1.0);
}

TEST_F(SvdTest, ZeroColumnsKeepUOrthogonal) {
  // A zero first column is a degenerate reflection; U stays orthogonal and
  // the matrix is reproduced up to cv_sqrt's bias of 0.001.
  const std::vector<std::vector<double>> cases = {{0, 0, 0, 5}, {0, 1, 0, 1}, {0, 3, 0, 0}};
  for (const auto& a : cases) {
    const Svd r = run_dluav(a, 2, 2);
    EXPECT_EQ(r.rc, 0);
    EXPECT_LE(orthogonality_error(r.u, 2, false), 1e-4);
    EXPECT_LE(orthogonality_error(r.v, 2, true), 1e-4);
    EXPECT_LE(reconstruction_error(a, r, 2, 2), 2e-3);
  }
  // In a zero 3 x 3 matrix the 0.001 norms enter the bidiagonal and are
  // rotated; U and V stay orthogonal.
  const std::vector<double> z3(9, 0.0);
  const Svd r = run_dluav(z3, 3, 3);
  EXPECT_EQ(r.rc, 1);
  EXPECT_LE(orthogonality_error(r.u, 3, false), 1e-4);
  EXPECT_LE(orthogonality_error(r.v, 3, true), 1e-4);
  EXPECT_LE(reconstruction_error(z3, r, 3, 3), 2e-3);
}

TEST_F(SvdTest, WorkArraysComeFromThePoolAndGoBack) {
  int all, free_before, used_before, free_after, used_after;
  getMemoryUsageStaus(&all, &free_before, &used_before);
  resetMemoryPeakUsage();
  const Svd r = run_dluav({4, 1, 2, 3}, 2, 2);
  EXPECT_EQ(r.rc, 0);
  getMemoryUsageStaus(&all, &free_after, &used_after);
  EXPECT_EQ(used_after, used_before);
  // Three zeroed arrays of ka = 3 doubles, each with its 28-byte header.
  EXPECT_EQ(getMemoryPeakUsage() - used_before, 3 * (24 + 28));
}

TEST_F(SvdTest, RefusesWhenThePoolCannotSupplyTheWorkArrays) {
  // Leave room for 0, 1 or 2 of the three work arrays (24 bytes each, 52
  // with the header): dluav gives -1, changes nothing and frees what it got.
  for (int room = 0; room < 3; ++room) {
    SCOPED_TRACE(room);
    fp_memory_reset();
    ASSERT_EQ(MemInit(region_.data(), static_cast<int>(region_.size())), 0);
    const int data = static_cast<int>(region_.size()) - 28;
    ASSERT_NE(finger_malloc(data - 48 - 52 * room, 0), nullptr);
    int all, free_before, used;
    getMemoryUsageStaus(&all, &free_before, &used);
    ASSERT_EQ(free_before, 52 * room + 48);
    const std::vector<double> a = {4, 1, 2, 3};
    Svd r{a, {7, 7, 7, 7}, {7, 7, 7, 7}, 0};
    EXPECT_EQ(dluav(r.a.data(), 2, 2, r.u.data(), r.v.data(), kEps, 3), -1);
    EXPECT_EQ(r.a, a);
    EXPECT_EQ(r.u, std::vector<double>(4, 7));
    EXPECT_EQ(r.v, std::vector<double>(4, 7));
    int free_after;
    getMemoryUsageStaus(&all, &free_after, &used);
    EXPECT_EQ(free_after, free_before);
  }
}

TEST_F(SvdTest, RefusesArgumentsThatWouldOverrunItsArrays) {
  std::vector<double> a = {1, 2, 3, 4}, u(4), v(4);
  EXPECT_EQ(dluav(a.data(), 2, 2, u.data(), v.data(), kEps, 2), -1);  // ka < max(m, n) + 1
  EXPECT_EQ(dluav(a.data(), 0, 2, u.data(), v.data(), kEps, 3), -1);
  EXPECT_EQ(dluav(a.data(), 2, 0, u.data(), v.data(), kEps, 3), -1);
  EXPECT_EQ(a, (std::vector<double>{1, 2, 3, 4}));
  int all, free_bytes, used;
  getMemoryUsageStaus(&all, &free_bytes, &used);
  EXPECT_EQ(used, 0);
}

TEST_F(SvdTest, WorksOnArraysAtFourByteAlignment) {
  // The pipeline may keep its matrices in the pool.
  alignas(8) unsigned char buf[8 + 3 * 4 * 8];
  double* a = reinterpret_cast<double*>(buf + 4);
  double* u = reinterpret_cast<double*>(buf + 4 + 32);
  double* v = reinterpret_cast<double*>(buf + 4 + 64);
  const double in[4] = {1, 0, 0, 3};
  std::memcpy(buf + 4, in, sizeof in);
  std::memset(buf + 36, 0, 64);
  EXPECT_EQ(dluav(a, 2, 2, u, v, kEps, 3), 0);
  double out[4];
  std::memcpy(out, buf + 4, sizeof out);
  EXPECT_NEAR(out[0], 3.0, 1e-4);
  EXPECT_NEAR(out[3], 1.0, 1e-4);
}

TEST(Sss, RotationsByHand) {
  struct Case {
    double f, g, d, c, s, r;
  };
  // d = cv_sqrt(f^2 + g^2) ~ 5 with the sign of the larger of f and g.
  const Case cases[] = {
      {3, 4, 5, 0.6, 0.8, 1 / 0.6},     // |g| >= |f|: r = 1 / c
      {4, 3, 5, 0.8, 0.6, 0.6},         // |f| > |g|: r = s
      {-3, 4, 5, -0.6, 0.8, -1 / 0.6},  // sign of g
      {-4, 3, -5, 0.8, -0.6, -0.6},     // sign of f
      {0, 2, 2, 0, 1, 1},               // c = 0: r = 1
      {0, 0, 0, 1, 0, 1},               // negligible pair
      {1e-31, 1e-31, 0, 1, 0, 1},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(testing::Message() << t.f << ", " << t.g);
    double fg[2] = {t.f, t.g}, cs[2];
    sss(fg, cs);
    EXPECT_NEAR(fg[0], t.d, 1e-4 * std::max(1.0, std::fabs(t.d)));
    EXPECT_NEAR(cs[0], t.c, 1e-4);
    EXPECT_NEAR(cs[1], t.s, 1e-4);
    EXPECT_NEAR(fg[1], t.r, 1e-3);
    // The rotation annihilates g exactly (a negligible pair is left alone).
    if (t.d != 0) {
      EXPECT_EQ(-cs[1] * t.f + cs[0] * t.g, 0.0);
    }
  }
}

TEST(Ppp, WritesTheBidiagonalAndTransposesV) {
  const double s[3] = {7, 8, 9}, e[3] = {1, 2, 3};
  {
    std::vector<double> a(2 * 3, -1.0), v = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ppp(a.data(), e, s, v.data(), 2, 3);  // m < n: e[1] goes to (1, 2)
    EXPECT_EQ(a, (std::vector<double>{7, 1, -1, -1, 8, 2}));
    EXPECT_EQ(v, (std::vector<double>{1, 4, 7, 2, 5, 8, 3, 6, 9}));
  }
  {
    std::vector<double> a(3 * 2, -1.0), v = {1, 2, 3, 4};
    ppp(a.data(), e, s, v.data(), 3, 2);
    EXPECT_EQ(a, (std::vector<double>{7, 1, -1, 8, -1, -1}));
    EXPECT_EQ(v, (std::vector<double>{1, 3, 2, 4}));
  }
}

TEST(Damul, ProductOfRectangularMatrices) {
  const double a[6] = {1, 2, 3, 4, 5, 6};          // 2 x 3
  const double b[6] = {7, 8, 9, 10, 11, 12};       // 3 x 2
  double c[4] = {-1, -1, -1, -1};
  damul(a, b, 2, 3, 2, c);
  EXPECT_EQ(c[0], 58);
  EXPECT_EQ(c[1], 64);
  EXPECT_EQ(c[2], 139);
  EXPECT_EQ(c[3], 154);
  double c1[9];
  damul(b, a, 3, 2, 3, c1);  // 3 x 3
  EXPECT_EQ(c1[0], 7 * 1 + 8 * 4);
  EXPECT_EQ(c1[8], 11 * 3 + 12 * 6);
}

}  // namespace
