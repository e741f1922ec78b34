// Removal of the column pattern that a multi-channel readout leaves.
#include "fp_channel.h"

#include "fp_kernel_util.h"
#include "fp_math.h"

using fp_kernel::release;
using fp_kernel::scratch;

// Estimates one offset per readout channel from the column means and subtracts it from every row.
// The means are correlated with each channel harmonic, the harmonics are summed back into offsets,
// and column c then loses offset c modulo nch. Reading goes through a private copy of src, which
// is what allows dst to be the same plane.
void fpcancelChannelDifferent(const float* src, float* dst, uint32_t width, uint32_t height,
                              uint32_t channels, uint32_t /*unused*/) {
  if (src == nullptr || dst == nullptr) return;
  const int64_t n = static_cast<int64_t>(width) * height;
  if (n < 1) return;
  // With no channel count there is no period to remove (and nothing to
  // divide by): the plane is copied.
  const uint32_t nch = channels < 1 ? 1 : channels;

  float* copy = scratch<float>(n, false);
  float* profile = scratch<float>(width);
  float* offsets = scratch<float>(nch);
  float* spectrum = scratch<float>(2 * static_cast<int64_t>(nch));
  if (!copy || !profile || !offsets || !spectrum) {
    release(spectrum, offsets, profile, copy);
    return;
  }

  // This is also the frequency step between harmonics: with width 64 and 4 channels it is 16, so
  // harmonic 1 advances a quarter turn per column and repeats every 4 columns.
  const uint32_t period = width / nch;
  const float omega = static_cast<float>(6.283185307179586 / width);
  for (int64_t i = 0; i < n; ++i) copy[i] = src[i];

  const float inv_h = static_cast<float>(1.0 / height);
  for (uint32_t c = 0; c < width; ++c) {
    float s = 0.0f;
    for (uint32_t r = 0; r < height; ++r) s = s + copy[static_cast<int64_t>(r) * width + c];
    profile[c] = s * inv_h;
  }

  for (uint32_t k = 1; k < nch; ++k) {
    const float theta = static_cast<float>(k * period) * omega;
    float re = 0.0f, im = 0.0f;
    float a1 = 0.0f, a2 = 0.0f;
    for (uint32_t c = 0; c < width; ++c) {
      // The window is 0 at column 0 and 2 in the middle; its mean of 1 keeps the amplitudes at
      // scale.
      const float weight = profile[c] * (1.0f - cv_cos(a1));
      re = re + weight * cv_cos(a2);
      im = im - weight * cv_sin(a2);
      a1 = a1 + omega;
      a2 = a2 + theta;
    }
    spectrum[2 * k] = re;
    spectrum[2 * k + 1] = im;
  }

  // Harmonic 0 is left out, so the offsets carry no common level. Running k to nch - 1 covers both
  // mirrored halves of the spectrum, so no doubling is needed.
  for (uint32_t k = 1; k < nch; ++k) {
    const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
    const float theta = static_cast<float>(k * period) * omega;
    const float amp = cv_sqrt(im * im + re * re);
    const float phi = static_cast<float>(static_cast<double>(fastArctan(re, -im)) * 0.01745329);
    float angle = phi;
    for (uint32_t j = 0; j < nch; ++j) {
      offsets[j] = offsets[j] + amp * cv_sin(angle);
      angle = angle + theta;
    }
  }

  const float inv_w = static_cast<float>(1.0 / width);
  for (uint32_t j = 0; j < nch; ++j) offsets[j] = offsets[j] * inv_w;

  for (uint32_t r = 0; r < height; ++r) {
    const int64_t row = static_cast<int64_t>(r) * width;
    for (uint32_t c = 0; c < width; ++c) dst[row + c] = copy[row + c] - offsets[c % nch];
  }
  release(spectrum, offsets, profile, copy);
}
