// Finger presence and movement judgements (see fp_presence.h).
#include "fp_presence.h"

#include <cstring>

#include "fp_engine_state.h"
#include "fp_linear.h"
#include "fp_math.h"
#include "fp_memory.h"

namespace {

// A pixel counts as finger only above this value; 30 itself does not.
constexpr int kValidLevel = 30;
// Stored levels at or below this are ignored, and it is also the threshold used when no level
// qualifies.
constexpr uint32_t kFloorLevel = 512;

}  // namespace

// Cuts a template from the centre of the first image and looks for its best match in the second by
// squared normalised correlation. The distance of that match from the centre decides the result: 1
// for movement, 0 for none, and also 0 for bad arguments or a pool that cannot supply the planes.
uint32_t cv_detect_finger_move(const uint8_t* first, const uint8_t* second, int cols, int rows,
                               int32_t win, float max_shift) {
  // The centre window must lie inside both images.
  if (!first || !second || win < 1 || win > rows || win > cols) return 0;
  const int W = win;
  const int64_t n = static_cast<int64_t>(rows) * cols;
  // Plane sizes go to the pool as int. win is no larger than either side, so the W * W template
  // fits whenever a plane does.
  if (n * 4 > 0x7FFFFFFF) return 0;
  const int plane = static_cast<int>(n * 4);
  auto* P = static_cast<float*>(finger_malloc(plane, 0));
  auto* Q = static_cast<float*>(finger_malloc(plane, 0));
  auto* M = static_cast<float*>(finger_malloc(plane, 0));
  auto* M2 = static_cast<float*>(finger_malloc(plane, 0));
  auto* X = static_cast<float*>(finger_malloc(plane, 0));
  auto* T = static_cast<float*>(finger_malloc(W * W * 4, 0));
  uint32_t result = 0;
  if (P && Q && M && M2 && X && T) {
    // Positions where both images show finger.
    for (int64_t i = 0; i < n; ++i) {
      const bool valid = first[i] > kValidLevel && second[i] > kValidLevel;
      // Pixels that lack finger in either image become 0 here and in the template below, so both
      // sides of the correlation are masked by the same rule.
      P[i] = valid ? static_cast<float>(second[i]) : 0.0f;
      Q[i] = P[i] * P[i];
    }
    // Zero-mean template from the centre of the first image.
    const int r0 = (rows - W) >> 1, c0 = (cols - W) >> 1;
    float sum = 0.0f;
    for (int y = 0; y < W; ++y) {
      for (int x = 0; x < W; ++x) {
        const int64_t i = static_cast<int64_t>(r0 + y) * cols + (c0 + x);
        const bool valid = first[i] > kValidLevel && second[i] > kValidLevel;
        T[y * W + x] = valid ? static_cast<float>(first[i]) : 0.0f;
        if (valid) sum += T[y * W + x];
      }
    }
    // Divides by the full window area, so masked zeros take part in the mean and the template
    // really sums to zero.
    const float mean = sum / static_cast<float>(W * W);
    float E = 0.0f;
    for (int i = 0; i < W * W; ++i) {
      T[i] -= mean;
      E += T[i] * T[i];
    }
    // These three planes supply the score: M and M2 give the local variance as M2 - M * M, and X
    // holds the response to the template.
    boxfilter_32fc1(P, rows, cols, M, W);
    boxfilter_32fc1(Q, rows, cols, M2, W);
    filter_2d(P, rows, cols, X, T, W, W);

    const int h = W >> 1;
    float best = -1000000.0f;
    int by = 0, bx = 0;
    const double w2 = static_cast<double>(W) * W;
    // Keeps W / 2 pixels away from the borders, so the window around a candidate does not run past
    // the image.
    for (int y = h; y < rows - h; ++y) {
      for (int x = h; x < cols - h; ++x) {
        const int64_t i = static_cast<int64_t>(y) * cols + x;
        const double xv = X[i];
        const double m = M[i];
        // Local variance times template energy times window area; the small constant avoids
        // dividing by zero on flat areas.
        const double den = (static_cast<double>(M2[i]) - m * m) * static_cast<double>(E) * w2 + 0.000001;
        const auto score = static_cast<float>(xv * xv / den);
        if (score > best) {
          best = score;
          by = y;
          bx = x;
        }
      }
    }
    const double dy = by - (rows >> 1), dx = bx - (cols >> 1);
    const auto d = static_cast<float>(dy * dy + dx * dx + 0.000001);
    // The score is squared, so 0.5 stands for a correlation of about 0.71. A confident match
    // within max_shift means no movement. Otherwise the squared distance decides: an offset of (4,
    // 2) gives 20 and reports movement, (4, 1) gives 17 and does not.
    if (d < max_shift * max_shift && best > 0.5f)
      result = 0;
    else
      result = d >= 20.0f ? 1 : 0;
  }
  finger_free(T);
  finger_free(X);
  finger_free(M2);
  finger_free(M);
  finger_free(Q);
  finger_free(P);
  return result;
}

