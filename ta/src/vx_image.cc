// Capture records and pixel statistics.
#include "vx_image.h"

#include <string.h>

#include "vx_config.h"
#include "vx_log.h"
#include "vx_tables.h"

namespace {

// Allocates, sizes, copies and frees heap records in which the pixels directly follow a byte
// header, and computes statistics over pixel arrays. The constructors narrow the geometry to
// bytes, take one zeroed block and store the geometry in its header. The size and frame functions
// derive lengths and addresses from that header alone, so changing its geometry later moves the
// frames. The caller owns what a constructor or clone returns and gives it back through the
// matching free function. The statistics functions keep no state between calls.
constexpr const char kTag[] = "corvane-image";
constexpr uint8_t kDefaultNavFrames = 100;

void* new_zeroed(size_t size) {
  void* p = vx_util_malloc(size);
  if (!p) {
    VX_LOGE_CODE(kTag, VX_ERROR_NO_MEMORY);
    return nullptr;
  }
  memset(p, 0, size);
  return p;
}

// Clears the caller's pointer after the release, so a second call on the same variable does
// nothing. Other copies of the pointer are not reached.
template <typename T>
void free_record(T** rec) {
  if (!rec || !*rec) return;
  vx_util_free(*rec);
  *rec = nullptr;
}

// The 9 is the 18-byte header counted in 16-bit words: two 10 x 10 frames need (200 + 9) * 2 = 418
// bytes.
size_t sensor_size(size_t cols, size_t rows, size_t frames) { return (frames * cols * rows + 9) * 2; }

}  // namespace

// ---- raw sensor data -------------------------------------------------------

size_t vx_sensor_data_size(const vx_sensor_data_t* rec) {
  return sensor_size(rec->cols, rec->rows, rec->max_count);
}

uint16_t* vx_sensor_data_frame(vx_sensor_data_t* rec, int index) {
  uint8_t* base = reinterpret_cast<uint8_t*>(rec) + sizeof(vx_sensor_data_t);
  // With 10 x 10 frames, index 1 starts 18 + 200 = 218 bytes into the record.
  return reinterpret_cast<uint16_t*>(base + size_t(index) * rec->cols * rec->rows * 2);
}

vx_sensor_data_t* vx_sensor_data_new(uint32_t cols, uint32_t rows, uint32_t frames) {
  if (frames > 255) {
    VX_LOGE(kTag, "frame capacity %u is above 255.", frames);
    return nullptr;
  }
  // Narrowed before the size is computed, so the allocation matches what vx_sensor_data_size later
  // derives from the stored bytes.
  const uint8_t c = uint8_t(cols), r = uint8_t(rows);
  auto* rec = static_cast<vx_sensor_data_t*>(new_zeroed(sensor_size(c, r, frames)));
  if (!rec) return nullptr;
  rec->cols = c;
  rec->rows = r;
  rec->max_count = uint8_t(frames);
  return rec;
}

// The copy has room for at least one frame.
vx_sensor_data_t* vx_sensor_data_clone(const vx_sensor_data_t* rec) {
  if (!rec) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return nullptr;
  }
  const size_t frames = rec->max_count ? rec->max_count : 1;
  auto* copy = static_cast<vx_sensor_data_t*>(new_zeroed(sensor_size(rec->cols, rec->rows, frames)));
  if (!copy) return nullptr;
  // Copies by the source's own size, which never exceeds the allocation. With max_count 0 that is
  // the header alone, and the copy's max_count stays 0.
  memcpy(copy, rec, vx_sensor_data_size(rec));
  return copy;
}

void vx_sensor_data_free(vx_sensor_data_t** rec) { free_record(rec); }

// ---- navigation data -------------------------------------------------------

size_t vx_nav_data_size(const vx_nav_data_t* rec) {
  return size_t(rec->cols) * rec->rows * rec->capacity + sizeof(vx_nav_data_t);
}

