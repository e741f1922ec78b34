// Feature extraction: one 8-bit fingerprint image becomes the keypoints of a
// feature record, each with its position, orientation, ridge flag and two
// binary codes, plus the patch codes of a 7-pixel sampling grid over the
// binarised ridge image.
//
// The extractor takes images of an even number of rows and columns, at most
// 255 of each, whose sampling grid fits the 250 keypoint records; other
// sizes are refused.
#ifndef FP_MATCH_FP_EXTRACT_H
#define FP_MATCH_FP_EXTRACT_H

#include <cstdint>

#include "fp_feature.h"
#include "fp_image.h"

// Largest side the extractor takes: keypoint positions are bytes.
constexpr int FP_EXTRACT_MAX_SIDE = 255;
// Spacing of the patch-code sampling grid, and its margin.
constexpr int FP_GRID_STEP = 7;
// Ridge-image value of background pixels (the character 'z').
constexpr uint8_t FP_BACKGROUND_VALUE = 122;

// Cells of the patch-code grid of a rows x cols image.
int patchGridCells(int rows, int cols);

// Whether the extractor takes a rows x cols image.
bool extractSizeSupported(int rows, int cols);

// The template object's extraction method. Prepares the background-cleared
// image, the binarised ridge image and the finger mask from image (8 bits,
// one channel), extracts the keypoints into feature and keeps the ridge image
// in feature->bin_image and the input in feature->raw_image (made anew when
// missing or of another size). Returns the number of foreground pixels, or
// -1 when the image is refused or the extraction failed; kpt_count is 0
// then, never the previous capture's.
int _getFeature(fpImage* image, fpFeature* feature);

// The extractor as _getFeature calls it: generateFeatureEx (grey, feature,
// binarised, mask).
int extractFeature(fpImage* grey, fpImage* binarised, fpImage* mask, fpFeature* feature);

// The keypoints of the background-cleared grey image into feature, the
// binarised ridge image giving the ridge flags and the patch codes, the mask
// the foreground. Returns 1, or -1 for a missing or refused image or when a
// working plane could not be had from the pool.
int generateFeatureEx(fpImage* grey, fpFeature* feature, fpImage* binarised, fpImage* mask);

// Binarised ridge image of image into output (same size): the stretched,
// Gabor-enhanced image thresholded at its median over the mask's nonzero
// pixels. Returns 1, or -1 when a work image could not be had from the pool.
int threshImageHist(const fpImage* image, fpImage* output, const uint8_t* mask);

// The older local-mean binarisation (nothing calls it): pixels of the
// stretched, Gabor-enhanced image above the mean of their 15 x 15
// neighbourhood become 255 in output, the others keep their value. Returns
// 1, or -1 when a work image could not be had from the pool.
int threshImage(const fpImage* grey, fpImage* output);

#endif  // FP_MATCH_FP_EXTRACT_H
