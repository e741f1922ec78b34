// Stitched finger image: the images of a template's largest group pasted
// into one mosaic along the sub-template graph.
#ifndef FP_MATCH_FP_STITCH_H
#define FP_MATCH_FP_STITCH_H

#include "fp_object.h"

// The `stitch` method. Pastes the images of the largest group (the first of
// equal ones), anchor first and the others in member order on top, each
// placed by the transform chained to the anchor, and leaves the mosaic as the
// object's stitch_image: mosaic rows x mosaic columns rounded up to a multiple
// of 4, the padding 0. A member without a chain of edges to the anchor, or
// whose warp is refused, is left out. With no sub-template, or when the pool
// has no room, stitch_image stays as it was; a stitch made replaces (and
// releases) an earlier one.
void _returnStitch_im(fpObject* object);

#endif  // FP_MATCH_FP_STITCH_H
