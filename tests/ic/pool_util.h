// The algorithm pool the descrambling calls take their cipher objects from,
// set up for the length of one test.
#pragma once

#include <cstdint>
#include <vector>

#include "fp_descramble.h"
#include "fp_memory.h"

struct AlgoPool {
  std::vector<uint32_t> region = std::vector<uint32_t>(0x40000, 0);
  AlgoPool() {
    fp_memory_reset();
    MemInit(region.data(), int(region.size() * 4));
  }
  ~AlgoPool() {
    MemDestroy();
    fp_memory_reset();
  }
};

// The pixels of a frame as the framework descrambles them (module id
// sign-extended).
inline std::vector<uint16_t> descrambled(const uint16_t* px, size_t n, uint16_t module_id) {
  std::vector<uint16_t> v(px, px + n);
  cv_invciper_data(v.data(), int32_t(n * 2), int32_t(int16_t(module_id)));
  return v;
}
