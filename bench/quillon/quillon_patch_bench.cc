// Patches of the second algorithm: ComputeFeaturePoint of 96 x 96 windows of
// real prints (time, peak heap, keypoint count), the detector's steps one by
// one (where the extraction's time goes), and one patch scored against a
// probe the way recognition does it (the second matcher, the second
// estimator, the orientation filter and the binary likeness).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host_data.h"
#include "quillon_detector.h"
#include "quillon_feature.h"
#include "quillon_heap.h"
#include "quillon_keymatch.h"
#include "quillon_likeness.h"
#include "quillon_orient.h"

namespace {

struct Window {
  const char* print;
  int top, left;
};
const Window kWindows[] = {
    {"fvc2002/DB1_B/101_1.pgm", 140, 140},
    {"fvc2002/DB1_B/102_2.pgm", 140, 100},
    {"fvc2002/DB3_B/101_1.pgm", 102, 102},
    {"fvc2002/DB3_B/108_2.pgm", 100, 100},
};

// A window stretched so that its 2nd and 98th percentiles become 0 and 255,
// as the quantiser of the preprocessing does for a real capture.
std::vector<uint8_t> Stretched(const char* print, int top, int left) {
  std::vector<uint8_t> px = fp_bench::load_window(print, top, left, 96, 96);
  if (px.empty()) return px;
  std::vector<uint8_t> s = px;
  std::sort(s.begin(), s.end());
  const int lo = s[s.size() * 2 / 100], hi = s[s.size() * 98 / 100];
  const int span = std::max(hi - lo, 1);
  for (auto& v : px) v = uint8_t(std::clamp((int(v) - lo) * 255 / span, 0, 255));
  return px;
}

void FreePatch(gTemplate* p) {
  if (!p) return;
  IpImageFree(&p->bw_ims);
  GR_FREE(p);
}

void BM_ComputeFeaturePoint(benchmark::State& state) {
  const Window& w = kWindows[state.range(0)];
  const std::vector<uint8_t> px = Stretched(w.print, w.top, w.left);
  if (px.empty()) {
    state.SkipWithError(fp_bench::kMissingData);
    return;
  }
  gIpImage* img = generateImage(px.data(), 96, 96);
  auto* patch = static_cast<gTemplate*>(GR_MALLOC(sizeof(gTemplate)));
  memset(patch, 0, sizeof *patch);
  GR_resetHeapStats();
  const GrHeapStats before = GR_heapStats();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ComputeFeaturePoint(img, patch));
    benchmark::DoNotOptimize(patch->keyPoint[0].dx);
  }
  state.counters["keypoints"] = patch->keyPointNum;
  state.counters["peak_bytes"] = double(GR_heapStats().peakBytes - before.liveBytes);
  FreePatch(patch);
  freeMatData(img);
}
BENCHMARK(BM_ComputeFeaturePoint)->ArgName("window")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// The detector's steps on window 1: 0 the doubled and smoothed base, 1 the
// twelve levels, 2 the scan (sharpened levels, extrema, refinement,
// orientations and descriptors).
void BM_DetectorStep(benchmark::State& state) {
  const Window& w = kWindows[1];
  const std::vector<uint8_t> px = Stretched(w.print, w.top, w.left);
  if (px.empty()) {
    state.SkipWithError(fp_bench::kMissingData);
    return;
  }
  gIpImage* img = generateImage(px.data(), 96, 96);
  gIpImage* base = CreateInitSmoothLevel(img);
  GenerateGaussianPyramidSmasher(base);
  gIpImage* g[kPyramidLevels];
  gIpImage* l[kPyramidLevels];
  for (int k = 0; k < kPyramidLevels; ++k) {
    g[k] = mallocMatData(96, 96, 2);
    l[k] = mallocMatData(96, 96, 4);
  }
  GenerateGaussianPyramid(base, g);
  gCruxPoint kp[kMaxKeyPoints];
  for (auto _ : state) {
    if (state.range(0) == 0) {
      gIpImage* b = CreateInitSmoothLevel(img);
      benchmark::DoNotOptimize(GenerateGaussianPyramidSmasher(b));
      IpImageFree(&b);
    } else if (state.range(0) == 1) {
      benchmark::DoNotOptimize(GenerateGaussianPyramid(base, g));
    } else {
      int32_t n = 0;
      benchmark::DoNotOptimize(GainLocalExtrema(kp, g, l, &n, 1));
      state.counters["keypoints"] = n;
    }
  }
  for (int k = 0; k < kPyramidLevels; ++k) {
    IpImageFree(&g[k]);
    IpImageFree(&l[k]);
  }
  IpImageFree(&base);
  freeMatData(img);
}
BENCHMARK(BM_DetectorStep)->ArgName("step")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// One patch against a probe cut 9 rows and 14 columns further into the same
// impression.
void BM_ScorePatch(benchmark::State& state) {
  const std::vector<uint8_t> a = Stretched("fvc2002/DB1_B/102_2.pgm", 120, 100);
  const std::vector<uint8_t> b = Stretched("fvc2002/DB1_B/102_2.pgm", 129, 114);
  if (a.empty() || b.empty()) {
    state.SkipWithError(fp_bench::kMissingData);
    return;
  }
  gIpImage* ia = generateImage(a.data(), 96, 96);
  gIpImage* ib = generateImage(b.data(), 96, 96);
  gTemplate* patch = ComputeFeature(ia);
  gTemplate* probe = ComputeFeature(ib);
  gIpImage* H = mallocMatData(3, 3, 4);
  gIpImage* mask = mallocMatData(kMatchPlaces, 1, 1);
  int32_t inliers = 0, likeness = 0;
  for (auto _ : state) {
    int32_t lhs[2 * kMatchPlaces], tt[42];
    for (int32_t& v : lhs) v = -1;
    quillonCastKeyPointMatch2(patch, probe, 20, tt, 0, lhs);
    fpCoordinate_fixed_t p1[kMatchPlaces], p2[kMatchPlaces];
    int32_t src[kMatchPlaces], dst[kMatchPlaces], i1[kMatchPlaces], i2[kMatchPlaces];
    int32_t n = 0;
    for (int k = 0; k < kMatchPlaces; ++k) {
      if (lhs[2 * k] < 0) continue;
      const gCruxPoint& x = patch->keyPoint[lhs[2 * k]];
      const gCruxPoint& y = probe->keyPoint[lhs[2 * k + 1]];
      p1[n] = {x.dx, x.dy};
      p2[n] = {y.dx, y.dy};
      src[n] = x.ori;
      dst[n] = y.ori;
      i1[n] = lhs[2 * k];
      i2[n] = lhs[2 * k + 1];
      ++n;
    }
    memset(mask->data, 0, kMatchPlaces);
    int32_t error = 0;
    findAffineMatrix2(p1, p2, src, dst, n, H, mask, &error);
    for (int m = 0; m < n; ++m)
      if (!mask->data[m]) i1[m] = -1;
    GC(nullptr, patch, probe, i1, i2, n);
    inliers = 0;
    for (int m = 0; m < n; ++m) inliers += i1[m] >= 0;
    likeness = BinaryImg_Likeness(patch->bw_ims, probe->bw_ims, H);
    benchmark::DoNotOptimize(likeness);
  }
  state.counters["inliers"] = inliers;
  state.counters["likeness"] = likeness;
  IpImageFree(&H);
  IpImageFree(&mask);
  FreePatch(patch);
  FreePatch(probe);
  freeMatData(ia);
  freeMatData(ib);
}
BENCHMARK(BM_ScorePatch)->Unit(benchmark::kMicrosecond);

}  // namespace
