// The coverage mosaic of a template: the union of the 96 x 96 footprints of
// the stitched patches drawn in the start patch's frame, and the measure of
// how much new area a placed footprint brings.
//
// A footprint is a 96 x 96 byte image with every pixel non-zero.  Placing it
// through a transform (footprint coordinates into the start patch's frame)
// warps it into a byte image of the corners' box (w = right - left, h =
// bottom - top, no + 1); the box's place in the mosaic is its corner plus
// the offsets.  A placement whose box or union would exceed 600 columns or
// 800 rows changes nothing and adds 0; the limits are tested before any
// image of the placement is made.
#pragma once

#include <stdint.h>

#include "quillon_matrix.h"
#include "quillon_template.h"

// The footprint every caller places: 96 x 96 bytes of 255.  A record of the
// library's own, never freed.
const gIpImage* quillonFootprint();

// Measures only: *added = pixels the placed footprint would newly cover in
// the byte mosaic, xoff and yoff moved as the union would need; returns the
// mosaic, unchanged.  When memory runs out, *added = -1, offsets unchanged.
gIpImage* imgMosaic2(const gIpImage* footprint, gIpImage* mosaic, const gIpImage* transform,
                     int32_t* xoff, int32_t* yoff, int32_t* added);
// Places the footprint into the bit mosaic, which it takes over: on success
// the old mosaic is released and the grown one returned with *added = its
// new set bits; at a size limit the same mosaic comes back with *added = 0;
// when memory runs out the same mosaic comes back with *added = -1.  Offsets
// change only on success.
gIpImage* imgMosaicBw(const gIpImage* footprint, gIpImage* mosaic, const gIpImage* transform,
                      int32_t* xoff, int32_t* yoff, int32_t* added);
// Non-zero bytes of the image data.
int32_t statisticValidArea(const gIpImage* image);
// Set bits of the image data.
int32_t statisticValidArea_bw(const gIpImage* image);
// Rebuilds stitch_im, xoff and yoff from the patches with a direct relation
// to the start patch.  False, with the template unchanged, when memory runs
// out.
bool NewgainMosaicImgCellPhone(fingerTemplateDetails* tpl);
// A bit mosaic of 96 x 96 with every bit set; none when memory runs out.
gIpImage* quillonFullMosaic();
