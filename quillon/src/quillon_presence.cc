// Finger presence and cross-strip tests (see quillon_presence.h).
#include "quillon_presence.h"

#include <string.h>

#include "quillon_fft.h"
#include "quillon_heap.h"
#include "quillon_matrix.h"
#include "quillon_preprocess.h"
#include "quillon_wrap.h"

namespace {

constexpr int N = kCaliPixels;

// isFingerDown raises this until it passes its thre argument. isFingerUp counts darker frames in
// the next counter and clears it again. Both live outside the calibration record, so changing the
// record does not restart them.
int32_t notFingerDownFrames = 0;  // never reset while the application lives
int32_t notFingerUpFrames = 0;
int32_t nCount = 0;               // frames spent on one cross strip
uint16_t bufferFirstFrame[N];     // first frame of a cross-strip sequence

bool isCalibrationKind(int32_t t) { return t == 0 || t == 3 || t == -1; }

// The mean is truncated and then divided by 16, so it is on the scale of the 8-bit images: a frame
// filled with 2600 gives 162. The limit of 160 used below is thus a raw level of 2560.
int32_t meanLevel(const uint16_t* f) {
  int64_t s = 0;
  for (int i = 0; i < N; ++i) s += f[i];
  return int32_t(s / 9216) >> 4;
}

// Recalibration from a finger-free frame with a kind of the test's own; the
// host's calType is not touched.  False when memory ran out.
bool relearn(uint16_t* frame, calibrationPara* rec, int32_t kind) {
  // kind is a local copy, so the 1 that preProcess writes back ends here. The callers have already
  // rejected null pointers and the length is exactly kFrameBytes, which leaves memory as the one
  // failure to test for.
  return preProcess(frame, kFrameBytes, rec, 1, &kind, 1000) != GR_NO_MEMORY;
}

}  // namespace

// *out is cleared first, so energies that were not asked for read 0. A false return means a plane
// could not be had or a step on it failed, never that there is no finger.
bool measureFingerEnergies(const uint16_t* frame, FingerEnergies* out, bool quadrants, bool whole) {
  *out = FingerEnergies{};
  int64_t zeros = 0;
  for (int i = 0; i < N; ++i) zeros += frame[i] == 0;
  // 4701 zero pixels of 9216 are the first count to pass (470100), 4700 are not (470000).
  if (100 * zeros > 470015) {
    out->mostlyZero = true;
    return true;
  }
  auto* g8 = static_cast<uint8_t*>(GR_MALLOC(N));
  gIpImage* z = mallocMatData(64, 64, 1);
  gIpImage* q = quadrants ? mallocMatData(32, 32, 1) : nullptr;
  // q is null by design when no quadrants are wanted, so it counts as a failure only when they
  // are.
  bool ok = g8 && z && (q || !quadrants);
  if (ok) {
    for (int i = 0; i < N; ++i) g8[i] = uint8_t(frame[i] >> 4);
    ok = zoomImg(g8, z->data, 96, 96);
  }
  for (int k = 0; ok && quadrants && k < 4; ++k) {
    // k runs top left, top right, bottom left, bottom right: k = 2 gives top 32 and left 0. The
    // background energies are stored in the same order, so both must change together.
    const int top = k >= 2 ? 32 : 0, left = k % 2 ? 32 : 0;
    for (int r = 0; r < 32; ++r) memcpy(q->data + r * 32, z->data + (top + r) * 64 + left, 32);
    ok = isFingerDownAmplitude_32(q, &out->quadrant[k]);
  }
  if (ok && whole) ok = isFingerDownAmplitude_64(z, &out->whole);
  GR_FREE(g8);
  freeMatData(z);
  freeMatData(q);
  return ok;
}

GR_MOVE_FLAG FFT_ENERGY(calibrationPara* rec, const uint16_t* buffer, int32_t calType, int32_t nAmpThre) {
  if (!rec || !buffer) return GR_MOVE_BAD_PARAM;
  FingerEnergies en;
  if (!measureFingerEnergies(buffer, &en, true, false)) return GR_MOVE_BAD_PARAM;
  // This returns before the record is touched, so the background energies and differences stay
  // those of an earlier frame.
  if (en.mostlyZero) return GR_NOT_FINGER;
  if (isCalibrationKind(calType)) {
    for (int k = 0; k < 4; ++k) rec->nBkFFTEnergy[k] = en.quadrant[k];
    return GR_NOT_FINGER;
  }
  int above = 0;
  for (int k = 0; k < 4; ++k) {
    // Wrapping, as on the target: a measure or a stored energy may lie
    // anywhere in the int32 range.
    rec->nBKFFTdiffEnergy[k] = qwrap::sub32(en.quadrant[k], rec->nBkFFTEnergy[k]);
    // The comparison is strict: with nAmpThre 40, differences of 41, 45, 40 and 3 count as two,
    // just enough for a finger.
    above += rec->nBKFFTdiffEnergy[k] > nAmpThre;
  }
  return above >= 2 ? GR_IS_FINGER : GR_NOT_FINGER;
}

