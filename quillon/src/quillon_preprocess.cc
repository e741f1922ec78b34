// Frame preprocessing (see quillon_preprocess.h).
#include "quillon_preprocess.h"

#include <string.h>

#include "quillon_calibration.h"
#include "quillon_filter.h"
#include "quillon_heap.h"
#include "quillon_presence.h"
#include "quillon_seg.h"

namespace {

// level and meanLevel use 96 and 9216 as literals, so this has to stay 96 x 96.
constexpr int N = kCaliPixels;

// Rounded mean raw level of the last calibration frame; one for the one
// record the host keeps.
int32_t avgData = 0;

// preProcess leaves 1 in *calType after these, so the frames that follow take the other branch.
bool isCalibrationKind(int32_t t) { return t == 0 || t == -1 || t == 2 || t == 3; }

// The four planes of one quantisation.
struct QuantPlanes {
  uint16_t* top = nullptr;
  uint16_t* bottom = nullptr;
  uint16_t* topSmooth = nullptr;
  uint16_t* bottomSmooth = nullptr;
  // A false return can leave some planes allocated, so release has to follow either way.
  bool alloc(size_t n) {
    top = static_cast<uint16_t*>(GR_MALLOC(n * 2));
    bottom = static_cast<uint16_t*>(GR_MALLOC(n * 2));
    topSmooth = static_cast<uint16_t*>(GR_MALLOC(n * 2));
    bottomSmooth = static_cast<uint16_t*>(GR_MALLOC(n * 2));
    return top && bottom && topSmooth && bottomSmooth;
  }
  void release() {
    GR_FREE(top);
    GR_FREE(bottom);
    GR_FREE(topSmooth);
    GR_FREE(bottomSmooth);
    *this = QuantPlanes{};
  }
};

int32_t imin(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t imax(int32_t a, int32_t b) { return a > b ? a : b; }

// Maps each pixel to 0..255 by its place between a local lower and upper envelope, inverted so
// that high source values come out low. Pixels that barely differ from the baseline become 255.
void quantize(QuantPlanes& q, const uint16_t* raw, const int16_t* base, const uint16_t* src, uint8_t* bmp,
              int32_t row, int32_t col, int32_t isPixelCancel) {
  for (int32_t r = 0; r < row; ++r)
    for (int32_t c = 0; c < col; ++c) {
      uint16_t hi = 0, lo = 0xFFFF;
      // The window is a cross, not a square: up to five pixels each way along the column and the
      // row, cut off at the borders.
      for (int32_t y = imax(r - 5, 0); y <= imin(r + 5, row - 1); ++y) {
        const uint16_t v = src[size_t(y) * col + c];
        hi = v > hi ? v : hi;
        lo = v < lo ? v : lo;
      }
      for (int32_t x = imax(c - 5, 0); x <= imin(c + 5, col - 1); ++x) {
        const uint16_t v = src[size_t(r) * col + x];
        hi = v > hi ? v : hi;
        lo = v < lo ? v : lo;
      }
      q.top[size_t(r) * col + c] = hi;
      q.bottom[size_t(r) * col + c] = lo;
    }
  // Needs the first pass complete, as it reads the neighbours' envelopes. Taking the lowest top
  // and the highest bottom narrows the band, and the source may then lie outside it.
  for (int32_t r = 0; r < row; ++r)
    for (int32_t c = 0; c < col; ++c) {
      const int32_t r0 = imax(r - 1, 0), r1 = imin(r + 1, row - 1);
      const int32_t c0 = imax(c - 1, 0), c1 = imin(c + 1, col - 1);
      uint16_t ts = 0xFFFF, bs = 0;
      auto visit = [&](int32_t y, int32_t x) {
        const size_t i = size_t(y) * col + x;
        ts = q.top[i] < ts ? q.top[i] : ts;
        bs = q.bottom[i] > bs ? q.bottom[i] : bs;
      };
      // Walks the two diagonals of the 3 x 3 neighbourhood. Cut at a border they cover other
      // cells: inside row 0 these are (0, c - 1), (1, c), (1, c - 1) and (0, c).
      for (int32_t y = r0, x = c0; y <= r1 && x <= c1; ++y, ++x) visit(y, x);
      for (int32_t y = r1, x = c0; y >= r0 && x <= c1; --y, ++x) visit(y, x);
      q.topSmooth[size_t(r) * col + c] = ts;
      q.bottomSmooth[size_t(r) * col + c] = bs;
    }
  const size_t n = size_t(row) * col;
  int64_t count = 0, sum = 0;
  for (size_t i = 0; i < n; ++i) {
    int32_t d = int32_t(base[i]) - raw[i];
    d = d < 0 ? -d : d;
    if (d >= 81) ++count, sum += d;
  }
  // A fifth of the mean difference among pixels that differ by 81 or more: a mean of 500 gives
  // 100. Without such pixels it is 0 and blanks nothing.
  const int64_t fWhite = count ? (sum / count) / 5 : 0;
  for (size_t i = 0; i < n; ++i) {
    const int32_t ts = q.topSmooth[i], bs = q.bottomSmooth[i];
    // A flat neighbourhood would divide by zero and gets 255, hence 0 in the output. With bs =
    // 1000 and ts = 1200, a source of 1050 gives 63 and so 192.
    int32_t v = ts == bs ? 255 : (int32_t(src[i]) - bs) * 255 / (ts - bs);
    int32_t d = int32_t(base[i]) - raw[i];
    d = d < 0 ? -d : d;
    if (fWhite > d || (isPixelCancel && raw[i] == 4095)) v = 0;
    const int32_t out = 255 - v;
    // A source of 1300 in that band gives v = 382 and out = -127; without the clamp the cast would
    // wrap it.
    bmp[i] = uint8_t(out < 0 ? 0 : out > 255 ? 255 : out);
  }
}

void level(const uint16_t* src, uint16_t* dst, bool columns) {
  // In-place use is allowed, and the copy is then skipped, since memcpy needs separate buffers.
  if (src != dst) memcpy(dst, src, N * sizeof(uint16_t));
  for (int a = 0; a < 96; ++a) {
    uint32_t s = 0;
    for (int b = 0; b < 96; ++b) s += dst[columns ? b * 96 + a : a * 96 + b];
    // Brings the line's mean to about 5000. The arithmetic wraps modulo 65536: a mean of 5200
    // gives 65336, and adding that lowers each value by 200.
    const uint16_t add = uint16_t(5000 - s / 96);
    for (int b = 0; b < 96; ++b) {
      uint16_t& v = dst[columns ? b * 96 + a : a * 96 + b];
      v = uint16_t(v + add);
    }
  }
}

int32_t meanLevel(const uint16_t* f) {
  int64_t s = 0;
  for (int i = 0; i < N; ++i) s += f[i];
  return int32_t(s / 9216) >> 4;
}

}  // namespace

int32_t preProcessAvgData() { return avgData; }
void quillonResetPreProcessState() { avgData = 0; }

void fillborder(uint16_t* frame, int32_t row, int32_t col) {
  if (!frame || row < 2 || col < 2) return;
  for (int32_t c = 1; c <= col - 2; ++c) {
    frame[c] = frame[size_t(col) + c];
    frame[size_t(row - 1) * col + c] = frame[size_t(row - 2) * col + c];
  }
  // Runs after the top and bottom rows, so the corners pick up repaired values: frame[0] takes
  // frame[1], which came from row 1.
  for (int32_t r = 0; r < row; ++r) frame[size_t(r) * col] = frame[size_t(r) * col + 1];
  for (int32_t r = 0; r < row; ++r) frame[size_t(r) * col + col - 1] = frame[size_t(r) * col + col - 2];
  static const int32_t kBadRows[3] = {23, 47, 71};
  for (int32_t r : kBadRows) {
    if (r + 1 >= row) continue;
    for (int32_t c = 0; c < col; ++c)
      frame[size_t(r) * col + c] =
          uint16_t((uint32_t(frame[size_t(r - 1) * col + c]) + frame[size_t(r + 1) * col + c]) >> 1);
  }
}

bool quantization(const uint16_t* pRaw, const int16_t* pBaseLine, const uint16_t* pSrc, uint8_t* pBmp,
                  int32_t row, int32_t col, int32_t isPixelCancel) {
  // Missing input counts as done with nothing written; false is kept for lack of memory.
  if (!pRaw || !pBaseLine || !pSrc || !pBmp || row <= 0 || col <= 0) return true;
  QuantPlanes q;
  const bool ok = q.alloc(size_t(row) * col);
  if (ok) quantize(q, pRaw, pBaseLine, pSrc, pBmp, row, col, isPixelCancel);
  q.release();
  return ok;
}

void sito_col(const uint16_t* src, uint16_t* dst) {
  if (src && dst) level(src, dst, true);
}
void sito_row(const uint16_t* src, uint16_t* dst) {
  if (src && dst) level(src, dst, false);
}

bool zoomImg(const uint8_t* pSrc, uint8_t* pDst, int32_t row, int32_t col) {
  // The last sample is at 3 * 63 / 2 = 94, so 95 rows and columns are the least that works. The
  // positions 0, 1, 3, 4, 6 and so on keep two of each three.
  if (!pSrc || !pDst || row < 95 || col < 95) return true;
  const size_t n = size_t(row) * col;
  auto* w = static_cast<uint16_t*>(GR_MALLOC(n * sizeof(uint16_t)));
  if (!w) return false;
  // The byte goes into the upper half of the word, and the shift by 8 below takes it back out.
  for (size_t i = 0; i < n; ++i) w[i] = uint16_t(pSrc[i] * 256);
  const bool ok = quillonGB_segment(w, row, col);
  if (ok)
    for (int k = 0; k < 64; ++k)
      for (int m = 0; m < 64; ++m) pDst[k * 64 + m] = uint8_t(w[size_t(3 * k / 2) * col + 3 * m / 2] >> 8);
  GR_FREE(w);
  return ok;
}

void subtractFingerImage(const uint16_t* frame, calibrationPara* rec) {
  if (!frame || !rec) return;
  for (int i = 0; i < N; ++i) {
    int32_t d = int32_t(rec->B[i]) - int32_t(int16_t(frame[i]));
    d = d < 0 ? -d : d;
    // A difference of 320 is stored as 20, and 4095 as 255.
    rec->diffBmp[i] = uint8_t(d >> 4);
  }
}

int32_t ComputeMean(const uint16_t* plane, int32_t row, int32_t col) {
  if (!plane || row <= 0 || col <= 0) return 0;
  int64_t s = 0;
  for (int64_t i = 0; i < int64_t(row) * col; ++i) s += plane[i];
  return int32_t(s / (int64_t(row) * col)) >> 4;
}

GR_UNUSUAL_U preProcess(uint16_t* buffer, int32_t bufferLen, calibrationPara* rec, int32_t flagChipInfo,
                        int32_t* calType, int32_t thrSelectBmp) {
  (void)thrSelectBmp;
  if (!buffer || !rec || !calType || bufferLen < kFrameBytes) return GR_BAD_PARAM;
  const int32_t isFloating = flagChipInfo & kChipIsFloating ? 1 : 0;
  const int32_t isPixelCancel = flagChipInfo & kChipIsPixelCancel ? 1 : 0;
  const bool isCoating = (flagChipInfo & kChipIsCoating) != 0;

  // Everything is computed on the repaired copy first; the caller's frame
  // and the record change only once nothing can fail any more.
  auto* dataSrc = static_cast<uint16_t*>(GR_MALLOC(N * sizeof(uint16_t)));
  if (!dataSrc) return GR_NO_MEMORY;
  memcpy(dataSrc, buffer, N * sizeof(uint16_t));
  fillborder(dataSrc, 96, 96);
  const int32_t kind = *calType;

  if (isCalibrationKind(kind)) {
    // Kinds 0, -1 and 3 take this frame's energies as the new background.
    FingerEnergies en;
    // Kind 2 skips the measurement and en stays unfilled, which is why kind is tested first again
    // below.
    if (kind != 2 && !measureFingerEnergies(dataSrc, &en, true, true)) {
      GR_FREE(dataSrc);
      return GR_NO_MEMORY;
    }
    fillborder(buffer, 96, 96);
    rec->nMeanBase = meanLevel(dataSrc);
    rec->nMeanThre = 8;
    rec->frameNum0 = 0;
    rec->frameNum1 = 0;
    if (kind == 0) rec->nConvergenceFlag = 0, rec->nisHandleCrossStripFlag = 0;
    if (kind == -1) rec->nConvergenceFlag = 1, rec->nisHandleCrossStripFlag = 0;
    if (kind == 3) rec->nisHandleCrossStripFlag = 0;
    if (kind != 2 && !en.mostlyZero) {
      for (int k = 0; k < 4; ++k) rec->nBkFFTEnergy[k] = en.quadrant[k];
      rec->nBkFFTEnergy[4] = en.whole;
    }
    for (int i = 0; i < N; ++i) rec->Kr[i] = 8192, rec->B[i] = 0, rec->diffBmp[i] = 0;
    Calibration_B(dataSrc, rec, isFloating, isPixelCancel, &avgData);
    *calType = 1;
    GR_FREE(dataSrc);
    return GR_SUCCESS;
  }

  AutoCalWork w;
  QuantPlanes q;
  gIpImage* smooth = nullptr;  // the calibrated frame, smoothed: dataBmp
  gIpImage* lvlCol = nullptr;  // column- and row-levelled: sito_col_Bmp
  gIpImage* lvlRow = nullptr;  // row-levelled: sito_row_Bmp
  const bool touch = IsTouchFull(dataSrc, rec->B, isFloating, isPixelCancel);
  bool ok = autoCalAlloc(&w, touch);
  ok = q.alloc(N) && ok;
  smooth = mallocMatData(96, 96, 2);
  lvlCol = mallocMatData(96, 96, 2);
  lvlRow = mallocMatData(96, 96, 2);
  // The short circuit lets autoCalPrepare run only once all the buffers exist.
  ok = ok && smooth && lvlCol && lvlRow && autoCalPrepare(&w, dataSrc, rec, isFloating);

  // Where this is false, sito_col_Bmp keeps the image of an earlier frame.
  const bool renewCol = isCoating || w.frameNum1 <= 10;
  // The row-levelled image is renewed on every frame while the host may
  // pick it, so it never shows an earlier capture.
  const bool renewRow = rec->nisHandleCrossStripFlag == 1;
  if (ok) {
    const CvSize k = cvSize(-1, -1);
    auto* s = reinterpret_cast<uint16_t*>(smooth->data);
    auto* lc = reinterpret_cast<uint16_t*>(lvlCol->data);
    auto* lr = reinterpret_cast<uint16_t*>(lvlRow->data);
    // Smoothing works on this copy, so w.cali stays unsmoothed as the source of the levelled
    // images.
    memcpy(s, w.cali, N * sizeof(uint16_t));
    if (!isCoating) ok = quillonGB(smooth, smooth, k, 7);
    if (ok && renewCol) {
      sito_col(w.cali, lc);
      if (!isCoating) {
        sito_row(lc, lc);
        ok = quillonGB(lvlCol, lvlCol, k, 7);
      }
    }
    if (ok && renewRow) {
      sito_row(w.cali, lr);
      if (!isCoating) ok = quillonGB(lvlRow, lvlRow, k, 7);
    }
  }
  if (ok) {
    fillborder(buffer, 96, 96);
    // Taken against rec->B before autoCalCommit, while the quantising below uses rec->B after it;
    // the order decides which state each one sees.
    subtractFingerImage(buffer, rec);
    autoCalCommit(&w, rec);
    // Uses the planes allocated earlier, since quantization allocates its own and could fail after
    // the record has changed. The last argument is 1, so a raw value of 4095 gives 255 whatever
    // flagChipInfo says.
    quantize(q, dataSrc, rec->B, reinterpret_cast<uint16_t*>(smooth->data), rec->dataBmp, 96, 96, 1);
    if (renewCol) quantize(q, dataSrc, rec->B, reinterpret_cast<uint16_t*>(lvlCol->data), rec->sito_col_Bmp, 96, 96, 1);
    if (renewRow) quantize(q, dataSrc, rec->B, reinterpret_cast<uint16_t*>(lvlRow->data), rec->sito_row_Bmp, 96, 96, 1);
    rec->seleteIndex = 0;
  }
  autoCalFree(&w);
  q.release();
  freeMatData(smooth);
  freeMatData(lvlCol);
  freeMatData(lvlRow);
  GR_FREE(dataSrc);
  return ok ? GR_SUCCESS : GR_NO_MEMORY;
}
