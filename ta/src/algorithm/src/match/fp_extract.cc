// Feature extraction front end: the images prepared from a capture, the
// working planes of one extraction, the acceptance of candidates and the
// patch-code grid.
#include "fp_extract.h"

#include <cstdint>
#include <cstring>

#include "fp_descriptor.h"
#include "fp_filter.h"
#include "fp_integral.h"
#include "fp_linear.h"
#include "fp_math.h"
#include "fp_memory.h"
#include "fp_morph.h"
#include "fp_orient.h"
#include "fp_pyramid.h"
#include "fp_sift.h"
#include "fp_sort.h"

namespace {

// Gradient planes: magnitude and orientation of layers 1..3 of both octaves.
constexpr int kGradPlanes = FP_SIFT_OCTAVES * FP_SIFT_LAYERS;
constexpr int kGaussRecords = FP_SIFT_OCTAVES * FP_SIFT_GAUSS;
constexpr int kDogRecords = FP_SIFT_OCTAVES * FP_SIFT_DOG;
// Fixed-point scale of the extractor: float pixel = 48 x grey level.
constexpr float kPixelScale = 48.0f;
constexpr uint32_t kNoPresetKernel = 0xFFFFFFFFu;

// Counts the positions FP_GRID_STEP, 2 * FP_GRID_STEP and so on below n - FP_GRID_STEP, rounding
// up so that it agrees with the sampling loops in generateFeatureEx. For n = 60 that is (60 - 14 +
// 6) / 7 = 7, positions 7 to 49; n = 15 gives 1 and n = 14 gives 0.
inline int gridCount(int n) {
  if (n < 2 * FP_GRID_STEP + 1) return 0;
  return (n - 2 * FP_GRID_STEP + FP_GRID_STEP - 1) / FP_GRID_STEP;
}

// A single-channel 8-bit image with pixels.
inline bool isGrey8(const fpImage* image) {
  return image != nullptr && image->data != nullptr && image->channels == 1 && image->depth == 8;
}

inline bool sameShape(const fpImage* a, const fpImage* b) {
  return a->height == b->height && a->width == b->width && a->channels == b->channels &&
         a->depth == b->depth;
}

void freeAll(float** planes, int n) {
  for (int i = 0; i < n; ++i) {
    finger_free(planes[i]);
    planes[i] = nullptr;
  }
}

}  // namespace

int patchGridCells(int rows, int cols) { return gridCount(rows) * gridCount(cols); }

// The limit on grid cells keeps the patch codes inside the keypoint records, one cell per record:
// 118 x 118 gives 15 * 15 = 225 cells and passes, 120 x 120 gives 16 * 16 = 256 and is refused.
// Even sides make a half-size plane exactly a quarter of a full one, which the size of the pyramid
// block counts on.
bool extractSizeSupported(int rows, int cols) {
  return rows >= 2 && cols >= 2 && rows <= FP_EXTRACT_MAX_SIDE && cols <= FP_EXTRACT_MAX_SIDE &&
         rows % 2 == 0 && cols % 2 == 0 && patchGridCells(rows, cols) <= FP_MAX_KEYPOINTS;
}

// Orientation is estimated on a half-size copy of the stretched image and mapped back to full size
// for gaborEx, which enhances work in place. The mask only selects the pixels that set the
// threshold: output is written for every pixel, so the caller has to mark the background itself.
int threshImageHist(const fpImage* image, fpImage* output, const uint8_t* mask) {
  const int rows = image->height;
  const int cols = image->width;
  const int n = rows * cols;
  uint8_t* work = static_cast<uint8_t*>(finger_malloc(n, 1));
  uint8_t* half = static_cast<uint8_t*>(finger_malloc((rows / 2) * (cols / 2), 1));
  uint8_t* map = static_cast<uint8_t*>(finger_malloc(n, 1));
  if (work == nullptr || half == nullptr || map == nullptr) {
    finger_free(map);
    finger_free(half);
    finger_free(work);
    return -1;
  }
  normallize(image->data, cols, rows, work, 0, 255);
  zoomImage(work, cols, rows, half, cols / 2, rows / 2, 2);
  getOrientMap_BOX(half, cols / 2, rows / 2, map, cols, rows, 6);
  gaborEx(work, cols, rows, map);

  // The threshold is the median of the enhanced values on the finger.
  int32_t hist[256] = {};
  int count = 0;
  for (int i = 0; i < n; ++i) {
    if (mask[i] != 0) {
      ++hist[work[i]];
      ++count;
    }
  }
  int t = 0;
  int cumulative = 0;
  for (int level = 0; level < 255; ++level) {
    cumulative += hist[level];
    // More than half of the counted pixels must lie at or below t: with 10 mask pixels t is the
    // sixth smallest value, if that is below 255. Otherwise, as for an empty mask, t stays 0.
    if (cumulative > count / 2) {
      t = level;
      break;
    }
  }
  uint8_t* out = output->data;
  for (int i = 0; i < n; ++i) out[i] = work[i] > t ? 255 : 0;

  finger_free(map);
  finger_free(half);
  finger_free(work);
  return 1;
}

