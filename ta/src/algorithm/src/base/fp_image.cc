#include "fp_image.h"

#include <climits>

#include "fp_memory.h"

fpImage* createImage(int height, int width, unsigned channels, unsigned depth) {
  // The byte count is the signed product divided by 8 (rounding toward
  // zero), worked out in 64 bits; a product that overflows or a count
  // outside the 32-bit range is refused.
  int64_t bits = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(height), static_cast<int64_t>(width), &bits) ||
      __builtin_mul_overflow(bits, static_cast<int64_t>(channels), &bits) ||
      __builtin_mul_overflow(bits, static_cast<int64_t>(depth), &bits)) {
    return nullptr;
  }
  const int64_t bytes = bits / 8;
  if (bytes > INT_MAX || bytes < INT_MIN) return nullptr;

  fpImage* image = static_cast<fpImage*>(finger_malloc(sizeof(fpImage), 1));
  if (image == nullptr) return nullptr;
  image->height = height;
  image->width = width;
  image->channels = channels;
  image->depth = depth;
  image->data = static_cast<unsigned char*>(finger_malloc(static_cast<int>(bytes), 1));
  return image;
}

void releaseImage(fpImage** image) {
  if (image == nullptr || *image == nullptr) return;
  if ((*image)->data) finger_free((*image)->data);
  finger_free(*image);
  *image = nullptr;
}
