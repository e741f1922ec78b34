// Sensor-sized planes for the image-kernel benchmarks: windows cut out of the
// shared capacitive fingerprint images, and a memory pool to run in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fp_memory.h"

namespace kernel_bench {

// rows x cols window of a shared fingerprint image starting at (top, left);
// a mid-grey ramp when the image cannot be read, so the benchmark still runs.
inline std::vector<uint8_t> Window(const char* name, int top, int left, int rows, int cols) {
  std::vector<uint8_t> out(static_cast<size_t>(rows) * cols);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(64 + i * 7 % 128);
  const std::string path = std::string(FP_SOURCE_ROOT) + "/../shared/data/fvc2002/" + name;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  int w = 0, h = 0, maxv = 0;
  if (std::fscanf(f, "P5 %d %d %d", &w, &h, &maxv) == 3 && maxv == 255 && std::fgetc(f) != EOF &&
      top + rows <= h && left + cols <= w) {
    std::vector<uint8_t> img(static_cast<size_t>(w) * h);
    if (std::fread(img.data(), 1, img.size(), f) == img.size()) {
      for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) out[y * cols + x] = img[(top + y) * w + left + x];
      }
    }
  }
  std::fclose(f);
  return out;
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
