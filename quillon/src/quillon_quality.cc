// Quality measures (see quillon_quality.h).
#include "quillon_quality.h"

#include <stdlib.h>
#include <string.h>

#include "quillon_convert.h"
#include "quillon_fft.h"
#include "quillon_filter.h"
#include "quillon_heap.h"
#include "quillon_math.h"
#include "quillon_seg.h"
#include "quillon_wrap.h"

using namespace qwrap;

namespace {

bool is8(const gIpImage* m) { return m && m->dataType == 1 && m->data; }
// The product is formed in 64 bits, and a zero or negative side gives 0, so loops over the result
// do not run.
int64_t pixels(const gIpImage* m) { return m->cols > 0 && m->rows > 0 ? int64_t(m->cols) * m->rows : 0; }

}  // namespace

bool quillonImageAcceptable(const quillonImage* img) {
  if (!img || !img->buffer) return false;
  uint8_t two[2] = {uint8_t(img->layout.bits), uint8_t(img->layout.channels)};
  // The low byte of each field is packed into one number: 8 bits and 1 channel give 8 + 256 = 264.
  const int16_t bc = int16_t(two[0] | (two[1] << 8));
  return bc == 264 && img->layout.width == kQuillonCaptureSide && img->layout.height == kQuillonCaptureSide;
}

// img is read without a test, so quillonImageAcceptable has to accept it first.
gIpImage* quillonImageCopy(const quillonImage* img) {
  return generateImage(img->buffer, img->layout.width, img->layout.height);
}

// Counts how often two grey levels lie three pixels apart along one direction. Each pair is looked
// up from both ends, which makes m symmetric: pixels of 200 and 40 (levels 6 and 1) add one to
// m[6][1] and one to m[1][6].
bool GainCooccurrence(const gIpImage* bWavelet, int32_t angleDirection, int32_t m[8][8]) {
  memset(m, 0, sizeof(int32_t) * 64);
  if (!is8(bWavelet)) return true;
  const int32_t cols = bWavelet->cols > 0 ? bWavelet->cols : 0, rows = bWavelet->rows > 0 ? bWavelet->rows : 0;
  const size_t n = size_t(cols) * rows;
  // At least one byte is requested, so a null result can only mean that memory ran out, even for
  // an empty image.
  auto* lv = static_cast<uint8_t*>(GR_MALLOC(n ? n : 1));
  if (!lv) return false;
  for (size_t i = 0; i < n; ++i) lv[i] = bWavelet->data[i] >> 5;
  int32_t dr[2] = {0, 0}, dc[2] = {0, 0};
  bool counts = true;
  switch (angleDirection) {
    case 0: dc[0] = 3, dc[1] = -3; break;
    case 1: dr[0] = 3, dr[1] = -3; break;
    case 2: dr[0] = -3, dc[0] = 3, dr[1] = 3, dc[1] = -3; break;
    case 3: dr[0] = 3, dc[0] = 3, dr[1] = -3, dc[1] = -3; break;
    // An unknown direction leaves m at zero and still returns true; GainGM then reports a feature
    // of 0.
    default: counts = false;
  }
  if (counts)
    for (int32_t r = 0; r < rows; ++r)
      for (int32_t c = 0; c < cols; ++c)
        for (int k = 0; k < 2; ++k) {
          const int32_t qr = r + dr[k], qc = c + dc[k];
          // Neighbours outside the image are skipped, not clamped, so 96 x 96 pixels give 96 x 93
          // x 2 = 17856 counts in direction 0.
          if (qr < 0 || qr >= rows || qc < 0 || qc >= cols) continue;
          ++m[lv[size_t(r) * cols + c]][lv[size_t(qr) * cols + qc]];
        }
  GR_FREE(lv);
  return true;
}

