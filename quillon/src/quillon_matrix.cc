/*
 * Manages matrix records and does the fixed-point arithmetic of affine transforms: fitting one to
 * three point pairs, multiplying, inverting, checking the scale, and applying it to points or
 * whole images. Coefficients are Q8 between calls and are raised to Q10 inside the fit and the
 * warp. WarpAffine inverts its transform itself, so it takes the forward one. Transforms are read
 * as int32 elements without a look at dataType, so callers must pass 4-byte matrices.
 */
#include "quillon_matrix.h"

#include "quillon_heap.h"
#include "quillon_math.h"
#include "quillon_wrap.h"

using qwrap::add32;
using qwrap::add64;
using qwrap::div64;
using qwrap::mul32;
using qwrap::mul64;
using qwrap::sub32;
using qwrap::sub64;

CvRect cvRect(int32_t x, int32_t y, int32_t width, int32_t height) {
  return CvRect{x, y, width, height};
}
CvPoint cvPoint(int32_t x, int32_t y) { return CvPoint{x, y}; }
CvSize cvSize(int32_t width, int32_t height) { return CvSize{width, height}; }
CvSlice cvSlice(int32_t start_index, int32_t end_index) {
  return CvSlice{start_index, end_index};
}

gIpImage* mallocMatData(int32_t column, int32_t row, uint8_t dataType) {
  if (column < 0 || row < 0) return nullptr;
  const int64_t step = int64_t(column) * dataType;
  const int64_t size = step * row;
  if (step > INT32_MAX || size > INT32_MAX) return nullptr;
  auto* m = static_cast<gIpImage*>(GR_MALLOC(sizeof(gIpImage)));
  if (!m) return nullptr;
  m->data = static_cast<uint8_t*>(GR_MALLOC(size_t(size)));
  // The record is given back here, so a failed call leaves nothing allocated.
  if (!m->data) {
    GR_FREE(m);
    return nullptr;
  }
  m->cols = column;
  m->rows = row;
  m->dataType = dataType;
  m->step = int32_t(step);
  m->dataSize = int32_t(size);
  return m;
}

// The data block stays as it is, so the caller must make sure that it holds the new dataSize
// bytes.
void SetMatDataSize(gIpImage* matrix, int32_t cols, int32_t rows, int32_t datatype) {
  if (!matrix) return;
  matrix->cols = cols;
  matrix->rows = rows;
  matrix->dataType = datatype;
  matrix->step = mul32(cols, datatype);
  matrix->dataSize = mul32(mul32(cols, rows), datatype);
}

// img is copied and stays with the caller; it must hold cols x rows bytes.
gIpImage* generateImage(const uint8_t* img, int32_t cols, int32_t rows) {
  if (!img) return nullptr;
  gIpImage* m = mallocMatData(cols, rows, 1);
  if (m) GR_MEMORYCOPY(m->data, img, size_t(m->dataSize));
  return m;
}

// The data pointer lives in the record, so the block has to go first. Both must have come from the
// heap.
void freeMatData(gIpImage* matrix) {
  if (!matrix) return;
  GR_FREE(matrix->data);
  GR_FREE(matrix);
}

void IpImageFree(gIpImage** matrix) {
  if (!matrix || !*matrix) return;
  freeMatData(*matrix);
  *matrix = nullptr;
}

bool CopyMatData(const gIpImage* src, gIpImage* dst) {
  if (!src || !dst) return true;
  if (src == dst) return true;
  // Equal type and size let the old block serve again even when the shape differs, as with 10 x 20
  // and 20 x 10.
  if (dst->dataType != src->dataType || dst->dataSize != src->dataSize) {
    // The new block is obtained before the old one is freed; that order is what leaves dst intact
    // on failure.
    auto* block = static_cast<uint8_t*>(GR_MALLOC(size_t(src->dataSize)));
    if (!block) return false;
    GR_FREE(dst->data);
    dst->data = block;
    dst->dataType = src->dataType;
  }
  dst->cols = src->cols;
  dst->rows = src->rows;
  dst->step = src->step;
  dst->dataSize = src->dataSize;
  GR_MEMORYCOPY(dst->data, src->data, size_t(src->dataSize));
  return true;
}

