// One feature extraction of a 96 x 96 and of a 128 x 72 window of a real
// print, with the pool's peak use during it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "fp_engine_state.h"
#include "fp_extract.h"
#include "fp_memory.h"
#include "host_data.h"

namespace {

// rows x cols window at (top, left) of a print of the sets, inverted so that
// the ridges are bright and the surround dark, as the sensor pipeline
// delivers; empty when the print is missing.
std::vector<uint8_t> Window(const char* name, int top, int left, int rows, int cols) {
  std::vector<uint8_t> out = fp_bench::load_window(std::string("fvc2002/") + name, top, left, rows, cols);
  for (auto& v : out) v = static_cast<uint8_t>(255 - v);
  return out;
}

void BM_Extract(benchmark::State& state, int rows, int cols) {
  const auto pixels = Window("DB3_B/101_1.pgm", 100, 100, rows, cols);
  if (pixels.empty()) {
    state.SkipWithError(fp_bench::kMissingData);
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