// Turns the co-occurrence counts into an energy and a weight in units of 1/65536. *wFlag is added
// to, not set, so the caller must start it at 0. Counts gathered at one level on the diagonal
// stand for flat areas and are taken out of the energy.
bool GainGM(const gIpImage* bWavelet, int32_t angleDirection, int32_t* featureVector, int32_t* wFlag) {
  if (!is8(bWavelet) || !featureVector || !wFlag) return true;
  int32_t m[8][8];
  if (!GainCooccurrence(bWavelet, angleDirection, m)) return false;
  int64_t N = 0, E = 0;
  for (auto& row : m)
    for (int32_t v : row) N += v, E += int64_t(v) * v;
  if (N == 0) {
    *featureVector = 0;
    return true;
  }
  const int64_t g00 = m[0][0], g77 = m[7][7];
  // M1 and M2 become the largest and second largest diagonal counts; on a new maximum the old one
  // moves down to M2 first.
  int64_t M1 = g00, M2 = 0;
  for (int k = 1; k < 8; ++k) {
    const int64_t d = m[k][k];
    if (d > M1) M2 = M1, M1 = d;
    else if (d > M2) M2 = d;
  }
  // More flat white than flat black raises the weight, if white holds over a thirtieth of the
  // counts: g77 = 5000, g00 = 1000 and N = 17856 add 14681, about 0.22.
  if (g77 > g00 && N < 30 * g77) *wFlag = add32(*wFlag, int32_t(int64_t(mul32(int32_t(g77 - g00), 65536)) / N));
  // At most one of these three cases applies: white dominates, black dominates, or a middle level
  // outweighs both ends. If none does, E stays whole.
  if (M1 == g77 && g77 > 2 * g00) {
    E -= g77 * g77;
  } else if (M1 == g00 && g00 > 2 * g77) {
    E -= g00 * g00;
    if (E < 0) E = 0;
    *wFlag = sub32(*wFlag, int32_t(int64_t(mul32(int32_t(g00), 65536)) / N));
  } else if (3 * g00 < 2 * M1 && 3 * g77 < 2 * M1) {
    // Here the peak lies between the ends, so the two largest diagonal counts are removed together
    // and their share is taken off the weight.
    E = E - M1 * M1 - M2 * M2;
    *wFlag = sub32(*wFlag, int32_t(((M1 + M2) * 65536) / N));
  }
  *featureVector = int32_t(uint32_t(uint64_t(E >> 8)));
  return true;
}

// Sums gradient magnitudes into nine orientation bins for one cell. pix_i and RW are the first row
// and the number of rows, pix_j and RH those of the columns.
void Histogram(gIpImage* hist, const gIpImage* gradorient, const gIpImage* gradscal, int32_t pix_i,
               int32_t pix_j, int32_t RW, int32_t RH) {
  if (!hist || !hist->data || hist->dataSize < 9 * 4 || !gradorient || !gradscal) return;
  auto* h = reinterpret_cast<int32_t*>(hist->data);
  for (int k = 0; k < 9; ++k) h[k] = 0;
  const int32_t cols = gradorient->cols;
  const auto* o = reinterpret_cast<const int32_t*>(gradorient->data);
  const auto* s = reinterpret_cast<const int32_t*>(gradscal->data);
  for (int32_t r = pix_i; r < pix_i + RW; ++r)
    for (int32_t c = pix_j; c < pix_j + RH; ++c) {
      // The part of a cell that lies outside the image is skipped, so any cell position may be
      // passed.
      if (r < 0 || c < 0 || r >= gradorient->rows || c >= cols) continue;
      const size_t i = size_t(r) * cols + c;
      // Both bin limits are inclusive, so an orientation on a shared limit counts twice: 2859 ends
      // bin 0 and starts bin 1.
      for (int k = 0; k < 9; ++k)
        if (o[i] >= (k * 25736) / 9 && o[i] <= ((k + 1) * 25736) / 9) h[k] = add32(h[k], s[i]);
    }
  // Normalised in 32-bit arithmetic, as the thresholds were set with it.
  uint32_t sq = 0;
  for (int k = 0; k < 9; ++k) sq += uint32_t(h[k]) * uint32_t(h[k]);
  const int32_t norm = int32_t(bitVeri(sq));
  // The + 1 keeps the divisor from zero when norm is 0, as for a cell without gradients.
  for (int k = 0; k < 9; ++k) h[k] = div32(mul32(h[k], 65536), norm + 1);
}

