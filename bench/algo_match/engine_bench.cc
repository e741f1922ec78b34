// The engine's public interface at 96 x 96 on windows of the DB3_B prints,
// inverted and extracted as fp-engine does: one enrolment step into a
// template of ten sub-templates, a whole enrolment of one finger, and one
// identification of a probe against five enrolled fingers (impostor: all
// five compared; genuine: its finger last). The identification cases count
// and time the pair-matcher calls through a wrapper in each object's
// pair_matcher slot that calls the matcher the size table chose.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fp_engine.h"
#include "fp_engine_state.h"
#include "fp_memory.h"
#include "fp_object.h"
#include "host_data.h"

namespace {

constexpr int kPool = 0x600000;
using Bytes = std::vector<uint8_t>;

// The plan's window of impression `imp` of finger `finger` of DB3_B, shifted
// by (dx, dy) from the centre.
fpFeature* PlanFeature(int finger, int imp, int dx, int dy) {
  const std::string rel = "fvc2002/DB3_B/" + std::to_string(finger) + "_" + std::to_string(imp) + ".pgm";
  const fp_bench::Pgm pic = fp_bench::load_pgm(rel);
  if (pic.empty()) return nullptr;
  std::vector<uint8_t> w =
      fp_bench::load_window(rel, pic.rows / 2 - 48 + dy, pic.cols / 2 - 48 + dx, 96, 96);
  if (w.empty()) return nullptr;
  for (uint8_t& p : w) p = static_cast<uint8_t>(255 - p);
  fpFeature* f = nullptr;
  uint32_t area = 0;
  if (cv_get_bmp_feature(w.data(), 96, 96, &area, &f) != 1 || f->kpt_count == 0) {
    cv_del_feature(&f);
    return nullptr;
  }
  return f;
}

// The plan's enrolment captures of a finger: impressions 1 then 2, dx and dy
// in {-40, 0, 40}, row order.
std::vector<fpFeature*> EnrolCaptures(int finger) {
  std::vector<fpFeature*> out;
  for (int imp = 1; imp <= 2; ++imp) {
    for (int dy : {-40, 0, 40}) {
      for (int dx : {-40, 0, 40}) {
        if (fpFeature* f = PlanFeature(finger, imp, dx, dy)) out.push_back(f);
      }
    }
  }
  return out;
}

fpObject* NewBound() {
  fpObject* o = nullptr;
  if (cv_new_template(&o) != 1) return nullptr;
  if (cv_init_template(o) != 1) {
    cv_del_template(o, 0);
    return nullptr;
  }
  return o;
}

Bytes Save(const fpObject* o) {
  uint32_t size = 0;
  Bytes b;
  if (cv_get_template_size(&size, o) != 1) return b;
  b.resize(size);
  if (cv_template_save(b.data(), static_cast<int32_t>(size), o) != 1) b.clear();
  return b;
}

fpObject* Restore(const Bytes& b) {
  fpObject* o = NewBound();
  if (o != nullptr && cv_template_load(b.data(), 0, static_cast<int32_t>(b.size()), o) != 1) {
    cv_del_template(o, 0);
    return nullptr;
  }
  return o;
}

int Used() {
  int all = 0, free_bytes = 0, used = 0;
  getMemoryUsageStaus(&all, &free_bytes, &used);
  return used;
}

// A pool set up as the adapter sets it up.
struct Pool {
  std::vector<uint32_t> region = std::vector<uint32_t>(kPool / 4);
  Pool() {
    fp_memory_reset();
    engine_state_reset();
    finger_meminit(region.data(), kPool);
  }
  ~Pool() {
    finger_memdestroy();
    fp_memory_reset();
    engine_state_reset();
  }
};

// The counting and timing wrapper of the pair matcher.
fpPairMatcherFn g_matcher = nullptr;
int64_t g_pair_calls = 0;
double g_pair_seconds = 0;
int CountingMatcher(const fpStoredFeature* probe, const fpStoredFeature* ref, const fpObject* object,
                    const fpImage* probe_image, int32_t k, int32_t* inliers, float* transform,
                    int32_t transform_len, float* score, const fpImage* ignored_image, void* ignored,
                    uint32_t* aux, int32_t mode) {
  const auto t0 = std::chrono::steady_clock::now();
  const int r = g_matcher(probe, ref, object, probe_image, k, inliers, transform, transform_len, score,
                          ignored_image, ignored, aux, mode);
  g_pair_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ++g_pair_calls;
  return r;
}

void BM_EngineEnrolStep(benchmark::State& state) {
  Pool pool;
  std::vector<fpFeature*> caps = EnrolCaptures(101);
  std::vector<fpFeature*> more = EnrolCaptures(102);
  caps.insert(caps.end(), more.begin(), more.end());
  // Ten sub-templates, then one more capture enrolled per iteration.
  fpObject* o = NewBound();
  size_t next = 0;
  int32_t code = 0;
  while (o != nullptr && o->store->count < 10 && next < caps.size()) {
    cv_enroll_feature(o, caps[next++], &code, 0.75f, 0);
  }
  if (o == nullptr || o->store->count < 10 || next >= caps.size()) {
    state.SkipWithError(fp_bench::kMissingData);
    return;
  }
  const Bytes b = Save(o);
  cv_del_template(o, 0);
  fpFeature* capture = caps[next];
  for (auto _ : state) {
    state.PauseTiming();
    fpObject* t = Restore(b);
    state.ResumeTiming();
    benchmark::DoNotOptimize(cv_enroll_feature(t, capture, &code, 0.75f, 0));
    state.PauseTiming();
    cv_del_template(t, 0);
    state.ResumeTiming();
  }
  state.counters["pool_peak"] = getMemoryPeakUsage();
  for (fpFeature*& f : caps) cv_del_feature(&f);
}
BENCHMARK(BM_EngineEnrolStep)->Unit(benchmark::kMillisecond);

void BM_EngineEnrolFinger(benchmark::State& state) {
  Pool pool;
  std::vector<fpFeature*> caps = EnrolCaptures(101);
  if (caps.size() < 2) {
    state.SkipWithError(fp_bench::kMissingData);
    return;
  }
  int32_t count = 0;
  for (auto _ : state) {
    fpObject* o = NewBound();
    int32_t code = 0;
    for (fpFeature* f : caps) cv_enroll_feature(o, f, &code, 0.75f, 0);
    count = o->store->count;
    state.PauseTiming();
    cv_del_template(o, 0);
    state.ResumeTiming();
  }
  state.counters["captures"] = static_cast<double>(caps.size());
  state.counters["sub_templates"] = count;
  state.counters["pool_peak"] = getMemoryPeakUsage();
  for (fpFeature*& f : caps) cv_del_feature(&f);
}
BENCHMARK(BM_EngineEnrolFinger)->Unit(benchmark::kMillisecond);

// One identification against fingers 101..105 (the probe's finger, when
// genuine, last): objects restored from their bytes before each iteration.
void Identify(benchmark::State& state, int probe_finger) {
  Pool pool;
  std::vector<Bytes> blobs;
  for (int finger = 101; finger <= 105; ++finger) {
    std::vector<fpFeature*> caps = EnrolCaptures(finger);
    fpObject* o = NewBound();
    int32_t code = 0;
    for (fpFeature* f : caps) cv_enroll_feature(o, f, &code, 0.75f, 0);
    if (o->store->count > 0) blobs.push_back(Save(o));
    cv_del_template(o, 0);
    for (fpFeature*& f : caps) cv_del_feature(&f);
  }
  // The first plan probe of the finger (impressions 3 to 8 at the centre)
  // that its own template accepts, when genuine; impression 3 otherwise.
  fpFeature* probe = nullptr;
  for (int imp = 3; imp <= 8 && blobs.size() == 5; ++imp) {
    probe = PlanFeature(probe_finger, imp, 0, 0);
    if (probe == nullptr || probe_finger > 105) break;
    fpObject* own = Restore(blobs[4]);
    int32_t score = 0, update = 0;
    if (own != nullptr) cv_vertify_feature(own, probe, &score, &update);
    if (own != nullptr) cv_del_template(own, 0);
    if (score > 0) break;
    cv_del_feature(&probe);
  }
  if (blobs.size() < 5 || probe == nullptr) {
    state.SkipWithError(fp_bench::kMissingData);
    cv_del_feature(&probe);
    return;
  }
  g_pair_calls = 0;
  g_pair_seconds = 0;
  int64_t identifications = 0;
  int32_t last_score = 0;
  double total = 0;
  resetMemoryPeakUsage();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<fpObject*> objects;
    for (const Bytes& b : blobs) {
      fpObject* o = Restore(b);
      g_matcher = o->pair_matcher;
      o->pair_matcher = CountingMatcher;
      objects.push_back(o);
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    last_score = 0;
    for (fpObject* o : objects) {
      int32_t score = 0, update = 0;
      cv_vertify_feature(o, probe, &score, &update);
      if (score > 0) {
        last_score = score;
        break;
      }
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++identifications;
    state.PauseTiming();
    for (fpObject* o : objects) cv_del_template(o, 0);
    state.ResumeTiming();
  }
  state.counters["pair_calls"] = static_cast<double>(g_pair_calls) / static_cast<double>(identifications);
  state.counters["pair_ms"] = g_pair_calls ? 1e3 * g_pair_seconds / static_cast<double>(g_pair_calls) : 0;
  state.counters["pair_share"] = total > 0 ? g_pair_seconds / total : 0;
  state.counters["score"] = last_score;
  state.counters["pool_peak"] = getMemoryPeakUsage();
  cv_del_feature(&probe);
}
void BM_EngineIdentifyImpostor(benchmark::State& state) { Identify(state, 106); }
void BM_EngineIdentifyGenuine(benchmark::State& state) { Identify(state, 105); }
BENCHMARK(BM_EngineIdentifyImpostor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineIdentifyGenuine)->Unit(benchmark::kMillisecond);

// The pool's peak with five fingers, one enrolment in progress and one
// extraction, and how many templates fit beside the enrolment and the
// extraction (each loaded store holds room for its full capacity).
void BM_EnginePoolPeak(benchmark::State& state) {
  Pool pool;
  std::vector<fpFeature*> caps = EnrolCaptures(101);
  if (caps.size() < 4) {
    state.SkipWithError(fp_bench::kMissingData);
    return;
  }
  fpObject* e = NewBound();
  int32_t code = 0;
  for (fpFeature* f : caps) cv_enroll_feature(e, f, &code, 0.75f, 0);
  const Bytes blob = Save(e);
  cv_del_template(e, 0);
  for (fpFeature*& f : caps) cv_del_feature(&f);
  double peak = 0, fit = 0, slots_full = 0, per_template = 0, by_pool = 0;
  for (auto _ : state) {
    resetMemoryPeakUsage();
    fpObject* enrolling = NewBound();
    fpFeature* f = PlanFeature(102, 1, 0, 0);
    cv_enroll_feature(enrolling, f, &code, 0.75f, 0);
    cv_del_feature(&f);
    f = PlanFeature(103, 3, 0, 0);  // the extraction
    const int base = Used();
    std::vector<fpObject*> loaded;
    for (int i = 0; i < 5; ++i) loaded.push_back(Restore(blob));
    per_template = (Used() - base) / 5.0;
    by_pool = per_template > 0 ? static_cast<double>(static_cast<int>((kPool - base) / per_template)) : 0;
    for (fpObject* o : loaded) {
      int32_t score = 0, update = 0;
      if (o != nullptr) cv_vertify_feature(o, f, &score, &update);
    }
    peak = getMemoryPeakUsage();
    while (fpObject* o = Restore(blob)) loaded.push_back(o);
    fit = static_cast<double>(loaded.size());
    // Loading stops at the pool's end or when all 15 slots are bound.
    slots_full = 1;
    for (int s = 0; s < FP_SLOT_COUNT; ++s) slots_full = alltemps->slot_used[s] != 0 ? slots_full : 0;
    for (fpObject* o : loaded) cv_del_template(o, 0);
    cv_del_feature(&f);
    cv_del_template(enrolling, 0);
  }
  state.counters["pool_peak"] = peak;
  state.counters["templates_fit"] = fit;
  state.counters["slots_full"] = slots_full;
  state.counters["loaded_bytes"] = per_template;
  state.counters["fit_by_pool"] = by_pool;
  state.counters["template_bytes"] = static_cast<double>(blob.size());
}
BENCHMARK(BM_EnginePoolPeak)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
