// Stored templates of the second algorithm: any bytes handed to the reader
// of the packed form.  Whatever the input: no crash or sanitizer report, a
// refusal keeps nothing and leaves the out-pointer alone, and a template
// that is read keeps every invariant later code indexes by and packs back
// into exactly the bytes it was read from; the heap is back where it was.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "quillon_heap.h"
#include "quillon_interface.h"
#include "quillon_pack.h"
#include "quillon_template.h"

namespace {

void CheckInvariants(fingerTemplateDetails* t) {
  const int32_t n = int32_t(t->g_fpTemplateNum);
  const int64_t m = t->g_gAffineMatrixNum;
  FUZZ_CHECK(n >= 0 && n <= kMaxPatches);
  FUZZ_CHECK(m >= 0 && m <= kMaxTransforms);
  int64_t next = 0;
  bool seen[kMaxPatches] = {};
  for (int32_t k = 0; k < n; ++k) {
    const gTemplate* p = t->g_fpTemplate[k];
    FUZZ_CHECK(p && p->bw_ims && p->bw_ims->cols == 12 && p->bw_ims->rows == 96 &&
               p->bw_ims->dataType == 1);
    FUZZ_CHECK(p->keyPointNum >= 0 && p->keyPointNum <= kMaxKeyPoints);
    FUZZ_CHECK(p->zeroIdx >= 0 && p->zeroIdx <= p->keyPointNum);
    FUZZ_CHECK(p->idx == next);
    next += RowLength(k);
    const int32_t v = t->fg_info.regSort[k];
    FUZZ_CHECK(v >= 0 && v < n && !seen[v]);
    seen[v] = true;
  }
  for (int32_t k = n; k < kMaxPatches; ++k) FUZZ_CHECK(!t->g_fpTemplate[k]);
  FUZZ_CHECK(next == m);
  for (int64_t e = 0; e < m; ++e) {
    const gAffineMatrix* a = t->g_gAffineMatrix[e];
    FUZZ_CHECK(a);
    if (a->tranm) FUZZ_CHECK(a->tranm->cols == 3 && a->tranm->rows == 3 && a->tranm->dataType == 4);
  }
  const MosaicDetails& s = t->sticth_info;
  if (n > 0) FUZZ_CHECK(s.stitch_im);
  if (s.stitch_im)
    FUZZ_CHECK(s.stitch_im->dataType == 1 && s.stitch_im->cols >= 12 &&
               s.stitch_im->cols * 8 <= kMosaicMaxCols && s.stitch_im->rows >= 96 &&
               s.stitch_im->rows <= kMosaicMaxRows);
  if (s.is_start == 1) {
    FUZZ_CHECK(s.start_id >= 0 && s.start_id < n && t->g_fpTemplate[s.start_id]->is_stitch == 1);
    for (int32_t k = 0; k < n; ++k)
      if (k != s.start_id && t->g_fpTemplate[k]->is_stitch)
        FUZZ_CHECK(k > s.start_id && PairMatrix(t, k, s.start_id));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxPackedTemplate + 64) return 0;
  // The reader gets its own copy, so that reading past the input is caught.
  std::vector<uint8_t> bytes(data, data + size);
  const size_t blocks = GR_heapStats().liveBlocks;
  GR_Template* sentinel = reinterpret_cast<GR_Template*>(uintptr_t(0x1000));
  GR_Template* out = sentinel;
  const GR_UNUSUAL_U r = IncreaseTemplateData(size ? bytes.data() : nullptr, uint32_t(size), &out);
  if (r != GR_SUCCESS) {
    FUZZ_CHECK(r == GR_BAD_PARAM || r == GR_NO_MEMORY);
    FUZZ_CHECK(out == sentinel);
    FUZZ_CHECK(GR_heapStats().liveBlocks == blocks);
    return 0;
  }
  FUZZ_CHECK(out && out != sentinel && out->pFingerTemplate);
  CheckInvariants(out->pFingerTemplate);
  const uint32_t len = GainReduceTemplateDataedLen(out);
  FUZZ_CHECK(len <= size);
  std::vector<uint8_t> again(len);
  FUZZ_CHECK(ReduceTemplateData(out, again.data()) == GR_SUCCESS);
  FUZZ_CHECK(std::memcmp(again.data(), bytes.data(), len) == 0);
  FUZZ_CHECK(FreeTemplate(&out) == GR_SUCCESS && out == nullptr);
  FUZZ_CHECK(GR_heapStats().liveBlocks == blocks);
  return 0;
}
