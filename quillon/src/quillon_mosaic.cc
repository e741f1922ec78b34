/*
 * Grows a map of the area that several overlapping images cover when all are laid into the frame
 * of one of them. A solid footprint is warped by each transform, its box is placed on the mosaic
 * by the running offsets, and the union is built in a new image with room on every side that needs
 * it. xoff and yoff hold the position of the frame's origin in the mosaic, so they belong to that
 * mosaic and must travel with it through successive calls.
 */
#include "quillon_mosaic.h"

#include <string.h>

#include "quillon_heap.h"

namespace {

// A heap image that is released unless it is handed on.
class OwnedImage {
 public:
  explicit OwnedImage(gIpImage* m = nullptr) : m_(m) {}
  ~OwnedImage() { freeMatData(m_); }
  OwnedImage(const OwnedImage&) = delete;
  OwnedImage& operator=(const OwnedImage&) = delete;
  gIpImage* get() const { return m_; }
  // Resetting to the image already held must not free it.
  void reset(gIpImage* m) {
    if (m != m_) freeMatData(m_);
    m_ = m;
  }
  gIpImage* release() {
    gIpImage* m = m_;
    m_ = nullptr;
    return m;
  }

 private:
  gIpImage* m_;
};

// Where a footprint lands: the corners' box and the size of the warped
// image (the footprint's own size when the box is empty).
struct Placement {
  // left and top may be negative. w and h keep the true size of the box, even 0, because later
  // steps test them; wc and wr are the size to allocate.
  int64_t left = 0, top = 0;
  int64_t w = 0, h = 0;
  int64_t wc = 0, wr = 0;
};

Placement Place(const gIpImage* footprint, const gIpImage* transform) {
  const int32_t W = footprint->cols, H = footprint->rows;
  const int32_t corners[4][2] = {{0, 0}, {W - 1, 0}, {W - 1, H - 1}, {0, H - 1}};
  int32_t left = 0, right = 0, top = 0, bottom = 0;
  for (int32_t k = 0; k < 4; ++k) {
    int32_t p[2];
    quillonAffineTransform(corners[k], p, transform);
    if (k == 0 || p[0] < left) left = p[0];
    if (k == 0 || p[0] > right) right = p[0];
    if (k == 0 || p[1] < top) top = p[1];
    if (k == 0 || p[1] > bottom) bottom = p[1];
  }
  Placement pl;
  pl.left = left;
  pl.top = top;
  pl.w = int64_t(right) - left;
  pl.h = int64_t(bottom) - top;
  // A box without width or height covers nothing, and Warp then returns an image of zeros.
  const bool empty = pl.w == 0 || pl.h == 0;
  pl.wc = empty ? W : pl.w;
  pl.wr = empty ? H : pl.h;
  return pl;
}

// The warped footprint of a placement whose size passed the limits; none
// when memory runs out.
gIpImage* Warp(const gIpImage* footprint, const gIpImage* transform, const Placement& pl) {
  gIpImage* warped = mallocMatData(int32_t(pl.wc), int32_t(pl.wr), 1);
  if (!warped) return nullptr;
  // Zero means not covered. WarpAffine also takes its fill value from the first pixel, so this has
  // to come before it.
  memset(warped->data, 0, size_t(warped->dataSize));
  if (pl.w == 0 || pl.h == 0) return warped;  // nothing covered
  Affine3 shifted(transform);
  // Moves the corner of the box to pixel (0, 0). Offsets are in 1/256 pixel, hence the 256: with
  // left = -10 and an offset of -2560 the new offset is 0.
  shifted.v[2] = int32_t(uint32_t(int64_t(shifted.v[2]) - 256 * pl.left));
  shifted.v[5] = int32_t(uint32_t(int64_t(shifted.v[5]) - 256 * pl.top));
  WarpAffine(footprint, warped, shifted.get(), footprint->rows, footprint->cols, warped->rows,
             warped->cols);
  return warped;
}

// The last test makes sure that loops over rows and cols stay inside the data block.
bool Usable(const gIpImage* m) {
  return m && m->data && m->dataType == 1 && m->cols > 0 && m->rows > 0 &&
         int64_t(m->cols) * m->rows <= m->dataSize;
}

bool UsableTransform(const gIpImage* t) {
  // 36 bytes are the nine int32 elements.
  return t && t->data && t->dataType == 4 && t->dataSize >= 36;
}

}  // namespace

