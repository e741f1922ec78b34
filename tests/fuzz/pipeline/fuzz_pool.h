// The algorithm pool of a pipeline fuzz target: set up once, checked after
// every input to hold exactly what it held before (nothing leaked, nothing
// freed twice).
#ifndef TESTS_FUZZ_PIPELINE_FUZZ_POOL_H
#define TESTS_FUZZ_PIPELINE_FUZZ_POOL_H

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fp_engine_state.h"
#include "fp_memory.h"

namespace fp_fuzz {

inline std::vector<uint32_t>& pool_region() {
  static std::vector<uint32_t> region(0x200000 / 4, 0);
  return region;
}

inline int pool_used() {
  static bool ready = false;
  if (!ready) {
    fp_memory_reset();
    engine_state_reset();
    if (finger_meminit(pool_region().data(), 0x200000) != 0) std::abort();
    ready = true;
  }
  int all = 0, free_bytes = 0, used = 0;
  getMemoryUsageStaus(&all, &free_bytes, &used);
  return used;
}

// The pool set up anew (every block and the engine's globals forgotten), for
// targets whose calls keep blocks; returns its use after the set-up.
inline int fresh_pool() {
  pool_used();
  fp_memory_reset();
  engine_state_reset();
  if (finger_meminit(pool_region().data(), 0x200000) != 0) std::abort();
  return pool_used();
}

}  // namespace fp_fuzz

#endif
