/*
 * Smooths a packed 16-bit plane by running one kernel along the rows and then along the columns in
 * Q16 integer arithmetic. quillonGB checks the planes, builds an engine that owns two copies of a
 * table kernel, has apply run it once and releases it. start_opencv must come before proceed,
 * since it allocates the ring, fills the border table and sets the row counters that proceed
 * advances. proceed filters source rows into the ring as 32-bit values, then hands row pointers to
 * the column filter; rows above and below the plane are mirrored through those pointers alone.
 */
#include "quillon_filter.h"

#include <algorithm>

#include "quillon_heap.h"

// No row's taps sum to more than 65536, so a 16-bit sample yields at most 65535 * 65536 =
// 4294901760, which still fits the uint32 sums of both filters. A new row must keep that bound, an
// odd length and mirror symmetry, because the column filter reads only the centre and the second
// half.
const int32_t gaussian_kernel_tab0[8][30] = {
    {7, 1, 418, 12647, 39401, 12647, 418, 1},
    {9, 2, 139, 2672, 15740, 28427, 15740, 2672, 139, 2},
    {11, 2, 58, 790, 5087, 15548, 22563, 15548, 5087, 790, 58, 2},
    {13, 3, 50, 419, 2168, 7007, 14163, 17908, 14163, 7007, 2168, 419, 50, 3},
    {17, 1, 10, 69, 353, 1336, 3759, 7870, 12261, 14213, 12261, 7870, 3759, 1336, 353, 69, 10, 1},
    {21, 1, 5, 29, 117, 395, 1100, 2543, 4880, 7774, 10278, 11281, 10278, 7774, 4880, 2543,
     1100, 395, 117, 29, 5, 1},
    {3, 21845, 21845, 21845},
    {5, 3571, 16004, 26386, 16004, 3571},
};

namespace {

int32_t depthOf(int32_t type) { return type & DEPTH_MASK; }
int32_t channelsOf(int32_t type) { return ((type >> 3) & 511) + 1; }
// Bytes per pixel over all channels: type 2 gives 1 * 2 = 2, type 12 (depth 4, two channels) gives
// 2 * 4 = 8.
int32_t elemSize(int32_t type) {
  static constexpr int32_t kDepthSize[8] = {1, 1, 2, 2, 4, 4, 8, 4};
  return channelsOf(type) * kDepthSize[depthOf(type)];
}

// Rounds up to a multiple of n, which must be a power of two for the mask to work. The result can
// lie up to n - 1 bytes further on, so the block needs that much slack.
uint8_t* alignPtr(uint8_t* p, size_t n) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<uint8_t*>((v + n - 1) & ~uintptr_t(n - 1));
}

// Frees the buffers of a start, so that a new start begins afresh.
void releaseBuffers(FilterEngine* e) {
  GR_FREE(e->rows);
  GR_FREE(e->srcRow);
  GR_FREE(e->ringBuf);
  // Cleared pointers keep releaseFilterEngine from freeing the same blocks again after a failed
  // start.
  e->rows = nullptr;
  e->srcRow = nullptr;
  e->ringBuf = nullptr;
}

}  // namespace

Point point(int32_t x, int32_t y) { return Point{x, y}; }
Rect rect(int32_t x, int32_t y, int32_t width, int32_t height) {
  return Rect{x, y, width, height};
}

