// Shift between two preprocessed navigation frames by a Hamming search.
#include "fp_nav_search.h"

#include <cmath>
#include <cstring>

#include "fp_memory.h"
#include "fp_nav_kernels.h"
#include "fp_nav_prep.h"

namespace {

// Set bits of every byte value.
const uint8_t table[256] = {
#define B2(n) n, n + 1, n + 1, n + 2
#define B4(n) B2(n), B2(n + 1), B2(n + 1), B2(n + 2)
#define B6(n) B4(n), B4(n + 1), B4(n + 1), B4(n + 2)
    B6(0), B6(1), B6(1), B6(2)
#undef B6
#undef B4
#undef B2
};

// Bit offset inside its byte of candidate column i.
const uint8_t mod48_tab[48] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7,
                               0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7,
                               0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7};

// Windows are 24 pixels smaller than the frame on both axes, so their offsets run 0 .. 24 and v +
// r never passes row h - 1 of the earlier frame.
constexpr int kPositions = 25;

// Owns one pool block for the length of a scope, so each early return gives it back. p stays null
// when the count is not positive, the byte size does not fit an int, or the pool is short; callers
// must test p before use. Zeroing is the default because ImageQuantization only sets bits.
template <class T>
struct Scratch {
  explicit Scratch(int64_t count, bool zero = true) {
    if (count > 0 && count * static_cast<int64_t>(sizeof(T)) <= INT32_MAX)
      p = static_cast<T*>(finger_malloc(static_cast<int>(count * sizeof(T)), zero ? 1 : 0));
  }
  ~Scratch() { finger_free(p); }
  // A copy would free the same block a second time.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T* p = nullptr;
};

// Width must be whole bytes so that packed rows start on byte boundaries, and at most 48 so that a
// row fits a 64-bit word. Below 32 columns or 25 rows the window, 24 smaller each way, would be
// narrower than a byte or have no rows.
bool searchable(int w, int h) { return w % 8 == 0 && w >= 32 && w <= 48 && h >= 25; }

// Row `r` of a packed picture with `bytes` bytes per row as the low bits of
// a word; only the row's own bytes are read.
uint64_t rowWord(const uint8_t* packed, int r, int bytes) {
  // The first byte ends up highest: with 6 bytes per row, pixel 0 is bit 47 and pixel 47 is bit 0.
  // The shifts in the search depend on this order.
  uint64_t v = 0;
  const uint8_t* p = packed + static_cast<int64_t>(r) * bytes;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Stores the high half first; getWord must read the halves back in the same order.
void putWord(uint32_t* words, int i, uint64_t v) {
  words[2 * i] = static_cast<uint32_t>(v >> 32);
  words[2 * i + 1] = static_cast<uint32_t>(v);
}
uint64_t getWord(const uint32_t* words, int i) {
  return (static_cast<uint64_t>(words[2 * i]) << 32) | words[2 * i + 1];
}

// Rows and columns of a window with more than one change between
// neighbouring pixels.
void texture(const uint8_t* pic, int stride, int wc, int wr, int* rows, int* cols) {
  *rows = 0;
  *cols = 0;
  // A single change is a plain edge and does not count: 0 0 255 255 has one change, 0 255 255 0
  // has two and counts. Background 127 is compared like any other value.
  for (int r = 0; r < wr; ++r) {
    int ch = 0;
    for (int c = 1; c < wc; ++c) ch += pic[r * stride + c] != pic[r * stride + c - 1];
    *rows += ch > 1;
  }
  for (int c = 0; c < wc; ++c) {
    int ch = 0;
    for (int r = 1; r < wr; ++r) ch += pic[r * stride + c] != pic[(r - 1) * stride + c];
    *cols += ch > 1;
  }
}

}  // namespace

// Bits run on from row to row without padding, so a row starts on a byte only when cols is a
// multiple of 8. Since bits are only ORed in, the caller must clear dst first. Bit 10, for
// example, goes to byte 1 with mask 0x20.
int ImageQuantization(const uint8_t* src, int rows, int cols, int stride, uint8_t* dst,
                      int dst_size) {
  if (src == nullptr || dst == nullptr || rows <= 0 || cols <= 0) return 0;
  int64_t bit = 0;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c, ++bit) {
      // The loop header still advances the bit, so a darker pixel leaves a 0 in its place;
      // background 127 therefore packs like black.
      if (src[static_cast<int64_t>(r) * stride + c] < 128) continue;
      if ((bit >> 3) < dst_size) dst[bit >> 3] |= static_cast<uint8_t>(0x80u >> (bit & 7));
    }
  return static_cast<int>(bit);
}

