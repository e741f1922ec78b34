// Calibration data object, its transport form and the ktable files.
#include "vx_calibration.h"

#include <math.h>
#include <string.h>

#include "vx_device.h"
#include "vx_log.h"
#include "vx_platform.h"
#include "vx_tables.h"

namespace {

// Builds and converts the calibration object, one zeroed allocation with the header, the transport
// area and room for the decoded float table one behind the other. vx_calibration_data_new lays it
// out, and the clone, from_ktable and from_buffer functions start from it and fill it. The decoded
// table counts as present only once k_table is moved past the transport area. The ktable functions
// store the float table in a file behind a 16-byte header, and loading goes through from_ktable,
// so the same geometry and range checks apply. Building an object from data needs g_device bound,
// because the geometry is compared with it.
constexpr const char kTag[] = "corvane-calibration";
constexpr uint8_t kVersion = 1;

// The object's own header, rounded so that the transport and the decoded
// table behind it stay aligned.
constexpr size_t kObjectHead = (sizeof(vx_calibration_data_t) + 15) & ~size_t(15);

uint32_t pixels(uint32_t cols, uint32_t rows) { return cols * rows; }
// One bit per pixel, rounded up to whole bytes: 9 pixels take 2 bytes.
uint32_t bitmap_bytes(uint32_t n) { return (n + 7) / 8; }

// Goes through memcpy because a transport byte pointer need not be aligned for a float and may not
// be read as one.
float rd_f32(const uint8_t* p) {
  float f;
  memcpy(&f, p, 4);
  return f;
}
void wr_f32(uint8_t* p, float f) { memcpy(p, &f, 4); }

// The order of the bytes does not matter, and an empty range gives 0.
uint8_t xor_of(const uint8_t* p, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= p[i];
  return x;
}

// Float to unsigned by truncation, saturating; NaN gives 0.
uint32_t to_u32(float v) {
  // The negated comparison also catches NaN, which a plain v < 0 would let through. Both bounds
  // are tested before the cast, since converting a float outside the range of uint32_t is
  // undefined.
  if (!(v >= 0.0f)) return 0;
  if (v >= 4294967296.0f) return 0xFFFFFFFFu;
  return uint32_t(v);
}

// Each mismatch is refused, since the rest of the program works with tables of the bound device's
// size.
bool device_geometry_is(uint32_t cols, uint32_t rows) {
  if (!g_device) {
    VX_LOGE(kTag, "g_device is NULL");
    return false;
  }
  if (cols != g_device->cols || rows != g_device->rows) {
    VX_LOGE(kTag, "Wrong resolution. cols:%u--%u, rows:%u--%u", cols, unsigned(g_device->cols),
            rows, unsigned(g_device->rows));
    return false;
  }
  return true;
}

// Smallest and largest value.  A NaN anywhere makes both NaN, which the
// range check refuses: no comparison would otherwise see it, and a NaN
// factor would reach the image pipeline.
void min_max(const float* k, uint32_t n, float* lo, float* hi) {
  // An empty table gives 0 for both. The loop starts at 1, so a NaN in k[0] is already in mn and
  // mx, and it stays there because comparisons with NaN are false.
  float mn = n ? k[0] : 0.0f, mx = mn;
  for (uint32_t i = 1; i < n; ++i) {
    if (k[i] != k[i]) {
      mn = mx = k[i];
      break;
    }
    if (k[i] < mn) mn = k[i];
    if (k[i] > mx) mx = k[i];
  }
  *lo = mn;
  *hi = mx;
}

bool in_range(float lo, float hi) {
  // Written as the condition to accept, so that NaN fails it. Both limits themselves are allowed.
  if (lo >= VX_KVALUE_MIN && hi <= VX_KVALUE_MAX) return true;
  VX_LOGE(kTag, "(min_kvalue, max_kvalue) = (%f, %f) but valid range is [%f, %f]", double(lo),
          double(hi), double(VX_KVALUE_MIN), double(VX_KVALUE_MAX));
  return false;
}

// Takes the size from the transport bytes, so header[2] and header[3] must be set first.
uint32_t object_pixels(const vx_calibration_data_t* cal) {
  return pixels(cal->header[2], cal->header[3]);
}

}  // namespace

uint32_t vx_calibration_length(uint32_t cols, uint32_t rows) {
  const uint32_t n = pixels(cols, rows);
  // The 14 is 12 bytes before kq plus the version and check bytes. For 10 x 8: n = 80, the bitmap
  // takes 10, so the length is 104 and the padded size 112.
  return n + bitmap_bytes(n) + 14;
}

