// The second TA's commands on the simulated chip with real prints of the
// sets (FP_HOST_DATA): FP_REQUEST_RECOGNIZE against five enrolled fingers
// with the capture outside the timing, FP_REQUEST_SET_ACTIVE_USER loading
// the five stored fingers again, and the packed template sizes after an
// enrolment and after 30 learnings.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "../../tests/fp_server/ta_host.h"
#include "host_data.h"
#include "quillon_pack.h"

namespace {

using fp_server_test::TaAnswer;
using fp_server_test::TaHost;
using Print = std::shared_ptr<const sensorhost::Picture>;

const char* const kFingers[] = {"101", "102", "103", "104", "105"};

Print print(const std::string& rel) {
  const fp_bench::Pgm pgm = fp_bench::load_pgm(rel);
  if (pgm.empty()) return nullptr;
  auto p = std::make_shared<sensorhost::Picture>();
  p->cols = pgm.cols;
  p->rows = pgm.rows;
  p->pixels = pgm.pixels;
  return p;
}
Print impression(const char* finger, int i) {
  return print(std::string("fvc2002/DB3_B/") + finger + "_" + std::to_string(i) + ".pgm");
}

int32_t capture(TaHost& h, const Print& p, int x, int y, uint32_t enrolling) {
  h.place(p, x, y);
  const int32_t r = h.request(FP_REQUEST_DO_CAPTURE_IMAGE, {enrolling}).sword(0);
  h.lift();
  return r;
}

// Enrols a finger from windows of its impressions 1 and 2; its feature id,
// or 0 when the enrolment did not finish.
int32_t enrol(TaHost& h, const char* finger) {
  const Print a = impression(finger, 1), b = impression(finger, 2);
  if (!a || !b) return 0;
  int32_t percent = -1;
  for (int pass = 0; pass < 3 && percent != 0; ++pass)
    for (int y : {70, 104, 138})
      for (int x : {70, 104, 138})
        for (const Print& p : {a, b}) {
          if (percent == 0) break;
          if (capture(h, p, x + 6 * pass, y + 4 * pass, 1) != 0) continue;
          const TaAnswer r = h.request(FP_REQUEST_REGIDTER);
          if (r.sword(1) <= 0 || r.sword(2) == 1) return 0;
          if (r.sword(2) == 0) percent = r.sword(0);
        }
  if (percent != 0) {
    h.request(FP_REQUEST_CANCEL_REGIDTER);
    return 0;
  }
  return h.request(FP_REQUEST_SAVEREGISTER, {1, 0}).sword(0);
}

// A TA of user 0 with the five fingers enrolled; null (with the reason)
// when the prints are missing or an enrolment fails.
std::unique_ptr<TaHost> five_fingers(benchmark::State& state) {
  auto h = std::make_unique<TaHost>("/tmp/bench-tfp-ta-XXXXXX");
  h->boot();
  h->request(FP_REQUEST_SET_ACTIVE_USER, {0});
  if (h->request(FP_REQUEST_INIT, {0}).sword(0) != 0) {
    state.SkipWithError("initialisation failed");
    return nullptr;
  }
  for (const char* f : kFingers) {
    if (!impression(f, 1) || !impression(f, 2)) {
      state.SkipWithError(fp_bench::kMissingData);
      return nullptr;
    }
    if (enrol(*h, f) <= 0) {
      state.SkipWithError("an enrolment did not finish");
      return nullptr;
    }
  }
  return h;
}

void BM_RecognizeFiveFingers(benchmark::State& state) {
  std::unique_ptr<TaHost> h = five_fingers(state);
  if (!h) return;
  // The finger last in recent-use order, captured once.
  const Print probe = impression("101", 3);
  if (!probe) return state.SkipWithError(fp_bench::kMissingData);
  if (capture(*h, probe, 104, 104, 0) != 0) return state.SkipWithError("capture failed");
  int matches = 0;
  for (auto _ : state) {
    const TaAnswer a = h->request(FP_REQUEST_RECOGNIZE);
    matches += a.sword(0) > 0 ? 1 : 0;
    benchmark::DoNotOptimize(a.buf.data());
  }
  state.counters["matched"] = benchmark::Counter(double(matches) / double(state.iterations()));
}
BENCHMARK(BM_RecognizeFiveFingers)->Unit(benchmark::kMillisecond);

void BM_SetActiveUserFiveFingers(benchmark::State& state) {
  std::unique_ptr<TaHost> h = five_fingers(state);
  if (!h) return;
  int32_t loaded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    h->request(FP_REQUEST_SET_ACTIVE_USER, {1 << 4});
    state.ResumeTiming();
    loaded = h->request(FP_REQUEST_SET_ACTIVE_USER, {0}).sword(0);
  }
  state.counters["fingers"] = loaded;
  if (loaded != 5) state.SkipWithError("the five fingers did not load");
}
BENCHMARK(BM_SetActiveUserFiveFingers)->Unit(benchmark::kMillisecond);

// Sizes, not time: one enrolment, then matches of other windows of the same
// finger each followed by FP_REQUEST_UPDATE_TEMPLATE, until 30 of them have
// rewritten the item (or 300 tries).
void BM_PackedTemplateSizes(benchmark::State& state) {
  for (auto _ : state) {
    TaHost h("/tmp/bench-tfp-ta-XXXXXX");
    h.boot();
    h.request(FP_REQUEST_SET_ACTIVE_USER, {0});
    if (h.request(FP_REQUEST_INIT, {0}).sword(0) != 0) return state.SkipWithError("init failed");
    const int32_t fid = enrol(h, "101");
    if (fid <= 0) return state.SkipWithError("the enrolment did not finish");
    const int slot = get_FeatureIndexByID(fid);
    auto packed = [&] {
      return slot >= 0 ? GainReduceTemplateDataedLen(gFpRegisterRecords[slot].pTemplate) : 0u;
    };
    state.counters["enrolled_bytes"] = packed();
    std::vector<Print> prints;
    for (int i = 1; i <= 8; ++i)
      if (Print p = impression("101", i)) prints.push_back(p);
    int learned = 0;
    for (int k = 0; k < 300 && learned < 30; ++k) {
      const Print& p = prints[size_t(k) % prints.size()];
      if (capture(h, p, 80 + (k * 7) % 50, 80 + (k * 11) % 50, 0) != 0) continue;
      const TaAnswer a = h.request(FP_REQUEST_RECOGNIZE);
      if (a.sword(0) <= 0) continue;
      const bool pending = gRecogResult.isUpdate >= 0;
      std::vector<uint8_t> req(TFP_REQ_BYTES, 0);
      TaHost::put(req.data(), FP_REQUEST_UPDATE_TEMPLATE);
      req[4] = uint8_t(a.word(0));
      h.invoke(0, 0, req, TFP_REQ_BYTES);
      learned += pending ? 1 : 0;
    }
    state.counters["learnings"] = learned;
    state.counters["learned_bytes"] = packed();
  }
}
BENCHMARK(BM_PackedTemplateSizes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