// Takes 16 bytes, then 8, then single bytes through the table; 27 bytes go as 16 + 8 + 3. memcpy
// allows any alignment, and byte order does not matter because only differing bits are counted.
int hamm_dis(const uint8_t* a, const uint8_t* b, int n) {
  if (a == nullptr || b == nullptr || n <= 0) return 0;
  int d = 0, i = 0;
  for (; n - i >= 16; i += 16) {
    uint64_t x[2], y[2];
    std::memcpy(x, a + i, 16);
    std::memcpy(y, b + i, 16);
    d += __builtin_popcountll(x[0] ^ y[0]) + __builtin_popcountll(x[1] ^ y[1]);
  }
  for (; n - i >= 8; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    d += __builtin_popcountll(x ^ y);
  }
  for (; i < n; ++i) d += table[a[i] ^ b[i]];
  return d;
}

int get_array_min_index(const int32_t* a, int n, int32_t* index) {
  if (a == nullptr || index == nullptr || n < 0) return -1;
  if (n == 0) return 1;
  int32_t best = 0;
  // The strict comparison keeps the earliest of equal values: 5, 3, 3, 9 gives index 1.
  for (int i = 1; i < n; ++i)
    if (a[i] < a[best]) best = i;
  *index = best;
  return 1;
}

// Reverses the byte order: 0x11223344 becomes 0x44332211.
uint32_t swap_uint32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// Rejects bad sizes and takes its buffers before writing to info, so a -1 leaves the record as it
// was. The earlier frame is packed once; the four windows of the later one are then compared with
// it by XOR and bit count, one word per row.
int shiftCalculateHammingEx(const uint8_t* A, const uint8_t* B, int w, int h,
                            cv_navigation_info_t* info) {
  if (A == nullptr || B == nullptr || info == nullptr || !searchable(w, h)) return -1;
  const int ww = w - 24, wh = h - 24;
  const int N = ww * wh;
  const int row_bytes = w / 8, win_bytes = (N + 7) / 8, win_row_bytes = ww / 8;
  // Left and right windows start at row 12, top and bottom ones at column 12. For w = 48 the left
  // window can measure dx 0 .. 24, the right one -24 .. 0 and the other two -12 .. 12, so together
  // they cover shifts in both directions.
  const int corner_x[4] = {0, w - 24, 12, 12};
  // The bottom window sits at row h - 24, which for frames of more than 48
  // rows (a turned 52 x 40 burst) would reach past the last row; there it is
  // the frame's last h - 24 rows instead (row 24, the same for 48 rows).
  const int bottom = h - 24 <= 24 ? h - 24 : 24;
  const int corner_y[4] = {12, 12, 0, bottom};

  Scratch<uint8_t> packedA(static_cast<int64_t>(row_bytes) * h);
  Scratch<uint8_t> packedW(4 * static_cast<int64_t>(win_bytes));
  // Row words as pairs of 32-bit halves: pool blocks are only 4-byte aligned.
  Scratch<uint32_t> rowsA(2 * static_cast<int64_t>(h));
  // Four windows of wh rows, two 32-bit halves per row.
  Scratch<uint32_t> rowsW(8 * static_cast<int64_t>(wh));
  if (!packedA.p || !packedW.p || !rowsA.p || !rowsW.p) return -1;

  ImageQuantization(A, h, w, w, packedA.p, row_bytes * h);
  for (int r = 0; r < h; ++r) putWord(rowsA.p, r, rowWord(packedA.p, r, row_bytes));

  bool usable[4];
  // A window is kept only when its share of pixels other than 255 lies strictly between these
  // bounds. A 24 x 24 window has N = 576, which gives 115 and 460; one that is wholly background
  // counts 576 and is dropped.
  const int lo = static_cast<int>(0.2 * N), hi = static_cast<int>(0.8 * N);
  for (int k = 0; k < 4; ++k) {
    const uint8_t* win = B + static_cast<int64_t>(corner_y[k]) * w + corner_x[k];
    uint8_t* pw = packedW.p + k * win_bytes;
    ImageQuantization(win, wh, ww, w, pw, win_bytes);
    // Windows are whole bytes wide, so their rows start on byte boundaries.
    for (int r = 0; r < wh; ++r) putWord(rowsW.p, k * wh + r, rowWord(pw, r, win_row_bytes));
    int cnt = 0;
    for (int r = 0; r < wh; ++r)
      for (int c = 0; c < ww; ++c) cnt += win[r * w + c] != 255;
    int tr = 0, tc = 0;
    texture(win, w, ww, wh, &tr, &tc);
    // Too little alternation in both directions makes a match ambiguous. Setting the count to N
    // puts it above hi, so the next line rejects the window.
    if (tr < wh / 2 && tc < wh / 2) cnt = N;
    usable[k] = lo < cnt && cnt < hi;
  }

  const uint64_t mask = ww >= 64 ? ~0ull : ((1ull << ww) - 1);
  // No distance exceeds N, and N is at least 8, so the first position examined always replaces
  // this start value.
  int64_t best = static_cast<int64_t>(N) * N;
  int32_t dist = 0, dx = 0, dy = 0;
  for (int v = 0; v < kPositions; ++v) {
    // The shift below comes to w - u - ww, the number of pixels right of the candidate: for w =
    // 48, ww = 24 and u = 10 it is 14.
    for (int u = 0; u < kPositions; ++u) {
      // Candidate bits u .. u + ww - 1 of A's rows; bit u lies at offset
      // mod48_tab[u] of byte u / 8.
      const int shift = w - (u / 8) * 8 - mod48_tab[u] - ww;
      int32_t d[4];
      for (int k = 0; k < 4; ++k) {
        if (!usable[k]) {
          // N is the largest distance possible, so an unusable window cannot beat a usable one
          // that matches in even one pixel.
          d[k] = N;
          continue;
        }
        int s = 0;
        for (int r = 0; r < wh; ++r)
          s += __builtin_popcountll(((getWord(rowsA.p, v + r) >> shift) & mask) ^
                                    getWord(rowsW.p, k * wh + r));
        d[k] = s;
      }
      int32_t k = 0;
      get_array_min_index(d, 4, &k);
      // On equal distances the first position in scan order stays, and within a position the
      // lowest window index.
      if (d[k] < best) {
        best = d[k];
        dist = d[k];
        // The window's content sits at corner_x in the later frame and at u in the earlier one, so
        // column x of A matches column x - dx of B. A right window from column 24 found at u = 20
        // gives dx = -4.
        dx = u - corner_x[k];
        dy = v - corner_y[k];
      }
    }
  }

  // Overlay check of the winner.
  int64_t overlapping = 0, agreeing = 0;
  for (int y = 0; y < h; ++y) {
    const int by = y - dy;
    if (by < 0 || by >= h) continue;
    for (int x = 0; x < w; ++x) {
      const int bx = x - dx;
      if (bx < 0 || bx >= w) continue;
      const uint8_t a = A[static_cast<int64_t>(y) * w + x];
      const uint8_t b = B[static_cast<int64_t>(by) * w + bx];
      // Only pixels that are finger in both frames take part in the vote.
      if (a == 127 || b == 127) continue;
      ++overlapping;
      agreeing += a == b;
    }
  }
  info->dist = dist;
  // Percentages are compared by cross-multiplication in 64 bits, without division. The first test
  // demands a shared finger area of at least one window, which also rejects an empty overlap.
  if (overlapping < N || static_cast<int64_t>(dist) * 100 > static_cast<int64_t>(distn) * N ||
      agreeing * 100 < static_cast<int64_t>(overlay) * overlapping) {
    info->dx = 0;
    info->dy = 0;
    info->ratio = 0.0f;
  } else {
    // ratio is left alone here, so an accepted pair keeps the value the record already held.
    info->dx = dx;
    info->dy = dy;
  }
  return 1;
}