const gIpImage* quillonFootprint() {
  // One shared block, filled when the function is first called. The record is not on the heap and
  // must not be passed to freeMatData.
  static uint8_t bytes[kFootprintPixels];
  static const gIpImage record = [] {
    memset(bytes, 255, sizeof bytes);
    gIpImage r;
    r.cols = kFootprintSide;
    r.rows = kFootprintSide;
    r.step = kFootprintSide;
    r.dataSize = kFootprintPixels;
    r.dataType = 1;
    r.data = bytes;
    return r;
  }();
  return &record;
}

// Eight pixels to a byte: cols counts bytes here, so the mosaic is 8 x cols pixels wide.
gIpImage* quillonFullMosaic() {
  gIpImage* m = mallocMatData(kFootprintSide / 8, kFootprintSide, 1);
  if (m) memset(m->data, 0xFF, size_t(m->dataSize));
  return m;
}

int32_t statisticValidArea(const gIpImage* image) {
  if (!image || !image->data) return 0;
  int32_t n = 0;
  for (int32_t i = 0; i < image->dataSize; ++i) n += image->data[i] != 0;
  return n;
}

int32_t statisticValidArea_bw(const gIpImage* image) {
  if (!image || !image->data) return 0;
  int32_t n = 0;
  for (int32_t i = 0; i < image->dataSize; ++i) n += __builtin_popcount(image->data[i]);
  return n;
}

// Works on mosaics with one byte per pixel. The pointer returned is the mosaic passed in, on every
// path. *added stays 0 when an argument cannot be used or a size limit is passed, and is -1 when
// memory runs out.
gIpImage* imgMosaic2(const gIpImage* footprint, gIpImage* mosaic, const gIpImage* transform,
                     int32_t* xoff, int32_t* yoff, int32_t* added) {
  if (!added) return mosaic;
  *added = 0;
  if (!Usable(footprint) || !Usable(mosaic) || !UsableTransform(transform) || !xoff || !yoff)
    return mosaic;
  const Placement pl = Place(footprint, transform);
  // Tested before anything is allocated, as a transform can stretch the footprint to a very large
  // box.
  if (pl.w > kMosaicMaxCols || pl.h > kMosaicMaxRows) return mosaic;
  int64_t ox = pl.left + *xoff, oy = pl.top + *yoff;
  int64_t padTop = 0, padLeft = 0;
  // A box that starts above the mosaic pushes the old content down: with top = -10 and *yoff = 0,
  // padTop is 10 and the box starts at row 0.
  if (oy < 0) {
    padTop = -oy;
    oy = 0;
  }
  if (ox < 0) {
    padLeft = -ox;
    ox = 0;
  }
  int64_t rows = oy + pl.wr, cols = ox + pl.wc;
  if (padTop + mosaic->rows > rows) rows = padTop + mosaic->rows;
  if (padLeft + mosaic->cols > cols) cols = padLeft + mosaic->cols;
  if (rows > kMosaicMaxRows || cols > kMosaicMaxCols) return mosaic;

  OwnedImage warped(Warp(footprint, transform, pl));
  OwnedImage un(mallocMatData(int32_t(cols), int32_t(rows), 1));
  if (!warped.get() || !un.get()) {
    *added = -1;
    return mosaic;
  }
  gIpImage* u = un.get();
  memset(u->data, 0, size_t(u->dataSize));
  for (int32_t r = 0; r < mosaic->rows; ++r)
    memcpy(u->data + (padTop + r) * cols + padLeft, mosaic->data + int64_t(r) * mosaic->cols,
           size_t(mosaic->cols));
  const gIpImage* wp = warped.get();
  for (int32_t r = 0; r < wp->rows; ++r)
    for (int32_t c = 0; c < wp->cols; ++c) {
      const uint8_t v = wp->data[int64_t(r) * wp->cols + c];
      // Zeros are skipped, so the empty corners of a rotated footprint do not erase what is
      // already there.
      if (v) u->data[(oy + r) * cols + ox + c] = v;
    }
  *added = statisticValidArea(u) - statisticValidArea(mosaic);
  *xoff += int32_t(padLeft);
  *yoff += int32_t(padTop);
  return mosaic;
}