uint32_t vx_calibration_buffer_size(uint32_t cols, uint32_t rows) {
  return (vx_calibration_length(cols, rows) + 15) & ~15u;
}

float* vx_calibration_data_table(const vx_calibration_data_t* cal) {
  // The position of k_table is the only mark of a decoded table. A new object has it at header +
  // 12, which can never equal the end of the area, as that is at least 16 bytes in.
  if (!cal || cal->k_table != cal->buffer + cal->buffer_size) return nullptr;
  return reinterpret_cast<float*>(cal->k_table);
}

// The caller owns the result and gives it back through vx_calibration_data_free. With 8-bit sides
// n is at most 65025, so the size sums cannot overflow.
vx_calibration_data_t* vx_calibration_data_new(uint8_t cols, uint8_t rows) {
  const uint32_t n = pixels(cols, rows);
  const uint32_t bm = bitmap_bytes(n);
  const uint32_t len = vx_calibration_length(cols, rows);
  const uint32_t size = vx_calibration_buffer_size(cols, rows);
  const size_t total = kObjectHead + size + size_t(n) * 4;
  uint8_t* base = static_cast<uint8_t*>(vx_util_malloc(total));
  if (!base) {
    VX_LOGE_CODE(kTag, VX_ERROR_NO_MEMORY);
    return nullptr;
  }
  // The zeros are part of the format: the bitmap and the padding behind the check byte are not
  // written later when a table is encoded.
  memset(base, 0, total);
  auto* cal = reinterpret_cast<vx_calibration_data_t*>(base);
  cal->header = base + kObjectHead;
  cal->buffer = cal->header;
  // Points at kq for now, which tells vx_calibration_data_table that no table has been decoded.
  cal->k_table = cal->header + 12;
  cal->bitmap = cal->header + 12 + n;
  cal->tail = cal->header + 12 + n + bm;
  cal->length = len;
  cal->buffer_size = size;
  cal->header[0] = VX_CALIBRATION_MAGIC0;
  cal->header[1] = VX_CALIBRATION_MAGIC1;
  cal->header[2] = cols;
  cal->header[3] = rows;
  return cal;
}

vx_calibration_data_t* vx_calibration_data_clone(const vx_calibration_data_t* src) {
  if (!src) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return nullptr;
  }
  // Same cols and rows give the same buffer_size, so the copy below fits exactly.
  vx_calibration_data_t* cal = vx_calibration_data_new(src->header[2], src->header[3]);
  if (!cal) return nullptr;
  memcpy(cal->buffer, src->buffer, cal->buffer_size);
  if (const float* table = vx_calibration_data_table(src)) {
    // The pointer is computed anew inside the clone. Copying the source's pointer would tie the
    // clone to memory that is freed with the source.
    cal->k_table = cal->buffer + cal->buffer_size;
    memcpy(cal->k_table, table, size_t(object_pixels(cal)) * 4);
  }
  return cal;
}

void vx_calibration_data_free(vx_calibration_data_t** cal) {
  if (!cal || !*cal) return;
  // One free releases header, transport and table together. Pointers from
  // vx_calibration_data_table are dead after this.
  vx_util_free(*cal);
  *cal = nullptr;
}

vx_calibration_data_t* vx_calibration_data_from_ktable(const float* k, uint8_t cols, uint8_t rows) {
  if (!k) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return nullptr;
  }
  if (!device_geometry_is(cols, rows)) return nullptr;
  vx_calibration_data_t* cal = vx_calibration_data_new(cols, rows);
  if (!cal) return nullptr;
  const uint32_t n = pixels(cols, rows);
  cal->k_table = cal->buffer + cal->buffer_size;
  float* table = reinterpret_cast<float*>(cal->k_table);
  // The exact floats are kept in the object, while the transport built below holds only their
  // 8-bit form.
  memcpy(table, k, size_t(n) * 4);

  float lo, hi;
  min_max(table, n, &lo, &hi);
  if (!in_range(lo, hi)) {
    vx_calibration_data_free(&cal);
    return nullptr;
  }
  VX_LOGD(kTag, "'%s' min_kvalue = %f, max_kvalue = %f", __func__, double(lo), double(hi));

  uint8_t* t = cal->header;
  wr_f32(t + 4, hi);
  wr_f32(t + 8, lo);
  // The range is cut into 255 steps, so lo maps to 0 and hi to 255. With lo = 0.5 and hi = 128 the
  // step is 0.5.
  const float step = (hi - lo) / 255.0f;
  uint8_t* kq = t + 12;
  // A flat table has step 0 and would divide by zero, so its kq are all 0 and decode to lo.
  // Otherwise the fraction is dropped: with lo = 0.5 and step 0.5, 3.25 gives 5.5, stored as 5,
  // which decodes to 3.0.
  for (uint32_t i = 0; i < n; ++i) kq[i] = step == 0.0f ? 0 : uint8_t(to_u32((table[i] - lo) / step));
  // The check covers the magic, geometry, both limits, kq and bitmap, so it must come after all of
  // them are written.
  cal->tail[1] = xor_of(t, size_t(cal->tail - t));
  cal->tail[0] = kVersion;
  return cal;
}

