// Small helpers shared by the image kernels: rounding with saturation and
// scratch buffers from the algorithm's memory pool.
#pragma once

#include <cstdint>

#include "fp_memory.h"

namespace fp_kernel {

// Conversion toward zero, saturating to the i32 range; NaN gives 0.
inline int32_t truncSat(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Adds 0.5 with the sign of v (in double) and truncates: half away from zero.
inline int32_t roundHalfAway(double v) { return truncSat(v >= 0 ? v + 0.5 : v - 0.5); }

inline uint8_t satU8(int32_t v) {
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

inline int16_t satS16(int32_t v) {
  return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// A zeroed scratch block of count elements of T from the pool, or null when
// the request does not fit a pool allocation or the pool cannot supply it.
template <typename T>
T* scratch(int64_t count) {
  const int64_t bytes = count * static_cast<int64_t>(sizeof(T));
  if (count < 1 || bytes > INT32_MAX) return nullptr;
  return static_cast<T*>(finger_malloc(static_cast<int>(bytes), 1));
}

// Frees every non-null scratch block given.
template <typename... P>
void release(P*... blocks) {
  (finger_free(blocks), ...);
}

}  // namespace fp_kernel