// Follows the steps of threshImageHist up to the enhanced image, with other orientation and Gabor
// routines, then thresholds each pixel locally. The caller must fill output beforehand, since
// darker pixels are not written.
int threshImage(const fpImage* grey, fpImage* output) {
  const int rows = grey->height;
  const int cols = grey->width;
  const int n = rows * cols;
  uint8_t* work = static_cast<uint8_t*>(finger_malloc(n, 1));
  uint8_t* half = static_cast<uint8_t*>(finger_malloc((rows / 2) * (cols / 2), 1));
  uint8_t* map = static_cast<uint8_t*>(finger_malloc(n, 1));
  uint32_t* integral = static_cast<uint32_t*>(finger_malloc(n * 4, 1));
  if (work == nullptr || half == nullptr || map == nullptr || integral == nullptr) {
    finger_free(integral);
    finger_free(map);
    finger_free(half);
    finger_free(work);
    return -1;
  }
  normallize(grey->data, cols, rows, work, 0, 255);
  zoomImage(work, cols, rows, half, cols / 2, rows / 2, 2);
  getOrientMapCv(half, cols / 2, rows / 2, map, cols, rows, 6);
  gabor(work, cols, rows, map);
  integralImage(work, integral, rows, cols);

  // A pixel brighter than the mean of its 15 x 15 neighbourhood becomes a
  // ridge; others keep the output's value.
  uint8_t* out = output->data;
  for (int y = 0; y < rows; ++y) {
    const int r1 = y - 7 > 0 ? y - 7 : 0;
    const int r2 = y + 7 < rows - 1 ? y + 7 : rows - 1;
    for (int x = 0; x < cols; ++x) {
      const int c1 = x - 7 > 0 ? x - 7 : 0;
      const int c2 = x + 7 < cols - 1 ? x + 7 : cols - 1;
      // The first difference can wrap below zero, but unsigned arithmetic cancels that out in the
      // complete sum. The window is clipped at the edges, so area follows the clipped corners: 14
      // * 14 = 196 in the interior, 7 * 7 = 49 at pixel (0, 0) of a large enough image.
      const uint32_t s = ((integral[r1 * cols + c1] - integral[r1 * cols + c2]) +
                          integral[r2 * cols + c2]) -
                         integral[r2 * cols + c1];
      const uint32_t area = static_cast<uint32_t>((r2 - r1) * (c2 - c1));
      if (s < area * work[y * cols + x]) out[y * cols + x] = 255;
    }
  }
  finger_free(integral);
  finger_free(map);
  finger_free(half);
  finger_free(work);
  return 1;
}