// Measures how strongly the ridges of each cell share a few directions. False means a failed
// allocation or filter, with *out left at 0.
bool GradientChecked(const gIpImage* src1, int32_t* out) {
  *out = 0;
  if (!is8(src1) || pixels(src1) == 0) return true;
  const int32_t cols = src1->cols, rows = src1->rows;
  gIpImage* g16 = mallocMatData(cols, rows, 2);
  gIpImage* P = mallocMatData(cols, rows, 1);
  gIpImage* gy = mallocMatData(cols, rows, 4);  // gy, then the orientation
  gIpImage* sc = mallocMatData(cols, rows, 4);
  gIpImage* hist = mallocMatData(1, 9, 4);
  bool ok = g16 && P && gy && sc && hist;
  if (ok) {
    imToGray(src1, g16);
    ok = quillonFI(g16, g16, nullptr);
  }
  if (ok) {
    imToChar(g16, P);
    auto p = [&](int32_t r, int32_t c) { return int32_t(P->data[size_t(r) * cols + c]); };
    auto* y = reinterpret_cast<int32_t*>(gy->data);
    auto* s = reinterpret_cast<int32_t*>(sc->data);
    for (int32_t r = 0; r < rows; ++r)
      for (int32_t c = 0; c < cols; ++c) {
        const size_t i = size_t(r) * cols + c;
        int32_t dx = 0, dy = 0;
        // Inner pixels use the difference of both neighbours, not halved; edge columns use the one
        // neighbour they have. A single column has no slope, and the test keeps p from reading
        // past it.
        if (cols > 1) dx = c == 0 ? p(r, 1) - p(r, 0) : c == cols - 1 ? p(r, c) - p(r, c - 1) : p(r, c + 1) - p(r, c - 1);
        // Row above minus row below, so dy grows upwards although rows count downwards.
        if (rows > 1) dy = r == 0 ? p(0, c) - p(1, c) : r == rows - 1 ? p(r - 1, c) - p(r, c) : p(r - 1, c) - p(r + 1, c);
        // The magnitude keeps its low 8 bits, as the thresholds were set with it.
        s[i] = int32_t(bitVeri(uint32_t(dx * dx + dy * dy)) & 0xFF);
        int32_t a = CorAtan2(&dy, &dx);
        // 25736 is a full turn here; adding it moves negative angles into the range that the bins
        // of Histogram cover.
        if (a < 0) a += 25736;
        y[i] = a;
      }
    // Division truncates, so rows or columns beyond a multiple of four belong to no cell: 98 rows
    // give cells of 24 and leave out the last two.
    const int32_t bh = rows / 4, bw = cols / 4;
    // Sums over the sixteen cells; the final shift by 4 makes the result their mean.
    int64_t sum = 0;
    auto* h = reinterpret_cast<int32_t*>(hist->data);
    for (int32_t bi = 0; bi < 4; ++bi)
      for (int32_t bj = 0; bj < 4; ++bj) {
        Histogram(hist, gy, sc, bi * bh, bj * bw, bh, bw);
        for (int i = 0; i < 3; ++i) {  // selection sort, largest first; three suffice
          int best = i;
          for (int j = i + 1; j < 9; ++j)
            if (h[j] > h[best]) best = j;
          const int32_t t = h[i];
          h[i] = h[best];
          h[best] = t;
          // Squaring a value scaled by 65536 and shifting by 16 keeps that scale; the square needs
          // 64 bits.
          sum += (int64_t(h[i]) * h[i]) >> 16;
        }
      }
    *out = int32_t(uint32_t(uint64_t(sum >> 4)));
  }
  freeMatData(g16);
  freeMatData(P);
  freeMatData(gy);
  freeMatData(sc);
  freeMatData(hist);
  return ok;
}

int32_t Gradient(const gIpImage* src1) {
  int32_t v = 0;
  // The success flag is dropped, so a failure reads as 0, like an image without gradients.
  GradientChecked(src1, &v);
  return v;
}

