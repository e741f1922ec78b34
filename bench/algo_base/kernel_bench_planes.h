// Sensor-sized planes for the image-kernel benchmarks: windows cut out of the
// capacitive prints of the sets (FP_HOST_DATA), and a memory pool to run in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fp_memory.h"
#include "host_data.h"

namespace kernel_bench {

// rows x cols window of a capacitive print of the sets starting at (top,
// left); empty (with a line on stderr) when the print is missing, and the
// benchmark then skips its case.
inline std::vector<uint8_t> Window(const char* name, int top, int left, int rows, int cols) {
  return fp_bench::load_window(std::string("fvc2002/") + name, top, left, rows, cols);
}

struct Size {
  int rows, cols;
};
// The two sensor geometries benchmarked: 96 x 96 and 128 x 72 (rows x cols).
inline Size SizeOf(int64_t arg) { return arg == 0 ? Size{96, 96} : Size{128, 72}; }

// A pool of 6 MiB, as the framework hands the algorithm.
class Pool {
 public:
  Pool() : region_((6u << 20) / 4) {
    MemDestroy();
    MemInit(region_.data(), 6 << 20);
  }
  ~Pool() { MemDestroy(); }

 private:
  std::vector<uint32_t> region_;
};

}  // namespace kernel_bench
