/*
 * Turns a finger template into a flat little-endian byte string and back. Writing walks the
 * sections in a fixed order, each writer returning its length so that the next one knows where to
 * start. The size functions repeat that layout in arithmetic, so a change to a writer needs the
 * same change in its size function and in both kinds of reader. IncreaseTemplateData shares only
 * unpackFingerInfo with the piece readers: it goes through Cursor and the Read functions, which
 * check bounds, shapes and cross-references before a template is handed out, while the unpack
 * functions take their source as it is.
 */
#include "quillon_pack.h"

#include <string.h>

#include <initializer_list>

#include "quillon_heap.h"

namespace {

// As a signed dataSize this would be -1, so the size of a real image cannot be mistaken for it.
constexpr uint32_t kAbsent = 0xFFFFFFFFu;
// Four 16-bit fields and six 32-bit descriptor words: 8 + 24.
constexpr uint32_t kKeyPointBytes = 32;
constexpr uint32_t kPatchWords = 11;
// Thirty 4-byte order entries (120), fp_sign (4), 64 bytes of version, 1024 of modify and five
// 4-byte words (20).
constexpr uint32_t kFingerInfoBytes = 1232;

void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
uint32_t Get32(const uint8_t* p) {
  // The casts come before the shifts: a byte promoted to int and shifted by 24 could run into the
  // sign bit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Elements wider than a byte are stored little-endian.
void PutData(uint8_t* dst, const gIpImage* m) {
  const size_t n = size_t(m->dataSize);
  switch (m->dataType) {
    case 2:
      for (size_t i = 0; i + 2 <= n; i += 2) {
        uint16_t v;
        // memcpy reads the element without assuming that the byte buffer is aligned for it, and
        // Put16 then fixes the byte order whatever the host's is.
        memcpy(&v, m->data + i, 2);
        Put16(dst + i, v);
      }
      return;
    case 4:
      for (size_t i = 0; i + 4 <= n; i += 4) {
        uint32_t v;
        memcpy(&v, m->data + i, 4);
        Put32(dst + i, v);
      }
      return;
    case 8:
      for (size_t i = 0; i + 8 <= n; i += 8) {
        uint32_t lo, hi;
        uint64_t v;
        memcpy(&v, m->data + i, 8);
        // The low word goes first, so the eight bytes together are little-endian too.
        lo = uint32_t(v);
        hi = uint32_t(v >> 32);
        Put32(dst + i, lo);
        Put32(dst + i + 4, hi);
      }
      return;
    default:
      memcpy(dst, m->data, n);
  }
}

void GetData(uint8_t* dst, const uint8_t* src, uint32_t n, int32_t type) {
  switch (type) {
    case 2:
      for (uint32_t i = 0; i + 2 <= n; i += 2) {
        const uint16_t v = Get16(src + i);
        memcpy(dst + i, &v, 2);
      }
      return;
    case 4:
      for (uint32_t i = 0; i + 4 <= n; i += 4) {
        const uint32_t v = Get32(src + i);
        memcpy(dst + i, &v, 4);
      }
      return;
    case 8:
      for (uint32_t i = 0; i + 8 <= n; i += 8) {
        const uint64_t v = uint64_t(Get32(src + i)) | uint64_t(Get32(src + i + 4)) << 32;
        memcpy(dst + i, &v, 8);
      }
      return;
    default:
      memcpy(dst, src, n);
  }
}

uint32_t PutKeyPoint(uint8_t* dst, const gCruxPoint& k) {
  Put16(dst, uint16_t(k.flag));
  Put16(dst + 2, uint16_t(k.dx));
  Put16(dst + 4, uint16_t(k.dy));
  Put16(dst + 6, uint16_t(k.ori));
  for (int w = 0; w < 6; ++w) Put32(dst + 8 + 4 * w, uint32_t(k.quillonCast_des[w]));
  return kKeyPointBytes;
}

void GetKeyPoint(gCruxPoint* k, const uint8_t* src) {
  k->flag = int16_t(Get16(src));
  k->dx = int16_t(Get16(src + 2));
  k->dy = int16_t(Get16(src + 4));
  k->ori = int16_t(Get16(src + 6));
  for (int w = 0; w < 6; ++w) k->quillonCast_des[w] = int32_t(Get32(src + 8 + 4 * w));
}

// The eleven words of a patch in their packed order.
void PatchWords(const gTemplate* p, int32_t* w) {
  // SetPatchWords reads the same positions back. The order is that of the stored format, not of
  // the fields in gTemplate, so the struct cannot simply be copied.
  const int32_t v[kPatchWords] = {p->is_stitch,        p->originImgQuality, p->originImgValidArea,
                                  p->zeroIdx,          p->idx,              p->GainQualityTotal,
                                  p->type,             p->add_pixels,       p->relative_id,
                                  p->replace_freq,     p->recognize_freq};
  memcpy(w, v, sizeof v);
}
void SetPatchWords(gTemplate* p, const int32_t* w) {
  p->is_stitch = w[0];
  p->originImgQuality = w[1];
  p->originImgValidArea = w[2];
  p->zeroIdx = w[3];
  p->idx = w[4];
  p->GainQualityTotal = w[5];
  p->type = w[6];
  p->add_pixels = w[7];
  p->relative_id = w[8];
  p->replace_freq = w[9];
  p->recognize_freq = w[10];
}

// --- The bounded reader of IncreaseTemplateData ---------------------------

// The bytes still to read; every read checks that they are there.
struct Cursor {
  const uint8_t* p;
  uint32_t left;
  bool Take(uint32_t n, const uint8_t** at) {
    // Comparing with left before moving keeps p inside the buffer, and a refused read leaves the
    // cursor where it was. The bytes are not copied: *at points into the source.
    if (n > left) return false;
    *at = p;
    p += n;
    left -= n;
    return true;
  }
  bool U32(uint32_t* v) {
    const uint8_t* at;
    if (!Take(4, &at)) return false;
    *v = Get32(at);
    return true;
  }
  bool I32(int32_t* v) {
    uint32_t u;
    if (!U32(&u)) return false;
    *v = int32_t(u);
    return true;
  }
};

// kBad ends as GR_BAD_PARAM and kNoMemory as GR_NO_MEMORY, so the readers pass the value up
// unchanged.
enum class Read { kOk, kBad, kNoMemory };

// The shapes a stored matrix may have where it is read.
enum class Shape { kBinaryImage, kTransform, kMosaic };

// Columns of a bit image count bytes of eight pixels: a footprint is 12 x 96, and a mosaic limit
// of 600 pixels allows 75 columns.
bool ShapeFits(Shape s, int32_t cols, int32_t rows, int32_t type) {
  switch (s) {
    case Shape::kBinaryImage:
      return cols == kFootprintSide / 8 && rows == kFootprintSide && type == 1;
    case Shape::kTransform:
      return cols == 3 && rows == 3 && type == 4;
    case Shape::kMosaic:
      return type == 1 && cols >= kFootprintSide / 8 && 8 * cols <= kMosaicMaxCols &&
             rows >= kFootprintSide && rows <= kMosaicMaxRows;
  }
  return false;
}

// Checks the header and takes the data before allocating, so a malformed matrix costs no memory.
// *out is null unless a matrix was read in full.
Read ReadMat(Cursor& c, gIpImage** out, Shape shape, bool mayBeAbsent) {
  *out = nullptr;
  uint32_t ds;
  if (!c.U32(&ds)) return Read::kBad;
  if (ds == kAbsent) return mayBeAbsent ? Read::kOk : Read::kBad;
  int32_t cols, rows, step, type;
  if (!c.I32(&cols) || !c.I32(&rows) || !c.I32(&step) || !c.I32(&type)) return Read::kBad;
  if (type != 1 && type != 2 && type != 4 && type != 8) return Read::kBad;
  if (cols < 0 || rows < 0) return Read::kBad;
  // This must come before the dataSize test: once cols * type is known to fit in the 32 bits of
  // step, the 64-bit product with rows below cannot overflow.
  if (int64_t(step) != int64_t(cols) * type) return Read::kBad;
  if (int64_t(ds) != int64_t(cols) * rows * type) return Read::kBad;
  if (!ShapeFits(shape, cols, rows, type)) return Read::kBad;
  const uint8_t* data;
  if (!c.Take(ds, &data)) return Read::kBad;
  gIpImage* m = mallocMatData(cols, rows, uint8_t(type));
  if (!m) return Read::kNoMemory;
  GetData(m->data, data, ds, type);
  *out = m;
  return Read::kOk;
}

Read ReadPatch(Cursor& c, gTemplate** out) {
  *out = nullptr;
  auto* p = static_cast<gTemplate*>(GR_MALLOC(sizeof(gTemplate)));
  if (!p) return Read::kNoMemory;
  // Zeroed first, so that deleteFeature on a failed read finds no stray pointers.
  memset(p, 0, sizeof *p);
  Read r = ReadMat(c, &p->bw_ims, Shape::kBinaryImage, false);
  int32_t n = 0;
  if (r == Read::kOk && (!c.I32(&n) || n < 0 || n > kMaxKeyPoints)) r = Read::kBad;
  const uint8_t* keys = nullptr;
  // n is at most 180 here, so the product is at most 5760 and cannot wrap; a negative n was
  // refused above, as the cast would make it huge.
  if (r == Read::kOk && !c.Take(uint32_t(n) * kKeyPointBytes, &keys)) r = Read::kBad;
  int32_t w[kPatchWords];
  for (uint32_t i = 0; i < kPatchWords && r == Read::kOk; ++i)
    if (!c.I32(&w[i])) r = Read::kBad;
  if (r != Read::kOk) {
    deleteFeature(&p);
    return r;
  }
  p->keyPointNum = n;
  for (int32_t i = 0; i < n; ++i) GetKeyPoint(&p->keyPoint[i], keys + i * kKeyPointBytes);
  SetPatchWords(p, w);
  p->feat_ptr = nullptr;
  // Keypoints with flag 0 come first and zeroIdx is their number, so it marks a boundary inside
  // the valid keypoints and may equal keyPointNum but not pass it.
  if (p->zeroIdx < 0 || p->zeroIdx > p->keyPointNum) {
    deleteFeature(&p);
    return Read::kBad;
  }
  *out = p;
  return Read::kOk;
}

Read ReadTransform(Cursor& c, gAffineMatrix** out) {
  *out = nullptr;
  int32_t inliers;
  if (!c.I32(&inliers)) return Read::kBad;
  gAffineMatrix* e = NewPairEntry();
  if (!e) return Read::kNoMemory;
  e->inlinersnum = inliers;
  // A pair entry may lack a matrix; the inlier count is kept as stored in that case too.
  const Read r = ReadMat(c, &e->tranm, Shape::kTransform, true);
  if (r != Read::kOk) {
    FreePairEntry(e);
    return r;
  }
  *out = e;
  return Read::kOk;
}

Read ReadFingerInfo(Cursor& c, fingerDetails* info) {
  const uint8_t* b;
  if (!c.Take(kFingerInfoBytes, &b)) return Read::kBad;
  unpackFingerInfo(info, b);
  return Read::kOk;
}

// What later code indexes by: rows where the table puts them, a visiting
// order that is a permutation, once stitching began a stitched start patch
// below every other stitched patch, each of which has its transform to the
// start.
bool Consistent(fingerTemplateDetails* t) {
  // Rows follow each other without gaps: each patch's idx must be the sum of the row lengths
  // before it, and the final sum must use up all the transforms.
  const int32_t n = int32_t(t->g_fpTemplateNum);
  const int64_t m = t->g_gAffineMatrixNum;
  int64_t next = 0;
  for (int32_t k = 0; k < n; ++k) {
    if (t->g_fpTemplate[k]->idx != next) return false;
    next += RowLength(k);
  }
  if (next != m) return false;
  bool seen[kMaxPatches] = {};
  for (int32_t p = 0; p < n; ++p) {
    const int32_t v = t->fg_info.regSort[p];
    // The range test guards the index into seen. With n values in range and none repeated, each
    // patch occurs once: for n = 3, the order 2, 0, 2 fails at the second 2.
    if (v < 0 || v >= n || seen[v]) return false;
    seen[v] = true;
  }
  const MosaicDetails& s = t->sticth_info;
  // A template with patches needs a mosaic; only an empty one may be stored without.
  if (n > 0 && !s.stitch_im) return false;
  // With is_start not 1, start_id and the stitch marks are accepted as stored.
  if (s.is_start != 1) return true;
  if (s.start_id < 0 || s.start_id >= n || t->g_fpTemplate[s.start_id]->is_stitch != 1)
    return false;
  for (int32_t k = 0; k < n; ++k) {
    if (k == s.start_id || t->g_fpTemplate[k]->is_stitch == 0) continue;
    if (k < s.start_id || !PairMatrix(t, k, s.start_id)) return false;
  }
  return true;
}

Read ReadTemplate(Cursor& c, fingerTemplateDetails* t) {
  uint32_t n, m;
  if (!c.U32(&n) || !c.U32(&m)) return Read::kBad;
  // Both counts are bounded before the loops, which write into fixed arrays of the template.
  if (n > uint32_t(kMaxPatches) || m > uint32_t(kMaxTransforms)) return Read::kBad;
  for (uint32_t i = 0; i < n; ++i) {
    const Read r = ReadPatch(c, &t->g_fpTemplate[i]);
    if (r != Read::kOk) return r;
    // Raised after each patch rather than set to n at once, so when a later read fails the count
    // covers exactly the patches completed so far.
    t->g_fpTemplateNum = i + 1;
  }
  for (uint32_t i = 0; i < m; ++i) {
    const Read r = ReadTransform(c, &t->g_gAffineMatrix[i]);
    if (r != Read::kOk) return r;
    t->g_gAffineMatrixNum = i + 1;
  }
  MosaicDetails& s = t->sticth_info;
  Read r = ReadMat(c, &s.stitch_im, Shape::kMosaic, true);
  if (r != Read::kOk) return r;
  int32_t w[4];
  for (int32_t& v : w)
    if (!c.I32(&v)) return Read::kBad;
  s.start_id = w[0];
  s.is_start = w[1];
  s.xoff = w[2];
  s.yoff = w[3];
  r = ReadFingerInfo(c, &t->fg_info);
  if (r != Read::kOk) return r;
  return Consistent(t) ? Read::kOk : Read::kBad;
}

}  // namespace

uint32_t getPackMatSize(const gIpImage* matrix) {
  return matrix ? uint32_t(matrix->dataSize) + 20 : 4;
}

uint32_t getPpackFpTemplateSize(const gTemplate* patch) {
  if (!patch) return 0;
  // 48 is keyPointNum (4) and the eleven words (44). A full patch has an image of 1152 + 20 bytes
  // and 180 keypoints: 1172 + 5760 + 48 = 6980.
  return getPackMatSize(patch->bw_ims) + kKeyPointBytes * uint32_t(patch->keyPointNum) + 48;
}

uint32_t getPackHSize(const gAffineMatrix* transform) {
  if (!transform) return 0;
  // The inlier count (4) precedes the matrix: 4 + 20 + 36 = 60 bytes for a 3 x 3 transform of
  // 4-byte elements, 4 + 4 when only the absent marker follows.
  return transform->tranm ? uint32_t(transform->tranm->dataSize) + 24 : 8;
}

uint32_t getPackStitchInfoSize(const MosaicDetails* mosaic) {
  if (!mosaic) return 0;
  // Four words (16) follow the matrix header and data, or the 4-byte absent marker.
  return mosaic->stitch_im ? uint32_t(mosaic->stitch_im->dataSize) + 36 : 20;
}

uint32_t getPackFingerInfoSize(const fingerDetails* info) { return info ? kFingerInfoBytes : 0; }

// Writes as many bytes as getPackMatSize reports; dst comes without a length, so the caller must
// have made the room.
uint32_t packMat(const gIpImage* matrix, uint8_t* dst) {
  if (!dst) return 0;
  if (!matrix) {
    Put32(dst, kAbsent);
    return 4;
  }
  Put32(dst, uint32_t(matrix->dataSize));
  Put32(dst + 4, uint32_t(matrix->cols));
  Put32(dst + 8, uint32_t(matrix->rows));
  Put32(dst + 12, uint32_t(matrix->step));
  Put32(dst + 16, uint32_t(matrix->dataType));
  PutData(dst + 20, matrix);
  return 20 + uint32_t(matrix->dataSize);
}

// Restores the header fields as stored, without comparing them with each other, and returns 0 with
// nothing kept when an allocation fails. The caller owns the new matrix.
uint32_t unpackMat(gIpImage** matrix, const uint8_t* src) {
  if (!matrix || !src) return 0;
  const uint32_t ds = Get32(src);
  if (ds == kAbsent) {
    *matrix = nullptr;
    return 4;
  }
  auto* m = static_cast<gIpImage*>(GR_MALLOC(sizeof(gIpImage)));
  if (!m) return 0;
  memset(m, 0, sizeof *m);
  m->dataSize = int32_t(ds);
  m->cols = int32_t(Get32(src + 4));
  m->rows = int32_t(Get32(src + 8));
  m->step = int32_t(Get32(src + 12));
  m->dataType = int32_t(Get32(src + 16));
  // An empty matrix is accepted and keeps the null data pointer from the memset.
  if (ds > 0) {
    m->data = static_cast<uint8_t*>(GR_MALLOC(ds));
    if (!m->data) {
      GR_FREE(m);
      return 0;
    }
    GetData(m->data, src + 20, ds, m->dataType);
  }
  *matrix = m;
  return 20 + ds;
}

uint32_t packFpTemplate(const gTemplate* patch, uint8_t* dst) {
  if (!patch || !dst) return 0;
  uint32_t at = packMat(patch->bw_ims, dst);
  Put32(dst + at, uint32_t(patch->keyPointNum));
  at += 4;
  for (int32_t i = 0; i < patch->keyPointNum && i < kMaxKeyPoints; ++i)
    at += PutKeyPoint(dst + at, patch->keyPoint[i]);
  int32_t w[kPatchWords];
  PatchWords(patch, w);
  for (int32_t v : w) {
    Put32(dst + at, uint32_t(v));
    at += 4;
  }
  return at;
}

uint32_t unpackFpTemplate(gTemplate** patch, const uint8_t* src) {
  if (!patch || !src) return 0;
  auto* p = static_cast<gTemplate*>(GR_MALLOC(sizeof(gTemplate)));
  if (!p) return 0;
  memset(p, 0, sizeof *p);
  uint32_t at = unpackMat(&p->bw_ims, src);
  // A failed unpackMat leaves bw_ims null, so only p is left to free.
  if (at == 0) {
    GR_FREE(p);
    return 0;
  }
  int32_t n = int32_t(Get32(src + at));
  at += 4;
  if (n < 0) n = 0;
  if (n > kMaxKeyPoints) n = kMaxKeyPoints;
  p->keyPointNum = n;
  for (int32_t i = 0; i < n; ++i, at += kKeyPointBytes) GetKeyPoint(&p->keyPoint[i], src + at);
  int32_t w[kPatchWords];
  for (int32_t& v : w) {
    v = int32_t(Get32(src + at));
    at += 4;
  }
  SetPatchWords(p, w);
  *patch = p;
  return at;
}

uint32_t packH(const gAffineMatrix* transform, uint8_t* dst) {
  if (!transform || !dst) return 0;
  Put32(dst, uint32_t(transform->inlinersnum));
  return 4 + packMat(transform->tranm, dst + 4);
}

uint32_t unpackH(gAffineMatrix** transform, const uint8_t* src) {
  if (!transform || !src) return 0;
  gAffineMatrix* e = NewPairEntry();
  if (!e) return 0;
  e->inlinersnum = int32_t(Get32(src));
  const uint32_t at = unpackMat(&e->tranm, src + 4);
  if (at == 0) {
    FreePairEntry(e);
    return 0;
  }
  *transform = e;
  return 4 + at;
}

uint32_t packStitchInfo(const MosaicDetails* mosaic, uint8_t* dst) {
  if (!mosaic || !dst) return 0;
  uint32_t at = packMat(mosaic->stitch_im, dst);
  for (int32_t v : {mosaic->start_id, mosaic->is_start, mosaic->xoff, mosaic->yoff}) {
    Put32(dst + at, uint32_t(v));
    at += 4;
  }
  return at;
}

uint32_t unpackStitchInfo(MosaicDetails* mosaic, const uint8_t* src) {
  if (!mosaic || !src) return 0;
  // Replaces the stitch_im pointer without releasing an old one, so the record has to arrive
  // without a mosaic of its own.
  uint32_t at = unpackMat(&mosaic->stitch_im, src);
  if (at == 0) return 0;
  mosaic->start_id = int32_t(Get32(src + at));
  mosaic->is_start = int32_t(Get32(src + at + 4));
  mosaic->xoff = int32_t(Get32(src + at + 8));
  mosaic->yoff = int32_t(Get32(src + at + 12));
  return at + 16;
}

// The offsets are literal, so resizing an array in fingerDetails would need new offsets and a new
// kFingerInfoBytes. All kMaxPatches order entries are stored, used or not.
uint32_t packFingerInfo(const fingerDetails* info, uint8_t* dst) {
  if (!info || !dst) return 0;
  for (int i = 0; i < kMaxPatches; ++i) Put32(dst + 4 * i, uint32_t(info->regSort[i]));
  Put32(dst + 120, uint32_t(info->fp_sign));
  memcpy(dst + 124, info->version, sizeof info->version);
  memcpy(dst + 188, info->modify, sizeof info->modify);
  Put32(dst + 1212, uint32_t(info->recognize_freq));
  Put32(dst + 1216, uint32_t(info->replace_num));
  Put32(dst + 1220, uint32_t(info->study_num));
  Put32(dst + 1224, uint32_t(info->finger_area));
  Put32(dst + 1228, info->fp_ptr);
  return kFingerInfoBytes;
}

uint32_t unpackFingerInfo(fingerDetails* info, const uint8_t* src) {
  if (!info || !src) return 0;
  for (int i = 0; i < kMaxPatches; ++i) info->regSort[i] = int32_t(Get32(src + 4 * i));
  info->fp_sign = int32_t(Get32(src + 120));
  memcpy(info->version, src + 124, sizeof info->version);
  memcpy(info->modify, src + 188, sizeof info->modify);
  info->recognize_freq = int32_t(Get32(src + 1212));
  info->replace_num = int32_t(Get32(src + 1216));
  info->study_num = int32_t(Get32(src + 1220));
  info->finger_area = int32_t(Get32(src + 1224));
  info->fp_ptr = Get32(src + 1228);
  return kFingerInfoBytes;
}

uint32_t GainReduceTemplateDataedLen(const GR_Template* pTemplateData) {
  if (!pTemplateData || !pTemplateData->pFingerTemplate) return 0;
  const fingerTemplateDetails* t = pTemplateData->pFingerTemplate;
  // Two 4-byte counts lead; an empty template without a mosaic therefore takes 8 + 20 + 1232 =
  // 1260 bytes.
  uint32_t len = 8;
  for (uint32_t i = 0; i < t->g_fpTemplateNum; ++i) len += getPpackFpTemplateSize(t->g_fpTemplate[i]);
  for (uint32_t i = 0; i < t->g_gAffineMatrixNum; ++i) len += getPackHSize(t->g_gAffineMatrix[i]);
  return len + getPackStitchInfoSize(&t->sticth_info) + getPackFingerInfoSize(&t->fg_info);
}

GR_UNUSUAL_U ReduceTemplateData(const GR_Template* pTemplateData, uint8_t* dst) {
  if (!pTemplateData || !dst || !pTemplateData->pFingerTemplate) return GR_BAD_PARAM;
  const fingerTemplateDetails* t = pTemplateData->pFingerTemplate;
  uint32_t at = 0;
  Put32(dst, t->g_fpTemplateNum);
  Put32(dst + 4, t->g_gAffineMatrixNum);
  at = 8;
  for (uint32_t i = 0; i < t->g_fpTemplateNum; ++i) at += packFpTemplate(t->g_fpTemplate[i], dst + at);
  for (uint32_t i = 0; i < t->g_gAffineMatrixNum; ++i) at += packH(t->g_gAffineMatrix[i], dst + at);
  at += packStitchInfo(&t->sticth_info, dst + at);
  packFingerInfo(&t->fg_info, dst + at);
  return GR_SUCCESS;
}

GR_UNUSUAL_U IncreaseTemplateData(const uint8_t* Source, uint32_t length,
                                  GR_Template** pTemplateData) {
  if (!Source || !pTemplateData || length == 0) return GR_BAD_PARAM;
  auto* handle = static_cast<GR_Template*>(GR_MALLOC(sizeof(GR_Template)));
  if (!handle) return GR_NO_MEMORY;
  fingerTemplateDetails* t = createTemplate();
  if (!t) {
    GR_FREE(handle);
    return GR_NO_MEMORY;
  }
  // Everything, the version text included, comes from the stored bytes.
  memset(t, 0, sizeof *t);
  Cursor c{Source, length};
  const Read r = ReadTemplate(c, t);
  if (r != Read::kOk) {
    freeTemplate(&t);
    GR_FREE(handle);
    return r == Read::kNoMemory ? GR_NO_MEMORY : GR_BAD_PARAM;
  }
  handle->pFingerTemplate = t;
  handle->imgLen = 0;
  *pTemplateData = handle;
  return GR_SUCCESS;
}
