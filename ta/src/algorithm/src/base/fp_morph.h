// Grey-level dilation and erosion of 8-bit single-channel images over
// rectangular windows, and the structuring elements that go with them.
#pragma once

#include <cstdint>

// Fills a rows x cols element with 1 inside and 0 outside the shape, centred
// on cell (rows >> 1, cols >> 1): shape 0 rectangle, 1 cross, 2 ellipse. Elements with rows or cols below 2 are left
// as they are.
void getStructuringMorpho(uint8_t* element, int rows, int cols, uint32_t shape);

// dst = maximum (dilate) or minimum (erode) of src over the kr x kc window of
// every pixel, anchored at (kr >> 1, kc >> 1), with reflect-101 borders. The
// window is always the full rectangle: the element must exist but is not
// read. dst may equal src. Null pointers, sizes below 1, or scratch memory
// the pool cannot supply leave dst untouched.
void dilate(const uint8_t* src, int rows, int cols, uint8_t* dst, const uint8_t* element, int kr,
            int kc);
void erode(const uint8_t* src, int rows, int cols, uint8_t* dst, const uint8_t* element, int kr,
           int kc);
