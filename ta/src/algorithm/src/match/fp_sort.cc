// Sorting, selection and resampling helpers.
#include "fp_sort.h"

#include <cstring>

#include "fp_math.h"
#include "fp_memory.h"

namespace {

// Exchanges the `width` bytes at two positions; nothing to do when they are
// the same position.
void swapBytes(char* a, char* b, size_t width) {
  if (a == b) return;
  while (width-- > 0) {
    const char t = *a;
    *a++ = *b;
    *b++ = t;
  }
}

constexpr int kStackDepth = 30;

}  // namespace

void cv_qsort(void* base, size_t num, size_t width, fpCompareFn cmp) {
  if (width == 0 || num < 2) return;
  char* const b = static_cast<char*>(base);
  // Positions are kept as signed byte offsets from the base: the partition
  // walk may step one element before the first, which is only compared.
  const ptrdiff_t w = static_cast<ptrdiff_t>(width);
  auto at = [b](ptrdiff_t off) { return b + off; };
  auto compare = [&](ptrdiff_t x, ptrdiff_t y) { return cmp(at(x), at(y)); };
  auto swap = [&](ptrdiff_t x, ptrdiff_t y) { swapBytes(at(x), at(y), width); };

  ptrdiff_t lostk[kStackDepth];
  ptrdiff_t histk[kStackDepth];
  int stkptr = 0;

  ptrdiff_t lo = 0;
  ptrdiff_t hi = static_cast<ptrdiff_t>(num - 1) * w;

  for (;;) {
    const ptrdiff_t size = (hi - lo) / w + 1;

    if (size <= 8) {
      // Short run: selection of the largest element, moved to the end.
      while (hi > lo) {
        ptrdiff_t max = lo;
        for (ptrdiff_t p = lo + w; p <= hi; p += w) {
          if (compare(p, max) > 0) max = p;
        }
        swap(max, hi);
        hi -= w;
      }
    } else {
      // Median of three: first, middle and last element in order.
      ptrdiff_t mid = lo + (size / 2) * w;
      if (compare(lo, mid) > 0) swap(lo, mid);
      if (compare(lo, hi) > 0) swap(lo, hi);
      if (compare(mid, hi) > 0) swap(mid, hi);

      ptrdiff_t loguy = lo;
      ptrdiff_t higuy = hi;
      for (;;) {
        if (mid > loguy) {
          do {
            loguy += w;
          } while (loguy < mid && compare(loguy, mid) <= 0);
        }
        if (mid <= loguy) {
          do {
            loguy += w;
          } while (loguy <= hi && compare(loguy, mid) <= 0);
        }
        do {
          higuy -= w;
        } while (higuy > mid && compare(higuy, mid) > 0);
        if (higuy < loguy) break;
        swap(loguy, higuy);
        if (mid == higuy) mid = loguy;
      }

      // Skip the elements equal to the partition element.
      higuy += w;
      if (mid < higuy) {
        do {
          higuy -= w;
        } while (higuy > mid && compare(higuy, mid) == 0);
      }
      if (mid >= higuy) {
        do {
          higuy -= w;
        } while (higuy > lo && compare(higuy, mid) == 0);
      }

      // Push the larger part, go on with the smaller one.
      if (higuy - lo >= hi - loguy) {
        if (lo < higuy) {
          lostk[stkptr] = lo;
          histk[stkptr] = higuy;
          ++stkptr;
        }
        if (loguy < hi) {
          lo = loguy;
          continue;
        }
      } else {
        if (loguy < hi) {
          lostk[stkptr] = loguy;
          histk[stkptr] = hi;
          ++stkptr;
        }
        if (lo < higuy) {
          hi = higuy;
          continue;
        }
      }
    }

    if (--stkptr < 0) return;
    lo = lostk[stkptr];
    hi = histk[stkptr];
  }
}

int kpt_compare(const void* a, const void* b) {
  fpSiftPoint pa;
  fpSiftPoint pb;
  std::memcpy(&pa, a, sizeof(pa));
  std::memcpy(&pb, b, sizeof(pb));
  return pa.response < pb.response ? -1 : 1;
}

int partition(float* a, int lo, int hi) {
  if (a == nullptr) return -1;
  if (lo >= hi) {
    const float t = a[lo];
    a[lo] = a[hi];
    a[hi] = t;
    return lo;
  }
  const float p = a[hi];
  int i = lo;
  int j = hi - 1;
  for (;;) {
    while (i < hi && a[i] <= p) ++i;
    while (j >= 0 && p < a[j]) --j;
    if (j <= i) break;
    const float t = a[i];
    a[i] = a[j];
    a[j] = t;
  }
  const float t = a[i];
  a[i] = a[hi];
  a[hi] = t;
  return i;
}