GR_MOVE_FLAG FFT_ENERGY_UC(calibrationPara* rec, const uint16_t* buffer, int32_t calType) {
  if (!rec || !buffer) return GR_MOVE_BAD_PARAM;
  FingerEnergies en;
  if (!measureFingerEnergies(buffer, &en, false, true)) return GR_MOVE_BAD_PARAM;
  if (en.mostlyZero) return GR_NOT_FINGER;
  if (isCalibrationKind(calType)) {
    // Entry 4 belongs to the whole frame; entries 0 to 3 are the quadrants kept by FFT_ENERGY.
    rec->nBkFFTEnergy[4] = en.whole;
    return GR_NOT_FINGER;
  }
  rec->nBKFFTdiffEnergy[4] = qwrap::sub32(en.whole, rec->nBkFFTEnergy[4]);
  return rec->nBKFFTdiffEnergy[4] >= 11 ? GR_IS_FINGER : GR_NOT_FINGER;
}

GR_MOVE_FLAG isFingerDown(uint16_t* buffer, calibrationPara* rec, int32_t calType, int32_t thre) {
  if (!buffer || !rec) return GR_MOVE_BAD_PARAM;
  // The repair comes before every measure, so the mean and the energies see the same pixels.
  fillborder(buffer, 96, 96);
  const int32_t mean = meanLevel(buffer);
  // Once the flag is 1 the quadrants alone decide: nothing is relearned or counted here.
  if (rec->nConvergenceFlag == 1) return FFT_ENERGY(rec, buffer, calType, 40);
  const GR_MOVE_FLAG r = FFT_ENERGY(rec, buffer, calType, 40);
  // FFT_ENERGY_UC runs for the whole-frame entries it updates in the record; its finger verdict is
  // not used, only its failure.
  if (r == GR_MOVE_BAD_PARAM || FFT_ENERGY_UC(rec, buffer, calType) == GR_MOVE_BAD_PARAM) return GR_MOVE_BAD_PARAM;
  if (r == GR_IS_FINGER) return GR_IS_FINGER;
  // Level differences in 64 bits: a stored record may hold any base.
  if (mean <= 160 && int64_t(mean) - rec->nMeanBase > 10) {
    // The background brightened without a finger: learn it from this frame.
    return relearn(buffer, rec, 3) ? GR_NOT_FINGER : GR_MOVE_BAD_PARAM;
  }
  if (rec->nConvergenceFlag == 2) return GR_NOT_FINGER;
  if (notFingerDownFrames <= thre) {
    ++notFingerDownFrames;
    // With thre 3, the third quiet frame sets the flag to 2, and from then on the test above
    // returns before counting.
    if (notFingerDownFrames == thre) rec->nConvergenceFlag = 2;
  }
  return GR_NOT_FINGER;
}

GR_MOVE_FLAG isFingerUp(uint16_t* buffer, calibrationPara* rec, int32_t calType) {
  if (!buffer || !rec) return GR_MOVE_BAD_PARAM;
  fillborder(buffer, 96, 96);
  const int32_t mean = meanLevel(buffer);
  const GR_MOVE_FLAG r = FFT_ENERGY(rec, buffer, calType, 20);
  if (r != GR_NOT_FINGER) return r;  // a finger, or no memory
  if (FFT_ENERGY_UC(rec, buffer, calType) == GR_MOVE_BAD_PARAM) return GR_MOVE_BAD_PARAM;
  // This is the whole-frame difference as FFT_ENERGY_UC left it in the record, so that call must
  // come first.
  const int32_t d = rec->nBKFFTdiffEnergy[4];
  const bool matches = d >= -10 && d <= 10;
  if (rec->nConvergenceFlag != 1) {
    if (matches) {
      // A frame darker than the base by more than nMeanThre does not settle the record, even
      // though its energy matches.
      if (int64_t(rec->nMeanBase) - mean > rec->nMeanThre) return GR_NOT_FINGER;
      if (rec->nMeanBase < mean && !relearn(buffer, rec, 3)) return GR_MOVE_BAD_PARAM;
      // The flag becomes 1 only after a brighter frame has been relearned successfully; a failure
      // above leaves it as it was.
      rec->nConvergenceFlag = 1;
      return GR_NOT_FINGER;
    }
    if (mean <= 160 && rec->nMeanBase < mean && !relearn(buffer, rec, 3)) return GR_MOVE_BAD_PARAM;
    return GR_NOT_FINGER;
  }
  if (!matches) return GR_NOT_FINGER;
  const int64_t diff = int64_t(rec->nMeanBase) - mean;
  // Brighter frames relearn at once, darker ones only after repetition: with a base of 100, a mean
  // of 105 relearns now, while 90 must be seen until the counter reaches 15. Only a mean from 91
  // to 104 clears the counter.
  if (diff < -4) {
    if (!relearn(buffer, rec, 2)) return GR_MOVE_BAD_PARAM;
  } else if (diff > 9) {
    ++notFingerUpFrames;
    if (notFingerUpFrames >= 15 && !relearn(buffer, rec, 2)) return GR_MOVE_BAD_PARAM;
  } else {
    notFingerUpFrames = 0;
  }
  return GR_NOT_FINGER;
}

