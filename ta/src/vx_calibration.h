// The calibration data object: the sensor's per-pixel gain factors (k
// values) in three forms.
//
// Transport (exchanged with the client), n = cols x rows, bm = (n + 7) / 8,
// L = n + bm + 14 bytes, padded with zeros to A = L rounded up to 16:
//   0 u8 0xF0, 1 u8 0x5A, 2 u8 cols, 3 u8 rows, 4 f32 max_kvalue,
//   8 f32 min_kvalue, 12 n bytes kq, 12 + n bm bytes bitmap,
//   12 + n + bm u8 version, 13 + n + bm u8 check (XOR of all bytes before
//   the version)
// with k = min + kq x (max - min) / 255 in single precision.
//
// Decoded table: n f32, row by row, which the image pipeline reads.
//
// Ktable file (16 + 4n bytes, little-endian): u8 version 1, u8 crc
// (vx_soft_crc8 of the table), u16 len (4n), 12 zero bytes, the table.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint8_t VX_CALIBRATION_MAGIC0 = 0xF0;
constexpr uint8_t VX_CALIBRATION_MAGIC1 = 0x5A;
constexpr size_t VX_KTABLE_HEADER_SIZE = 16;
constexpr float VX_KVALUE_MIN = -1024.0f;
constexpr float VX_KVALUE_MAX = 1024.0f;

// One allocation: this header, the transport area of buffer_size bytes and
// the decoded table of n f32 values.
struct vx_calibration_data_t {
  uint8_t* header;     // the transport area
  uint8_t* k_table;    // the decoded table when the object holds one, else kq
  uint8_t* bitmap;     // the transport's bitmap
  uint8_t* tail;       // the transport's version byte; the check follows it
  uint32_t length;     // L
  uint32_t buffer_size;  // A
  uint8_t* buffer;     // the transport area
};

// L and A of a cols x rows sensor.
uint32_t vx_calibration_length(uint32_t cols, uint32_t rows);
uint32_t vx_calibration_buffer_size(uint32_t cols, uint32_t rows);

// The decoded table, or null when the object holds none.
float* vx_calibration_data_table(const vx_calibration_data_t* cal);

vx_calibration_data_t* vx_calibration_data_new(uint8_t cols, uint8_t rows);
vx_calibration_data_t* vx_calibration_data_clone(const vx_calibration_data_t* cal);
void vx_calibration_data_free(vx_calibration_data_t** cal);
// An object holding the table and its freshly built transport; null for a
// table of another geometry than the bound device's or out of range.
vx_calibration_data_t* vx_calibration_data_from_ktable(const float* k, uint8_t cols, uint8_t rows);
// An object from `len` bytes of transport; null when they are fewer than
// the transport area of the bound device or fail a check.
vx_calibration_data_t* vx_calibration_data_from_buffer(const uint8_t* buf, uint32_t len);

// An object from a ktable file, or null.  A file whose content fails a
// check is deleted; one that cannot be opened or read stays.
vx_calibration_data_t* vx_calibration_load_ktable(const char* name, uint8_t cols, uint8_t rows);
// Writes a ktable file: 0, -100, -22, -205, -12 or -1.
int vx_calibration_save_ktable(const float* k, int32_t size, const char* name);
