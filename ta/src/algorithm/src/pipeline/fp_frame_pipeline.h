// The frame pipeline: one capture's raw frames, as the driver read them
// (scrambled, and packed for the 5741), become the calibrated 8-bit image at
// sensor size and the capture's feature record with quality and area.
//
// It descrambles and unpacks each frame, clears out-of-range pixels,
// averages the frames, repairs the border for some chips, median-filters the
// bad points, segments the finger, optionally removes row offsets, records
// the capture in the self-calibration history, calibrates by the AGC gains
// and k values and quantises to 8 bits, resamples to the algorithm's size,
// extracts the features and scores the quality.
#ifndef FP_PIPELINE_FP_FRAME_PIPELINE_H
#define FP_PIPELINE_FP_FRAME_PIPELINE_H

#include <cstdint>

#include "fp_feature.h"

// The capture input record the framework's algorithm adapter fills; the
// pipeline only reads it.
struct cv_inputdata_t {
  uint16_t* frames;          // frame_count slots of cols x rows 16-bit words, scrambled
  uint32_t cols;             // pixels per row (sensor width)
  uint32_t rows;             // rows (sensor height)
  int32_t frame_count;       // frames to average, at least 1
  uint16_t module_id;        // sensor module id
  uint8_t row_calibration;   // 1: subtract each row's mean after segmentation
  uint8_t self_calibration;  // 1: k values fitted from the capture history
  uint8_t resample;          // 1: resample to resample_rows x resample_cols
  uint32_t resample_rows;
  uint32_t resample_cols;
  uint32_t covertype;        // 0 coating, 1 lens
};

// AGC gain tables, indexed by an AGC setting (0 .. 7).
extern const float A1[8];
extern const float A2[8];
extern const float A3[8];
extern const float A4[8];
extern const float A1_5731[8];
extern const float A2_5731[8];
extern const float A1_5771[8];
extern const float A2_5771[8];

// The 11 x 11 history filter: a normalised smoothing kernel minus the unit
// impulse (local mean minus pixel), row by row.
extern const float cal_kernel[121];

// True when agc[0] .. agc[3] are at most 7 and agc[6] at most 15.
bool fp_agc_in_range(const uint32_t* agc);
// The four gains of a capture from its AGC settings (which must be in
// range): g1, g2 from the chip's first two tables, g3 from A3, g4 from A4.
void fp_select_gains(uint16_t module_id, const uint32_t* agc, float* g);

// Sets the matching engine's size-dependent parameters by sensor size and
// `g_bin_num` by chip.
void fp_set_size_params(uint32_t cols, uint32_t rows, uint16_t module_id);

// Makes the capture's long-lived planes for a cols x rows sensor: `kvalue`,
// `presurfinfo` and the three history rings of `pcalinfo`, each allocated
// zeroed when missing (rings in any calibration state; the history count
// then starts at 0 and the ring geometry is stored).  When they were made for
// another pixel count (a device rebound) all are freed and made anew, with
// history count and calibration state 0.  1, or -1 on a pool shortage (what
// this call took is freed) or without `pcalinfo`.
int32_t fp_prepare_capture_planes(int cols, int rows, uint16_t module_id);
// Pixel count the long-lived planes were made for (0: none yet).
int32_t fp_capture_planes_npix();

// One capture.  input: the capture record; image8: rows x cols output bytes;
// feature_slot: the caller's feature record pointer (a record is made on the
// first call); area: the foreground area in sensor pixels; ktable: the
// device's k values (one per sensor pixel) or null, rewritten with fitted
// values in self-calibration; agc: the seven AGC settings; badpoints: one
// byte per sensor pixel, non-zero at a bad pixel, or null.  1, or -1 (a null
// argument, no frames, a zero side, an AGC setting out of range, a pool
// shortage, or a failed feature extraction).
int32_t cv_fingerfeature_handle(const cv_inputdata_t* input, uint8_t* image8,
                                fpFeature** feature_slot, int32_t* area, float* ktable,
                                const uint32_t* agc, const uint8_t* badpoints);

// Puts this module's globals back to their start values (for tests).
void fp_frame_pipeline_reset();

#endif  // FP_PIPELINE_FP_FRAME_PIPELINE_H