// Measures how much the column means jump across the textured area, which shows up vertical
// stripes. Unusable arguments give 0 and true; only memory gives false. Rows are read col bytes
// apart, so col should be the image's own width.
bool GainImageNoiseEnergyChecked(const gIpImage* imdata, int32_t col, int32_t row, int32_t* out) {
  *out = 0;
  if (!is8(imdata) || col <= 0 || row <= 0 || int64_t(col) * row > pixels(imdata)) return true;
  // A margin of 11 pixels on each side gives the 10 x 10 windows room beyond the image; 96 columns
  // become 118.
  const int32_t W = col + 22, H = row + 22;
  gIpImage* p[4] = {mallocMatData(W, H, 1), mallocMatData(W, H, 1), mallocMatData(W, H, 1), mallocMatData(W, H, 1)};
  auto* mask = static_cast<uint8_t*>(GR_MALLOC(size_t(col) * row));
  auto* mean = static_cast<int64_t*>(GR_MALLOC(size_t(col) * sizeof(int64_t)));
  const bool ok = p[0] && p[1] && p[2] && p[3] && mask && mean;
  if (ok) {
    const uint8_t* d = imdata->data;
    memset(p[0]->data, 0, size_t(W) * H);
    int64_t sum = 0, count = 0;
    for (int32_t r = 0; r < row; ++r)
      for (int32_t c = 0; c < col; ++c) {
        const uint8_t v = d[size_t(r) * col + c];
        // Only middle greys start the mask; values up to 40 and from 210 are treated as background
        // or saturation.
        if (v >= 41 && v <= 209) {
          p[0]->data[size_t(r + 11) * W + c + 11] = 255;
          sum += v;
          ++count;
        }
      }
    // Dilation and the first erosion fill gaps between ridges; the second erosion pulls the mask
    // in from its rim. Each pass writes to another plane, so none reads its own output.
    quillonImagDilate(p[0], p[3], 10, 10);
    ErodeImage(p[3], p[1], 10, 10);
    ErodeImage(p[1], p[2], 10, 10);
    for (int32_t r = 0; r < row; ++r)
      for (int32_t c = 0; c < col; ++c) mask[size_t(r) * col + c] = p[2]->data[size_t(r + 11) * W + c + 11];
    // The + 1 avoids a division by zero when no pixel qualified.
    const int64_t avg = sum / (count + 1);
    auto has = [&](int32_t c) {
      for (int32_t r = 0; r < row; ++r)
        if (mask[size_t(r) * col + c]) return true;
      return false;
    };
    // right stays -1 when no masked column is found from column 1 on, and *out then stays 0.
    int32_t left = 0, right = -1;
    for (int32_t c = 0; c < col; ++c)
      if (has(c)) {
        left = c;
        break;
      }
    for (int32_t c = col - 1; c >= 1; --c)
      if (has(c)) {
        right = c;
        break;
      }
    if (right >= 0) {
      for (int32_t c = 0; c < col; ++c) {
        int64_t s = 0;
        for (int32_t r = 0; r < row; ++r) {
          const size_t i = size_t(r) * col + c;
          // Pixels outside the mask count as the average level, so the mask's outline adds little
          // to the jumps between columns.
          s += mask[i] ? d[i] : avg;
        }
        mean[c] = s / row;
      }
      int64_t eng = 0;
      // The sum is then scaled to the full width: a mask over columns 10 to 57 of 96 spans 48
      // columns, so its jumps count double.
      for (int32_t i = left; i <= right - 2; ++i) eng += llabs(mean[i + 1] - mean[i]);
      *out = int32_t((int64_t(col) * eng) / (right + 1 - left));
    }
  }
  for (auto* m : p) freeMatData(m);
  GR_FREE(mask);
  GR_FREE(mean);
  return ok;
}

int32_t GainImageNoiseEnergy(const gIpImage* imdata, int32_t col, int32_t row) {
  int32_t v = 0;
  GainImageNoiseEnergyChecked(imdata, col, row, &v);
  return v;
}

int32_t quillonRatioFactor(int32_t ratio) {
  if (ratio <= 19999) return 65536;
  // Falls in a straight line from 65536 at 20000 to 0 at 30000; 25000 gives 32768. It meets the
  // constant parts at both ends without a step.
  if (ratio <= 30000) return int32_t((int64_t(30000) - ratio) * 65536 / 10000);
  return 0;
}

// 140 is the full mark: 70 gives 50, 100 gives 71, and anything larger stays at 100.
int32_t quillonQualityPercent(int32_t t) { return t > 140 ? 100 : (100 * t) / 140; }

bool quillonNeedsNoiseEstimate(int32_t amp) { return amp > 16100; }

