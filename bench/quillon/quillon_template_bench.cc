// Templates of the second algorithm: one recognition against a 13-patch
// template of a real finger (a genuine probe accepted early, and a probe of
// another finger that visits every patch), the registration of the 13th
// capture, and one learning pass on a full template.  Time and the heap's
// peak above what was live (the forwarders' statistic).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host_data.h"
#include "quillon_feature.h"
#include "quillon_heap.h"
#include "quillon_learn.h"
#include "quillon_recognize.h"
#include "quillon_register.h"
#include "quillon_template.h"

namespace {

// A print stretched so that its 2nd and 98th percentiles become 0 and 255,
// as the quantiser of the preprocessing does for a real capture.
struct Print {
  int rows = 0, cols = 0;
  std::vector<uint8_t> px;
  bool empty() const { return px.empty(); }
  // Copies 96 x 96 pixels row by row from the row-major px. Nothing is checked here, so the caller
  // must keep rows top to top + 95 and columns left to left + 95 inside the print.
  std::vector<uint8_t> Window(int top, int left) const {
    std::vector<uint8_t> w;
    for (int y = 0; y < 96; ++y)
      for (int x = 0; x < 96; ++x) w.push_back(px[size_t(top + y) * cols + left + x]);
    return w;
  }
};

Print Load(const char* rel) {
  Print p;
  const std::string path = fp_bench::host_data_file(rel);
  if (path.empty()) return p;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return p;
  int w = 0, h = 0, m = 0;
  // The fgetc takes the single whitespace byte after the maxval; without it fread would start one
  // byte early and come up short at the end.
  if (std::fscanf(f, "P5 %d %d %d", &w, &h, &m) == 3 && m == 255 && std::fgetc(f) != EOF) {
    p.px.resize(size_t(w) * h);
    if (std::fread(p.px.data(), 1, p.px.size(), f) == p.px.size()) {
      // The size is set only after a complete read; a short read clears px instead, so empty() is
      // the one failure test callers need.
      p.rows = h;
      p.cols = w;
    } else {
      p.px.clear();
    }
  }
  std::fclose(f);
  if (p.empty()) return p;
  std::vector<uint8_t> s = p.px;
  std::sort(s.begin(), s.end());
  // The percentiles come from the whole print, not from each window, so every window cut from it
  // shares one grey scale. With lo 50 and hi 200, a pixel of 125 becomes 75 * 255 / 150 = 127. The
  // span of at least 1 keeps a flat print from dividing by zero.
  const int lo = s[s.size() * 2 / 100], hi = s[s.size() * 98 / 100];
  const int span = std::max(hi - lo, 1);
  for (auto& v : p.px) v = uint8_t(std::clamp((int(v) - lo) * 255 / span, 0, 255));
  return p;
}

// The image lives only for the extraction; the returned patch belongs to the caller, who releases
// it with FreePatch.
gTemplate* PatchOf(const std::vector<uint8_t>& px) {
  gIpImage* img = generateImage(px.data(), 96, 96);
  gTemplate* p = ComputeFeature(img);
  freeMatData(img);
  return p;
}

void FreePatch(gTemplate* p) { deleteFeature(&p); }

// Row and column offsets from the centred window. Each entry moves 24 pixels along one axis from
// the one before, so consecutive captures share 72 of their 96 rows or columns.
const int kGrid[][2] = {{0, 0},    {0, 24},   {0, 48},    {24, 48},  {24, 24},
                        {24, 0},   {24, -24}, {0, -24},   {-24, -24}, {-24, 0},
                        {-24, 24}, {-24, 48}, {-48, 48},  {-48, 24},  {-48, 0},
                        {-48, -24}};

// Registers captures of the grid until the template holds `patches`.
fingerTemplateDetails* Enrol(const Print& pr, uint32_t patches) {
  fingerTemplateDetails* t = createTemplate();
  const int cy = pr.rows / 2 - 48, cx = pr.cols / 2 - 48;
  for (const auto& o : kGrid) {
    // Refused captures use up grid entries too: 16 entries serve at most 13 wanted patches, and
    // the template may end with fewer, which is why the benchmarks report the patch count or check
    // it.
    if (t->g_fpTemplateNum >= patches) break;
    gTemplate* p = PatchOf(pr.Window(cy + o[0], cx + o[1]));
    const int32_t q[2] = {60, 90};
    int32_t update = 0, overlap = 0;
    RegisterTemplate(p, t, q, &update, &overlap, 80);
    FreePatch(p);
  }
  return t;
}

void BM_RecognitionSample(benchmark::State& state) {
  const bool genuine = state.range(0) == 0;
  const Print enrolled = Load("fvc2002/DB1_B/102_2.pgm");
  const Print other = Load(genuine ? "fvc2002/DB1_B/102_2.pgm" : "fvc2002/DB1_B/106_4.pgm");
  if (enrolled.empty() || other.empty()) {
    state.SkipWithError(fp_bench::kMissingData);
    return;
  }
  fingerTemplateDetails* t = Enrol(enrolled, 13);
  // The genuine probe lies 12 pixels down and right of the centre, halfway between the grid
  // windows {0, 0} and {24, 24}, so it never equals an enrolled capture.
  const int top = other.rows / 2 - 48 + (genuine ? 12 : 0);
  const int left = other.cols / 2 - 48 + (genuine ? 12 : 0);
  gTemplate* probe = PatchOf(other.Window(top, left));
  gAffineMatrix match{-1, nullptr};
  int32_t ratio = 0, updata = 0, which = 0;
  GR_resetHeapStats();
  const GrHeapStats before = GR_heapStats();
  for (auto _ : state) {
    RecognitionSample(probe, &match, t, &ratio, &updata, &which);
    benchmark::DoNotOptimize(ratio);
  }
  state.counters["patches"] = t->g_fpTemplateNum;
  state.counters["ratio"] = ratio;
  state.counters["early"] = updata == 0;
  state.counters["peak_bytes"] = double(GR_heapStats().peakBytes - before.liveBytes);
  IpImageFree(&match.tranm);
  FreePatch(probe);
  freeTemplate(&t);
}
BENCHMARK(BM_RecognitionSample)->ArgName("impostor")->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

void BM_RegisterThirteenth(benchmark::State& state) {
  const Print pr = Load("fvc2002/DB1_B/102_2.pgm");
  if (pr.empty()) {
    state.SkipWithError(fp_bench::kMissingData);
    return;
  }
  fingerTemplateDetails* t = Enrol(pr, 12);
  const int cy = pr.rows / 2 - 48, cx = pr.cols / 2 - 48;
  // Index 12 is {-48, 48}, the next window in grid order once the first twelve captures have all
  // been taken.
  gTemplate* capture = PatchOf(pr.Window(cy + kGrid[12][0], cx + kGrid[12][1]));
  const int32_t q[2] = {60, 90};
  int32_t update = 0, overlap = 0;
  GR_resetHeapStats();
  const GrHeapStats before = GR_heapStats();
  for (auto _ : state) {
    RegisterTemplate(capture, t, q, &update, &overlap, 80);
    state.PauseTiming();
    // Takes the new patch out again, untimed, so that the next iteration also registers a 13th
    // capture; when nothing was added there is nothing to remove.
    if (update == 1) deleteFinger(t);
    state.ResumeTiming();
  }
  state.counters["taken"] = update;
  state.counters["overlap"] = overlap;
  state.counters["peak_bytes"] = double(GR_heapStats().peakBytes - before.liveBytes);
  FreePatch(capture);
  freeTemplate(&t);
}
BENCHMARK(BM_RegisterThirteenth)->Unit(benchmark::kMicrosecond);

// Works in three stages: enrol 13 patches, grow the template to 30 by recognising and learning
// shifted windows, then find one accepted probe and time LearnSample alone with it.
void BM_LearnSampleOnAFullTemplate(benchmark::State& state) {
  const Print pr = Load("fvc2002/DB1_B/102_2.pgm");
  if (pr.empty()) {
    state.SkipWithError(fp_bench::kMissingData);
    return;
  }
  fingerTemplateDetails* t = Enrol(pr, 13);
  // Learn windows around the middle until the template is full.
  const int cy = pr.rows / 2 - 48, cx = pr.cols / 2 - 48;
  std::vector<uint8_t> last;
  gTemplate* probe = nullptr;
  gAffineMatrix match{-1, nullptr};
  int32_t ratio = 0, updata = -1, which = -1;
  // Up to 13 x 13 windows at 10-pixel steps are tried; both loops stop as soon as the template
  // holds 30 patches.
  for (int dy = -60; dy <= 60 && t->g_fpTemplateNum < 30; dy += 10)
    for (int dx = -60; dx <= 60 && t->g_fpTemplateNum < 30; dx += 10) {
      std::vector<uint8_t> px = pr.Window(cy + dy, cx + dx);
      gTemplate* p = PatchOf(px);
      RecognitionSample(p, &match, t, &ratio, &updata, &which);
      // LearnSample is given the match and the patch index that the RecognitionSample call just
      // before left behind, so the two must stay paired for the same probe.
      if (ratio > 19 && updata == 0) {
        gIpImage* img = generateImage(px.data(), 96, 96);
        LearnSample(img, p, &match, t, 0, which);
        freeMatData(img);
      }
      FreePatch(p);
    }
  // The probe of the measured pass: one accepted early.
  for (int dy = -7; dy <= 7 && !probe; dy += 7)
    for (int dx = -7; dx <= 7 && !probe; dx += 7) {
      std::vector<uint8_t> px = pr.Window(cy + dy, cx + dx);
      gTemplate* p = PatchOf(px);
      RecognitionSample(p, &match, t, &ratio, &updata, &which);
      if (ratio > 19 && updata == 0) {
        probe = p;
        // Keeps the pixels as well as the patch, because LearnSample needs the image of the same
        // window.
        last = px;
      } else {
        FreePatch(p);
      }
    }
  if (!probe || t->g_fpTemplateNum < 30) {
    state.SkipWithError("no full template or no probe accepted early");
    IpImageFree(&match.tranm);
    FreePatch(probe);
    freeTemplate(&t);
    return;
  }
  gIpImage* img = generateImage(last.data(), 96, 96);
  GR_resetHeapStats();
  const GrHeapStats before = GR_heapStats();
  // Nothing is undone between iterations, so each pass works on the template as the previous one
  // left it.
  for (auto _ : state) LearnSample(img, probe, &match, t, 0, which);
  state.counters["patches"] = t->g_fpTemplateNum;
  state.counters["replaced"] = t->fg_info.replace_num;
  state.counters["peak_bytes"] = double(GR_heapStats().peakBytes - before.liveBytes);
  freeMatData(img);
  IpImageFree(&match.tranm);
  FreePatch(probe);
  freeTemplate(&t);
}
BENCHMARK(BM_LearnSampleOnAFullTemplate)->Unit(benchmark::kMicrosecond);

}  // namespace