// Averages the qualifying levels of each slot, takes the lowest average and places the threshold a
// fraction `ratio` of the way from 512 up to it. A ratio outside 0.4 .. 0.8 is replaced by 0.7.
uint32_t cv_get_finger_threshold(int32_t mode, int32_t level, float ratio, int32_t* threshold_out) {
  if (static_cast<double>(ratio) > 0.8 || static_cast<double>(ratio) < 0.4) ratio = 0.7f;
  uint64_t total = 0;
  uint32_t lowest = 1023;
  if (fingermaters) {
    for (int s = 0; s < FP_SLOT_COUNT; ++s) {
      uint64_t c = 0, sum = 0;
      for (int k = 0; k < FP_SLOT_LEVELS; ++k) {
        const uint32_t v = fingermaters->levels[s][k];
        if (v > kFloorLevel) {
          ++c;
          sum += v;
        }
      }
      total += c;
      // A slot without qualifying levels is skipped, which also avoids a division by zero.
      if (c > 0) {
        const auto m = static_cast<uint32_t>(sum / c);
        if (m <= lowest) lowest = m;
      }
    }
  }
  int32_t threshold = static_cast<int32_t>(kFloorLevel);
  if (mode != 0 && total != 0) {
    // With a lowest average of 800 and ratio 0.7 this is 512 + 288 * 0.7 = 713.6, cut to 713.
    const float t = 512.0f + static_cast<float>(static_cast<int32_t>(lowest) - 512) * ratio;
    threshold = fp_trunc_sat<int32_t>(t);
  }
  if (threshold_out) *threshold_out = threshold;
  // The shared state is updated in every mode, so it also records the plain 512 threshold.
  if (fingermaters) {
    fingermaters->threshold = threshold;
    fingermaters->current_level = static_cast<uint32_t>(level);
  }
  return 1;
}

// Finds the brightness that the top 5 % of pixels reach and reports finger when it lies above the
// current threshold. The call also stores that level and threshold in the shared state.
uint32_t cv_get_finger_state_from_rawdata(int32_t mode, const uint16_t* frame, int32_t npix,
                                          float ratio, int32_t* state_out) {
  uint32_t hist[1024] = {};
  for (int32_t i = 0; frame && i < npix; ++i) {
    // A value past the 10-bit range counts in the top bin.
    const uint16_t v = frame[i] > 1023 ? 1023 : frame[i];
    ++hist[v];
  }
  // 1000 pixels need 50. Below 20 pixels the need is 0, so the scan stops at once with level 1023.
  const int64_t need = npix > 0 ? npix / 20 : 0;
  int64_t acc = 0;
  int level = -1;
  for (int b = 1023; b >= 0; --b) {
    acc += hist[b];
    if (acc >= need) {
      level = b;
      break;
    }
  }
  int32_t threshold = 0;
  int32_t state = 0;
  // Reached when the frame is null yet npix asks for at least one pixel in the count; 512 then
  // stands in as the level.
  if (level < 0) {
    cv_get_finger_threshold(mode, 512, ratio, &threshold);
    state = threshold < 512 ? 1 : 0;
  } else {
    cv_get_finger_threshold(mode, level, ratio, &threshold);
    // The level must exceed the threshold: with 713, a level of 714 is finger and 713 is not.
    state = threshold < level ? 1 : 0;
  }
  if (state_out) *state_out = state;
  return 1;
}

// Returns 1 even when nothing was copied, so the result does not show whether out was filled. out
// must have room for a whole fpFingerMaters.
uint32_t get_finger_value(void* out) {
  if (out && fingermaters) std::memcpy(out, fingermaters, sizeof(fpFingerMaters));
  return 1;
}
