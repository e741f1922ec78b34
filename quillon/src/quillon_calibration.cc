// Automatic per-pixel calibration (see quillon_calibration.h).
#include "quillon_calibration.h"

#include <string.h>

#include "quillon_filter.h"
#include "quillon_heap.h"
#include "quillon_wrap.h"

using namespace qwrap;

namespace {

constexpr int N = kCaliPixels;
constexpr uint32_t kMaxFrames0 = 400, kMaxFrames1 = 30;

// (a + (b >> 1)) / b, truncating; b != 0.
int64_t divRound(int64_t a, int64_t b) { return div64(add64(a, b >> 1), b); }

// Scaled raw difference of a pixel: (raw - B) x 8192.
int64_t scaled(const uint16_t* raw, const int16_t* B, int i) { return (int64_t(raw[i]) - B[i]) * 8192; }

// Product of two Q13 numbers, rounded back, in the target's 32 bits.
int32_t q13(int32_t a, int32_t b) { return add32(mul32(a, b), 4096) >> 13; }

// A count above its cap (a damaged stored record) weighs as the cap.
uint32_t capped(uint32_t n, uint32_t cap) { return n > cap ? cap : n; }

}  // namespace

bool Calibration_B(const uint16_t* dataSrc, calibrationPara* rec, int32_t isFloating, int32_t isPixelCancel,
                   int32_t* avgData) {
  int64_t sum = 0;
  for (int i = 0; i < N; ++i) sum += dataSrc[i];
  // 4608 is half of the 9216 pixels, so the mean is rounded rather than cut.
  const int32_t avg = int32_t((sum + 4608) / 9216);
  *avgData = avg;
  for (int i = 0; i < N; ++i) {
    int32_t b = dataSrc[i];
    // With isPixelCancel the baseline keeps only the pixel's offset from the frame mean: raw 2100
    // at mean 2000 stores 100, or 4195 with isFloating. A later raw - B is then near the frame's
    // level, or near that level minus 4095 and so normally negative.
    if (isPixelCancel && isFloating) b = b + 4095 - avg;
    else if (isPixelCancel) b = b - avg;
    rec->B[i] = int16_t(b);
  }
  return true;
}

// Sums the differences raw - B by row, then by column, turns each sum into a Q13 ratio to the mean
// line sum, smooths the two profiles and multiplies them, so K[r, c] is row gain times column
// gain. Where the mean is 0, the scaled sum is used undivided.
void Calibrate_Slope(const uint16_t* raw, int16_t* K, const int16_t* B) {
  int32_t rowGain1[kCaliRows], colGain1[kCaliCols];
  for (int pass = 0; pass < 2; ++pass) {
    int64_t sums[96], total = 0;
    for (int a = 0; a < 96; ++a) {
      int64_t s = 0;
      for (int b = 0; b < 96; ++b) {
        const int i = pass == 0 ? a * 96 + b : b * 96 + a;
        s += int64_t(raw[i]) - B[i];
      }
      sums[a] = s;
      total += s;
    }
    const int64_t avg = (total + 48) / 96;
    int32_t gain[96];
    for (int a = 0; a < 96; ++a)
      gain[a] = int32_t(avg == 0 ? sums[a] * 8192 : divRound(sums[a] * 8192, avg));
    int32_t* out = pass == 0 ? rowGain1 : colGain1;
    for (int a = 0; a < 96; ++a) {
      // Eight entries summed, divided by nine: the thresholds were set with it.
      int64_t s = 0;
      // The index is held at 0 and 95, so the end lines count several times. A flat frame has
      // eight gains of 8192, giving (65536 + 4) / 9 = 7282, and K becomes 6473 instead of 8192;
      // code using K must not take 8192 as its flat level.
      for (int j = -4; j <= 3; ++j) s += gain[a + j < 0 ? 0 : a + j > 95 ? 95 : a + j];
      out[a] = int32_t((s + 4) / 9);
    }
  }
  for (int r = 0; r < 96; ++r)
    for (int c = 0; c < 96; ++c)
      K[r * 96 + c] = int16_t(add64(int64_t(rowGain1[r]) * colGain1[c], 4096) >> 13);
}