// Candidates of both octaves go into one list, which is thinned and capped before the descriptors
// are computed and only then filtered into feature. The early returns leave feature untouched;
// once kpt_count is cleared, a failure leaves it at 0, because keypoints are written only after
// both descriptor passes have succeeded.
int generateFeatureEx(fpImage* grey, fpFeature* feature, fpImage* binarised, fpImage* mask) {
  if (feature == nullptr || binarised == nullptr) return -1;
  if (!isGrey8(grey) || !isGrey8(binarised) || !isGrey8(mask) || !sameShape(grey, binarised) ||
      !sameShape(grey, mask) || !extractSizeSupported(grey->height, grey->width)) {
    return -1;
  }
  const int rows = grey->height;
  const int cols = grey->width;
  const int n = rows * cols;

  // The image in fixed point and its pre-blurred copy, the base of the
  // octaves: blur 1.2 on an image taken to carry 0.5 already.
  float* image = static_cast<float*>(finger_malloc(n * 4, 1));
  if (image == nullptr) return -1;
  float* blurred = static_cast<float*>(finger_malloc(n * 4, 1));
  if (blurred == nullptr) {
    finger_free(image);
    return -1;
  }
  converto32(grey->data, cols, rows, image, kPixelScale);
  // Variances add under repeated Gaussian blurs, so the blur still missing is the root of 1.2 *
  // 1.2 - 0.5 * 0.5 = 1.44 - 0.25 = 1.19.
  gaussFilter_32f(image, rows, cols, blurred, cv_sqrt(1.19f), 0, kNoPresetKernel);

  // One block for both octaves' Gaussian and difference planes.
  const int half_cols = cols >> 1;
  const int half_rows = rows >> 1;
  const int q = half_rows * half_cols;
  // 44 bytes are eleven floats, so each octave has room for eleven planes, Gaussian and difference
  // ones together; n + n / 4 is one full-size plus one half-size plane. More planes per octave
  // need a larger factor, or p runs past the block.
  float* pyramid = static_cast<float*>(finger_malloc(44 * (n + (n >> 2)), 1));
  if (pyramid == nullptr) {
    finger_free(blurred);
    finger_free(image);
    return -1;
  }
  fpPlane base{};
  base.cols = cols;
  base.rows = rows;
  base.data = blurred;
  fpPlane gauss[kGaussRecords] = {};
  fpPlane dog[kDogRecords] = {};
  float* p = pyramid;
  for (int o = 0; o < FP_SIFT_OCTAVES; ++o) {
    const int oc = o == 0 ? cols : half_cols;
    const int orows = o == 0 ? rows : half_rows;
    const int size = o == 0 ? n : q;
    for (int i = 0; i < FP_SIFT_GAUSS; ++i, p += size) {
      gauss[o * FP_SIFT_GAUSS + i] = fpPlane{{0, 0}, oc, orows, p};
    }
  }
  for (int o = 0; o < FP_SIFT_OCTAVES; ++o) {
    const int oc = o == 0 ? cols : half_cols;
    const int orows = o == 0 ? rows : half_rows;
    const int size = o == 0 ? n : q;
    for (int i = 0; i < FP_SIFT_DOG; ++i, p += size) {
      dog[o * FP_SIFT_DOG + i] = fpPlane{{0, 0}, oc, orows, p};
    }
  }
  feature->kpt_count = 0;
  fpSiftPointList list;
  list.count = 0;

  // Gradient planes, at the full size for both octaves.
  float* grad[2 * kGradPlanes] = {};
  fpPlane grad_mag[kGradPlanes] = {};
  fpPlane grad_ori[kGradPlanes] = {};
  float* desc = nullptr;
  float* band = nullptr;
  bool ok = true;
  for (int i = 0; i < 2 * kGradPlanes && ok; ++i) {
    grad[i] = static_cast<float*>(finger_malloc(n * 4, 1));
    ok = grad[i] != nullptr;
  }
  if (ok) {
    for (int i = 0; i < kGradPlanes; ++i) {
      grad_mag[i] = fpPlane{{0, 0}, cols, rows, grad[i]};
      grad_ori[i] = fpPlane{{0, 0}, cols, rows, grad[kGradPlanes + i]};
    }
    for (int o = 0; o < FP_SIFT_OCTAVES && ok; ++o) {
      ok = getOctaveFeaturePre(&base, &gauss[o * FP_SIFT_GAUSS], &dog[o * FP_SIFT_DOG], o, &list,
                               grad_mag, grad_ori) == 1;
    }
  }
  if (ok) {
    // The list is sorted only when it may have to be cut, and the cut waits until duplicates are
    // gone, so that neither they nor points off the finger use up the FP_MAX_KEYPOINTS places.
    removeByMask(&list, mask, FP_SIFT_BORDER);
    if (list.count > FP_MAX_KEYPOINTS) {
      cv_qsort(list.pts, list.count, sizeof(fpSiftPoint), kpt_compare);
    }
    removeDuplicated(&list);
    if (list.count > FP_MAX_KEYPOINTS) list.count = FP_MAX_KEYPOINTS;

    // Orientations from units of 10 degrees to units of 45 degrees.
    for (int i = 0; i < kGradPlanes; ++i) {
      float* a = grad_ori[i].data;
      // The factor is 10 / 45, so 18 units (180 degrees) become 4. This has to come after the
      // octave loop, which is given the same planes, and before the descriptors are computed from
      // them.
      for (int k = 0; k < n; ++k) a[k] = a[k] * 0.22222222f;
    }

    // Both buffers have one row for each of at most FP_MAX_KEYPOINTS candidates, which is why the
    // list must be capped first.
    desc = static_cast<float*>(finger_malloc(FP_MAX_KEYPOINTS * FP_DESC_LEN * 4, 1));
    band = static_cast<float*>(finger_malloc(FP_MAX_KEYPOINTS * FP_BAND_LEN * 4, 1));
    ok = desc != nullptr && band != nullptr;
  }
  if (ok) {
    ok = calcDescriptorsExPre(gauss, &list, desc, list.count, FP_DESC_LEN, grad_mag, grad_ori) ==
             1 &&
         calcDescriptorusbEx(gauss, &list, band, list.count) == 1;
  }
  if (ok) {
    // Accept candidates on the finger and clear of the image border.
    const uint8_t* mk = mask->data;
    const uint8_t* bin = binarised->data;
    const int stride = binarised->width;
    for (int i = 0; i < list.count; ++i) {
      const fpSiftPoint& pt = list.pts[i];
      const int x = fp_trunc_i32(static_cast<double>(pt.x) + 0.5);
      const int y = fp_trunc_i32(static_cast<double>(pt.y) + 0.5);
      if (x < FP_SIFT_BORDER || y < FP_SIFT_BORDER || x > cols - FP_SIFT_BORDER ||
          y > rows - FP_SIFT_BORDER) {
        continue;
      }
      const int64_t at = static_cast<int64_t>(y) * stride + x;
      if (mk[at] == 0) continue;
      // Accepted points are packed without gaps, while desc and band keep the candidate's index i.
      // The list holds at most FP_MAX_KEYPOINTS points, so kpts cannot overflow.
      fpKeypoint& k = feature->kpts[feature->kpt_count];
      k.x = static_cast<uint8_t>(x);
      k.y = static_cast<uint8_t>(y);
      k.orientation = static_cast<int16_t>(fp_trunc_i32(pt.angle));
      // Only 255 counts as ridge; valleys (0) and background (FP_BACKGROUND_VALUE) both give 0.
      k.ridge = bin[at] == 255 ? 1 : 0;
      median_quantizationLocal(desc + static_cast<int64_t>(i) * FP_DESC_LEN, FP_DESC_LEN, k.code,
                               FP_CODE_BYTES);
      usb_quantization(band + static_cast<int64_t>(i) * FP_BAND_LEN, FP_BAND_LEN, k.band_code,
                       FP_BAND_CODE_BYTES);
      feature->kpt_count = static_cast<uint16_t>(feature->kpt_count + 1);
    }
  }
  freeAll(grad, 2 * kGradPlanes);

  if (ok) {
    // Patch codes of the sampling grid, cell k into record k.
    int k = 0;
    if (binarised->height >= 2 * FP_GRID_STEP + 1) {
      for (int r = FP_GRID_STEP; r < binarised->height - FP_GRID_STEP; r += FP_GRID_STEP) {
        if (binarised->width < 2 * FP_GRID_STEP + 1) break;
        for (int c = FP_GRID_STEP; c < binarised->width - FP_GRID_STEP; c += FP_GRID_STEP) {
          // k counts cells row by row whatever kpt_count is, so records beyond the valid keypoints
          // carry patch codes too. In an image of 60 rows and 100 columns each grid row has 13
          // cells, and the cell at row 14, column 21 is k = 13 + 2 = 15.
          sample_quantization(binarised, r, c, feature->kpts[k].patch_code, FP_PATCH_CODE_BYTES);
          ++k;
        }
      }
    }
  }

  finger_free(band);
  finger_free(desc);
  finger_free(pyramid);
  finger_free(blurred);
  finger_free(image);
  return ok ? 1 : -1;
}

