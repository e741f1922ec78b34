// Element-wise float routines of the descriptor computations.
//
// The routines were written for a four-lane single precision vector unit:
// the elements below g = n rounded down to a multiple of 4 are computed by
// the lane formula, the remaining ones by a scalar formula.  Where the lane
// formula uses the unit's 8-bit reciprocal or reciprocal-square-root
// estimate, the two formulas give different values, and an element's value
// depends on its index; the descriptors were built on exactly these values.
//
// Every routine reads an element before writing the output of the same
// index, so an output may be its own input.  With n <= 0 nothing is written.
#pragma once

#include <cstdint>

// The vector unit's single precision estimates (8-bit significands, never
// refined), computed by the published procedures with default NaN and
// denormals flushed to zero, as the vector unit works.
float FPRecipEstimate(float v);
float FPRSqrtEstimate(float v);

// out = a*a + b*b (squared magnitude).
void magv(const float* a, const float* b, int n, float* out);
// out = a*b.
void multv(const float* a, const float* b, int n, float* out);
// out = x*s.
void fastscalev(const float* x, float s, int n, float* out);
// out = (x - sub) * mul.
void mult_scalv(const float* x, float sub, float mul, int n, float* out);
// Square root: estimate times x in the lanes, one Newton step in the rest.
void sqrtv(const float* x, int n, float* out);
// Exponential by the exponent-field construction, about 4 percent accurate.
void fastexpv(const float* x, int n, float* out);
// Floor to 32-bit integers; the scalar formula holds for x > -32768.
void fastFloorv(const float* x, int n, int32_t* out);
// Angle of (x, y) in degrees, 0 to 360.
void fastArctanv(const float* x, const float* y, int n, float* out);
// The lane formula of the angle for exactly four elements, with the quadrant
// fixed arithmetically.
void fastArctan4(const float* x, const float* y, float* out);
