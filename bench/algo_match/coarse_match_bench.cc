// Keypoint pair search between two full feature records.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "fp_coarse_match.h"
#include "fp_engine_state.h"
#include "fp_memory.h"

namespace {

// Two records of 250 keypoints: the reference holds the probe's keypoints
// with a few flipped bits, in another order, plus codes of the same
// families, so that the search meets partners, near misses and strangers.
struct Records {
  std::unique_ptr<fpStoredFeature> probe{new fpStoredFeature()};
  std::unique_ptr<fpStoredFeature> ref{new fpStoredFeature()};

  Records() {
    std::mt19937 rng(42);
    fpKeypoint family[8];
    for (fpKeypoint& f : family) {
      for (auto& b : f.code) b = static_cast<uint8_t>(rng());
      for (auto& b : f.band_code) b = static_cast<uint8_t>(rng());
    }
    // Takes the keypoint by value, so the source stays unchanged. The count is an upper limit,
    // since a bit drawn twice flips back. Every third draw also flips a bit in the first 80 of
    // band_code: 24 draws make 8 such flips, 4 draws make 2 (i = 0 and 3).
    auto vary = [&](fpKeypoint k, int bits) {
      for (int i = 0; i < bits; ++i) {
        const int bit = static_cast<int>(rng() % 128);
        k.code[bit >> 3] ^= static_cast<uint8_t>(1u << (bit & 7));
        if (i % 3 == 0) {
          const int bb = static_cast<int>(rng() % 80);
          k.band_code[bb >> 3] ^= static_cast<uint8_t>(1u << (bb & 7));
        }
      }
      return k;
    };
    for (int i = 0; i < FP_MAX_KEYPOINTS; ++i) {
      fpKeypoint k = vary(family[i % 8], 24);
      k.x = static_cast<uint8_t>(rng() % 96);
      k.y = static_cast<uint8_t>(rng() % 96);
      k.ridge = static_cast<uint8_t>(rng() % 2);
      probe->kpts[i] = k;
    }
    for (int i = 0; i < FP_MAX_KEYPOINTS; ++i) {
      // Even entries are close copies of a probe keypoint at a scattered index: i = 2 takes 14, i
      // = 36 takes 252 % 250 = 2. As 7 and 250 share no factor, no probe keypoint is used twice.
      fpKeypoint k = i % 2 == 0 ? vary(probe->kpts[(i * 7) % FP_MAX_KEYPOINTS], 4)
                                : vary(family[i % 8], 24);
      // Only the odd entries draw a ridge value; the even ones keep their partner's. Positions are
      // redrawn for both, so partners agree in code but not in place.
      if (i % 2 != 0) k.ridge = static_cast<uint8_t>(rng() % 2);
      k.x = static_cast<uint8_t>(rng() % 96);
      k.y = static_cast<uint8_t>(rng() % 96);
      ref->kpts[i] = k;
    }
    probe->kpt_count = FP_MAX_KEYPOINTS;
    ref->kpt_count = FP_MAX_KEYPOINTS;
  }
};

void BM_CoarseMatch250(benchmark::State& state) {
  std::vector<uint32_t> region(0x600000 / 4);
  fp_memory_reset();
  finger_meminit(region.data(), 0x600000);
  Records r;
  uint32_t pairs[50];
  int n = 0;
  for (auto _ : state) {
    n = coarse_match2(r.probe.get(), r.ref.get(), 25, pairs);
    benchmark::DoNotOptimize(pairs);
  }
  state.counters["pairs"] = n;
  // The pool is released before region goes out of scope, and the resets leave no state for the
  // next benchmark.
  finger_memdestroy();
  fp_memory_reset();
  engine_state_reset();
}
BENCHMARK(BM_CoarseMatch250);

}  // namespace
