// Finger presence and movement judgements around a capture: whether the
// finger moved between two images, the material threshold from the levels
// the engine learned, and finger presence from one raw frame.
#ifndef FP_PIPELINE_FP_PRESENCE_H
#define FP_PIPELINE_FP_PRESENCE_H

#include <cstdint>

// 1 when the finger moved between the rows x cols 8-bit images `first` and
// `second`: the centre win x win window of `first` is located in `second`
// by normalised cross-correlation; a strong match within max_shift pixels,
// or any best match under about 4.5 pixels away, is no movement.  0 also
// when the window does not fit the images or the pool is short.
uint32_t cv_detect_finger_move(const uint8_t* first, const uint8_t* second, int cols, int rows,
                               int32_t win, float max_shift);

// Material threshold (0 .. 1023 scale) from the learned finger levels:
// 512 in enrolment (mode 0) or without learned levels above 512, else
// 512 + (smallest learned mean - 512) x ratio, truncated (ratio outside
// 0.4 .. 0.8 counts as 0.7).  Records the threshold and `level` in the
// engine's level record.  Always 1.
uint32_t cv_get_finger_threshold(int32_t mode, int32_t level, float ratio, int32_t* threshold_out);

// Finger presence from one frame of npix 10-bit pixels: the level of its
// brightest 5 % against the material threshold.  *state_out 1 present,
// 0 not.  Always 1.
uint32_t cv_get_finger_state_from_rawdata(int32_t mode, const uint16_t* frame, int32_t npix,
                                          float ratio, int32_t* state_out);

// Copies the 1508 bytes of the engine's level record into `out`.  Always 1.
uint32_t get_finger_value(void* out);

#endif  // FP_PIPELINE_FP_PRESENCE_H