void matResize(const gIpImage* src, gIpImage* dst) {
  if (!src || !dst) return;
  const int32_t SR = src->rows, SC = src->cols, DR = dst->rows, DC = dst->cols;
  if (SR < 2 || SC < 2 || DR <= 0 || DC <= 0) return;
  // Source size over destination size, in thousandths and truncated.
  const int32_t scale_y = int32_t(int64_t(1000) * SR / DR);
  const int32_t scale_x = int32_t(int64_t(1000) * SC / DC);
  const uint8_t* s = src->data;
  uint8_t* d = dst->data;
  constexpr int64_t one = int64_t(1) << 20;
  for (int32_t i = 0; i < DR; ++i) {
    // The centre of destination row i in source rows, Q20: (i + 1/2) x scale - 1/2. Going from 4
    // rows to 2, the scale is 2000; row 0 lands at 0.5 and mixes source rows 0 and 1, row 1 lands
    // at 2.5 and mixes rows 2 and 3.
    const int64_t sy = ((int64_t(scale_y) * (2 * int64_t(i) + 1) - 1000) << 19) / 1000;
    int64_t y0 = sy >> 20;
    const int64_t fy = sy & 0xFFFFF;
    // Row y0 + 1 is read as well, so y0 may be at most SR - 2.
    if (y0 > SR - 2) y0 = SR - 2;
    if (y0 < 0) y0 = 0;
    const uint8_t* r0 = s + y0 * SC;
    const uint8_t* r1 = r0 + SC;
    for (int32_t j = 0; j < DC; ++j) {
      const int64_t sx = ((int64_t(scale_x) * (2 * int64_t(j) + 1) - 1000) << 19) / 1000;
      int64_t x0 = sx >> 20;
      int64_t fx = sx & 0xFFFFF;
      if (x0 < 0) {
        x0 = 0;
        fx = 0;
      }
      int64_t out;
      if (x0 < SC - 1) {
        // The four weights are products of two Q20 fractions and add up to 2^40, so 2^39 rounds to
        // nearest before the shift.
        out = ((r0[x0] * (one - fy) + r1[x0] * fy) * (one - fx) +
               (r0[x0 + 1] * (one - fy) + r1[x0 + 1] * fy) * fx + (int64_t(1) << 39)) >>
              40;
      } else {
        out = ((r0[SC - 2] * (one - fy) + r1[SC - 2] * fy) * one + (int64_t(1) << 39)) >> 40;
      }
      d[int64_t(i) * DC + j] = uint8_t(out);
    }
  }
}

uint8_t GaiMatDataMean(const gIpImage* src) {
  if (!src || (src->dataType != 1 && src->dataType != 2)) return 0;
  const int64_t n = int64_t(src->rows) * src->cols;
  if (n <= 0) return 0;
  uint64_t sum = 0;
  if (src->dataType == 1) {
    for (int64_t i = 0; i < n; ++i) sum += src->data[i];
  } else {
    const auto* p = reinterpret_cast<const uint16_t*>(src->data);
    for (int64_t i = 0; i < n; ++i) sum += p[i];
  }
  // The cast keeps the low 8 bits, which matters for 16-bit elements: a mean of 300 returns 44.
  return uint8_t(sum / uint64_t(n));
}

int32_t S32div(int64_t a, int64_t b) {
  if (b == 0) return 0x7FFFFFFF;
  return int32_t(div64(a, b));
}

namespace {

int32_t* elems(gIpImage* m) { return reinterpret_cast<int32_t*>(m->data); }
const int32_t* elems(const gIpImage* m) { return reinterpret_cast<const int32_t*>(m->data); }

// p q - r s of int32 values, 64-bit products, wrapping difference.
int64_t cross(int64_t p, int64_t q, int64_t r, int64_t s) {
  return sub64(mul64(p, q), mul64(r, s));
}

}  // namespace

