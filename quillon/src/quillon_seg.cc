// Segmentation and binary morphology (see quillon_seg.h).
#include "quillon_seg.h"

#include <stdlib.h>

#include "quillon_heap.h"

namespace {

// Reflection about the first and last element without repeating them
// (position -1 takes 1, position len takes len - 2), repeated until the
// position lies inside, so planes shorter than the border reflect again.
int32_t mirror(int32_t p, int32_t len) {
  // With one element the two reflections below would turn -1 into 1 and back into -1 without end,
  // so that length has to leave first. For len 3, position -7 goes to 7, -3, 3 and then 1.
  if (len <= 1) return 0;
  while (p < 0 || p >= len) {
    if (p < 0) p = -p;
    if (p >= len) p = 2 * (len - 1) - p;
  }
  return p;
}

// The data with a mirrored frame of b elements on every side, 64-bit.
template <typename T>
int64_t* mirrored(const T* data, int32_t rows, int32_t cols, int32_t b) {
  const size_t w = size_t(cols) + 2 * b, h = size_t(rows) + 2 * b;
  // Source element (r, c) lands at (r + b, c + b), so a filter of radius b can cover the original
  // area without bounds tests. The caller owns the block and has to release it with GR_FREE.
  auto* e = static_cast<int64_t*>(GR_MALLOC(w * h * sizeof(int64_t)));
  if (!e) return nullptr;
  for (size_t r = 0; r < h; ++r) {
    const int32_t sr = mirror(int32_t(r) - b, rows);
    for (size_t c = 0; c < w; ++c) e[r * w + c] = int64_t(data[size_t(sr) * cols + mirror(int32_t(c) - b, cols)]);
  }
  return e;
}

bool is8(const gIpImage* m) { return m && m->dataType == 1 && m->data && m->cols > 0 && m->rows > 0; }

}  // namespace

bool quillonGB_segment(uint16_t* data, int32_t rows, int32_t cols) {
  if (!data || rows <= 0 || cols <= 0) return true;
  // The weights add up to 256, so the division by 256 in each pass keeps a flat plane unchanged
  // and the result within 16 bits.
  static const int64_t k[5] = {16, 64, 96, 64, 16};
  const int32_t b = 2;
  int64_t* e = mirrored(data, rows, cols, b);
  if (!e) return false;
  const size_t w = size_t(cols) + 2 * b, h = size_t(rows) + 2 * b;
  auto* t = static_cast<int64_t*>(GR_MALLOC(w * h * sizeof(int64_t)));
  if (!t) {
    GR_FREE(e);
    return false;
  }
  // The frame's rows are smoothed too, because the vertical pass reads t up to two rows above and
  // below the original area. The frame's columns of t stay unset and are not read.
  for (size_t r = 0; r < h; ++r)
    for (size_t c = b; c < size_t(cols) + b; ++c) {
      int64_t s = 0;
      for (int j = 0; j < 5; ++j) s += k[j] * e[r * w + c - 2 + j];
      t[r * w + c] = s / 256;
    }
  for (size_t r = b; r < size_t(rows) + b; ++r)
    for (size_t c = b; c < size_t(cols) + b; ++c) {
      int64_t s = 0;
      for (int j = 0; j < 5; ++j) s += k[j] * t[(r - 2 + j) * w + c];
      data[(r - b) * cols + (c - b)] = uint16_t(s >> 8);
    }
  GR_FREE(t);
  GR_FREE(e);
  return true;
}

bool segfilter(uint32_t* data, int32_t rows, int32_t cols) {
  if (!data || rows <= 0 || cols <= 0) return true;
  const int32_t b = 7;
  int64_t* e = mirrored(data, rows, cols, b);
  if (!e) return false;
  const size_t w = size_t(cols) + 2 * b, h = size_t(rows) + 2 * b;
  auto* t = static_cast<int64_t*>(GR_MALLOC(w * h * sizeof(int64_t)));
  if (!t) {
    GR_FREE(e);
    return false;
  }
  for (size_t r = 0; r < h; ++r)
    for (size_t c = b; c < size_t(cols) + b; ++c) {
      int64_t s = 0;
      for (int j = -7; j <= 7; ++j) s += e[r * w + c + j];
      // 292 / 65536 is about 1 / 224.4, so this pass stores roughly a fifteenth of the row mean,
      // and the factor 225 in the vertical pass restores the scale. A flat plane of 30000 becomes
      // 2005 here and 30150 at the end, a net gain of about 1.005.
      t[r * w + c] = (292 * s) / 65536;
    }
  for (size_t r = b; r < size_t(rows) + b; ++r)
    for (size_t c = b; c < size_t(cols) + b; ++c) {
      int64_t s = 0;
      for (int j = -7; j <= 7; ++j) s += t[(r + j) * w + c];
      // For that flat 30000 the product is already 1975927500, near the signed 32-bit limit, so
      // the arithmetic stays 64-bit until after the shift.
      data[(r - b) * cols + (c - b)] = uint32_t(((292 * s) * 225) >> 16);
    }
  GR_FREE(t);
  GR_FREE(e);
  return true;
}

