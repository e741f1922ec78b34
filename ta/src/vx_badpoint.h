// Bad-point detection of lens sensors.
//
// A pixel that does not respond hardly changes between two test images the
// chip driver takes (its test images 2 and 3).  The test marks such pixels
// in the bad-point map (`g_pBadpoints`, 0xFF at a bad pixel; marks are only
// ever set here) and scores how clustered they are.  Its result word is
// blocks x 256 + pixels (pixels at most 200), or a negative error code.
#pragma once

#include <stdint.h>

// Most bad pixels a test counts and scores.
constexpr int VX_BADPOINT_MAX_POINTS = 200;

// Takes test images 2 and 3 from the bound driver, descrambles them and
// scores them.  dump (or null) and *size (room in bytes; null for none):
// when the configuration asks for data dumps and the room holds two raw
// sensor data records of one frame, both records are copied in and *size
// becomes their length; otherwise *size becomes 0.  -12 without memory, the
// driver's code when it fails (-108 after three tries of the second image),
// -1 when descrambling fails, -107 without a bound device.
int ic_get_badpoint_lens(uint8_t* dump, int32_t* size);

// Scores two frames of cols x rows 16-bit pixels: inside a 5-pixel border a
// pixel is bad when A - B is at most 0.2 x the mean of |A - B|.  Marks the
// bad pixels in the bad-point map when the map is made for cols x rows.
// 0 for frames with fewer than 11 rows or columns; -12 when the block score
// has no memory.
int ic_badpoint_lens_calc_diff_v2(const uint16_t* a, const uint16_t* b, int cols, int rows);
// The same.
int ic_badpoint_calc_diff(const uint16_t* a, const uint16_t* b, int cols, int rows);

// The bad-block score of n listed points (x, y) on a cols x rows frame: each
// 8-connected region of them adds by its size, by the bound device's family
// (0x5771's rules without a device).  0 for n < 1, -12 without memory for
// the mask or the fill's work list.
int FindBadBlock(const int32_t* xs, const int32_t* ys, int cols, int rows, int n);

// Sets the 8-connected region of 255-valued pixels around (x, y) to v.
// Nothing happens outside the mask, at a pixel that is not 255, for v = 255,
// or when the work list cannot be allocated.
void floodfill8(uint8_t* mask, int cols, int rows, int x, int y, uint8_t v);