bool IsPointVaild(int32_t value, int32_t isFloating) { return isFloating ? value <= 4084 : value >= 11; }

bool IsTouchFull(const uint16_t* raw, const int16_t* B, int32_t isFloating, int32_t isPixelCancel) {
  int count = 0;
  for (int i = 0; i < N; ++i) {
    if (isPixelCancel) {
      // This branch judges the raw value itself and ignores B; the other one needs a difference of
      // more than 100 in either direction.
      count += IsPointVaild(raw[i], isFloating);
    } else {
      const int32_t d = int32_t(raw[i]) - B[i];
      count += (d < 0 ? -d : d) > 100;
    }
  }
  // 7380 of 9216 pixels is about 80 percent.
  return count > 7380;
}

bool isTouchValid(const uint16_t*, int32_t, int32_t) { return false; }

int16_t findMedian3(int16_t a, int16_t b, int16_t c) {
  if (a > b) {
    const int16_t t = a;
    a = b;
    b = t;
  }
  // With a <= b, the median is the larger of a and min(b, c): 9, 5, 7 is ordered to 5, 9, then b
  // drops to 7, and 7 is returned.
  if (b > c) b = c;
  return a > b ? a : b;
}

int16_t findMedian5(int16_t a, int16_t b, int16_t c, int16_t d, int16_t e) {
  int16_t v[5] = {a, b, c, d, e};
  for (int i = 1; i < 5; ++i)
    for (int j = i; j > 0 && v[j - 1] > v[j]; --j) {
      const int16_t t = v[j];
      v[j] = v[j - 1];
      v[j - 1] = t;
    }
  return v[2];
}

void medianBlur3(const gIpImage* src, gIpImage* dst) {
  // The two images must not share data, because a pixel already filtered would be read again as a
  // neighbour. A mismatch returns silently and leaves dst as it was.
  if (!src || !dst || !src->data || !dst->data || src->dataType != 2 || dst->dataType != 2 ||
      src->cols != dst->cols || src->rows != dst->rows || src->data == dst->data)
    return;
  const int32_t cols = src->cols, rows = src->rows;
  const auto* s = reinterpret_cast<const int16_t*>(src->data);
  auto* d = reinterpret_cast<int16_t*>(dst->data);
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < cols; ++c) {
      const size_t i = size_t(r) * cols + c;
      if (r == 0 || r == rows - 1 || c == 0 || c == cols - 1) {
        d[i] = s[i];
        continue;
      }
      int16_t m[3];
      for (int k = -1; k <= 1; ++k) {
        const int16_t* p = s + i + k * cols;
        m[k + 1] = findMedian3(p[-1], p[0], p[1]);
      }
      d[i] = findMedian3(m[0], m[1], m[2]);
    }
}

void medianBlur5(const int16_t* src, int16_t* dst, int32_t len) {
  if (!src || !dst || len <= 0) return;
  for (int32_t i = 0; i < len; ++i) {
    if (i < 2 || i >= len - 2) dst[i] = src[i];
    else dst[i] = findMedian5(src[i - 2], src[i - 1], src[i], src[i + 1], src[i + 2]);
  }
}

