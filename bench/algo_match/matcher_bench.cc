// One pair match and one group match of a 96 x 96 probe window of a real
// print against a group of 10 sub-templates: windows of the same print on a
// grid, joined by edges that carry the known shifts between neighbours.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "fp_engine_state.h"
#include "fp_extract.h"
#include "fp_graph.h"
#include "fp_matcher.h"
#include "fp_memory.h"
#include "fp_object.h"
#include "host_data.h"

namespace {

constexpr int kN = 96;
constexpr int kMembers = 10;

using Picture = fp_bench::Pgm;

Picture Load(const char* name) { return fp_bench::load_pgm(std::string("fvc2002/") + name); }

// The feature record of the window at (left, top), ridges bright as the
// sensor pipeline delivers them.
fpFeature* Extract(const Picture& pic, int left, int top) {
  fpImage* image = createImage(kN, kN, 1, 8);
  for (int y = 0; y < kN; ++y) {
    for (int x = 0; x < kN; ++x) {
      image->data[y * kN + x] =
          static_cast<uint8_t>(255 - pic.pixels[static_cast<size_t>(top + y) * pic.cols + left + x]);
    }
  }
  auto* f = static_cast<fpFeature*>(finger_malloc(sizeof(fpFeature), 1));
  _getFeature(image, f);
  releaseImage(&image);
  return f;
}

struct Group {
  std::vector<uint32_t> region = std::vector<uint32_t>(0x600000 / 4);
  fpObject* obj = nullptr;
  fpFeature* probe = nullptr;
  std::vector<int32_t> P;
  bool ok = false;

  Group() {
    const Picture pic = Load("DB3_B/101_1.pgm");
    // The grid below reaches row 206 and column 218.
    if (pic.empty() || pic.rows < 210 || pic.cols < 220) return;
    fp_memory_reset();
    engine_state_reset();
    finger_meminit(region.data(), 0x600000);
    int left[kMembers], top[kMembers];
    for (int i = 0; i < kMembers; ++i) {
      left[i] = 50 + 24 * (i % 4);
      top[i] = 50 + 30 * (i / 4);
    }
    obj = static_cast<fpObject*>(finger_malloc(sizeof(fpObject), 1));
    obj->valid = 1;
    init_fpObject(obj);
    fpFeature* first = Extract(pic, left[0], top[0]);
    setAlgorithmParam(obj, first, kN, kN);
    fpTemplateStore* store = obj->store;
    for (int i = 1; i < kMembers; ++i) {
      fpFeature* f = Extract(pic, left[i], top[i]);
      store->features[i] = *f;
      std::memcpy(store->images[i].data, f->raw_image->data, kN * kN);
      // Edge to the previous member: positions of i map into i - 1 by the
      // offset between the windows.
      fpTempEdge e{};
      const float t[9] = {1, 0, static_cast<float>(left[i] - left[i - 1]), 0, 1,
                          static_cast<float>(top[i] - top[i - 1]), 0, 0, 1};
      std::memcpy(e.transform, t, sizeof t);
      e.from = static_cast<uint8_t>(i);
      e.to = static_cast<uint8_t>(i - 1);
      vector_push_back(store->edges, &e);
      _delFeature(f);
      finger_free(f);
    }
    store->count = kMembers;
    auto* g = static_cast<fpTempGroup*>(vector_at(store->groups, 0));
    for (int i = 0; i < kMembers; ++i) g->members[i] = static_cast<uint8_t>(i);
    g->count = kMembers;
    const int n = obj->capacity + 1;
    P.assign(n * n, 0);
    std::vector<int32_t> D(n * n, 0);
    createUndirectGraph(store->edges, P.data(), D.data(), obj->capacity);
    probe = Extract(pic, 100, 95);
    ok = probe->kpt_count > 0;
  }
};

void BM_PairMatch(benchmark::State& state) {
  Group g;
  if (!g.ok) {
    state.SkipWithError(fp_bench::kMissingData);
    return;
  }
  const fpStoredFeature* ref = &g.obj->store->features[5];
  int result = 0;
  for (auto _ : state) {
    int32_t cnt = 0;
    float M[9];
    float score = 0;
    uint32_t aux = 0;
    result = feature_match(g.probe, ref, g.obj, g.probe->bin_image, 25, &cnt, M, 9, &score,
                           g.probe->raw_image, nullptr, &aux, 1);
    benchmark::DoNotOptimize(result);
  }
  state.counters["result"] = result;
}
BENCHMARK(BM_PairMatch)->Unit(benchmark::kMicrosecond);

void BM_GroupMatch(benchmark::State& state) {
  Group g;
  if (!g.ok) {
    state.SkipWithError(fp_bench::kMissingData);
    return;
  }
  int result = 0;
  int32_t member = -1;
  for (auto _ : state) {
    g.obj->match_count = 0;
    float M[9];
    float score = 0;
    result = feature_match_cc(g.probe, g.obj, 0, g.probe->bin_image, 25, &member, &score, M, 9,
                              g.P.data(), g.probe->raw_image, 1);
    benchmark::DoNotOptimize(result);
  }
  state.counters["result"] = result;
  state.counters["member"] = member;
}
BENCHMARK(BM_GroupMatch)->Unit(benchmark::kMicrosecond);

}  // namespace