// Solves each row by Cramer's rule from two differences of point pairs. Targets are scaled by
// 1024, so the solutions are Q10 and lose two bits to become Q8. For sources (0,0), (256,0),
// (0,256) and targets shifted by 512 in x, row 0 becomes 256, 0, 512.
void GainAffineMatrix(int32_t* a, const fpCoordinate_fixed_t* s, const fpCoordinate_fixed_t* t) {
  if (!a || !s || !t) return;
  // Row 1 from the differences to the first point pair.
  const int32_t a1 = sub32(s[1].x, s[0].x), b1 = sub32(s[1].y, s[0].y);
  const int32_t a2 = sub32(s[2].x, s[0].x), b2 = sub32(s[2].y, s[0].y);
  const int64_t det = cross(a1, b2, b1, a2);
  // Kept when the three source points are collinear and the system has no single solution.
  int32_t d = 0x7FFFFFFF, e = 0x7FFFFFFF;
  if (det != 0) {
    const int32_t Y1 = mul32(sub32(t[1].y, t[0].y), 1024);
    const int32_t Y2 = mul32(sub32(t[2].y, t[0].y), 1024);
    d = int32_t(div64(cross(Y1, b2, Y2, b1), det));
    e = int32_t(div64(cross(Y1, a2, Y2, a1), qwrap::neg64(det)));
  }
  a[3] = d >> 2;
  a[4] = e >> 2;
  // The offset is what the third point pair still lacks after the linear part. It uses the Q10
  // values, before two bits are dropped.
  a[5] = int32_t(sub64(sub64(int64_t(t[2].y) * 1024, int64_t(d) * s[2].x), int64_t(e) * s[2].y) >>
                 10);
  // Row 0 from the differences of consecutive point pairs.
  const int32_t c1 = sub32(s[0].x, s[1].x), e1 = sub32(s[0].y, s[1].y);
  const int32_t c2 = sub32(s[1].x, s[2].x), e2 = sub32(s[1].y, s[2].y);
  const int64_t det2 = cross(c1, e2, e1, c2);
  int32_t ra = 0x7FFFFFFF, rb = 0x7FFFFFFF;
  if (det2 != 0) {
    const int32_t X1 = mul32(sub32(t[0].x, t[1].x), 1024);
    const int32_t X2 = mul32(sub32(t[1].x, t[2].x), 1024);
    ra = int32_t(div64(cross(X1, e2, X2, e1), det2));
    rb = int32_t(div64(cross(X1, c2, X2, c1), qwrap::neg64(det2)));
  }
  a[0] = ra >> 2;
  a[1] = rb >> 2;
  a[2] = int32_t(
      sub64(sub64(int64_t(t[0].x) * 1024, int64_t(ra) * s[0].x), int64_t(rb) * s[0].y) >> 10);
}

void quillonGEMMED_fixed(gIpImage* A, gIpImage* B, gIpImage* D) {
  if (!A || !B || !D) return;
  int32_t* a = elems(A);
  int32_t* b = elems(B);
  int32_t* d = elems(D);
  // The corner must be 1.0 in Q8 during the product, or the offsets of A would shrink: 512 x 256
  // >> 8 keeps 512, while 512 x 1 >> 8 gives 2. A and B are therefore written to, and both leave
  // with 1 in the corner.
  a[8] = 256;
  b[8] = 256;
  for (int32_t r = 0; r < A->rows; ++r) {
    for (int32_t c = 0; c < B->cols; ++c) {
      int64_t sum = 0;
      for (int32_t k = 0; k < A->cols; ++k)
        sum = add64(sum, int64_t(a[r * A->cols + k]) * b[k * B->cols + c]);
      // D is written while A and B are still being read, so it must be a different matrix from
      // both.
      d[r * D->cols + c] = int32_t(sum >> 8);
    }
  }
  a[8] = 1;
  b[8] = 1;
  d[8] = 1;
}

void AffineMatrixInvert_fixed(const gIpImage* src, gIpImage* dst) {
  if (!src || !dst) return;
  const int32_t* h = elems(src);
  // The six elements are copied before anything is written, so dst may be the same matrix as src.
  const int64_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4], h5 = h[5];
  int32_t A = sub32(mul32(h[0], h[4]), mul32(h[1], h[3]));
  // A singular matrix gets a determinant of 1, which keeps the divisions defined; the result is
  // then no real inverse.
  if (A == 0) A = 1;
  int32_t* o = elems(dst);
  // A is Q16, so a Q8 element times 65536 over A is Q8 again: the identity gives 256 x 65536 /
  // 65536 = 256.
  o[0] = int32_t(div64(h4 * 65536, A));
  o[1] = int32_t(div64(-h1 * 65536, A));
  o[3] = int32_t(div64(-h3 * 65536, A));
  o[4] = int32_t(div64(h0 * 65536, A));
  // The cross product is already Q16, so 256 is enough here. An offset of 512 under an identity
  // part becomes -131072 x 256 / 65536 = -512.
  o[2] = int32_t(div64(mul64(cross(h1, h5, h4, h2), 256), A));
  o[5] = int32_t(div64(mul64(cross(h3, h2, h0, h5), 256), A));
  o[6] = 0;
  o[7] = 0;
  o[8] = int32_t(div64(cross(h4, h0, h3, h1), A));
}

