// AGC calibration factors: removing each pixel's fixed pattern, which grows
// with the analogue gain of the capture, with one f32 factor per pixel (the
// k value) scaled by the capture's total gain, and fitting k values from a
// history of captures.
//
// A capture entry is seven 32-bit words: the gains g1 .. g4 (f32 bits) and
// agc[4], agc[5], agc[6].  Its total gain is
// G = g1 x g2 x 0.0625 x g3 x g4 x (agc[6] + 16), in f32, in this order.
//
// Every routine takes its work buffers from the algorithm pool and frees
// them before it returns; on a shortage it returns -1 and writes nothing.
#ifndef FP_PIPELINE_FP_CALIBRATE_H
#define FP_PIPELINE_FP_CALIBRATE_H

#include <cstdint>

// Words of one capture entry.
constexpr int FP_CAL_ENTRY_WORDS = 7;

// Total gain of a capture.
float fp_total_gain(float g1, float g2, float g3, float g4, uint32_t agc6);
// Total gain of an entry of seven words.
float fp_entry_gain(const uint32_t* entry);

// Calibrate a rows x cols frame in place for a self-calibrated device:
// t = image - G x k, stretched so that its range maps onto 0 .. 1024.  A flat
// t (every value equal) gives 0 everywhere.  0, -1 for a null image or a
// pool shortage, -2 for null k (the image is then untouched).
int32_t calbrateByAGC(int16_t* image, float g1, float g2, float g3, float g4, uint32_t agc4,
                      uint32_t agc5, uint32_t agc6, int cols, int rows, const float* k);
// The same for k values that come with the device: t = (c x image - G' x k)
// / c with c = 0.0068359375 / (agc[6] + 16) and G' = g1 g2 g3 g4 x 0.3448...
int32_t calbrateByAGC_old(int16_t* image, float g1, float g2, float g3, float g4, uint32_t agc4,
                          uint32_t agc5, uint32_t agc6, int cols, int rows, const float* k);

// Fits k values from n filtered planes (rows x cols f32 each, one after the
// other) and their n entries: the refit while the calibration state of
// `pcalinfo` is not 0, the first fit while it is.  1, or -1 for a null
// argument or when the fit fails (no usable entry, a pool shortage).
int32_t cv_get_calibration_data(const float* planes, const uint32_t* entries, int n, int cols,
                                int rows, uint32_t module_id, float* k_out);

// Refit: k = -(sum over the usable entries of plane / G) x c with
// c = 1 / (1e-10 + used x 0.9887).  An entry whose total gain is 0 or not
// finite is left out.  0 on success; -1 for null planes or entries (n > 0),
// a size below 1, no usable entry (k_out then all 0) or a pool shortage; -2
// for null k_out.  k_out never receives a value that is not finite.
int32_t CalculteKByAGC(const float* planes, int n, int cols, int rows, const uint32_t* entries,
                       float* k_out);
// First fit: as the refit, each entry's term cleaned in the DCT domain
// (coefficients beyond two standard deviations, smoothed as a mask, set to
// the mean; the two lowest rows and columns kept) before it is subtracted.
int32_t CalculteKByAGCfirst(const float* planes, int n, int cols, int rows,
                            const uint32_t* entries, float* k_out);

// Orthonormal DCT-II basis of size N = max(rows, cols): B[u][i] =
// s(u) cos((i + 0.5) u pi / N), with the library's cosine and a one-step
// inverse-square-root estimate of the scales.
void dctinit(int rows, int cols, float* basis);
// coef (N x N) := B X B^T, X the plane in the top-left corner of zeros.
void dcttransm(int rows, int cols, const float* basis, const float* plane, float* coef);
// plane := top-left rows x cols corner of B^T Y B.
void idcttransm(int rows, int cols, const float* basis, const float* coef, float* plane);

#endif  // FP_PIPELINE_FP_CALIBRATE_H