int32_t borderInterpolate(int32_t p, int32_t len, int32_t borderType) {
  // As unsigned, a negative p becomes huge, so one comparison rejects both ends.
  if (uint32_t(p) < uint32_t(len)) return p;
  if (len <= 0) return -1;
  int64_t q = p;
  switch (borderType) {
    case BORDER_REFLECT:
    case BORDER_REFLECT_101: {
      // With a single element BORDER_REFLECT_101 would bounce between -1 and 1 for ever.
      if (len == 1) return 0;
      const int64_t delta = borderType == BORDER_REFLECT_101 ? 1 : 0;
      // One reflection may overshoot the other end when the kernel is wider than the line, hence
      // the loop. For BORDER_REFLECT_101 and len 3, p = -5 goes to 5, then -1, then 1.
      do {
        if (q < 0)
          q = -q - 1 + delta;
        else
          q = 2 * int64_t(len) - 1 - delta - q;
      } while (q < 0 || q >= len);
      return int32_t(q);
    }
    case BORDER_REPLICATE:
      return q < 0 ? 0 : len - 1;
    case BORDER_WRAP:
      // The remainder keeps the sign of q, so len is added before the second one: -1 with len 5
      // gives 4.
      return int32_t(((q % len) + len) % len);
    default:
      return -1;
  }
}

gIpImage* getGaussianKernel(int32_t k, int32_t ktype) {
  (void)ktype;  // the taps are always int32
  if (k < 0 || k > 7) return nullptr;
  const int32_t n = gaussian_kernel_tab0[k][0];
  gIpImage* kernel = mallocMatData(1, n, 4);
  if (kernel) GR_MEMORYCOPY(kernel->data, &gaussian_kernel_tab0[k][1], size_t(n) * sizeof(int32_t));
  return kernel;
}

BaseRowFilter* getLinearRowFilter(int32_t srcType, int32_t bufType, const gIpImage* kernel,
                                  int32_t anchor, int32_t symmetryType) {
  (void)srcType;
  (void)bufType;
  auto* f = static_cast<BaseRowFilter*>(GR_MALLOC(sizeof(BaseRowFilter)));
  if (!f) return nullptr;
  // Gives the tap count for a kernel lying either way, e.g. 7 rows and 1 column make 7.
  f->ksize = kernel->rows + kernel->cols - 1;
  f->anchor = anchor;
  // Copies the record only; the tap block stays shared with the caller's kernel until one side
  // gives it up.
  f->kernel = *kernel;
  f->symmetryType = symmetryType;
  return f;
}

BaseColumnFilter* getLinearColumnFilter(int32_t bufType, int32_t dstType, const gIpImage* kernel,
                                        int32_t anchor, int32_t symmetryType, int32_t delta,
                                        int32_t bits) {
  (void)bufType;
  (void)dstType;
  auto* f = static_cast<BaseColumnFilter*>(GR_MALLOC(sizeof(BaseColumnFilter)));
  if (!f) return nullptr;
  f->ksize = kernel->rows + kernel->cols - 1;
  f->anchor = anchor;
  f->kernel = *kernel;
  f->delta = delta;
  f->bits = bits;
  f->symmetryType = symmetryType;
  return f;
}

FilterEngine* init(BaseRowFilter* rowFilter, BaseColumnFilter* columnFilter, int32_t srcType,
                   int32_t dstType, int32_t bufType, int32_t rowBorderType,
                   int32_t columnBorderType) {
  auto* e = static_cast<FilterEngine*>(GR_MALLOC(sizeof(FilterEngine)));
  if (!e) return nullptr;
  // The zeroed buffer pointers matter: the first start_opencv releases them before allocating.
  GR_MEMSET(e, 0, sizeof *e);
  e->srcType = srcType;
  e->dstType = dstType;
  e->bufType = bufType;
  e->rowFilter = rowFilter;
  e->columnFilter = columnFilter;
  e->ksize = cvSize(rowFilter->ksize, columnFilter->ksize);
  e->anchor = point(rowFilter->anchor, columnFilter->anchor);
  e->rowBorderType = rowBorderType;
  e->columnBorderType = columnBorderType;
  const int32_t esz = elemSize(srcType);
  // Border elements are counted in int32 units for depths of 4 and more, otherwise in bytes, so a
  // 16-bit pixel takes two table entries.
  e->borderElemSize = esz / (depthOf(srcType) >= 4 ? 4 : 1);
  // Left and right borders together span at most ksize.width - 1 pixels for a roi inside the
  // plane: 7 taps of 16-bit pixels need 6 * 2 = 12 entries. The minimum of 1 avoids an empty block
  // for a 1-tap kernel.
  const int32_t entries = std::max(e->ksize.width - 1, 1) * e->borderElemSize;
  e->borderTab = static_cast<int32_t*>(GR_MALLOC(size_t(entries) * sizeof(int32_t)));
  if (!e->borderTab) {
    // Both filters are left alone here; createSeparableLinearFilter frees them when it gets no
    // engine.
    GR_FREE(e);
    return nullptr;
  }
  e->maxWidth = 0;
  e->wholeSize = cvSize(-1, -1);
  return e;
}