// Works on packed mosaics and takes over the one passed in: on success it is freed and a new image
// is returned, otherwise the same pointer comes back. The caller must go on with the returned
// pointer.
gIpImage* imgMosaicBw(const gIpImage* footprint, gIpImage* mosaic, const gIpImage* transform,
                      int32_t* xoff, int32_t* yoff, int32_t* added) {
  if (!added) return mosaic;
  *added = 0;
  if (!Usable(footprint) || !Usable(mosaic) || !UsableTransform(transform) || !xoff || !yoff)
    return mosaic;
  const Placement pl = Place(footprint, transform);
  if (pl.w > kMosaicMaxCols || pl.h > kMosaicMaxRows) return mosaic;
  int64_t ox = pl.left + *xoff, oy = pl.top + *yoff;
  int64_t padTop = 0, padBytes = 0;
  if (oy < 0) {
    padTop = -oy;
    oy = 0;
  }
  if (ox < 0) {
    // Padding on the left is rounded up to whole bytes so that old rows can be copied without
    // shifting bits. With ox = -10 two bytes are added and the box starts at pixel 6.
    padBytes = (-ox + 7) / 8;
    ox += 8 * padBytes;
  }
  const int64_t padLeft = 8 * padBytes;
  int64_t rows = oy + pl.wr;
  if (padTop + mosaic->rows > rows) rows = padTop + mosaic->rows;
  if (rows > kMosaicMaxRows) return mosaic;
  int64_t width = ox + pl.wc;
  if (padLeft + 8 * int64_t(mosaic->cols) > width) width = padLeft + 8 * int64_t(mosaic->cols);
  const int64_t bytes = (width + 7) / 8;
  // The limit applies to the width after rounding up to whole bytes.
  if (8 * bytes > kMosaicMaxCols) return mosaic;

  OwnedImage warped(Warp(footprint, transform, pl));
  OwnedImage grown(mallocMatData(int32_t(bytes), int32_t(rows), 1));
  if (!warped.get() || !grown.get()) {
    *added = -1;
    return mosaic;
  }
  gIpImage* g = grown.get();
  memset(g->data, 0, size_t(g->dataSize));
  for (int32_t r = 0; r < mosaic->rows; ++r)
    memcpy(g->data + (padTop + r) * bytes + padBytes, mosaic->data + int64_t(r) * mosaic->cols,
           size_t(mosaic->cols));
  const gIpImage* wp = warped.get();
  for (int32_t r = 0; r < wp->rows; ++r)
    for (int32_t c = 0; c < wp->cols; ++c) {
      if (!wp->data[int64_t(r) * wp->cols + c]) continue;
      const int64_t x = ox + c;
      // The lowest bit is the leftmost pixel: x = 10 sets bit 2 of byte 1.
      g->data[(oy + r) * bytes + x / 8] |= uint8_t(1u << (x % 8));
    }
  *added = statisticValidArea_bw(g) - statisticValidArea_bw(mosaic);
  *xoff += int32_t(padLeft);
  *yoff += int32_t(padTop);
  freeMatData(mosaic);
  return grown.release();
}

// Lays every other image that has a pair matrix into the frame of start_id. tpl is changed only
// after all placements have succeeded, so on failure it keeps its former mosaic and offsets.
bool NewgainMosaicImgCellPhone(fingerTemplateDetails* tpl) {
  if (!tpl) return false;
  OwnedImage m(quillonFullMosaic());
  if (!m.get()) return false;
  int32_t xoff = 0, yoff = 0;
  const int32_t start = tpl->sticth_info.start_id;
  const int32_t n = int32_t(tpl->g_fpTemplateNum);
  // The mosaic goes into each placement and comes back, grown or not.
  auto place = [&](const gIpImage* t) {
    int32_t added = 0;
    // m gives up the image for the call, because imgMosaicBw may free it; still holding it would
    // make reset free it a second time.
    m.reset(imgMosaicBw(quillonFootprint(), m.release(), t, &xoff, &yoff, &added));
    // Growing only ever adds bits, so a negative count can only be the -1 for exhausted memory. A
    // placement beyond the limits gives 0 and is passed over.
    return added >= 0;
  };
  for (int32_t i = 0; i < start && i < n; ++i) {
    // PairMatrix is asked with the larger index first in both loops, so the matrices of images
    // before start are inverted to lead into its frame as well.
    const gIpImage* t = PairMatrix(tpl, start, i);
    if (t && !place(AffineInverse(t).get())) return false;
  }
  for (int32_t i = start + 1; i < n; ++i) {
    const gIpImage* t = PairMatrix(tpl, i, start);
    if (t && !place(t)) return false;
  }
  IpImageFree(&tpl->sticth_info.stitch_im);
  tpl->sticth_info.stitch_im = m.release();
  tpl->sticth_info.xoff = xoff;
  tpl->sticth_info.yoff = yoff;
  return true;
}