float getMidIndex(float* a, int n) {
  if (n < 1 || a == nullptr) return -1.0f;
  const int k = n >> 1;
  int lo = 0;
  int hi = n - 1;
  int p = partition(a, lo, hi);
  while (p != k) {
    if (k > p) {
      lo = p + 1;
    } else {
      hi = p - 1;
    }
    p = partition(a, lo, hi);
  }
  return a[k];
}

namespace {

// One entry of the column and row tables.
struct ResizeTab {
  int32_t index;
  float fraction;
};

// Source position and fraction of destination index d at the given scale:
// f = -0.5 + (d + 0.5) * scale in double, rounded to float.
ResizeTab resizeEntry(int d, double scale) {
  const float f = static_cast<float>(-0.5 + (d + 0.5) * scale);
  ResizeTab t;
  t.index = fp_trunc_i32(cv_floor(f));
  if (t.index < 0) {
    t.index = 0;
    t.fraction = 0.0f;
  } else {
    t.fraction = f - static_cast<float>(t.index);
  }
  return t;
}

}  // namespace

void resize32Ex(const float* src, int sc, int sr, float* dst, int dc, int dr) {
  if (sc < 1 || sr < 1 || dc < 1 || dr < 1) return;
  char* block = static_cast<char*>(finger_malloc((dr + 2 * dc) * 8, 1));
  if (block == nullptr) return;
  float* row0 = reinterpret_cast<float*>(block);
  float* row1 = row0 + dc;
  ResizeTab* xtab = reinterpret_cast<ResizeTab*>(block + static_cast<size_t>(dc) * 8);
  ResizeTab* ytab = xtab + dc;

  const double xscale = static_cast<float>(sc) / static_cast<float>(dc);
  int xmax = dc;
  for (int x = 0; x < dc; ++x) {
    ResizeTab t = resizeEntry(x, xscale);
    if (t.index >= sc - 1) {
      t.index = sc - 1;
      t.fraction = 0.0f;
      if (xmax == dc) xmax = x;
    }
    xtab[x] = t;
  }
  const double yscale = static_cast<float>(sr) / static_cast<float>(dr);
  for (int y = 0; y < dr; ++y) ytab[y] = resizeEntry(y, yscale);

  resizeBilinear32(src, sc, sr, dst, dc, dr, xmax, xtab, ytab, row0, row1);
  finger_free(block);
}

void resizeBilinear32(const float* src, int sc, int sr, float* dst, int dc, int dr, int xmax,
                      const void* xtab_v, const void* ytab_v, float* row0, float* row1) {
  const ResizeTab* xtab = static_cast<const ResizeTab*>(xtab_v);
  const ResizeTab* ytab = static_cast<const ResizeTab*>(ytab_v);
  float* buf[2] = {row0, row1};
  int held[2] = {-1, -1};  // source row each buffer holds

  auto horizontal = [&](int s, float* out) {
    const float* in = src + static_cast<size_t>(s) * sc;
    for (int x = 0; x < dc; ++x) {
      const int c = xtab[x].index;
      if (x < xmax) {
        out[x] = in[c] + (in[c + 1] - in[c]) * xtab[x].fraction;
      } else {
        out[x] = in[c];
      }
    }
  };
  // The buffer holding source row s, interpolating it into the buffer that
  // does not hold `keep` when neither holds it yet.
  auto rowOf = [&](int s, int keep) -> const float* {
    for (int i = 0; i < 2; ++i) {
      if (held[i] == s) return buf[i];
    }
    const int slot = held[0] == keep ? 1 : 0;
    horizontal(s, buf[slot]);
    held[slot] = s;
    return buf[slot];
  };

  for (int y = 0; y < dr; ++y) {
    const int s = ytab[y].index;
    const float fy = ytab[y].fraction;
    float* out = dst + static_cast<size_t>(y) * dc;
    if (fy > 0.0f && s < sr - 1) {
      const float* r0 = rowOf(s, s + 1);
      const float* r1 = rowOf(s + 1, s);
      for (int x = 0; x < dc; ++x) out[x] = r0[x] + (r1[x] - r0[x]) * fy;
    } else {
      const float* r0 = rowOf(s, -1);
      for (int x = 0; x < dc; ++x) out[x] = r0[x];
    }
  }
}