vx_calibration_data_t* vx_calibration_data_from_buffer(const uint8_t* buf, uint32_t len) {
  if (!buf) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return nullptr;
  }
  if (!g_device) {
    VX_LOGE(kTag, "g_device is NULL");
    return nullptr;
  }
  const uint32_t need = vx_calibration_buffer_size(g_device->cols, g_device->rows);
  // Measured against the padded size, since that much is copied below. Bytes beyond it are
  // ignored.
  if (len < need) {
    VX_LOGE(kTag, "calibration data of %u bytes, %u needed.", len, need);
    return nullptr;
  }
  if (!device_geometry_is(buf[2], buf[3])) return nullptr;
  vx_calibration_data_t* cal = vx_calibration_data_new(buf[2], buf[3]);
  if (!cal) return nullptr;
  memcpy(cal->buffer, buf, cal->buffer_size);
  const uint8_t* t = cal->header;
  if (t[0] != VX_CALIBRATION_MAGIC0 || t[1] != VX_CALIBRATION_MAGIC1) {
    VX_LOGI(kTag, "not a valid calibration data.");
    vx_calibration_data_free(&cal);
    return nullptr;
  }
  const uint8_t version = cal->tail[0];
  VX_LOGI(kTag, "calibration version: 0x%02x.", version);
  // Versions 0 and 255 are taken without comparing the check byte; for each other version it must
  // match.
  if (version != 0 && version != 255) {
    const uint8_t calc = xor_of(t, size_t(cal->tail - t));
    if (calc != cal->tail[1]) {
      VX_LOGE(kTag, "calibration data crc 0x%02x(calc) != 0x%02x(read).", calc, cal->tail[1]);
      VX_LOGE_CODE(kTag, VX_ERROR_INTERNAL);
      vx_calibration_data_free(&cal);
      return nullptr;
    }
    VX_LOGI(kTag, "CRC is okay.");
  }

  const float hi = rd_f32(t + 4);
  const float lo = rd_f32(t + 8);
  // A NaN or infinite limit would spread through step into the decoded factors.
  if (!isfinite(hi) || !isfinite(lo)) {
    VX_LOGE(kTag, "max_kvalue = %f, min_kvalue = %f is not a table.", double(hi), double(lo));
    vx_calibration_data_free(&cal);
    return nullptr;
  }
  const float step = (hi - lo) / 255.0f;
  VX_LOGI(kTag, "max_kvalue = %f, min_kvalue = %f.", double(hi), double(lo));
  VX_LOGD(kTag, "delta = %f", double(step));
  const uint32_t n = object_pixels(cal);
  const uint8_t* kq = t + 12;
  // From here the object counts as holding a decoded table.
  cal->k_table = cal->buffer + cal->buffer_size;
  float* table = reinterpret_cast<float*>(cal->k_table);
  // The inverse of the encoding in vx_calibration_data_from_ktable: with lo = 0.5 and step 0.5, kq
  // 5 gives 3.0.
  for (uint32_t i = 0; i < n; ++i) table[i] = lo + step * float(kq[i]);
  return cal;
}

