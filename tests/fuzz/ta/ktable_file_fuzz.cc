// A ktable file's content as vx_calibration_load_ktable reads it from the
// trusted storage.  Byte 0 of the input picks the bound sensor's geometry,
// the rest is written as the file.  Whatever the bytes: no fault; an object
// only for a file of at least the table's size whose length field and CRC
// agree and whose values lie in range, holding those values; the file is
// deleted exactly when its content failed the size, length or CRC check,
// and stays otherwise.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "ta_fuzz.h"
#include "vx_calibration.h"

namespace {

struct Geometry {
  uint8_t cols, rows;
};
constexpr Geometry kGeometries[] = {{8, 6}, {24, 16}, {2, 1}};
constexpr const char kName[] = "ktable.bin";

bool write_file(const uint8_t* p, size_t n) {
  vx_file_t f = vx_file_open(kName, "w");
  if (!f) return false;
  const bool put = n == 0 || vx_file_write(p, n, 1, f) == 1;
  return vx_file_close(f) == 0 && put;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ta_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Geometry g = kGeometries[data[0] % std::size(kGeometries)];
  FUZZ_CHECK(ta_fuzz::bind_chip(g.cols, g.rows) == 0);
  const uint8_t* file = data + 1;
  const size_t file_size = size - 1;
  FUZZ_CHECK(write_file(file, file_size));

  const uint32_t n = uint32_t(g.cols) * g.rows;
  const size_t want = VX_KTABLE_HEADER_SIZE + 4 * size_t(n);
  bool damaged = file_size < want;
  if (!damaged) {
    const uint16_t len = uint16_t(file[2] | file[3] << 8);
    damaged = len != 4 * n || file[1] != vx_soft_crc8(file + VX_KTABLE_HEADER_SIZE, len);
  }
  bool in_range = true;
  std::vector<float> values(n);
  if (!damaged) {
    std::memcpy(values.data(), file + VX_KTABLE_HEADER_SIZE, 4 * size_t(n));
    for (float v : values) in_range = in_range && v >= VX_KVALUE_MIN && v <= VX_KVALUE_MAX;
  }

  vx_calibration_data_t* cal = vx_calibration_load_ktable(kName, g.cols, g.rows);
  FUZZ_CHECK((vx_file_exist(kName) > 0) == !damaged);
  FUZZ_CHECK((cal != nullptr) == (!damaged && in_range));
  if (cal) {
    const float* table = vx_calibration_data_table(cal);
    FUZZ_CHECK(table != nullptr);
    FUZZ_CHECK(std::memcmp(table, values.data(), 4 * size_t(n)) == 0);
    vx_calibration_data_free(&cal);
  }
  vx_file_delete(kName);
  return 0;
}
