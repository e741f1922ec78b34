// Room checks of the pipeline's routines in the algorithm pool.
//
// The image kernels of the algorithm base take their scratch blocks from the
// pool and skip their work, silently, when the pool cannot supply them.  The
// pipeline's routines therefore take all their own working planes on entry
// and then check, once, that the pool still holds one free block as large as
// the most scratch any later kernel takes at a time.  The pool is first fit
// and merges a released block with its free neighbours, so a block taken and
// given back leaves the pool exactly as it was, and every kernel that follows
// finds its blocks (the routine takes nothing more until it returns).
#ifndef FP_PIPELINE_FP_POOL_ROOM_H
#define FP_PIPELINE_FP_POOL_ROOM_H

#include <cstdint>

#include "fp_memory.h"

namespace fp_pipeline {

// True when the pool can supply one block of `bytes` bytes right now.
inline bool poolHasRoom(int64_t bytes) {
  if (bytes < 1 || bytes > INT32_MAX) return false;
  void* probe = finger_malloc(static_cast<int>(bytes), 0);
  if (probe == nullptr) return false;
  finger_free(probe);
  return true;
}

// An upper bound of the scratch any one base kernel takes for a rows x cols
// plane with windows of up to 25 pixels: the Laplacian's two intermediate
// float planes with their margins, its lines and kernels, and the block
// headers.
inline int64_t kernelRoom(int64_t rows, int64_t cols) {
  return 8 * (rows + 8) * (cols + 8) + 16 * (rows + cols + 32) + 1024;
}

}  // namespace fp_pipeline

#endif  // FP_PIPELINE_FP_POOL_ROOM_H
