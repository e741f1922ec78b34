// Patches of the second algorithm on arbitrary data: the keypoint records
// and binary images that stored templates bring back, matched, fitted,
// filtered and compared; and small captures turned into patches.  Byte 0
// picks the path:
//   even  two patches: their keypoint counts (bytes 1 and 2: a quarter of their
//         signed value, or 1000, beyond the room of 180, for 0x80), then
//         8 bytes per keypoint record (dx, dy, ori, a descriptor seed:
//         equal seeds give equal descriptors), the two binary images' seeds
//         and a transform of six words, all read cyclically;
//   odd   a capture of 2 .. 18 columns and rows (bytes 1 and 2) with the
//         rest of the input as its pixels, cyclically.
// Whatever the input: no crash or sanitizer report, every index a matcher
// or the filter writes is -1 or one of its patch's keypoints, masks 0 or 1,
// scores inside their range, patches consistent, the heap back where it was.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "quillon_feature.h"
#include "quillon_heap.h"
#include "quillon_keymatch.h"
#include "quillon_likeness.h"
#include "quillon_orient.h"
#include "quillon_result.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
  uint8_t byte() { return n ? p[at++ % n] : 0; }
  uint16_t u16() { return uint16_t(byte() | (byte() << 8)); }
  int32_t i32() { return int32_t(uint32_t(u16()) | (uint32_t(u16()) << 16)); }
};

uint32_t Next(uint32_t* s) {
  *s = *s * 1664525u + 1013904223u;
  return *s;
}

gTemplate* NewPatch(Reader& r, int32_t count) {
  auto* p = static_cast<gTemplate*>(GR_MALLOC(sizeof(gTemplate)));
  if (!p) return nullptr;
  std::memset(p, 0, sizeof *p);
  p->keyPointNum = count;
  for (int k = 0; k < kMaxKeyPoints; ++k) {
    gCruxPoint& kp = p->keyPoint[k];
    kp.dx = int16_t(r.u16());
    kp.dy = int16_t(r.u16());
    kp.ori = int16_t(r.u16());
    uint32_t s = r.u16();
    for (int w = 0; w < 6; ++w) kp.quillonCast_des[w] = int32_t(Next(&s));
  }
  return p;
}

gIpImage* BinaryImage(uint32_t seed) {
  gIpImage* bw = mallocMatData(12, 96, 1);
  if (!bw) return nullptr;
  const uint32_t density = seed & 3;
  for (int i = 0; i < bw->dataSize; ++i) {
    uint8_t v = uint8_t(Next(&seed) >> 24);
    if (density == 0) v = 0;
    if (density == 1) v &= uint8_t(Next(&seed) >> 24);
    bw->data[i] = v;
  }
  return bw;
}

bool Partner(int32_t v, const gTemplate* f) {
  const int32_t n = f->keyPointNum < 0 ? 0 : f->keyPointNum > kMaxKeyPoints ? kMaxKeyPoints : f->keyPointNum;
  return v == -1 || (v >= 0 && v < n);
}