uint8_t* vx_nav_data_frame(vx_nav_data_t* rec, int index) {
  return reinterpret_cast<uint8_t*>(rec) + sizeof(vx_nav_data_t) +
         size_t(index) * rec->cols * rec->rows;
}

vx_nav_data_t* vx_nav_data_new(uint32_t cols, uint32_t rows) {
  // The capacity is fixed here; a later configuration change does not resize an existing record.
  const uint8_t capacity = g_config ? g_config->nav_frm_num_max() : kDefaultNavFrames;
  const uint8_t c = uint8_t(cols), r = uint8_t(rows);
  auto* rec = static_cast<vx_nav_data_t*>(
      new_zeroed(size_t(c) * r * capacity + sizeof(vx_nav_data_t)));
  if (!rec) return nullptr;
  rec->cols = c;
  rec->rows = r;
  rec->capacity = capacity;
  return rec;
}

void vx_nav_data_free(vx_nav_data_t** rec) { free_record(rec); }

// ---- capture image ---------------------------------------------------------

size_t vx_image_size(const vx_image_t* rec) {
  return size_t(rec->cols) * rec->rows + sizeof(vx_image_t);
}

uint8_t* vx_image_pixels(vx_image_t* rec) {
  return reinterpret_cast<uint8_t*>(rec) + sizeof(vx_image_t);
}

vx_image_t* vx_image_new(uint32_t cols, uint32_t rows) {
  const uint8_t c = uint8_t(cols), r = uint8_t(rows);
  auto* rec = static_cast<vx_image_t*>(new_zeroed(size_t(c) * r + sizeof(vx_image_t)));
  if (!rec) return nullptr;
  rec->cols = c;
  rec->rows = r;
  return rec;
}

// Same geometry, pixels, area and quality; the coverage is not carried.
vx_image_t* vx_image_clone(const vx_image_t* rec) {
  if (!rec) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return nullptr;
  }
  vx_image_t* copy = vx_image_new(rec->cols, rec->rows);
  if (!copy) return nullptr;
  memcpy(copy, rec, vx_image_size(rec));
  // Must follow the block copy, which brings the source's coverage along with the rest of the
  // header.
  copy->coverage = 0;
  return copy;
}

void vx_image_free(vx_image_t** rec) { free_record(rec); }

// ---- pixel statistics ------------------------------------------------------

