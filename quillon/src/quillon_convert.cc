/*
 * Moves samples between 8-bit and 16-bit planes through the high byte, so 0x12 becomes 0x1200 and
 * 0x12FF returns as 0x12; dataSize counts bytes, hence the halving for 16-bit planes.
 */
#include "quillon_convert.h"

#include <algorithm>

void imToGray(const gIpImage* src, gIpImage* dst) {
  if (!src || !dst || !src->data || !dst->data) return;
  const int32_t n = std::min(src->dataSize, dst->dataSize / 2);
  auto* d = reinterpret_cast<uint16_t*>(dst->data);
  for (int32_t i = 0; i < n; ++i) d[i] = uint16_t(src->data[i] << 8);
}

void imToChar(const gIpImage* src, gIpImage* dst) {
  if (!src || !dst || !src->data || !dst->data) return;
  const int32_t n = std::min(dst->dataSize, src->dataSize / 2);
  const auto* s = reinterpret_cast<const uint16_t*>(src->data);
  for (int32_t i = 0; i < n; ++i) dst->data[i] = uint8_t(s[i] >> 8);
}
