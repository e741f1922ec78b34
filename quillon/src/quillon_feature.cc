/*
 * Turns a capture into a patch record: a bit-packed binary image plus keypoints sorted by
 * brightness. ComputeFeaturePoint widens and filters the capture, and both the binary image and
 * the detector work on the filtered plane, whereas MarkBrightness reads the unfiltered capture.
 * DarkFirst runs last because it sorts by the flags MarkBrightness sets.
 */
#include "quillon_feature.h"

#include <string.h>

#include "quillon_convert.h"
#include "quillon_filter.h"
#include "quillon_heap.h"
#include "quillon_result.h"

const uint8_t bit_id[9] = {0, 1, 2, 4, 8, 16, 32, 64, 128};

namespace {

// A keypoint is bright when its five-pixel cross sums above 644.
constexpr int32_t kBrightSum = 644;

int32_t ClampTo(int32_t v, int32_t n) { return v < 0 ? 0 : v >= n ? n - 1 : v; }

}  // namespace

// The sum 644 is an average of 128.8: five pixels of 129 give flag 1, five of 128 give 0. At a
// border the clamped neighbour repeats the edge pixel, so that pixel counts twice.
void MarkBrightness(const gIpImage* image, gCruxPoint* kp, int32_t n) {
  auto at = [&](int32_t x, int32_t y) -> int32_t {
    return image->data[int64_t(ClampTo(y, image->rows)) * image->cols + ClampTo(x, image->cols)];
  };
  for (int32_t k = 0; k < n; ++k) {
    const int32_t x = int8_t(uint16_t(kp[k].dx) >> 8);
    const int32_t y = int8_t(uint16_t(kp[k].dy) >> 8);
    const int32_t sum = at(x - 1, y) + at(x + 1, y) + at(x, y) + at(x, y - 1) + at(x, y + 1);
    kp[k].flag = sum > kBrightSum ? 1 : 0;
  }
}

// Flags must be 0 or 1; other values can keep the loop from ending. Flags 1, 0, 1, 0 become 0, 0,
// 1, 1 after one swap, and the result is 2.
int32_t DarkFirst(gCruxPoint* kp, int32_t n) {
  int32_t i = 0, j = n - 1;
  while (i < j) {
    while (i < j && kp[i].flag == 0) ++i;
    while (j > i && kp[j].flag == 1) --j;
    if (i < j) {
      const gCruxPoint t = kp[i];
      kp[i] = kp[j];
      kp[j] = t;
    }
  }
  // Counting afresh also covers n of 0 or 1, where the loop above does not run.
  int32_t zeros = 0;
  for (int32_t k = 0; k < n; ++k) zeros += kp[k].flag == 0;
  return zeros;
}

namespace {

void ClearCounters(gTemplate* patch) {
  patch->is_stitch = 0;
  patch->idx = 0;
  patch->GainQualityTotal = 0;
  patch->type = 0;
  patch->add_pixels = 0;
  patch->relative_id = 0;
  patch->replace_freq = 0;
  patch->recognize_freq = 0;
}

}  // namespace

gIpImage* binaryzationImg(const gIpImage* image) {
  // Up to seven columns at the right that do not fill a byte are dropped. Pixels 0 and 3 above 200
  // give the byte 1 | 8 = 9.
  const int32_t bytes = image->cols / 8;
  gIpImage* bw = mallocMatData(bytes, image->rows, 1);
  if (!bw) return nullptr;
  for (int32_t r = 0; r < image->rows; ++r) {
    const uint8_t* src = image->data + int64_t(r) * image->cols;
    uint8_t* dst = bw->data + int64_t(r) * bytes;
    for (int32_t j = 0; j < bytes; ++j) {
      uint8_t v = 0;
      for (int32_t k = 0; k < 8; ++k)
        if (src[8 * j + k] > 200) v = uint8_t(v | bit_id[k + 1]);
      dst[j] = v;
    }
  }
  return bw;
}

int32_t ComputeFeaturePoint(const gIpImage* image, gTemplate* patch) {
  if (!patch) return GR_BAD_PARAM;
  // The old state goes before the capture is checked, so a rejected capture leaves an empty patch
  // too. bw_ims must be null or a live plane on entry.
  IpImageFree(&patch->bw_ims);
  patch->keyPointNum = 0;
  patch->zeroIdx = 0;
  ClearCounters(patch);
  if (!image || !image->data || image->dataType != 1 || image->cols < 1 || image->rows < 1)
    return GR_BAD_PARAM;

  gIpImage* filtered = mallocMatData(image->cols, image->rows, 1);
  gIpImage* wide = mallocMatData(image->cols, image->rows, 2);
  gIpImage* smooth = mallocMatData(image->cols, image->rows, 2);
  bool ok = filtered && wide && smooth;
  if (ok) {
    imToGray(image, wide);
    ok = quillonf2D(wide, smooth, nullptr);
  }
  if (ok) {
    imToChar(smooth, filtered);
    patch->bw_ims = binaryzationImg(filtered);
    ok = patch->bw_ims != nullptr;
  }
  int32_t count = 0;
  ok = ok && Harris(filtered, patch->keyPoint, &count, CMD_FINGER_REGONIZE);
  IpImageFree(&filtered);
  IpImageFree(&wide);
  IpImageFree(&smooth);
  if (!ok) {
    IpImageFree(&patch->bw_ims);
    return GR_NO_MEMORY;
  }
  MarkBrightness(image, patch->keyPoint, count);
  patch->zeroIdx = DarkFirst(patch->keyPoint, count);
  patch->keyPointNum = count;
  return GR_SUCCESS;
}

gTemplate* ComputeFeature(const gIpImage* image) {
  auto* patch = static_cast<gTemplate*>(GR_MALLOC(sizeof(gTemplate)));
  if (!patch) return nullptr;
  // Needed before ComputeFeaturePoint, which releases whatever bw_ims points to. On failure it has
  // already released its own plane, so freeing the record is enough.
  memset(patch, 0, sizeof *patch);
  if (ComputeFeaturePoint(image, patch) != GR_SUCCESS) {
    GR_FREE(patch);
    return nullptr;
  }
  return patch;
}
