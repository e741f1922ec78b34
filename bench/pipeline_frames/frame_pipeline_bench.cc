// cv_fingerfeature_handle on captures of one and four frames built from a
// real window of the FVC2002 DB3_B set (FP_HOST_DATA), at the sensor sizes
// of the chips, packed for the 5741 and resampled where the device does.
// The quantiser of a 96 x 96 frame alone, for the stage sum.  The pool's
// peak per call is reported; a call answering -1 fails the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "capture_builder.h"
#include "fp_engine_state.h"
#include "fp_frame_pipeline.h"
#include "fp_memory.h"
#include "host_data.h"
#include "fp_quant.h"

namespace {

// Times the whole frame pipeline on built captures, and the quantiser alone on one plane. Both
// start from window(), which cuts the centre out of a print, and both reset the global state
// before giving the engine its pool. The pipeline benchmark makes one untimed call first, so that
// its peak figure leaves out blocks that stay allocated between calls.
constexpr int kPool = 0x600000;

// Every failure, be it a missing file, an unexpected header, a print smaller than the window or a
// short read, gives an empty vector, which the callers test for.
std::vector<uint8_t> window(int rows, int cols) {
  const std::string path = fp_bench::host_data_file("fvc2002/DB3_B/101_1.pgm");
  std::vector<uint8_t> out;
  if (path.empty()) return out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  int w = 0, h = 0, maxv = 0;
  // fgetc takes the single whitespace byte after the maximum value; without it the pixels would be
  // read one byte off.
  if (std::fscanf(f, "P5 %d %d %d", &w, &h, &maxv) == 3 && std::fgetc(f) != EOF && w >= cols &&
      h >= rows) {
    std::vector<uint8_t> img(static_cast<size_t>(w) * h);
    if (std::fread(img.data(), 1, img.size(), f) == img.size()) {
      // Centres the window: 96 rows of a 300-row print would start at row 102.
      const int top = (h - rows) / 2, left = (w - cols) / 2;
      for (int r = 0; r < rows; r++) {
        // Inverts the grey levels, so dark ridges become bright.
        for (int c = 0; c < cols; c++) out.push_back(static_cast<uint8_t>(255 - img[(top + r) * w + left + c]));
      }
    }
  }
  std::fclose(f);
  return out;
}

int pool_used() {
  int all = 0, free_bytes = 0, used = 0;
  getMemoryUsageStaus(&all, &free_bytes, &used);
  return used;
}

// range: rows, cols, module id, frames, resample rows, resample cols
void BM_FingerFeatureHandle(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  fp_capture::Recipe s;
  s.rows = rows;
  s.cols = cols;
  s.module_id = static_cast<uint16_t>(state.range(2));
  s.frames = static_cast<int>(state.range(3));
  s.window = window(rows, cols);
  s.noise = 5.0f;
  if (s.window.empty()) {
    state.SkipWithError("print set missing: set FP_HOST_DATA");
    return;
  }
  std::vector<uint32_t> region(kPool / 4);
  fp_memory_reset();
  engine_state_reset();
  fp_frame_pipeline_reset();
  finger_meminit(region.data(), kPool);
  fp_capture::Capture c;
  fp_capture::build(s, c);
  // Zero rows leave the builder's settings alone. The two resampled cases enlarge by 1.5, from 56
  // x 52 to 84 x 78, and by 1.2, from 80 x 80 to 96 x 96.
  if (state.range(4) > 0) {
    c.input.resample = 1;
    c.input.resample_rows = static_cast<uint32_t>(state.range(4));
    c.input.resample_cols = static_cast<uint32_t>(state.range(5));
  }
  std::vector<uint8_t> image8(static_cast<size_t>(rows) * cols);
  fpFeature* feature = nullptr;
  int32_t area = 0;
  // The first call makes the long-lived blocks; the peak counts what one
  // call takes beyond them.
  if (cv_fingerfeature_handle(&c.input, image8.data(), &feature, &area, nullptr, c.agc, nullptr) != 1) {
    state.SkipWithError("cv_fingerfeature_handle answered -1");
    return;
  }
  // Taken after the first call and subtracted from the peak later: a base of 1,000,000 and a peak
  // of 1,400,000 would report 400,000.
  const int base = pool_used();
  resetMemoryPeakUsage();
  for (auto _ : state) {
    if (cv_fingerfeature_handle(&c.input, image8.data(), &feature, &area, nullptr, c.agc, nullptr) != 1) {
      state.SkipWithError("cv_fingerfeature_handle answered -1");
      // Leaves the loop rather than the function, so the teardown below still runs.
      break;
    }
    benchmark::DoNotOptimize(image8.data());
  }
  state.counters["pool_peak"] = getMemoryPeakUsage() - base;
  state.counters["area"] = area;
  // The pool is given up while region still exists, and the resets let the next case start afresh.
  finger_memdestroy();
  fp_memory_reset();
  engine_state_reset();
  fp_frame_pipeline_reset();
}
BENCHMARK(BM_FingerFeatureHandle)
    ->ArgNames({"rows", "cols", "id", "frames", "rs_rows", "rs_cols"})
    ->Args({96, 96, 0x5721, 1, 0, 0})
    ->Args({96, 96, 0x5721, 4, 0, 0})
    ->Args({96, 96, 0x5771, 1, 0, 0})
    ->Args({80, 80, 0x5721, 1, 0, 0})
    ->Args({80, 80, 0x5721, 4, 0, 0})
    ->Args({80, 80, 0x5741, 1, 0, 0})
    ->Args({80, 80, 0x5741, 4, 0, 0})
    ->Args({64, 64, 0x5731, 1, 0, 0})
    ->Args({64, 64, 0x5731, 4, 0, 0})
    ->Args({128, 72, 0x5721, 1, 0, 0})
    ->Args({56, 52, 0x5731, 1, 84, 78})
    ->Args({80, 80, 0x5721, 1, 96, 96})
    ->Unit(benchmark::kMillisecond);

void BM_Quantiser96(benchmark::State& state) {
  const int rows = 96, cols = 96, npix = rows * cols;
  const std::vector<uint8_t> w = window(rows, cols);
  if (w.empty()) {
    state.SkipWithError("print set missing: set FP_HOST_DATA");
    return;
  }
  std::vector<uint32_t> region(kPool / 4);
  fp_memory_reset();
  engine_state_reset();
  finger_meminit(region.data(), kPool);
  std::vector<int16_t> img(npix);
  // Maps 0 to 255 onto 150 to 660, well inside int16_t.
  for (int i = 0; i < npix; i++) img[i] = static_cast<int16_t>(150 + w[i] * 2);
  std::vector<uint8_t> mask(npix, 255), out(npix);
  for (auto _ : state) {
    // Zero means success here, whereas cv_fingerfeature_handle answers 1.
    if (fingerQuantationAndSegCC_test(img.data(), cols, rows, 1, out.data(), mask.data()) != 0) {
      state.SkipWithError("quantiser refused");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  finger_memdestroy();
  fp_memory_reset();
  engine_state_reset();
}
BENCHMARK(BM_Quantiser96);

}  // namespace
