// One feature extraction of a 96 x 96 and of a 128 x 72 window of a real
// print, with the pool's peak use during it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fp_engine_state.h"
#include "fp_extract.h"
#include "fp_memory.h"

namespace {

// rows x cols window at (top, left) of a shared print, inverted so that the
// ridges are bright and the surround dark, as the sensor pipeline delivers.
std::vector<uint8_t> Window(const char* name, int top, int left, int rows, int cols) {
  const std::string path = std::string(FP_SOURCE_ROOT) + "/../shared/data/fvc2002/" + name;
  std::vector<uint8_t> out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  int w = 0, h = 0, maxv = 0;
  if (std::fscanf(f, "P5 %d %d %d", &w, &h, &maxv) == 3 && maxv == 255 && std::fgetc(f) != EOF &&
      top + rows <= h && left + cols <= w) {
    std::vector<uint8_t> img(static_cast<size_t>(w) * h);
    if (std::fread(img.data(), 1, img.size(), f) == img.size()) {
      out.resize(static_cast<size_t>(rows) * cols);
      for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
          out[static_cast<size_t>(y) * cols + x] =
              static_cast<uint8_t>(255 - img[static_cast<size_t>(top + y) * w + left + x]);
        }
      }
    }
  }
  std::fclose(f);
  return out;
}

void BM_Extract(benchmark::State& state, int rows, int cols) {
  const auto pixels = Window("DB3_B/101_1.pgm", 100, 100, rows, cols);
  if (pixels.empty()) {
    state.SkipWithError("fingerprint image not found");
    return;
  }
  std::vector<uint32_t> region(0x600000 / 4);
  fp_memory_reset();
  engine_state_reset();
  finger_meminit(region.data(), 0x600000);
  fpImage* image = createImage(rows, cols, 1, 8);
  std::memcpy(image->data, pixels.data(), pixels.size());
  auto* feature = static_cast<fpFeature*>(finger_malloc(sizeof(fpFeature), 1));
  _getFeature(image, feature);  // makes the feature's image records

  int all = 0, free_bytes = 0, used = 0;
  getMemoryUsageStaus(&all, &free_bytes, &used);
  resetMemoryPeakUsage();
  int keypoints = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(_getFeature(image, feature));
    keypoints = feature->kpt_count;
  }
  state.counters["keypoints"] = keypoints;
  state.counters["pool_peak_bytes"] = getMemoryPeakUsage() - used;
  _delFeature(feature);
  finger_free(feature);
  releaseImage(&image);
  finger_memdestroy();
  fp_memory_reset();
  engine_state_reset();
}

BENCHMARK_CAPTURE(BM_Extract, 96x96, 96, 96)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Extract, 128x72, 128, 72)->Unit(benchmark::kMillisecond);

}  // namespace