FilterEngine* createSeparableLinearFilter(int32_t srcType, int32_t dstType, gIpImage* rowKernel,
                                          gIpImage* columnKernel, Point anchor, int32_t delta) {
  // A negative anchor means the centre tap, (1 + 7 - 1) / 2 = 3 for 7 taps.
  if (anchor.x < 0) anchor.x = (rowKernel->cols + rowKernel->rows - 1) / 2;
  if (anchor.y < 0) anchor.y = (columnKernel->cols + columnKernel->rows - 1) / 2;
  const int32_t bufType = 4 | ((channelsOf(srcType) - 1) << 3);
  const int32_t bits = 16;
  // Brings delta to the Q16 scale of the column sum, which is shifted right by bits afterwards.
  delta = int32_t(uint32_t(delta) << 16);
  BaseRowFilter* rf =
      getLinearRowFilter(srcType, bufType, rowKernel, anchor.x, KERNEL_SYMMETRICAL | KERNEL_SMOOTH);
  BaseColumnFilter* cf = getLinearColumnFilter(bufType, dstType, columnKernel, anchor.y,
                                               KERNEL_SYMMETRICAL | KERNEL_SMOOTH, delta, bits);
  FilterEngine* e = (rf && cf) ? init(rf, cf, srcType, dstType, bufType, BORDER_REFLECT_101,
                                      BORDER_REFLECT_101)
                               : nullptr;
  // Only the filter records go; the tap blocks still belong to the caller on failure.
  if (!e) {
    GR_FREE(rf);
    GR_FREE(cf);
  }
  return e;
}

FilterEngine* createGaussianFilter(int32_t srcType, int32_t dstType, CvSize size, int32_t k) {
  (void)size;  // the table row alone chooses the kernel
  gIpImage* kernel = getGaussianKernel(k, 4);
  // Each filter's taps are freed separately by releaseFilterEngine, so the two directions cannot
  // share one block.
  gIpImage* copy = kernel ? mallocMatData(kernel->cols, kernel->rows, 4) : nullptr;
  FilterEngine* e = nullptr;
  if (copy && CopyMatData(kernel, copy))
    e = createSeparableLinearFilter(srcType, dstType, kernel, copy, point(-1, -1), 0);
  if (e) {
    // The filters hold both kernels by value and own their taps now.
    GR_FREE(kernel);
    GR_FREE(copy);
  } else {
    freeMatData(kernel);
    freeMatData(copy);
  }
  return e;
}

void releaseFilterEngine(FilterEngine* engine) {
  if (!engine) return;
  // The taps are reached through the filters, so they must go first.
  if (engine->rowFilter) GR_FREE(engine->rowFilter->kernel.data);
  if (engine->columnFilter) GR_FREE(engine->columnFilter->kernel.data);
  GR_FREE(engine->rowFilter);
  GR_FREE(engine->columnFilter);
  GR_FREE(engine->borderTab);
  releaseBuffers(engine);
  GR_FREE(engine);
}