int vx_util_image_histogram(const void* data, uint32_t count, uint16_t stats[7], int shift,
                            uint8_t split) {
  uint16_t bins[256] = {};
  if (shift == 0) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < count; ++i) ++bins[p[i]];
  } else {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const unsigned s = unsigned(shift);
    for (uint32_t i = 0; i < count; ++i) {
      uint16_t v;
      // Read through memcpy so that data need not be aligned for 16-bit access.
      memcpy(&v, p + 2 * size_t(i), 2);
      // The low 8 bits after the shift pick the bin: 0x1234 with shift 4 gives 0x123, hence bin
      // 0x23. Shifting by 32 or more is undefined, so such shifts, and negative ones, which turn
      // into large unsigned numbers, use bin 0.
      ++bins[s >= 32 ? 0 : (uint32_t(v) >> s) & 0xFF];
    }
  }

  // Trimming: the `trim` lowest and highest values no longer count.
  const uint16_t trim = stats[VX_HIST_TRIM];
  uint16_t sum = 0;
  for (int i = 0; i < 256; ++i) {
    sum = uint16_t(sum + bins[i]);
    if (sum <= trim) {
      bins[i] = 0;
      continue;
    }
    // The bin that crosses the limit keeps the excess. With trim 3 and bins 2 and 4, bin 0 is
    // cleared and bin 1 keeps 6 - 3 = 3.
    bins[i] = uint16_t(sum - trim);
    break;
  }
  sum = 0;
  // Works on the bins the first pass has already cut, so the two trims add up.
  for (int i = 255; i >= 1; --i) {
    sum = uint16_t(sum + bins[i]);
    if (sum <= trim) {
      bins[i] = 0;
      continue;
    }
    bins[i] = uint16_t(sum - trim);
    break;
  }

  // With nothing left every statistic is 0.
  int lo = 0, hi = 0;
  if (!bins[0]) {
    lo = 1;
    while (lo < 256 && !bins[lo]) ++lo;
    // lo reaches 256 only when every bin is empty; hi then falls to 0 as well.
    if (lo == 256) lo = 0;
  }
  if (bins[255]) {
    hi = 255;
  } else {
    hi = 254;
    while (hi > 0 && !bins[hi]) --hi;
  }

  uint32_t weighted = 0;
  uint16_t n = 0;
  for (int i = lo; i <= hi; ++i) {
    weighted += uint32_t(i) * bins[i];
    n = uint16_t(n + bins[i]);
  }
  const uint16_t avg = (n == 0 || hi < lo) ? 0 : uint16_t(weighted / n);

  int below = 0;
  // A split of 255 turns this share off. Otherwise it is the percentage of remaining values under
  // split, rounded down: 1 below and 2 at or above give 33.
  if (split != 255) {
    uint16_t low = 0, high = 0;
    for (int i = lo; i < split; ++i) low = uint16_t(low + bins[i]);
    for (int i = split; i <= hi; ++i) high = uint16_t(high + bins[i]);
    const int total = int(low) + int(high);
    below = total == 0 ? 0 : 100 * int(low) / total;
  }

  stats[VX_HIST_MIN] = uint16_t(lo);
  stats[VX_HIST_MAX] = uint16_t(hi);
  stats[VX_HIST_MID] = uint16_t((lo + hi) >> 1);
  stats[VX_HIST_PTP] = uint16_t(hi - lo);
  stats[VX_HIST_AVG] = avg;
  stats[VX_HIST_BELOW] = uint16_t(below);
  return 0;
}

// Each pass moves the extreme element of the rest to the front; comparisons
// with NaN are false and never swap.
int cv_util_bubble_sort(float* values, int32_t n, int ascending) {
  // A single element also returns -1; the array is left as it is.
  if (n < 2) return -1;
  for (int32_t i = 0; i < n - 1; ++i) {
    for (int32_t j = n - 1; j > i; --j) {
      const bool swap = ascending ? values[j - 1] > values[j] : values[j - 1] < values[j];
      if (swap) {
        const float t = values[j - 1];
        values[j - 1] = values[j];
        values[j] = t;
      }
    }
  }
  return 0;
}

// A null pointer returns before anything is written, while a length below 1 sets both results to
// 0.
int cv_util_math_min_max(const uint16_t* data, int32_t len, uint16_t* min, uint16_t* max) {
  if (!data || !min || !max) {
    VX_LOGE(kTag, "data or min or max is NULL.");
    return VX_ERROR_INVALID;
  }
  if (len < 1) {
    VX_LOGE(kTag, "length(%d) <= 0.", len);
    *min = 0;
    *max = 0;
    return VX_ERROR_INVALID;
  }
  uint16_t lo = data[0], hi = data[0];
  for (int32_t i = 1; i < len; ++i) {
    if (data[i] < lo) lo = data[i];
    if (data[i] > hi) hi = data[i];
  }
  *min = lo;
  *max = hi;
  return 0;
}

int cv_util_math_avg(const uint16_t* data, int32_t len, uint16_t* avg) {
  if (!data || !avg) {
    VX_LOGE(kTag, "pbuf or pAvg is NULL.");
    return VX_ERROR_INVALID;
  }
  if (len <= 0) {
    VX_LOGE(kTag, "len(%d) <= 0.", len);
    return VX_ERROR_INVALID;
  }
  // The sum is a 32-bit signed word; it wraps as the processor's does.
  uint32_t sum = 0;
  for (int32_t i = 0; i < len; ++i) sum += data[i];
  int32_t s;
  // Summing in unsigned avoids signed overflow, which is undefined; copying the bits then yields
  // the signed word to divide.
  memcpy(&s, &sum, 4);
  *avg = uint16_t(s / len);
  return 0;
}
