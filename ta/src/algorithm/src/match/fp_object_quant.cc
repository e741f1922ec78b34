// The template object's quantise method.
#include "fp_object.h"
#include "fp_quant_water.h"

// Returns the quantiser's result unchanged; it takes no template object, so no per-template
// setting is passed.
int _fingerQuant(const int16_t* input, uint32_t width, uint32_t height, uint32_t reserved,
                 uint8_t* output, uint8_t* mask) {
  return fingerQuantationAndSeg(input, width, height, reserved, output, mask);
}