void equalizeImage(const uint8_t* src, uint8_t* dst, int cols, int rows) {
  if (src == nullptr || dst == nullptr || rows <= 0 || cols <= 0) return;
  const int64_t area = static_cast<int64_t>(rows) * cols;
  int64_t hist[256] = {};
  // The histogram is complete before the first output byte is written, which is what lets dst be
  // src.
  for (int64_t i = 0; i < area; ++i) ++hist[src[i]];
  float cum[256];
  float c = 0.0f;
  for (int v = 0; v < 256; ++v) {
    c += static_cast<float>(hist[v]) / static_cast<float>(area);
    cum[v] = c;
  }
  uint8_t lut[256];
  for (int v = 0; v < 256; ++v) {
    // Rounds to nearest, so a cumulative share of 0.5 becomes 128. The clamp catches a float sum
    // that drifts slightly above 1.
    const double o = std::floor(static_cast<double>(cum[v]) * 255.0 + 0.5);
    lut[v] = static_cast<uint8_t>(o > 255.0 ? 255.0 : (o < 0.0 ? 0.0 : o));
  }
  for (int64_t i = 0; i < area; ++i) dst[i] = lut[src[i]];
}

// Works on pool copies, so the input pictures stay unchanged. Each copy is thresholded, smoothed,
// equalised and binarised in that order before the Hamming search.
int calculateMotionEx(const uint8_t* a, const uint8_t* b, int rows, int cols,
                      cv_navigation_info_t* info) {
  if (a == nullptr || b == nullptr || info == nullptr || rows <= 0 || cols <= 0) return -1;
  if (!searchable(cols, rows)) return -1;
  const int64_t area = static_cast<int64_t>(rows) * cols;
  Scratch<uint8_t> wa(area), wb(area);
  if (!wa.p || !wb.p) return -1;
  uint8_t* work[2] = {wa.p, wb.p};
  const uint8_t* in[2] = {a, b};
  int32_t ones[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    cv_threshold(in[i], work[i], rows, cols, 30, 220);
    if (cv_gaussFilter_u8c1(work[i], work[i], rows, cols, 3, 1.5f, kNavBorderReflect101) != 0)
      return -1;
    equalizeImage(work[i], work[i], cols, rows);
    if (na_threshImage(work[i], work[i], rows, cols) != 1) return -1;
    oneCount(work[i], rows, cols, &ones[i]);
  }
  const float inv = 1.0f / static_cast<float>(area);
  // When either picture is less than 30 % white no search is made: the pair reports zero shift
  // with the full window area as distance, 576 for 48 x 48, and still returns 1.
  if (static_cast<float>(ones[0]) * inv < 0.3f || static_cast<float>(ones[1]) * inv < 0.3f) {
    info->dx = 0;
    info->dy = 0;
    info->dist = (rows - 24) * (cols - 24);
    return 1;
  }
  return shiftCalculateHammingEx(wa.p, wb.p, cols, rows, info) == 1 ? 1 : -1;
}

