// Gaussian pyramids of the two octaves and the octave procedures that run
// the keypoint search on them.
#include "fp_pyramid.h"

#include <cstdint>
#include <cstring>

#include "fp_integral.h"
#include "fp_orient_hist.h"
#include "fp_sort.h"

namespace {

// The kernel size follows from sigma, and no precomputed kernel is used.
constexpr uint32_t kNoPresetKernel = 0xFFFFFFFFu;

}  // namespace

void buildGaussianPyramidEx(const fpPlane* base, fpPlane* gauss, int octave, int layers) {
  const int planes = layers + 3;
  if (octave == 0) {
    // The gauss records get no size in this branch, so they must already carry the base's size;
    // the blur loop below reads it from them.
    const int64_t count = static_cast<int64_t>(base->rows) * base->cols;
    std::memcpy(gauss[0].data, base->data, static_cast<size_t>(count) * sizeof(float));
  } else {
    // The shift rounds down, so a 101 x 75 base gives 50 x 37 planes.
    const int cols = base->cols >> 1;
    const int rows = base->rows >> 1;
    for (int i = 0; i < planes; ++i) {
      gauss[i].cols = cols;
      gauss[i].rows = rows;
    }
    resize32Ex(base->data, base->cols, base->rows, gauss[0].data, cols, rows);
  }
  for (int i = 1; i < planes; ++i) {
    // Blurs add in squares, so each step supplies only the missing part: from 1.2 to 1.2 * 2^(1/3)
    // = 1.512 takes sqrt(1.512^2 - 1.2^2) = 0.92, which is g_sig[1]. g_sig[0] is not applied here.
    gaussFilter_32f(gauss[i - 1].data, gauss[i - 1].rows, gauss[i - 1].cols, gauss[i].data,
                    g_sig[i], 0, kNoPresetKernel);
  }
}

int getOctaveFeaturePre(fpPlane* base, fpPlane* gauss, fpPlane* dog, int octave,
                        fpSiftPointList* list, fpPlane* grad_mag, fpPlane* grad_ori) {
  buildGaussianPyramidEx(base, gauss, octave, FP_SIFT_LAYERS);
  buildDogPyramidEx(gauss, dog);
  // Octave 1 writes records 3..5. The search below gets the unshifted arrays because
  // findPeaksExPre adds 3 * octave itself.
  calcPreInfo(gauss, grad_mag + 3 * octave, grad_ori + 3 * octave);
  const int result = findPeaksExPre(gauss, dog, octave, FP_SIFT_LAYERS, list, grad_mag, grad_ori);
  // The next octave starts from this octave's layer 3.
  const fpPlane& g3 = gauss[FP_SIFT_LAYERS];
  const int64_t count = static_cast<int64_t>(g3.rows) * g3.cols;
  // Runs even when the search returned -1, so the base holds G3 and its size either way.
  std::memmove(base->data, g3.data, static_cast<size_t>(count) * sizeof(float));
  base->cols = g3.cols;
  base->rows = g3.rows;
  return result;
}

int getOctaveFeature(fpPlane* base, fpPlane* gauss, fpPlane* dog, int octave,
                     fpSiftPointList* list) {
  buildGaussianPyramidEx(base, gauss, octave, FP_SIFT_LAYERS);
  buildDogPyramidEx(gauss, dog);
  // Must precede the copy into base only by convention of the sequence; the search reads gauss and
  // dog, not base.
  const int result = findPeaksEx(gauss, dog, octave, FP_SIFT_LAYERS, list);
  const fpPlane& g3 = gauss[FP_SIFT_LAYERS];
  const int64_t count = static_cast<int64_t>(g3.rows) * g3.cols;
  std::memmove(base->data, g3.data, static_cast<size_t>(count) * sizeof(float));
  base->cols = g3.cols;
  base->rows = g3.rows;
  return result;
}
