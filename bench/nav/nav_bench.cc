// Swipe navigation on bursts swiped over the prints of fvc2002/DB3_B:
// preprocessing of one 48 x 48 frame, one pair search, whole bursts of 20,
// 100 and 200 frames (a clear swipe and an undecided one), and the share of
// correct codes over a set of swipes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "fp_engine_state.h"
#include "fp_memory.h"
#include "fp_nav.h"
#include "fp_nav_decide.h"
#include "fp_nav_prep.h"
#include "fp_nav_search.h"
#include "host_data.h"
#include "nav_swipe.h"

namespace {

// Times navigation at three levels, a frame, a pair and a whole burst, and then counts how often
// the resulting code is the expected one. Burst() turns a print and a swipe into consecutive 48 x
// 48 frames, which the benchmarks pass to the engine. Each benchmark loads its prints first and
// then holds a Pool for as long as it calls the engine, because the Pool resets the global state
// and supplies the memory.
constexpr int kPool = 4 << 20;
constexpr int kArea = 48 * 48;

// The region is a member, so it exists before the constructor body hands it to MemInit and is
// freed only after the destructor has called MemDestroy.
struct Pool {
  std::vector<uint32_t> region = std::vector<uint32_t>(kPool / 4);
  Pool() {
    fp_memory_reset();
    engine_state_reset();
    MemInit(region.data(), kPool);
    cv_navigation_reset_parameters();
  }
  ~Pool() { MemDestroy(); }
};

// Eight impressions per finger: 0 gives 101_1, 9 gives 102_2 and 45 gives 106_6.
std::string PrintName(int i) {
  return "fvc2002/DB3_B/" + std::to_string(101 + i / 8) + "_" + std::to_string(1 + i % 8) + ".pgm";
}

// A burst of `frames` frames: `moving` frames of the swipe, then the last
// frame held.
std::vector<uint8_t> Burst(const fp_bench::Pgm& p, nav_swipe::Swipe s, int frames, int moving) {
  s.frames = moving;
  std::vector<uint8_t> b = nav_swipe::MakeSwipe(p.pixels.data(), p.rows, p.cols, s);
  if (b.empty()) return b;
  // Copied out because a vector must not insert a range of its own elements; growing would
  // invalidate the iterators.
  const std::vector<uint8_t> last(b.end() - kArea, b.end());
  while (static_cast<int>(b.size()) < frames * kArea) b.insert(b.end(), last.begin(), last.end());
  b.resize(static_cast<size_t>(frames) * kArea);
  return b;
}

void BM_PreprocessFrame(benchmark::State& state) {
  const auto p = fp_bench::load_pgm(PrintName(0));
  if (p.empty()) return state.SkipWithError(fp_bench::kMissingData);
  Pool pool;
  const auto burst = Burst(p, nav_swipe::Swipe{}, 1, 1);
  std::vector<uint8_t> frame(kArea);
  cv_navigation_info_t rec{};
  for (auto _ : state) {
    // Restores the raw pixels, since the preprocessing takes a writable buffer. The copy is part
    // of the measured time.
    frame = burst;
    allimage_precess(frame.data(), 1, 48, 48, &rec);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_PreprocessFrame)->Unit(benchmark::kMicrosecond);

void BM_PairSearch(benchmark::State& state) {
  const auto p = fp_bench::load_pgm(PrintName(0));
  if (p.empty()) return state.SkipWithError(fp_bench::kMissingData);
  Pool pool;
  nav_swipe::Swipe s;
  s.vx = 3;
  auto b = Burst(p, s, 2, 2);
  cv_navigation_info_t recs[2] = {};
  // Both frames are prepared once, outside the loop, so that only the search is timed.
  allimage_precess(b.data(), 2, 48, 48, recs);
  for (auto _ : state) {
    shiftCalculateHammingEx(b.data(), b.data() + kArea, 48, 48, &recs[0]);
    benchmark::DoNotOptimize(recs[0]);
  }
}
BENCHMARK(BM_PairSearch)->Unit(benchmark::kMicrosecond);

// Arguments: frame count, 1 for a clear swipe or 0 for a stationary press.
void BM_Burst(benchmark::State& state) {
  const auto p = fp_bench::load_pgm(PrintName(0));
  if (p.empty()) return state.SkipWithError(fp_bench::kMissingData);
  Pool pool;
  const int frames = static_cast<int>(state.range(0));
  nav_swipe::Swipe s;
  s.vx = state.range(1) ? 2 : 0;
  // At most 40 frames move. A burst of 100 holds the last one for 60 more frames, a burst of 200
  // for 160.
  const auto burst = Burst(p, s, frames, frames < 40 ? frames : 40);
  std::vector<uint8_t> work;
  int32_t result = -1;
  for (auto _ : state) {
    state.PauseTiming();
    // Copied with the clock stopped, as a long burst is 460,800 bytes.
    work = burst;
    state.ResumeTiming();
    cv_allimages_navigation(work.data(), frames, 48, 48, &result, 0);
    benchmark::DoNotOptimize(result);
  }
  state.counters["code"] = result;
}
BENCHMARK(BM_Burst)
    ->ArgsProduct({{20, 100, 200}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

// Shares over swipes of 20 frames: four directions, 1 to 8 pixels per frame,
// noise 2 and 8, over several prints; stationary presses for false decisions.
void BM_Accuracy(benchmark::State& state) {
  std::vector<fp_bench::Pgm> prints;
  for (int i = 0; i < 6; ++i) {
    // Steps of 9 change finger and impression together, from 101_1 to 106_6.
    auto p = fp_bench::load_pgm(PrintName(i * 9));
    if (!p.empty()) prints.push_back(std::move(p));
  }
  if (prints.empty()) return state.SkipWithError(fp_bench::kMissingData);
  Pool pool;
  const int dirs[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  // The arrays are indexed by speed, so element 0 stays unused.
  int correct[9] = {}, total[9] = {}, none = 0, all = 0, still_false = 0, still = 0;
  for (auto _ : state) {
    for (const auto& p : prints)
      for (int noise : {2, 8}) {
        for (int speed = 1; speed <= 8; ++speed)
          for (const auto& d : dirs) {
            nav_swipe::Swipe s;
            s.vx = d[0] * speed;
            s.vy = d[1] * speed;
            s.noise = noise;
            // Differs for each pair of speed and noise, for example 15 for 1 and 8 but 16 for 2
            // and 2. The four directions share a seed.
            s.seed = static_cast<uint32_t>(speed * 7 + noise);
            auto b = Burst(p, s, 20, 20);
            // Skipped before the totals, so the shares cover only swipes that were run.
            if (b.empty()) continue;
            int32_t result = -1;
            cv_allimages_navigation(b.data(), 20, 48, 48, &result, 0);
            ++total[speed];
            ++all;
            correct[speed] += result == nav_swipe::ExpectedCode(s);
            none += result == 4;
          }
        nav_swipe::Swipe s;
        s.noise = noise;
        auto b = Burst(p, s, 20, 20);
        int32_t result = -1;
        cv_allimages_navigation(b.data(), 20, 48, 48, &result, 0);
        ++still;
        // On a stationary press, every code other than 4 counts as a false decision.
        still_false += result != 4;
      }
  }
  for (int speed = 1; speed <= 8; ++speed)
    if (total[speed])
      state.counters["correct_" + std::to_string(speed) + "px"] =
          static_cast<double>(correct[speed]) / total[speed];
  if (all) state.counters["no_decision"] = static_cast<double>(none) / all;
  if (still) state.counters["false_on_still"] = static_cast<double>(still_false) / still;
}
BENCHMARK(BM_Accuracy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