void Patches(Reader& r) {
  auto count = [&] {
    const uint8_t b = r.byte();
    return b == 0x80 ? 1000 : int8_t(b) / 4;
  };
  const int32_t n1 = count(), n2 = count();
  gTemplate* f1 = NewPatch(r, n1);
  gTemplate* f2 = NewPatch(r, n2);
  gIpImage* b1 = BinaryImage(r.u16());
  gIpImage* b2 = BinaryImage(r.u16());
  gIpImage* given = mallocMatData(3, 3, 4);
  gIpImage* H = mallocMatData(3, 3, 4);
  gIpImage* mask = mallocMatData(kMatchPlaces, 1, 1);
  if (f1 && f2 && b1 && b2 && given && H && mask) {
    int32_t* g = reinterpret_cast<int32_t*>(given->data);
    for (int k = 0; k < 6; ++k) g[k] = r.i32();
    g[6] = g[7] = 0;
    g[8] = 1;

    std::vector<int32_t> map(kMaxKeyPoints, 5);
    quillonCastKeyPointMatch1(f1, f2, 15, map.data());
    int kept = 0;
    for (int k = 0; k < kMaxKeyPoints && k < n1; ++k) {
      FUZZ_CHECK(Partner(map[k], f2));
      kept += map[k] >= 0;
    }
    FUZZ_CHECK(kept <= 16);

    std::vector<int32_t> lhs(2 * kMatchPlaces, -1), tt(2 * 42, -1);
    quillonCastKeyPointMatch2(f1, f2, 20, tt.data(), 1, lhs.data());
    for (int k = 0; k < kMatchPlaces; ++k) {
      FUZZ_CHECK(Partner(lhs[2 * k], f1) && Partner(lhs[2 * k + 1], f2));
      FUZZ_CHECK((lhs[2 * k] < 0) == (lhs[2 * k + 1] < 0));
    }
    for (int k = 0; k < 42; ++k) FUZZ_CHECK(tt[k] == -1);
    for (int k = 0; k < 21; ++k) FUZZ_CHECK(Partner(tt[42 + 2 * k], f1) && Partner(tt[43 + 2 * k], f2));

    std::vector<fpCoordinate_fixed_t> p1, p2;
    std::vector<int32_t> src, dst, i1, i2;
    for (int k = 0; k < kMatchPlaces; ++k) {
      if (lhs[2 * k] < 0) continue;
      const gCruxPoint& a = f1->keyPoint[lhs[2 * k]];
      const gCruxPoint& b = f2->keyPoint[lhs[2 * k + 1]];
      p1.push_back({a.dx, a.dy});
      p2.push_back({b.dx, b.dy});
      src.push_back(a.ori);
      dst.push_back(b.ori);
      i1.push_back(lhs[2 * k]);
      i2.push_back(lhs[2 * k + 1]);
    }
    const int32_t n = int32_t(p1.size());
    int32_t error = 0;
    std::memset(mask->data, 0, kMatchPlaces);
    if (findAffineMatrix2(p1.data(), p2.data(), src.data(), dst.data(), n, H, mask, &error)) {
      const int32_t* h = reinterpret_cast<const int32_t*>(H->data);
      FUZZ_CHECK(h[6] == 0 && h[7] == 0 && h[8] == 1);
      FUZZ_CHECK(error >= 0 && error <= 1638400);
      for (int m = 0; m < kMatchPlaces; ++m) FUZZ_CHECK(mask->data[m] <= 1);
    }
    std::memset(mask->data, 0, kMatchPlaces);
    if (findAffineMatrix1(p1.data(), p2.data(), n, H, mask, &error))
      for (int m = 0; m < kMatchPlaces; ++m) FUZZ_CHECK(mask->data[m] <= 1);
    if (GC(nullptr, f1, f2, i1.data(), i2.data(), n))
      for (int m = 0; m < n; ++m) FUZZ_CHECK((i1[m] == -1) == (i2[m] == -1));

    const int32_t s = BinaryImg_Likeness(b1, b2, H);
    FUZZ_CHECK(s >= -1 && s <= 256 + 38);
    const int32_t l = LBinaryImg_Likeness(nullptr, b1, b2, given);
    FUZZ_CHECK(l >= -1 && l <= 256);
  }
  GR_FREE(f1);
  GR_FREE(f2);
  IpImageFree(&b1);
  IpImageFree(&b2);
  IpImageFree(&given);
  IpImageFree(&H);
  IpImageFree(&mask);
}

void Capture(Reader& r) {
  const int32_t cols = 2 + r.byte() % 17, rows = 2 + r.byte() % 17;
  std::vector<uint8_t> px(size_t(cols) * rows);
  for (auto& v : px) v = r.byte();
  gIpImage* img = generateImage(px.data(), cols, rows);
  if (!img) return;
  gTemplate* p = ComputeFeature(img);
  if (p) {
    FUZZ_CHECK(p->keyPointNum >= 0 && p->keyPointNum <= kMaxKeyPoints);
    FUZZ_CHECK(p->zeroIdx >= 0 && p->zeroIdx <= p->keyPointNum);
    FUZZ_CHECK(p->bw_ims && p->bw_ims->cols == cols / 8 && p->bw_ims->rows == rows);
    for (int k = 0; k < p->keyPointNum; ++k) {
      const gCruxPoint& kp = p->keyPoint[k];
      FUZZ_CHECK(kp.flag == (k < p->zeroIdx ? 0 : 1));
      FUZZ_CHECK(kp.dx >= 0 && (kp.dx >> 8) < cols && kp.dy >= 0 && (kp.dy >> 8) < rows);
      FUZZ_CHECK(kp.ori >= -12868 && kp.ori < 12868);
    }
    IpImageFree(&p->bw_ims);
    GR_FREE(p);
  }
  freeMatData(img);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t blocks = GR_heapStats().liveBlocks;
  Reader r{data + 1, size - 1};
  if (data[0] % 2 == 0)
    Patches(r);
  else
    Capture(r);
  FUZZ_CHECK(GR_heapStats().liveBlocks == blocks);
  return 0;
}
