// Finger presence and cross-strip tests of the second sensor: the Fourier
// energy of the reduced frame and its mean level against the background.
#pragma once

#include <stdint.h>

#include "quillon_calib_record.h"
#include "quillon_result.h"

// Quadrant energies (>= 2 above nAmpThre: a finger) of the reduced frame;
// a calibration calType (0, 3, -1) stores them as the background.  129 for a
// missing record or frame or when memory runs out.
GR_MOVE_FLAG FFT_ENERGY(calibrationPara* caliPara, const uint16_t* buffer, int32_t calType, int32_t nAmpThre);
// The whole reduced frame's energy (11 or more above the background: a finger).
GR_MOVE_FLAG FFT_ENERGY_UC(calibrationPara* caliPara, const uint16_t* buffer, int32_t calType);
// Finger tests; each border-fills the caller's frame and may recalibrate the
// background from it.  129 for missing arguments or when memory runs out.
GR_MOVE_FLAG isFingerDown(uint16_t* buffer, calibrationPara* caliPara, int32_t calType,
                          int32_t CALI_NOTFINGERDOWNFRAMESTHRE);
GR_MOVE_FLAG isFingerUp(uint16_t* buffer, calibrationPara* caliPara, int32_t calType);
GR_MOVE_FLAG isCaliFingerDown(uint16_t* buffer, calibrationPara* caliPara, int32_t calType);
// Rows brighter than the baseline (1 to 19 of them: a cross strip, marked with
// their bands in nisEvRow).
bool isCrossStrip(const uint16_t* buffer, uint8_t* nisEvRow, const calibrationPara* caliPara);
// 0 no cross strip or repaired (the caller's frame rewritten), 128 a cross
// strip, 138 after nConFrms frames of one strip, 133 missing arguments, 134
// when memory runs out.
GR_UNUSUAL_U isHandleCrossStrip(uint16_t* buffer, calibrationPara* caliPara, int32_t nConFrms);

// The energies of one frame, for preprocessing's background.
struct FingerEnergies {
  bool mostlyZero = false;  // at least 51 % zero pixels: nothing measured
  int32_t quadrant[4] = {0, 0, 0, 0};
  int32_t whole = 0;
};
bool measureFingerEnergies(const uint16_t* frame, FingerEnergies* out, bool quadrants, bool whole);

// Counters of the tests (for tests and diagnostics).
int32_t presenceNotFingerDownFrames();
int32_t presenceNotFingerUpFrames();
int32_t presenceCrossStripCount();
// Tests: back to the state at start.
void quillonResetPresenceState();
