// Gaussian pyramids of the feature extraction and the octave procedures
// that search them for keypoints.
//
// Octave 0 starts from the pre-blurred input, octave 1 from octave 0's
// layer 3 resized to half size; each octave blurs its base into six
// Gaussian planes, takes their differences and gradients and appends its
// candidates to the list.
#ifndef FP_MATCH_FP_PYRAMID_H
#define FP_MATCH_FP_PYRAMID_H

#include "fp_sift.h"

// One octave: Gaussian planes, difference planes, the gradient planes of its
// layers 1..3, and its refined, oriented candidates appended to the list.
// gauss and dog are the octave's six and five records; grad_mag and grad_ori
// hold the records of both octaves (octave o uses 3o .. 3o + 2). Afterwards
// the base plane holds G3 and its size. Returns 1, or -1 when a work buffer
// could not be had from the pool.
int getOctaveFeaturePre(fpPlane* base, fpPlane* gauss, fpPlane* dog, int octave,
                        fpSiftPointList* list, fpPlane* grad_mag, fpPlane* grad_ori);

// G0 from the base plane (a copy for octave 0, a bilinear half-size resize
// for octave 1, which also gives every record of the octave its new size),
// then Gi = blur of Gi-1 by g_sig[i].
void buildGaussianPyramidEx(const fpPlane* base, fpPlane* gauss, int octave, int layers);

// The older octave procedure without gradient planes, whose histograms take
// their gradients from the Gaussian planes (findPeaksEx); nothing on the
// extraction path calls it. Returns 1, or -1 as getOctaveFeaturePre.
int getOctaveFeature(fpPlane* base, fpPlane* gauss, fpPlane* dog, int octave,
                     fpSiftPointList* list);

#endif  // FP_MATCH_FP_PYRAMID_H
