#include "fp_morph.h"

#include <cstring>

#include "fp_filter.h"
#include "fp_kernel_util.h"
#include "fp_math.h"

using fp_kernel::release;
using fp_kernel::scratch;

void getStructuringMorpho(uint8_t* element, int rows, int cols, uint32_t shape) {
  if (rows <= 1 || cols <= 1) return;
  int r = 0, c = 0;
  double inv = 0;
  if (shape == 2) {
    r = rows >> 1;
    c = cols >> 1;
    inv = 1.0 / (r * r);
  }
  for (int i = 0; i < rows; ++i) {
    int j1 = 0, j2 = 0;
    if (shape == 0) {
      j2 = cols;
    } else if (shape == 1) {
      if (i == (rows >> 1)) {
        j2 = cols;
      } else {
        j1 = cols >> 1;
        j2 = j1 + 1;
      }
    } else {
      // Ellipse; any other shape runs the same steps with a zero radius and
      // leaves only cell (0, 0) set.
      const int dy = i - r;
      if (dy >= -r && dy <= r) {
        const float t = static_cast<float>(static_cast<double>(r * r - dy * dy) * inv);
        const float v = cv_sqrt(t) * static_cast<float>(c);
        const int dx = fp_round_i32(static_cast<double>(v));
        j1 = c - dx > 0 ? c - dx : 0;
        j2 = cols > c + dx ? c + dx + 1 : cols;
      }
    }
    uint8_t* row = element + static_cast<size_t>(i) * cols;
    for (int j = 0; j < cols; ++j) row[j] = (j >= j1 && j < j2) ? 1 : 0;
  }
}

namespace {

// Sixteen byte lanes, one vector register where the compiler can.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));

struct MaxOp {
  template <typename V>
  static V apply(V a, V b) {
    return a > b ? a : b;
  }
};
struct MinOp {
  template <typename V>
  static V apply(V a, V b) {
    return a < b ? a : b;
  }
};

// out[x] = Op over in[x + j * step] for j = 0 .. count - 1, for x < n,
// sixteen outputs at a time; out does not overlap in.
template <typename Op>
void reduceRun(const uint8_t* in, size_t step, int count, uint8_t* out, int n) {
  auto group = [&](int x) {
    Bytes16 m;
    std::memcpy(&m, in + x, sizeof m);
    for (int j = 1; j < count; ++j) {
      Bytes16 b;
      std::memcpy(&b, in + x + j * step, sizeof b);
      m = Op::apply(m, b);
    }
    std::memcpy(out + x, &m, sizeof m);
  };
  int x = 0;
  for (; x + 16 <= n; x += 16) group(x);
  // A short tail is covered by one more group ending at n, which recomputes
  // some outputs with the same values (out and in are distinct buffers).
  if (x < n && n >= 16) {
    group(n - 16);
    return;
  }
  for (; x < n; ++x) {
    uint8_t m = in[x];
    for (int j = 1; j < count; ++j) m = Op::apply(m, in[x + j * step]);
    out[x] = m;
  }
}

// Separable rectangular max/min filter: a horizontal pass over reflect-101
// padded rows into an intermediate image with the window's extra rows above
// and below, reflect-101 border rows, then the vertical pass. The whole
// source is consumed before dst is written, so dst may equal src.
template <typename Op>
void morphRect(const uint8_t* src, int rows, int cols, uint8_t* dst, const uint8_t* element,
               int kr, int kc) {
  if (!src || !dst || !element || rows < 1 || cols < 1 || kr < 1 || kc < 1) return;
  const int left = kc >> 1, right = kc - 1 - left;
  const int top = kr >> 1, bottom = kr - 1 - top;

  int* tab = scratch<int>(static_cast<int64_t>(kc) - 1);
  uint8_t* line = scratch<uint8_t>(static_cast<int64_t>(left) + cols + right);
  uint8_t* mid =
      scratch<uint8_t>((static_cast<int64_t>(top) + rows + bottom) * static_cast<int64_t>(cols));
  if ((kc > 1 && !tab) || !line || !mid) {
    release(tab, line, mid);
    return;
  }

  // Border table: source columns of positions -left .. -1, then of
  // cols .. cols + right - 1.
  for (int q = 0; q < left; ++q) tab[q] = borderInter(q - left, cols);
  for (int q = 0; q < right; ++q) tab[left + q] = borderInter(cols + q, cols);

  for (int y = 0; y < rows; ++y) {
    const uint8_t* s = src + static_cast<size_t>(y) * cols;
    for (int q = 0; q < left; ++q) line[q] = s[tab[q]];
    std::memcpy(line + left, s, cols);
    for (int q = 0; q < right; ++q) line[left + cols + q] = s[tab[left + q]];
    reduceRun<Op>(line, 1, kc, mid + static_cast<size_t>(top + y) * cols, cols);
  }

  // Border rows by reflect-101 over the image rows, also for images with
  // fewer rows than the window reaches.
  for (int p = -top; p < 0; ++p) {
    std::memcpy(mid + static_cast<size_t>(top + p) * cols,
                mid + static_cast<size_t>(top + borderInter(p, rows)) * cols, cols);
  }
  for (int p = rows; p < rows + bottom; ++p) {
    std::memcpy(mid + static_cast<size_t>(top + p) * cols,
                mid + static_cast<size_t>(top + borderInter(p, rows)) * cols, cols);
  }

  for (int y = 0; y < rows; ++y) {
    reduceRun<Op>(mid + static_cast<size_t>(y) * cols, cols, kr, dst + static_cast<size_t>(y) * cols,
                  cols);
  }

  release(tab, line, mid);
}

}  // namespace

void dilate(const uint8_t* src, int rows, int cols, uint8_t* dst, const uint8_t* element, int kr,
            int kc) {
  morphRect<MaxOp>(src, rows, cols, dst, element, kr, kc);
}

void erode(const uint8_t* src, int rows, int cols, uint8_t* dst, const uint8_t* element, int kr,
           int kc) {
  morphRect<MinOp>(src, rows, cols, dst, element, kr, kc);
}