namespace {

// Mean raw difference of one line (row or column) over its valid elements;
// false when none is valid.
bool lineMean(const uint16_t* raw, const int16_t* B, int32_t isFloating, int line, bool isRow, int16_t* d,
              int16_t* m, int32_t* mean) {
  for (int k = 0; k < 96; ++k) {
    const int i = isRow ? line * 96 + k : k * 96 + line;
    d[k] = int16_t(int32_t(raw[i]) - B[i]);
  }
  medianBlur5(d, m, 96);
  int32_t sum = 0, n = 0;
  for (int k = 0; k < 96; ++k) {
    const int i = isRow ? line * 96 + k : k * 96 + line;
    // The median only selects: an element more than 600 away from it is left out, while the mean
    // is taken from the unfiltered differences d.
    const int32_t diff = int32_t(m[k]) - d[k];
    if ((diff < 0 ? -diff : diff) < 601 && IsPointVaild(raw[i], isFloating)) sum += d[k], ++n;
  }
  if (n == 0) return false;
  *mean = (sum + n / 2) / n;
  return true;
}

void fixB(const uint16_t* raw, int16_t* B, int32_t isFloating, bool rows) {
  if (!raw || !B) return;
  auto* d = static_cast<int16_t*>(GR_MALLOC(96 * sizeof(int16_t)));
  auto* m = static_cast<int16_t*>(GR_MALLOC(96 * sizeof(int16_t)));
  if (d && m) {
    const int first = rows ? 46 : 45, count = rows ? 3 : 5;
    int32_t mean[5];
    bool ok = true;
    // All the means are taken before B changes, and one line without a valid element stops the
    // whole repair, so B is never corrected in part.
    for (int k = 0; ok && k < count; ++k) ok = lineMean(raw, B, isFloating, first + k, rows, d, m, &mean[k]);
    if (ok && rows) {
      // Raising B by delta lowers the row's difference to the average of its two neighbours: means
      // 500, 540, 510 give delta 540 - 505 = 35.
      const int16_t delta = int16_t(mean[1] - ((mean[0] + mean[2]) >> 1));
      for (int c = 0; c < 96; ++c) B[47 * 96 + c] = int16_t(B[47 * 96 + c] + delta);
    } else if (ok) {
      for (int r = 0; r < 96; ++r) {
        // Columns 45 and 49 are the references: 46 is matched to 45, 48 to 49, and 47 to the
        // average of both. Means 500, 520, 530, 515, 510 add 20, 25 and 5 to B.
        B[r * 96 + 46] = int16_t(B[r * 96 + 46] + (mean[1] - mean[0]));
        B[r * 96 + 47] = int16_t(B[r * 96 + 47] + (mean[2] - (mean[0] + mean[4]) / 2));
        B[r * 96 + 48] = int16_t(B[r * 96 + 48] + (mean[3] - mean[4]));
      }
    }
  }
  GR_FREE(d);
  GR_FREE(m);
}

}  // namespace

void pixcelCancel_FixB_Row(const uint16_t* rawData, int16_t* B, int32_t isFloating) {
  fixB(rawData, B, isFloating, true);
}
void pixcelCancel_FixB_Col(const uint16_t* rawData, int16_t* B, int32_t isFloating) {
  fixB(rawData, B, isFloating, false);
}

// All or nothing: on failure whatever was obtained is released and w is empty again, so the caller
// has nothing to free. Without touch the four learning planes stay null, and later steps must test
// w->touch before using them.
bool autoCalAlloc(AutoCalWork* w, bool touch) {
  *w = AutoCalWork{};
  w->touch = touch;
  w->K = static_cast<int16_t*>(GR_MALLOC(N * sizeof(int16_t)));
  w->cali = static_cast<uint16_t*>(GR_MALLOC(N * sizeof(uint16_t)));
  bool ok = w->K && w->cali;
  if (ok && touch) {
    w->m = mallocMatData(96, 96, 2);
    w->g = mallocMatData(96, 96, 2);
    w->e = static_cast<int32_t*>(GR_MALLOC(N * sizeof(int32_t)));
    w->ratio = static_cast<int32_t*>(GR_MALLOC(N * sizeof(int32_t)));
    ok = w->m && w->g && w->e && w->ratio;
  }
  if (!ok) autoCalFree(w);
  return ok;
}

void autoCalFree(AutoCalWork* w) {
  GR_FREE(w->K);
  GR_FREE(w->cali);
  freeMatData(w->m);
  freeMatData(w->g);
  GR_FREE(w->e);
  GR_FREE(w->ratio);
  *w = AutoCalWork{};
}