double motionCalc(const uint8_t* a, const uint8_t* b, int rows, int cols, int32_t* dx,
                  int32_t* dy) {
  if (a == nullptr || b == nullptr || dx == nullptr || dy == nullptr || rows <= 0 || cols <= 0)
    return 1.0;
  double best = 0.0;
  int32_t bx = 0, by = 0;
  for (int sy = -12; sy <= 12; ++sy) {
    for (int sx = -12; sx <= 12; ++sx) {
      // Rows y with 0 <= y < rows and 0 <= y - sy < rows; the same for columns.
      const int y0 = sy > 0 ? sy : 0, y1 = sy > 0 ? rows : rows + sy;
      // For sx = -3 and 40 columns x runs 0 .. 36, and x - sx runs 3 .. 39.
      const int x0 = sx > 0 ? sx : 0, x1 = sx > 0 ? cols : cols + sx;
      double P = 0.0, QA = 0.0, QB = 0.0;
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
          const double va = a[static_cast<int64_t>(y) * cols + x];
          const double vb = b[static_cast<int64_t>(y - sy) * cols + (x - sx)];
          P += va * vb;
          QA += va * va;
          QB += vb * vb;
        }
      // Dividing by the energy of both overlaps keeps larger overlaps from winning by size alone.
      // If either is all zero, P is 0 and the comparison below cannot succeed.
      const double corr = P / na_sqrt(static_cast<float>(QB * QA));
      if (corr > best) {
        best = corr;
        bx = sx;
        by = sy;
      }
    }
  }
  *dx = bx;
  *dy = by;
  return best;
}

int cv_frame_image_navigation(uint8_t* a, uint8_t* b, int rows, int cols,
                              cv_navigation_info_t* info) {
  if (a == nullptr || b == nullptr || info == nullptr || rows <= 0 || cols <= 0) return -1;
  // Sizes the search cannot take are refused before anything is changed.
  if (!searchable(cols, rows)) return -1;
  // Both frames are overwritten from here on, so a later failure returns -1 with their contents
  // already changed.
  if (de_colmean(a, a, rows, cols) != 1 || de_colmean(b, b, rows, cols) != 1) return -1;
  if (cv_adaptivethreshold(a, a, rows, cols, 9) != 1 ||
      cv_adaptivethreshold(b, b, rows, cols, 9) != 1)
    return -1;
  if (shiftCalculateHammingEx(a, b, cols, rows, info) != 1) return -1;
  matchinfo_imshow(a, b, rows, cols, info);
  return 1;
}