int32_t start_opencv(FilterEngine* engine, CvSize wholeSize, CvRect roi, int32_t maxBufRows) {
  FilterEngine* e = engine;
  e->wholeSize = wholeSize;
  e->roi = roi;
  const int32_t kw = e->ksize.width, kh = e->ksize.height;
  const int32_t ay = e->anchor.y, ax = e->anchor.x;
  // With the default of kh + 3 rows, 7 taps get a ring of 10, enough to produce 4 destination rows
  // per pass.
  e->bufLen = std::max(maxBufRows < 0 ? kh + 3 : maxBufRows, 2 * std::max(ay, kh - ay - 1) + 1);

  releaseBuffers(e);
  const int32_t esz = elemSize(e->srcType);
  const int32_t bufElem = elemSize(e->bufType);
  e->bufStep = ((roi.width + 15) & ~15) * bufElem;
  e->rows = static_cast<uint8_t**>(GR_MALLOC(size_t(e->bufLen) * sizeof(uint8_t*)));
  e->srcRow = static_cast<uint8_t*>(GR_MALLOC(size_t(roi.width + kw - 1) * size_t(esz)));
  // The 16 extra bytes leave room for proceed to align the start of the ring.
  e->ringBuf = static_cast<uint8_t*>(GR_MALLOC(size_t(e->bufLen) * size_t(e->bufStep) + 16));
  if (!e->rows || !e->srcRow || !e->ringBuf) {
    releaseBuffers(e);
    return -1;
  }
  e->maxWidth = roi.width;

  // dx1 and dx2 count the pixels the kernel reaches beyond the left and right edges; 7 taps over a
  // whole plane give 3 and 3.
  e->dx1 = std::max(ax - roi.x, 0);
  e->dx2 = std::max(kw - ax - 1 + roi.x + roi.width - wholeSize.width, 0);
  if (e->dx1 > 0 || e->dx2 > 0) {
    // Offsets are relative to the source pointer after proceed has moved it left by min(roi.x, ax)
    // pixels; over a whole plane this is 0.
    const int32_t xofs1 = std::min(roi.x, ax) - roi.x;
    const int32_t unit = e->borderElemSize;
    for (int32_t i = 0; i < e->dx1; ++i) {
      const int32_t p0 =
          (borderInterpolate(i - e->dx1, wholeSize.width, e->rowBorderType) + xofs1) * unit;
      // For 7 taps and 16-bit pixels the left border takes pixels 3, 2, 1, so the table starts 6,
      // 7, 4, 5, 2, 3.
      for (int32_t j = 0; j < unit; ++j) e->borderTab[i * unit + j] = p0 + j;
    }
    for (int32_t i = 0; i < e->dx2; ++i) {
      const int32_t p0 =
          (borderInterpolate(wholeSize.width + i, wholeSize.width, e->rowBorderType) + xofs1) *
          unit;
      for (int32_t j = 0; j < unit; ++j) e->borderTab[(i + e->dx1) * unit + j] = p0 + j;
    }
  }
  e->rowCount = 0;
  e->dstY = 0;
  // startY moves on as the ring drops old rows, while startY0 stays fixed as the origin of the
  // ring slots.
  e->startY = e->startY0 = std::max(roi.y - ay, 0);
  e->endY = std::min(roi.y + roi.height + kh - ay - 1, wholeSize.height);
  return e->startY;
}

void rowFilterOperator(FilterEngine* engine, const uint8_t* src, uint8_t* dst, int32_t width,
                       int32_t channels) {
  const BaseRowFilter* f = engine->rowFilter;
  const auto* K = reinterpret_cast<const uint32_t*>(f->kernel.data);
  const auto* S = reinterpret_cast<const uint16_t*>(src);
  auto* D = reinterpret_cast<uint32_t*>(dst);
  const int32_t n = width * channels;
  for (int32_t i = 0; i < n; ++i) {
    uint32_t s = 0;
    // src starts anchor pixels left of the first output pixel, so tap k simply reads k pixels
    // further on and the anchor is not needed here.
    for (int32_t k = 0; k < f->ksize; ++k) s += K[k] * S[i + k * channels];
    D[i] = s >> 16;
  }
}

