/*
 * Scores how well two bit-packed images agree once a transform carries the first into the frame of
 * the second. Both public functions check their arguments, let one shared pass unpack, warp and
 * count the agreeing bits, and turn the counts into a Q8 share. They differ only in that last
 * step: one adds a bonus for overlap and caps weak evidence, the other divides by the places
 * holding a zero. Both give -1 for unusable arguments or a memory shortage, and 0 when nothing
 * could be compared.
 */
#include "quillon_likeness.h"

#include <string.h>

#include "quillon_heap.h"

namespace {

// The counts over the compared places.
struct Agreement {
  int64_t n = 0;      // places compared
  int64_t ones = 0;   // both 1
  int64_t zeros = 0;  // both 0
  // Equals n - ones, the union of the two zero sets.
  int64_t someZero = 0;  // at least one 0
};

// One byte per pixel, 0 or 1, of a bit-packed image.
gIpImage* Unpack(const gIpImage* bw) {
  gIpImage* u = mallocMatData(bw->cols * 8, bw->rows, 1);
  if (!u) return nullptr;
  // The lowest bit of a byte is its leftmost pixel: x = 10 reads bit 2 of byte 1.
  for (int32_t r = 0; r < bw->rows; ++r)
    for (int32_t x = 0; x < u->cols; ++x)
      u->data[int64_t(r) * u->cols + x] = (bw->data[int64_t(r) * bw->cols + x / 8] >> (x % 8)) & 1;
  return u;
}

// type doubles as the element size in bytes, so the product is the space the pixels need.
bool Usable(const gIpImage* m, int32_t type) {
  return m && m->data && m->dataType == type && m->cols > 0 && m->rows > 0 &&
         int64_t(m->cols) * m->rows * type <= m->dataSize;
}

// Carries from into to's frame and counts; false when memory runs out.
bool Compare(const gIpImage* from, const gIpImage* to, const gIpImage* transform, Agreement* a) {
  const int32_t W = from->cols * 8, H = from->rows;
  int32_t left = 0, right = 0, top = 0, bottom = 0;
  const int32_t corners[4][2] = {{0, 0}, {W - 1, 0}, {W - 1, H - 1}, {0, H - 1}};
  for (int32_t k = 0; k < 4; ++k) {
    int32_t p[2];
    quillonAffineTransform(corners[k], p, transform);
    if (k == 0 || p[0] < left) left = p[0];
    if (k == 0 || p[0] > right) right = p[0];
    if (k == 0 || p[1] < top) top = p[1];
    if (k == 0 || p[1] > bottom) bottom = p[1];
  }
  if (left < 0) left = 0;
  if (top < 0) top = 0;
  if (right > W - 1) right = W - 1;
  if (bottom > H - 1) bottom = H - 1;
  // A box one pixel wide or high counts as no overlap: true with zero counts, unlike the false of
  // a shortage.
  if (right - left <= 0 || bottom - top <= 0) return true;

  gIpImage* src = Unpack(from);
  gIpImage* dst = Unpack(to);
  gIpImage* shifted = mallocMatData(3, 3, 4);
  gIpImage* warped = mallocMatData(right - left + 1, bottom - top + 1, 1);
  const bool ok = src && dst && shifted && warped;
  if (ok) {
    memcpy(shifted->data, transform->data, 9 * sizeof(int32_t));
    int32_t* m = reinterpret_cast<int32_t*>(shifted->data);
    // The translation is Q8, so moving the box corner to the origin of warped takes 256 per pixel:
    // left = 10 subtracts 2560.
    m[2] = int32_t(int64_t(m[2]) - 256 * int64_t(left));
    m[5] = int32_t(int64_t(m[5]) - 256 * int64_t(top));
    // 255 marks places without a source pixel; the u > 1 test below leaves them out of the counts.
    memset(warped->data, 255, size_t(warped->dataSize));
    WarpAffine(src, warped, shifted, src->rows, src->cols, warped->rows, warped->cols);
    for (int32_t y = 0; y < warped->rows; ++y) {
      const int32_t ty = top + y;
      // The box was clipped to the size of from, so a smaller to needs its own bounds.
      if (ty < 0 || ty >= dst->rows) continue;
      for (int32_t c = 0; c < warped->cols; ++c) {
        const int32_t tx = left + c;
        if (tx < 0 || tx >= dst->cols) continue;
        const uint8_t u = warped->data[int64_t(y) * warped->cols + c];
        const uint8_t v = dst->data[int64_t(ty) * dst->cols + tx];
        if (u > 1 || v > 1) continue;
        ++a->n;
        a->ones += u & v;
        a->zeros += (u | v) == 0;
        a->someZero += (u & v) == 0;
      }
    }
  }
  IpImageFree(&src);
  IpImageFree(&dst);
  IpImageFree(&shifted);
  IpImageFree(&warped);
  return ok;
}

bool Arguments(const gIpImage* from, const gIpImage* to, const gIpImage* transform) {
  return Usable(from, 1) && Usable(to, 1) && Usable(transform, 4) &&
         int64_t(transform->cols) * transform->rows >= 9;
}

}  // namespace

int32_t BinaryImg_Likeness(const gIpImage* from, const gIpImage* to, const gIpImage* transform) {
  if (!Arguments(from, to, transform)) return -1;
  Agreement a;
  if (!Compare(from, to, transform, &a)) return -1;
  // Nothing compared: no support (rather than a division by zero).
  if (a.n == 0) return 0;
  const int64_t zeroShare = (256 * a.zeros + a.n / 2) / a.n;
  const int64_t oneShare = (256 * a.ones + a.n / 2) / a.n;
  // Half the pixels of from, as cols counts bytes. Up to there the bonus grows from 19 to 38: with
  // half = 4608, n = 2304 adds 19 + 9.
  const int64_t half = 4 * int64_t(from->cols) * from->rows;
  int64_t score = a.n > half ? zeroShare + 38 : zeroShare + 19 + (19 * a.n) / half;
  // Few common ones make zeros weak evidence: a share up to 15 always gives 128, 16 to 23 only
  // when the score is at most 230.
  if (oneShare <= 23 && (oneShare <= 15 || score <= 230)) score = 128;
  return int32_t(score);
}

int32_t LBinaryImg_Likeness(const fingerTemplateDetails* tpl, const gIpImage* from,
                            const gIpImage* to, const gIpImage* transform) {
  (void)tpl;
  if (!Arguments(from, to, transform)) return -1;
  Agreement a;
  if (!Compare(from, to, transform, &a)) return -1;
  if (a.someZero == 0) return 0;
  return int32_t((256 * a.zeros + a.someZero / 2) / a.someZero);
}
