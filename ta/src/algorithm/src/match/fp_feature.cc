// Feature record operations.
#include "fp_feature.h"

void _delFeature(fpFeature* feature) {
  feature->kpt_count = 0;
  // releaseImage takes the address of a plain pointer, hence the local copy of the fp_ptr field.
  fpImage* image = feature->bin_image;
  releaseImage(&image);
  feature->bin_image = nullptr;
  image = feature->raw_image;
  releaseImage(&image);
  feature->raw_image = nullptr;
}
