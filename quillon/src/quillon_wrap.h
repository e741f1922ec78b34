// Two's-complement wrapping arithmetic, as the target's 32- and 64-bit
// registers do it, without signed overflow on the host.
#pragma once

#include <stdint.h>

namespace qwrap {

inline int32_t add32(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
inline int32_t sub32(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }
inline int32_t mul32(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); }
inline int32_t neg32(int32_t a) { return int32_t(0u - uint32_t(a)); }

inline int64_t add64(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
inline int64_t sub64(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }
inline int64_t mul64(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }
inline int64_t neg64(int64_t a) { return int64_t(0u - uint64_t(a)); }

// Truncating divisions; the one quotient that does not fit (minimum divided
// by -1) wraps to the minimum, as the target's divider gives it.  b != 0.
inline int32_t div32(int32_t a, int32_t b) {
  if (b == -1) return neg32(a);
  return a / b;
}
inline int64_t div64(int64_t a, int64_t b) {
  if (b == -1) return neg64(a);
  return a / b;
}

}  // namespace qwrap
