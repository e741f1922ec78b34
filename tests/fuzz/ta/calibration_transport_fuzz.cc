// The calibration transport a client hands the TA, as
// vx_calibration_data_from_buffer reads it.  Byte 0 of the input picks the
// bound sensor's geometry, the rest is the transport.  Whatever the bytes:
// no fault, an object only for a transport of the bound geometry with its
// magic and (unless its version says none) its check, holding exactly the
// transport area of that geometry and the table decoded from it.
#include <cmath>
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
constexpr Geometry kGeometries[] = {{8, 6}, {24, 16}, {64, 80}, {1, 1}};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ta_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Geometry g = kGeometries[data[0] % std::size(kGeometries)];
  FUZZ_CHECK(ta_fuzz::bind_chip(g.cols, g.rows) == 0);
  // An exact copy, so a read past the transport is a sanitizer report.
  std::vector<uint8_t> transport(data + 1, data + size);
  const uint32_t len = uint32_t(transport.size());
  vx_calibration_data_t* cal =
      vx_calibration_data_from_buffer(transport.empty() ? nullptr : transport.data(), len);
  const uint32_t need = vx_calibration_buffer_size(g.cols, g.rows);
  if (cal) {
    const uint8_t* t = transport.data();
    FUZZ_CHECK(len >= need);
    FUZZ_CHECK(t[0] == VX_CALIBRATION_MAGIC0 && t[1] == VX_CALIBRATION_MAGIC1);
    FUZZ_CHECK(t[2] == g.cols && t[3] == g.rows);
    FUZZ_CHECK(cal->buffer_size == need);
    FUZZ_CHECK(std::memcmp(cal->buffer, t, need) == 0);
    const uint32_t n = uint32_t(g.cols) * g.rows;
    const uint8_t version = t[12 + n + (n + 7) / 8];
    if (version != 0 && version != 255) {
      uint8_t x = 0;
      for (uint32_t i = 0; i < 12 + n + (n + 7) / 8; ++i) x ^= t[i];
      FUZZ_CHECK(x == t[13 + n + (n + 7) / 8]);
    }
    float hi, lo;
    std::memcpy(&hi, t + 4, 4);
    std::memcpy(&lo, t + 8, 4);
    FUZZ_CHECK(std::isfinite(hi) && std::isfinite(lo));
    const float* table = vx_calibration_data_table(cal);
    FUZZ_CHECK(table != nullptr);
    const float step = (hi - lo) / 255.0f;
    for (uint32_t i = 0; i < n; ++i) {
      const float want = lo + step * float(t[12 + i]);
      FUZZ_CHECK(std::memcmp(&table[i], &want, 4) == 0 || (std::isnan(want) && std::isnan(table[i])));
    }
    vx_calibration_data_free(&cal);
    FUZZ_CHECK(cal == nullptr);
  }
  return 0;
}
