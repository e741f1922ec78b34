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

inline int pool_used() {
  static std::vector<uint32_t> region;
  if (region.empty()) {
    region.assign(0x200000 / 4, 0);
    fp_memory_reset();
    engine_state_reset();
    if (finger_meminit(region.data(), 0x200000) != 0) std::abort();
  }
  int all = 0, free_bytes = 0, used = 0;
  getMemoryUsageStaus(&all, &free_bytes, &used);
  return used;
}

}  // namespace fp_fuzz

#endif