void quillonSegment(const gIpImage* src, gIpImage* dst) {
  if (!src || !dst || !src->data || !dst->data || src->dataType != 1 || dst->dataType != 2) return;
  const int32_t sw = src->cols & 255, dw = dst->cols & 255;
  const int32_t cols = src->cols < dst->cols ? src->cols : dst->cols;
  const int32_t rows = src->rows < dst->rows ? src->rows : dst->rows;
  auto* d = reinterpret_cast<uint16_t*>(dst->data);
  // The largest product, 255 x 256 = 65280, still fits in 16 bits, and the free low byte gives the
  // later smoothing room for fractions.
  for (int32_t x = 0; x < cols; ++x)
    for (int32_t y = 0; y < rows; ++y) d[size_t(y) * dw + x] = uint16_t(src->data[size_t(y) * sw + x] * 256);
}

bool Sobel(const gIpImage* src, gIpImage* G, int32_t direction) {
  if (!is8(src) || !G || !G->data || G->dataType != 4 || G->cols != src->cols || G->rows != src->rows)
    return false;
  const int32_t cols = src->cols, rows = src->rows;
  const size_t n = size_t(cols) * rows;
  auto* t = static_cast<int32_t*>(GR_MALLOC(n * sizeof(int32_t)));
  if (!t) return false;
  const uint8_t* s = src->data;
  auto* g = reinterpret_cast<int32_t*>(G->data);
  auto S = [&](int32_t x, int32_t y) { return int32_t(s[size_t(y) * cols + x]); };
  auto T = [&](int32_t x, int32_t y) -> int32_t& { return t[size_t(y) * cols + x]; };
  // The difference pass skips the first and last column (rows for direction 1), so these zeros are
  // the final gradient there.
  for (size_t i = 0; i < n; ++i) t[i] = 0, g[i] = 0;
  // The kernel is split in two: a central difference along the derivative's axis goes into t, then
  // 1-2-1 weights across that axis give g. A step from 0 to 255 yields 4 x 255 = 1020, the largest
  // possible magnitude.
  if (direction == 0) {
    for (int32_t y = 0; y < rows; ++y)
      for (int32_t x = 1; x + 1 < cols; ++x) T(x, y) = S(x + 1, y) - S(x - 1, y);
    for (int32_t x = 1; x + 1 < cols; ++x)
      for (int32_t y = 0; y < rows; ++y) {
        // The missing neighbour of a border row is replaced by the one on its other side, so at y
        // = 0 the sum T(x, 1) + 2 T(x, 0) + T(x, 1) shortens to the form below. A single row has
        // no neighbour and gives 0.
        int32_t v;
        if (rows < 2) v = 0;
        else if (y == 0) v = 2 * (T(x, 0) + T(x, 1));
        else if (y == rows - 1) v = 2 * (T(x, rows - 2) + T(x, rows - 1));
        else v = T(x, y - 1) + 2 * T(x, y) + T(x, y + 1);
        g[size_t(y) * cols + x] = v;
      }
  } else {
    for (int32_t y = 1; y + 1 < rows; ++y)
      for (int32_t x = 0; x < cols; ++x) T(x, y) = S(x, y + 1) - S(x, y - 1);
    for (int32_t y = 1; y + 1 < rows; ++y)
      for (int32_t x = 0; x < cols; ++x) {
        int32_t v;
        if (cols < 2) v = 0;
        else if (x == 0) v = 2 * (T(0, y) + T(1, y));
        else if (x == cols - 1) v = 2 * (T(cols - 2, y) + T(cols - 1, y));
        else v = T(x - 1, y) + 2 * T(x, y) + T(x + 1, y);
        g[size_t(y) * cols + x] = v;
      }
  }
  GR_FREE(t);
  return true;
}

