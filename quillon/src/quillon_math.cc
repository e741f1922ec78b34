/*
 * Computes exponentials, square roots, angles and sines from integer shifts, adds and small
 * tables. expb and powerb split a logarithm into table steps and build the matching product;
 * exp_vrn and powerb turn it into its reciprocal when the argument is not positive. CorAtan2 and
 * CorSinCos share one angle table and remove the growth of their rotations with the same factor,
 * while CorSqrt uses hyperbolic steps with a factor of its own. No function keeps state between
 * calls.
 */
#include "quillon_math.h"

#include <algorithm>

const int32_t kCordicAngles[15] = {0, 3217, 1899, 1003, 509, 256, 128, 64,
                                   32, 16, 8, 4, 2, 1, 0};

// powerb reads entries 0 to 15. An entry of 0 would pass its f >= C2[k] test every time and keep
// adding to y.
const uint32_t C2[20] = {38336, 21098, 11136, 5732, 2909, 1466, 736, 369, 184, 92,
                         46,    23,    12,    6,    3,    1,    1,   0,   0,   0};

namespace {

// One step of expb: when x exceeds `above`, x loses `amount` and y grows by
// the factor whose logarithm that amount is.
struct ExpStep {
  uint32_t above;
  uint32_t amount;
  int kind;   // 0: y = 2^24; 1: y <<= shift; 2: y += y >> shift
  int shift;
};

// In all rows but the last, above is amount - 1, so a step is taken once x reaches its amount. The
// last row subtracts nothing and adds a final y >> 16 for whatever remainder is left.
constexpr ExpStep kExpSteps[20] = {
    {363407, 363408, 0, 0},  {181703, 181704, 1, 4}, {90851, 90852, 1, 2},
    {45425, 45426, 1, 1},    {26572, 26573, 2, 1},   {14623, 14624, 2, 2},
    {7718, 7719, 2, 3},      {3972, 3973, 2, 4},     {2016, 2017, 2, 5},
    {1015, 1016, 2, 6},      {509, 510, 2, 7},       {255, 256, 2, 8},
    {127, 128, 2, 9},        {63, 64, 2, 10},        {31, 32, 2, 11},
    {15, 16, 2, 12},         {7, 8, 2, 13},          {3, 4, 2, 14},
    {1, 2, 2, 15},           {0, 0, 2, 16},
};

// Two components near 2^31 give a length near 1.41 x 2^31, which an int32 cannot hold.
int32_t saturate32(int64_t v) {
  return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Magnitude of an int32 without overflow (|INT32_MIN| = 2^31).
uint32_t magnitude(int32_t x) { return x < 0 ? 0u - uint32_t(x) : uint32_t(x); }

}  // namespace

// For x = 65536 the steps taken first are ln 2, ln 1.25 and ln 1.0625, giving y = 131072, 163840
// and 174080; the small steps bring it to 178140, close to e x 65536 = 178145.
uint32_t expb(uint32_t x) {
  uint32_t y = 65536;
  for (const ExpStep& s : kExpSteps) {
    if (x <= s.above) continue;
    x -= s.amount;
    if (s.kind == 0)
      y = 16777216;
    else if (s.kind == 1)
      y <<= s.shift;
    else
      y += y >> s.shift;
  }
  return y;
}

// Dividing 2^32 by a Q16 number gives its reciprocal in Q16. Zero takes that path too: expb(0) is
// 65536, and so is 2^32 / 65536.
uint32_t exp_vrn(int32_t x) {
  uint32_t r = expb(magnitude(x));
  if (x > 0) return r;
  if (r == 0) return 0;
  return uint32_t((uint64_t(1) << 32) / r);
}

// The whole part of |x| becomes a shift and the fraction goes through C2. For x = 98304 (1.5), y
// starts at 131072 and f at 32768; the steps 21098 and 11136 raise y to 184320, and the smaller
// ones to 185362.
uint32_t powerb(int32_t x) {
  uint32_t a = magnitude(x);
  uint32_t n = a >> 16;
  uint32_t f = a & 0xFFFF;
  // 65536 x 2^n in 64 bits; from n = 48 on nothing of it is left.
  uint64_t y = a < 65536 ? 65536 : (n < 48 ? uint64_t(65536) << n : 0);
  for (int k = 0; k < 16; ++k) {
    if (f >= C2[k]) {
      f -= C2[k];
      y += y >> (k + 1);
    }
  }
  if (x > 0) return uint32_t(y);
  if (y == 0) return 0;
  return uint32_t((uint64_t(1) << 32) / y);
}

uint32_t bitVeri(uint32_t x) {
  uint32_t r = 0;
  for (uint32_t bit = 1u << 15; bit != 0; bit >>= 1) {
    uint32_t t = r | bit;
    // t has at most 16 bits, so t * t fits in 32. For x = 10 the bits 8 and 4 fail, 2 is kept, and
    // 3 passes because 9 <= 10.
    if (t * t <= x) r = t;
  }
  return r;
}

uint32_t bitVeri_long(uint64_t x) {
  uint64_t r = 0;
  for (uint64_t bit = uint64_t(1) << 31; bit != 0; bit >>= 1) {
    uint64_t t = r | bit;
    if (t * t <= x) r = t;
  }
  return uint32_t(r);
}

int16_t CorAtan2(int32_t* dy, int32_t* dx) {
  const int32_t dx_in = *dx;
  const int32_t dy_in = *dy;
  int64_t x = magnitude(dx_in);
  int64_t y = magnitude(dy_in);
  if (x == 0 && y == 0) return 12868;
  if (y == 0) {
    *dx = saturate32(x);
    return dx_in > 0 ? 0 : 12868;
  }
  if (x == 0) {
    *dx = saturate32(y);
    return dy_in > 0 ? 6434 : -6434;
  }
  // The rotations by 45 degrees and by atan(1/2), merged.
  int32_t a;
  // Once y has reached 0 the angle is exact and must not move, but the rotations still have to
  // run: the final scaling assumes that x has grown through all thirteen.
  bool finished = false;
  const int64_t x1 = x + y;
  const int64_t y1 = y - x;
  // The sign of y - x after the 45 degree turn picks the second one: 3217 - 1899 = 1318 or 3217 +
  // 1899 = 5116.
  if (y < x) {
    a = 1318;
    x = x1 + ((x - y) >> 1);
    y = y1 + x1 / 2;
  } else {
    a = 5116;
    if (y == x) {
      a = 3217;
      finished = true;
    }
    x = x1 + ((y - x) >> 1);
    y = y1 - x1 / 2;
  }
  for (int k = 2; k <= 12; ++k) {
    const int64_t x_old = x;
    const int64_t scale = int64_t(1) << k;
    if (y < 0) {
      x = x + ((-y) >> k);
      y = y + x_old / scale;
      if (!finished) a -= kCordicAngles[k + 1];
    } else {
      if (y == 0) finished = true;
      x = x + (y >> k);
      y = y - x_old / scale;
      if (!finished) a += kCordicAngles[k + 1];
    }
  }
  // The rotations worked on magnitudes, so the quadrant is restored here. For (-100, 100) a is
  // 3217 and the result is 12868 - 3217 = 9651.
  if (dx_in <= 0)
    a = dy_in > 0 ? 12868 - a : a - 12868;
  else if (dy_in < 0)
    a = -a;
  *dx = saturate32((39797 * x + 32768) >> 16);
  return int16_t(a);
}

void CorSinCos(int32_t desired_phase_rads, int32_t* p_sin, int32_t* p_cos) {
  const int32_t phase = desired_phase_rads;
  const int32_t v = int32_t(magnitude(phase) % 25736u);
  // Bring the angle into -12868..12868: 20000 becomes 20000 - 25736 = -5736.
  int32_t a0;
  if (v <= 12868)
    a0 = phase > 0 ? v : -v;
  else
    a0 = phase < 0 ? 25736 - v : v - 25736;

  // Fold into the first quadrant, where the rotations converge; the signs are put back from a0 at
  // the end.
  int32_t folded = a0;
  if (a0 > 6434)
    folded = 12868 - a0;
  else if (a0 < -6434)
    folded = a0 + 12868;
  else if (a0 < 0)
    folded = -a0;

  int32_t s, c;
  if (folded == 0) {
    s = 0;
    c = 16384;
  } else if (folded == 6434) {
    s = 16384;
    c = 0;
  } else {
    // The rotations lengthen the vector by about 1.647, so i and q stay near 27000 at most and fit
    // int16.
    int16_t i = 16384, q = 0;
    int32_t acc = 0;
    for (int k = 0; k <= 12; ++k) {
      const int16_t q_old = q;
      const int32_t entry = kCordicAngles[k + 1];
      const int32_t scale = 1 << k;
      if (folded - acc < 0) {
        q = int16_t(q - i / scale);
        i = int16_t(i + q_old / scale);
        acc -= entry;
      } else {
        q = int16_t(q + i / scale);
        i = int16_t(i - q_old / scale);
        acc += entry;
      }
    }
    c = (i * 39797 + 32768) >> 16;
    s = (q * 39797 + 32768) >> 16;
  }
  if (a0 > 6434) {
    c = -c;
  } else if (a0 < -6434) {
    c = -c;
    s = -s;
  } else if (a0 < 0) {
    s = -s;
  }
  *p_sin = s;
  *p_cos = c;
}

int64_t CorSqrt(int64_t xin) {
  // Callers pass sums of squares; a negative value (a wrapped sum) has no
  // root, and the prescale below would never end for it.
  if (xin <= 0) return 0;
  // Scale by powers of 4 into 32768..786432, the range used for the rotations. Each factor of 4 in
  // v is a factor of 2 in the root, which k undoes at the end: xin = 1 becomes 65536 with k = 8,
  // and a root of about 65536 shifted by 8 gives about 256.
  int64_t v = xin;
  int k = 0;
  while (v < 32768 || v > 786432) {
    while (v <= 32767) {
      v *= 4;
      ++k;
    }
    while (v > 786432) {
      v >>= 2;
      --k;
    }
  }
  // x^2 - y^2 is 4 x 65536 x v, so driving y to 0 leaves twice the root in x, times the gain of
  // the steps. The factor 39567 / 65536 removes both.
  int64_t x = v + 65536;
  int64_t y = v - 65536;
  // Rotations 1..13 with 4 and 13 repeated, as hyperbolic CORDIC needs to
  // converge.
  static constexpr int kSteps[15] = {1, 2, 3, 4, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 13};
  for (int i : kSteps) {
    const int64_t x_old = x;
    const int64_t scale = int64_t(1) << i;
    if (y < 0) {
      x = x + y / scale;
      y = y + x_old / scale;
    } else {
      x = x - y / scale;
      y = y - x_old / scale;
    }
  }
  const int64_t p = x * 39567;
  int64_t q = (p + (p < 0 ? 65535 : 0)) >> 16;
  if (k > 0)
    q >>= k;
  else if (k < 0)
    q *= int64_t(1) << -k;
  return q;
}
