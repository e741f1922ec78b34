// Integer fixed-point scalar functions of the second algorithm.
//
// Formats: Q16 = value x 65536; angles in radians x 4096 (pi 12868, pi/2
// 6434, a full turn 25736); sines and cosines Q14 (value x 16384).  Every
// function is bit-exact: thresholds elsewhere compare its results directly.
#pragma once

#include <stdint.h>

// CORDIC angles: entry k (1 <= k <= 13) is atan(2^-(k-1)) in the angle
// format, rounded; entries 0 and 14 are 0.
extern const int32_t kCordicAngles[15];
// Power-of-two steps: entry k is log2(1 + 2^-(k+1)) x 65536, rounded.
extern const uint32_t C2[20];

// e^x for x >= 0, Q16 in and out (shift-and-add; wraps above about 11.09).
uint32_t expb(uint32_t x);
// e^x for either sign, Q16.  An argument so negative that expb of its
// magnitude wraps to 0 gives 0.
uint32_t exp_vrn(int32_t x);
// 2^x, Q16 in and out (fits 32 bits for x below 16.0).
uint32_t powerb(int32_t x);
// Integer square roots: the largest r with r x r <= x.
uint32_t bitVeri(uint32_t x);
uint32_t bitVeri_long(uint64_t x);
// Angle of the vector (*dx, *dy) in (-pi, pi]; replaces *dx with the vector's
// length (saturated to the int32 range).  Worked in 64 bits, so components
// up to 2^31 in magnitude are fine.
int16_t CorAtan2(int32_t* dy, int32_t* dx);
// Sine and cosine, Q14, of an angle of any size.
void CorSinCos(int32_t desired_phase_rads, int32_t* p_sin, int32_t* p_cos);
// Square root in Q16 (about sqrt(xin x 65536) in raw units) by hyperbolic
// CORDIC; 0 for xin <= 0.
int64_t CorSqrt(int64_t xin);