bool quillonfingerprintSegChecked(const gIpImage* image, int32_t* out) {
  *out = 0;
  if (!is8(image)) return true;
  const int32_t cols = image->cols, rows = image->rows;
  const size_t n = size_t(cols) * rows;
  gIpImage* g = mallocMatData(cols, rows, 2);
  gIpImage* b = mallocMatData(cols, rows, 1);
  gIpImage* gx = mallocMatData(cols, rows, 4);
  gIpImage* gy = mallocMatData(cols, rows, 4);
  // From here on a failure only clears ok, so control still reaches the four releases at the end.
  bool ok = g && b && gx && gy;
  if (ok) {
    quillonSegment(image, g);
    auto* gd = reinterpret_cast<uint16_t*>(g->data);
    ok = quillonGB_segment(gd, rows, cols);
    if (ok) {
      // The high byte undoes the factor 256 of quillonSegment, because Sobel accepts 8-bit input
      // only.
      for (size_t i = 0; i < n; ++i) b->data[i] = uint8_t(gd[i] >> 8);
      ok = Sobel(b, gx, 0) && Sobel(b, gy, 1);
    }
  }
  if (ok) {
    // The energy plane reuses gx's block.
    auto* x = reinterpret_cast<int32_t*>(gx->data);
    auto* y = reinterpret_cast<int32_t*>(gy->data);
    auto* e = reinterpret_cast<uint32_t*>(gx->data);
    // x and e share memory, so x[i] must be read before e[i] is written, and the horizontal
    // gradient is gone after this loop. With both gradients at 1020 the energy is (510 + 510) x
    // 256 = 261120.
    for (size_t i = 0; i < n; ++i)
      e[i] = ((uint32_t(abs(x[i])) >> 1) + (uint32_t(abs(y[i])) >> 1)) << 8;
    ok = segfilter(e, rows, cols);
    if (ok) {
      // 64-bit because count << 16 leaves the signed 32-bit range from 32768 counted pixels on.
      // With 2304 of 9216 pixels counted the result is 16384, a quarter.
      int64_t count = 0;
      for (size_t i = 0; i < n; ++i) count += e[i] >= 30721;
      *out = int32_t((count << 16) / int64_t(n));
    }
  }
  freeMatData(g);
  freeMatData(b);
  freeMatData(gx);
  freeMatData(gy);
  return ok;
}

int32_t quillonfingerprintSeg(const gIpImage* image) {
  // Stays 0 on a shortage of memory, which then looks like an uncovered capture; a caller that
  // must tell the two apart needs the checked form.
  int32_t v = 0;
  quillonfingerprintSegChecked(image, &v);
  return v;
}

namespace {
bool sameMasks(const gIpImage* in, const gIpImage* out) {
  return is8(in) && out && out->data && out->dataType == 1 && out->cols == in->cols && out->rows == in->rows;
}
}  // namespace

void ErodeImage(const gIpImage* in, gIpImage* out, int32_t size_r, int32_t size_c) {
  if (!sameMasks(in, out)) return;
  const int32_t cols = in->cols, rows = in->rows;
  const uint8_t* a = in->data;
  uint8_t* o = out->data;
  // in and out must be different planes, since out is cleared before in is read.
  for (size_t i = 0; i < size_t(cols) * rows; ++i) o[i] = 0;
  // The windows run from -h to h - 1 and from -v to v - 1, so a size of 5 gives h = 2 and tests
  // offsets -2 to 1, the same as a size of 4.
  const int32_t h = size_c / 2, v = size_r / 2;
  for (int32_t y = 0; y < rows; ++y)
    for (int32_t x = h; x <= cols - h - 1; ++x) {
      const size_t i = size_t(y) * cols + x;
      if (!a[i]) continue;
      o[i] = 255;
      for (int32_t k = -h; k <= h - 1; ++k)
        if (!a[i + k]) {
          o[i] = 0;
          break;
        }
    }
  // This pass tests the original mask and can only clear pixels, so a survivor has both its row
  // run and its column run set. The top and bottom v rows keep the result of the row pass.
  for (int32_t x = 0; x < cols; ++x)
    for (int32_t y = v; y <= rows - v - 1; ++y) {
      const size_t i = size_t(y) * cols + x;
      if (!a[i]) continue;
      for (int32_t k = -v; k <= v - 1; ++k)
        if (!a[size_t(y + k) * cols + x]) {
          o[i] = 0;
          break;
        }
    }
}

void quillonImagDilate(const gIpImage* in, gIpImage* out, int32_t size_r, int32_t size_c) {
  if (!sameMasks(in, out)) return;
  const int32_t cols = in->cols, rows = in->rows;
  const uint8_t* a = in->data;
  uint8_t* o = out->data;
  for (size_t i = 0; i < size_t(cols) * rows; ++i) o[i] = 0;
  const int32_t h = size_c / 2, v = size_r / 2;
  for (int32_t y = 0; y < rows; ++y)
    for (int32_t x = h; x <= cols - h - 1; ++x) {
      const size_t i = size_t(y) * cols + x;
      // A pixel is set when it or a neighbour in its row window is set. The h columns at either
      // side are not visited and stay 0, even where the input was set.
      bool set = a[i] != 0;
      for (int32_t k = -h; !set && k <= h - 1; ++k) set = a[i + k] != 0;
      if (set) o[i] = 255;
    }
  // In place, so a pixel set here counts for the rows below it.
  for (int32_t x = 0; x < cols; ++x)
    for (int32_t y = v; y <= rows - v - 1; ++y) {
      bool set = false;
      for (int32_t k = -v; !set && k <= v - 1; ++k) set = o[size_t(y + k) * cols + x] != 0;
      if (set) o[size_t(y) * cols + x] = 255;
    }
}
