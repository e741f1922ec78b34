// Small helpers shared by the image kernels: integer saturation and scratch
// buffers from the algorithm's memory pool.
#pragma once

#include <cstdint>

#include "fp_memory.h"

namespace fp_kernel {

inline uint8_t satU8(int32_t v) {
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

inline int16_t satS16(int32_t v) {
  return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// Compare-exchange of eight i16 lanes: a takes the lane-wise minimum and b
// the lane-wise maximum.
inline void exchange8(int16_t* a, int16_t* b) {
  int16_t lo[8], hi[8];
  for (int i = 0; i < 8; ++i) {
    lo[i] = a[i] < b[i] ? a[i] : b[i];
    hi[i] = a[i] < b[i] ? b[i] : a[i];
  }
  for (int i = 0; i < 8; ++i) {
    a[i] = lo[i];
    b[i] = hi[i];
  }
}

// A block of count elements of T from the pool, zeroed unless asked
// otherwise, or null when the request does not fit a pool allocation or the
// pool cannot supply it.
template <typename T>
T* scratch(int64_t count, bool zero = true) {
  const int64_t bytes = count * static_cast<int64_t>(sizeof(T));
  if (count < 1 || bytes > INT32_MAX) return nullptr;
  return static_cast<T*>(finger_malloc(static_cast<int>(bytes), zero ? 1 : 0));
}

// Frees every non-null scratch block given.
template <typename... P>
void release(P*... blocks) {
  (finger_free(blocks), ...);
}

}  // namespace fp_kernel
