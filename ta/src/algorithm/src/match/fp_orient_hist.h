// Orientation histograms of candidate keypoints and the fast exponential
// that weights them (and the descriptor windows).
#ifndef FP_MATCH_FP_ORIENT_HIST_H
#define FP_MATCH_FP_ORIENT_HIST_H

#include "fp_sift.h"

// Bins of the orientation histogram: 10 degrees each.
constexpr int FP_ORI_BINS = 36;

// The fast exponential keeps its intermediate double here: the high word is
// written by every call, the low word stays 0.
extern double d2i;

// e^x within about 3 percent: the double whose high word is
// trunc(x * 1512775.3951951857 + 1072632447) and whose low word is 0,
// rounded to single precision. Writes d2i.
float fastExp(float x);

// Smoothed n-bin histogram of the gradient orientations around (r, c) over a
// window of the given radius (clipped to the interior of the gauss plane's
// size), weighted by the gradient magnitude and a Gaussian of sigma. The
// gradient planes are indexed with the gauss plane's row length and hold
// orientations in units of 360/n degrees. work holds at least
// n + 4 + 2 (2 radius + 1) floats. Returns the largest smoothed bin.
float calcOrientHistPre(const fpPlane* gauss, int r, int c, int radius, float sigma, float* work,
                        float* hist, int n, const fpPlane* grad_mag, const fpPlane* grad_ori);

// Puts the angle of every peak of a smoothed 36-bin histogram into angles
// (increasing bin order) and returns their number (at most 18). A peak is
// above both circular neighbours and at least 0.8 of max; its angle in
// degrees comes from a parabola through it and its neighbours.
int orientationPeaks(const float* hist, float max, float* angles);

// The older histogram (nothing on the extraction path calls it): as
// calcOrientHistPre, but every window pixel's gradient is taken from the
// Gaussian plane itself and computed with the vector routines. raw is the
// guarded histogram of n + 4 floats; work holds 4 (2 radius + 1)^2 floats.
float calcOrientHist(const fpPlane* gauss, int r, int c, int radius, float sigma, float* raw,
                     float* work, float* hist, int n);

// The older octave search: findPeaksExPre with calcOrientHist. Returns 1, or
// -1 when the work buffer could not be had from the pool.
int findPeaksEx(const fpPlane* gauss, const fpPlane* dog, int octave, int layers,
                fpSiftPointList* list);

// Ten times the abscissa of the vertex of the parabola through bin i and its
// neighbours (the right neighbour of the last bin is bin 0).
float parabolaFit(int i, const float* hist, int n);

// Index of the largest of the first n values, the later one on ties; 0 when
// n < 2.
int histMaxindex(const float* hist, int n);

// Resets the module's global state (for tests).
void orient_hist_reset();

#endif  // FP_MATCH_FP_ORIENT_HIST_H