bool autoCalPrepare(AutoCalWork* w, const uint16_t* raw, const calibrationPara* rec, int32_t isFloating) {
  // A calibration frame restarted the learning: the gains count as 1.0, the
  // averages as empty (autoCalCommit writes the reset).
  const bool reset = rec->frameNum0 == 0;
  const uint32_t n1 = reset ? 0 : capped(rec->frameNum1, kMaxFrames1);
  auto Kr = [&](int i) { return reset ? int32_t(8192) : int32_t(rec->Kr[i]); };
  auto extra = [&](int i) { return reset ? int32_t(8192) : int32_t(rec->extraGSK[i]); };
  const int16_t* B = rec->B;
  int16_t* K = w->K;

  Calibrate_Slope(raw, K, B);
  // The slope gain is a ratio of sums and comes out positive even when the differences are
  // negative. Negating it gives both the same sign, so the calibrated value is positive: -500 x
  // 8192 / -8192 = 500.
  if (isFloating)
    for (int i = 0; i < N; ++i) K[i] = int16_t(-K[i]);
  w->frameNum1 = n1;

  if (w->touch) {
    // Outliers: t from the slope gain against its median of row medians.
    auto* t = reinterpret_cast<int16_t*>(w->m->data);
    // t and s only borrow the buffers of w->m and w->g; both planes are overwritten below once K
    // has been corrected.
    auto* s = reinterpret_cast<int16_t*>(w->g->data);
    for (int i = 0; i < N; ++i) t[i] = int16_t(K[i] == 0 ? scaled(raw, B, i) : divRound(scaled(raw, B, i), K[i]));
    medianBlur3(w->m, w->g);
    for (int i = 0; i < N; ++i) {
      const int32_t d = int32_t(t[i]) - s[i];
      // Scaling K by t / s makes the pixel's quotient equal to its median: with t = 2000, s = 1000
      // and K = 8192, K becomes 16384 and the quotient falls to 1000. The zero tests keep the
      // division defined and K from being cleared.
      if ((d < 0 ? -d : d) > 600 && t[i] != 0 && s[i] != 0) K[i] = int16_t(divRound(int64_t(K[i]) * t[i], s[i]));
    }
    // Slope-calibrated (e) and level-calibrated (m) frames, the level factor.
    auto* m = reinterpret_cast<uint16_t*>(w->m->data);
    int64_t sumE = 0;
    for (int i = 0; i < N; ++i) {
      const int64_t sc = scaled(raw, B, i);
      w->e[i] = int32_t(K[i] == 0 ? sc : divRound(sc, K[i]));
      sumE += w->e[i];
      const int32_t c = q13(Kr(i), K[i]);
      m[i] = uint16_t(int16_t(c == 0 ? sc : divRound(sc, c)));
    }
    const int64_t meanE = (sumE + 4608) / 9216;
    // 16384000 is 2000 x 8192, so f is the Q13 factor that brings the mean of e to 2000; a mean of
    // 1000 gives 16384. autoCalCommit applies it.
    w->f = meanE == 0 ? 8192 : int32_t(divRound(16384000, meanE));
    if (!quillonGB(w->m, w->g, cvSize(-1, -1), 7)) return false;
    const auto* g = reinterpret_cast<const uint16_t*>(w->g->data);
    for (int i = 0; i < N; ++i) w->ratio[i] = g[i] == 0 ? 8192 : int32_t(divRound(int64_t(m[i]) * 8192, g[i]));
    // The new fine gain replaces m.
    auto* ex = reinterpret_cast<int16_t*>(w->m->data);
    // This loop overwrites the plane that ratio was computed from, so ratio has to be complete for
    // the whole frame first.
    for (int i = 0; i < N; ++i) {
      // The first learned frame starts the fine gain again at 1.0.
      uint32_t v = n1 == 0 ? 8192u : uint32_t(extra(i));
      // Only ratios within about 4 percent of 8192 enter the running average; other pixels keep
      // their gain. With n1 = 3, a gain of 8192 and a ratio of 8400, the result is (24576 + 2 +
      // 8400) / 4 = 8244.
      if (w->ratio[i] >= 7865 && w->ratio[i] <= 8519)
        v = (n1 * v + ((n1 + 1) >> 1) + uint32_t(w->ratio[i])) / (n1 + 1);
      ex[i] = int16_t(v);
    }
    // The count stops at 30, and from then on each accepted ratio weighs 1/31, so the fine gain
    // keeps following the sensor.
    w->frameNum1 = n1 + 1 < kMaxFrames1 ? n1 + 1 : kMaxFrames1;
  }
  // Combined gain and the calibrated frame.
  for (int i = 0; i < N; ++i) {
    const int32_t ex = w->touch ? int32_t(reinterpret_cast<int16_t*>(w->m->data)[i]) : extra(i);
    // K changes meaning here, from slope gain to the product of level, slope and fine gain. A gain
    // of 8192 leaves the product unchanged.
    K[i] = int16_t(q13(q13(Kr(i), K[i]), ex));
    const int64_t sc = scaled(raw, B, i);
    const int16_t v = int16_t(K[i] == 0 ? sc : divRound(sc, K[i]));
    // Quotients above 32767 wrap and are clamped to 0, as the thresholds were set with it.
    w->cali[i] = v < 0 ? 0 : uint16_t(v);
  }
  return true;
}

