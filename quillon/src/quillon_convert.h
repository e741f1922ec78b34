// Conversions between 8-bit planes and 16-bit planes of 8.8 fixed point.
#pragma once

#include "quillon_matrix.h"

// Element i of the 16-bit dst = element i of the 8-bit src x 256, for every
// element of src that dst has room for.
void imToGray(const gIpImage* src, gIpImage* dst);
// Element i of the 8-bit dst = element i of the 16-bit src >> 8, for every
// element of dst that src holds.
void imToChar(const gIpImage* src, gIpImage* dst);
