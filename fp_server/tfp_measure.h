// Frame measures of the second TA: byte order, mean level, mean difference,
// coverage against the background plane, bad pixels, and a finger test of
// its own against that plane.  A frame is 96 x 96 16-bit little-endian
// words; a pixel's level is its low 12 bits.
#pragma once

#include <stdint.h>

#include "quillon_result.h"

// Swaps the two bytes of each of rows x columns 16-bit pixels from src into
// dst (the sensor sends the high byte first): 0, or 130 for a null buffer.
int32_t convertBe2LeBit16(uint8_t* dst, const uint8_t* src, int32_t rows, int32_t columns);
// Mean level of length / 2 pixels; 0 for fewer than two bytes.
uint16_t computeImgMeanVar(const uint8_t* frame, uint32_t length);
// Mean absolute difference of the levels of length / 2 pixels; 0 for fewer
// than two bytes.
int32_t imageDvalue(const uint8_t* frame1, const uint8_t* frame2, int32_t length);
// 100 - 200 x (pixels above the plane) / 9216: 100 with none above.
int32_t tfp_calc_cover(const uint8_t* frame, const int16_t* plane);
// Saturated (>= 0xFD0) plus dead (<= 0xA0) pixels when more than 500, else
// 0; -1 for a null frame.
int32_t checkBadPixel(const uint8_t* frame);
// GR_IS_FINGER, GR_NOT_FINGER, or GR_MOVE_BAD_PARAM (null buffer, rows other
// than 96 or 80).
GR_MOVE_FLAG tfp_is_finger(const int16_t* plane, const uint8_t* frame, int32_t rows, int32_t columns,
                           int32_t finger_down);

// 0 as soon as 2000 bytes differ from 0xFF, else -1.
int32_t isImageEmpty(const uint8_t* buffer, int32_t length);
// Sum of three 112-byte runs from byte 2576, 2688 bytes apart, / 16 / 21.
uint8_t computeImgSpecValue(const uint8_t* frame);
// Transposes a width x height frame of at most 9216 words in place.
void transposeImageBit16(uint16_t* frame, int32_t width, int32_t height);