void WarpAffine(const gIpImage* src, gIpImage* dst, const gIpImage* honoM, int32_t srcrows,
                int32_t srccol, int32_t dstrows, int32_t dstcols) {
  if (!src || !dst || !honoM) return;
  if (dstrows <= 0 || dstcols <= 0) return;
  // Read before the first pixel is written. The caller has to set this pixel, even if the rest of
  // dst is left uninitialised.
  const uint8_t fill = dst->data[0];
  const int32_t* h = elems(honoM);
  const int64_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4], h5 = h[5];
  int32_t A = sub32(mul32(h[0], h[4]), mul32(h[1], h[3]));
  if (A == 0) A = 1;
  // The inverse transform in Q10.
  const int32_t i00 = int32_t(div64(h4 * 262144, A));
  const int32_t i01 = int32_t(div64(-h1 * 262144, A));
  const int32_t i10 = int32_t(div64(-h3 * 262144, A));
  const int32_t i11 = int32_t(div64(h0 * 262144, A));
  const int32_t i02 = int32_t(div64(mul64(cross(h1, h5, h4, h2), 1024), A));
  const int32_t i12 = int32_t(div64(mul64(cross(h3, h2, h0, h5), 1024), A));
  const uint8_t* s = src->data;
  auto sample = [&](int32_t y, int32_t x) -> int32_t {
    if (y < 0 || y >= srcrows || x < 0 || x >= srccol) return fill;
    // Rows are taken to be srccol bytes apart; the step of the record is not used.
    return s[int64_t(y) * srccol + x];
  };
  // Source position of the first pixel in the current row. One column adds (i00, i10) and one row
  // adds (i01, i11), so no pixel needs a matrix product.
  int32_t row_x = i02, row_y = i12;
  for (int32_t r = 0; r < dstrows; ++r) {
    int32_t sx = row_x, sy = row_y;
    uint8_t* out = dst->data + int64_t(r) * dstcols;
    for (int32_t c = 0; c < dstcols; ++c) {
      // The shift rounds down, so the fractions stay in 0..1023 left of and above the source too:
      // sx = -1 gives x0 = -1 and fx = 1023.
      const int32_t x0 = sx >> 10, y0 = sy >> 10;
      const int32_t fx = sx - x0 * 1024, fy = sy - y0 * 1024;
      const int32_t p00 = sample(y0, x0), p10 = sample(y0 + 1, x0);
      const int32_t p01 = sample(y0, x0 + 1), p11 = sample(y0 + 1, x0 + 1);
      out[c] = uint8_t((fy * (p11 * fx + p10 * (1024 - fx)) +
                        (1024 - fy) * (p01 * fx + p00 * (1024 - fx)) + 0x80000) >>
                       20);
      sx = add32(sx, i00);
      sy = add32(sy, i10);
    }
    row_x = add32(row_x, i01);
    row_y = add32(row_y, i11);
  }
}

// x is in whole pixels and the quotients in 1/256 pixel. Adding 128 before the shift rounds halves
// upwards: 640 (2.5) gives 3 and -640 gives -2.
void quillonAffineTransform(const int32_t* x, int32_t* y, const gIpImage* p_m) {
  if (!x || !y || !p_m) return;
  const int32_t* m = elems(p_m);
  const int32_t w = add32(add32(m[8], mul32(m[6], x[0])), mul32(m[7], x[1]));
  const int32_t tx = add32(add32(m[2], mul32(m[0], x[0])), mul32(m[1], x[1]));
  const int32_t ty = add32(add32(m[5], mul32(m[3], x[0])), mul32(m[4], x[1]));
  y[0] = add32(quillonDivRou(tx, w), 128) >> 8;
  y[1] = add32(quillonDivRou(ty, w), 128) >> 8;
}

// The squared scale factors are the eigenvalues of M x M transposed, with M the 2 x 2 linear part.
// The limits 164 and 400 stand for scales of about 0.8 and 1.25; a pure rotation gives values near
// 256 for both.
int32_t quillonWas_fitTrans(const gIpImage* p_m) {
  if (!p_m) return 0;
  const int32_t* m = elems(p_m);
  const int32_t m00 = m[0], m01 = m[1], m10 = m[p_m->cols], m11 = m[p_m->cols + 1];
  const int64_t aa00 = int64_t(mul32(m00, m00)) + mul32(m01, m01);
  const int64_t aa11 = int64_t(mul32(m10, m10)) + mul32(m11, m11);
  const int64_t aa01 = int64_t(mul32(m00, m10)) + mul32(m01, m11);
  const int64_t tr = aa00 + aa11;
  const int64_t judge = sub64(mul64(tr, tr), mul64(4, cross(aa00, aa11, aa01, aa01)));
  // In exact arithmetic judge is a sum of squares, so a negative value means that a product
  // wrapped.
  if (judge < 0) return 0;
  const int64_t root = bitVeri_long(uint64_t(judge));
  // The shift by 9 halves the sum and takes Q16 to Q8: for the identity tr is 131072 and root is
  // 0, which gives 256.
  const int32_t l1 = int32_t((tr + root) >> 9);
  const int32_t l2 = int32_t((tr - root) >> 9);
  return (l1 >= 164 && l1 <= 400 && l2 >= 164 && l2 <= 400) ? 1 : 0;
}