void columnFilterOperator(FilterEngine* engine, const uint8_t** src, uint8_t* dst,
                          int32_t dstStep, int32_t count, int32_t width) {
  const BaseColumnFilter* f = engine->columnFilter;
  const auto* K = reinterpret_cast<const uint32_t*>(f->kernel.data);
  const int32_t c = f->ksize >> 1;
  const uint32_t delta = uint32_t(f->delta);
  // Advancing src by one pointer slides the window of ksize rows down by one destination row.
  for (; count > 0; --count, ++src, dst += dstStep) {
    const auto* centre = reinterpret_cast<const uint32_t*>(src[c]);
    auto* D = reinterpret_cast<uint16_t*>(dst);
    for (int32_t x = 0; x < width; ++x) {
      uint32_t s = delta + K[c] * centre[x];
      // The kernel is symmetric: one product per pair of rows.
      for (int32_t j = 1; j <= c; ++j) {
        const auto* up = reinterpret_cast<const uint32_t*>(src[c - j]);
        const auto* down = reinterpret_cast<const uint32_t*>(src[c + j]);
        s += K[c + j] * (up[x] + down[x]);
      }
      D[x] = f->bits >= 32 ? 0 : uint16_t(s >> f->bits);
    }
  }
}

int32_t proceed(FilterEngine* engine, const uint8_t* src, int32_t srcStep, int32_t count,
                uint8_t* dst, int32_t dstStep) {
  FilterEngine* e = engine;
  const int32_t* btab = e->borderTab;
  const int32_t esz = elemSize(e->srcType), btab_esz = e->borderElemSize;
  const int32_t bufRows = e->bufLen;
  const int32_t cn = channelsOf(e->bufType);
  const int32_t width = e->roi.width, kwidth = e->ksize.width;
  const int32_t kheight = e->ksize.height, ay = e->anchor.y;
  const int32_t dx1 = e->dx1, dx2 = e->dx2;
  const int32_t width1 = e->roi.width + kwidth - 1;
  const int32_t xofs1 = std::min(e->roi.x, e->anchor.x);
  const bool makeBorder = (dx1 > 0 || dx2 > 0) && e->rowBorderType != BORDER_CONSTANT;
  uint8_t* ring = alignPtr(e->ringBuf, 16);
  int32_t dy = 0, i = 0;

  src -= xofs1 * esz;
  count = std::min(count, e->endY - e->startY - e->rowCount);

  for (;; dst += dstStep * i, dy += i) {
    // Filter as many new source rows along x as the ring has room for.
    int32_t dcount = bufRows - ay - e->startY - e->rowCount + e->roi.y;
    // With 7 taps and a ring of 10 the first pass reads 7 rows; then no room is left by that count
    // and each later pass reads 4, overwriting only rows no longer needed.
    dcount = dcount > 0 ? dcount : bufRows - kheight + 1;
    dcount = std::min(dcount, count);
    count -= dcount;
    for (; dcount-- > 0; src += srcStep) {
      // The slot must be computed before the counters change. Once the ring is full, startY
      // advances instead of rowCount, so row 10 of a 10-row ring lands in slot 0.
      const int32_t bi = (e->startY - e->startY0 + e->rowCount) % bufRows;
      uint8_t* brow = ring + size_t(bi) * size_t(e->bufStep);
      uint8_t* row = e->srcRow;
      if (++e->rowCount > bufRows) {
        --e->rowCount;
        ++e->startY;
      }
      GR_MEMORYCOPY(row + dx1 * esz, src, size_t(width1 - dx2 - dx1) * size_t(esz));
      if (makeBorder) {
        if (btab_esz * int32_t(sizeof(int32_t)) == esz) {
          const auto* isrc = reinterpret_cast<const int32_t*>(src);
          auto* irow = reinterpret_cast<int32_t*>(row);
          // Border values come from src, not row, because the table offsets refer to the source
          // line.
          for (i = 0; i < dx1 * btab_esz; ++i) irow[i] = isrc[btab[i]];
          for (i = 0; i < dx2 * btab_esz; ++i)
            irow[i + (width1 - dx2) * btab_esz] = isrc[btab[i + dx1 * btab_esz]];
        } else {
          for (i = 0; i < dx1 * esz; ++i) row[i] = src[btab[i]];
          for (i = 0; i < dx2 * esz; ++i) row[i + (width1 - dx2) * esz] = src[btab[i + dx1 * esz]];
        }
      }
      rowFilterOperator(e, row, brow, width, channelsOf(e->srcType));
    }

    // Gather the buffered rows the next destination rows need.
    const int32_t max_i = std::min(bufRows, e->roi.height - (e->dstY + dy) + (kheight - 1));
    for (i = 0; i < max_i; ++i) {
      const int32_t srcY = borderInterpolate(e->dstY + dy + i + e->roi.y - ay, e->wholeSize.height,
                                             e->columnBorderType);
      // Stops at a source row not read yet, or at a border rule that gives no row.
      if (srcY < 0 || srcY >= e->startY + e->rowCount) break;
      const int32_t bi = (srcY - e->startY0) % bufRows;
      e->rows[i] = ring + size_t(bi) * size_t(e->bufStep);
    }
    if (i < kheight) break;
    // From here i is the number of destination rows, which the loop header uses to advance dst and
    // dy. Row y is written only after source row y is in the ring, so dst may be src.
    i -= kheight - 1;
    columnFilterOperator(e, const_cast<const uint8_t**>(e->rows), dst, dstStep, i, width * cn);
  }
  e->dstY += dy;
  return dy;
}