// Multiplies texture, gradient, amplitude and noise measures, each scaled so that 65536 is one,
// into one percentage. False means that one of the steps failed, and the outputs may then be
// partly written. The area is first stored as the raw fraction S and turned into a percentage at
// the exits.
bool GainQualityTotal(const gIpImage* gray, int32_t* imgQuality, int32_t* valid_area_ratio) {
  if (!is8(gray) || !imgQuality || !valid_area_ratio) return true;
  *valid_area_ratio = 0;
  if (pixels(gray) == 0) {
    *imgQuality = 0;
    return true;
  }
  int32_t S = 0, grad = 0;
  if (!quillonfingerprintSegChecked(gray, &S)) return false;
  *valid_area_ratio = S;
  if (!GradientChecked(gray, &grad)) return false;
  int32_t fvH = 0, fvV = 0, fvD = 0, wH = 0, wV = 0, wD = 0;
  if (!GainGM(gray, 0, &fvH, &wH) || !GainGM(gray, 1, &fvV, &wV) || !GainGM(gray, 3, &fvD, &wD)) return false;
  int32_t w;
  // The strongest weight is taken only if all three directions agree in sign; otherwise the
  // average. 100, 300 and 200 give 300, but 100, -30 and 200 give 90.
  const int32_t avg3 = (wV + wD + wH) / 3;
  if (wH > 0) {
    w = (wV > 0 && wD > 0) ? (wH > wV ? (wH > wD ? wH : wD) : (wV > wD ? wV : wD)) : avg3;
  } else if (wH == 0) {
    w = avg3;
  } else {
    w = (wV < 0 && wD < 0) ? (wH < wV ? (wH < wD ? wH : wD) : (wV < wD ? wV : wD)) : avg3;
  }
  const int32_t fv = int32_t(bitVeri(uint32_t(div32(add32(add32(fvH, fvV), fvD), 3))));
  int32_t ratio = 0, amp = 0, total = 0;
  if (!Amplitude(gray, &ratio, &amp, &total)) return false;
  const int32_t ratioFactor = quillonRatioFactor(ratio);
  int32_t engFactor = 65536;
  if (quillonNeedsNoiseEstimate(amp)) {
    // The noise measure only compares columns, so a transposed copy lets the second call measure
    // the rows. Width and height are swapped here and in the call.
    gIpImage* tr = mallocMatData(gray->rows, gray->cols, 1);
    if (!tr) return false;
    for (int32_t i = 0; i < gray->cols; ++i)
      for (int32_t j = 0; j < gray->rows; ++j)
        tr->data[size_t(i) * gray->rows + j] = gray->data[size_t(j) * gray->cols + i];
    int32_t n1 = 0, n2 = 0;
    const bool ok = GainImageNoiseEnergyChecked(gray, gray->cols, gray->rows, &n1) &&
                    GainImageNoiseEnergyChecked(tr, gray->rows, gray->cols, &n2);
    freeMatData(tr);
    if (!ok) return false;
    const int32_t noise = add32(n1, n2);
    // Noise of 5100 halves the score, and 10200 or more brings it to 0.
    engFactor = ((10200 - (noise < 10200 ? noise : 10200)) * 65536) / 10200;
  }
  int32_t s = add32(w, S);
  if (s > 65536) s = 65536;
  // A negative weight can outweigh the area; the quality is then 0 but the area is still reported.
  if (s < 0) {
    *valid_area_ratio = (100 * S) >> 16;
    *imgQuality = 0;
    return true;
  }
  // Each product is shifted back before the next, so the running value keeps its scale. grad is
  // applied twice and so counts squared: at 32768 it takes 400 to 200 and then to 100.
  int32_t t = mul32(fv, s) >> 16;
  t = mul32(grad, t) >> 16;
  t = mul32(grad, t) >> 16;
  t = mul32(ratioFactor, t) >> 16;
  t = mul32(engFactor, t) >> 16;
  *imgQuality = quillonQualityPercent(t);
  *valid_area_ratio = (100 * S) >> 16;
  return true;
}

bool GainValidArea(const gIpImage* gray, int32_t* valid_area_ratio) {
  if (!is8(gray) || !valid_area_ratio) return true;
  const int64_t n = pixels(gray);
  int64_t count = 0, sum = 0;
  for (int64_t i = 0; i < n; ++i)
    if (gray->data[i] >= 11) ++count, sum += gray->data[i];
  if (count == 0 || (sum / count) / 3 == 0) {
    *valid_area_ratio = 0;
    return true;
  }
  const int64_t thre = (sum / count) / 3;
  auto* plane = static_cast<uint32_t*>(GR_MALLOC(size_t(n) * sizeof(uint32_t)));
  if (!plane) return false;
  // Pixels below a third of the mean become 255, which puts them on the uncovered side of the
  // count below. With a mean of 60 the threshold is 20: 15 turns into 255 and 40 stays.
  for (int64_t i = 0; i < n; ++i) plane[i] = thre > gray->data[i] ? 255u : gray->data[i];
  const bool ok = segfilter(plane, gray->rows, gray->cols);
  if (ok) {
    int64_t low = 0;
    // Counted after segfilter has worked on the plane; 6912 low pixels of 9216 give 75 percent.
    for (int64_t i = 0; i < n; ++i) low += plane[i] <= 100;
    *valid_area_ratio = int32_t((100 * low) / n);
  }
  GR_FREE(plane);
  return ok;
}