void autoCalCommit(AutoCalWork* w, calibrationPara* rec) {
  // The same test as in autoCalPrepare, so frameNum0 must not change between the two calls. It has
  // to run before the learning below, which averages into framesData. Without a full touch
  // frameNum0 stays 0, and the next frame resets again.
  if (rec->frameNum0 == 0) {
    for (int i = 0; i < N; ++i) rec->Kr[i] = 8192, rec->extraGSK[i] = 8192, rec->framesData[i] = 0;
    rec->frameNum1 = 0;
  }
  if (w->touch) {
    memcpy(rec->extraGSK, w->m->data, N * sizeof(int16_t));
    rec->frameNum1 = w->frameNum1;
    // Level learning.
    const uint32_t n0 = capped(rec->frameNum0, kMaxFrames0);
    int64_t S = 0;
    // The accepted range is 2000 plus or minus 1599. Other pixels keep their old average, yet
    // still count in S. After a reset n0 is 0, so the first accepted value is stored as it is.
    for (int i = 0; i < N; ++i) {
      const int64_t v = add64(mul64(w->f, w->e[i]), 4096) >> 13;
      if (v >= 401 && v <= 3599)
        rec->framesData[i] =
            int16_t((n0 * uint32_t(int32_t(rec->framesData[i])) + ((n0 + 1) >> 1) + uint32_t(v)) / (n0 + 1));
      S += rec->framesData[i];
    }
    rec->frameNum0 = n0 + 1 < kMaxFrames0 ? n0 + 1 : kMaxFrames0;
    // After a reset Kr stays at 8192 until eight full-touch frames have been averaged. Then each
    // pixel gets its ratio to the mean: 2200 against 2000 gives 9011. A pixel still at 0 gets gain
    // 0, which autoCalPrepare handles by not dividing.
    if (rec->frameNum0 >= 8) {
      const int64_t meanF = (S + 4608) / 9216;
      for (int i = 0; i < N; ++i) {
        const int64_t x = int64_t(rec->framesData[i]) * 8192;
        rec->Kr[i] = int16_t(meanF == 0 ? x : divRound(x, meanF));
      }
    }
  }
  memcpy(rec->caliRes, w->cali, N * sizeof(uint16_t));
}

bool AutoCalibration(const uint16_t* dataSrcIn, calibrationPara* caliPara, int32_t isFloating,
                     int32_t isPixelCancel, int32_t avgData) {
  (void)avgData;
  // Missing arguments count as success, so true does not prove that caliRes was written.
  if (!dataSrcIn || !caliPara) return true;
  AutoCalWork w;
  // Decided first because it fixes which planes are allocated and whether anything is learned from
  // this frame.
  const bool touch = IsTouchFull(dataSrcIn, caliPara->B, isFloating, isPixelCancel);
  if (!autoCalAlloc(&w, touch)) return false;
  const bool ok = autoCalPrepare(&w, dataSrcIn, caliPara, isFloating);
  // The commit is the only step that writes the record, so skipping it on failure leaves the
  // record as it was.
  if (ok) autoCalCommit(&w, caliPara);
  autoCalFree(&w);
  return ok;
}
