// Capture records and pixel statistics.
//
// Sensor data travels between the drivers, the image pipeline and the
// algorithm adapter in four plain byte records allocated on the TA heap:
//   raw sensor data  {u8 cols, u8 rows, u8 max_count, u8 used_count,
//                     14-byte AGC record, max_count frames of cols x rows u16}
//   navigation data  {u8 cols, u8 rows, u8 capacity, u8 count,
//                     capacity frames of cols x rows bytes}
//   capture image    {u8 cols, u8 rows, u16 area, u8 coverage, u8 quality,
//                     cols x rows bytes}
//   AGC parameters   seven little-endian u16 words, copied as one block.
// The structs below mirror the byte headers (all fields bytes); the frames
// follow the header directly.  Sizes are always computed from the stored
// header bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <bit>

static_assert(std::endian::native == std::endian::little,
              "frames are 16-bit pixels in the processor's (little-endian) order");

constexpr size_t VX_AGC_SIZE = 14;

struct vx_sensor_data_t {
  uint8_t cols;
  uint8_t rows;
  uint8_t max_count;
  uint8_t used_count;
  uint8_t agc[VX_AGC_SIZE];
};
static_assert(sizeof(vx_sensor_data_t) == 18 && alignof(vx_sensor_data_t) == 1);
static_assert(offsetof(vx_sensor_data_t, max_count) == 2 && offsetof(vx_sensor_data_t, agc) == 4);

struct vx_nav_data_t {
  uint8_t cols;
  uint8_t rows;
  uint8_t capacity;
  uint8_t count;
};
static_assert(sizeof(vx_nav_data_t) == 4 && alignof(vx_nav_data_t) == 1);

struct vx_image_t {
  uint8_t cols;
  uint8_t rows;
  uint8_t area[2];  // little-endian u16: finger pixels
  uint8_t coverage;
  uint8_t quality;
};
static_assert(sizeof(vx_image_t) == 6 && alignof(vx_image_t) == 1);
static_assert(offsetof(vx_image_t, coverage) == 4 && offsetof(vx_image_t, quality) == 5);

// ---- AGC parameter record ----------------------------------------------
inline uint16_t vx_agc_get(const uint8_t* agc, int i) {
  return uint16_t(agc[2 * i] | agc[2 * i + 1] << 8);
}
inline void vx_agc_set(uint8_t* agc, int i, uint16_t v) {
  agc[2 * i] = uint8_t(v);
  agc[2 * i + 1] = uint8_t(v >> 8);
}

// ---- raw sensor data -----------------------------------------------------
// Bytes of a record: (max_count x cols x rows + 9) x 2.
size_t vx_sensor_data_size(const vx_sensor_data_t* rec);
// Frame `index` (not checked against max_count).
uint16_t* vx_sensor_data_frame(vx_sensor_data_t* rec, int index);
// A zeroed record; null when the capacity is above 255 or there is no
// memory.  cols and rows are stored as bytes.
vx_sensor_data_t* vx_sensor_data_new(uint32_t cols, uint32_t rows, uint32_t frames);
vx_sensor_data_t* vx_sensor_data_clone(const vx_sensor_data_t* rec);
void vx_sensor_data_free(vx_sensor_data_t** rec);

// ---- navigation data -----------------------------------------------------
size_t vx_nav_data_size(const vx_nav_data_t* rec);
uint8_t* vx_nav_data_frame(vx_nav_data_t* rec, int index);
// Capacity from the configuration's navigation frame count, 100 without one.
vx_nav_data_t* vx_nav_data_new(uint32_t cols, uint32_t rows);
void vx_nav_data_free(vx_nav_data_t** rec);

// ---- capture image -------------------------------------------------------
size_t vx_image_size(const vx_image_t* rec);
uint8_t* vx_image_pixels(vx_image_t* rec);
inline uint16_t vx_image_area(const vx_image_t* rec) {
  return uint16_t(rec->area[0] | rec->area[1] << 8);
}
inline void vx_image_set_area(vx_image_t* rec, uint16_t v) {
  rec->area[0] = uint8_t(v);
  rec->area[1] = uint8_t(v >> 8);
}
vx_image_t* vx_image_new(uint32_t cols, uint32_t rows);
vx_image_t* vx_image_clone(const vx_image_t* rec);
void vx_image_free(vx_image_t** rec);

// ---- pixel statistics ----------------------------------------------------
// Indices of the histogram statistics record.
enum : int { VX_HIST_TRIM, VX_HIST_MIN, VX_HIST_MAX, VX_HIST_MID, VX_HIST_PTP, VX_HIST_AVG,
             VX_HIST_BELOW };
// 256-bin histogram of `count` values (bytes when shift is 0, else u16
// values shifted right by `shift`), trimmed by stats[0] values at each end;
// fills stats[1..6].  Always 0.
int vx_util_image_histogram(const void* data, uint32_t count, uint16_t stats[7], int shift,
                            uint8_t split);
int cv_util_bubble_sort(float* values, int32_t n, int ascending);
int cv_util_math_min_max(const uint16_t* data, int32_t len, uint16_t* min, uint16_t* max);
int cv_util_math_avg(const uint16_t* data, int32_t len, uint16_t* avg);
