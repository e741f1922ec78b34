// Preprocessing of the second sensor's frames and the quality grading of a
// capture: preProcess of a calibration frame, of a normal frame without a full
// touch, and of a full-touch frame (the learning branch); GainQualityTotal and
// GainQua of the resulting 96 x 96 capture.  Frames come from the sensor's
// frame model pressed with a synthetic ridge pattern.  Each case reports the
// peak heap of one call beside its time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "quillon_heap.h"
#include "quillon_preprocess.h"
#include "quillon_quality.h"
#include "sensorhost/frame_model.h"

namespace {

std::vector<uint8_t> Ridges() {
  std::vector<uint8_t> w(96 * 96);
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 96; ++x) w[y * 96 + x] = ((x * 3 + y * 5) / 16) % 2 ? 220 : 40;
  return w;
}

void Peak(benchmark::State& state, const GrHeapStats& before) {
  const GrHeapStats after = GR_heapStats();
  state.counters["peak_bytes"] = double(after.peakBytes - before.liveBytes);
  state.counters["peak_blocks"] = double(after.peakBlocks - before.liveBlocks);
}

std::unique_ptr<calibrationPara> Calibrated(const sensorhost::FrameModel& m) {
  auto rec = std::make_unique<calibrationPara>();
  std::memset(rec.get(), 0, sizeof *rec);
  auto bg = m.background();
  int32_t t = 0;
  preProcess(bg.data(), kFrameBytes, rec.get(), 1, &t, 700);
  return rec;
}

// range(0): 0 calibration frame, 1 normal frame without a full touch, 2 a
// full touch (learning).
void BM_preProcess(benchmark::State& state) {
  const sensorhost::FrameModel m({.seed = 3, .gain_map = true});
  auto rec = Calibrated(m);
  const int kind = int(state.range(0));
  const auto frame = kind == 2 ? m.finger(Ridges()) : m.background();
  GR_resetHeapStats();
  const GrHeapStats before = GR_heapStats();
  for (auto _ : state) {
    auto f = frame;
    int32_t t = kind == 0 ? 0 : 1;
    if (kind == 2) rec->frameNum0 = 50;  // stays in the learning branch at its steady weights
    benchmark::DoNotOptimize(preProcess(f.data(), kFrameBytes, rec.get(), 1, &t, 700));
  }
  Peak(state, before);
}
BENCHMARK(BM_preProcess)->ArgNames({"kind"})->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_Quality(benchmark::State& state) {
  const sensorhost::FrameModel m;
  auto rec = Calibrated(m);
  auto f = m.finger(Ridges());
  int32_t t = 1;
  preProcess(f.data(), kFrameBytes, rec.get(), 1, &t, 700);
  quillonImage im{};
  im.buffer = rec->dataBmp;
  im.layout = {96, 96, 8, 1, 0};
  gIpImage* g = generateImage(rec->dataBmp, 96, 96);
  GR_resetHeapStats();
  const GrHeapStats before = GR_heapStats();
  for (auto _ : state) {
    int32_t q = 0, v = 0;
    if (state.range(0) == 0) GainQualityTotal(g, &q, &v);
    else GainQua(&im, rec->diffBmp, &q, &v);
    benchmark::DoNotOptimize(q);
    benchmark::DoNotOptimize(v);
  }
  Peak(state, before);
  freeMatData(g);
}
BENCHMARK(BM_Quality)->ArgNames({"gainqua"})->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