int extractFeature(fpImage* grey, fpImage* binarised, fpImage* mask, fpFeature* feature) {
  return generateFeatureEx(grey, feature, binarised, mask);
}

namespace {

// The feature's image record of the input's shape: kept when it has it, made
// anew otherwise. False when it cannot be had.
bool ensureImage(fp_ptr<fpImage>& slot, const fpImage* like) {
  // A record of the wrong shape is released and the slot cleared before createImage is called, so
  // a failed creation leaves null in the feature and no dangling pointer. The second test relies
  // on releaseImage having set image to null.
  fpImage* image = slot;
  if (image != nullptr && (!sameShape(image, like) || image->data == nullptr)) {
    releaseImage(&image);
    slot = nullptr;
  }
  if (image == nullptr) {
    image = createImage(like->height, like->width, like->channels, like->depth);
    slot = image;
  }
  return image != nullptr && image->data != nullptr;
}

}  // namespace

// Works on copies: source feeds the binarisation, cleared gets its background zeroed for the
// extractor, and image itself stays as it is for raw_image. area remains -1 until every stage has
// succeeded, and all paths after the allocations end in the shared release code.
int _getFeature(fpImage* image, fpFeature* feature) {
  if (feature == nullptr) return -1;
  // A failed extraction must not leave the previous capture's keypoints.
  feature->kpt_count = 0;
  if (!isGrey8(image) || !extractSizeSupported(image->height, image->width)) return -1;
  const int rows = image->height;
  const int cols = image->width;
  const int n = rows * cols;
  if (!ensureImage(feature->bin_image, image) || !ensureImage(feature->raw_image, image)) return -1;

  fpImage* result = createImage(rows, cols, image->channels, image->depth);
  fpImage* source = createImage(rows, cols, image->channels, image->depth);
  fpImage* mask = createImage(rows, cols, image->channels, image->depth);
  fpImage* cleared = createImage(rows, cols, image->channels, image->depth);
  uint8_t* element = nullptr;
  int area = -1;
  if (isGrey8(result) && isGrey8(source) && isGrey8(mask) && isGrey8(cleared)) {
    std::memcpy(source->data, image->data, static_cast<size_t>(n));
    std::memcpy(cleared->data, image->data, static_cast<size_t>(n));

    // The finger mask: pixels of the lightly smoothed capture from grey
    // level 11 on, closed over the gaps between ridges.
    uint8_t* m = mask->data;
    gaussFilterFix_8u(source->data, rows, cols, m, 0.5f, 3);
    for (int i = 0; i < n; ++i) m[i] = m[i] < 11 ? 0 : 255;
    element = static_cast<uint8_t*>(finger_malloc(25, 1));
  }
  if (element != nullptr) {
    getStructuringMorpho(element, 5, 5, 0);
    uint8_t* m = mask->data;
    dilate(m, rows, cols, m, element, 5, 5);
    erode(m, rows, cols, m, element, 10, 10);

    if (threshImageHist(source, result, m) == 1) {
      int background = 0;
      uint8_t* res = result->data;
      uint8_t* clr = cleared->data;
      for (int i = 0; i < n; ++i) {
        if (m[i] == 0) {
          res[i] = FP_BACKGROUND_VALUE;
          clr[i] = 0;
          ++background;
        }
      }
      if (extractFeature(cleared, result, mask, feature) == 1) {
        std::memcpy(feature->bin_image->data, res, static_cast<size_t>(n));
        // memmove, because image may be feature->raw_image itself, which ensureImage keeps when
        // its shape fits.
        std::memmove(feature->raw_image->data, image->data, static_cast<size_t>(n));
        // A 100 x 60 image with 1500 background pixels gives 4500; an entirely dark one can give
        // 0, which is not a failure.
        area = n - background;
      } else {
        feature->kpt_count = 0;
      }
    }
  }
  finger_free(element);
  releaseImage(&cleared);
  releaseImage(&mask);
  releaseImage(&source);
  releaseImage(&result);
  return area;
}