// Two passes: the variance needs the finished mean. It divides by n, not n - 1. An empty image
// leaves both outputs unwritten.
void GainMeanVar(const gIpImage* gray, float* fImgMeanVal, float* fImgVar) {
  if (!is8(gray) || !fImgMeanVal || !fImgVar) return;
  const int64_t n = pixels(gray);
  if (n == 0) return;
  float sum = 0.0f;
  // For 96 x 96 pixels the sum is at most 2350080, below 2^24, so the float adds whole numbers
  // without rounding.
  for (int64_t i = 0; i < n; ++i) sum = sum + float(gray->data[i]);
  const float mean = sum / float(n);
  float var = 0.0f;
  for (int64_t i = 0; i < n; ++i) {
    const float d = float(gray->data[i]) - mean;
    var = var + d * d;
  }
  *fImgMeanVal = mean;
  *fImgVar = var / float(n);
}

GR_UNUSUAL_U quillonQualityGate(int32_t q, int32_t v) {
  // Coverage is tested first, so an image failing both is reported as GR_LOW_COVER. Passing takes
  // at least 21 for v and 16 for q.
  if (v <= 20) return GR_LOW_COVER;
  if (q <= 15) return GR_LOW_QUALITY;
  return GR_SUCCESS;
}


GR_UNUSUAL_U GainQua(const quillonImage* img, const uint8_t* pdiffImg, int32_t* nQua, int32_t* nValidArea) {
  if (!nQua || !nValidArea) return GR_BAD_PARAM;
  if (!pdiffImg || !quillonImageAcceptable(img)) {
    *nQua = 0;
    return GR_BAD_PARAM;
  }
  gIpImage* copy = quillonImageCopy(img);
  gIpImage* diff = generateImage(pdiffImg, img->layout.width, img->layout.height);
  int32_t q = 0, v = 0;
  // Both calls write v, and the second must come last: the area returned is that of the difference
  // image, while q comes from the image itself.
  const bool ok = copy && diff && GainQualityTotal(copy, &q, &v) && GainValidArea(diff, &v);
  freeMatData(copy);
  freeMatData(diff);
  if (!ok) {
    *nQua = 0;
    *nValidArea = 0;
    return GR_NO_MEMORY;
  }
  *nQua = q;
  *nValidArea = v;
  return quillonQualityGate(q, v);
}

GR_UNUSUAL_U GainQua_LoadPreImage(const quillonImage* img, int32_t* nQua, int32_t* nValidArea) {
  if (!nQua || !nValidArea) return GR_BAD_PARAM;
  if (!quillonImageAcceptable(img)) {
    *nQua = 0;
    return GR_BAD_PARAM;
  }
  gIpImage* copy = quillonImageCopy(img);
  int32_t q = 0, v = 0;
  // Without a difference image, v is the segmentation's own area from GainQualityTotal, so the
  // gate compares a differently measured value than in GainQua.
  const bool ok = copy && GainQualityTotal(copy, &q, &v);
  freeMatData(copy);
  if (!ok) {
    *nQua = 0;
    *nValidArea = 0;
    return GR_NO_MEMORY;
  }
  *nQua = q;
  *nValidArea = v;
  return quillonQualityGate(q, v);
}

GR_UNUSUAL_U GainValidAreage(const int16_t* pbk_img, const uint16_t* pCurImg, int32_t* nValidArea,
                             int32_t nRow, int32_t nCol) {
  if (!pbk_img || !pCurImg || !nValidArea || nRow != kQuillonCaptureSide || nCol != kQuillonCaptureSide)
    return GR_BAD_PARAM;
  gIpImage* d = mallocMatData(nCol, nRow, 1);
  if (!d) return GR_NO_MEMORY;
  for (int32_t i = 0; i < nRow * nCol; ++i) {
    // The current pixel is reinterpreted as signed 16 bits to match the background; a value of
    // 32768 or more counts as negative.
    const int32_t diff = int32_t(pbk_img[i]) - int32_t(int16_t(pCurImg[i]));
    // The distance is reduced to the 8-bit scale that GainValidArea expects: 800 becomes 50.
    d[0].data[i] = uint8_t((diff < 0 ? -diff : diff) >> 4);
  }
  int32_t v = 0;
  const bool ok = GainValidArea(d, &v);
  freeMatData(d);
  // *nValidArea is written only on success, unlike in GainQua, which zeroes its outputs when
  // memory runs out.
  if (!ok) return GR_NO_MEMORY;
  *nValidArea = v;
  return GR_SUCCESS;
}