bool apply(FilterEngine* engine, const gIpImage* src, gIpImage* dst) {
  const int32_t y0 = start_opencv(engine, cvSize(src->cols, src->rows),
                                  cvRect(0, 0, src->cols, src->rows), -1);
  if (y0 < 0) return false;
  proceed(engine, src->data + size_t(y0) * size_t(src->step), src->step,
          engine->endY - engine->startY, dst->data, dst->step);
  return true;
}

bool quillonGB(gIpImage* src, gIpImage* dst, CvSize size, int32_t k) {
  if (!src || !dst || k < 0 || k > 7) return false;
  if (src->cols <= 0 || src->rows <= 0 || !src->data || !dst->data) return false;
  // Widened before multiplying so that large shapes cannot overflow the check.
  const int64_t bytes = int64_t(src->cols) * src->rows * 2;
  if (src->dataSize < bytes || dst->dataSize < bytes) return false;

  // For the call the planes carry the engine's type code of one 16-bit
  // unsigned channel.
  const int32_t t = MAGIC_VAL | 2;
  src->dataType = t;
  dst->dataType = t;
  // Rows are taken as packed; src's step and dst's shape stay rewritten even if memory runs out
  // later.
  src->step = src->cols * 2;
  dst->cols = src->cols;
  dst->rows = src->rows;
  dst->step = src->step;

  FilterEngine* engine = createGaussianFilter(t & TYPE_MASK, t & TYPE_MASK, size, k);
  const bool ok = engine && apply(engine, src, dst);
  src->dataType = 2;
  dst->dataType = 2;
  releaseFilterEngine(engine);
  return ok;
}

bool quillonf2D(gIpImage* src, gIpImage* dst, const gIpImage* kernel) {
  (void)kernel;
  // The taps sum to 65535, so truncation lowers values slightly: a flat plane of 1000 becomes 999
  // after the rows and 998 after the columns.
  return quillonGB(src, dst, cvSize(-1, -1), 6);
}

bool quillonFI(gIpImage* src, gIpImage* dst, const gIpImage* kernel) {
  (void)kernel;
  // These taps sum to exactly 65536, so a flat plane keeps its value.
  return quillonGB(src, dst, cvSize(-1, -1), 7);
}
