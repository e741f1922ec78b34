// Fixed-point radix-2 FFT of 128, 64 and 32 points and the measures on the
// two-dimensional amplitude spectrum of a capture.
//
// Twiddle factors are Q8 (256 = 1.0), Wr[i] = cos(2 pi i / N) and Wi[i] =
// -sin(2 pi i / N).  In the spectrum planes of N x N the zero frequency sits
// at row N/2 - 1 and column N/2.
#pragma once

#include <stdint.h>

#include "quillon_matrix.h"

extern const int32_t kFftWr128[64], kFftWi128[64];
extern const int32_t kFftWr64[32], kFftWi64[32];
extern const int32_t kFftWr32[16], kFftWi32[16];

// Unnormalised forward transform (e^(-2 pi i j k / N)) of 2^r points,
// decimation in frequency, 32-bit wrapping arithmetic as on the target.  r
// must be the function's own (7, 6, 5); otherwise, or when the working
// arrays cannot be had (false), the outputs are left untouched.
bool FFT(const int32_t* Real1, const int32_t* Imag1, int32_t* Real2, int32_t* Imag2, int32_t r);
bool FFT_64(const int32_t* Real1, const int32_t* Imag1, int32_t* Real2, int32_t* Imag2, int32_t r);
bool FFT_32(const int32_t* Real1, const int32_t* Imag1, int32_t* Real2, int32_t* Imag2, int32_t r);

// FOURIER over the whole 8-bit image (low bytes of cols and rows).
bool Amplitude(const gIpImage* _src, int32_t* s32Ratio, int32_t* s32Amplitude,
               int32_t* s32TotalAmp);
// Sums of the 128 x 128 amplitude spectrum of an image of at most 128 x 128
// pixels (rows Width bytes apart): s32Ratio the block around the zero
// frequency, s32Amplitude the two strips along the axes; s32TotalAmp is not
// written.  A larger image, one whose plane holds fewer than Width x Height
// bytes, or a shortage of memory gives 0 in both and false.
bool FOURIER(const gIpImage* _src, uint8_t Width, uint8_t Height, int32_t* s32Ratio,
             int32_t* s32Amplitude, int32_t* s32TotalAmp);

// isFingerDownFOURIER_64 / _32 over the image (low bytes of cols and rows).
bool isFingerDownAmplitude_64(const gIpImage* _src, int32_t* nAmp);
bool isFingerDownAmplitude_32(const gIpImage* _src, int32_t* nAmp);
// Normalised spectrum energy, 0 .. 255000, of the top-left 64 x 64 (disk of
// radius 14 around the zero frequency) or 32 x 32 (ring of radii 3 to 8)
// window; Width is the source row length, Height is not used.  nAmp is 0
// for a uniform amplitude plane, and 0 with false for an image smaller than
// the window or a shortage of memory.
bool isFingerDownFOURIER_64(const gIpImage* _src, uint8_t Width, uint8_t Height, int32_t* nAmp);
bool isFingerDownFOURIER_32(const gIpImage* _src, uint8_t Width, uint8_t Height, int32_t* nAmp);