GR_MOVE_FLAG isCaliFingerDown(uint16_t* buffer, calibrationPara* rec, int32_t calType) {
  if (!buffer || !rec) return GR_MOVE_BAD_PARAM;
  // With the flag still 0 the answer is a finger, given before the frame is repaired or measured.
  if (rec->nConvergenceFlag == 0) return GR_IS_FINGER;
  fillborder(buffer, 96, 96);
  const int32_t mean = meanLevel(buffer);
  if (FFT_ENERGY_UC(rec, buffer, calType) == GR_MOVE_BAD_PARAM) return GR_MOVE_BAD_PARAM;
  const int64_t dm = int64_t(rec->nMeanBase) - mean, de = rec->nBKFFTdiffEnergy[4];
  // Either distance is enough, in either direction: the level by more than nMeanThre or the energy
  // by more than 10.
  return (dm < 0 ? -dm : dm) > rec->nMeanThre || (de < 0 ? -de : de) > 10 ? GR_IS_FINGER : GR_NOT_FINGER;
}

bool isCrossStrip(const uint16_t* buffer, uint8_t* nisEvRow, const calibrationPara* rec) {
  if (!buffer || !rec || !nisEvRow) return false;
  uint8_t marks[96];
  int n = 0;
  for (int r = 0; r < 96; ++r) {
    int64_t raw = 0, base = 0;
    for (int c = 0; c < 96; ++c) raw += buffer[r * 96 + c], base += rec->B[r * 96 + c];
    // Whole-row sums are compared, so a few bright pixels do not mark a row unless they outweigh
    // the rest of it.
    marks[r] = raw > base;
    n += marks[r];
  }
  // nisEvRow is written only past this point; a false return leaves the caller's marks alone.
  if (n == 0 || n > 19) return false;
  memcpy(nisEvRow, marks, 96);
  // Row r widens to rows r - 5 to r + 4, so r = 40 marks 35 to 44. The limits 5 and 90 keep the
  // band inside the 96 bytes; marked rows outside them stand alone. Reading marks instead of
  // nisEvRow stops a band from spreading from its own widened rows.
  for (int r = 5; r <= 90; ++r)
    if (marks[r]) memset(nisEvRow + r - 5, 1, 10);
  return true;
}

GR_UNUSUAL_U isHandleCrossStrip(uint16_t* buffer, calibrationPara* rec, int32_t nConFrms) {
  if (!buffer || !rec) return GR_BAD_PARAM;
  // With nConFrms 3, three frames of a strip return GR_FAILED and the fourth call gives up here,
  // without looking at its frame, and starts a new sequence.
  if (nCount >= nConFrms) {
    nCount = 0;
    return GR_CONTINUE_FAILED;
  }
  auto* copy = static_cast<uint16_t*>(GR_MALLOC(N * sizeof(uint16_t)));
  if (!copy) return GR_NO_MEMORY;
  // Saved before the test, while no sequence is running, so the frame that starts one is already
  // held when the next arrives.
  if (nCount == 0) memcpy(bufferFirstFrame, buffer, sizeof bufferFirstFrame);
  memcpy(copy, buffer, N * sizeof(uint16_t));
  uint8_t rows[96] = {0};
  GR_UNUSUAL_U result;
  if (!isCrossStrip(buffer, rows, rec)) {
    rec->nisHandleCrossStripFlag = 0;
    nCount = 0;
    result = GR_SUCCESS;
  } else if (nCount == 0) {
    nCount = 1;
    result = GR_FAILED;
  } else {
    // The strip's rows are taken from the first frame. If the strip has moved since, those rows
    // are free of it there and the patched copy passes the second test; if it has not, the copy
    // still shows it and the count goes on.
    for (int r = 0; r < 96; ++r)
      if (rows[r]) memcpy(copy + r * 96, bufferFirstFrame + r * 96, 96 * sizeof(uint16_t));
    uint8_t again[96] = {0};
    if (isCrossStrip(copy, again, rec)) {
      ++nCount;
      result = GR_FAILED;
    } else {
      rec->nisHandleCrossStripFlag = 1;
      // The caller's frame is rewritten only now, when the repair is proven; in the other outcomes
      // it keeps its pixels.
      memcpy(buffer, copy, N * sizeof(uint16_t));
      nCount = 0;
      result = GR_SUCCESS;
    }
  }
  GR_FREE(copy);
  return result;
}

int32_t presenceNotFingerDownFrames() { return notFingerDownFrames; }
int32_t presenceNotFingerUpFrames() { return notFingerUpFrames; }
int32_t presenceCrossStripCount() { return nCount; }

void quillonResetPresenceState() {
  notFingerDownFrames = 0;
  notFingerUpFrames = 0;
  nCount = 0;
  memset(bufferFirstFrame, 0, sizeof bufferFirstFrame);
}
