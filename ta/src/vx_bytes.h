// Little- and big-endian access to byte buffers.
#pragma once

#include <stdint.h>
#include <string.h>

// Converts 32-bit values to and from four bytes by shifts, so neither host byte order nor buffer
// alignment matters. Callers must supply four accessible bytes; 0x01020304 is stored as 04 03 02
// 01 little-endian.
inline uint32_t vx_rd_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline int32_t vx_rd_le32s(const uint8_t* p) {
  uint32_t u = vx_rd_le32(p);
  int32_t s;
  // Copies the bits unchanged, so FF FF FF FF reads as -1.
  memcpy(&s, &u, 4);
  return s;
}
inline void vx_wr_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void vx_wr_le32s(uint8_t* p, int32_t v) {
  uint32_t u;
  memcpy(&u, &v, 4);
  vx_wr_le32(p, u);
}
inline uint32_t vx_rd_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void vx_wr_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
