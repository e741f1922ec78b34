// The second algorithm's numeric kernels on arbitrary data.  Byte 0 picks
// the path:
//   0  matrices: 18 int32 (A, B) and 6 points, composed, inverted, judged,
//      mapping a point, and a 16 x 16 warp through A;
//   1  a frame: byte 1 % 66 + 1 columns, byte 2 % 66 + 1 rows, byte 3 the
//      kernel row, byte 4 the measures (bits 1 and 2 the 64- and 32-point
//      finger-down measures), then pixels: the smoothing of the widened
//      frame, then the measures chosen.  Frames stay small and the 128-point
//      spectrum sums (a fixed 128 x 128 transform, whose bounds the tests
//      check) stay out, so that a run takes about a millisecond even with
//      the sanitizers.
// Whatever the input: no crash or sanitizer report, results inside their
// ranges, planes that keep their element type.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "quillon_convert.h"
#include "quillon_fft.h"
#include "quillon_filter.h"
#include "quillon_heap.h"
#include "quillon_math.h"
#include "quillon_matrix.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  int32_t word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(byte()) << (8 * i);
    return int32_t(v);
  }
};

void matrices(Reader& in) {
  gIpImage* A = mallocMatData(3, 3, 4);
  gIpImage* B = mallocMatData(3, 3, 4);
  gIpImage* D = mallocMatData(3, 3, 4);
  FUZZ_CHECK(A && B && D);
  for (gIpImage* m : {A, B})
    for (int i = 0; i < 9; ++i) reinterpret_cast<int32_t*>(m->data)[i] = in.word();
  quillonGEMMED_fixed(A, B, D);
  FUZZ_CHECK(reinterpret_cast<int32_t*>(D->data)[8] == 1);
  AffineMatrixInvert_fixed(A, D);
  const int32_t fit = quillonWas_fitTrans(D);
  FUZZ_CHECK(fit == 0 || fit == 1);
  const int32_t p[2] = {in.word(), in.word()};
  int32_t q[2];
  quillonAffineTransform(p, q, A);
  fpCoordinate_fixed_t s[3], t[3];
  for (int i = 0; i < 3; ++i) s[i] = {in.word(), in.word()};
  for (int i = 0; i < 3; ++i) t[i] = {in.word(), in.word()};
  int32_t a[9] = {};
  GainAffineMatrix(a, s, t);
  gIpImage* img = mallocMatData(16, 16, 1);
  gIpImage* out = mallocMatData(16, 16, 1);
  FUZZ_CHECK(img && out);
  for (int i = 0; i < 256; ++i) img->data[i] = uint8_t(i * 31);
  out->data[0] = 0;
  WarpAffine(img, out, A, 16, 16, 16, 16);
  int32_t dx = p[0], dy = p[1];
  CorAtan2(&dy, &dx);
  FUZZ_CHECK(dx >= 0);
  int32_t sn, cs;
  CorSinCos(q[0], &sn, &cs);
  FUZZ_CHECK(sn >= -16384 && sn <= 16384 && cs >= -16384 && cs <= 16384);
  FUZZ_CHECK(CorSqrt(int64_t(p[0]) * p[1]) >= 0);
  for (gIpImage* m : {A, B, D, img, out}) freeMatData(m);
}

void frame(Reader& in) {
  const int cols = in.byte() % 66 + 1, rows = in.byte() % 66 + 1;
  const int k = in.byte() % 10 - 1;  // -1 and 8 are refused
  const uint8_t measures = in.byte();
  gIpImage* img = mallocMatData(cols, rows, 1);
  FUZZ_CHECK(img);
  for (int i = 0; i < cols * rows; ++i) img->data[i] = in.byte();

  gIpImage* wide = mallocMatData(cols, rows, 2);
  FUZZ_CHECK(wide);
  imToGray(img, wide);
  const bool smoothed = quillonGB(wide, wide, cvSize(-1, -1), k);
  FUZZ_CHECK(smoothed == (k >= 0 && k <= 7));
  FUZZ_CHECK(wide->dataType == 2 && wide->cols == cols && wide->rows == rows);
  imToChar(wide, img);

  if (measures & 2) {
    int32_t a = -1;
    const bool ok = isFingerDownAmplitude_64(img, &a);
    FUZZ_CHECK(a >= 0 && a <= 255000);
    FUZZ_CHECK(ok == (cols >= 64 && rows >= 64));
  }
  if (measures & 4) {
    int32_t a = -1;
    const bool ok = isFingerDownAmplitude_32(img, &a);
    FUZZ_CHECK(a >= 0 && a <= 255000);
    FUZZ_CHECK(ok == (cols >= 32 && rows >= 32));
  }
  freeMatData(img);
  freeMatData(wide);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t blocks = GR_heapStats().liveBlocks;
  Reader in{data, size};
  if (in.byte() % 2 == 0)
    matrices(in);
  else
    frame(in);
  FUZZ_CHECK(GR_heapStats().liveBlocks == blocks);
  return 0;
}