vx_calibration_data_t* vx_calibration_load_ktable(const char* name, uint8_t cols, uint8_t rows) {
  if (!name) {
    VX_LOGE(kTag, "filename is NULL.");
    return nullptr;
  }
  if (!device_geometry_is(cols, rows)) return nullptr;
  const uint32_t table_bytes = pixels(cols, rows) * 4;
  const uint32_t size = uint32_t(VX_KTABLE_HEADER_SIZE) + table_bytes;
  uint8_t* data = static_cast<uint8_t*>(vx_util_malloc(size));
  if (!data) {
    VX_LOGE(kTag, "Can't malloc(%d) for kvalue_data", int(size));
    return nullptr;
  }
  // A short read leaves the rest at zero, so the length taken from bytes 2 and 3 is defined even
  // before the size test.
  memset(data, 0, size);

  vx_calibration_data_t* cal = nullptr;
  bool damaged = false;
  if (vx_file_exist(name) <= 0) {
    VX_LOGE(kTag, "file '%s' not exits", name);
  } else if (vx_file_t f = vx_file_open(name, "r"); !f) {
    // A file that cannot be opened now may open later: it stays.
    VX_LOGE(kTag, "file '%s' can not be open.", name);
  } else {
    // With an item size of 1 the result is a byte count. At most size bytes are read, so a longer
    // file is judged by its first part.
    const size_t got = vx_file_read(data, 1, size, f);
    // Taken right after the read, before logging or closing can change it.
    const int read_error = vx_last_error;
    const uint16_t len = uint16_t(data[2] | data[3] << 8);
    // Nothing read together with an error is a read failure, and the file stays. Nothing read
    // without an error is an empty file, which the next case treats as damaged.
    if (got == 0 && read_error != 0) {
      VX_LOGE(kTag, "read file '%s' failed.", name);
    } else if (got < size) {
      VX_LOGE(kTag, "damaged, delete and skip.");
      damaged = true;
    } else if (len != got - VX_KTABLE_HEADER_SIZE) {
      VX_LOGE(kTag, "kvalue_data->len != %d. damaged, delete and skip.", int(table_bytes));
      damaged = true;
    } else if (data[1] != vx_soft_crc8(data + VX_KTABLE_HEADER_SIZE, len)) {
      VX_LOGE(kTag, "crc check faild. damaged, delete and skip.");
      damaged = true;
    }
    vx_file_close(f);
    // The file is closed before it is deleted.
    if (damaged) {
      vx_file_delete(name);
    } else if (got == size) {
      cal = vx_calibration_data_from_ktable(
          reinterpret_cast<const float*>(data + VX_KTABLE_HEADER_SIZE), cols, rows);
    }
  }
  vx_util_free(data);
  return cal;
}

int vx_calibration_save_ktable(const float* k, int32_t size, const char* name) {
  if (!k) {
    VX_LOGE(kTag, "ktable_decoded is NULL.");
    return VX_ERROR_NULL_POINTER;
  }
  if (!g_device) {
    VX_LOGE(kTag, "g_device is NULL");
    return VX_ERROR_NULL_POINTER;
  }
  // size is in bytes, four per pixel, and must match the device exactly.
  const int32_t want = int32_t(g_device->cols) * g_device->rows * 4;
  if (size != want) {
    VX_LOGE(kTag, "invalid size: %d != (%u * %u * %d = %d).", size, unsigned(g_device->cols),
            unsigned(g_device->rows), 4, want);
    return VX_ERROR_INVALID;
  }
  if (!name) {
    VX_LOGE(kTag, "filename is NULL.");
    return VX_ERROR_NULL_POINTER;
  }
  float lo, hi;
  min_max(k, uint32_t(size) / 4, &lo, &hi);
  // Refused before the file is opened, so an existing file is not touched by a bad table.
  if (!in_range(lo, hi)) return VX_ERROR_CALIBRATION_FACTOR;
  VX_LOGD(kTag, "'%s' min_kvalue = %f, max_kvalue = %f", __func__, double(lo), double(hi));

  const size_t total = VX_KTABLE_HEADER_SIZE + size_t(size);
  uint8_t* data = static_cast<uint8_t*>(vx_util_malloc(total));
  if (!data) {
    VX_LOGE(kTag, "Can't malloc(%d) for kvalue_data", int(total));
    return VX_ERROR_NO_MEMORY;
  }
  memset(data, 0, VX_KTABLE_HEADER_SIZE);
  memcpy(data + VX_KTABLE_HEADER_SIZE, k, size_t(size));
  const uint16_t len = uint16_t(size);
  data[0] = kVersion;
  data[1] = vx_soft_crc8(data + VX_KTABLE_HEADER_SIZE, len);
  // Low byte first, as the loader reads it: 80 pixels give 320 = 0x0140, stored as 0x40, 0x01.
  data[2] = uint8_t(len);
  data[3] = uint8_t(len >> 8);

  int r = 0;
  vx_file_t f = vx_file_open(name, "w");
  if (!f) {
    VX_LOGE(kTag, "file '%s' can not be open.", name);
    r = VX_ERROR_INTERNAL;
  } else {
    // Written as one item of total bytes, so the result is 1 for a complete write and anything
    // else is a failure.
    const size_t put = vx_file_write(data, total, 1, f);
    if (put != 1) {
      VX_LOGE(kTag, "write kvalue head failed. err = 0x%x", unsigned(put));
      r = VX_ERROR_INTERNAL;
    }
    // The file is in place only once it is closed.
    if (vx_file_close(f) != 0) {
      VX_LOGE(kTag, "close file failed.");
      r = VX_ERROR_INTERNAL;
    }
  }
  vx_util_free(data);
  return r;
}
