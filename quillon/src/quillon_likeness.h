// How well two bit-packed binary images agree through a transform: the
// from image is carried into the frame of the to image and the two binary
// patterns are compared where they overlap.  256 stands for complete
// agreement.
#pragma once

#include <stdint.h>

#include "quillon_matrix.h"
#include "quillon_patch.h"

// The main check of a candidate transform (3 x 3, from -> to): the share of
// places where both images are 0, plus a bonus for a large overlap, or 128
// when the two hardly share a 1.  0 when the overlap is empty or no place
// can be compared; -1 (below every caller's threshold) when memory runs out
// or an argument is missing.
int32_t BinaryImg_Likeness(const gIpImage* from, const gIpImage* to, const gIpImage* transform);
// The stricter look: the share of places where both are 0 among those where
// either is.  tpl is not used.  0 and -1 as above.
int32_t LBinaryImg_Likeness(const fingerTemplateDetails* tpl, const gIpImage* from,
                            const gIpImage* to, const gIpImage* transform);
