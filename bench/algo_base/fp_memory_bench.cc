// Pool speed on allocation mixes like the engine's: small records, state
// blocks, growable-array storage, 96 x 96 images and feature records, in the
// 6 MiB region the framework hands in.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "base/fp_memory.h"

namespace {

constexpr int kRegion = 0x600000;
constexpr int kSizes[] = {20, 24, 32, 48, 128, 384, 512, 1508, 1924, 4096, 9216, 10000, 36864};

struct Op {
  bool alloc;
  int size;
  unsigned slot;
};

// A fixed sequence over `live` slots: allocate into an empty slot, free a
// full one, or grow one by realloc.
std::vector<Op> MakeOps(unsigned live, size_t count) {
  std::mt19937 rng(42);
  std::vector<Op> ops;
  for (size_t i = 0; i < count; i++) {
    const int size = kSizes[rng() % std::size(kSizes)];
    ops.push_back({rng() % 2 == 0, size, static_cast<unsigned>(rng() % live)});
  }
  return ops;
}

void BM_PoolMix(benchmark::State& state) {
  const unsigned live = static_cast<unsigned>(state.range(0));
  std::vector<unsigned char> region(kRegion);
  const std::vector<Op> ops = MakeOps(live, 4096);
  std::vector<void*> slots(live, nullptr);
  fp_memory_reset();
  MemInit(region.data(), kRegion);
  size_t done = 0;
  for (auto _ : state) {
    for (const Op& op : ops) {
      void*& p = slots[op.slot];
      if (op.alloc) {
        void* q = p == nullptr ? finger_malloc(op.size, 1) : finger_realloc(p, op.size * 2, 1);
        if (q != nullptr) p = q;  // a failed growth keeps the old block
      } else {
        finger_free(p);
        p = nullptr;
      }
    }
    done += ops.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(done));
  state.counters["peak_bytes"] = getMemoryPeakUsage();
  for (void*& p : slots) finger_free(p);
  fp_memory_reset();
}
BENCHMARK(BM_PoolMix)->Arg(16)->Arg(128)->Arg(512);

// Allocate and free one block over a pool already fragmented by `live`
// scattered blocks: the cost of the free-list walk.
void BM_PoolFragmented(benchmark::State& state) {
  std::vector<unsigned char> region(kRegion);
  fp_memory_reset();
  MemInit(region.data(), kRegion);
  std::vector<void*> keep;
  for (int i = 0; i < state.range(0); i++) {
    void* a = finger_malloc(64, 0);
    void* b = finger_malloc(64, 0);
    keep.push_back(b);
    finger_free(a);  // leaves a small hole before every kept block
  }
  for (auto _ : state) {
    void* p = finger_malloc(1924, 1);
    benchmark::DoNotOptimize(p);
    finger_free(p);
  }
  fp_memory_reset();
}
BENCHMARK(BM_PoolFragmented)->Arg(0)->Arg(100)->Arg(1000);

}  // namespace
