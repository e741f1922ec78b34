// Quality score of a quantised 8-bit fingerprint image, and the offered
// frequency and direction scores with their helpers.
#ifndef FP_PIPELINE_FP_QUALITY_H
#define FP_PIPELINE_FP_QUALITY_H

#include <cstdint>

// Quality 0..99 of a width x height image (row stride width): 50 times the
// sum of the texture and the direction score of the image smoothed by a
// 3-tap Gaussian of sigma 1.5, rounded half away from zero. -1 for a null
// image or when the pool cannot supply the work planes.
int imgquality(const uint8_t* image, int32_t width, int32_t height);

// Mean gradient coherence of the 24 x 24 blocks (remainders left out), each
// clamped to 9/11, times 1.2; 0 when the image holds no whole block. gx and
// gy are the central differences of the image (whole numbers).
float textureScore_q(const float* image, const float* gx, const float* gy, int32_t width,
                     int32_t height);
// 1 minus 1/196 for each of the 196 comparisons of neighbouring block
// directions of an 8 x 8 grid that differ by more than about 10 degrees or
// by less than about 0.5 degree.
float dirScore_q(const float* image, const float* gx, const float* gy, int32_t width,
                 int32_t height);

// Frequency-band score 0..1 of an image (grey: 8-bit; otherwise 3-byte
// pixels, converted to grey) padded to P x Q, the powers of two from the
// library's fast logarithm and power; 0 when P or Q is not a power of two at
// least as large as its side, when the six inner bands hold no more energy
// than the six outer ones, or when the pool cannot supply the work planes.
float freqScore(const uint8_t* image, int32_t width, int32_t height, int32_t grey);
// Block-consistency score of the 16 x 16 blocks that the smoothed image
// covers: 1 - (count + 0.001) / (valid + 0.001), count being the blocks
// whose direction differs from an upper or left valid neighbour's by more
// than 45 degrees. 0 for a null image or no pool room.
float dirScore(const uint8_t* image, int32_t width, int32_t height, int32_t grey);

// Complex transform of a rows x cols 8-bit plane into 2 rows cols floats
// (re, im interleaved); sides powers of two. -1 (nothing written) when a
// side is not a power of two or the pool cannot supply the tables.
int dft(const uint8_t* image, float* out, int32_t rows, int32_t cols);
// 2-D forward complex DFT in place: rows, transpose, rows, transpose back.
int fft_2d(float* data, int32_t rows, int32_t cols);
// Forward complex DFT of 2^m interleaved float values through doubles in
// `work` (2^(m+1) doubles), with the caller's cdft tables ip and w.
void srfft(float* line, int32_t m, int32_t* ip, double* w, double* work);
// Swaps quadrants one and three and two and four of a rows x cols plane of
// 32-bit elements. -1 (nothing changed) unless both sides are even.
int shift_fft(void* plane, int32_t rows, int32_t cols);
// H = A / ((D^2)^n + A), A = D0^(2n) by the fast power on the high word of a
// double, over cols x rows elements; (D^2)^n is the library's fast power,
// taken as 0 where the true power is below the smallest normal float.
void ButterWorthFilter(float* out, const float* d2, int32_t cols, int32_t rows, float d0,
                       int32_t order);

// Sets to 255 the points t = -length/2 .. length/2 - 1 of the line through
// the centre (x + b/2, y + a/2) of the block rect = {x, y, a, b} along the
// unit direction (ex, ey), each coordinate rounded half away from zero;
// points off the stride x rows image are skipped.
void drawDir(uint8_t* image, int32_t stride, int32_t rows, const int32_t rect[4], float ex,
             float ey, int32_t length);

// Sum of the rows x cols floats in order (0 when empty).
float sum(const float* plane, int32_t rows, int32_t cols);
// Number of non-zero bytes of a rows x cols plane.
double countNonzero(const uint8_t* plane, int32_t rows, int32_t cols);

#endif  // FP_PIPELINE_FP_QUALITY_H
