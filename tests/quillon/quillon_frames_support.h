// Frames of the second sensor for the preprocessing and finger tests: the
// sensor's frame model over windows of real prints, and a calibration record
// (large, so held statically by the fixtures).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "quillon_calib_record.h"
#include "quillon_preprocess.h"
#include "quillon_presence.h"
#include "sensorhost/frame_model.h"
#include "test_data.h"

namespace qtest {

// The host's chip information: inverted polarity only.
constexpr int32_t kHostChip = kChipIsFloating;

inline std::vector<uint8_t> PrintWindow(const char* file = "fvc2002/DB3_B/108_2.pgm", int top = 140, int left = 140) {
  return fp_test::load_window(file, top, left, 96, 96);
}

// A zeroed record on the heap with the module statics reset.
inline std::unique_ptr<calibrationPara> FreshRecord() {
  quillonResetPreProcessState();
  quillonResetPresenceState();
  auto rec = std::make_unique<calibrationPara>();
  std::memset(rec.get(), 0, sizeof(calibrationPara));
  return rec;
}

// Calibrates rec on the model's empty frame with calibration kind `kind`.
inline void Calibrate(calibrationPara* rec, const sensorhost::FrameModel& m, int32_t kind = 0) {
  auto bg = m.background();
  int32_t t = kind;
  ASSERT_EQ(preProcess(bg.data(), kFrameBytes, rec, kHostChip, &t, 700), GR_SUCCESS);
  ASSERT_EQ(t, 1);
}

// Runs one normal frame through preProcess.
inline void Process(calibrationPara* rec, std::vector<uint16_t> frame) {
  int32_t t = 1;
  ASSERT_EQ(preProcess(frame.data(), kFrameBytes, rec, kHostChip, &t, 700), GR_SUCCESS);
  ASSERT_EQ(t, 1);
}

}  // namespace qtest
