// Helpers of the second algorithm's tests: failing the platform heap's n-th
// allocation, and checking that a call leaves nothing of the heap behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "quillon_heap.h"
#include "teehost/tee_host.h"

namespace qtest {

// While alive, the platform heap refuses its n-th request (1-based) from the
// start; n = 0 refuses nothing.  Counts the requests either way.
class HeapFailure {
 public:
  explicit HeapFailure(int n) : n_(n) {
    teehost::set_malloc_failure([this](size_t) { return ++calls_ == n_; });
  }
  ~HeapFailure() { teehost::set_malloc_failure(nullptr); }
  HeapFailure(const HeapFailure&) = delete;
  HeapFailure& operator=(const HeapFailure&) = delete;
  int calls() const { return calls_; }

 private:
  int n_;
  int calls_ = 0;
};

// Runs `call` once without failures to count its allocations, then once per
// allocation with that one failing.  `call` returns whether it succeeded and
// must release whatever it made on success; after every run the heap holds
// exactly the blocks it held before.  `failed` checks what a failed call left
// (outputs, state).  Returns the number of allocations counted.
inline int ForEachAllocationFailure(const std::function<bool()>& call,
                                    const std::function<void()>& failed = {}) {
  const size_t blocks = GR_heapStats().liveBlocks;
  int total = 0;
  {
    HeapFailure none(0);
    EXPECT_TRUE(call()) << "the call fails without an allocation failure";
    total = none.calls();
  }
  EXPECT_EQ(GR_heapStats().liveBlocks, blocks);
  for (int n = 1; n <= total; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total) + " fails");
    bool ok;
    {
      HeapFailure fail(n);
      ok = call();
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(GR_heapStats().liveBlocks, blocks);
    if (failed) failed();
  }
  return total;
}

// FNV-1a, 64 bits: the digest beside the readable summary of a golden plane.
inline uint64_t Fnv1a(const void* data, size_t n, uint64_t h = 0xcbf29ce484222325ull) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace qtest
